"""access, find and verify over real trees: what they report agrees with
the security module's own access check, SIDs are found whatever their
spelling, and verify reports exactly what is wrong."""
import json
import os
import random
import subprocess
import sys

import pytest

import xattr
from builders import make_info, record
from varnel.dcerpc import security
from varnel.dcerpc.security import descriptor, token

NTACL = xattr.XATTR_NTACL_NAME
ZQ = xattr.XATTR_DOSATTRIB_NAME_ZQ
ALICE = "S-1-5-21-1-2-3-1001"
BOB = "S-1-5-21-1-2-3-1002"
STAFF = "S-1-5-21-1-2-3-1100"

# Pieces of DACLs: allows and denies, for aliases and numeric SIDs,
# owner rights, inherit-only and generic entries, a condition.
ACES = ["(A;;FA;;;BA)", "(A;;FR;;;WD)", "(A;;0x1301bf;;;AU)",
        "(D;;FW;;;AU)", f"(A;;FA;;;{ALICE})", f"(D;;0x10000;;;{ALICE})",
        f"(A;;FX;;;{STAFF})", "(A;;FR;;;OW)", "(A;IO;FA;;;WD)",
        "(A;;GA;;;WD)", f"(D;;RC;;;{STAFF})", "(A;OICI;0x1200a9;;;BU)",
        '(XA;;FW;;;WD;(@User.Dept=="Sales"))',
        '(XD;;SD;;;AU;(@User.Level < 3))']
OWNERS = ["BA", ALICE, BOB, "SY"]


def run(where, *args):
    return subprocess.run([sys.executable, "-m", "dosxattr_cli", *args],
                          capture_output=True, cwd=where)


def lines(proc):
    assert b"Traceback" not in proc.stderr, proc.stderr
    return proc.stdout.decode().splitlines()


def set_sddl(path, sddl):
    packed = record(xattr.NTACL, version=1,
                    info=descriptor.from_sddl(sddl)).__ndr_pack__()
    os.setxattr(path, NTACL, packed)


def set_dos(path, attrib):
    info = make_info(3, valid_flags=1, attrib=attrib)
    os.setxattr(path, ZQ, record(xattr.DOSATTRIB, version=3, info=info,
                                 attrib_hex=f"0x{attrib:x}").__ndr_pack__())


@pytest.fixture
def secure(folder):
    probe = folder / "probe"
    probe.touch()
    try:
        os.setxattr(probe, NTACL, b"x")
    except OSError as exc:
        pytest.skip(f"security.* attributes not writable: {exc.strerror}")
    finally:
        probe.unlink()
    return folder


@pytest.fixture
def tree(secure):
    """A seeded tree of files and folders with random descriptors (a few
    with none): {relative path: SDDL or None}."""
    rng = random.Random(25)
    root = secure / "tree"
    stored = {}
    dirs = [root]
    root.mkdir()
    for i in range(40):
        parent = rng.choice(dirs)
        path = parent / f"e{i}"
        if rng.random() < 0.3:
            path.mkdir()
            dirs.append(path)
        else:
            path.touch()
        sddl = None
        if rng.random() > 0.1:
            aces = "".join(rng.sample(ACES, rng.randint(0, 5)))
            sddl = f"O:{rng.choice(OWNERS)}G:SYD:{aces}"
            set_sddl(path, sddl)
        stored[str(path.relative_to(secure))] = sddl
    return secure, stored


PRINCIPALS = [
    (["--user", ALICE, "--group", STAFF],
     token(ALICE, [STAFF, "S-1-1-0", "S-1-5-11"])),
    (["--user", BOB, "--group", "BU", "--claim", "Dept=Sales",
      "--claim", "Level=2"],
     token(BOB, ["S-1-5-32-545", "S-1-1-0", "S-1-5-11"],
           user_claims={"Dept": ["Sales"], "Level": [2]})),
    (["--user", "BA", "--exact-groups", "--privilege",
      "SeTakeOwnershipPrivilege"],
     token("S-1-5-32-544", privileges=["SeTakeOwnershipPrivilege"])),
    (["--user", "WD", "--exact-groups"], token("S-1-1-0")),
]


@pytest.mark.parametrize("options,tok", PRINCIPALS)
def test_access_agrees_with_the_access_check(tree, options, tok):
    """Every file's rights, as access gives them in JSON and in text, are
    access_check's; --explain accounts for exactly those rights, each by
    an ACE that grants or denies it or by the owner or a privilege."""
    where, stored = tree
    proc = run(where, "access", "-r", "--json", "--explain", "tree",
               *options)
    assert proc.returncode == 0, proc.stderr
    seen = {}
    for line in lines(proc):
        obj = json.loads(line)
        seen[obj["path"]] = obj
    assert set(seen) == set(stored) | {"tree"}
    for path, sddl in stored.items():
        obj = seen[path]
        if sddl is None:
            assert obj == {"path": path, "type": obj["type"],
                           "ntacl": False, "granted": None,
                           "granted_names": None, "explain": None}
            continue
        want = descriptor.from_sddl(sddl).access_check(tok)
        assert obj["granted"] == want, (path, sddl)
        granted = 0
        for step in obj["explain"]:
            assert step["by"] != "the access check", (path, sddl, step)
            if step["result"] == "granted":
                assert not granted & step["rights"]
                granted |= step["rights"]
            elif step["result"] == "denied":
                assert not want & step["rights"]
                assert step["by"].startswith("DACL ACE ")
        assert granted == want, (path, sddl)
    for line in lines(run(where, "access", "-r", "tree", *options)):
        mask, names, path = line.split(" ", 2)
        if stored.get(path) is None:
            assert (mask, names) == ("-", "no-NT-ACL")
        else:
            assert int(mask, 16) == seen[path]["granted"]


def find(where, *args):
    proc = run(where, "find", *args)
    assert proc.returncode == 0, proc.stderr
    return set(lines(proc))


@pytest.mark.parametrize("given,sid,rights", [
    ("WD:FR", "S-1-1-0", security.SEC_FILE_GENERIC_READ),
    ("AU:0x2", "S-1-5-11", security.SEC_FILE_WRITE_DATA),
    (f"{ALICE}:SD", ALICE, security.SEC_STD_DELETE),
    ("BA:GA", "S-1-5-32-544", security.SEC_FILE_ALL),
])
def test_find_access_agrees_with_the_access_check(tree, given, sid, rights):
    where, stored = tree
    tok = token(sid, ["S-1-1-0", "S-1-5-11"])
    want = {path for path, sddl in stored.items() if sddl is not None and
            descriptor.from_sddl(sddl).access_check(tok) & rights == rights}
    assert find(where, "tree", "--access", given) == want
    assert want  # the tree has some of each


@pytest.fixture
def long_tree(secure):
    """A tree longer than the walk shares among workers (more than two
    batches of pool.CHUNK files), with a link and malformed records below
    its top."""
    root = secure / "long"
    root.mkdir()
    set_sddl(root, "O:BAD:(A;OICI;FA;;;BA)")
    for d in range(3):
        folder = root / f"d{d}"
        folder.mkdir()
        for f in range(110):
            path = folder / f"f{f:03d}"
            path.touch()
            if f % 7:
                set_sddl(path, f"O:BAD:{ACES[f % len(ACES)]}")
            if f % 5 == 0:
                set_dos(path, 0x20 | f % 4)
    os.setxattr(root / "d1" / "f050", NTACL, b"\x01\x00 broken")
    os.setxattr(root / "d2" / "f010", ZQ, b"\x00")
    (root / "d0" / "link").symlink_to(root / "d1" / "f001")
    return secure


@pytest.mark.parametrize("args", [
    ["find", "long", "--access", "WD:FR"],
    ["find", "long", "--access", "AU:0x2", "-0"],
    ["find", "long", "-a", "+A", "--json"],
    ["find", "long", "--sid", ALICE, "--type", "f"],
    ["access", "-r", "long", "--user", ALICE, "--json", "--explain"],
])
def test_workers_give_what_one_process_gives(long_tree, args):
    """Shared among workers, a walk writes the same bytes, errors
    included, in the same order as in one process."""
    one = run(long_tree, *args, "-j", "1")
    many = run(long_tree, *args, "-j", "3")
    assert b"Traceback" not in many.stderr, many.stderr
    assert (many.returncode, many.stdout, many.stderr) == \
        (one.returncode, one.stdout, one.stderr)
    assert one.stdout and b"link" not in one.stdout


def test_find_sid_whatever_its_spelling(secure):
    """A well-known SID stored from an alias or from its number, and an
    ordinary SID, are found by either spelling, in owner, group, DACL and
    SACL alike; a file without an NT ACL never."""
    for name, sddl in [("owner", "O:BUG:SYD:"), ("group", "O:SYG:BUD:"),
                       ("dacl", "O:SYD:(A;;FA;;;S-1-5-32-545)"),
                       ("sacl", "O:SYS:(AU;SA;FA;;;BU)"),
                       ("other", f"O:SYD:(A;;FA;;;{ALICE})")]:
        (secure / name).touch()
        set_sddl(secure / name, sddl)
    (secure / "none").touch()
    everywhere = {f"./{n}" for n in ("owner", "group", "dacl", "sacl")}
    assert find(secure, ".", "--sid", "BU") == everywhere
    assert find(secure, ".", "--sid", "S-1-5-32-545") == everywhere
    assert find(secure, ".", "--sid", ALICE) == {"./other"}
    assert find(secure, ".", "--sid", "SY", "--sid", ALICE) == {"./other"}
    assert find(secure, ".", "--no-ntacl", "--type", "f") == {"./none"}


def test_find_predicates_and_output(secure):
    """--attrib, --protected, --non-canonical, --drift, --type; -0 gives
    the exact bytes of a name that text output escapes."""
    top = secure / "top"
    top.mkdir()
    set_sddl(top, "O:BAD:(A;OICI;FA;;;BA)")
    odd = os.fsencode(top) + b"/odd\nname\xff"
    open(odd, "w").close()
    set_sddl(odd, "O:BAD:AI(A;ID;FA;;;BA)")
    set_dos(odd, 0x22)  # HIDDEN, ARCHIVE
    for name, sddl in [("prot", "O:BAD:PAI(A;;FR;;;WD)"),
                       ("order", "O:BAD:AI(A;ID;FA;;;BA)(D;;FW;;;WD)"),
                       ("drift", "O:BAD:AI(A;ID;FR;;;WD)")]:
        (top / name).touch()
        set_sddl(top / name, sddl)
    set_dos(top / "prot", 0x21)  # READONLY, ARCHIVE
    assert find(secure, "top", "--attrib", "+A-R") == {r"top/odd\012name\377"}
    assert find(secure, "top", "-a", "+A") == {r"top/odd\012name\377",
                                               "top/prot"}
    assert find(secure, "top", "--protected") == {"top/prot"}
    assert find(secure, "top", "--non-canonical") == {"top/order"}
    assert find(secure, "top", "--drift") == {"top/drift"}
    assert find(secure, "top", "--type", "d") == {"top"}
    raw = run(secure, "find", "top", "-0", "--attrib", "+H")
    assert raw.stdout == b"top/odd\nname\xff\0"
    out = find(secure, "top", "--json", "--drift")
    assert [json.loads(line) for line in out] == [
        {"path": "top/drift", "type": "file"}]


def test_verify_reports_exactly_the_planted_problems(secure):
    top = secure / "share"
    top.mkdir()
    set_sddl(top, "O:BAG:SYD:(A;OICI;FA;;;BA)(A;CI;0x1200a9;;;BU)")
    plans = {
        "good": ("O:BAD:AI(A;;FR;;;WD)(A;ID;FA;;;BA)", 0x20, []),
        "order": ("O:BAD:AI(A;ID;FA;;;BA)(D;;FW;;;WD)", None,
                  ["DACL: not in canonical order: ACE 1 (explicit deny) "
                   "after ACE 0 (inherited)"]),
        "drift": ("O:BAD:AI(A;ID;FR;;;WD)", None,
                  ["DACL: inherited ACEs differ from what the parent "
                   "gives: stored (A;ID;FR;;;WD), given (A;ID;FA;;;BA)"]),
        "dirbit": (None, 0x30, ["DOS attributes: DIRECTORY set on a file"]),
        "sub/": ("O:BAD:AI(A;OICIID;FA;;;BA)(A;CIID;0x1200a9;;;BU)", 0x20,
                 ["DOS attributes: DIRECTORY clear on a directory"]),
        "sub/prot": ("O:BAD:P(A;;FA;;;WD)", None, []),
        "broken": (b"\x01\x00", None, None),
    }
    want = []
    for name, (sddl, attrib, problems) in plans.items():
        path = top / name
        if name.endswith("/"):
            path.mkdir()
        else:
            path.touch()
        if isinstance(sddl, bytes):
            os.setxattr(path, NTACL, sddl)
        elif sddl is not None:
            set_sddl(path, sddl)
        if attrib is not None:
            set_dos(path, attrib)
        shown = "share/" + name.rstrip("/")
        want += [f"{shown}: {p}" for p in problems or ()]
    proc = run(secure, "verify", "-r", "share")
    assert proc.returncode == 1
    got = lines(proc)
    broken = [line for line in got if line.startswith("share/broken: ")]
    assert len(broken) == 1 and "security.NTACL: malformed record" in \
        broken[0]
    assert sorted(set(got) - set(broken)) == sorted(want)
    # A starting point is checked against its own parent; a tree without
    # problems gives nothing and status 0.
    proc = run(secure, "verify", "share/drift", "share/good",
               "share/sub/prot")
    assert lines(proc) == [want[1]] and proc.returncode == 1
    proc = run(secure, "verify", "share/good", "share/sub/prot")
    assert (proc.returncode, proc.stdout) == (0, b"")


def test_claims_decide_a_conditional_ace(secure):
    """--claim gives the token the claims a condition reads: the same
    file, the same principal, other rights."""
    path = secure / "f"
    path.touch()
    set_sddl(path, 'O:BAD:(XD;;0x6;;;WD;(@Resource.Secrecy >= 3 && '
             '!(@User.clearance >= 3)))(XA;;FA;;;AU;(@User.Department == '
             '"Finance" && Member_of{SID(BU)}))S:(RA;;;;;WD;("Secrecy",TU,'
             '0x0,3))')

    def rights(*claims):
        proc = run(secure, "access", "f", "--user", ALICE, "--group", "BU",
                   *[a for c in claims for a in ("--claim", c)])
        assert proc.returncode == 0, proc.stderr
        return int(lines(proc)[0].split()[0], 16)

    assert rights() == 0
    assert rights("Department=Finance") == security.SEC_FILE_ALL & ~0x6
    assert rights("department=FINANCE", "clearance=4") == \
        security.SEC_FILE_ALL
    assert rights("Department=Sales", "clearance=4") == 0


@pytest.mark.parametrize("args,message", [
    (["access", ".", "--user", "XY"], "not a SID: 'XY'"),
    (["access", ".", "--user", "WD", "--claim", "a=1", "--claim", "a=x"],
     "a has values of two types"),
    (["access", ".", "--user", "WD", "--claim", "novalue"],
     "not NAME=VALUE"),
    (["find", ".", "--access", "WD:QQ"], "not rights: 'QQ'"),
    (["find", ".", "--access", "WD"], "not SID:RIGHTS"),
    (["find", ".", "--attrib", "+Q"], "not an attribute change"),
])
def test_usage_errors(tmp_path, args, message):
    proc = run(tmp_path, *args)
    assert proc.returncode == 2 and message in proc.stderr.decode()
    assert b"Traceback" not in proc.stderr and proc.stdout == b""


def test_no_link_followed_with_h(secure):
    """With -h a link in a path given is refused, naming it, and a link
    below a path given is left out: nothing outside is looked at."""
    outside = secure / "outside"
    outside.mkdir()
    (outside / "f").touch()
    set_sddl(outside / "f", "O:BAD:(A;;FA;;;WD)")
    inside = secure / "in"
    inside.mkdir()
    (inside / "link").symlink_to(outside)
    for args in (["access", "-h", "in/link/f", "--user", "WD"],
                 ["find", "-h", "in/link/f"],
                 ["verify", "-h", "in/link/f"]):
        proc = run(secure, *args)
        assert (proc.returncode, proc.stdout) == (1, b""), args
        assert proc.stderr == b"dosxattr: in/link/f: a symbolic link in " \
            b"its path, not followed (-h): in/link\n"
    assert find(secure, "in") == {"in"}
    assert lines(run(secure, "access", "-r", "in", "--user", "WD")) == [
        "- no-NT-ACL in"]
