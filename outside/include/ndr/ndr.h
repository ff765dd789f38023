/*
 * NDR runtime: push (encode), pull (decode) and print machinery shared by
 * the record codecs.
 *
 * Wire format: NDR20, little-endian, with strings and byte buffers in
 * line.  Every offset and alignment is relative to the first byte of the
 * record's encoding, which is the first byte of the buffer.
 *
 * A record codec has one push, one pull and one print routine:
 *
 *   enum ndr_err_code ndr_push_R(struct ndr_push *, int ndr_flags, const R *);
 *   enum ndr_err_code ndr_pull_R(struct ndr_pull *, int ndr_flags, R *);
 *   void ndr_print_R(struct ndr_print *, const char *name, const R *);
 *
 * ndr_flags holds NDR_SCALARS, NDR_BUFFERS or both.  With NDR_SCALARS a
 * codec handles its inline part (integers, strings, blobs, referent ids,
 * embedded structures' scalars); with NDR_BUFFERS it handles, in member
 * order, the pointees of its pointers and the buffers of its embedded
 * structures.  Called with both, a codec therefore writes its scalars and
 * then its deferred pointees, which is the order the wire format requires;
 * an array of structures calls every element with NDR_SCALARS, then every
 * element with NDR_BUFFERS.  The codecs are derived from one description
 * per record (ndr_layout.h).
 *
 * Pulling keeps the record safe at every step: a pointer field is set only
 * to a complete, valid allocation.  The referent ids read with the scalars
 * wait in the pull context's queue until the buffers phase takes them, in
 * the same order; each pointee is pulled in a frame of its own
 * (ndr_pull_frame), so that its own pointers are taken before those of the
 * pointers that follow it.
 *
 * Errors are return values (no exceptions, no aborts); code 12 is an
 * allocation failure.
 */
#ifndef NDR_H
#define NDR_H

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <bit>
#include <type_traits>

#include "memtree.h"
#include "ndr_types.h"

enum ndr_err_code {
    NDR_ERR_SUCCESS = 0,
    NDR_ERR_BUFSIZE = 1,          /* input ends before the encoding does */
    NDR_ERR_ARRAY_SIZE = 2,       /* max_count differs from its count field */
    /* 3 is no longer produced: strings carry no counts to check. */
    NDR_ERR_BAD_SWITCH = 4,       /* discriminant != version, or no arm */
    NDR_ERR_POINTER = 5,          /* a pointee taken that was not deferred */
    NDR_ERR_UNREAD_BYTES = 6,     /* bytes left after the record */
    NDR_ERR_DESCRIPTOR = 7,       /* bad self-relative security descriptor */
    NDR_ERR_LENGTH = 8,           /* push: count larger than its array */
    NDR_ERR_RECORD_CLASS = 9,     /* push: pointer to a record of another class */
    NDR_ERR_BLOB = 10,            /* push: null data with a non-zero length */
    NDR_ERR_RANGE = 11,           /* push: value too large for its wire field */
    NDR_ERR_ALLOC = 12,           /* out of memory */
    NDR_ERR_INVALID_ARGUMENT = 13 /* null record, codec or buffer */
};

/// Static text for `code`; never NULL (unknown codes have a text too).
const char *ndr_map_error2string(enum ndr_err_code code);

#define NDR_SCALARS 0x1
#define NDR_BUFFERS 0x2

#define NDR_CHECK(call)                                \
    do {                                               \
        enum ndr_err_code ndr_check_err_ = (call);     \
        if (ndr_check_err_ != NDR_ERR_SUCCESS)         \
            return ndr_check_err_;                     \
    } while (0)

/* First referent id; each further non-null pointer takes the next
 * multiple of four. */
#define NDR_REFERENT_BASE 0x00020000u

/* ------------------------------------------------------------------ */
/* Bytes and buffers                                                  */
/* ------------------------------------------------------------------ */

/// T with its bytes in the other order (T of 1, 2, 4 or 8 bytes).
template <class T> constexpr T ndr_byteswap(T v) {
    if constexpr (sizeof(T) == 2)
        return (T)__builtin_bswap16(v);
    else if constexpr (sizeof(T) == 4)
        return (T)__builtin_bswap32(v);
    else if constexpr (sizeof(T) == 8)
        return (T)__builtin_bswap64(v);
    else
        return v;
}

/// A little-endian unsigned integer of T's width at p (unaligned).  One
/// load where the host is little-endian: the compiler does not always
/// merge a loop of byte loads.
template <class T> constexpr T ndr_get_le(const uint8_t *p) {
    if (std::is_constant_evaluated()) {
        T v = 0;
        for (size_t i = 0; i < sizeof(T); i++)
            v = (T)(v | (T)p[i] << (8 * i));
        return v;
    }
    T v;
    memcpy(&v, p, sizeof v);
    if constexpr (std::endian::native == std::endian::big)
        v = ndr_byteswap(v);
    return v;
}
/// Store v at p, little-endian, in T's width (unaligned).
template <class T> constexpr void ndr_put_le(uint8_t *p, T v) {
    if (std::is_constant_evaluated()) {
        for (size_t i = 0; i < sizeof(T); i++)
            p[i] = (uint8_t)(v >> (8 * i));
        return;
    }
    if constexpr (std::endian::native == std::endian::big)
        v = ndr_byteswap(v);
    memcpy(p, &v, sizeof v);
}

/*
 * Every buffer that grows while a record is encoded, decoded, printed or
 * written as text is a memtree block grown by ndr_grow.  Standard
 * containers are not used for them: they would allocate outside the
 * allocator, escaping its accounting and its fault injection, and would
 * report an allocation failure by throwing, which must never reach
 * CPython.
 */

/// Make the block *data, of *cap elements of `size` bytes, hold at least
/// `need`: a new block named `name` under mem_ctx when *data is NULL,
/// else the block reallocated; capacities double from `first`.  Out of
/// line, the rare path.  False, with *data and *cap unchanged, when memory
/// runs out or the size would overflow.
bool ndr_grow_bytes(void *mem_ctx, const char *name, size_t size,
                    size_t first, void **data, size_t *cap, size_t need);

template <class T>
inline bool ndr_grow(void *mem_ctx, const char *name, size_t first, T **data,
                     size_t *cap, size_t need) {
    void *p = *data;
    if (!ndr_grow_bytes(mem_ctx, name, sizeof(T), first, &p, cap, need))
        return false;
    *data = static_cast<T *>(p);
    return true;
}

/* ------------------------------------------------------------------ */
/* Contexts                                                           */
/* ------------------------------------------------------------------ */

struct ndr_push {
    uint8_t *data;     /* memtree block under mem_ctx, or NULL */
    size_t offset;     /* bytes written so far: also the alignment origin */
    size_t alloc_size; /* bytes allocated at data */
    uint32_t referents; /* non-null pointers numbered so far */
    void *mem_ctx;     /* parent of data */
};

/* Small enough to live on the stack; grows into a memtree block. */
#define NDR_PULL_QUEUE_INLINE 16

struct ndr_pull {
    const uint8_t *data;
    size_t offset; /* invariant: offset <= length */
    size_t length;
    void *mem_ctx; /* parent of what the current frame allocates */

    /* While the scalars of an array's elements are pulled, their strings
     * and blobs are first only measured (measure set: their sizes are
     * added there and nothing is allocated), then taken from one block of
     * that size under the array (arena): one allocation for all of them,
     * not one each.  Both NULL otherwise. */
    size_t *measure;
    uint8_t *arena;
    size_t arena_left;

    /* Deferred referent ids and blob lengths, see the comment at the top.
     * queue_heap is NULL while the inline storage suffices. */
    uint32_t *queue_heap;
    uint32_t queue_len;  /* entries stored */
    uint32_t queue_pos;  /* next entry the buffers phase takes */
    size_t queue_cap;    /* entries queue_heap holds */
    uint32_t queue_inline[NDR_PULL_QUEUE_INLINE];
};

/*
 * The print context.  A zero-filled ndr_print whose only set member is
 * `print` works; every member after `depth` belongs to the runtime and is
 * valid when zero.
 */
struct ndr_print {
    /// One call per output line: a printf format and its arguments, no
    /// line end.  NULL: nothing is printed.
    void (*print)(struct ndr_print *, const char *fmt, ...)
        __attribute__((format(printf, 2, 3)));
    uint32_t depth; /* nesting level of the line being printed */
    void *private_data; /* the callback's own state (ndr_print_struct_string) */
};

typedef enum ndr_err_code (*ndr_push_flags_fn_t)(struct ndr_push *,
                                                 int ndr_flags, const void *r);
typedef enum ndr_err_code (*ndr_pull_flags_fn_t)(struct ndr_pull *,
                                                 int ndr_flags, void *r);
typedef void (*ndr_print_fn_t)(struct ndr_print *, const char *name,
                               const void *r);

/* ------------------------------------------------------------------ */
/* Entry points                                                       */
/* ------------------------------------------------------------------ */

/// Encode `p` with `fn`; the bytes are a new block under mem_ctx.  On
/// failure *blob is {NULL, 0} and nothing stays allocated.
enum ndr_err_code ndr_push_struct_blob(DATA_BLOB *blob, void *mem_ctx,
                                       const void *p, ndr_push_flags_fn_t fn);
/// Decode into *p from the front of *blob; bytes left over are accepted.
/// *p is not cleared first; what it then points to lies under mem_ctx.
enum ndr_err_code ndr_pull_struct_blob(const DATA_BLOB *blob, void *mem_ctx,
                                       void *p, ndr_pull_flags_fn_t fn);
/// As ndr_pull_struct_blob; bytes left over are NDR_ERR_UNREAD_BYTES.
enum ndr_err_code ndr_pull_struct_blob_all(const DATA_BLOB *blob,
                                           void *mem_ctx, void *p,
                                           ndr_pull_flags_fn_t fn);
/// The text rendering of `p` under `name`, lines indented four spaces per
/// depth and ended by a newline; a NUL-terminated block under mem_ctx
/// (free it with memtree_free), or NULL when memory runs out.
char *ndr_print_struct_string(void *mem_ctx, ndr_print_fn_t fn,
                              const char *name, const void *p);

/*
 * Typed forms: a record codec keeps its own record type in its signature,
 * and these adapt it to the erased entry points above through a thunk
 * (no function pointer is ever called through another function type).
 */
template <class T> struct ndr_typed_push_call {
    enum ndr_err_code (*fn)(struct ndr_push *, int, const T *);
    const T *r;
};
template <class T>
inline enum ndr_err_code ndr_typed_push_thunk(struct ndr_push *ndr, int flags,
                                              const void *call) {
    auto *c = static_cast<const ndr_typed_push_call<T> *>(call);
    return c->fn(ndr, flags, c->r);
}
template <class T> struct ndr_typed_pull_call {
    enum ndr_err_code (*fn)(struct ndr_pull *, int, T *);
    T *r;
};
template <class T>
inline enum ndr_err_code ndr_typed_pull_thunk(struct ndr_pull *ndr, int flags,
                                              void *call) {
    auto *c = static_cast<ndr_typed_pull_call<T> *>(call);
    return c->fn(ndr, flags, c->r);
}
template <class T> struct ndr_typed_print_call {
    void (*fn)(struct ndr_print *, const char *, const T *);
    const T *r;
};
template <class T>
inline void ndr_typed_print_thunk(struct ndr_print *ndr, const char *name,
                                  const void *call) {
    auto *c = static_cast<const ndr_typed_print_call<T> *>(call);
    c->fn(ndr, name, c->r);
}

template <class T>
inline enum ndr_err_code
ndr_push_struct_blob(DATA_BLOB *blob, void *mem_ctx, const T *p,
                     enum ndr_err_code (*fn)(struct ndr_push *, int,
                                             const T *)) {
    if (p == nullptr || fn == nullptr)
        return NDR_ERR_INVALID_ARGUMENT;
    const ndr_typed_push_call<T> call{fn, p};
    return ndr_push_struct_blob(blob, mem_ctx, &call,
                                &ndr_typed_push_thunk<T>);
}
template <class T>
inline enum ndr_err_code
ndr_pull_struct_blob(const DATA_BLOB *blob, void *mem_ctx, T *p,
                     enum ndr_err_code (*fn)(struct ndr_pull *, int, T *)) {
    if (p == nullptr || fn == nullptr)
        return NDR_ERR_INVALID_ARGUMENT;
    ndr_typed_pull_call<T> call{fn, p};
    return ndr_pull_struct_blob(blob, mem_ctx, &call,
                                &ndr_typed_pull_thunk<T>);
}
template <class T>
inline enum ndr_err_code
ndr_pull_struct_blob_all(const DATA_BLOB *blob, void *mem_ctx, T *p,
                         enum ndr_err_code (*fn)(struct ndr_pull *, int,
                                                 T *)) {
    if (p == nullptr || fn == nullptr)
        return NDR_ERR_INVALID_ARGUMENT;
    ndr_typed_pull_call<T> call{fn, p};
    return ndr_pull_struct_blob_all(blob, mem_ctx, &call,
                                    &ndr_typed_pull_thunk<T>);
}
template <class T>
inline char *ndr_print_struct_string(void *mem_ctx,
                                     void (*fn)(struct ndr_print *,
                                                const char *, const T *),
                                     const char *name, const T *p) {
    if (fn == nullptr)
        return nullptr;
    const ndr_typed_print_call<T> call{fn, p};
    return ndr_print_struct_string(mem_ctx, &ndr_typed_print_thunk<T>, name,
                                   &call);
}

/* ------------------------------------------------------------------ */
/* Push primitives                                                    */
/* ------------------------------------------------------------------ */

/// Start an encoding under mem_ctx (no allocation yet).
void ndr_push_init(struct ndr_push *ndr, void *mem_ctx);
/// Free the buffer of an encoding that is not handed out.
void ndr_push_release(struct ndr_push *ndr);

/* Rare path: growth of the buffer, out of line. */
enum ndr_err_code ndr_push_grow(struct ndr_push *ndr, size_t extra);

/// Room for n more bytes at data + offset.
static inline enum ndr_err_code ndr_push_reserve(struct ndr_push *ndr,
                                                 size_t n) {
    if (n > ndr->alloc_size - ndr->offset)
        return ndr_push_grow(ndr, n);
    return NDR_ERR_SUCCESS;
}

static inline enum ndr_err_code ndr_push_zero(struct ndr_push *ndr,
                                              size_t n) {
    NDR_CHECK(ndr_push_reserve(ndr, n));
    memset(ndr->data + ndr->offset, 0, n);
    ndr->offset += n;
    return NDR_ERR_SUCCESS;
}

/// Zero padding up to a multiple of `size` (a power of two).
static inline enum ndr_err_code ndr_push_align(struct ndr_push *ndr,
                                               size_t size) {
    size_t pad = (size - (ndr->offset & (size - 1))) & (size - 1);
    return pad ? ndr_push_zero(ndr, pad) : NDR_ERR_SUCCESS;
}

static inline enum ndr_err_code ndr_push_bytes(struct ndr_push *ndr,
                                               const uint8_t *p, size_t n) {
    if (n == 0)
        return NDR_ERR_SUCCESS;
    NDR_CHECK(ndr_push_reserve(ndr, n));
    memcpy(ndr->data + ndr->offset, p, n);
    ndr->offset += n;
    return NDR_ERR_SUCCESS;
}

static inline enum ndr_err_code ndr_push_uint8(struct ndr_push *ndr,
                                               uint8_t v) {
    NDR_CHECK(ndr_push_reserve(ndr, 1));
    ndr->data[ndr->offset++] = v;
    return NDR_ERR_SUCCESS;
}

static inline enum ndr_err_code ndr_push_uint16(struct ndr_push *ndr,
                                                uint16_t v) {
    NDR_CHECK(ndr_push_align(ndr, 2));
    NDR_CHECK(ndr_push_reserve(ndr, 2));
    ndr_put_le(ndr->data + ndr->offset, v);
    ndr->offset += 2;
    return NDR_ERR_SUCCESS;
}

static inline enum ndr_err_code ndr_push_uint32(struct ndr_push *ndr,
                                                uint32_t v) {
    NDR_CHECK(ndr_push_align(ndr, 4));
    NDR_CHECK(ndr_push_reserve(ndr, 4));
    ndr_put_le(ndr->data + ndr->offset, v);
    ndr->offset += 4;
    return NDR_ERR_SUCCESS;
}

/// 8 bytes, low 32 bits first, aligned to 4 (not 8).
static inline enum ndr_err_code ndr_push_udlong(struct ndr_push *ndr,
                                                udlong v) {
    NDR_CHECK(ndr_push_uint32(ndr, (uint32_t)v));
    return ndr_push_uint32(ndr, (uint32_t)(v >> 32));
}

static inline enum ndr_err_code ndr_push_NTTIME(struct ndr_push *ndr,
                                                NTTIME v) {
    return ndr_push_udlong(ndr, v);
}

/// A unique pointer's referent id: 0 for NULL, else the next number.
enum ndr_err_code ndr_push_unique_ptr(struct ndr_push *ndr, const void *p);

/// A conformant array's max_count; a count that needs more than 32 bits
/// is NDR_ERR_RANGE.
static inline enum ndr_err_code ndr_push_array_size(struct ndr_push *ndr,
                                                    size_t count) {
    if (count > UINT32_MAX)
        return NDR_ERR_RANGE;
    return ndr_push_uint32(ndr, (uint32_t)count);
}

/// A string in line: its UTF-8 bytes and one NUL, unaligned.  NULL is
/// written as the empty text.
enum ndr_err_code ndr_push_string(struct ndr_push *ndr, const char *s);

/// A DATA_BLOB in line: uint32 length, then the bytes, unaligned.
enum ndr_err_code ndr_push_DATA_BLOB(struct ndr_push *ndr, const DATA_BLOB *b);

/// A union's discriminant followed by the padding that aligns its arm.
static inline enum ndr_err_code ndr_push_union_level(struct ndr_push *ndr,
                                                     uint16_t level,
                                                     size_t arm_align) {
    NDR_CHECK(ndr_push_uint16(ndr, level));
    return ndr_push_align(ndr, arm_align);
}

/// A count field against the element count memtree recorded for its
/// array: a count larger than the array is NDR_ERR_LENGTH.  A NULL array
/// holds nothing.
enum ndr_err_code ndr_push_check_count(size_t count, const void *array);

/// A pointer that must refer to a record allocation named `name` holding
/// at least `size` bytes; anything else is NDR_ERR_RECORD_CLASS.
enum ndr_err_code ndr_check_record_class(const void *p, const char *name,
                                         size_t size);

/* ------------------------------------------------------------------ */
/* Pull primitives                                                    */
/* ------------------------------------------------------------------ */

/// Start decoding `length` bytes at `data`, allocating under mem_ctx.
void ndr_pull_init(struct ndr_pull *ndr, const uint8_t *data, size_t length,
                   void *mem_ctx);
/// Free the queue of a finished decode.
void ndr_pull_release(struct ndr_pull *ndr);

static inline size_t ndr_pull_remaining(const struct ndr_pull *ndr) {
    return ndr->length - ndr->offset;
}

/// The bounds check every read goes through: n bytes must remain.
static inline enum ndr_err_code ndr_pull_need(const struct ndr_pull *ndr,
                                              size_t n) {
    return n <= ndr->length - ndr->offset ? NDR_ERR_SUCCESS
                                          : NDR_ERR_BUFSIZE;
}

/// Take n bytes: *p points at them in the input.
static inline enum ndr_err_code ndr_pull_raw(struct ndr_pull *ndr, size_t n,
                                             const uint8_t **p) {
    NDR_CHECK(ndr_pull_need(ndr, n));
    *p = ndr->data + ndr->offset;
    ndr->offset += n;
    return NDR_ERR_SUCCESS;
}

static inline enum ndr_err_code ndr_pull_align(struct ndr_pull *ndr,
                                               size_t size) {
    size_t pad = (size - (ndr->offset & (size - 1))) & (size - 1);
    const uint8_t *p;
    return pad ? ndr_pull_raw(ndr, pad, &p) : NDR_ERR_SUCCESS;
}

/// A structure's trailing padding: the input may end anywhere inside it.
/// Only the record's final padding can be cut short in a valid input:
/// whatever would follow any other padding needs bytes of its own, and
/// its read then fails.
static inline void ndr_pull_trailing_align(struct ndr_pull *ndr,
                                           size_t size) {
    size_t pad = (size - (ndr->offset & (size - 1))) & (size - 1);
    ndr->offset += pad < ndr_pull_remaining(ndr) ? pad
                                                 : ndr_pull_remaining(ndr);
}

static inline enum ndr_err_code ndr_pull_uint8(struct ndr_pull *ndr,
                                               uint8_t *v) {
    const uint8_t *p;
    NDR_CHECK(ndr_pull_raw(ndr, 1, &p));
    *v = p[0];
    return NDR_ERR_SUCCESS;
}

static inline enum ndr_err_code ndr_pull_uint16(struct ndr_pull *ndr,
                                                uint16_t *v) {
    const uint8_t *p;
    NDR_CHECK(ndr_pull_align(ndr, 2));
    NDR_CHECK(ndr_pull_raw(ndr, 2, &p));
    *v = ndr_get_le<uint16_t>(p);
    return NDR_ERR_SUCCESS;
}

static inline enum ndr_err_code ndr_pull_uint32(struct ndr_pull *ndr,
                                                uint32_t *v) {
    const uint8_t *p;
    NDR_CHECK(ndr_pull_align(ndr, 4));
    NDR_CHECK(ndr_pull_raw(ndr, 4, &p));
    *v = ndr_get_le<uint32_t>(p);
    return NDR_ERR_SUCCESS;
}

static inline enum ndr_err_code ndr_pull_udlong(struct ndr_pull *ndr,
                                                udlong *v) {
    uint32_t lo, hi;
    NDR_CHECK(ndr_pull_uint32(ndr, &lo));
    NDR_CHECK(ndr_pull_uint32(ndr, &hi));
    *v = ((udlong)hi << 32) | lo;
    return NDR_ERR_SUCCESS;
}

static inline enum ndr_err_code ndr_pull_NTTIME(struct ndr_pull *ndr,
                                                NTTIME *v) {
    return ndr_pull_udlong(ndr, v);
}

/// A fixed byte array, inline.
static inline enum ndr_err_code ndr_pull_bytes(struct ndr_pull *ndr,
                                               uint8_t *out, size_t n) {
    const uint8_t *p;
    NDR_CHECK(ndr_pull_raw(ndr, n, &p));
    if (n != 0)
        memcpy(out, p, n);
    return NDR_ERR_SUCCESS;
}

/* Deferred values (see the comment at the top).  Out of line: growth of
 * the queue is the rare path. */
enum ndr_err_code ndr_pull_defer(struct ndr_pull *ndr, uint32_t value);
/// Next deferred value of the current frame; a codec that takes more
/// than its scalars deferred is a bug, reported as NDR_ERR_POINTER.
static inline enum ndr_err_code ndr_pull_take(struct ndr_pull *ndr,
                                              uint32_t *value) {
    if (ndr->queue_pos >= ndr->queue_len)
        return NDR_ERR_POINTER;
    const uint32_t *q = ndr->queue_heap ? ndr->queue_heap : ndr->queue_inline;
    *value = q[ndr->queue_pos++];
    return NDR_ERR_SUCCESS;
}

/// Scalars phase of a unique pointer: read the referent id and defer
/// whether it is set.
static inline enum ndr_err_code ndr_pull_unique_ptr(struct ndr_pull *ndr) {
    uint32_t id;
    NDR_CHECK(ndr_pull_uint32(ndr, &id));
    return ndr_pull_defer(ndr, id != 0);
}
/// Buffers phase of a unique pointer: whether its pointee follows.
static inline enum ndr_err_code ndr_pull_ptr_present(struct ndr_pull *ndr,
                                                     bool *present) {
    uint32_t v;
    NDR_CHECK(ndr_pull_take(ndr, &v));
    *present = v != 0;
    return NDR_ERR_SUCCESS;
}

/*
 * A frame: the pointee of one pointer (or one array of structures), with
 * its own deferred values and its own parent for what it allocates.
 */
struct ndr_pull_frame {
    uint32_t queue_len, queue_pos;
    void *mem_ctx;
};
static inline struct ndr_pull_frame ndr_pull_frame_enter(struct ndr_pull *ndr,
                                                         void *mem_ctx) {
    struct ndr_pull_frame f = {ndr->queue_len, ndr->queue_pos, ndr->mem_ctx};
    ndr->queue_pos = ndr->queue_len;
    ndr->mem_ctx = mem_ctx;
    return f;
}
static inline void ndr_pull_frame_leave(struct ndr_pull *ndr,
                                        struct ndr_pull_frame f) {
    ndr->queue_len = f.queue_len;
    ndr->queue_pos = f.queue_pos;
    ndr->mem_ctx = f.mem_ctx;
}

/// A string in line, copied under the frame's context: the bytes up to
/// the first NUL, which must come before the end of the input (else
/// NDR_ERR_BUFSIZE, as for any truncation).  *out is set only to a
/// complete copy.  An array's elements share one block for all their
/// strings and blobs (ndr_pull_array_scalars).
enum ndr_err_code ndr_pull_string(struct ndr_pull *ndr, const char **out);

/// A DATA_BLOB in line, its bytes copied under the frame's context; the
/// empty blob has no data.  *b is set only to a complete copy.
enum ndr_err_code ndr_pull_DATA_BLOB(struct ndr_pull *ndr, DATA_BLOB *b);

/// A union's discriminant, which must equal `level` (the container's
/// version), and the padding before its arm.
static inline enum ndr_err_code ndr_pull_union_level(struct ndr_pull *ndr,
                                                     uint16_t level,
                                                     size_t arm_align) {
    uint16_t v;
    NDR_CHECK(ndr_pull_uint16(ndr, &v));
    if (v != level)
        return NDR_ERR_BAD_SWITCH;
    return ndr_pull_align(ndr, arm_align);
}

/// A conformant array's max_count, which must equal `count`.
static inline enum ndr_err_code ndr_pull_array_size(struct ndr_pull *ndr,
                                                    uint32_t count) {
    uint32_t max_count;
    NDR_CHECK(ndr_pull_uint32(ndr, &max_count));
    return max_count == count ? NDR_ERR_SUCCESS : NDR_ERR_ARRAY_SIZE;
}

/// Fail unless `count` elements of at least `wire_size` bytes each can
/// still follow: checked before anything is allocated for them.
static inline enum ndr_err_code ndr_pull_check_count(struct ndr_pull *ndr,
                                                     size_t count,
                                                     size_t wire_size) {
    if (wire_size != 0 && count > ndr_pull_remaining(ndr) / wire_size)
        return NDR_ERR_BUFSIZE;
    return NDR_ERR_SUCCESS;
}

/// Free an allocation of a failed decode.
void ndr_pull_discard(void *p);

/// Pointee record of a unique pointer: a zero-filled allocation named
/// `name` under the frame's context, filled by fn (scalars and buffers, in
/// a frame of its own) and stored in *out only once complete.  At least
/// `wire_size` bytes must remain before it is allocated.
template <class T>
inline enum ndr_err_code
ndr_pull_record(struct ndr_pull *ndr, T **out, const char *name,
                size_t wire_size,
                enum ndr_err_code (*fn)(struct ndr_pull *, int, T *)) {
    NDR_CHECK(ndr_pull_need(ndr, wire_size));
    T *r = static_cast<T *>(memtree_zero(ndr->mem_ctx, sizeof(T), name));
    if (r == nullptr)
        return NDR_ERR_ALLOC;
    struct ndr_pull_frame f = ndr_pull_frame_enter(ndr, r);
    enum ndr_err_code err = fn(ndr, NDR_SCALARS | NDR_BUFFERS, r);
    ndr_pull_frame_leave(ndr, f);
    if (err != NDR_ERR_SUCCESS) {
        ndr_pull_discard(r);
        return err;
    }
    *out = r;
    return NDR_ERR_SUCCESS;
}

/// `count` structures (already validated against the wire) in a new
/// zero-filled memtree_array named `name`: every element's scalars, then
/// every element's buffers, in a frame whose context is the array, so that
/// what an element points to lives as long as the array.
/// With `with_buffers` false only the scalars are pulled, and the caller
/// pulls the buffers later with ndr_pull_array_buffers.  *out is set once
/// the array is complete (scalars only: once the scalars are).
template <class T>
inline enum ndr_err_code
ndr_pull_array_scalars(struct ndr_pull *ndr, T **out, uint32_t count,
                       size_t wire_size, const char *name,
                       enum ndr_err_code (*fn)(struct ndr_pull *, int, T *)) {
    NDR_CHECK(ndr_pull_check_count(ndr, count, wire_size));
    T *a = static_cast<T *>(memtree_array(ndr->mem_ctx, sizeof(T), count,
                                          name));
    if (a == nullptr)
        return NDR_ERR_ALLOC;
    void *saved = ndr->mem_ctx;
    ndr->mem_ctx = a;
    auto pull_all = [&] {
        enum ndr_err_code e = NDR_ERR_SUCCESS;
        for (uint32_t i = 0; i < count && e == NDR_ERR_SUCCESS; i++)
            e = fn(ndr, NDR_SCALARS, &a[i]);
        return e;
    };
    enum ndr_err_code err;
    if (ndr->measure != nullptr || ndr->arena != nullptr) {
        err = pull_all(); /* nested: the outer array's pass decides */
    } else {
        /* Measured first; when something was measured, pulled again from
         * the start, every value then placed in one block.  Without
         * strings or blobs the first pass is already the decode. */
        const size_t offset = ndr->offset;
        const uint32_t queue_len = ndr->queue_len;
        size_t need = 0;
        ndr->measure = &need;
        err = pull_all();
        ndr->measure = nullptr;
        if (err == NDR_ERR_SUCCESS && need != 0) {
            ndr->arena = static_cast<uint8_t *>(
                memtree_named_const(a, need, "strings and blobs"));
            if (ndr->arena == nullptr) {
                err = NDR_ERR_ALLOC;
            } else {
                ndr->arena_left = need;
                ndr->offset = offset;
                ndr->queue_len = queue_len;
                err = pull_all();
                ndr->arena = nullptr;
                ndr->arena_left = 0;
            }
        }
    }
    ndr->mem_ctx = saved;
    if (err != NDR_ERR_SUCCESS) {
        ndr_pull_discard(a);
        return err;
    }
    *out = a;
    return NDR_ERR_SUCCESS;
}
/// Buffers phase of elements whose scalars ndr_pull_array_scalars pulled
/// in the current frame; allocations go under the array.
template <class T>
inline enum ndr_err_code
ndr_pull_array_buffers(struct ndr_pull *ndr, T *a, uint32_t count,
                       enum ndr_err_code (*fn)(struct ndr_pull *, int, T *)) {
    void *saved = ndr->mem_ctx;
    ndr->mem_ctx = a;
    enum ndr_err_code err = NDR_ERR_SUCCESS;
    for (uint32_t i = 0; i < count && err == NDR_ERR_SUCCESS; i++)
        err = fn(ndr, NDR_BUFFERS, &a[i]);
    ndr->mem_ctx = saved;
    return err;
}
/// The pointee of an array pointer: max_count (checked against `count`
/// by the caller), then the elements, in a frame of their own.  The array
/// is stored in *out only once complete.
template <class T>
inline enum ndr_err_code
ndr_pull_array(struct ndr_pull *ndr, T **out, uint32_t count,
               size_t wire_size, const char *name,
               enum ndr_err_code (*fn)(struct ndr_pull *, int, T *)) {
    T *a = nullptr;
    struct ndr_pull_frame f = ndr_pull_frame_enter(ndr, ndr->mem_ctx);
    enum ndr_err_code err =
        ndr_pull_array_scalars(ndr, &a, count, wire_size, name, fn);
    if (err == NDR_ERR_SUCCESS) {
        err = ndr_pull_array_buffers(ndr, a, count, fn);
        if (err != NDR_ERR_SUCCESS)
            ndr_pull_discard(a);
    }
    ndr_pull_frame_leave(ndr, f);
    if (err == NDR_ERR_SUCCESS)
        *out = a;
    return err;
}

/* ------------------------------------------------------------------ */
/* Print helpers                                                      */
/* ------------------------------------------------------------------ */

/*
 * Every helper prints one line "name : value" at the current depth; the
 * struct, union, pointer and array headers are followed by their members
 * one depth further in, which the caller brackets with depth++/depth--.
 */

/// One line through the context's callback (nothing when it has none):
/// the format and its arguments go to the callback as they are.
#define ndr_print_line(ndr, ...)                                   \
    do {                                                           \
        struct ndr_print *ndr_print_line_ = (ndr);                 \
        if (ndr_print_line_ != nullptr && ndr_print_line_->print)  \
            ndr_print_line_->print(ndr_print_line_, __VA_ARGS__);  \
    } while (0)

void ndr_print_struct(struct ndr_print *ndr, const char *name,
                      const char *type);
void ndr_print_uint8(struct ndr_print *ndr, const char *name, uint8_t v);
void ndr_print_uint16(struct ndr_print *ndr, const char *name, uint16_t v);
void ndr_print_uint32(struct ndr_print *ndr, const char *name, uint32_t v);
void ndr_print_udlong(struct ndr_print *ndr, const char *name, udlong v);
/// The proleptic Gregorian date of a day count since 1970-01-01, exact for
/// every day a 64-bit NTTIME names (its printed form and the tool's).
void ndr_civil_from_days(int64_t days, int64_t *year, unsigned *month,
                         unsigned *day);
/// The raw number and the UTC date and time it stands for.
void ndr_print_NTTIME(struct ndr_print *ndr, const char *name, NTTIME v);
/// Quoted, or NULL.
void ndr_print_string(struct ndr_print *ndr, const char *name,
                      const char *s);
/// "name : NULL" and false for a null pointer, else "name : *" and true:
/// the caller then prints the pointee one depth further in.
bool ndr_print_ptr(struct ndr_print *ndr, const char *name, const void *p);
/// Fixed byte array as hex.
void ndr_print_array_uint8(struct ndr_print *ndr, const char *name,
                           const uint8_t *p, size_t n);
void ndr_print_DATA_BLOB(struct ndr_print *ndr, const char *name,
                         DATA_BLOB b);

struct ndr_bit_name {
    uint32_t mask;
    const char *name;
};
/// A flag word: its value, then one line per named bit (1 or 0) and the
/// remaining set bits, one depth further in.
void ndr_print_bitmap(struct ndr_print *ndr, const char *name, uint32_t v,
                      const struct ndr_bit_name *bits, size_t nbits);
/// An enumerated value: the name of its value when it has one.
void ndr_print_enum(struct ndr_print *ndr, const char *name, uint32_t v,
                    const struct ndr_bit_name *values, size_t nvalues);
/// Header of a union at `level`; has_arm false prints that the level
/// selects no arm.
void ndr_print_union(struct ndr_print *ndr, const char *name,
                     const char *type, uint32_t level, bool has_arm);
/// Header of an array of `count` elements of which `held` exist.
void ndr_print_array(struct ndr_print *ndr, const char *name, size_t count,
                     size_t held);
/// A pointer whose allocation is not of the record class it should be.
void ndr_print_wrong_class(struct ndr_print *ndr, const char *name,
                           const void *p, const char *expected);

#endif
