/*
 * NDR codec of the security descriptor (outside/security/ndr_security.cpp).
 *
 * ndr_push/pull_security_descriptor work on the descriptor's
 * self-relative form itself: revision, sbz1, control, the four part
 * offsets, then the parts, every offset from the form's first byte (the
 * layout, and what is refused, in security_types.h).  A record that
 * points to a descriptor carries that form as a counted byte array
 * (uint32 count, then the bytes): the *_ptr routines below.  The bytes
 * of the array must be used up by the parts: bytes after the furthest
 * part are NDR_ERR_DESCRIPTOR.
 */
#ifndef NDR_SECURITY_H
#define NDR_SECURITY_H

#include "ndr.h"
#include "security.h"

#define SECURITY_DESCRIPTOR_NAME "struct security_descriptor"
/// Size of the self-relative header.
#define SECURITY_DESCRIPTOR_HEADER_SIZE 20

enum ndr_err_code ndr_push_security_descriptor(
    struct ndr_push *ndr, int ndr_flags, const struct security_descriptor *r);
enum ndr_err_code ndr_pull_security_descriptor(
    struct ndr_pull *ndr, int ndr_flags, struct security_descriptor *r);
void ndr_print_security_descriptor(struct ndr_print *ndr, const char *name,
                                   const struct security_descriptor *r);

/// Pointee of a security_descriptor pointer: the counted self-relative
/// form.  `sd` must be an allocation named SECURITY_DESCRIPTOR_NAME.
enum ndr_err_code ndr_push_security_descriptor_ptr(
    struct ndr_push *ndr, const struct security_descriptor *sd);
/// Pull that pointee into a new zero-filled allocation named
/// SECURITY_DESCRIPTOR_NAME under the current frame's context; *out is set
/// only once it is complete.
enum ndr_err_code ndr_pull_security_descriptor_ptr(
    struct ndr_pull *ndr, struct security_descriptor **out);
/// A security_descriptor pointer member: NULL, the descriptor, or a note
/// that the pointer refers to something else.
void ndr_print_security_descriptor_ptr(struct ndr_print *ndr, const char *name,
                                       const struct security_descriptor *sd);

#endif
