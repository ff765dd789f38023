"""The dosxattr command line: show, backup, restore, set, set-acl, copy,
remove, raw and demo.

The tool runs as root over trees that others own.  Every file is reached
through a handle (see walk.py) and every name it prints is escaped (see
render.py).  Only this process opens directories; the workers that
share a long walk open and read the files below them relative to the
directories' handles, which this process sends them.
"""
import argparse
import codecs
import contextlib
import errno
import functools
import itertools
import os
import signal
import sys

from dosxattr_cli import fast, pool, records, render, walk
from dosxattr_cli.progress import NoProgress, Progress
from dosxattr_cli.render import esc

PROG = "dosxattr"

ATTRIB_HELP = "Letters: " + ", ".join(
    f"{letter} {name}" for name, _, letter in records.ATTRIBUTES if letter
) + "; the other bits by name (" + ", ".join(
    name for name, _, letter in records.ATTRIBUTES if not letter) + ")"


class Failure(Exception):
    """An error that ends one file's work: reported in one line."""


class Stopped(BaseException):
    """A signal that ends the command (Ctrl-C, SIGTERM, SIGHUP)."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


def _stop(signum, frame):
    # The first signal ends the command; later ones would only interrupt
    # its cleanup, and leave workers unreaped or print a traceback.
    for other in STOP_SIGNALS:
        signal.signal(other, signal.SIG_IGN)
    raise Stopped(signum)


STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


def is_utf8(stream):
    try:
        return codecs.lookup(stream.encoding).name == "utf-8"
    except (AttributeError, LookupError, TypeError):
        return False


class Output:
    """Standard output and error, with the error count that sets the exit
    status and the progress bar kept out of the way of both.

    Output to a file or pipe is gathered into large writes whatever the
    interpreter's buffering (PYTHONUNBUFFERED would make one system call
    of every file's text), and goes to the bytes below the text layer,
    encoded here as that layer would: the entries of a directory come as
    bytes, which the layer would copy once more.  It is flushed before each
    error line, so that the two streams keep their order.  Error lines
    escape every part.
    """

    FLUSH_AT = 1 << 16

    def __init__(self):
        self.errors = 0
        self.progress = NoProgress()
        self.out = sys.stdout
        self.shares_terminal = sys.stdout.isatty()
        self.utf8_errors = is_utf8(sys.stderr)
        self._binary = None if self.shares_terminal else \
            getattr(sys.stdout, "buffer", None)
        if self._binary is not None:
            sys.stdout.flush()  # what went through the text layer first
        self._pending = []
        self._size = 0

    def write(self, text):
        """Writes text, or bytes of ASCII."""
        if self._binary is None:
            if isinstance(text, bytes):
                text = text.decode("ascii")
            if self.shares_terminal:
                self.progress.hide()
            self.out.write(text)
            return
        data = text if isinstance(text, bytes) else \
            text.encode(self.out.encoding, self.out.errors)
        if len(data) >= self.FLUSH_AT:
            self._drain()
            self._put(data)
            return
        self._pending.append(data)
        self._size += len(data)
        if self._size >= self.FLUSH_AT:
            self._drain()

    def _put(self, data):
        # Unbuffered (PYTHONUNBUFFERED), the bytes layer is the file, whose
        # write may take a part.
        view = memoryview(data)
        while view:
            written = self._binary.write(view)
            if written is None:
                raise BlockingIOError(errno.EAGAIN, os.strerror(errno.EAGAIN))
            view = view[written:]

    def _drain(self):
        if self._pending:
            data = b"".join(self._pending)
            self._pending.clear()
            self._size = 0
            self._put(data)

    def flush(self):
        self._drain()
        (self.out if self._binary is None else self._binary).flush()

    def error(self, *parts):
        """One line on standard error: the program's name and the parts,
        names as bytes or text, each escaped."""
        self.errors += 1
        self.note(*parts)

    def note(self, *parts):
        """A line on standard error as error() writes it, for what was
        done otherwise than asked: not an error."""
        self.progress.hide()
        self.flush()
        line = ": ".join((PROG,) + tuple(esc(p, self.utf8_errors)
                                         for p in parts))
        sys.stderr.write(line + "\n")
        sys.stderr.flush()

    def status(self):
        return 1 if self.errors else 0


def fs_bytes(path):
    """A path from the command line as its exact bytes."""
    return os.fsencode(path)


# ------------------------------------------------------------------ reading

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


def _errors(item):
    path, _, _, failures, error = item
    out = []
    if error is not None:
        out.append(("error", (path, error)))
    out += [("error", (path, os.fsencode(name), why))
            for name, why in failures]
    return out


def show_item(item, as_json):
    """The output of one file, in order: ("error", line parts) items and
    one ("entry", text or JSON); no text for a file that could not be
    opened."""
    path, kind, blobs, failures, error = item
    if as_json and error is None and not failures:
        text = fast.json_entry(path, kind, blobs)
        if text is not None:
            return [("entry", text)]
    result = _errors(item)
    entry, errors = fast.decode_all(blobs or {})
    result += [("error", (path, name, f"malformed record: {exc.text}"))
               for name, exc in errors]
    for name, why in failures:
        failed = {"attribute": name, "error": why}
        if name.startswith(records.STREAM_PREFIX):
            entry.setdefault("stream_data", []).append(failed)
        else:
            entry.setdefault(records.role(name), failed)
    if as_json:
        result.append(("entry", render.json_entry(path, kind, entry, error)))
    elif kind is not None:
        result.append(("entry", render.text(path, kind, entry)))
    return result


def backup_item(item):
    """The error lines of one file and, when it has any Windows metadata,
    its backup line: each attribute's bytes beside its decoded form."""
    path, kind, blobs, _, _ = item
    result = _errors(item)
    if not blobs:
        return result
    import base64
    attributes = []
    for name in sorted(blobs):
        value = blobs[name]
        attribute = render.name_fields("name", name)
        attribute["base64"] = base64.b64encode(value).decode("ascii")
        decoder = records.DECODERS.get(name)
        if decoder is not None:
            try:
                attribute["decoded"] = decoder(name, value)
            except records.RecordError as exc:
                attribute["error"] = exc.text
        attributes.append(attribute)
    line = render.name_fields("path", path)
    line["type"] = kind
    line["attributes"] = attributes
    result.append(("entry", render.encode(line)))
    return result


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


def tops(args):
    return [p if isinstance(p, bytes) else fs_bytes(p) for p in args.paths]


# How entries are put together: (before the first, between two, after
# the last, when there is none).
JSON_ARRAY = ("[\n", ",\n", "\n]\n", "[]\n")
TEXT_BLOCKS = ("", "\n", "", "")
JSON_LINES = ("", "\n", "\n", "")


def json_runs(fd, run):
    """The JSON entries of a Run's files, written in C, and the names of
    those it leaves to show_item (see fast.json_entries)."""
    return [run.names[piece] if isinstance(piece, int) else ("entry", piece)
            for piece in fast.json_entries(fd, run.prefix, run.names,
                                           run.device, JSON_ARRAY[1])]


def load_json():
    """What JSON output imports when it first needs it (see emit)."""
    render.load()


def load_backup():
    load_json()
    records.NTTIME_EPOCH  # datetime, for the dates the decoders write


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


def show(paths, out, as_json=False, recursive=False, jobs=1):
    """Writes every record of the files (paths as bytes or text) and
    reports their failures."""
    args = argparse.Namespace(paths=paths, recursive=recursive, jobs=jobs,
                              no_dereference=False, one_file_system=False)
    emit(args, out, functools.partial(show_item, as_json=as_json),
         JSON_ARRAY if as_json else TEXT_BLOCKS,
         json_runs if as_json else None, load_json if as_json else None)


def cmd_show(args, out):
    emit(args, out, functools.partial(show_item, as_json=args.json),
         JSON_ARRAY if args.json else TEXT_BLOCKS,
         json_runs if args.json else None, load_json if args.json else None)
    return out.status()


def backup_roots(args):
    """The starting points of a backup as its header records them: each
    path given, the absolute path of the file it reached, without links
    (the kernel's path of its handle), and its type; one that cannot be
    opened has no lines and is left out."""
    from dosxattr_cli import restore
    roots = []
    for top in tops(args):
        entry = walk.open_top(top, not args.no_dereference)
        if entry.fd is None:
            continue
        try:
            where = os.readlink(os.fsencode(walk.proc(entry.fd)))
        except OSError:
            continue
        finally:
            entry.close()
        roots.append(restore.Root(top, where, entry.kind))
    return roots


def cmd_backup(args, out):
    from dosxattr_cli import restore
    out.write(restore.header_line(backup_roots(args)) + "\n")
    emit(args, out, backup_item, JSON_LINES, load=load_backup)
    return out.status()


# ------------------------------------------------------------------ writing

def parse_change(token):
    """The (set, clear) masks of one `+X`/`-X` token, or None when the
    token is not one."""
    if len(token) < 2 or token[0] not in "+-":
        return None
    body = token[1:]
    by_name = {name: bit for name, bit, _ in records.ATTRIBUTES}
    by_letter = {letter: bit for _, bit, letter in records.ATTRIBUTES
                 if letter}
    if body.upper() in by_name and len(body) > 1:
        mask = by_name[body.upper()]
    elif all(c in by_letter for c in body):
        mask = 0
        for c in body:
            mask |= by_letter[c]
    else:
        return None
    return (mask, 0) if token[0] == "+" else (0, mask)


def attach_changes(argv):
    """Joins `--attrib +R -H` into `--attrib=+R --attrib=-H`, since
    argparse would take `-H` for an option."""
    out = []
    i = 0
    while i < len(argv):
        token = argv[i]
        if token == "--":
            out.extend(argv[i:])
            break
        i += 1
        if token not in ("--attrib", "-a"):
            out.append(token)
            continue
        first = i
        while i < len(argv) and parse_change(argv[i]) is not None:
            out.append("--attrib=" + argv[i])
            i += 1
        if i == first:
            out.append(token)  # for argparse to report what is wrong
    return out


def change_type(token):
    masks = parse_change(token)
    if masks is None:
        raise argparse.ArgumentTypeError(
            f"not an attribute change: {token!r} (+X sets, -X clears, X "
            "being letters or a name that --help lists)")
    return masks


def jobs_type(text):
    try:
        jobs = int(text)
    except ValueError:
        jobs = 0
    if jobs < 1:
        raise argparse.ArgumentTypeError(f"not a positive number: {text!r}")
    return jobs


def time_type(text):
    try:
        return records.parse_time(text)
    except ValueError as exc:
        raise argparse.ArgumentTypeError(str(exc)) from None


def records_type(text):
    """The roles of a --records list: dos, eas, streams, ntacl."""
    chosen = tuple(dict.fromkeys(part.strip() for part in text.split(",")
                                 if part.strip()))
    unknown = [part for part in chosen if part not in records.ROLES]
    if unknown or not chosen:
        raise argparse.ArgumentTypeError(
            f"not a list of records: {text!r} (any of "
            + ",".join(records.ROLES) + ")")
    return chosen


def targets(args, out):
    """The open Entry of every file a writing command writes: the paths
    given, followed unless -h; with -r every file below them, no link
    followed or written.  Files that cannot be opened are reported."""
    recursive = getattr(args, "recursive", False)
    if recursive:
        walk.raise_open_files_limit()
    for entry in walk.walk(tops(args), recursive, not args.no_dereference,
                           getattr(args, "one_file_system", False),
                           links=False):
        if entry.fd is None:
            out.error(entry.path, entry.error)
            continue
        yield entry
        if entry.error is not None:
            out.error(entry.path, entry.error)


def set_attribute(entry, name, value):
    try:
        os.setxattr(walk.proc(entry.fd), name, value)
    except OSError as exc:
        raise Failure(walk.reason(exc, name, True, entry.kind)) from None


def remove_attribute(entry, name):
    try:
        os.removexattr(walk.proc(entry.fd), name)
    except OSError as exc:
        if exc.errno != errno.ENODATA:
            raise Failure(walk.reason(exc, name, True, entry.kind)) \
                from None


def get_attribute(entry, name):
    """An attribute's bytes, or None when the file has none of that
    name."""
    try:
        return os.getxattr(walk.proc(entry.fd), name)
    except OSError as exc:
        if exc.errno == errno.ENODATA:
            return None
        raise Failure(walk.reason(exc, name)) from None


def list_attributes(entry, roles):
    """The names of the Windows-metadata attributes of the chosen roles."""
    try:
        names = os.listxattr(walk.proc(entry.fd))
    except OSError as exc:
        raise Failure(walk.reason(exc)) from None
    return [name for name in names if records.role(name) in roles]


def read_dos(entry):
    """(name, bytes) of the file's DOS attribute record, or (None, None)."""
    for name in records.DOS_NAMES:
        data = get_attribute(entry, name)
        if data is not None:
            return name, data
    return None, None


def each(args, out, change):
    """change(entry) for every target, a Failure reported in one line."""
    for entry in targets(args, out):
        try:
            change(entry)
        except Failure as exc:
            out.error(entry.path, str(exc))
    return out.status()


def cmd_set(args, out):
    set_mask = clear_mask = 0
    for s, c in args.attrib or ():
        set_mask |= s
        clear_mask |= c
    if not (set_mask or clear_mask) and args.create_time is None:
        out.error("set: nothing to change: give --attrib or --create-time")
        return 2

    def change(entry):
        name, data = read_dos(entry)
        text = records.text_form(name, data)
        try:
            name, packed = records.change_dos(
                name, data, set_mask, clear_mask, args.create_time,
                entry.kind == "directory")
        except records.RecordError as exc:
            raise Failure(f"{name}: malformed record, left unchanged: "
                          f"{exc.text}") from None
        set_attribute(entry, name, packed)
        if text is not None and args.create_time is not None:
            out.note(entry.path, name, f'the text form "{text[0]}" holds '
                     "no create time: written as a level-3 record")

    return each(args, out, change)


class EditAction(argparse.Action):
    """--add-ace, --remove-ace and --remove-sid, kept in the order given."""

    def __call__(self, parser, namespace, values, option_string=None):
        edits = list(getattr(namespace, self.dest) or [])
        edits.append((option_string.lstrip("-"), values))
        setattr(namespace, self.dest, edits)


def parse_edits(edits, domain):
    """("add" | "remove", ace) and ("remove-sid", sid) from the options'
    texts; ValueError names the one that is wrong."""
    parsed = []
    for option, text in edits:
        try:
            if option == "remove-sid":
                parsed.append(("remove-sid", records.domain_sid(text)))
            else:
                parsed.append((option.split("-")[0],
                               records.parse_ace(text, domain)))
        except (ValueError, TypeError, OverflowError, RuntimeError) as exc:
            raise ValueError(f"--{option} {text!r}: {exc}") from None
    return parsed


def cmd_set_acl(args, out):
    from dosxattr_cli import acl_write
    return acl_write.run(args, out)


def cmd_remove(args, out):
    def remove(entry):
        for name in list_attributes(entry, args.records):
            remove_attribute(entry, name)

    return each(args, out, remove)


def cmd_copy(args, out):
    source = walk.open_top(fs_bytes(args.source), not args.no_dereference)
    if source.fd is None:
        out.error(source.path, source.error)
        return 1
    try:
        blobs = {}
        for name in list_attributes(source, args.records):
            data = get_attribute(source, name)
            if data is not None:
                blobs[name] = data
        same = (source.st.st_dev, source.st.st_ino)
    except Failure as exc:
        out.error(source.path, str(exc))
        return 1
    finally:
        source.close()

    def copy(entry):
        if (entry.st.st_dev, entry.st.st_ino) == same:
            raise Failure("the same file as the source")
        for name in list_attributes(entry, args.records):
            if name not in blobs:
                remove_attribute(entry, name)
        for name, data in blobs.items():
            set_attribute(entry, name, data)

    args.paths = args.targets
    return each(args, out, copy)


HEX_LINE = 32  # bytes per line of --hex


def cmd_raw(args, out):
    name = args.name
    stream = name.startswith(records.STREAM_PREFIX)
    if name not in records.RECORD_CLASSES and not stream:
        out.error("raw", f"{name}: not a record name (one of "
                  + ", ".join(records.RECORD_CLASSES) + ", or "
                  + records.STREAM_PREFIX + "NAME)")
        return 1
    if stream and not args.hex and sys.stdout.isatty():
        out.error("raw", "a stream's bytes would go to the terminal: give "
                  "--hex, or send the output to a file")
        return 1
    entry = walk.open_top(fs_bytes(args.path), not args.no_dereference)
    if entry.fd is None:
        out.error(entry.path, entry.error)
        return 1
    try:
        data = get_attribute(entry, name)
        if data is None:
            raise Failure(f"no attribute {name}")
    except Failure as exc:
        out.error(entry.path, str(exc))
        return 1
    finally:
        entry.close()
    if args.hex:
        out.write("".join(data[i:i + HEX_LINE].hex() + "\n"
                          for i in range(0, len(data), HEX_LINE)))
        return 0
    if stream:
        out.flush()
        sys.stdout.buffer.write(data)
        sys.stdout.buffer.flush()
        return 0
    try:
        lines = records.ndr_print(name, data, esc)
    except records.RecordError as exc:
        text = records.text_form(name, data)
        out.error(entry.path, name, f"malformed record: {exc.text}"
                  if text is None else f'no record: the text form '
                  f'"{text[0]}" (show gives its attributes)')
        return 1
    out.write("".join(line + "\n" for line in lines))
    return 0


def cmd_restore(args, out):
    from dosxattr_cli import restore
    return restore.run(args, out)


def cmd_demo(args, out):
    from dosxattr_cli import demo
    return demo.run(out, show)


# ------------------------------------------------------------------- parser

def _columns():
    """shutil.get_terminal_size().columns, without shutil: it loads the
    compression modules, a tenth of the tool's start."""
    try:
        columns = int(os.environ["COLUMNS"])
    except (KeyError, ValueError):
        columns = 0
    if columns <= 0:
        try:
            columns = os.get_terminal_size(sys.__stdout__.fileno()).columns
        except (AttributeError, ValueError, OSError):
            columns = 0
    return columns or 80


class _Width:
    def __init__(self, prog, indent_increment=2, max_help_position=24,
                 width=None):
        super().__init__(prog, indent_increment, max_help_position,
                         _columns() - 2 if width is None else width)


class HelpFormatter(_Width, argparse.HelpFormatter):
    pass


class RawFormatter(_Width, argparse.RawDescriptionHelpFormatter):
    pass


class Parser(argparse.ArgumentParser):
    """Reports a usage error in one line, as every other error."""

    def __init__(self, *args, formatter_class=HelpFormatter, **kw):
        super().__init__(*args, formatter_class=formatter_class, **kw)

    def error(self, message):
        # The message may quote the command line, which may come from data.
        self.exit(2, f"{self.prog}: {esc(message, is_utf8(sys.stderr))} "
                  f"(see {self.prog} --help)\n")


class CommandParser(Parser):
    """A command's parser, whose arguments are put in place when it is
    used: a run uses one command, and setting up the others' arguments
    took a tenth of the start of the tool."""

    def __init__(self, *args, **kw):
        self._later = []
        super().__init__(*args, **kw)

    def add_argument(self, *args, **kw):
        self._later.append((args, kw))

    def set_defaults(self, **kw):
        self._later.append((None, kw))

    def _ready(self):
        later, self._later = self._later, []
        for args, kw in later:
            if args is None:
                super().set_defaults(**kw)
            else:
                super().add_argument(*args, **kw)

    def parse_known_args(self, args=None, namespace=None):
        self._ready()
        return super().parse_known_args(args, namespace)

    def format_help(self):
        self._ready()
        return super().format_help()

    def format_usage(self):
        self._ready()
        return super().format_usage()


def version():
    import importlib.metadata  # slow to import, and only --version needs it
    try:
        return importlib.metadata.version("dosxattr")
    except importlib.metadata.PackageNotFoundError:
        return "unknown"


class VersionAction(argparse.Action):
    """--version, the version looked up only when asked for."""

    def __init__(self, option_strings, dest, **kw):
        super().__init__(option_strings, dest, nargs=0,
                         help="show the version and exit")

    def __call__(self, parser, namespace, values, option_string=None):
        sys.stdout.write(f"{PROG} {version()}\n")
        parser.exit(0)


EXAMPLES = {
    "show": "examples:\n"
            "  dosxattr show file.txt\n"
            "  dosxattr show -r --json /srv/share > share.json",
    "backup": "examples:\n"
              "  dosxattr backup -r /srv/share > /root/share.jsonl",
    "restore": "examples:\n"
               "  dosxattr restore --dry-run /root/share.jsonl\n"
               "  dosxattr restore --root /srv/copy /root/share.jsonl",
    "set": "examples:\n"
           "  dosxattr set report.doc --attrib +R -H\n"
           "  dosxattr set -r projects --attrib +A\n"
           "  dosxattr set f --create-time 2024-05-01T12:00:00Z",
    "set-acl": "examples:\n"
               "  dosxattr set-acl file 'O:BAG:BUD:(A;;FA;;;BA)'\n"
               "  dosxattr set-acl -r projects --add-ace '(A;OICI;0x1200a9;;"
               ";BU)'\n"
               "  dosxattr set-acl f --remove-sid S-1-5-21-1-2-3-1104",
    "copy": "examples:\n"
            "  dosxattr copy template.doc a.doc b.doc\n"
            "  dosxattr copy --records ntacl reference-folder projects",
    "remove": "examples:\n"
              "  dosxattr remove --records streams file\n"
              "  dosxattr remove -r --records dos,eas,streams,ntacl tree",
    "raw": "examples:\n"
           "  dosxattr raw file user.DOSATTRIB\n"
           "  dosxattr raw --hex file 'user.DosStream.notes:$DATA'\n"
           "  dosxattr raw file 'user.DosStream.notes:$DATA' > notes.bin",
    "demo": "example:\n  dosxattr demo",
}


def command(sub, name, help, description):
    s = sub.add_parser(name, help=help, description=description,
                       epilog=EXAMPLES[name], add_help=False,
                       formatter_class=RawFormatter)
    s.add_argument("--help", action="help", help="show this help")
    return s


def no_dereference(s, what):
    s.add_argument("-h", "--no-dereference", action="store_true",
                   help="follow no symbolic link in a path given: a link "
                   f"as its last part is {what} itself, one before it is "
                   "an error")


def recursion(s, what):
    s.add_argument("-r", "--recursive", action="store_true",
                   help=f"{what} every file below the directories given; "
                   "symbolic links below them are never followed")
    s.add_argument("--one-file-system", action="store_true",
                   help="stay on the filesystem of each path given")


def parser():
    p = Parser(
        prog=PROG,
        description="Show, back up, restore and edit the Windows metadata "
        "records (DOS attributes, EA list, stream list, NT ACL) kept in "
        "files' extended attributes.  Safe as root over trees that others "
        "own: files are reached through handles, names are escaped.")
    p.add_argument("--version", action=VersionAction)
    sub = p.add_subparsers(dest="command", required=True, metavar="COMMAND",
                           parser_class=CommandParser)
    jobs_help = ("processes that share a long walk (default: the CPUs, at "
                 f"most 8; one below {SHARED_FROM} CPUs)")

    s = command(sub, "show", "show every record of each file",
                "Show every record of each file, decoded: as text, or as "
                "a JSON array with one object per file.")
    s.add_argument("paths", nargs="+", metavar="PATH")
    s.add_argument("--json", action="store_true",
                   help="a JSON array (ASCII), one object per file")
    recursion(s, "show")
    no_dereference(s, "shown")
    s.add_argument("-j", "--jobs", type=jobs_type, metavar="N",
                   help=jobs_help)
    s.set_defaults(func=cmd_show)

    s = command(sub, "backup", "write the Windows metadata as JSON lines",
                "Write one JSON line per file that has Windows metadata: "
                "each attribute's exact bytes in base64 beside its decoded "
                "form, for `restore`; first, a header line with where each "
                "PATH is (absolute) and its type.")
    s.add_argument("paths", nargs="+", metavar="PATH")
    recursion(s, "back up")
    no_dereference(s, "backed up")
    s.add_argument("-j", "--jobs", type=jobs_type, metavar="N",
                   help=jobs_help)
    s.set_defaults(func=cmd_backup)

    s = command(sub, "restore", "write back what backup wrote",
                "Write back the attributes of a backup, byte for byte, "
                "where its header says each PATH backed up was, whatever "
                "the current directory; an attribute given only in its "
                "decoded form (edited by hand) is written in its canonical "
                "encoding.  No symbolic link in the paths of the backup is "
                "followed.  A backup without a header (from an older "
                "version) is read relative to the current directory.  "
                "FILE - reads standard input.")
    s.add_argument("file", metavar="FILE")
    s.add_argument("--dry-run", action="store_true",
                   help="make every check of a restore and say what would "
                   "be written, writing nothing")
    s.add_argument("--root", metavar="DIR",
                   help="DIR in the place of each PATH backed up (DIR is "
                   "followed if it is a link); for a backup without a "
                   "header, its paths taken under DIR")
    s.set_defaults(func=cmd_restore)

    s = command(sub, "set", "change the DOS attributes",
                "Change the DOS attribute record in place, keeping its "
                "name, level and other fields; a file without one gets a "
                "level-3 record under user.DOSATTRIB.  Attribute changes: "
                "+X sets, -X clears; letters may be grouped (+RH). "
                f"{ATTRIB_HELP}. Names are accepted too (+HIDDEN).")
    s.add_argument("paths", nargs="+", metavar="PATH")
    s.add_argument("-a", "--attrib", action="append", type=change_type,
                   metavar="+X|-X", help="set or clear attribute bits")
    s.add_argument("--create-time", type=time_type, metavar="TIME",
                   help="ISO 8601, UTC unless a zone is given "
                   "(2024-05-01T12:00:00Z)")
    recursion(s, "change")
    no_dereference(s, "changed")
    s.set_defaults(func=cmd_set)

    from dosxattr_cli import acl_write
    EXAMPLES["set-acl"] = acl_write.EXAMPLE
    s = command(sub, "set-acl", "store or edit NT ACLs, propagating "
                "inheritance", acl_write.DESCRIPTION)
    acl_write.add_arguments(s)
    s.set_defaults(func=cmd_set_acl)

    s = command(sub, "copy", "copy the Windows metadata of a file onto "
                "others", "Make the chosen records of each DST those of "
                "SRC: SRC's attributes written, the DST's own that SRC "
                "lacks removed.")
    s.add_argument("source", metavar="SRC")
    s.add_argument("targets", nargs="+", metavar="DST")
    s.add_argument("--records", type=records_type, default=records.ROLES,
                   metavar="LIST", help="which records: any of "
                   "dos,eas,streams,ntacl (default: all)")
    no_dereference(s, "read or written")
    s.set_defaults(func=cmd_copy)

    s = command(sub, "remove", "remove records",
                "Remove the chosen records from each file (streams: the "
                "stream list and every stream's data).")
    s.add_argument("paths", nargs="+", metavar="PATH")
    s.add_argument("--records", type=records_type, required=True,
                   metavar="LIST", help="any of dos,eas,streams,ntacl")
    recursion(s, "remove from")
    no_dereference(s, "changed")
    s.set_defaults(func=cmd_remove)

    s = command(sub, "raw", "one attribute: the codec's text or the bytes",
                "The codec's own text of one record, or a stream's bytes "
                "(user.DosStream.NAME), or with --hex any of them in "
                "hexadecimal.")
    s.add_argument("path", metavar="PATH")
    s.add_argument("name", metavar="NAME",
                   help="the full attribute name, e.g. user.DOSATTRIB")
    s.add_argument("--hex", action="store_true",
                   help="the attribute's bytes in hexadecimal, "
                   f"{HEX_LINE} a line")
    no_dereference(s, "read")
    s.set_defaults(func=cmd_raw)

    from dosxattr_cli import access
    access.add_commands(sub)

    s = command(sub, "demo", "write sample records to a scratch file and "
                "show them", "Write sample records to a scratch file and "
                "show them.")
    s.set_defaults(func=cmd_demo)
    return p


def main(argv=None):
    before = {signum: signal.signal(signum, _stop) for signum in STOP_SIGNALS}
    argv = sys.argv[1:] if argv is None else list(argv)
    render.configure(is_utf8(sys.stdout))
    out = Output()
    try:
        args = parser().parse_args(attach_changes(argv))
        status = args.func(args, out)
        out.flush()
        return status
    except BrokenPipeError:
        # The reader went away (| head): stop quietly.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 1
    except (Stopped, KeyboardInterrupt) as exc:
        # The signals stay ignored: the process is ending, and one more
        # press on its way out would print a traceback.
        for signum in STOP_SIGNALS:
            signal.signal(signum, signal.SIG_IGN)
        before.clear()
        signum = getattr(exc, "signum", signal.SIGINT)
        out.progress.finish()
        with contextlib.suppress(OSError):
            out.flush()  # what was shown so far
        what = "interrupted" if signum == signal.SIGINT else \
            f"stopped by {signal.Signals(signum).name}"
        with contextlib.suppress(OSError):
            sys.stderr.write(f"{PROG}: {what}\n")
            sys.stderr.flush()
        return 128 + signum
    except pool.WorkerLost as exc:
        out.error(str(exc))
        return 1
    finally:
        for signum, handler in before.items():
            signal.signal(signum, handler)
