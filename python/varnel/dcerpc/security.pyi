# Types of the varnel.dcerpc.security extension module.
from collections.abc import Iterable
from typing import ClassVar, Final, Self, TypeAlias, final

from _typeshed import ReadOnlyBuffer

from memtree import BaseObject

# The control bits of descriptor.type.
SEC_DESC_OWNER_DEFAULTED: Final = 0x0001
SEC_DESC_GROUP_DEFAULTED: Final = 0x0002
SEC_DESC_DACL_PRESENT: Final = 0x0004
SEC_DESC_DACL_DEFAULTED: Final = 0x0008
SEC_DESC_SACL_PRESENT: Final = 0x0010
SEC_DESC_SACL_DEFAULTED: Final = 0x0020
SEC_DESC_DACL_TRUSTED: Final = 0x0040
SEC_DESC_SERVER_SECURITY: Final = 0x0080
SEC_DESC_DACL_AUTO_INHERIT_REQ: Final = 0x0100
SEC_DESC_SACL_AUTO_INHERIT_REQ: Final = 0x0200
SEC_DESC_DACL_AUTO_INHERITED: Final = 0x0400
SEC_DESC_SACL_AUTO_INHERITED: Final = 0x0800
SEC_DESC_DACL_PROTECTED: Final = 0x1000
SEC_DESC_SACL_PROTECTED: Final = 0x2000
SEC_DESC_RM_CONTROL_VALID: Final = 0x4000
SEC_DESC_SELF_RELATIVE: Final = 0x8000

# Access rights.
SEC_FILE_READ_DATA: Final = 0x00000001
SEC_FILE_WRITE_DATA: Final = 0x00000002
SEC_FILE_APPEND_DATA: Final = 0x00000004
SEC_FILE_READ_EA: Final = 0x00000008
SEC_FILE_WRITE_EA: Final = 0x00000010
SEC_FILE_EXECUTE: Final = 0x00000020
SEC_DIR_DELETE_CHILD: Final = 0x00000040
SEC_FILE_READ_ATTRIBUTE: Final = 0x00000080
SEC_FILE_WRITE_ATTRIBUTE: Final = 0x00000100
SEC_STD_DELETE: Final = 0x00010000
SEC_STD_READ_CONTROL: Final = 0x00020000
SEC_STD_WRITE_DAC: Final = 0x00040000
SEC_STD_WRITE_OWNER: Final = 0x00080000
SEC_STD_SYNCHRONIZE: Final = 0x00100000
SEC_FLAG_SYSTEM_SECURITY: Final = 0x01000000
SEC_FLAG_MAXIMUM_ALLOWED: Final = 0x02000000
SEC_GENERIC_ALL: Final = 0x10000000
SEC_GENERIC_EXECUTE: Final = 0x20000000
SEC_GENERIC_WRITE: Final = 0x40000000
SEC_GENERIC_READ: Final = 0x80000000
# What the generic rights stand for on files and directories.
SEC_FILE_GENERIC_READ: Final = 0x00120089
SEC_FILE_GENERIC_WRITE: Final = 0x00120116
SEC_FILE_GENERIC_EXECUTE: Final = 0x001200A0
SEC_FILE_ALL: Final = 0x001F01FF

# ACE types.
SEC_ACE_TYPE_ACCESS_ALLOWED: Final = 0x00
SEC_ACE_TYPE_ACCESS_DENIED: Final = 0x01
SEC_ACE_TYPE_SYSTEM_AUDIT: Final = 0x02
SEC_ACE_TYPE_SYSTEM_ALARM: Final = 0x03
SEC_ACE_TYPE_ACCESS_ALLOWED_COMPOUND: Final = 0x04
SEC_ACE_TYPE_ACCESS_ALLOWED_OBJECT: Final = 0x05
SEC_ACE_TYPE_ACCESS_DENIED_OBJECT: Final = 0x06
SEC_ACE_TYPE_SYSTEM_AUDIT_OBJECT: Final = 0x07
SEC_ACE_TYPE_SYSTEM_ALARM_OBJECT: Final = 0x08
SEC_ACE_TYPE_ACCESS_ALLOWED_CALLBACK: Final = 0x09
SEC_ACE_TYPE_ACCESS_DENIED_CALLBACK: Final = 0x0A
SEC_ACE_TYPE_ACCESS_ALLOWED_CALLBACK_OBJECT: Final = 0x0B
SEC_ACE_TYPE_ACCESS_DENIED_CALLBACK_OBJECT: Final = 0x0C
SEC_ACE_TYPE_SYSTEM_AUDIT_CALLBACK: Final = 0x0D
SEC_ACE_TYPE_SYSTEM_ALARM_CALLBACK: Final = 0x0E
SEC_ACE_TYPE_SYSTEM_AUDIT_CALLBACK_OBJECT: Final = 0x0F
SEC_ACE_TYPE_SYSTEM_ALARM_CALLBACK_OBJECT: Final = 0x10
SEC_ACE_TYPE_SYSTEM_MANDATORY_LABEL: Final = 0x11
SEC_ACE_TYPE_SYSTEM_RESOURCE_ATTRIBUTE: Final = 0x12
SEC_ACE_TYPE_SYSTEM_SCOPED_POLICY_ID: Final = 0x13

# ACE flags.
SEC_ACE_FLAG_OBJECT_INHERIT: Final = 0x01
SEC_ACE_FLAG_CONTAINER_INHERIT: Final = 0x02
SEC_ACE_FLAG_NO_PROPAGATE_INHERIT: Final = 0x04
SEC_ACE_FLAG_INHERIT_ONLY: Final = 0x08
SEC_ACE_FLAG_INHERITED_ACE: Final = 0x10
SEC_ACE_FLAG_SUCCESSFUL_ACCESS: Final = 0x40
SEC_ACE_FLAG_FAILED_ACCESS: Final = 0x80

# Claim value types, and the flag that makes string comparisons exact.
CLAIM_TYPE_INT64: Final = 0x0001
CLAIM_TYPE_UINT64: Final = 0x0002
CLAIM_TYPE_STRING: Final = 0x0003
CLAIM_TYPE_SID: Final = 0x0005
CLAIM_TYPE_BOOLEAN: Final = 0x0006
CLAIM_TYPE_OCTET_STRING: Final = 0x0010
CLAIM_FLAG_CASE_SENSITIVE: Final = 0x0002

# A claim value as Python gives it.
_ClaimValue: TypeAlias = int | bool | str | bytes | dom_sid

# Each generic right replaced by the file rights it stands for.
def map_generic(mask: int, /) -> int: ...

class dom_sid(BaseObject):
    # No text, or None, gives the null SID S-0-0.
    def __new__(cls, text: str | None = None) -> Self: ...
    revision: int
    id_auth: int
    sub_auths: list[int]
    def __eq__(self, other: object, /) -> bool: ...
    def __ne__(self, other: object, /) -> bool: ...
    def __hash__(self) -> int: ...

class ace(BaseObject):
    type: int
    flags: int
    access_mask: int
    object_flags: int
    # None while the object_flags bit of the GUID is clear; assigning
    # sets or clears that bit.
    object_type: str | None
    inherited_object_type: str | None
    trustee: dom_sid
    body: bytes
    # A callback ACE's condition as SDDL text; assigning compiles it.
    @property
    def condition(self) -> str | None: ...
    @condition.setter
    def condition(self, value: str | None) -> None: ...
    # An RA ACE's (name, type, flags, values).
    @property
    def resource_attribute(
        self,
    ) -> tuple[str, int, int, tuple[_ClaimValue, ...]] | None: ...
    @resource_attribute.setter
    def resource_attribute(
        self,
        value: tuple[str, int, int, Iterable[_ClaimValue | str]] | None,
    ) -> None: ...
    def __eq__(self, other: object, /) -> bool: ...
    def __ne__(self, other: object, /) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]

class acl(BaseObject):
    revision: int
    aces: list[ace]
    # Explicit denies, explicit object denies, explicit allows, explicit
    # object allows, then inherited ACEs.
    def is_canonical(self) -> bool: ...
    # A stable sort into that order.
    def canonicalize(self) -> None: ...
    def __eq__(self, other: object, /) -> bool: ...
    def __ne__(self, other: object, /) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]

class descriptor(BaseObject):
    revision: int
    sbz1: int
    type: int
    owner_sid: dom_sid | None
    group_sid: dom_sid | None
    sacl: acl | None
    dacl: acl | None
    def __ndr_pack__(self) -> bytes: ...
    def __ndr_unpack__(
        self, data_blob: ReadOnlyBuffer, allow_remaining: object = False
    ) -> None: ...
    def __ndr_print__(self) -> str: ...
    @classmethod
    def from_sddl(
        cls, text: str, domain_sid: dom_sid | None = None
    ) -> Self: ...
    def as_sddl(self, domain_sid: dom_sid | None = None) -> str: ...
    # The rights granted (0: denied); the default asks for all it grants.
    def access_check(
        self, token: token, desired: int = 0x02000000
    ) -> int: ...
    def create_child(
        self,
        is_directory: bool,
        owner: dom_sid | str,
        group: dom_sid | str,
        *,
        creator: descriptor | None = None,
        default_dacl: acl | None = None,
    ) -> descriptor: ...
    def propagated(
        self, parent: descriptor, is_directory: bool
    ) -> descriptor: ...
    def problems(self) -> list[str]: ...
    def __eq__(self, other: object, /) -> bool: ...
    def __ne__(self, other: object, /) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]

@final
class claim:
    # Without type, the values' Python type gives it.
    def __new__(
        cls,
        values: Iterable[_ClaimValue],
        *,
        type: int | None = None,
        flags: int = 0,
    ) -> Self: ...
    @property
    def values(self) -> tuple[_ClaimValue, ...]: ...
    @property
    def type(self) -> int: ...
    @property
    def flags(self) -> int: ...
    def __eq__(self, other: object, /) -> bool: ...
    def __ne__(self, other: object, /) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]

@final
class token:
    # SIDs as dom_sid or SID text; privileges by name.
    def __new__(
        cls,
        user: dom_sid | str,
        groups: Iterable[dom_sid | str] = (),
        *,
        deny_only: Iterable[dom_sid | str] = (),
        privileges: Iterable[str] = (),
        # Claims: name to a claim or to values of one Python type.
        user_claims: dict[str, claim | Iterable[_ClaimValue]] | None = None,
        device_claims: dict[str, claim | Iterable[_ClaimValue]] | None = None,
        device_groups: Iterable[dom_sid | str] = (),
        local_claims: dict[str, claim | Iterable[_ClaimValue]] | None = None,
    ) -> Self: ...
    @property
    def user(self) -> dom_sid: ...
    @property
    def groups(self) -> tuple[dom_sid, ...]: ...
    @property
    def deny_only(self) -> tuple[dom_sid, ...]: ...
    @property
    def privileges(self) -> tuple[str, ...]: ...
    @property
    def user_claims(self) -> dict[str, claim]: ...
    @property
    def device_claims(self) -> dict[str, claim]: ...
    @property
    def local_claims(self) -> dict[str, claim]: ...
    @property
    def device_groups(self) -> tuple[dom_sid, ...]: ...
