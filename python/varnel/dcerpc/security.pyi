# Types of the varnel.dcerpc.security extension module.
from typing import ClassVar, Final, Self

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
    def __eq__(self, other: object, /) -> bool: ...
    def __ne__(self, other: object, /) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]

class acl(BaseObject):
    revision: int
    aces: list[ace]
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
    def __eq__(self, other: object, /) -> bool: ...
    def __ne__(self, other: object, /) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]
