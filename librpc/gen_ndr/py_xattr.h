/* Declarations shared by the binding and its hand-written extension. */
#ifndef LIBRPC_GEN_NDR_PY_XATTR_H
#define LIBRPC_GEN_NDR_PY_XATTR_H

#include "pymemtree.h"

/// Methods attached to NTACL at initialisation: "dump".
extern PyMethodDef py_ntacl_extra_methods[];

/// The NTACL type, whose record the extra methods check that they get.
extern PyTypeObject *const py_xattr_NTACL_Type;

#endif
