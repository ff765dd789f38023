"""Soak: a long run of every record type keeps memory flat.

One cycle constructs every record type, assigns every field kind (the
DosInfo and NTACL_Info levels taking turns from cycle to cycle), packs the
nine top-level records, unpacks the bytes into new records and reads them
back.  Every cycle checks the values it reads.  At evenly spaced points the
script samples the process's resident memory (/proc/self/statm) and the
allocator's live block count; after a warm-up both must stay flat: the
live block count exactly, the resident size within a small margin.

    python bench/soak.py                    # one million cycles
    python bench/soak.py --cycles 20000     # a short run
    python bench/soak.py --write            # and update bench/README.md

tests/python/test_soak.py runs a short version.
"""
import argparse
import gc
import os
import platform
import resource
import time

import memtree
import xattr
from dosxattr_cli import samples
from report import write_section

DOS_LEVELS = (0xFFFF, 1, 2, 3, 4, 5)
PAGE = resource.getpagesize()

# Resident growth allowed after the warm-up: the interpreter's own caches
# and allocator arenas settle within a few hundred KiB; a leak of one small
# object per cycle would show as megabytes.
RSS_MARGIN = 2 << 20


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


def descriptor(i):
    return samples.make_sd(1, 0x0004 | (i & 0x10))


def hash_record(version, i):
    h = getattr(xattr, f"security_descriptor_hash_v{version}")()
    h.sd = descriptor(i)
    h.hash = [(i + k) & 0xFF for k in range(len(h.hash))]
    if version > 2:
        h.hash_type = 1
    if version == 4:
        h.description = "posix_acl"
        h.time = i
        h.sys_acl_hash = [i & 0xFF] * 64
    return h


def round_trip(record):
    """A new record of the same type decoded from record's encoding."""
    again = type(record)()
    again.__ndr_unpack__(record.__ndr_pack__())
    return again


def cycle(i):
    """One cycle over every record type; i selects the union levels."""
    level = DOS_LEVELS[i % len(DOS_LEVELS)]
    for container in (xattr.DosAttrib, xattr.DOSATTRIB):
        info = samples.make_info(level, attrib=i & 0xFFFFFFFF)
        if level == 2:
            info.name = f"FILE{i}.TXT"
        text = {"attrib_hex": hex(i)} if container is xattr.DOSATTRIB else {}
        c = samples.make_container(container, level, info, **text)
        got = round_trip(c)
        assert got.version == level and got.info.attrib == i & 0xFFFFFFFF
        if level == 2:
            assert got.info.name == f"FILE{i}.TXT"

    eas = [samples.make_ea(f"user.a{k}", bytes([i & 0xFF, k]) * (k + 1))
           for k in range(3)]
    for cls in (xattr.DosEAs, xattr.kvs_xattrs):
        got = round_trip(samples.make_list(cls, eas))
        assert [e.value for e in got.eas] == [e.value for e in eas]
        assert got.eas[2].name == "user.a2"

    streams = [samples.make_stream(f":s{k}:$DATA", i, flags=k,
                                   alloc_size=4096)
               for k in range(2)]
    got = round_trip(samples.make_list(xattr.DosStreams, streams))
    assert [s.name for s in got.streams] == [":s0:$DATA", ":s1:$DATA"]
    assert got.streams[1].size == i

    for version in (2, 3, 4):
        got = round_trip(hash_record(version, i))
        assert got.hash[1] == (i + 1) & 0xFF and got.sd.revision == 1

    ntacl_level = 1 + i % 4
    n = samples.make_container(
        xattr.NTACL, ntacl_level,
        descriptor(i) if ntacl_level == 1 else hash_record(ntacl_level, i))
    got = round_trip(n)
    arm = got.info if ntacl_level == 1 else got.info.sd
    assert arm.type & 0x0004
    assert got.__ndr_print__().startswith("xattr_NTACL : struct")

    w = xattr.sys_acl_hash_wrapper()
    w.acl_as_blob = b"\x00acl" * (i % 5)
    w.owner = w.group = i & 0xFFFFFFFF
    w.mode = 0o644
    assert w.acl_as_blob == b"\x00acl" * (i % 5) and w.mode == 0o644


def soak(cycles, samples=10, warmup=None):
    """Run the cycles; sample memory samples times after the warm-up."""
    warmup = max(1, cycles // 20) if warmup is None else warmup
    for i in range(warmup):
        cycle(i)
    gc.collect()
    rows = [(0, resident_bytes(), memtree.live_blocks())]
    start = time.perf_counter()
    done = 0
    for s in range(1, samples + 1):
        until = cycles * s // samples
        for i in range(done, until):
            cycle(warmup + i)
        done = until
        gc.collect()
        rows.append((done, resident_bytes(), memtree.live_blocks()))
    return {
        "cycles": cycles, "warmup": warmup, "rows": rows,
        "seconds": time.perf_counter() - start,
    }


def flat(result):
    """(live blocks flat, resident growth in bytes) over the samples."""
    rows = result["rows"]
    blocks_flat = all(b == rows[0][2] for _, _, b in rows)
    growth = max(r for _, r, _ in rows) - rows[0][1]
    return blocks_flat, growth


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            return next(line.split(":", 1)[1].strip() for line in f
                        if line.startswith("model name"))
    except (OSError, StopIteration):
        return platform.processor() or platform.machine()


def report(result):
    blocks_flat, growth = flat(result)
    rows = result["rows"]
    per_cycle = result["seconds"] / result["cycles"] * 1e6
    lines = [
        "## Soak", "",
        "[soak.py](soak.py): one cycle constructs every record type, "
        "assigns every field kind (the union levels taking turns), packs "
        "the nine top-level records, unpacks the bytes into new records "
        "and reads them back; resident memory (`/proc/self/statm`) and "
        "`memtree.live_blocks()` are sampled after a garbage collection.",
        "",
        f"Machine: {cpu_model()}, "
        f"{os.cpu_count()} CPUs, {platform.system()}. Python "
        f"{platform.python_version()} ({platform.python_implementation()}).",
        "",
        f"{result['cycles']:,} cycles after a warm-up of "
        f"{result['warmup']:,}; {result['seconds']:.0f} s, "
        f"{per_cycle:.0f} µs per cycle. Command: "
        f"`python bench/soak.py --write`.",
        "",
        "| cycles | resident KiB | change KiB | live blocks |",
        "|---:|---:|---:|---:|",
    ]
    for done, rss, blocks in rows:
        lines.append(f"| {done:,} | {rss // 1024:,} | "
                     f"{(rss - rows[0][1]) // 1024:+,} | {blocks} |")
    settled = rows[-1][1] - rows[1][1]
    lines += [
        "",
        f"Live blocks {'flat' if blocks_flat else 'NOT flat'}; resident "
        f"growth after the warm-up {growth // 1024} KiB (allowed "
        f"{RSS_MARGIN // 1024} KiB), of which {settled // 1024:+} KiB "
        f"after the first sample: "
        f"{'met' if blocks_flat and growth <= RSS_MARGIN else 'missed'}.",
    ]
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cycles", type=int, default=1_000_000)
    parser.add_argument("--quick", action="store_true",
                        help="20,000 cycles, for a smoke run")
    parser.add_argument("--write", action="store_true",
                        help="update the Soak section of README.md")
    args = parser.parse_args()
    result = soak(20_000 if args.quick else args.cycles)
    section = report(result)
    print(section)
    if args.write:
        write_section(section)
    blocks_flat, growth = flat(result)
    return 0 if blocks_flat and growth <= RSS_MARGIN else 1


if __name__ == "__main__":
    raise SystemExit(main())
