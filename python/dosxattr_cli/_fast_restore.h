/*
 * The plain form of a backup line, as restore_lines takes it (see
 * _fast_restore.cpp): no Python in it, so that the fuzz targets link it.
 */
#ifndef DOSXATTR_FAST_RESTORE_H
#define DOSXATTR_FAST_RESTORE_H

#include <stddef.h>
#include <stdint.h>

#include <stdlib.h>

#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace dosxattr_fast {

/// An allocator over malloc for the standard containers of restore: the
/// standard one's size check names a function of the libstdc++ of GCC 11
/// (__throw_bad_array_new_length), and the wheel runs with the libstdc++
/// of older systems.  Its failure is bad_alloc, caught where restore_lines
/// meets Python.
template <class T> struct Malloced {
    using value_type = T;
    Malloced() = default;
    template <class U> Malloced(const Malloced<U> &) {}
    T *allocate(size_t n) {
        if (n > SIZE_MAX / sizeof(T))
            throw std::bad_alloc();
        void *p = malloc(n * sizeof(T));
        if (p == nullptr)
            throw std::bad_alloc();
        return static_cast<T *>(p);
    }
    void deallocate(T *p, size_t) { free(p); }
    template <class U> bool operator==(const Malloced<U> &) const {
        return true;
    }
};

using String = std::basic_string<char, std::char_traits<char>, Malloced<char>>;
template <class T> using Vector = std::vector<T, Malloced<T>>;

} // namespace dosxattr_fast

namespace dosxattr_fast::restore_line {

// restore.py's limits: the kernel's of a name and of a value.
constexpr size_t NAME_MAX_BYTES = 255;
constexpr size_t SIZE_MAX_BYTES = 65536;
// More attributes than a file's records can have is left to Python.
constexpr size_t MAX_ATTRIBUTES = 64;

struct Cursor {
    const char *p;
    const char *end;

    void space() {
        while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' ||
                           *p == '\r'))
            ++p;
    }
    bool take(char c) {
        space();
        if (p < end && *p == c) {
            ++p;
            return true;
        }
        return false;
    }
    /// The characters of a string: a view of them, or their text with
    /// its escapes undone in *scratch, as UTF-8.  False for a raw byte
    /// that is a control or not ASCII, a NUL or a lone surrogate (what
    /// the Python path words or refuses) and anything not JSON.
    bool text(std::string_view *out, String *scratch) {
        space();
        if (p >= end || *p != '"')
            return false;
        const char *start = ++p;
        while (p < end && *p != '"' && *p != '\\') {
            if (!plain(*p))
                return false;
            ++p;
        }
        if (p >= end)
            return false;
        if (*p == '"') {
            *out = std::string_view(start, static_cast<size_t>(p - start));
            ++p;
            return true;
        }
        scratch->assign(start, static_cast<size_t>(p - start));
        while (p < end && *p != '"') {
            if (*p != '\\') {
                if (!plain(*p))
                    return false;
                scratch->push_back(*p++);
            } else if (!escape(scratch)) {
                return false;
            }
        }
        if (p >= end)
            return false;
        ++p;
        *out = *scratch;
        return true;
    }

    static bool plain(char c) {
        unsigned char u = static_cast<unsigned char>(c);
        return u >= 0x20 && u < 0x7f;
    }

    bool hex4(uint32_t *u) {
        if (end - p < 4)
            return false;
        *u = 0;
        for (int i = 0; i < 4; ++i) {
            char c = *p++;
            int d = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
            if (d < 0)
                return false;
            *u = *u << 4 | uint32_t(d);
        }
        return true;
    }

    /// One escape, p at its backslash, appended to *out as UTF-8.
    bool escape(String *out) {
        if (end - p < 2)
            return false;
        ++p;
        char e = *p++;
        switch (e) {
        case '"':
        case '\\':
        case '/':
            out->push_back(e);
            return true;
        case 'b':
            out->push_back('\b');
            return true;
        case 'f':
            out->push_back('\f');
            return true;
        case 'n':
            out->push_back('\n');
            return true;
        case 'r':
            out->push_back('\r');
            return true;
        case 't':
            out->push_back('\t');
            return true;
        case 'u':
            break;
        default:
            return false;
        }
        uint32_t u;
        if (!hex4(&u) || u == 0 || (u >= 0xdc00 && u <= 0xdfff))
            return false;
        if (u >= 0xd800 && u <= 0xdbff) {
            uint32_t low;
            if (end - p < 6 || p[0] != '\\' || p[1] != 'u')
                return false;
            p += 2;
            if (!hex4(&low) || low < 0xdc00 || low > 0xdfff)
                return false;
            u = 0x10000 + ((u - 0xd800) << 10) + (low - 0xdc00);
        }
        if (u < 0x80) {
            out->push_back(static_cast<char>(u));
        } else if (u < 0x800) {
            out->push_back(static_cast<char>(0xc0 | u >> 6));
            out->push_back(static_cast<char>(0x80 | (u & 0x3f)));
        } else if (u < 0x10000) {
            out->push_back(static_cast<char>(0xe0 | u >> 12));
            out->push_back(static_cast<char>(0x80 | (u >> 6 & 0x3f)));
            out->push_back(static_cast<char>(0x80 | (u & 0x3f)));
        } else {
            out->push_back(static_cast<char>(0xf0 | u >> 18));
            out->push_back(static_cast<char>(0x80 | (u >> 12 & 0x3f)));
            out->push_back(static_cast<char>(0x80 | (u >> 6 & 0x3f)));
            out->push_back(static_cast<char>(0x80 | (u & 0x3f)));
        }
        return true;
    }
};

inline int b64_digit(unsigned char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

/// Canonically padded base64 (what b64decode(validate=True) takes, of
/// the forms backup writes) into out; false for anything else.
inline bool base64(std::string_view s, String *out) {
    if (s.size() % 4 != 0 || s.size() / 4 * 3 > SIZE_MAX_BYTES + 3)
        return false;
    out->clear();
    out->reserve(s.size() / 4 * 3);
    for (size_t i = 0; i < s.size(); i += 4) {
        int d[4];
        size_t pad = 0;
        for (size_t k = 0; k < 4; ++k) {
            unsigned char c = static_cast<unsigned char>(s[i + k]);
            if (c == '=' && i + 4 == s.size() && k >= 2) {
                d[k] = 0;
                ++pad;
                continue;
            }
            if (pad != 0)
                return false; // a digit after padding
            d[k] = b64_digit(c);
            if (d[k] < 0)
                return false;
        }
        uint32_t v = (uint32_t(d[0]) << 18) | (uint32_t(d[1]) << 12) |
                     (uint32_t(d[2]) << 6) | uint32_t(d[3]);
        out->push_back(static_cast<char>(v >> 16));
        if (pad < 2)
            out->push_back(static_cast<char>(v >> 8));
        if (pad < 1)
            out->push_back(static_cast<char>(v));
    }
    return true;
}

struct Attribute {
    String name;
    String value;
};

struct Line {
    String path;
    bool directory = false; /* else a regular file */
    Vector<Attribute> attributes;
};

inline bool parse_attribute(Cursor &c, bool (*metadata)(std::string_view),
                            Attribute *a) {
    if (!c.take('{'))
        return false;
    bool have_name = false, have_value = false;
    String key_scratch, scratch;
    do {
        std::string_view key, text;
        if (!c.text(&key, &key_scratch) || !c.take(':') ||
            !c.text(&text, &scratch))
            return false;
        if (key == "name" && !have_name) {
            if (text.empty() || text.size() > NAME_MAX_BYTES ||
                !metadata(text))
                return false;
            a->name.assign(text);
            have_name = true;
        } else if (key == "base64" && !have_value) {
            if (!base64(text, &a->value) ||
                a->value.size() > SIZE_MAX_BYTES)
                return false;
            have_value = true;
        } else {
            return false;
        }
    } while (c.take(','));
    return c.take('}') && have_name && have_value;
}

/// The line data[0..size) into *line: false for anything that is not
/// its plain form (the Python path judges it); `metadata` says which
/// attribute names restore writes.
inline bool parse(const char *data, size_t size,
                  bool (*metadata)(std::string_view), Line *line) {
    Cursor c{data, data + size};
    if (!c.take('{'))
        return false;
    bool have_path = false, have_type = false, have_list = false;
    String key_scratch, scratch;
    do {
        std::string_view key, text;
        if (!c.text(&key, &key_scratch) || !c.take(':'))
            return false;
        if (key == "path" && !have_path) {
            if (!c.text(&text, &scratch) || text.empty())
                return false;
            line->path.assign(text);
            have_path = true;
        } else if (key == "type" && !have_type) {
            if (!c.text(&text, &scratch) ||
                (text != "file" && text != "directory"))
                return false;
            line->directory = text == "directory";
            have_type = true;
        } else if (key == "attributes" && !have_list) {
            if (!c.take('[') || c.take(']'))
                return false; // no attributes: the Python path
            do {
                if (line->attributes.size() == MAX_ATTRIBUTES)
                    return false;
                line->attributes.emplace_back();
                if (!parse_attribute(c, metadata, &line->attributes.back()))
                    return false;
                for (size_t i = 0; i + 1 < line->attributes.size(); ++i)
                    if (line->attributes[i].name ==
                        line->attributes.back().name)
                        return false;
            } while (c.take(','));
            if (!c.take(']'))
                return false;
            have_list = true;
        } else {
            return false;
        }
    } while (c.take(','));
    if (!c.take('}'))
        return false;
    c.space();
    return c.p == c.end && have_path && have_type && have_list;
}

/// The names below the starting point `prefix` (Root.below, then
/// restore.components): false when the path is not below it or has a
/// part that the Python path judges.
inline bool below(std::string_view path, std::string_view prefix,
                  Vector<std::string_view> *names) {
    if (path.size() <= prefix.size() ||
        path.substr(0, prefix.size()) != prefix)
        return false;
    std::string_view rest = path.substr(prefix.size());
    if (prefix.back() != '/' && rest.front() != '/')
        return false;
    names->clear();
    size_t i = 0;
    while (i < rest.size()) {
        size_t j = rest.find('/', i);
        if (j == std::string_view::npos)
            j = rest.size();
        std::string_view n = rest.substr(i, j - i);
        if (n == "." || n == "..")
            return false;
        if (!n.empty())
            names->push_back(n);
        i = j + 1;
    }
    return !names->empty();
}

} // namespace dosxattr_fast::restore_line

#endif
