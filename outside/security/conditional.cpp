/*
 * Conditional expressions and resource attributes: the token stream of
 * MS-DTYP 2.4.4.17.4-2.4.4.17.8, its SDDL form (2.5.1.1-2.5.1.3), its
 * evaluation (2.4.4.17.6-2.4.4.17.7, 2.5.3.1.5-2.5.3.1.7) and the
 * CLAIM_SECURITY_ATTRIBUTE_RELATIVE_V1 of RA ACEs (2.4.10.1).  What is
 * not specified anywhere and decided here is marked "(ours)".
 */
#include "conditional.h"

#include <stdio.h>
#include <string.h>

#include <initializer_list>

#include "memtree.h"
#include "security_types.h"

// Converts the conditions of callback ACEs between text and a postfix token stream, evaluates
// them, and converts resource attribute bodies to and from text. Binary conditions pass through
// decode, which checks the lengths, so the printer and the evaluator can walk Token arrays without
// repeating that. Text goes through a Parser that emits postfix bytes as it descends; a finished
// condition is decoded again to see how deeply it would print. The evaluator runs tokens over an
// operand stack and finds names in the caller's claims or the SACL. Tokens and decoded claims
// point into the input bytes, which must outlive them.
#define COND_LOC "outside/security/conditional.cpp"

// One named array, so a caller can tell this reason from the others by its address.
const char SECURITY_RA_UNKNOWN_TYPE[] = "a value type without a known form";

/* ------------------------------------------------------------------ */
/* Token codes                                                        */
/* ------------------------------------------------------------------ */

namespace {
// These are the byte values in the ACE. Their order is used too: kind_of takes the integers and
// the attributes as ranges, parse_term takes T_LT to T_GE as the orderings, and membership treats
// codes from T_NOT_MEMBER_OF up as negated.
enum : uint8_t {
    T_PAD = 0x00,
    T_INT8 = 0x01,
    T_INT64 = 0x04,
    T_STRING = 0x10,
    T_OCTETS = 0x18,
    T_COMPOSITE = 0x50,
    T_SID = 0x51,
    T_EQ = 0x80,
    T_NE = 0x81,
    T_LT = 0x82,
    T_LE = 0x83,
    T_GT = 0x84,
    T_GE = 0x85,
    T_CONTAINS = 0x86,
    T_EXISTS = 0x87,
    T_ANY_OF = 0x88,
    T_MEMBER_OF = 0x89,
    T_DEVICE_MEMBER_OF = 0x8a,
    T_MEMBER_OF_ANY = 0x8b,
    T_DEVICE_MEMBER_OF_ANY = 0x8c,
    T_NOT_EXISTS = 0x8d,
    T_NOT_CONTAINS = 0x8e,
    T_NOT_ANY_OF = 0x8f,
    T_NOT_MEMBER_OF = 0x90,
    T_NOT_DEVICE_MEMBER_OF = 0x91,
    T_NOT_MEMBER_OF_ANY = 0x92,
    T_NOT_DEVICE_MEMBER_OF_ANY = 0x93,
    T_AND = 0xa0,
    T_OR = 0xa1,
    T_NOT = 0xa2,
    T_LOCAL = 0xf8,
    T_USER = 0xf9,
    T_RESOURCE = 0xfa,
    T_DEVICE = 0xfb,
};

// The grouping follows what a token does to the operand stack: literals and attributes push,
// unary_rel and exists take one operand, relational takes two, and logic takes one for T_NOT and
// two otherwise.
enum class Kind { literal, attribute, relational, unary_rel, exists, logic,
                  bad };

/// One decoded token; its bytes stay in the ACE.
struct Token {
    uint8_t code;
    // Sign is 1 for plus, 2 for minus, 3 for none; base is 1 for octal, 2 for decimal, 3 for
    // hexadecimal. decode_one refuses other values.
    uint8_t sign, base;  /* integers */
    uint64_t value;      /* integers: the 8-byte field */
    const uint8_t *data; /* strings, octets, SIDs, names */
    // In the stream a composite carries a byte length; decode replaces it here with the number of
    // elements that follow.
    uint32_t length;     /* bytes at data; composite: its element count */
};

struct Keyword {
    uint8_t code;
    const char *text;
};
} // namespace

// Read in both directions: code to text when printing, word to code in word_keyword, which passes
// over the entries that do not start with a letter.
static const Keyword keywords[] = {
    {T_EQ, "=="},
    {T_NE, "!="},
    {T_LT, "<"},
    {T_LE, "<="},
    {T_GT, ">"},
    {T_GE, ">="},
    {T_CONTAINS, "Contains"},
    {T_EXISTS, "Exists"},
    {T_ANY_OF, "Any_of"},
    {T_MEMBER_OF, "Member_of"},
    {T_DEVICE_MEMBER_OF, "Device_Member_of"},
    {T_MEMBER_OF_ANY, "Member_of_Any"},
    {T_DEVICE_MEMBER_OF_ANY, "Device_Member_of_Any"},
    {T_NOT_EXISTS, "Not_Exists"},
    {T_NOT_CONTAINS, "Not_Contains"},
    {T_NOT_ANY_OF, "Not_Any_of"},
    {T_NOT_MEMBER_OF, "Not_Member_of"},
    {T_NOT_DEVICE_MEMBER_OF, "Not_Device_Member_of"},
    {T_NOT_MEMBER_OF_ANY, "Not_Member_of_Any"},
    {T_NOT_DEVICE_MEMBER_OF_ANY, "Not_Device_Member_of_Any"},
    {T_AND, "&&"},
    {T_OR, "||"},
    {T_NOT, "!"},
};

static const char *keyword_text(uint8_t code) {
    for (const Keyword &k : keywords)
        if (k.code == code)
            return k.text;
    return "?";
}

// Code 0 comes out as bad. The parser relies on this: word_keyword returns 0 for "no keyword", and
// that result can be handed straight to this function.
static Kind kind_of(uint8_t code) {
    // The range takes in the two codes between T_INT8 and T_INT64, which have no names here.
    if ((code >= T_INT8 && code <= T_INT64) || code == T_STRING ||
        code == T_OCTETS || code == T_COMPOSITE || code == T_SID)
        return Kind::literal;
    if (code >= T_LOCAL && code <= T_DEVICE)
        return Kind::attribute;
    switch (code) {
    case T_EQ: case T_NE: case T_LT: case T_LE: case T_GT: case T_GE:
    case T_CONTAINS: case T_ANY_OF: case T_NOT_CONTAINS: case T_NOT_ANY_OF:
        return Kind::relational;
    case T_MEMBER_OF: case T_DEVICE_MEMBER_OF: case T_MEMBER_OF_ANY:
    case T_DEVICE_MEMBER_OF_ANY: case T_NOT_MEMBER_OF:
    case T_NOT_DEVICE_MEMBER_OF: case T_NOT_MEMBER_OF_ANY:
    case T_NOT_DEVICE_MEMBER_OF_ANY:
        return Kind::unary_rel;
    case T_EXISTS: case T_NOT_EXISTS:
        return Kind::exists;
    case T_AND: case T_OR: case T_NOT:
        return Kind::logic;
    default:
        return Kind::bad;
    }
}

static bool is_integer(uint8_t code) {
    return code >= T_INT8 && code <= T_INT64;
}

/* The NDR runtime's little-endian reads, by the widths used here. */
static uint32_t le32(const uint8_t *p) { return ndr_get_le<uint32_t>(p); }
static uint64_t le64(const uint8_t *p) { return ndr_get_le<uint64_t>(p); }
static uint16_t le16(const uint8_t *p) { return ndr_get_le<uint16_t>(p); }

// The alarm callback types fall to the default, so their bodies are not read as conditions.
bool security_ace_type_is_callback(uint8_t type) {
    switch (type) {
    case ACCESS_ALLOWED_CALLBACK_ACE_TYPE:
    case ACCESS_DENIED_CALLBACK_ACE_TYPE:
    case ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE:
    case ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE:
    case SYSTEM_AUDIT_CALLBACK_ACE_TYPE:
    case SYSTEM_AUDIT_CALLBACK_OBJECT_ACE_TYPE:
        return true;
    default:
        return false;
    }
}

// A callback ACE may carry other data, so the type alone does not decide. The length is tested
// before the four signature bytes are compared.
bool security_ace_has_condition(const struct security_ace *ace) {
    return security_ace_type_is_callback(ace->type) &&
           ace->body.length >= 4 && ace->body.data != nullptr &&
           memcmp(ace->body.data, "artx", 4) == 0;
}

/* ------------------------------------------------------------------ */
/* Decoder                                                            */
/* ------------------------------------------------------------------ */

/* A SID in its binary form whose size is exactly n. */
static bool sid_bytes_ok(const uint8_t *p, size_t n) {
    struct dom_sid sid;
    return dom_sid_from_bytes(p, n, &sid) == n;
}

/* One token at d[*at..n), not a composite: why it is malformed, or
 * NULL. */
static const char *decode_one(const uint8_t *d, size_t n, size_t *at,
                              Token *t) {
    // The byte at *at is read without a check, so the caller must make sure that *at is below n.
    // On failure *at is left where it was.
    size_t i = *at;
    *t = {};
    t->code = d[i++];
    if (is_integer(t->code)) {
        // An integer of any width has the same ten bytes after its code: eight for the value, one
        // for the sign, one for the base.
        if (n - i < 10)
            return "an integer runs past the end";
        t->value = le64(d + i);
        t->sign = d[i + 8];
        t->base = d[i + 9];
        if (t->sign < 1 || t->sign > 3 || t->base < 1 || t->base > 3)
            return "an integer has a bad sign or base byte";
        *at = i + 10;
        return nullptr;
    }
    if (t->code == T_STRING || t->code == T_OCTETS || t->code == T_SID ||
        kind_of(t->code) == Kind::attribute) {
        // The order of the two tests matters: with fewer than four bytes left, n - i - 4 would
        // wrap. Comparing by subtraction also keeps a length near 2^32 from overflowing a sum.
        if (n - i < 4 || le32(d + i) > n - i - 4)
            return "a length runs past the end";
        t->length = le32(d + i);
        t->data = d + i + 4;
        // Strings and attribute names are UTF-16, so an odd byte count would cut a code unit in
        // half.
        if (t->code != T_OCTETS && t->code != T_SID && (t->length & 1))
            return "a string has an odd length";
        // Later readers convert the SID without looking at the result, which this test makes
        // possible.
        if (t->code == T_SID && !sid_bytes_ok(t->data, t->length))
            return "a SID's size differs from its length";
        *at = i + 4 + t->length;
        return nullptr;
    }
    if (kind_of(t->code) == Kind::bad)
        return "an unknown token code";
    *at = i;
    return nullptr;
}

/*
 * The tokens of data[0..n), composites followed by their elements, into
 * out (NULL: count only).  A composite nesting another is malformed
 * (ours: 2.4.4.17.6 makes it an error, with the same outcome).
 */
static const char *decode(const uint8_t *d, size_t n, Token *out,
                          size_t *count) {
    // On an error *count is not written, and out may already hold the tokens before the faulty
    // one.
    if (n < 4 || memcmp(d, "artx", 4) != 0)
        return "no \"artx\" signature";
    size_t i = 4, k = 0;
    // A zero byte where a code is expected starts the padding and ends the stream.
    while (i < n && d[i] != T_PAD) {
        Token t;
        const char *why = decode_one(d, n, &i, &t);
        if (why != nullptr)
            return why;
        if (t.code == T_COMPOSITE) {
            // decode_one took only the code byte of a composite, so its length is read here, with
            // the same order of tests as for strings.
            if (n - i < 4 || le32(d + i) > n - i - 4)
                return "a composite runs past the end";
            const size_t end = i + 4 + le32(d + i);
            // The composite's slot is reserved before its elements are stored but filled
            // afterwards, when their number is known. {1, 2} becomes three tokens: a composite of
            // length 2, then the two integers.
            const size_t head = k++;
            i += 4;
            uint32_t elements = 0;
            while (i < end) {
                Token e;
                // This also refuses a zero byte among the elements, since padding is not a
                // literal.
                if (d[i] == T_COMPOSITE || kind_of(d[i]) != Kind::literal)
                    return "a composite holds something other than literals";
                // The limit is end, not n, so an element cannot reach past its composite into the
                // tokens that follow.
                why = decode_one(d, end, &i, &e);
                if (why != nullptr)
                    return why;
                if (out != nullptr)
                    out[k] = e;
                k++;
                elements++;
            }
            t.length = elements;
            if (out != nullptr)
                out[head] = t;
            continue;
        }
        if (out != nullptr)
            out[k] = t;
        k++;
    }
    // The padding may have any length, but it must be zero to the end: a token behind it would
    // otherwise be ignored without notice.
    for (; i < n; i++)
        if (d[i] != 0)
            return "bytes other than zero after the end of the tokens";
    *count = k;
    return nullptr;
}

// Returns the reason the data is malformed, or NULL. It looks at the tokens alone: operators that
// lack operands still pass and are found by build_tree or by run.
const char *security_condition_check(const uint8_t *data, size_t n) {
    size_t count;
    return decode(data, n, nullptr, &count);
}

namespace {
/// The decoded tokens of a condition, freed with it.
struct Decoded {
    Token *tokens = nullptr;
    size_t count = 0;
    // The printing and evaluation arrays are allocated under tokens, so this one free is their
    // cleanup on each way out.
    ~Decoded() {
        if (tokens != nullptr)
            memtree_free(tokens, COND_LOC);
    }
};
} // namespace

/* False with *why set, or with *why NULL when memory runs out. */
static bool decode_all(const uint8_t *d, size_t n, Decoded *out,
                       const char **why) {
    *why = decode(d, n, nullptr, &out->count);
    if (*why != nullptr)
        return false;
    // An empty stream still gets one slot, so a NULL pointer can only mean that memory ran out.
    out->tokens = static_cast<Token *>(memtree_array(
        nullptr, sizeof(Token), out->count ? out->count : 1,
        "conditional tokens"));
    if (out->tokens == nullptr)
        return false;
    // The second pass reads the same bytes as the first, so it succeeds with the same count, and
    // its result needs no test.
    decode(d, n, out->tokens, &out->count);
    return true;
}

/// The next token at the same level: composites span their elements.
static size_t next_token(const Token *t, size_t i) {
    // For a composite of two elements at i this gives i + 3. A loop that used i + 1 would take the
    // elements for operands of their own.
    return i + 1 + (t[i].code == T_COMPOSITE ? t[i].length : 0);
}

/* ------------------------------------------------------------------ */
/* Text output                                                        */
/* ------------------------------------------------------------------ */

namespace {
// A growing text buffer that remembers its first trouble, so the printing functions need not test
// each write. Two outcomes are kept apart: failed for memory, why for text that cannot be
// expressed. take turns both into a result.
struct Out {
    void *ctx;
    char *buf = nullptr;
    size_t len = 0, cap = 0;
    bool failed = false;
    const char *why = nullptr; /* what the text cannot hold */

    void put(const char *s, size_t n) {
        if (failed)
            return;
        // The test is >= and not >, which leaves room for the terminating NUL. A zero-length write
        // to an empty buffer still allocates.
        if (n >= cap - len || buf == nullptr) {
            // Bounds the sum before it is formed, so len + n + 1 cannot wrap.
            if (n > SIZE_MAX / 2 - len ||
                !ndr_grow(ctx, "SDDL condition text", 64, &buf, &cap,
                          len + n + 1)) {
                failed = true;
                return;
            }
        }
        memcpy(buf + len, s, n);
        len += n;
        buf[len] = '\0';
    }
    void puts(const char *s) { put(s, strlen(s)); }
    void putc(char c) { put(&c, 1); }
    // Keeps the first reason. Printing goes on after it, but take then discards the text.
    void refuse(const char *reason) {
        if (why == nullptr)
            why = reason;
    }
    /* The text, or NULL with *reason (NULL: no memory). */
    char *take(const char **reason) {
        // Nothing was written and nothing went wrong: make an empty string, because NULL stands
        // for failure.
        if (buf == nullptr && !failed && why == nullptr)
            put("", 0);
        // A memory failure wins over a refusal, so a NULL reason reliably means that memory ran
        // out. The unfinished buffer is freed here, not by the caller.
        if (failed || why != nullptr) {
            *reason = failed ? nullptr : why;
            if (buf != nullptr)
                memtree_free(buf, COND_LOC);
            return nullptr;
        }
        return buf;
    }
};
} // namespace

// Takes a code point that is already known to be valid. U+20AC takes the three-byte branch and
// gives E2 82 AC.
static void put_utf8(Out *o, uint32_t cp) {
    char b[4];
    size_t n;
    if (cp < 0x80) {
        b[0] = (char)cp;
        n = 1;
    } else if (cp < 0x800) {
        b[0] = (char)(0xc0 | cp >> 6);
        b[1] = (char)(0x80 | (cp & 0x3f));
        n = 2;
    } else if (cp < 0x10000) {
        b[0] = (char)(0xe0 | cp >> 12);
        b[1] = (char)(0x80 | (cp >> 6 & 0x3f));
        b[2] = (char)(0x80 | (cp & 0x3f));
        n = 3;
    } else {
        b[0] = (char)(0xf0 | cp >> 18);
        b[1] = (char)(0x80 | (cp >> 12 & 0x3f));
        b[2] = (char)(0x80 | (cp >> 6 & 0x3f));
        b[3] = (char)(0x80 | (cp & 0x3f));
        n = 4;
    }
    o->put(b, n);
}

/* UTF-16LE as UTF-8; a NUL or a lone surrogate cannot be text. */
static void put_utf16(Out *o, const uint8_t *p, size_t n) {
    for (size_t i = 0; i + 1 < n; i += 2) {
        uint32_t u = le16(p + i);
        // A high surrogate counts only with a low one behind it. D83D DE00 gives 0x10000 + (0x3D
        // << 10) + 0x200 = U+1F600, and the extra step of i passes over the second half.
        if (u >= 0xd800 && u < 0xdc00 && i + 3 < n &&
            le16(p + i + 2) >= 0xdc00 && le16(p + i + 2) < 0xe000) {
            u = 0x10000 + ((u - 0xd800) << 10) + (le16(p + i + 2) - 0xdc00);
            i += 2;
        } else if (u == 0 || (u >= 0xd800 && u < 0xe000)) {
            o->refuse("a string holds a NUL or a lone surrogate");
            return;
        }
        put_utf8(o, u);
    }
}

/* The characters a @Prefixed name writes as themselves (2.5.1.1). */
static bool pchar_literal(uint32_t u) {
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') ||
        (u >= '0' && u <= '9'))
        return true;
    // Surrogates are not literal, so put_pname writes them as escapes. Code points above 0xFFFF
    // give false as well; parse_attr accepts those by a test of its own.
    if (u >= 0x80)
        return u < 0xd800 || (u >= 0xe000 && u <= 0xffff);
    // The test against 0 is needed because strchr would find the terminating NUL of the list.
    return u != 0 && strchr("#$'*+-./:;?@[\\]^_{}~`", (int)u) != nullptr;
}

// Works on code units, not code points, so it can express any name: a space becomes %0020 and
// U+1F600 becomes %D83D%DE00. The parser takes each escape as one unit, which restores the same
// bytes.
static void put_pname(Out *o, const uint8_t *p, size_t n) {
    for (size_t i = 0; i + 1 < n; i += 2) {
        const uint32_t u = le16(p + i);
        if (pchar_literal(u)) {
            put_utf8(o, u);
        } else {
            char b[8];
            o->put(b, (size_t)snprintf(b, sizeof b, "%%%04X", u));
        }
    }
}

static void put_sid_literal(Out *o, const Token *t,
                            const struct dom_sid *domain) {
    struct dom_sid sid;
    // The result is not checked because decode_one has already accepted these bytes as a whole
    // SID.
    dom_sid_from_bytes(t->data, t->length, &sid);
    char b[DOM_SID_STR_SIZE];
    o->puts("SID(");
    o->put(b, sddl_sid_string(&sid, domain, b));
    o->putc(')');
}

static void put_integer(Out *o, const Token *t) {
    const int64_t v = (int64_t)t->value;
    // The field holds a two's complement value while the sign comes from its own byte, so the
    // magnitude is taken first. A field of -16 with sign 2 and base 3 prints as -0x10. Negating
    // the unsigned value also works for -2^63.
    const uint64_t mag = v < 0 ? 0 - t->value : t->value;
    char b[32];
    const char *sign = t->sign == 1 ? "+" : t->sign == 2 ? "-" : "";
    const char *fmt = t->base == 1 ? "%s0%llo" : t->base == 3 ? "%s0x%llx"
                                                           : "%s%llu";
    o->put(b, (size_t)snprintf(b, sizeof b, fmt, sign,
                               (unsigned long long)mag));
}

static void put_literal(Out *o, const Token *t,
                        const struct dom_sid *domain) {
    if (is_integer(t->code)) {
        put_integer(o, t);
    } else if (t->code == T_STRING) {
        o->putc('"');
        put_utf16(o, t->data, t->length);
        o->putc('"');
    } else if (t->code == T_OCTETS) {
        o->putc('#');
        for (uint32_t i = 0; i < t->length; i++) {
            char b[4];
            o->put(b, (size_t)snprintf(b, sizeof b, "%02x", t->data[i]));
        }
    } else if (t->code == T_SID) {
        put_sid_literal(o, t, domain);
    }
}

// Prints the token at index i as one operand. It needs the whole array, not just the token,
// because a composite's elements are the entries after it.
static void put_leaf(Out *o, const Token *t, size_t i,
                     const struct dom_sid *domain) {
    const Token *k = &t[i];
    switch (k->code) {
    case T_LOCAL:
        put_utf16(o, k->data, k->length);
        return;
    case T_USER:
        o->puts("@User.");
        break;
    case T_DEVICE:
        o->puts("@Device.");
        break;
    case T_RESOURCE:
        o->puts("@Resource.");
        break;
    case T_COMPOSITE:
        o->putc('{');
        // length is the element count here, and each element is exactly one token because decode
        // refuses nested composites.
        for (uint32_t e = 0; e < k->length; e++) {
            if (e != 0)
                o->puts(", ");
            put_literal(o, &t[i + 1 + e], domain);
        }
        o->putc('}');
        return;
    default:
        put_literal(o, k, domain);
        return;
    }
    // Shared by the three prefixed forms, which break out of the switch; a local name is written
    // without escapes and has returned already.
    put_pname(o, k->data, k->length);
}

/*
 * The tree of the postfix stream: each operator's operands as indices of
 * their roots, built with a stack (no recursion).  Returns the root, or
 * SIZE_MAX when operators lack operands or several roots remain.
 */
static size_t build_tree(const Token *t, size_t count, size_t *left,
                         size_t *right, size_t *stack) {
    // The three arrays need count entries each. The stack holds the roots of finished subtrees,
    // and SIZE_MAX marks a missing child.
    size_t depth = 0;
    for (size_t i = 0; i < count; i = next_token(t, i)) {
        const Kind k = kind_of(t[i].code);
        left[i] = right[i] = SIZE_MAX;
        if (k == Kind::relational || t[i].code == T_AND ||
            t[i].code == T_OR) {
            if (depth < 2)
                return SIZE_MAX;
            // The right operand was pushed last, so it comes off first. For a, b, == this makes a
            // the left child.
            right[i] = stack[--depth];
            left[i] = stack[--depth];
        } else if (k == Kind::unary_rel || k == Kind::exists ||
                   t[i].code == T_NOT) {
            if (depth < 1)
                return SIZE_MAX;
            left[i] = stack[--depth];
        }
        stack[depth++] = i;
    }
    // An empty stream ends with depth 0 and is refused along with one that leaves several roots.
    return depth == 1 ? stack[0] : SIZE_MAX;
}

static bool is_leaf(const Token *t, size_t i) {
    const Kind k = kind_of(t[i].code);
    return k == Kind::literal || k == Kind::attribute;
}

/* Whether operand c of operator p is printed in parentheses (ours). */
static bool needs_parens(const Token *t, size_t p, size_t c, bool is_right) {
    if (is_leaf(t, c))
        return false;
    const uint8_t pc = t[p].code, cc = t[c].code;
    if (pc != T_AND && pc != T_OR)
        return true; /* an operand of a term: only literals and names */
    // Grammar does not require these, since a comparison binds tighter than && and ||; they are
    // printed all the same, and printed_depth counts them.
    if (kind_of(cc) == Kind::relational)
        return true;
    if (pc == T_AND && cc == T_OR)
        return true;
    // The parser groups to the left, so a && (b && c) needs its parentheses: without them it would
    // be read back as (a && b) && c, a different token order.
    return is_right && pc == cc;
}

/* The parentheses the printed text nests, the field's own included:
 * children come before their operator, so one pass suffices. */
static size_t printed_depth(const Token *t, size_t count, size_t root,
                            const size_t *left, const size_t *right,
                            size_t *depth) {
    // depth[i] is the deepest nesting inside subtree i without parentheses around i itself.
    // Operands come first in the stream, so their depths are ready when the operator is reached.
    for (size_t i = 0; i < count; i = next_token(t, i)) {
        depth[i] = 0;
        for (size_t c : {left[i], right[i]}) {
            if (c == SIZE_MAX)
                continue;
            // T_NOT is set apart because print_tree always writes "!(" for it, even before a
            // single name.
            const bool parens = t[i].code == T_NOT ||
                                needs_parens(t, i, c, c == right[i]);
            if (depth[c] + parens > depth[i])
                depth[i] = depth[c] + parens;
        }
    }
    // For !(a == 1) the comparison has depth 0 and the negation 1, so the result is 2, matching
    // the text (!(a == 1)).
    return 1 + depth[root];
}

namespace {
// One operator on the way from the root to the node being printed. stage counts the visits so far;
// parens says whether this node writes its own pair.
struct Frame {
    size_t node;
    uint8_t stage;
    bool parens;
};
} // namespace

/* In-order printing with an explicit stack of at most one frame per
 * token. */
static void print_tree(Out *o, const Token *t, size_t root, const size_t *left,
                       const size_t *right, Frame *stack,
                       const struct dom_sid *domain) {
    size_t depth = 0;
    stack[depth++] = {root, 0, false};
    // Stops on a memory failure only. After a refusal the walk goes on, and take drops the text at
    // the end.
    while (depth != 0 && !o->failed) {
        // The reference stays valid across the pushes below because the stack is an array of fixed
        // size.
        Frame &f = stack[depth - 1];
        const size_t i = f.node;
        const Kind k = kind_of(t[i].code);
        if (is_leaf(t, i)) {
            put_leaf(o, t, i, domain);
            depth--;
            continue;
        }
        const bool binary = right[i] != SIZE_MAX;
        // An operator is visited before its left operand, between the operands, and after the last
        // one. The increment happens here, so the next visit continues at the following stage.
        switch (f.stage++) {
        case 0:
            if (t[i].code == T_NOT) {
                o->puts("!(");
            } else {
                if (f.parens)
                    o->putc('(');
                if (k == Kind::unary_rel || k == Kind::exists) {
                    o->puts(keyword_text(t[i].code));
                    o->putc(' ');
                }
            }
            // Under T_NOT the child gets no parentheses of its own, since "!(" and the closing ")"
            // already enclose it.
            stack[depth++] = {left[i], 0,
                              t[i].code != T_NOT &&
                                  needs_parens(t, i, left[i], false)};
            break;
        case 1:
            if (binary) {
                o->putc(' ');
                o->puts(keyword_text(t[i].code));
                o->putc(' ');
                stack[depth++] = {right[i], 0,
                                  needs_parens(t, i, right[i], true)};
                break;
            }
            // With one operand there is nothing to print in between, so the second visit goes
            // straight on to closing.
            f.stage++;
            [[fallthrough]];
        default:
            if (t[i].code == T_NOT || f.parens)
                o->putc(')');
            depth--;
            break;
        }
    }
}

// Returns text allocated under mem_ctx, or NULL. With NULL, *why holds the reason the data has no
// text form, or is itself NULL when memory ran out.
char *security_condition_format(void *mem_ctx, const uint8_t *data, size_t n,
                                const struct dom_sid *domain,
                                const char **why) {
    Decoded d;
    if (!decode_all(data, n, &d, why))
        return nullptr;
    *why = nullptr;
    // One block serves three arrays of count entries: left, right and the roots stack. The extra
    // entry keeps the size above zero for an empty stream.
    auto *left = static_cast<size_t *>(memtree_array(
        d.tokens, sizeof(size_t), 3 * d.count + 1, "conditional tree"));
    auto *stack = static_cast<Frame *>(
        memtree_array(d.tokens, sizeof(Frame), d.count + 1, "print stack"));
    if (left == nullptr || stack == nullptr)
        return nullptr;
    size_t *right = left + d.count, *roots = right + d.count;
    const size_t root = build_tree(d.tokens, d.count, left, right, roots);
    if (root == SIZE_MAX) {
        *why = "its operators and operands do not form one expression";
        return nullptr;
    }
    Out o{mem_ctx};
    // This outer pair is the one that printed_depth adds as the field's own.
    o.putc('(');
    print_tree(&o, d.tokens, root, left, right, stack, domain);
    o.putc(')');
    return o.take(why);
}

/* ------------------------------------------------------------------ */
/* Text input                                                         */
/* ------------------------------------------------------------------ */

/* The code point at s[i..n) and its length, or 0 when not UTF-8. */
static size_t utf8_next(const char *s, size_t n, size_t i, uint32_t *cp) {
    // The caller must make sure that i is below n, because the first byte is read before any
    // length test.
    const auto *u = reinterpret_cast<const unsigned char *>(s);
    const unsigned c = u[i];
    size_t len;
    uint32_t v, min;
    if (c < 0x80) {
        *cp = c;
        return 1;
    } else if ((c & 0xe0) == 0xc0) {
        len = 2, v = c & 0x1f, min = 0x80;
    } else if ((c & 0xf0) == 0xe0) {
        len = 3, v = c & 0x0f, min = 0x800;
    } else if ((c & 0xf8) == 0xf0) {
        len = 4, v = c & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the input is refused before its missing bytes are read.
    if (n - i < len)
        return 0;
    for (size_t k = 1; k < len; k++) {
        if ((u[i + k] & 0xc0) != 0x80)
            return 0;
        v = v << 6 | (u[i + k] & 0x3f);
    }
    // min catches overlong forms: C0 80 decodes to 0, below the 0x80 that a two-byte form needs.
    // Surrogates and values beyond U+10FFFF are refused too.
    if (v < min || v > 0x10ffff || (v >= 0xd800 && v < 0xe000))
        return 0;
    *cp = v;
    return len;
}

namespace {
// A cursor over the text together with the bytes emitted so far. Once failed is set, emitting and
// patching do nothing, so parse functions may ignore single results and return !failed at the end.
struct Parser {
    const char *s;
    size_t n, i;
    const struct dom_sid *domain;
    struct text_error *err;
    uint8_t *buf = nullptr;
    size_t len = 0, cap = 0;
    bool no_memory = false;
    bool failed = false;

    bool fail(size_t at, const char *expected) {
        // Only the first failure is recorded; functions that fail later while unwinding do not
        // overwrite its position.
        if (!failed && err != nullptr) {
            err->position = at;
            err->expected = expected;
        }
        failed = true;
        return false;
    }
    bool emit(const void *p, size_t k) {
        if (failed)
            return false;
        // The limit covers the signature and the padding as well as the tokens.
        if (len + k > 0xffff)
            return fail(i, "a condition of at most 65535 bytes");
        if (k >= cap - len || buf == nullptr) {
            if (!ndr_grow(nullptr, "conditional bytes", 64, &buf, &cap,
                          len + k + 1)) {
                // failed is set directly, without going through fail, so err keeps no syntax
                // message for what is a lack of memory.
                no_memory = true;
                failed = true;
                return false;
            }
        }
        memcpy(buf + len, p, k);
        len += k;
        return true;
    }
    bool emit8(uint8_t v) { return emit(&v, 1); }
    bool emit32(uint32_t v) {
        const uint8_t b[4] = {(uint8_t)v, (uint8_t)(v >> 8),
                              (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
        return emit(b, 4);
    }
    // Fills in a length that was emitted as zero before its content was known. It works by offset,
    // since buf may have moved in the meantime.
    void patch32(size_t at, uint32_t v) {
        // After a failed emit the four bytes at the offset may not exist.
        if (failed)
            return;
        for (int k = 0; k < 4; k++)
            buf[at + k] = (uint8_t)(v >> (8 * k));
    }
    bool emit_utf16(uint32_t cp) {
        // A code point above 0xFFFF is split into two units by calling itself twice: U+1F600 gives
        // D83D and then DE00. Each half is below 0x10000, so the calls go no deeper.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            return emit_utf16(0xd800 + (cp >> 10)) &&
                   emit_utf16(0xdc00 + (cp & 0x3ff));
        }
        const uint8_t b[2] = {(uint8_t)cp, (uint8_t)(cp >> 8)};
        return emit(b, 2);
    }

    bool at_end() const { return i >= n; }
    // Returns NUL past the end, so looking ahead needs no bounds test by the caller.
    char peek(size_t k = 0) const { return i + k < n ? s[i + k] : '\0'; }
    void ws() {
        // strchr also matches the terminator of its list, hence the separate test that keeps a NUL
        // in the text from counting as a space.
        while (!at_end() && strchr(" \t\n\v\f\r", s[i]) != nullptr &&
               s[i] != '\0')
            i++;
    }
    // Tests without moving the cursor; the caller advances on a match. The cursor must not be past
    // n, or n - i would wrap.
    bool lit(const char *t) const { /* matched without regard to case */
        const size_t k = strlen(t);
        if (n - i < k)
            return false;
        for (size_t j = 0; j < k; j++) {
            char a = s[i + j], b = t[j];
            if (a >= 'A' && a <= 'Z')
                a = (char)(a - 'A' + 'a');
            if (b >= 'A' && b <= 'Z')
                b = (char)(b - 'A' + 'a');
            if (a != b)
                return false;
        }
        return true;
    }
};
} // namespace

// A digit or '@' may continue a simple name but not start one, which keeps names apart from
// integers and prefixed attributes.
static bool sname_char(char c, bool first) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
           c == ':' || c == '.' || c == '/' ||
           (!first && ((c >= '0' && c <= '9') || c == '@'));
}

/* The length of the simple-name word at the cursor (0: none). */
static size_t word_length(const Parser *p) {
    size_t k = 0;
    while (p->i + k < p->n && sname_char(p->s[p->i + k], k == 0))
        k++;
    return k;
}

/* The keyword a word of length k at the cursor is, or 0. */
static uint8_t word_keyword(const Parser *p, size_t k) {
    for (const Keyword &kw : keywords) {
        const char c = kw.text[0];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')))
            continue;
        // The length must match as well as the letters, so "Exists2" is an ordinary name and not
        // the keyword with something behind it.
        if (strlen(kw.text) == k && p->lit(kw.text))
            return kw.code;
    }
    return 0;
}

static int hex_digit(char c) {
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : -1;
}

/* An attribute: @User./@Device./@Resource. and a name, or a simple name
 * (not a keyword). */
static bool parse_attr(Parser *p, bool simple_ok) {
    const size_t at = p->i;
    static const struct {
        const char *prefix;
        uint8_t code;
    } prefixes[] = {{"@User.", T_USER}, {"@Device.", T_DEVICE},
                    {"@Resource.", T_RESOURCE}};
    if (p->peek() == '@') {
        uint8_t code = 0;
        for (const auto &x : prefixes) {
            if (p->lit(x.prefix)) {
                code = x.code;
                p->i += strlen(x.prefix);
                break;
            }
        }
        if (code == 0)
            return p->fail(at, "@User., @Device. or @Resource.");
        p->emit8(code);
        const size_t len_at = p->len;
        // A placeholder for the byte length, patched once the name has been read.
        p->emit32(0);
        const size_t start = p->len;
        while (!p->at_end()) {
            uint32_t cp;
            if (p->peek() == '%') {
                int v = 0;
                for (int k = 1; k <= 4; k++) {
                    // Past the end peek gives NUL, which is no hex digit, so an escape that is cut
                    // short fails here.
                    const int h = hex_digit(p->peek(k));
                    if (h < 0)
                        return p->fail(p->i, "%XXXX with four hex digits");
                    v = v << 4 | h;
                }
                if (v == 0)
                    return p->fail(p->i, "a character other than %0000");
                // An escape stands for one UTF-16 unit, so a pair such as %D83D%DE00 is emitted as
                // the two halves of one character.
                p->emit_utf16((uint32_t)v);
                p->i += 5;
                continue;
            }
            const size_t k = utf8_next(p->s, p->n, p->i, &cp);
            if (k == 0)
                return p->fail(p->i, "UTF-8 text");
            // pchar_literal says no to code points above 0xFFFF, but a name may hold them
            // directly, so only a refused character below that ends the name.
            if (!pchar_literal(cp) && cp < 0x10000)
                break;
            p->emit_utf16(cp);
            p->i += k;
        }
        // An empty name is refused. If an emit failed earlier, that first failure is the one that
        // stays recorded.
        if (p->len == start)
            return p->fail(p->i, "an attribute name after the prefix");
        p->patch32(len_at, (uint32_t)(p->len - start));
        return !p->failed;
    }
    const size_t k = word_length(p);
    // A keyword cannot serve as a simple name, so an attribute called Contains needs a prefixed
    // form.
    if (k == 0 || !simple_ok || word_keyword(p, k) != 0)
        return p->fail(at, simple_ok ? "an attribute name"
                                     : "@User., @Device. or @Resource. "
                                       "attribute, or a value");
    p->emit8(T_LOCAL);
    // A simple name is pure ASCII, so its size is known beforehand: two bytes for each character.
    p->emit32((uint32_t)(2 * k));
    for (size_t j = 0; j < k; j++)
        p->emit_utf16((unsigned char)p->s[at + j]);
    p->i += k;
    return !p->failed;
}

static bool parse_integer(Parser *p) {
    const size_t at = p->i;
    // The defaults are "no sign" and decimal. Both are stored with the value so that the number
    // can be printed as it was written.
    uint8_t sign = 3, base = 2;
    if (p->peek() == '+' || p->peek() == '-') {
        sign = p->peek() == '+' ? 1 : 2;
        p->i++;
    }
    unsigned radix = 10;
    if (p->peek() == '0' && (p->peek(1) == 'x' || p->peek(1) == 'X')) {
        radix = 16, base = 3;
        p->i += 2;
    } else if (p->peek() == '0' && p->peek(1) >= '0' && p->peek(1) <= '9') {
        // A 0 followed by a digit means octal, so 010 is 8. A lone 0 stays decimal.
        radix = 8, base = 1;
        p->i++;
    }
    const size_t digits_at = p->i;
    uint64_t mag = 0;
    bool over = false;
    for (;;) {
        const int d = hex_digit(p->peek());
        if (d < 0 || (unsigned)d >= radix) {
            // Without this, 09 would end after the 0 and the 9 would be reported as something
            // other than a bad digit.
            if (d >= 0 && radix == 8 && d < 10)
                return p->fail(p->i, "an octal digit");
            break;
        }
        // Tests before multiplying. After an overflow mag is meaningless, but the loop runs on so
        // the cursor passes all the digits and the error covers the whole number.
        if (mag > (UINT64_MAX - (unsigned)d) / radix)
            over = true;
        mag = mag * radix + (unsigned)d;
        p->i++;
    }
    if (p->i == digits_at)
        return p->fail(p->i, "digits");
    // The negative side reaches one further: -9223372036854775808 is accepted, and the same digits
    // without the minus are not.
    if (over || mag > (sign == 2 ? 0x8000000000000000ull
                                 : 0x7fffffffffffffffull))
        return p->fail(at, "an integer in -2^63..2^63-1");
    const uint64_t v = sign == 2 ? 0 - mag : mag;
    // The 64-bit code is used whatever the size of the number, so a token is 11 bytes: code,
    // value, sign and base.
    p->emit8(T_INT64);
    uint8_t b[10];
    for (int k = 0; k < 8; k++)
        b[k] = (uint8_t)(v >> (8 * k));
    b[8] = sign;
    b[9] = base;
    return p->emit(b, 10);
}

static bool parse_string(Parser *p) {
    const size_t at = p->i++;
    p->emit8(T_STRING);
    const size_t len_at = p->len;
    p->emit32(0);
    const size_t start = p->len;
    // There is no escape inside a string: the next quotation mark ends it.
    while (!p->at_end() && p->peek() != '"') {
        uint32_t cp;
        const size_t k = utf8_next(p->s, p->n, p->i, &cp);
        if (k == 0 || cp == 0)
            return p->fail(p->i, "UTF-8 text without NUL");
        p->emit_utf16(cp);
        p->i += k;
    }
    // Reported at the opening quotation mark, since the end of the text says little about where
    // the string began.
    if (p->at_end())
        return p->fail(at, "'\"' to close the string");
    p->i++;
    p->patch32(len_at, (uint32_t)(p->len - start));
    return !p->failed;
}

/* '#' and hex digits, each further '#' a 0, odd counts led by a 0. */
static bool parse_octets(Parser *p) {
    p->i++;
    const size_t start = p->i;
    while (p->peek() == '#' || hex_digit(p->peek()) >= 0)
        p->i++;
    const size_t count = p->i - start;
    p->emit8(T_OCTETS);
    p->emit32((uint32_t)((count + 1) / 2));
    // Starting k at 1 for an odd count makes the first digit a low half, with hi still 0. #abc has
    // three digits and gives two bytes, 0a and bc.
    size_t k = count & 1 ? 1 : 0; /* digits counted with the leading 0 */
    int hi = 0;
    for (size_t j = 0; j < count; j++, k++) {
        const char c = p->s[start + j];
        const int d = c == '#' ? 0 : hex_digit(c);
        if (k & 1)
            p->emit8((uint8_t)(hi << 4 | d));
        else
            hi = d;
    }
    return !p->failed;
}

// Called only after "SID(" has matched, which makes the step of four valid. The SID is stored in
// binary form.
static bool parse_sid_literal(Parser *p) {
    p->i += 4; /* SID( */
    p->ws();
    struct dom_sid sid;
    struct text_error e;
    const size_t used =
        sddl_sid_parse_prefix(p->s + p->i, p->n - p->i, p->domain, &sid, &e);
    // e.position counts from where the SID parser started, so the cursor is added to place it in
    // the whole text.
    if (used == 0)
        return p->fail(p->i + e.position, e.expected);
    p->i += used;
    p->ws();
    if (p->peek() != ')')
        return p->fail(p->i, "')' to close SID(");
    p->i++;
    uint8_t b[DOM_SID_MAX_BYTES];
    const size_t size = dom_sid_to_bytes(&sid, b);
    p->emit8(T_SID);
    p->emit32((uint32_t)size);
    return p->emit(b, size);
}

/* A value: integer, string, octets, or (sids) SID(...). */
static bool parse_value(Parser *p, bool sids) {
    // The first character decides the form, so no alternative has to be tried and undone.
    const char c = p->peek();
    if (c == '"')
        return parse_string(p);
    if (c == '#')
        return parse_octets(p);
    if (c == '+' || c == '-' || (c >= '0' && c <= '9'))
        return parse_integer(p);
    if (sids && p->lit("SID("))
        return parse_sid_literal(p);
    return p->fail(p->i, sids ? "a value: integer, \"string\", #octets or "
                                "SID(...)"
                              : "a value: integer, \"string\" or #octets");
}

/* value / "{" value *("," value) "}"; only_sids for Member_of. */
static bool parse_values(Parser *p, bool sids, bool only_sids) {
    // Without a brace the value stands alone and no composite is emitted; the evaluator treats it
    // as a list of one.
    if (p->peek() != '{')
        return only_sids ? (p->lit("SID(")
                                ? parse_sid_literal(p)
                                : p->fail(p->i, "'{' or SID(...)"))
                         : parse_value(p, sids);
    p->i++;
    p->emit8(T_COMPOSITE);
    const size_t len_at = p->len;
    // The length patched in below counts bytes, not elements; decode does the counting.
    p->emit32(0);
    const size_t start = p->len;
    p->ws();
    for (;;) {
        // Also refuses an empty pair of braces. On the other path parse_value refuses it, so a
        // composite made from text has at least one element.
        if (only_sids && !p->lit("SID("))
            return p->fail(p->i, "SID(...)");
        // Refused here for a clearer message. decode likewise accepts nothing but plain literals
        // in a composite.
        if (p->peek() == '{' || p->peek() == '@')
            return p->fail(p->i, "a value: no attribute or {...} inside "
                                 "{...}");
        if (!(only_sids ? parse_sid_literal(p) : parse_value(p, sids)))
            return false;
        p->ws();
        if (p->peek() == '}')
            break;
        if (p->peek() != ',')
            return p->fail(p->i, "',' or '}'");
        p->i++;
        p->ws();
    }
    p->i++;
    p->patch32(len_at, (uint32_t)(p->len - start));
    return !p->failed;
}

static bool parse_expr(Parser *p, unsigned depth);

/* The relational operator after an attribute, or 0. */
static uint8_t relational_at(Parser *p) {
    // The two-character operators must come before < and >, since lit matches a prefix and "<="
    // would otherwise be taken as "<" followed by a stray "=".
    static const Keyword symbols[] = {{T_EQ, "=="}, {T_NE, "!="},
                                      {T_LE, "<="}, {T_GE, ">="},
                                      {T_LT, "<"},  {T_GT, ">"}};
    for (const Keyword &k : symbols) {
        if (p->lit(k.text)) {
            p->i += strlen(k.text);
            return k.code;
        }
    }
    const size_t k = word_length(p);
    const uint8_t code = word_keyword(p, k);
    // Member_of, Exists and other words that are not binary operators give 0, leaving the cursor
    // where it was.
    if (kind_of(code) == Kind::relational) {
        p->i += k;
        return code;
    }
    return 0;
}

// Operands are emitted before their operator, which gives the postfix order directly: a == 1
// becomes a, 1, ==.
static bool parse_term(Parser *p) {
    const size_t at = p->i;
    const size_t k = word_length(p);
    const uint8_t kw = k ? word_keyword(p, k) : 0;
    if (kind_of(kw) == Kind::unary_rel) {
        p->i += k;
        p->ws();
        if (!parse_values(p, true, true))
            return false;
        return p->emit8(kw);
    }
    if (kind_of(kw) == Kind::exists) {
        p->i += k;
        p->ws();
        if (!parse_attr(p, true))
            return false;
        return p->emit8(kw);
    }
    const char c = p->peek();
    // The evaluator also refuses a literal on the left, so such a condition is rejected when
    // written and not when used.
    if (c == '"' || c == '#' || c == '+' || c == '-' || c == '{' ||
        (c >= '0' && c <= '9') || p->lit("SID("))
        return p->fail(at, "an attribute: a literal stands only right of an "
                           "operator");
    // kw can still be a binary operator such as Contains here, which cannot begin a term.
    if (kw != 0 || (c != '@' && k == 0))
        return p->fail(at, "a term: an attribute, Exists, Not_Exists, a "
                           "Member_of keyword, '(' or '!'");
    if (!parse_attr(p, true))
        return false;
    const size_t before = p->i;
    p->ws();
    const uint8_t op = relational_at(p);
    if (op == 0) {
        // The look-ahead skipped white space, so the cursor returns to the end of the attribute;
        // the callers skip it themselves.
        p->i = before;
        return true; /* the attribute alone: tested for non-zero */
    }
    p->ws();
    // An ordering compares one value with one value, and SIDs have no order, so braces and
    // SID(...) are kept out of its right side. An attribute is still allowed.
    const bool ordering = op >= T_LT && op <= T_GE;
    if (p->peek() == '@') {
        if (!parse_attr(p, false))
            return false;
    } else if (ordering) {
        if (p->peek() == '{')
            return p->fail(p->i, "one value: no {...} after an ordering");
        if (!parse_value(p, false))
            return false;
    } else if (!parse_values(p, true, false)) {
        return false;
    }
    return p->emit8(op);
}

/* '!'s are counted, not recursed into: only parentheses nest. */
static bool parse_factor(Parser *p, unsigned depth) {
    size_t nots = 0;
    // "!=" is not a negation followed by "=", hence the second test.
    for (p->ws(); p->peek() == '!' && p->peek(1) != '='; p->ws()) {
        nots++;
        p->i++;
    }
    if (p->peek() == '(') {
        // Parentheses are the only way back into parse_expr, so this limit also bounds the
        // recursion.
        if (depth >= SECURITY_CONDITION_MAX_NESTING)
            return p->fail(p->i, "parentheses nested at most 256 deep");
        p->i++;
        if (!parse_expr(p, depth + 1))
            return false;
        p->ws();
        if (p->peek() != ')')
            return p->fail(p->i, "')', '&&' or '||'");
        p->i++;
    } else if (!parse_term(p)) {
        return false;
    }
    // Emitted after the operand, because the stream is postfix. The negation covers the whole
    // term: !a == 1 gives a, 1, ==, ! and means !(a == 1).
    for (; nots != 0; nots--)
        if (!p->emit8(T_NOT))
            return false;
    return true;
}

// Emitting && right after each further factor groups to the left: a && b && c becomes a, b, &&, c,
// &&.
static bool parse_and(Parser *p, unsigned depth) {
    if (!parse_factor(p, depth))
        return false;
    for (;;) {
        const size_t before = p->i;
        p->ws();
        if (!p->lit("&&")) {
            p->i = before;
            return true;
        }
        p->i += 2;
        if (!parse_factor(p, depth) || !p->emit8(T_AND))
            return false;
    }
}

// Calls parse_and for its operands, so && binds tighter: a || b && c becomes a, b, c, &&, ||.
static bool parse_expr(Parser *p, unsigned depth) {
    if (!parse_and(p, depth))
        return false;
    for (;;) {
        const size_t before = p->i;
        p->ws();
        if (!p->lit("||")) {
            p->i = before;
            return true;
        }
        p->i += 2;
        if (!parse_and(p, depth) || !p->emit8(T_OR))
            return false;
    }
}

/* 1 when compiled data prints as text that parses back, 0 when it
 * would nest too deep, -1 when memory runs out. */
static int printable(const uint8_t *d, size_t n) {
    Decoded dec;
    const char *why;
    // A NULL reason means memory; any other reason counts as not printable.
    if (!decode_all(d, n, &dec, &why))
        return why == nullptr ? -1 : 0;
    // One block for four arrays of count entries: left, right, roots and depth.
    auto *left = static_cast<size_t *>(memtree_array(
        dec.tokens, sizeof(size_t), 4 * dec.count + 1, "conditional tree"));
    if (left == nullptr)
        return -1;
    size_t *right = left + dec.count, *roots = right + dec.count,
           *depth = roots + dec.count;
    const size_t root = build_tree(dec.tokens, dec.count, left, right, roots);
    if (root == SIZE_MAX)
        return 0;
    // The comparison yields 1 or 0, the first two results described above.
    return printed_depth(dec.tokens, dec.count, root, left, right, depth) <=
           SECURITY_CONDITION_MAX_NESTING;
}

// On success *pos moves past what was read and out owns a copy under mem_ctx; on failure both stay
// untouched. With field set the condition must stand in parentheses and text may follow it;
// without it the whole rest of the text must be the condition.
enum sddl_result security_condition_parse(void *mem_ctx, const char *s,
                                          size_t n, size_t *pos, bool field,
                                          const struct dom_sid *domain,
                                          DATA_BLOB *out,
                                          struct text_error *err) {
    Parser p = {s, n, *pos, domain, err};
    p.emit("artx", 4);
    bool ok;
    if (field) {
        p.ws();
        ok = p.peek() == '(' ? true : p.fail(p.i, "'(' to open the condition");
        if (ok) {
            p.i++;
            // Depth starts at 1 because the field's own parenthesis counts towards the limit; the
            // other form starts at 0.
            ok = parse_expr(&p, 1);
            p.ws();
            if (ok && p.peek() != ')')
                ok = p.fail(p.i, "')', '&&' or '||'");
            // Steps over the closing parenthesis. After a failure this does no harm, since *pos is
            // written on success only.
            p.i++;
        }
    } else {
        ok = parse_expr(&p, 0);
        p.ws();
        if (ok && !p.at_end())
            ok = p.fail(p.i, "'&&', '||' or the end of the condition");
    }
    // Zero bytes pad the stream to a multiple of four, the alignment an ACE size needs, and decode
    // takes the first of them as the end.
    while (ok && p.len % 4 != 0)
        ok = p.emit8(0);
    if (ok) {
        // The parser does not count "!" as nesting, but each one prints as "!(". With 256 of them
        // before a name the text would nest 257 deep and could not be parsed again, so it is
        // refused here.
        const int nesting = printable(p.buf, p.len);
        if (nesting < 0)
            ok = false, p.no_memory = true;
        else if (nesting == 0)
            ok = p.fail(*pos, "a condition whose text nests at most 256 "
                              "parentheses as it is written back");
    }
    enum sddl_result r = ok ? SDDL_OK : p.no_memory ? SDDL_NO_MEMORY
                                                    : SDDL_SYNTAX;
    if (r == SDDL_OK) {
        // The parser's buffer has spare capacity, so the result is copied into a block of the
        // exact size.
        out->data = static_cast<uint8_t *>(
            memtree_named_const(mem_ctx, p.len, "DATA_BLOB: condition"));
        if (out->data == nullptr) {
            r = SDDL_NO_MEMORY;
        } else {
            memcpy(out->data, p.buf, p.len);
            out->length = p.len;
            *pos = p.i;
        }
    }
    if (p.buf != nullptr)
        memtree_free(p.buf, COND_LOC);
    return r;
}

/* ------------------------------------------------------------------ */
/* Resource attributes                                                */
/* ------------------------------------------------------------------ */

/* The UTF-16 string at body[off..): up to its 00 00 or the end. */
static bool ra_string(const DATA_BLOB *b, uint32_t off, const uint8_t **p,
                      size_t *len) {
    // An offset equal to the length is allowed and gives an empty string.
    if (off > b->length)
        return false;
    size_t k = 0;
    // Steps by whole code units and stops before an incomplete one, so the length is even and the
    // terminator is not part of it.
    while (off + k + 1 < b->length && le16(b->data + off + k) != 0)
        k += 2;
    *p = b->data + off;
    *len = k;
    return true;
}

static bool known_value_type(uint16_t t) {
    return t == CLAIM_TYPE_INT64 || t == CLAIM_TYPE_UINT64 ||
           t == CLAIM_TYPE_STRING || t == CLAIM_TYPE_SID ||
           t == CLAIM_TYPE_BOOLEAN || t == CLAIM_TYPE_OCTET_STRING;
}

// On success the name and the data of string, SID and octet values point into body, and only the
// values array is allocated. *why is set ahead of each check, so a plain return carries the right
// reason; NULL means that memory ran out.
bool security_resource_attribute_decode(void *mem_ctx, const DATA_BLOB *body,
                                        struct security_claim *out,
                                        const char **why) {
    *out = {};
    const uint8_t *d = body->data;
    const size_t n = body->length;
    *why = "it is shorter than its header";
    if (n < 16 || d == nullptr)
        return false;
    const uint32_t count = le32(d + 12);
    *why = "its value offsets run past its end";
    // Dividing the space left after the 16-byte header avoids multiplying a count taken from the
    // input, which could overflow.
    if (count > (n - 16) / 4)
        return false;
    *why = "its name lies outside it";
    // The name is read before the type and the values, and it stays in out when those fail.
    // find_resource uses this to tell an attribute with a bad value from one without a readable
    // name.
    if (!ra_string(body, le32(d), &out->name, &out->name_length))
        return false;
    out->value_type = le16(d + 4);
    out->flags = le32(d + 8);
    if (!known_value_type(out->value_type)) {
        *why = SECURITY_RA_UNKNOWN_TYPE;
        return false;
    }
    auto *v = static_cast<struct security_claim_value *>(memtree_array(
        mem_ctx, sizeof(struct security_claim_value), count ? count : 1,
        "resource attribute values"));
    *why = nullptr;
    if (v == nullptr)
        return false;
    *why = "a value lies outside it";
    for (uint32_t k = 0; k < count; k++) {
        const uint32_t off = le32(d + 16 + 4 * k);
        switch (out->value_type) {
        case CLAIM_TYPE_STRING:
            if (!ra_string(body, off, &v[k].data, &v[k].length)) {
                memtree_free(v, COND_LOC);
                return false;
            }
            break;
        case CLAIM_TYPE_SID:
        case CLAIM_TYPE_OCTET_STRING:
            // Each test guards the next: the offset lies inside, four bytes are there for the
            // length, and that length fits in the rest.
            if (off > n || n - off < 4 || le32(d + off) > n - off - 4 ||
                (out->value_type == CLAIM_TYPE_SID &&
                 !sid_bytes_ok(d + off + 4, le32(d + off)))) {
                memtree_free(v, COND_LOC);
                return false;
            }
            v[k].data = d + off + 4;
            v[k].length = le32(d + off);
            break;
        // Integers and booleans alike take eight bytes.
        default:
            if (off > n || n - off < 8) {
                memtree_free(v, COND_LOC);
                return false;
            }
            v[k].number = le64(d + off);
        }
    }
    // Stored only after the last value has passed, so a failed decode leaves values NULL and its
    // array already freed.
    out->values = v;
    out->num_values = count;
    *why = nullptr;
    return true;
}

bool security_resource_attribute_encode(void *mem_ctx,
                                        const struct security_claim *c,
                                        DATA_BLOB *out) {
    // The bound on the count keeps the offset table at 65532 bytes or less.
    if (!known_value_type(c->value_type) || c->num_values > 0x3fff)
        return false;
    size_t size = 16 + 4 * c->num_values + c->name_length + 2;
    for (size_t k = 0; k < c->num_values; k++) {
        switch (c->value_type) {
        case CLAIM_TYPE_STRING:
            size += c->values[k].length + 2;
            break;
        case CLAIM_TYPE_SID:
        case CLAIM_TYPE_OCTET_STRING:
            size += 4 + c->values[k].length;
            break;
        default:
            size += 8;
        }
        // Tested after each value, so the sum is stopped soon after it leaves the 16-bit range.
        if (size > 0xffff)
            return false;
    }
    // Rounds up to a multiple of four. That can itself pass the limit, as 65535 becomes 65536,
    // hence the second test.
    size = (size + 3) & ~(size_t)3;
    if (size > 0xffff)
        return false;
    // The block starts out zero, so terminators and padding need no writes: the code below just
    // steps over them.
    auto *d = static_cast<uint8_t *>(
        memtree_zero(mem_ctx, size, "DATA_BLOB: resource attribute"));
    if (d == nullptr)
        return false;
    auto put32 = [d](size_t at, uint64_t v) {
        ndr_put_le(d + at, (uint32_t)v); /* the low half */
    };
    // Data begins behind the offset table. For the name "A" and one integer the name is at 20, its
    // terminator at 22, the value at 24, and the size is 32.
    size_t at = 16 + 4 * c->num_values;
    put32(0, at);
    d[4] = (uint8_t)c->value_type;
    d[5] = (uint8_t)(c->value_type >> 8);
    put32(8, c->flags);
    put32(12, c->num_values);
    if (c->name_length != 0)
        memcpy(d + at, c->name, c->name_length);
    at += c->name_length + 2;
    for (size_t k = 0; k < c->num_values; k++) {
        const struct security_claim_value &v = c->values[k];
        put32(16 + 4 * k, at);
        switch (c->value_type) {
        case CLAIM_TYPE_STRING:
            if (v.length != 0)
                memcpy(d + at, v.data, v.length);
            at += v.length + 2;
            break;
        case CLAIM_TYPE_SID:
        case CLAIM_TYPE_OCTET_STRING:
            put32(at, v.length);
            if (v.length != 0)
                memcpy(d + at + 4, v.data, v.length);
            at += 4 + v.length;
            break;
        default:
            // Two 32-bit writes make one 64-bit value, the low half first, as le64 reads it.
            put32(at, v.number);
            put32(at + 4, v.number >> 32);
            at += 8;
        }
    }
    out->data = d;
    out->length = size;
    return true;
}

// The order does not matter: both the printer and the parser search the table.
static const struct {
    char code[3];
    uint16_t type;
} ra_types[] = {
    {"TI", CLAIM_TYPE_INT64},   {"TU", CLAIM_TYPE_UINT64},
    {"TS", CLAIM_TYPE_STRING},  {"TD", CLAIM_TYPE_SID},
    {"TX", CLAIM_TYPE_OCTET_STRING}, {"TB", CLAIM_TYPE_BOOLEAN},
};

// Returns NULL with *why as security_resource_attribute_decode leaves it, or with the reason or
// the NULL that take gives.
char *security_resource_attribute_format(void *mem_ctx, const DATA_BLOB *body,
                                         const char **why) {
    struct security_claim c;
    if (!security_resource_attribute_decode(nullptr, body, &c, why))
        return nullptr;
    Out o{mem_ctx};
    o.puts("(\"");
    // The name is escaped like a prefixed attribute name, so a quotation mark in it becomes %0022
    // and cannot end the quoted text.
    put_pname(&o, c.name, c.name_length);
    o.puts("\",");
    for (const auto &t : ra_types)
        if (t.type == c.value_type)
            o.puts(t.code);
    char b[DOM_SID_STR_SIZE];
    o.put(b, (size_t)snprintf(b, sizeof b, ",0x%x", c.flags));
    for (size_t k = 0; k < c.num_values; k++) {
        const struct security_claim_value &v = c.values[k];
        o.putc(',');
        switch (c.value_type) {
        case CLAIM_TYPE_INT64:
            o.put(b, (size_t)snprintf(b, sizeof b, "%lld",
                                      (long long)(int64_t)v.number));
            break;
        case CLAIM_TYPE_UINT64:
            o.put(b, (size_t)snprintf(b, sizeof b, "%llu",
                                      (unsigned long long)v.number));
            break;
        case CLAIM_TYPE_BOOLEAN:
            o.putc(v.number != 0 ? '1' : '0');
            break;
        case CLAIM_TYPE_STRING:
            o.putc('"');
            put_utf16(&o, v.data, v.length);
            o.putc('"');
            break;
        case CLAIM_TYPE_SID: {
            struct dom_sid sid;
            dom_sid_from_bytes(v.data, v.length, &sid);
            o.put(b, dom_sid_string(&sid, b));
            break;
        }
        default:
            o.putc('#');
            for (size_t j = 0; j < v.length; j++)
                o.put(b, (size_t)snprintf(b, sizeof b, "%02x", v.data[j]));
        }
    }
    o.putc(')');
    // The values were decoded without a parent context, so nothing else frees them. The text no
    // longer needs them at this point.
    if (c.values != nullptr)
        memtree_free(const_cast<struct security_claim_value *>(c.values),
                     COND_LOC);
    return o.take(why);
}

/* Parse into a token stream, then move it into an RA body: the tokens
 * hold the name and values in the forms the claim takes. */
enum sddl_result security_resource_attribute_parse(
    void *mem_ctx, const char *s, size_t n, size_t *pos,
    const struct dom_sid *domain, DATA_BLOB *out, struct text_error *err) {
    // No white space is skipped between the parts. ok carries the outcome along, and each later
    // part is guarded by it, so the first failure passes through to the end.
    Parser p = {s, n, *pos, domain, err};
    struct security_claim c = {};
    struct security_claim_value *values = nullptr;
    size_t cap = 0;
    /* Each value's bytes are in p.buf; offsets are kept in data until the
     * buffer stops moving. */
    size_t name_at = 0;
    bool ok = p.peek() == '(' || p.fail(p.i, "'(' to open the attribute");
    if (ok) {
        p.i++;
        ok = p.peek() == '"' || p.fail(p.i, "'\"' to open the name");
    }
    if (ok) {
        /* The name: a quoted @Prefixed-style name. */
        p.i++;
        name_at = p.len;
        while (ok && !p.at_end() && p.peek() != '"') {
            if (p.peek() == '%') {
                int v = 0;
                for (int k = 1; k <= 4 && ok; k++) {
                    const int h = hex_digit(p.peek(k));
                    ok = h >= 0 || p.fail(p.i, "%XXXX with four hex digits");
                    v = v << 4 | h;
                }
                ok = ok && (v != 0 || p.fail(p.i, "a character, not %0000"));
                ok = ok && p.emit_utf16((uint32_t)v);
                // May run past the end after a failed escape; ok is false by then, and peek and
                // at_end allow for it.
                p.i += 5;
                continue;
            }
            uint32_t cp;
            const size_t k = utf8_next(p.s, p.n, p.i, &cp);
            ok = (k != 0 && cp != 0) || p.fail(p.i, "UTF-8 text");
            ok = ok && p.emit_utf16(cp);
            p.i += k;
        }
        ok = ok && (p.peek() == '"' || p.fail(p.i, "'\"' to close the name"));
        // The length is in bytes. The name sits in the buffer without a token code or length in
        // front.
        c.name_length = p.len - name_at;
        p.i++;
    }
    ok = ok && (p.peek() == ',' || p.fail(p.i, "',' after the name"));
    if (ok) {
        p.i++;
        ok = false;
        for (const auto &t : ra_types) {
            // Unlike the keywords of a condition, the type letters must be capitals.
            if (p.peek() == t.code[0] && p.peek(1) == t.code[1]) {
                c.value_type = t.type;
                ok = true;
            }
        }
        if (!ok)
            p.fail(p.i, "a type: TI, TU, TS, TD, TX or TB");
        p.i += 2;
    }
    ok = ok && (p.peek() == ',' || p.fail(p.i, "',' after the type"));
    if (ok) {
        p.i++;
        const size_t at = p.i;
        uint64_t v = 0;
        unsigned radix = 10;
        if (p.peek() == '0' && (p.peek(1) == 'x' || p.peek(1) == 'X')) {
            radix = 16;
            p.i += 2;
        }
        const size_t digits = p.i;
        // The test on v stops the loop as soon as the number passes 32 bits, long before 64 bits
        // could overflow: 0x100000000 ends the loop at 2^32 and is refused.
        while (hex_digit(p.peek()) >= 0 &&
               (unsigned)hex_digit(p.peek()) < radix && v <= 0xffffffff) {
            v = v * radix + (unsigned)hex_digit(p.peek());
            p.i++;
        }
        ok = (p.i != digits && v <= 0xffffffff) ||
             p.fail(at, "flags: a number below 2^32");
        c.flags = (uint32_t)v;
    }
    while (ok && p.peek() == ',') {
        p.i++;
        // Growing may move the array, so the reference to the new element is taken only
        // afterwards.
        if (c.num_values == cap &&
            !ndr_grow(nullptr, "resource attribute values", 8, &values, &cap,
                      c.num_values + 1)) {
            p.no_memory = true;
            ok = p.fail(p.i, "memory");
            break;
        }
        struct security_claim_value &v = values[c.num_values++];
        v = {};
        // before marks where this value's bytes start in the buffer; the payload offsets below are
        // counted from it.
        const size_t at = p.i, before = p.len;
        switch (c.value_type) {
        case CLAIM_TYPE_INT64:
        case CLAIM_TYPE_UINT64: {
            if (c.value_type == CLAIM_TYPE_UINT64 &&
                (p.peek() == '-' || p.peek() == '+')) {
                ok = p.fail(at, "an integer without sign");
                break;
            }
            /* Unsigned values reach 2^64-1: read them here. */
            if (c.value_type == CLAIM_TYPE_UINT64) {
                uint64_t m = 0;
                unsigned radix = 10;
                if (p.peek() == '0' && (p.peek(1) == 'x' || p.peek(1) == 'X'))
                    radix = 16, p.i += 2;
                else if (p.peek() == '0' && hex_digit(p.peek(1)) >= 0 &&
                         hex_digit(p.peek(1)) < 10)
                    radix = 8, p.i++;
                const size_t d0 = p.i;
                bool over = false;
                int h;
                while ((h = hex_digit(p.peek())) >= 0 && (unsigned)h < radix) {
                    over |= m > (UINT64_MAX - (unsigned)h) / radix;
                    m = m * radix + (unsigned)h;
                    p.i++;
                }
                ok = (p.i != d0 && !over) ||
                     p.fail(at, "an integer in 0..2^64-1");
                v.number = m;
                break;
            }
            ok = parse_integer(&p);
            // The token is one code byte and then the value, so the number is read at before + 1.
            // Setting the length back afterwards discards the token, since numbers are kept in the
            // claim itself.
            if (ok)
                v.number = le64(p.buf + before + 1);
            p.len = before;
            break;
        }
        case CLAIM_TYPE_BOOLEAN:
            ok = (p.peek() == '0' || p.peek() == '1') ||
                 p.fail(at, "0 or 1");
            v.number = p.peek() == '1';
            p.i++;
            break;
        case CLAIM_TYPE_STRING:
            ok = (p.peek() == '"' || p.fail(at, "a \"string\"")) &&
                 parse_string(&p);
            // Five bytes precede the text: the code and its 32-bit length. An offset is stored
            // because a later value may move the buffer.
            v.number = before + 5; /* where its UTF-16 begins */
            v.length = p.len - before - 5;
            break;
        case CLAIM_TYPE_OCTET_STRING:
            ok = (p.peek() == '#' || p.fail(at, "#octets")) &&
                 parse_octets(&p);
            v.number = before + 5;
            v.length = p.len - before - 5;
            break;
        default: { /* SID */
            struct dom_sid sid;
            struct text_error e;
            const size_t used = sddl_sid_parse_prefix(p.s + p.i, p.n - p.i,
                                                      p.domain, &sid, &e);
            ok = used != 0 || p.fail(p.i + e.position, e.expected);
            if (!ok)
                break;
            p.i += used;
            p.emit8(0);
            uint8_t b[DOM_SID_MAX_BYTES];
            p.emit(b, dom_sid_to_bytes(&sid, b));
            // One byte was emitted in front of the SID, so it starts at before + 1, not at + 5 as
            // for the token forms.
            v.number = before + 1;
            v.length = p.len - before - 1;
            ok = !p.failed;
        }
        }
    }
    ok = ok && (p.peek() == ')' ||
                p.fail(p.i, "',' and a value, or ')' to close"));
    enum sddl_result r = ok ? SDDL_OK : p.no_memory ? SDDL_NO_MEMORY
                                                    : SDDL_SYNTAX;
    if (r == SDDL_OK) {
        p.i++;
        c.name = p.buf + name_at;
        // Nothing is appended any more, so the offsets held in number can now become pointers.
        for (size_t k = 0; k < c.num_values; k++) {
            if (c.value_type != CLAIM_TYPE_INT64 &&
                c.value_type != CLAIM_TYPE_UINT64 &&
                c.value_type != CLAIM_TYPE_BOOLEAN) {
                values[k].data = p.buf + values[k].number;
                values[k].number = 0;
            }
        }
        c.values = values;
        if (!security_resource_attribute_encode(mem_ctx, &c, out))
            r = SDDL_NO_MEMORY;
        else
            *pos = p.i;
    }
    if (values != nullptr)
        memtree_free(values, COND_LOC);
    if (p.buf != nullptr)
        memtree_free(p.buf, COND_LOC);
    return r;
}

/* ------------------------------------------------------------------ */
/* Evaluation                                                         */
/* ------------------------------------------------------------------ */

namespace {
// null is an attribute that was not found. It is no error: it makes a comparison unknown and is
// what Exists tests for.
enum class Item : uint8_t { result, literal, claim, null };

// An entry of the evaluation stack. A literal is kept as an index into the tokens, so a composite
// reaches its operator with its elements in place.
struct Operand {
    Item kind;
    enum security_condition result;
    size_t token;                        /* literal */
    const struct security_claim *claim;  /* claim */
};

/// A value of a list to compare, in one of the comparable forms.
enum class Cls : uint8_t { number, boolean, integer_literal, string, octets,
                           sid, bad };

// Sign and magnitude are kept apart so that signed and unsigned claims compare over their whole
// range: 2^63 as an unsigned value does not turn into a negative number.
struct Value {
    Cls cls;
    bool negative;
    uint64_t magnitude;
    const uint8_t *data;
    size_t length;
};

/// One side of a binary relational operator: a claim's values or a
/// literal's (one token or a composite's elements).
struct Side {
    // When claim is NULL, tokens and count describe the side; otherwise the claim's own values do.
    const struct security_claim *claim;
    const Token *tokens; /* literal: the first value */
    size_t count;
};

// The inputs of one evaluation and a cache of resource attributes. ra and ra_state have one entry
// for each ACE of the SACL and share its indices.
struct Eval {
    const struct security_descriptor *sd;
    const struct security_token *token;
    const struct security_claims *claims;
    const struct security_ace *ace;
    /* Resource attributes of the SACL, decoded when first named. */
    struct security_claim *ra;
    uint8_t *ra_state; /* 0 not read, 1 read, 2 unreadable name, 3 bad */
    size_t num_ra;
    bool no_memory;
};
} // namespace

// Signed and unsigned integers share a class, so a claim of one type can be compared with a claim
// of the other.
static Cls claim_class(uint16_t type) {
    switch (type) {
    case CLAIM_TYPE_INT64:
    case CLAIM_TYPE_UINT64:
        return Cls::number;
    case CLAIM_TYPE_BOOLEAN:
        return Cls::boolean;
    case CLAIM_TYPE_STRING:
        return Cls::string;
    case CLAIM_TYPE_OCTET_STRING:
        return Cls::octets;
    case CLAIM_TYPE_SID:
        return Cls::sid;
    default:
        return Cls::bad;
    }
}

static Value side_value(const Side &s, size_t k) {
    Value v = {};
    if (s.claim != nullptr) {
        const struct security_claim_value &cv = s.claim->values[k];
        v.cls = claim_class(s.claim->value_type);
        v.data = cv.data;
        v.length = cv.length;
        if (s.claim->value_type == CLAIM_TYPE_INT64) {
            v.negative = (int64_t)cv.number < 0;
            // The negation is unsigned, so the smallest signed value correctly gives the magnitude
            // 2^63.
            v.magnitude = v.negative ? 0 - cv.number : cv.number;
        } else if (s.claim->value_type == CLAIM_TYPE_BOOLEAN) {
            v.magnitude = cv.number != 0;
        } else {
            v.magnitude = cv.number;
        }
        return v;
    }
    const Token &t = s.tokens[k];
    v.data = t.data;
    v.length = t.length;
    if (is_integer(t.code)) {
        /* The sign byte decides; the field gives the magnitude. */
        v.cls = Cls::integer_literal;
        v.magnitude = (int64_t)t.value < 0 ? 0 - t.value : t.value;
        // Zero is never negative, so -0 in a condition equals 0.
        v.negative = t.sign == 2 && v.magnitude != 0;
    } else {
        v.cls = t.code == T_STRING   ? Cls::string
                : t.code == T_OCTETS ? Cls::octets
                : t.code == T_SID    ? Cls::sid
                                     : Cls::bad;
    }
    return v;
}

/* Lower case of a UTF-16 code unit (ours: ASCII, Latin-1, Latin
 * Extended-A, Greek and Cyrillic capitals). */
static uint16_t fold(uint16_t u) {
    // 0xD7 is the multiplication sign, which sits among the capitals but has no lower case.
    if ((u >= 'A' && u <= 'Z') || (u >= 0xc0 && u <= 0xde && u != 0xd7))
        return (uint16_t)(u + 0x20);
    // Must come before the range below, where the parity rule would turn 0x178 into 0x179.
    if (u == 0x178)
        return 0xff;
    if (u >= 0x100 && u <= 0x17f && u != 0x130 && u != 0x131 && u != 0x138 &&
        u != 0x149 && u != 0x17f) {
        // Capitals are even in most of this block but odd in two stretches: 0x100 folds to 0x101,
        // while 0x139 folds to 0x13A.
        const bool odd_upper = (u >= 0x139 && u <= 0x148) ||
                               (u >= 0x179 && u <= 0x17e);
        if ((u & 1) == (odd_upper ? 1 : 0))
            return (uint16_t)(u + 1);
        return u;
    }
    if ((u >= 0x391 && u <= 0x3a9 && u != 0x3a2) ||
        (u >= 0x410 && u <= 0x42f))
        return (uint16_t)(u + 0x20);
    if (u >= 0x400 && u <= 0x40f)
        return (uint16_t)(u + 0x50);
    return u;
}

/* <0, 0, >0: the order of 2.4.4.17.6; strings folded unless `exact`. */
static int compare(const Value &a, const Value &b, bool exact) {
    // Only a's class is looked at, so the callers must have established through compatible that
    // the two belong together.
    switch (a.cls) {
    case Cls::number:
    case Cls::boolean:
    case Cls::integer_literal: {
        if (a.negative != b.negative)
            return a.negative ? -1 : 1;
        const int m = a.magnitude < b.magnitude   ? -1
                      : a.magnitude > b.magnitude ? 1
                                                  : 0;
        // Among negative numbers the larger magnitude is the smaller value: -5 against -3 gives m
        // = 1 and the result -1.
        return a.negative ? -m : m;
    }
    case Cls::string: {
        const size_t n = a.length < b.length ? a.length : b.length;
        for (size_t i = 0; i + 1 < n; i += 2) {
            uint16_t x = le16(a.data + i), y = le16(b.data + i);
            if (!exact)
                x = fold(x), y = fold(y);
            // The low byte is compared first, which is the order of the stored little-endian
            // bytes. U+0100 therefore sorts before 'A', since 00 is less than 41.
            if ((x & 0xff) != (y & 0xff))
                return (x & 0xff) < (y & 0xff) ? -1 : 1;
            if (x != y)
                return x < y ? -1 : 1;
        }
        // One string is the beginning of the other here, so the shorter one comes first.
        return a.length < b.length ? -1 : a.length > b.length ? 1 : 0;
    }
    default: {
        const size_t n = a.length < b.length ? a.length : b.length;
        const int c = n ? memcmp(a.data, b.data, n) : 0;
        if (c != 0)
            return c;
        return a.length < b.length ? -1 : a.length > b.length ? 1 : 0;
    }
    }
}

static size_t side_count(const Side &s) {
    return s.claim != nullptr ? s.claim->num_values : s.count;
}

/* How many values of `s` equal v. */
static size_t occurrences(const Side &s, const Value &v, bool exact) {
    size_t k = 0;
    for (size_t i = 0; i < side_count(s); i++)
        if (compare(side_value(s, i), v, exact) == 0)
            k++;
    return k;
}

static bool among(const Side &s, const Value &v, bool exact) {
    for (size_t i = 0; i < side_count(s); i++)
        if (compare(side_value(s, i), v, exact) == 0)
            return true;
    return false;
}

/* Whether every value of b may be compared with a's class. */
static bool compatible(const Side &a, const Side &b, uint8_t op) {
    // Reads a.claim without a test: the left side must be a claim, which relational has made sure
    // of.
    const Cls l = claim_class(a.claim->value_type);
    if (l == Cls::bad)
        return false;
    if (b.claim != nullptr) {
        const Cls r = claim_class(b.claim->value_type);
        return r == l;
    }
    for (size_t i = 0; i < b.count; i++) {
        const Cls r = side_value(b, i).cls;
        // A boolean claim accepts integer literals only for == and !=. It compares as 0 or 1, so a
        // literal 2 is allowed but equals neither.
        const bool ok =
            r == l || (l == Cls::number && r == Cls::integer_literal) ||
            (l == Cls::boolean && r == Cls::integer_literal &&
             (op == T_EQ || op == T_NE));
        if (!ok)
            return false;
    }
    return true;
}

static enum security_condition truth(bool v) {
    return v ? SECURITY_CONDITION_TRUE : SECURITY_CONDITION_FALSE;
}

/* A binary relational operator; false on an error of 2.4.4.17.6. */
static bool relational(const Token *t, uint8_t op, const Operand &l,
                       const Operand &r, enum security_condition *out) {
    // A false return ends the whole evaluation as unknown. That differs from an unknown result,
    // which goes back on the stack and can still be outweighed, for instance by a true operand of
    // ||.
    if (l.kind == Item::result || r.kind == Item::result ||
        l.kind == Item::literal)
        return false;
    // Tested before the types are compared, so a missing attribute gives unknown whatever stands
    // on the other side.
    if (l.kind == Item::null || r.kind == Item::null) {
        *out = SECURITY_CONDITION_UNKNOWN;
        return true;
    }
    Side a = {l.claim, nullptr, 0};
    Side b = {};
    if (r.kind == Item::claim) {
        b.claim = r.claim;
    } else if (t[r.token].code == T_COMPOSITE) {
        // The elements start right behind the composite's own token.
        b.tokens = &t[r.token + 1];
        b.count = t[r.token].length;
    } else {
        b.tokens = &t[r.token];
        b.count = 1;
    }
    if (!compatible(a, b, op))
        return false;
    // One claim marked case-sensitive is enough to make the comparison exact.
    const bool exact = (a.claim->flags & CLAIM_FLAG_CASE_SENSITIVE) ||
                       (b.claim != nullptr &&
                        (b.claim->flags & CLAIM_FLAG_CASE_SENSITIVE));
    const size_t na = side_count(a), nb = side_count(b);
    switch (op) {
    case T_EQ:
    case T_NE: {
        // Equality ignores order but respects repetition. {1, 2} equals {2, 1}; {1, 1, 2} and {1,
        // 2, 2} have the same size, but 1 occurs twice against once, so they differ.
        bool eq = na == nb;
        for (size_t i = 0; eq && i < na; i++) {
            const Value v = side_value(a, i);
            eq = occurrences(a, v, exact) == occurrences(b, v, exact);
        }
        *out = truth(op == T_EQ ? eq : !eq);
        return true;
    }
    case T_CONTAINS:
    case T_NOT_CONTAINS: {
        // Contains asks that each value on the right occur on the left; how often does not matter.
        // With no value on the right it holds.
        bool all = true;
        for (size_t i = 0; all && i < nb; i++)
            all = among(a, side_value(b, i), exact);
        *out = truth(op == T_CONTAINS ? all : !all);
        return true;
    }
    case T_ANY_OF:
    case T_NOT_ANY_OF: {
        // One shared value is enough here, so the search stops at the first; an empty side gives
        // false.
        bool any = false;
        for (size_t i = 0; !any && i < na; i++)
            any = among(b, side_value(a, i), exact);
        *out = truth(op == T_ANY_OF ? any : !any);
        return true;
    }
    default: {
        // An ordering needs exactly one value on each side, and SIDs have no order; anything else
        // is an error, not false.
        if (na != 1 || nb != 1 || claim_class(a.claim->value_type) == Cls::sid)
            return false;
        const int c = compare(side_value(a, 0), side_value(b, 0), exact);
        *out = truth(op == T_LT   ? c < 0
                     : op == T_LE ? c <= 0
                     : op == T_GT ? c > 0
                                  : c >= 0);
        return true;
    }
    }
}

static bool sid_in(const struct dom_sid *sid, const struct dom_sid *set,
                   size_t n) {
    for (size_t i = 0; i < n; i++)
        if (dom_sid_equal(sid, &set[i]))
            return true;
    return false;
}

/* Member_of and its forms; false on an error. */
static bool membership(const Eval *e, const Token *t, uint8_t op,
                       const Operand &x, enum security_condition *out) {
    if (x.kind != Item::literal)
        return false;
    size_t first = x.token, count = 1;
    // A lone SID is handled as a list of one.
    if (t[x.token].code == T_COMPOSITE)
        first = x.token + 1, count = t[x.token].length;
    for (size_t k = 0; k < count; k++)
        if (t[first + k].code != T_SID)
            return false;
    const bool device = op == T_DEVICE_MEMBER_OF ||
                        op == T_DEVICE_MEMBER_OF_ANY ||
                        op == T_NOT_DEVICE_MEMBER_OF ||
                        op == T_NOT_DEVICE_MEMBER_OF_ANY;
    const bool any = op == T_MEMBER_OF_ANY || op == T_DEVICE_MEMBER_OF_ANY ||
                     op == T_NOT_MEMBER_OF_ANY ||
                     op == T_NOT_DEVICE_MEMBER_OF_ANY;
    // The four negated codes have the highest values among the membership operators, so one
    // comparison finds them.
    const bool negated = op >= T_NOT_MEMBER_OF;
    /* Deny-type ACEs count deny-only SIDs, as the DACL walk does. */
    const bool deny = e->ace->type == ACCESS_DENIED_CALLBACK_ACE_TYPE ||
                      e->ace->type == ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE;
    size_t held = 0;
    for (size_t k = 0; k < count; k++) {
        struct dom_sid sid;
        dom_sid_from_bytes(t[first + k].data, t[first + k].length,
                           &sid);
        bool in;
        // Without claims the device belongs to no group. Deny-only SIDs count for the user's token
        // only.
        if (device)
            in = e->claims != nullptr &&
                 sid_in(&sid, e->claims->device_groups,
                        e->claims->num_device_groups);
        else
            in = sid_in(&sid, e->token->sids, e->token->num_sids) ||
                 (deny && sid_in(&sid, e->token->deny_only,
                                 e->token->num_deny_only));
        held += in;
    }
    // With A held and B not, {A, B} gives held = 1 and count = 2: true for the "any" forms, false
    // for the others.
    const bool v = any ? held != 0 : held == count;
    *out = truth(negated ? !v : v);
    return true;
}

/* Names compare without regard to case (ours: the fold above). */
static bool name_equal(const uint8_t *a, size_t na, const uint8_t *b,
                       size_t nb) {
    // Folding maps one code unit to one code unit, so names of different byte length cannot be
    // equal.
    if (na != nb)
        return false;
    for (size_t i = 0; i + 1 < na; i += 2)
        if (fold(le16(a + i)) != fold(le16(b + i)))
            return false;
    return true;
}

static const struct security_claim *find(const struct security_claim *c,
                                         size_t n, const Token &t) {
    // The first match wins when a name occurs twice.
    for (size_t i = 0; i < n; i++)
        if (name_equal(c[i].name, c[i].name_length, t.data, t.length))
            return &c[i];
    return nullptr;
}

/* The first RA ACE of the SACL with the name; false on an error (its
 * values unreadable). */
static bool find_resource(Eval *e, const Token &t,
                          const struct security_claim **out) {
    *out = nullptr;
    // No SACL and no matching ACE both return true with *out NULL: a missing attribute is not an
    // error.
    const struct security_acl *sacl = e->sd->sacl;
    if (sacl == nullptr)
        return true;
    const size_t n = security_acl_count(sacl);
    // Allocated at the first use of a resource attribute and kept for the later ones in the same
    // condition.
    if (e->ra == nullptr && n != 0) {
        e->ra = static_cast<struct security_claim *>(memtree_array(
            nullptr, sizeof(struct security_claim), n, "resource claims"));
        if (e->ra != nullptr)
            e->ra_state = static_cast<uint8_t *>(
                memtree_array(e->ra, 1, n, "resource claim states"));
        if (e->ra == nullptr || e->ra_state == nullptr) {
            e->no_memory = true;
            return false;
        }
        e->num_ra = n;
    }
    for (size_t i = 0; i < e->num_ra; i++) {
        const struct security_ace *ace = &sacl->aces[i];
        if (ace->type != SYSTEM_RESOURCE_ATTRIBUTE_ACE_TYPE)
            continue;
        if (e->ra_state[i] == 0) {
            const char *why;
            // Each ACE is decoded at most once. A failure that left the name set gives 3, one
            // without a name gives 2. The values are allocated under e->ra and go away with it.
            e->ra_state[i] =
                security_resource_attribute_decode(e->ra, &ace->body,
                                                   &e->ra[i], &why)
                    ? 1
                : e->ra[i].name == nullptr ? 2
                                           : 3;
            if (e->ra_state[i] != 1 && why == nullptr) {
                e->no_memory = true;
                return false;
            }
        }
        // An entry without a readable name cannot be the one looked for, so it is passed over and
        // does not spoil the lookup.
        if (e->ra_state[i] == 2 ||
            !name_equal(e->ra[i].name, e->ra[i].name_length, t.data,
                        t.length))
            continue;
        // The name matches but the values cannot be read. The search does not go on to a later ACE
        // with the same name.
        if (e->ra_state[i] == 3)
            return false;
        *out = &e->ra[i];
        return true;
    }
    return true;
}

/* The logical value of an operand; false on an error. */
static bool logical(const Operand &x, enum security_condition *out) {
    // A literal is an error even when it is a number; only results and attributes can stand as
    // conditions.
    switch (x.kind) {
    case Item::result:
        *out = x.result;
        return true;
    case Item::null:
        *out = SECURITY_CONDITION_UNKNOWN;
        return true;
    case Item::literal:
        return false;
    case Item::claim:
        break;
    }
    const struct security_claim *c = x.claim;
    // A list with no value or with several has no truth value, which is an error and not false.
    if (c->num_values != 1)
        return false;
    switch (c->value_type) {
    case CLAIM_TYPE_INT64:
    case CLAIM_TYPE_UINT64:
    case CLAIM_TYPE_BOOLEAN:
        *out = truth(c->values[0].number != 0);
        return true;
    case CLAIM_TYPE_STRING:
        *out = truth(c->values[0].length != 0);
        return true;
    default:
        return false;
    }
}

// The stack needs no more than one entry for each token, because a token pushes one operand after
// taking its own. Nothing is short-circuited: an error in the right operand of || makes the whole
// condition unknown even when the left one is true.
static enum security_condition run(Eval *e, const Token *t, size_t count,
                                   Operand *stack) {
    const enum security_condition U = SECURITY_CONDITION_UNKNOWN;
    size_t depth = 0;
    for (size_t i = 0; i < count; i = next_token(t, i)) {
        const uint8_t code = t[i].code;
        Operand r = {Item::result, U, 0, nullptr};
        switch (kind_of(code)) {
        case Kind::literal:
            r = {Item::literal, U, i, nullptr};
            break;
        case Kind::attribute: {
            const struct security_claims *c = e->claims;
            const struct security_claim *found = nullptr;
            // Resource attributes come from the descriptor's SACL; the other three kinds come from
            // the caller's claims and are null when there are none.
            if (code == T_RESOURCE) {
                if (!find_resource(e, t[i], &found))
                    return U;
            } else if (c != nullptr) {
                found = code == T_USER    ? find(c->user, c->num_user, t[i])
                        : code == T_DEVICE ? find(c->device, c->num_device,
                                                  t[i])
                                           : find(c->local, c->num_local,
                                                  t[i]);
            }
            r = {found ? Item::claim : Item::null, U, 0, found};
            break;
        }
        case Kind::exists: {
            if (depth < 1)
                return U;
            const Operand x = stack[--depth];
            if (x.kind != Item::claim && x.kind != Item::null)
                return U;
            // Found and Exists gives true, and so does not found and Not_Exists; the mixed cases
            // give false.
            r.result = truth((x.kind == Item::claim) == (code == T_EXISTS));
            break;
        }
        case Kind::unary_rel:
            if (depth < 1 || !membership(e, t, code, stack[depth - 1],
                                         &r.result))
                return U;
            depth--;
            break;
        case Kind::relational:
            // The left operand lies below the right one. Both stay on the stack during the call
            // and are dropped afterwards.
            if (depth < 2 || !relational(t, code, stack[depth - 2],
                                         stack[depth - 1], &r.result))
                return U;
            depth -= 2;
            break;
        default: { /* logic */
            const size_t need = code == T_NOT ? 1 : 2;
            enum security_condition a, b = U;
            // need is 1 or 2, so depth - need is the left or only operand, and b is read only when
            // there are two.
            if (depth < need || !logical(stack[depth - need], &a) ||
                (need == 2 && !logical(stack[depth - 1], &b)))
                return U;
            depth -= need;
            // Three-valued logic: false decides &&, true decides ||, and otherwise an unknown
            // operand makes the result unknown. The negation of unknown stays unknown.
            if (code == T_NOT)
                r.result = a == U ? U : truth(a == SECURITY_CONDITION_FALSE);
            else if (code == T_AND)
                r.result = a == SECURITY_CONDITION_FALSE ||
                                   b == SECURITY_CONDITION_FALSE
                               ? SECURITY_CONDITION_FALSE
                           : a == U || b == U ? U
                                              : SECURITY_CONDITION_TRUE;
            else
                r.result = a == SECURITY_CONDITION_TRUE ||
                                   b == SECURITY_CONDITION_TRUE
                               ? SECURITY_CONDITION_TRUE
                           : a == U || b == U ? U
                                              : SECURITY_CONDITION_FALSE;
        }
        }
        stack[depth++] = r;
    }
    enum security_condition v;
    // The final step through logical lets a lone attribute be the whole condition. Leftover
    // operands mean a malformed expression, which is unknown.
    if (depth != 1 || !logical(stack[0], &v))
        return U;
    return v;
}

// Returns unknown for an ACE without a condition, for malformed data and for lack of memory, so
// the caller cannot tell these from a condition that really came out unknown. claims may be NULL.
enum security_condition security_condition_evaluate(
    const struct security_descriptor *sd, const struct security_token *token,
    const struct security_claims *claims, const struct security_ace *ace) {
    if (!security_ace_has_condition(ace))
        return SECURITY_CONDITION_UNKNOWN;
    Decoded d;
    const char *why;
    if (!decode_all(ace->body.data, ace->body.length, &d, &why))
        return SECURITY_CONDITION_UNKNOWN;
    // Allocated under the tokens, so the destructor of d releases it as well.
    auto *stack = static_cast<Operand *>(memtree_array(
        d.tokens, sizeof(Operand), d.count + 1, "condition stack"));
    if (stack == nullptr)
        return SECURITY_CONDITION_UNKNOWN;
    Eval e = {sd, token, claims, ace, nullptr, nullptr, 0, false};
    const enum security_condition r = run(&e, d.tokens, d.count, stack);
    // Releases the states and the decoded values too, which were allocated under this array.
    if (e.ra != nullptr)
        memtree_free(e.ra, COND_LOC);
    return e.no_memory ? SECURITY_CONDITION_UNKNOWN : r;
}

// Adapts the evaluator to a callback signature. arg must point to a security_condition_context, as
// the cast cannot check it.
enum security_condition security_condition_hook(
    const void *arg, const struct security_descriptor *sd,
    const struct security_ace *ace) {
    const auto *c = static_cast<const struct security_condition_context *>(arg);
    return security_condition_evaluate(sd, c->token, c->claims, ace);
}
