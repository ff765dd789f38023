/*
 * The inventory's reader: inventory_files() from the open of each file of
 * a directory to its row's first columns, in one call per run of files:
 * the records walked into a ColumnSink, which keeps only what the columns
 * hold, the NT ACL left as bytes (the inventory reads each distinct
 * descriptor once).  The files that need wording (errors, records that
 * do not decode) are left to the Python path.
 */
#include "_fast.h"
#include "_fast_sinks.h"

#include <limits.h>
#include <string.h>

#include <iterator>

namespace dosxattr_fast {

namespace {

/// The index in Config::exact of the NT ACL's name (configure()'s last).
constexpr size_t NTACL_INDEX = N_RECORDS - 1;

/// 1970-01-01 as NTTIME.
constexpr long long NTTIME_UNIX = 116444736000000000LL;

/// Sets row[(*at)++] to v (a new reference; NULL fails the row, which is
/// then let go); false for NULL.
bool put(PyObject *row, Py_ssize_t *at, PyObject *v)
{
    PyTuple_SET_ITEM(row, (*at)++, v);
    return v != nullptr;
}

PyObject *none() { return Py_NewRef(Py_None); }

PyObject *number_or_none(bool has, unsigned long long v)
{
    return has ? PyLong_FromUnsignedLongLong(v) : none();
}

/// Microseconds since 1970 of an NTTIME, as (nt - NTTIME_UNIX) // 10.
PyObject *unix_micros(unsigned long long nt)
{
    if (nt <= static_cast<unsigned long long>(LLONG_MAX)) {
        long long d = static_cast<long long>(nt) - NTTIME_UNIX;
        return PyLong_FromLongLong(d / 10 - (d % 10 < 0));
    }
    PyObject *ticks = PyLong_FromUnsignedLongLong(nt);
    PyObject *unix = ticks ? PyLong_FromLongLong(NTTIME_UNIX) : nullptr;
    PyObject *ten = unix ? PyLong_FromLong(10) : nullptr;
    PyObject *since = ten ? PyNumber_Subtract(ticks, unix) : nullptr;
    PyObject *out = since ? PyNumber_FloorDivide(since, ten) : nullptr;
    Py_XDECREF(ticks);
    Py_XDECREF(unix);
    Py_XDECREF(ten);
    Py_XDECREF(since);
    return out;
}

/// The columns dos_version to itime_nt (inventory._dos) of a DOS record
/// kept by `s`, or of none.  False at the first value not made.
bool put_dos(PyObject *row, Py_ssize_t *at, ColumnSink *s)
{
    if (s == nullptr) {
        for (int i = 0; i < 3 + 2 * ColumnSink::TIMES; i++) {
            put(row, at, none());
        }
        return true;
    }
    if (!put(row, at, number_or_none(s->has_version(), s->version())) ||
        !put(row, at, number_or_none(s->has_attrib(), s->attrib()))) {
        return false;
    }
    PyObject *names = s->take_names();
    if (!put(row, at, names ? names : none())) {
        return false;
    }
    for (int t = 0; t < ColumnSink::TIMES; t++) {
        bool shown = s->has_time(t) && s->has_utc(t);
        if (!put(row, at, shown ? unix_micros(s->time(t)) : none()) ||
            !put(row, at, number_or_none(s->has_time(t), s->time(t)))) {
            return false;
        }
    }
    return true;
}

/// The count and names of an EA or stream list kept by `s`
/// (inventory._list), or of none.  False at the first value not made.
bool put_list(PyObject *row, Py_ssize_t *at, ColumnSink *s)
{
    if (s == nullptr) {
        return put(row, at, none()) && put(row, at, none());
    }
    if (!put(row, at, PyLong_FromSsize_t(s->count()))) {
        return false;
    }
    PyObject *names = s->take_names();
    return put(row, at, names ? names : PyList_New(0));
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

/// The row of a file that read_file() read: None when the Python path is
/// to do it (a record that does not decode into its columns), NULL with
/// an exception set.  Takes `path`.
PyObject *file_row(PyObject *path, const struct stat &st, size_t count)
{
    /* The values of the records, as decode_all() takes them. */
    Value found[N_RECORDS] = {};
    bool has[N_RECORDS] = {};
    for (size_t i = 0; i < count; i++) {
        Value v = value_at(i);
        if (v.length < 0) {
            continue; /* removed since it was listed (read_file checked) */
        }
        int j = known_index(list_buffer.data + v.name);
        if (j >= 0) {
            found[j] = v;
            has[j] = true;
        }
    }
    constexpr size_t SLOTS = std::size(before_streams);
    ColumnSink dos, eas(&key<"eas">), streams(&key<"streams">);
    ColumnSink *sinks[SLOTS] = {&dos, &eas, &streams};
    ColumnSink *decoded[SLOTS] = {};
    for (size_t r = 0; r < SLOTS; r++) {
        const Slot &slot = before_streams[r];
        for (int k = 0; k < 2 && slot.records[k] >= 0; k++) {
            size_t index = static_cast<size_t>(slot.records[k]);
            if (!has[index]) {
                continue;
            }
            Failure why;
            const Value &v = found[index];
            bool done = decode_record(
                *sinks[r], index,
                reinterpret_cast<const uint8_t *>(value_buffer.data +
                                                  v.offset),
                static_cast<size_t>(v.length), &why);
            if (!done || !sinks[r]->ok()) {
                PyErr_Clear(); /* the Python path words what failed */
                Py_DECREF(path);
                return none();
            }
            decoded[r] = sinks[r];
            break;
        }
    }
    PyObject *row = PyTuple_New(ROW_SIZE);
    if (row == nullptr) {
        Py_DECREF(path);
        return nullptr;
    }
    /* Each value is made as its slot is reached: the first that fails
     * ends the row, no call made with its exception set. */
    Py_ssize_t at = 0;
    PyObject *roles = nullptr;
    bool ok = put(row, &at, path) && put(row, &at, plain_text(path)) &&
              put(row, &at, type_str(st.st_mode)) &&
              put(row, &at, PyLong_FromUnsignedLongLong(st.st_dev)) &&
              put(row, &at, PyLong_FromUnsignedLongLong(st.st_ino)) &&
              put(row, &at, PyLong_FromLongLong(st.st_size)) &&
              put(row, &at, PyLong_FromUnsignedLong(st.st_mode)) &&
              put(row, &at, PyLong_FromUnsignedLong(st.st_uid)) &&
              put(row, &at, PyLong_FromUnsignedLong(st.st_gid)) &&
              put(row, &at, roles = PyList_New(0));
    for (size_t r = 0; ok && r < SLOTS; r++) {
        if (decoded[r] != nullptr) {
            PyObject *role = key_str(*before_streams[r].key);
            ok = role != nullptr && PyList_Append(roles, role) == 0;
        }
    }
    ok = ok && put_dos(row, &at, decoded[0]);
    ok = ok && put_list(row, &at, decoded[1]);
    ok = ok && put_list(row, &at, decoded[2]);
    if (ok) {
        const Value &v = found[NTACL_INDEX];
        ok = put(row, &at,
                 has[NTACL_INDEX]
                     ? PyBytes_FromStringAndSize(value_buffer.data + v.offset,
                                                 v.length)
                     : none());
    }
    if (!ok) {
        Py_DECREF(row); /* the slots not filled are NULL, which it skips */
        return nullptr;
    }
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
    if (!configured()) {
        return NULL;
    }
    int dir_fd;
    long long device;
    if (!run_arguments("inventory_files", args[0], args[3], &dir_fd,
                       &device)) {
        return NULL;
    }
    const char *prefix = PyBytes_AS_STRING(args[1]);
    size_t prefix_len = static_cast<size_t>(PyBytes_GET_SIZE(args[1]));
    PyObject *names = args[2];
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
        bool ok = listable_name(name, len);
        struct stat st;
        size_t count = 0;
        if (ok) {
            Py_BEGIN_ALLOW_THREADS
            ok = read_file(dir_fd, name, device, &st, &count);
            Py_END_ALLOW_THREADS
        }
        PyObject *row;
        if (!ok) {
            row = Py_NewRef(Py_None);
        } else {
            PyObject *path = joined(prefix, prefix_len, name, len);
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
            trim_read_buffers();
            return NULL;
        }
    }
    trim_read_buffers();
    return out;
}

} // namespace dosxattr_fast
