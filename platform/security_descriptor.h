// Security descriptors in Windows' self-relative binary form: the codec and
// the in-memory shape the rest of the layer works on.
//
// Binary layout (little-endian): revision (1), a reserved byte, the control
// word, then the offsets of owner, group, SACL and DACL from the start (0:
// absent). An ACL is revision, reserved byte, its size, its ACE count and
// two reserved bytes, then the ACEs; an ACE is type, flags and its size,
// then its body. ACEs of the mask-and-SID kinds (allow, deny, audit, alarm,
// mandatory label, scoped policy) are decoded into mask and SID, with any
// bytes the ACE's size holds beyond the SID kept as its trailer; every other
// kind keeps its body as it came, so nothing is ever lost or resized on a
// round trip. Encoding writes owner, group, SACL and DACL in that order
// with exact ACL sizes.
//
// NULL and empty DACLs: a descriptor whose control word has SE_DACL_PRESENT
// and no DACL has a NULL DACL (everyone may do everything); a DACL with no
// ACEs grants nothing. A descriptor without SE_DACL_PRESENT has no DACL
// either and is treated as NULL by the access check.
//
// Errors: DecodeSecurityDescriptor answers ERROR_INVALID_SECURITY_DESCR for
// a header, offset or control word that does not describe a self-relative
// descriptor within the bytes, ERROR_INVALID_ACL for an ACL or ACE that
// does not fit or is malformed, ERROR_INVALID_SID for a bad SID. It never
// reads outside the bytes it is given.
#pragma once

#include "platform/nt_file.h"
#include "platform/sid.h"
#include "platform/win_types.h"

#include <cstddef>
#include <optional>
#include <vector>

// Control word.
constexpr WORD SE_OWNER_DEFAULTED = 0x0001;
constexpr WORD SE_GROUP_DEFAULTED = 0x0002;
constexpr WORD SE_DACL_PRESENT = 0x0004;
constexpr WORD SE_DACL_DEFAULTED = 0x0008;
constexpr WORD SE_SACL_PRESENT = 0x0010;
constexpr WORD SE_SACL_DEFAULTED = 0x0020;
constexpr WORD SE_DACL_AUTO_INHERIT_REQ = 0x0100;
constexpr WORD SE_SACL_AUTO_INHERIT_REQ = 0x0200;
constexpr WORD SE_DACL_AUTO_INHERITED = 0x0400;
constexpr WORD SE_SACL_AUTO_INHERITED = 0x0800;
constexpr WORD SE_DACL_PROTECTED = 0x1000;
constexpr WORD SE_SACL_PROTECTED = 0x2000;
constexpr WORD SE_SELF_RELATIVE = 0x8000;

constexpr BYTE SECURITY_DESCRIPTOR_REVISION = 1;
constexpr BYTE ACL_REVISION = 2;
constexpr BYTE ACL_REVISION_DS = 4;

// ACE types.
constexpr BYTE ACCESS_ALLOWED_ACE_TYPE = 0x0;
constexpr BYTE ACCESS_DENIED_ACE_TYPE = 0x1;
constexpr BYTE SYSTEM_AUDIT_ACE_TYPE = 0x2;
constexpr BYTE SYSTEM_ALARM_ACE_TYPE = 0x3;
constexpr BYTE ACCESS_ALLOWED_OBJECT_ACE_TYPE = 0x5;
constexpr BYTE ACCESS_DENIED_OBJECT_ACE_TYPE = 0x6;
constexpr BYTE SYSTEM_MANDATORY_LABEL_ACE_TYPE = 0x11;
constexpr BYTE SYSTEM_SCOPED_POLICY_ID_ACE_TYPE = 0x13;

// ACE flags.
constexpr BYTE OBJECT_INHERIT_ACE = 0x01;
constexpr BYTE CONTAINER_INHERIT_ACE = 0x02;
constexpr BYTE NO_PROPAGATE_INHERIT_ACE = 0x04;
constexpr BYTE INHERIT_ONLY_ACE = 0x08;
constexpr BYTE INHERITED_ACE = 0x10;
constexpr BYTE VALID_INHERIT_FLAGS = 0x1F;

// Which parts a read or write names.
using SECURITY_INFORMATION = DWORD;
constexpr SECURITY_INFORMATION OWNER_SECURITY_INFORMATION = 0x1;
constexpr SECURITY_INFORMATION GROUP_SECURITY_INFORMATION = 0x2;
constexpr SECURITY_INFORMATION DACL_SECURITY_INFORMATION = 0x4;
constexpr SECURITY_INFORMATION SACL_SECURITY_INFORMATION = 0x8;

constexpr ACCESS_MASK ACCESS_SYSTEM_SECURITY = 0x01000000;

struct Ace {
    BYTE mType = ACCESS_ALLOWED_ACE_TYPE;
    BYTE mFlags = 0;
    ACCESS_MASK mMask = 0;
    Sid mSid;                    // mask-and-SID kinds only
    std::vector<BYTE> mTrailer;  // mask-and-SID kinds: bytes after the SID
    std::vector<BYTE> mBody;     // other kinds: everything after the header

    bool HasMaskAndSid() const;
    bool IsAllow() const { return mType == ACCESS_ALLOWED_ACE_TYPE; }
    bool IsDeny() const { return mType == ACCESS_DENIED_ACE_TYPE; }
    bool IsInheritOnly() const { return (mFlags & INHERIT_ONLY_ACE) != 0; }
    bool IsInherited() const { return (mFlags & INHERITED_ACE) != 0; }
    // The ACE's size on disk: header, mask, SID and trailer, or header and body.
    std::size_t Size() const;
    bool operator==(const Ace&) const = default;
};

// An allow or deny ACE (the common case).
Ace MakeAce(BYTE type, BYTE flags, ACCESS_MASK mask, const Sid& sid);

struct Acl {
    BYTE mRevision = ACL_REVISION;
    std::vector<Ace> mAces;
    // 8 header bytes and every ACE.
    std::size_t Size() const;
    bool operator==(const Acl&) const = default;
};

struct SecurityDescriptor {
    BYTE mRevision = SECURITY_DESCRIPTOR_REVISION;
    BYTE mSbz1 = 0;
    WORD mControl = SE_SELF_RELATIVE;
    std::optional<Sid> mOwner;
    std::optional<Sid> mGroup;
    std::optional<Acl> mSacl;
    std::optional<Acl> mDacl;

    bool HasNullDacl() const { return !mDacl.has_value(); }
    // Sets the DACL (or a NULL DACL for nullopt) and SE_DACL_PRESENT.
    void SetDacl(std::optional<Acl> dacl);
    bool operator==(const SecurityDescriptor&) const = default;
};

// The security an object is created with (registry keys here): the
// descriptor it gets when it is new, and whether a child process inherits
// its handle. `nLength` is the record's size, as Windows callers fill it.
struct SECURITY_ATTRIBUTES {
    DWORD nLength = sizeof(SECURITY_ATTRIBUTES);
    SecurityDescriptor* lpSecurityDescriptor = nullptr;
    BOOL bInheritHandle = FALSE;
};

// Decodes the self-relative descriptor in the first `length` bytes; see the
// header for the errors. Bytes after the parts the offsets name are ignored.
DWORD DecodeSecurityDescriptor(const BYTE* bytes, std::size_t length, SecurityDescriptor* sd);
DWORD DecodeSecurityDescriptor(const std::vector<BYTE>& bytes, SecurityDescriptor* sd);
// The self-relative bytes (SE_SELF_RELATIVE is always set); empty when an
// ACL or ACE is too large for its 16-bit size or count, or the whole for
// its 32-bit offsets (a caller that built it refuses it with
// ERROR_INVALID_ACL rather than writing a truncated size).
std::vector<BYTE> EncodeSecurityDescriptor(const SecurityDescriptor& sd);

// Whether the bytes decode as a descriptor.
bool IsValidSecurityDescriptor(const BYTE* bytes, std::size_t length);
