"""dosxattr inventory and query: the dataset against `show -r --json`, the
named audits against planted cases, an interrupted run resumed, and the
walk on a real local Dask cluster, a worker killed under it."""
import base64
import datetime
import json
import os
import signal
import subprocess
import sys
import time

import pytest

pa = pytest.importorskip("pyarrow")
pq = pytest.importorskip("pyarrow.parquet")
duckdb = pytest.importorskip("duckdb")

from dosxattr_cli import records  # noqa: E402
from corpus import build as tree  # noqa: E402
from varnel.dcerpc import security  # noqa: E402

NTACL = records.NTACL_NAME


def dosxattr(*args, **kw):
    return subprocess.run([sys.executable, "-m", "dosxattr_cli", *args],
                          capture_output=True, **kw)


def rows(directory, table="files", drop=()):
    """A table's rows, sorted, as comparable tuples."""
    t = pq.read_table(os.path.join(directory, table))
    names = [n for n in t.column_names if n not in drop]
    out = [tuple(json.dumps(r[n], default=str, sort_keys=True)
                 for n in names) for r in t.to_pylist()]
    return sorted(out)


def json_path(entry):
    if "path_base64" in entry:
        return base64.b64decode(entry["path_base64"])
    return entry["path"].encode()


NTTIME_EPOCH = datetime.datetime(1601, 1, 1, tzinfo=datetime.timezone.utc)


def test_rows_are_what_show_reports(folder):
    top = tree(folder)
    shown = dosxattr("show", "-r", "--json", top)
    entries = {json_path(e): e for e in json.loads(shown.stdout)}
    failed = set()
    for line in shown.stderr.decode("utf-8", "surrogateescape").splitlines():
        failed.add(line.split(": ")[1])
    for jobs, size in (("1", "4096"), ("3", "3")):
        out = str(folder / f"inv{jobs}")
        run = dosxattr("inventory", "-j", jobs, "--task-size", size, top,
                       "-o", out)
        assert run.returncode == 1 and b"with errors" in run.stderr
        table = pq.read_table(os.path.join(out, "files")).to_pylist()
        assert sorted(r["path"] for r in table) == sorted(entries)
        for r in table:
            e = entries[r["path"]]
            assert r["type"] == e["type"]
            dos = (e.get("dos") or {}).get("info", {})
            assert r["attrib"] == dos.get("attrib")
            assert r["create_time_nt"] == dos.get("create_time")
            if dos.get("create_time_utc"):
                since = r["create_time"] - NTTIME_EPOCH
                assert since // datetime.timedelta(microseconds=1) == \
                    dos["create_time"] // 10
            for key, column in (("eas", "ea_names"),
                                ("streams", "stream_names")):
                items = (e.get(key) or {}).get(key)
                assert r[column] == (None if items is None else
                                     [i["name"] for i in items])
            nt = e.get("ntacl") or {}
            assert r["ntacl_version"] == nt.get("version")
            assert r["sddl"] == (nt.get("descriptor") or {}).get("sddl")
            assert (r["error"] is not None) == (r["path_text"] in failed)
        assert rows(out) == rows(str(folder / "inv1"))
    # The ACEs of every descriptor, in order.
    con = duckdb.connect()
    base = str(folder / "inv1")
    aces = con.execute(
        "SELECT DISTINCT position, a.type, flags, mask, sid FROM "
        "read_parquet(?) a JOIN read_parquet(?) f USING (path) "
        "WHERE acl = 'dacl' AND sddl = ? ORDER BY position",
        [base + "/aces/*.parquet", base + "/files/*.parquet",
         "O:BAG:BUD:(A;OICI;FA;;;BA)(A;;0x1200a9;;;BU)"]).fetchall()
    assert aces == [(0, 0, 3, 0x1F01FF, "S-1-5-32-544"),
                    (1, 0, 0, 0x1200A9, "S-1-5-32-545")]


ROOT_SDDL = "O:BAG:SYD:AI(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)"
ALICE = "S-1-5-21-1-2-3-1001"
STRANGER = "S-1-5-21-1-2-3-2000"


def planted(base):
    """A share with one case of each audit beside files that are right:
    (top, {audit: names it must find})."""
    top = os.path.join(base, "share")
    os.mkdir(top)
    root = security.descriptor.from_sddl(ROOT_SDDL)
    good = root.create_child(False, ALICE, "S-1-5-21-1-2-3-513").as_sddl()
    sub = root.create_child(True, ALICE, "S-1-5-21-1-2-3-513").as_sddl()
    cases = {
        "": ROOT_SDDL,
        "good": good,
        "sub": sub, "sub/good": good,
        "broad": good.replace("D:AI", "D:AI(A;;FA;;;WD)"),
        "domain-users-write": good.replace(
            "D:AI", "D:AI(A;;FW;;;S-1-5-21-1-2-3-513)"),
        "inherit-only": good.replace("D:AI", "D:AI(A;OIIO;FA;;;WD)"),
        "null-dacl": f"O:{ALICE}G:SY",
        "protected": f"O:{ALICE}G:SYD:PAI(A;;FA;;;BA)",
        "non-canonical": f"O:{ALICE}G:SYD:AI(A;ID;FA;;;SY)(D;;FW;;;AU)"
                         "(A;ID;0x1200a9;;;BU)",
        "drift": f"O:{ALICE}G:SYD:AI(A;ID;FA;;;SY)",
        "stranger": good.replace("D:AI", f"D:AI(A;;FR;;;{STRANGER})"),
        "no-acl": None,
    }
    for name, sddl in cases.items():
        path = os.path.join(top, name)
        if name in ("sub", ""):
            os.makedirs(path, exist_ok=True)
        else:
            open(path, "w").close()
        if sddl is not None:
            try:
                os.setxattr(path, NTACL, records.ntacl_from_sddl(sddl))
            except PermissionError:
                pytest.skip("writing security.NTACL needs CAP_SYS_ADMIN")
    found = {
        "broad-write": {"broad", "domain-users-write", "null-dacl"},
        "protected": {"protected"},
        "non-canonical": {"non-canonical"},
        "no-ntacl": {"no-acl"},
        # No DACL: none of what the parent gives.
        "inheritance-drift": {"drift", "null-dacl"},
        "unknown-sids": {"stranger"},
    }
    return top, found


def test_files_read_in_c_give_the_rows_of_the_python_path(folder,
                                                         monkeypatch):
    """The runs of files that _fast reads and decodes give the rows and
    ACEs that the Python path gives of the same files: the corpus, hostile
    names and special files, and a share of NT ACLs checked for a
    principal and against their parent's."""
    from dosxattr_cli import _fast, inventory
    tops = [tree(folder), os.fsencode(planted(str(folder))[0])]
    options = inventory.Options(str(folder / "unused"), principals=[
        inventory.principal_type("S-1-1-0,S-1-5-32-545")])
    read_in_c = []
    in_c = _fast.inventory_files

    def counted(fd, prefix, names, device):
        done = in_c(fd, prefix, names, device)
        read_in_c.extend(d for d in done if not isinstance(d, int))
        return done

    def walked():
        files, aces = [], []
        pending = [inventory.Task(i, top) for i, top in enumerate(tops)]
        while pending:
            rows, handed = inventory.walk_task(pending.pop(), options)
            pending += handed
            f, a = rows.tables()
            files += f.to_pylist()
            aces += a.to_pylist()
        return (sorted(files, key=lambda r: r["path"]),
                sorted(aces, key=lambda r: (r["path"], r["acl"],
                                            r["position"])))

    monkeypatch.setattr(inventory._fast, "inventory_files", counted)
    fast = walked()
    monkeypatch.setattr(inventory._fast, "inventory_files",
                        lambda fd, prefix, names, device:
                        list(range(len(names))))
    assert fast == walked()
    # Most files went the C way, and the Python path worded the others.
    assert len(read_in_c) > len(fast[0]) // 2
    assert any(r["error"] for r in fast[0])
    assert any(r["inherits_ok"] is False for r in fast[0])
    assert any(r["rights"] for r in fast[0])


def test_audits_find_the_planted_cases(folder):
    top, found = planted(str(folder))
    out = str(folder / "inv")
    run = dosxattr("inventory", "--principal", "S-1-1-0",
                   "--principal", f"{ALICE},S-1-5-32-545", top, "-o", out)
    assert (run.returncode, run.stderr) == (0, b"")  # no progress line
    known = folder / "known.txt"
    known.write_text(f"# the domain\n{ALICE}\nS-1-5-21-1-2-3-513\n")
    for audit, names in found.items():
        for form in ("json", "csv", "table"):
            got = dosxattr("query", "--audit", audit, "--known", str(known),
                           "--format", form, out)
            assert got.returncode == 0, got.stderr
            lines = got.stdout.decode().splitlines()
            if form == "json":
                paths = {json.loads(line)["path"] for line in lines}
            else:
                paths = {line.split("," if form == "csv" else " ")[0]
                         for line in lines[1:]}
            assert {os.path.relpath(p, top) for p in paths} == names, \
                (audit, form)
    con = duckdb.connect()
    files = str(folder / "inv" / "files" / "*.parquet")
    rights = dict(con.execute(
        "SELECT path_text, rights FROM read_parquet(?)", [files]).fetchall())
    assert rights[top + "/broad"] == [
        {"principal": "S-1-1-0", "mask": 0x1F01FF},
        # Not in Everyone's token: Users' read, and the owner's rights.
        {"principal": f"{ALICE},S-1-5-32-545", "mask": 0x1600A9}]
    assert rights[top + "/good"][0]["mask"] == 0
    # The same parts in pandas.
    pandas = pytest.importorskip("pandas")
    frame = pandas.read_parquet(os.path.join(out, "files"))
    assert sorted(frame[frame["protected"] == True]["path_text"]) == \
        [top + "/protected"]  # noqa: E712


@pytest.mark.parametrize("args, message", [
    (("--audit", "unknown-sids"), b"needs --known"),
    (("SELECT nothing FROM files",), b"BinderException"),
    ((), b"either SQL or --audit"),
])
def test_query_errors_are_one_line(folder, args, message):
    top, _ = planted(str(folder))
    out = str(folder / "inv")
    dosxattr("inventory", top, "-o", out)
    run = dosxattr("query", out, *args)
    assert run.returncode == 2 and message in run.stderr
    assert run.stderr.count(b"\n") == 1 and b"Traceback" not in run.stderr


def test_refuses_a_directory_in_use_and_a_resume_of_another(folder):
    top, _ = planted(str(folder))
    out = str(folder / "inv")
    assert dosxattr("inventory", top, "-o", out).returncode == 0
    again = dosxattr("inventory", top, "-o", out)
    assert again.returncode == 2 and b"not empty" in again.stderr
    other = dosxattr("inventory", "--resume", top, top, "-o", out)
    assert other.returncode == 2 and b"other paths" in other.stderr
    # A finished inventory resumed reads nothing again.
    before = rows(out)
    assert dosxattr("inventory", "--resume", top, "-o", out).returncode == 0
    assert rows(out) == before


def test_progress_line_counts_files_and_parts():
    import io
    from dosxattr_cli import inventory
    counts = inventory.Counts()
    counts.files, counts.parts = 1234, 6
    stream = io.StringIO()
    line = inventory.ProgressLine(counts, stream)
    line.step()
    line.step()  # within a tenth of a second: not drawn again
    line.finish()
    text = stream.getvalue()
    assert text.startswith("\r1234 files, ") and text.count("\r") == 2
    assert " files/s, 6 parts\x1b[K\r\x1b[K" in text


def wide_tree(base, folders=40, files=40):
    top = os.path.join(base, "wide")
    for d in range(folders):
        os.makedirs(os.path.join(top, f"d{d:02d}", "inner"))
        for f in range(files):
            path = os.path.join(top, f"d{d:02d}", f"f{f:02d}")
            open(path, "w").close()
            os.setxattr(path, "user.DOSATTRIB",
                        records.encode("user.DOSATTRIB",
                                       {"version": 3, "info": {
                                           "valid_flags": 1,
                                           "attrib": 0x20 | f % 4}}))
    return top


def count_notes(out):
    try:
        return len(os.listdir(os.path.join(out, "tasks")))
    except OSError:
        return 0


def interrupted(cmd, out, after):
    """Runs `cmd`, killed with its workers once `after` tasks are done;
    whether it was stopped before it finished."""
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL,
                            start_new_session=True)
    deadline = time.monotonic() + 60
    while count_notes(out) < after and proc.poll() is None and \
            time.monotonic() < deadline:
        time.sleep(0.002)
    os.killpg(proc.pid, signal.SIGKILL)
    proc.wait()
    return proc.returncode == -signal.SIGKILL


def test_killed_and_resumed_gives_the_same_dataset(folder):
    top = wide_tree(str(folder))
    whole = str(folder / "whole")
    assert dosxattr("inventory", "--task-size", "30", top,
                    "-o", whole).returncode == 0
    out = str(folder / "cut")
    cmd = [sys.executable, "-m", "dosxattr_cli", "inventory", "-j", "2",
           "--task-size", "30", top, "-o", out]
    assert interrupted(cmd, out, 5)
    assert 0 < count_notes(out) < count_notes(whole)
    query = dosxattr("query", out, "SELECT count(*) FROM files")
    assert b"unfinished" in query.stderr
    resumed = dosxattr("inventory", "--resume", "-j", "2", "--task-size",
                       "30", top, "-o", out)
    assert resumed.returncode == 0, resumed.stderr
    for table in ("files", "aces"):
        assert rows(out, table) == rows(whole, table)
    leftovers = [n for d in ("files", "aces", "tasks")
                 for n in os.listdir(os.path.join(out, d))
                 if n.endswith(".tmp")]
    assert leftovers == []


# ------------------------------------------------------------------ Dask

@pytest.fixture(scope="module")
def cluster():
    """A local cluster of 4 worker processes on 127.0.0.1, its client."""
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(
            n_workers=4, threads_per_worker=1, processes=True,
            host="127.0.0.1", dashboard_address=None,
            worker_dashboard_address=None, silence_logs=50) as c, \
            distributed.Client(c, timeout=30) as client:
        client.wait_for_workers(4, timeout=60)
        yield c, client


def test_dask_gives_the_rows_of_a_local_run(folder, cluster):
    c, client = cluster
    top = wide_tree(str(folder))
    local = str(folder / "local")
    assert dosxattr("inventory", "-j", "1", "--task-size", "30", top,
                    "-o", local).returncode == 0
    out = str(folder / "dask")
    run = dosxattr("inventory", "--dask", c.scheduler_address,
                   "--task-size", "30", top, "-o", out, timeout=120)
    assert run.returncode == 0, run.stderr
    for table in ("files", "aces"):
        assert rows(out, table) == rows(local, table)

    # One worker killed in the middle of the walk: its tasks are walked
    # again elsewhere, no row twice.
    out = str(folder / "killed")
    proc = subprocess.Popen(
        [sys.executable, "-m", "dosxattr_cli", "inventory", "--dask",
         c.scheduler_address, "--task-size", "30", top, "-o", out],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    pids = client.run(os.getpid)
    deadline = time.monotonic() + 60
    while count_notes(out) < 4 and proc.poll() is None and \
            time.monotonic() < deadline:
        time.sleep(0.002)
    assert proc.poll() is None, "the walk ended before a worker was killed"
    os.kill(next(iter(pids.values())), signal.SIGKILL)
    _, err = proc.communicate(timeout=120)
    assert proc.returncode == 0, err
    assert rows(out) == rows(local)
    assert not [n for d in ("files", "aces", "tasks")
                for n in os.listdir(os.path.join(out, d))
                if n.startswith(".")]
