// The guest logon library: the guest account's identity as a token in the
// caller's work buffer.
//
// Messages go to standard error only (the library has no log of its own and
// never writes the service's), formatted into a 1024-byte buffer.
#include "guest/qvntguest.h"

#include "platform/account_records.h"
#include "platform/win_errors.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

void DebugOutput(const char* format, ...) __attribute__((format(printf, 1, 2)));

void DebugOutput(const char* format, ...) {
    char message[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    std::fputs(message, stderr);
}

uint32_t StatusOfLookup(DWORD error) {
    switch (error) {
    case ERROR_NO_SUCH_USER: return QVNT_GUEST_STATUS_NO_SUCH_USER;
    case ERROR_INSUFFICIENT_BUFFER: return QVNT_GUEST_STATUS_BUFFER_TOO_SMALL;
    case ERROR_INVALID_PARAMETER: return QVNT_GUEST_STATUS_INVALID_PARAMETER;
    default: return QVNT_GUEST_STATUS_LOGON_FAILURE;
    }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) uint32_t CreateGuestToken(void** token, void* workBuffer,
                                                                            uint32_t workBufferLength) {
    if (token == nullptr) {
        return QVNT_GUEST_STATUS_INVALID_PARAMETER;
    }
    *token = nullptr;
    if (workBuffer == nullptr) {
        return QVNT_GUEST_STATUS_INVALID_PARAMETER;
    }
    if (workBufferLength < QVNT_GUEST_MIN_WORK_BUFFER) {
        DebugOutput("QVNTDRV: work buffer of %u bytes is too small (%u needed)\n", workBufferLength,
                    QVNT_GUEST_MIN_WORK_BUFFER);
        return QVNT_GUEST_STATUS_BUFFER_TOO_SMALL;
    }
    auto* bytes = static_cast<char*>(workBuffer);
    QVNTGuestRequest request;
    std::memcpy(&request, bytes, sizeof request);
    request.account[QVNT_GUEST_ACCOUNT_CHARS - 1] = '\0';
    if (request.messageType != QVNT_GUEST_REQUEST || request.account[0] == '\0') {
        DebugOutput("QVNTDRV: bad guest logon request (type %u)\n", request.messageType);
        return QVNT_GUEST_STATUS_INVALID_PARAMETER;
    }

    // The token goes at the start of the buffer; the user database's answer
    // uses what follows it.
    char* scratch = bytes + sizeof(QVNTGuestToken);
    const std::size_t scratchSize = workBufferLength - sizeof(QVNTGuestToken);
    UserRecordView user;
    const DWORD lookup = GetUserRecordByName(request.account, scratch, scratchSize, &user);
    if (lookup != ERROR_SUCCESS) {
        const uint32_t status = StatusOfLookup(lookup);
        DebugOutput("QVNTDRV: LsaLogonUser returned %ld\n", static_cast<long>(static_cast<int32_t>(status)));
        return status;
    }
    if (user.mUid == 0) {
        DebugOutput("QVNTDRV: LsaLogonUser returned %ld\n",
                    static_cast<long>(static_cast<int32_t>(QVNT_GUEST_STATUS_ACCOUNT_RESTRICTION)));
        return QVNT_GUEST_STATUS_ACCOUNT_RESTRICTION;
    }
    QVNTGuestToken result;
    std::memset(&result, 0, sizeof result);
    result.version = QVNT_GUEST_TOKEN_VERSION;
    result.uid = user.mUid;
    result.gid = user.mGid;
    std::strncpy(result.account, user.mName, QVNT_GUEST_ACCOUNT_CHARS - 1);
    DWORD count = QVNT_GUEST_MAX_GROUPS;
    const DWORD groups = GetUserGroupList(result.account, user.mGid, result.groups, &count);
    if (groups != ERROR_SUCCESS) {
        DebugOutput("QVNTDRV: LsaLogonUser returned %ld\n",
                    static_cast<long>(static_cast<int32_t>(QVNT_GUEST_STATUS_ACCOUNT_RESTRICTION)));
        return QVNT_GUEST_STATUS_ACCOUNT_RESTRICTION;
    }
    result.groupCount = count;
    std::memcpy(bytes, &result, sizeof result);
    *token = bytes;
    return QVNT_GUEST_STATUS_SUCCESS;
}
