"""Decoding and encoding of the records, as plain data.

Every decoder turns the bytes of one extended attribute into dicts, lists,
ints and strs that serve both the JSON output and the text rendering, so
that the two always say the same.  The bytes may be hostile: any failure
of the codec or of a field read becomes a RecordError, never a crash.
"""
import re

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

# Field reading order per DosInfo level; the kind says how to present it.
_TIME, _BITS, _INT, _TEXT = "time", "bits", "int", "text"
_COMMON = (("attrib", _BITS), ("ea_size", _INT), ("size", _INT),
           ("alloc_size", _INT), ("create_time", _TIME),
           ("change_time", _TIME))
DOSINFO_FIELDS = {
    0xFFFF: (("attrib", _BITS),),
    1: _COMMON,
    2: (("flags", _INT),) + _COMMON + (("write_time", _TIME),
                                       ("name", _TEXT)),
    3: (("valid_flags", _BITS),) + _COMMON,
    4: (("valid_flags", _BITS), ("attrib", _BITS), ("itime", _TIME),
        ("create_time", _TIME)),
    5: (("valid_flags", _BITS), ("attrib", _BITS), ("create_time", _TIME)),
}
_BIT_TABLES = {"attrib": ATTRIBUTE_BITS, "valid_flags": VALID_FLAGS}

_TICKS = 10_000_000  # NTTIME counts 100 ns units
# 9999-12-31T23:59:59.9999999Z: later dates have no ISO 8601 text.
_MAX_TICKS = 2650467743999999999


def _epoch():
    """1601-01-01T00:00:00Z.  datetime is imported when a date is first
    made: its import is a tenth of the tool's start, and show --json makes
    none in Python."""
    global _EPOCH
    if _EPOCH is None:
        import datetime
        _EPOCH = datetime.datetime(1601, 1, 1, tzinfo=datetime.timezone.utc)
    return _EPOCH


_EPOCH = None


def __getattr__(name):
    if name == "NTTIME_EPOCH":
        return _epoch()
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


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


# The one conversion pair between NTTIME and dates: nttime and
# nttime_text, parse_time building on the first.

def nttime(when):
    """A datetime as NTTIME; a naive one is taken as UTC."""
    import datetime
    if when.tzinfo is None:
        when = when.replace(tzinfo=datetime.timezone.utc)
    delta = when - _epoch()
    return ((delta.days * 86400 + delta.seconds) * _TICKS
            + delta.microseconds * 10)


def nttime_text(ticks):
    """NTTIME as an ISO 8601 UTC date with 100 ns precision, or None
    beyond year 9999."""
    if ticks == 0:
        return "1601-01-01T00:00:00Z"  # the usual "never set"
    if ticks > _MAX_TICKS:
        return None
    import datetime
    seconds, frac = divmod(ticks, _TICKS)
    when = _epoch() + datetime.timedelta(seconds=seconds)
    text = when.replace(tzinfo=None).isoformat()
    if frac:
        text += f".{frac:07d}".rstrip("0")
    return text + "Z"


_FRACTION = re.compile(r"(T\d\d(?::?\d\d){2})[.,](\d+)")


def parse_time(text):
    """An ISO 8601 date or date and time as NTTIME, the inverse of
    nttime_text; no zone means UTC.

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


def data_value(value):
    """Bytes as text when they are printable UTF-8, else as hex."""
    try:
        text = value.decode("utf-8")
    except UnicodeDecodeError:
        text = None
    if text is not None and text.isprintable():
        return {"size": len(value), "text": text}
    return {"size": len(value), "hex": value.hex()}


# --------------------------------------------------------------- decoders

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


def dos_info(version, info):
    """The fields of one level, each time with its date beside it
    (`create_time_utc`) and each bitmap with its names (`attrib_names`)."""
    out = {}
    for field, kind in DOSINFO_FIELDS[version]:
        value = getattr(info, field)
        out[field] = value
        if kind == _TIME:
            out[field + "_utc"] = nttime_text(value)
        elif kind == _BITS:
            out[field + "_names"] = bit_names(value, _BIT_TABLES[field])
    return out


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


def decode_dos(name, data):
    form = text_form(name, data)
    if form is not None:
        return decode_text_form(name, *form)
    record = _unpack(name, data)
    try:
        version = record.version
        if version not in DOSINFO_FIELDS:
            raise RecordError(f"unknown level {version}")
        out = {"attribute": name, "version": version}
        if name == xattr.XATTR_DOSATTRIB_NAME_ZQ:
            out["attrib_hex"] = record.attrib_hex
        out["info"] = dos_info(version, record.info)
    except RecordError:
        raise
    except Exception as exc:
        raise describe_failure(exc) from None
    return out


def decode_eas(name, data):
    record = _unpack(name, data)
    try:
        items = []
        for ea in record.eas or ():
            item = {"name": ea.name}
            item.update(data_value(ea.value))
            items.append(item)
        return {"attribute": name, "num_eas": record.num_eas, "eas": items}
    except Exception as exc:
        raise describe_failure(exc) from None


def decode_streams(name, data):
    record = _unpack(name, data)
    try:
        items = []
        for s in record.streams or ():
            flags = s.flags
            items.append({"name": s.name, "size": s.size,
                          "alloc_size": s.alloc_size, "flags": flags,
                          "flags_names": bit_names(flags, STREAM_FLAGS)})
        return {"attribute": name, "num_streams": record.num_streams,
                "streams": items}
    except Exception as exc:
        raise describe_failure(exc) from None


def descriptor(sd):
    """A security descriptor: its revision, control bits and SDDL."""
    if sd is None:
        return None
    kind = sd.type
    out = {"revision": sd.revision, "type": kind,
           "type_names": bit_names(kind, SD_CONTROL)}
    try:
        out["sddl"] = sd.as_sddl()
    except Exception as exc:
        out["sddl_error"] = f"{type(exc).__name__}: {exc}"
    return out


def decode_ntacl(name, data):
    record = _unpack(name, data)
    try:
        version = record.version
        info = record.info
        out = {"attribute": name, "version": version}
        if version == 1 or info is None:
            out["descriptor"] = descriptor(info)
            return out
        out["descriptor"] = descriptor(info.sd)
        if version >= 3:
            kind = info.hash_type
            out["hash_type"] = kind
            out["hash_type_name"] = HASH_TYPES.get(kind)
        out["hash"] = bytes(info.hash).hex()
        if version == 4:
            out["description"] = info.description
            out["time"] = t = info.time
            out["time_utc"] = nttime_text(t)
            out["sys_acl_hash"] = bytes(info.sys_acl_hash).hex()
        return out
    except Exception as exc:
        raise describe_failure(exc) from None


DECODERS = {
    xattr.XATTR_DOSATTRIB_NAME_ZQ: decode_dos,
    xattr.XATTR_DOSATTRIB_NAME: decode_dos,
    EAS_NAME: decode_eas,
    STREAMS_NAME: decode_streams,
    NTACL_NAME: decode_ntacl,
}


def wanted(name):
    """Whether an attribute is one of the records or a stream's data."""
    return name in DECODERS or name.startswith(STREAM_PREFIX)


# (key in the entry, attribute names in order of preference): the DOS
# attributes come from the newer name when both exist.
_ROLES = (("dos", DOS_NAMES), ("eas", (EAS_NAME,)),
          ("streams", (STREAMS_NAME,)), ("stream_data", ()),
          ("ntacl", (NTACL_NAME,)))


def decode_all(blobs):
    """The records among `blobs` (attribute name to bytes), keyed by role,
    and the (attribute, RecordError) pairs of those that failed."""
    entry = {}
    errors = []
    for key, names in _ROLES:
        if key == "stream_data":
            data = [{"attribute": name, "size": len(value)}
                    for name, value in blobs.items()
                    if name.startswith(STREAM_PREFIX)]
            if data:
                entry[key] = data
            continue
        for name in names:
            if name not in blobs:
                continue
            try:
                entry[key] = DECODERS[name](name, blobs[name])
            except RecordError as exc:
                entry[key] = {"attribute": name, "error": exc.text,
                              "ndr_code": exc.code}
                errors.append((name, exc))
            break
    return entry, errors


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

LEVELS_WITH_VALID_FLAGS = (3, 4, 5)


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
        if not any(f == "create_time" for f, _ in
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

# A decoded form (what decode_* give, as JSON carries it, maybe edited by
# hand) back into its record's canonical bytes.  The integer fields
# govern; their companions (`create_time_utc`, `attrib_names`) may stand
# in for them, and when both are given they must agree, since either may
# be the one that was edited.  Sizes of EA values are their values' and
# not read.

_INFO_CLASSES = {0xFFFF: xattr.DosInfoFFFFCompat, 1: xattr.DosInfo1,
                 2: xattr.DosInfo2Old, 3: xattr.DosInfo3,
                 4: xattr.DosInfo4, 5: xattr.DosInfo5}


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


def _fields(target, form, fields, what, tables=_BIT_TABLES):
    """Sets `target`'s fields from a decoded form of them; `tables` names
    the bits of its bit fields."""
    keys = []
    for field, kind in fields:
        keys.append(field)
        if kind == _TIME:
            keys.append(field + "_utc")
        elif kind == _BITS:
            keys.append(field + "_names")
    _only(form, keys, what)
    for field, kind in fields:
        if kind == _TEXT:
            value = _text(form, field, what)
        elif kind in (_TIME, _BITS):
            value = _pair(form, field, kind, what, tables.get(field))
        else:
            value = _int(form, field, what)
        _assign(target, field, value, what)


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


def encode_eas(name, form):
    _only(form, ("attribute", "num_eas", "eas"), name)
    items = form.get("eas") or []
    if not isinstance(items, list):
        raise RecordError(f"{name}: eas: not a list")
    eas = []
    for i, item in enumerate(items):
        what = f"{name}: eas[{i}]"
        _only(_object(item, what), ("name", "size", "text", "hex"), what)
        if ("text" in item) == ("hex" in item):
            raise RecordError(f"{what}: give its value as text or hex")
        ea = xattr.EA()
        _assign(ea, "name", _text(item, "name", what), what)
        value = _text(item, "text", what)
        if value is not None:
            try:
                value = value.encode()
            except UnicodeEncodeError:
                raise RecordError(f"{what}: text: {_unstorable(value)}") \
                    from None
        _assign(ea, "value", _hex(item, "hex", what) if value is None
                else value, what)
        eas.append(ea)
    record = xattr.DosEAs()
    _assign(record, "num_eas", _int(form, "num_eas", name, len(eas)), name)
    record.eas = eas or None
    return _pack(record)


def encode_streams(name, form):
    _only(form, ("attribute", "num_streams", "streams"), name)
    items = form.get("streams") or []
    if not isinstance(items, list):
        raise RecordError(f"{name}: streams: not a list")
    streams = []
    for i, item in enumerate(items):
        stream = xattr.DosStream()
        _fields(stream, _object(item, f"{name}: streams[{i}]"),
                (("name", _TEXT), ("size", _INT), ("alloc_size", _INT),
                 ("flags", _BITS)), f"{name}: streams[{i}]",
                {"flags": STREAM_FLAGS})
        streams.append(stream)
    record = xattr.DosStreams()
    _assign(record, "num_streams",
            _int(form, "num_streams", name, len(streams)), name)
    record.streams = streams or None
    return _pack(record)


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
    _only(_object(form, what), ("revision", "type", "type_names", "sddl"),
          what)
    text = _text(form, "sddl", what)
    if text is None:
        raise RecordError(f"{what}: no sddl")
    try:
        sd = security.descriptor.from_sddl(text)
    except (ValueError, TypeError, OverflowError, RuntimeError) as exc:
        raise RecordError(f"{what}: invalid SDDL: {exc}") from None
    kind = _pair(form, "type", _BITS, what, SD_CONTROL) \
        if "type" in form or "type_names" in form else sd.type
    _assign(sd, "type", (sd.type & SDDL_CONTROL) | (kind & ~SDDL_CONTROL),
            what)
    _assign(sd, "revision", _int(form, "revision", what, sd.revision),
            what)
    return sd


_HASHES = {2: xattr.security_descriptor_hash_v2,
           3: xattr.security_descriptor_hash_v3,
           4: xattr.security_descriptor_hash_v4}


def encode_ntacl(name, form):
    _only(form, ("attribute", "version", "descriptor", "hash_type",
                 "hash_type_name", "hash", "description", "time",
                 "time_utc", "sys_acl_hash"), name)
    version = _int(form, "version", name, None)
    if version not in (1, 2, 3, 4):
        raise RecordError(f"{name}: unknown version {version}")
    sd = encode_descriptor(form.get("descriptor"), f"{name}: descriptor")
    record = xattr.NTACL()
    record.version = version
    if version == 1:
        record.info = sd
        return _pack(record)
    info = _HASHES[version]()
    info.sd = sd
    size = 16 if version == 2 else xattr.XATTR_SD_HASH_SIZE
    info.hash = list(_hex(form, "hash", name, size).ljust(size, b"\0"))
    if version >= 3:
        kind = _int(form, "hash_type", name)
        named = form.get("hash_type_name")
        codes = {text: code for code, text in HASH_TYPES.items()}
        if named is not None:
            if not isinstance(named, str) or named not in codes or (
                    "hash_type" in form and codes[named] != kind):
                raise RecordError(f"{name}: hash_type and hash_type_name "
                                  "disagree")
            kind = codes[named]
        _assign(info, "hash_type", kind, name)
    if version == 4:
        _assign(info, "description", _text(form, "description", name),
                name)
        _assign(info, "time", _pair(form, "time", _TIME, name), name)
        size = xattr.XATTR_SD_HASH_SIZE
        info.sys_acl_hash = list(
            _hex(form, "sys_acl_hash", name, size).ljust(size, b"\0"))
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
