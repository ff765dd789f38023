"""python -m dosxattr_cli, and the dosxattr command."""
# The C module, not signal.py: that one builds enums, a window of some
# milliseconds in which a Ctrl-C would still print a traceback.
import _signal
import os
import sys


def _stopped_early(signum, frame):
    os._exit(128 + signum)  # nothing was written yet


def run():
    # A Ctrl-C while the modules load ends the command quietly too; main()
    # puts its own handlers in place.
    for signum in (_signal.SIGINT, _signal.SIGTERM, _signal.SIGHUP):
        _signal.signal(signum, _stopped_early)
    from dosxattr_cli.cli import main
    sys.exit(main())


if __name__ == "__main__":
    run()
