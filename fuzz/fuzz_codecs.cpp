/*
 * libFuzzer target of one pull codec; FUZZ_RECORD names the record (one
 * binary per record, see CMakeLists.txt).
 *
 * Every input is decoded into a zero-filled record that is its own memory
 * context, as the Python binding does it.  Whatever the decode returns,
 * the record must then print, pack or refuse to pack, and free without
 * leaving a block behind.  What the decode accepts must come back from the
 * encoder in canonical form: decoding that encoding gives an equal record
 * (field by field), and encoding that record gives the same bytes.  The
 * memory a decode allocates is bounded by the input's length.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <type_traits>

#include "fuzz_check.h"
#include "memtree.h"
#include "ndr.h"
#include "ndr_security.h"
#include "ndr_xattr.h"
#include "ndr_xattr_layout.h"
#include "security_round_trip.h"
#include "security_types.h"

#ifndef FUZZ_RECORD
#error "FUZZ_RECORD must name the record under test"
#endif

/*
 * Memory bound of one decode, in bytes the allocator was asked for (block
 * headers are not counted; the block bound covers them): at most
 * bytes_per_input_byte times the input's length plus FUZZ_BYTES_CONSTANT,
 * and at most one block per four input bytes (every allocated pointee
 * stands for a count or referent of four bytes at least) plus
 * FUZZ_BLOCKS_CONSTANT.  Records that carry a security descriptor have a
 * bound of their own: a 4-byte ACE decodes into a 128-byte security_ace
 * (and no two parts of a descriptor share an ACL's bytes).
 * fuzz/README.md gives the measured worst cases.
 */
#define FUZZ_BYTES_PER_INPUT_BYTE 4
#define FUZZ_SD_BYTES_PER_INPUT_BYTE 32
#define FUZZ_BYTES_CONSTANT 64
#define FUZZ_BLOCKS_CONSTANT 1

/* ------------------------------------------------------------------ */
/* The target                                                         */
/* ------------------------------------------------------------------ */

namespace {

/* Field by field, from the records' descriptions; descriptors by
 * content. */
using ndr_layout::equal;

bool equal_blob(const DATA_BLOB &a, const DATA_BLOB &b) {
    return a.length == b.length &&
           (a.length == 0 || memcmp(a.data, b.data, a.length) == 0);
}

#define FUZZ_CAT_(a, b) a##b
#define FUZZ_CAT(a, b) FUZZ_CAT_(a, b)
#define FUZZ_STR_(a) #a
#define FUZZ_STR(a) FUZZ_STR_(a)

using R = struct FUZZ_RECORD;
constexpr auto pull = FUZZ_CAT(ndr_pull_, FUZZ_RECORD);
constexpr auto push = FUZZ_CAT(ndr_push_, FUZZ_RECORD);
constexpr auto print = FUZZ_CAT(ndr_print_, FUZZ_RECORD);
constexpr const char *record_name = "struct " FUZZ_STR(FUZZ_RECORD);

constexpr bool carries_descriptor =
    std::is_same_v<R, struct security_descriptor> ||
    std::is_same_v<R, struct security_descriptor_hash_v2> ||
    std::is_same_v<R, struct security_descriptor_hash_v3> ||
    std::is_same_v<R, struct security_descriptor_hash_v4> ||
    std::is_same_v<R, struct xattr_NTACL>;
constexpr size_t bytes_per_input_byte = carries_descriptor
                                            ? FUZZ_SD_BYTES_PER_INPUT_BYTE
                                            : FUZZ_BYTES_PER_INPUT_BYTE;

R *new_record() {
    auto *r = static_cast<R *>(memtree_zero(nullptr, sizeof(R), record_name));
    FUZZ_CHECK(r != nullptr, "out of memory");
    return r;
}

/* Worst case seen by this process, reported at exit with FUZZ_STATS=1. */
struct {
    double bytes_ratio;  /* (bytes - constant) / input length */
    double blocks_ratio; /* blocks / input length */
    size_t max_bytes, max_blocks, accepted, inputs;
} stats;

void report_stats() {
    fprintf(stderr,
            "fuzz_%s: %zu inputs, %zu decoded; worst: %.3f bytes and %.4f "
            "blocks per input byte (constants %d and %d), at most %zu bytes "
            "and %zu blocks in one decode\n",
            FUZZ_STR(FUZZ_RECORD), stats.inputs, stats.accepted,
            stats.bytes_ratio, stats.blocks_ratio, FUZZ_BYTES_CONSTANT,
            FUZZ_BLOCKS_CONSTANT, stats.max_bytes, stats.max_blocks);
}

/// The bytes and blocks a decode left under `r` (the record itself not
/// counted) against the bound of the input's length.
void check_bounded(const R *r, size_t length) {
    const size_t bytes = memtree_total_size(r) - sizeof(R);
    const size_t blocks = memtree_total_blocks(r) - 1;
    FUZZ_CHECK(bytes <= bytes_per_input_byte * length + FUZZ_BYTES_CONSTANT,
               "decode allocated more bytes than its bound");
    FUZZ_CHECK(blocks <= length / 4 + FUZZ_BLOCKS_CONSTANT,
               "decode allocated more blocks than its bound");
    if (bytes > stats.max_bytes)
        stats.max_bytes = bytes;
    if (blocks > stats.max_blocks)
        stats.max_blocks = blocks;
    if (length != 0) {
        const double over =
            bytes > FUZZ_BYTES_CONSTANT ? double(bytes - FUZZ_BYTES_CONSTANT)
                                        : 0.0;
        if (over / double(length) > stats.bytes_ratio)
            stats.bytes_ratio = over / double(length);
        if (double(blocks) / double(length) > stats.blocks_ratio)
            stats.blocks_ratio = double(blocks) / double(length);
    }
}

/// Print a record of any content: a text, never a crash.
void check_prints(const R *r) {
    char *text = ndr_print_struct_string(const_cast<R *>(r), print,
                                         FUZZ_STR(FUZZ_RECORD), r);
    FUZZ_CHECK(text != nullptr, "print gave no text");
    FUZZ_CHECK(strlen(text) > 0, "print gave an empty text");
    memtree_free(text, "fuzz");
}

/// What the encoder writes, the decoder takes back as an equal record, and
/// encoding that gives the same bytes.
void check_canonical(const DATA_BLOB &encoding) {
    R *again = new_record();
    FUZZ_CHECK(ndr_pull_struct_blob_all(&encoding, again, again, pull) ==
                   NDR_ERR_SUCCESS,
               "the decoder refuses what the encoder wrote");
    DATA_BLOB twice;
    FUZZ_CHECK(ndr_push_struct_blob(&twice, again, again, push) ==
                   NDR_ERR_SUCCESS,
               "a decoded canonical encoding does not encode");
    FUZZ_CHECK(equal_blob(encoding, twice), "encoding is not canonical");
    memtree_free(again, "fuzz");
}

/// The same decode with its k-th allocation failing: it refuses with
/// NDR_ERR_ALLOC, or, when it makes fewer allocations, decodes as before;
/// what a refusal leaves prints, packs or refuses to, and frees.
void check_allocation_failure(const DATA_BLOB &input, const R *first,
                              enum ndr_err_code first_err, long k) {
    R *r = new_record();
    memtree_fail_after(k);
    const enum ndr_err_code err = ndr_pull_struct_blob_all(&input, r, r, pull);
    memtree_fail_after(0);
    if (err == NDR_ERR_SUCCESS) {
        FUZZ_CHECK(first_err == NDR_ERR_SUCCESS && equal(*first, *r),
                   "a decode went on past a failed allocation");
    } else {
        FUZZ_CHECK(err == NDR_ERR_ALLOC || err == first_err,
                   "a failed allocation gave another error");
        check_prints(r);
        DATA_BLOB encoding;
        if (ndr_push_struct_blob(&encoding, r, r, push) == NDR_ERR_SUCCESS)
            check_canonical(encoding);
    }
    memtree_free(r, "fuzz");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (const char *s = getenv("FUZZ_STATS"); s != nullptr && *s == '1')
        atexit(report_stats);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const size_t live_blocks = memtree_live_blocks();
    const size_t live_bytes = memtree_live_bytes();
    stats.inputs++;

    R *r = new_record();
    const DATA_BLOB input = {const_cast<uint8_t *>(data), size};
    const enum ndr_err_code err = ndr_pull_struct_blob_all(&input, r, r, pull);
    check_bounded(r, size);
    /* Accepted or not, the record is safe to print and to pack. */
    check_prints(r);
    DATA_BLOB encoding;
    const enum ndr_err_code packed =
        ndr_push_struct_blob(&encoding, r, r, push);
    if (err == NDR_ERR_SUCCESS) {
        stats.accepted++;
        FUZZ_CHECK(packed == NDR_ERR_SUCCESS,
                   "a decoded record does not encode");
        R *again = new_record();
        FUZZ_CHECK(ndr_pull_struct_blob_all(&encoding, again, again, pull) ==
                       NDR_ERR_SUCCESS,
                   "the decoder refuses the encoding of what it decoded");
        FUZZ_CHECK(equal(*r, *again),
                   "decode, encode, decode changed the record");
        memtree_free(again, "fuzz");
    }
    if (packed == NDR_ERR_SUCCESS)
        check_canonical(encoding);
    else
        FUZZ_CHECK(encoding.data == nullptr && encoding.length == 0,
                   "a refused encoding left bytes");
    /* Which allocation fails follows from the input, so that mutations
     * reach every one of them: at most the blocks the decode kept, its
     * queue and one more (then nothing fails). */
    const size_t allocations = memtree_total_blocks(r) + 1;
    const size_t pick = size ? size * 31u + data[size / 2] : 0;
    check_allocation_failure(input, r, err, long(1 + pick % (allocations + 1)));
    memtree_free(r, "fuzz");

    /* The security codec's own round trips, its text form included. */
    if constexpr (std::is_same_v<R, struct security_descriptor>)
        FUZZ_CHECK(security_descriptor_fuzz_one(data, size) !=
                       SECURITY_FUZZ_MISMATCH,
                   "descriptor round trip failed");

    FUZZ_CHECK(memtree_live_blocks() == live_blocks, "blocks left behind");
    FUZZ_CHECK(memtree_live_bytes() == live_bytes, "bytes left behind");
    return 0;
}
