"""The golden corpus: a tree whose files hold every field of every
record, every DOS level under both names, NT ACLs of versions 1 to 4,
and hostile values (bytes that do not decode, names and texts that are
not UTF-8, huge counts, unknown bits, a descriptor without SDDL), beside
a link, a FIFO and a file without records.

The tree is the same on every run: fixed names and values, and the
damaged records drawn from a seeded generator.  What the tool prints of
it holds no time or inode of the files themselves.
"""
import hashlib
import os
import random
import struct

import xattr
from builders import (make_container, make_ea, make_info, make_list,
                      make_sd, make_stream, record)
from varnel.dcerpc import security

ZQ = xattr.XATTR_DOSATTRIB_NAME_ZQ
LEGACY = xattr.XATTR_DOSATTRIB_NAME
EAS = xattr.XATTR_DOSEAS_NAME
STREAMS = xattr.XATTR_DOSSTREAMS_NAME
STREAM = xattr.XATTR_DOSSTREAM_PREFIX
NTACL = xattr.XATTR_NTACL_NAME
T2024 = 133_590_384_000_000_000  # 2024-05-01T12:00:00Z
BEYOND_9999 = 2650467744000000000  # 10000-01-01T00:00:00Z
SDDL = "O:BAG:BUD:(A;OICI;FA;;;BA)(A;;0x1200a9;;;BU)"
CONDITIONAL = ('O:BAG:BUD:(XA;;FA;;;AU;(@User.Department=="Finance"))'
               "(XD;;FW;;;WD;(Member_of{SID(BA)}))"
               'S:(RA;;;;;WD;("Secrecy",TU,0,3))')

# Every field of every level, unknown bits in the bit fields.
DOS_FIELDS = dict(valid_flags=0x80000011, attrib=0x80000023, ea_size=7,
                  size=2**64 - 1, alloc_size=4096,
                  create_time=T2024 + 1234567, change_time=BEYOND_9999,
                  itime=1, write_time=T2024, flags=9, name="old name")


def pack(obj):
    return obj.__ndr_pack__()


def dos_info(level, **fields):
    info = make_info(level)
    for field, value in {**DOS_FIELDS, **fields}.items():
        if hasattr(info, field):
            setattr(info, field, value)
    return info


def dos(name, level, info, attrib_hex="0x80000023"):
    if name == ZQ:
        return pack(make_container(xattr.DOSATTRIB, level, info,
                                   attrib_hex=attrib_hex))
    return pack(make_container(xattr.DosAttrib, level, info))


def dos_records():
    """(file name, {attribute: bytes}) of the DOS attribute records."""
    out = []
    for level in (0xFFFF, 1, 2, 3, 4, 5):
        for name, tag in ((ZQ, "zq"), (LEGACY, "legacy")):
            out.append((f"level-{level:x}-{tag}",
                        {name: dos(name, level, dos_info(level))}))
    out += [
        ("zero-times", {ZQ: dos(ZQ, 4, dos_info(4, itime=0,
                                                create_time=0))}),
        ("both-names", {ZQ: dos(ZQ, 5, dos_info(5)),
                        LEGACY: dos(LEGACY, 1, dos_info(1))}),
        ("name-not-utf8", {LEGACY: dos(LEGACY, 2,
                                       dos_info(2, name=b"\xff\xfe"))}),
        ("name-hostile", {LEGACY: dos(LEGACY, 2, dos_info(
            2, name="line\nbreak \x1b[2J back\\slash caf\u00e9"))}),
        ("hex-not-utf8", {ZQ: dos(ZQ, 3, dos_info(3), b"0x\xc3")}),
        ("text-form", {ZQ: b"0x20"}),
        ("text-form-nul", {ZQ: b"0x80000021\0"}),
        ("text-form-legacy", {LEGACY: b"0x20"}),
        ("unknown-level", {LEGACY: b"\x07\x00\x07\x00" + dos(
            LEGACY, 3, dos_info(3))[4:]}),
    ]
    return out


def list_records():
    eas = [make_ea("comment", b"printable text"), make_ea("tag", b"\x01\x00"),
           make_ea("empty", b""), make_ea("tab", b"a\tb"),
           make_ea("latin", "caf\u00e9 \U0001f600".encode()),
           make_ea("odd", b"\xff\xfe"), make_ea(b"name-\xff", b"x"),
           make_ea("new\nline\x1b]0;t\x07", b"v")]
    streams = [make_stream("notes:$DATA", 10, alloc_size=4096, flags=1),
               make_stream("hidden:$DATA", 0, flags=0x80000001),
               make_stream(b"\xff:$DATA", 2**64 - 1, alloc_size=2**63),
               make_stream("esc\x1b[0m\n:$DATA", 1)]
    miscounted = pack(make_list(xattr.DosEAs, eas[:2]))
    huge = struct.pack("<I", 0xFFFFFFFF)
    return [
        ("eas", {EAS: pack(make_list(xattr.DosEAs, eas))}),
        ("eas-utf8", {EAS: pack(make_list(xattr.DosEAs,
                                          eas[:6] + eas[7:]))}),
        ("eas-empty", {EAS: pack(make_list(xattr.DosEAs, []))}),
        ("eas-miscounted", {EAS: b"\xff\xff" + miscounted[2:]}),
        ("streams-not-utf8", {STREAMS: pack(make_list(xattr.DosStreams,
                                                      streams))}),
        ("streams", {STREAMS: pack(make_list(
            xattr.DosStreams, streams[:2] + streams[3:])),
                     STREAM + "notes:$DATA": b"0123456789",
                     STREAM + "hidden:$DATA": b"",
                     STREAM + "\udcff:$DATA": b"x"}),
        ("streams-empty", {STREAMS: pack(make_list(xattr.DosStreams, []))}),
        ("streams-huge-count", {STREAMS: huge + huge + b"\0" * 8}),
    ]


def ntacl_records():
    sd = security.descriptor.from_sddl(SDDL)
    no_sddl = security.descriptor.from_sddl(SDDL)
    no_sddl.dacl.aces[1].type = 0x09  # a callback ACE has no SDDL form
    unwritable = security.descriptor.from_sddl(CONDITIONAL)
    unwritable.dacl.aces[1].body = b"artx\x80\x00\x00\x00"
    digest = list(hashlib.sha256(b"sd").digest().ljust(64, b"\0"))
    out = [(f"v1-{tag}", {NTACL: pack(make_container(xattr.NTACL, 1, d))})
           for tag, d in (("sddl", sd), ("no-sddl", no_sddl),
                          ("bare", make_sd(type_=0x8014)),
                          ("conditional",
                           security.descriptor.from_sddl(CONDITIONAL)),
                          ("unwritable", unwritable))]
    v2 = record(xattr.security_descriptor_hash_v2, sd=sd, hash=digest[:16])
    v2_none = record(xattr.security_descriptor_hash_v2, hash=digest[:16])
    out += [("v2", {NTACL: pack(make_container(xattr.NTACL, 2, v2))}),
            ("v2-none", {NTACL: pack(make_container(xattr.NTACL, 2,
                                                    v2_none))})]
    for kind in (xattr.XATTR_SD_HASH_TYPE_SHA256, 7):
        v3 = record(xattr.security_descriptor_hash_v3, sd=no_sddl,
                    hash_type=kind, hash=digest)
        out.append((f"v3-type-{kind}",
                    {NTACL: pack(make_container(xattr.NTACL, 3, v3))}))
    for tag, description, when in (("posix", "posix_acl", T2024),
                                   ("hostile", b"\xff\n", BEYOND_9999)):
        v4 = record(xattr.security_descriptor_hash_v4, sd=sd,
                    hash_type=xattr.XATTR_SD_HASH_TYPE_SHA256, hash=digest,
                    description=description, time=when,
                    sys_acl_hash=digest[::-1])
        out.append((f"v4-{tag}",
                    {NTACL: pack(make_container(xattr.NTACL, 4, v4))}))
    return out


def damaged(groups, seed=24, count=3):
    """Cut, lengthened and changed copies of every record: the codec's
    error texts."""
    rnd = random.Random(seed)
    out = []
    for file, blobs in groups:
        for name, data in blobs.items():
            if name.startswith(STREAM) or data.startswith(b"0x"):
                continue
            cuts = [data[:-1], data + b"\0", b""]
            for _ in range(count):
                cut = bytearray(data)
                at = rnd.randrange(len(cut))
                cut[at:at + 4] = rnd.randbytes(4)
                cuts.append(bytes(cut))
            for i, value in enumerate(cuts):
                out.append((f"{file}-{i}", {name: value}))
    return out


HOSTILE = [b"new\nline", b"esc\x1b[2Jclear", b"back\\slash",
           b"odd-\xff\xfe-bytes", "rlo\u202e caf\u00e9 \U0001f600".encode()]


def groups():
    """(directory, [(file name, {attribute: bytes})]) of the corpus."""
    good = (("dos", dos_records()), ("lists", list_records()),
            ("ntacl", ntacl_records()))
    return good + (("damaged", damaged(
        [item for _, items in good for item in items])),)


def build(base):
    """The corpus under `base` (bytes or str): its top directory."""
    top = os.path.join(os.fsencode(base), b"corpus")
    os.mkdir(top)
    for directory, items in groups():
        os.mkdir(top + b"/" + directory.encode())
        for file, blobs in items:
            path = top + b"/" + directory.encode() + b"/" + file.encode()
            open(path, "w").close()
            for name, value in blobs.items():
                os.setxattr(path, name, value)
    odd = top + b"/odd"
    os.mkdir(odd)
    for i, name in enumerate(HOSTILE):
        path = odd + b"/" + name
        open(path, "w").close()
        os.setxattr(path, ZQ, dos(ZQ, 5, dos_info(5, attrib=i)))
        os.setxattr(path, STREAM + os.fsdecode(name) + ":$DATA", b"s" * i)
    # A directory with records of its own, and the kinds of file that the
    # walk does not open.
    os.setxattr(odd, ZQ, dos(ZQ, 3, dos_info(3, attrib=0x10)))
    os.symlink(b"nowhere", odd + b"/link")
    os.mkfifo(odd + b"/fifo")
    open(odd + b"/plain", "w").close()
    return top
