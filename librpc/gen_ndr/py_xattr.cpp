/*
 * The xattr module: typed, strictly checked Python access to the records
 * in which Windows file metadata is kept in Linux extended attributes.
 *
 * Sections, in dependency order: type declarations, construction, field
 * tables per record, union conversion, NDR blob methods, type objects,
 * module initialisation.
 */
#include "py_fields.h"
#include "py_xattr.h"
#include "xattr.h"

/* ---------------------------------------------------------------------
 * Type declarations
 * ------------------------------------------------------------------- */

/// Set at initialisation from the sibling modules; never released.
static PyTypeObject *BaseObject_Type;
// Null until PyInit_xattr fetches the class "descriptor" from the security module. Tables that are
// built earlier therefore store the address of this variable and read it only when a value is
// converted.
static PyTypeObject *security_descriptor_Type;

namespace {
// Declared ahead because the macros and tables below take the addresses of these types, while the
// definitions need the method and field tables and so come near the end. Inside an unnamed
// namespace even extern names have internal linkage.
extern PyTypeObject xattr_DosInfoFFFFCompat_Type;
extern PyTypeObject xattr_DosInfo1_Type;
extern PyTypeObject xattr_DosInfo2Old_Type;
extern PyTypeObject xattr_DosInfo3_Type;
extern PyTypeObject xattr_DosInfo4_Type;
extern PyTypeObject xattr_DosInfo5_Type;
extern PyTypeObject xattr_DosInfo_Type;
extern PyTypeObject xattr_DosAttrib_Type;
extern PyTypeObject xattr_DOSATTRIB_Type;
extern PyTypeObject xattr_EA_Type;
extern PyTypeObject xattr_DosEAs_Type;
extern PyTypeObject kvs_xattrs_Type;
extern PyTypeObject xattr_DosStream_Type;
extern PyTypeObject xattr_DosStreams_Type;
extern PyTypeObject security_descriptor_hash_v2_Type;
extern PyTypeObject security_descriptor_hash_v3_Type;
extern PyTypeObject security_descriptor_hash_v4_Type;
extern PyTypeObject xattr_NTACL_Info_Type;
extern PyTypeObject xattr_NTACL_Type;
extern PyTypeObject xattr_sys_acl_hash_wrapper_Type;

/* Rows name element and pointed-to types through these, so that a row can
 * be a constant before the types (or the imported descriptor type) are
 * set. */
PyTypeObject *const xattr_EA_Type_ref = &xattr_EA_Type;
PyTypeObject *const xattr_DosStream_Type_ref = &xattr_DosStream_Type;
} // namespace

// The type's own name has internal linkage, so this pointer stands for it elsewhere. It holds a
// plain address and is valid even before PyInit_xattr readies the type.
PyTypeObject *const py_xattr_NTACL_Type = &xattr_NTACL_Type;

/* ---------------------------------------------------------------------
 * Construction
 * ------------------------------------------------------------------- */

/// An owning object over a zero-filled record named "struct <record>".
template <class R, const char *name>
static PyObject *py_record_new(PyTypeObject *type, PyObject *, PyObject *)
{
    // The record gets no parent context, so the new object is its owner. The constructor's
    // arguments are ignored, and the fields start as zero.
    return pymemtree_steal(type, memtree_zero(NULL, sizeof(R), name));
}

// Ties record R to its Python type for the field templates and defines its constructor. The
// allocation name is a static array because a string literal cannot be a template argument. Its
// spelling matters: union_import compares it with the name in POINTER_ARM, so a record made from
// Python as "struct security_descriptor_hash_v2" is accepted at level 2 only while both macros
// build the same text.
#define PY_NEW(R)                                                             \
    template <> PyTypeObject *pyfield::record_type<R>() { return &R##_Type; } \
    static constexpr char py_##R##_name[] = "struct " #R;                    \
    static constexpr newfunc py_##R##_new = py_record_new<R, py_##R##_name>

PY_NEW(xattr_DosInfoFFFFCompat);
PY_NEW(xattr_DosInfo1);
PY_NEW(xattr_DosInfo2Old);
PY_NEW(xattr_DosInfo3);
PY_NEW(xattr_DosInfo4);
PY_NEW(xattr_DosInfo5);
PY_NEW(xattr_DosAttrib);
PY_NEW(xattr_DOSATTRIB);
PY_NEW(xattr_EA);
PY_NEW(xattr_DosEAs);
PY_NEW(kvs_xattrs);
PY_NEW(xattr_DosStream);
PY_NEW(xattr_DosStreams);
PY_NEW(security_descriptor_hash_v2);
PY_NEW(security_descriptor_hash_v3);
PY_NEW(security_descriptor_hash_v4);
PY_NEW(xattr_NTACL);
PY_NEW(xattr_sys_acl_hash_wrapper);

/// Unions are reached through containers and arms only.
static PyObject *py_union_new(PyTypeObject *type, PyObject *, PyObject *)
{
    // The message takes the name from the type, so both unions can share this constructor.
    PyErr_Format(PyExc_TypeError, "New %s Objects are not supported",
                 type->tp_name);
    return NULL;
}

// PY_TYPE pastes py_<R>_new for each type it defines, so the unions need a constructor under that
// name too, even though it always refuses.
static constexpr newfunc py_xattr_DosInfo_new = py_union_new;
static constexpr newfunc py_xattr_NTACL_Info_new = py_union_new;

/* ---------------------------------------------------------------------
 * Union conversion
 *
 * One table per union gives each level's arm: its class, the location
 * of its type check and the label of the reference that adopting a value
 * takes.  By-value arms are copied into the union; pointer arms share the
 * pointed record.
 * ------------------------------------------------------------------- */

namespace {

// One row of a union: which Python class belongs to a level, and how its value is stored and
// labelled. The by-value and pointer macros below fill in different members.
struct Arm {
    // Compared with the level passed in, which for a container field is its version member.
    int level;
    // Two steps of indirection, because the imported descriptor type is not known when the
    // constant table is built. The table keeps the address of the variable, and union_export and
    // union_import read the type through it.
    PyTypeObject *const *type;
    // Zero for a pointer arm, which stores one pointer and never uses this size.
    size_t size;             /* bytes copied for a by-value arm */
    // NULL for a by-value arm. For a pointer arm it is matched exactly against the name of the
    // allocation that the union points to.
    const char *record_name; /* allocation name of a pointed record */
    // Serves both as the label of a refused type and as the label of the free that follows the
    // refusal.
    const char *type_check;
    const char *ref_label;
    const char *free_label; /* free after a failed reference */
};

// All that the shared templates need to know about one union. It is passed as a template argument,
// so each union gets its own union_export and union_import with the plain function signatures that
// the ops table wants.
struct UnionDef {
    // Also the proof of type for __import__: the memory given as in must carry exactly this
    // allocation name.
    const char *name; /* allocation name: "union xattr_DosInfo" */
    const char *bad_in; /* "in needs to be a pointer to union ...!" */
    size_t size;
    // True when the union's storage holds the record itself, false when it holds a pointer to one.
    // This also decides whether None is accepted and which memory an imported object keeps alive.
    bool by_value;
    const char *invalid_free_label; /* free after a level without an arm */
    const Arm *arms;
    size_t n_arms;

    // Searches the few rows in order and returns a pointer into the constant table, so there is
    // nothing to free. For xattr_DosInfo, level 0xFFFF matches the first row and level 6 matches
    // none. NULL means the level has no arm, and callers must test for it.
    const Arm *arm(int level) const
    {
        for (size_t i = 0; i < n_arms; i++) {
            if (arms[i].level == level) {
                return &arms[i];
            }
        }
        return NULL;
    }
};

// BY_VALUE_ARM pastes <R>_Type_ref, so each by-value record needs a constant of this form. They
// give the module's own types the same double indirection as the imported descriptor type.
PyTypeObject *const xattr_DosInfoFFFFCompat_Type_ref =
    &xattr_DosInfoFFFFCompat_Type;
PyTypeObject *const xattr_DosInfo1_Type_ref = &xattr_DosInfo1_Type;
PyTypeObject *const xattr_DosInfo2Old_Type_ref = &xattr_DosInfo2Old_Type;
PyTypeObject *const xattr_DosInfo3_Type_ref = &xattr_DosInfo3_Type;
PyTypeObject *const xattr_DosInfo4_Type_ref = &xattr_DosInfo4_Type;
PyTypeObject *const xattr_DosInfo5_Type_ref = &xattr_DosInfo5_Type;
PyTypeObject *const security_descriptor_hash_v2_Type_ref =
    &security_descriptor_hash_v2_Type;
PyTypeObject *const security_descriptor_hash_v3_Type_ref =
    &security_descriptor_hash_v3_Type;
PyTypeObject *const security_descriptor_hash_v4_Type_ref =
    &security_descriptor_hash_v4_Type;

// The check number is used twice, as the label of a refused type and of the free after a failed
// reference. BY_VALUE_ARM(1, xattr_DosInfo1, 1593, 1594) thus gives level 1, the size of struct
// xattr_DosInfo1, no record name, and the labels for 1593, 1594 and 1593.
#define BY_VALUE_ARM(level, R, check, ref)                                    \
    {level, &R##_Type_ref, sizeof(struct R), NULL, PY_XATTR_LOC(check),       \
     PY_XATTR_LOC(ref), PY_XATTR_LOC(check)}

constexpr Arm xattr_DosInfo_arms[] = {
    BY_VALUE_ARM(0xFFFF, xattr_DosInfoFFFFCompat, 1580, 1581),
    BY_VALUE_ARM(1, xattr_DosInfo1, 1593, 1594),
    BY_VALUE_ARM(2, xattr_DosInfo2Old, 1606, 1607),
    BY_VALUE_ARM(3, xattr_DosInfo3, 1619, 1620),
    BY_VALUE_ARM(4, xattr_DosInfo4, 1632, 1633),
    BY_VALUE_ARM(5, xattr_DosInfo5, 1645, 1646),
};

// The type variable is a separate argument because the descriptor type is reached through
// security_descriptor_Type, whereas the hash records use their _ref constants. The size is 0 and
// the record name is built from R, as in PY_NEW.
#define POINTER_ARM(level, type_ref, R, check, ref, free)                     \
    {level, &type_ref, 0, "struct " #R, PY_XATTR_LOC(check),                  \
     PY_XATTR_LOC(ref), PY_XATTR_LOC(free)}

// Level 1 uses the class imported from the security module, so this table is usable only after
// PyInit_xattr has filled that variable. Levels 2 to 4 use types defined here.
constexpr Arm xattr_NTACL_Info_arms[] = {
    POINTER_ARM(1, security_descriptor_Type, security_descriptor, 4012, 4013,
                4015),
    POINTER_ARM(2, security_descriptor_hash_v2_Type_ref,
                security_descriptor_hash_v2, 4030, 4031, 4033),
    POINTER_ARM(3, security_descriptor_hash_v3_Type_ref,
                security_descriptor_hash_v3, 4048, 4049, 4051),
    POINTER_ARM(4, security_descriptor_hash_v4_Type_ref,
                security_descriptor_hash_v4, 4066, 4067, 4069),
};

// The row count is computed from the array, so a new arm needs only a new row in the table above.
constexpr UnionDef xattr_DosInfo_def = {
    "union xattr_DosInfo",
    "in needs to be a pointer to union xattr_DosInfo!",
    sizeof(union xattr_DosInfo),
    true,
    "union xattr_DosInfo: invalid level",
    xattr_DosInfo_arms,
    sizeof(xattr_DosInfo_arms) / sizeof(xattr_DosInfo_arms[0]),
};

constexpr UnionDef xattr_NTACL_Info_def = {
    "union xattr_NTACL_Info",
    "in needs to be a pointer to union xattr_NTACL_Info!",
    sizeof(union xattr_NTACL_Info),
    false,
    PY_XATTR_LOC(4077),
    xattr_NTACL_Info_arms,
    sizeof(xattr_NTACL_Info_arms) / sizeof(xattr_NTACL_Info_arms[0]),
};

// union_export writes this union and union_import reads it through a single void pointer. A wider
// arm would be stored and read only in part.
static_assert(sizeof(union xattr_NTACL_Info) == sizeof(void *),
              "every NTACL_Info arm is one pointer");

} // namespace

/// A new union under `mem_ctx` holding `in` at the arm of `level`.
template <const UnionDef &def>
static void *union_export(void *mem_ctx, int level, PyObject *in)
{
    // Zero-filled, so bytes beyond a smaller by-value arm are defined, and a pointer arm that is
    // given None is already a null pointer. Each failure below must free this block.
    void *u = memtree_zero(mem_ctx, def.size, def.name);
    if (u == NULL) {
        PyErr_NoMemory();
        return NULL;
    }
    const Arm *arm = def.arm(level);
    if (arm == NULL) {
        PyErr_SetString(PyExc_TypeError, "invalid union level value");
        memtree_free(u, def.invalid_free_label);
        return NULL;
    }
    // None stands for a null pointer, and union_import turns it back into None. A by-value arm has
    // no such state, so there None goes on to the type check and is refused.
    if (!def.by_value && in == Py_None) {
        return u;
    }
    PyTypeObject *type = *arm->type;
    // The Python class alone does not settle the matter: pymemtree_is_kind must agree as well
    // before the memory behind the object is used as the arm's record.
    if (!PyObject_TypeCheck(in, type) || !pymemtree_is_kind(in, type)) {
        pyfield::refuse_type(arm->type_check, type->tp_name, "in", in);
        memtree_free(u, arm->type_check);
        return NULL;
    }
    /* A pointer arm shares the record that `in` holds: it must be a whole
     * allocation, which the reference below keeps alive. */
    if (!def.by_value && pymemtree_get_ptr(in) != pymemtree_get_mem_ctx(in)) {
        PyErr_Format(PyExc_TypeError,
                     "in must hold its own record, not a view into a %s",
                     memtree_get_name(pymemtree_get_mem_ctx(in)));
        memtree_free(u, arm->type_check);
        return NULL;
    }
    /* The union holds the reference: it never outlives what it points to,
     * and the context that holds the union keeps both.  A lasting one,
     * since `in` may hold mem_ctx itself (an export into its own memory or
     * that of one of its parts): the generic object may then outlive the
     * owner of `in`, and the union takes the memory of `in` along. */
    if (memtree_reference_lasting(u, pymemtree_get_mem_ctx(in),
                                  arm->ref_label) == NULL) {
        PyErr_NoMemory();
        memtree_free(u, arm->free_label);
        return NULL;
    }
    // The copy is shallow. A string such as the name of xattr_DosInfo2Old is carried over as a
    // pointer into the memory of in, which is why by-value arms need the reference taken above as
    // well.
    if (def.by_value) {
        memcpy(u, pymemtree_get_ptr(in), arm->size);
    } else {
        *static_cast<void **>(u) = pymemtree_get_ptr(in);
    }
    return u;
}

/// An object for the arm of `level` of the union `u`.
template <const UnionDef &def>
static PyObject *union_import(void *mem_ctx, int level, const void *u)
{
    // The level is checked before any byte of the union is read, because the union does not itself
    // record which arm was stored.
    const Arm *arm = def.arm(level);
    if (arm == NULL) {
        PyErr_SetString(PyExc_TypeError, "unknown union level");
        return NULL;
    }
    PyTypeObject *type = *arm->type;
    // The object is a view of the union's own bytes, not a copy, so assigning to its fields
    // changes the union. It holds mem_ctx, which must therefore keep the union alive.
    if (def.by_value) {
        return pymemtree_reference_ex(type, mem_ctx, const_cast<void *>(u));
    }
    void *p = *static_cast<void *const *>(u);
    // The counterpart of the None case in union_export, tested before the pointer is asked for its
    // name.
    if (p == NULL) {
        Py_RETURN_NONE;
    }
    /* A pointed record is presented only as the class it was made as. */
    const char *name = memtree_get_name(p);
    // Guards against a level that no longer fits the pointer. If info was stored at version 2 and
    // version is then set to 3, the block is still named "struct security_descriptor_hash_v2", and
    // the read raises TypeError instead of treating it as a v3 record.
    if (name == NULL || strcmp(name, arm->record_name) != 0) {
        PyErr_Format(PyExc_TypeError,
                     "level %d needs a %s, but the union points to a %s",
                     level, arm->record_name, name ? name : "nameless block");
        return NULL;
    }
    // The object holds the pointed record itself, not mem_ctx, so it stays valid when the
    // container's union is later given another value.
    return pymemtree_reference_ex(type, p, p);
}

/// The pointer of `obj` as a memory context: the start of an allocation.
static void *checked_mem_ctx(PyObject *obj)
{
    // A None or foreign object is not looked for here: the checks concern only the pointer, which
    // must be non-null and the start of a plain allocation, because new memory will be hung under
    // it or a view will hold it.
    void *ctx = pymemtree_get_ptr(obj);
    if (ctx == NULL) {
        PyErr_SetString(PyExc_TypeError, "mem_ctx is NULL)!");
        return NULL;
    }
    /* The first element of a record array also starts its allocation, but
     * it is a view like the others, not a context of its own. */
    if (ctx != pymemtree_get_mem_ctx(obj) || memtree_array_length(ctx) != 0) {
        PyErr_Format(PyExc_TypeError,
                     "mem_ctx is not a memory context: this %s points "
                     "inside other memory",
                     Py_TYPE(obj)->tp_name);
        return NULL;
    }
    return ctx;
}

/* A view into a by-value arm holds mem_ctx, not the union: that keeps the
 * union only when mem_ctx is the union or its parent.  Deeper in, a block
 * between them can be let go (a descriptor's ACL reassigned) and the union
 * rescued away by the generic object, which the view does not hold. */
static bool holds_union(const void *mem_ctx, const void *u)
{
    // Example: a union that __export__ made under a record has that record as its parent and
    // passes. With the record's own parent as mem_ctx the union is a grandchild, and the answer is
    // false.
    return u == mem_ctx || memtree_parent(u) == mem_ctx;
}

// Shared by both methods, so the order must match their "OiO" formats: object, int, object. The
// casts are there because the parsing function is declared with non-const strings.
static char *union_kwlist[] = {const_cast<char *>("mem_ctx"),
                               const_cast<char *>("level"),
                               const_cast<char *>("in"), NULL};

template <const UnionDef &def>
static PyObject *py_union_import(PyObject *, PyObject *args, PyObject *kwargs)
{
    PyObject *mem_ctx_obj, *in_obj;
    int level;
    // The parsed objects are borrowed references, so the early returns below have nothing to
    // release.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OiO:import", union_kwlist,
                                     &mem_ctx_obj, &level, &in_obj)) {
        return NULL;
    }
    void *mem_ctx = checked_mem_ctx(mem_ctx_obj);
    if (mem_ctx == NULL) {
        return NULL;
    }
    /* `in` must be a whole union of this type, made as one. */
    void *u = pymemtree_get_ptr(in_obj);
    // The name is asked for only when the pointer is the start of its own allocation. A view into
    // other memory has no name of its own, leaves NULL here and is refused below.
    const char *u_name = u == pymemtree_get_mem_ctx(in_obj)
                             ? memtree_get_name(u)
                             : NULL;
    // Name and size must both fit: the name shows that the block was made as this union, and the
    // size that reading the whole union stays inside it.
    if (u_name == NULL || strcmp(u_name, def.name) != 0 ||
        memtree_get_size(u) < def.size) {
        PyErr_SetString(PyExc_TypeError, def.bad_in);
        return NULL;
    }
    // Pointer arms skip this test, because their object holds the pointed record directly. A level
    // without an arm is let through so that union_import reports it as an unknown level.
    if (def.by_value && def.arm(level) != NULL && !holds_union(mem_ctx, u)) {
        /* The view would hold mem_ctx, which does not keep the union. */
        PyErr_Format(PyExc_TypeError, "mem_ctx does not hold the %s of in",
                     def.name);
        return NULL;
    }
    return union_import<def>(mem_ctx, level, u);
}

template <const UnionDef &def>
static PyObject *py_union_export(PyObject *, PyObject *args, PyObject *kwargs)
{
    PyObject *mem_ctx_obj, *in_obj;
    int level;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OiO:export", union_kwlist,
                                     &mem_ctx_obj, &level, &in_obj)) {
        return NULL;
    }
    void *mem_ctx = checked_mem_ctx(mem_ctx_obj);
    if (mem_ctx == NULL) {
        return NULL;
    }
    // Any failure inside has already freed the union and set the Python error, so NULL is simply
    // passed on.
    void *u = union_export<def>(mem_ctx, level, in_obj);
    if (u == NULL) {
        return NULL;
    }
    // The generic object has the union as both its context and its pointer. That is the form
    // __import__ demands of in, so the result can be handed straight back to it.
    return pymemtree_GenericObject_reference_ex(u, u);
}

// Builds the Python method table and the ops table from the same two templates. The functions take
// three arguments, as METH_KEYWORDS requires, so they are cast to PyCFunction by way of a generic
// function pointer. The ops table is filled by position: import first, then export.
#define PY_UNION_METHODS(U)                                                   \
    static PyMethodDef py_##U##_methods[] = {                                 \
        {"__import__",                                                        \
         reinterpret_cast<PyCFunction>(                                       \
             reinterpret_cast<void (*)(void)>(py_union_import<U##_def>)),     \
         METH_CLASS | METH_VARARGS | METH_KEYWORDS,                           \
         "T.__import__(mem_ctx, level, in) => ret."},                         \
        {"__export__",                                                        \
         reinterpret_cast<PyCFunction>(                                       \
             reinterpret_cast<void (*)(void)>(py_union_export<U##_def>)),     \
         METH_CLASS | METH_VARARGS | METH_KEYWORDS,                           \
         "T.__export__(mem_ctx, level, in) => ret."},                         \
        {NULL, NULL, 0, NULL},                                                \
    };                                                                        \
    static const pyrpc_union_ops py_##U##_ops = {union_import<U##_def>,       \
                                                 union_export<U##_def>}

// Must follow the union's definition, which the templates take as an argument, and come before
// PY_TYPE and PyInit_xattr, which use the two tables made here.
PY_UNION_METHODS(xattr_DosInfo);
PY_UNION_METHODS(xattr_NTACL_Info);

/// The container field `info`, read and written at the level `version`
/// holds at the moment of the access.
template <auto M, auto V, PyTypeObject *U, const UnionDef &def,
          const pyfield::Row &row>
struct UnionField {
    using R = pyfield::record_of_member<M>;

    // No arm is remembered from the last assignment: the version is read afresh, and it alone
    // picks the class of the result.
    static PyObject *get(PyObject *self, void *)
    {
        if (pyfield::check_record<R>(self) < 0) {
            return NULL;
        }
        // The call goes through the union's Python type, whose ops PyInit_xattr registers. The
        // record's context is passed along as the memory that a by-value view holds.
        return pyrpc_import_union(U, pyfield::context_of(self),
                                  pyfield::field<V>(self),
                                  &pyfield::field<M>(self), def.name);
    }

    // The value must suit the present version, so set version before info. With version 3,
    // assigning a DosInfo4 object is refused because the arm for level 3 expects DosInfo3. On
    // failure the field keeps its old value.
    static int set(PyObject *self, PyObject *value, void *)
    {
        // Python calls a setter with a null value for a del statement.
        if (value == NULL) {
            return pyfield::refuse_delete(row);
        }
        if (pyfield::check_record<R>(self) < 0) {
            return -1;
        }
        // Builds a separate union under the record's context first, so the field is untouched
        // until the value has been accepted.
        void *u = pyrpc_export_union(U, pyfield::context_of(self),
                                     pyfield::field<V>(self), value, def.name);
        if (u == NULL) {
            return -1;
        }
        // Copies the whole union, including the zeros after a short arm. The temporary union must
        // not be freed here: it holds the reference that keeps the memory of value alive, and it
        // lasts as long as the context it hangs under.
        memcpy(&pyfield::field<M>(self), u, def.size);
        return 0;
    }
};

// The level is tied to a member called version, so a container without one cannot use this macro.
#define PY_UNION_FIELD(R, f, U)                                               \
    PY_ROW(R, f);                                                             \
    PY_ACCESSORS(R, f,                                                        \
                 UnionField<&R::f, &R::version, &U##_Type, U##_def,           \
                            py_##R##_##f##_row>)

/* ---------------------------------------------------------------------
 * Field tables, in record order
 * ------------------------------------------------------------------- */

PY_INTEGER(xattr_DosInfoFFFFCompat, attrib);

// Pairs each attribute name with its accessors and a type name as its doc string. The row of NULLs
// ends the table and must stay last, because CPython finds the end by it.
static PyGetSetDef py_xattr_DosInfoFFFFCompat_getsetters[] = {
    PY_GETSET(xattr_DosInfoFFFFCompat, attrib, "uint32"),
    {NULL, NULL, NULL, NULL, NULL},
};

// A field needs two entries: an accessor line here and a PY_GETSET row in the table below. Without
// the row, Python code cannot see it.
PY_INTEGER(xattr_DosInfo1, attrib);
PY_INTEGER(xattr_DosInfo1, ea_size);
PY_INTEGER(xattr_DosInfo1, size);
PY_INTEGER(xattr_DosInfo1, alloc_size);
PY_INTEGER(xattr_DosInfo1, create_time);
PY_INTEGER(xattr_DosInfo1, change_time);

static PyGetSetDef py_xattr_DosInfo1_getsetters[] = {
    PY_GETSET(xattr_DosInfo1, attrib, "uint32"),
    PY_GETSET(xattr_DosInfo1, ea_size, "uint32"),
    PY_GETSET(xattr_DosInfo1, size, "udlong"),
    PY_GETSET(xattr_DosInfo1, alloc_size, "udlong"),
    PY_GETSET(xattr_DosInfo1, create_time, "NTTIME"),
    PY_GETSET(xattr_DosInfo1, change_time, "NTTIME"),
    {NULL, NULL, NULL, NULL, NULL},
};

// Of the DosInfo records, this is the only one with a string. Its bytes alone are thus not the
// whole value, which matters when union_export copies the record.
PY_INTEGER(xattr_DosInfo2Old, flags);
PY_INTEGER(xattr_DosInfo2Old, attrib);
PY_INTEGER(xattr_DosInfo2Old, ea_size);
PY_INTEGER(xattr_DosInfo2Old, size);
PY_INTEGER(xattr_DosInfo2Old, alloc_size);
PY_INTEGER(xattr_DosInfo2Old, create_time);
PY_INTEGER(xattr_DosInfo2Old, change_time);
PY_INTEGER(xattr_DosInfo2Old, write_time);
PY_STRING(xattr_DosInfo2Old, name);

static PyGetSetDef py_xattr_DosInfo2Old_getsetters[] = {
    PY_GETSET(xattr_DosInfo2Old, flags, "uint32"),
    PY_GETSET(xattr_DosInfo2Old, attrib, "uint32"),
    PY_GETSET(xattr_DosInfo2Old, ea_size, "uint32"),
    PY_GETSET(xattr_DosInfo2Old, size, "udlong"),
    PY_GETSET(xattr_DosInfo2Old, alloc_size, "udlong"),
    PY_GETSET(xattr_DosInfo2Old, create_time, "NTTIME"),
    PY_GETSET(xattr_DosInfo2Old, change_time, "NTTIME"),
    PY_GETSET(xattr_DosInfo2Old, write_time, "NTTIME"),
    PY_GETSET(xattr_DosInfo2Old, name, "string"),
    {NULL, NULL, NULL, NULL, NULL},
};

PY_INTEGER(xattr_DosInfo3, valid_flags);
PY_INTEGER(xattr_DosInfo3, attrib);
PY_INTEGER(xattr_DosInfo3, ea_size);
PY_INTEGER(xattr_DosInfo3, size);
PY_INTEGER(xattr_DosInfo3, alloc_size);
PY_INTEGER(xattr_DosInfo3, create_time);
PY_INTEGER(xattr_DosInfo3, change_time);

static PyGetSetDef py_xattr_DosInfo3_getsetters[] = {
    PY_GETSET(xattr_DosInfo3, valid_flags, "xattr_DosInfoValidFlags"),
    PY_GETSET(xattr_DosInfo3, attrib, "uint32"),
    PY_GETSET(xattr_DosInfo3, ea_size, "uint32"),
    PY_GETSET(xattr_DosInfo3, size, "udlong"),
    PY_GETSET(xattr_DosInfo3, alloc_size, "udlong"),
    PY_GETSET(xattr_DosInfo3, create_time, "NTTIME"),
    PY_GETSET(xattr_DosInfo3, change_time, "NTTIME"),
    {NULL, NULL, NULL, NULL, NULL},
};

PY_INTEGER(xattr_DosInfo4, valid_flags);
PY_INTEGER(xattr_DosInfo4, attrib);
PY_INTEGER(xattr_DosInfo4, itime);
PY_INTEGER(xattr_DosInfo4, create_time);

static PyGetSetDef py_xattr_DosInfo4_getsetters[] = {
    PY_GETSET(xattr_DosInfo4, valid_flags, "xattr_DosInfoValidFlags"),
    PY_GETSET(xattr_DosInfo4, attrib, "uint32"),
    PY_GETSET(xattr_DosInfo4, itime, "NTTIME"),
    PY_GETSET(xattr_DosInfo4, create_time, "NTTIME"),
    {NULL, NULL, NULL, NULL, NULL},
};

PY_INTEGER(xattr_DosInfo5, valid_flags);
PY_INTEGER(xattr_DosInfo5, attrib);
PY_INTEGER(xattr_DosInfo5, create_time);

static PyGetSetDef py_xattr_DosInfo5_getsetters[] = {
    PY_GETSET(xattr_DosInfo5, valid_flags, "xattr_DosInfoValidFlags"),
    PY_GETSET(xattr_DosInfo5, attrib, "uint32"),
    PY_GETSET(xattr_DosInfo5, create_time, "NTTIME"),
    {NULL, NULL, NULL, NULL, NULL},
};

// An ordinary integer field: setting it neither converts nor clears info, it only changes how the
// next access reads the union.
PY_INTEGER(xattr_DosAttrib, version);
// The version selects the class: 1 gives DosInfo1, 3 gives DosInfo3, and 0xFFFF, the largest
// uint16, gives DosInfoFFFFCompat. A new record is zero-filled, and version 0 has no arm, so
// version has to be set before info is used.
PY_UNION_FIELD(xattr_DosAttrib, info, xattr_DosInfo);

static PyGetSetDef py_xattr_DosAttrib_getsetters[] = {
    PY_GETSET(xattr_DosAttrib, version, "uint16"),
    PY_GETSET(xattr_DosAttrib, info, "xattr_DosInfo"),
    {NULL, NULL, NULL, NULL, NULL},
};

PY_STRING(xattr_DOSATTRIB, attrib_hex);
PY_INTEGER(xattr_DOSATTRIB, version);
// Uses the same union definition as xattr_DosAttrib, so a new DosInfo arm shows up in both
// containers.
PY_UNION_FIELD(xattr_DOSATTRIB, info, xattr_DosInfo);

static PyGetSetDef py_xattr_DOSATTRIB_getsetters[] = {
    PY_GETSET(xattr_DOSATTRIB, attrib_hex, "string"),
    PY_GETSET(xattr_DOSATTRIB, version, "uint16"),
    PY_GETSET(xattr_DOSATTRIB, info, "xattr_DosInfo"),
    {NULL, NULL, NULL, NULL, NULL},
};

PY_STRING(xattr_EA, name);
PY_BLOB(xattr_EA, value, 2214);

static PyGetSetDef py_xattr_EA_getsetters[] = {
    PY_GETSET(xattr_EA, name, "string"),
    PY_GETSET(xattr_EA, value, "DATA_BLOB"),
    {NULL, NULL, NULL, NULL, NULL},
};

PY_INTEGER(xattr_DosEAs, num_eas);
// The element type is named through its _ref constant because the EA type itself is defined
// further down. The member that holds the count, num_eas, is given along with the array and also
// has an accessor of its own.
PY_RECORD_ARRAY(xattr_DosEAs, eas, num_eas, true, xattr_EA_Type_ref,
                eas_cntr_1, 2327, 2330, 2338, 2339);

static PyGetSetDef py_xattr_DosEAs_getsetters[] = {
    PY_GETSET(xattr_DosEAs, num_eas, "uint16"),
    PY_GETSET(xattr_DosEAs, eas, "xattr_EA"),
    {NULL, NULL, NULL, NULL, NULL},
};

PY_INTEGER(kvs_xattrs, num_eas);
// The same element type as in xattr_DosEAs, so EA objects serve for both containers.
PY_RECORD_ARRAY(kvs_xattrs, eas, num_eas, false, xattr_EA_Type_ref,
                eas_cntr_0, 2524, 2527, 2535, 2536);

static PyGetSetDef py_kvs_xattrs_getsetters[] = {
    PY_GETSET(kvs_xattrs, num_eas, "uint32"),
    PY_GETSET(kvs_xattrs, eas, "xattr_EA"),
    {NULL, NULL, NULL, NULL, NULL},
};

PY_INTEGER(xattr_DosStream, flags);
PY_INTEGER(xattr_DosStream, size);
PY_INTEGER(xattr_DosStream, alloc_size);
PY_STRING(xattr_DosStream, name);

static PyGetSetDef py_xattr_DosStream_getsetters[] = {
    PY_GETSET(xattr_DosStream, flags, "uint32"),
    PY_GETSET(xattr_DosStream, size, "udlong"),
    PY_GETSET(xattr_DosStream, alloc_size, "udlong"),
    PY_GETSET(xattr_DosStream, name, "string"),
    {NULL, NULL, NULL, NULL, NULL},
};

PY_INTEGER(xattr_DosStreams, num_streams);
PY_RECORD_ARRAY(xattr_DosStreams, streams, num_streams, true,
                xattr_DosStream_Type_ref, streams_cntr_1, 2936, 2939, 2947,
                2948);

static PyGetSetDef py_xattr_DosStreams_getsetters[] = {
    PY_GETSET(xattr_DosStreams, num_streams, "uint32"),
    PY_GETSET(xattr_DosStreams, streams, "xattr_DosStream"),
    {NULL, NULL, NULL, NULL, NULL},
};

// Uses the security module's own descriptor class, so descriptors made there can be assigned here
// without conversion. The variable is filled at import, before Python code can reach this field.
PY_OBJECT_POINTER(security_descriptor_hash_v2, sd, security_descriptor_Type,
                  3097, 3098);
PY_BYTES(security_descriptor_hash_v2, hash, hash_cntr_0, 3133);

static PyGetSetDef py_security_descriptor_hash_v2_getsetters[] = {
    PY_GETSET(security_descriptor_hash_v2, sd, "security_descriptor"),
    PY_GETSET(security_descriptor_hash_v2, hash, "uint8"),
    {NULL, NULL, NULL, NULL, NULL},
};

PY_OBJECT_POINTER(security_descriptor_hash_v3, sd, security_descriptor_Type,
                  3308, 3309);
// This member sits between sd and hash, so a v3 record is not a v2 record with something added at
// the end. Reading one as the other would misplace hash, which the name check in union_import
// prevents.
PY_INTEGER(security_descriptor_hash_v3, hash_type);
PY_BYTES(security_descriptor_hash_v3, hash, hash_cntr_0, 3382);

static PyGetSetDef py_security_descriptor_hash_v3_getsetters[] = {
    PY_GETSET(security_descriptor_hash_v3, sd, "security_descriptor"),
    PY_GETSET(security_descriptor_hash_v3, hash_type, "uint16"),
    PY_GETSET(security_descriptor_hash_v3, hash, "uint8"),
    {NULL, NULL, NULL, NULL, NULL},
};

PY_OBJECT_POINTER(security_descriptor_hash_v4, sd, security_descriptor_Type,
                  3563, 3564);
PY_INTEGER(security_descriptor_hash_v4, hash_type);
PY_BYTES(security_descriptor_hash_v4, hash, hash_cntr_0, 3637);
// From here on the members have no counterpart in v3.
PY_STRING(security_descriptor_hash_v4, description);
PY_INTEGER(security_descriptor_hash_v4, time);
PY_BYTES(security_descriptor_hash_v4, sys_acl_hash, sys_acl_hash_cntr_0, 3783);

static PyGetSetDef py_security_descriptor_hash_v4_getsetters[] = {
    PY_GETSET(security_descriptor_hash_v4, sd, "security_descriptor"),
    PY_GETSET(security_descriptor_hash_v4, hash_type, "uint16"),
    PY_GETSET(security_descriptor_hash_v4, hash, "uint8"),
    PY_GETSET(security_descriptor_hash_v4, description, "string"),
    PY_GETSET(security_descriptor_hash_v4, time, "NTTIME"),
    PY_GETSET(security_descriptor_hash_v4, sys_acl_hash, "uint8"),
    {NULL, NULL, NULL, NULL, NULL},
};

PY_INTEGER(xattr_NTACL, version);
// Versions 1 to 4 have arms: a bare descriptor, then the three hash records. The field holds only
// a pointer, so reading it yields the shared record, or None when the pointer is null.
PY_UNION_FIELD(xattr_NTACL, info, xattr_NTACL_Info);

static PyGetSetDef py_xattr_NTACL_getsetters[] = {
    PY_GETSET(xattr_NTACL, version, "uint16"),
    PY_GETSET(xattr_NTACL, info, "xattr_NTACL_Info"),
    {NULL, NULL, NULL, NULL, NULL},
};

PY_BLOB(xattr_sys_acl_hash_wrapper, acl_as_blob, 4363);
PY_INTEGER(xattr_sys_acl_hash_wrapper, owner);
PY_INTEGER(xattr_sys_acl_hash_wrapper, group);
PY_INTEGER(xattr_sys_acl_hash_wrapper, mode);

static PyGetSetDef py_xattr_sys_acl_hash_wrapper_getsetters[] = {
    PY_GETSET(xattr_sys_acl_hash_wrapper, acl_as_blob, "DATA_BLOB"),
    PY_GETSET(xattr_sys_acl_hash_wrapper, owner, "uid_t"),
    PY_GETSET(xattr_sys_acl_hash_wrapper, group, "gid_t"),
    PY_GETSET(xattr_sys_acl_hash_wrapper, mode, "uint32"),
    {NULL, NULL, NULL, NULL, NULL},
};

/* ---------------------------------------------------------------------
 * NDR blob methods of the nine top-level records
 * ------------------------------------------------------------------- */

#include "py_xattr_ndr.h"

/* ---------------------------------------------------------------------
 * Type objects, in registration order
 * ------------------------------------------------------------------- */

#define PY_TYPE(R, Name, methods, getsetters)                                 \
    PyTypeObject R##_Type = {                                                 \
        .ob_base = PyVarObject_HEAD_INIT(NULL, 0)                                        \
        .tp_name = "xattr." Name,                                             \
        .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,                 \
        .tp_methods = methods,                                                \
        .tp_getset = getsetters,                                              \
        .tp_new = py_##R##_new,                                               \
    }

// For records without methods of their own. Neither form sets the base type or the object size:
// both come from the memtree module, and PyInit_xattr fills them in before it readies the types.
#define PY_RECORD_TYPE(R, Name) PY_TYPE(R, Name, NULL, py_##R##_getsetters)
// Adds a method table, which must exist under the name py_<R>_methods before the type is defined.
#define PY_TOP_RECORD_TYPE(R, Name)                                           \
    PY_TYPE(R, Name, py_##R##_methods, py_##R##_getsetters)

namespace {
PY_RECORD_TYPE(xattr_DosInfoFFFFCompat, "DosInfoFFFFCompat");
PY_RECORD_TYPE(xattr_DosInfo1, "DosInfo1");
PY_RECORD_TYPE(xattr_DosInfo2Old, "DosInfo2Old");
PY_RECORD_TYPE(xattr_DosInfo3, "DosInfo3");
PY_RECORD_TYPE(xattr_DosInfo4, "DosInfo4");
PY_RECORD_TYPE(xattr_DosInfo5, "DosInfo5");
// A union has no attributes, because its bytes mean nothing without a level. It offers just the
// two class methods that take the level as an argument.
PY_TYPE(xattr_DosInfo, "DosInfo", py_xattr_DosInfo_methods, NULL);
PY_TOP_RECORD_TYPE(xattr_DosAttrib, "DosAttrib");
PY_TOP_RECORD_TYPE(xattr_DOSATTRIB, "DOSATTRIB");
PY_RECORD_TYPE(xattr_EA, "EA");
PY_TOP_RECORD_TYPE(xattr_DosEAs, "DosEAs");
PY_TOP_RECORD_TYPE(kvs_xattrs, "kvs_xattrs");
PY_RECORD_TYPE(xattr_DosStream, "DosStream");
PY_TOP_RECORD_TYPE(xattr_DosStreams, "DosStreams");
PY_TOP_RECORD_TYPE(security_descriptor_hash_v2, "security_descriptor_hash_v2");
PY_TOP_RECORD_TYPE(security_descriptor_hash_v3, "security_descriptor_hash_v3");
PY_TOP_RECORD_TYPE(security_descriptor_hash_v4, "security_descriptor_hash_v4");
PY_TYPE(xattr_NTACL_Info, "NTACL_Info", py_xattr_NTACL_Info_methods, NULL);
PY_TOP_RECORD_TYPE(xattr_NTACL, "NTACL");
PY_RECORD_TYPE(xattr_sys_acl_hash_wrapper, "sys_acl_hash_wrapper");

// Joins a type to the attribute name it gets in the module.
struct Registration {
    const char *name;
    PyTypeObject *type;
};

// PyInit_xattr walks this table three times: to set base and size, to ready the types, and to add
// them to the module. A type left out would have none of this done. The name should equal the part
// of tp_name after "xattr.", so that the type can be found under the name it shows.
const Registration registry[] = {
    {"DosInfoFFFFCompat", &xattr_DosInfoFFFFCompat_Type},
    {"DosInfo1", &xattr_DosInfo1_Type},
    {"DosInfo2Old", &xattr_DosInfo2Old_Type},
    {"DosInfo3", &xattr_DosInfo3_Type},
    {"DosInfo4", &xattr_DosInfo4_Type},
    {"DosInfo5", &xattr_DosInfo5_Type},
    {"DosInfo", &xattr_DosInfo_Type},
    {"DosAttrib", &xattr_DosAttrib_Type},
    {"DOSATTRIB", &xattr_DOSATTRIB_Type},
    {"EA", &xattr_EA_Type},
    {"DosEAs", &xattr_DosEAs_Type},
    {"kvs_xattrs", &kvs_xattrs_Type},
    {"DosStream", &xattr_DosStream_Type},
    {"DosStreams", &xattr_DosStreams_Type},
    {"security_descriptor_hash_v2", &security_descriptor_hash_v2_Type},
    {"security_descriptor_hash_v3", &security_descriptor_hash_v3_Type},
    {"security_descriptor_hash_v4", &security_descriptor_hash_v4_Type},
    {"NTACL_Info", &xattr_NTACL_Info_Type},
    {"NTACL", &xattr_NTACL_Type},
    {"sys_acl_hash_wrapper", &xattr_sys_acl_hash_wrapper_Type},
};

/* Text and number constants, in the order they are added. */
struct Constant {
    // The attribute name in the module.
    const char *name;
    const char *text; /* NULL for a number */
    // Read only when text is NULL, so the rows with text carry a 0 that is never used.
    unsigned long long number;
};

// A row is text or number depending on whether its second member is NULL: XATTR_MAX_STREAM_SIZE
// becomes the integer 0x4000, which is 16384. The XATTR_DOSINFO_ rows take their values from the C
// constants and follow them, while the other values are written out here.
const Constant constants[] = {
    {"XATTR_DOSATTRIB_NAME", "user.DosAttrib", 0},
    {"XATTR_DOSATTRIB_NAME_ZQ", "user.DOSATTRIB", 0},
    {"XATTR_DOSATTRIB_ESTIMATED_SIZE", NULL, 64},
    {"XATTR_DOSEAS_NAME", "user.DosEAs", 0},
    {"XATTR_DOSSTREAMS_NAME", "user.DosStreams", 0},
    {"XATTR_STREAM_FLAG_INTERNAL", NULL, 1},
    {"XATTR_DOSSTREAM_PREFIX", "user.DosStream.", 0},
    {"XATTR_MAX_STREAM_SIZE", NULL, 0x4000},
    {"XATTR_MAX_STREAM_SIZE_KVS", NULL, 0x100000},
    {"XATTR_NTACL_NAME", "security.NTACL", 0},
    {"XATTR_SD_HASH_SIZE", NULL, 64},
    {"XATTR_SD_HASH_TYPE_NONE", NULL, 0},
    {"XATTR_SD_HASH_TYPE_SHA256", NULL, 1},
    {"XATTR_DOSINFO_ATTRIB", NULL, XATTR_DOSINFO_ATTRIB},
    {"XATTR_DOSINFO_EA_SIZE", NULL, XATTR_DOSINFO_EA_SIZE},
    {"XATTR_DOSINFO_SIZE", NULL, XATTR_DOSINFO_SIZE},
    {"XATTR_DOSINFO_ALLOC_SIZE", NULL, XATTR_DOSINFO_ALLOC_SIZE},
    {"XATTR_DOSINFO_CREATE_TIME", NULL, XATTR_DOSINFO_CREATE_TIME},
    {"XATTR_DOSINFO_CHANGE_TIME", NULL, XATTR_DOSINFO_CHANGE_TIME},
    {"XATTR_DOSINFO_ITIME", NULL, XATTR_DOSINFO_ITIME},
};
} // namespace

/* ---------------------------------------------------------------------
 * Module initialisation
 * ------------------------------------------------------------------- */

static PyMethodDef xattr_methods[] = {
    {NULL, NULL, 0, NULL},
};

// A size of -1 tells Python that the module keeps its state in globals, here the static types and
// the two imported type pointers, and so does not support sub-interpreters.
static struct PyModuleDef moduledef = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "xattr",
    .m_doc = "xattr DCE/RPC",
    .m_size = -1,
    .m_methods = xattr_methods,
};

/// Attach the methods of `table` to the dictionary of a readied type.
static void add_extra_methods(PyTypeObject *type, PyMethodDef *table)
{
    // PyType_Ready normally creates this dictionary. If it is missing, a new one is made and
    // handed to the type, which then owns it.
    PyObject *dict = type->tp_dict;
    if (dict == NULL) {
        dict = PyDict_New();
        if (dict == NULL) {
            PyErr_Clear();
            return;
        }
        type->tp_dict = dict;
    }
    // The table ends at the entry whose name is NULL.
    for (PyMethodDef *def = table; def->ml_name != NULL; def++) {
        PyObject *descr;
        // A class method is bound to this type at once. Such a function object does not bind again
        // on lookup, so a subclass or an instance also calls it with this type as self. Other
        // methods become descriptors that bind the instance.
        if (def->ml_flags & METH_CLASS) {
            descr = PyCFunction_New(def, reinterpret_cast<PyObject *>(type));
        } else {
            descr = PyDescr_NewMethod(type, def);
        }
        if (descr == NULL) {
            /* Nothing depends on the extra methods: go on without it. */
            PyErr_Clear();
            continue;
        }
        // Replaces an entry of the same name if the type already has one.
        if (PyDict_SetItemString(dict, def->ml_name, descr) < 0) {
            PyErr_Clear();
        }
        // The dictionary takes its own reference, so this one is dropped whether or not the
        // insertion worked.
        Py_DECREF(descr);
    }
    // The dictionary was changed directly, behind the back of the interpreter's attribute cache.
    // This call invalidates the cached lookups.
    PyType_Modified(type);
}

PyMODINIT_FUNC PyInit_xattr(void)
{
    // The imports come first because the types below cannot be completed without the classes and
    // the object size that these modules provide.
    PyObject *dep_security = PyImport_ImportModule("varnel.dcerpc.security");
    if (dep_security == NULL) {
        return NULL;
    }
    PyObject *dep_memtree = PyImport_ImportModule("memtree");
    // The first import may have succeeded when the second step fails, hence Py_XDECREF for the one
    // that may be null. The C interface is imported here, ahead of the first pymemtree call below.
    if (dep_memtree == NULL || pymemtree_import() < 0) {
        Py_XDECREF(dep_memtree);
        Py_DECREF(dep_security);
        return NULL;
    }
    // Drops the two module references and returns NULL, leaving the exception set by the step that
    // failed. It is usable only once both modules are held.
    auto fail = [&]() -> PyObject * {
        Py_DECREF(dep_security);
        Py_DECREF(dep_memtree);
        return NULL;
    };

    BaseObject_Type = reinterpret_cast<PyTypeObject *>(
        PyObject_GetAttrString(dep_memtree, "BaseObject"));
    if (BaseObject_Type == NULL) {
        return fail();
    }
    // From this point the level 1 arm of xattr_NTACL_Info, which stores the address of this
    // variable, has a real type to read.
    security_descriptor_Type = reinterpret_cast<PyTypeObject *>(
        PyObject_GetAttrString(dep_security, "descriptor"));
    if (security_descriptor_Type == NULL) {
        return fail();
    }

    // Done for all the types before any is readied, because PyType_Ready inherits from the base
    // and checks sizes against it. The size is asked for at run time, since the layout of the
    // object belongs to the memtree module.
    for (const Registration &r : registry) {
        r.type->tp_base = BaseObject_Type;
        r.type->tp_basicsize = pymemtree_BaseObject_size();
    }
    for (const Registration &r : registry) {
        if (PyType_Ready(r.type) < 0) {
            return fail();
        }
    }

    // Must come after PyType_Ready, which sets up the type's dictionary, and before the module
    // makes the type visible to Python.
    add_extra_methods(&xattr_NTACL_Type, py_ntacl_extra_methods);

    // The info accessors of the container records convert through these registrations, so a
    // failure here ends the import, unlike a failed constant below.
    if (pyrpc_register_union(&xattr_DosInfo_Type, &py_xattr_DosInfo_ops) <
            0 ||
        pyrpc_register_union(&xattr_NTACL_Info_Type,
                             &py_xattr_NTACL_Info_ops) < 0) {
        return fail();
    }

    PyObject *m = PyModule_Create(&moduledef);
    if (m == NULL) {
        return fail();
    }

    /* Failures to make or add a constant or a type are not fatal. */
    for (const Constant &c : constants) {
        // A text of NULL marks a number, so an empty string would still be added as text.
        PyObject *value = c.text ? PyUnicode_FromString(c.text)
                                 : PyLong_FromUnsignedLongLong(c.number);
        // PyModule_AddObject takes over the reference only on success, so on failure it is dropped
        // here; value may also be null. The error is cleared because an import must not return a
        // module with an exception still set.
        if (value == NULL || PyModule_AddObject(m, c.name, value) < 0) {
            Py_XDECREF(value);
            PyErr_Clear();
        }
    }
    for (const Registration &r : registry) {
        // The module takes over one reference on success, so an extra one is made for it first.
        // The static type keeps its own, and on failure the extra one is given back.
        Py_INCREF(r.type);
        if (PyModule_AddObject(m, r.name, reinterpret_cast<PyObject *>(r.type)) <
            0) {
            Py_DECREF(r.type);
            PyErr_Clear();
        }
    }

    // Only the module objects are let go. The two types taken from them are held by references of
    // their own in the static pointers.
    Py_DECREF(dep_security);
    Py_DECREF(dep_memtree);
    return m;
}
