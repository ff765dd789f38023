/*
 * NDR runtime: error texts, the push buffer, the pull queue, the
 * primitives that are too large to inline, the entry points and the print
 * helpers.  Wire format and phase rules: ndr.h.
 */
#include "ndr.h"

#include <stdio.h>
#include <string.h>

// Turns C records into byte buffers, rebuilds them from bytes and renders them as indented text,
// with a per-record function supplied by the caller doing the field work. The blob entry points
// set up a push or pull state, call that function once with both NDR_SCALARS and NDR_BUFFERS, then
// hand over the buffer or release the state. Errors travel up as ndr_err_code values, and results
// are allocated under the caller's memory context. Printing returns no errors: lines go through a
// callback held in ndr_print, and the text sink remembers a failed allocation until the end.
#define NDR_LOC "outside/ndr/ndr.cpp"

/* ================================================================== */
/* Error texts                                                        */
/* ================================================================== */

const char *ndr_map_error2string(enum ndr_err_code code) {
    // There is no default label, so a compiler that checks enum switches can report a code without
    // a text. A value outside the enum falls through to the last return. The texts are string
    // literals and must not be freed.
    switch (code) {
    case NDR_ERR_SUCCESS:
        return "Success";
    case NDR_ERR_BUFSIZE:
        return "Buffer too small: the input ends before the encoding does";
    case NDR_ERR_ARRAY_SIZE:
        return "Bad array size: max_count differs from its count field";
    case NDR_ERR_BAD_SWITCH:
        return "Bad union level: the discriminant differs from the version,"
               " or the level selects no arm";
    case NDR_ERR_POINTER:
        return "Bad pointer: a pointee taken that was not announced";
    case NDR_ERR_UNREAD_BYTES:
        return "Unread bytes after the end of the record";
    case NDR_ERR_DESCRIPTOR:
        return "Bad security descriptor: an offset, size or count outside its"
               " bytes, or bytes it does not account for";
    case NDR_ERR_LENGTH:
        return "Count larger than its array";
    case NDR_ERR_RECORD_CLASS:
        return "Pointer refers to a record of another class";
    case NDR_ERR_BLOB:
        return "Bad DATA_BLOB: null data with a non-zero length";
    case NDR_ERR_RANGE:
        return "Value too large for its wire field";
    case NDR_ERR_ALLOC:
        return "Out of memory";
    case NDR_ERR_INVALID_ARGUMENT:
        return "Invalid argument: null record, codec or buffer";
    }
    return "Unknown NDR error";
}

/* ================================================================== */
/* Push                                                               */
/* ================================================================== */

void ndr_push_init(struct ndr_push *ndr, void *mem_ctx) {
    *ndr = {};
    ndr->mem_ctx = mem_ctx;
}

// Not for use after the buffer has been handed to a blob, since it would free the caller's data.
// The fields are reset, so a second call does nothing.
void ndr_push_release(struct ndr_push *ndr) {
    if (ndr->data != nullptr)
        memtree_free(ndr->data, NDR_LOC);
    ndr->data = nullptr;
    ndr->offset = ndr->alloc_size = 0;
}

// Capacities count elements of `size` bytes, not bytes. The capacity starts at `first` and doubles
// until it covers `need`: with *cap 0, first 256 and need 600 it goes 256, 512, 1024. `first` and
// `size` must not be zero, or the loop would not end and the division below would trap. On failure
// *data and *cap keep their values.
bool ndr_grow_bytes(void *mem_ctx, const char *name, size_t size,
                    size_t first, void **data, size_t *cap, size_t need) {
    size_t n = *cap ? *cap : first;
    while (n < need) {
        // Tested before doubling: a wrapped n would drop below `need` and might never reach it.
        if (n > SIZE_MAX / 2)
            return false;
        n *= 2;
    }
    if (n > SIZE_MAX / size)
        return false;
    void *p = *data == nullptr ? memtree_named_const(mem_ctx, n * size, name)
                               : _memtree_realloc(*data, n * size);
    if (p == nullptr)
        return false;
    *data = p;
    *cap = n;
    return true;
}

// Makes room for `extra` bytes beyond offset without moving offset. The limit of SIZE_MAX / 2
// keeps the sum offset + extra from wrapping.
enum ndr_err_code ndr_push_grow(struct ndr_push *ndr, size_t extra) {
    if (extra > SIZE_MAX / 2 - ndr->offset)
        return NDR_ERR_RANGE;
    return ndr_grow(ndr->mem_ctx, "ndr_push buffer", 256, &ndr->data,
                    &ndr->alloc_size, ndr->offset + extra)
               ? NDR_ERR_SUCCESS
               : NDR_ERR_ALLOC;
}

// A null pointer is written as 0 and uses up no id. Others get NDR_REFERENT_BASE + 4 * n in the
// order they are pushed, so the third one gets the base plus 8.
enum ndr_err_code ndr_push_unique_ptr(struct ndr_push *ndr, const void *p) {
    if (p == nullptr)
        return ndr_push_uint32(ndr, 0);
    /* 2^30 pointers need more than 4 GiB of encoding: never reached, but
     * the id must not wrap silently. */
    if (ndr->referents >= (UINT32_MAX - NDR_REFERENT_BASE) / 4)
        return NDR_ERR_RANGE;
    return ndr_push_uint32(ndr, NDR_REFERENT_BASE + 4 * ndr->referents++);
}

// Null is written as a lone zero byte, exactly like "", so ndr_pull_string gives back an empty
// string for both.
enum ndr_err_code ndr_push_string(struct ndr_push *ndr, const char *s) {
    if (s == nullptr)
        return ndr_push_uint8(ndr, 0);
    return ndr_push_bytes(ndr, reinterpret_cast<const uint8_t *>(s),
                          strlen(s) + 1);
}

// Both checks run before anything is written, so a refused blob leaves the buffer as it was. With
// length 0 the data pointer does not matter and may be null.
enum ndr_err_code ndr_push_DATA_BLOB(struct ndr_push *ndr,
                                     const DATA_BLOB *b) {
    if (b->length > UINT32_MAX)
        return NDR_ERR_RANGE;
    if (b->length != 0 && b->data == nullptr)
        return NDR_ERR_BLOB;
    NDR_CHECK(ndr_push_uint32(ndr, (uint32_t)b->length));
    return ndr_push_bytes(ndr, b->data, b->length);
}

// Compares a record's count field with the length the allocator recorded for the array, so `array`
// must be null or a memtree array. Null holds 0 elements: a count of 0 passes and a count of 1
// fails.
enum ndr_err_code ndr_push_check_count(size_t count, const void *array) {
    const size_t held = array ? memtree_array_length(array) : 0;
    return count <= held ? NDR_ERR_SUCCESS : NDR_ERR_LENGTH;
}

// The class of a record is the allocation name of its block, compared as text. The size must also
// suffice, because a block can carry the right name and still be shorter than the struct about to
// be read. A larger block passes. A null `p` is not handled here.
enum ndr_err_code ndr_check_record_class(const void *p, const char *name,
                                         size_t size) {
    const char *got = memtree_get_name(p);
    if (got == nullptr || strcmp(got, name) != 0 ||
        memtree_get_size(p) < size)
        return NDR_ERR_RECORD_CLASS;
    return NDR_ERR_SUCCESS;
}

/* ================================================================== */
/* Pull                                                               */
/* ================================================================== */

void ndr_pull_init(struct ndr_pull *ndr, const uint8_t *data, size_t length,
                   void *mem_ctx) {
    /* Every member but the inline queue, which is read only where it
     * has been written. */
    ndr->data = data;
    ndr->offset = 0;
    ndr->length = length;
    ndr->mem_ctx = mem_ctx;
    ndr->measure = nullptr;
    ndr->arena = nullptr;
    ndr->arena_left = 0;
    ndr->queue_heap = nullptr;
    ndr->queue_len = ndr->queue_pos = 0;
    ndr->queue_cap = 0;
}

// Frees the queue only. Strings and blobs already pulled belong to mem_ctx and stay.
void ndr_pull_release(struct ndr_pull *ndr) {
    if (ndr->queue_heap != nullptr)
        memtree_free(ndr->queue_heap, NDR_LOC);
    ndr->queue_heap = nullptr;
    ndr->queue_len = ndr->queue_pos = ndr->queue_cap = 0;
}

// Appends to a queue that starts in queue_inline and moves to the heap when that is full.
// queue_cap describes the heap block alone, so the inline capacity has to come from the constant.
enum ndr_err_code ndr_pull_defer(struct ndr_pull *ndr, uint32_t value) {
    const size_t cap =
        ndr->queue_heap ? ndr->queue_cap : NDR_PULL_QUEUE_INLINE;
    if (ndr->queue_len == cap) {
        /* Each entry was read from at least four input bytes, so the
         * queue stays within the size of the input. */
        if (cap >= UINT32_MAX)
            return NDR_ERR_RANGE;
        // Must be read before ndr_grow, which sets queue_heap. The null context ties the block to
        // no parent, so ndr_pull_release has to free it.
        const bool first = ndr->queue_heap == nullptr;
        if (!ndr_grow<uint32_t>(nullptr, "ndr_pull queue",
                                2 * NDR_PULL_QUEUE_INLINE, &ndr->queue_heap,
                                &ndr->queue_cap, cap + 1))
            return NDR_ERR_ALLOC;
        // Only the first move needs this copy, as the entries then still sit in queue_inline.
        // Later growth reallocates the heap block, which keeps its contents.
        if (first)
            memcpy(ndr->queue_heap, ndr->queue_inline,
                   sizeof(ndr->queue_inline));
    }
    uint32_t *q = ndr->queue_heap ? ndr->queue_heap : ndr->queue_inline;
    q[ndr->queue_len++] = value;
    return NDR_ERR_SUCCESS;
}

void ndr_pull_discard(void *p) {
    if (p != nullptr)
        memtree_free(p, NDR_LOC);
}

/* Room for a string or blob of the array being pulled, from its block;
 * NULL when there is none or too little left, and the caller allocates. */
static uint8_t *arena_take(struct ndr_pull *ndr, size_t n) {
    if (ndr->arena == nullptr || n > ndr->arena_left)
        return nullptr;
    uint8_t *p = ndr->arena;
    ndr->arena += n;
    ndr->arena_left -= n;
    return p;
}

enum ndr_err_code ndr_pull_string(struct ndr_pull *ndr, const char **out) {
    const size_t remaining = ndr_pull_remaining(ndr);
    if (remaining == 0)
        return NDR_ERR_BUFSIZE;
    const uint8_t *p = ndr->data + ndr->offset;
    const void *nul = memchr(p, 0, remaining);
    if (nul == nullptr)
        return NDR_ERR_BUFSIZE;
    const size_t n = static_cast<size_t>(static_cast<const uint8_t *>(nul) - p);
    if (ndr->measure != nullptr) {
        *ndr->measure += n + 1; /* at most the input's length in all */
        ndr->offset += n + 1;
        *out = nullptr;
        return NDR_ERR_SUCCESS;
    }
    char *s = reinterpret_cast<char *>(arena_take(ndr, n + 1));
    if (s != nullptr) {
        memcpy(s, p, n + 1);
    } else {
        s = memtree_strndup(ndr->mem_ctx, reinterpret_cast<const char *>(p),
                            n);
        if (s == nullptr)
            return NDR_ERR_ALLOC;
    }
    ndr->offset += n + 1;
    *out = s;
    return NDR_ERR_SUCCESS;
}

enum ndr_err_code ndr_pull_DATA_BLOB(struct ndr_pull *ndr, DATA_BLOB *b) {
    uint32_t length;
    NDR_CHECK(ndr_pull_uint32(ndr, &length));
    const uint8_t *p;
    NDR_CHECK(ndr_pull_raw(ndr, length, &p));
    if (length == 0) { /* canonical form of an empty blob: no data */
        *b = DATA_BLOB{nullptr, 0};
        return NDR_ERR_SUCCESS;
    }
    if (ndr->measure != nullptr) {
        *ndr->measure += length;
        *b = DATA_BLOB{nullptr, 0};
        return NDR_ERR_SUCCESS;
    }
    void *data = arena_take(ndr, length);
    if (data == nullptr)
        data = memtree_named_const(ndr->mem_ctx, length, "DATA_BLOB");
    if (data == nullptr)
        return NDR_ERR_ALLOC;
    memcpy(data, p, length);
    *b = DATA_BLOB{static_cast<uint8_t *>(data), length};
    return NDR_ERR_SUCCESS;
}

/* ================================================================== */
/* Entry points                                                       */
/* ================================================================== */

enum ndr_err_code ndr_push_struct_blob(DATA_BLOB *blob, void *mem_ctx,
                                       const void *p, ndr_push_flags_fn_t fn) {
    // A call refused here leaves *blob untouched; any later failure leaves it empty, with null
    // data and length 0.
    if (blob == nullptr || p == nullptr || fn == nullptr)
        return NDR_ERR_INVALID_ARGUMENT;
    *blob = DATA_BLOB{nullptr, 0};
    struct ndr_push ndr;
    ndr_push_init(&ndr, mem_ctx);
    /* Allocate up front: an empty encoding still yields a buffer. */
    enum ndr_err_code err = ndr_push_grow(&ndr, 1);
    if (err == NDR_ERR_SUCCESS)
        err = fn(&ndr, NDR_SCALARS | NDR_BUFFERS, p);
    // On success there is no release: the buffer passes to *blob and stays allocated under
    // mem_ctx. Its length is the offset reached, not the larger allocated size.
    if (err != NDR_ERR_SUCCESS) {
        ndr_push_release(&ndr);
        return err;
    }
    *blob = DATA_BLOB{ndr.data, ndr.offset};
    return NDR_ERR_SUCCESS;
}

// Shared body of the two pull entry points; `all` decides whether leftover input is an error. Null
// data is accepted when the length is 0. After an error *p may be partly filled, and whatever was
// allocated for it remains under mem_ctx.
static enum ndr_err_code pull_blob(const DATA_BLOB *blob, void *mem_ctx,
                                   void *p, ndr_pull_flags_fn_t fn,
                                   bool all) {
    if (blob == nullptr || p == nullptr || fn == nullptr ||
        (blob->data == nullptr && blob->length != 0))
        return NDR_ERR_INVALID_ARGUMENT;
    struct ndr_pull ndr;
    ndr_pull_init(&ndr, blob->data, blob->length, mem_ctx);
    enum ndr_err_code err = fn(&ndr, NDR_SCALARS | NDR_BUFFERS, p);
    // Leftover bytes are looked at only after a successful pull, so an error from `fn` is not
    // replaced by this one.
    if (err == NDR_ERR_SUCCESS && all && ndr.offset != ndr.length)
        err = NDR_ERR_UNREAD_BYTES;
    ndr_pull_release(&ndr);
    return err;
}

// Accepts bytes after the end of the record and does not report them.
enum ndr_err_code ndr_pull_struct_blob(const DATA_BLOB *blob, void *mem_ctx,
                                       void *p, ndr_pull_flags_fn_t fn) {
    return pull_blob(blob, mem_ctx, p, fn, false);
}

enum ndr_err_code ndr_pull_struct_blob_all(const DATA_BLOB *blob,
                                           void *mem_ctx, void *p,
                                           ndr_pull_flags_fn_t fn) {
    return pull_blob(blob, mem_ctx, p, fn, true);
}

/* ================================================================== */
/* Print helpers                                                      */
/* ================================================================== */

static const char *nm(const char *name) { return name ? name : "(unnamed)"; }

void ndr_print_struct(struct ndr_print *ndr, const char *name,
                      const char *type) {
    ndr_print_line(ndr, "%s : struct %s", nm(name), type);
}

void ndr_print_uint8(struct ndr_print *ndr, const char *name, uint8_t v) {
    ndr_print_line(ndr, "%s : 0x%02x (%u)", nm(name), v, v);
}

void ndr_print_uint16(struct ndr_print *ndr, const char *name, uint16_t v) {
    ndr_print_line(ndr, "%s : 0x%04x (%u)", nm(name), v, v);
}

void ndr_print_uint32(struct ndr_print *ndr, const char *name, uint32_t v) {
    ndr_print_line(ndr, "%s : 0x%08x (%u)", nm(name), v, v);
}

// Variadic arguments are not converted to what the format expects, so the casts make them match
// %llx and %llu whatever type udlong is.
void ndr_print_udlong(struct ndr_print *ndr, const char *name, udlong v) {
    ndr_print_line(ndr, "%s : 0x%016llx (%llu)", nm(name),
                   (unsigned long long)v, (unsigned long long)v);
}

/* The well-known era/day-of-era decomposition. */
void ndr_civil_from_days(int64_t z, int64_t *y, unsigned *m, unsigned *d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = (unsigned)(z - era * 146097);
    const unsigned yoe =
        (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = (int64_t)yoe + era * 400 + (*m <= 2);
}

void ndr_print_NTTIME(struct ndr_print *ndr, const char *name, NTTIME v) {
    /* 100 ns units since 1601-01-01, which is 134774 days before 1970. */
    const uint64_t secs = v / 10000000, frac = v % 10000000;
    const int64_t days = (int64_t)(secs / 86400) - 134774;
    const unsigned sod = (unsigned)(secs % 86400);
    int64_t y;
    unsigned m, d;
    ndr_civil_from_days(days, &y, &m, &d);
    ndr_print_line(ndr, "%s : %llu (%04lld-%02u-%02u %02u:%02u:%02u.%07u UTC)",
                   nm(name), (unsigned long long)v, (long long)y, m, d,
                   sod / 3600, sod / 60 % 60, sod % 60, (unsigned)frac);
}

void ndr_print_string(struct ndr_print *ndr, const char *name,
                      const char *s) {
    if (s == nullptr)
        ndr_print_line(ndr, "%s : NULL", nm(name));
    else
        ndr_print_line(ndr, "%s : \"%s\"", nm(name), s);
}

// The result tells the caller whether there is a pointee to print below this line.
bool ndr_print_ptr(struct ndr_print *ndr, const char *name, const void *p) {
    ndr_print_line(ndr, "%s : %s", nm(name), p ? "*" : "NULL");
    return p != nullptr;
}

/* Hex of n bytes: in `small` when it fits, else in a temporary block that
 * the caller frees; NULL when that cannot be allocated. */
static char *hex(const uint8_t *p, size_t n, char *small, size_t small_size) {
    char *out = small;
    // Each byte takes two digits and the text one NUL, so a 160-byte buffer serves up to 79 bytes;
    // 80 would need 161. small_size must be at least 1, or the subtraction wraps.
    if (n > (small_size - 1) / 2) {
        // Keeps 2 * n + 1 from wrapping to a block that is too small.
        if (n > (SIZE_MAX - 1) / 2)
            return nullptr;
        out = static_cast<char *>(
            memtree_named_const(nullptr, 2 * n + 1, "ndr_print hex"));
        if (out == nullptr)
            return nullptr;
    }
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < n; i++) {
        // High digit first: 0x3f becomes "3f". With n = 0 the loop does not touch p, and the
        // result is "".
        out[2 * i] = digits[p[i] >> 4];
        out[2 * i + 1] = digits[p[i] & 15];
    }
    out[2 * n] = '\0';
    return out;
}

void ndr_print_array_uint8(struct ndr_print *ndr, const char *name,
                           const uint8_t *p, size_t n) {
    char small[160];
    char *h = hex(p, n, small, sizeof small);
    if (h == nullptr) {
        ndr_print_line(ndr, "%s : %zu bytes (out of memory for the hex)",
                       nm(name), n);
        return;
    }
    ndr_print_line(ndr, "%s : %s", nm(name), h);
    // hex returns `small` itself when the text fitted, and that is stack memory. Only a different
    // pointer came from the allocator.
    if (h != small)
        memtree_free(h, NDR_LOC);
}

void ndr_print_DATA_BLOB(struct ndr_print *ndr, const char *name,
                         DATA_BLOB b) {
    if (b.length == 0) {
        ndr_print_line(ndr, "%s : DATA_BLOB length=0", nm(name));
        return;
    }
    // ndr_push_DATA_BLOB refuses such a blob, but printing still has to show it, and hex would
    // read through the null pointer.
    if (b.data == nullptr) {
        ndr_print_line(ndr, "%s : DATA_BLOB length=%zu, data NULL", nm(name),
                       b.length);
        return;
    }
    char small[160];
    char *h = hex(b.data, b.length, small, sizeof small);
    if (h == nullptr) {
        ndr_print_line(ndr, "%s : DATA_BLOB length=%zu (out of memory for the"
                            " hex)", nm(name), b.length);
        return;
    }
    ndr_print_line(ndr, "%s : DATA_BLOB length=%zu: %s", nm(name), b.length,
                   h);
    if (h != small)
        memtree_free(h, NDR_LOC);
}

// Prints the whole value, then one indented line per named mask, then any bits that no mask
// covers. With masks 0x1 and 0x6, the value 0x13 prints 1, 0 and other bits 0x10.
void ndr_print_bitmap(struct ndr_print *ndr, const char *name, uint32_t v,
                      const struct ndr_bit_name *bits, size_t nbits) {
    ndr_print_uint32(ndr, name, v);
    ndr->depth++;
    uint32_t named = 0;
    for (size_t i = 0; i < nbits; i++) {
        named |= bits[i].mask;
        // A mask of several bits counts as set only when all of them are. With mask 0x6 and value
        // 0x2 the line shows 0, and the lone bit is not listed under other bits either.
        ndr_print_line(ndr, "%s : %d", bits[i].name,
                       (v & bits[i].mask) == bits[i].mask);
    }
    if (v & ~named)
        ndr_print_line(ndr, "other bits : 0x%08x", v & ~named);
    ndr->depth--;
}

// Here the mask field holds a complete value, not bits to test. The first match wins if a value is
// listed twice.
void ndr_print_enum(struct ndr_print *ndr, const char *name, uint32_t v,
                    const struct ndr_bit_name *values, size_t nvalues) {
    for (size_t i = 0; i < nvalues; i++) {
        if (values[i].mask == v) {
            ndr_print_line(ndr, "%s : %s (%u)", nm(name), values[i].name, v);
            return;
        }
    }
    ndr_print_line(ndr, "%s : %u (no name)", nm(name), v);
}

void ndr_print_union(struct ndr_print *ndr, const char *name,
                     const char *type, uint32_t level, bool has_arm) {
    if (has_arm)
        ndr_print_line(ndr, "%s : union %s (level %u)", nm(name), type, level);
    else
        ndr_print_line(ndr, "%s : union %s (level %u selects no arm)",
                       nm(name), type, level);
}

void ndr_print_array(struct ndr_print *ndr, const char *name, size_t count,
                     size_t held) {
    // Printing reports a count that exceeds the allocation and goes on, where ndr_push_check_count
    // would return an error.
    if (held < count)
        ndr_print_line(ndr, "%s : ARRAY(%zu), only %zu allocated", nm(name),
                       count, held);
    else
        ndr_print_line(ndr, "%s : ARRAY(%zu)", nm(name), count);
}

void ndr_print_wrong_class(struct ndr_print *ndr, const char *name,
                           const void *p, const char *expected) {
    const char *got = memtree_get_name(p);
    ndr_print_line(ndr, "%s : pointer to \"%s\", not %s", nm(name),
                   got ? got : "(unnamed)", expected);
}

/* ------------------------------------------------------------------ */
/* Rendering into a text                                              */
/* ------------------------------------------------------------------ */

namespace {
// Growing text behind sink_print. `len` leaves out the closing NUL, so len < cap holds once the
// buffer exists. `failed` is never cleared once set.
struct text_sink {
    void *mem_ctx;
    char *buf;
    size_t len, cap;
    bool failed;
};
} // namespace

/* Room for `extra` more bytes and the NUL. */
static bool sink_reserve(text_sink *t, size_t extra) {
    if (t->failed)
        return false;
    // Strictly less, to leave a byte for the NUL: with cap 256 and len 250, 5 more bytes fit and 6
    // make the buffer grow. A new sink has cap 0, so even a request for 0 bytes allocates.
    if (extra < t->cap - t->len)
        return true;
    if (extra > SIZE_MAX - 1 - t->len ||
        !ndr_grow(t->mem_ctx, "ndr_print text", 256, &t->buf, &t->cap,
                  t->len + extra + 1)) {
        // The print callback returns nothing, so the failure is kept here. Later lines are then
        // dropped, which avoids a text with a gap in it.
        t->failed = true;
        return false;
    }
    return true;
}

// Appends one line, indented by four spaces per depth level. The format runs twice, first to
// measure and then to write. The attribute lets the compiler check the arguments against the
// format.
__attribute__((format(printf, 2, 3))) static void
sink_print(struct ndr_print *ndr, const char *fmt, ...) {
    auto *t = static_cast<text_sink *>(ndr->private_data);
    va_list ap;
    va_start(ap, fmt);
    va_list ap2;
    // The measuring vsnprintf uses up `ap`, so the second pass needs its own copy.
    va_copy(ap2, ap);
    const int n = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    const size_t indent = (size_t)ndr->depth * 4;
    // The extra byte is for the newline; sink_reserve adds the one for the NUL. At depth 1 a text
    // of 5 characters asks for 4 + 5 + 1 = 10 bytes.
    if (n >= 0 && sink_reserve(t, indent + (size_t)n + 1)) {
        memset(t->buf + t->len, ' ', indent);
        t->len += indent;
        // Writes its NUL at the position where the newline goes next, so a new NUL has to follow
        // it.
        vsnprintf(t->buf + t->len, (size_t)n + 1, fmt, ap2);
        t->len += (size_t)n;
        t->buf[t->len++] = '\n';
        t->buf[t->len] = '\0';
    }
    va_end(ap2);
}

// Returns the whole text as one block under mem_ctx, which the caller may free; NULL when `fn` is
// null or memory ran out.
char *ndr_print_struct_string(void *mem_ctx, ndr_print_fn_t fn,
                              const char *name, const void *p) {
    if (fn == nullptr)
        return nullptr;
    text_sink t{mem_ctx, nullptr, 0, 0, false};
    // Allocates before anything is printed, so a function that prints no line still yields "" and
    // not NULL.
    if (!sink_reserve(&t, 0))
        return nullptr;
    t.buf[0] = '\0';
    struct ndr_print ndr = {};
    ndr.print = sink_print;
    ndr.private_data = &t;
    fn(&ndr, name, p);
    // A text cut short by a failed allocation is thrown away, so a non-NULL result lacks no line
    // for want of memory.
    if (t.failed) {
        memtree_free(t.buf, NDR_LOC);
        return nullptr;
    }
    return t.buf;
}
