// The setters of the AFP server's settings and the settings read on every
// use.
#include "Service/foundation/services/server_settings_setters.h"

#include "Common/CindralRegistryUtility.h"
#include "Common/ServiceQVNService.h"
#include "Common/log_entry_points.h"
#include "Service/foundation/base/host_facts.h"
#include "Service/foundation/base/server_settings.h"
#include "Service/foundation/services/neighbour_services.h"

#include <cstring>
#include <vector>

namespace {

// The keys the setters write.
enum ServiceKey { eKey_Refreshable, eKey_NonRefreshable, eKey_PrintRefreshable };

// A key's path; false without a service object.
bool KeyPath(ServiceKey which, std::string* path) {
    // Without the service object there is no service name to build a path from. `path` is then
    // left alone, and WriteValue turns the false into ERROR_INVALID_HANDLE.
    if (gServiceQVNService == nullptr) {
        return false;
    }
    const std::string& service = gServiceQVNService->GetServiceName();
    switch (which) {
    case eKey_NonRefreshable:
        return GetNonRefreshableRegistryKeyPath(service, path);
    case eKey_PrintRefreshable:
        return GetPrintRefreshableRegistryKeyPath(service, path);
    case eKey_Refreshable:
        // Leaves the switch for the return at the end, which also covers a value outside the enum,
        // so every path returns something.
        break;
    }
    return GetRefreshableRegistryKeyPath(service, path);
}

// Writes one value of a key (creating the key); REG_NONE deletes it.
// `valueFailure` and `keyFailure` are the WARN lines, each with one %d for
// the error.
bool WriteValue(ServiceKey which, const char* name, DWORD type, const BYTE* data, DWORD size,
                const std::string& valueFailure, const std::string& keyFailure, bool wide = false) {
    // All registry writes of these setters pass through here: find the path, create or open the
    // key, then delete or store the value. Each failure logs one WARN line and returns false. No
    // variable of gServerSettings is touched; that is left to the callers.
    std::string path;
    HKEY created = nullptr;
    // The key is created only when a path was found. Otherwise `created` stays null and the error
    // logged is ERROR_INVALID_HANDLE.
    const LONG opened = KeyPath(which, &path) ? CreateRegistryKey(path, &created) : ERROR_INVALID_HANDLE;
    if (opened != ERROR_SUCCESS) {
        // The failure text is itself the format string, so besides its one %d it must hold no bare
        // percent sign. The same goes for `valueFailure` below.
        QVLOG(AfpUtil, Warn, keyFailure.c_str(), static_cast<int>(opened));
        return false;
    }
    const StRegistryKey key(created);
    LONG result;
    if (type == REG_NONE) {
        result = DeleteOpenRegistryValue(key.Get(), name);
        // Deleting a missing value counts as success, so clearing the same setting twice returns
        // true both times.
        if (result == ERROR_FILE_NOT_FOUND) {
            result = ERROR_SUCCESS;  // nothing to delete
        }
    } else if (type == REG_SZ && wide) {
        // UTF-16 data, stored as it is.
        result = SetOpenRegistryValueW(key.Get(), Utf8ToUtf16(name).c_str(), type, data, size);
    } else {
        // DWORDs and narrow text take this way. `size` counts bytes, and for text it includes the
        // terminating zero.
        result = SetOpenRegistryValue(key.Get(), name, type, data, size);
    }
    if (result != ERROR_SUCCESS) {
        QVLOG(AfpUtil, Warn, valueFailure.c_str(), static_cast<int>(result));
        return false;
    }
    return true;
}

bool WriteRefreshableValue(const char* name, DWORD type, const BYTE* data, DWORD size, const std::string& valueFailure,
                           const std::string& keyFailure, bool wide = false) {
    return WriteValue(eKey_Refreshable, name, type, data, size, valueFailure, keyFailure, wide);
}

bool WriteRefreshableDword(const char* name, DWORD value, const std::string& valueFailure,
                           const std::string& keyFailure) {
    return WriteRefreshableValue(name, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value, valueFailure,
                                 keyFailure);
}

// The Refreshable key for reading; null without a service object or when
// the key is missing.
HKEY OpenRefreshableKey() {
    // A null key is an ordinary result: the readers test their key and treat null like a missing
    // value.
    return gServiceQVNService != nullptr ? GetRefreshableRegistryKey(gServiceQVNService->GetServiceName()) : nullptr;
}

// A DWORD of the Refreshable key; false when the key or value is missing
// (`error`, when given, then says which status the read had).
bool ReadRefreshableDword(const char* name, DWORD* value, LONG* error = nullptr) {
    // The key is opened anew for each read and nothing is cached, so a value changed in the
    // registry is seen at the next call.
    const StRegistryKey key(OpenRefreshableKey());
    BYTE buffer[sizeof(DWORD)] = {};
    DWORD size = sizeof buffer;
    // A missing key gets the same status as a missing value. SetServerOption relies on this to
    // start from no bits in both cases.
    const LONG result = key ? QueryOpenRegistryValue(key.Get(), name, buffer, &size) : ERROR_FILE_NOT_FOUND;
    if (error != nullptr) {
        *error = result;
    }
    if (result != ERROR_SUCCESS) {
        return false;
    }
    // Copied only after a successful read, so on failure `value` keeps what the caller put there.
    // Callers such as GetLogonType preset their default that way.
    std::memcpy(value, buffer, sizeof buffer);
    return true;
}

// The default stands in for any failed read, not just for a missing value.
DWORD ReadRefreshableDwordOr(const char* name, DWORD defaultValue) {
    DWORD value = defaultValue;
    return ReadRefreshableDword(name, &value) ? value : defaultValue;
}

bool ReadRefreshableText(const char* name, std::string* text) {
    char buffer[257] = {};
    // One byte less than the buffer holds, so the last byte stays zero and text stored without a
    // terminator still ends inside the buffer.
    DWORD size = 256;
    const StRegistryKey key(OpenRefreshableKey());
    if (!key || QueryOpenRegistryValue(key.Get(), name, reinterpret_cast<BYTE*>(buffer), &size) != ERROR_SUCCESS ||
        buffer[0] == '\0') {
        // A missing key, a failed read and an empty text all end here, with `text` unchanged.
        return false;
    }
    *text = buffer;
    return true;
}

// Builds a format string, not finished text: "AFPTCPPort" with the tail " (%d)\n" gives "failed to
// set 'AFPTCPPort' parameter (%d)\n". The %d is filled in by WriteValue, so `name` must hold no
// percent sign.
std::string ParameterFailureText(const char* name, const char* tail) {
    return std::string("failed to set '") + name + "' parameter" + tail;
}

// A flag of the Refreshable key that the server keeps in a variable.
bool SetFlag(const char* name, std::atomic<bool>& variable, bool value) {
    // Compared with the variable, not with the registry: when the server already uses the value,
    // nothing is written.
    if (variable.load() == value) {
        return true;
    }
    // The registry comes first and the variable follows only on success. If the variable were set
    // first, a failed write would leave the two apart, and a second try would return early as "no
    // change".
    if (!SetServerParameterDWORD(name, value ? 1 : 0)) {
        return false;
    }
    variable = value;
    return true;
}

// A flag read on each use: written only when it differs from the stored one.
bool SetDirectFlag(const char* name, bool defaultValue, bool value, const char* valueFailure, const char* keyFailure) {
    // A missing value compares as the default. With a default of true, setting true on a missing
    // value writes nothing and returns true, while setting false writes 0. Any stored value other
    // than 0 counts as on, so a stored 5 is left alone when the flag is set to true.
    const bool stored = ReadRefreshableDwordOr(name, defaultValue ? 1 : 0) != 0;
    if (stored == value) {
        return true;
    }
    return WriteRefreshableDword(name, value ? 1 : 0, valueFailure, keyFailure);
}

// Takes any code above "not running" as running, whereas SetSupportAppleTalk asks for exactly
// kFileServerState_Running. Null means that the status text is not wanted.
bool FileServicesRunning() { return Installed<AFPServerServices>::Get().GetFileServerState(nullptr) > kFileServerState_NotRunning; }

// A DWORD of the service's Refreshable, NonRefreshable or PrintRefreshable
// key, with the parameter failure lines.
bool WriteServiceDword(ServiceKey which, const char* name, DWORD value) {
    return WriteValue(which, name, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value,
                      ParameterFailureText(name, " (%d)\n"), ParameterFailureText(name, " - no key (%d)\n"));
}

// Order matters: registry, then variable, then timers. A failed write leaves the old time in force
// and the timers untouched, and by the time the queues are called the variable already holds the
// new time. `timers` picks which of the two offline-job timers is reset.
bool SetPrintTime(const char* name, std::atomic<DWORD>& variable, DWORD seconds, DWORD timers) {
    if (variable.load() == seconds) {
        return true;
    }
    if (!WriteServiceDword(eKey_PrintRefreshable, name, seconds)) {
        return false;
    }
    variable = seconds;
    Installed<PrintServices>::Get().ResetAutoDeleteTimersOnAllQueues(timers);
    return true;
}

// Bit masks within the single "ServerOptions" DWORD, so each option must keep a bit of its own.
constexpr DWORD kServerOption_AllowGuest = 0x1;
constexpr DWORD kServerOption_AllowSavePassword = 0x4;

// Reads the whole word, changes one bit and writes it back, so the other options survive. Turning
// 0x4 off in 0x5 stores 0x1; turning 0x1 on in 0x4 stores 0x5.
bool SetServerOption(DWORD bit, bool on) {
    DWORD options = 0;
    LONG error = ERROR_SUCCESS;
    if (!ReadRefreshableDword("ServerOptions", &options, &error)) {
        // Any other read error stops the change: going on from 0 would erase the option bits that
        // could not be read.
        if (error != ERROR_FILE_NOT_FOUND) {
            QVLOG(AfpUtil, Warn, "failed to get server options value (%d)\n", static_cast<int>(error));
            return false;
        }
        options = 0;  // missing counts as no bits set
    }
    options = on ? (options | bit) : (options & ~bit);
    return WriteRefreshableDword("ServerOptions", options, "failed to set server options value (%d)\n",
                                 "failed to set server options value (%d)\n");
}

// `whenMissing` is the answer for any failed read. With 0x4 stored, guests are refused and saving
// passwords is allowed; with no value stored, the defaults passed below give the opposite of both.
bool GetServerOption(DWORD bit, bool whenMissing) {
    DWORD options = 0;
    return ReadRefreshableDword("ServerOptions", &options) ? (options & bit) != 0 : whenMissing;
}

// A text that is missing or unreadable compares as empty. Setting an empty text on a missing value
// therefore returns true without a write, while setting it over a stored text deletes the value.
bool SetDirectText(const char* name, const std::string& text) {
    std::string stored;
    if (!ReadRefreshableText(name, &stored)) {
        stored.clear();
    }
    return stored == text || SetServerParameterString(name, text);
}

}  // namespace

void DisableUNIXPermissionsForInvalidCredentials() {
    // The flag and the status text are set only if UNIX permissions were still on, so the message
    // appears only when this call really takes something away.
    if (GetSupportUNIXPermissions()) {
        gServerSettings.mUNIXPermissionsDisabledByInvalidCredentials = true;
        // The state passed is "running": the file server goes on without UNIX permissions, and
        // only the text tells the administrator.
        Installed<AFPServerServices>::Get().SetFileServerState(
            kFileServerState_Running,
            u"Invalid directory services credentials disabled UNIX permissions and ACL support. Enter valid "
            u"credentials and restart the service.");
    }
    // Changes the running server only. The registry value is not written, so the configured
    // setting is kept.
    gServerSettings.mSupportUNIXPermissions = false;
}

// Writes without a range check or a comparison, and leaves gServerSettings alone; setters that
// need those do them around this call.
bool SetServerParameterDWORD(const char* name, DWORD value) {
    return WriteRefreshableDword(name, value, ParameterFailureText(name, " (%d)\n"), ParameterFailureText(name, " - no key (%d)\n"));
}

bool SetServerParameterString(const char* name, const std::string& text) {
    // An empty text becomes REG_NONE, which makes WriteValue delete the value and ignore the data
    // and size. Otherwise the size includes the terminator: "abc" is stored as 4 bytes.
    return WriteRefreshableValue(name, text.empty() ? REG_NONE : REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                 static_cast<DWORD>(text.size() + 1), ParameterFailureText(name, " (%d)\n"),
                                 ParameterFailureText(name, " - no key (%d)\n"));
}

// This setter and the one-line flag setters after it end with the registry and the variable. No
// other subsystem is told, unlike in the AppleTalk, Rendezvous and remote administration setters
// further down.
bool SetHideInaccessibleVolumes(bool hide) {
    return SetFlag("HideInaccessibleVolumes", gServerSettings.mHideInaccessibleVolumes, hide);
}
bool SetSupportSLP(bool support) { return SetFlag("SupportSLP", gServerSettings.mSupportSLP, support); }
bool SetSupportCatSearch(bool support) {
    return SetFlag("SupportCatSearch", gServerSettings.mSupportCatSearch, support);
}
bool SetIgnoreMacSetPermissions(bool ignore) {
    return SetFlag("IgnoreMacSetPermissions", gServerSettings.mIgnoreMacSetPermissions, ignore);
}
bool SetSendPasswordExpirationWarnings(bool send) {
    return SetFlag("SendPasswordExpirationWarnings", gServerSettings.mSendPasswordExpirationWarnings, send);
}
bool SetSupportACLs(bool support) { return SetFlag("SupportACLs", gServerSettings.mSupportACLs, support); }
bool SetServerResetsPermissionsOnMove(bool reset) {
    return SetFlag("ServerResetsPermissionsOnMove", gServerSettings.mServerResetsPermissionsOnMove, reset);
}

bool SetAFPTCPPort(DWORD port, bool write) {
    // Accepts 1 to 65535; 0 and 65536 are refused before anything is compared or stored.
    if (port < 1 || port > 65535) {
        QVLOG(AfpUtil, Warn, "invalid AFP port (%u); no change.\n", port);
        return false;
    }
    // Setting the port already in use returns here, which spares a running server the stop and
    // start below.
    if (GetAFPTCPPort() == port) {
        return true;
    }
    // With `write` false the registry is skipped and only the running server's variable changes.
    if (write && !SetServerParameterDWORD("AFPTCPPort", port)) {
        return false;
    }
    gServerSettings.mAFPTCPPort = port;
    // The variable is set before this point, so it holds the new port when the server starts
    // again. The stop is not a forced disconnect, and the start rereads the settings first. A
    // server that is not running is left stopped.
    if (FileServicesRunning()) {
        AFPServerServices& server = Installed<AFPServerServices>::Get();
        server.StopFileServer(false);
        server.StartFileServer(true);
    }
    return true;
}

bool SetSupportAppleTalk(bool support) {
    // SetFlag returns true both for "written" and for "already so", and so cannot tell a change
    // from none. This check does, and keeps the responder from being started or stopped again for
    // the same value. The next two setters test first for the same reason.
    if (GetSupportAppleTalk() == support) {
        return true;
    }
    if (!SetFlag("SupportAppleTalk", gServerSettings.mSupportAppleTalk, support)) {
        return false;
    }
    AFPServerServices& server = Installed<AFPServerServices>::Get();
    // While the file server is not running only the setting changes; the responder is neither
    // started nor stopped.
    if (server.GetFileServerState(nullptr) == kFileServerState_Running) {
        if (support) {
            server.StartAppleTalkResponder();
        } else {
            server.ShutdownAppleTalkResponder();
        }
    }
    return true;
}

bool SetSupportRendezvous(bool support) {
    if (GetSupportRendezvous() == support) {
        return true;
    }
    if (!SetFlag("SupportRendezvous", gServerSettings.mSupportRendezvous, support)) {
        return false;
    }
    // Posted after the flag was stored, whatever state the file server is in.
    Installed<DiscoveryServices>::Get().BonjourRegister(support ? eBonjourUpdate_BonjourFileEnable
                                                   : eBonjourUpdate_BonjourFileDisable);
    return true;
}

bool SetSupportRemoteAdmin(bool support) {
    if (GetSupportRemoteAdmin() == support) {
        return true;
    }
    if (!SetFlag("SupportRemoteAdmin", gServerSettings.mSupportRemoteAdmin, support)) {
        return false;
    }
    // Comes after the flag is stored, because the pipe's security depends on it. The setter
    // returns true whatever the rebuild answers.
    Installed<AdminServices>::Get().RebuildPipeSecurity();
    return true;
}

bool SetMaxNodeTableSize(DWORD megabytes) {
    // Besides refusing 0, the upper limit guards the shift below: 4096 MB shifted by 20 bits no
    // longer fits a DWORD, so kMaxNodeTableSizeMB has to stay under that.
    if (megabytes == 0 || megabytes > kMaxNodeTableSizeMB) {
        QVLOG(AfpUtil, Warn, "User Configuration: invalid max node table size specified (%u); no change.\n",
              megabytes);
        return false;
    }
    if (GetMaxNodeTableSizeMB() == megabytes) {
        return true;
    }
    QVLOG(AfpUtil, Info, "User Configuration: Max node table size will be %u MB.\n", megabytes);
    if (!SetServerParameterDWORD("MaxNodeTableSize", megabytes)) {
        return false;
    }
    // The registry holds megabytes and the variable bytes: 64 becomes 67108864. It is set before
    // the volumes are called, since they apply the current size.
    gServerSettings.mMaxNodeTableSize = megabytes << 20;
    Installed<VolumeServices>::Get().ApplyMaxNodeTableSizeToVolumes();
    return true;
}

bool SetPasswordExpirationWarningThreshold(DWORD days) {
    // Checked before the multiplication, which therefore cannot overflow: 365 days are 31536000
    // seconds.
    if (days < 1 || days > 365) {
        QVLOG(AfpUtil, Warn, "User Configuration: Illegal password expiration threshold (%u days); no change.\n", days);
        return false;
    }
    const DWORD seconds = days * 86400;
    if (GetPasswordExpirationWarningThreshold() == seconds) {
        return true;
    }
    // The registry gets days while the variable and its getter use seconds. For 14 days, 14 is
    // stored and 1209600 is kept and compared.
    if (!SetServerParameterDWORD("PasswordExpirationWarningThreshold", days)) {
        return false;
    }
    gServerSettings.mPasswordExpirationWarningThreshold = seconds;
    return true;
}

bool SetUseProfileHomeDirectory(bool use) {
    // Written on every call, even when nothing changes, and no variable is updated.
    // SetUseUserNameAsHomeDirectory works the same way.
    return WriteServiceDword(eKey_Refreshable, "UseProfileHomeDirectory",
                               use ? 1 : 0);
}

bool SetUseUserNameAsHomeDirectory(bool use) {
    return WriteServiceDword(eKey_Refreshable, "UseUserNameAsHomeDirectory",
                               use ? 1 : 0);
}

bool SetMaxSearchIndexSize(DWORD bytes) {
    // Takes bytes but checks and stores whole megabytes, dropping the remainder: 10000000 bytes
    // become 9 MB. So 8388607 bytes count as 7 MB and are refused, while anything short of 201 MB
    // passes as 200.
    const DWORD megabytes = bytes >> 20;
    if (megabytes < 8 || megabytes > 200) {
        QVLOG(AfpUtil, Warn,
              "Invalid maximum search index size (%dMb) has been specified, valid values are %dMb to %dMb\n",
              static_cast<int>(megabytes), 8, 200);
        return false;
    }
    if (!WriteServiceDword(eKey_Refreshable, "MaxSearchIndexSize", megabytes)) {
        return false;
    }
    // Computed from the rounded megabytes, not from `bytes`, so the variable matches what was
    // stored: 9 MB gives 9437184.
    gServerSettings.mMaxSearchIndexSize = megabytes << 20;
    return true;
}

bool SetUseLazyIndexing(bool lazy) {
    // Unlike SetFlag this writes even when the value is unchanged. The variable still follows only
    // a successful write, and SetUseAutoReindexing keeps to the same order.
    if (!WriteServiceDword(eKey_Refreshable, "UseLazyIndexing", lazy ? 1 : 0)) {
        return false;
    }
    gServerSettings.mUseLazyIndexing = lazy;
    return true;
}

bool SetUseAutoReindexing(bool automatic) {
    if (!WriteServiceDword(eKey_Refreshable, "UseAutoReindexing",
                             automatic ? 1 : 0)) {
        return false;
    }
    gServerSettings.mUseAutoReindexing = automatic;
    return true;
}

bool SetSupportUNIXPermissions(bool support) {
    // Only the NonRefreshable key changes. The variable mSupportUNIXPermissions is left as it is,
    // so the running server does not switch its permission model through this call. The two
    // setters below likewise write to that key alone.
    return WriteServiceDword(eKey_NonRefreshable, "SupportUNIXPermissions",
                               support ? 1 : 0);
}

bool SetUseSearchIndexing(bool use) {
    return WriteServiceDword(eKey_NonRefreshable, "UseSearchIndexing",
                               use ? 1 : 0);
}

bool SetIPv6Enabled(bool enabled) {
    return WriteServiceDword(eKey_NonRefreshable, "IPv6Enabled", enabled ? 1 : 0);
}

// The seconds are stored and kept as given, with no conversion or range check. The retry setter
// below differs only in its value name, its variable and the timers it resets.
bool SetServerAutoDeleteOfflineJobsTime(DWORD seconds) {
    return SetPrintTime("ServerAutoDeleteOfflineJobsTime", gServerSettings.mServerAutoDeleteOfflineJobsTime, seconds,
                        kPrintQueueTimers_AutoDelete);
}

bool SetServerAutoRetryJobsFrequency(DWORD seconds) {
    return SetPrintTime("ServerAutoRetryJobsFrequency", gServerSettings.mServerAutoRetryJobsFrequency, seconds,
                        kPrintQueueTimers_AutoRetry);
}

// Read from the registry on each call; a missing value means allowed.
bool GetAllowClearTextLogin() { return ReadRefreshableDwordOr("AllowClearTextLogin", 1) != 0; }

bool SetAllowClearTextLogin(bool allow) {
    // The `true` must match the getter's default of 1. With false here, refusing clear text on a
    // missing value would look like no change and write nothing, while the getter went on allowing
    // it. SetAllowEncryptedLogin is bound to its getter in the same way.
    return SetDirectFlag("AllowClearTextLogin", true, allow, "failed to set allowcleartext value (%d)\n",
                         "failed to set allowcleartext - no key (%d)\n");
}

bool GetAllowEncryptedLogin() { return ReadRefreshableDwordOr("AllowEncryptedLogin", 1) != 0; }

bool SetAllowEncryptedLogin(bool allow) {
    return SetDirectFlag("AllowEncryptedLogin", true, allow, "failed to set allowencryptedlogin value (%d)\n",
                         "failed to set allowencryptedlogin - no key (%d)\n");
}

bool GetAllowKerberosLogin() {
    // On this system the answer is false whatever the registry holds, and each call logs an ERROR
    // line.
    if (IsWindowsNT4()) {
        QVLOG(AfpUtil, Error, "No Kerberos login support on Windows NT 4\n");
        return false;
    }
    return ReadRefreshableDwordOr("AllowKerberosLogin", 1) != 0;
}

bool SetAllowKerberosLogin(bool allow) {
    // Reads the stored value itself instead of calling GetAllowKerberosLogin, whose answer on
    // Windows NT 4 does not show what is stored.
    const bool stored = ReadRefreshableDwordOr("AllowKerberosLogin", 1) != 0;
    if (stored == allow) {
        return true;
    }
    if (!WriteRefreshableDword("AllowKerberosLogin", allow ? 1 : 0, "failed to set allowkerberoslogin value (%d)\n",
                               "failed to set allowkerberoslogin - no key (%d)\n")) {
        return false;
    }
    // The principal is registered only when the setting goes from off to on and was stored.
    // Turning it off removes no registration.
    if (allow) {
        Installed<KerberosServices>::Get().RegisterKerberosSPN();
    }
    return true;
}

bool IsKerberosLoginAllowed() { return GetAllowKerberosLogin(); }

// Guests are allowed when "ServerOptions" cannot be read; saving passwords, further down, is not.
bool GetAllowGuest() { return GetServerOption(kServerOption_AllowGuest, true); }

bool SetAllowGuest(bool allow) { return SetServerOption(kServerOption_AllowGuest, allow); }

bool GetAllowSavePassword() { return GetServerOption(kServerOption_AllowSavePassword, false); }

bool SetAllowSavePassword(bool allow) { return SetServerOption(kServerOption_AllowSavePassword, allow); }

// A missing value reads as the largest DWORD, not as 0.
DWORD GetMaxSessions() { return ReadRefreshableDwordOr("MaxSessions", 0xFFFFFFFF); }

bool SetMaxSessions(DWORD sessions) {
    return WriteRefreshableDword("MaxSessions", sessions, "failed to set session limit value (%d)\n",
                                 "failed to set session limit - no key (%d)\n");
}

DWORD GetLogonType() {
    DWORD type = 3;
    // The preset type survives a failed read. The line is logged only when the registry supplies a
    // value, so it shows that one is configured there. GetLogonProvider follows the same pattern.
    if (ReadRefreshableDword("LogonType", &type)) {
        QVLOG(AfpUtil, Info, "\tusing logon type = 0x%08X\n", type);
    }
    return type;
}

DWORD GetLogonProvider() {
    DWORD provider = 0;
    if (ReadRefreshableDword("LogonProvider", &provider)) {
        QVLOG(AfpUtil, Info, "\tusing logon provider = 0x%08X\n", provider);
    }
    return provider;
}

bool GetEnableSE_CHANGE_NOTIFY_NAME() {
    DWORD value = 1;
    // A missing value means enabled, and nothing is logged; the lines below appear only for a
    // value that is really stored.
    if (!ReadRefreshableDword("EnableSE_CHANGE_NOTIFY_NAME", &value)) {
        return true;
    }
    if (value != 0) {
        QVLOG(AfpUtil, Info, "User Configuration: server will enable SE_CHANGE_NOTIFY_NAME.\n");
    } else {
        QVLOG(AfpUtil, Info, "User Configuration: server will not enable SE_CHANGE_NOTIFY_NAME.\n");
    }
    return value != 0;
}

WString GetLoginMsgW() {
    constexpr DWORD kMessageBytes = 2048;
    // Room for 1024 UTF-16 units plus one. The read is offered only 2048 bytes, so the extra unit
    // stays zero and ends the text in any case.
    std::vector<char16_t> buffer(kMessageBytes / 2 + 1, u'\0');
    DWORD size = kMessageBytes;
    const StRegistryKey key(OpenRefreshableKey());
    const LONG result = key ? QueryOpenRegistryValueW(key.Get(), u"LoginMsgW", reinterpret_cast<BYTE*>(buffer.data()),
                                                      &size)
                            : ERROR_FILE_NOT_FOUND;
    // Fewer than two bytes hold no whole unit. Returning here also keeps `units - 1` below from
    // wrapping round at 0.
    if (result != ERROR_SUCCESS || size < 2) {
        return {};
    }
    // The size comes back in bytes; an odd last byte is dropped, so 7 bytes count as 3 units.
    const std::size_t units = size / 2;
    if (buffer[units - 1] != u'\0') {
        QVLOG(AfpUtil, Warn, "LoginMsg registry key is not null-terminated - terminating it now.\n");
        buffer[units - 1] = u'\0';
    }
    // Built from the pointer, so the message ends at the first zero unit even if more data
    // follows.
    return WString(buffer.data());
}

bool SetLoginMsgW(const WString& message) {
    // The size is in bytes with the two-byte terminator: "Hi" gives 2 * 2 + 2 = 6. The final
    // `true` sends the data down the UTF-16 path; without it these bytes would be stored as narrow
    // text. An empty message is stored as a lone terminator, not deleted as in
    // SetServerParameterString, and reads back as empty.
    return WriteRefreshableValue("LoginMsgW", REG_SZ, reinterpret_cast<const BYTE*>(message.c_str()),
                                 static_cast<DWORD>(message.size() * 2 + 2), "failed to set logon message (%d)\n",
                                 "failed to set logon message - no key (%d)\n", true);
}

// False when the scope is missing or empty, with `scope` then unchanged. GetSLPHost and
// GetPrintServiceTag answer in the same way.
bool GetSLPScope(std::string* scope) { return ReadRefreshableText("SLPScope", scope); }

// An empty scope deletes the stored value, and an unchanged one is not written again.
bool SetSLPScope(const std::string& scope) { return SetDirectText("SLPScope", scope); }

bool GetSLPHost(std::string* host) { return ReadRefreshableText("SLPHost", host); }

bool SetSLPHost(const std::string& host) { return SetDirectText("SLPHost", host); }

bool GetPrintServiceTag(std::string* tag) { return ReadRefreshableText("PrintServiceTag", tag); }

// On unless a 0 is stored; a failed read also counts as on.
bool GetSupportWin2K() { return ReadRefreshableDwordOr("SupportWin2K", 1) != 0; }
