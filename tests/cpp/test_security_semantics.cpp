/*
 * What a descriptor means, where Python cannot reach: every allocation of
 * create_child, propagated and canonicalize failing in turn, the memory a
 * 65,535-ACE parent costs its children, the condition callback of a token
 * and a problem report that asks to stop.  Every test checks that the live
 * block count is back where it started.
 */
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "memtree.h"
#include "sddl.h"
#include "security_semantics.h"
#include "security_types.h"

namespace {

// Fixture that brackets a test with a block count. SetUp takes the count before it makes ctx_, and
// TearDown frees ctx_ and compares, so a descriptor parsed into ctx_ needs no cleanup, while a
// result made without a context must be freed by the test itself.
class Semantics : public ::testing::Test {
  protected:
    void SetUp() override {
        // Failure injection is state outside the fixture, so it is disarmed before the first
        // allocation here, in case an earlier test left it armed.
        memtree_fail_after(0);
        // Taken before ctx_ exists: TearDown frees ctx_ first, so the two counts match only if
        // ctx_ and what hangs below it are gone.
        blocks0_ = memtree_live_blocks();
        ctx_ = memtree_new(nullptr, "test");
    }
    void TearDown() override {
        memtree_free(ctx_, "test");
        memtree_fail_after(0);
        EXPECT_EQ(memtree_live_blocks(), blocks0_) << "blocks left behind";
    }

    // Parses text into a descriptor owned by ctx_. The length is passed explicitly, and a parse
    // failure is reported with the position at which it occurred.
    security_descriptor *sddl(const char *text) {
        security_descriptor *sd = nullptr;
        text_error err{};
        EXPECT_EQ(sddl_parse(ctx_, text, strlen(text), nullptr, &sd, &err),
                  SDDL_OK)
            << text << ": position " << err.position;
        return sd;
    }

    // Gives the SDDL of sd for trace messages. The formatted string is copied and its block freed
    // at once, so calling this leaves no extra block to disturb a later count.
    std::string text(const security_descriptor *sd) {
        sddl_format_error err{};
        char *s = sddl_format(ctx_, sd, nullptr, &err);
        std::string out = s ? s : "(no SDDL)";
        memtree_free(s, "test");
        return out;
    }

    size_t blocks0_ = 0;
    void *ctx_ = nullptr;
};

// A free function, since acl_of's callers and plain_ace need SIDs by value, without a context. The
// result is zeroed before parsing.
dom_sid sid(const char *text) {
    dom_sid s{};
    text_error err{};
    EXPECT_TRUE(dom_sid_parse(text, strlen(text), &s, &err)) << text;
    return s;
}

/// Bytes after the trustee, in a block of the ACL's array as decoding
/// leaves them.
void set_body(security_acl *acl, size_t i, const char *bytes) {
    const size_t n = strlen(bytes);
    // The block is a child of the ACE array, not of the ACL, so it lives as long as that array
    // does. The length comes from strlen, so a body given here cannot contain a zero byte.
    auto *p = static_cast<uint8_t *>(
        memtree_named_const(acl->aces, n, "DATA_BLOB: ace body"));
    ASSERT_NE(p, nullptr);
    memcpy(p, bytes, n);
    acl->aces[i].body = DATA_BLOB{p, n};
}

/// An ACL of n copies of `ace`, each with an 8-byte body.
security_acl *acl_of(void *ctx, size_t n, const security_ace &ace) {
    // Builds the tree ACL, then ACE array, then bodies, so freeing ctx releases the lot.
    auto *acl = static_cast<security_acl *>(
        memtree_zero(ctx, sizeof(security_acl), SECURITY_ACL_NAME));
    acl->revision = ACL_REVISION;
    acl->num_aces = (uint32_t)n;
    acl->aces = static_cast<security_ace *>(
        memtree_array(acl, sizeof(security_ace), n, SECURITY_ACES_NAME));
    // One block serves all n bodies, and ACE i points at offset 8 * i within it. The ACL thus
    // costs three allocations whatever n is; with 65,535 ACEs this block takes 524,280 bytes.
    auto *bodies = static_cast<uint8_t *>(
        memtree_named_const(acl->aces, 8 * n, "DATA_BLOB: ace bodies"));
    for (size_t i = 0; i < n; i++) {
        acl->aces[i] = ace;
        // Copies the eight characters without the terminating zero; the next ACE's body starts
        // right behind them.
        memcpy(bodies + 8 * i, "appdata!", 8);
        acl->aces[i].body = DATA_BLOB{bodies + 8 * i, 8};
    }
    return acl;
}

security_ace plain_ace(uint8_t type, uint8_t flags, uint32_t mask,
                       const char *trustee) {
    // Value-initialised, so the fields not set below, the body among them, start out zero or
    // empty.
    security_ace a{};
    a.type = type;
    a.flags = flags;
    a.access_mask = mask;
    a.trustee = sid(trustee);
    return a;
}

// ---------------------------------------------------------------------
// Allocation failure

/// Run `make` with its k-th allocation failing, for k = 1, 2, ... until it
/// succeeds: each failure must give NULL and leave nothing behind, and the
/// success must equal `expected`.
template <class Make>
void at_every_failure(const security_descriptor *expected, Make make) {
    // k is the number of the allocation that fails. If make needs m allocations, k = 1 to m must
    // give NULL, and k = m + 1 is never reached by the counter, so that run succeeds and ends the
    // loop.
    for (long k = 1;; k++) {
        // Stops a make that keeps returning NULL for another reason from looping forever. The
        // assertion leaves this helper, not the calling test.
        ASSERT_LT(k, 200) << "no success";
        const size_t before = memtree_live_blocks();
        memtree_fail_after(k);
        security_descriptor *sd = make();
        // Disarmed straight after the call, so the comparison and the test's own allocations below
        // cannot be the ones that fail.
        memtree_fail_after(0);
        if (sd == nullptr) {
            EXPECT_EQ(memtree_live_blocks(), before) << "allocation " << k;
            continue;
        }
        // Success at k means k - 1 allocations were made, so at least three are required. A make
        // that allocated less would pass without its later steps being tried.
        EXPECT_GT(k, 3) << "too few allocations to reach every step";
        EXPECT_TRUE(security_descriptor_equal(sd, expected))
            << "after " << k - 1 << " allocations";
        memtree_free(sd, "test");
        return;
    }
}

TEST_F(Semantics, CreateChildSurvivesAllocationFailureAtEveryStep) {
    security_descriptor *parent =
        sddl("O:BAG:SYD:(A;OICI;GA;;;CO)(A;CI;FR;;;BU)(A;OI;FA;;;SY)"
             "(A;OICINP;GW;;;CG)(A;;FA;;;WD)S:(AU;OICISA;FA;;;WD)");
    // The text is parsed as a plain allow ACE and its type changed afterwards; trustee, mask and
    // flags stay as parsed.
    parent->dacl->aces[1].type = ACCESS_ALLOWED_CALLBACK_ACE_TYPE;
    set_body(parent->dacl, 0, "body");
    set_body(parent->dacl, 1, "artx\x01\x02\x03\x04");
    security_descriptor *creator =
        sddl("D:(A;OICI;GA;;;CO)(A;ID;FA;;;BA)(A;;FR;;;WD)S:(AU;SA;GR;;;WD)");
    set_body(creator->dacl, 2, "tail");
    // This parent's one ACE has no inheritance flags, so it has nothing to hand down, which is
    // what the default DACL case relies on.
    security_descriptor *bare = sddl("D:(A;;FA;;;SY)");
    security_descriptor *fallback = sddl("D:(A;OICI;GA;;;CO)(A;;FR;;;BU)");
    const dom_sid owner = sid("S-1-5-21-1-2-3-1000");
    const dom_sid group = sid("S-1-5-21-1-2-3-513");

    const struct {
        const char *name;
        const security_descriptor *parent;
        bool is_directory;
        const security_descriptor *creator;
        const security_acl *default_dacl;
    } cases[] = {
        {"directory, creator", parent, true, creator, nullptr},
        {"directory", parent, true, nullptr, nullptr},
        {"file, creator", parent, false, creator, nullptr},
        {"default DACL", bare, true, nullptr, fallback->dacl},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Made with injection off, as the reference for the runs below. Comparing with it shows
        // that earlier failures did not alter the shared inputs; it does not show that the
        // inheritance itself is right.
        security_descriptor *expected = security_descriptor_create_child(
            c.parent, c.is_directory, &owner, &group, c.creator,
            c.default_dacl);
        ASSERT_NE(expected, nullptr);
        at_every_failure(expected, [&] {
            return security_descriptor_create_child(
                c.parent, c.is_directory, &owner, &group, c.creator,
                c.default_dacl);
        });
        // No context was passed to the call, so ctx_ does not own the result and it has to be
        // freed here.
        memtree_free(expected, "test");
    }
}

TEST_F(Semantics, PropagatedSurvivesAllocationFailureAtEveryStep) {
    security_descriptor *parent =
        sddl("D:(A;OICI;GA;;;CO)(A;OICI;FA;;;BA)S:(AU;OICISA;FA;;;WD)");
    set_body(parent->dacl, 1, "body");
    // Mixes explicit and inherited ACEs in both ACLs, so propagation has some to keep and some to
    // replace from the parent.
    security_descriptor *child =
        sddl("O:S-1-5-21-1-2-3-1000G:S-1-5-21-1-2-3-513"
             "D:AI(D;;FW;;;WD)(A;;FR;;;WD)(A;ID;FA;;;SY)"
             "S:AI(AU;SA;FA;;;WD)(AU;IDSA;FA;;;WD)");
    set_body(child->dacl, 0, "deny");
    // With the P flag the DACL is protected from inheritance, so this child takes a different path
    // from the one above, given the same parent.
    security_descriptor *protected_child = sddl("D:P(A;;FR;;;WD)(A;ID;FA;;;SY)");
    for (const security_descriptor *c : {child, protected_child}) {
        for (bool is_directory : {true, false}) {
            SCOPED_TRACE(text(c) + (is_directory ? " directory" : " file"));
            security_descriptor *expected =
                security_descriptor_propagated(c, parent, is_directory);
            ASSERT_NE(expected, nullptr);
            at_every_failure(expected, [&] {
                return security_descriptor_propagated(c, parent, is_directory);
            });
            memtree_free(expected, "test");
        }
    }
}

TEST_F(Semantics, AFailedCanonicalizeLeavesTheAclAsItWas) {
    const char *out_of_order =
        "D:(A;ID;FA;;;SY)(A;;FR;;;WD)(OA;;CR;00299570-246d-11d0-a768-"
        "00aa006e0529;;WD)(D;;FW;;;BU)(OD;;CR;00299570-246d-11d0-a768-"
        "00aa006e0529;;BU)(A;;FX;;;BA)(D;ID;FA;;;AN)";
    security_descriptor *sd = sddl(out_of_order);
    // A second parse rather than a shared pointer: canonicalize works in place on sd, so the
    // comparison needs a copy it cannot touch.
    security_descriptor *untouched = sddl(out_of_order);
    security_acl *acl = sd->dacl;
    for (size_t i = 0; i < acl->num_aces; i++) {
        // Bodies "a" to "g" mark the original positions, so the final order can be read back as a
        // string.
        const std::string name(1, char('a' + i));
        set_body(acl, i, name.c_str());
        set_body(untouched->dacl, i, name.c_str());
    }
    // The same scheme as at_every_failure, but the ACL is changed in place and a bool returned, so
    // an unchanged ACL takes the place of a NULL result.
    for (long k = 1;; k++) {
        ASSERT_LT(k, 20) << "no success";
        // A failure must keep this very array, not an equal copy, because the bodies are children
        // of its block.
        security_ace *old = acl->aces;
        const size_t before = memtree_live_blocks();
        memtree_fail_after(k);
        const bool done = security_acl_canonicalize(acl);
        memtree_fail_after(0);
        if (done)
            break;
        EXPECT_EQ(memtree_live_blocks(), before) << "allocation " << k;
        EXPECT_EQ(acl->aces, old);
        EXPECT_TRUE(security_acl_equal(acl, untouched->dacl));
    }
    /* Stable, by class; the bodies, which stay in the old array's block,
     * are still there. */
    EXPECT_TRUE(security_acl_is_canonical(acl));
    std::string order;
    for (size_t i = 0; i < acl->num_aces; i++)
        order.append((const char *)acl->aces[i].body.data,
                     acl->aces[i].body.length);
    // Explicit denies come first (d, then object deny e), then explicit allows (b, f, then object
    // allow c), then the inherited ACEs a and g in their old order, although g is a deny.
    EXPECT_EQ(order, "debfcag");
    /* In canonical order already: nothing to allocate. */
    memtree_fail_after(1);
    // The very first allocation would fail, so a true result shows that none was attempted.
    EXPECT_TRUE(security_acl_canonicalize(acl));
    memtree_fail_after(0);
}

// ---------------------------------------------------------------------
// Memory of the largest ACLs

constexpr size_t kMaxAces = 65535;

TEST_F(Semantics, A65535AceParentCostsAtMostTwoAcesEach) {
    /* The worst case: every ACE inheritable and holding generic bits, so
     * that a directory receives two for each. */
    auto *parent = static_cast<security_descriptor *>(memtree_zero(
        ctx_, sizeof(security_descriptor), SECURITY_DESCRIPTOR_NAME));
    parent->revision = 1;
    parent->type = SEC_DESC_SELF_RELATIVE | SEC_DESC_DACL_PRESENT;
    parent->dacl =
        acl_of(parent, kMaxAces,
               plain_ace(ACCESS_ALLOWED_ACE_TYPE,
                         OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE,
                         SEC_GENERIC_ALL, "S-1-3-0"));
    const dom_sid owner = sid("S-1-5-21-1-2-3-1000");
    const dom_sid group = sid("S-1-5-21-1-2-3-513");
    const size_t per_ace = sizeof(security_ace) + 8; /* with its body */
    // Allowance for what does not grow with the number of ACEs, such as the descriptor and the ACL
    // header.
    const size_t fixed = 4096;

    for (bool is_directory : {true, false}) {
        SCOPED_TRACE(is_directory ? "directory" : "file");
        // S-1-3-0 is CREATOR OWNER. A directory gets an effective ACE naming the real owner plus
        // an inherit-only one that keeps the generic form for its own children; a file needs just
        // the effective one.
        const size_t gets = is_directory ? 2 : 1;
        security_descriptor *child = security_descriptor_create_child(
            parent, is_directory, &owner, &group, nullptr, nullptr);
        ASSERT_NE(child, nullptr);
        // For a directory this is 131,070, more than 16 bits can hold, so the count in memory must
        // not be narrowed. It is an assertion because ACE 0 is read below.
        ASSERT_EQ(child->dacl->num_aces, gets * kMaxAces);
        EXPECT_LE(memtree_total_size(child), gets * kMaxAces * per_ace + fixed);
        // The effective ACE precedes its inherit-only twin: ACE 0 already names the owner, with
        // GENERIC_ALL mapped to the file rights.
        EXPECT_TRUE(dom_sid_equal(&child->dacl->aces[0].trustee, &owner));
        EXPECT_EQ(child->dacl->aces[0].access_mask, (uint32_t)SEC_FILE_ALL);

        /* The owner holds what the last effective ACE grants. */
        const security_token token = {&owner, 1, nullptr, 0, 0, nullptr,
                                      nullptr};
        EXPECT_EQ(security_access_check(child, &token,
                                        SEC_FLAG_MAXIMUM_ALLOWED),
                  (uint32_t)SEC_FILE_ALL);

        /* A child with as many explicit ACEs of its own: those, then what
         * the parent gives. */
        child->dacl = acl_of(child, kMaxAces,
                             plain_ace(ACCESS_ALLOWED_ACE_TYPE, 0,
                                       SEC_FILE_GENERIC_READ, "S-1-1-0"));
        security_descriptor *again =
            security_descriptor_propagated(child, parent, is_directory);
        ASSERT_NE(again, nullptr);
        // The explicit ACEs are kept and the parent's are added: 196,605 for a directory, 131,070
        // for a file.
        ASSERT_EQ(again->dacl->num_aces, (1 + gets) * kMaxAces);
        EXPECT_LE(memtree_total_size(again),
                  (1 + gets) * kMaxAces * per_ace + fixed);
        memtree_free(again, "test");
        memtree_free(child, "test");
    }
}

TEST_F(Semantics, TheAccessCheckWalksA65535AceDacl) {
    /* Grants for others, an inherit-only deny, then what grants: the walk
     * reaches the last ACE and stops at the denial before it. */
    auto *sd = static_cast<security_descriptor *>(memtree_zero(
        ctx_, sizeof(security_descriptor), SECURITY_DESCRIPTOR_NAME));
    sd->revision = 1;
    sd->type = SEC_DESC_SELF_RELATIVE | SEC_DESC_DACL_PRESENT;
    sd->dacl = acl_of(sd, kMaxAces,
                      plain_ace(ACCESS_ALLOWED_ACE_TYPE, 0, SEC_FILE_ALL,
                                "S-1-5-21-1-2-3-1000"));
    security_ace *aces = sd->dacl->aces;
    // The last three entries are overwritten, which leaves 65,532 grants to a SID the token lacks.
    // If this inherit-only deny were applied, the read request below would fail too.
    aces[kMaxAces - 3] = plain_ace(ACCESS_DENIED_ACE_TYPE, INHERIT_ONLY_ACE,
                                   SEC_FILE_ALL, "S-1-1-0");
    aces[kMaxAces - 2] = plain_ace(ACCESS_DENIED_ACE_TYPE, 0,
                                   SEC_FILE_WRITE_DATA, "S-1-1-0");
    aces[kMaxAces - 1] =
        plain_ace(ACCESS_ALLOWED_ACE_TYPE, 0, SEC_FILE_ALL, "S-1-1-0");
    const dom_sid everyone = sid("S-1-1-0");
    const security_token token = {&everyone, 1, nullptr, 0, 0, nullptr,
                                  nullptr};
    // The deny just before the end covers write data alone, so read is still undecided there and
    // is granted by the last ACE.
    EXPECT_EQ(security_access_check(sd, &token, SEC_FILE_READ_DATA),
              (uint32_t)SEC_FILE_READ_DATA);
    // The last ACE would grant this, but the deny in front of it decides first.
    EXPECT_EQ(security_access_check(sd, &token, SEC_FILE_WRITE_DATA), 0u);
    EXPECT_EQ(security_access_check(sd, &token, SEC_FLAG_MAXIMUM_ALLOWED),
              (uint32_t)(SEC_FILE_ALL & ~SEC_FILE_WRITE_DATA));
}

// ---------------------------------------------------------------------
// Conditions of callback ACEs

struct Conditions {
    security_condition allow, deny;
    const security_descriptor *sd;
    // Lets the test show that the callback was really consulted, and that the result did not come
    // about without it.
    int calls = 0;
    bool wrong_descriptor = false;
};

security_condition decide(const void *arg, const security_descriptor *sd,
                          const security_ace *ace) {
    // The callback takes a const argument, yet it has to record its calls. Casting const away is
    // valid because the Conditions object in the test is not itself const.
    auto *c = static_cast<Conditions *>(const_cast<void *>(arg));
    c->calls++;
    // Accumulates with |=, so one call with a different descriptor stays recorded whatever later
    // calls pass.
    c->wrong_descriptor |= sd != c->sd;
    switch (ace->type) {
    case ACCESS_ALLOWED_CALLBACK_ACE_TYPE:
        return c->allow;
    case ACCESS_DENIED_CALLBACK_ACE_TYPE:
        return c->deny;
    default: /* an object callback ACE must never be asked about */
        // TRUE is the answer that would show up: if the object ACE were asked about and believed,
        // execute would be granted and the test's check for X would fail.
        return SECURITY_CONDITION_TRUE;
    }
}

TEST_F(Semantics, CallbackAcesApplyAsTheirConditionsDecide) {
    /* XD denies FW unless FALSE; XA grants FR only when TRUE; ZA (a file
     * has no object type) never grants FX; the plain allow after them
     * grants FW to whoever is not denied it first. */
    security_descriptor *sd =
        sddl("O:SYD:(D;;0x2;;;WD)(A;;0x1;;;WD)(A;;0x20;;;WD)(A;;0x2;;;WD)");
    // Types are set after parsing, with masks 0x2, 0x1, 0x20 and 0x2 in that order. The deny has
    // to stay ahead of the plain allow of the same bit, or it would have no effect.
    sd->dacl->aces[0].type = ACCESS_DENIED_CALLBACK_ACE_TYPE;
    sd->dacl->aces[1].type = ACCESS_ALLOWED_CALLBACK_ACE_TYPE;
    sd->dacl->aces[2].type = ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE;
    const dom_sid everyone = sid("S-1-1-0");

    constexpr auto F = SECURITY_CONDITION_FALSE, T = SECURITY_CONDITION_TRUE,
                   U = SECURITY_CONDITION_UNKNOWN;
    constexpr uint32_t R = SEC_FILE_READ_DATA, W = SEC_FILE_WRITE_DATA,
                       X = SEC_FILE_EXECUTE;
    // UNKNOWN always works against the caller. With allow UNKNOWN and deny FALSE, read is not
    // granted but write passes to the plain allow, giving W; with allow TRUE and deny UNKNOWN,
    // write is denied, giving R.
    const struct {
        security_condition allow, deny;
        uint32_t maximum; /* what a MAXIMUM_ALLOWED request gets */
    } cases[] = {
        {T, F, R | W}, {T, T, R}, {T, U, R}, {F, F, W}, {F, T, 0},
        {F, U, 0},     {U, F, W}, {U, T, 0}, {U, U, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "XA " << c.allow << ", XD " << c.deny);
        // Made afresh for each case, so calls starts at 0 and the check below speaks for this case
        // alone.
        Conditions conditions{c.allow, c.deny, sd};
        const security_token token = {&everyone, 1,        nullptr,    0,
                                      0,         &decide, &conditions};
        EXPECT_EQ(security_access_check(sd, &token, SEC_FLAG_MAXIMUM_ALLOWED),
                  c.maximum);
        EXPECT_EQ(security_access_check(sd, &token, R), c.maximum & R);
        EXPECT_EQ(security_access_check(sd, &token, W), c.maximum & W);
        // A specific request is all or nothing: with both conditions TRUE the maximum is R, and
        // asking for R | W yields 0, not R.
        EXPECT_EQ(security_access_check(sd, &token, R | W),
                  (c.maximum & (R | W)) == (R | W) ? R | W : 0);
        EXPECT_EQ(security_access_check(sd, &token, X), 0u);
        EXPECT_GT(conditions.calls, 0);
        EXPECT_FALSE(conditions.wrong_descriptor);
    }
    /* Without a callback every condition is UNKNOWN. */
    const security_token token = {&everyone, 1, nullptr, 0, 0, nullptr,
                                  nullptr};
    // The deny then applies and the callback allow does not, so neither write nor read remains, as
    // in the U, U row.
    EXPECT_EQ(security_access_check(sd, &token, SEC_FLAG_MAXIMUM_ALLOWED), 0u);
}

// ---------------------------------------------------------------------
// Problems

struct Stop {
    int after; /* refuse the after-th problem; 0: take them all */
    std::vector<std::string> seen;
};

bool take(void *arg, const char *problem) {
    auto *s = static_cast<Stop *>(arg);
    // Recorded before the decision, so the refused problem is in the list too: with after = 2, the
    // second call stores its text and returns false, leaving two entries.
    s->seen.push_back(problem);
    return s->after == 0 || (int)s->seen.size() < s->after;
}

TEST_F(Semantics, AProblemReportThatRefusesStopsTheCheck) {
    // The text supplies ACEs of the wrong kind for their list, an audit ACE in the DACL and an
    // allow in the SACL, and an allow ahead of a deny. The lines below add faults in the revision,
    // flags and mask.
    security_descriptor *sd =
        sddl("D:(A;;FA;;;WD)(D;;FA;;;BU)(AU;SA;FA;;;WD)S:(A;;FA;;;WD)");
    sd->revision = 2;
    sd->dacl->aces[0].flags |= 0x20;
    sd->dacl->aces[0].access_mask |= SEC_FLAG_MAXIMUM_ALLOWED;

    Stop all{0, {}};
    // True means that the report was never refused, not that the descriptor is free of problems.
    EXPECT_TRUE(security_descriptor_problems(sd, take, &all));
    /* Each of descriptor, DACL ACE, DACL and SACL says something. */
    ASSERT_GE(all.seen.size(), 5u);
    // Starts at 1, since 0 means no refusal, and includes the last problem: refusing that one must
    // also return false, although nothing is left to report.
    for (int after = 1; after <= (int)all.seen.size(); after++) {
        Stop some{after, {}};
        EXPECT_FALSE(security_descriptor_problems(sd, take, &some));
        // The exact count shows that nothing is reported after a refusal, and the loop below that
        // the problems come in the same order as in the full run.
        ASSERT_EQ(some.seen.size(), (size_t)after);
        for (size_t i = 0; i < some.seen.size(); i++)
            EXPECT_EQ(some.seen[i], all.seen[i]);
    }
}

} // namespace
