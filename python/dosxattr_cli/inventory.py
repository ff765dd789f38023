"""dosxattr inventory: every file's Windows metadata as a Parquet dataset.

Two tables, `files` (a row per file) and `aces` (a row per ACE), each a
directory of Parquet parts under the output directory.  The walk is cut
into tasks: a task walks one directory's subtree until it has done about
TASK_SIZE entries, then hands back the directories it did not enter as
new tasks.  Each task writes one part of each table, under a name taken
from the task itself, to a temporary name then renamed (a part is whole
or absent, and a task done twice writes the same part), and then a note
in `tasks/` with the directories it handed back, from which --resume goes
on without walking or reading again what a finished task did.

Tasks run in this process, in worker processes (-j) or on a cluster
(--dask: see cluster.py).  A task opens its directory by the path the
kernel gave for the starting point's handle, with no link followed, and
walks it only if it is the directory (device and inode) that the task
that listed it saw; below it every file is reached through handles, as
walk.py does.
"""
# What the parser of every command imports stays small: the rest is
# imported by the functions that use it.
import contextlib
import gc
import os
import signal
import stat
import sys
import threading
import time

from dosxattr_cli import _fast, fast, records, render, walk
from dosxattr_cli.reading import read_attributes

SCHEMA_VERSION = 1
SCHEMA_KEY = b"dosxattr.inventory.schema"
MANIFEST = "inventory.json"
TABLES = ("files", "aces")
TASKS = "tasks"
# Entries a task walks before it hands back the directories it has not
# entered: large enough that a part outweighs its file, small enough that
# a cluster's workers share a tree of a few large folders.
TASK_SIZE = 512

# Descriptors a task keeps, read and checked, for the files that hold the
# same bytes below the same parent.
CACHED = 1024
TIMES = ("create_time", "change_time", "write_time", "itime")
NTTIME_UNIX = 116_444_736_000_000_000  # 1970-01-01 as NTTIME

# The descriptor's control bits shown as booleans.
DACL_PRESENT = 0x0004
DACL_AUTO_INHERITED = 0x0400
DACL_PROTECTED = 0x1000


def _schemas():
    import pyarrow as pa
    meta = {SCHEMA_KEY: str(SCHEMA_VERSION).encode()}
    text_list = pa.list_(pa.string())
    stamp = pa.timestamp("us", tz="UTC")
    times = []
    for name in TIMES:
        times += [(name, stamp), (name + "_nt", pa.uint64())]
    files = pa.schema([
        ("path", pa.binary()), ("path_text", pa.string()),
        ("type", pa.string()), ("device", pa.uint64()),
        ("inode", pa.uint64()), ("size", pa.int64()),
        ("mode", pa.uint32()), ("uid", pa.uint32()), ("gid", pa.uint32()),
        ("records", text_list),
        ("dos_version", pa.uint16()), ("attrib", pa.uint32()),
        ("attrib_names", text_list), *times,
        ("ea_count", pa.int32()), ("ea_names", text_list),
        ("stream_count", pa.int32()), ("stream_names", text_list),
        ("ntacl_version", pa.uint16()),
        ("owner", pa.string()), ("group", pa.string()),
        ("control", pa.uint16()), ("protected", pa.bool_()),
        ("auto_inherited", pa.bool_()), ("dacl_present", pa.bool_()),
        ("ace_count", pa.int32()), ("sacl_ace_count", pa.int32()),
        ("canonical", pa.bool_()), ("sddl", pa.string()),
        ("rights", pa.list_(pa.struct([("principal", pa.string()),
                                       ("mask", pa.uint32())]))),
        ("inherits_ok", pa.bool_()), ("expected_sddl", pa.string()),
        ("error", pa.string()),
    ], metadata=meta)
    aces = pa.schema([
        ("path", pa.binary()), ("acl", pa.string()),
        ("position", pa.int32()), ("type", pa.uint8()),
        ("flags", pa.uint8()), ("inherited", pa.bool_()),
        ("mask", pa.uint32()), ("sid", pa.string()),
    ], metadata=meta)
    return {"files": files, "aces": aces}


_SCHEMAS = None


def schemas():
    """The schema of each table (pyarrow imported on first use)."""
    global _SCHEMAS
    if _SCHEMAS is None:
        _SCHEMAS = _schemas()
    return _SCHEMAS


class Options:
    """What every task needs to know: where to write, whether to follow a
    starting point that is a link, whether to stay on its filesystem, the
    principals whose rights to check ((label, user, groups) each) and the
    entries a task walks."""

    __slots__ = ("out", "follow", "one_file_system", "principals",
                 "task_size")

    def __init__(self, out, follow=True, one_file_system=False,
                 principals=(), task_size=TASK_SIZE):
        self.out = out
        self.follow = follow
        self.one_file_system = one_file_system
        self.principals = tuple(principals)
        self.task_size = task_size

    def __reduce__(self):
        return Options, (self.out, self.follow, self.one_file_system,
                         self.principals, self.task_size)

    def manifest(self):
        return {"follow": self.follow,
                "one_file_system": self.one_file_system,
                "principals": [list(p[:2]) + [list(p[2])]
                               for p in self.principals]}


class Task:
    """A subtree to walk: `path` as rows name it, `real` the path to open
    it by (no link followed), `identity` the (device, inode) it must have
    (None for a starting point, opened as given), `device` the filesystem
    to stay on (None: any), `parent_acl` the bytes of its parent's NT ACL
    for the inheritance check."""

    __slots__ = ("top", "path", "real", "identity", "device", "parent_acl")

    def __init__(self, top, path, real=None, identity=None, device=None,
                 parent_acl=None):
        self.top = top
        self.path = path
        self.real = real
        self.identity = identity
        self.device = device
        self.parent_acl = parent_acl

    def __reduce__(self):
        return Task, (self.top, self.path, self.real, self.identity,
                      self.device, self.parent_acl)

    @property
    def id(self):
        import hashlib
        return hashlib.sha256(b"%d\0" % self.top + self.path).hexdigest()[:32]

    def note(self):
        import base64
        def b64(data):
            return None if data is None else \
                base64.b64encode(data).decode("ascii")
        return [self.top, b64(self.path), b64(self.real),
                None if self.identity is None else list(self.identity),
                self.device, b64(self.parent_acl)]

    @classmethod
    def from_note(cls, note):
        import base64
        def raw(text):
            return None if text is None else base64.b64decode(text)
        top, path, real, identity, device, parent_acl = note
        return cls(top, raw(path), raw(real),
                   None if identity is None else tuple(identity), device,
                   raw(parent_acl))


def _join_real(real, name):
    return walk.join(real, name) if real is not None else None


# ------------------------------------------------------------- one file

_NO_STAT = (None,) * 6
_NO_DOS = (None,) * (3 + 2 * len(TIMES))
_NO_LIST = (None, None)
# owner to canonical, then sddl, rights, inherits_ok and expected_sddl.
_NO_NTACL = (None,) * 9
_NO_NTACL_TAIL = (None,) * 4
# _fast.inventory_files() gives the files table's first 25 columns (the
# records column at 9), then the NT ACL's bytes.
_READ_COLUMNS = 25
_RECORDS = 9


class Rows:
    """The rows of one task's parts: a tuple per file (the columns of
    `files` in order), the ACEs' columns, filled a file at a time."""

    def __init__(self, tokens):
        self.files = []
        # The aces table: each ACE's path, and the rest of its row (the
        # rows of a descriptor made once, shared by its files).
        self.ace_paths = []
        self.ace_rows = []
        self.tokens = tokens
        self._cache = {}
        self._decoded = {}
        self._read = {}
        self.count = 0
        self.failed = 0

    def add(self, path, st, kind, blobs, failures, error, parent):
        """Adds the row of one file below `parent`, (its NT ACL's bytes,
        its descriptor) or None; returns the file's descriptor, or
        None."""
        self.count += 1
        head = (path, render.esc(path, True), kind) + (
            _NO_STAT if st is None else
            (st.st_dev, st.st_ino, st.st_size, st.st_mode, st.st_uid,
             st.st_gid))
        errors = [] if error is None else [error]
        if failures:
            errors += [f"{name}: {why}" for name, why in failures]
        if blobs is None:
            entry, malformed, roles, acl = {}, (), None, None
        else:
            entry, malformed = self._decode(blobs)
            roles = [role for role in records.ROLES if role in entry]
            roles += [records.role(name) for name, _ in failures
                      if not name.startswith(records.STREAM_PREFIX)]
            acl = blobs.get(records.NTACL_NAME)
        return self._add(path, kind, head, entry, malformed, roles, acl,
                         errors, parent)

    def add_read(self, read, parent):
        """add() of a file that _fast.inventory_files() read and decoded
        but its NT ACL: `read` its tuple.  What the NT ACL gives is the
        same for each file that holds its bytes below the same parent:
        worked out once."""
        self.count += 1
        acl = read[_READ_COLUMNS]
        key = (acl, None if parent is None else parent[0])
        known = self._read.get(key)
        if known is None:
            if len(self._read) >= CACHED:
                self._read.clear()
            known = self._read[key] = self._read_acl(read[2], acl, parent)
        decoded, tail, aces = known
        path = read[0]
        if decoded:
            read[_RECORDS].append("ntacl")
        self._add_aces(path, aces)
        if tail[-1] is not None:
            self.failed += 1
        if read[1] is None:
            read = (path, render.esc(path, True)) + read[2:]
        self.files.append(read[:_READ_COLUMNS] + tail)

    def _read_acl(self, kind, acl, parent):
        """(whether the NT ACL decoded, the columns ntacl_version to
        error, its ACEs' rows) of a file read in C: never a directory,
        so that its kind need not be in the key it is kept under."""
        record = None
        errors = []
        if acl is not None:
            decoded, malformed = self._decoded_acl(acl)
            record = decoded.get("ntacl")
            if malformed:
                errors += [f"{name}: malformed record: {exc.text}"
                           for name, exc in malformed]
        nt_version, _, middle, tail, aces = self._ntacl(
            kind, record, acl, parent, errors)
        return (record is not None,
                (nt_version,) + middle + tail
                + ("; ".join(errors) if errors else None,), aces)

    def _add(self, path, kind, head, entry, malformed, roles, acl, errors,
             parent):
        if malformed:
            errors += [f"{name}: malformed record: {exc.text}"
                       for name, exc in malformed]
        nt_version, sd, middle, tail, aces = self._ntacl(
            kind, entry.get("ntacl"), acl, parent, errors)
        self._add_aces(path, aces)
        if errors:
            self.failed += 1
        self.files.append(
            head + (roles,) + _dos(entry.get("dos"))
            + _list(entry.get("eas"), "eas")
            + _list(entry.get("streams"), "streams")
            + (nt_version,) + middle + tail
            + ("; ".join(errors) if errors else None,))
        return sd

    def _add_aces(self, path, aces):
        if aces:
            self.ace_paths.extend([path] * len(aces))
            self.ace_rows.extend(aces)

    def _decode(self, blobs):
        """fast.decode_all(blobs), the NT ACL decoded once for all the
        files that hold the same bytes."""
        acl = blobs.get(records.NTACL_NAME)
        if acl is None:
            return fast.decode_all(blobs)
        rest = dict(blobs)
        del rest[records.NTACL_NAME]
        entry, malformed = fast.decode_all(rest)
        record, failed = self._decoded_acl(acl)
        if "ntacl" in record:
            entry["ntacl"] = record["ntacl"]
        return entry, list(malformed) + failed if failed else malformed

    def _decoded_acl(self, acl):
        decoded = self._decoded.get(acl)
        if decoded is None:
            if len(self._decoded) >= CACHED:
                self._decoded.clear()
            decoded = self._decoded[acl] = \
                fast.decode_all({records.NTACL_NAME: acl})
        return decoded

    def _ntacl(self, kind, record, blob, parent, errors):
        """(ntacl_version, descriptor, columns owner to canonical, columns
        sddl to expected_sddl, the rows of its ACEs but their path) of a
        file's NT ACL record."""
        if record is None or "error" in record:
            return None, None, _NO_NTACL, _NO_NTACL_TAIL, ()
        version = record.get("version")
        described = record.get("descriptor")
        if described is None:
            return version, None, _NO_NTACL, _NO_NTACL_TAIL, ()
        name = record["attribute"]
        # A share holds few distinct descriptors (most are inherited):
        # each is read and checked once for each parent.
        key = (blob, None if parent is None else parent[0],
               kind == "directory")
        known = self._cache.get(key)
        if known is None:
            try:
                known = self._derive(blob, kind, parent)
            except records.RecordError as exc:
                known = exc
            if len(self._cache) >= CACHED:
                self._cache.clear()
            self._cache[key] = known
        if isinstance(known, records.RecordError):
            errors.append(f"{name}: {known.text}")
            return version, None, _NO_NTACL, _NO_NTACL_TAIL, ()
        sd, middle, (rights, ok, expected), aces = known
        return version, sd, middle, (described.get("sddl"), rights, ok,
                                     expected), aces

    def _derive(self, blob, kind, parent):
        """(descriptor, columns owner to canonical, (rights, inherits_ok,
        expected_sddl), the ACEs' rows but their path) of the bytes of an
        NT ACL below a parent's (bytes, descriptor)."""
        sd = records.stored_descriptor(blob)
        control = sd.type
        dacl, sacl = sd.dacl, sd.sacl
        aces = []
        for which, acl in (("dacl", dacl), ("sacl", sacl)):
            if acl is None:
                continue
            for position, ace in enumerate(acl.aces):
                aces.append((which, position, ace.type, ace.flags,
                             bool(ace.flags & 0x10), ace.access_mask,
                             str(ace.trustee)))
        rights = []
        for label, token in self.tokens:
            try:
                rights.append({"principal": label,
                               "mask": sd.access_check(token)})
            except Exception:  # a descriptor the check refuses
                rights.append({"principal": label, "mask": None})
        ok = expected = None
        parent_sd = None if parent is None else parent[1]
        if parent_sd is not None and not control & DACL_PROTECTED:
            try:
                wanted = sd.propagated(parent_sd, kind == "directory")
                ok = _inherited(wanted.dacl) == _inherited(dacl)
                if not ok:
                    try:
                        expected = wanted.as_sddl()
                    except ValueError:
                        expected = None
            except Exception:  # a descriptor propagation refuses
                ok = None
        middle = (None if sd.owner_sid is None else str(sd.owner_sid),
                  None if sd.group_sid is None else str(sd.group_sid),
                  control, bool(control & DACL_PROTECTED),
                  bool(control & DACL_AUTO_INHERITED),
                  bool(control & DACL_PRESENT),
                  None if dacl is None else len(dacl.aces),
                  None if sacl is None else len(sacl.aces),
                  None if dacl is None else dacl.is_canonical())
        return sd, middle, (rights if self.tokens else None, ok, expected), \
            aces

    def tables(self):
        import pyarrow as pa
        s = schemas()
        files = s["files"]
        columns = list(zip(*self.files)) if self.files else \
            [()] * len(files.names)
        aces = s["aces"]
        rest = list(zip(*self.ace_rows)) if self.ace_rows else \
            [()] * (len(aces.names) - 1)
        return (pa.Table.from_arrays(
                    [pa.array(c, f.type) for c, f in zip(columns, files)],
                    schema=files),
                pa.Table.from_arrays(
                    [pa.array(c, f.type) for c, f in
                     zip([self.ace_paths] + rest, aces)], schema=aces))


def _dos(dos):
    """The columns dos_version to itime_nt of a DOS attribute record."""
    if dos is None or "error" in dos:
        return _NO_DOS
    info = dos.get("info") or {}
    out = [dos.get("version"), info.get("attrib"), info.get("attrib_names")]
    for name in TIMES:
        nt = info.get(name)
        shown = nt is not None and info.get(name + "_utc") is not None
        out += ((nt - NTTIME_UNIX) // 10 if shown else None, nt)
    return tuple(out)


def _list(record, key):
    """The count and names of an EA or stream list."""
    if record is None or "error" in record:
        return _NO_LIST
    items = record.get(key) or ()
    return len(items), [item.get("name") for item in items]


def _inherited(acl):
    """The inherited ACEs of an ACL, in order (an explicit ACE out of
    canonical order is no drift)."""
    if acl is None:
        return []
    return [(a.type, a.flags, a.access_mask, str(a.trustee), a.body)
            for a in acl.aces if a.flags & 0x10]


def _tokens(principals):
    from varnel.dcerpc import security
    return [(label, security.token(user, list(groups)))
            for label, user, groups in principals]


# ------------------------------------------------------------- one task

_NOFOLLOW = os.O_PATH | os.O_CLOEXEC | os.O_NOFOLLOW
REPLACED = "replaced between its listing and its walk: not walked"


def _open_task(task, follow):
    if task.identity is None:
        return walk.open_top(task.path, follow)
    entry = walk.open_top(task.real, False)
    entry.path = task.path
    if entry.fd is not None and \
            (entry.st.st_dev, entry.st.st_ino) != tuple(task.identity):
        entry.close()
        return walk.Entry(task.path, error=REPLACED)
    return entry


def _read(entry):
    return read_attributes(entry.fd, entry.kind)


def _ntacl_bytes(blobs):
    return None if not blobs else blobs.get(records.NTACL_NAME)


def _parent(acl):
    if acl is None:
        return None
    try:
        return records.stored_descriptor(acl)
    except records.RecordError:
        return None


def walk_task(task, options):
    """Walks one task: (Rows, tasks handed back)."""
    rows = Rows(_tokens(options.principals))
    handed = []
    entry = _open_task(task, options.follow)
    parent = None if task.parent_acl is None else \
        (task.parent_acl, _parent(task.parent_acl))
    # A starting point's task hands back every directory in it at once,
    # so that the workers start together on a tree of a few large ones.
    budget = 0 if task.identity is None else options.task_size
    stack = []
    try:
        _visit(entry, task, rows, parent, stack, options)
        while stack:
            fd, prefix, real, names, here, acl, device = stack[-1]
            item = next(names, None)
            if item is None:
                os.close(fd)
                stack.pop()
                continue
            if isinstance(item, bytes):
                _one(item, fd, prefix, real, here, acl, device, task, rows,
                     handed, budget, stack, options)
                continue
            # A run of what the listing says is no directory: read and
            # decoded in C, what needs wording (or is a directory after
            # all) done here.
            for done in _fast.inventory_files(fd, prefix, item, device):
                if isinstance(done, int):
                    _one(item[done], fd, prefix, real, here, acl, device,
                         task, rows, handed, budget, stack, options)
                    continue
                rows.add_read(done, here)
    finally:
        for fd, *_ in stack:
            os.close(fd)
    return rows, handed


def _one(name, fd, prefix, real, here, acl, device, task, rows, handed,
         budget, stack, options):
    """Does one name of a directory being walked (handle `fd`)."""
    path = walk.join(prefix, name)
    # Opened as walk.open_at() does, without its Entry for what
    # is not a directory: most of a tree, and most of its time.
    try:
        child_fd = os.open(name, _NOFOLLOW, dir_fd=fd)
    except OSError as exc:
        rows.add(path, None, None, None, [], walk.reason(exc), None)
        return
    try:
        st = os.fstat(child_fd)
    except OSError as exc:
        os.close(child_fd)
        rows.add(path, None, None, None, [], walk.reason(exc), None)
        return
    if device is not None and st.st_dev != device:
        os.close(child_fd)
        return
    if not stat.S_ISDIR(st.st_mode):
        try:
            kind = walk.file_type(st.st_mode)
            blobs, failures, error = read_attributes(child_fd, kind)
            rows.add(path, st, kind, blobs, failures, error, here)
        finally:
            os.close(child_fd)
        return
    # One whose path is not known (the kernel gave none for the
    # starting point) is walked here, whatever the budget.
    if rows.count >= budget and real is not None:
        os.close(child_fd)
        handed.append(Task(task.top, path, _join_real(real, name),
                           (st.st_dev, st.st_ino), device, acl))
        return
    sub = Task(task.top, path, _join_real(real, name), None, device)
    _visit(walk.Entry(path, child_fd, st), sub, rows, here, stack,
           options)


def _visit(entry, task, rows, parent, stack, options):
    """Adds the row of an opened entry; a directory's listing is pushed."""
    try:
        if entry.fd is None:
            rows.add(entry.path, None, None, None, [], entry.error, None)
            return
        is_dir = stat.S_ISDIR(entry.st.st_mode)
        listed = None
        if is_dir:
            try:
                fd = os.open(".", os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC,
                             dir_fd=entry.fd)
            except OSError as exc:
                entry.error = f"cannot walk into it: {walk.reason(exc)}"
            else:
                try:
                    listed = _fast.listing(fd)
                except OSError as exc:
                    os.close(fd)
                    entry.error = f"cannot walk into it: {walk.reason(exc)}"
        blobs, failures, error = _read(entry)
        if entry.error is not None:
            error = entry.error if error is None else \
                f"{error}; {entry.error}"
        sd = rows.add(entry.path, entry.st, entry.kind, blobs, failures,
                      error, parent)
        if listed is not None:
            device = task.device
            if device is None and options.one_file_system:
                device = entry.st.st_dev
            real = task.real
            if real is None and task.identity is None:
                real = _real_path(entry.fd)
            acl = _ntacl_bytes(blobs)
            stack.append((fd, entry.path, real, walk.runs(listed),
                          None if acl is None else (acl, sd), acl, device))
    finally:
        entry.close()


def _real_path(fd):
    """The kernel's path of a handle: where its subtrees are opened from
    by other tasks."""
    try:
        return os.readlink(os.fsencode(walk.proc(fd)))
    except OSError:
        return None


def _write(table, folder, name):
    import pyarrow.parquet as pq
    final = os.path.join(folder, name)
    temporary = _temporary(folder, name)
    # Without dictionaries: zstd alone makes smaller parts of these
    # columns, and in less time.
    pq.write_table(table, temporary, compression="zstd", use_dictionary=False)
    os.replace(temporary, final)


_WRITER = None
_WRITER_MADE = threading.Lock()


def _writer():
    """The thread that writes a task's second part, made in the process
    that first needs it (a worker, after its fork; on a cluster's worker,
    the first of its threads that runs a task)."""
    global _WRITER
    with _WRITER_MADE:
        if _WRITER is None:
            import concurrent.futures
            _WRITER = concurrent.futures.ThreadPoolExecutor(1)
        return _WRITER


def part_name(task_id):
    return f"part-{task_id}.parquet"


def run_task(task, options):
    """Walks a task and writes its parts and its note: (task's id, files,
    files with errors, tasks handed back)."""
    walk.raise_open_files_limit()
    # A task makes a few container objects a file and no cycles: the
    # collector's passes over them were a tenth of its time.
    collecting = gc.isenabled()
    gc.disable()
    try:
        rows, handed = walk_task(task, options)
        files, aces = rows.tables()
    finally:
        if collecting:
            gc.enable()
    name = part_name(task.id)
    # The two parts written at once: pyarrow lets go of the GIL to write.
    aces_written = _writer().submit(
        _write, aces, os.path.join(options.out, "aces"), name)
    try:
        _write(files, os.path.join(options.out, "files"), name)
    finally:
        aces_written.result()
    note = {"files": rows.count, "failed": rows.failed,
            "handed": [t.note() for t in handed]}
    _write_json(os.path.join(options.out, TASKS, task.id + ".json"), note)
    return task.id, rows.count, rows.failed, handed


def _temporary(folder, name):
    # Unique across machines: a task that the scheduler thought lost may
    # still be writing on one while it runs again on another.
    return os.path.join(folder, f".{name}.{os.urandom(8).hex()}.tmp")


def _write_json(path, data):
    import json
    temporary = _temporary(os.path.dirname(path), os.path.basename(path))
    with open(temporary, "w") as f:
        json.dump(data, f)
    os.replace(temporary, path)


# --------------------------------------------------------------- a run

class Counts:
    """What the run has done so far, for the progress line and the end."""

    def __init__(self):
        self.files = 0
        self.failed = 0
        self.parts = 0
        self.lost = []  # (path, reason) of subtrees not walked


class ProgressLine:
    """Files, files per second and parts written, redrawn at most ten
    times a second on standard error when it is a terminal."""

    INTERVAL = 0.1

    def __init__(self, counts, stream=None):
        self.counts = counts
        self.stream = stream or sys.stderr
        self.start = time.monotonic()
        self._next = 0.0
        self.visible = False

    def step(self):
        now = time.monotonic()
        if now < self._next:
            return
        self._next = now + self.INTERVAL
        c = self.counts
        rate = c.files / max(now - self.start, 1e-6)
        self.stream.write(f"\r{c.files} files, {rate:,.0f} files/s, "
                          f"{c.parts} parts\x1b[K")
        self.stream.flush()
        self.visible = True

    def finish(self):
        if self.visible:
            self.stream.write("\r\x1b[K")
            self.stream.flush()
            self.visible = False


class NoLine:
    def step(self):
        pass

    def finish(self):
        pass


def _done(out, task):
    """The note of a finished task, or None."""
    import json
    try:
        with open(os.path.join(out, TASKS, task.id + ".json")) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def drive(tasks, options, runner, counts, line):
    """Runs the tasks and those they hand back on `runner` (see
    LocalRunner), tasks already done (their note written) skipped but
    their handed-back tasks taken."""
    pending = list(tasks)
    while pending or runner.busy():
        while pending:
            task = pending.pop()
            note = _done(options.out, task)
            if note is not None:
                counts.files += note["files"]
                counts.failed += note["failed"]
                pending += [Task.from_note(n) for n in note["handed"]]
                continue
            runner.submit(task)
        for task, result in runner.finished():
            if isinstance(result, BaseException):
                counts.lost.append((task.path, f"{type(result).__name__}: "
                                               f"{result}"))
                continue
            _, files, failed, handed = result
            counts.files += files
            counts.failed += failed
            counts.parts += 2
            pending += handed
            line.step()


class LocalRunner:
    """Tasks in this process (jobs 1) or in `jobs` forked processes."""

    def __init__(self, options, jobs):
        import concurrent.futures
        import multiprocessing
        self.options = options
        self.jobs = jobs
        self.futures = {}
        self.done = []
        self.executor = None
        if jobs > 1:
            # Forked before pyarrow is imported: each worker imports it
            # at its start, all at once, where this process importing it
            # first made the forks wait for it (a third of a run of 100,000
            # files on 8 workers) and forked a process its threads run in.
            self.executor = concurrent.futures.ProcessPoolExecutor(
                jobs, mp_context=multiprocessing.get_context("fork"),
                initializer=_worker_start)
        else:
            _arrow_alone()

    def submit(self, task):
        if self.executor is None:
            self.done.append((task, _guarded(task, self.options)))
            return
        self.futures[self.executor.submit(run_task, task,
                                          self.options)] = task

    def busy(self):
        return bool(self.futures or self.done)

    def finished(self):
        import concurrent.futures
        if self.done:
            done, self.done = self.done, []
            return done
        ready, _ = concurrent.futures.wait(
            self.futures, return_when=concurrent.futures.FIRST_COMPLETED)
        out = []
        for future in ready:
            task = self.futures.pop(future)
            exc = future.exception()
            out.append((task, exc if exc is not None else future.result()))
        return out

    def close(self, abort=False):
        if self.executor is None:
            return
        if abort:
            # Ended by a signal, the workers go at once: what they were
            # writing is a temporary file, left for --resume to remove.
            for process in list(getattr(self.executor, "_processes",
                                        {}).values()):
                if process.is_alive():
                    process.terminate()
        self.executor.shutdown(wait=True, cancel_futures=True)


def _worker_start():
    # The command's own signal handler would raise in a worker; the
    # parent ends the workers itself.
    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, signal.SIG_DFL)
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        _arrow_alone()
    except ImportError:
        pass  # each task then fails with it, as a lost subtree


def _guarded(task, options):
    try:
        return run_task(task, options)
    except Exception as exc:
        return exc


def _tasks(tops):
    return [Task(i, top) for i, top in enumerate(tops)]


def prepare(out, tops, options, resume):
    """Makes the output directory, or checks that the one to resume is
    this inventory's; removes what an interrupted run left half
    written."""
    import base64
    import json
    manifest = {"schema": SCHEMA_VERSION,
                "paths": [base64.b64encode(t).decode("ascii") for t in tops],
                **options.manifest(), "complete": False}
    path = os.path.join(out, MANIFEST)
    if resume:
        try:
            with open(path) as f:
                old = json.load(f)
        except (OSError, ValueError) as exc:
            raise InventoryError(f"{out}: nothing to resume ({exc})")
        same = ("schema", "paths", *options.manifest())
        if not isinstance(old, dict) or \
                any(old.get(key) != manifest[key] for key in same):
            raise InventoryError(f"{out}: an inventory of other paths or "
                                 "options; resume it with the same ones")
    else:
        try:
            os.makedirs(out, exist_ok=True)
            if os.listdir(out):
                raise InventoryError(f"{out}: not empty (--resume goes on "
                                     "with an interrupted inventory)")
        except OSError as exc:
            raise InventoryError(f"{out}: {walk.reason(exc)}")
    for folder in TABLES + (TASKS,):
        os.makedirs(os.path.join(out, folder), exist_ok=True)
    _remove_leftovers(out)
    _write_json(path, manifest)
    return manifest


def _remove_leftovers(out):
    """Removes the temporary files of writes that never ended (a process
    killed, a worker lost)."""
    for folder in TABLES + (TASKS,):
        where = os.path.join(out, folder)
        for name in os.listdir(where):
            if name.startswith(".") and name.endswith(".tmp"):
                try:
                    os.unlink(os.path.join(where, name))
                except FileNotFoundError:
                    pass


def finish(out, manifest, counts):
    _remove_leftovers(out)
    manifest = dict(manifest, complete=not counts.lost,
                    files=counts.files)
    _write_json(os.path.join(out, MANIFEST), manifest)


class InventoryError(Exception):
    """What stops an inventory before it starts."""


def principal_type(text):
    """SID[,GROUP...]: a principal and the groups its token holds."""
    import argparse
    from varnel.dcerpc import security
    parts = [p.strip() for p in text.split(",")]
    try:
        for part in parts:
            security.dom_sid(part)
    except Exception:
        raise argparse.ArgumentTypeError(f"not a SID list: {text!r}")
    return (text, parts[0], tuple(parts[1:]))


def arrow_installed():
    """Whether pyarrow can be imported (looked for, not imported)."""
    import importlib.util
    return "pyarrow" in sys.modules or \
        importlib.util.find_spec("pyarrow") is not None


def _arrow_alone():
    """Imports pyarrow without numpy and pandas, which it takes when they
    are there (for arrays made from theirs) and which this command never
    hands it: they were two thirds of its import and of the start of a
    run; nor cloudpickle (there with distributed), which it would pickle
    its objects with, and none goes between processes here; nor the
    filesystems of clouds and clusters, which its Parquet module loads
    when they are built in and which the parts never go to.  Its Parquet
    writer too.  Not on a cluster's workers, whose processes others' work
    shares."""
    if "pyarrow" in sys.modules:
        return
    with refused(_REFUSED):
        import pyarrow as pa
        import pyarrow.parquet  # noqa: F401
        pa.array([0])  # where it looks for pandas


@contextlib.contextmanager
def refused(names):
    """Within the block, an import of one of `names` (those not imported
    yet) fails as if it were not installed: for the modules that other
    packages take only when they are there."""
    # A name mapped to None in sys.modules is refused at its import
    # (ImportError), the modules below it with it.
    held = [name for name in names if name not in sys.modules]
    for name in held:
        sys.modules[name] = None
    try:
        yield
    finally:
        for name in held:
            if sys.modules.get(name, 0) is None:
                del sys.modules[name]


_REFUSED = ("numpy", "pandas", "cloudpickle", "pyarrow._azurefs",
            "pyarrow._hdfs", "pyarrow._gcsfs", "pyarrow._s3fs")
