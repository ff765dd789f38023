import argparse
from collections.abc import Callable, Iterable, Iterator
from typing import Final

from dosxattr_cli.output import Output
from dosxattr_cli.walk import Entry

class Failure(Exception): ...

CHANGED: Final[str]
CREATED: Final[str]
UNCHANGED: Final[str]
SKIPPED: Final[str]

class Summary:
    creates: bool
    changed: int
    created: int
    unchanged: int
    skipped: int
    failed: int
    def __init__(self, creates: bool = ...) -> None: ...
    def count(self, outcome: str) -> None: ...
    def line(self, dry_run: bool) -> str: ...

def targets(args: argparse.Namespace, out: Output) -> Iterator[Entry]: ...
def set_attribute(entry: Entry, name: str, value: bytes) -> None: ...
def remove_attribute(entry: Entry, name: str) -> None: ...
def get_attribute(entry: Entry, name: str) -> bytes | None: ...
def list_attributes(entry: Entry, roles: Iterable[str]) -> list[str]: ...
def read_dos(entry: Entry) -> tuple[str, bytes] | tuple[None, None]: ...
def each(
    args: argparse.Namespace,
    out: Output,
    change: Callable[[Entry], str | None],
    command: str,
    creates: bool = ...,
) -> int: ...
