"""restore: the attributes of a backup written back.

A backup begins with a header line that records each starting point: the
path given, which its files' paths begin with, where it was (absolute,
without links) and its type.  Each line after it names a file by the path
it was reached by and carries each attribute's exact bytes (base64),
beside its decoded form in a backup made to be edited.  The bytes are
written as they are; an attribute
that carries only its decoded form (edited by hand) is written in its
record's canonical encoding, and one whose two forms disagree is refused,
since the edit would be lost; so is a text that the record would not
store as given.

A file is written below where its starting point was, or below the root
given in its place, whatever the current directory; a backup without a
header (from an older version) is read as before, its paths taken from
the current directory.  Every line is checked before anything of it is
written, and a dry run makes every check of a real run.

The paths come from a file that may have been edited and are resolved in
trees that others own: each component is opened relative to the handle of
the one before, without following links, and a '..' is refused below the
start, so that nothing outside the tree is written.  Only the Windows
metadata attributes are written, whatever else a line names.
"""
import base64
import binascii
import itertools
import json
import os
import stat
import sys

from dosxattr_cli import fast, records, render, walk
from dosxattr_cli.files import CHANGED, UNCHANGED, Summary
from dosxattr_cli.progress import NoProgress, Progress
from dosxattr_cli.render import esc

_DIR = os.O_PATH | os.O_DIRECTORY | os.O_CLOEXEC
_STEP = _DIR | os.O_NOFOLLOW
_ENTRY = os.O_PATH | os.O_NOFOLLOW | os.O_CLOEXEC


# The kernel's own limits of an attribute's name and value: a line past
# them is refused before anything is written, --dry-run included.
NAME_MAX = 255
SIZE_MAX = 65536

HEADER = "dosxattr backup"
HEADER_VERSION = 1


class LineError(Exception):
    """A backup line that cannot be restored as written: skipped."""


def _base64(text, what):
    if not isinstance(text, str):
        raise LineError(f"{what}: not a text")
    # Whole groups of four only: Pythons differ on what they make of
    # padding beyond the last group ("QUJD=").
    if len(text) % 4:
        raise LineError(f"{what}: not base64")
    try:
        return base64.b64decode(text, validate=True)
    except (binascii.Error, ValueError):
        raise LineError(f"{what}: not base64") from None


def name_bytes(form, key):
    """The exact bytes of a name that backup wrote with
    render.name_fields: its base64 when given, else its text, which must
    be UTF-8 (a lone surrogate is no name's text); never empty or with a
    NUL."""
    exact = form.get(key + "_base64")
    if exact is not None:
        data = _base64(exact, key + "_base64")
    else:
        text = form.get(key)
        if not isinstance(text, str):
            raise LineError(f"no {key}")
        try:
            data = text.encode("utf-8")
        except UnicodeEncodeError:
            raise LineError(f"{key}: a lone surrogate (the bytes of a name "
                            f"that is not UTF-8 go in {key}_base64)") \
                from None
    if not data or b"\0" in data:
        raise LineError(f"{key}: empty or with a NUL")
    return data


def _attribute(item, index):
    """(name, bytes) of one attribute of a backup line."""
    what = f"attributes[{index}]"
    if not isinstance(item, dict):
        raise LineError(f"{what}: not an object")
    try:
        data = name_bytes(item, "name")
    except LineError as exc:
        raise LineError(f"{what}: {exc}") from None
    name = os.fsdecode(data)
    if records.role(name) is None:
        raise LineError(f"{what}: {records.brief(name)} is not Windows "
                        "metadata")
    if len(data) > NAME_MAX:
        raise LineError(f"{what}: a name longer than {NAME_MAX} bytes")
    decoded = item.get("decoded")
    exact = item.get("base64")
    if exact is not None:
        value = _base64(exact, f"{name}: base64")
        if decoded is not None and name in records.RECORD_CLASSES:
            try:
                same = fast.decode(name, value) == decoded
            except records.RecordError:
                same = False
            if not same:
                raise LineError(
                    f"{name}: base64 and decoded disagree (to write an "
                    "edited decoded form, remove its base64)")
    elif decoded is None:
        raise LineError(f"{name}: neither base64 nor decoded")
    else:
        try:
            value = records.encode(name, decoded)
        except records.RecordError as exc:
            raise LineError(exc.text) from None
    if len(value) > SIZE_MAX:
        raise LineError(f"{name}: more than {SIZE_MAX} bytes")
    return name, value


def parse_line(raw):
    """(path as bytes, type or None, [(attribute, bytes)]) of a backup
    line; LineError says what is wrong with it."""
    line = _json(raw)
    if "header" in line:
        raise LineError("a header line after the first line")
    path = name_bytes(line, "path")
    kind = line.get("type")
    if kind is not None and (not isinstance(kind, str)
                             or kind not in walk.TYPE_NAMES):
        raise LineError(f"type: unknown {records.brief(kind)}")
    items = line.get("attributes")
    if not isinstance(items, list):
        raise LineError("attributes: not a list")
    written = []
    seen = set()
    for index, item in enumerate(items):
        name, value = _attribute(item, index)
        if name in seen:
            raise LineError(f"{name}: given twice")
        seen.add(name)
        written.append((name, value))
    return path, kind, written


def _json(raw):
    try:
        line = json.loads(raw)
    except (ValueError, RecursionError) as exc:
        raise LineError(f"not JSON: {exc}") from None
    if not isinstance(line, dict):
        raise LineError("not a JSON object")
    return line


class Unreached(Exception):
    """A starting point that is not where and what the header says:
    (its path, the reason)."""


class Root:
    """A starting point of a backup, as its header records it: the path
    its lines begin with (`given`), where it was (`path`, absolute) and
    its type."""

    __slots__ = ("given", "path", "kind")

    def __init__(self, given, path, kind):
        self.given = given
        self.path = path
        self.kind = kind

    def below(self, path):
        """The part of a line's path below this starting point, or None
        when the path does not begin with it."""
        if path == self.given:
            return b""
        if not path.startswith(self.given):
            return None
        rest = path[len(self.given):]
        if self.given.endswith(b"/"):
            return rest
        return rest if rest.startswith(b"/") else None


def header_line(roots):
    """The first line of a backup: each starting point (Root) as given,
    where it was and its type."""
    return render.encode({"header": HEADER, "version": HEADER_VERSION,
                          "roots": [{**render.name_fields("given", r.given),
                                     **render.name_fields("path", r.path),
                                     "type": r.kind} for r in roots]})


def parse_header(raw):
    """The Roots of a header line, None for a line that is no header;
    LineError says what is wrong with a header."""
    try:
        line = json.loads(raw)
    except (ValueError, RecursionError):
        # A header cut short or damaged is no older backup: taken as one,
        # its paths would be written under the current directory.
        if raw.lstrip().startswith(b'{"header"'):
            raise LineError("header: not JSON: cut short or damaged") \
                from None
        return None
    if not isinstance(line, dict) or "header" not in line:
        return None
    if line["header"] != HEADER:
        raise LineError(f"header: not a header of {HEADER!r}")
    version = line.get("version")
    if version != HEADER_VERSION or isinstance(version, bool):
        raise LineError(f"header: version {records.brief(version)}, not "
                        f"{HEADER_VERSION} (a backup of a newer version?)")
    items = line.get("roots")
    if not isinstance(items, list):
        raise LineError("header: roots: not a list")
    roots = []
    for index, item in enumerate(items):
        what = f"header: roots[{index}]"
        if not isinstance(item, dict):
            raise LineError(f"{what}: not an object")
        try:
            given = name_bytes(item, "given")
            path = name_bytes(item, "path")
        except LineError as exc:
            raise LineError(f"{what}: {exc}") from None
        kind = item.get("type")
        if not isinstance(kind, str) or kind not in walk.TYPE_NAMES:
            raise LineError(f"{what}: type: unknown {records.brief(kind)}")
        roots.append(Root(given, path, kind))
    return roots


def components(path, rooted):
    """The names to open one after the other for `path`: '.' and empty
    ones left out; '..' only at the start of a relative path taken from
    the current directory."""
    names = [n for n in path.split(b"/") if n and n != b"."]
    leading = 0
    if not rooted and not path.startswith(b"/"):
        while leading < len(names) and names[leading] == b"..":
            leading += 1
    if b".." in names[leading:]:
        raise LineError("a '..' in the path below its start")
    return names


class Resolver:
    """Opens the files of backup paths one component at a time, from the
    root given, '/' or the current directory, without following links.

    Backup lines come in walk order: the handles of the last path's
    directories are kept and reused for the next path's common part.
    """

    def __init__(self, root_fd=None):
        self.root_fd = root_fd
        self.bases = {}
        self.chain = []  # [(base, names so far, handle)]

    def _base(self, path):
        if self.root_fd is not None:
            return self.root_fd
        key = b"/" if path.startswith(b"/") else b"."
        if key not in self.bases:
            self.bases[key] = os.open(key, _DIR)
        return self.bases[key]

    def _trim(self, keep):
        while len(self.chain) > keep:
            os.close(self.chain.pop()[2])

    def open(self, path):
        """The walk.Entry of a backup path (fd None and a reason when it
        cannot be reached)."""
        names = components(path, self.root_fd is not None)
        base = self._base(path)
        kept = 0
        for i, (b, name, _) in enumerate(self.chain):
            if b != base or i >= len(names) - 1 or names[i] != name:
                break
            kept = i + 1
        self._trim(kept)
        fd = self.chain[-1][2] if self.chain else base
        for name in names[kept:-1]:
            try:
                fd = os.open(name, _STEP, dir_fd=fd)
            except OSError as exc:
                return walk.Entry(path, error=self._why(exc, fd, name))
            self.chain.append((base, name, fd))
        last = names[-1] if names else b"."
        return walk.open_at(fd, last, path, _ENTRY if names else _DIR)

    @staticmethod
    def _why(exc, dir_fd, name):
        try:
            st = os.stat(name, dir_fd=dir_fd, follow_symlinks=False)
        except OSError:
            return walk.reason(exc)
        if stat.S_ISLNK(st.st_mode):
            return "a symbolic link in its path (not followed)"
        if not stat.S_ISDIR(st.st_mode):
            return "a file that is not a directory in its path"
        return walk.reason(exc)

    def close(self):
        self._trim(0)
        for fd in self.bases.values():
            os.close(fd)
        self.bases.clear()


def _open(args, out):
    """The backup as a binary stream, or None when it cannot be opened
    (reported)."""
    if args.file == "-":
        return sys.stdin.buffer
    try:
        return open(args.file, "rb")
    except OSError as exc:
        out.error(os.fsencode(args.file), walk.reason(exc))
        return None


def shown(root, path):
    """The path of a file as messages give it: under the root given."""
    if root is None:
        return path
    return walk.join(root, path.lstrip(b"/")) if path.strip(b"/") else root


class Place:
    """Where the lines of one starting point are written: the handle of
    the file that takes the starting point's place, and its path as
    messages give it."""

    def __init__(self, fd, path, kind):
        self.fd = fd
        self.path = path
        self.kind = kind
        self.resolver = Resolver(fd) if kind == "directory" else None

    def open(self, rest):
        """The walk.Entry of the file `rest` below this place."""
        if self.resolver is not None:
            return self.resolver.open(rest)
        if rest.strip(b"/"):
            raise LineError(f"below a starting point that is a {self.kind}")
        fd = os.dup(self.fd)
        return walk.Entry(self.path, fd, os.fstat(fd))

    def close(self):
        if self.resolver is not None:
            self.resolver.close()
        os.close(self.fd)


def _given_place(given_root, roots):
    """The Place of the root given, which takes the place of every
    starting point: it must be of their type.  Raises Unreached when it
    is not."""
    # The root given is followed, as any path given.
    try:
        fd = os.open(given_root, os.O_PATH | os.O_CLOEXEC)
    except OSError as exc:
        raise Unreached(given_root, walk.reason(exc)) from None
    place = Place(fd, given_root, walk.file_type(os.fstat(fd).st_mode))
    for root in roots:
        if root.kind != place.kind:
            place.close()
            raise Unreached(given_root, f"a {place.kind}, where the backup "
                            f"has a {root.kind} ({os.fsdecode(root.path)})")
    return place


def _recorded_place(root):
    """The Place of a starting point where the header recorded it.
    Raises Unreached when it is not there or has another type."""
    if not root.path.startswith(b"/"):
        raise Unreached(root.path, "the backup's starting point is not an "
                        "absolute path (give --root)")
    top = os.open(b"/", _DIR)
    resolver = Resolver(top)
    try:
        # Recorded without links, it is reached without following any: a
        # link on its way now leads elsewhere than the tree backed up.
        entry = resolver.open(root.path)
    finally:
        resolver.close()
        os.close(top)
    if entry.fd is None:
        raise Unreached(root.path, f"the backup's starting point: "
                        f"{entry.error}")
    place = Place(entry.fd, root.path, entry.kind)
    if place.kind != root.kind:
        place.close()
        raise Unreached(root.path, f"a {place.kind} now, a {root.kind} in "
                        "the backup")
    return place


def run(args, out):
    stream = _open(args, out)
    if stream is None:
        return 1
    try:
        return _run(args, out, stream)
    finally:
        if stream is not sys.stdin.buffer:
            stream.close()


def _progress(stream):
    """A progress bar over the lines of a backup read from a file, when
    standard error is a terminal."""
    if not sys.stderr.isatty() or stream is sys.stdin.buffer:
        return NoProgress()
    try:
        total = sum(1 for raw in stream if raw.strip())
        stream.seek(0)
    except (OSError, ValueError):
        return NoProgress()
    return Progress(max(total - 1, 0))  # the header is no file


def _run(args, out, stream):
    out.progress = _progress(stream)
    root = None if args.root is None else os.fsencode(args.root)
    name = os.fsencode(args.file)
    lines = ((number, raw) for number, raw in enumerate(stream, 1)
             if raw.strip())
    first = next(lines, None)
    try:
        roots = None if first is None else parse_header(first[1])
    except LineError as exc:
        out.error(name + b":%d" % first[0], f"{exc}: nothing restored")
        return 1
    if roots is None:
        try:
            files = Legacy(root)
        except OSError as exc:
            out.error(root, walk.reason(exc))
            return 1
        if first is not None:
            lines = itertools.chain([first], lines)
            out.note(name, "no header line (a backup of an older version): "
                     "its paths are taken " + (
                         "from the current directory" if root is None else
                         f"under {os.fsdecode(root)}"))
        return _lines(args, out, name, lines, files)
    try:
        if root is not None:
            files = Rooted(roots, _given_place(root, roots))
        else:
            for recorded in roots:
                _recorded_place(recorded).close()
            files = Rooted(roots)
    except Unreached as exc:
        out.error(*exc.args, "nothing restored")
        return 1
    return _lines(args, out, name, lines, files)


class Legacy:
    """The files of a backup without a header: its paths taken from the
    current directory (or '/'), or under the root given."""

    def __init__(self, root):
        self.root = root
        self.root_fd = None
        if root is not None:
            self.root_fd = os.open(root, _DIR)  # the root given is followed
        self.resolver = Resolver(self.root_fd)

    def open(self, path):
        entry = self.resolver.open(path)
        entry.path = shown(self.root, path)
        return entry

    def close(self):
        self.resolver.close()
        if self.root_fd is not None:
            os.close(self.root_fd)


class Rooted:
    """The files of a backup with a header: each line's path below the
    starting point it begins with, at that starting point's Place (the
    root given, or where the header recorded it, opened when its lines
    come)."""

    def __init__(self, roots, given=None):
        self.roots = roots
        self.given = given
        self.current = 0
        self.place = given

    def open(self, path):
        # Lines come in the order of their starting points: from the
        # current one on, so that of two nested ones the walk's own is
        # taken.
        count = len(self.roots)
        for step in range(count):
            i = (self.current + step) % count
            rest = self.roots[i].below(path)
            if rest is not None:
                return self._open(i, rest)
        raise LineError("the path is below none of the backup's starting "
                        "points")

    def _open(self, i, rest):
        if self.given is None and (self.place is None or
                                   self.place.path != self.roots[i].path):
            self.close()
            self.place = _recorded_place(self.roots[i])
        self.current = i
        place = self.place
        entry = place.open(rest)
        # Below a file only the file itself opens, shown as the place.
        entry.path = shown(place.path, rest)
        return entry

    def plain(self):
        """(handle, path its lines begin with) of the directory where the
        next lines go while they begin with the current starting point,
        for fast.restore_lines; None when the next line is for the Python
        path (no place open yet, or not a directory)."""
        place = self.place
        if place is None or place.resolver is None:
            return None
        root = self.roots[self.current]
        if self.given is None and place.path != root.path:
            return None
        return place.fd, root.given

    def close(self):
        if self.place is not None:
            self.place.close()
            self.place = None


BATCH = 1024  # lines read and handed to the C path at once


def _lines(args, out, name, lines, files):
    # The plain lines go to C a batch at a time (fast.restore_lines); the
    # first line it leaves is done here whole, with every check and
    # message of its own.
    walk.raise_open_files_limit()
    plain = not args.dry_run and isinstance(files, Rooted)
    summary = Summary()
    failed_before = out.errors
    try:
        while True:
            batch = list(itertools.islice(lines, BATCH))
            if not batch:
                break
            raws = [raw for _, raw in batch]
            i = 0
            while i < len(raws):
                target = files.plain() if plain else None
                if target is not None:
                    done = fast.restore_lines(raws, i, *target)
                    out.progress.step(done - i)
                    summary.changed += done - i
                    i = done
                    if i == len(raws):
                        break
                number, raw = batch[i]
                outcome = _line(raw, files, args.dry_run, out,
                                name + b":%d" % number)
                if outcome is not None:
                    summary.count(outcome)
                out.progress.step()
                i += 1
    finally:
        files.close()
        out.progress.finish()
    # Every error line is a line that failed.
    summary.failed = out.errors - failed_before
    out.note("restore", summary.line(args.dry_run))
    return out.status()


def _line(raw, files, dry_run, out, where):
    """One line on the Python path: whatever fails is its error line
    (None), else CHANGED or UNCHANGED."""
    try:
        return restore_line(raw, files, dry_run, out, where)
    except LineError as exc:
        out.error(where, f"malformed line: {exc}")
    except Unreached as exc:
        out.error(where, *exc.args)
    except OSError as exc:
        out.error(where, walk.reason(exc))
    except Exception as exc:
        # Whatever a line holds, it is one line's failure.
        out.error(where, f"internal error: {type(exc).__name__}: {exc}")
    return None


def restore_line(raw, files, dry_run, out, where):
    path, kind, written = parse_line(raw)
    entry = files.open(path)
    try:
        return restore_entry(entry, kind, written, dry_run, out, where)
    finally:
        entry.close()


def _stored(target, name):
    try:
        return os.getxattr(target, name)
    except OSError:
        return None


def restore_entry(entry, kind, written, dry_run, out, where):
    """Writes one line's attributes on its file; what fails is one error
    line (None), and only the write itself is left out of a dry run,
    which names what differs from what the file holds (UNCHANGED when
    nothing does).  A real run writes every value without reading it
    first, as setfattr --restore does: CHANGED."""
    if entry.fd is None:
        out.error(where, entry.path, entry.error)
        return None
    if kind is not None and entry.kind != kind:
        out.error(where, entry.path, f"a {entry.kind} now, a {kind} in the "
                  "backup: left unchanged")
        return None
    if entry.kind not in ("file", "directory"):
        refused = [name for name, _ in written if name.startswith("user.")]
        if refused:
            out.error(where, entry.path, f"user attributes are not "
                      f"permitted on a {entry.kind} ({', '.join(refused)}): "
                      "left unchanged")
            return None
    target = walk.proc(entry.fd)
    if dry_run:
        differ = [(name, value) for name, value in written
                  if _stored(target, name) != value]
        if not differ:
            return UNCHANGED
        out.write(esc(entry.path) + ": would write " + ", ".join(
            f"{esc(os.fsencode(name))} "
            f"({render.plural(len(value), 'byte')})"
            for name, value in differ) + "\n")
        return CHANGED
    failed = []
    for name, value in written:
        try:
            os.setxattr(target, name, value)
        except OSError as exc:
            failed.append(f"{name}: "
                          f"{walk.reason(exc, name, True, entry.kind)}")
    if failed:
        out.error(where, entry.path, "; ".join(failed))
        return None
    return CHANGED


def options(s):
    s.description = (
        "Write back the attributes of a backup, byte for byte, where its "
        "header says each PATH backed up was, whatever the current "
        "directory; an attribute given only in its decoded form (edited by "
        "hand) is written in its canonical encoding.  No symbolic link in "
        "the paths of the backup is followed.  A backup without a header "
        "(from an older version) is read relative to the current "
        "directory.  FILE - reads standard input.  The last line on "
        "standard error counts the files written (changed), left as they "
        "were (in a dry run: unchanged) and failed.")
    s.epilog = ("examples:\n"
                "  dosxattr restore --dry-run /root/share.jsonl\n"
                "  dosxattr restore --root /srv/copy /root/share.jsonl")
    s.add_argument("file", metavar="FILE")
    s.add_argument("--dry-run", action="store_true",
                   help="make every check of a restore and say what would "
                   "be written where it differs from what the file holds, "
                   "writing nothing")
    s.add_argument("--root", metavar="DIR",
                   help="DIR in the place of each PATH backed up (DIR is "
                   "followed if it is a link); for a backup without a "
                   "header, its paths taken under DIR")
    s.set_defaults(func=run)
