from collections.abc import Sequence
from typing import Any

def configure(
    names: tuple[str, str, str, str, str],
    stream_prefix: str,
    attrib_bits: Sequence[tuple[str, int]],
    valid_flags: Sequence[tuple[str, int]],
    stream_flags: Sequence[tuple[str, int]],
    sd_control: Sequence[tuple[str, int]],
    hash_types: dict[int, str],
    ace_types: Sequence[tuple[str, int]],
    ace_flags: Sequence[tuple[str, int]],
    access_mask: Sequence[tuple[str, int]],
    /,
) -> None: ...
def read(
    path: str | bytes, follow: bool, reopen: bool = ..., /
) -> tuple[dict[str, bytes], list[tuple[str, int]]]: ...
def decode_all(
    blobs: dict[str, bytes], /
) -> tuple[dict[str, Any], list[tuple[str, str, int | None]]]: ...
def listing(fd: int, /) -> list[tuple[bytes, bool]]: ...
def json_entry(
    path: bytes, kind: str, blobs: dict[str, bytes], /
) -> str | None: ...
def json_entries(
    dir_fd: int,
    prefix: bytes,
    names: list[bytes],
    device: int | None,
    separator: str,
    /,
) -> list[bytes | int]: ...
def inventory_files(
    dir_fd: int, prefix: bytes, names: list[bytes], device: int | None, /
) -> list[tuple[Any, ...] | int]: ...
def json_text(data: bytes, ascii: bool, /) -> str: ...
def restore_lines(
    lines: list[bytes], start: int, base_fd: int, prefix: bytes, /
) -> int: ...
def attribute(
    fd: int, name: str | bytes, own: bool = ..., /
) -> bytes | None: ...
def die_with_parent() -> None: ...
def open_no_links(path: str | bytes, flags: int, /) -> int: ...
