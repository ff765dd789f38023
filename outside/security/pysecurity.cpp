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

#include "conditional.h"
#include "py_fields.h"
#include "py_ndr.h"
#include "sddl.h"
#include "security.h"
#include "security_semantics.h"
#include "security_types.h"

namespace {
// The type objects are declared ahead of the code because type checks, constructors and views name
// them, while their definitions near the end need the method and accessor tables built in between.
// The unnamed namespace gives declaration and definition internal linkage, so both must stay
// inside it.
extern PyTypeObject dom_sid_Type;
extern PyTypeObject security_ace_Type;
extern PyTypeObject security_acl_Type;
extern PyTypeObject security_descriptor_Type;
extern PyTypeObject token_Type;
extern PyTypeObject claim_Type;

// A field's row takes the address of a type pointer, not the type object itself, so each type that
// a row names has a constant pointer here. PY_PART builds the name by pasting: dom_sid_Type
// becomes dom_sid_Type_ref. A new part type therefore needs a pointer named after its type object
// with _ref added.
PyTypeObject *const dom_sid_Type_ref = &dom_sid_Type;
PyTypeObject *const security_ace_Type_ref = &security_ace_Type;
PyTypeObject *const security_acl_Type_ref = &security_acl_Type;
} // namespace

PY_RECORD_KIND(dom_sid, dom_sid_Type);
PY_RECORD(security_ace, security_ace_Type, SECURITY_ACE_NAME);
PY_RECORD(security_acl, security_acl_Type, SECURITY_ACL_NAME);
PY_RECORD(security_descriptor, security_descriptor_Type,
          SECURITY_DESCRIPTOR_NAME);

/// Whether `value` is a `type` object holding a record of that type.
static bool is_record(PyObject *value, PyTypeObject *type)
{
    // Both tests are needed. The first accepts the type and its Python subclasses, the second asks
    // the binding whether the object is of that record kind. Code that casts a record pointer with
    // sid_of or record_of runs this first, since those helpers make no check of their own.
    return PyObject_TypeCheck(value, type) && pymemtree_is_kind(value, type);
}

/// Location prefix of a field: the Python type's name and the field's.
#define PY_SECURITY_LOC(T, f) "security:" #T "." #f
// Passed to memtree_free when a text or array made by the C side is released, and used in the
// labels of the descriptor's pack and print methods.
#define SECURITY_LOC "outside/security/pysecurity.cpp"

using pyfield::context_of;
using pyfield::field;
using pyfield::own_record;
using pyfield::record_of;
using pyfield::record_to_set;
using pyfield::refuse_type;
using pyfield::Row;

/* =====================================================================
 * dom_sid
 * ===================================================================== */

/// The SID a str names: 0, 1 when it is no SID text (*err says where),
/// -1 with a Python error.
static int sid_from_str(PyObject *text, struct dom_sid *out,
                        struct text_error *err)
{
    // The caller must have checked that text is a str. The UTF-8 bytes belong to the str object,
    // so they are not freed here and stay valid as long as the str does. NULL means Python could
    // not encode the text, for example because of a lone surrogate, and an exception is already
    // set.
    Py_ssize_t n;
    const char *s = PyUnicode_AsUTF8AndSize(text, &n);
    if (s == NULL) {
        return -1;
    }
    // A parse failure returns 1 with no Python exception, so that each caller can word its own
    // message: parse_sid_text reports the bare position, while sid_arg puts the argument's name in
    // front. A caller that passed the 1 on unchanged would signal an error without an exception.
    return dom_sid_parse(s, (size_t)n, out, err) ? 0 : 1;
}

// Checks the type before sid_from_str, which expects a str, then turns its result 1 into a
// ValueError. After that just 0 and -1 are left, so the constructor can test for a negative value
// alone.
static int parse_sid_text(PyObject *text, struct dom_sid *out)
{
    if (!PyUnicode_Check(text)) {
        PyErr_Format(PyExc_TypeError, "Expected a SID string, got %s",
                     Py_TYPE(text)->tp_name);
        return -1;
    }
    struct text_error err;
    const int r = sid_from_str(text, out, &err);
    if (r == 1) {
        PyErr_Format(PyExc_ValueError, "bad SID at position %zu: expected %s",
                     err.position, err.expected);
        return -1;
    }
    return r;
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
    // The text is parsed into a local, so bad text returns before a record is allocated. An absent
    // text and None both leave the zeroed value in place. For 'S-1-1-0' the local ends with
    // revision 1, authority 1 and the single sub-authority 0, and is then copied into the new
    // record.
    struct dom_sid sid = {};
    if (text != NULL && text != Py_None && parse_sid_text(text, &sid) < 0) {
        return NULL;
    }
    auto *p = static_cast<struct dom_sid *>(
        memtree_zero(NULL, sizeof(struct dom_sid), DOM_SID_NAME));
    if (p != NULL) {
        *p = sid;
    }
    // The type passed in is used, not dom_sid_Type, so that calling a Python subclass gives an
    // instance of that subclass. The record is an allocation of its own named DOM_SID_NAME, which
    // is what lets a descriptor adopt this object as owner or group by reference.
    return pymemtree_steal(type, p);
}

// Makes no check: the object must have passed is_record, or be a value of a SID claim, which
// claim_value builds with new_sid_object.
static struct dom_sid *sid_of(PyObject *self)
{
    return static_cast<struct dom_sid *>(record_of(self));
}

/// The sub-authorities a SID holds: num_auths, never more than fit.
static unsigned held_auths(const struct dom_sid *sid)
{
    // The count is a byte stored apart from the array, so it can hold more than the array has room
    // for. Limiting it here keeps the hash loop and the sub_auths getter inside sub_auths: a
    // stored count of 200 is treated as SID_MAX_SUB_AUTHORITIES.
    return sid->num_auths <= SID_MAX_SUB_AUTHORITIES ? sid->num_auths
                                                     : SID_MAX_SUB_AUTHORITIES;
}

static PyObject *py_dom_sid_str(PyObject *self)
{
    // Methods and getters here reach their own record through own_record and return the error
    // value at once when it gives NULL. This relies on own_record having set a Python exception by
    // then. Records of other arguments are reached through is_record and record_of instead.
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
    // The format below reads the buffer up to its terminating NUL, so the length that
    // dom_sid_string returns is not needed here. The text holds no quote character, so it can
    // stand between quotes without escaping. The name comes from the object's own type and is the
    // dotted one, or a subclass's name.
    char text[DOM_SID_STR_SIZE];
    dom_sid_string(sid, text);
    return PyUnicode_FromFormat("%s('%s')", Py_TYPE(self)->tp_name, text);
}

static PyObject *py_dom_sid_richcompare(PyObject *a, PyObject *b, int op)
{
    // Only == and != are defined, and only against another SID record. For anything else
    // NotImplemented lets Python try the other operand and then fall back: == with a str ends as
    // False, and < raises TypeError.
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
    // The hash is computed from the current fields each time and is not stored. The fields can be
    // assigned, so a SID that serves as a dict key or set member must not be changed while it is
    // there, or lookups will no longer find it.
    const struct dom_sid *sid = own_record<struct dom_sid>(self);
    if (sid == NULL) {
        return -1;
    }
    Py_uhash_t h = 0x345678u;
    // Each step xors a field into the state and multiplies, so the order of the fields counts.
    // With revision 1 the first step gives (0x345678 ^ 1) * 1000003 = 3430009 * 1000003 =
    // 3430019290027. The arithmetic is unsigned, so overflow on later steps wraps instead of being
    // undefined.
    auto mix = [&h](uint64_t v) { h = (h ^ (Py_uhash_t)v) * 1000003u; };
    mix(sid->revision);
    mix(sid->num_auths);
    mix(dom_sid_id_auth(sid));
    const unsigned n = held_auths(sid);
    for (unsigned i = 0; i < n; i++) {
        mix(sid->sub_auths[i]);
    }
    // Python reserves -1 from a hash slot for an error, so a real hash of that value has to be
    // moved to another one; -2 is used. Returned as it is, it would make Python look for an
    // exception that was never set.
    Py_hash_t r = (Py_hash_t)h;
    return r == -1 ? -2 : r;
}

PY_INTEGER(dom_sid, revision);

PY_ROW(dom_sid, id_auth);
// The authority passes through dom_sid_id_auth here and dom_sid_set_id_auth in the setter, so
// Python sees one integer whatever the layout in the record. For S-1-5-18 it reads as 5.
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
    // After this call the setters use value without testing it for NULL, which is what Python
    // passes for a del statement. They depend on record_to_set having refused that case, with the
    // row supplying the field's texts for messages.
    struct dom_sid *sid =
        record_to_set<struct dom_sid>(self, value, py_dom_sid_id_auth_row);
    if (sid == NULL) {
        return -1;
    }
    unsigned long long v = 0;
    // The range is checked before the record is touched, so a value above SID_MAX_ID_AUTH leaves
    // the old authority in place.
    if (pyfield::to_unsigned(value, SID_MAX_ID_AUTH, &v) < 0) {
        return -1;
    }
    dom_sid_set_id_auth(sid, v);
    return 0;
}

// The row carries the field's message texts, and its name, py_dom_sid_sub_auths_row, is how the
// setter below reaches them. The location macro joins string literals: for this field type_check
// is "security:dom_sid.sub_auths".
PY_ROW(dom_sid, sub_auths, .type_check = PY_SECURITY_LOC(dom_sid, sub_auths),
       .empty_slot = "Cannot delete NDR object: struct object->sub_auths[i]");
static PyObject *py_dom_sid_get_sub_auths(PyObject *self, void *)
{
    // The result is a fresh Python list built from the C array. Appending to it or changing an
    // item does not reach the SID; a changed list has to be assigned back.
    const struct dom_sid *sid = own_record<struct dom_sid>(self);
    if (sid == NULL) {
        return NULL;
    }
    return pyfield::int_list(sid->sub_auths, held_auths(sid));
}
/* All or nothing: the list is checked whole before the SID changes. */
static int py_dom_sid_set_sub_auths(PyObject *self, PyObject *value, void *)
{
    const Row &row = py_dom_sid_sub_auths_row;
    struct dom_sid *sid = record_to_set<struct dom_sid>(self, value, row);
    if (sid == NULL) {
        return -1;
    }
    if (!PyList_Check(value)) {
        return refuse_type(row.type_check, "list", "value", value);
    }
    // The length is tested before the items are converted, because the local array below has
    // exactly SID_MAX_SUB_AUTHORITIES slots. The same limit makes the later narrowing of n to the
    // one-byte count lossless.
    Py_ssize_t n = PyList_GET_SIZE(value);
    if (n > SID_MAX_SUB_AUTHORITIES) {
        PyErr_Format(PyExc_TypeError,
                     "Expected list of type %s, length at most %d, got %zd",
                     Py_TYPE(value)->tp_name, SID_MAX_SUB_AUTHORITIES, n);
        return -1;
    }
    // The array starts zeroed and is copied back whole, so slots past the new count are cleared.
    // Assigning [21, 7] to a SID with five sub-authorities sets num_auths to 2, stores 21 and 7,
    // and leaves zeros where the other three stood.
    uint32_t subs[SID_MAX_SUB_AUTHORITIES] = {};
    if (pyfield::from_int_list(value, subs, static_cast<size_t>(n), row) < 0) {
        return -1;
    }
    sid->num_auths = (uint8_t)n;
    memcpy(sid->sub_auths, subs, sizeof subs);
    return 0;
}

// num_auths is not offered as an attribute. From Python it changes along with sub_auths, so the
// count and the list cannot be set apart from each other.
static PyGetSetDef py_dom_sid_getsetters[] = {
    PY_GETSET(dom_sid, revision, "uint8"),
    PY_GETSET(dom_sid, id_auth, "uint48"),
    PY_GETSET(dom_sid, sub_auths, "uint32"),
    {NULL, NULL, NULL, NULL, NULL},
};

/* =====================================================================
 * ace
 * ===================================================================== */


namespace pysecurity {

/// A GUID of an object ACE: a str, or None while its flag bit is clear.
template <auto M, uint32_t bit, const Row &row> struct Guid {
    // The flag bit decides, not the bytes of the GUID: with the bit clear the answer is None
    // whatever the member holds. Assigning object_flags directly therefore also changes what this
    // attribute shows, without touching the GUID.
    static PyObject *get(PyObject *self, void *)
    {
        auto *ace = own_record<struct security_ace>(self);
        if (ace == NULL) {
            return NULL;
        }
        if (!(ace->object_flags & bit)) {
            Py_RETURN_NONE;
        }
        // One byte more than the text is needed for the terminating NUL. The Python string is then
        // made from GUID_STR_LEN characters, without that NUL.
        char text[GUID_STR_LEN + 1];
        guid_string(&(ace->*M), text);
        return PyUnicode_FromStringAndSize(text, GUID_STR_LEN);
    }

    // Keeps the GUID and its flag bit in step. The text is parsed into a local first, so a wrong
    // type or malformed text returns before either the flag or the member has changed. The other
    // bits of object_flags are left alone in both branches.
    static int set(PyObject *self, PyObject *value, void *)
    {
        auto *ace = record_to_set<struct security_ace>(self, value, row);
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
            ace->object_flags &= ~bit;
        }
        // Both branches end here. For None the local is still all zero, so the old GUID is erased
        // along with its flag bit; setting the bit again through object_flags would then show a
        // zero GUID, not the former one.
        ace->*M = g;
        return 0;
    }
};

/// The trustee, held by value in the ACE.
template <const Row &row> struct Trustee {
    // The view points at the SID inside the ACE and holds the ACE's memory context, so it stays
    // valid after the ACE object itself is gone. Writing to the view's fields changes the ACE.
    // Since the view's record is not an allocation of its own, assigning it to a descriptor's
    // owner or group makes a copy.
    static PyObject *get(PyObject *self, void *)
    {
        auto *ace = own_record<struct security_ace>(self);
        if (ace == NULL) {
            return NULL;
        }
        return pymemtree_reference_ex(&dom_sid_Type, context_of(self),
                                      &ace->trustee);
    }

    static int set(PyObject *self, PyObject *value, void *)
    {
        auto *ace = record_to_set<struct security_ace>(self, value, row);
        if (ace == NULL) {
            return -1;
        }
        // The kind must be checked before sid_of, which casts without looking. SID text is not
        // accepted here, unlike in the token and create_child arguments, which go through sid_arg.
        if (!is_record(value, &dom_sid_Type)) {
            return refuse_type(row.type_check, dom_sid_Type.tp_name, "value",
                               value);
        }
        // A copy of the struct: later changes to the assigned SID object do not reach the ACE, nor
        // the other way round. Assigning an ACE's own trustee view back to it copies the SID onto
        // itself and changes nothing.
        ace->trustee = *sid_of(value);
        return 0;
    }
};

} // namespace pysecurity

// A plain integer: assigning it does not convert or clear body. The condition and
// resource_attribute getters look at type first and then read the same body bytes, so changing
// type changes how those bytes are interpreted. For the same reason their setters need type to be
// assigned beforehand.
PY_INTEGER(security_ace, type);
PY_INTEGER(security_ace, flags);
PY_INTEGER(security_ace, access_mask);
PY_INTEGER(security_ace, object_flags);
// The row must be declared before its accessors, since it is passed to the Guid template as an
// argument. The template is used twice, with a different member, flag bit and row each time;
// swapping the bit or the row would make one attribute report under the other's flag or name.
PY_ROW(security_ace, object_type);
PY_ACCESSORS(security_ace, object_type,
             pysecurity::Guid<&security_ace::object_type,
                              ACE_OBJECT_TYPE_PRESENT,
                              py_security_ace_object_type_row>);
PY_ROW(security_ace, inherited_object_type);
PY_ACCESSORS(security_ace, inherited_object_type,
             pysecurity::Guid<&security_ace::inherited_object_type,
                              ACE_INHERITED_OBJECT_TYPE_PRESENT,
                              py_security_ace_inherited_object_type_row>);
PY_ROW(security_ace, trustee, .type_check = PY_SECURITY_LOC(ace, trustee));
PY_ACCESSORS(security_ace, trustee,
             pysecurity::Trustee<py_security_ace_trustee_row>);
// Holds the raw bytes that condition and resource_attribute decode and encode. Those two setters
// replace the whole blob, so an earlier assignment to body is lost when either of them succeeds.
PY_ROW(security_ace, body,
       .alloc_label = "DATA_BLOB: " PY_SECURITY_LOC(ace, body));
PY_ACCESSORS(security_ace, body,
             pyfield::Blob<&security_ace::body, py_security_ace_body_row>);

/* The condition and the resource attribute are defined with the claims,
 * whose values they share. */
static PyObject *py_security_ace_get_condition(PyObject *self, void *);
static int py_security_ace_set_condition(PyObject *self, PyObject *value,
                                         void *);
static PyObject *py_security_ace_get_resource_attribute(PyObject *self,
                                                        void *);
static int py_security_ace_set_resource_attribute(PyObject *self,
                                                  PyObject *value, void *);

// condition and resource_attribute are written out in full instead of with PY_GETSET because they
// are not stored fields: both are computed from type and body on every read, and written back into
// body on assignment.
static PyGetSetDef py_security_ace_getsetters[] = {
    PY_GETSET(security_ace, type, "uint8"),
    PY_GETSET(security_ace, flags, "uint8"),
    PY_GETSET(security_ace, access_mask, "uint32"),
    PY_GETSET(security_ace, object_flags, "uint32"),
    PY_GETSET(security_ace, object_type, "GUID"),
    PY_GETSET(security_ace, inherited_object_type, "GUID"),
    PY_GETSET(security_ace, trustee, "dom_sid"),
    PY_GETSET(security_ace, body, "DATA_BLOB"),
    {"condition", py_security_ace_get_condition, py_security_ace_set_condition,
     "The condition of a callback ACE as SDDL text, or None.  Assigning "
     "text compiles it into body; None clears body.",
     NULL},
    {"resource_attribute", py_security_ace_get_resource_attribute,
     py_security_ace_set_resource_attribute,
     "The attribute of a resource attribute ACE as (name, type, flags, "
     "values), or None for other types.",
     NULL},
    {NULL, NULL, NULL, NULL, NULL},
};

/* =====================================================================
 * acl
 * ===================================================================== */

PY_INTEGER(security_acl, revision);

/* An ACL has no count attribute: the count follows the list, which is
 * taken whole or not at all (pyfield::ListSet).  Views into the array each
 * keep the whole array alive. */
PY_ROW(security_acl, aces, .type_check = PY_SECURITY_LOC(acl, aces),
       .empty_slot = "Cannot delete NDR object: struct object->aces[i]",
       .alloc_label = SECURITY_ACES_NAME,
       .ref_label = PY_SECURITY_LOC(acl, aces),
       .element_check = PY_SECURITY_LOC(acl, aces),
       .too_long = "too many ACEs", .type = &security_ace_Type_ref);
PY_ACCESSORS(security_acl, aces,
             pyfield::RecordArray<&security_acl::aces, &security_acl::num_aces,
                                  false, py_security_acl_aces_row,
                                  pyfield::ListSet::all_or_nothing>);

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
 * What a part of the descriptor shares: a record that is an allocation of
 * its own named `name` (the codec pushes nothing else), else a copy into
 * one when `copyable` (a SID in an ACE), else nothing.
 */
template <const char *name, bool copyable> struct SharePart {
    // An object owns its whole record when the record pointer and the memory context are the same
    // address. A SID read from ace.trustee fails this: its context is the ACE's while its pointer
    // lies inside the ACE. The second test checks the allocation's name and size, so that what is
    // shared is also something the codec will push.
    template <class T> static bool whole(PyObject *value)
    {
        void *p = pymemtree_get_ptr(value);
        return p == pymemtree_get_mem_ctx(value) &&
               ndr_check_record_class(p, name, sizeof(T)) == NDR_ERR_SUCCESS;
    }

    template <class T>
    static T *other(void *ctx, PyObject *value, const Row &row)
    {
        // The branch is chosen at compile time, once per part. A SID is self-contained, so copying
        // the struct gives a full, independent value. An ACL also points at an array of ACEs that
        // a struct copy would not bring along, so an ACL that is not whole is refused instead.
        if constexpr (copyable) {
            // The copy is allocated under the descriptor's context and under the part's own name,
            // so it lives as long as the descriptor needs it and would itself pass the check in
            // whole.
            auto *copy = static_cast<T *>(memtree_zero(ctx, sizeof(T), name));
            if (copy == NULL) {
                PyErr_NoMemory();
                return NULL;
            }
            *copy = *static_cast<const T *>(pymemtree_get_ptr(value));
            return copy;
        } else {
            PyErr_Format(PyExc_TypeError,
                         "%s: Expected an object that owns its record or "
                         "views a whole record, got a view inside another "
                         "record",
                         row.type_check);
            return NULL;
        }
    }
};

/*
 * __ndr_unpack__ decodes into a fresh record and replaces the parts only
 * on success, so that a refused input leaves the descriptor as it was;
 * the parts it replaces are released.
 */
struct ReplaceParts {
    // Serves as the decode step of __ndr_unpack__. New parts are allocated on ctx, the context
    // that also holds the old ones, so neither a failed nor a successful decode can simply free
    // ctx: it has to release one of the two sets by itself.
    static enum ndr_err_code decode(const DATA_BLOB &blob, void *ctx,
                                    struct security_descriptor *sd, bool allow)
    {
        // Starts zeroed so that, after a failure part-way, the parts not yet decoded are NULL when
        // security_descriptor_discard_parts goes over them.
        struct security_descriptor fresh = {};
        enum ndr_err_code err =
            pyndr::pull_blob<struct security_descriptor,
                             security_descriptor_pull_selfrel>(blob, ctx,
                                                               &fresh, allow);
        if (err != NDR_ERR_SUCCESS) {
            /* Bytes left over are found after a complete decode. */
            security_descriptor_discard_parts(&fresh);
            return err;
        }
        // The old pointers are saved before the struct is overwritten and unlinked only
        // afterwards, so the descriptor never points at a released part. Saving them after the
        // assignment would release the new parts instead. Absent parts are NULL and are skipped.
        void *old[] = {sd->owner_sid, sd->group_sid, sd->sacl, sd->dacl};
        *sd = fresh;
        for (void *p : old) {
            if (p != NULL) {
                memtree_unlink(ctx, p);
            }
        }
        return NDR_ERR_SUCCESS;
    }
};

} // namespace pysecurity

// The allocation names as arrays with static storage, because a template argument of type const
// char * may not be a string literal. SharePart compares against these names and gives them to its
// copies.
static constexpr char dom_sid_name[] = DOM_SID_NAME;
static constexpr char security_acl_name[] = SECURITY_ACL_NAME;

PY_INTEGER(security_descriptor, revision);
PY_INTEGER(security_descriptor, sbz1);
PY_INTEGER(security_descriptor, type);

/* The parts: the binding's object pointer (release the old part, then
 * check, then adopt by reference), with what a part may share. */
#define PY_PART(f, name, copyable, T)                                         \
    PY_ROW(security_descriptor, f,                                            \
           .type_check = PY_SECURITY_LOC(descriptor, f),                      \
           .ref_label = PY_SECURITY_LOC(descriptor, f), .type = &T##_ref);    \
    PY_ACCESSORS(security_descriptor, f,                                      \
                 pyfield::ObjectPointer<                                      \
                     &security_descriptor::f,                                 \
                     py_security_descriptor_##f##_row,                        \
                     pysecurity::SharePart<name, copyable>>)

// For the two SIDs copyable is true: sd.owner_sid = ace.trustee is accepted and stores a copy,
// while a SID built with dom_sid('S-1-1-0') is shared, so later changes to that object show in the
// descriptor as well.
PY_PART(owner_sid, dom_sid_name, true, dom_sid_Type);
PY_PART(group_sid, dom_sid_name, true, dom_sid_Type);
// For the two lists copyable is false. An ACL object made on its own, or read from another
// descriptor's sacl or dacl, is shared by reference, so an edit made through one holder is seen by
// all of them. An ACL that lies inside some other record gives a TypeError.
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

static constexpr pyndr::Labels security_descriptor_labels = {
    .temporary = "memtree_new: " SECURITY_LOC,
    .push_failed = SECURITY_LOC,
    .bytes_made = SECURITY_LOC,
    .text_freed = SECURITY_LOC,
};
// A named array for the same reason as the allocation names above: print_text takes it as a
// template argument, where a literal is not allowed.
static constexpr char security_descriptor_print_name[] = "security_descriptor";

/* The domain_sid argument: NULL for None, else the SID; -1 on error. */
static int domain_sid_arg(PyObject *arg, const struct dom_sid **out)
{
    *out = NULL;
    // None and an absent argument mean the same: no domain. When a SID is given, *out points into
    // that object's record and takes no reference, so it may be used only while the caller still
    // holds the argument, as both SDDL methods do until they return.
    if (arg == NULL || arg == Py_None) {
        return 0;
    }
    if (!is_record(arg, &dom_sid_Type)) {
        return refuse_type("security:domain_sid", dom_sid_Type.tp_name,
                           "domain_sid", arg);
    }
    *out = sid_of(arg);
    return 0;
}

/// The character index of byte `pos` of UTF-8 text (conditions and
/// attribute names may hold any character).
static size_t char_position(const char *s, size_t pos)
{
    // Counts the bytes before pos that start a character; UTF-8 continuation bytes have the form
    // 10xxxxxx and are skipped. For the bytes C3 A9 28 ("é(") and pos 2, C3 counts and A9 does
    // not, giving index 1, which is where the parenthesis stands in the Python string. pos must
    // not exceed the text's length.
    size_t chars = 0;
    for (size_t i = 0; i < pos; i++) {
        if ((static_cast<unsigned char>(s[i]) & 0xc0) != 0x80) {
            chars++;
        }
    }
    return chars;
}

static PyObject *py_security_descriptor_from_sddl(PyObject *cls,
                                                  PyObject *args,
                                                  PyObject *kwargs)
{
    // The U format accepts a str and nothing else, so text needs no further type check. The string
    // and the domain SID are both borrowed from the arguments, which stay alive for the whole
    // call.
    static const char *kwnames[] = {"text", "domain_sid", NULL};
    PyObject *text, *domain_arg = NULL;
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
    // On success the parser hands over a descriptor with no parent context, and pymemtree_steal
    // passes it to the new object. In the two failure cases the function returns without using sd.
    // Any result other than success and a syntax error is reported as lack of memory.
    struct security_descriptor *sd = NULL;
    struct text_error err;
    switch (sddl_parse(NULL, s, (size_t)n, domain, &sd, &err)) {
    case SDDL_OK:
        break;
    case SDDL_SYNTAX:
        // The parser counts positions in bytes of UTF-8, while Python users index characters,
        // hence the conversion. Without it, each multi-byte character ahead of the error, such as
        // one in a condition string, would push the reported position too far to the right.
        PyErr_Format(PyExc_ValueError,
                     "bad SDDL at position %zu: expected %s",
                     char_position(s, err.position), err.expected);
        return NULL;
    default:
        return PyErr_NoMemory();
    }
    // A class method: cls is the class it was called on, so from_sddl on a Python subclass returns
    // an instance of that subclass.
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
    // A NULL text has two meanings, told apart by err.no_memory. Otherwise err names the ACE by
    // its index, the list it is in and the reason, because a descriptor can hold an ACE that has
    // no SDDL form, and the caller needs to know which one to change.
    struct sddl_format_error err;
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
    // The C text is freed whether or not the Python string could be made. If it could not, str is
    // NULL with the exception set, and returning it passes the error on.
    PyObject *str = PyUnicode_FromString(text);
    memtree_free(text, SECURITY_LOC);
    return str;
}

/* =====================================================================
 * token
 * ===================================================================== */

/*
 * Who asks, for the access check: the user, the enabled groups, the
 * deny-only SIDs and the privileges held.  Immutable; not an NDR record.
 */
/// Claims in the form the evaluation reads, their bytes held by `keep`.
struct ClaimSet {
    // A name whose argument was a plain list is stored with the claim made from that list, so
    // reading user_claims gives claim objects in every case. The dict also keeps those objects
    // alive, and its order is the order of the claims array.
    PyObject *dict; /* name -> claim, as given */
    // The claims do not own their values: each one points at its own run inside the single values
    // array below. The two arrays are allocated and freed together, in claims_arg and
    // claim_set_free, and count covers just the claims that were filled in completely.
    struct security_claim *claims;
    size_t count;
    struct security_claim_value *values;
};

// The SID arrays are plain PyMem memory, not memtree contexts, and belong to the token alone. The
// getters hand out copies, so nothing in Python points into these arrays and they can be freed
// with the token. c_token and c_claims lend them to the access check for the length of one call.
struct TokenObject {
    PyObject_HEAD
    struct dom_sid *sids; /* [0] the user, then the groups */
    // Counts the user as well: with two groups it is 3. A finished token has at least 1 here, so
    // the groups getter may subtract one without wrapping.
    size_t num_sids;
    struct dom_sid *deny_only;
    size_t num_deny_only;
    // Bit i stands for the privilege with index i in the table behind security_privilege_by_name
    // and security_privilege_name. The same index is used to set and to read the bit, so this
    // value has no meaning without that table.
    uint64_t privileges;
    struct dom_sid *device_groups;
    size_t num_device_groups;
    ClaimSet user_claims, device_claims, local_claims;
    // A list that py_token_new creates before it reads any claims. Names, strings, octet strings
    // and SIDs in the C claims are bare pointers into the bytes objects it holds, so it must live
    // until the claims are no longer read.
    PyObject *keep; /* bytes objects the claims point into */
};

/// A SID argument: a dom_sid, or SID text.  0, or -1 with TypeError or
/// ValueError naming `what`.
static int sid_arg(PyObject *value, const char *what, struct dom_sid *out)
{
    // A record is tested for first and copied, so the result does not depend on the caller's
    // object afterwards. Text goes through sid_from_str, whose result 1 becomes a ValueError that
    // names the argument, shows the text and gives the position.
    if (is_record(value, &dom_sid_Type)) {
        *out = *sid_of(value);
        return 0;
    }
    if (!PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError,
                     "%s: expected a dom_sid or SID text, got %s", what,
                     Py_TYPE(value)->tp_name);
        return -1;
    }
    struct text_error err;
    const int r = sid_from_str(value, out, &err);
    if (r == 1) {
        PyErr_Format(PyExc_ValueError,
                     "%s: bad SID %R at position %zu: expected %s", what,
                     value, err.position, err.expected);
        return -1;
    }
    return r;
}

/// The items of an iterable argument (not a text or a single SID, which
/// would be taken apart), or NULL with TypeError naming `what`.
static PyObject *items_arg(PyObject *value, const char *what,
                           const char *items)
{
    // A str is itself iterable, so without this test groups='S-1-1-0' would be split into seven
    // one-character items and fail with a message about 'S' being a bad SID. Here the error names
    // the argument and what it should have been.
    if (PyUnicode_Check(value) || PyBytes_Check(value) ||
        is_record(value, &dom_sid_Type)) {
        PyErr_Format(PyExc_TypeError, "%s: expected an iterable of %s, got %s",
                     what, items, Py_TYPE(value)->tp_name);
        return NULL;
    }
    // A list or tuple comes back as itself with a new reference, any other iterable as a new list;
    // the caller releases it either way. The message given here is replaced below for a TypeError.
    // Other exceptions, such as one raised by a generator while it runs, pass through unchanged.
    PyObject *seq = PySequence_Fast(value, "");
    if (seq == NULL && PyErr_ExceptionMatches(PyExc_TypeError)) {
        PyErr_Format(PyExc_TypeError, "%s: expected an iterable of %s, got %s",
                     what, items, Py_TYPE(value)->tp_name);
    }
    return seq;
}

/// SIDs of an iterable into a new PyMem array after `skip` free slots.
static int sid_list_arg(PyObject *value, const char *what, size_t skip,
                        struct dom_sid **out, size_t *count)
{
    PyObject *seq = items_arg(value, what, "SIDs");
    if (seq == NULL) {
        return -1;
    }
    // With skip 1 and two groups, three zeroed slots are allocated, the groups go to slots 1 and
    // 2, and the count becomes 3, leaving slot 0 for the user. An empty list with skip 0 still
    // allocates one slot, while its count is 0.
    const size_t n = (size_t)PySequence_Fast_GET_SIZE(seq);
    auto *sids = static_cast<struct dom_sid *>(
        PyMem_Calloc(n + skip ? n + skip : 1, sizeof(struct dom_sid)));
    if (sids == NULL) {
        Py_DECREF(seq);
        PyErr_NoMemory();
        return -1;
    }
    // The first bad item ends the loop with the exception sid_arg has set. The new array is freed
    // and *out and *count are written only after the loop, so after a failure the token's fields
    // are as they were and its deallocator has nothing extra to free.
    for (size_t i = 0; i < n; i++) {
        if (sid_arg(PySequence_Fast_GET_ITEM(seq, (Py_ssize_t)i), what,
                    &sids[skip + i]) < 0) {
            PyMem_Free(sids);
            Py_DECREF(seq);
            return -1;
        }
    }
    Py_DECREF(seq);
    *out = sids;
    *count = n + skip;
    return 0;
}

static int privileges_arg(PyObject *value, uint64_t *out)
{
    PyObject *seq = items_arg(value, "token: privileges", "privilege names");
    if (seq == NULL) {
        return -1;
    }
    // Collected in a local and stored at the end, so an unknown name leaves the token's value
    // untouched. Naming a privilege twice just sets the same bit again. A privilege with index 5
    // adds 1 << 5 = 0x20; the 64-bit one in the shift is needed for indexes of 31 and above.
    uint64_t bits = 0;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *name = PySequence_Fast_GET_ITEM(seq, i);
        if (!PyUnicode_Check(name)) {
            PyErr_Format(PyExc_TypeError,
                         "token: privileges: expected a privilege name, got "
                         "%s",
                         Py_TYPE(name)->tp_name);
            Py_DECREF(seq);
            return -1;
        }
        Py_ssize_t len;
        const char *text = PyUnicode_AsUTF8AndSize(name, &len);
        const int bit =
            text ? security_privilege_by_name(text, (size_t)len) : -1;
        // A negative bit has two causes. If the text could not be encoded, Python has already set
        // the exception and it is kept; if the lookup found no such name, the ValueError is raised
        // here.
        if (bit < 0) {
            if (text != NULL) {
                PyErr_Format(PyExc_ValueError,
                             "token: privileges: unknown privilege %R", name);
            }
            Py_DECREF(seq);
            return -1;
        }
        bits |= 1ull << bit;
    }
    Py_DECREF(seq);
    *out = bits;
    return 0;
}


/// A new dom_sid object holding a copy of *sid.
static PyObject *new_sid_object(const struct dom_sid *sid)
{
    // Each call makes a separate object, so a caller may change a SID read from a token, or one
    // given to a claim, without changing the original. The result is a plain dom_sid, and its
    // record is an allocation of its own that a descriptor can adopt.
    auto *p = static_cast<struct dom_sid *>(
        memtree_zero(NULL, sizeof(struct dom_sid), DOM_SID_NAME));
    if (p != NULL) {
        *p = *sid;
    }
    return pymemtree_steal(&dom_sid_Type, p);
}

static PyObject *sid_tuple(const struct dom_sid *sids, size_t n)
{
    // A failed allocation of the tuple is caught by the loop condition, so it needs no separate
    // return. PyTuple_SET_ITEM takes over the reference to each item. If a later item fails,
    // clearing the tuple releases those already stored; its unfilled slots are NULL, which the
    // tuple's deallocator accepts.
    PyObject *t = PyTuple_New((Py_ssize_t)n);
    for (size_t i = 0; t != NULL && i < n; i++) {
        PyObject *sid = new_sid_object(&sids[i]);
        if (sid == NULL) {
            Py_CLEAR(t);
            break;
        }
        PyTuple_SET_ITEM(t, (Py_ssize_t)i, sid);
    }
    return t;
}

/* ---------------------------------------------------------------------
 * claim
 * ------------------------------------------------------------------- */

/*
 * A claim's values with their ValueType and flags.  Immutable; values
 * are kept as Python objects of the type's kind (int, bool, str, bytes,
 * dom_sid).
 */
struct ClaimObject {
    PyObject_HEAD
    PyObject *values; /* tuple */
    // One of the types in claim_types: make_claim is what builds these objects, and it checks the
    // type and converts each value to that type's Python kind. c_claim relies on this pairing and
    // reads the values without checking them again.
    uint16_t type;
    uint32_t flags;
};

// The list of types that make_claim accepts. A new type needs more than an entry here:
// claim_value, c_claim and claim_value_object each have a switch whose default case handles the
// value as a SID, so a type added only to this table would be treated as one.
static const struct {
    const char *name;
    uint16_t type;
} claim_types[] = {
    {"INT64", CLAIM_TYPE_INT64},   {"UINT64", CLAIM_TYPE_UINT64},
    {"STRING", CLAIM_TYPE_STRING}, {"SID", CLAIM_TYPE_SID},
    {"BOOLEAN", CLAIM_TYPE_BOOLEAN},
    {"OCTET_STRING", CLAIM_TYPE_OCTET_STRING},
};

/// The ValueType a Python value stands for, or 0.
static uint16_t claim_type_of(PyObject *v)
{
    // Must come before the int test, because bool is a subclass of int in Python and True would
    // otherwise become an INT64 claim.
    if (PyBool_Check(v)) {
        return CLAIM_TYPE_BOOLEAN;
    }
    // An int always gives INT64, whatever its size. The value 2**63 without an explicit type is
    // therefore refused by claim_value as out of range and needs type UINT64. In the same way SID
    // text is a str and gives STRING unless the SID type is named.
    if (PyLong_Check(v)) {
        return CLAIM_TYPE_INT64;
    }
    if (PyUnicode_Check(v)) {
        return CLAIM_TYPE_STRING;
    }
    if (PyBytes_Check(v) || PyByteArray_Check(v)) {
        return CLAIM_TYPE_OCTET_STRING;
    }
    if (is_record(v, &dom_sid_Type)) {
        return CLAIM_TYPE_SID;
    }
    return 0;
}

/// One value as the claim keeps it, or NULL with an error naming `what`.
static PyObject *claim_value(PyObject *v, uint16_t type, const char *what)
{
    switch (type) {
    case CLAIM_TYPE_INT64:
    case CLAIM_TYPE_UINT64: {
        // bool has to be excluded by hand for the reason given in claim_type_of. The break leads
        // to the TypeError after the switch, as it does in the other cases when the value is of
        // the wrong kind.
        if (!PyLong_Check(v) || PyBool_Check(v)) {
            break;
        }
        int overflow = 0;
        if (type == CLAIM_TYPE_INT64) {
            // Called for the range check alone; the converted number is discarded. Overflow is
            // reported through the flag and not as an exception, so -1 is accepted as an ordinary
            // value.
            PyLong_AsLongLongAndOverflow(v, &overflow);
        } else {
            // The unsigned conversion has no overflow flag and raises OverflowError for a negative
            // or too large number. That exception is cleared and recorded in the flag, so both
            // integer types end in the same ValueError: -1 as UINT64 is reported as out of range.
            PyLong_AsUnsignedLongLong(v);
            if (PyErr_Occurred()) {
                PyErr_Clear();
                overflow = 1;
            }
        }
        if (overflow != 0) {
            PyErr_Format(PyExc_ValueError, "%s: %R is out of range for %s",
                         what, v,
                         type == CLAIM_TYPE_INT64 ? "INT64" : "UINT64");
            return NULL;
        }
        // The claim keeps the Python int itself. As the range has been checked here, c_claim can
        // convert it again later without overflow.
        return Py_NewRef(v);
    }
    case CLAIM_TYPE_BOOLEAN:
        if (PyBool_Check(v)) {
            return Py_NewRef(v);
        }
        break;
    case CLAIM_TYPE_STRING:
        if (PyUnicode_Check(v)) {
            return Py_NewRef(v);
        }
        break;
    case CLAIM_TYPE_OCTET_STRING:
        // A bytearray can still change after the claim is made, so it is turned into a bytes
        // object. That also lets c_claim use the bytes macros directly.
        if (PyBytes_Check(v) || PyByteArray_Check(v)) {
            return PyBytes_FromObject(v);
        }
        break;
    // The remaining type is SID. Text is accepted as well as a dom_sid object, and sid_arg reports
    // the error itself, so this case never reaches the TypeError below. The claim stores its own
    // copy, not the object the caller passed in.
    default: {
        struct dom_sid sid;
        if (sid_arg(v, what, &sid) < 0) {
            return NULL;
        }
        return new_sid_object(&sid);
    }
    }
    PyErr_Format(PyExc_TypeError, "%s: %R is not a value of its type", what,
                 v);
    return NULL;
}

/// A new claim object; type 0 infers it from the values.
static PyObject *make_claim(PyObject *values, int type, uint32_t flags,
                            const char *what)
{
    // Runs in the order: take the items, settle the type, check that it is known, convert each
    // value, then create the object. As the object comes last, a failure before it has just the
    // sequence and the tuple to release.
    PyObject *seq = items_arg(values, what, "values");
    if (seq == NULL) {
        return NULL;
    }
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
    bool inferred = type == 0;
    if (inferred) {
        if (n == 0) {
            Py_DECREF(seq);
            PyErr_Format(PyExc_ValueError,
                         "%s: no values: give the claim's type", what);
            return NULL;
        }
        // The first value settles the type for all of them. If it is of no supported kind, type
        // becomes 0 and the check below reports it as a TypeError listing the kinds allowed. A
        // number the caller gave that is not in the table is a ValueError instead.
        type = claim_type_of(PySequence_Fast_GET_ITEM(seq, 0));
    }
    bool known = false;
    for (const auto &t : claim_types) {
        known |= t.type == type;
    }
    if (!known) {
        PyErr_Format(inferred ? PyExc_TypeError : PyExc_ValueError,
                     inferred ? "%s: values must be int, bool, str, bytes or "
                                "dom_sid"
                              : "%s: unknown claim type",
                     what);
        Py_DECREF(seq);
        return NULL;
    }
    PyObject *tuple = PyTuple_New(n);
    for (Py_ssize_t i = 0; tuple != NULL && i < n; i++) {
        PyObject *v = PySequence_Fast_GET_ITEM(seq, i);
        // Applies only to an inferred type: [1, True] starts as INT64 and fails at True. With a
        // type given by the caller, claim_value alone decides what is acceptable, so a SID claim
        // may mix SID text and dom_sid objects.
        if (inferred && claim_type_of(v) != type) {
            PyErr_Format(PyExc_TypeError,
                         "%s: values of one type only, got %R", what, v);
            Py_CLEAR(tuple);
            break;
        }
        PyObject *kept = claim_value(v, (uint16_t)type, what);
        if (kept == NULL) {
            Py_CLEAR(tuple);
            break;
        }
        PyTuple_SET_ITEM(tuple, i, kept);
    }
    Py_DECREF(seq);
    if (tuple == NULL) {
        return NULL;
    }
    // claim_Type is used directly, also for calls that come through py_claim_new. The type cannot
    // be subclassed, so there is no other class the object could need.
    auto *c = reinterpret_cast<ClaimObject *>(claim_Type.tp_alloc(&claim_Type,
                                                                  0));
    if (c == NULL) {
        Py_DECREF(tuple);
        return NULL;
    }
    // The tuple's reference moves into the object, and py_claim_dealloc releases it there.
    c->values = tuple;
    c->type = (uint16_t)type;
    c->flags = flags;
    return reinterpret_cast<PyObject *>(c);
}

static PyObject *py_claim_new(PyTypeObject *, PyObject *args,
                              PyObject *kwargs)
{
    static const char *kwnames[] = {"values", "type", "flags", NULL};
    PyObject *values, *type_arg = Py_None, *flags_arg = NULL;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$OO:claim",
                                     const_cast<char **>(kwnames), &values,
                                     &type_arg, &flags_arg)) {
        return NULL;
    }
    // Zero is refused here because make_claim takes it to mean that the type should be inferred;
    // passed on, type=0 would act as if no type had been given. The conversion may already have
    // set an exception, so the ValueError is raised only when none is pending.
    unsigned long long type = 0, flags = 0;
    if (type_arg != Py_None &&
        (pyfield::to_unsigned(type_arg, 0xFFFF, &type) < 0 || type == 0)) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_ValueError, "claim: unknown claim type");
        }
        return NULL;
    }
    if (flags_arg != NULL &&
        pyfield::to_unsigned(flags_arg, 0xFFFFFFFFull, &flags) < 0) {
        return NULL;
    }
    return make_claim(values, (int)type, (uint32_t)flags, "claim: values");
}

static void py_claim_dealloc(PyObject *self)
{
    Py_XDECREF(reinterpret_cast<ClaimObject *>(self)->values);
    Py_TYPE(self)->tp_free(self);
}

static ClaimObject *claim_of(PyObject *self)
{
    return reinterpret_cast<ClaimObject *>(self);
}

static PyObject *py_claim_repr(PyObject *self)
{
    const ClaimObject *c = claim_of(self);
    return PyUnicode_FromFormat("%s(%R, type=%u, flags=0x%x)",
                                Py_TYPE(self)->tp_name, c->values,
                                (unsigned)c->type, (unsigned)c->flags);
}

static PyObject *py_claim_richcompare(PyObject *a, PyObject *b, int op)
{
    if ((op != Py_EQ && op != Py_NE) || !PyObject_TypeCheck(b, &claim_Type)) {
        Py_RETURN_NOTIMPLEMENTED;
    }
    const ClaimObject *x = claim_of(a), *y = claim_of(b);
    // Type and flags are compared first: the number 5 as INT64 is not equal to 5 as UINT64,
    // although the Python ints are. The values are then compared as tuples by Python's own rules,
    // so strings must match exactly even when the claim lacks the case-sensitive flag.
    int eq = x->type == y->type && x->flags == y->flags;
    if (eq) {
        // Returns 1, 0 or -1, where -1 means that comparing two values raised an exception. It has
        // to be passed on before the result is used as a truth value, or an error would count as
        // equal.
        eq = PyObject_RichCompareBool(x->values, y->values, Py_EQ);
        if (eq < 0) {
            return NULL;
        }
    }
    return PyBool_FromLong(op == Py_EQ ? eq : !eq);
}

static PyObject *py_claim_get_values(PyObject *self, void *)
{
    return Py_NewRef(claim_of(self)->values);
}

static PyObject *py_claim_get_type(PyObject *self, void *)
{
    return PyLong_FromUnsignedLong(claim_of(self)->type);
}

static PyObject *py_claim_get_flags(PyObject *self, void *)
{
    return PyLong_FromUnsignedLong(claim_of(self)->flags);
}

static PyGetSetDef py_claim_getsetters[] = {
    {"values", py_claim_get_values, NULL, "The values, as a tuple.", NULL},
    {"type", py_claim_get_type, NULL, "The ValueType (CLAIM_TYPE_*).", NULL},
    {"flags", py_claim_get_flags, NULL,
     "The flags; CLAIM_FLAG_CASE_SENSITIVE (0x2) makes string comparisons "
     "exact.",
     NULL},
    {NULL, NULL, NULL, NULL, NULL},
};

/// A new bytes object in `keep` holding data[0..n), or NULL.
static const uint8_t *kept_bytes(PyObject *keep, const void *data, size_t n)
{
    // The list takes its own reference, so dropping the local one leaves the list as the holder. A
    // bytes object does not move, so the returned pointer stays valid until the list is released.
    // Returning a pointer without the append would leave it pointing at freed memory.
    PyObject *b = PyBytes_FromStringAndSize(static_cast<const char *>(data),
                                            (Py_ssize_t)n);
    if (b == NULL || PyList_Append(keep, b) < 0) {
        Py_XDECREF(b);
        return NULL;
    }
    Py_DECREF(b);
    return reinterpret_cast<const uint8_t *>(PyBytes_AS_STRING(b));
}

/// UTF-16LE of a str, in `keep` (lone surrogates pass as themselves).
static const uint8_t *kept_utf16(PyObject *keep, PyObject *text, size_t *n)
{
    // Naming the byte order keeps the codec from writing a byte order mark. The length is in
    // bytes, not characters: "ab" becomes 61 00 62 00 and *n is 4. utf16_text is the inverse and
    // uses the same error handler, so the text survives the round trip.
    PyObject *b = PyUnicode_AsEncodedString(text, "utf-16-le",
                                            "surrogatepass");
    if (b == NULL || PyList_Append(keep, b) < 0) {
        Py_XDECREF(b);
        return NULL;
    }
    Py_DECREF(b);
    *n = (size_t)PyBytes_GET_SIZE(b);
    return reinterpret_cast<const uint8_t *>(PyBytes_AS_STRING(b));
}

/// The C form of claim `c` named `name`; its values at *values, which
/// moves past them.  -1 with an exception.
static int c_claim(PyObject *keep, PyObject *name, const ClaimObject *c,
                   struct security_claim *out,
                   struct security_claim_value **values)
{
    *out = {};
    // The name and the values' bytes go into keep, so *out is usable as long as both keep and the
    // values array exist. The caller must have no exception pending, since the test at the end of
    // the loop reads any exception as a failure of the current value.
    out->name = kept_utf16(keep, name, &out->name_length);
    if (out->name == NULL) {
        return -1;
    }
    out->value_type = c->type;
    out->flags = c->flags;
    // Set before the loop advances the cursor, so it marks the start of this claim's run. With two
    // claims of 2 and 3 values sharing one array, the first points at slot 0 and the second at
    // slot 2, and the cursor ends at 5. The caller must have allocated a slot for every value.
    out->values = *values;
    const Py_ssize_t n = PyTuple_GET_SIZE(c->values);
    out->num_values = (size_t)n;
    for (Py_ssize_t i = 0; i < n; i++) {
        PyObject *v = PyTuple_GET_ITEM(c->values, i);
        struct security_claim_value *cv = (*values)++;
        *cv = {};
        switch (c->type) {
        case CLAIM_TYPE_INT64:
            // A negative number is stored as its two's complement bits: -1 becomes
            // 0xFFFFFFFFFFFFFFFF. claim_value_object casts back to signed for this type, so the
            // number is recovered.
            cv->number = (uint64_t)PyLong_AsLongLong(v);
            break;
        case CLAIM_TYPE_UINT64:
            cv->number = PyLong_AsUnsignedLongLong(v);
            break;
        case CLAIM_TYPE_BOOLEAN:
            // Comparing addresses is enough, because claim_value admits bool objects only and
            // Python has exactly one True.
            cv->number = v == Py_True;
            break;
        case CLAIM_TYPE_STRING:
            cv->data = kept_utf16(keep, v, &cv->length);
            break;
        case CLAIM_TYPE_OCTET_STRING:
            cv->length = (size_t)PyBytes_GET_SIZE(v);
            cv->data = kept_bytes(keep, PyBytes_AS_STRING(v), cv->length);
            break;
        default: {
            // The encoded SID is built on the stack and then copied into keep; the value must not
            // point at b, which is gone when this case ends.
            uint8_t b[DOM_SID_MAX_BYTES];
            cv->length = dom_sid_to_bytes(sid_of(v), b);
            cv->data = kept_bytes(keep, b, cv->length);
        }
        }
        // One test serves all the cases: the helpers return NULL with an exception set, and the
        // integer conversions signal a failure the same way. Values written before the failure
        // need no cleanup here, as the caller frees the array and the list.
        if (PyErr_Occurred()) {
            return -1;
        }
    }
    return 0;
}

static void claim_set_free(ClaimSet *set)
{
    // Resets the set to empty as well as freeing it, so a second call finds just NULLs. This
    // happens when claims_arg fails: it frees the set itself, then py_token_new drops the token,
    // and the deallocator calls this again on the same set.
    Py_CLEAR(set->dict);
    PyMem_Free(set->claims);
    PyMem_Free(set->values);
    *set = {};
}

/*
 * A claims argument: None, or a dict of name to a claim or to a list of
 * values (typed by their Python type).  -1 with an error naming `what`.
 */
static int claims_arg(PyObject *value, const char *what, PyObject *keep,
                      ClaimSet *out)
{
    *out = {};
    // None and an absent argument leave the set empty, with a NULL dict and no claims. claims_copy
    // shows such a set to Python as an empty dict.
    if (value == NULL || value == Py_None) {
        return 0;
    }
    if (!PyDict_Check(value)) {
        PyErr_Format(PyExc_TypeError,
                     "%s: expected a dict of name to values, got %s", what,
                     Py_TYPE(value)->tp_name);
        return -1;
    }
    out->dict = PyDict_New();
    /* A copy: taking the values apart may run code that changes the
     * caller's dict. */
    PyObject *given = out->dict ? PyDict_Copy(value) : NULL;
    if (given == NULL) {
        claim_set_free(out);
        return -1;
    }
    Py_ssize_t pos = 0, total = 0;
    PyObject *name, *item;
    // The first pass turns every item into a claim and adds up the values. The arrays can be sized
    // exactly only after that, because the claims point into the values array and it may not be
    // moved by growing once they do.
    while (PyDict_Next(given, &pos, &name, &item)) {
        if (!PyUnicode_Check(name)) {
            PyErr_Format(PyExc_TypeError, "%s: claim names are str, got %s",
                         what, Py_TYPE(name)->tp_name);
            Py_DECREF(given);
            claim_set_free(out);
            return -1;
        }
        // A claim object is stored as it is, with its own type and flags. Anything else is read as
        // an iterable of values with the type inferred and flags 0: {"dept": ["x"]} gives a STRING
        // claim. An empty list fails, since there is no value to take the type from.
        PyObject *c = PyObject_TypeCheck(item, &claim_Type)
                          ? Py_NewRef(item)
                          : make_claim(item, 0, 0, what);
        if (c == NULL || PyDict_SetItem(out->dict, name, c) < 0) {
            Py_XDECREF(c);
            Py_DECREF(given);
            claim_set_free(out);
            return -1;
        }
        // Counted while this function still holds its reference to c. The dict has its own
        // reference by now, so the claim survives the release that follows.
        total += PyTuple_GET_SIZE(claim_of(c)->values);
        Py_DECREF(c);
    }
    Py_DECREF(given);
    // Taken from the new dict, which the second pass iterates, so the claims array has one slot
    // for each round of that loop. Where there is nothing to store, one unused slot is allocated.
    const size_t n = (size_t)PyDict_GET_SIZE(out->dict);
    out->claims = static_cast<struct security_claim *>(
        PyMem_Calloc(n ? n : 1, sizeof(struct security_claim)));
    out->values = static_cast<struct security_claim_value *>(
        PyMem_Calloc(total ? (size_t)total : 1,
                     sizeof(struct security_claim_value)));
    if (out->claims == NULL || out->values == NULL) {
        claim_set_free(out);
        PyErr_NoMemory();
        return -1;
    }
    struct security_claim_value *next = out->values;
    pos = 0;
    // The second pass writes the C form. It visits the same claims whose values were counted
    // above, so next stops exactly at the end of the values array. The dict is not changed during
    // the loop, which PyDict_Next requires.
    while (PyDict_Next(out->dict, &pos, &name, &item)) {
        if (c_claim(keep, name, claim_of(item), &out->claims[out->count],
                    &next) < 0) {
            claim_set_free(out);
            return -1;
        }
        // Raised only after the claim is complete, so count never includes a half-filled one.
        out->count++;
    }
    return 0;
}

static void py_token_dealloc(PyObject *self)
{
    // Must cope with a token from any stage of py_token_new, since a failed construction ends here
    // too. Fields not reached yet are zero, and freeing NULL or an empty claim set does nothing.
    auto *t = reinterpret_cast<TokenObject *>(self);
    PyMem_Free(t->sids);
    PyMem_Free(t->deny_only);
    PyMem_Free(t->device_groups);
    claim_set_free(&t->user_claims);
    claim_set_free(&t->device_claims);
    claim_set_free(&t->local_claims);
    Py_XDECREF(t->keep);
    Py_TYPE(self)->tp_free(self);
}

static PyObject *py_token_new(PyTypeObject *type, PyObject *args,
                              PyObject *kwargs)
{
    static const char *kwnames[] = {"user", "groups", "deny_only",
                                    "privileges", "user_claims",
                                    "device_claims", "device_groups",
                                    "local_claims", NULL};
    PyObject *user, *groups = NULL, *deny_only = NULL, *privileges = NULL;
    PyObject *user_claims = NULL, *device_claims = NULL;
    PyObject *device_groups = NULL, *local_claims = NULL;
    // The user is required and groups may be positional; the arguments after the $ are
    // keyword-only. The names, the format letters and the variables are matched by position, so a
    // new argument has to be added at the same place in all three.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O$OOOOOO:token",
                                     const_cast<char **>(kwnames), &user,
                                     &groups, &deny_only, &privileges,
                                     &user_claims, &device_claims,
                                     &device_groups, &local_claims)) {
        return NULL;
    }
    auto *t = reinterpret_cast<TokenObject *>(type->tp_alloc(type, 0));
    if (t == NULL) {
        return NULL;
    }
    /* tp_alloc zeroes the object: a failure below leaves a token the
     * deallocator can free. */
    PyObject *self = reinterpret_cast<PyObject *>(t);
    PyObject *empty = PyTuple_New(0);
    t->keep = PyList_New(0);
    t->num_sids = 1;
    // The order matters. The groups come first because that call allocates the SID array, with a
    // spare slot 0 that the user is then written into. The keep list must exist before any claims
    // are read. The chain stops at the first failure, so the exception raised is the one for that
    // argument.
    bool ok = empty != NULL && t->keep != NULL &&
              sid_list_arg(groups ? groups : empty, "token: groups", 1,
                           &t->sids, &t->num_sids) == 0 &&
              sid_arg(user, "token: user", &t->sids[0]) == 0 &&
              sid_list_arg(deny_only ? deny_only : empty, "token: deny_only",
                           0, &t->deny_only, &t->num_deny_only) == 0 &&
              (privileges == NULL ||
               privileges_arg(privileges, &t->privileges) == 0) &&
              sid_list_arg(device_groups ? device_groups : empty,
                           "token: device_groups", 0, &t->device_groups,
                           &t->num_device_groups) == 0 &&
              claims_arg(user_claims, "token: user_claims", t->keep,
                         &t->user_claims) == 0 &&
              claims_arg(device_claims, "token: device_claims", t->keep,
                         &t->device_claims) == 0 &&
              claims_arg(local_claims, "token: local_claims", t->keep,
                         &t->local_claims) == 0;
    Py_XDECREF(empty);
    if (!ok) {
        // Dropping the only reference runs py_token_dealloc, which frees whatever was built so
        // far.
        Py_DECREF(self);
        return NULL;
    }
    return self;
}

static TokenObject *token_of(PyObject *self)
{
    return reinterpret_cast<TokenObject *>(self);
}

static PyObject *py_token_get_user(PyObject *self, void *)
{
    // The user sits in slot 0 and the groups start at slot 1, as sid_list_arg laid them out. Both
    // getters return new SID objects, so changing one does not alter the token.
    return new_sid_object(&token_of(self)->sids[0]);
}

static PyObject *py_token_get_groups(PyObject *self, void *)
{
    return sid_tuple(token_of(self)->sids + 1, token_of(self)->num_sids - 1);
}

static PyObject *py_token_get_deny_only(PyObject *self, void *)
{
    return sid_tuple(token_of(self)->deny_only, token_of(self)->num_deny_only);
}

static PyObject *py_token_get_privileges(PyObject *self, void *)
{
    // The names are rebuilt from the bits, so they come out in the order of the privilege table
    // and without duplicates, whatever order the caller used.
    const uint64_t bits = token_of(self)->privileges;
    PyObject *names = PyList_New(0);
    for (int i = 0; names != NULL && i < security_privilege_count(); i++) {
        if (!(bits & (1ull << i))) {
            continue;
        }
        PyObject *name = PyUnicode_FromString(security_privilege_name(i));
        if (name == NULL || PyList_Append(names, name) < 0) {
            Py_XDECREF(name);
            Py_CLEAR(names);
            break;
        }
        Py_DECREF(name);
    }
    if (names == NULL) {
        return NULL;
    }
    // Collected in a list because the number of names is not known before the loop, then converted
    // so that the result is a tuple like the other getters' results.
    PyObject *t = PyList_AsTuple(names);
    Py_DECREF(names);
    return t;
}

static PyObject *claims_copy(const ClaimSet &set)
{
    // A new dict each time, so adding or removing names in it does not affect the token. The copy
    // is shallow: the claim objects in it are the ones the token holds.
    return set.dict != NULL ? PyDict_Copy(set.dict) : PyDict_New();
}

static PyObject *py_token_get_user_claims(PyObject *self, void *)
{
    return claims_copy(token_of(self)->user_claims);
}

static PyObject *py_token_get_device_claims(PyObject *self, void *)
{
    return claims_copy(token_of(self)->device_claims);
}

static PyObject *py_token_get_local_claims(PyObject *self, void *)
{
    return claims_copy(token_of(self)->local_claims);
}

static PyObject *py_token_get_device_groups(PyObject *self, void *)
{
    return sid_tuple(token_of(self)->device_groups,
                     token_of(self)->num_device_groups);
}

/// The SIDs as a tuple of their texts, for the repr.
static PyObject *sid_texts(const struct dom_sid *sids, size_t n)
{
    PyObject *t = PyTuple_New((Py_ssize_t)n);
    for (size_t i = 0; t != NULL && i < n; i++) {
        char text[DOM_SID_STR_SIZE];
        const size_t len = dom_sid_string(&sids[i], text);
        PyObject *str = PyUnicode_FromStringAndSize(text, (Py_ssize_t)len);
        if (str == NULL) {
            Py_CLEAR(t);
            break;
        }
        PyTuple_SET_ITEM(t, (Py_ssize_t)i, str);
    }
    return t;
}

/* token('S-1-5-21-...', groups=('S-1-1-0',), ...): what rebuilds it; the
 * claims and device groups when there are any. */
static PyObject *py_token_repr(PyObject *self)
{
    const TokenObject *t = token_of(self);
    // Any of the four may be NULL. In that case r stays NULL, the steps below are skipped, and
    // NULL is returned with the exception of the failed part. The cleanup loop runs in both cases.
    PyObject *parts[4] = {sid_texts(t->sids, 1),
                          sid_texts(t->sids + 1, t->num_sids - 1),
                          sid_texts(t->deny_only, t->num_deny_only),
                          py_token_get_privileges(self, NULL)};
    PyObject *r = NULL;
    if (parts[0] && parts[1] && parts[2] && parts[3]) {
        // The closing parenthesis is left off here because the optional arguments are appended
        // later. For a user S-1-5-18 alone the text so far ends in ('S-1-5-18', groups=(),
        // deny_only=(), privileges=() and is completed by the last step.
        r = PyUnicode_FromFormat(
            "%s(%R, groups=%R, deny_only=%R, privileges=%R",
            Py_TYPE(self)->tp_name, PyTuple_GET_ITEM(parts[0], 0), parts[1],
            parts[2], parts[3]);
    }
    for (PyObject *p : parts) {
        Py_XDECREF(p);
    }
    const struct {
        const char *name;
        const ClaimSet *set;
    } claims[] = {{"user_claims", &t->user_claims},
                  {"device_claims", &t->device_claims},
                  {"local_claims", &t->local_claims}};
    for (const auto &c : claims) {
        if (r != NULL && c.set->dict != NULL && c.set->count != 0) {
            // Each step builds a new string from the old one and then replaces it. If that fails,
            // r becomes NULL, which turns the remaining steps off and is returned as the error.
            PyObject *more = PyUnicode_FromFormat("%U, %s=%R", r, c.name,
                                                  c.set->dict);
            Py_SETREF(r, more);
        }
    }
    if (r != NULL && t->num_device_groups != 0) {
        PyObject *groups = sid_texts(t->device_groups, t->num_device_groups);
        PyObject *more =
            groups ? PyUnicode_FromFormat("%U, device_groups=%R", r, groups)
                   : NULL;
        Py_XDECREF(groups);
        Py_SETREF(r, more);
    }
    if (r != NULL) {
        // The new string is built from the old r before Py_SETREF releases it, so using r on both
        // sides is in order.
        Py_SETREF(r, PyUnicode_FromFormat("%U)", r));
    }
    return r;
}

static PyGetSetDef py_token_getsetters[] = {
    {"user", py_token_get_user, NULL, "The user's SID.", NULL},
    {"groups", py_token_get_groups, NULL,
     "The enabled groups: they match allow and deny ACEs.", NULL},
    {"deny_only", py_token_get_deny_only, NULL,
     "SIDs that match deny ACEs only.", NULL},
    {"privileges", py_token_get_privileges, NULL,
     "The privileges held, by name.", NULL},
    {"user_claims", py_token_get_user_claims, NULL,
     "The user's claims (@User.), name to claim.", NULL},
    {"device_claims", py_token_get_device_claims, NULL,
     "The device's claims (@Device.), name to claim.", NULL},
    {"local_claims", py_token_get_local_claims, NULL,
     "The local claims (simple names), name to claim.", NULL},
    {"device_groups", py_token_get_device_groups, NULL,
     "The device's groups, for Device_Member_of.", NULL},
    {NULL, NULL, NULL, NULL, NULL},
};

/// The C view of a token object for the access check.
static struct security_token c_token(PyObject *self)
{
    // Nothing is copied: the struct borrows the token's arrays and must not be used after the
    // token object is gone. The condition callback and its argument are left zero here;
    // access_check fills them in, as they point at its own local variables.
    const TokenObject *t = token_of(self);
    struct security_token tok = {};
    tok.sids = t->sids;
    tok.num_sids = t->num_sids;
    tok.deny_only = t->deny_only;
    tok.num_deny_only = t->num_deny_only;
    tok.privileges = t->privileges;
    return tok;
}

/// The claims and device groups of a token object for the conditions.
static struct security_claims c_claims(PyObject *self)
{
    // Borrows in the same way. A claims argument that was not given appears as a NULL array with
    // count 0.
    const TokenObject *t = token_of(self);
    struct security_claims c = {};
    c.user = t->user_claims.claims;
    c.num_user = t->user_claims.count;
    c.device = t->device_claims.claims;
    c.num_device = t->device_claims.count;
    c.local = t->local_claims.claims;
    c.num_local = t->local_claims.count;
    c.device_groups = t->device_groups;
    c.num_device_groups = t->num_device_groups;
    return c;
}

/* ---------------------------------------------------------------------
 * ace.condition and ace.resource_attribute
 * ------------------------------------------------------------------- */

PY_ROW(security_ace, condition,
       .type_check = PY_SECURITY_LOC(ace, condition));
// The two computed attributes have rows like stored fields do, because record_to_set and
// refuse_type take their message texts from one. This one gives the prefix
// "security:ace.resource_attribute".
PY_ROW(security_ace, resource_attribute,
       .type_check = PY_SECURITY_LOC(ace, resource_attribute));

static PyObject *py_security_ace_get_condition(PyObject *self, void *)
{
    const auto *ace = own_record<struct security_ace>(self);
    if (ace == NULL) {
        return NULL;
    }
    // An ACE without a condition reads as None and not as an error, so callers can go through a
    // whole list without looking at the types first.
    if (!security_ace_has_condition(ace)) {
        Py_RETURN_NONE;
    }
    const char *why;
    char *text = security_condition_format(NULL, ace->body.data,
                                           ace->body.length, NULL, &why);
    if (text == NULL) {
        // The formatter returns no text in two cases: without a reason, memory ran out; with one,
        // the body cannot be put into SDDL and the reason goes into the ValueError. The resource
        // attribute getter follows the same convention.
        if (why == NULL) {
            return PyErr_NoMemory();
        }
        return PyErr_Format(PyExc_ValueError,
                            "ace.condition: cannot be written in SDDL: %s",
                            why);
    }
    PyObject *str = PyUnicode_FromString(text);
    memtree_free(text, SECURITY_LOC);
    return str;
}

static int py_security_ace_set_condition(PyObject *self, PyObject *value,
                                         void *)
{
    const Row &row = py_security_ace_condition_row;
    auto *ace = record_to_set<struct security_ace>(self, value, row);
    if (ace == NULL) {
        return -1;
    }
    // The value's type is tested before the ACE's type, so a wrong Python type is a TypeError on
    // every ACE. None is refused too on an ACE that is not of a callback type, even though reading
    // the attribute there gives None.
    if (value != Py_None && !PyUnicode_Check(value)) {
        return refuse_type(row.type_check, "str or None", "value", value);
    }
    if (!security_ace_type_is_callback(ace->type)) {
        PyErr_Format(PyExc_ValueError,
                     "ace.condition: type 0x%02x is not a callback type",
                     (unsigned)ace->type);
        return -1;
    }
    if (value == Py_None) {
        ace->body = DATA_BLOB{NULL, 0};
        return 0;
    }
    Py_ssize_t n;
    const char *s = PyUnicode_AsUTF8AndSize(value, &n);
    if (s == NULL) {
        return -1;
    }
    size_t pos = 0;
    struct text_error err;
    // The result goes into a local and is stored in the ACE only on success, so a bad condition
    // leaves the old body in place. Its bytes are allocated on the ACE's own context, so they live
    // as long as the ACE does.
    DATA_BLOB body;
    switch (security_condition_parse(context_of(self), s, (size_t)n, &pos,
                                     false, NULL, &body, &err)) {
    case SDDL_OK:
        ace->body = body;
        return 0;
    case SDDL_SYNTAX:
        // The position is converted from bytes to characters, as in from_sddl, because a condition
        // may hold text in any script.
        PyErr_Format(PyExc_ValueError,
                     "ace.condition: bad condition at position %zu: "
                     "expected %s",
                     char_position(s, err.position), err.expected);
        return -1;
    default:
        PyErr_NoMemory();
        return -1;
    }
}

static PyObject *utf16_text(const uint8_t *p, size_t n)
{
    // A fixed order also tells the decoder not to look for a byte order mark, so a leading U+FEFF
    // stays in the text as a character. The length is in bytes, as kept_utf16 gives it.
    int order = -1; /* little-endian */
    return PyUnicode_DecodeUTF16(reinterpret_cast<const char *>(p),
                                 (Py_ssize_t)n, "surrogatepass", &order);
}

/// A claim value as the Python object of its type.
static PyObject *claim_value_object(uint16_t type,
                                    const struct security_claim_value &v)
{
    // The reverse of c_claim: the signed type is cast back from the stored bits, and any nonzero
    // number counts as True. The objects are of the kinds that claim_value accepts for the same
    // type, so a value read here can be assigned again.
    switch (type) {
    case CLAIM_TYPE_INT64:
        return PyLong_FromLongLong((long long)v.number);
    case CLAIM_TYPE_UINT64:
        return PyLong_FromUnsignedLongLong(v.number);
    case CLAIM_TYPE_BOOLEAN:
        return PyBool_FromLong(v.number != 0);
    case CLAIM_TYPE_STRING:
        return utf16_text(v.data, v.length);
    case CLAIM_TYPE_OCTET_STRING:
        return PyBytes_FromStringAndSize(
            reinterpret_cast<const char *>(v.data), (Py_ssize_t)v.length);
    default: {
        /* The decoder checked the size: the SID fills the value. */
        struct dom_sid sid = {};
        dom_sid_from_bytes(v.data, v.length, &sid);
        return new_sid_object(&sid);
    }
    }
}

static PyObject *py_security_ace_get_resource_attribute(PyObject *self,
                                                        void *)
{
    const auto *ace = own_record<struct security_ace>(self);
    if (ace == NULL) {
        return NULL;
    }
    if (ace->type != SYSTEM_RESOURCE_ATTRIBUTE_ACE_TYPE) {
        Py_RETURN_NONE;
    }
    // The decoder's values array has no parent context, so this function must free it itself. A
    // failed decode returns before there is anything to free; the NULL reason again means that
    // memory ran out.
    struct security_claim c;
    const char *why;
    if (!security_resource_attribute_decode(NULL, &ace->body, &c, &why)) {
        if (why == NULL) {
            return PyErr_NoMemory();
        }
        return PyErr_Format(PyExc_ValueError,
                            "ace.resource_attribute: cannot be read: %s",
                            why);
    }
    PyObject *values = PyTuple_New((Py_ssize_t)c.num_values);
    for (size_t i = 0; values != NULL && i < c.num_values; i++) {
        PyObject *v = claim_value_object(c.value_type, c.values[i]);
        if (v == NULL) {
            Py_CLEAR(values);
            break;
        }
        PyTuple_SET_ITEM(values, (Py_ssize_t)i, v);
    }
    // Done as soon as the values have become Python objects, and also when that failed. c.name is
    // still read on the next line, so the name must not be part of this allocation.
    memtree_free(const_cast<struct security_claim_value *>(c.values),
                 SECURITY_LOC);
    PyObject *name = values ? utf16_text(c.name, c.name_length) : NULL;
    // The N format hands the references to name and values over to the new tuple, so neither is
    // released here afterwards. If the name could not be made, the call does not take place, and
    // values has to be dropped by the branch below.
    PyObject *r = name ? Py_BuildValue("(NIkN)", name, (unsigned)c.value_type,
                                       (unsigned long)c.flags, values)
                       : NULL;
    if (name == NULL) {
        Py_XDECREF(values);
    }
    return r;
}

static int py_security_ace_set_resource_attribute(PyObject *self,
                                                  PyObject *value, void *)
{
    const Row &row = py_security_ace_resource_attribute_row;
    auto *ace = record_to_set<struct security_ace>(self, value, row);
    if (ace == NULL) {
        return -1;
    }
    // Checked before None is handled, so clearing is refused too on an ACE of another type. Unlike
    // a callback type, this is a single value, so the message can state it.
    if (ace->type != SYSTEM_RESOURCE_ATTRIBUTE_ACE_TYPE) {
        PyErr_Format(PyExc_ValueError,
                     "ace.resource_attribute: type 0x%02x is not 0x12",
                     (unsigned)ace->type);
        return -1;
    }
    if (value == Py_None) {
        ace->body = DATA_BLOB{NULL, 0};
        return 0;
    }
    PyObject *name, *values, *type_arg, *flags_arg;
    unsigned long long type = 0, flags = 0;
    // Takes the same four items in the same order as the getter returns, so an attribute read from
    // one ACE can be assigned to another. The parser's own exception is cleared and replaced,
    // because it would describe argument counts and not the shape expected here. A list of four is
    // refused as well.
    if (!PyTuple_Check(value) ||
        !PyArg_ParseTuple(value, "UOOO", &name, &type_arg, &flags_arg,
                          &values)) {
        PyErr_Clear();
        return refuse_type(row.type_check, "(name, type, flags, values)",
                           "value", value);
    }
    if (pyfield::to_unsigned(type_arg, 0xFFFF, &type) < 0 ||
        pyfield::to_unsigned(flags_arg, 0xFFFFFFFFull, &flags) < 0) {
        return -1;
    }
    // Zero would make make_claim infer the type, while here the caller has to state it.
    if (type == 0) {
        PyErr_SetString(PyExc_ValueError,
                        "ace.resource_attribute: unknown claim type");
        return -1;
    }
    // From here on each step runs only if the one before it succeeded, and a single block at the
    // end releases everything, as each of those calls accepts NULL. make_claim and PyList_New set
    // their own exceptions, so a MemoryError is needed only for the value array.
    PyObject *c = make_claim(values, (int)type, (uint32_t)flags,
                             "ace.resource_attribute");
    PyObject *keep = c ? PyList_New(0) : NULL;
    const size_t n = c ? (size_t)PyTuple_GET_SIZE(claim_of(c)->values) : 0;
    auto *cv = static_cast<struct security_claim_value *>(
        keep ? PyMem_Calloc(n ? n : 1, sizeof(struct security_claim_value))
             : NULL);
    int r = -1;
    if (keep != NULL && cv == NULL) {
        PyErr_NoMemory();
    }
    struct security_claim claim;
    // c_claim moves this cursor past the values it writes, so cv is kept as the start of the array
    // for the call to PyMem_Free.
    struct security_claim_value *next = cv;
    if (cv != NULL && c_claim(keep, name, claim_of(c), &claim, &next) == 0) {
        DATA_BLOB body;
        // The claim points into keep and cv, which are both released below, whereas the body is
        // made on the ACE's context and outlives them. The ACE is changed only after the encoder
        // succeeds.
        if (!security_resource_attribute_encode(context_of(self), &claim,
                                                &body)) {
            PyErr_SetString(PyExc_ValueError,
                            "ace.resource_attribute: more than an ACE holds, "
                            "or no memory");
        } else {
            ace->body = body;
            r = 0;
        }
    }
    PyMem_Free(cv);
    Py_XDECREF(keep);
    Py_XDECREF(c);
    return r;
}

/* ---------------------------------------------------------------------
 * What a descriptor means: access check, inheritance, validity
 * ------------------------------------------------------------------- */

/// A 32-bit access mask argument: the binding's integer rule.
static int mask_arg(PyObject *value, uint32_t *out)
{
    unsigned long long v = 0;
    if (pyfield::to_unsigned(value, 0xFFFFFFFFull, &v) < 0) {
        return -1;
    }
    *out = (uint32_t)v;
    return 0;
}

static PyObject *py_security_descriptor_access_check(PyObject *self,
                                                     PyObject *args,
                                                     PyObject *kwargs)
{
    const auto *sd = own_record<struct security_descriptor>(self);
    if (sd == NULL) {
        return NULL;
    }
    static const char *kwnames[] = {"token", "desired", NULL};
    PyObject *tok, *desired_arg = NULL;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:access_check",
                                     const_cast<char **>(kwnames), &tok,
                                     &desired_arg)) {
        return NULL;
    }
    // A token is not a memtree record, so the plain Python type check is used here and not
    // is_record. c_token and c_claims cast without looking, so it has to come first.
    if (!PyObject_TypeCheck(tok, &token_Type)) {
        return PyErr_Format(PyExc_TypeError,
                            "access_check: token: expected %s, got %s",
                            token_Type.tp_name, Py_TYPE(tok)->tp_name);
    }
    uint32_t desired = SEC_FLAG_MAXIMUM_ALLOWED;
    if (desired_arg != NULL && mask_arg(desired_arg, &desired) < 0) {
        return NULL;
    }
    // The method answers 0 when access is denied. A request for no rights could only give 0 as
    // well and would look like a denial, so it is refused.
    if (desired == 0) {
        PyErr_SetString(PyExc_ValueError,
                        "access_check: desired is 0: no right is asked for");
        return NULL;
    }
    // The pieces refer to each other: ctx holds the addresses of t and claims, and t then receives
    // ctx as the argument of its condition hook. This is why t is not const and is completed last.
    // All three are locals that must stay in place until security_access_check returns.
    struct security_token t = c_token(tok);
    const struct security_claims claims = c_claims(tok);
    const struct security_condition_context ctx = {&t, &claims};
    t.condition = security_condition_hook;
    t.condition_arg = &ctx;
    return PyLong_FromUnsignedLong(security_access_check(sd, &t, desired));
}

/// An optional record argument: NULL for None or absent, else the record
/// of `type` (-1 with TypeError naming `what` for anything else).
template <class T>
static int optional_record_arg(PyObject *value, PyTypeObject *type,
                               const char *what, const T **out)
{
    *out = NULL;
    if (value == NULL || value == Py_None) {
        return 0;
    }
    if (!is_record(value, type)) {
        PyErr_Format(PyExc_TypeError, "%s: expected %s or None, got %s",
                     what, type->tp_name, Py_TYPE(value)->tp_name);
        return -1;
    }
    *out = static_cast<const T *>(record_of(value));
    return 0;
}

static PyObject *py_security_descriptor_create_child(PyObject *self,
                                                     PyObject *args,
                                                     PyObject *kwargs)
{
    const auto *parent = own_record<struct security_descriptor>(self);
    if (parent == NULL) {
        return NULL;
    }
    static const char *kwnames[] = {"is_directory", "owner", "group",
                                    "creator", "default_dacl", NULL};
    int is_directory;
    PyObject *owner_arg, *group_arg, *creator_arg = NULL, *dacl_arg = NULL;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "pOO|$OO:create_child",
                                     const_cast<char **>(kwnames),
                                     &is_directory, &owner_arg, &group_arg,
                                     &creator_arg, &dacl_arg)) {
        return NULL;
    }
    struct dom_sid owner, group;
    const struct security_descriptor *creator;
    const struct security_acl *default_dacl;
    // Owner and group may be SID text or objects and are copied into locals. The creator and the
    // default DACL are borrowed from their arguments, with NULL standing for None or an absent
    // argument. The first bad argument ends the chain with an exception that names it.
    if (sid_arg(owner_arg, "create_child: owner", &owner) < 0 ||
        sid_arg(group_arg, "create_child: group", &group) < 0 ||
        optional_record_arg(creator_arg, &security_descriptor_Type,
                            "create_child: creator", &creator) < 0 ||
        optional_record_arg(dacl_arg, &security_acl_Type,
                            "create_child: default_dacl", &default_dacl) < 0) {
        return NULL;
    }
    // The result is a plain descriptor even when self is of a Python subclass, unlike from_sddl,
    // which follows the class it is called on. The same holds for propagated.
    return pymemtree_steal(
        &security_descriptor_Type,
        security_descriptor_create_child(parent, is_directory, &owner, &group,
                                         creator, default_dacl));
}

static PyObject *py_security_descriptor_propagated(PyObject *self,
                                                   PyObject *args,
                                                   PyObject *kwargs)
{
    const auto *child = own_record<struct security_descriptor>(self);
    if (child == NULL) {
        return NULL;
    }
    static const char *kwnames[] = {"parent", "is_directory", NULL};
    PyObject *parent_arg;
    int is_directory;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "Op:propagated",
                                     const_cast<char **>(kwnames),
                                     &parent_arg, &is_directory)) {
        return NULL;
    }
    // The parent is required, so None is refused here, unlike the optional records of
    // create_child. self is the child in this method and the parent in create_child, so the two
    // calls take their descriptors from opposite sides.
    if (!is_record(parent_arg, &security_descriptor_Type)) {
        return PyErr_Format(PyExc_TypeError,
                            "propagated: parent: expected %s, got %s",
                            security_descriptor_Type.tp_name,
                            Py_TYPE(parent_arg)->tp_name);
    }
    const auto *parent =
        static_cast<const struct security_descriptor *>(record_of(parent_arg));
    return pymemtree_steal(
        &security_descriptor_Type,
        security_descriptor_propagated(child, parent, is_directory));
}

static bool append_problem(void *list, const char *problem)
{
    // Called back once per problem, with the Python list passed through as an untyped pointer.
    // PyList_Append adds its own reference, so the local one is dropped whatever the outcome.
    // False reports a failure with the Python exception already set, which
    // py_security_descriptor_problems turns into a NULL return.
    PyObject *line = PyUnicode_FromString(problem);
    if (line == NULL) {
        return false;
    }
    const int r = PyList_Append(static_cast<PyObject *>(list), line);
    Py_DECREF(line);
    return r == 0;
}

static PyObject *py_security_descriptor_problems(PyObject *self,
                                                 PyObject *)
{
    const auto *sd = own_record<struct security_descriptor>(self);
    if (sd == NULL) {
        return NULL;
    }
    PyObject *list = PyList_New(0);
    // A false result means that the list is incomplete. It is dropped, so that the caller does not
    // take a partial list for the full set of problems.
    if (list != NULL && !security_descriptor_problems(sd, append_problem,
                                                      list)) {
        Py_CLEAR(list);
    }
    return list;
}

static PyObject *py_security_acl_is_canonical(PyObject *self, PyObject *)
{
    const auto *acl = own_record<struct security_acl>(self);
    if (acl == NULL) {
        return NULL;
    }
    return PyBool_FromLong(security_acl_is_canonical(acl));
}

static PyObject *py_security_acl_canonicalize(PyObject *self, PyObject *)
{
    auto *acl = own_record<struct security_acl>(self);
    if (acl == NULL) {
        return NULL;
    }
    // Sorts the record in place, so a descriptor that shares this ACL by reference sees the new
    // order as well. A false result is reported as lack of memory.
    if (!security_acl_canonicalize(acl)) {
        return PyErr_NoMemory();
    }
    Py_RETURN_NONE;
}

static PyMethodDef py_security_acl_methods[] = {
    {"is_canonical", py_security_acl_is_canonical, METH_NOARGS,
     "A.is_canonical() -> bool\n"
     "Whether the ACEs are in canonical order: explicit denies, explicit "
     "object denies, explicit allows, explicit object allows, then "
     "inherited ACEs."},
    {"canonicalize", py_security_acl_canonicalize, METH_NOARGS,
     "A.canonicalize() -> None\n"
     "Sort the ACEs into canonical order, keeping the order within each "
     "class (so inherited ACEs keep theirs).  ACE objects read before keep "
     "what they showed."},
    {NULL, NULL, 0, NULL},
};

static PyObject *py_map_generic(PyObject *, PyObject *arg)
{
    // Works on a number alone, with no descriptor. For 0x80010000 the top bit is generic read and
    // becomes 0x120089, while the delete bit 0x10000 is kept, giving 0x130089.
    uint32_t mask;
    if (mask_arg(arg, &mask) < 0) {
        return NULL;
    }
    return PyLong_FromUnsignedLong(security_map_generic(mask));
}

static PyMethodDef security_module_methods[] = {
    {"map_generic", py_map_generic, METH_O,
     "map_generic(mask) -> int\n"
     "The mask with each generic right replaced by the file rights it "
     "stands for (GR: 0x120089, GW: 0x120116, GX: 0x1200a0, GA: "
     "0x1f01ff); other bits kept."},
    {NULL, NULL, 0, NULL},
};

// Functions that take keywords have three parameters, so they are cast through void (*)(void) to
// fit the table's function type, and their flags must include METH_KEYWORDS for Python to call
// them correctly. Unpacking goes through ReplaceParts, which keeps the old content when the input
// is refused.
static PyMethodDef py_security_descriptor_methods[] = {
    PY_NDR_METHOD_DEFS(
        (pyndr::pack<security_descriptor, security_descriptor_push_selfrel,
                     security_descriptor_labels>),
        (pyndr::unpack<security_descriptor, pysecurity::ReplaceParts>),
        (pyndr::print_text<security_descriptor, security_descriptor_print,
                           security_descriptor_print_name,
                           security_descriptor_labels>),
        ": the self-relative form"),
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
    {"access_check",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(
         py_security_descriptor_access_check)),
     METH_VARARGS | METH_KEYWORDS,
     "S.access_check(token, desired=SEC_FLAG_MAXIMUM_ALLOWED) -> int\n"
     "The rights this descriptor grants the token for the desired mask "
     "(generic rights mapped to file rights), or 0 when it denies them.  "
     "SEC_FLAG_MAXIMUM_ALLOWED asks for every right it grants."},
    {"create_child",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(
         py_security_descriptor_create_child)),
     METH_VARARGS | METH_KEYWORDS,
     "S.create_child(is_directory, owner, group, *, creator=None, "
     "default_dacl=None) -> descriptor\n"
     "The descriptor a new file or directory created under this one gets: "
     "the ACEs it inherits (CREATOR OWNER and CREATOR GROUP replaced by "
     "owner and group), after the creator's own (a descriptor) when "
     "given; default_dacl (an acl) when nothing else gives a DACL."},
    {"propagated",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(
         py_security_descriptor_propagated)),
     METH_VARARGS | METH_KEYWORDS,
     "S.propagated(parent, is_directory) -> descriptor\n"
     "This descriptor after the inheritable ACEs of parent changed: its "
     "explicit ACEs in their order, then what parent gives now; a "
     "protected ACL is left as it is.  S itself is not changed."},
    {"problems", py_security_descriptor_problems, METH_NOARGS,
     "S.problems() -> list[str]\n"
     "What is wrong with this descriptor, one line per problem: ACE types "
     "in the wrong ACL, rights no ACE may hold, undefined flags, malformed "
     "conditions, sizes the wire cannot hold, a DACL out of canonical "
     "order.  Empty when valid."},
    {NULL, NULL, 0, NULL},
};

/* ---------------------------------------------------------------------
 * Content equality of ACEs, ACLs and descriptors
 * ------------------------------------------------------------------- */

template <class T, PyTypeObject *type,
          bool (*equal)(const T *, const T *)>
static PyObject *py_content_richcompare(PyObject *a, PyObject *b, int op)
{
    // One template serves the three record types, each with its own equality function. Comparing
    // an ACE with an ACL gives NotImplemented, and Python then settles == as False. As with SIDs,
    // b is checked before record_of and the cast are applied to it.
    if ((op != Py_EQ && op != Py_NE) || !is_record(b, type)) {
        Py_RETURN_NOTIMPLEMENTED;
    }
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
// The base class and the instance size are absent here because they come from the memtree module
// at run time; PyInit_security sets them before it readies the type. The same holds for ace, acl
// and descriptor. This is the one of the four with a hash, over the same fields as its equality.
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

// Marked unhashable because equality follows the content, and the content can be changed through
// the setters. The acl and descriptor types do the same.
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
    .tp_new = py_security_ace_new,
    .tp_vectorcall = py_security_ace_vectorcall,
};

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
    .tp_methods = py_security_acl_methods,
    .tp_getset = py_security_acl_getsetters,
    .tp_new = py_security_acl_new,
    .tp_vectorcall = py_security_acl_vectorcall,
};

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
    .tp_new = py_security_descriptor_new,
    .tp_vectorcall = py_security_descriptor_vectorcall,
};

// Has its own struct size and deallocator, as it is an ordinary Python object and not a memtree
// record. Without the BASETYPE flag it cannot be subclassed, which make_claim relies on when it
// allocates claim_Type directly.
PyTypeObject claim_Type = {
    .ob_base = PyVarObject_HEAD_INIT(NULL, 0)
    .tp_name = "varnel.dcerpc.security.claim",
    .tp_basicsize = sizeof(ClaimObject),
    .tp_dealloc = py_claim_dealloc,
    .tp_repr = py_claim_repr,
    .tp_hash = PyObject_HashNotImplemented,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "claim(values, *, type=None, flags=0): a claim's values, for "
              "the claims of a token.\n\n"
              "Without type, the values' Python type gives it (int: INT64, "
              "bool: BOOLEAN, str: STRING, bytes: OCTET_STRING, dom_sid: "
              "SID); with it (CLAIM_TYPE_*), UINT64 and SID text too.  "
              "flags CLAIM_FLAG_CASE_SENSITIVE makes string comparisons "
              "exact.",
    .tp_richcompare = py_claim_richcompare,
    .tp_getset = py_claim_getsetters,
    .tp_new = py_claim_new,
};

// Defines no comparison or hash, so tokens compare by identity: two built from the same arguments
// are not equal. It has no setters either, so the C arrays made in py_token_new stay in line with
// what the getters show.
PyTypeObject token_Type = {
    .ob_base = PyVarObject_HEAD_INIT(NULL, 0)
    .tp_name = "varnel.dcerpc.security.token",
    .tp_basicsize = sizeof(TokenObject),
    .tp_dealloc = py_token_dealloc,
    .tp_repr = py_token_repr,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "token(user, groups=(), *, deny_only=(), privileges=(), "
              "user_claims=None, device_claims=None, device_groups=(), "
              "local_claims=None): who asks, for "
              "descriptor.access_check.\n\n"
              "SIDs as dom_sid or SID text.  The user and the groups match "
              "allow and deny ACEs, deny_only SIDs deny ACEs only.  "
              "Privileges by name: SeSecurityPrivilege grants "
              "SEC_FLAG_SYSTEM_SECURITY, SeTakeOwnershipPrivilege "
              "SEC_STD_WRITE_OWNER; the other Windows privileges are "
              "accepted and change nothing.  Claims, for the conditions of "
              "callback ACEs: a dict of name to a claim or to a list of "
              "values.",
    .tp_getset = py_token_getsetters,
    .tp_new = py_token_new,
};
} // namespace

/* =====================================================================
 * Module
 * ===================================================================== */

static struct PyModuleDef security_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "varnel.dcerpc.security",
    .m_doc = "Security descriptors: SIDs, ACEs, ACLs and descriptors, their "
             "self-relative form and SDDL, and what they mean: the access "
             "check, the descriptor of a new file, re-propagation, canonical "
             "order and validity.",
    .m_size = -1,
    .m_methods = security_module_methods,
};

PyMODINIT_FUNC PyInit_security(void)
{
    // The memtree module must be loaded before pymemtree_import, and that call must succeed before
    // the base type and its size are asked for below. The module reference can be dropped at once,
    // since Python's table of loaded modules keeps its own.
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
    // PyType_Ready copies inherited slots from the base class and lays out the type, so the base
    // and the size must be set before the call. Token and claim are not based on the memtree
    // object and are readied separately.
    for (const auto &t : types) {
        t.type->tp_base = pymemtree_BaseObject_type();
        t.type->tp_basicsize = pymemtree_BaseObject_size();
        if (PyType_Ready(t.type) < 0) {
            return NULL;
        }
    }
    if (PyType_Ready(&token_Type) < 0 || PyType_Ready(&claim_Type) < 0) {
        return NULL;
    }
    PyObject *m = PyModule_Create(&security_module);
    if (m == NULL) {
        return NULL;
    }
    if (PyModule_AddObjectRef(m, "token",
                              reinterpret_cast<PyObject *>(&token_Type)) < 0 ||
        PyModule_AddObjectRef(m, "claim",
                              reinterpret_cast<PyObject *>(&claim_Type)) < 0) {
        Py_DECREF(m);
        return NULL;
    }
    // PyModule_AddObject takes over a reference on success but not on failure, hence the increment
    // before it and the release in the error path. PyModule_AddObjectRef, used above for token and
    // claim, leaves the caller's reference alone and needs neither.
    for (const auto &t : types) {
        Py_INCREF(t.type);
        if (PyModule_AddObject(m, t.name,
                               reinterpret_cast<PyObject *>(t.type)) < 0) {
            Py_DECREF(t.type);
            Py_DECREF(m);
            return NULL;
        }
    }
    /* The control bits of descriptor.type, under the names the printer
     * gives them, so that callers name bits from the module itself; then
     * the rights and the ACE types and flags. */
#define SEC_DESC_CONSTANT(bit) {#bit, bit}
    // The macros turn the C name into the Python name, so the two cannot drift apart:
    // SEC_DESC_CONSTANT(SEC_STD_DELETE) gives {"SEC_STD_DELETE", SEC_STD_DELETE}.
    // SEC_ACE_TYPE(ACCESS_DENIED) gives "SEC_ACE_TYPE_ACCESS_DENIED" with the value
    // ACCESS_DENIED_ACE_TYPE. The inheritance and audit flags are listed by hand because their
    // Python names differ from the C ones.
    static const struct {
        const char *name;
        long value;
    } constants[] = {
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
        /* Access rights, the file generic mapping, ACE types and flags. */
        SEC_DESC_CONSTANT(SEC_FILE_READ_DATA),
        SEC_DESC_CONSTANT(SEC_FILE_WRITE_DATA),
        SEC_DESC_CONSTANT(SEC_FILE_APPEND_DATA),
        SEC_DESC_CONSTANT(SEC_FILE_READ_EA),
        SEC_DESC_CONSTANT(SEC_FILE_WRITE_EA),
        SEC_DESC_CONSTANT(SEC_FILE_EXECUTE),
        SEC_DESC_CONSTANT(SEC_DIR_DELETE_CHILD),
        SEC_DESC_CONSTANT(SEC_FILE_READ_ATTRIBUTE),
        SEC_DESC_CONSTANT(SEC_FILE_WRITE_ATTRIBUTE),
        SEC_DESC_CONSTANT(SEC_STD_DELETE),
        SEC_DESC_CONSTANT(SEC_STD_READ_CONTROL),
        SEC_DESC_CONSTANT(SEC_STD_WRITE_DAC),
        SEC_DESC_CONSTANT(SEC_STD_WRITE_OWNER),
        SEC_DESC_CONSTANT(SEC_STD_SYNCHRONIZE),
        SEC_DESC_CONSTANT(SEC_FLAG_SYSTEM_SECURITY),
        SEC_DESC_CONSTANT(SEC_FLAG_MAXIMUM_ALLOWED),
        SEC_DESC_CONSTANT(SEC_GENERIC_ALL),
        SEC_DESC_CONSTANT(SEC_GENERIC_EXECUTE),
        SEC_DESC_CONSTANT(SEC_GENERIC_WRITE),
        SEC_DESC_CONSTANT(SEC_GENERIC_READ),
        SEC_DESC_CONSTANT(SEC_FILE_GENERIC_READ),
        SEC_DESC_CONSTANT(SEC_FILE_GENERIC_WRITE),
        SEC_DESC_CONSTANT(SEC_FILE_GENERIC_EXECUTE),
        SEC_DESC_CONSTANT(SEC_FILE_ALL),
#define SEC_ACE_TYPE(name) {"SEC_ACE_TYPE_" #name, name##_ACE_TYPE}
        SEC_ACE_TYPE(ACCESS_ALLOWED),
        SEC_ACE_TYPE(ACCESS_DENIED),
        SEC_ACE_TYPE(SYSTEM_AUDIT),
        SEC_ACE_TYPE(SYSTEM_ALARM),
        SEC_ACE_TYPE(ACCESS_ALLOWED_COMPOUND),
        SEC_ACE_TYPE(ACCESS_ALLOWED_OBJECT),
        SEC_ACE_TYPE(ACCESS_DENIED_OBJECT),
        SEC_ACE_TYPE(SYSTEM_AUDIT_OBJECT),
        SEC_ACE_TYPE(SYSTEM_ALARM_OBJECT),
        SEC_ACE_TYPE(ACCESS_ALLOWED_CALLBACK),
        SEC_ACE_TYPE(ACCESS_DENIED_CALLBACK),
        SEC_ACE_TYPE(ACCESS_ALLOWED_CALLBACK_OBJECT),
        SEC_ACE_TYPE(ACCESS_DENIED_CALLBACK_OBJECT),
        SEC_ACE_TYPE(SYSTEM_AUDIT_CALLBACK),
        SEC_ACE_TYPE(SYSTEM_ALARM_CALLBACK),
        SEC_ACE_TYPE(SYSTEM_AUDIT_CALLBACK_OBJECT),
        SEC_ACE_TYPE(SYSTEM_ALARM_CALLBACK_OBJECT),
        SEC_ACE_TYPE(SYSTEM_MANDATORY_LABEL),
        SEC_ACE_TYPE(SYSTEM_RESOURCE_ATTRIBUTE),
        SEC_ACE_TYPE(SYSTEM_SCOPED_POLICY_ID),
#undef SEC_ACE_TYPE
        {"SEC_ACE_FLAG_OBJECT_INHERIT", OBJECT_INHERIT_ACE},
        {"SEC_ACE_FLAG_CONTAINER_INHERIT", CONTAINER_INHERIT_ACE},
        {"SEC_ACE_FLAG_NO_PROPAGATE_INHERIT", NO_PROPAGATE_INHERIT_ACE},
        {"SEC_ACE_FLAG_INHERIT_ONLY", INHERIT_ONLY_ACE},
        {"SEC_ACE_FLAG_INHERITED_ACE", INHERITED_ACE},
        {"SEC_ACE_FLAG_SUCCESSFUL_ACCESS", SUCCESSFUL_ACCESS_ACE_FLAG},
        {"SEC_ACE_FLAG_FAILED_ACCESS", FAILED_ACCESS_ACE_FLAG},
        /* Claim value types and the flag evaluation reads. */
        SEC_DESC_CONSTANT(CLAIM_TYPE_INT64),
        SEC_DESC_CONSTANT(CLAIM_TYPE_UINT64),
        SEC_DESC_CONSTANT(CLAIM_TYPE_STRING),
        SEC_DESC_CONSTANT(CLAIM_TYPE_SID),
        SEC_DESC_CONSTANT(CLAIM_TYPE_BOOLEAN),
        SEC_DESC_CONSTANT(CLAIM_TYPE_OCTET_STRING),
        SEC_DESC_CONSTANT(CLAIM_FLAG_CASE_SENSITIVE),
#undef SEC_DESC_CONSTANT
    };
    for (const auto &c : constants) {
        if (PyModule_AddIntConstant(m, c.name, c.value) < 0) {
            Py_DECREF(m);
            return NULL;
        }
    }
    return m;
}
