/*
 * memtree: the allocator behind memtree.h.  The contract is README.md in
 * this folder; this file only explains how it is met.
 *
 * Every block is one malloc'ed chunk: an optional array prefix, the Block
 * header, then the caller's bytes.  Blocks form a tree through intrusive
 * links; top-level blocks hang off a static root so that "no parent" needs
 * no special case and the report can list everything that is live.
 *
 * A reference is itself a block (a hold record, flag kHold) whose payload
 * is a HoldRec: it is a child of the holding context, so that freeing the
 * holder's subtree frees its holds, and it sits in the list of holds of
 * its target.  The holder of a nested hold record is its parent; a
 * top-level one (memtree_hold) is its own holder.
 *
 * Nothing here recurses: every tree walk follows the parent, child and
 * sibling links, so hostile depth costs time, never stack.
 */
#include "memtree.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <cstddef>

/* ------------------------------------------------------------------------
 * Layout
 */

namespace {

constexpr uint32_t kMagic = 0x6d74726bu;  /* live block */
constexpr uint32_t kFreed = 0x66726565u;  /* written just before free() */

enum : uint32_t {
    kHold = 1u << 0,  /* payload is a HoldRec */
    kArray = 1u << 1, /* an ArrayPrefix precedes the header */
    kDying = 1u << 2, /* in the subtree destroy_referenced takes down */
};

struct Block {
    uint32_t magic;   /* kMagic while live, kFreed once released */
    uint32_t flags;   /* kHold | kArray | kDying */
    Block *parent;    /* never NULL for a live, linked block: g_root at top */
    Block *prev;      /* siblings: NULL prev means first child of parent */
    Block *next;
    Block *child;     /* first child; children are pushed at the front */
    Block *holds;     /* first hold record on this block, linked by HoldRec */
    const char *name; /* constant, not owned (strdup: points at the payload) */
    size_t size;      /* bytes requested; 0 for hold records */
};

/* The references on a block, as a hold record's payload. */
struct HoldRec {
    Block *target; /* NULL once the target is gone or the hold consumed */
    Block *prev;   /* other hold records on the same target */
    Block *next;
};

/* Before the header of an array block only, so other blocks do not pay
 * for the element count. */
struct ArrayPrefix {
    size_t el_size;
    size_t count; /* kept at most size / el_size across realloc */
};

static_assert(sizeof(Block) == 64, "Block: the fixed per-block overhead");
static_assert(sizeof(Block) % alignof(std::max_align_t) == 0,
              "Block: payload keeps malloc's alignment");
static_assert(sizeof(ArrayPrefix) % alignof(std::max_align_t) == 0,
              "ArrayPrefix: header keeps malloc's alignment");
static_assert(alignof(HoldRec) <= alignof(std::max_align_t),
              "HoldRec: fits the payload alignment");

/* Largest request: header, prefix and size must add up without overflow
 * and stay within what pointer differences can express. */
constexpr size_t kMaxSize =
    (size_t)PTRDIFF_MAX - sizeof(Block) - sizeof(ArrayPrefix);

Block g_root = {kMagic, 0, nullptr, nullptr, nullptr,
                nullptr, nullptr, "memtree_root", 0};
size_t g_live_blocks = 0;
size_t g_live_bytes = 0;
long g_fail_countdown = 0; /* > 0: allocations left until the failing one */

inline Block *hdr(const void *ptr) {
    return reinterpret_cast<Block *>(const_cast<char *>(
        static_cast<const char *>(ptr) - sizeof(Block)));
}

inline void *payload(Block *b) { return b + 1; }

inline HoldRec *hold_rec(Block *h) {
    return static_cast<HoldRec *>(payload(h));
}

inline ArrayPrefix *array_prefix(Block *b) {
    return reinterpret_cast<ArrayPrefix *>(b) - 1;
}

inline void *chunk_of(Block *b) {
    return (b->flags & kArray) ? static_cast<void *>(array_prefix(b))
                               : static_cast<void *>(b);
}

/* Debug-build validity check at the top of exported routines: an
 * assertion whose message names the routine and what is wrong. */
#ifdef NDEBUG
#define MT_CHECK(b, fn) ((void)0)
#else
#define MT_CHECK(b, fn) ((b)->magic == kMagic ? (void)0 : bad_block(fn, b))

[[noreturn]] void bad_block(const char *fn, const Block *b) {
    fprintf(stderr, "%s(): %s (header at %p)\n", fn,
            b->magic == kFreed ? "block already freed"
                               : "not a live memtree block",
            static_cast<const void *>(b));
    abort();
}
#endif

inline Block *ctx_block(const void *ctx) {
    return ctx ? hdr(ctx) : &g_root;
}

/* ------------------------------------------------------------------------
 * Links
 */

inline void link_child(Block *parent, Block *b) {
    b->parent = parent;
    b->prev = nullptr;
    b->next = parent->child;
    if (parent->child)
        parent->child->prev = b;
    parent->child = b;
}

inline void unlink_child(Block *b) {
    if (b->prev)
        b->prev->next = b->next;
    else
        b->parent->child = b->next;
    if (b->next)
        b->next->prev = b->prev;
    b->parent = b->prev = b->next = nullptr;
}

inline void link_hold(Block *target, Block *h) {
    HoldRec *r = hold_rec(h);
    r->target = target;
    r->prev = nullptr;
    r->next = target->holds;
    if (target->holds)
        hold_rec(target->holds)->prev = h;
    target->holds = h;
}

inline void unlink_hold(Block *h) {
    HoldRec *r = hold_rec(h);
    Block *t = r->target;
    if (!t)
        return;
    if (r->prev)
        hold_rec(r->prev)->next = r->next;
    else
        t->holds = r->next;
    if (r->next)
        hold_rec(r->next)->prev = r->prev;
    r->target = r->prev = r->next = nullptr;
}

/* True when `a` is `b` or one of its ancestors. */
bool is_ancestor_or_self(const Block *a, const Block *b) {
    for (; b && b != &g_root; b = b->parent)
        if (a == b)
            return true;
    return false;
}

/* Preorder successor of `b` inside the subtree of `root`, skipping the
 * subtree of `b` itself. */
inline Block *next_skip(Block *b, const Block *root) {
    for (; b != root; b = b->parent)
        if (b->next)
            return b->next;
    return nullptr;
}

inline Block *next_pre(Block *b, const Block *root) {
    return b->child ? b->child : next_skip(b, root);
}

/* ------------------------------------------------------------------------
 * Allocation and release
 */

inline bool injected_failure() {
    if (__builtin_expect(g_fail_countdown > 0, 0))
        return --g_fail_countdown == 0;
    return false;
}

/* A linked block with `room` payload bytes, of which `size` are counted;
 * the payload is zeroed when `zero`. */
inline Block *new_block(const void *ctx, size_t size, size_t room,
                        const char *name, uint32_t flags, bool zero) {
    Block *parent = ctx_block(ctx);
    if (room > kMaxSize || injected_failure())
        return nullptr;
    size_t pre = (flags & kArray) ? sizeof(ArrayPrefix) : 0;
    char *chunk = static_cast<char *>(malloc(pre + sizeof(Block) + room));
    if (!chunk)
        return nullptr;
    Block *b = reinterpret_cast<Block *>(chunk + pre);
    if (zero)
        memset(payload(b), 0, room);
    b->magic = kMagic;
    b->flags = flags;
    b->child = nullptr;
    b->holds = nullptr;
    b->name = name;
    b->size = size;
    link_child(parent, b);
    g_live_blocks++;
    g_live_bytes += size;
    return b;
}

/* Frees one block that is already out of its parent's child list and
 * whose children are gone.  Holds on it are left detached, not dangling. */
void release(Block *b) {
    if (b->flags & kHold)
        unlink_hold(b);
    for (Block *h = b->holds; h;) {
        HoldRec *r = hold_rec(h);
        Block *n = r->next;
        r->target = r->prev = r->next = nullptr;
        h = n;
    }
    g_live_blocks--;
    g_live_bytes -= b->size;
    b->magic = kFreed;
    free(chunk_of(b));
}

/* `b`, out of the tree, survives through hold record `h`: the holder
 * becomes its parent and the hold is consumed.  A nested, bare hold record
 * is simply freed and `b` goes under the holding context; a top-level one
 * (or one with blocks of its own) stays as a plain context and takes `b`
 * as its child, so whoever frees it frees `b`. */
void adopt(Block *b, Block *h) {
    unlink_hold(h);
    if (h->parent != &g_root && !h->child && !h->holds) {
        Block *p = h->parent;
        unlink_child(h);
        release(h);
        link_child(p, b);
    } else {
        h->flags &= ~kHold;
        link_child(h, b);
    }
}

/* Frees the subtree of `x` bottom-up without a stack: always the first
 * leaf reached through first children, so that its parent's child link is
 * simply the leaf's next sibling.  With `watch`, stops before the first
 * block entered that has references and returns it (everything freed so
 * far had none on itself or on any ancestor, so nothing could have
 * rescued it); else frees everything and returns NULL. */
Block *free_subtree(Block *x, bool watch) {
    for (Block *b = x;;) {
        if (watch && b->holds)
            return b;
        if (b->child) {
            b = b->child;
            continue;
        }
        Block *up = b->parent;
        Block *next = b->next;
        bool last = b == x;
        release(b);
        if (last)
            return nullptr;
        up->child = next;
        if (next)
            next->prev = nullptr;
        b = next ? next : up;
    }
}

/* Takes down the subtree of `x`, which is out of the tree.  Blocks under
 * it that a holder outside the dying part still refers to survive with
 * their subtrees; a survivor's holds may rescue more, hence the repeated
 * scan (one pass more per round of rescues).  What is left is freed. */
void destroy_referenced(Block *x) {
    for (Block *b = x; b; b = next_pre(b, x))
        b->flags |= kDying;
    for (bool rescued = true; rescued;) {
        rescued = false;
        for (Block *b = x; b;) {
            Block *h = b->holds;
            while (h && (h->flags & kDying))
                h = hold_rec(h)->next;
            if (!h) {
                b = next_pre(b, x);
                continue;
            }
            Block *after = next_skip(b, x);
            for (Block *s = b; s; s = next_pre(s, b))
                s->flags &= ~kDying;
            if (b == x) {
                adopt(b, h);
                return;
            }
            unlink_child(b);
            adopt(b, h);
            rescued = true;
            b = after;
        }
    }
    free_subtree(x, false);
}

/* Most trees hold no references: free them in one pass, and fall back to
 * the careful walk only once a referenced block turns up. */
void destroy_tree(Block *x) {
    if (free_subtree(x, true))
        destroy_referenced(x);
}

/* The parent of `b` (already unlinked from it) has let go. */
void let_go(Block *b) {
    if (!b->child && !b->holds) {
        release(b);
        return;
    }
    /* A referrer inside b's own subtree dies with it: skip it. */
    for (Block *h = b->holds; h; h = hold_rec(h)->next) {
        if (!is_ancestor_or_self(b, h)) {
            adopt(b, h);
            return;
        }
    }
    destroy_tree(b);
}

/* ------------------------------------------------------------------------
 * Report
 */

constexpr size_t kReportNameMax = 60; /* bytes of a name shown */
constexpr size_t kReportIndentMax = 64; /* levels of indentation shown */

/* Appends to a buffer that may be too small (or absent): `len` counts
 * what the full text needs, only what fits is written. */
struct Sink {
    char *buf;
    size_t cap;
    size_t len;

    void put(char c) {
        if (len < cap)
            buf[len] = c;
        len++;
    }
    void text(const char *s) {
        while (*s)
            put(*s++);
    }
    void number(size_t v) {
        char tmp[24];
        int n = snprintf(tmp, sizeof tmp, "%zu", v);
        for (int i = 0; i < n; i++)
            put(tmp[i]);
    }
    /* Quoted, ASCII only, one line whatever the name holds. */
    void name(const char *s) {
        if (!s) {
            text("(unnamed)");
            return;
        }
        static const char hex[] = "0123456789abcdef";
        put('\'');
        size_t i = 0;
        for (; s[i] && i < kReportNameMax; i++) {
            unsigned char c = (unsigned char)s[i];
            if (c >= 0x20 && c < 0x7f && c != '\'' && c != '\\') {
                put((char)c);
            } else {
                put('\\');
                put('x');
                put(hex[c >> 4]);
                put(hex[c & 15]);
            }
        }
        put('\'');
        if (s[i])
            text("...");
    }
};

size_t count_holds(const Block *b) {
    size_t n = 0;
    for (Block *h = b->holds; h; h = hold_rec(h)->next)
        n++;
    return n;
}

void write_report(Sink &out, Block *root) {
    /* The root sentinel is not a block: list the trees under it. */
    Block *b = root == &g_root ? root->child : root;
    size_t depth = 0;
    while (b) {
        for (size_t i = 0; i < depth && i < kReportIndentMax; i++)
            out.text("  ");
        out.name(b->name);
        out.text(" size=");
        out.number(b->size);
        out.text(" refs=");
        out.number(count_holds(b));
        if (b->flags & kHold) {
            Block *t = hold_rec(b)->target;
            out.text(" holds=");
            if (t)
                out.name(t->name);
            else
                out.text("(none)");
        }
        out.put('\n');
        if (b->child) {
            b = b->child;
            depth++;
            continue;
        }
        for (;;) {
            if (b == root) {
                b = nullptr;
                break;
            }
            if (b->next) {
                b = b->next;
                break;
            }
            b = b->parent;
            if (b == root) {
                b = nullptr;
                break;
            }
            depth--;
        }
    }
}

} // namespace

/* ------------------------------------------------------------------------
 * Exported routines
 */

extern "C" {

void *_memtree_zero(const void *ctx, size_t size, const char *name) {
    if (ctx)
        MT_CHECK(hdr(ctx), "memtree_zero");
    Block *b = new_block(ctx, size, size, name, 0, true);
    return b ? payload(b) : nullptr;
}

void *memtree_named_const(const void *ctx, size_t size, const char *name) {
    if (ctx)
        MT_CHECK(hdr(ctx), "memtree_named_const");
    Block *b = new_block(ctx, size, size, name, 0, false);
    return b ? payload(b) : nullptr;
}

void *_memtree_array(const void *ctx, size_t el_size, size_t count,
                     const char *name) {
    if (ctx)
        MT_CHECK(hdr(ctx), "memtree_array");
    size_t size;
    if (__builtin_mul_overflow(el_size, count, &size))
        return nullptr;
    Block *b = new_block(ctx, size, size, name, kArray, true);
    if (!b)
        return nullptr;
    array_prefix(b)->el_size = el_size;
    array_prefix(b)->count = count;
    return payload(b);
}

void *_memtree_realloc(void *ptr, size_t size) {
    if (!ptr)
        return nullptr;
    Block *b = hdr(ptr);
    MT_CHECK(b, "memtree_realloc");
    /* Children and holds point at the header: moving it would strand them. */
    if (b->child || b->holds || (b->flags & kHold) || size > kMaxSize ||
        injected_failure())
        return nullptr;
    size_t pre = (b->flags & kArray) ? sizeof(ArrayPrefix) : 0;
    bool self_named = b->name == ptr;
    char *chunk = static_cast<char *>(
        realloc(chunk_of(b), pre + sizeof(Block) + size));
    if (!chunk)
        return nullptr;
    Block *nb = reinterpret_cast<Block *>(chunk + pre);
    if (nb->prev)
        nb->prev->next = nb;
    else
        nb->parent->child = nb;
    if (nb->next)
        nb->next->prev = nb;
    if (self_named)
        nb->name = static_cast<const char *>(payload(nb));
    if (nb->flags & kArray) {
        ArrayPrefix *a = array_prefix(nb);
        if (a->el_size && a->count > size / a->el_size)
            a->count = size / a->el_size;
    }
    g_live_bytes += size - nb->size; /* wraps back correctly on shrink */
    nb->size = size;
    return payload(nb);
}

int _memtree_free(void *ptr, const char *location) {
    (void)location;
    if (!ptr)
        return -1;
    Block *b = hdr(ptr);
    MT_CHECK(b, "memtree_free");
    unlink_child(b);
    let_go(b);
    return 0;
}

void *memtree_hold(const void *ptr, const char *location) {
    if (!ptr)
        return nullptr;
    Block *t = hdr(ptr);
    MT_CHECK(t, "memtree_hold");
    Block *h = new_block(nullptr, 0, sizeof(HoldRec),
                         location ? location : "memtree_hold", kHold, false);
    if (!h)
        return nullptr;
    link_hold(t, h);
    return payload(h);
}

/* The two ways a context refers to a block: `lasting` also takes the hold
 * from inside the block's subtree, where it keeps nothing alive until the
 * context leaves that subtree (let_go and destroy_referenced skip it). */
static void *take_reference(const void *ctx, const void *ptr,
                            const char *location, bool lasting,
                            [[maybe_unused]] const char *fn) {
    if (!ctx)
        return memtree_hold(ptr, location);
    if (!ptr)
        return nullptr;
    Block *c = hdr(ctx);
    Block *t = hdr(ptr);
    MT_CHECK(c, fn);
    MT_CHECK(t, fn);
    if (lasting ? c == t : is_ancestor_or_self(t, c))
        return const_cast<void *>(ptr);
    Block *h = new_block(ctx, 0, sizeof(HoldRec),
                         location ? location : "memtree_reference", kHold,
                         false);
    if (!h)
        return nullptr;
    link_hold(t, h);
    return const_cast<void *>(ptr);
}

void *_memtree_reference_loc(const void *ctx, const void *ptr,
                             const char *location) {
    return take_reference(ctx, ptr, location, false, "memtree_reference");
}

void *_memtree_reference_lasting_loc(const void *ctx, const void *ptr,
                                     const char *location) {
    return take_reference(ctx, ptr, location, true,
                          "memtree_reference_lasting");
}

int memtree_unlink(const void *ctx, void *ptr) {
    if (!ptr)
        return -1;
    Block *b = hdr(ptr);
    Block *c = ctx_block(ctx);
    MT_CHECK(b, "memtree_unlink");
    MT_CHECK(c, "memtree_unlink");
    if (b->parent == c) {
        unlink_child(b);
        let_go(b);
        return 0;
    }
    if (!ctx)
        return -1;
    for (Block *h = b->holds; h; h = hold_rec(h)->next) {
        if (h->parent == c) {
            unlink_child(h);
            let_go(h);
            return 0;
        }
        if (h == c) {
            /* A top-level holder gives up its own hold: it stays the
             * caller's block, now holding nothing. */
            unlink_hold(h);
            return 0;
        }
    }
    return -1;
}

char *memtree_strndup(const void *ctx, const char *p, size_t n) {
    if (!p)
        return nullptr;
    if (ctx)
        MT_CHECK(hdr(ctx), "memtree_strndup");
    size_t len = strnlen(p, n);
    if (len >= kMaxSize)
        return nullptr;
    Block *b = new_block(ctx, len + 1, len + 1, nullptr, 0, false);
    if (!b)
        return nullptr;
    char *s = static_cast<char *>(payload(b));
    memcpy(s, p, len);
    s[len] = '\0';
    b->name = s;
    return s;
}

char *memtree_strdup(const void *ctx, const char *p) {
    return p ? memtree_strndup(ctx, p, strlen(p)) : nullptr;
}

void memtree_set_name_const(const void *ptr, const char *name) {
    if (!ptr)
        return;
    Block *b = hdr(ptr);
    MT_CHECK(b, "memtree_set_name_const");
    b->name = name;
}

const char *memtree_get_name(const void *ptr) {
    if (!ptr)
        return nullptr;
    Block *b = hdr(ptr);
    MT_CHECK(b, "memtree_get_name");
    return b->name;
}

size_t memtree_get_size(const void *ptr) {
    if (!ptr)
        return 0;
    Block *b = hdr(ptr);
    MT_CHECK(b, "memtree_get_size");
    return b->size;
}

size_t memtree_array_length(const void *ptr) {
    if (!ptr)
        return 0;
    Block *b = hdr(ptr);
    MT_CHECK(b, "memtree_array_length");
    return (b->flags & kArray) ? array_prefix(b)->count : 0;
}

void *memtree_parent(const void *ptr) {
    if (!ptr)
        return nullptr;
    Block *b = hdr(ptr);
    MT_CHECK(b, "memtree_parent");
    return b->parent == &g_root ? nullptr : payload(b->parent);
}

size_t memtree_reference_count(const void *ptr) {
    if (!ptr)
        return 0;
    Block *b = hdr(ptr);
    MT_CHECK(b, "memtree_reference_count");
    return count_holds(b);
}

size_t memtree_total_blocks(const void *ptr) {
    if (!ptr)
        return 0;
    Block *root = hdr(ptr);
    MT_CHECK(root, "memtree_total_blocks");
    size_t n = 0;
    for (Block *b = root; b; b = next_pre(b, root))
        n++;
    return n;
}

size_t memtree_total_size(const void *ptr) {
    if (!ptr)
        return 0;
    Block *root = hdr(ptr);
    MT_CHECK(root, "memtree_total_size");
    size_t n = 0;
    for (Block *b = root; b; b = next_pre(b, root))
        n += b->size;
    return n;
}

char *memtree_report(const void *ptr) {
    Block *root = ctx_block(ptr);
    MT_CHECK(root, "memtree_report");
    Sink measure = {nullptr, 0, 0};
    write_report(measure, root);
    if (measure.len >= kMaxSize)
        return nullptr;
    char *text = static_cast<char *>(
        memtree_named_const(nullptr, measure.len + 1, "memtree_report"));
    if (!text)
        return nullptr;
    /* The report itself is not part of the report of everything. */
    Block *self = hdr(text);
    if (root == &g_root)
        unlink_child(self);
    Sink out = {text, measure.len, 0};
    write_report(out, root);
    text[measure.len] = '\0';
    if (root == &g_root)
        link_child(&g_root, self);
    return text;
}

size_t memtree_live_blocks(void) { return g_live_blocks; }

size_t memtree_live_bytes(void) { return g_live_bytes; }

void memtree_fail_after(long n) { g_fail_countdown = n > 0 ? n : 0; }

} // extern "C"
