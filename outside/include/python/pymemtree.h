/*
 * The memtree Python module's C API: the BaseObject layout and the table
 * that the module publishes as the capsule "memtree._C_API".
 *
 * A module that uses it links the memtree client library and calls
 * pymemtree_import() once in its initialisation; from then on the
 * allocator entry points of memtree.h and the pymemtree_* helpers below
 * reach the one allocator of the process.
 */
#ifndef PYMEMTREE_H
#define PYMEMTREE_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <stddef.h>

#include "memtree.h"

#ifdef __cplusplus
extern "C" {
#endif

/// Instance layout of memtree.BaseObject and of every NDR object.
typedef struct {
    PyObject_HEAD
    void *ptr;     /* the record or union the object stands for */
    void *mem_ctx; /* context for what is allocated on the object's behalf */
    void *hold;    /* freed at death: the owned context, or a holder */
    /* The C type whose record `ptr` points to: the one that made the
     * object, whatever is later done to its class.  NULL for none. */
    PyTypeObject *kind;
} pymemtree_BaseObject;

#define PYMEMTREE_CAPSULE_NAME "memtree._C_API"

/* Append-only: new entries go at the end, so that a module built against
 * an older table keeps working. */
typedef struct {
    size_t size; /* sizeof the table as built by the memtree module */

    /* allocator */
    void *(*zero)(const void *, size_t, const char *);
    void *(*named_const)(const void *, size_t, const char *);
    void *(*array)(const void *, size_t, size_t, const char *);
    void *(*realloc)(void *, size_t);
    int (*free)(void *, const char *);
    void *(*reference)(const void *, const void *, const char *);
    void *(*hold)(const void *, const char *);
    int (*unlink)(const void *, void *);
    char *(*strdup)(const void *, const char *);
    char *(*strndup)(const void *, const char *, size_t);
    void (*set_name_const)(const void *, const char *);
    const char *(*get_name)(const void *);
    size_t (*get_size)(const void *);
    size_t (*array_length)(const void *);
    void *(*parent)(const void *);
    size_t (*reference_count)(const void *);
    size_t (*total_blocks)(const void *);
    size_t (*total_size)(const void *);
    char *(*report)(const void *);
    size_t (*live_blocks)(void);
    size_t (*live_bytes)(void);
    void (*fail_after)(long);

    /* Python side */
    PyTypeObject *BaseObject_Type;
    PyTypeObject *GenericObject_Type;
    PyObject *(*steal)(PyTypeObject *, void *);
    PyObject *(*reference_ex)(PyTypeObject *, void *, void *);
    PyObject *(*generic_reference_ex)(void *, void *);

    void *(*reference_lasting)(const void *, const void *, const char *);
} pymemtree_CAPI;

/// The table, once pymemtree_import() has succeeded (client modules only).
extern const pymemtree_CAPI *pymemtree_capi;

/// Fetch the table from the capsule; 0, or -1 with a Python exception set.
int pymemtree_import(void);

/// A new object of `type` that owns `ptr`'s allocation (a top-level
/// block); `ptr` is also its memory context.  NULL `ptr`: MemoryError.
PyObject *pymemtree_steal(PyTypeObject *type, void *ptr);
/// A new object of `type` pointing at `ptr` and holding `ctx`.
PyObject *pymemtree_reference_ex(PyTypeObject *type, void *ctx, void *ptr);
/// The same for memtree.GenericObject.
PyObject *pymemtree_GenericObject_reference_ex(void *ctx, void *ptr);
Py_ssize_t pymemtree_BaseObject_size(void);
PyTypeObject *pymemtree_BaseObject_type(void);

static inline int pymemtree_check(PyObject *obj)
{
    return PyObject_TypeCheck(obj, pymemtree_BaseObject_type());
}

/// The object's pointer; NULL for an object that is not a BaseObject.
static inline void *_pymemtree_get_ptr(PyObject *obj)
{
    return pymemtree_check(obj) ? ((pymemtree_BaseObject *)obj)->ptr : NULL;
}

/// The object's memory context; NULL for an object that is not a BaseObject.
static inline void *_pymemtree_get_mem_ctx(PyObject *obj)
{
    return pymemtree_check(obj) ? ((pymemtree_BaseObject *)obj)->mem_ctx
                                : NULL;
}

/// The C type whose record the object points to (its kind); NULL for an
/// object that is not a BaseObject.
static inline PyTypeObject *_pymemtree_get_kind(PyObject *obj)
{
    return pymemtree_check(obj) ? ((pymemtree_BaseObject *)obj)->kind : NULL;
}

/// True when `obj` is a BaseObject that points at a record of C type
/// `type`.  A type check alone does not tell: a Python class can derive
/// from two such types, or have its bases reassigned.
static inline int pymemtree_is_kind(PyObject *obj, PyTypeObject *type)
{
    return _pymemtree_get_kind(obj) == type;
}

#define pymemtree_get_ptr(obj) _pymemtree_get_ptr((PyObject *)(obj))
#define pymemtree_get_mem_ctx(obj) _pymemtree_get_mem_ctx((PyObject *)(obj))

#ifdef __cplusplus
}
#endif

#endif
