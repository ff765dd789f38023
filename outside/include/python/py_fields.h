/*
 * Field kinds: the getter and setter of every record attribute, written
 * once per kind and instantiated per field from a member pointer and the
 * field's row of constants.
 *
 * Naming scheme: a field `f` of record `R` gets a row `py_R_f_row`, the
 * accessors `py_R_get_f` / `py_R_set_f` and an entry in `py_R_getsetters`
 * (see PY_FIELD below), so that every attribute is found by its name.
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

/// The constants of one attribute; unused ones stay NULL.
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
    int parse(PyObject *args, PyObject *kwargs)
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
        if (allow_remaining != NULL) {
            Py_INCREF(allow_remaining);
            int truth = PyObject_IsTrue(allow_remaining);
            Py_DECREF(allow_remaining);
            if (truth < 0) {
                Py_DECREF(obj);
                return -1; /* the truth test's own error; nothing decoded */
            }
            allow = truth != 0;
        }
        int rc = PyObject_GetBuffer(obj, &view_, PyBUF_SIMPLE);
        Py_DECREF(obj); /* the view holds it from here on */
        if (rc < 0) {
            return -1;
        }
        held_ = true;
        return 0;
    }

    DATA_BLOB blob() const
    {
        return {static_cast<uint8_t *>(view_.buf),
                static_cast<size_t>(view_.len)};
    }

  private:
    Py_buffer view_ = {};
    bool held_ = false;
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
        if (value == NULL) {
            return refuse_delete(row);
        }
        if (check_record<record_of_member<M>>(self) < 0) {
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
        if (value == NULL) {
            return refuse_delete(row);
        }
        if (check_record<record_of_member<M>>(self) < 0) {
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
        if (value == NULL) {
            return refuse_delete(row);
        }
        if (check_record<record_of_member<M>>(self) < 0) {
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
        const uint8_t *bytes = field<M>(self);
        PyObject *list = PyList_New(N);
        if (list == NULL) {
            return NULL;
        }
        for (size_t i = 0; i < N; i++) {
            PyObject *item = PyLong_FromLong(bytes[i]);
            if (item == NULL) {
                Py_DECREF(list);
                return NULL;
            }
            PyList_SET_ITEM(list, i, item);
        }
        return list;
    }

    static int set(PyObject *self, PyObject *value, void *)
    {
        if (value == NULL) {
            return refuse_delete(row);
        }
        if (check_record<record_of_member<M>>(self) < 0) {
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
        uint8_t *bytes = field<M>(self);
        for (size_t i = 0; i < N; i++) {
            PyObject *item = PyList_GET_ITEM(value, i);
            if (item == NULL) {
                PyErr_SetString(PyExc_AttributeError, row.empty_slot);
                return -1;
            }
            unsigned long long v = 0;
            if (to_unsigned(item, UINT8_MAX, &v) < 0) {
                return -1;
            }
            bytes[i] = static_cast<uint8_t>(v);
        }
        return 0;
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
 * Record array: E *f with a separate count field C
 * ------------------------------------------------------------------- */

template <auto M, auto C, bool nullable, const Row &row> struct RecordArray {
    using P = typename member_traits<decltype(M)>::type;
    using E = std::remove_pointer_t<P>;
    static_assert(std::is_pointer_v<P>);
    static_assert(std::is_same_v<typename member_traits<decltype(M)>::record,
                                 typename member_traits<decltype(C)>::record>,
                  "count and array belong to one record");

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
        if (value == NULL) {
            return refuse_delete(row);
        }
        if (check_record<record_of_member<M>>(self) < 0) {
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
        Py_ssize_t n = PyList_GET_SIZE(value);
        E *array = static_cast<E *>(
            memtree_array(ctx, sizeof(E), static_cast<size_t>(n), row.alloc_label));
        field<M>(self) = array;
        if (array == NULL) {
            PyErr_NoMemory();
            return -1;
        }
        memtree_set_name_const(array, row.array_name);
        for (Py_ssize_t i = 0; i < n; i++) {
            PyObject *item = PyList_GET_ITEM(value, i);
            if (item == NULL) {
                PyErr_SetString(PyExc_AttributeError, row.empty_slot);
                return -1;
            }
            if (!PyObject_TypeCheck(item, *row.type) ||
                !pymemtree_is_kind(item, *row.type)) {
                return refuse_type(row.element_check, (*row.type)->tp_name,
                                   row.element_expr, item);
            }
            if (memtree_reference(array, pymemtree_get_mem_ctx(item),
                                  row.ref_label) == NULL) {
                PyErr_NoMemory();
                return -1;
            }
            array[i] = *static_cast<const E *>(pymemtree_get_ptr(item));
        }
        return 0;
    }
};

/* ---------------------------------------------------------------------
 * Outside object pointer: a record of another module, shared by reference
 * ------------------------------------------------------------------- */

template <auto M, const Row &row> struct ObjectPointer {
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
        using P = typename member_traits<decltype(M)>::type;
        if (value == NULL) {
            return refuse_delete(row);
        }
        if (check_record<record_of_member<M>>(self) < 0) {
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
        /* The field shares the record the value holds: a whole allocation,
         * kept alive by the reference. */
        if (pymemtree_get_ptr(value) != pymemtree_get_mem_ctx(value)) {
            PyErr_Format(PyExc_TypeError,
                         "%s must hold its own record, not a view into a %s",
                         row.name,
                         memtree_get_name(pymemtree_get_mem_ctx(value)));
            return -1;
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
 * whose rows carry the binding's location texts have their macros in the
 * binding (librpc/gen_ndr/py_xattr.h).
 */
#define PY_ROW(R, f, ...)                                                     \
    static constexpr pyfield::Row py_##R##_##f##_row = {                      \
        #f, "Cannot delete NDR object: struct object->" #f, __VA_ARGS__}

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
