// Access tokens and per-thread impersonation.
//
// A token names an identity: uid, primary gid, supplementary gids and the
// SIDs the access checks compare with descriptors. A thread that impersonates a token runs its file
// operations with the token's file credentials; the change is made with the
// raw setfsuid/setfsgid/setgroups system calls, which act on the calling
// thread only (the C library's wrappers would change every thread).
// Reverting returns the thread to the service's own identity.
//
// Errors: ImpersonateToken and RevertToSelf return false and set the last
// error when the kernel refuses the change; the thread then keeps the
// identity it had before the call.
#pragma once

#include "platform/sid.h"
#include "platform/win_types.h"

#include <memory>
#include <vector>

struct AccessToken {
    DWORD mUid = 0;
    DWORD mGid = 0;
    std::vector<DWORD> mGroups;
    // The SIDs the token stands for, user first; empty means "the SIDs of
    // the ids above" (the access check maps them).
    std::vector<Sid> mSids;
};

using TokenRef = std::shared_ptr<const AccessToken>;

// The token of the service's own identity (the process's credentials).
TokenRef GetProcessToken();

// The token the calling thread impersonates, or null when it runs as itself.
TokenRef GetThreadToken();

bool ImpersonateToken(const TokenRef& token);
bool RevertToSelf();
