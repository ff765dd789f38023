import argparse
from collections.abc import Iterable, Mapping
from typing import Any, Final

from dosxattr_cli.output import Output
from dosxattr_cli.walk import Entry

NAME_MAX: Final[int]
SIZE_MAX: Final[int]
HEADER: Final[str]
HEADER_VERSION: Final[int]

class LineError(Exception): ...

class Unreached(Exception): ...

def name_bytes(form: Mapping[str, Any], key: str) -> bytes: ...
def parse_line(
    raw: bytes | str,
) -> tuple[bytes, str | None, list[tuple[str, bytes]]]: ...

class Root:
    given: bytes
    path: bytes
    kind: str
    def __init__(self, given: bytes, path: bytes, kind: str) -> None: ...
    def below(self, path: bytes) -> bytes | None: ...

def header_line(roots: Iterable[Root]) -> str: ...
def parse_header(raw: bytes | str) -> list[Root] | None: ...
def components(path: bytes, rooted: bool) -> list[bytes]: ...

class Resolver:
    root_fd: int | None
    bases: dict[bytes, int]
    chain: list[tuple[int, bytes, int]]
    def __init__(self, root_fd: int | None = None) -> None: ...
    def open(self, path: bytes) -> Entry: ...
    def close(self) -> None: ...

def shown(root: bytes | None, path: bytes) -> bytes: ...

class Place:
    fd: int
    path: bytes
    kind: str
    resolver: Resolver | None
    def __init__(self, fd: int, path: bytes, kind: str) -> None: ...
    def open(self, rest: bytes) -> Entry: ...
    def close(self) -> None: ...

class Legacy:
    root: bytes | None
    root_fd: int | None
    resolver: Resolver
    def __init__(self, root: bytes | None) -> None: ...
    def open(self, path: bytes) -> Entry: ...
    def close(self) -> None: ...

class Rooted:
    roots: list[Root]
    given: Place | None
    current: int
    place: Place | None
    def __init__(
        self, roots: list[Root], given: Place | None = None
    ) -> None: ...
    def open(self, path: bytes) -> Entry: ...
    def plain(self) -> tuple[int, bytes] | None: ...
    def close(self) -> None: ...

BATCH: Final[int]

def run(args: argparse.Namespace, out: Output) -> int: ...
def restore_line(
    raw: bytes,
    files: Legacy | Rooted,
    dry_run: bool,
    out: Output,
    where: bytes,
) -> None: ...
def restore_entry(
    entry: Entry,
    kind: str | None,
    written: list[tuple[str, bytes]],
    dry_run: bool,
    out: Output,
    where: bytes,
) -> None: ...
def options(s: argparse.ArgumentParser) -> None: ...
