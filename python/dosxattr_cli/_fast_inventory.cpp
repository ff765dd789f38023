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

/// The keys the columns are taken from, made once.
enum KeyIndex {
    K_DOS, K_EAS, K_STREAMS, K_ERROR, K_INFO, K_VERSION, K_ATTRIB,
    K_ATTRIB_NAMES, K_NAME, K_TIMES, N_KEYS = K_TIMES + 8
};
const char *const key_text[N_KEYS] = {
    "dos", "eas", "streams", "error", "info", "version", "attrib",
    "attrib_names", "name", "create_time", "create_time_utc", "change_time",
    "change_time_utc", "write_time", "write_time_utc", "itime", "itime_utc"};
PyObject *keys[N_KEYS];
/// 1970-01-01 as NTTIME.
PyObject *nttime_unix, *ten;

bool make_keys()
{
    if (ten != nullptr) {
        return true;
    }
    for (size_t i = 0; i < N_KEYS; i++) {
        if (keys[i] == nullptr &&
            (keys[i] = PyUnicode_InternFromString(key_text[i])) == nullptr) {
            return false;
        }
    }
    if (nttime_unix == nullptr &&
        (nttime_unix = PyLong_FromUnsignedLongLong(
             116444736000000000ULL)) == nullptr) {
        return false;
    }
    return (ten = PyLong_FromLong(10)) != nullptr;
}

/// d[key] (borrowed) or NULL when absent; `*odd` when d is no dict or the
/// lookup failed (the Python path then does the file).
PyObject *get(PyObject *d, KeyIndex key, bool *odd)
{
    if (!PyDict_Check(d)) {
        *odd = true;
        return nullptr;
    }
    PyObject *v = PyDict_GetItemWithError(d, keys[key]);
    if (v == nullptr && PyErr_Occurred()) {
        PyErr_Clear();
        *odd = true;
    }
    return v;
}

/// Appends (a new reference to) v, None for NULL, to `row` at *at.
void put(PyObject *row, Py_ssize_t *at, PyObject *v)
{
    PyTuple_SET_ITEM(row, (*at)++, Py_NewRef(v ? v : Py_None));
}

/// The columns dos_version to itime_nt of the DOS record (inventory._dos).
bool put_dos(PyObject *row, Py_ssize_t *at, PyObject *dos, bool *odd)
{
    PyObject *info = nullptr;
    bool none = dos == nullptr || dos == Py_None ||
                get(dos, K_ERROR, odd) != nullptr || *odd;
    if (!none) {
        info = get(dos, K_INFO, odd);
        if (info == Py_None || (info != nullptr && PyDict_Check(info) &&
                                PyDict_GET_SIZE(info) == 0)) {
            info = nullptr;
        }
    }
    put(row, at, none ? nullptr : get(dos, K_VERSION, odd));
    put(row, at, info ? get(info, K_ATTRIB, odd) : nullptr);
    put(row, at, info ? get(info, K_ATTRIB_NAMES, odd) : nullptr);
    for (size_t t = 0; t < 4; t++) {
        PyObject *nt = info ? get(info, KeyIndex(K_TIMES + 2 * t), odd)
                            : nullptr;
        PyObject *utc = info ? get(info, KeyIndex(K_TIMES + 2 * t + 1), odd)
                             : nullptr;
        PyObject *shown = nullptr;
        if (nt != nullptr && nt != Py_None && utc != nullptr &&
            utc != Py_None) {
            PyObject *since = PyNumber_Subtract(nt, nttime_unix);
            shown = since ? PyNumber_FloorDivide(since, ten) : nullptr;
            Py_XDECREF(since);
            if (shown == nullptr) {
                return false;
            }
        }
        put(row, at, shown);
        Py_XDECREF(shown);
        put(row, at, nt);
    }
    return true;
}

/// The count and names of an EA or stream list (inventory._list).
bool put_list(PyObject *row, Py_ssize_t *at, PyObject *record, KeyIndex key,
              bool *odd)
{
    if (record == nullptr || record == Py_None ||
        get(record, K_ERROR, odd) != nullptr || *odd) {
        put(row, at, nullptr);
        put(row, at, nullptr);
        return true;
    }
    PyObject *items = get(record, key, odd);
    Py_ssize_t n = 0;
    if (items != nullptr && items != Py_None) {
        if (!PyList_Check(items)) {
            *odd = true;
        } else {
            n = PyList_GET_SIZE(items);
        }
    }
    PyObject *names = PyList_New(*odd ? 0 : n);
    PyObject *count = PyLong_FromSsize_t(n);
    if (names == nullptr || count == nullptr) {
        Py_XDECREF(names);
        Py_XDECREF(count);
        return false;
    }
    for (Py_ssize_t i = 0; !*odd && i < n; i++) {
        PyObject *name = get(PyList_GET_ITEM(items, i), K_NAME, odd);
        PyList_SET_ITEM(names, i, Py_NewRef(name ? name : Py_None));
    }
    PyTuple_SET_ITEM(row, (*at)++, count);
    PyTuple_SET_ITEM(row, (*at)++, names);
    return true;
}

/// Columns: path, path_text, type, the six of stat, the roles but the NT
/// ACL's, the 11 from the DOS record, the four of the lists (the files
/// table's first 25 in order), and the NT ACL's bytes.
constexpr Py_ssize_t ROW_SIZE = 3 + 6 + 1 + 11 + 4 + 1;

/// The path's text as render.esc(path, True) gives it when nothing in it
/// needs escaping (UTF-8, printable, no backslash), else None: the Python
/// path escapes the few that do.  NULL with an exception set.
PyObject *plain_text(PyObject *path)
{
    const auto *s = reinterpret_cast<const uint8_t *>(PyBytes_AS_STRING(path));
    size_t n = static_cast<size_t>(PyBytes_GET_SIZE(path));
    bool printable;
    if (memchr(s, '\\', n) != NULL || !utf8_text(s, n, &printable) ||
        !printable) {
        return Py_NewRef(Py_None);
    }
    return PyUnicode_DecodeUTF8(reinterpret_cast<const char *>(s),
                                static_cast<Py_ssize_t>(n), NULL);
}

/// The interned name of a file's type, made once for each.
PyObject *type_str(mode_t mode)
{
    /* type_name() gives one of a few literals: told apart by address. */
    static const char *names[8];
    static PyObject *made[8];
    const char *name = type_name(mode);
    size_t slot = 0;
    while (slot < 7 && names[slot] != nullptr && names[slot] != name) {
        slot++;
    }
    if (names[slot] != name) {
        if ((made[slot] = PyUnicode_InternFromString(name)) == nullptr) {
            return nullptr;
        }
        names[slot] = name;
    }
    return Py_NewRef(made[slot]);
}

/// The row of the entry that decode_all() gave: None when the Python path
/// is to do it, NULL with an exception set.  Takes `path`.
PyObject *columns(PyObject *path, const struct stat &st, PyObject *entry,
                  PyObject *acl)
{
    PyObject *row = PyTuple_New(ROW_SIZE);
    if (row == nullptr) {
        Py_DECREF(path);
        return nullptr;
    }
    Py_ssize_t at = 0;
    PyObject *head[8] = {
        plain_text(path),
        type_str(st.st_mode),
        PyLong_FromUnsignedLongLong(st.st_dev),
        PyLong_FromUnsignedLongLong(st.st_ino),
        PyLong_FromLongLong(st.st_size),
        PyLong_FromUnsignedLong(st.st_mode),
        PyLong_FromUnsignedLong(st.st_uid),
        PyLong_FromUnsignedLong(st.st_gid)};
    PyObject *roles = PyList_New(0);
    bool ok = roles != nullptr;
    PyTuple_SET_ITEM(row, at++, path);
    for (PyObject *h : head) {
        ok = ok && h != nullptr;
        PyTuple_SET_ITEM(row, at++, h);
    }
    PyTuple_SET_ITEM(row, at++, roles);
    bool odd = false;
    PyObject *found[3] = {};
    for (size_t r = 0; ok && r < 3; r++) {
        found[r] = get(entry, KeyIndex(K_DOS + r), &odd);
        if (found[r] != nullptr) {
            ok = PyList_Append(roles, keys[K_DOS + r]) == 0;
        }
    }
    ok = ok && put_dos(row, &at, found[0], &odd) &&
         put_list(row, &at, found[1], K_EAS, &odd) &&
         put_list(row, &at, found[2], K_STREAMS, &odd);
    if (!ok) {
        Py_DECREF(row); /* the slots not filled are NULL, which it skips */
        return nullptr;
    }
    put(row, &at, acl);
    if (odd) {
        Py_DECREF(row);
        return Py_NewRef(Py_None);
    }
    return row;
}

/// The tuple of one file read and decoded, None when the Python path is
/// to do it (a record that does not decode), NULL with an exception set.
/// Takes `path`.
PyObject *file_row(PyObject *path, const struct stat &st, size_t count)
{
    PyObject *acl;
    PyObject *blobs = blobs_of(count, &acl);
    if (blobs == NULL) {
        Py_DECREF(path);
        return NULL;
    }
    PyObject *decoded = py_decode_all(NULL, blobs);
    Py_DECREF(blobs);
    if (decoded == NULL) {
        Py_DECREF(path);
        Py_XDECREF(acl);
        return NULL;
    }
    PyObject *row;
    if (PyList_GET_SIZE(PyTuple_GET_ITEM(decoded, 1)) != 0) {
        Py_DECREF(path);
        row = Py_NewRef(Py_None);
    } else {
        row = columns(path, st, PyTuple_GET_ITEM(decoded, 0), acl);
    }
    Py_DECREF(decoded);
    Py_XDECREF(acl);
    return row;
}

/// prefix + "/" + name (no slash added after one), a new bytes object.
PyObject *joined(const char *prefix, size_t prefix_len, const char *name,
                 size_t len)
{
    bool slash = prefix_len > 0 && prefix[prefix_len - 1] == '/';
    size_t path_len = prefix_len + !slash + len;
    if (path_len < prefix_len || path_len > PY_SSIZE_T_MAX) {
        PyErr_NoMemory();
        return NULL;
    }
    PyObject *path =
        PyBytes_FromStringAndSize(NULL, static_cast<Py_ssize_t>(path_len));
    if (path == NULL) {
        return NULL;
    }
    char *o = PyBytes_AS_STRING(path);
    memcpy(o, prefix, prefix_len);
    if (!slash) {
        o[prefix_len] = '/';
    }
    memcpy(o + prefix_len + !slash, name, len);
    return path;
}

} // namespace

/// inventory_files(dir_fd, prefix, names, device) -> list: for each of
/// the files `names` (bytes) of the directory whose listing handle is
/// `dir_fd` and whose path is `prefix`, in order, (path, its text or None
/// when it needs escaping, type, st_dev, st_ino, st_size, st_mode, st_uid,
/// st_gid, the roles of its records but the NT ACL, the columns
/// dos_version to itime_nt and ea_count to stream_names of the files
/// table, NT ACL bytes or None); or the int index of a name to do on the
/// Python path (see read_file: errors, directories, another filesystem
/// than `device` when not None), also for a record that does not decode.
PyObject *py_inventory_files(PyObject *, PyObject *const *args,
                             Py_ssize_t nargs)
{
    if (nargs != 4 || !PyLong_Check(args[0]) || !PyBytes_Check(args[1]) ||
        !PyList_Check(args[2]) ||
        (args[3] != Py_None && !PyLong_Check(args[3]))) {
        PyErr_SetString(PyExc_TypeError,
                        "inventory_files() takes a handle, a prefix, a list "
                        "of names and a device or None");
        return NULL;
    }
    if (!configured() || !make_keys()) {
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
    if (args[3] != Py_None) {
        device = PyLong_AsLongLong(args[3]);
        if (device == -1 && PyErr_Occurred()) {
            return NULL;
        }
        if (device < 0) {
            PyErr_SetString(PyExc_ValueError,
                            "inventory_files(): bad device");
            return NULL;
        }
    }
    /* Held: the list may be changed while the GIL is let go. */
    PyObject *prefix = Py_NewRef(args[1]);
    PyObject *names = args[2];
    PyObject *out = PyList_New(0);
    if (out == NULL) {
        Py_DECREF(prefix);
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
            Py_DECREF(prefix);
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
        PyObject *row;
        if (!ok) {
            row = Py_NewRef(Py_None);
        } else {
            PyObject *path =
                joined(PyBytes_AS_STRING(prefix),
                       static_cast<size_t>(PyBytes_GET_SIZE(prefix)), name,
                       len);
            row = path == NULL ? NULL : file_row(path, st, count);
        }
        Py_DECREF(item);
        if (row == Py_None) {
            Py_DECREF(row);
            row = PyLong_FromSsize_t(k);
        }
        int status = row == NULL ? -1 : PyList_Append(out, row);
        Py_XDECREF(row);
        if (status < 0) {
            Py_DECREF(out);
            Py_DECREF(prefix);
            trim_read_buffers();
            return NULL;
        }
    }
    Py_DECREF(prefix);
    trim_read_buffers();
    return out;
}

} // namespace dosxattr_fast
