import os
from collections.abc import Callable, Iterable, Iterator
from typing import Final, TypeAlias

TYPES: Final[tuple[tuple[Callable[[int], bool], str], ...]]
TYPE_NAMES: Final[frozenset[str]]

def file_type(mode: int) -> str: ...
def proc(fd: int) -> str: ...
def reason(
    exc: OSError,
    attribute: str | None = None,
    writing: bool = False,
    kind: str | None = None,
) -> str: ...

class Entry:
    path: bytes
    fd: int | None
    st: os.stat_result | None
    error: str | None
    def __init__(
        self,
        path: bytes,
        fd: int | None = None,
        st: os.stat_result | None = None,
        error: str | None = None,
    ) -> None: ...
    @property
    def kind(self) -> str | None: ...
    def close(self) -> None: ...

def raise_open_files_limit() -> None: ...
def open_at(
    dir_fd: int, name: bytes, path: bytes, flags: int = ...
) -> Entry: ...
def open_top(path: bytes, follow: bool = True) -> Entry: ...

class LinkInPath(Exception): ...

def lexical(path: bytes) -> tuple[bool, int, list[bytes], bool]: ...
def open_unfollowed(path: bytes) -> int: ...
def listing(entry: Entry) -> tuple[int, list[bytes]]: ...
def join(parent: bytes, name: bytes) -> bytes: ...
def walk(
    tops: Iterable[bytes],
    recursive: bool = False,
    follow: bool = True,
    one_file_system: bool = False,
    links: bool = True,
) -> Iterator[Entry]: ...
class Directory:
    fd: int
    def __init__(self, fd: int) -> None: ...
    def __del__(self) -> None: ...

class Run:
    prefix: bytes
    # The Directory, or where its handle is among those sent.
    directory: Directory | int
    names: list[bytes]
    device: int | None
    def __init__(
        self,
        prefix: bytes,
        directory: Directory | int,
        names: list[bytes],
        device: int | None,
    ) -> None: ...
    def __reduce__(
        self,
    ) -> tuple[
        type[Run], tuple[bytes, Directory | int, list[bytes], int | None]
    ]: ...
    def __len__(self) -> int: ...
    def paths(self) -> list[bytes]: ...
    def part(self, start: int, stop: int | None = None) -> Run: ...
    def with_directory(self, directory: Directory | int) -> Run: ...

def typed_listing(
    entry: Entry,
) -> tuple[Directory, list[tuple[bytes, bool]]]: ...
def shared_walk(
    tops: Iterable[bytes],
    recursive: bool = False,
    follow: bool = True,
    one_file_system: bool = False,
) -> Iterator[Entry | Run]: ...
def open_later(dir_fd: int, run: Run, name: bytes) -> Entry | None: ...
def count(
    tops: Iterable[bytes],
    recursive: bool = False,
    follow: bool = True,
    one_file_system: bool = False,
) -> int: ...
