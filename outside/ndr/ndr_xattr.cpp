/*
 * NDR codecs of the nine top-level xattr records: the walks of
 * ndr_layout.h over the descriptions of ndr_xattr_layout.h.
 */
#include "ndr_xattr.h"

#include "ndr_xattr_layout.h"

// One use defines the push, pull and print functions of record R. The three bodies differ from
// record to record only in the type of r, so that type alone picks the description the walk
// follows. The name is pasted as well: R = xattr_NTACL gives ndr_push_xattr_NTACL,
// ndr_pull_xattr_NTACL and ndr_print_xattr_NTACL.
#define NDR_XATTR_DEFINE(R)                                                    \
    enum ndr_err_code ndr_push_##R(struct ndr_push *ndr, int ndr_flags,        \
                                   const struct R *r) {                        \
        return ndr_layout::push_record(ndr, ndr_flags, r);                     \
    }                                                                          \
    enum ndr_err_code ndr_pull_##R(struct ndr_pull *ndr, int ndr_flags,        \
                                   struct R *r) {                              \
        return ndr_layout::pull_record(ndr, ndr_flags, r);                     \
    }                                                                          \
    void ndr_print_##R(struct ndr_print *ndr, const char *name,                \
                       const struct R *r) {                                    \
        ndr_layout::print_record(ndr, name, r);                                \
    }

// Each line expands to whole function definitions, hence no semicolon. R must be both a struct
// name and a record described in ndr_xattr_layout.h.
NDR_XATTR_DEFINE(xattr_DosAttrib)
NDR_XATTR_DEFINE(xattr_DOSATTRIB)
NDR_XATTR_DEFINE(xattr_DosEAs)
NDR_XATTR_DEFINE(kvs_xattrs)
NDR_XATTR_DEFINE(xattr_DosStreams)
NDR_XATTR_DEFINE(security_descriptor_hash_v2)
NDR_XATTR_DEFINE(security_descriptor_hash_v3)
NDR_XATTR_DEFINE(security_descriptor_hash_v4)
NDR_XATTR_DEFINE(xattr_NTACL)

#undef NDR_XATTR_DEFINE
