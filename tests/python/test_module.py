"""The module frame: what importing xattr publishes, and how it fails."""
import os
import subprocess
import sys
import textwrap

import pytest

import memtree
import xattr
from records import TYPES

CONSTANTS = [
    ("XATTR_DOSATTRIB_NAME", "user.DosAttrib"),
    ("XATTR_DOSATTRIB_NAME_ZQ", "user.DOSATTRIB"),
    ("XATTR_DOSATTRIB_ESTIMATED_SIZE", 64),
    ("XATTR_DOSEAS_NAME", "user.DosEAs"),
    ("XATTR_DOSSTREAMS_NAME", "user.DosStreams"),
    ("XATTR_STREAM_FLAG_INTERNAL", 1),
    ("XATTR_DOSSTREAM_PREFIX", "user.DosStream."),
    ("XATTR_MAX_STREAM_SIZE", 16384),
    ("XATTR_MAX_STREAM_SIZE_KVS", 1048576),
    ("XATTR_NTACL_NAME", "security.NTACL"),
    ("XATTR_SD_HASH_SIZE", 64),
    ("XATTR_SD_HASH_TYPE_NONE", 0),
    ("XATTR_SD_HASH_TYPE_SHA256", 1),
    ("XATTR_DOSINFO_ATTRIB", 0x01),
    ("XATTR_DOSINFO_EA_SIZE", 0x02),
    ("XATTR_DOSINFO_SIZE", 0x04),
    ("XATTR_DOSINFO_ALLOC_SIZE", 0x08),
    ("XATTR_DOSINFO_CREATE_TIME", 0x10),
    ("XATTR_DOSINFO_CHANGE_TIME", 0x20),
    ("XATTR_DOSINFO_ITIME", 0x40),
]


def public_names():
    return [n for n in vars(xattr) if not n.startswith("__")]


def test_module_holds_the_constants_then_the_types_and_nothing_else():
    # The module dictionary keeps insertion order: constants first, then
    # types, each in the order they are added.
    assert public_names() == [n for n, _ in CONSTANTS] + list(TYPES)


def test_module_docstring():
    assert xattr.__doc__ == "xattr DCE/RPC"


@pytest.mark.parametrize("name, value", CONSTANTS)
def test_constant_value_and_type(name, value):
    got = getattr(xattr, name)
    assert type(got) is type(value)
    assert got == value


def test_only_the_types_are_callable():
    callables = [n for n in public_names() if callable(getattr(xattr, n))]
    assert callables == list(TYPES)


@pytest.mark.parametrize("name", TYPES)
def test_type_identity(name):
    t = getattr(xattr, name)
    assert isinstance(t, type)
    assert t.__name__ == name
    assert t.__qualname__ == name
    assert t.__module__ == "xattr"
    assert repr(t) == f"<class 'xattr.{name}'>"
    assert t.__doc__ is None
    assert issubclass(t, memtree.BaseObject)
    assert t.__base__ is memtree.BaseObject


@pytest.mark.parametrize("name", TYPES)
def test_type_is_subclassable(name):
    base = getattr(xattr, name)
    sub = type("Sub", (base,), {"extra": 1})
    assert issubclass(sub, base)
    assert issubclass(sub, memtree.BaseObject)


@pytest.mark.parametrize("name", ["DosInfo3", "EA", "DosStream"])
def test_attribute_lookup_is_the_generic_one(name):
    """A record type's own lookup of its fields finds what the generic one
    finds: for any name, interned or not, and for a subclass that hides a
    field or adds one."""
    base = getattr(xattr, name)
    obj = base()
    for field in (d for d, v in vars(base).items()
                  if type(v).__name__ == "getset_descriptor"):
        built = "".join(list(field))  # not the interned name
        assert getattr(obj, built) == object.__getattribute__(obj, field)
        sub = type("Sub", (base,), {field: property(lambda self: "hidden"),
                                    "extra": 1})
        assert getattr(sub(), field) == "hidden" and sub().extra == 1
    for missing in ("nothing", "".join(["no", "thing"])):
        with pytest.raises(AttributeError) as ours:
            getattr(obj, missing)
        with pytest.raises(AttributeError) as generic:
            object.__getattribute__(obj, missing)
        assert str(ours.value) == str(generic.value)
    assert obj.__class__ is base and callable(obj.__reduce_ex__)


def test_import_fails_without_the_security_module():
    # Run apart: xattr is already imported here, and its initialisation
    # runs only once per process.
    code = textwrap.dedent("""
        import sys
        sys.modules["varnel.dcerpc.security"] = None
        try:
            import varnel.dcerpc.security
        except ImportError as e:
            expected = (type(e), str(e))
        try:
            import xattr
        except ImportError as e:
            assert (type(e), str(e)) == expected, (e, expected)
        else:
            raise SystemExit("xattr imported")
        assert "xattr" not in sys.modules
        print("refused")
    """)
    path = os.pathsep.join(p for p in sys.path if p)
    result = subprocess.run(
        [sys.executable, "-c", code], capture_output=True, text=True,
        env=dict(os.environ, PYTHONPATH=path), timeout=60,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "refused"


def test_dump_is_a_method_of_ntacl_only():
    descr = vars(xattr.NTACL)["dump"]
    assert type(descr).__name__ == "method_descriptor"
    assert descr.__doc__ is None
    bound = xattr.NTACL().dump
    assert bound.__self__ is not None
    assert bound.__doc__ is None
    with pytest.raises(TypeError):
        bound(1)
    others = [n for n in TYPES if n != "NTACL"
              and hasattr(getattr(xattr, n), "dump")]
    assert others == []
