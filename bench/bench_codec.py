"""Decoding and encoding records from Python, against the floor and a peer.

1. A DosAttrib at level 3 (48 bytes): a new object, __ndr_unpack__ and a
   read of all seven fields of its info, against struct.unpack_from of the
   same layout on the same bytes, handing out the same seven values (the
   floor of any decoder reachable from Python), the two timed in turns.
   Goal: at most 1.7 times.
2. A DosEAs with 100 entries (about 7 KB): __ndr_pack__ and __ndr_unpack__
   against the pure-Python peer of peers.py (struct, one pass) on the same
   bytes.  Goal: at least 10 times faster.

The floor of the DosEAs rows is copying the same bytes (any decoder or
encoder that keeps them copies them once).  With BENCH_BASELINE_PYTHON
naming an interpreter that has another build of the package installed
(the code before a change), its rows are measured in the same run and
shown first.

Run: python bench/bench_codec.py.  Prints a Markdown table.
"""
import json
import os
import platform
import struct
import subprocess
import sys
import timeit

import xattr
from report import best_pair, cpu_name, load_samples
from peers import CODECS, PEER

samples = load_samples()

REPEAT = 7


def best(stmt, number, **names):
    """Best time per call, in seconds, over REPEAT runs."""
    timer = timeit.Timer(stmt, globals=names)
    return min(timer.repeat(REPEAT, number)) / number


def dosattrib_bytes():
    return samples.example_dosattrib().__ndr_pack__()


def doseas(n):
    return samples.make_eas((f"user.attribute.{i:04d}",
                             bytes(range(i % 40, i % 40 + 40)))
                            for i in range(n))


LAYOUT = struct.Struct("<HHIIIQQQQ")


def decode_ours(data):
    rec = xattr.DosAttrib()
    rec.__ndr_unpack__(data)
    i = rec.info
    return (i.valid_flags, i.attrib, i.ea_size, i.size, i.alloc_size,
            i.create_time, i.change_time)


def decode_floor(data):
    return LAYOUT.unpack_from(data)[2:]


def measure():
    rows = []
    data = dosattrib_bytes()
    assert decode_ours(data) == decode_floor(data)
    ours, floor = best_pair("decode_ours(data)", "decode_floor(data)", 20000, REPEAT,
                            decode_ours=decode_ours,
                            decode_floor=decode_floor, data=data)
    rows.append(("DosAttrib level 3: unpack and read 7 fields",
                 ours, floor, "struct.unpack_from", "<= 1.7"))

    rec = doseas(100)
    blob = rec.__ndr_pack__()
    pack = best("rec.__ndr_pack__()", 2000, rec=rec)
    unpack = best("xattr.DosEAs().__ndr_unpack__(blob)", 2000, xattr=xattr,
                  blob=blob)
    copy = best("bytes(memoryview(blob))", 2000, blob=blob)
    peer_decode, peer_encode = CODECS["DosEAs"]
    peer_rec = peer_decode(blob)
    assert peer_rec["num_eas"] == 100 and peer_encode(peer_rec) == blob
    peer_unpack = best("peer_decode(blob)", 200, peer_decode=peer_decode,
                       blob=blob)
    peer_pack = best("peer_encode(peer_rec)", 200, peer_encode=peer_encode,
                     peer_rec=peer_rec)
    for op, t, peer in (("unpack", unpack, peer_unpack),
                        ("pack", pack, peer_pack)):
        name = f"DosEAs, 100 entries ({len(blob)} bytes): {op}"
        rows.append((name, t, peer, PEER, ">= 10x faster"))
        rows.append((f"{name}, against the floor", t, copy,
                     "copying the bytes", ""))
    return rows


def main():
    if sys.argv[1:] == ["--measure"]:
        print(json.dumps(measure()))
        return 0
    baseline = os.environ.get("BENCH_BASELINE_PYTHON")
    before = []
    if baseline:
        out = subprocess.run([baseline, os.path.abspath(__file__),
                              "--measure"], check=True, capture_output=True,
                             text=True, cwd=os.path.dirname(__file__)).stdout
        before = [(f"before: {name}", *rest)
                  for name, *rest in json.loads(out)]
    rows = before + measure()

    cpu = cpu_name()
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
