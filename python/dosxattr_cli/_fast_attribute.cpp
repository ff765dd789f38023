/*
 * attribute(fd, name, own=False): one attribute of a handle, read through
 * /proc as the tool's other attribute calls are (or, with `own`, of a
 * descriptor opened for reading, through it), in one call for the sizes
 * NT ACLs and DOS records have.  os.getxattr first tries 128 bytes, then
 * 64 KiB: two calls and a large allocation for most descriptors.
 */
#include "_fast.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <sys/xattr.h>

namespace dosxattr_fast {

namespace {

constexpr size_t FIRST_TRY = 4096;  /* on the stack; most values fit */
constexpr size_t MOST = 65536;      /* the kernel's limit of a value */

ssize_t get(const char *path, int fd, const char *name, char *to, size_t n)
{
    return path != NULL ? getxattr(path, name, to, n)
                        : fgetxattr(fd, name, to, n);
}

PyObject *read_one(int fd, bool own, const char *name)
{
    char proc[32];
    snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    const char *path = own ? NULL : proc;
    char first[FIRST_TRY];
    ssize_t n;
    int error = 0;
    Py_BEGIN_ALLOW_THREADS
    n = get(path, fd, name, first, sizeof first);
    error = n < 0 ? errno : 0;
    Py_END_ALLOW_THREADS
    if (n >= 0) {
        return PyBytes_FromStringAndSize(first, n);
    }
    if (error == ERANGE) {
        /* Larger than the first try: into a buffer of the largest size,
         * which the value cannot outgrow between the calls. */
        char *big = static_cast<char *>(malloc(MOST));
        if (big == NULL) {
            return PyErr_NoMemory();
        }
        Py_BEGIN_ALLOW_THREADS
        n = get(path, fd, name, big, MOST);
        error = n < 0 ? errno : 0;
        Py_END_ALLOW_THREADS
        PyObject *out = n >= 0 ? PyBytes_FromStringAndSize(big, n) : NULL;
        free(big);
        if (n >= 0) {
            return out;
        }
    }
    if (error == ENODATA) {
        Py_RETURN_NONE;
    }
    errno = error;
    return PyErr_SetFromErrno(PyExc_OSError);
}

} // namespace

/// attribute(fd, name, own=False) -> bytes or None: None when the file has
/// no such attribute; OSError (its errno) for any other failure.
PyObject *py_attribute(PyObject *, PyObject *const *args, Py_ssize_t nargs)
{
    if ((nargs != 2 && nargs != 3) || !PyLong_Check(args[0])) {
        PyErr_SetString(PyExc_TypeError, "attribute(fd, name, own=False)");
        return NULL;
    }
    int own = nargs == 3 ? PyObject_IsTrue(args[2]) : 0;
    if (own < 0) {
        return NULL;
    }
    long fd = PyLong_AsLong(args[0]);
    if (fd == -1 && PyErr_Occurred()) {
        return NULL;
    }
    if (fd < 0 || fd > INT_MAX) {
        PyErr_SetString(PyExc_ValueError, "attribute(): a bad fd");
        return NULL;
    }
    /* The name as os.getxattr encodes it (surrogateescape); NUL refused. */
    PyObject *name = NULL;
    if (!PyUnicode_FSConverter(args[1], &name)) {
        return NULL;
    }
    PyObject *out =
        read_one(static_cast<int>(fd), own != 0, PyBytes_AS_STRING(name));
    Py_DECREF(name);
    return out;
}

} // namespace dosxattr_fast
