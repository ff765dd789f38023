/*
 * What a descriptor means for files and directories, as Windows evaluates
 * and derives it: generic mapping, the access check, the descriptor of a
 * new object and the re-propagation of a parent's inheritable ACEs,
 * canonical order and validity.  The rules are MS-DTYP's (2.4.3, 2.4.5,
 * 2.5.3.2, 2.5.3.4); where its pseudocode disagrees with Microsoft's other
 * documents or with listings taken from Windows systems, those are
 * followed, and the code says so where it applies.
 *
 * Everything here reads descriptors as the decoder leaves them (hostile
 * input included): counts never beyond what an ACL's array holds, any ACE
 * type, any flags.  What is built (create_child, propagated) is a new
 * top-level allocation whose size is linear in its inputs': a directory
 * receives at most two ACEs for each inheritable ACE of its parent.
 */
#ifndef SECURITY_SEMANTICS_H
#define SECURITY_SEMANTICS_H

#include <stddef.h>
#include <stdint.h>

#include "security.h"

/* ------------------------------------------------------------------ */
/* Access rights                                                      */
/* ------------------------------------------------------------------ */

#define SEC_FILE_READ_DATA 0x00000001 /* directory: list */
#define SEC_FILE_WRITE_DATA 0x00000002 /* directory: add a file */
#define SEC_FILE_APPEND_DATA 0x00000004 /* directory: add a subdirectory */
#define SEC_FILE_READ_EA 0x00000008
#define SEC_FILE_WRITE_EA 0x00000010
#define SEC_FILE_EXECUTE 0x00000020 /* directory: traverse */
#define SEC_DIR_DELETE_CHILD 0x00000040
#define SEC_FILE_READ_ATTRIBUTE 0x00000080
#define SEC_FILE_WRITE_ATTRIBUTE 0x00000100

#define SEC_STD_DELETE 0x00010000
#define SEC_STD_READ_CONTROL 0x00020000
#define SEC_STD_WRITE_DAC 0x00040000
#define SEC_STD_WRITE_OWNER 0x00080000
#define SEC_STD_SYNCHRONIZE 0x00100000

#define SEC_FLAG_SYSTEM_SECURITY 0x01000000
#define SEC_FLAG_MAXIMUM_ALLOWED 0x02000000

#define SEC_GENERIC_ALL 0x10000000
#define SEC_GENERIC_EXECUTE 0x20000000
#define SEC_GENERIC_WRITE 0x40000000
#define SEC_GENERIC_READ 0x80000000
#define SEC_GENERIC_MASK 0xF0000000

/* The file generic mapping, and the rights a file has. */
#define SEC_FILE_GENERIC_READ 0x00120089
#define SEC_FILE_GENERIC_WRITE 0x00120116
#define SEC_FILE_GENERIC_EXECUTE 0x001200A0
#define SEC_FILE_ALL 0x001F01FF

/// Each generic bit replaced by its file rights; other bits kept.
uint32_t security_map_generic(uint32_t mask);

/* ------------------------------------------------------------------ */
/* Well-known SIDs the rules name                                     */
/* ------------------------------------------------------------------ */

bool security_sid_is_creator_owner(const struct dom_sid *sid); /* S-1-3-0 */
bool security_sid_is_creator_group(const struct dom_sid *sid); /* S-1-3-1 */
bool security_sid_is_owner_rights(const struct dom_sid *sid);  /* S-1-3-4 */
bool security_sid_is_everyone(const struct dom_sid *sid);      /* S-1-1-0 */

/// The DACL (or the SACL) that counts: only while its PRESENT bit is set;
/// NULL for none (sd NULL included).
const struct security_acl *
security_descriptor_acl(const struct security_descriptor *sd, bool dacl);

/* ------------------------------------------------------------------ */
/* Tokens and the access check                                        */
/* ------------------------------------------------------------------ */

/// The privileges the check knows by name; only two of them change it.
enum security_privilege {
    SEC_PRIV_SECURITY,        /* SeSecurityPrivilege: the SACL's right */
    SEC_PRIV_TAKE_OWNERSHIP,  /* SeTakeOwnershipPrivilege: WRITE_OWNER */
    SEC_PRIV_FIRST_UNCHECKED, /* the rest are held, never consulted */
};
/// The bit of privilege `name` (index into the table of known names), or
/// -1 when the name is not one; names are case-sensitive, as Windows
/// writes them.
int security_privilege_by_name(const char *name, size_t n);
/// The name of privilege bit `bit`, or NULL past the table.
const char *security_privilege_name(int bit);
/// How many privileges have names (each is one bit of the token's set).
int security_privilege_count(void);

/// What a condition of a callback ACE evaluates to.
enum security_condition {
    SECURITY_CONDITION_FALSE,
    SECURITY_CONDITION_TRUE,
    SECURITY_CONDITION_UNKNOWN,
};

/*
 * Who asks.  sids[0] is the user; sids[1..] are the enabled groups; they
 * match allow and deny ACEs.  deny_only SIDs match deny ACEs only.
 * privileges holds bit (1 << security_privilege) for each held privilege.
 * condition decides a callback ACE's condition (NULL: every condition is
 * UNKNOWN).
 */
struct security_token {
    const struct dom_sid *sids;
    size_t num_sids;
    const struct dom_sid *deny_only;
    size_t num_deny_only;
    uint64_t privileges;
    enum security_condition (*condition)(const void *arg,
                                         const struct security_descriptor *sd,
                                         const struct security_ace *ace);
    const void *condition_arg;
};

/*
 * The access check: the rights granted for `desired`, or 0
 * when the request is denied.  SEC_FLAG_MAXIMUM_ALLOWED in `desired` asks
 * for every right the descriptor grants; other bits beside it must all be
 * granted too.  A desired mask of 0 gives 0.
 */
uint32_t security_access_check(const struct security_descriptor *sd,
                               const struct security_token *token,
                               uint32_t desired);

/* ------------------------------------------------------------------ */
/* Inheritance                                                        */
/* ------------------------------------------------------------------ */

/*
 * The descriptor a new file or directory gets under `parent`, a new
 * top-level allocation named SECURITY_DESCRIPTOR_NAME with its parts
 * beneath it, or NULL when memory runs out.  owner and group are the new
 * object's unless `creator` holds its own; creator (NULL: none) gives the
 * ACLs the creator asked for; default_dacl (NULL: none) is used when
 * neither the parent nor the creator gives a DACL.
 */
struct security_descriptor *security_descriptor_create_child(
    const struct security_descriptor *parent, bool is_directory,
    const struct dom_sid *owner, const struct dom_sid *group,
    const struct security_descriptor *creator,
    const struct security_acl *default_dacl);

/*
 * `child` after the inheritable ACEs of `parent` changed: a new descriptor
 * as create_child makes it, or NULL when memory runs out.  `child` is not
 * changed.
 */
struct security_descriptor *security_descriptor_propagated(
    const struct security_descriptor *child,
    const struct security_descriptor *parent, bool is_directory);

/* ------------------------------------------------------------------ */
/* Canonical order and validity                                       */
/* ------------------------------------------------------------------ */

/// Explicit denies, explicit object denies, explicit allows, explicit
/// object allows, then inherited ACEs ("Order of ACEs in a DACL").
bool security_acl_is_canonical(const struct security_acl *acl);
/// A stable sort into that order.  The ACEs move to a new array under the
/// ACL, which holds the old one (views of its elements, bodies) alive;
/// false when memory runs out, the ACL then unchanged.
bool security_acl_canonicalize(struct security_acl *acl);

/// Receives each problem found, as a NUL-terminated line; returns false
/// to stop the check (no memory on the caller's side).
typedef bool (*security_problem_fn)(void *arg, const char *problem);

/*
 * Every problem of `sd` that icacls /verify and MS-DTYP 2.4.5 name, and
 * callback ACEs whose condition does not decode, passed to `report` in
 * the order DACL, SACL, then ACE by ACE.  Returns false when `report` did.
 */
bool security_descriptor_problems(const struct security_descriptor *sd,
                                  security_problem_fn report, void *arg);

#endif
