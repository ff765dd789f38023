/*
 * NDR codec of the security descriptor as the record codecs call it: the
 * self-relative form (selfrel.cpp) and the counted byte array that
 * carries it inside a record.
 */
#include "ndr_security.h"

#include <stddef.h>

#include "security_types.h"

static_assert(SECURITY_DESCRIPTOR_HEADER_SIZE == 1 + 1 + 2 + 4 * 4,
              "self-relative header layout");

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

/* ------------------------------------------------------------------ */
/* As the pointee of a record's pointer                               */
/* ------------------------------------------------------------------ */

enum ndr_err_code ndr_push_security_descriptor_ptr(
    struct ndr_push *ndr, const struct security_descriptor *sd) {
    NDR_CHECK(ndr_check_record_class(sd, SECURITY_DESCRIPTOR_NAME,
                                     sizeof *sd));
    return ndr_push_counted(ndr, sd, ndr_push_security_descriptor);
}

static enum ndr_err_code pull_counted_sd(struct ndr_pull *ndr, int,
                                         struct security_descriptor *sd) {
    return ndr_pull_counted(ndr, sd, ndr_pull_security_descriptor,
                            NDR_ERR_DESCRIPTOR);
}

enum ndr_err_code ndr_pull_security_descriptor_ptr(
    struct ndr_pull *ndr, struct security_descriptor **out) {
    /* Look at the count before allocating: the descriptor's bytes must be
     * there, and a count below the header is a bad descriptor. */
    NDR_CHECK(ndr_pull_align(ndr, 4));
    NDR_CHECK(ndr_pull_need(ndr, 4));
    const uint8_t *p = ndr->data + ndr->offset;
    const uint32_t count = (uint32_t)p[0] | ((uint32_t)p[1] << 8) |
                           ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
    NDR_CHECK(ndr_pull_need(ndr, 4 + (size_t)count));
    if (count < SECURITY_DESCRIPTOR_HEADER_SIZE)
        return NDR_ERR_DESCRIPTOR;
    return ndr_pull_record(ndr, out, SECURITY_DESCRIPTOR_NAME,
                           4 + (size_t)count, pull_counted_sd);
}

void ndr_print_security_descriptor_ptr(struct ndr_print *ndr, const char *name,
                                       const struct security_descriptor *sd) {
    if (sd != nullptr && ndr_check_record_class(sd, SECURITY_DESCRIPTOR_NAME,
                                                sizeof *sd) !=
                             NDR_ERR_SUCCESS) {
        ndr_print_wrong_class(ndr, name, sd, SECURITY_DESCRIPTOR_NAME);
        return;
    }
    if (!ndr_print_ptr(ndr, name, sd))
        return;
    ndr->depth++;
    ndr_print_security_descriptor(ndr, name, sd);
    ndr->depth--;
}
