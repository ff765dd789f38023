/*
 * Conditional ACEs and resource attributes (MS-DTYP 2.4.4.17, 2.4.10.1,
 * 2.5.1.1-2.5.1.3, 2.5.3.1.5-2.5.3.1.7).
 *
 * A callback ACE carries a condition when its body (the application data
 * after the trustee) begins with "artx": a postfix token stream, then
 * zero bytes up to the ACE's end.  Here: that stream checked, printed as
 * SDDL and compiled from it, and evaluated against a token's claims and
 * the resource attributes of a descriptor's SACL (RA ACEs, whose body is
 * a CLAIM_SECURITY_ATTRIBUTE_RELATIVE_V1, decoded and encoded here too).
 *
 * Every input may be hostile: nothing reads past the bytes given, the
 * evaluation and the printer keep their stacks in memory bounded by the
 * input's length (no recursion), and the SDDL parser bounds nesting.
 */
#ifndef SECURITY_CONDITIONAL_H
#define SECURITY_CONDITIONAL_H

#include <stddef.h>
#include <stdint.h>

#include "sddl.h"
#include "security.h"
#include "security_semantics.h"

/* Claim value types and flags (2.4.10.1). */
#define CLAIM_TYPE_INT64 0x0001
#define CLAIM_TYPE_UINT64 0x0002
#define CLAIM_TYPE_STRING 0x0003
#define CLAIM_TYPE_SID 0x0005
#define CLAIM_TYPE_BOOLEAN 0x0006
#define CLAIM_TYPE_OCTET_STRING 0x0010
#define CLAIM_FLAG_CASE_SENSITIVE 0x0002

/// Parentheses an SDDL condition may nest, as written and as printed.
#define SECURITY_CONDITION_MAX_NESTING 256

struct security_claim_value {
    uint64_t number;     /* INT64 (two's complement), UINT64, BOOLEAN */
    const uint8_t *data; /* STRING: UTF-16LE; OCTET_STRING: the bytes;
                            SID: its binary form (MS-DTYP 2.4.2.2) */
    size_t length;       /* bytes at data */
};

/// A claim of a token, or a resource attribute of a SACL.
struct security_claim {
    const uint8_t *name; /* UTF-16LE, no terminator */
    size_t name_length;  /* bytes */
    uint16_t value_type;
    uint32_t flags;
    const struct security_claim_value *values;
    size_t num_values;
};

/// Whether `type` is a callback type (its body is application data).
bool security_ace_type_is_callback(uint8_t type);
/// A callback ACE whose application data begins with "artx".
bool security_ace_has_condition(const struct security_ace *ace);

/// NULL when data[0..n) is a well-formed condition (signature, tokens,
/// zero padding), else why not.
const char *security_condition_check(const uint8_t *data, size_t n);

/*
 * The SDDL field of the condition in data[0..n): "(" text ")", a
 * NUL-terminated block under mem_ctx, or NULL with *why set (malformed
 * data, or something SDDL text cannot hold) or NULL (no memory).
 */
char *security_condition_format(void *mem_ctx, const uint8_t *data, size_t n,
                                const struct dom_sid *domain,
                                const char **why);

/*
 * Compile the condition at s[*pos..n) into application data (signature,
 * tokens, padding to 4 bytes) in a new block under mem_ctx.  `field`: the
 * text is the SDDL field, "(" ws expr ws ")", and *pos ends after its
 * ")"; else the whole rest is ws expr ws.  On SDDL_SYNTAX *err has the
 * position (in s) and what was expected.
 */
enum sddl_result security_condition_parse(void *mem_ctx, const char *s,
                                          size_t n, size_t *pos, bool field,
                                          const struct dom_sid *domain,
                                          DATA_BLOB *out,
                                          struct text_error *err);

/*
 * Where the condition evaluation finds its claims: the extra inputs of a
 * token that conditions read.  Any of them may be empty.
 */
struct security_claims {
    const struct security_claim *user;
    size_t num_user;
    const struct security_claim *device;
    size_t num_device;
    const struct security_claim *local;
    size_t num_local;
    const struct dom_sid *device_groups;
    size_t num_device_groups;
};

/*
 * The condition of `ace` for `token` (its SIDs for Member_of) with the
 * claims given and the resource attributes of sd's SACL.  UNKNOWN for an
 * ACE without a condition, malformed data and every error of 2.4.4.17.
 */
enum security_condition security_condition_evaluate(
    const struct security_descriptor *sd, const struct security_token *token,
    const struct security_claims *claims, const struct security_ace *ace);

/// What security_token.condition takes: arg is a struct
/// security_condition_context.
struct security_condition_context {
    const struct security_token *token;
    const struct security_claims *claims;
};
enum security_condition security_condition_hook(
    const void *arg, const struct security_descriptor *sd,
    const struct security_ace *ace);

/*
 * The resource attribute in the body of an RA ACE: *out points into
 * body, its values array a block under mem_ctx.  False with *why set when
 * the body cannot be read (*why NULL: no memory).  A ValueType without a
 * known value form fills the name, type and flags, no values, and fails
 * with SECURITY_RA_UNKNOWN_TYPE as *why.
 */
extern const char SECURITY_RA_UNKNOWN_TYPE[];
bool security_resource_attribute_decode(void *mem_ctx, const DATA_BLOB *body,
                                        struct security_claim *out,
                                        const char **why);
/// The body of an RA ACE holding `claim`, padded to 4 bytes, a block
/// under mem_ctx; false when memory runs out or the values cannot be
/// written (an unknown type).
bool security_resource_attribute_encode(void *mem_ctx,
                                        const struct security_claim *claim,
                                        DATA_BLOB *out);
/// The SDDL field ("name",TYPE,flags,values...) of an RA ACE's body,
/// NUL-terminated, or NULL with *why (NULL: no memory).
char *security_resource_attribute_format(void *mem_ctx, const DATA_BLOB *body,
                                         const char **why);
/// The field at s[*pos..n) compiled into an RA body under mem_ctx;
/// domain (may be NULL) resolves the domain-relative aliases of TD values.
enum sddl_result security_resource_attribute_parse(
    void *mem_ctx, const char *s, size_t n, size_t *pos,
    const struct dom_sid *domain, DATA_BLOB *out, struct text_error *err);

#endif
