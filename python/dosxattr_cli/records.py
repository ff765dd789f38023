"""Decoding and encoding of the records, as plain data.

Every decoder turns the bytes of one extended attribute into dicts, lists,
ints and strs that serve both the JSON output and the text rendering, so
that the two always say the same.  The bytes may be hostile: any failure
of the codec or of a field read becomes a RecordError, never a crash.
"""
import datetime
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

NTTIME_EPOCH = datetime.datetime(1601, 1, 1, tzinfo=datetime.timezone.utc)
_TICKS = 10_000_000  # NTTIME counts 100 ns units
_MAX_TICKS = int((datetime.datetime(9999, 12, 31, 23, 59, 59,
                                    tzinfo=datetime.timezone.utc)
                  - NTTIME_EPOCH).total_seconds()) * _TICKS + _TICKS - 1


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
    if when.tzinfo is None:
        when = when.replace(tzinfo=datetime.timezone.utc)
    delta = when - NTTIME_EPOCH
    return ((delta.days * 86400 + delta.seconds) * _TICKS
            + delta.microseconds * 10)


def nttime_text(ticks):
    """NTTIME as an ISO 8601 UTC date with 100 ns precision, or None
    beyond year 9999."""
    if ticks == 0:
        return "1601-01-01T00:00:00Z"  # the usual "never set"
    if ticks > _MAX_TICKS:
        return None
    seconds, frac = divmod(ticks, _TICKS)
    when = NTTIME_EPOCH + datetime.timedelta(seconds=seconds)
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
    try:
        ticks = nttime(datetime.datetime.fromisoformat(text))
    except (ValueError, OverflowError):
        raise ValueError(f"not an ISO 8601 time: {given!r}") from None
    ticks += int(frac[:7].ljust(7, "0"))
    if ticks < 0:
        raise ValueError(f"before 1601-01-01: {given!r}")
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


def decode_dos(name, data):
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


def ndr_print(name, data):
    """The codec's own text of one record."""
    record = _unpack(name, data)
    try:
        return record.__ndr_print__()
    except Exception as exc:
        raise describe_failure(exc) from None


# --------------------------------------------------------------- encoders

LEVELS_WITH_VALID_FLAGS = (3, 4, 5)


def change_dos(name, data, set_mask, clear_mask, create_time, is_dir):
    """The DOS attribute record after a change: (name, bytes).

    An existing record keeps its name, level and every other field; a file
    without one gets a level-3 record under the newer name, whose word
    starts with DIRECTORY for a directory.  A level that has `valid_flags`
    marks what was set as valid.
    """
    if data is None:
        name = xattr.XATTR_DOSATTRIB_NAME_ZQ
        record = xattr.DOSATTRIB()
        record.version = 3
        fresh = xattr.DosInfo3()
        fresh.attrib = 0x10 if is_dir else 0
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
    if data is None or set_mask or clear_mask:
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
    sd = security.descriptor.from_sddl(text, domain)
    record = xattr.NTACL()
    record.version = 1
    record.info = sd
    return record.__ndr_pack__()
