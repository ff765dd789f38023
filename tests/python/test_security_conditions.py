"""varnel.dcerpc.security: conditional ACEs and resource attributes.  The
binary form of the published examples, SDDL in and out for every operator
and literal kind, the three-valued evaluation of every operator on every
type, claims and resource attributes, and hostile application data."""
import pytest

import contract
from varnel.dcerpc import security
from varnel.dcerpc.security import claim, descriptor, dom_sid, token

USER = "S-1-5-21-1-2-3-1000"
WD, BA, BU, BG = "S-1-1-0", "S-1-5-32-544", "S-1-5-32-545", "S-1-5-32-546"
READ = security.SEC_FILE_READ_DATA


def sd(text):
    return descriptor.from_sddl(text)


def compiled(condition):
    """The application data SDDL compiles a condition into."""
    return sd(f"D:(XA;;FA;;;WD;{condition})").dacl.aces[0].body


def decide(condition, tok, sacl=""):
    """TRUE, FALSE or UNKNOWN, as the access check sees it: an XA applies
    only on TRUE, an XD unless FALSE."""
    me = tok.user
    allow = sd(f"D:(XA;;FR;;;{me};{condition})S:{sacl}")
    deny = sd(f"D:(XD;;FR;;;{me};{condition})(A;;FR;;;{me})S:{sacl}")
    if allow.access_check(tok, READ):
        return "TRUE"
    return "FALSE" if deny.access_check(tok, READ) else "UNKNOWN"


# ---------------------------------------------------------------------
# The binary form

def test_published_example_compiles_byte_for_byte():
    want = bytes.fromhex("61727478 f80a0000 00540069 0074006c 00650010"
                         " 04000000 56005000 80000000")
    assert compiled('(Title=="VP")') == want
    d = sd('D:(XA;;FA;;;WD;(Title=="VP"))')
    assert d.dacl.aces[0].condition == '(Title == "VP")'
    back = descriptor()
    back.__ndr_unpack__(d.__ndr_pack__())
    assert back.dacl.aces[0].body == want
    assert back.as_sddl() == 'D:(XA;;FA;;;WD;(Title == "VP"))'


def test_resource_attribute_ace_byte_for_byte():
    d = sd('S:(RA;;;;;WD;("Secrecy",TU,0x0,3))')
    packed = d.__ndr_pack__()
    ace_bytes = packed[packed.index(b"\x12\x00\x40\x00"):]
    assert ace_bytes == bytes.fromhex(
        "12 00 40 00 00 00 00 00 01 01 00 00 00 00 00 01"
        "00 00 00 00 14 00 00 00 02 00 00 00 00 00 00 00"
        "01 00 00 00 24 00 00 00 53 00 65 00 63 00 72 00"
        "65 00 63 00 79 00 00 00 03 00 00 00 00 00 00 00")
    assert d.sacl.aces[0].resource_attribute == ("Secrecy", 2, 0, (3,))


# Every operator and literal kind: the text written and how it prints.
ROUND_TRIPS = [
    ('(Title=="VP")', '(Title == "VP")'),
    ("(@User.a!=1)", "(@User.a != 1)"),
    ("(@User.a<-1)", "(@User.a < -1)"),
    ("(@User.a<=+0x1F)", "(@User.a <= +0x1f)"),
    ("(@User.a>017)", "(@User.a > 017)"),
    ("(@User.a>=0)", "(@User.a >= 0)"),
    ("(@User.a >= -0)", "(@User.a >= -0)"),
    ("(@User.a == -0x8000000000000000)", "(@User.a == -0x8000000000000000)"),
    ("(@User.a == 9223372036854775807)",
     "(@User.a == 9223372036854775807)"),
    ('(@User.a Contains{"x",""})', '(@User.a Contains {"x", ""})'),
    ('(@User.a Not_Contains "x")', '(@User.a Not_Contains "x")'),
    ("(@User.a Any_of{1,2})", "(@User.a Any_of {1, 2})"),
    ("(@User.a Not_Any_of{#1#2#3##, #abc, #})",
     "(@User.a Not_Any_of {#01020300, #0abc, #})"),
    ("(@User.a == SID(BA))", "(@User.a == SID(BA))"),
    ("(@User.a Any_of {SID(BA), SID(S-1-5-21-1-2-3-500)})",
     "(@User.a Any_of {SID(BA), SID(S-1-5-21-1-2-3-500)})"),
    ("(@User.a == @Device.b)", "(@User.a == @Device.b)"),
    ("(Exists @Resource.r)", "(Exists @Resource.r)"),
    ("(Not_Exists x)", "(Not_Exists x)"),
    ("(Member_of{SID(BA)})", "(Member_of {SID(BA)})"),
    ("(Member_of SID(BA))", "(Member_of SID(BA))"),
    ("(Not_Member_of{SID(BA),SID(BU)})",
     "(Not_Member_of {SID(BA), SID(BU)})"),
    ("(Member_of_Any{SID(BA)})", "(Member_of_Any {SID(BA)})"),
    ("(Not_Member_of_Any{SID(BA)})", "(Not_Member_of_Any {SID(BA)})"),
    ("(Device_Member_of{SID(BA)})", "(Device_Member_of {SID(BA)})"),
    ("(Not_Device_Member_of{SID(BA)})", "(Not_Device_Member_of {SID(BA)})"),
    ("(Device_Member_of_Any{SID(BA)})", "(Device_Member_of_Any {SID(BA)})"),
    ("(Not_Device_Member_of_Any{SID(BA)})",
     "(Not_Device_Member_of_Any {SID(BA)})"),
    ("(a && b || !c)", "(a && b || !(c))"),
    ("(a && (b || c))", "(a && (b || c))"),
    ("((a || b) || c)", "(a || b || c)"),
    ("(a || (b || c))", "(a || (b || c))"),
    ("(!(@User.a == 1))", "(!(@User.a == 1))"),
    ("(member_OF {sid(BA)} && EXISTS @user.x)",
     "(Member_of {SID(BA)} && Exists @User.x)"),
    ("( \t@User.Dept%0020Code == \"\u00e9\U0001f600\" )",
     "(@User.Dept%0020Code == \"\u00e9\U0001f600\")"),
    ("(@Resource.\u00e9%D83D == 1)", "(@Resource.\u00e9%D83D == 1)"),
]


@pytest.mark.parametrize("text, printed", ROUND_TRIPS)
def test_text_binary_text(text, printed):
    d = sd(f"D:(XD;;FA;;;WD;{text})")
    assert d.dacl.aces[0].condition == printed
    again = sd(d.as_sddl())
    assert again.as_sddl() == d.as_sddl() == f"D:(XD;;FA;;;WD;{printed})"
    assert again.dacl.aces[0].body == d.dacl.aces[0].body


def test_every_callback_type_and_attribute_type_has_sddl():
    text = ("D:(XA;OI;FA;;;WD; (a))(XD;;FW;;;BA;(b))"
            "(ZA;;FR;bf967a86-0de6-11d0-a285-00aa003049e2;;WD;(c))"
            "S:(XU;SA;FA;;;WD;(d))(RA;CI;;;;WD;(\"i\",TI,0x0,-1,2))"
            "(RA;;;;;WD;(\"u\",TU,0x10000,18446744073709551615))"
            "(RA;;;;;WD;(\"s%0022\",TS,0x2,\"x\",\"\"))"
            "(RA;;;;;WD;(\"d\",TD,0x0,S-1-5-32-544,BU))"
            "(RA;;;;;WD;(\"x\",TX,0x0,#0102,#))"
            "(RA;;;;;WD;(\"b\",TB,0,0,1))(RA;;;;;WD;(\"none\",TI,0x0))")
    d = sd(text)
    assert [a.type for a in d.dacl.aces + d.sacl.aces] == \
        [0x09, 0x0A, 0x0B, 0x0D] + [0x12] * 7
    assert d.as_sddl() == (
        "D:(XA;OI;FA;;;WD;(a))(XD;;FW;;;BA;(b))"
        "(ZA;;FR;bf967a86-0de6-11d0-a285-00aa003049e2;;WD;(c))"
        "S:(XU;SA;FA;;;WD;(d))(RA;CI;;;;WD;(\"i\",TI,0x0,-1,2))"
        "(RA;;;;;WD;(\"u\",TU,0x10000,18446744073709551615))"
        "(RA;;;;;WD;(\"s%0022\",TS,0x2,\"x\",\"\"))"
        "(RA;;;;;WD;(\"d\",TD,0x0,S-1-5-32-544,S-1-5-32-545))"
        "(RA;;;;;WD;(\"x\",TX,0x0,#0102,#))"
        "(RA;;;;;WD;(\"b\",TB,0x0,0,1))(RA;;;;;WD;(\"none\",TI,0x0))")
    assert sd(d.as_sddl()) == d
    assert [a.resource_attribute for a in d.sacl.aces[1:]] == [
        ("i", 1, 0, (-1, 2)), ("u", 2, 0x10000, (2**64 - 1,)),
        ('s"', 3, 2, ("x", "")),
        ("d", 5, 0, (dom_sid(BA), dom_sid(BU))), ("x", 16, 0, (b"\1\2", b"")),
        ("b", 6, 0, (False, True)), ("none", 1, 0, ())]


@pytest.mark.parametrize("text, field, value, reason", [
    ('D:(XA;;FA;;;WD;(Title=="VP"))', "flags", 0x20, contract.NO_SDDL_FLAGS),
    ('S:(RA;;;;;WD;("i",TI,0x0,1))', "flags", 0x20, contract.NO_SDDL_FLAGS),
])
def test_unwritable_after_its_field_leaves_nothing(text, field, value,
                                                   reason, live_blocks):
    # The condition or attribute is formatted before the flags are
    # checked; the refusal must free it.
    d = sd(text)
    setattr((d.dacl or d.sacl).aces[0], field, value)
    with pytest.raises(ValueError, match=reason):
        d.as_sddl()


BAD_CONDITIONS = [
    ("(1 == @User.a)", 1, "an attribute: a literal stands only right"),
    ('("x")', 1, "an attribute: a literal stands only right"),
    ("(SID(BA))", 1, "an attribute: a literal stands only right"),
    ("(@User.a < {1})", 11, "one value: no {...} after an ordering"),
    ("(@User.a == b)", 12, "a value: integer"),
    ("(@User.a == {})", 13, "a value"),
    ("(@User.a == {@User.b})", 13, "no attribute or {...} inside"),
    ("(@User.a == {{1}})", 13, "no attribute or {...} inside"),
    ("(Member_of @User.x)", 11, "'{' or SID(...)"),
    ("(Member_of {1})", 12, "SID(...)"),
    ("(@User.a == 08)", 13, "an octal digit"),
    ("(@User.a == 9223372036854775808)", 12, "an integer in -2^63..2^63-1"),
    ("(@User.a == -0x8000000000000001)", 12, "an integer in -2^63..2^63-1"),
    ('(@User.a == "x)', 12, "'\"' to close the string"),
    ("(@User.a == 1 x)", 14, "')', '&&' or '||'"),
    ("(@User.a == 1) x", 14, "')' to close the ACE"),
    ("(@Foo.a)", 1, "@User., @Device. or @Resource."),
    ("(@User.)", 7, "an attribute name after the prefix"),
    ("(@User.a%00 == 1)", 8, "%XXXX with four hex digits"),
    ("(Exists 1)", 8, "an attribute name"),
    ("(Contains)", 1, "a term"),
    ("(@User.a == SID(DA))", 16, "a domain_sid for this domain-relative"),
    ("(a &&)", 5, "a term"),
    ("(" * 300 + "a" + ")" * 300, 256, "nested at most 256 deep"),
    # as printed, each '!' opens a parenthesis
    ("(" + "!" * 300 + "a)", 0, "nests at most 256 parentheses as it is "
     "written back"),
]


@pytest.mark.parametrize("condition, at, expected", BAD_CONDITIONS)
def test_bad_conditions_name_their_position(condition, at, expected):
    prefix = "D:(XA;;FA;;;WD;"
    with pytest.raises(ValueError) as info:
        sd(prefix + condition + ")")
    message = str(info.value)
    assert message.startswith(contract.BAD_SDDL.format(
        at=len(prefix) + at, what="")), message
    assert expected in message
    a = sd("D:(XA;;FA;;;WD;(x))").dacl.aces[0]
    if condition.endswith(")") and " x" not in condition:
        with pytest.raises(ValueError, match=f"at position {at}: "):
            a.condition = condition
    assert a.condition == "(x)"


def test_positions_count_characters():
    with pytest.raises(ValueError, match="at position 26: "):
        sd('D:(XA;;FA;;;WD;(x == "\u00e9\U0001f600" x))')


# ---------------------------------------------------------------------
# Evaluation

@pytest.fixture
def who():
    return token(
        USER, [WD, BA], deny_only=[BG],
        user_claims={
            "n": [5], "m": [1, 2, 2], "neg": [-2**63], "z": [0],
            "u": claim([2**64 - 1], type=security.CLAIM_TYPE_UINT64),
            "s": ["Abc"], "cs": claim(["Abc"], flags=0x2), "empty": [""],
            "g": ["\u0178\u03a3\u0416\u00c9"],
            "b": [True], "o": [b"\1\2"], "sid": [dom_sid(BA)],
            "e": claim([], type=security.CLAIM_TYPE_STRING),
        },
        device_claims={"managed": [1]}, local_claims={"Title": ["VP"]},
        device_groups=[BU])


EVALUATIONS = [
    # integers, the bases and the sign byte
    ("(@User.n == 5)", "TRUE"), ("(@User.n == 0x5)", "TRUE"),
    ("(@User.n == 05)", "TRUE"), ("(@User.n != 5)", "FALSE"),
    ("(@User.n < 6)", "TRUE"), ("(@User.n <= 5)", "TRUE"),
    ("(@User.n > 5)", "FALSE"), ("(@User.n >= -5)", "TRUE"),
    ("(@User.neg < -0x7fffffffffffffff)", "TRUE"),
    ("(@User.u > 0x7fffffffffffffff)", "TRUE"),
    ("(@User.u > @User.neg)", "TRUE"),
    ("(@User.z == -0)", "TRUE"),
    # several values
    ("(@User.m == {2, 1, 2})", "TRUE"), ("(@User.m == {1, 2})", "FALSE"),
    ("(@User.m != {1, 2})", "TRUE"),
    ("(@User.m Contains {1, 2})", "TRUE"), ("(@User.m Contains 3)", "FALSE"),
    ("(@User.m Not_Contains 3)", "TRUE"),
    ("(@User.m Any_of {3, 2})", "TRUE"), ("(@User.m Any_of 7)", "FALSE"),
    ("(@User.m Not_Any_of {3, 4})", "TRUE"),
    ("(@User.m < 5)", "UNKNOWN"), ("(@User.n < @User.m)", "UNKNOWN"),
    # strings: case by claim flag, order by UTF-16LE bytes
    ('(@User.s == "abc")', "TRUE"), ('(@User.cs == "abc")', "FALSE"),
    ('(@User.cs == "Abc")', "TRUE"), ('(@User.s < "abd")', "TRUE"),
    ('(@User.s > "AB")', "TRUE"), ('(@User.s Contains "ABC")', "TRUE"),
    ('(@User.s Any_of {"x", "ABC"})', "TRUE"),
    ('(@User.cs Any_of {"x", "ABC"})', "FALSE"),
    ("(@User.s == @User.cs)", "TRUE"), ('(@User.cs > "abc")', "FALSE"),
    ('(@User.g == "\u00ff\u03c3\u0436\u00e9")', "TRUE"),
    # octet strings, SIDs, booleans
    ("(@User.o == #0102)", "TRUE"), ("(@User.o == #102)", "TRUE"),
    ("(@User.o < #0103)", "TRUE"), ("(@User.o == #0101)", "FALSE"),
    ("(@User.sid == SID(BA))", "TRUE"),
    ("(@User.sid Any_of {SID(BU), SID(BA)})", "TRUE"),
    ("(@User.sid < @User.sid)", "UNKNOWN"),
    ("(@User.b == 1)", "TRUE"), ("(@User.b == 0)", "FALSE"),
    ("(@User.b > 0)", "UNKNOWN"), ("(@User.b Contains 1)", "UNKNOWN"),
    # an attribute alone
    ("(@User.b)", "TRUE"), ("(@User.n)", "TRUE"), ("(@User.z)", "FALSE"),
    ("(@User.s)", "TRUE"), ("(@User.empty)", "FALSE"),
    ("(@User.m)", "UNKNOWN"), ("(@User.o)", "UNKNOWN"),
    ("(@User.e)", "UNKNOWN"), ("(@User.missing)", "UNKNOWN"),
    # mixed types
    ('(@User.n == "5")', "UNKNOWN"), ("(@User.s == 5)", "UNKNOWN"),
    ('(@User.n == {5, "5"})', "UNKNOWN"), ("(@User.n == @User.s)", "UNKNOWN"),
    ("(@User.n == @User.b)", "UNKNOWN"), ("(@User.o == 1)", "UNKNOWN"),
    # missing attributes, an attribute without values
    ("(@User.missing == 1)", "UNKNOWN"), ("(@User.missing != 1)", "UNKNOWN"),
    ("(@User.n == @User.missing)", "UNKNOWN"),
    ("(Exists @User.missing)", "FALSE"),
    ("(Not_Exists @User.missing)", "TRUE"),
    ("(Exists @User.n)", "TRUE"), ("(Exists @User.e)", "TRUE"),
    ('(@User.e == {"a"})', "FALSE"), ('(@User.e Not_Contains "a")', "TRUE"),
    # the four kinds of attribute, names without regard to case
    ("(@Device.managed == 1)", "TRUE"), ("(@device.MANAGED == 1)", "TRUE"),
    ('(Title == "vp")', "TRUE"), ('(title == "vp")', "TRUE"),
    ('(@User.Title == "VP")', "UNKNOWN"), ("(Exists @Device.n)", "FALSE"),
    # group tests
    ("(Member_of {SID(BA)})", "TRUE"), ("(Member_of SID(WD))", "TRUE"),
    ("(Member_of {SID(BA), SID(BU)})", "FALSE"),
    ("(Member_of_Any {SID(BA), SID(BU)})", "TRUE"),
    ("(Not_Member_of {SID(BU)})", "TRUE"),
    ("(Not_Member_of_Any {SID(BA), SID(BU)})", "FALSE"),
    (f"(Member_of {{SID({USER})}})", "TRUE"),
    ("(Device_Member_of {SID(BU)})", "TRUE"),
    ("(Device_Member_of_Any {SID(BA)})", "FALSE"),
    ("(Not_Device_Member_of {SID(BA)})", "TRUE"),
    ("(Not_Device_Member_of_Any {SID(BU)})", "FALSE"),
    # &&, || and ! with UNKNOWN; an error makes the whole UNKNOWN
    ("(@User.missing == 1 || @User.n == 5)", "TRUE"),
    ("(@User.missing == 1 || @User.n == 6)", "UNKNOWN"),
    ("(@User.missing == 1 && @User.n == 6)", "FALSE"),
    ("(@User.missing == 1 && @User.n == 5)", "UNKNOWN"),
    ("(!(@User.missing == 1))", "UNKNOWN"), ("(!(@User.n == 5))", "FALSE"),
    ("(!(Exists @User.missing))", "TRUE"),
    ("(@User.n == 6 && @User.m < 1)", "UNKNOWN"),
    ("(@User.missing && @User.z)", "FALSE"),
    ("(@User.missing || @User.n)", "TRUE"),
]


@pytest.mark.parametrize("condition, result", EVALUATIONS)
def test_evaluation(who, condition, result):
    assert decide(condition, who) == result


def test_deny_callbacks_count_deny_only_sids(who):
    """Member_of in an XD sees the deny-only SIDs, in an XA it does not."""
    cond = "(Member_of {SID(BG)})"
    assert sd(f"D:(XA;;FR;;;WD;{cond})").access_check(who, READ) == 0
    assert sd(f"D:(XD;;FR;;;WD;{cond})(A;;FR;;;WD)").access_check(
        who, READ) == 0
    assert sd("D:(XD;;FR;;;WD;(Not_Member_of {SID(BG)}))(A;;FR;;;WD)") \
        .access_check(who, READ) == READ


def test_without_claims_conditions_on_groups_still_decide():
    plain = token(USER, [BA])
    assert decide("(Member_of {SID(BA)})", plain) == "TRUE"
    assert decide("(Device_Member_of_Any {SID(BA)})", plain) == "FALSE"
    assert decide("(@User.x == 1)", plain) == "UNKNOWN"


def test_worked_example_with_its_resource_attribute():
    cond = ("((@User.level >= -0x10 && !(Not_Exists @Resource.Secrecy)) || "
            "Member_of_Any {SID(BA), SID(S-1-5-21-1-2-3-1105)})")
    ra = '(RA;;;;;WD;("Secrecy",TU,0x0,3))'
    write = security.SEC_FILE_WRITE_DATA

    def granted(sacl, *groups, **claims):
        d = sd(f"D:(XD;;FW;;;WD;{cond})(A;;FA;;;WD)S:{sacl}")
        return d.access_check(token(USER, (WD, *groups), **claims), write)

    assert granted(ra, user_claims={"level": [-5]}) == 0
    assert granted(ra, user_claims={"level": [-17]}) == write
    assert granted(ra, BA, user_claims={"level": [-17]}) == 0
    assert granted(ra) == 0
    assert granted("", user_claims={"level": [-5]}) == write


@pytest.mark.parametrize("sacl, result", [
    ('(RA;;;;;WD;("Dept",TS,0x0,"Sales"))', "TRUE"),
    ('(RA;;;;;WD;("dept",TS,0x0,"x"))(RA;;;;;WD;("Dept",TS,0x0,"Sales"))',
     "FALSE"),                                       # the first match wins
    ('(RA;IO;;;;WD;("DEPT",TS,0x0,"sales","HR"))', "TRUE"),  # IO not skipped
    ('(RA;;;;;WD;("Dept",TS,0x2,"sales"))', "FALSE"),  # case-sensitive
    ('(RA;;;;;WD;("Other",TS,0x0,"Sales"))', "UNKNOWN"),
    ("", "UNKNOWN"),
    ('(AU;SA;FA;;;WD)(RA;;;;;WD;("Dept",TI,0x0,1))', "UNKNOWN"),  # type
])
def test_resource_attributes_come_from_the_sacl(sacl, result):
    assert decide('(@Resource.dept Any_of {"Sales"})', token(USER),
                  sacl) == result


def test_hostile_application_data_is_unknown():
    d = sd("D:(XA;;FR;;;WD;(x))(XD;;FW;;;WD;(x))(A;;FA;;;WD)")
    tok = token(USER, [WD], local_claims={"x": [1]})
    assert d.access_check(tok) == security.SEC_FILE_ALL & ~0x116
    for body in (b"artx\x10\xff\xff\xff\xff", b"artx\x80\x00\x00\x00",
                 b"artx\x01" + b"\0" * 7, b"artx\xf8\x02\0\0\0x\0\x00\x01",
                 b"nope", b""):
        for a in d.dacl.aces[:2]:
            a.body = body
        # XA never applies, XD always denies
        assert d.access_check(tok) == security.SEC_FILE_ALL & ~0x120116
        if body.startswith(b"artx"):
            with pytest.raises(ValueError, match="ace.condition: cannot be "
                               "written in SDDL"):
                d.dacl.aces[0].condition
            with pytest.raises(ValueError, match=contract.prefix(
                    contract.NO_SDDL_ACE.format(n=0, acl="DACL", reason=""))):
                d.as_sddl()
        else:
            assert d.dacl.aces[0].condition is None


# ---------------------------------------------------------------------
# The Python surface

def test_condition_assignment_compiles_and_clears():
    a = sd("D:(XA;;FA;;;WD;(x))").dacl.aces[0]
    a.condition = '@User.Dept == "Sales"'
    assert a.condition == '(@User.Dept == "Sales")'
    assert a.body.startswith(b"artx\xf9")
    a.condition = None
    assert (a.condition, a.body) == (None, b"")
    with pytest.raises(TypeError):
        a.condition = 1
    plain = sd("D:(A;;FA;;;WD)").dacl.aces[0]
    assert plain.condition is None and plain.resource_attribute is None
    with pytest.raises(ValueError, match="not a callback type"):
        plain.condition = "(x)"


@pytest.mark.parametrize("value", [
    ("n", security.CLAIM_TYPE_INT64, 0, (-2**63, 2**63 - 1)),
    ("n", security.CLAIM_TYPE_UINT64, 1, (0, 2**64 - 1)),
    ("\u00e9 x", security.CLAIM_TYPE_STRING, 2, ("a", "\U0001f600")),
    ("n", security.CLAIM_TYPE_SID, 0, (dom_sid(BA),)),
    ("n", security.CLAIM_TYPE_BOOLEAN, 0, (True, False)),
    ("n", security.CLAIM_TYPE_OCTET_STRING, 0, (b"", b"\0\1")),
    ("n", security.CLAIM_TYPE_STRING, 0, ()),
])
def test_resource_attribute_assignment(value):
    d = sd("S:(RA;;;;;WD;(\"x\",TI,0x0))")
    d.sacl.aces[0].resource_attribute = value
    assert d.sacl.aces[0].resource_attribute == value
    assert len(d.sacl.aces[0].body) % 4 == 0
    assert sd(d.as_sddl()) == d


def test_resource_attribute_errors():
    ra = sd("S:(RA;;;;;WD;(\"x\",TI,0x0))").sacl.aces[0]
    for bad, exc in [(("n", 1, 0, ["x"]), TypeError),
                     (("n", 1, 0, [2**63]), ValueError),
                     (("n", 0x99, 0, []), ValueError),
                     (("n", 1), TypeError), ("n", TypeError)]:
        with pytest.raises(exc):
            ra.resource_attribute = bad
    ra.body = b"\x14\0\0\0"
    with pytest.raises(ValueError, match="cannot be read"):
        ra.resource_attribute
    ra.body = b"\x10\0\0\0\x04\0\0\0\0\0\0\0\0\0\0\0"  # an unknown type
    with pytest.raises(ValueError, match="cannot be read"):
        ra.resource_attribute
    d = sd("S:(RA;;;;;WD;(\"x\",TI,0x0))")
    d.sacl.aces[0].body = ra.body
    with pytest.raises(ValueError, match=contract.exact(
            contract.NO_SDDL_ACE, n=0, acl="SACL",
            reason="a value type without a known form")):
        d.as_sddl()


def test_claims_of_a_token():
    t = token(USER, user_claims={"a": [1, 2], "b": claim(["x"], flags=2)},
              device_claims={"d": [dom_sid(BA)]}, local_claims={"l": [b"1"]},
              device_groups=[BU])
    assert t.user_claims == {"a": claim([1, 2]),
                             "b": claim(["x"], type=3, flags=2)}
    assert t.device_claims["d"].type == security.CLAIM_TYPE_SID
    assert t.local_claims["l"].values == (b"1",)
    assert t.device_groups == (dom_sid(BU),)
    assert "user_claims={'a': varnel.dcerpc.security.claim((1, 2), " \
        "type=1, flags=0x0)" in repr(t)
    plain = token(USER)
    assert (plain.user_claims, plain.device_groups) == ({}, ())
    assert "claims" not in repr(plain)
    c = claim(["S-1-5-32-544"], type=security.CLAIM_TYPE_SID)
    assert c.values == (dom_sid(BA),)
    assert claim([True]).type == security.CLAIM_TYPE_BOOLEAN
    assert claim([b"x"]).type == security.CLAIM_TYPE_OCTET_STRING


@pytest.mark.parametrize("kwargs, exc, message", [
    ({"user_claims": [1]}, TypeError, "token: user_claims: expected a dict"),
    ({"user_claims": {1: [1]}}, TypeError, "claim names are str"),
    ({"device_claims": {"a": []}}, ValueError, "no values"),
    ({"local_claims": {"a": [1, "x"]}}, TypeError, "values of one type"),
    ({"user_claims": {"a": [1.5]}}, TypeError, "int, bool, str, bytes"),
    ({"user_claims": {"a": [2**63]}}, ValueError, "out of range for INT64"),
    ({"user_claims": {"a": "x"}}, TypeError, "expected an iterable"),
    ({"device_groups": ["S-1-x"]}, ValueError, "token: device_groups: bad"),
])
def test_bad_claims_name_the_argument(kwargs, exc, message):
    with pytest.raises(exc, match=message):
        token(USER, **kwargs)


@pytest.mark.parametrize("args, kwargs, exc", [
    (([-1],), {"type": security.CLAIM_TYPE_UINT64}, ValueError),
    (([1],), {"type": security.CLAIM_TYPE_BOOLEAN}, TypeError),
    (([1],), {"type": 0x99}, ValueError),
    (([1],), {"type": 0}, ValueError),
    (([1],), {"flags": -1}, OverflowError),
    ((["S-1-x"],), {"type": security.CLAIM_TYPE_SID}, ValueError),
])
def test_bad_claim_values(args, kwargs, exc):
    with pytest.raises(exc):
        claim(*args, **kwargs)


def test_domain_relative_aliases_in_conditions_and_attributes():
    domain = dom_sid("S-1-5-21-1-2-3")
    d = descriptor.from_sddl(
        "D:(XA;;FA;;;WD;(Member_of {SID(DA)}))"
        'S:(RA;;;;;WD;("d",TD,0x0,DU))', domain)
    assert d.sacl.aces[0].resource_attribute[3] == (
        dom_sid("S-1-5-21-1-2-3-513"),)
    assert d.as_sddl(domain) == (
        "D:(XA;;FA;;;WD;(Member_of {SID(DA)}))"
        'S:(RA;;;;;WD;("d",TD,0x0,S-1-5-21-1-2-3-513))')
    assert "(Member_of {SID(S-1-5-21-1-2-3-512)})" in d.as_sddl()
    with pytest.raises(ValueError, match="a domain_sid"):
        sd('S:(RA;;;;;WD;("d",TD,0x0,DU))')
