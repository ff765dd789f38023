"""Decoding and encoding records from Python, against the floor and a peer.

1. A DosAttrib at level 3 (48 bytes): a new object, __ndr_unpack__ and a
   read of all seven fields of its info, against struct.unpack_from of the
   same layout on the same bytes (the floor of any decoder reachable from
   Python).  Goal: at most 4 times.
2. A DosEAs with 100 entries (about 7 KB): __ndr_pack__ and __ndr_unpack__
   against the pure-Python peer of peers.py (struct, one pass) on the same
   bytes.  Goal: at least 10 times faster.

Run: python bench/bench_codec.py.  Prints a Markdown table.
"""
import platform
import struct
import sys
import timeit

import xattr
from peers import CODECS, PEER

REPEAT = 7


def best(stmt, number, **names):
    """Best time per call, in seconds, over REPEAT runs."""
    timer = timeit.Timer(stmt, globals=names)
    return min(timer.repeat(REPEAT, number)) / number


def dosattrib_bytes():
    info = xattr.DosInfo3()
    info.valid_flags = 0x11
    info.attrib = 0x20
    info.size = 0x0102030405060708
    info.alloc_size = 4096
    info.create_time = 0x01D0000000000000
    rec = xattr.DosAttrib()
    rec.version = 3
    rec.info = info
    return rec.__ndr_pack__()


def doseas(n):
    rec = xattr.DosEAs()
    items = []
    for i in range(n):
        ea = xattr.EA()
        ea.name = f"user.attribute.{i:04d}"
        ea.value = bytes(range(i % 40, i % 40 + 40))
        items.append(ea)
    rec.eas = items
    rec.num_eas = n
    return rec


LAYOUT = struct.Struct("<HHIIIQQQQ")


def decode_ours(data):
    rec = xattr.DosAttrib()
    rec.__ndr_unpack__(data)
    i = rec.info
    return (i.valid_flags, i.attrib, i.ea_size, i.size, i.alloc_size,
            i.create_time, i.change_time)


def decode_floor(data):
    return LAYOUT.unpack_from(data)[2:]


def main():
    rows = []
    data = dosattrib_bytes()
    assert decode_ours(data) == decode_floor(data)
    ours = best("decode_ours(data)", 20000, decode_ours=decode_ours,
                data=data)
    floor = best("decode_floor(data)", 20000, decode_floor=decode_floor,
                 data=data)
    rows.append(("DosAttrib level 3: unpack and read 7 fields",
                 ours, floor, "struct.unpack_from", "<= 4"))

    rec = doseas(100)
    blob = rec.__ndr_pack__()
    target = xattr.DosEAs()
    pack = best("rec.__ndr_pack__()", 2000, rec=rec)
    unpack = best("xattr.DosEAs().__ndr_unpack__(blob)", 2000, xattr=xattr,
                  blob=blob)
    peer_decode, peer_encode = CODECS["DosEAs"]
    peer_rec = peer_decode(blob)
    assert peer_rec["num_eas"] == 100 and peer_encode(peer_rec) == blob
    peer_unpack = best("peer_decode(blob)", 200, peer_decode=peer_decode,
                       blob=blob)
    peer_pack = best("peer_encode(peer_rec)", 200, peer_encode=peer_encode,
                     peer_rec=peer_rec)
    rows.append((f"DosEAs, 100 entries ({len(blob)} bytes): unpack",
                 unpack, peer_unpack, PEER, ">= 10x faster"))
    rows.append((f"DosEAs, 100 entries ({len(blob)} bytes): pack",
                 pack, peer_pack, PEER, ">= 10x faster"))
    target.__ndr_unpack__(blob)

    cpu = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as f:
            cpu = next(line.split(":", 1)[1].strip() for line in f
                       if line.startswith("model name"))
    except (OSError, StopIteration):
        pass
    print(f"Python {platform.python_version()}, {cpu}")
    print()
    print("| operation | ours | reference | reference time | ratio "
          "(ours / reference) | goal |")
    print("|---|---|---|---|---|---|")
    for name, t_ours, t_ref, ref, goal in rows:
        print(f"| {name} | {t_ours * 1e6:.2f} us | {ref} | "
              f"{t_ref * 1e6:.2f} us | {t_ours / t_ref:.3f} "
              f"({t_ref / t_ours:.0f}x faster) | {goal} |"
              if t_ours < t_ref else
              f"| {name} | {t_ours * 1e6:.2f} us | {ref} | "
              f"{t_ref * 1e6:.2f} us | {t_ours / t_ref:.2f} | {goal} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
