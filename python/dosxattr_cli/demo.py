"""`dosxattr demo`: sample records written to a scratch file and shown."""
import datetime
import errno
import hashlib
import os
import tempfile

import xattr
from varnel.dcerpc import security

from dosxattr_cli import fast, records, render, samples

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

    info = samples.make_info(
        3, valid_flags=(xattr.XATTR_DOSINFO_ATTRIB
                        | xattr.XATTR_DOSINFO_SIZE
                        | xattr.XATTR_DOSINFO_CREATE_TIME),
        attrib=0x22,  # HIDDEN, ARCHIVE
        size=len(CONTENT), alloc_size=4096, create_time=when)
    dos = samples.make_container(xattr.DOSATTRIB, 3, info,
                                 attrib_hex=f"0x{info.attrib:x}")
    blobs[xattr.XATTR_DOSATTRIB_NAME_ZQ] = dos.__ndr_pack__()

    eas = samples.make_eas([
        ("comment", b"written by dosxattr demo"),
        ("checksum", hashlib.sha256(CONTENT).digest()[:8])])
    blobs[xattr.XATTR_DOSEAS_NAME] = eas.__ndr_pack__()

    streams = samples.make_list(xattr.DosStreams, [samples.make_stream(
        STREAM, len(STREAM_DATA), alloc_size=len(STREAM_DATA))])
    blobs[xattr.XATTR_DOSSTREAMS_NAME] = streams.__ndr_pack__()
    blobs[xattr.XATTR_DOSSTREAM_PREFIX + STREAM] = STREAM_DATA

    sd = sample_descriptor()
    digest = hashlib.sha256(sd.__ndr_pack__()).digest()  # what the hash covers
    ntacl = samples.make_hashed_ntacl(sd, digest, "dosxattr demo", when)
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
