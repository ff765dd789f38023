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

/// Methods attached to NTACL at initialisation: "dump".
extern PyMethodDef py_ntacl_extra_methods[];

/// The NTACL type, whose record the extra methods check that they get.
extern PyTypeObject *const py_xattr_NTACL_Type;

#endif
