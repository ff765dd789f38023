/*
 * Operations on the records of security.h: SID and GUID text, content
 * equality, and the self-relative form of a descriptor (MS-DTYP 2.4.6).
 *
 * The self-relative form, as written: the 20-byte header (revision, sbz1,
 * control, then the offsets of owner, group, SACL and DACL, 0 for an
 * absent part), then the present parts in the order owner, group, SACL,
 * DACL, each directly after the previous one.  Control is written as
 * `type | SEC_DESC_SELF_RELATIVE`.  Every offset counts from the first
 * byte of the encoding the descriptor is part of (its own when it is
 * encoded alone, the record's when a record carries it).  Every number is
 * little-endian except a SID's identifier authority (big-endian, 6 bytes).
 *
 *   SID  revision(1) count(1) authority(6) sub_auths(4 * count)
 *   ACL  revision(1) sbz1(1) size(2) count(2) sbz2(2), then the ACEs
 *   ACE  type(1) flags(1) size(2), then the body of the type:
 *        plain   mask(4) trustee, then body bytes
 *        object  mask(4) object_flags(4) [object GUID(16)]
 *                [inherited object GUID(16)] trustee, then body bytes
 *        opaque  body bytes
 *
 * As read: every offset, size and count is checked against the bytes of
 * the input before anything is allocated for it.  Parts may lie in any
 * order after the header, with gaps between them and slack after an
 * ACL's last ACE; the descriptor's encoding ends at the furthest byte of
 * its header or parts.  Refused (NDR_ERR_DESCRIPTOR): fewer than 20 bytes
 * of header; the self-relative bit clear; sbz1 non-zero without
 * SEC_DESC_RM_CONTROL_VALID; an offset before the end of the header or a
 * part that does not fit in the input; an ACL that shares bytes with any
 * other part; a SID with more than 15 sub-authorities; an ACL with
 * non-zero sbz1 or sbz2, a size below 8, or ACEs that do not fit its
 * size; an ACE shorter than its type's body.
 * Encoding refuses the same descriptors it would not read back, and
 * values that do not fit their wire fields (NDR_ERR_RANGE).
 */
#ifndef SECURITY_TYPES_H
#define SECURITY_TYPES_H

#include <stddef.h>
#include <stdint.h>

#include "ndr.h"
#include "security.h"

/* ------------------------------------------------------------------ */
/* SIDs                                                               */
/* ------------------------------------------------------------------ */

/// Room for the longest SID text and its NUL.
#define DOM_SID_STR_SIZE 192

uint64_t dom_sid_id_auth(const struct dom_sid *sid);
void dom_sid_set_id_auth(struct dom_sid *sid, uint64_t auth);
/// Equal revision, authority and sub-authorities.
bool dom_sid_equal(const struct dom_sid *a, const struct dom_sid *b);
/// "S-<revision>-<authority>(-<sub-authority>)*": the authority in decimal
/// below 2^32, else as 0x and 12 hex digits.  Returns the text's length.
size_t dom_sid_string(const struct dom_sid *sid, char buf[DOM_SID_STR_SIZE]);

/// Room for the binary form of the longest SID.
#define DOM_SID_MAX_BYTES (8 + 4 * SID_MAX_SUB_AUTHORITIES)

/// The binary form (revision, count, authority, sub-authorities
/// little-endian) of sid into out; returns its size.  A count past 15
/// writes 15.
size_t dom_sid_to_bytes(const struct dom_sid *sid,
                        uint8_t out[DOM_SID_MAX_BYTES]);
/// The SID in binary form at the start of p[0..n): the bytes it takes,
/// or 0 when p[0..n) holds none (too short, more than 15
/// sub-authorities).
size_t dom_sid_from_bytes(const uint8_t *p, size_t n, struct dom_sid *out);

/// What a text parser did not find, and where.
struct text_error {
    size_t position;      /* index of the offending character */
    const char *expected; /* what should have been there */
};

/// Parse the SID text at the start of s[0..n): the number of characters
/// used, or 0 with *err set.  Decimal numbers; the authority may be 0x
/// and at most 12 hex digits, ending before a digit followed by ':' (the
/// "D:" that may follow a SID in SDDL).
size_t dom_sid_parse_prefix(const char *s, size_t n, struct dom_sid *out,
                            struct text_error *err);
/// The whole of s[0..n) as a SID.
bool dom_sid_parse(const char *s, size_t n, struct dom_sid *out,
                   struct text_error *err);

/* ------------------------------------------------------------------ */
/* GUIDs                                                              */
/* ------------------------------------------------------------------ */

#define GUID_STR_LEN 36

/// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", lower case, and a NUL.
void guid_string(const struct GUID *g, char buf[GUID_STR_LEN + 1]);
/// Exactly that form (hex digits of either case) in s[0..n).
bool guid_parse(const char *s, size_t n, struct GUID *out);
void guid_to_bytes(const struct GUID *g, uint8_t out[16]);
void guid_from_bytes(const uint8_t in[16], struct GUID *g);

/* ------------------------------------------------------------------ */
/* ACEs, ACLs, descriptors                                            */
/* ------------------------------------------------------------------ */

enum security_ace_kind {
    SECURITY_ACE_OPAQUE, /* not modeled: body holds all after the header */
    SECURITY_ACE_PLAIN,  /* mask, trustee, body */
    SECURITY_ACE_OBJECT, /* mask, object flags and GUIDs, trustee, body */
};
enum security_ace_kind security_ace_kind_of(uint8_t type);

/// The elements an ACL holds: num_aces, never more than the array has.
size_t security_acl_count(const struct security_acl *acl);
/// Bytes of an ACE as the encoder writes it, header included.
size_t security_ace_size(const struct security_ace *ace);

/*
 * Content equality: equal exactly when the encodings are (fields a type
 * does not hold are ignored).  NULL equals only NULL.
 */
bool security_ace_equal(const struct security_ace *a,
                        const struct security_ace *b);
bool security_acl_equal(const struct security_acl *a,
                        const struct security_acl *b);
bool security_descriptor_equal(const struct security_descriptor *a,
                               const struct security_descriptor *b);

/* ------------------------------------------------------------------ */
/* Self-relative form                                                 */
/* ------------------------------------------------------------------ */

/// Size of the header: revision, sbz1, control and four offsets.
#define SECURITY_DESCRIPTOR_HEADER_SIZE 20

/*
 * Codec routines with the record-codec signature: everything is done
 * with NDR_SCALARS (the form has no deferred part).  The pull fills *r
 * only once the whole descriptor is read; what it allocates (SIDs, ACLs)
 * lies under the pull context's mem_ctx, and nothing of a failed decode
 * stays allocated.
 */
enum ndr_err_code security_descriptor_push_selfrel(
    struct ndr_push *ndr, int ndr_flags, const struct security_descriptor *r);
enum ndr_err_code security_descriptor_pull_selfrel(
    struct ndr_pull *ndr, int ndr_flags, struct security_descriptor *r);
/// Free the parts of *r and leave them NULL: what a decode allocated
/// before it was refused after all (no memory, bytes left over).
void security_descriptor_discard_parts(struct security_descriptor *r);
/// One member per line; SIDs as text, ACEs with their named type and
/// flags, GUIDs as text.
void security_descriptor_print(struct ndr_print *ndr, const char *name,
                               const struct security_descriptor *r);

#endif
