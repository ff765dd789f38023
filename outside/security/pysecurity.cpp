/*
 * varnel.dcerpc.security: SIDs, access control entries and lists, and the
 * security descriptor.
 *
 * Every type is an NDR object like the records of the xattr module: its
 * attributes follow the same field kinds and messages, and records of
 * that module point at descriptors by reference.  Type-check messages
 * carry the location prefix "security:<type>.<field>".
 *
 * Ownership:
 * - descriptor.owner_sid / group_sid / sacl / dacl are pointer fields:
 *   assigning adopts the object by reference (the descriptor's context
 *   takes a reference on the object's context and points at its record),
 *   and reading returns a view that holds the pointed record itself.  A
 *   pointed record must be an allocation of its own; a SID that is not
 *   (the trustee of an ACE) is copied into one instead.
 * - ace.trustee is held by value: reading gives a view into the ACE,
 *   assigning copies the SID.
 * - acl.aces is an array of ACEs copied from the assigned list (adoption
 *   by copy, a reference on each item's context for its body bytes); the
 *   ACL's count follows the list.
 *
 * Sections: records' accessors (SID, ACE, ACL, descriptor), descriptor
 * methods, type objects, module initialisation.
 */
#include <string.h>

#include "py_fields.h"
#include "sddl.h"
#include "security.h"
#include "security_types.h"

namespace {
// The definitions stand near the end of the file, after the accessor tables they point at, while
// the accessors above them already need the addresses. C++ has no tentative definitions, so extern
// declarations in the unnamed namespace do this; the definitions must sit in the unnamed namespace
// too.
extern PyTypeObject dom_sid_Type;
extern PyTypeObject security_ace_Type;
extern PyTypeObject security_acl_Type;
extern PyTypeObject security_descriptor_Type;

// Row keeps the address of a type pointer rather than the pointer itself, so each type that a
// field can hold needs a constant pointer object here. Accessors reach the type as *row.type. No
// field of this module holds a descriptor, so it has none.
PyTypeObject *const dom_sid_Type_ref = &dom_sid_Type;
PyTypeObject *const security_ace_Type_ref = &security_ace_Type;
PyTypeObject *const security_acl_Type_ref = &security_acl_Type;
} // namespace

// These four specialisations tie a C record to its Python type. They must stay ahead of any use of
// record_type for the same record, since the language forbids specialising a template after it has
// been instantiated implicitly.
template <> PyTypeObject *pyfield::record_type<struct dom_sid>()
{
    return &dom_sid_Type;
}
template <> PyTypeObject *pyfield::record_type<struct security_ace>()
{
    return &security_ace_Type;
}
template <> PyTypeObject *pyfield::record_type<struct security_acl>()
{
    return &security_acl_Type;
}
template <> PyTypeObject *pyfield::record_type<struct security_descriptor>()
{
    return &security_descriptor_Type;
}

/// The record of `self`, or NULL with TypeError when `self` holds a record
/// of another type (pyfield::check_record).
template <class R> static R *own_record(PyObject *self)
{
    // check_record has set the exception by the time NULL is returned, so callers just return
    // their own error value. Setters and methods call this before they touch the record, because
    // the cast below is only valid for a record of type R.
    if (pyfield::check_record<R>(self) < 0) {
        return NULL;
    }
    return static_cast<R *>(pyfield::record_of(self));
}

/// Whether `value` is a `type` object holding a record of that type.
static bool is_record(PyObject *value, PyTypeObject *type)
{
    // Both tests are needed: the first accepts the type and its Python subclasses, the second
    // looks at the record the object holds, which the Python type alone does not settle. After a
    // true result record_of(value) may be cast to that record.
    return PyObject_TypeCheck(value, type) && pymemtree_is_kind(value, type);
}

/// Location prefix of a field: the Python type's name and the field's.
#define PY_SECURITY_LOC(T, f) "security:" #T "." #f
// Kept as a string literal so that it can be joined to other literals, as in the context name that
// __ndr_pack__ uses, besides being the location given to memtree_free.
#define SECURITY_LOC "outside/security/pysecurity.cpp"

using pyfield::context_of;
using pyfield::field;
using pyfield::record_of;
using pyfield::refuse_delete;
using pyfield::refuse_type;
using pyfield::Row;

/// A row for the field kinds of this module: name, delete message, type
/// check prefix, reference label and the type of what the field holds.
/// R is the record, PT the Python type's name.
#define PY_SECURITY_ROW(R, PT, f, T)                                          \
    static constexpr Row py_##R##_##f##_row = {                               \
        #f,   "Cannot delete NDR object: struct object->" #f,                 \
        PY_SECURITY_LOC(PT, f), NULL, NULL, NULL, PY_SECURITY_LOC(PT, f),     \
        NULL, NULL, T}

/// An owning object over a zero-filled record named `name`.
template <class R, const char *name>
static PyObject *py_record_new(PyTypeObject *type, PyObject *, PyObject *)
{
    // The record has no parent context, so the new Python object becomes its owner. Constructor
    // arguments are not looked at; fields start at zero or NULL and are set through the attributes
    // afterwards.
    return pymemtree_steal(type, memtree_zero(NULL, sizeof(R), name));
}

// Raises RuntimeError with the arguments (code, text) and returns NULL, so that a method can
// return the call itself. If the tuple cannot be built, the exception Py_BuildValue set stands
// instead.
static PyObject *raise_ndr_error(enum ndr_err_code code)
{
    PyObject *value = Py_BuildValue("(is)", (int)code,
                                    ndr_map_error2string(code));
    if (value != NULL) {
        PyErr_SetObject(PyExc_RuntimeError, value);
        Py_DECREF(value);
    }
    return NULL;
}

/* =====================================================================
 * dom_sid
 * ===================================================================== */

static int parse_sid_text(PyObject *text, struct dom_sid *out)
{
    // Returns 0, or -1 with an exception set: TypeError for an object that is not a str,
    // ValueError with the position and the expected item for text that does not parse.
    if (!PyUnicode_Check(text)) {
        PyErr_Format(PyExc_TypeError, "Expected a SID string, got %s",
                     Py_TYPE(text)->tp_name);
        return -1;
    }
    Py_ssize_t n;
    // s points into a buffer that the str object caches, so it is not freed here and is valid only
    // while text is alive.
    const char *s = PyUnicode_AsUTF8AndSize(text, &n);
    if (s == NULL) {
        return -1;
    }
    struct text_error err;
    if (!dom_sid_parse(s, (size_t)n, out, &err)) {
        PyErr_Format(PyExc_ValueError, "bad SID at position %zu: expected %s",
                     err.position, err.expected);
        return -1;
    }
    return 0;
}

/*
 * dom_sid(text=None): the SID the text names, or the null SID S-0-0 (all
 * zero, as every record starts).
 */
static PyObject *py_dom_sid_new(PyTypeObject *type, PyObject *args,
                                PyObject *kwargs)
{
    static const char *kwnames[] = {"text", NULL};
    PyObject *text = NULL;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:dom_sid",
                                     const_cast<char **>(kwnames), &text)) {
        return NULL;
    }
    // The text is parsed into a local SID first, so a bad text returns before anything is
    // allocated. A missing text and None both skip the parser and leave the local all zero.
    struct dom_sid sid = {};
    if (text != NULL && text != Py_None && parse_sid_text(text, &sid) < 0) {
        return NULL;
    }
    // Allocated without a parent and under DOM_SID_NAME: the name and size are what Part::set
    // checks before a descriptor adopts the record by reference.
    auto *p = static_cast<struct dom_sid *>(
        memtree_zero(NULL, sizeof(struct dom_sid), DOM_SID_NAME));
    if (p != NULL) {
        *p = sid;
    }
    return pymemtree_steal(type, p);
}

// No check of its own: call it only after is_record(self, &dom_sid_Type) has returned true, as
// comparison, the trustee setter and domain_sid_arg do.
static struct dom_sid *sid_of(PyObject *self)
{
    return static_cast<struct dom_sid *>(record_of(self));
}

static PyObject *py_dom_sid_str(PyObject *self)
{
    const struct dom_sid *sid = own_record<struct dom_sid>(self);
    if (sid == NULL) {
        return NULL;
    }
    char text[DOM_SID_STR_SIZE];
    size_t n = dom_sid_string(sid, text);
    return PyUnicode_FromStringAndSize(text, (Py_ssize_t)n);
}

static PyObject *py_dom_sid_repr(PyObject *self)
{
    const struct dom_sid *sid = own_record<struct dom_sid>(self);
    if (sid == NULL) {
        return NULL;
    }
    char text[DOM_SID_STR_SIZE];
    dom_sid_string(sid, text);
    // For dom_sid itself tp_name is the dotted name, so the result reads
    // varnel.dcerpc.security.dom_sid('S-1-5-18'). A subclass written in Python shows its own short
    // name.
    return PyUnicode_FromFormat("%s('%s')", Py_TYPE(self)->tp_name, text);
}

static PyObject *py_dom_sid_richcompare(PyObject *a, PyObject *b, int op)
{
    // Ordering operators and operands that are not SIDs give NotImplemented rather than an error.
    // Python then tries the other operand; failing that, == falls back to identity and < raises
    // TypeError.
    if ((op != Py_EQ && op != Py_NE) || !is_record(b, &dom_sid_Type)) {
        Py_RETURN_NOTIMPLEMENTED;
    }
    const struct dom_sid *sid = own_record<struct dom_sid>(a);
    if (sid == NULL) {
        return NULL;
    }
    bool eq = dom_sid_equal(sid, sid_of(b));
    return PyBool_FromLong(op == Py_EQ ? eq : !eq);
}

/* By value, over exactly what equality compares. */
static Py_hash_t py_dom_sid_hash(PyObject *self)
{
    const struct dom_sid *sid = own_record<struct dom_sid>(self);
    if (sid == NULL) {
        return -1;
    }
    // Each step folds one value in with xor and then multiplies, so order counts and S-1-5-1-2
    // does not simply cancel out against S-1-5-2-1. The arithmetic is unsigned, where overflow
    // wraps by definition. First step for revision 1: 3430008 ^ 1 = 3430009, times 1000003 =
    // 3430019290027.
    Py_uhash_t h = 0x345678u;
    auto mix = [&h](uint64_t v) { h = (h ^ (Py_uhash_t)v) * 1000003u; };
    mix(sid->revision);
    mix(sid->num_auths);
    mix(dom_sid_id_auth(sid));
    // num_auths is a byte and can hold more than the array has room for, so the loop is bounded by
    // the array size.
    unsigned n = sid->num_auths <= SID_MAX_SUB_AUTHORITIES
                     ? sid->num_auths
                     : SID_MAX_SUB_AUTHORITIES;
    for (unsigned i = 0; i < n; i++) {
        mix(sid->sub_auths[i]);
    }
    Py_hash_t r = (Py_hash_t)h;
    // A tp_hash result of -1 tells Python that an exception is set, so a real hash of -1 is moved
    // to -2.
    return r == -1 ? -2 : r;
}

PY_INTEGER(dom_sid, revision);

PY_SECURITY_ROW(dom_sid, dom_sid, id_auth, NULL);
// The identifier authority is shown as one integer, not as its separate bytes: S-1-5-18 gives 5.
static PyObject *py_dom_sid_get_id_auth(PyObject *self, void *)
{
    const struct dom_sid *sid = own_record<struct dom_sid>(self);
    if (sid == NULL) {
        return NULL;
    }
    return PyLong_FromUnsignedLongLong(dom_sid_id_auth(sid));
}
static int py_dom_sid_set_id_auth(PyObject *self, PyObject *value, void *)
{
    // Python calls a setter with NULL for del obj.attr. Each setter written out in this file tests
    // that first, as the later checks would dereference value.
    if (value == NULL) {
        return refuse_delete(py_dom_sid_id_auth_row);
    }
    struct dom_sid *sid = own_record<struct dom_sid>(self);
    if (sid == NULL) {
        return -1;
    }
    unsigned long long v = 0;
    // to_unsigned takes the upper limit, so a value above SID_MAX_ID_AUTH is refused with an
    // exception before the SID is changed.
    if (pyfield::to_unsigned(value, SID_MAX_ID_AUTH, &v) < 0) {
        return -1;
    }
    dom_sid_set_id_auth(sid, v);
    return 0;
}

PY_SECURITY_ROW(dom_sid, dom_sid, sub_auths, NULL);
// Returns a new list of ints, a snapshot: changing the list does not change the SID, it has to be
// assigned back. The length comes from num_auths, which has no attribute of its own.
static PyObject *py_dom_sid_get_sub_auths(PyObject *self, void *)
{
    const struct dom_sid *sid = own_record<struct dom_sid>(self);
    if (sid == NULL) {
        return NULL;
    }
    // The same bound as in the hash: a count beyond the array must not lead to reads past its end.
    unsigned n = sid->num_auths <= SID_MAX_SUB_AUTHORITIES
                     ? sid->num_auths
                     : SID_MAX_SUB_AUTHORITIES;
    PyObject *list = PyList_New(n);
    if (list == NULL) {
        return NULL;
    }
    for (unsigned i = 0; i < n; i++) {
        PyObject *item = PyLong_FromUnsignedLong(sid->sub_auths[i]);
        if (item == NULL) {
            // The list may still have empty slots here; releasing it copes with those and drops
            // the items stored so far.
            Py_DECREF(list);
            return NULL;
        }
        // SET_ITEM takes over the reference to item, so there is no DECREF in the loop.
        PyList_SET_ITEM(list, i, item);
    }
    return list;
}
/* All or nothing: the list is checked whole before the SID changes. */
static int py_dom_sid_set_sub_auths(PyObject *self, PyObject *value, void *)
{
    const Row &row = py_dom_sid_sub_auths_row;
    if (value == NULL) {
        return refuse_delete(row);
    }
    struct dom_sid *sid = own_record<struct dom_sid>(self);
    if (sid == NULL) {
        return -1;
    }
    if (!PyList_Check(value)) {
        return refuse_type(row.type_check, "list", "value", value);
    }
    Py_ssize_t n = PyList_GET_SIZE(value);
    // Refused before the loop because subs has exactly SID_MAX_SUB_AUTHORITIES slots; the same
    // limit lets n fit the count byte.
    if (n > SID_MAX_SUB_AUTHORITIES) {
        PyErr_Format(PyExc_TypeError,
                     "Expected list of type %s, length at most %d, got %zd",
                     Py_TYPE(value)->tp_name, SID_MAX_SUB_AUTHORITIES, n);
        return -1;
    }
    uint32_t subs[SID_MAX_SUB_AUTHORITIES] = {};
    for (Py_ssize_t i = 0; i < n; i++) {
        unsigned long long v = 0;
        if (pyfield::to_unsigned(PyList_GET_ITEM(value, i), UINT32_MAX, &v) <
            0) {
            return -1;
        }
        subs[i] = (uint32_t)v;
    }
    // Count and values change together, after the last item has passed. The whole array is copied,
    // so slots past n become zero: [32, 544] gives num_auths 2, then 32, 544 and zeros, with
    // nothing left of a longer former list.
    sid->num_auths = (uint8_t)n;
    memcpy(sid->sub_auths, subs, sizeof subs);
    return 0;
}

static PyGetSetDef py_dom_sid_getsetters[] = {
    PY_GETSET(dom_sid, revision, "uint8"),
    PY_GETSET(dom_sid, id_auth, "uint48"),
    PY_GETSET(dom_sid, sub_auths, "uint32"),
    {NULL, NULL, NULL, NULL, NULL},
};

/* =====================================================================
 * ace
 * ===================================================================== */

static constexpr char security_ace_name[] = "struct security_ace";

namespace pysecurity {

/// A GUID of an object ACE: a str, or None while its flag bit is clear.
template <auto M, uint32_t bit, const Row &row> struct Guid {
    // The flag bit decides, not the stored bytes: with the bit clear the result is None even if
    // the GUID field is not zero. Writing object_flags directly can therefore hide or reveal a
    // GUID.
    static PyObject *get(PyObject *self, void *)
    {
        auto *ace = own_record<struct security_ace>(self);
        if (ace == NULL) {
            return NULL;
        }
        if (!(ace->object_flags & bit)) {
            Py_RETURN_NONE;
        }
        // The extra byte is room for the terminator; the Python string takes just the GUID_STR_LEN
        // characters.
        char text[GUID_STR_LEN + 1];
        guid_string(&(ace->*M), text);
        return PyUnicode_FromStringAndSize(text, GUID_STR_LEN);
    }

    // Keeps the flag bit and the GUID in step: a string stores the GUID and sets the bit, None
    // stores a zero GUID and clears it. Parsing goes into a local, so a refused value changes
    // neither. The ACE's type field is not touched.
    static int set(PyObject *self, PyObject *value, void *)
    {
        if (value == NULL) {
            return refuse_delete(row);
        }
        auto *ace = own_record<struct security_ace>(self);
        if (ace == NULL) {
            return -1;
        }
        struct GUID g = {};
        if (value != Py_None) {
            if (!PyUnicode_Check(value)) {
                PyErr_Format(PyExc_TypeError,
                             "Expected a GUID string or None, got %s",
                             Py_TYPE(value)->tp_name);
                return -1;
            }
            Py_ssize_t n;
            const char *s = PyUnicode_AsUTF8AndSize(value, &n);
            if (s == NULL) {
                return -1;
            }
            if (!guid_parse(s, (size_t)n, &g)) {
                PyErr_Format(PyExc_ValueError,
                             "Expected a GUID "
                             "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx, got %R",
                             value);
                return -1;
            }
            ace->object_flags |= bit;
        } else {
            // Only this GUID's bit is cleared, so the other GUID and its bit stay as they are.
            ace->object_flags &= ~bit;
        }
        ace->*M = g;
        return 0;
    }
};

/// The trustee, held by value in the ACE.
template <const Row &row> struct Trustee {
    static PyObject *get(PyObject *self, void *)
    {
        auto *ace = own_record<struct security_ace>(self);
        if (ace == NULL) {
            return NULL;
        }
        // The view holds the ACE's memory context but points at the SID inside the ACE, so writing
        // to the view's attributes changes the ACE. Its pointer is not an allocation of its own,
        // which is how Part::set recognises such a SID and copies it.
        return pymemtree_reference_ex(&dom_sid_Type, context_of(self),
                                      &ace->trustee);
    }

    static int set(PyObject *self, PyObject *value, void *)
    {
        if (value == NULL) {
            return refuse_delete(row);
        }
        auto *ace = own_record<struct security_ace>(self);
        if (ace == NULL) {
            return -1;
        }
        if (!is_record(value, &dom_sid_Type)) {
            return refuse_type(row.type_check, dom_sid_Type.tp_name, "value",
                               value);
        }
        // A struct copy: later changes to the assigned SID object do not reach the ACE. Views of
        // the trustee taken earlier see the new value, since the address stays the same.
        ace->trustee = *sid_of(value);
        return 0;
    }
};

/// Body bytes: a private copy in the object's memory context.
template <const Row &row> struct Body {
    static PyObject *get(PyObject *self, void *)
    {
        auto *ace = own_record<struct security_ace>(self);
        if (ace == NULL) {
            return NULL;
        }
        const DATA_BLOB &b = ace->body;
        // No bytes are stored as a NULL pointer, which is read back as b"" and not as None.
        if (b.data == NULL) {
            return PyBytes_FromStringAndSize("", 0);
        }
        return PyBytes_FromStringAndSize(reinterpret_cast<char *>(b.data),
                                         (Py_ssize_t)b.length);
    }

    // The new blob is built in a local and stored last, so a wrong type or a failed allocation
    // leaves the old body in place.
    static int set(PyObject *self, PyObject *value, void *)
    {
        if (value == NULL) {
            return refuse_delete(row);
        }
        auto *ace = own_record<struct security_ace>(self);
        if (ace == NULL) {
            return -1;
        }
        if (!PyBytes_Check(value)) {
            PyErr_Format(PyExc_TypeError, "Expected bytes for '%s', got %s",
                         row.name, Py_TYPE(value)->tp_name);
            return -1;
        }
        DATA_BLOB b = {NULL, (size_t)PyBytes_GET_SIZE(value)};
        // Empty bytes allocate nothing: the body becomes {NULL, 0}, the same state as in a new
        // ACE.
        if (b.length != 0) {
            b.data = static_cast<uint8_t *>(memtree_named_const(
                context_of(self), b.length, "DATA_BLOB: " PY_SECURITY_LOC(
                                                ace, body)));
            if (b.data == NULL) {
                PyErr_NoMemory();
                return -1;
            }
            memcpy(b.data, PyBytes_AS_STRING(value), b.length);
        }
        // The former bytes are not freed here, because ACE structs copied by the acl.aces setter
        // share the data pointer and may still use them.
        ace->body = b;
        return 0;
    }
};

} // namespace pysecurity

PY_INTEGER(security_ace, type);
PY_INTEGER(security_ace, flags);
PY_INTEGER(security_ace, access_mask);
PY_INTEGER(security_ace, object_flags);
// The row has to come before its accessors, since they take it as a template argument; being
// static constexpr gives it the linkage and constant address this requires. The same pairing
// repeats for the fields below.
PY_SECURITY_ROW(security_ace, ace, object_type, NULL);
PY_ACCESSORS(security_ace, object_type,
             pysecurity::Guid<&security_ace::object_type,
                              ACE_OBJECT_TYPE_PRESENT,
                              py_security_ace_object_type_row>);
PY_SECURITY_ROW(security_ace, ace, inherited_object_type, NULL);
PY_ACCESSORS(security_ace, inherited_object_type,
             pysecurity::Guid<&security_ace::inherited_object_type,
                              ACE_INHERITED_OBJECT_TYPE_PRESENT,
                              py_security_ace_inherited_object_type_row>);
// The last argument names the type the field holds. The GUID and body rows pass NULL there, as
// their values are plain str and bytes objects.
PY_SECURITY_ROW(security_ace, ace, trustee, &dom_sid_Type_ref);
PY_ACCESSORS(security_ace, trustee,
             pysecurity::Trustee<py_security_ace_trustee_row>);
PY_SECURITY_ROW(security_ace, ace, body, NULL);
PY_ACCESSORS(security_ace, body, pysecurity::Body<py_security_ace_body_row>);

static PyGetSetDef py_security_ace_getsetters[] = {
    PY_GETSET(security_ace, type, "uint8"),
    PY_GETSET(security_ace, flags, "uint8"),
    PY_GETSET(security_ace, access_mask, "uint32"),
    PY_GETSET(security_ace, object_flags, "uint32"),
    PY_GETSET(security_ace, object_type, "GUID"),
    PY_GETSET(security_ace, inherited_object_type, "GUID"),
    PY_GETSET(security_ace, trustee, "dom_sid"),
    PY_GETSET(security_ace, body, "DATA_BLOB"),
    {NULL, NULL, NULL, NULL, NULL},
};

/* =====================================================================
 * acl
 * ===================================================================== */

static constexpr char security_acl_name[] = SECURITY_ACL_NAME;

PY_INTEGER(security_acl, revision);

PY_SECURITY_ROW(security_acl, acl, aces, &security_ace_Type_ref);

/* Views into the array: each keeps the whole array alive. */
static PyObject *py_security_acl_get_aces(PyObject *self, void *)
{
    const struct security_acl *acl = own_record<struct security_acl>(self);
    if (acl == NULL) {
        return NULL;
    }
    // The list is new on each read, but its items point into the ACL's array: acl.aces[0].flags =
    // 1 changes the ACL, while acl.aces.append(x) changes only the temporary list. Views taken
    // before a new list is assigned go on showing the old array.
    return pyfield::view_list<struct security_ace>(
        &security_ace_Type, [acl](struct security_ace **aces, size_t *n) {
            *aces = acl->aces;
            *n = security_acl_count(acl);
        });
}

/* All or nothing: a refused list leaves the ACL as it was. */
static int py_security_acl_set_aces(PyObject *self, PyObject *value, void *)
{
    const Row &row = py_security_acl_aces_row;
    if (value == NULL) {
        return refuse_delete(row);
    }
    struct security_acl *acl = own_record<struct security_acl>(self);
    if (acl == NULL) {
        return -1;
    }
    if (!PyList_Check(value)) {
        return refuse_type(row.type_check, "list", "value", value);
    }
    Py_ssize_t n = PyList_GET_SIZE(value);
    // The whole list is checked before anything is allocated. The copying loop further down relies
    // on this when it casts each item's record without testing it again.
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *item = PyList_GET_ITEM(value, i);
        if (!is_record(item, &security_ace_Type)) {
            PyErr_Format(PyExc_TypeError,
                         "%s: Expected type '%s' for 'value[%zd]' of type '%s'",
                         row.type_check, security_ace_Type.tp_name, i,
                         Py_TYPE(item)->tp_name);
            return -1;
        }
    }
    // num_aces has 32 bits, so a longer list would be cut short by the cast at the end.
    if ((size_t)n > UINT32_MAX) {
        PyErr_SetString(PyExc_OverflowError, "too many ACEs");
        return -1;
    }
    void *ctx = context_of(self);
    struct security_ace *aces = NULL;
    // An empty list allocates nothing and is stored as a NULL array with count 0; the copying loop
    // then does not run.
    if (n != 0) {
        aces = static_cast<struct security_ace *>(memtree_array(
            ctx, sizeof(struct security_ace), (size_t)n, SECURITY_ACES_NAME));
        if (aces == NULL) {
            PyErr_NoMemory();
            return -1;
        }
    }
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *item = PyList_GET_ITEM(value, i);
        // The struct copy below shares the body pointer with the item, whose bytes live in the
        // item's memory context. The reference hangs that context on the new array, so the bytes
        // live as long as the array does, even after the Python item is gone.
        if (memtree_reference(aces, pymemtree_get_mem_ctx(item),
                              row.ref_label) == NULL) {
            // Freeing the new array also drops the references already hung on it. The ACL still
            // has its old array at this point.
            memtree_free(aces, SECURITY_LOC);
            PyErr_NoMemory();
            return -1;
        }
        aces[i] = *static_cast<const struct security_ace *>(
            pymemtree_get_ptr(item));
    }
    // The old array is released only after the copy, because the assigned list may hold views into
    // it, as in acl.aces = acl.aces[1:]. Unlinking removes just this ACL's hold, so views that are
    // still alive keep their array.
    if (acl->aces != NULL) {
        memtree_unlink(ctx, acl->aces);
    }
    acl->aces = aces;
    acl->num_aces = (uint32_t)n;
    return 0;
}

static PyGetSetDef py_security_acl_getsetters[] = {
    PY_GETSET(security_acl, revision, "uint8"),
    PY_GETSET(security_acl, aces, "security_ace"),
    {NULL, NULL, NULL, NULL, NULL},
};

/* =====================================================================
 * descriptor
 * ===================================================================== */

namespace pysecurity {

/*
 * A part of the descriptor: NULL or a record that is an allocation of its
 * own named `name`.  The binding's pointer rule (release the old part,
 * then check, then adopt by reference), except that a value which is not
 * such an allocation is copied when `copyable` (a SID in an ACE), else
 * refused.
 */
template <auto M, const char *name, bool copyable, const Row &row>
struct Part {
    using P = typename pyfield::member_traits<decltype(M)>::type;
    using T = std::remove_pointer_t<P>;
    using R = pyfield::record_of_member<M>;

    // The pointed record is passed both as the context to hold and as the record to show. The view
    // thus keeps the part alive by itself, even if the descriptor later gets another part, and its
    // pointer equals its context, so assigning it to a second descriptor adopts it without a copy.
    static PyObject *get(PyObject *self, void *)
    {
        if (pyfield::check_record<R>(self) < 0) {
            return NULL;
        }
        void *p = field<M>(self);
        if (p == NULL) {
            Py_RETURN_NONE;
        }
        return pymemtree_reference_ex(*row.type, p, p);
    }

    // The order matters to callers: the old part is released before the new value is checked, so
    // after a TypeError or a failed allocation the field is None, not its former value. None as
    // the value stops after the release. The descriptor's control word is not changed by assigning
    // a part.
    static int set(PyObject *self, PyObject *value, void *)
    {
        if (value == NULL) {
            return refuse_delete(row);
        }
        if (pyfield::check_record<R>(self) < 0) {
            return -1;
        }
        void *ctx = context_of(self);
        if (field<M>(self) != NULL) {
            // Only this descriptor's hold is dropped. In sd.dacl = sd.dacl the value is a view
            // with a hold of its own, so the record is still there when it is adopted again below.
            memtree_unlink(ctx, field<M>(self));
        }
        field<M>(self) = NULL;
        if (value == Py_None) {
            return 0;
        }
        if (!is_record(value, *row.type)) {
            return refuse_type(row.type_check, (*row.type)->tp_name, "value",
                               value);
        }
        auto *p = static_cast<T *>(pymemtree_get_ptr(value));
        void *value_ctx = pymemtree_get_mem_ctx(value);
        // Adoption needs a record that is an allocation of its own: pointer and context must be
        // the same address, and the allocation must carry the expected name and size. A
        // dom_sid('S-1-5-18') passes; ace.trustee fails the first test, as its pointer lies inside
        // the ACE.
        if (p == value_ctx &&
            ndr_check_record_class(p, name, sizeof(T)) == NDR_ERR_SUCCESS) {
            // The reference is taken before the pointer is stored, so the field does not point at
            // a record the descriptor has no hold on. Record and value are shared from here on: a
            // change made through either object shows in both.
            if (memtree_reference(ctx, value_ctx, row.ref_label) == NULL) {
                PyErr_NoMemory();
                return -1;
            }
            field<M>(self) = p;
            return 0;
        }
        // A SID is complete in its struct, so a plain copy is enough, and later changes to the
        // source do not reach it. An ACL also has a pointer to an array held by its own context,
        // which a struct copy would share without holding; hence it is refused.
        if constexpr (copyable) {
            // The copy is made under the same class name, so that it passes the adoption test
            // itself when it is read and assigned elsewhere.
            auto *copy = static_cast<T *>(memtree_zero(ctx, sizeof(T), name));
            if (copy == NULL) {
                PyErr_NoMemory();
                return -1;
            }
            *copy = *p;
            field<M>(self) = copy;
            return 0;
        } else {
            PyErr_Format(PyExc_TypeError,
                         "%s: Expected an object that owns its record or "
                         "views a whole record, got a view inside another "
                         "record",
                         row.type_check);
            return -1;
        }
    }
};

} // namespace pysecurity

// Template arguments cannot be string literals, so the names that Part and py_record_new take are
// arrays with static storage.
static constexpr char dom_sid_name[] = DOM_SID_NAME;
static constexpr char security_descriptor_name[] = "struct security_descriptor";

PY_INTEGER(security_descriptor, revision);
PY_INTEGER(security_descriptor, sbz1);
PY_INTEGER(security_descriptor, type);

// Defines the row and the accessors of one part. PY_PART(owner_sid, dom_sid_name, true,
// dom_sid_Type) makes py_security_descriptor_owner_sid_row with &dom_sid_Type_ref as its type,
// then the Part accessors that use it. copyable states what happens to a value that is not an
// allocation of its own.
#define PY_PART(f, name, copyable, T)                                         \
    PY_SECURITY_ROW(security_descriptor, descriptor, f, &T##_ref);            \
    PY_ACCESSORS(security_descriptor, f,                                      \
                 pysecurity::Part<&security_descriptor::f, name, copyable,    \
                                  py_security_descriptor_##f##_row>)

PY_PART(owner_sid, dom_sid_name, true, dom_sid_Type);
PY_PART(group_sid, dom_sid_name, true, dom_sid_Type);
// The two lists pass false: a view inside another record is refused instead of copied.
PY_PART(sacl, security_acl_name, false, security_acl_Type);
PY_PART(dacl, security_acl_name, false, security_acl_Type);

static PyGetSetDef py_security_descriptor_getsetters[] = {
    PY_GETSET(security_descriptor, revision, "uint8"),
    PY_GETSET(security_descriptor, sbz1, "uint8"),
    PY_GETSET(security_descriptor, type, "security_descriptor_type"),
    PY_GETSET(security_descriptor, owner_sid, "dom_sid"),
    PY_GETSET(security_descriptor, group_sid, "dom_sid"),
    PY_GETSET(security_descriptor, sacl, "security_acl"),
    PY_GETSET(security_descriptor, dacl, "security_acl"),
    {NULL, NULL, NULL, NULL, NULL},
};

/* ---------------------------------------------------------------------
 * Descriptor methods
 * ------------------------------------------------------------------- */

static PyObject *py_security_descriptor_ndr_pack(PyObject *self, PyObject *)
{
    struct security_descriptor *sd =
        own_record<struct security_descriptor>(self);
    if (sd == NULL) {
        return NULL;
    }
    // The encoder's allocations go into a temporary context, so one free on each way out releases
    // them, whether or not the encoding succeeded.
    void *tmp = memtree_new(context_of(self), "memtree_new: " SECURITY_LOC);
    if (tmp == NULL) {
        return raise_ndr_error(NDR_ERR_ALLOC);
    }
    DATA_BLOB blob;
    enum ndr_err_code err = ndr_push_struct_blob(
        &blob, tmp, sd, security_descriptor_push_selfrel);
    if (err != NDR_ERR_SUCCESS) {
        memtree_free(tmp, SECURITY_LOC);
        return raise_ndr_error(err);
    }
    // The bytes object takes its own copy of the blob, which is why the context can be freed right
    // after, also when creating the object failed.
    PyObject *bytes = PyBytes_FromStringAndSize(
        reinterpret_cast<const char *>(blob.data), (Py_ssize_t)blob.length);
    memtree_free(tmp, SECURITY_LOC);
    return bytes;
}

/*
 * Decodes into a fresh record and replaces the parts only on success, so
 * that a refused input leaves the descriptor as it was; the parts it
 * replaces are released.
 */
static PyObject *py_security_descriptor_ndr_unpack(PyObject *self,
                                                   PyObject *args,
                                                   PyObject *kwargs)
{
    struct security_descriptor *sd =
        own_record<struct security_descriptor>(self);
    if (sd == NULL) {
        return NULL;
    }
    pyfield::UnpackArgs a;
    if (a.parse(args, kwargs) < 0) {
        return NULL;
    }
    // The parts are decoded straight into the descriptor's own context, where its other parts are
    // held, so on success copying the struct is all it takes to install them.
    void *ctx = context_of(self);
    const DATA_BLOB blob = a.blob();
    struct security_descriptor fresh = {};
    // allow selects how bytes after the descriptor are treated: ndr_pull_struct_blob accepts them,
    // ndr_pull_struct_blob_all reports them as an error.
    enum ndr_err_code err =
        a.allow ? ndr_pull_struct_blob(&blob, ctx, &fresh,
                                       security_descriptor_pull_selfrel)
                : ndr_pull_struct_blob_all(&blob, ctx, &fresh,
                                           security_descriptor_pull_selfrel);
    if (err != NDR_ERR_SUCCESS) {
        /* Bytes left over are found after a complete decode. */
        ndr_pull_discard(fresh.owner_sid);
        // Without these calls the decoded parts would stay in the descriptor's context,
        // unreachable, until the descriptor itself is freed.
        ndr_pull_discard(fresh.group_sid);
        ndr_pull_discard(fresh.sacl);
        ndr_pull_discard(fresh.dacl);
        return raise_ndr_error(err);
    }
    // The old pointers are saved before the struct copy overwrites them and released after it, so
    // the descriptor does not point at a released part at any time.
    void *old[] = {sd->owner_sid, sd->group_sid, sd->sacl, sd->dacl};
    *sd = fresh;
    for (void *p : old) {
        if (p != NULL) {
            // Unlinking takes away this descriptor's hold only: a part that Python views or other
            // descriptors still hold goes on living with them.
            memtree_unlink(ctx, p);
        }
    }
    Py_RETURN_NONE;
}

// Hands the text back as a str and writes nothing itself. The C string is allocated in the
// descriptor's context and freed as soon as Python has its copy.
static PyObject *py_security_descriptor_ndr_print(PyObject *self, PyObject *)
{
    struct security_descriptor *sd =
        own_record<struct security_descriptor>(self);
    if (sd == NULL) {
        return NULL;
    }
    char *text = ndr_print_struct_string(context_of(self),
                                         security_descriptor_print,
                                         "security_descriptor", sd);
    if (text == NULL) {
        return PyErr_NoMemory();
    }
    PyObject *str = PyUnicode_FromString(text);
    memtree_free(text, SECURITY_LOC);
    return str;
}

/* The domain_sid argument: NULL for None, else the SID; -1 on error. */
static int domain_sid_arg(PyObject *arg, const struct dom_sid **out)
{
    *out = NULL;
    // The argument is optional for both callers: leaving it out and passing None both give NULL,
    // which means no domain.
    if (arg == NULL || arg == Py_None) {
        return 0;
    }
    // On success the SID is borrowed from arg, not copied. It stays valid for the call, because
    // the caller's argument tuple or dict holds arg.
    if (!is_record(arg, &dom_sid_Type)) {
        return refuse_type("security:domain_sid", dom_sid_Type.tp_name,
                           "domain_sid", arg);
    }
    *out = sid_of(arg);
    return 0;
}

static PyObject *py_security_descriptor_from_sddl(PyObject *cls,
                                                  PyObject *args,
                                                  PyObject *kwargs)
{
    static const char *kwnames[] = {"text", "domain_sid", NULL};
    PyObject *text, *domain_arg = NULL;
    // The U format accepts only str objects, so text needs no type check afterwards; domain_arg
    // stays NULL when it is not given.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "U|O:from_sddl",
                                     const_cast<char **>(kwnames), &text,
                                     &domain_arg)) {
        return NULL;
    }
    const struct dom_sid *domain;
    if (domain_sid_arg(domain_arg, &domain) < 0) {
        return NULL;
    }
    Py_ssize_t n;
    const char *s = PyUnicode_AsUTF8AndSize(text, &n);
    if (s == NULL) {
        return NULL;
    }
    struct security_descriptor *sd = NULL;
    struct text_error err;
    // The descriptor is built without a parent context, so that the Python object can take it over
    // at the end. Syntax errors become ValueError, and any other failure status is reported as out
    // of memory.
    switch (sddl_parse(NULL, s, (size_t)n, domain, &sd, &err)) {
    case SDDL_OK:
        break;
    case SDDL_SYNTAX:
        /* Parsing stops at the first byte outside ASCII at the latest, so
         * the byte position is the character position. */
        PyErr_Format(PyExc_ValueError,
                     "bad SDDL at position %zu: expected %s", err.position,
                     err.expected);
        return NULL;
    default:
        return PyErr_NoMemory();
    }
    // cls is the class the method was called on, so a subclass of descriptor gets an instance of
    // itself. Neither __new__ nor __init__ runs on this path.
    return pymemtree_steal(reinterpret_cast<PyTypeObject *>(cls), sd);
}

static PyObject *py_security_descriptor_as_sddl(PyObject *self,
                                                PyObject *args,
                                                PyObject *kwargs)
{
    struct security_descriptor *sd =
        own_record<struct security_descriptor>(self);
    if (sd == NULL) {
        return NULL;
    }
    static const char *kwnames[] = {"domain_sid", NULL};
    PyObject *domain_arg = NULL;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:as_sddl",
                                     const_cast<char **>(kwnames),
                                     &domain_arg)) {
        return NULL;
    }
    const struct dom_sid *domain;
    if (domain_sid_arg(domain_arg, &domain) < 0) {
        return NULL;
    }
    struct sddl_format_error err;
    // The text has no parent context and must be freed here by hand. A NULL result is explained by
    // err: either memory ran out, or an ACE has no SDDL form, and then err names the list, the
    // entry and the reason.
    char *text = sddl_format(NULL, sd, domain, &err);
    if (text == NULL) {
        if (err.no_memory) {
            return PyErr_NoMemory();
        }
        PyErr_Format(PyExc_ValueError,
                     "ACE %zu of the %s cannot be written in SDDL: %s",
                     err.ace, err.acl, err.reason);
        return NULL;
    }
    PyObject *str = PyUnicode_FromString(text);
    memtree_free(text, SECURITY_LOC);
    return str;
}

// Methods with keywords take three parameters, while PyCFunction is declared with two. The
// METH_KEYWORDS flag makes Python call them with the right signature; the cast by way of void
// (*)(void) keeps compilers from warning about the mismatch. from_sddl is METH_CLASS and so gets
// the class as its first argument.
static PyMethodDef py_security_descriptor_methods[] = {
    {"__ndr_pack__", py_security_descriptor_ndr_pack, METH_NOARGS,
     "S.ndr_pack(object) -> blob\nNDR pack: the self-relative form"},
    {"__ndr_unpack__",
     reinterpret_cast<PyCFunction>(
         reinterpret_cast<void (*)(void)>(py_security_descriptor_ndr_unpack)),
     METH_VARARGS | METH_KEYWORDS,
     "S.ndr_unpack(class, blob, allow_remaining=False) -> None\n"
     "NDR unpack: the self-relative form"},
    {"__ndr_print__", py_security_descriptor_ndr_print, METH_NOARGS,
     "S.ndr_print(object) -> None\nNDR print"},
    {"from_sddl",
     reinterpret_cast<PyCFunction>(
         reinterpret_cast<void (*)(void)>(py_security_descriptor_from_sddl)),
     METH_VARARGS | METH_KEYWORDS | METH_CLASS,
     "descriptor.from_sddl(text, domain_sid=None) -> descriptor\n"
     "The descriptor an SDDL text describes; domain_sid (a dom_sid) "
     "resolves the domain-relative aliases."},
    {"as_sddl",
     reinterpret_cast<PyCFunction>(
         reinterpret_cast<void (*)(void)>(py_security_descriptor_as_sddl)),
     METH_VARARGS | METH_KEYWORDS,
     "S.as_sddl(domain_sid=None) -> str\n"
     "The SDDL text; with domain_sid, SIDs of that domain are written as "
     "their aliases."},
    {NULL, NULL, 0, NULL},
};

/* ---------------------------------------------------------------------
 * Content equality of ACEs, ACLs and descriptors
 * ------------------------------------------------------------------- */

template <class T, PyTypeObject *type,
          bool (*equal)(const T *, const T *)>
static PyObject *py_content_richcompare(PyObject *a, PyObject *b, int op)
{
    // is_record has to approve b before record_of(b) is cast below. Ordering operators and foreign
    // operands give NotImplemented, as for dom_sid; subclasses of the type compare like the type
    // itself.
    if ((op != Py_EQ && op != Py_NE) || !is_record(b, type)) {
        Py_RETURN_NOTIMPLEMENTED;
    }
    // The left operand is checked separately: if it holds a record of another type, the comparison
    // raises TypeError instead of returning False.
    const T *record = own_record<T>(a);
    if (record == NULL) {
        return NULL;
    }
    bool eq = equal(record, static_cast<const T *>(record_of(b)));
    return PyBool_FromLong(op == Py_EQ ? eq : !eq);
}

/* =====================================================================
 * Type objects
 * ===================================================================== */

namespace {
// Not usable as it stands: PyInit_security fills in tp_base and tp_basicsize and then calls
// PyType_Ready. The same holds for the three types below.
PyTypeObject dom_sid_Type = {
    .ob_base = PyVarObject_HEAD_INIT(NULL, 0)
    .tp_name = "varnel.dcerpc.security.dom_sid",
    .tp_repr = py_dom_sid_repr,
    .tp_hash = py_dom_sid_hash,
    .tp_str = py_dom_sid_str,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = "dom_sid(text=None): a security identifier.\n\n"
              "Built from and shown as its text, S-1-5-21-...; with no text "
              "the null SID S-0-0 (every field zero).  Compared and hashed "
              "by value.",
    .tp_richcompare = py_dom_sid_richcompare,
    .tp_getset = py_dom_sid_getsetters,
    .tp_new = py_dom_sid_new,
};

// Equality follows the content, and hashing is refused, so an ace cannot be a dict key or a member
// of a set. acl and descriptor do the same; only dom_sid can be hashed.
PyTypeObject security_ace_Type = {
    .ob_base = PyVarObject_HEAD_INIT(NULL, 0)
    .tp_name = "varnel.dcerpc.security.ace",
    .tp_hash = PyObject_HashNotImplemented,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = "An access control entry.\n\n"
              "The types the module models hold access_mask, trustee and "
              "(object types) object_flags with the GUIDs; body holds what "
              "follows the trustee, or, for other types, everything after "
              "the ACE header.  Compared by content.",
    .tp_richcompare = py_content_richcompare<struct security_ace,
                                             &security_ace_Type,
                                             security_ace_equal>,
    .tp_getset = py_security_ace_getsetters,
    .tp_new = py_record_new<struct security_ace, security_ace_name>,
};

// aces and revision are the only attributes; the entry count is not exposed, as the aces setter
// maintains it.
PyTypeObject security_acl_Type = {
    .ob_base = PyVarObject_HEAD_INIT(NULL, 0)
    .tp_name = "varnel.dcerpc.security.acl",
    .tp_hash = PyObject_HashNotImplemented,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = "An access control list: revision and aces.  Compared by "
              "content.",
    .tp_richcompare = py_content_richcompare<struct security_acl,
                                             &security_acl_Type,
                                             security_acl_equal>,
    .tp_getset = py_security_acl_getsetters,
    .tp_new = py_record_new<struct security_acl, security_acl_name>,
};

// tp_new gives an empty descriptor with its four parts NULL, which read as None. Filled
// descriptors come from from_sddl, from __ndr_unpack__ or from setting the attributes.
PyTypeObject security_descriptor_Type = {
    .ob_base = PyVarObject_HEAD_INIT(NULL, 0)
    .tp_name = "varnel.dcerpc.security.descriptor",
    .tp_hash = PyObject_HashNotImplemented,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = "A security descriptor: revision, control word, owner, group "
              "and access control lists.  Compared by content.",
    .tp_richcompare = py_content_richcompare<struct security_descriptor,
                                             &security_descriptor_Type,
                                             security_descriptor_equal>,
    .tp_methods = py_security_descriptor_methods,
    .tp_getset = py_security_descriptor_getsetters,
    .tp_new = py_record_new<struct security_descriptor,
                            security_descriptor_name>,
};
} // namespace

/* =====================================================================
 * Module
 * ===================================================================== */

static struct PyModuleDef security_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "varnel.dcerpc.security",
    .m_doc = "Security descriptors: SIDs, ACEs, ACLs and descriptors, their "
             "self-relative form and SDDL.",
    .m_size = -1,
};

PyMODINIT_FUNC PyInit_security(void)
{
    // The reference can be dropped at once, since sys.modules keeps the imported module loaded.
    // pymemtree_import must succeed before the base type is asked for below.
    PyObject *memtree = PyImport_ImportModule("memtree");
    if (memtree == NULL) {
        return NULL;
    }
    Py_DECREF(memtree);
    if (pymemtree_import() < 0) {
        return NULL;
    }
    static const struct {
        const char *name;
        PyTypeObject *type;
    } types[] = {
        {"dom_sid", &dom_sid_Type},
        {"ace", &security_ace_Type},
        {"acl", &security_acl_Type},
        {"descriptor", &security_descriptor_Type},
    };
    // The base type and its size belong to another module and are known only at run time, so they
    // cannot stand in the static initialisers. Both must be set before PyType_Ready, which works
    // out the inherited slots from them.
    for (const auto &t : types) {
        t.type->tp_base = pymemtree_BaseObject_type();
        t.type->tp_basicsize = pymemtree_BaseObject_size();
        if (PyType_Ready(t.type) < 0) {
            return NULL;
        }
    }
    PyObject *m = PyModule_Create(&security_module);
    if (m == NULL) {
        return NULL;
    }
    for (const auto &t : types) {
        // PyModule_AddObject takes over a reference only when it succeeds. The extra one is for
        // the module; on failure it is still ours and is dropped together with the module.
        Py_INCREF(t.type);
        if (PyModule_AddObject(m, t.name,
                               reinterpret_cast<PyObject *>(t.type)) < 0) {
            Py_DECREF(t.type);
            Py_DECREF(m);
            return NULL;
        }
    }
    /* The control bits of descriptor.type, under the names the printer
     * gives them, so that callers name bits from the module itself. */
#define SEC_DESC_CONSTANT(bit) {#bit, bit}
    // The # operator takes its operand unexpanded, so the string is the constant's name while the
    // second use gives its value. A new control bit needs just one more line here.
    static const struct {
        const char *name;
        long value;
    } control_bits[] = {
        SEC_DESC_CONSTANT(SEC_DESC_OWNER_DEFAULTED),
        SEC_DESC_CONSTANT(SEC_DESC_GROUP_DEFAULTED),
        SEC_DESC_CONSTANT(SEC_DESC_DACL_PRESENT),
        SEC_DESC_CONSTANT(SEC_DESC_DACL_DEFAULTED),
        SEC_DESC_CONSTANT(SEC_DESC_SACL_PRESENT),
        SEC_DESC_CONSTANT(SEC_DESC_SACL_DEFAULTED),
        SEC_DESC_CONSTANT(SEC_DESC_DACL_TRUSTED),
        SEC_DESC_CONSTANT(SEC_DESC_SERVER_SECURITY),
        SEC_DESC_CONSTANT(SEC_DESC_DACL_AUTO_INHERIT_REQ),
        SEC_DESC_CONSTANT(SEC_DESC_SACL_AUTO_INHERIT_REQ),
        SEC_DESC_CONSTANT(SEC_DESC_DACL_AUTO_INHERITED),
        SEC_DESC_CONSTANT(SEC_DESC_SACL_AUTO_INHERITED),
        SEC_DESC_CONSTANT(SEC_DESC_DACL_PROTECTED),
        SEC_DESC_CONSTANT(SEC_DESC_SACL_PROTECTED),
        SEC_DESC_CONSTANT(SEC_DESC_RM_CONTROL_VALID),
        SEC_DESC_CONSTANT(SEC_DESC_SELF_RELATIVE),
    };
#undef SEC_DESC_CONSTANT
    for (const auto &c : control_bits) {
        // PyModule_AddIntConstant makes its own int object, so on failure only the module is left
        // to release.
        if (PyModule_AddIntConstant(m, c.name, c.value) < 0) {
            Py_DECREF(m);
            return NULL;
        }
    }
    return m;
}
