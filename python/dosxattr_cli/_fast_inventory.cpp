/*
 * The inventory's reader: inventory_files() from the open of each file of
 * a directory to its stat fields and decoded records, in one call per run
 * of files, the NT ACL left as bytes (the inventory reads each distinct
 * descriptor once).  The files that need wording (errors, records that
 * do not decode) are left to the Python path.
 */
#include "_fast.h"

#include <limits.h>
#include <string.h>

namespace dosxattr_fast {

namespace {

/// The index in Config::exact of the NT ACL's name (configure()'s last).
constexpr size_t NTACL_INDEX = N_RECORDS - 1;

PyObject *name_str(const char *name)
{
    for (size_t i = 0; i < N_RECORDS; i++) {
        if (strcmp(name, config.exact[i]) == 0) {
            return Py_NewRef(config.names[i].str);
        }
    }
    return PyUnicode_DecodeFSDefault(name);
}

/// The blobs of the last read_file() but the NT ACL's (into *acl, a new
/// reference or NULL), as read() gives them: NULL with an exception set.
PyObject *blobs_of(size_t count, PyObject **acl)
{
    *acl = NULL;
    PyObject *blobs = PyDict_New();
    if (blobs == NULL) {
        return NULL;
    }
    for (size_t i = 0; i < count; i++) {
        Value v = value_at(i);
        if (v.length < 0) {
            continue; /* removed since it was listed (read_file checked) */
        }
        const char *name = list_buffer.data + v.name;
        PyObject *data = PyBytes_FromStringAndSize(value_buffer.data + v.offset,
                                                   v.length);
        if (data == NULL) {
            goto fail;
        }
        if (strcmp(name, config.exact[NTACL_INDEX]) == 0) {
            Py_XSETREF(*acl, data);
            continue;
        }
        PyObject *key = name_str(name);
        int status = key == NULL ? -1 : PyDict_SetItem(blobs, key, data);
        Py_XDECREF(key);
        Py_DECREF(data);
        if (status < 0) {
            goto fail;
        }
    }
    return blobs;
fail:
    Py_CLEAR(*acl);
    Py_DECREF(blobs);
    return NULL;
}

/// The tuple of one file read and decoded, None when the Python path is
/// to do it (a record that does not decode), NULL with an exception set.
PyObject *file_row(Py_ssize_t k, const struct stat &st, size_t count)
{
    PyObject *acl;
    PyObject *blobs = blobs_of(count, &acl);
    if (blobs == NULL) {
        return NULL;
    }
    PyObject *decoded = py_decode_all(NULL, blobs);
    Py_DECREF(blobs);
    if (decoded == NULL) {
        Py_XDECREF(acl);
        return NULL;
    }
    PyObject *entry = PyTuple_GET_ITEM(decoded, 0);
    PyObject *failed = PyTuple_GET_ITEM(decoded, 1);
    PyObject *row = NULL;
    if (PyList_GET_SIZE(failed) != 0) {
        row = Py_NewRef(Py_None);
    } else {
        row = Py_BuildValue(
            "(nKKLIIIOO)", k, static_cast<unsigned long long>(st.st_dev),
            static_cast<unsigned long long>(st.st_ino),
            static_cast<long long>(st.st_size),
            static_cast<unsigned>(st.st_mode), static_cast<unsigned>(st.st_uid),
            static_cast<unsigned>(st.st_gid), entry, acl ? acl : Py_None);
    }
    Py_DECREF(decoded);
    Py_XDECREF(acl);
    return row;
}

} // namespace

/// inventory_files(dir_fd, names, device) -> list: for each of the files
/// `names` (bytes) of the directory whose listing handle is `dir_fd`, in
/// order, (index, st_dev, st_ino, st_size, st_mode, st_uid, st_gid, entry,
/// NT ACL bytes or None), entry what decode_all() gives of its other
/// records; or the int index of a name to do on the Python path (see
/// read_file: errors, directories, another filesystem than `device` when
/// not None), also for a record that does not decode.
PyObject *py_inventory_files(PyObject *, PyObject *const *args,
                             Py_ssize_t nargs)
{
    if (nargs != 3 || !PyLong_Check(args[0]) || !PyList_Check(args[1]) ||
        (args[2] != Py_None && !PyLong_Check(args[2]))) {
        PyErr_SetString(PyExc_TypeError,
                        "inventory_files() takes a handle, a list of names "
                        "and a device or None");
        return NULL;
    }
    if (!configured()) {
        return NULL;
    }
    int overflow;
    long dir_fd = PyLong_AsLongAndOverflow(args[0], &overflow);
    if (overflow || dir_fd < 0 || dir_fd > INT_MAX) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_ValueError, "inventory_files(): bad handle");
        }
        return NULL;
    }
    long long device = -1;
    if (args[2] != Py_None) {
        device = PyLong_AsLongLong(args[2]);
        if (device == -1 && PyErr_Occurred()) {
            return NULL;
        }
        if (device < 0) {
            PyErr_SetString(PyExc_ValueError,
                            "inventory_files(): bad device");
            return NULL;
        }
    }
    PyObject *names = args[1];
    PyObject *out = PyList_New(0);
    if (out == NULL) {
        return NULL;
    }
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(names); k++) {
        /* Held while the GIL is let go: another thread may replace
         * names[k] meanwhile. */
        PyObject *item = Py_NewRef(PyList_GET_ITEM(names, k));
        if (!PyBytes_Check(item)) {
            PyErr_SetString(PyExc_TypeError,
                            "inventory_files(): names are bytes");
            Py_DECREF(item);
            Py_DECREF(out);
            return NULL;
        }
        const char *name = PyBytes_AS_STRING(item);
        size_t len = static_cast<size_t>(PyBytes_GET_SIZE(item));
        /* A name the listing cannot give is the Python path's to refuse. */
        bool ok = len > 0 && memchr(name, '\0', len) == NULL &&
                  memchr(name, '/', len) == NULL;
        struct stat st;
        size_t count = 0;
        if (ok) {
            Py_BEGIN_ALLOW_THREADS
            ok = read_file(static_cast<int>(dir_fd), name, device, &st,
                           &count);
            Py_END_ALLOW_THREADS
        }
        Py_DECREF(item);
        PyObject *row = ok ? file_row(k, st, count) : Py_NewRef(Py_None);
        if (row == Py_None) {
            Py_DECREF(row);
            row = PyLong_FromSsize_t(k);
        }
        int status = row == NULL ? -1 : PyList_Append(out, row);
        Py_XDECREF(row);
        if (status < 0) {
            Py_DECREF(out);
            trim_read_buffers();
            return NULL;
        }
    }
    trim_read_buffers();
    return out;
}

} // namespace dosxattr_fast
