"""The process pool of `dosxattr` (dosxattr_cli.pool) on its own: what it
costs to start, and what each chunk costs beside its work.

Each figure is taken in a fresh interpreter, best of several runs:

- start: from importing the pool to the results of one chunk from each of
  8 workers, and the pool closed.  The work waits 20 ms, so that every
  chunk finds the workers before it busy and a worker is forked for each;
  the 20 ms are taken off.  The first pool of a process pays the modules
  it imports; a second one only its forks and messages.
- per chunk: 4,000 chunks of 128 integers through 8 workers whose work is
  as small as can be (the integer back, or 1 KiB of bytes for each, about
  what the tool's JSON of a file is), against the same loop in this
  process alone.  The parent's share is the whole of it then: taking the
  items, pickling them, the messages and the results unpickled.

With BENCH_BASELINE_PYTHON naming an interpreter that has another build of
the package installed (the code before a change), it is measured too, in
the same run.

    python bench/bench_pool.py
    python bench/bench_pool.py --quick   # fewer chunks and runs
"""
import argparse
import json
import os
import subprocess
import sys

JOBS = 8
WAIT = 0.02

MEASURE = r"""
import json, sys, time
t0 = time.perf_counter()
from dosxattr_cli import pool
jobs, wait, chunks = int(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3])


def waiting(item):
    time.sleep(wait)
    return item


def start():
    t = time.perf_counter()
    with pool.Pool(jobs, waiting, chunk=1) as p:
        for _ in p.results(range(jobs)):
            pass
    return time.perf_counter() - t - wait


first = time.perf_counter() - t0 + start()
second = start()


def same(item):
    return item


def kib(item):
    return item.to_bytes(4, "little") * 256


out = {"first": first, "second": second}
items = range(pool.CHUNK * chunks)
for name, work in (("int", same), ("kib", kib)):
    t = time.perf_counter()
    with pool.Pool(jobs, work) as p:
        for _ in p.results(items):
            pass
    out[name] = time.perf_counter() - t
    t = time.perf_counter()
    for chunk in pool.chunks(items, pool.CHUNK):
        [work(item) for item in chunk]
    out[name + "_here"] = time.perf_counter() - t
print(json.dumps(out))
"""


def measure(python, chunks, repeat):
    best = {}
    for _ in range(repeat):
        out = subprocess.run(
            [python, "-c", MEASURE, str(JOBS), str(WAIT), str(chunks)],
            check=True, capture_output=True, text=True).stdout
        for key, value in json.loads(out).items():
            best[key] = min(best.get(key, value), value)
    return best


def report(results, chunks):
    lines = [
        f"The pool alone: its start with {JOBS} workers, and {chunks:,} "
        f"chunks of 128 items whose work is next to nothing, best of the "
        f"runs (a fresh interpreter each).",
        "",
        "```",
        f"{'':34}" + "".join(f"{name:>12}" for name in results),
    ]

    def row(label, key, scale, unit):
        cells = "".join(f"{r[key] * scale:>9.1f} {unit}"
                        for r in results.values())
        lines.append(f"{label:34}{cells}")

    row("start, first pool (imports too)", "first", 1e3, "ms")
    row("start, second pool", "second", 1e3, "ms")
    per_chunk = 1e6 / chunks
    row("per chunk, int results", "int", per_chunk, "us")
    row("  the same loop, one process", "int_here", per_chunk, "us")
    row("per chunk, 128 KiB of results", "kib", per_chunk, "us")
    row("  the same loop, one process", "kib_here", per_chunk, "us")
    lines.append("```")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    chunks, repeat = (400, 3) if args.quick else (4000, 7)
    results = {"now": measure(sys.executable, chunks, repeat)}
    baseline = os.environ.get("BENCH_BASELINE_PYTHON")
    if baseline:
        results["before"] = measure(baseline, chunks, repeat)
    print(report(results, chunks))


if __name__ == "__main__":
    main()
