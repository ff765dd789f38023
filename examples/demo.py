"""Write the Windows metadata records of a scratch file and read them back.

Builds DOS attributes (level 3), an extended-attribute list and a stream
list with the xattr module, stores their NDR encodings in the scratch
file's extended attributes, then reads the attributes back, decodes them
and prints them.
"""
import os
import tempfile

import xattr

ARCHIVE = 0x20
NTTIME_2024 = 133_485_408_000_000_000  # 2024-01-01 00:00:00 UTC


def dos_attributes() -> xattr.DOSATTRIB:
    info = xattr.DosInfo3()
    info.valid_flags = (xattr.XATTR_DOSINFO_ATTRIB
                        | xattr.XATTR_DOSINFO_CREATE_TIME)
    info.attrib = ARCHIVE
    info.create_time = NTTIME_2024
    rec = xattr.DOSATTRIB()
    rec.attrib_hex = f"0x{ARCHIVE:x}"
    rec.version = 3
    rec.info = info
    return rec


def extended_attributes() -> xattr.DosEAs:
    items = []
    for name, value in [("comment", b"hello"), ("tag", b"\x00\x01\x02")]:
        ea = xattr.EA()
        ea.name = name
        ea.value = value
        items.append(ea)
    rec = xattr.DosEAs()
    rec.eas = items
    rec.num_eas = len(items)
    return rec


def streams() -> xattr.DosStreams:
    stream = xattr.DosStream()
    stream.name = ":Zone.Identifier:$DATA"
    stream.size = 26
    stream.alloc_size = 4096
    rec = xattr.DosStreams()
    rec.streams = [stream]
    rec.num_streams = 1
    return rec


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
