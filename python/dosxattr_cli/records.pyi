import datetime
from collections.abc import Callable, Mapping
from types import ModuleType
from typing import Any, Final, TypeAlias

import xattr
from varnel.dcerpc import security

# A decoded record: a tree of dicts, lists, ints and strs, as JSON shows it.
_Decoded: TypeAlias = dict[str, Any]
_BitTable: TypeAlias = tuple[tuple[str, int], ...]
_Record: TypeAlias = (
    xattr.DOSATTRIB | xattr.DosAttrib | xattr.DosEAs | xattr.DosStreams
    | xattr.NTACL
)
_DosInfo: TypeAlias = (
    xattr.DosInfoFFFFCompat | xattr.DosInfo1 | xattr.DosInfo2Old
    | xattr.DosInfo3 | xattr.DosInfo4 | xattr.DosInfo5
)

DOS_NAMES: Final[tuple[str, str]]
EAS_NAME: Final[str]
STREAMS_NAME: Final[str]
STREAM_PREFIX: Final[str]
NTACL_NAME: Final[str]
RECORD_CLASSES: Final[dict[str, type[_Record]]]
ATTRIBUTES: Final[tuple[tuple[str, int, str | None], ...]]
ATTRIBUTE_BITS: Final[_BitTable]
VALID_FLAGS: Final[_BitTable]
STREAM_FLAGS: Final[_BitTable]
SD_CONTROL: Final[_BitTable]
HASH_TYPES: Final[dict[int, str]]
DOSINFO_FIELDS: Final[dict[int, tuple[tuple[str, str], ...]]]
NTTIME_EPOCH: Final[datetime.datetime]
DECODERS: Final[dict[str, Callable[[str, bytes], _Decoded]]]
LEVELS_WITH_VALID_FLAGS: Final[tuple[int, ...]]

class RecordError(Exception):
    text: str
    code: int | None
    def __init__(self, text: str, code: int | None = None) -> None: ...

def named_constants(
    module: ModuleType, prefix: str
) -> tuple[tuple[str, int], ...]: ...
def describe_failure(exc: BaseException) -> RecordError: ...
def bit_names(value: int, table: _BitTable) -> list[str]: ...
def nttime(when: datetime.datetime) -> int: ...
def nttime_text(ticks: int) -> str | None: ...
def parse_time(text: str) -> int: ...
def data_value(value: bytes) -> dict[str, int | str]: ...
def level_text(version: int) -> str: ...
def dos_info(version: int, info: _DosInfo) -> _Decoded: ...
def decode_dos(name: str, data: bytes) -> _Decoded: ...
def decode_eas(name: str, data: bytes) -> _Decoded: ...
def decode_streams(name: str, data: bytes) -> _Decoded: ...
def descriptor(sd: security.descriptor | None) -> _Decoded | None: ...
def decode_ntacl(name: str, data: bytes) -> _Decoded: ...
def wanted(name: str) -> bool: ...
def decode_all(
    blobs: Mapping[str, bytes],
) -> tuple[_Decoded, list[tuple[str, RecordError]]]: ...
def ndr_print(name: str, data: bytes) -> str: ...
def change_dos(
    name: str | None,
    data: bytes | None,
    set_mask: int,
    clear_mask: int,
    create_time: int | None,
    is_dir: bool,
) -> tuple[str, bytes]: ...
def domain_sid(text: str) -> security.dom_sid: ...
def ntacl_from_sddl(
    text: str, domain: security.dom_sid | None = None
) -> bytes: ...
