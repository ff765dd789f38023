import json
from typing import Any

from dosxattr_cli.records import RecordError

def read(
    path: str | bytes, follow: bool, reopen: bool = False
) -> tuple[dict[str, bytes], list[tuple[str, OSError]]]: ...
def json_entries(
    fd: int,
    prefix: bytes,
    names: list[bytes],
    device: int | None,
    separator: str,
) -> list[bytes | int]: ...
def json_entry(
    path: bytes, kind: str, blobs: dict[str, bytes]
) -> str | None: ...
def restore_lines(
    lines: list[bytes], start: int, base_fd: int, prefix: bytes, /
) -> int: ...
def decode_all(
    blobs: dict[str, bytes],
) -> tuple[dict[str, Any], list[tuple[str, RecordError]]]: ...
def decode(name: str, data: bytes) -> dict[str, Any]: ...

class JSONEncoder:
    ensure_ascii: bool
    def __init__(
        self, *, ensure_ascii: bool = True, check_circular: bool = True
    ) -> None: ...
    def encode(self, obj: Any) -> str: ...
    def standard(self) -> json.JSONEncoder: ...
