/*
 * restore_lines: the common backup line written in C.  A line is done
 * here only when every check of restore.py passes on its plain form: a
 * JSON object of "path", "type" and "attributes" alone, each attribute a
 * "name" and a "base64" alone, every text printable ASCII without an
 * escape, the base64 canonical, the path below the starting point given
 * with no '.', '..' or empty part left to judge, every directory on the
 * way opened without following a link, the file of the line's type, and
 * every write done.  Anything else (a decoded form, an escape, an error
 * to word, a write refused) stops the batch at that line, which the
 * Python path then does from the start: its messages stay the only ones,
 * and writing a value again is harmless.
 */
#include "_fast.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

namespace dosxattr_fast {
namespace {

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
    /// A string of printable ASCII without escapes: its characters.
    bool text(std::string_view *out) {
        space();
        if (p >= end || *p != '"')
            return false;
        const char *start = ++p;
        while (p < end && *p != '"') {
            unsigned char c = static_cast<unsigned char>(*p);
            if (c < 0x20 || c >= 0x7f || c == '\\')
                return false;
            ++p;
        }
        if (p >= end)
            return false;
        *out = std::string_view(start, static_cast<size_t>(p - start));
        ++p;
        return true;
    }
};

int b64_digit(unsigned char c) {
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
bool base64(std::string_view s, std::string *out) {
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

bool metadata_name(std::string_view name) {
    for (size_t i = 0; i < N_RECORDS; ++i)
        if (name == std::string_view(config.exact[i], config.exact_len[i]))
            return true;
    return name.size() >= config.prefix_len &&
           memcmp(name.data(), config.prefix_bytes, config.prefix_len) == 0;
}

struct Attribute {
    std::string name;
    std::string value;
};

struct Line {
    std::string_view path, type;
    std::vector<Attribute> attributes;
};

bool parse_attribute(Cursor &c, Attribute *a) {
    if (!c.take('{'))
        return false;
    bool have_name = false, have_value = false;
    do {
        std::string_view key, text;
        if (!c.text(&key) || !c.take(':') || !c.text(&text))
            return false;
        if (key == "name" && !have_name) {
            if (text.empty() || text.size() > NAME_MAX_BYTES ||
                !metadata_name(text))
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

bool parse(const char *data, size_t size, Line *line) {
    Cursor c{data, data + size};
    if (!c.take('{'))
        return false;
    bool have_path = false, have_type = false, have_list = false;
    do {
        std::string_view key;
        if (!c.text(&key) || !c.take(':'))
            return false;
        if (key == "path" && !have_path) {
            if (!c.text(&line->path) || line->path.empty())
                return false;
            have_path = true;
        } else if (key == "type" && !have_type) {
            if (!c.text(&line->type) ||
                (line->type != "file" && line->type != "directory"))
                return false;
            have_type = true;
        } else if (key == "attributes" && !have_list) {
            if (!c.take('[') || c.take(']'))
                return false; // no attributes: the Python path
            do {
                if (line->attributes.size() == MAX_ATTRIBUTES)
                    return false;
                line->attributes.emplace_back();
                if (!parse_attribute(c, &line->attributes.back()))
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
bool below(std::string_view path, std::string_view prefix,
           std::vector<std::string_view> *names) {
    if (path.size() <= prefix.size() || path.substr(0, prefix.size()) != prefix)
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

/// The directories of the last path, reused for the next one's common
/// part as restore.Resolver does.
struct Chain {
    int base;
    std::vector<std::pair<std::string, int>> dirs;

    explicit Chain(int b) : base(b) {}
    ~Chain() { trim(0); }
    void trim(size_t keep) {
        while (dirs.size() > keep) {
            close(dirs.back().second);
            dirs.pop_back();
        }
    }
    /// The handle of the directory holding the last name, or -1.
    int parent(const std::vector<std::string_view> &names) {
        size_t kept = 0;
        while (kept < dirs.size() && kept + 1 < names.size() &&
               dirs[kept].first == names[kept])
            ++kept;
        trim(kept);
        int fd = dirs.empty() ? base : dirs.back().second;
        std::string name;
        for (size_t i = kept; i + 1 < names.size(); ++i) {
            name.assign(names[i]);
            int next = openat(fd, name.c_str(),
                              O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (next < 0)
                return -1;
            dirs.emplace_back(std::move(name), next);
            fd = next;
        }
        return fd;
    }
};

/// Writes the line's attributes on the file `fd` (O_PATH) through a
/// handle that can take them: the same file opened anew for reading
/// (never blocking, never a controlling terminal; only a regular file or
/// a directory gets here), else its /proc path.  False at the first
/// write refused.
bool write_all(int fd, const Line &line) {
    char proc[40];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    int rw = open(proc, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    bool ok = true;
    for (const Attribute &a : line.attributes) {
        int r = rw >= 0 ? fsetxattr(rw, a.name.c_str(), a.value.data(),
                                    a.value.size(), 0)
                        : setxattr(proc, a.name.c_str(), a.value.data(),
                                   a.value.size(), 0);
        if (r != 0) {
            ok = false;
            break;
        }
    }
    if (rw >= 0)
        close(rw);
    return ok;
}

/// One line, done: true; false for the Python path.
bool restore_one(const char *data, size_t size, std::string_view prefix,
                 Chain &chain, Line &line,
                 std::vector<std::string_view> &names) {
    line.attributes.clear();
    if (!parse(data, size, &line) || !below(line.path, prefix, &names))
        return false;
    int dir = chain.parent(names);
    if (dir < 0)
        return false;
    std::string last(names.back());
    int fd = openat(dir, last.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 &&
              (line.type == "file" ? S_ISREG(st.st_mode)
                                   : S_ISDIR(st.st_mode)) &&
              write_all(fd, line);
    close(fd);
    return ok;
}

} // namespace

PyObject *py_restore_lines(PyObject *, PyObject *const *args,
                           Py_ssize_t nargs) {
    if (nargs != 4) {
        PyErr_SetString(PyExc_TypeError,
                        "restore_lines(lines, start, base_fd, prefix)");
        return nullptr;
    }
    if (!configured())
        return nullptr;
    PyObject *lines = args[0];
    if (!PyList_Check(lines) || !PyBytes_Check(args[3])) {
        PyErr_SetString(PyExc_TypeError, "a list of lines and a bytes prefix");
        return nullptr;
    }
    Py_ssize_t start = PyLong_AsSsize_t(args[1]);
    if (start == -1 && PyErr_Occurred())
        return nullptr;
    long base = PyLong_AsLong(args[2]);
    if (base == -1 && PyErr_Occurred())
        return nullptr;
    if (base < 0 || base > INT32_MAX) {
        PyErr_SetString(PyExc_ValueError, "not a file descriptor");
        return nullptr;
    }
    std::string_view prefix(PyBytes_AS_STRING(args[3]),
                            static_cast<size_t>(PyBytes_GET_SIZE(args[3])));
    Py_ssize_t i = start < 0 ? 0 : start;
    if (prefix.empty())
        return PyLong_FromSsize_t(i);
    Chain chain(static_cast<int>(base));
    Line line;
    std::vector<std::string_view> names;
    for (; i < PyList_GET_SIZE(lines); ++i) {
        PyObject *raw = PyList_GET_ITEM(lines, i);
        if (!PyBytes_Check(raw) ||
            !restore_one(PyBytes_AS_STRING(raw),
                         static_cast<size_t>(PyBytes_GET_SIZE(raw)), prefix,
                         chain, line, names))
            break;
    }
    return PyLong_FromSsize_t(i);
}

} // namespace dosxattr_fast
