/*
 * dosxattr_cli._fast: the per-file work of `dosxattr show` in C.
 *
 *   read(path, follow, reopen)
 *                       the wanted attributes of one file: one listing and
 *                       one call per value for the usual sizes, through one
 *                       descriptor of the file when it may be opened
 *   decode_all(blobs)   the decoded records of one file as dicts, each
 *                       record's form written by the walk of its layout
 *   listing(fd)         a directory's names, sorted, each with whether it
 *                       may be a directory
 *   json_entries(dir_fd, prefix, names, device, separator)
 *                       for the files of one directory, their JSON entries,
 *                       from the open to the text with no Python object in
 *                       between; the files that need wording (errors, names
 *                       that are not UTF-8) are left to the Python path
 *   json_entry(path, kind, blobs)
 *                       the same for one file whose blobs read() gave
 *   json_text(data, ascii)
 *                       compact JSON (as the fast encoders write it) with
 *                       the standard library's default separators, and,
 *                       with `ascii`, its escapes for everything outside
 *                       printable ASCII
 *   open_no_links(path, flags)
 *                       open() with no symbolic link followed
 *   die_with_parent()   a SIGTERM for this process when its parent ends (for
 *                       the workers of pool.py, without ctypes)
 *
 * configure() gives it the attribute names and the names of the words
 * the layouts hold as plain integers, once, from the modules that define
 * them.  Record bytes are untrusted: they reach only the codec, and every
 * failure is a record error.  decode_all and the JSON entries write each
 * record by the same walk of its layout (_fast_walk.h) into a sink
 * (_fast_sinks.h), so the two forms cannot drift apart; _fast.h lists
 * the files and their jobs.
 */
#include "_fast.h"

#include <signal.h>
#include <string.h>
#include <sys/prctl.h>

#include <iterator>

#include "ndr_xattr_layout.h"
#include "pymemtree.h"

namespace dosxattr_fast {

Config config;

namespace {

/* The layouts name the valid flags and the hash types (layout_names):
 * configure()'s tables of them are checked against those names, which
 * the tool reads back from a user's edits. */
BitTable valid_flags, hash_types;

/// 0 when `given` holds the layout's names and bits, in order; -1 with
/// ValueError when not.
int same_names(const BitTable &given, const struct ndr_bit_name *names,
               size_t n, const char *what)
{
    const BitTable *layout = layout_names(names, n);
    if (layout == nullptr) {
        return -1;
    }
    bool same = given.count == layout->count;
    for (size_t i = 0; same && i < n; i++) {
        same = given.entries[i].bit == layout->entries[i].bit &&
               PyUnicode_Compare(given.entries[i].name.str,
                                 layout->entries[i].name.str) == 0;
    }
    if (PyErr_Occurred()) {
        return -1;
    }
    if (!same) {
        PyErr_Format(PyExc_ValueError,
                     "configure(): the %s are not the layout's", what);
        return -1;
    }
    return 0;
}

int fill_table(PyObject *seq, BitTable *table)
{
    PyObject *fast = PySequence_Fast(seq, "a bit table must be a sequence");
    if (fast == NULL) {
        return -1;
    }
    Py_ssize_t n = PySequence_Fast_GET_SIZE(fast);
    auto *entries = static_cast<BitTable::Entry *>(
        PyMem_Calloc(n > 0 ? static_cast<size_t>(n) : 1,
                     sizeof(BitTable::Entry)));
    if (entries == NULL) {
        Py_DECREF(fast);
        PyErr_NoMemory();
        return -1;
    }
    Py_ssize_t i = 0;
    for (; i < n; i++) {
        PyObject *pair = PySequence_Fast_GET_ITEM(fast, i);
        PyObject *name, *bit;
        if (!PyTuple_Check(pair) ||
            !PyArg_ParseTuple(pair, "UO!", &name, &PyLong_Type, &bit)) {
            if (!PyErr_Occurred()) {
                PyErr_SetString(PyExc_TypeError,
                                "a bit table holds (name, bit) tuples");
            }
            break;
        }
        unsigned long long value = PyLong_AsUnsignedLongLong(bit);
        if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
            break;
        }
        Py_INCREF(name);
        entries[i].bit = value;
        entries[i].name.str = name;
    }
    Py_DECREF(fast);
    if (i < n) {
        for (Py_ssize_t j = 0; j < i; j++) {
            Py_DECREF(entries[j].name.str);
        }
        PyMem_Free(entries);
        return -1;
    }
    table->entries = entries;
    table->count = static_cast<size_t>(n);
    return 0;
}

int fs_name(PyObject *name, char **out, size_t *len)
{
    PyObject *bytes = PyUnicode_EncodeFSDefault(name);
    if (bytes == NULL) {
        return -1;
    }
    *len = static_cast<size_t>(PyBytes_GET_SIZE(bytes));
    *out = static_cast<char *>(PyMem_Malloc(*len + 1));
    if (*out == NULL) {
        Py_DECREF(bytes);
        PyErr_NoMemory();
        return -1;
    }
    memcpy(*out, PyBytes_AS_STRING(bytes), *len + 1);
    Py_DECREF(bytes);
    return 0;
}

/// The hash types' table from the (code, name) items of a dict.
int fill_hash_types(PyObject *items)
{
    Py_ssize_t n = PyList_GET_SIZE(items);
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *pair = PyList_GET_ITEM(items, i);
        PyObject *swapped = Py_BuildValue(
            "(OO)", PyTuple_GET_ITEM(pair, 1), PyTuple_GET_ITEM(pair, 0));
        if (swapped == NULL) {
            return -1;
        }
        PyList_SET_ITEM(items, i, swapped);
        Py_DECREF(pair);
    }
    return fill_table(items, &hash_types);
}

/// The JSON text of every configured name, once, so that an entry copies
/// them rather than escaping them again for every file.
int json_names()
{
    for (Name &n : config.names) {
        if (json_name(&n) < 0) {
            return -1;
        }
    }
    BitTable *tables[] = {&config.attrib,     &config.stream_flags,
                          &config.sd_control, &config.ace_types,
                          &config.ace_flags,  &config.access_mask};
    for (BitTable *table : tables) {
        for (size_t i = 0; i < table->count; i++) {
            if (json_name(&table->entries[i].name) < 0) {
                return -1;
            }
        }
    }
    return 0;
}

PyObject *configure_with(PyObject *args)
{
    PyObject *names, *prefix, *attrib, *valid, *stream, *control, *hashes,
        *ace_types, *ace_flags, *access_mask;
    if (!PyArg_ParseTuple(args, "O!UOOOOO!OOO:configure", &PyTuple_Type,
                          &names, &prefix, &attrib, &valid, &stream,
                          &control, &PyDict_Type, &hashes, &ace_types,
                          &ace_flags, &access_mask)) {
        return NULL;
    }
    if (config.ready) {
        PyErr_SetString(PyExc_RuntimeError, "configure() is called once");
        return NULL;
    }
    if (PyTuple_GET_SIZE(names) != static_cast<Py_ssize_t>(N_RECORDS)) {
        PyErr_Format(PyExc_TypeError,
                     "configure() takes the names of %zu records",
                     N_RECORDS);
        return NULL;
    }
    for (size_t i = 0; i < N_RECORDS; i++) {
        PyObject *name = PyTuple_GET_ITEM(names, i);
        if (!PyUnicode_Check(name)) {
            PyErr_SetString(PyExc_TypeError,
                            "configure(): the record names are str");
            return NULL;
        }
    }
    for (size_t i = 0; i < N_RECORDS; i++) {
        if (fs_name(PyTuple_GET_ITEM(names, i), &config.exact[i],
                    &config.exact_len[i]) < 0) {
            return NULL;
        }
    }
    PyObject *hash_items = PyDict_Items(hashes);
    int filled = hash_items == NULL ? -1 : fill_hash_types(hash_items);
    Py_XDECREF(hash_items);
    if (filled < 0 ||
        fs_name(prefix, &config.prefix_bytes, &config.prefix_len) < 0 ||
        fill_table(attrib, &config.attrib) < 0 ||
        fill_table(valid, &valid_flags) < 0 ||
        fill_table(stream, &config.stream_flags) < 0 ||
        fill_table(control, &config.sd_control) < 0 ||
        fill_table(ace_types, &config.ace_types) < 0 ||
        fill_table(ace_flags, &config.ace_flags) < 0 ||
        fill_table(access_mask, &config.access_mask) < 0 ||
        same_names(valid_flags, ndr_xattr_names::dosinfo_valid_flags,
                   std::size(ndr_xattr_names::dosinfo_valid_flags),
                   "valid flags") < 0 ||
        same_names(hash_types, ndr_xattr_names::sd_hash_types,
                   std::size(ndr_xattr_names::sd_hash_types),
                   "hash types") < 0) {
        return NULL;
    }
    for (size_t i = 0; i < N_RECORDS; i++) {
        config.names[i].str = Py_NewRef(PyTuple_GET_ITEM(names, i));
    }
    config.prefix = Py_NewRef(prefix);
    if (json_names() < 0) {
        return NULL;
    }
    config.ready = true;
    Py_RETURN_NONE;
}

/// configure_with(), refused while a call runs: a table's iterator runs
/// Python code, which may call it again (or let another thread do so).
PyObject *py_configure(PyObject *, PyObject *args)
{
    static bool running = false;
    if (running) {
        PyErr_SetString(PyExc_RuntimeError, "configure() is running");
        return NULL;
    }
    running = true;
    PyObject *result = configure_with(args);
    running = false;
    return result;
}

} // namespace

bool configured()
{
    if (!config.ready) {
        PyErr_SetString(PyExc_RuntimeError, "configure() was not called");
    }
    return config.ready;
}

namespace {

/// A METH_FASTCALL function in a method table.
#define FASTCALL(f)                                                            \
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f)),       \
        METH_FASTCALL

/// die_with_parent() -> None: SIGTERM when the parent (the thread that
/// forked this process) ends.  The caller checks getppid() afterwards: the
/// parent may have ended before the request.
PyObject *py_die_with_parent(PyObject *, PyObject *)
{
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) {
        return PyErr_SetFromErrno(PyExc_OSError);
    }
    Py_RETURN_NONE;
}

PyMethodDef methods[] = {
    {"configure", py_configure, METH_VARARGS,
     "configure(names, stream_prefix, attrib_bits, valid_flags, "
     "stream_flags, sd_control, hash_types, ace_types, ace_flags, "
     "access_mask)\n"
     "The attribute names (DOSATTRIB, DosAttrib, DosEAs, DosStreams, "
     "NTACL), the prefix of the streams' data and the name tables; once."},
    {"read", FASTCALL(py_read),
     "read(path, follow) -> (blobs, [(name, errno)])\n"
     "The bytes of the record and stream attributes of one file."},
    {"decode_all", py_decode_all, METH_O,
     "decode_all(blobs) -> (entry, [(name, text, ndr_code)])\n"
     "The decoded records of one file, by the walk of their layouts."},
    {"json_entries", FASTCALL(py_json_entries),
     "json_entries(dir_fd, prefix, names, device, separator) -> list\n"
     "The JSON entries of files of one directory, joined; the indexes of "
     "the names to do on the Python path."},
    {"listing", py_listing, METH_O,
     "listing(fd) -> [(name, may be a directory)]\n"
     "The entries of a directory in byte order of names."},
    {"inventory_files", FASTCALL(py_inventory_files),
     "inventory_files(dir_fd, prefix, names, device) -> list\n"
     "The paths, stat fields and decoded records of files of one "
     "directory; the "
     "indexes of the names to do on the Python path."},
    {"json_entry", FASTCALL(py_json_entry),
     "json_entry(path, kind, blobs) -> str or None\n"
     "The JSON entry of a file from the blobs read() gave, or None."},
    {"json_text", FASTCALL(py_json_text),
     "json_text(data, ascii) -> str\n"
     "Compact JSON bytes with the standard library's default separators."},
    {"open_no_links", FASTCALL(py_open_no_links),
     "open_no_links(path, flags) -> fd\n"
     "open() with no symbolic link followed in any part of the path."},
    {"restore_lines", FASTCALL(py_restore_lines),
     "restore_lines(lines, start, base_fd, prefix) -> int\n"
     "Writes the backup lines from `start` on that are in the common form, "
     "below `prefix` at the directory `base_fd` (a long batch by several "
     "threads); the index of the first line left to the Python path."},
    {"attribute", FASTCALL(py_attribute),
     "attribute(fd, name, own=False) -> bytes or None\n"
     "One attribute of a handle (own: of a descriptor, through it), None "
     "when it has none of that name."},
    {"die_with_parent", py_die_with_parent, METH_NOARGS,
     "die_with_parent()\n"
     "A SIGTERM for this process when its parent ends."},
    {NULL, NULL, 0, NULL},
};

PyModuleDef module = {
    PyModuleDef_HEAD_INIT, "dosxattr_cli._fast",
    "The per-file work of dosxattr show, in C.", -1, methods,
    NULL, NULL, NULL, NULL,
};

} // namespace

} // namespace dosxattr_fast

PyMODINIT_FUNC PyInit__fast(void)
{
    if (pymemtree_import() < 0) {
        return NULL;
    }
    return PyModule_Create(&dosxattr_fast::module);
}
