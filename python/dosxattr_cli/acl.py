"""set-acl: store or edit NT ACLs, and propagate inheritance as Windows
does.

A directory whose descriptor is written passes its inheritable ACEs on:
each descendant's inherited ACEs are re-derived from its parent's new
descriptor (the security module's `propagated`), from the top down, not
through a protected ACL that the flow leaves unchanged.  A file without a
stored descriptor gets what its parent gives a new object
(`create_child`), and only when the parent passes something on.

The tree is walked as every writing command walks (see walk.py): each
entry opened once, relative to its directory's handle, with O_NOFOLLOW,
its attributes written through that handle (or, for a regular file or
directory, through a descriptor reopened from it: the same file, with no
/proc path resolved for each call); a directory is listed
through its own handle, so one swapped for a link is a link, and never
entered.
"""
import argparse
import contextlib
import os
import sys

import xattr
from dosxattr_cli import _fast, reading, records, walk
from dosxattr_cli.files import (Failure, Summary, get_attribute,
                                set_attribute)
from dosxattr_cli.options import no_dereference, recursion
from dosxattr_cli.output import fs_bytes
from dosxattr_cli.progress import NoProgress, Progress
from dosxattr_cli.render import esc
from dosxattr_cli.show import JOBS_HELP, jobs_type
from varnel.dcerpc import security

_ID = security.SEC_ACE_FLAG_INHERITED_ACE
_IO = security.SEC_ACE_FLAG_INHERIT_ONLY
# What an ACE's flags mean only on a directory.
_INHERITANCE = (security.SEC_ACE_FLAG_OBJECT_INHERIT
                | security.SEC_ACE_FLAG_CONTAINER_INHERIT
                | security.SEC_ACE_FLAG_NO_PROPAGATE_INHERIT
                | _IO)
_DACL_PROTECTED = security.SEC_DESC_DACL_PROTECTED
_SACL_PROTECTED = security.SEC_DESC_SACL_PROTECTED
_DACL_AUTO_INHERITED = security.SEC_DESC_DACL_AUTO_INHERITED
_REMOVALS = ("remove", "remove-sid")
# The SIDs real servers store for Unix owners that map to no SID.
UNIX_USER = "S-1-22-1-"
UNIX_GROUP = "S-1-22-2-"

EXAMPLE = (
    "examples:\n"
    "  dosxattr set-acl file 'O:BAG:BUD:(A;;FA;;;BA)'\n"
    "  dosxattr set-acl projects --add-ace '(A;OICI;0x1200a9;;;BU)'\n"
    "  dosxattr set-acl -r projects --add-ace '(A;;FR;;;WD)'\n"
    "  dosxattr set-acl f --remove-sid S-1-5-21-1-2-3-1104\n"
    "  dosxattr set-acl projects/old --inheritance disable\n"
    "  dosxattr set-acl -r projects --owner BA --dry-run\n"
    "  dosxattr set-acl projects/new --reset")

DESCRIPTION = (
    "Store the NT ACL that SDDL describes on each file (one SDDL for all "
    "of them: --sddl, or the last argument when no other change is "
    "given), or edit the stored one: ACEs added in canonical order, "
    "explicit ACEs or every explicit ACE of a SID removed, the owner, the "
    "group or the inheritance changed.  A stored record keeps its version "
    "(a version-4 record its hash fields as stored); a file without one "
    "gets a level-1 security.NTACL.  When a directory's descriptor is "
    "written, the inherited ACEs of everything below it are re-derived "
    "from it, as Windows propagates inheritance (not below a protected "
    "ACL; --no-propagate leaves them alone).  A file without an NT ACL "
    "that an edit or the propagation reaches gets the one its parent "
    "gives a new object, when the parent passes something on.  -r "
    "applies the change to every object explicitly (as icacls /T).  The "
    "last line on standard error counts the files changed, unchanged, "
    "skipped and failed.")


class Usage(Exception):
    """A command line that cannot be carried out: exit status 2."""


class Invalid(Exception):
    """An argument that is wrong, not misused: exit status 1."""


class EditAction(argparse.Action):
    """--add-ace, --remove-ace and --remove-sid, kept in the order given."""

    def __call__(self, parser, namespace, values, option_string=None):
        edits = list(getattr(namespace, self.dest) or [])
        edits.append((option_string.lstrip("-"), values))
        setattr(namespace, self.dest, edits)


def options(s):
    """The command's description, examples and options on its parser."""
    s.description = DESCRIPTION
    s.epilog = EXAMPLE
    add_arguments(s)
    s.set_defaults(func=run)


def add_arguments(s):
    """Puts set-acl's arguments on its parser `s`."""
    s.usage = "%(prog)s [options] PATH... [SDDL]"
    s.add_argument("paths", nargs="+", metavar="PATH",
                   help="the files; the last is the SDDL when neither "
                   "--sddl nor another change is given")
    s.add_argument("--sddl", metavar="SDDL",
                   help="the descriptor to store on every file")
    s.add_argument("--add-ace", action=EditAction, dest="edits",
                   metavar="ACE", help="add an ACE given in SDDL, e.g. "
                   "'(A;;FA;;;BA)' (audit ACEs go to the SACL)")
    s.add_argument("--remove-ace", action=EditAction, dest="edits",
                   metavar="ACE", help="remove every explicit ACE equal to "
                   "this one (type, flags, mask and SID)")
    s.add_argument("--remove-sid", action=EditAction, dest="edits",
                   metavar="SID", help="remove every explicit ACE of this "
                   "SID (S-1-... or an alias as BA, WD)")
    s.add_argument("--owner", metavar="SID",
                   help="make SID the owner of the files named (every "
                   "file with -r; never inherited)")
    s.add_argument("--group", metavar="SID",
                   help="make SID the group of the files named")
    s.add_argument("--inheritance", choices=("enable", "disable",
                                             "remove"),
                   help="enable: inherit from the parent again; disable: "
                   "keep the inherited ACEs as explicit ones and inherit "
                   "no more; remove: drop the inherited ACEs and inherit "
                   "no more (the DACL)")
    s.add_argument("--reset", action="store_true",
                   help="drop the explicit ACEs of the DACL and inherit "
                   "from the parent again")
    s.add_argument("--canonicalize", action="store_true",
                   help="put the ACEs in canonical order")
    s.add_argument("--no-propagate", action="store_true",
                   help="leave what is below a directory written as it is")
    s.add_argument("--id-map", metavar="FILE",
                   help="the SIDs of Unix owners, for the NT ACLs created: "
                   "CSV lines uid,N,SID and gid,N,SID, or JSON "
                   '{"uid": {"N": "SID"}, "gid": {...}} (default: '
                   f"{UNIX_USER}UID and {UNIX_GROUP}GID)")
    s.add_argument("--type", choices=("f", "d"), dest="only",
                   help="with -r, change regular files (f) or directories "
                   "(d) only")
    s.add_argument("--dry-run", action="store_true",
                   help="say what would change (before -> after, in SDDL), "
                   "writing nothing")
    s.add_argument("--domain-sid", metavar="SID",
                   help="the domain that SDDL's domain aliases stand for")
    recursion(s, "write")
    no_dereference(s, "written")
    s.add_argument("-j", "--jobs", type=jobs_type, metavar="N",
                   help=JOBS_HELP + " (the files; the directories are "
                   "written by one, each before what it passes on to; "
                   "one with --dry-run)")
    s.set_defaults(edits=None)


# ------------------------------------------------------------ arguments

def _sid(text, domain, what):
    from dosxattr_cli import access
    try:
        return access.parse_sid(text, domain)
    except ValueError as exc:
        raise Invalid(f"{what}: {exc}") from None


def _looks_like_sddl(text):
    if ":" not in text:
        return False
    try:
        security.descriptor.from_sddl(text)
    except (ValueError, TypeError, OverflowError, RuntimeError):
        return False
    return True


def _exists(path):
    try:
        os.lstat(path)
    except (OSError, ValueError):
        return False
    return True


def read_id_map(path, domain=None):
    """{("uid" | "gid", number): SID} from a CSV or JSON file."""
    import csv
    import io
    import json
    try:
        with open(path, "rb") as f:
            text = f.read().decode("utf-8")
    except (OSError, UnicodeDecodeError) as exc:
        raise Invalid(f"--id-map {path!r}: "
                    f"{getattr(exc, 'strerror', None) or exc}") from None
    rows = []
    if text.lstrip().startswith("{"):
        try:
            form = json.loads(text)
        except ValueError as exc:
            raise Invalid(f"--id-map {path!r}: not JSON: {exc}") from None
        if not isinstance(form, dict) or set(form) - {"uid", "gid"} or \
                not all(isinstance(v, dict) for v in form.values()):
            raise Invalid(f"--id-map {path!r}: want "
                        '{"uid": {"N": "SID"}, "gid": {"N": "SID"}}')
        rows = [[kind, number, sid] for kind, table in form.items()
                for number, sid in table.items()]
    else:
        for row in csv.reader(io.StringIO(text)):
            row = [cell.strip() for cell in row]
            if row and row[0] and not row[0].startswith("#"):
                rows.append(row)
    mapped = {}
    for row in rows:
        if len(row) != 3 or row[0] not in ("uid", "gid") or \
                not isinstance(row[2], str):
            raise Invalid(f"--id-map {path!r}: not uid,N,SID or gid,N,SID: "
                        f"{','.join(map(str, row))!r}")
        try:
            number = int(row[1])
        except ValueError:
            raise Invalid(f"--id-map {path!r}: not a number: {row[1]!r}") \
                from None
        mapped[row[0], number] = _sid(row[2], domain, f"--id-map {path!r}")
    return mapped


class Plan:
    """What to do to each file, from the command line."""

    def __init__(self, args):
        self.domain = None
        if args.domain_sid is not None:
            try:
                self.domain = records.domain_sid(args.domain_sid)
            except (ValueError, TypeError) as exc:
                raise Invalid(f"invalid domain SID {args.domain_sid!r}: "
                            f"{exc}") from None
        self.edits = []
        for option, text in args.edits or ():
            if option == "remove-sid":
                value = _sid(text, self.domain, f"--remove-sid {text!r}")
            else:
                try:
                    value = records.parse_ace(text, self.domain)
                except (ValueError, TypeError, OverflowError,
                        RuntimeError) as exc:
                    raise Invalid(f"--{option} {text!r}: {exc}") from None
            self.edits.append((option.split("-")[0] if option != "remove-sid"
                               else option, value, f"--{option} {text!r}"))
        self.matched = set()
        self.owner = None if args.owner is None else \
            _sid(args.owner, self.domain, "--owner")
        self.group = None if args.group is None else \
            _sid(args.group, self.domain, "--group")
        self.inheritance = args.inheritance
        self.reset = args.reset
        self.canonicalize = args.canonicalize
        if self.reset and self.inheritance is not None:
            raise Usage("--reset and --inheritance: give one")
        changes = bool(self.edits or self.owner is not None
                       or self.group is not None or self.inheritance
                       or self.reset or self.canonicalize)
        paths = list(args.paths)
        text = args.sddl
        if text is None and not changes:
            if len(paths) < 2:
                raise Usage("give the files and then the SDDL (or --sddl), "
                            "or a change: --add-ace, --remove-ace, "
                            "--remove-sid, --owner, --group, --inheritance, "
                            "--reset, --canonicalize")
            text = paths.pop()
        for path in paths:
            if _exists(path) or not _looks_like_sddl(path):
                continue
            if text is not None:
                raise Usage(f"a second SDDL, {path!r}: one SDDL for all the "
                            f"files ({text!r}), given once, by --sddl or as "
                            "the last argument")
            raise Usage(f"{path!r} is SDDL: with another change, give it "
                        "by --sddl")
        self.paths = paths
        self.sddl = None
        if text is not None:
            try:
                self.sddl = security.descriptor.from_sddl(text, self.domain)
            except (ValueError, TypeError, OverflowError,
                    RuntimeError) as exc:
                raise Invalid(f"invalid SDDL {text!r}: {exc}") from None
            if (self.owner is not None and self.sddl.owner_sid is not None
                    or self.group is not None and
                    self.sddl.group_sid is not None):
                raise Usage("the SDDL has an owner or group (O:, G:) and "
                            "--owner or --group gives one too")
        self.recursive = args.recursive
        self.only = {"f": "file", "d": "directory", None: None}[args.only]
        self.propagate = not args.no_propagate
        self.dry_run = args.dry_run
        self.id_map = {} if args.id_map is None else \
            read_id_map(args.id_map, self.domain)
        # Only removals, or changes that need a descriptor to change: a
        # file without one is left without one.
        self.creates = self.sddl is not None or any(
            op == "add" for op, _, _ in self.edits) or \
            self.owner is not None or self.group is not None or \
            self.reset or self.inheritance == "enable"

    def unix_sid(self, kind, number):
        sid = self.id_map.get((kind, number))
        if sid is not None:
            return sid
        return security.dom_sid((UNIX_USER if kind == "uid" else
                                 UNIX_GROUP) + str(number))


# ------------------------------------------------------------ descriptors

def copied(sd):
    """A descriptor of its own, not a view into the record it came from."""
    out = security.descriptor()
    out.__ndr_unpack__(sd.__ndr_pack__())
    return out


def _aces(acl):
    return [] if acl is None else list(acl.aces)


def _set_aces(sd, which, aces):
    acl = getattr(sd, which)
    if acl is None:
        acl = security.acl()
        acl.revision = 2
        sd.type |= security.SEC_DESC_DACL_PRESENT if which == "dacl" \
            else security.SEC_DESC_SACL_PRESENT
    acl.aces = aces
    setattr(sd, which, acl)


def passes_on(sd):
    """Whether a descriptor that create_child gave holds inherited ACEs."""
    return any(a.flags & _ID for a in _aces(sd.dacl) + _aces(sd.sacl))


def for_a_file(ace):
    """An ACE as -r writes it on a file: no inheritance flags; None for an
    inherit-only ACE, which would mean nothing there."""
    if ace.flags & _IO:
        return None
    if ace.flags & _INHERITANCE:
        ace = _copy_ace(ace)
        ace.flags &= ~_INHERITANCE
    return ace


def _copy_ace(ace):
    """An ACE of its own: the one given serves every file."""
    holder = security.descriptor()
    acl = security.acl()
    acl.revision = 4
    acl.aces = [ace]
    holder.dacl = acl
    holder.type = security.SEC_DESC_DACL_PRESENT | \
        security.SEC_DESC_SELF_RELATIVE
    return copied(holder).dacl.aces[0]


def _strip_for_file(sd):
    for which in ("dacl", "sacl"):
        acl = getattr(sd, which)
        if acl is not None:
            kept = [for_a_file(a) for a in acl.aces]
            acl.aces = [a for a in kept if a is not None]


def sddl_of(sd):
    return "none" if sd is None else sd.as_sddl()


def packed(data, sd):
    """(bytes, version) of the security.NTACL that holds `sd`: the stored
    record, when there is one, with its version and other fields kept."""
    if data is None:
        return records.ntacl_of(sd), 1
    record = xattr.NTACL()
    record.__ndr_unpack__(data)
    if record.version == 1:
        record.info = sd
    else:
        record.info.sd = sd
    return record.__ndr_pack__(), record.version


# ----------------------------------------------------------------- run

class Node:
    """What the children of a directory need of it: its descriptor as
    written (or as it would be, or as stored when it is not written), and
    whether the propagation flows into them."""

    __slots__ = ("sd", "flowing")

    def __init__(self, sd, flowing):
        self.sd = sd
        self.flowing = flowing

    def parent_sd(self, entry):
        return self.sd


class Above(Node):
    """The parent of a path given: its descriptor looked up only when an
    edit needs it (see access.top_parent), and nothing flowing from it."""

    __slots__ = ("looked_up",)

    def __init__(self):
        super().__init__(None, False)
        self.looked_up = False

    def parent_sd(self, entry):
        if not self.looked_up:
            from dosxattr_cli import access
            self.sd = access.top_parent(entry)
            self.looked_up = True
        return self.sd


class Counts(Summary):
    """The files of a run, each counted once, and the versions of the
    records written."""

    def __init__(self):
        super().__init__(creates=True)
        self.versions = {}

    def line(self, dry_run):
        text = super().line(dry_run)
        for version in sorted(v for v in self.versions if v != 1):
            text += (f"; {self.versions[version]} security.NTACL version "
                     f"{version} kept, hash fields as stored")
        return text


# How a regular file or directory is reopened from its handle for its
# attribute calls: never waiting (a lease holder) and never a terminal.
_REOPEN = os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC


def _reopened(entry):
    """A descriptor of the handle's own file for the attribute calls, or
    None (not a regular file or directory, or not readable: the handle's
    /proc path serves)."""
    if entry.kind not in ("file", "directory"):
        return None
    try:
        return os.open(walk.proc(entry.fd), _REOPEN)
    except OSError:
        return None


# What a descriptor the security module is given may make it raise.
_REFUSED = (ValueError, TypeError, OverflowError, RuntimeError)


class Writer:
    """Does the plan over the trees of the paths given."""

    def __init__(self, plan, out, args):
        self.plan = plan
        self.out = out
        self.args = args
        self.counts = Counts()

    # ------------------------------------------------------------ edits

    def _new_for(self, entry, parent, named):
        """The descriptor create_child gives a file without one, or None
        when its parent passes nothing on."""
        source = parent.parent_sd(entry)
        if source is None:
            return None
        plan = self.plan
        owner = plan.owner if named else None
        group = plan.group if named else None
        if owner is None:
            owner = plan.unix_sid("uid", entry.st.st_uid)
        if group is None:
            group = plan.unix_sid("gid", entry.st.st_gid)
        made = source.create_child(entry.kind == "directory", owner, group)
        return made if passes_on(made) else None

    def edit(self, entry, sd, parent):
        """The named file's new descriptor, or None to leave it without
        one; `sd` is its own copy of the stored one, or None."""
        plan = self.plan
        is_dir = entry.kind == "directory"
        strip = plan.recursive and not is_dir
        if plan.sddl is not None:
            sd = copied(plan.sddl)
            if strip:
                _strip_for_file(sd)
        elif sd is None:
            if not plan.creates:
                return None
            sd = self._new_for(entry, parent, True)
            if sd is None:
                return None
        if plan.reset or plan.inheritance == "enable":
            if plan.reset:
                _set_aces(sd, "dacl", [a for a in _aces(sd.dacl)
                                       if a.flags & _ID])
            sd.type &= ~_DACL_PROTECTED
            source = parent.parent_sd(entry)
            if source is not None:
                sd = sd.propagated(source, is_dir)
        elif plan.inheritance in ("disable", "remove") and \
                sd.dacl is not None:
            aces = []
            for ace in sd.dacl.aces:
                if ace.flags & _ID:
                    if plan.inheritance == "remove":
                        continue
                    ace.flags &= ~_ID
                aces.append(ace)
            sd.dacl.aces = aces
            sd.type |= _DACL_PROTECTED | _DACL_AUTO_INHERITED
        for i, (op, value, _) in enumerate(plan.edits):
            if op == "add":
                ace = for_a_file(value) if strip else value
                if ace is not None:
                    records.edit_descriptor(sd, [("add", ace)])
                continue
            # On a file, -r removes what -r adds: the ACE without the
            # flags that mean nothing there.
            alike = [value] if op != "remove" or not strip else \
                [a for a in (value, for_a_file(value)) if a is not None]
            for which in ("dacl", "sacl"):
                aces = _aces(getattr(sd, which))
                kept = [a for a in aces if a.flags & _ID or not (
                    a in alike if op == "remove" else a.trustee == value)]
                if len(kept) != len(aces):
                    plan.matched.add(i)
                    getattr(sd, which).aces = kept
        if plan.owner is not None:
            sd.owner_sid = plan.owner
        if plan.group is not None:
            sd.group_sid = plan.group
        if plan.canonicalize:
            for acl in (sd.dacl, sd.sacl):
                if acl is not None:
                    acl.canonicalize()
        return sd

    # ------------------------------------------------------------ files

    def _stored(self, entry, own=None):
        """(bytes, descriptor) of the file's NT ACL, each None when it has
        none; Failure or RecordError.  `own`: see _reopened."""
        if own is None:
            data = get_attribute(entry, records.NTACL_NAME)
        else:
            try:
                data = _fast.attribute(own, records.NTACL_NAME, True)
            except OSError as exc:
                raise Failure(walk.reason(exc, records.NTACL_NAME)) \
                    from None
        return data, None if data is None else \
            records.stored_descriptor(data)

    def visit(self, entry, parent, top):
        """Does one file; the Node for its children, or None when the walk
        need not go below it."""
        plan = self.plan
        if (top or plan.recursive or parent.flowing) and \
                not plan.dry_run:
            own = _reopened(entry)
            if own is not None:
                try:
                    return self._visit(entry, parent, top, own)
                finally:
                    os.close(own)
        return self._visit(entry, parent, top, None)

    def _visit(self, entry, parent, top, own):
        plan = self.plan
        kind = entry.kind
        self.out.progress.step()
        named = top or plan.recursive
        if plan.recursive and plan.only is not None and kind != plan.only:
            named = False
        flowing = parent.flowing and parent.sd is not None
        # With -r the walk goes on below a directory for the files named
        # there, whatever becomes of the directory itself.
        below = plan.recursive and kind == "directory"
        if not top and kind not in ("file", "directory"):
            if named or flowing:
                self.counts.skipped += 1
            return None
        if not named and not flowing:
            if not below:
                return None
            try:
                return Node(self._stored(entry)[1], False)
            except (Failure, records.RecordError):
                return Node(None, False)
        try:
            data, stored = self._stored(entry, own)
        except Failure as exc:
            return self._failed(entry, str(exc), below)
        except records.RecordError as exc:
            return self._failed(entry, f"{records.NTACL_NAME}: malformed "
                                f"record, left unchanged: {exc.text}", below)
        try:
            # propagated() leaves the stored one as it is: only edits
            # need a copy.
            sd = stored
            if named:
                sd = self.edit(entry, None if sd is None else copied(sd),
                               parent)
            if flowing and not (named and plan.sddl is not None):
                if sd is not None:
                    sd = sd.propagated(parent.sd, kind == "directory")
                else:
                    sd = self._new_for(entry, parent, False)
        except _REFUSED as exc:
            return self._failed(entry, f"{records.NTACL_NAME}: cannot be "
                                f"derived, left unchanged: {exc}", below)
        if sd is None:
            self.counts.skipped += 1
            if top and plan.creates:
                self.out.note(entry.path, "no NT ACL stored, and its parent "
                              "passes none on: left without one")
            return Node(None, False) if below else None
        changed = stored is None or \
            sd.__ndr_pack__() != stored.__ndr_pack__()
        if changed and not self._write(entry, data, stored, sd, own):
            return Node(None, False) if below else None
        if not changed:
            self.counts.unchanged += 1
        if kind != "directory":
            return None
        # The propagation goes on below a directory written, or through
        # one it reached, unless a protected ACL stops it there.
        protected = sd.type & _DACL_PROTECTED and (
            sd.sacl is None or sd.type & _SACL_PROTECTED)
        flows = plan.propagate and (changed or flowing and not protected)
        if not flows and not plan.recursive:
            return None
        return Node(sd, flows)

    def _write(self, entry, data, stored, sd, own=None):
        """Writes (or, dry, shows) a changed descriptor; whether it was."""
        try:
            blob, version = packed(data, sd)
        except Exception as exc:
            self._failed(entry, f"cannot be stored: {exc}", False)
            return False
        if self.plan.dry_run:
            note = "" if version == 1 else \
                f" (security.NTACL version {version}, hash fields kept " \
                "as stored)"
            self.out.write(f"{esc(entry.path)}: {sddl_of(stored)} -> "
                           f"{sddl_of(sd)}{note}\n")
        else:
            try:
                if own is None:
                    set_attribute(entry, records.NTACL_NAME, blob)
                else:
                    try:
                        os.setxattr(own, records.NTACL_NAME, blob)
                    except OSError as exc:
                        raise Failure(walk.reason(
                            exc, records.NTACL_NAME, True, entry.kind)) \
                            from None
            except Failure as exc:
                self._failed(entry, str(exc), False)
                return False
        counts = self.counts
        counts.changed += 1
        counts.created += stored is None
        counts.versions[version] = counts.versions.get(version, 0) + 1
        return True

    def _failed(self, entry, why, below):
        self.counts.failed += 1
        self.out.error(entry.path, why)
        return Node(None, False) if below else None

    def tree(self, top):
        """visit() for a path given and, as far as the work goes, every
        file below it."""
        args = self.args
        entry = walk.open_top(top, not args.no_dereference)
        if entry.fd is None:
            self.counts.failed += 1
            self.out.error(entry.path, entry.error)
            return
        device = entry.st.st_dev
        stack = []
        try:
            try:
                node = self.visit(entry, Above(), True)
                if node is not None and entry.kind == "directory":
                    self._enter(entry, node, stack)
            finally:
                entry.close()
            while stack:
                fd, prefix, names, node = stack[-1]
                name = next(names, None)
                if name is None:
                    os.close(fd)
                    stack.pop()
                    continue
                child = walk.open_at(fd, name, walk.join(prefix, name))
                if child.fd is None:
                    self.counts.failed += 1
                    self.out.error(child.path, child.error)
                    continue
                try:
                    if args.one_file_system and child.st.st_dev != device:
                        continue
                    sub = self.visit(child, node, False)
                    if sub is not None and child.kind == "directory":
                        self._enter(child, sub, stack)
                finally:
                    child.close()
        finally:
            for fd, _, _, _ in stack:
                os.close(fd)

    def _enter(self, entry, node, stack):
        try:
            fd, names = walk.listing(entry)
        except OSError as exc:
            self.counts.failed += 1
            self.out.error(entry.path,
                           f"cannot walk into it: {walk.reason(exc)}")
            return
        stack.append((fd, entry.path, iter(names), node))


# ------------------------------------------------------ a shared walk

class _Recorder:
    """What the Writer says of some files, kept to be said by the process
    that writes the output, in the walk's order."""

    def __init__(self):
        self.said = []
        self.progress = NoProgress()

    def error(self, *parts):
        self.said.append(("error", parts))

    def note(self, *parts):
        self.said.append(("note", parts))

    def write(self, text):
        self.said.append(("write", text))


_COUNTED = ("changed", "created", "unchanged", "skipped", "failed")


class _Files(walk.Run):
    """A Run of the files of one directory, with what they need of it:
    its descriptor (packed) and whether the propagation flows into
    them."""

    __slots__ = ("sd", "flowing")

    def __init__(self, prefix, directory, names, device, sd, flowing):
        super().__init__(prefix, directory, names, device)
        self.sd = sd
        self.flowing = flowing

    def __reduce__(self):
        return _Files, (self.prefix, self.directory, self.names,
                        self.device, self.sd, self.flowing)

    def part(self, start, stop=None):
        return _Files(self.prefix, self.directory, self.names[start:stop],
                      self.device, self.sd, self.flowing)

    def with_directory(self, directory):
        return _Files(self.prefix, directory, self.names, self.device,
                      self.sd, self.flowing)


class SharedWriter(Writer):
    """Writer.tree() with the files that the listings say are not
    directories done in batches by `jobs` processes (reading.results):
    each derives a file's descriptor from its directory's, which this
    process wrote first.  What they say, their counts and the edits they
    matched come back in the walk's order."""

    def __init__(self, plan, out, args, jobs):
        super().__init__(plan, out, args)
        self.jobs = jobs

    def _said(self, path, work):
        """work() with what it says and counts kept: the item of the
        output that stands for it, led by the path of its (first) file."""
        out, counts = self.out, self.counts
        self.out, self.counts = _Recorder(), Counts()
        try:
            work()
            c = self.counts
            return (path, self.out.said,
                    tuple(getattr(c, k) for k in _COUNTED), c.versions,
                    sorted(self.plan.matched))
        finally:
            self.out, self.counts = out, counts

    def _run_work(self, fd, run):
        """The files of a Run, as tree() does them below a directory."""
        node = Node(None if run.sd is None else copied_from(run.sd),
                    run.flowing)

        def work():
            for name in run.names:
                child = walk.open_at(fd, name, walk.join(run.prefix, name))
                if child.fd is None:
                    self.counts.failed += 1
                    self.out.error(child.path, child.error)
                    continue
                try:
                    if run.device is not None and \
                            child.st.st_dev != run.device:
                        continue
                    self.visit(child, node, False)
                finally:
                    child.close()
        return [self._said(run.prefix, work)]

    def _items(self, top):
        """The items of the walk below one path given: what this process
        did (a directory each), as "said" items, and Runs of files."""
        args = self.args
        box = {}

        def first():
            entry = walk.open_top(top, not args.no_dereference)
            if entry.fd is None:
                self.counts.failed += 1
                self.out.error(entry.path, entry.error)
                return
            box["device"] = entry.st.st_dev
            try:
                node = self.visit(entry, Above(), True)
                if node is not None and entry.kind == "directory":
                    self._enter_typed(entry, node, stack)
            finally:
                entry.close()
        stack = []
        try:
            yield self._said(top, first)
            device = box.get("device")
            stay = device if args.one_file_system else None
            while stack:
                directory, prefix, pieces, node = stack[-1]
                piece = next(pieces, None)
                if piece is None:
                    stack.pop()
                    continue
                if not isinstance(piece, bytes):
                    yield _Files(prefix, directory, piece, stay,
                                 None if node.sd is None else
                                 node.sd.__ndr_pack__(), node.flowing)
                    continue

                def one(piece=piece, directory=directory, prefix=prefix,
                        node=node):
                    child = walk.open_at(directory.fd, piece,
                                         walk.join(prefix, piece))
                    if child.fd is None:
                        self.counts.failed += 1
                        self.out.error(child.path, child.error)
                        return
                    try:
                        if args.one_file_system and \
                                child.st.st_dev != device:
                            return
                        sub = self.visit(child, node, False)
                        if sub is not None and child.kind == "directory":
                            self._enter_typed(child, sub, stack)
                    finally:
                        child.close()
                yield self._said(walk.join(prefix, piece), one)
        finally:
            stack.clear()

    def _enter_typed(self, entry, node, stack):
        try:
            directory, listed = walk.typed_listing(entry)
        except OSError as exc:
            self.counts.failed += 1
            self.out.error(entry.path,
                           f"cannot walk into it: {walk.reason(exc)}")
            return
        stack.append((directory, entry.path, walk.runs(listed), node))

    def tree(self, top):
        def work(item):
            return [item]  # done here: what it said, as it is

        done = reading.results(self._items(top), work, self.jobs,
                               self._run_work)
        with contextlib.closing(done) as results:
            for files, lines in results:
                for line in lines:
                    self._replay(line)
                self.out.progress.step(files)

    def _replay(self, line):
        out, counts = self.out, self.counts
        if line[0] == "error":  # a batch lost (reading.lost_files)
            # or a fault of this program (reading.guarded)
            counts.failed += 1
            out.error(*line[1])
            return
        _, said, counted, versions, matched = line
        for kind, payload in said:
            if kind == "write":
                out.write(payload)
            else:
                getattr(out, kind)(*payload)
        for key, n in zip(_COUNTED, counted):
            setattr(counts, key, getattr(counts, key) + n)
        for version, n in versions.items():
            counts.versions[version] = counts.versions.get(version, 0) + n
        self.plan.matched.update(matched)


def copied_from(data):
    """A descriptor of its own from its packed bytes."""
    sd = security.descriptor()
    sd.__ndr_unpack__(data)
    return sd


def run(args, out):
    """set-acl: the exit status."""
    try:
        plan = Plan(args)
    except Usage as exc:
        out.error("set-acl", str(exc))
        return 2
    except Invalid as exc:
        out.error("set-acl", str(exc))
        return 1
    tops = [fs_bytes(p) for p in plan.paths]
    follow = not args.no_dereference
    walk.raise_open_files_limit()
    if sys.stderr.isatty() and (plan.recursive or plan.propagate):
        out.progress = Progress(walk.count(tops, True, follow,
                                           args.one_file_system))
    jobs = getattr(args, "jobs", None) or reading.default_jobs()
    writer = SharedWriter(plan, out, args, jobs) if jobs > 1 and \
        not plan.dry_run else Writer(plan, out, args)
    for top in tops:
        writer.tree(top)
    out.progress.finish()
    for i, (op, _, text) in enumerate(plan.edits):
        if op in _REMOVALS and i not in plan.matched:
            out.error("set-acl", f"{text} matched no explicit ACE in any "
                      "file")
    out.note("set-acl", writer.counts.line(plan.dry_run))
    return out.status()
