/*
 * What the files of the tool's extension (_fast) share: the configured
 * names, the buffers, the text helpers, the reading of one file's
 * attributes and the decoding of one record.  Each job has its file:
 *   _fast.cpp           the module: configure() and the method table
 *   _fast_read.cpp      reading attributes (read, the buffers, the open
 *                       through /proc, open_no_links)
 *   _fast_text.h, .cpp  UTF-8, JSON escapes, dates, digits
 *   _fast_sinks.h       where a decoded form goes: dicts or JSON text
 *   _fast_present.h     the presentation table of the decoded forms
 *   _fast_walk.h        the one walk of a record's layout into a sink
 *   _fast_decode.cpp    the records by attribute, decode_all
 *   _fast_entries.cpp   the directory entries writer (json_entries,
 *                       json_entry)
 *   _fast_json.cpp      json_text, the respacer of compact JSON
 *   _fast_listing.cpp   listing
 *   _fast_restore.cpp   restore_lines, the common backup line written
 *   _fast_attribute.cpp attribute, one attribute of a handle
 *   _fast_inventory.cpp inventory_files, the inventory's reader
 */
#ifndef DOSXATTR_FAST_H
#define DOSXATTR_FAST_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <tuple>

#include "_fast_text.h"
#include "ndr_xattr.h"

namespace dosxattr_fast {

/* ------------------------------------------------------------ names */

/// The records the tool decodes, in the order of configure()'s names:
/// DOSATTRIB, DosAttrib, DosEAs, DosStreams, NTACL.
using Records = std::tuple<struct xattr_DOSATTRIB, struct xattr_DosAttrib,
                           struct xattr_DosEAs, struct xattr_DosStreams,
                           struct xattr_NTACL>;
constexpr size_t N_RECORDS = std::tuple_size_v<Records>;

/// A name the decoded forms hold: its str, and its JSON text (quoted and
/// escaped once).
struct Name {
    PyObject *str = nullptr;
    char *json = nullptr;
    size_t json_len = 0;
};

/// (bit, name) pairs in value order.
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
    /* The attribute names of the records (Records' order) and the prefix
     * of the streams' data attributes: str, and bytes for the listing. */
    Name names[N_RECORDS];
    PyObject *prefix = nullptr;
    char *exact[N_RECORDS] = {};
    size_t exact_len[N_RECORDS] = {};
    char *prefix_bytes = nullptr;
    size_t prefix_len = 0;
    /* The names of the words no layout names: the DOS attributes, the
     * stream flags, a descriptor's control bits, an ACE's type (codes),
     * flags and access mask. */
    BitTable attrib, stream_flags, sd_control, ace_types, ace_flags,
        access_mask;
};
extern Config config;

/// Whether configure() ran; RuntimeError when not.
bool configured();

/// Quotes and escapes n->str for JSON into n->json: 0, or -1 with an
/// exception set.
int json_name(Name *n);

/// The names of a layout's bit or value table, without the prefix they
/// share ("XATTR_DOSINFO_ATTRIB" is "ATTRIB"), as the tool shows them:
/// made once, NULL with an exception set when they cannot be.
const BitTable *layout_names(const struct ndr_bit_name *names, size_t n);

/* ---------------------------------------------------------- buffers */

/// A growing buffer of one thread: the GIL is let go during the system
/// calls, and another thread may read another file meanwhile.
struct Buffer {
    char *data = nullptr;
    size_t size = 0;
    ~Buffer() { free(data); }
    bool reserve(size_t want);
    /// Lets go of what one unusual call needed.
    void trim();
    static constexpr size_t KEEP = 1 << 20;
};

/* ---------------------------------------------------------- reading */

/// What one value's read gave: where it is in the values buffer, or the
/// errno of the failure.
struct Value {
    size_t name;   /* offset in the listing */
    size_t offset; /* in the values buffer */
    ssize_t length;
    int error; /* 0, or the errno */
};

/// The listing and the values of the last read of this thread.
extern thread_local Buffer list_buffer, value_buffer, value_table;
/// The i-th Value of the last read.
Value value_at(size_t i);
/// Lets go of what an unusual file needed of the read buffers.
void trim_read_buffers();

/// Opens `name` in the directory `dir_fd` as walk.open_at does and reads
/// its attributes as reading.read does, into the buffers above (*count
/// values): false for a file that the Python path is to do (see
/// _fast_read.cpp).  Called without the GIL.
bool read_file(int dir_fd, const char *name, long long device,
               struct stat *st, size_t *count);
/// The handle and device arguments of a call that reads a run of names
/// of one directory (json_entries, inventory_files): false with an
/// exception set, its message naming `function`.
bool run_arguments(const char *function, PyObject *fd_arg,
                   PyObject *device_arg, int *dir_fd, long long *device);
/// Whether a listing could give `name`: not empty, no NUL, no slash (any
/// other is the Python path's to refuse).
bool listable_name(const char *name, size_t len);
/// The type of a file as walk.file_type() names it.
const char *type_name(mode_t mode);
/// The index of a record's attribute name in Config::exact (Records'
/// order), or -1.
int known_index(const char *name);
/// fstat without libc's fstat symbol (see _fast_read.cpp): the wheel runs
/// on glibc 2.17.
int fstat_fd(int fd, struct stat *st);

/* --------------------------------------------------------- decoding */

/// Why a record could not be decoded: an NDR code or a text.  Neither set
/// means that writing its decoded form failed (see the sinks).
struct Failure {
    int code = -1;       /* NDR error code, when >= 0 */
    char text[256] = ""; /* "Type: message", as the binding words it */
};

class DictSink;
class JsonSink;
class ColumnSink;

/// Writes the decoded form of record `index` (Records' order) from
/// bytes[0..n) into the sink: true when the record decoded (the sink may
/// still have failed), false with `why` set when it is malformed or, with
/// `why` empty, when it could not be decoded for want of memory.
bool decode_record(DictSink &s, size_t index, const uint8_t *bytes,
                   size_t n, Failure *why);
bool decode_record(JsonSink &s, size_t index, const uint8_t *bytes,
                   size_t n, Failure *why);
bool decode_record(ColumnSink &s, size_t index, const uint8_t *bytes,
                   size_t n, Failure *why);

/* ------------------------------------------------- the entry points */

PyObject *py_read(PyObject *, PyObject *const *args, Py_ssize_t nargs);
PyObject *py_open_no_links(PyObject *, PyObject *const *args,
                           Py_ssize_t nargs);
PyObject *py_decode_all(PyObject *, PyObject *blobs);
PyObject *py_json_entries(PyObject *, PyObject *const *args,
                          Py_ssize_t nargs);
PyObject *py_json_entry(PyObject *, PyObject *const *args, Py_ssize_t nargs);
PyObject *py_json_text(PyObject *, PyObject *const *args, Py_ssize_t nargs);
PyObject *py_listing(PyObject *, PyObject *arg);
PyObject *py_restore_lines(PyObject *, PyObject *const *args,
                           Py_ssize_t nargs);
PyObject *py_attribute(PyObject *, PyObject *const *args, Py_ssize_t nargs);
PyObject *py_inventory_files(PyObject *, PyObject *const *args,
                             Py_ssize_t nargs);

} // namespace dosxattr_fast

#endif
