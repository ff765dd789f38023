/*
 * The self-relative form of a security descriptor: encoder, decoder and
 * printer.  The layout and what is refused:
 * security_types.h.
 *
 * Inside the form nothing is aligned (an ACE's body may have any length),
 * so the runtime's aligning primitives are not used: the encoder writes
 * little-endian bytes itself, and the decoder reads the descriptor as one
 * bounded span, going to each part by its offset.
 */
#include <string.h>

#include <iterator>

#include "memtree.h"
#include "sddl.h"
#include "security_types.h"

// A SID starts with 8 fixed bytes, followed by 4 for each sub-authority. An ACL and an ACE carry
// their own sizes in 16-bit fields, so neither can exceed 0xFFFF bytes with its header included.
#define SID_HEADER_SIZE 8
#define ACL_HEADER_SIZE 8
#define ACE_HEADER_SIZE 4
#define ACE_MAX_SIZE 0xFFFF
#define ACL_MAX_SIZE 0xFFFF

#define SELFREL_LOC "outside/security/selfrel.cpp"

// Revision, sbz1, the 16-bit type and four 32-bit offsets make 1 + 1 + 2 + 16 = 20 bytes. Both the
// encoder and the decoder find offset i at header + 4 + 4 * i, so a header of another size would
// break them together.
static_assert(SECURITY_DESCRIPTOR_HEADER_SIZE == 1 + 1 + 2 + 4 * 4,
              "header layout");

/* ------------------------------------------------------------------ */
/* Sizes                                                              */
/* ------------------------------------------------------------------ */

static size_t sid_size(const struct dom_sid *sid) {
    // The count is widened before the multiplication. A SID with two sub-authorities takes 8 + 4 *
    // 2 = 16 bytes.
    return SID_HEADER_SIZE + 4 * (size_t)sid->num_auths;
}

/* Bytes of an ACE after its header: what the type holds. */
static size_t ace_body_size(const struct security_ace *ace) {
    // The cases mirror the fields push_ace writes and must change with it, because the result
    // becomes the ACE's size field before the body itself is written. A plain ACE whose SID has
    // two sub-authorities and no trailing bytes gives 4 + 16 = 20, or 24 with the header. Each
    // GUID adds 16 only when its flag is set.
    switch (security_ace_kind_of(ace->type)) {
    case SECURITY_ACE_OPAQUE:
        return ace->body.length;
    case SECURITY_ACE_PLAIN:
        return 4 + sid_size(&ace->trustee) + ace->body.length;
    case SECURITY_ACE_OBJECT:
        return 4 + 4 +
               (ace->object_flags & ACE_OBJECT_TYPE_PRESENT ? 16 : 0) +
               (ace->object_flags & ACE_INHERITED_OBJECT_TYPE_PRESENT ? 16
                                                                      : 0) +
               sid_size(&ace->trustee) + ace->body.length;
    }
    return 0;
}

size_t security_ace_size(const struct security_ace *ace) {
    return ACE_HEADER_SIZE + ace_body_size(ace);
}

/* ------------------------------------------------------------------ */
/* Encoder                                                            */
/* ------------------------------------------------------------------ */

static enum ndr_err_code put8(struct ndr_push *ndr, uint8_t v) {
    return ndr_push_bytes(ndr, &v, 1);
}

/* Unaligned little-endian numbers: nothing in the form is aligned. */
template <class T> static enum ndr_err_code put_le(struct ndr_push *ndr, T v) {
    // The number is laid out in a local byte array and pushed as raw bytes, so no padding comes
    // before it, whatever the current offset is.
    uint8_t b[sizeof(T)];
    ndr_put_le(b, v);
    return ndr_push_bytes(ndr, b, sizeof b);
}
static enum ndr_err_code put16(struct ndr_push *ndr, uint16_t v) {
    return put_le(ndr, v);
}
static enum ndr_err_code put32(struct ndr_push *ndr, uint32_t v) {
    return put_le(ndr, v);
}

/* The offset of the part about to be written: from the first byte of the
 * encoding, which is the descriptor's own only when it is encoded alone. */
static enum ndr_err_code patch_offset(struct ndr_push *ndr, size_t at) {
    // Offsets are stored in 32 bits, so a part that starts beyond that range is refused instead of
    // having its offset cut short.
    if (ndr->offset > UINT32_MAX)
        return NDR_ERR_RANGE;
    // The place is given as an index and resolved against ndr->data here, after the earlier
    // pushes, so no pointer into the buffer is held while it grows.
    ndr_put_le(ndr->data + at, (uint32_t)ndr->offset);
    return NDR_ERR_SUCCESS;
}

static enum ndr_err_code check_sid(const struct dom_sid *sid) {
    return sid->num_auths <= SID_MAX_SUB_AUTHORITIES ? NDR_ERR_SUCCESS
                                                     : NDR_ERR_DESCRIPTOR;
}

static enum ndr_err_code push_sid(struct ndr_push *ndr,
                                  const struct dom_sid *sid) {
    // The count is checked before the SID is converted, since b has room for the largest permitted
    // SID and no more.
    NDR_CHECK(check_sid(sid));
    uint8_t b[DOM_SID_MAX_BYTES];
    return ndr_push_bytes(ndr, b, dom_sid_to_bytes(sid, b));
}

static enum ndr_err_code push_guid(struct ndr_push *ndr,
                                   const struct GUID *g) {
    uint8_t b[16];
    guid_to_bytes(g, b);
    return ndr_push_bytes(ndr, b, 16);
}

static enum ndr_err_code push_ace(struct ndr_push *ndr,
                                  const struct security_ace *ace) {
    const enum security_ace_kind kind = security_ace_kind_of(ace->type);
    // An opaque ACE has no trustee on the wire, so its trustee is neither checked nor written. For
    // the other kinds the check comes before the size is computed from num_auths.
    if (kind != SECURITY_ACE_OPAQUE)
        NDR_CHECK(check_sid(&ace->trustee));
    if (ace->body.length != 0 && ace->body.data == nullptr)
        return NDR_ERR_BLOB;
    const size_t body = ace_body_size(ace);
    // The size field counts the 4 header bytes too, so the longest body is 0xFFFF - 4 = 65531
    // bytes. This test is what lets the cast to uint16_t below keep the whole value, and it comes
    // before the first byte of the ACE is written.
    if (body > ACE_MAX_SIZE - ACE_HEADER_SIZE)
        return NDR_ERR_RANGE;
    NDR_CHECK(put8(ndr, ace->type));
    NDR_CHECK(put8(ndr, ace->flags));
    NDR_CHECK(put16(ndr, (uint16_t)(ACE_HEADER_SIZE + body)));
    if (kind != SECURITY_ACE_OPAQUE)
        NDR_CHECK(put32(ndr, ace->access_mask));
    // The two GUIDs follow the flags in a fixed order, each present only if its bit is set. The
    // reader has nothing else to tell it how many GUIDs come before the SID.
    if (kind == SECURITY_ACE_OBJECT) {
        NDR_CHECK(put32(ndr, ace->object_flags));
        if (ace->object_flags & ACE_OBJECT_TYPE_PRESENT)
            NDR_CHECK(push_guid(ndr, &ace->object_type));
        if (ace->object_flags & ACE_INHERITED_OBJECT_TYPE_PRESENT)
            NDR_CHECK(push_guid(ndr, &ace->inherited_object_type));
    }
    if (kind != SECURITY_ACE_OPAQUE)
        NDR_CHECK(push_sid(ndr, &ace->trustee));
    // The remaining bytes go last and have no length of their own: the reader takes them as
    // whatever the ACE size leaves after the SID. For an opaque ACE they are the whole body.
    return ndr_push_bytes(ndr, ace->body.data, ace->body.length);
}

static enum ndr_err_code push_acl(struct ndr_push *ndr,
                                  const struct security_acl *acl) {
    // The record class is checked before any other use of the ACL, so a pointer to some other kind
    // of record is refused before its fields are read as an ACL's.
    NDR_CHECK(ndr_check_record_class(acl, SECURITY_ACL_NAME, sizeof *acl));
    NDR_CHECK(ndr_push_check_count(acl->num_aces, acl->aces));
    if (acl->num_aces > UINT16_MAX)
        return NDR_ERR_RANGE;
    // The ACL's size is known only after its ACEs are written, so the start is kept and the size
    // goes into bytes 2 and 3 afterwards. With one 24-byte ACE it comes to 8 + 24 = 32; an ACL
    // with no ACEs is just the 8-byte header.
    const size_t start = ndr->offset;
    NDR_CHECK(put8(ndr, acl->revision));
    NDR_CHECK(put8(ndr, 0));
    NDR_CHECK(put16(ndr, 0)); /* size, patched below */
    NDR_CHECK(put16(ndr, (uint16_t)acl->num_aces));
    NDR_CHECK(put16(ndr, 0));
    for (uint32_t i = 0; i < acl->num_aces; i++)
        NDR_CHECK(push_ace(ndr, &acl->aces[i]));
    const size_t size = ndr->offset - start;
    // Each ACE may fit its own limit while their sum does not, so the total is tested before it is
    // cut to 16 bits.
    if (size > ACL_MAX_SIZE)
        return NDR_ERR_RANGE;
    ndr_put_le(ndr->data + start + 2, (uint16_t)size);
    return NDR_ERR_SUCCESS;
}

enum ndr_err_code security_descriptor_push_selfrel(
    struct ndr_push *ndr, int ndr_flags, const struct security_descriptor *r) {
    // The whole descriptor, parts included, is written in the scalars pass; a call without that
    // flag writes nothing. The decoder keeps to the same split.
    if (!(ndr_flags & NDR_SCALARS))
        return NDR_ERR_SUCCESS;
    /* What the decoder would refuse is not written. */
    if (r->sbz1 != 0 && !(r->type & SEC_DESC_RM_CONTROL_VALID))
        return NDR_ERR_DESCRIPTOR;
    // The descriptor may sit inside a larger encoding, so its header fields are patched relative
    // to start, while the offsets stored in them count from the beginning of the buffer.
    const size_t start = ndr->offset;
    NDR_CHECK(put8(ndr, r->revision));
    NDR_CHECK(put8(ndr, r->sbz1));
    // The self-relative bit is added to the written value only, so the caller's record stays as it
    // was. The decoder refuses a descriptor without this bit.
    NDR_CHECK(put16(ndr, (uint16_t)(r->type | SEC_DESC_SELF_RELATIVE)));
    for (int i = 0; i < 4; i++)
        NDR_CHECK(put32(ndr, 0)); /* offsets, patched as parts are written */

    // The array order matches the header: owner at start + 4, group at start + 8. A null part
    // leaves its offset at 0, which the decoder reads as absent. No real part can have offset 0,
    // because the 20-byte header lies before it.
    const struct dom_sid *sids[2] = {r->owner_sid, r->group_sid};
    for (int i = 0; i < 2; i++) {
        if (sids[i] == nullptr)
            continue;
        NDR_CHECK(ndr_check_record_class(sids[i], DOM_SID_NAME,
                                         sizeof *sids[i]));
        // The offset must be patched before the SID is pushed, as it records the position where
        // the next byte will go. In a descriptor encoded alone, a 16-byte owner SID starts at 20
        // and the group SID at 36.
        NDR_CHECK(patch_offset(ndr, start + 4 + 4 * (size_t)i));
        NDR_CHECK(push_sid(ndr, sids[i]));
    }
    // The SACL offset is at start + 12 and the DACL offset at start + 16. A null ACL keeps offset
    // 0, while an ACL with no ACEs is written as a header and gets an offset, so the two remain
    // distinct after decoding.
    const struct security_acl *acls[2] = {r->sacl, r->dacl};
    for (int i = 0; i < 2; i++) {
        if (acls[i] == nullptr)
            continue;
        NDR_CHECK(patch_offset(ndr, start + 12 + 4 * (size_t)i));
        NDR_CHECK(push_acl(ndr, acls[i]));
    }
    return NDR_ERR_SUCCESS;
}

/* ------------------------------------------------------------------ */
/* Decoder                                                            */
/* ------------------------------------------------------------------ */

namespace {
/// The bytes of the encoding the descriptor is part of, its header at
/// `header`: every read is checked against n, and the part offsets count
/// from p.
struct span {
    const uint8_t *p;
    size_t n;
    size_t header;
};
} // namespace

// These check no bounds: a caller must already know that 2 or 4 bytes are there. They read byte by
// byte in little-endian order, so p may have any alignment.
static uint16_t get16(const uint8_t *p) { return ndr_get_le<uint16_t>(p); }
static uint32_t get32(const uint8_t *p) { return ndr_get_le<uint32_t>(p); }

/* The SID at p[0..avail): its size in *used. */
static enum ndr_err_code read_sid(const uint8_t *p, size_t avail,
                                  struct dom_sid *out, size_t *used) {
    *used = dom_sid_from_bytes(p, avail, out);
    // A used size of 0 serves as the failure mark. It cannot be confused with a real SID, which
    // takes at least its 8 header bytes.
    return *used != 0 ? NDR_ERR_SUCCESS : NDR_ERR_DESCRIPTOR;
}

/*
 * The readers below go through the descriptor twice: with `dry` set they
 * only check (and allocate nothing), then they decode under ctx.
 */

/* The ACE body p[0..n) (after the header) of an ACE of `ace->type`; its
 * trailing bytes are copied under ctx. */
static enum ndr_err_code read_ace_body(const uint8_t *p, size_t n,
                                       struct security_ace *ace, void *ctx,
                                       bool dry) {
    const enum security_ace_kind kind = security_ace_kind_of(ace->type);
    // pos never passes n: each step first tests n - pos against what it is about to take, so that
    // subtraction cannot wrap.
    size_t pos = 0;
    if (kind != SECURITY_ACE_OPAQUE) {
        if (n < 4)
            return NDR_ERR_DESCRIPTOR;
        ace->access_mask = get32(p);
        pos = 4;
    }
    // The flags decide where the SID starts. With both GUIDs present it begins at 4 + 4 + 16 + 16
    // = 40 bytes into the body, with neither at 8.
    if (kind == SECURITY_ACE_OBJECT) {
        if (n - pos < 4)
            return NDR_ERR_DESCRIPTOR;
        ace->object_flags = get32(p + pos);
        pos += 4;
        if (ace->object_flags & ACE_OBJECT_TYPE_PRESENT) {
            if (n - pos < 16)
                return NDR_ERR_DESCRIPTOR;
            guid_from_bytes(p + pos, &ace->object_type);
            pos += 16;
        }
        if (ace->object_flags & ACE_INHERITED_OBJECT_TYPE_PRESENT) {
            if (n - pos < 16)
                return NDR_ERR_DESCRIPTOR;
            guid_from_bytes(p + pos, &ace->inherited_object_type);
            pos += 16;
        }
    }
    if (kind != SECURITY_ACE_OPAQUE) {
        size_t used;
        NDR_CHECK(read_sid(p + pos, n - pos, &ace->trustee, &used));
        pos += used;
    }
    // What the known fields did not use becomes the ACE's body, and for an opaque ACE, where pos
    // is still 0, that is everything. It is copied so that the result does not point into the
    // input buffer. The dry pass skips this, which is why it can be given a null ctx.
    if (pos < n && !dry) {
        void *data = memtree_named_const(ctx, n - pos, "DATA_BLOB: ace body");
        if (data == nullptr)
            return NDR_ERR_ALLOC;
        memcpy(data, p + pos, n - pos);
        ace->body = DATA_BLOB{static_cast<uint8_t *>(data), n - pos};
    }
    return NDR_ERR_SUCCESS;
}

/* The ACL at offset `off` of the descriptor; *end is where it ends. */
static enum ndr_err_code read_acl(span sd, size_t off, void *ctx, bool dry,
                                  struct security_acl **out, size_t *end) {
    // The caller must pass an offset below sd.n, as read_parts does; otherwise this subtraction
    // would wrap and the test would let the read through.
    if (sd.n - off < ACL_HEADER_SIZE)
        return NDR_ERR_DESCRIPTOR;
    const uint8_t *h = sd.p + off;
    // The stated size covers the ACL header and bounds all ACE reads below, so an ACE cannot reach
    // into bytes after the ACL even when the input goes on. The ACEs need not fill it: bytes left
    // after the last one are passed over, yet still count as the ACL's extent.
    const size_t size = get16(h + 2);
    const uint16_t count = get16(h + 4);
    if (h[1] != 0 || get16(h + 6) != 0 || size < ACL_HEADER_SIZE ||
        size > sd.n - off)
        return NDR_ERR_DESCRIPTOR;
    *end = off + size;
    size_t pos = ACL_HEADER_SIZE;
    if (dry) {
        /* Every ACE must fit before count of them are allocated; after
         * this the decode can fail only for memory. */
        for (uint32_t i = 0; i < count; i++) {
            // The smallest ACE is a bare 4-byte header, so an ACL of at most 65535 bytes can pass
            // with no more than (65535 - 8) / 4 = 16381 ACEs, whatever larger count its header
            // states. That limits the array allocated in the second pass.
            if (size - pos < ACE_HEADER_SIZE)
                return NDR_ERR_DESCRIPTOR;
            const size_t ace_size = get16(h + pos + 2);
            // A size below 4 would not cover the ACE's own header: the body length computed from
            // it would wrap, and a size of 0 would leave pos standing still.
            if (ace_size < ACE_HEADER_SIZE || ace_size > size - pos)
                return NDR_ERR_DESCRIPTOR;
            // The body reader needs an ACE to read the type from and to store fields in. A zeroed
            // one on the stack serves for the check and is thrown away at each step.
            struct security_ace scratch = {};
            scratch.type = h[pos];
            NDR_CHECK(read_ace_body(h + pos + ACE_HEADER_SIZE,
                                    ace_size - ACE_HEADER_SIZE, &scratch,
                                    nullptr, true));
            pos += ace_size;
        }
        return NDR_ERR_SUCCESS;
    }

    auto *acl = static_cast<struct security_acl *>(
        memtree_zero(ctx, sizeof(struct security_acl), SECURITY_ACL_NAME));
    if (acl == nullptr)
        return NDR_ERR_ALLOC;
    acl->revision = h[0];
    acl->num_aces = count;
    if (count != 0) {
        // The array is allocated under acl and the ACE bodies under the array, so the error paths
        // below discard only acl.
        acl->aces = static_cast<struct security_ace *>(memtree_array(
            acl, sizeof(struct security_ace), count, SECURITY_ACES_NAME));
        if (acl->aces == nullptr) {
            ndr_pull_discard(acl);
            return NDR_ERR_ALLOC;
        }
    }
    for (uint32_t i = 0; i < count; i++) {
        struct security_ace *ace = &acl->aces[i];
        /* Checked by the dry pass; checked again so that no read here
         * depends on it. */
        const size_t ace_size =
            size - pos >= ACE_HEADER_SIZE ? get16(h + pos + 2) : 0;
        // The error is preset to a refusal, so an ACE whose size fails the test falls through to
        // the common cleanup without being read. An ace_size of 0 stands for a header that did not
        // fit.
        enum ndr_err_code err = NDR_ERR_DESCRIPTOR;
        if (ace_size >= ACE_HEADER_SIZE && ace_size <= size - pos) {
            ace->type = h[pos];
            ace->flags = h[pos + 1];
            err = read_ace_body(h + pos + ACE_HEADER_SIZE,
                                ace_size - ACE_HEADER_SIZE, ace, acl->aces,
                                false);
        }
        if (err != NDR_ERR_SUCCESS) {
            ndr_pull_discard(acl);
            return err;
        }
        pos += ace_size;
    }
    *out = acl;
    return NDR_ERR_SUCCESS;
}

static enum ndr_err_code read_sid_part(span sd, size_t off, void *ctx,
                                       bool dry, struct dom_sid **out,
                                       size_t *end) {
    // The SID is decoded into a local first, which gives its extent in both passes and means
    // nothing is allocated for one that is refused.
    struct dom_sid sid;
    size_t used;
    NDR_CHECK(read_sid(sd.p + off, sd.n - off, &sid, &used));
    *end = off + used;
    if (dry)
        return NDR_ERR_SUCCESS;
    auto *p = static_cast<struct dom_sid *>(
        memtree_zero(ctx, sizeof(struct dom_sid), DOM_SID_NAME));
    if (p == nullptr)
        return NDR_ERR_ALLOC;
    *p = sid;
    *out = p;
    return NDR_ERR_SUCCESS;
}

/* The four parts into d, each after the header; *extent: the end of the
 * header or of the furthest part.  An ACL shares its bytes with no other part: each byte
 * of the input then decodes into at most one ACE, which bounds what a
 * decode allocates (the SACL and the DACL at one offset would decode the
 * same ACEs twice). */
static enum ndr_err_code read_parts(span sd, void *ctx, bool dry,
                                    struct security_descriptor *d,
                                    size_t *extent) {
    // Offsets count from the start of the encoding, so the lowest one allowed depends on where the
    // header is. With the header at 0 it is 20; with the header at 100 it is 120.
    const size_t first = sd.header + SECURITY_DESCRIPTOR_HEADER_SIZE;
    *extent = first;
    // These hold the half-open range of each part seen so far. An absent part stays at 0..0.
    size_t from[4] = {}, to[4] = {};
    for (int i = 0; i < 4; i++) {
        const size_t off = get32(sd.p + sd.header + 4 + 4 * i);
        // Only the offset decides whether a part is present; the PRESENT bits in the type are kept
        // as read and not compared with it.
        if (off == 0)
            continue;
        // An offset into or before the header is refused, and so is one at the very end of the
        // input. This also upholds what the part readers rely on when they compute sd.n - off.
        if (off < first || off >= sd.n)
            return NDR_ERR_DESCRIPTOR;
        size_t end = 0;
        switch (i) {
        case 0:
            NDR_CHECK(read_sid_part(sd, off, ctx, dry, &d->owner_sid, &end));
            break;
        case 1:
            NDR_CHECK(read_sid_part(sd, off, ctx, dry, &d->group_sid, &end));
            break;
        case 2:
            NDR_CHECK(read_acl(sd, off, ctx, dry, &d->sacl, &end));
            break;
        default:
            NDR_CHECK(read_acl(sd, off, ctx, dry, &d->dacl, &end));
            break;
        }
        from[i] = off;
        to[i] = end;
        for (int j = 0; j < i; j++) {
            // Two SIDs may share bytes, so owner and group can point at the same SID. Once either
            // part is an ACL, overlap is refused.
            const bool acl = i >= 2 || j >= 2;
            // Two half-open ranges meet when each starts before the other ends. An owner SID at
            // 20..36 and a DACL at 36..68 only touch, since 36 < 36 is false, and are accepted; a
            // DACL at 32 would be refused.
            if (acl && from[j] != to[j] && off < to[j] && from[j] < end)
                return NDR_ERR_DESCRIPTOR;
        }
        // Parts may come in any order and leave gaps, so the furthest end is kept instead of the
        // last one seen.
        if (end > *extent)
            *extent = end;
    }
    return NDR_ERR_SUCCESS;
}

void security_descriptor_discard_parts(struct security_descriptor *r) {
    ndr_pull_discard(r->owner_sid);
    ndr_pull_discard(r->group_sid);
    ndr_pull_discard(r->sacl);
    ndr_pull_discard(r->dacl);
    // The pointers are cleared after the discard so that the record no longer refers to the parts
    // it gave up and reads as having none.
    r->owner_sid = r->group_sid = nullptr;
    r->sacl = r->dacl = nullptr;
}

enum ndr_err_code security_descriptor_pull_selfrel(
    struct ndr_pull *ndr, int ndr_flags, struct security_descriptor *r) {
    if (!(ndr_flags & NDR_SCALARS))
        return NDR_ERR_SUCCESS;
    // The span starts at the beginning of the input, not at the current position, because the part
    // offsets are counted from there.
    const span sd = {ndr->data, ndr->length, ndr->offset};
    // This comes before any header byte is read, and read_parts relies on it too when it fetches
    // the four offsets without a check of its own.
    if (ndr_pull_remaining(ndr) < SECURITY_DESCRIPTOR_HEADER_SIZE)
        return NDR_ERR_DESCRIPTOR;
    const uint8_t *h = sd.p + sd.header;
    // Decoding fills a local record, which is copied to r only at the end. On failure r and the
    // read position are left unchanged.
    struct security_descriptor d = {};
    d.revision = h[0];
    d.sbz1 = h[1];
    d.type = get16(h + 2);
    if (!(d.type & SEC_DESC_SELF_RELATIVE) ||
        (d.sbz1 != 0 && !(d.type & SEC_DESC_RM_CONTROL_VALID)))
        return NDR_ERR_DESCRIPTOR;

    /* Checked whole first, so that a hostile descriptor is refused before
     * anything is allocated; the second pass then fails only for memory. */
    size_t extent;
    // The dry pass stores nothing in d, so its part pointers are still null when the second pass
    // begins. If that pass fails midway, d holds just the parts already decoded, and they are
    // discarded.
    NDR_CHECK(read_parts(sd, nullptr, true, &d, &extent));
    enum ndr_err_code err = read_parts(sd, ndr->mem_ctx, false, &d, &extent);
    if (err != NDR_ERR_SUCCESS) {
        security_descriptor_discard_parts(&d);
        return err;
    }
    *r = d;
    // Reading resumes after the furthest part, so gaps between parts are skipped. With an owner
    // SID at 20..36 and a DACL at 36..68, the position becomes 68.
    ndr->offset = extent;
    return NDR_ERR_SUCCESS;
}

/* ------------------------------------------------------------------ */
/* Printer                                                            */
/* ------------------------------------------------------------------ */


static const struct ndr_bit_name control_bits[] = {
    {SEC_DESC_OWNER_DEFAULTED, "SEC_DESC_OWNER_DEFAULTED"},
    {SEC_DESC_GROUP_DEFAULTED, "SEC_DESC_GROUP_DEFAULTED"},
    {SEC_DESC_DACL_PRESENT, "SEC_DESC_DACL_PRESENT"},
    {SEC_DESC_DACL_DEFAULTED, "SEC_DESC_DACL_DEFAULTED"},
    {SEC_DESC_SACL_PRESENT, "SEC_DESC_SACL_PRESENT"},
    {SEC_DESC_SACL_DEFAULTED, "SEC_DESC_SACL_DEFAULTED"},
    {SEC_DESC_DACL_TRUSTED, "SEC_DESC_DACL_TRUSTED"},
    {SEC_DESC_SERVER_SECURITY, "SEC_DESC_SERVER_SECURITY"},
    {SEC_DESC_DACL_AUTO_INHERIT_REQ, "SEC_DESC_DACL_AUTO_INHERIT_REQ"},
    {SEC_DESC_SACL_AUTO_INHERIT_REQ, "SEC_DESC_SACL_AUTO_INHERIT_REQ"},
    {SEC_DESC_DACL_AUTO_INHERITED, "SEC_DESC_DACL_AUTO_INHERITED"},
    {SEC_DESC_SACL_AUTO_INHERITED, "SEC_DESC_SACL_AUTO_INHERITED"},
    {SEC_DESC_DACL_PROTECTED, "SEC_DESC_DACL_PROTECTED"},
    {SEC_DESC_SACL_PROTECTED, "SEC_DESC_SACL_PROTECTED"},
    {SEC_DESC_RM_CONTROL_VALID, "SEC_DESC_RM_CONTROL_VALID"},
    {SEC_DESC_SELF_RELATIVE, "SEC_DESC_SELF_RELATIVE"},
};

// These are whole values, not bits: print_ace looks the type up with ndr_print_enum, while the
// flag tables go to ndr_print_bitmap.
static const struct ndr_bit_name ace_types[] = {
    {ACCESS_ALLOWED_ACE_TYPE, "ACCESS_ALLOWED_ACE_TYPE"},
    {ACCESS_DENIED_ACE_TYPE, "ACCESS_DENIED_ACE_TYPE"},
    {SYSTEM_AUDIT_ACE_TYPE, "SYSTEM_AUDIT_ACE_TYPE"},
    {SYSTEM_ALARM_ACE_TYPE, "SYSTEM_ALARM_ACE_TYPE"},
    {ACCESS_ALLOWED_COMPOUND_ACE_TYPE, "ACCESS_ALLOWED_COMPOUND_ACE_TYPE"},
    {ACCESS_ALLOWED_OBJECT_ACE_TYPE, "ACCESS_ALLOWED_OBJECT_ACE_TYPE"},
    {ACCESS_DENIED_OBJECT_ACE_TYPE, "ACCESS_DENIED_OBJECT_ACE_TYPE"},
    {SYSTEM_AUDIT_OBJECT_ACE_TYPE, "SYSTEM_AUDIT_OBJECT_ACE_TYPE"},
    {SYSTEM_ALARM_OBJECT_ACE_TYPE, "SYSTEM_ALARM_OBJECT_ACE_TYPE"},
    {ACCESS_ALLOWED_CALLBACK_ACE_TYPE, "ACCESS_ALLOWED_CALLBACK_ACE_TYPE"},
    {ACCESS_DENIED_CALLBACK_ACE_TYPE, "ACCESS_DENIED_CALLBACK_ACE_TYPE"},
    {ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE,
     "ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE"},
    {ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE,
     "ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE"},
    {SYSTEM_AUDIT_CALLBACK_ACE_TYPE, "SYSTEM_AUDIT_CALLBACK_ACE_TYPE"},
    {SYSTEM_ALARM_CALLBACK_ACE_TYPE, "SYSTEM_ALARM_CALLBACK_ACE_TYPE"},
    {SYSTEM_AUDIT_CALLBACK_OBJECT_ACE_TYPE,
     "SYSTEM_AUDIT_CALLBACK_OBJECT_ACE_TYPE"},
    {SYSTEM_ALARM_CALLBACK_OBJECT_ACE_TYPE,
     "SYSTEM_ALARM_CALLBACK_OBJECT_ACE_TYPE"},
    {SYSTEM_MANDATORY_LABEL_ACE_TYPE, "SYSTEM_MANDATORY_LABEL_ACE_TYPE"},
    {SYSTEM_RESOURCE_ATTRIBUTE_ACE_TYPE, "SYSTEM_RESOURCE_ATTRIBUTE_ACE_TYPE"},
    {SYSTEM_SCOPED_POLICY_ID_ACE_TYPE, "SYSTEM_SCOPED_POLICY_ID_ACE_TYPE"},
};

static const struct ndr_bit_name ace_flag_bits[] = {
    {OBJECT_INHERIT_ACE, "OBJECT_INHERIT_ACE"},
    {CONTAINER_INHERIT_ACE, "CONTAINER_INHERIT_ACE"},
    {NO_PROPAGATE_INHERIT_ACE, "NO_PROPAGATE_INHERIT_ACE"},
    {INHERIT_ONLY_ACE, "INHERIT_ONLY_ACE"},
    {INHERITED_ACE, "INHERITED_ACE"},
    {SUCCESSFUL_ACCESS_ACE_FLAG, "SUCCESSFUL_ACCESS_ACE_FLAG"},
    {FAILED_ACCESS_ACE_FLAG, "FAILED_ACCESS_ACE_FLAG"},
};

static const struct ndr_bit_name object_flag_bits[] = {
    {ACE_OBJECT_TYPE_PRESENT, "ACE_OBJECT_TYPE_PRESENT"},
    {ACE_INHERITED_OBJECT_TYPE_PRESENT, "ACE_INHERITED_OBJECT_TYPE_PRESENT"},
};

static void print_sid(struct ndr_print *ndr, const char *name,
                      const struct dom_sid *sid) {
    char text[DOM_SID_STR_SIZE];
    dom_sid_string(sid, text);
    ndr_print_line(ndr, "%s : %s", name, text);
}

static void print_guid(struct ndr_print *ndr, const char *name,
                       const struct GUID *g) {
    char text[GUID_STR_LEN + 1];
    guid_string(g, text);
    ndr_print_line(ndr, "%s : %s", name, text);
}

static void print_ace(struct ndr_print *ndr, const struct security_ace *ace) {
    ndr_print_struct(ndr, "ace", "security_ace");
    ndr->depth++;
    ndr_print_enum(ndr, "type", ace->type, ace_types, std::size(ace_types));
    ndr_print_bitmap(ndr, "flags", ace->flags, ace_flag_bits,
                     std::size(ace_flag_bits));
    const enum security_ace_kind kind = security_ace_kind_of(ace->type);
    // The fields shown follow the same kinds and flags as the encoder, so a field that would not
    // be written is not printed as though it had a value.
    if (kind != SECURITY_ACE_OPAQUE)
        ndr_print_uint32(ndr, "access_mask", ace->access_mask);
    if (kind == SECURITY_ACE_OBJECT) {
        ndr_print_bitmap(ndr, "object_flags", ace->object_flags,
                         object_flag_bits, std::size(object_flag_bits));
        if (ace->object_flags & ACE_OBJECT_TYPE_PRESENT)
            print_guid(ndr, "object_type", &ace->object_type);
        if (ace->object_flags & ACE_INHERITED_OBJECT_TYPE_PRESENT)
            print_guid(ndr, "inherited_object_type",
                       &ace->inherited_object_type);
    }
    if (kind != SECURITY_ACE_OPAQUE)
        print_sid(ndr, "trustee", &ace->trustee);
    // Trailing bytes are shown when there are some. For an opaque ACE the body is printed even
    // when empty, as it is the only content beyond the type and flags.
    if (ace->body.length != 0 || kind == SECURITY_ACE_OPAQUE)
        ndr_print_DATA_BLOB(ndr, "body", ace->body);
    ndr->depth--;
}

/* As the runtime prints pointers: "name : *", then the pointee. */
static void print_acl(struct ndr_print *ndr, const char *name,
                      const struct security_acl *acl) {
    // The class is checked before any field is printed. Null is let through to ndr_print_ptr,
    // which prints it and ends the function there.
    if (acl != nullptr &&
        ndr_check_record_class(acl, SECURITY_ACL_NAME, sizeof *acl) !=
            NDR_ERR_SUCCESS) {
        ndr_print_wrong_class(ndr, name, acl, SECURITY_ACL_NAME);
        return;
    }
    if (!ndr_print_ptr(ndr, name, acl))
        return;
    ndr->depth++;
    ndr_print_struct(ndr, name, "security_acl");
    ndr->depth++;
    ndr_print_uint8(ndr, "revision", acl->revision);
    // The loop runs over the count security_acl_count reports, not over num_aces directly; the
    // array line is given both numbers.
    const size_t held = security_acl_count(acl);
    ndr_print_array(ndr, "aces", acl->num_aces, held);
    ndr->depth++;
    for (size_t i = 0; i < held; i++)
        print_ace(ndr, &acl->aces[i]);
    // This undoes the three increments above in one step. The early returns come before the first
    // of them, so the depth is balanced on every path.
    ndr->depth -= 3;
}

static void print_sid_part(struct ndr_print *ndr, const char *name,
                           const struct dom_sid *sid) {
    // Unlike an ACL, a SID that is present goes on one line with its text, without the pointer
    // line first; only a null one is printed as a pointer.
    if (sid == nullptr)
        ndr_print_ptr(ndr, name, sid);
    else if (ndr_check_record_class(sid, DOM_SID_NAME, sizeof *sid) !=
             NDR_ERR_SUCCESS)
        ndr_print_wrong_class(ndr, name, sid, DOM_SID_NAME);
    else
        print_sid(ndr, name, sid);
}

void security_descriptor_print(struct ndr_print *ndr, const char *name,
                               const struct security_descriptor *r) {
    if (r == nullptr) {
        ndr_print_ptr(ndr, name, r);
        return;
    }
    ndr_print_struct(ndr, name, "security_descriptor");
    ndr->depth++;
    ndr_print_uint8(ndr, "revision", r->revision);
    // sbz1 is normally zero, so it is shown only when it holds something. The encoder and decoder
    // accept that only with SEC_DESC_RM_CONTROL_VALID set, but the printer shows it either way.
    if (r->sbz1 != 0)
        ndr_print_uint8(ndr, "sbz1", r->sbz1);
    ndr_print_bitmap(ndr, "type", r->type, control_bits,
                     std::size(control_bits));
    // The parts are printed in the order of their offsets in the header, with SACL before DACL,
    // and each helper deals with a null or wrongly classed pointer itself.
    print_sid_part(ndr, "owner_sid", r->owner_sid);
    print_sid_part(ndr, "group_sid", r->group_sid);
    print_acl(ndr, "sacl", r->sacl);
    print_acl(ndr, "dacl", r->dacl);
    ndr->depth--;
}
