"""dosxattr as root over trees that others own: walks that stay in the
tree while its owner swaps directories and files for links, hostile names
shown exactly and safely in every locale, backup and restore, the
recursive and reference writes, signals."""
import base64
import contextlib
import copy
import errno
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

import pytest

import xattr
from conftest import summary, without_summary
from builders import make_ea, make_info, make_list, make_stream, record
from dosxattr_cli import cli, reading, walk
from varnel.dcerpc import security

ZQ = xattr.XATTR_DOSATTRIB_NAME_ZQ
EAS = xattr.XATTR_DOSEAS_NAME
STREAMS = xattr.XATTR_DOSSTREAMS_NAME
STREAM = xattr.XATTR_DOSSTREAM_PREFIX
NTACL = xattr.XATTR_NTACL_NAME
SDDL = "O:BAG:BUD:(A;;FA;;;BA)"
NOBODY = 65534


def dos(attrib):
    info = make_info(3, valid_flags=1, attrib=attrib)
    return record(xattr.DOSATTRIB, version=3, info=info,
                  attrib_hex=f"0x{attrib:x}").__ndr_pack__()


def eas(**values):
    return make_list(xattr.DosEAs, [make_ea(k, v) for k, v in
                                    values.items()]).__ndr_pack__()


def streams(*names):
    return make_list(xattr.DosStreams, [
        make_stream(n, 3, alloc_size=4096) for n in names]).__ndr_pack__()


def ntacl(sddl=SDDL):
    return record(xattr.NTACL, version=1,
                  info=security.descriptor.from_sddl(sddl)).__ndr_pack__()


def command(*args, env=None, **kw):
    return subprocess.run([sys.executable, "-m", "dosxattr_cli", *args],
                          capture_output=True, env=env, **kw)


def attributes(path):
    """Every attribute of a file, not following a link."""
    return {n: os.getxattr(path, n, follow_symlinks=False)
            for n in os.listxattr(path, follow_symlinks=False)}


def snapshot(top):
    """Every attribute of every file below `top`, by path."""
    out = {top: attributes(top)}
    for folder, dirs, files in os.walk(top):
        for name in dirs + files:
            path = os.path.join(folder, name)
            out[path] = attributes(path)
    return out


@pytest.fixture
def shared():
    """A folder on a filesystem with user.* and security.* attributes,
    that an unprivileged user can reach; skips when not root."""
    if os.geteuid() != 0 or shutil.which("setpriv") is None:
        pytest.skip("needs root and setpriv")
    with tempfile.TemporaryDirectory() as d:
        os.chmod(d, 0o755)
        try:
            os.setxattr(d, "user.probe", b"1")
            os.setxattr(d, "security.probe", b"1")
        except OSError as exc:
            pytest.skip(f"no user.*/security.* attributes: {exc.strerror}")
        os.removexattr(d, "user.probe")
        os.removexattr(d, "security.probe")
        yield d


def outside_tree(base):
    """Files outside the tree, each marked: nothing of them may appear in
    output, nor change."""
    outside = os.path.join(base, "outside")
    os.makedirs(os.path.join(outside, "sub"))
    for path in (outside, os.path.join(outside, "sub"),
                 os.path.join(outside, "secret")):
        if not os.path.exists(path):
            open(path, "w").close()
        os.setxattr(path, ZQ, dos(0x4))
        os.setxattr(path, EAS, eas(mark=b"OUTSIDE-MARK"))
        os.setxattr(path, NTACL, ntacl("O:SYG:SYD:(A;;FA;;;SY)"))
    return outside


def owned_tree(base, dirs=4, files=70):
    """A tree that the unprivileged user owns, its files with records."""
    tree = os.path.join(base, "tree")
    os.mkdir(tree)
    for d in range(dirs):
        folder = os.path.join(tree, f"d{d}")
        os.mkdir(folder)
        for f in range(files):
            path = os.path.join(folder, f"f{f:02d}")
            open(path, "w").close()
            os.setxattr(path, ZQ, dos(0x20))
            os.setxattr(path, EAS, eas(mine=b"inside"))
    for folder, subdirs, names in os.walk(tree):
        for name in [folder] + [os.path.join(folder, n)
                                for n in subdirs + names]:
            os.chown(name, NOBODY, NOBODY)
    return tree


# The tree's owner, racing: each directory and one file of each in turn
# swapped for a link to the outside and back, as fast as it can.
RACER = r"""
import os, sys, time
tree, outside, stop = sys.argv[1], sys.argv[2], sys.argv[3]
swaps = 0
targets = []
for d in sorted(os.listdir(tree)):
    targets.append((os.path.join(tree, d), outside))
    targets.append((os.path.join(tree, d, "f05"),
                    os.path.join(outside, "secret")))
print("ready", flush=True)
while not os.path.exists(stop):
    for path, link in targets:
        try:
            os.rename(path, path + ".away")
        except OSError:
            continue
        os.symlink(link, path)
        swaps += 1
        time.sleep(0.0005)
        os.unlink(path)
        os.rename(path + ".away", path)
print(swaps)
"""


def unprivileged_python():
    """The command line of a Python that the unprivileged user can run
    (the racer needs no package), or skips."""
    user = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}",
            "--clear-groups"]
    for python in (sys.executable, shutil.which("python3"),
                   "/usr/bin/python3"):
        if python and subprocess.run(user + [python, "-c", ""],
                                     capture_output=True).returncode == 0:
            return user + [python]
    pytest.skip("no Python that an unprivileged user can run")


@contextlib.contextmanager
def racing(shared, tree, outside):
    """The racer, as the tree's owner, from its first swap to the end of
    the block; the list it gives holds the number of swaps once it ends."""
    stop = os.path.join(shared, "stop")
    racer = subprocess.Popen(
        unprivileged_python() + ["-c", RACER, tree, outside, stop],
        stdout=subprocess.PIPE, text=True)
    swaps = []
    try:
        assert racer.stdout.readline() == "ready\n"
        yield swaps
    finally:
        open(stop, "w").close()
        racer.wait()
        os.unlink(stop)
    swaps.append(int(racer.stdout.read()))


def test_walks_and_writes_stay_in_a_tree_swapped_under_them(shared):
    """Over many rounds of every command, nothing outside the tree is read
    or written, while its owner swaps its directories and files for links
    to the outside."""
    outside = outside_tree(shared)
    tree = owned_tree(shared)
    source = os.path.join(shared, "source")
    open(source, "w").close()
    os.setxattr(source, ZQ, dos(0x1))
    before = snapshot(outside)
    backup = command("backup", "-r", tree).stdout

    # The rounds go on until the race has been met (a walk found a link
    # where a directory was) and for at least a few seconds: on a loaded
    # machine one round of every command can outlast a fixed race.
    rounds = []
    links = 0
    with racing(shared, tree, outside) as swaps:
        start = time.monotonic()
        while (time.monotonic() - start < 3.0 or not links) \
                and time.monotonic() - start < 120.0:
            for args in (["show", "-r", "--json", "-j", "1", tree],
                         ["show", "-r", "--json", "-j", "2", tree],
                         ["show", "-r", tree],
                         ["backup", "-r", tree],
                         ["set", "-r", tree, "-a", "+H"],
                         ["set-acl", "-r", tree, SDDL],
                         ["set-acl", "-r", tree, "--add-ace",
                          "(A;;FR;;;WD)"],
                         ["remove", "-r", "--records", "streams", tree],
                         # Paths given are followed unless -h.
                         ["copy", "-h", source,
                          os.path.join(tree, "d1", "f05"),
                          os.path.join(tree, "d2")],
                         # Both trees walked side by side, both raced.
                         ["copy", "-r", tree, tree],
                         ["restore", "-"]):
                proc = command(*args, input=backup)
                assert b"Traceback" not in proc.stderr
                assert b"OUTSIDE-MARK" not in proc.stdout
                assert b"7FSYSTEM" not in proc.stdout
                rounds.append(args[0])
                if args[0] == "show" and proc.stdout.startswith(b"["):
                    links += sum(e["type"] == "symlink"
                                 for e in json.loads(proc.stdout))
    swaps = swaps[0]
    assert swaps > 100 and len(rounds) >= 10
    assert snapshot(outside) == before
    assert links > 0


def test_an_entry_swapped_after_it_was_listed_is_not_followed(shared):
    """The two windows of a walk, held open: a directory listed but not
    yet entered, and a file opened but not yet read."""
    outside = outside_tree(shared)
    tree = os.path.join(shared, "tree")
    os.makedirs(os.path.join(tree, "b"))
    for name in ("a", "b/inner", "c"):
        path = os.path.join(tree, name)
        open(path, "w").close()
        os.setxattr(path, EAS, eas(mine=b"inside"))
    seen = []
    items = []
    for entry in walk.walk([os.fsencode(tree)], recursive=True):
        seen.append((os.path.relpath(entry.path, os.fsencode(tree)),
                     entry.kind))
        if entry.path.endswith(b"/a"):
            os.rename(os.path.join(tree, "b"), os.path.join(tree, "b.x"))
            os.symlink(outside, os.path.join(tree, "b"))
        if entry.path.endswith(b"/c"):
            os.rename(os.path.join(tree, "c"), os.path.join(tree, "c.x"))
            os.symlink(os.path.join(outside, "secret"),
                       os.path.join(tree, "c"))
        items.append(reading.read(entry))
    assert seen == [(b".", "directory"), (b"a", "file"), (b"b", "symlink"),
                    (b"c", "file")]
    assert [blobs for _, _, blobs, _, _ in items] == [
        {}, {EAS: eas(mine=b"inside")}, {}, {EAS: eas(mine=b"inside")}]


def test_command_line_links_follow_unless_no_dereference(shared):
    target = os.path.join(shared, "target")
    link = os.path.join(shared, "link")
    open(target, "w").close()
    os.symlink(target, link)
    assert command("set", link, "-a", "+R").returncode == 0
    assert ZQ in attributes(target)
    proc = command("set", "-h", link, "-a", "+H")
    assert proc.returncode == 1
    assert b"operation not permitted (user attributes are not permitted " \
        b"on a symlink)" in proc.stderr
    assert command("set-acl", "--no-dereference", link, SDDL) \
        .returncode == 0
    assert NTACL in attributes(link) and NTACL not in attributes(target)
    [entry] = json.loads(command("show", "--json", "-h", link).stdout)
    assert entry["type"] == "symlink" and "ntacl" in entry
    # Below a path given, links are shown as links and never written.
    tree = os.path.join(shared, "tree")
    os.mkdir(tree)
    os.symlink(target, os.path.join(tree, "l"))
    before = attributes(target)
    for args in (["set", "-r", tree, "-a", "+S"],
                 ["set-acl", "-r", tree, "O:SYG:SY"],
                 ["remove", "-r", tree, "--records", "dos,ntacl"]):
        assert command(*args).returncode == 0, args
    assert attributes(target) == before
    assert NTACL in attributes(link)


@pytest.fixture(params=["openat2", "by parts"])
def resolution(request, monkeypatch):
    """-h's paths resolved by the kernel at once, and one part at a time
    (the fallback where the kernel lacks openat2)."""
    monkeypatch.setattr(walk, "_OPENAT2", request.param == "openat2")
    return request.param


def swapped_share(base):
    """share/alice/docs, a directory of its owner's, swapped for a link to
    a tree outside that holds what docs held (report, proj/inner), every
    file of it marked; and a source to copy from."""
    outside = os.path.join(base, "outside")
    docs = os.path.join(base, "share", "alice", "docs")
    for top in (outside, docs):
        os.makedirs(os.path.join(top, "proj"))
        for name in ("report", "proj/inner"):
            open(os.path.join(top, name), "w").close()
    for name in ("", "report", "proj", "proj/inner"):
        path = os.path.join(outside, name)
        os.setxattr(path, ZQ, dos(0x4))
        os.setxattr(path, EAS, eas(mark=b"OUTSIDE-MARK"))
        os.setxattr(path, NTACL, ntacl("O:SYG:SYD:(A;;FA;;;SY)"))
        os.setxattr(os.path.join(docs, name), EAS, eas(mine=b"inside"))
        os.setxattr(os.path.join(docs, name), NTACL, ntacl())
    source = os.path.join(base, "source")
    open(source, "w").close()
    os.setxattr(source, ZQ, dos(0x1))
    os.setxattr(source, EAS, eas(mine=b"inside"))
    os.setxattr(source, NTACL, ntacl())
    return outside, docs, source


def no_dereference_commands(docs, source, inside):
    """(the path through docs, the command line) of every command that
    takes -h, reading and writing."""
    report = os.path.join(docs, "report")
    proj = os.path.join(docs, "proj")
    return [
        (report, ["copy", "-h", source, report]),
        (report, ["copy", "-h", report, inside]),
        (report, ["set", "-h", report, "-a", "+H"]),
        (report, ["set-acl", "-h", report, SDDL]),
        (report, ["set-acl", "-h", report, "--add-ace", "(A;;FR;;;WD)"]),
        (proj, ["set-acl", "-r", "-h", proj, SDDL]),
        (report, ["remove", "-h", "--records", "dos,eas,ntacl", report]),
        (report, ["show", "-h", report]),
        (proj, ["show", "--json", "-r", "-j", "1", "-h", proj]),
        (report, ["backup", "-h", report]),
        (report, ["raw", "-h", report, EAS]),
    ]


def test_no_dereference_follows_no_part_of_a_path(shared, capfd,
                                                   resolution):
    """The owner of share/alice swaps docs for a link to the outside: with
    -h every command refuses the path, naming the link, and nothing
    outside is read or written."""
    outside, docs, source = swapped_share(shared)
    inside = os.path.join(shared, "share", "alice", "mine")
    open(inside, "w").close()
    os.rename(docs, docs + ".away")
    os.symlink(outside, docs)
    before = snapshot(outside), attributes(inside)
    for path, args in no_dereference_commands(docs, source, inside):
        assert cli.main(args) == 1, args
        out, err = capfd.readouterr()
        assert "OUTSIDE-MARK" not in out and "Traceback" not in err
        assert without_summary(err) == f"dosxattr: {path}: a symbolic " \
            f"link in its path, not followed (-h): {docs}\n", args
    assert (snapshot(outside), attributes(inside)) == before
    # The link itself as the last part is taken as the link, and '..'
    # takes back the part before it without opening it.
    assert cli.main(["show", "--json", "-h", docs,
                     os.path.join(docs, "..", "mine")]) == 0
    link, mine = json.loads(capfd.readouterr().out)
    assert (link["type"], mine["type"]) == ("symlink", "file")


def test_no_dereference_in_a_tree_swapped_under_it(shared, capfd,
                                                   resolution):
    """A thread swaps docs for the link and back as fast as it can while
    the -h commands run over and over: some meet the directory and write
    inside, some the link, and nothing outside is ever written."""
    outside, docs, source = swapped_share(shared)
    inside = os.path.join(shared, "share", "alice", "mine")
    open(inside, "w").close()
    before = snapshot(outside)
    commands = [args for _, args in no_dereference_commands(docs, source,
                                                            inside)
                if args[0] != "remove"]  # the writes would undo each other
    stop = threading.Event()
    swaps = [0]

    def racer():
        while not stop.is_set():
            os.rename(docs, docs + ".away")
            os.symlink(outside, docs)
            swaps[0] += 1
            os.unlink(docs)
            os.rename(docs + ".away", docs)

    thread = threading.Thread(target=racer)
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    thread.start()
    outcomes = set()
    try:
        until = time.monotonic() + 1.5
        while time.monotonic() < until:
            for args in commands:
                status = cli.main(args)
                out, err = capfd.readouterr()
                assert "OUTSIDE-MARK" not in out and "Traceback" not in err
                err = re.sub(r"(?m)^dosxattr: set-acl: \d+ changed.*\n\Z",
                             "", err)
                outcomes.add("link" if "(-h): " in err else
                             "written" if status == 0 else
                             without_summary(err))
    finally:
        stop.set()
        thread.join()
        sys.setswitchinterval(interval)
    assert snapshot(outside) == before
    assert swaps[0] > 100
    # Between the two renames the name is missing; nothing else fails.
    assert {"link", "written"} <= outcomes
    assert all(o.endswith(": no such file or directory\n")
               for o in outcomes - {"link", "written"}), outcomes


@pytest.mark.parametrize("given, expected", [
    ("a/b/f", "a/b/f"),
    ("a/b/", "a/b"),
    ("a/./b/../b/f", "a/b/f"),
    ("a/missing/../b/f", "a/b/f"),      # a part taken back is not opened
    ("a/link/../b/f", "a/b/f"),
    ("a/link", "a/link"),               # the last part: the link itself
    ("a/link/f", "link a/link"),
    ("a/link/", "link a/link"),         # a final '/' asks for a directory
    ("a/b/link2/f", "link a/b/link2"),
    ("a/b/f/x", "not a directory"),
    ("a/nothing", "no such file"),
    ("../cwd/a/b/f", "a/b/f"),          # '..' above the current directory
    ("/proc/self/cwd/a", "link /proc/self"),
])
def test_no_dereference_paths(tmp_path, monkeypatch, resolution, given,
                              expected):
    (tmp_path / "cwd" / "a" / "b").mkdir(parents=True)
    (tmp_path / "cwd" / "a" / "b" / "f").touch()
    (tmp_path / "cwd" / "a" / "link").symlink_to("b")
    (tmp_path / "cwd" / "a" / "b" / "link2").symlink_to("..")
    monkeypatch.chdir(tmp_path / "cwd")
    entry = walk.open_top(os.fsencode(given), follow=False)
    try:
        if expected.startswith("link "):
            assert entry.error == "a symbolic link in its path, not " \
                f"followed (-h): {expected[5:]}"
        elif " " in expected:
            assert entry.fd is None and expected in entry.error.lower()
        else:
            assert entry.error is None
            assert (entry.st.st_dev, entry.st.st_ino) == (
                os.lstat(expected).st_dev, os.lstat(expected).st_ino)
    finally:
        entry.close()


def test_set_on_special_files_says_what_the_kernel_said(shared):
    fifo = os.path.join(shared, "fifo")
    os.mkfifo(fifo)
    proc = command("set", fifo, "-a", "+H")
    assert proc.returncode == 1
    assert proc.stderr.decode() == (
        f"dosxattr: {fifo}: operation not permitted (user "
        "attributes are not permitted on a fifo)\n"
        + summary("set", failed=1, created=0).decode())
    # Below a path given, a recursive write leaves it alone (skipped).
    proc = command("set", "-r", shared, "-a", "+H")
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr.endswith(b", 1 skipped, 0 failed\n")
    # Opened as a handle only: no blocking on a FIFO with no writer.
    [entry] = json.loads(command("show", "--json", fifo, timeout=30).stdout)
    assert entry == {"path": fifo, "type": "fifo", "dos": None, "eas": None,
                     "streams": None, "stream_data": [], "ntacl": None}


def test_one_file_system(shared):
    proc = command("show", "-r", "--json", "--one-file-system", "/dev")
    assert proc.returncode in (0, 1)
    device = os.stat("/dev").st_dev
    paths = [e["path"] for e in json.loads(proc.stdout)]
    assert "/dev/pts/0" not in paths or os.stat("/dev/pts").st_dev == device
    for path in paths:
        assert os.lstat(os.path.dirname(path) if path != "/dev" else path) \
            .st_dev == device


# ---------------------------------------------------------- hostile names

HOSTILE = [b"new\nline", b"dosxattr: forged", b"esc\x1b[2Jclear",
           b"cr\rback", b"bel\x07", "rlo\u202etxt.exe".encode(),
           b"back\\slash", b"back\\012slash", b"odd-\xff\xfe-bytes",
           "caf\u00e9".encode(), b"tab\tx"]
STREAM_NAME = b"\x1b]0;title\x07\n:\xff$DATA"


def unescape(data):
    """The exact bytes of an escaped name: every backslash starts an
    octal escape."""
    return re.sub(rb"\\([0-7]{3})", lambda m: bytes([int(m[1], 8)]), data)


@pytest.fixture(scope="module")
def locales():
    """(name, environment, output is UTF-8) of the locales to try: UTF-8,
    Latin-1 (built when the system has the sources) and ASCII."""
    base = {k: v for k, v in os.environ.items()
            if not k.startswith(("LC_", "LANG", "PYTHON"))}
    out = [("utf-8", {**base, "LC_ALL": "C.UTF-8"}, True),
           ("ascii", {**base, "LC_ALL": "C", "PYTHONCOERCECLOCALE": "0",
                      "PYTHONUTF8": "0"}, False)]
    with tempfile.TemporaryDirectory() as folder:
        built = shutil.which("localedef") and subprocess.run(
            ["localedef", "-i", "en_US", "-f", "ISO-8859-1",
             os.path.join(folder, "en_US.ISO-8859-1")],
            capture_output=True).returncode in (0, 1) and os.path.isdir(
                os.path.join(folder, "en_US.ISO-8859-1"))
        if built:
            out.append(("latin-1", {**base, "LOCPATH": folder,
                                    "LC_ALL": "en_US.ISO-8859-1"}, False))
        else:
            out.append(("latin-1", {**base, "LC_ALL": "C.UTF-8",
                                    "PYTHONIOENCODING": "latin-1"}, False))
        yield out


def hostile_tree(base):
    top = os.path.join(os.fsencode(base), b"top")
    os.mkdir(top)
    paths = [top]
    for name in HOSTILE:
        path = top + b"/" + name
        open(path, "w").close()
        os.setxattr(path, ZQ, dos(0x20))
        os.setxattr(path, EAS, b"\x05")  # malformed: one error line each
        os.setxattr(path, STREAM.encode() + STREAM_NAME, b"abc")
        paths.append(path)
    return top, paths


def test_hostile_names_in_every_locale(shared, locales):
    top, paths = hostile_tree(shared)
    stream = STREAM.encode() + STREAM_NAME
    for name, env, utf8 in locales:
        what = f"in the {name} locale"
        proc = command("show", "-r", os.fsdecode(top), env=env)
        assert proc.returncode == 1, what
        for stream_bytes in (proc.stdout, proc.stderr):
            assert all(b >= 0x20 for b in stream_bytes.replace(b"\n", b"")),\
                what
            assert utf8 or stream_bytes.isascii(), what
            stream_bytes.decode("utf-8")
        # No forged line: one block per file, one error line per file.
        blocks = [line for line in proc.stdout.split(b"\n")
                  if line and not line.startswith(b" ")]
        assert sorted(unescape(b) for b in blocks) == sorted(paths), what
        errors = proc.stderr.split(b"\n")
        assert errors.pop() == b""
        assert len(errors) == len(HOSTILE), what
        suffix = b": user.DosEAs: malformed record: NDR error"
        got = [unescape(e[len(b"dosxattr: "):e.index(suffix)])
               for e in errors]
        assert sorted(got) == sorted(paths[1:]), what
        shown = [line.strip() for line in proc.stdout.split(b"\n")
                 if line.startswith(b"  user.DosStream.")]
        assert {unescape(line.rsplit(b": ", 1)[0]) for line in shown} == \
            {stream}, what

        proc = command("show", "-r", "--json", os.fsdecode(top), env=env)
        assert proc.stdout.isascii(), what
        entries = json.loads(proc.stdout)
        exact = [base64.b64decode(e["path_base64"]) if "path_base64" in e
                 else e["path"].encode() for e in entries]
        assert sorted(exact) == sorted(paths), what
        for entry in entries[1:]:
            [data] = entry["stream_data"]
            assert base64.b64decode(data["attribute_base64"]) == stream
            assert entry["eas"]["error"].startswith("NDR error")

        proc = command("backup", "-r", os.fsdecode(top), env=env)
        assert proc.stdout.isascii(), what
        lines = [json.loads(line) for line in proc.stdout.splitlines()]
        assert len(lines) == 1 + len(HOSTILE), what
        before = {p: attributes(p) for p in paths}
        for path in paths[1:]:
            for attr in list(attributes(path)):
                os.removexattr(path, attr)
        restored = command("restore", "-", input=proc.stdout, env=env)
        assert restored.returncode == 0, (what, restored.stderr)
        assert {p: attributes(p) for p in paths} == before, what


def test_escapes_are_those_of_getfattr():
    from dosxattr_cli import render
    assert render.esc(b"a\\b\nc\x1b\xff") == "a\\134b\\012c\\033\\377"
    assert render.esc("\u202e", utf8=True) == "\\342\\200\\256"
    assert render.esc("caf\u00e9", utf8=True) == "caf\u00e9"
    assert render.esc("caf\u00e9", utf8=False) == "caf\\303\\251"


# --------------------------------------------------------- backup, restore

def generated_tree(base, folders=5, files=40):
    """A tree of every record kind, as the benchmark's generator makes
    them but smaller: DOS attributes, EAs, streams and their data, an NT
    ACL, on files and folders."""
    top = os.path.join(base, "gen")
    os.mkdir(top)
    for d in range(folders):
        folder = os.path.join(top, f"d{d}")
        os.mkdir(folder)
        os.setxattr(folder, ZQ, dos(0x10))
        for f in range(files):
            path = os.path.join(folder, f"f{f:03d}")
            open(path, "w").close()
            i = d * files + f
            os.setxattr(path, ZQ, dos(0x20 | (i & 7)))
            os.setxattr(path, EAS, eas(comment=f"file {i}".encode(),
                                       tag=i.to_bytes(4, "little")))
            os.setxattr(path, STREAMS, streams("notes:$DATA"))
            os.setxattr(path, STREAM + "notes:$DATA", b"n%d" % i)
            os.setxattr(path, NTACL, ntacl())
            os.setxattr(path, "user.other", b"not ours")
    return top


def dump(top):
    return subprocess.run(["getfattr", "-R", "-d", "-m", "-", "-e", "hex",
                           "--absolute-names", top], capture_output=True,
                          check=True).stdout


def wipe(top):
    for path in snapshot(top):
        for name in attributes(path):
            if not name.startswith("user.other"):
                os.removexattr(path, name)


@pytest.mark.skipif(shutil.which("getfattr") is None, reason="no getfattr")
def test_backup_wipe_restore_is_the_identity(shared, tmp_path):
    top = generated_tree(shared)
    before = dump(top)
    proc = command("backup", "-r", "-j", "2", "--decoded", top)
    assert (proc.returncode, proc.stderr) == (0, b"")
    lines = proc.stdout.splitlines()
    assert len(lines) == 1 + 5 * 41
    assert json.loads(lines[0]) == {
        "header": "dosxattr backup", "version": 1, "roots": [
            {"given": top, "path": os.path.realpath(top),
             "type": "directory"}]}
    # A line edited by hand: its decoded form alone, changed.
    edited = json.loads(lines[7])
    for item in edited["attributes"]:
        if item["name"] == ZQ:
            del item["base64"]
            item["decoded"]["info"]["attrib"] = 0x23
            item["decoded"]["info"]["attrib_names"] = [
                "READONLY", "HIDDEN", "ARCHIVE"]
            item["decoded"]["attrib_hex"] = "0x23"
    lines[7] = json.dumps(edited).encode()
    backup = tmp_path / "backup.jsonl"
    backup.write_bytes(b"\n".join(lines) + b"\n")

    wipe(top)
    assert dump(top) != before
    dry = command("restore", "--dry-run", str(backup))
    assert dry.returncode == 0 and dry.stdout.count(b"would write") == 205
    assert b"user.DOSATTRIB" not in dump(top)
    assert command("restore", str(backup)).returncode == 0
    path = os.fsencode(edited["path"])
    assert os.getxattr(path, ZQ) == dos(0x23)
    # Everything else byte for byte: the edited one put back, the same.
    original = json.loads(proc.stdout.splitlines()[7])
    for item in original["attributes"]:
        if item["name"] == ZQ:
            os.setxattr(path, ZQ, base64.b64decode(item["base64"]))
    assert dump(top) == before

    # Under another root, which takes the place of the one backed up: the
    # same tree copied elsewhere.
    copy = os.path.join(shared, "copy")
    shutil.copytree(top, copy, symlinks=True)
    wipe(copy)
    backup.write_bytes(proc.stdout)
    assert command("restore", "--root", copy, str(backup)).returncode == 0
    assert dump(copy).replace(copy.encode(), top.encode()) == dump(top)


def test_restore_reports_each_bad_line_and_restores_the_rest(shared,
                                                             tmp_path):
    top = os.path.join(shared, "t")
    os.makedirs(os.path.join(top, "d"))
    good = [os.path.join(top, n) for n in ("a", "b", "d/c")]
    for path in good:
        open(path, "w").close()
        os.setxattr(path, ZQ, dos(0x20))
    os.symlink(os.path.join(top, "d"), os.path.join(top, "link"))
    header, *lines = command("backup", "-r", top).stdout.splitlines()
    assert len(lines) == 3
    a, b, c = (json.loads(line) for line in lines)

    def line(path, items, **extra):
        return json.dumps({"path": path, "attributes": items, **extra})

    ok_item = a["attributes"][0]
    bad = [
        b"not json",
        b"[1, 2]",
        b"[" * 100000,
        line(top + "/a", [{"name": "security.capability",
                           "base64": "AA=="}]).encode(),
        line(top + "/a", [{"name": ZQ, "base64": "!!"}]).encode(),
        line(top + "/a", [{"name": ZQ, "decoded": {"version": 9}}]).encode(),
        line(top + "/a", [dict(ok_item, decoded={"version": 3})]).encode(),
        line(top + "/d/../../x", [ok_item]).encode(),
        line(top + "/a", [ok_item, ok_item]).encode(),
    ]
    missing = line(top + "/gone", [ok_item]).encode()
    through_link = line(top + "/link/c", [ok_item]).encode()
    changed_type = line(top + "/d", [ok_item], type="file").encode()
    for path in good:
        os.removexattr(path, ZQ)
    backup = tmp_path / "b.jsonl"
    backup.write_bytes(b"\n".join(
        [header, lines[0]] + bad + [lines[1], missing, through_link,
                                    changed_type, b"", lines[2]]) + b"\n")
    proc = command("restore", str(backup))
    assert proc.returncode == 1
    errors = proc.stderr.decode().splitlines()
    assert errors.pop() == summary("restore", 3, failed=len(bad) + 3) \
        .decode().rstrip()
    assert len(errors) == len(bad) + 3
    for number, text in zip(range(3, 3 + len(bad)), errors):
        assert text.startswith(f"dosxattr: {backup}:{number}: malformed "
                               "line: "), text
    assert "not Windows metadata" in errors[3]
    assert "disagree" in errors[6]
    assert "'..'" in errors[7]
    after = 3 + len(bad) + 1
    assert errors[-3:] == [
        f"dosxattr: {backup}:{after}: {top}/gone: no such file or "
        "directory",
        f"dosxattr: {backup}:{after + 1}: {top}/link/c: a symbolic link in "
        "its path (not followed)",
        f"dosxattr: {backup}:{after + 2}: {top}/d: a directory now, a file "
        "in the backup: left unchanged"]
    assert all(os.getxattr(p, ZQ) == dos(0x20) for p in good)
    assert "security.capability" not in attributes(top + "/a")

    proc = command("restore", str(tmp_path / "none"))
    assert (proc.returncode, proc.stderr.decode()) == (
        1, f"dosxattr: {tmp_path}/none: no such file or directory\n")


def ntacl_hashed(version):
    cls = {2: xattr.security_descriptor_hash_v2,
           3: xattr.security_descriptor_hash_v3,
           4: xattr.security_descriptor_hash_v4}[version]
    info = record(cls, sd=security.descriptor.from_sddl(SDDL))
    info.hash = list(range(16 if version == 2 else 64))
    if version >= 3:
        info.hash_type = xattr.XATTR_SD_HASH_TYPE_SHA256
    if version == 4:
        info.description = "hand"
        info.time = 133_590_384_000_000_000
        info.sys_acl_hash = list(range(64, 0, -1))
    return record(xattr.NTACL, version=version, info=info).__ndr_pack__()


def dos_level(cls, level):
    fields = {"attrib": 0x21}
    if level != 0xFFFF:
        fields["create_time"] = 133_590_384_000_000_000
    if level in (3, 4, 5):
        fields["valid_flags"] = 0x11
    if level == 2:
        fields["name"] = "old"
    info = make_info(level, **fields)
    extra = {"attrib_hex": "0x21"} if cls is xattr.DOSATTRIB else {}
    return record(cls, version=level, info=info, **extra).__ndr_pack__()


ROUND_TRIPS = [
    *((ZQ, dos_level(xattr.DOSATTRIB, v)) for v in (0xFFFF, 1, 2, 3, 4, 5)),
    *((xattr.XATTR_DOSATTRIB_NAME, dos_level(xattr.DosAttrib, v))
      for v in (1, 3, 5)),
    (EAS, eas(text=b"hello", binary=b"\0\xff", empty=b"")),
    (STREAMS, make_list(xattr.DosStreams, [make_stream(
        "s:$DATA", 3, alloc_size=4096,
        flags=xattr.XATTR_STREAM_FLAG_INTERNAL)]).__ndr_pack__()),
    (NTACL, ntacl()),
    *((NTACL, ntacl_hashed(v)) for v in (2, 3, 4)),
]


@pytest.mark.parametrize("name, data", ROUND_TRIPS, ids=[
    f"{name}-{i}" for i, (name, _) in enumerate(ROUND_TRIPS)])
def test_decoded_forms_encode_back_to_their_bytes(name, data):
    """What restore writes for a line holding only decoded forms: the
    decoded form, through JSON, encodes to the bytes it came from."""
    from dosxattr_cli import fast, records as tool
    form = json.loads(json.dumps(fast.decode(name, data)))
    assert tool.encode(name, form) == data


@pytest.mark.parametrize("cls, named, want", [
    (xattr.DosInfo2Old, {"attrib": "bits"},
     [("flags", "int"), ("attrib", "bits"), ("ea_size", "int"),
      ("size", "int"), ("alloc_size", "int"), ("create_time", "time"),
      ("change_time", "time"), ("write_time", "time"), ("name", "text")]),
    (xattr.DosStream, {"flags": "bits"},
     [("flags", "bits"), ("size", "int"), ("alloc_size", "int"),
      ("name", "text")]),
    (xattr.EA, {}, [("name", "text"), ("value", "data")]),
    (xattr.DosEAs, {}, [("num_eas", "int"), ("eas", "list")]),
    (xattr.security_descriptor_hash_v4, {"hash_type": "code"},
     [("sd", "descriptor"), ("hash_type", "code"), ("hash", "bytes"),
      ("description", "text"), ("time", "time"),
      ("sys_acl_hash", "bytes")]),
], ids=lambda v: getattr(v, "__name__", ""))
def test_encoders_read_the_fields_from_the_binding(cls, named, want):
    """The fields that a decoded form gives back, in the binding's order,
    each of the kind its accessor's type says; a list's item class and
    the size of bytes from the binding too."""
    from dosxattr_cli import records as tool
    fields = tool.binding_fields(
        cls, {name: (kind, ()) for name, kind in named.items()})
    assert [(name, kind) for name, kind, _ in fields] == want
    details = {name: detail for name, _, detail in fields}
    if cls is xattr.DosEAs:
        assert details["eas"] is xattr.EA
    if cls is xattr.security_descriptor_hash_v4:
        assert details["hash"] == details["sys_acl_hash"] == \
            xattr.XATTR_SD_HASH_SIZE
    assert tool.DOSINFO_FIELDS[2][1] == ("attrib", "bits",
                                         tool.ATTRIBUTE_BITS)


@pytest.mark.parametrize("edit, message", [
    (lambda f: f["info"].update(attrib=0x1), "attrib and attrib_names "
     "disagree"),
    (lambda f: f["info"].update(bogus=1), "unknown field 'bogus'"),
    (lambda f: f.update(version=7), "unknown level 7"),
    (lambda f: f["info"].update(create_time_utc="yesterday"),
     "create_time_utc"),
    (lambda f: f["info"].update(attrib_names=["NOPE"]), "unknown bit"),
    (lambda f: f["info"].update(attrib="0x21"), "not an integer"),
    (lambda f: f["info"].update(attrib=-1, attrib_names=[]), "attrib"),
])
def test_hand_edits_that_cannot_be_encoded(edit, message):
    from dosxattr_cli import fast, records as tool
    form = fast.decode(ZQ, dos_level(xattr.DOSATTRIB, 3))
    edit(form)
    with pytest.raises(tool.RecordError, match=re.escape(message)):
        tool.encode(ZQ, form)


NUL, SURROGATE = "a\0b", "\ud800x"
TEXT_FIELDS = [
    ("ea name", EAS, eas(k=b"v"), lambda f, t: f["eas"][0].update(name=t)),
    ("ea text", EAS, eas(k=b"v"), lambda f, t: f["eas"][0].update(text=t)),
    ("stream name", STREAMS, streams("s:$DATA"),
     lambda f, t: f["streams"][0].update(name=t)),
    ("level-2 name", ZQ, dos_level(xattr.DOSATTRIB, 2),
     lambda f, t: f["info"].update(name=t)),
    ("attrib_hex", ZQ, dos_level(xattr.DOSATTRIB, 3),
     lambda f, t: f.update(attrib_hex=t)),
    ("description", NTACL, ntacl_hashed(4),
     lambda f, t: f.update(description=t)),
]


@pytest.mark.parametrize("field, name, data, edit", TEXT_FIELDS,
                         ids=[row[0] for row in TEXT_FIELDS])
@pytest.mark.parametrize("text", [NUL, SURROGATE])
def test_texts_the_record_would_change_are_refused(field, name, data, edit,
                                                   text):
    r"""The binding's setters store "a" for "a\0b" and "x" for "\ud800x":
    a decoded form with such a text cannot be written as given (an EA's
    value is bytes, where a NUL is kept)."""
    from dosxattr_cli import fast, records as tool
    form = fast.decode(name, data)
    edit(form, text)
    if field == "ea text" and text == NUL:
        assert fast.decode(name, tool.encode(name, form))["eas"][0][
            "hex"] == b"a\0b".hex()
        return
    why = "a NUL" if text == NUL else "a lone surrogate"
    with pytest.raises(tool.RecordError, match=f"holds {why}"):
        tool.encode(name, form)


@pytest.mark.parametrize("form, message", [
    ({"version": 3, "hash_type_name": [], "descriptor": {"sddl": SDDL}},
     "disagree"),
    ({"version": 3, "hash_type_name": {}, "descriptor": {"sddl": SDDL}},
     "disagree"),
    ({"version": 1, "descriptor": {"sddl": SDDL + "\ud800"}},
     "invalid SDDL"),
    ({"version": 1, "descriptor": {"sddl": SDDL, "type": []}},
     "not an integer"),
    ({"version": 2 ** 64}, "unknown version"),
    ({"version": 2, "descriptor": {"sddl": SDDL}, "hash": [1]},
     "not hexadecimal"),
    # The SDDL edited, its control bits left as they were: refused, as a
    # DOS word edited in one of its two places is.
    ({"version": 1, "descriptor": {"sddl": "O:BAG:BUD:P(A;;FA;;;BA)",
                                   "type": 0x8004}},
     "sddl and type disagree on DACL_PROTECTED"),
])
def test_ntacl_forms_of_the_wrong_types(form, message):
    from dosxattr_cli import records as tool
    with pytest.raises(tool.RecordError, match=re.escape(message)):
        tool.encode(NTACL, form)


def restore_outcomes(proc, backup):
    """{line number: error text} of a restore run, with every error line
    checked to name its line, once."""
    assert b"Traceback" not in proc.stderr and \
        b"internal error" not in proc.stderr, proc.stderr[-2000:]
    errors = {}
    prefix = f"dosxattr: {backup}:"
    for text in without_summary(proc.stderr).decode().splitlines():
        if "no header line" in text:
            continue
        assert text.startswith(prefix), text
        number, _, why = text[len(prefix):].partition(": ")
        assert int(number) not in errors, text
        errors[int(number)] = why
    return errors


def restore_tree(top):
    """Files and a directory with every kind of record, and a FIFO with
    an NT ACL (user attributes are not permitted on it)."""
    os.makedirs(os.path.join(top, "d"))
    blobs = {
        "f0": {ZQ: dos_level(xattr.DOSATTRIB, 3),
               EAS: eas(text=b"hello", binary=b"\0\xff", empty=b""),
               STREAMS: streams("s:$DATA"), STREAM + "s:$DATA": b"data",
               NTACL: ntacl()},
        "f1": {ZQ: dos_level(xattr.DOSATTRIB, 2), NTACL: ntacl_hashed(4)},
        "f2": {xattr.XATTR_DOSATTRIB_NAME: dos_level(xattr.DosAttrib, 5),
               NTACL: ntacl_hashed(3)},
        "d/f3": {ZQ: dos_level(xattr.DOSATTRIB, 0xFFFF),
                 NTACL: ntacl_hashed(2), EAS: eas(k=b"v")},
        "d": {ZQ: dos_level(xattr.DOSATTRIB, 1), EAS: eas(dir=b"1")},
        "fifo": {NTACL: ntacl("O:SYG:SYD:(A;;FA;;;SY)")},
    }
    os.mkfifo(os.path.join(top, "fifo"))
    for path, values in blobs.items():
        path = os.path.join(top, path)
        if not os.path.exists(path):
            open(path, "w").close()
        for name, value in values.items():
            os.setxattr(path, name, value)
    return {os.path.join(top, p): v for p, v in blobs.items()}


# Values of every JSON type that no field expects, or texts that no record
# can store; long ones past a name's and a value's limits.
WRONG_VALUES = [
    None, True, False, 0, -1, 1.5, float("nan"), 2 ** 63, 2 ** 64,
    -2 ** 63 - 1, 10 ** 300, [], {}, [[]], {"": {}}, [None], "", "\0", NUL,
    SURROGATE, "\udfff", "\u2028\x1c", "!!", "AAAA", "0x", "ffff",
    "1601-01-01T00:00:00Z", ["READONLY"], ["0x" + "f" * 40], "x" * 300,
    "user.DosStream.x", "user.other", "security.NTACL"]


def mutate(line, rng, paths):
    """A good backup line changed in one to three places: a value swapped
    for a hostile one or a variant of itself, a key removed or added; the
    base64 of an attribute often removed so that its decoded form is what
    is written."""
    for item in line.get("attributes", []):
        if "decoded" in item and rng.random() < 0.6:
            del item["base64"]
    for _ in range(rng.randint(1, 3)):
        slots = []

        def collect(node):
            keys = node.keys() if isinstance(node, dict) else \
                range(len(node))
            for key in keys:
                slots.append((node, key))
                if isinstance(node[key], (dict, list)):
                    collect(node[key])
        collect(line)
        node, key = rng.choice(slots)
        value = node[key]
        roll = rng.random()
        if roll < 0.002:
            node[key] = "QUFB" * 22000  # more than 64 KiB
        elif roll < 0.5:
            node[key] = copy.deepcopy(rng.choice(WRONG_VALUES))
        elif roll < 0.6 and isinstance(node, dict):
            del node[key]
        elif roll < 0.7 and isinstance(node, dict):
            node[rng.choice(["bogus", key + "_base64", key + "_names",
                             "header"])] = copy.deepcopy(value)
        elif roll < 0.75 and key == "path":
            node[key] = rng.choice(paths)
        elif isinstance(value, str) and value:
            at = rng.randrange(len(value) + 1)
            node[key] = value[:at] + rng.choice(
                ["\0", "\ud800", "\udc80", "/../", "\n"]) + value[at:]
        elif isinstance(value, int) and not isinstance(value, bool):
            node[key] = rng.choice([value + 2 ** 32, -value - 1, str(value),
                                    value * 2 ** 64])
        elif isinstance(value, list):
            node[key] = copy.deepcopy(value * 2)
        else:
            node[key] = [value]
    return line


FUZZ_LINES = 30000


def test_restore_fuzz_of_line_types(shared, tmp_path):
    """Good lines changed at random in every field: each line is restored
    or refused in one line naming it, the dry run gives every line the
    real run's outcome, and the good lines among them are restored."""
    import random
    top = os.path.join(shared, "t")
    blobs = restore_tree(top)
    header, *lines = command("backup", "-r", "--decoded",
                             top).stdout.splitlines()
    good = [json.loads(line) for line in lines]
    assert len(good) == len(blobs)
    paths = [g["path"] for g in good] + [top + "/nothing", "relative"]
    rng = random.Random(23)
    out = [header]
    unchanged = set()
    while len(out) <= FUZZ_LINES:
        source = rng.choice(good)
        if rng.random() < 0.05:
            unchanged.add(len(out) + 1)
            out.append(json.dumps(source).encode())
        else:
            out.append(json.dumps(mutate(json.loads(json.dumps(source)),
                                         rng, paths)).encode())
    # Last, every good line once more: what it restores is checked.
    out += lines
    unchanged.update(range(len(out) + 1 - len(lines), len(out) + 1))
    backup = tmp_path / "fuzz.jsonl"
    backup.write_bytes(b"\n".join(out) + b"\n")
    wipe(top)

    dry = command("restore", "--dry-run", str(backup), cwd=tmp_path)
    real = command("restore", str(backup), cwd=tmp_path)
    refused = restore_outcomes(dry, backup)
    assert restore_outcomes(real, backup) == refused
    # A dry run names the lines that would change what a file holds.
    same = int(re.search(rb"([0-9]+) unchanged", dry.stderr).group(1))
    assert dry.stdout.count(b"\n") + same + len(refused) == len(out) - 1
    assert dry.stdout.count(b": would write ") == dry.stdout.count(b"\n")
    assert real.stdout == b"" and real.returncode == dry.returncode == 1
    assert 0.05 * len(out) < len(refused) < len(out) - len(unchanged)
    assert not [refused[n] for n in unchanged if n in refused]
    for path, values in blobs.items():
        for name, value in values.items():
            assert os.getxattr(path, name, follow_symlinks=False) == value


def backup_of(*args, cwd=None):
    proc = command("backup", *args, cwd=cwd)
    assert (proc.returncode, proc.stderr) == (0, b""), proc.stderr
    return proc.stdout


def test_restore_writes_under_the_recorded_root(shared, tmp_path):
    """A backup of '.' restored from another directory writes the tree
    backed up, not that directory; --root puts another in its place; a
    backup without a header is read as before, relative to the current
    directory, with one line saying so."""
    top = os.path.join(shared, "t")
    blobs = restore_tree(top)
    elsewhere = os.path.join(shared, "elsewhere")
    copy = os.path.join(shared, "copy")
    for d in (elsewhere, copy):
        restore_tree(d)
        wipe(d)
    backup = tmp_path / "b.jsonl"
    backup.write_bytes(backup_of("-r", ".", cwd=top))
    wipe(top)
    proc = command("restore", str(backup), cwd=elsewhere)
    assert (proc.returncode, proc.stderr) == (0, summary("restore", 6))
    assert all(attributes(p) == v for p, v in blobs.items())
    assert not any(attributes(p) for p in snapshot(elsewhere).keys())

    proc = command("restore", "--root", ".", str(backup), cwd=copy)
    assert (proc.returncode, without_summary(proc.stderr)) == (0, b"")
    assert snapshot(copy) == {p.replace(top, copy): v
                              for p, v in snapshot(top).items()}

    # Without its header: from the current directory, or under --root.
    backup.write_bytes(b"".join(backup.read_bytes().splitlines(True)[1:]))
    wipe(copy)
    for args, cwd in (([], copy), (["--root", copy], elsewhere)):
        proc = command("restore", *args, str(backup), cwd=cwd)
        assert proc.returncode == 0
        assert proc.stderr.decode() == (
            f"dosxattr: {backup}: no header line (a backup of an older "
            "version): its paths are taken " +
            (f"under {copy}" if args else "from the current directory") +
            "\n" + summary("restore", 6).decode())
        assert snapshot(copy) == {p.replace(top, copy): v
                                  for p, v in snapshot(top).items()}
        wipe(copy)


def test_restore_of_several_starting_points_and_a_file(shared, tmp_path):
    top = os.path.join(shared, "t")
    blobs = restore_tree(top)
    backup = tmp_path / "b.jsonl"
    backup.write_bytes(backup_of("-r", "d", "f1", "./d/", cwd=top))
    header = json.loads(backup.read_bytes().splitlines()[0])
    assert [(r["given"], r["path"], r["type"]) for r in header["roots"]] == [
        ("d", f"{top}/d", "directory"), ("f1", f"{top}/f1", "file"),
        ("./d/", f"{top}/d", "directory")]
    wipe(top)
    proc = command("restore", str(backup), cwd=tmp_path)
    assert (proc.returncode, without_summary(proc.stderr)) == (0, b"")
    for path in ("d", "d/f3", "f1"):
        path = os.path.join(top, path)
        assert attributes(path) == blobs[path]
    assert attributes(os.path.join(top, "f0")) == {}

    # A file's place taken by another file; a directory's place cannot.
    file_backup = tmp_path / "f.jsonl"
    file_backup.write_bytes(backup_of("f1", cwd=top))
    other = os.path.join(shared, "other")
    open(other, "w").close()
    proc = command("restore", "--root", other, str(file_backup))
    assert (proc.returncode, proc.stderr) == (0, summary("restore", 1))
    assert attributes(other) == blobs[os.path.join(top, "f1")]
    proc = command("restore", "--root", other, str(backup))
    assert (proc.returncode, proc.stderr.decode()) == (
        1, f"dosxattr: {other}: a file, where the backup has a directory "
        f"({top}/d): nothing restored\n")


def test_a_fault_of_restore_itself_is_one_line(shared, tmp_path, capfd,
                                               monkeypatch):
    """Whatever goes wrong with a line, even a fault of this program, is
    that line's error line, and the lines after it are restored."""
    from dosxattr_cli import records as tool
    top = os.path.join(shared, "t")
    blobs = restore_tree(top)
    header, *lines = backup_of("-r", "--decoded", top).splitlines()
    faulty = json.loads(lines[0])
    for item in faulty["attributes"]:
        del item["base64"]
    backup = tmp_path / "b.jsonl"
    backup.write_bytes(b"\n".join([header, json.dumps(faulty).encode()]
                                  + lines))
    wipe(top)

    def fault(name, form):
        raise KeyError("a fault")
    monkeypatch.setattr(tool, "encode", fault)
    assert cli.main(["restore", str(backup)]) == 1
    _, err = capfd.readouterr()
    assert without_summary(err) == f"dosxattr: {backup}:2: internal " \
        "error: KeyError: 'a fault'\n"
    for path, values in blobs.items():
        assert attributes(path) == values


@pytest.mark.skipif(shutil.which("chattr") is None, reason="no chattr")
def test_what_the_kernel_refuses_at_the_write_is_one_line(shared, tmp_path):
    """An immutable file: the dry run cannot know (the write itself is
    what fails); the real run reports the line once, every attribute
    that was not written named, and goes on."""
    top = os.path.join(shared, "t")
    blobs = restore_tree(top)
    backup = tmp_path / "b.jsonl"
    backup.write_bytes(backup_of("-r", top))
    wipe(top)
    f1 = os.path.join(top, "f1")
    if subprocess.run(["chattr", "+i", f1]).returncode != 0:
        pytest.skip("chattr +i refused")
    try:
        dry = command("restore", "--dry-run", str(backup))
        real = command("restore", str(backup))
    finally:
        subprocess.run(["chattr", "-i", f1], check=True)
    assert (dry.returncode, without_summary(dry.stderr)) == (0, b"")
    number = 1 + [json.loads(line)["path"] for line in
                  backup.read_bytes().splitlines()[1:]].index(f1) + 1
    assert real.returncode == 1
    [error] = without_summary(real.stderr).decode().splitlines()
    # As root the capability is there: the reason is the file's flag.
    why = ("operation not permitted (the file is immutable or append-only, "
           "or a security module refused)")
    assert error == (f"dosxattr: {backup}:{number}: {f1}: {NTACL}: {why}; "
                     f"{ZQ}: {why}")
    for path, values in blobs.items():
        if path != f1:
            assert attributes(path) == values


@pytest.mark.parametrize("change, why", [
    (lambda top, header: shutil.rmtree(top),
     "the backup's starting point: no such file or directory"),
    (lambda top, header: (shutil.rmtree(top), open(top, "w").close()),
     "a file now, a directory in the backup"),
    (lambda top, header: (os.rename(top, top + ".moved"),
                          os.symlink(top + ".moved", top)),
     "a symlink now, a directory in the backup"),
    (lambda top, header: (os.rename(os.path.dirname(top), top[:-2] + "q"),
                          os.symlink(top[:-2] + "q", os.path.dirname(top))),
     "the backup's starting point: a symbolic link in its path"),
    (lambda top, header: header.update(version=2), "version 2, not 1"),
    (lambda top, header: header.update(version=True), "version True"),
    (lambda top, header: header.update(roots={}), "roots: not a list"),
    (lambda top, header: header["roots"][0].update(type=[]),
     "type: unknown []"),
    (lambda top, header: header["roots"][0].update(path="t"),
     "not an absolute path"),
    (lambda top, header: header["roots"][0].update(path="\ud800"),
     "a lone surrogate"),
])
def test_restore_refuses_to_start(shared, tmp_path, change, why):
    """A starting point that is not where and what the backup recorded,
    or a header that cannot be read: one line, nothing written."""
    top = os.path.join(shared, "p", "t")
    restore_tree(top)
    header, *lines = backup_of("-r", top).splitlines()
    header = json.loads(header)
    change(top, header)
    before = snapshot(shared)
    backup = tmp_path / "b.jsonl"
    backup.write_bytes(b"\n".join([json.dumps(header).encode()] + lines))
    for args in ([], ["--dry-run"]):
        proc = command("restore", *args, str(backup), cwd=shared)
        errors = proc.stderr.decode().splitlines()
        assert proc.returncode == 1 and proc.stdout == b""
        assert len(errors) == 1 and why in errors[0], errors
        assert errors[0].endswith(": nothing restored")
    assert snapshot(shared) == before


def test_restore_refuses_a_header_cut_short(shared, tmp_path):
    """Taken for an older backup, a damaged header would have its paths
    written under the current directory."""
    top = os.path.join(shared, "p", "t")
    restore_tree(top)
    header, *lines = backup_of("-r", top).splitlines()
    before = snapshot(shared)
    backup = tmp_path / "b.jsonl"
    backup.write_bytes(b"\n".join([header[:len(header) // 2]] + lines))
    proc = command("restore", str(backup), cwd=shared)
    assert proc.returncode == 1 and proc.stdout == b""
    assert proc.stderr.decode() == (f"dosxattr: {backup}:1: header: not "
                                    "JSON: cut short or damaged: nothing "
                                    "restored\n")
    assert snapshot(shared) == before


# ------------------------------------------------------------------ writes

def test_copy_remove_and_ace_edits(shared):
    src = os.path.join(shared, "src")
    open(src, "w").close()
    src_blobs = {ZQ: dos(0x21), EAS: eas(k=b"v"), STREAMS: streams("s"),
                 STREAM + "s": b"abc", NTACL: ntacl()}
    for name, value in src_blobs.items():
        os.setxattr(src, name, value)
    dsts = [os.path.join(shared, n) for n in ("x", "y")]
    for path in dsts:
        open(path, "w").close()
        os.setxattr(path, STREAM + "old", b"old")
        os.setxattr(path, "user.mine", b"kept")
    assert command("copy", src, *dsts).returncode == 0
    for path in dsts:
        assert attributes(path) == {**src_blobs, "user.mine": b"kept"}
    proc = command("copy", src, src)
    assert b"the same file as the source" in proc.stderr

    assert command("remove", dsts[0], "--records", "streams,eas") \
        .returncode == 0
    assert set(attributes(dsts[0])) == {ZQ, NTACL, "user.mine"}
    assert command("copy", "--records", "ntacl", dsts[0], dsts[1]) \
        .returncode == 0
    assert command("remove", "--records", "bogus", dsts[0]).returncode == 2

    path = dsts[1]
    proc = command("set-acl", path, "--add-ace", "(D;;FA;;;BG)",
                   "--add-ace", "(A;;FR;;;WD)", "--add-ace", "(AU;SA;FA;;;WD)")
    assert proc.returncode == 0, proc.stderr
    [entry] = json.loads(command("show", "--json", path).stdout)
    assert entry["ntacl"]["descriptor"]["sddl"] == \
        "O:BAG:BUD:(D;;FA;;;BG)(A;;FA;;;BA)(A;;FR;;;WD)S:(AU;SA;FA;;;WD)"
    assert command("set-acl", path, "--remove-sid", "S-1-1-0",
                   "--remove-ace", "(D;;FA;;;BG)").returncode == 0
    [entry] = json.loads(command("show", "--json", path).stdout)
    assert entry["ntacl"]["descriptor"]["sddl"] == "O:BAG:BUD:(A;;FA;;;BA)S:"
    bare = os.path.join(shared, "bare")
    open(bare, "w").close()
    # A removal creates no descriptor: the file is skipped, and a removal
    # that matched nothing anywhere is an error.
    proc = command("set-acl", bare, "--remove-sid", "S-1-1-0")
    assert proc.returncode == 1 and NTACL not in attributes(bare)
    assert proc.stderr.decode().splitlines() == [
        "dosxattr: set-acl: --remove-sid 'S-1-1-0' matched no explicit ACE "
        "in any file",
        "dosxattr: set-acl: 0 changed (0 created), 0 unchanged, 1 skipped, "
        "0 failed"]
    assert b"not one ACE" in command("set-acl", bare, "--add-ace",
                                     "(A;;FA;;;WD)(A;;FA;;;BA)").stderr


def test_recursive_set_and_set_acl(shared):
    top = os.path.join(shared, "r")
    os.makedirs(os.path.join(top, "sub"))
    for name in ("a", "sub/b"):
        open(os.path.join(top, name), "w").close()
    assert command("set", "-r", top, "-a", "+R").returncode == 0
    assert command("set-acl", "-r", top, SDDL).returncode == 0
    entries = json.loads(command("show", "-r", "--json", top).stdout)
    assert [(e["type"], e["dos"]["info"]["attrib_names"],
             e["ntacl"]["descriptor"]["sddl"]) for e in entries] == [
        ("directory", ["READONLY", "DIRECTORY"], SDDL),
        ("file", ["READONLY"], SDDL),
        ("directory", ["READONLY", "DIRECTORY"], SDDL),
        ("file", ["READONLY"], SDDL)]


def test_raw_streams_and_version(shared):
    path = os.path.join(shared, "f")
    open(path, "w").close()
    data = bytes(range(256)) * 2
    os.setxattr(path, STREAM + "bin:$DATA", data)
    proc = command("raw", path, STREAM + "bin:$DATA")
    assert (proc.returncode, proc.stdout) == (0, data)
    proc = command("raw", "--hex", path, STREAM + "bin:$DATA")
    assert proc.stdout.decode().split() == [
        data[i:i + 32].hex() for i in range(0, len(data), 32)]
    proc = command("--version")
    assert proc.returncode == 0 and proc.stdout.startswith(b"dosxattr ")
    for name in ("show", "backup", "restore", "set", "set-acl", "copy",
                 "remove", "raw"):
        helped = command(name, "--help")
        assert helped.returncode == 0 and b"example" in helped.stdout, name


# ----------------------------------------------------------------- signals

def session_processes(sid):
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[3]) == sid:
            found.append(pid)
    return found


def wait_for_extension(pid, timeout=10):
    """Returns once `pid` has mapped one of the package's compiled
    modules: the command's own code is running and loading the rest."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            with open(f"/proc/{pid}/maps") as maps:
                if "memtree" in maps.read():
                    return
        except OSError:
            return  # already gone
        time.sleep(0.001)


def test_ctrl_c_ends_quietly_and_reaps_every_worker(shared):
    top = generated_tree(shared, folders=10, files=60)
    # None: while the modules load.  A press during the interpreter's own
    # start, before the command's first line, is the interpreter's.
    for delay, presses in ((0.0, 1), (None, 3), (0.3, 2), (0.6, 8)):
        proc = subprocess.Popen(
            [sys.executable, "-m", "dosxattr_cli", "show", "-r", "--json",
             "-j", "3", top], stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, start_new_session=True)
        if delay is None:
            wait_for_extension(proc.pid)
        else:
            time.sleep(delay)
        for _ in range(presses):
            # As a terminal sends it: to the whole group, workers too.
            try:
                os.killpg(proc.pid, signal.SIGINT)
            except ProcessLookupError:
                break
            time.sleep(0.002)
        out, err = proc.communicate(timeout=60)
        # Killed by SIGINT before the interpreter took it (-2) is what a
        # shell shows as 130 too.
        assert proc.returncode in (130, -signal.SIGINT, 0), (delay, err)
        assert b"Traceback" not in err, delay
        assert len(err.splitlines()) <= 1, (delay, err)
        # Mid-walk: the output is a pipe not yet read.
        if delay and delay >= 0.3:
            assert (proc.returncode, err) == (130, b"dosxattr: "
                                              b"interrupted\n"), delay
        deadline = time.time() + 5
        while session_processes(proc.pid) and time.time() < deadline:
            time.sleep(0.05)
        assert session_processes(proc.pid) == [], delay

    # A closed output pipe: quiet.
    reader = subprocess.Popen(
        f"{sys.executable} -m dosxattr_cli show -r {top} | head -c 10",
        shell=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    assert reader.communicate(timeout=60)[1] == b""


@pytest.mark.parametrize("attribute, kind, capable, why", [
    (NTACL, "file", False, " (writing the security. namespace needs "
                           "CAP_SYS_ADMIN)"),
    (NTACL, "file", True, " (the file is immutable or append-only, or a "
                          "security module refused)"),
    (ZQ, "file", True, " (the file is immutable or append-only, or a "
                       "security module refused)"),
    (ZQ, "file", False, ""),  # not the owner, most likely
    (ZQ, "fifo", True, " (user attributes are not permitted on a fifo)"),
])
def test_why_a_write_was_not_permitted(monkeypatch, attribute, kind,
                                       capable, why):
    from dosxattr_cli import walk
    monkeypatch.setattr(walk, "may_administer", lambda: capable)
    exc = OSError(errno.EPERM, "Operation not permitted")
    assert walk.reason(exc, attribute, writing=True, kind=kind) == \
        "operation not permitted" + why
