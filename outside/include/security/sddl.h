/*
 * SDDL, the text form of a security descriptor:
 *
 *   [O:owner][G:group][D:dacl-flags ACEs][S:sacl-flags ACEs]
 *   ACE = "(" type ";" flags ";" rights ";" object-guid ";"
 *             inherited-object-guid ";" trustee [";" field] ")"
 *
 * The seventh field is the condition of a callback ACE (XA, XD, ZA, XU:
 * required) and the attribute of a resource attribute ACE (RA), both in
 * conditional.h's forms; their bytes are the ACE's body.
 *
 * Parts may come in any order, each at most once; no white space outside
 * the seventh field.  A trustee is SID text or a two-letter alias; the
 * domain-relative aliases
 * (DA, DU, ...) need a domain SID.  Rights are 0x and hex digits, a
 * decimal number, or a run of two-letter right codes.
 *
 * Parsing builds what the encoder writes and the decoder reads back:
 * revision 1; control SEC_DESC_SELF_RELATIVE, the PRESENT bit of each ACL
 * part given and the bits of its flags (P, AI, AR); an ACL part with
 * NO_ACCESS_CONTROL is present and NULL; ACL revision ACL_REVISION_DS
 * when the ACL holds an object ACE, else ACL_REVISION.
 *
 * Writing gives the parts in the order O, G, D, S; an ACL part when its
 * PRESENT bit is set or the ACL exists; flags in the order P, AI, AR;
 * aliases where a SID has one; rights as FA, FR, FW or FX when the mask is
 * exactly one of them, else as single-bit codes when every bit has one
 * (NW, NR, NX in a mandatory label), else in hex.  Control bits without
 * an SDDL form and the revisions are not written; an ACE that SDDL cannot
 * hold (a type without a code, bytes after the trustee of a type without
 * a seventh field, a callback ACE whose body is not a condition that
 * SDDL can hold, an RA body that cannot be read, flags or object flags
 * without a code) makes writing fail.  So
 * parse(write(sd)) equals sd exactly when sd has the form parsing builds.
 */
#ifndef SDDL_H
#define SDDL_H

#include <stddef.h>

#include "security.h"
#include "security_types.h"

enum sddl_result { SDDL_OK = 0, SDDL_SYNTAX = 1, SDDL_NO_MEMORY = 2 };

/// Parse text[0..n) into a new descriptor under mem_ctx (NULL: a top-level
/// allocation named "struct security_descriptor", its parts beneath it).
/// On SDDL_SYNTAX *err tells where and what was expected; on any failure
/// nothing stays allocated.  domain_sid may be NULL.
enum sddl_result sddl_parse(void *mem_ctx, const char *text, size_t n,
                            const struct dom_sid *domain_sid,
                            struct security_descriptor **out,
                            struct text_error *err);

/// Why writing failed.
struct sddl_format_error {
    bool no_memory;
    const char *acl;    /* "DACL" or "SACL" */
    size_t ace;         /* index of the ACE in that ACL */
    const char *reason; /* what SDDL cannot hold */
};

/// The SDDL text of sd, a NUL-terminated block under mem_ctx (free it
/// with memtree_free), or NULL with *err set.
char *sddl_format(void *mem_ctx, const struct security_descriptor *sd,
                  const struct dom_sid *domain_sid,
                  struct sddl_format_error *err);

/// The SID text at the start of s[0..n), SID text or an alias: the
/// characters used, or 0 with *err set (its position relative to s).
size_t sddl_sid_parse_prefix(const char *s, size_t n,
                             const struct dom_sid *domain,
                             struct dom_sid *out, struct text_error *err);
/// A SID as SDDL writes it, its alias where it has one; the text's length.
size_t sddl_sid_string(const struct dom_sid *sid,
                       const struct dom_sid *domain,
                       char buf[DOM_SID_STR_SIZE]);

#endif
