"""NDR blob methods: packing, unpacking and printing the top-level records."""
import gc
import subprocess
import sys
import textwrap

import pytest

import memtree
import xattr
from builders import LISTS, make_ea, make_sd, make_stream
from dosxattr_cli.samples import example_dosattrib
import contract
from records import DOSATTRIB_LEVEL3, EXAMPLE_SDDL
import vectors
from vectors import HOSTILE, VALID, VECTORS
from varnel.dcerpc import security

TOP_LEVEL = [
    xattr.DosAttrib, xattr.DOSATTRIB, xattr.DosEAs, xattr.kvs_xattrs,
    xattr.DosStreams, xattr.security_descriptor_hash_v2,
    xattr.security_descriptor_hash_v3, xattr.security_descriptor_hash_v4,
    xattr.NTACL,
]


def ndr_error(excinfo):
    """The (code, text) of a raised NDR error."""
    assert excinfo.type is RuntimeError
    code, text = excinfo.value.args
    assert isinstance(code, int) and isinstance(text, str)
    return code


def build(kind):
    """A populated record of each top-level type."""
    if kind is xattr.DosAttrib:
        return example_dosattrib()
    if kind is xattr.DOSATTRIB:
        info = xattr.DosInfo2Old()
        info.flags = 7
        info.attrib = 0x21
        info.write_time = 42
        info.name = "stream:name"
        rec = xattr.DOSATTRIB()
        rec.attrib_hex = "0x21"
        rec.version = 2
        rec.info = info
        return rec
    if kind is xattr.DosEAs:
        rec = xattr.DosEAs()
        rec.eas = [make_ea("user.a", b"\x00\x01"), make_ea("user.b", b"")]
        rec.num_eas = 2
        return rec
    if kind is xattr.kvs_xattrs:
        rec = xattr.kvs_xattrs()
        rec.eas = [make_ea("k1", b"v1"), make_ea("k2", b"\xff" * 9)]
        rec.num_eas = 2
        return rec
    if kind is xattr.DosStreams:
        rec = xattr.DosStreams()
        rec.streams = [make_stream(":s1:$DATA", 5, flags=1, alloc_size=4096),
                       make_stream(":s2", 0, flags=1, alloc_size=4096)]
        rec.num_streams = 2
        return rec
    if kind is xattr.security_descriptor_hash_v2:
        rec = kind()
        rec.sd = make_sd()
        rec.hash = list(range(16))
        return rec
    if kind is xattr.security_descriptor_hash_v3:
        rec = kind()
        rec.sd = make_sd()
        rec.hash_type = 1
        rec.hash = list(range(64))
        return rec
    if kind is xattr.security_descriptor_hash_v4:
        rec = kind()
        rec.sd = make_sd()
        rec.hash_type = 1
        rec.hash = list(range(64))
        rec.description = "posix_acl"
        rec.time = 130_000_000_000_000_000
        rec.sys_acl_hash = [255 - i for i in range(64)]
        return rec
    if kind is xattr.NTACL:
        rec = xattr.NTACL()
        rec.version = 4
        rec.info = build(xattr.security_descriptor_hash_v4)
        return rec
    raise AssertionError(kind)


def fields(obj):
    """The attribute values of a record, nested records flattened."""
    if obj is None or isinstance(obj, (int, str, bytes)):
        return obj
    if isinstance(obj, list):
        return [fields(item) for item in obj]
    out = {}
    for name in type(obj).__dict__:
        if name.startswith("_"):
            continue
        value = getattr(obj, name)
        out[name] = fields(value)
    if isinstance(obj, security.descriptor):
        out = {"revision": obj.revision, "type": obj.type & ~0x8000}
    return out


@pytest.mark.parametrize("kind", TOP_LEVEL, ids=lambda k: k.__name__)
def test_round_trip(kind):
    rec = build(kind)
    data = rec.__ndr_pack__()
    assert isinstance(data, bytes)
    copy = kind()
    assert copy.__ndr_unpack__(data) is None
    assert fields(copy) == fields(rec)
    assert copy.__ndr_pack__() == data


def dosattrib_zq(level, attrib_hex):
    info = xattr.DosInfo5() if level == 5 else xattr.DosInfo3()
    info.valid_flags = 0x11
    info.attrib = 0x21 if level == 3 else 0x20
    info.create_time = 0x01D0000000000000
    if level == 3:
        info.size = 0x0102030405060708
        info.alloc_size = 4096
    rec = xattr.DOSATTRIB()
    if attrib_hex is not None:
        rec.attrib_hex = attrib_hex
    rec.version = level
    rec.info = info
    return rec


def ntacl_level3():
    h = xattr.security_descriptor_hash_v3()
    h.sd = security.descriptor.from_sddl(EXAMPLE_SDDL)
    h.hash_type = 1
    h.hash = list(range(64))
    rec = xattr.NTACL()
    rec.version = 3
    rec.info = h
    return rec


def doseas_one():
    rec = xattr.DosEAs()
    rec.eas = [make_ea("a", b"\x00\x01")]
    rec.num_eas = 1
    return rec


WORKED_EXAMPLES = [
    ("DosAttrib level 3", example_dosattrib, "dosattrib-level3"),
    ("DOSATTRIB level 3", lambda: dosattrib_zq(3, "0x21"),
     "dosattrib-zq-level3"),
    ("DOSATTRIB level 5", lambda: dosattrib_zq(5, ""), "dosattrib-zq-level5"),
    # a string never set packs as the empty text
    ("DOSATTRIB level 5, no text", lambda: dosattrib_zq(5, None),
     "dosattrib-zq-level5"),
    ("DosEAs", doseas_one, "doseas-one"),
    ("NTACL level 3", ntacl_level3, "ntacl-level3"),
    ("descriptor", lambda: security.descriptor.from_sddl(EXAMPLE_SDDL),
     "descriptor-alone"),
]


@pytest.mark.parametrize("make, name", [w[1:] for w in WORKED_EXAMPLES],
                         ids=[w[0] for w in WORKED_EXAMPLES])
def test_worked_examples_both_ways(make, name):
    data = VECTORS[name].data
    rec = make()
    assert rec.__ndr_pack__() == data
    back = type(rec)()
    back.__ndr_unpack__(data)
    assert back.__ndr_pack__() == data


@pytest.mark.parametrize("vector", VALID.values(), ids=VALID)
def test_vectors_decode_to_their_fields(vector):
    rec = vectors.decode(vector)
    vectors.check_fields(rec, vector)
    assert rec.__ndr_pack__() == vector.data


def test_decoded_strings_are_never_none():
    """A string never set reads None; packed and unpacked, it reads ""."""
    rec = xattr.DosStreams()
    stream = xattr.DosStream()
    assert stream.name is None
    rec.streams = [stream]
    rec.num_streams = 1
    back = xattr.DosStreams()
    back.__ndr_unpack__(rec.__ndr_pack__())
    assert back.streams[0].name == ""
    v4 = xattr.security_descriptor_hash_v4()
    assert v4.description is None
    back_v4 = xattr.security_descriptor_hash_v4()
    back_v4.__ndr_unpack__(v4.__ndr_pack__())
    assert back_v4.description == ""


def test_descriptor_offsets_count_from_the_record():
    rec = xattr.security_descriptor_hash_v2()
    rec.sd = security.descriptor.from_sddl("O:SY")
    data = rec.__ndr_pack__()
    # referent, 16 hash bytes, then the self-relative form with no count
    assert data[:4] == b"\x00\x00\x02\x00"
    assert data[20:24] == bytes([1, 0, 0x00, 0x80])
    assert data[24:28] == (40).to_bytes(4, "little")  # owner, from byte 0
    assert data[40:] == bytes.fromhex("0101000000000005 12000000")
    back = xattr.security_descriptor_hash_v2()
    back.__ndr_unpack__(data)
    assert back.sd.as_sddl() == "O:SY"


@pytest.mark.parametrize("kind", TOP_LEVEL, ids=lambda k: k.__name__)
def test_every_truncation_fails(kind):
    """Every cut input is refused, but for one that lacks only some of the
    record's final padding: that one decodes to the same record."""
    data = build(kind).__ndr_pack__()
    for n in range(len(data)):
        rec = kind()
        try:
            rec.__ndr_unpack__(data[:n])
        except RuntimeError as exc:
            code, text = exc.args
            assert isinstance(code, int) and isinstance(text, str)
        else:
            assert len(data) - n < 4, n
            assert rec.__ndr_pack__() == data


def padded(kind):
    """The record of `kind` whose encoding ends in the most final padding
    its layout allows, and that padding's length: a string or a blob's
    bytes last, a security descriptor's fixed part or none."""
    if kind in (xattr.DosAttrib, xattr.DOSATTRIB):
        rec = build(xattr.DOSATTRIB)
        rec.info.name = "name"  # 5 bytes after an aligned offset
        if kind is xattr.DosAttrib:
            copy = xattr.DosAttrib()
            copy.version, copy.info = rec.version, rec.info
            rec = copy
        return rec, 3
    if kind in (xattr.DosEAs, xattr.kvs_xattrs):
        rec = build(kind)
        rec.eas = [make_ea("user.a", b"\x00\x01"), make_ea("user.b", b"x")]
        return rec, 3
    if kind is xattr.DosStreams:
        # Names too short for the streams to fill even their fewest bytes
        # once the last one's padding is cut.
        rec = build(kind)
        rec.streams = [make_stream(":s1", 5, flags=1, alloc_size=4096),
                       make_stream(":a", 0, flags=1, alloc_size=4096)]
        return rec, 1
    if kind is xattr.security_descriptor_hash_v3:
        rec = build(kind)
        rec.sd = None  # the 2 bytes after hash[64] end it
        return rec, 2
    if kind is xattr.NTACL:
        rec = ntacl_level3()
        rec.info.sd = None
        return rec, 2
    return build(kind), 0  # ends with a descriptor's fixed part


@pytest.mark.parametrize("kind", TOP_LEVEL, ids=lambda k: k.__name__)
def test_input_may_end_anywhere_in_the_final_padding(kind):
    rec, pad = padded(kind)
    data = rec.__ndr_pack__()
    assert len(data) % 4 == 0 and data[len(data) - pad:] == bytes(pad)
    for n in range(len(data) - pad, len(data) + 1):
        copy = kind()
        copy.__ndr_unpack__(data[:n])
        assert copy.__ndr_pack__() == data, n
    with pytest.raises(RuntimeError):
        kind().__ndr_unpack__(data[:len(data) - pad - 1])


@pytest.mark.parametrize("allow, ok", [
    (None, False), (0, False), (False, False), (True, True), (1, True),
])
def test_trailing_bytes(allow, ok):
    data = DOSATTRIB_LEVEL3 + b"\x00\x00\x00\x00"
    rec = xattr.DosAttrib()
    kwargs = {} if allow is None else {"allow_remaining": allow}
    if ok:
        rec.__ndr_unpack__(data, **kwargs)
        assert rec.info.attrib == 0x20
    else:
        with pytest.raises(RuntimeError) as excinfo:
            rec.__ndr_unpack__(data, **kwargs)
        ndr_error(excinfo)


def test_unpack_arguments():
    rec = xattr.DosAttrib()
    rec.__ndr_unpack__(data_blob=DOSATTRIB_LEVEL3)
    assert rec.version == 3
    with pytest.raises(TypeError):
        rec.__ndr_unpack__(DOSATTRIB_LEVEL3.decode("latin-1"))
    with pytest.raises(TypeError):
        rec.__ndr_unpack__()


class BytesSub(bytes):
    pass


@pytest.mark.parametrize("args, kwargs", [
    ((DOSATTRIB_LEVEL3,), {}),
    ((DOSATTRIB_LEVEL3 + b"xx", True), {}),
    ((DOSATTRIB_LEVEL3 + b"xx",), {"allow_remaining": 1}),
    ((), {"data_blob": DOSATTRIB_LEVEL3, "allow_remaining": False}),
    ((BytesSub(DOSATTRIB_LEVEL3),), {}),
])
def test_unpack_accepts(args, kwargs):
    rec = xattr.DosAttrib()
    rec.__ndr_unpack__(*args, **kwargs)
    assert rec.version == 3 and rec.info.attrib == 0x20


@pytest.mark.parametrize("args, kwargs, message", [
    ((DOSATTRIB_LEVEL3, True, True), {}, "at most 2 arguments"),
    ((bytearray(DOSATTRIB_LEVEL3),), {}, "read-only bytes-like object"),
    ((memoryview(DOSATTRIB_LEVEL3),), {}, "read-only bytes-like object"),
    ((DOSATTRIB_LEVEL3,), {"data_blob": DOSATTRIB_LEVEL3},
     "given by name"),
    ((DOSATTRIB_LEVEL3,), {"bogus": 1}, "keyword argument.*'bogus'|'bogus'.*"
     "keyword argument"),
    ((), {"allow_remaining": True}, "data_blob"),
])
def test_unpack_refuses(args, kwargs, message):
    for rec in (xattr.DosAttrib(), security.descriptor()):
        with pytest.raises(TypeError, match=message):
            rec.__ndr_unpack__(*args, **kwargs)


def test_allow_remaining_truth_error_decodes_nothing():
    class Bad:
        def __bool__(self):
            raise ValueError("no truth")

    rec = xattr.DosAttrib()
    with pytest.raises(ValueError, match="no truth"):
        rec.__ndr_unpack__(DOSATTRIB_LEVEL3, Bad())
    assert rec.version == 0


@pytest.mark.parametrize("vector", HOSTILE.values(), ids=HOSTILE)
def test_hostile_input_raises_its_ndr_error(vector):
    rec = vectors.record_class(vector.record)()
    if vector.error == "NDR_ERR_SUCCESS":
        rec.__ndr_unpack__(vector.data)  # a bound just within the rules
    else:
        with pytest.raises(RuntimeError) as excinfo:
            rec.__ndr_unpack__(vector.data)
        ndr_error(excinfo)
        assert excinfo.value.args == contract.NDR_ERRORS[vector.error]
    # a failed decode leaves a record that is safe to read, pack and print
    for attr in type(rec).__dict__:
        if not attr.startswith("_"):
            try:
                getattr(rec, attr)
            except TypeError:
                pass  # a union at a level without an arm
    try:
        rec.__ndr_pack__()
    except RuntimeError:
        pass
    assert isinstance(rec.__ndr_print__(), str)


def test_pack_level_without_arm_raises():
    rec = xattr.DosAttrib()
    with pytest.raises(RuntimeError) as excinfo:
        rec.__ndr_pack__()
    ndr_error(excinfo)


def test_pack_count_beyond_array_raises():
    rec = xattr.DosEAs()
    rec.eas = [make_ea("a", b"1")]
    rec.num_eas = 2
    with pytest.raises(RuntimeError) as excinfo:
        rec.__ndr_pack__()
    ndr_error(excinfo)


def test_pack_record_of_another_class_raises():
    rec = xattr.NTACL()
    rec.version = 2
    rec.info = build(xattr.security_descriptor_hash_v2)
    rec.version = 3
    with pytest.raises(RuntimeError) as excinfo:
        rec.__ndr_pack__()
    ndr_error(excinfo)


@pytest.mark.parametrize("kind", ["DosEAs", "kvs_xattrs", "DosStreams"])
def test_decoded_list_elements_stay_apart_and_outlive_the_record(kind):
    # The decoded strings and blobs of a list share memory: a write to one
    # element must not reach its neighbours, and an element's view keeps
    # all of it once the record is gone.
    make = make_stream if kind == "DosStreams" else make_ea
    field, count = LISTS[getattr(xattr, kind)]
    rec = getattr(xattr, kind)()
    items = [make(f"name{i}", **({} if kind == "DosStreams"
                                 else {"value": bytes([i]) * (i + 1)}))
             for i in range(3)]
    setattr(rec, field, items)
    setattr(rec, count, 3)
    back = getattr(xattr, kind)()
    back.__ndr_unpack__(rec.__ndr_pack__())
    middle = getattr(back, field)[1]
    middle.name = "a much longer name than the one decoded"
    if kind != "DosStreams":
        middle.value = b"\xff" * 100
    first, _, last = getattr(back, field)
    del back, rec
    gc.collect()
    assert (first.name, last.name) == ("name0", "name2")
    assert middle.name == "a much longer name than the one decoded"
    if kind != "DosStreams":
        assert (first.value, last.value) == (b"\x00", b"\x02" * 3)
        assert middle.value == b"\xff" * 100


def test_view_packs_and_unpacks():
    ntacl = build(xattr.NTACL)
    view = ntacl.info
    data = view.__ndr_pack__()
    other = xattr.security_descriptor_hash_v4()
    other.__ndr_unpack__(data)
    assert other.description == "posix_acl"
    packed = build(xattr.security_descriptor_hash_v4).__ndr_pack__()
    view.__ndr_unpack__(packed)
    assert ntacl.info.description == "posix_acl"


def test_null_arrays_round_trip():
    rec = xattr.DosEAs()
    rec.num_eas = 3  # a null array with a count is legal
    back = xattr.DosEAs()
    back.__ndr_unpack__(rec.__ndr_pack__())
    assert back.num_eas == 3 and back.eas is None


def test_print_text():
    text = build(xattr.DOSATTRIB).__ndr_print__()
    assert isinstance(text, str)
    assert "xattr_DOSATTRIB" in text
    assert '"stream:name"' in text
    assert "    " in text
    assert isinstance(xattr.NTACL().__ndr_print__(), str)


def test_unpack_leaves_memory_in_the_object_only():
    gc.collect()
    before = memtree.live_blocks()
    rec = build(xattr.NTACL)
    data = rec.__ndr_pack__()
    del rec
    for _ in range(3):
        r = xattr.NTACL()
        r.__ndr_unpack__(data)
        r.__ndr_print__()
        del r
    gc.collect()
    assert memtree.live_blocks() == before


DUMP_SCRIPT = textwrap.dedent("""
    import io, sys
    import xattr
    from varnel.dcerpc import security
    n = xattr.NTACL()
    n.version = 1
    sd = security.descriptor()
    sd.revision = 1
    sd.type = 4
    n.info = sd
    sys.stdout = io.StringIO()  # the dump does not go through sys.stdout
    assert n.dump() is None
    captured = sys.stdout.getvalue()
    sys.stdout = sys.__stdout__
    assert captured == "", captured
    try:
        n.dump(1)
    except TypeError:
        pass
    else:
        raise AssertionError("dump took an argument")
""")


def test_dump_writes_to_the_process_stdout():
    out = subprocess.run([sys.executable, "-c", DUMP_SCRIPT],
                         capture_output=True, text=True, check=True).stdout
    lines = out.splitlines()
    assert lines, out
    assert not lines[0].startswith(" ")
    assert any(line.startswith("    ") for line in lines)
    assert all((len(line) - len(line.lstrip(" "))) % 4 == 0 for line in lines)
    expected = xattr.NTACL()
    expected.version = 1
    expected.info = make_sd()
    # the dump and __ndr_print__ come from the same print routines
    assert out.splitlines()[1:] == expected.__ndr_print__().splitlines()[1:]
