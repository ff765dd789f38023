import argparse
from collections.abc import Sequence
from typing import Any, NoReturn

class _Width:
    def __init__(
        self,
        prog: str,
        indent_increment: int = 2,
        max_help_position: int = 24,
        width: int | None = None,
    ) -> None: ...

class HelpFormatter(_Width, argparse.HelpFormatter): ...
class RawFormatter(_Width, argparse.RawDescriptionHelpFormatter): ...

class Parser(argparse.ArgumentParser):
    def __init__(
        self,
        *args: Any,
        formatter_class: type[argparse.HelpFormatter] = ...,
        **kw: Any,
    ) -> None: ...
    def error(self, message: str) -> NoReturn: ...

class CommandParser(Parser):
    def __init__(
        self, *args: Any, setup: tuple[str, str] | None = None, **kw: Any
    ) -> None: ...
    def add_argument(  # type: ignore[override]
        self, *args: Any, **kw: Any
    ) -> None: ...
    def set_defaults(self, **kw: Any) -> None: ...

def version() -> str: ...

class VersionAction(argparse.Action):
    def __init__(
        self, option_strings: Sequence[str], dest: str, **kw: Any
    ) -> None: ...
    def __call__(
        self,
        parser: argparse.ArgumentParser,
        namespace: argparse.Namespace,
        values: Any,
        option_string: str | None = None,
    ) -> None: ...

def command(
    sub: Any, name: str, help: str, setup: tuple[str, str]
) -> argparse.ArgumentParser: ...
def no_dereference(s: argparse.ArgumentParser, what: str) -> None: ...
def recursion(s: argparse.ArgumentParser, what: str) -> None: ...
