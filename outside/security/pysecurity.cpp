/*
 * varnel.dcerpc.security: the security descriptor type.
 *
 * A descriptor is an NDR object like the records of the xattr module:
 * its attributes follow the same field kinds, and records of that module
 * point at descriptors by reference.
 */
#include "py_fields.h"
#include "security.h"

namespace {
extern PyTypeObject security_descriptor_Type;
}

static PyObject *py_security_descriptor_new(PyTypeObject *type, PyObject *,
                                            PyObject *)
{
    return pymemtree_steal(
        type, memtree_zero(NULL, sizeof(struct security_descriptor),
                           "struct security_descriptor"));
}

PY_INTEGER(security_descriptor, revision);
PY_INTEGER(security_descriptor, type);

static PyGetSetDef py_security_descriptor_getsetters[] = {
    PY_GETSET(security_descriptor, revision, "uint8"),
    PY_GETSET(security_descriptor, type, "security_descriptor_type"),
    {NULL, NULL, NULL, NULL, NULL},
};

namespace {
PyTypeObject security_descriptor_Type = {
    .ob_base = PyVarObject_HEAD_INIT(NULL, 0)
    .tp_name = "varnel.dcerpc.security.descriptor",
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = "A security descriptor: revision, control word, owner, group "
              "and access control lists.",
    .tp_getset = py_security_descriptor_getsetters,
    .tp_new = py_security_descriptor_new,
};
} // namespace

static struct PyModuleDef security_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "varnel.dcerpc.security",
    .m_doc = "Security descriptors.",
    .m_size = -1,
};

PyMODINIT_FUNC PyInit_security(void)
{
    PyObject *memtree = PyImport_ImportModule("memtree");
    if (memtree == NULL) {
        return NULL;
    }
    Py_DECREF(memtree);
    if (pymemtree_import() < 0) {
        return NULL;
    }
    security_descriptor_Type.tp_base = pymemtree_BaseObject_type();
    security_descriptor_Type.tp_basicsize = pymemtree_BaseObject_size();
    if (PyType_Ready(&security_descriptor_Type) < 0) {
        return NULL;
    }
    PyObject *m = PyModule_Create(&security_module);
    if (m == NULL) {
        return NULL;
    }
    Py_INCREF(&security_descriptor_Type);
    if (PyModule_AddObject(m, "descriptor",
                           reinterpret_cast<PyObject *>(
                               &security_descriptor_Type)) < 0) {
        Py_DECREF(&security_descriptor_Type);
        Py_DECREF(m);
        return NULL;
    }
    return m;
}
