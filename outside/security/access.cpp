/*
 * Generic mapping (MS-DTYP 2.4.3), the privileges by name and the access
 * check (2.5.3.2).
 */
#include <string.h>

#include <iterator>

#include "security_semantics.h"
#include "security_types.h"

uint32_t security_map_generic(uint32_t mask) {
    static const struct {
        uint32_t generic, specific;
    } mapping[] = {
        {SEC_GENERIC_READ, SEC_FILE_GENERIC_READ},
        {SEC_GENERIC_WRITE, SEC_FILE_GENERIC_WRITE},
        {SEC_GENERIC_EXECUTE, SEC_FILE_GENERIC_EXECUTE},
        {SEC_GENERIC_ALL, SEC_FILE_ALL},
    };
    uint32_t out = mask & ~SEC_GENERIC_MASK;
    for (const auto &m : mapping) {
        if (mask & m.generic)
            out |= m.specific;
    }
    return out;
}

/* S-1-<auth>-<rid>: the well-known SIDs of one sub-authority. */
static bool sid_is(const struct dom_sid *sid, uint64_t auth, uint32_t rid) {
    return sid->revision == 1 && sid->num_auths == 1 &&
           dom_sid_id_auth(sid) == auth && sid->sub_auths[0] == rid;
}

bool security_sid_is_creator_owner(const struct dom_sid *sid) {
    return sid_is(sid, 3, 0);
}

bool security_sid_is_creator_group(const struct dom_sid *sid) {
    return sid_is(sid, 3, 1);
}

bool security_sid_is_owner_rights(const struct dom_sid *sid) {
    return sid_is(sid, 3, 4);
}

bool security_sid_is_everyone(const struct dom_sid *sid) {
    return sid_is(sid, 1, 0);
}

const struct security_acl *
security_descriptor_acl(const struct security_descriptor *sd, bool dacl) {
    if (sd == nullptr)
        return nullptr;
    const uint16_t bit = dacl ? SEC_DESC_DACL_PRESENT : SEC_DESC_SACL_PRESENT;
    return (sd->type & bit) ? (dacl ? sd->dacl : sd->sacl) : nullptr;
}

/* ------------------------------------------------------------------ */
/* Privileges                                                         */
/* ------------------------------------------------------------------ */

/* Indexed by enum security_privilege; the rest are the other privileges
 * a Windows token may list, held so that a token copied from one is
 * accepted whole. */
static const char *const privilege_names[] = {
    "SeSecurityPrivilege",
    "SeTakeOwnershipPrivilege",
    "SeAssignPrimaryTokenPrivilege",
    "SeAuditPrivilege",
    "SeBackupPrivilege",
    "SeChangeNotifyPrivilege",
    "SeCreateGlobalPrivilege",
    "SeCreatePagefilePrivilege",
    "SeCreatePermanentPrivilege",
    "SeCreateSymbolicLinkPrivilege",
    "SeCreateTokenPrivilege",
    "SeDebugPrivilege",
    "SeDelegateSessionUserImpersonatePrivilege",
    "SeEnableDelegationPrivilege",
    "SeImpersonatePrivilege",
    "SeIncreaseBasePriorityPrivilege",
    "SeIncreaseQuotaPrivilege",
    "SeIncreaseWorkingSetPrivilege",
    "SeLoadDriverPrivilege",
    "SeLockMemoryPrivilege",
    "SeMachineAccountPrivilege",
    "SeManageVolumePrivilege",
    "SeProfileSingleProcessPrivilege",
    "SeRelabelPrivilege",
    "SeRemoteShutdownPrivilege",
    "SeRestorePrivilege",
    "SeShutdownPrivilege",
    "SeSyncAgentPrivilege",
    "SeSystemEnvironmentPrivilege",
    "SeSystemProfilePrivilege",
    "SeSystemtimePrivilege",
    "SeTcbPrivilege",
    "SeTimeZonePrivilege",
    "SeTrustedCredManAccessPrivilege",
    "SeUndockPrivilege",
    "SeUnsolicitedInputPrivilege",
};
static_assert(std::size(privilege_names) <= 64, "one bit per privilege");

int security_privilege_by_name(const char *name, size_t n) {
    for (size_t i = 0; i < std::size(privilege_names); i++) {
        if (strlen(privilege_names[i]) == n &&
            memcmp(privilege_names[i], name, n) == 0) {
            return (int)i;
        }
    }
    return -1;
}

const char *security_privilege_name(int bit) {
    if (bit < 0 || (size_t)bit >= std::size(privilege_names))
        return nullptr;
    return privilege_names[bit];
}

int security_privilege_count(void) {
    return (int)std::size(privilege_names);
}

/* ------------------------------------------------------------------ */
/* The access check                                                   */
/* ------------------------------------------------------------------ */

namespace {

struct Check {
    const struct security_descriptor *sd;
    const struct security_token *token;
    bool owner_enabled;  /* the owner SID is the user or an enabled group */
    bool owner_deny;     /* ... or a deny-only SID */

    static bool in(const struct dom_sid *sid, const struct dom_sid *set,
                   size_t n) {
        for (size_t i = 0; i < n; i++) {
            if (dom_sid_equal(sid, &set[i]))
                return true;
        }
        return false;
    }

    bool enabled(const struct dom_sid *sid) const {
        return in(sid, token->sids, token->num_sids);
    }

    bool deny_only(const struct dom_sid *sid) const {
        return in(sid, token->deny_only, token->num_deny_only);
    }

    /* OWNER RIGHTS stands for whoever holds the owner SID (2.4.2.4);
     * deny-only SIDs match deny ACEs only ("SID Attributes in an Access
     * Token"): SidInToken of 2.5.3.1.1 knows neither. */
    bool matches(const struct dom_sid *sid, bool deny) const {
        if (security_sid_is_owner_rights(sid))
            return deny ? owner_enabled || owner_deny : owner_enabled;
        return enabled(sid) || (deny && deny_only(sid));
    }

    enum security_condition condition(const struct security_ace *ace) const {
        if (token->condition == nullptr)
            return SECURITY_CONDITION_UNKNOWN;
        return token->condition(token->condition_arg, sd, ace);
    }
};

/* Bits an ACE stored on a file can grant or deny: generic bits are never
 * mapped there, and the two request flags are not rights. */
constexpr uint32_t ACE_RIGHTS =
    ~(SEC_GENERIC_MASK | SEC_FLAG_MAXIMUM_ALLOWED | SEC_FLAG_SYSTEM_SECURITY);

/* Whether the DACL has an effective ACE for OWNER RIGHTS. */
bool has_owner_rights_ace(const struct security_acl *dacl) {
    if (dacl == nullptr)
        return false;
    const size_t n = security_acl_count(dacl);
    for (size_t i = 0; i < n; i++) {
        const struct security_ace *ace = &dacl->aces[i];
        if (security_ace_kind_of(ace->type) != SECURITY_ACE_OPAQUE &&
            !(ace->flags & INHERIT_ONLY_ACE) &&
            security_sid_is_owner_rights(&ace->trustee)) {
            return true;
        }
    }
    return false;
}

} // namespace

uint32_t security_access_check(const struct security_descriptor *sd,
                               const struct security_token *token,
                               uint32_t desired) {
    if (desired == 0)
        return 0;
    const bool maximum = desired & SEC_FLAG_MAXIMUM_ALLOWED;
    uint32_t remaining = security_map_generic(desired) &
                         ~SEC_FLAG_MAXIMUM_ALLOWED;
    const uint32_t asked = remaining;
    uint32_t granted = 0; /* by privilege or ownership */

    if (remaining & SEC_FLAG_SYSTEM_SECURITY) {
        if (!(token->privileges & (1ull << SEC_PRIV_SECURITY)))
            return 0;
        granted |= SEC_FLAG_SYSTEM_SECURITY;
        remaining &= ~SEC_FLAG_SYSTEM_SECURITY;
        if (remaining == 0 && !maximum)
            return asked;
    }
    /* In maximum mode the privilege and the owner grant what they would
     * grant if asked, as Windows does. */
    if ((maximum || (remaining & SEC_STD_WRITE_OWNER)) &&
        (token->privileges & (1ull << SEC_PRIV_TAKE_OWNERSHIP))) {
        granted |= SEC_STD_WRITE_OWNER;
        remaining &= ~SEC_STD_WRITE_OWNER;
    }

    Check c = {sd, token, false, false};
    if (sd->owner_sid != nullptr) {
        c.owner_enabled = c.enabled(sd->owner_sid);
        c.owner_deny = c.deny_only(sd->owner_sid);
    }
    const struct security_acl *dacl = security_descriptor_acl(sd, true);
    if (c.owner_enabled && !has_owner_rights_ace(dacl)) {
        const uint32_t owner = SEC_STD_READ_CONTROL | SEC_STD_WRITE_DAC;
        if (maximum || (remaining & owner)) {
            granted |= owner;
            remaining &= ~owner;
        }
    }

    /* No DACL grants everything; MS-DTYP has no case for it in maximum
     * mode, where every file right is what it grants. */
    if (dacl == nullptr)
        return maximum ? granted | SEC_FILE_ALL | asked : asked;

    uint32_t allowed = granted, denied = 0;
    const size_t n = security_acl_count(dacl);
    for (size_t i = 0; i < n && (maximum || remaining != 0); i++) {
        const struct security_ace *ace = &dacl->aces[i];
        if (ace->flags & INHERIT_ONLY_ACE)
            continue;
        bool allow;
        switch (ace->type) {
        case ACCESS_ALLOWED_ACE_TYPE:
        case ACCESS_ALLOWED_CALLBACK_ACE_TYPE:
            allow = true;
            break;
        case ACCESS_DENIED_ACE_TYPE:
        case ACCESS_DENIED_CALLBACK_ACE_TYPE:
            allow = false;
            break;
        default: /* object ACEs (a file has no object type), SACL types */
            continue;
        }
        const uint32_t mask = ace->access_mask & ACE_RIGHTS;
        if (mask == 0 || !c.matches(&ace->trustee, !allow))
            continue;
        /* A condition is evaluated last, only for an ACE that would
         * apply: it is the costly part.  An allow-callback applies when
         * its condition is TRUE; a deny-callback unless it is FALSE
         * (2.4.4.17.3: an undecided condition still denies; 2.5.3.2 has
         * no case for this type). */
        if (ace->type == ACCESS_ALLOWED_CALLBACK_ACE_TYPE &&
            c.condition(ace) != SECURITY_CONDITION_TRUE)
            continue;
        if (ace->type == ACCESS_DENIED_CALLBACK_ACE_TYPE &&
            c.condition(ace) == SECURITY_CONDITION_FALSE)
            continue;
        /* Maximum mode walks in order too: a deny takes only the rights
         * not granted yet (2.5.3.2 takes allowed minus denied over the
         * whole list, which loses the order and the grants above). */
        if (maximum) {
            if (allow) {
                allowed |= mask & ~denied;
            } else {
                denied |= mask & ~allowed;
            }
        } else if (allow) {
            remaining &= ~mask;
        } else if (remaining & mask) {
            return 0;
        }
    }
    if (maximum) {
        /* Rights asked for beside MAXIMUM_ALLOWED must be granted too. */
        if (allowed == 0 || (remaining & ~allowed) != 0)
            return 0;
        return allowed | asked;
    }
    return remaining == 0 ? asked : 0;
}
