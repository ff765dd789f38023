/*
 * NDR runtime: wire rules on small test records, hostile input, the entry
 * points and the print machinery.  The real records are test_ndr_xattr.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ndr_test_support.h"

namespace {

DATA_BLOB blob_of(Bytes &b) { return DATA_BLOB{b.data(), b.size()}; }

class Ndr : public NdrTest {};

/* ------------------------------------------------------------------ */
/* Test records                                                       */
/* ------------------------------------------------------------------ */

/* Every primitive, with an alignment gap before each that has one. */
struct prims {
    uint8_t a;
    uint16_t b;
    uint8_t c;
    uint32_t d;
    udlong e;
    uint8_t f[3];
    NTTIME g;
    uint16_t h;
};

enum ndr_err_code push_prims(ndr_push *ndr, int flags, const prims *r) {
    if (flags & NDR_SCALARS) {
        NDR_CHECK(ndr_push_align(ndr, 4));
        NDR_CHECK(ndr_push_uint8(ndr, r->a));
        NDR_CHECK(ndr_push_uint16(ndr, r->b));
        NDR_CHECK(ndr_push_uint8(ndr, r->c));
        NDR_CHECK(ndr_push_uint32(ndr, r->d));
        NDR_CHECK(ndr_push_udlong(ndr, r->e));
        NDR_CHECK(ndr_push_bytes(ndr, r->f, 3));
        NDR_CHECK(ndr_push_NTTIME(ndr, r->g));
        NDR_CHECK(ndr_push_uint16(ndr, r->h));
    }
    return NDR_ERR_SUCCESS;
}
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

/* Rule 2: an embedded structure aligned to its largest member, with no
 * trailing padding. */
struct inner {
    uint32_t a;
    uint16_t b;
};
struct outer {
    uint8_t x;
    inner in;
    uint8_t y;
};
enum ndr_err_code push_outer(ndr_push *ndr, int flags, const outer *r) {
    if (flags & NDR_SCALARS) {
        NDR_CHECK(ndr_push_uint8(ndr, r->x));
        NDR_CHECK(ndr_push_align(ndr, 4));
        NDR_CHECK(ndr_push_uint32(ndr, r->in.a));
        NDR_CHECK(ndr_push_uint16(ndr, r->in.b));
        NDR_CHECK(ndr_push_uint8(ndr, r->y));
    }
    return NDR_ERR_SUCCESS;
}
enum ndr_err_code pull_outer(ndr_pull *ndr, int flags, outer *r) {
    if (flags & NDR_SCALARS) {
        NDR_CHECK(ndr_pull_uint8(ndr, &r->x));
        NDR_CHECK(ndr_pull_align(ndr, 4));
        NDR_CHECK(ndr_pull_uint32(ndr, &r->in.a));
        NDR_CHECK(ndr_pull_uint16(ndr, &r->in.b));
        NDR_CHECK(ndr_pull_uint8(ndr, &r->y));
    }
    return NDR_ERR_SUCCESS;
}

/* Nested unique pointers: top -> node -> leaf. */
struct leaf {
    uint32_t v;
};
struct node {
    leaf *x;
    leaf *y;
};
struct top {
    node *a;
    leaf *b;
    leaf *c;
};

enum ndr_err_code push_leaf(ndr_push *ndr, int flags, const leaf *r) {
    if (flags & NDR_SCALARS)
        NDR_CHECK(ndr_push_uint32(ndr, r->v));
    return NDR_ERR_SUCCESS;
}
enum ndr_err_code pull_leaf(ndr_pull *ndr, int flags, leaf *r) {
    if (flags & NDR_SCALARS)
        NDR_CHECK(ndr_pull_uint32(ndr, &r->v));
    return NDR_ERR_SUCCESS;
}

template <class T>
enum ndr_err_code push_ptr_buffers(ndr_push *ndr, const T *p,
                                   enum ndr_err_code (*fn)(ndr_push *, int,
                                                           const T *)) {
    return p ? fn(ndr, NDR_SCALARS | NDR_BUFFERS, p) : NDR_ERR_SUCCESS;
}
template <class T>
enum ndr_err_code pull_ptr_buffers(ndr_pull *ndr, T **p, const char *name,
                                   size_t wire,
                                   enum ndr_err_code (*fn)(ndr_pull *, int,
                                                           T *)) {
    bool present;
    NDR_CHECK(ndr_pull_ptr_present(ndr, &present));
    return present ? ndr_pull_record(ndr, p, name, wire, fn)
                   : NDR_ERR_SUCCESS;
}

enum ndr_err_code push_node(ndr_push *ndr, int flags, const node *r) {
    if (flags & NDR_SCALARS) {
        NDR_CHECK(ndr_push_unique_ptr(ndr, r->x));
        NDR_CHECK(ndr_push_unique_ptr(ndr, r->y));
    }
    if (flags & NDR_BUFFERS) {
        NDR_CHECK(push_ptr_buffers(ndr, r->x, push_leaf));
        NDR_CHECK(push_ptr_buffers(ndr, r->y, push_leaf));
    }
    return NDR_ERR_SUCCESS;
}
enum ndr_err_code pull_node(ndr_pull *ndr, int flags, node *r) {
    if (flags & NDR_SCALARS) {
        NDR_CHECK(ndr_pull_unique_ptr(ndr));
        r->x = nullptr;
        NDR_CHECK(ndr_pull_unique_ptr(ndr));
        r->y = nullptr;
    }
    if (flags & NDR_BUFFERS) {
        NDR_CHECK(pull_ptr_buffers(ndr, &r->x, "struct leaf", 4, pull_leaf));
        NDR_CHECK(pull_ptr_buffers(ndr, &r->y, "struct leaf", 4, pull_leaf));
    }
    return NDR_ERR_SUCCESS;
}
enum ndr_err_code push_top(ndr_push *ndr, int flags, const top *r) {
    if (flags & NDR_SCALARS) {
        NDR_CHECK(ndr_push_unique_ptr(ndr, r->a));
        NDR_CHECK(ndr_push_unique_ptr(ndr, r->b));
        NDR_CHECK(ndr_push_unique_ptr(ndr, r->c));
    }
    if (flags & NDR_BUFFERS) {
        NDR_CHECK(push_ptr_buffers(ndr, r->a, push_node));
        NDR_CHECK(push_ptr_buffers(ndr, r->b, push_leaf));
        NDR_CHECK(push_ptr_buffers(ndr, r->c, push_leaf));
    }
    return NDR_ERR_SUCCESS;
}
enum ndr_err_code pull_top(ndr_pull *ndr, int flags, top *r) {
    if (flags & NDR_SCALARS) {
        NDR_CHECK(ndr_pull_unique_ptr(ndr));
        r->a = nullptr;
        NDR_CHECK(ndr_pull_unique_ptr(ndr));
        r->b = nullptr;
        NDR_CHECK(ndr_pull_unique_ptr(ndr));
        r->c = nullptr;
    }
    if (flags & NDR_BUFFERS) {
        NDR_CHECK(pull_ptr_buffers(ndr, &r->a, "struct node", 8, pull_node));
        NDR_CHECK(pull_ptr_buffers(ndr, &r->b, "struct leaf", 4, pull_leaf));
        NDR_CHECK(pull_ptr_buffers(ndr, &r->c, "struct leaf", 4, pull_leaf));
    }
    return NDR_ERR_SUCCESS;
}

/* An array of structures with string pointers, behind a unique pointer
 * (the shape of DosEAs and DosStreams). */
struct item {
    uint32_t v;
    const char *s;
};
struct list {
    uint32_t n;
    item *items;
};
enum ndr_err_code push_item(ndr_push *ndr, int flags, const item *r) {
    if (flags & NDR_SCALARS) {
        NDR_CHECK(ndr_push_uint32(ndr, r->v));
        NDR_CHECK(ndr_push_unique_ptr(ndr, r->s));
    }
    if ((flags & NDR_BUFFERS) && r->s)
        NDR_CHECK(ndr_push_string(ndr, r->s));
    return NDR_ERR_SUCCESS;
}
enum ndr_err_code pull_item(ndr_pull *ndr, int flags, item *r) {
    if (flags & NDR_SCALARS) {
        NDR_CHECK(ndr_pull_uint32(ndr, &r->v));
        NDR_CHECK(ndr_pull_unique_ptr(ndr));
        r->s = nullptr;
    }
    if (flags & NDR_BUFFERS) {
        bool present;
        NDR_CHECK(ndr_pull_ptr_present(ndr, &present));
        if (present)
            NDR_CHECK(ndr_pull_string(ndr, &r->s));
    }
    return NDR_ERR_SUCCESS;
}
enum ndr_err_code push_list(ndr_push *ndr, int flags, const list *r) {
    if (flags & NDR_SCALARS) {
        NDR_CHECK(ndr_push_uint32(ndr, r->n));
        NDR_CHECK(ndr_push_unique_ptr(ndr, r->items));
    }
    if ((flags & NDR_BUFFERS) && r->items) {
        NDR_CHECK(ndr_push_array_size(ndr, r->n));
        for (uint32_t i = 0; i < r->n; i++)
            NDR_CHECK(push_item(ndr, NDR_SCALARS, &r->items[i]));
        for (uint32_t i = 0; i < r->n; i++)
            NDR_CHECK(push_item(ndr, NDR_BUFFERS, &r->items[i]));
    }
    return NDR_ERR_SUCCESS;
}
enum ndr_err_code pull_list(ndr_pull *ndr, int flags, list *r) {
    if (flags & NDR_SCALARS) {
        NDR_CHECK(ndr_pull_uint32(ndr, &r->n));
        NDR_CHECK(ndr_pull_unique_ptr(ndr));
        r->items = nullptr;
    }
    if (flags & NDR_BUFFERS) {
        bool present;
        NDR_CHECK(ndr_pull_ptr_present(ndr, &present));
        if (present) {
            NDR_CHECK(ndr_pull_array_size(ndr, r->n));
            NDR_CHECK(ndr_pull_array(ndr, &r->items, r->n, 8, "ARRAY: item",
                                     pull_item));
        }
    }
    return NDR_ERR_SUCCESS;
}

/* A DATA_BLOB member followed by a scalar. */
struct blobrec {
    DATA_BLOB b;
    uint16_t tail;
};
enum ndr_err_code push_blobrec(ndr_push *ndr, int flags, const blobrec *r) {
    if (flags & NDR_SCALARS) {
        NDR_CHECK(ndr_push_DATA_BLOB(ndr, NDR_SCALARS, &r->b));
        NDR_CHECK(ndr_push_uint16(ndr, r->tail));
    }
    if (flags & NDR_BUFFERS)
        NDR_CHECK(ndr_push_DATA_BLOB(ndr, NDR_BUFFERS, &r->b));
    return NDR_ERR_SUCCESS;
}
enum ndr_err_code pull_blobrec(ndr_pull *ndr, int flags, blobrec *r) {
    if (flags & NDR_SCALARS) {
        NDR_CHECK(ndr_pull_DATA_BLOB(ndr, NDR_SCALARS, &r->b));
        NDR_CHECK(ndr_pull_uint16(ndr, &r->tail));
    }
    if (flags & NDR_BUFFERS)
        NDR_CHECK(ndr_pull_DATA_BLOB(ndr, NDR_BUFFERS, &r->b));
    return NDR_ERR_SUCCESS;
}

/* A container with a union: level 1 is a uint32 arm, level 2 a uint8
 * arm (still aligned to 4, the largest arm's alignment). */
struct unionrec {
    uint16_t version;
    union {
        uint32_t a;
        uint8_t b;
    } u;
};
enum ndr_err_code push_unionrec(ndr_push *ndr, int flags, const unionrec *r) {
    if (flags & NDR_SCALARS) {
        NDR_CHECK(ndr_push_uint16(ndr, r->version));
        NDR_CHECK(ndr_push_union_level(ndr, r->version, 4));
        switch (r->version) {
        case 1:
            return ndr_push_uint32(ndr, r->u.a);
        case 2:
            return ndr_push_uint8(ndr, r->u.b);
        default:
            return NDR_ERR_BAD_SWITCH;
        }
    }
    return NDR_ERR_SUCCESS;
}
enum ndr_err_code pull_unionrec(ndr_pull *ndr, int flags, unionrec *r) {
    if (flags & NDR_SCALARS) {
        NDR_CHECK(ndr_pull_uint16(ndr, &r->version));
        NDR_CHECK(ndr_pull_union_level(ndr, r->version, 4));
        switch (r->version) {
        case 1:
            return ndr_pull_uint32(ndr, &r->u.a);
        case 2:
            return ndr_pull_uint8(ndr, &r->u.b);
        default:
            return NDR_ERR_BAD_SWITCH;
        }
    }
    return NDR_ERR_SUCCESS;
}

/* A conformant structure (rule 10): max_count, count, inline elements. */
struct conf {
    uint32_t n;
    item *items;
};
enum ndr_err_code push_conf(ndr_push *ndr, int flags, const conf *r) {
    if (flags & NDR_SCALARS) {
        NDR_CHECK(ndr_push_check_count(r->n, r->items));
        NDR_CHECK(ndr_push_array_size(ndr, r->n));
        NDR_CHECK(ndr_push_uint32(ndr, r->n));
        for (uint32_t i = 0; i < r->n; i++)
            NDR_CHECK(push_item(ndr, NDR_SCALARS, &r->items[i]));
    }
    if (flags & NDR_BUFFERS)
        for (uint32_t i = 0; i < r->n; i++)
            NDR_CHECK(push_item(ndr, NDR_BUFFERS, &r->items[i]));
    return NDR_ERR_SUCCESS;
}
enum ndr_err_code pull_conf(ndr_pull *ndr, int flags, conf *r) {
    if (flags & NDR_SCALARS) {
        uint32_t max_count, n;
        NDR_CHECK(ndr_pull_uint32(ndr, &max_count));
        NDR_CHECK(ndr_pull_uint32(ndr, &n));
        if (max_count != n)
            return NDR_ERR_ARRAY_SIZE;
        NDR_CHECK(ndr_pull_array_scalars(ndr, &r->items, n, 8, "ARRAY: item",
                                         pull_item));
        r->n = n;
    }
    if (flags & NDR_BUFFERS)
        NDR_CHECK(ndr_pull_array_buffers(ndr, r->items, r->n, pull_item));
    return NDR_ERR_SUCCESS;
}

/* A counted byte array holding a nested encoding (rule 11's shape). */
struct counted {
    uint16_t tag;
    outer body;
};
enum ndr_err_code push_counted_rec(ndr_push *ndr, int flags,
                                   const counted *r) {
    if (flags & NDR_SCALARS) {
        NDR_CHECK(ndr_push_uint16(ndr, r->tag));
        NDR_CHECK(ndr_push_counted(ndr, &r->body, push_outer));
    }
    return NDR_ERR_SUCCESS;
}
enum ndr_err_code pull_counted_rec(ndr_pull *ndr, int flags, counted *r) {
    if (flags & NDR_SCALARS) {
        NDR_CHECK(ndr_pull_uint16(ndr, &r->tag));
        NDR_CHECK(ndr_pull_counted(ndr, &r->body, pull_outer,
                                   NDR_ERR_UNREAD_BYTES));
    }
    return NDR_ERR_SUCCESS;
}

/* Known encodings, shared by the layout, truncation and fault tests. */
const Bytes kPrims = {0xA1, 0x00, 0xB1, 0xB2, 0xC1, 0x00, 0x00, 0x00, 0xD1,
                      0xD2, 0xD3, 0xD4, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06,
                      0x07, 0x08, 0xF1, 0xF2, 0xF3, 0x00, 0x11, 0x12, 0x13,
                      0x14, 0x15, 0x16, 0x17, 0x18, 0x21, 0x22};
const Bytes kOuter = {0x7F, 0, 0, 0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x08};
/* top{a -> node{x -> 0x11, y -> 0x22}, b -> 0x33, c NULL} */
const Bytes kTop = cat({le32(0x20000), le32(0x20004), le32(0),
                        le32(0x20008), le32(0x2000c), le32(0x11), le32(0x22),
                        le32(0x33)});
/* list{2, [{1, "a"}, {2, "bc"}]} */
const Bytes kList = cat({le32(2), le32(0x20000), le32(2), le32(1),
                         le32(0x20004), le32(2), le32(0x20008), le32(2),
                         le32(0), le32(2), {'a', 0, 0, 0}, le32(3), le32(0),
                         le32(3), {'b', 'c', 0}});
const Bytes kBlob = cat({le32(2), le32(0x20000), {0x07, 0x00, 0x00, 0x00}, le32(2),
                         {0xAB, 0xCD}});
const Bytes kConf = cat({le32(1), le32(1), le32(9), le32(0x20000), le32(2),
                         le32(0), le32(2), {'z', 0}});
const Bytes kCounted = cat({{0x05, 0x00, 0x00, 0x00}, le32(11), kOuter});

/* ------------------------------------------------------------------ */
/* Rules 1 to 3: primitives, alignment, padding, fixed arrays          */
/* ------------------------------------------------------------------ */

TEST_F(Ndr, PrimitivesAlignedAndPaddedWithZeros) {
    const prims p = {0xA1, 0xB2B1, 0xC1, 0xD4D3D2D1, 0x0807060504030201,
                     {0xF1, 0xF2, 0xF3}, 0x1817161514131211, 0x2221};
    EXPECT_EQ(hexdump(push(&p, push_prims)), hexdump(kPrims));

    /* Padding is ignored when read: fill every gap with junk. */
    Bytes junk = kPrims;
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

TEST_F(Ndr, EmbeddedStructureAlignedWithoutTrailingPadding) {
    const outer o = {0x7F, {0x04030201, 0x0605}, 0x08};
    EXPECT_EQ(hexdump(push(&o, push_outer)), hexdump(kOuter));
    outer q{};
    ASSERT_EQ(pull(kOuter, &q, pull_outer), NDR_ERR_SUCCESS);
    EXPECT_EQ(q.in.a, 0x04030201u);
    EXPECT_EQ(q.y, 0x08);
}

/* ------------------------------------------------------------------ */
/* Rules 4 and 5: referents and deferral                               */
/* ------------------------------------------------------------------ */

TEST_F(Ndr, NestedPointeesFollowScalarsInPointerOrder) {
    leaf x{0x11}, y{0x22}, b{0x33};
    node n{&x, &y};
    const top t{&n, &b, nullptr};
    EXPECT_EQ(hexdump(push(&t, push_top)), hexdump(kTop));

    top q{};
    ASSERT_EQ(pull(kTop, &q, pull_top), NDR_ERR_SUCCESS);
    ASSERT_NE(q.a, nullptr);
    ASSERT_NE(q.a->x, nullptr);
    ASSERT_NE(q.a->y, nullptr);
    ASSERT_NE(q.b, nullptr);
    EXPECT_EQ(q.a->x->v, 0x11u);
    EXPECT_EQ(q.a->y->v, 0x22u);
    EXPECT_EQ(q.b->v, 0x33u);
    EXPECT_EQ(q.c, nullptr);
    EXPECT_STREQ(memtree_get_name(q.a), "struct node");
    /* A pointee's own pointees live under it. */
    EXPECT_EQ(memtree_parent(q.a->x), q.a);
    EXPECT_EQ(memtree_parent(q.a), ctx);
}

TEST_F(Ndr, DecoderAcceptsAnyNonZeroReferent) {
    Bytes odd = kTop;
    for (size_t at : {0u, 4u, 12u, 16u})
        odd[at] = 0x5A, odd[at + 3] = 0xC3;
    top q{};
    ASSERT_EQ(pull(odd, &q, pull_top), NDR_ERR_SUCCESS);
    EXPECT_EQ(hexdump(push(&q, push_top)), hexdump(kTop));
}

TEST_F(Ndr, ArrayOfStructuresScalarsFirstThenEachElementsPointees) {
    item items[2] = {{1, "a"}, {2, "bc"}};
    const list l{2, items};
    EXPECT_EQ(hexdump(push(&l, push_list)), hexdump(kList));

    list q{};
    ASSERT_EQ(pull(kList, &q, pull_list), NDR_ERR_SUCCESS);
    ASSERT_EQ(q.n, 2u);
    ASSERT_NE(q.items, nullptr);
    EXPECT_EQ(memtree_array_length(q.items), 2u);
    EXPECT_STREQ(q.items[0].s, "a");
    EXPECT_STREQ(q.items[1].s, "bc");
    EXPECT_EQ(memtree_parent(q.items[1].s), q.items);
}

/* More pointers than the pull queue holds inline. */
TEST_F(Ndr, ManyPointersRoundTrip) {
    std::vector<item> items(100);
    std::vector<std::string> texts(100);
    for (uint32_t i = 0; i < 100; i++) {
        texts[i] = std::string(i % 7, 'x') + std::to_string(i);
        items[i] = {i, i % 3 ? texts[i].c_str() : nullptr};
    }
    const list l{100, items.data()};
    const Bytes enc = push(&l, push_list);
    list q{};
    ASSERT_EQ(pull(enc, &q, pull_list), NDR_ERR_SUCCESS);
    for (uint32_t i = 0; i < 100; i++) {
        EXPECT_EQ(q.items[i].v, i);
        if (i % 3) {
            EXPECT_STREQ(q.items[i].s, texts[i].c_str());
        } else {
            EXPECT_EQ(q.items[i].s, nullptr);
        }
    }
    EXPECT_EQ(hexdump(push(&q, push_list)), hexdump(enc));
}

/* ------------------------------------------------------------------ */
/* Rules 6 to 8: strings, conformant arrays, blobs                     */
/* ------------------------------------------------------------------ */

/* list{1, [{7, <string>}]}: the string is the last thing encoded. */
Bytes list_with_string(const Bytes &string) {
    return cat({le32(1), le32(0x20000), le32(1), le32(7), le32(0x20004),
                string});
}

TEST_F(Ndr, StringsValidated) {
    struct Case {
        const char *what;
        Bytes string;
        enum ndr_err_code err;
    } cases[] = {
        {"max above actual", cat({le32(9), le32(0), le32(2), {'q', 0}}),
         NDR_ERR_SUCCESS},
        {"offset not 0", cat({le32(2), le32(1), le32(2), {'q', 0}}),
         NDR_ERR_STRING},
        {"actual 0", cat({le32(2), le32(0), le32(0)}), NDR_ERR_STRING},
        {"actual above max", cat({le32(1), le32(0), le32(2), {'q', 0}}),
         NDR_ERR_STRING},
        {"no terminator", cat({le32(2), le32(0), le32(2), {'q', 'r'}}),
         NDR_ERR_STRING},
        {"inner NUL", cat({le32(3), le32(0), le32(3), {'q', 0, 0}}),
         NDR_ERR_STRING},
        {"actual beyond input", cat({le32(0xFFFFFFFF), le32(0),
                                     le32(0xFFFFFFFF), {'q', 0}}),
         NDR_ERR_BUFSIZE},
    };
    for (const Case &c : cases) {
        list q{};
        EXPECT_EQ(pull(list_with_string(c.string), &q, pull_list), c.err)
            << c.what;
        if (c.err == NDR_ERR_SUCCESS) {
            EXPECT_STREQ(q.items[0].s, "q");
        }
    }
}

TEST_F(Ndr, EmptyStringIsOneNul) {
    item it{7, ""};
    const list l{1, &it};
    const Bytes enc = push(&l, push_list);
    EXPECT_EQ(hexdump(enc), hexdump(list_with_string(
                                cat({le32(1), le32(0), le32(1), {0}}))));
}

TEST_F(Ndr, ConformantArraySizeMustEqualCount) {
    Bytes bad = kList;
    bad[8] = 3; /* max_count 3 for a count of 2 */
    list q{};
    EXPECT_EQ(pull(bad, &q, pull_list), NDR_ERR_ARRAY_SIZE);
    EXPECT_EQ(q.items, nullptr);
}

TEST_F(Ndr, NullArrayWithCountRoundTripsAsNull) {
    const list l{5, nullptr};
    const Bytes enc = push(&l, push_list);
    EXPECT_EQ(hexdump(enc), hexdump(cat({le32(5), le32(0)})));
    list q{};
    ASSERT_EQ(pull(enc, &q, pull_list), NDR_ERR_SUCCESS);
    EXPECT_EQ(q.n, 5u);
    EXPECT_EQ(q.items, nullptr);
}

TEST_F(Ndr, Blobs) {
    uint8_t data[2] = {0xAB, 0xCD};
    const blobrec r{{data, 2}, 7};
    EXPECT_EQ(hexdump(push(&r, push_blobrec)), hexdump(kBlob));

    blobrec q{};
    ASSERT_EQ(pull(kBlob, &q, pull_blobrec), NDR_ERR_SUCCESS);
    ASSERT_EQ(q.b.length, 2u);
    EXPECT_EQ(q.b.data[1], 0xCD);

    /* Empty: a null pointer, decoded as no data. */
    const blobrec e{{data, 0}, 7};
    const Bytes enc = push(&e, push_blobrec);
    EXPECT_EQ(hexdump(enc), hexdump(cat({le32(0), le32(0), {7, 0}})));
    q = {};
    ASSERT_EQ(pull(enc, &q, pull_blobrec), NDR_ERR_SUCCESS);
    EXPECT_EQ(q.b.data, nullptr);
    EXPECT_EQ(q.b.length, 0u);

    /* A non-null empty array decodes to the same canonical empty blob. */
    q = {};
    ASSERT_EQ(pull(cat({le32(0), le32(0x20000), {7, 0, 0, 0}, le32(0)}), &q,
                   pull_blobrec),
              NDR_ERR_SUCCESS);
    EXPECT_EQ(q.b.data, nullptr);

    const blobrec nodata{{nullptr, 3}, 0};
    push(&nodata, push_blobrec, NDR_ERR_POINTER);
}

TEST_F(Ndr, MalformedBlobs) {
    struct Case {
        const char *what;
        Bytes bytes;
        enum ndr_err_code err;
    } cases[] = {
        {"max_count differs", cat({le32(2), le32(0x20000), {7, 0, 0, 0}, le32(3),
                                   {1, 2, 3}}),
         NDR_ERR_BLOB},
        {"null with length", cat({le32(2), le32(0), {7, 0}}), NDR_ERR_BLOB},
        {"huge length, nothing behind",
         cat({le32(0xFFFFFFFF), le32(0x20000), {7, 0, 0, 0}, le32(0xFFFFFFFF)}),
         NDR_ERR_BUFSIZE},
    };
    for (const Case &c : cases) {
        blobrec q{};
        EXPECT_EQ(pull(c.bytes, &q, pull_blobrec), c.err) << c.what;
        EXPECT_EQ(q.b.data, nullptr) << c.what;
        EXPECT_EQ(q.b.length, 0u) << c.what;
    }
}

/* ------------------------------------------------------------------ */
/* Rules 9 to 11: unions, conformant structures, counted arrays        */
/* ------------------------------------------------------------------ */

TEST_F(Ndr, UnionArmAlignedToFourAndDiscriminantChecked) {
    unionrec r{};
    r.version = 2;
    r.u.b = 0x99;
    EXPECT_EQ(hexdump(push(&r, push_unionrec)),
              hexdump({2, 0, 2, 0, 0x99}));
    r.version = 1;
    r.u.a = 0x01020304;
    EXPECT_EQ(hexdump(push(&r, push_unionrec)),
              hexdump({1, 0, 1, 0, 4, 3, 2, 1}));
    r.version = 3;
    push(&r, push_unionrec, NDR_ERR_BAD_SWITCH);

    unionrec q{};
    EXPECT_EQ(pull({2, 0, 1, 0, 0x99}, &q, pull_unionrec),
              NDR_ERR_BAD_SWITCH);
    EXPECT_EQ(pull({3, 0, 3, 0, 0x99}, &q, pull_unionrec),
              NDR_ERR_BAD_SWITCH);
    ASSERT_EQ(pull({2, 0, 2, 0, 0x99}, &q, pull_unionrec), NDR_ERR_SUCCESS);
    EXPECT_EQ(q.u.b, 0x99);
}

TEST_F(Ndr, ConformantStructure) {
    /* The count is checked against the array's recorded length. */
    item *arr = static_cast<item *>(memtree_array(ctx, sizeof(item), 1, "a"));
    arr[0] = item{9, "z"};
    const conf ca{1, arr};
    EXPECT_EQ(hexdump(push(&ca, push_conf)), hexdump(kConf));

    conf q{};
    ASSERT_EQ(pull(kConf, &q, pull_conf), NDR_ERR_SUCCESS);
    ASSERT_EQ(q.n, 1u);
    EXPECT_STREQ(q.items[0].s, "z");

    const conf over{2, arr};
    push(&over, push_conf, NDR_ERR_LENGTH);
    const conf null_items{1, nullptr};
    push(&null_items, push_conf, NDR_ERR_LENGTH);

    Bytes bad = kConf;
    bad[0] = 2;
    conf r{};
    EXPECT_EQ(pull(bad, &r, pull_conf), NDR_ERR_ARRAY_SIZE);
    EXPECT_EQ(r.items, nullptr);
    EXPECT_EQ(r.n, 0u);
}

TEST_F(Ndr, CountedByteArrayHoldsItsOwnEncoding) {
    const counted c{5, {0x7F, {0x04030201, 0x0605}, 0x08}};
    EXPECT_EQ(hexdump(push(&c, push_counted_rec)), hexdump(kCounted));
    counted q{};
    ASSERT_EQ(pull(kCounted, &q, pull_counted_rec), NDR_ERR_SUCCESS);
    EXPECT_EQ(q.body.y, 0x08);

    /* One byte more inside the count than the nested record uses. */
    Bytes longer = cat({{0x05, 0x00, 0x00, 0x00}, le32(12), kOuter, {0}});
    EXPECT_EQ(pull(longer, &q, pull_counted_rec), NDR_ERR_UNREAD_BYTES);
    /* The nested record may not read past its count. */
    Bytes shorter = cat({{0x05, 0x00, 0x00, 0x00}, le32(10), kOuter});
    EXPECT_EQ(pull(shorter, &q, pull_counted_rec), NDR_ERR_BUFSIZE);
}

/* ------------------------------------------------------------------ */
/* Hostile input                                                       */
/* ------------------------------------------------------------------ */

/* Decode `bytes` into a fresh record of the test type. */
using Decoder = std::function<enum ndr_err_code(const Bytes &, void *ctx)>;
template <class T>
Decoder decoder(enum ndr_err_code (*fn)(ndr_pull *, int, T *)) {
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
};
const Known kKnown[] = {
    {"prims", &kPrims, decoder(pull_prims)},
    {"outer", &kOuter, decoder(pull_outer)},
    {"top", &kTop, decoder(pull_top)},
    {"list", &kList, decoder(pull_list)},
    {"blob", &kBlob, decoder(pull_blobrec)},
    {"conf", &kConf, decoder(pull_conf)},
    {"counted", &kCounted, decoder(pull_counted_rec)},
};

TEST_F(Ndr, EveryTruncationFailsAsTruncated) {
    for (const Known &k : kKnown) {
        ASSERT_EQ(k.decode(*k.bytes, ctx), NDR_ERR_SUCCESS) << k.name;
        for (size_t n = 0; n < k.bytes->size(); n++) {
            const Bytes cut(k.bytes->begin(), k.bytes->begin() + n);
            EXPECT_EQ(k.decode(cut, ctx), NDR_ERR_BUFSIZE)
                << k.name << " cut to " << n;
        }
    }
}

TEST_F(Ndr, HugeCountsWithNothingBehindAllocateNothingLarge) {
    const Bytes cases[] = {
        cat({le32(0xFFFFFFFF), le32(0x20000), le32(0xFFFFFFFF)}), /* list */
        cat({le32(0xFFFFFFFF), le32(0xFFFFFFFF)}),                /* conf */
        cat({{5, 0, 0, 0}, le32(0xFFFFFFFF)}),                    /* counted */
    };
    const Decoder decoders[] = {decoder(pull_list), decoder(pull_conf),
                                decoder(pull_counted_rec)};
    for (size_t i = 0; i < 3; i++) {
        const size_t before = memtree_live_bytes();
        EXPECT_EQ(decoders[i](cases[i], ctx), NDR_ERR_BUFSIZE) << i;
        EXPECT_LT(memtree_live_bytes() - before, 1024u) << i;
    }
}

TEST_F(Ndr, AllocationFailuresReturnTwelveAndLeakNothing) {
    for (const Known &k : kKnown) {
        for (long n = 1;; n++) {
            ASSERT_LT(n, 100) << k.name;
            const size_t blocks = memtree_live_blocks();
            void *tmp = memtree_new(nullptr, "attempt");
            memtree_fail_after(n);
            const enum ndr_err_code err = k.decode(*k.bytes, tmp);
            memtree_fail_after(0);
            memtree_free(tmp, "attempt");
            EXPECT_EQ(memtree_live_blocks(), blocks) << k.name << " " << n;
            if (err == NDR_ERR_SUCCESS)
                break;
            ASSERT_EQ(err, NDR_ERR_ALLOC) << k.name << " " << n;
        }
    }
    item items[2] = {{1, "a"}, {2, "bc"}};
    const list l{2, items};
    for (long n = 1;; n++) {
        ASSERT_LT(n, 100);
        DATA_BLOB b{};
        memtree_fail_after(n);
        const enum ndr_err_code err =
            ndr_push_struct_blob(&b, ctx, &l, push_list);
        memtree_fail_after(0);
        if (err == NDR_ERR_SUCCESS) {
            memtree_free(b.data, "test");
            break;
        }
        ASSERT_EQ(err, NDR_ERR_ALLOC);
        EXPECT_EQ(b.data, nullptr);
    }
}

/* ------------------------------------------------------------------ */
/* Entry points and errors                                             */
/* ------------------------------------------------------------------ */

TEST_F(Ndr, LeftOverBytes) {
    Bytes longer = cat({kOuter, {0}});
    DATA_BLOB b = blob_of(longer);
    outer q{};
    EXPECT_EQ(ndr_pull_struct_blob_all(&b, ctx, &q, pull_outer),
              NDR_ERR_UNREAD_BYTES);
    EXPECT_EQ(ndr_pull_struct_blob(&b, ctx, &q, pull_outer), NDR_ERR_SUCCESS);
    EXPECT_EQ(q.y, 0x08);
}

TEST_F(Ndr, PushedBlobLivesUnderTheContext) {
    const outer o{};
    DATA_BLOB b{};
    ASSERT_EQ(ndr_push_struct_blob(&b, ctx, &o, push_outer), NDR_ERR_SUCCESS);
    EXPECT_EQ(memtree_parent(b.data), ctx);
    EXPECT_EQ(b.length, kOuter.size());
    /* Freed with the context by TearDown. */
}

TEST_F(Ndr, LargeEncodingGrowsTheBuffer) {
    std::vector<item> items(5000, item{0xABCD, "some text"});
    const list l{5000, items.data()};
    const Bytes enc = push(&l, push_list);
    EXPECT_EQ(enc.size(), 8 + 4 + 5000 * (8 + 12 + 10 + 2) - 2);
}

TEST_F(Ndr, InvalidArguments) {
    DATA_BLOB b{};
    EXPECT_EQ(ndr_push_struct_blob(&b, ctx, static_cast<const outer *>(nullptr),
                                   push_outer),
              NDR_ERR_INVALID_ARGUMENT);
    DATA_BLOB bad{nullptr, 4};
    outer q{};
    EXPECT_EQ(ndr_pull_struct_blob(&bad, ctx, &q, pull_outer),
              NDR_ERR_INVALID_ARGUMENT);
}

TEST(NdrErrors, EveryCodeHasItsOwnText) {
    std::vector<std::string> texts;
    for (int code = 0; code <= NDR_ERR_INVALID_ARGUMENT; code++) {
        const char *t = ndr_map_error2string(static_cast<ndr_err_code>(code));
        ASSERT_NE(t, nullptr);
        EXPECT_STRNE(t, "Unknown NDR error") << code;
        for (const std::string &seen : texts)
            EXPECT_NE(seen, t) << code;
        texts.push_back(t);
    }
    EXPECT_STREQ(ndr_map_error2string(static_cast<ndr_err_code>(12)),
                 "Out of memory");
    EXPECT_STREQ(ndr_map_error2string(static_cast<ndr_err_code>(999)),
                 "Unknown NDR error");
}

/* ------------------------------------------------------------------ */
/* Printing                                                            */
/* ------------------------------------------------------------------ */

struct printed {
    uint32_t flags;
    NTTIME t;
    const char *s;
    const char *null_s;
    uint8_t hash[4];
    DATA_BLOB blob;
    leaf *l;
};

const ndr_bit_name kBits[] = {{1, "BIT_ONE"}, {4, "BIT_FOUR"}};

void print_printed(ndr_print *ndr, const char *name, const printed *r) {
    ndr_print_struct(ndr, name, "printed");
    ndr->depth++;
    ndr_print_bitmap(ndr, "flags", r->flags, kBits, 2);
    ndr_print_NTTIME(ndr, "t", r->t);
    ndr_print_string(ndr, "s", r->s);
    ndr_print_string(ndr, "null_s", r->null_s);
    ndr_print_array_uint8(ndr, "hash", r->hash, sizeof r->hash);
    ndr_print_DATA_BLOB(ndr, "blob", r->blob);
    if (ndr_print_ptr(ndr, "l", r->l)) {
        ndr->depth++;
        ndr_print_uint32(ndr, "v", r->l->v);
        ndr->depth--;
    }
    ndr->depth--;
}

TEST_F(Ndr, PrintStructString) {
    uint8_t data[3] = {0, 1, 0xFF};
    leaf l{7};
    const printed p{0x1 | 0x8, 116444736000000000ull + 1234567, "x y",
                    nullptr, {0xDE, 0xAD, 0xBE, 0xEF}, {data, 3}, &l};
    char *text = ndr_print_struct_string(ctx, print_printed, "rec", &p);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text,
                 "rec : struct printed\n"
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
                 "        v : 0x00000007 (7)\n");
    EXPECT_EQ(memtree_parent(text), ctx);
    memtree_free(text, "test");
}

TEST_F(Ndr, PrintStructStringOutOfMemoryIsNull) {
    const printed p{};
    memtree_fail_after(1);
    EXPECT_EQ(ndr_print_struct_string(ctx, print_printed, "rec", &p), nullptr);
    memtree_fail_after(0);
}

/* The print callback of a caller that keeps each line and its depth. */
std::vector<std::pair<uint32_t, std::string>> g_lines;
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
TEST(NdrPrint, CallbackSeesEachLinesDepth) {
    g_lines.clear();
    struct ndr_print ndr;
    memset(&ndr, 0, sizeof ndr);
    ndr.print = capture;
    leaf l{1};
    const printed p{0, 0, "s", nullptr, {}, {}, &l};
    print_printed(&ndr, "rec", &p);
    using Line = std::pair<uint32_t, std::string>;
    ASSERT_EQ(g_lines.size(), 11u);
    EXPECT_EQ(g_lines[0], Line(0, "rec : struct printed"));
    EXPECT_EQ(g_lines[2], Line(2, "BIT_ONE : 0"));
    EXPECT_EQ(g_lines[8], Line(1, "blob : DATA_BLOB length=0"));
    EXPECT_EQ(g_lines[10], Line(2, "v : 0x00000001 (1)"));
    EXPECT_EQ(ndr.depth, 0u);

    /* No callback: nothing happens. */
    struct ndr_print silent = {};
    print_printed(&silent, "rec", &p);
    EXPECT_EQ(silent.depth, 0u);
}

/* A percent sign in a value is data, never format. */
TEST_F(Ndr, PrintedTextsAreNotFormats) {
    leaf l{0};
    const printed p{0, 0, "%s%n%s", nullptr, {}, {}, &l};
    char *text = ndr_print_struct_string(ctx, print_printed, "%d", &p);
    ASSERT_NE(text, nullptr);
    EXPECT_NE(strstr(text, "%d : struct printed\n"), nullptr);
    EXPECT_NE(strstr(text, "s : \"%s%n%s\"\n"), nullptr);
    memtree_free(text, "test");
}

} // namespace
