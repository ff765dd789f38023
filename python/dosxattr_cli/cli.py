"""The dosxattr command line: show, set, set-acl, raw and demo."""
import argparse
import errno
import functools
import itertools
import os
import sys

from dosxattr_cli import fast, pool, records, render
from dosxattr_cli.progress import NoProgress, Progress

PROG = "dosxattr"

ATTRIB_HELP = "Letters: " + ", ".join(
    f"{letter} {name}" for name, _, letter in records.ATTRIBUTES if letter
) + "; the other bits by name (" + ", ".join(
    name for name, _, letter in records.ATTRIBUTES if not letter) + ")"


class Failure(Exception):
    """An error that ends one file's work: reported in one line."""


class Output:
    """Standard output and error, with the error count that sets the exit
    status and the progress bar kept out of the way of both.

    Output to a file or pipe is gathered into large writes whatever the
    interpreter's buffering (PYTHONUNBUFFERED would make one system call
    of every file's text); it is flushed before each error line, so that
    the two streams keep their order.
    """

    FLUSH_AT = 1 << 16

    def __init__(self):
        self.errors = 0
        self.progress = NoProgress()
        self.out = sys.stdout
        self.shares_terminal = sys.stdout.isatty()
        self._pending = []
        self._size = 0

    def write(self, text):
        if self.shares_terminal:
            self.progress.hide()
            self.out.write(text)
            return
        self._pending.append(text)
        self._size += len(text)
        if self._size >= self.FLUSH_AT:
            self.flush()

    def flush(self):
        if self._pending:
            text = "".join(self._pending)
            self._pending.clear()
            self._size = 0
            self.out.write(text)
        self.out.flush()

    def error(self, *parts):
        self.errors += 1
        self.progress.hide()
        self.flush()
        sys.stderr.write(": ".join((PROG,) + parts) + "\n")
        sys.stderr.flush()

    def status(self):
        return 1 if self.errors else 0


def os_error(exc, attribute=None, writing=False):
    """The one-line reason of an OSError from a file or attribute call."""
    code = exc.errno
    if code == errno.ENOENT:
        return "no such file or directory"
    if code in (errno.ENOTSUP, errno.EOPNOTSUPP):
        return "the filesystem does not support extended attributes"
    if code == errno.ENODATA:
        return f"no attribute {attribute}"
    if code in (errno.EPERM, errno.EACCES):
        if writing and attribute and attribute.startswith("security."):
            return ("permission denied (writing the security. namespace "
                    "needs CAP_SYS_ADMIN)")
        return "permission denied"
    return exc.strerror or str(exc)


# ------------------------------------------------------------------ reading

def read_blobs(path, follow):
    """The bytes of the record and stream attributes of one file, and the
    (attribute, reason) of those that could not be read.

    A file that cannot be listed raises Failure.
    """
    try:
        blobs, failed = fast.read(path, follow)
    except OSError as exc:
        raise Failure(os_error(exc)) from None
    return blobs, [(name, os_error(exc, name)) for name, exc in failed]


def _entries(folder):
    with os.scandir(folder) as it:
        return iter(sorted(it, key=lambda e: e.name))


def walk(paths, recursive):
    """(path, follow symlinks, error) for every file to show, depth first
    in name order.

    Paths given are taken as given; a walk below them does not follow
    symbolic links, so that it cannot loop or leave the tree.
    """
    for top in paths:
        yield top, True, None
        if not recursive or not os.path.isdir(top):
            continue
        try:
            stack = [_entries(top)]
        except OSError as exc:
            yield top, True, exc
            continue
        while stack:
            entry = next(stack[-1], None)
            if entry is None:
                stack.pop()
                continue
            yield entry.path, False, None
            try:
                if entry.is_dir(follow_symlinks=False):
                    stack.append(_entries(entry.path))
            except OSError as exc:
                yield entry.path, False, exc


def show_file(path, follow, walk_error, as_json):
    """The output of one file, in order: ("error", line parts) items and,
    when it could be read, one ("entry", text)."""
    if walk_error is not None:
        return [("error", (path, f"cannot walk into it: "
                                 f"{os_error(walk_error)}"))]
    try:
        blobs, failures = read_blobs(path, follow)
    except Failure as exc:
        return [("error", (path, str(exc)))]
    result = [("error", (path, name, reason)) for name, reason in failures]
    entry, errors = fast.decode_all(blobs)
    result += [("error", (path, name, f"malformed record: {exc.text}"))
               for name, exc in errors]
    result.append(("entry", render.as_json(path, entry) if as_json
                   else render.text(path, entry)))
    return result


def guarded(item, as_json):
    """show_file, with a fault of this program reported as one more error
    line rather than a traceback that would end the walk."""
    try:
        return show_file(*item, as_json)
    except Exception as exc:
        return [("error", (item[0], f"internal error: {type(exc).__name__}: "
                                    f"{exc}"))]


def lost_files(chunk, lost):
    """The error line of a chunk whose results did not come back."""
    first, last = chunk[0][0], chunk[-1][0]
    files = "1 file" if len(chunk) == 1 else f"{len(chunk)} files"
    where = first if len(chunk) == 1 else f"{first} to {last}"
    return ("error", (where, f"{files} not shown: {lost.reason}"))


def results(items, as_json, jobs):
    """show_file's output for every item, in order.

    A walk longer than two chunks is shared among `jobs` processes: each
    file costs a few system calls and more Python work, and both grow with
    the tree, while the walk itself is cheap.  The pool holds a bounded
    number of chunks at a time, so that memory stays bounded on any tree.
    """
    items = iter(items)
    head = list(itertools.islice(items, 2 * pool.CHUNK + 1))
    if jobs <= 1 or len(head) <= 2 * pool.CHUNK:
        for item in itertools.chain(head, items):
            yield guarded(item, as_json)
        return
    with pool.Pool(jobs, functools.partial(guarded, as_json=as_json)) as p:
        for chunk, done in p.results(itertools.chain(head, items)):
            if isinstance(done, pool.Lost):
                yield [lost_files(chunk, done)]
            else:
                yield from done


def default_jobs():
    try:
        cpus = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        cpus = os.cpu_count() or 1
    return max(1, min(8, cpus))


def show(paths, out, as_json=False, recursive=False, jobs=1):
    """Writes every record of the files and reports their failures."""
    items = walk(paths, recursive)
    if recursive and sys.stderr.isatty():
        items = list(items)
        out.progress = Progress(len(items))
    if as_json:
        out.write("[")
    first = True
    for result in results(items, as_json, jobs):
        for kind, payload in result:
            if kind == "error":
                out.error(*payload)
            elif as_json:
                out.write(("\n" if first else ",\n") + payload)
                first = False
            else:
                out.write(("" if first else "\n") + payload)
                first = False
        out.progress.step()
    if as_json:
        out.write("]\n" if first else "\n]\n")
    out.progress.finish()


def cmd_show(args, out):
    show(args.paths, out, args.json, args.recursive,
         args.jobs or default_jobs())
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
            "being letters or a name that -h lists)")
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


def read_dos(path):
    """(name, bytes) of the file's DOS attribute record, or (None, None)."""
    for name in records.DOS_NAMES:
        try:
            return name, os.getxattr(path, name)
        except OSError as exc:
            if exc.errno != errno.ENODATA:
                raise Failure(os_error(exc, name)) from None
    return None, None


def cmd_set(args, out):
    set_mask = clear_mask = 0
    for s, c in args.attrib or ():
        set_mask |= s
        clear_mask |= c
    if not (set_mask or clear_mask) and args.create_time is None:
        out.error("set: nothing to change: give --attrib or --create-time")
        return 2
    for path in args.paths:
        try:
            is_dir = os.path.isdir(path)
            if not is_dir and not os.path.exists(path):
                raise Failure("no such file or directory")
            name, data = read_dos(path)
            try:
                name, packed = records.change_dos(
                    name, data, set_mask, clear_mask, args.create_time,
                    is_dir)
            except records.RecordError as exc:
                raise Failure(f"{name}: malformed record, left unchanged: "
                              f"{exc.text}") from None
            try:
                os.setxattr(path, name, packed)
            except OSError as exc:
                raise Failure(os_error(exc, name, writing=True)) from None
        except Failure as exc:
            out.error(path, str(exc))
    return out.status()


def cmd_set_acl(args, out):
    domain = None
    if args.domain_sid is not None:
        try:
            domain = records.domain_sid(args.domain_sid)
        except (ValueError, TypeError) as exc:
            out.error("set-acl", f"invalid domain SID {args.domain_sid!r}: "
                      f"{exc}")
            return 1
    try:
        packed = records.ntacl_from_sddl(args.sddl, domain)
    except (ValueError, TypeError, OverflowError, RuntimeError) as exc:
        out.error("set-acl", f"invalid SDDL {args.sddl!r}: {exc}")
        return 1
    try:
        os.setxattr(args.path, records.NTACL_NAME, packed)
    except OSError as exc:
        out.error(args.path, os_error(exc, records.NTACL_NAME, writing=True))
    return out.status()


def cmd_raw(args, out):
    name = args.name
    if name not in records.RECORD_CLASSES:
        out.error("raw", f"{name}: not a record name (one of "
                  + ", ".join(records.RECORD_CLASSES) + ")")
        return 1
    try:
        data = os.getxattr(args.path, name)
    except OSError as exc:
        out.error(args.path, os_error(exc, name))
        return 1
    try:
        text = records.ndr_print(name, data)
    except records.RecordError as exc:
        out.error(args.path, name, f"malformed record: {exc.text}")
        return 1
    out.write(text if text.endswith("\n") else text + "\n")
    return 0


def cmd_demo(args, out):
    from dosxattr_cli import demo
    return demo.run(out, show)


# ------------------------------------------------------------------- parser

class Parser(argparse.ArgumentParser):
    """Reports a usage error in one line, as every other error."""

    def error(self, message):
        self.exit(2, f"{self.prog}: {message} (see {self.prog} -h)\n")


def parser():
    p = Parser(
        prog=PROG,
        description="Show and edit the Windows metadata records (DOS "
        "attributes, EA list, stream list, NT ACL) kept in a file's "
        "extended attributes.")
    sub = p.add_subparsers(dest="command", required=True, metavar="COMMAND",
                           parser_class=Parser)

    s = sub.add_parser("show", help="show every record of each file")
    s.add_argument("paths", nargs="+", metavar="PATH")
    s.add_argument("--json", action="store_true",
                   help="a JSON array, one object per file")
    s.add_argument("-r", "--recursive", action="store_true",
                   help="walk directories (symbolic links not followed)")
    s.add_argument("-j", "--jobs", type=jobs_type, metavar="N",
                   help="processes that share a long walk (default: the "
                   "CPUs, at most 8)")
    s.set_defaults(func=cmd_show)

    s = sub.add_parser(
        "set", help="change the DOS attributes",
        description="Change the DOS attribute record in place, keeping "
        "its name, level and other fields; a file without one gets a "
        "level-3 record under user.DOSATTRIB.",
        epilog="Attribute changes: +X sets, -X clears; letters may be "
        f"grouped (+RH). {ATTRIB_HELP}. Names are accepted too (+HIDDEN).")
    s.add_argument("paths", nargs="+", metavar="PATH")
    s.add_argument("-a", "--attrib", action="append", type=change_type,
                   metavar="+X|-X", help="set or clear attribute bits")
    s.add_argument("--create-time", type=time_type, metavar="TIME",
                   help="ISO 8601, UTC unless a zone is given "
                   "(2024-05-01T12:00:00Z)")
    s.set_defaults(func=cmd_set)

    s = sub.add_parser("set-acl", help="store an NT ACL given as SDDL")
    s.add_argument("path", metavar="PATH")
    s.add_argument("sddl", metavar="SDDL")
    s.add_argument("--domain-sid", metavar="SID",
                   help="the domain that SDDL's domain aliases stand for")
    s.set_defaults(func=cmd_set_acl)

    s = sub.add_parser("raw", help="the codec's text of one attribute")
    s.add_argument("path", metavar="PATH")
    s.add_argument("name", metavar="NAME",
                   help="the full attribute name, e.g. user.DOSATTRIB")
    s.set_defaults(func=cmd_raw)

    s = sub.add_parser("demo", help="write sample records to a scratch "
                       "file and show them")
    s.set_defaults(func=cmd_demo)
    return p


def main(argv=None):
    argv = sys.argv[1:] if argv is None else list(argv)
    if hasattr(sys.stdout, "reconfigure"):
        # File names need not be UTF-8; show their odd bytes escaped.
        sys.stdout.reconfigure(errors="backslashreplace")
    args = parser().parse_args(attach_changes(argv))
    out = Output()
    try:
        status = args.func(args, out)
        out.flush()
        return status
    except BrokenPipeError:
        # The reader went away (| head): stop quietly.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 1
    except KeyboardInterrupt:
        out.progress.finish()
        try:
            out.flush()  # what was shown so far
        except OSError:
            pass
        return 130
    except pool.WorkerLost as exc:
        out.error(str(exc))
        return 1
