// NSS account records into caller memory (getpwnam_r, getgrouplist).
#include "platform/account_records.h"

#include "platform/win_errors.h"

#include <grp.h>
#include <pwd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

// Reads a user's passwd record and group ids from NSS into storage the caller supplies, so neither
// function allocates a result. ERROR_INSUFFICIENT_BUFFER from either one means the same call can
// be repeated with more room. The group id found by the first is the kind of value the second
// takes as the primary group.
DWORD GetUserRecordByName(const char* name, char* scratch, std::size_t scratchSize, UserRecordView* out) {
    if (name == nullptr || scratch == nullptr || out == nullptr || name[0] == '\0') {
        return ERROR_INVALID_PARAMETER;
    }
    // The passwd structure itself lives at the start of the scratch space,
    // its strings after it.
    if (scratchSize < sizeof(passwd) + 64) {
        return ERROR_INSUFFICIENT_BUFFER;
    }
    // Caller scratch may start at any address, so the record is moved up to the next aligned one.
    // With alignment 8 and an address ending in 3, skew is 3 and offset is 5.
    const std::size_t align = alignof(passwd);
    const std::size_t skew = reinterpret_cast<std::uintptr_t>(scratch) % align;
    const std::size_t offset = skew == 0 ? 0 : align - skew;
    if (scratchSize < offset + sizeof(passwd) + 64) {
        return ERROR_INSUFFICIENT_BUFFER;
    }
    auto* record = reinterpret_cast<passwd*>(scratch + offset);
    char* strings = scratch + offset + sizeof(passwd);
    const std::size_t stringsSize = scratchSize - offset - sizeof(passwd);
    passwd* found = nullptr;
    const int error = getpwnam_r(name, record, strings, stringsSize, &found);
    if (error == ERANGE) {
        return ERROR_INSUFFICIENT_BUFFER;
    }
    // An unknown name may come back as ENOENT or ESRCH as well as success with a null result; all
    // of these end in ERROR_NO_SUCH_USER.
    if (error != 0 && error != ENOENT && error != ESRCH) {
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    if (found == nullptr) {
        return ERROR_NO_SUCH_USER;
    }
    out->mName = found->pw_name;
    out->mUid = static_cast<DWORD>(found->pw_uid);
    out->mGid = static_cast<DWORD>(found->pw_gid);
    return ERROR_SUCCESS;
}

DWORD GetUserGroupList(const char* name, DWORD primaryGid, DWORD* groups, DWORD* count) {
    if (name == nullptr || groups == nullptr || count == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    static_assert(sizeof(gid_t) == sizeof(DWORD), "gid_t must be 32 bits");
    int capacity = static_cast<int>(*count > 0x7FFFFFFF ? 0x7FFFFFFF : *count);
    // When the array is too small, getgrouplist returns -1 and leaves the needed number in
    // capacity, so the caller learns from count how much to provide.
    const int got = getgrouplist(name, static_cast<gid_t>(primaryGid), reinterpret_cast<gid_t*>(groups), &capacity);
    *count = static_cast<DWORD>(capacity < 0 ? 0 : capacity);
    return got < 0 ? ERROR_INSUFFICIENT_BUFFER : ERROR_SUCCESS;
}
