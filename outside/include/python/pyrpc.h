/*
 * Binding support: text and byte-buffer helpers and the union bridge
 * through which a container's `info` attribute reaches the conversion of
 * its union type.
 */
#ifndef PYRPC_H
#define PYRPC_H

#include "pymemtree.h"
#include "ndr_types.h"

/// None for NULL, else a str decoded from the UTF-8 text.
PyObject *PyString_FromStringOrNULL(const char *str);

/// A copy of `length` bytes of `data` under `mem_ctx`, named `name`.  An
/// empty blob for length 0, and also when the copy cannot be allocated
/// (data NULL with a non-zero requested length tells the two apart).
DATA_BLOB data_blob_memtree_named(void *mem_ctx, const void *data,
                                  size_t length, const char *name);

/*
 * A union type registers the C conversions behind its __import__ and
 * __export__ once; the bridge then calls them directly, without making
 * Python objects for the memory context and the union.
 *
 * import: an object for arm `level` of `u`, with `mem_ctx` as the context
 *         a view into a by-value arm holds; NULL with an exception set.
 * export: a new union under `mem_ctx` holding `in` at arm `level`; NULL
 *         with an exception set.
 */
struct pyrpc_union_ops {
    PyObject *(*import)(void *mem_ctx, int level, const void *u);
    void *(*export_)(void *mem_ctx, int level, PyObject *in);
};

/// Register `ops` for `type`; 0, or -1 with an exception set.
int pyrpc_register_union(PyTypeObject *type, const struct pyrpc_union_ops *ops);

PyObject *pyrpc_import_union(PyTypeObject *type, void *mem_ctx, int level,
                             const void *in, const char *type_name);
void *pyrpc_export_union(PyTypeObject *type, void *mem_ctx, int level,
                         PyObject *in, const char *type_name);

#endif
