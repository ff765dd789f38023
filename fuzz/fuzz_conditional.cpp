/*
 * libFuzzer target of the conditional expressions and resource
 * attributes.  The first byte picks what the rest is:
 *
 *   0  a callback ACE's application data: checked, printed (and what
 *      prints and parses again prints the same from then on), evaluated
 *      against a token with claims of every type and a SACL of RA ACEs;
 *   1  an RA ACE's body: decoded, printed, parsed back and evaluated;
 *   2  condition text: parsed, and what parses prints, parses to the same
 *      bytes and evaluates.
 *
 * Every input must leave no block behind.  The data is copied into a
 * block of its exact size, so that AddressSanitizer sees any read past it.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "conditional.h"
#include "fuzz_check.h"
#include "memtree.h"
#include "security_types.h"

namespace {

// Names and string values are bare UTF-16LE bytes with no terminator, so sizeof gives the exact
// byte length that the claims below pass on, for example 10 for the five letters of "level".
const uint8_t u16_level[] = {'l', 0, 'e', 0, 'v', 0, 'e', 0, 'l', 0};
const uint8_t u16_title[] = {'T', 0, 'i', 0, 't', 0, 'l', 0, 'e', 0};
const uint8_t u16_x[] = {'x', 0};
const uint8_t u16_vp[] = {'V', 0, 'P', 0};
// Binary form of S-1-5-32-544: the last four bytes are little-endian, 0x20 + 2 * 256 = 544.
// evaluate() builds the same SID as a dom_sid.
const uint8_t sid_ba[] = {1, 2, 0, 0, 0, 0, 0, 5, 32, 0, 0, 0, 0x20, 2, 0, 0};

// A negative value is kept as its 64-bit two's complement pattern. The user claim reads it as
// INT64 -5, while the device claim of the same name uses the same entry as UINT64,
// 18446744073709551611.
const security_claim_value ints[] = {{(uint64_t)-5, nullptr, 0},
                                     {7, nullptr, 0}};
const security_claim_value strs[] = {{0, u16_vp, sizeof u16_vp},
                                     {0, u16_x, sizeof u16_x}};
const security_claim_value sids[] = {{0, sid_ba, sizeof sid_ba}};
const security_claim_value bools[] = {{1, nullptr, 0}};

// The last number of each claim is how many entries of its value array it uses, so it may not
// exceed the array: "Title" takes one of the two strings here and both of them in the local set.
// Names recur across the three sets with different types.
const security_claim user[] = {
    {u16_level, sizeof u16_level, CLAIM_TYPE_INT64, 0, ints, 2},
    {u16_title, sizeof u16_title, CLAIM_TYPE_STRING, 0, strs, 1},
    {u16_x, sizeof u16_x, CLAIM_TYPE_OCTET_STRING, 0, strs, 2},
};
const security_claim device[] = {
    {u16_x, sizeof u16_x, CLAIM_TYPE_SID, 0, sids, 1},
    {u16_level, sizeof u16_level, CLAIM_TYPE_UINT64, 0, ints, 1},
};
const security_claim local[] = {
    {u16_title, sizeof u16_title, CLAIM_TYPE_STRING, CLAIM_FLAG_CASE_SENSITIVE,
     strs, 2},
    {u16_x, sizeof u16_x, CLAIM_TYPE_BOOLEAN, 0, bools, 1},
};

// Everything passed to the evaluator lives on this stack frame or in static tables, so nothing
// needs freeing here. The descriptor is zero except for its SACL, which may be null.
enum security_condition evaluate(const security_ace *ace,
                                 security_acl *sacl) {
    dom_sid sids_[2] = {};
    sids_[0].revision = sids_[1].revision = 1;
    sids_[0].num_auths = 1;
    sids_[0].id_auth[5] = 1; /* S-1-1-0 */
    sids_[1].num_auths = 2;
    sids_[1].id_auth[5] = 5;
    // S-1-5-32-544, equal to the bytes of sid_ba in the device claims.
    sids_[1].sub_auths[0] = 32;
    sids_[1].sub_auths[1] = 544;
    const security_token token = {sids_, 2, sids_ + 1, 1, 0, nullptr,
                                  nullptr};
    // The counts 3, 2 and 2 are written by hand and must follow the lengths of the claim tables
    // above.
    const security_claims claims = {user, 3, device, 2, local, 2, sids_, 1};
    security_descriptor sd = {};
    sd.sacl = sacl;
    return security_condition_evaluate(&sd, &token, &claims, ace);
}

/* A SACL of one RA ACE with `body` (ACE arrays are memtree arrays). */
struct OneRa {
    security_acl acl = {};
    // Borrows the body: only the ACE array belongs to this object, so the bytes must outlive it.
    explicit OneRa(DATA_BLOB body) {
        acl.aces = static_cast<security_ace *>(memtree_array(
            nullptr, sizeof(security_ace), 1, SECURITY_ACES_NAME));
        if (acl.aces == nullptr)
            abort();
        acl.aces[0].type = SYSTEM_RESOURCE_ATTRIBUTE_ACE_TYPE;
        acl.aces[0].body = body;
        acl.num_aces = 1;
    }
    ~OneRa() { memtree_free(acl.aces, "fuzz"); }
    // A copy would share acl.aces and free it a second time.
    OneRa(const OneRa &) = delete;
    OneRa &operator=(const OneRa &) = delete;
};

// Returns a block without a parent, which the caller frees, or null when the bytes do not print.
// The reason is dropped.
char *format(const uint8_t *d, size_t n) {
    const char *why;
    return security_condition_format(nullptr, d, n, nullptr, &why);
}

/* Text that the printer gave: if it parses, its bytes print the same
 * text from then on. */
void check_stable(const char *text) {
    DATA_BLOB b = {};
    size_t pos = 0;
    text_error err;
    // Printed text is allowed not to parse. Nothing is freed on this path, so a parse that fails
    // must itself leave no block, or the count at the end of the run is off.
    if (security_condition_parse(nullptr, text, strlen(text), &pos, true,
                                 nullptr, &b, &err) != SDDL_OK)
        return;
    char *again = format(b.data, b.length);
    FUZZ_CHECK(again != nullptr, "what parsed does not print");
    DATA_BLOB b2 = {};
    pos = 0;
    FUZZ_CHECK(security_condition_parse(nullptr, again, strlen(again), &pos,
                                        true, nullptr, &b2,
                                        &err) == SDDL_OK,
               "printed text of parsed bytes does not parse");
    // The comparison is between the two parses, not with the input's own bytes, which may encode
    // the same text differently.
    FUZZ_CHECK(b2.length == b.length &&
                   memcmp(b2.data, b.data, b.length) == 0,
               "parse, print, parse changed the bytes");
    memtree_free(b2.data, "fuzz");
    memtree_free(again, "fuzz");
    memtree_free(b.data, "fuzz");
}

// Runs the checker, the printer and the evaluator over the same bytes and requires them to agree.
// The rule goes one way: malformed data must neither print nor give a value, but well-formed data
// may still fail to print or evaluate to unknown.
void application_data(const uint8_t *d, size_t n, security_acl *sacl) {
    const char *why = security_condition_check(d, n);
    char *text = format(d, n);
    FUZZ_CHECK(why == nullptr || text == nullptr,
               "malformed data printed");
    if (text != nullptr) {
        check_stable(text);
        memtree_free(text, "fuzz");
    }
    security_ace ace = {};
    // The length's parity picks the ACE type, so both kinds are reached without spending an input
    // byte: 16 bytes make an allowed ACE, 17 a denied one.
    ace.type = n % 2 ? ACCESS_DENIED_CALLBACK_ACE_TYPE
                     : ACCESS_ALLOWED_CALLBACK_ACE_TYPE;
    ace.body = DATA_BLOB{const_cast<uint8_t *>(d), n};
    const enum security_condition r = evaluate(&ace, sacl);
    FUZZ_CHECK(why == nullptr || r == SECURITY_CONDITION_UNKNOWN,
               "malformed data evaluated to a value");
}

void ra_body(uint8_t *d, size_t n) {
    DATA_BLOB body = {d, n};
    security_claim c;
    const char *why;
    // Only a successful decode hands over a values block; after a refusal c is not read.
    if (security_resource_attribute_decode(nullptr, &body, &c, &why))
        memtree_free(const_cast<security_claim_value *>(c.values), "fuzz");
    char *text = security_resource_attribute_format(nullptr, &body, &why);
    if (text != nullptr) {
        DATA_BLOB back = {};
        size_t pos = 0;
        text_error err;
        // The printed attribute may be refused by the parser, but whatever it accepts must print
        // again. The second text is not compared with the first.
        if (security_resource_attribute_parse(nullptr, text, strlen(text),
                                              &pos, nullptr, &back,
                                              &err) == SDDL_OK) {
            char *again =
                security_resource_attribute_format(nullptr, &back, &why);
            FUZZ_CHECK(again != nullptr, "a parsed attribute does not print");
            memtree_free(again, "fuzz");
            memtree_free(back.data, "fuzz");
        }
        memtree_free(text, "fuzz");
    }
    /* A condition naming the attribute, against this body. */
    static const uint8_t cond[] = {'a', 'r', 't', 'x', 0xfa, 2, 0, 0, 0,
                                   'x', 0, 0x87, 0, 0, 0, 0};
    // The SACL points into d, which the caller frees only after this function has returned and the
    // destructor has run.
    OneRa sacl(body);
    application_data(cond, sizeof cond, &sacl.acl);
}

void condition_text(const uint8_t *d, size_t n) {
    DATA_BLOB b = {};
    size_t pos = 0;
    text_error err;
    const char *s = reinterpret_cast<const char *>(d);
    // The text has no terminator, so its length bounds the parse. The parity of n varies the flag
    // here, while the reparse below passes true; both must give the same bytes.
    if (security_condition_parse(nullptr, s, n, &pos, n % 2 == 0, nullptr, &b,
                                 &err) != SDDL_OK) {
        // A position equal to n is valid: the error is then at the end of the text.
        FUZZ_CHECK(err.position <= n, "an error past the text");
        return;
    }
    FUZZ_CHECK(security_condition_check(b.data, b.length) == nullptr,
               "compiled bytes are malformed");
    char *text = format(b.data, b.length);
    FUZZ_CHECK(text != nullptr, "compiled bytes do not print");
    DATA_BLOB again = {};
    pos = 0;
    FUZZ_CHECK(security_condition_parse(nullptr, text, strlen(text), &pos,
                                        true, nullptr, &again,
                                        &err) == SDDL_OK,
               "printed text does not parse");
    FUZZ_CHECK(again.length == b.length &&
                   memcmp(again.data, b.data, b.length) == 0,
               "text, bytes, text, bytes changed the bytes");
    // Runs without a SACL, so the compiled condition is also evaluated where no resource
    // attributes exist.
    application_data(b.data, b.length, nullptr);
    memtree_free(again.data, "fuzz");
    memtree_free(text, "fuzz");
    memtree_free(b.data, "fuzz");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    // Later compared with the count at the end, rather than with zero, so blocks that were live
    // before this input do not matter.
    const size_t live = memtree_live_blocks();
    const size_t n = size - 1;
    // malloc(0) may return null, which would look like a failed allocation and skip the one-byte
    // inputs, where n is 0.
    auto *copy = static_cast<uint8_t *>(malloc(n ? n : 1));
    if (copy == nullptr)
        return 0;
    memcpy(copy, data + 1, n);
    // The remainder gives every first byte a meaning: 5 % 3 = 2 selects condition text.
    switch (data[0] % 3) {
    case 0: {
        /* RA ACEs the condition may name: "x" as INT64 -5 and 7. */
        static const uint8_t ra[] = {
            0x14, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0,
            0x18, 0, 0, 0, 'x', 0, 0, 0, 0xfb, 0xff, 0xff, 0xff,
            0xff, 0xff, 0xff, 0xff};
        // The braces of this case end the SACL's life before the block count is checked below.
        OneRa sacl(DATA_BLOB{const_cast<uint8_t *>(ra), sizeof ra});
        application_data(copy, n, &sacl.acl);
        break;
    }
    case 1:
        ra_body(copy, n);
        break;
    default:
        condition_text(copy, n);
    }
    free(copy);
    FUZZ_CHECK(memtree_live_blocks() == live, "blocks left behind");
    return 0;
}
