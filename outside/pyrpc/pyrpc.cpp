/*
 * Turns C strings and NDR error codes into Python values and exceptions, copies bytes into named
 * blobs of a memory context, and dispatches unions by their Python type. Import and export share
 * one fixed table of union operations, so a type has to be registered before either is called;
 * otherwise they raise TypeError and return NULL.
 */
#include "pyrpc.h"
#include "py_ndr.h"

#include <string.h>

PyObject *PyString_FromStringOrNULL(const char *str)
{
    if (str == NULL) {
        Py_RETURN_NONE;
    }
    return PyUnicode_FromString(str);
}

DATA_BLOB data_blob_memtree_named(void *mem_ctx, const void *data,
                                  size_t length, const char *name)
{
    DATA_BLOB blob = {NULL, 0};
    // An empty input and a failed allocation both give {NULL, 0}; a caller that must tell them
    // apart has to look at the length it passed.
    if (length == 0) {
        return blob;
    }
    auto *copy = static_cast<uint8_t *>(
        memtree_named_const(mem_ctx, length, name));
    if (copy == NULL) {
        return blob;
    }
    memcpy(copy, data, length);
    blob.data = copy;
    blob.length = length;
    return blob;
}

PyObject *pyrpc_raise_ndr_error(enum ndr_err_code code)
{
    PyObject *value = Py_BuildValue("(is)", static_cast<int>(code),
                                    ndr_map_error2string(code));
    if (value != NULL) {
        PyErr_SetObject(PyExc_RuntimeError, value);
        Py_DECREF(value);
    }
    return NULL;
}

/* ---------------------------------------------------------------------
 * Union bridge.  Two unions exist; a fixed table is all it needs.
 * ------------------------------------------------------------------- */

namespace {
struct registration {
    PyTypeObject *type;
    const pyrpc_union_ops *ops;
};
registration registry[4];
}

int pyrpc_register_union(PyTypeObject *type, const pyrpc_union_ops *ops)
{
    // Slots fill from the front and are not emptied, so a type registered before is met ahead of
    // the first free slot and has its ops replaced. A fifth distinct type is refused.
    for (auto &r : registry) {
        if (r.type == NULL || r.type == type) {
            r.type = type;
            r.ops = ops;
            return 0;
        }
    }
    PyErr_SetString(PyExc_RuntimeError,
                    "pyrpc_register_union(): registry is full");
    return -1;
}

static const pyrpc_union_ops *ops_of(PyTypeObject *type)
{
    for (auto &r : registry) {
        if (r.type == type) {
            return r.ops;
        }
    }
    PyErr_Format(PyExc_TypeError, "%s is not a registered union type",
                 type->tp_name);
    return NULL;
}

PyObject *pyrpc_import_union(PyTypeObject *type, void *mem_ctx, int level,
                             const void *in, const char *)
{
    const pyrpc_union_ops *ops = ops_of(type);
    return ops ? ops->import(mem_ctx, level, in) : NULL;
}

void *pyrpc_export_union(PyTypeObject *type, void *mem_ctx, int level,
                         PyObject *in, const char *type_name)
{
    const pyrpc_union_ops *ops = ops_of(type);
    if (ops == NULL) {
        return NULL;
    }
    void *u = ops->export_(mem_ctx, level, in);
    // The name on the allocation serves as its type tag: it must equal type_name before the
    // untyped pointer is handed on.
    if (u != NULL && strcmp(memtree_get_name(u), type_name) != 0) {
        PyErr_Format(PyExc_TypeError, "export of %s gave a %s, not a %s",
                     type->tp_name, memtree_get_name(u), type_name);
        return NULL;
    }
    return u;
}
