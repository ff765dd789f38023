/*
 * The input of fuzz_security_semantics, shared with the seed generator:
 *
 *   [0..1]  length of the parent descriptor (little-endian; cut to what
 *           follows the header)
 *   [2]     flags, below
 *   [3..4]  which SIDs of the pool are the token's enabled SIDs (bit i:
 *           SID i; the first is the user)
 *   [5..6]  which are its deny-only SIDs
 *   [7..10] a desired mask (little-endian)
 *   then the parent's self-relative bytes, then the child's (the rest)
 *
 * The pool: owner and group of the parent, owner and group of the child,
 * then the trustees of their ACEs (DACL, then SACL, parent first), at
 * most SEMANTICS_POOL SIDs.
 */
#ifndef FUZZ_SECURITY_SEMANTICS_INPUT_H
#define FUZZ_SECURITY_SEMANTICS_INPUT_H

#include <stddef.h>
#include <stdint.h>

#define SEMANTICS_HEADER 11
#define SEMANTICS_POOL 16

#define SEMANTICS_DIRECTORY 0x01      /* the child is a directory */
#define SEMANTICS_PRIV_SECURITY 0x02  /* SeSecurityPrivilege */
#define SEMANTICS_PRIV_OWNERSHIP 0x04 /* SeTakeOwnershipPrivilege */
#define SEMANTICS_CREATOR 0x08        /* the child is create_child's creator */
#define SEMANTICS_DEFAULT_DACL 0x10   /* the child's DACL is its default DACL */
#define SEMANTICS_CONDITION_SHIFT 5   /* bits 5-7: how conditions come out */

static inline void semantics_header(uint8_t out[SEMANTICS_HEADER],
                                    uint16_t parent_length, uint8_t flags,
                                    uint16_t enabled, uint16_t deny_only,
                                    uint32_t desired)
{
    out[0] = (uint8_t)parent_length;
    out[1] = (uint8_t)(parent_length >> 8);
    out[2] = flags;
    out[3] = (uint8_t)enabled;
    out[4] = (uint8_t)(enabled >> 8);
    out[5] = (uint8_t)deny_only;
    out[6] = (uint8_t)(deny_only >> 8);
    for (int i = 0; i < 4; i++)
        out[7 + i] = (uint8_t)(desired >> (8 * i));
}

#endif
