// The guest token from the guest logon library.
#include "Service/security/guest_token.h"

#include "Common/event_log.h"
#include "Common/log_entry_points.h"
#include "Service/security/security_settings.h"
#include "guest/qvntguest.h"
#include "platform/last_error.h"
#include "platform/library.h"
#include "platform/paths.h"
#include "platform/win_errors.h"

#include <cstring>
#include <mutex>
#include <vector>

namespace {

// Gets the token for guest sessions from a separately loaded library and keeps it for the whole
// process. BuildAFPGuestToken loads the library, has it fill a work buffer, copies the answer into
// an AccessToken and publishes that as sGuestToken; GetAFPGuestToken then hands out shared
// references. The mutex covers only the shared pointer, so loading and calling the library never
// blocks a reader. A failed build clears the earlier token, which leaves the getter returning
// null.
constexpr DWORD ERROR_LOGON_FAILURE_CODE = 1326;
constexpr DWORD ERROR_ACCOUNT_RESTRICTION_CODE = 1327;

std::mutex sGuestTokenMutex;
TokenRef sGuestToken;  // guarded by sGuestTokenMutex

// Called only for a status other than success, so a status without a case of its own still ends as
// a logon failure.
DWORD WindowsErrorOfStatus(uint32_t status) {
    switch (status) {
    case QVNT_GUEST_STATUS_INVALID_PARAMETER: return ERROR_INVALID_PARAMETER;
    case QVNT_GUEST_STATUS_BUFFER_TOO_SMALL: return ERROR_INSUFFICIENT_BUFFER;
    case QVNT_GUEST_STATUS_NO_SUCH_USER: return ERROR_NO_SUCH_USER;
    case QVNT_GUEST_STATUS_ACCOUNT_RESTRICTION: return ERROR_ACCOUNT_RESTRICTION_CODE;
    default: return ERROR_LOGON_FAILURE_CODE;
    }
}

std::string ExecutableFolder() {
    const std::string path = GetExecutablePath();
    const std::size_t slash = path.rfind('/');
    // A path of /opt/app/server gives /opt/app. Without a slash the result is empty, which
    // GetGuestTokenFromLibrary refuses.
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

bool GetGuestTokenFromLibrary(const std::string& folder, TokenRef* token) {
    // Only an absolute folder is taken, so which library gets loaded never depends on the working
    // directory or a search path.
    if (folder.empty() || folder[0] != '/') {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return false;
    }
    const std::string path = folder + "/" + kGuestLibraryName;
    HMODULE library = LoadLibraryByPath(path);
    if (library == nullptr) {
        // Saved first and set again after the log line, because the calls in between may change
        // the last error.
        const DWORD error = GetLastError();
        QVLOG(AfpSecurity, Warn, "The guest logon library %s could not be loaded: %s\n", path.c_str(),
              GetLibraryLoadError().c_str());
        SetLastError(error);
        return false;
    }
    auto create = reinterpret_cast<CreateGuestTokenFunction>(GetProcAddress(library, "CreateGuestToken"));
    if (create == nullptr) {
        FreeLibrary(library);
        SetLastError(ERROR_PROC_NOT_FOUND);
        return false;
    }
    // One buffer serves both ways: the request goes in at its start, and the library's answer is
    // read back from the same place.
    std::vector<unsigned char> work(kGuestWorkBufferSize, 0);
    QVNTGuestRequest request;
    std::memset(&request, 0, sizeof request);
    request.messageType = QVNT_GUEST_REQUEST;
    const std::string account = GetGuestAccountName();
    // Copies at most one character less than the field holds, so the zeroed last one ends the
    // string; a longer account name is cut.
    std::strncpy(request.account, account.c_str(), QVNT_GUEST_ACCOUNT_CHARS - 1);
    std::memcpy(work.data(), &request, sizeof request);
    void* handle = nullptr;
    const uint32_t status = create(&handle, work.data(), static_cast<uint32_t>(work.size()));
    // The library can go already, since its answer lies in our own buffer and create is not called
    // again.
    FreeLibrary(library);
    // The handle must point at the start of the work buffer, because the answer is read from
    // there. Success with another handle counts as an invalid parameter.
    if (status != QVNT_GUEST_STATUS_SUCCESS || handle != work.data()) {
        SetLastError(status != QVNT_GUEST_STATUS_SUCCESS ? WindowsErrorOfStatus(status) : ERROR_INVALID_PARAMETER);
        return false;
    }
    QVNTGuestToken result;
    std::memcpy(&result, work.data(), sizeof result);
    // The group count sets the end of the copy from the fixed array below, so it has to be checked
    // before it is used.
    if (result.version != QVNT_GUEST_TOKEN_VERSION || result.groupCount > QVNT_GUEST_MAX_GROUPS) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    auto made = std::make_shared<AccessToken>();
    made->mUid = result.uid;
    made->mGid = result.gid;
    made->mGroups.assign(result.groups, result.groups + result.groupCount);
    *token = made;
    return true;
}

void BuildAFPGuestToken(const std::string& folder) {
    TokenRef token;
    if (!GetGuestTokenFromLibrary(folder.empty() ? ExecutableFolder() : folder, &token)) {
        // Read before the event log and QVLOG calls, which could overwrite it.
        const DWORD error = GetLastError();
        AddMessageToEventLogA(EVENTLOG_ERROR_TYPE,
                              "Guest access will not be available because Quorvant failed to create an anonymous "
                              "logon token (%ld).",
                              static_cast<long>(error));
        QVLOG(AfpSecurity, Error,
              "Guest access will not be available because Quorvant failed to create an anonymous logon token "
              "(%ld).\n",
              static_cast<long>(error));
        std::lock_guard<std::mutex> lock(sGuestTokenMutex);
        sGuestToken.reset();
        return;
    }
    QVLOG(AfpSecurity, Info, "The guest token is that of %s (uid %lu).\n", GetGuestAccountName().c_str(),
          static_cast<unsigned long>(token->mUid));
    std::lock_guard<std::mutex> lock(sGuestTokenMutex);
    sGuestToken = token;
}

TokenRef GetAFPGuestToken() {
    std::lock_guard<std::mutex> lock(sGuestTokenMutex);
    return sGuestToken;
}

// Drops only the shared reference: whoever already took the token from GetAFPGuestToken keeps a
// valid one until letting go of it.
void ForgetAFPGuestToken() {
    std::lock_guard<std::mutex> lock(sGuestTokenMutex);
    sGuestToken.reset();
}
