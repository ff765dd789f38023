/*
 * Attribute tables from record descriptions (ndr_layout.h): each field of
 * Layout<R> becomes an attribute of R's Python type, named as the field,
 * with the accessor of its kind (py_fields.h) and the docstring
 * "GRIX-generated element of base type <T>", T the kind's type name.
 *
 * A module gives what the descriptions do not know, as a struct M:
 *   template <class T> static constexpr PyTypeObject *const *type;
 *                     the Python type of a pointed-to or element record
 *   static constexpr pylayout::Location locations[];
 *                     the location texts of the fields whose kinds need
 *                     them (blobs, byte arrays, pointers, arrays)
 *   template <auto M, auto V, class U, const pyfield::Row &row>
 *   using union_field;
 *                     the accessor of union U at member M whose level is
 *                     member V
 * A field of an integer or a string needs nothing from M.
 */
#ifndef PY_LAYOUT_H
#define PY_LAYOUT_H

#include <array>
#include <tuple>
#include <type_traits>
#include <utility>

#include "ndr_layout.h"
#include "py_fields.h"

namespace pylayout {

/// The location texts of one field (or union arm), found by the record's
/// and the field's names; those its kind does not use stay NULL.
struct Location {
    const char *record;
    const char *field;
    const char *type_check; /* the value's type check */
    const char *alloc;      /* a blob's or an array's allocation */
    const char *element;    /* an array element's type check */
    const char *ref;        /* the reference taken on the value */
    const char *free;       /* a union arm's free after a failed reference */
};

constexpr size_t length(const char *s)
{
    size_t n = 0;
    while (s[n] != '\0') {
        n++;
    }
    return n;
}

constexpr bool same(const char *a, const char *b)
{
    while (*a != '\0' && *a == *b) {
        a++;
        b++;
    }
    return *a == *b;
}

/// Texts joined at compile time, NUL-terminated.
template <size_t N> struct Text {
    char s[N];
    constexpr const char *c_str() const { return s; }
};

template <class... S> constexpr size_t joined_size(S... parts)
{
    return (size_t(1) + ... + length(parts));
}

template <size_t N, class... S> constexpr Text<N> join(S... parts)
{
    Text<N> t{};
    size_t at = 0;
    (
        [&](const char *p) {
            while (*p != '\0') {
                t.s[at++] = *p++;
            }
        }(parts),
        ...);
    t.s[at] = '\0';
    return t;
}

#define PYLAYOUT_JOIN(...)                                                    \
    pylayout::join<pylayout::joined_size(__VA_ARGS__)>(__VA_ARGS__)

template <class M> inline constexpr Location no_location = {};

/// The row of M's locations for `field` of `record`; no_location if none.
template <class M>
constexpr const Location &location(const char *record, const char *field)
{
    for (const Location &l : M::locations) {
        if (same(l.record, record) && same(l.field, field)) {
            return l;
        }
    }
    return no_location<M>;
}

template <class R>
using fields_t =
    std::remove_cvref_t<decltype(ndr_layout::Layout<R>::value.fields)>;

template <class R, size_t I>
inline constexpr const auto &field_kind =
    std::get<I>(ndr_layout::Layout<R>::value.fields);

/// The texts every attribute of field I of R has.
template <class R, size_t I> struct Names {
    static constexpr const auto &k = field_kind<R, I>;
    static constexpr auto delete_message =
        PYLAYOUT_JOIN("Cannot delete NDR object: struct object->", k.name);
    /* Element counters in the texts: 1 behind a pointer, 0 in place. */
    static constexpr auto counter_0 = PYLAYOUT_JOIN(k.name, "_cntr_0");
    static constexpr auto counter_1 = PYLAYOUT_JOIN(k.name, "_cntr_1");
};

template <class Accessor>
constexpr PyGetSetDef attribute(const char *name, const char *doc)
{
    return {name, Accessor::get, Accessor::set, doc, NULL};
}

/// The attributes of field I of R (one, or two for a conformant array and
/// its count), by the field's kind.
template <class M, class R, size_t I,
          class K = std::remove_cvref_t<decltype(field_kind<R, I>)>>
struct Attributes {
    static_assert(sizeof(K) == 0, "no attribute for this field kind (an "
                                  "embedded record, ...)");
};

template <class M, class R, size_t I>
constexpr const Location &location_of()
{
    constexpr const Location &l =
        location<M>(ndr_layout::Layout<R>::value.type, field_kind<R, I>.name);
    static_assert(&l != &no_location<M>,
                  "the module gives no locations for this field");
    return l;
}

template <class M, class R, size_t I, class T>
struct Attributes<M, R, I, ndr_layout::Int<R, T>> {
    using N = Names<R, I>;
    static constexpr pyfield::Row row = {
        .name = N::k.name, .delete_message = N::delete_message.c_str()};
    static constexpr auto doc =
        PYLAYOUT_JOIN("GRIX-generated element of base type ", N::k.type);
    static constexpr std::array<PyGetSetDef, 1> defs = {
        attribute<pyfield::Integer<N::k.m, row>>(N::k.name, doc.c_str())};
};

template <class M, class R, size_t I>
struct Attributes<M, R, I, ndr_layout::String<R>> {
    using N = Names<R, I>;
    static constexpr pyfield::Row row = {
        .name = N::k.name, .delete_message = N::delete_message.c_str()};
    static constexpr std::array<PyGetSetDef, 1> defs = {
        attribute<pyfield::String<N::k.m, row>>(
            N::k.name, "GRIX-generated element of base type string")};
};

template <class M, class R, size_t I>
struct Attributes<M, R, I, ndr_layout::Blob<R>> {
    using N = Names<R, I>;
    static constexpr auto alloc =
        PYLAYOUT_JOIN("DATA_BLOB: ", location_of<M, R, I>().alloc);
    static constexpr pyfield::Row row = {
        .name = N::k.name,
        .delete_message = N::delete_message.c_str(),
        .alloc_label = alloc.c_str()};
    static constexpr std::array<PyGetSetDef, 1> defs = {
        attribute<pyfield::Blob<N::k.m, row>>(
            N::k.name, "GRIX-generated element of base type DATA_BLOB")};
};

template <class M, class R, size_t I, size_t Size>
struct Attributes<M, R, I, ndr_layout::Bytes<R, Size>> {
    using N = Names<R, I>;
    static constexpr auto empty_slot = PYLAYOUT_JOIN(
        "Cannot delete NDR object: struct object->", N::k.name, "[",
        N::counter_0.c_str(), "]");
    static constexpr pyfield::Row row = {
        .name = N::k.name,
        .delete_message = N::delete_message.c_str(),
        .type_check = location_of<M, R, I>().type_check,
        .empty_slot = empty_slot.c_str()};
    static constexpr std::array<PyGetSetDef, 1> defs = {
        attribute<pyfield::ByteArray<N::k.m, row>>(
            N::k.name, "GRIX-generated element of base type uint8")};
};

template <class M, class R, size_t I, class T>
struct Attributes<M, R, I, ndr_layout::Ptr<R, T>> {
    using N = Names<R, I>;
    static constexpr pyfield::Row row = {
        .name = N::k.name,
        .delete_message = N::delete_message.c_str(),
        .type_check = location_of<M, R, I>().type_check,
        .ref_label = location_of<M, R, I>().ref,
        .type = M::template type<T>};
    static_assert(M::template type<T> != NULL,
                  "the module gives no Python type for the pointee");
    static constexpr auto doc =
        PYLAYOUT_JOIN("GRIX-generated element of base type ",
                      ndr_layout::Pointee<T>::type_name());
    static constexpr std::array<PyGetSetDef, 1> defs = {
        attribute<pyfield::ObjectPointer<N::k.m, row>>(N::k.name,
                                                       doc.c_str())};
};

/// The row of a record array: `counter` is the texts' element counter.
template <class M, class R, size_t I, class E, const auto &counter>
struct ArrayRow {
    using N = Names<R, I>;
    static constexpr const Location &l = location_of<M, R, I>();
    static constexpr auto empty_slot =
        PYLAYOUT_JOIN("Cannot delete NDR object: struct object->", N::k.name,
                      "[", counter.c_str(), "]");
    static constexpr auto array_name =
        PYLAYOUT_JOIN("ARRAY: object->", N::k.name);
    static constexpr auto element_expr =
        PYLAYOUT_JOIN("PyList_GET_ITEM(value, ", counter.c_str(), ")");
    static constexpr pyfield::Row row = {
        .name = N::k.name,
        .delete_message = N::delete_message.c_str(),
        .type_check = l.type_check,
        .empty_slot = empty_slot.c_str(),
        .alloc_label = l.alloc,
        .array_name = array_name.c_str(),
        .ref_label = l.ref,
        .element_check = l.element,
        .element_expr = element_expr.c_str(),
        .type = M::template type<E>};
    static_assert(M::template type<E> != NULL,
                  "the module gives no Python type for the element");
    static constexpr auto doc =
        PYLAYOUT_JOIN("GRIX-generated element of base type ",
                      ndr_layout::Pointee<E>::type_name());
};

/* An array behind a unique pointer may be None. */
template <class M, class R, size_t I, class E, class C>
struct Attributes<M, R, I, ndr_layout::Array<R, E, C>> {
    using A = ArrayRow<M, R, I, E, Names<R, I>::counter_1>;
    static constexpr const auto &k = field_kind<R, I>;
    static constexpr std::array<PyGetSetDef, 1> defs = {
        attribute<pyfield::RecordArray<k.m, k.count, true, A::row>>(
            k.name, A::doc.c_str())};
};

/* The array in place is never None; its count is an attribute too. */
template <class M, class R, size_t I, class E>
struct Attributes<M, R, I, ndr_layout::Conformant<R, E>> {
    using A = ArrayRow<M, R, I, E, Names<R, I>::counter_0>;
    static constexpr const auto &k = field_kind<R, I>;
    static constexpr auto count_delete = PYLAYOUT_JOIN(
        "Cannot delete NDR object: struct object->", k.count_name);
    static constexpr pyfield::Row count_row = {
        .name = k.count_name, .delete_message = count_delete.c_str()};
    static constexpr std::array<PyGetSetDef, 2> defs = {
        attribute<pyfield::Integer<k.count, count_row>>(
            k.count_name, "GRIX-generated element of base type uint32"),
        attribute<pyfield::RecordArray<k.m, k.count, false, A::row>>(
            k.name, A::doc.c_str())};
};

template <class M, class R, size_t I, class U>
struct Attributes<M, R, I, ndr_layout::Switched<R, U>> {
    using N = Names<R, I>;
    static constexpr pyfield::Row row = {
        .name = N::k.name, .delete_message = N::delete_message.c_str()};
    static constexpr auto doc =
        PYLAYOUT_JOIN("GRIX-generated element of base type ",
                      ndr_layout::Layout<U>::value.type);
    static constexpr std::array<PyGetSetDef, 1> defs = {
        attribute<typename M::template union_field<N::k.m, N::k.level, U,
                                                   row>>(N::k.name,
                                                         doc.c_str())};
};

template <class... A> constexpr auto concat(const A &...arrays)
{
    std::array<PyGetSetDef, (size_t(1) + ... + std::tuple_size_v<A>)> all{};
    size_t at = 0;
    ((
         [&] {
             for (const PyGetSetDef &d : arrays) {
                 all[at++] = d;
             }
         }()),
     ...);
    all[at] = {NULL, NULL, NULL, NULL, NULL};
    return all;
}

template <class M, class R, size_t... I>
constexpr auto table(std::index_sequence<I...>)
{
    return concat(Attributes<M, R, I>::defs...);
}

/// The attribute table of record R, ended by the empty entry.  Python
/// only reads it; its type wants it writable.
template <class M, class R>
constinit inline auto getsetters = table<M, R>(
    std::make_index_sequence<std::tuple_size_v<fields_t<R>>>{});

/// The attribute lookup of a record type without methods: a name of its
/// own table, interned as the names of code are, goes straight to its
/// getter; anything else, and every subclass (whose table differs and
/// whose class body may hide a field), takes the generic lookup.  The
/// type is static, hence immutable: the generic lookup would find the
/// same getter, after walking the type's dictionary.
template <class M, class R> PyObject *getattro(PyObject *self, PyObject *name)
{
    constexpr size_t n =
        std::tuple_size_v<std::remove_cvref_t<decltype(getsetters<M, R>)>> - 1;
    static PyObject *names[n];
    static bool ready = false;
    const PyGetSetDef *defs = getsetters<M, R>.data();
    if (Py_TYPE(self)->tp_getset == defs) {
        if (!ready) {
            size_t made = 0;
            for (; made < n; ++made) {
                names[made] = PyUnicode_InternFromString(defs[made].name);
                if (names[made] == NULL) {
                    break;
                }
            }
            if (made < n) {
                PyErr_Clear();
                while (made > 0) {
                    Py_CLEAR(names[--made]);
                }
                return PyObject_GenericGetAttr(self, name);
            }
            ready = true;
        }
        for (size_t i = 0; i < n; ++i) {
            if (names[i] == name) {
                return defs[i].get(self, defs[i].closure);
            }
        }
    }
    return PyObject_GenericGetAttr(self, name);
}

} // namespace pylayout

#endif
