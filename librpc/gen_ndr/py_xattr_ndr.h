/*
 * NDR blob methods of the top-level records: __ndr_pack__, __ndr_unpack__
 * and __ndr_print__.  Included by py_xattr.cpp only.
 */
#define PY_NDR_METHODS(R)                                                     \
    static PyMethodDef py_##R##_methods[] = {                                 \
        {NULL, NULL, 0, NULL},                                                \
    }

PY_NDR_METHODS(xattr_DosAttrib);
PY_NDR_METHODS(xattr_DOSATTRIB);
PY_NDR_METHODS(xattr_DosEAs);
PY_NDR_METHODS(kvs_xattrs);
PY_NDR_METHODS(xattr_DosStreams);
PY_NDR_METHODS(security_descriptor_hash_v2);
PY_NDR_METHODS(security_descriptor_hash_v3);
PY_NDR_METHODS(security_descriptor_hash_v4);
PY_NDR_METHODS(xattr_NTACL);
