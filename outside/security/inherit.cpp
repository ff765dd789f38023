/*
 * A new object's descriptor from its parent's, and the re-propagation of
 * a parent's inheritable ACEs to a child (MS-DTYP 2.5.3.4, the Win32 "ACE
 * Inheritance Rules" and "Automatic Propagation of Inheritable ACEs").
 *
 * Each ACL is built in two passes over the same steps: the first counts
 * the ACEs, the second writes them into an array of exactly that size, so
 * that what is allocated is what the result holds.  An ACE of a type this
 * module does not model (no mask, no trustee) is never inherited: nothing
 * in it can be mapped or substituted.
 */
#include <string.h>

#include "memtree.h"
#include "security_semantics.h"
#include "security_types.h"

#define INHERIT_LOC "outside/security/inherit.cpp"

namespace {

constexpr uint8_t INHERIT_FLAGS = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
constexpr uint8_t AUDIT_FLAGS =
    SUCCESSFUL_ACCESS_ACE_FLAG | FAILED_ACCESS_ACE_FLAG;

bool has_inheritable(const struct security_acl *acl) {
    if (acl == nullptr)
        return false;
    const size_t n = security_acl_count(acl);
    for (size_t i = 0; i < n; i++) {
        if (acl->aces[i].flags & INHERIT_FLAGS)
            return true;
    }
    return false;
}

/// Whether mapping or substitution would change an ACE.
bool needs_mapping(const struct security_ace &ace) {
    return (ace.access_mask & SEC_GENERIC_MASK) ||
           security_sid_is_creator_owner(&ace.trustee) ||
           security_sid_is_creator_group(&ace.trustee);
}

/*
 * Where the ACEs of one ACL go: counted while `aces` is NULL, else
 * written at `n`.  A body is copied under the array; `failed` records a
 * copy that found no memory.
 */
struct Out {
    struct security_ace *aces = nullptr;
    size_t n = 0;
    bool object = false; /* an object ACE is among them */
    bool failed = false;

    /// The next ACE: a copy of `from` whose body the result owns.
    struct security_ace *add(const struct security_ace &from) {
        if (security_ace_kind_of(from.type) == SECURITY_ACE_OBJECT)
            object = true;
        if (aces == nullptr) {
            n++;
            return nullptr;
        }
        struct security_ace *ace = &aces[n++];
        *ace = from;
        ace->body = DATA_BLOB{nullptr, 0};
        if (from.body.length != 0 && from.body.data != nullptr) {
            void *data = memtree_named_const(aces, from.body.length,
                                             "DATA_BLOB: ace body");
            if (data == nullptr) {
                failed = true;
            } else {
                memcpy(data, from.body.data, from.body.length);
                ace->body = DATA_BLOB{static_cast<uint8_t *>(data),
                                      from.body.length};
            }
        }
        return ace;
    }

    void keep(const struct security_ace &from, uint8_t flags) {
        if (struct security_ace *ace = add(from))
            ace->flags = flags;
    }

    /// `from` as it applies to the object itself: generic bits mapped,
    /// CREATOR OWNER and CREATOR GROUP replaced (when known).
    void effective(const struct security_ace &from, uint8_t flags,
                   const struct dom_sid *owner, const struct dom_sid *group) {
        struct security_ace *ace = add(from);
        if (ace == nullptr)
            return;
        ace->flags = flags;
        ace->access_mask = security_map_generic(from.access_mask);
        if (owner != nullptr && security_sid_is_creator_owner(&from.trustee)) {
            ace->trustee = *owner;
        } else if (group != nullptr &&
                   security_sid_is_creator_group(&from.trustee)) {
            ace->trustee = *group;
        }
    }
};

/*
 * The ACEs a child receives from its parent's ACL, by the parent ACE's
 * flags.  Where MS-DTYP's pseudocode disagrees with the Win32 "ACE
 * Inheritance Rules" and with real listings, these follow the listings:
 * an inherit-only container ACE still gives a folder an effective ACE
 * (`(OI)(CI)(IO)(M)` on C:\ shows `(I)(M)` on a folder under it); a folder
 * gets one inheritable ACE, not two, unless the effective copy must be
 * mapped or substituted, and then the pair per ACE in the parent's order;
 * generic bits are cleared where they are mapped (2.4.3) and an
 * inherit-only copy keeps them.
 */
void inherit(const struct security_acl *parent, bool is_directory,
             const struct dom_sid *owner, const struct dom_sid *group,
             Out &out) {
    if (parent == nullptr)
        return;
    const size_t n = security_acl_count(parent);
    for (size_t i = 0; i < n; i++) {
        const struct security_ace &ace = parent->aces[i];
        const uint8_t f = ace.flags;
        const enum security_ace_kind kind = security_ace_kind_of(ace.type);
        if (!(f & INHERIT_FLAGS) || kind == SECURITY_ACE_OPAQUE ||
            (kind == SECURITY_ACE_OBJECT &&
             (ace.object_flags & ACE_INHERITED_OBJECT_TYPE_PRESENT))) {
            continue;
        }
        const uint8_t effective_flags = INHERITED_ACE | (f & AUDIT_FLAGS);
        const uint8_t copy_flags = f | INHERIT_ONLY_ACE | INHERITED_ACE;
        if (!is_directory) {
            if (f & OBJECT_INHERIT_ACE)
                out.effective(ace, effective_flags, owner, group);
        } else if (f & CONTAINER_INHERIT_ACE) {
            if (f & NO_PROPAGATE_INHERIT_ACE) {
                out.effective(ace, effective_flags, owner, group);
            } else if (!(f & INHERIT_ONLY_ACE) && !needs_mapping(ace)) {
                out.keep(ace, f | INHERITED_ACE);
            } else {
                out.effective(ace, effective_flags, owner, group);
                out.keep(ace, copy_flags);
            }
        } else if (!(f & NO_PROPAGATE_INHERIT_ACE)) {
            out.keep(ace, copy_flags);
        }
    }
}

/*
 * The ACEs a creator asked for, explicit and in order.  ACEs marked
 * inherited are dropped, except from a protected ACL, which keeps them
 * with the mark cleared (as the notes of MS-DTYP 2.5.3.4 say; 2.5.3.4.2
 * would drop them).  Creator ACEs without inheritance flags are kept,
 * where 2.5.3.4.5 would drop every ordinary explicit ACE.
 */
void creator_aces(const struct security_acl *acl, bool protect,
                  bool is_directory, const struct dom_sid *owner,
                  const struct dom_sid *group, Out &out) {
    const size_t n = security_acl_count(acl);
    for (size_t i = 0; i < n; i++) {
        const struct security_ace &ace = acl->aces[i];
        if ((ace.flags & INHERITED_ACE) && !protect)
            continue;
        const uint8_t f = ace.flags & ~INHERITED_ACE;
        if (security_ace_kind_of(ace.type) == SECURITY_ACE_OPAQUE ||
            (f & INHERIT_ONLY_ACE) || !needs_mapping(ace)) {
            out.keep(ace, f);
        } else if (is_directory && (f & INHERIT_FLAGS) &&
                   !(f & NO_PROPAGATE_INHERIT_ACE)) {
            out.effective(ace, f & ~(INHERIT_FLAGS | NO_PROPAGATE_INHERIT_ACE),
                          owner, group);
            out.keep(ace, f | INHERIT_ONLY_ACE);
        } else {
            out.effective(ace, f, owner, group);
        }
    }
}

/// A copy of every ACE, as it stands.
void copy_aces(const struct security_acl *acl, Out &out) {
    const size_t n = security_acl_count(acl);
    for (size_t i = 0; i < n; i++)
        out.keep(acl->aces[i], acl->aces[i].flags);
}

/// The explicit ACEs of a child, in order.
void explicit_aces(const struct security_acl *acl, Out &out) {
    if (acl == nullptr)
        return;
    const size_t n = security_acl_count(acl);
    for (size_t i = 0; i < n; i++) {
        if (!(acl->aces[i].flags & INHERITED_ACE))
            out.keep(acl->aces[i], acl->aces[i].flags);
    }
}

/*
 * A new ACL under sd from `fill(out)`, run once to count and once to
 * write.  revision: the caller's, raised to ACL_REVISION_DS when an object
 * ACE is among the ACEs.  NULL when memory ran out.
 */
template <class Fill>
struct security_acl *build_acl(void *sd, uint8_t revision, Fill fill) {
    Out count;
    fill(count);
    auto *acl = static_cast<struct security_acl *>(
        memtree_zero(sd, sizeof(struct security_acl), SECURITY_ACL_NAME));
    if (acl == nullptr)
        return nullptr;
    acl->revision = revision;
    if (count.object && revision < ACL_REVISION_DS)
        acl->revision = ACL_REVISION_DS;
    if (count.n != 0) {
        acl->aces = static_cast<struct security_ace *>(memtree_array(
            acl, sizeof(struct security_ace), count.n, SECURITY_ACES_NAME));
        if (acl->aces == nullptr) {
            memtree_free(acl, INHERIT_LOC);
            return nullptr;
        }
        Out write;
        write.aces = acl->aces;
        fill(write);
        if (write.failed) {
            memtree_free(acl, INHERIT_LOC);
            return nullptr;
        }
    }
    acl->num_aces = (uint32_t)count.n;
    return acl;
}

/// *to: a copy of `from` under sd, or NULL for NULL.  False when memory
/// ran out.
bool copy_sid(void *sd, const struct dom_sid *from, struct dom_sid **to) {
    *to = nullptr;
    if (from == nullptr)
        return true;
    *to = static_cast<struct dom_sid *>(
        memtree_zero(sd, sizeof(struct dom_sid), DOM_SID_NAME));
    if (*to == nullptr)
        return false;
    **to = *from;
    return true;
}

/// The control bits of one ACL: present, auto-inherited, protected.
struct AclBits {
    uint16_t present, auto_inherited, protect;
};
constexpr AclBits DACL_BITS = {SEC_DESC_DACL_PRESENT,
                               SEC_DESC_DACL_AUTO_INHERITED,
                               SEC_DESC_DACL_PROTECTED};
constexpr AclBits SACL_BITS = {SEC_DESC_SACL_PRESENT,
                               SEC_DESC_SACL_AUTO_INHERITED,
                               SEC_DESC_SACL_PROTECTED};

struct security_descriptor *new_descriptor() {
    return static_cast<struct security_descriptor *>(memtree_zero(
        nullptr, sizeof(struct security_descriptor), SECURITY_DESCRIPTOR_NAME));
}

/*
 * One ACL of a new object.  *acl: the result (NULL: none);
 * *type gains its bits.  False when memory ran out.
 */
bool child_acl(struct security_descriptor *sd,
               const struct security_acl *parent,
               const struct security_acl *creator, bool creator_protected,
               const struct security_acl *fallback, bool is_directory,
               const AclBits &bits, struct security_acl **acl) {
    const struct dom_sid *owner = sd->owner_sid, *group = sd->group_sid;
    *acl = nullptr;
    if (has_inheritable(parent)) {
        const bool own = creator != nullptr;
        const bool inherits = !own || !creator_protected;
        *acl = build_acl(sd, ACL_REVISION, [&](Out &out) {
            if (own) {
                creator_aces(creator, creator_protected, is_directory, owner,
                             group, out);
            }
            if (inherits)
                inherit(parent, is_directory, owner, group, out);
        });
        /* Published child listings show D:AI, though ComputeACL sets no
         * bit when only the parent's ACEs are used. */
        sd->type |= inherits ? bits.auto_inherited : bits.protect;
    } else {
        const struct security_acl *given = creator ? creator : fallback;
        if (given == nullptr)
            return true;
        const bool protect = creator != nullptr && creator_protected;
        *acl = build_acl(sd, ACL_REVISION, [&](Out &out) {
            creator_aces(given, protect, is_directory, owner, group, out);
        });
        if (protect)
            sd->type |= bits.protect;
    }
    if (*acl == nullptr)
        return false;
    sd->type |= bits.present;
    return true;
}

/*
 * One ACL of a child after its parent changed.  *acl: the
 * result; *type gains its bits.  False when memory ran out.
 */
bool propagated_acl(struct security_descriptor *sd,
                    const struct security_descriptor *child,
                    const struct security_acl *parent, bool is_directory,
                    bool dacl, const AclBits &bits, struct security_acl **acl) {
    const struct security_acl *own = dacl ? child->dacl : child->sacl;
    *acl = nullptr;
    if (child->type & bits.protect) {
        sd->type |= child->type & (bits.present | bits.auto_inherited);
        if (own == nullptr)
            return true;
        *acl = build_acl(sd, own->revision,
                         [&](Out &out) { copy_aces(own, out); });
        if (*acl == nullptr)
            return false;
        /* As it is, even a revision that object ACEs would raise. */
        (*acl)->revision = own->revision;
        return true;
    }
    const struct security_acl *mine = security_descriptor_acl(child, dacl);
    Out count;
    inherit(parent, is_directory, sd->owner_sid, sd->group_sid, count);
    if (mine == nullptr && count.n == 0) {
        /* Nothing to inherit into an ACL the child does not have; a
         * present but NULL DACL stays that way. */
        sd->type |= child->type & (bits.present | bits.auto_inherited);
        return true;
    }
    /* The child's revision is kept (raised for an object ACE): the rewrite
     * changes what inheritance changes and nothing else, so a child that
     * is up to date comes back equal to itself. */
    *acl = build_acl(sd, mine ? mine->revision : (uint8_t)ACL_REVISION,
                     [&](Out &out) {
                         explicit_aces(mine, out);
                         inherit(parent, is_directory, sd->owner_sid,
                                 sd->group_sid, out);
                     });
    if (*acl == nullptr)
        return false;
    sd->type |= bits.present | bits.auto_inherited;
    return true;
}

} // namespace

struct security_descriptor *security_descriptor_create_child(
    const struct security_descriptor *parent, bool is_directory,
    const struct dom_sid *owner, const struct dom_sid *group,
    const struct security_descriptor *creator,
    const struct security_acl *default_dacl) {
    struct security_descriptor *sd = new_descriptor();
    if (sd == nullptr)
        return nullptr;
    sd->revision = SECURITY_DESCRIPTOR_REVISION;
    sd->type = SEC_DESC_SELF_RELATIVE;
    if (creator != nullptr && creator->owner_sid != nullptr)
        owner = creator->owner_sid;
    if (creator != nullptr && creator->group_sid != nullptr)
        group = creator->group_sid;
    const uint16_t creator_type = creator ? creator->type : 0;
    const auto acl = security_descriptor_acl;
    if (!copy_sid(sd, owner, &sd->owner_sid) ||
        !copy_sid(sd, group, &sd->group_sid) ||
        !child_acl(sd, acl(parent, true), acl(creator, true),
                   creator_type & SEC_DESC_DACL_PROTECTED, default_dacl,
                   is_directory, DACL_BITS, &sd->dacl) ||
        !child_acl(sd, acl(parent, false), acl(creator, false),
                   creator_type & SEC_DESC_SACL_PROTECTED, nullptr,
                   is_directory, SACL_BITS, &sd->sacl)) {
        memtree_free(sd, INHERIT_LOC);
        return nullptr;
    }
    return sd;
}

struct security_descriptor *security_descriptor_propagated(
    const struct security_descriptor *child,
    const struct security_descriptor *parent, bool is_directory) {
    struct security_descriptor *sd = new_descriptor();
    if (sd == nullptr)
        return nullptr;
    sd->revision = child->revision;
    sd->sbz1 = child->sbz1;
    const uint16_t acl_bits =
        SEC_DESC_DACL_PRESENT | SEC_DESC_DACL_AUTO_INHERITED |
        SEC_DESC_SACL_PRESENT | SEC_DESC_SACL_AUTO_INHERITED;
    sd->type = (child->type & ~acl_bits) | SEC_DESC_SELF_RELATIVE;
    if (!copy_sid(sd, child->owner_sid, &sd->owner_sid) ||
        !copy_sid(sd, child->group_sid, &sd->group_sid) ||
        !propagated_acl(sd, child, security_descriptor_acl(parent, true),
                        is_directory, true, DACL_BITS, &sd->dacl) ||
        !propagated_acl(sd, child, security_descriptor_acl(parent, false),
                        is_directory, false, SACL_BITS, &sd->sacl)) {
        memtree_free(sd, INHERIT_LOC);
        return nullptr;
    }
    return sd;
}
