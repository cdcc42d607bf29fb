// The self-relative security descriptor codec. Every read is checked
// against the window it reads from: a descriptor's parts against the whole
// buffer, an ACE against its ACL's size, a SID against its ACE's size.
#include "platform/security_descriptor.h"

#include "platform/win_errors.h"

namespace {

// Revision, a spare byte and the control word take 4 bytes, the four offsets 16. Parts therefore
// start at byte 20 or later.
constexpr std::size_t kDescriptorHeaderSize = 20;
constexpr std::size_t kAclHeaderSize = 8;
constexpr std::size_t kAceHeaderSize = 4;

// Built byte by byte, so neither the host's byte order nor the alignment of `p` matters: 34 12
// gives 0x1234. The loaders check no bounds; callers must have made sure that the bytes are there.
WORD Load16(const BYTE* p) { return static_cast<WORD>(p[0] | (p[1] << 8)); }
DWORD Load32(const BYTE* p) {
    // Widened to DWORD before the shift, because a top byte of 0x80 or more would otherwise be
    // shifted into the sign bit of an int.
    return static_cast<DWORD>(p[0]) | static_cast<DWORD>(p[1]) << 8 | static_cast<DWORD>(p[2]) << 16 |
           static_cast<DWORD>(p[3]) << 24;
}
void Put16(std::vector<BYTE>& out, WORD value) {
    out.push_back(static_cast<BYTE>(value));
    out.push_back(static_cast<BYTE>(value >> 8));
}
void Put32(std::vector<BYTE>& out, DWORD value) {
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(static_cast<BYTE>(value >> shift));
    }
}
// Overwrites four bytes that must already exist in `out`; the encoder uses it to fill in offsets
// it first wrote as zero.
void Patch32(std::vector<BYTE>& out, std::size_t at, DWORD value) {
    for (int i = 0; i < 4; ++i) {
        out[at + static_cast<std::size_t>(i)] = static_cast<BYTE>(value >> (8 * i));
    }
}

// The types whose body is a mask followed by a SID. DecodeAce, Ace::Size and EncodeAce all decide
// by this list which fields of an Ace are in use, so a type added here must have that layout.
bool IsMaskAndSidType(BYTE type) {
    switch (type) {
        case ACCESS_ALLOWED_ACE_TYPE:
        case ACCESS_DENIED_ACE_TYPE:
        case SYSTEM_AUDIT_ACE_TYPE:
        case SYSTEM_ALARM_ACE_TYPE:
        case SYSTEM_MANDATORY_LABEL_ACE_TYPE:
        case SYSTEM_SCOPED_POLICY_ID_ACE_TYPE:
            return true;
        default:
            return false;
    }
}

// A SID within [p, p + available): its own length must fit.
DWORD DecodeSid(const BYTE* p, std::size_t available, Sid* sid) {
    // GetLengthSid is asked only after this check, so the copy stays within the window.
    if (!IsValidSid(p, available)) {
        return ERROR_INVALID_SID;
    }
    sid->assign(p, p + GetLengthSid(p));
    return ERROR_SUCCESS;
}

DWORD DecodeAce(const BYTE* p, std::size_t available, Ace* ace, std::size_t* consumed) {
    if (available < kAceHeaderSize) {
        return ERROR_INVALID_ACL;
    }
    const std::size_t size = Load16(p + 2);
    // The lower bound also makes the caller's offset move on with each ACE; the upper one keeps
    // the ACE inside its ACL.
    if (size < kAceHeaderSize || size > available) {
        return ERROR_INVALID_ACL;
    }
    ace->mType = p[0];
    ace->mFlags = p[1];
    const BYTE* body = p + kAceHeaderSize;
    const std::size_t bodySize = size - kAceHeaderSize;
    if (IsMaskAndSidType(ace->mType)) {
        if (bodySize < 4) {
            return ERROR_INVALID_ACL;
        }
        ace->mMask = Load32(body);
        // A bad SID inside an ACE is reported as a bad ACL; ERROR_INVALID_SID is left for the
        // owner and the group.
        if (DecodeSid(body + 4, bodySize - 4, &ace->mSid) != ERROR_SUCCESS) {
            return ERROR_INVALID_ACL;
        }
        // Bytes between the SID's end and the ACE's stated size are kept, so that encoding gives
        // them back. An ACE of 20 bytes with a 12-byte SID has none: 4 + 4 + 12 = 20.
        const std::size_t used = 4 + ace->mSid.size();
        ace->mTrailer.assign(body + used, body + bodySize);
    } else {
        // Kept whole; a mask is read when there is one so that the
        // access check can still see what the ACE is about.
        ace->mMask = bodySize >= 4 ? Load32(body) : 0;
        ace->mBody.assign(body, body + bodySize);
    }
    *consumed = size;
    return ERROR_SUCCESS;
}

DWORD DecodeAcl(const BYTE* p, std::size_t available, Acl* acl) {
    if (available < kAclHeaderSize) {
        return ERROR_INVALID_ACL;
    }
    const BYTE revision = p[0];
    const std::size_t size = Load16(p + 2);
    const std::size_t count = Load16(p + 4);
    // From here on the ACL's own size is the window, not the rest of the buffer, so an ACE cannot
    // reach into the part behind the ACL.
    if ((revision != ACL_REVISION && revision != ACL_REVISION_DS && revision != 3) || size < kAclHeaderSize ||
        size > available) {
        return ERROR_INVALID_ACL;
    }
    acl->mRevision = revision;
    acl->mAces.clear();
    std::size_t offset = kAclHeaderSize;
    // The count is only a claim: when the bytes run out first, DecodeAce gets fewer than 4 and
    // fails. `offset` cannot pass `size`, as an ACE consumes no more than it was offered. Bytes
    // after the last counted ACE are not kept.
    for (std::size_t i = 0; i < count; ++i) {
        Ace ace;
        std::size_t consumed = 0;
        const DWORD error = DecodeAce(p + offset, size - offset, &ace, &consumed);
        if (error != ERROR_SUCCESS) {
            return error;
        }
        offset += consumed;
        acl->mAces.push_back(std::move(ace));
    }
    return ERROR_SUCCESS;
}

void EncodeAce(const Ace& ace, std::vector<BYTE>& out) {
    out.push_back(ace.mType);
    out.push_back(ace.mFlags);
    // The size fields hold 16 bits. EncodeSecurityDescriptor has AclFits check the sizes first, so
    // these casts lose nothing.
    Put16(out, static_cast<WORD>(ace.Size()));
    if (ace.HasMaskAndSid()) {
        Put32(out, ace.mMask);
        out.insert(out.end(), ace.mSid.begin(), ace.mSid.end());
        out.insert(out.end(), ace.mTrailer.begin(), ace.mTrailer.end());
    } else {
        out.insert(out.end(), ace.mBody.begin(), ace.mBody.end());
    }
}

void EncodeAcl(const Acl& acl, std::vector<BYTE>& out) {
    out.push_back(acl.mRevision);
    out.push_back(0);
    Put16(out, static_cast<WORD>(acl.Size()));
    Put16(out, static_cast<WORD>(acl.mAces.size()));
    Put16(out, 0);
    for (const Ace& ace : acl.mAces) {
        EncodeAce(ace, out);
    }
}

}  // namespace

bool Ace::HasMaskAndSid() const { return IsMaskAndSidType(mType); }

// Must count exactly the bytes that EncodeAce writes, since the result becomes the ACE's size
// field and part of the ACL's.
std::size_t Ace::Size() const {
    return HasMaskAndSid() ? kAceHeaderSize + 4 + mSid.size() + mTrailer.size() : kAceHeaderSize + mBody.size();
}

// Meant for types with a mask and a SID: for another type EncodeAce writes mBody, which is empty
// here, and `mask` and `sid` would not reach the bytes.
Ace MakeAce(BYTE type, BYTE flags, ACCESS_MASK mask, const Sid& sid) {
    Ace ace;
    ace.mType = type;
    ace.mFlags = flags;
    ace.mMask = mask;
    ace.mSid = sid;
    return ace;
}

std::size_t Acl::Size() const {
    std::size_t size = kAclHeaderSize;
    for (const Ace& ace : mAces) {
        size += ace.Size();
    }
    return size;
}

// The flag is set for nullopt too. That gives a present but null DACL, which Windows takes as
// access for everyone, whereas an Acl without ACEs grants nobody anything.
void SecurityDescriptor::SetDacl(std::optional<Acl> dacl) {
    mDacl = std::move(dacl);
    mControl = static_cast<WORD>(mControl | SE_DACL_PRESENT);
}

// Works on a local copy, so `sd` keeps its old content when an error is returned.
DWORD DecodeSecurityDescriptor(const BYTE* bytes, std::size_t length, SecurityDescriptor* sd) {
    if (bytes == nullptr || length < kDescriptorHeaderSize) {
        return ERROR_INVALID_SECURITY_DESCR;
    }
    SecurityDescriptor decoded;
    decoded.mRevision = bytes[0];
    decoded.mSbz1 = bytes[1];
    decoded.mControl = Load16(bytes + 2);
    if (decoded.mRevision != SECURITY_DESCRIPTOR_REVISION || !(decoded.mControl & SE_SELF_RELATIVE)) {
        return ERROR_INVALID_SECURITY_DESCR;
    }
    const DWORD offsets[4] = {Load32(bytes + 4), Load32(bytes + 8), Load32(bytes + 12), Load32(bytes + 16)};
    // Zero means that the part is absent. Other offsets must lie behind the header and inside the
    // buffer, which also keeps the `length - offset` of the later calls above zero.
    for (DWORD offset : offsets) {
        if (offset != 0 && (offset < kDescriptorHeaderSize || offset >= length)) {
            return ERROR_INVALID_SECURITY_DESCR;
        }
    }
    for (int which = 0; which < 2; ++which) {
        if (offsets[which] != 0) {
            Sid sid;
            const DWORD error = DecodeSid(bytes + offsets[which], length - offsets[which], &sid);
            if (error != ERROR_SUCCESS) {
                return error;
            }
            (which == 0 ? decoded.mOwner : decoded.mGroup) = std::move(sid);
        }
    }
    // An ACL is read only when its present flag is set, as Windows does:
    // an offset without the flag names nothing.
    if (offsets[2] != 0 && (decoded.mControl & SE_SACL_PRESENT)) {
        Acl acl;
        const DWORD error = DecodeAcl(bytes + offsets[2], length - offsets[2], &acl);
        if (error != ERROR_SUCCESS) {
            return error;
        }
        decoded.mSacl = std::move(acl);
    }
    if (offsets[3] != 0 && (decoded.mControl & SE_DACL_PRESENT)) {
        Acl acl;
        const DWORD error = DecodeAcl(bytes + offsets[3], length - offsets[3], &acl);
        if (error != ERROR_SUCCESS) {
            return error;
        }
        decoded.mDacl = std::move(acl);
    }
    *sd = std::move(decoded);
    return ERROR_SUCCESS;
}

DWORD DecodeSecurityDescriptor(const std::vector<BYTE>& bytes, SecurityDescriptor* sd) {
    return DecodeSecurityDescriptor(bytes.data(), bytes.size(), sd);
}

namespace {

// Sizes and counts are stored as 16-bit numbers, so 65535 is the limit. An absent ACL fits.
bool AclFits(const std::optional<Acl>& acl) {
    if (!acl) {
        return true;
    }
    if (acl->Size() > 0xFFFF || acl->mAces.size() > 0xFFFF) {
        return false;
    }
    for (const Ace& ace : acl->mAces) {
        if (ace.Size() > 0xFFFF) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Lays the parts out behind the header as owner, group, SACL, DACL, patching each offset just
// before its part is appended. A 12-byte owner starts at 20 and the group after it at 32. An empty
// result means that an ACL was too large.
std::vector<BYTE> EncodeSecurityDescriptor(const SecurityDescriptor& sd) {
    std::vector<BYTE> out;
    if (!AclFits(sd.mSacl) || !AclFits(sd.mDacl)) {
        return out;
    }
    out.push_back(sd.mRevision);
    out.push_back(sd.mSbz1);
    // The flag is forced on because the bytes are self-relative whatever the control word said,
    // and the decoder refuses them without it.
    Put16(out, static_cast<WORD>(sd.mControl | SE_SELF_RELATIVE));
    for (int i = 0; i < 4; ++i) {
        Put32(out, 0);
    }
    if (sd.mOwner) {
        Patch32(out, 4, static_cast<DWORD>(out.size()));
        out.insert(out.end(), sd.mOwner->begin(), sd.mOwner->end());
    }
    if (sd.mGroup) {
        Patch32(out, 8, static_cast<DWORD>(out.size()));
        out.insert(out.end(), sd.mGroup->begin(), sd.mGroup->end());
    }
    // Written only with both the ACL and its flag, the condition under which the decoder reads
    // one. A flag without an ACL keeps offset 0 and so decodes to the same state.
    if (sd.mSacl && (sd.mControl & SE_SACL_PRESENT)) {
        Patch32(out, 12, static_cast<DWORD>(out.size()));
        EncodeAcl(*sd.mSacl, out);
    }
    if (sd.mDacl && (sd.mControl & SE_DACL_PRESENT)) {
        Patch32(out, 16, static_cast<DWORD>(out.size()));
        EncodeAcl(*sd.mDacl, out);
    }
    return out;
}

// Does a full decode and drops the result, so it accepts exactly what DecodeSecurityDescriptor
// accepts.
bool IsValidSecurityDescriptor(const BYTE* bytes, std::size_t length) {
    SecurityDescriptor sd;
    return DecodeSecurityDescriptor(bytes, length, &sd) == ERROR_SUCCESS;
}
