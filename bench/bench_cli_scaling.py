"""The command-line tool's time against the number of files.

Trees of 10 to 10,000 files (folders of at most 100), each file carrying
the records of bench_cli.py; `dosxattr show -r --json` with its default
number of processes and with one, against `getfattr -R -d -m - -e hex`,
each timed as a whole process (start-up included), best of 3.  Drawn
log-log in bench/cli_scaling.png.

    python bench/bench_cli_scaling.py [--quick]
"""
import os
import shutil
import sys
import tempfile

import xattr
from bench_cli import dosxattr_command, ntacl, records, timed

SIZES = [10, 100, 1000, 10000]
REPEAT = 3


def generate(root, n):
    acl = ntacl()
    for i in range(n):
        folder = os.path.join(root, f"d{i // 100:03d}")
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, f"f{i % 100:03d}")
        with open(path, "wb"):
            pass
        for name, value in records(i).items():
            os.setxattr(path, name, value)
        if acl is not None:
            try:
                os.setxattr(path, xattr.XATTR_NTACL_NAME, acl)
            except PermissionError:
                acl = None


def best(cmd):
    return min(timed(cmd)[0] for _ in range(REPEAT))


def measure(sizes):
    tool = dosxattr_command()
    getfattr = shutil.which("getfattr")
    rows = []
    for n in sizes:
        with tempfile.TemporaryDirectory() as root:
            generate(root, n)
            row = {"files": n,
                   "default": best(tool + ["show", "-r", "--json", root]),
                   "one": best(tool + ["show", "-r", "--json", "-j", "1",
                                       root])}
            if getfattr:
                row["getfattr"] = best([getfattr, "-R", "-d", "-m", "-",
                                        "-e", "hex", root])
            rows.append(row)
    return rows


def plot(rows, path):
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return False
    fig, ax = plt.subplots(figsize=(6, 4.5))
    labels = {"default": "dosxattr show -r --json",
              "one": "dosxattr show -r --json -j 1",
              "getfattr": "getfattr -R -d -m - -e hex"}
    for key, label in labels.items():
        points = [(r["files"], r[key]) for r in rows if key in r]
        if points:
            ax.loglog([n for n, _ in points], [t for _, t in points],
                      "-" if key != "getfattr" else "--", marker="o",
                      label=label)
    ax.set_xlabel("files")
    ax.set_ylabel("seconds (whole process)")
    ax.set_title("The tool's time against the number of files")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend()
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    return True


def report(rows, image):
    start = min(min(r["default"], r["one"]) for r in rows[:1])
    lines = ["Whole processes, start-up included (the interpreter's start "
             f"and imports, about {start * 1e3:.0f} ms as the first row "
             "shows, dominate below 1,000 files), best of 3.", "",
             "| files | dosxattr (default) s | dosxattr -j 1 s | getfattr s "
             "| default / getfattr |", "|---:|---:|---:|---:|---:|"]
    for r in rows:
        g = r.get("getfattr")
        ratio = f"{r['default'] / g:.2f}" if g else "-"
        gs = f"{g:.3f}" if g else "-"
        lines.append(f"| {r['files']:,} | {r['default']:.3f} | "
                     f"{r['one']:.3f} | {gs} | {ratio} |")
    if image:
        lines += ["", f"![the tool's time against the number of files]"
                      f"({image})"]
    return "\n".join(lines)


def main(argv):
    sizes = SIZES[:-1] if "--quick" in argv else SIZES
    rows = measure(sizes)
    here = os.path.dirname(os.path.abspath(__file__))
    image = "cli_scaling.png" \
        if plot(rows, os.path.join(here, "cli_scaling.png")) else None
    print(report(rows, image))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
