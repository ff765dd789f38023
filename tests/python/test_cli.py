"""The dosxattr command on real files with real extended attributes.

Records are built with the xattr module and stored with os.setxattr; the
command runs as a separate process, as a user runs it.
"""
import errno
import json
import os
import pathlib
import pty
import shutil
import subprocess
import sys
import sysconfig
import tempfile

import pytest

import xattr
from conftest import require_user_attributes, without_summary
from records import DOSATTRIB_ZQ_LEVEL3, DOSEAS_ONE, NTACL_LEVEL3
from dosxattr_cli import records as tool
from varnel.dcerpc import security

ZQ = xattr.XATTR_DOSATTRIB_NAME_ZQ
LEGACY = xattr.XATTR_DOSATTRIB_NAME
EAS = xattr.XATTR_DOSEAS_NAME
STREAMS = xattr.XATTR_DOSSTREAMS_NAME
NTACL = xattr.XATTR_NTACL_NAME
T2024 = 133_590_384_000_000_000  # 2024-05-01T12:00:00Z


def run(*args, **kw):
    return subprocess.run([sys.executable, "-m", "dosxattr_cli", *args],
                          capture_output=True, text=True, **kw)


def show_json(*paths):
    proc = run("show", "--json", *paths)
    assert "Traceback" not in proc.stderr
    return proc, json.loads(proc.stdout)


def failed(proc, *texts):
    """The command failed with one line per error and no traceback."""
    assert proc.returncode != 0
    assert "Traceback" not in proc.stderr
    lines = without_summary(proc.stderr).splitlines()
    assert lines and all(line.startswith("dosxattr") for line in lines)
    for text in texts:
        assert text in proc.stderr
    return lines


def can_write_security(path):
    try:
        os.setxattr(path, "security.probe", b"1")
        os.removexattr(path, "security.probe")
        return True
    except OSError:
        return False


# --------------------------------------------------------------- records

def dosattrib(version, cls=xattr.DOSATTRIB, **fields):
    info = {0xFFFF: xattr.DosInfoFFFFCompat, 1: xattr.DosInfo1,
            2: xattr.DosInfo2Old, 3: xattr.DosInfo3, 4: xattr.DosInfo4,
            5: xattr.DosInfo5}[version]()
    for name, value in fields.items():
        setattr(info, name, value)
    record = cls()
    record.version = version
    record.info = info
    if cls is xattr.DOSATTRIB:
        record.attrib_hex = f"0x{info.attrib:x}"
    return record.__ndr_pack__()


def doseas(*pairs):
    items = []
    for name, value in pairs:
        ea = xattr.EA()
        ea.name = name
        ea.value = value
        items.append(ea)
    record = xattr.DosEAs()
    record.eas = items
    record.num_eas = len(items)
    return record.__ndr_pack__()


def dosstreams(*streams):
    items = []
    for name, size in streams:
        s = xattr.DosStream()
        s.name = name
        s.size = size
        s.alloc_size = 4096
        s.flags = xattr.XATTR_STREAM_FLAG_INTERNAL
        items.append(s)
    record = xattr.DosStreams()
    record.streams = items
    record.num_streams = len(items)
    return record.__ndr_pack__()


def ntacl_v4():
    sd = security.descriptor()
    sd.revision = 1
    sd.type = 0x8004
    h = xattr.security_descriptor_hash_v4()
    h.sd = sd
    h.hash_type = xattr.XATTR_SD_HASH_TYPE_SHA256
    h.hash = list(range(64))
    h.description = "kept"
    h.time = T2024
    record = xattr.NTACL()
    record.version = 4
    record.info = h
    return record.__ndr_pack__()


def store(path, blobs):
    path.touch()
    for name, value in blobs.items():
        os.setxattr(path, name, value)
    return str(path)


# ------------------------------------------------------------------ show

def test_show_decodes_every_record(folder):
    blobs = {
        ZQ: dosattrib(3, valid_flags=0x11, attrib=0x80000023, size=5,
                      create_time=T2024 + 1_234_567),
        EAS: doseas(("comment", b"hello world"), ("bin", b"\x00\x01\xff"),
                    ("empty", b"")),
        STREAMS: dosstreams(("notes:$DATA", 3)),
        xattr.XATTR_DOSSTREAM_PREFIX + "notes:$DATA": b"abc",
        "user.other": b"not ours",
    }
    path = store(folder / "f", blobs)
    with_acl = can_write_security(path)
    if with_acl:
        os.setxattr(path, NTACL, ntacl_v4())

    proc, [entry] = show_json(path)
    assert proc.returncode == 0, proc.stderr
    dos = entry["dos"]
    assert (dos["attribute"], dos["version"], dos["attrib_hex"]) == \
        (ZQ, 3, "0x80000023")
    info = dos["info"]
    assert info["attrib"] == 0x80000023
    assert info["attrib_names"] == ["READONLY", "HIDDEN", "ARCHIVE",
                                    "0x80000000"]
    assert info["valid_flags_names"] == ["ATTRIB", "CREATE_TIME"]
    assert info["create_time"] == T2024 + 1_234_567
    assert info["create_time_utc"] == "2024-05-01T12:00:00.1234567Z"
    assert info["change_time_utc"] == "1601-01-01T00:00:00Z"
    assert entry["eas"]["eas"] == [
        {"name": "comment", "size": 11, "text": "hello world"},
        {"name": "bin", "size": 3, "hex": "0001ff"},
        {"name": "empty", "size": 0, "text": ""}]
    assert entry["streams"]["streams"] == [
        {"name": "notes:$DATA", "size": 3, "alloc_size": 4096,
         "flags": 1, "flags_names": ["INTERNAL"]}]
    assert entry["stream_data"] == [
        {"attribute": "user.DosStream.notes:$DATA", "size": 3}]

    text = run("show", path).stdout
    for line in ["  user.DOSATTRIB: level 3, attrib_hex \"0x80000023\"",
                 "    attrib: 0x80000023 (READONLY, HIDDEN, ARCHIVE, "
                 "0x80000000)",
                 "    create_time: 2024-05-01T12:00:00.1234567Z",
                 '    "comment": "hello world"',
                 '    "bin": 0x0001ff (3 bytes)',
                 '    "notes:$DATA": size 3, alloc_size 4096, '
                 "flags 0x1 (INTERNAL)",
                 "  user.DosStream.notes:$DATA: 3 bytes"]:
        assert line in text.splitlines()
    assert "user.other" not in text

    if not with_acl:
        return
    acl = entry["ntacl"]
    assert acl["version"] == 4
    assert (acl["hash_type"], acl["hash_type_name"]) == (1, "SHA256")
    assert acl["hash"] == bytes(range(64)).hex()
    assert acl["description"] == "kept"
    assert acl["time_utc"] == "2024-05-01T12:00:00Z"
    assert acl["descriptor"]["revision"] == 1
    assert acl["descriptor"]["type_names"] == ["DACL_PRESENT",
                                               "SELF_RELATIVE"]
    assert "    hash_type: SHA256 (1)" in text.splitlines()
    assert acl["descriptor"]["sddl"] in text


def test_show_reads_what_servers_store(folder):
    path = store(folder / "f", {ZQ: DOSATTRIB_ZQ_LEVEL3, EAS: DOSEAS_ONE})
    with_acl = can_write_security(path)
    if with_acl:
        os.setxattr(path, NTACL, NTACL_LEVEL3)
    proc, [entry] = show_json(path)
    assert proc.returncode == 0, proc.stderr
    dos = entry["dos"]
    assert (dos["attribute"], dos["version"], dos["attrib_hex"]) == \
        (ZQ, 3, "0x21")
    info = dos["info"]
    assert (info["valid_flags"], info["attrib"], info["size"],
            info["alloc_size"], info["create_time"]) == \
        (0x11, 0x21, 0x0102030405060708, 4096, 0x01D0000000000000)
    assert info["attrib_names"] == ["READONLY", "ARCHIVE"]
    assert entry["eas"]["eas"] == [{"name": "a", "size": 2, "hex": "0001"}]
    text = run("show", path).stdout.splitlines()
    assert '  user.DOSATTRIB: level 3, attrib_hex "0x21"' in text
    assert "    attrib: 0x21 (READONLY, ARCHIVE)" in text
    assert '    "a": 0x0001 (2 bytes)' in text
    if not with_acl:
        return
    acl = entry["ntacl"]
    assert (acl["version"], acl["hash_type_name"]) == (3, "SHA256")
    assert acl["hash"] == bytes(range(64)).hex()
    assert acl["descriptor"]["sddl"] == "O:BAG:SYD:(A;;FA;;;WD)"
    assert "    descriptor: O:BAG:SYD:(A;;FA;;;WD)" in text


def test_set_writes_what_servers_read(folder):
    """A new record: level 3 under user.DOSATTRIB, its text in line."""
    path = folder / "new"
    path.touch()
    assert run("set", str(path), "-a", "+A").returncode == 0
    data = os.getxattr(path, ZQ)
    assert data[:8] == b"0x20\x00\x00\x03\x00"
    assert len(data) == 56
    # Changing a stored record keeps its layout byte for byte elsewhere.
    served = store(folder / "served", {ZQ: DOSATTRIB_ZQ_LEVEL3})
    assert run("set", served, "-a", "-R").returncode == 0
    changed = os.getxattr(served, ZQ)
    assert changed == DOSATTRIB_ZQ_LEVEL3.replace(b"0x21", b"0x20", 1) \
        .replace(b"\x21\x00\x00\x00", b"\x20\x00\x00\x00", 1)


@pytest.mark.parametrize("version, fields", [
    (0xFFFF, ["attrib"]),
    (1, ["attrib", "ea_size", "size", "alloc_size", "create_time",
         "change_time"]),
    (2, ["flags", "attrib", "ea_size", "size", "alloc_size", "create_time",
         "change_time", "write_time", "name"]),
    (3, ["valid_flags", "attrib", "ea_size", "size", "alloc_size",
         "create_time", "change_time"]),
    (4, ["valid_flags", "attrib", "itime", "create_time"]),
    (5, ["valid_flags", "attrib", "create_time"]),
])
def test_every_level_shows_and_set_keeps_it(folder, version, fields):
    """`set` changes the word and keeps the name, the level and the other
    fields: a round trip through set and show --json."""
    values = {"attrib": 0x20, "create_time": T2024, "size": 7,
              "ea_size": 3, "alloc_size": 4096, "change_time": T2024 + 10,
              "itime": T2024 + 20, "write_time": T2024 + 30, "flags": 9,
              "valid_flags": xattr.XATTR_DOSINFO_CHANGE_TIME,
              "name": "old name"}
    given = {k: values[k] for k in fields}
    for name, cls in [(ZQ, xattr.DOSATTRIB), (LEGACY, xattr.DosAttrib)]:
        path = store(folder / f"{name}-{version}",
                     {name: dosattrib(version, cls, **given)})
        _, [before] = show_json(path)
        assert [k for k in before["dos"]["info"]
                if not k.endswith(("_utc", "_names"))] == fields
        assert before["dos"]["info"]["attrib"] == 0x20

        proc = run("set", path, "--attrib", "+R", "-A", "+HS")
        assert proc.returncode == 0, proc.stderr
        assert [n for n in os.listxattr(path) if n.startswith("user.")] \
            == [name]
        _, [after] = show_json(path)
        dos = after["dos"]
        assert (dos["attribute"], dos["version"]) == (name, version)
        expected = dict(before["dos"]["info"])
        expected["attrib"] = 0x7
        expected["attrib_names"] = ["READONLY", "HIDDEN", "SYSTEM"]
        if "valid_flags" in expected:
            expected["valid_flags"] = 0x21
            expected["valid_flags_names"] = ["ATTRIB", "CHANGE_TIME"]
        assert dos["info"] == expected
        assert dos.get("attrib_hex") == ("0x7" if name == ZQ else None)


def test_set_create_time_and_new_record(folder):
    plain = folder / "plain"
    plain.touch()
    sub = folder / "sub"
    sub.mkdir()
    proc = run("set", str(plain), str(sub), "-a", "+READONLY",
               "--create-time", "2024-05-01T14:00:00.1234567+02:00")
    assert proc.returncode == 0, proc.stderr
    _, entries = show_json(str(plain), str(sub))
    for entry, word in zip(entries, (0x1, 0x11)):
        dos = entry["dos"]
        assert (dos["attribute"], dos["version"]) == (ZQ, 3)
        assert dos["attrib_hex"] == f"0x{word:x}"
        info = dos["info"]
        assert info["attrib"] == word
        assert info["valid_flags_names"] == ["ATTRIB", "CREATE_TIME"]
        assert info["create_time"] == T2024 + 1_234_567

    # A create time alone changes no bit and marks no attribute as valid.
    legacy = store(folder / "legacy", {LEGACY: dosattrib(
        5, xattr.DosAttrib, valid_flags=0, attrib=0x20)})
    assert run("set", legacy, "--create-time", "2024-05-01").returncode == 0
    _, [entry] = show_json(legacy)
    assert entry["dos"]["info"]["valid_flags_names"] == ["CREATE_TIME"]
    assert entry["dos"]["info"]["create_time_utc"] == "2024-05-01T00:00:00Z"


def test_set_refuses_what_it_cannot_do(folder):
    compat = store(folder / "compat", {ZQ: dosattrib(0xFFFF, attrib=0x20)})
    bad = store(folder / "bad", {ZQ: b"\x01\x00\x03"})
    failed(run("set", compat, "--create-time", "2024-05-01T00:00:00Z"),
           "level 0xffff has no create time")
    failed(run("set", bad, "-a", "+R"), "user.DOSATTRIB: malformed "
           "record, left unchanged: NDR error")
    assert os.getxattr(bad, ZQ) == b"\x01\x00\x03"
    assert os.getxattr(compat, ZQ) == dosattrib(0xFFFF, attrib=0x20)
    for args in (["--attrib", "+Q"], ["--attrib", "+r"], ["--attrib"],
                 ["--create-time", "yesterday"], [],
                 ["--create-time", "1600-12-31T23:59:59Z"]):
        assert len(failed(run("set", compat, *args))) == 1


def test_malformed_records_are_reported_and_the_rest_shown(folder):
    blobs = {
        ZQ: dosattrib(3, attrib=0x20)[:-3],
        LEGACY: dosattrib(1, xattr.DosAttrib, attrib=0x2),
        EAS: doseas((b"bad\xffname", b"x")),
        STREAMS: b"\xff" * 64,
        xattr.XATTR_DOSSTREAM_PREFIX + "s": b"",
    }
    path = store(folder / "f", blobs)
    hostile_acl = can_write_security(path)
    if hostile_acl:
        os.setxattr(path, NTACL, b"\x04\x00\x04\x00\xff\xff\xff\xff")
    proc, [entry] = show_json(path)
    lines = failed(proc)
    assert len(lines) == 3 + hostile_acl
    assert f"dosxattr: {path}: user.DOSATTRIB: malformed record: NDR " \
        "error" in proc.stderr
    assert "user.DosEAs: malformed record: UnicodeDecodeError" in proc.stderr
    # The newer name is malformed: the older one is not used in its place.
    assert entry["dos"]["attribute"] == ZQ
    assert isinstance(entry["dos"]["ndr_code"], int)
    assert entry["streams"]["error"].startswith("NDR error ")
    assert entry["stream_data"] == [
        {"attribute": "user.DosStream.s", "size": 0}]
    text = run("show", path).stdout
    assert "  user.DOSATTRIB: malformed: NDR error" in text
    assert "  user.DosStream.s: 0 bytes" in text


def test_file_without_records(folder):
    path = folder / "none"
    path.write_bytes(b"data")
    os.setxattr(path, "user.unrelated", b"1")
    proc = run("show", str(path))
    assert (proc.returncode, proc.stderr) == (0, "")
    assert proc.stdout == f"{path}\n  (no records)\n"
    assert show_json(str(path))[1] == [{
        "path": str(path), "type": "file", "dos": None, "eas": None,
        "streams": None, "stream_data": [], "ntacl": None}]


def test_hostile_names_and_times_are_shown_safely(folder):
    odd = os.fsencode(folder) + b"/name-\xff\x1b[2J"
    open(odd, "wb").close()
    os.setxattr(odd, ZQ, dosattrib(5, attrib=0x20,
                                   create_time=2**64 - 1))
    os.setxattr(odd, EAS, doseas(("esc\x1b[31m", b"\x1b[31mred")))
    proc = subprocess.run([sys.executable, "-m", "dosxattr_cli", "show",
                           os.fsdecode(odd)], capture_output=True)
    assert proc.returncode == 0, proc.stderr
    assert b"\x1b" not in proc.stdout
    assert b"name-\\377\\033[2J\n" in proc.stdout
    assert b'"esc\\033[31m": 0x1b5b33316d726564 (8 bytes)' in proc.stdout
    assert b"NTTIME 18446744073709551615 (beyond year 9999)" in proc.stdout
    _, [entry] = show_json(os.fsdecode(odd))
    info = entry["dos"]["info"]
    assert (info["create_time"], info["create_time_utc"]) == (2**64 - 1, None)


def test_recursive_walk(folder):
    (folder / "a" / "deep").mkdir(parents=True)
    store(folder / "a" / "deep" / "f", {ZQ: dosattrib(3, attrib=0x20)})
    (folder / "b").touch()
    os.symlink(folder, folder / "a" / "loop")
    proc, entries = show_json("-r", str(folder))
    assert proc.returncode == 0 and proc.stderr == ""
    rel = [os.path.relpath(e["path"], folder) for e in entries]
    assert rel == [".", "a", "a/deep", "a/deep/f", "a/loop", "b"]
    assert entries[3]["dos"]["info"]["attrib"] == 0x20
    # Without -r a directory is one file.
    assert len(show_json(str(folder))[1]) == 1


def test_long_walk_shared_among_processes(folder):
    """Workers change nothing: same output, same errors, same order."""
    for d in range(3):
        (folder / str(d)).mkdir()
        for f in range(100):
            blob = dosattrib(3, attrib=d * 100 + f)
            store(folder / str(d) / f"{f:02d}",
                  {ZQ: blob if f != 50 else blob[:9]})
    # What the workers open themselves, in chunks that span directories.
    os.mkfifo(folder / "1" / "fifo")
    os.symlink(folder, folder / "1" / "link")
    (folder / "1" / "sub").mkdir()
    for f in range(30):
        (folder / "1" / "sub" / f"{f:02d}").touch()
    for command, args in (("show", ["--json"]), ("show", []),
                          ("show", ["--json", "--one-file-system"]),
                          ("backup", [])):
        one = run(command, "-r", "-j", "1", *args, str(folder))
        many = run(command, "-r", "-j", "3", *args, str(folder))
        assert (many.stdout, many.stderr, many.returncode) == \
            (one.stdout, one.stderr, one.returncode)
    one = run("show", "-r", "-j", "1", str(folder))
    assert len(failed(one)) == 3
    entries = json.loads(run("show", "-r", "--json", str(folder)).stdout)
    words = [e["dos"]["info"]["attrib"] for e in entries
             if e["dos"] is not None and "info" in e["dos"]]
    assert words == [w for w in range(300) if w % 100 != 50]


def test_progress_bar_only_on_a_terminal(folder):
    for i in range(3):
        (folder / str(i)).touch()
    master, slave = pty.openpty()
    try:
        proc = subprocess.run(
            [sys.executable, "-m", "dosxattr_cli", "show", "-r", "--json",
             str(folder)], stdout=subprocess.PIPE, stderr=slave)
        os.close(slave)
        drawn = b""
        try:
            while chunk := os.read(master, 4096):
                drawn += chunk
        except OSError:  # the terminal closed
            pass
    finally:
        os.close(master)
    assert proc.returncode == 0
    assert b"[" in drawn and b"/4 files" in drawn
    assert len(json.loads(proc.stdout)) == 4
    assert run("show", "-r", str(folder)).stderr == ""


# ----------------------------------------------------------------- errors

def test_missing_file(folder):
    missing = str(folder / "missing")
    real = store(folder / "real", {ZQ: dosattrib(3, attrib=0x20)})
    proc, entries = show_json(real, missing)
    assert failed(proc) == [f"dosxattr: {missing}: no such file or "
                            "directory"]
    assert entries == [entries[0], {"path": missing, "type": None,
                                    "dos": None, "eas": None,
                                    "streams": None, "stream_data": [],
                                    "ntacl": None,
                                    "error": "no such file or directory"}]
    for args in (["set", missing, "-a", "+R"], ["raw", missing, ZQ],
                 ["set-acl", missing, "O:BAG:BA"]):
        failed(run(*args))


def test_raw(folder):
    blob = dosattrib(3, attrib=0x20, create_time=T2024)
    path = store(folder / "f", {ZQ: blob, EAS: b"\x05"})
    record = xattr.DOSATTRIB()
    record.__ndr_unpack__(blob)
    proc = run("raw", path, ZQ)
    assert proc.returncode == 0
    assert proc.stdout.rstrip("\n") == record.__ndr_print__().rstrip("\n")
    failed(run("raw", path, EAS), "user.DosEAs: malformed record: NDR error")
    failed(run("raw", path, STREAMS), f"no attribute {STREAMS}")
    failed(run("raw", path, "user.other"), "not a record name")


def test_filesystem_without_extended_attributes():
    path = "/proc/version"
    try:
        os.getxattr(path, ZQ)
    except OSError as exc:
        if exc.errno not in (errno.ENOTSUP, errno.EOPNOTSUPP):
            pytest.skip("no filesystem here refuses user.* attributes")
    else:
        pytest.skip("no filesystem here refuses user.* attributes")
    for args in (["set", path, "-a", "+R"], ["raw", path, ZQ]):
        failed(run(*args), "the filesystem does not support extended "
               "attributes")


def as_nobody(args, cwd):
    """Runs the command as an unprivileged user, or skips."""
    setpriv = shutil.which("setpriv")
    if os.geteuid() != 0 or setpriv is None:
        pytest.skip("needs root and setpriv to run as an unprivileged user")
    user = [setpriv, "--reuid=65534", "--regid=65534", "--clear-groups",
            "--inh-caps=-all", sys.executable]
    probe = subprocess.run(user + ["-c", "import xattr"],
                           capture_output=True, cwd=cwd)
    if probe.returncode != 0:
        pytest.skip("the package cannot be imported as nobody here")
    return subprocess.run(user + ["-m", "dosxattr_cli", *args],
                          capture_output=True, text=True, cwd=cwd,
                          env={**os.environ, "TMPDIR": cwd})


@pytest.fixture
def open_folder():
    """A folder that any user can enter, on a filesystem with user.*."""
    with tempfile.TemporaryDirectory() as d:
        os.chmod(d, 0o755)
        require_user_attributes(d)
        yield d


def test_no_permission(open_folder):
    path = store(pathlib.Path(open_folder, "root-owned"),
                 {ZQ: dosattrib(3, attrib=0x20)})
    proc = as_nobody(["set", path, "-a", "+R"], "/")
    assert failed(proc) == [f"dosxattr: {path}: permission denied"]

    closed = os.path.join(open_folder, "closed")
    os.mkdir(closed, 0o700)
    proc = as_nobody(["show", "-r", "--json", open_folder], "/")
    assert failed(proc) == [f"dosxattr: {closed}: cannot walk into it: "
                            "permission denied"]
    shown = [e["path"] for e in json.loads(proc.stdout)]
    assert shown == [open_folder, closed, path]

    own = os.path.join(open_folder, "own")
    os.mkdir(own)
    os.chown(own, 65534, 65534)
    proc = as_nobody(["demo"], own)
    assert proc.returncode == 0, proc.stderr
    assert "Traceback" not in proc.stderr
    notes = [line for line in proc.stdout.splitlines()
             if "security.NTACL: not written" in line]
    assert len(notes) == 1 and "CAP_SYS_ADMIN" in notes[0]
    assert "Built, not stored:" in proc.stdout
    assert "  security.NTACL: version 4" in proc.stdout
    assert "  user.DOSATTRIB: level 3, attrib_hex \"0x22\"" in proc.stdout


# ------------------------------------------------------------- the others

def test_set_acl(folder):
    path = store(folder / "f", {})
    if not can_write_security(path):
        pytest.skip("security.* cannot be written here")
    text = "O:BAG:BUD:(A;;FA;;;BA)"
    proc = run("set-acl", path, text)
    assert proc.returncode == 0, proc.stderr
    _, [entry] = show_json(path)
    assert entry["ntacl"]["version"] == 1
    written = entry["ntacl"]["descriptor"]["sddl"]
    assert security.descriptor.from_sddl(written).as_sddl() == \
        security.descriptor.from_sddl(text).as_sddl()
    failed(run("set-acl", path, "not sddl at all"), "invalid SDDL")

    domain = "S-1-5-21-1-2-3"
    proc = run("set-acl", path, "O:DAG:DU", "--domain-sid", domain)
    assert proc.returncode == 0, proc.stderr
    _, [entry] = show_json(path)
    assert entry["ntacl"]["descriptor"]["sddl"] == security.descriptor \
        .from_sddl("O:DAG:DU", security.dom_sid(domain)).as_sddl()
    for args in (["O:DA"], ["O:DA", "--domain-sid", "S-bogus"]):
        failed(run("set-acl", path, *args), "invalid")


def test_set_acl_and_show_keep_conditions(folder):
    path = store(folder / "f", {})
    if not can_write_security(path):
        pytest.skip("security.* cannot be written here")
    shown = ('O:BAG:BUD:(XD;;FW;;;WD;((@User.clearance < 3) || '
             'Not_Member_of_Any {SID(BA)}))(A;;FA;;;WD)'
             'S:(RA;;;;;WD;("Secrecy",TU,0x0,3))')
    proc = run("set-acl", path,
               "O:BAG:BUD:(XD;;FW;;;WD;(@User.clearance<3||"
               "Not_Member_of_Any{SID(BA)}))(A;;FA;;;WD)"
               'S:(RA;;;;;WD;("Secrecy",TU,0,3))')
    assert proc.returncode == 0, proc.stderr
    _, [entry] = show_json(path)
    assert entry["ntacl"]["descriptor"]["sddl"] == shown
    assert f"    descriptor: {shown}" in run("show", path).stdout.splitlines()
    failed(run("set-acl", path, "D:(XA;;FA;;;WD;(@User.x ==))"),
           "invalid SDDL", "position 26: expected a value")


def test_demo(folder):
    proc = run("demo", env={**os.environ, "TMPDIR": str(folder)})
    assert proc.returncode == 0, proc.stderr
    for line in ["  user.DOSATTRIB: level 3, attrib_hex \"0x22\"",
                 "    attrib: 0x22 (HIDDEN, ARCHIVE)",
                 '    "comment": "written by dosxattr demo"',
                 "  user.DosStream.notes:$DATA: 33 bytes"]:
        assert line in proc.stdout.splitlines()
    assert "  security.NTACL: version 4" in proc.stdout
    assert os.listdir(folder) == []


def test_console_script():
    script = os.path.join(sysconfig.get_path("scripts"), "dosxattr")
    if not os.path.exists(script):
        pytest.skip("the package is not installed with its scripts here")
    proc = subprocess.run([script, "--help"], capture_output=True,
                          text=True)
    assert proc.returncode == 0
    assert all(c in proc.stdout for c in ("show", "set-acl", "raw", "demo"))


def test_bit_and_code_names_come_from_the_modules():
    """The security module's control bits are the printer's, and the tool
    names every bit and code from the modules' constants."""
    for name, bit in tool.SD_CONTROL:
        sd = security.descriptor()
        sd.type = bit
        assert f"SEC_DESC_{name}" in sd.__ndr_print__()
    assert [bit for _, bit in tool.SD_CONTROL] == \
        [1 << i for i in range(16)]
    assert dict(tool.VALID_FLAGS)["CREATE_TIME"] == \
        xattr.XATTR_DOSINFO_CREATE_TIME
    assert tool.HASH_TYPES == {0: "NONE", 1: "SHA256"}


def test_the_tools_modules_import_one_way():
    """No import circle among the tool's modules and their stubs, lazy
    imports counted: each command's module builds on the shared ones,
    none but the entry point on cli."""
    import ast
    import dosxattr_cli
    folder = pathlib.Path(dosxattr_cli.__file__).parent
    edges = {}
    for path in [*folder.glob("*.py"), *folder.glob("*.pyi")]:
        imported = edges.setdefault(path.stem, set())
        for node in ast.walk(ast.parse(path.read_text())):
            if isinstance(node, ast.ImportFrom) and node.module:
                if node.module == "dosxattr_cli":
                    imported |= {a.name for a in node.names}
                elif node.module.startswith("dosxattr_cli."):
                    imported.add(node.module.split(".")[1])
    modules = {p.stem for p in folder.glob("*.py")}
    edges = {m: imported & modules for m, imported in edges.items()}
    done, path = set(), []

    def visit(module):
        assert module not in path, " -> ".join(path + [module])
        if module in done:
            return
        path.append(module)
        for other in sorted(edges[module]):
            visit(other)
        path.pop()
        done.add(module)

    for module in sorted(edges):
        visit(module)
    assert [m for m, imported in edges.items() if "cli" in imported] == \
        ["__main__"]
