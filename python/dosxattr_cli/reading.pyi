import argparse
from collections.abc import Callable, Iterable, Iterator, Sequence
from typing import Any, Final, Literal, TypeAlias

from dosxattr_cli.output import Output
from dosxattr_cli.pool import Lost
from dosxattr_cli.walk import Entry, Run

# What a work function gives for one file: error lines (their parts,
# names as bytes) and, when there is one, its text, JSON object or line
# (ASCII bytes for the entries written in C).
_Item: TypeAlias = (
    tuple[Literal["error"], tuple[str | bytes, ...]]
    | tuple[Literal["entry"], str | bytes]
)
# What the walk reads of one file for the workers: (path, type, blobs or
# None, [(attribute, reason)] of those not read, error or None).
_Read: TypeAlias = tuple[
    bytes, str | None, dict[str, bytes] | None, list[tuple[str, str]],
    str | None,
]
# An item of a walk shared among processes: read, or files still to open.
_Walked: TypeAlias = _Read | Run
# How a work function does the files of a Run at once: their output, and
# the names of those it leaves to the work function.
_Runs: TypeAlias = Callable[[int, Run], list[_Item | bytes]]
_Layout: TypeAlias = tuple[str, str, str, str]

SHARED_FROM: Final[int]

def read_attributes(
    fd: int, kind: str | None = None
) -> tuple[dict[str, bytes] | None, list[tuple[str, str]], str | None]: ...
def read(entry: Entry) -> _Read: ...
def error_lines(item: _Read) -> list[_Item]: ...
def guarded(
    work: Callable[[Any], list[_Item]], item: _Walked
) -> list[_Item]: ...
def lost_files(batch: Sequence[_Walked], lost: Lost) -> _Item: ...
def batches(
    items: Iterable[_Walked], size: int
) -> Iterator[list[_Walked]]: ...
def results(
    items: Iterable[_Walked],
    work: Callable[[_Read], list[_Item]],
    jobs: int,
    runs: _Runs | None = None,
) -> Iterator[tuple[int, list[_Item]]]: ...
def default_jobs() -> int: ...
def emit(
    args: argparse.Namespace,
    out: Output,
    work: Callable[[_Read], list[_Item]],
    layout: _Layout,
    runs: _Runs | None = None,
    load: Callable[[], None] | None = None,
) -> None: ...
