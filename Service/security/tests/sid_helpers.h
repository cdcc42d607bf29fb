// The SIDs and entries the security tests build their descriptors from:
// an account's SID by its user or group ID, allow and deny entries, and a
// descriptor of an owner, a group and entries set on an item.
#pragma once

#include "platform/accounts.h"
#include "platform/nt_security.h"
#include "platform/security_descriptor.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

inline Sid UserSid(DWORD uid) {
    Sid sid;
    EXPECT_TRUE(GetSidForUid(uid, &sid));
    return sid;
}

inline Sid GroupSid(DWORD gid) {
    Sid sid;
    EXPECT_TRUE(GetSidForGid(gid, &sid));
    return sid;
}

inline Ace Allow(const Sid& sid, ACCESS_MASK mask, BYTE flags = 0) {
    return MakeAce(ACCESS_ALLOWED_ACE_TYPE, flags, mask, sid);
}

inline Ace Deny(const Sid& sid, ACCESS_MASK mask, BYTE flags = 0) {
    return MakeAce(ACCESS_DENIED_ACE_TYPE, flags, mask, sid);
}

// A descriptor with the owner, group and DACL entries given.
inline SecurityDescriptor Descriptor(const Sid& owner, const Sid& group, std::vector<Ace> aces) {
    SecurityDescriptor sd;
    sd.mOwner = owner;
    sd.mGroup = group;
    Acl acl;
    acl.mAces = std::move(aces);
    sd.SetDacl(acl);
    return sd;
}

// The owner, group and DACL of the descriptor set on the item; false when
// the kernel refused them.
inline bool SetOwnerGroupDacl(HANDLE item, const SecurityDescriptor& sd) {
    const std::vector<BYTE> bytes = EncodeSecurityDescriptor(sd);
    return SetKernelObjectSecurity(item, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                             DACL_SECURITY_INFORMATION,
                                   bytes.data(), bytes.size());
}
