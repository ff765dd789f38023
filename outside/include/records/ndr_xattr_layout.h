/*
 * The wire layout of every xattr record, written once: the record codecs
 * (ndr_xattr.cpp), the fuzz targets' equality and the Python binding's
 * attributes (py_layout.h) are walks over these descriptions
 * (ndr_layout.h).  Fields are listed in record order, each
 * with its kind; the layout rules are the kinds'.
 */
#ifndef NDR_XATTR_LAYOUT_H
#define NDR_XATTR_LAYOUT_H

#include "ndr_layout.h"
#include "ndr_security.h"
#include "ndr_xattr.h"

namespace ndr_xattr_names {

// One table serves xattr_DosInfo3, 4 and 5, so it also names bits for fields that some of them
// lack, such as ea_size in xattr_DosInfo5. An entry added here reaches all three.
inline constexpr struct ndr_bit_name dosinfo_valid_flags[] = {
    {XATTR_DOSINFO_ATTRIB, "XATTR_DOSINFO_ATTRIB"},
    {XATTR_DOSINFO_EA_SIZE, "XATTR_DOSINFO_EA_SIZE"},
    {XATTR_DOSINFO_SIZE, "XATTR_DOSINFO_SIZE"},
    {XATTR_DOSINFO_ALLOC_SIZE, "XATTR_DOSINFO_ALLOC_SIZE"},
    {XATTR_DOSINFO_CREATE_TIME, "XATTR_DOSINFO_CREATE_TIME"},
    {XATTR_DOSINFO_CHANGE_TIME, "XATTR_DOSINFO_CHANGE_TIME"},
    {XATTR_DOSINFO_ITIME, "XATTR_DOSINFO_ITIME"},
};

// Whole values rather than bits, which is why 0 has an entry of its own.
inline constexpr struct ndr_bit_name sd_hash_types[] = {
    {0, "XATTR_SD_HASH_TYPE_NONE"},
    {1, "XATTR_SD_HASH_TYPE_SHA256"},
};

} // namespace ndr_xattr_names

/* DOS attributes */

NDR_LAYOUT(xattr_DosInfoFFFFCompat, NDR_FIELD(u32, attrib));

// List order is wire order. The 64-bit fields align to 4, so the record packs without gaps: size
// at 8, create_time at 24, 40 bytes in all.
NDR_LAYOUT(xattr_DosInfo1, NDR_FIELD(u32, attrib), NDR_FIELD(u32, ea_size),
           NDR_FIELD(udlong, size), NDR_FIELD(udlong, alloc_size),
           NDR_FIELD(nttime, create_time), NDR_FIELD(nttime, change_time));

// The trailing string makes the length variable, unlike the other DosInfo records.
NDR_LAYOUT(xattr_DosInfo2Old, NDR_FIELD(u32, flags), NDR_FIELD(u32, attrib),
           NDR_FIELD(u32, ea_size), NDR_FIELD(udlong, size),
           NDR_FIELD(udlong, alloc_size), NDR_FIELD(nttime, create_time),
           NDR_FIELD(nttime, change_time), NDR_FIELD(nttime, write_time),
           NDR_FIELD(string, name));

// The fields of xattr_DosInfo1 behind a leading valid_flags, which moves each of them by 4 bytes:
// size sits at 12, not 8.
NDR_LAYOUT(xattr_DosInfo3,
           NDR_FIELD(bitmap, valid_flags, ndr_xattr_names::dosinfo_valid_flags,
                     "xattr_DosInfoValidFlags"),
           NDR_FIELD(u32, attrib), NDR_FIELD(u32, ea_size),
           NDR_FIELD(udlong, size), NDR_FIELD(udlong, alloc_size),
           NDR_FIELD(nttime, create_time), NDR_FIELD(nttime, change_time));

// itime precedes create_time, so create_time is at 16 here but at 8 in xattr_DosInfo5; bytes of
// one must not be decoded as the other.
NDR_LAYOUT(xattr_DosInfo4,
           NDR_FIELD(bitmap, valid_flags, ndr_xattr_names::dosinfo_valid_flags,
                     "xattr_DosInfoValidFlags"),
           NDR_FIELD(u32, attrib), NDR_FIELD(nttime, itime),
           NDR_FIELD(nttime, create_time));

NDR_LAYOUT(xattr_DosInfo5,
           NDR_FIELD(bitmap, valid_flags, ndr_xattr_names::dosinfo_valid_flags,
                     "xattr_DosInfoValidFlags"),
           NDR_FIELD(u32, attrib), NDR_FIELD(nttime, create_time));

// Arm numbers are values of the container's u16 version, so 0xFFFF is the largest possible. A
// version such as 6 has no arm, and pushing it gives NDR_ERR_BAD_SWITCH.
NDR_UNION_LAYOUT(xattr_DosInfo,
                 ndr_layout::arm(0xFFFF, NDR_FIELD(structure, compatinfoFFFF)),
                 ndr_layout::arm(1, NDR_FIELD(structure, info1)),
                 ndr_layout::arm(2, NDR_FIELD(structure, oldinfo2)),
                 ndr_layout::arm(3, NDR_FIELD(structure, info3)),
                 ndr_layout::arm(4, NDR_FIELD(structure, info4)),
                 ndr_layout::arm(5, NDR_FIELD(structure, info5)));

// version must come before info: a pull needs the level before it can choose the arm.
NDR_LAYOUT(xattr_DosAttrib, NDR_FIELD(u16, version),
           NDR_FIELD(switched, info, &R::version));

NDR_LAYOUT(xattr_DOSATTRIB, NDR_FIELD(string, attrib_hex),
           NDR_FIELD(u16, version), NDR_FIELD(switched, info, &R::version));

/* Extended attributes and streams */

NDR_LAYOUT(xattr_EA, NDR_FIELD(string, name), NDR_FIELD(blob, value));

// With num_eas 3, an eas array of 2 is refused with NDR_ERR_LENGTH, while a null eas is encoded as
// a null pointer.
NDR_LAYOUT(xattr_DosEAs, NDR_FIELD(u16, num_eas),
           NDR_FIELD(array, eas, &R::num_eas));

// The conformant kind carries its own count, so num_eas is not listed separately; a second entry
// would give the Python type two attributes of that name.
NDR_LAYOUT(kvs_xattrs, NDR_FIELD(conformant, eas, &R::num_eas, "num_eas"));

NDR_LAYOUT(xattr_DosStream, NDR_FIELD(u32, flags), NDR_FIELD(udlong, size),
           NDR_FIELD(udlong, alloc_size), NDR_FIELD(string, name));

NDR_LAYOUT(xattr_DosStreams, NDR_FIELD(u32, num_streams),
           NDR_FIELD(array, streams, &R::num_streams));

/* NT ACLs */

NDR_LAYOUT(security_descriptor_hash_v2, NDR_FIELD(pointer, sd),
           NDR_FIELD(bytes, hash));

// hash_type stands between sd and hash, so hash lies at a different offset than in v2.
NDR_LAYOUT(security_descriptor_hash_v3, NDR_FIELD(pointer, sd),
           NDR_FIELD(enumerated, hash_type, ndr_xattr_names::sd_hash_types),
           NDR_FIELD(bytes, hash));

NDR_LAYOUT(security_descriptor_hash_v4, NDR_FIELD(pointer, sd),
           NDR_FIELD(enumerated, hash_type, ndr_xattr_names::sd_hash_types),
           NDR_FIELD(bytes, hash), NDR_FIELD(string, description),
           NDR_FIELD(nttime, time), NDR_FIELD(bytes, sys_acl_hash));

// The pointer kind checks the allocation's name: version 3 with a block named "struct
// security_descriptor_hash_v4" fails with NDR_ERR_RECORD_CLASS.
NDR_UNION_LAYOUT(xattr_NTACL_Info,
                 ndr_layout::arm(1, NDR_FIELD(pointer, sd)),
                 ndr_layout::arm(2, NDR_FIELD(pointer, sd_hs2)),
                 ndr_layout::arm(3, NDR_FIELD(pointer, sd_hs3)),
                 ndr_layout::arm(4, NDR_FIELD(pointer, sd_hs4)));

NDR_LAYOUT(xattr_NTACL, NDR_FIELD(u16, version),
           NDR_FIELD(switched, info, &R::version));

/* The hashed form of a POSIX ACL: described for the binding's attributes
 * and the member check, without a codec. */
NDR_LAYOUT(xattr_sys_acl_hash_wrapper, NDR_FIELD(blob, acl_as_blob),
           NDR_FIELD(u32, owner, "uid_t"), NDR_FIELD(u32, group, "gid_t"),
           NDR_FIELD(u32, mode));

/* Facts the record structures and their descriptions rely on. */
static_assert(ndr_layout::description_t<xattr_EA>::min_wire == 8,
              "an EA takes at least a NUL, padding and a length");
// An 8-aligned field kind in any arm would trip this; it would also move size in xattr_DosInfo3
// from 12 to 16.
static_assert(ndr_layout::description_t<xattr_DosAttrib>::align == 4 &&
                  ndr_layout::description_t<xattr_DOSATTRIB>::align == 4,
              "every structure here is aligned to 4");

#endif
