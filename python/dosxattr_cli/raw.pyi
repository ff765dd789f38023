import argparse
from typing import Final

from dosxattr_cli.output import Output

HEX_LINE: Final[int]

def cmd_raw(args: argparse.Namespace, out: Output) -> int: ...
def options(s: argparse.ArgumentParser) -> None: ...
