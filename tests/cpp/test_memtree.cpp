/*
 * The allocator's contract (outside/memtree/README.md), checked through
 * the C interface.  Every test runs in a fixture that asserts the
 * process-wide live counters are back where they started, so a leak or a
 * double release in any case shows up as a failure of that case.
 */
#include "memtree.h"

#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

class Memtree : public ::testing::Test {
  protected:
    void SetUp() override {
        memtree_fail_after(0);
        blocks0_ = memtree_live_blocks();
        bytes0_ = memtree_live_bytes();
    }
    void TearDown() override {
        memtree_fail_after(0);
        EXPECT_EQ(memtree_live_blocks(), blocks0_) << "blocks left behind";
        EXPECT_EQ(memtree_live_bytes(), bytes0_) << "bytes left behind";
    }
    /// Blocks allocated by this test and still live.
    size_t blocks() const { return memtree_live_blocks() - blocks0_; }
    size_t bytes() const { return memtree_live_bytes() - bytes0_; }

    size_t blocks0_ = 0;
    size_t bytes0_ = 0;
};

std::string report(const void *ptr) {
    char *text = memtree_report(ptr);
    EXPECT_NE(text, nullptr);
    std::string s = text ? text : "";
    memtree_free(text, __func__);
    return s;
}

size_t lines(const std::string &s) {
    size_t n = 0;
    for (char c : s)
        n += c == '\n';
    return n;
}

// ---------------------------------------------------------------------
// Allocation and lookups

TEST_F(Memtree, AllocationsCarryNameSizeParentAndContent) {
    void *top = memtree_new(nullptr, "top");
    ASSERT_NE(top, nullptr);
    EXPECT_STREQ(memtree_get_name(top), "top");
    EXPECT_EQ(memtree_get_size(top), 0u);
    EXPECT_EQ(memtree_parent(top), nullptr);

    auto *z = static_cast<unsigned char *>(memtree_zero(top, 100, "z"));
    ASSERT_NE(z, nullptr);
    for (size_t i = 0; i < 100; i++)
        ASSERT_EQ(z[i], 0) << i;
    EXPECT_EQ(memtree_parent(z), top);
    EXPECT_EQ(memtree_get_size(z), 100u);

    void *n = memtree_named_const(top, 7, "n");
    static const char renamed[] = "renamed";
    memtree_set_name_const(n, renamed);
    EXPECT_EQ(memtree_get_name(n), renamed) << "names are not copied";

    char *s = memtree_strdup(z, "hello");
    EXPECT_STREQ(s, "hello");
    EXPECT_EQ(memtree_get_name(s), s) << "a copy is named by its own text";
    EXPECT_EQ(memtree_get_size(s), 6u);
    EXPECT_EQ(memtree_parent(s), z);

    char *cut = memtree_strndup(top, "abcdef", 3);
    char *whole = memtree_strndup(top, "ab", 10);
    EXPECT_STREQ(cut, "abc");
    EXPECT_STREQ(whole, "ab");
    EXPECT_EQ(memtree_get_name(cut), cut);

    EXPECT_EQ(memtree_total_blocks(top), 6u);
    EXPECT_EQ(memtree_total_size(top), 100u + 7 + 6 + 4 + 3);
    EXPECT_EQ(memtree_total_blocks(z), 2u);
    EXPECT_EQ(blocks(), 6u);
    EXPECT_EQ(bytes(), 120u);

    EXPECT_EQ(memtree_free(top, __func__), 0);
    EXPECT_EQ(blocks(), 0u);
}

TEST_F(Memtree, NullAndEmptyDifferFromMalloc) {
    EXPECT_EQ(memtree_free(nullptr, __func__), -1);
    EXPECT_EQ(memtree_unlink(nullptr, nullptr), -1);
    EXPECT_EQ(memtree_get_name(nullptr), nullptr);
    EXPECT_EQ(memtree_get_size(nullptr), 0u);
    EXPECT_EQ(memtree_array_length(nullptr), 0u);
    EXPECT_EQ(memtree_parent(nullptr), nullptr);
    EXPECT_EQ(memtree_reference_count(nullptr), 0u);
    EXPECT_EQ(memtree_total_blocks(nullptr), 0u);
    EXPECT_EQ(memtree_total_size(nullptr), 0u);
    EXPECT_EQ(memtree_hold(nullptr, __func__), nullptr);
    EXPECT_EQ(_memtree_realloc(nullptr, 8), nullptr);
    memtree_set_name_const(nullptr, "ignored");

    void *ctx = memtree_new(nullptr, "ctx");
    EXPECT_EQ(memtree_reference(ctx, nullptr, __func__), nullptr);
    EXPECT_EQ(memtree_unlink(ctx, nullptr), -1);
    EXPECT_EQ(memtree_strdup(ctx, nullptr), nullptr);
    EXPECT_EQ(memtree_strndup(ctx, nullptr, 4), nullptr);

    // Size 0 is a real, distinct block, not NULL.
    void *a = memtree_zero(ctx, 0, "a");
    void *b = memtree_named_const(ctx, 0, "b");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(blocks(), 3u);
    EXPECT_EQ(bytes(), 0u);
    memtree_free(ctx, __func__);
}

// ---------------------------------------------------------------------
// Holders: parent and references

TEST_F(Memtree, DestroyedExactlyWhenTheLastHolderLetsGo) {
    void *a = memtree_new(nullptr, "a");
    void *r1 = memtree_new(nullptr, "r1");
    void *r2 = memtree_new(nullptr, "r2");
    void *x = memtree_zero(a, 16, "x");
    void *y = memtree_new(x, "y");
    EXPECT_EQ(memtree_reference(r1, x, "first"), x);
    EXPECT_EQ(memtree_reference(r2, x, "second"), x);
    EXPECT_EQ(memtree_reference_count(x), 2u);
    EXPECT_EQ(blocks(), 7u); // a r1 r2 x y + two hold records

    // The parent lets go: a referrer becomes the parent, its hold consumed.
    EXPECT_EQ(memtree_unlink(a, x), 0);
    void *p1 = memtree_parent(x);
    EXPECT_TRUE(p1 == r1 || p1 == r2);
    EXPECT_EQ(memtree_reference_count(x), 1u);
    EXPECT_EQ(memtree_parent(y), x) << "the subtree moves with x";
    EXPECT_EQ(memtree_total_blocks(a), 1u);
    EXPECT_EQ(blocks(), 6u);

    // The new parent lets go: the other referrer takes over.
    memtree_free(p1, __func__);
    void *p2 = memtree_parent(x);
    EXPECT_EQ(p2, p1 == r1 ? r2 : r1);
    EXPECT_EQ(memtree_reference_count(x), 0u);
    EXPECT_STREQ(memtree_get_name(y), "y");
    EXPECT_EQ(blocks(), 4u); // a, p2, x, y

    // The last holder lets go: x and y are destroyed.
    EXPECT_EQ(memtree_unlink(p2, x), 0);
    EXPECT_EQ(blocks(), 2u);
    EXPECT_EQ(memtree_total_blocks(p2), 1u);
    memtree_free(a, __func__);
    memtree_free(p2, __func__);
}

TEST_F(Memtree, UnlinkGivesUpOneHoldOrNothing) {
    void *top = memtree_new(nullptr, "top");
    void *x = memtree_new(top, "x");
    void *ctx = memtree_new(nullptr, "ctx");
    void *stranger = memtree_new(nullptr, "stranger");
    memtree_reference(ctx, x, "one");
    memtree_reference(ctx, x, "two");
    EXPECT_EQ(memtree_reference_count(x), 2u);

    EXPECT_EQ(memtree_unlink(stranger, x), -1);
    EXPECT_EQ(memtree_unlink(nullptr, x), -1) << "x is not top level";
    EXPECT_EQ(memtree_reference_count(x), 2u);

    EXPECT_EQ(memtree_unlink(ctx, x), 0);
    EXPECT_EQ(memtree_reference_count(x), 1u);
    EXPECT_EQ(memtree_unlink(ctx, x), 0);
    EXPECT_EQ(memtree_reference_count(x), 0u);
    EXPECT_EQ(memtree_unlink(ctx, x), -1);
    EXPECT_EQ(memtree_parent(x), top);
    EXPECT_EQ(memtree_total_blocks(ctx), 1u) << "the hold records are gone";

    // NULL is the owner of a top-level block.
    EXPECT_EQ(memtree_unlink(nullptr, stranger), 0);
    EXPECT_EQ(blocks(), 3u);
    memtree_free(top, __func__);
    memtree_free(ctx, __func__);
}

TEST_F(Memtree, SelfAndAncestorReferencesTakeNoHold) {
    void *ptr = memtree_new(nullptr, "ptr");
    void *child = memtree_new(ptr, "child");
    void *grandchild = memtree_zero(child, 8, "grandchild");
    void *hold_inside = memtree_new(grandchild, "deep");
    const struct {
        const char *what;
        void *ctx;
    } cases[] = {
        {"itself", ptr},
        {"child", child},
        {"grandchild", grandchild},
        {"great-grandchild", hold_inside},
    };
    size_t before = blocks();
    for (const auto &c : cases) {
        memtree_fail_after(1); // taking no hold allocates nothing
        EXPECT_EQ(memtree_reference(c.ctx, ptr, c.what), ptr) << c.what;
        memtree_fail_after(0);
        EXPECT_EQ(memtree_reference_count(ptr), 0u) << c.what;
        EXPECT_EQ(blocks(), before) << c.what;
    }
    // A context referring to a block that is not its ancestor does hold.
    EXPECT_EQ(memtree_reference(child, grandchild, "down"), grandchild);
    EXPECT_EQ(memtree_reference_count(grandchild), 1u);
    void *sibling = memtree_new(ptr, "sibling");
    EXPECT_EQ(memtree_reference(child, sibling, "across"), sibling);
    EXPECT_EQ(memtree_reference_count(sibling), 1u);
    memtree_free(ptr, __func__);
}

TEST_F(Memtree, LastingReferenceFromInsideHoldsOnceItLeaves) {
    // From inside: a hold, but ptr and everything under it still die with
    // ptr's last other holder.
    void *ptr = memtree_zero(nullptr, 16, "ptr");
    void *ctx = memtree_new(memtree_new(ptr, "mid"), "ctx");
    memtree_fail_after(1); // a block on itself takes no hold
    EXPECT_EQ(memtree_reference_lasting(ptr, ptr, "self"), ptr);
    memtree_fail_after(0);
    EXPECT_EQ(memtree_reference_count(ptr), 0u);
    EXPECT_EQ(memtree_reference_lasting(ctx, ptr, "up"), ptr);
    EXPECT_EQ(memtree_reference_count(ptr), 1u);
    EXPECT_EQ(blocks(), 4u); // ptr mid ctx and the hold record
    memtree_free(ptr, __func__);
    EXPECT_EQ(blocks(), 0u);

    // Rescued while ptr dies, ctx takes ptr along; a plain reference from
    // the same place would leave ctx pointing at freed memory.
    for (bool lasting : {true, false}) {
        ptr = memtree_zero(nullptr, 16, "ptr");
        memset(ptr, 7, 16);
        ctx = memtree_new(ptr, "ctx");
        if (lasting)
            memtree_reference_lasting(ctx, ptr, "up");
        else
            memtree_reference(ctx, ptr, "up");
        void *outside = memtree_hold(ctx, "outside");
        memtree_free(ptr, __func__);
        EXPECT_EQ(memtree_parent(ctx), outside) << lasting;
        if (lasting) {
            EXPECT_EQ(blocks(), 3u); // outside ctx ptr: the hold is used up
            EXPECT_EQ(memtree_parent(ptr), ctx);
            EXPECT_EQ(static_cast<unsigned char *>(ptr)[15], 7);
        } else {
            EXPECT_EQ(blocks(), 2u) << "ptr is gone";
        }
        memtree_free(outside, __func__);
        EXPECT_EQ(blocks(), 0u) << lasting;
    }

    // Moved out another way: the block between them is let go and rescued;
    // from then on the hold is an ordinary reference.
    ptr = memtree_zero(nullptr, 16, "ptr");
    void *mid = memtree_new(ptr, "mid");
    ctx = memtree_new(mid, "ctx");
    memtree_reference_lasting(ctx, ptr, "up");
    void *outside = memtree_hold(mid, "outside");
    EXPECT_EQ(memtree_unlink(ptr, mid), 0);
    EXPECT_EQ(memtree_parent(mid), outside);
    memtree_free(ptr, __func__);
    EXPECT_EQ(memtree_parent(ptr), ctx);
    EXPECT_EQ(memtree_reference_count(ptr), 0u);
    memtree_free(outside, __func__);
}

/* p holds a reference from inside its own subtree (taken by c before c
 * was moved under p) and one from outside.  The inside one is the most
 * recent, so a re-parenting that does not skip it picks it first. */
class MemtreeCycle : public Memtree {
  protected:
    void SetUp() override {
        Memtree::SetUp();
        a = memtree_new(nullptr, "a");
        outside = memtree_new(nullptr, "outside");
        p = memtree_zero(a, 32, "p");
        c = memtree_new(nullptr, "c");
        memtree_reference(outside, p, "outside-ref");
        memtree_reference(c, p, "inside-ref");
        memtree_reference(p, c, "adopts-c");
        memtree_free(c, __func__); // c moves under p through p's hold
        ASSERT_EQ(memtree_parent(c), p);
        ASSERT_EQ(memtree_reference_count(p), 2u);
    }
    void *a = nullptr, *outside = nullptr, *p = nullptr, *c = nullptr;
};

TEST_F(MemtreeCycle, ReferrerInsideTheSubtreeIsSkipped) {
    EXPECT_EQ(memtree_unlink(a, p), 0);
    EXPECT_EQ(memtree_parent(p), outside);
    EXPECT_EQ(memtree_parent(c), p);
    EXPECT_EQ(memtree_reference_count(p), 1u);

    // Only the inside referrer remains: it does not keep p alive.
    EXPECT_EQ(memtree_unlink(outside, p), 0);
    EXPECT_EQ(blocks(), 2u);
    memtree_free(a, __func__);
    memtree_free(outside, __func__);
}

TEST_F(MemtreeCycle, FreeingTheHolderOfACycleFreesIt) {
    memtree_free(outside, __func__);
    EXPECT_EQ(memtree_reference_count(p), 1u);
    memtree_free(a, __func__);
    EXPECT_EQ(blocks(), 0u);
}

TEST_F(Memtree, FreeingAHolderDetachesItsHolds) {
    void *t = memtree_new(nullptr, "t");
    void *ctx = memtree_new(nullptr, "ctx");
    void *deep = memtree_new(memtree_new(ctx, "mid"), "deep");
    memtree_reference(ctx, t, "r1");
    memtree_reference(deep, t, "r2");
    EXPECT_EQ(memtree_reference_count(t), 2u);
    memtree_free(ctx, __func__);
    EXPECT_EQ(memtree_reference_count(t), 0u);
    // The list must not point at freed records (ASan would say so here).
    memtree_reference(nullptr, t, "after");
    EXPECT_EQ(memtree_reference_count(t), 1u);
    memtree_free(t, __func__);
    EXPECT_EQ(blocks(), 2u) << "t now lives under the holder";
    EXPECT_EQ(report(nullptr), "'after' size=0 refs=0\n  't' size=0 refs=0\n");
    memtree_free(memtree_parent(t), __func__);
}

TEST_F(Memtree, ChildrenReferencedFromOutsideSurviveTheirParent) {
    void *keep = memtree_new(nullptr, "keep");
    void *a = memtree_new(nullptr, "a");
    void *b = memtree_zero(a, 8, "b");
    void *b_kid = memtree_new(b, "b_kid");
    void *c = memtree_zero(a, 4, "c"); // scanned before b: rescued later
    void *gone = memtree_new(a, "gone");
    memtree_new(gone, "gone_kid");
    memtree_reference(keep, b, "keep-b");
    memtree_reference(b_kid, c, "b_kid-c"); // survives only through b
    memtree_reference(gone, c, "gone-c");   // dies with a

    memtree_free(a, __func__);
    EXPECT_EQ(memtree_parent(b), keep);
    EXPECT_EQ(memtree_parent(b_kid), b);
    EXPECT_EQ(memtree_parent(c), b_kid);
    EXPECT_EQ(memtree_reference_count(b), 0u);
    EXPECT_EQ(memtree_reference_count(c), 0u);
    EXPECT_EQ(memtree_total_blocks(keep), 4u);
    EXPECT_EQ(blocks(), 4u);
    EXPECT_EQ(bytes(), 12u);
    memtree_free(keep, __func__);
}

TEST_F(Memtree, MutualReferencesInsideADyingTreeDieWithIt) {
    void *a = memtree_new(nullptr, "a");
    void *x = memtree_zero(a, 8, "x");
    void *y = memtree_zero(a, 8, "y");
    memtree_reference(x, y, "x-y");
    memtree_reference(y, x, "y-x");
    memtree_reference(memtree_new(x, "x_kid"), x, "x_kid-x"); // no hold
    memtree_free(a, __func__);
    EXPECT_EQ(blocks(), 0u);
}

TEST_F(Memtree, TopLevelHoldKeepsTheAllocationAlive) {
    void *t = memtree_zero(nullptr, 32, "t");
    void *h = memtree_hold(t, "view");
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(memtree_get_name(h), "view");
    EXPECT_EQ(memtree_parent(h), nullptr);
    EXPECT_EQ(memtree_reference_count(t), 1u);

    memtree_free(t, __func__);
    EXPECT_EQ(memtree_parent(t), h) << "the holder takes t over";
    EXPECT_EQ(memtree_reference_count(t), 0u);
    EXPECT_EQ(blocks(), 2u);
    memtree_free(h, __func__);
    EXPECT_EQ(blocks(), 0u);

    // Freed first, a hold leaves the target to its owner; with no context,
    // memtree_reference makes the same kind of holder.
    t = memtree_zero(nullptr, 32, "t");
    h = memtree_reference(nullptr, t, "view");
    ASSERT_NE(h, nullptr);
    EXPECT_NE(h, t);
    EXPECT_EQ(memtree_reference_count(t), 1u);
    memtree_free(h, __func__);
    EXPECT_EQ(memtree_reference_count(t), 0u);
    EXPECT_EQ(memtree_parent(t), nullptr);

    // A top-level holder can give its hold up and stay its owner's block.
    h = memtree_hold(t, "view");
    EXPECT_EQ(memtree_unlink(h, t), 0);
    EXPECT_EQ(memtree_reference_count(t), 0u);
    EXPECT_EQ(report(h), "'view' size=0 refs=0 holds=(none)\n");
    memtree_free(t, __func__);
    EXPECT_EQ(blocks(), 1u);
    memtree_free(h, __func__);
}

// ---------------------------------------------------------------------
// Arrays and realloc

TEST_F(Memtree, ArraysRecordTheirCount) {
    void *ctx = memtree_new(nullptr, "ctx");
    const struct {
        size_t el_size, count;
    } cases[] = {{4, 10}, {1, 0}, {0, 5}, {16, 1}, {3, 1000}};
    for (const auto &c : cases) {
        auto *a = static_cast<unsigned char *>(
            memtree_array(ctx, c.el_size, c.count, "arr"));
        ASSERT_NE(a, nullptr) << c.el_size << "x" << c.count;
        EXPECT_EQ(memtree_array_length(a), c.count);
        EXPECT_EQ(memtree_get_size(a), c.el_size * c.count);
        for (size_t i = 0; i < c.el_size * c.count; i++)
            ASSERT_EQ(a[i], 0) << i;
    }
    size_t before = blocks();
    EXPECT_EQ(memtree_array(ctx, SIZE_MAX / 2 + 1, 2, "overflow"), nullptr);
    EXPECT_EQ(memtree_array(ctx, 2, SIZE_MAX / 2 + 1, "overflow"), nullptr);
    EXPECT_EQ(memtree_array(ctx, 1, SIZE_MAX, "too big"), nullptr);
    EXPECT_EQ(blocks(), before);
    EXPECT_EQ(memtree_array_length(memtree_zero(ctx, 40, "plain")), 0u);
    memtree_free(ctx, __func__);
}

TEST_F(Memtree, ReallocKeepsNameParentAndPlace) {
    void *ctx = memtree_new(nullptr, "ctx");
    memtree_new(ctx, "first");
    char *buf = static_cast<char *>(memtree_named_const(ctx, 4, "buf"));
    memtree_new(ctx, "last");
    memcpy(buf, "abcd", 4);
    std::string before = report(ctx);

    buf = static_cast<char *>(_memtree_realloc(buf, 1 << 16));
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(memcmp(buf, "abcd", 4), 0);
    EXPECT_STREQ(memtree_get_name(buf), "buf");
    EXPECT_EQ(memtree_parent(buf), ctx);
    std::string after = before;
    after.replace(after.find("size=4 "), 7, "size=65536 ");
    EXPECT_EQ(report(ctx), after) << "same place among its siblings";
    EXPECT_EQ(bytes(), 65536u);
    buf = static_cast<char *>(_memtree_realloc(buf, 2));
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(memcmp(buf, "ab", 2), 0);
    after = before;
    after.replace(after.find("size=4 "), 7, "size=2 ");
    EXPECT_EQ(report(ctx), after);

    // A copy named by its text stays named by its (moved) text.
    char *s = memtree_strdup(ctx, "text");
    s = static_cast<char *>(_memtree_realloc(s, 1 << 16));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(memtree_get_name(s), s);

    // An array's count never exceeds what the block can hold.
    void *arr = memtree_array(ctx, 8, 10, "arr");
    arr = _memtree_realloc(arr, 33);
    EXPECT_EQ(memtree_array_length(arr), 4u);
    arr = _memtree_realloc(arr, 800);
    EXPECT_EQ(memtree_array_length(arr), 4u);

    // Refused, block unchanged: children, references, hold records, failure.
    void *parent = memtree_zero(ctx, 8, "parent");
    memtree_new(parent, "kid");
    void *held = memtree_zero(ctx, 8, "held");
    void *first_hold = memtree_reference(nullptr, held, "h");
    void *h = memtree_reference(nullptr, held, "h2");
    for (void *p : {parent, held, h})
        EXPECT_EQ(_memtree_realloc(p, 64), nullptr) << memtree_get_name(p);
    size_t b = bytes();
    memtree_fail_after(1);
    EXPECT_EQ(_memtree_realloc(buf, 1 << 20), nullptr);
    EXPECT_EQ(memcmp(buf, "ab", 2), 0);
    EXPECT_EQ(memtree_get_size(buf), 2u);
    EXPECT_EQ(bytes(), b);

    memtree_free(h, __func__);
    memtree_free(ctx, __func__);
    // The remaining hold on `held` took it over when ctx let go.
    EXPECT_EQ(memtree_parent(held), first_hold);
    EXPECT_EQ(blocks(), 2u);
    memtree_free(first_hold, __func__);
}

// ---------------------------------------------------------------------
// Fault injection

TEST_F(Memtree, EveryAllocationCanBeMadeToFail) {
    void *ctx = memtree_new(nullptr, "ctx");
    void *other = memtree_new(nullptr, "other");
    void *grow = memtree_named_const(ctx, 8, "grow");
    const struct {
        const char *what;
        std::function<void *()> op;
    } cases[] = {
        {"zero", [&] { return memtree_zero(ctx, 64, "z"); }},
        {"named_const", [&] { return memtree_named_const(ctx, 64, "n"); }},
        {"new", [&] { return memtree_new(nullptr, "n"); }},
        {"array", [&] { return memtree_array(ctx, 4, 0, "a"); }},
        {"strdup", [&] { return (void *)memtree_strdup(ctx, "s"); }},
        {"strndup", [&] { return (void *)memtree_strndup(ctx, "s", 1); }},
        {"reference", [&] { return memtree_reference(ctx, other, "r"); }},
        {"reference_lasting",
         [&] { return memtree_reference_lasting(ctx, other, "r"); }},
        {"hold", [&] { return memtree_hold(other, "h"); }},
        {"report", [&] { return (void *)memtree_report(ctx); }},
        {"realloc",
         [&] {
             void *q = _memtree_realloc(grow, 4096);
             grow = q ? q : grow;
             return q;
         }},
    };
    for (const auto &c : cases) {
        size_t nb = blocks(), ns = bytes(), refs = memtree_reference_count(other);
        memtree_fail_after(1);
        EXPECT_EQ(c.op(), nullptr) << c.what;
        EXPECT_EQ(blocks(), nb) << c.what;
        EXPECT_EQ(bytes(), ns) << c.what;
        EXPECT_EQ(memtree_reference_count(other), refs) << c.what;
        // Fired once, it is off again.
        void *p = c.op();
        EXPECT_NE(p, nullptr) << c.what;
        if (strncmp(c.what, "reference", 9) == 0)
            memtree_unlink(ctx, other);
        else if (strcmp(c.what, "realloc") != 0)
            memtree_free(p, __func__);
    }

    // The n-th allocation from now fails, not the ones before it.
    memtree_fail_after(3);
    EXPECT_NE(memtree_new(ctx, "1"), nullptr);
    EXPECT_NE(memtree_reference(ctx, other, "2"), nullptr);
    EXPECT_EQ(memtree_strdup(ctx, "3"), nullptr);
    EXPECT_NE(memtree_strdup(ctx, "4"), nullptr);

    for (long off : {0L, -1L}) {
        memtree_fail_after(5);
        memtree_fail_after(off);
        for (int i = 0; i < 10; i++)
            EXPECT_NE(memtree_new(ctx, "on"), nullptr) << off << " " << i;
    }
    memtree_free(ctx, __func__);
    memtree_free(other, __func__);
}

// ---------------------------------------------------------------------
// Report

TEST_F(Memtree, ReportShowsOneLinePerBlock) {
    void *top = memtree_new(nullptr, "top");
    void *data = memtree_zero(top, 10, "data");
    memtree_new(data, "kid");
    void *other = memtree_new(nullptr, "other");
    memtree_reference(top, other, "ref-line");
    memtree_strdup(top, "it's\n\\");
    EXPECT_EQ(report(top),
              "'top' size=0 refs=0\n"
              "  'it\\x27s\\x0a\\x5c' size=7 refs=0\n"
              "  'ref-line' size=0 refs=0 holds='other'\n"
              "  'data' size=10 refs=0\n"
              "    'kid' size=0 refs=0\n");
    EXPECT_EQ(report(other), "'other' size=0 refs=1\n");

    char *text = memtree_report(top);
    EXPECT_STREQ(memtree_get_name(text), "memtree_report");
    EXPECT_EQ(memtree_parent(text), nullptr);
    EXPECT_EQ(memtree_get_size(text), strlen(text) + 1);
    memtree_free(text, __func__);

    // Everything live, the report itself excluded.
    std::string all = report(nullptr);
    EXPECT_EQ(lines(all), memtree_live_blocks());
    EXPECT_NE(all.find("'other' size=0 refs=1\n"), std::string::npos);
    EXPECT_EQ(all.find("memtree_report"), std::string::npos);

    std::string longname(100, 'x');
    char *s = memtree_strdup(nullptr, longname.c_str());
    EXPECT_EQ(report(s), "'" + std::string(60, 'x') + "'... size=101 refs=0\n");
    memtree_set_name_const(s, nullptr);
    EXPECT_EQ(report(s), "(unnamed) size=101 refs=0\n");
    memtree_free(s, __func__);

    memtree_free(top, __func__);
    memtree_free(other, __func__);
}

// ---------------------------------------------------------------------
// Depth and random use

TEST_F(Memtree, DeepTreesAreWalkedWithoutRecursion) {
    constexpr size_t kDepth = 200000;
    void *top = memtree_new(nullptr, "top");
    void *p = top;
    void *mid = nullptr;
    for (size_t i = 1; i < kDepth; i++) {
        p = memtree_zero(p, 1, "link");
        ASSERT_NE(p, nullptr);
        if (i == kDepth / 2)
            mid = p;
    }
    EXPECT_EQ(memtree_total_blocks(top), kDepth);
    EXPECT_EQ(memtree_total_size(top), kDepth - 1);
    EXPECT_EQ(memtree_reference(p, top, "up"), top) << "ancestor: no hold";

    // Indentation stops growing at 64 levels.
    std::string r = report(memtree_parent(memtree_parent(mid)));
    size_t line100 = 0;
    for (int i = 0; i < 100; i++)
        line100 = r.find('\n', line100) + 1;
    EXPECT_EQ(r.compare(line100, 130, std::string(128, ' ') + "'l"), 0);

    // The lower half is referenced from outside and survives the upper.
    void *keep = memtree_new(nullptr, "keep");
    memtree_reference(keep, mid, "keep-mid");
    memtree_free(top, __func__);
    EXPECT_EQ(memtree_parent(mid), keep);
    EXPECT_EQ(memtree_total_blocks(keep), 1 + kDepth / 2);
    memtree_free(keep, __func__);
}

/* Random operations on blocks that the test keeps alive with top-level
 * holds.  Now and then the tree links must agree with the counters;
 * at the end, once the test's own top-level blocks and holds are let go,
 * nothing may remain.  Under ASan this is the search for dangling links. */
TEST_F(Memtree, RandomOperationsLeaveNothingBehind) {
    struct Tracked {
        void *p;
        void *hold;
    };
    std::mt19937 rng(20240611);
    std::vector<Tracked> live;
    auto track = [&](void *p) {
        ASSERT_NE(p, nullptr);
        void *h = memtree_hold(p, "test-hold");
        ASSERT_NE(h, nullptr);
        live.push_back({p, h});
    };
    for (int i = 0; i < 8; i++)
        track(memtree_zero(nullptr, 8, "root"));

    for (int step = 0; step < 20000; step++) {
        if (live.empty())
            track(memtree_zero(nullptr, 8, "root"));
        Tracked &a = live[rng() % live.size()];
        Tracked &b = live[rng() % live.size()];
        switch (rng() % 7) {
        case 0:
        case 1:
            if (live.size() < 300) {
                void *ctx = a.p;
                track(memtree_zero(ctx, rng() % 64, "kid"));
            }
            break;
        case 2:
            ASSERT_NE(memtree_reference(a.p, b.p, "ref"), nullptr);
            break;
        case 3:
            memtree_unlink(a.p, b.p);
            break;
        case 4:
            // Let the parent go, unless it is a's own (consumed) hold.
            if (memtree_parent(a.p) != a.hold)
                memtree_free(a.p, __func__);
            break;
        case 5: {
            // The test owns a top-level block: let it go before untracking.
            size_t i = &a - live.data();
            if (memtree_parent(a.p) == nullptr)
                memtree_free(a.p, __func__);
            memtree_free(a.hold, __func__);
            live.erase(live.begin() + (ptrdiff_t)i);
            break;
        }
        case 6:
            if (step % 8 == 0) {
                std::string all = report(nullptr);
                ASSERT_EQ(lines(all), memtree_live_blocks()) << step;
                for (const Tracked &t : live)
                    ASSERT_GE(memtree_total_blocks(t.p), 1u) << step;
            }
            break;
        }
    }
    for (const Tracked &t : live)
        if (memtree_parent(t.p) == nullptr)
            memtree_free(t.p, __func__);
    std::shuffle(live.begin(), live.end(), rng);
    for (const Tracked &t : live)
        memtree_free(t.hold, __func__);
}

// ---------------------------------------------------------------------
// Validity checks (debug builds)

TEST(MemtreeDeath, ExportedRoutinesRejectForeignPointers) {
#ifdef NDEBUG
    GTEST_SKIP() << "validity checks are compiled out of release builds";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    alignas(16) static unsigned char fake[128] = {};
    void *p = fake + 64;
    EXPECT_DEATH(memtree_get_name(p), "memtree_get_name\\(\\): not a live");
    EXPECT_DEATH(memtree_free(p, "here"), "memtree_free\\(\\): not a live");
    EXPECT_DEATH(memtree_zero(p, 1, "x"), "memtree_zero\\(\\): not a live");
    void *ok = memtree_new(nullptr, "ok");
    EXPECT_DEATH(memtree_reference(p, ok, "r"),
                 "memtree_reference\\(\\): not a live");
    memtree_free(ok, __func__);
#endif
}

} // namespace
