// The system's user database (NSS, so local files, LDAP, SSSD or winbind
// alike) read into caller-provided memory: one account by name, and the
// groups it belongs to. Nothing is allocated and nothing is kept, so the
// guest logon library can use these inside its caller's work buffer.
//
// Errors: ERROR_SUCCESS; ERROR_NO_SUCH_USER when NSS has no such account;
// ERROR_INSUFFICIENT_BUFFER when the scratch space (or the group array) is
// too small for the answer; ERROR_INVALID_PARAMETER for a missing argument;
// another Windows error for a failure NSS reports.
#pragma once

#include "platform/win_types.h"

#include <cstddef>

struct UserRecordView {
    const char* mName = nullptr;  // inside the scratch space, spelt as NSS gives it
    DWORD mUid = 0;
    DWORD mGid = 0;
};

DWORD GetUserRecordByName(const char* name, char* scratch, std::size_t scratchSize, UserRecordView* out);

// Every group of the account, its primary group among them. `*count` is the
// capacity of `groups` on input and the number of groups on output (also
// when the capacity was too small).
DWORD GetUserGroupList(const char* name, DWORD primaryGid, DWORD* groups, DWORD* count);
