"""Instructions of the DosAttrib level-3 path, by part, under callgrind.

The path of bench_codec.py: construct a DosAttrib, __ndr_unpack__ 48
bytes, read info and its seven fields, drop the objects; beside it the
floor, struct.unpack_from of the same layout handing out the same seven
values.  Each side runs under `valgrind --tool=callgrind` twice, with two
loop counts; the difference divided by the difference of the counts is
the cost of one pass, start-up and loop set-up cancelled.  The parts are
the inclusive costs of the functions that do each step, found by name.

With BENCH_BASELINE_PYTHON naming an interpreter that has another build
of the package installed (the code before a change), its profile is shown
beside, in the same run.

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


def profile(kind, count, workdir, python):
    out = os.path.join(workdir, f"{kind}.{count}.{abs(hash(python))}.out")
    subprocess.run(["valgrind", "--tool=callgrind", "--quiet",
                    f"--callgrind-out-file={out}", python,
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


def per_pass(kind, workdir, python=sys.executable):
    (t0, f0), (t1, f1) = (profile(kind, n, workdir, python) for n in COUNTS)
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
    baseline = os.environ.get("BENCH_BASELINE_PYTHON")
    sides = [("this code", sys.executable)]
    if baseline:
        sides.insert(0, ("before", baseline))
    with tempfile.TemporaryDirectory() as workdir:
        runs = [(name, per_pass("ours", workdir, python),
                 per_pass("floor", workdir, python))
                for name, python in sides]
    print("Instructions per pass (callgrind), loop and start-up cancelled; "
          "each part is the inclusive cost of the function named.")
    print()
    print("| part | " + " | ".join(name for name, _, _ in runs) +
          " | function |")
    print("|---|" + "---:|" * len(runs) + "---|")

    def row(label, costs):
        shown = [p for _, p in costs if p]
        cells = " | ".join("" if c is None else f"{c:,.0f}" for c, _ in costs)
        names = " / ".join(dict.fromkeys(
            p.strip("^$").replace("\\(", "").replace(".*", "")
            .strip("()").replace("|", ", ")
            for p in shown))
        print(f"| {label} | {cells} | {f'`{names}`' if names else ''} |")

    row("whole path", [(ours[0], None) for _, ours, _ in runs])
    for part, patterns in PARTS:
        costs = [part_cost(ours[1], patterns) for _, ours, _ in runs]
        if any(c is not None for c, _ in costs):
            row(part, costs)
    row("floor: whole path", [(floor[0], None) for _, _, floor in runs])
    for part, patterns in FLOOR_PARTS:
        row(f"floor: {part}",
            [part_cost(floor[1], patterns) for _, _, floor in runs])
    print()
    for name, ours, floor in runs:
        print(f"- {name}: {ours[0]:,.0f} instructions against the floor's "
              f"{floor[0]:,.0f}, {ours[0] / floor[0]:.2f} times.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
