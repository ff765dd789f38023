"""The records of the xattr module as data: shared by the test suites.

FIELDS maps each record class to its attributes in record order, each with
the base type that its docstring names.  The byte strings at the end are
values as working file servers store them, read from the wire vectors.
"""
from vectors import VECTORS

RECORDS = {
    "DosInfoFFFFCompat": "xattr_DosInfoFFFFCompat",
    "DosInfo1": "xattr_DosInfo1",
    "DosInfo2Old": "xattr_DosInfo2Old",
    "DosInfo3": "xattr_DosInfo3",
    "DosInfo4": "xattr_DosInfo4",
    "DosInfo5": "xattr_DosInfo5",
    "DosAttrib": "xattr_DosAttrib",
    "DOSATTRIB": "xattr_DOSATTRIB",
    "EA": "xattr_EA",
    "DosEAs": "xattr_DosEAs",
    "kvs_xattrs": "kvs_xattrs",
    "DosStream": "xattr_DosStream",
    "DosStreams": "xattr_DosStreams",
    "security_descriptor_hash_v2": "security_descriptor_hash_v2",
    "security_descriptor_hash_v3": "security_descriptor_hash_v3",
    "security_descriptor_hash_v4": "security_descriptor_hash_v4",
    "NTACL": "xattr_NTACL",
    "sys_acl_hash_wrapper": "xattr_sys_acl_hash_wrapper",
}

UNIONS = ("DosInfo", "NTACL_Info")

# Registration order of the module.
TYPES = (
    "DosInfoFFFFCompat", "DosInfo1", "DosInfo2Old", "DosInfo3", "DosInfo4",
    "DosInfo5", "DosInfo", "DosAttrib", "DOSATTRIB", "EA", "DosEAs",
    "kvs_xattrs", "DosStream", "DosStreams", "security_descriptor_hash_v2",
    "security_descriptor_hash_v3", "security_descriptor_hash_v4",
    "NTACL_Info", "NTACL", "sys_acl_hash_wrapper",
)

_DOSINFO1 = [
    ("attrib", "uint32"), ("ea_size", "uint32"), ("size", "udlong"),
    ("alloc_size", "udlong"), ("create_time", "NTTIME"),
    ("change_time", "NTTIME"),
]

FIELDS = {
    "DosInfoFFFFCompat": [("attrib", "uint32")],
    "DosInfo1": _DOSINFO1,
    "DosInfo2Old": [("flags", "uint32")] + _DOSINFO1 + [
        ("write_time", "NTTIME"), ("name", "string"),
    ],
    "DosInfo3": [("valid_flags", "xattr_DosInfoValidFlags")] + _DOSINFO1,
    "DosInfo4": [
        ("valid_flags", "xattr_DosInfoValidFlags"), ("attrib", "uint32"),
        ("itime", "NTTIME"), ("create_time", "NTTIME"),
    ],
    "DosInfo5": [
        ("valid_flags", "xattr_DosInfoValidFlags"), ("attrib", "uint32"),
        ("create_time", "NTTIME"),
    ],
    "DosAttrib": [("version", "uint16"), ("info", "xattr_DosInfo")],
    "DOSATTRIB": [
        ("attrib_hex", "string"), ("version", "uint16"),
        ("info", "xattr_DosInfo"),
    ],
    "EA": [("name", "string"), ("value", "DATA_BLOB")],
    "DosEAs": [("num_eas", "uint16"), ("eas", "xattr_EA")],
    "kvs_xattrs": [("num_eas", "uint32"), ("eas", "xattr_EA")],
    "DosStream": [
        ("flags", "uint32"), ("size", "udlong"), ("alloc_size", "udlong"),
        ("name", "string"),
    ],
    "DosStreams": [
        ("num_streams", "uint32"), ("streams", "xattr_DosStream"),
    ],
    "security_descriptor_hash_v2": [
        ("sd", "security_descriptor"), ("hash", "uint8"),
    ],
    "security_descriptor_hash_v3": [
        ("sd", "security_descriptor"), ("hash_type", "uint16"),
        ("hash", "uint8"),
    ],
    "security_descriptor_hash_v4": [
        ("sd", "security_descriptor"), ("hash_type", "uint16"),
        ("hash", "uint8"), ("description", "string"), ("time", "NTTIME"),
        ("sys_acl_hash", "uint8"),
    ],
    "NTACL": [("version", "uint16"), ("info", "xattr_NTACL_Info")],
    "sys_acl_hash_wrapper": [
        ("acl_as_blob", "DATA_BLOB"), ("owner", "uid_t"), ("group", "gid_t"),
        ("mode", "uint32"),
    ],
}

INT_MAX = {
    "uint16": 2**16 - 1,
    "uint32": 2**32 - 1,
    "uid_t": 2**32 - 1,
    "gid_t": 2**32 - 1,
    "xattr_DosInfoValidFlags": 2**32 - 1,
    "udlong": 2**64 - 1,
    "NTTIME": 2**64 - 1,
}

# Fixed byte arrays: (class, attribute, length, counter, type check line).
BYTE_ARRAYS = [
    ("security_descriptor_hash_v2", "hash", 16, "hash_cntr_0", 3133),
    ("security_descriptor_hash_v3", "hash", 64, "hash_cntr_0", 3382),
    ("security_descriptor_hash_v4", "hash", 64, "hash_cntr_0", 3637),
    ("security_descriptor_hash_v4", "sys_acl_hash", 64,
     "sys_acl_hash_cntr_0", 3783),
]

# Outside object pointers: (class, type check line).
SD_FIELDS = [
    ("security_descriptor_hash_v2", 3097),
    ("security_descriptor_hash_v3", 3308),
    ("security_descriptor_hash_v4", 3563),
]


def fields_of_kind(*base_types):
    """(class, attribute, base type) for every attribute of those types."""
    return [
        (cls, attr, base)
        for cls, fields in FIELDS.items()
        for attr, base in fields
        if base in base_types
    ]


def all_fields():
    return fields_of_kind(*{b for fs in FIELDS.values() for _, b in fs})


# Values stored by real file servers, byte for byte (tests/vectors).
DOSATTRIB_LEVEL3 = VECTORS["dosattrib-level3"].data
DOSATTRIB_ZQ_LEVEL3 = VECTORS["dosattrib-zq-level3"].data
DOSATTRIB_ZQ_LEVEL5 = VECTORS["dosattrib-zq-level5"].data
DOSEAS_ONE = VECTORS["doseas-one"].data
EXAMPLE_SDDL = VECTORS["descriptor-alone"].sddl
NTACL_LEVEL3 = VECTORS["ntacl-level3"].data
DESCRIPTOR_ALONE = VECTORS["descriptor-alone"].data
