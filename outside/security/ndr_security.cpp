/*
 * NDR codec of the security descriptor as the record codecs call it: the
 * self-relative form (selfrel.cpp), alone or as the pointee of a record's
 * pointer.
 */
#include "ndr_security.h"

#include <stddef.h>

enum ndr_err_code ndr_push_security_descriptor(
    struct ndr_push *ndr, int ndr_flags, const struct security_descriptor *r) {
    return security_descriptor_push_selfrel(ndr, ndr_flags, r);
}

enum ndr_err_code ndr_pull_security_descriptor(
    struct ndr_pull *ndr, int ndr_flags, struct security_descriptor *r) {
    return security_descriptor_pull_selfrel(ndr, ndr_flags, r);
}

void ndr_print_security_descriptor(struct ndr_print *ndr, const char *name,
                                   const struct security_descriptor *r) {
    security_descriptor_print(ndr, name, r);
}

enum ndr_err_code ndr_push_security_descriptor_ptr(
    struct ndr_push *ndr, const struct security_descriptor *sd) {
    NDR_CHECK(ndr_check_record_class(sd, SECURITY_DESCRIPTOR_NAME,
                                     sizeof *sd));
    NDR_CHECK(ndr_push_align(ndr, 4));
    return ndr_push_security_descriptor(ndr, NDR_SCALARS | NDR_BUFFERS, sd);
}

enum ndr_err_code ndr_pull_security_descriptor_ptr(
    struct ndr_pull *ndr, struct security_descriptor **out) {
    NDR_CHECK(ndr_pull_align(ndr, 4));
    /* The header must be there before the record is allocated. */
    if (ndr_pull_remaining(ndr) < SECURITY_DESCRIPTOR_HEADER_SIZE)
        return NDR_ERR_DESCRIPTOR;
    return ndr_pull_record(ndr, out, SECURITY_DESCRIPTOR_NAME,
                           SECURITY_DESCRIPTOR_HEADER_SIZE,
                           ndr_pull_security_descriptor);
}
