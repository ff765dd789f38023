"""Instructions of the DosAttrib level-3 path, by part, under callgrind.

The path of bench_codec.py: construct a DosAttrib, __ndr_unpack__ 48
bytes, read info and its seven fields, drop the objects; beside it the
floor, struct.unpack_from of the same layout handing out the same seven
values.  Each side runs under `valgrind --tool=callgrind` twice, with two
loop counts; the difference divided by the difference of the counts is
the cost of one pass, start-up and loop set-up cancelled.  The parts are
the inclusive costs of the functions that do each step, found by name.

Run: python bench/profile_dosattrib.py (needs valgrind).  Prints a
Markdown table; --child is the loop that valgrind runs.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

COUNTS = (2000, 12000)

# (part, patterns of the functions whose inclusive cost it is); the first
# pattern found in a profile counts, so the list goes from the outermost
# function inwards and names both the code before and after a change.
PARTS = [
    ("construct: calling the type", [r"vectorcall_record<", r"^type_call$"]),
    ("  the record's allocator block", [r"^_memtree_zero$"]),
    ("  the object", [r"^pymemtree_steal$"]),
    ("__ndr_unpack__: method call and arguments",
     [r"^method_vectorcall_FASTCALL_KEYWORDS$",
      r"^method_vectorcall_VARARGS_KEYWORDS$", r"pyndr::unpack<",
      r"py_ndr_unpack<"]),
    ("  the pull", [r"^ndr_pull_struct_blob_all"]),
    ("  argument parsing (tuple form)", [r"^_PyArg_ParseTupleAndKeywords"]),
    ("info: the view", [r"UnionField<.*>::get\(", r"^pyrpc_import_union$"]),
    ("  its hold on the container", [r"^memtree_hold$"]),
    ("seven field reads", [r"Integer<.*>::get\("]),
    ("dealloc of view and record", [r"^BaseObject_dealloc"]),
    ("  letting go of allocator blocks", [r"^_memtree_free$"]),
    ("malloc and free, all callers", [r"^(malloc|free|realloc)$"]),
]

FLOOR_PARTS = [
    ("struct.unpack_from", [r"^Struct_unpack_from$", r"^s_unpack_internal$"]),
]


def child(kind, count):
    import struct
    import xattr
    data = bytes.fromhex(
        "03000300110000002000000000000000"
        "08070605040302010010000000000000"
        "00000000000000d00100000000000000")
    layout = struct.Struct("<HHIIIQQQQ")

    def ours():
        rec = xattr.DosAttrib()
        rec.__ndr_unpack__(data)
        i = rec.info
        return (i.valid_flags, i.attrib, i.ea_size, i.size, i.alloc_size,
                i.create_time, i.change_time)

    def floor():
        return layout.unpack_from(data)[2:]

    fn = ours if kind == "ours" else floor
    assert ours() == floor()
    for _ in range(count):
        fn()


def profile(kind, count, workdir):
    out = os.path.join(workdir, f"{kind}.{count}.out")
    subprocess.run(["valgrind", "--tool=callgrind", "--quiet",
                    f"--callgrind-out-file={out}", sys.executable,
                    os.path.abspath(__file__), "--child", kind, str(count)],
                   check=True, stdout=subprocess.DEVNULL)
    text = subprocess.run(["callgrind_annotate", "--inclusive=yes",
                           "--threshold=100", out], check=True,
                          capture_output=True, text=True).stdout
    total = 0
    functions = {}
    for line in text.splitlines():
        m = re.match(r"\s*([\d,]+)\s+(?:\([^)]*\)\s+)?(\S.*?)\s*$", line)
        if not m:
            continue
        cost = int(m.group(1).replace(",", ""))
        name = m.group(2)
        if name.startswith("PROGRAM TOTALS"):
            total = cost
            continue
        # "file:function [object] (N x)" -> function
        name = re.sub(r"\s+\([\d,]+x\)$", "", name)
        name = re.sub(r"\s+\[[^\]]*\]$", "", name)
        if ":" in name:
            name = name.split(":", 1)[1]
        # One function can be listed more than once: per source file it
        # has code from, and, for the allocator, as the client module's
        # entry point and as the memtree module's own.  The outermost
        # listing includes the others.
        functions[name] = max(functions.get(name, 0), cost)
    return total, functions


def per_pass(kind, workdir):
    (t0, f0), (t1, f1) = (profile(kind, n, workdir) for n in COUNTS)
    span = COUNTS[1] - COUNTS[0]
    names = set(f0) | set(f1)
    return ((t1 - t0) / span,
            {n: (f1.get(n, 0) - f0.get(n, 0)) / span for n in names})


def part_cost(functions, patterns):
    """The cost of the first pattern that the path runs (the others may
    be there from start-up, at no cost per pass)."""
    for pattern in patterns:
        cost = sum(c for n, c in functions.items() if re.search(pattern, n))
        if cost >= 1:
            return cost, pattern
    return None, None


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--child":
        child(sys.argv[2], int(sys.argv[3]))
        return 0
    if not shutil.which("valgrind"):
        print("valgrind not found: no profile")
        return 0
    with tempfile.TemporaryDirectory() as workdir:
        ours_total, ours = per_pass("ours", workdir)
        floor_total, floor = per_pass("floor", workdir)
    print("| part | instructions per pass | function |")
    print("|---|---:|---|")
    print(f"| whole path | {ours_total:,.0f} | |")
    for part, patterns in PARTS:
        cost, pattern = part_cost(ours, patterns)
        if cost is not None:
            shown = pattern.strip("^$").replace("\\(", "").replace(".*", "")
            print(f"| {part} | {cost:,.0f} | `{shown}` |")
    print(f"| floor: whole path | {floor_total:,.0f} | |")
    for part, patterns in FLOOR_PARTS:
        cost, pattern = part_cost(floor, patterns)
        if cost is not None:
            print(f"| floor: {part} | {cost:,.0f} | `{pattern.strip('^$')}` |")
    print()
    print(f"Instructions: {ours_total / floor_total:.2f} times the floor "
          f"({ours_total:,.0f} against {floor_total:,.0f} per pass).")
    return 0


if __name__ == "__main__":
    sys.exit(main())
