/*
 * Hand-written extension of the xattr binding: NTACL.dump, which prints a
 * record to the process's standard output.
 */
#include "py_xattr.h"

PyMethodDef py_ntacl_extra_methods[] = {
    {NULL, NULL, 0, NULL},
};
