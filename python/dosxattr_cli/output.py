"""The output of every command: standard output and error lines (Output),
and the paths given on the command line as bytes."""
import codecs
import errno
import os
import sys

from dosxattr_cli.progress import NoProgress
from dosxattr_cli.render import esc


PROG = "dosxattr"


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


def tops(args):
    return [p if isinstance(p, bytes) else fs_bytes(p) for p in args.paths]
