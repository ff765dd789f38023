/*
 * Reading attributes: one listing and one call per value for the usual
 * sizes, through one descriptor of the file when it may be opened; the
 * open of a directory's file through /proc for json_entries; open() with
 * no symbolic link followed.
 */
#include "_fast.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace dosxattr_fast {

bool Buffer::reserve(size_t want)
{
    if (want <= size) {
        return true;
    }
    size_t grow = size > SIZE_MAX / 2 ? want : 2 * size;
    if (grow < want) {
        grow = want;
    }
    char *grown = static_cast<char *>(realloc(data, grow));
    if (grown == nullptr) {
        return false;
    }
    data = grown;
    size = grow;
    return true;
}

void Buffer::trim()
{
    if (size > KEEP) {
        free(data);
        data = nullptr;
        size = 0;
    }
}

thread_local Buffer list_buffer, value_buffer, value_table;

void trim_read_buffers()
{
    list_buffer.trim();
    value_buffer.trim();
    value_table.trim();
}

namespace {

/* The room offered to the first call: the usual lists and records fit
 * (an NT ACL with a hash and a few ACEs takes a few hundred bytes), and the
 * kernel allocates, and for a value zero-fills, as much as is offered, so
 * that offering its limit (64 KiB) would cost more than a second call. */
constexpr size_t ROOM = 1024;
/* Sizes asked again after ERANGE (the value grew between two calls). */
constexpr int RETRIES = 4;

/// The str of a listed name: the configured one for a record's name.
PyObject *name_object(const char *name)
{
    for (size_t i = 0; i < N_RECORDS; i++) {
        if (strcmp(name, config.exact[i]) == 0) {
            return Py_NewRef(config.names[i].str);
        }
    }
    return PyUnicode_DecodeFSDefault(name);
}

bool wanted(const char *name, size_t len)
{
    for (size_t i = 0; i < N_RECORDS; i++) {
        if (len == config.exact_len[i] &&
            memcmp(name, config.exact[i], len) == 0) {
            return true;
        }
    }
    return len >= config.prefix_len &&
           memcmp(name, config.prefix_bytes, config.prefix_len) == 0;
}

/// What the attribute calls reach: a file descriptor, or else a path,
/// followed when it is a link or not.
struct Target {
    const char *path;
    bool follow;
    int fd;

    ssize_t list(char *buf, size_t size) const
    {
        if (fd >= 0) {
            return flistxattr(fd, buf, size);
        }
        return follow ? listxattr(path, buf, size)
                      : llistxattr(path, buf, size);
    }
    ssize_t get(const char *name, void *buf, size_t size) const
    {
        if (fd >= 0) {
            return fgetxattr(fd, name, buf, size);
        }
        return follow ? getxattr(path, name, buf, size)
                      : lgetxattr(path, name, buf, size);
    }
};

/// The listing into list_buffer: its length, or -1 with errno;
/// *no_memory when the buffer could not grow.
ssize_t list_names(const Target &target, bool *no_memory)
{
    size_t room = ROOM;
    for (int attempt = 0; attempt < RETRIES; attempt++) {
        if (!list_buffer.reserve(room)) {
            *no_memory = true;
            return -1;
        }
        ssize_t n = target.list(list_buffer.data, list_buffer.size);
        if (n >= 0 || errno != ERANGE) {
            return n;
        }
        ssize_t need = target.list(NULL, 0);
        if (need < 0) {
            return -1;
        }
        room = static_cast<size_t>(need) + ROOM;  /* room to grow */
    }
    errno = ERANGE;
    return -1;
}

/// One value at the end of value_buffer[0..used): its length, or -1 with
/// errno; *no_memory when the buffer could not grow.
ssize_t read_value(const Target &target, const char *name, size_t used,
                   bool *no_memory)
{
    size_t room = ROOM;
    for (int attempt = 0; attempt < RETRIES; attempt++) {
        if (!value_buffer.reserve(used + room)) {
            *no_memory = true;
            return -1;
        }
        char *at = value_buffer.data + used;
        size_t cap = value_buffer.size - used;
        ssize_t n = target.get(name, at, cap);
        if (n >= 0 || errno != ERANGE) {
            return n;
        }
        ssize_t need = target.get(name, NULL, 0);
        if (need < 0) {
            return -1;
        }
        room = static_cast<size_t>(need) + ROOM;  /* room to grow */
    }
    errno = ERANGE;
    return -1;
}

/// The listing into list_buffer and the wanted values into value_buffer,
/// described by *count Values in value_table: the listing's length, or -1
/// with errno when the file cannot be listed (or *no_memory).
ssize_t read_values(const Target &target, size_t *count, bool *no_memory)
{
    ssize_t listed = list_names(target, no_memory);
    if (listed < 0) {
        return -1;
    }
    size_t used = 0;
    for (size_t at = 0; at < static_cast<size_t>(listed);) {
        const char *name = list_buffer.data + at;
        size_t len = strnlen(name, static_cast<size_t>(listed) - at);
        size_t next = at + len + 1;
        if (len == 0 || !wanted(name, len) ||
            next > static_cast<size_t>(listed)) {
            at = next;
            continue;
        }
        if (!value_table.reserve((*count + 1) * sizeof(Value))) {
            *no_memory = true;
            break;
        }
        ssize_t n = read_value(target, name, used, no_memory);
        if (*no_memory) {
            break;
        }
        Value v = {at, used, n, n < 0 ? errno : 0};
        memcpy(value_table.data + *count * sizeof(Value), &v, sizeof v);
        ++*count;
        if (n > 0) {
            used += static_cast<size_t>(n);
        }
        at = next;
    }
    return listed;
}

PyObject *build_read(ssize_t listed, int list_errno, size_t count,
                     bool no_memory, PyObject *path);

} // namespace

/// The i-th Value of the last read_values().
Value value_at(size_t i)
{
    Value v;
    memcpy(&v, value_table.data + i * sizeof(Value), sizeof v);
    return v;
}

/// read(path, follow, reopen=False) -> (blobs, failures): the bytes of the
/// record and stream attributes by name, in listing order, and (name,
/// errno) of those that could not be read.  A value gone since the listing
/// (ENODATA) is left out; a file that cannot be listed raises OSError.
///
/// With `reopen`, the calls go through a descriptor of the file opened
/// once, which saves resolving the path again for each of them: for
/// regular files and directories reached through a handle's
/// /proc/self/fd path, whose every resolution walks the magic link.  The
/// open never waits (O_NONBLOCK: a lease holder is not waited for) and
/// when it fails (no read permission) the path serves.
PyObject *py_read(PyObject *, PyObject *const *args, Py_ssize_t nargs)
{
    if (nargs != 2 && nargs != 3) {
        PyErr_SetString(PyExc_TypeError,
                        "read() takes a path and one or two flags");
        return NULL;
    }
    int reopen = nargs == 3 ? PyObject_IsTrue(args[2]) : 0;
    if (reopen < 0) {
        return NULL;
    }
    if (!configured()) {
        return NULL;
    }
    int follow = PyObject_IsTrue(args[1]);
    if (follow < 0) {
        return NULL;
    }
    PyObject *path_bytes = NULL;
    if (!PyUnicode_FSConverter(args[0], &path_bytes)) {
        return NULL;
    }
    const char *path = PyBytes_AS_STRING(path_bytes);

    ssize_t listed;
    size_t count = 0;
    bool no_memory = false;
    int list_errno = 0;
    Py_BEGIN_ALLOW_THREADS
    Target target = {path, follow != 0, -1};
    if (reopen) {
        target.fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC |
                                   (follow ? 0 : O_NOFOLLOW));
    }
    listed = read_values(target, &count, &no_memory);
    if (listed < 0) {
        list_errno = errno;
    }
    if (target.fd >= 0) {
        close(target.fd);
    }
    Py_END_ALLOW_THREADS
    PyObject *result = build_read(listed, list_errno, count, no_memory,
                                  args[0]);
    Py_DECREF(path_bytes);
    trim_read_buffers();
    return result;
}

namespace {

/// The result of read() from what the system calls gave.
PyObject *build_read(ssize_t listed, int list_errno, size_t count,
                     bool no_memory, PyObject *path)
{

    if (no_memory) {
        return PyErr_NoMemory();
    }
    if (listed < 0) {
        errno = list_errno;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path);
        return NULL;
    }
    PyObject *blobs = PyDict_New();
    PyObject *failures = blobs == NULL ? NULL : PyList_New(0);
    if (failures == NULL) {
        goto fail;
    }
    for (size_t i = 0; i < count; i++) {
        Value v = value_at(i);
        if (v.length < 0 && v.error == ENODATA) {
            continue; /* removed since it was listed */
        }
        PyObject *key = name_object(list_buffer.data + v.name);
        if (key == NULL) {
            goto fail;
        }
        int status;
        if (v.length >= 0) {
            PyObject *data =
                PyBytes_FromStringAndSize(value_buffer.data + v.offset,
                                          v.length);
            status = data == NULL ? -1 : PyDict_SetItem(blobs, key, data);
            Py_XDECREF(data);
        } else {
            PyObject *item = Py_BuildValue("(Oi)", key, v.error);
            status = item == NULL ? -1 : PyList_Append(failures, item);
            Py_XDECREF(item);
        }
        Py_DECREF(key);
        if (status < 0) {
            goto fail;
        }
    }
    {
        PyObject *result = PyTuple_Pack(2, blobs, failures);
        Py_DECREF(blobs);
        Py_DECREF(failures);
        return result;
    }
fail:
    Py_XDECREF(blobs);
    Py_XDECREF(failures);
    return NULL;
}

} // namespace

/// fstat through the system call: libc's fstat symbol, from glibc 2.33 on,
/// would raise the oldest glibc the wheel runs on from 2.17 to 2.33.  (The
/// kernel's struct stat is libc's on x86-64 and on the generic layout.)
int fstat_fd(int fd, struct stat *st)
{
    return static_cast<int>(syscall(SYS_fstat, fd, st));
}

bool run_arguments(const char *function, PyObject *fd_arg,
                   PyObject *device_arg, int *dir_fd, long long *device)
{
    int overflow;
    long fd = PyLong_AsLongAndOverflow(fd_arg, &overflow);
    if (overflow || fd < 0 || fd > INT_MAX) {
        if (!PyErr_Occurred()) {
            PyErr_Format(PyExc_ValueError, "%s(): bad handle", function);
        }
        return false;
    }
    *dir_fd = static_cast<int>(fd);
    *device = -1;
    if (device_arg != Py_None) {
        *device = PyLong_AsLongLong(device_arg);
        if (*device == -1 && PyErr_Occurred()) {
            return false;
        }
        if (*device < 0) {
            PyErr_Format(PyExc_ValueError, "%s(): bad device", function);
            return false;
        }
    }
    return true;
}

bool listable_name(const char *name, size_t len)
{
    return len > 0 && memchr(name, '\0', len) == NULL &&
           memchr(name, '/', len) == NULL;
}

/// Opens `name` in the directory `dir_fd` as walk.open_at does and reads
/// its attributes as reading.read does, into the read_values() buffers: false
/// for a file that the Python path is to do, and word: one that cannot be
/// opened or listed, a value that cannot be read, a directory (the walk
/// enters those), a file of another filesystem than `device` (when >= 0).
/// Called without the GIL.
bool read_file(int dir_fd, const char *name, long long device,
               struct stat *st, size_t *count)
{
    int fd = openat(dir_fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    bool ok = false;
    if (fstat_fd(fd, st) == 0 && !S_ISDIR(st->st_mode) &&
        (device < 0 || st->st_dev == static_cast<dev_t>(device))) {
        char proc[48] = "/proc/self/fd/";
        proc[14 + decimal(static_cast<unsigned>(fd), proc + 14)] = '\0';
        Target target = {proc, true, -1};
        if (S_ISREG(st->st_mode)) {
            target.fd = open(proc, O_RDONLY | O_NONBLOCK | O_NOCTTY |
                                       O_CLOEXEC);
        }
        bool no_memory = false;
        ok = read_values(target, count, &no_memory) >= 0 && !no_memory;
        for (size_t i = 0; ok && i < *count; i++) {
            Value v = value_at(i);
            ok = v.length >= 0 || v.error == ENODATA;
        }
        if (target.fd >= 0) {
            close(target.fd);
        }
    }
    close(fd);
    return ok;
}

/// The number of openat2 where the headers predate it: 437 in the table
/// that the architectures share since it was added (not alpha's, ia64's,
/// mips' or x32's, which get ENOSYS and the caller's fallback).
#if defined(SYS_openat2)
#define DOSXATTR_OPENAT2 SYS_openat2
#elif (defined(__x86_64__) && !defined(__ILP32__)) || defined(__i386__) ||   \
    defined(__aarch64__) || defined(__arm__) || defined(__powerpc__) ||        \
    defined(__s390__) || defined(__riscv) || defined(__loongarch__)
#define DOSXATTR_OPENAT2 437
#endif

/// open_no_links(path, flags) -> fd: open(path, flags) with no symbolic
/// link followed in any part of the path (openat2's RESOLVE_NO_SYMLINKS,
/// which also refuses /proc's magic links): ELOOP when one is met, except
/// a last part that O_PATH | O_NOFOLLOW opens as the link itself.  OSError
/// ENOSYS where the kernel or the architecture lacks openat2.
PyObject *py_open_no_links(PyObject *, PyObject *const *args,
                           Py_ssize_t nargs)
{
    if (nargs != 2) {
        PyErr_SetString(PyExc_TypeError,
                        "open_no_links() takes a path and the flags");
        return NULL;
    }
    long flags = PyLong_AsLong(args[1]);
    if (flags == -1 && PyErr_Occurred()) {
        return NULL;
    }
    if (flags < 0 || flags > INT_MAX) {
        PyErr_SetString(PyExc_ValueError, "open_no_links(): invalid flags");
        return NULL;
    }
    PyObject *path_bytes = NULL;
    if (!PyUnicode_FSConverter(args[0], &path_bytes)) {
        return NULL;
    }
    long fd = -1;
    int error = 0;
#ifdef DOSXATTR_OPENAT2
    struct {
        uint64_t flags;
        uint64_t mode;
        uint64_t resolve;
    } how = {static_cast<uint64_t>(flags), 0, 0x04 /* RESOLVE_NO_SYMLINKS */};
    const char *path = PyBytes_AS_STRING(path_bytes);
    Py_BEGIN_ALLOW_THREADS
    fd = syscall(DOSXATTR_OPENAT2, AT_FDCWD, path, &how, sizeof how);
    if (fd < 0) {
        error = errno;
    }
    Py_END_ALLOW_THREADS
#else
    error = ENOSYS;
#endif
    Py_DECREF(path_bytes);
    if (fd < 0) {
        errno = error;
        return PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, args[0]);
    }
    PyObject *result = PyLong_FromLong(fd);
    if (result == NULL) {
        close(static_cast<int>(fd));
    }
    return result;
}

} // namespace dosxattr_fast
