"""`dosxattr inventory` against `dosxattr show -r --json`, the dataset's
size against the JSON's, the broad-write audit against the inventory, and
the walk on a local Dask cluster of 4 workers against one of 1.

Generates a tree of 100,000 files (100 folders of 1,000) carrying the
four records: DOS attributes (level 3), an EA list of two entries, a
stream list of one stream and an NT ACL (level 1) whose DACL is what the
folder gives (SYSTEM and Administrators full, Users read), one file in a
hundred with an explicit ACE that lets Everyone write.  Without the right
to write the security. namespace the tree carries three records and the
report says so.

In one run, each timed as a whole process (start-up included), best of
several interleaved runs after a warm-up: `show -r --json` and
`inventory` with the same workers (one per CPU, at most 8), the size of
the JSON and of the dataset's Parquet parts, and `query --audit
broad-write` over the dataset; then the inventory on a local Dask
cluster (worker processes on 127.0.0.1, one thread each) of 4 workers and
of 1, the cluster started before the clock, beside the same command on an
empty folder (what the client's start, mostly importing distributed, and
its end cost).  The audit's SQL is also timed
alone, in this process, and a process that only imports DuckDB, to show
what of the audit's time is the start of a process and the import of
DuckDB; show and inventory of an empty folder, what of theirs is
start-up.

Goals: inventory within 1.5 times show's time; the dataset at most 0.3
times the JSON's size; the audit at most 0.1 times the inventory's time;
4 Dask workers at least 3 times as fast as 1.

    python bench/bench_inventory.py            # print the figures
    python bench/bench_inventory.py --write    # and update bench/README.md
    python bench/bench_inventory.py --quick    # 10,000 files
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

from dosxattr_cli import records
from dosxattr_cli.reading import default_jobs
from report import timed

FOLDERS = 100
PER_FOLDER = 1000
REPEAT = 5
LINK = "[bench_inventory.py](bench_inventory.py)"
T0 = 133_590_384_000_000_000  # 2024-05-01T12:00:00Z
FOLDER_SDDL = "O:BAG:SYD:AI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)" \
    "(A;OICI;0x1200a9;;;BU)"
FILE_SDDL = "O:S-1-5-21-1-2-3-1001G:S-1-5-21-1-2-3-513D:AI(A;ID;FA;;;SY)" \
    "(A;ID;FA;;;BA)(A;ID;0x1200a9;;;BU)"
BROAD_SDDL = FILE_SDDL.replace("D:AI", "D:AI(A;;0x1301bf;;;WD)")


def blobs(i):
    dos = records.encode("user.DOSATTRIB", {
        "version": 3, "attrib_hex": f"0x{0x20 | i & 7:x}",
        "info": {"valid_flags": 0x11, "attrib": 0x20 | i & 7,
                 "create_time": T0 + i * 10_000_000}})
    eas = records.encode("user.DosEAs", {"num_eas": 2, "eas": [
        {"name": "comment", "text": f"file {i}"},
        {"name": "tag", "hex": i.to_bytes(4, "little").hex()}]})
    streams = records.encode("user.DosStreams", {"num_streams": 1,
                                                 "streams": [{
                                                     "name": "notes:$DATA",
                                                     "size": 100 + i,
                                                     "alloc_size": 4096,
                                                     "flags": 0}]})
    return {"user.DOSATTRIB": dos, "user.DosEAs": eas,
            "user.DosStreams": streams}


def generate(root, folders, per_folder):
    folder_acl = records.ntacl_from_sddl(FOLDER_SDDL)
    file_acl = records.ntacl_from_sddl(FILE_SDDL)
    broad_acl = records.ntacl_from_sddl(BROAD_SDDL)
    with_acl = True
    try:
        os.setxattr(root, records.NTACL_NAME, folder_acl)
    except PermissionError:
        with_acl = False
    for d in range(folders):
        folder = os.path.join(root, f"d{d:03d}")
        os.mkdir(folder)
        if with_acl:
            os.setxattr(folder, records.NTACL_NAME, folder_acl)
        for f in range(per_folder):
            i = d * per_folder + f
            path = os.path.join(folder, f"f{f:04d}")
            with open(path, "wb"):
                pass
            for name, value in blobs(i).items():
                os.setxattr(path, name, value)
            if with_acl:
                os.setxattr(path, records.NTACL_NAME,
                            broad_acl if i % 100 == 7 else file_acl)
    return with_acl


def dosxattr():
    script = os.path.join(os.path.dirname(sys.executable), "dosxattr")
    return [script] if os.access(script, os.X_OK) else \
        [sys.executable, "-m", "dosxattr_cli"]


def size_of(path):
    if os.path.isfile(path):
        return os.path.getsize(path)
    return sum(os.path.getsize(os.path.join(d, n))
               for d, _, names in os.walk(path) for n in names
               if n.endswith(".parquet"))


def sql_time(out):
    """The audit's SQL alone, in this process: views made, rows fetched."""
    from dosxattr_cli import query
    best = None
    for _ in range(REPEAT):
        start = time.perf_counter()
        con = query.connect(out)
        con.execute(query.AUDITS["broad-write"][1]).fetchall()
        con.close()
        t = time.perf_counter() - start
        best = t if best is None else min(best, t)
    return best


def dask_time(root, empty, out, workers, repeat):
    """(best time of the tree, best time of an empty folder: what the
    client's start and end cost) on a cluster of `workers`."""
    from distributed import LocalCluster
    with LocalCluster(n_workers=workers, threads_per_worker=1,
                      processes=True, host="127.0.0.1",
                      dashboard_address=None, silence_logs=50) as cluster:
        best = []
        for top in (root, empty):
            times = []
            for _ in range(repeat):
                shutil.rmtree(out, ignore_errors=True)
                times.append(timed(dosxattr() + [
                    "inventory", "--dask", cluster.scheduler_address, top,
                    "-o", out]))
            best.append(min(times))
    return tuple(best)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--write", action="store_true")
    ap.add_argument("--quick", action="store_true")
    args = ap.parse_args()
    per_folder = 100 if args.quick else PER_FOLDER
    files = FOLDERS * per_folder
    jobs = default_jobs()
    work = tempfile.mkdtemp(prefix="bench-inventory-")
    try:
        root = os.path.join(work, "tree")
        os.mkdir(root)
        with_acl = generate(root, FOLDERS, per_folder)
        json_file = os.path.join(work, "show.json")
        out = os.path.join(work, "inv")
        show = dosxattr() + ["show", "-r", "--json", "-j", str(jobs), root]
        inv = dosxattr() + ["inventory", "-j", str(jobs), root, "-o", out]
        audit = dosxattr() + ["query", "--audit", "broad-write", out]
        with open(json_file, "wb") as f:
            subprocess.run(show, stdout=f, check=True)

        def clear():
            shutil.rmtree(out, ignore_errors=True)
        timed(inv, clear)  # warm-up, and the dataset the audit reads
        best = {"show": None, "inventory": None, "audit": None}
        for _ in range(REPEAT):
            for key, cmd, before in (("show", show, None),
                                     ("inventory", inv, clear)):
                t = timed(cmd, before)
                best[key] = t if best[key] is None else min(best[key], t)
        for _ in range(REPEAT):
            t = timed(audit)
            best["audit"] = t if best["audit"] is None else \
                min(best["audit"], t)
        best["sql"] = sql_time(out)
        # What does not grow with the tree: each command on an empty
        # folder, and a process that only imports DuckDB.
        empty = os.path.join(work, "empty")
        os.mkdir(empty)
        empty_out = os.path.join(work, "inv-empty")
        for key, cmd, before in (
                ("show empty", show[:-1] + [empty], None),
                ("inventory empty", inv[:-3] + [empty, "-o", empty_out],
                 lambda: shutil.rmtree(empty_out, ignore_errors=True)),
                ("import duckdb", [sys.executable, "-c", "import duckdb"],
                 None)):
            best[key] = min(timed(cmd, before) for _ in range(REPEAT))
        sizes = {"json": size_of(json_file), "dataset": size_of(out)}
        found = subprocess.run(audit + ["--format", "csv"],
                               capture_output=True, check=True).stdout
        planted = files // 100 if with_acl else 0
        assert found.count(b"\n") - 1 == planted, found[:200]
        dask = {n: dask_time(root, empty, os.path.join(work, f"dask{n}"), n,
                             3)
                for n in (1, 4)}
    finally:
        shutil.rmtree(work, ignore_errors=True)
    ratios = {
        "inventory / show -r --json": best["inventory"] / best["show"],
        "dataset / JSON (size)": sizes["dataset"] / sizes["json"],
        "broad-write audit / inventory": best["audit"] / best["inventory"],
        "Dask 1 worker / 4 workers": dask[1][0] / dask[4][0],
    }
    # The walk alone: each run less that of an empty folder.
    walk_only = (dask[1][0] - dask[1][1]) / (dask[4][0] - dask[4][1])
    started = {key: best[key] - best[key + " empty"]
               for key in ("inventory", "show")}
    goals = {"inventory / show -r --json": ("at most", 1.5),
             "dataset / JSON (size)": ("at most", 0.3),
             "broad-write audit / inventory": ("at most", 0.1),
             "Dask 1 worker / 4 workers": ("at least", 3.0)}
    lines = [
        "## Inventory and query",
        "",
        f"{LINK}: {files:,} files in {FOLDERS} folders, "
        f"{4 if with_acl else 3} records each, {jobs} worker processes "
        f"(one per CPU, at most 8) for show and inventory; os.cpu_count() "
        f"{os.cpu_count()}.",
        "",
        "| run | time (s) |",
        "|---|---|",
        f"| show -r --json -j {jobs} | {best['show']:.2f} |",
        f"| inventory -j {jobs} | {best['inventory']:.2f} |",
        f"| query --audit broad-write | {best['audit']:.2f} |",
        f"| its SQL alone, in one process (no start-up, no import) | "
        f"{best['sql']:.3f} |",
        f"| show -r --json of an empty folder | {best['show empty']:.2f} |",
        f"| inventory of an empty folder | "
        f"{best['inventory empty']:.2f} |",
        f"| a process that imports DuckDB | {best['import duckdb']:.2f} |",
        f"| inventory --dask, 1 worker | {dask[1][0]:.2f} |",
        f"| inventory --dask, 4 workers | {dask[4][0]:.2f} |",
        f"| inventory --dask of an empty folder (the client's start and "
        f"end), 1 / 4 workers | {dask[1][1]:.2f} / {dask[4][1]:.2f} |",
        "",
        f"JSON {sizes['json'] / 1e6:.1f} MB, dataset "
        f"{sizes['dataset'] / 1e6:.1f} MB.",
        "",
        "| ratio | measured | goal |",
        "|---|---|---|",
    ]
    for name, value in ratios.items():
        how, goal = goals[name]
        met = value <= goal if how == "at most" else value >= goal
        lines.append(f"| {name} | {value:.2f} | {how} {goal} "
                     f"({'met' if met else 'not met'}) |")
    lines += [
        "", f"The Dask walk alone (each run less that of an empty "
        f"folder) is {walk_only:.2f} times as fast with 4 workers as with 1.",
        "", f"Less what each takes of an empty folder (the start of Python, "
        f"pyarrow's import and the workers' start for inventory), inventory "
        f"takes {started['inventory'] / started['show']:.2f} times show's "
        f"time. The audit's SQL alone is "
        f"{best['sql'] / best['inventory']:.2f} times the inventory's time, "
        f"and a process that only imports DuckDB "
        f"{best['import duckdb'] / best['inventory']:.2f} times"
        + (": at this size the audit's goal is below what its start-up "
           "takes." if best["import duckdb"] > 0.1 * best["inventory"]
           else ".")]
    section = "\n".join(lines) + "\n"
    print(section)
    if args.write:
        sys.path.insert(0, os.path.dirname(__file__))
        from report import write_section
        write_section(section)


if __name__ == "__main__":
    main()
