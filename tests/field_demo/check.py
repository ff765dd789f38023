"""Run against a build whose DosInfo3 has one more field, `demo` (a uint32
after create_time, added by add-field.patch): the binding, `show`,
`show --json`, `backup --decoded` and `restore` carry it with no other
edit."""
import json
import os
import subprocess
import sys
import tempfile

import xattr

VALUE, EDITED = 0x1234ABCD, 77


def dosxattr(*args, stdin=None):
    done = subprocess.run([sys.executable, "-m", "dosxattr_cli", *args],
                          input=stdin, capture_output=True, check=True)
    return done.stdout


def record(demo):
    info = xattr.DosInfo3()
    info.valid_flags = xattr.XATTR_DOSINFO_ATTRIB
    info.attrib = 0x20
    info.demo = demo
    rec = xattr.DosAttrib()
    rec.version = 3
    rec.info = info
    return rec.__ndr_pack__()


def stored_demo(path):
    rec = xattr.DosAttrib()
    rec.__ndr_unpack__(os.getxattr(path, xattr.XATTR_DOSATTRIB_NAME))
    return rec.info.demo


def main():
    doc = xattr.DosInfo3.__dict__["demo"].__doc__
    assert doc == "GRIX-generated element of base type uint32", doc
    with tempfile.TemporaryDirectory() as top:
        path = os.path.join(top, "f")
        open(path, "wb").close()
        os.setxattr(path, xattr.XATTR_DOSATTRIB_NAME, record(VALUE))
        assert stored_demo(path) == VALUE

        shown = json.loads(dosxattr("show", "--json", path))
        assert shown[0]["dos"]["info"]["demo"] == VALUE, shown
        text = dosxattr("show", path).decode()
        assert "demo" in text and str(VALUE) in text, text

        header, line = dosxattr("backup", "--decoded", path).splitlines()
        entry = json.loads(line)
        (attribute,) = entry["attributes"]
        assert attribute["decoded"]["info"]["demo"] == VALUE, attribute
        # A hand edit: the decoded form alone is written, canonically.
        attribute["decoded"]["info"]["demo"] = EDITED
        del attribute["base64"]
        edited = header + b"\n" + json.dumps(entry).encode() + b"\n"
        dosxattr("restore", "-", stdin=edited)
        assert stored_demo(path) == EDITED
    print("field-demo: the new field is carried everywhere")


if __name__ == "__main__":
    main()
