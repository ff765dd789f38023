/*
 * The record codecs: the two worked examples byte for byte, round trips
 * of the nine records, hostile input, refused pushes and printing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ndr_security.h"
#include "ndr_test_support.h"
#include "ndr_xattr.h"
#include "ndr_xattr_layout.h"
#include "sddl.h"
#include "wire_vectors.h"

namespace {

// The name given to a block is its record class: the encoder and the printer compare it before
// following a pointer to a record. A record that will be pointed to by another one must therefore
// get its SECURITY_DESCRIPTOR_..._NAME constant here, or the push ends in NDR_ERR_RECORD_CLASS.
template <class T> T *new_record(void *ctx, const char *name) {
    return static_cast<T *>(memtree_zero(ctx, sizeof(T), name));
}
// For records handed straight to a codec. Their name is not compared, so "sample" will do even for
// a hash record that is pushed on its own; as a pointee the same record would be refused.
template <class T> T *rec(void *ctx) { return new_record<T>(ctx, "sample"); }
// The block remembers n, which memtree_array_length reads back. Pushing and printing hold the
// record's count field against it, so n is what the tests of counts beyond the array vary.
template <class T> T *new_array(void *ctx, size_t n) {
    return static_cast<T *>(memtree_array(ctx, sizeof(T), n, "ARRAY: test"));
}
// A descriptor with no parts: the zero fill leaves owner, group, SACL and DACL null, whatever bits
// type claims. With 0x8004, for instance, the DACL present bit is set while the pointer stays
// null.
security_descriptor *new_sd(void *ctx, uint16_t type) {
    auto *sd = new_record<security_descriptor>(ctx, SECURITY_DESCRIPTOR_NAME);
    sd->revision = 1;
    sd->type = type;
    return sd;
}
// Copies the bytes into a block under ctx, so the blob outlives the temporary Bytes it was built
// from. An empty input gives a null pointer and length 0 without allocating or calling memcpy.
DATA_BLOB new_blob(void *ctx, const Bytes &b) {
    if (b.empty())
        return DATA_BLOB{nullptr, 0};
    auto *p = static_cast<uint8_t *>(memtree_named_const(ctx, b.size(), "b"));
    memcpy(p, b.data(), b.size());
    return DATA_BLOB{p, b.size()};
}

/*
 * One record type's three codecs, type-erased for the tables below.  pull
 * decodes into a zero-filled record under ctx and hands it out even when
 * decoding fails, so that the failed record can be checked for safety.
 */
struct Codec {
    // Fills the Bytes only on success; after an error they keep what they held before.
    std::function<enum ndr_err_code(void *, const void *, Bytes *)> push;
    // The bool chooses how leftover input is treated: true refuses bytes after the record with
    // NDR_ERR_UNREAD_BYTES, false ignores them.
    std::function<enum ndr_err_code(void *, const Bytes &, bool, void **)>
        pull;
    std::function<char *(void *, const void *)> print;
    std::function<bool(const void *, const void *)> equal;
};

// T is deduced from all three function pointers at once, so mixing the codecs of two record types
// does not compile. The lambdas keep print_name as a bare pointer, so it must outlive the Codec;
// CODEC passes a string literal.
template <class T>
Codec codec_of(enum ndr_err_code (*push)(ndr_push *, int, const T *),
               enum ndr_err_code (*pull)(ndr_pull *, int, T *),
               void (*print)(ndr_print *, const char *, const T *),
               const char *print_name) {
    Codec c;
    c.push = [push](void *ctx, const void *r, Bytes *out) {
        DATA_BLOB b{};
        enum ndr_err_code err =
            ndr_push_struct_blob(&b, ctx, static_cast<const T *>(r), push);
        // The encoded block is copied out and freed at once, so that repeated pushes under one
        // context do not pile up and the allocation test counts no leftover blocks.
        if (err == NDR_ERR_SUCCESS) {
            out->assign(b.data, b.data + b.length);
            memtree_free(b.data, "test");
        }
        return err;
    };
    c.pull = [pull](void *ctx, const Bytes &bytes, bool all, void **out) {
        T *r = new_record<T>(ctx, "decoded");
        *out = r;
        // *out is already null at this point. With allocation failures switched on the record
        // itself may be the block that fails, so a caller there must test the pointer before using
        // the record.
        if (r == nullptr)
            return NDR_ERR_ALLOC;
        // DATA_BLOB has only a non-const data pointer, hence the cast. The bytes are often a
        // shared wire vector, so a decoder that wrote through this pointer would spoil later
        // tests.
        DATA_BLOB b{const_cast<uint8_t *>(bytes.data()), bytes.size()};
        return all ? ndr_pull_struct_blob_all(&b, ctx, r, pull)
                   : ndr_pull_struct_blob(&b, ctx, r, pull);
    };
    c.print = [print, print_name](void *ctx, const void *r) {
        return ndr_print_struct_string(ctx, print, print_name,
                                       static_cast<const T *>(r));
    };
    c.equal = [](const void *a, const void *b) {
        return ndr_layout::equal(*static_cast<const T *>(a),
                                 *static_cast<const T *>(b));
    };
    return c;
}

// R is pasted into the three function names and also becomes the printed name, so it must be the
// exact spelling of the record, including its case: xattr_DosAttrib and xattr_DOSATTRIB are two
// different records.
#define CODEC(R) codec_of(ndr_push_##R, ndr_pull_##R, ndr_print_##R, #R)

/* The codec of a record named as in the wire vectors. */
const Codec *codec_of_record(const std::string &record) {
    // Built on the first call and kept until the program ends, which is why a pointer into the
    // table can be returned.
    static const struct {
        const char *record;
        Codec codec;
    } codecs[] = {
        {"xattr_DosAttrib", CODEC(xattr_DosAttrib)},
        {"xattr_DOSATTRIB", CODEC(xattr_DOSATTRIB)},
        {"xattr_DosEAs", CODEC(xattr_DosEAs)},
        {"kvs_xattrs", CODEC(kvs_xattrs)},
        {"xattr_DosStreams", CODEC(xattr_DosStreams)},
        {"security_descriptor_hash_v2", CODEC(security_descriptor_hash_v2)},
        {"security_descriptor_hash_v3", CODEC(security_descriptor_hash_v3)},
        {"security_descriptor_hash_v4", CODEC(security_descriptor_hash_v4)},
        {"xattr_NTACL", CODEC(xattr_NTACL)},
        {"security_descriptor", CODEC(security_descriptor)},
    };
    for (const auto &k : codecs)
        if (record == k.record)
            return &k.codec;
    // Null for a record that is not in the table. Callers assert on it, so a new kind of wire
    // vector fails loudly until its record is added above.
    return nullptr;
}

class NdrXattr : public NdrTest {
  protected:
    /* A failed or successful decode leaves a record that prints and
     * packs without a fault (the sanitizer build checks the "without"). */
    void expect_safe(const Codec &c, const void *r) {
        // Printing walks the pointers and counts of a record that may be only half decoded, so a
        // stale pointer or a count beyond its array would be followed here.
        char *text = c.print(ctx, r);
        ASSERT_NE(text, nullptr);
        memtree_free(text, "test");
        // The result is dropped because a half-decoded record may rightly be refused, for example
        // when its version selects no arm. Only getting through the call matters.
        Bytes ignored;
        (void)c.push(ctx, r, &ignored);
    }
};

/* ------------------------------------------------------------------ */
/* Worked examples                                                     */
/* ------------------------------------------------------------------ */

/* The layout real file servers store, byte for byte (tests/vectors). */
const Bytes &kDosAttribExample = wire_vector("dosattrib-level3").bytes;
// These references are bound before main runs and hold no copy, so they depend on wire_vector
// returning an object that lives as long as the program.
const Bytes &kDosattribLevel3Example = wire_vector("dosattrib-zq-level3").bytes;
const Bytes &kDosattribLevel5Example = wire_vector("dosattrib-zq-level5").bytes;
const Bytes &kDosEAsExample = wire_vector("doseas-one").bytes;
const Bytes &kNtaclLevel3Example = wire_vector("ntacl-level3").bytes;
const Bytes &kDescriptorExample = wire_vector("descriptor-alone").bytes;
// Points into the vector's own string, so it stays valid only while that string is neither changed
// nor destroyed.
const char *const kExampleSddl = wire_vector("descriptor-alone").sddl.c_str();

// Parses SDDL text into a descriptor owned by ctx. EXPECT is used because ASSERT needs a function
// returning void; after a failed parse the test is marked as failed but the caller still goes on
// with the returned pointer.
security_descriptor *sddl_descriptor(void *ctx, const char *text) {
    security_descriptor *sd = nullptr;
    text_error err;
    EXPECT_EQ(sddl_parse(ctx, text, strlen(text), nullptr, &sd, &err),
              SDDL_OK);
    return sd;
}

// The flags 0x11 mark only attrib and create_time, yet size and alloc_size are filled too: the
// level stores its fields whatever the flags say, and the round trip requires them back. The eight
// bytes of the size all differ, so a swapped byte order shows up in the hex dump.
xattr_DosInfo3 example_info3(uint32_t attrib) {
    return {0x11, attrib, 0, 0x0102030405060708ull, 4096,
            0x01d0000000000000ull, 0};
}

// Each case is checked in both directions: the record built by hand must encode to the vector, and
// the vector must decode to something that encodes to it again. The first half catches errors that
// an encoder and a decoder share, which a round trip alone would miss.
TEST_F(NdrXattr, WorkedExamplesBothWays) {
    struct Case {
        const char *what;
        Codec codec;
        std::function<const void *()> build;
        const Bytes &bytes;
    } cases[] = {
        {"DosAttrib level 3", CODEC(xattr_DosAttrib),
         [&] {
             auto *r = rec<xattr_DosAttrib>(ctx);
             r->version = 3;
             r->info.info3 = example_info3(0x20);
             return r;
         },
         kDosAttribExample},
        {"DOSATTRIB level 3", CODEC(xattr_DOSATTRIB),
         [&] {
             auto *r = rec<xattr_DOSATTRIB>(ctx);
             r->attrib_hex = "0x21";
             r->version = 3;
             r->info.info3 = example_info3(0x21);
             return r;
         },
         kDosattribLevel3Example},
        {"DOSATTRIB level 5, empty text", CODEC(xattr_DOSATTRIB),
         [&] {
             auto *r = rec<xattr_DOSATTRIB>(ctx);
             r->attrib_hex = "";
             r->version = 5;
             r->info.info5 = {0x11, 0x20, 0x01d0000000000000ull};
             return r;
         },
         kDosattribLevel5Example},
        {"DosEAs", CODEC(xattr_DosEAs),
         [&] {
             auto *r = rec<xattr_DosEAs>(ctx);
             r->num_eas = 1;
             r->eas = new_array<xattr_EA>(ctx, 1);
             r->eas[0] = {"a", new_blob(ctx, {0x00, 0x01})};
             return r;
         },
         kDosEAsExample},
        {"NTACL level 3", CODEC(xattr_NTACL),
         [&] {
             auto *h = new_record<security_descriptor_hash_v3>(
                 ctx, SECURITY_DESCRIPTOR_HASH_V3_NAME);
             h->sd = sddl_descriptor(h, kExampleSddl);
             h->hash_type = 1;
             // Counting bytes from 0 to 63 make a shifted or shortened hash visible in the dump.
             for (int i = 0; i < 64; i++)
                 h->hash[i] = uint8_t(i);
             auto *r = rec<xattr_NTACL>(ctx);
             r->version = 3;
             r->info.sd_hs3 = h;
             return r;
         },
         kNtaclLevel3Example},
        {"descriptor alone", CODEC(security_descriptor),
         [&] { return sddl_descriptor(ctx, kExampleSddl); },
         kDescriptorExample},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes out;
        ASSERT_EQ(c.codec.push(ctx, c.build(), &out), NDR_ERR_SUCCESS);
        EXPECT_EQ(hexdump(out), hexdump(c.bytes));
        void *decoded;
        // Passing true makes the decoder account for the whole vector; leftover bytes would be an
        // error.
        ASSERT_EQ(c.codec.pull(ctx, c.bytes, true, &decoded),
                  NDR_ERR_SUCCESS);
        ASSERT_EQ(c.codec.push(ctx, decoded, &out), NDR_ERR_SUCCESS);
        EXPECT_EQ(hexdump(out), hexdump(c.bytes));
    }
}

// Compares single fields with the values noted beside the vectors. A decoder and an encoder that
// swapped the same two fields would still give back the right bytes, and only a check by field
// reveals that.
TEST_F(NdrXattr, WorkedExamplesDecodeToTheirFields) {
    const WireVector &level3 = wire_vector("dosattrib-zq-level3");
    xattr_DOSATTRIB d{};
    ASSERT_EQ(pull(level3.bytes, &d, ndr_pull_xattr_DOSATTRIB),
              NDR_ERR_SUCCESS);
    ASSERT_NE(d.attrib_hex, nullptr);
    EXPECT_EQ(d.attrib_hex, level3.text("attrib_hex"));
    EXPECT_EQ(d.version, level3.u64("version"));
    EXPECT_EQ(d.info.info3.valid_flags, level3.u64("info.valid_flags"));
    EXPECT_EQ(d.info.info3.attrib, level3.u64("info.attrib"));
    EXPECT_EQ(d.info.info3.size, level3.u64("info.size"));
    EXPECT_EQ(d.info.info3.alloc_size, level3.u64("info.alloc_size"));
    EXPECT_EQ(d.info.info3.create_time, level3.u64("info.create_time"));

    /* The empty text decodes as "", never NULL. */
    const WireVector &level5 = wire_vector("dosattrib-zq-level5");
    xattr_DOSATTRIB e{};
    ASSERT_EQ(pull(level5.bytes, &e, ndr_pull_xattr_DOSATTRIB),
              NDR_ERR_SUCCESS);
    ASSERT_NE(e.attrib_hex, nullptr);
    EXPECT_EQ(e.attrib_hex, level5.text("attrib_hex"));
    EXPECT_STREQ(e.attrib_hex, "");
    EXPECT_EQ(e.version, level5.u64("version"));
    EXPECT_EQ(e.info.info5.valid_flags, level5.u64("info.valid_flags"));
    EXPECT_EQ(e.info.info5.attrib, level5.u64("info.attrib"));
    EXPECT_EQ(e.info.info5.create_time, level5.u64("info.create_time"));

    const WireVector &one = wire_vector("doseas-one");
    xattr_DosEAs q{};
    ASSERT_EQ(pull(one.bytes, &q, ndr_pull_xattr_DosEAs), NDR_ERR_SUCCESS);
    ASSERT_EQ(q.num_eas, one.u64("num_eas"));
    // The count field and the length recorded in the array block are separate; both must be 1
    // before element 0 may be indexed.
    ASSERT_EQ(memtree_array_length(q.eas), 1u);
    ASSERT_NE(q.eas[0].name, nullptr);
    EXPECT_EQ(q.eas[0].name, one.text("eas[0].name"));
    EXPECT_EQ(Bytes(q.eas[0].value.data,
                    q.eas[0].value.data + q.eas[0].value.length),
              one.hex("eas[0].value"));
    /* The element's data hangs off the array, which a view of an element
     * keeps alive: one block under it for all the strings and blobs. */
    EXPECT_EQ(memtree_parent(q.eas[0].name), q.eas);
    // Four bytes hold everything: the name takes two ("a" and its NUL) and the blob two (00 01).
    EXPECT_EQ(memtree_get_size(q.eas[0].name), 4u);
    // The blob starts right behind the name's NUL, so neither pointer may be freed or resized by
    // itself.
    EXPECT_EQ(reinterpret_cast<const char *>(q.eas[0].value.data),
              q.eas[0].name + 2);
    // The two blocks are the array itself and the shared one below it.
    EXPECT_EQ(memtree_total_blocks(q.eas), 2u);

    const WireVector &ntacl = wire_vector("ntacl-level3");
    xattr_NTACL n{};
    ASSERT_EQ(pull(ntacl.bytes, &n, ndr_pull_xattr_NTACL), NDR_ERR_SUCCESS);
    EXPECT_EQ(n.version, ntacl.u64("version"));
    ASSERT_NE(n.info.sd_hs3, nullptr);
    EXPECT_EQ(n.info.sd_hs3->hash_type, ntacl.u64("info.hash_type"));
    EXPECT_EQ(Bytes(std::begin(n.info.sd_hs3->hash),
                    std::end(n.info.sd_hs3->hash)),
              ntacl.hex("info.hash"));
    const security_descriptor *sd = n.info.sd_hs3->sd;
    ASSERT_NE(sd, nullptr);
    EXPECT_EQ(sd->revision, ntacl.u64("info.sd.revision"));
    EXPECT_EQ(sd->type, ntacl.u64("info.sd.type"));
    // Formatting the decoded descriptor as SDDL checks its owner, group and ACLs in one comparison
    // instead of field by field.
    sddl_format_error ferr;
    char *text = sddl_format(ctx, sd, nullptr, &ferr);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text, ntacl.sddl);
    memtree_free(text, "test");
}

/* Every wire vector decodes and encodes back to its bytes; its descriptor
 * reads as its SDDL, which for a descriptor alone encodes to the same
 * bytes. */
TEST_F(NdrXattr, WireVectorsRoundTrip) {
    // Vectors that carry an error name are left to MalformedInputRefused, which covers just those,
    // so between them the two tests visit the whole list.
    for (const WireVector &v : wire_vectors()) {
        if (!v.error.empty())
            continue; /* hostile: MalformedInputRefused */
        SCOPED_TRACE(v.name);
        const Codec *c = codec_of_record(v.record);
        ASSERT_NE(c, nullptr) << "record " << v.record;
        void *decoded;
        ASSERT_EQ(c->pull(ctx, v.bytes, true, &decoded), NDR_ERR_SUCCESS);
        Bytes out;
        ASSERT_EQ(c->push(ctx, decoded, &out), NDR_ERR_SUCCESS);
        EXPECT_EQ(hexdump(out), hexdump(v.bytes));
        if (!v.has_sddl)
            continue;
        const security_descriptor *sd = nullptr;
        if (v.record == "security_descriptor") {
            sd = static_cast<const security_descriptor *>(decoded);
        } else if (v.record == "xattr_NTACL") {
            const auto *n = static_cast<const xattr_NTACL *>(decoded);
            // Generic because the three hash records are unrelated types that merely share a
            // member called sd. A null arm yields null, which the assertion below reports instead
            // of a crash.
            auto of = [](const auto *h) { return h ? h->sd : nullptr; };
            // The arms share storage, so only the one chosen by the version may be read; taking
            // another would treat one record type as a different one.
            sd = n->version == 1   ? n->info.sd
                 : n->version == 2 ? of(n->info.sd_hs2)
                 : n->version == 3 ? of(n->info.sd_hs3)
                                   : of(n->info.sd_hs4);
        }
        ASSERT_NE(sd, nullptr) << "no descriptor in " << v.record;
        sddl_format_error ferr;
        char *text = sddl_format(ctx, sd, nullptr, &ferr);
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(text, v.sddl);
        memtree_free(text, "test");
        // For an NTACL the text covers just the descriptor and not the version or the hash, so the
        // SDDL could not rebuild the full bytes.
        if (v.record != "security_descriptor")
            continue;
        ASSERT_EQ(c->push(ctx, sddl_descriptor(ctx, v.sddl.c_str()), &out),
                  NDR_ERR_SUCCESS);
        EXPECT_EQ(hexdump(out), hexdump(v.bytes));
    }
}

/* ------------------------------------------------------------------ */
/* Samples of all nine records                                         */
/* ------------------------------------------------------------------ */

struct Sample {
    // More than a label: the truncation test looks for "NTACL" or "hash" in it to learn whether
    // the record contains a descriptor. Keep one of these words in the name of such a sample.
    std::string name;
    Codec codec;
    // Builds a fresh record under the given context on every call. The context is a parameter
    // because samples() lies outside the fixture and has no ctx of its own.
    std::function<const void *(void *ctx)> build;
};

/* Every level of the DOS information union, in either container. */
void fill_dos_info(xattr_DosInfo *u, uint16_t level) {
    // A level without a case leaves the union untouched, so callers pass a zero-filled record and
    // get zeros for it.
    switch (level) {
    case 0xFFFF:
        u->compatinfoFFFF.attrib = 0x21;
        break;
    case 1:
        u->info1 = {0x20, 7, 100, 4096, 0x01d5000000000001ull, 3};
        break;
    case 2:
        // The values 5 to 9 differ, so two neighbouring fields read in the wrong order no longer
        // compare equal. This is the level that carries a string.
        u->oldinfo2 = {1, 0x20, 0, 5, 6, 7, 8, 9, "old name"};
        break;
    case 3:
        u->info3 = example_info3(0x10);
        break;
    case 4:
        u->info4 = {0x51, 0x10, 0x01d0000000000000ull, 12};
        break;
    case 5:
        u->info5 = {0x11, 0x10, 0x0123456789abcdefull};
        break;
    }
}

// One ordinary attribute and one with nothing in it. The name "user.one" takes nine bytes with its
// NUL and the value three, so both need padding; the null name and empty blob test the other
// extreme.
xattr_EA *two_eas(void *ctx) {
    auto *eas = new_array<xattr_EA>(ctx, 2);
    eas[0] = {"user.one", new_blob(ctx, {1, 2, 3})};
    eas[1] = {nullptr, DATA_BLOB{nullptr, 0}};
    return eas;
}

// Several tests rely on these exact values: the description, the time, and the second hash both by
// byte and as printed hex. Change them only together with those expectations.
security_descriptor_hash_v4 *hash_v4(void *ctx) {
    auto *h = new_record<security_descriptor_hash_v4>(
        ctx, SECURITY_DESCRIPTOR_HASH_V4_NAME);
    h->sd = sddl_descriptor(h, "O:SYG:BAD:P(A;OICI;FA;;;SY)(D;;FW;;;WD)");
    h->hash_type = 1;
    // One hash counts up from 0 and the other down from 255, so mixing up the two arrays cannot go
    // unnoticed.
    for (int i = 0; i < 64; i++)
        h->hash[i] = uint8_t(i), h->sys_acl_hash[i] = uint8_t(255 - i);
    h->description = "posix_acl";
    h->time = 0x01d7000000000123ull;
    return h;
}

// The shared input of the round trip, truncation and allocation tests. Adding a sample here puts
// it through all three; it must encode without error, take fewer than 100 allocations each way
// and, if it holds a descriptor, be named accordingly.
std::vector<Sample> samples() {
    std::vector<Sample> s;
    for (uint16_t level : {0xFFFF, 1, 2, 3, 4, 5}) {
        // The lambda copies level because it is called long after this loop has ended; a reference
        // would dangle.
        s.push_back({"DosAttrib " + std::to_string(level),
                     CODEC(xattr_DosAttrib), [level](void *ctx) {
                         auto *r = rec<xattr_DosAttrib>(ctx);
                         r->version = level;
                         fill_dos_info(&r->info, level);
                         return r;
                     }});
        s.push_back({"DOSATTRIB " + std::to_string(level),
                     CODEC(xattr_DOSATTRIB), [level](void *ctx) {
                         auto *r = rec<xattr_DOSATTRIB>(ctx);
                         r->attrib_hex = level == 2 ? "0x20" : "0x10";
                         r->version = level;
                         fill_dos_info(&r->info, level);
                         return r;
                     }});
    }
    // The text stays null here. It decodes as the empty string, so the comparison has to treat the
    // two as equal.
    s.push_back({"DOSATTRIB null hex", CODEC(xattr_DOSATTRIB), [](void *ctx) {
                     auto *r = rec<xattr_DOSATTRIB>(ctx);
                     r->version = 5;
                     r->info.info5.attrib = 1;
                     return r;
                 }});
    s.push_back({"DosEAs", CODEC(xattr_DosEAs), [](void *ctx) {
                     auto *r = rec<xattr_DosEAs>(ctx);
                     r->num_eas = 2;
                     r->eas = two_eas(ctx);
                     return r;
                 }});
    // A count of 3 with a null array is legal in this record: the array is reached through a
    // pointer, the null is written as such, and the count survives the trip unchanged.
    s.push_back({"DosEAs null array", CODEC(xattr_DosEAs), [](void *ctx) {
                     auto *r = rec<xattr_DosEAs>(ctx);
                     r->num_eas = 3;
                     return r;
                 }});
    s.push_back({"DosEAs empty array", CODEC(xattr_DosEAs), [](void *ctx) {
                     auto *r = rec<xattr_DosEAs>(ctx);
                     r->eas = new_array<xattr_EA>(ctx, 0);
                     return r;
                 }});
    s.push_back({"kvs_xattrs", CODEC(kvs_xattrs), [](void *ctx) {
                     auto *r = rec<kvs_xattrs>(ctx);
                     r->num_eas = 2;
                     r->eas = two_eas(ctx);
                     return r;
                 }});
    // Here the elements are part of the structure itself, so a null array is accepted only because
    // the count is zero as well.
    s.push_back({"kvs_xattrs empty", CODEC(kvs_xattrs),
                 [](void *ctx) { return rec<kvs_xattrs>(ctx); }});
    s.push_back({"DosStreams", CODEC(xattr_DosStreams), [](void *ctx) {
                     auto *r = rec<xattr_DosStreams>(ctx);
                     // The count is below the three elements allocated, which is allowed: two are
                     // written and the spare one does not reach the wire. Only a count above the
                     // allocation is refused.
                     r->num_streams = 2;
                     r->streams = new_array<xattr_DosStream>(ctx, 3);
                     r->streams[0] = {1, 10, 4096, ":one:$DATA"};
                     // A size above 32 bits, so losing the upper half of the field would be
                     // noticed.
                     r->streams[1] = {0, 0xFFFFFFFFFFull, 0, ""};
                     return r;
                 }});
    s.push_back({"hash_v2", CODEC(security_descriptor_hash_v2),
                 [](void *ctx) {
                     auto *r = rec<security_descriptor_hash_v2>(ctx);
                     r->sd = new_sd(ctx, 0x8004);
                     for (int i = 0; i < 16; i++)
                         r->hash[i] = uint8_t(0xA0 + i);
                     return r;
                 }});
    s.push_back({"hash_v3", CODEC(security_descriptor_hash_v3),
                 [](void *ctx) {
                     auto *r = rec<security_descriptor_hash_v3>(ctx);
                     r->sd = new_sd(ctx, 0x8014);
                     r->hash_type = 1;
                     // Only the last byte is set, which catches a hash copied one byte short.
                     r->hash[63] = 0xFF;
                     return r;
                 }});
    s.push_back({"hash_v4", CODEC(security_descriptor_hash_v4),
                 [](void *ctx) { return hash_v4(ctx); }});
    s.push_back({"hash_v4 no sd", CODEC(security_descriptor_hash_v4),
                 [](void *ctx) {
                     // Starts from the full record and clears both members, so the hash and time
                     // fields must still line up when the descriptor and the text are absent.
                     auto *h = hash_v4(ctx);
                     h->sd = nullptr;
                     h->description = nullptr;
                     return h;
                 }});
    s.push_back({"NTACL 1", CODEC(xattr_NTACL), [](void *ctx) {
                     auto *r = rec<xattr_NTACL>(ctx);
                     r->version = 1;
                     r->info.sd = sddl_descriptor(ctx, kExampleSddl);
                     return r;
                 }});
    s.push_back({"NTACL 2", CODEC(xattr_NTACL), [](void *ctx) {
                     auto *r = rec<xattr_NTACL>(ctx);
                     r->version = 2;
                     r->info.sd_hs2 = new_record<security_descriptor_hash_v2>(
                         ctx, SECURITY_DESCRIPTOR_HASH_V2_NAME);
                     r->info.sd_hs2->sd = new_sd(ctx, 0x8000);
                     r->info.sd_hs2->hash[0] = 1;
                     return r;
                 }});
    s.push_back({"NTACL 3", CODEC(xattr_NTACL), [](void *ctx) {
                     auto *r = rec<xattr_NTACL>(ctx);
                     r->version = 3;
                     // The arm is present while the descriptor inside it is null, so the chain of
                     // pointers ends one step earlier than in the samples around it.
                     r->info.sd_hs3 = new_record<security_descriptor_hash_v3>(
                         ctx, SECURITY_DESCRIPTOR_HASH_V3_NAME);
                     r->info.sd_hs3->hash_type = 1;
                     return r;
                 }});
    s.push_back({"NTACL 4", CODEC(xattr_NTACL), [](void *ctx) {
                     auto *r = rec<xattr_NTACL>(ctx);
                     r->version = 4;
                     r->info.sd_hs4 = hash_v4(ctx);
                     return r;
                 }});
    // The level is valid but its pointer is null. That is not the same as a level without an arm,
    // which is refused.
    s.push_back({"NTACL 4 null arm", CODEC(xattr_NTACL), [](void *ctx) {
                     auto *r = rec<xattr_NTACL>(ctx);
                     r->version = 4;
                     return r;
                 }});
    return s;
}

/* Push, pull, push again: the same bytes and an equal record (a NULL
 * string decodes as ""); bytes left over are the caller's to allow. */
TEST_F(NdrXattr, AllRecordsRoundTrip) {
    // The first push and the comparison show that nothing is lost; the second push shows that what
    // was decoded is itself a valid record to encode.
    for (const Sample &s : samples()) {
        SCOPED_TRACE(s.name);
        const void *built = s.build(ctx);
        Bytes first, second;
        ASSERT_EQ(s.codec.push(ctx, built, &first), NDR_ERR_SUCCESS);
        EXPECT_EQ(first.size() % 4, 0u) << "a record ends padded to 4";
        void *decoded;
        ASSERT_EQ(s.codec.pull(ctx, first, true, &decoded), NDR_ERR_SUCCESS);
        // This compares the contents and not the pointers: the decoded record has its own strings,
        // arrays and blocks.
        EXPECT_TRUE(s.codec.equal(built, decoded));
        ASSERT_EQ(s.codec.push(ctx, decoded, &second), NDR_ERR_SUCCESS);
        EXPECT_EQ(hexdump(first), hexdump(second));

        /* Decoded twice, the printed texts agree too. */
        void *again;
        // Comparing the texts of two decoded records, and not of the built one, avoids a false
        // difference where a null string has become an empty one.
        ASSERT_EQ(s.codec.pull(ctx, second, true, &again), NDR_ERR_SUCCESS);
        char *a = s.codec.print(ctx, decoded);
        char *b = s.codec.print(ctx, again);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        EXPECT_STREQ(a, b);
        memtree_free(a, "test");
        memtree_free(b, "test");

        // Three extra bytes after a complete record. The strict call must report them, while the
        // other one must still succeed on the same input.
        Bytes longer = cat({first, {0, 0, 0}});
        EXPECT_EQ(s.codec.pull(ctx, longer, true, &decoded),
                  NDR_ERR_UNREAD_BYTES);
        EXPECT_EQ(s.codec.pull(ctx, longer, false, &decoded),
                  NDR_ERR_SUCCESS);
    }
}

// Decoded pointees have to carry their class names, because the encoder checks these names:
// without them a record just decoded would be refused when pushed again.
TEST_F(NdrXattr, DecodedPointeesAreNamedRecords) {
    auto *r = rec<xattr_NTACL>(ctx);
    r->version = 4;
    r->info.sd_hs4 = hash_v4(ctx);
    const Bytes enc = push(r, ndr_push_xattr_NTACL);

    xattr_NTACL q{};
    ASSERT_EQ(pull(enc, &q, ndr_pull_xattr_NTACL), NDR_ERR_SUCCESS);
    ASSERT_NE(q.info.sd_hs4, nullptr);
    EXPECT_STREQ(memtree_get_name(q.info.sd_hs4),
                 "struct security_descriptor_hash_v4");
    EXPECT_EQ(memtree_get_size(q.info.sd_hs4),
              sizeof(security_descriptor_hash_v4));
    ASSERT_NE(q.info.sd_hs4->sd, nullptr);
    EXPECT_STREQ(memtree_get_name(q.info.sd_hs4->sd),
                 "struct security_descriptor");
    /* The descriptor and the text live with the hash record. */
    EXPECT_EQ(memtree_parent(q.info.sd_hs4->sd), q.info.sd_hs4);
    EXPECT_EQ(memtree_parent(q.info.sd_hs4->description), q.info.sd_hs4);
    EXPECT_STREQ(q.info.sd_hs4->description, "posix_acl");
    EXPECT_EQ(q.info.sd_hs4->time, 0x01d7000000000123ull);
    // In the sample, byte i of this hash is 255 - i, so byte 1 is 254.
    EXPECT_EQ(q.info.sd_hs4->sys_acl_hash[1], 254);

    // Level 4 was covered above; these are the remaining levels, each with the smallest pointee
    // that its arm accepts.
    for (uint16_t level = 1; level <= 3; level++) {
        auto *t = rec<xattr_NTACL>(ctx);
        t->version = level;
        const char *name = nullptr;
        switch (level) {
        case 1:
            t->info.sd = new_sd(ctx, 0);
            name = "struct security_descriptor";
            break;
        case 2:
            t->info.sd_hs2 = new_record<security_descriptor_hash_v2>(
                ctx, SECURITY_DESCRIPTOR_HASH_V2_NAME);
            name = "struct security_descriptor_hash_v2";
            break;
        case 3:
            t->info.sd_hs3 = new_record<security_descriptor_hash_v3>(
                ctx, SECURITY_DESCRIPTOR_HASH_V3_NAME);
            name = "struct security_descriptor_hash_v3";
            break;
        }
        xattr_NTACL d{};
        ASSERT_EQ(pull(push(t, ndr_push_xattr_NTACL), &d,
                       ndr_pull_xattr_NTACL),
                  NDR_ERR_SUCCESS);
        // Read through sd whatever the level: the arms are pointers sharing one storage, and only
        // the address is needed to look up the block's name.
        EXPECT_STREQ(memtree_get_name(d.info.sd), name);
    }
}

/* ------------------------------------------------------------------ */
/* The wire rules, each on a record                                    */
/* ------------------------------------------------------------------ */

TEST_F(NdrXattr, StringsAreInLineAndNeverDecodeAsNull) {
    /* A NULL string packs as the lone NUL of the empty text. */
    auto *d = rec<xattr_DOSATTRIB>(ctx);
    d->version = 5;
    d->info.info5 = {0x11, 0x20, 0x01d0000000000000ull};
    EXPECT_EQ(hexdump(push(d, ndr_push_xattr_DOSATTRIB)),
              hexdump(kDosattribLevel5Example));

    /* Level 2's name is the last scalar: in line after write_time. */
    auto *o = rec<xattr_DOSATTRIB>(ctx);
    o->attrib_hex = "0x1";
    o->version = 2;
    o->info.oldinfo2.name = "nm";
    o->info.oldinfo2.write_time = 9;
    // "0x1" and its NUL fill four bytes, so the version follows at 4 and is repeated at 6 as the
    // union's level. From 8 come three 32-bit and four 64-bit fields, all zero: 12 + 32 = 44
    // bytes. Then write_time, and the name with one padding byte, 64 bytes in total.
    const Bytes enc = push(o, ndr_push_xattr_DOSATTRIB);
    EXPECT_EQ(hexdump(enc),
              hexdump(cat({{'0', 'x', '1', 0, 2, 0, 2, 0}, Bytes(44, 0),
                           {9, 0, 0, 0, 0, 0, 0, 0, 'n', 'm', 0, 0}})));
}

TEST_F(NdrXattr, FinalPaddingMayBeCutShort) {
    /* The DosEAs example ends with two bytes of padding after the blob;
     * DOSATTRIB level 2 with one after the name. */
    auto *o = rec<xattr_DOSATTRIB>(ctx);
    o->version = 2;
    o->info.oldinfo2.name = "nm";
    const Bytes dos = push(o, ndr_push_xattr_DOSATTRIB);
    for (const Bytes *full : {&kDosEAsExample, &dos}) {
        const size_t n = full->size();
        // The two encodings end in different amounts of padding, and the cuts below must not go
        // further than that: one byte more would remove real data.
        const size_t pad = full == &dos ? 1 : 2;
        for (size_t cut = 0; cut <= pad; cut++) {
            SCOPED_TRACE(cut);
            const Codec c = full == &dos ? CODEC(xattr_DOSATTRIB)
                                         : CODEC(xattr_DosEAs);
            const Bytes shorter(full->begin(), full->end() - cut);
            void *decoded;
            ASSERT_EQ(c.pull(ctx, shorter, true, &decoded), NDR_ERR_SUCCESS);
            Bytes again;
            ASSERT_EQ(c.push(ctx, decoded, &again), NDR_ERR_SUCCESS);
            // The encoder writes the padding back, so the length returns to that of the uncut
            // input.
            EXPECT_EQ(again.size(), n);
        }
    }
    /* Padding before a pointee is not final: it must be there. */
    const Bytes ntacl_cut(kNtaclLevel3Example.begin(),
                          kNtaclLevel3Example.begin() + 0x4e);
    // The cut falls right after the hash: 4 bytes of version and level, 4 of referent, 4 of
    // descriptor referent, 2 of hash type and 64 of hash make 78, or 0x4e. The padding and the
    // descriptor are gone.
    xattr_NTACL q{};
    EXPECT_EQ(pull(ntacl_cut, &q, ndr_pull_xattr_NTACL), NDR_ERR_BUFSIZE);
}

TEST_F(NdrXattr, ReferentIdsAndDeferredPointees) {
    /* The encoder numbers the non-null pointers in writing order; the
     * decoder takes any non-zero id.  The hash record (scalars) comes
     * before its descriptor. */
    Bytes b = kNtaclLevel3Example;
    EXPECT_EQ(Bytes(b.begin() + 4, b.begin() + 12),
              cat({le32(0x20000), le32(0x20004)}));
    // Both ids become 0x00ee0077, so they are not only unusual but equal. The decoder must still
    // read two separate pointees, one after the other, and not take the second id for a reference
    // to the first.
    for (size_t at : {4u, 8u})
        b[at] = 0x77, b[at + 2] = 0xee;
    xattr_NTACL q{};
    ASSERT_EQ(pull(b, &q, ndr_pull_xattr_NTACL), NDR_ERR_SUCCESS);
    // The ids read from the input are not kept; encoding numbers the pointers afresh and so
    // restores the original bytes.
    EXPECT_EQ(hexdump(push(&q, ndr_push_xattr_NTACL)),
              hexdump(kNtaclLevel3Example));
}

TEST_F(NdrXattr, ConformantStructureAndNullArrays) {
    /* kvs_xattrs: max_count, num_eas, the elements in place. */
    kvs_xattrs k{2, two_eas(ctx)};
    // "user.one" with its NUL is nine bytes, padded to twelve; the value is its length 3 and three
    // bytes, padded to four. The null name is a single NUL padded to four, followed by length 0.
    EXPECT_EQ(hexdump(push(&k, ndr_push_kvs_xattrs)),
              hexdump(cat({le32(2), le32(2), {'u', 's', 'e', 'r', '.', 'o',
                                              'n', 'e', 0, 0, 0, 0},
                           le32(3), {1, 2, 3, 0}, {0, 0, 0, 0}, le32(0)})));
    /* A null array is a null pointer whatever its count, and comes back
     * as one. */
    xattr_DosStreams snull{4, nullptr};
    // The encoding is just the count 4 and a zero pointer, with no array behind them.
    const Bytes enc = push(&snull, ndr_push_xattr_DosStreams);
    EXPECT_EQ(hexdump(enc), hexdump(cat({le32(4), le32(0)})));
    xattr_DosStreams q{};
    ASSERT_EQ(pull(enc, &q, ndr_pull_xattr_DosStreams), NDR_ERR_SUCCESS);
    EXPECT_EQ(q.num_streams, 4u);
    EXPECT_EQ(q.streams, nullptr);
}

TEST_F(NdrXattr, DescriptorOffsetsCountFromTheRecord) {
    /* NTACL level 1: the descriptor right after the referent, at 8. */
    auto *r = rec<xattr_NTACL>(ctx);
    r->version = 1;
    r->info.sd = sddl_descriptor(ctx, "O:SY");
    // The descriptor's fixed part is 20 bytes and starts at 8, so the owner SID lands at 28, and
    // 28 is the offset stored. Counted from the descriptor itself it would have been 20.
    EXPECT_EQ(hexdump(push(r, ndr_push_xattr_NTACL)),
              hexdump(cat({{1, 0, 1, 0}, le32(0x20000), {1, 0, 0, 0x80},
                           le32(28), le32(0), le32(0), le32(0),
                           from_hex("0101000000000005 12000000")})));
    /* Parts in any order, with gaps, at offsets from the record's start. */
    const Bytes sid_sy = from_hex("0101000000000005 12000000");
    // The group SID lies at 28 and ends at 40, four filler bytes follow, and the owner SID is at
    // 44. The decoder has to follow the offsets and cannot assume that the owner comes first or
    // that the parts touch.
    const Bytes in = cat({{1, 0, 1, 0}, le32(0x20000), {1, 0, 0, 0x80},
                          le32(44), le32(28), le32(0), le32(0), sid_sy,
                          {0xee, 0xee, 0xee, 0xee}, sid_sy});
    xattr_NTACL q{};
    ASSERT_EQ(pull(in, &q, ndr_pull_xattr_NTACL), NDR_ERR_SUCCESS);
    ASSERT_NE(q.info.sd->owner_sid, nullptr);
    ASSERT_NE(q.info.sd->group_sid, nullptr);
    // The last four bytes of the SID, 12 00 00 00, are 18 in little-endian order.
    EXPECT_EQ(q.info.sd->owner_sid->sub_auths[0], 18u);
}

/* ------------------------------------------------------------------ */
/* Hostile input                                                       */
/* ------------------------------------------------------------------ */

/* A cut input is refused as short (a descriptor's parts as a bad
 * descriptor), except inside the record's final padding, where it decodes
 * to what the whole input does. */
TEST_F(NdrXattr, EveryTruncationFailsAndLeavesASafeRecord) {
    for (const Sample &s : samples()) {
        SCOPED_TRACE(s.name);
        Bytes enc;
        ASSERT_EQ(s.codec.push(ctx, s.build(ctx), &enc), NDR_ERR_SUCCESS);
        // Only records that hold a descriptor may fail with NDR_ERR_DESCRIPTOR; for the others
        // that error would be a wrong answer and fails the check below.
        const bool has_sd = s.name.find("NTACL") != std::string::npos ||
                            s.name.find("hash") != std::string::npos;
        // Tries every length from empty up to one byte short of the whole encoding.
        for (size_t n = 0; n < enc.size(); n++) {
            void *decoded;
            const Bytes cut(enc.begin(), enc.begin() + n);
            const enum ndr_err_code err =
                s.codec.pull(ctx, cut, false, &decoded);
            if (err == NDR_ERR_SUCCESS) {
                // A record is padded to a multiple of four, so at most three bytes at its end can
                // be padding. Success with more missing would mean that lost data went unnoticed.
                EXPECT_LT(enc.size() - n, 4u) << "cut to " << n;
                Bytes again;
                ASSERT_EQ(s.codec.push(ctx, decoded, &again),
                          NDR_ERR_SUCCESS);
                EXPECT_EQ(hexdump(again), hexdump(enc)) << "cut to " << n;
            } else if (!(has_sd && err == NDR_ERR_DESCRIPTOR)) {
                EXPECT_EQ(err, NDR_ERR_BUFSIZE) << "cut to " << n;
            }
            // Done after success and failure alike, since the pull hands out the record in both
            // cases.
            expect_safe(s.codec, decoded);
        }
    }
}

/* A record of integers is read in one bounds-checked step; cut short, it
 * is still filled up to the cut before the decode fails. */
TEST_F(NdrXattr, CutRecordOfIntegersKeepsWhatWasRead) {
    // Version and level take 4 bytes, then valid_flags, attrib and ea_size end at 16. Twenty bytes
    // thus cut the 64-bit size in half; it must stay 0 and not hold the half that was present,
    // which is not zero in the example.
    const Bytes cut(kDosAttribExample.begin(), kDosAttribExample.begin() + 20);
    xattr_DosAttrib q{};
    EXPECT_EQ(pull(cut, &q, ndr_pull_xattr_DosAttrib), NDR_ERR_BUFSIZE);
    EXPECT_EQ(q.version, 3);
    EXPECT_EQ(q.info.info3.valid_flags, 0x11u);
    EXPECT_EQ(q.info.info3.attrib, 0x20u);
    EXPECT_EQ(q.info.info3.ea_size, 0u);
    EXPECT_EQ(q.info.info3.size, 0u);
}

/* The hostile wire vectors: each refused with its error, in bounded
 * memory, leaving a record that is safe to print and push. */
TEST_F(NdrXattr, MalformedInputRefused) {
    // Turns the error name written in a vector into its code. A vector that expects an error not
    // listed here stops the test at the null check until a row is added.
    const struct {
        const char *name;
        enum ndr_err_code code;
    } errors[] = {
        {"NDR_ERR_SUCCESS", NDR_ERR_SUCCESS},
        {"NDR_ERR_BUFSIZE", NDR_ERR_BUFSIZE},
        {"NDR_ERR_ARRAY_SIZE", NDR_ERR_ARRAY_SIZE},
        {"NDR_ERR_BAD_SWITCH", NDR_ERR_BAD_SWITCH},
        {"NDR_ERR_DESCRIPTOR", NDR_ERR_DESCRIPTOR},
    };
    size_t hostile = 0;
    for (const WireVector &v : wire_vectors()) {
        if (v.error.empty())
            continue;
        SCOPED_TRACE(v.name);
        hostile++;
        const Codec *c = codec_of_record(v.record);
        ASSERT_NE(c, nullptr) << "record " << v.record;
        const enum ndr_err_code *err = nullptr;
        for (const auto &e : errors)
            if (v.error == e.name)
                err = &e.code;
        ASSERT_NE(err, nullptr) << "error " << v.error;
        void *decoded;
        // Measured before the decode and compared while the decoded record is still held. A huge
        // count in the input must be refused before memory is set aside for it, so less than 4096
        // bytes may be added.
        const size_t bytes = memtree_live_bytes();
        EXPECT_EQ(c->pull(ctx, v.bytes, true, &decoded), *err);
        EXPECT_LT(memtree_live_bytes() - bytes, 4096u);
        expect_safe(*c, decoded);
    }
    // A lower bound on the vectors tried, so that the test cannot pass without testing anything if
    // the list comes back empty or without its error entries.
    EXPECT_GE(hostile, 30u);
}

/* A decode that fails after reading a count leaves no count larger than
 * its array, and no pointer to a partial pointee. */
TEST_F(NdrXattr, FailedDecodeKeepsCountsAndPointersConsistent) {
    // An element needs at least eight bytes, an empty name padded to four and a length, so 24
    // bytes could hold the three announced. The decode gets as far as the first name, finds no NUL
    // before the end and fails there.
    kvs_xattrs k{};
    EXPECT_EQ(pull(cat({le32(3), le32(3), Bytes(24, 'a')}), &k,
                   ndr_pull_kvs_xattrs),
              NDR_ERR_BUFSIZE);
    // The count was read as 3 before the failure; leaving it beside a null array would make a
    // later loop over the elements run through a null pointer.
    EXPECT_EQ(k.num_eas, 0u);
    EXPECT_EQ(k.eas, nullptr);

    xattr_NTACL n{};
    n.version = 2;
    // The input ends after the two referents, so the hash record has been started but its hash
    // bytes are missing. The arm must go back to null and not point at the partly filled record.
    EXPECT_EQ(pull(cat({{2, 0, 2, 0}, le32(0x20000), le32(0x20004)}), &n,
                   ndr_pull_xattr_NTACL),
              NDR_ERR_BUFSIZE);
    EXPECT_EQ(n.info.sd_hs2, nullptr);
}

// Repeats the same decode, then the same encode, with a later allocation failing on each turn,
// until one turn gets through without reaching the failure. In this way the error path behind
// every allocation is taken.
TEST_F(NdrXattr, AllocationFailuresReturnTwelveAndLeakNothing) {
    for (const Sample &s : samples()) {
        SCOPED_TRACE(s.name);
        Bytes enc;
        ASSERT_EQ(s.codec.push(ctx, s.build(ctx), &enc), NDR_ERR_SUCCESS);
        for (long n = 1;; n++) {
            // A bound against looping for ever, in case the call never succeeds; it also caps the
            // allocations one sample may need.
            ASSERT_LT(n, 100);
            const size_t blocks = memtree_live_blocks();
            // Created before failures are switched on, so that the context for the attempt does
            // not use up the allocation that is meant to fail in the decoder.
            void *tmp = memtree_new(nullptr, "attempt");
            void *decoded;
            memtree_fail_after(n);
            const enum ndr_err_code err = s.codec.pull(tmp, enc, true, &decoded);
            // Failures are switched off before anything else allocates, as the printing and
            // pushing in expect_safe do.
            memtree_fail_after(0);
            if (decoded != nullptr)
                expect_safe(s.codec, decoded);
            // The decoded record hangs off tmp, so this one call releases whatever the decoder had
            // built, complete or not. A block placed anywhere else would show up in the count on
            // the next line.
            memtree_free(tmp, "attempt");
            EXPECT_EQ(memtree_live_blocks(), blocks) << n;
            // Checked only after the block count, so the successful turn is tested for leaks as
            // well.
            if (err == NDR_ERR_SUCCESS)
                break;
            ASSERT_EQ(err, NDR_ERR_ALLOC) << n;
        }
        // Built once with failures off; the encoder only reads it, so the same record serves every
        // turn.
        const void *r = s.build(ctx);
        for (long n = 1;; n++) {
            ASSERT_LT(n, 100);
            Bytes out;
            memtree_fail_after(n);
            const enum ndr_err_code err = s.codec.push(ctx, r, &out);
            memtree_fail_after(0);
            if (err == NDR_ERR_SUCCESS)
                break;
            ASSERT_EQ(err, NDR_ERR_ALLOC) << n;
        }
    }
}

/* ------------------------------------------------------------------ */
/* Refused pushes                                                      */
/* ------------------------------------------------------------------ */

TEST_F(NdrXattr, CountsLargerThanTheirArraysRefused) {
    // The array blocks are one element short of the counts. Writing anyway would read past their
    // end, so the encoder compares the two first and gives up with NDR_ERR_LENGTH.
    xattr_DosEAs e{2, new_array<xattr_EA>(ctx, 1)};
    push(&e, ndr_push_xattr_DosEAs, NDR_ERR_LENGTH);
    kvs_xattrs k{2, new_array<xattr_EA>(ctx, 1)};
    push(&k, ndr_push_kvs_xattrs, NDR_ERR_LENGTH);
    // Unlike the pointer arrays, this one cannot be written as null: its elements sit in the
    // structure and a count of 1 promises one that does not exist.
    kvs_xattrs knull{1, nullptr};
    push(&knull, ndr_push_kvs_xattrs, NDR_ERR_LENGTH);
    xattr_DosStreams s{4, new_array<xattr_DosStream>(ctx, 3)};
    push(&s, ndr_push_xattr_DosStreams, NDR_ERR_LENGTH);
}

TEST_F(NdrXattr, PointerToAnotherRecordClassRefused) {
    xattr_NTACL n{};
    n.version = 4; /* an arm that points at a smaller record */
    // The pointer stays the same through the next three pushes and only the version changes.
    // Levels 4 and 1 would read the block as other records and are refused; level 2 matches the
    // block's name and succeeds, which shows that the mismatch and not the pointer was the cause.
    n.info.sd_hs2 = new_record<security_descriptor_hash_v2>(
        ctx, SECURITY_DESCRIPTOR_HASH_V2_NAME);
    push(&n, ndr_push_xattr_NTACL, NDR_ERR_RECORD_CLASS);
    n.version = 1;
    push(&n, ndr_push_xattr_NTACL, NDR_ERR_RECORD_CLASS);
    n.version = 2;
    push(&n, ndr_push_xattr_NTACL);

    security_descriptor_hash_v3 h{};
    h.sd = reinterpret_cast<security_descriptor *>(
        new_record<security_descriptor_hash_v2>(
            ctx, SECURITY_DESCRIPTOR_HASH_V2_NAME));
    push(&h, ndr_push_security_descriptor_hash_v3, NDR_ERR_RECORD_CLASS);

    // The printer cannot return an error for this, so it prints both names in place of the
    // contents and does not follow the pointer.
    char *text = ndr_print_struct_string(ctx, ndr_print_security_descriptor_hash_v3,
                                         "h", &h);
    ASSERT_NE(text, nullptr);
    EXPECT_NE(strstr(text, "    sd : pointer to \"struct "
                           "security_descriptor_hash_v2\", not struct "
                           "security_descriptor\n"),
              nullptr)
        << text;
    memtree_free(text, "test");
}

TEST_F(NdrXattr, LevelsWithoutArmRefused) {
    // Zero-filled, so the version is 0, which has no arm; 6 is the first number past the levels in
    // use, and 0xFFFE is the neighbour of the valid 0xFFFF.
    xattr_DosAttrib a{};
    push(&a, ndr_push_xattr_DosAttrib, NDR_ERR_BAD_SWITCH);
    a.version = 6;
    push(&a, ndr_push_xattr_DosAttrib, NDR_ERR_BAD_SWITCH);
    xattr_DOSATTRIB d{};
    d.version = 0xFFFE;
    push(&d, ndr_push_xattr_DOSATTRIB, NDR_ERR_BAD_SWITCH);
    xattr_NTACL n{};
    push(&n, ndr_push_xattr_NTACL, NDR_ERR_BAD_SWITCH);
}

/* A descriptor part that is not of its class is refused, never written
 * as one. */
TEST_F(NdrXattr, DescriptorPartOfAnotherClassRefused) {
    xattr_NTACL n{};
    n.version = 1;
    n.info.sd = new_sd(ctx, 0);
    /* A descriptor where its DACL should be: never written as an ACL. */
    n.info.sd->dacl = reinterpret_cast<security_acl *>(n.info.sd);
    push(&n, ndr_push_xattr_NTACL, NDR_ERR_RECORD_CLASS);
}

/* ------------------------------------------------------------------ */
/* Printing                                                            */
/* ------------------------------------------------------------------ */

TEST_F(NdrXattr, PrintNtacl) {
    // The expected text is the complete output, spaces included, so any change to the print format
    // has to be repeated here. A pointer prints as "*" and its target follows one level deeper,
    // hence the two sd_hs2 lines.
    auto *h = new_record<security_descriptor_hash_v2>(
        ctx, SECURITY_DESCRIPTOR_HASH_V2_NAME);
    h->sd = new_sd(ctx, 0x8004);
    // The last of 16 bytes, so the printed hash ends in "ab" after thirty zeros: bytes are printed
    // in memory order.
    h->hash[15] = 0xAB;
    xattr_NTACL n{};
    n.version = 2;
    n.info.sd_hs2 = h;
    char *text = ndr_print_struct_string(ctx, ndr_print_xattr_NTACL,
                                         "xattr_NTACL", &n);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text,
                 "xattr_NTACL : struct xattr_NTACL\n"
                 "    version : 0x0002 (2)\n"
                 "    info : union xattr_NTACL_Info (level 2)\n"
                 "        sd_hs2 : *\n"
                 "            sd_hs2 : struct security_descriptor_hash_v2\n"
                 "                sd : *\n"
                 "                    sd : struct security_descriptor\n"
                 "                        revision : 0x01 (1)\n"
                 "                        type : 0x00008004 (32772)\n"
                 "                            SEC_DESC_OWNER_DEFAULTED : 0\n"
                 "                            SEC_DESC_GROUP_DEFAULTED : 0\n"
                 "                            SEC_DESC_DACL_PRESENT : 1\n"
                 "                            SEC_DESC_DACL_DEFAULTED : 0\n"
                 "                            SEC_DESC_SACL_PRESENT : 0\n"
                 "                            SEC_DESC_SACL_DEFAULTED : 0\n"
                 "                            SEC_DESC_DACL_TRUSTED : 0\n"
                 "                            SEC_DESC_SERVER_SECURITY : 0\n"
                 "                            SEC_DESC_DACL_AUTO_INHERIT_REQ : 0\n"
                 "                            SEC_DESC_SACL_AUTO_INHERIT_REQ : 0\n"
                 "                            SEC_DESC_DACL_AUTO_INHERITED : 0\n"
                 "                            SEC_DESC_SACL_AUTO_INHERITED : 0\n"
                 "                            SEC_DESC_DACL_PROTECTED : 0\n"
                 "                            SEC_DESC_SACL_PROTECTED : 0\n"
                 "                            SEC_DESC_RM_CONTROL_VALID : 0\n"
                 "                            SEC_DESC_SELF_RELATIVE : 1\n"
                 "                        owner_sid : NULL\n"
                 "                        group_sid : NULL\n"
                 "                        sacl : NULL\n"
                 "                        dacl : NULL\n"
                 "                hash : 000000000000000000000000000000ab\n");
    memtree_free(text, "test");
}

TEST_F(NdrXattr, PrintDosAttribAndUnexpectedContent) {
    xattr_DosAttrib a{};
    a.version = 5;
    // Level 5 sets valid_flags to 0x11, or 17, which prints as 1 beside the attrib and create_time
    // flags and 0 beside the rest. The time 0x0123456789abcdef counts steps of 100 nanoseconds
    // from 1601: about 8.2 thousand million seconds, or nearly 260 years, which leads to October
    // 1860.
    fill_dos_info(&a.info, 5);
    char *text = ndr_print_struct_string(ctx, ndr_print_xattr_DosAttrib,
                                         "xattr_DosAttrib", &a);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text,
                 "xattr_DosAttrib : struct xattr_DosAttrib\n"
                 "    version : 0x0005 (5)\n"
                 "    info : union xattr_DosInfo (level 5)\n"
                 "        info5 : struct xattr_DosInfo5\n"
                 "            valid_flags : 0x00000011 (17)\n"
                 "                XATTR_DOSINFO_ATTRIB : 1\n"
                 "                XATTR_DOSINFO_EA_SIZE : 0\n"
                 "                XATTR_DOSINFO_SIZE : 0\n"
                 "                XATTR_DOSINFO_ALLOC_SIZE : 0\n"
                 "                XATTR_DOSINFO_CREATE_TIME : 1\n"
                 "                XATTR_DOSINFO_CHANGE_TIME : 0\n"
                 "                XATTR_DOSINFO_ITIME : 0\n"
                 "            attrib : 0x00000010 (16)\n"
                 "            create_time : 81985529216486895 (1860-10-20 "
                 "15:48:41.6486895 UTC)\n");
    memtree_free(text, "test");

    struct Case {
        const char *what;
        // Each function prints a record local to itself, so the returned text must not refer back
        // to it; the text lives under ctx until the loop frees it.
        std::function<char *()> print;
        std::string expect;
    } cases[] = {
        {"NTACL without arm",
         [&] {
             xattr_NTACL n{};
             return ndr_print_struct_string(ctx, ndr_print_xattr_NTACL, "n",
                                            &n);
         },
         "n : struct xattr_NTACL\n"
         "    version : 0x0000 (0)\n"
         "    info : union xattr_NTACL_Info (level 0 selects no arm)\n"},
        {"DOSATTRIB without arm",
         [&] {
             xattr_DOSATTRIB d{};
             d.version = 9;
             return ndr_print_struct_string(ctx, ndr_print_xattr_DOSATTRIB,
                                            "d", &d);
         },
         "d : struct xattr_DOSATTRIB\n"
         "    attrib_hex : NULL\n"
         "    version : 0x0009 (9)\n"
         "    info : union xattr_DosInfo (level 9 selects no arm)\n"},
        {"count beyond the array",
         [&] {
             // The encoder refuses this record, but the printer has to cope with it: it reports
             // both numbers and shows just the one element that was allocated.
             xattr_DosEAs e{3, new_array<xattr_EA>(ctx, 1)};
             e.eas[0] = {"n", new_blob(ctx, {0xFE})};
             return ndr_print_struct_string(ctx, ndr_print_xattr_DosEAs, "e",
                                            &e);
         },
         "e : struct xattr_DosEAs\n"
         "    num_eas : 0x0003 (3)\n"
         "    eas : ARRAY(3), only 1 allocated\n"
         "        eas[0] : struct xattr_EA\n"
         "            name : \"n\"\n"
         "            value : DATA_BLOB length=1: fe\n"},
        {"null array",
         [&] {
             // Without an array there is nothing to compare the count with, so it is printed as it
             // stands and the array as NULL.
             xattr_DosStreams s{2, nullptr};
             return ndr_print_struct_string(ctx, ndr_print_xattr_DosStreams,
                                            "s", &s);
         },
         "s : struct xattr_DosStreams\n"
         "    num_streams : 0x00000002 (2)\n"
         "    streams : NULL\n"},
        {"hash type names",
         [&] {
             security_descriptor_hash_v3 h{};
             // A value without a name is printed as a number and marked as such. The hash is 64
             // zero bytes, giving 128 digits.
             h.hash_type = 7;
             return ndr_print_struct_string(
                 ctx, ndr_print_security_descriptor_hash_v3, "h", &h);
         },
         "h : struct security_descriptor_hash_v3\n"
         "    sd : NULL\n"
         "    hash_type : 7 (no name)\n"
         "    hash : " + std::string(128, '0') + "\n"},
    };
    for (const Case &c : cases) {
        char *t = c.print();
        ASSERT_NE(t, nullptr) << c.what;
        EXPECT_EQ(t, c.expect) << c.what;
        memtree_free(t, "test");
    }
}

/* The dump's way: a zero-filled context with only the callback set. */
std::vector<std::pair<uint32_t, std::string>> g_lines;
// Stands in for the printer's output function and stores the depth apart from the text, so the
// tests can check nesting without counting spaces. The attribute lets the compiler check the
// arguments, from the third on, against the format in the second.
__attribute__((format(printf, 2, 3))) void capture(ndr_print *p,
                                                   const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char *s = nullptr;
    // On failure vasprintf returns a negative number and leaves s undefined, so the text is
    // neither stored nor freed then.
    if (vasprintf(&s, fmt, ap) >= 0) {
        g_lines.emplace_back(p->depth, s);
        free(s);
    }
    va_end(ap);
}

TEST_F(NdrXattr, NtaclPrintsThroughAZeroFilledContext) {
    // Every other member stays zero, so the print functions must work with nothing but the
    // callback and a depth that starts at 0.
    auto *p = static_cast<ndr_print *>(
        memtree_zero(ctx, sizeof(ndr_print), "struct ndr_print"));
    p->print = capture;
    // The callback writes to a global list, so lines from an earlier use have to go before the
    // first and last lines can be compared.
    g_lines.clear();
    auto *r = rec<xattr_NTACL>(ctx);
    r->version = 4;
    r->info.sd_hs4 = hash_v4(ctx);
    ndr_print_xattr_NTACL(p, "file", r);
    ASSERT_FALSE(g_lines.empty());
    EXPECT_EQ(g_lines.front(),
              std::make_pair(0u, std::string("file : struct xattr_NTACL")));
    // Depth 4 comes from the record at 0, the union at 1, the pointer at 2, the hash record at 3
    // and its fields at 4. The bytes run from 255 down to 255 - 63 = 192, that is from ff to c0.
    EXPECT_EQ(g_lines.back(),
              std::make_pair(4u, std::string("sys_acl_hash : "
                                             "fffefdfcfbfaf9f8f7f6f5f4f3f2f1f0"
                                             "efeeedecebeae9e8e7e6e5e4e3e2e1e0"
                                             "dfdedddcdbdad9d8d7d6d5d4d3d2d1d0"
                                             "cfcecdcccbcac9c8c7c6c5c4c3c2c1c0")));
    // Each step inwards must have been undone, otherwise whatever is printed next through the same
    // context would be indented too far.
    EXPECT_EQ(p->depth, 0u);
    const auto desc = std::make_pair(4u, std::string("description : \"posix_acl\""));
    // Only the presence of this line is checked, together with its depth, and not its position
    // among the others.
    EXPECT_NE(std::find(g_lines.begin(), g_lines.end(), desc), g_lines.end());
}

} // namespace
