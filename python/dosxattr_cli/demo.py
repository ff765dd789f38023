"""`dosxattr demo`: sample records written to a scratch file and shown."""
import datetime
import errno
import hashlib
import os
import tempfile

import xattr
from varnel.dcerpc import security

from dosxattr_cli import fast, records, render

CONTENT = b"A scratch file for the dosxattr demonstration.\n"
STREAM = "notes:$DATA"
STREAM_DATA = b"kept beside the file's main data\n"
SDDL = "O:BAG:BUD:P(A;;FA;;;BA)(A;;0x1200a9;;;WD)"


def now_nttime():
    return records.nttime(datetime.datetime.now(datetime.timezone.utc))


def sample_descriptor():
    return security.descriptor.from_sddl(SDDL)


def build(when):
    """Attribute name to packed bytes, for every record of the sample."""
    blobs = {}

    info = xattr.DosInfo3()
    info.valid_flags = (xattr.XATTR_DOSINFO_ATTRIB
                        | xattr.XATTR_DOSINFO_SIZE
                        | xattr.XATTR_DOSINFO_CREATE_TIME)
    info.attrib = 0x22  # HIDDEN, ARCHIVE
    info.size = len(CONTENT)
    info.alloc_size = 4096
    info.create_time = when
    dos = xattr.DOSATTRIB()
    dos.version = 3
    dos.info = info
    dos.attrib_hex = f"0x{info.attrib:x}"
    blobs[xattr.XATTR_DOSATTRIB_NAME_ZQ] = dos.__ndr_pack__()

    items = []
    for name, value in [("comment", b"written by dosxattr demo"),
                        ("checksum", hashlib.sha256(CONTENT).digest()[:8])]:
        ea = xattr.EA()
        ea.name = name
        ea.value = value
        items.append(ea)
    eas = xattr.DosEAs()
    eas.eas = items
    eas.num_eas = len(items)
    blobs[xattr.XATTR_DOSEAS_NAME] = eas.__ndr_pack__()

    stream = xattr.DosStream()
    stream.name = STREAM
    stream.size = len(STREAM_DATA)
    stream.alloc_size = len(STREAM_DATA)
    streams = xattr.DosStreams()
    streams.streams = [stream]
    streams.num_streams = 1
    blobs[xattr.XATTR_DOSSTREAMS_NAME] = streams.__ndr_pack__()
    blobs[xattr.XATTR_DOSSTREAM_PREFIX + STREAM] = STREAM_DATA

    sd = sample_descriptor()
    hashed = xattr.security_descriptor_hash_v4()
    hashed.sd = sd
    hashed.hash_type = xattr.XATTR_SD_HASH_TYPE_SHA256
    digest = hashlib.sha256(sd.__ndr_pack__()).digest()  # what the hash covers
    hashed.hash = list(digest.ljust(xattr.XATTR_SD_HASH_SIZE, b"\0"))
    hashed.description = "dosxattr demo"
    hashed.time = when
    ntacl = xattr.NTACL()
    ntacl.version = 4
    ntacl.info = hashed
    blobs[xattr.XATTR_NTACL_NAME] = ntacl.__ndr_pack__()
    return blobs


def run(out, show):
    blobs = build(now_nttime())
    with tempfile.TemporaryDirectory(prefix="dosxattr-demo-") as folder:
        path = os.path.join(folder, "scratch.txt")
        with open(path, "wb") as f:
            f.write(CONTENT)
        unstored = {}
        for name, value in blobs.items():
            try:
                os.setxattr(path, name, value)
            except OSError as exc:
                if exc.errno in (errno.ENOTSUP, errno.EOPNOTSUPP):
                    out.write(f"{folder}: the filesystem does not support "
                              "extended attributes; the records built are "
                              "shown from their packed bytes\n")
                    unstored = dict(blobs)
                    break
                if exc.errno not in (errno.EPERM, errno.EACCES):
                    raise
                out.write(f"{name}: not written (the security. namespace "
                          "needs CAP_SYS_ADMIN); the record built is shown "
                          "below, from its packed bytes\n")
                unstored[name] = value
        if len(unstored) < len(blobs):
            out.write(f"Wrote sample records to {path}\n\n")
            show([path], out)
    if unstored:
        entry, _ = fast.decode_all(unstored)
        out.write("\n" + render.text("Built, not stored:", None, entry))
    return out.status()


def command(args, out):
    from dosxattr_cli import show
    return run(out, show.show)


def options(s):
    s.description = "Write sample records to a scratch file and show them."
    s.epilog = "example:\n  dosxattr demo"
    s.set_defaults(func=command)
