"""What only Python does with the records: the names and bit tables the
tool shows them with (which the extension _fast is given), the text form
of user.DOSATTRIB, a record's bytes from its decoded form edited by hand
(restore), the changes of `set` and the ACL edits of `set-acl`, times
parsed from ISO 8601 and the codec's own text (`raw`).

The decoded forms themselves come from _fast (see fast.py).  The
encoders take each record's fields, their order and their kinds from the
binding's attribute tables (binding_fields), so that a field the binding
gains is restored with no edit here.  Bytes and forms may be hostile:
any failure of the codec or of a field becomes a RecordError, never a
crash.
"""
import re
import types

import xattr
from varnel.dcerpc import security

DOS_NAMES = (xattr.XATTR_DOSATTRIB_NAME_ZQ, xattr.XATTR_DOSATTRIB_NAME)
EAS_NAME = xattr.XATTR_DOSEAS_NAME
STREAMS_NAME = xattr.XATTR_DOSSTREAMS_NAME
STREAM_PREFIX = xattr.XATTR_DOSSTREAM_PREFIX
NTACL_NAME = xattr.XATTR_NTACL_NAME

RECORD_CLASSES = {
    xattr.XATTR_DOSATTRIB_NAME_ZQ: xattr.DOSATTRIB,
    xattr.XATTR_DOSATTRIB_NAME: xattr.DosAttrib,
    EAS_NAME: xattr.DosEAs,
    STREAMS_NAME: xattr.DosStreams,
    NTACL_NAME: xattr.NTACL,
}

# The DOS attribute word: (name, bit, letter for `set`).  The rarer bits
# have no letter and are set by name.
ATTRIBUTES = (
    ("READONLY", 0x1, "R"),
    ("HIDDEN", 0x2, "H"),
    ("SYSTEM", 0x4, "S"),
    ("DIRECTORY", 0x10, "D"),
    ("ARCHIVE", 0x20, "A"),
    ("DEVICE", 0x40, "V"),
    ("NORMAL", 0x80, "N"),
    ("TEMPORARY", 0x100, "T"),
    ("SPARSE_FILE", 0x200, "P"),
    ("REPARSE_POINT", 0x400, "L"),
    ("COMPRESSED", 0x800, "C"),
    ("OFFLINE", 0x1000, "O"),
    ("NOT_CONTENT_INDEXED", 0x2000, "I"),
    ("ENCRYPTED", 0x4000, "E"),
    ("INTEGRITY_STREAM", 0x8000, None),
    ("VIRTUAL", 0x10000, None),
    ("NO_SCRUB_DATA", 0x20000, None),
    ("RECALL_ON_OPEN", 0x40000, None),
    ("PINNED", 0x80000, None),
    ("UNPINNED", 0x100000, None),
    ("RECALL_ON_DATA_ACCESS", 0x400000, None),
)
ATTRIBUTE_BITS = tuple((name, bit) for name, bit, _ in ATTRIBUTES)



def named_constants(module, prefix):
    """(name without `prefix`, value) of a module's constants, by value:
    the bit and code names come from the modules that define them."""
    return tuple(sorted(
        ((name[len(prefix):], getattr(module, name))
         for name in dir(module) if name.startswith(prefix)),
        key=lambda pair: pair[1]))


VALID_FLAGS = named_constants(xattr, "XATTR_DOSINFO_")
STREAM_FLAGS = named_constants(xattr, "XATTR_STREAM_FLAG_")
SD_CONTROL = named_constants(security, "SEC_DESC_")
HASH_TYPES = {value: name for name, value in
              named_constants(xattr, "XATTR_SD_HASH_TYPE_")}
ACE_TYPES = named_constants(security, "SEC_ACE_TYPE_")
ACE_FLAGS = named_constants(security, "SEC_ACE_FLAG_")
# The rights a file has names for, in the order Windows lists them.
FILE_RIGHTS = (
    ("FILE_READ_DATA", security.SEC_FILE_READ_DATA),
    ("FILE_WRITE_DATA", security.SEC_FILE_WRITE_DATA),
    ("FILE_APPEND_DATA", security.SEC_FILE_APPEND_DATA),
    ("FILE_READ_EA", security.SEC_FILE_READ_EA),
    ("FILE_WRITE_EA", security.SEC_FILE_WRITE_EA),
    ("FILE_EXECUTE", security.SEC_FILE_EXECUTE),
    ("FILE_DELETE_CHILD", security.SEC_DIR_DELETE_CHILD),
    ("FILE_READ_ATTRIBUTES", security.SEC_FILE_READ_ATTRIBUTE),
    ("FILE_WRITE_ATTRIBUTES", security.SEC_FILE_WRITE_ATTRIBUTE),
    ("DELETE", security.SEC_STD_DELETE),
    ("READ_CONTROL", security.SEC_STD_READ_CONTROL),
    ("WRITE_DAC", security.SEC_STD_WRITE_DAC),
    ("WRITE_OWNER", security.SEC_STD_WRITE_OWNER),
    ("SYNCHRONIZE", security.SEC_STD_SYNCHRONIZE),
    ("ACCESS_SYSTEM_SECURITY", security.SEC_FLAG_SYSTEM_SECURITY),
)
# The names of an ACE's access mask: a file's rights, then the bits of
# any object's.
ACCESS_MASK = FILE_RIGHTS + (
    ("MAXIMUM_ALLOWED", security.SEC_FLAG_MAXIMUM_ALLOWED),
    ("GENERIC_ALL", security.SEC_GENERIC_ALL),
    ("GENERIC_EXECUTE", security.SEC_GENERIC_EXECUTE),
    ("GENERIC_WRITE", security.SEC_GENERIC_WRITE),
    ("GENERIC_READ", security.SEC_GENERIC_READ),
)

# How a decoded form gives a field: an integer; a time, its date beside
# it (`create_time_utc`); a bit field, its bit names beside it
# (`attrib_names`); a code, its name beside it (`hash_type_name`); a
# text; bytes in hexadecimal; a value as text or hex (an EA's); a
# descriptor; a list of records.
_TIME, _BITS, _CODE, _INT, _TEXT = "time", "bits", "code", "int", "text"
_BYTES, _DATA, _SD, _LIST = "bytes", "data", "descriptor", "list"
_BY_TYPE = {"NTTIME": _TIME, "string": _TEXT, "DATA_BLOB": _DATA,
            "security_descriptor": _SD}
_BASE_TYPE = re.compile(r"base type (\w+)\s*$")


def binding_fields(cls, named=None):
    """(name, kind, detail) of the fields of a record class, in the order
    of the binding's attribute table, the kind told by the base type that
    each accessor's docstring gives.  `named` gives the integer fields
    shown with names: their kind (_BITS or _CODE) and table, the detail.
    The detail of bytes is their size, of a list its records' class."""
    named = named or {}
    fields = []
    fresh = cls()
    for field, accessor in vars(cls).items():
        if not isinstance(accessor, types.GetSetDescriptorType):
            continue
        m = _BASE_TYPE.search(accessor.__doc__ or "")
        if m is None:
            continue
        base = m.group(1)
        item = getattr(xattr, base.removeprefix("xattr_"), None)
        detail = None
        if field in named:
            kind, detail = named[field]
        elif base in _BY_TYPE:
            kind = _BY_TYPE[base]
        elif base.startswith("xattr_") and isinstance(item, type):
            kind, detail = _LIST, item
        elif isinstance(getattr(fresh, field), list):
            kind, detail = _BYTES, len(getattr(fresh, field))
        else:
            kind = _INT
        fields.append((field, kind, detail))
    return tuple(fields)


_INFO_CLASSES = {0xFFFF: xattr.DosInfoFFFFCompat, 1: xattr.DosInfo1,
                 2: xattr.DosInfo2Old, 3: xattr.DosInfo3,
                 4: xattr.DosInfo4, 5: xattr.DosInfo5}
_HASHES = {2: xattr.security_descriptor_hash_v2,
           3: xattr.security_descriptor_hash_v3,
           4: xattr.security_descriptor_hash_v4}
# The fields of each DosInfo level and of each hash record, and the named
# fields of the items of a list record (the rest from the binding).
DOSINFO_FIELDS = {
    level: binding_fields(cls, {"attrib": (_BITS, ATTRIBUTE_BITS),
                                "valid_flags": (_BITS, VALID_FLAGS)})
    for level, cls in _INFO_CLASSES.items()}
_ITEM_NAMES = {xattr.DosStream: {"flags": (_BITS, STREAM_FLAGS)}}
HASH_FIELDS = {
    version: binding_fields(cls, {"hash_type": (_CODE, HASH_TYPES)})
    for version, cls in _HASHES.items()}

_TICKS = 10_000_000  # NTTIME counts 100 ns units


def _epoch():
    """1601-01-01T00:00:00Z.  datetime is imported when a time is first
    parsed: its import is a tenth of the tool's start, and only set and
    restore read times."""
    global _EPOCH
    if _EPOCH is None:
        import datetime
        _EPOCH = datetime.datetime(1601, 1, 1, tzinfo=datetime.timezone.utc)
    return _EPOCH


_EPOCH = None


def brief(value, limit=60):
    """repr(value), cut: a hostile line may hold a value of any size."""
    text = repr(value)
    return text if len(text) <= limit else text[:limit] + "..."


class RecordError(Exception):
    """A record that cannot be decoded; `code` is the NDR error code when
    the codec refused the bytes."""

    def __init__(self, text, code=None):
        super().__init__(text)
        self.text = text
        self.code = code


def describe_failure(exc):
    """One line for a failure while decoding or reading a record."""
    if isinstance(exc, RuntimeError) and len(exc.args) == 2:
        code, text = exc.args
        return RecordError(f"NDR error {code}: {text}", code)
    return RecordError(f"{type(exc).__name__}: {exc}")


# ---------------------------------------------------------------- values

_BITS_CACHE = {}
_CACHE_LIMIT = 4096  # hostile input may bring any number of values


def bit_names(value, table):
    """The names of the bits of `value`; bits without a name are given in
    hexadecimal so that nothing is lost.

    A tree holds few distinct words, so the names are remembered; the
    lists are shared and never changed.
    """
    key = (value, table)
    names = _BITS_CACHE.get(key)
    if names is None:
        names = []
        rest = value
        for name, bit in table:
            if value & bit:
                names.append(name)
                rest &= ~bit
        if rest:
            names.append(f"0x{rest:x}")
        if len(_BITS_CACHE) < _CACHE_LIMIT:
            _BITS_CACHE[key] = names
    return names


def nttime(when):
    """A datetime as NTTIME; a naive one is taken as UTC."""
    import datetime
    if when.tzinfo is None:
        when = when.replace(tzinfo=datetime.timezone.utc)
    delta = when - _epoch()
    return ((delta.days * 86400 + delta.seconds) * _TICKS
            + delta.microseconds * 10)


_FRACTION = re.compile(r"(T\d\d(?::?\d\d){2})[.,](\d+)")


def parse_time(text):
    """An ISO 8601 date or date and time as NTTIME, the inverse of the
    dates that the decoded forms give beside the times; no zone means UTC.

    The fraction keeps its 100 ns digit, which datetime alone would cut
    to microseconds.
    """
    given = text
    text = text.strip()
    frac = ""
    m = _FRACTION.search(text)
    if m:
        frac = m.group(2)
        text = text[:m.start()] + m.group(1) + text[m.end():]
    import datetime
    try:
        ticks = nttime(datetime.datetime.fromisoformat(text))
    except (ValueError, OverflowError):
        raise ValueError(f"not an ISO 8601 time: {brief(given)}") from None
    ticks += int(frac[:7].ljust(7, "0"))
    if ticks < 0:
        raise ValueError(f"before 1601-01-01: {brief(given)}")
    return ticks


# ------------------------------------------------------------- the codec

def level_text(version):
    """A DosInfo level as it is written: 0xffff stands apart from 1 to 5."""
    return f"{version:#x}" if version == 0xFFFF else str(version)


def _unpack(name, data):
    record = RECORD_CLASSES[name]()
    try:
        record.__ndr_unpack__(data)
    except Exception as exc:
        raise describe_failure(exc) from None
    return record


# user.DOSATTRIB as bare text, as DOS and Windows emulators write it and
# older servers stored it: "0x" and 1 to 8 hexadecimal digits, maybe one
# 0 byte after them, and nothing else.  No record has this form: a
# record's text is followed by its level.
_TEXT_FORM = re.compile(rb"(0x[0-9a-fA-F]{1,8})(\0?)")


def text_form(name, data):
    """(text, whether a 0 byte follows it) of a user.DOSATTRIB that holds
    the text form, else None."""
    if name != xattr.XATTR_DOSATTRIB_NAME_ZQ or data is None:
        return None
    m = _TEXT_FORM.fullmatch(data)
    if m is None:
        return None
    return m.group(1).decode("ascii"), bool(m.group(2))


def decode_text_form(name, text, final_nul):
    """The decoded form of the text form: its text, and its word where a
    record's is."""
    word = int(text, 16)
    return {"attribute": name, "form": "text", "attrib_hex": text,
            "final_nul": final_nul,
            "info": {"attrib": word,
                     "attrib_names": bit_names(word, ATTRIBUTE_BITS)}}


def _texts(record):
    """(holder, field) of every text of a record that the codec prints:
    the only parts of its text that the bytes make (the rest is names,
    numbers, hex and SIDs)."""
    if isinstance(record, xattr.DOSATTRIB):
        yield record, "attrib_hex"
    if isinstance(record, (xattr.DOSATTRIB, xattr.DosAttrib)):
        if record.version == 2 and record.info is not None:
            yield record.info, "name"
    elif isinstance(record, (xattr.DosEAs, xattr.DosStreams)):
        items = record.eas if isinstance(record, xattr.DosEAs) \
            else record.streams
        for item in items or ():
            yield item, "name"
    elif record.version == 4 and record.info is not None:
        yield record.info, "description"


# Stands in for the i-th text while the codec prints: characters that no
# other part of its text holds, and no line separator.
_MARK = "\ue000{}\ue001"
_MARKS = re.compile("\ue000([0-9]+)\ue001")


def ndr_print(name, data, escape):
    """The lines of the codec's own text of one record, each text of the
    record escaped by `escape` as one unit before the text is cut into
    lines, so that no line separator inside a name makes a line of its
    own; the codec's own parts are escaped the same way."""
    record = _unpack(name, data)
    try:
        values = []
        for holder, field in list(_texts(record)):
            value = getattr(holder, field)
            # A text that its escape leaves alone holds no separator and
            # no mark, and comes out the same escaped within its line.
            if escape(value) != value:
                values.append(value)
                setattr(holder, field, _MARK.format(len(values) - 1))
        text = record.__ndr_print__()
    except Exception as exc:
        raise describe_failure(exc) from None
    lines = []
    for line in text.split("\n")[:-1 if text.endswith("\n") else None]:
        parts = _MARKS.split(line)
        lines.append("".join(
            escape(part) if i % 2 == 0 else escape(values[int(part)])
            for i, part in enumerate(parts)))
    return lines


# --------------------------------------------------------------- encoders

LEVELS_WITH_VALID_FLAGS = tuple(
    level for level, fields in DOSINFO_FIELDS.items()
    if any(field == "valid_flags" for field, *_ in fields))


def change_dos(name, data, set_mask, clear_mask, create_time, is_dir):
    """The DOS attribute record after a change: (name, bytes).

    An existing record keeps its name, level and every other field; a file
    without one gets a level-3 record under the newer name, whose word
    starts with DIRECTORY for a directory.  A level that has `valid_flags`
    marks what was set as valid.

    The text form stays text, in its case and digits when its word does
    not change, and with its final 0 byte if it had one; a create time,
    which no text holds, makes it a level-3 record of its word.
    """
    text = text_form(name, data)
    if text is not None:
        old = int(text[0], 16)
        new = (old | set_mask) & ~clear_mask & 0xFFFFFFFF
        if create_time is None:
            shown = text[0] if new == old else f"0x{new:x}"
            return name, shown.encode("ascii") + (b"\0" if text[1] else b"")
    if data is None or text is not None:
        name = xattr.XATTR_DOSATTRIB_NAME_ZQ
        record = xattr.DOSATTRIB()
        record.version = 3
        fresh = xattr.DosInfo3()
        fresh.attrib = int(text[0], 16) if text is not None else \
            0x10 if is_dir else 0
        record.info = fresh
    else:
        record = _unpack(name, data)
    if record.version not in DOSINFO_FIELDS:
        raise RecordError(f"unknown level {record.version}")
    try:
        info = record.info
        word = info.attrib
    except Exception as exc:
        raise describe_failure(exc) from None
    new = (word | set_mask) & ~clear_mask & 0xFFFFFFFF
    info.attrib = new
    flags = 0
    if data is None or text is not None or set_mask or clear_mask:
        flags |= xattr.XATTR_DOSINFO_ATTRIB
    if create_time is not None:
        if not any(f == "create_time" for f, *_ in
                   DOSINFO_FIELDS[record.version]):
            raise RecordError(f"level {level_text(record.version)} has no "
                              "create time")
        info.create_time = create_time
        flags |= xattr.XATTR_DOSINFO_CREATE_TIME
    if record.version in LEVELS_WITH_VALID_FLAGS:
        info.valid_flags |= flags
    if isinstance(record, xattr.DOSATTRIB):
        record.attrib_hex = f"0x{new:x}"
    return name, record.__ndr_pack__()


def domain_sid(text):
    """The SID object of a SID text, for SDDL's domain aliases."""
    return security.dom_sid(text)


def ntacl_from_sddl(text, domain=None):
    """A level-1 NTACL holding the descriptor that `text` describes."""
    return ntacl_of(security.descriptor.from_sddl(text, domain))


# ------------------------------------------------------------------ roles

ROLES = ("dos", "eas", "streams", "ntacl")


def role(name):
    """The record an attribute belongs to ("streams" for a stream's data
    too), or None when it is none of the Windows metadata."""
    if name in DOS_NAMES:
        return "dos"
    if name == EAS_NAME:
        return "eas"
    if name == STREAMS_NAME or name.startswith(STREAM_PREFIX):
        return "streams"
    if name == NTACL_NAME:
        return "ntacl"
    return None


# ------------------------------------------------- decoded forms, encoded

# A decoded form (what show --json and backup give, maybe edited by hand)
# back into its record's canonical bytes, field by field as the binding
# lists them (binding_fields).  The integer fields
# govern; their companions (`create_time_utc`, `attrib_names`) may stand
# in for them, and when both are given they must agree, since either may
# be the one that was edited.  Sizes of EA values are their values' and
# not read.

def _object(value, what):
    if not isinstance(value, dict):
        raise RecordError(f"{what}: not an object")
    return value


def _only(form, keys, what):
    unknown = sorted(set(form) - set(keys))
    if unknown:
        raise RecordError(f"{what}: unknown field {brief(unknown[0])}")


def _int(form, key, what, default=0):
    value = form.get(key, default)
    if isinstance(value, bool) or not isinstance(value, int):
        raise RecordError(f"{what}: {key}: not an integer")
    return value


def _text(form, key, what):
    value = form.get(key)
    if value is not None and not isinstance(value, str):
        raise RecordError(f"{what}: {key}: not a text")
    return value


def _hex(form, key, what, size=None):
    value = form.get(key, "")
    try:
        data = bytes.fromhex(value)
    except (TypeError, ValueError):
        raise RecordError(f"{what}: {key}: not hexadecimal") from None
    if size is not None and len(data) > size:
        raise RecordError(f"{what}: {key}: more than {size} bytes")
    return data


def bits_from_names(names, table, what):
    if not isinstance(names, list):
        raise RecordError(f"{what}: not a list of names")
    by_name = dict(table)
    value = 0
    for name in names:
        if isinstance(name, str) and name in by_name:
            value |= by_name[name]
            continue
        try:
            value |= int(name, 16)
        except (TypeError, ValueError):
            raise RecordError(f"{what}: unknown bit {brief(name)}") from None
    return value


def _pair(form, key, kind, what, table=None):
    """An integer field given by itself, by its companion, or by both
    in agreement."""
    companion = key + ("_utc" if kind == _TIME else "_names")
    given = key in form
    value = _int(form, key, what)
    other = form.get(companion)
    if other is None:
        return value
    if kind == _TIME:
        if not isinstance(other, str):
            raise RecordError(f"{what}: {companion}: not a text")
        try:
            from_companion = parse_time(other)
        except ValueError as exc:
            raise RecordError(f"{what}: {companion}: {exc}") from None
    else:
        from_companion = bits_from_names(other, table,
                                         f"{what}: {companion}")
    if given and from_companion != value:
        raise RecordError(f"{what}: {key} and {companion} disagree")
    return from_companion


def _keys(fields):
    """The keys that a decoded form of `fields` may hold."""
    for field, kind, _ in fields:
        if kind == _DATA:
            yield from ("size", "text", "hex")
        elif kind == _SD:
            yield "descriptor"
        else:
            yield field
            if kind in _COMPANION:
                yield field + _COMPANION[kind]


_COMPANION = {_TIME: "_utc", _BITS: "_names", _CODE: "_name"}


def _fields(target, form, fields, what, only=True):
    """Sets `target`'s fields from a decoded form of them; `only`, no other
    key may be there."""
    if only:
        _only(form, tuple(_keys(fields)), what)
    for field, kind, detail in fields:
        if kind == _TEXT:
            value = _text(form, field, what)
        elif kind in (_TIME, _BITS):
            value = _pair(form, field, kind, what, detail)
        elif kind == _CODE:
            value = _code(form, field, what, detail)
        elif kind == _BYTES:
            value = list(_hex(form, field, what, detail).ljust(detail,
                                                                b"\0"))
        elif kind == _DATA:
            value = _data(form, what)
        elif kind == _SD:
            value = encode_descriptor(form.get("descriptor"),
                                      f"{what}: descriptor")
        elif kind == _LIST:
            raise RecordError(f"{what}: {field}: a list inside an item")
        else:
            value = _int(form, field, what)
        _assign(target, field, value, what)


def _code(form, field, what, table):
    """A code given by itself, by its name, or by both in agreement."""
    value = _int(form, field, what)
    named = form.get(field + "_name")
    if named is not None:
        codes = {text: code for code, text in table.items()}
        if not isinstance(named, str) or named not in codes or (
                field in form and codes[named] != value):
            raise RecordError(f"{what}: {field} and {field}_name disagree")
        value = codes[named]
    return value


def _data(form, what):
    """An EA's value, given as text or as hex."""
    if ("text" in form) == ("hex" in form):
        raise RecordError(f"{what}: give its value as text or hex")
    value = _text(form, "text", what)
    if value is None:
        return _hex(form, "hex", what)
    try:
        return value.encode()
    except UnicodeEncodeError:
        raise RecordError(f"{what}: text: {_unstorable(value)}") from None


def _assign(target, field, value, what):
    try:
        setattr(target, field, value)
    except (TypeError, OverflowError, ValueError) as exc:
        raise RecordError(f"{what}: {field}: {exc}") from None
    # The binding's string setters drop what they cannot hold (a NUL ends
    # the text, a lone surrogate is left out): a changed text is refused.
    if isinstance(value, str) and getattr(target, field) != value:
        raise RecordError(f"{what}: {field}: {_unstorable(value)}")


def _unstorable(text):
    if "\0" in text:
        return "holds a NUL, which the record cannot store"
    try:
        text.encode("utf-8")
    except UnicodeEncodeError:
        return "holds a lone surrogate, which the record cannot store"
    return "cannot be stored as given"


def _pack(record):
    try:
        return record.__ndr_pack__()
    except Exception as exc:
        raise describe_failure(exc) from None


_TEXT_DIGITS = re.compile(r"0x[0-9a-fA-F]{1,8}")


def encode_text_form(name, form):
    """The bytes of the text form given decoded: its text, or the word
    alone when there is none; both given must agree."""
    if name != xattr.XATTR_DOSATTRIB_NAME_ZQ or form["form"] != "text":
        raise RecordError(f"{name}: form: only \"text\" is known, for "
                          f"{xattr.XATTR_DOSATTRIB_NAME_ZQ}")
    _only(form, ("attribute", "form", "attrib_hex", "final_nul", "info"),
          name)
    what = f"{name}: info"
    info = _object(form.get("info", {}), what)
    _only(info, ("attrib", "attrib_names"), what)
    word = _pair(info, "attrib", _BITS, what, ATTRIBUTE_BITS)
    if not 0 <= word <= 0xFFFFFFFF:
        raise RecordError(f"{what}: attrib: beyond 32 bits")
    final_nul = form.get("final_nul", True)
    if not isinstance(final_nul, bool):
        raise RecordError(f"{name}: final_nul: not true or false")
    text = _text(form, "attrib_hex", name)
    if text is None:
        text = f"0x{word:x}"
    elif _TEXT_DIGITS.fullmatch(text) is None:
        raise RecordError(f"{name}: attrib_hex: not the text form (0x and "
                          "1 to 8 hexadecimal digits)")
    elif ("attrib" in info or "attrib_names" in info) and \
            int(text, 16) != word:
        raise RecordError(f"{name}: attrib_hex and info disagree")
    return text.encode("ascii") + (b"\0" if final_nul else b"")


def encode_dos(name, form):
    if "form" in form:
        return encode_text_form(name, form)
    _only(form, ("attribute", "version", "attrib_hex", "info"), name)
    version = _int(form, "version", name, None)
    if version not in DOSINFO_FIELDS:
        raise RecordError(f"{name}: unknown level {version}")
    info = _INFO_CLASSES[version]()
    _fields(info, _object(form.get("info", {}), f"{name}: info"),
            DOSINFO_FIELDS[version], f"{name}: info")
    record = RECORD_CLASSES[name]()
    record.version = version
    record.info = info
    if name == xattr.XATTR_DOSATTRIB_NAME_ZQ:
        text = _text(form, "attrib_hex", name)
        _assign(record, "attrib_hex",
                f"0x{info.attrib:x}" if text is None else text, name)
    return _pack(record)


def encode_list(name, form, cls):
    """A list record (DosEAs, DosStreams): its count, which the list's
    length is by default, and its items."""
    fields = binding_fields(cls)
    count = next(field for field, kind, _ in fields if kind == _INT)
    array, _, item_class = next(f for f in fields if f[1] == _LIST)
    _only(form, ("attribute", count, array), name)
    items = form.get(array) or []
    if not isinstance(items, list):
        raise RecordError(f"{name}: {array}: not a list")
    item_fields = binding_fields(item_class, _ITEM_NAMES.get(item_class))
    built = []
    for i, item in enumerate(items):
        what = f"{name}: {array}[{i}]"
        obj = item_class()
        _fields(obj, _object(item, what), item_fields, what)
        built.append(obj)
    record = cls()
    _assign(record, count, _int(form, count, name, len(built)), name)
    setattr(record, array, built or None)
    return _pack(record)


def encode_eas(name, form):
    return encode_list(name, form, xattr.DosEAs)


def encode_streams(name, form):
    return encode_list(name, form, xattr.DosStreams)


# The control bits that SDDL itself says; the others come from `type`.
SDDL_CONTROL = (security.SEC_DESC_DACL_PRESENT
                | security.SEC_DESC_SACL_PRESENT
                | security.SEC_DESC_DACL_PROTECTED
                | security.SEC_DESC_SACL_PROTECTED
                | security.SEC_DESC_DACL_AUTO_INHERITED
                | security.SEC_DESC_SACL_AUTO_INHERITED
                | security.SEC_DESC_DACL_AUTO_INHERIT_REQ
                | security.SEC_DESC_SACL_AUTO_INHERIT_REQ)


def encode_descriptor(form, what):
    """The descriptor of a decoded form: its SDDL, its revision, and the
    control bits that SDDL does not carry."""
    if form is None:
        return None
    _only(_object(form, what),
          ("revision", "type", "type_names", "sddl") + DESCRIPTOR_PARTS, what)
    text = _text(form, "sddl", what)
    if text is None:
        raise RecordError(f"{what}: no sddl")
    try:
        sd = security.descriptor.from_sddl(text)
    except (ValueError, TypeError, OverflowError, RuntimeError) as exc:
        raise RecordError(f"{what}: invalid SDDL: {exc}") from None
    kind = _pair(form, "type", _BITS, what, SD_CONTROL) \
        if "type" in form or "type_names" in form else sd.type
    # The bits that SDDL carries are given twice: an edit of one of the
    # two alone would be lost, as a DOS word edited in one place is.
    differ = (kind ^ sd.type) & SDDL_CONTROL
    if differ:
        raise RecordError(
            f"{what}: sddl and type disagree on "
            + ", ".join(bit_names(differ, SD_CONTROL)))
    _assign(sd, "type", (sd.type & SDDL_CONTROL) | (kind & ~SDDL_CONTROL),
            what)
    _assign(sd, "revision", _int(form, "revision", what, sd.revision),
            what)
    _same_parts(sd, form, what)
    return sd


# The parts of a decoded descriptor that its SDDL says again, for scripts:
# restore reads the SDDL, and refuses an edit of these that it would lose.
DESCRIPTOR_PARTS = ("owner", "owner_name", "group", "group_name", "dacl",
                    "sacl")


# The decoded form of a record's bytes, (name, bytes) -> form: fast's
# decode, which it sets here when imported (it builds on this module).
decoder = None


def _same_parts(sd, form, what):
    given = [key for key in DESCRIPTOR_PARTS if key in form]
    if not given:
        return
    if decoder is None:
        raise RecordError(f"{what}: {given[0]}: no decoder to check it "
                          "against the sddl (remove it)")
    shown = decoder(NTACL_NAME, ntacl_of(sd))["descriptor"]
    for key in given:
        if form[key] != shown.get(key):
            raise RecordError(f"{what}: {key} and sddl disagree (edit the "
                              "sddl, or remove the parts it says)")


_NTACL_KEYS = ("attribute", "version") + tuple(dict.fromkeys(
    key for fields in HASH_FIELDS.values() for key in _keys(fields)))


def encode_ntacl(name, form):
    _only(form, _NTACL_KEYS, name)
    version = _int(form, "version", name, None)
    if version not in (1, *HASH_FIELDS):
        raise RecordError(f"{name}: unknown version {version}")
    record = xattr.NTACL()
    record.version = version
    if version == 1:
        record.info = encode_descriptor(form.get("descriptor"),
                                        f"{name}: descriptor")
        return _pack(record)
    info = _HASHES[version]()
    # The keys of the other versions are let through: a form edited from
    # one version to another may keep them.
    _fields(info, form, HASH_FIELDS[version], name, only=False)
    record.info = info
    return _pack(record)


ENCODERS = {
    xattr.XATTR_DOSATTRIB_NAME_ZQ: encode_dos,
    xattr.XATTR_DOSATTRIB_NAME: encode_dos,
    EAS_NAME: encode_eas,
    STREAMS_NAME: encode_streams,
    NTACL_NAME: encode_ntacl,
}


def encode(name, form):
    """The canonical bytes of a record given in its decoded form."""
    encoder = ENCODERS.get(name)
    if encoder is None:
        raise RecordError(f"{name}: not a record")
    form = _object(form, name)
    if form.get("attribute", name) != name:
        raise RecordError(f"{name}: the decoded form is of "
                          f"{brief(form['attribute'])}")
    return encoder(name, form)


# ------------------------------------------------------ descriptor edits

# ACE types that belong in the SACL: audit, alarm, label and the others
# that the system, not access, reads.
SACL_ACE_TYPES = frozenset((0x02, 0x03, 0x07, 0x08, 0x0D, 0x0E, 0x0F, 0x10,
                            0x11, 0x12, 0x13))
_DENY_ACE_TYPES = frozenset((0x01, 0x06, 0x0A, 0x0C))
_INHERITED_ACE = 0x10


def parse_ace(text, domain=None):
    """One ACE in SDDL, with or without its parentheses."""
    body = text.strip()
    if not (body.startswith("(") and body.endswith(")")):
        body = f"({body})"
    sd = security.descriptor.from_sddl("D:" + body, domain)
    if sd.dacl is None or len(sd.dacl.aces) != 1:
        raise ValueError("not one ACE")
    return sd.dacl.aces[0]


def _insert_at(aces, ace):
    """Where an ACE goes in canonical order: explicit denials, explicit
    grants, then inherited entries, each group in the order given."""
    if ace.flags & _INHERITED_ACE:
        return len(aces)
    for i, other in enumerate(aces):
        if other.flags & _INHERITED_ACE:
            return i
        if ace.type in _DENY_ACE_TYPES and other.type not in \
                _DENY_ACE_TYPES:
            return i
    return len(aces)


def edit_descriptor(sd, edits):
    """Applies ("add", ace), ("remove", ace) and ("remove-sid", sid)
    edits in order; returns how many changed something."""
    changed = 0
    for op, value in edits:
        if op == "add":
            in_sacl = value.type in SACL_ACE_TYPES
            acl = sd.sacl if in_sacl else sd.dacl
            if acl is None:
                acl = security.acl()
                acl.revision = 2
            aces = list(acl.aces)
            if value in aces:
                continue
            aces.insert(_insert_at(aces, value), value)
            acl.aces = aces
            if in_sacl:
                sd.sacl = acl
                sd.type |= security.SEC_DESC_SACL_PRESENT
            else:
                sd.dacl = acl
                sd.type |= security.SEC_DESC_DACL_PRESENT
            changed += 1
            continue
        for which in ("dacl", "sacl"):
            acl = getattr(sd, which)
            if acl is None:
                continue
            aces = list(acl.aces)
            if op == "remove":
                kept = [a for a in aces if a != value]
            else:
                kept = [a for a in aces if a.trustee != value]
            if len(kept) != len(aces):
                acl.aces = kept
                changed += 1
    return changed


def stored_descriptor(data):
    """The descriptor held by the bytes of a security.NTACL, whatever
    its version."""
    record = _unpack(NTACL_NAME, data)
    try:
        info = record.info
        sd = info if record.version == 1 or info is None else info.sd
    except Exception as exc:
        raise describe_failure(exc) from None
    if sd is None:
        raise RecordError("it holds no descriptor")
    return sd


def ntacl_of(sd):
    """A level-1 NTACL holding `sd`: how set-acl stores a descriptor."""
    record = xattr.NTACL()
    record.version = 1
    record.info = sd
    return _pack(record)
