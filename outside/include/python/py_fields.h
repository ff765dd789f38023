/*
 * Field kinds: the getter and setter of every record attribute, written
 * once per kind and instantiated per field from a member pointer and the
 * field's row of constants.
 *
 * Naming scheme: a field `f` of record `R` gets a row `py_R_f_row`, the
 * accessors `py_R_get_f` / `py_R_set_f` and an entry in `py_R_getsetters`
 * (see PY_ROW below), so that every attribute is found by its name.  The
 * xattr binding's tables come from the record descriptions instead
 * (py_layout.h), with the same kinds.
 */
#ifndef PY_FIELDS_H
#define PY_FIELDS_H

#include <limits.h>
#include <stdint.h>
#include <string.h>

#include <limits>
#include <type_traits>

#include "pymemtree.h"
#include "pyrpc.h"

namespace pyfield {

/// The constants of one attribute; unused ones stay NULL.  Rows are
/// written with designated initialisers, so that each constant is seen
/// beside its name.
struct Row {
    const char *name;           /* attribute and field name */
    const char *delete_message; /* "Cannot delete NDR object: struct object->f" */
    const char *type_check;     /* location prefix of the value's type check */
    const char *empty_slot;     /* message for an empty list slot */
    const char *alloc_label;    /* array allocation or blob label */
    const char *array_name;     /* "ARRAY: object->f" */
    const char *ref_label;      /* label of the reference taken per item */
    const char *element_check;  /* location prefix of the element check */
    const char *element_expr;   /* "PyList_GET_ITEM(value, f_cntr_N)" */
    const char *too_long;       /* a list longer than its count can say */
    PyTypeObject *const *type;  /* element or pointed-to record type */
};

template <class M> struct member_traits;
template <class R, class T> struct member_traits<T R::*> {
    using record = R;
    using type = T;
};

inline void *record_of(PyObject *self)
{
    return reinterpret_cast<pymemtree_BaseObject *>(self)->ptr;
}

inline void *context_of(PyObject *self)
{
    return reinterpret_cast<pymemtree_BaseObject *>(self)->mem_ctx;
}

/// The type object of record R, given once per record by its module.
template <class R> PyTypeObject *record_type();

/*
 * Every accessor and method first makes sure that `self` holds a record of
 * its own type.  The descriptor's type check does not tell: a Python class
 * may derive from two record types (all have BaseObject's layout), or have
 * its bases reassigned after its objects were made; the kind that memtree
 * recorded when it made the object does not change.
 */
[[gnu::cold, gnu::noinline]] inline int refuse_record(PyObject *self,
                                                      PyTypeObject *type)
{
    PyTypeObject *kind = reinterpret_cast<pymemtree_BaseObject *>(self)->kind;
    PyErr_Format(PyExc_TypeError,
                 "'%s' object holds a %s record: %s attributes and methods "
                 "do not apply to it",
                 Py_TYPE(self)->tp_name, kind ? kind->tp_name : "no",
                 type->tp_name);
    return -1;
}

/// 0 when `self` holds a record of type `type`, else -1 with TypeError.
inline int check_record(PyObject *self, PyTypeObject *type)
{
    if (reinterpret_cast<pymemtree_BaseObject *>(self)->kind == type) {
        return 0;
    }
    return refuse_record(self, type);
}

template <class R> inline int check_record(PyObject *self)
{
    return check_record(self, record_type<R>());
}

/// The record of `self`, or NULL with TypeError when it holds a record of
/// another type.
template <class R> inline R *own_record(PyObject *self)
{
    if (check_record<R>(self) < 0) {
        return NULL;
    }
    return static_cast<R *>(record_of(self));
}

/// The tp_new of record types: an owning object over a new zero-filled
/// record named `name`.
template <class R, const char *name>
PyObject *new_record(PyTypeObject *type, PyObject *, PyObject *)
{
    return pymemtree_steal(type, memtree_zero(NULL, sizeof(R), name));
}

/// The arguments of a vectorcall as a tuple and a dictionary (NULL for no
/// keywords), for the code that takes them so.  0, or -1 with an
/// exception set and nothing to release.
[[gnu::noinline]] inline int vector_to_tuple(PyObject *const *args,
                                             Py_ssize_t nargs,
                                             PyObject *kwnames,
                                             PyObject **tuple,
                                             PyObject **kwargs)
{
    *tuple = PyTuple_New(nargs);
    if (*tuple == NULL) {
        return -1;
    }
    for (Py_ssize_t i = 0; i < nargs; i++) {
        Py_INCREF(args[i]);
        PyTuple_SET_ITEM(*tuple, i, args[i]);
    }
    *kwargs = NULL;
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nkw == 0) {
        return 0;
    }
    *kwargs = PyDict_New();
    for (Py_ssize_t i = 0; *kwargs != NULL && i < nkw; i++) {
        if (PyDict_SetItem(*kwargs, PyTuple_GET_ITEM(kwnames, i),
                           args[nargs + i]) < 0) {
            Py_CLEAR(*kwargs);
        }
    }
    if (*kwargs == NULL) {
        Py_CLEAR(*tuple);
        return -1;
    }
    return 0;
}

/// The tp_vectorcall of record types.  Called without arguments, the
/// usual case, it does all that calling the type otherwise does: tp_new,
/// then the initialiser inherited from object, which takes none.  Any
/// other call takes the classic way, tuple and all.  A Python subclass has
/// no vectorcall of its own and always does.
template <class R, const char *name>
PyObject *vectorcall_record(PyObject *type, PyObject *const *args,
                            size_t nargsf, PyObject *kwnames)
{
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (nargs == 0 && (kwnames == NULL || PyTuple_GET_SIZE(kwnames) == 0)) {
        return new_record<R, name>(reinterpret_cast<PyTypeObject *>(type),
                                   NULL, NULL);
    }
    PyObject *tuple, *kwargs;
    if (vector_to_tuple(args, nargs, kwnames, &tuple, &kwargs) < 0) {
        return NULL;
    }
    PyObject *result = PyType_Type.tp_call(type, tuple, kwargs);
    Py_XDECREF(kwargs);
    Py_DECREF(tuple);
    return result;
}

/// The record behind member pointer M.
template <auto M>
using record_of_member = typename member_traits<decltype(M)>::record;

template <auto M> inline auto &field(PyObject *self)
{
    using R = typename member_traits<decltype(M)>::record;
    return static_cast<R *>(record_of(self))->*M;
}

/* Rare paths kept out of line: they build messages. */
[[gnu::cold, gnu::noinline]] inline int refuse_delete(const Row &row)
{
    PyErr_SetString(PyExc_AttributeError, row.delete_message);
    return -1;
}

[[gnu::cold, gnu::noinline]] inline int
refuse_type(const char *location, const char *expected, const char *expr,
            PyObject *value)
{
    PyErr_Format(PyExc_TypeError,
                 "%s: Expected type '%s' for '%s' of type '%s'", location,
                 expected, expr, Py_TYPE(value)->tp_name);
    return -1;
}

[[gnu::cold, gnu::noinline]] inline int refuse_not_int(void)
{
    PyErr_Format(PyExc_TypeError, "Expected type %s", PyLong_Type.tp_name);
    return -1;
}

[[gnu::cold, gnu::noinline]] inline int refuse_range(unsigned long long max,
                                                     unsigned long long v)
{
    PyErr_Format(PyExc_OverflowError,
                 "Expected type %s within range 0 - %llu, got %llu",
                 PyLong_Type.tp_name, max, v);
    return -1;
}

/// The record a setter of row `row` writes: NULL with AttributeError when
/// the attribute is being deleted (value NULL), and with TypeError when
/// `self` holds a record of another type.
template <class R>
inline R *record_to_set(PyObject *self, PyObject *value, const Row &row)
{
    if (value == NULL) {
        refuse_delete(row);
        return NULL;
    }
    return own_record<R>(self);
}

/// The integer rule: an int (bool included) within 0 to `max`.
/// 0 and the value in *out, or -1 with an exception set.
inline int to_unsigned(PyObject *value, unsigned long long max,
                       unsigned long long *out)
{
    if (!PyLong_Check(value)) {
        return refuse_not_int();
    }
    unsigned long long v = PyLong_AsUnsignedLongLong(value);
    if (v == (unsigned long long)-1 && PyErr_Occurred()) {
        return -1;
    }
    if (v > max) {
        return refuse_range(max, v);
    }
    *out = v;
    return 0;
}

/*
 * The arguments of __ndr_unpack__(data_blob, allow_remaining=False), as the
 * format "y#|O" takes them and with its messages, but in an order that
 * Python code cannot undo: the truth test of allow_remaining, which may
 * run any __bool__ (one that resizes the buffer, say), comes before the
 * buffer is taken, and the buffer is then held until the decode is over.
 *
 * They come as METH_FASTCALL | METH_KEYWORDS passes them.  The usual
 * call, a bytes object and perhaps the flag, by position, needs no parser:
 * "y#" accepts any bytes, whose contents cannot change, and the caller
 * holds the object for the whole call.  Every other call goes through the
 * format itself, so that it refuses what it refused, with its messages.
 */
class UnpackArgs {
  public:
    bool allow = false;

    UnpackArgs() = default;
    UnpackArgs(const UnpackArgs &) = delete;
    UnpackArgs &operator=(const UnpackArgs &) = delete;
    ~UnpackArgs()
    {
        if (held_) {
            PyBuffer_Release(&view_);
        }
    }

    /// 0, or -1 with the parser's, the truth test's or the buffer's error.
    int parse(PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
    {
        if (kwnames == NULL && (nargs == 1 || nargs == 2) &&
            PyBytes_CheckExact(args[0])) {
            if (nargs == 2 && truth(args[1]) < 0) {
                return -1;
            }
            data_ = reinterpret_cast<uint8_t *>(PyBytes_AS_STRING(args[0]));
            length_ = static_cast<size_t>(PyBytes_GET_SIZE(args[0]));
            return 0;
        }
        return parse_slow(args, nargs, kwnames);
    }

    DATA_BLOB blob() const { return {data_, length_}; }

  private:
    int truth(PyObject *allow_remaining)
    {
        Py_INCREF(allow_remaining);
        int t = PyObject_IsTrue(allow_remaining);
        Py_DECREF(allow_remaining);
        if (t < 0) {
            return -1; /* the truth test's own error; nothing decoded */
        }
        allow = t != 0;
        return 0;
    }

    [[gnu::noinline]] int parse_slow(PyObject *const *args, Py_ssize_t nargs,
                                     PyObject *kwnames)
    {
        PyObject *tuple, *kwargs;
        if (vector_to_tuple(args, nargs, kwnames, &tuple, &kwargs) < 0) {
            return -1;
        }
        int rc = parse_tuple(tuple, kwargs);
        Py_XDECREF(kwargs);
        Py_DECREF(tuple);
        return rc;
    }

    int parse_tuple(PyObject *args, PyObject *kwargs)
    {
        static const char *kwnames[] = {"data_blob", "allow_remaining", NULL};
        const char *data;
        Py_ssize_t length;
        PyObject *allow_remaining = NULL;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y#|O:__ndr_unpack__",
                                         const_cast<char **>(kwnames), &data,
                                         &length, &allow_remaining)) {
            return -1;
        }
        /* Checked and accepted, but its address is not kept: the object
         * is taken again below. */
        PyObject *obj = PyTuple_GET_SIZE(args) > 0
                            ? PyTuple_GET_ITEM(args, 0)
                            : PyDict_GetItemString(kwargs, "data_blob");
        Py_INCREF(obj);
        if (allow_remaining != NULL && truth(allow_remaining) < 0) {
            Py_DECREF(obj);
            return -1;
        }
        int rc = PyObject_GetBuffer(obj, &view_, PyBUF_SIMPLE);
        Py_DECREF(obj); /* the view holds it from here on */
        if (rc < 0) {
            return -1;
        }
        held_ = true;
        data_ = static_cast<uint8_t *>(view_.buf);
        length_ = static_cast<size_t>(view_.len);
        return 0;
    }

    Py_buffer view_ = {};
    bool held_ = false;
    uint8_t *data_ = NULL;
    size_t length_ = 0;
};

/* ---------------------------------------------------------------------
 * Integers of 8 (descriptor revision), 16, 32 and 64 bits
 * ------------------------------------------------------------------- */

template <auto M, const Row &row> struct Integer {
    using T = typename member_traits<decltype(M)>::type;
    static_assert(std::is_unsigned_v<T>, "integer fields are unsigned");
    static constexpr unsigned long long max = std::numeric_limits<T>::max();

    static PyObject *get(PyObject *self, void *)
    {
        if (check_record<record_of_member<M>>(self) < 0) {
            return NULL;
        }
        if constexpr (sizeof(T) <= 2) {
            return PyLong_FromLong(field<M>(self));
        } else {
            return PyLong_FromUnsignedLongLong(field<M>(self));
        }
    }

    static int set(PyObject *self, PyObject *value, void *)
    {
        if (record_to_set<record_of_member<M>>(self, value, row) == NULL) {
            return -1;
        }
        unsigned long long v = 0;
        if (to_unsigned(value, max, &v) < 0) {
            return -1;
        }
        field<M>(self) = static_cast<T>(v);
        return 0;
    }
};

/* ---------------------------------------------------------------------
 * string: NUL-terminated UTF-8 in the object's memory context
 * ------------------------------------------------------------------- */

template <auto M, const Row &row> struct String {
    static_assert(std::is_same_v<typename member_traits<decltype(M)>::type,
                                 const char *>);

    static PyObject *get(PyObject *self, void *)
    {
        if (check_record<record_of_member<M>>(self) < 0) {
            return NULL;
        }
        return PyString_FromStringOrNULL(field<M>(self));
    }

    static int set(PyObject *self, PyObject *value, void *)
    {
        if (record_to_set<record_of_member<M>>(self, value, row) == NULL) {
            return -1;
        }
        char *copy;
        if (PyUnicode_Check(value)) {
            PyObject *utf8 = PyUnicode_AsEncodedString(value, "utf-8", "ignore");
            if (utf8 == NULL) {
                PyErr_NoMemory();
                return -1;
            }
            copy = memtree_strdup(context_of(self), PyBytes_AS_STRING(utf8));
            Py_DECREF(utf8);
        } else if (PyBytes_Check(value)) {
            copy = memtree_strdup(context_of(self), PyBytes_AS_STRING(value));
        } else {
            PyErr_Format(PyExc_TypeError,
                         "Expected string or unicode object, got %s",
                         Py_TYPE(value)->tp_name);
            return -1;
        }
        if (copy == NULL) {
            PyErr_NoMemory();
            return -1;
        }
        field<M>(self) = copy;
        return 0;
    }
};

/* ---------------------------------------------------------------------
 * DATA_BLOB: a private copy of bytes, zero bytes included
 * ------------------------------------------------------------------- */

template <auto M, const Row &row> struct Blob {
    static_assert(
        std::is_same_v<typename member_traits<decltype(M)>::type, DATA_BLOB>);

    static PyObject *get(PyObject *self, void *)
    {
        if (check_record<record_of_member<M>>(self) < 0) {
            return NULL;
        }
        const DATA_BLOB &b = field<M>(self);
        if (b.data == NULL) {
            return PyBytes_FromStringAndSize("", 0);
        }
        return PyBytes_FromStringAndSize(reinterpret_cast<char *>(b.data),
                                         static_cast<Py_ssize_t>(b.length));
    }

    static int set(PyObject *self, PyObject *value, void *)
    {
        if (record_to_set<record_of_member<M>>(self, value, row) == NULL) {
            return -1;
        }
        if (!PyBytes_Check(value)) {
            PyErr_Format(PyExc_TypeError, "Expected bytes for '%s', got %s",
                         row.name, Py_TYPE(value)->tp_name);
            return -1;
        }
        size_t length = static_cast<size_t>(PyBytes_GET_SIZE(value));
        DATA_BLOB b = data_blob_memtree_named(
            context_of(self), PyBytes_AS_STRING(value), length, row.alloc_label);
        if (b.data == NULL && length != 0) {
            /* Storing the empty blob would lose the bytes silently. */
            PyErr_NoMemory();
            return -1;
        }
        field<M>(self) = b;
        return 0;
    }
};

/* ---------------------------------------------------------------------
 * Lists of integers
 * ------------------------------------------------------------------- */

/// A new list of the integers values[0], ..., values[n - 1].
template <class T> PyObject *int_list(const T *values, size_t n)
{
    PyObject *list = PyList_New(static_cast<Py_ssize_t>(n));
    if (list == NULL) {
        return NULL;
    }
    for (size_t i = 0; i < n; i++) {
        PyObject *item = PyLong_FromUnsignedLongLong(values[i]);
        if (item == NULL) {
            Py_DECREF(list);
            return NULL;
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
    }
    return list;
}

/// The first n items of `list` by the integer rule into out[0..n), in
/// order: 0, or -1 at the first refused item, those before it written.
template <class T>
int from_int_list(PyObject *list, T *out, size_t n, const Row &row)
{
    static_assert(std::is_unsigned_v<T>);
    for (size_t i = 0; i < n; i++) {
        PyObject *item = PyList_GET_ITEM(list, static_cast<Py_ssize_t>(i));
        if (item == NULL) {
            PyErr_SetString(PyExc_AttributeError, row.empty_slot);
            return -1;
        }
        unsigned long long v = 0;
        if (to_unsigned(item, std::numeric_limits<T>::max(), &v) < 0) {
            return -1;
        }
        out[i] = static_cast<T>(v);
    }
    return 0;
}

/* ---------------------------------------------------------------------
 * Fixed byte array: uint8_t f[N] inside the record
 * ------------------------------------------------------------------- */

template <auto M, const Row &row> struct ByteArray {
    using A = typename member_traits<decltype(M)>::type;
    static constexpr size_t N = std::extent_v<A>;
    static_assert(std::is_same_v<std::remove_extent_t<A>, uint8_t> && N > 0);

    static PyObject *get(PyObject *self, void *)
    {
        if (check_record<record_of_member<M>>(self) < 0) {
            return NULL;
        }
        return int_list(field<M>(self), N);
    }

    static int set(PyObject *self, PyObject *value, void *)
    {
        if (record_to_set<record_of_member<M>>(self, value, row) == NULL) {
            return -1;
        }
        if (!PyList_Check(value)) {
            return refuse_type(row.type_check, "list", "value", value);
        }
        if (PyList_GET_SIZE(value) != static_cast<Py_ssize_t>(N)) {
            PyErr_Format(PyExc_TypeError,
                         "Expected list of type %s, length %zu, got %zd",
                         Py_TYPE(value)->tp_name, N, PyList_GET_SIZE(value));
            return -1;
        }
        return from_int_list(value, field<M>(self), N, row);
    }
};

/*
 * A new list of views, one per element of an array that `read` gives with
 * the number of elements to show.  Making a list may run a garbage
 * collection, and with it any finalizer, which may reassign the very field
 * and free the array: so the array is read again once the list exists, and
 * nothing from there on runs Python code (each view holds the array as it
 * is made).  The list is sized by the first read, and trimmed or grown in
 * the rare case that the second differs.
 */
template <class E, class Read>
PyObject *view_list(PyTypeObject *type, Read read)
{
    E *array;
    size_t count;
    read(&array, &count);
    const size_t sized = count;
    PyObject *list = PyList_New(static_cast<Py_ssize_t>(sized));
    if (list == NULL) {
        return NULL;
    }
    read(&array, &count);
    for (size_t i = 0; i < count; i++) {
        PyObject *item = pymemtree_reference_ex(type, array, &array[i]);
        if (item == NULL) {
            Py_DECREF(list);
            return NULL;
        }
        if (i < sized) {
            PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
            continue;
        }
        int rc = PyList_Append(list, item);
        Py_DECREF(item);
        if (rc < 0) {
            Py_DECREF(list);
            return NULL;
        }
    }
    if (count < sized &&
        PyList_SetSlice(list, static_cast<Py_ssize_t>(count),
                        static_cast<Py_ssize_t>(sized), NULL) < 0) {
        Py_DECREF(list);
        return NULL;
    }
    return list;
}

/* ---------------------------------------------------------------------
 * Record array: E *f with a count field C
 * ------------------------------------------------------------------- */

/*
 * How a record array takes the list assigned to it.
 *
 * piecewise (the binding's records): the count is an attribute of its
 * own that the caller sets apart, so the new array replaces the old one
 * at once and is filled item by item; a refused item leaves the items
 * before it, as the binding has always done.
 *
 * all_or_nothing (an ACL's aces): the record has no count attribute, the
 * count follows the list, so a half-filled array would disagree with it.
 * The whole list is checked first, with the index of a refused item in
 * the message, and the record changes only once the new array is
 * complete; the empty list is no array at all.
 */
enum class ListSet { piecewise, all_or_nothing };

template <auto M, auto C, bool nullable, const Row &row,
          ListSet policy = ListSet::piecewise>
struct RecordArray {
    using P = typename member_traits<decltype(M)>::type;
    using E = std::remove_pointer_t<P>;
    using Count = typename member_traits<decltype(C)>::type;
    static_assert(std::is_pointer_v<P>);
    static_assert(std::is_same_v<typename member_traits<decltype(M)>::record,
                                 typename member_traits<decltype(C)>::record>,
                  "count and array belong to one record");
    static_assert(policy == ListSet::piecewise || !nullable,
                  "a list that is whole or nothing is never None");

    static PyObject *get(PyObject *self, void *)
    {
        if (check_record<record_of_member<M>>(self) < 0) {
            return NULL;
        }
        if (nullable && field<M>(self) == NULL) {
            Py_RETURN_NONE;
        }
        return view_list<E>(*row.type, [self](E **array, size_t *count) {
            *array = field<M>(self);
            /* The count governs, but never past what the array holds. */
            size_t length = *array ? memtree_array_length(*array) : 0;
            *count = field<C>(self) < length ? field<C>(self) : length;
        });
    }

    static int set(PyObject *self, PyObject *value, void *)
    {
        if (record_to_set<record_of_member<M>>(self, value, row) == NULL) {
            return -1;
        }
        void *ctx = context_of(self);
        if constexpr (nullable) {
            if (field<M>(self) != NULL) {
                memtree_unlink(ctx, field<M>(self));
            }
            field<M>(self) = NULL;
            if (value == Py_None) {
                return 0;
            }
        }
        if (!PyList_Check(value)) {
            return refuse_type(row.type_check, "list", "value", value);
        }
        const Py_ssize_t n = PyList_GET_SIZE(value);
        constexpr bool whole = policy == ListSet::all_or_nothing;
        if constexpr (whole) {
            for (Py_ssize_t i = 0; i < n; i++) {
                if (check_item(PyList_GET_ITEM(value, i), i) < 0) {
                    return -1;
                }
            }
            if (static_cast<size_t>(n) > std::numeric_limits<Count>::max()) {
                PyErr_SetString(PyExc_OverflowError, row.too_long);
                return -1;
            }
        }
        E *array = NULL;
        if (!whole || n != 0) {
            array = static_cast<E *>(memtree_array(
                ctx, sizeof(E), static_cast<size_t>(n), row.alloc_label));
            if constexpr (!whole) {
                field<M>(self) = array;
            }
            if (array == NULL) {
                PyErr_NoMemory();
                return -1;
            }
            if (row.array_name != NULL) {
                memtree_set_name_const(array, row.array_name);
            }
        }
        for (Py_ssize_t i = 0; i < n; i++) {
            PyObject *item = PyList_GET_ITEM(value, i);
            if (!whole && check_item(item, i) < 0) {
                return -1;
            }
            if (memtree_reference(array, pymemtree_get_mem_ctx(item),
                                  row.ref_label) == NULL) {
                if constexpr (whole) {
                    memtree_free(array, row.alloc_label);
                }
                PyErr_NoMemory();
                return -1;
            }
            array[i] = *static_cast<const E *>(pymemtree_get_ptr(item));
        }
        if constexpr (whole) {
            if (field<M>(self) != NULL) {
                memtree_unlink(ctx, field<M>(self));
            }
            field<M>(self) = array;
            field<C>(self) = static_cast<Count>(n);
        }
        return 0;
    }

  private:
    /// 0 when list item i is a record of the element type, else -1.
    static int check_item(PyObject *item, [[maybe_unused]] Py_ssize_t i)
    {
        if (item == NULL) {
            PyErr_SetString(PyExc_AttributeError, row.empty_slot);
            return -1;
        }
        if (PyObject_TypeCheck(item, *row.type) &&
            pymemtree_is_kind(item, *row.type)) {
            return 0;
        }
        if constexpr (policy == ListSet::all_or_nothing) {
            PyErr_Format(PyExc_TypeError,
                         "%s: Expected type '%s' for 'value[%zd]' of type "
                         "'%s'",
                         row.element_check, (*row.type)->tp_name, i,
                         Py_TYPE(item)->tp_name);
            return -1;
        } else {
            return refuse_type(row.element_check, (*row.type)->tp_name,
                               row.element_expr, item);
        }
    }
};

/* ---------------------------------------------------------------------
 * Object pointer: a record of its own, shared by reference
 * ------------------------------------------------------------------- */

/*
 * What an object pointer shares: Adopt::whole<T>(value) tells whether the
 * record a value holds may be shared, and Adopt::other<T>(ctx, value, row)
 * gives what to store instead (NULL with an exception set).  The
 * binding's rule: the value must hold its own record, a whole allocation.
 */
struct ShareWhole {
    template <class T> static bool whole(PyObject *value)
    {
        return pymemtree_get_ptr(value) == pymemtree_get_mem_ctx(value);
    }

    template <class T>
    [[gnu::cold]] static T *other(void *, PyObject *value, const Row &row)
    {
        PyErr_Format(PyExc_TypeError,
                     "%s must hold its own record, not a view into a %s",
                     row.name, memtree_get_name(pymemtree_get_mem_ctx(value)));
        return NULL;
    }
};

/*
 * Assigning releases the old record first, then checks the value (so a
 * refused value leaves the field None), then takes a reference on the
 * value's record: a whole allocation, which the reference keeps alive.
 */
template <auto M, const Row &row, class Adopt = ShareWhole>
struct ObjectPointer {
    using P = typename member_traits<decltype(M)>::type;
    using T = std::remove_pointer_t<P>;
    static_assert(std::is_pointer_v<P>);

    static PyObject *get(PyObject *self, void *)
    {
        if (check_record<record_of_member<M>>(self) < 0) {
            return NULL;
        }
        void *p = field<M>(self);
        if (p == NULL) {
            Py_RETURN_NONE;
        }
        return pymemtree_reference_ex(*row.type, p, p);
    }

    static int set(PyObject *self, PyObject *value, void *)
    {
        if (record_to_set<record_of_member<M>>(self, value, row) == NULL) {
            return -1;
        }
        void *ctx = context_of(self);
        if (field<M>(self) != NULL) {
            memtree_unlink(ctx, field<M>(self));
        }
        field<M>(self) = NULL;
        if (value == Py_None) {
            return 0;
        }
        if (!PyObject_TypeCheck(value, *row.type) ||
            !pymemtree_is_kind(value, *row.type)) {
            return refuse_type(row.type_check, (*row.type)->tp_name, "value",
                               value);
        }
        if (!Adopt::template whole<T>(value)) {
            T *p = Adopt::template other<T>(ctx, value, row);
            if (p == NULL) {
                return -1;
            }
            field<M>(self) = p;
            return 0;
        }
        if (memtree_reference(ctx, pymemtree_get_mem_ctx(value),
                              row.ref_label) == NULL) {
            PyErr_NoMemory();
            return -1;
        }
        field<M>(self) = static_cast<P>(pymemtree_get_ptr(value));
        return 0;
    }
};

} // namespace pyfield

/*
 * PY_ROW(R, f, ...) and PY_ACCESSORS(R, f, Kind): the row and the named
 * accessors of field f of record R (PY_INTEGER and PY_STRING for the
 * kinds that need no more constants); PY_GETSET(R, f, "T") is its
 * attribute table entry with the docstring of base type T.  The kinds
 * whose rows carry a module's location texts are written out by that
 * module.
 */
#define PY_ROW(R, f, ...)                                                     \
    static constexpr pyfield::Row py_##R##_##f##_row = {                      \
        .name = #f,                                                           \
        .delete_message = "Cannot delete NDR object: struct object->" #f,     \
        __VA_ARGS__}

/*
 * PY_RECORD_KIND(R, Type): Type is the Python type of record R (for
 * check_record); PY_RECORD(R, Type, name) adds py_R_new, its tp_new over
 * records named `name`, and py_R_vectorcall, its tp_vectorcall.
 */
#define PY_RECORD_KIND(R, Type)                                               \
    template <> PyTypeObject *pyfield::record_type<R>() { return &Type; }

#define PY_RECORD(R, Type, name)                                              \
    PY_RECORD_KIND(R, Type)                                                   \
    static constexpr char py_##R##_name[] = name;                            \
    static constexpr newfunc py_##R##_new =                                   \
        pyfield::new_record<R, py_##R##_name>;                                \
    [[maybe_unused]] static constexpr vectorcallfunc py_##R##_vectorcall =    \
        pyfield::vectorcall_record<R, py_##R##_name>

#define PY_ACCESSORS(R, f, ...)                                               \
    [[maybe_unused]] static constexpr getter py_##R##_get_##f =               \
        __VA_ARGS__::get;                                                     \
    [[maybe_unused]] static constexpr setter py_##R##_set_##f =               \
        __VA_ARGS__::set

#define PY_INTEGER(R, f)                                                      \
    PY_ROW(R, f);                                                             \
    PY_ACCESSORS(R, f, pyfield::Integer<&R::f, py_##R##_##f##_row>)

#define PY_STRING(R, f)                                                       \
    PY_ROW(R, f);                                                             \
    PY_ACCESSORS(R, f, pyfield::String<&R::f, py_##R##_##f##_row>)

#define PY_GETSET(R, f, T)                                                    \
    {#f, py_##R##_get_##f, py_##R##_set_##f,                                  \
     "GRIX-generated element of base type " T, NULL}

#endif
