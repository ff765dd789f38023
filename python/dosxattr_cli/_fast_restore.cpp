/*
 * restore_lines: the common backup line written in C.  A line is done
 * here only when every check of restore.py passes on its plain form: a
 * JSON object of "path", "type" and "attributes" alone, each attribute a
 * "name" and a "base64" alone, every text printable ASCII without an
 * escape, the base64 canonical, the path below the starting point given
 * with no '.' or '..' part left to judge, every directory on the
 * way opened without following a link, the file of the line's type, and
 * every write done.  Anything else (a decoded form, an escape, an error
 * to word, a write refused) stops the batch at that line, which the
 * Python path then does from the start: its messages stay the only ones,
 * and writing a value again is harmless.
 */
#include "_fast.h"
#include "_fast_restore.h"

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

using namespace restore_line;

bool metadata_name(std::string_view name) {
    for (size_t i = 0; i < N_RECORDS; ++i)
        if (name == std::string_view(config.exact[i], config.exact_len[i]))
            return true;
    return name.size() >= config.prefix_len &&
           memcmp(name.data(), config.prefix_bytes, config.prefix_len) == 0;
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
    if (!parse(data, size, metadata_name, &line) ||
        !below(line.path, prefix, &names))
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
