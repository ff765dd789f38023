/*
 * NDR blob methods of the top-level records: __ndr_pack__, __ndr_unpack__
 * and __ndr_print__.  Included by py_xattr.cpp only.
 */
#include "ndr.h"
#include "ndr_xattr.h"

/// The NDR error: RuntimeError with the arguments (code, text).
[[gnu::cold, gnu::noinline]] static void raise_ndr_error(enum ndr_err_code code)
{
    // The tuple becomes the exception's arguments, so code 12 reaches Python as RuntimeError with
    // args (12, text). If building it fails, Py_BuildValue has already set an exception, so
    // callers can return NULL either way.
    PyObject *value =
        Py_BuildValue("(is)", static_cast<int>(code), ndr_map_error2string(code));
    if (value != NULL) {
        PyErr_SetObject(PyExc_RuntimeError, value);
        // PyErr_SetObject takes its own reference, so the one from Py_BuildValue must be dropped
        // here.
        Py_DECREF(value);
    }
}

namespace {
/// The location texts of one record's methods.
struct NdrLines {
    const char *temporary;  /* name of the temporary context of a pack */
    const char *push_failed;
    const char *bytes_made;
    // Used by the print method; the three members above belong to the pack method.
    const char *text_freed;
};
} // namespace

// The codec and the location texts are template arguments because a PyCFunction has no slot for
// extra data: each record gets its own plain function. `lines` is bound by reference, so it must
// name an object with static storage.
template <class R, auto push, const NdrLines &lines>
static PyObject *py_ndr_pack(PyObject *self, PyObject *)
{
    // Must come before the cast below, which converts a void pointer and checks nothing itself.
    if (pyfield::check_record<R>(self) < 0) {
        return NULL;
    }
    auto *r = static_cast<R *>(pymemtree_get_ptr(self));
    // Parent of the encoded bytes, so a single free of tmp releases both on every path out.
    void *tmp = memtree_new(pymemtree_get_mem_ctx(self), lines.temporary);
    if (tmp == NULL) {
        raise_ndr_error(NDR_ERR_ALLOC);
        return NULL;
    }
    DATA_BLOB blob;
    enum ndr_err_code code = ndr_push_struct_blob(&blob, tmp, r, push);
    if (code != NDR_ERR_SUCCESS) {
        memtree_free(tmp, lines.push_failed);
        raise_ndr_error(code);
        return NULL;
    }
    // Copies the bytes, which is why tmp can be freed right after. If the copy fails, result is
    // NULL with Python's error set; tmp is still freed and the NULL is passed on.
    PyObject *result = PyBytes_FromStringAndSize(
        reinterpret_cast<const char *>(blob.data),
        static_cast<Py_ssize_t>(blob.length));
    memtree_free(tmp, lines.bytes_made);
    return result;
}

// Decodes into the existing record instead of creating one. The record is not cleared first, so
// after a failure some fields may already hold new values.
template <class R, auto pull>
static PyObject *py_ndr_unpack(PyObject *self, PyObject *args, PyObject *kwargs)
{
    if (pyfield::check_record<R>(self) < 0) {
        return NULL;
    }
    pyfield::UnpackArgs a;
    if (a.parse(args, kwargs) < 0) {
        return NULL;
    }
    auto *r = static_cast<R *>(pymemtree_get_ptr(self));
    DATA_BLOB blob = a.blob();
    // Both calls allocate what the record points to under the record's own context. They differ on
    // surplus input: if the encoding takes 20 bytes of a 24-byte blob, the first accepts it and
    // the second gives NDR_ERR_UNREAD_BYTES, raised as RuntimeError with code 6.
    enum ndr_err_code code =
        a.allow ? ndr_pull_struct_blob(&blob, pymemtree_get_mem_ctx(self), r,
                                       pull)
                : ndr_pull_struct_blob_all(&blob, pymemtree_get_mem_ctx(self),
                                           r, pull);
    if (code != NDR_ERR_SUCCESS) {
        raise_ndr_error(code);
        return NULL;
    }
    Py_RETURN_NONE;
}

// `name` has to be a static array such as py_R_print_name, since a string literal cannot be a
// template argument.
template <class R, auto print, const char *name, const NdrLines &lines>
static PyObject *py_ndr_print(PyObject *self, PyObject *)
{
    if (pyfield::check_record<R>(self) < 0) {
        return NULL;
    }
    auto *r = static_cast<R *>(pymemtree_get_ptr(self));
    char *text =
        ndr_print_struct_string(pymemtree_get_mem_ctx(self), print, name, r);
    // Running out of memory here raises MemoryError, whereas pack reports it as RuntimeError with
    // code 12.
    if (text == NULL) {
        return PyErr_NoMemory();
    }
    PyObject *result = PyUnicode_FromString(text);
    // The Python string is a copy, so the text is freed even when creating that string failed;
    // otherwise it would stay under the record's context.
    memtree_free(text, lines.text_freed);
    return result;
}

/*
 * PY_NDR_METHODS(R, temporary, push_failed, bytes_made, text_freed): the
 * method table py_R_methods, bound to ndr_push_R, ndr_pull_R and
 * ndr_print_R, with the location lines of R's frees.
 */
#define PY_NDR_METHODS(R, temporary, push_failed, bytes_made, text_freed)     \
    static constexpr NdrLines py_##R##_ndr_lines = {                          \
        "memtree_new: " PY_XATTR_LOC(temporary), PY_XATTR_LOC(push_failed),   \
        PY_XATTR_LOC(bytes_made), PY_XATTR_LOC(text_freed)};                  \
    static constexpr char py_##R##_print_name[] = #R;                        \
    static constexpr PyCFunction py_##R##_ndr_pack =                          \
        py_ndr_pack<R, ndr_push_##R, py_##R##_ndr_lines>;                     \
    static constexpr PyCFunctionWithKeywords py_##R##_ndr_unpack =            \
        py_ndr_unpack<R, ndr_pull_##R>;                                       \
    static constexpr PyCFunction py_##R##_ndr_print =                         \
        py_ndr_print<R, ndr_print_##R, py_##R##_print_name,                   \
                     py_##R##_ndr_lines>;                                     \
    static PyMethodDef py_##R##_methods[] = {                                 \
        {"__ndr_pack__", py_##R##_ndr_pack, METH_NOARGS,                      \
         "S.ndr_pack(object) -> blob\nNDR pack"},                             \
        {"__ndr_unpack__",                                                    \
         reinterpret_cast<PyCFunction>(                                       \
             reinterpret_cast<void (*)(void)>(py_##R##_ndr_unpack)),          \
         METH_VARARGS | METH_KEYWORDS,                                        \
         "S.ndr_unpack(class, blob, allow_remaining=False) -> None\n"         \
         "NDR unpack"},                                                       \
        {"__ndr_print__", py_##R##_ndr_print, METH_NOARGS,                    \
         "S.ndr_print(object) -> None\nNDR print"},                           \
        {NULL, NULL, 0, NULL},                                                \
    }

// Here the temporary is named "memtree_new: librpc/gen_ndr/py_xattr:1843".
PY_NDR_METHODS(xattr_DosAttrib, 1843, 1850, 1856, 1903);
PY_NDR_METHODS(xattr_DOSATTRIB, 2071, 2078, 2084, 2131);
PY_NDR_METHODS(xattr_DosEAs, 2377, 2384, 2390, 2437);
PY_NDR_METHODS(kvs_xattrs, 2573, 2580, 2586, 2633);
PY_NDR_METHODS(xattr_DosStreams, 2986, 2993, 2999, 3046);
PY_NDR_METHODS(security_descriptor_hash_v2, 3197, 3204, 3210, 3257);
PY_NDR_METHODS(security_descriptor_hash_v3, 3452, 3459, 3465, 3512);
PY_NDR_METHODS(security_descriptor_hash_v4, 3871, 3878, 3884, 3931);
// A failed pack frees its temporary with the text ending in 4272, a successful one with 4278. The
// "dump" method is not in this table; it comes from py_ntacl_extra_methods.
PY_NDR_METHODS(xattr_NTACL, 4265, 4272, 4278, 4325);
