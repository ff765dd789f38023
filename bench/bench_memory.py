"""Memory that decoded records keep, against their wire size.

A DosEAs with 100 entries (names "user.attribute.NNNN", 64-byte values:
8,812 bytes on the wire) is decoded 1,000 times into objects that are
kept; the heap the process then holds more than before (glibc's
mallinfo2: every chunk with its malloc overhead), plus the Python objects
themselves, per record, is set against the record's bytes.  Goal: at most
1.5 times.  The floor is the record's own bytes kept as one bytes object.

With BENCH_BASELINE_PYTHON naming an interpreter that has another build
of the package installed (the code before a change), the same decode
under it is shown beside, in the same run.

Run: python bench/bench_memory.py.  Prints a Markdown table.
"""
import ctypes
import gc
import json
import os
import subprocess
import sys

import memtree
import xattr
from report import load_samples

samples = load_samples()

RECORDS = 1000


class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks",
        "fsmblks", "uordblks", "fordblks", "keepcost")]


def heap_in_use():
    libc = ctypes.CDLL(None)
    libc.mallinfo2.restype = MallInfo2
    info = libc.mallinfo2()
    return info.uordblks + info.hblkhd


def doseas(n):
    return samples.make_eas((f"user.attribute.{i:04d}",
                             bytes((i + j) % 256 for j in range(64)))
                            for i in range(n))


def kept(make):
    """Heap and Python bytes per object that make() returns, kept."""
    gc.collect()
    heap0, blocks0 = heap_in_use(), memtree.live_blocks()
    objects = [make() for _ in range(RECORDS)]
    gc.collect()
    heap = (heap_in_use() - heap0) / RECORDS
    blocks = (memtree.live_blocks() - blocks0) / RECORDS
    # Python's own allocator serves objects up to 512 bytes from arenas
    # that mallinfo2 does not see; larger ones are in the heap already.
    python = sys.getsizeof(objects[0])
    python = python if python <= 512 else 0
    del objects
    return heap + python, blocks


def measure():
    """(bytes kept, blocks, wire bytes) of one decoded record."""
    data = doseas(100).__ndr_pack__()

    def decoded():
        rec = xattr.DosEAs()
        rec.__ndr_unpack__(data)
        return rec

    ours, blocks = kept(decoded)
    return ours, blocks, len(data)


def main():
    if sys.argv[1:] == ["--measure"]:
        print(json.dumps(measure()))
        return 0
    rows = []
    baseline = os.environ.get("BENCH_BASELINE_PYTHON")
    if baseline:
        out = subprocess.run([baseline, os.path.abspath(__file__),
                              "--measure"], check=True, capture_output=True,
                             text=True).stdout
        rows.append(("decoded `DosEAs` (100 entries), before",
                     *json.loads(out)[:2], False))
    ours, blocks, wire = measure()
    rows.append(("decoded `DosEAs` (100 entries)", ours, blocks, True))
    data = doseas(100).__ndr_pack__()
    # The floor: the same bytes, kept (a new bytes object each time).
    floor, _ = kept(lambda: bytes(memoryview(data)))
    print(f"{RECORDS:,} records kept, each {wire:,} bytes on the wire.")
    print()
    print("| kept | bytes per record | allocator blocks | ratio to wire "
          "bytes | goal |")
    print("|---|---:|---:|---:|---|")
    for name, size, nblocks, goal in rows:
        ratio = size / wire
        verdict = ("<= 1.5: " + ("met" if ratio <= 1.5 else "missed")
                   if goal else "")
        print(f"| {name} | {size:,.0f} | {nblocks:.0f} | {ratio:.2f} | "
              f"{verdict} |")
    print(f"| floor: the bytes themselves | {floor:,.0f} | 0 | "
          f"{floor / wire:.2f} | |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
