"""The tool's extension _fast under hostile callers: every entry point
called from several threads at once, and with callbacks (__len__,
__fspath__, __bool__, __eq__, fileno(), iterators) that raise, free what
the call holds, or let another thread run.  Each call gives its own
result or the callback's own exception; the sanitizer build checks that
no freed or foreign memory is touched meanwhile."""
import json
import os
import subprocess
import sys
import threading

import pytest

import xattr
from builders import make_container, make_ea, make_info, make_list
from dosxattr_cli import _fast, fast, records

ZQ = xattr.XATTR_DOSATTRIB_NAME_ZQ
EAS = xattr.XATTR_DOSEAS_NAME
STREAM = xattr.XATTR_DOSSTREAM_PREFIX

DOS = make_container(xattr.DOSATTRIB, 3, make_info(3, attrib=0x20),
                     attrib_hex="0x20").__ndr_pack__()
EA_LIST = make_list(xattr.DosEAs, [make_ea("comment", b"text")]).__ndr_pack__()


@pytest.fixture
def folder(tmp_path):
    """Files carrying records, in a directory with a long path: a path
    buffer shared between threads would grow and move under them."""
    deep = tmp_path / ("d" * 200) / ("e" * 200)
    deep.mkdir(parents=True)
    for i in range(24):
        f = deep / f"f{i:02}"
        f.touch()
        try:
            os.setxattr(f, ZQ, DOS)
            os.setxattr(f, EAS, EA_LIST)
        except OSError as exc:
            pytest.skip(f"no user.* attributes here: {exc.strerror}")
    return deep


class Switching:
    """Lets the other threads run often, for the length of a test."""

    def __enter__(self):
        self.interval = sys.getswitchinterval()
        sys.setswitchinterval(1e-6)

    def __exit__(self, *exc):
        sys.setswitchinterval(self.interval)


def run_threads(*targets):
    """Runs each target in its own thread, all at once; re-raises the
    first failure."""
    failures = []
    start = threading.Barrier(len(targets))

    def guarded(target):
        try:
            start.wait()
            target()
        except BaseException as exc:  # noqa: B036, reported below
            failures.append(exc)

    threads = [threading.Thread(target=guarded, args=(t,)) for t in targets]
    with Switching():
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    if failures:
        raise failures[0]


def test_every_entry_point_from_threads_at_once(folder):
    """Each thread's json_entries() writes its own prefix and its own
    files, as valid JSON, while the others read, decode, list and write."""
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    names = sorted(os.listdir(os.fsencode(folder)))
    blobs = {ZQ: DOS, EAS: EA_LIST, STREAM + "s:$DATA": b"12"}
    want_entry = fast.json_entry(b"/x", "file", blobs)
    want_decoded = _fast.decode_all(blobs)
    compact = json.dumps(want_decoded[0], separators=(",", ":")).encode()

    def entries(tag):
        def work():
            # The prefix need not be the real path: it is what is written.
            prefix = os.fsencode(folder) + b"/" + tag * (300 + len(tag))
            for _ in range(15):
                pieces = _fast.json_entries(fd, prefix, names, None, ",")
                assert all(isinstance(p, bytes) for p in pieces)
                got = json.loads(b"[" + b",".join(pieces) + b"]")
                assert [e["path"] for e in got] == \
                    [(prefix + b"/" + n).decode() for n in names]
                assert all(e["dos"]["info"]["attrib"] == 0x20 for e in got)
        return work

    def others():
        path = os.fsencode(folder / "f00")
        for _ in range(60):
            found, failed = _fast.read(path, True, True)
            assert found == {ZQ: DOS, EAS: EA_LIST} and failed == []
            assert _fast.decode_all(blobs) == want_decoded
            assert _fast.json_entry(b"/x", "file", blobs) == want_entry
            listed = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
            try:  # a listing reads on from the handle's offset
                assert [n for n, _ in _fast.listing(listed)] == names
            finally:
                os.close(listed)
            assert json.loads(_fast.json_text(compact, True)) == \
                want_decoded[0]

    try:
        run_threads(entries(b"a"), entries(b"bb"), entries(b"ccc"), others,
                    others)
    finally:
        os.close(fd)


def test_names_replaced_while_the_files_are_read(folder):
    """A thread rebinding the items of the list that json_entries reads
    frees the bytes it was given: the call keeps what it uses alive."""
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    originals = sorted(os.listdir(os.fsencode(folder)))
    names = list(originals)
    done = threading.Event()
    prefix = os.fsencode(folder)

    def entries():
        try:
            for _ in range(40):
                for piece in _fast.json_entries(fd, prefix, names, None, ","):
                    if isinstance(piece, bytes):
                        for e in json.loads(b"[" + piece + b"]"):
                            assert os.fsencode(e["path"]).startswith(prefix)
        finally:
            done.set()

    def rebind():
        i = 0
        while not done.is_set():
            k = i % len(names)
            # A new object each time: the one replaced is freed.
            names[k] = b"".join([originals[k][:1], originals[k][1:]])
            i += 1

    try:
        run_threads(entries, rebind)
    finally:
        os.close(fd)


def fresh(text):
    """A str of its own (not interned), freed with its last holder."""
    return "".join(list(text))


class Len:
    """A value whose len() runs `action` first."""

    def __init__(self, action, size=2):
        self.action, self.size = action, size

    def __len__(self):
        self.action()
        return self.size


def test_decode_all_when_a_length_changes_the_dict():
    """len() of a stream's data runs Python code: a dict emptied by it
    frees the key being stored (an error, as iterating a changed dict
    is); one left alone gives the stream's size."""
    blobs = {}
    blobs[fresh(STREAM + "a:$DATA")] = Len(lambda: blobs.clear())
    with pytest.raises(RuntimeError, match="changed size"):
        _fast.decode_all(blobs)

    blobs = {fresh(STREAM + "a:$DATA"): None}
    blobs[fresh(STREAM + "a:$DATA")] = Len(lambda: blobs.update(
        {fresh(STREAM + "a:$DATA"): b"x"}), size=5)
    entry, errors = _fast.decode_all(blobs)
    assert entry["stream_data"] == [
        {"attribute": STREAM + "a:$DATA", "size": 5}] and errors == []


@pytest.mark.parametrize("error", [ZeroDivisionError, MemoryError,
                                   KeyboardInterrupt])
def test_decode_all_gives_a_lengths_own_error(error):
    def fail():
        raise error("from __len__")
    with pytest.raises(error, match="from __len__"):
        _fast.decode_all({ZQ: DOS, STREAM + "a:$DATA": Len(fail)})


def test_decode_all_with_a_key_that_empties_the_dict():
    """A key equal in hash to a record's name is compared with it: its
    __eq__ runs while the record is looked up."""
    class Key:
        def __hash__(self):
            return hash(ZQ)

        def __eq__(self, other):
            blobs.clear()
            return False

    blobs = {Key(): b"", EAS: bytearray(EA_LIST),
             fresh(STREAM + "s:$DATA"): b"12"}
    entry, errors = _fast.decode_all(blobs)
    assert errors == [] and "dos" not in entry


def test_two_undecodable_texts_raise_the_first_error():
    """Both texts of a level-2 DOSATTRIB not UTF-8: the error is the first
    one's (attrib_hex, read first), not an error about the second call."""
    data = make_container(xattr.DOSATTRIB, 2,
                          make_info(2, name=b"\xff\xfe"),
                          attrib_hex=b"0x\xc3").__ndr_pack__()
    got = _fast.decode_all({ZQ: data})
    assert got[0] == {"dos": {"attribute": ZQ, "error": got[1][0][1],
                              "ndr_code": None}}
    assert got[1] == [(ZQ, "UnicodeDecodeError: 'utf-8' codec can't decode "
                       "byte 0xc3 in position 2: unexpected end of data",
                       None)]


class Path:
    """A path-like object whose __fspath__ runs `action` first."""

    def __init__(self, path, action):
        self.path, self.action = path, action

    def __fspath__(self):
        self.action()
        return self.path


class Truth:
    def __init__(self, action):
        self.action = action

    def __bool__(self):
        return self.action()


def raising():
    raise ZeroDivisionError("from a callback")


def test_callbacks_of_read_listing_and_json_text(folder):
    """Each callback's own exception comes back; one that lets other
    threads call the same entry point meanwhile changes nothing."""
    path = os.fsencode(folder / "f00")
    want = ({ZQ: DOS, EAS: EA_LIST}, [])
    for args in ((Path(path, raising), True), (path, Truth(raising)),
                 (path, True, Truth(raising))):
        with pytest.raises(ZeroDivisionError):
            _fast.read(*args)

    def meanwhile():
        # Other threads' reads, in the middle of this one's.
        run_threads(*[lambda: _fast.read(os.fsencode(folder / "f01"), True)]
                    * 3)
        return True

    assert _fast.read(Path(path, meanwhile), Truth(meanwhile),
                      Truth(meanwhile)) == want
    with pytest.raises(ZeroDivisionError):
        _fast.json_text(b"{}", Truth(raising))
    assert _fast.json_text(b'{"a":1}', Truth(meanwhile)) == '{"a": 1}'

    class Handle:
        def __init__(self, fileno):
            self.fileno = fileno

    with pytest.raises(ZeroDivisionError):
        _fast.listing(Handle(raising))
    fd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    closed = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    os.close(closed)
    try:
        assert len(_fast.listing(Handle(lambda: meanwhile() and fd))) == 24
        with pytest.raises(OSError):
            _fast.listing(Handle(lambda: closed))
    finally:
        os.close(fd)


def test_json_entry_with_odd_blobs():
    """A dict subclass, a str subclass key, a bytes subclass value: the
    entry of what they hold; what is not text and bytes: the Python
    path's (None)."""
    class Blobs(dict):
        def items(self):
            raise AssertionError("not called")

    class Name(str):
        def __hash__(self):
            return hash(str(self))

    class Data(bytes):
        pass

    want = fast.json_entry(b"/x", "file", {ZQ: DOS})
    assert _fast.json_entry(b"/x", "file", Blobs({Name(ZQ): Data(DOS)})) == \
        want
    for blobs in ({ZQ: bytearray(DOS)}, {1: DOS}):
        assert _fast.json_entry(b"/x", "file", blobs) is None


CONFIGURE = r"""
import threading
from dosxattr_cli import _fast, records

def later(table, action):
    # A table whose iteration runs Python code: `action` first.
    def items():
        action()
        yield from table
    return items()

seen = []
def again():
    for call in (lambda: _fast.configure(*args()),
                 lambda: _fast.read("/", True),
                 lambda: _fast.decode_all({})):
        try:
            call()
        except RuntimeError as exc:
            seen.append(str(exc))

def elsewhere():
    t = threading.Thread(target=again)
    t.start()
    t.join()

def args(action=lambda: None):
    return ((records.DOS_NAMES + (records.EAS_NAME, records.STREAMS_NAME,
                                  records.NTACL_NAME)),
            records.STREAM_PREFIX,
            later(records.ATTRIBUTE_BITS, action),
            later(records.VALID_FLAGS, elsewhere),
            records.STREAM_FLAGS, records.SD_CONTROL, records.HASH_TYPES,
            records.ACE_TYPES, records.ACE_FLAGS, records.ACCESS_MASK)

_fast.configure(*args(again))
print(seen)
print(_fast.decode_all({})[0] == {})
"""


def test_configure_called_from_its_own_callbacks():
    """configure()'s tables may run Python code: a call of any entry
    point meanwhile, in its thread or another, is refused, and the first
    call completes."""
    out = subprocess.run([sys.executable, "-c", CONFIGURE], check=True,
                         capture_output=True, text=True).stdout.splitlines()
    running = "configure() is running"
    pending = "configure() was not called"
    assert out == [repr([running, pending, pending] * 2), "True"]
