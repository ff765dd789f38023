"""varnel.dcerpc.security: what a descriptor means for files and
directories.  Generic mapping, the access check, the descriptor a new
object gets from its parent, re-propagation after a parent changes,
canonical order and the validity check, with the published Windows cases
and randomized properties tying the operations together."""
import random

import pytest

import memtree
import xattr
from varnel.dcerpc import security
from varnel.dcerpc.security import ace, acl, descriptor, dom_sid, token

# ---------------------------------------------------------------------
# Names

DOMAIN = "S-1-5-21-1-2-3"
SIDS = {
    "U": DOMAIN + "-1001",       # the new object's owner
    "G": DOMAIN + "-513",        # and its group
    "X": DOMAIN + "-1301",
    "Y": DOMAIN + "-1302",
    "OTHER": DOMAIN + "-1999",   # an owner nobody in the tests holds
    "ANDREW": DOMAIN + "-1101",
    "JANE": DOMAIN + "-1102",
    "GROUPA": DOMAIN + "-1201",
    "GUID": "bf967a86-0de6-11d0-a285-00aa003049e2",
}
U, G, X, Y, OTHER = (SIDS[k] for k in ("U", "G", "X", "Y", "OTHER"))
ANDREW, JANE, GROUPA, GUID = (SIDS[k]
                              for k in ("ANDREW", "JANE", "GROUPA", "GUID"))
WD, AU, SY, BA, BU = ("S-1-1-0", "S-1-5-11", "S-1-5-18", "S-1-5-32-544",
                      "S-1-5-32-545")
CO, CG, OW = "S-1-3-0", "S-1-3-1", "S-1-3-4"

MAX = 0x02000000
SYS = 0x01000000
GA, GX, GW, GR = 0x10000000, 0x20000000, 0x40000000, 0x80000000
FA, FR, FW, FX = 0x1f01ff, 0x120089, 0x120116, 0x1200a0
READ_DATA, WRITE_DATA = 0x1, 0x2
DELETE, RC, WDAC, WO, SYNC = 0x10000, 0x20000, 0x40000, 0x80000, 0x100000

OI, CI, NP, IO, ID, SA, FAILED = 0x1, 0x2, 0x4, 0x8, 0x10, 0x40, 0x80

DACL_PRESENT, SACL_PRESENT = 0x0004, 0x0010
DACL_AUTO_INHERITED, SACL_AUTO_INHERITED = 0x0400, 0x0800
DACL_PROTECTED, SACL_PROTECTED = 0x1000, 0x2000
SELF_RELATIVE = 0x8000

ALLOWED, DENIED, AUDIT = 0x0, 0x1, 0x2
ALLOWED_OBJECT, DENIED_OBJECT = 0x5, 0x6
ALLOWED_CALLBACK, DENIED_CALLBACK = 0x9, 0xa
ALLOWED_CALLBACK_OBJECT, DENIED_CALLBACK_OBJECT = 0xb, 0xc
RESOURCE_ATTRIBUTE = 0x12


def sd(text):
    """A descriptor from SDDL, with {U}, {X}... standing for the SIDs."""
    return descriptor.from_sddl(text.format(**SIDS))


def make_ace(type_=ALLOWED, flags=0, mask=0, trustee=WD, body=None):
    a = ace()
    a.type, a.flags, a.access_mask = type_, flags, mask
    a.trustee = dom_sid(trustee)
    if body is not None:
        a.body = body
    return a


def make_acl(*aces, revision=2):
    x = acl()
    x.revision = revision
    x.aces = list(aces)
    return x


def with_dacl(*aces):
    """A descriptor whose DACL holds ACEs SDDL cannot spell."""
    d = sd("D:")
    d.dacl.aces = list(aces)
    return d


def tok(user, *groups, deny=(), priv=()):
    return token(user, groups, deny_only=deny, privileges=priv)


def assert_sd(result, expected_text):
    """Equal to the descriptor SDDL `expected_text` describes (printed
    first, so that a failure shows both readably)."""
    expected = sd(expected_text)
    assert result.as_sddl() == expected.as_sddl()
    assert header(result) == header(expected)
    assert result == expected


def header(d):
    """What SDDL does not show: revisions and every control bit."""
    return (d.revision, hex(d.type),
            None if d.dacl is None else d.dacl.revision,
            None if d.sacl is None else d.sacl.revision)


def described(a):
    return (a.type, a.flags, hex(a.access_mask), str(a.trustee),
            a.object_type, a.inherited_object_type)


def aces_of(x):
    return [] if x is None else [described(a) for a in x.aces]


# ---------------------------------------------------------------------
# Constants and generic mapping

def test_constants():
    names = {
        "SEC_FLAG_MAXIMUM_ALLOWED": MAX, "SEC_FLAG_SYSTEM_SECURITY": SYS,
        "SEC_GENERIC_ALL": GA, "SEC_GENERIC_EXECUTE": GX,
        "SEC_GENERIC_WRITE": GW, "SEC_GENERIC_READ": GR,
        "SEC_FILE_ALL": FA, "SEC_FILE_GENERIC_READ": FR,
        "SEC_FILE_GENERIC_WRITE": FW, "SEC_FILE_GENERIC_EXECUTE": FX,
        "SEC_FILE_READ_DATA": 1, "SEC_FILE_WRITE_DATA": 2,
        "SEC_FILE_APPEND_DATA": 4, "SEC_FILE_READ_EA": 8,
        "SEC_FILE_WRITE_EA": 0x10, "SEC_FILE_EXECUTE": 0x20,
        "SEC_DIR_DELETE_CHILD": 0x40, "SEC_FILE_READ_ATTRIBUTE": 0x80,
        "SEC_FILE_WRITE_ATTRIBUTE": 0x100, "SEC_STD_DELETE": DELETE,
        "SEC_STD_READ_CONTROL": RC, "SEC_STD_WRITE_DAC": WDAC,
        "SEC_STD_WRITE_OWNER": WO, "SEC_STD_SYNCHRONIZE": SYNC,
        "SEC_ACE_FLAG_OBJECT_INHERIT": OI,
        "SEC_ACE_FLAG_CONTAINER_INHERIT": CI,
        "SEC_ACE_FLAG_NO_PROPAGATE_INHERIT": NP,
        "SEC_ACE_FLAG_INHERIT_ONLY": IO, "SEC_ACE_FLAG_INHERITED_ACE": ID,
        "SEC_ACE_FLAG_SUCCESSFUL_ACCESS": SA,
        "SEC_ACE_FLAG_FAILED_ACCESS": FAILED,
    }
    types = ["ACCESS_ALLOWED", "ACCESS_DENIED", "SYSTEM_AUDIT",
             "SYSTEM_ALARM", "ACCESS_ALLOWED_COMPOUND",
             "ACCESS_ALLOWED_OBJECT", "ACCESS_DENIED_OBJECT",
             "SYSTEM_AUDIT_OBJECT", "SYSTEM_ALARM_OBJECT",
             "ACCESS_ALLOWED_CALLBACK", "ACCESS_DENIED_CALLBACK",
             "ACCESS_ALLOWED_CALLBACK_OBJECT",
             "ACCESS_DENIED_CALLBACK_OBJECT", "SYSTEM_AUDIT_CALLBACK",
             "SYSTEM_ALARM_CALLBACK", "SYSTEM_AUDIT_CALLBACK_OBJECT",
             "SYSTEM_ALARM_CALLBACK_OBJECT", "SYSTEM_MANDATORY_LABEL",
             "SYSTEM_RESOURCE_ATTRIBUTE", "SYSTEM_SCOPED_POLICY_ID"]
    names.update({"SEC_ACE_TYPE_" + t: i for i, t in enumerate(types)})
    assert {n: getattr(security, n) for n in names} == names


@pytest.mark.parametrize("mask, mapped", [
    (GR, FR), (GW, FW), (GX, FX), (GA, FA),
    (GR | GW | GX | GA, FA),
    (GR | GX, 0x1200a9),
    # Other bits stay, MAXIMUM_ALLOWED and ACCESS_SYSTEM_SECURITY included.
    (GW | READ_DATA | 0x200 | MAX | SYS, FW | READ_DATA | 0x200 | MAX | SYS),
    (0, 0),
    (0xffffffff, 0x0fffffff),
])
def test_map_generic(mask, mapped):
    assert security.map_generic(mask) == mapped


def test_map_generic_refuses_what_is_not_a_mask():
    with pytest.raises(TypeError):
        security.map_generic("1")
    for bad in (-1, 2**32):
        with pytest.raises((ValueError, OverflowError)):
            security.map_generic(bad)


# ---------------------------------------------------------------------
# The access check

EVERYONE = tok(X, WD)
OWNER = tok(U, WD)
AUDITOR = tok(X, WD, priv=["SeSecurityPrivilege"])
TAKER = tok(X, WD, priv=["SeTakeOwnershipPrivilege"])

# "How DACLs Control Access to an Object": Andrew is denied by the first
# ACE; Jane gets write from the second and read and execute from the third.
ANDREW_JANE = ("O:{OTHER}D:(D;;0x1201bf;;;{ANDREW})(A;;FW;;;{GROUPA})"
               "(A;;0x1200a9;;;WD)")


def case(text, who, desired, granted, id):
    return pytest.param(text, who, desired, granted, id=id)


ACCESS = [
    case(ANDREW_JANE, tok(ANDREW, GROUPA, WD), FR | FW, 0, "andrew"),
    case(ANDREW_JANE, tok(ANDREW, GROUPA, WD), MAX, 0, "andrew-maximum"),
    case(ANDREW_JANE, tok(JANE, GROUPA, WD), FR | FW | FX, 0x1201bf, "jane"),
    case(ANDREW_JANE, tok(JANE, GROUPA, WD), MAX, 0x1201bf, "jane-maximum"),
    # The owner's implicit READ_CONTROL and WRITE_DAC, on an empty DACL.
    case("O:{U}D:", OWNER, RC | WDAC, RC | WDAC, "owner-implicit"),
    case("O:{U}D:", OWNER, READ_DATA, 0, "owner-nothing-else"),
    case("O:{U}D:", OWNER, MAX, RC | WDAC, "owner-implicit-maximum"),
    # An owner that is one of the token's groups.
    case("O:BAD:", tok(X, BA), WDAC, WDAC, "owner-by-group"),
    # An OWNER RIGHTS ACE replaces the implicit rights...
    case("O:{U}D:(A;;FR;;;OW)", OWNER, WDAC, 0, "owner-rights-replace"),
    case("O:{U}D:(A;;FR;;;OW)", OWNER, RC, RC, "owner-rights-grant"),
    case("O:{U}D:(A;;FR;;;OW)", OWNER, MAX, FR, "owner-rights-maximum"),
    case("O:{U}D:(D;;WD;;;OW)(A;;FA;;;{U})", OWNER, WDAC, 0,
         "owner-rights-deny"),
    # ...but an inherit-only one does not.
    case("O:{U}D:(A;OICIIO;FR;;;OW)", OWNER, WDAC, WDAC,
         "owner-rights-inherit-only"),
    case("O:{U}D:(A;OICIIO;FR;;;OW)", OWNER, MAX, RC | WDAC,
         "owner-rights-inherit-only-maximum"),
    # A deny-only owner: no implicit rights, OWNER RIGHTS matches it for
    # deny ACEs only, as any deny-only SID.
    case("O:{U}D:", tok(X, WD, deny=[U]), RC, 0, "owner-deny-only"),
    case("O:{U}D:(A;;FA;;;OW)", tok(X, WD, deny=[U]), MAX, 0,
         "owner-deny-only-allow"),
    case("O:{U}D:(D;;FW;;;OW)(A;;FA;;;WD)", tok(X, WD, deny=[U]),
         WRITE_DATA, 0, "owner-deny-only-deny"),
    case("O:{U}D:(D;;FW;;;OW)(A;;FA;;;WD)", tok(X, WD, deny=[U]),
         READ_DATA, READ_DATA, "owner-deny-only-deny-other-right"),
    # Without an owner OWNER RIGHTS matches nobody.
    case("D:(A;;FA;;;OW)", OWNER, MAX, 0, "no-owner"),
    # The first matching ACE decides: an allow before a deny wins.
    case("O:{OTHER}D:(A;;FR;;;WD)(D;;FR;;;WD)", EVERYONE, READ_DATA,
         READ_DATA, "allow-before-deny"),
    # SYNCHRONIZE is in both masks: the deny takes it first.
    case("O:{OTHER}D:(D;;FW;;;{U})(A;;FA;;;{U})", OWNER, GR, 0,
         "deny-shared-bit"),
    case("O:{OTHER}D:(D;;FW;;;{U})(A;;FA;;;{U})", OWNER, MAX, FA & ~FW,
         "deny-shared-bit-maximum"),
    # Part of the request granted, the rest then denied.
    case("D:(A;;FR;;;WD)(D;;FW;;;WD)", EVERYONE, FR | FW, 0,
         "partly-granted-then-denied"),
    # Maximum mode walks in order (not allowed minus denied over all ACEs)
    # and keeps the owner's and the privileges' grants.
    case("D:(A;;FR;;;WD)(D;;FA;;;WD)", EVERYONE, MAX, FR,
         "maximum-ordered-walk"),
    case("D:(A;;FR;;;WD)(D;;FW;;;WD)", EVERYONE, MAX, FR,
         "maximum-partly-denied"),
    case("O:{U}D:(D;;FA;;;{U})", OWNER, MAX, RC | WDAC,
         "maximum-keeps-owner-grants"),
    case("O:{U}D:(D;;FA;;;{U})", OWNER, RC | READ_DATA, 0,
         "owner-grant-then-denied"),
    # Granted is the mapped request exactly, nothing more.
    case("D:(A;;FA;;;WD)", EVERYONE, READ_DATA, READ_DATA, "exact-grant"),
    case("D:(A;;FA;;;WD)", EVERYONE, GA, FA, "generic-request"),
    case("D:(A;;FA;;;WD)", EVERYONE, GR | GX, 0x1200a9, "generic-request-2"),
    case("O:{U}D:(A;;FR;;;{U})", OWNER, READ_DATA, READ_DATA,
         "owner-grants-not-added"),
    case("D:(A;;FA;;;WD)", EVERYONE, 0x200, 0, "right-no-ace-holds"),
    # No DACL: everything asked, and in maximum mode FA.
    case("O:{OTHER}", EVERYONE, GA, FA, "no-dacl"),
    case("O:{OTHER}", EVERYONE, READ_DATA | 0x200, READ_DATA | 0x200,
         "no-dacl-any-bit"),
    case("O:{OTHER}", EVERYONE, MAX, FA, "no-dacl-maximum"),
    case("O:{OTHER}", EVERYONE, MAX | 0x200, FA | 0x200,
         "no-dacl-maximum-with-any-bit"),
    case("D:NO_ACCESS_CONTROL", EVERYONE, MAX, FA, "null-dacl-maximum"),
    case("O:{U}", OWNER, MAX, FA, "no-dacl-owner-maximum"),
    # An empty DACL grants nothing.
    case("O:{OTHER}D:", EVERYONE, READ_DATA, 0, "empty-dacl"),
    case("O:{OTHER}D:", EVERYONE, MAX, 0, "empty-dacl-maximum"),
    # Inherit-only ACEs take no part.
    case("D:(A;OICIIO;FA;;;WD)", EVERYONE, MAX, 0, "inherit-only-allow"),
    case("D:(D;OICIIO;FA;;;WD)(A;;FA;;;WD)", EVERYONE, MAX, FA,
         "inherit-only-deny"),
    # An ACE's generic bits, MAXIMUM_ALLOWED and ACCESS_SYSTEM_SECURITY
    # neither grant nor deny: stored ACEs are not mapped.
    case("D:(A;;GA;;;WD)", EVERYONE, MAX, 0, "ace-generic-all"),
    case("D:(A;;GR;;;WD)", EVERYONE, READ_DATA, 0, "ace-generic-read"),
    case("D:(A;;GR;;;WD)", EVERYONE, GR, 0, "ace-generic-read-asked"),
    case("D:(A;;0x10000001;;;WD)", EVERYONE, MAX, READ_DATA,
         "ace-generic-beside-right"),
    case("D:(D;;GA;;;WD)(A;;FA;;;WD)", EVERYONE, MAX, FA,
         "ace-generic-deny"),
    case("D:(A;;0x03000001;;;WD)", EVERYONE, MAX, READ_DATA,
         "ace-maximum-and-system-security-allow"),
    case("D:(D;;0x02000000;;;WD)(A;;FA;;;WD)", EVERYONE, MAX, FA,
         "ace-maximum-deny"),
    case("D:(D;;0x01000000;;;WD)(A;;FA;;;WD)", AUDITOR, MAX | SYS,
         SYS | FA, "ace-system-security-deny"),
    case("D:(A;;0x01000000;;;WD)", EVERYONE, SYS, 0,
         "ace-system-security-allow"),
    # ACCESS_SYSTEM_SECURITY: SeSecurityPrivilege or denied at once.
    case("O:{OTHER}", EVERYONE, SYS, 0, "system-security-unprivileged"),
    case("O:{OTHER}D:", AUDITOR, SYS, SYS, "system-security-alone"),
    case("O:{OTHER}D:", AUDITOR, SYS | READ_DATA, 0,
         "system-security-and-denied"),
    case("O:{OTHER}", AUDITOR, SYS | READ_DATA, SYS | READ_DATA,
         "system-security-no-dacl"),
    # Maximum mode gives it only when asked for.
    case("O:{OTHER}", AUDITOR, MAX, FA, "system-security-not-asked"),
    case("O:{OTHER}D:(A;;FR;;;WD)", AUDITOR, MAX | SYS, SYS | FR,
         "system-security-asked-maximum"),
    # WRITE_OWNER from SeTakeOwnershipPrivilege, before any deny ACE.
    case("O:{OTHER}D:", TAKER, WO, WO, "take-ownership"),
    case("O:{OTHER}D:", EVERYONE, WO, 0, "take-ownership-unprivileged"),
    case("O:{OTHER}D:(D;;WO;;;WD)", TAKER, WO, WO,
         "take-ownership-over-deny"),
    case("O:{OTHER}D:", TAKER, MAX, WO, "take-ownership-maximum"),
    case("O:{OTHER}D:(A;;FR;;;WD)", TAKER, MAX, FR | WO,
         "take-ownership-maximum-beside-dacl"),
    # The other privileges are held but change nothing.
    case("O:{OTHER}D:", tok(X, WD, priv=["SeBackupPrivilege",
                                          "SeRestorePrivilege"]),
         READ_DATA, 0, "backup-restore-unchecked"),
    # Deny-only SIDs match deny ACEs, never allow ACEs.
    case("D:(A;;FA;;;{X})", tok(U, deny=[X]), MAX, 0, "deny-only-allow"),
    case("D:(D;;FW;;;{X})(A;;FA;;;WD)", tok(U, WD, deny=[X]), MAX,
         FA & ~FW, "deny-only-deny"),
    # MAXIMUM_ALLOWED with other bits: those must be granted too.
    case("D:(A;;FR;;;WD)", EVERYONE, MAX | WRITE_DATA, 0,
         "maximum-with-ungranted-bit"),
    case("D:(A;;FR;;;WD)", EVERYONE, MAX | READ_DATA, FR,
         "maximum-with-granted-bit"),
    case("D:(A;;FR;;;WD)", EVERYONE, MAX | GR, FR,
         "maximum-with-generic-bit"),
    case("O:{U}D:", OWNER, MAX | WDAC, RC | WDAC,
         "maximum-with-owner-bit"),
    case("O:{U}D:", OWNER, MAX | READ_DATA, 0,
         "maximum-with-ungranted-bit-owner"),
]


@pytest.mark.parametrize("text, who, desired, granted", ACCESS)
def test_access_check(text, who, desired, granted):
    assert hex(sd(text).access_check(who, desired)) == hex(granted)


def test_access_check_asks_maximum_by_default():
    d = sd(ANDREW_JANE)
    jane = tok(JANE, GROUPA, WD)
    assert d.access_check(jane) == d.access_check(jane, MAX) == 0x1201bf
    assert d.access_check(token=jane, desired=FX) == FX


GUIDED = "(OA;;FA;{GUID};;WD)"


@pytest.mark.parametrize("dacl, desired, granted", [
    # A callback allow ACE's condition counts as UNKNOWN: it never applies.
    ([make_ace(ALLOWED_CALLBACK, 0, FA)], MAX, 0),
    ([make_ace(ALLOWED_CALLBACK, 0, FA)], READ_DATA, 0),
    # A callback deny ACE applies when its condition is TRUE or UNKNOWN.
    ([make_ace(DENIED_CALLBACK, 0, FW), make_ace(ALLOWED, 0, FA)],
     WRITE_DATA, 0),
    ([make_ace(DENIED_CALLBACK, 0, FW), make_ace(ALLOWED, 0, FA)],
     MAX, FA & ~FW),
    ([make_ace(DENIED_CALLBACK, 0, FW), make_ace(ALLOWED, 0, FA)],
     READ_DATA, READ_DATA),
    # ...and only to the SIDs it names.
    ([make_ace(DENIED_CALLBACK, 0, FA, Y), make_ace(ALLOWED, 0, FA)],
     MAX, FA),
    # Object ACEs take no part: a file has no object types.
    ([make_ace(ALLOWED_OBJECT, 0, FA)], MAX, 0),
    ([make_ace(DENIED_OBJECT, 0, FA), make_ace(ALLOWED, 0, FA)], MAX, FA),
    ([make_ace(DENIED_CALLBACK_OBJECT, 0, FA), make_ace(ALLOWED, 0, FA)],
     MAX, FA),
    ([make_ace(ALLOWED_CALLBACK_OBJECT, 0, FA)], MAX, 0),
], ids=["xa-maximum", "xa-right", "xd-denies", "xd-maximum", "xd-other-right",
        "xd-other-sid", "oa", "od", "callback-object-deny",
        "callback-object-allow"])
def test_access_check_callback_and_object_aces(dacl, desired, granted):
    assert hex(with_dacl(*dacl).access_check(EVERYONE, desired)) == hex(
        granted)


@pytest.mark.parametrize("text, granted", [
    ("D:" + GUIDED, 0),
    ("D:(OD;;FA;;;WD)(A;;FA;;;WD)", FA),
    ("D:(OD;;FA;{GUID};;WD)(A;;FR;;;WD)", FR),
])
def test_access_check_ignores_object_aces_from_sddl(text, granted):
    assert sd(text).access_check(EVERYONE) == granted


# ---------------------------------------------------------------------
# A new object's descriptor

# The C:\ root of a Windows 10 system, and what a folder and a file created
# under it receive.
ROOT = ("O:SYG:SYD:(A;;0x100004;;;AU)(A;OICIIO;0x1301bf;;;AU)(A;OICI;FA;;;SY)"
        "(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)")
ROOT_FOLDER = ("D:AI(A;ID;0x1301bf;;;AU)(A;OICIIOID;0x1301bf;;;AU)"
               "(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;OICIID;0x1200a9;;;BU)")
ROOT_FILE = ("D:AI(A;ID;0x1301bf;;;AU)(A;ID;FA;;;SY)(A;ID;FA;;;BA)"
             "(A;ID;0x1200a9;;;BU)")


def child(parent, is_directory, expected, id):
    return pytest.param(parent, is_directory, expected, id=id)


CREATE = [
    # Every child whose parent has inheritable ACEs is marked
    # auto-inherited, as published child listings show.
    child(ROOT, True, ROOT_FOLDER, "c-root-folder"),
    child(ROOT, False, ROOT_FILE, "c-root-file"),
    # A generic inheritable ACE: a mapped effective ACE and the original as
    # an inherit-only copy; on a file only the effective one.
    child("D:(A;OICI;GA;;;SY)", True, "D:AI(A;ID;FA;;;SY)(A;OICIIOID;GA;;;SY)",
          "generic-folder"),
    child("D:(A;OICI;GA;;;SY)", False, "D:AI(A;ID;FA;;;SY)", "generic-file"),
    child("D:(A;OICIIO;GA;;;CO)", True,
          "D:AI(A;ID;FA;;;{U})(A;OICIIOID;GA;;;CO)", "creator-owner-folder"),
    child("D:(A;OICIIO;GA;;;CO)", False, "D:AI(A;ID;FA;;;{U})",
          "creator-owner-file"),
    child("D:(A;CINP;FA;;;BU)", True, "D:AI(A;ID;FA;;;BU)", "ci-np-folder"),
    # The parent's ACL is inheritable, so the file gets an empty
    # auto-inherited DACL rather than none.
    child("D:(A;CINP;FA;;;BU)", False, "D:AI", "ci-np-file"),
    child("D:(A;OI;FA;;;BU)", True, "D:AI(A;OIIOID;FA;;;BU)", "oi-folder"),
    child("D:(A;OI;FA;;;BU)", False, "D:AI(A;ID;FA;;;BU)", "oi-file"),
    # "ACE Inheritance Rules", row by row.  A file takes one effective ACE
    # from every OI ACE, whatever its other flags...
    child("D:(A;OINPIO;FA;;;BU)", False, "D:AI(A;ID;FA;;;BU)",
          "file-oi-np-io"),
    child("D:(A;OICINP;GR;;;CG)", False, "D:AI(A;ID;FR;;;{G})",
          "file-oi-ci-np-creator-group"),
    # ...and nothing from a CI ACE without OI.
    child("D:(A;CI;FA;;;BU)", False, "D:AI", "file-ci"),
    # A folder: CI without generic bits or creator SIDs gives one ACE, the
    # parent's flags plus ID (not an effective ACE and a copy).
    child("D:(A;CI;FA;;;BU)", True, "D:AI(A;CIID;FA;;;BU)", "folder-ci"),
    child("D:(A;OICI;FA;;;BU)", True, "D:AI(A;OICIID;FA;;;BU)",
          "folder-oi-ci"),
    # Two ACEs when generic bits or creator SIDs are there, or the parent's
    # ACE is inherit-only (real listings show (I)(M) from (OI)(CI)(IO)(M)).
    child("D:(A;CI;GR;;;BU)", True, "D:AI(A;ID;FR;;;BU)(A;CIIOID;GR;;;BU)",
          "folder-ci-generic"),
    child("D:(A;CI;0x10000001;;;BU)", True,
          "D:AI(A;ID;FA;;;BU)(A;CIIOID;0x10000001;;;BU)",
          "folder-ci-generic-beside-right"),
    child("D:(A;CI;FA;;;CO)", True, "D:AI(A;ID;FA;;;{U})(A;CIIOID;FA;;;CO)",
          "folder-ci-creator-owner"),
    child("D:(A;OICI;FR;;;CG)", True,
          "D:AI(A;ID;FR;;;{G})(A;OICIIOID;FR;;;CG)",
          "folder-ci-creator-group"),
    child("D:(A;CIIO;FA;;;BU)", True, "D:AI(A;ID;FA;;;BU)(A;CIIOID;FA;;;BU)",
          "folder-ci-inherit-only"),
    # The pairs follow the parent's order, not all effective ACEs first.
    child("D:(A;OICI;GA;;;SY)(A;OICI;FA;;;BA)(A;OICI;GR;;;BU)", True,
          "D:AI(A;ID;FA;;;SY)(A;OICIIOID;GA;;;SY)(A;OICIID;FA;;;BA)"
          "(A;ID;FR;;;BU)(A;OICIIOID;GR;;;BU)", "folder-pairs-in-order"),
    # CI with NP: one effective ACE, inherit-only or not.
    child("D:(A;CINP;GA;;;CO)", True, "D:AI(A;ID;FA;;;{U})",
          "folder-ci-np-creator-owner"),
    child("D:(A;OICINPIO;GW;;;BU)", True, "D:AI(A;ID;FW;;;BU)",
          "folder-ci-np-inherit-only"),
    # OI without CI: an unchanged inherit-only copy, or nothing with NP.
    child("D:(A;OI;GR;;;CO)", True, "D:AI(A;OIIOID;GR;;;CO)",
          "folder-oi-copy-unmapped"),
    child("D:(A;OINP;FA;;;BU)", True, "D:AI", "folder-oi-np"),
    # Non-inheritable ACEs give nothing; the rest keep the parent's order.
    child("D:(A;;FA;;;BA)(D;OICI;FW;;;{X})(A;OICI;FA;;;SY)", True,
          "D:AI(D;OICIID;FW;;;{X})(A;OICIID;FA;;;SY)", "order-kept"),
    # The parent's own control bits do not pass on.
    child("D:PAI(A;OICI;FA;;;SY)", False, "D:AI(A;ID;FA;;;SY)",
          "parent-protected"),
    # An object ACE for an inherited object type gives nothing; one
    # without is inherited, in a revision 4 ACL.
    child("D:(OA;OICI;CC;;{GUID};BU)", True, "D:AI", "object-inherited-type"),
    child("D:(OA;OICI;CC;{GUID};;BU)", True, "D:AI(OA;OICIID;CC;{GUID};;BU)",
          "object-folder"),
    child("D:(OA;OICI;CC;{GUID};;BU)", False, "D:AI(OA;ID;CC;{GUID};;BU)",
          "object-file"),
    # The SACL alike, SA and FA kept on effective ACEs.
    child("S:(AU;OICISA;FA;;;WD)", True, "S:AI(AU;OICISAID;FA;;;WD)",
          "sacl-folder"),
    child("S:(AU;OISA;GA;;;WD)", False, "S:AI(AU;SAID;FA;;;WD)", "sacl-file"),
    child("S:(AU;CIFA;GW;;;WD)", True,
          "S:AI(AU;FAID;FW;;;WD)(AU;CIIOIDFA;GW;;;WD)", "sacl-generic-folder"),
    child("S:(AU;OISA;FA;;;CO)", False, "S:AI(AU;SAID;FA;;;{U})",
          "sacl-creator-owner"),
    # Nothing inheritable: no DACL, while the SACL still inherits.
    child("D:(A;;FA;;;BA)S:(AU;OICISA;FA;;;WD)", True,
          "S:AI(AU;OICISAID;FA;;;WD)", "only-sacl-inherits"),
    child("D:(A;;FA;;;BA)", False, "", "nothing-inheritable"),
    child("O:BA", True, "", "parent-without-dacl"),
]


@pytest.mark.parametrize("parent, is_directory, expected", CREATE)
def test_create_child(parent, is_directory, expected):
    p = sd(parent)
    before = p.__ndr_pack__()
    result = p.create_child(is_directory, U, G)
    assert_sd(result, "O:{U}G:{G}" + expected)
    assert result.revision == 1
    assert result.type & SELF_RELATIVE
    assert p.__ndr_pack__() == before


def test_create_child_takes_sids_as_objects_or_text():
    p = sd(ROOT)
    a = p.create_child(True, dom_sid(U), dom_sid(G))
    b = p.create_child(is_directory=True, owner=U, group=G)
    assert a == b
    assert_sd(a, "O:{U}G:{G}" + ROOT_FOLDER)


def test_descendants_of_the_root():
    # A folder under the folder receives what the folder did; a file in it
    # what a file in the root does.
    root = sd(ROOT)
    folder = root.create_child(True, U, G)
    assert_sd(folder.create_child(True, X, G), "O:{X}G:{G}" + ROOT_FOLDER)
    assert_sd(folder.create_child(False, X, G), "O:{X}G:{G}" + ROOT_FILE)


def made(parent, is_directory, creator, default, expected, id):
    return pytest.param(parent, is_directory, creator, default, expected,
                        id=id)


CREATOR = [
    # Owner and group are the creator's when it has them; CREATOR OWNER and
    # CREATOR GROUP become them.
    made("D:(A;OICIIO;GA;;;CO)(A;OICIIO;GR;;;CG)", True, "O:{X}", None,
         "O:{X}G:{G}D:AI(A;ID;FA;;;{X})(A;OICIIOID;GA;;;CO)"
         "(A;ID;FR;;;{G})(A;OICIIOID;GR;;;CG)", "creator-owner"),
    made("D:(A;OICIIO;GA;;;CO)(A;OICIIO;GR;;;CG)", False, "O:{X}G:BA", None,
         "O:{X}G:BAD:AI(A;ID;FA;;;{X})(A;ID;FR;;;BA)",
         "creator-owner-and-group"),
    # Creator ACEs come first and stay explicit, ACEs without OI or CI
    # included; its ID ACEs go.
    made("D:(A;OICI;FA;;;SY)", False, "D:(A;ID;FA;;;WD)(A;;FR;;;{X})", None,
         "O:{U}G:{G}D:AI(A;;FR;;;{X})(A;ID;FA;;;SY)", "creator-acl"),
    # On a folder an inheritable creator ACE with generic bits or creator
    # SIDs splits into a mapped effective ACE and an inherit-only copy;
    # inherit-only ones and those without either stay as given.
    made("D:(A;OICI;FA;;;SY)", True,
         "D:(A;OICI;GA;;;CO)(A;OICIIO;GR;;;CG)(A;OICI;FR;;;{X})", None,
         "O:{U}G:{G}D:AI(A;;FA;;;{U})(A;OICIIO;GA;;;CO)(A;OICIIO;GR;;;CG)"
         "(A;OICI;FR;;;{X})(A;OICIID;FA;;;SY)", "creator-aces-folder"),
    made("D:(A;OICI;FA;;;SY)", False, "D:(A;;GR;;;CO)", None,
         "O:{U}G:{G}D:AI(A;;FR;;;{U})(A;ID;FA;;;SY)", "creator-aces-mapped"),
    # A protected creator ACL keeps its ID ACEs, ID cleared, and takes
    # nothing from the parent, inheritable or not.
    made("D:(A;OICI;FA;;;SY)", False, "D:P(A;;FR;;;{X})(A;ID;FA;;;WD)",
         None, "O:{U}G:{G}D:P(A;;FR;;;{X})(A;;FA;;;WD)",
         "protected-creator"),
    made("D:(A;;FA;;;SY)", False, "D:P(A;;FR;;;{X})(A;ID;FA;;;WD)", None,
         "O:{U}G:{G}D:P(A;;FR;;;{X})(A;;FA;;;WD)",
         "protected-creator-nothing-inheritable"),
    # Nothing inheritable: the creator ACL without its ID ACEs, mapped.
    made("D:(A;;FA;;;SY)", False, "D:(A;;GR;;;CO)(A;ID;FA;;;WD)", None,
         "O:{U}G:{G}D:(A;;FR;;;{U})", "creator-nothing-inheritable"),
    made("D:(A;;FA;;;SY)", False, "D:", None, "O:{U}G:{G}D:",
         "creator-empty"),
    made("D:(A;OICI;FA;;;SY)", False, "D:", None,
         "O:{U}G:{G}D:AI(A;ID;FA;;;SY)", "creator-empty-inheritable"),
    # The default DACL, only when neither parent nor creator gives one.
    made("D:(A;;FA;;;SY)", False, None, "D:(A;;GA;;;CO)(A;;GR;;;WD)",
         "O:{U}G:{G}D:(A;;FA;;;{U})(A;;FR;;;WD)", "default"),
    made("O:BA", True, None, "D:(A;;FA;;;BA)(A;OICIIO;GA;;;CO)",
         "O:{U}G:{G}D:(A;;FA;;;BA)(A;OICIIO;GA;;;CO)",
         "default-inherit-only-unchanged"),
    made("D:(A;OICI;FA;;;SY)", False, None, "D:(A;;FA;;;WD)",
         "O:{U}G:{G}D:AI(A;ID;FA;;;SY)", "default-unused-parent"),
    made("D:(A;;FA;;;SY)", False, "D:(A;;FR;;;{X})", "D:(A;;FA;;;WD)",
         "O:{U}G:{G}D:(A;;FR;;;{X})", "default-unused-creator"),
    made("D:(A;;FA;;;SY)", False, "O:{X}", "D:(A;;FA;;;WD)",
         "O:{X}G:{G}D:(A;;FA;;;WD)", "default-creator-without-dacl"),
    # The SACL alike.
    made("S:(AU;OICISA;FA;;;WD)", False, "S:(AU;FA;FR;;;{X})", None,
         "O:{U}G:{G}S:AI(AU;FA;FR;;;{X})(AU;IDSA;FA;;;WD)", "creator-sacl"),
]


@pytest.mark.parametrize("parent, is_directory, creator, default, expected",
                         CREATOR)
def test_create_child_with_creator_or_default(parent, is_directory, creator,
                                              default, expected):
    c = sd(creator) if creator is not None else None
    dflt = sd(default).dacl if default is not None else None
    c_before = c.__ndr_pack__() if c is not None else None
    result = sd(parent).create_child(is_directory, U, G, creator=c,
                                     default_dacl=dflt)
    assert_sd(result, expected)
    if c is not None:
        assert c.__ndr_pack__() == c_before


# ---------------------------------------------------------------------
# Re-propagation

def prop(parent, child, is_directory, expected, id):
    return pytest.param(parent, child, is_directory, expected, id=id)


PROPAGATE = [
    prop("D:(A;OICI;FA;;;BA)", "O:{U}D:", False, "O:{U}D:AI(A;ID;FA;;;BA)",
         "empty-child-file"),
    prop("D:(A;OICI;FA;;;BA)", "O:{U}D:", True, "O:{U}D:AI(A;OICIID;FA;;;BA)",
         "empty-child-folder"),
    # Nothing inheritable any more: an empty DACL, never a missing one.
    prop("D:(A;;FA;;;BA)", "O:{U}D:AI(A;ID;FA;;;BA)", False, "O:{U}D:AI",
         "inherits-nothing"),
    prop("O:BA", "D:AI(A;ID;FA;;;SY)(A;;FR;;;WD)", False,
         "D:AI(A;;FR;;;WD)", "parent-without-dacl"),
    # Explicit ACEs kept in their order, the stale inherited ones replaced.
    prop("D:(A;OICI;FA;;;BA)", "D:AI(D;;FW;;;{X})(A;;FR;;;WD)(A;ID;FA;;;SY)",
         False, "D:AI(D;;FW;;;{X})(A;;FR;;;WD)(A;ID;FA;;;BA)",
         "explicit-kept"),
    prop("D:(A;OICI;FA;;;BA)", "D:(A;ID;FA;;;SY)(A;;FR;;;WD)(D;;FW;;;{X})",
         False, "D:AI(A;;FR;;;WD)(D;;FW;;;{X})(A;ID;FA;;;BA)",
         "explicit-order-kept"),
    # A protected ACL is left as it is.
    prop("D:(A;OICI;FA;;;BA)", "D:P(A;;FR;;;WD)", False, "D:P(A;;FR;;;WD)",
         "protected"),
    prop("D:(A;OICI;FA;;;BA)", "D:PAI(A;;FR;;;WD)(A;ID;FA;;;SY)", True,
         "D:PAI(A;;FR;;;WD)(A;ID;FA;;;SY)", "protected-with-inherited"),
    # No DACL stays none unless something is inherited.
    prop("D:(A;;FA;;;BA)", "O:{U}", True, "O:{U}", "no-dacl"),
    prop("D:(A;OICI;FA;;;BA)", "O:{U}", False, "O:{U}D:AI(A;ID;FA;;;BA)",
         "no-dacl-inherits"),
    # CREATOR OWNER and CREATOR GROUP become the child's own owner and group.
    prop("D:(A;OICIIO;GA;;;CO)(A;OI;GR;;;CG)", "O:{X}G:BAD:AI(A;ID;FA;;;{U})",
         False, "O:{X}G:BAD:AI(A;ID;FA;;;{X})(A;ID;FR;;;BA)", "creator-sids"),
    # Each ACL on its own: a protected SACL beside a recomputed DACL and
    # the other way round.
    prop("D:(A;OICI;FA;;;BA)S:(AU;OICIFA;FA;;;WD)",
         "D:AI(A;ID;FA;;;SY)S:P(AU;SA;FA;;;WD)", True,
         "D:AI(A;OICIID;FA;;;BA)S:P(AU;SA;FA;;;WD)", "sacl-protected"),
    prop("D:(A;OICI;FA;;;BA)S:(AU;OICIFA;FA;;;WD)",
         "D:P(A;;FA;;;SY)S:AI(AU;IDSA;FA;;;{X})", False,
         "D:P(A;;FA;;;SY)S:AI(AU;IDFA;FA;;;WD)", "dacl-protected"),
    prop("D:(OA;OICI;CC;{GUID};;BU)", "D:AI(A;;FR;;;WD)", True,
         "D:AI(A;;FR;;;WD)(OA;OICIID;CC;{GUID};;BU)", "object-ace-comes"),
]


@pytest.mark.parametrize("parent, child_text, is_directory, expected",
                         PROPAGATE)
def test_propagated(parent, child_text, is_directory, expected):
    c = sd(child_text)
    before = c.__ndr_pack__()
    assert_sd(c.propagated(sd(parent), is_directory), expected)
    assert c.__ndr_pack__() == before


def test_propagated_keeps_the_acl_revision():
    # A rewrite changes only what inheritance changes: the revision 4 that
    # an inherited object ACE needed stays once it is gone, and a stored
    # revision 3 stays 3; an object ACE that comes raises revision 2 to 4.
    gone = sd("D:AI(A;;FR;;;WD)(OA;ID;CC;{GUID};;BU)".format(GUID=GUID))
    result = gone.propagated(sd("D:(A;OICI;FA;;;BA)"), False)
    assert result.as_sddl() == "D:AI(A;;FR;;;WD)(A;ID;FA;;;BA)"
    assert result.dacl.revision == 4
    three = sd("D:AI(A;;FR;;;WD)")
    three.dacl.revision = 3
    assert three.propagated(sd("D:(A;OICI;FA;;;BA)"), False).dacl.revision == 3
    comes = sd("D:AI(A;;FR;;;WD)").propagated(
        sd("D:(OA;OICI;CC;{GUID};;BU)".format(GUID=GUID)), True)
    assert comes.dacl.revision == 4
    # A protected ACL is left as it is, revision included.
    protected = sd("D:P(OA;;CC;{GUID};;WD)".format(GUID=GUID))
    protected.dacl.revision = 2
    assert protected.propagated(sd("D:(A;OICI;FA;;;BA)"),
                                True).dacl.revision == 2


def test_propagated_result_is_self_relative():
    # A child put together by hand, without the self-relative bit.
    c = descriptor()
    c.revision = 1
    c.type = DACL_PRESENT
    c.owner_sid = dom_sid(U)
    c.dacl = make_acl(make_ace(ALLOWED, 0, FR, WD))
    assert_sd(c.propagated(sd("D:(A;OICI;FA;;;BA)"), False),
              "O:{U}D:AI(A;;FR;;;WD)(A;ID;FA;;;BA)")


def test_automatic_propagation_from_the_root():
    # The root loses its "modify" grant to Authenticated Users and gains a
    # read grant to X; the folder, which has one explicit ACE of its own,
    # and the file in it follow.
    root = sd(ROOT)
    folder = root.create_child(True, U, G)
    folder.dacl.aces = [make_ace(DENIED, 0, FW, X)] + folder.dacl.aces
    file_ = folder.create_child(False, U, G)
    assert_sd(file_, "O:{U}G:{G}" + ROOT_FILE)
    new_root = sd("O:SYG:SYD:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)"
                  "(A;OICI;0x1200a9;;;BU)(A;OICI;FR;;;{X})")
    new_folder = folder.propagated(new_root, True)
    assert_sd(new_folder,
              "O:{U}G:{G}D:AI(D;;FW;;;{X})(A;OICIID;FA;;;SY)"
              "(A;OICIID;FA;;;BA)(A;OICIID;0x1200a9;;;BU)(A;OICIID;FR;;;{X})")
    new_file = file_.propagated(new_folder, False)
    assert_sd(new_file, "O:{U}G:{G}D:AI(A;ID;FA;;;SY)(A;ID;FA;;;BA)"
              "(A;ID;0x1200a9;;;BU)(A;ID;FR;;;{X})")
    # What a new file gets now.
    assert new_file == new_folder.create_child(False, U, G)


# ---------------------------------------------------------------------
# Canonical order

def canon(text, is_canonical, canonical, id):
    return pytest.param(text, is_canonical, canonical, id=id)


CANONICAL = [
    canon("D:", True, "D:", "empty"),
    # Inherited ACEs in any order, after all explicit ones.
    canon("D:(D;;FA;;;{X})(OD;;CC;{GUID};;{X})(A;;FA;;;WD)"
          "(OA;;CC;{GUID};;WD)(A;ID;FA;;;SY)(D;ID;FA;;;{X})", True,
          "D:(D;;FA;;;{X})(OD;;CC;{GUID};;{X})(A;;FA;;;WD)"
          "(OA;;CC;{GUID};;WD)(A;ID;FA;;;SY)(D;ID;FA;;;{X})", "canonical"),
    canon("D:(A;;FA;;;WD)(D;;FA;;;{X})", False,
          "D:(D;;FA;;;{X})(A;;FA;;;WD)", "allow-before-deny"),
    canon("D:(OA;;CC;{GUID};;WD)(A;;FA;;;WD)", False,
          "D:(A;;FA;;;WD)(OA;;CC;{GUID};;WD)", "object-allow-first"),
    canon("D:(OD;;CC;{GUID};;WD)(D;;FA;;;WD)", False,
          "D:(D;;FA;;;WD)(OD;;CC;{GUID};;WD)", "object-deny-first"),
    canon("D:(A;ID;FA;;;SY)(A;;FA;;;WD)", False,
          "D:(A;;FA;;;WD)(A;ID;FA;;;SY)", "inherited-first"),
    # An inherit-only explicit ACE is explicit.
    canon("D:(A;OICIIO;FA;;;WD)(D;OICIIO;FA;;;{X})", False,
          "D:(D;OICIIO;FA;;;{X})(A;OICIIO;FA;;;WD)", "inherit-only"),
    # Stable: each class keeps its order, inherited ACEs included.
    canon("D:(A;ID;FA;;;SY)(A;;FR;;;{U})(OA;;CC;{GUID};;WD)(D;;FW;;;{X})"
          "(D;ID;FA;;;{X})(A;;FX;;;{G})(OD;;CC;{GUID};;{X})(D;;WD;;;{U})",
          False,
          "D:(D;;FW;;;{X})(D;;WD;;;{U})(OD;;CC;{GUID};;{X})(A;;FR;;;{U})"
          "(A;;FX;;;{G})(OA;;CC;{GUID};;WD)(A;ID;FA;;;SY)(D;ID;FA;;;{X})",
          "stable"),
]


@pytest.mark.parametrize("text, is_canonical, canonical", CANONICAL)
def test_canonical_order(text, is_canonical, canonical):
    x = sd(text).dacl
    assert x.is_canonical() is is_canonical
    assert x.canonicalize() is None
    assert aces_of(x) == aces_of(sd(canonical).dacl)
    assert x.is_canonical() is True
    assert x.revision == sd(text).dacl.revision


def test_canonicalize_through_the_descriptor():
    d = sd("O:BAD:(A;;FA;;;WD)(D;;FA;;;{X})")
    d.dacl.canonicalize()
    assert_sd(d, "O:BAD:(D;;FA;;;{X})(A;;FA;;;WD)")


def test_canonical_classes_of_callback_types():
    # Callback denies are denies, callback allows and other non-object
    # types allows; the callback object types sort with the object ones;
    # the ID flag makes any type inherited.
    x = make_acl(make_ace(DENIED, ID, 1),
                 make_ace(ALLOWED_CALLBACK_OBJECT, 0, 2),
                 make_ace(AUDIT, 0, 3),
                 make_ace(ALLOWED_CALLBACK, 0, 4),
                 make_ace(DENIED_CALLBACK_OBJECT, 0, 5),
                 make_ace(DENIED_CALLBACK, 0, 6),
                 make_ace(0x7, 0, 7),
                 make_ace(ALLOWED_CALLBACK, ID, 8),
                 revision=4)
    assert not x.is_canonical()
    x.canonicalize()
    assert [a.access_mask for a in x.aces] == [6, 5, 3, 4, 2, 7, 1, 8]
    assert x.is_canonical()


# ---------------------------------------------------------------------
# Validity

def labelled(type_, mask, trustee, part="S:", **kw):
    def build():
        d = sd(part)
        getattr(d, "sacl" if part == "S:" else "dacl").aces = [
            make_ace(type_, 0, mask, trustee, **kw)]
        return d
    return build


def revised(text, part, revision):
    def build():
        d = sd(text)
        if part is None:
            d.revision = revision
        else:
            getattr(d, part).revision = revision
        return d
    return build


def flagged(flags):
    def build():
        return with_dacl(make_ace(ALLOWED, flags, FA))
    return build


NON_CANONICAL = "DACL: not in canonical order: "

PROBLEMS = [
    (ROOT, []),
    ("O:BAG:SYD:PAI(D;;FW;;;{X})(OA;;CC;{GUID};;WD)(A;ID;FA;;;SY)"
     "S:(AU;SAFA;0x01000000;;;WD)(ML;;NW;;;LW)(SP;;0x0;;;S-1-17-22)", []),
    (labelled(RESOURCE_ATTRIBUTE, 0, WD), []),
    (revised("D:(A;;FA;;;WD)", "dacl", 3), []),
    # The order of a SACL is not checked.
    ("S:(AU;IDSA;FA;;;WD)(AU;SA;FA;;;{X})", []),
    ("D:(AU;;FA;;;WD)", ["DACL ACE 0: type 0x02 belongs in a SACL"]),
    ("D:(A;;FA;;;WD)(ML;;NW;;;LW)",
     ["DACL ACE 1: type 0x11 belongs in a SACL"]),
    ("S:(A;;FA;;;WD)", ["SACL ACE 0: type 0x00 belongs in a DACL"]),
    (labelled(ALLOWED_CALLBACK, 1, WD),
     ["SACL ACE 0: type 0x09 belongs in a DACL"]),
    (labelled(0x2a, 1, WD, "D:"), ["DACL ACE 0: unknown ACE type 0x2a"]),
    ("D:(A;;0x01000001;;;WD)",
     ["DACL ACE 0: ACCESS_SYSTEM_SECURITY in a DACL ACE"]),
    ("S:(AU;SA;0x02000000;;;WD)", ["SACL ACE 0: MAXIMUM_ALLOWED in an ACE"]),
    ("D:(A;;0x02000001;;;WD)", ["DACL ACE 0: MAXIMUM_ALLOWED in an ACE"]),
    ("S:(ML;;NW;;;SY)",
     ["SACL ACE 0: mandatory label SID S-1-5-18 is not S-1-16-*"]),
    (labelled(RESOURCE_ATTRIBUTE, 1, WD),
     ["SACL ACE 0: resource attribute ACE with access mask 0x1"]),
    ("S:(SP;;CC;;;S-1-17-22)",
     ["SACL ACE 0: scoped policy ACE with access mask 0x1"]),
    (labelled(RESOURCE_ATTRIBUTE, 0, SY),
     ["SACL ACE 0: resource attribute ACE for S-1-5-18, not Everyone "
      "(S-1-1-0)"]),
    (flagged(0x20), ["DACL ACE 0: undefined ACE flags 0x20"]),
    (labelled(ALLOWED, 1, SY, "D:", body=b"\x00\x00"),
     ["DACL ACE 0: size 22 is not a multiple of 4"]),
    # A condition whose tokens do not decode; one that does is no problem.
    (labelled(ALLOWED_CALLBACK, 1, WD, "D:", body=b"artx\xff\x00\x00\x00"),
     ["DACL ACE 0: malformed condition: an unknown token code"]),
    ("D:(XA;;FA;;;WD;(Title==\"VP\"))", []),
    (revised("D:(OA;;CC;{GUID};;WD)", "dacl", 2),
     ["DACL ACE 0: object ACE in a revision 2 ACL"]),
    (revised("D:(A;;FA;;;WD)", "dacl", 7),
     ["DACL: revision 7 (2 or 4 expected)"]),
    ("S:(ML;;NW;;;LW)(ML;;NW;;;HI)",
     ["SACL: more than one mandatory label ACE"]),
    ("D:(A;ID;FA;;;SY)(D;;FA;;;{X})",
     [NON_CANONICAL + "ACE 1 (explicit deny) after ACE 0 (inherited)"]),
    ("D:(D;;FA;;;{X})(A;;FA;;;WD)(OD;;CC;{GUID};;{X})",
     [NON_CANONICAL + "ACE 2 (explicit object deny) after ACE 1 "
      "(explicit allow)"]),
    ("D:(OA;;CC;{GUID};;WD)(A;;FA;;;WD)(D;;FA;;;{X})",
     [NON_CANONICAL + "ACE 1 (explicit allow) after ACE 0 "
      "(explicit object allow)"]),
    (revised("O:BA", None, 2), ["revision 2 (1 expected)"]),
    # Several at once, each reported.
    ("D:(A;;0x03000000;;;WD)(AU;;FA;;;WD)",
     ["DACL ACE 0: ACCESS_SYSTEM_SECURITY in a DACL ACE",
      "DACL ACE 0: MAXIMUM_ALLOWED in an ACE",
      "DACL ACE 1: type 0x02 belongs in a SACL"]),
]


def problem_id(value):
    if isinstance(value, list):
        return value[0] if value else "valid"
    return value if isinstance(value, str) else None


@pytest.mark.parametrize("source, problems", PROBLEMS, ids=problem_id)
def test_problems(source, problems):
    d = sd(source) if isinstance(source, str) else source()
    assert sorted(d.problems()) == sorted(problems)


# ---------------------------------------------------------------------
# Tokens and bad input

def test_token_attributes():
    t = token(U, [WD, dom_sid(BA)], deny_only=(dom_sid(X),),
              privileges=["SeSecurityPrivilege", "SeBackupPrivilege"])
    assert t.user == dom_sid(U)
    assert t.groups == (dom_sid(WD), dom_sid(BA))
    assert t.deny_only == (dom_sid(X),)
    assert t.privileges == ("SeSecurityPrivilege", "SeBackupPrivilege")
    assert all(type(s) is dom_sid for s in t.groups + t.deny_only)
    # Any iterable of SIDs.
    assert token(U, (s for s in [WD])).groups == (dom_sid(WD),)
    for name, value in (("user", dom_sid(X)), ("groups", ()),
                        ("deny_only", ()), ("privileges", ())):
        with pytest.raises(AttributeError):
            setattr(t, name, value)
    assert t.user == dom_sid(U)


@pytest.mark.parametrize("args, kwargs, error, argument", [
    ((5,), {}, TypeError, "user"),
    ((b"S-1-5-18",), {}, TypeError, "user"),
    (("S-1-5-x",), {}, ValueError, "user"),
    (("BA",), {}, ValueError, "user"),
    ((U, 5), {}, TypeError, "groups"),
    ((U, [WD, 5]), {}, TypeError, "groups"),
    ((U, [WD, "S-1-"]), {}, ValueError, "groups"),
    ((U,), {"deny_only": 5}, TypeError, "deny_only"),
    ((U,), {"deny_only": ["WD"]}, ValueError, "deny_only"),
    ((U,), {"privileges": ["SeNoSuchPrivilege"]}, ValueError, "privileges"),
    ((U,), {"privileges": [5]}, TypeError, "privileges"),
    ((U,), {"privileges": 5}, TypeError, "privileges"),
])
def test_token_refuses_bad_input(args, kwargs, error, argument, live_blocks):
    with pytest.raises(error, match=argument):
        token(*args, **kwargs)


def test_access_check_refuses_bad_input(live_blocks):
    d = sd(ANDREW_JANE)
    before = d.__ndr_pack__()
    with pytest.raises(ValueError):
        d.access_check(EVERYONE, 0)
    for bad in ("1", 1.0, None):
        with pytest.raises(TypeError):
            d.access_check(EVERYONE, bad)
    for bad in (-1, 2**32):
        with pytest.raises((ValueError, OverflowError)):
            d.access_check(EVERYONE, bad)
    for bad in (None, U, dom_sid(U), d):
        with pytest.raises(TypeError):
            d.access_check(bad, READ_DATA)
    assert d.__ndr_pack__() == before
    assert d.access_check(EVERYONE, 2**32 - 1) == 0


def test_create_child_refuses_bad_input(live_blocks):
    p = sd(ROOT)
    before = p.__ndr_pack__()
    for owner, group in ((5, G), (U, None), (dom_sid(U), b"S-1-5")):
        with pytest.raises(TypeError):
            p.create_child(True, owner, group)
    for owner, group in (("S-1-5-", G), (U, "BA")):
        with pytest.raises(ValueError):
            p.create_child(True, owner, group)
    for creator in (sd("D:").dacl, "O:BA", 5):
        with pytest.raises(TypeError):
            p.create_child(True, U, G, creator=creator)
    for dflt in (sd("D:(A;;FA;;;WD)"), "D:", 5):
        with pytest.raises(TypeError):
            p.create_child(True, U, G, default_dacl=dflt)
    with pytest.raises(TypeError):
        p.create_child(True, U)
    assert p.__ndr_pack__() == before


def test_propagated_refuses_bad_input(live_blocks):
    c = sd("O:{U}D:AI(A;ID;FA;;;SY)")
    before = c.__ndr_pack__()
    for bad in (None, sd(ROOT).dacl, ROOT, 5):
        with pytest.raises(TypeError):
            c.propagated(bad, True)
    with pytest.raises(TypeError):
        c.propagated(sd(ROOT))
    assert c.__ndr_pack__() == before


def eventually(call, expected):
    """`call` under each allocation limit in turn fails cleanly with a
    MemoryError or gives `expected`."""
    for n in range(1, 200):
        memtree.fail_after(n)
        try:
            result = call()
        except MemoryError:
            continue
        finally:
            memtree.fail_after(0)
        assert result == expected
        return
    pytest.fail("never succeeded")


def test_out_of_memory_leaves_nothing_half_made(live_blocks):
    root = sd(ROOT)
    folder = root.create_child(True, U, G)
    creator = sd("O:{X}D:(A;OICI;GA;;;CO)S:(AU;SA;FA;;;WD)")
    with_creator = root.create_child(True, U, G, creator=creator)
    new_root = sd("D:(A;OICI;FR;;;{X})S:(AU;OICISA;GA;;;CO)")
    moved = folder.propagated(new_root, True)
    t = tok(U, AU, WD)
    eventually(lambda: root.create_child(True, U, G), folder)
    eventually(lambda: root.create_child(True, U, G, creator=creator),
               with_creator)
    eventually(lambda: folder.propagated(new_root, True), moved)
    eventually(lambda: folder.access_check(t), 0x1301bf | WDAC)
    eventually(lambda: token(U, [AU, WD]).user, dom_sid(U))
    assert_sd(folder, "O:{U}G:{G}" + ROOT_FOLDER)


def test_canonicalize_out_of_memory_keeps_the_acl(live_blocks):
    text = "D:(A;;FA;;;WD)(D;;FW;;;{X})(A;ID;FA;;;SY)(D;;FA;;;{Y})"
    x = sd(text).dacl
    x.aces[0].body = b"kept"  # bodies stay with the ACEs they belong to
    sorted_ = aces_of(sd("D:(D;;FW;;;{X})(D;;FA;;;{Y})(A;;FA;;;WD)"
                         "(A;ID;FA;;;SY)").dacl)
    for n in range(1, 50):
        memtree.fail_after(n)
        try:
            x.canonicalize()
        except MemoryError:
            assert x.aces[0].body == b"kept"
            assert not x.is_canonical()
            continue
        finally:
            memtree.fail_after(0)
        break
    else:
        pytest.fail("canonicalize never succeeded")
    assert aces_of(x) == sorted_
    assert x.aces[2].body == b"kept"


# ---------------------------------------------------------------------
# Through the self-relative bytes and NTACL records

def unpacked(d):
    back = descriptor()
    back.__ndr_unpack__(d.__ndr_pack__())
    return back


def ntacl_v4(d):
    n = xattr.NTACL()
    n.version = 4
    h = xattr.security_descriptor_hash_v4()
    h.sd = d
    h.hash = [7] * len(h.hash)
    h.description = "test"
    h.time = 133_000_000_000_000_000
    n.info = h
    return n


TOKENS = [EVERYONE, OWNER, tok(ANDREW, GROUPA, WD), tok(JANE, GROUPA, WD),
          tok(X, AU, BU), tok(X, BA), tok(U, SY)]


@pytest.mark.parametrize("text", [
    ROOT, ANDREW_JANE,
    "O:{U}D:(A;;FR;;;OW)(D;;FW;;;{X})(A;OICIIO;GA;;;CO)S:(AU;OICISA;FA;;;WD)",
], ids=["root", "andrew-jane", "owner-rights-and-sacl"])
def test_decoded_descriptor_means_the_same(text):
    d = sd(text)
    sources = [unpacked(d)]
    if hasattr(xattr.NTACL, "__ndr_pack__"):
        back = xattr.NTACL()
        back.__ndr_unpack__(ntacl_v4(d).__ndr_pack__())
        sources.append(back.info.sd)
    for other in sources:
        assert other == d
        for t in TOKENS:
            for desired in (MAX, READ_DATA, FR | FW, RC | WDAC):
                assert other.access_check(t, desired) == d.access_check(
                    t, desired)
        for is_directory in (True, False):
            made_ = d.create_child(is_directory, U, G)
            assert other.create_child(is_directory, U, G) == made_
            # The result packs and decodes as any descriptor.
            assert unpacked(made_) == made_
            assert unpacked(made_).__ndr_pack__() == made_.__ndr_pack__()


def test_access_check_of_a_hostile_decoded_descriptor():
    # ACEs of unknown types and flags, read back from bytes: skipped by the
    # check, reported by the validity check.
    d = with_dacl(make_ace(0x2a, 0, FA), make_ace(ALLOWED, 0x20, FR),
                  make_ace(AUDIT, 0, FA))
    back = unpacked(d)
    assert back.access_check(EVERYONE) == FR
    assert sorted(back.problems()) == [
        "DACL ACE 0: unknown ACE type 0x2a",
        "DACL ACE 1: undefined ACE flags 0x20",
        "DACL ACE 2: type 0x02 belongs in a SACL"]


# ---------------------------------------------------------------------
# Properties over random descriptors and tokens

SEEDS = [1, 2, 3, 4, 5]
CASES = 200
LOW_RIGHTS = [1 << i for i in range(9)] + [DELETE, SYNC]
RIGHTS = LOW_RIGHTS + [RC, WDAC, WO]
TRUSTEES = [WD, AU, BA, U, X, Y, OW]
PRIVILEGES = ["SeSecurityPrivilege", "SeTakeOwnershipPrivilege",
              "SeBackupPrivilege"]


def random_mask(rng, odd_bits=True):
    mask = 0
    for r in rng.sample(RIGHTS, rng.randint(0, 5)):
        mask |= r
    if rng.random() < 0.2:
        mask |= rng.choice([GA, GR, GW, GX])
    if odd_bits and rng.random() < 0.05:
        mask |= rng.choice([SYS, MAX])
    return mask


def random_flags(rng, bits, p=0.3):
    flags = 0
    for b in bits:
        if rng.random() < p:
            flags |= b
    return flags


def build_sd(owner=None, group=None, dacl=None, sacl=None, control=0):
    d = descriptor()
    d.revision = 1
    d.type = SELF_RELATIVE | control | (
        DACL_PRESENT if dacl is not None else 0) | (
        SACL_PRESENT if sacl is not None else 0)
    if owner:
        d.owner_sid = dom_sid(owner)
    if group:
        d.group_sid = dom_sid(group)
    if dacl is not None:
        d.dacl = dacl
    if sacl is not None:
        d.sacl = sacl
    return d


OBJECT_TYPES = {ALLOWED_OBJECT, DENIED_OBJECT, 0x7, 0x8,
                ALLOWED_CALLBACK_OBJECT, DENIED_CALLBACK_OBJECT, 0xf, 0x10}


def revision_for(aces):
    return 4 if any(a.type in OBJECT_TYPES for a in aces) else 2


def acl_of(aces):
    return make_acl(*aces, revision=revision_for(aces))


def random_access_sd(rng):
    types = [ALLOWED] * 4 + [DENIED] * 3 + [
        ALLOWED_CALLBACK, DENIED_CALLBACK, ALLOWED_OBJECT, DENIED_OBJECT]
    owner = rng.choice([None, U, X, BA])
    kind = rng.random()
    if kind < 0.1:
        return build_sd(owner)
    aces = [] if kind < 0.2 else [
        make_ace(rng.choice(types), random_flags(rng, [OI, CI, IO, ID], 0.2),
                 random_mask(rng), rng.choice(TRUSTEES))
        for _ in range(rng.randint(1, 6))]
    return build_sd(owner, dacl=acl_of(aces))


def random_token(rng):
    others = [WD, AU, BA, U, X, Y]
    user = rng.choice([U, X, Y, SIDS["ANDREW"]])
    return token(user, rng.sample(others, rng.randint(0, 4)),
                 deny_only=rng.sample(others, rng.randint(0, 2)),
                 privileges=rng.sample(PRIVILEGES, rng.randint(0, 2)))


def token_holds(t, sid):
    s = dom_sid(sid)
    return s == t.user or s in t.groups


@pytest.mark.parametrize("seed", SEEDS)
def test_maximum_mode_agrees_with_single_requests(seed):
    # For rights neither the owner nor a privilege grants, maximum mode
    # gives a right exactly when asking for it alone succeeds, and a set of
    # them is granted exactly when it lies within the maximum.
    rng = random.Random(seed)
    for _ in range(CASES):
        d, t = random_access_sd(rng), random_token(rng)
        context = (d.owner_sid, aces_of(d.dacl), t.user, t.groups,
                   t.deny_only, t.privileges)
        maximum = d.access_check(t)
        assert maximum & ~FA == 0, context
        for r in LOW_RIGHTS:
            assert d.access_check(t, r) == (r if maximum & r else 0), (
                hex(r), hex(maximum), context)
        want = 0
        while not want:
            want = random_flags(rng, LOW_RIGHTS, 0.3)
        within = want & ~maximum == 0
        assert d.access_check(t, want) == (want if within else 0), (
            hex(want), hex(maximum), context)
        assert d.access_check(t, MAX | want) == (
            maximum if within else 0), (hex(want), hex(maximum), context)
        # The owner's and the privilege's grants, when nothing else says.
        if "SeTakeOwnershipPrivilege" in t.privileges:
            assert maximum & WO, context
        if (d.owner_sid is not None and token_holds(t, str(d.owner_sid))
                and not any(str(a.trustee) == OW
                            for a in aces_of_objs(d.dacl))):
            assert maximum & (RC | WDAC) == RC | WDAC, context


INHERIT_TRUSTEES = [WD, AU, BA, X, SY, CO, CG]


def random_inheritable_ace(rng, flag_bits, audit=False):
    if audit:
        a = make_ace(AUDIT, random_flags(rng, flag_bits) | rng.choice(
            [SA, FAILED, SA | FAILED]), random_mask(rng, False),
            rng.choice(INHERIT_TRUSTEES))
        return a
    type_ = rng.choice([ALLOWED, ALLOWED, DENIED, ALLOWED_OBJECT])
    a = make_ace(type_, random_flags(rng, flag_bits),
                 random_mask(rng, False), rng.choice(INHERIT_TRUSTEES))
    if type_ == ALLOWED_OBJECT:
        if rng.random() < 0.5:
            a.object_type = GUID
        if rng.random() < 0.5:
            a.inherited_object_type = GUID
    return a


def random_parent(rng):
    bits = [OI, CI, NP, IO, ID]
    dacl = sacl = None
    if rng.random() < 0.85:
        dacl = acl_of([random_inheritable_ace(rng, bits)
                       for _ in range(rng.randint(0, 5))])
    if rng.random() < 0.4:
        sacl = acl_of([random_inheritable_ace(rng, bits, audit=True)
                       for _ in range(rng.randint(0, 3))])
    return build_sd(SY, SY, dacl, sacl)


ACL_KINDS = [("dacl", DACL_PRESENT, DACL_PROTECTED, DACL_AUTO_INHERITED, False),
         ("sacl", SACL_PRESENT, SACL_PROTECTED, SACL_AUTO_INHERITED, True)]


def interleave(rng, first, second):
    out, first, second = [], list(first), list(second)
    while first or second:
        take = first if first and (not second or rng.random() < 0.5) \
            else second
        out.append(take.pop(0))
    return out


@pytest.mark.parametrize("seed", SEEDS)
def test_propagation_agrees_with_creation(seed):
    # A child made under a parent does not change when propagated from it;
    # propagated from another parent it keeps its explicit ACEs, in order,
    # and holds after them what a new child of that parent would inherit.
    rng = random.Random(seed)
    for _ in range(CASES):
        parent, is_directory = random_parent(rng), rng.random() < 0.5
        made_ = parent.create_child(is_directory, U, G)
        context = (is_directory, aces_of(parent.dacl), aces_of(parent.sacl))
        for name, present, _, auto, _ in ACL_KINDS:
            part = getattr(made_, name)
            assert all(a.flags & ID for a in aces_of_objs(part)), context
            if part is not None:
                assert made_.type & (present | auto) == present | auto
                assert part.revision == revision_for(part.aces), context
        assert made_.propagated(parent, is_directory) == made_, context

        other = parent if rng.random() < 0.3 else random_parent(rng)
        target = other.create_child(is_directory, U, G)
        child_ = made_
        explicit = {}
        for name, present, protected, auto, audit in ACL_KINDS:
            own = [random_inheritable_ace(rng, [OI, CI, NP, IO], audit)
                   for _ in range(rng.randint(0, 2))]
            explicit[name] = own
            part = getattr(child_, name)
            if part is None and not own:
                continue
            mixed = interleave(rng, own, aces_of_objs(part))
            setattr(child_, name, acl_of(mixed))
            child_.type |= present
            if rng.random() < 0.15:
                child_.type |= protected
        before = child_.__ndr_pack__()
        result = child_.propagated(other, is_directory)
        assert child_.__ndr_pack__() == before
        context += (aces_of(other.dacl), aces_of(other.sacl),
                    aces_of(child_.dacl), aces_of(child_.sacl))
        assert result.owner_sid == child_.owner_sid
        assert result.group_sid == child_.group_sid
        for name, present, protected, auto, _ in ACL_KINDS:
            mine, got = getattr(child_, name), getattr(result, name)
            if child_.type & protected:
                assert aces_of(got) == aces_of(mine), (name, context)
                assert result.type & protected, (name, context)
                continue
            expected = [described(a) for a in explicit[name]] + aces_of(
                getattr(target, name))
            assert aces_of(got) == expected, (name, context)
            if mine is not None:
                assert got is not None, (name, context)
            if got is not None:
                assert result.type & (present | auto) == present | auto, (
                    name, context)
                kept = mine.revision if mine is not None else 2
                assert got.revision == max(kept, revision_for(got.aces)), (
                    name, context)


def aces_of_objs(x):
    return [] if x is None else list(x.aces)


CLASS_NAMES = ["explicit deny", "explicit object deny", "explicit allow",
               "explicit object allow", "inherited"]


def canonical_class(a):
    if a.flags & ID:
        return 4
    if a.type in (DENIED, DENIED_CALLBACK):
        return 0
    if a.type in (DENIED_OBJECT, DENIED_CALLBACK_OBJECT):
        return 1
    return 3 if a.type in OBJECT_TYPES else 2


@pytest.mark.parametrize("seed", SEEDS)
def test_canonicalize_is_a_stable_sort_by_class(seed):
    rng = random.Random(seed)
    types = [ALLOWED, DENIED, ALLOWED_OBJECT, DENIED_OBJECT,
             ALLOWED_CALLBACK, DENIED_CALLBACK, ALLOWED_CALLBACK_OBJECT,
             DENIED_CALLBACK_OBJECT, AUDIT]
    for _ in range(CASES):
        aces = [make_ace(rng.choice(types),
                         random_flags(rng, [OI, CI, IO, ID], 0.3),
                         rng.randrange(1 << 9), rng.choice(TRUSTEES))
                for _ in range(rng.randint(0, 8))]
        x = acl_of(aces)
        expected = [described(a) for a in sorted(aces, key=canonical_class)]
        classes = [canonical_class(a) for a in aces]
        was_canonical = classes == sorted(classes)
        assert x.is_canonical() is was_canonical, classes
        # The validity check names the first ACE out of order.
        reported = [p for p in build_sd(dacl=x).problems()
                    if p.startswith(NON_CANONICAL)]
        if was_canonical:
            assert reported == [], classes
        else:
            i = next(i for i in range(1, len(classes))
                     if classes[i] < classes[i - 1])
            assert reported == [
                f"{NON_CANONICAL}ACE {i} ({CLASS_NAMES[classes[i]]}) after "
                f"ACE {i - 1} ({CLASS_NAMES[classes[i - 1]]})"], classes
        x.canonicalize()
        assert aces_of(x) == expected, classes
        assert x.is_canonical()
        x.canonicalize()
        assert aces_of(x) == expected, classes


@pytest.mark.parametrize("seed", SEEDS)
def test_canonicalize_keeps_a_canonical_dacl_and_its_meaning(seed):
    rng = random.Random(seed)
    for _ in range(CASES):
        d = random_access_sd(rng)
        if d.dacl is None:
            continue
        d.dacl.aces = sorted(d.dacl.aces, key=canonical_class)
        tokens = [random_token(rng) for _ in range(3)]
        before = [d.access_check(t) for t in tokens]
        packed = d.__ndr_pack__()
        assert d.dacl.is_canonical()
        d.dacl.canonicalize()
        assert d.__ndr_pack__() == packed
        assert [d.access_check(t) for t in tokens] == before
