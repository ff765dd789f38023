/*
 * The xattr module: typed, strictly checked Python access to the records
 * in which Windows file metadata is kept in Linux extended attributes.
 *
 * Sections, in dependency order: type declarations, construction,
 * location texts, union conversion, NDR blob methods, type objects,
 * module initialisation.  Each record's attributes come from its
 * description (ndr_xattr_layout.h, py_layout.h).
 */
#include "ndr_xattr.h"
#include "ndr_xattr_layout.h"
#include "py_fields.h"
#include "py_layout.h"
#include "py_ndr.h"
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
} // namespace

/* Rows and arms name element and pointed-to types through these, so that
 * they can be constants before the types (or the imported descriptor
 * type) are set. */
template <class T> constexpr PyTypeObject *const *py_type_of = NULL;
template <>
constexpr PyTypeObject *const *py_type_of<security_descriptor> =
    &security_descriptor_Type;

PyTypeObject *const py_xattr_NTACL_Type = &xattr_NTACL_Type;

/* ---------------------------------------------------------------------
 * Construction
 * ------------------------------------------------------------------- */

/// Each record is made zero-filled and named "struct <record>".
#define PY_NEW(R)                                                             \
    static PyTypeObject *const R##_Type_ref = &R##_Type;                      \
    template <> constexpr PyTypeObject *const *py_type_of<R> = &R##_Type_ref; \
    PY_RECORD(R, R##_Type, "struct " #R)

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

static constexpr newfunc py_xattr_DosInfo_new = py_union_new;
static constexpr newfunc py_xattr_NTACL_Info_new = py_union_new;
static constexpr vectorcallfunc py_xattr_DosInfo_vectorcall = NULL;
static constexpr vectorcallfunc py_xattr_NTACL_Info_vectorcall = NULL;

/* ---------------------------------------------------------------------
 * Location texts
 *
 * Those of the fields and union arms whose checks, copies and references
 * name one, by record (or union) and field.  Integers and strings need
 * none.
 * ------------------------------------------------------------------- */

namespace {

constexpr pylayout::Location xattr_locations[] = {
    {.record = "xattr_DosInfo", .field = "compatinfoFFFF",
     .type_check = PY_XATTR_LOC(1580), .ref = PY_XATTR_LOC(1581)},
    {.record = "xattr_DosInfo", .field = "info1",
     .type_check = PY_XATTR_LOC(1593), .ref = PY_XATTR_LOC(1594)},
    {.record = "xattr_DosInfo", .field = "oldinfo2",
     .type_check = PY_XATTR_LOC(1606), .ref = PY_XATTR_LOC(1607)},
    {.record = "xattr_DosInfo", .field = "info3",
     .type_check = PY_XATTR_LOC(1619), .ref = PY_XATTR_LOC(1620)},
    {.record = "xattr_DosInfo", .field = "info4",
     .type_check = PY_XATTR_LOC(1632), .ref = PY_XATTR_LOC(1633)},
    {.record = "xattr_DosInfo", .field = "info5",
     .type_check = PY_XATTR_LOC(1645), .ref = PY_XATTR_LOC(1646)},
    {.record = "xattr_EA", .field = "value", .alloc = PY_XATTR_LOC(2214)},
    {.record = "xattr_DosEAs", .field = "eas",
     .type_check = PY_XATTR_LOC(2327), .alloc = PY_XATTR_LOC(2330),
     .element = PY_XATTR_LOC(2338), .ref = PY_XATTR_LOC(2339)},
    {.record = "kvs_xattrs", .field = "eas",
     .type_check = PY_XATTR_LOC(2524), .alloc = PY_XATTR_LOC(2527),
     .element = PY_XATTR_LOC(2535), .ref = PY_XATTR_LOC(2536)},
    {.record = "xattr_DosStreams", .field = "streams",
     .type_check = PY_XATTR_LOC(2936), .alloc = PY_XATTR_LOC(2939),
     .element = PY_XATTR_LOC(2947), .ref = PY_XATTR_LOC(2948)},
    {.record = "security_descriptor_hash_v2", .field = "sd",
     .type_check = PY_XATTR_LOC(3097), .ref = PY_XATTR_LOC(3098)},
    {.record = "security_descriptor_hash_v2", .field = "hash",
     .type_check = PY_XATTR_LOC(3133)},
    {.record = "security_descriptor_hash_v3", .field = "sd",
     .type_check = PY_XATTR_LOC(3308), .ref = PY_XATTR_LOC(3309)},
    {.record = "security_descriptor_hash_v3", .field = "hash",
     .type_check = PY_XATTR_LOC(3382)},
    {.record = "security_descriptor_hash_v4", .field = "sd",
     .type_check = PY_XATTR_LOC(3563), .ref = PY_XATTR_LOC(3564)},
    {.record = "security_descriptor_hash_v4", .field = "hash",
     .type_check = PY_XATTR_LOC(3637)},
    {.record = "security_descriptor_hash_v4", .field = "sys_acl_hash",
     .type_check = PY_XATTR_LOC(3783)},
    {.record = "xattr_NTACL_Info", .field = "sd",
     .type_check = PY_XATTR_LOC(4012), .ref = PY_XATTR_LOC(4013),
     .free = PY_XATTR_LOC(4015)},
    {.record = "xattr_NTACL_Info", .field = "sd_hs2",
     .type_check = PY_XATTR_LOC(4030), .ref = PY_XATTR_LOC(4031),
     .free = PY_XATTR_LOC(4033)},
    {.record = "xattr_NTACL_Info", .field = "sd_hs3",
     .type_check = PY_XATTR_LOC(4048), .ref = PY_XATTR_LOC(4049),
     .free = PY_XATTR_LOC(4051)},
    {.record = "xattr_NTACL_Info", .field = "sd_hs4",
     .type_check = PY_XATTR_LOC(4066), .ref = PY_XATTR_LOC(4067),
     .free = PY_XATTR_LOC(4069)},
    {.record = "xattr_sys_acl_hash_wrapper", .field = "acl_as_blob",
     .alloc = PY_XATTR_LOC(4363)},
};

struct XattrLocations {
    static constexpr const auto &locations = xattr_locations;
};

} // namespace

/* ---------------------------------------------------------------------
 * Union conversion
 *
 * One table per union, made from its description, gives each level's
 * arm: its class, the location of its type check and the label of the
 * reference that adopting a value takes (from xattr_locations).  By-value
 * arms are copied into the union; pointer arms share the pointed record.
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

/// Not constexpr: an arm without locations is then no constant, and fails
/// to compile.
const char *missing_arm_location() { return NULL; }

/// The arm of union U described by `kind` at `level`: a by-value arm is a
/// structure, a pointer arm a pointer.
template <class U, class K> constexpr Arm arm_of(uint16_t level, const K &kind)
{
    const pylayout::Location &l = pylayout::location<XattrLocations>(
        ndr_layout::Layout<U>::value.type, kind.name);
    const char *check = &l != &pylayout::no_location<XattrLocations>
                            ? l.type_check
                            : missing_arm_location();
    using T = typename ndr_layout::member_type<decltype(K::m)>::type;
    if constexpr (std::is_pointer_v<T>) {
        using P = std::remove_pointer_t<T>;
        static_assert(py_type_of<P> != NULL);
        return {level, py_type_of<P>, 0, ndr_layout::Pointee<P>::alloc_name(),
                check, l.ref, l.free};
    } else {
        static_assert(py_type_of<T> != NULL);
        return {level, py_type_of<T>, sizeof(T), NULL, check, l.ref, check};
    }
}

template <class U> constexpr auto arms_of()
{
    return std::apply(
        [](const auto &...a) {
            return std::array<Arm, sizeof...(a)>{
                arm_of<U>(a.level, a.kind)...};
        },
        ndr_layout::Layout<U>::value.arms);
}

constexpr auto xattr_DosInfo_arms = arms_of<union xattr_DosInfo>();
constexpr auto xattr_NTACL_Info_arms = arms_of<union xattr_NTACL_Info>();

constexpr UnionDef xattr_DosInfo_def = {
    "union xattr_DosInfo",
    "in needs to be a pointer to union xattr_DosInfo!",
    sizeof(union xattr_DosInfo),
    true,
    "union xattr_DosInfo: invalid level",
    xattr_DosInfo_arms.data(),
    xattr_DosInfo_arms.size(),
};

constexpr UnionDef xattr_NTACL_Info_def = {
    "union xattr_NTACL_Info",
    "in needs to be a pointer to union xattr_NTACL_Info!",
    sizeof(union xattr_NTACL_Info),
    false,
    PY_XATTR_LOC(4077),
    xattr_NTACL_Info_arms.data(),
    xattr_NTACL_Info_arms.size(),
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

    static int set(PyObject *self, PyObject *value, void *)
    {
        if (pyfield::record_to_set<R>(self, value, row) == NULL) {
            return -1;
        }
        void *u = pyrpc_export_union(U, pyfield::context_of(self),
                                     pyfield::field<V>(self), value, def.name);
        if (u == NULL) {
            return -1;
        }
        memcpy(&pyfield::field<M>(self), u, def.size);
        return 0;
    }
};

template <class U> struct PyUnion;
template <> struct PyUnion<union xattr_DosInfo> {
    static constexpr PyTypeObject *type = &xattr_DosInfo_Type;
    static constexpr const UnionDef &def = xattr_DosInfo_def;
};
template <> struct PyUnion<union xattr_NTACL_Info> {
    static constexpr PyTypeObject *type = &xattr_NTACL_Info_Type;
    static constexpr const UnionDef &def = xattr_NTACL_Info_def;
};

namespace {
/// What the attribute tables take from the binding (py_layout.h); of
/// internal linkage, as all that is made from it.
struct XattrFields : XattrLocations {
    template <class T>
    static constexpr PyTypeObject *const *type = py_type_of<T>;
    template <auto M, auto V, class U, const pyfield::Row &row>
    using union_field =
        UnionField<M, V, PyUnion<U>::type, PyUnion<U>::def, row>;
};
} // namespace

/* ---------------------------------------------------------------------
 * NDR blob methods of the nine top-level records
 * ------------------------------------------------------------------- */

/*
 * PY_NDR_METHODS(R, temporary, push_failed, bytes_made, text_freed): the
 * method table py_R_methods, bound to ndr_push_R, ndr_pull_R and
 * ndr_print_R, with the location lines of R's frees.
 */
#define PY_NDR_METHODS(R, temporary_line, push_failed_line, bytes_made_line, \
                       text_freed_line)                                       \
    static constexpr pyndr::Labels py_##R##_ndr_labels = {                    \
        .temporary = "memtree_new: " PY_XATTR_LOC(temporary_line),            \
        .push_failed = PY_XATTR_LOC(push_failed_line),                        \
        .bytes_made = PY_XATTR_LOC(bytes_made_line),                          \
        .text_freed = PY_XATTR_LOC(text_freed_line)};                         \
    static constexpr char py_##R##_print_name[] = #R;                        \
    static PyMethodDef py_##R##_methods[] = {                                 \
        PY_NDR_METHOD_DEFS(                                                   \
            (pyndr::pack<R, ndr_push_##R, py_##R##_ndr_labels>),              \
            (pyndr::unpack<R, pyndr::InPlace<R, ndr_pull_##R>>),              \
            (pyndr::print_text<R, ndr_print_##R, py_##R##_print_name,         \
                               py_##R##_ndr_labels>),                         \
            ""),                                                              \
        {NULL, NULL, 0, NULL},                                                \
    }

PY_NDR_METHODS(xattr_DosAttrib, 1843, 1850, 1856, 1903);
PY_NDR_METHODS(xattr_DOSATTRIB, 2071, 2078, 2084, 2131);
PY_NDR_METHODS(xattr_DosEAs, 2377, 2384, 2390, 2437);
PY_NDR_METHODS(kvs_xattrs, 2573, 2580, 2586, 2633);
PY_NDR_METHODS(xattr_DosStreams, 2986, 2993, 2999, 3046);
PY_NDR_METHODS(security_descriptor_hash_v2, 3197, 3204, 3210, 3257);
PY_NDR_METHODS(security_descriptor_hash_v3, 3452, 3459, 3465, 3512);
PY_NDR_METHODS(security_descriptor_hash_v4, 3871, 3878, 3884, 3931);
PY_NDR_METHODS(xattr_NTACL, 4265, 4272, 4278, 4325);

/* ---------------------------------------------------------------------
 * Type objects, in registration order
 * ------------------------------------------------------------------- */

#define PY_TYPE(R, Name, methods, getsetters, getattr)                        \
    PyTypeObject R##_Type = {                                                 \
        .ob_base = PyVarObject_HEAD_INIT(NULL, 0)                                        \
        .tp_name = "xattr." Name,                                             \
        .tp_getattro = getattr,                                               \
        .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,                 \
        .tp_methods = methods,                                                \
        .tp_getset = getsetters,                                              \
        .tp_new = py_##R##_new,                                               \
        .tp_vectorcall = py_##R##_vectorcall,                                 \
    }

#define PY_GETSETTERS(R) pylayout::getsetters<XattrFields, R>.data()
/* A type with methods keeps the generic lookup: the interpreter calls a
 * method without binding it only through that one. */
#define PY_RECORD_TYPE(R, Name)                                               \
    PY_TYPE(R, Name, NULL, PY_GETSETTERS(R),                                  \
            (pylayout::getattro<XattrFields, R>))
#define PY_TOP_RECORD_TYPE(R, Name)                                           \
    PY_TYPE(R, Name, py_##R##_methods, PY_GETSETTERS(R), NULL)

namespace {
PY_RECORD_TYPE(xattr_DosInfoFFFFCompat, "DosInfoFFFFCompat");
PY_RECORD_TYPE(xattr_DosInfo1, "DosInfo1");
PY_RECORD_TYPE(xattr_DosInfo2Old, "DosInfo2Old");
PY_RECORD_TYPE(xattr_DosInfo3, "DosInfo3");
PY_RECORD_TYPE(xattr_DosInfo4, "DosInfo4");
PY_RECORD_TYPE(xattr_DosInfo5, "DosInfo5");
PY_TYPE(xattr_DosInfo, "DosInfo", py_xattr_DosInfo_methods, NULL, NULL);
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
PY_TYPE(xattr_NTACL_Info, "NTACL_Info", py_xattr_NTACL_Info_methods, NULL,
        NULL);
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
