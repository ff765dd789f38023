/*
 * The memtree Python module: BaseObject, the base type of every NDR
 * object; GenericObject, a plain holder of a pointer; inspection
 * functions for tests; and the capsule through which the other extension
 * modules reach the one allocator of the process.
 */
#include "pymemtree.h"

#include <string.h>

namespace {
extern PyTypeObject BaseObject_Type;
extern PyTypeObject GenericObject_Type;
} // namespace

/* ---------------------------------------------------------------------
 * Object construction
 * ------------------------------------------------------------------- */

PyTypeObject *pymemtree_BaseObject_type(void) { return &BaseObject_Type; }

/*
 * Kinds.  Every type derived from BaseObject in C stands for one record
 * layout, and a Python class has the layout of BaseObject whatever its
 * bases, so Python lets a class derive from two such types.  The C type
 * whose constructor makes an instance is the first one along tp_base:
 * tp_new is inherited along that chain, and calling another C type's
 * __new__ on the class is refused as unsafe.  That type is the object's
 * kind; a class with a C base that its kind does not derive from would
 * read the record of one as the other.
 */
static PyTypeObject *first_c_base(PyTypeObject *type)
{
    while (type->tp_flags & Py_TPFLAGS_HEAPTYPE) {
        type = type->tp_base;
    }
    return type;
}

/// The kind of the objects of `type`; NULL with TypeError for a class
/// whose bases stand for two kinds.
static PyTypeObject *kind_of(PyTypeObject *type)
{
    PyTypeObject *kind = first_c_base(type);
    if (kind == type || type->tp_mro == NULL) {
        return kind;
    }
    PyObject *mro = type->tp_mro;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); i++) {
        auto *base =
            reinterpret_cast<PyTypeObject *>(PyTuple_GET_ITEM(mro, i));
        if (!(base->tp_flags & Py_TPFLAGS_HEAPTYPE) &&
            PyType_IsSubtype(base, &BaseObject_Type) &&
            !PyType_IsSubtype(kind, base)) {
            PyErr_Format(PyExc_TypeError,
                         "class %s cannot derive from both %s and %s: its "
                         "objects would hold one kind of record and read "
                         "it as the other",
                         type->tp_name, kind->tp_name, base->tp_name);
            return NULL;
        }
    }
    return kind;
}

Py_ssize_t pymemtree_BaseObject_size(void)
{
    return sizeof(pymemtree_BaseObject);
}

PyObject *pymemtree_steal(PyTypeObject *type, void *ptr)
{
    if (ptr == NULL) {
        return PyErr_NoMemory();
    }
    PyTypeObject *kind = kind_of(type);
    PyObject *obj = kind ? type->tp_alloc(type, 0) : NULL;
    if (obj == NULL) {
        /* The block was handed over: nobody else would free it. */
        memtree_free(ptr, "pymemtree_steal: no object");
        return NULL;
    }
    auto *o = reinterpret_cast<pymemtree_BaseObject *>(obj);
    o->ptr = ptr;
    o->mem_ctx = ptr;
    o->hold = ptr;
    o->kind = kind;
    return obj;
}

PyObject *pymemtree_reference_ex(PyTypeObject *type, void *ctx, void *ptr)
{
    if (ctx == NULL) {
        PyErr_SetString(PyExc_TypeError,
                        "cannot reference a NULL memory context");
        return NULL;
    }
    PyTypeObject *kind = kind_of(type);
    if (kind == NULL) {
        return NULL;
    }
    void *hold = memtree_hold(ctx, "pymemtree_reference_ex");
    if (hold == NULL) {
        return PyErr_NoMemory();
    }
    PyObject *obj = type->tp_alloc(type, 0);
    if (obj == NULL) {
        memtree_free(hold, "pymemtree_reference_ex: no object");
        return NULL;
    }
    auto *o = reinterpret_cast<pymemtree_BaseObject *>(obj);
    o->ptr = ptr;
    o->mem_ctx = ctx;
    o->hold = hold;
    o->kind = kind;
    return obj;
}

PyObject *pymemtree_GenericObject_reference_ex(void *ctx, void *ptr)
{
    return pymemtree_reference_ex(&GenericObject_Type, ctx, ptr);
}

/* ---------------------------------------------------------------------
 * BaseObject and GenericObject
 * ------------------------------------------------------------------- */

static PyObject *BaseObject_new(PyTypeObject *type, PyObject *, PyObject *)
{
    /* A bare BaseObject is an empty memory context that it owns. */
    return pymemtree_steal(type, memtree_new(NULL, "memtree.BaseObject"));
}

static void BaseObject_dealloc(PyObject *self)
{
    auto *o = reinterpret_cast<pymemtree_BaseObject *>(self);
    void *hold = o->hold;
    o->hold = NULL;
    o->ptr = NULL;
    o->mem_ctx = NULL;
    o->kind = NULL;
    if (hold != NULL) {
        memtree_free(hold, "BaseObject_dealloc");
    }
    Py_TYPE(self)->tp_free(self);
}

static PyObject *BaseObject_repr(PyObject *self)
{
    auto *o = reinterpret_cast<pymemtree_BaseObject *>(self);
    const char *name = o->mem_ctx ? memtree_get_name(o->mem_ctx) : NULL;
    if (name == NULL) {
        name = "unnamed";
    }
    if (o->ptr == o->mem_ctx) {
        return PyUnicode_FromFormat("<%s object at %p, %s>",
                                    Py_TYPE(self)->tp_name, self, name);
    }
    return PyUnicode_FromFormat("<%s object at %p, inside %s>",
                                Py_TYPE(self)->tp_name, self, name);
}

/* Refuses, when the class statement runs, a class that would mix two
 * kinds; construction refuses it again (kind_of), for classes that got
 * past this one (an __init_subclass__ above it that does not chain, or
 * bases assigned later). */
static PyObject *BaseObject_init_subclass(PyObject *cls, PyObject *args,
                                          PyObject *kwargs)
{
    if (kind_of(reinterpret_cast<PyTypeObject *>(cls)) == NULL) {
        return NULL;
    }
    PyObject *super = PyObject_CallFunctionObjArgs(
        reinterpret_cast<PyObject *>(&PySuper_Type),
        reinterpret_cast<PyObject *>(&BaseObject_Type), cls, NULL);
    if (super == NULL) {
        return NULL;
    }
    PyObject *next = PyObject_GetAttrString(super, "__init_subclass__");
    Py_DECREF(super);
    if (next == NULL) {
        return NULL;
    }
    PyObject *result = PyObject_Call(next, args, kwargs);
    Py_DECREF(next);
    return result;
}

static PyMethodDef BaseObject_methods[] = {
    {"__init_subclass__",
     reinterpret_cast<PyCFunction>(
         reinterpret_cast<void (*)(void)>(BaseObject_init_subclass)),
     METH_CLASS | METH_VARARGS | METH_KEYWORDS,
     "Refuses a class whose bases stand for two kinds of record."},
    {NULL, NULL, 0, NULL},
};

namespace {
PyTypeObject BaseObject_Type = {
    .ob_base = PyVarObject_HEAD_INIT(NULL, 0)
    .tp_name = "memtree.BaseObject",
    .tp_basicsize = sizeof(pymemtree_BaseObject),
    .tp_dealloc = BaseObject_dealloc,
    .tp_repr = BaseObject_repr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = "Base type of objects that stand for memory of the memtree "
              "allocator.\n\nBaseObject() is an empty memory context.",
    .tp_methods = BaseObject_methods,
    .tp_new = BaseObject_new,
};

PyTypeObject GenericObject_Type = {
    .ob_base = PyVarObject_HEAD_INIT(NULL, 0)
    .tp_name = "memtree.GenericObject",
    .tp_basicsize = sizeof(pymemtree_BaseObject),
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .tp_doc = "A pointer into memtree memory and a hold on its context.",
    .tp_base = &BaseObject_Type,
};
} // namespace

/* ---------------------------------------------------------------------
 * Inspection functions
 * ------------------------------------------------------------------- */

static void *context_of(PyObject *obj)
{
    if (!PyObject_TypeCheck(obj, &BaseObject_Type)) {
        PyErr_Format(PyExc_TypeError, "expected a memtree.BaseObject, got %s",
                     Py_TYPE(obj)->tp_name);
        return NULL;
    }
    return reinterpret_cast<pymemtree_BaseObject *>(obj)->mem_ctx;
}

static PyObject *py_live_blocks(PyObject *, PyObject *)
{
    return PyLong_FromSize_t(memtree_live_blocks());
}

static PyObject *py_live_bytes(PyObject *, PyObject *)
{
    return PyLong_FromSize_t(memtree_live_bytes());
}

static PyObject *py_blocks(PyObject *, PyObject *obj)
{
    void *ctx = context_of(obj);
    return ctx ? PyLong_FromSize_t(memtree_total_blocks(ctx)) : NULL;
}

static PyObject *py_reference_count(PyObject *, PyObject *obj)
{
    void *ctx = context_of(obj);
    return ctx ? PyLong_FromSize_t(memtree_reference_count(ctx)) : NULL;
}

static PyObject *py_name(PyObject *, PyObject *obj)
{
    void *ctx = context_of(obj);
    return ctx ? PyUnicode_FromString(memtree_get_name(ctx)) : NULL;
}

static PyObject *py_report(PyObject *, PyObject *obj)
{
    void *ctx = context_of(obj);
    if (ctx == NULL) {
        return NULL;
    }
    char *text = memtree_report(ctx);
    if (text == NULL) {
        return PyErr_NoMemory();
    }
    PyObject *result = PyUnicode_DecodeUTF8(text, strlen(text), "replace");
    memtree_free(text, "py_report");
    return result;
}

static PyObject *py_fail_after(PyObject *, PyObject *arg)
{
    long n = PyLong_AsLong(arg);
    if (n == -1 && PyErr_Occurred()) {
        return NULL;
    }
    memtree_fail_after(n);
    Py_RETURN_NONE;
}

static PyMethodDef memtree_methods[] = {
    {"live_blocks", py_live_blocks, METH_NOARGS,
     "live_blocks() -> int\nBlocks allocated and not yet freed in the process."},
    {"live_bytes", py_live_bytes, METH_NOARGS,
     "live_bytes() -> int\nBytes held by the live blocks of the process."},
    {"blocks", py_blocks, METH_O,
     "blocks(obj) -> int\nBlocks under the memory context of obj, itself "
     "included."},
    {"reference_count", py_reference_count, METH_O,
     "reference_count(obj) -> int\nHolders of obj's memory context besides "
     "its parent."},
    {"name", py_name, METH_O,
     "name(obj) -> str\nThe allocation name of obj's memory context."},
    {"report", py_report, METH_O,
     "report(obj) -> str\nThe tree under obj's memory context, a block per "
     "line."},
    {"fail_after", py_fail_after, METH_O,
     "fail_after(n)\nMake the n-th allocation from now fail (testing only); "
     "n <= 0 switches it off."},
    {NULL, NULL, 0, NULL},
};

/* ---------------------------------------------------------------------
 * Module
 * ------------------------------------------------------------------- */

static const pymemtree_CAPI memtree_capi_table = {
    .size = sizeof(pymemtree_CAPI),
    .zero = _memtree_zero,
    .named_const = memtree_named_const,
    .array = _memtree_array,
    .realloc = _memtree_realloc,
    .free = _memtree_free,
    .reference = _memtree_reference_loc,
    .hold = memtree_hold,
    .unlink = memtree_unlink,
    .strdup = memtree_strdup,
    .strndup = memtree_strndup,
    .set_name_const = memtree_set_name_const,
    .get_name = memtree_get_name,
    .get_size = memtree_get_size,
    .array_length = memtree_array_length,
    .parent = memtree_parent,
    .reference_count = memtree_reference_count,
    .total_blocks = memtree_total_blocks,
    .total_size = memtree_total_size,
    .report = memtree_report,
    .live_blocks = memtree_live_blocks,
    .live_bytes = memtree_live_bytes,
    .fail_after = memtree_fail_after,
    .BaseObject_Type = &BaseObject_Type,
    .GenericObject_Type = &GenericObject_Type,
    .steal = pymemtree_steal,
    .reference_ex = pymemtree_reference_ex,
    .generic_reference_ex = pymemtree_GenericObject_reference_ex,
    .reference_lasting = _memtree_reference_lasting_loc,
};

static struct PyModuleDef memtree_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "memtree",
    .m_doc = "Hierarchical memory contexts and the base type of NDR objects.",
    .m_size = -1,
    .m_methods = memtree_methods,
};

PyMODINIT_FUNC PyInit_memtree(void)
{
    if (PyType_Ready(&BaseObject_Type) < 0 ||
        PyType_Ready(&GenericObject_Type) < 0) {
        return NULL;
    }
    PyObject *m = PyModule_Create(&memtree_module);
    if (m == NULL) {
        return NULL;
    }
    Py_INCREF(&BaseObject_Type);
    if (PyModule_AddObject(m, "BaseObject",
                           reinterpret_cast<PyObject *>(&BaseObject_Type)) <
        0) {
        Py_DECREF(&BaseObject_Type);
        Py_DECREF(m);
        return NULL;
    }
    Py_INCREF(&GenericObject_Type);
    if (PyModule_AddObject(m, "GenericObject",
                           reinterpret_cast<PyObject *>(&GenericObject_Type)) <
        0) {
        Py_DECREF(&GenericObject_Type);
        Py_DECREF(m);
        return NULL;
    }
    /* Published last: a module that finds the capsule finds the types
     * ready. */
    PyObject *capsule =
        PyCapsule_New(const_cast<pymemtree_CAPI *>(&memtree_capi_table),
                      PYMEMTREE_CAPSULE_NAME, NULL);
    if (capsule == NULL || PyModule_AddObject(m, "_C_API", capsule) < 0) {
        Py_XDECREF(capsule);
        Py_DECREF(m);
        return NULL;
    }
    return m;
}
