"""Record builders shared by the test suites.

Each sets the fields it is given, in the order given, and leaves the rest
as a new record has them.
"""
import xattr
from varnel.dcerpc import security

DOSINFO = {
    0xFFFF: xattr.DosInfoFFFFCompat, 1: xattr.DosInfo1,
    2: xattr.DosInfo2Old, 3: xattr.DosInfo3, 4: xattr.DosInfo4,
    5: xattr.DosInfo5,
}

# List records: (list attribute, count attribute).
LISTS = {
    xattr.DosEAs: ("eas", "num_eas"),
    xattr.kvs_xattrs: ("eas", "num_eas"),
    xattr.DosStreams: ("streams", "num_streams"),
}


def record(cls, **fields):
    """A new `cls` with `fields` set."""
    obj = cls()
    for name, value in fields.items():
        setattr(obj, name, value)
    return obj


def make_ea(name, value=b""):
    return record(xattr.EA, name=name, value=value)


def make_stream(name, size=0, **fields):
    return record(xattr.DosStream, name=name, size=size, **fields)


def make_sd(revision=1, type_=0x0004):
    return record(security.descriptor, revision=revision, type=type_)


def make_info(level, **fields):
    """The DOS information record of `level`."""
    return record(DOSINFO[level], **fields)


def make_list(cls, items):
    """A list record holding `items`, its count set to match."""
    array, count = LISTS[cls]
    return record(cls, **{array: items, count: len(items)})


def make_container(cls, level, info, **fields):
    """A DosAttrib, DOSATTRIB or NTACL at `level` holding `info`."""
    return record(cls, **fields, version=level, info=info)
