"""restore's C path (fast.restore_lines): it writes the plain lines that
backup makes and hands every other line to the Python path untouched, so
that a restore with it has the outcomes, messages and status of one
without it, over the golden corpus and hostile lines."""
import base64
import json
import os
import subprocess
import sys

import pytest

import corpus
from conftest import without_summary
from dosxattr_cli import cli, fast, restore

EAS = corpus.EAS
ZQ = corpus.ZQ


def b64(data):
    return base64.b64encode(data).decode("ascii")


def snapshot(top):
    """Every attribute of every file below `top`, links not followed."""
    found = {}
    for folder, dirs, files in os.walk(top):
        for path in [folder] + [os.path.join(folder, n) for n in files]:
            found[path] = {
                name: os.getxattr(path, name, follow_symlinks=False)
                for name in os.listxattr(path, follow_symlinks=False)}
    return found


def backup(top, *flags):
    run = subprocess.run([sys.executable, "-m", "dosxattr_cli", "backup",
                          "-r", *flags, top], capture_output=True,
                         check=True)
    return run.stdout.decode("ascii").splitlines()


def line(path, attributes, kind="file", **extra):
    return json.dumps({"path": path, "type": kind,
                       "attributes": attributes, **extra})


def hostile_lines(top, good, decoded):
    """Lines of every kind restore refuses, resolves otherwise or writes
    on the Python path; each writes values of its own where it writes."""
    header, *good = good
    plain = json.loads(next(g for g in good if '/corpus/dos/' in g))
    path = plain["path"]
    mine = [{"name": EAS, "base64": b64(b"hostile")}]
    folder, name = path.rsplit("/", 1)
    os.mkdir(os.path.join(top, "real"))
    open(os.path.join(top, "real", "f"), "w").close()
    os.symlink("real", os.path.join(top, "via"))
    open(os.path.join(top, "\u00e9\U0001f600\n"), "w").close()
    return path, [
        line(top + "/\u00e9\U0001f600\n", mine),
        line(top + "/\ud800", mine),
        good[0][: len(good[0]) // 2],  # cut short
        line(path, [{"name": EAS, "base64": "@@@@"}]),
        *(line(path, [{"name": EAS, "base64": text}])
          for text in ("QQ", "QQ=", "QUJD=", "Q===", "QQ==QQ==", "QR==")),
        line(path, [{"name": EAS, "base64": b64(b"x" * 65537)}]),
        line(path, [{"name": EAS, "base64": b64(b"y" * 65536)}]),
        line(folder + "/../" + folder.rsplit("/", 1)[1] + "/" + name, mine),
        line(folder + "/./" + name, mine),
        line(folder + "//" + name, [{"name": EAS, "base64": b64(b"2")}]),
        line(top + "/via/f", mine),
        line(top + "/nothing", mine),
        line(top + "/nodir/f", mine),
        line(path, mine, kind="directory"),
        line(top + "/odd/fifo", mine, kind="fifo"),
        line(top + "/odd/link", mine, kind="link"),
        line(path, [{"name": "user.other", "base64": "QQ=="}]),
        line(path, mine + mine),
        line(path, [{"name": EAS, "decoded": {"num_eas": 0, "eas": []}}]),
        line(path, mine, x=1),
        line(path, []),
        line(top, [{"name": ZQ, "base64": b64(b"0x10")}], kind="directory"),
        line("/elsewhere/f", mine),
        line(path, [{"name": EAS, "base64": b64(b"escaped")}]).replace(
            "/", "\\/"),
        line(path, [{"name": ZQ, "base64": b64(b"z"), "error": "e"}]),
        header,  # after the first line
        *decoded[1:4],
        line(path, [{"name": EAS, "base64": b64(b"last")}]),
    ]


@pytest.fixture
def tree(tmp_path):
    top = os.fsdecode(corpus.build(tmp_path))
    good = backup(top)
    decoded = backup(top, "--decoded")
    path, hostile = hostile_lines(top, good, decoded)
    saved = tmp_path / "saved.jsonl"
    saved.write_text("\n".join(good + hostile) + "\n")
    return top, saved, path


def restored(top, saved, capfd, args=()):
    cli.main(["remove", "-r", "--records", "dos,eas,streams,ntacl", top])
    capfd.readouterr()
    status = cli.main(["restore", *args, str(saved)])
    return status, capfd.readouterr(), snapshot(top)


@pytest.mark.parametrize("args", [(), ("--root", "{top}")],
                         ids=["recorded", "root"])
def test_the_c_path_changes_no_outcome(tree, capfd, monkeypatch, args):
    top, saved, path = tree
    args = [a.format(top=top) for a in args]
    taken = []
    c_path = fast.restore_lines

    def counted(lines, start, fd, prefix):
        done = c_path(lines, start, fd, prefix)
        taken.append(done - start)
        return done
    monkeypatch.setattr(restore.fast, "restore_lines", counted)
    with_c = restored(top, saved, capfd, args)
    assert sum(taken) > 20
    monkeypatch.setattr(restore.Rooted, "plain", lambda self: None)
    without = restored(top, saved, capfd, args)
    assert with_c == without
    status, out, attributes = with_c
    assert status == 1 and "Traceback" not in out.err
    assert without_summary(out.err).count("\n") == 21  # one per refusal
    assert attributes[path][EAS] == b"last"  # the last line wrote last


PLAIN = {"path": "/t/d/f", "type": "file",
         "attributes": [{"name": EAS, "base64": "QUI="}]}


def variant(**change):
    return json.dumps({**PLAIN, **change}).encode()


@pytest.mark.parametrize("raw, written", [
    (json.dumps(PLAIN).encode(), "f"),
    (b' {"path":"/t/d//f","type":"file","attributes":[{"name":'
     b'"user.DosEAs","base64":"QUI="}]} \n', "f"),
    (json.dumps(PLAIN).encode().replace(b'"path"', b'"pa\\u0074h"'), "f"),
    (json.dumps(PLAIN).encode().replace(b"/", b"\\/"), "f"),
    (variant(path="/t/d/\u00e9\U0001f600\n"), "\u00e9\U0001f600\n"),
    (json.dumps(PLAIN).encode()[:-1], None),
    (variant(path="/t/d/./f"), None),
    (variant(path="/t/d/../d/f"), None),
    (variant(path="/t"), None),
    (variant(path="/tt/d/f"), None),
    (variant(path="/t/d/f\0"), None),
    (variant(path="/t/d/\ud800"), None),
    ("/t/d/\u00e9".join(json.dumps(PLAIN).split("/t/d/f")).encode(
        "utf-8"), None),  # raw UTF-8: the Python path's
    (variant(type="fifo"), None),
    (variant(type="directory"), None),
    (variant(attributes=[{"name": EAS, "base64": "QUI"}]), None),
    (variant(attributes=[{"name": EAS, "base64": "QUI=", "decoded": {}}]),
     None),
    (variant(attributes=[{"name": "user.x", "base64": "QUI="}]), None),
    (variant(attributes=[{"name": EAS, "base64": "QUI="}] * 2), None),
    (variant(path_base64="L3QvZC9m"), None),
    (json.dumps(PLAIN).encode() + b"{}", None),
])
def test_the_c_path_takes_only_the_plain_form(tmp_path, raw, written):
    names = ["f", "\u00e9\U0001f600\n", "\u00e9"]
    os.makedirs(tmp_path / "d")
    for name in names:
        (tmp_path / "d" / name).touch()
    fd = os.open(tmp_path, os.O_PATH | os.O_DIRECTORY)
    try:
        assert fast.restore_lines([raw], 0, fd, b"/t") == (written is not None)
    finally:
        os.close(fd)
    assert [n for n in names if os.listxattr(tmp_path / "d" / n)] == (
        [written] if written else [])


def test_a_restore_from_a_file_shows_its_progress(tree, monkeypatch):
    """On a terminal: the bar out of the file's lines, cleared for each
    error line and at the end."""
    import io

    class Terminal(io.StringIO):
        encoding = "utf-8"

        def isatty(self):
            return True
    top, saved, _ = tree
    terminal = Terminal()
    monkeypatch.setattr(sys, "stderr", terminal)
    assert cli.main(["restore", str(saved)]) == 1
    shown = terminal.getvalue()
    lines = [raw for raw in saved.read_bytes().splitlines() if raw.strip()]
    assert f"/{len(lines) - 1} files" in shown  # the header is no file
    assert shown.count("\r\x1b[K") >= 19
    assert without_summary(shown).endswith("\r\x1b[K")


def test_threads_keep_the_order_of_lines_for_one_file(tmp_path):
    """A batch long enough for threads, where one file comes twice by its
    name and twice by two hard links: the later line's value stays."""
    files = [f"d{i % 7}/f{i}" for i in range(3 * restore.BATCH // 4)]
    for name in files:
        os.makedirs(tmp_path / os.path.dirname(name), exist_ok=True)
        (tmp_path / name).touch()
    os.link(tmp_path / files[1], tmp_path / "link")

    def plain(name, value):
        return json.dumps({"path": f"/t/{name}", "type": "file",
                           "attributes": [{"name": EAS,
                                           "base64": b64(value)}]}).encode()
    lines = ([plain(files[0], b"first"), plain(files[1], b"first")]
             + [plain(name, name.encode()) for name in files[2:]]
             + [plain("link", b"last"), plain(files[0], b"last")])
    fd = os.open(tmp_path, os.O_PATH | os.O_DIRECTORY)
    try:
        # The path named again waits for the next call.
        assert fast.restore_lines(lines, 0, fd, b"/t") == len(lines) - 1
        assert fast.restore_lines(lines, len(lines) - 1, fd, b"/t") == \
            len(lines)
    finally:
        os.close(fd)
    for name in files[:2]:
        assert os.getxattr(tmp_path / name, EAS) == b"last"
    assert os.getxattr(tmp_path / files[-1], EAS) == files[-1].encode()
