"""The tool's extension _fast through dosxattr_cli.fast: decoding
hostile bytes, its JSON entries against its decoded dicts as render
writes them, its dates, its reads, its listing, and the JSON encoder
against the standard library's.  What the whole command writes is kept
in the golden files (test_cli_golden.py)."""
import datetime
import json
import os
import random
import subprocess
import sys

import pytest

import corpus as golden
import xattr
from corpus import EAS, LEGACY, NTACL, STREAM, STREAMS, ZQ
from builders import make_container, make_info
from dosxattr_cli import _fast, fast, records, render
from varnel.dcerpc import security

T2024 = golden.T2024
BEYOND_9999 = golden.BEYOND_9999
CONDITIONAL = golden.CONDITIONAL


def corpus():
    """(attribute, bytes) of every sound record of the golden corpus."""
    return [(name, data) for _, items in golden.groups()[:3]
            for _, blobs in items for name, data in blobs.items()
            if not name.startswith(STREAM)]


def mutations(data, rnd, count):
    """Truncations, extensions, flipped bits and overwritten bytes."""
    yield data[:-1]
    yield data + b"\0"
    yield b""
    for _ in range(count):
        out = bytearray(data)
        choice = rnd.randrange(4)
        if choice == 0 and out:
            del out[rnd.randrange(len(out)):]
        elif choice == 1 and out:
            out[rnd.randrange(len(out))] ^= 1 << rnd.randrange(8)
        elif choice == 2 and out:
            at = rnd.randrange(len(out))
            out[at:at + 4] = rnd.randbytes(4)
        else:
            out += rnd.randbytes(rnd.randrange(1, 9))
        yield bytes(out)


def test_hostile_bytes_decode_or_fail_in_one_line(live_blocks):
    """Every cut, lengthened or changed record decodes to plain values or
    to one error, the same in the entry and in the errors."""
    rnd = random.Random(16)
    for name, data in corpus():
        for blob in (data, *mutations(data, rnd, 60)):
            entry, errors = fast.decode_all({name: blob})
            [rec] = entry.values()
            assert rec["attribute"] == name
            if errors:
                [(failed, exc)] = errors
                assert failed == name and "\n" not in exc.text
                assert rec == {"attribute": name, "error": exc.text,
                               "ndr_code": exc.code}
            json.dumps(entry)


def nttime_text(ticks):
    """The date of NTTIME, written independently of the extension."""
    if ticks == 0:
        return "1601-01-01T00:00:00Z"
    if ticks > BEYOND_9999 - 1:
        return None
    seconds, frac = divmod(ticks, 10_000_000)
    when = datetime.datetime(1601, 1, 1) + datetime.timedelta(
        seconds=seconds)
    text = when.isoformat()
    if frac:
        text += f".{frac:07d}".rstrip("0")
    return text + "Z"


def test_dates():
    rnd = random.Random(1601)
    days = 864_000_000_000
    # 1601-03-01 and the day before, 1604-02-29, the last instant with a
    # date and the first without.
    ticks = [0, 1, 10**7 - 1, 10**7, 58 * days, 59 * days,
             (365 * 3 + 59) * days + 1, T2024, BEYOND_9999 - 1, BEYOND_9999,
             2**64 - 1]
    ticks += [rnd.randrange(BEYOND_9999) for _ in range(2000)]
    for t in ticks:
        info = make_info(5, create_time=t)
        data = make_container(xattr.DOSATTRIB, 5, info).__ndr_pack__()
        info = fast.decode(ZQ, data)["info"]
        assert info["create_time_utc"] == nttime_text(t), t
        if info["create_time_utc"] is not None:
            assert records.parse_time(info["create_time_utc"]) == t


def test_roles_order_and_stream_data():
    records_of = {}
    for name, data in corpus():
        records_of.setdefault(name, data)
    blobs = {
        NTACL: records_of[NTACL], STREAM + "b:$DATA": b"12",
        LEGACY: records_of[LEGACY], EAS: b"\x05", ZQ: records_of[ZQ],
        STREAM + "a:$DATA": b"", "user.other": b"x",
        STREAMS: dict(golden.list_records())["streams"][STREAMS],
    }
    entry, errors = fast.decode_all(blobs)
    assert list(entry) == ["dos", "eas", "streams", "stream_data", "ntacl"]
    assert entry["dos"] == fast.decode(ZQ, records_of[ZQ])
    assert entry["stream_data"] == [
        {"attribute": STREAM + "b:$DATA", "size": 2},
        {"attribute": STREAM + "a:$DATA", "size": 0}]
    assert [(n, e.text, e.code) for n, e in errors] == \
        [(EAS, entry["eas"]["error"], 1)]
    assert fast.decode_all({}) == ({}, [])
    assert fast.decode_all({LEGACY: records_of[LEGACY]})[0]["dos"][
        "attribute"] == LEGACY


def test_conditions_show_in_the_descriptor():
    sd = security.descriptor.from_sddl(CONDITIONAL)
    blobs = {NTACL: make_container(xattr.NTACL, 1, sd).__ndr_pack__()}
    entry, _ = fast.decode_all(blobs)
    shown = ('O:BAG:BUD:(XA;;FA;;;AU;(@User.Department == "Finance"))'
             "(XD;;FW;;;WD;(Member_of {SID(BA)}))"
             'S:(RA;;;;;WD;("Secrecy",TU,0x0,3))')
    assert entry["ntacl"]["descriptor"]["sddl"] == shown
    assert json.loads(fast.json_entry(b"/t/f", "file", blobs))[
        "ntacl"]["descriptor"]["sddl"] == shown
    assert f"    descriptor: {shown}" in render.text(b"/t/f", "file", entry)
    # A condition that cannot be shown: the descriptor says why instead.
    sd.dacl.aces[1].body = b"artx\x80\x00\x00\x00"
    blobs = {NTACL: make_container(xattr.NTACL, 1, sd).__ndr_pack__()}
    entry, _ = fast.decode_all(blobs)
    assert entry["ntacl"]["descriptor"]["sddl_error"] == (
        "ValueError: ACE 1 of the DACL cannot be written in SDDL: its "
        "operators and operands do not form one expression")
    assert "(no SDDL: ValueError: ACE 1 of the DACL" in render.text(
        b"/t/f", "file", entry)


def dicts_json_entry(path, kind, blobs):
    """render.json_entry of the decoded dicts, and whether it words
    errors."""
    entry, errors = fast.decode_all(blobs)
    return render.json_entry(path, kind, entry), bool(errors)


def test_json_entries_written_in_c_are_those_of_the_dicts(live_blocks):
    """json_entry writes what render.json_entry writes of decode_all's
    dicts from the same blobs, or leaves the file to it (None) exactly
    where an error needs wording: a malformed record, a text or name that
    is not UTF-8; and where user.DOSATTRIB holds the text form, which only
    Python reads."""
    rnd = random.Random(25)
    for name, data in corpus():
        for blob in (data, *mutations(data, rnd, 60)):
            blobs = {name: blob, STREAM + "s:$DATA": b"12"}
            want, errors = dicts_json_entry(b"/t/f", "file", blobs)
            got = fast.json_entry(b"/t/f", "file", blobs)
            left = errors or records.text_form(name, blob) is not None
            assert got == (None if left else want), (name, blob.hex())
    odd = {STREAM + "\udcff:$DATA": b"",
           EAS: dict(golden.list_records())["eas"][EAS]}
    for path, blobs in ((b"/t/odd-\xff", {}), (b"/t/f", odd)):
        assert fast.json_entry(path, "file", blobs) is None
    for path in (b"/t/" + "caf\u00e9 \U0001f600".encode(), b"/t/n\nl\x00"):
        assert fast.json_entry(path, "fifo", {}) == \
            dicts_json_entry(path, "fifo", {})[0]


def test_listing_is_that_of_scandir(tmp_path):
    """Names in byte order (not UTF-8 ones and a listing larger than one
    read of the kernel's among them), "." and ".." left out, each with
    whether the walk is to open it itself."""
    names = [b"b", b"a", b"\xff-odd", b"a\xc3\xa9", b"A", b"-", b".hidden"]
    names += [b"n%05d" % i for i in range(1500)]
    top = os.fsencode(tmp_path)
    for name in names:
        open(top + b"/" + name, "w").close()
    os.mkdir(top + b"/dir")
    os.symlink(b"dir", top + b"/link")
    os.mkfifo(top + b"/fifo")
    fd = os.open(tmp_path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        got = _fast.listing(fd)
    finally:
        os.close(fd)
    with os.scandir(top) as it:
        want = sorted((e.name, e.is_dir(follow_symlinks=False)) for e in it)
    assert got == want
    fd = os.open(top + b"/a", os.O_RDONLY)
    try:
        with pytest.raises(NotADirectoryError):
            _fast.listing(fd)
    finally:
        os.close(fd)


def test_json_entries_leave_what_needs_wording(folder):
    """json_entries joins the entries it writes (ASCII bytes) and gives
    back, in place, the indexes of the files it cannot write without a
    word: gone, a directory, on another filesystem than the one asked
    for."""
    for name in ("a", "b", "d", "e"):
        (folder / name).touch()
    (folder / "c").mkdir()
    os.setxattr(folder / "e", EAS, b"\x05")  # malformed
    prefix = os.fsencode(folder)
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        names = [b"a", b"gone", b"b", b"c", b"d", b"e"]
        got = fast.json_entries(fd, prefix, names, None, "|")
        device = os.fstat(fd).st_dev
        elsewhere = fast.json_entries(fd, prefix, [b"a"], device + 1, "|")
        here = fast.json_entries(fd, prefix, [b"a"], device, "|")
    finally:
        os.close(fd)
    entry = {n: dicts_json_entry(prefix + b"/" + n, "file", {})[0].encode()
             for n in (b"a", b"b", b"d")}
    assert got == [entry[b"a"], 1, entry[b"b"], 3, entry[b"d"], 5]
    assert elsewhere == [0] and here == [entry[b"a"]]
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        assert fast.json_entries(fd, prefix + b"/", [b"a", b"b"], None,
                                 ",\n") == [entry[b"a"] + b",\n" + entry[b"b"]]
    finally:
        os.close(fd)


def test_inventory_rows_read_in_c_are_those_of_the_dicts(folder):
    """inventory_files gives the columns that inventory._dos and _list
    make of decode_all's dicts of the same file, or leaves the file to the
    Python path exactly where a record does not decode (or is the text
    form, which only Python reads): the corpus's records, cut, lengthened
    and changed; names to escape or not."""
    from dosxattr_cli import inventory
    rnd = random.Random(27)
    names = []
    for i, (name, data) in enumerate(corpus()):
        if not name.startswith("user."):
            continue
        for j, blob in enumerate((data, *mutations(data, rnd, 20))):
            tail = (" ", "\\", "\u00e9")[j % 3]  # as is, escaped, UTF-8
            names.append(f"f{i:02d}-{j:02d}{tail}".encode())
            (folder / os.fsdecode(names[-1])).touch()
            os.setxattr(folder / os.fsdecode(names[-1]), name, blob)
    names.sort()
    prefix = os.fsencode(folder)
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    try:
        got = _fast.inventory_files(fd, prefix, names, None)
    finally:
        os.close(fd)
    left = 0
    for k, (name, row) in enumerate(zip(names, got)):
        path = prefix + b"/" + name
        blobs = {n: os.getxattr(path, n) for n in os.listxattr(path)}
        entry, errors = fast.decode_all(blobs)
        if errors or any(records.text_form(n, b) is not None
                         for n, b in blobs.items()):
            assert row == k, (name, blobs)
            left += 1
            continue
        assert not isinstance(row, int), (name, blobs)
        # The text of a path that needs escaping is Python's to make.
        text = render.esc(path, True)
        plain = path.decode("utf-8", "surrogateescape") == text
        assert row[:3] == (path, text if plain else None, "file")
        assert row[9] == [r for r in records.ROLES if r in entry]
        assert row[10:25] == inventory._dos(entry.get("dos")) \
            + inventory._list(entry.get("eas"), "eas") \
            + inventory._list(entry.get("streams"), "streams"), name
    assert 0 < left < len(names)


ODD_TEXTS = ["plain", "", "caf\u00e9", "\U0001f600 astral", "del\x7f",
             "ctl\x00\x01\x1f\b\f\n\r\t", 'quote" back\\slash /',
             "\u2028\u2029\ufeff", "comma, colon: \"[{,:}]\""]


@pytest.mark.parametrize("ensure_ascii", [True, False])
def test_json_is_that_of_the_standard_library(ensure_ascii):
    encoder = fast.JSONEncoder(ensure_ascii=ensure_ascii,
                               check_circular=False)
    values = [
        {t: [t, {t: t}], "n": [0, -1, 2**64 - 1, True, False, None]}
        for t in ODD_TEXTS
    ] + [[], {}, [[], {}, [{}]], "x", 7, None,
         {"lone": "\udcff"},        # orjson refuses: the fallback writes it
         {"big": 2**64, "neg": -2**63 - 1}]
    for value in values:
        assert encoder.encode(value) == json.dumps(
            value, ensure_ascii=ensure_ascii), value


class Refused:
    """A finder that fails the import of orjson as `error` does."""

    def __init__(self, error):
        self.error = error

    def find_spec(self, name, path=None, target=None):
        if name == "orjson":
            raise self.error
        return None


class Failing:
    """An orjson whose dumps() fails as `error` does."""

    def __init__(self, error):
        self.error = error

    def dumps(self, obj):
        raise self.error


@pytest.mark.parametrize("error", [
    OSError(24, "Too many open files"), MemoryError(), ValueError("odd"),
], ids=lambda e: type(e).__name__)
def test_json_written_whatever_orjson_fails_with(monkeypatch, error):
    """An import of orjson that fails for another reason than its absence
    is tried again at the next encoding; the standard encoder writes the
    entries meanwhile, and those that orjson itself fails on."""
    value = {"a": [1, "\u00e9"]}
    encoder = fast.JSONEncoder()
    encoder.standard()
    monkeypatch.setattr(fast, "_ORJSON", fast._UNKNOWN)
    monkeypatch.delitem(sys.modules, "orjson", raising=False)
    monkeypatch.setattr(sys, "meta_path", [Refused(error), *sys.meta_path])
    assert encoder.encode(value) == json.dumps(value)
    assert fast._ORJSON is fast._UNKNOWN
    monkeypatch.setattr(fast, "_ORJSON", Failing(error))
    assert encoder.encode(value) == json.dumps(value)


def test_json_text_refuses_what_is_not_json_in_utf8():
    # The last two: ASCII output passes no other byte as it is, escaped
    # or outside a string.
    for bad in (b'"open', b'"\\', b'"\xff"', b'"\xc3"', b'"\xed\xa0\x80"',
                b'[\xc3\xa9]', b'"\\\xc3\xa9"'):
        with pytest.raises(ValueError):
            _fast.json_text(bad, True)
    assert _fast.json_text(b'{"a":[1,2]}', True) == '{"a": [1, 2]}'


# ------------------------------------------------------------- reading

def listed(path, follow):
    """The record and stream attributes of a file, read one by one."""
    return {name: os.getxattr(path, name, follow_symlinks=follow)
            for name in os.listxattr(path, follow_symlinks=follow)
            if records.role(name) is not None}


def test_reads_are_those_of_os(folder):
    path = folder / "f"
    path.touch()
    # More names than the first listing offered takes, and values larger
    # than the first read offers.
    # (ext4 keeps them all in one block of 4 KiB.)
    names = [f"{STREAM}{'s' * 40}{i:02d}:$DATA" for i in range(20)]
    for i, name in enumerate(names):
        os.setxattr(path, name, bytes([i]) * (i % 3))
    os.setxattr(path, EAS, b"e" * 1100)
    os.setxattr(path, "user.unrelated", b"u")
    link = folder / "link"
    link.symlink_to(path)
    for where, follow in ((path, True), (path, False), (link, True),
                          (link, False), (folder, True)):
        for reopen in (False, True):
            want = listed(where, follow)
            got = fast.read(os.fsencode(where), follow, reopen)
            assert list(got[0].items()) == list(want.items())
            assert got[1] == []
    assert len(fast.read(path, True)[0]) == 21
    with pytest.raises(FileNotFoundError):
        fast.read(folder / "missing", True)


# A chain of directories deeper than the limit of open files, each with a
# file, beside enough files for a pool: (limit, depth, files).
DEEP = (40, 50, 300)


def deep_tree(base):
    top = os.path.join(os.fsencode(base), b"deep")
    os.mkdir(top)
    for i in range(DEEP[2]):
        open(top + b"/z%03d" % i, "w").close()
    path = top
    for i in range(DEEP[1]):
        path += b"/d%02d" % i
        os.mkdir(path)
        open(path + b"/f", "w").close()
    return top


def limited(*args):
    def set_limit():
        import resource
        resource.setrlimit(resource.RLIMIT_NOFILE, (DEEP[0], DEEP[0]))
    return subprocess.run([sys.executable, "-m", "dosxattr_cli", *args],
                          capture_output=True, preexec_fn=set_limit)


def stuck(run):
    """The directory the walk could not go into for want of a handle."""
    lines = run.stderr.splitlines()
    assert run.returncode == 1 and len(lines) == 1, run.stderr
    assert lines[0].endswith(b"cannot walk into it: too many open files "
                             b"(a tree deeper than the limit of open "
                             b"files)")
    return lines[0].split(b": ")[1]


@pytest.mark.parametrize("args", [
    ("show", "-r", "--json", "-j", "1"), ("show", "-r", "--json", "-j", "3"),
    ("backup", "-r", "-j", "1"), ("backup", "-r", "-j", "3"),
], ids=" ".join)
def test_every_entry_at_the_open_files_limit(folder, args):
    """Where the walk runs out of handles, a lazy import (orjson, the
    standard encoder, base64, datetime, the pool's modules) or a worker's
    socket fails too: the entry is written the standard way all the same,
    and every file the walk reached has its entry."""
    top = deep_tree(folder)
    # Where the walk stops (the text needs no import), and records on the
    # last two directories only: nothing has needed the Python path's
    # JSON or decoding before.
    last = stuck(limited("show", "-r", "-j", "1", top))
    reached = last[len(top):].count(b"/")
    chain = [top + b"".join(b"/d%02d" % i for i in range(n + 1))
             for n in range(reached)]
    record = make_container(xattr.DOSATTRIB, 3,
                            make_info(3, attrib=0x20, create_time=T2024),
                            attrib_hex="0x20").__ndr_pack__()
    for path in chain[-2:]:
        os.setxattr(path, ZQ, record)
    run = limited(*args, top)
    assert b"internal error" not in run.stderr, run.stderr
    assert b"Traceback" not in run.stderr, run.stderr
    assert stuck(run) == last
    if args[0] == "show":
        entries = json.loads(run.stdout)
        want = {top, *(top + b"/z%03d" % i for i in range(DEEP[2])),
                *chain, *(d + b"/f" for d in chain[:-1])}
    else:
        header, *lines = run.stdout.splitlines()
        assert json.loads(header)["header"] == "dosxattr backup"
        entries = [json.loads(line) for line in lines]
        want = set(chain[-2:])
    assert {os.fsencode(e["path"]) for e in entries} == want


@pytest.mark.parametrize("size", [0, 172, 4096, 4097, 65536])
@pytest.mark.parametrize("own", [False, True])
def test_one_attribute_of_a_handle(tmp_path, size, own):
    """attribute() gives os.getxattr's bytes whatever their size, through
    a handle's /proc path or a descriptor of its own; None when absent.
    (Values beyond a block need a filesystem that takes them: tmpfs.)"""
    value = bytes(random.Random(size).randrange(256) for _ in range(size))
    for where in (tmp_path, "/dev/shm"):
        path = os.path.join(where, f"attribute-{os.getpid()}")
        open(path, "w").close()
        try:
            os.setxattr(path, "user.test", value)
            break
        except OSError:
            os.unlink(path)
    else:
        pytest.skip(f"no filesystem here takes a user.* value of {size}")
    fd = os.open(path, os.O_RDONLY if own else os.O_PATH)
    try:
        assert _fast.attribute(fd, "user.test", own) == value
        assert _fast.attribute(fd, "user.none", own) is None
    finally:
        os.close(fd)
        os.unlink(path)
    with pytest.raises(OSError):
        _fast.attribute(fd, "user.test", own)
