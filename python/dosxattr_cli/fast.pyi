from typing import Any

from dosxattr_cli.records import RecordError

PURE: bool

def read(
    path: str | bytes, follow: bool, reopen: bool = False
) -> tuple[dict[str, bytes], list[tuple[str, OSError]]]: ...
def decode_all(
    blobs: dict[str, bytes],
) -> tuple[dict[str, Any], list[tuple[str, RecordError]]]: ...

class JSONEncoder:
    ensure_ascii: bool
    def __init__(
        self, *, ensure_ascii: bool = True, check_circular: bool = True
    ) -> None: ...
    def encode(self, obj: Any) -> str: ...
