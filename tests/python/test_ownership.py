"""Objects and their memory: owners, views, copies and shared records."""
import gc

import pytest

import memtree
import xattr
from builders import LISTS, make_ea, make_stream
import contract
from contract import exact
from records import FIELDS, RECORDS, UNIONS
from varnel.dcerpc import security


def zero_of(cls, base):
    """What an attribute of a new record reads as, by its base type."""
    if base in ("string", "security_descriptor", "xattr_DosStream"):
        return None
    if base == "DATA_BLOB":
        return b""
    if base == "xattr_EA":
        return None if cls == "DosEAs" else []
    return 0


# (container class, list attribute, count attribute, element maker)
ARRAYS = [
    (cls.__name__, *LISTS[cls], make)
    for cls, make in [(xattr.DosEAs, make_ea), (xattr.kvs_xattrs, make_ea),
                      (xattr.DosStreams, make_stream)]
]


def filled(cls, attr, count, make, names):
    c = getattr(xattr, cls)()
    setattr(c, attr, [make(n) for n in names])
    setattr(c, count, len(names))
    return c


# ---------------------------------------------------------------------
# Construction

@pytest.mark.parametrize("cls", RECORDS)
def test_new_record_is_a_zero_filled_owner(cls):
    obj = getattr(xattr, cls)()
    assert type(obj) is getattr(xattr, cls)
    assert memtree.name(obj) == "struct " + RECORDS[cls]
    for attr, base in FIELDS[cls]:
        if base == "uint8":
            value = getattr(obj, attr)
            assert value == [0] * len(value) and len(value) in (16, 64)
        elif base in ("xattr_DosInfo", "xattr_NTACL_Info"):
            # Level 0 has no arm.
            with pytest.raises(TypeError, match=exact(contract.UNKNOWN_LEVEL)):
                getattr(obj, attr)
        else:
            assert getattr(obj, attr) == zero_of(cls, base), attr


@pytest.mark.parametrize("cls", RECORDS)
def test_subclass_construction_gives_the_subclass(cls):
    sub = type("Sub", (getattr(xattr, cls),), {})
    obj = sub()
    assert type(obj) is sub
    assert memtree.name(obj) == "struct " + RECORDS[cls]


@pytest.mark.parametrize("cls", RECORDS)
def test_construction_out_of_memory(cls, live_blocks):
    memtree.fail_after(1)
    with pytest.raises(MemoryError):
        getattr(xattr, cls)()
    memtree.fail_after(0)
    assert memtree.live_blocks() == live_blocks


@pytest.mark.parametrize("cls", UNIONS)
def test_unions_cannot_be_constructed(cls, live_blocks):
    union = getattr(xattr, cls)
    with pytest.raises(TypeError, match=exact(contract.NOT_SUPPORTED,
                                              cls=f"xattr.{cls}")):
        union()
    sub = type("Sub", (union,), {})
    with pytest.raises(TypeError,
                       match=exact(contract.NOT_SUPPORTED, cls="Sub")):
        sub()
    assert memtree.live_blocks() == live_blocks


@pytest.mark.parametrize("cls", RECORDS)
def test_ten_thousand_objects_come_and_go(cls, live_blocks):
    t = getattr(xattr, cls)
    objs = [t() for _ in range(10_000)]
    assert memtree.live_blocks() - live_blocks >= 10_000
    del objs
    for _ in range(10_000):
        t()
    assert memtree.live_blocks() == live_blocks


# ---------------------------------------------------------------------
# Views into record arrays

@pytest.mark.parametrize("cls, attr, count, make", ARRAYS)
def test_element_view_keeps_the_array_alive(cls, attr, count, make,
                                            live_blocks):
    c = filled(cls, attr, count, make, ["a", "b"])
    view = getattr(c, attr)[1]
    assert memtree.name(view) == "ARRAY: object->" + attr
    del c
    gc.collect()
    assert view.name == "b"
    # What is written through the view lives with the shared array.
    view.name = "written"
    assert view.name == "written"


@pytest.mark.parametrize("cls, attr, count, make", ARRAYS)
def test_write_through_a_dropped_view_stays(cls, attr, count, make,
                                            live_blocks):
    c = filled(cls, attr, count, make, ["a"])
    getattr(c, attr)[0].name = "through a view"
    gc.collect()
    assert getattr(c, attr)[0].name == "through a view"


@pytest.mark.parametrize("cls, attr, count, make", ARRAYS)
def test_old_view_after_reassignment(cls, attr, count, make, live_blocks):
    c = filled(cls, attr, count, make, ["old"])
    old = getattr(c, attr)[0]
    setattr(c, attr, [make("new")])
    assert old.name == "old"
    old.name = "changed"
    assert getattr(c, attr)[0].name == "new"
    assert old.name == "changed"


@pytest.mark.parametrize("cls, attr, count, make", ARRAYS)
def test_elements_are_copies_and_views_share(cls, attr, count, make,
                                             live_blocks):
    src = make("src")
    c = getattr(xattr, cls)()
    setattr(c, attr, [src])
    setattr(c, count, 1)
    src.name = "source changed"
    assert getattr(c, attr)[0].name == "src"
    getattr(c, attr)[0].name = "view changed"
    assert src.name == "source changed"
    assert getattr(c, attr)[0].name == "view changed"


def test_integer_copy_is_independent_both_ways(live_blocks):
    src = make_stream("s", size=1)
    c = xattr.DosStreams()
    c.streams = [src]
    c.num_streams = 1
    src.size = 2
    assert c.streams[0].size == 1
    c.streams[0].size = 3
    assert src.size == 2


@pytest.mark.parametrize("cls, attr, count, make", ARRAYS)
def test_copied_pointers_outlive_their_source(cls, attr, count, make,
                                              live_blocks):
    # The array holds the source's memory: its name stays readable.
    c = filled(cls, attr, count, make, ["kept"])
    gc.collect()
    assert getattr(c, attr)[0].name == "kept"


@pytest.mark.parametrize("cls, attr, count, make", ARRAYS)
def test_reassignment_releases_or_keeps_the_old_array(cls, attr, count,
                                                      make, live_blocks):
    c = filled(cls, attr, count, make, ["a"])
    src = make("b")
    setattr(c, attr, [src])
    blocks = memtree.blocks(c)
    assert memtree.reference_count(src) == 1
    setattr(c, attr, [src])
    if cls == "kvs_xattrs":
        # An inline array stays with the record until the record goes.
        assert memtree.blocks(c) > blocks
        assert memtree.reference_count(src) == 2
    else:
        assert memtree.blocks(c) == blocks
        assert memtree.reference_count(src) == 1


def test_reassigning_a_list_of_its_own_views(live_blocks):
    c = filled("DosEAs", "eas", "num_eas", make_ea, ["a", "b"])
    c.eas = list(reversed(c.eas))
    gc.collect()
    assert [e.name for e in c.eas] == ["b", "a"]


# ---------------------------------------------------------------------
# Outside object pointers: shared by reference

HASHES = [c for c in RECORDS if c.startswith("security_descriptor_hash")]


@pytest.mark.parametrize("cls", HASHES)
def test_descriptor_is_shared(cls, live_blocks):
    h = getattr(xattr, cls)()
    d = security.descriptor()
    h.sd = d
    assert memtree.reference_count(d) == 1
    d.revision = 5
    assert h.sd.revision == 5
    h.sd.revision = 7
    assert d.revision == 7
    assert type(h.sd) is security.descriptor
    assert memtree.name(h.sd) == "struct security_descriptor"
    view = h.sd
    del d, h
    gc.collect()
    assert view.revision == 7


def test_descriptor_lives_with_the_hash_record(live_blocks):
    h = xattr.security_descriptor_hash_v4()
    d = security.descriptor()
    d.revision = 3
    h.sd = d
    del d
    gc.collect()
    assert h.sd.revision == 3


# ---------------------------------------------------------------------
# memtree functions and representation

@pytest.mark.parametrize("func", [memtree.blocks, memtree.reference_count,
                                  memtree.name, memtree.report])
@pytest.mark.parametrize("value", [None, 1, "struct xattr_EA", object(),
                                   xattr.EA])
def test_memtree_functions_refuse_other_objects(func, value):
    with pytest.raises(TypeError):
        func(value)


def test_repr_names_type_and_allocation():
    c = filled("DosEAs", "eas", "num_eas", make_ea, ["a"])
    assert "xattr.DosEAs" in repr(c)
    assert "struct xattr_DosEAs" in repr(c)
    view = c.eas[0]
    assert "xattr.EA" in repr(view)
    assert "ARRAY: object->eas" in repr(view)
