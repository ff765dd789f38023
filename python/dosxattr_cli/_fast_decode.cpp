/*
 * The records by attribute: each pulled by its codec and written by the
 * layout walk (_fast_walk.h) into a sink; decode_all() and its dicts; the
 * names of the layouts' bit and value tables.
 */
#include "_fast.h"

#include <string.h>

#include "_fast_walk.h"

namespace dosxattr_fast {

int json_name(Name *n)
{
    Buffer text;
    size_t used = 0;
    JsonSink s(text, &used);
    s.str(n->str);
    if (!s.ok()) {
        PyErr_SetString(PyExc_ValueError,
                        "configure(): a name without a UTF-8 form");
        return -1;
    }
    n->json = static_cast<char *>(PyMem_Malloc(used));
    if (n->json == nullptr) {
        PyErr_NoMemory();
        return -1;
    }
    memcpy(n->json, text.data, used);
    n->json_len = used;
    return 0;
}

namespace {

/// The tables layout_names() made, kept for the life of the process.
struct LayoutTable {
    const struct ndr_bit_name *names;
    BitTable table;
    LayoutTable *next;
};
LayoutTable *layout_tables = nullptr;

/// Where the names of a table differ: after the last "_" of the prefix
/// they all share, but never the whole of one.
size_t shared_prefix(const struct ndr_bit_name *names, size_t n)
{
    if (n == 0) {
        return 0;
    }
    size_t common = strlen(names[0].name);
    for (size_t i = 1; i < n; i++) {
        size_t j = 0;
        while (j < common && names[i].name[j] == names[0].name[j]) {
            j++;
        }
        common = j;
    }
    while (common > 0 && names[0].name[common - 1] != '_') {
        common--;
    }
    for (size_t i = 0; i < n; i++) {
        if (names[i].name[common] == '\0') {
            return 0;
        }
    }
    return common;
}

} // namespace

const BitTable *layout_names(const struct ndr_bit_name *names, size_t n)
{
    for (LayoutTable *t = layout_tables; t != nullptr; t = t->next) {
        if (t->names == names) {
            return &t->table;
        }
    }
    auto *t = static_cast<LayoutTable *>(PyMem_Calloc(1, sizeof(LayoutTable)));
    auto *entries = static_cast<BitTable::Entry *>(
        PyMem_Calloc(n > 0 ? n : 1, sizeof(BitTable::Entry)));
    if (t == nullptr || entries == nullptr) {
        PyMem_Free(t);
        PyMem_Free(entries);
        PyErr_NoMemory();
        return nullptr;
    }
    size_t cut = shared_prefix(names, n);
    for (size_t i = 0; i < n; i++) {
        entries[i].bit = names[i].mask;
        Name &name = entries[i].name;
        if ((name.str = PyUnicode_FromString(names[i].name + cut)) ==
                nullptr ||
            json_name(&name) < 0) {
            for (size_t j = 0; j <= i; j++) {
                Py_XDECREF(entries[j].name.str);
                PyMem_Free(entries[j].name.json);
            }
            PyMem_Free(entries);
            PyMem_Free(t);
            return nullptr;
        }
    }
    *t = {names, {entries, n}, layout_tables};
    layout_tables = t;
    return &t->table;
}

namespace {

/// Pulls record R from bytes[0..n) and writes its form.
template <class R, class S>
bool decode_as(S &s, const Name &attribute, const uint8_t *bytes, size_t n,
               Failure *why)
{
    DATA_BLOB blob = {const_cast<uint8_t *>(bytes), n};
    void *ctx = memtree_new(NULL, "dosxattr_cli._fast: decode");
    if (ctx == NULL) {
        why->code = NDR_ERR_ALLOC;
        return false;
    }
    R r = {};
    enum ndr_err_code code =
        ndr_pull_struct_blob_all(&blob, ctx, &r, ndr_layout::pull_record<R>);
    bool done;
    if (code != NDR_ERR_SUCCESS) {
        why->code = code;
        done = false;
    } else {
        done = write_record(s, attribute, r, why);
    }
    memtree_free(ctx, "dosxattr_cli._fast: decoded");
    return done;
}

template <class S, size_t... I>
bool decode_at(S &s, size_t index, const uint8_t *bytes, size_t n,
               Failure *why, std::index_sequence<I...>)
{
    bool done = false;
    (void)((index == I &&
            (done = decode_as<std::tuple_element_t<I, Records>>(
                 s, config.names[I], bytes, n, why),
             true)) ||
           ...);
    return done;
}

} // namespace

bool decode_record(DictSink &s, size_t index, const uint8_t *bytes,
                   size_t n, Failure *why)
{
    return decode_at(s, index, bytes, n, why,
                     std::make_index_sequence<N_RECORDS>());
}

bool decode_record(JsonSink &s, size_t index, const uint8_t *bytes,
                   size_t n, Failure *why)
{
    return decode_at(s, index, bytes, n, why,
                     std::make_index_sequence<N_RECORDS>());
}

bool decode_record(ColumnSink &s, size_t index, const uint8_t *bytes,
                   size_t n, Failure *why)
{
    return decode_at(s, index, bytes, n, why,
                     std::make_index_sequence<N_RECORDS>());
}

namespace {

/// dict[key] = value, taking the reference to value (NULL: a failure).
int put(PyObject *dict, KeySlot &key, PyObject *value)
{
    PyObject *k = value == NULL ? NULL : key_str(key);
    int status = k == NULL ? -1 : PyDict_SetItem(dict, k, value);
    Py_XDECREF(value);
    return status;
}

/// "Type: message" of the exception that is set, which is cleared; NULL
/// when even that cannot be made.
PyObject *exception_text()
{
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    PyObject *text = NULL;
    if (type != NULL) {
        PyObject *type_name = PyType_GetName(reinterpret_cast<PyTypeObject *>(
            PyExceptionInstance_Check(value) ? reinterpret_cast<PyObject *>(
                                                   Py_TYPE(value))
                                             : type));
        PyObject *message = type_name == NULL ? NULL
                            : value != NULL   ? PyObject_Str(value)
                                              : PyUnicode_FromString("");
        if (message != NULL) {
            text = PyUnicode_FromFormat("%U: %U", type_name, message);
        }
        Py_XDECREF(type_name);
        Py_XDECREF(message);
    }
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    return text;
}

/// {"attribute": name, "error": text, "ndr_code": code or None} into
/// `entry` and (name, text, code or None) onto `errors`; takes `text`.
int put_error(PyObject *entry, KeySlot &key, PyObject *name, int ndr_code,
              PyObject *text, PyObject *errors)
{
    PyObject *code = NULL;
    if (ndr_code >= 0) {
        Py_XDECREF(text);
        text = PyUnicode_FromFormat(
            "NDR error %d: %s", ndr_code,
            ndr_map_error2string(static_cast<enum ndr_err_code>(ndr_code)));
        code = text == NULL ? NULL : PyLong_FromLong(ndr_code);
    } else if (text != NULL) {
        code = Py_NewRef(Py_None);
    }
    int status = -1;
    if (code != NULL) {
        PyObject *rec = PyDict_New();
        PyObject *triple =
            rec == NULL ? NULL : Py_BuildValue("(OOO)", name, text, code);
        if (triple != NULL &&
            put(rec, dosxattr_fast::key<"attribute">, Py_NewRef(name)) ==
                0 &&
            put(rec, dosxattr_fast::key<"error">, Py_NewRef(text)) == 0 &&
            put(rec, dosxattr_fast::key<"ndr_code">, Py_NewRef(code)) == 0 &&
            put(entry, key, Py_NewRef(rec)) == 0 &&
            PyList_Append(errors, triple) == 0) {
            status = 0;
        }
        Py_XDECREF(rec);
        Py_XDECREF(triple);
    }
    Py_XDECREF(text);
    Py_XDECREF(code);
    return status;
}

/// Decodes record `index` into entry[key], or its error: 0, or -1 with an
/// exception set (this process failed, not the record).
int decode_into(PyObject *entry, KeySlot &key, size_t index, PyObject *data,
                PyObject *errors)
{
    PyObject *name = config.names[index].str;
    Py_buffer view;
    if (PyObject_GetBuffer(data, &view, PyBUF_SIMPLE) < 0) {
        /* as the codec's refusal would be */
        return put_error(entry, key, name, -1, exception_text(), errors);
    }
    Failure why;
    DictSink s;
    bool decoded = decode_record(s, index,
                                 static_cast<const uint8_t *>(view.buf),
                                 static_cast<size_t>(view.len), &why);
    PyBuffer_Release(&view);
    if (decoded && s.ok()) {
        return put(entry, key, s.take());
    }
    PyObject *text;
    if (why.code >= 0) {
        text = NULL;
    } else if (why.text[0] != '\0') {
        text = PyUnicode_FromString(why.text);
    } else {
        /* A text that is not UTF-8, say; no memory for the message
         * itself fails the call. */
        if ((text = exception_text()) == NULL) {
            return -1;
        }
    }
    return put_error(entry, key, name, why.code, text, errors);
}

bool has_prefix(PyObject *name)
{
    Py_ssize_t n = PyUnicode_GET_LENGTH(config.prefix);
    if (PyUnicode_GET_LENGTH(name) < n) {
        return false;
    }
    return PyUnicode_Tailmatch(name, config.prefix, 0, n, -1) == 1;
}

/// decode_into() for the slot's first attribute among `blobs`.
int decode_slot(PyObject *entry, const Slot &slot, PyObject *blobs,
                PyObject *errors)
{
    for (int i = 0; i < 2 && slot.records[i] >= 0; i++) {
        size_t index = static_cast<size_t>(slot.records[i]);
        PyObject *data =
            PyDict_GetItemWithError(blobs, config.names[index].str);
        if (data != NULL) {
            Py_INCREF(data);  /* a key's __eq__ may have changed blobs */
            int status = decode_into(entry, *slot.key, index, data, errors);
            Py_DECREF(data);
            return status;
        }
        if (PyErr_Occurred()) {
            return -1;
        }
    }
    return 0;
}

} // namespace

/// decode_all(blobs) -> (entry, errors): the records among `blobs`
/// (attribute name to bytes) keyed by role, and (attribute, error text,
/// NDR code or None) of each that failed.
PyObject *py_decode_all(PyObject *, PyObject *blobs)
{
    if (!configured()) {
        return NULL;
    }
    if (!PyDict_Check(blobs)) {
        PyErr_SetString(PyExc_TypeError, "decode_all() takes a dict");
        return NULL;
    }
    PyObject *entry = PyDict_New();
    PyObject *errors = entry == NULL ? NULL : PyList_New(0);
    PyObject *stream_data = NULL;
    if (errors == NULL) {
        goto fail;
    }
    for (const Slot &slot : before_streams) {
        if (decode_slot(entry, slot, blobs, errors) < 0) {
            goto fail;
        }
    }
    {
        Py_ssize_t pos = 0;
        PyObject *name, *value;
        while (PyDict_Next(blobs, &pos, &name, &value)) {
            if (!PyUnicode_Check(name) || !has_prefix(name)) {
                continue;
            }
            if (stream_data == NULL && (stream_data = PyList_New(0)) == NULL) {
                goto fail;
            }
            /* __len__ may run Python code, which may change blobs and free
             * what it held: the name is ours until it is stored. */
            Py_ssize_t known = PyDict_GET_SIZE(blobs);
            Py_INCREF(name);
            Py_INCREF(value);
            Py_ssize_t size = PyObject_Length(value);
            Py_DECREF(value);
            if (size >= 0 && PyDict_GET_SIZE(blobs) != known) {
                PyErr_SetString(PyExc_RuntimeError,
                                "dictionary changed size during iteration");
                size = -1;
            }
            PyObject *item = size < 0 ? NULL : PyDict_New();
            bool stored =
                item != NULL &&
                put(item, key<"attribute">, Py_NewRef(name)) == 0 &&
                put(item, key<"size">, PyLong_FromSsize_t(size)) == 0 &&
                PyList_Append(stream_data, item) == 0;
            Py_DECREF(name);
            Py_XDECREF(item);
            if (!stored) {
                goto fail;
            }
        }
    }
    if (stream_data != NULL &&
        put(entry, key<"stream_data">, Py_NewRef(stream_data)) < 0) {
        goto fail;
    }
    if (decode_slot(entry, after_streams, blobs, errors) < 0) {
        goto fail;
    }
    Py_XDECREF(stream_data);
    {
        PyObject *result = PyTuple_Pack(2, entry, errors);
        Py_DECREF(entry);
        Py_DECREF(errors);
        return result;
    }
fail:
    Py_XDECREF(entry);
    Py_XDECREF(errors);
    Py_XDECREF(stream_data);
    return NULL;
}

} // namespace dosxattr_fast
