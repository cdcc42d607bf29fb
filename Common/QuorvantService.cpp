// The upper levels of the service-object chain: identity, server name,
// pipe name, configuration lines and the legacy-volume setting.
#include "Common/QuorvantService.h"

#include "Common/CindralInfo.h"
#include "Common/CindralRegistryUtility.h"
#include "Common/ClusterInfo.h"
#include "Common/event_log.h"
#include "Common/service_hooks.h"
#include "Common/StRegValue.h"
#include "Common/debug_log.h"
#include "Common/log_entry_points.h"
#include "platform/files.h"
#include "platform/system_info.h"

#include <cstdarg>
#include <cstdio>

// Derives the service's identity from its name and reports settings to the log. SetServiceName
// computes the registry key paths and the event-log source, which the getters and RefreshRegistry
// of the lower levels then use. The several-services mode has to be set before SetServiceName,
// because the event source depends on it, and BuildPipeName has to follow, because it uses the
// stored name. The server name is chosen separately by UpdateServerName and is guarded by a mutex,
// so readers take copies.
std::atomic<DWORD> gThreeOhVolumesPersistAtShutdown{1};

namespace {

constexpr const char* kDefaultServiceName = "Quorvant";
constexpr const char* kCindralServicesEnabledValue = "CindralServicesEnabled";

// Writes one report line as it stands: reports are asked for by the log
// flag, not filtered by thresholds.
void WriteReportLine(const std::string& line) { LogCindralServicesInfo("%s", line.c_str()); }

// Passes the text as an argument of "%s", as the overload above does, so a percent sign in a path
// or value is printed and not taken as a format.
void WriteReportLine(const char* line) { LogCindralServicesInfo("%s", line); }

}  // namespace

// The pipe and service names start with usable defaults. The key paths and the event source stay
// empty until SetServiceName has succeeded.
QuorvantService::QuorvantService()
    : mPipeName(u"\\\\.\\pipe\\Quorvant"), mServiceName(kDefaultServiceName), mServiceNameW(u"Quorvant") {}

// Defined here and not in the header, because the unique_ptr members need the complete Cluster and
// CindralInfo types to delete their objects, and the header only declares those.
QuorvantService::~QuorvantService() = default;

bool QuorvantService::SetServiceName(const std::string& name, bool cluster) {
    std::string problem;
    // The check precedes every assignment, so a refused name leaves the former name and all that
    // derives from it in force.
    if (!IsValidServiceName(name, &problem)) {
        QVLOG(CindralServices, Error, "QuorvantService::SetServiceName() refused the service name '%s': %s\n",
              name.c_str(), problem.c_str());
        std::fprintf(stderr, "Quorvant: the service name '%s' cannot be used: %s.\n", name.c_str(), problem.c_str());
        return false;
    }
    mServiceName = name;
    mServiceNameW = Utf8ToUtf16(name);
    GetNonRefreshableRegistryKeyPath(name, &mNonRefreshableKeyPath);
    mNonRefreshableKeyPathW = Utf8ToUtf16(mNonRefreshableKeyPath);
    GetRefreshableRegistryKeyPath(name, &mRefreshableKeyPath);
    GetPrintRefreshableRegistryKeyPath(name, &mPrintRefreshableKeyPath);
    GetPrintNonRefreshableRegistryKeyPath(name, &mPrintNonRefreshableKeyPath);
    GetPrintQueuesRegistryKeyPath(name, &mPrintQueuesKeyPath);
    if (cluster && mServiceCluster) {
        mServiceCluster->StoreServiceName(name);
    }
    mEventSourceName = kDefaultServiceName;
    // In the several-services mode the name "Files" gives "Quorvant (Files)", otherwise the source
    // is plain "Quorvant". The mode is read only here: changing it later does not alter the source
    // until the name is set again.
    if (mCindralServicesEnabled) {
        mEventSourceName += " (" + name + ")";
    }
    mEventSourceNameW = Utf8ToUtf16(mEventSourceName);
    SetEventSourceName(mEventSourceName);
    SetDebugLogServiceNaming(mServiceNameW, mCindralServicesEnabled);
    return true;
}

WString QuorvantService::GetClusterComputerName() const {
    return mServiceCluster ? mServiceCluster->GetServerName() : Utf8ToUtf16(GetLocalComputerName());
}

// Gives a copy made under the mutex, since a reference would let the caller read the string while
// UpdateServerName replaces it.
void QuorvantService::CopyServerName(WString* out) const {
    std::lock_guard<std::mutex> lock(mServerNameMutex);
    *out = mServerNameW;
}

void QuorvantService::CopyAnsiServerName(std::string* out) const {
    std::lock_guard<std::mutex> lock(mServerNameMutex);
    *out = mServerName;
}

// A missing value counts as off and any non-zero value as on. The mode itself is not changed; that
// takes SetCindralServicesEnabled.
bool QuorvantService::ReadCindralServicesEnabled() {
    DWORD enabled = 0;
    HKEY key = GetSoftwareLocationRegistryKey();
    return GetRegistryREG_DWORD(key, kCindralServicesEnabledValue, &enabled) && enabled != 0;
}

// Only a null server selects the dot. For the service "Quorvant", null gives \\.\pipe\Quorvant and
// "HOST1" gives \\HOST1\pipe\Quorvant.
void QuorvantService::BuildPipeName(const char16_t* remoteServer) {
    mPipeName = u"\\\\";
    mPipeName += remoteServer != nullptr ? WString(remoteServer) : WString(u".");
    mPipeName += u"\\pipe\\";
    mPipeName += mServiceNameW;
}

void QuorvantService::UpdateServerName(const WString* newName) {
    ServiceObjectHooks& hooks = Installed<ServiceObjectHooks>::Get();
    WString previous;
    // Kept from before the change, to decide below whether the name must be stored and whether
    // others must be told.
    CopyServerName(&previous);
    WString serverName;
    bool chosen = false;
    if (newName == nullptr) {
        // A stored but empty name is treated like a missing one and leads to the default.
        chosen = GetRefreshableRegistryREG_SZW(mServiceName, u"ServerNameW", &serverName) && !serverName.empty();
    } else if (!newName->empty()) {
        serverName = *newName;
        chosen = true;
        if (serverName != previous) {
            SetRefreshableRegistryREG_SZW(mServiceName, u"ServerNameW", serverName);
        }
    }
    if (!chosen) {
        // The default is tried in steps. A virtual server name is taken as it is; otherwise a
        // computer name "HOST1" becomes "HOST1 IP". The suffix is added only to a name that was
        // read, so that a failed read stays empty and reaches the last step.
        serverName = mVirtualServerNameW;
        if (serverName.empty()) {
            serverName = GetClusterComputerName();
            if (!serverName.empty()) {
                serverName += u" IP";
            }
        }
        // Last resort when no computer name could be read: the assertion is logged and the service
        // name is used, for example "Quorvant IP".
        if (serverName.empty()) {
            const char16_t* theServerName = serverName.c_str();
            ASSERT_LOG(*theServerName != 0);
            serverName = mServiceNameW + u" IP";
        }
    }
    {
        // Both forms change under one lock, so no reader sees a new wide name beside an old UTF-8
        // one. The block ends before the hooks are called, which lets them ask for the server name
        // without blocking on this mutex.
        std::lock_guard<std::mutex> lock(mServerNameMutex);
        mServerNameW = serverName;
        mServerName = Utf16ToUtf8(serverName);
    }
    if (newName != nullptr && serverName != previous) {
        hooks.UpdateAppleTalkServerName();
        hooks.BonjourRegister(kBonjourUpdate_FileServerChanged);
    }
}

// `account` is written only on success. A record without an "ObjectName" is still a success and
// gives "SYSTEM"; the comparison with "LocalSystem" is case-sensitive.
bool QuorvantService::GetServiceLogonAccount(WString* account, const char* machine) {
    HKEY root = nullptr;
    if (RegConnectRegistryA(machine, HKEY_LOCAL_MACHINE, &root) != ERROR_SUCCESS) {
        return false;
    }
    std::string path;
    if (!GetServicesRegistryKeyPath(mServiceName, &path)) {
        return false;
    }
    HKEY key = nullptr;
    if (RegOpenKeyExA(root, path.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
        return false;
    }
    WString name;
    GetRegistryREG_SZW(key, u"ObjectName", &name);  // consumes the key; missing means LocalSystem
    *account = (name.empty() || name == u"LocalSystem") ? WString(u"SYSTEM") : name;
    return true;
}

// The error code and the answer are separate: fullControl counts only when the lookup itself
// succeeded, and each failure gives false.
bool QuorvantService::ServiceHasFullControlOnFolder(const WString& path) {
    const std::string folder = Utf16ToUtf8(path);
    bool fullControl = false;
    const DWORD error = GetServiceFullControlOfPath(folder, &fullControl);
    if (error == ERROR_ACCESS_DENIED) {
        QVLOG(CindralServices, Debug,
              "QuorvantService::ServiceHasFullControlOnFolder: looking up '%s' failed with an access denied error\n",
              folder.c_str());
        return false;
    }
    if (error != ERROR_SUCCESS) {
        QVLOG(CindralServices, Warn, "QuorvantService::ServiceHasFullControlOnFolder: looking up '%s' failed: error %d\n",
              folder.c_str(), static_cast<int>(error));
        return false;
    }
    return fullControl;
}

// With userSet true, a value of 0 for "Example" is written as "User Key: 'Example', Value: 0".
void QuorvantService::LogConfigurationValue(const char* name, bool userSet, LONG value) {
    WriteReportLine(FormatA("%s Key: '%s', Value: %d\n", userSet ? "User" : "    ", name, value));
}

void QuorvantService::LogConfigurationString(const char* name, bool userSet, const std::string& text) {
    WriteReportLine(FormatA("%s Key: '%s', Value: '%s'\n", userSet ? "User" : "    ", name, text.c_str()));
}

// The arguments are expanded once, here. The finished line is then passed on as data, so percent
// signs that came in with an argument are not interpreted a second time.
void QuorvantService::LogConfigurationLine(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    const std::string line = FormatAV(format, args);
    va_end(args);
    WriteReportLine(line);
}

// True for "::", all 16 bytes zero. As in the two tests below, the caller must supply 16 readable
// bytes in network order.
bool QuorvantService::IsIPv6AddressUnspecified(const BYTE* address) {
    for (int i = 0; i < 16; ++i) {
        if (address[i] != 0) {
            return false;
        }
    }
    return true;
}

bool QuorvantService::IsIPv6AddressLoopback(const BYTE* address) {
    for (int i = 0; i < 15; ++i) {
        if (address[i] != 0) {
            return false;
        }
    }
    return address[15] == 1;
}

// The second byte's range 0x80 to 0xBF covers the link-local prefix fe80::/10, whose last two bits
// lie in that byte. Thus fe80::1 and fe90::1 pass, while fe80::2 fails on the last byte and
// fe80::1:1 on a non-zero byte before it.
bool QuorvantService::IsIPv6AddressLinkLocalLoopback(const BYTE* address) {
    if (address[0] != 0xFE || address[1] < 0x80 || address[1] > 0xBF) {
        return false;
    }
    for (int i = 2; i < 15; ++i) {
        if (address[i] != 0) {
            return false;
        }
    }
    return address[15] == 1;
}

// The restore privilege is requested only once the backup privilege is enabled, so at most one
// error line is written. A failure does not stop construction.
InstallerRegistryQVNService::InstallerRegistryQVNService() {
    if (SetProcessPrivilege("SeBackupPrivilege", true) != ERROR_SUCCESS) {
        QVLOG(CindralServices, Error,
              "InstallerRegistryQVNService::InstallerRegistryQVNService(), failed to set 'SE_BACKUP_NAME' name "
              "privileges\n");
    } else if (SetProcessPrivilege("SeRestorePrivilege", true) != ERROR_SUCCESS) {
        QVLOG(CindralServices, Error,
              "InstallerRegistryQVNService::InstallerRegistryQVNService(), failed to set 'SE_RESTORE_NAME' name "
              "privileges\n");
    }
}

ServiceClientQVNService::ServiceClientQVNService() = default;

// Defined here for the same reason as the root's destructor: deleting mClusterInfo needs the
// complete ClusterInfo type.
ServiceClientQVNService::~ServiceClientQVNService() = default;

bool ServiceClientQVNService::GetPrintAccountingLogFormat(std::string* format, HKEY root) {
    return GetPrintRefreshableRegistryREG_SZ(mServiceName, "PrintAccountingLogFormat", format, root);
}

bool ServiceClientQVNService::GetIPPrintLogFormat(std::string* format, HKEY root) {
    return GetPrintRefreshableRegistryREG_SZ(mServiceName, "IPPrintLogFormat", format, root);
}

HKEY ServiceClientQVNService::GetServiceEventLogRegistryKey(HKEY root) {
    // The leading :: selects the free function; the plain name would find this method. The key is
    // looked up by event source, not service name, so SetServiceName must have run before.
    return ::GetServiceEventLogRegistryKey(mEventSourceName, root);
}

// Reading and reporting are independent: with log alone, the value last read is reported. The
// refresh argument is unnamed because these settings are read only with updateNonRefreshable.
void NonRefreshableQVNService::RefreshRegistry(bool log, bool, bool updateNonRefreshable) {
    if (log) {
        WriteReportLine(FormatA("'NonRefreshable' registry configuration: ('%s')\n", mNonRefreshableKeyPath.c_str()));
    }
    if (updateNonRefreshable) {
        DWORD persist = 1;
        // When the value cannot be read, the default 1 is restored, whatever the failed read left
        // in the variable, and written back to the key.
        if (!GetNonRefreshableRegistryREG_DWORD(mServiceName, "ThreeOhVolumesPersistAtShutdown", &persist)) {
            persist = 1;
            SetNonRefreshableRegistryREG_DWORD(mServiceName, "ThreeOhVolumesPersistAtShutdown", persist);
        }
        gThreeOhVolumesPersistAtShutdown = persist;
    }
    if (log) {
        const DWORD persist = gThreeOhVolumesPersistAtShutdown;
        // The "User" mark means that the value differs from the default 1, so a 1 stored by hand
        // is reported as a default.
        LogConfigurationValue("ThreeOhVolumesPersistAtShutdown", persist != 1, static_cast<LONG>(persist));
        WriteReportLine(persist == 1 ? "\t\tLegacy 3.0 Parameters\\Volumes values will persist at shutdown\n"
                                     : "\t\tLegacy 3.0 Parameters\\Volumes values will not persist at shutdown\n");
        WriteReportLine("\n");
    }
}
