/*
 * NDR codec of the security descriptor: its self-relative form and the
 * counted byte array that carries it inside a record.  What this version
 * holds and refuses: ndr_security.h.
 */
#include "ndr_security.h"

#include <stddef.h>

/* The header: revision(1) sbz1(1) control(2) owner, group, sacl, dacl
 * offsets (4 each). */
static_assert(SECURITY_DESCRIPTOR_HEADER_SIZE == 1 + 1 + 2 + 4 * 4,
              "self-relative header layout");

/* Control bits (the descriptor's `type`). */
static const struct ndr_bit_name sd_control_bits[] = {
    {0x0001, "SEC_DESC_OWNER_DEFAULTED"},
    {0x0002, "SEC_DESC_GROUP_DEFAULTED"},
    {0x0004, "SEC_DESC_DACL_PRESENT"},
    {0x0008, "SEC_DESC_DACL_DEFAULTED"},
    {0x0010, "SEC_DESC_SACL_PRESENT"},
    {0x0020, "SEC_DESC_SACL_DEFAULTED"},
    {0x0040, "SEC_DESC_DACL_TRUSTED"},
    {0x0080, "SEC_DESC_SERVER_SECURITY"},
    {0x0100, "SEC_DESC_DACL_AUTO_INHERIT_REQ"},
    {0x0200, "SEC_DESC_SACL_AUTO_INHERIT_REQ"},
    {0x0400, "SEC_DESC_DACL_AUTO_INHERITED"},
    {0x0800, "SEC_DESC_SACL_AUTO_INHERITED"},
    {0x1000, "SEC_DESC_DACL_PROTECTED"},
    {0x2000, "SEC_DESC_SACL_PROTECTED"},
    {0x4000, "SEC_DESC_RM_CONTROL_VALID"},
    {SEC_DESC_SELF_RELATIVE, "SEC_DESC_SELF_RELATIVE"},
};

enum ndr_err_code ndr_push_security_descriptor(
    struct ndr_push *ndr, int ndr_flags, const struct security_descriptor *r) {
    if (!(ndr_flags & NDR_SCALARS))
        return NDR_ERR_SUCCESS;
    /* Parts this version cannot encode: refuse rather than drop them. */
    if (r->owner_sid || r->group_sid || r->sacl || r->dacl)
        return NDR_ERR_DESCRIPTOR;
    NDR_CHECK(ndr_push_uint8(ndr, r->revision));
    NDR_CHECK(ndr_push_uint8(ndr, 0));
    NDR_CHECK(ndr_push_uint16(ndr, (uint16_t)(r->type | SEC_DESC_SELF_RELATIVE)));
    for (int i = 0; i < 4; i++)
        NDR_CHECK(ndr_push_uint32(ndr, 0));
    return NDR_ERR_SUCCESS;
}

enum ndr_err_code ndr_pull_security_descriptor(
    struct ndr_pull *ndr, int ndr_flags, struct security_descriptor *r) {
    if (!(ndr_flags & NDR_SCALARS))
        return NDR_ERR_SUCCESS;
    if (ndr_pull_remaining(ndr) < SECURITY_DESCRIPTOR_HEADER_SIZE)
        return NDR_ERR_DESCRIPTOR;
    uint8_t revision, sbz1;
    uint16_t control;
    uint32_t offsets[4];
    NDR_CHECK(ndr_pull_uint8(ndr, &revision));
    NDR_CHECK(ndr_pull_uint8(ndr, &sbz1));
    NDR_CHECK(ndr_pull_uint16(ndr, &control));
    for (uint32_t &o : offsets)
        NDR_CHECK(ndr_pull_uint32(ndr, &o));
    /* A non-zero sbz1 or offset is a part this version cannot hold; a
     * clear self-relative bit is not a self-relative form. */
    if (sbz1 != 0 || !(control & SEC_DESC_SELF_RELATIVE))
        return NDR_ERR_DESCRIPTOR;
    for (uint32_t o : offsets)
        if (o != 0)
            return NDR_ERR_DESCRIPTOR;
    r->revision = revision;
    r->type = control;
    r->owner_sid = nullptr;
    r->group_sid = nullptr;
    r->sacl = nullptr;
    r->dacl = nullptr;
    return NDR_ERR_SUCCESS;
}

void ndr_print_security_descriptor(struct ndr_print *ndr, const char *name,
                                   const struct security_descriptor *r) {
    if (r == nullptr) {
        ndr_print_ptr(ndr, name, r);
        return;
    }
    ndr_print_struct(ndr, name, "security_descriptor");
    ndr->depth++;
    ndr_print_uint8(ndr, "revision", r->revision);
    ndr_print_bitmap(ndr, "type", r->type, sd_control_bits,
                     sizeof sd_control_bits / sizeof sd_control_bits[0]);
    const struct {
        const char *name;
        const void *p;
    } parts[] = {{"owner_sid", r->owner_sid},
                 {"group_sid", r->group_sid},
                 {"sacl", r->sacl},
                 {"dacl", r->dacl}};
    for (const auto &part : parts) {
        if (part.p == nullptr)
            ndr_print_line(ndr, "%s : NULL", part.name);
        else
            ndr_print_line(ndr, "%s : (set; not printed by this version)",
                           part.name);
    }
    ndr->depth--;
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
