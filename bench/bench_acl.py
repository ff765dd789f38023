"""The security checks over a tree against the walks they stand beside.

Generates a tree of 10,000 files (100 folders of 100) with DOS attributes,
then gives its top an NT ACL with inheritable ACEs by `dosxattr set-acl`,
which propagates it: every folder and file below gets its own descriptor,
computed from its parent's (its owner and group from its Unix ids).  Then,
in one run, best of several interleaved runs after a warm-up:

- `dosxattr find --access SID:RIGHTS` over the tree against `dosxattr show
  -r --json` of the same tree, both with the same workers (the default,
  one per CPU at most 8; and one);
- `dosxattr set-acl TOP SDDL` propagating a second descriptor to every
  file (with the default workers, and with one) against `setfattr --restore` of a dump of the tree's security.NTACL
  values as the first left them (the same number of values written), the
  restore putting the first back before each propagation.

Goals: find within 1.3 times show's time, the propagation within 1.5
times setfattr's.

    python bench/bench_acl.py            # print the figures
    python bench/bench_acl.py --quick    # 1,000 files, for a smoke run
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

import xattr
from dosxattr_cli import samples
from dosxattr_cli.reading import default_jobs
from report import timed

FOLDERS = 100
PER_FOLDER = 100
REPEAT = 7
GOALS = {"find": 1.3, "propagate": 1.5}
# The tree's descriptor, then the one propagated: each changes every file.
SDDLS = ("O:BAG:BAD:AI(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)"
         "(A;OICI;0x1200a9;;;AU)(A;CIIO;FA;;;CO)(A;OICI;0x1301bf;;;"
         "S-1-5-21-1-2-3-1104)",
         "O:BAG:BAD:AI(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)"
         "(A;OICI;0x1200a9;;;BU)(A;CIIO;FA;;;CO)(D;OICI;FW;;;"
         "S-1-5-21-1-2-3-1104)(A;OICI;0x1301bf;;;S-1-5-21-1-2-3-1105)")
WHO = "S-1-5-21-1-2-3-1104:FR"


def dosxattr_command():
    script = os.path.join(os.path.dirname(sys.executable), "dosxattr")
    if os.access(script, os.X_OK):
        return [script]
    found = shutil.which("dosxattr")
    return [found] if found else [sys.executable, "-m", "dosxattr_cli"]


def generate(root):
    for d in range(FOLDERS):
        folder = os.path.join(root, f"d{d:03d}")
        os.mkdir(folder)
        for f in range(PER_FOLDER):
            path = os.path.join(folder, f"f{f:03d}")
            with open(path, "wb"):
                pass
            info = samples.make_info(3, valid_flags=xattr.XATTR_DOSINFO_ATTRIB,
                                     attrib=0x20 | (f & 0x7))
            dos = samples.make_container(xattr.DOSATTRIB, 3, info,
                                         attrib_hex=f"0x{info.attrib:x}")
            os.setxattr(path, xattr.XATTR_DOSATTRIB_NAME_ZQ,
                        dos.__ndr_pack__())


def best(commands):
    """The best time of each command, run in turn REPEAT times."""
    for cmd in commands.values():
        timed(cmd)
    rows = {key: [] for key in commands}
    for _ in range(REPEAT):
        for key, cmd in commands.items():
            rows[key].append(timed(cmd))
    return {key: min(v) for key, v in rows.items()}


def run(parent):
    with tempfile.TemporaryDirectory(dir=parent) as scratch:
        root = os.path.join(scratch, "tree")
        os.mkdir(root)
        generate(root)
        tool = dosxattr_command()
        subprocess.run(tool + ["set-acl", root, SDDLS[0]], check=True,
                       capture_output=True)
        found = subprocess.run(tool + ["find", root, "--access", WHO],
                               check=True, capture_output=True).stdout
        matched = found.count(b"\n")
        assert matched == FOLDERS * (PER_FOLDER + 1) + 1, matched
        jobs = default_jobs()
        times = {}
        for j in sorted({jobs, 1}, reverse=True):
            many = ["-j", str(j)]
            times[j] = best({
                "find": tool + ["find", root, "--access", WHO, *many],
                "show": tool + ["show", "-r", "--json", *many, root]})

        dumped = os.path.join(scratch, "dump.txt")
        with open(dumped, "wb") as f:
            subprocess.run(["getfattr", "-R", "-d", "-m",
                            r"^security\.NTACL$", "-e", "hex",
                            "--absolute-names", root], stdout=f, check=True)
        values = sum(1 for line in open(dumped, "rb")
                     if line.startswith(b"security.NTACL="))
        restore = ["setfattr", f"--restore={dumped}"]
        propagate = tool + ["set-acl", root, SDDLS[1], "-j", str(jobs)]
        single = tool + ["set-acl", root, SDDLS[1], "-j", "1"]
        # Each propagation starts from the tree as dumped (SDDLS[0]), which
        # the restore before it gives back: every run writes every file.
        timed(restore)
        done = subprocess.run(propagate, check=True, capture_output=True)
        assert f"{values} changed".encode() in done.stderr, done.stderr
        rows = {"propagate": [], "single": [], "setfattr": []}
        for _ in range(REPEAT):
            for key, cmd in (("propagate", propagate), ("single", single)):
                rows["setfattr"].append(timed(restore))
                rows[key].append(timed(cmd))
        writes = {key: min(v) for key, v in rows.items()}
    return {"jobs": jobs, "find": times, "writes": writes,
            "values": values, "matched": matched}


def report(r):
    lines = [f"{FOLDERS * PER_FOLDER:,} files in {FOLDERS} folders, "
             f"{r['values']:,} security.NTACL values, {r['matched']:,} "
             f"matched by find --access {WHO}", ""]
    for j, t in r["find"].items():
        ratio = t["find"] / t["show"]
        lines.append(f"find --access -j {j}: {t['find']:.3f} s, show -r "
                     f"--json -j {j}: {t['show']:.3f} s, {ratio:.2f}x "
                     f"(goal <= {GOALS['find']}x)")
    w = r["writes"]
    for key, j in (("propagate", r["jobs"]), ("single", 1)):
        ratio = w[key] / w["setfattr"]
        lines.append(f"set-acl propagation -j {j}: {w[key]:.3f} s, "
                     f"setfattr --restore of as many values: "
                     f"{w['setfattr']:.3f} s, {ratio:.2f}x (goal <= "
                     f"{GOALS['propagate']}x)")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dir", default=None,
                        help="where to make the tree (default: TMPDIR)")
    parser.add_argument("--quick", action="store_true",
                        help="1,000 files and 2 runs each")
    args = parser.parse_args()
    global FOLDERS, REPEAT
    if args.quick:
        FOLDERS, REPEAT = 10, 2
    if shutil.which("getfattr") is None:
        sys.exit("getfattr not found (Debian package attr)")
    print(report(run(args.dir)))


if __name__ == "__main__":
    main()
