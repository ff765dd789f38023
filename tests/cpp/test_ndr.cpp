/*
 * NDR runtime and the description walks: wire rules on small test
 * records, hostile input, the entry points and the print machinery.  The
 * real records are test_ndr_xattr.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ndr_layout.h"
#include "ndr_test_support.h"

/* ------------------------------------------------------------------ */
/* Test records, described as the real ones are                        */
/* ------------------------------------------------------------------ */

/* An embedded structure: aligned to its largest member, padded to it. */
struct t_inner {
    // On the wire a takes bytes 0-3 and b bytes 4-5, then two bytes pad the structure to a
    // multiple of 4, so it fills 8 bytes.
    uint32_t a;
    uint16_t b;
};
struct t_outer {
    // x takes 2 bytes, 2 more align the inner structure to 4, the inner structure takes 8, y takes
    // 2 and the last 2 are final padding: 16 bytes in all.
    uint16_t x;
    t_inner in;
    uint16_t y;
};
NDR_LAYOUT(t_inner, NDR_FIELD(u32, a), NDR_FIELD(u16, b));
NDR_LAYOUT(t_outer, NDR_FIELD(u16, x), NDR_FIELD(structure, in),
           NDR_FIELD(u16, y));

/* Nested unique pointers: top -> node -> leaf. */
struct t_leaf {
    uint32_t v;
};
struct t_node {
    // Both leaves hang off a pointee rather than off the top record, so their placing shows
    // whether a pointee's own pointees are written before the next pointer of the outer record.
    t_leaf *x;
    t_leaf *y;
};
struct t_top {
    t_node *a;
    t_leaf *b;
    t_leaf *c;
};
NDR_LAYOUT(t_leaf, NDR_FIELD(u32, v));
NDR_LAYOUT(t_node, NDR_FIELD(pointer, x), NDR_FIELD(pointer, y));
NDR_LAYOUT(t_top, NDR_FIELD(pointer, a), NDR_FIELD(pointer, b),
           NDR_FIELD(pointer, c));

/* An array of structures with an in-line string and a pointer, behind a
 * unique pointer (the shape of DosEAs and DosStreams). */
struct t_item {
    // The string sits between two 4-aligned values, so its length decides how much padding comes
    // before the referent of p.
    uint32_t v;
    const char *s;
    t_leaf *p;
};
struct t_list {
    uint32_t n;
    t_item *items;
};
NDR_LAYOUT(t_item, NDR_FIELD(u32, v), NDR_FIELD(string, s),
           NDR_FIELD(pointer, p));
// The array entry takes its element count from n, which is written as a field of its own. The
// max_count in front of the elements repeats it and has to agree.
NDR_LAYOUT(t_list, NDR_FIELD(u32, n), NDR_FIELD(array, items, &R::n));

/* In-line strings and blobs, each followed by a scalar. */
struct t_inline {
    const char *s;
    DATA_BLOB b;
    uint16_t tail;
};
// The string has no length prefix and ends at its NUL. The blob is a 4-aligned uint32 length
// followed by raw bytes, and tail then aligns only to 2.
NDR_LAYOUT(t_inline, NDR_FIELD(string, s), NDR_FIELD(blob, b),
           NDR_FIELD(u16, tail));

/* A container with a union: level 1 is a uint32 arm, level 2 a uint16
 * arm (still aligned to 4, the largest arm's alignment). */
union t_arms {
    uint32_t a;
    uint16_t b;
};
struct t_union {
    uint16_t version;
    t_arms u;
};
// The first argument of each arm is the discriminant value that selects it. A value without an arm
// is an error in both directions.
NDR_UNION_LAYOUT(t_arms, ndr_layout::arm(1, NDR_FIELD(u32, a)),
                 ndr_layout::arm(2, NDR_FIELD(u16, b)));
// The union writes its own copy of the discriminant after version. Decoding compares the two, so
// version has to be read first.
NDR_LAYOUT(t_union, NDR_FIELD(u16, version),
           NDR_FIELD(switched, u, &R::version));

/* A conformant structure: max_count, count, inline elements. */
struct t_conf {
    uint32_t n;
    t_item *items;
};
// n gets no entry of its own. The conformant entry writes it twice, as max_count and as count,
// with the elements directly behind and no referent, unlike the array in t_list.
NDR_LAYOUT(t_conf, NDR_FIELD(conformant, items, &R::n, "n"));

namespace {

// The blob borrows the vector's storage, so the vector must outlive it and must not be resized
// while the blob is in use.
DATA_BLOB blob_of(Bytes &b) { return DATA_BLOB{b.data(), b.size()}; }

class Ndr : public NdrTest {};

// Short names for the generated walks, in the function form that the fixture's push and pull
// helpers and the entry points take.
template <class T> constexpr auto push_of = ndr_layout::push_record<T>;
template <class T> constexpr auto pull_of = ndr_layout::pull_record<T>;

/* Every primitive, with an alignment gap before each that has one. */
struct prims {
    // Single bytes before wider members force the gaps. With the start aligned to 4, a is at 0, b
    // at 2, c at 4, d at 8, e at 12, f at 20, g at 24 and h at 32, for 34 bytes.
    uint8_t a;
    uint16_t b;
    uint8_t c;
    uint32_t d;
    udlong e;
    uint8_t f[3];
    NTTIME g;
    uint16_t h;
};

// Written by hand instead of described by a layout, so the primitives are tested without the
// description walk. There are no pointers, so a call without NDR_SCALARS has nothing to do.
enum ndr_err_code push_prims(ndr_push *ndr, int flags, const prims *r) {
    if (flags & NDR_SCALARS) {
        NDR_CHECK(ndr_push_align(ndr, 4));
        NDR_CHECK(ndr_push_uint8(ndr, r->a));
        NDR_CHECK(ndr_push_uint16(ndr, r->b));
        NDR_CHECK(ndr_push_uint8(ndr, r->c));
        NDR_CHECK(ndr_push_uint32(ndr, r->d));
        // e starts at offset 12, which is not a multiple of 8: this 64-bit value is aligned to 4
        // only.
        NDR_CHECK(ndr_push_udlong(ndr, r->e));
        // Raw bytes are written without alignment. They end at offset 23, which makes the next
        // value add one byte of padding.
        NDR_CHECK(ndr_push_bytes(ndr, r->f, 3));
        NDR_CHECK(ndr_push_NTTIME(ndr, r->g));
        NDR_CHECK(ndr_push_uint16(ndr, r->h));
    }
    return NDR_ERR_SUCCESS;
}
// Must mirror push_prims call for call. Each read aligns from the current offset, so one missing
// or swapped read would shift everything after it.
enum ndr_err_code pull_prims(ndr_pull *ndr, int flags, prims *r) {
    if (flags & NDR_SCALARS) {
        NDR_CHECK(ndr_pull_align(ndr, 4));
        NDR_CHECK(ndr_pull_uint8(ndr, &r->a));
        NDR_CHECK(ndr_pull_uint16(ndr, &r->b));
        NDR_CHECK(ndr_pull_uint8(ndr, &r->c));
        NDR_CHECK(ndr_pull_uint32(ndr, &r->d));
        NDR_CHECK(ndr_pull_udlong(ndr, &r->e));
        NDR_CHECK(ndr_pull_bytes(ndr, r->f, 3));
        NDR_CHECK(ndr_pull_NTTIME(ndr, &r->g));
        NDR_CHECK(ndr_pull_uint16(ndr, &r->h));
    }
    return NDR_ERR_SUCCESS;
}

/* Known encodings, shared by the layout, truncation and fault tests. */
const Bytes kPrims = {0xA1, 0x00, 0xB1, 0xB2, 0xC1, 0x00, 0x00, 0x00, 0xD1,
                      0xD2, 0xD3, 0xD4, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
                      0x07, 0x08, 0xF1, 0xF2, 0xF3, 0x00, 0x11, 0x12, 0x13,
                      0x14, 0x15, 0x16, 0x17, 0x18, 0x21, 0x22};
// x at 0, a gap at 2-3, a at 4-7, b at 8-9, the inner structure's padding at 10-11, y at 12-13 and
// the final padding at 14-15.
const Bytes kOuter = {0x7F, 0, 0, 0, 0x01, 0x02, 0x03, 0x04,
                      0x05, 0x06, 0,    0, 0x08, 0,    0,    0};
/* top{a -> node{x -> 0x11, y -> 0x22}, b -> 0x33, c NULL} */
const Bytes kTop = cat({le32(0x20000), le32(0x20004), le32(0),
                        le32(0x20008), le32(0x2000c), le32(0x11), le32(0x22),
                        le32(0x33)});
/* list{2, [{1, "a", NULL}, {2, "bc", -> 0x44}]} */
const Bytes kList = cat({le32(2), le32(0x20000), le32(2), le32(1),
                         {'a', 0, 0, 0}, le32(0), le32(2), {'b', 'c', 0, 0},
                         le32(0x20004), le32(0x44)});
// The string with its NUL and one padding byte fills 0-3, the length 4-7, the data 8-9 and tail
// 10-11. The total is already a multiple of 4, so there is no final padding.
const Bytes kInline = cat({{'h', 'i', 0, 0}, le32(2), {0xAB, 0xCD, 7, 0}});
// max_count 1, count 1, then the element: v 9, "z" padded to 4 and a referent. The leaf with value
// 5 comes after the element because pointees are deferred.
const Bytes kConf = cat({le32(1), le32(1), le32(9), {'z', 0, 0, 0},
                         le32(0x20000), le32(5)});

/* ------------------------------------------------------------------ */
/* Primitives, alignment, padding, fixed arrays                        */
/* ------------------------------------------------------------------ */

TEST_F(Ndr, PrimitivesAlignedAndPaddedWithZeros) {
    // Every byte of the values is different, so a swapped byte order or a shifted field shows up
    // in the dump.
    const prims p = {0xA1, 0xB2B1, 0xC1, 0xD4D3D2D1, 0x0807060504030201,
                     {0xF1, 0xF2, 0xF3}, 0x1817161514131211, 0x2221};
    EXPECT_EQ(hexdump(push(&p, push_prims)), hexdump(kPrims));

    /* Padding is ignored when read: fill every gap with junk. */
    Bytes junk = kPrims;
    // These offsets are the gaps before b, d and g. If one of them held data, the field
    // comparisons below would fail.
    for (size_t i : {1u, 5u, 6u, 7u, 23u})
        junk[i] = 0xEE;
    prims q{};
    ASSERT_EQ(pull(junk, &q, pull_prims), NDR_ERR_SUCCESS);
    EXPECT_EQ(memcmp(&p.f, &q.f, 3), 0);
    EXPECT_EQ(q.a, p.a);
    EXPECT_EQ(q.b, p.b);
    EXPECT_EQ(q.c, p.c);
    EXPECT_EQ(q.d, p.d);
    EXPECT_EQ(q.e, p.e);
    EXPECT_EQ(q.g, p.g);
    EXPECT_EQ(q.h, p.h);
}

TEST_F(Ndr, EmbeddedStructureAlignedAndPadded) {
    const t_outer o = {0x7F, {0x04030201, 0x0605}, 0x08};
    EXPECT_EQ(hexdump(push(&o, push_of<t_outer>)), hexdump(kOuter));
    t_outer q{};
    ASSERT_EQ(pull(kOuter, &q, pull_of<t_outer>), NDR_ERR_SUCCESS);
    EXPECT_EQ(q.in.a, 0x04030201u);
    EXPECT_EQ(q.in.b, 0x0605u);
    EXPECT_EQ(q.y, 0x08);
    // The minimum wire size counts the final padding, although the decoder also accepts input that
    // lacks those two bytes.
    static_assert(ndr_layout::description_t<t_outer>::min_wire == 16);
}

/* The record's final padding may be missing in part or whole; padding
 * inside it must be there. */
TEST_F(Ndr, OnlyTheFinalPaddingMayBeCutShort) {
    // y ends at byte 14 of 16, so a cut of one or two bytes removes padding only.
    for (size_t cut = 1; cut <= 2; cut++) {
        t_outer q{};
        EXPECT_EQ(pull(Bytes(kOuter.begin(), kOuter.end() - cut), &q,
                       pull_of<t_outer>),
                  NDR_ERR_SUCCESS)
            << cut;
        EXPECT_EQ(q.y, 0x08);
    }
    t_outer q{};
    // Eleven bytes end in the middle of the inner structure's padding at 10-11. That padding has y
    // behind it, so the input counts as truncated.
    EXPECT_EQ(pull(Bytes(kOuter.begin(), kOuter.begin() + 11), &q,
                   pull_of<t_outer>),
              NDR_ERR_BUFSIZE);
}

/* ------------------------------------------------------------------ */
/* Referents and deferral                                              */
/* ------------------------------------------------------------------ */

TEST_F(Ndr, NestedPointeesFollowScalarsInPointerOrder) {
    /* Pointees must be allocations named after their record class. */
    auto leaf = [&](uint32_t v) {
        // The allocation name is what the encoder compares with the expected record class, so a
        // leaf allocated under another name would be refused.
        auto *l = static_cast<t_leaf *>(
            memtree_zero(ctx, sizeof(t_leaf), "struct t_leaf"));
        l->v = v;
        return l;
    };
    auto *n = static_cast<t_node *>(
        memtree_zero(ctx, sizeof(t_node), "struct t_node"));
    *n = {leaf(0x11), leaf(0x22)};
    const t_top t{n, leaf(0x33), nullptr};
    // Referents count up by 4 from 0x20000 in the order they are written: a and b of top come
    // first, then x and y of the node. The node's leaves precede the one b points to.
    EXPECT_EQ(hexdump(push(&t, push_of<t_top>)), hexdump(kTop));
    /* A record of another class where a leaf should be is refused. */
    const t_top wrong{n, reinterpret_cast<t_leaf *>(n), nullptr};
    // The last argument is the error the helper should expect. The class check has to act before
    // the node's memory is read as a leaf.
    push(&wrong, push_of<t_top>, NDR_ERR_RECORD_CLASS);

    t_top q{};
    ASSERT_EQ(pull(kTop, &q, pull_of<t_top>), NDR_ERR_SUCCESS);
    ASSERT_NE(q.a, nullptr);
    ASSERT_NE(q.a->x, nullptr);
    ASSERT_NE(q.a->y, nullptr);
    ASSERT_NE(q.b, nullptr);
    EXPECT_EQ(q.a->x->v, 0x11u);
    EXPECT_EQ(q.a->y->v, 0x22u);
    EXPECT_EQ(q.b->v, 0x33u);
    EXPECT_EQ(q.c, nullptr);
    EXPECT_STREQ(memtree_get_name(q.a), "struct t_node");
    /* A pointee's own pointees live under it. */
    EXPECT_EQ(memtree_parent(q.a->x), q.a);
    EXPECT_EQ(memtree_parent(q.a), ctx);
}

TEST_F(Ndr, DecoderAcceptsAnyNonZeroReferent) {
    Bytes odd = kTop;
    // These are the offsets of the four non-zero referents; the zero at 8 stays and still means
    // NULL. All four become the same value, 0xC302005A, yet each must get its own pointee: equal
    // referents are not treated as aliases.
    for (size_t at : {0u, 4u, 12u, 16u})
        odd[at] = 0x5A, odd[at + 3] = 0xC3;
    t_top q{};
    ASSERT_EQ(pull(odd, &q, pull_of<t_top>), NDR_ERR_SUCCESS);
    // Referents are not kept by the decoder. Encoding numbers them afresh, which brings back the
    // standard bytes.
    EXPECT_EQ(hexdump(push(&q, push_of<t_top>)), hexdump(kTop));
}

TEST_F(Ndr, ArrayOfStructuresScalarsFirstThenEachElementsPointees) {
    t_list q{};
    ASSERT_EQ(pull(kList, &q, pull_of<t_list>), NDR_ERR_SUCCESS);
    ASSERT_EQ(q.n, 2u);
    ASSERT_NE(q.items, nullptr);
    // The element count is recorded with the allocation itself, so it can be checked later without
    // relying on n.
    EXPECT_EQ(memtree_array_length(q.items), 2u);
    EXPECT_STREQ(memtree_get_name(q.items), "ARRAY: struct t_item");
    EXPECT_STREQ(q.items[0].s, "a");
    EXPECT_STREQ(q.items[1].s, "bc");
    EXPECT_EQ(q.items[0].p, nullptr);
    ASSERT_NE(q.items[1].p, nullptr);
    EXPECT_EQ(q.items[1].p->v, 0x44u);
    /* What an element holds lives as long as the array. */
    EXPECT_EQ(memtree_parent(q.items[1].s), q.items);
    EXPECT_EQ(memtree_parent(q.items[1].p), q.items);
    EXPECT_EQ(hexdump(push(&q, push_of<t_list>)), hexdump(kList));
}

/* More pointers than the pull queue holds inline. */
TEST_F(Ndr, ManyPointersRoundTrip) {
    auto *items = static_cast<t_item *>(
        memtree_array(ctx, sizeof(t_item), 100, "ARRAY: test"));
    // The vector gets its full size up front, because the items keep c_str() pointers that would
    // dangle if the strings were moved.
    std::vector<std::string> texts(100);
    for (uint32_t i = 0; i < 100; i++) {
        // The lengths vary so that the padding before the referent varies too: item 8 holds "x8"
        // and item 13 holds "xxxxxx13".
        texts[i] = std::string(i % 7, 'x') + std::to_string(i);
        t_leaf *p = nullptr;
        // Every third item keeps a NULL pointer, leaving 66 of the 100 to be deferred. Deferred
        // leaves matched to the wrong item would show as a wrong value below.
        if (i % 3) {
            p = static_cast<t_leaf *>(
                memtree_zero(ctx, sizeof(t_leaf), "struct t_leaf"));
            p->v = i * 3;
        }
        items[i] = {i, texts[i].c_str(), p};
    }
    const t_list l{100, items};
    const Bytes enc = push(&l, push_of<t_list>);
    t_list q{};
    ASSERT_EQ(pull(enc, &q, pull_of<t_list>), NDR_ERR_SUCCESS);
    for (uint32_t i = 0; i < 100; i++) {
        EXPECT_EQ(q.items[i].v, i);
        EXPECT_STREQ(q.items[i].s, texts[i].c_str());
        if (i % 3) {
            ASSERT_NE(q.items[i].p, nullptr);
            EXPECT_EQ(q.items[i].p->v, i * 3);
        } else {
            EXPECT_EQ(q.items[i].p, nullptr);
        }
    }
    EXPECT_EQ(hexdump(push(&q, push_of<t_list>)), hexdump(enc));
}

/* ------------------------------------------------------------------ */
/* Strings, conformant arrays, blobs                                   */
/* ------------------------------------------------------------------ */

TEST_F(Ndr, StringsAndBlobsInLine) {
    uint8_t data[2] = {0xAB, 0xCD};
    const t_inline r{"hi", {data, 2}, 7};
    EXPECT_EQ(hexdump(push(&r, push_of<t_inline>)), hexdump(kInline));

    t_inline q{};
    ASSERT_EQ(pull(kInline, &q, pull_of<t_inline>), NDR_ERR_SUCCESS);
    EXPECT_STREQ(q.s, "hi");
    ASSERT_EQ(q.b.length, 2u);
    EXPECT_EQ(q.b.data[1], 0xCD);
    EXPECT_EQ(q.tail, 7);

    /* NULL and "" both write the lone NUL; they read back as "".  An
     * empty blob is its length alone and reads back without data. */
    for (const char *s : {static_cast<const char *>(nullptr), ""}) {
        // data is not NULL while the length is 0, so this also shows that the length decides and
        // the pointer is not looked at for an empty blob.
        const t_inline e{s, {data, 0}, 7};
        const Bytes enc = push(&e, push_of<t_inline>);
        EXPECT_EQ(hexdump(enc),
                  hexdump(cat({{0, 0, 0, 0}, le32(0), {7, 0, 0, 0}})));
        // Cleared so that the non-NULL check on s proves that this decode set it, not an earlier
        // pass.
        q = {};
        ASSERT_EQ(pull(enc, &q, pull_of<t_inline>), NDR_ERR_SUCCESS);
        ASSERT_NE(q.s, nullptr);
        EXPECT_STREQ(q.s, "");
        EXPECT_EQ(q.b.data, nullptr);
        EXPECT_EQ(q.b.length, 0u);
    }

    // A length without data cannot be encoded. It is reported as an error instead of being written
    // as an empty blob.
    const t_inline nodata{"", {nullptr, 3}, 0};
    push(&nodata, push_of<t_inline>, NDR_ERR_BLOB);
}

TEST_F(Ndr, MalformedStringsAndBlobs) {
    struct Case {
        const char *what;
        Bytes bytes;
        enum ndr_err_code err;
    } cases[] = {
        {"no NUL before the end", {'h', 'i', 'x', 'y'}, NDR_ERR_BUFSIZE},
        {"nothing at all", {}, NDR_ERR_BUFSIZE},
        {"blob longer than the input", cat({{0, 0, 0, 0}, le32(3), {1, 2}}),
         NDR_ERR_BUFSIZE},
        {"huge blob, nothing behind", cat({{0, 0, 0, 0}, le32(0xFFFFFFFF)}),
         NDR_ERR_BUFSIZE},
    };
    for (const Case &c : cases) {
        const size_t before = memtree_live_bytes();
        t_inline q{};
        EXPECT_EQ(pull(c.bytes, &q, pull_of<t_inline>), c.err) << c.what;
        // A blob whose length exceeds the remaining bytes must leave data NULL, so a caller never
        // sees a half-filled blob.
        EXPECT_EQ(q.b.data, nullptr) << c.what;
        // Only a small string may have been allocated by then. The claimed length, 0xFFFFFFFF in
        // the last case, has to be compared with the input before any memory is reserved for it.
        EXPECT_LT(memtree_live_bytes() - before, 64u) << c.what;
    }
}

TEST_F(Ndr, ConformantArraySizeMustEqualCount) {
    Bytes bad = kList;
    // Offset 8 is the low byte of max_count, behind the 4-byte n and the 4-byte referent.
    bad[8] = 3; /* max_count 3 for a count of 2 */
    t_list q{};
    EXPECT_EQ(pull(bad, &q, pull_of<t_list>), NDR_ERR_ARRAY_SIZE);
    EXPECT_EQ(q.items, nullptr);
}

TEST_F(Ndr, NullArrayWithCountRoundTripsAsNull) {
    // With a unique pointer, NULL beside a non-zero count is legal and n is written as it stands.
    // Readers of such a record must test items before looping to n.
    const t_list l{5, nullptr};
    const Bytes enc = push(&l, push_of<t_list>);
    EXPECT_EQ(hexdump(enc), hexdump(cat({le32(5), le32(0)})));
    t_list q{};
    ASSERT_EQ(pull(enc, &q, pull_of<t_list>), NDR_ERR_SUCCESS);
    EXPECT_EQ(q.n, 5u);
    EXPECT_EQ(q.items, nullptr);
}

/* ------------------------------------------------------------------ */
/* Unions and conformant structures                                    */
/* ------------------------------------------------------------------ */

TEST_F(Ndr, UnionArmAlignedToFourAndDiscriminantChecked) {
    // Zeroed first, since the arms share storage and only one of them is assigned at a time.
    t_union r{};
    r.version = 2;
    r.u.b = 0x99;
    // version, then the discriminant, then the arm at offset 4. The uint16 arm is followed by two
    // bytes of padding because the record aligns to the larger arm.
    EXPECT_EQ(hexdump(push(&r, push_of<t_union>)),
              hexdump({2, 0, 2, 0, 0x99, 0, 0, 0}));
    r.version = 1;
    r.u.a = 0x01020304;
    EXPECT_EQ(hexdump(push(&r, push_of<t_union>)),
              hexdump({1, 0, 1, 0, 4, 3, 2, 1}));
    r.version = 3;
    push(&r, push_of<t_union>, NDR_ERR_BAD_SWITCH);

    t_union q{};
    // version says 2 and the discriminant says 1. Each has an arm, but the mismatch alone is
    // enough to refuse.
    EXPECT_EQ(pull({2, 0, 1, 0, 0x99, 0}, &q, pull_of<t_union>),
              NDR_ERR_BAD_SWITCH);
    // Here the two values agree, but no arm exists for 3.
    EXPECT_EQ(pull({3, 0, 3, 0, 0x99, 0}, &q, pull_of<t_union>),
              NDR_ERR_BAD_SWITCH);
    // The arm's two padding bytes are the record's final padding and may be missing, so six bytes
    // are enough.
    ASSERT_EQ(pull({2, 0, 2, 0, 0x99, 0}, &q, pull_of<t_union>),
              NDR_ERR_SUCCESS);
    EXPECT_EQ(q.u.b, 0x99);
}

TEST_F(Ndr, ConformantStructure) {
    /* The count is checked against the array's recorded length. */
    auto *arr = static_cast<t_item *>(
        memtree_array(ctx, sizeof(t_item), 1, "a"));
    auto *leaf = static_cast<t_leaf *>(
        memtree_zero(ctx, sizeof(t_leaf), "struct t_leaf"));
    leaf->v = 5;
    arr[0] = t_item{9, "z", leaf};
    const t_conf ca{1, arr};
    EXPECT_EQ(hexdump(push(&ca, push_of<t_conf>)), hexdump(kConf));

    t_conf q{};
    ASSERT_EQ(pull(kConf, &q, pull_of<t_conf>), NDR_ERR_SUCCESS);
    ASSERT_EQ(q.n, 1u);
    EXPECT_STREQ(q.items[0].s, "z");
    EXPECT_EQ(q.items[0].p->v, 5u);

    // n claims two elements while the allocation records one; encoding by n alone would read past
    // the array.
    const t_conf over{2, arr};
    push(&over, push_of<t_conf>, NDR_ERR_LENGTH);
    // No referent can say NULL here, so a count without an array is an error, unlike in t_list.
    const t_conf null_items{1, nullptr};
    push(&null_items, push_of<t_conf>, NDR_ERR_LENGTH);

    Bytes bad = kConf;
    // The low byte of max_count, giving 2 against a count of 1.
    bad[0] = 2;
    t_conf r{};
    EXPECT_EQ(pull(bad, &r, pull_of<t_conf>), NDR_ERR_ARRAY_SIZE);
    EXPECT_EQ(r.items, nullptr);
    // The count is not stored in the record when the sizes disagree, so n never promises elements
    // that items does not have.
    EXPECT_EQ(r.n, 0u);
}

/* ------------------------------------------------------------------ */
/* Hostile input                                                       */
/* ------------------------------------------------------------------ */

/* Decode `bytes` into a fresh record of the test type. */
using Decoder = std::function<enum ndr_err_code(const Bytes &, void *ctx)>;
template <class T>
Decoder decoder(enum ndr_err_code (*fn)(ndr_pull *, int, T *)) {
    // Wraps any pull function in one signature, so records of different types can share a table.
    // The record itself is dropped and only the error code comes back; whatever was allocated
    // stays under ctx.
    return [fn](const Bytes &bytes, void *ctx) {
        T r{};
        DATA_BLOB b{const_cast<uint8_t *>(bytes.data()), bytes.size()};
        return ndr_pull_struct_blob(&b, ctx, &r, fn);
    };
}

struct Known {
    const char *name;
    const Bytes *bytes;
    Decoder decode;
    // Only "outer" has some: its 16 bytes end with two of padding, so lengths 14 and 15 still
    // decode and 0 to 13 do not.
    size_t final_padding; /* bytes a cut input may lack */
};
const Known kKnown[] = {
    {"prims", &kPrims, decoder(pull_prims), 0},
    {"outer", &kOuter, decoder(pull_of<t_outer>), 2},
    {"top", &kTop, decoder(pull_of<t_top>), 0},
    {"list", &kList, decoder(pull_of<t_list>), 0},
    {"inline", &kInline, decoder(pull_of<t_inline>), 0},
    {"conf", &kConf, decoder(pull_of<t_conf>), 0},
};

TEST_F(Ndr, EveryTruncationFailsAsTruncated) {
    for (const Known &k : kKnown) {
        // The full input has to decode first, otherwise a failure of the cut versions would prove
        // nothing.
        ASSERT_EQ(k.decode(*k.bytes, ctx), NDR_ERR_SUCCESS) << k.name;
        for (size_t n = 0; n < k.bytes->size(); n++) {
            const Bytes cut(k.bytes->begin(), k.bytes->begin() + n);
            EXPECT_EQ(k.decode(cut, ctx),
                      k.bytes->size() - n <= k.final_padding
                          ? NDR_ERR_SUCCESS
                          : NDR_ERR_BUFSIZE)
                << k.name << " cut to " << n;
        }
    }
}

TEST_F(Ndr, HugeCountsWithNothingBehindAllocateNothingLarge) {
    // max_count and count agree in both inputs, so the size comparison passes and only a check
    // against the remaining bytes can stop the decoder before it allocates for four billion
    // elements.
    const Bytes cases[] = {
        cat({le32(0xFFFFFFFF), le32(0x20000), le32(0xFFFFFFFF)}), /* list */
        cat({le32(0xFFFFFFFF), le32(0xFFFFFFFF)}),                /* conf */
    };
    const Decoder decoders[] = {decoder(pull_of<t_list>),
                                decoder(pull_of<t_conf>)};
    for (size_t i = 0; i < 2; i++) {
        const size_t before = memtree_live_bytes();
        EXPECT_EQ(decoders[i](cases[i], ctx), NDR_ERR_BUFSIZE) << i;
        EXPECT_LT(memtree_live_bytes() - before, 1024u) << i;
    }
}

TEST_F(Ndr, AllocationFailuresReturnTwelveAndLeakNothing) {
    for (const Known &k : kKnown) {
        // Each round makes a later allocation fail. Once n is beyond the number the decode makes,
        // it succeeds and the loop ends; the limit of 100 stops a loop that would never get there.
        for (long n = 1;; n++) {
            ASSERT_LT(n, 100) << k.name;
            const size_t blocks = memtree_live_blocks();
            // Each attempt gets its own root, so one free removes everything a failed decode left
            // and the block count can be compared exactly.
            void *tmp = memtree_new(nullptr, "attempt");
            memtree_fail_after(n);
            const enum ndr_err_code err = k.decode(*k.bytes, tmp);
            // Failure injection is switched off before any other work, so it cannot hit a later
            // allocation outside the decode.
            memtree_fail_after(0);
            memtree_free(tmp, "attempt");
            EXPECT_EQ(memtree_live_blocks(), blocks) << k.name << " " << n;
            if (err == NDR_ERR_SUCCESS)
                break;
            ASSERT_EQ(err, NDR_ERR_ALLOC) << k.name << " " << n;
        }
    }
    t_list l{};
    ASSERT_EQ(pull(kList, &l, pull_of<t_list>), NDR_ERR_SUCCESS);
    for (long n = 1;; n++) {
        ASSERT_LT(n, 100);
        DATA_BLOB b{};
        memtree_fail_after(n);
        const enum ndr_err_code err =
            ndr_push_struct_blob(&b, ctx, &l, push_of<t_list>);
        memtree_fail_after(0);
        if (err == NDR_ERR_SUCCESS) {
            // The finished blob belongs to ctx and would otherwise stay until the fixture is torn
            // down.
            memtree_free(b.data, "test");
            break;
        }
        ASSERT_EQ(err, NDR_ERR_ALLOC);
        // A failed encode hands out no partial buffer, so the caller has nothing to free.
        EXPECT_EQ(b.data, nullptr);
    }
}

/* ------------------------------------------------------------------ */
/* Entry points and errors                                             */
/* ------------------------------------------------------------------ */

TEST_F(Ndr, LeftOverBytes) {
    // One byte more than the record needs. The _all form insists that the input is used up, while
    // the plain form ignores what is left.
    Bytes longer = cat({kOuter, {0}});
    DATA_BLOB b = blob_of(longer);
    t_outer q{};
    EXPECT_EQ(ndr_pull_struct_blob_all(&b, ctx, &q, pull_of<t_outer>),
              NDR_ERR_UNREAD_BYTES);
    EXPECT_EQ(ndr_pull_struct_blob(&b, ctx, &q, pull_of<t_outer>),
              NDR_ERR_SUCCESS);
    EXPECT_EQ(q.y, 0x08);
}

TEST_F(Ndr, PushedBlobLivesUnderTheContext) {
    const t_outer o{};
    DATA_BLOB b{};
    ASSERT_EQ(ndr_push_struct_blob(&b, ctx, &o, push_of<t_outer>),
              NDR_ERR_SUCCESS);
    EXPECT_EQ(memtree_parent(b.data), ctx);
    EXPECT_EQ(b.length, kOuter.size());
    /* Freed with the context by TearDown. */
}

TEST_F(Ndr, LargeEncodingGrowsTheBuffer) {
    auto *items = static_cast<t_item *>(
        memtree_array(ctx, sizeof(t_item), 5000, "ARRAY: test"));
    for (size_t i = 0; i < 5000; i++)
        items[i] = t_item{0xABCD, "some text", nullptr};
    const t_list l{5000, items};
    const Bytes enc = push(&l, push_of<t_list>);
    // n and the referent take 8 bytes and max_count 4. Each element takes 4 for v, 12 for the ten
    // bytes of "some text" with its NUL padded, and 4 for the NULL referent: 100012 bytes.
    EXPECT_EQ(enc.size(), 8 + 4 + 5000 * (4 + 12 + 4));
}

TEST_F(Ndr, InvalidArguments) {
    DATA_BLOB b{};
    EXPECT_EQ(ndr_push_struct_blob(&b, ctx,
                                   static_cast<const t_outer *>(nullptr),
                                   push_of<t_outer>),
              NDR_ERR_INVALID_ARGUMENT);
    // NULL data is refused because the length is not zero, before any byte is read.
    DATA_BLOB bad{nullptr, 4};
    t_outer q{};
    EXPECT_EQ(ndr_pull_struct_blob(&bad, ctx, &q, pull_of<t_outer>),
              NDR_ERR_INVALID_ARGUMENT);
}

TEST(NdrErrors, EveryCodeHasItsOwnText) {
    std::vector<std::string> texts;
    // The loop uses NDR_ERR_INVALID_ARGUMENT as the last code. A code added after it is not
    // covered until this bound moves.
    for (int code = 0; code <= NDR_ERR_INVALID_ARGUMENT; code++) {
        const char *t = ndr_map_error2string(static_cast<ndr_err_code>(code));
        ASSERT_NE(t, nullptr);
        if (code == 3) { /* no longer produced */
            EXPECT_STREQ(t, "Unknown NDR error");
            continue;
        }
        EXPECT_STRNE(t, "Unknown NDR error") << code;
        // Compared with every text seen so far, so two codes sharing one message are caught.
        for (const std::string &seen : texts)
            EXPECT_NE(seen, t) << code;
        texts.push_back(t);
    }
    // The number is spelled out here, so renumbering the out-of-memory code breaks the test even
    // if the enum name stays.
    EXPECT_STREQ(ndr_map_error2string(static_cast<ndr_err_code>(12)),
                 "Out of memory");
    EXPECT_STREQ(ndr_map_error2string(static_cast<ndr_err_code>(999)),
                 "Unknown NDR error");
}

/* ------------------------------------------------------------------ */
/* Printing                                                            */
/* ------------------------------------------------------------------ */

const ndr_bit_name kBits[] = {{1, "BIT_ONE"}, {4, "BIT_FOUR"}};

} // namespace

// One member for each kind of print field, including a NULL string. It stands outside the unnamed
// namespace, as the other records and layouts do, and after kBits, which its layout uses.
struct t_printed {
    uint32_t flags;
    NTTIME t;
    const char *s;
    const char *null_s;
    uint8_t hash[4];
    DATA_BLOB blob;
    t_leaf *l;
};
NDR_LAYOUT(t_printed, NDR_FIELD(bitmap, flags, kBits), NDR_FIELD(nttime, t),
           NDR_FIELD(string, s), NDR_FIELD(string, null_s),
           NDR_FIELD(bytes, hash), NDR_FIELD(blob, blob),
           NDR_FIELD(pointer, l));

namespace {

constexpr auto print_printed = ndr_layout::print_record<t_printed>;

// Printing checks the allocation name before it follows a pointer, so a leaf has to carry its
// record class here as well.
t_leaf *named_leaf(void *ctx, uint32_t v) {
    auto *l = static_cast<t_leaf *>(
        memtree_zero(ctx, sizeof(t_leaf), "struct t_leaf"));
    l->v = v;
    return l;
}

TEST_F(Ndr, PrintStructString) {
    uint8_t data[3] = {0, 1, 0xFF};
    // 0x1 | 0x8 sets one named bit and one that kBits lacks, which must appear under "other bits".
    // The time is 1970-01-01 in 100 ns units since 1601, plus 1234567 units, so the fraction reads
    // .1234567.
    const t_printed p{0x1 | 0x8, 116444736000000000ull + 1234567, "x y",
                      nullptr, {0xDE, 0xAD, 0xBE, 0xEF}, {data, 3},
                      named_leaf(ctx, 7)};
    char *text = ndr_print_struct_string(ctx, print_printed, "rec", &p);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text,
                 "rec : struct t_printed\n"
                 "    flags : 0x00000009 (9)\n"
                 "        BIT_ONE : 1\n"
                 "        BIT_FOUR : 0\n"
                 "        other bits : 0x00000008\n"
                 "    t : 116444736001234567 (1970-01-01 00:00:00.1234567 UTC)\n"
                 "    s : \"x y\"\n"
                 "    null_s : NULL\n"
                 "    hash : deadbeef\n"
                 "    blob : DATA_BLOB length=3: 0001ff\n"
                 "    l : *\n"
                 "        l : struct t_leaf\n"
                 "            v : 0x00000007 (7)\n");
    EXPECT_EQ(memtree_parent(text), ctx);
    memtree_free(text, "test");

    /* A pointer to another record class is named, never followed. */
    const t_printed wrong{0, 0, "", "", {}, {}, reinterpret_cast<t_leaf *>(
                                                    memtree_new(ctx, "x"))};
    text = ndr_print_struct_string(ctx, print_printed, "rec", &wrong);
    ASSERT_NE(text, nullptr);
    EXPECT_NE(strstr(text, "    l : pointer to \"x\", not struct t_leaf\n"),
              nullptr)
        << text;
    memtree_free(text, "test");
}

TEST_F(Ndr, PrintStructStringOutOfMemoryIsNull) {
    const t_printed p{};
    // The very first allocation fails. The caller gets NULL and no partial text.
    memtree_fail_after(1);
    EXPECT_EQ(ndr_print_struct_string(ctx, print_printed, "rec", &p), nullptr);
    memtree_fail_after(0);
}

/* The print callback of a caller that keeps each line and its depth. */
std::vector<std::pair<uint32_t, std::string>> g_lines;
// The attribute lets the compiler check format strings against their arguments. Lines longer than
// 255 characters are cut by vsnprintf, and g_lines is shared, so each test clears it first.
__attribute__((format(printf, 2, 3))) void capture(ndr_print *p,
                                                   const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char buf[256];
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    g_lines.emplace_back(p->depth, buf);
}

TEST(NdrPrint, NttimeAsNumberAndUtcDate) {
    struct Case {
        NTTIME t;
        const char *text;
    } cases[] = {
        {0, "t : 0 (1601-01-01 00:00:00.0000000 UTC)"},
        {116444736000000000ull,
         "t : 116444736000000000 (1970-01-01 00:00:00.0000000 UTC)"},
        {0x01d0000000000000ull,
         "t : 130604389193744384 (2014-11-14 11:41:59.3744384 UTC)"},
        {0xFFFFFFFFFFFFFFFFull,
         "t : 18446744073709551615 (60056-05-28 05:36:10.9551615 UTC)"},
    };
    // The cases run from zero to the largest unsigned value, which has its top bit set and a
    // five-digit year, so signed arithmetic would give a wrong date. The seven fraction digits are
    // the last seven digits of the number.
    for (const Case &c : cases) {
        g_lines.clear();
        struct ndr_print ndr = {};
        ndr.print = capture;
        ndr_print_NTTIME(&ndr, "t", c.t);
        ASSERT_EQ(g_lines.size(), 1u);
        EXPECT_EQ(g_lines[0].second, c.text);
    }
}

/* A zero-filled context with only the callback set: each call is one
 * line, with the depth of that line. */
TEST_F(Ndr, CallbackSeesEachLinesDepth) {
    g_lines.clear();
    struct ndr_print ndr;
    memset(&ndr, 0, sizeof ndr);
    ndr.print = capture;
    const t_printed p{0, 0, "s", nullptr, {}, {}, named_leaf(ctx, 1)};
    print_printed(&ndr, "rec", &p);
    using Line = std::pair<uint32_t, std::string>;
    // One line for the record, three for flags and its two bits, five for t, s, null_s, hash and
    // blob, and three for the pointer, its leaf and v. No "other bits" line appears, as flags is
    // 0.
    ASSERT_EQ(g_lines.size(), 12u);
    EXPECT_EQ(g_lines[0], Line(0, "rec : struct t_printed"));
    EXPECT_EQ(g_lines[2], Line(2, "BIT_ONE : 0"));
    EXPECT_EQ(g_lines[8], Line(1, "blob : DATA_BLOB length=0"));
    EXPECT_EQ(g_lines[10], Line(2, "l : struct t_leaf"));
    EXPECT_EQ(g_lines[11], Line(3, "v : 0x00000001 (1)"));
    // Each nested level restores the depth it raised, so the same context can print another
    // record.
    EXPECT_EQ(ndr.depth, 0u);

    /* No callback: nothing happens. */
    struct ndr_print silent = {};
    print_printed(&silent, "rec", &p);
    EXPECT_EQ(silent.depth, 0u);
}

/* A percent sign in a value is data, never format. */
TEST_F(Ndr, PrintedTextsAreNotFormats) {
    // The name "%d" and the string value must both reach the output unchanged. Used as a format,
    // they would read arguments that do not exist, and %n would even write through one.
    const t_printed p{0, 0, "%s%n%s", nullptr, {}, {}, nullptr};
    char *text = ndr_print_struct_string(ctx, print_printed, "%d", &p);
    ASSERT_NE(text, nullptr);
    EXPECT_NE(strstr(text, "%d : struct t_printed\n"), nullptr);
    EXPECT_NE(strstr(text, "s : \"%s%n%s\"\n"), nullptr);
    memtree_free(text, "test");
}

} // namespace
