"""The attribute calls of the writing commands and raw on a file's handle,
each failure a Failure of that file, and the files those commands
write."""
import errno
import os

from dosxattr_cli import records, walk
from dosxattr_cli.output import tops


class Failure(Exception):
    """An error that ends one file's work: reported in one line."""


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
