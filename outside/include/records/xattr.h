/*
 * The records of the xattr interface, as plain structures.
 *
 * Field order, width and signedness follow the interface definition.  They
 * belong to the record codecs' layer (outside/ndr/ndr_xattr.cpp, the
 * descriptions in ndr_xattr_layout.h), which the Python binding above
 * builds on.
 */
#ifndef XATTR_RECORDS_H
#define XATTR_RECORDS_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "ndr_types.h"
#include "security.h"

static_assert(sizeof(uid_t) == 4 && sizeof(gid_t) == 4,
              "uid_t and gid_t are 32-bit fields of the records");

/* Bits of xattr_DosInfoValidFlags: which fields of a level-3, -4 or -5
 * record hold a value. */
#define XATTR_DOSINFO_ATTRIB 0x00000001
#define XATTR_DOSINFO_EA_SIZE 0x00000002
#define XATTR_DOSINFO_SIZE 0x00000004
#define XATTR_DOSINFO_ALLOC_SIZE 0x00000008
#define XATTR_DOSINFO_CREATE_TIME 0x00000010
#define XATTR_DOSINFO_CHANGE_TIME 0x00000020
#define XATTR_DOSINFO_ITIME 0x00000040

struct xattr_DosInfoFFFFCompat {
    uint32_t attrib;
};

struct xattr_DosInfo1 {
    uint32_t attrib;
    uint32_t ea_size;
    udlong size;
    udlong alloc_size;
    NTTIME create_time;
    NTTIME change_time;
};

struct xattr_DosInfo2Old {
    uint32_t flags;
    uint32_t attrib;
    uint32_t ea_size;
    udlong size;
    udlong alloc_size;
    NTTIME create_time;
    NTTIME change_time;
    NTTIME write_time;
    const char *name; /* must lie beyond every other arm of xattr_DosInfo */
};

struct xattr_DosInfo3 {
    uint32_t valid_flags; /* xattr_DosInfoValidFlags */
    uint32_t attrib;
    uint32_t ea_size;
    udlong size;
    udlong alloc_size;
    NTTIME create_time;
    NTTIME change_time;
};

struct xattr_DosInfo4 {
    uint32_t valid_flags; /* xattr_DosInfoValidFlags */
    uint32_t attrib;
    NTTIME itime;
    NTTIME create_time;
};

struct xattr_DosInfo5 {
    uint32_t valid_flags; /* xattr_DosInfoValidFlags */
    uint32_t attrib;
    NTTIME create_time;
};

/* All arms start at the union's first byte; the container's version
 * selects the arm (0xFFFF, 1, 2, 3, 4 or 5). */
union xattr_DosInfo {
    struct xattr_DosInfoFFFFCompat compatinfoFFFF;
    struct xattr_DosInfo1 info1;
    struct xattr_DosInfo2Old oldinfo2;
    struct xattr_DosInfo3 info3;
    struct xattr_DosInfo4 info4;
    struct xattr_DosInfo5 info5;
};

/* No other arm may write the bytes that level 2 reads as its name pointer:
 * a version change would otherwise turn integers into a pointer. */
static_assert(offsetof(struct xattr_DosInfo2Old, name) >=
                  sizeof(struct xattr_DosInfoFFFFCompat) &&
              offsetof(struct xattr_DosInfo2Old, name) >=
                  sizeof(struct xattr_DosInfo1) &&
              offsetof(struct xattr_DosInfo2Old, name) >=
                  sizeof(struct xattr_DosInfo3) &&
              offsetof(struct xattr_DosInfo2Old, name) >=
                  sizeof(struct xattr_DosInfo4) &&
              offsetof(struct xattr_DosInfo2Old, name) >=
                  sizeof(struct xattr_DosInfo5),
              "DosInfo2Old.name overlaps another arm of xattr_DosInfo");

struct xattr_DosAttrib {
    uint16_t version; /* union level of info */
    union xattr_DosInfo info;
};

struct xattr_DOSATTRIB {
    const char *attrib_hex;
    uint16_t version; /* union level of info */
    union xattr_DosInfo info;
};

struct xattr_EA {
    const char *name;
    DATA_BLOB value;
};

struct xattr_DosEAs {
    uint16_t num_eas;     /* elements of eas; eas holds at least that many */
    struct xattr_EA *eas; /* memtree_array, or NULL */
};

struct kvs_xattrs {
    uint32_t num_eas;     /* elements of eas; eas holds at least that many */
    struct xattr_EA *eas; /* memtree_array, or NULL when num_eas is 0 */
};

struct xattr_DosStream {
    uint32_t flags;
    udlong size;
    udlong alloc_size;
    const char *name;
};

struct xattr_DosStreams {
    uint32_t num_streams; /* elements of streams; at least that many */
    struct xattr_DosStream *streams; /* memtree_array, or NULL */
};

struct security_descriptor_hash_v2 {
    struct security_descriptor *sd;
    uint8_t hash[16];
};

struct security_descriptor_hash_v3 {
    struct security_descriptor *sd;
    uint16_t hash_type;
    uint8_t hash[64];
};

struct security_descriptor_hash_v4 {
    struct security_descriptor *sd;
    uint16_t hash_type;
    uint8_t hash[64];
    const char *description;
    NTTIME time;
    uint8_t sys_acl_hash[64];
};

/* Every arm is a pointer; the container's version (1 to 4) says which. */
union xattr_NTACL_Info {
    struct security_descriptor *sd;
    struct security_descriptor_hash_v2 *sd_hs2;
    struct security_descriptor_hash_v3 *sd_hs3;
    struct security_descriptor_hash_v4 *sd_hs4;
};

struct xattr_NTACL {
    uint16_t version; /* union level of info */
    union xattr_NTACL_Info info;
};

struct xattr_sys_acl_hash_wrapper {
    DATA_BLOB acl_as_blob;
    uid_t owner;
    gid_t group;
    uint32_t mode;
};

#endif
