"""The parser's parts that every command shares: its formatting to the
terminal's width, one-line usage errors, the commands' parsers that set
their options up only when used, and the options several commands
take."""
import argparse
import os
import sys

from dosxattr_cli.output import PROG, is_utf8
from dosxattr_cli.render import esc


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
    took a tenth of the start of the tool.  `setup` (module, function)
    names the function of the command's module that sets up its
    description, examples and options, the module imported then."""

    def __init__(self, *args, setup=None, **kw):
        self._later = []
        self._setup = setup
        super().__init__(*args, **kw)

    def add_argument(self, *args, **kw):
        self._later.append((args, kw))

    def set_defaults(self, **kw):
        self._later.append((None, kw))

    def _ready(self):
        if self._setup is not None:
            module, function = self._setup
            self._setup = None
            name = f"dosxattr_cli.{module}"
            __import__(name)  # importlib would add its import to the start
            getattr(sys.modules[name], function)(self)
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


def command(sub, name, help, setup):
    """The parser of command `name`: its line in the list of commands
    here, the rest set up by `setup` (see CommandParser)."""
    s = sub.add_parser(name, help=help, add_help=False,
                       formatter_class=RawFormatter, setup=setup)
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
