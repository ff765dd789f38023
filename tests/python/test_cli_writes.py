"""What the writing commands set, copy and remove account for: one summary
line, a dry run that shows each change and nothing else, special files
left alone below the paths given, the DIRECTORY bit following the file's
type."""
import os
import subprocess
import sys

import pytest

import xattr
from conftest import require_user_attributes, summary
from dosxattr_cli import fast

ZQ = xattr.XATTR_DOSATTRIB_NAME_ZQ
EAS = xattr.XATTR_DOSEAS_NAME


def command(*args):
    return subprocess.run([sys.executable, "-m", "dosxattr_cli", *args],
                          capture_output=True)


def word(path):
    return fast.decode(ZQ, os.getxattr(path, ZQ))["info"]["attrib"]


@pytest.fixture
def tree(tmp_path):
    """tree/{a, b, d/, d/c, fifo}: a has a DOS record (ARCHIVE), b none,
    d a record that wrongly lacks DIRECTORY."""
    require_user_attributes(str(tmp_path))
    top = tmp_path / "tree"
    (top / "d").mkdir(parents=True)
    for name in ("a", "b", "d/c"):
        (top / name).touch()
    os.mkfifo(top / "fifo")
    os.setxattr(top / "a", ZQ, b"0x20")
    os.setxattr(top / "d", ZQ, b"0x0")
    return top


def test_set_counts_and_skips(tree):
    proc = command("set", "-r", str(tree), "-a", "+A")
    assert proc.returncode == 0, proc.stderr
    # a already ARCHIVE; tree, b, d/c given a record; d given DIRECTORY.
    assert proc.stderr == summary("set", 4, 1, 1, created=3)
    assert word(tree / "d") == 0x30 and word(tree / "b") == 0x20
    assert word(tree) == 0x30


def test_set_dry_run_shows_changes_only(tree):
    before = {p: os.listxattr(tree / p) for p in ("a", "b")}
    proc = command("set", "--dry-run", str(tree / "a"), str(tree / "b"),
                   "-a", "+A")
    assert proc.stdout.decode() == (
        f"{tree / 'b'}: {ZQ}: none -> 0x00000020 (ARCHIVE)\n")
    assert proc.stderr == summary("set", 1, 1, created=1, dry_run=True)
    assert {p: os.listxattr(tree / p) for p in ("a", "b")} == before


@pytest.mark.parametrize("target, change, refused", [
    ("a", "+D", "+D refused: only a directory has the DIRECTORY attribute"),
    ("d", "-D", "-D refused: a directory keeps the DIRECTORY attribute"),
])
def test_set_directory_bit_follows_the_type(tree, target, change, refused):
    path = tree / target
    stored = os.getxattr(path, ZQ)
    proc = command("set", str(path), "-a", change)
    assert proc.returncode == 1
    assert proc.stderr == (f"dosxattr: {path}: {refused}\n".encode()
                           + summary("set", failed=1, created=0))
    assert os.getxattr(path, ZQ) == stored


def test_set_type_limits_a_recursive_write(tree):
    proc = command("set", "-r", "--type", "d", str(tree), "-a", "+H")
    assert proc.stderr == summary("set", 2, created=1)
    assert ZQ not in os.listxattr(tree / "b")


def test_copy_gives_the_directory_bit_by_type(tree):
    os.setxattr(tree / "d", EAS, b"\x00")
    proc = command("copy", "--records", "dos", str(tree / "d"),
                   str(tree / "b"), str(tree / "a"))
    assert proc.returncode == 0, proc.stderr
    assert word(tree / "b") == 0 and word(tree / "a") == 0
    # Again: nothing left to write.
    proc = command("copy", "--records", "dos", str(tree / "d"),
                   str(tree / "b"))
    assert proc.stderr == summary("copy", 0, 1)


def test_remove_dry_run_and_counts(tree):
    proc = command("remove", "-r", "--dry-run", "--records", "dos",
                   str(tree))
    assert proc.stdout.decode() == (f"{tree / 'a'}: would remove {ZQ}\n"
                                    f"{tree / 'd'}: would remove {ZQ}\n")
    assert proc.stderr == summary("remove", 2, 3, 1, dry_run=True)
    assert ZQ in os.listxattr(tree / "a")
    proc = command("remove", "-r", "--records", "dos", str(tree))
    assert proc.stderr == summary("remove", 2, 3, 1)
    assert ZQ not in os.listxattr(tree / "a")


def test_copy_r_matches_a_parallel_tree(tree, tmp_path):
    copy = tmp_path / "copy"
    (copy / "d").mkdir(parents=True)
    (copy / "a").touch()
    (copy / "extra").touch()   # none in the source: skipped
    os.setxattr(tree / "d" / "c", EAS, b"\x00")  # bytes copied as they are
    proc = command("copy", "-r", str(tree), str(copy))
    # b and d/c have no counterpart: named, failed; the top has no
    # records to copy; extra is skipped.
    assert proc.returncode == 1
    lines = proc.stderr.decode().splitlines()
    assert lines[:2] == [f"dosxattr: {tree / 'b'}: no counterpart in "
                         f"{copy}: not copied",
                         f"dosxattr: {tree / 'd' / 'c'}: no counterpart in "
                         f"{copy}: not copied"]
    assert lines[2] == summary("copy", 2, 1, 1, 2).decode().rstrip()
    assert word(copy / "a") == 0x20 and word(copy / "d") == 0x10
