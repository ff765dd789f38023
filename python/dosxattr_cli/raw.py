"""`raw`: one attribute as the codec's own text of its record, a stream's
bytes, or either in hexadecimal."""
import sys

from dosxattr_cli import records, walk
from dosxattr_cli.files import Failure, get_attribute
from dosxattr_cli.options import no_dereference
from dosxattr_cli.output import fs_bytes
from dosxattr_cli.render import esc


HEX_LINE = 32  # bytes per line of --hex


def cmd_raw(args, out):
    name = args.name
    stream = name.startswith(records.STREAM_PREFIX)
    if name not in records.RECORD_CLASSES and not stream:
        out.error("raw", f"{name}: not a record name (one of "
                  + ", ".join(records.RECORD_CLASSES) + ", or "
                  + records.STREAM_PREFIX + "NAME)")
        return 1
    if stream and not args.hex and sys.stdout.isatty():
        out.error("raw", "a stream's bytes would go to the terminal: give "
                  "--hex, or send the output to a file")
        return 1
    entry = walk.open_top(fs_bytes(args.path), not args.no_dereference)
    if entry.fd is None:
        out.error(entry.path, entry.error)
        return 1
    try:
        data = get_attribute(entry, name)
        if data is None:
            raise Failure(f"no attribute {name}")
    except Failure as exc:
        out.error(entry.path, str(exc))
        return 1
    finally:
        entry.close()
    if args.hex:
        out.write("".join(data[i:i + HEX_LINE].hex() + "\n"
                          for i in range(0, len(data), HEX_LINE)))
        return 0
    if stream:
        out.flush()
        sys.stdout.buffer.write(data)
        sys.stdout.buffer.flush()
        return 0
    try:
        lines = records.ndr_print(name, data, esc)
    except records.RecordError as exc:
        text = records.text_form(name, data)
        out.error(entry.path, name, f"malformed record: {exc.text}"
                  if text is None else f'no record: the text form '
                  f'"{text[0]}" (show gives its attributes)')
        return 1
    out.write("".join(line + "\n" for line in lines))
    return 0


def options(s):
    s.description = ("The codec's own text of one record, or a stream's "
                     "bytes (user.DosStream.NAME), or with --hex any of "
                     "them in hexadecimal.")
    s.epilog = ("examples:\n"
                "  dosxattr raw file user.DOSATTRIB\n"
                "  dosxattr raw --hex file 'user.DosStream.notes:$DATA'\n"
                "  dosxattr raw file 'user.DosStream.notes:$DATA' > notes.bin")
    s.add_argument("path", metavar="PATH")
    s.add_argument("name", metavar="NAME",
                   help="the full attribute name, e.g. user.DOSATTRIB")
    s.add_argument("--hex", action="store_true",
                   help="the attribute's bytes in hexadecimal, "
                   f"{HEX_LINE} a line")
    no_dereference(s, "read")
    s.set_defaults(func=cmd_raw)
