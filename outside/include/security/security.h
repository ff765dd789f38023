/*
 * The records of varnel.dcerpc.security: SIDs, access control entries and
 * lists, and the security descriptor that holds them.  Their encoding is
 * the self-relative form (outside/security/selfrel.cpp), their text form
 * SDDL (outside/security/sddl.cpp).
 *
 * Ownership: a descriptor's owner_sid, group_sid, sacl and dacl each point
 * at an allocation of its own ("struct dom_sid", "struct security_acl"),
 * so that a view of the part can hold it alive; an ACL's aces are one
 * memtree_array; an ACE holds its trustee by value and its body bytes in
 * a block of the ACE's memory context.
 */
#ifndef OUTSIDE_SECURITY_H
#define OUTSIDE_SECURITY_H

#include <stdint.h>

#include "ndr_types.h"

#define DOM_SID_NAME "struct dom_sid"
#define SECURITY_ACL_NAME "struct security_acl"
#define SECURITY_ACES_NAME "ARRAY: object->aces"

#define SID_MAX_SUB_AUTHORITIES 15
/// Largest identifier authority: 48 bits.
#define SID_MAX_ID_AUTH 0xFFFFFFFFFFFFull

struct dom_sid {
    uint8_t revision;  /* 1 for every SID in use; any value round-trips */
    uint8_t num_auths; /* 0 <= num_auths <= SID_MAX_SUB_AUTHORITIES */
    uint8_t id_auth[6]; /* identifier authority, most significant byte first */
    uint32_t sub_auths[SID_MAX_SUB_AUTHORITIES]; /* [num_auths..] are 0 */
};

/// A GUID in its field form; on the wire and in text the first three
/// fields are numbers (little-endian on the wire), the rest bytes.
struct GUID {
    uint32_t time_low;
    uint16_t time_mid;
    uint16_t time_hi_and_version;
    uint8_t clock_seq[2];
    uint8_t node[6];
};

/* ACE types. */
#define ACCESS_ALLOWED_ACE_TYPE 0x00
#define ACCESS_DENIED_ACE_TYPE 0x01
#define SYSTEM_AUDIT_ACE_TYPE 0x02
#define SYSTEM_ALARM_ACE_TYPE 0x03
#define ACCESS_ALLOWED_COMPOUND_ACE_TYPE 0x04
#define ACCESS_ALLOWED_OBJECT_ACE_TYPE 0x05
#define ACCESS_DENIED_OBJECT_ACE_TYPE 0x06
#define SYSTEM_AUDIT_OBJECT_ACE_TYPE 0x07
#define SYSTEM_ALARM_OBJECT_ACE_TYPE 0x08
#define ACCESS_ALLOWED_CALLBACK_ACE_TYPE 0x09
#define ACCESS_DENIED_CALLBACK_ACE_TYPE 0x0A
#define ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE 0x0B
#define ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE 0x0C
#define SYSTEM_AUDIT_CALLBACK_ACE_TYPE 0x0D
#define SYSTEM_ALARM_CALLBACK_ACE_TYPE 0x0E
#define SYSTEM_AUDIT_CALLBACK_OBJECT_ACE_TYPE 0x0F
#define SYSTEM_ALARM_CALLBACK_OBJECT_ACE_TYPE 0x10
#define SYSTEM_MANDATORY_LABEL_ACE_TYPE 0x11
#define SYSTEM_RESOURCE_ATTRIBUTE_ACE_TYPE 0x12
#define SYSTEM_SCOPED_POLICY_ID_ACE_TYPE 0x13

/* ACE flags. */
#define OBJECT_INHERIT_ACE 0x01
#define CONTAINER_INHERIT_ACE 0x02
#define NO_PROPAGATE_INHERIT_ACE 0x04
#define INHERIT_ONLY_ACE 0x08
#define INHERITED_ACE 0x10
#define SUCCESSFUL_ACCESS_ACE_FLAG 0x40
#define FAILED_ACCESS_ACE_FLAG 0x80

/* Object ACE flags: which of the two GUIDs are present. */
#define ACE_OBJECT_TYPE_PRESENT 0x1
#define ACE_INHERITED_OBJECT_TYPE_PRESENT 0x2

#define ACL_REVISION 2
#define ACL_REVISION_DS 4 /* an ACL that holds object ACEs */
#define SECURITY_DESCRIPTOR_REVISION 1

/*
 * An ACE.  What the encoding holds depends on the type (see
 * security_ace_kind): the modeled types hold access_mask, for the object
 * types object_flags and the GUIDs that the flags say are present, then
 * the trustee, then `body`, the bytes that follow the trustee (callback
 * application data, a resource attribute, padding).  The other types hold
 * only `body`: everything after the 4-byte ACE header.  Fields the type
 * does not hold are neither encoded nor compared.
 */
struct security_ace {
    uint8_t type;
    uint8_t flags;
    uint32_t access_mask;
    uint32_t object_flags;
    struct GUID object_type;           /* held with ACE_OBJECT_TYPE_PRESENT */
    struct GUID inherited_object_type; /* held with the inherited bit (2) */
    struct dom_sid trustee;
    DATA_BLOB body;
};

struct security_acl {
    uint8_t revision;
    uint32_t num_aces;          /* the count; aces holds at least that many */
    struct security_ace *aces;  /* memtree_array; NULL when empty */
};

/* Control bits of security_descriptor.type. */
#define SEC_DESC_OWNER_DEFAULTED 0x0001
#define SEC_DESC_GROUP_DEFAULTED 0x0002
#define SEC_DESC_DACL_PRESENT 0x0004
#define SEC_DESC_DACL_DEFAULTED 0x0008
#define SEC_DESC_SACL_PRESENT 0x0010
#define SEC_DESC_SACL_DEFAULTED 0x0020
#define SEC_DESC_DACL_TRUSTED 0x0040
#define SEC_DESC_SERVER_SECURITY 0x0080
#define SEC_DESC_DACL_AUTO_INHERIT_REQ 0x0100
#define SEC_DESC_SACL_AUTO_INHERIT_REQ 0x0200
#define SEC_DESC_DACL_AUTO_INHERITED 0x0400
#define SEC_DESC_SACL_AUTO_INHERITED 0x0800
#define SEC_DESC_DACL_PROTECTED 0x1000
#define SEC_DESC_SACL_PROTECTED 0x2000
#define SEC_DESC_RM_CONTROL_VALID 0x4000
#define SEC_DESC_SELF_RELATIVE 0x8000

struct security_descriptor {
    uint8_t revision;
    uint16_t type; /* control word; SEC_DESC_SELF_RELATIVE set once decoded */
    struct dom_sid *owner_sid;  /* NULL or a DOM_SID_NAME allocation */
    struct dom_sid *group_sid;  /* NULL or a DOM_SID_NAME allocation */
    struct security_acl *sacl;  /* NULL or a SECURITY_ACL_NAME allocation */
    struct security_acl *dacl;  /* NULL or a SECURITY_ACL_NAME allocation */
    uint8_t sbz1; /* resource manager control when SEC_DESC_RM_CONTROL_VALID;
                     else 0 */
};

#endif
