"""Sample records built from their fields: for the demo, the examples, the
benchmarks and the tests.

Each builder sets the fields it is given, in the order given, and leaves
the rest as a new record has them.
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


def make_eas(pairs, cls=xattr.DosEAs):
    """An EA list record of (name, value) pairs."""
    return make_list(cls, [make_ea(name, value) for name, value in pairs])


def make_container(cls, level, info, **fields):
    """A DosAttrib, DOSATTRIB or NTACL at `level` holding `info`."""
    return record(cls, **fields, version=level, info=info)


def example_dosinfo3(attrib=0x20):
    """The DOS information of level 3 in the records file servers were
    seen to store (tests/vectors/wire.txt holds their bytes)."""
    return make_info(3, valid_flags=0x11, attrib=attrib,
                     size=0x0102030405060708, alloc_size=4096,
                     create_time=0x01D0000000000000)


def example_dosattrib():
    """The DosAttrib of level 3 of those records."""
    return make_container(xattr.DosAttrib, 3, example_dosinfo3())


def make_hashed_ntacl(sd, digest, description, time):
    """An NTACL of level 4: `sd` with a SHA-256 `digest`, padded to the
    hash field, and the `description` and `time` of the hash."""
    hashed = record(
        xattr.security_descriptor_hash_v4, sd=sd,
        hash_type=xattr.XATTR_SD_HASH_TYPE_SHA256,
        hash=list(digest.ljust(xattr.XATTR_SD_HASH_SIZE, b"\0")),
        description=description, time=time)
    return make_container(xattr.NTACL, 4, hashed)
