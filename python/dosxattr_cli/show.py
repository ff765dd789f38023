"""`show` and `backup`: every record of each file, decoded, as text or
JSON; and the backup lines, each attribute's bytes (and, when asked, its
decoded form beside them)."""
import argparse
import functools
import os

from dosxattr_cli import fast, records, render, walk
from dosxattr_cli.options import no_dereference, recursion
from dosxattr_cli.output import tops
from dosxattr_cli.reading import SHARED_FROM, emit, error_lines


# How entries are put together: (before the first, between two, after
# the last, when there is none).
JSON_ARRAY = ("[\n", ",\n", "\n]\n", "[]\n")
TEXT_BLOCKS = ("", "\n", "", "")
JSON_LINES = ("", "\n", "\n", "")
BRIEF_LINES = ("", "", "", "")


def show_item(item, as_json, as_brief=False):
    """The output of one file, in order: ("error", line parts) items and
    one ("entry", text, brief line or JSON); no text for a file that could
    not be opened."""
    path, kind, blobs, failures, error = item
    if as_json and error is None and not failures:
        text = fast.json_entry(path, kind, blobs)
        if text is not None:
            return [("entry", text)]
    result = error_lines(item)
    entry, errors = fast.decode_all(blobs or {})
    result += [("error", (path, name, f"malformed record: {exc.text}"))
               for name, exc in errors]
    for name, why in failures:
        failed = {"attribute": name, "error": why}
        if name.startswith(records.STREAM_PREFIX):
            entry.setdefault("stream_data", []).append(failed)
        else:
            entry.setdefault(records.role(name), failed)
    if as_json:
        result.append(("entry", render.json_entry(path, kind, entry, error)))
    elif kind is not None:
        result.append(("entry", (render.brief if as_brief else render.text)(
            path, kind, entry)))
    return result


def backup_item(item, decoded=False):
    """The error lines of one file and, when it has any Windows metadata,
    its backup line: each attribute's bytes, beside its decoded form when
    `decoded` (a malformed record's error either way)."""
    path, kind, blobs, _, _ = item
    result = error_lines(item)
    if not blobs:
        return result
    import base64
    entry, errors = fast.decode_all(blobs)
    failed = dict(errors)
    forms = {rec["attribute"]: rec for key, rec in entry.items()
             if key != "stream_data"}
    attributes = []
    for name in sorted(blobs):
        value = blobs[name]
        attribute = render.name_fields("name", name)
        attribute["base64"] = base64.b64encode(value).decode("ascii")
        if name in failed:
            attribute["error"] = failed[name].text
        elif not decoded:
            pass
        elif name in forms:
            attribute["decoded"] = forms[name]
        elif name in records.RECORD_CLASSES:
            # The older DOS name beside the newer, which decode_all took.
            try:
                attribute["decoded"] = fast.decode(name, value)
            except records.RecordError as exc:
                attribute["error"] = exc.text
        attributes.append(attribute)
    line = render.name_fields("path", path)
    line["type"] = kind
    line["attributes"] = attributes
    result.append(("entry", render.encode(line)))
    return result


def json_runs(fd, run):
    """The JSON entries of a Run's files, written in C, and the names of
    those it leaves to show_item (see fast.json_entries)."""
    return [run.names[piece] if isinstance(piece, int) else ("entry", piece)
            for piece in fast.json_entries(fd, run.prefix, run.names,
                                           run.device, JSON_ARRAY[1])]


def load_json():
    """What JSON output imports when it first needs it (see emit)."""
    render.load()


def show(paths, out, as_json=False, recursive=False, jobs=1):
    """Writes every record of the files (paths as bytes or text) and
    reports their failures."""
    args = argparse.Namespace(paths=paths, recursive=recursive, jobs=jobs,
                              no_dereference=False, one_file_system=False)
    emit(args, out, functools.partial(show_item, as_json=as_json),
         JSON_ARRAY if as_json else TEXT_BLOCKS,
         json_runs if as_json else None, load_json if as_json else None)


def cmd_show(args, out):
    layout = JSON_ARRAY if args.json else BRIEF_LINES if args.brief \
        else TEXT_BLOCKS
    emit(args, out, functools.partial(show_item, as_json=args.json,
                                      as_brief=args.brief), layout,
         json_runs if args.json else None, load_json if args.json else None)
    return out.status()


def backup_roots(args):
    """The starting points of a backup as its header records them: each
    path given, the absolute path of the file it reached, without links
    (the kernel's path of its handle), and its type; one that cannot be
    opened has no lines and is left out."""
    from dosxattr_cli import restore
    roots = []
    for top in tops(args):
        entry = walk.open_top(top, not args.no_dereference)
        if entry.fd is None:
            continue
        try:
            where = os.readlink(os.fsencode(walk.proc(entry.fd)))
        except OSError:
            continue
        finally:
            entry.close()
        roots.append(restore.Root(top, where, entry.kind))
    return roots


def cmd_backup(args, out):
    from dosxattr_cli import restore
    out.write(restore.header_line(backup_roots(args)) + "\n")
    emit(args, out, functools.partial(backup_item, decoded=args.decoded),
         JSON_LINES, load=load_json)
    return out.status()


def jobs_type(text):
    try:
        jobs = int(text)
    except ValueError:
        jobs = 0
    if jobs < 1:
        raise argparse.ArgumentTypeError(f"not a positive number: {text!r}")
    return jobs


JOBS_HELP = ("processes that share a long walk (default: the CPUs, at "
             f"most 8; one below {SHARED_FROM} CPUs)")


def show_options(s):
    s.description = ("Show every record of each file, decoded: as text, "
                     "or as a JSON array with one object per file.")
    s.epilog = ("examples:\n"
                "  dosxattr show file.txt\n"
                "  dosxattr show -r --brief /srv/share | grep '^.H'\n"
                "  dosxattr show -r --json /srv/share > share.json")
    s.add_argument("paths", nargs="+", metavar="PATH")
    form = s.add_mutually_exclusive_group()
    form.add_argument("--json", action="store_true",
                      help="a JSON array (ASCII), one object per file")
    form.add_argument("--brief", action="store_true",
                      help="one line per file: its attribute letters, a "
                      "summary of its NT ACL, its path")
    recursion(s, "show")
    no_dereference(s, "shown")
    s.add_argument("-j", "--jobs", type=jobs_type, metavar="N",
                   help=JOBS_HELP)
    s.set_defaults(func=cmd_show)


def backup_options(s):
    s.description = ("Write one JSON line per file that has Windows "
                     "metadata: each attribute's exact bytes in base64, "
                     "for `restore`; first, a header line with where each "
                     "PATH is (absolute) and its type.")
    s.epilog = ("examples:\n"
                "  dosxattr backup -r /srv/share > /root/share.jsonl\n"
                "  dosxattr backup --decoded /srv/share/a > /root/a.jsonl")
    s.add_argument("paths", nargs="+", metavar="PATH")
    recursion(s, "back up")
    no_dereference(s, "backed up")
    s.add_argument("-j", "--jobs", type=jobs_type, metavar="N",
                   help=JOBS_HELP)
    s.add_argument("--decoded", action="store_true",
                   help="each attribute's decoded form beside its bytes "
                   "(a line to edit by hand)")
    s.set_defaults(func=cmd_backup)
