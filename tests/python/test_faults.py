"""Allocation failure at every allocation of every binding operation.

Each case runs an operation with memtree.fail_after(n) armed, for n = 1, 2,
... until the operation succeeds before the switch fires.  At every n the
operation either succeeds or raises what its rules say (MemoryError, or the
NDR error (12, text) for the blob methods); then the objects it touched are
read, packed, printed and dropped, and the live block count must be back
where it started.
"""
import gc
from dataclasses import dataclass
from typing import Callable

import pytest

import memtree
import xattr
from varnel.dcerpc import security

import builders
from builders import LISTS, make_sd
from records import FIELDS

MEMORY = "MemoryError"
NDR = "NDR error 12"

# More allocations than any case makes: a walk that gets here is a loop.
MAX_WALK = 400


# ---------------------------------------------------------------------
# Records worth failing in: every pointer, string, blob and array filled,
# arrays long enough to grow the encoder's buffer and the decoder's queue,
# blobs long enough that printing allocates their hex.

def make_ea(i):
    return builders.make_ea(f"user.attribute{i}", bytes(range(i, i + 100)))


def make_stream(i):
    return builders.make_stream(f":stream{i}:$DATA", 1 << 40, flags=i,
                                alloc_size=4096)


def make_dosinfo(level):
    fields = {"name": "OLDNAME.TXT"} if level == 2 else {}
    return builders.make_info(level, **fields, attrib=0x20,
                              create_time=0x01D0000000000000)


def make_hash(version, sd=True):
    h = getattr(xattr, f"security_descriptor_hash_v{version}")()
    if sd:
        h.sd = make_sd()
    h.hash = list(range(len(h.hash)))
    if version > 2:
        h.hash_type = 1
    if version == 4:
        h.description = "posix_acl"
        h.time = 0x01D0000000000000
        h.sys_acl_hash = [0xAB] * 64
    return h


def make_container(cls, level):
    fields = {"attrib_hex": "0x20"} if cls is xattr.DOSATTRIB else {}
    return builders.make_container(cls, level, make_dosinfo(level), **fields)


def make_list(cls, element, n):
    return builders.make_list(cls, [element(i) for i in range(n)])


def make_ntacl(level):
    return builders.make_container(
        xattr.NTACL, level, make_sd() if level == 1 else make_hash(level))


TOP_LEVEL = {
    "DosAttrib-2": lambda: make_container(xattr.DosAttrib, 2),
    "DOSATTRIB-3": lambda: make_container(xattr.DOSATTRIB, 3),
    "DosEAs": lambda: make_list(xattr.DosEAs, make_ea, 8),
    "kvs_xattrs": lambda: make_list(xattr.kvs_xattrs, make_ea, 8),
    "DosStreams": lambda: make_list(xattr.DosStreams, make_stream, 3),
    "hash_v2": lambda: make_hash(2),
    "hash_v3": lambda: make_hash(3),
    "hash_v4": lambda: make_hash(4),
    "NTACL-1": lambda: make_ntacl(1),
    "NTACL-2": lambda: make_ntacl(2),
    "NTACL-3": lambda: make_ntacl(3),
    "NTACL-4": lambda: make_ntacl(4),
}


# ---------------------------------------------------------------------
# The safe state: whatever a failure left, every attribute reads, a
# top-level record packs or refuses with an NDR error and prints.

def exercise(obj, depth=0):
    """Read everything reachable from obj; pack and print what can be."""
    if not isinstance(obj, memtree.BaseObject):
        return
    fields = FIELDS.get(type(obj).__name__, [])
    if isinstance(obj, security.descriptor):
        fields = [("revision", "uint8"), ("type", "uint16")]
    for attr, _ in fields:
        try:
            value = getattr(obj, attr)
        except TypeError as e:  # a version without an arm
            assert attr == "info" and "union level" in str(e)
            continue
        values = value if isinstance(value, list) else [value]
        for v in values:
            if isinstance(v, memtree.BaseObject) and depth < 3:
                exercise(v, depth + 1)
    if hasattr(obj, "__ndr_pack__"):
        try:
            obj.__ndr_pack__()
        except RuntimeError as e:
            code, text = e.args
            assert isinstance(code, int) and isinstance(text, str)
        assert isinstance(obj.__ndr_print__(), str)


def check_safe(objects):
    for obj in objects:
        exercise(obj)


def raised_as(exc, rule):
    if rule == MEMORY:
        return type(exc) is MemoryError
    return (type(exc) is RuntimeError and len(exc.args) == 2
            and exc.args[0] == 12 and isinstance(exc.args[1], str))


def switch_still_armed():
    """True when the next allocation was the one set to fail: the operation
    ended before reaching it.  Fires the switch either way or not at all."""
    try:
        memtree.BaseObject()
    except MemoryError:
        return True
    return False


@dataclass
class Case:
    """setup() -> state, made before the switch is armed; run(state) is the
    operation; failure is its rule; after(state, failed) checks what the
    operation promises to leave (failed: the allocation that failed, or 0);
    subjects(state) are the objects whose safety is checked after every
    run."""
    setup: Callable
    run: Callable
    failure: str = MEMORY
    after: Callable = lambda state, failed: None
    subjects: Callable = lambda state: list(state.values())


def walk(case):
    """The n at which each failure happened, and the n that succeeded."""
    gc.collect()
    start = memtree.live_blocks()
    failures = []
    for n in range(1, MAX_WALK):
        state = case.setup()
        memtree.fail_after(n)
        try:
            case.run(state)
        except Exception as exc:  # noqa: BLE001 - checked just below
            memtree.fail_after(0)
            assert raised_as(exc, case.failure), (
                f"allocation {n}: {type(exc).__name__}{exc.args}, "
                f"expected {case.failure}")
            failures.append(n)
            failed = n
        else:
            done = switch_still_armed()
            memtree.fail_after(0)
            failed = 0
        case.after(state, failed)
        check_safe(case.subjects(state))
        del state
        gc.collect()
        assert memtree.live_blocks() == start, f"leak at allocation {n}"
        if not failed and done:
            return failures, n
    pytest.fail(f"still allocating after {MAX_WALK} allocations")


def state_of(**makers):
    return lambda: {k: make() for k, make in makers.items()}


# ---------------------------------------------------------------------
# Construction

@pytest.mark.parametrize("cls", [
    "DosInfoFFFFCompat", "DosInfo1", "DosInfo2Old", "DosInfo3", "DosInfo4",
    "DosInfo5", "DosAttrib", "DOSATTRIB", "EA", "DosEAs", "kvs_xattrs",
    "DosStream", "DosStreams", "security_descriptor_hash_v2",
    "security_descriptor_hash_v3", "security_descriptor_hash_v4", "NTACL",
    "sys_acl_hash_wrapper",
])
def test_construction(cls):
    failures, _ = walk(Case(
        setup=dict,
        run=lambda s: s.setdefault("obj", getattr(xattr, cls)()),
        subjects=lambda s: [s["obj"]] if "obj" in s else []))
    assert failures == [1]


# ---------------------------------------------------------------------
# Setters: strings and blobs keep their old value, nullable arrays and
# descriptor pointers read None, an inline array keeps what it had or the
# new partial array; integers and fixed byte arrays allocate nothing.

def set_then_check(make, attr, value, kept):
    def setup():
        obj = make()
        setattr(obj, attr, kept)
        return {"obj": obj}

    def after(state, failed):
        if failed:
            assert getattr(state["obj"], attr) == kept
    return Case(setup=setup,
                run=lambda s: setattr(s["obj"], attr, value), after=after)


SCALAR_SETTERS = {
    "string EA.name": set_then_check(xattr.EA, "name", "user.new", "old"),
    "string DosInfo2Old.name":
        set_then_check(xattr.DosInfo2Old, "name", b"NEW.TXT", "old"),
    "string DOSATTRIB.attrib_hex":
        set_then_check(xattr.DOSATTRIB, "attrib_hex", "0x21", "0x20"),
    "string DosStream.name":
        set_then_check(xattr.DosStream, "name", ":s:$DATA", "old"),
    "string hash_v4.description": set_then_check(
        xattr.security_descriptor_hash_v4, "description", "new", "old"),
    "DATA_BLOB EA.value":
        set_then_check(xattr.EA, "value", b"\x00new", b"\x00old"),
    "DATA_BLOB acl_as_blob": set_then_check(
        xattr.sys_acl_hash_wrapper, "acl_as_blob", b"new\x00", b"old"),
}


@pytest.mark.parametrize("case", SCALAR_SETTERS.values(),
                         ids=SCALAR_SETTERS.keys())
def test_string_and_blob_setters(case):
    failures, _ = walk(case)
    assert failures == [1]


def array_case(cls, count, attr, element, nullable):
    """The count is set first, so that reading shows how far the copy got:
    the array fails first (a null array), then each element's reference
    (the elements before it copied, the rest zero)."""
    def setup():
        obj = cls()
        setattr(obj, count, 3)
        return {"obj": obj, "items": [element(i) for i in range(3)]}

    def after(state, failed_at):
        if not failed_at:
            return
        value = getattr(state["obj"], attr)
        if failed_at == 1:
            assert value == (None if nullable else [])
        else:
            names = [e.name for e in state["items"]]
            copied = failed_at - 2
            assert [e.name for e in value] == (
                names[:copied] + [None] * (3 - copied))
    return Case(setup=setup,
                run=lambda s: setattr(s["obj"], attr, s["items"]),
                after=after)


ARRAY_SETTERS = {
    f"{kind} {cls.__name__}.{LISTS[cls][0]}":
        array_case(cls, LISTS[cls][1], LISTS[cls][0], make, nullable)
    for kind, cls, make, nullable in [
        ("nullable", xattr.DosEAs, make_ea, True),
        ("nullable", xattr.DosStreams, make_stream, True),
        ("inline", xattr.kvs_xattrs, make_ea, False)]
}


@pytest.mark.parametrize("case", ARRAY_SETTERS.values(),
                         ids=ARRAY_SETTERS.keys())
def test_record_array_setters(case):
    # The array, then one reference per element.
    failures, _ = walk(case)
    assert failures == [1, 2, 3, 4]


@pytest.mark.parametrize("version", [2, 3, 4])
def test_descriptor_pointer_setter(version):
    def setup():
        h = make_hash(version, sd=False)
        h.sd = make_sd()
        return {"obj": h, "sd": make_sd()}

    def after(state, failed):
        if failed:
            assert state["obj"].sd is None
    failures, _ = walk(Case(setup=setup,
                            run=lambda s: setattr(s["obj"], "sd", s["sd"]),
                            after=after))
    assert failures == [1]


@pytest.mark.parametrize("cls, attr, value", [
    (xattr.DosInfo3, "size", 2**64 - 1),
    (xattr.DosEAs, "num_eas", 65535),
    (xattr.security_descriptor_hash_v2, "hash", [0xFF] * 16),
    (xattr.security_descriptor_hash_v4, "sys_acl_hash", [1] * 64),
])
def test_integer_and_byte_array_setters_allocate_nothing(cls, attr, value):
    failures, n = walk(Case(setup=state_of(obj=cls),
                            run=lambda s: setattr(s["obj"], attr, value)))
    assert (failures, n) == ([], 1)


# ---------------------------------------------------------------------
# Getters that make views: the hold each view takes

@pytest.mark.parametrize("make, attr", [
    (TOP_LEVEL["DosEAs"], "eas"),
    (TOP_LEVEL["kvs_xattrs"], "eas"),
    (TOP_LEVEL["DosStreams"], "streams"),
    (TOP_LEVEL["hash_v3"], "sd"),
    (TOP_LEVEL["DOSATTRIB-3"], "info"),
    (TOP_LEVEL["NTACL-4"], "info"),
], ids=["DosEAs.eas", "kvs_xattrs.eas", "DosStreams.streams",
        "hash_v3.sd", "DOSATTRIB.info", "NTACL.info"])
def test_view_getters(make, attr):
    failures, n = walk(Case(setup=state_of(obj=make),
                            run=lambda s: getattr(s["obj"], attr)))
    assert failures == list(range(1, n))


# ---------------------------------------------------------------------
# Union export and container assignment: a failure leaves nothing in the
# memory context and no reference on the value.

EXPORTS = {
    "DosInfo level 2": (xattr.DosInfo, 2, lambda: make_dosinfo(2)),
    "DosInfo level 3": (xattr.DosInfo, 3, lambda: make_dosinfo(3)),
    "NTACL_Info level 1": (xattr.NTACL_Info, 1, make_sd),
    "NTACL_Info level 4": (xattr.NTACL_Info, 4, lambda: make_hash(4)),
    "NTACL_Info None": (xattr.NTACL_Info, 2, lambda: None),
}


@pytest.mark.parametrize("union, level, make", EXPORTS.values(),
                         ids=EXPORTS.keys())
def test_union_export(union, level, make):
    """Until the union is filled a failure leaves nothing behind; only the
    returned object's hold, the last allocation, fails after that, and the
    filled union then stays in the memory context."""
    left = []

    def setup():
        ctx = memtree.BaseObject()
        return {"ctx": ctx, "value": make(), "blocks": memtree.blocks(ctx)}

    def run(s):
        s["exported"] = union.__export__(s["ctx"], level, s["value"])

    def after(s, failed):
        refs = 0 if s["value"] is None else memtree.reference_count(s["value"])
        if failed:
            left.append((memtree.blocks(s["ctx"]) - s["blocks"], refs))
        else:
            assert refs == (s["value"] is not None)
            union.__import__(s["ctx"], level, s["exported"])

    failures, n = walk(Case(
        setup=setup, run=run, after=after,
        subjects=lambda s: [v for k, v in s.items()
                            if k in ("ctx", "value") and v is not None]))
    assert failures == list(range(1, n))
    referenced = int(make() is not None)
    assert left[:-1] == [(0, 0)] * (len(left) - 1)
    # The union, and the hold it takes on the value.
    assert left[-1] == (1 + referenced, referenced)


ASSIGNMENTS = {
    "DosAttrib level 2": (xattr.DosAttrib, 2, lambda: make_dosinfo(2)),
    "DOSATTRIB level 1": (xattr.DOSATTRIB, 1, lambda: make_dosinfo(1)),
    "NTACL level 1": (xattr.NTACL, 1, make_sd),
    "NTACL level 3": (xattr.NTACL, 3, lambda: make_hash(3)),
}


@pytest.mark.parametrize("cls, level, make", ASSIGNMENTS.values(),
                         ids=ASSIGNMENTS.keys())
def test_container_info_assignment(cls, level, make):
    def setup():
        c = cls()
        c.version = level
        c.info = make()
        old = c.__ndr_pack__()
        return {"obj": c, "value": make(), "old": old,
                "blocks": memtree.blocks(c)}

    def after(s, failed):
        if failed:
            assert s["obj"].__ndr_pack__() == s["old"]
            assert memtree.blocks(s["obj"]) == s["blocks"]
            assert memtree.reference_count(s["value"]) == 0

    failures, n = walk(Case(
        setup=setup, run=lambda s: setattr(s["obj"], "info", s["value"]),
        after=after, subjects=lambda s: [s["obj"], s["value"]]))
    assert failures == list(range(1, n))


# ---------------------------------------------------------------------
# NDR blob methods and the dump

@pytest.mark.parametrize("make", TOP_LEVEL.values(), ids=TOP_LEVEL.keys())
def test_pack(make):
    def setup():
        obj = make()
        return {"obj": obj, "bytes": obj.__ndr_pack__(),
                "blocks": memtree.blocks(obj)}

    def after(s, failed):
        # The temporary context is gone and the record unchanged.
        assert memtree.blocks(s["obj"]) == s["blocks"]
        assert s["obj"].__ndr_pack__() == s["bytes"]

    # The temporary context, then the encoder's buffer and its growth.
    failures, n = walk(Case(setup=setup, failure=NDR, after=after,
                            run=lambda s: s["obj"].__ndr_pack__(),
                            subjects=lambda s: [s["obj"]]))
    assert failures == list(range(1, n)) and n >= 3


ENCODINGS = {name: make().__ndr_pack__() for name, make in TOP_LEVEL.items()}


@pytest.mark.parametrize("name", TOP_LEVEL)
def test_unpack(name):
    cls = type(TOP_LEVEL[name]())
    blob = ENCODINGS[name]

    def after(s, failed):
        if failed:
            # What a failed decode left is overwritten by a good one.
            s["obj"].__ndr_unpack__(blob)
        assert s["obj"].__ndr_pack__() == blob

    failures, n = walk(Case(setup=state_of(obj=cls), failure=NDR,
                            run=lambda s: s["obj"].__ndr_unpack__(blob),
                            after=after))
    assert failures == list(range(1, n))


@pytest.mark.parametrize("make", TOP_LEVEL.values(), ids=TOP_LEVEL.keys())
def test_print(make):
    """The text's buffer fails with MemoryError; the hex of a long blob
    that cannot be allocated is a shorter line, not a failure."""
    def setup():
        obj = make()
        return {"obj": obj, "text": obj.__ndr_print__(),
                "blocks": memtree.blocks(obj)}

    def run(s):
        s["got"] = s["obj"].__ndr_print__()

    def after(s, failed):
        assert memtree.blocks(s["obj"]) == s["blocks"]
        if not failed:
            degraded = s["got"] != s["text"]
            assert not degraded or "out of memory for the hex" in s["got"]

    failures, _ = walk(Case(setup=setup, run=run, after=after,
                            subjects=lambda s: [s["obj"]]))
    assert failures[0] == 1


@pytest.mark.parametrize("level", [0, 1, 2, 3, 4])
def test_dump(level, capfd):
    def setup():
        return {"obj": make_ntacl(level) if level else xattr.NTACL()}

    # The temporary context, then the print context.
    failures, n = walk(Case(setup=setup, run=lambda s: s["obj"].dump()))
    assert (failures, n) == ([1, 2], 3)
    out = capfd.readouterr().out
    assert out.count("file : struct xattr_NTACL") == 1
