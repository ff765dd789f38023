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

# A file shared_walk leaves to open: (path, its directory, name, the
# device to stay on or None).
_Later: TypeAlias = tuple[bytes, Directory, bytes, int | None]

def typed_listing(
    entry: Entry,
) -> tuple[Directory, list[tuple[bytes, bool]]]: ...
def shared_walk(
    tops: Iterable[bytes],
    recursive: bool = False,
    follow: bool = True,
    one_file_system: bool = False,
) -> Iterator[Entry | _Later]: ...
def open_later(
    dir_fd: int, later: tuple[bytes, object, bytes, int | None]
) -> Entry | None: ...
def count(
    tops: Iterable[bytes],
    recursive: bool = False,
    follow: bool = True,
    one_file_system: bool = False,
) -> int: ...
