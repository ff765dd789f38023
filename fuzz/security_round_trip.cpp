/*
 * The security codec's round trips on one input, for its fuzz target and
 * its tests: the binary form and back, and SDDL and back.
 */
#include "security_round_trip.h"

#include <string.h>

#include <initializer_list>

#include "conditional.h"
#include "memtree.h"
#include "sddl.h"
#include "security_types.h"

// Lengths are compared before memcmp runs, so it reads only bytes that both blobs have. Two empty
// blobs are equal whatever their data pointers hold.
static bool blob_same(DATA_BLOB a, DATA_BLOB b) {
    return a.length == b.length &&
           (a.length == 0 || memcmp(a.data, b.data, a.length) == 0);
}

/* Whether an ACE holds a condition or a resource attribute. */
static bool has_seventh_field(const struct security_descriptor *sd) {
    for (const struct security_acl *acl : {sd->dacl, sd->sacl}) {
        const size_t n = acl != nullptr ? security_acl_count(acl) : 0;
        for (size_t i = 0; i < n; i++)
            if (security_ace_type_is_callback(acl->aces[i].type) ||
                acl->aces[i].type == SYSTEM_RESOURCE_ATTRIBUTE_ACE_TYPE)
                return true;
    }
    return false;
}

static enum security_fuzz_result fuzz_in(void *ctx, const uint8_t *data,
                                         size_t size) {
    const DATA_BLOB in = {const_cast<uint8_t *>(data), size};
    auto *first = static_cast<struct security_descriptor *>(memtree_zero(
        ctx, sizeof(struct security_descriptor), SECURITY_DESCRIPTOR_NAME));
    if (first == nullptr)
        return SECURITY_FUZZ_REFUSED;
    if (ndr_pull_struct_blob_all(&in, first, first,
                                 security_descriptor_pull_selfrel) !=
        NDR_ERR_SUCCESS)
        return SECURITY_FUZZ_REFUSED;

    char *text = ndr_print_struct_string(ctx, security_descriptor_print, "sd",
                                         first);
    if (text != nullptr)
        memtree_free(text, "fuzz/security_round_trip.cpp");

    DATA_BLOB bytes1, bytes2;
    enum ndr_err_code err = ndr_push_struct_blob(
        &bytes1, ctx, first, security_descriptor_push_selfrel);
    if (err == NDR_ERR_ALLOC)
        return SECURITY_FUZZ_REFUSED;
    if (err != NDR_ERR_SUCCESS)
        return SECURITY_FUZZ_MISMATCH; /* what was read must be writable */

    auto *second = static_cast<struct security_descriptor *>(memtree_zero(
        ctx, sizeof(struct security_descriptor), SECURITY_DESCRIPTOR_NAME));
    if (second == nullptr)
        return SECURITY_FUZZ_REFUSED;
    err = ndr_pull_struct_blob_all(&bytes1, second, second,
                                   security_descriptor_pull_selfrel);
    if (err == NDR_ERR_ALLOC)
        return SECURITY_FUZZ_REFUSED;
    if (err != NDR_ERR_SUCCESS || !security_descriptor_equal(first, second))
        return SECURITY_FUZZ_MISMATCH;
    err = ndr_push_struct_blob(&bytes2, ctx, second,
                               security_descriptor_push_selfrel);
    if (err == NDR_ERR_ALLOC)
        return SECURITY_FUZZ_REFUSED;
    if (err != NDR_ERR_SUCCESS || !blob_same(bytes1, bytes2))
        return SECURITY_FUZZ_MISMATCH;

    /* SDDL: what can be written must parse and write the same text.  A
     * condition or resource attribute read from bytes may hold strings
     * and names that SDDL prints as they are and does not read back: such
     * text must either be refused or parse into a descriptor whose text
     * is stable from then on. */
    const bool fields = has_seventh_field(first);
    struct sddl_format_error ferr;
    char *sddl = sddl_format(ctx, first, nullptr, &ferr);
    if (sddl == nullptr)
        return SECURITY_FUZZ_OK;
    for (int round = 0; round < 2; round++) {
        struct security_descriptor *third = nullptr;
        struct text_error perr;
        const enum sddl_result r =
            sddl_parse(ctx, sddl, strlen(sddl), nullptr, &third, &perr);
        if (r == SDDL_NO_MEMORY)
            return SECURITY_FUZZ_REFUSED;
        if (r != SDDL_OK)
            return fields && round == 0 ? SECURITY_FUZZ_OK
                                        : SECURITY_FUZZ_MISMATCH;
        char *again = sddl_format(ctx, third, nullptr, &ferr);
        if (again == nullptr)
            return ferr.no_memory ? SECURITY_FUZZ_REFUSED
                                  : SECURITY_FUZZ_MISMATCH;
        if (strcmp(again, sddl) == 0)
            return SECURITY_FUZZ_OK;
        if (!fields || round == 1)
            return SECURITY_FUZZ_MISMATCH;
        sddl = again;
    }
    return SECURITY_FUZZ_OK;
}

enum security_fuzz_result security_descriptor_fuzz_one(const uint8_t *data,
                                                       size_t size) {
    // One root context per run, so a single free covers each early return of fuzz_in.
    void *ctx = memtree_new(nullptr, "security_descriptor_fuzz_one");
    if (ctx == nullptr)
        return SECURITY_FUZZ_REFUSED;
    enum security_fuzz_result r = fuzz_in(ctx, data, size);
    memtree_free(ctx, "fuzz/security_round_trip.cpp");
    return r;
}
