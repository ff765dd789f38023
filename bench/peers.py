"""The pure-Python peer: the records declared for impacket's NDR engine.

Both declarations decode the bytes our codecs write (and the benchmarks
check that they do) so the two engines are timed on the same bytes.
"""


def impacket_types():
    """{"DosEAs": class, "DosStreams": class}; ImportError without impacket."""
    from impacket.dcerpc.v5.dtypes import LPSTR, ULONG, USHORT
    from impacket.dcerpc.v5.ndr import (NDRPOINTER, NDRSTRUCT,
                                        NDRUniConformantArray)

    class ByteArray(NDRUniConformantArray):
        item = "c"

    class PByteArray(NDRPOINTER):
        referent = (("Data", ByteArray),)

    class Blob(NDRSTRUCT):
        structure = (("length", ULONG), ("data", PByteArray))

    class EA(NDRSTRUCT):
        structure = (("name", LPSTR), ("value", Blob))

    class EAArray(NDRUniConformantArray):
        item = EA

    class PEAArray(NDRPOINTER):
        referent = (("Data", EAArray),)

    class DosEAs(NDRSTRUCT):
        structure = (("num_eas", USHORT), ("eas", PEAArray))

    # udlong is aligned to 4 on the wire: two ULONGs, not an 8-aligned hyper
    class Stream(NDRSTRUCT):
        structure = (("flags", ULONG), ("size_lo", ULONG),
                     ("size_hi", ULONG), ("alloc_lo", ULONG),
                     ("alloc_hi", ULONG), ("name", LPSTR))

    class StreamArray(NDRUniConformantArray):
        item = Stream

    class PStreamArray(NDRPOINTER):
        referent = (("Data", StreamArray),)

    class DosStreams(NDRSTRUCT):
        structure = (("num_streams", ULONG), ("streams", PStreamArray))

    return {"DosEAs": DosEAs, "DosStreams": DosStreams}


def unpack(cls, data):
    """Decode `data` (scalars, then the deferred pointees)."""
    rec = cls(isNDR64=False)
    rec.fromStringReferents(data, rec.fromString(data))
    return rec


def pack(rec):
    """Encode `rec` (scalars, then the deferred pointees)."""
    data = rec.getData()
    return data + rec.getDataReferents(len(data))
