/*
 * dosxattr_cli._fast: the per-file work of `dosxattr show` in C.
 *
 *   read(path, follow, reopen)
 *                       the wanted attributes of one file: one listing and
 *                       one call per value for the usual sizes, through one
 *                       descriptor of the file when it may be opened
 *   decode_all(blobs)   what records.decode_all gives, the same dicts in the
 *                       same key order, built from the codec's structures
 *                       without a record object or a per-field Python call
 *   listing(fd)         a directory's names, sorted, each with whether it
 *                       may be a directory
 *   json_entries(dir_fd, prefix, names, device, separator)
 *                       for the files of one directory, what render.json_entry
 *                       would write of them, from the open to the text with
 *                       no Python object in between; the files that need
 *                       wording (errors, names that are not UTF-8) are left
 *                       to the Python path
 *   json_entry(path, kind, blobs)
 *                       the same for one file whose blobs read() gave
 *   json_text(data, ascii)
 *                       compact JSON (as the fast encoders write it) with
 *                       the standard library's default separators, and,
 *                       with `ascii`, its escapes for everything outside
 *                       printable ASCII
 *   die_with_parent()   a SIGTERM for this process when its parent ends (for
 *                       the workers of pool.py, without ctypes)
 *
 * configure() gives it the attribute names and the bit and code names once,
 * from the modules that define them.  Record bytes are untrusted: they reach
 * only the codec, and every failure is a record error, as in records.py.
 * Both decode_all and json_entries write the decoded records through the
 * same templates (see the sinks), so the two forms cannot drift apart.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <type_traits>

#include "ndr.h"
#include "ndr_xattr.h"
#include "pymemtree.h"
#include "sddl.h"

namespace {

/* ------------------------------------------------------------ names */

/// The keys of the decoded forms, by number: interned str for the dicts,
/// their text for JSON.
#define KEYS(X) X(attribute) X(version) X(attrib_hex) X(info) X(valid_flags) \
    X(valid_flags_names) X(attrib) X(attrib_names) X(ea_size) X(size) \
    X(alloc_size) X(create_time) X(create_time_utc) X(change_time) \
    X(change_time_utc) X(flags) X(write_time) X(write_time_utc) X(name) \
    X(itime) X(itime_utc) X(num_eas) X(eas) X(text) X(hex) X(num_streams) \
    X(streams) X(flags_names) X(revision) X(type) X(type_names) X(sddl) \
    X(sddl_error) X(descriptor) X(hash_type) X(hash_type_name) X(hash) \
    X(description) X(time) X(time_utc) X(sys_acl_hash) X(error) X(ndr_code) \
    X(dos) X(ntacl) X(stream_data) X(path)

enum class Key : uint8_t {
#define KEY(k) k,
    KEYS(KEY)
#undef KEY
};

constexpr const char *key_names[] = {
#define KEY(k) #k,
    KEYS(KEY)
#undef KEY
};

PyObject *key_objects[std::size(key_names)];

PyObject *key_object(Key k)
{
    return key_objects[static_cast<size_t>(k)];
}

int make_keys()
{
    for (size_t i = 0; i < std::size(key_names); i++) {
        if ((key_objects[i] = PyUnicode_InternFromString(key_names[i])) ==
            NULL) {
            return -1;
        }
    }
    return 0;
}

/// A name the decoded forms hold: its str, and its JSON text (quoted and
/// escaped once, at configure()).
struct Name {
    PyObject *str = nullptr;
    char *json = nullptr;
    size_t json_len = 0;
};

/// (bit, name) pairs in value order, as records.named_constants gives them.
struct BitTable {
    struct Entry {
        unsigned long long bit;
        Name name;
    };
    Entry *entries = nullptr;
    size_t count = 0;
};

struct Config {
    bool ready = false;
    PyObject *dos_zq = nullptr;  /* user.DOSATTRIB */
    PyObject *dos = nullptr;     /* user.DosAttrib */
    PyObject *eas = nullptr;
    PyObject *streams = nullptr;
    PyObject *ntacl = nullptr;
    PyObject *prefix = nullptr;  /* of the streams' data attributes */
    /* The record names above, in Config::exact's order. */
    Name names[5];
    /* The hash types: code and name. */
    BitTable attrib, valid_flags, stream_flags, sd_control, hash_types;
    /* The attribute names as bytes, for the listing. */
    char *exact[5] = {};
    size_t exact_len[5] = {};
    char *prefix_bytes = nullptr;
    size_t prefix_len = 0;
} config;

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
    return fill_table(items, &config.hash_types);
}

int json_names();

PyObject *configure_with(PyObject *args)
{
    PyObject *names, *prefix, *attrib, *valid, *stream, *control, *hashes;
    if (!PyArg_ParseTuple(args, "O!UOOOOO!:configure", &PyTuple_Type, &names,
                          &prefix, &attrib, &valid, &stream, &control,
                          &PyDict_Type, &hashes)) {
        return NULL;
    }
    if (config.ready) {
        PyErr_SetString(PyExc_RuntimeError, "configure() is called once");
        return NULL;
    }
    PyObject *dos_zq, *dos, *eas, *streams, *ntacl;
    if (!PyArg_ParseTuple(names, "UUUUU:configure", &dos_zq, &dos, &eas,
                          &streams, &ntacl)) {
        return NULL;
    }
    PyObject *all[5] = {dos_zq, dos, eas, streams, ntacl};
    for (int i = 0; i < 5; i++) {
        if (fs_name(all[i], &config.exact[i], &config.exact_len[i]) < 0) {
            return NULL;
        }
    }
    PyObject *hash_items = PyDict_Items(hashes);
    int filled = hash_items == NULL ? -1 : fill_hash_types(hash_items);
    Py_XDECREF(hash_items);
    if (filled < 0 ||
        fs_name(prefix, &config.prefix_bytes, &config.prefix_len) < 0 ||
        fill_table(attrib, &config.attrib) < 0 ||
        fill_table(valid, &config.valid_flags) < 0 ||
        fill_table(stream, &config.stream_flags) < 0 ||
        fill_table(control, &config.sd_control) < 0) {
        return NULL;
    }
    PyObject **slots[6] = {&config.dos_zq, &config.dos, &config.eas,
                           &config.streams, &config.ntacl, &config.prefix};
    PyObject *values[6] = {dos_zq, dos, eas, streams, ntacl, prefix};
    for (int i = 0; i < 6; i++) {
        Py_INCREF(values[i]);
        *slots[i] = values[i];
    }
    for (int i = 0; i < 5; i++) {
        config.names[i].str = values[i];
    }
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

bool configured()
{
    if (!config.ready) {
        PyErr_SetString(PyExc_RuntimeError, "configure() was not called");
    }
    return config.ready;
}

/* ---------------------------------------------------------- reading */

/// A growing buffer of one thread: the GIL is let go during the system
/// calls, and another thread may read another file meanwhile.
struct Buffer {
    char *data = nullptr;
    size_t size = 0;
    ~Buffer() { free(data); }
    bool reserve(size_t want)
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
    /// Lets go of what one unusual call needed.
    void trim()
    {
        if (size > KEEP) {
            free(data);
            data = nullptr;
            size = 0;
        }
    }
    static constexpr size_t KEEP = 1 << 20;
};

/// What one value's read gave: where it is in the values buffer, or the
/// errno of the failure.
struct Value {
    size_t name;   /* offset in the listing */
    size_t offset; /* in the values buffer */
    ssize_t length;
    int error; /* 0, or the errno */
};

thread_local Buffer list_buffer, value_buffer, value_table;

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
    PyObject *known[5] = {config.dos_zq, config.dos, config.eas,
                          config.streams, config.ntacl};
    for (int i = 0; i < 5; i++) {
        if (strcmp(name, config.exact[i]) == 0) {
            Py_INCREF(known[i]);
            return known[i];
        }
    }
    return PyUnicode_DecodeFSDefault(name);
}

bool wanted(const char *name, size_t len)
{
    for (int i = 0; i < 5; i++) {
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

/// The i-th Value of the last read_values().
Value value_at(size_t i)
{
    Value v;
    memcpy(&v, value_table.data + i * sizeof(Value), sizeof v);
    return v;
}

PyObject *build_read(ssize_t listed, int list_errno, size_t count,
                     bool no_memory, PyObject *path);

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
    list_buffer.trim();
    value_buffer.trim();
    value_table.trim();
    return result;
}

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

/* ------------------------------------------------------------- text */

/// The code point of the UTF-8 sequence at s[0..n): its length, or 0 when
/// the bytes are not one (Python's strict decoder refuses them too:
/// overlong forms, surrogates, beyond U+10FFFF).
size_t utf8_char(const uint8_t *s, size_t n, uint32_t *cp)
{
    uint8_t b = s[0];
    size_t len;
    uint32_t c, min;
    if (b < 0x80) {
        *cp = b;
        return 1;
    } else if ((b & 0xE0) == 0xC0) {
        len = 2, c = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
        len = 3, c = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
        len = 4, c = b & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (len > n) {
        return 0;
    }
    for (size_t i = 1; i < len; i++) {
        if ((s[i] & 0xC0) != 0x80) {
            return 0;
        }
        c = (c << 6) | (s[i] & 0x3F);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        return 0;
    }
    *cp = c;
    return len;
}

/// Whether s[0..n) is UTF-8, and in *printable whether every character is
/// printable as str.isprintable() tells.
bool utf8_text(const uint8_t *s, size_t n, bool *printable)
{
    bool all = true;
    for (size_t i = 0; i < n;) {
        uint32_t cp;
        size_t used = utf8_char(s + i, n - i, &cp);
        if (used == 0) {
            return false;
        }
        all = all && Py_UNICODE_ISPRINTABLE(cp);
        i += used;
    }
    *printable = all;
    return true;
}

/// Writes "\\uXXXX" as json.dumps does (lower-case hex); returns 6.
size_t put_escape(uint8_t *out, uint32_t unit)
{
    static const char digits[] = "0123456789abcdef";
    out[0] = '\\';
    out[1] = 'u';
    out[2] = digits[(unit >> 12) & 0xF];
    out[3] = digits[(unit >> 8) & 0xF];
    out[4] = digits[(unit >> 4) & 0xF];
    out[5] = digits[unit & 0xF];
    return 6;
}

/// Writes a code point as json.dumps escapes it: one "\\uXXXX", or a
/// surrogate pair beyond the BMP; returns the end.
uint8_t *put_code_point(uint8_t *o, uint32_t cp)
{
    if (cp >= 0x10000) {
        cp -= 0x10000;
        o += put_escape(o, 0xD800 | (cp >> 10));
        return o + put_escape(o, 0xDC00 | (cp & 0x3FF));
    }
    return o + put_escape(o, cp);
}

/// Bytes that a string's text carries over as they are: all but the quote,
/// the backslash and, for ASCII output, DEL and everything above.
struct Plain {
    bool utf8[256], ascii[256];
    constexpr Plain() : utf8(), ascii()
    {
        for (int c = 0; c < 256; c++) {
            utf8[c] = c != '"' && c != '\\';
            ascii[c] = utf8[c] && c < 0x7F;
        }
    }
};
constexpr Plain plain;

/// The end of the run of eight-byte words from s[i] on that hold no quote,
/// no backslash, for ASCII output no byte from DEL up and with `controls`
/// no control character (the bulk of a string: names, hex); the byte loop
/// goes on from there.
size_t plain_run(const uint8_t *s, size_t i, size_t n, bool ascii,
                 bool controls = false)
{
    constexpr uint64_t ones = 0x0101010101010101ull;
    constexpr uint64_t highs = 0x8080808080808080ull;
    auto zero_byte = [](uint64_t x) { return (x - ones) & ~x & highs; };
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        memcpy(&w, s + i, 8);
        uint64_t stop = zero_byte(w ^ (ones * '"')) |
                        zero_byte(w ^ (ones * '\\'));
        if (ascii) {
            stop |= (w | (w + ones)) & highs;  /* 0x7F and above */
        }
        if (controls) {
            stop |= (w - ones * 0x20) & ~w & highs;  /* below 0x20 */
        }
        if (stop) {
            break;
        }
    }
    return i;
}

constexpr uint64_t TICKS = 10000000;  /* NTTIME counts 100 ns units */
/* 9999-12-31T23:59:59.9999999Z: later dates have no ISO 8601 text. */
constexpr uint64_t MAX_TICKS = 2650467743999999999ull;
/* Days from 1601-01-01 to 1970-01-01. */
constexpr int64_t EPOCH_DAYS = 134774;

/// NTTIME as records.nttime_text writes it, into text (32 bytes): its
/// length, or 0 beyond year 9999 (None).
size_t nttime_text(uint64_t ticks, char *text)
{
    if (ticks > MAX_TICKS) {
        return 0;
    }
    uint64_t seconds = ticks / TICKS;
    uint64_t frac = ticks % TICKS;
    int64_t days = static_cast<int64_t>(seconds / 86400) - EPOCH_DAYS;
    unsigned secs = static_cast<unsigned>(seconds % 86400);
    /* The civil date of a day count since 1970-01-01 (eras of 400
     * years from 0000-03-01). */
    days += 719468;
    int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    int64_t doe = days - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    int64_t day = doy - (153 * mp + 2) / 5 + 1;
    int64_t month = mp < 10 ? mp + 3 : mp - 9;
    int64_t year = yoe + era * 400 + (month <= 2);
    /* The year lies within 1601 to 9999: four digits, as isoformat. */
    char *o = text;
    auto digits = [&o](unsigned value, int width) {
        for (int i = width - 1; i >= 0; i--) {
            o[i] = static_cast<char>('0' + value % 10);
            value /= 10;
        }
        o += width;
    };
    digits(static_cast<unsigned>(year), 4);
    *o++ = '-';
    digits(static_cast<unsigned>(month), 2);
    *o++ = '-';
    digits(static_cast<unsigned>(day), 2);
    *o++ = 'T';
    digits(secs / 3600, 2);
    *o++ = ':';
    digits(secs / 60 % 60, 2);
    *o++ = ':';
    digits(secs % 60, 2);
    if (frac) {
        *o++ = '.';
        int width = 7;
        while (frac % 10 == 0) {
            frac /= 10;
            width--;
        }
        digits(static_cast<unsigned>(frac), width);
    }
    *o++ = 'Z';
    return static_cast<size_t>(o - text);
}

constexpr char hex_digits[] = "0123456789abcdef";

PyObject *hex_of(const uint8_t *data, size_t n)
{
    if (n > static_cast<size_t>(PY_SSIZE_T_MAX / 2)) {
        return PyErr_NoMemory();
    }
    PyObject *str = PyUnicode_New(static_cast<Py_ssize_t>(2 * n), 127);
    if (str == NULL) {
        return NULL;
    }
    Py_UCS1 *out = PyUnicode_1BYTE_DATA(str);
    for (size_t i = 0; i < n; i++) {
        out[2 * i] = hex_digits[data[i] >> 4];
        out[2 * i + 1] = hex_digits[data[i] & 0xF];
    }
    return str;
}

/// The decimal digits of v into text (20 bytes): their number.  (snprintf
/// took a third of the time of an entry.)
size_t decimal(unsigned long long v, char *text)
{
    static constexpr char pairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233"
        "34353637383940414243444546474849505152535455565758596061626364656667"
        "6869707172737475767778798081828384858687888990919293949596979899";
    char digits[20];
    size_t at = sizeof digits;
    while (v >= 100) {
        unsigned two = static_cast<unsigned>(v % 100);
        v /= 100;
        at -= 2;
        memcpy(digits + at, pairs + 2 * two, 2);
    }
    if (v >= 10) {
        at -= 2;
        memcpy(digits + at, pairs + 2 * v, 2);
    } else {
        digits[--at] = static_cast<char>('0' + v);
    }
    size_t n = sizeof digits - at;
    memcpy(text, digits + at, n);
    return n;
}

/* ------------------------------------------------------------ sinks */

/*
 * The decoded records are written once, by the templates below, into a
 * sink: DictSink builds the dicts of decode_all(), JsonSink the text that
 * json.dumps would make of them.  A sink keeps the first failure and
 * ignores what follows it, so that the writers check ok() once at the end.
 */

constexpr int MAX_DEPTH = 8;  /* entry, record, info or list, element */

/// Builds Python values; a failure leaves its exception set, and no C API
/// call follows it (the caller sees the first exception, as on the pure
/// path).
class DictSink {
  public:
    DictSink() = default;
    DictSink(const DictSink &) = delete;
    DictSink &operator=(const DictSink &) = delete;
    ~DictSink() { Py_XDECREF(root_); }

    bool ok() const { return ok_; }
    /// The value written, a new reference (NULL after a failure).
    PyObject *take()
    {
        PyObject *root = ok_ ? root_ : NULL;
        if (ok_) {
            root_ = nullptr;
        }
        return root;
    }

    void key(Key k) { key_ = k; }
    void open() { push(ok_ ? PyDict_New() : nullptr); }
    void open_list() { push(ok_ ? PyList_New(0) : nullptr); }
    void close() { depth_--; }
    void u(unsigned long long v)
    {
        put(ok_ ? PyLong_FromUnsignedLongLong(v) : nullptr);
    }
    void none() { put(Py_NewRef(Py_None)); }
    void str(PyObject *s) { put(Py_NewRef(s)); }
    void name(const Name &n) { str(n.str); }
    /// Text known to be ASCII.
    void ascii(const char *s, size_t n)
    {
        put(ok_ ? PyUnicode_DecodeASCII(s, static_cast<Py_ssize_t>(n), NULL)
                : nullptr);
    }
    /// Text that must be UTF-8: strictly decoded, else UnicodeDecodeError.
    void utf8(const char *s, size_t n)
    {
        put(ok_ ? PyUnicode_DecodeUTF8(s, static_cast<Py_ssize_t>(n), NULL)
                : nullptr);
    }
    void hex(const uint8_t *data, size_t n)
    {
        put(ok_ ? hex_of(data, n) : nullptr);
    }

  private:
    /// Takes v, made only while ok_ (NULL otherwise).
    void put(PyObject *v)
    {
        if (!ok_ || v == NULL) {
            Py_XDECREF(v);
            ok_ = false;
            return;
        }
        if (depth_ == 0) {
            Py_XSETREF(root_, v);
            return;
        }
        PyObject *top = stack_[depth_ - 1];
        int status = PyList_CheckExact(top)
                         ? PyList_Append(top, v)
                         : PyDict_SetItem(top, key_object(key_), v);
        Py_DECREF(v);
        ok_ = status == 0;
    }
    void push(PyObject *container)
    {
        /* The depth is kept after a failure too: close() stays paired. */
        PyObject *held = container;
        put(container);  /* the parent (or the root) holds it */
        if (depth_ < MAX_DEPTH) {
            stack_[depth_] = ok_ ? held : nullptr;
        } else {
            ok_ = false;
        }
        depth_++;
    }

    PyObject *root_ = nullptr;
    PyObject *stack_[MAX_DEPTH] = {};
    int depth_ = 0;
    Key key_ = Key::attribute;
    bool ok_ = true;
};

/// Writes JSON as json.dumps(ensure_ascii=True) writes the dicts: ", " and
/// ": " between items, every character outside printable ASCII escaped.
/// Text that is not UTF-8, which the dicts would have refused with an error,
/// is a failure, as is a buffer that cannot grow.
class JsonSink {
  public:
    /// Appends to out from out_used on.
    JsonSink(Buffer &out, size_t *out_used) : out_(out), used_(*out_used) {}

    bool ok() const { return ok_; }

    void key(Key k)
    {
        const char *name = key_names[static_cast<size_t>(k)];
        size_t n = strlen(name);
        uint8_t *o = room(n + 6);
        if (o == nullptr) {
            return;
        }
        if (!first_[depth_]) {
            *o++ = ',';
            *o++ = ' ';
        }
        first_[depth_] = false;
        *o++ = '"';
        memcpy(o, name, n);
        o += n;
        *o++ = '"';
        *o++ = ':';
        *o++ = ' ';
        done(o);
        after_key_ = true;
    }
    void open() { start('{'); }
    void open_list() { start('['); }
    void close()
    {
        if (depth_ > 0) {
            depth_--;
        }
        uint8_t *o = room(1);
        if (o != nullptr) {
            *o++ = is_list_[depth_ + 1] ? ']' : '}';
            done(o);
        }
    }
    void u(unsigned long long v)
    {
        char text[24];
        raw(text, decimal(v, text));
    }
    void none() { raw("null", 4); }
    void str(PyObject *s)
    {
        Py_ssize_t n;
        const char *text = PyUnicode_AsUTF8AndSize(s, &n);
        if (text == NULL) {  /* a lone surrogate: no UTF-8 form */
            PyErr_Clear();
            ok_ = false;
            return;
        }
        utf8(text, static_cast<size_t>(n));
    }
    void name(const Name &n) { raw(n.json, n.json_len); }
    /// Text of this module's own making that needs no escape: a date, a
    /// number in hexadecimal.
    void ascii(const char *s, size_t n)
    {
        uint8_t *o = value_room(n + 2);
        if (o != nullptr) {
            *o++ = '"';
            memcpy(o, s, n);
            o[n] = '"';
            done(o + n + 1);
        }
    }
    void utf8(const char *text, size_t n)
    {
        /* An escape is six bytes, a character beyond the BMP two escapes
         * of its four bytes: at most six bytes out per byte in. */
        if (n > SIZE_MAX / 8) {
            ok_ = false;
            return;
        }
        uint8_t *o = value_room(6 * n + 2);
        if (o == nullptr) {
            return;
        }
        auto *s = reinterpret_cast<const uint8_t *>(text);
        *o++ = '"';
        size_t i = 0;
        for (;;) {
            size_t run = i;
            i = plain_run(s, i, n, true, true);
            while (i < n && plain.ascii[s[i]] && s[i] >= 0x20) {
                i++;
            }
            memcpy(o, s + run, i - run);
            o += i - run;
            if (i >= n) {
                break;
            }
            uint8_t c = s[i];
            const char *brief = c == '"'    ? "\\\""
                                : c == '\\' ? "\\\\"
                                : c == '\n' ? "\\n"
                                : c == '\r' ? "\\r"
                                : c == '\t' ? "\\t"
                                : c == '\b' ? "\\b"
                                : c == '\f' ? "\\f"
                                            : nullptr;
            if (brief != nullptr) {
                *o++ = static_cast<uint8_t>(brief[0]);
                *o++ = static_cast<uint8_t>(brief[1]);
                i++;
                continue;
            }
            uint32_t cp;
            size_t used = utf8_char(s + i, n - i, &cp);
            if (used == 0) {
                ok_ = false;
                return;
            }
            i += used;
            o = put_code_point(o, cp);
        }
        *o++ = '"';
        done(o);
    }
    void hex(const uint8_t *data, size_t n)
    {
        if (n > SIZE_MAX / 4) {
            ok_ = false;
            return;
        }
        uint8_t *o = value_room(2 * n + 2);
        if (o == nullptr) {
            return;
        }
        *o++ = '"';
        for (size_t i = 0; i < n; i++) {
            *o++ = static_cast<uint8_t>(hex_digits[data[i] >> 4]);
            *o++ = static_cast<uint8_t>(hex_digits[data[i] & 0xF]);
        }
        *o++ = '"';
        done(o);
    }
    /// Text already in JSON form (a separator between entries).
    void verbatim(const char *s, size_t n)
    {
        uint8_t *o = room(n);
        if (o != nullptr) {
            memcpy(o, s, n);
            done(o + n);
        }
    }

  private:
    /// Room for n more bytes at the end: NULL after a failure.
    uint8_t *room(size_t n)
    {
        if (!ok_ || n > SIZE_MAX - used_ || !out_.reserve(used_ + n)) {
            ok_ = false;
            return nullptr;
        }
        return reinterpret_cast<uint8_t *>(out_.data) + used_;
    }
    void done(uint8_t *end)
    {
        used_ = static_cast<size_t>(end -
                                    reinterpret_cast<uint8_t *>(out_.data));
    }
    /// room() for a value: the ", " before it in a list.
    uint8_t *value_room(size_t n)
    {
        bool comma = !after_key_ && !first_[depth_];
        after_key_ = false;
        first_[depth_] = false;
        uint8_t *o = room(n + 2);
        if (o != nullptr && comma) {
            *o++ = ',';
            *o++ = ' ';
        }
        return o;
    }
    void raw(const char *s, size_t n)
    {
        uint8_t *o = value_room(n);
        if (o != nullptr) {
            memcpy(o, s, n);
            done(o + n);
        }
    }
    void start(char bracket)
    {
        uint8_t *o = value_room(1);
        if (o == nullptr) {
            return;
        }
        *o++ = static_cast<uint8_t>(bracket);
        done(o);
        if (depth_ + 1 >= MAX_DEPTH) {
            ok_ = false;
            return;
        }
        depth_++;
        first_[depth_] = true;
        is_list_[depth_] = bracket == '[';
    }

    Buffer &out_;
    size_t &used_;
    bool first_[MAX_DEPTH] = {true};
    bool is_list_[MAX_DEPTH] = {};
    int depth_ = 0;
    bool after_key_ = false;
    bool ok_ = true;
};

/// Quotes and escapes a configured name for JSON: 0, or -1 with an
/// exception set.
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

/// The JSON text of every configured name, once, so that an entry copies
/// them rather than escaping them again for every file.
int json_names()
{
    for (Name &n : config.names) {
        if (json_name(&n) < 0) {
            return -1;
        }
    }
    BitTable *tables[] = {&config.attrib, &config.valid_flags,
                          &config.stream_flags, &config.sd_control,
                          &config.hash_types};
    for (BitTable *table : tables) {
        for (size_t i = 0; i < table->count; i++) {
            if (json_name(&table->entries[i].name) < 0) {
                return -1;
            }
        }
    }
    return 0;
}

/* ---------------------------------------------------------- records */

/// Why a record could not be decoded: an NDR code or a text.  Neither set
/// means that writing its decoded form failed (see the sink).
struct Failure {
    int code = -1;      /* NDR error code, when >= 0 */
    char text[256] = ""; /* "Type: message", as records.py words it */
};

/// `value` under `key` and the names of its bits under `names_key`, the
/// bits without a name in hexadecimal at the end, as records.bit_names
/// gives them.
template <class S>
void bits(S &s, Key key, Key names_key, unsigned long long value,
          const BitTable &table)
{
    s.key(key);
    s.u(value);
    s.key(names_key);
    s.open_list();
    unsigned long long rest = value;
    for (size_t i = 0; i < table.count; i++) {
        if (value & table.entries[i].bit) {
            s.name(table.entries[i].name);
            rest &= ~table.entries[i].bit;
        }
    }
    if (rest) {
        char text[24];
        int n = snprintf(text, sizeof text, "0x%llx", rest);
        s.ascii(text, static_cast<size_t>(n));
    }
    s.close();
}

/// An NTTIME under `key` and its text (None beyond year 9999) under
/// `utc_key`.
template <class S> void time(S &s, Key key, Key utc_key, uint64_t ticks)
{
    s.key(key);
    s.u(ticks);
    s.key(utc_key);
    char text[32];
    size_t n = nttime_text(ticks, text);
    if (n) {
        s.ascii(text, n);
    } else {
        s.none();
    }
}

template <class S> void number(S &s, Key key, unsigned long long value)
{
    s.key(key);
    s.u(value);
}

/// A C string field as the binding reads it: None for NULL, else strict
/// UTF-8.
template <class S> void c_text(S &s, Key key, const char *text)
{
    s.key(key);
    if (text == NULL) {
        s.none();
    } else {
        s.utf8(text, strlen(text));
    }
}

/// "size" and "text" or "hex", as records.data_value gives them.
template <class S> void data(S &s, const DATA_BLOB &blob)
{
    static const uint8_t empty[1] = {0};
    const uint8_t *bytes = blob.data == NULL ? empty : blob.data;
    size_t n = blob.data == NULL ? 0 : blob.length;
    number(s, Key::size, n);
    bool printable;
    if (utf8_text(bytes, n, &printable) && printable) {
        s.key(Key::text);
        s.utf8(reinterpret_cast<const char *>(bytes), n);
    } else {
        s.key(Key::hex);
        s.hex(bytes, n);
    }
}

/// Pulls a record from the whole of `blob`: false with the NDR code in
/// `why` when the codec refuses it.
template <class R>
bool pull(const DATA_BLOB &blob, void *ctx, R *r,
          enum ndr_err_code (*fn)(struct ndr_pull *, int, R *), Failure *why)
{
    enum ndr_err_code code = ndr_pull_struct_blob_all(&blob, ctx, r, fn);
    if (code != NDR_ERR_SUCCESS) {
        why->code = code;
        return false;
    }
    return true;
}

/// Fields of one DosInfo level, in records.DOSINFO_FIELDS' order.
template <class S, class I> void info_common(S &s, const I &i)
{
    bits(s, Key::attrib, Key::attrib_names, i.attrib, config.attrib);
    number(s, Key::ea_size, i.ea_size);
    number(s, Key::size, i.size);
    number(s, Key::alloc_size, i.alloc_size);
    time(s, Key::create_time, Key::create_time_utc, i.create_time);
    time(s, Key::change_time, Key::change_time_utc, i.change_time);
}

template <class S> void valid(S &s, uint32_t v)
{
    bits(s, Key::valid_flags, Key::valid_flags_names, v, config.valid_flags);
}

bool known_level(unsigned version)
{
    return version == 0xFFFF || (version >= 1 && version <= 5);
}

template <class S>
void dos_info(S &s, unsigned version, const union xattr_DosInfo &info)
{
    s.open();
    switch (version) {
    case 0xFFFF:
        bits(s, Key::attrib, Key::attrib_names, info.compatinfoFFFF.attrib,
             config.attrib);
        break;
    case 1:
        info_common(s, info.info1);
        break;
    case 2:
        number(s, Key::flags, info.oldinfo2.flags);
        info_common(s, info.oldinfo2);
        time(s, Key::write_time, Key::write_time_utc,
             info.oldinfo2.write_time);
        c_text(s, Key::name, info.oldinfo2.name);
        break;
    case 3:
        valid(s, info.info3.valid_flags);
        info_common(s, info.info3);
        break;
    case 4:
        valid(s, info.info4.valid_flags);
        bits(s, Key::attrib, Key::attrib_names, info.info4.attrib,
             config.attrib);
        time(s, Key::itime, Key::itime_utc, info.info4.itime);
        time(s, Key::create_time, Key::create_time_utc,
             info.info4.create_time);
        break;
    case 5:
        valid(s, info.info5.valid_flags);
        bits(s, Key::attrib, Key::attrib_names, info.info5.attrib,
             config.attrib);
        time(s, Key::create_time, Key::create_time_utc,
             info.info5.create_time);
        break;
    }
    s.close();
}

/// Opens a record's object: {"attribute": name, ...}.
template <class S> void record(S &s, const Name &name)
{
    s.open();
    s.key(Key::attribute);
    s.name(name);
}

/// DOSATTRIB or DosAttrib (R), pulled by `fn`; only the first has the
/// attribute bits' text.
template <class S, class R>
bool dos_record(S &s, const Name &name, const DATA_BLOB &blob, void *ctx,
                enum ndr_err_code (*fn)(struct ndr_pull *, int, R *),
                Failure *why)
{
    R r = {};
    if (!pull(blob, ctx, &r, fn, why)) {
        return false;
    }
    if (!known_level(r.version)) {
        snprintf(why->text, sizeof why->text, "unknown level %u", r.version);
        return false;
    }
    record(s, name);
    number(s, Key::version, r.version);
    if constexpr (std::is_same_v<R, struct xattr_DOSATTRIB>) {
        c_text(s, Key::attrib_hex, r.attrib_hex);
    }
    s.key(Key::info);
    dos_info(s, r.version, r.info);
    s.close();
    return true;
}

/// The elements of a decoded record array under `list_key`, `fill`
/// writing each element's fields: as many as the stated count, but never
/// past what the array holds (the binding's getter stops there too).
template <class S, class T, class Fill>
void element_list(S &s, Key count_key, Key list_key, const T *array,
                  uint32_t stated, Fill fill)
{
    number(s, count_key, stated);
    size_t count = stated;
    size_t length = array ? memtree_array_length(array) : 0;
    if (count > length) {
        count = length;
    }
    s.key(list_key);
    s.open_list();
    for (size_t i = 0; i < count && s.ok(); i++) {
        s.open();
        fill(array[i]);
        s.close();
    }
    s.close();
}

template <class S>
bool eas_record(S &s, const Name &name, const DATA_BLOB &blob, void *ctx,
                Failure *why)
{
    struct xattr_DosEAs r = {};
    if (!pull(blob, ctx, &r, ndr_pull_xattr_DosEAs, why)) {
        return false;
    }
    record(s, name);
    element_list(s, Key::num_eas, Key::eas, r.eas, r.num_eas,
                 [&s](const struct xattr_EA &ea) {
                     c_text(s, Key::name, ea.name);
                     data(s, ea.value);
                 });
    s.close();
    return true;
}

template <class S>
bool streams_record(S &s, const Name &name, const DATA_BLOB &blob, void *ctx,
                    Failure *why)
{
    struct xattr_DosStreams r = {};
    if (!pull(blob, ctx, &r, ndr_pull_xattr_DosStreams, why)) {
        return false;
    }
    record(s, name);
    element_list(s, Key::num_streams, Key::streams, r.streams, r.num_streams,
                 [&s](const struct xattr_DosStream &stream) {
                     c_text(s, Key::name, stream.name);
                     number(s, Key::size, stream.size);
                     number(s, Key::alloc_size, stream.alloc_size);
                     bits(s, Key::flags, Key::flags_names, stream.flags,
                          config.stream_flags);
                 });
    s.close();
    return true;
}

/// records.descriptor: revision, control bits and SDDL, or None.
template <class S> void descriptor(S &s, const struct security_descriptor *sd)
{
    s.key(Key::descriptor);
    if (sd == NULL) {
        s.none();
        return;
    }
    s.open();
    number(s, Key::revision, sd->revision);
    bits(s, Key::type, Key::type_names, sd->type, config.sd_control);
    struct sddl_format_error err = {};
    char *text = sddl_format(NULL, sd, NULL, &err);
    if (text != NULL) {
        s.key(Key::sddl);
        s.utf8(text, strlen(text));
        memtree_free(text, "dosxattr_cli._fast: sddl text");
    } else {
        char why[512];
        int n = err.no_memory
                    ? snprintf(why, sizeof why, "MemoryError: ")
                    : snprintf(why, sizeof why,
                               "ValueError: ACE %zu of the %s cannot be "
                               "written in SDDL: %s",
                               err.ace, err.acl, err.reason);
        s.key(Key::sddl_error);
        s.utf8(why, n < 0 ? 0
                          : std::min(static_cast<size_t>(n), sizeof why - 1));
    }
    s.close();
}

/// The fields of a hash record (v2, v3 or v4), in records.decode_ntacl's
/// order.
template <class S, class H> void hash_fields(S &s, const H &h)
{
    descriptor(s, h.sd);
    if constexpr (!std::is_same_v<H, struct security_descriptor_hash_v2>) {
        number(s, Key::hash_type, h.hash_type);
        s.key(Key::hash_type_name);
        const Name *named = nullptr;
        for (size_t i = 0; i < config.hash_types.count; i++) {
            if (config.hash_types.entries[i].bit == h.hash_type) {
                named = &config.hash_types.entries[i].name;
            }
        }
        if (named != nullptr) {
            s.name(*named);
        } else {
            s.none();
        }
    }
    s.key(Key::hash);
    s.hex(h.hash, sizeof h.hash);
    if constexpr (std::is_same_v<H, struct security_descriptor_hash_v4>) {
        c_text(s, Key::description, h.description);
        time(s, Key::time, Key::time_utc, h.time);
        s.key(Key::sys_acl_hash);
        s.hex(h.sys_acl_hash, sizeof h.sys_acl_hash);
    }
}

/// Whether the record behind an NT ACL arm is the one the level names, as
/// the binding checks before it presents one.
bool arm_record(int level, const void *p, const char *record_name,
                Failure *why)
{
    const char *name = memtree_get_name(p);
    if (name == NULL || strcmp(name, record_name) != 0) {
        snprintf(why->text, sizeof why->text,
                 "TypeError: level %d needs a %s, but the union points to "
                 "a %s",
                 level, record_name, name ? name : "nameless block");
        return false;
    }
    return true;
}

template <class S>
bool ntacl_record(S &s, const Name &name, const DATA_BLOB &blob, void *ctx,
                  Failure *why)
{
    struct xattr_NTACL r = {};
    if (!pull(blob, ctx, &r, ndr_pull_xattr_NTACL, why)) {
        return false;
    }
    int version = r.version;
    if (version < 1 || version > 4) {
        snprintf(why->text, sizeof why->text,
                 "TypeError: unknown union level");
        return false;
    }
    static const char *const arm_names[] = {
        "", "struct security_descriptor", SECURITY_DESCRIPTOR_HASH_V2_NAME,
        SECURITY_DESCRIPTOR_HASH_V3_NAME, SECURITY_DESCRIPTOR_HASH_V4_NAME};
    const void *info = r.info.sd;  /* every arm is one pointer */
    if (info != NULL && !arm_record(version, info, arm_names[version], why)) {
        return false;
    }
    record(s, name);
    number(s, Key::version, r.version);
    if (version == 1 || info == NULL) {
        descriptor(s, static_cast<const security_descriptor *>(
                          version == 1 ? info : NULL));
    } else if (version == 2) {
        hash_fields(s, *r.info.sd_hs2);
    } else if (version == 3) {
        hash_fields(s, *r.info.sd_hs3);
    } else {
        hash_fields(s, *r.info.sd_hs4);
    }
    s.close();
    return true;
}

enum Role { DOS_ZQ, DOS, EAS, STREAMS, NTACL };

/// Writes the decoded form of one record (the attribute `name` of `role`)
/// into `s`: true when the record decoded (the sink may still have
/// failed), false with `why` set when it is malformed or, with `why`
/// empty, when it could not be decoded for want of memory.
template <class S>
bool decode_record(S &s, Role role, const Name &name, const uint8_t *bytes,
                   size_t n, Failure *why)
{
    DATA_BLOB blob = {const_cast<uint8_t *>(bytes), n};
    void *ctx = memtree_new(NULL, "dosxattr_cli._fast: decode");
    if (ctx == NULL) {
        why->code = NDR_ERR_ALLOC;
        return false;
    }
    bool done = false;
    switch (role) {
    case DOS_ZQ:
        done = dos_record(s, name, blob, ctx, ndr_pull_xattr_DOSATTRIB, why);
        break;
    case DOS:
        done = dos_record(s, name, blob, ctx, ndr_pull_xattr_DosAttrib, why);
        break;
    case EAS:
        done = eas_record(s, name, blob, ctx, why);
        break;
    case STREAMS:
        done = streams_record(s, name, blob, ctx, why);
        break;
    case NTACL:
        done = ntacl_record(s, name, blob, ctx, why);
        break;
    }
    memtree_free(ctx, "dosxattr_cli._fast: decoded");
    return done;
}

/// The records of a file in the order of records.decode_all: DOS
/// attributes (from the newer name when both are there), EAs, streams,
/// the streams' data attributes (by the caller), the NT ACL.
struct Slot {
    Key key;
    Role role;
    int names[2];  /* indexes into Config::exact, -1 for none */
};
constexpr Slot before_streams[] = {
    {Key::dos, DOS_ZQ, {0, 1}},
    {Key::eas, EAS, {2, -1}},
    {Key::streams, STREAMS, {3, -1}},
};
constexpr Slot after_streams = {Key::ntacl, NTACL, {4, -1}};

const Name &config_name(int index)
{
    return config.names[index];
}

Role slot_role(const Slot &slot, int i)
{
    return slot.role == DOS_ZQ && i == 1 ? DOS : slot.role;
}

/* ------------------------------------------------------- decode_all */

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

/// dict[key] = value, taking the reference to value (NULL: a failure).
int put(PyObject *dict, PyObject *key, PyObject *value)
{
    if (value == NULL) {
        return -1;
    }
    int status = PyDict_SetItem(dict, key, value);
    Py_DECREF(value);
    return status;
}

/// {"attribute": name, "error": text, "ndr_code": code or None} into
/// `entry` and (name, text, code or None) onto `errors`; takes `text`.
int put_error(PyObject *entry, Key key, PyObject *name, int ndr_code,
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
            PyDict_SetItem(rec, key_object(Key::attribute), name) == 0 &&
            PyDict_SetItem(rec, key_object(Key::error), text) == 0 &&
            PyDict_SetItem(rec, key_object(Key::ndr_code), code) == 0 &&
            PyDict_SetItem(entry, key_object(key), rec) == 0 &&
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

/// Decodes the record of `role` into entry[key], or its error: 0, or -1
/// with an exception set (this process failed, not the record).
int decode_into(PyObject *entry, Key key, Role role, const Name &record_name,
                PyObject *data, PyObject *errors)
{
    PyObject *name = record_name.str;
    Py_buffer view;
    if (PyObject_GetBuffer(data, &view, PyBUF_SIMPLE) < 0) {
        /* as the codec's refusal would be */
        return put_error(entry, key, name, -1, exception_text(), errors);
    }
    Failure why;
    DictSink s;
    bool decoded = decode_record(s, role, record_name,
                                 static_cast<const uint8_t *>(view.buf),
                                 static_cast<size_t>(view.len), &why);
    PyBuffer_Release(&view);
    if (decoded && s.ok()) {
        return put(entry, key_object(key), s.take());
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
    for (int i = 0; i < 2 && slot.names[i] >= 0; i++) {
        const Name &name = config_name(slot.names[i]);
        PyObject *data = PyDict_GetItemWithError(blobs, name.str);
        if (data != NULL) {
            Py_INCREF(data);  /* a key's __eq__ may have changed blobs */
            int status = decode_into(entry, slot.key, slot_role(slot, i),
                                     name, data, errors);
            Py_DECREF(data);
            return status;
        }
        if (PyErr_Occurred()) {
            return -1;
        }
    }
    return 0;
}

/// decode_all(blobs) -> (entry, errors): the records among `blobs`
/// (attribute name to bytes) keyed by role, as records.decode_all gives
/// them, and (attribute, error text, NDR code or None) of each that failed.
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
                PyDict_SetItem(item, key_object(Key::attribute), name) == 0 &&
                put(item, key_object(Key::size), PyLong_FromSsize_t(size)) ==
                    0 &&
                PyList_Append(stream_data, item) == 0;
            Py_DECREF(name);
            Py_XDECREF(item);
            if (!stored) {
                goto fail;
            }
        }
    }
    if (stream_data != NULL &&
        PyDict_SetItem(entry, key_object(Key::stream_data), stream_data) < 0) {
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

/* ----------------------------------------------------- json_entries */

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

/// fstat through the system call: libc's fstat symbol, from glibc 2.33 on,
/// would raise the oldest glibc the wheel runs on from 2.17 to 2.33.  (The
/// kernel's struct stat is libc's on x86-64 and on the generic layout.)
int fstat_fd(int fd, struct stat *st)
{
    return static_cast<int>(syscall(SYS_fstat, fd, st));
}

/// Opens `name` in the directory `dir_fd` as walk.open_at does and reads
/// its attributes as cli.read does, into the read_values() buffers: false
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

/// One attribute of a file, as write_entry goes through them.
struct Attr {
    const char *name;  /* its bytes, NUL-terminated */
    const uint8_t *data;
    size_t length;
};

/// The index of a record's name in Config::exact, or -1.
int known_index(const char *name)
{
    for (int j = 0; j < 5; j++) {
        if (strcmp(name, config.exact[j]) == 0) {
            return j;
        }
    }
    return -1;
}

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

/// Writes the slot's record from the attributes found: false when it does
/// not decode (the Python path words the error).
bool write_slot(JsonSink &s, const Slot &slot, const Attr *const found[5])
{
    for (int i = 0; i < 2 && slot.names[i] >= 0; i++) {
        const Attr *a = found[slot.names[i]];
        if (a == nullptr) {
            continue;
        }
        s.key(slot.key);
        Failure why;
        return decode_record(s, slot_role(slot, i),
                             config_name(slot.names[i]), a->data, a->length,
                             &why);
    }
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
    s.key(Key::path);
    s.utf8(path, path_len);
    s.key(Key::type);
    s.utf8(kind, strlen(kind));
    /* The records in the order of decode_all, whatever the listing's;
     * the attributes stay where the source keeps them meanwhile. */
    Attr known[5];  /* their data: a name need not outlive its call */
    const Attr *found[5] = {};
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
    bool listed = false;
    bool read = attributes.each([&](const Attr &a) {
        if (!stream_data(a.name)) {
            return true;
        }
        if (!listed) {
            s.key(Key::stream_data);
            s.open_list();
            listed = true;
        }
        s.open();
        s.key(Key::attribute);
        s.utf8(a.name, strlen(a.name));
        number(s, Key::size, a.length);
        s.close();
        return s.ok();
    });
    if (!read) {
        return false;
    }
    if (listed) {
        s.close();
    }
    if (!write_slot(s, after_streams, found)) {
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
    int overflow;
    long dir_fd = PyLong_AsLongAndOverflow(args[0], &overflow);
    if (overflow || dir_fd < 0 || dir_fd > INT_MAX) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_ValueError, "json_entries(): bad handle");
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
            PyErr_SetString(PyExc_ValueError, "json_entries(): bad device");
            return NULL;
        }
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
        /* A name the listing cannot give is the Python path's to refuse. */
        bool ok = len > 0 && memchr(name, '\0', len) == NULL &&
                  memchr(name, '/', len) == NULL &&
                  path_len >= prefix_len && path_buffer.reserve(path_len + 1);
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
            ok = read_file(static_cast<int>(dir_fd), name, device, &st,
                           &count);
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
    list_buffer.trim();
    value_buffer.trim();
    value_table.trim();
    entries_buffer.trim();
    path_buffer.trim();
    return out;
}

/* ------------------------------------------------------------- JSON */

/// Compact JSON s[0..n) respaced into out, which has room for 6n bytes
/// (the most an escape makes of one byte): the length written, or -1 for
/// bytes that are not UTF-8 or JSON that ends inside a string.
Py_ssize_t respace(const uint8_t *s, size_t n, bool ascii, uint8_t *out)
{
    const bool *keep = ascii ? plain.ascii : plain.utf8;
    uint8_t *o = out;
    size_t i = 0;
    while (i < n) {
        uint8_t c = s[i++];
        if (ascii && c >= 0x80) {
            return -1;
        }
        *o++ = c;
        if (c == ',' || c == ':') {
            *o++ = ' ';
            continue;
        }
        if (c != '"') {
            continue;
        }
        for (;;) {
            size_t run = i;
            i = plain_run(s, i, n, ascii);
            while (i < n && keep[s[i]]) {
                i++;
            }
            memcpy(o, s + run, i - run);
            o += i - run;
            if (i >= n) {
                return -1;
            }
            c = s[i];
            if (c == '"') {
                *o++ = c;
                i++;
                break;
            }
            if (c == '\\') {
                if (i + 1 >= n || (ascii && s[i + 1] >= 0x80)) {
                    return -1;
                }
                *o++ = c;
                *o++ = s[i + 1];
                i += 2;
                continue;
            }
            uint32_t cp;
            size_t used = utf8_char(s + i, n - i, &cp);
            if (used == 0) {
                return -1;
            }
            i += used;
            o = put_code_point(o, cp);
        }
    }
    return o - out;
}

/// The scratch room of json_text, kept between calls (the GIL is held).
Buffer json_buffer;

/// json_text(data, ascii) -> str: compact JSON with ", " and ": " between
/// items, as json.dumps writes by default; with `ascii`, DEL and every
/// character beyond ASCII escaped as json.dumps(ensure_ascii=True) does.
PyObject *py_json_text(PyObject *, PyObject *const *args, Py_ssize_t nargs)
{
    if (nargs != 2 || !PyBytes_Check(args[0])) {
        PyErr_SetString(PyExc_TypeError, "json_text() takes bytes and a flag");
        return NULL;
    }
    int ascii = PyObject_IsTrue(args[1]);
    if (ascii < 0) {
        return NULL;
    }
    auto *s = reinterpret_cast<const uint8_t *>(PyBytes_AS_STRING(args[0]));
    size_t n = static_cast<size_t>(PyBytes_GET_SIZE(args[0]));
    if (n > static_cast<size_t>(PY_SSIZE_T_MAX) / 6 ||
        !json_buffer.reserve(6 * n + 1)) {
        return PyErr_NoMemory();
    }
    auto *buf = reinterpret_cast<uint8_t *>(json_buffer.data);
    Py_ssize_t len = respace(s, n, ascii != 0, buf);
    if (len < 0) {
        PyErr_SetString(PyExc_ValueError, "json_text(): not JSON in UTF-8");
        return NULL;
    }
    PyObject *str;
    if (!ascii) {
        str = PyUnicode_DecodeUTF8(reinterpret_cast<const char *>(buf), len,
                                   NULL);
    } else if ((str = PyUnicode_New(len, 127)) != NULL) {
        memcpy(PyUnicode_1BYTE_DATA(str), buf, static_cast<size_t>(len));
    }
    json_buffer.trim();
    return str;
}

/* ---------------------------------------------------------- listing */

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
     "stream_flags, sd_control, hash_types)\n"
     "The attribute names (DOSATTRIB, DosAttrib, DosEAs, DosStreams, "
     "NTACL), the prefix of the streams' data and the name tables; once."},
    {"read", FASTCALL(py_read),
     "read(path, follow) -> (blobs, [(name, errno)])\n"
     "The bytes of the record and stream attributes of one file."},
    {"decode_all", py_decode_all, METH_O,
     "decode_all(blobs) -> (entry, [(name, text, ndr_code)])\n"
     "The decoded records, as records.decode_all gives them."},
    {"json_entries", FASTCALL(py_json_entries),
     "json_entries(dir_fd, prefix, names, device, separator) -> list\n"
     "The JSON entries of files of one directory, joined; the indexes of "
     "the names to do on the Python path."},
    {"listing", py_listing, METH_O,
     "listing(fd) -> [(name, may be a directory)]\n"
     "The entries of a directory in byte order of names."},
    {"json_entry", FASTCALL(py_json_entry),
     "json_entry(path, kind, blobs) -> str or None\n"
     "The JSON entry of a file from the blobs read() gave, or None."},
    {"json_text", FASTCALL(py_json_text),
     "json_text(data, ascii) -> str\n"
     "Compact JSON bytes with the standard library's default separators."},
    {"open_no_links", FASTCALL(py_open_no_links),
     "open_no_links(path, flags) -> fd\n"
     "open() with no symbolic link followed in any part of the path."},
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

PyMODINIT_FUNC PyInit__fast(void)
{
    if (pymemtree_import() < 0 || make_keys() < 0) {
        return NULL;
    }
    return PyModule_Create(&module);
}
