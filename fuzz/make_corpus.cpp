/*
 * Seed corpora of the fuzz targets: valid encodings of every level and
 * shape of each record, made by the encoders themselves.
 *
 *   fuzz_make_corpus DIR   writes DIR/<record>/<shape>, one file each
 *
 * Shapes: every union level, null and set pointers, empty and non-empty
 * strings, blobs and arrays, a null array behind a non-zero count, and
 * extreme integers.  Beside them, DIR/<record>/vector-<name>: the wire
 * vectors of the tests (tests/vectors/wire.txt), values as real servers
 * store them and hostile inputs among them.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <initializer_list>
#include <string>

#include "memtree.h"
#include "ndr_security.h"
#include "ndr_xattr.h"
#include "sddl.h"
#include "security_semantics.h"
#include "security_semantics_input.h"
#include "wire_vectors.h"

namespace {

// Set by main before the first seed is written; write_seed builds every path below it.
std::string out_dir;
int written = 0;

// Exits at once with status 1, so seeds already written stay on disk and the arena is not freed.
[[noreturn]] void die(const char *what, const std::string &detail) {
    fprintf(stderr, "fuzz_make_corpus: %s: %s\n", what, detail.c_str());
    exit(1);
}

// Creates one level only, so main has to make DIR before write_seed can make DIR/<record>. An
// existing path is accepted because write_seed calls this again for each seed of the same record.
void make_dir(const std::string &path) {
    if (mkdir(path.c_str(), 0777) != 0 && errno != EEXIST)
        die("cannot create", path);
}

// Shapes must be unique within a record: "wb" truncates, so a second seed of the same name
// replaces the first while `written` still counts both.
void write_seed(const std::string &record, const std::string &shape,
                const uint8_t *bytes, size_t n) {
    make_dir(out_dir + "/" + record);
    const std::string path = out_dir + "/" + record + "/" + shape;
    FILE *f = fopen(path.c_str(), "wb");
    // fclose is part of the test because buffered bytes may reach the disk only then, and a full
    // disk would otherwise go unnoticed.
    if (f == nullptr || fwrite(bytes, 1, n, f) != n || fclose(f) != 0)
        die("cannot write", path);
    written++;
}

/// Encode `r` and write it as DIR/<record>/<shape>.
template <class T>
void seed(const char *record, const std::string &shape, const T *r,
          enum ndr_err_code (*push)(struct ndr_push *, int, const T *)) {
    // The encoding gets a context of its own, not the arena, so its buffer lives only until the
    // file is written.
    void *ctx = memtree_new(nullptr, "fuzz_make_corpus");
    DATA_BLOB b;
    const enum ndr_err_code err = ndr_push_struct_blob(&b, ctx, r, push);
    if (err != NDR_ERR_SUCCESS)
        die(ndr_map_error2string(err), std::string(record) + "/" + shape);
    write_seed(record, shape, b.data, b.length);
    memtree_free(ctx, "fuzz_make_corpus");
}

// The type name serves twice: as the directory below DIR and as the suffix of the encoder. `r`
// must point to the type that encoder takes, or template deduction fails.
#define SEED(R, shape, r) seed(#R, shape, r, ndr_push_##R)

/* Everything below lives under one context, freed at the end. */
void *arena;

char *text(const char *s) { return memtree_strdup(arena, s); }

// The length is passed explicitly because the values contain zero bytes. A length of 0 yields a
// null pointer, whatever the allocator returned.
DATA_BLOB blob(const char *bytes, size_t n) {
    auto *p = static_cast<uint8_t *>(memtree_named_const(arena, n, "blob"));
    memcpy(p, bytes, n);
    return {n ? p : nullptr, n};
}

// Elements are not filled here. The many-bare seeds and acl() leave some or all fields unassigned,
// so what they encode depends on the state memtree_array leaves new elements in.
template <class T> T *array(size_t n) {
    return static_cast<T *>(memtree_array(arena, sizeof(T), n, "array"));
}

// Zero-filled, so each pointer a caller does not set stays null and is encoded as absent.
template <class T> T *record(const char *name) {
    return static_cast<T *>(memtree_zero(arena, sizeof(T), name));
}

// Owner, group and both ACLs start out null. Nothing ties `type` to them: hash_v3 asks for
// SEC_DESC_DACL_PRESENT and never attaches a DACL.
struct security_descriptor *descriptor(uint8_t revision, uint16_t type) {
    auto *sd = record<struct security_descriptor>(SECURITY_DESCRIPTOR_NAME);
    sd->revision = revision;
    sd->type = type;
    return sd;
}

// The authority goes into the last of the six big-endian bytes, and num_auths grows with each
// value copied: sid(5, {32, 544}) is S-1-5-32-544 with num_auths 2. The list must fit sub_auths,
// as no bound is checked here.
struct dom_sid sid(uint8_t authority, std::initializer_list<uint32_t> subs) {
    struct dom_sid s = {};
    s.revision = 1;
    s.id_auth[5] = authority;
    for (uint32_t v : subs)
        s.sub_auths[s.num_auths++] = v;
    return s;
}

// A descriptor holds its owner and group by pointer, while an ACE holds its trustee by value; this
// gives the former an arena copy that outlives the caller's temporary.
struct dom_sid *sid_part(struct dom_sid s) {
    auto *p = record<struct dom_sid>(DOM_SID_NAME);
    *p = s;
    return p;
}

// The ACE array is allocated under the ACL, not directly under the arena. With n = 0 the ACL
// itself still exists but its array is null, which is what the empty-dacl seed needs.
struct security_acl *acl(uint8_t revision, size_t n) {
    auto *a = record<struct security_acl>(SECURITY_ACL_NAME);
    a->revision = revision;
    a->num_aces = (uint32_t)n;
    a->aces = n ? static_cast<struct security_ace *>(memtree_array(
                      a, sizeof(struct security_ace), n, SECURITY_ACES_NAME))
                : nullptr;
    return a;
}

/* Every part, and an ACE of each kind: plain, object with both GUIDs,
 * callback with application data, and a type the codec keeps opaque. */
struct security_descriptor *full_descriptor() {
    auto *sd = descriptor(1, SEC_DESC_DACL_PRESENT | SEC_DESC_SACL_PRESENT |
                                 SEC_DESC_DACL_AUTO_INHERITED);
    sd->owner_sid = sid_part(sid(5, {21, 1, 2, 3, 500}));
    sd->group_sid = sid_part(sid(5, {32, 544}));
    // Object ACEs call for the DS revision; the SACL below has none and uses the plain one. The
    // count must match the entries a[0] to a[3] filled in next.
    sd->dacl = acl(ACL_REVISION_DS, 4);
    struct security_ace *a = sd->dacl->aces;
    a[0].type = ACCESS_ALLOWED_ACE_TYPE;
    a[0].flags = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
    a[0].access_mask = 0x001F01FF;
    a[0].trustee = sid(5, {18});
    a[1].type = ACCESS_DENIED_ACE_TYPE;
    a[1].flags = INHERITED_ACE;
    a[1].access_mask = 0x00010000;
    a[1].trustee = sid(1, {0});
    a[2].type = ACCESS_ALLOWED_OBJECT_ACE_TYPE;
    a[2].access_mask = 0x00000100;
    // These bits tell which GUIDs are on the wire. Both are set because both GUIDs are filled in;
    // without its bit, a GUID would not belong to the encoded ACE.
    a[2].object_flags =
        ACE_OBJECT_TYPE_PRESENT | ACE_INHERITED_OBJECT_TYPE_PRESENT;
    a[2].object_type = {0x00299570, 0x246d, 0x11d0, {0xa7, 0x68},
                        {0x00, 0xaa, 0x00, 0x6e, 0x05, 0x29}};
    a[2].inherited_object_type = {0xbf967aba, 0x0de6, 0x11d0, {0xa2, 0x85},
                                  {0x00, 0xaa, 0x00, 0x30, 0x49, 0xe2}};
    a[2].trustee = sid(5, {11});
    a[3].type = 0x14; /* unknown to the codec: kept as bytes */
    // Four bytes keep the ACE's size a multiple of four, as the ACE format requires.
    a[3].body = blob("\x01\x02\x03\x04", 4);
    sd->sacl = acl(ACL_REVISION, 1);
    struct security_ace &audit = sd->sacl->aces[0];
    audit.type = SYSTEM_AUDIT_CALLBACK_ACE_TYPE;
    audit.flags = SUCCESSFUL_ACCESS_ACE_FLAG | FAILED_ACCESS_ACE_FLAG;
    audit.access_mask = 0x000F003F;
    audit.trustee = sid(1, {0});
    // Eight bytes counted by hand: the literal's zeros are part of the data, and a strlen would
    // stop after four.
    audit.body = blob("artx\x00\x00\x00\x00", 8);
    return sd;
}

constexpr uint64_t U64_MAX = ~0ull;
// Used both as array length and as encoded count, so the two cannot drift apart.
constexpr uint16_t MANY = 200;

/* One DosInfo union per level, with marked values; `big` uses maxima. */
void fill_dosinfo(uint16_t level, union xattr_DosInfo &u, bool big) {
    // The brace initializers below are positional and follow the member order of each info struct.
    // `big` does not reach every field: the third and last members of info3 stay 0 either way.
    const uint32_t a = big ? 0xFFFFFFFFu : 0x20;
    const uint64_t t = big ? U64_MAX : 0x01d0000000000000ull;
    // A level without a case leaves the union as the caller zeroed it.
    switch (level) {
    case 0xFFFF:
        u.compatinfoFFFF.attrib = a;
        break;
    case 1:
        u.info1 = {a, big ? a : 0, big ? U64_MAX : 0x0102030405060708ull,
                   big ? U64_MAX : 4096, t, big ? t : 0};
        break;
    case 2:
        // The maximal variant has an empty name, not a long one, so that both string shapes are
        // covered at this level.
        u.oldinfo2 = {big ? a : 1, a, big ? a : 0, big ? U64_MAX : 10,
                      big ? U64_MAX : 4096, t, t, t,
                      big ? text("") : text("OLDNAME.TXT")};
        break;
    case 3:
        u.info3 = {big ? a : 0x11, a, 0, big ? U64_MAX : 0x0102030405060708ull,
                   big ? U64_MAX : 4096, t, 0};
        break;
    case 4:
        u.info4 = {big ? a : 0x51, a, t, t};
        break;
    case 5:
        u.info5 = {big ? a : 0x11, a, t};
        break;
    }
}

// Keep in step with the cases of fill_dosinfo: a level added only here would be encoded with an
// all-zero union.
const uint16_t dos_levels[] = {0xFFFF, 1, 2, 3, 4, 5};

void dos_records() {
    for (uint16_t level : dos_levels) {
        for (bool big : {false, true}) {
            // The level is printed in decimal, so 0xFFFF gives "level65535" and "level65535-max".
            const std::string shape =
                "level" + std::to_string(level) + (big ? "-max" : "");
            xattr_DosAttrib a = {};
            a.version = level;
            fill_dosinfo(level, a.info, big);
            SEED(xattr_DosAttrib, shape, &a);

            xattr_DOSATTRIB d = {};
            d.attrib_hex = big ? nullptr : text("0x20");
            d.version = level;
            fill_dosinfo(level, d.info, big);
            SEED(xattr_DOSATTRIB, shape, &d);
        }
    }
    xattr_DosAttrib noname = {};
    noname.version = 2; /* level 2 with a null name */
    SEED(xattr_DosAttrib, "level2-null-name", &noname);
}

/* EAs: a name and a value each, null name, empty name, empty value, value
 * with zero bytes. */
struct xattr_EA *eas(size_t n) {
    // The shapes repeat every four elements: eas(1) holds only the first, eas(4) one of each.
    auto *a = array<struct xattr_EA>(n);
    for (size_t i = 0; i < n; i++) {
        switch (i % 4) {
        case 0:
            a[i] = {text("a"), blob("\x00\x01", 2)};
            break;
        case 1:
            a[i] = {nullptr, blob("v", 1)};
            break;
        case 2:
            a[i] = {text(""), {nullptr, 0}};
            break;
        case 3:
            a[i] = {text("user.DOSATTRIB"), blob("\x00\x00\xff\x00", 4)};
            break;
        }
    }
    return a;
}

void ea_records() {
    xattr_DosEAs d = {};
    SEED(xattr_DosEAs, "null", &d);
    d.num_eas = 3; /* a null array behind a non-zero count */
    SEED(xattr_DosEAs, "null-count3", &d);
    // Unlike "null", the array pointer here comes from an allocation of no elements, with a count
    // of 0.
    d = {0, eas(0)};
    SEED(xattr_DosEAs, "empty", &d);
    d = {1, eas(1)};
    SEED(xattr_DosEAs, "one", &d);
    d = {4, eas(4)};
    SEED(xattr_DosEAs, "four", &d);
    d = {2, eas(4)}; /* the count governs: two of four are encoded */
    SEED(xattr_DosEAs, "two-of-four", &d);

    /* Many bare elements: the densest allocation per input byte. */
    auto *bare = array<struct xattr_EA>(MANY);
    // The same array is encoded again as kvs_xattrs below; encoding takes it as const and the
    // arena keeps it alive.
    d = {MANY, bare};
    SEED(xattr_DosEAs, "many-bare", &d);

    kvs_xattrs k = {};
    SEED(kvs_xattrs, "empty", &k);
    k = {MANY, bare};
    SEED(kvs_xattrs, "many-bare", &k);
    k = {1, eas(1)};
    SEED(kvs_xattrs, "one", &k);
    k = {4, eas(4)};
    SEED(kvs_xattrs, "four", &k);
}

void stream_records() {
    xattr_DosStreams s = {};
    SEED(xattr_DosStreams, "null", &s);
    s.num_streams = 2;
    SEED(xattr_DosStreams, "null-count2", &s);
    s = {0, array<struct xattr_DosStream>(0)};
    SEED(xattr_DosStreams, "empty", &s);
    auto *a = array<struct xattr_DosStream>(3);
    // One ordinary stream, one with every integer at its maximum and a null name, and one with
    // zero sizes and an empty name.
    a[0] = {0, 5, 4096, text(":Zone.Identifier:$DATA")};
    a[1] = {0xFFFFFFFFu, U64_MAX, U64_MAX, nullptr};
    a[2] = {1, 0, 0, text("")};
    s = {3, a};
    SEED(xattr_DosStreams, "three", &s);
    s = {MANY, array<struct xattr_DosStream>(MANY)};
    SEED(xattr_DosStreams, "many-bare", &s);
}

// Fills the whole array, whose length is deduced: seed 1 gives 1, 8, 15 and so on, wrapping modulo
// 256. A different seed per field makes swapped or shifted hashes visible.
template <size_t N> void pattern(uint8_t (&a)[N], uint8_t seed) {
    for (size_t i = 0; i < N; i++)
        a[i] = (uint8_t)(seed + 7 * i);
}

struct security_descriptor_hash_v2 *hash_v2(bool with_sd) {
    auto *h = record<struct security_descriptor_hash_v2>(
        SECURITY_DESCRIPTOR_HASH_V2_NAME);
    h->sd = with_sd ? full_descriptor() : nullptr;
    pattern(h->hash, 1);
    return h;
}

struct security_descriptor_hash_v3 *hash_v3(bool with_sd) {
    auto *h = record<struct security_descriptor_hash_v3>(
        SECURITY_DESCRIPTOR_HASH_V3_NAME);
    // Only flags and no parts, where v2 and v4 carry the full descriptor.
    h->sd = with_sd ? descriptor(1, SEC_DESC_DACL_PRESENT) : nullptr;
    h->hash_type = 1;
    pattern(h->hash, 2);
    return h;
}

// The two switches are independent, so acl_records can encode all four combinations of null and
// set pointers.
struct security_descriptor_hash_v4 *hash_v4(bool with_sd, bool with_text) {
    auto *h = record<struct security_descriptor_hash_v4>(
        SECURITY_DESCRIPTOR_HASH_V4_NAME);
    h->sd = with_sd ? full_descriptor() : nullptr;
    h->hash_type = 1;
    pattern(h->hash, 3);
    h->description = with_text ? text("posix_acl") : nullptr;
    h->time = 0x01d0000000000000ull;
    pattern(h->sys_acl_hash, 4);
    return h;
}

void acl_records() {
    for (bool with_sd : {false, true}) {
        const std::string shape = with_sd ? "sd" : "null-sd";
        SEED(security_descriptor_hash_v2, shape, hash_v2(with_sd));
        SEED(security_descriptor_hash_v3, shape, hash_v3(with_sd));
        for (bool with_text : {false, true})
            SEED(security_descriptor_hash_v4,
                 shape + (with_text ? "-description" : ""),
                 hash_v4(with_sd, with_text));
    }

    // `version` selects the union member that is encoded, so the member set in the switch must
    // belong to that level. The first seed of each round keeps the zeroed, null member.
    for (uint16_t level = 1; level <= 4; level++) {
        xattr_NTACL n = {};
        n.version = level;
        SEED(xattr_NTACL, "level" + std::to_string(level) + "-null", &n);
        switch (level) {
        case 1:
            n.info.sd = full_descriptor();
            break;
        case 2:
            n.info.sd_hs2 = hash_v2(true);
            break;
        case 3:
            n.info.sd_hs3 = hash_v3(true);
            break;
        case 4:
            n.info.sd_hs4 = hash_v4(true, true);
            break;
        }
        SEED(xattr_NTACL, "level" + std::to_string(level), &n);
    }
    xattr_NTACL n = {};
    // Here the outer pointer is set and the one inside the hash record is null; "level4-null"
    // above has the outer one null.
    n.version = 4;
    n.info.sd_hs4 = hash_v4(false, false);
    SEED(xattr_NTACL, "level4-null-sd", &n);

    // One record is changed step by step, and each SEED writes it out before the next change. Its
    // pointers stay null throughout, so "flags" announces ACLs that are not there.
    struct security_descriptor sd = {};
    SEED(security_descriptor, "zero", &sd);
    sd.revision = 1;
    sd.type = SEC_DESC_DACL_PRESENT | SEC_DESC_SACL_PRESENT |
              SEC_DESC_DACL_AUTO_INHERITED;
    SEED(security_descriptor, "flags", &sd);
    sd.revision = 0xFF;
    // Every control bit but the top one, 0x8000, which marks the self-relative form.
    sd.type = 0x7FFF;
    sd.sbz1 = 0xFF; /* resource manager control: RM_CONTROL_VALID is set */
    SEED(security_descriptor, "max", &sd);
    SEED(security_descriptor, "full", full_descriptor());
    auto *owner_only = descriptor(1, SEC_DESC_OWNER_DEFAULTED);
    owner_only->owner_sid = sid_part(sid(5, {21, 7, 8, 9, 1000}));
    SEED(security_descriptor, "owner", owner_only);
    // A present DACL without ACEs grants nothing, whereas a missing DACL grants everything, so the
    // two need separate seeds.
    auto *empty_acl = descriptor(1, SEC_DESC_DACL_PRESENT);
    empty_acl->dacl = acl(ACL_REVISION, 0);
    SEED(security_descriptor, "empty-dacl", empty_acl);
    /* Many bare ACEs: the densest allocation per input byte. */
    auto *many = descriptor(1, SEC_DESC_DACL_PRESENT);
    // An opaque type without a body is encoded as the bare four-byte ACE header: 200 ACEs take 800
    // bytes on the wire.
    many->dacl = acl(ACL_REVISION, MANY);
    for (size_t i = 0; i < MANY; i++)
        many->dacl->aces[i].type = 0x14;
    SEED(security_descriptor, "many-bare-aces", many);
}

void vector_records() {
    std::vector<WireVector> vectors;
    std::string error;
    // Failure is fatal, so a run without the vectors cannot pass for a complete corpus. The
    // "vector-" prefix below keeps these files apart from the shapes made above.
    if (!load_wire_vectors(XATTR_WIRE_VECTORS, &vectors, &error))
        die("wire vectors", error);
    for (const WireVector &v : vectors)
        write_seed(v.record, "vector-" + v.name, v.bytes.data(),
                   v.bytes.size());
}

/* fuzz_security_semantics: a header, a parent's bytes and a child's; the
 * worked examples of the access check and of inheritance. */
std::string encoded(const struct security_descriptor *sd) {
    // Uses the self-relative encoder, the counterpart of the one the fuzz target decodes with, not
    // the ndr_push_security_descriptor that SEED picks. The bytes stay in the arena; the caller
    // gets a copy of explicit length, since they contain zeros.
    DATA_BLOB b;
    const enum ndr_err_code err =
        ndr_push_struct_blob(&b, arena, sd, security_descriptor_push_selfrel);
    if (err != NDR_ERR_SUCCESS)
        die(ndr_map_error2string(err), "security_semantics");
    return std::string(reinterpret_cast<const char *>(b.data), b.length);
}

// The result belongs to the arena. A refused string ends the whole run, so a seed is never
// silently dropped.
struct security_descriptor *from_sddl(const char *s) {
    struct security_descriptor *sd = nullptr;
    struct text_error err;
    if (sddl_parse(arena, s, strlen(s), nullptr, &sd, &err) != SDDL_OK)
        die("SDDL refused", s);
    return sd;
}

void semantics_seed(const std::string &shape,
                    const struct security_descriptor *parent,
                    const struct security_descriptor *child, uint8_t flags,
                    uint16_t enabled, uint16_t deny_only, uint32_t desired) {
    const std::string p = encoded(parent), c = encoded(child);
    uint8_t header[SEMANTICS_HEADER];
    // The target splits the body by this length and takes the rest as the child. It has 16 bits,
    // so the parent's encoding must stay below 65536 bytes.
    semantics_header(header, (uint16_t)p.size(), flags, enabled, deny_only,
                     desired);
    const std::string bytes =
        std::string(reinterpret_cast<const char *>(header), sizeof header) +
        p + c;
    write_seed("security_semantics", shape,
               reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
}

// Bit i of the enabled and deny-only masks picks pool entry i. In the first seed 0 and 1 are BA
// and SY, 2 and 3 the child's owner and group, 4 to 8 the parent's trustees AU, AU, SY, BA, BU;
// 0x011C sets bits 2, 3, 4 and 8, giving a user, its group, AU and BU. Editing an SDDL string can
// shift the numbering.
void semantics_records() {
    /* Pool: parent owner, group, child owner, group, then the trustees. */
    semantics_seed(
        "root-and-folder",
        from_sddl("O:BAG:SYD:(A;;0x100004;;;AU)(A;OICIIO;0x1301bf;;;AU)"
                  "(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)"),
        from_sddl("O:S-1-5-21-1-2-3-1000G:S-1-5-21-1-2-3-513"
                  "D:AI(A;ID;0x1301bf;;;AU)(A;OICIIOID;0x1301bf;;;AU)"
                  "(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;OICIID;0x1200a9;;;BU)"),
        SEMANTICS_DIRECTORY, 0x011C, 0, 0x1301bf);
    // Absent groups take no slot, so the pool starts with SY, the child's owner, then the parent's
    // trustees. 0x0024 picks entries 2 and 5, both the SID ending in 1001, and 0x0002 puts that
    // same SID on the deny-only list as well.
    semantics_seed(
        "deny-first",
        from_sddl("O:SYD:(D;;0x1201bf;;;S-1-5-21-1-2-3-1001)"
                  "(A;;FW;;;S-1-5-21-1-2-3-1002)(A;;0x1200a9;;;WD)"),
        from_sddl("O:S-1-5-21-1-2-3-1001D:(D;;FW;;;S-1-5-21-1-2-3-1001)"
                  "(A;;FA;;;S-1-5-21-1-2-3-1001)(A;;FR;;;WD)(D;;FR;;;WD)"),
        0, 0x0024, 0x0002, 0xC0000000);
    // 0x0006 picks SY and the child's owner. The security privilege is needed because the request
    // includes SEC_FLAG_SYSTEM_SECURITY, which the target expects to be refused outright without
    // it. The shift stores seed 1, and a non-zero seed is what installs the condition callback.
    semantics_seed(
        "creator-owner",
        from_sddl("O:BAG:SYD:(A;OICIIO;GA;;;CO)(A;CINP;FA;;;BU)(A;OI;FA;;;BU)"
                  "(A;OICI;GA;;;SY)(A;OICI;GA;;;CG)S:(AU;OICISA;FA;;;WD)"),
        from_sddl("O:S-1-5-21-1-2-3-1000D:P(A;OICI;GA;;;CG)(A;ID;FA;;;BA)"
                  "(A;OICIIO;GR;;;CO)"),
        SEMANTICS_DIRECTORY | SEMANTICS_CREATOR | SEMANTICS_PRIV_SECURITY |
            1 << SEMANTICS_CONDITION_SHIFT,
        0x0006, 0, SEC_FLAG_MAXIMUM_ALLOWED | SEC_FLAG_SYSTEM_SECURITY);
    // Entry 0 is the owner of both descriptors, so the token is the owner in each check. Only the
    // parent has an OW ACE, which replaces the rights an owner holds implicitly.
    semantics_seed(
        "owner-rights",
        from_sddl("O:S-1-5-21-1-2-3-1000D:(A;;FR;;;OW)"),
        from_sddl("O:S-1-5-21-1-2-3-1000D:AI(D;;FW;;;WD)(A;;FR;;;WD)"
                  "(A;ID;FA;;;SY)S:AI(AU;SA;FA;;;WD)(AU;IDSA;FA;;;WD)"),
        0, 0x0001, 0, 0x00040000);
    // The default-DACL flag passes on the child's DACL, which NO_ACCESS_CONTROL leaves null, so
    // nothing gives the new object a DACL.
    semantics_seed("no-dacl", from_sddl("O:SYG:SY"),
                   from_sddl("O:BAD:NO_ACCESS_CONTROL"),
                   SEMANTICS_DEFAULT_DACL | SEMANTICS_PRIV_OWNERSHIP, 0x0001,
                   0, SEC_FLAG_MAXIMUM_ALLOWED | 0x00080000);
    // Without owners or groups the trustees start at entry 0, so 0x0003 means BA and WD. The
    // child's DACL is protected, and the target demands that re-propagation keep even its ACE
    // marked inherited.
    semantics_seed("protected-child", from_sddl("D:(A;OICI;FA;;;BA)"),
                   from_sddl("D:P(A;;FR;;;WD)(A;ID;FA;;;BA)"),
                   SEMANTICS_DIRECTORY, 0x0003, 0, 0x00120089);
    /* Every kind of ACE on both sides: object ACEs, callbacks, opaque. */
    semantics_seed("full", full_descriptor(), full_descriptor(),
                   SEMANTICS_DIRECTORY | SEMANTICS_CREATOR |
                       3 << SEMANTICS_CONDITION_SHIFT,
                   0xFFFF, 0x00F0, 0x10000000);
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: fuzz_make_corpus DIR\n");
        return 2;
    }
    out_dir = argv[1];
    make_dir(out_dir);
    // Must precede the record functions, whose helpers all allocate from it.
    arena = memtree_new(nullptr, "fuzz_make_corpus arena");
    dos_records();
    ea_records();
    stream_records();
    acl_records();
    semantics_records();
    vector_records();
    memtree_free(arena, "fuzz_make_corpus");
    // With the arena gone, any live block was left by a seed's own context or by a library call.
    if (memtree_live_blocks() != 0)
        die("blocks left behind", std::to_string(memtree_live_blocks()));
    printf("fuzz_make_corpus: %d seeds in %s\n", written, out_dir.c_str());
    return 0;
}
