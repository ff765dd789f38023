"""The Python API under abuse, tried as a hostile caller would.

Views used after what they point into is deleted, reassigned, decoded
again or exported; unions exported into their own memory; classes that
mix two record types; buffers resized under __ndr_unpack__; copy, pickle
and descriptor misuse; finalizers and threads that run in the middle of a
getter; allocation failures; long loops.  Whatever the caller does, the
modules either work or raise: they never touch memory that is not a live
record of the type they take it for.

Every case runs in a child interpreter, so that a crash fails that case
and not the run; under scripts/test-sanitized.sh the child inherits the
sanitizer, and any bad access aborts it.  The child also fails when the
case leaves an allocator block behind.
"""
import copy
import copyreg
import ctypes
import functools
import gc
import os
import pickle
import subprocess
import sys
import threading
import time
import types

import pytest

import memtree
import xattr
from varnel.dcerpc import security

import builders
import contract
from builders import make_container, make_ea, make_list, make_stream

HERE = os.path.dirname(os.path.abspath(__file__))

CHILD = """\
import gc, sys
sys.path.insert(0, {here!r})
import memtree
import test_abuse
gc.collect()
before = memtree.live_blocks()
test_abuse.{name}.body(**{kwargs!r})
gc.collect()
left = memtree.live_blocks() - before
assert left == 0, f"{{left}} allocator blocks left behind"
"""


def in_child(body):
    """Runs the test's body in a fresh interpreter and fails on any exit
    but 0, showing what the child wrote."""
    @functools.wraps(body)
    def test(**kwargs):
        code = CHILD.format(here=HERE, name=body.__name__, kwargs=kwargs)
        proc = subprocess.run([sys.executable, "-c", code],
                              capture_output=True, text=True, timeout=600)
        if proc.returncode != 0:
            pytest.fail(f"child exited with {proc.returncode}\n"
                        f"{proc.stdout}\n{proc.stderr}", pytrace=False)
    test.body = body
    return test


def raises(exc, func, *args, match=None):
    """Calls func, which must raise exc (with `match` in its text)."""
    with pytest.raises(exc) as info:
        func(*args)
    if match is not None:
        assert match in str(info.value), str(info.value)


# ---------------------------------------------------------------------
# Records to abuse

SDDL = "O:BAG:SYD:(A;;FA;;;WD)"
FA = 0x1F01FF
MARK = 0x5A


def make_sd(text=SDDL):
    return security.descriptor.from_sddl(text)


def make_hash(version, byte=7, sd=False):
    h = getattr(xattr, f"security_descriptor_hash_v{version}")()
    h.hash = [byte] * len(h.hash)
    if sd:
        h.sd = make_sd()
    return h


def make_info(level, attrib=0x20, name="OLDNAME.TXT"):
    fields = {"name": name} if level == 2 else {}
    return builders.make_info(level, attrib=attrib, **fields)


def filled_records():
    """An instance of every top-level record and of descriptor, every
    pointer and list filled."""
    eas = [make_ea(f"user.a{i}", bytes(range(i, i + 40))) for i in range(4)]
    dosattrib = make_container(xattr.DOSATTRIB, 2, make_info(2))
    dosattrib.attrib_hex = "0x20"
    v4 = make_hash(4, sd=True)
    v4.description = "posix_acl"
    return {
        "DosAttrib": make_container(xattr.DosAttrib, 3, make_info(3)),
        "DOSATTRIB": dosattrib,
        "DosEAs": make_list(xattr.DosEAs, eas),
        "kvs_xattrs": make_list(xattr.kvs_xattrs, eas),
        "DosStreams": make_list(xattr.DosStreams, [
            make_stream(f":s{i}:$DATA", 1 << i) for i in range(4)]),
        "security_descriptor_hash_v2": make_hash(2, sd=True),
        "security_descriptor_hash_v3": make_hash(3, sd=True),
        "security_descriptor_hash_v4": v4,
        "NTACL": make_container(xattr.NTACL, 4, v4),
        "descriptor": make_sd("O:BAG:SYD:PAI(A;OICI;FA;;;SY)(A;;0x1200a9;;;BU)"
                              "S:(AU;SA;FA;;;WD)"),
    }


def churn():
    """Records and texts of many sizes, all bytes MARK, made to take over
    memory that was just freed; check_churn tells whether one was written
    to."""
    junk = []
    for _ in range(20):
        for version in (2, 3, 4):
            junk.append(make_hash(version, MARK))
        junk.append(xattr.DosInfo.__export__(
            memtree.BaseObject(), 1, make_info(1, MARK * 0x01010101)))
        for n in range(1, 40):
            junk.append(make_info(2, name=chr(MARK) * n))
    return junk


def check_churn(junk):
    for j in junk:
        if isinstance(j, memtree.GenericObject):
            v = xattr.DosInfo.__import__(j, 1, j)
            assert v.attrib == MARK * 0x01010101
        elif isinstance(j, xattr.DosInfo2Old):
            assert set(j.name) == {chr(MARK)}
        else:
            assert j.hash == [MARK] * len(j.hash)


# ---------------------------------------------------------------------
# Unions exported into their own memory

def export_hash_into_itself():
    h = make_hash(2)
    return xattr.NTACL_Info.__export__(h, 2, h)


def export_hash_into_its_descriptor():
    h = make_hash(2, sd=True)
    return xattr.NTACL_Info.__export__(h.sd, 2, h)


def export_decoded_hash_into_itself():
    n = xattr.NTACL()
    n.__ndr_unpack__(make_container(xattr.NTACL, 2,
                                    make_hash(2, sd=True)).__ndr_pack__())
    v = n.info
    return xattr.NTACL_Info.__export__(v, 2, v)


def export_descriptor_into_its_dacl():
    sd = make_sd()
    return xattr.NTACL_Info.__export__(sd.dacl, 1, sd)


def export_descriptor_into_its_owner_then_drop_the_owner():
    sd = make_sd()
    g = xattr.NTACL_Info.__export__(sd.owner_sid, 1, sd)
    sd.owner_sid = None  # the block holding the union goes its own way
    return g


def export_dosinfo_into_itself():
    info = make_info(2, name="kept")
    return xattr.DosInfo.__export__(info, 2, info)


def export_dosinfo_into_its_container():
    c = make_container(xattr.DosAttrib, 2, make_info(2, name="kept"))
    return xattr.DosInfo.__export__(c, 2, c.info)


def import_back(union, level, g):
    """The arm of what `g` holds, through the generic object alone."""
    mem_ctx = g if union is xattr.DosInfo else memtree.BaseObject()
    return union.__import__(mem_ctx, level, g)


def check_hash(v):
    assert v.hash == [7] * 16
    write_hash(v)


def write_hash(v):
    v.hash = [1] * 16
    assert v.hash == [1] * 16


def check_descriptor(v, owner="S-1-5-32-544"):
    if owner is None:
        assert v.owner_sid is None
    else:
        assert str(v.owner_sid) == owner
    assert v.dacl.aces[0].access_mask == FA
    write_descriptor(v)


def write_descriptor(v):
    v.revision = 2
    assert v.revision == 2


def check_dosinfo(v):
    assert (v.attrib, v.name) == (0x20, "kept")
    write_dosinfo(v)


def write_dosinfo(v):
    v.name = "written"
    assert v.name == "written"


NTACL_INFO, DOSINFO = xattr.NTACL_Info, xattr.DosInfo
# export, its union and level, what the arm reads, how it is written
EXPORTS = {
    "hash into itself": (export_hash_into_itself, NTACL_INFO, 2,
                         check_hash, write_hash),
    "hash into its descriptor": (export_hash_into_its_descriptor, NTACL_INFO,
                                 2, check_hash, write_hash),
    "decoded hash into itself": (export_decoded_hash_into_itself, NTACL_INFO,
                                 2, check_hash, write_hash),
    "descriptor into its dacl": (export_descriptor_into_its_dacl, NTACL_INFO,
                                 1, check_descriptor, write_descriptor),
    "descriptor into its owner, then the owner dropped": (
        export_descriptor_into_its_owner_then_drop_the_owner, NTACL_INFO, 1,
        functools.partial(check_descriptor, owner=None), write_descriptor),
    "DosInfo2Old into itself": (export_dosinfo_into_itself, DOSINFO, 2,
                                check_dosinfo, write_dosinfo),
    "DosInfo2Old view into its container": (
        export_dosinfo_into_its_container, DOSINFO, 2, check_dosinfo,
        write_dosinfo),
}


@pytest.mark.parametrize("case", EXPORTS)
@in_child
def test_export_into_its_own_memory_outlives_its_owner(case):
    export, union, level, check, write = EXPORTS[case]
    g = export()  # every object the export was made from is gone now
    gc.collect()
    junk = churn()
    v = import_back(union, level, g)
    check(v)
    check_churn(junk)
    # The view alone keeps the memory now.
    del g
    gc.collect()
    junk = churn()
    write(v)
    check_churn(junk)


@in_child
def test_by_value_import_needs_mem_ctx_to_hold_the_union():
    sd = make_sd()
    g = xattr.DosInfo.__export__(sd.dacl, 2, make_info(2, name="kept"))
    # The descriptor holds the ACL that holds the union, but the ACL can go.
    raises(TypeError, xattr.DosInfo.__import__, sd, 2, g,
           match=contract.NOT_HELD.format(union="union xattr_DosInfo"))
    dacl = sd.dacl
    v = xattr.DosInfo.__import__(dacl, 2, g)
    sd.dacl = None
    del g, dacl
    gc.collect()
    check_churn(churn())
    check_dosinfo(v)


# ---------------------------------------------------------------------
# Classes that mix two record types

class Context(memtree.BaseObject):
    """A Python class over a bare memory context: no record at all."""


class SubEA(xattr.EA):
    """A subclass that pickle can find by name."""


def poke(obj):
    """Every attribute and method of every class of obj, read, written and
    called, whatever it raises."""
    for cls in type(obj).__mro__:
        for name, attr in vars(cls).items():
            try:
                if isinstance(attr, types.GetSetDescriptorType):
                    value = getattr(obj, name)
                    setattr(obj, name, value)
                    setattr(obj, name, 0x41414141)
                elif name in ("__ndr_pack__", "__ndr_print__", "as_sddl"):
                    getattr(obj, name)()
                elif name == "__ndr_unpack__":
                    obj.__ndr_unpack__(make_sd().__ndr_pack__() * 4, True)
            except Exception:
                pass
        str(obj), repr(obj)


MIXES = {
    "DosInfo1 and EA": ("DosInfo1", "EA"),
    "DosInfo3 and descriptor": ("DosInfo3", "descriptor"),
    "DosInfo1 and NTACL": ("DosInfo1", "NTACL"),
    "EA and DosInfo1": ("EA", "DosInfo1"),
    "EA and dom_sid": ("EA", "dom_sid"),
    "EA and descriptor": ("EA", "descriptor"),
    "a bare context and DosInfo1": ("Context", "DosInfo1"),
    "DosAttrib and the union DosInfo": ("DosAttrib", "DosInfo"),
    "acl and ace": ("acl", "ace"),
    "a subclass of DosInfo1 and one of EA": ("SubDosInfo1", "SubEA"),
}


def resolve(name):
    if name == "Context":
        return Context
    if name.startswith("Sub"):
        return type(name, (resolve(name[3:]),), {})
    return getattr(xattr, name, None) or getattr(security, name)


@pytest.mark.parametrize("mix", MIXES)
@in_child
def test_class_mixing_two_record_types_is_refused(mix):
    first, second = (resolve(n) for n in MIXES[mix])
    try:
        mixed = type("Mixed", (first, second), {})
    except TypeError as e:
        assert str(e).startswith("class Mixed cannot derive from both "), e
        return
    poke(mixed())
    raise AssertionError("the mixed class was accepted")


@in_child
def test_subclassing_one_record_type_stays_allowed():
    class Tagged(xattr.DosInfo1):
        def __init_subclass__(cls, tag=None, **kwargs):
            super().__init_subclass__(**kwargs)
            cls.tag = tag

    class Left(Tagged, tag="left"):
        pass

    class Right(xattr.DosInfo1):
        pass

    class Mixin:
        def describe(self):
            return f"attrib {self.attrib:#x}"

    class Both(Left, Right, Mixin, Context):
        pass

    obj = Both()
    obj.attrib = 0x20
    assert (Left.tag, obj.describe()) == ("left", "attrib 0x20")
    g = xattr.DosInfo.__export__(memtree.BaseObject(), 1, obj)
    assert import_back(xattr.DosInfo, 1, g).attrib == 0x20
    # Keywords nothing takes are refused as object refuses them.
    with pytest.raises(TypeError, match="takes no keyword arguments"):
        class Keyed(xattr.DosInfo1, tag=1):
            pass


def mixed_past_an_init_subclass():
    class Quiet(xattr.DosInfo1):
        def __init_subclass__(cls, **kwargs):
            pass  # does not chain: the class statement checks nothing

    class Mixed(Quiet, xattr.EA):
        pass
    return Mixed, None


def mixed_by_assigning_bases():
    class One(xattr.DosInfo1):
        pass

    class Mixed(One):
        pass
    early = Mixed()
    Mixed.__bases__ = (One, xattr.EA)
    return Mixed, early


@pytest.mark.parametrize("route", ["init_subclass", "bases"])
@in_child
def test_class_mixed_past_the_class_statement(route):
    make = {"init_subclass": mixed_past_an_init_subclass,
            "bases": mixed_by_assigning_bases}[route]
    mixed, early = make()
    raises(TypeError, mixed, match="cannot derive from both")
    raises(TypeError, xattr.EA.__new__, mixed, match="is not safe")
    if early is not None:
        early.attrib = 0x41414141
        assert early.attrib == 0x41414141
        raises(TypeError, getattr, early, "name",
               match="holds a xattr.DosInfo1 record: xattr.EA attributes")
        raises(TypeError, setattr, early, "value", b"x" * 100)


# ---------------------------------------------------------------------
# Every accessor of every record type refuses a record of another kind

RECORD_TYPES = {**{name: getattr(xattr, name) for name in (
    "DosInfoFFFFCompat", "DosInfo1", "DosInfo2Old", "DosInfo3", "DosInfo4",
    "DosInfo5", "DosAttrib", "DOSATTRIB", "EA", "DosEAs", "kvs_xattrs",
    "DosStream", "DosStreams", "security_descriptor_hash_v2",
    "security_descriptor_hash_v3", "security_descriptor_hash_v4", "NTACL",
    "sys_acl_hash_wrapper")},
    **{name: getattr(security, name)
       for name in ("dom_sid", "ace", "acl", "descriptor")}}


def foreign(cls):
    """An object of a subclass of cls that holds no record: a bare
    context whose class had its bases reassigned."""
    class Foreign(memtree.BaseObject):
        pass
    obj = Foreign()
    Foreign.__bases__ = (cls,)
    return obj


def consumers(name):
    """The places that take a record of the named type as a value."""
    def in_list(cls, field):
        return lambda v: setattr(cls(), field, [v])

    def info(cls, level):
        def assign(v):
            c = cls()
            c.version = level
            c.info = v
        return assign

    def export(union, level):
        return lambda v: union.__export__(memtree.BaseObject(), level, v)

    table = {
        "EA": [in_list(xattr.DosEAs, "eas"), in_list(xattr.kvs_xattrs, "eas")],
        "DosStream": [in_list(xattr.DosStreams, "streams")],
        "DosInfo1": [info(xattr.DosAttrib, 1), export(xattr.DosInfo, 1)],
        "DosInfo2Old": [info(xattr.DOSATTRIB, 2)],
        "security_descriptor_hash_v3": [info(xattr.NTACL, 3),
                                        export(xattr.NTACL_Info, 3)],
        "descriptor": [info(xattr.NTACL, 1),
                       lambda v: setattr(make_hash(2), "sd", v)],
        "dom_sid": [lambda v: setattr(make_sd(), "owner_sid", v),
                    lambda v: setattr(security.ace(), "trustee", v),
                    lambda v: make_sd().as_sddl(v),
                    lambda v: security.descriptor.from_sddl("O:DA", v)],
        "acl": [lambda v: setattr(make_sd(), "dacl", v)],
        "ace": [lambda v: setattr(security.acl(), "aces", [v])],
    }
    return table.get(name, [])


@pytest.mark.parametrize("name", RECORD_TYPES)
@in_child
def test_no_accessor_reaches_a_record_of_another_kind(name):
    cls = RECORD_TYPES[name]
    obj = foreign(cls)
    wrong = "holds a memtree.BaseObject record: "
    values = {"string": "text", "DATA_BLOB": b"bytes", "uint8": [0] * 64}
    for attr, descr in vars(cls).items():
        if isinstance(descr, types.GetSetDescriptorType):
            raises(TypeError, getattr, obj, attr, match=wrong)
            base = (descr.__doc__ or "").rsplit(" ", 1)[-1]
            raises(TypeError, setattr, obj, attr, values.get(base, 1),
                   match=wrong)
            raises(AttributeError, delattr, obj, attr)
        elif isinstance(descr, types.MethodDescriptorType):
            args = (b"\0" * 64, True) if attr == "__ndr_unpack__" else ()
            raises(TypeError, getattr(obj, attr), *args, match=wrong)
    if cls is security.dom_sid:
        for slot in (repr, str, hash,
                     lambda o: o == security.dom_sid("S-1-1-0"),
                     lambda o: security.dom_sid("S-1-1-0") == o):
            raises(TypeError, slot, obj, match=wrong)
    elif cls.__eq__ is not object.__eq__:
        for slot in (lambda o: o == cls(), lambda o: cls() == o):
            raises(TypeError, slot, obj, match=wrong)
    for consume in consumers(name):
        raises(TypeError, consume, obj)


# ---------------------------------------------------------------------
# __ndr_unpack__ and a buffer that allow_remaining frees

BUFFER = 1024


@pytest.mark.parametrize("record", [
    "DosAttrib", "DOSATTRIB", "DosEAs", "kvs_xattrs", "DosStreams",
    "security_descriptor_hash_v2", "security_descriptor_hash_v3",
    "security_descriptor_hash_v4", "NTACL", "descriptor"])
@in_child
def test_unpack_takes_the_buffer_after_allow_remaining(record):
    source = filled_records()[record]
    data = source.__ndr_pack__()
    buf = (ctypes.c_char * BUFFER).from_buffer_copy(data.ljust(BUFFER, b"\0"))
    decoys = []

    class Resizing:
        def __bool__(self):
            # Moves the bytes and lets other bytes take their old place.
            ctypes.resize(buf, 1 << 16)
            decoys.extend((ctypes.c_char * BUFFER).from_buffer_copy(
                b"\xff" * BUFFER) for _ in range(8))
            return True

    target = type(source)()
    target.__ndr_unpack__(buf, Resizing())
    assert target.__ndr_pack__() == data

    # A truth test that raises decodes nothing and leaves the buffer be.
    class Refusing:
        def __bool__(self):
            raise ZeroDivisionError

    fresh = type(source)()
    refs = sys.getrefcount(buf)
    raises(ZeroDivisionError, fresh.__ndr_unpack__, buf, Refusing())
    assert fresh.__ndr_print__() == type(source)().__ndr_print__()
    gc.collect()
    assert sys.getrefcount(buf) == refs


# ---------------------------------------------------------------------
# Views after their parent is deleted, reassigned, decoded again or
# exported

class View:
    """One kind of view: how to make it and its parent, what it reads and
    how it is written, and what can happen to its parent.  An event gives
    the parent left (None once it is gone) and the view to check from then
    on.  A view into the parent's own record reads what the parent now
    holds after a reassignment or a decode: `reads` says what that is."""

    def __init__(self, make, read, write, reassign=None, redecode=None,
                 export=None, reads=None):
        self.make, self.read, self.write = make, read, write
        self.reads = reads or {}
        self.events = {"deleted": lambda parent, view: (None, view)}
        if reassign:
            def reassigned(parent, view):
                reassign(parent)
                return parent, view
            self.events["reassigned"] = reassigned
        if redecode:
            def redecoded(parent, view):
                parent.__ndr_unpack__(redecode().__ndr_pack__())
                return parent, view
            self.events["re-decoded"] = redecoded
        if export:
            self.events["exported"] = lambda p, v: (None, export(p, v))


def reexport(union, level, mem_ctx_of):
    """The event: the view exported into memory of its own (mem_ctx_of
    picks it from the parent and the view), its parent dropped, and the arm
    read back through the generic object alone."""
    def export(parent, view):
        return import_back(union, level,
                           union.__export__(mem_ctx_of(parent, view), level,
                                            view))
    return export


def eas_list(cls):
    return make_list(cls, [make_ea("user.a", b"1"),
                           make_ea("user.b", b"2" * 50)])


def read_ea(v):
    assert (v.name, v.value) == ("user.b", b"2" * 50)


def read_stream(v):
    assert (v.name, v.size) == (":b", 2)


def write_name(v):
    v.name = "written"
    assert v.name == "written"


def element(make, field, i=1):
    def make_view():
        parent = make()
        return parent, getattr(parent, field)[i]
    return make_view


def attribute(make, field):
    def make_view():
        parent = make()
        return parent, getattr(parent, field)
    return make_view


def info3(attrib=0x21):
    info = make_info(3, attrib=attrib)
    info.size = 1 << 40
    return info


def read_info3(v):
    assert (v.attrib, v.size) == (0x21, 1 << 40)


def read_info3_reassigned(v):
    assert (v.attrib, v.size) == (0x22, 1 << 40)


def read_info1_as_info3(v):
    assert v.valid_flags == 0x20  # where level 1 keeps attrib


def write_attrib(v):
    v.attrib = 0x11
    assert v.attrib == 0x11


def read_hash3(v):
    assert v.hash == [7] * 64 and str(v.sd.owner_sid) == "S-1-5-32-544"


def write_hash_type(v):
    v.hash_type = 1
    assert v.hash_type == 1


def read_sd(v):
    assert v.as_sddl() == SDDL


def write_type(v):
    v.type = 0x8004
    assert v.type == 0x8004


def read_owner(v):
    assert str(v) == "S-1-5-32-544"


def read_trustee(v):
    assert str(v) == "S-1-1-0"


def write_sub_auths(v):
    v.sub_auths = [32, 545]
    assert v.sub_auths == [32, 545]


def read_dacl(v):
    assert v.aces[0].access_mask == FA


def write_revision(v):
    v.revision = 4
    assert v.revision == 4


def read_ace(v):
    assert v.access_mask == FA


def write_mask(v):
    v.access_mask = 1
    assert v.access_mask == 1


def part_of_sd(get):
    def make():
        sd = make_sd()
        return sd, get(sd)
    return make


def hash_and_sd():
    h = make_hash(4, sd=True)
    return h, h.sd


def arm_of_export():
    g = xattr.DosInfo.__export__(
        memtree.BaseObject(), 3,
        make_container(xattr.DosAttrib, 3, info3()).info)
    return g, xattr.DosInfo.__import__(g, 3, g)


def dacl_of_exported_sd(sd, dacl):
    """The descriptor exported into its own ACL, read back."""
    g = xattr.NTACL_Info.__export__(dacl, 1, sd)
    return import_back(xattr.NTACL_Info, 1, g).dacl


VIEWS = {
    "DosEAs element": View(
        element(lambda: eas_list(xattr.DosEAs), "eas"), read_ea, write_name,
        reassign=lambda p: setattr(p, "eas", None),
        redecode=lambda: make_list(xattr.DosEAs, [make_ea("user.c", b"3")])),
    "kvs_xattrs element": View(
        element(lambda: eas_list(xattr.kvs_xattrs), "eas"), read_ea,
        write_name,
        reassign=lambda p: setattr(p, "eas", [make_ea("user.c", b"")]),
        redecode=xattr.kvs_xattrs),
    "DosStreams element": View(
        element(lambda: make_list(xattr.DosStreams, [
            make_stream(":a", 1), make_stream(":b", 2)]), "streams"),
        read_stream, write_name,
        reassign=lambda p: setattr(p, "streams", []),
        redecode=xattr.DosStreams),
    "container arm": View(
        attribute(lambda: make_container(xattr.DosAttrib, 3, info3()),
                  "info"),
        read_info3, write_attrib,
        reassign=lambda p: setattr(p, "info", info3(attrib=0x22)),
        redecode=lambda: make_container(xattr.DosAttrib, 1, make_info(1)),
        export=reexport(xattr.DosInfo, 3, lambda p, v: p),
        reads={"reassigned": read_info3_reassigned,
               "re-decoded": read_info1_as_info3}),
    "NTACL arm": View(
        attribute(lambda: make_container(xattr.NTACL, 3,
                                         make_hash(3, sd=True)), "info"),
        read_hash3, write_hash_type,
        reassign=lambda p: setattr(p, "info", make_hash(3, byte=1)),
        redecode=lambda: make_container(xattr.NTACL, 2, make_hash(2)),
        export=reexport(xattr.NTACL_Info, 3, lambda p, v: v)),
    "descriptor of a hash": View(
        hash_and_sd, read_sd, write_type,
        reassign=lambda p: setattr(p, "sd", None),
        redecode=lambda: make_hash(4),
        export=reexport(xattr.NTACL_Info, 1, lambda p, v: v)),
    "owner of a descriptor": View(
        part_of_sd(lambda sd: sd.owner_sid), read_owner, write_sub_auths,
        reassign=lambda p: setattr(p, "owner_sid",
                                   security.dom_sid("S-1-1-0")),
        redecode=lambda: make_sd("O:SY")),
    "ACL of a descriptor": View(
        part_of_sd(lambda sd: sd.dacl), read_dacl, write_revision,
        reassign=lambda p: setattr(p, "dacl", None),
        redecode=lambda: make_sd("D:(A;;GA;;;BA)"),
        export=dacl_of_exported_sd),
    "ACE of a descriptor": View(
        part_of_sd(lambda sd: sd.dacl.aces[0]), read_ace, write_mask,
        reassign=lambda p: setattr(p.dacl, "aces", []),
        redecode=lambda: make_sd("O:SY")),
    "trustee of an ACE": View(
        part_of_sd(lambda sd: sd.dacl.aces[0].trustee), read_trustee,
        write_sub_auths,
        reassign=lambda p: setattr(p, "dacl", None),
        redecode=lambda: make_sd("O:SY")),
    "arm of an exported union": View(
        arm_of_export, read_info3, write_attrib,
        export=reexport(xattr.DosInfo, 3, lambda p, v: p)),
}

VIEW_EVENTS = [pytest.param(view, event, id=f"{view}, {event}")
               for view, case in VIEWS.items() for event in case.events]


@pytest.mark.parametrize("view, event", VIEW_EVENTS)
@in_child
def test_view_outlives_what_happens_to_its_parent(view, event):
    case = VIEWS[view]
    parent, v = case.make()
    parent, v = case.events[event](parent, v)
    gc.collect()
    junk = churn()
    case.reads.get(event, case.read)(v)
    case.write(v)
    check_churn(junk)
    if parent is not None:
        parent.__ndr_print__()  # and the parent stays whole
    del parent
    gc.collect()
    junk = churn()
    case.write(v)
    check_churn(junk)


def list_of(field, n):
    """A record whose list `field` has n elements, its count 50 whatever n:
    the count governs, but never past what the array holds."""
    if field == "acl":
        acl = security.acl()
        acl.aces = [security.ace() for _ in range(n)]
        return acl, "aces"
    if field == "DosStreams":
        r = make_list(xattr.DosStreams,
                      [make_stream(":s" * 20, i) for i in range(n)])
        r.num_streams = 50
        return r, "streams"
    r = make_list(getattr(xattr, field),
                  [make_ea("user." + "n" * 40, b"v" * i) for i in range(n)])
    r.num_eas = 50
    return r, "eas"


@pytest.mark.parametrize("field", ["DosEAs", "kvs_xattrs", "DosStreams",
                                   "acl"])
@pytest.mark.parametrize("before, after", [(50, 1), (1, 50)])
@in_child
def test_finalizer_reassigns_the_list_being_read(field, before, after):
    parent, attr = list_of(field, before)
    fired = []

    class Bomb:
        def __del__(self):
            other, _ = list_of(field, after)
            setattr(parent, attr, getattr(other, attr))
            fired.append(True)

    # Automatic collection held back until the getter makes its list: the
    # bomb, in a cycle, waits for it, and the count is already past 1.
    gc.collect()
    gc.disable()
    bomb = Bomb()
    bomb.cycle = bomb
    del bomb
    garbage = [[] for _ in range(10)]
    gc.set_threshold(1)
    gc.enable()
    try:
        views = getattr(parent, attr)
    finally:
        gc.set_threshold(700, 10, 10)
    del garbage
    # Whenever the finalizer ran, the getter read the list it left.  From
    # 3.12 the collector runs only between bytecodes, never inside the
    # getter: the finalizer replaces the list once it was read, and the
    # views of the list replaced must stay valid.
    expected = after if sys.version_info < (3, 12) else before
    assert fired and len(views) == expected, (fired, len(views))
    junk = churn()
    for v in views:
        repr(v.trustee if field == "acl" else v.name)
    check_churn(junk)


# ---------------------------------------------------------------------
# copy, pickle and the descriptor protocol

MISUSE = {
    "copy a record": lambda: copy.copy(make_info(1)),
    "deepcopy a view": lambda: copy.deepcopy(eas_list(xattr.DosEAs).eas[0]),
    "pickle a descriptor": lambda: pickle.dumps(make_sd()),
    "pickle a generic object": lambda: pickle.dumps(export_hash_into_itself()),
    "copy a subclass instance": lambda: copy.copy(
        type("Sub", (xattr.DosInfo3,), {})()),
    "pickle a subclass with protocol 0": lambda: pickle.dumps(SubEA(), 0),
    "reconstruct one record as another": lambda: copyreg._reconstructor(
        xattr.EA, xattr.DosInfo1, None),
    "__newobj__ of a union": lambda: copyreg.__newobj__(xattr.DosInfo),
    "__newobj__ of GenericObject": lambda: copyreg.__newobj__(
        memtree.GenericObject),
    "__new__ of another record": lambda: xattr.DosInfo1.__new__(xattr.EA),
    "BaseObject.__new__ of a record": lambda: memtree.BaseObject.__new__(
        xattr.DosInfo1),
    "object.__new__ of a record": lambda: object.__new__(xattr.NTACL),
    "getter of another type": lambda: vars(xattr.DosInfo1)["attrib"]
    .__get__(xattr.EA()),
    "setter of another type": lambda: vars(xattr.EA)["value"]
    .__set__(make_info(1), b"x" * 100),
    "setter on None": lambda: vars(xattr.EA)["name"].__set__(None, "x"),
    "method of another type": lambda: vars(xattr.DosAttrib)["__ndr_pack__"](
        xattr.DosEAs()),
    "dump of another type": lambda: vars(xattr.NTACL)["dump"](
        xattr.DosAttrib()),
    "class method bound to another type": lambda: vars(xattr.DosInfo)[
        "__export__"].__get__(None, int),
    "from_sddl bound to another record": lambda: vars(security.descriptor)[
        "from_sddl"].__get__(None, xattr.EA)("O:SY"),
    "__init_subclass__ bound to int": lambda: vars(memtree.BaseObject)[
        "__init_subclass__"].__get__(None, int)(),
    "instantiate GenericObject": lambda: memtree.GenericObject(),
}


@pytest.mark.parametrize("misuse", MISUSE)
@in_child
def test_copy_pickle_and_descriptor_misuse_raise(misuse):
    raises(TypeError, MISUSE[misuse])


# ---------------------------------------------------------------------
# Threads

@in_child
def test_threads_sharing_records():
    """Threads decode into, read, reassign and export shared records while
    allow_remaining and a finalizer switch threads in the middle of the
    calls."""
    sys.setswitchinterval(1e-6)
    encoded = {name: r.__ndr_pack__() for name, r in filled_records().items()}
    shared = {name: type(r)() for name, r in filled_records().items()}
    errors = []

    class Yield:
        def __bool__(self):
            time.sleep(0)
            return True

    class Switching:
        def __del__(self):
            time.sleep(0)
            shared["DosEAs"].eas = None

    def work(seed):
        names = list(encoded)
        for i in range(seed, seed + 300):
            try:
                name = names[i % len(names)]
                shared[name].__ndr_unpack__(encoded[name], Yield())
                for ea in shared["DosEAs"].eas or ():
                    ea.name, ea.value
                shared["DosEAs"].eas = [make_ea("user.t", b"t")] * (i % 3)
                s = Switching()
                s.cycle = s
                n = shared["NTACL"]
                if n.version == 4:
                    g = xattr.NTACL_Info.__export__(n.info, 4, n.info)
                    import_back(xattr.NTACL_Info, 4, g).sd.as_sddl()
                sd = shared["descriptor"]
                sd.dacl, sd.owner_sid, sd.as_sddl()
                gc.collect(0)
            except Exception as e:
                errors.append(repr(e))

    threads = [threading.Thread(target=work, args=(k * 7,))
               for k in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors[:5]
    shared.clear()


# ---------------------------------------------------------------------
# Allocation failures

def fault_cases():
    ntacl = make_container(xattr.NTACL, 4, make_hash(4, sd=True))
    data = ntacl.__ndr_pack__().ljust(BUFFER, b"\0")
    del ntacl

    def into_itself():
        v = import_back(xattr.NTACL_Info, 2, export_hash_into_itself())
        check_hash(v)

    def into_its_container():
        g = export_dosinfo_into_its_container()
        check_dosinfo(import_back(xattr.DosInfo, 2, g))

    def resized_unpack():
        buf = (ctypes.c_char * BUFFER).from_buffer_copy(data)

        class Resizing:
            def __bool__(self):
                ctypes.resize(buf, 1 << 16)
                return True

        n = xattr.NTACL()
        n.__ndr_unpack__(buf, Resizing())
        n.info.sd.as_sddl()

    def after_reassignment():
        p = eas_list(xattr.DosEAs)
        v = p.eas[1]
        p.eas = [make_ea("user.c", b"3")]
        read_ea(v)

    return {"export into itself": into_itself,
            "export into its container": into_its_container,
            "resized unpack": resized_unpack,
            "view after reassignment": after_reassignment}


@pytest.mark.parametrize("case", ["export into itself",
                                  "export into its container",
                                  "resized unpack",
                                  "view after reassignment"])
@in_child
def test_allocation_failure_at_every_step(case):
    run = fault_cases()[case]
    gc.collect()
    before = memtree.live_blocks()
    for n in range(1, 400):
        memtree.fail_after(n)
        try:
            run()
            done = True
        except MemoryError:
            done = False
        except RuntimeError as e:
            assert e.args[0] == 12, e.args
            done = False
        memtree.fail_after(0)
        gc.collect()
        assert memtree.live_blocks() == before, n
        if done:
            return
    raise AssertionError("never got past the failures")


# ---------------------------------------------------------------------
# Long loops

def loop_cases():
    records = filled_records()
    data = {name: r.__ndr_pack__() for name, r in records.items()}
    eas = eas_list(xattr.DosEAs)
    text = "not bytes"

    def views():
        for ea in eas.eas:
            ea.name
        records["descriptor"].dacl.aces[0].trustee

    def exports():
        for export, union, level, _, _ in EXPORTS.values():
            import_back(union, level, export())

    def unpacks():
        for name, blob in data.items():
            target = type(records[name])()
            target.__ndr_unpack__(blob, allow_remaining=1)
            try:
                target.__ndr_unpack__(text)
            except TypeError:
                pass

    def refusals():
        obj = foreign(xattr.EA)
        for call in (lambda: obj.name, lambda: setattr(obj, "value", b""),
                     lambda: xattr.DosEAs().__setattr__("eas", [obj]),
                     lambda: type("M", (xattr.EA, xattr.DosInfo1), {})):
            try:
                call()
            except TypeError:
                pass

    return {"views": views, "exports": exports, "unpacks": unpacks,
            "refusals": refusals}, (eas, text, records)


@pytest.mark.parametrize("loop", ["views", "exports", "unpacks",
                                  "refusals"])
@in_child
def test_long_loops_leave_nothing_behind(loop):
    cases, held = loop_cases()
    run = cases[loop]

    def measure():
        gc.collect()
        return (memtree.live_blocks(), sys.getallocatedblocks(),
                [sys.getrefcount(h) for h in held])

    for _ in range(100):
        run()
    blocks, allocated, refs = measure()
    for _ in range(2000):
        run()
    blocks2, allocated2, refs2 = measure()
    assert blocks2 == blocks
    assert refs2 == refs
    assert allocated2 - allocated < 200, allocated2 - allocated
