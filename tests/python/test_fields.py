"""Attribute conversion: every field kind's checks, messages and what a
failed assignment leaves in the record."""
import types

import pytest

import memtree
import xattr
from builders import LISTS, make_ea, make_stream
import contract
from contract import exact
from records import (BYTE_ARRAYS, FIELDS, INT_MAX, SD_FIELDS, all_fields,
                     fields_of_kind)
from varnel.dcerpc import security

LOC = "librpc/gen_ndr/py_xattr:"
SD_NAME = f"{security.descriptor.__module__}.{security.descriptor.__name__}"


def tp_name(value):
    """The type name that the module's messages quote for `value`."""
    t = type(value)
    if t.__module__ == "builtins" or t.__flags__ & (1 << 9):  # heap type
        return t.__name__
    return f"{t.__module__}.{t.__qualname__}"


def new(cls):
    return getattr(xattr, cls)()


# ---------------------------------------------------------------------
# Attribute tables

@pytest.mark.parametrize("cls, attr, base", all_fields())
def test_attribute_docstring(cls, attr, base):
    descr = vars(getattr(xattr, cls))[attr]
    assert isinstance(descr, types.GetSetDescriptorType)
    assert descr.__doc__ == contract.DOC.format(base=base)


@pytest.mark.parametrize("cls, attr, base", all_fields())
def test_attribute_cannot_be_deleted(cls, attr, base):
    with pytest.raises(AttributeError,
                       match=exact(contract.CANNOT_DELETE, attr=attr)):
        delattr(new(cls), attr)


DELETION_SAMPLES = {
    "string": "kept", "DATA_BLOB": b"\x00kept", "uint8": None,
    **{base: 7 for base in INT_MAX},
}


@pytest.mark.parametrize("cls, attr, base", fields_of_kind(*DELETION_SAMPLES))
def test_deletion_keeps_the_value(cls, attr, base):
    obj = new(cls)
    value = DELETION_SAMPLES[base]
    if base == "uint8":
        value = [5] * len(getattr(obj, attr))
    setattr(obj, attr, value)
    with pytest.raises(AttributeError):
        delattr(obj, attr)
    assert getattr(obj, attr) == value


@pytest.mark.parametrize("cls", FIELDS)
def test_attributes_in_record_order(cls):
    got = [name for name, v in vars(getattr(xattr, cls)).items()
           if isinstance(v, types.GetSetDescriptorType)]
    assert got == [attr for attr, _ in FIELDS[cls]]


@pytest.mark.parametrize("cls, attr, make, labels", [
    ("EA", "value", lambda: b"v", ["DATA_BLOB: " + LOC + "2214"]),
    ("sys_acl_hash_wrapper", "acl_as_blob", lambda: b"v",
     ["DATA_BLOB: " + LOC + "4363"]),
    ("DosEAs", "eas", lambda: [xattr.EA()],
     ["ARRAY: object->eas", LOC + "2339"]),
    ("kvs_xattrs", "eas", lambda: [xattr.EA()],
     ["ARRAY: object->eas", LOC + "2536"]),
    ("DosStreams", "streams", lambda: [xattr.DosStream()],
     ["ARRAY: object->streams", LOC + "2948"]),
    ("security_descriptor_hash_v2", "sd", security.descriptor,
     [LOC + "3098"]),
    ("security_descriptor_hash_v3", "sd", security.descriptor,
     [LOC + "3309"]),
    ("security_descriptor_hash_v4", "sd", security.descriptor,
     [LOC + "3564"]),
])
def test_allocation_names_and_labels(cls, attr, make, labels):
    obj = new(cls)
    value = make()  # kept alive: a reference shows its label while shared
    setattr(obj, attr, value)
    report = memtree.report(obj)
    for label in labels:
        assert f"'{label}'" in report, report


# ---------------------------------------------------------------------
# Integers

INTEGERS = fields_of_kind(*INT_MAX)


@pytest.mark.parametrize("cls, attr, base", INTEGERS)
def test_integer_bounds(cls, attr, base):
    top = INT_MAX[base]
    obj = new(cls)
    setattr(obj, attr, top)
    assert getattr(obj, attr) == top
    setattr(obj, attr, True)
    assert getattr(obj, attr) == 1 and type(getattr(obj, attr)) is int
    setattr(obj, attr, 0)
    assert getattr(obj, attr) == 0


@pytest.mark.parametrize("cls, attr, base", INTEGERS)
def test_integer_above_the_width(cls, attr, base):
    top = INT_MAX[base]
    obj = new(cls)
    setattr(obj, attr, 7)
    if top < 2**64 - 1:
        with pytest.raises(OverflowError, match=exact(
                contract.INT_RANGE, top=top, value=top + 1)):
            setattr(obj, attr, top + 1)
    # Past 64 bits the conversion itself refuses, for every width.
    with pytest.raises(OverflowError, match="too big to convert"):
        setattr(obj, attr, 2**64)
    assert getattr(obj, attr) == 7


@pytest.mark.parametrize("cls, attr, base", INTEGERS)
@pytest.mark.parametrize("value, error, message", [
    (-1, OverflowError, contract.NEGATIVE),
    (-(2**70), OverflowError, contract.NEGATIVE),
    (1.0, TypeError, exact(contract.EXPECTED_INT)),
    ("1", TypeError, exact(contract.EXPECTED_INT)),
    (None, TypeError, exact(contract.EXPECTED_INT)),
])
def test_integer_refused(cls, attr, base, value, error, message):
    obj = new(cls)
    setattr(obj, attr, 7)
    with pytest.raises(error, match=message):
        setattr(obj, attr, value)
    assert getattr(obj, attr) == 7


def test_integer_subclass_is_accepted():
    class Bits(int):
        pass

    info = xattr.DosInfo3()
    info.valid_flags = Bits(xattr.XATTR_DOSINFO_ITIME)
    assert info.valid_flags == 0x40 and type(info.valid_flags) is int


def test_integer_write_changes_only_its_field():
    info = xattr.DosInfo1()
    info.size = 2**64 - 1
    info.attrib = 2**32 - 1
    assert (info.ea_size, info.alloc_size, info.create_time) == (0, 0, 0)
    assert info.size == 2**64 - 1


# ---------------------------------------------------------------------
# Strings

STRINGS = fields_of_kind("string")


@pytest.mark.parametrize("cls, attr, base", STRINGS)
@pytest.mark.parametrize("value, stored", [
    ("abc", "abc"),
    (b"abc", "abc"),
    ("", ""),
    ("stream:name", "stream:name"),
    ("\u00e9\u20ac\U0001f600", "\u00e9\u20ac\U0001f600"),
    (b"ab\x00cd", "ab"),
    ("ab\x00cd", "ab"),
    ("a\ud800b", "ab"),
    (type("Text", (str,), {})("sub"), "sub"),
    (type("Raw", (bytes,), {})(b"sub"), "sub"),
])
def test_string_stored(cls, attr, base, value, stored):
    obj = new(cls)
    setattr(obj, attr, value)
    assert getattr(obj, attr) == stored
    assert type(getattr(obj, attr)) is str


@pytest.mark.parametrize("cls, attr, base", STRINGS)
@pytest.mark.parametrize("value, type_name", [
    (None, "NoneType"), (1, "int"), (bytearray(b"a"), "bytearray"),
    (memoryview(b"a"), "memoryview"),
])
def test_string_refused(cls, attr, base, value, type_name):
    obj = new(cls)
    setattr(obj, attr, "kept")
    with pytest.raises(TypeError, match=exact(contract.EXPECTED_STRING,
                                              type=type_name)):
        setattr(obj, attr, value)
    assert getattr(obj, attr) == "kept"


@pytest.mark.parametrize("cls, attr, base", STRINGS)
def test_string_copy_out_of_memory(cls, attr, base):
    obj = new(cls)
    setattr(obj, attr, "kept")
    memtree.fail_after(1)
    with pytest.raises(MemoryError):
        setattr(obj, attr, "new")
    memtree.fail_after(0)
    assert getattr(obj, attr) == "kept"


def test_string_is_a_private_copy():
    text = bytearray(b"abc")
    ea = xattr.EA()
    ea.name = bytes(text)
    text[0] = ord("x")
    assert ea.name == "abc"


def test_old_strings_stay_until_the_record_goes(live_blocks):
    ea = xattr.EA()
    ea.name = "first"
    blocks = memtree.blocks(ea)
    ea.name = "second"
    assert memtree.blocks(ea) == blocks + 1


# ---------------------------------------------------------------------
# DATA_BLOB

BLOBS = fields_of_kind("DATA_BLOB")


@pytest.mark.parametrize("cls, attr, base", BLOBS)
@pytest.mark.parametrize("value", [
    b"", b"\x00", b"\x00\x01", b"a\x00b\x00", bytes(range(256)) * 3,
    type("Raw", (bytes,), {})(b"\x00sub"),
], ids=["empty", "zero", "zero-one", "zeros-inside", "768", "subclass"])
def test_blob_keeps_every_byte(cls, attr, base, value):
    obj = new(cls)
    setattr(obj, attr, value)
    assert getattr(obj, attr) == value
    assert type(getattr(obj, attr)) is bytes


@pytest.mark.parametrize("cls, attr, base", BLOBS)
@pytest.mark.parametrize("value", [
    "text", None, 0, bytearray(b"\x00\x01"), memoryview(b"\x00"), [0, 1],
])
def test_blob_refuses_other_types(cls, attr, base, value):
    obj = new(cls)
    setattr(obj, attr, b"\x00kept")
    with pytest.raises(TypeError) as info:
        setattr(obj, attr, value)
    assert type(value).__name__ in str(info.value)
    assert getattr(obj, attr) == b"\x00kept"


@pytest.mark.parametrize("cls, attr, base", BLOBS)
def test_blob_copy_out_of_memory(cls, attr, base):
    obj = new(cls)
    setattr(obj, attr, b"\x00kept")
    memtree.fail_after(1)
    with pytest.raises(MemoryError):
        setattr(obj, attr, b"new bytes")
    memtree.fail_after(0)
    assert getattr(obj, attr) == b"\x00kept"
    setattr(obj, attr, b"")
    assert getattr(obj, attr) == b""


# ---------------------------------------------------------------------
# Fixed byte arrays

@pytest.mark.parametrize("cls, attr, n, counter, line", BYTE_ARRAYS)
def test_byte_array_round_trip(cls, attr, n, counter, line):
    obj = new(cls)
    assert getattr(obj, attr) == [0] * n
    values = [(i * 37) % 256 for i in range(n - 1)] + [255]
    setattr(obj, attr, values)
    assert getattr(obj, attr) == values
    # A read is a copy: changing it leaves the record alone.
    got = getattr(obj, attr)
    got[0] = 99
    assert getattr(obj, attr) == values
    setattr(obj, attr, type("Row", (list,), {})([True] * n))
    assert getattr(obj, attr) == [1] * n


@pytest.mark.parametrize("cls, attr, n, counter, line", BYTE_ARRAYS)
@pytest.mark.parametrize("value, error, message", [
    ((0,) * 16, TypeError, contract.TYPE_CHECK),
    (None, TypeError, contract.TYPE_CHECK),
    (bytes(64), TypeError, contract.TYPE_CHECK),
    ("short", TypeError, contract.LIST_LENGTH),
    ("long", TypeError, contract.LIST_LENGTH),
])
def test_byte_array_refused_whole(cls, attr, n, counter, line, value, error,
                                  message):
    obj = new(cls)
    setattr(obj, attr, [7] * n)
    if value == "short":
        value = [1] * (n - 1)
    elif value == "long":
        value = [1] * (n + 1)
    size = len(value) if isinstance(value, list) else 0
    text = message.format(loc=LOC + str(line), want="list", expr="value",
                          got=type(value).__name__, type="list", n=n,
                          size=size)
    with pytest.raises(error, match=exact(text)):
        setattr(obj, attr, value)
    assert getattr(obj, attr) == [7] * n


@pytest.mark.parametrize("cls, attr, n, counter, line", BYTE_ARRAYS)
@pytest.mark.parametrize("k, bad, error, message", [
    (3, 256, OverflowError, exact(contract.INT_RANGE, top=255, value=256)),
    (9, 256, OverflowError, exact(contract.INT_RANGE, top=255, value=256)),
    (0, 2**32, OverflowError,
     exact(contract.INT_RANGE, top=255, value=2**32)),
    (5, -1, OverflowError, contract.NEGATIVE),
    (1, 1.0, TypeError, exact(contract.EXPECTED_INT)),
    (2, "1", TypeError, exact(contract.EXPECTED_INT)),
])
def test_byte_array_failure_at_element(cls, attr, n, counter, line, k, bad,
                                       error, message):
    obj = new(cls)
    setattr(obj, attr, [7] * n)
    value = list(range(1, n + 1))
    value[k] = bad
    with pytest.raises(error, match=message):
        setattr(obj, attr, value)
    assert getattr(obj, attr) == list(range(1, k + 1)) + [7] * (n - k)


@pytest.mark.parametrize("cls, wrong", [
    ("security_descriptor_hash_v2", 64), ("security_descriptor_hash_v3", 16),
])
def test_hash_lengths_differ_by_version(cls, wrong):
    right = 16 if wrong == 64 else 64
    with pytest.raises(TypeError, match=exact(
            contract.LIST_LENGTH, type="list", n=right, size=wrong)):
        new(cls).hash = [0] * wrong


def test_byte_array_length_message_names_the_list_type():
    row = type("Row", (list,), {})
    with pytest.raises(TypeError, match=exact(
            contract.LIST_LENGTH, type="Row", n=16, size=2)):
        xattr.security_descriptor_hash_v2().hash = row([1, 2])


# ---------------------------------------------------------------------
# Record arrays

class Array:
    """One record array attribute and its per-field constants."""

    def __init__(self, cls, attr, count, elem, make, nullable, line,
                 element_line, counter):
        self.cls, self.attr, self.count = cls, attr, count
        self.elem, self.make, self.nullable = elem, make, nullable
        self.list_check = LOC + str(line)
        self.element_check = LOC + str(element_line)
        self.expr = f"PyList_GET_ITEM(value, {counter})"

    def __repr__(self):
        return f"{self.cls}.{self.attr}"

    def new(self, names=(), count=None):
        c = new(self.cls)
        if names:
            self.set(c, [self.make(n) for n in names])
        self.set_count(c, len(names) if count is None else count)
        return c

    def get(self, c):
        return getattr(c, self.attr)

    def set(self, c, value):
        setattr(c, self.attr, value)

    def set_count(self, c, n):
        setattr(c, self.count, n)

    def names(self, c):
        got = self.get(c)
        return None if got is None else [e.name for e in got]

    def element_message(self, value):
        return contract.TYPE_CHECK.format(
            loc=self.element_check, want=self.elem, expr=self.expr,
            got=tp_name(value))

    def list_message(self, value):
        return contract.TYPE_CHECK.format(
            loc=self.list_check, want="list", expr="value", got=tp_name(value))


DOSEAS = Array("DosEAs", *LISTS[xattr.DosEAs], "xattr.EA", make_ea, True,
               2327, 2338, "eas_cntr_1")
KVS = Array("kvs_xattrs", *LISTS[xattr.kvs_xattrs], "xattr.EA", make_ea,
            False, 2524, 2535, "eas_cntr_0")
STREAMS = Array("DosStreams", *LISTS[xattr.DosStreams], "xattr.DosStream",
                make_stream, True, 2936, 2947, "streams_cntr_1")
ARRAYS = [DOSEAS, KVS, STREAMS]
NULLABLE = [DOSEAS, STREAMS]


@pytest.mark.parametrize("a", ARRAYS, ids=repr)
def test_record_array_new_and_empty(a):
    c = new(a.cls)
    assert a.get(c) == (None if a.nullable else [])
    a.set(c, [])
    assert a.get(c) == []
    a.set_count(c, 3)
    assert a.get(c) == []


@pytest.mark.parametrize("a", ARRAYS, ids=repr)
def test_count_governs(a):
    c = a.new(["a", "b", "c"], count=0)
    assert a.get(c) == []
    a.set_count(c, 2)
    assert a.names(c) == ["a", "b"]
    a.set_count(c, 3)
    assert a.names(c) == ["a", "b", "c"]
    # A count beyond the array gives only the elements that exist.
    a.set_count(c, 65535)
    assert a.names(c) == ["a", "b", "c"]
    # Assigning a list leaves the count as it was.
    a.set(c, [a.make("x")])
    assert getattr(c, a.count) == 65535
    assert a.names(c) == ["x"]


@pytest.mark.parametrize("a", ARRAYS, ids=repr)
def test_elements_are_new_views_of_the_element_type(a):
    sub = type("Sub", (getattr(xattr, a.elem.split(".")[1]),), {})
    item = sub()
    item.name = "from a subclass"
    c = new(a.cls)
    a.set(c, type("Items", (list,), {})([item]))
    a.set_count(c, 1)
    first, again = a.get(c), a.get(c)
    assert first is not again and first[0] is not again[0]
    assert type(first[0]).__name__ == a.elem.split(".")[1]
    assert type(first[0]) is not sub
    assert first[0].name == "from a subclass"


@pytest.mark.parametrize("a", ARRAYS, ids=repr)
def test_changing_the_returned_list_changes_nothing(a):
    c = a.new(["a"])
    got = a.get(c)
    got.append(a.make("b"))
    got[0] = a.make("c")
    assert a.names(c) == ["a"]


@pytest.mark.parametrize("a", ARRAYS, ids=repr)
def test_element_views_write_through(a):
    c = a.new(["a", "b"])
    a.get(c)[1].name = "B"
    assert a.names(c) == ["a", "B"]


def test_element_fields_are_copied():
    e1, e2 = make_ea("one", b"\x00\x01"), make_ea("two", b"")
    c = xattr.DosEAs()
    c.eas = [e1, e2]
    c.num_eas = 2
    e1.name, e1.value = "changed", b"changed"
    assert [(e.name, e.value) for e in c.eas] == [
        ("one", b"\x00\x01"), ("two", b"")]
    s = make_stream("s", size=2**64 - 1)
    s.flags, s.alloc_size = 1, 2
    d = xattr.DosStreams()
    d.streams = [s]
    d.num_streams = 1
    view = d.streams[0]
    assert (view.flags, view.size, view.alloc_size, view.name) == (
        1, 2**64 - 1, 2, "s")


@pytest.mark.parametrize("a", NULLABLE, ids=repr)
def test_nullable_array_takes_none(a):
    c = a.new(["a"])
    a.set(c, None)
    assert a.get(c) is None
    a.set_count(c, 0)
    assert a.get(c) is None


def test_inline_array_refuses_none():
    c = KVS.new(["a"])
    with pytest.raises(TypeError, match=exact(KVS.list_message(None))):
        KVS.set(c, None)
    assert KVS.names(c) == ["a"]


@pytest.mark.parametrize("a", ARRAYS, ids=repr)
@pytest.mark.parametrize("value", [
    "tuple", {}, "text", 1, "element",
])
def test_record_array_refuses_non_lists(a, value):
    c = a.new(["old"])
    if value == "tuple":
        value = (a.make("x"),)
    elif value == "element":
        value = a.make("x")
    with pytest.raises(TypeError, match=exact(a.list_message(value))):
        a.set(c, value)
    # A nullable field has let go of its old array; an inline one kept it.
    assert a.names(c) == (None if a.nullable else ["old"])


@pytest.mark.parametrize("a", ARRAYS, ids=repr)
@pytest.mark.parametrize("k, bad", [
    (1, 5), (1, "text"), (0, None), (2, "other record"), (1, "descriptor"),
])
def test_record_array_failure_at_element(a, k, bad):
    c = a.new(["old"] * 3)
    if bad == "other record":
        bad = xattr.DosStream() if a.elem == "xattr.EA" else xattr.EA()
    elif bad == "descriptor":
        bad = security.descriptor()
    items = [a.make(f"n{i}") for i in range(k)] + [bad, a.make("after")]
    with pytest.raises(TypeError, match=exact(a.element_message(bad))):
        a.set(c, items)
    # The new array, as long as the list, holds the elements before k;
    # the count (3) is unchanged.
    expected = [f"n{i}" for i in range(k)] + [None, None]
    assert getattr(c, a.count) == 3
    assert a.names(c) == expected[:3]
    a.set_count(c, len(items))
    assert a.names(c) == expected


@pytest.mark.parametrize("a", ARRAYS, ids=repr)
@pytest.mark.parametrize("fail_at, kept", [(1, 0), (2, 0), (3, 1)])
def test_record_array_out_of_memory(a, fail_at, kept):
    # Allocation 1 is the array, then one reference per element.
    c = a.new(["old"] * 2)
    items = [a.make("a"), a.make("b")]
    memtree.fail_after(fail_at)
    with pytest.raises(MemoryError):
        a.set(c, items)
    memtree.fail_after(0)
    if fail_at == 1:
        assert a.get(c) == (None if a.nullable else [])
    else:
        assert a.names(c) == ["a", "b"][:kept] + [None] * (2 - kept)


@pytest.mark.parametrize("a", ARRAYS, ids=repr)
def test_record_array_read_out_of_memory(a, live_blocks):
    c = a.new(["a", "b"])
    memtree.fail_after(2)  # the second element's view
    with pytest.raises(MemoryError):
        a.get(c)
    memtree.fail_after(0)
    assert a.names(c) == ["a", "b"]


@pytest.mark.parametrize("a", ARRAYS, ids=repr)
def test_record_array_deletion_keeps_the_array(a):
    c = a.new(["a"])
    with pytest.raises(AttributeError):
        delattr(c, a.attr)
    assert a.names(c) == ["a"]


def test_dos_eas_count_is_sixteen_bits_kvs_thirty_two():
    with pytest.raises(OverflowError, match=exact(
            contract.INT_RANGE, top=65535, value=65536)):
        xattr.DosEAs().num_eas = 65536
    k = xattr.kvs_xattrs()
    k.num_eas = 65536
    assert k.num_eas == 65536


# ---------------------------------------------------------------------
# Outside object pointers

@pytest.mark.parametrize("cls, line", SD_FIELDS)
def test_descriptor_adopted_by_reference(cls, line, live_blocks):
    h = new(cls)
    d = security.descriptor()
    h.sd = d
    d.revision = 9
    assert h.sd.revision == 9
    h.sd = None
    assert h.sd is None
    assert memtree.reference_count(d) == 0
    sub = type("Sub", (security.descriptor,), {})()
    h.sd = sub
    assert type(h.sd) is security.descriptor


@pytest.mark.parametrize("cls, line", SD_FIELDS)
@pytest.mark.parametrize("make", [
    lambda cls: 1, lambda cls: "sd", lambda cls: b"", lambda cls: [],
    lambda cls: xattr.EA(), lambda cls: new(cls),
    lambda cls: memtree.BaseObject(),
], ids=["int", "str", "bytes", "list", "EA", "hash", "BaseObject"])
def test_descriptor_refuses_other_objects(cls, line, make, live_blocks):
    h = new(cls)
    d = security.descriptor()
    h.sd = d
    value = make(cls)
    message = contract.TYPE_CHECK.format(
        loc=f"{LOC}{line}", want=SD_NAME, expr="value", got=tp_name(value))
    with pytest.raises(TypeError, match=exact(message)):
        h.sd = value
    # The old descriptor was let go before the value was looked at.
    assert h.sd is None
    assert memtree.reference_count(d) == 0


@pytest.mark.parametrize("cls, line", SD_FIELDS)
def test_descriptor_deletion_keeps_it(cls, line):
    h = new(cls)
    d = security.descriptor()
    d.revision = 4
    h.sd = d
    with pytest.raises(AttributeError,
                       match=exact(contract.CANNOT_DELETE, attr="sd")):
        del h.sd
    assert h.sd.revision == 4
    assert memtree.reference_count(d) == 1


@pytest.mark.parametrize("cls, line", SD_FIELDS)
def test_descriptor_reference_out_of_memory(cls, line, live_blocks):
    h = new(cls)
    d = security.descriptor()
    memtree.fail_after(1)
    with pytest.raises(MemoryError):
        h.sd = d
    memtree.fail_after(0)
    assert h.sd is None


@pytest.mark.parametrize("cls, line", SD_FIELDS)
def test_descriptor_read_out_of_memory(cls, line, live_blocks):
    h = new(cls)
    h.sd = security.descriptor()
    memtree.fail_after(1)
    with pytest.raises(MemoryError):
        h.sd
    memtree.fail_after(0)
    assert type(h.sd) is security.descriptor
