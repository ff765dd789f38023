/*
 * listing(): a directory's names, sorted, each with whether it may be a
 * directory, from getdents64 with the GIL let go.
 */
#include "_fast.h"

#include <dirent.h>
#include <errno.h>
#include <stddef.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

namespace dosxattr_fast {

namespace {

/// The names of a listing and where each begins in the names buffer.
struct Listing {
    Buffer names, starts;
    size_t count = 0;

    const char *name(size_t i) const
    {
        size_t at;
        memcpy(&at, starts.data + i * sizeof at, sizeof at);
        return names.data + at;
    }
};

struct linux_dirent64_head {
    uint64_t d_ino;
    int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
};

/// Reads the whole listing of `fd` into `out`, each name followed by a
/// byte that is 1 when the entry may be a directory: 0, or an errno.
int read_listing(int fd, Listing *out)
{
    char chunk[1 << 15];
    size_t used = 0;
    for (;;) {
        long n = syscall(SYS_getdents64, fd, chunk, sizeof chunk);
        if (n < 0) {
            return errno;
        }
        if (n == 0) {
            return 0;
        }
        size_t total = static_cast<size_t>(n);
        constexpr size_t head = offsetof(linux_dirent64_head, d_type) + 1;
        for (size_t at = 0; at + head <= total;) {
            linux_dirent64_head d;
            memcpy(&d, chunk + at, sizeof d);
            if (d.d_reclen < head || d.d_reclen > total - at) {
                return EIO;
            }
            const char *name = chunk + at + head;
            size_t len = strnlen(name, d.d_reclen - head);
            at += d.d_reclen;
            if (len == 0 || (len == 1 && name[0] == '.') ||
                (len == 2 && name[0] == '.' && name[1] == '.')) {
                continue;
            }
            if (!out->names.reserve(used + len + 2) ||
                !out->starts.reserve((out->count + 1) * sizeof used)) {
                return ENOMEM;
            }
            memcpy(out->starts.data + out->count * sizeof used, &used,
                   sizeof used);
            memcpy(out->names.data + used, name, len);
            out->names.data[used + len] = '\0';
            out->names.data[used + len + 1] =
                d.d_type == DT_DIR || d.d_type == DT_UNKNOWN;
            used += len + 2;
            out->count++;
        }
    }
}

} // namespace

/// listing(fd) -> [(name, may be a directory)] in byte order of names: the
/// entries of the directory open at `fd` but "." and "..", each with
/// whether its type says directory or cannot tell (the walk opens those
/// itself), as walk.typed_listing gives them.
PyObject *py_listing(PyObject *, PyObject *arg)
{
    int fd = PyObject_AsFileDescriptor(arg);
    if (fd < 0) {
        return NULL;
    }
    Listing listing;
    int error;
    Py_BEGIN_ALLOW_THREADS
    error = read_listing(fd, &listing);
    if (error == 0 && listing.count > 1) {
        /* The starts, sorted by the names they point at. */
        auto *starts = reinterpret_cast<size_t *>(listing.starts.data);
        const char *names = listing.names.data;
        std::sort(starts, starts + listing.count,
                  [names](size_t a, size_t b) {
                      return strcmp(names + a, names + b) < 0;
                  });
    }
    Py_END_ALLOW_THREADS
    if (error != 0) {
        errno = error;
        return error == ENOMEM ? PyErr_NoMemory()
                               : PyErr_SetFromErrno(PyExc_OSError);
    }
    PyObject *out = PyList_New(static_cast<Py_ssize_t>(listing.count));
    if (out == NULL) {
        return NULL;
    }
    for (size_t i = 0; i < listing.count; i++) {
        const char *name = listing.name(i);
        size_t len = strlen(name);
        PyObject *item = Py_BuildValue("(y#O)", name,
                                       static_cast<Py_ssize_t>(len),
                                       name[len + 1] ? Py_True : Py_False);
        if (item == NULL) {
            Py_DECREF(out);
            return NULL;
        }
        PyList_SET_ITEM(out, static_cast<Py_ssize_t>(i), item);
    }
    return out;
}

} // namespace dosxattr_fast
