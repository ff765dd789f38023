/*
 * Hand-written extension of the xattr binding: NTACL.dump, which prints a
 * record to the process's standard output (the C library's stream, not
 * Python's sys.stdout), four spaces per nesting level.
 */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include "ndr.h"
#include "ndr_xattr.h"
#include "py_fields.h"
#include "py_xattr.h"
#include "xattr.h"

[[gnu::format(printf, 2, 3)]] static void
ntacl_print_debug_helper(struct ndr_print *ndr, const char *format, ...)
{
    va_list ap;
    char *line = NULL;
    va_start(ap, format);
    int n = vasprintf(&line, format, ap);
    va_end(ap);
    if (n < 0) {
        return; /* this line is left out; the dump goes on */
    }
    for (uint32_t i = 0; i < ndr->depth; i++) {
        printf("    ");
    }
    puts(line);
    free(line);
}

static PyObject *py_ntacl_print(PyObject *self, PyObject *)
{
    if (pyfield::check_record(self, py_xattr_NTACL_Type) < 0) {
        return NULL;
    }
    auto *ntacl = static_cast<struct xattr_NTACL *>(pymemtree_get_ptr(self));
    void *mem_ctx =
        memtree_new(NULL, "memtree_new: ../../source4/librpc/ndr/py_xattr:71");
    if (mem_ctx == NULL) {
        /* A print context at the top level would never be freed. */
        return PyErr_NoMemory();
    }
    auto *pr = static_cast<struct ndr_print *>(
        memtree_zero(mem_ctx, sizeof(struct ndr_print), "struct ndr_print"));
    if (pr == NULL) {
        PyErr_NoMemory();
        memtree_free(mem_ctx, "../../source4/librpc/ndr/py_xattr:76");
        return NULL;
    }
    pr->print = ntacl_print_debug_helper;
    ndr_print_xattr_NTACL(pr, "file", ntacl);
    memtree_free(mem_ctx, "../../source4/librpc/ndr/py_xattr:82");
    Py_RETURN_NONE;
}

PyMethodDef py_ntacl_extra_methods[] = {
    {"dump", py_ntacl_print, METH_NOARGS, NULL},
    {NULL, NULL, 0, NULL},
};
