/*
 * How the decoded forms differ from what each field's kind gives by
 * default (see _fast_walk.h): a table keyed by record and field name.
 *
 * A record's fields are written in the order of its rows here, then the
 * fields it has no row for in layout order, each as its kind says.  A row
 * whose record is "*" gives a field of that name a style wherever it is,
 * and no place.  Every row of a record must name one of its fields (the
 * walk checks it at compile time).
 */
#ifndef DOSXATTR_FAST_PRESENT_H
#define DOSXATTR_FAST_PRESENT_H

#include <stddef.h>

#include <iterator>

namespace dosxattr_fast {

enum class Style {
    standard,     /* the kind's own */
    dos_attrib,   /* a plain integer, named by configure()'s DOS bits */
    stream_flags, /* a plain integer, named by configure()'s stream flags */
    descriptor,   /* a security descriptor: revision, control bits, SDDL */
    flatten,      /* a union: its arm's fields in the record itself */
};

struct Presentation {
    const char *record; /* the layout's type name, or "*" */
    const char *field;
    Style style = Style::standard;
    const char *key = nullptr; /* the key, when not the field's name */
};

inline constexpr Presentation presentation[] = {
    /* The attribute word of every DosInfo level. */
    {"*", "attrib", Style::dos_attrib},
    /* DOSATTRIB: the level before the text of the attribute word. */
    {"xattr_DOSATTRIB", "version"},
    {"xattr_DOSATTRIB", "attrib_hex"},
    /* A stream: its name first, its flags last. */
    {"xattr_DosStream", "name"},
    {"xattr_DosStream", "size"},
    {"xattr_DosStream", "alloc_size"},
    {"xattr_DosStream", "flags", Style::stream_flags},
    /* The NT ACL: the level's record in the record itself, and each
     * descriptor, or its null pointer, under "descriptor". */
    {"xattr_NTACL", "version"},
    {"xattr_NTACL", "info", Style::flatten},
    {"*", "sd", Style::descriptor, "descriptor"},
};

constexpr bool same_text(const char *a, const char *b)
{
    for (; *a != '\0' && *a == *b; a++, b++) {
    }
    return *a == *b;
}

/// The index of the row of `field` in `record`, its record's own before a
/// "*" one; -1 for none.  (An index, not a pointer: GCC's UBSan makes a
/// pointer comparison no constant expression.)
constexpr int row_of(const char *record, const char *field)
{
    int any = -1;
    for (size_t i = 0; i < std::size(presentation); i++) {
        if (same_text(presentation[i].field, field)) {
            if (same_text(presentation[i].record, record)) {
                return static_cast<int>(i);
            }
            if (same_text(presentation[i].record, "*")) {
                any = static_cast<int>(i);
            }
        }
    }
    return any;
}

constexpr Style style_of(const char *record, const char *field)
{
    int row = row_of(record, field);
    return row >= 0 ? presentation[row].style : Style::standard;
}

constexpr const char *key_of(const char *record, const char *field)
{
    int row = row_of(record, field);
    return row >= 0 && presentation[row].key != nullptr
               ? presentation[row].key
               : field;
}

} // namespace dosxattr_fast

#endif
