/*
 * NDR blob methods of top-level records, shared by the modules:
 * __ndr_pack__, __ndr_unpack__ and __ndr_print__, written once and
 * instantiated per record from its codec routines, and the NDR error they
 * raise.
 */
#ifndef PY_NDR_H
#define PY_NDR_H

#include "ndr.h"
#include "py_fields.h"

/// The NDR error: RuntimeError with the arguments (code, text).  Returns
/// NULL, for the caller to return.
[[gnu::cold]] PyObject *pyrpc_raise_ndr_error(enum ndr_err_code code);

namespace pyndr {

/// The labels of one record's methods: the name of a pack's temporary
/// context and the location texts of the frees.
struct Labels {
    const char *temporary;
    const char *push_failed;
    const char *bytes_made;
    const char *text_freed;
};

template <class R, auto push, const Labels &labels>
PyObject *pack(PyObject *self, PyObject *)
{
    R *r = pyfield::own_record<R>(self);
    if (r == NULL) {
        return NULL;
    }
    void *tmp = memtree_new(pyfield::context_of(self), labels.temporary);
    if (tmp == NULL) {
        return pyrpc_raise_ndr_error(NDR_ERR_ALLOC);
    }
    DATA_BLOB blob;
    enum ndr_err_code code = ndr_push_struct_blob(&blob, tmp, r, push);
    if (code != NDR_ERR_SUCCESS) {
        memtree_free(tmp, labels.push_failed);
        return pyrpc_raise_ndr_error(code);
    }
    PyObject *result = PyBytes_FromStringAndSize(
        reinterpret_cast<const char *>(blob.data),
        static_cast<Py_ssize_t>(blob.length));
    memtree_free(tmp, labels.bytes_made);
    return result;
}

/// Decode `blob` into *r under `ctx` with `pull`; bytes left over are
/// refused unless `allow`.
template <class R, auto pull>
enum ndr_err_code pull_blob(const DATA_BLOB &blob, void *ctx, R *r, bool allow)
{
    return allow ? ndr_pull_struct_blob(&blob, ctx, r, pull)
                 : ndr_pull_struct_blob_all(&blob, ctx, r, pull);
}

/*
 * How __ndr_unpack__ writes the record: Decode::decode(blob, ctx, r,
 * allow).  The binding's records are decoded in place, so a refused input
 * may leave a record partly written, as the binding has always done; a
 * module whose records must stay whole gives a policy of its own.
 */
template <class R, auto pull> struct InPlace {
    static enum ndr_err_code decode(const DATA_BLOB &blob, void *ctx, R *r,
                                    bool allow)
    {
        return pull_blob<R, pull>(blob, ctx, r, allow);
    }
};

template <class R, class Decode>
PyObject *unpack(PyObject *self, PyObject *const *args, Py_ssize_t nargs,
                 PyObject *kwnames)
{
    R *r = pyfield::own_record<R>(self);
    if (r == NULL) {
        return NULL;
    }
    pyfield::UnpackArgs a;
    if (a.parse(args, nargs, kwnames) < 0) {
        return NULL;
    }
    enum ndr_err_code code =
        Decode::decode(a.blob(), pyfield::context_of(self), r, a.allow);
    if (code != NDR_ERR_SUCCESS) {
        return pyrpc_raise_ndr_error(code);
    }
    Py_RETURN_NONE;
}

template <class R, auto print, const char *name, const Labels &labels>
PyObject *print_text(PyObject *self, PyObject *)
{
    R *r = pyfield::own_record<R>(self);
    if (r == NULL) {
        return NULL;
    }
    char *text = ndr_print_struct_string(pyfield::context_of(self), print,
                                         name, r);
    if (text == NULL) {
        return PyErr_NoMemory();
    }
    PyObject *result = PyUnicode_FromString(text);
    memtree_free(text, labels.text_freed);
    return result;
}

} // namespace pyndr

/*
 * PY_NDR_METHOD_DEFS(pack, unpack, print, what): the three entries of a
 * method table, with `what` ("" or ": ...") after the pack and unpack
 * docstrings.
 */
#define PY_NDR_METHOD_DEFS(pack, unpack, print, what)                         \
    {"__ndr_pack__", pack, METH_NOARGS,                                       \
     "S.ndr_pack(object) -> blob\nNDR pack" what},                            \
    {"__ndr_unpack__",                                                        \
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(unpack)), \
     METH_FASTCALL | METH_KEYWORDS,                                           \
     "S.ndr_unpack(class, blob, allow_remaining=False) -> None\n"             \
     "NDR unpack" what},                                                      \
    {"__ndr_print__", print, METH_NOARGS,                                     \
     "S.ndr_print(object) -> None\nNDR print"}

#endif
