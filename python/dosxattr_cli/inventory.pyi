import argparse
import concurrent.futures
import contextlib
import os
from collections.abc import Iterable, Sequence
from typing import Any, ClassVar, Final, Protocol, TextIO, TypeAlias

from varnel.dcerpc import security

SCHEMA_VERSION: Final[int]
SCHEMA_KEY: Final[bytes]
MANIFEST: Final[str]
TABLES: Final[tuple[str, ...]]
TASKS: Final[str]
TASK_SIZE: Final[int]
CACHED: Final[int]
TIMES: Final[tuple[str, ...]]
NTTIME_UNIX: Final[int]
DACL_PRESENT: Final[int]
DACL_AUTO_INHERITED: Final[int]
DACL_PROTECTED: Final[int]
REPLACED: Final[str]

# A principal: (label, user SID, group SIDs).
_Principal: TypeAlias = tuple[str, str, tuple[str, ...]]
# What run_task gives: (task's id, files, files with errors, handed back).
_Result: TypeAlias = tuple[str, int, int, list[Task]]

def schemas() -> dict[str, Any]: ...

class Options:
    out: str
    follow: bool
    one_file_system: bool
    principals: tuple[_Principal, ...]
    task_size: int
    def __init__(
        self,
        out: str,
        follow: bool = True,
        one_file_system: bool = False,
        principals: Iterable[_Principal] = (),
        task_size: int = ...,
    ) -> None: ...
    def __reduce__(self) -> tuple[type[Options], tuple[Any, ...]]: ...
    def manifest(self) -> dict[str, Any]: ...

class Task:
    top: int
    path: bytes
    real: bytes | None
    identity: tuple[int, int] | None
    device: int | None
    parent_acl: bytes | None
    def __init__(
        self,
        top: int,
        path: bytes,
        real: bytes | None = None,
        identity: tuple[int, int] | None = None,
        device: int | None = None,
        parent_acl: bytes | None = None,
    ) -> None: ...
    def __reduce__(self) -> tuple[type[Task], tuple[Any, ...]]: ...
    @property
    def id(self) -> str: ...
    def note(self) -> list[Any]: ...
    @classmethod
    def from_note(cls, note: Sequence[Any]) -> Task: ...

class Rows:
    files: list[tuple[Any, ...]]
    ace_paths: list[bytes]
    ace_rows: list[tuple[Any, ...]]
    tokens: list[tuple[str, security.token]]
    count: int
    failed: int
    def __init__(self, tokens: list[tuple[str, security.token]]) -> None: ...
    def add(
        self,
        path: bytes,
        st: os.stat_result | None,
        kind: str | None,
        blobs: dict[str, bytes] | None,
        failures: list[tuple[str, str]],
        error: str | None,
        parent: tuple[bytes, security.descriptor | None] | None,
    ) -> security.descriptor | None: ...
    def add_read(
        self,
        read: tuple[Any, ...],
        parent: tuple[bytes, security.descriptor | None] | None,
    ) -> None: ...
    def tables(self) -> tuple[Any, Any]: ...

def walk_task(task: Task, options: Options) -> tuple[Rows, list[Task]]: ...
def part_name(task_id: str) -> str: ...
def run_task(task: Task, options: Options) -> _Result: ...

class Counts:
    files: int
    failed: int
    parts: int
    lost: list[tuple[bytes, str]]
    def __init__(self) -> None: ...

class _Line(Protocol):
    def step(self) -> None: ...
    def finish(self) -> None: ...

class ProgressLine:
    INTERVAL: ClassVar[float]
    counts: Counts
    stream: TextIO
    start: float
    visible: bool
    def __init__(self, counts: Counts, stream: TextIO | None = None) -> None: ...
    def step(self) -> None: ...
    def finish(self) -> None: ...

class NoLine:
    def step(self) -> None: ...
    def finish(self) -> None: ...

class _Runner(Protocol):
    def submit(self, task: Task) -> None: ...
    def busy(self) -> bool: ...
    def finished(self) -> list[tuple[Task, _Result | BaseException]]: ...
    def close(self, abort: bool = False) -> None: ...

def drive(
    tasks: Iterable[Task],
    options: Options,
    runner: _Runner,
    counts: Counts,
    line: _Line,
) -> None: ...

class LocalRunner:
    options: Options
    jobs: int
    futures: dict[concurrent.futures.Future[_Result], Task]
    done: list[tuple[Task, _Result | BaseException]]
    executor: concurrent.futures.ProcessPoolExecutor | None
    def __init__(self, options: Options, jobs: int) -> None: ...
    def submit(self, task: Task) -> None: ...
    def busy(self) -> bool: ...
    def finished(self) -> list[tuple[Task, _Result | BaseException]]: ...
    def close(self, abort: bool = False) -> None: ...

def prepare(
    out: str, tops: Sequence[bytes], options: Options, resume: bool
) -> dict[str, Any]: ...
def finish(out: str, manifest: dict[str, Any], counts: Counts) -> None: ...

class InventoryError(Exception): ...

def principal_type(text: str) -> _Principal: ...
def arrow_installed() -> bool: ...
def refused(names: Iterable[str]) -> contextlib.AbstractContextManager[None]: ...
