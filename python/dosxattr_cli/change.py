"""`set`, `remove` and `copy`: the DOS attributes changed in place, records
removed, and the Windows metadata of one file made that of others."""
import argparse
import os

from dosxattr_cli import fast, records, walk
from dosxattr_cli.files import (CHANGED, CREATED, SKIPPED, UNCHANGED,
                                Failure, Summary, each, get_attribute,
                                list_attributes, read_dos, remove_attribute,
                                set_attribute, special)
from dosxattr_cli.options import no_dereference, recursion
from dosxattr_cli.output import fs_bytes
from dosxattr_cli.render import esc

DIRECTORY = 0x10
SUMMARY_HELP = ("A recursive run leaves special files alone (skipped); the "
                "last line on standard error counts the files changed, "
                "unchanged, skipped and failed.")


ATTRIB_HELP = "Letters: " + ", ".join(
    f"{letter} {name}" for name, _, letter in records.ATTRIBUTES if letter
) + "; the other bits by name (" + ", ".join(
    name for name, _, letter in records.ATTRIBUTES if not letter) + ")"


def parse_change(token):
    """The (set, clear) masks of one `+X`/`-X` token, or None when the
    token is not one."""
    if len(token) < 2 or token[0] not in "+-":
        return None
    body = token[1:]
    by_name = {name: bit for name, bit, _ in records.ATTRIBUTES}
    by_letter = {letter: bit for _, bit, letter in records.ATTRIBUTES
                 if letter}
    if body.upper() in by_name and len(body) > 1:
        mask = by_name[body.upper()]
    elif all(c in by_letter for c in body):
        mask = 0
        for c in body:
            mask |= by_letter[c]
    else:
        return None
    return (mask, 0) if token[0] == "+" else (0, mask)


def attach_changes(argv):
    """Joins `--attrib +R -H` into `--attrib=+R --attrib=-H`, since
    argparse would take `-H` for an option."""
    out = []
    i = 0
    while i < len(argv):
        token = argv[i]
        if token == "--":
            out.extend(argv[i:])
            break
        i += 1
        if token not in ("--attrib", "-a"):
            out.append(token)
            continue
        first = i
        while i < len(argv) and parse_change(argv[i]) is not None:
            out.append("--attrib=" + argv[i])
            i += 1
        if i == first:
            out.append(token)  # for argparse to report what is wrong
    return out


def change_type(token):
    masks = parse_change(token)
    if masks is None:
        raise argparse.ArgumentTypeError(
            f"not an attribute change: {token!r} (+X sets, -X clears, X "
            "being letters or a name that --help lists)")
    return masks


def time_type(text):
    try:
        return records.parse_time(text)
    except ValueError as exc:
        raise argparse.ArgumentTypeError(str(exc)) from None


def records_type(text):
    """The roles of a --records list: dos, eas, streams, ntacl."""
    chosen = tuple(dict.fromkeys(part.strip() for part in text.split(",")
                                 if part.strip()))
    unknown = [part for part in chosen if part not in records.ROLES]
    if unknown or not chosen:
        raise argparse.ArgumentTypeError(
            f"not a list of records: {text!r} (any of "
            + ",".join(records.ROLES) + ")")
    return chosen


def word_text(word):
    """An attribute word as the dry runs show it: hex and names."""
    names = "|".join(records.bit_names(word, records.ATTRIBUTE_BITS))
    return f"0x{word:08x} ({names or 'none'})"


def _dos_summary(name, data):
    """(word, create time text) of a DOS record's bytes."""
    info = fast.decode(name, data)["info"]
    return info.get("attrib", 0), info.get("create_time_utc")


def following_type(name, data, kind):
    """A DOS record's bytes with the DIRECTORY bit as the file's type
    says: what `copy` writes, so that a folder's record gives a file no
    DIRECTORY bit."""
    is_dir = kind == "directory"
    try:
        word, _ = _dos_summary(name, data)
    except records.RecordError:
        return data  # copied as it is, as any record copy
    if bool(word & DIRECTORY) == is_dir:
        return data
    mask = (DIRECTORY, 0) if is_dir else (0, DIRECTORY)
    try:
        return records.change_dos(name, data, *mask, None, is_dir)[1]
    except records.RecordError:
        return data


def cmd_set(args, out):
    set_mask = clear_mask = 0
    for s, c in args.attrib or ():
        set_mask |= s
        clear_mask |= c
    if not (set_mask or clear_mask) and args.create_time is None:
        out.error("set: nothing to change: give --attrib or --create-time")
        return 2

    def change(entry):
        is_dir = entry.kind == "directory"
        if set_mask & DIRECTORY and not is_dir:
            raise Failure("+D refused: only a directory has the DIRECTORY "
                          "attribute")
        if clear_mask & DIRECTORY and is_dir:
            raise Failure("-D refused: a directory keeps the DIRECTORY "
                          "attribute")
        # A change of the word leaves its DIRECTORY bit as the file's type
        # says, whatever the record said before.
        sets, clears = set_mask, clear_mask
        if sets or clears:
            sets, clears = ((sets | DIRECTORY, clears) if is_dir else
                            (sets, clears | DIRECTORY))
        name, data = read_dos(entry)
        text = records.text_form(name, data)
        try:
            new_name, packed = records.change_dos(
                name, data, sets, clears, args.create_time, is_dir)
            before = None if data is None else _dos_summary(name, data)
            after = _dos_summary(new_name, packed)
        except records.RecordError as exc:
            raise Failure(f"{name}: malformed record, left unchanged: "
                          f"{exc.text}") from None
        if new_name == name and packed == data:
            return UNCHANGED
        if args.dry_run:
            shown = "none" if before is None else word_text(before[0])
            line = (f"{esc(entry.path)}: {esc(new_name)}: {shown} -> "
                    f"{word_text(after[0])}")
            if args.create_time is not None:
                line += (f", create time {before[1] if before else None} "
                         f"-> {after[1]}")
            out.write(line + "\n")
        else:
            set_attribute(entry, new_name, packed)
        if text is not None and args.create_time is not None:
            out.note(entry.path, name, f'the text form "{text[0]}" holds '
                     "no create time: written as a level-3 record")
        return CREATED if data is None else None

    return each(args, out, change, "set", creates=True)


def cmd_remove(args, out):
    def remove(entry):
        names = list_attributes(entry, args.records)
        if not names:
            return UNCHANGED
        if args.dry_run:
            out.write(f"{esc(entry.path)}: would remove "
                      + ", ".join(esc(os.fsencode(n)) for n in names)
                      + "\n")
            return None
        for name in names:
            remove_attribute(entry, name)
        return None

    return each(args, out, remove, "remove")


def _records_of(entry, roles):
    """{attribute: bytes} of the chosen records of an open entry."""
    blobs = {}
    for name in list_attributes(entry, roles):
        data = get_attribute(entry, name)
        if data is not None:
            blobs[name] = data
    return blobs


def copy_onto(entry, blobs, args, out):
    """Makes the chosen records of `entry` those of `blobs`: what differs
    written, what `blobs` lacks removed (shown only, in a dry run); the
    DOS record's DIRECTORY bit as the entry's type says."""
    wanted = {name: following_type(name, data, entry.kind)
              if records.role(name) == "dos" else data
              for name, data in blobs.items()}
    stale = [name for name in list_attributes(entry, args.records)
             if name not in wanted]
    written = {name: data for name, data in wanted.items()
               if get_attribute(entry, name) != data}
    if not stale and not written:
        return UNCHANGED
    if args.dry_run:
        parts = [f"would write {esc(os.fsencode(n))}" for n in written]
        parts += [f"would remove {esc(os.fsencode(n))}" for n in stale]
        out.write(f"{esc(entry.path)}: " + ", ".join(parts) + "\n")
        return None
    for name in stale:
        remove_attribute(entry, name)
    for name, data in written.items():
        set_attribute(entry, name, data)
    return None


def cmd_copy(args, out):
    if args.recursive:
        return copy_tree(args, out)
    source = walk.open_top(fs_bytes(args.source), not args.no_dereference)
    if source.fd is None:
        out.error(source.path, source.error)
        return 1
    try:
        blobs = _records_of(source, args.records)
        same = (source.st.st_dev, source.st.st_ino)
    except Failure as exc:
        out.error(source.path, str(exc))
        return 1
    finally:
        source.close()

    def copy(entry):
        if (entry.st.st_dev, entry.st.st_ino) == same:
            raise Failure("the same file as the source")
        return copy_onto(entry, blobs, args, out)

    args.paths = args.targets
    return each(args, out, copy, "copy")


def _relative(entry, top):
    """The parts of an entry's path below `top`, for walk order: depth
    first, names in byte order, which is the order of these tuples."""
    rest = entry.path[len(top):].lstrip(b"/")
    return tuple(rest.split(b"/")) if rest else ()


def _walked(top, args, out):
    """(relative parts, open entry) of every file of a tree, in walk
    order; links below it left out, a file that cannot be opened
    reported."""
    for entry in walk.walk([top], True, not args.no_dereference,
                           False, links=False):
        if entry.fd is None:
            out.error(entry.path, entry.error)
            continue
        yield _relative(entry, top), entry
        if entry.error is not None:
            out.error(entry.path, entry.error)


def copy_tree(args, out):
    """copy -r SRC DST: each file of DST given the records of the file at
    the same place below SRC, both trees walked side by side (in the same
    order, so that nothing is held but the two files at hand).  A file of
    SRC with no counterpart in DST fails (named); one of DST with none in
    SRC is skipped; special files are skipped."""
    if len(args.targets) != 1:
        out.error("copy -r: give one SRC and one DST tree")
        return 2
    summary = Summary()
    failed_before = out.errors
    src_top, dst_top = fs_bytes(args.source), fs_bytes(args.targets[0])
    sources = _walked(src_top, args, out)
    targets = _walked(dst_top, args, out)
    src = next(sources, None)
    dst = next(targets, None)
    while src is not None or dst is not None:
        if dst is None or (src is not None and src[0] < dst[0]):
            if not special(src[1].kind):
                out.error(src[1].path,
                          b"no counterpart in " + dst_top + b": not copied")
            src = next(sources, None)
            continue
        if src is None or dst[0] < src[0]:
            summary.count(SKIPPED)
            dst = next(targets, None)
            continue
        entry = dst[1]
        if special(entry.kind) or special(src[1].kind):
            summary.count(SKIPPED)
        else:
            try:
                summary.count(copy_onto(
                    entry, _records_of(src[1], args.records), args, out)
                    or CHANGED)
            except Failure as exc:
                out.error(entry.path, str(exc))
        src = next(sources, None)
        dst = next(targets, None)
    summary.failed = out.errors - failed_before
    out.note("copy", summary.line(args.dry_run))
    return out.status()


def _writing(s, what, recursive=True):
    s.add_argument("--dry-run", action="store_true",
                   help=f"say what each would {what} (before -> after), "
                   "writing nothing; nothing for a file it leaves as it is")
    if recursive:
        s.add_argument("--type", choices=("f", "d"),
                       help="with -r, regular files (f) or directories "
                       "(d) only")


def set_options(s):
    s.description = (
        "Change the DOS attribute record in place, keeping its name, level "
        "and other fields; a file without one gets a level-3 record under "
        "user.DOSATTRIB.  Attribute changes: +X sets, -X clears; letters "
        f"may be grouped (+RH). {ATTRIB_HELP}. Names are accepted too "
        "(+HIDDEN).  DIRECTORY follows the file's type: +D on a file and -D "
        "on a directory are refused.  " + SUMMARY_HELP)
    s.epilog = ("examples:\n"
                "  dosxattr set report.doc --attrib +R -H\n"
                "  dosxattr set -r projects --attrib +A\n"
                "  dosxattr set f --create-time 2024-05-01T12:00:00Z")
    s.add_argument("paths", nargs="+", metavar="PATH")
    s.add_argument("-a", "--attrib", action="append", type=change_type,
                   metavar="+X|-X", help="set or clear attribute bits")
    s.add_argument("--create-time", type=time_type, metavar="TIME",
                   help="ISO 8601, UTC unless a zone is given "
                   "(2024-05-01T12:00:00Z)")
    recursion(s, "change")
    _writing(s, "change")
    no_dereference(s, "changed")
    s.set_defaults(func=cmd_set)


def copy_options(s):
    s.description = ("Make the chosen records of each DST those of SRC: "
                     "SRC's attributes written, the DST's own that SRC "
                     "lacks removed; the DIRECTORY attribute of the DOS "
                     "record follows each DST's type.  " + SUMMARY_HELP)
    s.epilog = ("examples:\n"
                "  dosxattr copy template.doc a.doc b.doc\n"
                "  dosxattr copy --records ntacl reference-folder projects\n"
                "  dosxattr copy -r /srv/share /srv/share-copy")
    s.add_argument("source", metavar="SRC")
    s.add_argument("targets", nargs="+", metavar="DST")
    s.add_argument("-r", "--recursive", action="store_true",
                   help="SRC and DST are trees: each file of DST gets the "
                   "records of the file at the same place below SRC")
    s.add_argument("--records", type=records_type, default=records.ROLES,
                   metavar="LIST", help="which records: any of "
                   "dos,eas,streams,ntacl (default: all)")
    _writing(s, "write", recursive=False)
    no_dereference(s, "read or written")
    s.set_defaults(func=cmd_copy)


def remove_options(s):
    s.description = ("Remove the chosen records from each file (streams: "
                     "the stream list and every stream's data).  "
                     + SUMMARY_HELP)
    s.epilog = ("examples:\n"
                "  dosxattr remove --records streams file\n"
                "  dosxattr remove -r --records dos,eas,streams,ntacl tree")
    s.add_argument("paths", nargs="+", metavar="PATH")
    s.add_argument("--records", type=records_type, required=True,
                   metavar="LIST", help="any of dos,eas,streams,ntacl")
    recursion(s, "remove from")
    _writing(s, "remove")
    no_dereference(s, "changed")
    s.set_defaults(func=cmd_remove)
