"""The walk of the reading commands (show, backup): each file read while
its handle is open, the work done on it in this process or shared among
worker processes in batches, and the results written in order.

Only this process opens directories; the workers that share a long walk
open and read the files below them relative to the directories' handles,
which this process sends them.
"""
import contextlib
import itertools
import os
import sys

from dosxattr_cli import fast, pool, walk
from dosxattr_cli.output import tops
from dosxattr_cli.progress import Progress


def read_attributes(fd, kind=None):
    """The bytes of the Windows-metadata attributes of a handle: (blobs,
    [(attribute, reason)] of those that could not be read, the reason the
    handle could not be listed or None).  A regular file or directory
    (`kind`) is read through one descriptor opened from the handle."""
    try:
        blobs, failed = fast.read(walk.proc(fd), True,
                                  kind in ("file", "directory"))
    except OSError as exc:
        return None, [], walk.reason(exc)
    return blobs, [(name, walk.reason(exc, name)) for name, exc in failed], \
        None


def read(entry):
    """What the workers need of one walked file, read while its handle is
    open: (path, type, blobs or None, failures, error or None)."""
    if entry.fd is None:
        return entry.path, entry.kind, None, [], entry.error
    blobs, failures, error = read_attributes(entry.fd, entry.kind)
    if entry.error is not None:
        error = entry.error if error is None else f"{error}; {entry.error}"
    return entry.path, entry.kind, blobs, failures, error


def error_lines(item):
    """The error lines of one file read: its own, then its attributes'."""
    path, _, _, failures, error = item
    out = []
    if error is not None:
        out.append(("error", (path, error)))
    out += [("error", (path, os.fsencode(name), why))
            for name, why in failures]
    return out


def _files(item):
    """The number of files of an item of the walk."""
    return len(item) if isinstance(item, walk.Run) else 1


def _paths(item):
    return item.paths() if isinstance(item, walk.Run) else [item[0]]


def guarded(work, item):
    """work(item), with a fault of this program reported as one more error
    line rather than a traceback that would end the walk."""
    try:
        return work(item)
    except Exception as exc:
        return [("error", (_paths(item)[0],
                           f"internal error: {type(exc).__name__}: {exc}"))]


def lost_files(batch, lost):
    """The error line of a batch whose results did not come back."""
    paths = [path for item in batch for path in _paths(item)]
    first, last = paths[0], paths[-1]
    if len(paths) == 1:
        return ("error", (first, f"not shown: {lost.reason}"))
    return ("error", (first + b" to " + last,
                      f"{len(paths)} files not shown: {lost.reason}"))


def _one_later(work, fd, run, name):
    entry = walk.open_later(fd, run, name)
    if entry is None:
        return []
    try:
        return work(read(entry))
    finally:
        entry.close()


def _resolving(work, fd_of, runs=None):
    """work, for the items of shared_walk(): the files of a Run are opened
    relative to their directory's handle (`fd_of(run)`) and read here,
    exactly as walk() and read() would have.  `runs(fd, run)`, when given,
    does a Run's files at once: it gives their output, and the names of
    those it leaves to `work`, in order."""
    def resolved(item):
        if not isinstance(item, walk.Run):
            return work(item)
        fd = fd_of(item)
        out = []
        for piece in item.names if runs is None else runs(fd, item):
            if isinstance(piece, bytes):
                out += _one_later(work, fd, item, piece)
            else:
                out.append(piece)
        return out
    return resolved


def _in_worker(run):
    return pool.received[run.directory]


def _in_parent(run):
    return run.directory.fd


def batches(items, size):
    """The items of the walk in lists of `size` files (the last may hold
    fewer), a Run cut where a list ends."""
    batch, room = [], size
    for item in items:
        while isinstance(item, walk.Run) and len(item) > room:
            batch.append(item.part(0, room))
            yield batch
            item = item.part(room)
            batch, room = [], size
        batch.append(item)
        room -= _files(item)
        if room == 0:
            yield batch
            batch, room = [], size
    if batch:
        yield batch


def _handles(chunk):
    """A chunk of batches as the workers get it: each Run refers to its
    directory by the place of its handle among those sent."""
    places = {}
    sent = []
    for batch in chunk:
        items = []
        for item in batch:
            if isinstance(item, walk.Run):
                place = places.setdefault(item.directory.fd, len(places))
                item = item.with_directory(place)
            items.append(item)
        sent.append(items)
    return sent, list(places)


def results(items, work, jobs, runs=None):
    """(number of files, work's output for them) for every item, in order.

    A walk longer than two batches of pool.CHUNK files is shared among
    `jobs` processes: the batches go to them, the handles of the
    directories of their Runs with them, and the files are opened, read,
    decoded and rendered there.  The pool holds a bounded number of
    batches at a time, so that memory stays bounded on any tree.
    """
    if jobs > 1:
        cut = batches(items, pool.CHUNK)
        head = list(itertools.islice(cut, 3))
        if len(head) > 2 and pool.load():
            yield from _shared(itertools.chain(head, cut), work, jobs, runs)
            return
        items = (item for batch in itertools.chain(head, cut)
                 for item in batch)
    # In this process; with one, runs stay whole (batches only share them).
    work = _resolving(work, _in_parent, runs)
    for item in items:
        yield _files(item), guarded(work, item)


def _shared(cut, work, jobs, runs):
    """results() for batches that `jobs` processes share."""
    work = _resolving(work, _in_worker, runs)

    def batch_work(batch):
        return [line for item in batch for line in guarded(work, item)]

    with pool.Pool(jobs, batch_work, chunk=1, handles=_handles) as p:
        for chunk, done in p.results(cut):
            for i, batch in enumerate(chunk):
                files = sum(map(_files, batch))
                if isinstance(done, pool.Lost):
                    yield files, [lost_files(batch, done)]
                else:
                    yield files, done[i]


# From this many CPUs up a walk is shared: on one, the processes would only
# take turns; on two, two processes took 0.8 times as long as one over
# 10,000 files (the pool starts in about 10 ms).
SHARED_FROM = 2


def default_jobs():
    try:
        cpus = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        cpus = os.cpu_count() or 1
    return min(8, cpus) if cpus >= SHARED_FROM else 1


def emit(args, out, work, layout, runs=None, load=None):
    """Walks the paths of a reading command and writes work's output for
    each file, the entries put together as `layout` says; `runs` does the
    files of a Run at once (see _resolving).

    What work imports only when it first needs it, `load()` imports
    before a recursive walk: deeper in the tree than the limit of open
    files no handle is left for an import, which would lose the entry at
    hand."""
    recursive = getattr(args, "recursive", False)
    follow = not args.no_dereference
    one_fs = getattr(args, "one_file_system", False)
    if recursive:
        if load is not None:
            load()
        walk.raise_open_files_limit()
        if sys.stderr.isatty():
            out.progress = Progress(walk.count(tops(args), True, follow,
                                               one_fs))
    jobs = args.jobs or default_jobs()
    entries = walk.shared_walk(tops(args), recursive, follow, one_fs)
    items = (read(entry) if isinstance(entry, walk.Entry) else entry
             for entry in entries)
    begin, between, end, empty = layout
    first = True
    with contextlib.closing(results(items, work, jobs, runs)) as done:
        for files, result in done:
            for kind, payload in result:
                if kind == "error":
                    out.error(*payload)
                else:
                    out.write(begin if first else between)
                    out.write(payload)
                    first = False
            out.progress.step(files)
    out.write(empty if first else end)
    out.progress.finish()
