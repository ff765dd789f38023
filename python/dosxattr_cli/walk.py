"""Files reached through handles, never twice by name.

Every file is opened once, by its name relative to the handle of its
directory (or, for a path given on the command line, by that path, with
-h none of its parts followed: see open_unfollowed), with O_PATH: a
handle that opens nothing (no device is opened, no FIFO blocks) and that
fstat and the *at calls take.  Its attributes are then read and
written through /proc/self/fd/N, which reaches the handle's own inode
whatever happens to the name meanwhile.  Below a starting point no link
is followed: entries are opened with O_NOFOLLOW, and a directory is
entered through its own handle ("." relative to it), so that a directory
swapped for a link between its listing and its entry is a link, shown as
such and not entered, and nothing outside the tree is ever reached.
"""
import errno
import functools
import os
import resource
import stat

from dosxattr_cli import _fast

_PATH = os.O_PATH | os.O_CLOEXEC
_NOFOLLOW = _PATH | os.O_NOFOLLOW
_LIST = os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC
_DIRECTORY = _PATH | os.O_DIRECTORY

TYPES = ((stat.S_ISREG, "file"), (stat.S_ISDIR, "directory"),
         (stat.S_ISLNK, "symlink"), (stat.S_ISFIFO, "fifo"),
         (stat.S_ISSOCK, "socket"), (stat.S_ISCHR, "device"),
         (stat.S_ISBLK, "device"))


TYPE_NAMES = frozenset(name for _, name in TYPES) | {"unknown"}


def file_type(mode):
    for test, name in TYPES:
        if test(mode):
            return name
    return "unknown"


def proc(fd):
    """The path through which the attribute calls reach a handle."""
    return f"/proc/self/fd/{fd}"


_CAP_SYS_ADMIN = 21


@functools.cache
def may_administer():
    """Whether this process holds CAP_SYS_ADMIN (what writing security.*
    attributes asks for), from its effective capability set."""
    try:
        with open("/proc/self/status", "rb") as f:
            for line in f:
                if line.startswith(b"CapEff:"):
                    return bool(int(line.split()[1], 16)
                                >> _CAP_SYS_ADMIN & 1)
    except (OSError, ValueError, IndexError):
        pass
    return False


def reason(exc, attribute=None, writing=False, kind=None):
    """The one-line reason of an OSError from a file or attribute call."""
    code = exc.errno
    if code == errno.ENOENT:
        return "no such file or directory"
    if code in (errno.ENOTSUP, errno.EOPNOTSUPP):
        return "the filesystem does not support extended attributes"
    if code == errno.ENODATA:
        return f"no attribute {attribute}"
    if code == errno.EACCES:
        return "permission denied"
    if code == errno.EPERM:
        text = "operation not permitted"
        if writing and attribute and attribute.startswith("user.") and \
                kind not in (None, "file", "directory"):
            return text + f" (user attributes are not permitted on a " \
                f"{kind})"
        if writing and attribute and attribute.startswith("security.") \
                and not may_administer():
            return text + " (writing the security. namespace needs " \
                "CAP_SYS_ADMIN)"
        if writing and attribute and may_administer():
            # With the capability, what is left is the file's own flags
            # (chattr +i, +a) or a security module.
            return text + " (the file is immutable or append-only, or a " \
                "security module refused)"
        return text
    if code == errno.ELOOP:
        return "a symbolic link (not followed)"
    if code == errno.EMFILE:
        return "too many open files (a tree deeper than the limit of " \
            "open files)"
    return exc.strerror or str(exc)


class Entry:
    """A file reached: its path as bytes, its O_PATH handle and status,
    or the reason it could not be opened (`fd` None)."""

    __slots__ = ("path", "fd", "st", "error")

    def __init__(self, path, fd=None, st=None, error=None):
        self.path = path
        self.fd = fd
        self.st = st
        self.error = error

    @property
    def kind(self):
        return None if self.st is None else file_type(self.st.st_mode)

    def close(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None


def raise_open_files_limit():
    """Lets a deep tree hold one handle per level: the soft limit of open
    files up to the hard one."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard == resource.RLIM_INFINITY:
        hard = 1 << 20
    if soft != resource.RLIM_INFINITY and soft < hard:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        except (ValueError, OSError):
            pass


def _opened(path, open_it):
    """The Entry of the handle `open_it()` gives, or of its failure."""
    try:
        fd = open_it()
    except OSError as exc:
        return Entry(path, error=reason(exc))
    try:
        return Entry(path, fd, os.fstat(fd))
    except OSError as exc:
        os.close(fd)
        return Entry(path, error=reason(exc))


def open_at(dir_fd, name, path, flags=_NOFOLLOW):
    """The Entry of `name` in the directory `dir_fd`, not followed."""
    return _opened(path, lambda: os.open(name, flags, dir_fd=dir_fd))


def open_top(path, follow=True):
    """The Entry of a path given on the command line: resolved by the
    kernel, links followed, or, when `follow` is false (-h), with no link
    followed in any part of it (a link as its last part is the link
    itself)."""
    if follow:
        return _opened(path, lambda: os.open(path, _PATH))
    try:
        return _opened(path, lambda: open_unfollowed(path))
    except LinkInPath as exc:
        return Entry(path, error=str(exc))


class LinkInPath(Exception):
    """A part of a path given with -h that is a symbolic link."""


def lexical(path):
    """(rooted, ups, names, directory) of a path given with -h: '.' and
    empty parts left out and each '..' taking back the name before it, as
    written; `ups` the '..' that climb above the current directory (a
    path from '/' has none: '/..' is '/'), `directory` whether a final
    '/', '.' or '..' asks for a directory.

    With no link followed, 'a/b/..' can only mean 'a', and taking 'b'
    back gives it without opening 'b': a 'b' renamed or moved while the
    path is opened cannot lead the rest elsewhere."""
    rooted = path.startswith(b"/")
    parts = path.split(b"/")
    directory = parts[-1] in (b"", b".", b"..")
    names = []
    ups = 0
    for part in parts:
        if part in (b"", b"."):
            continue
        if part != b"..":
            names.append(part)
        elif names:
            names.pop()
        elif not rooted:
            ups += 1
    return rooted, ups, names, directory


def _prefix(rooted, ups, names):
    start = b"/" if rooted else b""
    return start + b"/".join([b".."] * ups + names) or b"."


# Whether openat2 may serve (the kernel has it, since Linux 5.6): cleared
# at the first ENOSYS (or EPERM, a filter's answer to a call it does not
# know).
_OPENAT2 = True


def open_unfollowed(path):
    """An O_PATH handle of `path` with no link followed in any part of it.

    The kernel resolves the whole path at once (openat2 with
    RESOLVE_NO_SYMLINKS, which refuses /proc's magic links too); where it
    cannot, or when it refuses, the path is opened one part at a time,
    each relative to the handle of the one before with O_NOFOLLOW, which
    also names the part that is a link (LinkInPath).  A '..' is resolved
    as lexical() says.  OSError for any other failure."""
    global _OPENAT2
    if not path:
        raise FileNotFoundError(errno.ENOENT, "empty path")
    rooted, ups, names, directory = lexical(path)
    flags = _NOFOLLOW | (os.O_DIRECTORY if directory or not names else 0)
    if _OPENAT2:
        try:
            return _fast.open_no_links(_prefix(rooted, ups, names), flags)
        except OSError as exc:
            if exc.errno in (errno.ENOSYS, errno.EPERM):
                _OPENAT2 = False
    fd = os.open(b"/" if rooted else b".", _DIRECTORY)
    try:
        # A '..' is never a link; each name is checked by what was opened,
        # not by what it is by the time of a second look.
        for i, name in enumerate([b".."] * ups + names):
            parent, fd = fd, os.open(name, _DIRECTORY if i < ups
                                     else _NOFOLLOW, dir_fd=fd)
            os.close(parent)
            if i < ups or (i == ups + len(names) - 1 and not directory):
                continue
            kind = stat.S_IFMT(os.fstat(fd).st_mode)
            if kind == stat.S_IFLNK:
                part = _prefix(rooted, ups, names[:i - ups + 1])
                raise LinkInPath("a symbolic link in its path, not "
                                 f"followed (-h): {os.fsdecode(part)}")
            if kind != stat.S_IFDIR:
                raise NotADirectoryError(errno.ENOTDIR,
                                         os.strerror(errno.ENOTDIR))
        return fd
    except BaseException:
        os.close(fd)
        raise


def listing(entry):
    """(directory handle, names in byte order) of a directory Entry,
    opened through the entry's own handle."""
    fd = os.open(".", _LIST, dir_fd=entry.fd)
    try:
        names = sorted(os.fsencode(name) for name in os.listdir(fd))
    except BaseException:
        os.close(fd)
        raise
    return fd, names


def join(parent, name):
    return parent + name if parent.endswith(b"/") else parent + b"/" + name


def _entered(top, recursive):
    """Whether the walk goes below a path given: a directory, opened, when
    the walk is recursive."""
    return top.fd is not None and recursive and stat.S_ISDIR(top.st.st_mode)


def _alone(entry):
    """Yields `entry`, closed when the walk goes on."""
    try:
        yield entry
    finally:
        entry.close()


def walk(tops, recursive=False, follow=True, one_file_system=False,
         links=True):
    """Each file to work on, as an open Entry, depth first in byte order
    of names; the handle is closed when the walk goes on.

    `tops` are paths as bytes, followed unless `follow` is false.  Below
    them nothing is followed; `links` false leaves the links below out
    (the writing commands: a recursive write never touches one), and
    `one_file_system` the files of other filesystems.
    """
    for top in tops:
        entry = open_top(top, follow)
        if not _entered(entry, recursive):
            yield from _alone(entry)
            continue
        device = entry.st.st_dev
        stack = []
        try:
            yield from _descend(entry, stack)
            while stack:
                dir_fd, prefix, names = stack[-1]
                name = next(names, None)
                if name is None:
                    os.close(dir_fd)
                    stack.pop()
                    continue
                child = open_at(dir_fd, name, join(prefix, name))
                if child.fd is not None and (
                        (one_file_system and child.st.st_dev != device)
                        or (not links and stat.S_ISLNK(child.st.st_mode))):
                    child.close()
                    continue
                yield from _descend(child, stack)
        finally:
            for dir_fd, _, _ in stack:
                os.close(dir_fd)


def _descend(entry, stack, list_it=listing):
    """Yields `entry`, its listing (by `list_it`) pushed first when it is
    a directory: a directory that cannot be listed has the reason as
    `error`."""
    try:
        if entry.fd is not None and stat.S_ISDIR(entry.st.st_mode):
            try:
                handle, names = list_it(entry)
            except OSError as exc:
                entry.error = f"cannot walk into it: {reason(exc)}"
            else:
                stack.append((handle, entry.path, iter(names)))
        yield entry
    finally:
        entry.close()


class Directory:
    """The listing handle of a directory whose files other processes open
    relative to it (see shared_walk); closed once nothing refers to it:
    neither the walk nor a chunk of work still to be done."""

    __slots__ = ("fd",)

    def __init__(self, fd):
        self.fd = fd

    def __del__(self):
        os.close(self.fd)


class Run:
    """Files of one directory, consecutive in the walk, that its listing
    says are not directories: their names (bytes, in order) for
    open_later() to open relative to the directory's handle.  `directory`
    is the Directory, or where its handle is among those sent to another
    process; `device` the filesystem to stay on, or None."""

    __slots__ = ("prefix", "directory", "names", "device")

    def __init__(self, prefix, directory, names, device):
        self.prefix = prefix
        self.directory = directory
        self.names = names
        self.device = device

    def __reduce__(self):
        return Run, (self.prefix, self.directory, self.names, self.device)

    def __len__(self):
        return len(self.names)

    def paths(self):
        return [join(self.prefix, name) for name in self.names]

    def part(self, start, stop=None):
        """The run of names[start:stop], from the same directory."""
        return Run(self.prefix, self.directory, self.names[start:stop],
                   self.device)

    def with_directory(self, directory):
        return Run(self.prefix, directory, self.names, self.device)


def typed_listing(entry):
    """(Directory, [(name, may be a directory)] in byte order of names) of
    a directory Entry, opened through the entry's own handle: an entry
    may be a directory when its listing says so or cannot tell, and the
    walk then opens it itself."""
    fd = os.open(".", _LIST, dir_fd=entry.fd)
    try:
        names = _fast.listing(fd)
    except BaseException:
        os.close(fd)
        raise
    return Directory(fd), names


def runs(listed):
    """A typed listing as a walk goes through it: the name of each entry
    that may be a directory, alone, and a list of names for each stretch
    of other files."""
    run = []
    for name, maybe_directory in listed:
        if not maybe_directory:
            run.append(name)
            continue
        if run:
            yield run
            run = []
        yield name
    if run:
        yield run


def _pieces(listed, directory, prefix, device):
    """runs() with a Run for each stretch of files."""
    for piece in runs(listed):
        yield piece if isinstance(piece, bytes) else \
            Run(prefix, directory, piece, device)


def shared_walk(tops, recursive=False, follow=True, one_file_system=False):
    """walk()'s files in walk()'s order (links kept), for a walk whose
    files other processes open: each is an open Entry, as from walk(), or,
    for files that the listing says are not directories, a Run of them for
    open_later() to open relative to the directory's handle.  Directories
    are opened and entered here alone, as walk() does.
    """
    for top in tops:
        entry = open_top(top, follow)
        if not _entered(entry, recursive):
            yield from _alone(entry)
            continue
        device = entry.st.st_dev
        stay = device if one_file_system else None

        def listing(entry):
            directory, listed = typed_listing(entry)
            return directory, _pieces(listed, directory, entry.path, stay)

        stack = []
        yield from _descend(entry, stack, listing)
        while stack:
            directory, prefix, pieces = stack[-1]
            piece = next(pieces, None)
            if piece is None:
                stack.pop()
                continue
            if isinstance(piece, Run):
                yield piece
                continue
            child = open_at(directory.fd, piece, join(prefix, piece))
            if child.fd is not None and one_file_system and \
                    child.st.st_dev != device:
                child.close()
                continue
            yield from _descend(child, stack, listing)


def open_later(dir_fd, run, name):
    """The open Entry of a file of a Run, relative to `dir_fd` (its
    directory's handle, or a copy of it); None when it is on another
    filesystem than the one to stay on."""
    child = open_at(dir_fd, name, join(run.prefix, name))
    if child.fd is not None and run.device is not None and \
            child.st.st_dev != run.device:
        child.close()
        return None
    return child


def _subdirectories(fd, counted):
    """The names of the directories in `fd`, its entries counted."""
    names = []
    try:
        with os.scandir(fd) as it:
            for child in it:
                counted[0] += 1
                if child.is_dir(follow_symlinks=False):
                    names.append(child.name)
    except OSError:
        pass
    return iter(names)


def count(tops, recursive=False, follow=True, one_file_system=False):
    """About how many files a walk yields, for a progress bar: the
    listings alone, typed by the directory entries."""
    counted = [0]
    for entry in walk(tops, False, follow):
        counted[0] += 1
        if not recursive or entry.fd is None or \
                not stat.S_ISDIR(entry.st.st_mode):
            continue
        device = entry.st.st_dev
        try:
            fd = os.open(".", _LIST, dir_fd=entry.fd)
        except OSError:
            continue
        stack = [(fd, _subdirectories(fd, counted))]
        while stack:
            fd, names = stack[-1]
            name = next(names, None)
            if name is None:
                os.close(fd)
                stack.pop()
                continue
            try:
                sub = os.open(name, _LIST | os.O_NOFOLLOW, dir_fd=fd)
            except OSError:
                continue
            if one_file_system and os.fstat(sub).st_dev != device:
                os.close(sub)
                continue
            stack.append((sub, _subdirectories(sub, counted)))
    return counted[0]
