"""python -m dosxattr_cli, and the dosxattr command."""
import os
import signal
import sys


def _stopped_early(signum, frame):
    os._exit(128 + signum)  # nothing was written yet


def run():
    # A Ctrl-C while the modules load ends the command quietly too; main()
    # puts its own handlers in place.
    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, _stopped_early)
    from dosxattr_cli.cli import main
    sys.exit(main())


if __name__ == "__main__":
    run()
