"""set-acl over real trees: inheritance propagated as Windows derives it,
inheritance changed in the middle of a tree, files without a stored NT
ACL, special files, protected subtrees, the summary's counts, and a
propagation raced by the tree's owner."""
import gc
import os
import re
import subprocess
import sys
import time

import pytest

import memtree
import xattr
from dosxattr_cli import cli
from test_cli_admin import (  # noqa: F401 (shared: the fixture)
    outside_tree, owned_tree, racing, shared, snapshot)
from varnel.dcerpc import security

NTACL = xattr.XATTR_NTACL_NAME

# The C:\ root of a Windows 10 system, and what a folder and a file
# created below it get.
ROOT = ("O:BAG:SYD:(A;;0x100004;;;AU)(A;OICIIO;0x1301bf;;;AU)"
        "(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)")
UNIX = "O:S-1-22-1-0G:S-1-22-2-0"
DIR = (UNIX + "D:AI(A;ID;0x1301bf;;;AU)(A;OICIIOID;0x1301bf;;;AU)"
       "(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;OICIID;0x1200a9;;;BU)")
FILE = (UNIX + "D:AI(A;ID;0x1301bf;;;AU)(A;ID;FA;;;SY)(A;ID;FA;;;BA)"
        "(A;ID;0x1200a9;;;BU)")
SUMMARY = re.compile(r"dosxattr: set-acl: (dry run: )?(\d+) (?:would change|"
                     r"changed) \((\d+) created\), (\d+) unchanged, (\d+) "
                     r"skipped, (\d+) failed(;.*)?")
# The published listing's folders, and files in some of them.
FOLDERS = ("PerfLogs", "Program Files", "Program Files/Common Files",
           "Users", "Users/dave", "Users/dave/Documents", "Windows",
           "Windows/System32")
FILES = ("pagefile.txt", "Users/dave/Documents/report.doc",
         "Users/dave/notes.txt", "Windows/System32/kernel.dll")


def command(*args):
    return subprocess.run([sys.executable, "-m", "dosxattr_cli", *args],
                          capture_output=True, text=True)


def set_acl(*args, status=0):
    proc = command("set-acl", *args)
    assert proc.returncode == status, proc.stderr
    assert "Traceback" not in proc.stderr
    match = SUMMARY.fullmatch(proc.stderr.splitlines()[-1])
    assert match, proc.stderr
    proc.counts = tuple(int(n) for n in match.groups()[1:6])
    return proc


def stored(path):
    """The SDDL of a file's NT ACL, or None."""
    try:
        data = os.getxattr(path, NTACL, follow_symlinks=False)
    except OSError:
        return None
    record = xattr.NTACL()
    try:
        record.__ndr_unpack__(data)
    except RuntimeError:
        return "malformed"
    sd = record.info if record.version == 1 else record.info.sd
    return sd.as_sddl()


def store(path, sddl):
    record = xattr.NTACL()
    record.version = 1
    record.info = security.descriptor.from_sddl(sddl)
    os.setxattr(path, NTACL, record.__ndr_pack__())


def sddls(top):
    return {os.path.relpath(p, top): stored(p) for p in snapshot(top)}


def changed(before, after):
    return sum(before[p] != after[p] for p in before)


@pytest.fixture
def drive(shared):
    """The listing as a tree, no file with an NT ACL; a FIFO and a link
    among them."""
    top = os.path.join(shared, "C")
    for name in FOLDERS:
        os.makedirs(os.path.join(top, name))
    for name in FILES:
        open(os.path.join(top, name), "w").close()
    os.mkfifo(os.path.join(top, "Users", "pipe"))
    os.symlink("/etc", os.path.join(top, "Users", "link"))
    return top


def expected():
    """Every entry's SDDL once the root's ACL has propagated."""
    out = {".": ROOT, "Users/pipe": None, "Users/link": None}
    out.update(dict.fromkeys(FOLDERS, DIR))
    out.update(dict.fromkeys(FILES, FILE))
    return out


def test_a_root_acl_propagates_as_windows_derives_it(drive):
    proc = set_acl(drive, ROOT)
    assert sddls(drive) == expected()
    assert command("verify", "-r", drive).stdout == ""
    # Every folder and file created; the FIFO and the link skipped.
    entries = len(FOLDERS) + len(FILES)
    assert proc.counts == (entries + 1, entries + 1, 0, 2, 0)
    # Again: the root unchanged is not written, and nothing propagates.
    before = snapshot(drive)
    assert set_acl(drive, ROOT).counts == (0, 0, 1, 0, 0)
    assert snapshot(drive) == before


MIDDLE = "Users"
EXPLICIT = "(A;;FR;;;WD)"
INHERITED_USERS = ("(A;ID;0x1301bf;;;AU)(A;OICIIOID;0x1301bf;;;AU)"
                   "(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)"
                   "(A;OICIID;0x1200a9;;;BU)")


@pytest.mark.parametrize("args, users, below", [
    # disable: the inherited ACEs kept as explicit ones, D:PAI.
    (["--inheritance", "disable"],
     "D:PAI" + EXPLICIT + INHERITED_USERS.replace("ID;", ";"), None),
    # remove: only the explicit ACE left, and nothing to pass on.
    (["--inheritance", "remove"], "D:PAI" + EXPLICIT, "D:AI"),
    # reset: the explicit ACE gone, inherited from the root again.
    (["--reset"], "D:AI" + INHERITED_USERS, None),
])
def test_inheritance_changed_in_the_middle(drive, args, users, below):
    set_acl(drive, ROOT)
    users_path = os.path.join(drive, MIDDLE)
    set_acl(users_path, "--add-ace", EXPLICIT)
    assert stored(users_path) == UNIX + "D:AI" + EXPLICIT + INHERITED_USERS
    before = sddls(drive)
    proc = set_acl(users_path, *args)
    after = sddls(drive)
    assert after[MIDDLE] == UNIX + users
    for name in after:
        if name.startswith("Users/") and after[name] is not None:
            want = before[name] if below is None else UNIX + below
            assert after[name] == want, name
        elif name != MIDDLE:
            assert after[name] == before[name], name
    assert proc.counts[0] == changed(before, after)
    if args[0] == "--inheritance":
        # A protected folder: a change at the root stops there.
        set_acl(drive, ROOT.replace("0x1200a9;;;BU", "FA;;;BU"))
        again = sddls(drive)
        assert all(again[n] == after[n] for n in after
                   if n.startswith("Users"))
        assert again["Windows"] != after["Windows"]
        # enable: inherited from the root again, the explicit ACEs kept.
        set_acl(users_path, "--inheritance", "enable")
        assert stored(users_path).startswith(UNIX + "D:AI" + EXPLICIT)
        assert stored(users_path).endswith("(A;OICIID;FA;;;BU)")
        assert stored(os.path.join(drive, "Users/dave/notes.txt")) \
            .endswith("(A;ID;FA;;;BU)")
    verify = command("verify", "-r", drive)
    assert (verify.returncode, verify.stdout) == (0, "")


def test_files_without_descriptors_special_files_and_protected_trees(
        drive, tmp_path):
    # A root that passes nothing on creates nothing below it.
    proc = set_acl(drive, "O:BAG:SYD:(A;;FA;;;BA)")
    assert [n for n, s in sddls(drive).items() if s] == ["."]
    # What is below a folder that inherits nothing is not reached.
    assert proc.counts == (1, 1, 0, len(os.listdir(drive)), 0)
    # An id map gives the owners of the descriptors created; a protected
    # folder and what is below it are left as they are (its drift too).
    docs = os.path.join(drive, "Users", "dave", "Documents")
    store(docs, "O:BAG:BAD:P(A;OICI;FA;;;BA)")
    report = os.path.join(docs, "report.doc")
    store(report, "O:BAG:BAD:AI(A;ID;FR;;;WD)")
    ids = tmp_path / "ids.csv"
    ids.write_text("# Unix owners\nuid,0,S-1-5-21-1-2-3-500\n"
                   "gid,0,S-1-5-21-1-2-3-513\n")
    set_acl(drive, ROOT, "--id-map", str(ids))
    assert stored(docs) == "O:BAG:BAD:P(A;OICI;FA;;;BA)"
    assert stored(report) == "O:BAG:BAD:AI(A;ID;FR;;;WD)"
    notes = os.path.join(drive, "Users", "dave", "notes.txt")
    assert stored(notes) == FILE.replace(UNIX, "O:S-1-5-21-1-2-3-500"
                                         "G:S-1-5-21-1-2-3-513")
    # The protected folder written: its own children follow it.
    set_acl(docs, "--add-ace", "(A;OICI;FR;;;AU)")
    assert stored(report) == "O:BAG:BAD:AI(A;ID;FA;;;BA)(A;ID;FR;;;AU)"
    # Removals never create a descriptor.
    bare = os.path.join(drive, "bare")
    open(bare, "w").close()
    proc = set_acl(bare, "--remove-ace", "(A;;FA;;;BA)", status=1)
    assert stored(bare) is None and "matched no explicit ACE" in proc.stderr
    # An edit of one without: what the parent gives, then the edit.
    set_acl(bare, "--add-ace", "(D;;FW;;;WD)", "--owner", "BA")
    assert stored(bare) == "O:BAG:S-1-22-2-0D:AI(D;;FW;;;WD)" + \
        FILE[len(UNIX) + 4:]


def test_canonicalize_propagates_unless_no_propagate(drive, tmp_path):
    """--canonicalize writes the root, whose new order its descendants
    follow; with --no-propagate they keep the old one, which verify then
    calls drift."""
    unordered = "O:BAG:BAD:(A;OICI;FR;;;WD)(D;OICI;FW;;;WD)"
    ids = tmp_path / "ids.json"
    ids.write_text('{"uid": {"0": "BA"}, "gid": {"0": "S-1-5-32-545"}}')
    set_acl(drive, unordered, "--id-map", str(ids))
    notes = os.path.join(drive, "Users", "dave", "notes.txt")
    assert stored(notes) == "O:BAG:BUD:AI(A;ID;FR;;;WD)(D;ID;FW;;;WD)"
    before = sddls(drive)
    proc = set_acl(drive, "--canonicalize", "--no-propagate")
    assert stored(drive) == "O:BAG:BAD:(D;OICI;FW;;;WD)(A;OICI;FR;;;WD)"
    assert proc.counts == (1, 0, 0, 0, 0)
    assert all(sddls(drive)[n] == before[n] for n in before if n != ".")
    verify = command("verify", "-r", drive)
    assert verify.returncode == 1 and \
        f"{os.path.join(drive, 'Users')}: DACL: inherited" in verify.stdout
    # The root now unchanged: canonicalizing it again propagates nothing.
    assert set_acl(drive, "--canonicalize").counts == (0, 0, 1, 0, 0)
    set_acl(drive, unordered.replace("FR", "FA"))
    assert stored(notes) == "O:BAG:BUD:AI(A;ID;FA;;;WD)(D;ID;FW;;;WD)"
    set_acl(drive, "--canonicalize")
    assert stored(notes) == "O:BAG:BUD:AI(D;ID;FW;;;WD)(A;ID;FA;;;WD)"


@pytest.mark.parametrize("recursive", [False, True])
def test_a_malformed_record_on_the_way_fails_and_stays(drive, recursive):
    system32 = os.path.join(drive, "Windows", "System32")
    os.setxattr(system32, NTACL, b"\x04\x00garbage")
    proc = set_acl(*(["-r"] if recursive else []), drive, ROOT, status=1)
    assert f"dosxattr: {system32}: {NTACL}: malformed record" in proc.stderr
    assert os.getxattr(system32, NTACL) == b"\x04\x00garbage"
    after = sddls(drive)
    dll = "Windows/System32/kernel.dll"
    if recursive:
        # Every object named gets the SDDL, a file without what means
        # nothing there.
        want = {n: ROOT if s == DIR else s for n, s in expected().items()}
        want.update(dict.fromkeys(
            FILES, "O:BAG:SYD:(A;;0x100004;;;AU)(A;;FA;;;SY)(A;;FA;;;BA)"
            "(A;;0x1200a9;;;BU)"))
    else:
        # Below it nothing is reached: it gives nothing to inherit.
        want = {**expected(), dll: None}
    assert after == {**want, "Windows/System32": "malformed"}
    written = sum(1 for n, s in after.items() if s not in (None, "malformed"))
    assert proc.counts == (written, written, 0, 2, 1)


def test_recursive_edits_write_every_object_explicitly(drive):
    set_acl(drive, ROOT)
    before = sddls(drive)
    proc = set_acl("-r", drive, "--add-ace", "(A;OICI;FA;;;WD)",
                   "--add-ace", "(A;OICIIO;GA;;;CO)", "--type", "f")
    after = sddls(drive)
    # Files only: no inheritance flags, no inherit-only ACE; directories
    # not written, so nothing re-derived.
    for name in FILES:
        assert after[name] == UNIX + "D:AI(A;;FA;;;WD)" + FILE[len(UNIX) + 4:]
    assert all(after[n] == before[n] for n in FOLDERS + (".",))
    assert proc.counts == (len(FILES), 0, 0, 0, 0)
    # -r removes what -r added.
    set_acl("-r", drive, "--remove-ace", "(A;OICI;FA;;;WD)", "--type", "f")
    assert sddls(drive) == before
    set_acl("-r", drive, "--add-ace", "(A;OICI;FA;;;WD)", "--type", "f")
    # Directories: the ACE explicit, and inherited too, from each of the
    # parent's ACEs that passes it on (Users has it explicit and
    # inherited).
    set_acl("-r", drive, "--add-ace", "(A;OICI;FR;;;AU)")
    assert stored(os.path.join(drive, "Users")) == UNIX + \
        "D:AI(A;OICI;FR;;;AU)" + DIR[len(UNIX) + 4:] + "(A;OICIID;FR;;;AU)"
    assert re.findall(r"\(A;(\w*);FR;;;AU\)", stored(
        os.path.join(drive, "Users", "dave"))) == ["OICI", "OICIID", "OICIID"]
    assert stored(os.path.join(drive, "pagefile.txt")).endswith(
        "(A;;FR;;;AU)" + FILE[len(UNIX) + 4:] + "(A;ID;FR;;;AU)")
    # -r with an SDDL: written as given (flags dropped on files).
    set_acl("-r", drive, "--sddl", "O:BAG:BAD:(A;OICI;FA;;;BA)")
    assert stored(os.path.join(drive, "pagefile.txt")) == \
        "O:BAG:BAD:(A;;FA;;;BA)"
    assert stored(os.path.join(drive, "Windows")) == \
        "O:BAG:BAD:(A;OICI;FA;;;BA)"


def test_dry_run_owner_and_refusals(drive):
    set_acl(drive, ROOT)
    before = snapshot(drive)
    notes = os.path.join(drive, "Users", "dave", "notes.txt")
    proc = set_acl("-r", drive, "--owner", "S-1-5-32-544", "--dry-run")
    assert snapshot(drive) == before
    lines = proc.stdout.splitlines()
    assert len(lines) == len(FOLDERS) + len(FILES)  # not the root: BA
    assert f"{notes}: {FILE} -> {FILE.replace('O:S-1-22-1-0', 'O:BA')}" \
        in lines
    assert proc.counts == (len(lines), 0, 1, 2, 0) and \
        proc.stderr.splitlines()[-1].startswith("dosxattr: set-acl: dry run")
    for args, text, status in [
            ([drive, "O:BAG:BA", notes, "O:SYG:SY"], "one SDDL for all", 2),
            (["--sddl", "O:BAD:", drive, "D:"], "a second SDDL", 2),
            (["--sddl", "O:BA", drive, "--owner", "SY"], "owner or group",
             2),
            ([drive, "O:BA", "--owner", "SY"], "give it by --sddl", 2),
            ([drive], "give the files", 2),
            ([drive, "--remove-sid", "NOT-A-SID"], "not a SID", 1),
            ([drive, "--add-ace", "(A;;FA;;;BA)(A;;FA;;;BU)"], "not one ACE",
             1)]:
        proc = command("set-acl", *args)
        assert (proc.returncode, text in proc.stderr) == (status, True), \
            proc.stderr
    assert snapshot(drive) == before
    # A removal that matched nowhere: exit 1, though others matched.
    proc = set_acl("-r", drive, "--remove-sid", "BU", "--remove-sid", "WD",
                   status=1)
    assert "--remove-sid 'WD' matched no explicit ACE" in proc.stderr
    assert "'BU'" not in proc.stderr and "0x1200a9" not in stored(notes)


def test_a_version_4_record_keeps_its_hash_fields(drive):
    path = os.path.join(drive, "pagefile.txt")
    record = xattr.NTACL()
    record.version = 4
    info = xattr.security_descriptor_hash_v4()
    info.sd = security.descriptor.from_sddl("O:BAG:BAD:(A;;FA;;;BA)")
    info.hash_type = 1
    info.hash = list(range(64))
    info.description = "made elsewhere"
    info.sys_acl_hash = [7] * 64
    record.info = info
    os.setxattr(path, NTACL, record.__ndr_pack__())
    proc = set_acl(path, "--add-ace", "(A;;FR;;;WD)", "--dry-run")
    assert proc.stdout.endswith(
        "(security.NTACL version 4, hash fields kept as stored)\n")
    proc = set_acl(path, "--add-ace", "(A;;FR;;;WD)")
    assert "1 security.NTACL version 4 kept, hash fields as stored" in \
        proc.stderr
    record = xattr.NTACL()
    record.__ndr_unpack__(os.getxattr(path, NTACL))
    assert (record.version, record.info.hash, record.info.description,
            record.info.sys_acl_hash, record.info.sd.as_sddl()) == (
        4, list(range(64)), "made elsewhere", [7] * 64,
        "O:BAG:BAD:(A;;FA;;;BA)(A;;FR;;;WD)")


def _long_tree(top):
    """A tree longer than a walk shared among workers (more than two
    batches of pool.CHUNK files): files with and without an NT ACL, a
    malformed one, a protected subfolder, a FIFO and a link among them."""
    os.makedirs(os.path.join(top, "d1", "kept"))
    os.makedirs(os.path.join(top, "d2"))
    store(os.path.join(top, "d1", "kept"), "O:BAG:SYD:PAI(A;OICI;FR;;;WD)")
    for folder in ("d1", "d2", "d1/kept"):
        for i in range(100):
            path = os.path.join(top, folder, f"f{i:03d}")
            open(path, "w").close()
            if i % 3:
                store(path, "O:BAG:SYD:(A;;FR;;;WD)(A;;FA;;;BA)")
    os.setxattr(os.path.join(top, "d2", "f050"), NTACL, b"\x01\x00bad")
    os.mkfifo(os.path.join(top, "d2", "pipe"))
    os.symlink("/etc", os.path.join(top, "d1", "link"))


@pytest.mark.parametrize("args", [
    [ROOT],
    ["-r", "--remove-ace", "(A;;FR;;;WD)"],
])
def test_workers_write_what_one_process_writes(shared, args):
    """Shared among workers, a propagation or a recursive edit writes the
    same descriptors and says the same, in the same order, as one
    process: its errors, the edits matched and the summary's counts."""
    runs = {}
    for jobs in ("1", "3"):
        where = os.path.join(shared, jobs)
        _long_tree(os.path.join(where, "C"))
        proc = subprocess.run(
            [sys.executable, "-m", "dosxattr_cli", "set-acl", "C", *args,
             "-j", jobs], capture_output=True, text=True, cwd=where)
        assert "Traceback" not in proc.stderr, proc.stderr
        runs[jobs] = (proc.returncode, proc.stderr,
                      sddls(os.path.join(where, "C")))
    assert runs["3"] == runs["1"]
    status, errors, after = runs["1"]
    assert status == 1 and "C/d2/f050: security.NTACL: malformed" in errors
    assert "matched no" not in errors and after["d1/f001"] != after["d1/f000"]


def test_a_propagation_stays_in_a_tree_swapped_under_it(shared):
    """The tree's owner swaps its directories and files for links to the
    outside while the root's ACL propagates: nothing outside changes."""
    outside = outside_tree(shared)
    tree = owned_tree(shared, files=30)
    before = snapshot(outside)
    rounds = 0
    with racing(shared, tree, outside) as swaps:
        start = time.monotonic()
        while time.monotonic() - start < 2.0:
            for args in ([tree, "O:BAG:BAD:(A;OICI;FA;;;BA)"],
                         [tree, "O:BAG:BAD:(A;OICI;FR;;;WD)"],
                         ["-r", tree, "--add-ace", "(A;OICI;FA;;;AU)"],
                         ["-r", tree, "--owner", "BA", "--type", "d"],
                         # A path given is followed unless -h.
                         ["-h", os.path.join(tree, "d1"), "--inheritance",
                          "disable"],
                         [tree, "--reset"]):
                proc = command("set-acl", *args)
                assert "Traceback" not in proc.stderr
                assert SUMMARY.fullmatch(proc.stderr.splitlines()[-1])
                rounds += 1
    assert swaps[0] > 50 and rounds >= 6
    assert snapshot(outside) == before


def test_no_allocator_block_outlives_a_run(drive, capfd):
    """Every descriptor a run derives is let go: propagation, creation,
    -r edits, refusals and a dry run, in this process."""
    runs = ([drive, ROOT],
            [drive, "--add-ace", "(A;OICI;FR;;;WD)", "--owner", "SY"],
            [os.path.join(drive, "Users"), "--inheritance", "disable"],
            [os.path.join(drive, "Users"), "--reset"],
            ["-r", drive, "--add-ace", "(A;OICIIO;GA;;;CO)", "--dry-run"],
            ["-r", drive, "--remove-sid", "WD", "--remove-sid", "AN"],
            [drive, "--sddl", "D:", "--owner", "BA"])
    cli.main(["set-acl"] + runs[0])
    gc.collect()
    before = memtree.live_blocks()
    for args in runs:
        cli.main(["set-acl"] + args)
    gc.collect()
    assert memtree.live_blocks() == before
    assert "Traceback" not in capfd.readouterr().err
