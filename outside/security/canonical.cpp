/*
 * Canonical order of an ACL and the validity check of a descriptor
 * (MS-DTYP 2.4.5, icacls /verify).
 */
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "conditional.h"
#include "memtree.h"
#include "security_semantics.h"
#include "security_types.h"

// Puts the ACEs of an ACL into canonical order and reports what is malformed in a security
// descriptor. Both halves rest on class_of, which maps an ACE to its place in that order: the
// search for a misplaced ACE compares neighbours by it, the sort counts by it, and the check names
// an offending pair with it. The check walks the DACL, then the SACL, and sends its findings
// through one Reporter passed by reference, so a refusal from the callback also silences the later
// steps. The sort replaces the ACL's array only after its allocations have succeeded.
#define CANONICAL_LOC "outside/security/canonical.cpp"

namespace {

// The numeric order of these values is the canonical order: they are compared with <, and they
// index class_names and the counting sort. CLASS_COUNT must stay last because it sizes those
// arrays.
enum ace_class {
    CLASS_DENY,
    CLASS_OBJECT_DENY,
    CLASS_ALLOW,
    CLASS_OBJECT_ALLOW,
    CLASS_INHERITED,
    CLASS_COUNT,
};

const char *const class_names[CLASS_COUNT] = {
    "explicit deny", "explicit object deny", "explicit allow",
    "explicit object allow", "inherited",
};

/* Explicit ACEs that are neither denials nor of an object type sort with
 * the allows: order matters only between denials and grants. */
enum ace_class class_of(const struct security_ace &ace) {
    // Inheritance is tested before the type, so an inherited denial sorts behind the explicit
    // allows and inherited ACEs keep their order among themselves.
    if (ace.flags & INHERITED_ACE)
        return CLASS_INHERITED;
    switch (ace.type) {
    case ACCESS_DENIED_ACE_TYPE:
    case ACCESS_DENIED_CALLBACK_ACE_TYPE:
        return CLASS_DENY;
    case ACCESS_DENIED_OBJECT_ACE_TYPE:
    case ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE:
        return CLASS_OBJECT_DENY;
    default:
        return security_ace_kind_of(ace.type) == SECURITY_ACE_OBJECT
                   ? CLASS_OBJECT_ALLOW
                   : CLASS_ALLOW;
    }
}

/// The first ACE out of canonical order, or 0 when there is none.
size_t first_out_of_order(const struct security_acl *acl) {
    // Starting at 1 leaves 0 free to mean "in order", which is also the answer for zero or one
    // ACE. Only a drop in class counts: deny, allow, deny gives 2.
    const size_t n = security_acl_count(acl);
    for (size_t i = 1; i < n; i++) {
        if (class_of(acl->aces[i]) < class_of(acl->aces[i - 1]))
            return i;
    }
    return 0;
}

} // namespace

bool security_acl_is_canonical(const struct security_acl *acl) {
    return first_out_of_order(acl) == 0;
}

// Returns false only when the new array or the reference cannot be made; acl->aces is still the
// old array then.
bool security_acl_canonicalize(struct security_acl *acl) {
    if (security_acl_is_canonical(acl))
        return true;
    const size_t n = security_acl_count(acl);
    struct security_ace *old = acl->aces;
    auto *aces = static_cast<struct security_ace *>(memtree_array(
        acl, sizeof(struct security_ace), n, SECURITY_ACES_NAME));
    if (aces == nullptr)
        return false;
    /* The bodies stay where they are, in the old array's context. */
    if (memtree_reference(aces, old, CANONICAL_LOC) == nullptr) {
        memtree_free(aces, CANONICAL_LOC);
        return false;
    }
    // A counting sort. For allow, deny, inherited, deny the counts sit one slot up, and the
    // running sum turns them into first positions: deny 0, allow 2, inherited 3. The result is
    // deny, deny, allow, inherited.
    size_t start[CLASS_COUNT + 1] = {};
    for (size_t i = 0; i < n; i++)
        start[class_of(old[i]) + 1]++;
    for (int c = 0; c < CLASS_COUNT; c++)
        start[c + 1] += start[c];
    // Walking the old array forwards and advancing each class's position keeps the sort stable, so
    // ACEs of one class do not change places.
    for (size_t i = 0; i < n; i++)
        aces[start[class_of(old[i])]++] = old[i];
    acl->aces = aces;
    acl->num_aces = (uint32_t)n;
    // Must come after the reference above: once acl lets go, that reference is what keeps the old
    // array, and the bodies under it, alive.
    memtree_unlink(acl, old);
    return true;
}

/* ------------------------------------------------------------------ */
/* Validity                                                           */
/* ------------------------------------------------------------------ */

namespace {

enum ace_place { PLACE_DACL, PLACE_SACL, PLACE_UNKNOWN };

// Tells which kind of ACL a type belongs in. An unknown type gets its own answer, so it is
// reported once as unknown and not also as misplaced.
enum ace_place place_of(uint8_t type) {
    switch (type) {
    case ACCESS_ALLOWED_ACE_TYPE:
    case ACCESS_DENIED_ACE_TYPE:
    case ACCESS_ALLOWED_COMPOUND_ACE_TYPE:
    case ACCESS_ALLOWED_OBJECT_ACE_TYPE:
    case ACCESS_DENIED_OBJECT_ACE_TYPE:
    case ACCESS_ALLOWED_CALLBACK_ACE_TYPE:
    case ACCESS_DENIED_CALLBACK_ACE_TYPE:
    case ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE:
    case ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE:
        return PLACE_DACL;
    case SYSTEM_AUDIT_ACE_TYPE:
    case SYSTEM_ALARM_ACE_TYPE:
    case SYSTEM_AUDIT_OBJECT_ACE_TYPE:
    case SYSTEM_ALARM_OBJECT_ACE_TYPE:
    case SYSTEM_AUDIT_CALLBACK_ACE_TYPE:
    case SYSTEM_ALARM_CALLBACK_ACE_TYPE:
    case SYSTEM_AUDIT_CALLBACK_OBJECT_ACE_TYPE:
    case SYSTEM_ALARM_CALLBACK_OBJECT_ACE_TYPE:
    case SYSTEM_MANDATORY_LABEL_ACE_TYPE:
    case SYSTEM_RESOURCE_ATTRIBUTE_ACE_TYPE:
    case SYSTEM_SCOPED_POLICY_ID_ACE_TYPE:
        return PLACE_SACL;
    default:
        return PLACE_UNKNOWN;
    }
}

// Covers the whole flag byte except bit 0x20.
constexpr uint8_t DEFINED_FLAGS =
    OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE | NO_PROPAGATE_INHERIT_ACE |
    INHERIT_ONLY_ACE | INHERITED_ACE | SUCCESSFUL_ACCESS_ACE_FLAG |
    FAILED_ACCESS_ACE_FLAG;

/* Formats and reports one problem; remembers a refusal to go on. */
struct Reporter {
    security_problem_fn fn;
    void *arg;
    bool ok = true;

    // The format positions are 2 and 3 because the implicit object argument counts as the first.
    __attribute__((format(printf, 2, 3))) void operator()(const char *fmt,
                                                          ...) {
        if (!ok)
            return;
        // vsnprintf cuts a longer message at 255 characters. The buffer ends with this call, so a
        // callback that keeps the text has to copy it.
        char line[256];
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(line, sizeof line, fmt, ap);
        va_end(ap);
        // The callback's answer is stored, not returned: callers need not test each report, and
        // loops look at ok to stop early.
        ok = fn(arg, line);
    }
};

void acl_problems(const struct security_acl *acl, bool dacl, Reporter &say) {
    const char *name = dacl ? "DACL" : "SACL";
    /* Revision 3 is stored by real servers; it is no problem. */
    if (acl->revision < ACL_REVISION || acl->revision > ACL_REVISION_DS)
        say("%s: revision %u (2 or 4 expected)", name, acl->revision);
    const size_t n = security_acl_count(acl);
    // The size starts at 8 for the ACL header; the ACE sizes are added to it below.
    size_t labels = 0, size = 8;
    for (size_t i = 0; i < n && say.ok; i++) {
        const struct security_ace &ace = acl->aces[i];
        const enum ace_place place = place_of(ace.type);
        if (place == PLACE_UNKNOWN) {
            say("%s ACE %zu: unknown ACE type 0x%02x", name, i, ace.type);
        } else if (dacl && place == PLACE_SACL) {
            say("%s ACE %zu: type 0x%02x belongs in a SACL", name, i,
                ace.type);
        } else if (!dacl && place == PLACE_DACL) {
            say("%s ACE %zu: type 0x%02x belongs in a DACL", name, i,
                ace.type);
        }
        const enum security_ace_kind kind = security_ace_kind_of(ace.type);
        // Mask and trustee are judged only for ACEs that are not opaque; the flag and size checks
        // further down apply to opaque ones too.
        if (kind != SECURITY_ACE_OPAQUE) {
            if (dacl && (ace.access_mask & SEC_FLAG_SYSTEM_SECURITY)) {
                say("%s ACE %zu: ACCESS_SYSTEM_SECURITY in a DACL ACE", name,
                    i);
            }
            if (ace.access_mask & SEC_FLAG_MAXIMUM_ALLOWED)
                say("%s ACE %zu: MAXIMUM_ALLOWED in an ACE", name, i);
            char sid[DOM_SID_STR_SIZE];
            switch (ace.type) {
            case SYSTEM_MANDATORY_LABEL_ACE_TYPE:
                labels++;
                // Both parts are needed: S-1-16 without a sub-authority has the right authority
                // but names no integrity level.
                if (dom_sid_id_auth(&ace.trustee) != 16 ||
                    ace.trustee.num_auths == 0) {
                    dom_sid_string(&ace.trustee, sid);
                    say("%s ACE %zu: mandatory label SID %s is not S-1-16-*",
                        name, i, sid);
                }
                break;
            case SYSTEM_RESOURCE_ATTRIBUTE_ACE_TYPE:
                if (ace.access_mask != 0)
                    say("%s ACE %zu: resource attribute ACE with access mask "
                        "0x%x",
                        name, i, ace.access_mask);
                if (!security_sid_is_everyone(&ace.trustee)) {
                    dom_sid_string(&ace.trustee, sid);
                    say("%s ACE %zu: resource attribute ACE for %s, not "
                        "Everyone (S-1-1-0)",
                        name, i, sid);
                }
                break;
            case SYSTEM_SCOPED_POLICY_ID_ACE_TYPE:
                if (ace.access_mask != 0) {
                    say("%s ACE %zu: scoped policy ACE with access mask 0x%x",
                        name, i, ace.access_mask);
                }
                break;
            default:
                break;
            }
        }
        // Only a callback ACE whose body starts with the condition signature is checked; other
        // callback data passes without a report.
        if (security_ace_has_condition(&ace)) {
            if (const char *why = security_condition_check(ace.body.data,
                                                           ace.body.length))
                say("%s ACE %zu: malformed condition: %s", name, i, why);
        }
        if (ace.flags & ~DEFINED_FLAGS) {
            say("%s ACE %zu: undefined ACE flags 0x%02x", name, i,
                ace.flags & ~DEFINED_FLAGS);
        }
        const size_t ace_size = security_ace_size(&ace);
        if (ace_size % 4 != 0) {
            say("%s ACE %zu: size %zu is not a multiple of 4", name, i,
                ace_size);
        }
        // The ACE header stores its size in 16 bits, so a larger size could not be written.
        if (ace_size > 0xFFFF)
            say("%s ACE %zu: size %zu exceeds 65535", name, i, ace_size);
        if (kind == SECURITY_ACE_OBJECT && acl->revision < ACL_REVISION_DS) {
            say("%s ACE %zu: object ACE in a revision %u ACL", name, i,
                acl->revision);
        }
        size += ace_size;
    }
    // Counted over the whole ACL, so this waits for the loop to end. After a refusal the calls
    // below do nothing.
    if (labels > 1)
        say("%s: more than one mandatory label ACE", name);
    if (size > 0xFFFF)
        say("%s: size %zu exceeds 65535", name, size);
    if (n > 0xFFFF)
        say("%s: %zu ACEs, more than 65535", name, n);
    if (dacl) {
        // Zero means in order, so a non-zero i has a neighbour at i - 1. A SACL is not held to
        // this order.
        if (size_t i = first_out_of_order(acl)) {
            say("%s: not in canonical order: ACE %zu (%s) after ACE %zu (%s)",
                name, i, class_names[class_of(acl->aces[i])], i - 1,
                class_names[class_of(acl->aces[i - 1])]);
        }
    }
}

} // namespace

// The result tells whether the callback let the check finish, not whether the descriptor is valid:
// a run that reports ten problems still returns true if each report was accepted. An absent DACL
// or SACL is skipped.
bool security_descriptor_problems(const struct security_descriptor *sd,
                                  security_problem_fn report, void *arg) {
    Reporter say{report, arg};
    if (sd->revision != SECURITY_DESCRIPTOR_REVISION)
        say("revision %u (1 expected)", sd->revision);
    if (sd->dacl != nullptr)
        acl_problems(sd->dacl, true, say);
    if (sd->sacl != nullptr)
        acl_problems(sd->sacl, false, say);
    return say.ok;
}
