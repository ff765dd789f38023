"""varnel.dcerpc.security: SIDs, ACEs, ACLs and descriptors, their
attributes and ownership, the self-relative bytes, SDDL, and descriptors
inside NTACL records."""
import struct

import pytest

import contract
import memtree
import xattr
from contract import exact
from varnel.dcerpc import security
from varnel.dcerpc.security import ace, acl, descriptor, dom_sid
from vectors import VECTORS

SID_NAME = "varnel.dcerpc.security.dom_sid"
ACL_NAME = "varnel.dcerpc.security.acl"
ACE_NAME = "varnel.dcerpc.security.ace"
GUID1 = "bf967a86-0de6-11d0-a285-00aa003049e2"
GUID2 = "00112233-4455-6677-8899-aabbccddeeff"
DOMAIN = "S-1-5-21-1-2-3"


def sd(text, domain_sid=None):
    return descriptor.from_sddl(text, domain_sid)


def make_ace(type_=0, flags=0, mask=0, trustee="S-1-5-18"):
    a = ace()
    a.type, a.flags, a.access_mask = type_, flags, mask
    a.trustee = dom_sid(trustee)
    return a


def make_acl(*aces, revision=2):
    a = acl()
    a.revision = revision
    a.aces = list(aces)
    return a


# ---------------------------------------------------------------------
# Attributes: the binding's integer rule and deletion refusal

INTEGERS = [
    (dom_sid, "revision", 255),
    (dom_sid, "id_auth", 2**48 - 1),
    (ace, "type", 255),
    (ace, "flags", 255),
    (ace, "access_mask", 2**32 - 1),
    (ace, "object_flags", 2**32 - 1),
    (acl, "revision", 255),
    (descriptor, "revision", 255),
    (descriptor, "sbz1", 255),
    (descriptor, "type", 65535),
]


@pytest.mark.parametrize("cls, attr, top", INTEGERS,
                         ids=lambda v: getattr(v, "__name__", str(v)))
def test_integer_attributes(cls, attr, top):
    o = cls()
    setattr(o, attr, top)
    assert getattr(o, attr) == top
    with pytest.raises(OverflowError, match=exact(
            contract.INT_RANGE, top=top, value=top + 1)):
        setattr(o, attr, top + 1)
    with pytest.raises(OverflowError):
        setattr(o, attr, -1)
    for bad in (1.0, "1", None):
        with pytest.raises(TypeError, match=exact(contract.EXPECTED_INT)):
            setattr(o, attr, bad)
    assert getattr(o, attr) == top
    setattr(o, attr, True)
    assert getattr(o, attr) == 1


ATTRIBUTES = [
    (dom_sid, ["revision", "id_auth", "sub_auths"]),
    (ace, ["type", "flags", "access_mask", "object_flags", "object_type",
           "inherited_object_type", "trustee", "body", "condition",
           "resource_attribute"]),
    (acl, ["revision", "aces"]),
    (descriptor, ["revision", "sbz1", "type", "owner_sid", "group_sid",
                  "sacl", "dacl"]),
]


@pytest.mark.parametrize("cls, names", ATTRIBUTES,
                         ids=lambda v: getattr(v, "__name__", ""))
def test_attributes_cannot_be_deleted(cls, names):
    o = sd("O:BAG:SYD:(A;;GA;;;WD)S:") if cls is descriptor else cls()
    assert [n for n in vars(cls) if not n.startswith("__")
            and not callable(getattr(cls, n))] == names
    for name in names:
        before = getattr(o, name)
        with pytest.raises(AttributeError,
                           match=exact(contract.CANNOT_DELETE, attr=name)):
            delattr(o, name)
        assert getattr(o, name) == before


def test_types_derive_from_base_object():
    for t in (dom_sid, ace, acl, descriptor):
        assert t.__base__ is memtree.BaseObject
        assert t.__module__ == "varnel.dcerpc.security"


# ---------------------------------------------------------------------
# dom_sid

SIDS = [
    # text, canonical, revision, id_auth, sub_auths
    ("S-1-5-21-1-2-3", "S-1-5-21-1-2-3", 1, 5, [21, 1, 2, 3]),
    ("S-1-1-0", "S-1-1-0", 1, 1, [0]),
    ("S-1-5", "S-1-5", 1, 5, []),
    ("S-0-0", "S-0-0", 0, 0, []),
    ("S-1-0x5-32", "S-1-5-32", 1, 5, [32]),
    ("S-1-4294967296", "S-1-0x000100000000", 1, 2**32, []),
    ("S-1-0xffffffffffff-4294967295", "S-1-0xFFFFFFFFFFFF-4294967295", 1,
     2**48 - 1, [2**32 - 1]),
    ("S-1-5-" + "-".join(["7"] * 15), "S-1-5-" + "-".join(["7"] * 15), 1, 5,
     [7] * 15),
]


@pytest.mark.parametrize("text, canonical, rev, auth, subs", SIDS)
def test_sid_text(text, canonical, rev, auth, subs):
    s = dom_sid(text)
    assert (s.revision, s.id_auth, s.sub_auths) == (rev, auth, subs)
    assert str(s) == canonical
    assert repr(s) == f"{SID_NAME}('{canonical}')"
    assert dom_sid(canonical) == s


def test_sid_without_text_is_the_null_sid():
    s = dom_sid()
    assert str(s) == "S-0-0"
    assert (s.revision, s.id_auth, s.sub_auths) == (0, 0, [])
    assert dom_sid(None) == s


@pytest.mark.parametrize("text, position, expected", [
    ("", 0, "a SID (S-1-...)"),
    ("s-1-5", 0, "a SID (S-1-...)"),
    ("S-256-5", 2, "a SID revision (0 to 255)"),
    ("S-1", 3, "'-' and the SID's identifier authority"),
    ("S-1-281474976710656", 4,
     "an identifier authority (decimal, or 0x and hex, below 2^48)"),
    ("S-1-0x1000000000000", 4, "an identifier authority below 2^48"),
    ("S-1-5-4294967296", 6, "a sub-authority below 2^32"),
    ("S-1-5-" + "-".join(["7"] * 16), 6 + 2 * 15 - 1,
     "at most 15 sub-authorities"),
    ("S-1-5-", 5, "a '-' and a sub-authority, or the end of the SID"),
    ("S-1-5 ", 5, "a '-' and a sub-authority, or the end of the SID"),
])
def test_malformed_sid_text(text, position, expected):
    with pytest.raises(ValueError, match=exact(
            contract.BAD_SID, at=position, what=expected)):
        dom_sid(text)


def test_sid_refuses_other_types():
    with pytest.raises(TypeError, match=exact(
            "Expected a SID string, got bytes")):
        dom_sid(b"S-1-5")


def test_sid_equality_and_hash_by_value():
    a, b = dom_sid("S-1-5-32-544"), dom_sid("S-1-5-32-544")
    assert a == b and not a != b and a is not b
    assert hash(a) == hash(b)
    assert {a: 1}[b] == 1
    assert len({a, b, dom_sid("S-1-5-32-545")}) == 2
    assert a != dom_sid("S-2-5-32-544")
    assert dom_sid("S-1-5") != dom_sid("S-1-5-0")
    assert a != "S-1-5-32-544"
    b.sub_auths = [32, 545]
    assert a != b


def test_sid_attributes():
    s = dom_sid()
    s.revision = 1
    s.id_auth = 5
    s.sub_auths = [21, True, 2**32 - 1]
    assert str(s) == "S-1-5-21-1-4294967295"
    s.sub_auths = []
    assert str(s) == "S-1-5"
    s.sub_auths = [0] * 15
    with pytest.raises(TypeError, match=exact(
            contract.LIST_LENGTH, type="list", n="at most 15", size=16)):
        s.sub_auths = [0] * 16
    with pytest.raises(TypeError, match=exact(
            contract.TYPE_CHECK, loc="security:dom_sid.sub_auths",
            want="list", expr="value", got="tuple")):
        s.sub_auths = (1, 2)
    # All or nothing: a bad element leaves the SID as it was.
    s.sub_auths = [9]
    with pytest.raises(OverflowError, match=exact(
            contract.INT_RANGE, top=2**32 - 1, value=2**32)):
        s.sub_auths = [1, 2**32]
    with pytest.raises(TypeError, match=exact(contract.EXPECTED_INT)):
        s.sub_auths = [1, 2.0]
    assert s.sub_auths == [9]


# ---------------------------------------------------------------------
# ace

def test_ace_object_guids_follow_their_flag_bits():
    a = ace()
    assert (a.object_type, a.inherited_object_type) == (None, None)
    a.object_type = GUID1.upper()
    assert a.object_type == GUID1 and a.object_flags == 1
    a.inherited_object_type = GUID2
    assert a.object_flags == 3
    a.object_type = None
    assert (a.object_type, a.inherited_object_type) == (None, GUID2)
    assert a.object_flags == 2
    a.object_flags = 3  # the bit alone brings back a zero GUID
    assert a.object_type == "00000000-0000-0000-0000-000000000000"
    with pytest.raises(ValueError, match=exact(
            "Expected a GUID xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx, "
            "got '{" + GUID1[1:] + "}'")):
        a.object_type = "{" + GUID1[1:] + "}"
    with pytest.raises(TypeError, match=exact(
            "Expected a GUID string or None, got int")):
        a.inherited_object_type = 5
    assert a.inherited_object_type == GUID2


def test_ace_trustee_is_held_by_value(live_blocks):
    a = ace()
    assert str(a.trustee) == "S-0-0"
    s = dom_sid("S-1-5-18")
    a.trustee = s
    s.sub_auths = [19]  # a copy: the ACE does not follow
    assert str(a.trustee) == "S-1-5-18"
    view = a.trustee
    view.sub_auths = [20]  # a view: writes reach the ACE
    assert str(a.trustee) == "S-1-5-20"
    del a
    assert str(view) == "S-1-5-20"  # and keep it alive
    with pytest.raises(TypeError, match=exact(
            contract.TYPE_CHECK, loc="security:ace.trustee", want=SID_NAME,
            expr="value", got="str")):
        ace().trustee = "S-1-5-18"


def test_ace_body_is_bytes():
    a = ace()
    assert a.body == b""
    a.body = b"\x00\x01\x02"
    assert a.body == b"\x00\x01\x02"
    with pytest.raises(TypeError, match=exact(
            "Expected bytes for 'body', got bytearray")):
        a.body = bytearray(b"x")


def test_ace_equality_by_content():
    a, b = make_ace(0, 3, 0x1f01ff), make_ace(0, 3, 0x1f01ff)
    assert a == b
    b.access_mask = 1
    assert a != b
    # What a type does not hold is not compared.
    a.object_type = b.object_type = None
    a.inherited_object_type = GUID1
    c = make_ace(0, 3, 0x1f01ff)
    assert a == c


# ---------------------------------------------------------------------
# acl

def test_acl_aces_are_copied_and_counted(live_blocks):
    x = acl()
    assert (x.revision, x.aces) == (0, [])
    first, second = make_ace(mask=1), make_ace(mask=2)
    first.body = b"kept"
    x.aces = [first, second]
    assert [a.access_mask for a in x.aces] == [1, 2]
    first.access_mask = 9  # copied: the ACL does not follow
    assert x.aces[0].access_mask == 1
    del first
    assert x.aces[0].body == b"kept"  # its body lives on by reference
    view = x.aces[1]
    view.access_mask = 7  # a view: writes reach the ACL
    assert x.aces[1].access_mask == 7
    x.aces = x.aces[::-1]  # views of the old array as the new items
    assert [a.access_mask for a in x.aces] == [7, 1]
    x.aces = []
    assert x.aces == []
    del x
    assert view.access_mask == 7


def test_acl_refuses_what_is_not_a_list_of_aces():
    x = make_acl(make_ace(mask=1))
    with pytest.raises(TypeError, match=exact(
            contract.TYPE_CHECK, loc="security:acl.aces", want="list",
            expr="value", got="NoneType")):
        x.aces = None
    with pytest.raises(TypeError, match=exact(
            contract.TYPE_CHECK, loc="security:acl.aces", want=ACE_NAME,
            expr="value[1]", got="varnel.dcerpc.security.dom_sid")):
        x.aces = [make_ace(), dom_sid()]
    # All or nothing: the ACL keeps its ACEs.
    assert [a.access_mask for a in x.aces] == [1]


def test_acl_equality_by_content():
    assert make_acl(make_ace(mask=1)) == make_acl(make_ace(mask=1))
    assert make_acl(make_ace(mask=1)) != make_acl(make_ace(mask=2))
    assert make_acl(revision=2) != make_acl(revision=4)


def test_acl_out_of_memory_leaves_it_unchanged(live_blocks):
    x = make_acl(make_ace(mask=1))
    items = [make_ace(mask=2), make_ace(mask=3)]
    for n in (1, 2, 3):
        memtree.fail_after(n)
        with pytest.raises(MemoryError):
            x.aces = items
        memtree.fail_after(0)
        assert [a.access_mask for a in x.aces] == [1]


# ---------------------------------------------------------------------
# descriptor parts: pointer fields

PARTS = [
    ("owner_sid", lambda: dom_sid("S-1-5-32-544"), SID_NAME),
    ("group_sid", lambda: dom_sid("S-1-5-18"), SID_NAME),
    ("sacl", lambda: make_acl(make_ace(2, 0x40, 1)), ACL_NAME),
    ("dacl", lambda: make_acl(make_ace(0, 3, 2)), ACL_NAME),
]


def mutate(part):
    if isinstance(part, dom_sid):
        part.sub_auths = part.sub_auths + [99]
    else:
        part.revision = 77


@pytest.mark.parametrize("field, make, type_name", PARTS,
                         ids=[p[0] for p in PARTS])
def test_part_is_adopted_by_reference(field, make, type_name, live_blocks):
    d = descriptor()
    assert getattr(d, field) is None
    part = make()
    setattr(d, field, part)
    assert memtree.reference_count(part) == 1
    mutate(part)  # shared: seen through the field...
    assert getattr(d, field) == part
    view = getattr(d, field)
    assert type(view) is type(part) and view is not getattr(d, field)
    mutate(view)  # ...and the other way round
    assert getattr(d, field) == part
    del view
    setattr(d, field, None)
    assert getattr(d, field) is None
    assert memtree.reference_count(part) == 0


@pytest.mark.parametrize("field, make, type_name", PARTS,
                         ids=[p[0] for p in PARTS])
def test_part_view_outlives_the_descriptor(field, make, type_name,
                                           live_blocks):
    d = descriptor.from_sddl(
        "O:BAG:SYD:(A;;GA;;;WD)S:(AU;SA;GA;;;WD)")
    expected = str(getattr(d, field)) if "sid" in field else None
    view = getattr(d, field)
    del d
    if expected is not None:
        assert str(view) == expected
    else:
        assert view.aces[0].trustee == dom_sid("S-1-1-0")


@pytest.mark.parametrize("field, make, type_name", PARTS,
                         ids=[p[0] for p in PARTS])
def test_part_refuses_other_types(field, make, type_name, live_blocks):
    d = descriptor()
    setattr(d, field, make())
    other = ace() if "sid" in field else dom_sid()
    for bad in (1, "S-1-5-18", other, memtree.BaseObject()):
        setattr(d, field, make())
        bad_name = (type(bad).__name__ if type(bad).__module__ == "builtins"
                    else f"{type(bad).__module__}.{type(bad).__name__}")
        with pytest.raises(TypeError, match=exact(
                contract.TYPE_CHECK, loc=f"security:descriptor.{field}",
                want=type_name, expr="value", got=bad_name)):
            setattr(d, field, bad)
        # The old part was let go before the value was looked at.
        assert getattr(d, field) is None


def test_trustee_view_assigned_as_owner_is_copied(live_blocks):
    a = make_ace(trustee="S-1-5-32-544")
    d = descriptor()
    d.owner_sid = a.trustee  # a view inside the ACE: copied
    a.trustee = dom_sid("S-1-1-0")
    assert str(d.owner_sid) == "S-1-5-32-544"
    assert memtree.name(d.owner_sid) == "struct dom_sid"


def test_parts_of_one_descriptor_move_to_another(live_blocks):
    a = sd("O:BAD:(A;;GA;;;WD)")
    b = descriptor()
    b.owner_sid, b.dacl = a.owner_sid, a.dacl
    del a
    assert b.as_sddl() == "O:BAD:(A;;GA;;;WD)"
    b.owner_sid = b.owner_sid  # reassigning itself keeps it
    assert str(b.owner_sid) == "S-1-5-32-544"


# ---------------------------------------------------------------------
# SDDL through parse, print and the self-relative bytes

def hexbytes(text):
    return bytes.fromhex(text.replace(" ", ""))


SDDL = [
    # text, canonical, the wire vector of its self-relative bytes (if any)
    ("", "", "descriptor-empty"),
    ("O:BAG:SY", "O:BAG:SY", "descriptor-owner-group"),
    ("D:NO_ACCESS_CONTROL", "D:NO_ACCESS_CONTROL", "descriptor-null-dacl"),
    ("D:", "D:", "descriptor-empty-dacl"),
    ("D:PAI(A;OICI;FA;;;SY)(A;;0x1200a9;;;BU)",
     "D:PAI(A;OICI;FA;;;SY)(A;;0x1200a9;;;BU)", "descriptor-protected-dacl"),
    ("S:(OU;CISA;WP;" + GUID1 + ";" + GUID2.upper() + ";WD)",
     "S:(OU;CISA;WP;" + GUID1 + ";" + GUID2 + ";WD)",
     "descriptor-object-audit"),
    ("G:SYO:BA", "O:BAG:SY", None),
    ("O:S-1-5-21-1-2-3-500G:S-1-0x123456789ABC",
     "O:S-1-5-21-1-2-3-500G:S-1-0x123456789ABC", None),
    # A hex authority ends before the D of "D:".
    ("O:S-1-0xFB000000000DD:", "O:S-1-0xFB000000000DD:", None),
    ("O:S-1-0x5D:", "O:S-1-5D:", None),
    ("D:P(A;;GA;;;S-1-5-32-544)", "D:P(A;;GA;;;BA)", None),
    ("D:AR(A;ID;RC;;;AU)(D;OICIIONP;WDWO;;;CO)",
     "D:AR(A;ID;RC;;;AU)(D;OICINPIO;WDWO;;;CO)", None),
    ("D:ARAIP(A;;GXGWGRGA;;;WD)", "D:PAIAR(A;;GAGRGWGX;;;WD)", None),
    ("D:(A;;0x1f01ff;;;SY)(A;;2032127;;;SY)(A;;FR;;;SY)(A;;FW;;;SY)"
     "(A;;FX;;;SY)",
     "D:(A;;FA;;;SY)(A;;FA;;;SY)(A;;FR;;;SY)(A;;FW;;;SY)(A;;FX;;;SY)", None),
    ("D:(A;;KA;;;SY)(A;;KR;;;SY)(A;;KW;;;SY)(A;;KX;;;SY)",
     "D:(A;;CCDCLCSWRPWPSDRCWDWO;;;SY)(A;;CCSWRPRC;;;SY)(A;;DCLCRC;;;SY)"
     "(A;;CCSWRPRC;;;SY)", None),
    ("D:(A;;CCDCLCSWRPWPDTLOCR;;;SY)", "D:(A;;CCDCLCSWRPWPDTLOCR;;;SY)", None),
    ("D:(A;;0x0;;;WD)(A;;;;;WD)(A;;0x100000;;;WD)(A;;0X80000000;;;WD)",
     "D:(A;;0x0;;;WD)(A;;0x0;;;WD)(A;;0x100000;;;WD)(A;;GR;;;WD)", None),
    ("D:(OA;CI;RPWP;" + GUID1 + ";;PS)(OD;;CR;;" + GUID2 + ";BA)"
     "(OA;;CC;;;BA)",
     "D:(OA;CI;RPWP;" + GUID1 + ";;PS)(OD;;CR;;" + GUID2 + ";BA)"
     "(OA;;CC;;;BA)", None),
    ("S:PAI(AU;SAFA;GA;;;WD)(AL;;SD;;;AN)",
     "S:PAI(AU;SAFA;GA;;;WD)(AL;;SD;;;AN)", None),
    ("S:(ML;;NW;;;LW)(ML;;NWNRNX;;;HI)(ML;;0x8;;;SI)",
     "S:(ML;;NW;;;LW)(ML;;NWNRNX;;;HI)(ML;;SW;;;SI)", None),
    ("S:NO_ACCESS_CONTROLD:PNO_ACCESS_CONTROL",
     "D:PNO_ACCESS_CONTROLS:NO_ACCESS_CONTROL", None),
    ("S:(SP;;CC;;;S-1-17-22)", "S:(SP;;CC;;;S-1-17-22)", None),
]


@pytest.mark.parametrize("text, canonical, vector", SDDL)
def test_sddl_parse_print_and_bytes(text, canonical, vector, live_blocks):
    d = sd(text)
    assert d.as_sddl() == canonical
    assert sd(canonical) == d
    packed = d.__ndr_pack__()
    if vector is not None:
        assert VECTORS[vector].sddl == canonical
        assert packed == VECTORS[vector].data
    back = descriptor()
    back.__ndr_unpack__(packed)
    assert back == d
    assert back.as_sddl() == canonical
    assert back.__ndr_pack__() == packed


def test_sddl_builds_what_the_codec_reads_back():
    d = sd("O:BAG:SYD:P(A;;GA;;;WD)S:AI(OU;;WP;" + GUID1 + ";;WD)")
    assert d.revision == 1
    assert d.type == 0x8000 | 0x0004 | 0x1000 | 0x0010 | 0x0800
    assert d.dacl.revision == 2  # no object ACE
    assert d.sacl.revision == 4  # an object ACE
    a = d.sacl.aces[0]
    assert (a.type, a.flags, a.access_mask, a.object_flags) == (7, 0, 0x20, 1)
    assert (a.object_type, a.inherited_object_type) == (GUID1, None)
    assert d.dacl.aces[0].object_type is None


def test_descriptor_built_by_hand_round_trips_through_sddl(live_blocks):
    d = descriptor()
    d.revision = 1
    d.type = 0x8000 | 0x0004 | 0x0400
    d.owner_sid = dom_sid("S-1-5-21-7-8-9-1000")
    d.dacl = make_acl(make_ace(0, 0x13, 0x1301bf, "S-1-5-11"),
                      make_ace(1, 0, 0x40000, "S-1-1-0"))
    text = d.as_sddl()
    assert text == ("O:S-1-5-21-7-8-9-1000D:AI(A;OICIID;0x1301bf;;;AU)"
                    "(D;;WD;;;WD)")
    assert sd(text) == d


ALIASES = [
    ("WD", "S-1-1-0"), ("CO", "S-1-3-0"), ("CG", "S-1-3-1"),
    ("OW", "S-1-3-4"), ("NU", "S-1-5-2"), ("IU", "S-1-5-4"),
    ("SU", "S-1-5-6"), ("AN", "S-1-5-7"), ("ED", "S-1-5-9"),
    ("PS", "S-1-5-10"), ("AU", "S-1-5-11"), ("RC", "S-1-5-12"),
    ("SY", "S-1-5-18"), ("LS", "S-1-5-19"), ("NS", "S-1-5-20"),
    ("BA", "S-1-5-32-544"), ("BU", "S-1-5-32-545"), ("BG", "S-1-5-32-546"),
    ("PU", "S-1-5-32-547"), ("AO", "S-1-5-32-548"), ("SO", "S-1-5-32-549"),
    ("PO", "S-1-5-32-550"), ("BO", "S-1-5-32-551"), ("RE", "S-1-5-32-552"),
    ("RU", "S-1-5-32-554"), ("RD", "S-1-5-32-555"), ("NO", "S-1-5-32-556"),
    ("MU", "S-1-5-32-558"), ("LU", "S-1-5-32-559"), ("IS", "S-1-5-32-568"),
    ("CY", "S-1-5-32-569"), ("ER", "S-1-5-32-573"), ("CD", "S-1-5-32-574"),
    ("RA", "S-1-5-32-575"), ("ES", "S-1-5-32-576"), ("MS", "S-1-5-32-577"),
    ("HA", "S-1-5-32-578"), ("AA", "S-1-5-32-579"), ("RM", "S-1-5-32-580"),
    ("AC", "S-1-15-2-1"), ("LW", "S-1-16-4096"), ("ME", "S-1-16-8192"),
    ("MP", "S-1-16-8448"), ("HI", "S-1-16-12288"), ("SI", "S-1-16-16384"),
    ("AS", "S-1-18-1"), ("SS", "S-1-18-2"),
]

DOMAIN_ALIASES = [
    ("RO", 498), ("LA", 500), ("LG", 501), ("DA", 512), ("DU", 513),
    ("DG", 514), ("DC", 515), ("DD", 516), ("CA", 517), ("SA", 518),
    ("EA", 519), ("PA", 520), ("CN", 522), ("AP", 525), ("KA", 526),
    ("EK", 527), ("RS", 553),
]


@pytest.mark.parametrize("alias, sid", ALIASES)
def test_sid_alias(alias, sid):
    assert str(sd(f"O:{alias}").owner_sid) == sid
    assert sd(f"D:(A;;GA;;;{sid})").as_sddl() == f"D:(A;;GA;;;{alias})"


@pytest.mark.parametrize("alias, rid", DOMAIN_ALIASES)
def test_domain_relative_alias(alias, rid):
    domain = dom_sid(DOMAIN)
    with pytest.raises(ValueError, match=exact(
            contract.BAD_SDDL, at=2,
            what="a domain_sid for this domain-relative alias")):
        sd(f"G:{alias}")
    d = sd(f"G:{alias}", domain)
    assert str(d.group_sid) == f"{DOMAIN}-{rid}"
    assert d.as_sddl(domain) == f"G:{alias}"
    assert d.as_sddl() == f"G:{DOMAIN}-{rid}"
    assert d.as_sddl(dom_sid("S-1-5-21-9")) == f"G:{DOMAIN}-{rid}"


def test_domain_sid_must_be_a_sid_with_room_for_a_rid():
    with pytest.raises(TypeError, match=exact(
            contract.TYPE_CHECK, loc="security:domain_sid", want=SID_NAME,
            expr="domain_sid", got="str")):
        sd("O:DA", DOMAIN)
    with pytest.raises(TypeError):
        sd("").as_sddl(domain_sid=DOMAIN)
    full = dom_sid("S-1-5-" + "-".join(["1"] * 15))
    with pytest.raises(ValueError, match=exact(
            contract.BAD_SDDL, at=2,
            what="a domain_sid with fewer than 15 sub-authorities")):
        sd("O:DA", full)
    assert sd("O:WD", domain_sid=None).as_sddl(domain_sid=None) == "O:WD"


BAD_SDDL = [
    ("X", 0, contract.SDDL_PART),
    ("O:", 2, "a SID (S-1-...) or a SID alias (two capitals)"),
    ("O:ZZ", 2, "a known SID alias"),
    ("O:BA:", 4, contract.SDDL_PART),
    ("O:BAO:SY", 4, "each part at most once"),
    ("O:S-1", 5, "'-' and the SID's identifier authority"),
    ("O:S-1-5-x", 7, contract.SDDL_PART),
    ("O:S-1-5-" + "-".join(["7"] * 16), 8 + 2 * 15 - 1,
     "at most 15 sub-authorities"),
    ("D:X", 2, "an ACL flag (P, AI, AR, NO_ACCESS_CONTROL), an ACE in "
     "parentheses, the next part or the end"),
    ("D:(", 3, "an ACE type (A, D, OA, OD, AU, AL, OU, OL, ML, SP, XA, XD, "
     "ZA, XU, RA)"),
    ("D:(XX;;GA;;;WD)", 3, "an ACE type (A, D, OA, OD, AU, AL, OU, OL, ML, "
     "SP, XA, XD, ZA, XU, RA)"),
    ("D:(XA;;GA;;;WD)", 14, "';' and the condition after the trustee"),
    ("D:(A", 4, "';' after the ACE type"),
    ("D:(A;QQ;GA;;;WD)", 5, "an ACE flag (OI, CI, NP, IO, ID, SA, FA) or "
     "';'"),
    ("D:(A;;QQ;;;WD)", 6, "a right code (GA, GR, GW, GX, RC, SD, WD, WO, RP, "
     "WP, CC, DC, LC, SW, LO, DT, CR, FA, FR, FW, FX, KA, KR, KW, KX, NR, NW, "
     "NX), 0x and hex digits, a decimal number, or ';'"),
    ("D:(A;;0x;;;WD)", 8, "hex digits of the access rights"),
    ("D:(A;;0xZ;;;WD)", 8, "a hex digit or ';'"),
    ("D:(A;;0x100000000;;;WD)", 6, "access rights below 2^32"),
    ("D:(A;;4294967296;;;WD)", 6, "access rights below 2^32"),
    ("D:(A;;12a;;;WD)", 8, "a decimal digit or ';'"),
    ("D:(A;;GA;" + GUID1 + ";;WD)", 9,
     "';': only object ACE types take GUIDs"),
    ("D:(OA;;GA;not-a-guid;;WD)", 10,
     "a GUID (xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx)"),
    ("D:(OA;;GA;;" + GUID1 + "0;WD)", 11,
     "a GUID (xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx)"),
    ("D:(A;;GA;;;)", 11, "a SID (S-1-...) or a SID alias (two capitals)"),
    ("D:(A;;GA;;;WD", 13, "')' to close the ACE"),
    ("D:(A;;GA;;;WD;(x))", 13, "')' to close the ACE"),
    ("D:(A;;GA;;;WD)x", 14, "an ACE in parentheses, the next part or the "
     "end"),
    ("D:NO_ACCESS_CONTROL(A;;GA;;;WD)", 19,
     "the next part or the end: a NO_ACCESS_CONTROL ACL holds no ACEs"),
    ("D:(A;;GA;;;DA)", 11, "a domain_sid for this domain-relative alias"),
    ("D:(A;;GA;;;WD) ", 14, "an ACE in parentheses, the next part or the "
     "end"),
    # The position counts characters, also after text outside ASCII.
    ("D:(A;;GA;;;WD)\u00e9", 14, "an ACE in parentheses, the next part or "
     "the end"),
    ("\u00e9O:BA", 0, contract.SDDL_PART),
]


@pytest.mark.parametrize("text, position, expected", BAD_SDDL)
def test_malformed_sddl(text, position, expected, live_blocks):
    with pytest.raises(ValueError, match=exact(
            contract.BAD_SDDL, at=position, what=expected)):
        sd(text)


def test_from_sddl_arguments():
    assert type(descriptor.from_sddl(text="O:BA")) is descriptor
    sub = type("Sub", (descriptor,), {})
    assert type(sub.from_sddl("O:BA")) is sub
    with pytest.raises(TypeError):
        descriptor.from_sddl(b"O:BA")
    with pytest.raises(TypeError):
        descriptor.from_sddl()


def test_from_sddl_out_of_memory(live_blocks):
    text = "O:BAG:SYD:(A;;GA;;;WD)(A;;GR;;;BU)"
    for n in range(1, 10):
        memtree.fail_after(n)
        try:
            d = sd(text)
        except MemoryError:
            continue
        finally:
            memtree.fail_after(0)
        assert d.as_sddl() == text
        break
    else:
        pytest.fail("from_sddl never succeeded")


def unwritable(setup):
    d = sd("D:(A;;GA;;;WD)(A;;GA;;;WD)")
    aces = d.dacl.aces
    setup(aces[1])
    d.dacl.aces = aces
    return d


@pytest.mark.parametrize("setup, reason", [
    (lambda a: setattr(a, "type", 4), contract.NO_SDDL_TYPE),
    (lambda a: setattr(a, "type", 0x0C), contract.NO_SDDL_TYPE),
    (lambda a: setattr(a, "type", 9),
     "its application data is not a condition"),
    (lambda a: setattr(a, "type", 0x42), contract.NO_SDDL_TYPE),
    (lambda a: setattr(a, "body", b"\x01\x02\x03\x04"),
     "it holds bytes after the trustee"),
    (lambda a: setattr(a, "flags", 0x20), contract.NO_SDDL_FLAGS),
    (lambda a: (setattr(a, "type", 5), setattr(a, "object_flags", 4)),
     "its object flags hold bits other than the two GUID bits"),
])
def test_as_sddl_refuses_what_sddl_cannot_hold(setup, reason):
    d = unwritable(setup)
    with pytest.raises(ValueError, match=exact(
            contract.NO_SDDL_ACE, n=1, acl="DACL", reason=reason)):
        d.as_sddl()
    # The bytes hold it all the same.
    back = descriptor()
    back.__ndr_unpack__(d.__ndr_pack__())
    assert back == d


def test_as_sddl_leaves_out_what_it_cannot_write():
    d = sd("O:BAD:(A;;GA;;;WD)")
    d.type |= 0x0001 | 0x0040  # owner defaulted, DACL trusted
    d.revision = 3
    assert d.as_sddl() == "O:BAD:(A;;GA;;;WD)"
    assert sd(d.as_sddl()) != d


# ---------------------------------------------------------------------
# Self-relative bytes: errors, hostile input, equality

def ndr_error(code):
    return f"^\\({code}, '.*'\\)$"


def test_unpack_errors_are_ndr_errors(live_blocks):
    d = sd("O:BAD:(A;;GA;;;WD)")
    before = d.__ndr_pack__()
    header = hexbytes("01 00 04 80 00000000 00000000 00000000 14000000")
    for bad in (b"", b"\x01" * 19, header,
                header[:2] + b"\x04\x00" + header[4:],
                header + hexbytes("02 00 0800 ffff 0000")):
        with pytest.raises(RuntimeError) as info:
            d.__ndr_unpack__(bad)
        code, text = info.value.args
        assert code == 7 and isinstance(text, str)
        assert d.__ndr_pack__() == before  # untouched on failure
    with pytest.raises(RuntimeError) as info:
        d.__ndr_unpack__(before + b"\x00")
    assert info.value.args[0] == 6
    d.__ndr_unpack__(before + b"\x00", allow_remaining=True)
    with pytest.raises(TypeError):
        d.__ndr_unpack__("text")


def test_unpack_replaces_the_parts(live_blocks):
    d = sd("O:BAG:SYD:(A;;GA;;;WD)")
    old_owner = d.owner_sid
    d.__ndr_unpack__(data_blob=sd("O:SYS:(AU;FA;GA;;;WD)").__ndr_pack__())
    assert d.as_sddl() == "O:SYS:(AU;FA;GA;;;WD)"
    assert d.group_sid is None and d.dacl is None
    assert str(old_owner) == "S-1-5-32-544"  # a view holds the old part


def test_pack_errors_are_ndr_errors():
    d = descriptor()
    d.sbz1 = 1  # only with the resource manager control bit
    with pytest.raises(RuntimeError) as info:
        d.__ndr_pack__()
    assert info.value.args[0] == 7
    d.type = 0x4000
    assert d.__ndr_pack__()[:4] == b"\x00\x01\x00\xc0"
    d = sd("D:(A;;GA;;;WD)")
    aces = d.dacl.aces
    aces[0].body = b"\x00" * 65516  # an ACE beyond 65535 bytes
    d.dacl.aces = aces
    with pytest.raises(RuntimeError) as info:
        d.__ndr_pack__()
    assert info.value.args[0] == 11


def test_descriptor_equality_by_content():
    a = sd("O:BAG:SYD:(A;;GA;;;WD)")
    assert a == sd("O:BAG:SYD:(A;;GA;;;WD)")
    for other in ("O:BAG:SYD:(A;;GR;;;WD)", "O:BAD:(A;;GA;;;WD)",
                  "O:BAG:SYD:(A;;GA;;;WD)(A;;GA;;;WD)", "O:BAG:SYD:P",
                  "O:BAG:SYD:(A;;GA;;;WD)S:"):
        assert a != sd(other)
    assert a != descriptor() and a != "O:BA"
    with pytest.raises(TypeError):
        hash(a)


def test_print_shows_parts_readably():
    d = sd("O:BAG:SYD:(OA;CI;RPWP;" + GUID1 + ";;S-1-5-21-1-2-3-1000)")
    d.dacl.aces[0].body = b""  # nothing after the trustee
    text = d.__ndr_print__()
    lines = [line.strip() for line in text.splitlines()]
    assert lines[0] == "security_descriptor : struct security_descriptor"
    for line in ("revision : 0x01 (1)", "owner_sid : S-1-5-32-544",
                 "group_sid : S-1-5-18", "sacl : NULL", "dacl : *",
                 "dacl : struct security_acl", "aces : ARRAY(1)",
                 "type : ACCESS_ALLOWED_OBJECT_ACE_TYPE (5)",
                 "CONTAINER_INHERIT_ACE : 1",
                 "access_mask : 0x00000030 (48)",
                 "ACE_OBJECT_TYPE_PRESENT : 1",
                 "object_type : " + GUID1,
                 "trustee : S-1-5-21-1-2-3-1000"):
        assert line in lines, line
    assert "inherited_object_type" not in text


# ---------------------------------------------------------------------
# Descriptors inside NTACL records

NTACL_SDDL = ("O:S-1-5-21-1-2-3-1000G:S-1-5-21-1-2-3-513"
              "D:PAI(A;OICI;FA;;;SY)(A;OICI;0x1301bf;;;S-1-5-21-1-2-3-1000)"
              "(OA;CI;RP;" + GUID1 + ";;AU)S:(AU;FA;GA;;;WD)")


def ntacl(version, d):
    n = xattr.NTACL()
    n.version = version
    if version == 1:
        n.info = d
        return n
    h = getattr(xattr, f"security_descriptor_hash_v{version}")()
    h.sd = d
    h.hash = [7] * len(h.hash)
    if version == 4:
        h.description = "test"
        h.time = 133_000_000_000_000_000
    n.info = h
    return n


def sd_of(n):
    return n.info if n.version == 1 else n.info.sd


@pytest.mark.parametrize("version", [1, 2, 3, 4])
def test_ntacl_round_trip_holds_the_descriptor(version, live_blocks):
    if not hasattr(xattr.NTACL, "__ndr_pack__"):
        pytest.skip("the binding's NDR blob methods are not there yet")
    d = sd(NTACL_SDDL)
    packed = ntacl(version, d).__ndr_pack__()
    # The pointee, last in the record, is the self-relative form with its
    # offsets counted from the record's first byte.
    selfrel = d.__ndr_pack__()
    at = len(packed) - len(selfrel)
    assert at % 4 == 0
    assert packed[at:at + 4] == selfrel[:4]
    offsets = struct.unpack_from("<4I", selfrel, 4)
    assert struct.unpack_from("<4I", packed, at + 4) == tuple(
        o + at if o else 0 for o in offsets)
    assert packed[at + 20:] == selfrel[20:]
    back = xattr.NTACL()
    back.__ndr_unpack__(packed)
    assert back.version == version
    assert sd_of(back) == d
    assert sd_of(back).as_sddl() == NTACL_SDDL
    assert back.__ndr_pack__() == packed
    text = back.__ndr_print__()
    for line in ("owner_sid : S-1-5-21-1-2-3-1000",
                 "trustee : S-1-5-18", "object_type : " + GUID1):
        assert line in [x.strip() for x in text.splitlines()], line


def test_ntacl_refuses_a_malformed_descriptor(live_blocks):
    if not hasattr(xattr.NTACL, "__ndr_pack__"):
        pytest.skip("the binding's NDR blob methods are not there yet")
    packed = bytearray(ntacl(1, sd("O:BA")).__ndr_pack__())
    # The owner SID's sub-authority count, 16 bytes past the header.
    at = packed.index(bytes.fromhex("0102000000000005"))
    packed[at + 1] = 16
    with pytest.raises(RuntimeError) as info:
        xattr.NTACL().__ndr_unpack__(bytes(packed))
    assert info.value.args[0] == 7
