/*
 * NDR codecs of the nine top-level xattr records (outside/ndr/ndr_xattr.cpp).
 *
 * Each record R has
 *   enum ndr_err_code ndr_push_R(struct ndr_push *, int ndr_flags, const R *);
 *   enum ndr_err_code ndr_pull_R(struct ndr_pull *, int ndr_flags, R *);
 *   void ndr_print_R(struct ndr_print *, const char *name, const R *);
 * for use with the typed entry points of ndr.h, for example
 *   ndr_push_struct_blob(&blob, ctx, record, ndr_push_xattr_DosAttrib).
 *
 * Pushing refuses (never reads past, never writes as another class):
 *   - a count larger than memtree_array_length of its array
 *     (NDR_ERR_LENGTH); a null nullable array encodes as a null pointer
 *     whatever its count, but kvs_xattrs' inline array must hold num_eas;
 *   - an NTACL arm or `sd` pointer whose allocation is not named after the
 *     record class of its field (NDR_ERR_RECORD_CLASS);
 *   - a union level with no arm (NDR_ERR_BAD_SWITCH).
 * Pulling allocates under the context given to the entry point: pointed
 * records zero-filled and named "struct <record>", arrays with
 * memtree_array; a pointer field is set only to a complete allocation.
 */
#ifndef NDR_XATTR_H
#define NDR_XATTR_H

#include "ndr.h"
#include "xattr.h"

#define SECURITY_DESCRIPTOR_HASH_V2_NAME "struct security_descriptor_hash_v2"
#define SECURITY_DESCRIPTOR_HASH_V3_NAME "struct security_descriptor_hash_v3"
#define SECURITY_DESCRIPTOR_HASH_V4_NAME "struct security_descriptor_hash_v4"

#define NDR_XATTR_DECLARE(R)                                                   \
    enum ndr_err_code ndr_push_##R(struct ndr_push *ndr, int ndr_flags,        \
                                   const struct R *r);                         \
    enum ndr_err_code ndr_pull_##R(struct ndr_pull *ndr, int ndr_flags,        \
                                   struct R *r);                               \
    void ndr_print_##R(struct ndr_print *ndr, const char *name,                \
                       const struct R *r);

NDR_XATTR_DECLARE(xattr_DosAttrib)
NDR_XATTR_DECLARE(xattr_DOSATTRIB)
NDR_XATTR_DECLARE(xattr_DosEAs)
NDR_XATTR_DECLARE(kvs_xattrs)
NDR_XATTR_DECLARE(xattr_DosStreams)
NDR_XATTR_DECLARE(security_descriptor_hash_v2)
NDR_XATTR_DECLARE(security_descriptor_hash_v3)
NDR_XATTR_DECLARE(security_descriptor_hash_v4)
NDR_XATTR_DECLARE(xattr_NTACL)

#undef NDR_XATTR_DECLARE

#endif
