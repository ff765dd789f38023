"""Build the Windows metadata records of a file and show them.

Creates DOS attributes (level 3), an extended-attribute list and a stream
list, and prints their fields.
"""
import xattr


def main():
    info = xattr.DosInfo3()
    info.valid_flags = xattr.XATTR_DOSINFO_ATTRIB | xattr.XATTR_DOSINFO_CREATE_TIME
    info.attrib = 0x20  # ARCHIVE
    info.create_time = 133_000_000_000_000_000
    dos = xattr.DosAttrib()
    dos.version = 3
    dos.info = info
    print(f"{xattr.XATTR_DOSATTRIB_NAME}: version {dos.version}, "
          f"attrib 0x{dos.info.attrib:x}, create_time {dos.info.create_time}")

    eas = xattr.DosEAs()
    items = []
    for name, value in [("user.comment", b"hello"), ("user.bin", b"\x00\x01")]:
        ea = xattr.EA()
        ea.name = name
        ea.value = value
        items.append(ea)
    eas.eas = items
    eas.num_eas = len(items)
    for ea in eas.eas:
        print(f"{xattr.XATTR_DOSEAS_NAME}: {ea.name} = {ea.value!r}")


if __name__ == "__main__":
    main()
