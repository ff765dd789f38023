"""The dosxattr command line: the parser built from the commands'
modules, and main.

Each command's description, examples and options sit beside its code, in
its module (show.py: show and backup; change.py: set, copy and remove;
acl.py: set-acl; access.py: access, find and verify;
inventory_command.py; query.py; raw.py; restore.py; demo.py), which is
imported only when the command is used.  The tool runs as root over trees
that others own: every file is reached through a handle (see walk.py)
and every name it prints is escaped (see render.py).
"""
import contextlib
import os
import signal
import sys

from dosxattr_cli import pool, render
from dosxattr_cli.change import attach_changes
from dosxattr_cli.options import CommandParser, Parser, VersionAction, command
from dosxattr_cli.output import PROG, Output, is_utf8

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


# (command, its line in the list of commands, (module, function) setting
# up the rest), in the order of the list.
COMMANDS = (
    ("show", "show every record of each file", ("show", "show_options")),
    ("backup", "write the Windows metadata as JSON lines",
     ("show", "backup_options")),
    ("restore", "write back what backup wrote", ("restore", "options")),
    ("set", "change the DOS attributes", ("change", "set_options")),
    ("set-acl", "store or edit NT ACLs, propagating inheritance",
     ("acl", "options")),
    ("copy", "copy the Windows metadata of a file onto others",
     ("change", "copy_options")),
    ("remove", "remove records", ("change", "remove_options")),
    ("access", "a principal's effective rights",
     ("access", "access_options")),
    ("find", "find files by SID, rights, attributes, ACL state",
     ("access", "find_options")),
    ("verify", "report what is wrong with the NT ACLs and DOS attributes",
     ("access", "verify_options")),
    ("raw", "one attribute: the codec's text or the bytes",
     ("raw", "options")),
    ("inventory", "a Parquet dataset of every file's records",
     ("inventory_command", "inventory_options")),
    ("query", "SQL or a named audit over an inventory",
     ("query", "query_options")),
    ("demo", "write sample records to a scratch file and show them",
     ("demo", "options")),
)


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
    for name, help, setup in COMMANDS:
        command(sub, name, help, setup)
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
