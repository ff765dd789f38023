"""The tool's output over the golden corpus (corpus.py), byte for byte
against the files under golden/, and backup -> restore -> backup over it.

After a change meant to alter the output, write the golden files anew
and review their diff:

    DOSXATTR_GOLDEN=write .venv/bin/python -m pytest -q \
        tests/python/test_cli_golden.py
"""
import json
import os
import subprocess
import sys

import pytest

import corpus

GOLDEN = os.path.join(os.path.dirname(__file__), "golden")
WRITE = os.environ.get("DOSXATTR_GOLDEN") == "write"
LATIN1 = {"PYTHONIOENCODING": "latin-1"}

# (golden file, arguments, environment): every path relative to the
# directory that holds the corpus, one that does not exist among them.
RUNS = [
    ("show.txt", ("show", "-r", "corpus", "corpus/missing"), {}),
    ("show-latin1.txt", ("show", "-r", "corpus"), LATIN1),
    ("show-brief.txt", ("show", "-r", "--brief", "corpus", "corpus/missing"),
     {}),
    ("show.json", ("show", "-r", "--json", "corpus", "corpus/missing"), {}),
    ("show-one.json", ("show", "--json", "corpus/lists/eas-utf8",
                       "corpus/dos/text-form", "corpus/odd/link"), {}),
    ("backup.jsonl", ("backup", "-r", "corpus", "corpus/missing"), {}),
    ("backup-decoded.jsonl", ("backup", "-r", "--decoded", "corpus"), {}),
]


def raw_runs():
    """raw of every attribute of the corpus's sound records, and its
    refusals."""
    runs = []
    for directory, items in corpus.groups()[:3]:
        for file, blobs in items:
            for name in blobs:
                path = f"corpus/{directory}/{file}"
                runs.append(("raw", path, name))
                runs.append(("raw", "--hex", path, name))
    return runs + [("raw", "corpus/odd/plain", corpus.ZQ),
                   ("raw", "corpus/odd/plain", "user.other"),
                   ("raw", "corpus/missing", corpus.NTACL)]


def tool(base, *args, env=(), stdin=None):
    return subprocess.run(
        [sys.executable, "-m", "dosxattr_cli", *args], cwd=base,
        capture_output=True, input=stdin, env={**os.environ, **dict(env)})


# Runs many commands in one process: each one's output, error and status.
DRIVER = """
import io, json, sys
from dosxattr_cli import cli
out = []
for argv in json.load(sys.stdin):
    sys.stdout = io.TextIOWrapper(io.BytesIO(), "utf-8")
    sys.stderr = io.TextIOWrapper(io.BytesIO(), "utf-8")
    status = cli.main(argv)
    sys.stdout.flush(); sys.stderr.flush()
    out.append([sys.stdout.buffer.getvalue().hex(),
                sys.stderr.buffer.getvalue().hex(), status])
sys.__stdout__.write(json.dumps(out))
"""


def raw_outputs(base):
    runs = raw_runs()
    done = subprocess.run([sys.executable, "-c", DRIVER], cwd=base,
                          input=json.dumps(runs).encode(),
                          capture_output=True, check=True)
    text = b""
    for argv, (stdout, stderr, status) in zip(runs, json.loads(done.stdout)):
        text += (b"$ " + " ".join(argv).encode("utf-8", "surrogateescape")
                 + b"\n" + bytes.fromhex(stdout) + bytes.fromhex(stderr)
                 + b"exit status: %d\n" % status)
    return text


def normalised(base, run):
    """stdout, stderr and the status in one text; the corpus's absolute
    place (in backup's header) given as BASE."""
    where = os.path.realpath(base).encode()
    return (run.stdout + b"---- stderr\n" + run.stderr
            + b"exit status: %d\n" % run.returncode).replace(where, b"BASE")


def check(name, got):
    path = os.path.join(GOLDEN, name)
    if WRITE:
        os.makedirs(GOLDEN, exist_ok=True)
        with open(path, "wb") as f:
            f.write(got)
        return
    with open(path, "rb") as f:
        want = f.read()
    assert got == want, f"{name} differs from its golden file ({__doc__})"


@pytest.fixture(scope="module")
def base(tmp_path_factory):
    base = tmp_path_factory.mktemp("golden")
    corpus.build(base)
    return base


@pytest.mark.parametrize("name, args, env", RUNS, ids=[r[0] for r in RUNS])
def test_output_is_the_golden_one(base, name, args, env):
    run = tool(base, *args, env=env)
    assert b"Traceback" not in run.stderr, run.stderr
    check(name, normalised(base, run))


def test_raw_is_the_golden_one(base):
    check("raw.txt", raw_outputs(base))


def strip_exact(line):
    """A backup line with every attribute given only decoded when it can
    be: a descriptor without SDDL has no decoded form to write back."""
    entry = json.loads(line)
    for attribute in entry.get("attributes", ()):
        if "decoded" in attribute and \
                "sddl_error" not in json.dumps(attribute["decoded"]):
            del attribute["base64"]
    return json.dumps(entry)


@pytest.mark.parametrize("decoded_only", [False, True],
                         ids=["exact", "decoded"])
def test_backup_restore_backup_gives_the_same_bytes(tmp_path, decoded_only):
    """Every attribute written back from its bytes: the tree backs up the
    same, byte for byte.  Written back from its decoded form alone,
    encoded anew: the same decoded forms (the bytes are the canonical
    encoding, which a damaged record that still decodes is not)."""
    corpus.build(tmp_path)
    flags = ("--decoded",) if decoded_only else ()
    first = tool(tmp_path, "backup", "-r", *flags, "corpus")
    assert b"Traceback" not in first.stderr, first.stderr
    header, *lines = first.stdout.decode("ascii").splitlines()
    if decoded_only:
        lines = [strip_exact(line) for line in lines]
    removed = tool(tmp_path, "remove", "-r", "--records",
                   "dos,eas,streams,ntacl", "corpus")
    assert removed.returncode == 0, removed.stderr
    emptied = tool(tmp_path, "backup", "-r", "corpus")
    assert emptied.stdout.count(b"\n") == 1
    backup = "\n".join([header, *lines]) + "\n"
    restored = tool(tmp_path, "restore", "-", stdin=backup.encode("ascii"))
    assert restored.returncode == 0, restored.stderr
    again = tool(tmp_path, "backup", "-r", *flags, "corpus")
    if decoded_only:
        assert [strip_exact(line) for line in
                again.stdout.decode("ascii").splitlines()[1:]] == lines
    else:
        assert again.stdout == first.stdout
    assert again.stderr == first.stderr
