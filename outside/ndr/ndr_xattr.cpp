/*
 * NDR codecs of the xattr records.
 *
 * Each record's wire layout is written once, as a template over the
 * direction: Push and Pull below give the same operations (u32, string
 * pointer, string pointee, array, ...) on a const record and on a mutable
 * one, so a layout function such as io_DosInfo2Old encodes and decodes by
 * the same lines.  Only printing is separate.
 */
#include "ndr_xattr.h"

#include <stdio.h>

#include "ndr_security.h"

namespace {

/* Smallest encoding of one element's scalars: checked against the input
 * before an array of them is allocated. */
constexpr size_t EA_WIRE = 4 + 4 + 4;            /* name ref, length, data ref */
constexpr size_t DOSSTREAM_WIRE = 4 + 8 + 8 + 4; /* flags, sizes, name ref */
constexpr size_t HASH_V2_WIRE = 4 + 16;
constexpr size_t HASH_V3_WIRE = 4 + 2 + 64;
constexpr size_t HASH_V4_WIRE = 4 + 2 + 64 + 2 + 4 + 8 + 64;

constexpr const char *EA_ARRAY_NAME = "ARRAY: struct xattr_EA";
constexpr const char *STREAM_ARRAY_NAME = "ARRAY: struct xattr_DosStream";

/* Both unions align their arms to 4. */
constexpr size_t ARM_ALIGN = 4;

struct Push {
    struct ndr_push *ndr;

    enum ndr_err_code align(size_t n) const { return ndr_push_align(ndr, n); }
    enum ndr_err_code u16(uint16_t v) const { return ndr_push_uint16(ndr, v); }
    enum ndr_err_code u32(uint32_t v) const { return ndr_push_uint32(ndr, v); }
    enum ndr_err_code u64(uint64_t v) const { return ndr_push_udlong(ndr, v); }
    template <size_t N> enum ndr_err_code bytes(const uint8_t (&a)[N]) const {
        return ndr_push_bytes(ndr, a, N);
    }
    enum ndr_err_code level(uint16_t level) const {
        return ndr_push_union_level(ndr, level, ARM_ALIGN);
    }

    enum ndr_err_code string_ptr(const char *s) const {
        return ndr_push_unique_ptr(ndr, s);
    }
    enum ndr_err_code string_pointee(const char *s) const {
        return s ? ndr_push_string(ndr, s) : NDR_ERR_SUCCESS;
    }
    enum ndr_err_code blob(int flags, const DATA_BLOB &b) const {
        return ndr_push_DATA_BLOB(ndr, flags, &b);
    }

    enum ndr_err_code sd_ptr(const struct security_descriptor *sd) const {
        if (sd != nullptr)
            NDR_CHECK(ndr_check_record_class(sd, SECURITY_DESCRIPTOR_NAME,
                                             sizeof *sd));
        return ndr_push_unique_ptr(ndr, sd);
    }
    enum ndr_err_code sd_pointee(const struct security_descriptor *sd) const {
        return sd ? ndr_push_security_descriptor_ptr(ndr, sd)
                  : NDR_ERR_SUCCESS;
    }

    template <class T>
    enum ndr_err_code record_ptr(const T *p, const char *name) const {
        if (p != nullptr)
            NDR_CHECK(ndr_check_record_class(p, name, sizeof(T)));
        return ndr_push_unique_ptr(ndr, p);
    }
    template <class T>
    enum ndr_err_code
    record_pointee(const T *p, const char *, size_t,
                   enum ndr_err_code (*push)(struct ndr_push *, int, const T *),
                   enum ndr_err_code (*)(struct ndr_pull *, int, T *)) const {
        return p ? push(ndr, NDR_SCALARS | NDR_BUFFERS, p) : NDR_ERR_SUCCESS;
    }

    /* A nullable array: a null array is a null pointer whatever the
     * count; a set one must hold `count` elements. */
    template <class T>
    enum ndr_err_code array_ptr(const T *a, size_t count) const {
        if (a != nullptr)
            NDR_CHECK(ndr_push_check_count(count, a));
        return ndr_push_unique_ptr(ndr, a);
    }
    template <class T>
    enum ndr_err_code
    array_pointee(const T *a, size_t count, size_t, const char *,
                  enum ndr_err_code (*push)(struct ndr_push *, int, const T *),
                  enum ndr_err_code (*)(struct ndr_pull *, int, T *)) const {
        if (a == nullptr)
            return NDR_ERR_SUCCESS;
        NDR_CHECK(ndr_push_array_size(ndr, count));
        for (size_t i = 0; i < count; i++)
            NDR_CHECK(push(ndr, NDR_SCALARS, &a[i]));
        for (size_t i = 0; i < count; i++)
            NDR_CHECK(push(ndr, NDR_BUFFERS, &a[i]));
        return NDR_ERR_SUCCESS;
    }

    /* The inline array of a conformant structure: max_count, the count
     * field, the elements' scalars; the buffers follow later. */
    template <class T>
    enum ndr_err_code
    conformant_scalars(const T *a, const uint32_t &count, size_t, const char *,
                       enum ndr_err_code (*push)(struct ndr_push *, int,
                                                 const T *),
                       enum ndr_err_code (*)(struct ndr_pull *, int, T *)) const {
        NDR_CHECK(ndr_push_check_count(count, a));
        NDR_CHECK(ndr_push_array_size(ndr, count));
        NDR_CHECK(ndr_push_uint32(ndr, count));
        for (uint32_t i = 0; i < count; i++)
            NDR_CHECK(push(ndr, NDR_SCALARS, &a[i]));
        return NDR_ERR_SUCCESS;
    }
    template <class T>
    enum ndr_err_code
    conformant_buffers(const T *a, uint32_t count,
                       enum ndr_err_code (*push)(struct ndr_push *, int,
                                                 const T *),
                       enum ndr_err_code (*)(struct ndr_pull *, int, T *)) const {
        for (uint32_t i = 0; i < count; i++)
            NDR_CHECK(push(ndr, NDR_BUFFERS, &a[i]));
        return NDR_ERR_SUCCESS;
    }
};

struct Pull {
    struct ndr_pull *ndr;

    enum ndr_err_code align(size_t n) const { return ndr_pull_align(ndr, n); }
    enum ndr_err_code u16(uint16_t &v) const { return ndr_pull_uint16(ndr, &v); }
    enum ndr_err_code u32(uint32_t &v) const { return ndr_pull_uint32(ndr, &v); }
    enum ndr_err_code u64(uint64_t &v) const { return ndr_pull_udlong(ndr, &v); }
    template <size_t N> enum ndr_err_code bytes(uint8_t (&a)[N]) const {
        return ndr_pull_bytes(ndr, a, N);
    }
    enum ndr_err_code level(uint16_t level) const {
        return ndr_pull_union_level(ndr, level, ARM_ALIGN);
    }

    enum ndr_err_code string_ptr(const char *&s) const {
        NDR_CHECK(ndr_pull_unique_ptr(ndr));
        s = nullptr;
        return NDR_ERR_SUCCESS;
    }
    enum ndr_err_code string_pointee(const char *&s) const {
        bool present;
        NDR_CHECK(ndr_pull_ptr_present(ndr, &present));
        return present ? ndr_pull_string(ndr, &s) : NDR_ERR_SUCCESS;
    }
    enum ndr_err_code blob(int flags, DATA_BLOB &b) const {
        return ndr_pull_DATA_BLOB(ndr, flags, &b);
    }

    enum ndr_err_code sd_ptr(struct security_descriptor *&sd) const {
        NDR_CHECK(ndr_pull_unique_ptr(ndr));
        sd = nullptr;
        return NDR_ERR_SUCCESS;
    }
    enum ndr_err_code sd_pointee(struct security_descriptor *&sd) const {
        bool present;
        NDR_CHECK(ndr_pull_ptr_present(ndr, &present));
        return present ? ndr_pull_security_descriptor_ptr(ndr, &sd)
                       : NDR_ERR_SUCCESS;
    }

    template <class T> enum ndr_err_code record_ptr(T *&p, const char *) const {
        NDR_CHECK(ndr_pull_unique_ptr(ndr));
        p = nullptr;
        return NDR_ERR_SUCCESS;
    }
    template <class T>
    enum ndr_err_code
    record_pointee(T *&p, const char *name, size_t wire,
                   enum ndr_err_code (*)(struct ndr_push *, int, const T *),
                   enum ndr_err_code (*pull)(struct ndr_pull *, int, T *)) const {
        bool present;
        NDR_CHECK(ndr_pull_ptr_present(ndr, &present));
        return present ? ndr_pull_record(ndr, &p, name, wire, pull)
                       : NDR_ERR_SUCCESS;
    }

    template <class T> enum ndr_err_code array_ptr(T *&a, size_t) const {
        NDR_CHECK(ndr_pull_unique_ptr(ndr));
        a = nullptr;
        return NDR_ERR_SUCCESS;
    }
    template <class T>
    enum ndr_err_code
    array_pointee(T *&a, uint32_t count, size_t wire, const char *name,
                  enum ndr_err_code (*)(struct ndr_push *, int, const T *),
                  enum ndr_err_code (*pull)(struct ndr_pull *, int, T *)) const {
        bool present;
        NDR_CHECK(ndr_pull_ptr_present(ndr, &present));
        if (!present)
            return NDR_ERR_SUCCESS;
        NDR_CHECK(ndr_pull_array_size(ndr, count));
        return ndr_pull_array(ndr, &a, count, wire, name, pull);
    }

    /* The count and the array are stored together once the elements'
     * scalars are in, so the count never exceeds the array. */
    template <class T>
    enum ndr_err_code
    conformant_scalars(T *&a, uint32_t &count, size_t wire, const char *name,
                       enum ndr_err_code (*)(struct ndr_push *, int, const T *),
                       enum ndr_err_code (*pull)(struct ndr_pull *, int,
                                                 T *)) const {
        uint32_t max_count, n;
        NDR_CHECK(ndr_pull_uint32(ndr, &max_count));
        NDR_CHECK(ndr_pull_uint32(ndr, &n));
        if (max_count != n)
            return NDR_ERR_ARRAY_SIZE;
        T *arr = nullptr; /* no elements: no array, as a new record has */
        if (n != 0)
            NDR_CHECK(ndr_pull_array_scalars(ndr, &arr, n, wire, name, pull));
        a = arr;
        count = n;
        return NDR_ERR_SUCCESS;
    }
    template <class T>
    enum ndr_err_code
    conformant_buffers(T *a, uint32_t count,
                       enum ndr_err_code (*)(struct ndr_push *, int, const T *),
                       enum ndr_err_code (*pull)(struct ndr_pull *, int,
                                                 T *)) const {
        return ndr_pull_array_buffers(ndr, a, count, pull);
    }
};

/* Both directions' codec of a record, for the layout functions. */
#define CODEC(R) ndr_push_##R, ndr_pull_##R

} // namespace

/* ================================================================== */
/* Layouts                                                            */
/* ================================================================== */

#define SCALARS if (flags & NDR_SCALARS)
#define BUFFERS if (flags & NDR_BUFFERS)

template <class Io, class R>
static enum ndr_err_code io_DosInfoFFFFCompat(Io io, int flags, R &r) {
    SCALARS {
        NDR_CHECK(io.align(4));
        NDR_CHECK(io.u32(r.attrib));
    }
    return NDR_ERR_SUCCESS;
}

template <class Io, class R>
static enum ndr_err_code io_DosInfo1(Io io, int flags, R &r) {
    SCALARS {
        NDR_CHECK(io.align(4));
        NDR_CHECK(io.u32(r.attrib));
        NDR_CHECK(io.u32(r.ea_size));
        NDR_CHECK(io.u64(r.size));
        NDR_CHECK(io.u64(r.alloc_size));
        NDR_CHECK(io.u64(r.create_time));
        NDR_CHECK(io.u64(r.change_time));
    }
    return NDR_ERR_SUCCESS;
}

template <class Io, class R>
static enum ndr_err_code io_DosInfo2Old(Io io, int flags, R &r) {
    SCALARS {
        NDR_CHECK(io.align(4));
        NDR_CHECK(io.u32(r.flags));
        NDR_CHECK(io.u32(r.attrib));
        NDR_CHECK(io.u32(r.ea_size));
        NDR_CHECK(io.u64(r.size));
        NDR_CHECK(io.u64(r.alloc_size));
        NDR_CHECK(io.u64(r.create_time));
        NDR_CHECK(io.u64(r.change_time));
        NDR_CHECK(io.u64(r.write_time));
        NDR_CHECK(io.string_ptr(r.name));
    }
    BUFFERS {
        NDR_CHECK(io.string_pointee(r.name));
    }
    return NDR_ERR_SUCCESS;
}

template <class Io, class R>
static enum ndr_err_code io_DosInfo3(Io io, int flags, R &r) {
    SCALARS {
        NDR_CHECK(io.align(4));
        NDR_CHECK(io.u32(r.valid_flags));
        NDR_CHECK(io.u32(r.attrib));
        NDR_CHECK(io.u32(r.ea_size));
        NDR_CHECK(io.u64(r.size));
        NDR_CHECK(io.u64(r.alloc_size));
        NDR_CHECK(io.u64(r.create_time));
        NDR_CHECK(io.u64(r.change_time));
    }
    return NDR_ERR_SUCCESS;
}

template <class Io, class R>
static enum ndr_err_code io_DosInfo4(Io io, int flags, R &r) {
    SCALARS {
        NDR_CHECK(io.align(4));
        NDR_CHECK(io.u32(r.valid_flags));
        NDR_CHECK(io.u32(r.attrib));
        NDR_CHECK(io.u64(r.itime));
        NDR_CHECK(io.u64(r.create_time));
    }
    return NDR_ERR_SUCCESS;
}

template <class Io, class R>
static enum ndr_err_code io_DosInfo5(Io io, int flags, R &r) {
    SCALARS {
        NDR_CHECK(io.align(4));
        NDR_CHECK(io.u32(r.valid_flags));
        NDR_CHECK(io.u32(r.attrib));
        NDR_CHECK(io.u64(r.create_time));
    }
    return NDR_ERR_SUCCESS;
}

/* The arm of each level, in one place for both phases. */
template <class Io, class U>
static enum ndr_err_code io_DosInfo_arm(Io io, int flags, uint16_t level,
                                        U &u) {
    switch (level) {
    case 0xFFFF:
        return io_DosInfoFFFFCompat(io, flags, u.compatinfoFFFF);
    case 1:
        return io_DosInfo1(io, flags, u.info1);
    case 2:
        return io_DosInfo2Old(io, flags, u.oldinfo2);
    case 3:
        return io_DosInfo3(io, flags, u.info3);
    case 4:
        return io_DosInfo4(io, flags, u.info4);
    case 5:
        return io_DosInfo5(io, flags, u.info5);
    }
    return NDR_ERR_BAD_SWITCH;
}

template <class Io, class U>
static enum ndr_err_code io_DosInfo(Io io, int flags, uint16_t level, U &u) {
    SCALARS {
        NDR_CHECK(io.level(level));
        NDR_CHECK(io_DosInfo_arm(io, NDR_SCALARS, level, u));
    }
    BUFFERS {
        NDR_CHECK(io_DosInfo_arm(io, NDR_BUFFERS, level, u));
    }
    return NDR_ERR_SUCCESS;
}

template <class Io, class R>
static enum ndr_err_code io_DosAttrib(Io io, int flags, R &r) {
    SCALARS {
        NDR_CHECK(io.align(4));
        NDR_CHECK(io.u16(r.version));
        NDR_CHECK(io_DosInfo(io, NDR_SCALARS, r.version, r.info));
    }
    BUFFERS {
        NDR_CHECK(io_DosInfo(io, NDR_BUFFERS, r.version, r.info));
    }
    return NDR_ERR_SUCCESS;
}

template <class Io, class R>
static enum ndr_err_code io_DOSATTRIB(Io io, int flags, R &r) {
    SCALARS {
        NDR_CHECK(io.align(4));
        NDR_CHECK(io.string_ptr(r.attrib_hex));
        NDR_CHECK(io.u16(r.version));
        NDR_CHECK(io_DosInfo(io, NDR_SCALARS, r.version, r.info));
    }
    BUFFERS {
        NDR_CHECK(io.string_pointee(r.attrib_hex));
        NDR_CHECK(io_DosInfo(io, NDR_BUFFERS, r.version, r.info));
    }
    return NDR_ERR_SUCCESS;
}

template <class Io, class R>
static enum ndr_err_code io_EA(Io io, int flags, R &r) {
    SCALARS {
        NDR_CHECK(io.align(4));
        NDR_CHECK(io.string_ptr(r.name));
        NDR_CHECK(io.blob(NDR_SCALARS, r.value));
    }
    BUFFERS {
        NDR_CHECK(io.string_pointee(r.name));
        NDR_CHECK(io.blob(NDR_BUFFERS, r.value));
    }
    return NDR_ERR_SUCCESS;
}

template <class Io, class R>
static enum ndr_err_code io_DosStream(Io io, int flags, R &r) {
    SCALARS {
        NDR_CHECK(io.align(4));
        NDR_CHECK(io.u32(r.flags));
        NDR_CHECK(io.u64(r.size));
        NDR_CHECK(io.u64(r.alloc_size));
        NDR_CHECK(io.string_ptr(r.name));
    }
    BUFFERS {
        NDR_CHECK(io.string_pointee(r.name));
    }
    return NDR_ERR_SUCCESS;
}

/* Element codecs, for the arrays. */
static enum ndr_err_code ndr_push_xattr_EA(struct ndr_push *ndr, int flags,
                                           const struct xattr_EA *r) {
    return io_EA(Push{ndr}, flags, *r);
}
static enum ndr_err_code ndr_pull_xattr_EA(struct ndr_pull *ndr, int flags,
                                           struct xattr_EA *r) {
    return io_EA(Pull{ndr}, flags, *r);
}
static enum ndr_err_code ndr_push_xattr_DosStream(
    struct ndr_push *ndr, int flags, const struct xattr_DosStream *r) {
    return io_DosStream(Push{ndr}, flags, *r);
}
static enum ndr_err_code ndr_pull_xattr_DosStream(struct ndr_pull *ndr,
                                                  int flags,
                                                  struct xattr_DosStream *r) {
    return io_DosStream(Pull{ndr}, flags, *r);
}

template <class Io, class R>
static enum ndr_err_code io_DosEAs(Io io, int flags, R &r) {
    SCALARS {
        NDR_CHECK(io.align(4));
        NDR_CHECK(io.u16(r.num_eas));
        NDR_CHECK(io.array_ptr(r.eas, r.num_eas));
    }
    BUFFERS {
        NDR_CHECK(io.array_pointee(r.eas, r.num_eas, EA_WIRE, EA_ARRAY_NAME,
                                   CODEC(xattr_EA)));
    }
    return NDR_ERR_SUCCESS;
}

template <class Io, class R>
static enum ndr_err_code io_kvs_xattrs(Io io, int flags, R &r) {
    SCALARS {
        NDR_CHECK(io.align(4));
        NDR_CHECK(io.conformant_scalars(r.eas, r.num_eas, EA_WIRE,
                                        EA_ARRAY_NAME, CODEC(xattr_EA)));
    }
    BUFFERS {
        NDR_CHECK(io.conformant_buffers(r.eas, r.num_eas, CODEC(xattr_EA)));
    }
    return NDR_ERR_SUCCESS;
}

template <class Io, class R>
static enum ndr_err_code io_DosStreams(Io io, int flags, R &r) {
    SCALARS {
        NDR_CHECK(io.align(4));
        NDR_CHECK(io.u32(r.num_streams));
        NDR_CHECK(io.array_ptr(r.streams, r.num_streams));
    }
    BUFFERS {
        NDR_CHECK(io.array_pointee(r.streams, r.num_streams, DOSSTREAM_WIRE,
                                   STREAM_ARRAY_NAME, CODEC(xattr_DosStream)));
    }
    return NDR_ERR_SUCCESS;
}

template <class Io, class R>
static enum ndr_err_code io_hash_v2(Io io, int flags, R &r) {
    SCALARS {
        NDR_CHECK(io.align(4));
        NDR_CHECK(io.sd_ptr(r.sd));
        NDR_CHECK(io.bytes(r.hash));
    }
    BUFFERS {
        NDR_CHECK(io.sd_pointee(r.sd));
    }
    return NDR_ERR_SUCCESS;
}

template <class Io, class R>
static enum ndr_err_code io_hash_v3(Io io, int flags, R &r) {
    SCALARS {
        NDR_CHECK(io.align(4));
        NDR_CHECK(io.sd_ptr(r.sd));
        NDR_CHECK(io.u16(r.hash_type));
        NDR_CHECK(io.bytes(r.hash));
    }
    BUFFERS {
        NDR_CHECK(io.sd_pointee(r.sd));
    }
    return NDR_ERR_SUCCESS;
}

template <class Io, class R>
static enum ndr_err_code io_hash_v4(Io io, int flags, R &r) {
    SCALARS {
        NDR_CHECK(io.align(4));
        NDR_CHECK(io.sd_ptr(r.sd));
        NDR_CHECK(io.u16(r.hash_type));
        NDR_CHECK(io.bytes(r.hash));
        NDR_CHECK(io.string_ptr(r.description));
        NDR_CHECK(io.u64(r.time));
        NDR_CHECK(io.bytes(r.sys_acl_hash));
    }
    BUFFERS {
        NDR_CHECK(io.sd_pointee(r.sd));
        NDR_CHECK(io.string_pointee(r.description));
    }
    return NDR_ERR_SUCCESS;
}

/* Every arm of NTACL_Info is a unique pointer; its pointee is deferred. */
template <class Io, class U>
static enum ndr_err_code io_NTACL_Info(Io io, int flags, uint16_t level,
                                       U &u) {
    SCALARS {
        NDR_CHECK(io.level(level));
        switch (level) {
        case 1:
            NDR_CHECK(io.sd_ptr(u.sd));
            break;
        case 2:
            NDR_CHECK(io.record_ptr(u.sd_hs2, SECURITY_DESCRIPTOR_HASH_V2_NAME));
            break;
        case 3:
            NDR_CHECK(io.record_ptr(u.sd_hs3, SECURITY_DESCRIPTOR_HASH_V3_NAME));
            break;
        case 4:
            NDR_CHECK(io.record_ptr(u.sd_hs4, SECURITY_DESCRIPTOR_HASH_V4_NAME));
            break;
        default:
            return NDR_ERR_BAD_SWITCH;
        }
    }
    BUFFERS {
        switch (level) {
        case 1:
            NDR_CHECK(io.sd_pointee(u.sd));
            break;
        case 2:
            NDR_CHECK(io.record_pointee(u.sd_hs2,
                                        SECURITY_DESCRIPTOR_HASH_V2_NAME,
                                        HASH_V2_WIRE,
                                        CODEC(security_descriptor_hash_v2)));
            break;
        case 3:
            NDR_CHECK(io.record_pointee(u.sd_hs3,
                                        SECURITY_DESCRIPTOR_HASH_V3_NAME,
                                        HASH_V3_WIRE,
                                        CODEC(security_descriptor_hash_v3)));
            break;
        case 4:
            NDR_CHECK(io.record_pointee(u.sd_hs4,
                                        SECURITY_DESCRIPTOR_HASH_V4_NAME,
                                        HASH_V4_WIRE,
                                        CODEC(security_descriptor_hash_v4)));
            break;
        default:
            return NDR_ERR_BAD_SWITCH;
        }
    }
    return NDR_ERR_SUCCESS;
}

template <class Io, class R>
static enum ndr_err_code io_NTACL(Io io, int flags, R &r) {
    SCALARS {
        NDR_CHECK(io.align(4));
        NDR_CHECK(io.u16(r.version));
        NDR_CHECK(io_NTACL_Info(io, NDR_SCALARS, r.version, r.info));
    }
    BUFFERS {
        NDR_CHECK(io_NTACL_Info(io, NDR_BUFFERS, r.version, r.info));
    }
    return NDR_ERR_SUCCESS;
}

#undef SCALARS
#undef BUFFERS

/* ================================================================== */
/* Push and pull entry points                                         */
/* ================================================================== */

#define NDR_XATTR_DEFINE(R, LAYOUT)                                            \
    enum ndr_err_code ndr_push_##R(struct ndr_push *ndr, int ndr_flags,        \
                                   const struct R *r) {                        \
        return LAYOUT(Push{ndr}, ndr_flags, *r);                               \
    }                                                                          \
    enum ndr_err_code ndr_pull_##R(struct ndr_pull *ndr, int ndr_flags,        \
                                   struct R *r) {                              \
        return LAYOUT(Pull{ndr}, ndr_flags, *r);                               \
    }

NDR_XATTR_DEFINE(xattr_DosAttrib, io_DosAttrib)
NDR_XATTR_DEFINE(xattr_DOSATTRIB, io_DOSATTRIB)
NDR_XATTR_DEFINE(xattr_DosEAs, io_DosEAs)
NDR_XATTR_DEFINE(kvs_xattrs, io_kvs_xattrs)
NDR_XATTR_DEFINE(xattr_DosStreams, io_DosStreams)
NDR_XATTR_DEFINE(security_descriptor_hash_v2, io_hash_v2)
NDR_XATTR_DEFINE(security_descriptor_hash_v3, io_hash_v3)
NDR_XATTR_DEFINE(security_descriptor_hash_v4, io_hash_v4)
NDR_XATTR_DEFINE(xattr_NTACL, io_NTACL)

#undef NDR_XATTR_DEFINE

/* ================================================================== */
/* Printing                                                           */
/* ================================================================== */

static const struct ndr_bit_name dosinfo_valid_bits[] = {
    {XATTR_DOSINFO_ATTRIB, "XATTR_DOSINFO_ATTRIB"},
    {XATTR_DOSINFO_EA_SIZE, "XATTR_DOSINFO_EA_SIZE"},
    {XATTR_DOSINFO_SIZE, "XATTR_DOSINFO_SIZE"},
    {XATTR_DOSINFO_ALLOC_SIZE, "XATTR_DOSINFO_ALLOC_SIZE"},
    {XATTR_DOSINFO_CREATE_TIME, "XATTR_DOSINFO_CREATE_TIME"},
    {XATTR_DOSINFO_CHANGE_TIME, "XATTR_DOSINFO_CHANGE_TIME"},
    {XATTR_DOSINFO_ITIME, "XATTR_DOSINFO_ITIME"},
};

static const struct ndr_bit_name hash_types[] = {
    {0, "XATTR_SD_HASH_TYPE_NONE"},
    {1, "XATTR_SD_HASH_TYPE_SHA256"},
};

#define COUNT_OF(a) (sizeof(a) / sizeof((a)[0]))

static void print_valid_flags(struct ndr_print *ndr, uint32_t v) {
    ndr_print_bitmap(ndr, "valid_flags", v, dosinfo_valid_bits,
                     COUNT_OF(dosinfo_valid_bits));
}

/* A null record prints as a null pointer; every printer starts so. */
static bool print_begin(struct ndr_print *ndr, const char *name,
                        const char *type, const void *r) {
    if (r == nullptr) {
        ndr_print_ptr(ndr, name, r);
        return false;
    }
    ndr_print_struct(ndr, name, type);
    ndr->depth++;
    return true;
}
static void print_end(struct ndr_print *ndr) { ndr->depth--; }

static void print_DosInfo_arm(struct ndr_print *ndr, uint16_t level,
                              const union xattr_DosInfo *u) {
    switch (level) {
    case 0xFFFF:
        ndr_print_struct(ndr, "compatinfoFFFF", "xattr_DosInfoFFFFCompat");
        ndr->depth++;
        ndr_print_uint32(ndr, "attrib", u->compatinfoFFFF.attrib);
        ndr->depth--;
        return;
    case 1: {
        const auto &r = u->info1;
        ndr_print_struct(ndr, "info1", "xattr_DosInfo1");
        ndr->depth++;
        ndr_print_uint32(ndr, "attrib", r.attrib);
        ndr_print_uint32(ndr, "ea_size", r.ea_size);
        ndr_print_udlong(ndr, "size", r.size);
        ndr_print_udlong(ndr, "alloc_size", r.alloc_size);
        ndr_print_NTTIME(ndr, "create_time", r.create_time);
        ndr_print_NTTIME(ndr, "change_time", r.change_time);
        ndr->depth--;
        return;
    }
    case 2: {
        const auto &r = u->oldinfo2;
        ndr_print_struct(ndr, "oldinfo2", "xattr_DosInfo2Old");
        ndr->depth++;
        ndr_print_uint32(ndr, "flags", r.flags);
        ndr_print_uint32(ndr, "attrib", r.attrib);
        ndr_print_uint32(ndr, "ea_size", r.ea_size);
        ndr_print_udlong(ndr, "size", r.size);
        ndr_print_udlong(ndr, "alloc_size", r.alloc_size);
        ndr_print_NTTIME(ndr, "create_time", r.create_time);
        ndr_print_NTTIME(ndr, "change_time", r.change_time);
        ndr_print_NTTIME(ndr, "write_time", r.write_time);
        ndr_print_string(ndr, "name", r.name);
        ndr->depth--;
        return;
    }
    case 3: {
        const auto &r = u->info3;
        ndr_print_struct(ndr, "info3", "xattr_DosInfo3");
        ndr->depth++;
        print_valid_flags(ndr, r.valid_flags);
        ndr_print_uint32(ndr, "attrib", r.attrib);
        ndr_print_uint32(ndr, "ea_size", r.ea_size);
        ndr_print_udlong(ndr, "size", r.size);
        ndr_print_udlong(ndr, "alloc_size", r.alloc_size);
        ndr_print_NTTIME(ndr, "create_time", r.create_time);
        ndr_print_NTTIME(ndr, "change_time", r.change_time);
        ndr->depth--;
        return;
    }
    case 4: {
        const auto &r = u->info4;
        ndr_print_struct(ndr, "info4", "xattr_DosInfo4");
        ndr->depth++;
        print_valid_flags(ndr, r.valid_flags);
        ndr_print_uint32(ndr, "attrib", r.attrib);
        ndr_print_NTTIME(ndr, "itime", r.itime);
        ndr_print_NTTIME(ndr, "create_time", r.create_time);
        ndr->depth--;
        return;
    }
    case 5: {
        const auto &r = u->info5;
        ndr_print_struct(ndr, "info5", "xattr_DosInfo5");
        ndr->depth++;
        print_valid_flags(ndr, r.valid_flags);
        ndr_print_uint32(ndr, "attrib", r.attrib);
        ndr_print_NTTIME(ndr, "create_time", r.create_time);
        ndr->depth--;
        return;
    }
    }
}

static bool dosinfo_has_arm(uint16_t level) {
    return level == 0xFFFF || (level >= 1 && level <= 5);
}

static void print_DosInfo(struct ndr_print *ndr, uint16_t level,
                          const union xattr_DosInfo *u) {
    const bool has_arm = dosinfo_has_arm(level);
    ndr_print_union(ndr, "info", "xattr_DosInfo", level, has_arm);
    if (!has_arm)
        return;
    ndr->depth++;
    print_DosInfo_arm(ndr, level, u);
    ndr->depth--;
}

void ndr_print_xattr_DosAttrib(struct ndr_print *ndr, const char *name,
                               const struct xattr_DosAttrib *r) {
    if (!print_begin(ndr, name, "xattr_DosAttrib", r))
        return;
    ndr_print_uint16(ndr, "version", r->version);
    print_DosInfo(ndr, r->version, &r->info);
    print_end(ndr);
}

void ndr_print_xattr_DOSATTRIB(struct ndr_print *ndr, const char *name,
                               const struct xattr_DOSATTRIB *r) {
    if (!print_begin(ndr, name, "xattr_DOSATTRIB", r))
        return;
    ndr_print_string(ndr, "attrib_hex", r->attrib_hex);
    ndr_print_uint16(ndr, "version", r->version);
    print_DosInfo(ndr, r->version, &r->info);
    print_end(ndr);
}

static void print_EA(struct ndr_print *ndr, const char *name,
                     const struct xattr_EA *r) {
    if (!print_begin(ndr, name, "xattr_EA", r))
        return;
    ndr_print_string(ndr, "name", r->name);
    ndr_print_DATA_BLOB(ndr, "value", r->value);
    print_end(ndr);
}

static void print_DosStream(struct ndr_print *ndr, const char *name,
                            const struct xattr_DosStream *r) {
    if (!print_begin(ndr, name, "xattr_DosStream", r))
        return;
    ndr_print_uint32(ndr, "flags", r->flags);
    ndr_print_udlong(ndr, "size", r->size);
    ndr_print_udlong(ndr, "alloc_size", r->alloc_size);
    ndr_print_string(ndr, "name", r->name);
    print_end(ndr);
}

/* The elements an array really holds are printed, never more: the count
 * field may exceed the allocation. */
template <class T>
static void print_array(struct ndr_print *ndr, const char *name, const T *a,
                        size_t count,
                        void (*print)(struct ndr_print *, const char *,
                                      const T *)) {
    if (a == nullptr) {
        ndr_print_ptr(ndr, name, a);
        return;
    }
    const size_t held = memtree_array_length(a);
    ndr_print_array(ndr, name, count, held);
    ndr->depth++;
    for (size_t i = 0; i < count && i < held; i++) {
        char element[64];
        snprintf(element, sizeof element, "%s[%zu]", name, i);
        print(ndr, element, &a[i]);
    }
    ndr->depth--;
}

void ndr_print_xattr_DosEAs(struct ndr_print *ndr, const char *name,
                            const struct xattr_DosEAs *r) {
    if (!print_begin(ndr, name, "xattr_DosEAs", r))
        return;
    ndr_print_uint16(ndr, "num_eas", r->num_eas);
    print_array(ndr, "eas", r->eas, r->num_eas, print_EA);
    print_end(ndr);
}

void ndr_print_kvs_xattrs(struct ndr_print *ndr, const char *name,
                          const struct kvs_xattrs *r) {
    if (!print_begin(ndr, name, "kvs_xattrs", r))
        return;
    ndr_print_uint32(ndr, "num_eas", r->num_eas);
    print_array(ndr, "eas", r->eas, r->num_eas, print_EA);
    print_end(ndr);
}

void ndr_print_xattr_DosStreams(struct ndr_print *ndr, const char *name,
                                const struct xattr_DosStreams *r) {
    if (!print_begin(ndr, name, "xattr_DosStreams", r))
        return;
    ndr_print_uint32(ndr, "num_streams", r->num_streams);
    print_array(ndr, "streams", r->streams, r->num_streams, print_DosStream);
    print_end(ndr);
}

static void print_hash_type(struct ndr_print *ndr, uint16_t v) {
    ndr_print_enum(ndr, "hash_type", v, hash_types, COUNT_OF(hash_types));
}

void ndr_print_security_descriptor_hash_v2(
    struct ndr_print *ndr, const char *name,
    const struct security_descriptor_hash_v2 *r) {
    if (!print_begin(ndr, name, "security_descriptor_hash_v2", r))
        return;
    ndr_print_security_descriptor_ptr(ndr, "sd", r->sd);
    ndr_print_array_uint8(ndr, "hash", r->hash, sizeof r->hash);
    print_end(ndr);
}

void ndr_print_security_descriptor_hash_v3(
    struct ndr_print *ndr, const char *name,
    const struct security_descriptor_hash_v3 *r) {
    if (!print_begin(ndr, name, "security_descriptor_hash_v3", r))
        return;
    ndr_print_security_descriptor_ptr(ndr, "sd", r->sd);
    print_hash_type(ndr, r->hash_type);
    ndr_print_array_uint8(ndr, "hash", r->hash, sizeof r->hash);
    print_end(ndr);
}

void ndr_print_security_descriptor_hash_v4(
    struct ndr_print *ndr, const char *name,
    const struct security_descriptor_hash_v4 *r) {
    if (!print_begin(ndr, name, "security_descriptor_hash_v4", r))
        return;
    ndr_print_security_descriptor_ptr(ndr, "sd", r->sd);
    print_hash_type(ndr, r->hash_type);
    ndr_print_array_uint8(ndr, "hash", r->hash, sizeof r->hash);
    ndr_print_string(ndr, "description", r->description);
    ndr_print_NTTIME(ndr, "time", r->time);
    ndr_print_array_uint8(ndr, "sys_acl_hash", r->sys_acl_hash,
                          sizeof r->sys_acl_hash);
    print_end(ndr);
}

/* A pointer arm: printed only when its allocation is of the arm's class,
 * since reading it as another record would read out of bounds. */
template <class T>
static void print_record_ptr(struct ndr_print *ndr, const char *name,
                             const T *p, const char *class_name,
                             void (*print)(struct ndr_print *, const char *,
                                           const T *)) {
    if (p != nullptr &&
        ndr_check_record_class(p, class_name, sizeof(T)) != NDR_ERR_SUCCESS) {
        ndr_print_wrong_class(ndr, name, p, class_name);
        return;
    }
    if (!ndr_print_ptr(ndr, name, p))
        return;
    ndr->depth++;
    print(ndr, name, p);
    ndr->depth--;
}

void ndr_print_xattr_NTACL(struct ndr_print *ndr, const char *name,
                           const struct xattr_NTACL *r) {
    if (!print_begin(ndr, name, "xattr_NTACL", r))
        return;
    ndr_print_uint16(ndr, "version", r->version);
    const bool has_arm = r->version >= 1 && r->version <= 4;
    ndr_print_union(ndr, "info", "xattr_NTACL_Info", r->version, has_arm);
    if (has_arm) {
        ndr->depth++;
        switch (r->version) {
        case 1:
            ndr_print_security_descriptor_ptr(ndr, "sd", r->info.sd);
            break;
        case 2:
            print_record_ptr(ndr, "sd_hs2", r->info.sd_hs2,
                             SECURITY_DESCRIPTOR_HASH_V2_NAME,
                             ndr_print_security_descriptor_hash_v2);
            break;
        case 3:
            print_record_ptr(ndr, "sd_hs3", r->info.sd_hs3,
                             SECURITY_DESCRIPTOR_HASH_V3_NAME,
                             ndr_print_security_descriptor_hash_v3);
            break;
        case 4:
            print_record_ptr(ndr, "sd_hs4", r->info.sd_hs4,
                             SECURITY_DESCRIPTOR_HASH_V4_NAME,
                             ndr_print_security_descriptor_hash_v4);
            break;
        }
        ndr->depth--;
    }
    print_end(ndr);
}
