/*
 * Record descriptions: each record's wire layout written once, as data,
 * and the push, pull, print and equality walks derived from it.
 *
 * A description lists a record's fields in order, each as a field kind
 * (an integer, a string, a pointer to another record, ...) made from a
 * member pointer and the field's name.  Record R is described by
 * specialising ndr_layout::Layout<R>; NDR_LAYOUT below writes the
 * specialisation:
 *
 *   NDR_LAYOUT(xattr_EA, NDR_FIELD(string, name), NDR_FIELD(blob, value));
 *
 * and the codec of R is then push_record<R>, pull_record<R> and
 * print_record<R>, which have the record-codec signatures of ndr.h.  The
 * Python binding's attributes of R come from the same description
 * (python/py_layout.h).
 *
 * Adding a field: the member in the structure (records/xattr.h), its row
 * here in the layout (records/ndr_xattr_layout.h), and its line in the
 * type stubs (python/xattr-stubs/__init__.pyi).  An integer or a string
 * needs nothing more; a blob, byte array, pointer or array also needs its
 * location texts in the binding's table (librpc/gen_ndr/py_xattr.cpp).
 * NDR_LAYOUT checks at compile time that the layout describes every
 * member of the structure once (describes_every_member, below): a member
 * added to the structure alone fails the build.
 *
 * What the kinds write (all offsets from the first byte of the record's
 * encoding):
 *   u16, u32          little-endian, aligned to their size
 *   udlong, nttime    8 bytes, low half first, aligned to 4
 *   bitmap, enumerated  a u16 or u32 printed by its named bits or values
 *   bytes             a fixed byte array, in line, unaligned
 *   string            UTF-8 and one NUL, in line, unaligned; NULL writes
 *                     as the empty text, and a decoded string is never NULL
 *   blob              uint32 length then the bytes, in line
 *   pointer           unique pointer: a referent id with the scalars, the
 *                     pointee (Pointee<T>) with the buffers
 *   array             unique pointer to a conformant array whose count is
 *                     another field: max_count, then the elements (all
 *                     their scalars, then all their buffers)
 *   conformant        the in-place array of a conformant structure:
 *                     max_count, the count field, the elements' scalars
 *   structure         an embedded record, by value
 *   switched          a union whose level is another field: the uint16
 *                     discriminant, then the level's arm aligned to the
 *                     largest alignment of all arms
 * A record is aligned to the largest alignment of its fields and ends
 * padded to it; the decoder accepts the input ending inside the record's
 * final padding (ndr_pull_trailing_align).
 *
 * Every kind K of record R provides
 *   static constexpr size_t align;               wire alignment
 *   static constexpr size_t min_end(size_t at);  least end of its scalars
 *                                                when they start at `at`
 *   push_scalars(ndr, const R &), pull_scalars(ndr, R &),
 *   print(ndr, const R &), equal(const R &, const R &)
 * and, when it has deferred parts, push_buffers and pull_buffers.
 */
#ifndef NDR_LAYOUT_H
#define NDR_LAYOUT_H

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <tuple>
#include <type_traits>

#include "memtree.h"
#include "ndr.h"

namespace ndr_layout {

/// The description of record (or union) T: a static constexpr `value`.
template <class T> struct Layout;

template <class T>
using description_t = std::remove_cvref_t<decltype(Layout<T>::value)>;

constexpr size_t align_up(size_t at, size_t align) {
    return (at + align - 1) & ~(align - 1);
}

/* The record walks, defined once the kinds are. */
template <class T>
enum ndr_err_code push_record(struct ndr_push *ndr, int flags, const T *r);
template <class T>
enum ndr_err_code pull_record(struct ndr_pull *ndr, int flags, T *r);
template <class T>
void print_record(struct ndr_print *ndr, const char *name, const T *r);
template <class T> bool equal_record(const T &a, const T &b);

/*
 * How a T behind a pointer is written, read, printed and compared: as a
 * described record, unless a specialisation says otherwise (the security
 * descriptor's self-relative form, ndr_security.h).
 */
template <class T> struct Pointee {
    static constexpr const char *alloc_name() {
        return Layout<T>::value.alloc;
    }
    /// The interface's name of T: "xattr_EA".
    static constexpr const char *type_name() { return Layout<T>::value.type; }
    static enum ndr_err_code push(struct ndr_push *ndr, const T *p) {
        return push_record(ndr, NDR_SCALARS | NDR_BUFFERS, p);
    }
    static enum ndr_err_code pull(struct ndr_pull *ndr, T **out) {
        return ndr_pull_record(ndr, out, alloc_name(),
                               description_t<T>::min_cut, pull_record<T>);
    }
    static void print(struct ndr_print *ndr, const char *name, const T *p) {
        print_record(ndr, name, p);
    }
    static bool equal(const T &a, const T &b) { return equal_record(a, b); }
};

/// Equal exactly when the two values encode alike.
template <class T> bool equal(const T &a, const T &b) {
    return Pointee<T>::equal(a, b);
}

/* ------------------------------------------------------------------ */
/* Integers                                                           */
/* ------------------------------------------------------------------ */

enum class Show { number, time, bits, names };

template <class R, class T> struct Int {
    static_assert(std::is_same_v<T, uint16_t> || std::is_same_v<T, uint32_t> ||
                      std::is_same_v<T, uint64_t>,
                  "integer fields are uint16, uint32 or 64-bit");
    T R::*m;
    const char *name;
    Show show;
    const struct ndr_bit_name *names; /* bits or values, for bits/names */
    size_t n_names;
    const char *type; /* the interface's type name: "uint32", "NTTIME", ... */

    /* udlong and NTTIME are two uint32 halves: aligned to 4, not 8. */
    static constexpr size_t align = sizeof(T) < 4 ? sizeof(T) : 4;
    static constexpr size_t min_end(size_t at) {
        return align_up(at, align) + sizeof(T);
    }

    enum ndr_err_code push_scalars(struct ndr_push *ndr, const R &r) const {
        if constexpr (sizeof(T) == 2)
            return ndr_push_uint16(ndr, r.*m);
        else if constexpr (sizeof(T) == 4)
            return ndr_push_uint32(ndr, r.*m);
        else
            return ndr_push_udlong(ndr, r.*m);
    }
    /* In a record of integers only, read at its place in a block whose
     * bounds the record checked (pull_record). */
    void pull_at(const uint8_t *p, R &r) const { r.*m = ndr_get_le<T>(p); }
    enum ndr_err_code pull_scalars(struct ndr_pull *ndr, R &r) const {
        if constexpr (sizeof(T) == 2)
            return ndr_pull_uint16(ndr, &(r.*m));
        else if constexpr (sizeof(T) == 4)
            return ndr_pull_uint32(ndr, &(r.*m));
        else
            return ndr_pull_udlong(ndr, &(r.*m));
    }
    void print(struct ndr_print *ndr, const R &r) const {
        switch (show) {
        case Show::time:
            ndr_print_NTTIME(ndr, name, r.*m);
            return;
        case Show::bits:
            ndr_print_bitmap(ndr, name, (uint32_t)(r.*m), names, n_names);
            return;
        case Show::names:
            ndr_print_enum(ndr, name, (uint32_t)(r.*m), names, n_names);
            return;
        case Show::number:
            break;
        }
        if constexpr (sizeof(T) == 2)
            ndr_print_uint16(ndr, name, r.*m);
        else if constexpr (sizeof(T) == 4)
            ndr_print_uint32(ndr, name, r.*m);
        else
            ndr_print_udlong(ndr, name, r.*m);
    }
    bool equal(const R &a, const R &b) const { return a.*m == b.*m; }
};

/// The type name of a plain integer of T's size.
template <class T> constexpr const char *int_type_name() {
    if constexpr (sizeof(T) == 2)
        return "uint16";
    else if constexpr (sizeof(T) == 4)
        return "uint32";
    else
        return "udlong";
}

template <class R>
constexpr Int<R, uint16_t> u16(uint16_t R::*m, const char *name) {
    return {m, name, Show::number, nullptr, 0, "uint16"};
}
/// `type` names a uint32 that the interface gives a type of its own
/// ("uid_t").
template <class R>
constexpr Int<R, uint32_t> u32(uint32_t R::*m, const char *name,
                               const char *type = "uint32") {
    return {m, name, Show::number, nullptr, 0, type};
}
template <class R>
constexpr Int<R, uint64_t> udlong(uint64_t R::*m, const char *name) {
    return {m, name, Show::number, nullptr, 0, "udlong"};
}
/// Printed as the raw number and the UTC date and time.
template <class R>
constexpr Int<R, uint64_t> nttime(uint64_t R::*m, const char *name) {
    return {m, name, Show::time, nullptr, 0, "NTTIME"};
}
/// A flag word printed with its named bits; `type` is the flag type's
/// name (by default the integer's).
template <class R, class T, size_t N>
constexpr Int<R, T> bitmap(T R::*m, const char *name,
                           const struct ndr_bit_name (&bits)[N],
                           const char *type = int_type_name<T>()) {
    static_assert(sizeof(T) <= 4);
    return {m, name, Show::bits, bits, N, type};
}
/// An enumerated value printed with the name of its value.
template <class R, class T, size_t N>
constexpr Int<R, T> enumerated(T R::*m, const char *name,
                          const struct ndr_bit_name (&values)[N]) {
    static_assert(sizeof(T) <= 4);
    return {m, name, Show::names, values, N, int_type_name<T>()};
}

/* ------------------------------------------------------------------ */
/* In-line bytes: fixed arrays, strings, blobs                        */
/* ------------------------------------------------------------------ */

template <class R, size_t N> struct Bytes {
    uint8_t (R::*m)[N];
    const char *name;

    static constexpr size_t align = 1;
    static constexpr size_t min_end(size_t at) { return at + N; }

    enum ndr_err_code push_scalars(struct ndr_push *ndr, const R &r) const {
        return ndr_push_bytes(ndr, r.*m, N);
    }
    enum ndr_err_code pull_scalars(struct ndr_pull *ndr, R &r) const {
        return ndr_pull_bytes(ndr, r.*m, N);
    }
    void print(struct ndr_print *ndr, const R &r) const {
        ndr_print_array_uint8(ndr, name, r.*m, N);
    }
    bool equal(const R &a, const R &b) const {
        return memcmp(a.*m, b.*m, N) == 0;
    }
};

template <class R, size_t N>
constexpr Bytes<R, N> bytes(uint8_t (R::*m)[N], const char *name) {
    return {m, name};
}

template <class R> struct String {
    const char *R::*m;
    const char *name;

    static constexpr size_t align = 1;
    static constexpr size_t min_end(size_t at) { return at + 1; }

    enum ndr_err_code push_scalars(struct ndr_push *ndr, const R &r) const {
        return ndr_push_string(ndr, r.*m);
    }
    enum ndr_err_code pull_scalars(struct ndr_pull *ndr, R &r) const {
        return ndr_pull_string(ndr, &(r.*m));
    }
    void print(struct ndr_print *ndr, const R &r) const {
        ndr_print_string(ndr, name, r.*m);
    }
    /* NULL and "" encode alike. */
    bool equal(const R &a, const R &b) const {
        return strcmp(a.*m ? a.*m : "", b.*m ? b.*m : "") == 0;
    }
};

template <class R>
constexpr String<R> string(const char *R::*m, const char *name) {
    return {m, name};
}

/* The kinds whose scalars are one aligned uint32: a length or a
 * referent id. */
struct OneWord {
    static constexpr size_t align = 4;
    static constexpr size_t min_end(size_t at) {
        return align_up(at, 4) + 4;
    }
};

template <class R> struct Blob : OneWord {
    DATA_BLOB R::*m;
    const char *name;

    enum ndr_err_code push_scalars(struct ndr_push *ndr, const R &r) const {
        return ndr_push_DATA_BLOB(ndr, &(r.*m));
    }
    enum ndr_err_code pull_scalars(struct ndr_pull *ndr, R &r) const {
        return ndr_pull_DATA_BLOB(ndr, &(r.*m));
    }
    void print(struct ndr_print *ndr, const R &r) const {
        ndr_print_DATA_BLOB(ndr, name, r.*m);
    }
    bool equal(const R &a, const R &b) const {
        const DATA_BLOB &x = a.*m, &y = b.*m;
        return x.length == y.length &&
               (x.length == 0 || memcmp(x.data, y.data, x.length) == 0);
    }
};

template <class R> constexpr Blob<R> blob(DATA_BLOB R::*m, const char *name) {
    return {{}, m, name};
}

/* ------------------------------------------------------------------ */
/* Pointers and arrays                                                */
/* ------------------------------------------------------------------ */

template <class R, class T> struct Ptr : OneWord {
    T *R::*m;
    const char *name;

    /* A pointer to an allocation of another record class is refused,
     * never written (or printed) as this one. */
    static bool of_class(const T *p) {
        return ndr_check_record_class(p, Pointee<T>::alloc_name(),
                                      sizeof(T)) == NDR_ERR_SUCCESS;
    }

    enum ndr_err_code push_scalars(struct ndr_push *ndr, const R &r) const {
        const T *p = r.*m;
        if (p != nullptr && !of_class(p))
            return NDR_ERR_RECORD_CLASS;
        return ndr_push_unique_ptr(ndr, p);
    }
    enum ndr_err_code push_buffers(struct ndr_push *ndr, const R &r) const {
        return r.*m ? Pointee<T>::push(ndr, r.*m) : NDR_ERR_SUCCESS;
    }
    enum ndr_err_code pull_scalars(struct ndr_pull *ndr, R &r) const {
        NDR_CHECK(ndr_pull_unique_ptr(ndr));
        r.*m = nullptr;
        return NDR_ERR_SUCCESS;
    }
    enum ndr_err_code pull_buffers(struct ndr_pull *ndr, R &r) const {
        bool present;
        NDR_CHECK(ndr_pull_ptr_present(ndr, &present));
        return present ? Pointee<T>::pull(ndr, &(r.*m)) : NDR_ERR_SUCCESS;
    }
    void print(struct ndr_print *ndr, const R &r) const {
        const T *p = r.*m;
        if (p != nullptr && !of_class(p)) {
            ndr_print_wrong_class(ndr, name, p, Pointee<T>::alloc_name());
            return;
        }
        if (!ndr_print_ptr(ndr, name, p))
            return;
        ndr->depth++;
        Pointee<T>::print(ndr, name, p);
        ndr->depth--;
    }
    bool equal(const R &a, const R &b) const {
        const T *x = a.*m, *y = b.*m;
        return x == nullptr ? y == nullptr
                            : y != nullptr && Pointee<T>::equal(*x, *y);
    }
};

template <class R, class T>
constexpr Ptr<R, T> pointer(T *R::*m, const char *name) {
    return {{}, m, name};
}

/* The elements an array really holds are printed, never more: the count
 * field may exceed the allocation. */
template <class E>
void print_array(struct ndr_print *ndr, const char *name, const E *a,
                 size_t count) {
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
        print_record(ndr, element, &a[i]);
    }
    ndr->depth--;
}

/* Arrays that both hold `count` elements, equal one by one. */
template <class E> bool equal_array(const E *a, const E *b, size_t count) {
    if (a == nullptr || b == nullptr)
        return a == b;
    if (memtree_array_length(a) < count || memtree_array_length(b) < count)
        return false;
    for (size_t i = 0; i < count; i++)
        if (!equal_record(a[i], b[i]))
            return false;
    return true;
}

template <class E>
enum ndr_err_code push_elements(struct ndr_push *ndr, int flags, const E *a,
                                size_t count) {
    for (size_t i = 0; i < count; i++)
        NDR_CHECK(push_record(ndr, flags, &a[i]));
    return NDR_ERR_SUCCESS;
}

/// A unique pointer to an array of `count` records.  A null array is a
/// null pointer whatever the count; a set one must hold `count` elements.
template <class R, class E, class C> struct Array : OneWord {
    E *R::*m;
    C R::*count;
    const char *name;

    enum ndr_err_code push_scalars(struct ndr_push *ndr, const R &r) const {
        if (r.*m != nullptr)
            NDR_CHECK(ndr_push_check_count(r.*count, r.*m));
        return ndr_push_unique_ptr(ndr, r.*m);
    }
    enum ndr_err_code push_buffers(struct ndr_push *ndr, const R &r) const {
        if (r.*m == nullptr)
            return NDR_ERR_SUCCESS;
        NDR_CHECK(ndr_push_array_size(ndr, r.*count));
        NDR_CHECK(push_elements(ndr, NDR_SCALARS, r.*m, r.*count));
        return push_elements(ndr, NDR_BUFFERS, r.*m, r.*count);
    }
    enum ndr_err_code pull_scalars(struct ndr_pull *ndr, R &r) const {
        NDR_CHECK(ndr_pull_unique_ptr(ndr));
        r.*m = nullptr;
        return NDR_ERR_SUCCESS;
    }
    /* The count field is a scalar of this record: pulled already. */
    enum ndr_err_code pull_buffers(struct ndr_pull *ndr, R &r) const {
        bool present;
        NDR_CHECK(ndr_pull_ptr_present(ndr, &present));
        if (!present)
            return NDR_ERR_SUCCESS;
        NDR_CHECK(ndr_pull_array_size(ndr, r.*count));
        return ndr_pull_array(ndr, &(r.*m), r.*count,
                              description_t<E>::min_cut,
                              Layout<E>::value.array_alloc, pull_record<E>);
    }
    void print(struct ndr_print *ndr, const R &r) const {
        print_array(ndr, name, r.*m, r.*count);
    }
    bool equal(const R &a, const R &b) const {
        return equal_array(a.*m, b.*m, a.*count);
    }
};

template <class R, class E, class C>
constexpr Array<R, E, C> array(E *R::*m, const char *name, C R::*count) {
    static_assert(std::is_unsigned_v<C>);
    return {{}, m, count, name};
}

/// The array of a conformant structure, with its count field: max_count
/// (which must equal the count), the count, the elements in place.  The
/// count and the array are stored together once the elements' scalars are
/// in, so a failed decode never leaves a count beyond its array.
template <class R, class E> struct Conformant {
    E *R::*m;
    uint32_t R::*count;
    const char *name;
    const char *count_name;

    static constexpr size_t align = 4;
    static constexpr size_t min_end(size_t at) {
        return align_up(at, 4) + 8;
    }

    enum ndr_err_code push_scalars(struct ndr_push *ndr, const R &r) const {
        NDR_CHECK(ndr_push_check_count(r.*count, r.*m));
        NDR_CHECK(ndr_push_array_size(ndr, r.*count));
        NDR_CHECK(ndr_push_uint32(ndr, r.*count));
        return push_elements(ndr, NDR_SCALARS, r.*m, r.*count);
    }
    enum ndr_err_code push_buffers(struct ndr_push *ndr, const R &r) const {
        return push_elements(ndr, NDR_BUFFERS, r.*m, r.*count);
    }
    enum ndr_err_code pull_scalars(struct ndr_pull *ndr, R &r) const {
        uint32_t max_count, n;
        NDR_CHECK(ndr_pull_uint32(ndr, &max_count));
        NDR_CHECK(ndr_pull_uint32(ndr, &n));
        if (max_count != n)
            return NDR_ERR_ARRAY_SIZE;
        E *a = nullptr; /* no elements: no array, as a new record has */
        if (n != 0)
            NDR_CHECK(ndr_pull_array_scalars(
                ndr, &a, n, description_t<E>::min_cut,
                Layout<E>::value.array_alloc, pull_record<E>));
        r.*m = a;
        r.*count = n;
        return NDR_ERR_SUCCESS;
    }
    enum ndr_err_code pull_buffers(struct ndr_pull *ndr, R &r) const {
        return ndr_pull_array_buffers(ndr, r.*m, r.*count, pull_record<E>);
    }
    void print(struct ndr_print *ndr, const R &r) const {
        ndr_print_uint32(ndr, count_name, r.*count);
        print_array(ndr, name, r.*m, r.*count);
    }
    bool equal(const R &a, const R &b) const {
        return a.*count == b.*count && equal_array(a.*m, b.*m, a.*count);
    }
};

template <class R, class E>
constexpr Conformant<R, E> conformant(E *R::*m, const char *name,
                                      uint32_t R::*count,
                                      const char *count_name) {
    return {m, count, name, count_name};
}

/* ------------------------------------------------------------------ */
/* Embedded records and unions                                        */
/* ------------------------------------------------------------------ */

template <class R, class T> struct Struct {
    T R::*m;
    const char *name;

    static constexpr size_t align = description_t<T>::align;
    static constexpr size_t min_end(size_t at) {
        return description_t<T>::min_end(at);
    }

    enum ndr_err_code push_scalars(struct ndr_push *ndr, const R &r) const {
        return push_record(ndr, NDR_SCALARS, &(r.*m));
    }
    enum ndr_err_code push_buffers(struct ndr_push *ndr, const R &r) const {
        return push_record(ndr, NDR_BUFFERS, &(r.*m));
    }
    enum ndr_err_code pull_scalars(struct ndr_pull *ndr, R &r) const {
        return pull_record(ndr, NDR_SCALARS, &(r.*m));
    }
    enum ndr_err_code pull_buffers(struct ndr_pull *ndr, R &r) const {
        return pull_record(ndr, NDR_BUFFERS, &(r.*m));
    }
    void print(struct ndr_print *ndr, const R &r) const {
        print_record(ndr, name, &(r.*m));
    }
    bool equal(const R &a, const R &b) const {
        return equal_record(a.*m, b.*m);
    }
};

template <class R, class T>
constexpr Struct<R, T> structure(T R::*m, const char *name) {
    return {m, name};
}

/// One arm of a union: the level that selects it and its field kind
/// (a kind of the union type, whose members are the arms).
template <class K> struct Arm {
    uint16_t level;
    K kind;
};

template <class K> constexpr Arm<K> arm(uint16_t level, K kind) {
    return {level, kind};
}

/// The description of a union: its name and its arms.
template <class U, class... K> struct UnionDescription {
    const char *type;
    std::tuple<Arm<K>...> arms;

    static constexpr size_t arm_align = std::max({size_t(1), K::align...});
    static constexpr size_t min_end(size_t at) {
        at = align_up(align_up(at, 2) + 2, arm_align);
        return std::min({K::min_end(at)...});
    }

    /// fn(kind) for the arm of `level`; false when the level has none.
    template <class Fn> bool visit(uint16_t level, Fn &&fn) const {
        return std::apply(
            [&](const auto &...a) {
                return ((a.level == level && (fn(a.kind), true)) || ...);
            },
            arms);
    }
};

template <class U, class... K>
constexpr UnionDescription<U, K...> union_description(const char *type,
                                                      Arm<K>... arms) {
    return {type, {arms...}};
}

/* The deferred parts of a kind, for kinds that have them. */
template <class K, class R>
enum ndr_err_code push_buffers_of(const K &k, struct ndr_push *ndr,
                                  const R &r) {
    if constexpr (requires { k.push_buffers(ndr, r); })
        return k.push_buffers(ndr, r);
    else
        return NDR_ERR_SUCCESS;
}
template <class K, class R>
enum ndr_err_code pull_buffers_of(const K &k, struct ndr_pull *ndr, R &r) {
    if constexpr (requires { k.pull_buffers(ndr, r); })
        return k.pull_buffers(ndr, r);
    else
        return NDR_ERR_SUCCESS;
}

/// A union field whose level is the record's `level` field (the
/// container's version): a level without an arm is NDR_ERR_BAD_SWITCH
/// both ways, and on input the discriminant must equal the level.
template <class R, class U> struct Switched {
    U R::*m;
    uint16_t R::*level;
    const char *name;

    using D = description_t<U>;
    static constexpr size_t align = D::arm_align > 2 ? D::arm_align : 2;
    static constexpr size_t min_end(size_t at) { return D::min_end(at); }

    template <class Fn>
    static enum ndr_err_code on_arm(uint16_t level, Fn &&fn) {
        enum ndr_err_code err = NDR_ERR_SUCCESS;
        if (!Layout<U>::value.visit(level,
                                    [&](const auto &k) { err = fn(k); }))
            return NDR_ERR_BAD_SWITCH;
        return err;
    }

    enum ndr_err_code push_scalars(struct ndr_push *ndr, const R &r) const {
        NDR_CHECK(ndr_push_union_level(ndr, r.*level, D::arm_align));
        return on_arm(r.*level, [&](const auto &k) {
            return k.push_scalars(ndr, r.*m);
        });
    }
    enum ndr_err_code push_buffers(struct ndr_push *ndr, const R &r) const {
        return on_arm(r.*level, [&](const auto &k) {
            return push_buffers_of(k, ndr, r.*m);
        });
    }
    enum ndr_err_code pull_scalars(struct ndr_pull *ndr, R &r) const {
        NDR_CHECK(ndr_pull_union_level(ndr, r.*level, D::arm_align));
        return on_arm(r.*level, [&](const auto &k) {
            return k.pull_scalars(ndr, r.*m);
        });
    }
    enum ndr_err_code pull_buffers(struct ndr_pull *ndr, R &r) const {
        return on_arm(r.*level, [&](const auto &k) {
            return pull_buffers_of(k, ndr, r.*m);
        });
    }
    void print(struct ndr_print *ndr, const R &r) const {
        const uint16_t v = r.*level;
        const bool has_arm = Layout<U>::value.visit(v, [](const auto &) {});
        ndr_print_union(ndr, name, Layout<U>::value.type, v, has_arm);
        if (!has_arm)
            return;
        ndr->depth++;
        Layout<U>::value.visit(v, [&](const auto &k) { k.print(ndr, r.*m); });
        ndr->depth--;
    }
    bool equal(const R &a, const R &b) const {
        if (a.*level != b.*level)
            return false;
        bool same = true; /* no arm: nothing more to compare */
        Layout<U>::value.visit(a.*level, [&](const auto &k) {
            same = k.equal(a.*m, b.*m);
        });
        return same;
    }
};

template <class R, class U>
constexpr Switched<R, U> switched(U R::*m, const char *name,
                                  uint16_t R::*level) {
    return {m, level, name};
}

/* ------------------------------------------------------------------ */
/* Records                                                            */
/* ------------------------------------------------------------------ */

template <class K> struct is_int : std::false_type {};
template <class R, class T> struct is_int<Int<R, T>> : std::true_type {};

template <class R, class... F> struct RecordDescription {
    const char *type;        /* printed: "name : struct <type>" */
    const char *alloc;       /* allocation name of a pulled pointee */
    const char *array_alloc; /* allocation name of a pulled array */
    std::tuple<F...> fields;

    static constexpr size_t align = std::max({size_t(1), F::align...});
    static constexpr size_t min_end(size_t at) {
        at = align_up(at, align);
        ((at = F::min_end(at)), ...);
        return align_up(at, align);
    }
    /// The fewest bytes one encoding's scalars take.
    static constexpr size_t min_wire = min_end(0);
    /// The same without the final padding, which the input may end inside
    /// (ndr_pull_trailing_align) when the record is its last part: checked
    /// against the input before anything is allocated for a pointee or an
    /// array.
    static constexpr size_t min_cut = [] {
        size_t at = 0;
        ((at = F::min_end(at)), ...);
        return at;
    }();
    /// Integers only: from an aligned start the scalars have one layout,
    /// `min_cut` bytes up to the end of the last field (the record's
    /// alignment is a multiple of each field's).
    static constexpr bool fixed = sizeof...(F) > 0 && (is_int<F>::value && ...);
};

template <class R, class... F>
constexpr RecordDescription<R, F...>
record_description(const char *type, const char *alloc,
                   const char *array_alloc, F... fields) {
    return {type, alloc, array_alloc, {fields...}};
}

/// fn(field) for each field in order, until one fails.
template <class Tuple, class Fn>
enum ndr_err_code each_field(const Tuple &fields, Fn &&fn) {
    enum ndr_err_code err = NDR_ERR_SUCCESS;
    std::apply(
        [&](const auto &...f) {
            (void)(((err = fn(f)) == NDR_ERR_SUCCESS) && ...);
        },
        fields);
    return err;
}

template <class T>
enum ndr_err_code push_record(struct ndr_push *ndr, int flags, const T *r) {
    using D = description_t<T>;
    const auto &fields = Layout<T>::value.fields;
    if (flags & NDR_SCALARS) {
        NDR_CHECK(ndr_push_align(ndr, D::align));
        NDR_CHECK(each_field(fields, [&](const auto &f) {
            return f.push_scalars(ndr, *r);
        }));
        NDR_CHECK(ndr_push_align(ndr, D::align));
    }
    if (flags & NDR_BUFFERS)
        return each_field(fields, [&](const auto &f) {
            return push_buffers_of(f, ndr, *r);
        });
    return NDR_ERR_SUCCESS;
}

template <class T>
enum ndr_err_code pull_record(struct ndr_pull *ndr, int flags, T *r) {
    using D = description_t<T>;
    const auto &fields = Layout<T>::value.fields;
    if (flags & NDR_SCALARS) {
        NDR_CHECK(ndr_pull_align(ndr, D::align));
        if constexpr (D::fixed) {
            /* One bounds check for all of them.  A short input takes the
             * field-by-field way, which fills what there is before it
             * fails, as the decode always has. */
            if (ndr_pull_need(ndr, D::min_cut) == NDR_ERR_SUCCESS) {
                const uint8_t *p = ndr->data + ndr->offset;
                size_t at = 0;
                std::apply(
                    [&](const auto &...f) {
                        ((at = align_up(at, f.align), f.pull_at(p + at, *r),
                          at = f.min_end(at)),
                         ...);
                    },
                    fields);
                ndr->offset += D::min_cut;
                ndr_pull_trailing_align(ndr, D::align);
                return NDR_ERR_SUCCESS; /* integers have no buffers */
            }
        }
        NDR_CHECK(each_field(fields, [&](const auto &f) {
            return f.pull_scalars(ndr, *r);
        }));
        ndr_pull_trailing_align(ndr, D::align);
    }
    if (flags & NDR_BUFFERS)
        return each_field(fields, [&](const auto &f) {
            return pull_buffers_of(f, ndr, *r);
        });
    return NDR_ERR_SUCCESS;
}

/// "name : struct <type>" and the fields one depth further in; a null
/// record prints as a null pointer.
template <class T>
void print_record(struct ndr_print *ndr, const char *name, const T *r) {
    if (r == nullptr) {
        ndr_print_ptr(ndr, name, r);
        return;
    }
    ndr_print_struct(ndr, name, Layout<T>::value.type);
    ndr->depth++;
    std::apply([&](const auto &...f) { (f.print(ndr, *r), ...); },
               Layout<T>::value.fields);
    ndr->depth--;
}

template <class T> bool equal_record(const T &a, const T &b) {
    return std::apply(
        [&](const auto &...f) { return (f.equal(a, b) && ...); },
        Layout<T>::value.fields);
}

/* ------------------------------------------------------------------ */
/* A description of every member                                     */
/* ------------------------------------------------------------------ */

/* Converts to any type, in unevaluated operands only.  The number of them
 * a record's braces accept is its number of members, but for an array
 * member, which takes one per element (brace elision: no conversion
 * makes an array). */
struct AnyValue {
    template <class T> operator T() const;
};

template <class T, size_t... I>
constexpr bool takes_initializers(std::index_sequence<I...>) {
    return requires { T{((void)I, AnyValue{})...}; };
}

/// The initializers the braces of aggregate T take.
template <class T, size_t N = 0> constexpr size_t initializers() {
    if constexpr (takes_initializers<T>(std::make_index_sequence<N + 1>{}))
        return initializers<T, N + 1>();
    else
        return N;
}

/// The initializers of the members a field kind describes.
template <class K>
struct initializers_of : std::integral_constant<size_t, 1> {};
template <class R, size_t N>
struct initializers_of<Bytes<R, N>> : std::integral_constant<size_t, N> {};
template <class R, class E>
struct initializers_of<Conformant<R, E>> : std::integral_constant<size_t, 2> {
};

/// The members a field kind describes, as member pointers.
template <class K> constexpr auto members_of(const K &k) {
    if constexpr (requires { k.count_name; })
        return std::tuple(k.m, k.count); /* the conformant array's count */
    else
        return std::tuple(k.m);
}

template <class A, class B> constexpr bool same_member(A a, B b) {
    if constexpr (std::is_same_v<A, B>)
        return a == b;
    else
        return false;
}

/// No member is described twice (by one field or two).
template <class Tuple> constexpr bool distinct_members(const Tuple &fields) {
    const auto all = std::apply(
        [](const auto &...f) { return std::tuple_cat(members_of(f)...); },
        fields);
    return std::apply(
        [](auto... m) {
            size_t equal = 0; /* each member equals itself once */
            (
                [&](auto a) {
                    ((equal += same_member(a, m)), ...);
                }(m),
                ...);
            return equal == sizeof...(m);
        },
        all);
}

template <class Tuple> struct described_initializers;
template <class... F>
struct described_initializers<std::tuple<F...>>
    : std::integral_constant<size_t, (size_t(0) + ... +
                                      initializers_of<F>::value)> {};

/*
 * The layout of record R describes each member of R once, and nothing
 * else: its members distinct, and as many initializers as R's braces
 * take.  A member described by a field of another record cannot compile,
 * so the counts agree only when every member is there.
 */
template <class R> constexpr bool describes_every_member() {
    static_assert(std::is_aggregate_v<R> && !std::is_union_v<R>);
    const auto &fields = Layout<R>::value.fields;
    return distinct_members(fields) &&
           described_initializers<std::remove_cvref_t<decltype(fields)>>::
                   value == initializers<R>();
}

template <class M> struct member_type;
template <class C, class T> struct member_type<T C::*> {
    using type = T;
};

/*
 * What can be told of a union: its arms are distinct members, and the
 * largest arm gives its size and alignment.  Braces initialise a union's
 * first member only, so an undescribed member that is no larger and no
 * more aligned than the arms goes unseen.
 */
template <class K>
using arm_type = typename member_type<decltype(K::m)>::type;

template <class U, class... K>
constexpr bool arms_fill(const UnionDescription<U, K...> &) {
    return sizeof(U) == std::max({sizeof(arm_type<K>)...}) &&
           alignof(U) == std::max({alignof(arm_type<K>)...});
}

template <class U> constexpr bool describes_every_arm() {
    static_assert(std::is_union_v<U>);
    const auto &d = Layout<U>::value;
    return arms_fill(d) &&
           std::apply(
               [](const auto &...a) {
                   return distinct_members(std::tuple(a.kind...));
               },
               d.arms);
}

} // namespace ndr_layout

/*
 * NDR_LAYOUT(Rec, fields...): the description of `struct Rec`, printed as
 * "struct Rec", pulled as an allocation named "struct Rec" and in arrays
 * named "ARRAY: struct Rec".  Inside it R is the record type, and
 * NDR_FIELD(kind, f, args...) is kind(&R::f, "f", args...).
 * NDR_UNION_LAYOUT(U, arms...) describes `union U` the same way, each
 * arm written ndr_layout::arm(level, NDR_FIELD(kind, member)).
 */
#define NDR_FIELD(kind, f, ...)                                               \
    ndr_layout::kind(&R::f, #f __VA_OPT__(, ) __VA_ARGS__)

#define NDR_LAYOUT(Rec, ...)                                                  \
    template <> struct ndr_layout::Layout<struct Rec> {                       \
        using R = struct Rec;                                                 \
        static constexpr auto value = ndr_layout::record_description<R>(      \
            #Rec, "struct " #Rec, "ARRAY: struct " #Rec, __VA_ARGS__);        \
    };                                                                        \
    static_assert(ndr_layout::describes_every_member<struct Rec>(),           \
                  "struct " #Rec " and its layout differ: a member without "  \
                  "a field, or a field without a member")

#define NDR_UNION_LAYOUT(U, ...)                                              \
    template <> struct ndr_layout::Layout<union U> {                          \
        using R = union U;                                                    \
        static constexpr auto value =                                         \
            ndr_layout::union_description<R>(#U, __VA_ARGS__);                \
    };                                                                        \
    static_assert(ndr_layout::describes_every_arm<union U>(),                 \
                  "union " #U " and its layout differ: an arm described "     \
                  "twice, or a member larger than every arm")

#endif
