import signal
from collections.abc import Sequence
from typing import Final

from dosxattr_cli.options import Parser

STOP_SIGNALS: Final[tuple[signal.Signals, ...]]
COMMANDS: Final[tuple[tuple[str, str, tuple[str, str]], ...]]

class Stopped(BaseException):
    signum: int
    def __init__(self, signum: int) -> None: ...

def parser() -> Parser: ...
def main(argv: Sequence[str] | None = None) -> int: ...
