# Types of the varnel.dcerpc.security extension module.
from typing import ClassVar, Self

from _typeshed import ReadOnlyBuffer

from memtree import BaseObject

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
