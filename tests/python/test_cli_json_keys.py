"""The keys of show --json, over the golden corpus: every record kind,
present and absent, gives the keys the README lists, on the C path and
on the Python path alike."""
import json
import os
import subprocess
import sys

import pytest

import corpus
from dosxattr_cli import fast, render

ENTRY = {"path", "type", "dos", "eas", "streams", "stream_data", "ntacl"}
ENTRY_OPTIONAL = {"path_base64", "error"}
MALFORMED = {"attribute", "error", "ndr_code"}
DOS = {"attribute", "version", "info"}
DOS_INFO = {
    1: {"attrib", "attrib_names", "ea_size", "size", "alloc_size",
        "create_time", "create_time_utc", "change_time", "change_time_utc"},
    2: {"flags", "attrib", "attrib_names", "ea_size", "size", "alloc_size",
        "create_time", "create_time_utc", "change_time", "change_time_utc",
        "write_time", "write_time_utc", "name"},
    3: {"valid_flags", "valid_flags_names", "attrib", "attrib_names",
        "ea_size", "size", "alloc_size", "create_time", "create_time_utc",
        "change_time", "change_time_utc"},
    4: {"valid_flags", "valid_flags_names", "attrib", "attrib_names",
        "itime", "itime_utc", "create_time", "create_time_utc"},
    5: {"valid_flags", "valid_flags_names", "attrib", "attrib_names",
        "create_time", "create_time_utc"},
    0xFFFF: {"attrib", "attrib_names"},
}
DOS_TEXT = {"attribute", "form", "attrib_hex", "final_nul", "info"}
EAS = {"attribute", "num_eas", "eas"}
STREAMS = {"attribute", "num_streams", "streams"}
STREAM = {"name", "size", "alloc_size", "flags", "flags_names"}
STREAM_DATA = {"attribute", "size"}
NTACL = {1: {"attribute", "version", "descriptor"}}
NTACL[2] = NTACL[1] | {"hash"}
NTACL[3] = NTACL[2] | {"hash_type", "hash_type_name"}
NTACL[4] = NTACL[3] | {"description", "time", "time_utc", "sys_acl_hash"}
DESCRIPTOR = {"revision", "type", "type_names", "owner", "owner_name",
              "group", "group_name", "dacl", "sacl"}
ACL = {"revision", "protected", "auto_inherited", "aces"}
ACE = {"type", "type_name", "flags", "flags_names", "inherited", "mask",
       "mask_names", "sid", "sid_name", "object_type",
       "inherited_object_type"}


def check_descriptor(sd, seen):
    if sd is None:
        seen.add("no descriptor")
        return
    assert set(sd) - {"sddl", "sddl_error"} == DESCRIPTOR
    assert len(set(sd) & {"sddl", "sddl_error"}) == 1
    for key in ("owner", "group"):
        assert sd[key] is None or sd[key].startswith("S-")
        assert sd[key + "_name"] is None or len(sd[key + "_name"]) == 2
    for key in ("dacl", "sacl"):
        acl = sd[key]
        seen.add(f"{key} {'absent' if acl is None else 'present'}")
        if acl is None:
            continue
        assert set(acl) == ACL
        assert isinstance(acl["protected"], bool)
        assert isinstance(acl["auto_inherited"], bool)
        for ace in acl["aces"]:
            assert set(ace) == ACE
            assert ace["inherited"] == bool(ace["flags"] & 0x10)
            seen.add("opaque ACE" if ace["sid"] is None else "ACE")


def check_entry(entry, seen):
    assert ENTRY <= set(entry) <= ENTRY | ENTRY_OPTIONAL
    for key in ("dos", "eas", "streams", "ntacl"):
        rec = entry[key]
        if rec is None:
            seen.add(f"{key} absent")
            continue
        if "error" in rec:
            assert set(rec) == MALFORMED
            seen.add(f"{key} malformed")
        elif key == "dos" and rec.get("form") == "text":
            assert set(rec) == DOS_TEXT
            assert set(rec["info"]) == {"attrib", "attrib_names"}
            seen.add("dos text")
        elif key == "dos":
            # user.DOSATTRIB has the text of the word before its level.
            assert set(rec) - {"attrib_hex"} == DOS
            assert set(rec["info"]) == DOS_INFO[rec["version"]]
            seen.add(f"dos {rec['version']}")
        elif key == "eas":
            assert set(rec) == EAS
            for ea in rec["eas"]:
                assert set(ea) - {"text", "hex"} == {"name", "size"}
            seen.add("eas")
        elif key == "streams":
            assert set(rec) == STREAMS
            assert all(set(s) == STREAM for s in rec["streams"])
            seen.add("streams")
        else:
            assert set(rec) == NTACL[rec["version"]]
            check_descriptor(rec["descriptor"], seen)
            seen.add(f"ntacl {rec['version']}")
    for item in entry["stream_data"]:
        assert set(item) - {"attribute_base64"} == STREAM_DATA
        seen.add("stream_data")


@pytest.fixture(scope="module")
def base(tmp_path_factory):
    base = tmp_path_factory.mktemp("keys")
    corpus.build(base)
    return base


def test_every_record_kind_gives_the_documented_keys(base):
    run = subprocess.run(
        [sys.executable, "-m", "dosxattr_cli", "show", "-r", "--json",
         "corpus", "corpus/missing"], cwd=base, capture_output=True)
    entries = json.loads(run.stdout)
    seen = set()
    for entry in entries:
        check_entry(entry, seen)
    kinds = {f"{key} {state}" for key in ("dos", "eas", "streams", "ntacl")
             for state in ("absent", "malformed")}
    kinds |= {f"dos {level}" for level in DOS_INFO} | {"dos text"}
    kinds |= {f"ntacl {version}" for version in NTACL}
    kinds |= {"eas", "streams", "stream_data", "no descriptor", "ACE",
              "dacl present", "sacl present", "dacl absent", "sacl absent"}
    assert kinds <= seen, kinds - seen
    assert any(e["type"] is None and "error" in e for e in entries)


def test_the_c_and_python_paths_write_the_same_entry(base):
    """An entry C writes is the one Python would write of the same
    records, keys and order included."""
    compared = 0
    for directory, items in corpus.groups():
        for file, _ in items:
            path = os.path.join(base, "corpus", directory, file).encode()
            if not os.path.isfile(path):
                continue
            blobs, failed = fast.read(path, False)
            kind = "file"
            text = fast.json_entry(path, kind, blobs)
            if text is None or failed:
                continue
            entry, _ = fast.decode_all(blobs)
            assert text == render.json_entry(path, kind, entry)
            compared += 1
    assert compared > 20


def tool(cwd, *args, stdin=None):
    return subprocess.run([sys.executable, "-m", "dosxattr_cli", *args],
                          cwd=cwd, capture_output=True, input=stdin)


@pytest.fixture
def tree(tmp_path):
    """A folder given an inheritable DACL, a hidden file below it with an
    ACE of its own, and a file without Windows metadata."""
    (tmp_path / "share").mkdir()
    (tmp_path / "share" / "notes.txt").touch()
    (tmp_path / "share" / "plain").touch()
    for args in (("set-acl", "share", "--no-propagate", "--sddl",
                  "O:BAG:BUD:PAI(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)"),
                 ("set-acl", "share/notes.txt",
                  "O:S-1-5-21-1-2-3-1104G:BUD:AI(D;;FW;;;WD)"
                  "(A;ID;FA;;;BA)(A;ID;0x1200a9;;;BU)"),
                 ("set", "share/notes.txt", "--attrib", "+HA")):
        assert tool(tmp_path, *args).returncode == 0
    return tmp_path


def test_brief_is_one_line_per_file(tree):
    run = tool(tree, "show", "-r", "--brief", "share")
    assert run.returncode == 0, run.stderr
    assert run.stdout.decode().splitlines() == [
        "..............  v1 O:BA D:PAI 2 ACEs  share",
        "-H--A---------  v1 O:S-1-5-21-1-2-3-1104 D:AI 3 ACEs (2 inherited)"
        "  share/notes.txt",
        "..............  no NT ACL  share/plain"]
    assert tool(tree, "show", "--brief", "--json", "share").returncode == 2


def test_text_names_the_well_known_sids(tree):
    out = tool(tree, "show", "share/notes.txt").stdout.decode()
    assert "    owner: S-1-5-21-1-2-3-1104\n" in out
    assert "    group: S-1-5-32-545 (BU)\n" in out
    assert "    dacl: auto-inherited, 3 ACEs\n" in out
    assert "      ACCESS_DENIED S-1-1-0 (WD), flags 0x0, mask 0x120116 " \
        "(FILE_WRITE_DATA, " in out


def edited(tree, change):
    """The backup of notes.txt with its NT ACL given only decoded, as
    `change` leaves the descriptor."""
    lines = tool(tree, "backup", "--decoded",
                 "share/notes.txt").stdout.splitlines()
    line = json.loads(lines[1])
    for attribute in line["attributes"]:
        if attribute["name"] == "security.NTACL":
            del attribute["base64"]
            change(attribute["decoded"]["descriptor"])
    return lines[0] + b"\n" + json.dumps(line).encode() + b"\n"


def owner_sddl(sd):
    sd["sddl"] = sd["sddl"].replace("O:S-1-5-21-1-2-3-1104", "O:SY")


def no_parts(sd):
    for key in ("owner", "owner_name", "group", "group_name", "dacl",
                "sacl"):
        del sd[key]


@pytest.mark.parametrize("change, sddl", [
    (lambda sd: None, "O:S-1-5-21-1-2-3-1104G:BU"),
    (lambda sd: (no_parts(sd), owner_sddl(sd)), "O:SYG:BU"),
    (lambda sd: sd.update(owner="S-1-5-18", owner_name="SY",
                          sddl=sd["sddl"].replace("O:S-1-5-21-1-2-3-1104",
                                                  "O:SY")), "O:SYG:BU"),
    (owner_sddl, None),
    (lambda sd: sd.update(owner="S-1-5-18", owner_name="SY"), None),
    (lambda sd: sd["dacl"]["aces"][0].update(mask=0x1f01ff), None),
    (lambda sd: sd["dacl"].update(protected=True), None),
], ids=["as-backed-up", "sddl-alone", "both-edited", "sddl-edited-only",
        "owner-edited-only", "ace-edited-only", "flag-edited-only"])
def test_restore_reads_the_sddl_and_refuses_parts_that_disagree(
        tree, change, sddl):
    run = tool(tree, "restore", "-", stdin=edited(tree, change))
    shown = tool(tree, "show", "share/notes.txt").stdout.decode()
    if sddl is None:
        assert run.returncode == 1
        assert b"and sddl disagree" in run.stderr
        assert "O:S-1-5-21-1-2-3-1104G:BU" in shown
    else:
        assert run.returncode == 0, run.stderr
        assert sddl in shown
