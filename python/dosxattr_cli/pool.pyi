from collections.abc import Callable, Iterable, Iterator
from types import TracebackType
from typing import Any, Final, Generic, TypeVar

_T = TypeVar("_T")
_R = TypeVar("_R")

CHUNK: Final[int]
RESTARTS: Final[int]
MAX_HANDLES: Final[int]
PREFETCH: Final[int]
received: list[int]

class WorkerLost(Exception): ...

class Lost:
    WORKER: Final[str]
    reason: str
    def __init__(self, reason: str = ...) -> None: ...

def load() -> bool: ...
def send_all(sock: Any, data: bytes) -> None: ...
def send_fds(sock: Any, data: bytes | memoryview, fds: list[int]) -> int: ...
def chunks(items: Iterable[_T], size: int) -> Iterator[list[_T]]: ...

class Pool(Generic[_T, _R]):
    jobs: int
    work: Callable[[_T], _R]
    chunk: int
    window: int
    restarts: int
    handles: Callable[[list[_T]], tuple[list[Any], list[int]]] | None
    def __init__(
        self,
        jobs: int,
        work: Callable[[_T], _R],
        chunk: int = ...,
        window: int | None = None,
        handles: Callable[[list[_T]], tuple[list[Any], list[int]]]
        | None = None,
    ) -> None: ...
    def __enter__(self) -> "Pool[_T, _R]": ...
    def __exit__(
        self,
        *exc: type[BaseException] | BaseException | TracebackType | None,
    ) -> None: ...
    def close(self) -> None: ...
    def results(
        self, items: Iterable[_T]
    ) -> Iterator[tuple[list[_T], list[_R] | Lost]]: ...
