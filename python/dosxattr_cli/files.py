"""The attribute calls of the writing commands and raw on a file's handle,
each failure a Failure of that file, the files those commands write, and
the account of what they did."""
import errno
import os
import sys

from dosxattr_cli import _fast, records, walk
from dosxattr_cli.output import tops
from dosxattr_cli.progress import Progress


class Failure(Exception):
    """An error that ends one file's work: reported in one line."""


# What a change function gives back for a file it wrote or left alone.
CHANGED, CREATED, UNCHANGED, SKIPPED = "changed", "created", "unchanged", \
    "skipped"


class Summary:
    """The files a writing command changed (those given a record they did
    not have among them, where the command makes records), left
    unchanged, skipped and failed on: its last line on standard error."""

    def __init__(self, creates=False):
        self.creates = creates
        self.changed = self.created = self.unchanged = 0
        self.skipped = self.failed = 0

    def count(self, outcome):
        if outcome == CREATED:
            self.created += 1
            outcome = CHANGED
        setattr(self, outcome, getattr(self, outcome) + 1)

    def line(self, dry_run):
        verb = "would change" if dry_run else "changed"
        made = f" ({self.created} created)" if self.creates else ""
        text = (f"{self.changed} {verb}{made}, {self.unchanged} unchanged, "
                f"{self.skipped} skipped, {self.failed} failed")
        return ("dry run: " if dry_run else "") + text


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
        return _fast.attribute(entry.fd, name)
    except OSError as exc:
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


def special(kind):
    return kind not in ("file", "directory")


def each(args, out, change, command, creates=False):
    """change(entry) for every target, counted by what it returns (CHANGED,
    CREATED, UNCHANGED, SKIPPED; None for CHANGED), a Failure reported in
    one line and counted as failed; then the summary line.

    A recursive write leaves the special files below the paths given
    alone (a device, a FIFO or a socket holds no user attributes), and
    `--type f|d` limits it to regular files or directories."""
    summary = Summary(creates)
    wanted = {"f": "file", "d": "directory"}.get(getattr(args, "type", None))
    recursive = getattr(args, "recursive", False)
    given = set(tops(args))
    if recursive and sys.stderr.isatty():
        out.progress = Progress(walk.count(
            list(given), True, not args.no_dereference,
            getattr(args, "one_file_system", False)))
    failed_before = out.errors
    for entry in targets(args, out):
        out.progress.step()
        kind = entry.kind
        if wanted is not None and kind != wanted:
            continue
        if recursive and special(kind) and entry.path not in given:
            summary.count(SKIPPED)
            continue
        try:
            summary.count(change(entry) or CHANGED)
        except Failure as exc:
            out.error(entry.path, str(exc))
    # Every error line is a file that failed (one that could not be
    # opened, or whose work ended with a Failure).
    summary.failed = out.errors - failed_before
    out.progress.finish()
    out.note(command, summary.line(getattr(args, "dry_run", False)))
    return out.status()
