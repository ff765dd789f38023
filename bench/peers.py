"""The pure-Python peers: the list records decoded and encoded with struct,
and what a security descriptor means, computed over tuples.

What a careful Python programmer writes without an extension module: one
pass over the bytes with precompiled structs, names cut at their NUL,
records as tuples in a dict; for descriptors, the access check's ordered
walk and the inheritance table over ACEs taken out beforehand as
(type, flags, mask, sid text) tuples.  The benchmarks check that each peer
gives what ours gives on the same input, so the two are timed on the same
work.
"""
import struct

_HEAD_EAS = struct.Struct("<H2xI")    # num_eas, pad, referent of the array
_HEAD_STREAMS = struct.Struct("<II")  # num_streams, referent of the array
_U32 = struct.Struct("<I")
_STREAM = struct.Struct("<IQQ")       # flags, size, alloc_size (aligned to 4)
_REFERENT = 0x00020000


def _name(data, pos):
    """The in-line text at pos and the offset after its NUL."""
    end = data.index(b"\0", pos)
    return data[pos:end].decode("utf-8"), end + 1


def decode_doseas(data):
    num, ref = _HEAD_EAS.unpack_from(data, 0)
    if not ref:
        return {"num_eas": num, "eas": None}
    (count,) = _U32.unpack_from(data, 8)
    if count != num:
        raise ValueError("array size differs from num_eas")
    pos, eas = 12, []
    for _ in range(num):
        name, pos = _name(data, pos)
        pos += -pos & 3
        (length,) = _U32.unpack_from(data, pos)
        pos += 4
        value = data[pos:pos + length]
        if len(value) != length:
            raise ValueError("value beyond the input")
        pos += length + (-(pos + length) & 3)
        eas.append((name, value))
    return {"num_eas": num, "eas": eas}


def encode_doseas(rec):
    eas = rec["eas"]
    out = bytearray(_HEAD_EAS.pack(rec["num_eas"],
                                   _REFERENT if eas is not None else 0))
    if eas is not None:
        out += _U32.pack(len(eas))
        for name, value in eas:
            out += name.encode("utf-8") + b"\0"
            out += bytes(-len(out) & 3)
            out += _U32.pack(len(value)) + value
            out += bytes(-len(out) & 3)
    return bytes(out)


def decode_dosstreams(data):
    num, ref = _HEAD_STREAMS.unpack_from(data, 0)
    if not ref:
        return {"num_streams": num, "streams": None}
    (count,) = _U32.unpack_from(data, 8)
    if count != num:
        raise ValueError("array size differs from num_streams")
    pos, streams = 12, []
    for _ in range(num):
        flags, size, alloc_size = _STREAM.unpack_from(data, pos)
        name, pos = _name(data, pos + 20)
        pos += -pos & 3
        streams.append((flags, size, alloc_size, name))
    return {"num_streams": num, "streams": streams}


def encode_dosstreams(rec):
    streams = rec["streams"]
    out = bytearray(_HEAD_STREAMS.pack(
        rec["num_streams"], _REFERENT if streams is not None else 0))
    if streams is not None:
        out += _U32.pack(len(streams))
        for flags, size, alloc_size, name in streams:
            out += _STREAM.pack(flags, size, alloc_size)
            out += name.encode("utf-8") + b"\0"
            out += bytes(-len(out) & 3)
    return bytes(out)


PEER = "pure Python (struct)"
CODECS = {
    "DosEAs": (decode_doseas, encode_doseas),
    "DosStreams": (decode_dosstreams, encode_dosstreams),
}


# ---------------------------------------------------------------------
# Security descriptors: the access check and a new object's ACEs.

_GENERIC = ((0x80000000, 0x00120089), (0x40000000, 0x00120116),
            (0x20000000, 0x001200A0), (0x10000000, 0x001F01FF))
_MAXIMUM_ALLOWED = 0x02000000
_SYSTEM_SECURITY = 0x01000000
_ACE_RIGHTS = 0x0CFFFFFF       # neither generic nor a request flag
_OWNER_BITS = 0x00060000       # READ_CONTROL, WRITE_DAC
_WRITE_OWNER = 0x00080000
_FILE_ALL = 0x001F01FF
_ALLOW, _DENY, _ALLOW_CALLBACK, _DENY_CALLBACK = 0x00, 0x01, 0x09, 0x0A
_OI, _CI, _NP, _IO, _ID = 0x01, 0x02, 0x04, 0x08, 0x10
_AUDIT_FLAGS = 0xC0
_OWNER_RIGHTS = "S-1-3-4"
_CREATOR_OWNER, _CREATOR_GROUP = "S-1-3-0", "S-1-3-1"


def map_generic(mask):
    out = mask & 0x0FFFFFFF
    for generic, specific in _GENERIC:
        if mask & generic:
            out |= specific
    return out


def access_check(owner, dacl, sids, desired, deny_only=frozenset(),
                 privileges=frozenset()):
    """The rights granted, or 0.  dacl: None (no DACL) or a list of ACE
    tuples; sids: the token's enabled SID texts; conditions of callback
    ACEs count as unknown."""
    maximum = bool(desired & _MAXIMUM_ALLOWED)
    remaining = map_generic(desired) & ~_MAXIMUM_ALLOWED
    asked = remaining
    granted = 0
    if remaining & _SYSTEM_SECURITY:
        if "SeSecurityPrivilege" not in privileges:
            return 0
        granted |= _SYSTEM_SECURITY
        remaining &= ~_SYSTEM_SECURITY
        if not remaining and not maximum:
            return asked
    if ((maximum or remaining & _WRITE_OWNER)
            and "SeTakeOwnershipPrivilege" in privileges):
        granted |= _WRITE_OWNER
        remaining &= ~_WRITE_OWNER
    is_owner = owner in sids
    owner_rights = dacl is not None and any(
        sid == _OWNER_RIGHTS and not flags & _IO
        for _, flags, _, sid in dacl)
    if is_owner and not owner_rights and (maximum or remaining & _OWNER_BITS):
        granted |= _OWNER_BITS
        remaining &= ~_OWNER_BITS
    if dacl is None:
        return granted | _FILE_ALL | asked if maximum else asked
    allowed, denied = granted, 0
    for type_, flags, mask, sid in dacl:
        if flags & _IO:
            continue
        if type_ == _ALLOW:
            allow = True
        elif type_ in (_DENY, _DENY_CALLBACK):
            allow = False
        else:   # an allow-callback whose condition is unknown, object ACEs
            continue
        mask &= _ACE_RIGHTS
        if not mask:
            continue
        if sid == _OWNER_RIGHTS:
            match = is_owner or (not allow and owner in deny_only)
        else:
            match = sid in sids or (not allow and sid in deny_only)
        if not match:
            continue
        if maximum:
            if allow:
                allowed |= mask & ~denied
            else:
                denied |= mask & ~allowed
        elif allow:
            remaining &= ~mask
            if not remaining:
                return asked
        elif remaining & mask:
            return 0
    if maximum:
        if not allowed or remaining & ~allowed:
            return 0
        return allowed | asked
    return asked if not remaining else 0


def inherited_aces(parent, is_directory, owner, group):
    """The ACE tuples a new file or directory receives from its parent's
    ACE tuples."""
    out = []
    for type_, flags, mask, sid in parent:
        if not flags & (_OI | _CI):
            continue
        effective = (type_, _ID | (flags & _AUDIT_FLAGS), map_generic(mask),
                     owner if sid == _CREATOR_OWNER else
                     group if sid == _CREATOR_GROUP else sid)
        copy = (type_, flags | _IO | _ID, mask, sid)
        if not is_directory:
            if flags & _OI:
                out.append(effective)
        elif flags & _CI:
            if flags & _NP:
                out.append(effective)
            elif (not flags & _IO and not mask & 0xF0000000
                  and sid not in (_CREATOR_OWNER, _CREATOR_GROUP)):
                out.append((type_, flags | _ID, mask, sid))
            else:
                out.append(effective)
                out.append(copy)
        elif not flags & _NP:
            out.append(copy)
    return out
