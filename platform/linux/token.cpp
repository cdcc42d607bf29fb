// Per-thread impersonation through the thread's file credentials.
//
// The raw system calls matter: glibc's setgroups/setfsuid wrappers broadcast
// the change to every thread of the process, which would let one session's
// identity leak into all the others.
#include "platform/token.h"

#include "platform/last_error.h"
#include "platform/linux/applied_credentials.h"
#include "platform/parked_identity.h"
#include "platform/win_errors.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

namespace {

thread_local TokenRef tThreadToken;

// What this thread last gave the kernel; a field not known (a new thread
// inherits its creator's credentials, a refused call leaves them unsure)
// is set before it is trusted.
struct AppliedCredentials {
    std::optional<DWORD> mUid;
    std::optional<DWORD> mGid;
    std::optional<std::vector<DWORD>> mGroups;
};

thread_local AppliedCredentials tApplied;
thread_local bool tParked = false;
// Stretches in which the file ids were switched without this layer.
thread_local int tFileIdsAside = 0;
// Moved on at every change of the thread's token or credentials.
thread_local std::uint64_t tIdentityEpoch = 0;

long RawSetGroups(const std::vector<DWORD>& groups) {
    static_assert(sizeof(gid_t) == sizeof(DWORD), "gid_t must be 32 bits");
    return syscall(SYS_setgroups, groups.size(), groups.empty() ? nullptr : groups.data());
}

// setfsuid/setfsgid report the previous value, never an error: the change
// is confirmed by asking again with an invalid id.
bool RawSetFsUid(DWORD uid) {
    syscall(SYS_setfsuid, uid);
    return static_cast<DWORD>(syscall(SYS_setfsuid, static_cast<uid_t>(-1))) == uid;
}

bool RawSetFsGid(DWORD gid) {
    syscall(SYS_setfsgid, gid);
    return static_cast<DWORD>(syscall(SYS_setfsgid, static_cast<gid_t>(-1))) == gid;
}

// Gives the kernel what differs from what the thread holds.
bool ApplyCredentials(const AccessToken& token) {
    AppliedCredentials& applied = tApplied;
    if (applied.mGroups != token.mGroups || applied.mGid != token.mGid || applied.mUid != token.mUid) {
        ++tIdentityEpoch;
    }
    if (!applied.mGroups || *applied.mGroups != token.mGroups) {
        applied.mGroups.reset();
        if (RawSetGroups(token.mGroups) != 0) {
            SetLastErrorFromErrno(errno);
            return false;
        }
        applied.mGroups = token.mGroups;
    }
    if (applied.mGid != token.mGid) {
        applied.mGid.reset();
        if (!RawSetFsGid(token.mGid)) {
            SetLastError(ERROR_PRIVILEGE_NOT_HELD);
            return false;
        }
        applied.mGid = token.mGid;
    }
    if (applied.mUid != token.mUid) {
        applied.mUid.reset();
        if (!RawSetFsUid(token.mUid)) {
            SetLastError(ERROR_PRIVILEGE_NOT_HELD);
            return false;
        }
        applied.mUid = token.mUid;
    }
    return true;
}

// The credentials the process started with. Read once, before any thread
// impersonates: getgroups reports the calling thread's groups, which on an
// impersonating thread are the user's.
TokenRef ReadProcessCredentials() {
    auto token = std::make_shared<AccessToken>();
    token->mUid = static_cast<DWORD>(geteuid());
    token->mGid = static_cast<DWORD>(getegid());
    const int count = getgroups(0, nullptr);
    if (count > 0) {
        std::vector<gid_t> groups(static_cast<std::size_t>(count));
        const int got = getgroups(count, groups.data());
        for (int i = 0; i < got; ++i) {
            token->mGroups.push_back(static_cast<DWORD>(groups[static_cast<std::size_t>(i)]));
        }
    }
    return token;
}

const TokenRef& ProcessCredentials() {
    static const TokenRef sToken = ReadProcessCredentials();
    return sToken;
}

// Read while the process is still single-threaded.
[[maybe_unused]] const bool sProcessCredentialsRead = (ProcessCredentials(), true);

}  // namespace

bool KnownFileUid(DWORD* uid) {
    if (tFileIdsAside > 0 || !tApplied.mUid) {
        return false;
    }
    *uid = *tApplied.mUid;
    return true;
}

bool KnownFileIdentity(DWORD* uid, DWORD* gid, const std::vector<DWORD>** groups) {
    if (tFileIdsAside > 0 || !tApplied.mUid || !tApplied.mGid || !tApplied.mGroups) {
        return false;
    }
    *uid = *tApplied.mUid;
    *gid = *tApplied.mGid;
    *groups = &*tApplied.mGroups;
    return true;
}

std::uint64_t ThreadIdentityEpoch() { return tIdentityEpoch; }

void BeginFileIdsAside() { ++tFileIdsAside; }
void EndFileIdsAside() { --tFileIdsAside; }

TokenRef GetProcessToken() { return ProcessCredentials(); }

TokenRef GetThreadToken() { return tThreadToken; }

bool ImpersonateToken(const TokenRef& token) {
    if (!token) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    if (!ApplyCredentials(*token)) {
        const DWORD error = GetLastError();
        // Put the thread back to what it was, so a failure never leaves it
        // half switched (a parked thread was the service).
        if (ApplyCredentials(tThreadToken ? *tThreadToken : *ProcessCredentials())) {
            tParked = false;
        }
        SetLastError(error);
        return false;
    }
    if (tThreadToken != token) {
        ++tIdentityEpoch;
    }
    tThreadToken = token;
    tParked = false;
    return true;
}

bool RevertToSelf() {
    if (!ApplyCredentials(*ProcessCredentials())) {
        return false;
    }
    if (tThreadToken) {
        ++tIdentityEpoch;
    }
    tThreadToken.reset();
    tParked = false;
    return true;
}

void ParkImpersonation() {
    if (tThreadToken) {
        ++tIdentityEpoch;
        tThreadToken.reset();
        tParked = true;
    }
}

bool IsImpersonationParked() { return tParked; }

bool SettleImpersonation() {
    if (tThreadToken) {
        return true;  // impersonating: not parked
    }
    return RevertToSelf();  // no system call when the thread holds them already
}
