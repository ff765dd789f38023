import argparse
from typing import Any, Final

EXAMPLES: Final[str]

def cmd_inventory(args: argparse.Namespace, out: Any) -> int: ...
def inventory_options(s: argparse.ArgumentParser) -> None: ...
