"""The pure-Python peer: the list records decoded and encoded with struct.

What a careful Python programmer writes without an extension module: one
pass over the bytes with precompiled structs, names cut at their NUL,
records as tuples in a dict.  The benchmarks check that it reads the bytes
our codecs write and writes the same bytes back, so the two are timed on
the same work.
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
