/*
 * The directory entries writer: json_entries() from the open of each file
 * of a directory to the JSON text of its entry, and json_entry() for the
 * blobs read() gave, with no Python object in between.  The files whose
 * entry needs wording (errors, names that are not UTF-8) are left to the
 * Python path.
 */
#include "_fast.h"

#include <limits.h>
#include <string.h>

#include "_fast_sinks.h"

namespace dosxattr_fast {

const char *type_name(mode_t mode)
{
    if (S_ISREG(mode)) {
        return "file";
    }
    if (S_ISDIR(mode)) {
        return "directory";
    }
    if (S_ISLNK(mode)) {
        return "symlink";
    }
    if (S_ISFIFO(mode)) {
        return "fifo";
    }
    if (S_ISSOCK(mode)) {
        return "socket";
    }
    if (S_ISCHR(mode) || S_ISBLK(mode)) {
        return "device";
    }
    return "unknown";
}

int known_index(const char *name)
{
    for (size_t j = 0; j < N_RECORDS; j++) {
        if (strcmp(name, config.exact[j]) == 0) {
            return static_cast<int>(j);
        }
    }
    return -1;
}

namespace {

/// One attribute of a file, as write_entry goes through them.
struct Attr {
    const char *name;  /* its bytes, NUL-terminated */
    const uint8_t *data;
    size_t length;
};


/// Whether a name is that of one of the streams' data.
bool stream_data(const char *name)
{
    return strncmp(name, config.prefix_bytes, config.prefix_len) == 0;
}

/// The attributes that read_values() left, in listing order.
struct Listed {
    size_t count;

    template <class F> bool each(F f) const
    {
        for (size_t i = 0; i < count; i++) {
            Value v = value_at(i);
            if (v.length < 0) {
                continue;  /* gone since the listing */
            }
            const char *name = list_buffer.data + v.name;
            Attr a = {name,
                      reinterpret_cast<const uint8_t *>(value_buffer.data +
                                                        v.offset),
                      static_cast<size_t>(v.length)};
            if (!f(a)) {
                return false;
            }
        }
        return true;
    }
};

/// The attributes of a blobs dict (name to bytes) as read() gives it, each
/// name in the bytes that the filesystem encoding makes of it.  `items` is
/// the dict's items, a list of the caller's own: the encoding may run
/// Python code (a codec), which may change the dict, but the bytes an
/// Attr points into stay held.
struct Blobs {
    PyObject *items;

    template <class F> bool each(F f) const
    {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items); i++) {
            PyObject *pair = PyList_GET_ITEM(items, i);
            PyObject *name = PyTuple_GET_ITEM(pair, 0);
            PyObject *value = PyTuple_GET_ITEM(pair, 1);
            if (!PyUnicode_Check(name) || !PyBytes_Check(value)) {
                return false;
            }
            PyObject *bytes = PyUnicode_EncodeFSDefault(name);
            if (bytes == NULL) {
                PyErr_Clear();
                return false;
            }
            const char *raw = PyBytes_AS_STRING(bytes);
            Attr a = {raw,
                      reinterpret_cast<const uint8_t *>(
                          PyBytes_AS_STRING(value)),
                      static_cast<size_t>(PyBytes_GET_SIZE(value))};
            /* A name with a NUL inside is none the listing gives. */
            bool ok = strlen(raw) ==
                          static_cast<size_t>(PyBytes_GET_SIZE(bytes)) &&
                      f(a);
            Py_DECREF(bytes);
            if (!ok) {
                return false;
            }
        }
        return true;
    }
};

/// The last NT ACL of a thread and its JSON: the files of a share hold few
/// distinct ones (most are inherited), whose ACEs make the longest text.
struct LastRecord {
    Buffer bytes, json;
    size_t length = 0, json_length = 0;
    bool valid = false;
};
thread_local LastRecord last_ntacl;

/// decode_record, the text of the same bytes as last time copied.
bool decode_cached(JsonSink &s, size_t index, const Attr &a)
{
    LastRecord &last = last_ntacl;
    if (last.valid && last.length == a.length &&
        (a.length == 0 || memcmp(last.bytes.data, a.data, a.length) == 0)) {
        s.json(last.json.data, last.json_length);
        return true;
    }
    last.valid = false;
    size_t used = 0;
    JsonSink text(last.json, &used);
    Failure why;
    if (!decode_record(text, index, a.data, a.length, &why) || !text.ok()) {
        return false;
    }
    if (a.length > 0 && !last.bytes.reserve(a.length)) {
        s.json(last.json.data, used);
        return true;
    }
    if (a.length > 0) {
        memcpy(last.bytes.data, a.data, a.length);
    }
    last.length = a.length;
    last.json_length = used;
    last.valid = true;
    s.json(last.json.data, used);
    return true;
}

/// Writes the slot's record from the attributes found, None when there is
/// none: false when it does not decode (the Python path words the error).
bool write_slot(JsonSink &s, const Slot &slot,
                const Attr *const found[N_RECORDS], bool cached = false)
{
    s.key(*slot.key);
    for (int i = 0; i < 2 && slot.records[i] >= 0; i++) {
        size_t index = static_cast<size_t>(slot.records[i]);
        const Attr *a = found[index];
        if (a == nullptr) {
            continue;
        }
        if (cached) {
            return decode_cached(s, index, *a);
        }
        Failure why;
        return decode_record(s, index, a->data, a->length, &why);
    }
    s.none();
    return true;
}

/// One file's entry as render.json_entry writes it, from its attributes:
/// false when the Python path is to write it (a name that is not UTF-8, a
/// record that does not decode).
template <class Source>
bool write_entry(JsonSink &s, const char *path, size_t path_len,
                 const char *kind, const Source &attributes)
{
    s.open();
    s.key(key<"path">);
    s.utf8(path, path_len);
    s.key(key<"type">);
    s.utf8(kind, strlen(kind));
    /* The records in the order of decode_all, whatever the listing's;
     * the attributes stay where the source keeps them meanwhile. */
    Attr known[N_RECORDS]; /* their data: a name need not outlive its call */
    const Attr *found[N_RECORDS] = {};
    attributes.each([&](const Attr &a) {
        int j = known_index(a.name);
        if (j >= 0) {
            known[j] = a;
            found[j] = &known[j];
        }
        return true;
    });
    for (const Slot &slot : before_streams) {
        if (!write_slot(s, slot, found)) {
            return false;
        }
    }
    s.key(key<"stream_data">);
    s.open_list();
    bool read = attributes.each([&](const Attr &a) {
        if (!stream_data(a.name)) {
            return true;
        }
        s.open();
        s.key(key<"attribute">);
        s.utf8(a.name, strlen(a.name));
        s.key(key<"size">);
        s.u(a.length);
        s.close();
        return s.ok();
    });
    if (!read) {
        return false;
    }
    s.close();
    if (!write_slot(s, after_streams, found, true)) {
        return false;
    }
    s.close();
    return s.ok();
}

/// The entries being put together, kept between calls of a thread: the
/// GIL is let go while a file is read, and no Python code runs while they
/// are in use.
thread_local Buffer entries_buffer, path_buffer;

/// Appends entries_buffer[0..*used) to `out` as one bytes object (ASCII,
/// for the output's bytes), and empties it.
int flush_entries(PyObject *out, size_t *used)
{
    if (*used == 0) {
        return 0;
    }
    PyObject *text = PyBytes_FromStringAndSize(
        entries_buffer.data, static_cast<Py_ssize_t>(*used));
    if (text == NULL) {
        return -1;
    }
    *used = 0;
    int status = PyList_Append(out, text);
    Py_DECREF(text);
    return status;
}

} // namespace

/// json_entries(dir_fd, prefix, names, device, separator) -> list: the
/// JSON entries of the files `names` (bytes) of the directory whose
/// listing handle is `dir_fd` and whose path is `prefix`, in order: each
/// bytes object holds the entries of consecutive files (ASCII), `separator`
/// between them; each int i stands for names[i], a file to do on the
/// Python path, which words what is not plain (see read_file and
/// write_entry).
/// `device`, when not None, is the filesystem to stay on.
PyObject *py_json_entries(PyObject *, PyObject *const *args,
                          Py_ssize_t nargs)
{
    if (nargs != 5 || !PyLong_Check(args[0]) || !PyBytes_Check(args[1]) ||
        !PyList_Check(args[2]) || !PyUnicode_Check(args[4]) ||
        (args[3] != Py_None && !PyLong_Check(args[3]))) {
        PyErr_SetString(PyExc_TypeError,
                        "json_entries() takes a handle, a path, a list of "
                        "names, a device or None and a separator");
        return NULL;
    }
    if (!configured()) {
        return NULL;
    }
    int dir_fd;
    long long device;
    if (!run_arguments("json_entries", args[0], args[3], &dir_fd, &device)) {
        return NULL;
    }
    Py_ssize_t sep_len;
    const char *separator = PyUnicode_AsUTF8AndSize(args[4], &sep_len);
    if (separator == NULL) {
        return NULL;
    }
    if (!PyUnicode_IS_ASCII(args[4])) {
        PyErr_SetString(PyExc_ValueError,
                        "json_entries(): the separator is ASCII");
        return NULL;
    }
    const char *prefix = PyBytes_AS_STRING(args[1]);
    size_t prefix_len = static_cast<size_t>(PyBytes_GET_SIZE(args[1]));
    bool slash = prefix_len > 0 && prefix[prefix_len - 1] == '/';
    PyObject *names = args[2];
    PyObject *out = PyList_New(0);
    if (out == NULL) {
        return NULL;
    }
    size_t used = 0;
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(names); k++) {
        /* Held while the GIL is let go: another thread may replace
         * names[k] meanwhile. */
        PyObject *item = Py_NewRef(PyList_GET_ITEM(names, k));
        if (!PyBytes_Check(item)) {
            PyErr_SetString(PyExc_TypeError,
                            "json_entries(): names are bytes");
            Py_DECREF(item);
            Py_DECREF(out);
            return NULL;
        }
        const char *name = PyBytes_AS_STRING(item);
        size_t len = static_cast<size_t>(PyBytes_GET_SIZE(item));
        size_t path_len = prefix_len + !slash + len;
        bool ok = listable_name(name, len) && path_len >= prefix_len &&
                  path_buffer.reserve(path_len + 1);
        if (ok) {
            char *path = path_buffer.data;
            memcpy(path, prefix, prefix_len);
            if (!slash) {
                path[prefix_len] = '/';
            }
            memcpy(path + prefix_len + !slash, name, len + 1);
            struct stat st;
            size_t count = 0;
            Py_BEGIN_ALLOW_THREADS
            ok = read_file(dir_fd, name, device, &st, &count);
            Py_END_ALLOW_THREADS
            if (ok) {
                size_t mark = used;
                JsonSink s(entries_buffer, &used);
                if (used > 0) {
                    s.verbatim(separator, static_cast<size_t>(sep_len));
                }
                ok = write_entry(s, path, path_len, type_name(st.st_mode),
                                 Listed{count});
                if (!ok) {
                    used = mark;
                }
            }
        }
        if (!ok) {
            PyObject *index = PyLong_FromSsize_t(k);
            int status = index == NULL || flush_entries(out, &used) < 0
                             ? -1
                             : PyList_Append(out, index);
            Py_XDECREF(index);
            if (status < 0) {
                Py_DECREF(item);
                Py_DECREF(out);
                return NULL;
            }
        }
        Py_DECREF(item);
    }
    if (flush_entries(out, &used) < 0) {
        Py_CLEAR(out);
    }
    trim_read_buffers();
    entries_buffer.trim();
    path_buffer.trim();
    last_ntacl.bytes.trim();
    last_ntacl.json.trim();
    if (last_ntacl.bytes.data == nullptr || last_ntacl.json.data == nullptr) {
        last_ntacl.valid = false;
    }
    return out;
}

/// json_entry(path, kind, blobs) -> str or None: what render.json_entry
/// writes of a file that had no error, from the blobs that read() gave;
/// None when the Python path is to write it (see write_entry).
PyObject *py_json_entry(PyObject *, PyObject *const *args, Py_ssize_t nargs)
{
    if (nargs != 3 || !PyBytes_Check(args[0]) || !PyUnicode_Check(args[1]) ||
        !PyDict_Check(args[2])) {
        PyErr_SetString(PyExc_TypeError,
                        "json_entry() takes a path, a type and a dict");
        return NULL;
    }
    if (!configured()) {
        return NULL;
    }
    const char *kind = PyUnicode_AsUTF8(args[1]);
    if (kind == NULL) {
        return NULL;
    }
    PyObject *items = PyDict_Items(args[2]);
    if (items == NULL) {
        return NULL;
    }
    /* The call's own: Python code may run while it is written (see
     * Blobs), and call this again. */
    Buffer out;
    size_t used = 0;
    JsonSink s(out, &used);
    bool ok = write_entry(s, PyBytes_AS_STRING(args[0]),
                          static_cast<size_t>(PyBytes_GET_SIZE(args[0])),
                          kind, Blobs{items});
    Py_DECREF(items);
    PyObject *text = NULL;
    if (!ok) {
        text = Py_NewRef(Py_None);
    } else if ((text = PyUnicode_New(static_cast<Py_ssize_t>(used), 127)) !=
               NULL) {
        memcpy(PyUnicode_1BYTE_DATA(text), out.data, used);
    }
    return text;
}

} // namespace dosxattr_fast
