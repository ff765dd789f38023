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
DESCRIPTOR_PARTS: Final[tuple[str, ...]]
decoder: Callable[[str, bytes], dict[str, Any]] | None
ACE_TYPES: Final[_BitTable]
ACE_FLAGS: Final[_BitTable]
FILE_RIGHTS: Final[_BitTable]
ACCESS_MASK: Final[_BitTable]
# (name, kind, detail) of a record's fields, as the binding lists them.
_Fields: TypeAlias = tuple[tuple[str, str, Any], ...]
DOSINFO_FIELDS: Final[dict[int, _Fields]]
HASH_FIELDS: Final[dict[int, _Fields]]
LEVELS_WITH_VALID_FLAGS: Final[tuple[int, ...]]

def brief(value: object, limit: int = 60) -> str: ...

class RecordError(Exception):
    text: str
    code: int | None
    def __init__(self, text: str, code: int | None = None) -> None: ...

def named_constants(
    module: ModuleType, prefix: str
) -> tuple[tuple[str, int], ...]: ...
def describe_failure(exc: BaseException) -> RecordError: ...
def binding_fields(
    cls: type, named: Mapping[str, tuple[str, Any]] | None = None
) -> _Fields: ...
def bit_names(value: int, table: _BitTable) -> list[str]: ...
def nttime(when: datetime.datetime) -> int: ...
def parse_time(text: str) -> int: ...
def level_text(version: int) -> str: ...
def text_form(name: str, data: bytes | None) -> tuple[str, bool] | None: ...
def decode_text_form(name: str, text: str, final_nul: bool) -> _Decoded: ...
def ndr_print(
    name: str, data: bytes, escape: Callable[[str], str]
) -> list[str]: ...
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
ROLES: Final[tuple[str, str, str, str]]
SDDL_CONTROL: Final[int]
ENCODERS: Final[dict[str, Callable[[str, Mapping[str, Any]], bytes]]]
SACL_ACE_TYPES: Final[frozenset[int]]

def role(name: str) -> str | None: ...
def bits_from_names(names: list[str], table: _BitTable, what: str) -> int: ...
def encode_text_form(name: str, form: Mapping[str, Any]) -> bytes: ...
def encode_dos(name: str, form: Mapping[str, Any]) -> bytes: ...
def encode_list(
    name: str, form: Mapping[str, Any], cls: type[xattr.DosEAs | xattr.DosStreams]
) -> bytes: ...
def encode_eas(name: str, form: Mapping[str, Any]) -> bytes: ...
def encode_streams(name: str, form: Mapping[str, Any]) -> bytes: ...
def encode_descriptor(
    form: Mapping[str, Any] | None, what: str
) -> security.descriptor | None: ...
def encode_ntacl(name: str, form: Mapping[str, Any]) -> bytes: ...
def encode(name: str, form: Mapping[str, Any]) -> bytes: ...
def parse_ace(
    text: str, domain: security.dom_sid | None = None
) -> security.ace: ...
def edit_descriptor(
    sd: security.descriptor,
    edits: list[tuple[str, Any]],
) -> int: ...
def stored_descriptor(data: bytes) -> security.descriptor: ...
def ntacl_of(sd: security.descriptor) -> bytes: ...
