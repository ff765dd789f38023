/* Declarations shared by the binding and its hand-written extension. */
#ifndef LIBRPC_GEN_NDR_PY_XATTR_H
#define LIBRPC_GEN_NDR_PY_XATTR_H

#include "pymemtree.h"

/// Methods attached to NTACL at initialisation: "dump".
extern PyMethodDef py_ntacl_extra_methods[];

#endif
