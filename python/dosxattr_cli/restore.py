"""restore: the attributes of a backup written back.

A backup line names a file by the path it was reached by and carries each
attribute's exact bytes (base64) beside its decoded form.  The bytes are
written as they are; an attribute that carries only its decoded form
(edited by hand) is written in its record's canonical encoding, and one
whose two forms disagree is refused, since the edit would be lost.

The paths come from a file that may have been edited and are resolved in
trees that others own: each component is opened relative to the handle of
the one before, without following links, and a '..' is refused below the
start, so that nothing outside the tree is written.  Only the Windows
metadata attributes are written, whatever else a line names.
"""
import base64
import binascii
import json
import os
import stat
import sys

from dosxattr_cli import records, render, walk
from dosxattr_cli.render import esc

_DIR = os.O_PATH | os.O_DIRECTORY | os.O_CLOEXEC
_STEP = _DIR | os.O_NOFOLLOW
_ENTRY = os.O_PATH | os.O_NOFOLLOW | os.O_CLOEXEC


class LineError(Exception):
    """A backup line that cannot be restored as written: skipped."""


def _attribute(item, index):
    """(name, bytes) of one attribute of a backup line."""
    what = f"attributes[{index}]"
    if not isinstance(item, dict):
        raise LineError(f"{what}: not an object")
    try:
        name = os.fsdecode(render.name_bytes(item, "name"))
    except ValueError as exc:
        raise LineError(f"{what}: {exc}") from None
    if records.role(name) is None:
        raise LineError(f"{what}: {name!r} is not Windows metadata")
    decoded = item.get("decoded")
    exact = item.get("base64")
    if exact is not None:
        if not isinstance(exact, str):
            raise LineError(f"{name}: base64: not a text")
        try:
            value = base64.b64decode(exact, validate=True)
        except (binascii.Error, ValueError):
            raise LineError(f"{name}: base64: not base64") from None
        decoder = records.DECODERS.get(name)
        if decoded is not None and decoder is not None:
            try:
                same = decoder(name, value) == decoded
            except records.RecordError:
                same = False
            if not same:
                raise LineError(
                    f"{name}: base64 and decoded disagree (to write an "
                    "edited decoded form, remove its base64)")
        return name, value
    if decoded is None:
        raise LineError(f"{name}: neither base64 nor decoded")
    try:
        return name, records.encode(name, decoded)
    except records.RecordError as exc:
        raise LineError(exc.text) from None


def parse_line(raw):
    """(path as bytes, type or None, [(attribute, bytes)]) of a backup
    line; LineError says what is wrong with it."""
    try:
        line = json.loads(raw)
    except (ValueError, RecursionError) as exc:
        raise LineError(f"not JSON: {exc}") from None
    if not isinstance(line, dict):
        raise LineError("not a JSON object")
    try:
        path = render.name_bytes(line, "path")
    except ValueError as exc:
        raise LineError(str(exc)) from None
    if not path or b"\0" in path:
        raise LineError("an empty path or one with a NUL")
    kind = line.get("type")
    if kind is not None and kind not in walk.TYPE_NAMES:
        raise LineError(f"type: unknown {kind!r}")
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


def run(args, out):
    root = None if args.root is None else os.fsencode(args.root)
    root_fd = None
    if root is not None:
        try:
            root_fd = os.open(root, _DIR)  # the root given is followed
        except OSError as exc:
            out.error(root, walk.reason(exc))
            return 1
    stream = _open(args, out)
    if stream is None:
        if root_fd is not None:
            os.close(root_fd)
        return 1
    walk.raise_open_files_limit()
    resolver = Resolver(root_fd)
    try:
        for number, raw in enumerate(stream, 1):
            if not raw.strip():
                continue
            try:
                path, kind, written = parse_line(raw)
                entry = resolver.open(path)
            except LineError as exc:
                out.error(os.fsencode(args.file) + b":%d" % number,
                          f"malformed line: {exc}")
                continue
            entry.path = shown(root, path)
            try:
                restore_entry(entry, kind, written, args.dry_run, out)
            finally:
                entry.close()
    finally:
        resolver.close()
        if root_fd is not None:
            os.close(root_fd)
        if stream is not sys.stdin.buffer:
            stream.close()
    return out.status()


def restore_entry(entry, kind, written, dry_run, out):
    """Writes one line's attributes on its file, each failure reported."""
    if entry.fd is None:
        out.error(entry.path, entry.error)
        return
    if kind is not None and entry.kind != kind:
        out.error(entry.path, f"a {entry.kind} now, a {kind} in the "
                  "backup: left unchanged")
        return
    if dry_run:
        out.write(esc(entry.path) + ": would write " + ", ".join(
            f"{esc(os.fsencode(name))} "
            f"({render.plural(len(value), 'byte')})"
            for name, value in written) + "\n")
        return
    where = walk.proc(entry.fd)
    for name, value in written:
        try:
            os.setxattr(where, name, value)
        except OSError as exc:
            out.error(entry.path, os.fsencode(name),
                      walk.reason(exc, name, True, entry.kind))
