/*
 * memtree: a hierarchical allocator of memory contexts.
 *
 * Every allocation has a constant name, a size, at most one parent and any
 * number of references (extra holders).  An allocation is destroyed exactly
 * when its last holder lets go; freeing a context lets go of its children
 * and of every reference that it or its descendants hold.  The full
 * contract is outside/memtree/README.md.
 *
 * Inside the memtree Python module these entry points are the allocator
 * itself; every other module gets them from the module's capsule
 * (pymemtree.h), so that one process has exactly one allocator.
 *
 * All calls happen under the Python interpreter lock: nothing here locks.
 */
#ifndef MEMTREE_H
#define MEMTREE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/// A zero-filled block of `size` bytes, child of `ctx` (NULL: top level).
void *_memtree_zero(const void *ctx, size_t size, const char *name);
/// An uninitialised block of `size` bytes, child of `ctx`.
void *memtree_named_const(const void *ctx, size_t size, const char *name);
/// Room for `count` elements of `el_size` bytes, zero-filled; the count is
/// recorded and read back with memtree_array_length.  Non-NULL for count 0.
void *_memtree_array(const void *ctx, size_t el_size, size_t count,
                     const char *name);
/// Resize a block that has no children and no references (a growing
/// buffer).  NULL on failure, the old block then unchanged.
void *_memtree_realloc(void *ptr, size_t size);
/// The parent lets go of `ptr` (see memtree_unlink); 0, or -1 for NULL.
int _memtree_free(void *ptr, const char *location);
/// `ctx` becomes an extra holder of `ptr`'s allocation.  Returns `ptr`, or
/// NULL when the hold cannot be allocated.  A context that is `ptr` itself
/// or lies under it takes no hold (it cannot outlive `ptr`); that is a
/// success too.  `ctx` NULL is memtree_hold and returns the new holder.
void *_memtree_reference_loc(const void *ctx, const void *ptr,
                             const char *location);
/// memtree_reference, except that a context under `ptr` takes the hold too.
/// While `ctx` stays in the subtree of `ptr` the hold keeps nothing alive;
/// once `ctx` has left it (rescued by an outside holder as `ptr` dies, or
/// moved), it keeps `ptr` alive like any reference.  `ctx` equal to `ptr`
/// takes no hold.
void *_memtree_reference_lasting_loc(const void *ctx, const void *ptr,
                                     const char *location);
/// A new top-level holder of `ptr`: `ptr` lives at least until the holder
/// is freed with memtree_free.  NULL on failure.
void *memtree_hold(const void *ptr, const char *location);
/// `ctx` gives up its hold on `ptr`: parenthood if it is the parent (the
/// allocation then moves to one of its referrers, or is destroyed when it
/// has none), else one reference it holds.  Anything else: nothing.
/// Returns 0 when a hold was given up, -1 otherwise.
int memtree_unlink(const void *ctx, void *ptr);
/// A copy of the NUL-terminated text, child of `ctx`, named by its text.
char *memtree_strdup(const void *ctx, const char *p);
/// A copy of at most `n` bytes of `p`, stopping at a NUL, NUL-terminated.
char *memtree_strndup(const void *ctx, const char *p, size_t n);
/// Give the allocation a constant name (the text is not copied).
void memtree_set_name_const(const void *ptr, const char *name);

/* Lookups. */
const char *memtree_get_name(const void *ptr);
size_t memtree_get_size(const void *ptr);
/// Element count recorded by memtree_array; 0 for other allocations.
size_t memtree_array_length(const void *ptr);
void *memtree_parent(const void *ptr);
/// Number of references held on `ptr` (holders other than its parent).
size_t memtree_reference_count(const void *ptr);
/// Blocks in the subtree of `ptr`, `ptr` included (holds included).
size_t memtree_total_blocks(const void *ptr);
/// Bytes requested by the blocks in the subtree of `ptr`.
size_t memtree_total_size(const void *ptr);
/// A text report of the tree under `ptr`, one block per line, indented by
/// depth.  The text is a new top-level block: free it with memtree_free.
char *memtree_report(const void *ptr);

/* Process-wide accounting. */
size_t memtree_live_blocks(void);
size_t memtree_live_bytes(void);

/* Fault injection: the n-th allocation from now fails (n >= 1); n <= 0
 * switches it off.  Off by default. */
void memtree_fail_after(long n);

#define memtree_zero(ctx, size, name) _memtree_zero((ctx), (size), (name))
#define memtree_new(ctx, name) memtree_named_const((ctx), 0, (name))
#define memtree_array(ctx, el_size, count, name) \
    _memtree_array((ctx), (el_size), (count), (name))
#define memtree_free(ptr, location) _memtree_free((ptr), (location))
#define memtree_reference(ctx, ptr, location) \
    _memtree_reference_loc((ctx), (ptr), (location))
#define memtree_reference_lasting(ctx, ptr, location) \
    _memtree_reference_lasting_loc((ctx), (ptr), (location))

#ifdef __cplusplus
}
#endif

#endif
