"""The read-only commands of ACL administration: access (a principal's
effective rights), find (files by SID, rights, attributes and the state
of their NT ACL) and verify (what is wrong with the stored records).

They walk as the other commands do (see walk.py): paths given are
followed unless -h, nothing below them is, and links below them are left
out.  What they decide they ask of the security module (access_check,
propagated, problems), never of a second implementation here: --explain
only attributes the rights that access_check granted to the ACEs, each
ACE's applicability asked of access_check too.
"""
import contextlib
import os
import re
import sys

from dosxattr_cli import fast, output, reading, records, render, walk
from dosxattr_cli.change import change_type
from dosxattr_cli.options import no_dereference, recursion
from dosxattr_cli.reading import read_attributes
from dosxattr_cli.show import JOBS_HELP, jobs_type
from dosxattr_cli.progress import Progress
from dosxattr_cli.render import esc
from varnel.dcerpc import security

# The rights that have names, in the order Windows lists them.
RIGHTS = records.FILE_RIGHTS
EVERYONE = "S-1-1-0"
AUTHENTICATED_USERS = "S-1-5-11"
OWNER_RIGHTS = "S-1-3-4"  # text: no allocator block held by the module
DIRECTORY_BIT = 0x10
_INHERIT_ONLY = security.SEC_ACE_FLAG_INHERIT_ONLY
_INHERITED = security.SEC_ACE_FLAG_INHERITED_ACE
_ALLOW_TYPES = frozenset((security.SEC_ACE_TYPE_ACCESS_ALLOWED,
                          security.SEC_ACE_TYPE_ACCESS_ALLOWED_CALLBACK))
_DENY_TYPES = frozenset((security.SEC_ACE_TYPE_ACCESS_DENIED,
                         security.SEC_ACE_TYPE_ACCESS_DENIED_CALLBACK))
# What an ACE may grant or deny: not its generic bits (stored on a file,
# they grant nothing), nor ACCESS_SYSTEM_SECURITY and MAXIMUM_ALLOWED,
# which no ACE grants.
_ACE_BITS = 0x0FFFFFFF & ~0x03000000
_OBJECT_TYPES = frozenset((0x05, 0x06, 0x07, 0x08, 0x0B, 0x0C, 0x0F, 0x10))
_SID_TEXT = re.compile(r"[A-Za-z0-9-]+")

EXAMPLES = {
    "access": "examples:\n"
              "  dosxattr access report.doc --user AU\n"
              "  dosxattr access -r share --user S-1-5-21-1-2-3-1001 "
              "--group S-1-5-21-1-2-3-513 --explain\n"
              "  dosxattr access f --user AU --claim Department=Finance",
    "find": "examples:\n"
            "  dosxattr find share --sid S-1-5-21-1-2-3-1104\n"
            "  dosxattr find share --access WD:FW --type f\n"
            "  dosxattr find share --no-ntacl -0 | xargs -0 ls -ld",
    "verify": "examples:\n"
              "  dosxattr verify -r share",
}


def rights_names(mask):
    """The names of a mask's rights, the bits without one in hex."""
    return records.bit_names(mask, RIGHTS)


def rights_text(mask):
    return "|".join(rights_names(mask)) or "none"


# ------------------------------------------------------------ arguments

def parse_sid(text, domain=None):
    """A SID given as S-1-... or as an SDDL alias (WD, AU, BA; the
    domain's aliases with a domain SID)."""
    sid = None
    if _SID_TEXT.fullmatch(text):
        try:
            sid = security.descriptor.from_sddl("O:" + text,
                                                domain).owner_sid
        except (ValueError, RuntimeError):
            pass
    if sid is None:
        raise ValueError(f"not a SID: {text!r} (S-1-..., or an SDDL alias "
                         "as WD, AU, BA; DA, DU... with --domain-sid)")
    return sid


def parse_rights(text):
    """A mask as SDDL rights (FW, FR, FA, RCWD...) or a number (0x2), its
    generic rights mapped."""
    mask = 0
    try:
        mask = int(text, 0)
    except ValueError:
        if re.fullmatch(r"[A-Za-z]+", text):
            try:
                mask = records.parse_ace(f"(A;;{text};;;WD)").access_mask
            except (ValueError, RuntimeError):
                pass
    if not 0 < mask <= 0xFFFFFFFF:
        raise ValueError(f"not rights: {text!r} (SDDL rights as FR, FW, "
                         "FA, RCWD, or a number as 0x2)")
    return security.map_generic(mask)


_CLAIM_KINDS = {"user": "user_claims", "device": "device_claims",
                "local": "local_claims"}


def parse_claim(text, domain=None):
    """(where, name, value) of NAME=VALUE: NAME may begin with User.,
    Device. or Local. (User. when none); VALUE is an integer (42, -1,
    0x2a), true or false, SID(...), #hex for octets, or text ("..."
    quotes keep a text that would read as one of those)."""
    name, sep, value = text.partition("=")
    if not sep or not name:
        raise ValueError(f"not NAME=VALUE: {text!r}")
    where = "user_claims"
    prefix, dot, rest = name.partition(".")
    if dot and rest and prefix.lower() in _CLAIM_KINDS:
        where, name = _CLAIM_KINDS[prefix.lower()], rest
    if len(value) >= 2 and value[0] == value[-1] == '"':
        return where, name, value[1:-1]
    if value.lower() in ("true", "false"):
        return where, name, value.lower() == "true"
    if value.startswith("SID(") and value.endswith(")"):
        return where, name, parse_sid(value[4:-1], domain)
    if value.startswith("#"):
        try:
            return where, name, bytes.fromhex(value[1:])
        except ValueError:
            raise ValueError(f"not octets: {value!r}") from None
    try:
        number = int(value, 0)
    except ValueError:
        return where, name, value
    if not -(1 << 63) <= number < 1 << 64:
        raise ValueError(f"out of range: {value!r}")
    return where, name, number


def claims(texts, domain=None):
    """The token's claim dicts of the --claim options, the values of one
    name gathered into one claim (one type each)."""
    out = {}
    for text in texts:
        where, name, value = parse_claim(text, domain)
        values = out.setdefault(where, {}).setdefault(name, [])
        if values and _claim_kind(values[0]) != _claim_kind(value):
            raise ValueError(f"--claim {text!r}: {name} has values of "
                             "two types")
        values.append(value)
    for where in out.values():
        for name, values in where.items():
            if isinstance(values[0], int) and not \
                    isinstance(values[0], bool) and \
                    any(v >= 1 << 63 for v in values):
                if any(v < 0 for v in values):
                    raise ValueError(f"--claim {name}: values beyond "
                                     "both INT64 and UINT64")
                where[name] = security.claim(
                    values, type=security.CLAIM_TYPE_UINT64)
    return out


def _claim_kind(value):
    return bool if isinstance(value, bool) else type(value)


def make_token(user, groups=(), privileges=(), claim_texts=(),
               exact_groups=False, domain=None):
    """The token of the principal the options describe: Everyone and
    Authenticated Users among its groups unless `exact_groups`."""
    sids = [parse_sid(g, domain) for g in groups]
    if not exact_groups:
        sids += [security.dom_sid(EVERYONE),
                 security.dom_sid(AUTHENTICATED_USERS)]
    return security.token(parse_sid(user, domain), sids,
                          privileges=privileges,
                          **claims(claim_texts, domain))


def parse_access(text, domain=None):
    """(sid, rights) of SID:RIGHTS."""
    sid, sep, rights = text.rpartition(":")
    if not sep or not sid:
        raise ValueError(f"not SID:RIGHTS: {text!r}")
    return parse_sid(sid, domain), parse_rights(rights)


def attrib_type(text):
    """(set, clear) masks of +X-Y changes (several in one word)."""
    pieces = re.findall(r"[+-][^+-]*", text)
    if not pieces or "".join(pieces) != text:
        pieces = [text]
    set_mask = clear_mask = 0
    for piece in pieces:
        s, c = change_type(piece)
        set_mask |= s
        clear_mask |= c
    return set_mask, clear_mask


# ------------------------------------------------------------- reading

class Stored:
    """What a command needs of one file: its descriptor, its DOS word,
    and the malformed records among them as (attribute, text)."""

    __slots__ = ("sd", "has_ntacl", "attrib", "malformed")

    def __init__(self, blobs, dos=True):
        self.sd = None
        self.attrib = None
        self.malformed = []
        data = blobs.get(records.NTACL_NAME)
        self.has_ntacl = data is not None
        if data is not None:
            try:
                self.sd = records.stored_descriptor(data)
            except records.RecordError as exc:
                self.malformed.append((records.NTACL_NAME, exc.text))
        for name in records.DOS_NAMES if dos else ():
            data = blobs.get(name)
            if data is None:
                continue
            try:
                self.attrib = fast.decode(name, data)["info"][
                    "attrib"]
            except records.RecordError as exc:
                self.malformed.append((name, exc.text))
            break


_WANTED = (records.NTACL_NAME,) + records.DOS_NAMES


def stored(entry, out):
    """The Stored of an open entry, or None when its attributes could not
    be read (reported)."""
    blobs, failures, error = read_attributes(entry.fd, entry.kind)
    if error is not None:
        out.error(entry.path, error)
        return None
    failed = False
    for name, why in failures:
        if name in _WANTED:
            out.error(entry.path, name, why)
            failed = True
    return None if failed else Stored(blobs)


def _descriptor_of(fd):
    try:
        data = os.getxattr(walk.proc(fd), records.NTACL_NAME)
        return records.stored_descriptor(data)
    except (OSError, records.RecordError):
        return None


def top_parent(entry):
    """The descriptor of the directory that holds the file a path given
    reached, or None: that directory found by the kernel's name of the
    file, opened without following a link, and checked to hold that very
    file."""
    try:
        where = os.readlink(os.fsencode(walk.proc(entry.fd)))
    except OSError:
        return None
    if not where.startswith(b"/") or where == b"/":
        return None
    parent, name = where.rsplit(b"/", 1)
    try:
        fd = walk.open_unfollowed(parent or b"/")
    except (OSError, walk.LinkInPath):
        return None
    try:
        st = os.stat(name, dir_fd=fd, follow_symlinks=False)
        if (st.st_dev, st.st_ino) != (entry.st.st_dev, entry.st.st_ino):
            return None
        return _descriptor_of(fd)
    except OSError:
        return None
    finally:
        os.close(fd)


def _walk_of(args, out):
    """(recursive, follow, tops) of a command's walk; for a recursive one,
    the open files limit raised and a progress bar on a terminal."""
    recursive = args.recursive
    follow = not args.no_dereference
    tops = output.tops(args)
    if recursive:
        walk.raise_open_files_limit()
        if sys.stderr.isatty():
            out.progress = Progress(walk.count(tops, True, follow,
                                               args.one_file_system))
    return recursive, follow, tops


def entries(args, out, parents=False):
    """(entry, Stored, parent's descriptor or None) of every file to look
    at; the parent's only when `parents`.  A file that cannot be opened
    or read is reported and left out."""
    recursive, follow, tops = _walk_of(args, out)
    for top in tops:
        # (prefix of the children's paths, descriptor) of the directories
        # above the entry at hand: the walk goes depth first.
        stack = []
        for entry in walk.walk([top], recursive, follow,
                               args.one_file_system, links=False):
            out.progress.step()
            if entry.fd is None:
                out.error(entry.path, entry.error)
                continue
            path = entry.path
            while stack and not _below(path, stack[-1][0]):
                stack.pop()
            found = stored(entry, out)
            parent = None
            if parents and found is not None and found.sd is not None:
                parent = stack[-1][1] if stack else top_parent(entry)
            if found is not None:
                yield entry, found, parent
            if entry.error is not None:
                out.error(path, entry.error)
            elif recursive and entry.kind == "directory":
                stack.append((walk.join(path, b""),
                              None if found is None else found.sd))
    out.progress.finish()


def _below(path, prefix):
    return path.startswith(prefix) and b"/" not in path[len(prefix):]


class Seen:
    """What the checks need of a file read in another process: its path
    and type."""

    __slots__ = ("path", "kind")

    def __init__(self, path, kind):
        self.path = path
        self.kind = kind


def _item(entry):
    """reading.read's item of an Entry walked here, with the reason the
    walk could not go below it apart: that is reported after the file's
    own lines, as entries() does."""
    if entry.fd is None:
        return entry.path, entry.kind, None, [], entry.error
    blobs, failures, error = read_attributes(entry.fd, entry.kind)
    return entry.path, entry.kind, blobs, failures, error, entry.error


def _looking(look, tops, dos):
    """The work of shared(), for reading.results: the error lines of a
    file read, then look(Seen, Stored)'s own, as entries() and the loops
    over it give them."""
    def work(item):
        path, kind, blobs, failures, error = item[:5]
        later = item[5] if len(item) > 5 else None
        if kind == "symlink" and path not in tops:
            return []  # links below the paths given are left out
        lines = []
        if error is not None:
            lines.append(("error", (path, error)))
        else:
            wanted = [("error", (path, name, why))
                      for name, why in failures if name in _WANTED]
            lines += wanted or look(Seen(path, kind), Stored(blobs, dos))
        if later is not None:
            lines.append(("error", (path, later)))
        return lines
    return work


def shared(args, out, look, dos=True, null=False):
    """entries() with look's output written for each file: the files
    read and looked at by workers on a long walk (-j, as show does), the
    output in the walk's order.  `look(seen, found)` gives ("error",
    line parts) and ("entry", text) items; with `null`, entries are
    bytes."""
    recursive, follow, tops = _walk_of(args, out)
    jobs = args.jobs or reading.default_jobs()
    items = (_item(entry) if isinstance(entry, walk.Entry) else entry
             for entry in walk.shared_walk(tops, recursive, follow,
                                           args.one_file_system))
    work = _looking(look, frozenset(tops), dos)
    with contextlib.closing(reading.results(items, work, jobs)) as done:
        for files, result in done:
            for kind, payload in result:
                if kind == "error":
                    out.error(*payload)
                elif null:
                    write_bytes(out, payload)
                else:
                    out.write(payload)
            out.progress.step(files)
    out.progress.finish()


# -------------------------------------------------------------- access

def _copy(sd, aces):
    """A copy of `sd` whose DACL is `aces` (present)."""
    probe = security.descriptor()
    probe.__ndr_unpack__(sd.__ndr_pack__())
    dacl = security.acl()
    dacl.revision = probe.dacl.revision if probe.dacl is not None else 2
    dacl.aces = aces
    probe.dacl = dacl
    probe.type |= security.SEC_DESC_DACL_PRESENT
    return probe


def _bits(ace):
    """The bits of an ACE that an access check may grant or deny."""
    return ace.access_mask & _ACE_BITS


def applies(sd, ace, tok):
    """Whether an ACE of the DACL takes part in the access check of
    `tok`: its SID matches (OWNER RIGHTS: the owner's) and its condition,
    if any, lets it.  Asked of access_check, on a copy of `sd` (its SACL
    gives the resource attributes) whose DACL is the ACE alone, or for a
    deny ACE the ACE and then an allow of the same bits to the user, and
    which has no owner unless the ACE is for OWNER RIGHTS (whose ACE
    then takes the owner's implicit rights away)."""
    mask = _bits(ace)
    if "SeTakeOwnershipPrivilege" in tok.privileges:
        # Granted whatever the DACL holds, so it tells nothing.
        mask &= ~security.SEC_STD_WRITE_OWNER
    if ace.flags & _INHERIT_ONLY or not mask:
        return False
    if ace.type in _ALLOW_TYPES:
        probe = _copy(sd, [ace])
    elif ace.type in _DENY_TYPES:
        probe = _copy(sd, [ace, records.parse_ace(
            f"(A;;0x{mask:x};;;{tok.user})")])
    else:
        return False
    if str(ace.trustee) != OWNER_RIGHTS:
        probe.owner_sid = None
    granted = probe.access_check(tok) & mask
    return bool(granted) if ace.type in _ALLOW_TYPES else granted != mask


def ace_sddl(ace, in_sacl=False):
    """One ACE as SDDL."""
    return acl_sddl([ace], in_sacl)


def acl_sddl(aces, in_sacl=False):
    """ACEs as the SDDL of an ACL, without the D: or S: and control
    flags."""
    if not aces:
        return "none"
    holder = security.descriptor()
    acl = security.acl()
    acl.revision = 4 if any(a.type in _OBJECT_TYPES for a in aces) else 2
    acl.aces = aces
    if in_sacl:
        holder.sacl = acl
        holder.type |= security.SEC_DESC_SACL_PRESENT
    else:
        holder.dacl = acl
        holder.type |= security.SEC_DESC_DACL_PRESENT
    try:
        text = holder.as_sddl()
    except (ValueError, RuntimeError) as exc:
        return f"(not shown: {exc})"
    return text[2:]


def implicit(sd, tok):
    """(by the privilege, by the owner) of what access_check grants
    before the DACL: WRITE_OWNER with SeTakeOwnershipPrivilege, and the
    owner's READ_CONTROL and WRITE_DAC unless an OWNER RIGHTS ACE that is
    not inherit-only is in the DACL."""
    privilege = security.SEC_STD_WRITE_OWNER \
        if "SeTakeOwnershipPrivilege" in tok.privileges else 0
    if any(str(a.trustee) == OWNER_RIGHTS and not a.flags & _INHERIT_ONLY
           for a in sd.dacl.aces):
        return privilege, 0
    probe = _copy(sd, [])
    return privilege, probe.access_check(tok) & ~privilege


def explain(sd, tok, granted):
    """[(mask, "granted" | "denied" | "not granted", by)] of the rights:
    what granted each right of `granted` (which access_check gave) and
    what denied those an ACE denied; `by` is "DACL ACE n (sddl)", "the
    owner", "no DACL" or the privilege.  The named rights that nothing
    granted or denied come last, by None."""
    if sd.type & security.SEC_DESC_DACL_PRESENT == 0 or sd.dacl is None:
        return [(granted, "granted", "no DACL")]
    out = []
    privilege, owner = implicit(sd, tok)
    privilege &= granted
    owner &= granted & ~privilege
    if privilege:
        out.append((privilege, "granted", "SeTakeOwnershipPrivilege"))
    if owner:
        out.append((owner, "granted", "the owner"))
    allowed, denied = privilege | owner, 0
    for i, ace in enumerate(sd.dacl.aces):
        mask = _bits(ace) & ~allowed & ~denied
        if not mask or not applies(sd, ace, tok):
            continue
        by = f"DACL ACE {i} {ace_sddl(ace)}"
        if ace.type in _ALLOW_TYPES:
            allowed |= mask
        else:
            denied |= mask
        out.append((mask, "granted" if ace.type in _ALLOW_TYPES
                    else "denied", by))
    if granted & ~allowed:  # what the walk above did not find
        out.append((granted & ~allowed, "granted", "the access check"))
    rest = security.SEC_FILE_ALL & ~granted & ~denied
    if rest:
        out.append((rest, "not granted", None))
    return out


def access_entry(entry, found, tok, args):
    """The text or JSON line of one file's effective rights."""
    obj = render.name_fields("path", entry.path)
    obj["type"] = entry.kind
    if found.sd is None:
        if args.json:
            obj.update(ntacl=False, granted=None, granted_names=None)
            if args.explain:
                obj["explain"] = None
            return render.encode(obj) + "\n"
        return f"- no-NT-ACL {esc(entry.path)}\n"
    granted = found.sd.access_check(tok)
    lines = explain(found.sd, tok, granted) if args.explain else None
    if args.json:
        obj.update(ntacl=True, granted=granted,
                   granted_names=rights_names(granted))
        if lines is not None:
            obj["explain"] = [{"rights": mask, "rights_names":
                               rights_names(mask), "result": result,
                               "by": by} for mask, result, by in lines]
        return render.encode(obj) + "\n"
    text = f"0x{granted:08x} {rights_text(granted)} {esc(entry.path)}\n"
    for mask, result, by in lines or ():
        text += f"  {result}: {rights_text(mask)}" + \
            (f" by {esc(by)}" if by else "") + "\n"
    return text


def _domain(args, out):
    if args.domain_sid is None:
        return None
    try:
        return records.domain_sid(args.domain_sid)
    except (ValueError, TypeError) as exc:
        out.error(args.command, f"invalid domain SID {args.domain_sid!r}: "
                  f"{exc}")
        raise _Usage() from None


class _Usage(Exception):
    pass


def cmd_access(args, out):
    try:
        domain = _domain(args, out)
        tok = make_token(args.user, args.groups or (),
                         args.privileges or (), args.claims or (),
                         args.exact_groups, domain)
    except _Usage:
        return 2
    except (ValueError, TypeError) as exc:
        out.error("access", str(exc))
        return 2
    if args.json:
        render.load()

    def look(seen, found):
        lines = [("error", (seen.path, name, f"malformed record: {text}"))
                 for name, text in found.malformed
                 if name == records.NTACL_NAME]
        if not (found.has_ntacl and found.sd is None):
            lines.append(("entry", access_entry(seen, found, tok, args)))
        return lines
    shared(args, out, look, dos=False)
    return out.status()


# ---------------------------------------------------------------- find

def sids_of(sd):
    """Every SID a descriptor names: owner, group, the ACEs' trustees."""
    sids = [sd.owner_sid, sd.group_sid]
    for acl in (sd.dacl, sd.sacl):
        if acl is not None:
            sids += [a.trustee for a in acl.aces]
    return [s for s in sids if s is not None]


def drift(sd, parent, is_dir):
    """[(ACL name, stored, given)] of the ACLs whose inherited ACEs are
    not those the parent gives (a protected ACL never drifts)."""
    given = sd.propagated(parent, is_dir)
    out = []
    for which, name in (("dacl", "DACL"), ("sacl", "SACL")):
        mine = [a for a in getattr(sd, which).aces
                if a.flags & _INHERITED] \
            if getattr(sd, which) is not None else []
        new = getattr(given, which)
        theirs = [a for a in new.aces if a.flags & _INHERITED] \
            if new is not None else []
        if mine != theirs:
            out.append((name, mine, theirs))
    return out


def _drifts(found, parent, kind):
    if found.sd is None or parent is None or kind not in ("file",
                                                          "directory"):
        return []
    return drift(found.sd, parent, kind == "directory")


def matches(args, entry, found, parent, tokens):
    """Whether every predicate given holds for one file."""
    kind = entry.kind
    if args.type and kind != {"f": "file", "d": "directory"}[args.type]:
        return False
    if args.no_ntacl and found.has_ntacl:
        return False
    if args.attrib:
        if found.attrib is None:
            return False
        for s, c in args.attrib:
            if found.attrib & s != s or found.attrib & c:
                return False
    sd = found.sd
    needs_sd = args.sids or tokens or args.protected or \
        args.non_canonical or args.drift
    if needs_sd and sd is None:
        return False
    if args.sids:
        present = sids_of(sd)
        if not all(sid in present for sid in args.sids):
            return False
    for tok, rights in tokens:
        if sd.access_check(tok) & rights != rights:
            return False
    if args.protected and not sd.type & security.SEC_DESC_DACL_PROTECTED:
        return False
    if args.non_canonical and (sd.dacl is None or sd.dacl.is_canonical()):
        return False
    if args.drift and not _drifts(found, parent, kind):
        return False
    return True


def write_bytes(out, data):
    """Exact bytes on standard output, in order with out's text."""
    if out.shares_terminal:
        out.progress.hide()
        out.flush()
        sys.stdout.buffer.write(data)
        sys.stdout.buffer.flush()
    else:
        out.write(data)


def cmd_find(args, out):
    if args.null and args.json:
        out.error("find", "give -0 or --json, not both")
        return 2
    try:
        domain = _domain(args, out)
        args.sids = [parse_sid(s, domain) for s in args.sid or ()]
        tokens = []
        for text in args.access or ():
            sid, rights = parse_access(text, domain)
            groups = [] if args.exact_groups else \
                [EVERYONE, AUTHENTICATED_USERS]
            tokens.append((security.token(sid, groups), rights))
    except _Usage:
        return 2
    except (ValueError, TypeError) as exc:
        out.error("find", str(exc))
        return 2
    if args.json:
        render.load()
    ntacl_needed = bool(args.sids or tokens or args.protected
                        or args.non_canonical or args.drift)

    def look(entry, found, parent=None):
        lines = [("error", (entry.path, name, f"malformed record: {text}"))
                 for name, text in found.malformed
                 if (args.attrib if name in records.DOS_NAMES
                     else ntacl_needed)]
        if not matches(args, entry, found, parent, tokens):
            return lines
        if args.null:
            line = entry.path + b"\0"
        elif args.json:
            obj = render.name_fields("path", entry.path)
            obj["type"] = entry.kind
            line = render.encode(obj) + "\n"
        else:
            line = esc(entry.path) + "\n"
        lines.append(("entry", line))
        return lines
    if not args.drift:
        # No file needs its parent's descriptor: the walk may be shared.
        shared(args, out, look, dos=bool(args.attrib), null=args.null)
        return out.status()
    for entry, found, parent in entries(args, out, parents=True):
        for kind, payload in look(entry, found, parent):
            if kind == "error":
                out.error(*payload)
            elif args.null:
                write_bytes(out, payload)
            else:
                out.write(payload)
    return out.status()


# -------------------------------------------------------------- verify

def problems(entry, found, parent):
    """The problems of one file, one text each."""
    out = [f"{name}: malformed record: {text}"
           for name, text in found.malformed]
    sd = found.sd
    if sd is not None:
        out += sd.problems()
        for name, mine, theirs in _drifts(found, parent, entry.kind):
            out.append(f"{name}: inherited ACEs differ from what the "
                       f"parent gives: stored {acl_sddl(mine, name == 'SACL')}"
                       f", given {acl_sddl(theirs, name == 'SACL')}")
    if found.attrib is not None and entry.kind in ("file", "directory"):
        has_bit = bool(found.attrib & DIRECTORY_BIT)
        if has_bit != (entry.kind == "directory"):
            out.append("DOS attributes: DIRECTORY "
                       + ("set on a file" if has_bit else
                          "clear on a directory"))
    return out


def cmd_verify(args, out):
    found_any = False
    for entry, found, parent in entries(args, out, parents=True):
        for text in problems(entry, found, parent):
            out.write(f"{esc(entry.path)}: {esc(text)}\n")
            found_any = True
    return 1 if found_any or out.errors else 0


# -------------------------------------------------------------- parser

def _walking(s, what):
    s.add_argument("paths", nargs="+", metavar="PATH")
    recursion(s, what)
    no_dereference(s, "looked at")


def _domain_option(s):
    s.add_argument("--domain-sid", metavar="SID",
                   help="the domain that SDDL's domain aliases (DA, DU, "
                   "...) stand for")


def _jobs_option(s, more=""):
    s.add_argument("-j", "--jobs", type=jobs_type, metavar="N",
                   help=JOBS_HELP + more)


def access_options(s):
    s.description = (
        "Each file's effective rights for a principal, as the access check "
        "of its NT ACL gives them: in hex, then by name, then the escaped "
        "path (- no-NT-ACL for a file without one).  SIDs as S-1-... or "
        "SDDL aliases (WD, AU, BA...).")
    s.epilog = EXAMPLES["access"]
    _walking(s, "check")
    s.add_argument("--user", required=True, metavar="SID",
                   help="the principal's own SID")
    s.add_argument("--group", action="append", dest="groups",
                   metavar="SID", help="a group it is in (repeatable)")
    s.add_argument("--exact-groups", action="store_true",
                   help="do not add Everyone (WD) and Authenticated Users "
                   "(AU) to its groups")
    s.add_argument("--privilege", action="append", dest="privileges",
                   metavar="NAME", help="a privilege it holds, e.g. "
                   "SeTakeOwnershipPrivilege (repeatable)")
    s.add_argument("--claim", action="append", dest="claims",
                   metavar="NAME=VALUE",
                   help="a claim for conditional ACEs (repeatable; "
                   "repeated, a NAME has several values): NAME of a "
                   "user claim, or Device.NAME, Local.NAME; VALUE an "
                   "integer, true or false, SID(...), #hex for octets, "
                   "else text (\"...\" keeps it text)")
    s.add_argument("--explain", action="store_true",
                   help="name the ACE (or the owner, a privilege) that "
                   "granted or denied each right")
    s.add_argument("--json", action="store_true",
                   help="one JSON object per line")
    _domain_option(s)
    _jobs_option(s)
    s.set_defaults(func=cmd_access)


def verify_options(s):
    s.description = (
        "Report, one line each on standard output (the escaped path, then "
        "the problem): malformed records, what the NT ACL's validity check "
        "finds (ACE types, flags, canonical order), inherited ACEs that "
        "differ from what the parent directory gives, and a DOS DIRECTORY "
        "bit that disagrees with the file's type.  Exit status 1 when "
        "there is any.")
    s.epilog = EXAMPLES["verify"]
    _walking(s, "verify")
    s.set_defaults(func=cmd_verify)


def find_options(s):
    s.description = (
        "Walk the paths given (always recursive) and write the escaped path "
        "of each file for which every predicate given holds.  A file "
        "without an NT ACL matches no --sid, --access, --protected, "
        "--non-canonical or --drift; one without DOS attributes no "
        "--attrib.")
    s.epilog = EXAMPLES["find"]
    s.add_argument("paths", nargs="+", metavar="PATH")
    s.add_argument("--one-file-system", action="store_true",
                   help="stay on the filesystem of each path given")
    no_dereference(s, "looked at")
    s.add_argument("--sid", action="append", metavar="SID",
                   help="the SID is the owner, the group or an ACE's "
                   "(DACL or SACL); S-1-... and aliases alike")
    s.add_argument("--access", action="append", metavar="SID:RIGHTS",
                   help="the SID's effective rights include RIGHTS "
                   "(SDDL rights as FW, FA, RCWD, or a number as 0x2), "
                   "Everyone and Authenticated Users among its groups")
    s.add_argument("--exact-groups", action="store_true",
                   help="--access without adding Everyone and "
                   "Authenticated Users")
    s.add_argument("-a", "--attrib", action="append", type=attrib_type,
                   metavar="+X-Y", help="DOS attribute bits set (+) and "
                   "clear (-)")
    s.add_argument("--no-ntacl", action="store_true",
                   help="no NT ACL stored")
    s.add_argument("--protected", action="store_true",
                   help="the DACL is protected (inheritance disabled)")
    s.add_argument("--non-canonical", action="store_true",
                   help="the DACL is not in canonical order")
    s.add_argument("--drift", action="store_true",
                   help="inherited ACEs differ from what the parent "
                   "directory gives")
    s.add_argument("--type", choices=("f", "d"),
                   help="regular files (f) or directories (d) only")
    s.add_argument("-0", "--null", action="store_true",
                   help="each path's exact bytes ended by a NUL (for "
                   "xargs -0)")
    s.add_argument("--json", action="store_true",
                   help="one JSON object per line: path (and "
                   "path_base64), type")
    _domain_option(s)
    _jobs_option(s, "; one with --drift")
    s.set_defaults(func=cmd_find, recursive=True)
