"""`dosxattr inventory`: its options, and the run that walks PATHs into a
Parquet dataset (inventory.py) on local workers or on a Dask cluster
(cluster.py)."""
import os
import sys

from dosxattr_cli import inventory, output, reading
from dosxattr_cli.options import no_dereference
from dosxattr_cli.show import jobs_type


def cmd_inventory(args, out):
    # The workers write the parts: on a cluster pyarrow is theirs, here it
    # is looked for, and imported where the parts are written.
    if not args.dask and not inventory.arrow_installed():
        out.error("inventory needs pyarrow: pip install 'dosxattr[inventory]'")
        return 2
    tops = output.tops(args)
    target = os.path.abspath(args.output)
    if args.dask:
        tops = [os.path.abspath(t) for t in tops]
    options = inventory.Options(target, not args.no_dereference,
                                args.one_file_system, args.principal or (),
                                args.task_size)
    try:
        manifest = inventory.prepare(target, tops, options, args.resume)
    except inventory.InventoryError as exc:
        out.error(str(exc))
        return 2
    counts = inventory.Counts()
    line = inventory.ProgressLine(counts) if sys.stderr.isatty() \
        else inventory.NoLine()
    try:
        if args.dask:
            from dosxattr_cli import cluster  # distributed: only here
            runner = cluster.DaskRunner(args.dask, options)
        else:
            runner = inventory.LocalRunner(
                options, args.jobs or reading.default_jobs())
    except inventory.InventoryError as exc:
        out.error(str(exc))
        return 2
    try:
        inventory.drive(inventory._tasks(tops), options, runner, counts, line)
    except BaseException:
        line.finish()
        runner.close(abort=True)
        raise
    line.finish()
    runner.close()
    inventory.finish(target, manifest, counts)
    for path, why in counts.lost:
        out.error(path, f"subtree not walked: {why}")
    if counts.failed:
        out.note(f"{counts.files} files, {counts.failed} with errors (the "
                 "error column of the files table)")
        out.errors += 1
    return out.status()


EXAMPLES = """examples:
  dosxattr inventory /srv/share -o /var/tmp/share.inv
  dosxattr inventory --principal S-1-1-0 /srv/share -o share.inv
  dosxattr inventory --resume /srv/share -o /var/tmp/share.inv
  dosxattr inventory --dask tcp://10.0.0.5:8786 /srv/share -o /srv/inv"""


def inventory_options(s):
    s.description = (
        "Walk each PATH (recursively, links below it never followed) and "
        "write DIR/files/ (a row per file) and DIR/aces/ (a row per ACE of "
        "its NT ACL) as Parquet parts, for `dosxattr query` or any engine "
        "that reads Parquet.  Needs pyarrow (pip install "
        "'dosxattr[inventory]').")
    s.epilog = EXAMPLES
    s.add_argument("paths", nargs="+", metavar="PATH")
    s.add_argument("-o", "--output", required=True, metavar="DIR",
                   help="where the dataset goes (new or empty, or with "
                   "--resume the one to go on with)")
    s.add_argument("--resume", action="store_true",
                   help="go on with an interrupted inventory of the same "
                   "paths and options: what it wrote is kept, not read")
    s.add_argument("--principal", action="append",
                   type=inventory.principal_type, metavar="SID[,GROUP...]",
                   help="check the rights this token (the SID and its "
                   "groups) has on each file (the rights column); may be "
                   "repeated")
    s.add_argument("--one-file-system", action="store_true",
                   help="stay on the filesystem of each path given")
    no_dereference(s, "taken")
    s.add_argument("-j", "--jobs", type=jobs_type, metavar="N",
                   help="processes that walk (default: the CPUs, at most "
                   "8)")
    s.add_argument("--dask", metavar="ADDRESS",
                   help="walk on this Dask distributed cluster (its "
                   "scheduler's address); every worker must see the paths "
                   "and DIR at the same place (needs dosxattr[dask])")
    s.add_argument("--task-size", type=jobs_type, default=inventory.TASK_SIZE,
                   metavar="N", help="entries a task walks before it hands "
                   f"back the directories it has not entered (default "
                   f"{inventory.TASK_SIZE})")
    s.set_defaults(func=cmd_inventory)
