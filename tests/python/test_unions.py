"""Unions: DosInfo and NTACL_Info, their class methods and the containers.

A union has no instances: __export__ builds one under a memory context and
returns a memtree.GenericObject for it, __import__ reads one arm of it, and
a container's `info` goes through the same conversions at the level that
its `version` holds.
"""
import gc

import pytest

import contract
import memtree
import xattr
from contract import exact, prefix
from varnel.dcerpc import security

LOC = "librpc/gen_ndr/py_xattr:"
DESCRIPTOR = "varnel.dcerpc.security.descriptor"

# level, arm class, type check line, reference label line
DOSINFO_LEVELS = [
    (0xFFFF, xattr.DosInfoFFFFCompat, 1580, 1581),
    (1, xattr.DosInfo1, 1593, 1594),
    (2, xattr.DosInfo2Old, 1606, 1607),
    (3, xattr.DosInfo3, 1619, 1620),
    (4, xattr.DosInfo4, 1632, 1633),
    (5, xattr.DosInfo5, 1645, 1646),
]
NTACL_LEVELS = [
    (1, security.descriptor, 4012, 4013),
    (2, xattr.security_descriptor_hash_v2, 4030, 4031),
    (3, xattr.security_descriptor_hash_v3, 4048, 4049),
    (4, xattr.security_descriptor_hash_v4, 4066, 4067),
]
DOSINFO_NO_ARM = [0, 6, 0xFFFE, 0x10000, 0x1FFFF, -1, -0xFFFF,
                  2**31 - 1, -2**31]
NTACL_NO_ARM = [0, 5, 0xFFFF, -1, -4, 2**31 - 1, -2**31]

UNIONS = {
    "DosInfo": (xattr.DosInfo, DOSINFO_LEVELS, DOSINFO_NO_ARM),
    "NTACL_Info": (xattr.NTACL_Info, NTACL_LEVELS, NTACL_NO_ARM),
}
ALL_TYPES = tuple(getattr(xattr, name) for name in dir(xattr)
                  if isinstance(getattr(xattr, name), type))

DOS_CONTAINERS = [xattr.DosAttrib, xattr.DOSATTRIB]


def type_check(line, expected, got):
    """The whole type check message, as a pattern."""
    return exact(contract.TYPE_CHECK, loc=f"{LOC}{line}", want=expected,
                 expr="in", got=got)


def full_name(cls):
    """The name a type check message gives a type (its tp_name)."""
    if cls is None:
        return "NoneType"
    if cls.__module__ == "builtins":
        return cls.__name__
    return f"{cls.__module__}.{cls.__name__}"


def arm_value(cls, marker=0x10):
    """An owning object of an arm class, marked so that copies show."""
    obj = cls()
    set_marker(obj, marker)
    return obj


def marker_of(obj):
    """A field every arm class has in some form; 0 to 255."""
    if isinstance(obj, security.descriptor):
        return obj.revision
    if hasattr(obj, "attrib"):
        return obj.attrib
    return obj.hash[0]


def set_marker(obj, value):
    if isinstance(obj, security.descriptor):
        obj.revision = value
    elif hasattr(obj, "attrib"):
        obj.attrib = value
    else:
        obj.hash = [value] + obj.hash[1:]


def other_arm(levels, cls):
    """An arm class of the same union that is not `cls`."""
    return next(c for _, c, _, _ in levels if c is not cls)


def dosinfo_cases():
    return [pytest.param(level, cls, check, ref, id=cls.__name__)
            for level, cls, check, ref in DOSINFO_LEVELS]


def ntacl_cases():
    return [pytest.param(level, cls, check, ref, id=cls.__name__)
            for level, cls, check, ref in NTACL_LEVELS]


def union_cases():
    return [pytest.param(u, id=name) for name, (u, _, _) in UNIONS.items()]


def dos_attrib(level, value=None, cls=xattr.DosAttrib):
    c = cls()
    c.version = level
    if value is not None:
        c.info = value
    return c


def array_element(index):
    eas = xattr.DosEAs()
    items = []
    for name in ("a", "b"):
        ea = xattr.EA()
        ea.name = name
        items.append(ea)
    eas.eas = items
    eas.num_eas = 2
    return eas.eas[index]


def stream_element():
    s = xattr.DosStreams()
    s.streams = [xattr.DosStream()]
    s.num_streams = 1
    return s.streams[0]


def kvs_element():
    k = xattr.kvs_xattrs()
    k.eas = [xattr.EA()]
    k.num_eas = 1
    return k.eas[0]


# Objects whose pointer lies inside other memory: never a memory context.
VIEWS = {
    "container info": lambda: dos_attrib(3).info,
    "DosEAs element 1": lambda: array_element(1),
    "DosEAs element 0": lambda: array_element(0),
    "DosStreams element": stream_element,
    "kvs_xattrs element": kvs_element,
}


# ---------------------------------------------------------------------
# The class methods: table, docstrings, arguments

@pytest.mark.parametrize("union", union_cases())
def test_method_table_and_docstrings(union):
    for method in ("__import__", "__export__"):
        assert getattr(union, method).__doc__ == (
            f"T.{method}(mem_ctx, level, in) => ret.")
        # Class methods: bound to the class, callable through it.
        assert getattr(union, method).__self__ is union


@pytest.mark.parametrize("union", union_cases())
def test_in_by_keyword_through_a_mapping(union, live_blocks):
    level, cls = UNIONS[union.__name__][1][1][:2]
    ctx = memtree.BaseObject()
    value = arm_value(cls, 7)
    g = union.__export__(**{"mem_ctx": ctx, "level": level, "in": value})
    v = union.__import__(**{"in": g, "level": level, "mem_ctx": ctx})
    assert type(v) is cls and marker_of(v) == 7
    # Positional and mixed forms are the same call.
    g = union.__export__(ctx, level, **{"in": value})
    assert marker_of(union.__import__(ctx, level, g)) == 7


@pytest.mark.parametrize("union", union_cases())
@pytest.mark.parametrize("method", ["__import__", "__export__"])
@pytest.mark.parametrize("level, exc, message", [
    (1.0, TypeError, "'float' object cannot be interpreted as an integer"),
    (2.5, TypeError, "'float' object cannot be interpreted as an integer"),
    ("1", TypeError, None),
    (None, TypeError, None),
    (2**31, OverflowError, "signed integer is greater than maximum"),
    (-2**31 - 1, OverflowError, "signed integer is less than minimum"),
])
def test_parser_refuses_level_before_mem_ctx(union, method, level, exc,
                                             message, live_blocks):
    # mem_ctx None would be refused next: the level's error comes first.
    with pytest.raises(exc) as info:
        getattr(union, method)(None, level, None)
    assert "mem_ctx" not in str(info.value)
    if message:
        assert str(info.value) == message


@pytest.mark.parametrize("union", union_cases())
@pytest.mark.parametrize("method", ["__import__", "__export__"])
@pytest.mark.parametrize("args, kwargs", [
    ((), {}),
    ((None, 1), {}),
    ((None, 1, None, None), {}),
    ((None, 1), {"value": None}),
    ((None,), {"level": 1, "in": None, "ctx": None}),
])
def test_parser_wants_exactly_three_arguments(union, method, args, kwargs):
    with pytest.raises(TypeError) as info:
        getattr(union, method)(*args, **kwargs)
    assert contract.NULL_CONTEXT not in str(info.value)


# ---------------------------------------------------------------------
# mem_ctx and in: any object, refused unless it is what it must be

@pytest.mark.parametrize("union", union_cases())
@pytest.mark.parametrize("method", ["__import__", "__export__"])
@pytest.mark.parametrize("mem_ctx", [None, 0, "ctx", object(), xattr.DosInfo1,
                                     b"\0" * 64],
                         ids=["None", "int", "str", "object", "type", "bytes"])
def test_mem_ctx_that_is_not_a_base_object(union, method, mem_ctx,
                                           live_blocks):
    level, cls = UNIONS[union.__name__][1][0][:2]
    with pytest.raises(TypeError, match=exact(contract.NULL_CONTEXT)):
        getattr(union, method)(mem_ctx, level, arm_value(cls))


@pytest.mark.parametrize("union", union_cases())
@pytest.mark.parametrize("method", ["__import__", "__export__"])
@pytest.mark.parametrize("view", VIEWS.values(), ids=VIEWS.keys())
def test_mem_ctx_pointing_inside_other_memory(union, method, view,
                                              live_blocks):
    _, levels, _ = UNIONS[union.__name__]
    level, cls = levels[0][:2]
    ctx = memtree.BaseObject()
    g = union.__export__(ctx, level, arm_value(cls))
    mem_ctx = view()
    blocks = memtree.live_blocks()
    with pytest.raises(TypeError, match=prefix(contract.NOT_A_CONTEXT)):
        getattr(union, method)(mem_ctx, level, g)
    assert memtree.live_blocks() == blocks


def test_view_as_mem_ctx_of_import(live_blocks):
    c = dos_attrib(3, arm_value(xattr.DosInfo3))
    x = xattr.DosInfo.__export__(memtree.BaseObject(), 3, xattr.DosInfo3())
    with pytest.raises(TypeError, match=prefix(contract.NOT_A_CONTEXT)):
        xattr.DosInfo.__import__(c.info, 3, x)
    assert c.info.attrib == 0x10


def in_values():
    """Objects that are not a whole union of the method's type."""
    return {
        "None": lambda u: None,
        "int": lambda u: 1,
        "object": lambda u: object(),
        "BaseObject": lambda u: memtree.BaseObject(),
        "arm record": lambda u: arm_value(UNIONS[u.__name__][1][1][1]),
        "container": lambda u: xattr.NTACL(),
        "container info": lambda u: dos_attrib(3).info,
        "array element": lambda u: array_element(0),
        "other union": lambda u: (
            xattr.NTACL_Info.__export__(memtree.BaseObject(), 2, None)
            if u is xattr.DosInfo
            else xattr.DosInfo.__export__(memtree.BaseObject(), 1,
                                          xattr.DosInfo1())),
    }


@pytest.mark.parametrize("union", union_cases())
@pytest.mark.parametrize("make_in", in_values().values(), ids=in_values())
def test_in_of_import_that_is_not_a_union(union, make_in, live_blocks):
    ctx = memtree.BaseObject()
    level = UNIONS[union.__name__][1][1][0]
    message = contract.NOT_A_UNION.format(union=f"xattr_{union.__name__}")
    value = make_in(union)
    with pytest.raises(TypeError, match=exact(message)):
        union.__import__(ctx, level, value)
    # A bad `in` is reported before a level without an arm.
    with pytest.raises(TypeError, match=exact(message)):
        union.__import__(ctx, 0, value)


def test_by_value_import_needs_mem_ctx_holding_the_union(live_blocks):
    ctx = memtree.BaseObject()
    source = arm_value(xattr.DosInfo3)
    g = xattr.DosInfo.__export__(ctx, 3, source)
    for stranger in (memtree.BaseObject(), source, xattr.DosAttrib()):
        with pytest.raises(TypeError, match=exact(contract.NOT_HELD,
                                                  union="union xattr_DosInfo")):
            xattr.DosInfo.__import__(stranger, 3, g)
        with pytest.raises(TypeError, match=exact(contract.UNKNOWN_LEVEL)):
            xattr.DosInfo.__import__(stranger, 6, g)
    # The context it was built in, and the generic object itself, do.
    assert xattr.DosInfo.__import__(ctx, 3, g).attrib == 0x10
    assert xattr.DosInfo.__import__(g, 3, g).attrib == 0x10


def test_pointer_arm_import_holds_the_record_not_mem_ctx(live_blocks):
    h = arm_value(xattr.security_descriptor_hash_v2)
    g = xattr.NTACL_Info.__export__(memtree.BaseObject(), 2, h)
    v = xattr.NTACL_Info.__import__(memtree.BaseObject(), 2, g)
    del g, h
    gc.collect()
    assert marker_of(v) == 0x10


# ---------------------------------------------------------------------
# Level tables

@pytest.mark.parametrize("level, cls, check, ref", dosinfo_cases())
def test_dosinfo_level_round_trip(level, cls, check, ref, live_blocks):
    ctx = memtree.BaseObject()
    source = arm_value(cls)
    g = xattr.DosInfo.__export__(ctx, level, source)
    assert type(g) is memtree.GenericObject
    assert not isinstance(g, ALL_TYPES)
    assert memtree.name(g) == "union xattr_DosInfo"
    report = memtree.report(g)
    assert f"{LOC}{ref}" in report and f"struct xattr_{cls.__name__}" in report
    view = xattr.DosInfo.__import__(ctx, level, g)
    assert type(view) is cls
    assert view.attrib == 0x10
    # The union holds a copy: neither side sees the other's writes.
    source.attrib = 0x20
    assert view.attrib == 0x10
    view.attrib = 0x30
    assert source.attrib == 0x20
    assert xattr.DosInfo.__import__(g, level, g).attrib == 0x30


@pytest.mark.parametrize("level, cls, check, ref", dosinfo_cases())
def test_dosinfo_export_of_another_class(level, cls, check, ref, live_blocks):
    ctx = memtree.BaseObject()
    blocks = memtree.blocks(ctx)
    wrong = other_arm(DOSINFO_LEVELS, cls)
    for value, got in [(wrong(), full_name(wrong)), (None, "NoneType"),
                       (ctx, "memtree.BaseObject"), (1, "int")]:
        with pytest.raises(TypeError,
                           match=type_check(check, full_name(cls), got)):
            xattr.DosInfo.__export__(ctx, level, value)
    assert memtree.blocks(ctx) == blocks


@pytest.mark.parametrize("level, cls, check, ref", ntacl_cases())
def test_ntacl_info_level_round_trip(level, cls, check, ref, live_blocks):
    ctx = memtree.BaseObject()
    source = arm_value(cls)
    g = xattr.NTACL_Info.__export__(ctx, level, source)
    assert type(g) is memtree.GenericObject
    assert memtree.name(g) == "union xattr_NTACL_Info"
    assert f"{LOC}{ref}" in memtree.report(g)
    view = xattr.NTACL_Info.__import__(ctx, level, g)
    assert type(view) is cls
    # The union points at the very record: writes show both ways.
    set_marker(source, 0x21)
    assert marker_of(view) == 0x21
    set_marker(view, 0x22)
    assert marker_of(source) == 0x22


@pytest.mark.parametrize("level, cls, check, ref", ntacl_cases())
def test_ntacl_info_none_at_every_level(level, cls, check, ref, live_blocks):
    ctx = memtree.BaseObject()
    g = xattr.NTACL_Info.__export__(ctx, level, None)
    assert type(g) is memtree.GenericObject
    assert memtree.blocks(g) == 1  # the union alone: no reference taken
    assert xattr.NTACL_Info.__import__(ctx, level, g) is None


@pytest.mark.parametrize("level, cls, check, ref", ntacl_cases())
def test_ntacl_info_export_of_another_class(level, cls, check, ref,
                                            live_blocks):
    ctx = memtree.BaseObject()
    blocks = memtree.blocks(ctx)
    wrong = other_arm(NTACL_LEVELS, cls)
    for value in (wrong(), xattr.DosInfo1(), 1):
        with pytest.raises(TypeError, match=type_check(
                check, full_name(cls), full_name(type(value)))):
            xattr.NTACL_Info.__export__(ctx, level, value)
    assert memtree.blocks(ctx) == blocks


def test_ntacl_info_level_1_names_the_descriptor_type():
    with pytest.raises(TypeError, match=type_check(
            4012, DESCRIPTOR, "xattr.security_descriptor_hash_v2")):
        xattr.NTACL_Info.__export__(memtree.BaseObject(), 1,
                                    xattr.security_descriptor_hash_v2())


@pytest.mark.parametrize("union", union_cases())
def test_levels_without_an_arm(union, live_blocks):
    _, levels, no_arm = UNIONS[union.__name__]
    ctx = memtree.BaseObject()
    value = arm_value(levels[0][1])
    g = union.__export__(ctx, levels[0][0], value)
    blocks = memtree.blocks(ctx)
    for level in no_arm:
        with pytest.raises(TypeError, match=exact(contract.INVALID_LEVEL)):
            union.__export__(ctx, level, value)
        # Tested before the value: even a value of no arm's class.
        with pytest.raises(TypeError, match=exact(contract.INVALID_LEVEL)):
            union.__export__(ctx, level, 1)
        with pytest.raises(TypeError, match=exact(contract.UNKNOWN_LEVEL)):
            union.__import__(ctx, level, g)
    assert memtree.blocks(ctx) == blocks


@pytest.mark.parametrize("union, level, base", [
    (xattr.DosInfo, 1, xattr.DosInfo1),
    (xattr.NTACL_Info, 3, xattr.security_descriptor_hash_v3),
    (xattr.NTACL_Info, 1, security.descriptor),
])
def test_subclass_value_is_imported_as_the_base(union, level, base,
                                                live_blocks):
    sub = type("Sub", (base,), {})
    ctx = memtree.BaseObject()
    g = union.__export__(ctx, level, arm_value(sub, 9))
    view = union.__import__(ctx, level, g)
    assert type(view) is base
    assert marker_of(view) == 9
    # Through a subclass of the union the methods convert the same way.
    usub = type("USub", (union,), {})
    view = usub.__import__(ctx, level, usub.__export__(ctx, level,
                                                       arm_value(sub, 8)))
    assert type(view) is base and marker_of(view) == 8


# ---------------------------------------------------------------------
# Lifetimes of exported unions

def test_view_keeps_the_union_alive(live_blocks):
    ctx = memtree.BaseObject()
    g = xattr.DosInfo.__export__(ctx, 3, arm_value(xattr.DosInfo3))
    view = xattr.DosInfo.__import__(ctx, 3, g)
    del ctx, g
    gc.collect()
    assert view.attrib == 0x10


@pytest.mark.parametrize("union, level, make, read", [
    pytest.param(xattr.DosInfo, 2, xattr.DosInfo2Old,
                 lambda g: xattr.DosInfo.__import__(g, 2, g).name,
                 id="DosInfo2Old name"),
    pytest.param(xattr.NTACL_Info, 4, xattr.security_descriptor_hash_v4,
                 lambda g: xattr.NTACL_Info.__import__(g, 4, g).description,
                 id="hash_v4 description"),
])
def test_generic_object_alone_keeps_everything_alive(union, level, make,
                                                     read, live_blocks):
    ctx = memtree.BaseObject()
    source = make()
    if hasattr(source, "name"):
        source.name = "kept"
    else:
        source.description = "kept"
    g = union.__export__(ctx, level, source)
    del ctx, source
    gc.collect()
    assert read(g) == "kept"
    # Dropping the generic object (fixture) brings the count back.


def test_mem_ctx_keeps_the_union_after_the_generic_object(live_blocks):
    ctx = memtree.BaseObject()
    source = xattr.DosInfo2Old()
    source.name = "kept"
    blocks = memtree.blocks(ctx)
    g = xattr.DosInfo.__export__(ctx, 2, source)
    assert memtree.reference_count(source) == 1
    del g, source
    gc.collect()
    # The union and its reference stay with ctx until ctx goes.
    assert memtree.blocks(ctx) > blocks


@pytest.mark.parametrize("fail_at", [1, 2])
@pytest.mark.parametrize("union", union_cases())
def test_export_out_of_memory_leaves_nothing(union, fail_at, live_blocks):
    level, cls = UNIONS[union.__name__][1][1][:2]
    ctx = memtree.BaseObject()
    value = arm_value(cls)
    blocks = memtree.blocks(ctx)
    # The union's allocation, then the reference on the value's memory.
    memtree.fail_after(fail_at)
    with pytest.raises(MemoryError):
        union.__export__(ctx, level, value)
    memtree.fail_after(0)
    assert memtree.blocks(ctx) == blocks
    assert memtree.reference_count(value) == 0


# ---------------------------------------------------------------------
# Containers: new, deletion, level tables

CONTAINERS = [pytest.param(cls, id=cls.__name__)
              for cls in DOS_CONTAINERS + [xattr.NTACL]]


def arm_of(container_cls, index=0):
    levels = NTACL_LEVELS if container_cls is xattr.NTACL else DOSINFO_LEVELS
    return levels[index][:2]


@pytest.mark.parametrize("cls", CONTAINERS)
def test_new_container_has_no_level(cls, live_blocks):
    c = cls()
    assert c.version == 0
    with pytest.raises(TypeError, match=exact(contract.UNKNOWN_LEVEL)):
        c.info
    for value in (arm_value(arm_of(cls)[1]), None):
        with pytest.raises(TypeError, match=exact(contract.INVALID_LEVEL)):
            c.info = value
    assert c.version == 0
    with pytest.raises(TypeError, match=exact(contract.UNKNOWN_LEVEL)):
        c.info


@pytest.mark.parametrize("cls", CONTAINERS)
def test_info_cannot_be_deleted(cls, live_blocks):
    level, arm = arm_of(cls, 1)
    c = cls()
    with pytest.raises(AttributeError,
                       match=exact(contract.CANNOT_DELETE, attr="info")):
        del c.info  # refused before the level is looked at
    c.version = level
    c.info = arm_value(arm, 5)
    with pytest.raises(AttributeError,
                       match=exact(contract.CANNOT_DELETE, attr="info")):
        del c.info
    assert c.version == level and marker_of(c.info) == 5


@pytest.mark.parametrize("cls", [pytest.param(c, id=c.__name__)
                                 for c in DOS_CONTAINERS])
@pytest.mark.parametrize("level, arm, check, ref", dosinfo_cases())
def test_dos_container_level_table(cls, level, arm, check, ref, live_blocks):
    c = dos_attrib(level, cls=cls)
    source = arm_value(arm)
    c.info = source
    view = c.info
    assert type(view) is arm and view.attrib == 0x10
    source.attrib = 0x20
    assert c.info.attrib == 0x10
    view.attrib = 0x30
    assert c.info.attrib == 0x30 and source.attrib == 0x20
    wrong = other_arm(DOSINFO_LEVELS, arm)
    for value in (wrong(), None):
        with pytest.raises(TypeError, match=type_check(
                check, full_name(arm), full_name(
                    None if value is None else wrong))):
            c.info = value
    assert c.info.attrib == 0x30 and c.version == level


@pytest.mark.parametrize("level, arm, check, ref", ntacl_cases())
def test_ntacl_level_table(level, arm, check, ref, live_blocks):
    n = xattr.NTACL()
    n.version = level
    assert n.info is None
    h = arm_value(arm)
    n.info = h
    view = n.info
    assert type(view) is arm
    assert memtree.name(view) == memtree.name(h)
    set_marker(h, 0x31)
    assert marker_of(n.info) == 0x31
    set_marker(view, 0x32)
    assert marker_of(h) == 0x32
    wrong = other_arm(NTACL_LEVELS, arm)
    with pytest.raises(TypeError, match=type_check(
            check, full_name(arm), full_name(wrong))):
        n.info = wrong()
    assert marker_of(n.info) == 0x32
    n.info = None
    assert n.info is None


def test_ntacl_hash_shared_through_info(live_blocks):
    n = xattr.NTACL()
    n.version = 2
    h = xattr.security_descriptor_hash_v2()
    n.info = h
    h.hash = list(range(16))
    assert n.info.hash == list(range(16))
    n.info.hash = [7] * 16
    assert h.hash == [7] * 16
    n.version = 3
    with pytest.raises(TypeError, match=type_check(
            4048, "xattr.security_descriptor_hash_v3",
            "xattr.security_descriptor_hash_v2")):
        n.info = xattr.security_descriptor_hash_v2()


@pytest.mark.parametrize("cls, levels", [
    pytest.param(xattr.DosAttrib, [0, 6, 0xFFFE], id="DosAttrib"),
    pytest.param(xattr.DOSATTRIB, [0, 6, 0xFFFE], id="DOSATTRIB"),
    pytest.param(xattr.NTACL, [0, 5, 0xFFFF], id="NTACL"),
])
def test_container_levels_without_an_arm(cls, levels, live_blocks):
    level, arm = arm_of(cls, 1)
    c = cls()
    c.version = level
    c.info = arm_value(arm, 3)
    for no_arm in levels:
        c.version = no_arm
        with pytest.raises(TypeError, match=exact(contract.UNKNOWN_LEVEL)):
            c.info
        with pytest.raises(TypeError, match=exact(contract.INVALID_LEVEL)):
            c.info = arm_value(arm)
        assert c.version == no_arm
    c.version = level
    assert marker_of(c.info) == 3


@pytest.mark.parametrize("cls", CONTAINERS)
def test_version_range(cls):
    c = cls()
    c.version = 65535
    with pytest.raises(OverflowError, match=exact(
            contract.INT_RANGE, top=65535, value=65536)):
        c.version = 65536
    assert c.version == 65535
    if cls is not xattr.NTACL:
        c.info = arm_value(xattr.DosInfoFFFFCompat, 4)
        assert type(c.info) is xattr.DosInfoFFFFCompat
        assert c.info.attrib == 4


# ---------------------------------------------------------------------
# version changed after info: reinterpretation of the stored bytes

T = 0x01D0000000000001


@pytest.fixture(params=DOS_CONTAINERS, ids=lambda c: c.__name__)
def at_level_5(request):
    info = xattr.DosInfo5()
    info.valid_flags = 1
    info.attrib = 0x20
    info.create_time = T
    return dos_attrib(5, info, cls=request.param)


def test_level_5_read_as_level_4(at_level_5):
    at_level_5.version = 4
    info = at_level_5.info
    assert type(info) is xattr.DosInfo4
    assert (info.valid_flags, info.attrib, info.itime, info.create_time) == (
        1, 0x20, T, 0)


def test_level_5_read_as_level_ffff(at_level_5):
    at_level_5.version = 0xFFFF
    info = at_level_5.info
    assert type(info) is xattr.DosInfoFFFFCompat
    assert info.attrib == 1  # the stored valid_flags
    at_level_5.version = 5
    info = at_level_5.info
    assert (info.valid_flags, info.attrib, info.create_time) == (1, 0x20, T)


@pytest.mark.parametrize("cls", [pytest.param(c, id=c.__name__)
                                 for c in DOS_CONTAINERS])
def test_level_2_name_out_of_sight_at_other_levels(cls, live_blocks):
    old = xattr.DosInfo2Old()
    old.name = "stream.txt"
    old.flags = 9
    c = dos_attrib(2, old, cls=cls)
    for level, arm, _, _ in DOSINFO_LEVELS:
        if level == 2:
            continue
        c.version = level
        info = c.info
        assert type(info) is arm
        assert not hasattr(info, "name")
    # Level 1 writes over the start only; the name is past every other arm.
    c.version = 1
    c.info.change_time = 2**64 - 1
    c.version = 2
    assert c.info.name == "stream.txt" and c.info.flags == 9


@pytest.mark.parametrize("cls", [pytest.param(c, id=c.__name__)
                                 for c in DOS_CONTAINERS])
def test_assignment_zeroes_the_rest_of_the_union(cls, live_blocks):
    old = xattr.DosInfo2Old()
    old.name = "gone"
    old.write_time = 5
    c = dos_attrib(2, old, cls=cls)
    c.version = 5
    c.info = xattr.DosInfo5()
    c.version = 2
    assert c.info.name is None and c.info.write_time == 0


@pytest.mark.parametrize("stored, other", [
    (2, 3), (3, 2), (4, 2), (1, 4), (4, 1), (2, 4),
])
def test_ntacl_record_only_as_its_own_class(stored, other, live_blocks):
    cls = NTACL_LEVELS[stored - 1][1]
    n = xattr.NTACL()
    n.version = stored
    h = arm_value(cls, 6)
    n.info = h
    n.version = other
    with pytest.raises(TypeError):
        n.info
    n.version = stored
    assert marker_of(n.info) == 6
    # The class method refuses the same way.
    g = xattr.NTACL_Info.__export__(memtree.BaseObject(), stored, h)
    with pytest.raises(TypeError):
        xattr.NTACL_Info.__import__(g, other, g)


def test_decoded_ntacl_record_only_as_its_own_class(live_blocks):
    n = xattr.NTACL()
    n.version = 3
    n.info = arm_value(xattr.security_descriptor_hash_v3, 13)
    decoded = xattr.NTACL()
    decoded.__ndr_unpack__(n.__ndr_pack__())
    view = decoded.info
    assert type(view) is xattr.security_descriptor_hash_v3
    assert marker_of(view) == 13
    decoded.version = 4
    with pytest.raises(TypeError):
        decoded.info
    del decoded
    gc.collect()
    assert marker_of(view) == 13


def test_ntacl_level_cleared_and_restored(live_blocks):
    n = xattr.NTACL()
    n.version = 4
    h = arm_value(xattr.security_descriptor_hash_v4, 11)
    n.info = h
    n.version = 0
    with pytest.raises(TypeError, match=exact(contract.UNKNOWN_LEVEL)):
        n.info
    n.version = 4
    assert marker_of(n.info) == 11
    set_marker(n.info, 12)
    assert marker_of(h) == 12


def test_ntacl_empty_arm_reads_none_at_any_level(live_blocks):
    n = xattr.NTACL()
    n.version = 2
    n.info = None
    for level in (1, 3, 4):
        n.version = level
        assert n.info is None


# ---------------------------------------------------------------------
# Container lifetimes

@pytest.mark.parametrize("cls", [pytest.param(c, id=c.__name__)
                                 for c in DOS_CONTAINERS])
def test_dosinfo2old_name_outlives_its_source(cls, live_blocks):
    old = xattr.DosInfo2Old()
    old.name = "kept"
    c = dos_attrib(2, old, cls=cls)
    del old
    gc.collect()
    assert c.info.name == "kept"
    # Written through a view, the text lives with the container.
    c.info.name = "written"
    gc.collect()
    assert c.info.name == "written"


@pytest.mark.parametrize("cls", [pytest.param(c, id=c.__name__)
                                 for c in DOS_CONTAINERS])
def test_info_view_keeps_the_container_alive(cls, live_blocks):
    c = dos_attrib(3, arm_value(xattr.DosInfo3), cls=cls)
    view = c.info
    del c
    gc.collect()
    assert view.attrib == 0x10
    view.attrib = 0x11
    assert view.attrib == 0x11


def test_ntacl_view_outlives_the_ntacl(live_blocks):
    n = xattr.NTACL()
    n.version = 4
    h = xattr.security_descriptor_hash_v4()
    h.description = "still here"
    n.info = h
    del h
    gc.collect()
    view = n.info
    del n
    gc.collect()
    assert view.description == "still here"


@pytest.mark.parametrize("cls", CONTAINERS)
def test_self_assignment_keeps_nothing_alive(cls, live_blocks):
    level, arm = arm_of(cls, 1)
    c = cls()
    c.version = level
    c.info = arm_value(arm, 4)
    for _ in range(3):
        c.info = c.info
    assert marker_of(c.info) == 4
    # live_blocks checks that the container took all of it with it.


def test_containers_referring_to_each_other(live_blocks):
    a = dos_attrib(1, arm_value(xattr.DosInfo1, 1))
    b = dos_attrib(1, arm_value(xattr.DosInfo1, 2))
    a.info = b.info
    b.info = a.info
    assert a.info.attrib == b.info.attrib == 2


@pytest.mark.parametrize("cls", CONTAINERS)
def test_repeated_assignment_grows_until_the_container_goes(cls,
                                                            live_blocks):
    level, arm = arm_of(cls, 1)
    c = cls()
    c.version = level
    value = arm_value(arm)
    c.info = value
    blocks = memtree.blocks(c)
    for _ in range(10):
        c.info = value
    assert memtree.blocks(c) > blocks
    del value
    gc.collect()
    assert marker_of(c.info) == 0x10


@pytest.mark.parametrize("cls", CONTAINERS)
@pytest.mark.parametrize("fail_at", [1, 2])
def test_assignment_out_of_memory_keeps_info(cls, fail_at, live_blocks):
    level, arm = arm_of(cls, 1)
    c = cls()
    c.version = level
    c.info = arm_value(arm, 1)
    blocks = memtree.blocks(c)
    value = arm_value(arm, 2)
    memtree.fail_after(fail_at)
    with pytest.raises(MemoryError):
        c.info = value
    memtree.fail_after(0)
    assert marker_of(c.info) == 1
    assert memtree.blocks(c) == blocks
    assert memtree.reference_count(value) == 0


@pytest.mark.parametrize("cls", CONTAINERS)
def test_read_out_of_memory(cls, live_blocks):
    level, arm = arm_of(cls, 1)
    c = cls()
    c.version = level
    c.info = arm_value(arm, 1)
    memtree.fail_after(1)
    with pytest.raises(MemoryError):
        c.info
    memtree.fail_after(0)
    assert marker_of(c.info) == 1
