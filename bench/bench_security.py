"""What a security descriptor means, from Python, against a Python loop.

1. One access check of a 20-ACE descriptor: descriptor.access_check(token,
   desired) against the pure-Python check of peers.py walking the same
   ACEs, taken out beforehand as (type, flags, mask, sid text) tuples, for
   the same token.  Two requests: GR and GW, which the walk grants at the last
   ACE, and MAXIMUM_ALLOWED, which reads every ACE.
2. One create_child of a directory from a 10-ACE parent (inheritable and
   inherit-only ACEs, CREATOR OWNER and generic rights among them):
   descriptor.create_child(True, owner, group) against the pure-Python
   inheritance table of peers.py over the parent's ACE tuples, giving the
   child's ACE tuples.

Each pair is timed in turns, and checked first to give the same answer.
No goal: the rows show what the C walk saves over the loop a Python
programmer would write.

Run: python bench/bench_security.py.  Prints a Markdown table.
"""
import platform
import sys

from varnel.dcerpc import security

import peers
from report import best_pair, cpu_name

REPEAT = 7

USER = "S-1-5-21-1-2-3-1000"
GROUPS = ("S-1-1-0", "S-1-5-11", "S-1-5-32-545", "S-1-5-21-1-2-3-513")

# Denials and grants for others first, the token's grants last: the walk
# reads all 20 ACEs.
DESCRIPTOR = (
    "O:BAG:SYD:"
    + "".join(f"(D;;FW;;;S-1-5-21-1-2-3-{1100 + i})" for i in range(4))
    + "(D;;WDWO;;;WD)(A;;FA;;;SY)(A;;FA;;;BA)(A;OICIIO;GA;;;CO)"
    + "".join(f"(A;;0x1200a9;;;S-1-5-21-1-2-3-{1200 + i})" for i in range(10))
    + "(A;;FR;;;BU)(A;;FW;;;" + USER + ")"
)

PARENT = (
    "O:BAG:SYD:(A;;0x100004;;;AU)(A;OICIIO;0x1301bf;;;AU)(A;OICI;FA;;;SY)"
    "(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)(A;OICIIO;GA;;;CO)"
    "(A;CI;0x100004;;;BU)(A;CINP;FA;;;S-1-5-21-1-2-3-1001)(A;OI;FR;;;WD)"
    "(A;OICI;GR;;;CG)"
)
OWNER = "S-1-5-21-1-2-3-1000"
GROUP = "S-1-5-21-1-2-3-513"


def tuples(acl):
    return [(a.type, a.flags, a.access_mask, str(a.trustee))
            for a in acl.aces]


def measure():
    rows = []
    sd = security.descriptor.from_sddl(DESCRIPTOR)
    assert len(sd.dacl.aces) == 20
    token = security.token(USER, GROUPS)
    owner = str(sd.owner_sid)
    dacl = tuples(sd.dacl)
    sids = frozenset((USER,) + GROUPS)
    for desired in (security.SEC_FLAG_MAXIMUM_ALLOWED,
                    security.SEC_GENERIC_READ | security.SEC_GENERIC_WRITE,
                    security.SEC_STD_WRITE_DAC, security.SEC_FILE_READ_DATA,
                    security.SEC_GENERIC_ALL):
        assert (sd.access_check(token, desired)
                == peers.access_check(owner, dacl, sids, desired)), desired
    for name, desired in (
            ("GR and GW", security.SEC_GENERIC_READ | security.SEC_GENERIC_WRITE),
            ("MAXIMUM_ALLOWED", security.SEC_FLAG_MAXIMUM_ALLOWED)):
        ours, peer = best_pair(
            "sd.access_check(token, desired)",
            "check(owner, dacl, sids, desired)", 20000, REPEAT, sd=sd, token=token,
            desired=desired, check=peers.access_check, owner=owner,
            dacl=dacl, sids=sids)
        rows.append((f"access check of a 20-ACE descriptor, {name}", ours,
                     peer))

    parent = security.descriptor.from_sddl(PARENT)
    assert len(parent.dacl.aces) == 10
    owner_sid, group_sid = security.dom_sid(OWNER), security.dom_sid(GROUP)
    parent_aces = tuples(parent.dacl)
    child = parent.create_child(True, owner_sid, group_sid)
    assert tuples(child.dacl) == peers.inherited_aces(parent_aces, True,
                                                      OWNER, GROUP)
    assert (tuples(parent.create_child(False, owner_sid, group_sid).dacl)
            == peers.inherited_aces(parent_aces, False, OWNER, GROUP))
    ours, peer = best_pair(
        "parent.create_child(True, owner_sid, group_sid)",
        "inherit(parent_aces, True, owner, group)", 20000, REPEAT,
        parent=parent,
        owner_sid=owner_sid, group_sid=group_sid,
        inherit=peers.inherited_aces, parent_aces=parent_aces, owner=OWNER,
        group=GROUP)
    rows.append((f"create_child of a directory from a 10-ACE parent "
                 f"({len(child.dacl.aces)} ACEs)", ours, peer))
    return rows


def main():
    rows = measure()
    cpu = cpu_name()
    print(f"Python {platform.python_version()}, {cpu}")
    print()
    print("| operation | ours | Python loop over the ACE tuples "
          "(peers.py) | ratio (ours / loop) |")
    print("|---|---|---|---|")
    for name, t_ours, t_peer in rows:
        print(f"| {name} | {t_ours * 1e6:.2f} us | {t_peer * 1e6:.2f} us | "
              f"{t_ours / t_peer:.3f} ({t_peer / t_ours:.0f}x faster) |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
