"""What the benchmark scripts share: writing one section into
bench/README.md by hand (bench/run.py rewrites the whole report; a single
script run with --write replaces only its own section, the one headed by
the section's first line), timing a command or two statements, naming
the CPU, and the sample records.
"""
import os
import platform
import re
import subprocess
import sys
import time
import timeit

README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "README.md")


def write_section(section, path=README):
    title = section.splitlines()[0]
    if not title.startswith("## "):
        raise ValueError(f"a section starts with '## ', not {title!r}")
    try:
        with open(path) as f:
            text = f.read()
    except FileNotFoundError:
        text = "# Benchmarks\n\n"
    pattern = re.compile(rf"^{re.escape(title)}\n.*?(?=^## |\Z)",
                         re.M | re.S)
    if pattern.search(text):
        text = pattern.sub(lambda _: section + "\n", text, count=1)
    else:
        text = text.rstrip("\n") + "\n\n" + section
    with open(path, "w") as f:
        f.write(text.rstrip("\n") + "\n")


def load_samples():
    """dosxattr_cli.samples, or, for a baseline built before it existed
    (BENCH_BASELINE_PYTHON), the same module from this tree: it builds
    its records through the binding alone."""
    try:
        from dosxattr_cli import samples
    except ImportError:
        import runpy
        import types
        path = os.path.join(os.path.dirname(os.path.dirname(
            os.path.abspath(__file__))), "python", "dosxattr_cli",
            "samples.py")
        samples = types.SimpleNamespace(**runpy.run_path(path))
    return samples


def timed(cmd, before=None):
    """Seconds of one run of `cmd`, output discarded, after `before()`
    when given; a failed run ends the benchmark."""
    if before:
        before()
    with open(os.devnull, "wb") as null:
        start = time.perf_counter()
        proc = subprocess.run(cmd, stdout=null, stderr=subprocess.PIPE)
        elapsed = time.perf_counter() - start
    if proc.returncode != 0:
        sys.exit(f"{' '.join(cmd)} failed ({proc.returncode}): "
                 f"{proc.stderr.decode(errors='replace')}")
    return elapsed


def best_pair(stmt_a, stmt_b, number, repeat, **names):
    """Best times per call of two statements, timed in turns (each round
    runs both, 3 * `repeat` rounds), so that a machine whose load changes
    during the run slows both alike."""
    timers = [timeit.Timer(stmt, globals=names) for stmt in (stmt_a, stmt_b)]
    best_a = best_b = float("inf")
    for _ in range(3 * repeat):
        best_a = min(best_a, timers[0].timeit(number) / number)
        best_b = min(best_b, timers[1].timeit(number) / number)
    return best_a, best_b


def cpu_name():
    cpu = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as f:
            cpu = next(line.split(":", 1)[1].strip() for line in f
                       if line.startswith("model name"))
    except (OSError, StopIteration):
        pass
    return cpu
