/*
 * Conditional expressions and resource attributes: the published
 * examples of MS-DTYP 2.4.4.17.9 byte for byte, our own XD example with
 * its RA ACE, evaluation against claims, hostile and deeply nested data,
 * and every allocation failing in turn.  Every test checks that the live
 * block count is back where it started.
 */
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "conditional.h"
#include "memtree.h"
#include "sddl.h"
#include "security_types.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Turns digit pairs into bytes and skips every other character, so callers can space the bytes as
// they like. Capital A to F count as separators too, so tables must use lower case. A last digit
// without a partner is dropped.
Bytes hex(const char *s) {
    Bytes out;
    int hi = -1;
    for (; *s; s++) {
        int d = *s >= '0' && *s <= '9'   ? *s - '0'
                : *s >= 'a' && *s <= 'f' ? *s - 'a' + 10
                                         : -1;
        if (d < 0)
            continue;
        // hi is -1 while no first digit is waiting. For "f8" it becomes 15, and the 8 then
        // completes 15 << 4 | 8 = 0xf8. Skipped characters leave it alone, so a pair may be split
        // by a space.
        if (hi < 0) {
            hi = d;
        } else {
            out.push_back((uint8_t)(hi << 4 | d));
            hi = -1;
        }
    }
    return out;
}

// Widens each character to two bytes, low byte first, with no terminator: "level" gives 10 bytes.
// This holds for ASCII input only.
std::vector<uint8_t> utf16(const char *ascii) {
    Bytes out;
    for (; *ascii; ascii++) {
        out.push_back((uint8_t)*ascii);
        out.push_back(0);
    }
    return out;
}

// A text that does not parse fails the test but does not stop it; the caller still gets a dom_sid
// back.
dom_sid sid(const char *text) {
    dom_sid s{};
    text_error e{};
    EXPECT_TRUE(dom_sid_parse(text, strlen(text), &s, &e)) << text;
    return s;
}

class Conditional : public ::testing::Test {
  protected:
    void SetUp() override {
        memtree_fail_after(0);
        blocks0_ = memtree_live_blocks();
    }
    void TearDown() override {
        // A test that stops early can leave a failure armed, so it is switched off here before it
        // can reach the next test.
        memtree_fail_after(0);
        EXPECT_EQ(memtree_live_blocks(), blocks0_) << "blocks left behind";
    }

    // Copies the compiled bytes into a vector and frees the blob at once, so callers hold no
    // memtree block while they compare. When parsing fails, the expectation reports the position,
    // and a blob that stayed empty comes back as an empty vector.
    static Bytes compile(const char *text, bool field = false) {
        DATA_BLOB b{};
        text_error err{};
        size_t pos = 0;
        EXPECT_EQ(security_condition_parse(nullptr, text, strlen(text), &pos,
                                           field, nullptr, &b, &err),
                  SDDL_OK)
            << text << ": position " << err.position << ", expected "
            << (err.expected ? err.expected : "");
        Bytes out(b.data, b.data + b.length);
        if (b.data != nullptr)
            memtree_free(b.data, "test");
        return out;
    }

    // Folds both outcomes into one string: the printed text, or "! " followed by the reason. A
    // null result without a reason is taken to mean that memory ran out.
    static std::string format(const Bytes &b) {
        const char *why = nullptr;
        char *t = security_condition_format(nullptr, b.data(), b.size(),
                                            nullptr, &why);
        if (t == nullptr)
            return std::string("! ") + (why ? why : "no memory");
        std::string out = t;
        memtree_free(t, "test");
        return out;
    }

    size_t blocks0_ = 0;
};

TEST_F(Conditional, PublishedExamplesByteForByte) {
    EXPECT_EQ(compile("(Title==\"VP\")", true),
              hex("61727478 f80a0000 00540069 0074006c 00650010 04000000 "
                  "56005000 80000000"));
    const Bytes two = hex(
        "61 72 74 78 f9 12 00 00 00 73 00 6d 00 61 00 72"
        "00 74 00 63 00 61 00 72 00 64 00 04 01 00 00 00"
        "00 00 00 00 03 02 80 fb 0e 00 00 00 6d 00 61 00"
        "6e 00 61 00 67 00 65 00 64 00 04 01 00 00 00 00"
        "00 00 00 03 02 80 a1 fa 08 00 00 00 64 00 65 00"
        "70 00 74 00 50 18 00 00 00 10 0a 00 00 00 53 00"
        "61 00 6c 00 65 00 73 00 10 04 00 00 00 48 00 52"
        "00 88 a0 00");
    EXPECT_EQ(compile("(@User.smartcard==1 || @Device.managed==1) && "
                      "(@Resource.dept Any_of{\"Sales\",\"HR\"})"),
              two);
    // Printing does not return the source text: spacing is made uniform, and each comparison gets
    // its own parentheses.
    EXPECT_EQ(format(two),
              "(((@User.smartcard == 1) || (@Device.managed == 1)) && "
              "(@Resource.dept Any_of {\"Sales\", \"HR\"}))");
    /* The figure's 11 padding bytes: any run of zeros is accepted. */
    Bytes padded = two;
    // The compiled form already ends in one zero byte, so ten more make the eleven.
    padded.insert(padded.end(), 10, 0);
    EXPECT_EQ(security_condition_check(padded.data(), padded.size()),
              nullptr);
}

// The tests that use this rely on its shape: the left side of || needs both a user claim and a
// resource attribute, while the right side depends on the token's SIDs alone.
const char example3[] =
    "((@User.level >= -0x10 && !(Not_Exists @Resource.Secrecy)) || "
    "Member_of_Any {SID(BA), SID(S-1-5-21-1-2-3-1105)})";

TEST_F(Conditional, OurExampleCompilesPrintsAndEvaluates) {
    const Bytes bytes = hex(
        "61 72 74 78 f9 0a 00 00 00 6c 00 65 00 76 00 65"
        "00 6c 00 04 f0 ff ff ff ff ff ff ff 02 03 85 fa"
        "0e 00 00 00 53 00 65 00 63 00 72 00 65 00 63 00"
        "79 00 8d a2 a0 50 36 00 00 00 51 10 00 00 00 01"
        "02 00 00 00 00 00 05 20 00 00 00 20 02 00 00 51"
        "1c 00 00 00 01 05 00 00 00 00 00 05 15 00 00 00"
        "01 00 00 00 02 00 00 00 03 00 00 00 51 04 00 00"
        "8b a1 00 00");
    EXPECT_EQ(compile(example3, true), bytes);
    // The hexadecimal spelling of -0x10 survives the round trip. The parentheses around the &&
    // group disappear, since && binds tighter than ||; in the published example the || group
    // inside && keeps its own.
    EXPECT_EQ(format(bytes),
              "((@User.level >= -0x10) && !(Not_Exists @Resource.Secrecy) "
              "|| Member_of_Any {SID(BA), SID(S-1-5-21-1-2-3-1105)})");

    std::string text = std::string("D:(XD;;FW;;;WD;") + example3 +
                       ")S:(RA;;;;;WD;(\"Secrecy\",TU,0x0,3))";
    security_descriptor *sd = nullptr;
    text_error err{};
    // Has to be an ASSERT: everything below dereferences sd.
    ASSERT_EQ(sddl_parse(nullptr, text.data(), text.size(), nullptr, &sd,
                         &err),
              SDDL_OK)
        << err.position << " " << err.expected;
    /* Bodies are blocks of the array: views of an ACE keep them. */
    EXPECT_EQ(memtree_parent(sd->dacl->aces[0].body.data), sd->dacl->aces);
    EXPECT_EQ(memtree_parent(sd->sacl->aces[0].body.data), sd->sacl->aces);
    EXPECT_EQ(Bytes(sd->dacl->aces[0].body.data,
                    sd->dacl->aces[0].body.data +
                        sd->dacl->aces[0].body.length),
              bytes);
    EXPECT_EQ(Bytes(sd->sacl->aces[0].body.data,
                    sd->sacl->aces[0].body.data +
                        sd->sacl->aces[0].body.length),
              hex("14 00 00 00 02 00 00 00 00 00 00 00"
                  "01 00 00 00 24 00 00 00 53 00 65 00 63 00 72 00"
                  "65 00 63 00 79 00 00 00 03 00 00 00 00 00 00 00"));

    // This SID is neither BA nor the one ending in 1105, so Member_of_Any is FALSE and the left
    // side of || alone decides each result below.
    const dom_sid user = sid("S-1-5-21-1-2-3-1000");
    const security_token token = {&user, 1, nullptr, 0, 0, nullptr, nullptr};
    const Bytes name = utf16("level");
    // Evaluates the XD ACE with level set to v, or with no claims when present is false. The claim
    // structures point at one another and at locals of this lambda, so they are valid only until
    // it returns.
    auto level = [&](bool present, int64_t v) {
        // The cast keeps the bit pattern of a negative v; CLAIM_TYPE_INT64 is what makes the value
        // count as signed.
        security_claim_value value = {(uint64_t)v, nullptr, 0};
        security_claim c = {name.data(), name.size(), CLAIM_TYPE_INT64, 0,
                            &value, 1};
        security_claims claims = {};
        if (present) {
            claims.user = &c;
            claims.num_user = 1;
        }
        return security_condition_evaluate(sd, &token, &claims,
                                           &sd->dacl->aces[0]);
    };
    // The bound is -16: -5 is above it and -17 below. With no claim the comparison is UNKNOWN, and
    // neither && with TRUE nor || with FALSE settles it.
    EXPECT_EQ(level(true, -5), SECURITY_CONDITION_TRUE);
    EXPECT_EQ(level(true, -17), SECURITY_CONDITION_FALSE);
    EXPECT_EQ(level(false, 0), SECURITY_CONDITION_UNKNOWN);
    // Setting the count to zero hides the ACE without releasing it, so it can be restored below.
    // Not_Exists then becomes TRUE, its negation FALSE, and so the whole left side.
    sd->sacl->num_aces = 0; /* without the RA ACE the left side is FALSE */
    EXPECT_EQ(level(true, -5), SECURITY_CONDITION_FALSE);

    /* The access check denies the write on TRUE and on UNKNOWN. */
    sd->sacl->num_aces = 1;
    // With no claims, level is missing, so this check runs the UNKNOWN case.
    security_claims none = {};
    security_condition_context ctx = {&token, &none};
    // The hook goes on a copy because token is const. The context is held by pointer, so ctx,
    // token and none must outlive the access check.
    security_token hooked = token;
    hooked.condition = security_condition_hook;
    hooked.condition_arg = &ctx;
    EXPECT_EQ(security_access_check(sd, &hooked, SEC_FILE_WRITE_DATA), 0u);
    memtree_free(sd, "test");
}

// Each row pairs malformed bytes with the exact reason expected, so rewording a message in the
// checker means changing this table as well.
TEST_F(Conditional, HostileBytesAreRefusedWithoutReadingPastThem) {
    struct {
        const char *hex;
        const char *why;
    } cases[] = {
        {"61727479", "no \"artx\" signature"},
        {"617274", "no \"artx\" signature"},
        {"61727478 04 0100000000000000 03", "an integer runs past the end"},
        {"61727478 04 0100000000000000 0402 000000",
         "an integer has a bad sign or base byte"},
        {"61727478 10 ffffffff", "a length runs past the end"},
        {"61727478 10 03000000 414243", "a string has an odd length"},
        {"61727478 51 04000000 01010000", "a SID's size differs from its "
                                          "length"},
        {"61727478 50 05000000 50 00000000", "a composite holds something "
                                             "other than literals"},
        {"61727478 50 03000000 10 020000 00", "a length runs past the end"},
        {"61727478 77 000000", "an unknown token code"},
        {"61727478 80 00 01", "bytes other than zero after the end of the "
                              "tokens"},
    };
    for (const auto &c : cases) {
        const Bytes b = hex(c.hex);
        /* A copy of exactly the bytes: ASan sees any read past them. */
        std::vector<uint8_t> exact(b);
        const char *why = security_condition_check(exact.data(), exact.size());
        EXPECT_STREQ(why, c.why) << c.hex;
    }
    /* Well-formed tokens that do not make one expression print nothing. */
    EXPECT_EQ(format(hex("61727478 80000000")),
              "! its operators and operands do not form one expression");
}

TEST_F(Conditional, DeepNestingIsBounded) {
    /* 65000 '!' after one attribute: evaluated and printed without
     * recursion. */
    Bytes deep = hex("61727478 f8 02000000 7800");
    deep.insert(deep.end(), 65000, 0xa2);
    // Pads to a multiple of four: 11 bytes of header and name plus 65000 operators make 65011, so
    // one zero is added.
    while (deep.size() % 4)
        deep.push_back(0);
    security_ace ace{};
    ace.type = ACCESS_ALLOWED_CALLBACK_ACE_TYPE;
    // The body borrows the vector's storage, so deep must not grow or go away while ace is in use,
    // and nothing here frees it through memtree.
    ace.body = DATA_BLOB{deep.data(), deep.size()};
    security_descriptor sd{};
    const dom_sid user = sid("S-1-5-32-544");
    const security_token token = {&user, 1, nullptr, 0, 0, nullptr, nullptr};
    // Without claims the attribute is UNKNOWN, and negating UNKNOWN leaves it UNKNOWN however many
    // times it is done.
    EXPECT_EQ(security_condition_evaluate(&sd, &token, nullptr, &ace),
              SECURITY_CONDITION_UNKNOWN);
    const std::string text = format(deep);
    // One outer pair of parentheses, the single letter x, and three characters for each "!(" with
    // its ")": 195003 in all.
    EXPECT_EQ(text.size(), 2 + 1 + 3 * 65000u);

    // The depth of 300 must stay above SECURITY_CONDITION_MAX_NESTING, or the parser would not
    // reach its limit.
    std::string nested(300, '(');
    nested += "x";
    nested += std::string(300, ')');
    DATA_BLOB b{};
    text_error err{};
    size_t pos = 0;
    EXPECT_EQ(security_condition_parse(nullptr, nested.data(), nested.size(),
                                       &pos, false, nullptr, &b, &err),
              SDDL_SYNTAX);
    // Positions count from zero, so this is the first parenthesis beyond the permitted number.
    EXPECT_EQ(err.position, (size_t)SECURITY_CONDITION_MAX_NESTING);
}

TEST_F(Conditional, EveryAllocationFailureIsClean) {
    std::string text = std::string("D:(XD;;FW;;;WD;") + example3 +
                       ")S:(RA;;;;;WD;(\"Secrecy\",TS,0x2,\"a\",\"b\"))";
    // Makes the k-th allocation fail, with k growing by one each round. Small values hit the
    // parser; once parsing needs fewer than k allocations, the remaining count carries over into
    // formatting and then evaluation. The loop ends at the first k for which both parsing and
    // formatting succeed.
    for (long k = 1;; k++) {
        memtree_fail_after(k);
        security_descriptor *sd = nullptr;
        text_error err{};
        const sddl_result r = sddl_parse(nullptr, text.data(), text.size(),
                                         nullptr, &sd, &err);
        if (r != SDDL_OK) {
            // A failed parse must report lack of memory and not blame the text. There is nothing
            // to free here, so blocks it left behind would show up in TearDown.
            EXPECT_EQ(r, SDDL_NO_MEMORY);
            continue;
        }
        sddl_format_error ferr{};
        char *out = sddl_format(nullptr, sd, nullptr, &ferr);
        const dom_sid user = sid("S-1-5-32-544");
        const security_token token = {&user, 1, nullptr, 0, 0, nullptr,
                                      nullptr};
        // The result is ignored because an allocation may fail in here; the call must come before
        // injection is switched off.
        security_condition_evaluate(sd, &token, nullptr, &sd->dacl->aces[0]);
        memtree_fail_after(0);
        // A failed format leaves the descriptor intact and still owned by the test, so it is freed
        // before the next round.
        if (out == nullptr) {
            EXPECT_TRUE(ferr.no_memory);
            memtree_free(sd, "test");
            continue;
        }
        EXPECT_EQ(std::string(out),
                  "D:(XD;;FW;;;WD;((@User.level >= -0x10) && "
                  "!(Not_Exists @Resource.Secrecy) || Member_of_Any "
                  "{SID(BA), SID(S-1-5-21-1-2-3-1105)}))"
                  "S:(RA;;;;;WD;(\"Secrecy\",TS,0x2,\"a\",\"b\"))");
        memtree_free(out, "test");
        memtree_free(sd, "test");
        break;
    }
}

} // namespace
