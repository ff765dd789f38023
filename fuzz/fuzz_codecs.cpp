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

#include "memtree.h"
#include "ndr.h"
#include "ndr_security.h"
#include "ndr_xattr.h"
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

#define FUZZ_CHECK(cond, what)                                                \
    do {                                                                      \
        if (!(cond)) {                                                        \
            fprintf(stderr, "%s(): %s\n", __func__, what);                    \
            abort();                                                          \
        }                                                                     \
    } while (0)

/* ------------------------------------------------------------------ */
/* Field-wise equality of decoded records                             */
/* ------------------------------------------------------------------ */

/* A named namespace of inline functions: each target uses only its own
 * record's, and unused internal functions would be warnings. */
namespace fuzz_equal {

/* The records live in the global namespace, so argument-dependent lookup
 * cannot find these from the templates below: declare them all first. */
inline bool equal(const struct security_descriptor &,
                  const struct security_descriptor &);
inline bool equal(const struct xattr_EA &, const struct xattr_EA &);
inline bool equal(const struct xattr_DosStream &,
                  const struct xattr_DosStream &);
inline bool equal(const struct security_descriptor_hash_v2 &,
                  const struct security_descriptor_hash_v2 &);
inline bool equal(const struct security_descriptor_hash_v3 &,
                  const struct security_descriptor_hash_v3 &);
inline bool equal(const struct security_descriptor_hash_v4 &,
                  const struct security_descriptor_hash_v4 &);

inline bool equal_string(const char *a, const char *b) {
    return a == nullptr ? b == nullptr : b != nullptr && strcmp(a, b) == 0;
}

inline bool equal_blob(const DATA_BLOB &a, const DATA_BLOB &b) {
    return a.length == b.length &&
           (a.length == 0 || memcmp(a.data, b.data, a.length) == 0);
}

/* Descriptors compare by content, as the security codec defines it. */
inline bool equal(const struct security_descriptor &a,
                  const struct security_descriptor &b) {
    return security_descriptor_equal(&a, &b);
}

template <class T> inline bool equal_ptr(const T *a, const T *b) {
    return a == nullptr ? b == nullptr : b != nullptr && equal(*a, *b);
}

inline bool equal(uint16_t level, const union xattr_DosInfo &a,
                  const union xattr_DosInfo &b) {
    switch (level) {
    case 0xFFFF:
        return a.compatinfoFFFF.attrib == b.compatinfoFFFF.attrib;
    case 1:
        return a.info1.attrib == b.info1.attrib &&
               a.info1.ea_size == b.info1.ea_size &&
               a.info1.size == b.info1.size &&
               a.info1.alloc_size == b.info1.alloc_size &&
               a.info1.create_time == b.info1.create_time &&
               a.info1.change_time == b.info1.change_time;
    case 2:
        return a.oldinfo2.flags == b.oldinfo2.flags &&
               a.oldinfo2.attrib == b.oldinfo2.attrib &&
               a.oldinfo2.ea_size == b.oldinfo2.ea_size &&
               a.oldinfo2.size == b.oldinfo2.size &&
               a.oldinfo2.alloc_size == b.oldinfo2.alloc_size &&
               a.oldinfo2.create_time == b.oldinfo2.create_time &&
               a.oldinfo2.change_time == b.oldinfo2.change_time &&
               a.oldinfo2.write_time == b.oldinfo2.write_time &&
               equal_string(a.oldinfo2.name, b.oldinfo2.name);
    case 3:
        return a.info3.valid_flags == b.info3.valid_flags &&
               a.info3.attrib == b.info3.attrib &&
               a.info3.ea_size == b.info3.ea_size &&
               a.info3.size == b.info3.size &&
               a.info3.alloc_size == b.info3.alloc_size &&
               a.info3.create_time == b.info3.create_time &&
               a.info3.change_time == b.info3.change_time;
    case 4:
        return a.info4.valid_flags == b.info4.valid_flags &&
               a.info4.attrib == b.info4.attrib &&
               a.info4.itime == b.info4.itime &&
               a.info4.create_time == b.info4.create_time;
    case 5:
        return a.info5.valid_flags == b.info5.valid_flags &&
               a.info5.attrib == b.info5.attrib &&
               a.info5.create_time == b.info5.create_time;
    }
    return false; /* a decode never accepts a level without an arm */
}

inline bool equal(const struct xattr_DosAttrib &a,
                  const struct xattr_DosAttrib &b) {
    return a.version == b.version && equal(a.version, a.info, b.info);
}

inline bool equal(const struct xattr_DOSATTRIB &a,
                  const struct xattr_DOSATTRIB &b) {
    return equal_string(a.attrib_hex, b.attrib_hex) && a.version == b.version &&
           equal(a.version, a.info, b.info);
}

inline bool equal(const struct xattr_EA &a, const struct xattr_EA &b) {
    return equal_string(a.name, b.name) && equal_blob(a.value, b.value);
}

inline bool equal(const struct xattr_DosStream &a,
                  const struct xattr_DosStream &b) {
    return a.flags == b.flags && a.size == b.size &&
           a.alloc_size == b.alloc_size && equal_string(a.name, b.name);
}

/* A decoded array holds exactly its count (memtree_array_length). */
template <class T>
inline bool equal_array(const T *a, const T *b, size_t count) {
    if (a == nullptr || b == nullptr)
        return a == b;
    if (memtree_array_length(a) != count || memtree_array_length(b) != count)
        return false;
    for (size_t i = 0; i < count; i++)
        if (!equal(a[i], b[i]))
            return false;
    return true;
}

inline bool equal(const struct xattr_DosEAs &a, const struct xattr_DosEAs &b) {
    return a.num_eas == b.num_eas && equal_array(a.eas, b.eas, a.num_eas);
}

inline bool equal(const struct kvs_xattrs &a, const struct kvs_xattrs &b) {
    return a.num_eas == b.num_eas && equal_array(a.eas, b.eas, a.num_eas);
}

inline bool equal(const struct xattr_DosStreams &a,
                  const struct xattr_DosStreams &b) {
    return a.num_streams == b.num_streams &&
           equal_array(a.streams, b.streams, a.num_streams);
}

inline bool equal(const struct security_descriptor_hash_v2 &a,
                  const struct security_descriptor_hash_v2 &b) {
    return equal_ptr(a.sd, b.sd) && memcmp(a.hash, b.hash, sizeof a.hash) == 0;
}

inline bool equal(const struct security_descriptor_hash_v3 &a,
                  const struct security_descriptor_hash_v3 &b) {
    return equal_ptr(a.sd, b.sd) && a.hash_type == b.hash_type &&
           memcmp(a.hash, b.hash, sizeof a.hash) == 0;
}

inline bool equal(const struct security_descriptor_hash_v4 &a,
                  const struct security_descriptor_hash_v4 &b) {
    return equal_ptr(a.sd, b.sd) && a.hash_type == b.hash_type &&
           memcmp(a.hash, b.hash, sizeof a.hash) == 0 &&
           equal_string(a.description, b.description) && a.time == b.time &&
           memcmp(a.sys_acl_hash, b.sys_acl_hash, sizeof a.sys_acl_hash) == 0;
}

inline bool equal(const struct xattr_NTACL &a, const struct xattr_NTACL &b) {
    if (a.version != b.version)
        return false;
    switch (a.version) {
    case 1:
        return equal_ptr(a.info.sd, b.info.sd);
    case 2:
        return equal_ptr(a.info.sd_hs2, b.info.sd_hs2);
    case 3:
        return equal_ptr(a.info.sd_hs3, b.info.sd_hs3);
    case 4:
        return equal_ptr(a.info.sd_hs4, b.info.sd_hs4);
    }
    return false;
}

} // namespace fuzz_equal

/* ------------------------------------------------------------------ */
/* The target                                                         */
/* ------------------------------------------------------------------ */

namespace {

using fuzz_equal::equal;
using fuzz_equal::equal_blob;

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
