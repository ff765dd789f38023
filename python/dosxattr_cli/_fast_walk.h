/*
 * The decoded form of a record: one walk of its layout (ndr_layout::Layout
 * in ndr_xattr_layout.h) into a sink (_fast_sinks.h), the same for the
 * dicts of decode_all() and the JSON text of json_entries().  A field
 * added to a record's struct and layout is in both with no edit here.
 *
 * What each kind gives by default, under the field's name:
 *   u16, u32, udlong  the number
 *   nttime            the number, and its date under "<name>_utc" (None
 *                     beyond year 9999)
 *   bitmap            the number, and under "<name>_names" the names of
 *                     its bits (the layout's, without their shared
 *                     prefix), the bits without a name in hexadecimal
 *   enumerated        the number, and the name of its value under
 *                     "<name>_name" (None for a value without one)
 *   string            the text (None for NULL, strict UTF-8)
 *   blob              "size", and "text" when the bytes are printable
 *                     UTF-8, else "hex"
 *   bytes             the hexadecimal text
 *   array, conformant the list of the elements' forms, as many as the
 *                     count says and the array holds (the count is a
 *                     field of its own, or "<count name>" before the list)
 *   structure         the embedded record's form
 *   pointer           the pointee's form, or None
 *   switched          the form of the level's arm
 * The exceptions are the rows of _fast_present.h.
 */
#ifndef DOSXATTR_FAST_WALK_H
#define DOSXATTR_FAST_WALK_H

#include "_fast_present.h"
#include "_fast_sinks.h"

#include <stdio.h>

#include <algorithm>
#include <array>
#include <type_traits>
#include <utility>

#include "memtree.h"
#include "ndr_xattr_layout.h"
#include "sddl.h"

namespace dosxattr_fast {

namespace walk {

using ndr_layout::Layout;

/* The kinds, told apart. */
template <class K> struct is_int : std::false_type {};
template <class R, class T>
struct is_int<ndr_layout::Int<R, T>> : std::true_type {};
template <class K> struct is_bytes : std::false_type {};
template <class R, size_t N>
struct is_bytes<ndr_layout::Bytes<R, N>> : std::true_type {};
template <class K> struct is_string : std::false_type {};
template <class R>
struct is_string<ndr_layout::String<R>> : std::true_type {};
template <class K> struct is_blob : std::false_type {};
template <class R> struct is_blob<ndr_layout::Blob<R>> : std::true_type {};
template <class K> struct is_pointer : std::false_type {};
template <class R, class T>
struct is_pointer<ndr_layout::Ptr<R, T>> : std::true_type {};
/// The record a pointer kind points to.
template <class K> struct target_of;
template <class R, class T> struct target_of<ndr_layout::Ptr<R, T>> {
    using type = T;
};
template <class K> struct is_array : std::false_type {};
template <class R, class E, class C>
struct is_array<ndr_layout::Array<R, E, C>> : std::true_type {};
template <class K> struct is_conformant : std::false_type {};
template <class R, class E>
struct is_conformant<ndr_layout::Conformant<R, E>> : std::true_type {};
template <class K> struct is_structure : std::false_type {};
template <class R, class T>
struct is_structure<ndr_layout::Struct<R, T>> : std::true_type {};
template <class K> struct is_switched : std::false_type {};
template <class R, class U>
struct is_switched<ndr_layout::Switched<R, U>> : std::true_type {};

template <class R>
constexpr size_t field_count =
    std::tuple_size_v<std::remove_cvref_t<decltype(Layout<R>::value.fields)>>;
template <class R, size_t I>
constexpr const auto &field = std::get<I>(Layout<R>::value.fields);
template <class U>
constexpr size_t arm_count =
    std::tuple_size_v<std::remove_cvref_t<decltype(Layout<U>::value.arms)>>;
template <class U, size_t J>
constexpr const auto &arm = std::get<J>(Layout<U>::value.arms);

/// The order of R's fields in its form: those of its rows first.
template <class R> constexpr auto field_order()
{
    constexpr size_t n = field_count<R>;
    std::array<const char *, n> names = {};
    [&]<size_t... I>(std::index_sequence<I...>) {
        ((names[I] = field<R, I>.name), ...);
    }(std::make_index_sequence<n>());
    std::array<size_t, n> order = {};
    std::array<bool, n> placed = {};
    size_t k = 0;
    for (const Presentation &row : presentation) {
        if (!same_text(row.record, Layout<R>::value.type)) {
            continue;
        }
        for (size_t i = 0; i < n; i++) {
            if (!placed[i] && same_text(row.field, names[i])) {
                order[k++] = i;
                placed[i] = true;
            }
        }
    }
    for (size_t i = 0; i < n; i++) {
        if (!placed[i]) {
            order[k++] = i;
        }
    }
    return order;
}

/// Whether every row of R names one of its fields.
template <class R> constexpr bool rows_match()
{
    for (const Presentation &row : presentation) {
        if (!same_text(row.record, Layout<R>::value.type)) {
            continue;
        }
        bool found = false;
        [&]<size_t... I>(std::index_sequence<I...>) {
            ((found = found || same_text(row.field, field<R, I>.name)), ...);
        }(std::make_index_sequence<field_count<R>>());
        if (!found) {
            return false;
        }
    }
    return true;
}

/* ------------------------------------------------------ the values */

template <class S>
void number(S &s, KeySlot &key, unsigned long long value)
{
    s.key(key);
    s.u(value);
}

/// `value` under `key` and the names of its bits under `names_key`, the
/// bits without a name in hexadecimal at the end.
template <class S>
void bits(S &s, KeySlot &key, KeySlot &names_key, unsigned long long value,
          const BitTable &table)
{
    number(s, key, value);
    s.key(names_key);
    s.open_list();
    unsigned long long rest = value;
    for (size_t i = 0; i < table.count; i++) {
        if (value & table.entries[i].bit) {
            s.name(table.entries[i].name);
            rest &= ~table.entries[i].bit;
        }
    }
    if (rest) {
        char text[24];
        int n = snprintf(text, sizeof text, "0x%llx", rest);
        s.ascii(text, static_cast<size_t>(n));
    }
    s.close();
}

/// `value` under `key` and the name of its value, or None, under
/// `name_key`.
template <class S>
void named(S &s, KeySlot &key, KeySlot &name_key, unsigned long long value,
           const BitTable &table)
{
    number(s, key, value);
    s.key(name_key);
    const Name *found = nullptr;
    for (size_t i = 0; i < table.count; i++) {
        if (table.entries[i].bit == value) {
            found = &table.entries[i].name;
        }
    }
    if (found != nullptr) {
        s.name(*found);
    } else {
        s.none();
    }
}

/// An NTTIME under `key` and its text (None beyond year 9999) under
/// `utc_key`.
template <class S>
void time(S &s, KeySlot &key, KeySlot &utc_key, uint64_t ticks)
{
    number(s, key, ticks);
    s.key(utc_key);
    char text[32];
    size_t n = nttime_text(ticks, text);
    if (n) {
        s.ascii(text, n);
    } else {
        s.none();
    }
}

/// A C string as the binding reads it: None for NULL, else strict UTF-8.
template <class S> void c_text(S &s, KeySlot &key, const char *text)
{
    s.key(key);
    if (text == NULL) {
        s.none();
    } else {
        s.utf8(text, strlen(text));
    }
}

/// "size", and "text" for printable UTF-8, else "hex".
template <class S> void data(S &s, const DATA_BLOB &blob)
{
    static const uint8_t empty[1] = {0};
    const uint8_t *bytes = blob.data == NULL ? empty : blob.data;
    size_t n = blob.data == NULL ? 0 : blob.length;
    number(s, key<"size">, n);
    bool printable;
    if (utf8_text(bytes, n, &printable) && printable) {
        s.key(key<"text">);
        s.utf8(reinterpret_cast<const char *>(bytes), n);
    } else {
        s.key(key<"hex">);
        s.hex(bytes, n);
    }
}

/// A SID under `key` (S-1-..., or None for none) and its SDDL alias, or
/// None, under `name_key`.
template <class S>
void sid(S &s, KeySlot &key, KeySlot &name_key, const struct dom_sid *sid)
{
    s.key(key);
    if (sid == nullptr) {
        s.none();
        s.key(name_key);
        s.none();
        return;
    }
    char text[DOM_SID_STR_SIZE];
    size_t n = dom_sid_string(sid, text);
    s.ascii(text, n);
    s.key(name_key);
    n = sddl_sid_string(sid, nullptr, text);
    if (text[0] == 'S' && text[1] == '-') {
        s.none();
    } else {
        s.ascii(text, n);
    }
}

/// A GUID of an object ACE under `key`, None when its flag is not set.
template <class S>
void guid(S &s, KeySlot &key, bool present, const struct GUID &g)
{
    s.key(key);
    if (present) {
        char text[GUID_STR_LEN + 1];
        guid_string(&g, text);
        s.ascii(text, GUID_STR_LEN);
    } else {
        s.none();
    }
}

/// An ACE: what its type holds, None for what it does not (a type the
/// library does not model holds only bytes, in the SDDL).
template <class S> void ace(S &s, const struct security_ace &a)
{
    s.open();
    named(s, key<"type">, key<"type_name">, a.type, config.ace_types);
    bits(s, key<"flags">, key<"flags_names">, a.flags, config.ace_flags);
    s.key(key<"inherited">);
    s.boolean((a.flags & INHERITED_ACE) != 0);
    enum security_ace_kind kind = security_ace_kind_of(a.type);
    if (kind == SECURITY_ACE_OPAQUE) {
        s.key(key<"mask">);
        s.none();
        s.key(key<"mask_names">);
        s.none();
        sid(s, key<"sid">, key<"sid_name">, nullptr);
    } else {
        bits(s, key<"mask">, key<"mask_names">, a.access_mask,
             config.access_mask);
        sid(s, key<"sid">, key<"sid_name">, &a.trustee);
    }
    bool object = kind == SECURITY_ACE_OBJECT;
    guid(s, key<"object_type">,
         object && (a.object_flags & ACE_OBJECT_TYPE_PRESENT),
         a.object_type);
    guid(s, key<"inherited_object_type">,
         object && (a.object_flags & ACE_INHERITED_OBJECT_TYPE_PRESENT),
         a.inherited_object_type);
    s.close();
}

/// An ACL under `at`, with the control bits of its kind, or None.
template <class S>
void acl(S &s, KeySlot &at, const struct security_acl *list,
         bool is_protected, bool auto_inherited)
{
    s.key(at);
    if (list == nullptr) {
        s.none();
        return;
    }
    s.open();
    number(s, key<"revision">, list->revision);
    s.key(key<"protected">);
    s.boolean(is_protected);
    s.key(key<"auto_inherited">);
    s.boolean(auto_inherited);
    s.key(key<"aces">);
    s.open_list();
    size_t count = security_acl_count(list);
    for (size_t i = 0; i < count && s.ok(); i++) {
        ace(s, list->aces[i]);
    }
    s.close();
    s.close();
}

/// A security descriptor: revision, control bits and SDDL (or why it has
/// none), then its parts for a script that reads no SDDL; or None.
template <class S>
void descriptor(S &s, KeySlot &key, const struct security_descriptor *sd)
{
    s.key(key);
    if (sd == NULL) {
        s.none();
        return;
    }
    s.open();
    number(s, dosxattr_fast::key<"revision">, sd->revision);
    bits(s, dosxattr_fast::key<"type">, dosxattr_fast::key<"type_names">,
         sd->type, config.sd_control);
    struct sddl_format_error err = {};
    char *text = sddl_format(NULL, sd, NULL, &err);
    if (text != NULL) {
        s.key(dosxattr_fast::key<"sddl">);
        s.utf8(text, strlen(text));
        memtree_free(text, "dosxattr_cli._fast: sddl text");
    } else {
        char why[512];
        int n = err.no_memory
                    ? snprintf(why, sizeof why, "MemoryError: ")
                    : snprintf(why, sizeof why,
                               "ValueError: ACE %zu of the %s cannot be "
                               "written in SDDL: %s",
                               err.ace, err.acl, err.reason);
        s.key(dosxattr_fast::key<"sddl_error">);
        s.utf8(why, n < 0 ? 0
                          : std::min(static_cast<size_t>(n), sizeof why - 1));
    }
    sid(s, dosxattr_fast::key<"owner">, dosxattr_fast::key<"owner_name">,
        sd->owner_sid);
    sid(s, dosxattr_fast::key<"group">, dosxattr_fast::key<"group_name">,
        sd->group_sid);
    acl(s, dosxattr_fast::key<"dacl">, sd->dacl,
        (sd->type & SEC_DESC_DACL_PROTECTED) != 0,
        (sd->type & SEC_DESC_DACL_AUTO_INHERITED) != 0);
    acl(s, dosxattr_fast::key<"sacl">, sd->sacl,
        (sd->type & SEC_DESC_SACL_PROTECTED) != 0,
        (sd->type & SEC_DESC_SACL_AUTO_INHERITED) != 0);
    s.close();
}

/* ---------------------------------------------------------- records */

template <class S, class R> bool fields(S &s, const R &r, Failure *why);

/// The elements of an array, as many as the stated count but never past
/// what the array holds (the binding's getter stops there too).
template <class S, class E>
bool elements(S &s, KeySlot &key, const E *array, size_t stated,
              Failure *why)
{
    size_t length = array ? memtree_array_length(array) : 0;
    size_t count = std::min(stated, length);
    s.key(key);
    s.open_list();
    bool ok = true;
    for (size_t i = 0; i < count && ok && s.ok(); i++) {
        s.open();
        ok = fields(s, array[i], why);
        s.close();
    }
    s.close();
    return ok;
}

/// A pointer to a record: its form, or None.
template <Style style, class S, class T>
bool pointee(S &s, KeySlot &key, const T *p, Failure *why)
{
    if constexpr (style == Style::descriptor) {
        descriptor(s, key, p);
        return true;
    } else {
        s.key(key);
        if (p == nullptr) {
            s.none();
            return true;
        }
        s.open();
        bool ok = fields(s, *p, why);
        s.close();
        return ok;
    }
}

/// The pointers of T as null, for a null T that is flattened: a hash
/// level without its record still says it has no descriptor.
template <class S, class T> void null_pointers(S &s)
{
    static constexpr auto order = field_order<T>();
    [&]<size_t... K>(std::index_sequence<K...>) {
        (
            [&] {
                constexpr const auto &f = field<T, order[K]>;
                using F = std::remove_cvref_t<decltype(f)>;
                if constexpr (is_pointer<F>::value) {
                    using P = const typename target_of<F>::type *;
                    constexpr const char *type = Layout<T>::value.type;
                    pointee<style_of(type, f.name)>(
                        s, FIELD_KEY(key_of(type, f.name), ""), P(nullptr),
                        nullptr);
                }
            }(),
            ...);
    }(std::make_index_sequence<field_count<T>>());
}

/// Arm J of union U, at `level`: under `key`, or with `flatten` its
/// fields in the record that holds the union.
template <Style style, class U, size_t J, class S>
bool arm_form(S &s, KeySlot &key, const U &u, unsigned level, Failure *why)
{
    constexpr const auto &k = arm<U, J>.kind;
    using K = std::remove_cvref_t<decltype(k)>;
    constexpr const char *type = Layout<U>::value.type;
    if constexpr (is_structure<K>::value) {
        if constexpr (style == Style::flatten) {
            return fields(s, u.*(k.m), why);
        } else {
            s.key(key);
            s.open();
            bool ok = fields(s, u.*(k.m), why);
            s.close();
            return ok;
        }
    } else {
        static_assert(is_pointer<K>::value, "a union's arms are records");
        const auto *p = u.*(k.m);
        using T = std::remove_cvref_t<decltype(*p)>;
        /* As the binding checks before it presents an arm. */
        if (p != nullptr && !K::of_class(p)) {
            const char *held = memtree_get_name(p);
            snprintf(why->text, sizeof why->text,
                     "TypeError: level %u needs a %s, but the union points "
                     "to a %s",
                     level, ndr_layout::Pointee<T>::alloc_name(),
                     held ? held : "nameless block");
            return false;
        }
        constexpr Style own = style_of(type, k.name);
        if constexpr (style == Style::flatten && own == Style::standard) {
            if (p == nullptr) {
                null_pointers<S, T>(s);
                return true;
            }
            return fields(s, *p, why);
        } else if constexpr (style == Style::flatten) {
            return pointee<own>(s, FIELD_KEY(key_of(type, k.name), ""), p,
                                why);
        } else {
            return pointee<own>(s, key, p, why);
        }
    }
}

/// The form of the arm of the union field f at the record's level.
template <Style style, class S, class R, class U>
bool union_form(S &s, KeySlot &key, const ndr_layout::Switched<R, U> &f,
                const R &r, Failure *why)
{
    const unsigned level = r.*(f.level);
    bool found = false, ok = true;
    [&]<size_t... J>(std::index_sequence<J...>) {
        (void)((arm<U, J>.level == level &&
                (found = true,
                 ok = arm_form<style, U, J>(s, key, r.*(f.m), level, why),
                 true)) ||
               ...);
    }(std::make_index_sequence<arm_count<U>>());
    if (!found) { /* the codec refuses those: as the binding words it */
        snprintf(why->text, sizeof why->text,
                 "TypeError: unknown union level");
        return false;
    }
    return ok;
}

/// Field I of R, as its kind and its row say.
template <class R, size_t I, class S>
bool one_field(S &s, const R &r, Failure *why)
{
    constexpr const auto &f = field<R, I>;
    using K = std::remove_cvref_t<decltype(f)>;
    constexpr const char *type = Layout<R>::value.type;
    constexpr Style style = style_of(type, f.name);
    constexpr const char *name = key_of(type, f.name);
    KeySlot &k = FIELD_KEY(name, "");
    if constexpr (is_int<K>::value) {
        const auto v = r.*(f.m);
        if constexpr (style == Style::dos_attrib) {
            bits(s, k, FIELD_KEY(name, "_names"), v, config.attrib);
        } else if constexpr (style == Style::stream_flags) {
            bits(s, k, FIELD_KEY(name, "_names"), v, config.stream_flags);
        } else if constexpr (f.show == ndr_layout::Show::time) {
            time(s, k, FIELD_KEY(name, "_utc"), v);
        } else if constexpr (f.show == ndr_layout::Show::bits ||
                             f.show == ndr_layout::Show::names) {
            /* The layout's names as a table, made at their first use
             * (the GIL is held). */
            static const BitTable *table = nullptr;
            if (table == nullptr) {
                table = layout_names(f.names, f.n_names);
            }
            if (table == nullptr) {
                s.fail();
            } else if constexpr (f.show == ndr_layout::Show::bits) {
                bits(s, k, FIELD_KEY(name, "_names"), v, *table);
            } else {
                named(s, k, FIELD_KEY(name, "_name"), v, *table);
            }
        } else {
            number(s, k, v);
        }
    } else if constexpr (is_string<K>::value) {
        c_text(s, k, r.*(f.m));
    } else if constexpr (is_blob<K>::value) {
        data(s, r.*(f.m));
    } else if constexpr (is_bytes<K>::value) {
        s.key(k);
        s.hex(r.*(f.m), sizeof(r.*(f.m)));
    } else if constexpr (is_array<K>::value) {
        return elements(s, k, r.*(f.m), r.*(f.count), why);
    } else if constexpr (is_conformant<K>::value) {
        number(s, FIELD_KEY(f.count_name, ""), r.*(f.count));
        return elements(s, k, r.*(f.m), r.*(f.count), why);
    } else if constexpr (is_structure<K>::value) {
        s.key(k);
        s.open();
        bool ok = fields(s, r.*(f.m), why);
        s.close();
        return ok;
    } else if constexpr (is_pointer<K>::value) {
        return pointee<style>(s, k, r.*(f.m), why);
    } else {
        static_assert(is_switched<K>::value, "a kind the walk knows");
        return union_form<style>(s, k, f, r, why);
    }
    return true;
}

/// The fields of r into the open object, in the order of field_order.
template <class S, class R> bool fields(S &s, const R &r, Failure *why)
{
    static_assert(rows_match<R>(),
                  "a row of the presentation table names no field of its "
                  "record");
    static constexpr auto order = field_order<R>();
    bool ok = true;
    [&]<size_t... K>(std::index_sequence<K...>) {
        (void)((ok = one_field<R, order[K]>(s, r, why)) && ...);
    }(std::make_index_sequence<field_count<R>>());
    return ok;
}

} // namespace walk

/// A record's form: {"attribute": its attribute's name, its fields...}.
template <class S, class R>
bool write_record(S &s, const Name &attribute, const R &r, Failure *why)
{
    s.open();
    s.key(key<"attribute">);
    s.name(attribute);
    bool ok = walk::fields(s, r, why);
    s.close();
    return ok;
}

} // namespace dosxattr_fast

#endif
