/*
 * libFuzzer target of what a descriptor means: the access check, a new
 * object's descriptor, re-propagation, canonical order and the validity
 * check, over two decoded hostile descriptors (a parent and a child) and
 * a token made of their SIDs.  security_semantics_input.h gives the
 * input's layout.
 *
 * Nothing here knows the right answer for a descriptor; what is checked
 * are the laws the answers obey whatever the descriptor: a request is
 * granted exactly when each of its rights would be granted alone, and
 * maximum mode grants exactly those; a new object's effective ACEs hold
 * no generic rights; re-propagating from the same parent changes nothing
 * and keeps the child's explicit ACEs first, in order; canonical order is
 * a stable sort by class.  What create_child and propagated build is
 * bounded by the input's length, survives a failed allocation, encodes
 * and decodes back; nothing stays allocated.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "fuzz_check.h"
#include "memtree.h"
#include "ndr.h"
#include "security_semantics.h"
#include "security_semantics_input.h"
#include "security_types.h"

namespace {

/*
 * What create_child and propagated build, in bytes the allocator was
 * asked for: at most BYTES_PER_INPUT_BYTE times the input's length plus
 * BYTES_CONSTANT (the descriptor, its SIDs and ACLs).  An ACE of four
 * bytes on the wire (a creator's or a child's opaque ACE) is a 128-byte
 * record, copied once; a parent's ACE is 16 bytes at least and gives two.
 * Blocks: one per ACE body copied, at most two per ACE of 9 bytes.
 */
constexpr size_t BYTES_PER_INPUT_BYTE = 32;
constexpr size_t BYTES_CONSTANT = 512;
constexpr size_t BLOCKS_CONSTANT = 8;

/* Bits an ACE can grant or deny: neither generic nor a request flag. */
constexpr uint32_t ACE_RIGHTS = ~(SEC_GENERIC_MASK | SEC_FLAG_MAXIMUM_ALLOWED |
                                  SEC_FLAG_SYSTEM_SECURITY);
constexpr uint32_t MAXIMUM = SEC_FLAG_MAXIMUM_ALLOWED;
constexpr uint32_t SYSTEM_SECURITY = SEC_FLAG_SYSTEM_SECURITY;

struct {
    double bytes_ratio, blocks_ratio;
    size_t max_bytes, max_blocks, inputs, decoded;
} stats;

void report_stats() {
    fprintf(stderr,
            "fuzz_security_semantics: %zu inputs, %zu descriptors decoded; "
            "worst: %.3f bytes and %.4f blocks per input byte (constants %zu "
            "and %zu), at most %zu bytes and %zu blocks in one result\n",
            stats.inputs, stats.decoded, stats.bytes_ratio,
            stats.blocks_ratio, BYTES_CONSTANT, BLOCKS_CONSTANT,
            stats.max_bytes, stats.max_blocks);
}

/// A zero-filled record, its own context, holding what `bytes` decode to
/// (what a refused decode leaves: the semantics run on that too).
security_descriptor *decode(const DATA_BLOB &bytes) {
    auto *sd = static_cast<security_descriptor *>(memtree_zero(
        nullptr, sizeof(security_descriptor), SECURITY_DESCRIPTOR_NAME));
    FUZZ_CHECK(sd != nullptr, "out of memory");
    if (ndr_pull_struct_blob_all(&bytes, sd, sd,
                                 security_descriptor_pull_selfrel) ==
        NDR_ERR_SUCCESS)
        stats.decoded++;
    return sd;
}

bool acl_present(const security_descriptor *sd, bool dacl) {
    const uint16_t bit = dacl ? SEC_DESC_DACL_PRESENT : SEC_DESC_SACL_PRESENT;
    return (sd->type & bit) && (dacl ? sd->dacl : sd->sacl) != nullptr;
}

const security_acl *present(const security_descriptor *sd, bool dacl) {
    return acl_present(sd, dacl) ? (dacl ? sd->dacl : sd->sacl) : nullptr;
}

/* ------------------------------------------------------------------ */
/* The token                                                          */
/* ------------------------------------------------------------------ */

struct Pool {
    dom_sid sids[SEMANTICS_POOL];
    size_t n = 0;

    void add(const dom_sid *sid) {
        if (sid != nullptr && n < SEMANTICS_POOL)
            sids[n++] = *sid;
    }
    void add(const security_acl *acl) {
        if (acl == nullptr)
            return;
        const size_t count = security_acl_count(acl);
        for (size_t i = 0; i < count; i++)
            if (security_ace_kind_of(acl->aces[i].type) != SECURITY_ACE_OPAQUE)
                add(&acl->aces[i].trustee);
    }
};

struct Token {
    dom_sid enabled[SEMANTICS_POOL], deny_only[SEMANTICS_POOL];
    uint8_t seed = 0;
    security_token t{};
};

/* Deterministic per ACE, so that every request sees the same answers. */
security_condition condition(const void *arg, const security_descriptor *,
                             const security_ace *ace) {
    const unsigned seed = *static_cast<const uint8_t *>(arg);
    return security_condition((ace->access_mask + ace->flags +
                               ace->body.length + seed) % 3);
}

void make_token(const Pool &pool, uint16_t enabled, uint16_t deny_only,
                uint8_t flags, Token *tok) {
    size_t ne = 0, nd = 0;
    for (size_t i = 0; i < pool.n; i++) {
        if (enabled & (1u << i))
            tok->enabled[ne++] = pool.sids[i];
        if (deny_only & (1u << i))
            tok->deny_only[nd++] = pool.sids[i];
    }
    tok->seed = flags >> SEMANTICS_CONDITION_SHIFT;
    tok->t.sids = tok->enabled;
    tok->t.num_sids = ne;
    tok->t.deny_only = tok->deny_only;
    tok->t.num_deny_only = nd;
    if (flags & SEMANTICS_PRIV_SECURITY)
        tok->t.privileges |= 1ull << SEC_PRIV_SECURITY;
    if (flags & SEMANTICS_PRIV_OWNERSHIP)
        tok->t.privileges |= 1ull << SEC_PRIV_TAKE_OWNERSHIP;
    /* Seed 0: no callback, every condition UNKNOWN. */
    if (tok->seed != 0) {
        tok->t.condition = condition;
        tok->t.condition_arg = &tok->seed;
    }
}

/* ------------------------------------------------------------------ */
/* The access check                                                   */
/* ------------------------------------------------------------------ */

void check_access(const security_descriptor *sd, const security_token *t,
                  uint32_t desired) {
    const uint32_t maximum = security_access_check(sd, t, MAXIMUM);
    const bool has_dacl = acl_present(sd, true);
    const bool may_sacl = t->privileges & (1ull << SEC_PRIV_SECURITY);
    FUZZ_CHECK((maximum & ~ACE_RIGHTS) == 0,
               "maximum mode granted a bit that is not a right");
    if (!has_dacl)
        FUZZ_CHECK((maximum & SEC_FILE_ALL) == SEC_FILE_ALL,
                   "no DACL, and maximum mode did not grant all");

    /* Every right alone: granted as asked or not at all, and exactly when
     * maximum mode grants it (beyond a missing DACL's FA, a right has to
     * be asked for). */
    uint32_t alone = 0;
    for (int bit = 0; bit < 32; bit++) {
        const uint32_t r = 1u << bit;
        if (!(r & (ACE_RIGHTS | SYSTEM_SECURITY)))
            continue;
        const uint32_t g = security_access_check(sd, t, r);
        FUZZ_CHECK(g == 0 || g == r, "a right asked alone gave another");
        alone |= g;
        if (r == SYSTEM_SECURITY)
            FUZZ_CHECK((g != 0) == may_sacl,
                       "ACCESS_SYSTEM_SECURITY and its privilege disagree");
        else if (has_dacl || (r & SEC_FILE_ALL))
            FUZZ_CHECK(((maximum & r) != 0) == (g != 0),
                       "maximum mode and a right asked alone disagree");
    }

    const uint32_t requests[] = {
        desired,          desired | MAXIMUM,
        desired & ~MAXIMUM, SEC_GENERIC_READ,
        SEC_GENERIC_WRITE,  SEC_GENERIC_EXECUTE | MAXIMUM,
        SEC_GENERIC_ALL,    SEC_FILE_ALL | SYSTEM_SECURITY,
    };
    for (uint32_t d : requests) {
        if (d == 0) {
            FUZZ_CHECK(security_access_check(sd, t, 0) == 0,
                       "a request for nothing was granted something");
            continue;
        }
        const uint32_t g = security_access_check(sd, t, d);
        const uint32_t asked = security_map_generic(d) & ~MAXIMUM;
        if (!(d & MAXIMUM)) {
            FUZZ_CHECK(g == 0 || g == asked,
                       "granted other than the mapped request");
            FUZZ_CHECK((g != 0) == ((asked & ~alone) == 0),
                       "a request is not granted exactly when each of its "
                       "rights is");
            continue;
        }
        /* Maximum mode with rights beside it: what maximum mode grants,
         * when it covers them, and those rights. */
        uint32_t expect;
        if ((asked & SYSTEM_SECURITY) && !may_sacl)
            expect = 0;
        else if (!has_dacl)
            expect = maximum | asked;
        else
            expect = (asked & ~SYSTEM_SECURITY & ~maximum) == 0 &&
                             (maximum | (asked & SYSTEM_SECURITY)) != 0
                         ? maximum | asked
                         : 0;
        FUZZ_CHECK(g == expect,
                   "maximum mode with rights beside it disagrees with "
                   "maximum mode alone");
    }
}

/* ------------------------------------------------------------------ */
/* What is built                                                      */
/* ------------------------------------------------------------------ */

void check_bounded(const security_descriptor *sd, size_t length) {
    const size_t bytes = memtree_total_size(sd);
    const size_t blocks = memtree_total_blocks(sd);
    FUZZ_CHECK(bytes <= BYTES_PER_INPUT_BYTE * length + BYTES_CONSTANT,
               "a built descriptor is larger than its bound");
    FUZZ_CHECK(blocks <= length / 4 + BLOCKS_CONSTANT,
               "a built descriptor has more blocks than its bound");
    stats.max_bytes = std::max(stats.max_bytes, bytes);
    stats.max_blocks = std::max(stats.max_blocks, blocks);
    if (length != 0) {
        const double over =
            bytes > BYTES_CONSTANT ? double(bytes - BYTES_CONSTANT) : 0.0;
        stats.bytes_ratio = std::max(stats.bytes_ratio, over / double(length));
        stats.blocks_ratio =
            std::max(stats.blocks_ratio, double(blocks) / double(length));
    }
}

/// What is built encodes, and decodes into an equal descriptor.
void check_encodes(const security_descriptor *sd) {
    void *ctx = memtree_new(nullptr, "fuzz");
    DATA_BLOB bytes;
    FUZZ_CHECK(ndr_push_struct_blob(&bytes, ctx, sd,
                                    security_descriptor_push_selfrel) ==
                   NDR_ERR_SUCCESS,
               "a built descriptor does not encode");
    auto *back = static_cast<security_descriptor *>(memtree_zero(
        ctx, sizeof(security_descriptor), SECURITY_DESCRIPTOR_NAME));
    FUZZ_CHECK(ndr_pull_struct_blob_all(&bytes, back, back,
                                        security_descriptor_pull_selfrel) ==
                       NDR_ERR_SUCCESS &&
                   security_descriptor_equal(sd, back),
               "a built descriptor does not decode back");
    memtree_free(ctx, "fuzz");
}

/// `build` with its k-th allocation failing: NULL with nothing left
/// behind, or (fewer allocations) the same result.
template <class Build>
void check_allocation_failure(const security_descriptor *expected, long k,
                              Build build) {
    const size_t blocks = memtree_live_blocks();
    memtree_fail_after(k);
    security_descriptor *sd = build();
    memtree_fail_after(0);
    if (sd == nullptr) {
        FUZZ_CHECK(memtree_live_blocks() == blocks,
                   "a failed allocation left blocks behind");
        return;
    }
    FUZZ_CHECK(security_descriptor_equal(sd, expected),
               "a build went on past a failed allocation");
    memtree_free(sd, "fuzz");
}

bool has_inheritable(const security_acl *acl) {
    if (acl == nullptr)
        return false;
    const size_t n = security_acl_count(acl);
    for (size_t i = 0; i < n; i++)
        if (acl->aces[i].flags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE))
            return true;
    return false;
}

/// A new object's effective ACEs hold no generic rights: those are mapped
/// when the object is made, never when access is checked.
void check_mapped(const security_acl *acl) {
    if (acl == nullptr)
        return;
    const size_t n = security_acl_count(acl);
    for (size_t i = 0; i < n; i++) {
        const security_ace &ace = acl->aces[i];
        if (security_ace_kind_of(ace.type) != SECURITY_ACE_OPAQUE &&
            !(ace.flags & INHERIT_ONLY_ACE))
            FUZZ_CHECK((ace.access_mask & SEC_GENERIC_MASK) == 0,
                       "an effective ACE of a new object holds generic "
                       "rights");
    }
}

/// After re-propagation: the child's explicit ACEs first, in order, then
/// only inherited ones; a protected ACL as it was.
void check_propagated_acl(const security_descriptor *child,
                          const security_descriptor *result, bool dacl) {
    const uint16_t protect =
        dacl ? SEC_DESC_DACL_PROTECTED : SEC_DESC_SACL_PROTECTED;
    const security_acl *was = dacl ? child->dacl : child->sacl;
    const security_acl *now = dacl ? result->dacl : result->sacl;
    if (child->type & protect) {
        FUZZ_CHECK(security_acl_equal(was, now),
                   "re-propagation changed a protected ACL");
        return;
    }
    if (now == nullptr)
        return;
    const security_acl *own = present(child, dacl);
    const size_t n = security_acl_count(now);
    size_t j = 0;
    if (own != nullptr) {
        const size_t m = security_acl_count(own);
        for (size_t i = 0; i < m; i++) {
            if (own->aces[i].flags & INHERITED_ACE)
                continue;
            FUZZ_CHECK(j < n && security_ace_equal(&own->aces[i],
                                                   &now->aces[j]),
                       "re-propagation lost or moved an explicit ACE");
            j++;
        }
    }
    for (; j < n; j++)
        FUZZ_CHECK(now->aces[j].flags & INHERITED_ACE,
                   "re-propagation added an explicit ACE");
}

/* ------------------------------------------------------------------ */
/* Canonical order and validity                                       */
/* ------------------------------------------------------------------ */

/* Explicit denies, explicit object denies, explicit grants, explicit
 * object grants, inherited ACEs; ACEs that neither deny nor are of an
 * object type count as grants. */
int ace_class(const security_ace &ace) {
    if (ace.flags & INHERITED_ACE)
        return 4;
    switch (ace.type) {
    case ACCESS_DENIED_ACE_TYPE:
    case ACCESS_DENIED_CALLBACK_ACE_TYPE:
        return 0;
    case ACCESS_DENIED_OBJECT_ACE_TYPE:
    case ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE:
        return 1;
    default:
        return security_ace_kind_of(ace.type) == SECURITY_ACE_OBJECT ? 3 : 2;
    }
}

void check_canonicalize(security_acl *acl, long k) {
    if (acl == nullptr)
        return;
    const size_t n = security_acl_count(acl);
    std::vector<security_ace> before(acl->aces, acl->aces + n);
    const bool was = security_acl_is_canonical(acl);

    const size_t blocks = memtree_live_blocks();
    security_ace *old = acl->aces;
    memtree_fail_after(k);
    const bool done = security_acl_canonicalize(acl);
    memtree_fail_after(0);
    if (!done) {
        FUZZ_CHECK(!was, "canonicalizing a canonical ACL failed");
        FUZZ_CHECK(acl->aces == old && memtree_live_blocks() == blocks,
                   "a failed canonicalize changed the ACL");
        FUZZ_CHECK(security_acl_canonicalize(acl),
                   "canonicalize failed with memory to spare");
    }
    FUZZ_CHECK(security_acl_is_canonical(acl),
               "not canonical after canonicalize");
    FUZZ_CHECK(!was || acl->aces == old,
               "canonicalize moved a canonical ACL");
    std::stable_sort(before.begin(), before.end(),
                     [](const security_ace &a, const security_ace &b) {
                         return ace_class(a) < ace_class(b);
                     });
    FUZZ_CHECK(security_acl_count(acl) == n, "canonicalize changed the count");
    for (size_t i = 0; i < n; i++)
        FUZZ_CHECK(security_ace_equal(&acl->aces[i], &before[i]),
                   "canonicalize is not a stable sort by class");
    old = acl->aces;
    memtree_fail_after(1);
    const bool again = security_acl_canonicalize(acl);
    memtree_fail_after(0);
    FUZZ_CHECK(again && acl->aces == old, "canonicalize is not idempotent");
}

struct Problems {
    size_t seen = 0, stop_at = 0; /* 0: take every one */
};

bool take(void *arg, const char *problem) {
    auto *p = static_cast<Problems *>(arg);
    FUZZ_CHECK(problem != nullptr && problem[0] != '\0',
               "an empty problem");
    p->seen++;
    return p->stop_at == 0 || p->seen < p->stop_at;
}

void check_problems(const security_descriptor *sd) {
    Problems all;
    FUZZ_CHECK(security_descriptor_problems(sd, take, &all),
               "problems stopped without being asked to");
    if (all.seen == 0)
        return;
    Problems first;
    first.stop_at = 1;
    FUZZ_CHECK(!security_descriptor_problems(sd, take, &first) &&
                   first.seen == 1,
               "problems went on after being asked to stop");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (const char *s = getenv("FUZZ_STATS"); s != nullptr && *s == '1')
        atexit(report_stats);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < SEMANTICS_HEADER)
        return 0;
    stats.inputs++;
    const size_t live_blocks = memtree_live_blocks();
    const size_t live_bytes = memtree_live_bytes();

    const size_t rest = size - SEMANTICS_HEADER;
    const size_t parent_length =
        std::min<size_t>(rest, data[0] | (size_t)data[1] << 8);
    const uint8_t flags = data[2];
    const uint16_t enabled = uint16_t(data[3] | data[4] << 8);
    const uint16_t deny_only = uint16_t(data[5] | data[6] << 8);
    const uint32_t desired = uint32_t(data[7]) | uint32_t(data[8]) << 8 |
                             uint32_t(data[9]) << 16 | uint32_t(data[10]) << 24;
    uint8_t *body = const_cast<uint8_t *>(data + SEMANTICS_HEADER);
    security_descriptor *parent = decode({body, parent_length});
    security_descriptor *child =
        decode({body + parent_length, rest - parent_length});
    const bool is_directory = flags & SEMANTICS_DIRECTORY;

    Pool pool;
    pool.add(parent->owner_sid);
    pool.add(parent->group_sid);
    pool.add(child->owner_sid);
    pool.add(child->group_sid);
    for (const security_descriptor *sd : {parent, child}) {
        pool.add(sd->dacl);
        pool.add(sd->sacl);
    }
    Token tok;
    make_token(pool, enabled, deny_only, flags, &tok);

    check_access(parent, &tok.t, desired);
    check_access(child, &tok.t, desired);
    check_problems(parent);
    check_problems(child);

    /* Which allocation fails follows from the input, so that mutations
     * reach every one of them. */
    const size_t pick = size * 31u + data[size / 2];

    /* The new object: the token's user as owner, its first group as
     * group, unless the creator has its own. */
    const dom_sid *owner = tok.t.num_sids > 0 ? &tok.t.sids[0] : nullptr;
    const dom_sid *group = tok.t.num_sids > 1 ? &tok.t.sids[1] : nullptr;
    const security_descriptor *creator =
        (flags & SEMANTICS_CREATOR) ? child : nullptr;
    const security_acl *default_dacl =
        (flags & SEMANTICS_DEFAULT_DACL) ? child->dacl : nullptr;
    auto create = [&] {
        return security_descriptor_create_child(
            parent, is_directory, owner, group, creator, default_dacl);
    };
    security_descriptor *made = create();
    FUZZ_CHECK(made != nullptr, "create_child failed with memory to spare");
    check_bounded(made, size);
    check_mapped(made->dacl);
    check_mapped(made->sacl);
    const bool gives_dacl = has_inheritable(present(parent, true)) ||
                            (creator && present(creator, true)) ||
                            default_dacl != nullptr;
    FUZZ_CHECK((made->dacl != nullptr) == gives_dacl,
               "a new object has a DACL exactly when something gives one");
    FUZZ_CHECK(((made->type & SEC_DESC_DACL_PRESENT) != 0) ==
                   (made->dacl != nullptr),
               "a new object's DACL and its PRESENT bit disagree");
    check_encodes(made);
    check_access(made, &tok.t, desired);
    check_problems(made);
    check_allocation_failure(
        made, long(1 + pick % (memtree_total_blocks(made) + 2)), create);

    /* The child after its parent changed. */
    auto propagate = [&] {
        return security_descriptor_propagated(child, parent, is_directory);
    };
    security_descriptor *moved = propagate();
    FUZZ_CHECK(moved != nullptr, "propagated failed with memory to spare");
    check_bounded(moved, size);
    check_propagated_acl(child, moved, true);
    check_propagated_acl(child, moved, false);
    /* (A record no decode filled lacks the self-relative bit.) */
    const uint16_t acl_bits =
        SEC_DESC_DACL_PRESENT | SEC_DESC_DACL_AUTO_INHERITED |
        SEC_DESC_SACL_PRESENT | SEC_DESC_SACL_AUTO_INHERITED |
        SEC_DESC_SELF_RELATIVE;
    FUZZ_CHECK((moved->type & ~acl_bits) == (child->type & ~acl_bits) &&
                   (moved->type & SEC_DESC_SELF_RELATIVE) &&
                   (moved->owner_sid == nullptr) ==
                       (child->owner_sid == nullptr) &&
                   (moved->group_sid == nullptr) ==
                       (child->group_sid == nullptr) &&
                   (!moved->owner_sid ||
                    dom_sid_equal(moved->owner_sid, child->owner_sid)) &&
                   (!moved->group_sid ||
                    dom_sid_equal(moved->group_sid, child->group_sid)),
               "re-propagation changed more than the ACLs");
    security_descriptor *twice =
        security_descriptor_propagated(moved, parent, is_directory);
    FUZZ_CHECK(twice != nullptr, "propagated failed with memory to spare");
    FUZZ_CHECK(security_descriptor_equal(moved, twice),
               "propagating twice from the same parent changed the child");
    memtree_free(twice, "fuzz");
    check_encodes(moved);
    check_access(moved, &tok.t, desired);
    check_problems(moved);
    check_allocation_failure(
        moved, long(1 + pick % (memtree_total_blocks(moved) + 2)), propagate);
    memtree_free(moved, "fuzz");
    memtree_free(made, "fuzz");

    /* Last: canonicalizing changes the descriptors in place. */
    long k = long(1 + pick % 3);
    for (security_descriptor *sd : {parent, child}) {
        check_canonicalize(sd->dacl, k);
        check_canonicalize(sd->sacl, k);
        check_access(sd, &tok.t, desired);
    }
    memtree_free(child, "fuzz");
    memtree_free(parent, "fuzz");

    FUZZ_CHECK(memtree_live_blocks() == live_blocks, "blocks left behind");
    FUZZ_CHECK(memtree_live_bytes() == live_bytes, "bytes left behind");
    return 0;
}
