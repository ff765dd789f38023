"""Write the Windows metadata records of a scratch file and read them back.

Builds DOS attributes (level 3), an extended-attribute list and a stream
list (xattr records, filled by the package's sample builders), stores
their NDR encodings in the scratch file's extended attributes, then reads
the attributes back, decodes them with the xattr module and prints them.
"""
import os
import tempfile

import xattr
from dosxattr_cli import samples

ARCHIVE = 0x20
NTTIME_2024 = 133_485_408_000_000_000  # 2024-01-01 00:00:00 UTC


def dos_attributes() -> xattr.DOSATTRIB:
    info = samples.make_info(
        3, valid_flags=(xattr.XATTR_DOSINFO_ATTRIB
                        | xattr.XATTR_DOSINFO_CREATE_TIME),
        attrib=ARCHIVE, create_time=NTTIME_2024)
    return samples.make_container(xattr.DOSATTRIB, 3, info,
                                  attrib_hex=f"0x{ARCHIVE:x}")


def extended_attributes() -> xattr.DosEAs:
    return samples.make_eas([("comment", b"hello"), ("tag", b"\x00\x01\x02")])


def streams() -> xattr.DosStreams:
    stream = samples.make_stream(":Zone.Identifier:$DATA", 26,
                                 alloc_size=4096)
    return samples.make_list(xattr.DosStreams, [stream])


def main() -> None:
    records: dict[str, xattr.DOSATTRIB | xattr.DosEAs | xattr.DosStreams]
    records = {
        xattr.XATTR_DOSATTRIB_NAME_ZQ: dos_attributes(),
        xattr.XATTR_DOSEAS_NAME: extended_attributes(),
        xattr.XATTR_DOSSTREAMS_NAME: streams(),
    }
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "scratch.txt")
        with open(path, "w") as f:
            f.write("scratch\n")
        for name, rec in records.items():
            os.setxattr(path, name, rec.__ndr_pack__())
        print(f"{path}:")
        for name, rec in records.items():
            data = os.getxattr(path, name)
            back = type(rec)()
            back.__ndr_unpack__(data)
            print(f"{name} ({len(data)} bytes)")
            print(back.__ndr_print__())


if __name__ == "__main__":
    main()
