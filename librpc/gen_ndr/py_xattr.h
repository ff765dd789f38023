/* Declarations shared by the binding and its hand-written extension. */
#ifndef LIBRPC_GEN_NDR_PY_XATTR_H
#define LIBRPC_GEN_NDR_PY_XATTR_H

#include "py_fields.h"
#include "pymemtree.h"

/*
 * The location texts of the module's messages: "librpc/gen_ndr/py_xattr:"
 * and a line number fixed per check.  They are fixed texts of the
 * messages, not the place of the code: this folder's name and the
 * numbers stay as they are when the code moves.
 */
#define PY_XATTR_LOC(line) "librpc/gen_ndr/py_xattr:" #line

/* Field kinds whose rows carry location texts (py_fields.h). */
#define PY_BLOB(R, f, line)                                                   \
    PY_ROW(R, f, NULL, NULL, "DATA_BLOB: " PY_XATTR_LOC(line));               \
    PY_ACCESSORS(R, f, pyfield::Blob<&R::f, py_##R##_##f##_row>)

#define PY_BYTES(R, f, counter, line)                                         \
    PY_ROW(R, f, PY_XATTR_LOC(line),                                          \
           "Cannot delete NDR object: struct object->" #f "[" #counter "]");  \
    PY_ACCESSORS(R, f, pyfield::ByteArray<&R::f, py_##R##_##f##_row>)

#define PY_RECORD_ARRAY(R, f, count, nullable, E_Type, counter, check, alloc, \
                        element, ref)                                         \
    PY_ROW(R, f, PY_XATTR_LOC(check),                                         \
           "Cannot delete NDR object: struct object->" #f "[" #counter "]",   \
           PY_XATTR_LOC(alloc), "ARRAY: object->" #f, PY_XATTR_LOC(ref),      \
           PY_XATTR_LOC(element), "PyList_GET_ITEM(value, " #counter ")",     \
           &E_Type);                                                          \
    PY_ACCESSORS(R, f,                                                        \
                 pyfield::RecordArray<&R::f, &R::count, nullable,             \
                                      py_##R##_##f##_row>)

#define PY_OBJECT_POINTER(R, f, P_Type, check, ref)                           \
    PY_ROW(R, f, PY_XATTR_LOC(check), NULL, NULL, NULL, PY_XATTR_LOC(ref),    \
           NULL, NULL, &P_Type);                                              \
    PY_ACCESSORS(R, f, pyfield::ObjectPointer<&R::f, py_##R##_##f##_row>)

/// Methods attached to NTACL at initialisation: "dump".
extern PyMethodDef py_ntacl_extra_methods[];

/// The NTACL type, whose record the extra methods check that they get.
extern PyTypeObject *const py_xattr_NTACL_Type;

#endif
