# Types of the xattr extension module.
#
# Integer fields read and take int (bool included) within their width;
# string fields take str or bytes and read str, or None while unset.  A
# container's `info` is the arm that its `version` selects at the moment
# of the access: narrow it with isinstance.
from typing import Final, TypeAlias, TypedDict, Unpack, overload

from _typeshed import ReadOnlyBuffer

from memtree import BaseObject, GenericObject
from varnel.dcerpc.security import descriptor

XATTR_DOSATTRIB_NAME: Final = "user.DosAttrib"
XATTR_DOSATTRIB_NAME_ZQ: Final = "user.DOSATTRIB"
XATTR_DOSATTRIB_ESTIMATED_SIZE: Final = 64
XATTR_DOSEAS_NAME: Final = "user.DosEAs"
XATTR_DOSSTREAMS_NAME: Final = "user.DosStreams"
XATTR_STREAM_FLAG_INTERNAL: Final = 1
XATTR_DOSSTREAM_PREFIX: Final = "user.DosStream."
XATTR_MAX_STREAM_SIZE: Final = 16384
XATTR_MAX_STREAM_SIZE_KVS: Final = 1048576
XATTR_NTACL_NAME: Final = "security.NTACL"
XATTR_SD_HASH_SIZE: Final = 64
XATTR_SD_HASH_TYPE_NONE: Final = 0
XATTR_SD_HASH_TYPE_SHA256: Final = 1
XATTR_DOSINFO_ATTRIB: Final = 1
XATTR_DOSINFO_EA_SIZE: Final = 2
XATTR_DOSINFO_SIZE: Final = 4
XATTR_DOSINFO_ALLOC_SIZE: Final = 8
XATTR_DOSINFO_CREATE_TIME: Final = 16
XATTR_DOSINFO_CHANGE_TIME: Final = 32
XATTR_DOSINFO_ITIME: Final = 64

# The NDR blob methods of the nine top-level records.  Not a class of the
# module: each record derives from BaseObject directly.
class _TopLevelRecord(BaseObject):
    def __ndr_pack__(self) -> bytes: ...
    def __ndr_unpack__(
        self, data_blob: ReadOnlyBuffer, allow_remaining: object = False
    ) -> None: ...
    def __ndr_print__(self) -> str: ...

# ------------------------------------------------------------ DOS attributes

class DosInfoFFFFCompat(BaseObject):
    attrib: int

class DosInfo1(BaseObject):
    attrib: int
    ea_size: int
    size: int
    alloc_size: int
    create_time: int
    change_time: int

class DosInfo2Old(BaseObject):
    flags: int
    attrib: int
    ea_size: int
    size: int
    alloc_size: int
    create_time: int
    change_time: int
    write_time: int
    @property
    def name(self) -> str | None: ...
    @name.setter
    def name(self, value: str | bytes) -> None: ...

class DosInfo3(BaseObject):
    valid_flags: int
    attrib: int
    ea_size: int
    size: int
    alloc_size: int
    create_time: int
    change_time: int

class DosInfo4(BaseObject):
    valid_flags: int
    attrib: int
    itime: int
    create_time: int

class DosInfo5(BaseObject):
    valid_flags: int
    attrib: int
    create_time: int

_DosInfoArm: TypeAlias = (
    DosInfoFFFFCompat | DosInfo1 | DosInfo2Old | DosInfo3 | DosInfo4 | DosInfo5
)

# `in` is a keyword of Python: by name it is passed only as **{"in": ...}.
_DosInfoExportIn = TypedDict("_DosInfoExportIn", {"in": _DosInfoArm})
_UnionIn = TypedDict("_UnionIn", {"in": BaseObject})

# Never instantiated: calling the class raises TypeError.
class DosInfo(BaseObject):
    @overload
    @classmethod
    def __import__(
        cls, mem_ctx: BaseObject, level: int, in_: BaseObject, /
    ) -> _DosInfoArm: ...
    @overload
    @classmethod
    def __import__(
        cls, mem_ctx: BaseObject, level: int, **kwargs: Unpack[_UnionIn]
    ) -> _DosInfoArm: ...
    @overload
    @classmethod
    def __export__(
        cls, mem_ctx: BaseObject, level: int, in_: _DosInfoArm, /
    ) -> GenericObject: ...
    @overload
    @classmethod
    def __export__(
        cls,
        mem_ctx: BaseObject,
        level: int,
        **kwargs: Unpack[_DosInfoExportIn],
    ) -> GenericObject: ...

class DosAttrib(_TopLevelRecord):
    version: int
    info: _DosInfoArm

class DOSATTRIB(_TopLevelRecord):
    @property
    def attrib_hex(self) -> str | None: ...
    @attrib_hex.setter
    def attrib_hex(self, value: str | bytes) -> None: ...
    version: int
    info: _DosInfoArm

# --------------------------------------------- extended attributes, streams

class EA(BaseObject):
    @property
    def name(self) -> str | None: ...
    @name.setter
    def name(self, value: str | bytes) -> None: ...
    value: bytes

class DosEAs(_TopLevelRecord):
    num_eas: int
    eas: list[EA] | None

class kvs_xattrs(_TopLevelRecord):
    num_eas: int
    eas: list[EA]

class DosStream(BaseObject):
    flags: int
    size: int
    alloc_size: int
    @property
    def name(self) -> str | None: ...
    @name.setter
    def name(self, value: str | bytes) -> None: ...

class DosStreams(_TopLevelRecord):
    num_streams: int
    streams: list[DosStream] | None

# ------------------------------------------------------------------ NT ACLs

class security_descriptor_hash_v2(_TopLevelRecord):
    sd: descriptor | None
    hash: list[int]  # 16 bytes

class security_descriptor_hash_v3(_TopLevelRecord):
    sd: descriptor | None
    hash_type: int
    hash: list[int]  # XATTR_SD_HASH_SIZE bytes

class security_descriptor_hash_v4(_TopLevelRecord):
    sd: descriptor | None
    hash_type: int
    hash: list[int]  # XATTR_SD_HASH_SIZE bytes
    @property
    def description(self) -> str | None: ...
    @description.setter
    def description(self, value: str | bytes) -> None: ...
    time: int
    sys_acl_hash: list[int]  # XATTR_SD_HASH_SIZE bytes

_NTACLArm: TypeAlias = (
    descriptor
    | security_descriptor_hash_v2
    | security_descriptor_hash_v3
    | security_descriptor_hash_v4
    | None
)

_NTACLExportIn = TypedDict("_NTACLExportIn", {"in": _NTACLArm})

# Never instantiated: calling the class raises TypeError.
class NTACL_Info(BaseObject):
    @overload
    @classmethod
    def __import__(
        cls, mem_ctx: BaseObject, level: int, in_: BaseObject, /
    ) -> _NTACLArm: ...
    @overload
    @classmethod
    def __import__(
        cls, mem_ctx: BaseObject, level: int, **kwargs: Unpack[_UnionIn]
    ) -> _NTACLArm: ...
    @overload
    @classmethod
    def __export__(
        cls, mem_ctx: BaseObject, level: int, in_: _NTACLArm, /
    ) -> GenericObject: ...
    @overload
    @classmethod
    def __export__(
        cls,
        mem_ctx: BaseObject,
        level: int,
        **kwargs: Unpack[_NTACLExportIn],
    ) -> GenericObject: ...

class NTACL(_TopLevelRecord):
    version: int
    info: _NTACLArm
    def dump(self) -> None: ...

class sys_acl_hash_wrapper(BaseObject):
    acl_as_blob: bytes
    owner: int
    group: int
    mode: int
