/*
 * NDR codec of the security descriptor (outside/security/ndr_security.cpp).
 *
 * ndr_push/pull_security_descriptor work on the descriptor's
 * self-relative form: revision, sbz1, control, the four part offsets,
 * then the parts (the layout, and what is refused, in security_types.h).
 * Every offset counts from the first byte of the encoding the descriptor
 * is part of: the descriptor's own first byte when it is encoded alone,
 * the record's when a record points to it.  As the pointee of a record's
 * pointer the form stands in line, aligned to 4, with nothing in front;
 * its encoding ends at the furthest byte of its header or parts.
 */
#ifndef NDR_SECURITY_H
#define NDR_SECURITY_H

#include "ndr.h"
#include "ndr_layout.h"
#include "security.h"
#include "security_types.h"

enum ndr_err_code ndr_push_security_descriptor(
    struct ndr_push *ndr, int ndr_flags, const struct security_descriptor *r);
enum ndr_err_code ndr_pull_security_descriptor(
    struct ndr_pull *ndr, int ndr_flags, struct security_descriptor *r);
void ndr_print_security_descriptor(struct ndr_print *ndr, const char *name,
                                   const struct security_descriptor *r);

/// Pointee of a security_descriptor pointer: aligned to 4, then the
/// self-relative form.
enum ndr_err_code ndr_push_security_descriptor_ptr(
    struct ndr_push *ndr, const struct security_descriptor *sd);
/// Pull that pointee into a new zero-filled allocation named
/// SECURITY_DESCRIPTOR_NAME under the current frame's context; *out is set
/// only once it is complete.
enum ndr_err_code ndr_pull_security_descriptor_ptr(
    struct ndr_pull *ndr, struct security_descriptor **out);

/* A descriptor behind a record's pointer, for the record descriptions. */
template <> struct ndr_layout::Pointee<struct security_descriptor> {
    static constexpr const char *alloc_name() {
        return SECURITY_DESCRIPTOR_NAME;
    }
    static constexpr const char *type_name() { return "security_descriptor"; }
    static enum ndr_err_code push(struct ndr_push *ndr,
                                  const struct security_descriptor *sd) {
        return ndr_push_security_descriptor_ptr(ndr, sd);
    }
    static enum ndr_err_code pull(struct ndr_pull *ndr,
                                  struct security_descriptor **out) {
        return ndr_pull_security_descriptor_ptr(ndr, out);
    }
    static void print(struct ndr_print *ndr, const char *name,
                      const struct security_descriptor *sd) {
        ndr_print_security_descriptor(ndr, name, sd);
    }
    /* By content, as the security codec defines it. */
    static bool equal(const struct security_descriptor &a,
                      const struct security_descriptor &b) {
        return security_descriptor_equal(&a, &b);
    }
};

#endif
