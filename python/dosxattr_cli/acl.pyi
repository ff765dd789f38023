import argparse
from collections.abc import Iterable
from typing import Any

from varnel.dcerpc import security

from dosxattr_cli.output import Output

class EditAction(argparse.Action):
    def __call__(
        self,
        parser: argparse.ArgumentParser,
        namespace: argparse.Namespace,
        values: Any,
        option_string: str | None = None,
    ) -> None: ...

def parse_edits(
    edits: Iterable[tuple[str, str]], domain: security.dom_sid | None
) -> list[tuple[str, security.ace | security.dom_sid]]: ...
def cmd_set_acl(args: argparse.Namespace, out: Output) -> int: ...
def options(s: argparse.ArgumentParser) -> None: ...
