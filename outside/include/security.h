/*
 * The security descriptor record of varnel.dcerpc.security and its NDR
 * codec (outside/security/ndr_security.cpp).
 */
#ifndef OUTSIDE_SECURITY_H
#define OUTSIDE_SECURITY_H

#include <stdint.h>

struct dom_sid;
struct security_acl;

/* Control bits of security_descriptor.type. */
#define SEC_DESC_SELF_RELATIVE 0x8000

struct security_descriptor {
    uint8_t revision;
    uint16_t type; /* control word; SEC_DESC_SELF_RELATIVE set once decoded */
    struct dom_sid *owner_sid;
    struct dom_sid *group_sid;
    struct security_acl *sacl;
    struct security_acl *dacl;
};

#endif
