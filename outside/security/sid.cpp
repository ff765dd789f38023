/*
 * SIDs and GUIDs as text, ACE kinds, and content equality of the
 * security records.
 */
#include <stdio.h>
#include <string.h>

#include "memtree.h"
#include "security_types.h"

// Converts SIDs and GUIDs between structs, text and fixed byte layouts, sorts ACE types into
// kinds, and compares descriptors by content rather than by address. Text parsing runs from
// dom_sid_parse through dom_sid_parse_prefix to the digit helpers, and results are stored only
// after every check has passed. Comparison descends from descriptor to ACLs, ACEs, SIDs and GUIDs,
// with the ACE kind deciding which fields count. Nothing is shared between calls. The authority
// must be exactly six bytes, because the shifts and the memcpy calls below hard-code that size.
static_assert(sizeof(((struct dom_sid *)nullptr)->id_auth) == 6,
              "dom_sid: 48-bit identifier authority");

/* ------------------------------------------------------------------ */
/* SIDs                                                               */
/* ------------------------------------------------------------------ */

uint64_t dom_sid_id_auth(const struct dom_sid *sid) {
    // id_auth holds the most significant byte first, so each step shifts the earlier bytes up:
    // 0,0,0,0,0,5 gives 5, and 0,0,0,0,1,0 gives 256.
    uint64_t v = 0;
    for (uint8_t b : sid->id_auth)
        v = (v << 8) | b;
    return v;
}

// Inverse of dom_sid_id_auth. It fills from the last byte backwards, so 5 becomes 0,0,0,0,0,5;
// bits above the 48th are dropped, which is why the parser limits the value first.
void dom_sid_set_id_auth(struct dom_sid *sid, uint64_t auth) {
    for (int i = 5; i >= 0; i--) {
        sid->id_auth[i] = (uint8_t)auth;
        auth >>= 8;
    }
}

/* A count from C code that broke the invariant still reads in bounds. */
static unsigned sub_count(const struct dom_sid *sid) {
    return sid->num_auths <= SID_MAX_SUB_AUTHORITIES ? sid->num_auths
                                                     : SID_MAX_SUB_AUTHORITIES;
}

bool dom_sid_equal(const struct dom_sid *a, const struct dom_sid *b) {
    if (a->revision != b->revision || a->num_auths != b->num_auths ||
        memcmp(a->id_auth, b->id_auth, sizeof a->id_auth) != 0)
        return false;
    // The counts are already known to be equal, so bounding by a covers both. Slots past the count
    // are ignored, whatever they hold.
    for (unsigned i = 0; i < sub_count(a); i++)
        if (a->sub_auths[i] != b->sub_auths[i])
            return false;
    return true;
}

// Returns the length without the terminator. The buffer must hold the longest form: revision 255,
// a hex authority and fifteen ten-digit sub-authorities make 185 characters plus the terminator.
size_t dom_sid_string(const struct dom_sid *sid, char buf[DOM_SID_STR_SIZE]) {
    // An authority that fits 32 bits prints in decimal, a larger one as 0x and twelve padded hex
    // digits: 5 gives "S-1-5", while 2^32 gives "S-1-0x000100000000". dom_sid_parse_prefix reads
    // both forms.
    const uint64_t auth = dom_sid_id_auth(sid);
    int n;
    if (auth <= UINT32_MAX)
        n = snprintf(buf, DOM_SID_STR_SIZE, "S-%u-%llu", sid->revision,
                     (unsigned long long)auth);
    else
        n = snprintf(buf, DOM_SID_STR_SIZE, "S-%u-0x%012llX", sid->revision,
                     (unsigned long long)auth);
    size_t len = (size_t)n;
    for (unsigned i = 0; i < sub_count(sid); i++)
        len += (size_t)snprintf(buf + len, DOM_SID_STR_SIZE - len, "-%u",
                                sid->sub_auths[i]);
    return len;
}

static bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for a non-digit, so one call serves both as the test and as the conversion.
static int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

/* A decimal number no larger than max at s[*i..n); advances *i. */
static bool parse_decimal(const char *s, size_t n, size_t *i, uint64_t max,
                          uint64_t *out) {
    // At least one digit is required, so an empty field fails instead of reading as zero.
    if (*i >= n || !is_digit(s[*i]))
        return false;
    uint64_t v = 0;
    while (*i < n && is_digit(s[*i])) {
        v = v * 10 + (uint64_t)(s[*i] - '0');
        // Checking after each digit keeps v from wrapping: v is at most max before the next
        // multiplication, and the maxima used here have 48 bits or fewer. With max 255, "256" goes
        // 2, 25, 256 and fails on the last digit, leaving *i inside the number; callers therefore
        // save the start for their error position.
        if (v > max)
            return false;
        (*i)++;
    }
    *out = v;
    return true;
}

// Records where parsing stopped and what was wanted there, if the caller asked for it. The
// constant 0 lets dom_sid_parse_prefix fail in one statement; a parsed SID is never that short.
static size_t sid_fail(struct text_error *err, size_t position,
                       const char *expected) {
    if (err != nullptr) {
        err->position = position;
        err->expected = expected;
    }
    return 0;
}

// Reads the longest SID at the start of s and returns the characters used, or 0 on failure with
// *out untouched. Text after the SID is left to the caller. "S-1-5-32-544" gives authority 5,
// sub-authorities 32 and 544, and returns 12; "S-1-5" alone is accepted with no sub-authorities.
size_t dom_sid_parse_prefix(const char *s, size_t n, struct dom_sid *out,
                            struct text_error *err) {
    struct dom_sid sid = {};
    size_t i = 0;
    if (n < 2 || s[0] != 'S' || s[1] != '-')
        return sid_fail(err, 0, "a SID (S-1-...)");
    i = 2;
    uint64_t v;
    size_t at = i;
    if (!parse_decimal(s, n, &i, UINT8_MAX, &v))
        return sid_fail(err, at, "a SID revision (0 to 255)");
    sid.revision = (uint8_t)v;
    if (i >= n || s[i] != '-')
        return sid_fail(err, i, "'-' and the SID's identifier authority");
    at = ++i;
    if (i + 1 < n && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
        i += 2;
        v = 0;
        size_t digits = 0;
        /* At most the 12 digits of 48 bits, and never a digit that starts
         * the next part of an SDDL text ("...-0x5D:"). */
        auto takes_digit = [&] {
            return i < n && hex_value(s[i]) >= 0 &&
                   !(i + 1 < n && s[i + 1] == ':');
        };
        while (digits < 12 && takes_digit()) {
            v = (v << 4) | (uint64_t)hex_value(s[i]);
            digits++;
            i++;
        }
        // The loop also ends after twelve digits, so one more acceptable digit means the value is
        // too long. Leading zeros count towards the twelve.
        if (takes_digit())
            return sid_fail(err, at, "an identifier authority below 2^48");
        if (digits == 0)
            return sid_fail(err, i, "hex digits of the identifier authority");
    } else if (!parse_decimal(s, n, &i, SID_MAX_ID_AUTH, &v)) {
        return sid_fail(err, at,
                        "an identifier authority (decimal, or 0x and hex, "
                        "below 2^48)");
    }
    dom_sid_set_id_auth(&sid, v);
    // A dash is consumed only when a digit follows, so in "S-1-5-x" the SID ends after "S-1-5" and
    // the dash stays unread.
    while (i + 1 < n && s[i] == '-' && is_digit(s[i + 1])) {
        at = ++i;
        // Must come before the store below, which would otherwise write past sub_auths. The
        // reported position is that of the dash before the surplus number.
        if (sid.num_auths == SID_MAX_SUB_AUTHORITIES)
            return sid_fail(err, at - 1, "at most 15 sub-authorities");
        if (!parse_decimal(s, n, &i, UINT32_MAX, &v))
            return sid_fail(err, at, "a sub-authority below 2^32");
        sid.sub_auths[sid.num_auths++] = (uint32_t)v;
    }
    *out = sid;
    return i;
}

bool dom_sid_parse(const char *s, size_t n, struct dom_sid *out,
                   struct text_error *err) {
    struct dom_sid sid;
    size_t used = dom_sid_parse_prefix(s, n, &sid, err);
    if (used == 0)
        return false;
    // The whole text must be the SID. "S-1-5-" uses 5 of 6 characters, so the error points at
    // offset 5, the trailing dash.
    if (used != n) {
        sid_fail(err, used, "a '-' and a sub-authority, or the end of the SID");
        return false;
    }
    *out = sid;
    return true;
}

/* ------------------------------------------------------------------ */
/* GUIDs                                                              */
/* ------------------------------------------------------------------ */

void guid_string(const struct GUID *g, char buf[GUID_STR_LEN + 1]) {
    snprintf(buf, GUID_STR_LEN + 1,
             "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g->time_low,
             g->time_mid, g->time_hi_and_version, g->clock_seq[0],
             g->clock_seq[1], g->node[0], g->node[1], g->node[2], g->node[3],
             g->node[4], g->node[5]);
}

// Accepts exactly the 8-4-4-4-12 form without braces, in either letter case. *out is written only
// once all sixteen bytes have been read.
bool guid_parse(const char *s, size_t n, struct GUID *out) {
    if (n != GUID_STR_LEN)
        return false;
    uint8_t b[16];
    size_t k = 0;
    for (size_t i = 0; i < n;) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (s[i] != '-')
                return false;
            i++;
            continue;
        }
        // Each group has an even number of digits, so a pair never straddles a valid dash, and the
        // length check keeps s[i + 1] in bounds. A misplaced dash gives -1 here and fails.
        int hi = hex_value(s[i]), lo = hex_value(s[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        b[k++] = (uint8_t)(hi << 4 | lo);
        i += 2;
    }
    /* The text reads the first three fields as numbers, most significant
     * digit first. */
    out->time_low = (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 |
                    (uint32_t)b[2] << 8 | b[3];
    out->time_mid = (uint16_t)(b[4] << 8 | b[5]);
    out->time_hi_and_version = (uint16_t)(b[6] << 8 | b[7]);
    memcpy(out->clock_seq, b + 8, 2);
    memcpy(out->node, b + 10, 6);
    return true;
}

// The first three fields are stored as little-endian numbers, the rest as plain bytes. Text
// starting "01020304-" therefore starts 04 03 02 01 here, so this layout is not the text's digit
// order.
void guid_to_bytes(const struct GUID *g, uint8_t out[16]) {
    ndr_put_le(out, g->time_low);
    ndr_put_le(out + 4, g->time_mid);
    ndr_put_le(out + 6, g->time_hi_and_version);
    memcpy(out + 8, g->clock_seq, 2);
    memcpy(out + 10, g->node, 6);
}

void guid_from_bytes(const uint8_t in[16], struct GUID *g) {
    g->time_low = ndr_get_le<uint32_t>(in);
    g->time_mid = ndr_get_le<uint16_t>(in + 4);
    g->time_hi_and_version = ndr_get_le<uint16_t>(in + 6);
    memcpy(g->clock_seq, in + 8, 2);
    memcpy(g->node, in + 10, 6);
}

size_t dom_sid_to_bytes(const struct dom_sid *sid,
                        uint8_t out[DOM_SID_MAX_BYTES]) {
    // The clamped count drives the count byte, the loop and the returned size alike, so the three
    // always agree. Two sub-authorities give 8 + 4 * 2 = 16 bytes.
    const unsigned n = sid->num_auths <= SID_MAX_SUB_AUTHORITIES
                           ? sid->num_auths
                           : SID_MAX_SUB_AUTHORITIES;
    out[0] = sid->revision;
    out[1] = (uint8_t)n;
    memcpy(out + 2, sid->id_auth, 6);
    for (unsigned i = 0; i < n; i++)
        ndr_put_le(out + 8 + 4 * i, sid->sub_auths[i]);
    return 8 + 4 * (size_t)n;
}

// Returns the bytes used, or 0 if the input is short or the count too large. n may exceed the
// SID's size, so a caller can step past it to whatever follows.
size_t dom_sid_from_bytes(const uint8_t *p, size_t n, struct dom_sid *out) {
    if (n < 8 || p[1] > SID_MAX_SUB_AUTHORITIES)
        return 0;
    // The count byte is readable only because n was checked to be at least 8; the full size is
    // then checked before any sub-authority is read.
    const size_t size = 8 + 4 * (size_t)p[1];
    if (n < size)
        return 0;
    *out = {};
    out->revision = p[0];
    out->num_auths = p[1];
    memcpy(out->id_auth, p + 2, 6);
    for (unsigned i = 0; i < p[1]; i++)
        out->sub_auths[i] = ndr_get_le<uint32_t>(p + 8 + 4 * i);
    return size;
}

/* ------------------------------------------------------------------ */
/* ACEs, ACLs, descriptors                                            */
/* ------------------------------------------------------------------ */

enum security_ace_kind security_ace_kind_of(uint8_t type) {
    switch (type) {
    case ACCESS_ALLOWED_ACE_TYPE:
    case ACCESS_DENIED_ACE_TYPE:
    case SYSTEM_AUDIT_ACE_TYPE:
    case SYSTEM_ALARM_ACE_TYPE:
    case ACCESS_ALLOWED_CALLBACK_ACE_TYPE:
    case ACCESS_DENIED_CALLBACK_ACE_TYPE:
    case SYSTEM_AUDIT_CALLBACK_ACE_TYPE:
    case SYSTEM_ALARM_CALLBACK_ACE_TYPE:
    case SYSTEM_MANDATORY_LABEL_ACE_TYPE:
    case SYSTEM_RESOURCE_ATTRIBUTE_ACE_TYPE:
    case SYSTEM_SCOPED_POLICY_ID_ACE_TYPE:
        return SECURITY_ACE_PLAIN;
    case ACCESS_ALLOWED_OBJECT_ACE_TYPE:
    case ACCESS_DENIED_OBJECT_ACE_TYPE:
    case SYSTEM_AUDIT_OBJECT_ACE_TYPE:
    case SYSTEM_ALARM_OBJECT_ACE_TYPE:
    case ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE:
    case ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE:
    case SYSTEM_AUDIT_CALLBACK_OBJECT_ACE_TYPE:
    case SYSTEM_ALARM_CALLBACK_OBJECT_ACE_TYPE:
        return SECURITY_ACE_OBJECT;
    default: /* the compound type and types unknown to this module */
        return SECURITY_ACE_OPAQUE;
    }
}

size_t security_acl_count(const struct security_acl *acl) {
    if (acl->aces == nullptr)
        return 0;
    size_t held = memtree_array_length(acl->aces);
    // Takes the smaller of the stated count and the array's real length, so loops stay in bounds:
    // num_aces 5 over an array of 3 gives 3.
    return acl->num_aces < held ? acl->num_aces : held;
}

static bool blob_equal(DATA_BLOB a, DATA_BLOB b) {
    if (a.length != b.length)
        return false;
    // Empty blobs are equal whatever their data pointers, and memcmp is never reached with a null
    // pointer.
    return a.length == 0 || (a.data != nullptr && b.data != nullptr &&
                             memcmp(a.data, b.data, a.length) == 0);
}

// Compares the serialised form, so only field values count and not the struct's layout in memory.
static bool guid_equal(const struct GUID *a, const struct GUID *b) {
    uint8_t x[16], y[16];
    guid_to_bytes(a, x);
    guid_to_bytes(b, y);
    return memcmp(x, y, 16) == 0;
}

bool security_ace_equal(const struct security_ace *a,
                        const struct security_ace *b) {
    if (a->type != b->type || a->flags != b->flags ||
        !blob_equal(a->body, b->body))
        return false;
    const enum security_ace_kind kind = security_ace_kind_of(a->type);
    // For an opaque ACE the type, flags and body already compared are all that counts; mask and
    // trustee are ignored.
    if (kind == SECURITY_ACE_OPAQUE)
        return true;
    if (a->access_mask != b->access_mask ||
        !dom_sid_equal(&a->trustee, &b->trustee))
        return false;
    if (kind == SECURITY_ACE_OBJECT) {
        if (a->object_flags != b->object_flags)
            return false;
        // Both sides have the same object_flags by now, so testing a's bits is enough. A GUID
        // whose bit is clear is skipped, so leftover values there cannot make two ACEs differ.
        if ((a->object_flags & ACE_OBJECT_TYPE_PRESENT) &&
            !guid_equal(&a->object_type, &b->object_type))
            return false;
        if ((a->object_flags & ACE_INHERITED_OBJECT_TYPE_PRESENT) &&
            !guid_equal(&a->inherited_object_type, &b->inherited_object_type))
            return false;
    }
    return true;
}

bool security_acl_equal(const struct security_acl *a,
                        const struct security_acl *b) {
    // Two null ACLs are equal, but a null ACL differs from an empty one. In Windows security a
    // null DACL grants everyone access while an empty one grants none.
    if (a == nullptr || b == nullptr)
        return a == b;
    if (a->revision != b->revision || a->num_aces != b->num_aces)
        return false;
    // Stated counts can match while the arrays differ in length, so the bounded counts must match
    // too before both are indexed. ACE order matters: the same ACEs in another order are not
    // equal.
    const size_t n = security_acl_count(a);
    if (security_acl_count(b) != n)
        return false;
    for (size_t i = 0; i < n; i++)
        if (!security_ace_equal(&a->aces[i], &b->aces[i]))
            return false;
    return true;
}

static bool sid_ptr_equal(const struct dom_sid *a, const struct dom_sid *b) {
    if (a == nullptr || b == nullptr)
        return a == b;
    return dom_sid_equal(a, b);
}

bool security_descriptor_equal(const struct security_descriptor *a,
                               const struct security_descriptor *b) {
    if (a == nullptr || b == nullptr)
        return a == b;
    // Cheap header fields come first and the ACL walks last, since && stops at the first
    // difference. An absent owner, group or ACL matches only another absent one.
    return a->revision == b->revision && a->sbz1 == b->sbz1 &&
           a->type == b->type && sid_ptr_equal(a->owner_sid, b->owner_sid) &&
           sid_ptr_equal(a->group_sid, b->group_sid) &&
           security_acl_equal(a->sacl, b->sacl) &&
           security_acl_equal(a->dacl, b->dacl);
}
