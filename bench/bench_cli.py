"""`dosxattr show -r --json` against `getfattr -R -d -m - -e hex`.

Generates a tree of 10,000 files (100 folders of 100) carrying the four
records: DOS attributes (user.DOSATTRIB, level 3), an EA list of two
entries, a stream list of one stream and an NT ACL (security.NTACL,
level 4 with a SHA-256 hash).  The NT ACL needs the right to write the
security. namespace; without it the tree carries three records and the
report says so.

Both commands then walk the same tree, in one run, with their output sent
to /dev/null: getfattr prints every attribute in hexadecimal, dosxattr
decodes every record into JSON, with one process per CPU (at most 8), with
two (as a 2-CPU machine would) and with one.  Each is timed as a whole
process (start-up included), best of several interleaved runs after a
warm-up, with the peak resident memory of the largest process.  The JSON
of one run is checked to hold every record of every file, decoded without
an error.  Then the stages of one process (the walk and the files in C;
and for the entries left to Python, walk, read, decode into dicts and
JSON) are timed apart, in this process, and the JSON encoders that
write what is left to Python are timed on one file's entry, with the
time their import adds to the start of a process.  Last, `dosxattr backup -r`
and `dosxattr restore` are timed against `getfattr --dump` and `setfattr
--restore` on the same tree, once a backup, a wipe and a restore are
checked to give back every attribute byte for byte.

Goals: `-j 1` within 1.2 times getfattr's time, one process per CPU within
0.5 times.

    python bench/bench_cli.py            # print the figures
    python bench/bench_cli.py --write    # and update bench/README.md
    python bench/bench_cli.py --quick    # 1,000 files, for a smoke run
"""
import argparse
import gc
import hashlib
import importlib.metadata
import json
import os
import platform
import shutil
import subprocess
import sys
import tempfile
import time

import xattr
from report import write_section
from dosxattr_cli import samples
from dosxattr_cli.pool import CHUNK
from dosxattr_cli.reading import SHARED_FROM, default_jobs

FOLDERS = 100
PER_FOLDER = 100
REPEAT = 9  # best of: this machine's speed for user code varies by minutes
LINK = "[bench_cli.py](bench_cli.py)"
GOALS = {"single": 1.2, "ours": 0.5}
T0 = 133_590_384_000_000_000  # 2024-05-01T12:00:00Z


def dosxattr_command():
    """The installed console script, beside this interpreter if it is
    there."""
    script = os.path.join(os.path.dirname(sys.executable), "dosxattr")
    if os.access(script, os.X_OK):
        return [script]
    found = shutil.which("dosxattr")
    return [found] if found else [sys.executable, "-m", "dosxattr_cli"]


def records(i):
    """The packed records of file number `i`."""
    info = samples.make_info(
        3, valid_flags=(xattr.XATTR_DOSINFO_ATTRIB
                        | xattr.XATTR_DOSINFO_CREATE_TIME),
        attrib=0x20 | (i & 0x7), create_time=T0 + i * 10_000_000)
    dos = samples.make_container(xattr.DOSATTRIB, 3, info,
                                 attrib_hex=f"0x{info.attrib:x}")
    eas = samples.make_eas([("comment", f"file {i}".encode()),
                            ("tag", i.to_bytes(4, "little"))])
    streams = samples.make_list(xattr.DosStreams, [samples.make_stream(
        "notes:$DATA", 100 + i, alloc_size=4096)])

    return {
        xattr.XATTR_DOSATTRIB_NAME_ZQ: dos.__ndr_pack__(),
        xattr.XATTR_DOSEAS_NAME: eas.__ndr_pack__(),
        xattr.XATTR_DOSSTREAMS_NAME: streams.__ndr_pack__(),
    }


def ntacl():
    sd = samples.make_sd(1, 0x8004)
    return samples.make_hashed_ntacl(sd, hashlib.sha256(b"sd").digest(),
                                     "bench", T0).__ndr_pack__()


def generate(root):
    """Fills `root`; returns the number of records per file."""
    acl = ntacl()
    with_acl = True
    for d in range(FOLDERS):
        folder = os.path.join(root, f"d{d:03d}")
        os.mkdir(folder)
        for f in range(PER_FOLDER):
            path = os.path.join(folder, f"f{f:03d}")
            with open(path, "wb"):
                pass
            for name, value in records(d * PER_FOLDER + f).items():
                os.setxattr(path, name, value)
            if with_acl:
                try:
                    os.setxattr(path, xattr.XATTR_NTACL_NAME, acl)
                except PermissionError:
                    with_acl = False
    return 4 if with_acl else 3


def timed(cmd):
    """(seconds, peak RSS in MiB or None) of one run of `cmd`, output
    discarded.

    The peak comes from GNU time when it is there: a child forked from this
    process would carry this process's own peak.
    """
    gnu_time = "/usr/bin/time"
    with tempfile.NamedTemporaryFile("r") as note, \
            open(os.devnull, "wb") as null:
        wrap = [gnu_time, "-f", "%M", "-o", note.name] \
            if os.access(gnu_time, os.X_OK) else []
        start = time.perf_counter()
        proc = subprocess.run(wrap + cmd, stdout=null,
                              stderr=subprocess.PIPE)
        elapsed = time.perf_counter() - start
        if proc.returncode != 0:
            sys.exit(f"{' '.join(cmd)} failed ({proc.returncode}): "
                     f"{proc.stderr.decode(errors='replace')}")
        peak = note.read().strip()
    return elapsed, int(peak) / 1024 if wrap and peak.isdigit() else None


def check(cmd, root, per_file):
    """Every record of every file is in the JSON, none in error."""
    out = subprocess.run(cmd, capture_output=True, check=True).stdout
    entries = json.loads(out)
    files = [e for e in entries if os.path.basename(e["path"])[0] == "f"]
    keys = ("dos", "eas", "streams", "ntacl")[:per_file]
    assert len(files) == FOLDERS * PER_FOLDER, len(files)
    for e in files:
        for key in keys:
            assert key in e and "error" not in e[key], (e["path"], key)
    return len(out)


def output(cmd):
    return subprocess.run(cmd, capture_output=True, check=True).stdout


def versions():
    getfattr = subprocess.run(["getfattr", "--version"], capture_output=True,
                              text=True).stdout.strip()
    try:
        ours = importlib.metadata.version("dosxattr")
    except importlib.metadata.PackageNotFoundError:
        ours = "not installed"
    return getfattr, ours


def machine():
    model = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return (f"{model}, {os.cpu_count()} cores, {platform.system()} "
            f"{platform.release()}")


def filesystem(path):
    """The type of the filesystem holding `path`, from /proc/mounts."""
    best_mount, kind = "", "unknown"
    real = os.path.realpath(path)
    try:
        with open("/proc/mounts") as f:
            for line in f:
                _, mount, fstype = line.split()[:3]
                inside = real == mount or real.startswith(
                    mount.rstrip("/") + "/")
                if inside and len(mount) > len(best_mount):
                    best_mount, kind = mount, fstype
    except OSError:
        pass
    return kind


def stages(root):
    """Seconds spent, in one process, on each stage of `show --json`.

    The walk (listing and entering the directories, the files left to
    open in runs), then the files of its runs, each opened, read, decoded
    and written as JSON in C (_fast.json_entries).  For the entries left
    to Python: walking (opening every file's handle), reading the
    attributes, decoding them into dicts (both in C), encoding JSON.
    """
    from dosxattr_cli import fast, reading, render, walk
    best = {}
    top = [os.fsencode(root)]

    def keep(key, t):
        best[key] = min(best.get(key, t), t)

    # Each stage holds the whole tree's values, which the command never
    # does: the collector, which would walk them over and over, waits.
    gc.disable()
    try:
        for _ in range(3):
            t0 = time.perf_counter()
            items = list(walk.shared_walk(top, True))
            t1 = time.perf_counter()
            for item in items:
                if isinstance(item, walk.Run):
                    fast.json_entries(item.directory.fd, item.prefix,
                                      item.names, item.device, ",\n")
            t2 = time.perf_counter()
            keep("fast walk", t1 - t0)
            keep("fast files", t2 - t1)
            del items
            t0 = time.perf_counter()
            for entry in walk.walk(top, True):
                pass
            t1 = time.perf_counter()
            read = [reading.read(entry) for entry in walk.walk(top, True)]
            t2 = time.perf_counter()
            entries = [fast.decode_all(i[2] or {})[0] for i in read]
            t3 = time.perf_counter()
            for i, e in zip(read, entries):
                render.json_entry(i[0], i[1], e)
            t4 = time.perf_counter()
            # The read pass walks again: its walk is counted apart.
            for key, t in (("walk", t1 - t0), ("read", t2 - t1 - (t1 - t0)),
                           ("decode", t3 - t2), ("json", t4 - t3)):
                keep(key, t)
            del read, entries
            gc.collect()
    finally:
        gc.enable()
    return best


def import_cost(module):
    """Seconds that importing `module` adds to the tool's start, from
    -X importtime (best of 5): after the modules that the tool imports
    anyway (argparse, the records with the codec), or None when it is not
    installed."""
    best = None
    for _ in range(5):
        proc = subprocess.run(
            [sys.executable, "-X", "importtime", "-c",
             f"import argparse, dosxattr_cli.records\nimport {module}"],
            capture_output=True, text=True)
        if proc.returncode != 0:
            return None
        for line in proc.stderr.splitlines():
            fields = line.split("|")
            if len(fields) == 3 and fields[2].strip() == module:
                took = int(fields[1]) / 1e6
                best = took if best is None else min(best, took)
    return best


def encoders(root):
    """(name, µs to encode one file's entry, ms of import or None) of the
    JSON encoders that could write `show --json`: the standard library's
    and the fast ones, each respaced to its output (ASCII, default
    separators), which every one is checked to give byte for byte."""
    import timeit
    from dosxattr_cli import _fast, fast, reading, render, walk
    [(path, kind, blobs, _, _)] = [reading.read(entry) for entry in walk.walk(
        [os.fsencode(os.path.join(root, "d000", "f001"))])]
    obj = render.name_fields("path", path)
    obj["type"] = kind
    obj.update(fast.decode_all(blobs)[0])
    want = json.dumps(obj)
    candidates = [("json (the standard library)", "json",
                   json.JSONEncoder(check_circular=False).encode)]
    try:
        import orjson
        candidates.append(("orjson, respaced", "orjson",
                           lambda o: _fast.json_text(orjson.dumps(o), True)))
    except ImportError:
        pass
    try:
        import msgspec
        enc = msgspec.json.Encoder()
        candidates.append(("msgspec, respaced", "msgspec",
                           lambda o: _fast.json_text(enc.encode(o), True)))
    except ImportError:
        pass
    for name, _, encode in candidates:
        assert encode(obj) == want, name
    # Interleaved rounds, so that a change in the machine's load falls on
    # all of them.
    best = [float("inf")] * len(candidates)
    for _ in range(15):
        for i, (_, _, encode) in enumerate(candidates):
            took = timeit.timeit(lambda: encode(obj), number=5000) / 5000
            best[i] = min(best[i], took)
    out = []
    for (name, module, _), per in zip(candidates, best):
        cost = import_cost(module)
        out.append((name, per * 1e6, None if cost is None else cost * 1e3))
    return out


WINDOWS = ("user.DOSATTRIB", "user.DosAttrib", "user.DosEAs",
           "user.DosStreams", "security.NTACL")


def wipe(root):
    """Removes every Windows-metadata attribute below `root`."""
    for folder, dirs, files in os.walk(root):
        for name in [folder] + [os.path.join(folder, n) for n in files]:
            for attr in os.listxattr(name):
                if attr in WINDOWS or attr.startswith("user.DosStream."):
                    os.removexattr(name, attr)


def backup_restore(root, scratch):
    """Seconds of `dosxattr backup -r` and `dosxattr restore` against
    `getfattr --dump` and `setfattr --restore` on the same tree, after a
    check that a backup, a wipe and a restore give back every attribute
    byte for byte (as `getfattr -R -d -m - -e hex` shows them)."""
    saved = os.path.join(scratch, "backup.jsonl")
    dumped = os.path.join(scratch, "dump.txt")
    backup = dosxattr_command() + ["backup", "-r", root]
    dump = ["getfattr", "-R", "-d", "-m", "-", "-e", "hex",
            "--absolute-names", root]
    with open(saved, "wb") as f:
        subprocess.run(backup, stdout=f, check=True)
    with open(dumped, "wb") as f:
        subprocess.run(dump, stdout=f, check=True)
    before = subprocess.run(dump, capture_output=True, check=True).stdout
    wipe(root)
    subprocess.run(dosxattr_command() + ["restore", saved], check=True)
    after = subprocess.run(dump, capture_output=True, check=True).stdout
    assert after == before, "restore did not give back the attributes"
    commands = {
        "backup": backup, "dump": dump,
        "restore": dosxattr_command() + ["restore", saved],
        "setfattr": ["setfattr", f"--restore={dumped}"],
    }
    for cmd in commands.values():
        timed(cmd)
    rows = {key: [] for key in commands}
    for _ in range(REPEAT):
        for key, cmd in commands.items():
            rows[key].append(timed(cmd))
    sizes = {"backup": os.path.getsize(saved),
             "dump": os.path.getsize(dumped)}
    return {key: (min(t for t, _ in v),
                  max((m for _, m in v if m is not None), default=None))
            for key, v in rows.items()}, sizes


def run(parent):
    with tempfile.TemporaryDirectory(prefix="bench-cli-", dir=parent) as root:
        per_file = generate(root)
        # The processes named, whatever the command's own default.
        many = ["-j", str(default_jobs())]
        ours = dosxattr_command() + ["show", "-r", "--json", *many, root]
        single = dosxattr_command() + ["show", "-r", "--json", "-j", "1",
                                       root]
        pair = dosxattr_command() + ["show", "-r", "--json", "-j", "2",
                                     root]
        theirs = ["getfattr", "-R", "-d", "-m", "-", "-e", "hex", root]
        json_size = check(ours, root, per_file)
        theirs_size = len(subprocess.run(theirs, capture_output=True,
                                         check=True).stdout)
        # Any number of processes: the same bytes.
        assert output(single) == output(ours)
        commands = {"ours": ours, "pair": pair, "single": single,
                    "theirs": theirs}
        for cmd in commands.values():
            timed(cmd)  # warm-up: caches, page cache of the tree
        # Interleaved, so that a change in the machine's load falls on all.
        rows = {key: [] for key in commands}
        for _ in range(REPEAT):
            for key, cmd in commands.items():
                rows[key].append(timed(cmd))
        fs = filesystem(root)
        split = stages(root)
        encoding = encoders(root)
        with tempfile.TemporaryDirectory(prefix="bench-cli-backup-",
                                         dir=parent) as scratch:
            saving, saved_sizes = backup_restore(root, scratch)
    figures = {key: (min(t for t, _ in v),
                     max((m for _, m in v if m is not None), default=None))
               for key, v in rows.items()}
    return {"per_file": per_file, "fs": fs, "saving": saving,
            "saved_sizes": saved_sizes,
            "jobs": default_jobs(), "stages": split, "encoders": encoding,
            "json_size": json_size,
            "theirs_size": theirs_size, **figures}


def load():
    try:
        return os.getloadavg()[0]
    except OSError:
        return None


def report(r):
    getfattr, ours = versions()
    files = FOLDERS * PER_FOLDER
    records = ("DOS attributes, EA list, stream list and NT ACL"
               if r["per_file"] == 4 else
               "DOS attributes, EA list and stream list (security.NTACL "
               "could not be written: no privilege to write the security. "
               "namespace, so three records)")
    tb = r["theirs"][0]

    def row(label, key, size):
        t, m = r[key]
        peak = f"{m:.1f}" if m is not None else "n/a"
        return (f"| {label} | {t:.3f} | {t / files * 1e6:.1f} | "
                f"{t / tb:.2f} | {peak} | {size / 2**20:.1f} |")

    def saved_row(label, key, reference, size):
        t, m = r["saving"][key]
        peak = f"{m:.1f}" if m is not None else "n/a"
        mib = f"{r['saved_sizes'][size] / 2**20:.1f}" if size else "-"
        return (f"| {label} | {t:.3f} | {t / files * 1e6:.1f} | "
                f"{t / r['saving'][reference][0]:.2f} | {peak} | {mib} |")

    def verdict(key):
        ratio = r[key][0] / tb
        goal = GOALS[key]
        return f"{ratio:.2f}, " + ("met" if ratio <= goal else
                                   f"missed by {ratio / goal:.2f} times")

    def us(key):
        return f"{r['stages'][key] / files * 1e6:.1f}"

    stage = r["stages"]

    def encoder(name, per, cost):
        ms = "not measured" if cost is None else f"{cost:.0f} ms"
        return f"| {name} | {per:.2f} | {ms} |"

    busy = load()
    return "\n".join([
        "## Command-line tool",
        "",
        "`dosxattr show -r --json` against "
        "`getfattr -R -d -m - -e hex` over the same generated tree of "
        f"{files:,} files in {FOLDERS} folders, each file carrying "
        f"{records}. Whole processes, start-up included, output to "
        f"/dev/null; best of {REPEAT} runs each, interleaved, after a "
        "warm-up; peak resident memory of the largest process (GNU time).",
        "",
        f"Machine: {machine()}; load average {busy:.1f} during the run; "
        f"tree on {r['fs']}. Python {platform.python_version()}, dosxattr "
        f"{ours}, {getfattr}.",
        "",
        "| Command | s | µs per file | ratio to getfattr | peak RSS MiB "
        "| output MiB |",
        "|---|---|---|---|---|---|",
        row(f"`dosxattr show -r --json -j {r['jobs']}` (the CPUs, at most "
            "8)", "ours", r["json_size"]),
        row("`dosxattr show -r --json -j 2` (as on a 2-CPU machine)",
            "pair", r["json_size"]),
        row("`dosxattr show -r --json -j 1`", "single", r["json_size"]),
        row("`getfattr -R -d -m - -e hex`", "theirs", r["theirs_size"]),
        "",
        f"Goals: one process within {GOALS['single']:g} times getfattr's "
        f"time: {verdict('single')}; one process per CPU within "
        f"{GOALS['ours']:g} times: {verdict('ours')}. "
        "The tool's extension _fast opens, reads, decodes and writes the "
        "JSON of every file of a directory in one call, no Python object "
        "per file. "
        "getfattr prints the bytes in hexadecimal; dosxattr decodes every "
        "record (checked: every file's records present, none in error) into "
        "named bits, UTC dates and texts. A walk of more than "
        f"{2 * CHUNK} files is shared among up to 8 processes (one per "
        f"CPU, on {SHARED_FROM} CPUs or more), each taking batches of "
        f"{CHUNK} files of the walk in turn, opening and reading them; "
        "the output is the same, in the same order, as with one.",
        "",
        "Where one process spends its time (in-process, best of 3, µs per "
        f"file): on the fast path walking (listing and entering the "
        f"directories) {us('fast walk')}, each file opened, read, decoded "
        f"and written as JSON in C {us('fast files')}; for the entries "
        f"left to Python, walking (opening each file) {us('walk')}, reading "
        f"the attributes {us('read')} and decoding the records into dicts "
        f"{us('decode')} in C, encoding JSON {us('json')}. The files' stage "
        "is "
        f"{stage['fast files'] / tb:.2f} times getfattr's whole run, and "
        "most of it system calls (an O_PATH handle, its status and a "
        "descriptor opened from it per file, then one listing and one read "
        "per attribute), about as many as getfattr makes; with several "
        "processes, the files' calls are made by the workers, relative to "
        "directory handles the first process sends them, and only the "
        "listing of directories stays in the first.",
        "",
        "The JSON encoders that write the entries left to Python (files "
        "with errors or names that are not UTF-8) and `backup`'s lines, on "
        "one file's entry (best of 15 interleaved rounds, each checked to "
        "give the "
        "bytes of the standard library's `json.dumps`, ASCII, default "
        "separators: the fast ones write compact UTF-8, which _fast "
        "respaces and escapes), and what importing each adds to the tool's "
        "start:",
        "",
        "| encoder | µs per file | import |",
        "|---|---|---|",
        *(encoder(*e) for e in r["encoders"]),
        "",
        "Backup and restore of the same tree: `dosxattr backup -r` (one "
        "JSON line per file, each attribute's bytes in base64; the "
        "decoded forms only with `--decoded`) against "
        "`getfattr -R -d -m - -e hex` (the dump "
        "`setfattr --restore` reads), and `dosxattr restore` of that "
        "backup against `setfattr --restore` of that dump, onto the tree "
        "as it is. Checked first: a backup, a removal of every "
        "Windows-metadata attribute and a restore give back the tree's "
        "attributes byte for byte (`getfattr -R -d -m - -e hex` before "
        "and after).",
        "",
        "| Command | s | µs per file | ratio to getfattr/setfattr "
        "| peak RSS MiB | backup MiB |",
        "|---|---|---|---|---|---|",
        saved_row("`dosxattr backup -r`", "backup", "dump", "backup"),
        saved_row("`getfattr -R -d -m - -e hex` (the dump)", "dump", "dump",
                  "dump"),
        saved_row("`dosxattr restore`", "restore", "setfattr", None),
        saved_row("`setfattr --restore`", "setfattr", "setfattr", None),
        "",
    ])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--write", action="store_true",
                        help="update the Command-line tool section of "
                        "bench/README.md")
    parser.add_argument("--dir", default=None,
                        help="where to make the tree (default: TMPDIR)")
    parser.add_argument("--quick", action="store_true",
                        help="1,000 files and 2 runs each")
    args = parser.parse_args()
    global FOLDERS, REPEAT
    if args.quick:
        FOLDERS, REPEAT = 10, 2
    if shutil.which("getfattr") is None:
        sys.exit("getfattr not found (Debian package attr)")
    section = report(run(args.dir))
    print(section)
    if args.write:
        head, body = section.split("\n", 1)
        write_section(f"{head}\n\n{LINK}\n{body}")


if __name__ == "__main__":
    main()
