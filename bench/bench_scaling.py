"""How decoding and encoding grow with the size of a record.

Times __ndr_unpack__ and __ndr_pack__ of a DosEAs and a DosStreams with 1
to 10,000 elements, and the same decode and encode with the pure-Python
peer of peers.py on the same bytes, and draws them
log-log (bench/scaling.png).  A straight line of slope 1 is linear cost:
deferral, referent numbering, arrays and strings add no quadratic step.

Run: python bench/bench_scaling.py [--quick]  (needs matplotlib for the
plot, which may be missing).  Prints a Markdown
table of the times and the fitted slopes.
"""
import math
import os
import sys
import timeit

import xattr
from dosxattr_cli import samples
from peers import CODECS

SIZES = [1, 10, 100, 1000, 10000]
PEER_LIMIT = 10000


def doseas(n):
    return samples.make_eas((f"user.attribute.{i:05d}",
                             bytes((i + k) & 0xFF for k in range(32)))
                            for i in range(n))


def dosstreams(n):
    return samples.make_list(xattr.DosStreams, [
        samples.make_stream(f":stream{i:05d}:$DATA", i * 512, flags=0,
                            alloc_size=4096)
        for i in range(n)])


def per_call(stmt, names, budget):
    """Seconds per call: best of 3 runs sized to about `budget` seconds."""
    timer = timeit.Timer(stmt, globals=names)
    once = timer.timeit(1)
    number = max(1, int(budget / max(once, 1e-9)))
    return min(timer.repeat(3, number)) / number


def slope(points):
    """Least-squares slope of log(time) against log(size)."""
    xs = [math.log(n) for n, _ in points]
    ys = [math.log(t) for _, t in points]
    mx, my = sum(xs) / len(xs), sum(ys) / len(ys)
    num = sum((x - mx) * (y - my) for x, y in zip(xs, ys))
    den = sum((x - mx) ** 2 for x in xs)
    return num / den


def measure(quick=False):
    sizes = SIZES[:-1] if quick else SIZES
    budget = 0.02 if quick else 0.2
    series = {}
    for name, make in (("DosEAs", doseas), ("DosStreams", dosstreams)):
        kind = getattr(xattr, name)
        for n in sizes:
            rec = make(n)
            blob = rec.__ndr_pack__()
            names = {"rec": rec, "blob": blob, "kind": kind}
            series.setdefault((name, "ours", "decode"), []).append(
                (n, per_call("kind().__ndr_unpack__(blob)", names, budget)))
            series.setdefault((name, "ours", "encode"), []).append(
                (n, per_call("rec.__ndr_pack__()", names, budget)))
            if n > PEER_LIMIT:
                continue
            decode, encode = CODECS[name]
            obj = decode(blob)
            assert encode(obj) == blob
            names = {"blob": blob, "obj": obj, "decode": decode,
                     "encode": encode}
            series.setdefault((name, "pure Python", "decode"), []).append(
                (n, per_call("decode(blob)", names, budget)))
            series.setdefault((name, "pure Python", "encode"), []).append(
                (n, per_call("encode(obj)", names, budget)))
    return series


def plot(series, path):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return False
    fig, axes = plt.subplots(1, 2, figsize=(11, 4.5), sharey=True)
    for ax, record in zip(axes, ("DosEAs", "DosStreams")):
        for (rec, who, op), points in sorted(series.items()):
            if rec != record:
                continue
            xs = [n for n, _ in points]
            ys = [t * 1e6 for _, t in points]
            style = "-" if who == "ours" else "--"
            marker = "o" if op == "decode" else "s"
            ax.loglog(xs, ys, style, marker=marker, label=f"{who} {op}")
        ax.set_title(f"{record}: time against elements")
        ax.set_xlabel("elements")
        ax.grid(True, which="both", alpha=0.3)
        ax.legend()
    axes[0].set_ylabel("microseconds per call")
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    return True


def report(series, image=None):
    lines = ["| record | engine | operation | "
             + " | ".join(f"{n} elements" for n in SIZES)
             + " | log-log slope |",
             "|---|---|---|" + "---|" * len(SIZES) + "---|"]
    for (rec, who, op), points in sorted(series.items()):
        cells = {n: f"{t * 1e6:.1f} us" for n, t in points}
        lines.append(f"| {rec} | {who} | {op} | "
                     + " | ".join(cells.get(n, "-") for n in SIZES)
                     + f" | {slope(points):.2f} |")
    if image:
        lines.append("")
        lines.append(f"![decode and encode time against elements]({image})")
    return "\n".join(lines)


def main(argv):
    quick = "--quick" in argv
    series = measure(quick)
    here = os.path.dirname(os.path.abspath(__file__))
    image = "scaling.png" if plot(series, os.path.join(here, "scaling.png")) \
        else None
    print(report(series, image))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
