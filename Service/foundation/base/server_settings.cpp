// The AFP server's process-wide settings: storage, defaults and the getters
// that apply a rule.
#include "Service/foundation/base/server_settings.h"

#include "Common/ServiceQVNService.h"
#include "Common/debug_settings.h"
#include "Common/log_entry_points.h"
#include "Service/foundation/base/host_facts.h"

// Numeric and boolean settings sit in one global struct of atomics, so a getter loads its value
// without a lock. Text settings share a second, mutex-guarded struct, and their getters return
// copies so that no reference outlives the lock. A scheduled suspension of the server has its own
// object and its own mutex. A few getters bypass these stores and ask the service object on each
// call, falling back to a fixed answer while that pointer is null. The performance counter list is
// instead built once and then kept for the life of the process.
ServerSettings gServerSettings;

namespace {

struct ServerTexts {
    std::mutex mMutex;
    std::string mAFP3Version = kDefaultAFP3Version;       // guarded by mMutex
    std::string mNPSOutputPath = kDefaultNPSOutputPath;   // guarded by mMutex
    WString mDefaultDomainName;                           // guarded by mMutex
    std::string mAFPServerServiceName;                    // guarded by mMutex
};

// The object is created on first use, which C++ makes thread-safe, and is never deleted, so code
// that runs during static destruction can still use the texts and their mutex.
ServerTexts& Texts() {
    static auto* sTexts = new ServerTexts();
    return *sTexts;
}

// Counted in bytes of the narrow string, not in characters.
constexpr std::size_t kMaxServiceNameBytes = 255;

// A missing service object, a failed read and a stored 0 all come back as false; any other number
// is true.
bool ReadRefreshableFlag(const char* name) {
    if (gServiceQVNService == nullptr) {
        return false;
    }
    DWORD value = 0;
    return gServiceQVNService->GetRefreshableRegistryREG_DWORD(name, &value) && value != 0;
}

}  // namespace

void ResetServerSettingsToDefaults() {
// Expands to one store per table row, so a setting added to either table in the header is reset
// here without further edits.
#define QVNT_RESET_SETTING(type, name, value) gServerSettings.m##name.store(value);
    QVNT_PLAIN_SERVER_SETTINGS(QVNT_RESET_SETTING)
    QVNT_RULED_SERVER_SETTINGS(QVNT_RESET_SETTING)
#undef QVNT_RESET_SETTING
    ResetRuntimeSettingsToDefaults();
    ServerTexts& texts = Texts();
    std::lock_guard<std::mutex> lock(texts.mMutex);
    texts.mAFP3Version = kDefaultAFP3Version;
    texts.mNPSOutputPath = kDefaultNPSOutputPath;
    texts.mDefaultDomainName.clear();
    texts.mAFPServerServiceName.clear();
    // Runs with the texts mutex still held and takes the suspension's own mutex inside it. The
    // suspension's methods must therefore not call the text getters or setters, or two threads
    // could deadlock.
    GetScheduledSuspend().Cancel();
}

ScheduledSuspend& GetScheduledSuspend() {
    static ScheduledSuspend sScheduledSuspend;
    return sScheduledSuspend;
}

// A second call replaces the pending suspension, announcement included; nothing is queued.
void ScheduledSuspend::Schedule(bool allowLogins, const WString& announcement) {
    std::lock_guard<std::mutex> lock(mMutex);
    mPending = true;
    mAllowLogins = allowLogins;
    mAnnouncement = announcement;
}

// Puts back the initial state, so AllowsLogins() answers true again once nothing is pending.
void ScheduledSuspend::Cancel() {
    std::lock_guard<std::mutex> lock(mMutex);
    mPending = false;
    mAllowLogins = true;
    mAnnouncement.clear();
}

bool ScheduledSuspend::IsPending() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mPending;
}

bool ScheduledSuspend::AllowsLogins() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mAllowLogins;
}

// Tests both fields under one lock. Asking IsPending() and then AllowsLogins() could straddle a
// Schedule() or Cancel() on another thread, and calling them from here would lock the
// non-recursive mutex twice.
bool ScheduledSuspend::RefusesLogins() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mPending && !mAllowLogins;
}

// Adds no separator of its own. With nothing pending, or a null pointer, it does nothing.
void ScheduledSuspend::AppendAnnouncement(WString* text) const {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mPending && text != nullptr) {
        text->append(mAnnouncement);
    }
}

UINT64 GetIdleTimeout(bool openForks) {
    return openForks ? gServerSettings.mIdleTimeoutOpenForks.load() : gServerSettings.mIdleTimeoutNoOpenForks.load();
}

DWORD GetMaxCommentLength() { return GetServerTruncatesOS9Comments() ? 127 : 199; }

bool GetSupportsExtendedAttributes() { return GetSupportAFP32(); }

bool GetSupportUNIXPermissions() { return gServerSettings.mSupportUNIXPermissions.load(); }

bool GetUNIXPermissionsDisabledByInvalidCredentials() {
    return gServerSettings.mUNIXPermissionsDisabledByInvalidCredentials.load();
}

// Turning off either AFP 3.2 or UNIX permissions is enough to make this false.
bool GetSupportUUIDsAndACLs() { return GetSupportAFP32() && GetSupportUNIXPermissions(); }

bool GetIPv6EnabledFromRegistry() {
    if (gServiceQVNService == nullptr) {
        return false;
    }
    DWORD value = 0;
    gServiceQVNService->GetIPv6Enabled(&value);
    return value != 0;
}

bool GetServerOpensExchangeFileHandlesByFullPath() {
    return IsWindowsVistaOrLater() && gServerSettings.mServerOpensExchangeFileHandlesByFullPath.load();
}

bool GetUseProfileHomeDirectory() { return ReadRefreshableFlag("UseProfileHomeDirectory"); }

bool GetUseUserNameAsHomeDirectory() { return ReadRefreshableFlag("UseUserNameAsHomeDirectory"); }

bool GetUseSecureSearch() {
    if (gServiceQVNService == nullptr) {
        return true;
    }
    // Starts at 1 so that the answer stays on if the call leaves the value unwritten; the IPv6
    // getter starts at 0 for the opposite default.
    DWORD value = 1;
    gServiceQVNService->GetUseSecureSearch(&value);
    return value != 0;
}

DWORD GetCriticalSectionMonitorLogFrequencyInMilliseconds() {
    return gDebugLogSettings.mCriticalSectionMonitorLogFrequencyInMilliseconds.load();
}

std::string GetAFP3Version() {
    ServerTexts& texts = Texts();
    std::lock_guard<std::mutex> lock(texts.mMutex);
    return texts.mAFP3Version;
}

void SetAFP3Version(const std::string& version) {
    ServerTexts& texts = Texts();
    std::lock_guard<std::mutex> lock(texts.mMutex);
    texts.mAFP3Version = version;
}

std::string GetNPSOutputPath() {
    ServerTexts& texts = Texts();
    std::lock_guard<std::mutex> lock(texts.mMutex);
    return texts.mNPSOutputPath;
}

void SetNPSOutputPath(const std::string& path) {
    ServerTexts& texts = Texts();
    std::lock_guard<std::mutex> lock(texts.mMutex);
    texts.mNPSOutputPath = path;
}

WString GetDefaultDomainName() {
    ServerTexts& texts = Texts();
    std::lock_guard<std::mutex> lock(texts.mMutex);
    return texts.mDefaultDomainName;
}

void SetDefaultDomainName(const WString& multi) {
    ServerTexts& texts = Texts();
    std::lock_guard<std::mutex> lock(texts.mMutex);
    texts.mDefaultDomainName = multi;
}

std::string GetAFPServerServiceName() {
    ServerTexts& texts = Texts();
    std::lock_guard<std::mutex> lock(texts.mMutex);
    return texts.mAFPServerServiceName;
}

void SetAFPServerServiceName(const std::string& name) {
    ServerTexts& texts = Texts();
    std::lock_guard<std::mutex> lock(texts.mMutex);
    // A 300-byte name keeps its first 255 bytes, while a shorter or empty one is stored whole.
    texts.mAFPServerServiceName = name.substr(0, kMaxServiceNameBytes);
}

PerformanceCounterList BuildPerformanceCounterList(bool valuePresent, const std::vector<std::string>& entries) {
    PerformanceCounterList list;
    // The built-in pairs stand in only for an absent value. A value that is present but has no
    // usable entries gives an empty list.
    if (!valuePresent) {
        list.emplace_back("QVN CPU Usage", "\\Process(<SERVICE_NAME>)\\% Processor Time");
        list.emplace_back("Handles", "\\Process(<SERVICE_NAME>)\\Handle Count");
        list.emplace_back("Threads", "\\Process(<SERVICE_NAME>)\\Thread Count");
        return list;
    }
    for (const std::string& entry : entries) {
        const std::size_t comma = entry.find(',');
        if (comma == std::string::npos) {
            QVLOG(AfpUtil, Info, "InitServerSettings(): entry '%s' is not a valid pair\n", entry.c_str());
            continue;
        }
        // Splits at the first comma only and trims nothing: "A,b,c" becomes the name "A" and the
        // path "b,c".
        list.emplace_back(entry.substr(0, comma), entry.substr(comma + 1));
    }
    return list;
}

const PerformanceCounterList& GetPerformanceCounters() {
    // The lambda runs once, on the first call, and its result is final. If the service object is
    // not set by then, the list stays empty for the rest of the process, so the first call must
    // come after it is set. The list is never freed, which keeps the returned reference valid.
    static const PerformanceCounterList* sList = [] {
        if (gServiceQVNService == nullptr) {
            QVLOG(AfpUtil, Warn, "Failed to obtain non-refreshable key in InitPerformanceCounters.\n");
            return new PerformanceCounterList();
        }
        std::string multi;
        std::vector<std::string> entries;
        const bool present = gServiceQVNService->GetNonRefreshableRegistryREG_MULTI_SZ("PerformanceCounters", &multi,
                                                                                        &entries);
        return new PerformanceCounterList(BuildPerformanceCounterList(present, entries));
    }();
    return *sList;
}

// Takes just the length, so the password text cannot reach the log through here. With logging on,
// a length of 8 gives "(password given, 8 characters)".
std::string DescribePasswordForLog(std::size_t length) {
    if (!GetLogPasswords()) {
        return "(not logged)";
    }
    return FormatA("(password given, %zu characters)", length);
}
