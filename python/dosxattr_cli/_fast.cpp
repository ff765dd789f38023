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
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <type_traits>

#include "ndr.h"
#include "ndr_xattr.h"
#include "pymemtree.h"
#include "sddl.h"

namespace {

/* ------------------------------------------------------------ names */

/// Interned keys of the decoded forms.
#define KEYS(X) X(attribute) X(version) X(attrib_hex) X(info) X(valid_flags) \
    X(valid_flags_names) X(attrib) X(attrib_names) X(ea_size) X(size) \
    X(alloc_size) X(create_time) X(create_time_utc) X(change_time) \
    X(change_time_utc) X(flags) X(write_time) X(write_time_utc) X(name) \
    X(itime) X(itime_utc) X(num_eas) X(eas) X(text) X(hex) X(num_streams) \
    X(streams) X(flags_names) X(revision) X(type) X(type_names) X(sddl) \
    X(sddl_error) X(descriptor) X(hash_type) X(hash_type_name) X(hash) \
    X(description) X(time) X(time_utc) X(sys_acl_hash) X(error) X(ndr_code) \
    X(dos) X(ntacl) X(stream_data)

struct Keys {
#define KEY(k) PyObject *k;
    KEYS(KEY)
#undef KEY
} keys;

int make_keys()
{
#define KEY(k)                                                                 \
    if ((keys.k = PyUnicode_InternFromString(#k)) == NULL)                     \
        return -1;
    KEYS(KEY)
#undef KEY
    return 0;
}

/// (bit, name) pairs in value order, as records.named_constants gives them.
struct BitTable {
    struct Entry {
        unsigned long long bit;
        PyObject *name;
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
    PyObject *hash_types = nullptr;  /* dict: code -> name */
    BitTable attrib, valid_flags, stream_flags, sd_control;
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
        entries[i] = {value, name};
    }
    Py_DECREF(fast);
    if (i < n) {
        for (Py_ssize_t j = 0; j < i; j++) {
            Py_DECREF(entries[j].name);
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

PyObject *py_configure(PyObject *, PyObject *args)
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
    if (fs_name(prefix, &config.prefix_bytes, &config.prefix_len) < 0 ||
        fill_table(attrib, &config.attrib) < 0 ||
        fill_table(valid, &config.valid_flags) < 0 ||
        fill_table(stream, &config.stream_flags) < 0 ||
        fill_table(control, &config.sd_control) < 0) {
        return NULL;
    }
    PyObject **slots[7] = {&config.dos_zq, &config.dos, &config.eas,
                           &config.streams, &config.ntacl, &config.prefix,
                           &config.hash_types};
    PyObject *values[7] = {dos_zq, dos, eas, streams, ntacl, prefix, hashes};
    for (int i = 0; i < 7; i++) {
        Py_INCREF(values[i]);
        *slots[i] = values[i];
    }
    config.ready = true;
    Py_RETURN_NONE;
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
    listed = list_names(target, &no_memory);
    if (listed < 0) {
        list_errno = errno;
    } else {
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
            if (!value_table.reserve((count + 1) * sizeof(Value))) {
                no_memory = true;
                break;
            }
            ssize_t n = read_value(target, name, used, &no_memory);
            if (no_memory) {
                break;
            }
            Value v = {at, used, n, n < 0 ? errno : 0};
            memcpy(value_table.data + count * sizeof(Value), &v, sizeof v);
            count++;
            if (n > 0) {
                used += static_cast<size_t>(n);
            }
            at = next;
        }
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
    PyObject *failures = PyList_New(0);
    if (blobs == NULL || failures == NULL) {
        goto fail;
    }
    for (size_t i = 0; i < count; i++) {
        Value v;
        memcpy(&v, value_table.data + i * sizeof(Value), sizeof v);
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

/* ---------------------------------------------------------- values */

/// Why a record could not be decoded: an NDR code, a text, or the Python
/// exception that is set.
struct Failure {
    int code = -1;             /* NDR error code, when >= 0 */
    PyObject *text = nullptr;  /* a new reference, when set */
};

/// A new list of the names of the bits of `value`, the bits without a
/// name in hexadecimal at the end, as records.bit_names gives them.
PyObject *bit_names(unsigned long long value, const BitTable &table)
{
    Py_ssize_t n = 0;
    unsigned long long rest = value;
    for (size_t i = 0; i < table.count; i++) {
        if (value & table.entries[i].bit) {
            n++;
            rest &= ~table.entries[i].bit;
        }
    }
    PyObject *list = PyList_New(n + (rest != 0));
    if (list == NULL) {
        return NULL;
    }
    Py_ssize_t at = 0;
    for (size_t i = 0; i < table.count; i++) {
        if (value & table.entries[i].bit) {
            Py_INCREF(table.entries[i].name);
            PyList_SET_ITEM(list, at++, table.entries[i].name);
        }
    }
    if (rest) {
        char text[24];
        snprintf(text, sizeof text, "0x%llx", rest);
        PyObject *hex = PyUnicode_FromString(text);
        if (hex == NULL) {
            Py_DECREF(list);
            return NULL;
        }
        PyList_SET_ITEM(list, at, hex);
    }
    return list;
}

constexpr uint64_t TICKS = 10000000;  /* NTTIME counts 100 ns units */
/* 9999-12-31T23:59:59.9999999Z: later dates have no ISO 8601 text. */
constexpr uint64_t MAX_TICKS = 2650467743999999999ull;
/* Days from 1601-01-01 to 1970-01-01. */
constexpr int64_t EPOCH_DAYS = 134774;

/// NTTIME as records.nttime_text writes it, or None beyond year 9999.
PyObject *nttime_text(uint64_t ticks)
{
    if (ticks > MAX_TICKS) {
        Py_RETURN_NONE;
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
    char text[32];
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
    Py_ssize_t n = o - text;
    return PyUnicode_FromStringAndSize(text, n);
}

PyObject *hex_of(const uint8_t *data, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    if (n > static_cast<size_t>(PY_SSIZE_T_MAX / 2)) {
        return PyErr_NoMemory();
    }
    PyObject *str = PyUnicode_New(static_cast<Py_ssize_t>(2 * n), 127);
    if (str == NULL) {
        return NULL;
    }
    Py_UCS1 *out = PyUnicode_1BYTE_DATA(str);
    for (size_t i = 0; i < n; i++) {
        out[2 * i] = digits[data[i] >> 4];
        out[2 * i + 1] = digits[data[i] & 0xF];
    }
    return str;
}

/// A C string field as the binding reads it: None for NULL, else strict
/// UTF-8 (a failure leaves the exception set).
PyObject *text_of(const char *s)
{
    if (s == NULL) {
        Py_RETURN_NONE;
    }
    return PyUnicode_FromString(s);
}

bool printable(PyObject *text)
{
    Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    int kind = PyUnicode_KIND(text);
    const void *data = PyUnicode_DATA(text);
    for (Py_ssize_t i = 0; i < n; i++) {
        if (!Py_UNICODE_ISPRINTABLE(PyUnicode_READ(kind, data, i))) {
            return false;
        }
    }
    return true;
}

/// Sets {"size": n, "text": ...} or {"size": n, "hex": ...} in `item`, as
/// records.data_value gives them.
int put_data(PyObject *item, const DATA_BLOB &blob)
{
    const uint8_t *data = blob.data;
    size_t n = data == NULL ? 0 : blob.length;
    PyObject *size = PyLong_FromSize_t(n);
    if (size == NULL) {
        return -1;
    }
    int status = PyDict_SetItem(item, keys.size, size);
    Py_DECREF(size);
    if (status < 0) {
        return -1;
    }
    PyObject *text = PyUnicode_DecodeUTF8(reinterpret_cast<const char *>(data),
                                          static_cast<Py_ssize_t>(n), NULL);
    if (text == NULL) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) {
            return -1;
        }
        PyErr_Clear();
    } else if (printable(text)) {
        status = PyDict_SetItem(item, keys.text, text);
        Py_DECREF(text);
        return status;
    } else {
        Py_DECREF(text);
    }
    PyObject *hex = hex_of(data, n);
    if (hex == NULL) {
        return -1;
    }
    status = PyDict_SetItem(item, keys.hex, hex);
    Py_DECREF(hex);
    return status;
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

int put_u(PyObject *dict, PyObject *key, unsigned long long value)
{
    return put(dict, key, PyLong_FromUnsignedLongLong(value));
}

/* ---------------------------------------------------------- records */

/// Fields of one DosInfo level, in records.DOSINFO_FIELDS' order.
class InfoWriter {
  public:
    explicit InfoWriter(PyObject *out) : out_(out) {}
    bool ok() const { return ok_; }

    void integer(PyObject *key, unsigned long long v)
    {
        if (ok_ && put_u(out_, key, v) < 0) {
            ok_ = false;
        }
    }
    void time(PyObject *key, PyObject *utc_key, uint64_t v)
    {
        integer(key, v);
        if (ok_ && put(out_, utc_key, nttime_text(v)) < 0) {
            ok_ = false;
        }
    }
    void bits(PyObject *key, PyObject *names_key, uint32_t v,
              const BitTable &table)
    {
        integer(key, v);
        if (ok_ && put(out_, names_key, bit_names(v, table)) < 0) {
            ok_ = false;
        }
    }
    void text(PyObject *key, const char *s)
    {
        if (ok_ && put(out_, key, text_of(s)) < 0) {
            ok_ = false;
        }
    }
    template <class I> void common(const I &i)
    {
        bits(keys.attrib, keys.attrib_names, i.attrib, config.attrib);
        integer(keys.ea_size, i.ea_size);
        integer(keys.size, i.size);
        integer(keys.alloc_size, i.alloc_size);
        time(keys.create_time, keys.create_time_utc, i.create_time);
        time(keys.change_time, keys.change_time_utc, i.change_time);
    }
    void valid(uint32_t v)
    {
        bits(keys.valid_flags, keys.valid_flags_names, v, config.valid_flags);
    }

  private:
    PyObject *out_;
    bool ok_ = true;
};

bool known_level(unsigned version)
{
    return version == 0xFFFF || (version >= 1 && version <= 5);
}

PyObject *dos_info(unsigned version, const union xattr_DosInfo &info)
{
    PyObject *out = PyDict_New();
    if (out == NULL) {
        return NULL;
    }
    InfoWriter w(out);
    switch (version) {
    case 0xFFFF:
        w.bits(keys.attrib, keys.attrib_names, info.compatinfoFFFF.attrib,
               config.attrib);
        break;
    case 1:
        w.common(info.info1);
        break;
    case 2:
        w.integer(keys.flags, info.oldinfo2.flags);
        w.common(info.oldinfo2);
        w.time(keys.write_time, keys.write_time_utc, info.oldinfo2.write_time);
        w.text(keys.name, info.oldinfo2.name);
        break;
    case 3:
        w.valid(info.info3.valid_flags);
        w.common(info.info3);
        break;
    case 4:
        w.valid(info.info4.valid_flags);
        w.bits(keys.attrib, keys.attrib_names, info.info4.attrib,
               config.attrib);
        w.time(keys.itime, keys.itime_utc, info.info4.itime);
        w.time(keys.create_time, keys.create_time_utc, info.info4.create_time);
        break;
    case 5:
        w.valid(info.info5.valid_flags);
        w.bits(keys.attrib, keys.attrib_names, info.info5.attrib,
               config.attrib);
        w.time(keys.create_time, keys.create_time_utc, info.info5.create_time);
        break;
    }
    if (!w.ok()) {
        Py_DECREF(out);
        return NULL;
    }
    return out;
}

/// A new dict {"attribute": name, ...}.
PyObject *record_dict(PyObject *name)
{
    PyObject *out = PyDict_New();
    if (out != NULL && PyDict_SetItem(out, keys.attribute, name) < 0) {
        Py_CLEAR(out);
    }
    return out;
}

template <class R>
PyObject *decode_dos(PyObject *name, const DATA_BLOB &blob, void *ctx,
                     enum ndr_err_code (*pull)(struct ndr_pull *, int, R *),
                     const char *(*hex_text)(const R &), Failure *why)
{
    R r = {};
    enum ndr_err_code code = ndr_pull_struct_blob_all(&blob, ctx, &r, pull);
    if (code != NDR_ERR_SUCCESS) {
        why->code = code;
        return NULL;
    }
    if (!known_level(r.version)) {
        why->text = PyUnicode_FromFormat("unknown level %u", r.version);
        return NULL;
    }
    PyObject *out = record_dict(name);
    if (out == NULL || put_u(out, keys.version, r.version) < 0 ||
        (hex_text != nullptr &&
         put(out, keys.attrib_hex, text_of(hex_text(r))) < 0) ||
        put(out, keys.info, dos_info(r.version, r.info)) < 0) {
        Py_XDECREF(out);
        return NULL;
    }
    return out;
}

const char *attrib_hex_of(const struct xattr_DOSATTRIB &r)
{
    return r.attrib_hex;
}

/// A list of one dict per element of a decoded record array, `fill`
/// putting each element's fields: as many as the stated count, but never
/// past what the array holds (the binding's getter stops there too).
template <class T, class Fill>
PyObject *element_list(const T *array, uint32_t stated, Fill fill)
{
    size_t count = stated;
    size_t length = array ? memtree_array_length(array) : 0;
    if (count > length) {
        count = length;
    }
    PyObject *items = PyList_New(static_cast<Py_ssize_t>(count));
    if (items == NULL) {
        return NULL;
    }
    for (size_t i = 0; i < count; i++) {
        PyObject *item = PyDict_New();
        if (item == NULL) {
            Py_DECREF(items);
            return NULL;
        }
        PyList_SET_ITEM(items, i, item);
        if (fill(item, array[i]) < 0) {
            Py_DECREF(items);
            return NULL;
        }
    }
    return items;
}

/// The dict of a list record: its count under `count_key`, the element
/// dicts under `list_key`.
PyObject *list_record(PyObject *name, PyObject *count_key, uint32_t stated,
                      PyObject *list_key, PyObject *items)
{
    if (items == NULL) {
        return NULL;
    }
    PyObject *out = record_dict(name);
    if (out == NULL || put_u(out, count_key, stated) < 0 ||
        PyDict_SetItem(out, list_key, items) < 0) {
        Py_XDECREF(out);
        out = NULL;
    }
    Py_DECREF(items);
    return out;
}

PyObject *decode_eas(PyObject *name, const DATA_BLOB &blob, void *ctx,
                     Failure *why)
{
    struct xattr_DosEAs r = {};
    enum ndr_err_code code =
        ndr_pull_struct_blob_all(&blob, ctx, &r, ndr_pull_xattr_DosEAs);
    if (code != NDR_ERR_SUCCESS) {
        why->code = code;
        return NULL;
    }
    PyObject *items = element_list(
        r.eas, r.num_eas, [](PyObject *item, const struct xattr_EA &ea) {
            return put(item, keys.name, text_of(ea.name)) < 0 ||
                           put_data(item, ea.value) < 0
                       ? -1
                       : 0;
        });
    return list_record(name, keys.num_eas, r.num_eas, keys.eas, items);
}

PyObject *decode_streams(PyObject *name, const DATA_BLOB &blob, void *ctx,
                         Failure *why)
{
    struct xattr_DosStreams r = {};
    enum ndr_err_code code =
        ndr_pull_struct_blob_all(&blob, ctx, &r, ndr_pull_xattr_DosStreams);
    if (code != NDR_ERR_SUCCESS) {
        why->code = code;
        return NULL;
    }
    PyObject *items = element_list(
        r.streams, r.num_streams,
        [](PyObject *item, const struct xattr_DosStream &s) {
            return put(item, keys.name, text_of(s.name)) < 0 ||
                           put_u(item, keys.size, s.size) < 0 ||
                           put_u(item, keys.alloc_size, s.alloc_size) < 0 ||
                           put_u(item, keys.flags, s.flags) < 0 ||
                           put(item, keys.flags_names,
                               bit_names(s.flags, config.stream_flags)) < 0
                       ? -1
                       : 0;
        });
    return list_record(name, keys.num_streams, r.num_streams, keys.streams,
                       items);
}

/// records.descriptor: revision, control bits and SDDL, or None.
PyObject *descriptor(const struct security_descriptor *sd)
{
    if (sd == NULL) {
        Py_RETURN_NONE;
    }
    PyObject *out = PyDict_New();
    if (out == NULL || put_u(out, keys.revision, sd->revision) < 0 ||
        put_u(out, keys.type, sd->type) < 0 ||
        put(out, keys.type_names,
            bit_names(sd->type, config.sd_control)) < 0) {
        Py_XDECREF(out);
        return NULL;
    }
    struct sddl_format_error err = {};
    char *text = sddl_format(NULL, sd, NULL, &err);
    int status;
    if (text != NULL) {
        status = put(out, keys.sddl, PyUnicode_FromString(text));
        memtree_free(text, "dosxattr_cli._fast: sddl text");
    } else if (err.no_memory) {
        status = put(out, keys.sddl_error,
                     PyUnicode_FromString("MemoryError: "));
    } else {
        status = put(out, keys.sddl_error,
                     PyUnicode_FromFormat("ValueError: ACE %zu of the %s "
                                          "cannot be written in SDDL: %s",
                                          err.ace, err.acl, err.reason));
    }
    if (status < 0) {
        Py_DECREF(out);
        return NULL;
    }
    return out;
}

/// The record behind an NT ACL arm, checked as the binding checks it
/// before it presents one; NULL with TypeError set when it is another.
const void *arm_record(int level, const void *p, const char *record_name)
{
    const char *name = memtree_get_name(p);
    if (name == NULL || strcmp(name, record_name) != 0) {
        PyErr_Format(PyExc_TypeError,
                     "level %d needs a %s, but the union points to a %s",
                     level, record_name, name ? name : "nameless block");
        return NULL;
    }
    return p;
}

/// The fields of a hash record (v2, v3 or v4), in records.decode_ntacl's
/// order.
template <class H>
int put_hash_fields(PyObject *out, const H &h)
{
    if (put(out, keys.descriptor, descriptor(h.sd)) < 0) {
        return -1;
    }
    if constexpr (!std::is_same_v<H, struct security_descriptor_hash_v2>) {
        PyObject *kind = PyLong_FromUnsignedLong(h.hash_type);
        if (kind == NULL) {
            return -1;
        }
        PyObject *named = PyDict_GetItemWithError(config.hash_types, kind);
        if (named == NULL && PyErr_Occurred()) {
            Py_DECREF(kind);
            return -1;
        }
        if (put(out, keys.hash_type, kind) < 0 ||
            PyDict_SetItem(out, keys.hash_type_name,
                           named ? named : Py_None) < 0) {
            return -1;
        }
    }
    if (put(out, keys.hash, hex_of(h.hash, sizeof h.hash)) < 0) {
        return -1;
    }
    if constexpr (std::is_same_v<H, struct security_descriptor_hash_v4>) {
        if (put(out, keys.description, text_of(h.description)) < 0 ||
            put_u(out, keys.time, h.time) < 0 ||
            put(out, keys.time_utc, nttime_text(h.time)) < 0 ||
            put(out, keys.sys_acl_hash,
                hex_of(h.sys_acl_hash, sizeof h.sys_acl_hash)) < 0) {
            return -1;
        }
    }
    return 0;
}

PyObject *decode_ntacl(PyObject *name, const DATA_BLOB &blob, void *ctx,
                       Failure *why)
{
    struct xattr_NTACL r = {};
    enum ndr_err_code code =
        ndr_pull_struct_blob_all(&blob, ctx, &r, ndr_pull_xattr_NTACL);
    if (code != NDR_ERR_SUCCESS) {
        why->code = code;
        return NULL;
    }
    int version = r.version;
    if (version < 1 || version > 4) {
        PyErr_SetString(PyExc_TypeError, "unknown union level");
        return NULL;
    }
    static const char *const arm_names[] = {
        "", "struct security_descriptor", SECURITY_DESCRIPTOR_HASH_V2_NAME,
        SECURITY_DESCRIPTOR_HASH_V3_NAME, SECURITY_DESCRIPTOR_HASH_V4_NAME};
    const void *info = r.info.sd;  /* every arm is one pointer */
    if (info != NULL &&
        arm_record(version, info, arm_names[version]) == NULL) {
        return NULL;
    }
    PyObject *out = record_dict(name);
    if (out == NULL || put_u(out, keys.version, r.version) < 0) {
        Py_XDECREF(out);
        return NULL;
    }
    int status;
    if (version == 1 || info == NULL) {
        status = put(out, keys.descriptor,
                     descriptor(static_cast<const security_descriptor *>(
                         version == 1 ? info : NULL)));
    } else if (version == 2) {
        status = put_hash_fields(out, *r.info.sd_hs2);
    } else if (version == 3) {
        status = put_hash_fields(out, *r.info.sd_hs3);
    } else {
        status = put_hash_fields(out, *r.info.sd_hs4);
    }
    if (status < 0) {
        Py_DECREF(out);
        return NULL;
    }
    return out;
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
        PyObject *message =
            value != NULL ? PyObject_Str(value) : PyUnicode_FromString("");
        if (type_name != NULL && message != NULL) {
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

enum Role { DOS_ZQ, DOS, EAS, STREAMS, NTACL };

/// The decoded form of one record; NULL with `why` set when the record is
/// malformed, NULL with `why` empty and an exception set when this process
/// failed (no memory for the message itself).
PyObject *decode_one(Role role, PyObject *name, PyObject *data, Failure *why)
{
    Py_buffer view;
    if (PyObject_GetBuffer(data, &view, PyBUF_SIMPLE) < 0) {
        why->text = exception_text();  /* as the codec's refusal would be */
        return NULL;
    }
    DATA_BLOB blob = {static_cast<uint8_t *>(view.buf),
                      static_cast<size_t>(view.len)};
    void *ctx = memtree_new(NULL, "dosxattr_cli._fast: decode");
    if (ctx == NULL) {
        PyBuffer_Release(&view);
        why->code = NDR_ERR_ALLOC;
        return NULL;
    }
    PyObject *out = NULL;
    switch (role) {
    case DOS_ZQ:
        out = decode_dos<struct xattr_DOSATTRIB>(
            name, blob, ctx, ndr_pull_xattr_DOSATTRIB, attrib_hex_of, why);
        break;
    case DOS:
        out = decode_dos<struct xattr_DosAttrib>(
            name, blob, ctx, ndr_pull_xattr_DosAttrib, nullptr, why);
        break;
    case EAS:
        out = decode_eas(name, blob, ctx, why);
        break;
    case STREAMS:
        out = decode_streams(name, blob, ctx, why);
        break;
    case NTACL:
        out = decode_ntacl(name, blob, ctx, why);
        break;
    }
    memtree_free(ctx, "dosxattr_cli._fast: decoded");
    PyBuffer_Release(&view);
    if (out == NULL && why->code < 0 && why->text == NULL) {
        why->text = exception_text();
    }
    return out;
}

/// {"attribute": name, "error": text, "ndr_code": code or None} into
/// `entry` and (name, text, code or None) onto `errors`.
int put_error(PyObject *entry, PyObject *key, PyObject *name,
              const Failure &why, PyObject *errors)
{
    PyObject *text = why.text;
    PyObject *code = Py_None;
    Py_INCREF(code);
    if (why.code >= 0) {
        text = PyUnicode_FromFormat(
            "NDR error %d: %s", why.code,
            ndr_map_error2string(static_cast<enum ndr_err_code>(why.code)));
        Py_DECREF(code);
        code = PyLong_FromLong(why.code);
    } else {
        Py_XINCREF(text);
    }
    int status = -1;
    if (text != NULL && code != NULL) {
        PyObject *rec = record_dict(name);
        PyObject *pair = Py_BuildValue("(OOO)", name, text, code);
        if (rec != NULL && pair != NULL &&
            PyDict_SetItem(rec, keys.error, text) == 0 &&
            PyDict_SetItem(rec, keys.ndr_code, code) == 0 &&
            PyDict_SetItem(entry, key, rec) == 0 &&
            PyList_Append(errors, pair) == 0) {
            status = 0;
        }
        Py_XDECREF(rec);
        Py_XDECREF(pair);
    }
    Py_XDECREF(text);
    Py_XDECREF(code);
    return status;
}

bool has_prefix(PyObject *name)
{
    Py_ssize_t n = PyUnicode_GET_LENGTH(config.prefix);
    if (PyUnicode_GET_LENGTH(name) < n) {
        return false;
    }
    return PyUnicode_Tailmatch(name, config.prefix, 0, n, -1) == 1;
}

/// Decodes the record of `role` into entry[key]: 0, or -1 with an
/// exception set.
int decode_into(PyObject *entry, PyObject *key, Role role, PyObject *name,
                PyObject *data, PyObject *errors)
{
    Failure why;
    PyObject *out = decode_one(role, name, data, &why);
    if (out != NULL) {
        return put(entry, key, out);
    }
    if (why.code < 0 && why.text == NULL) {
        return -1;
    }
    int status = put_error(entry, key, name, why, errors);
    Py_XDECREF(why.text);
    return status;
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
    PyObject *errors = PyList_New(0);
    PyObject *stream_data = NULL;
    if (entry == NULL || errors == NULL) {
        goto fail;
    }
    {
        /* The DOS attributes from the newer name when both are there. */
        struct {
            PyObject *key;
            Role role;
            PyObject *names[2];
        } roles[] = {
            {keys.dos, DOS_ZQ, {config.dos_zq, config.dos}},
            {keys.eas, EAS, {config.eas, NULL}},
            {keys.streams, STREAMS, {config.streams, NULL}},
        };
        for (auto &r : roles) {
            for (int i = 0; i < 2 && r.names[i] != NULL; i++) {
                PyObject *data = PyDict_GetItemWithError(blobs, r.names[i]);
                if (data == NULL) {
                    if (PyErr_Occurred()) {
                        goto fail;
                    }
                    continue;
                }
                Role role = r.role == DOS_ZQ && i == 1 ? DOS : r.role;
                if (decode_into(entry, r.key, role, r.names[i], data,
                                errors) < 0) {
                    goto fail;
                }
                break;
            }
        }
        Py_ssize_t pos = 0;
        PyObject *name, *value;
        while (PyDict_Next(blobs, &pos, &name, &value)) {
            if (!PyUnicode_Check(name) || !has_prefix(name)) {
                continue;
            }
            if (stream_data == NULL && (stream_data = PyList_New(0)) == NULL) {
                goto fail;
            }
            Py_ssize_t size = PyObject_Length(value);
            PyObject *item = record_dict(name);
            if (size < 0 || item == NULL ||
                put(item, keys.size, PyLong_FromSsize_t(size)) < 0 ||
                PyList_Append(stream_data, item) < 0) {
                Py_XDECREF(item);
                goto fail;
            }
            Py_DECREF(item);
        }
        if (stream_data != NULL &&
            PyDict_SetItem(entry, keys.stream_data, stream_data) < 0) {
            goto fail;
        }
        PyObject *data = PyDict_GetItemWithError(blobs, config.ntacl);
        if (data == NULL && PyErr_Occurred()) {
            goto fail;
        }
        if (data != NULL && decode_into(entry, keys.ntacl, NTACL,
                                        config.ntacl, data, errors) < 0) {
            goto fail;
        }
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

/* ------------------------------------------------------------- JSON */

/// The code point of the UTF-8 sequence at s[0..n): its length, or 0 when
/// the bytes are not one.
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
/// no backslash and, for ASCII output, no byte from DEL up (the bulk of a
/// string: names, hex); the byte loop goes on from there.
size_t plain_run(const uint8_t *s, size_t i, size_t n, bool ascii)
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
        if (stop) {
            break;
        }
    }
    return i;
}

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
            if (cp >= 0x10000) {
                cp -= 0x10000;
                o += put_escape(o, 0xD800 | (cp >> 10));
                o += put_escape(o, 0xDC00 | (cp & 0x3FF));
            } else {
                o += put_escape(o, cp);
            }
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
    {"read", reinterpret_cast<PyCFunction>(
                 reinterpret_cast<void (*)(void)>(py_read)),
     METH_FASTCALL,
     "read(path, follow) -> (blobs, [(name, errno)])\n"
     "The bytes of the record and stream attributes of one file."},
    {"decode_all", py_decode_all, METH_O,
     "decode_all(blobs) -> (entry, [(name, text, ndr_code)])\n"
     "The decoded records, as records.decode_all gives them."},
    {"json_text", reinterpret_cast<PyCFunction>(
                      reinterpret_cast<void (*)(void)>(py_json_text)),
     METH_FASTCALL,
     "json_text(data, ascii) -> str\n"
     "Compact JSON bytes with the standard library's default separators."},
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
