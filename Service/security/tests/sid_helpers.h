// The SIDs and entries the security tests build their descriptors from:
// an account's SID by its user or group ID, and allow and deny entries.
#pragma once

#include "platform/accounts.h"
#include "platform/nt_security.h"

#include <gtest/gtest.h>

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
