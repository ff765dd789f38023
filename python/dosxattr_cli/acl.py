"""`set-acl`: an NT ACL stored from SDDL, or the stored one edited (ACEs
added in canonical order, ACEs or every ACE of a SID removed)."""
import argparse

from dosxattr_cli import records
from dosxattr_cli.files import Failure, each, get_attribute, set_attribute
from dosxattr_cli.options import no_dereference, recursion


class EditAction(argparse.Action):
    """--add-ace, --remove-ace and --remove-sid, kept in the order given."""

    def __call__(self, parser, namespace, values, option_string=None):
        edits = list(getattr(namespace, self.dest) or [])
        edits.append((option_string.lstrip("-"), values))
        setattr(namespace, self.dest, edits)


def parse_edits(edits, domain):
    """("add" | "remove", ace) and ("remove-sid", sid) from the options'
    texts; ValueError names the one that is wrong."""
    parsed = []
    for option, text in edits:
        try:
            if option == "remove-sid":
                parsed.append(("remove-sid", records.domain_sid(text)))
            else:
                parsed.append((option.split("-")[0],
                               records.parse_ace(text, domain)))
        except (ValueError, TypeError, OverflowError, RuntimeError) as exc:
            raise ValueError(f"--{option} {text!r}: {exc}") from None
    return parsed


def cmd_set_acl(args, out):
    paths = list(args.paths)
    sddl = None
    if not args.edits:
        if len(paths) < 2:
            out.error("set-acl: give the files and then the SDDL, or "
                      "--add-ace, --remove-ace or --remove-sid")
            return 2
        sddl = paths.pop()
    args.paths = paths
    domain = None
    if args.domain_sid is not None:
        try:
            domain = records.domain_sid(args.domain_sid)
        except (ValueError, TypeError) as exc:
            out.error("set-acl", f"invalid domain SID {args.domain_sid!r}: "
                      f"{exc}")
            return 1
    if sddl is not None:
        try:
            packed = records.ntacl_from_sddl(sddl, domain)
        except (ValueError, TypeError, OverflowError, RuntimeError,
                records.RecordError) as exc:
            out.error("set-acl", f"invalid SDDL {sddl!r}: {exc}")
            return 1

        return each(args, out, lambda entry: set_attribute(
            entry, records.NTACL_NAME, packed), "set-acl", creates=True)
    try:
        edits = parse_edits(args.edits, domain)
    except ValueError as exc:
        out.error("set-acl", str(exc))
        return 1

    def edit(entry):
        data = get_attribute(entry, records.NTACL_NAME)
        if data is None:
            raise Failure("no NT ACL stored to edit (give SDDL to set one)")
        try:
            sd = records.stored_descriptor(data)
            if records.edit_descriptor(sd, edits):
                set_attribute(entry, records.NTACL_NAME, records.ntacl_of(sd))
        except records.RecordError as exc:
            raise Failure(f"{records.NTACL_NAME}: malformed record, left "
                          f"unchanged: {exc.text}") from None

    return each(args, out, edit, "set-acl")


def options(s):
    s.description = (
        "Store the NT ACL that SDDL describes on each file (as a level-1 "
        "security.NTACL), or edit the stored one: ACEs added in canonical "
        "order, ACEs or every ACE of a SID removed, and the descriptor "
        "written back the same way.  With an edit option, every argument "
        "is a file.")
    s.epilog = ("examples:\n"
                "  dosxattr set-acl file 'O:BAG:BUD:(A;;FA;;;BA)'\n"
                "  dosxattr set-acl -r projects --add-ace "
                "'(A;OICI;0x1200a9;;;BU)'\n"
                "  dosxattr set-acl f --remove-sid S-1-5-21-1-2-3-1104")
    s.add_argument("paths", nargs="+", metavar="PATH... [SDDL]")
    s.add_argument("--add-ace", action=EditAction, dest="edits",
                   metavar="ACE", help="add an ACE given in SDDL, e.g. "
                   "'(A;;FA;;;BA)' (audit ACEs go to the SACL)")
    s.add_argument("--remove-ace", action=EditAction, dest="edits",
                   metavar="ACE", help="remove every ACE equal to this one")
    s.add_argument("--remove-sid", action=EditAction, dest="edits",
                   metavar="SID", help="remove every ACE of this SID")
    s.add_argument("--domain-sid", metavar="SID",
                   help="the domain that SDDL's domain aliases stand for")
    recursion(s, "write")
    no_dereference(s, "written")
    s.set_defaults(func=cmd_set_acl, edits=None)
