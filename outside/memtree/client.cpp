/*
 * The allocator as every extension module but memtree sees it: each entry
 * point of memtree.h and pymemtree.h forwards to the table that the
 * memtree module publishes in its capsule.
 */
#include "pymemtree.h"

#include <string.h>

// Gives an extension module access to the one allocator state that lives in the memtree module, so
// that a block made by one module can be held, moved or freed by another. pymemtree_import must
// succeed before anything else here is called, because the wrappers go through this pointer
// without testing it. After that each wrapper is a single indirect call that passes arguments and
// results through unchanged.
const pymemtree_CAPI *pymemtree_capi = NULL;

// Returns 0 once the table is bound, else -1 with a Python exception set; a repeated call returns
// 0 at once.
int pymemtree_import(void)
{
    if (pymemtree_capi != NULL) {
        return 0;
    }
    auto *capi = static_cast<const pymemtree_CAPI *>(
        PyCapsule_Import(PYMEMTREE_CAPSULE_NAME, 0));
    if (capi == NULL) {
        return -1;
    }
    // A larger table passes, so entries may only be added at its end. With a 240-byte struct here,
    // a table of 248 is accepted and one of 232 refused.
    if (capi->size < sizeof(pymemtree_CAPI)) {
        PyErr_SetString(PyExc_ImportError,
                        "the memtree module is older than this module");
        return -1;
    }
    // Stored only after the size check, so a failed import leaves NULL and a later call tries
    // again.
    pymemtree_capi = capi;
    return 0;
}

#define CAPI pymemtree_capi

void *_memtree_zero(const void *ctx, size_t size, const char *name)
{
    return CAPI->zero(ctx, size, name);
}
void *memtree_named_const(const void *ctx, size_t size, const char *name)
{
    return CAPI->named_const(ctx, size, name);
}
// Size and count travel separately so that the allocator can refuse an overflowing product and
// record the count.
void *_memtree_array(const void *ctx, size_t el_size, size_t count,
                     const char *name)
{
    return CAPI->array(ctx, el_size, count, name);
}
// The block may move: use the result in place of ptr. On NULL the old block is unchanged, as when
// it has children or references.
void *_memtree_realloc(void *ptr, size_t size)
{
    return CAPI->realloc(ptr, size);
}
int _memtree_free(void *ptr, const char *location)
{
    return CAPI->free(ptr, location);
}
void *_memtree_reference_loc(const void *ctx, const void *ptr,
                             const char *location)
{
    return CAPI->reference(ctx, ptr, location);
}
void *_memtree_reference_lasting_loc(const void *ctx, const void *ptr,
                                     const char *location)
{
    return CAPI->reference_lasting(ctx, ptr, location);
}
// Returns the new hold record, not ptr; freeing that record drops the hold.
void *memtree_hold(const void *ptr, const char *location)
{
    return CAPI->hold(ptr, location);
}
int memtree_unlink(const void *ctx, void *ptr)
{
    return CAPI->unlink(ctx, ptr);
}
char *memtree_strdup(const void *ctx, const char *p)
{
    return CAPI->strdup(ctx, p);
}
char *memtree_strndup(const void *ctx, const char *p, size_t n)
{
    return CAPI->strndup(ctx, p, n);
}
void memtree_set_name_const(const void *ptr, const char *name)
{
    CAPI->set_name_const(ptr, name);
}
const char *memtree_get_name(const void *ptr) { return CAPI->get_name(ptr); }
size_t memtree_get_size(const void *ptr) { return CAPI->get_size(ptr); }
size_t memtree_array_length(const void *ptr)
{
    return CAPI->array_length(ptr);
}
void *memtree_parent(const void *ptr) { return CAPI->parent(ptr); }
size_t memtree_reference_count(const void *ptr)
{
    return CAPI->reference_count(ptr);
}
size_t memtree_total_blocks(const void *ptr)
{
    return CAPI->total_blocks(ptr);
}
size_t memtree_total_size(const void *ptr) { return CAPI->total_size(ptr); }
char *memtree_report(const void *ptr) { return CAPI->report(ptr); }
size_t memtree_live_blocks(void) { return CAPI->live_blocks(); }
size_t memtree_live_bytes(void) { return CAPI->live_bytes(); }
// The countdown is shared by all modules: 3 lets two allocations succeed and fails the third, 0 or
// less turns it off.
void memtree_fail_after(long n) { CAPI->fail_after(n); }

PyTypeObject *pymemtree_BaseObject_type(void)
{
    return CAPI->BaseObject_Type;
}

// Read from the loaded type object, so the size is not fixed when the calling module is built.
Py_ssize_t pymemtree_BaseObject_size(void)
{
    return CAPI->BaseObject_Type->tp_basicsize;
}

PyObject *pymemtree_steal(PyTypeObject *type, void *ptr)
{
    return CAPI->steal(type, ptr);
}

PyObject *pymemtree_reference_ex(PyTypeObject *type, void *ctx, void *ptr)
{
    return CAPI->reference_ex(type, ctx, ptr);
}

PyObject *pymemtree_GenericObject_reference_ex(void *ctx, void *ptr)
{
    return CAPI->generic_reference_ex(ctx, ptr);
}
