/*
 * The security records' codec: the self-relative bytes checked against
 * the layout of MS-DTYP 2.4.6 byte for byte, hostile descriptors refused
 * without allocating for them, round trips through the fuzz entry, and
 * SDDL under allocation failure.  Every test checks that the live block
 * count is back where it started.
 */
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "memtree.h"
#include "sddl.h"
#include "security_round_trip.h"
#include "security_types.h"
#include "wire_vectors.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Each test gets a fresh context, and the helpers hang their results under it, so tests rarely
// free anything themselves. Blocks allocated with a null parent lie outside that tree and must be
// freed by the test, or the count in TearDown is off.
class Security : public ::testing::Test {
  protected:
    // The count is taken before the context is created, so the context itself has to be gone again
    // for TearDown's comparison to hold.
    void SetUp() override {
        memtree_fail_after(0);
        blocks0_ = memtree_live_blocks();
        ctx_ = memtree_new(nullptr, "test");
    }
    // Freeing the context comes before the count, since records from sddl() and decode() are still
    // alive until then. Disarming the failure counter keeps a test that stopped early from
    // affecting later allocations.
    void TearDown() override {
        memtree_free(ctx_, "test");
        memtree_fail_after(0);
        EXPECT_EQ(memtree_live_blocks(), blocks0_) << "blocks left behind";
    }

    // Uses EXPECT because gtest's ASSERT macros need a function returning void. A failed parse is
    // therefore recorded but still returns, and callers that go on to use the record check it for
    // null first.
    security_descriptor *sddl(const char *text,
                              const dom_sid *domain = nullptr) {
        security_descriptor *sd = nullptr;
        text_error err{};
        EXPECT_EQ(sddl_parse(ctx_, text, strlen(text), domain, &sd, &err),
                  SDDL_OK)
            << text << ": position " << err.position << ", expected "
            << (err.expected ? err.expected : "");
        // The record belongs to ctx_ and is not freed by the caller.
        return sd;
    }

    // On success the bytes are copied out and the pushed blob is freed at once, so a call leaves
    // no blob behind. On failure *out is not touched and keeps whatever an earlier call put there.
    ndr_err_code encode(const security_descriptor *sd, Bytes *out) {
        DATA_BLOB blob;
        ndr_err_code err = ndr_push_struct_blob(
            &blob, ctx_, sd, security_descriptor_push_selfrel);
        if (err == NDR_ERR_SUCCESS) {
            out->assign(blob.data, blob.data + blob.length);
            memtree_free(blob.data, "test");
        }
        return err;
    }

    /// Decode all of `in` into a new record under the test's context.
    ndr_err_code decode(const Bytes &in, security_descriptor **out) {
        // This is allocation 1 of any decode, made before the input is looked at. Tests that arm
        // memtree_fail_after, or compare live blocks with before + 1, count on exactly this one
        // block.
        auto *sd = static_cast<security_descriptor *>(memtree_zero(
            ctx_, sizeof(security_descriptor), "struct security_descriptor"));
        // The blob borrows the vector's bytes. The cast is there because the blob's data pointer
        // is not const.
        const DATA_BLOB blob = {const_cast<uint8_t *>(in.data()), in.size()};
        ndr_err_code err = ndr_pull_struct_blob_all(
            &blob, sd, sd, security_descriptor_pull_selfrel);
        *out = sd;
        // *out is set on failure too, so a test can look at the record after a refusal and see
        // that no part was left attached.
        return err;
    }

    // A null text becomes an empty string, so a failed print shows up as a failed search in the
    // caller instead of a crash in the std::string constructor.
    std::string print(const security_descriptor *sd) {
        char *text = ndr_print_struct_string(ctx_, security_descriptor_print,
                                             "sd", sd);
        std::string s = text ? text : "";
        memtree_free(text, "test");
        return s;
    }

    size_t blocks0_ = 0;
    void *ctx_ = nullptr;
};

/* Little-endian helpers for writing expected bytes. */
void le16(Bytes &b, uint16_t v) {
    b.push_back((uint8_t)v);
    b.push_back((uint8_t)(v >> 8));
}
// Lowest byte first: 0x001f01ff is written as ff 01 1f 00.
void le32(Bytes &b, uint32_t v) {
    for (int i = 0; i < 4; i++)
        b.push_back((uint8_t)(v >> (8 * i)));
}
void append(Bytes &b, const Bytes &more) {
    b.insert(b.end(), more.begin(), more.end());
}
// The fixed part is 1 + 1 + 2 + 4 * 4 = 20 bytes, so the first part behind it sits at offset 20.
// Offsets count from the start of the descriptor, and 0 stands for an absent part. The values are
// written unchecked, which lets the malformed cases pass offsets that lead nowhere.
Bytes header(uint16_t control, uint32_t owner, uint32_t group, uint32_t sacl,
             uint32_t dacl, uint8_t revision = 1, uint8_t sbz1 = 0) {
    Bytes b = {revision, sbz1};
    le16(b, control);
    le32(b, owner);
    le32(b, group);
    le32(b, sacl);
    le32(b, dacl);
    return b;
}
/// S-1-<auth>-<subs>: revision, count, 6-byte big-endian authority, subs.
Bytes sid(uint8_t auth, std::vector<uint32_t> subs) {
    // Sets just the last authority byte, so authorities above 255 cannot be built here. The length
    // is 8 + 4 * subs: sid(5, {18}) takes 12 bytes and sid(5, {32, 544}) takes 16. The offsets
    // written out in the tests rely on these sizes.
    Bytes b = {1, (uint8_t)subs.size(), 0, 0, 0, 0, 0, auth};
    for (uint32_t s : subs)
        le32(b, s);
    return b;
}
// The size field covers the 8-byte header, the ACEs and the slack, which is filled with zeros. The
// count is taken as given and not derived from the ACEs, so a test can claim more entries than it
// supplies.
Bytes acl(uint8_t revision, uint16_t count, const Bytes &aces,
          uint16_t slack = 0) {
    Bytes b = {revision, 0};
    le16(b, (uint16_t)(8 + aces.size() + slack));
    le16(b, count);
    le16(b, 0);
    append(b, aces);
    b.resize(b.size() + slack);
    return b;
}
// The size field includes the 4-byte ACE header. No padding is added, so a 6-byte body gives an
// ACE of 10 bytes.
Bytes ace(uint8_t type, uint8_t flags, const Bytes &body) {
    Bytes b = {type, flags};
    le16(b, (uint16_t)(4 + body.size()));
    append(b, body);
    return b;
}
// With the ACE header in front, the mask starts 4 bytes and the trustee 8 bytes into the ACE.
Bytes plain_body(uint32_t mask, const Bytes &trustee) {
    Bytes b;
    le32(b, mask);
    append(b, trustee);
    return b;
}

// ---------------------------------------------------------------------
// The bytes, as MS-DTYP lays them out

TEST_F(Security, SelfRelativeBytesFollowTheLayout) {
    /* bf967a86-0de6-11d0-a285-00aa003049e2: the first three fields
     * little-endian, the last eight bytes as written. */
    const Bytes guid1 = {0x86, 0x7a, 0x96, 0xbf, 0xe6, 0x0d, 0xd0, 0x11,
                         0xa2, 0x85, 0x00, 0xaa, 0x00, 0x30, 0x49, 0xe2};
    const Bytes guid2 = {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
                         0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    // Body of the object ACE: mask, flags saying which GUIDs follow, the GUIDs in that order, then
    // the trustee S-1-5-11. That is 4 + 4 + 16 + 16 + 12 = 52 bytes. The mask 0x30 is RP (0x10)
    // together with WP (0x20) in the SDDL below.
    Bytes object_body;
    le32(object_body, 0x30);
    le32(object_body, ACE_OBJECT_TYPE_PRESENT |
                          ACE_INHERITED_OBJECT_TYPE_PRESENT);
    append(object_body, guid1);
    append(object_body, guid2);
    append(object_body, sid(5, {11}));

    struct Case {
        const char *sddl;
        Bytes bytes;
    };
    const Bytes ba = sid(5, {32, 544}), sy = sid(5, {18});
    /* The descriptors of the wire vectors (tests/vectors), and one with
     * every part built here. */
    std::vector<Case> cases;
    for (const WireVector &v : wire_vectors())
        if (v.record == "security_descriptor" && v.has_sddl)
            cases.push_back({v.sddl.c_str(), v.bytes});
    // Keeps the test from passing on little more than its own descriptor if the vectors fail to
    // load or lose their SDDL.
    ASSERT_GE(cases.size(), 4u);
    {
        /* Owner, group, SACL, DACL in that order; flags in the control. */
        Bytes sacl = acl(ACL_REVISION, 1,
                         ace(SYSTEM_AUDIT_ACE_TYPE, 0xc0,
                             plain_body(0x10000000, sid(1, {0}))));
        // The object ACE is the reason for ACL_REVISION_DS here, while the SACL with its plain
        // audit ACE stays at ACL_REVISION.
        Bytes dacl = acl(
            ACL_REVISION_DS, 2,
            [&] {
                // 0x13 is OI (0x01), CI (0x02) and ID (0x10), matching OICIID in the text.
                Bytes a = ace(ACCESS_ALLOWED_ACE_TYPE, 0x13,
                              plain_body(0x001f01ff, sy));
                append(a, ace(ACCESS_ALLOWED_OBJECT_ACE_TYPE, 0x02,
                              object_body));
                return a;
            }());
        // 0x1000 and 0x0400 come from D:PAI, 0x0800 from S:AI, 0x0004 and 0x0010 mark the DACL and
        // SACL as present, and 0x8000 marks the self-relative form. The owner takes 16 bytes, so
        // the SACL starts at 36. It is 8 + 20 = 28 bytes long, which puts the DACL at 64. The
        // group offset stays 0 because the text has no G: part.
        Bytes b = header(0x8000 | 0x1000 | 0x0400 | 0x0010 | 0x0004 | 0x0800,
                         20, 0, 20 + 16, 20 + 16 + (uint32_t)sacl.size());
        append(b, ba);
        append(b, sacl);
        append(b, dacl);
        cases.push_back(
            {"O:BAD:PAI(A;OICIID;FA;;;SY)"
             "(OA;CI;RPWP;bf967a86-0de6-11d0-a285-00aa003049e2;"
             "00112233-4455-6677-8899-aabbccddeeff;AU)S:AI(AU;SAFA;GA;;;WD)",
             b});
    }
    // Each direction is held against the fixed bytes on its own: the parsed text must encode to
    // them, and they must decode to the parsed record. A plain round trip would miss an error made
    // the same way in both encoder and decoder.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sddl);
        security_descriptor *sd = sddl(c.sddl);
        ASSERT_NE(sd, nullptr);
        Bytes got;
        ASSERT_EQ(encode(sd, &got), NDR_ERR_SUCCESS);
        EXPECT_EQ(got, c.bytes);
        security_descriptor *back;
        ASSERT_EQ(decode(c.bytes, &back), NDR_ERR_SUCCESS);
        EXPECT_TRUE(security_descriptor_equal(sd, back));
    }
}

TEST_F(Security, AceTypesOutsideTheModelKeepTheirBody) {
    /* A compound ACE and a type unknown to the module keep their bodies;
     * a callback ACE keeps its application data after the trustee. */
    Bytes aces = ace(ACCESS_ALLOWED_COMPOUND_ACE_TYPE, 0, {1, 2, 3, 4, 5, 6});
    append(aces, ace(0x42, 0x01, {}));
    // The application data has no length of its own: it is whatever the ACE size leaves after the
    // mask and the 12-byte trustee, here six bytes including the two zeros.
    Bytes callback = plain_body(0x1, sid(5, {18}));
    append(callback, {'a', 'r', 't', 'x', 0, 0});
    append(aces, ace(ACCESS_ALLOWED_CALLBACK_ACE_TYPE, 0, callback));
    Bytes in = header(0x8004, 0, 0, 0, 20);
    append(in, acl(ACL_REVISION, 3, aces));

    security_descriptor *sd;
    ASSERT_EQ(decode(in, &sd), NDR_ERR_SUCCESS);
    ASSERT_NE(sd->dacl, nullptr);
    ASSERT_EQ(sd->dacl->num_aces, 3u);
    const security_ace *a = sd->dacl->aces;
    EXPECT_EQ(Bytes(a[0].body.data, a[0].body.data + a[0].body.length),
              (Bytes{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(a[1].body.length, 0u);
    EXPECT_EQ(a[2].access_mask, 1u);
    EXPECT_EQ(a[2].trustee.sub_auths[0], 18u);
    // Compares the four letters alone; the two zero bytes behind them are covered by the
    // comparison of the whole encoding further down.
    EXPECT_EQ(std::string(a[2].body.data, a[2].body.data + 4), "artx");

    Bytes out;
    ASSERT_EQ(encode(sd, &out), NDR_ERR_SUCCESS);
    EXPECT_EQ(out, in);
    EXPECT_NE(print(sd).find("body : DATA_BLOB length=6: 010203040506"),
              std::string::npos);

    /* SDDL has no form for them. */
    sddl_format_error ferr;
    // Formatting has to fail because of the content and say where. The index counts from 0, so ace
    // 0 is the compound ACE, the first one without a text form.
    EXPECT_EQ(sddl_format(ctx_, sd, nullptr, &ferr), nullptr);
    EXPECT_FALSE(ferr.no_memory);
    EXPECT_STREQ(ferr.acl, "DACL");
    EXPECT_EQ(ferr.ace, 0u);
}

TEST_F(Security, DecodingAcceptsAnyPartOrderGapsAndSlack) {
    /* DACL first, a gap, then the owner; 4 bytes of slack in the ACL;
     * an RM control byte with its bit set.  Re-encoding is canonical. */
    Bytes dacl = acl(ACL_REVISION, 1,
                     ace(ACCESS_DENIED_ACE_TYPE, 0, plain_body(2, sid(1, {0}))),
                     4);
    // The ACL is 8 + 20 + 4 = 32 bytes, so with the 4-byte gap the owner lands at 20 + 32 + 4 =
    // 56. The control bit 0x4000 is what permits the nonzero sbz1 of 0x5a.
    Bytes in = header(0x8000 | 0x4000 | 0x0004, 20 + (uint32_t)dacl.size() + 4,
                      0, 0, 20, 1, 0x5a);
    append(in, dacl);
    append(in, {0xee, 0xee, 0xee, 0xee});
    append(in, sid(5, {18}));
    security_descriptor *sd;
    ASSERT_EQ(decode(in, &sd), NDR_ERR_SUCCESS);
    EXPECT_EQ(sd->sbz1, 0x5a);
    EXPECT_EQ(sd->type, 0xc004);

    Bytes out;
    ASSERT_EQ(encode(sd, &out), NDR_ERR_SUCCESS);
    // In canonical form the owner moves to 20 and its 12 bytes put the DACL at 32. Gap and slack
    // are gone and the ACL size shrinks to 28, while the control bits and sbz1 are kept.
    Bytes want = header(0xc004, 20, 0, 0, 32, 1, 0x5a);
    append(want, sid(5, {18}));
    append(want,
           acl(ACL_REVISION, 1,
               ace(ACCESS_DENIED_ACE_TYPE, 0, plain_body(2, sid(1, {0})))));
    EXPECT_EQ(out, want);
    EXPECT_EQ(security_descriptor_fuzz_one(in.data(), in.size()),
              SECURITY_FUZZ_OK);
}

// ---------------------------------------------------------------------
// Hostile descriptors

TEST_F(Security, MalformedDescriptorsAreRefusedWithoutAllocating) {
    const Bytes allow = ace(ACCESS_ALLOWED_ACE_TYPE, 0,
                            plain_body(1, sid(5, {18})));
    auto with_dacl = [](const Bytes &acl_bytes) {
        Bytes b = header(0x8004, 0, 0, 0, 20);
        append(b, acl_bytes);
        return b;
    };
    auto with_owner = [](const Bytes &sid_bytes) {
        Bytes b = header(0x8000, 20, 0, 0, 0);
        append(b, sid_bytes);
        return b;
    };
    // The count is patched to 16 and the buffer grown to hold all sixteen values, so the refusal
    // must come from the limit of 15 and not from running out of bytes.
    Bytes sid16 = sid(5, {});
    sid16[1] = 16;
    sid16.resize(8 + 64);
    Bytes acl_sbz1 = acl(ACL_REVISION, 0, {});
    acl_sbz1[1] = 1;
    Bytes acl_sbz2 = acl(ACL_REVISION, 0, {});
    acl_sbz2[6] = 1;
    // An empty ACL has size 8, stored low byte first at offset 2. Writing 7 makes it smaller than
    // its own header, and writing 9 below makes it reach one byte past the end of the input.
    Bytes acl_small = acl(ACL_REVISION, 0, {});
    acl_small[2] = 7;
    Bytes acl_big = acl(ACL_REVISION, 0, {});
    acl_big[2] = 9;
    // The size is at offset 2 of the ACE. Here it becomes 3, less than the 4-byte header; ace_big
    // claims 21 bytes where the ACL holds 20.
    Bytes ace_small = allow;
    ace_small[2] = 3;
    ace_small[3] = 0;
    Bytes ace_big = allow;
    ace_big[2] = (uint8_t)(allow.size() + 1);
    // The flags promise a GUID of 16 bytes, but just the 12 bytes of the trustee follow.
    Bytes object_no_guid;
    le32(object_no_guid, 1);
    le32(object_no_guid, ACE_OBJECT_TYPE_PRESENT);
    append(object_no_guid, sid(5, {18}));

    struct Case {
        const char *what;
        Bytes bytes;
    };
    const std::vector<Case> cases = {
        {"empty", {}},
        {"short header", Bytes(19, 0)},
        {"self-relative bit clear", header(0x0000, 0, 0, 0, 0)},
        {"sbz1 without RM control", header(0x8000, 0, 0, 0, 0, 1, 1)},
        {"offset into the header", header(0x8000, 19, 0, 0, 0)},
        {"offset past the end", header(0x8000, 20, 0, 0, 0)},
        {"owner cut short", [&] {
             Bytes b = with_owner(sid(5, {18}));
             b.pop_back();
             return b;
         }()},
        {"16 sub-authorities", with_owner(sid16)},
        {"ACL header cut short", [&] {
             Bytes b = with_dacl(acl(ACL_REVISION, 0, {}));
             b.pop_back();
             return b;
         }()},
        {"ACL sbz1", with_dacl(acl_sbz1)},
        {"ACL sbz2", with_dacl(acl_sbz2)},
        {"ACL size below its header", with_dacl(acl_small)},
        {"ACL size past the end", with_dacl(acl_big)},
        /* The maximal count with nothing behind it. */
        {"65535 ACEs in 8 bytes", with_dacl(acl(ACL_REVISION, 0xffff, {}))},
        {"more ACEs than the ACL holds",
         with_dacl(acl(ACL_REVISION, 2, allow))},
        {"ACE size below its header",
         with_dacl(acl(ACL_REVISION, 1, ace_small))},
        {"ACE size past the ACL", with_dacl(acl(ACL_REVISION, 1, ace_big))},
        {"ACE without its trustee",
         with_dacl(acl(ACL_REVISION, 1,
                       ace(ACCESS_ALLOWED_ACE_TYPE, 0, {1, 0, 0, 0})))},
        {"ACE without its mask",
         with_dacl(acl(ACL_REVISION, 1, ace(SYSTEM_AUDIT_ACE_TYPE, 0, {1})))},
        /* One ACL's bytes read twice would decode its ACEs twice. */
        {"SACL and DACL share their bytes", [&] {
             // 0x8014 marks both ACLs as present, and both offsets are 20.
             Bytes b = header(0x8014, 0, 0, 20, 20);
             append(b, acl(ACL_REVISION, 1, allow));
             return b;
         }()},
        {"owner inside the DACL", [&] {
             // 20 for the descriptor header, 8 for the ACL header, 4 for the ACE header and 4 for
             // the mask make 36. The bytes there form a valid SID, so the overlap is the sole
             // reason to refuse.
             Bytes b = header(0x8004, 36, 0, 0, 20); /* the trustee */
             append(b, acl(ACL_REVISION, 1, allow));
             return b;
         }()},
        {"object ACE without room for its GUID",
         with_dacl(acl(ACL_REVISION_DS, 1,
                       ace(ACCESS_ALLOWED_OBJECT_ACE_TYPE, 0,
                           object_no_guid)))},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Taken inside the loop because the record of each refused case stays under ctx_ until
        // TearDown, so the count grows by one per case.
        const size_t before = memtree_live_blocks();
        security_descriptor *sd;
        /* Armed to fail the first allocation: a refusal must come before
         * anything is allocated for what the header claims. */
        memtree_fail_after(2);
        // The record uses up allocation 1, so the armed failure would hit the first allocation
        // made by the decoder itself. An attempt to allocate would come back as NDR_ERR_ALLOC, so
        // getting NDR_ERR_DESCRIPTOR shows that the checks ran first.
        EXPECT_EQ(decode(c.bytes, &sd), NDR_ERR_DESCRIPTOR);
        memtree_fail_after(0);
        EXPECT_EQ(sd->owner_sid, nullptr);
        EXPECT_EQ(sd->dacl, nullptr);
        EXPECT_EQ(memtree_live_blocks(), before + 1); /* the record itself */
        EXPECT_EQ(security_descriptor_fuzz_one(c.bytes.data(), c.bytes.size()),
                  SECURITY_FUZZ_REFUSED);
    }
}

TEST_F(Security, AFailedDecodeLeavesNothingBehind) {
    /* The owner and group decode, then the DACL fails: their blocks go. */
    Bytes in = header(0x8004, 20, 32, 0, 44);
    append(in, sid(5, {18}));
    append(in, sid(5, {18}));
    append(in, acl(ACL_REVISION, 1, ace(ACCESS_ALLOWED_ACE_TYPE, 0, {1})));
    const size_t before = memtree_live_blocks();
    security_descriptor *sd;
    EXPECT_EQ(decode(in, &sd), NDR_ERR_DESCRIPTOR);
    EXPECT_EQ(memtree_live_blocks(), before + 1);
    // The pointer must be cleared along with the block, otherwise the record would still refer to
    // freed memory.
    EXPECT_EQ(sd->owner_sid, nullptr);
}

TEST_F(Security, MutationsOfADescriptorNeverBreakTheRoundTrip) {
    /* Every truncation and every single-byte change of a descriptor with
     * every kind of part: each is refused or round-trips. */
    security_descriptor *sd = sddl(
        "O:S-1-5-21-1-2-3-500G:SYD:PAI(A;OICI;FA;;;SY)(D;;0x1;;;WD)"
        "(OA;CI;RPWP;bf967a86-0de6-11d0-a285-00aa003049e2;;AU)"
        "S:(AU;SA;GA;;;WD)(ML;;NW;;;HI)");
    Bytes base;
    ASSERT_EQ(encode(sd, &base), NDR_ERR_SUCCESS);
    size_t accepted = 0;
    // The bound is inclusive, so the run starts with empty input and ends with the untouched
    // descriptor.
    for (size_t n = 0; n <= base.size(); n++) {
        ASSERT_NE(security_descriptor_fuzz_one(base.data(), n),
                  SECURITY_FUZZ_MISMATCH)
            << "truncated to " << n;
    }
    // 0x0f and 0x10 lie on either side of the limit of 15 sub-authorities. Where a value equals
    // the byte already there, the input is unchanged and simply round-trips.
    const uint8_t values[] = {0x00, 0x01, 0x04, 0x0f, 0x10, 0x13, 0x7f, 0xff};
    for (size_t i = 0; i < base.size(); i++) {
        for (uint8_t v : values) {
            Bytes m = base;
            m[i] = v;
            enum security_fuzz_result r =
                security_descriptor_fuzz_one(m.data(), m.size());
            ASSERT_NE(r, SECURITY_FUZZ_MISMATCH)
                << "byte " << i << " = " << (int)v;
            accepted += r == SECURITY_FUZZ_OK;
        }
    }
    // There are eight attempts per byte, so more than one in eight must be accepted. Without this
    // a decoder that refused everything would pass the loops above.
    EXPECT_GT(accepted, base.size()); /* mutations of values mostly decode */
}

// ---------------------------------------------------------------------
// Encoding refusals

TEST_F(Security, EncodingRefusesWhatCannotBeWrittenOrReadBack) {
    struct Case {
        const char *what;
        // A plain function pointer, so the lambdas cannot capture anything. The context is passed
        // in for the cases that need to allocate a replacement.
        void (*spoil)(security_descriptor *, void *ctx);
        ndr_err_code err;
    };
    const Case cases[] = {
        {"sbz1 without RM control",
         [](security_descriptor *sd, void *) { sd->sbz1 = 1; },
         NDR_ERR_DESCRIPTOR},
        {"16 sub-authorities",
         [](security_descriptor *sd, void *) { sd->owner_sid->num_auths = 16; },
         NDR_ERR_DESCRIPTOR},
        {"trustee with 16 sub-authorities",
         [](security_descriptor *sd, void *) {
             sd->dacl->aces[0].trustee.num_auths = 16;
         },
         NDR_ERR_DESCRIPTOR},
        {"count beyond the array",
         [](security_descriptor *sd, void *) { sd->dacl->num_aces = 2; },
         NDR_ERR_LENGTH},
        {"owner pointing at another record",
         [](security_descriptor *sd, void *ctx) {
             // The block has the right size for a dom_sid and differs just in its name, so the
             // encoder has to go by the recorded name to notice it.
             sd->owner_sid = static_cast<dom_sid *>(
                 memtree_zero(ctx, sizeof(dom_sid), "struct other"));
         },
         NDR_ERR_RECORD_CLASS},
        {"DACL pointing at a SID",
         [](security_descriptor *sd, void *) {
             sd->dacl = reinterpret_cast<security_acl *>(sd->owner_sid);
         },
         NDR_ERR_RECORD_CLASS},
        {"ACE larger than 65535 bytes",
         [](security_descriptor *sd, void *ctx) {
             DATA_BLOB &b = sd->dacl->aces[0].body;
             // 65517 bytes of body, with 4 for the header, 4 for the mask and 12 for the trustee,
             // make an ACE of 65537 bytes, more than its 16-bit size field can hold.
             b.length = 65536 - 4 - 4 - 12 + 1;
             b.data = static_cast<uint8_t *>(
                 memtree_zero(ctx, b.length, "body"));
         },
         NDR_ERR_RANGE},
        {"ACL larger than 65535 bytes",
         [](security_descriptor *sd, void *ctx) {
             DATA_BLOB &b = sd->dacl->aces[0].body;
             // 65515 bytes make an ACE of exactly 65535, which still fits its own size field. The
             // 8-byte ACL header brings the total to 65543, so it is the ACL's size that
             // overflows.
             b.length = 65535 - 4 - 4 - 12;
             b.data = static_cast<uint8_t *>(
                 memtree_zero(ctx, b.length, "body"));
         },
         NDR_ERR_RANGE},
        {"body length without data",
         [](security_descriptor *sd, void *) {
             sd->dacl->aces[0].body = DATA_BLOB{nullptr, 4};
         },
         NDR_ERR_BLOB},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        security_descriptor *sd = sddl("O:BAD:(A;;GA;;;SY)");
        ASSERT_NE(sd, nullptr);
        Bytes out;
        // Encoding once before the damage shows that the descriptor was good, so the error
        // afterwards is due to spoil. Each case parses a new descriptor because spoil changes it
        // for good.
        ASSERT_EQ(encode(sd, &out), NDR_ERR_SUCCESS);
        c.spoil(sd, ctx_);
        EXPECT_EQ(encode(sd, &out), c.err);
    }
}

// ---------------------------------------------------------------------
// Text forms

TEST_F(Security, SidTextRoundTripsAndNamesTheFault) {
    struct Case {
        const char *text;
        const char *canonical; /* NULL: refused */
        size_t position;
    };
    // Authorities below 2^32 print in decimal, so 0x5 becomes 5; from 4294967296 up they print as
    // twelve hex digits, to the maximum of 2^48 - 1. A number out of range is reported at its
    // first digit, as with position 4 for 281474976710656. A sixteenth sub-authority, or a dash
    // with no number after it, is reported at that dash: 41 is the one before 16.
    const Case cases[] = {
        {"S-1-5-21-1-2-3", "S-1-5-21-1-2-3", 0},
        {"S-0-0", "S-0-0", 0},
        {"S-1-5", "S-1-5", 0},
        {"S-255-4294967295-4294967295", "S-255-4294967295-4294967295", 0},
        {"S-1-4294967296", "S-1-0x000100000000", 0},
        {"S-1-0x000100000000", "S-1-0x000100000000", 0},
        {"S-1-0x5-1", "S-1-5-1", 0},
        {"S-1-281474976710655", "S-1-0xFFFFFFFFFFFF", 0},
        {"S-1-1-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15",
         "S-1-1-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15", 0},
        {"S-1-1-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16", nullptr, 41},
        {"S-1-281474976710656", nullptr, 4},
        {"S-1-0x1000000000000", nullptr, 4},
        {"S-1-5-4294967296", nullptr, 6},
        {"S-256-5", nullptr, 2},
        {"s-1-5", nullptr, 0},
        {"S-1", nullptr, 3},
        {"S-1-", nullptr, 4},
        {"S-1-5-", nullptr, 5},
        {"S-1-5-x", nullptr, 5},
        {"S-1-0x", nullptr, 6},
        {"", nullptr, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        dom_sid s;
        text_error err{};
        bool ok = dom_sid_parse(c.text, strlen(c.text), &s, &err);
        ASSERT_EQ(ok, c.canonical != nullptr) << err.expected;
        if (ok) {
            char buf[DOM_SID_STR_SIZE];
            // The returned length leaves out the terminating zero, as strlen does.
            EXPECT_EQ(dom_sid_string(&s, buf), strlen(c.canonical));
            EXPECT_STREQ(buf, c.canonical);
        } else {
            EXPECT_EQ(err.position, c.position) << err.expected;
        }
    }
}

TEST_F(Security, GuidTextIsTheFieldForm) {
    GUID g;
    // Upper-case digits are accepted on input, but the text written back below is all lower case.
    ASSERT_TRUE(guid_parse("BF967A86-0de6-11d0-a285-00aa003049e2", 36, &g));
    EXPECT_EQ(g.time_low, 0xbf967a86u);
    EXPECT_EQ(g.time_mid, 0x0de6u);
    char text[GUID_STR_LEN + 1];
    guid_string(&g, text);
    EXPECT_STREQ(text, "bf967a86-0de6-11d0-a285-00aa003049e2");
    // In turn: one character short, one too many, a wrong separator, a digit that is not hex, and
    // braces in place of the outer digits. The last three are 36 characters long, so the length
    // alone does not give them away.
    for (const char *bad : {"bf967a86-0de6-11d0-a285-00aa003049e",
                            "bf967a86-0de6-11d0-a285-00aa003049e2a",
                            "bf967a86+0de6-11d0-a285-00aa003049e2",
                            "bf967a86-0de6-11d0-a285-00aa003049g2",
                            "{f967a86-0de6-11d0-a285-00aa003049e}"})
        EXPECT_FALSE(guid_parse(bad, strlen(bad), &g)) << bad;
}

TEST_F(Security, SddlSurvivesAllocationFailureAtEveryStep) {
    const char *text =
        "O:BAG:SYD:PAI(A;OICI;FA;;;SY)(A;;GR;;;WD)S:(AU;FA;GA;;;WD)";
    bool completed = false;
    // Fails allocation 1, then 2, and so on until a parse gets through with fewer allocations than
    // the armed number. That way each allocation fails once without the test knowing how many
    // there are; the bound of 100 stops a parser that never succeeds.
    for (long n = 1; !completed; n++) {
        ASSERT_LT(n, 100);
        const size_t before = memtree_live_blocks();
        security_descriptor *sd = nullptr;
        text_error err;
        memtree_fail_after(n);
        // The null parent means that nothing else would clean up after a failed parse, so a block
        // it forgot shows in the count right below.
        enum sddl_result r =
            sddl_parse(nullptr, text, strlen(text), nullptr, &sd, &err);
        memtree_fail_after(0);
        if (r == SDDL_NO_MEMORY) {
            EXPECT_EQ(memtree_live_blocks(), before);
            continue;
        }
        ASSERT_EQ(r, SDDL_OK);
        completed = true;
        // The same scheme for formatting, on the record just parsed. The input is already in
        // canonical form, so the first successful output must equal it exactly.
        for (long m = 1;; m++) {
            sddl_format_error ferr;
            memtree_fail_after(m);
            char *out = sddl_format(nullptr, sd, nullptr, &ferr);
            memtree_fail_after(0);
            if (out != nullptr) {
                EXPECT_STREQ(out, text);
                memtree_free(out, "test");
                break;
            }
            EXPECT_TRUE(ferr.no_memory);
        }
        /* Decoding too: each failure is NDR_ERR_ALLOC and leaves nothing. */
        Bytes bytes;
        ASSERT_EQ(encode(sd, &bytes), NDR_ERR_SUCCESS);
        for (long m = 1;; m++) {
            const size_t at = memtree_live_blocks();
            security_descriptor *back;
            // With m = 1 the second allocation fails, which is the first one made by the decoder.
            // Failing allocation 1 would leave decode() without a record to fill.
            memtree_fail_after(m + 1); /* the record itself is allocation 1 */
            ndr_err_code e = decode(bytes, &back);
            memtree_fail_after(0);
            if (e == NDR_ERR_SUCCESS) {
                EXPECT_TRUE(security_descriptor_equal(sd, back));
                break;
            }
            EXPECT_EQ(e, NDR_ERR_ALLOC);
            // The one extra block is the empty record, which stays under ctx_ until TearDown.
            EXPECT_EQ(memtree_live_blocks(), at + 1);
        }
        // This record has no parent, so freeing ctx_ would not release it and the count in
        // TearDown would come out too high.
        memtree_free(sd, "test");
    }
}

} // namespace
