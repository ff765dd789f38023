/*
 * SDDL parser and writer.  The grammar, what parsing builds and what
 * writing refuses: sddl.h.  The codes and well-known values come from
 * MS-DTYP (SID strings, ACE strings, well-known SIDs, access masks).
 */
#include "sddl.h"

#include <stdio.h>
#include <string.h>

#include <iterator>

#include "conditional.h"
#include "memtree.h"

// Turns security descriptor text into a security_descriptor tree and back, with the same static
// code tables serving both directions. Reading runs through a `parser` cursor: sddl_parse picks
// out the parts, parse_acl collects the ACEs, parse_ace takes an ACE field by field, and the first
// failure records a position and what was expected there. Writing appends to a growing `text`
// whose failure flag is sticky, so sddl_format checks for lost memory once, at the end. An ACE the
// text form cannot express makes sddl_format refuse the whole descriptor. Results are allocated as
// a tree under the caller's context, so error paths release just the top block.
#define SDDL_LOC "outside/security/sddl.cpp"

/* ------------------------------------------------------------------ */
/* Tables                                                             */
/* ------------------------------------------------------------------ */

namespace {
// The same letters can appear in several tables with different meanings: FA is an ACE flag and a
// composite right, AU an ACE type and a SID alias. The field being read decides which table is
// searched, so tables must not be merged.
struct code_value {
    // Two letters and a NUL. One-letter codes leave a NUL in code[1], so ACE types are compared by
    // length instead of with match_code.
    char code[3];
    uint32_t value;
};

/// A well-known SID: S-1-<auth>-<subs...>, or <domain>-<rid> when
/// domain_relative (subs[0] is the RID).
struct sid_alias {
    // Matched on its first two characters when reading; the writer copies all three bytes, so the
    // NUL has to be there.
    char code[3];
    bool domain_relative;
    uint8_t auth;
    uint8_t count;
    // Only the first `count` entries are used; two are enough for the builtin aliases, such as
    // {32, 544} for S-1-5-32-544.
    uint32_t subs[2];
};
} // namespace

// parse_ace looks up by code and ace_unwritable by value, so a row added here is both read and
// written. A type whose ACEs carry a seventh field must also be recognised by has_body_field.
static const code_value ace_type_codes[] = {
    {"A", ACCESS_ALLOWED_ACE_TYPE},
    {"D", ACCESS_DENIED_ACE_TYPE},
    {"AU", SYSTEM_AUDIT_ACE_TYPE},
    {"AL", SYSTEM_ALARM_ACE_TYPE},
    {"OA", ACCESS_ALLOWED_OBJECT_ACE_TYPE},
    {"OD", ACCESS_DENIED_OBJECT_ACE_TYPE},
    {"OU", SYSTEM_AUDIT_OBJECT_ACE_TYPE},
    {"OL", SYSTEM_ALARM_OBJECT_ACE_TYPE},
    {"ML", SYSTEM_MANDATORY_LABEL_ACE_TYPE},
    {"SP", SYSTEM_SCOPED_POLICY_ID_ACE_TYPE},
    /* 2.4.4.1's values: 2.5.1.1 swaps ZA and XU. */
    {"XA", ACCESS_ALLOWED_CALLBACK_ACE_TYPE},
    {"XD", ACCESS_DENIED_CALLBACK_ACE_TYPE},
    {"ZA", ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE},
    {"XU", SYSTEM_AUDIT_CALLBACK_ACE_TYPE},
    {"RA", SYSTEM_RESOURCE_ATTRIBUTE_ACE_TYPE},
};

/* In the order they are written. */
static const code_value ace_flag_codes[] = {
    {"OI", OBJECT_INHERIT_ACE},     {"CI", CONTAINER_INHERIT_ACE},
    {"NP", NO_PROPAGATE_INHERIT_ACE}, {"IO", INHERIT_ONLY_ACE},
    {"ID", INHERITED_ACE},          {"SA", SUCCESSFUL_ACCESS_ACE_FLAG},
    {"FA", FAILED_ACCESS_ACE_FLAG},
};

/* Single-bit rights, in the order they are written. */
static const code_value right_bits[] = {
    {"GA", 0x10000000}, {"GR", 0x80000000}, {"GW", 0x40000000},
    {"GX", 0x20000000}, {"CC", 0x00000001}, {"DC", 0x00000002},
    {"LC", 0x00000004}, {"SW", 0x00000008}, {"RP", 0x00000010},
    {"WP", 0x00000020}, {"DT", 0x00000040}, {"LO", 0x00000080},
    {"CR", 0x00000100}, {"SD", 0x00010000}, {"RC", 0x00020000},
    {"WD", 0x00040000}, {"WO", 0x00080000},
};

/* Rights of a mandatory label ACE, in the order they are written. */
static const code_value label_bits[] = {
    {"NW", 0x1}, {"NR", 0x2}, {"NX", 0x4},
};

/* Composite rights: the file ones are written, all are read. */
static const code_value right_sets[] = {
    {"FA", 0x001F01FF}, {"FR", 0x00120089}, {"FW", 0x00120116},
    {"FX", 0x001200A0}, {"KA", 0x000F003F}, {"KR", 0x00020019},
    {"KW", 0x00020006}, {"KX", 0x00020019},
};
// The writer tries just this many leading rows of right_sets, so the file rights must stay first.
// A key mask such as 0x20019, which both KR and KX stand for, is written as single bits instead.
#define WRITTEN_RIGHT_SETS 4

// Scanned from the top in both directions. Codes must be unique, since the first match wins when
// reading, and a SID listed twice would be written with its earlier code.
static const sid_alias sid_aliases[] = {
    {"WD", false, 1, 1, {0}},          /* everyone */
    {"CO", false, 3, 1, {0}},          /* creator owner */
    {"CG", false, 3, 1, {1}},          /* creator group */
    {"OW", false, 3, 1, {4}},          /* owner rights */
    {"NU", false, 5, 1, {2}},          /* network logon */
    {"IU", false, 5, 1, {4}},          /* interactive logon */
    {"SU", false, 5, 1, {6}},          /* service logon */
    {"AN", false, 5, 1, {7}},          /* anonymous */
    {"ED", false, 5, 1, {9}},          /* enterprise domain controllers */
    {"PS", false, 5, 1, {10}},         /* principal self */
    {"AU", false, 5, 1, {11}},         /* authenticated users */
    {"RC", false, 5, 1, {12}},         /* restricted code */
    {"SY", false, 5, 1, {18}},         /* local system */
    {"LS", false, 5, 1, {19}},         /* local service */
    {"NS", false, 5, 1, {20}},         /* network service */
    {"BA", false, 5, 2, {32, 544}},    /* builtin administrators */
    {"BU", false, 5, 2, {32, 545}},    /* builtin users */
    {"BG", false, 5, 2, {32, 546}},    /* builtin guests */
    {"PU", false, 5, 2, {32, 547}},    /* power users */
    {"AO", false, 5, 2, {32, 548}},    /* account operators */
    {"SO", false, 5, 2, {32, 549}},    /* server operators */
    {"PO", false, 5, 2, {32, 550}},    /* printer operators */
    {"BO", false, 5, 2, {32, 551}},    /* backup operators */
    {"RE", false, 5, 2, {32, 552}},    /* replicator */
    {"RU", false, 5, 2, {32, 554}},    /* pre-Windows 2000 compatible access */
    {"RD", false, 5, 2, {32, 555}},    /* remote desktop users */
    {"NO", false, 5, 2, {32, 556}},    /* network configuration operators */
    {"MU", false, 5, 2, {32, 558}},    /* performance monitor users */
    {"LU", false, 5, 2, {32, 559}},    /* performance log users */
    {"IS", false, 5, 2, {32, 568}},    /* IIS users */
    {"CY", false, 5, 2, {32, 569}},    /* cryptographic operators */
    {"ER", false, 5, 2, {32, 573}},    /* event log readers */
    {"CD", false, 5, 2, {32, 574}},    /* certificate service DCOM access */
    {"RA", false, 5, 2, {32, 575}},    /* remote access servers */
    {"ES", false, 5, 2, {32, 576}},    /* endpoint servers */
    {"MS", false, 5, 2, {32, 577}},    /* management servers */
    {"HA", false, 5, 2, {32, 578}},    /* hypervisor administrators */
    {"AA", false, 5, 2, {32, 579}},    /* access control assistance operators */
    {"RM", false, 5, 2, {32, 580}},    /* remote management users */
    {"AC", false, 15, 2, {2, 1}},      /* all application packages */
    {"LW", false, 16, 1, {0x1000}},    /* low integrity */
    {"ME", false, 16, 1, {0x2000}},    /* medium integrity */
    {"MP", false, 16, 1, {0x2100}},    /* medium plus integrity */
    {"HI", false, 16, 1, {0x3000}},    /* high integrity */
    {"SI", false, 16, 1, {0x4000}},    /* system integrity */
    {"AS", false, 18, 1, {1}},         /* authentication authority asserted */
    {"SS", false, 18, 1, {2}},         /* service asserted identity */
    {"RO", true, 0, 1, {498}},         /* enterprise read-only DCs */
    {"LA", true, 0, 1, {500}},         /* administrator */
    {"LG", true, 0, 1, {501}},         /* guest */
    {"DA", true, 0, 1, {512}},         /* domain admins */
    {"DU", true, 0, 1, {513}},         /* domain users */
    {"DG", true, 0, 1, {514}},         /* domain guests */
    {"DC", true, 0, 1, {515}},         /* domain computers */
    {"DD", true, 0, 1, {516}},         /* domain controllers */
    {"CA", true, 0, 1, {517}},         /* certificate publishers */
    {"SA", true, 0, 1, {518}},         /* schema admins */
    {"EA", true, 0, 1, {519}},         /* enterprise admins */
    {"PA", true, 0, 1, {520}},         /* group policy creator owners */
    {"CN", true, 0, 1, {522}},         /* cloneable controllers */
    {"AP", true, 0, 1, {525}},         /* protected users */
    {"KA", true, 0, 1, {526}},         /* key admins */
    {"EK", true, 0, 1, {527}},         /* enterprise key admins */
    {"RS", true, 0, 1, {553}},         /* remote access service servers */
};

/* The control bits of an ACL part's flags. */
namespace {
// Lets parse_acl and put_acl serve both ACLs: the two differ just in their tag, their name in
// errors and which control bits the flags P, AI and AR set.
struct acl_part {
    char tag;
    const char *name; /* in format errors */
    uint16_t present, protect, auto_inherited, auto_inherit_req;
};
} // namespace
static const acl_part dacl_part = {'D', "DACL", SEC_DESC_DACL_PRESENT,
                                   SEC_DESC_DACL_PROTECTED,
                                   SEC_DESC_DACL_AUTO_INHERITED,
                                   SEC_DESC_DACL_AUTO_INHERIT_REQ};
static const acl_part sacl_part = {'S', "SACL", SEC_DESC_SACL_PRESENT,
                                   SEC_DESC_SACL_PROTECTED,
                                   SEC_DESC_SACL_AUTO_INHERITED,
                                   SEC_DESC_SACL_AUTO_INHERIT_REQ};

// Builds the full SID an alias stands for. Returns false for a domain-relative alias when there is
// no domain or no room for one more sub-authority; `out` is then left unwritten.
static bool alias_sid(const sid_alias &a, const struct dom_sid *domain,
                      struct dom_sid *out) {
    if (a.domain_relative) {
        // The RID is appended after the domain's last sub-authority, so a domain already at the
        // maximum would overrun the array.
        if (domain == nullptr || domain->num_auths >= SID_MAX_SUB_AUTHORITIES)
            return false;
        *out = *domain;
        // With domain S-1-5-21-1-2-3 and DA (512), the count goes from 4 to 5 and the result is
        // S-1-5-21-1-2-3-512.
        out->sub_auths[out->num_auths++] = a.subs[0];
        return true;
    }
    *out = {};
    out->revision = 1;
    dom_sid_set_id_auth(out, a.auth);
    out->num_auths = a.count;
    for (unsigned i = 0; i < a.count; i++)
        out->sub_auths[i] = a.subs[i];
    return true;
}

/* ------------------------------------------------------------------ */
/* Parser                                                             */
/* ------------------------------------------------------------------ */

namespace {
// Cursor over text that need not be NUL-terminated. i never passes n: each step forward comes
// after a bounds check or from a callee's consumed length, and the subtractions n - i depend on
// this.
struct parser {
    const char *s;
    size_t n, i;
    const struct dom_sid *domain;
    // May be NULL as far as fail() is concerned; the result code then still tells syntax errors
    // from lack of memory.
    struct text_error *err;
};
} // namespace

// Returns false so that bool parsers can record the error and leave in one statement. Stores the
// `expected` pointer without copying it, so pass string literals or text that outlives the call.
static bool fail(parser *p, size_t at, const char *expected) {
    if (p->err != nullptr) {
        p->err->position = at;
        p->err->expected = expected;
    }
    return false;
}

static bool at_end(const parser *p) { return p->i >= p->n; }

// False at the end of the text, so callers need no separate bounds check before testing a
// character.
static bool peek_is(const parser *p, char c) {
    return p->i < p->n && p->s[p->i] == c;
}

// Leaves the cursor in place on a mismatch, so the reported position is that of the unexpected
// character or the end of the text.
static bool expect(parser *p, char c, const char *expected) {
    if (!peek_is(p, c))
        return fail(p, p->i, expected);
    p->i++;
    return true;
}

/* A two-character code from `table` at the cursor. */
static const code_value *match_code(const parser *p, const code_value *table,
                                    size_t count) {
    // A single leftover character cannot be a code, and comparing it would read past the end.
    if (p->n - p->i < 2)
        return nullptr;
    for (size_t k = 0; k < count; k++)
        if (table[k].code[0] == p->s[p->i] &&
            table[k].code[1] == p->s[p->i + 1])
            return &table[k];
    return nullptr;
}

// Returns how many characters the SID used, or 0 on failure with `err` filled in. Text after the
// SID is left to the caller: from "BAG:SY" it takes "BA" and returns 2. Unlike fail(), it writes
// through `err` unconditionally, so `err` must not be NULL.
size_t sddl_sid_parse_prefix(const char *s, size_t n,
                             const struct dom_sid *domain,
                             struct dom_sid *out, struct text_error *err) {
    // The dash separates a numeric SID from aliases that begin with S, such as SY or SA, because
    // an alias has a capital in that place.
    if (n >= 2 && s[0] == 'S' && s[1] == '-')
        return dom_sid_parse_prefix(s, n, out, err);
    err->position = 0;
    if (n < 2 || s[0] < 'A' || s[0] > 'Z' || s[1] < 'A' || s[1] > 'Z') {
        err->expected = "a SID (S-1-...) or a SID alias (two capitals)";
        return 0;
    }
    for (const sid_alias &a : sid_aliases) {
        if (a.code[0] != s[0] || a.code[1] != s[1])
            continue;
        // Tested ahead of alias_sid, which returns false both for a missing domain and for a full
        // one; here the two get different messages.
        if (a.domain_relative && domain == nullptr) {
            err->expected = "a domain_sid for this domain-relative alias";
            return 0;
        }
        if (!alias_sid(a, domain, out)) {
            err->expected = "a domain_sid with fewer than 15 sub-authorities";
            return 0;
        }
        return 2;
    }
    err->expected = "a known SID alias";
    return 0;
}

// Errors come back relative to the substring handed over, so they are collected in a local and
// shifted by the cursor to become positions in the whole text.
static bool parse_trustee(parser *p, struct dom_sid *out) {
    struct text_error e;
    const size_t used =
        sddl_sid_parse_prefix(p->s + p->i, p->n - p->i, p->domain, out, &e);
    if (used == 0)
        return fail(p, p->i + e.position, e.expected);
    p->i += used;
    return true;
}

// Accepts hex, decimal or a run of two-letter codes, and stops at ';' without consuming it. An
// empty field gives a mask of 0, which put_rights relies on for resource attribute ACEs. `out` is
// written only on success.
static bool parse_rights(parser *p, uint32_t *out) {
    const size_t at = p->i;
    uint64_t v = 0;
    // Has to come before the decimal branch, which would take the 0 and then reject the x. A
    // leading zero alone does not mean octal: "010" reads as 10.
    if (p->n - at >= 2 && p->s[at] == '0' &&
        (p->s[at + 1] == 'x' || p->s[at + 1] == 'X')) {
        p->i += 2;
        size_t digits = 0;
        while (!at_end(p) && p->s[p->i] != ';') {
            const char c = p->s[p->i];
            int d = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
            if (d < 0)
                return fail(p, p->i, "a hex digit or ';'");
            v = v << 4 | (uint64_t)d;
            // Checked after every digit, so v is below 2^32 before each shift and below 2^36 after
            // it; the 64-bit value cannot wrap however long the number is. Leading zeros are
            // harmless.
            if (v > UINT32_MAX)
                return fail(p, at, "access rights below 2^32");
            // Counted so that a bare "0x" is an error and not a mask of 0.
            digits++;
            p->i++;
        }
        if (digits == 0)
            return fail(p, p->i, "hex digits of the access rights");
    } else if (!at_end(p) && p->s[at] >= '0' && p->s[at] <= '9') {
        while (!at_end(p) && p->s[p->i] != ';') {
            const char c = p->s[p->i];
            if (c < '0' || c > '9')
                return fail(p, p->i, "a decimal digit or ';'");
            v = v * 10 + (uint64_t)(c - '0');
            if (v > UINT32_MAX)
                return fail(p, at, "access rights below 2^32");
            p->i++;
        }
    } else {
        // Codes are ORed together, so order and repetition do not matter: "RCCC" gives 0x20000 |
        // 0x1 = 0x20001. The three tables share no code, so the order of lookup does not change
        // the result.
        while (!at_end(p) && p->s[p->i] != ';') {
            const code_value *c =
                match_code(p, right_sets, std::size(right_sets));
            if (c == nullptr)
                c = match_code(p, right_bits, std::size(right_bits));
            if (c == nullptr)
                c = match_code(p, label_bits, std::size(label_bits));
            if (c == nullptr)
                return fail(p, p->i,
                            "a right code (GA, GR, GW, GX, RC, SD, WD, WO, "
                            "RP, WP, CC, DC, LC, SW, LO, DT, CR, FA, FR, FW, "
                            "FX, KA, KR, KW, KX, NR, NW, NX), 0x and hex "
                            "digits, a decimal number, or ';'");
            v |= c->value;
            p->i += 2;
        }
    }
    *out = (uint32_t)v;
    return true;
}

/* An object GUID field: empty, or a GUID when the type takes one. */
static bool parse_guid_field(parser *p, bool object, uint32_t bit,
                             uint32_t *flags, struct GUID *out) {
    const size_t at = p->i;
    // Also stops at ')', so an ACE closed too early is reported at the missing ';' and the search
    // does not run on into the next ACE.
    while (!at_end(p) && p->s[p->i] != ';' && p->s[p->i] != ')')
        p->i++;
    // An empty field is valid for every ACE type and leaves the presence bit clear, which keeps
    // "no GUID" distinct from an all-zero GUID.
    if (p->i == at)
        return true;
    if (!object)
        return fail(p, at, "';': only object ACE types take GUIDs");
    if (!guid_parse(p->s + at, p->i - at, out))
        return fail(p, at, "a GUID (xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx)");
    *flags |= bit;
    return true;
}

/* The seventh field: a callback ACE's condition, an RA ACE's attribute;
 * its bytes are the body, under ctx. */
static enum sddl_result parse_body(parser *p, void *ctx,
                                   struct security_ace *ace) {
    // Called with the cursor just after the trustee. The semicolon is required for these types, so
    // a callback ACE with only six fields is a syntax error.
    if (!expect(p, ';', "';' and the condition after the trustee"))
        return SDDL_SYNTAX;
    size_t pos = p->i;
    enum sddl_result r;
    if (ace->type == SYSTEM_RESOURCE_ATTRIBUTE_ACE_TYPE) {
        r = security_resource_attribute_parse(ctx, p->s, p->n, &pos,
                                              p->domain, &ace->body, p->err);
    } else {
        r = security_condition_parse(ctx, p->s, p->n, &pos, true, p->domain,
                                     &ace->body, p->err);
    }
    // The sub-parsers work on the whole text with their own offset, so the position has to be
    // carried back; parse_ace expects the closing parenthesis there.
    p->i = pos;
    return r;
}

// Shared by reader and writer so that both agree on which types have a seventh field.
static bool has_body_field(uint8_t type) {
    return type == SYSTEM_RESOURCE_ATTRIBUTE_ACE_TYPE ||
           security_ace_type_is_callback(type);
}

// Reads one parenthesised ACE in the fixed order type, flags, rights, two GUIDs, trustee and
// optional body. The type comes first because it decides whether GUIDs are allowed and a body
// follows. A body is allocated under `ctx`; on failure parse_ace frees nothing and leaves that to
// whoever owns `ctx`.
static enum sddl_result parse_ace(parser *p, void *ctx,
                                  struct security_ace *ace) {
    *ace = {};
    if (!expect(p, '(', "'('"))
        return SDDL_SYNTAX;
    const size_t at = p->i;
    size_t len = 0;
    // Looks at up to three characters, one more than the longest code, so "XAB" has length 3 and
    // matches nothing instead of passing as XA. An empty type has length 0 and matches nothing
    // either.
    while (at + len < p->n && p->s[at + len] != ';' && len < 3)
        len++;
    const code_value *type = nullptr;
    for (const code_value &t : ace_type_codes)
        if (strlen(t.code) == len && memcmp(t.code, p->s + at, len) == 0)
            type = &t;
    if (type == nullptr) {
        fail(p, at, "an ACE type (A, D, OA, OD, AU, AL, OU, OL, ML, SP, XA, "
                    "XD, ZA, XU, RA)");
        return SDDL_SYNTAX;
    }
    ace->type = (uint8_t)type->value;
    p->i += len;
    if (!expect(p, ';', "';' after the ACE type"))
        return SDDL_SYNTAX;

    // Flags are ORed in any order; an empty field leaves them 0.
    while (!at_end(p) && p->s[p->i] != ';') {
        const code_value *f = match_code(p, ace_flag_codes,
                                         std::size(ace_flag_codes));
        if (f == nullptr) {
            fail(p, p->i, "an ACE flag (OI, CI, NP, IO, ID, SA, FA) or ';'");
            return SDDL_SYNTAX;
        }
        ace->flags |= (uint8_t)f->value;
        p->i += 2;
    }
    if (!expect(p, ';', "';' after the ACE flags"))
        return SDDL_SYNTAX;
    if (!parse_rights(p, &ace->access_mask))
        return SDDL_SYNTAX;
    if (!expect(p, ';', "';' after the access rights"))
        return SDDL_SYNTAX;

    const bool object = security_ace_kind_of(ace->type) == SECURITY_ACE_OBJECT;
    if (!parse_guid_field(p, object, ACE_OBJECT_TYPE_PRESENT,
                          &ace->object_flags, &ace->object_type))
        return SDDL_SYNTAX;
    if (!expect(p, ';', "';' after the object GUID"))
        return SDDL_SYNTAX;
    if (!parse_guid_field(p, object, ACE_INHERITED_OBJECT_TYPE_PRESENT,
                          &ace->object_flags, &ace->inherited_object_type))
        return SDDL_SYNTAX;
    if (!expect(p, ';', "';' after the inherited object GUID"))
        return SDDL_SYNTAX;
    if (!parse_trustee(p, &ace->trustee))
        return SDDL_SYNTAX;
    if (has_body_field(ace->type)) {
        const enum sddl_result r = parse_body(p, ctx, ace);
        if (r != SDDL_OK)
            return r;
    }
    return expect(p, ')', "')' to close the ACE") ? SDDL_OK : SDDL_SYNTAX;
}

// True when a part tag and its colon stand at the cursor. The colon matters: inside an ACL it
// separates the start of the next part from other letters.
static bool at_part(const parser *p) {
    if (p->n - p->i < 2 || p->s[p->i + 1] != ':')
        return false;
    const char c = p->s[p->i];
    return c == 'O' || c == 'G' || c == 'D' || c == 'S';
}

// Reads what follows "D:" or "S:" up to the next part or the end. The present bit is set even for
// an empty or null ACL. "D:" alone gives an ACL with zero ACEs, while "D:NO_ACCESS_CONTROL" gives
// a NULL pointer, and for a DACL those mean opposite things: no access and no restriction.
static enum sddl_result parse_acl(parser *p, const acl_part &part, void *ctx,
                                  uint16_t *type, struct security_acl **out) {
    *type |= part.present;
    bool null_acl = false;
    // Flags may come in any order and repeat, since each just sets a bit: "D:PAI(" sets the
    // protect and auto-inherited bits and stops at the parenthesis.
    while (!at_end(p) && !at_part(p) && !peek_is(p, '(')) {
        const size_t at = p->i;
        const char *rest = p->s + at;
        const size_t left = p->n - at;
        static const char nac[] = "NO_ACCESS_CONTROL";
        if (rest[0] == 'P') {
            *type |= part.protect;
            p->i += 1;
        } else if (left >= 2 && rest[0] == 'A' && rest[1] == 'I') {
            *type |= part.auto_inherited;
            p->i += 2;
        } else if (left >= 2 && rest[0] == 'A' && rest[1] == 'R') {
            *type |= part.auto_inherit_req;
            p->i += 2;
        } else if (left >= sizeof nac - 1 &&
                   memcmp(rest, nac, sizeof nac - 1) == 0) {
            null_acl = true;
            p->i += sizeof nac - 1;
        } else {
            fail(p, at, "an ACL flag (P, AI, AR, NO_ACCESS_CONTROL), an ACE "
                        "in parentheses, the next part or the end");
            return SDDL_SYNTAX;
        }
    }
    if (null_acl) {
        if (peek_is(p, '(')) {
            fail(p, p->i, "the next part or the end: a NO_ACCESS_CONTROL "
                          "ACL holds no ACEs");
            return SDDL_SYNTAX;
        }
        *out = nullptr;
        return SDDL_OK;
    }

    /* The ACL first: the ACEs' bodies are its blocks until the array of
     * ACEs exists. */
    auto *acl = static_cast<struct security_acl *>(
        memtree_zero(ctx, sizeof(struct security_acl), SECURITY_ACL_NAME));
    if (acl == nullptr)
        return SDDL_NO_MEMORY;
    // Temporary array outside the tree, so it has to be freed by hand on success and failure
    // alike. Growing it may move the ACEs, which is harmless because their bodies are separate
    // blocks under `acl`.
    struct security_ace *buf = nullptr;
    size_t count = 0, cap = 0;
    enum sddl_result r = SDDL_OK;
    bool object = false;
    while (peek_is(p, '(')) {
        if (count == cap &&
            !ndr_grow(nullptr, "sddl_parse aces", 8, &buf, &cap, count + 1)) {
            r = SDDL_NO_MEMORY;
            break;
        }
        r = parse_ace(p, acl, &buf[count]);
        if (r != SDDL_OK)
            break;
        // One object ACE is enough to need the directory-service revision for the whole ACL, set
        // at the end.
        object |= security_ace_kind_of(buf[count].type) == SECURITY_ACE_OBJECT;
        count++;
    }
    // ACL flags are not accepted after the first ACE: in "D:(A;;GA;;;WD)P" the P is reported here.
    if (r == SDDL_OK && !at_end(p) && !at_part(p)) {
        fail(p, p->i, "an ACE in parentheses, the next part or the end");
        r = SDDL_SYNTAX;
    }
    // With no ACEs, `aces` keeps the NULL from the zeroed allocation.
    if (r == SDDL_OK && count != 0) {
        acl->aces = static_cast<struct security_ace *>(memtree_array(
            acl, sizeof(struct security_ace), count, SECURITY_ACES_NAME));
        if (acl->aces == nullptr)
            r = SDDL_NO_MEMORY;
        else
            memcpy(acl->aces, buf, count * sizeof *buf);
    }
    /* Bodies belong to the array, which views of its ACEs hold alive. */
    for (size_t i = 0; r == SDDL_OK && i < count; i++) {
        DATA_BLOB *body = &acl->aces[i].body;
        // ACEs without a body have nothing to move; their blobs stay zeroed.
        if (body->length == 0)
            continue;
        void *copy = memtree_named_const(acl->aces, body->length,
                                         "DATA_BLOB: ace body");
        if (copy == nullptr) {
            r = SDDL_NO_MEMORY;
            break;
        }
        memcpy(copy, body->data, body->length);
        // The old block is released only after its bytes are copied. If an allocation fails
        // midway, bodies not yet moved still belong to `acl` and moved ones to its array, so
        // freeing `acl` covers both.
        memtree_free(body->data, SDDL_LOC);
        body->data = static_cast<uint8_t *>(copy);
    }
    if (buf != nullptr)
        memtree_free(buf, SDDL_LOC);
    if (r != SDDL_OK) {
        memtree_free(acl, SDDL_LOC);
        return r;
    }
    acl->revision = object ? ACL_REVISION_DS : ACL_REVISION;
    acl->num_aces = (uint32_t)count;
    *out = acl;
    return SDDL_OK;
}

// Parts may come in any order, each at most once. "O:BAD:(A;;FR;;;WD)" gives the owner
// S-1-5-32-544 and a DACL with one ACE allowing everyone 0x120089. Empty text gives a descriptor
// with no parts. `out` is written only on success, and `err` is filled for syntax errors, not when
// an allocation here fails.
enum sddl_result sddl_parse(void *mem_ctx, const char *text, size_t n,
                            const struct dom_sid *domain_sid,
                            struct security_descriptor **out,
                            struct text_error *err) {
    parser p = {text, n, 0, domain_sid, err};
    auto *sd = static_cast<struct security_descriptor *>(memtree_zero(
        mem_ctx, sizeof(struct security_descriptor), SECURITY_DESCRIPTOR_NAME));
    if (sd == nullptr)
        return SDDL_NO_MEMORY;
    sd->revision = SECURITY_DESCRIPTOR_REVISION;
    sd->type = SEC_DESC_SELF_RELATIVE;
    bool seen[4] = {};
    enum sddl_result r = SDDL_OK;
    while (r == SDDL_OK && !at_end(&p)) {
        const size_t at = p.i;
        if (!at_part(&p)) {
            fail(&p, at, "a part: O:, G:, D: or S:");
            r = SDDL_SYNTAX;
            break;
        }
        const char tag = p.s[at];
        // 0 and 1 are the SID parts, 2 and 3 the ACL parts; the test k < 2 below depends on this
        // numbering.
        const int k = tag == 'O' ? 0 : tag == 'G' ? 1 : tag == 'D' ? 2 : 3;
        if (seen[k]) {
            fail(&p, at, "each part at most once");
            r = SDDL_SYNTAX;
            break;
        }
        seen[k] = true;
        p.i += 2;
        if (k < 2) {
            struct dom_sid sid;
            // Parsed into a local first, so a block is allocated only for a valid SID.
            if (!parse_trustee(&p, &sid)) {
                r = SDDL_SYNTAX;
                break;
            }
            auto *q = static_cast<struct dom_sid *>(
                memtree_zero(sd, sizeof(struct dom_sid), DOM_SID_NAME));
            if (q == nullptr) {
                r = SDDL_NO_MEMORY;
                break;
            }
            *q = sid;
            (k == 0 ? sd->owner_sid : sd->group_sid) = q;
        } else {
            // Passing `sd` as the context makes the ACL its child, so the release on failure below
            // needs no separate step for it.
            r = parse_acl(&p, k == 2 ? dacl_part : sacl_part, sd, &sd->type,
                          k == 2 ? &sd->dacl : &sd->sacl);
        }
    }
    if (r != SDDL_OK) {
        memtree_free(sd, SDDL_LOC);
        return r;
    }
    *out = sd;
    return SDDL_OK;
}

/* ------------------------------------------------------------------ */
/* Writer                                                             */
/* ------------------------------------------------------------------ */

namespace {
/// A growing NUL-terminated text under ctx; `failed` once memory ran out.
struct text {
    void *ctx;
    char *buf;
    // `len` leaves out the NUL and `cap` includes it, so len < cap holds once a buffer exists.
    size_t len, cap;
    bool failed;
};
} // namespace

/* Room for n more bytes and the NUL. */
static bool text_reserve(text *t, size_t n) {
    // After one failure all later output is dropped, so callers can append without checking and
    // the text is never continued past a gap.
    if (t->failed)
        return false;
    // Strictly less, to keep a byte for the NUL: with cap 64 and len 60, three more bytes fit and
    // a fourth makes the buffer grow.
    if (n < t->cap - t->len)
        return true;
    // The first test keeps len + n + 1 from wrapping around to a small size.
    if (n > SIZE_MAX - 1 - t->len ||
        !ndr_grow(t->ctx, "SDDL text", 64, &t->buf, &t->cap, t->len + n + 1)) {
        t->failed = true;
        return false;
    }
    return true;
}

static void put(text *t, const char *s, size_t n) {
    if (!text_reserve(t, n))
        return;
    memcpy(t->buf + t->len, s, n);
    t->len += n;
    t->buf[t->len] = '\0';
}

static void puts_(text *t, const char *s) { put(t, s, strlen(s)); }

// Compares the SID with every alias expanded against `domain`, and falls back to the numeric form.
// S-1-5-32-544 becomes "BA"; a domain-relative SID gets its alias only if `domain` matches, so the
// reader needs the same domain. Returns the length without the NUL.
size_t sddl_sid_string(const struct dom_sid *sid,
                       const struct dom_sid *domain,
                       char buf[DOM_SID_STR_SIZE]) {
    for (const sid_alias &a : sid_aliases) {
        struct dom_sid known;
        if (alias_sid(a, domain, &known) && dom_sid_equal(&known, sid)) {
            memcpy(buf, a.code, 3);
            return 2;
        }
    }
    return dom_sid_string(sid, buf);
}

static void put_trustee(text *t, const struct dom_sid *sid,
                        const struct dom_sid *domain) {
    char buf[DOM_SID_STR_SIZE];
    // The buffer is filled while the arguments are evaluated, so it holds the text by the time
    // put() copies it.
    put(t, buf, sddl_sid_string(sid, domain, buf));
}

// Picks the first form that holds the mask exactly, so parse_rights gets the same value back. For
// an ordinary ACE, 0x120089 is "FR", 0x20019 is "CCSWRPRC", and 0x100000, which has no code, is
// "0x100000". A zero mask is written as "0x0", except for resource attribute ACEs, where the field
// stays empty.
static void put_rights(text *t, uint8_t type, uint32_t mask) {
    if (type == SYSTEM_RESOURCE_ATTRIBUTE_ACE_TYPE && mask == 0)
        return;
    // Label ACEs give the low three bits their own names: mask 5 is "NWNX" here but would be
    // "CCLC" in other ACEs. Any higher bit sends the mask on to the general forms.
    if (type == SYSTEM_MANDATORY_LABEL_ACE_TYPE && mask != 0 &&
        (mask & ~(uint32_t)0x7) == 0) {
        for (const code_value &c : label_bits)
            if (mask & c.value)
                put(t, c.code, 2);
        return;
    }
    for (size_t k = 0; k < WRITTEN_RIGHT_SETS; k++) {
        if (mask == right_sets[k].value) {
            put(t, right_sets[k].code, 2);
            return;
        }
    }
    uint32_t coded = 0;
    for (const code_value &c : right_bits)
        coded |= c.value;
    // Codes are used only if they cover every bit; otherwise the uncovered bits would be lost
    // without notice.
    if (mask != 0 && (mask & ~coded) == 0) {
        for (const code_value &c : right_bits)
            if (mask & c.value)
                put(t, c.code, 2);
        return;
    }
    // Large enough for "0x", eight hex digits and the NUL.
    char buf[16];
    put(t, buf, (size_t)snprintf(buf, sizeof buf, "0x%x", mask));
}

/* Why SDDL cannot hold the ACE, or NULL; *field the text of its
 * condition or resource attribute under ctx (NULL: none; NULL with
 * *no_memory when memory ran out). */
static const char *ace_unwritable(void *ctx, const struct security_ace *ace,
                                  const struct dom_sid *domain,
                                  const char **code, char **field,
                                  bool *no_memory) {
    *code = nullptr;
    *field = nullptr;
    for (const code_value &c : ace_type_codes)
        if (c.value == ace->type)
            *code = c.code;
    if (*code == nullptr)
        return "its type has no SDDL code";
    if (has_body_field(ace->type)) {
        const char *why = nullptr;
        if (ace->type != SYSTEM_RESOURCE_ATTRIBUTE_ACE_TYPE &&
            !security_ace_has_condition(ace))
            return "its application data is not a condition";
        *field = ace->type == SYSTEM_RESOURCE_ATTRIBUTE_ACE_TYPE
                     ? security_resource_attribute_format(ctx, &ace->body,
                                                          &why)
                     : security_condition_format(ctx, ace->body.data,
                                                 ace->body.length, domain,
                                                 &why);
        // A NULL result has two meanings: with `why` set the content cannot be expressed, without
        // it memory ran out.
        if (*field == nullptr) {
            *no_memory = why == nullptr;
            return why != nullptr ? why : "no memory";
        }
    } else if (ace->body.length != 0) {
        // Types without a seventh field have no place for extra bytes, so writing the ACE would
        // drop them silently.
        return "it holds bytes after the trustee";
    }
    uint8_t flags = 0;
    for (const code_value &c : ace_flag_codes)
        flags |= (uint8_t)c.value;
    const char *why = nullptr;
    // Checked against the union of the flag table, so a flag added there becomes writable without
    // a change here.
    if (ace->flags & ~flags)
        why = "its flags hold bits without an SDDL code";
    else if (security_ace_kind_of(ace->type) == SECURITY_ACE_OBJECT &&
             (ace->object_flags &
              ~(uint32_t)(ACE_OBJECT_TYPE_PRESENT |
                          ACE_INHERITED_OBJECT_TYPE_PRESENT)))
        why = "its object flags hold bits other than the two GUID bits";
    if (why != nullptr && *field != nullptr) {
        /* Refused after all: the field made above is not written. */
        memtree_free(*field, SDDL_LOC);
        *field = nullptr;
    }
    return why;
}

// Expects an ACE that ace_unwritable has accepted, with the code and field it returned. All five
// semicolons are written even around empty fields, because the reader tells fields apart by
// position.
static void put_ace(text *t, const struct security_ace *ace, const char *code,
                    const char *field, const struct dom_sid *domain) {
    puts_(t, "(");
    puts_(t, code);
    puts_(t, ";");
    for (const code_value &c : ace_flag_codes)
        if (ace->flags & c.value)
            put(t, c.code, 2);
    puts_(t, ";");
    put_rights(t, ace->type, ace->access_mask);
    puts_(t, ";");
    const bool object = security_ace_kind_of(ace->type) == SECURITY_ACE_OBJECT;
    char g[GUID_STR_LEN + 1];
    if (object && (ace->object_flags & ACE_OBJECT_TYPE_PRESENT)) {
        guid_string(&ace->object_type, g);
        put(t, g, GUID_STR_LEN);
    }
    puts_(t, ";");
    if (object && (ace->object_flags & ACE_INHERITED_OBJECT_TYPE_PRESENT)) {
        guid_string(&ace->inherited_object_type, g);
        put(t, g, GUID_STR_LEN);
    }
    puts_(t, ";");
    put_trustee(t, &ace->trustee, domain);
    // Non-NULL just for the types has_body_field names, which are those the reader expects a
    // seventh field from.
    if (field != nullptr) {
        puts_(t, ";");
        puts_(t, field);
    }
    puts_(t, ")");
}

// Returns false only when an ACE cannot be expressed, with its ACL, index and reason in `err`.
// Running out of memory returns true and sets t->failed, which is how sddl_format tells the two
// apart.
static bool put_acl(text *t, const acl_part &part,
                    const struct security_descriptor *sd,
                    const struct security_acl *acl,
                    const struct dom_sid *domain,
                    struct sddl_format_error *err) {
    // An ACL that is neither marked present nor there is left out entirely; one marked present but
    // NULL is written as NO_ACCESS_CONTROL.
    if (!(sd->type & part.present) && acl == nullptr)
        return true;
    const char head[3] = {part.tag, ':', '\0'};
    puts_(t, head);
    if (sd->type & part.protect)
        puts_(t, "P");
    if (sd->type & part.auto_inherited)
        puts_(t, "AI");
    if (sd->type & part.auto_inherit_req)
        puts_(t, "AR");
    if (acl == nullptr) {
        puts_(t, "NO_ACCESS_CONTROL");
        return true;
    }
    const size_t n = security_acl_count(acl);
    for (size_t i = 0; i < n; i++) {
        const char *code;
        char *field;
        bool no_memory = false;
        const char *why = ace_unwritable(t->ctx, &acl->aces[i], domain, &code,
                                         &field, &no_memory);
        if (why != nullptr) {
            t->failed |= no_memory;
            err->acl = part.name;
            err->ace = i;
            err->reason = why;
            return no_memory;
        }
        put_ace(t, &acl->aces[i], code, field, domain);
        // The field was allocated under the caller's context and put_ace has copied it, so it is
        // released here and does not pile up with each ACE.
        if (field != nullptr)
            memtree_free(field, SDDL_LOC);
    }
    return true;
}

// Returns the text under `mem_ctx`, or NULL with `err` saying whether memory ran out or which ACE
// was refused. No partial text is returned.
char *sddl_format(void *mem_ctx, const struct security_descriptor *sd,
                  const struct dom_sid *domain_sid,
                  struct sddl_format_error *err) {
    *err = {};
    text t = {mem_ctx, nullptr, 0, 0, false};
    // Forces a buffer holding just the NUL, so a descriptor with no parts gives "" and not the
    // NULL that means failure.
    put(&t, "", 0);
    if (sd->owner_sid != nullptr) {
        puts_(&t, "O:");
        put_trustee(&t, sd->owner_sid, domain_sid);
    }
    if (sd->group_sid != nullptr) {
        puts_(&t, "G:");
        put_trustee(&t, sd->group_sid, domain_sid);
    }
    // Stops at a refused DACL, so the SACL cannot overwrite the reason already in `err`.
    bool ok = put_acl(&t, dacl_part, sd, sd->dacl, domain_sid, err) &&
              put_acl(&t, sacl_part, sd, sd->sacl, domain_sid, err);
    if (!ok || t.failed) {
        // If no ACE was refused, this point is reached only because t.failed is set, so `ok` is
        // exactly the out-of-memory case.
        err->no_memory = ok;
        if (t.buf != nullptr)
            memtree_free(t.buf, SDDL_LOC);
        return nullptr;
    }
    return t.buf;
}
