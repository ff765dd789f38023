from collections.abc import Callable
from typing import Final

from varnel.dcerpc import security

from dosxattr_cli.cli import Output

CONTENT: Final[bytes]
STREAM: Final[str]
STREAM_DATA: Final[bytes]
SDDL: Final[str]

def now_nttime() -> int: ...
def sample_descriptor() -> security.descriptor: ...
def build(when: int) -> dict[str, bytes]: ...
def run(out: Output, show: Callable[[list[str], Output], None]) -> int: ...
