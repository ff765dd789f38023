"""Union field access of a container against plain integer attributes.

Measures, in one run and with the best of several timeit repeats:

- reading `info` of a `DosAttrib` at level 3 (a new `DosInfo3` view into
  the container on each read, through the union bridge), and reading it
  together with one attribute of the view (`c.info.attrib`),
- assigning a `DosInfo3` to `info` (a new union built under the
  container, the record copied into it and a reference taken on the
  source's memory),

against reading and writing two integer attributes of an owning
`DosInfo3` (`d.attrib; d.ea_size`), the work of the simplest accessors
of the same module.  Reading `info` of an `NTACL` (a view of the shared
hash record) is shown beside it, and, as the floor of a read that makes
an object, a built-in get-set descriptor of CPython that returns a new
float.  The memory line gives the bytes that
one assignment leaves in the container until the container goes.

Goal: reading `info` within 3 times the two integer reads.

    python bench/bench_union.py            # print the figures
    python bench/bench_union.py --write    # and update bench/README.md
"""
import argparse
import ctypes
import gc
import os
import platform
import timeit

import memtree
import xattr
from dosxattr_cli import samples
from report import write_section

REPEAT = 7
UNROLL = 10  # operations per timed statement, to dilute the loop's cost
ASSIGNMENTS = 20_000  # per repeat: each one stays in the container


def setup():
    d = samples.make_info(3, attrib=0x20)
    c = samples.make_container(xattr.DosAttrib, 3, d)
    n = samples.make_container(xattr.NTACL, 4,
                               xattr.security_descriptor_hash_v4())
    return {"c": c, "d": d, "n": n, "x": 1.5, "xattr": xattr}


def best_ns(stmt, env, setup_stmt="pass", number=None):
    """Best time of one operation of `stmt`, in nanoseconds."""
    body = "; ".join([stmt] * UNROLL)
    timer = timeit.Timer(body, setup=setup_stmt, globals=env)
    if number is None:
        number, _ = timer.autorange()
    best = min(timer.repeat(repeat=REPEAT, number=number))
    return best / number / UNROLL * 1e9


# name, statement, baseline name, goal (max ratio) or None
CASES = [
    ("two integer reads", "d.attrib; d.ea_size", None, None),
    ("two integer writes", "d.attrib = 1; d.ea_size = 2", None, None),
    ("info read", "c.info", "two integer reads", 3.0),
    ("info read and one attribute", "c.info.attrib", "two integer reads",
     None),
    ("NTACL info read", "n.info", "two integer reads", None),
    ("info assignment", "c.info = d", "two integer writes", None),
    # The floor of a read that makes an object: a built-in get-set
    # descriptor returning a new float.
    ("floor: built-in getset making an object", "x.imag", None, None),
    ("info read against the floor", "c.info",
     "floor: built-in getset making an object", None),
]


class _Mallinfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks",
        "fsmblks", "uordblks", "fordblks", "keepcost")]


def heap_in_use():
    """Heap bytes in use (glibc), or None elsewhere."""
    try:
        mallinfo2 = ctypes.CDLL(None).mallinfo2
    except (OSError, AttributeError):
        return None
    mallinfo2.restype = _Mallinfo2
    return mallinfo2().uordblks


def assignment_memory(count=10_000):
    """Payload bytes, blocks and heap bytes one assignment leaves behind."""
    env = setup()
    c, d = env["c"], env["d"]
    gc.collect()
    payload, blocks, heap = (memtree.live_bytes(), memtree.live_blocks(),
                             heap_in_use())
    for _ in range(count):
        c.info = d
    heap_after = heap_in_use()
    return ((memtree.live_bytes() - payload) / count,
            (memtree.live_blocks() - blocks) / count,
            None if heap is None else (heap_after - heap) / count)


def run():
    env = setup()
    ns = {}
    for name, stmt, _, _ in CASES:
        if name == "info assignment":
            # A fresh container per repeat: assignments accumulate in it.
            ns[name] = best_ns(
                stmt, env,
                "c = xattr.DosAttrib(); c.version = 3",
                number=ASSIGNMENTS // UNROLL)
        else:
            ns[name] = best_ns(stmt, env)
    return ns


def machine():
    model = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return f"{model}, {os.cpu_count()} cores, {platform.system()}"


def report(ns, memory):
    per_bytes, per_blocks, per_heap = memory
    heap = "" if per_heap is None else f", {per_heap:.0f} heap bytes"
    lines = [
        "## Unions",
        "",
        "[bench_union.py](bench_union.py): reading and assigning `info` of "
        "a `DosAttrib` at level 3 against two integer attribute accesses "
        f"of a `DosInfo3`; best of {REPEAT} timeit repeats, time per "
        "operation.",
        "",
        f"Machine: {machine()}. Python {platform.python_version()} "
        f"({platform.python_implementation()}).",
        "",
        "| Operation | statement | ns | compared with | ratio | goal |",
        "|---|---|---|---|---|---|",
    ]
    missed = []
    for name, stmt, base, goal in CASES:
        if base is None:
            lines.append(f"| {name} | `{stmt}` | {ns[name]:.1f} | | | |")
            continue
        ratio = ns[name] / ns[base]
        if goal is None:
            verdict = "none"
        elif ratio <= goal:
            verdict = f"<= {goal:g}: met"
        else:
            verdict = f"<= {goal:g}: missed"
            missed.append(f"{name} ({ratio:.2f})")
        lines.append(f"| {name} | `{stmt}` | {ns[name]:.1f} | {base} "
                     f"| {ratio:.2f} | {verdict} |")
    lines += [
        "",
        "Goals missed: " + ", ".join(missed) + "." if missed
        else "All goals met.",
        "",
        f"Memory: each assignment to `info` leaves {per_blocks:.0f} "
        f"allocator blocks in the container ({per_bytes:.0f} payload "
        f"bytes{heap}): the union that the export built and the reference "
        "it holds on the source's memory. Both go with the container.",
        "",
        "A read of `info` costs one view object and the one allocator "
        "block of its hold on the container (memory the allocator kept "
        "from a freed block of that size, no malloc); the bridge finds the union's "
        "conversion in a table of two entries and makes no Python object "
        "for the context or the union. An assignment allocates the union "
        "and the reference block, copies the record, and copies the union "
        "into the container.",
        "",
    ]
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--write", action="store_true",
                        help="update the Unions section of README.md")
    args = parser.parse_args()
    section = report(run(), assignment_memory())
    print(section)
    if args.write:
        write_section(section)


if __name__ == "__main__":
    main()
