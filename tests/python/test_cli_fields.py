"""Every field of every record the tool decodes is in its decoded form:
the binding's attributes of each record, and of the records inside it, are
walked and looked up in what decode_all and json_entry give, so that a
field added to a record's layout and binding cannot be left out of
`show`, `--json` and `backup`."""
import json
import subprocess
import sys

import pytest

import xattr
from builders import (DOSINFO, make_container, make_ea, make_list, make_sd,
                      make_stream, record)
from dosxattr_cli import _fast, fast  # noqa: F401  (fast configures _fast)
from varnel.dcerpc import security

# Where the decoded form puts a field under another key than its name.
RENAMED = {"sd": "descriptor", "value": "size"}
# Union fields whose arm's fields are in the record itself.
FLATTENED = {("NTACL", "info")}
DIGEST = list(range(64))


def fields(obj):
    """The binding's attributes of a record, in record order."""
    return [name for name, v in vars(type(obj)).items()
            if type(v).__name__ == "getset_descriptor"]


def is_record(value):
    return hasattr(value, "__ndr_pack__") or \
        type(value).__module__ == xattr.__name__


def check(obj, form, where):
    """Each attribute of `obj` is a key of `form`, the records inside it
    checked against their own forms."""
    if isinstance(obj, security.descriptor):
        assert set(form) >= {"revision", "type"} and \
            ({"sddl", "sddl_error"} & set(form)), where
        return
    for name in fields(obj):
        value = getattr(obj, name)
        if (type(obj).__name__, name) in FLATTENED:
            if isinstance(value, security.descriptor):
                check(value, form["descriptor"], f"{where}.{name}")
            else:
                check(value, form, f"{where}.{name}")
            continue
        key = RENAMED.get(name, name)
        assert key in form, f"{where}.{name} is not in {sorted(form)}"
        if isinstance(value, security.descriptor) or is_record(value):
            check(value, form[key], f"{where}.{name}")
        elif isinstance(value, list) and value and is_record(value[0]):
            assert len(form[key]) == len(value), f"{where}.{name}"
            for i, (item, item_form) in enumerate(zip(value, form[key])):
                check(item, item_form, f"{where}.{name}[{i}]")


def samples():
    """(attribute, record) with every level of every union."""
    sd = security.descriptor.from_sddl("O:BAG:BUD:(A;;FA;;;BA)")
    out = []
    for level in DOSINFO:
        for cls, name in ((xattr.DOSATTRIB, xattr.XATTR_DOSATTRIB_NAME_ZQ),
                          (xattr.DosAttrib, xattr.XATTR_DOSATTRIB_NAME)):
            extra = {"attrib_hex": "0x20"} if cls is xattr.DOSATTRIB else {}
            out.append((name, make_container(cls, level, DOSINFO[level](),
                                             **extra)))
    out.append((xattr.XATTR_DOSEAS_NAME,
                make_list(xattr.DosEAs, [make_ea("a", b"text"),
                                         make_ea("b", b"\x00")])))
    out.append((xattr.XATTR_DOSSTREAMS_NAME,
                make_list(xattr.DosStreams,
                          [make_stream("s:$DATA", 3, alloc_size=8)])))
    hashes = {
        2: record(xattr.security_descriptor_hash_v2, sd=sd,
                  hash=DIGEST[:16]),
        3: record(xattr.security_descriptor_hash_v3, sd=sd, hash=DIGEST,
                  hash_type=xattr.XATTR_SD_HASH_TYPE_SHA256),
        4: record(xattr.security_descriptor_hash_v4, sd=sd, hash=DIGEST,
                  hash_type=xattr.XATTR_SD_HASH_TYPE_SHA256,
                  description="posix_acl", time=1,
                  sys_acl_hash=DIGEST[::-1]),
    }
    out.append((xattr.XATTR_NTACL_NAME,
                make_container(xattr.NTACL, 1, make_sd())))
    out += [(xattr.XATTR_NTACL_NAME, make_container(xattr.NTACL, v, h))
            for v, h in hashes.items()]
    return out


@pytest.mark.parametrize("name,rec", samples(),
                         ids=lambda v: type(v).__name__)
def test_every_field_is_in_the_decoded_form(name, rec):
    blobs = {name: rec.__ndr_pack__()}
    entry, errors = _fast.decode_all(blobs)
    assert errors == []
    (form,) = entry.values()
    assert form["attribute"] == name
    check(rec, form, type(rec).__name__)
    # The JSON text is the same walk into the other sink.
    text = _fast.json_entry(b"/f", "file", blobs)
    assert json.loads(text) == {"path": "/f", "type": "file", "dos": None,
                                "eas": None, "streams": None,
                                "stream_data": [], "ntacl": None, **entry}


CONFIGURE = """
import sys
from dosxattr_cli import _fast, records
tables = dict(valid=records.VALID_FLAGS, hashes=records.HASH_TYPES)
tables[sys.argv[1]] = eval(sys.argv[2])
try:
    _fast.configure(records.DOS_NAMES + (records.EAS_NAME,
                                         records.STREAMS_NAME,
                                         records.NTACL_NAME),
                    records.STREAM_PREFIX, records.ATTRIBUTE_BITS,
                    tables["valid"], records.STREAM_FLAGS,
                    records.SD_CONTROL, tables["hashes"], records.ACE_TYPES,
                    records.ACE_FLAGS, records.ACCESS_MASK)
except ValueError as exc:
    print(exc)
"""


@pytest.mark.parametrize("table,value,message", [
    ("valid", "records.VALID_FLAGS[1:]", "valid flags"),
    ("valid", "(('ATTRIBUTES', 1),) + records.VALID_FLAGS[1:]",
     "valid flags"),
    ("hashes", "{0: 'NONE', 1: 'SHA256', 2: 'SHA512'}", "hash types"),
])
def test_configured_names_are_those_the_layout_shows(table, value, message):
    """The names the tool reads back from a user's edits are those the
    layout's tables show."""
    out = subprocess.run([sys.executable, "-c", CONFIGURE, table, value],
                         check=True, capture_output=True, text=True).stdout
    assert out == f"configure(): the {message} are not the layout's\n"
