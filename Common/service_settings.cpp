// The named settings of the service object: each value's key, default and
// reading rule.
#include "Common/ServiceQVNService.h"

#include "Common/wstring_util.h"
#include "Common/setting_defaults.h"
#include "Common/log_entry_points.h"
#include "platform/paths.h"

#include <cstdlib>

namespace {

using DwordGet = bool (*)(const std::string&, const char*, DWORD*);
using DwordSet = bool (*)(const std::string&, const char*, DWORD);

// Reads and writes the service's named registry values under mServiceName and supplies defaults
// for missing ones. Many DWORD getters hand a DwordKey, which pairs the read and write functions
// of one registry key, to ReadDword or ReadFlag; the others call the registry helpers directly. A
// getter's bool often tells whether the value was present, but getters built on ReadFlag return
// the flag itself. Some getters also write: with eDefault_Stored the first miss puts the default
// into the registry, so the next call finds it. Nothing read is kept in the object, so later calls
// ask the registry helpers again.
bool GetRefreshable(const std::string& s, const char* n, DWORD* v) { return GetRefreshableRegistryREG_DWORD(s, n, v); }
// Has exactly the DwordGet signature, so its address can go into a DwordKey.
bool GetPrintNonRefreshable(const std::string& s, const char* n, DWORD* v) {
    return GetPrintNonRefreshableRegistryREG_DWORD(s, n, v);
}

// Both functions must address the same registry key; with a mismatched pair ReadDword would store
// a default where its next read does not look.
struct DwordKey {
    DwordGet mGet;
    DwordSet mSet;
};

const DwordKey kRefreshable{&GetRefreshable, &SetRefreshableRegistryREG_DWORD};
const DwordKey kNonRefreshable{&GetNonRefreshableRegistryREG_DWORD, &SetNonRefreshableRegistryREG_DWORD};
const DwordKey kPrintRefreshable{&GetPrintRefreshableRegistryREG_DWORD, &SetPrintRefreshableRegistryREG_DWORD};
const DwordKey kPrintNonRefreshable{&GetPrintNonRefreshable, &SetPrintNonRefreshableRegistryREG_DWORD};
const DwordKey kFilenamePolicy{&GetFilenamePolicyRegistryREG_DWORD, &SetFilenamePolicyRegistryREG_DWORD};
const DwordKey kQVNTID{&GetQVNTIDRegistryREG_DWORD, &SetQVNTIDRegistryREG_DWORD};

// Custom paths are not offered on a cluster: `call` names the refusing call, `outcome` what it does instead.
void LogRefusedOnCluster(const char* call, const char* what, const char* outcome) {
    QVLOG(CindralServices, Debug,
          "ServiceQVNService::%s called on a cluster.  We do not allow for %s on a cluster - %s.\n", call, what,
          outcome);
}

// Answered leaves the registry as it was, so a changed default in the code takes effect at the
// next read. Stored fixes the default in the registry at the first miss, and later changes to the
// code's default no longer reach that service.
enum DefaultRule { eDefault_Answered, eDefault_Stored };

// Present: the value, true. Missing: the default (also written back when
// the rule says so), false.
bool ReadDword(const DwordKey& key, const std::string& service, const char* name, DWORD defaultValue,
               DefaultRule rule, DWORD* value) {
    // A local takes the read, so the caller's value is set once, either from the registry or from
    // the default.
    DWORD read = 0;
    if (key.mGet(service, name, &read)) {
        *value = read;
        return true;
    }
    *value = defaultValue;
    // The write's result is ignored: if it fails, the caller still has the default and the next
    // call tries again.
    if (rule == eDefault_Stored) {
        key.mSet(service, name, defaultValue);
    }
    // False even when the default has just been stored; the following call then finds it and
    // returns true.
    return false;
}

// A flag getter: the flag as its result, the value into `value` when given.
bool ReadFlag(const DwordKey& key, const std::string& service, const char* name, DWORD defaultValue,
              DWORD* value) {
    DWORD read = 0;
    // The presence result is dropped on purpose, because this function returns the flag. A missing
    // value with default 1 therefore gives true, and 1 is stored.
    ReadDword(key, service, name, defaultValue, eDefault_Stored, &read);
    if (value != nullptr) {
        *value = read;
    }
    // Nonzero counts as on, so a stored 2 gives true while the caller's value receives 2.
    return read != 0;
}

// Expects low to be no greater than high. With 20 and 95, 10 becomes 20, 80 stays and 200 becomes
// 95.
DWORD Clamp(DWORD value, DWORD low, DWORD high) { return value < low ? low : value > high ? high : value; }

// Where the server keeps data that Windows keeps beside the program.
WString StateFolder(const char* name) { return Utf8ToUtf16(QvntStateDir() + name); }

// Values that MoveNonRefreshableValuesToRefreshable carries over. The names are looked up under
// both keys, so they must match the registry spelling exactly.
constexpr const char* kMovedValues[] = {"PruningInterval", "SleepTimeout", "UseProfileHomeDirectory",
                                        "UseUserNameAsHomeDirectory"};
constexpr DWORD kDefaultMaxLength = 0xFFFFFFE1;
constexpr DWORD kDefaultPostscriptCodePage = 10000;

}  // namespace

// ---- Refreshable ----

bool ServiceQVNService::GetUseSecureSearch(DWORD* value) {
    return ReadDword(kRefreshable, mServiceName, "UseSecureSearch", 1, eDefault_Answered, value);
}

bool ServiceQVNService::GetSupportACLs(DWORD* value) {
    return ReadDword(kRefreshable, mServiceName, "SupportACLs", kDefaultSupportACLs, eDefault_Answered, value);
}

bool ServiceQVNService::GetDFSSyncInterval(DWORD* value) {
    return ReadDword(kRefreshable, mServiceName, "DFSSyncInterval", kDefaultDFSSyncInterval, eDefault_Answered, value);
}

bool ServiceQVNService::GetDFSUpServerRecheckInterval(DWORD* value) {
    return ReadDword(kRefreshable, mServiceName, "DFSUpServerRecheckInterval", kDefaultDFSUpServerRecheckInterval, eDefault_Answered, value);
}

bool ServiceQVNService::GetDFSDownServerRecheckInterval(DWORD* value) {
    return ReadDword(kRefreshable, mServiceName, "DFSDownServerRecheckInterval", kDefaultDFSDownServerRecheckInterval, eDefault_Answered, value);
}

bool ServiceQVNService::GetServerHostsDFSTargets(DWORD* value) {
    return ReadDword(kRefreshable, mServiceName, "ServerHostsDFSTargets", kDefaultServerHostsDFSTargets, eDefault_Answered, value);
}

bool ServiceQVNService::GetIdMapDebug(DWORD* value) {
    return ReadDword(kRefreshable, mServiceName, "IdMapDebug", 0, eDefault_Answered, value);
}

// Writes 0 rather than removing the value, so GetIdMapDebug afterwards reports it as present.
void ServiceQVNService::ResetIdMapDebug() { ::SetRefreshableRegistryREG_DWORD(mServiceName, "IdMapDebug", 0); }

bool ServiceQVNService::GetEventLogOnWrap(DWORD* value) {
    return ReadDword(kRefreshable, mServiceName, "EventLogOnWrap", 1, eDefault_Answered, value);
}

bool ServiceQVNService::GetEventLogOnSparse(DWORD* value) {
    return ReadDword(kRefreshable, mServiceName, "EventLogOnSparse", 0, eDefault_Answered, value);
}

bool ServiceQVNService::GetAutoReindexingThreshold(DWORD* value) {
    // A missing value gives 80. The clamp changes the answer but not the registry: a stored 10 is
    // answered as 20 with true, and the 10 stays stored.
    const bool present = ReadDword(kRefreshable, mServiceName, "AutoReindexingThreshold", 80, eDefault_Answered, value);
    *value = Clamp(*value, 20, 95);
    return present;
}

bool ServiceQVNService::GetWriteFlushThreshold(DWORD* value) {
    // Unlike the getters above, this one stores its default, so the value shows up in the registry
    // after the first read.
    return ReadDword(kRefreshable, mServiceName, "WriteFlushThreshold", kDefaultWriteFlushThreshold, eDefault_Stored, value);
}

bool ServiceQVNService::GetVolumePermissionMonitorTimeInterval(DWORD* value) {
    constexpr DWORD defaultSeconds = kDefaultVolumePermissionMonitorSeconds;
    DWORD read = 0;
    // A stored zero is treated like a missing value: the default replaces it in the registry and
    // the result is false. An interval of 0 therefore cannot be configured.
    if (::GetRefreshableRegistryREG_DWORD(mServiceName, "VolumePermissionMonitorTimeInterval", &read) && read != 0) {
        *value = read;
        return true;
    }
    *value = defaultSeconds;
    ::SetRefreshableRegistryREG_DWORD(mServiceName, "VolumePermissionMonitorTimeInterval", defaultSeconds);
    return false;
}

bool ServiceQVNService::GetServerIgnoresReadOnlyFolders(DWORD* value) {
    return ReadDword(kRefreshable, mServiceName, "ServerIgnoresReadOnlyFolders", kDefaultServerIgnoresReadOnlyFolders, eDefault_Stored, value);
}

bool ServiceQVNService::GetServerDoesFirewallChecking(DWORD* value) {
    // The result is the flag, not whether the value was present, and the caller may pass null for
    // value. Confusing the two would read a stored 0 as a missing setting.
    return ReadFlag(kRefreshable, mServiceName, "ServerDoesFirewallChecking", kDefaultServerDoesFirewallChecking, value);
}

bool ServiceQVNService::GetServerConvertsShorcutsToLinks(DWORD* value) {
    // The spelling "Shorcuts" is part of the stored value's name. Correcting it here would make
    // existing settings look missing and bring the default back.
    return ReadFlag(kRefreshable, mServiceName, "ServerConvertsShorcutsToLinks", kDefaultServerConvertsShorcutsToLinks, value);
}

bool ServiceQVNService::GetGlobalSearchIndexPath(WString* path) {
    // On a cluster neither the registry nor the caller's path is touched. A caller has to start
    // with an empty path if it wants to recognise the refusal.
    if (mClustered) {
        LogRefusedOnCluster("GetGlobalSearchIndexPath", "customer index paths", "returning a blank string");
        return false;
    }
    // False covers two outcomes, the cluster refusal and a default that was just filled in and
    // stored, so the bool alone does not tell whether path is usable.
    if (::GetRefreshableRegistryREG_SZW(mServiceName, u"GlobalSearchIndexPath", path)) {
        return true;
    }
    *path = StateFolder("Quorvant Indexes/");
    ::SetRefreshableRegistryREG_SZW(mServiceName, u"GlobalSearchIndexPath", *path);
    return false;
}

void ServiceQVNService::SetGlobalSearchIndexPath(const WString& path) {
    if (mClustered) {
        LogRefusedOnCluster("SetGlobalSearchIndexPath", "customer index paths", "ignoring request");
        return;
    }
    ::SetRefreshableRegistryREG_SZW(mServiceName, u"GlobalSearchIndexPath", path);
}

bool ServiceQVNService::GetGlobalDFSVolumesPath(WString* path) {
    if (mClustered) {
        LogRefusedOnCluster("GetGlobalDFSVolumesPath", "custom DFS Volumes path", "returning a blank string");
        return false;
    }
    if (::GetRefreshableRegistryREG_SZW(mServiceName, u"GlobalDFSVolumesPath", path)) {
        return true;
    }
    // Here a default counts as success: the first call returns true with the path filled in,
    // whereas GetGlobalSearchIndexPath returns false in the same case. The path is stored only if
    // one was made.
    const bool made = GetDefaultGlobalDFSVolumesPath(path);
    if (made) {
        ::SetRefreshableRegistryREG_SZW(mServiceName, u"GlobalDFSVolumesPath", *path);
    }
    return made;
}

void ServiceQVNService::SetGlobalDFSVolumesPath(const WString& path) {
    if (mClustered) {
        LogRefusedOnCluster("SetGlobalDFSVolumesPath", "custom DFS Volumes path", "ignoring request");
        return;
    }
    ::SetRefreshableRegistryREG_SZW(mServiceName, u"GlobalDFSVolumesPath", path);
}

bool ServiceQVNService::GetDefaultGlobalDFSVolumesPath(WString* path) {
    *path = StateFolder("Quorvant DFS Volumes/");
    // Does not depend on the registry or on clustering; GetGlobalDFSVolumesPath still checks the
    // result before storing the path.
    return true;
}

// Reads the domain list, tidies it, writes the tidied form back and returns it in either or both
// shapes. Either pointer may be null; with both null an assertion is logged, but the list is still
// tidied in the registry. False means there was nothing to read, and neither output is set.
bool ServiceQVNService::GetDefaultDomainName(WString* multi, std::vector<WString>* list) {
    const WString* domainW = multi;
    const std::vector<WString>* domainArrayW = list;
    if (domainW == nullptr && domainArrayW == nullptr) {
        ASSERT_LOG(domainArrayW != 0);
    }
    std::vector<WString> names;
    if (!::GetRefreshableRegistryREG_MULTI_SZW(mServiceName, u"DefaultDomainName", nullptr, &names)) {
        return false;
    }
    // DOMAIN\user keeps the domain; blanks go. An entry left empty is
    // dropped: stored as an empty entry it would end the list there, and
    // the names after it would be lost at the next read.
    std::vector<WString> domains;
    for (WString& name : names) {
        // The cut comes before the blanks are removed. "EAST\jo" becomes "EAST", "NO RTH" becomes
        // "NORTH", and "\jo" is left empty and dropped.
        const std::size_t backslash = name.find(u'\\');
        if (backslash != WString::npos) {
            name.resize(backslash);
        }
        ReplaceAllInWString(u" ", &name, u"");
        if (!name.empty()) {
            domains.push_back(std::move(name));
        }
    }
    WString joined;
    // When no name survives, joined stays empty and that is what gets stored.
    if (!domains.empty()) {
        ConvertVectorToMultiString(domains, &joined);
    }
    ::SetRefreshableRegistryREG_MULTI_SZ(mServiceName, u"DefaultDomainName", joined);
    if (multi != nullptr) {
        *multi = joined;
    }
    // The vector is moved out last, once joined has been built from it.
    if (list != nullptr) {
        *list = std::move(domains);
    }
    return true;
}

// Can run at every start: a name already present under the refreshable key is skipped, and its old
// copy, if there is one, stays where it is.
void ServiceQVNService::MoveNonRefreshableValuesToRefreshable() {
    for (const char* name : kMovedValues) {
        DWORD refreshable = 0;
        DWORD nonRefreshable = 0;
        // The order protects the setting. The old value is removed only after the new one has been
        // written, so a failed write leaves the old value for the next attempt.
        if (!::GetRefreshableRegistryREG_DWORD(mServiceName, name, &refreshable) &&
            ::GetNonRefreshableRegistryREG_DWORD(mServiceName, name, &nonRefreshable) &&
            ::SetRefreshableRegistryREG_DWORD(mServiceName, name, nonRefreshable)) {
            RemoveNonRefreshableRegistryREG_DWORD(mServiceName, name);
        }
    }
}

// ---- NonRefreshable ----

bool ServiceQVNService::GetSupportUNIXPermissions(DWORD* value) {
    return ReadDword(kNonRefreshable, mServiceName, "SupportUNIXPermissions", kDefaultSupportUNIXPermissions, eDefault_Answered, value);
}

bool ServiceQVNService::GetChangeJournalReaderThreads(DWORD* value) {
    // The answer stays between 2 and 5 threads: a missing value gives 2 and a stored 8 gives 5.
    // The registry keeps the 8.
    const bool present =
        ReadDword(kNonRefreshable, mServiceName, "ChangeJournalReaderThreads", 2, eDefault_Answered, value);
    *value = Clamp(*value, 2, 5);
    return present;
}

bool ServiceQVNService::GetIPv6Strict(DWORD* value) {
    const bool present = ReadDword(kNonRefreshable, mServiceName, "IPv6Strict", kDefaultIPv6Strict, eDefault_Stored, value);
    // The accepted values are 10, 20 and 30. A stored 15 is replaced by the default in the
    // registry as well, yet the result stays true because a value was present. A missing value
    // needs no check, since ReadDword has already supplied and stored the default.
    if (present && *value != 10 && *value != 20 && *value != 30) {
        *value = kDefaultIPv6Strict;
        ::SetNonRefreshableRegistryREG_DWORD(mServiceName, "IPv6Strict", kDefaultIPv6Strict);
    }
    return present;
}

bool ServiceQVNService::GetIPv6Enabled(DWORD* value) {
    return ReadDword(kNonRefreshable, mServiceName, "IPv6Enabled", kDefaultIPv6Enabled, eDefault_Stored, value);
}

bool ServiceQVNService::GetThreadPoolDefaultStackSize(DWORD* value) {
    return ReadDword(kNonRefreshable, mServiceName, "ThreadPoolDefaultStackSize", kDefaultThreadPoolDefaultStackSize, eDefault_Stored, value);
}

bool ServiceQVNService::GetThreadPoolInitialNumberThreads(DWORD* value) {
    return ReadDword(kNonRefreshable, mServiceName, "ThreadPoolInitialNumberThreads", kDefaultThreadPoolInitialNumberThreads, eDefault_Stored, value);
}

bool ServiceQVNService::GetThreadPoolMaxNumberThreads(DWORD* value) {
    return ReadDword(kNonRefreshable, mServiceName, "ThreadPoolMaxNumberThreads", kDefaultThreadPoolMaxNumberThreads, eDefault_Stored, value);
}

bool ServiceQVNService::GetCreateCrashDumps(DWORD* value) {
    // On unless switched off: the first read of a missing value stores 1 and returns true.
    return ReadFlag(kNonRefreshable, mServiceName, "CreateCrashDumps", 1, value);
}

bool ServiceQVNService::GetStartFileServerAtStartup(DWORD* value) {
    return ReadFlag(kNonRefreshable, mServiceName, "StartFileServerAtStartup", 1, value);
}

bool ServiceQVNService::SetStartFileServerAtStartup(bool start) {
    // Changes the stored value and nothing else; the bool tells whether the write succeeded.
    return ::SetNonRefreshableRegistryREG_DWORD(mServiceName, "StartFileServerAtStartup", start ? 1 : 0);
}

bool ServiceQVNService::GetStartPrintServerAtStartup(DWORD* value) {
    return ReadFlag(kNonRefreshable, mServiceName, "StartPrintServerAtStartup", 1, value);
}

bool ServiceQVNService::SetStartPrintServerAtStartup(bool start) {
    return ::SetNonRefreshableRegistryREG_DWORD(mServiceName, "StartPrintServerAtStartup", start ? 1 : 0);
}

// ---- PrintRefreshable / PrintNonRefreshable ----

bool ServiceQVNService::GetPostscriptCodePage(DWORD* value) {
    // An explicit setting wins. Otherwise the page is derived from the system's Mac code page,
    // stored and returned with false. Once stored it counts as explicit, so a later change of the
    // system's code page is not followed.
    DWORD read = 0;
    if (::GetPrintRefreshableRegistryREG_DWORD(mServiceName, "PostscriptCodePage", &read)) {
        *value = read;
        return true;
    }
    std::string macCodePage;
    GetNLSCodePageRegistryREG_SZ("MACCP", &macCodePage);
    DWORD psCodePage = kDefaultPostscriptCodePage;
    if (!macCodePage.empty()) {
        // The text "10001" gives 10001. Text that does not start with a number gives 0, which is
        // logged and replaced by the fallback of 10000.
        psCodePage = static_cast<DWORD>(std::strtoul(macCodePage.c_str(), nullptr, 10));
        ASSERT_LOG(psCodePage != 0);
        if (psCodePage == 0) {
            psCodePage = kDefaultPostscriptCodePage;
        }
    }
    ::SetPrintRefreshableRegistryREG_DWORD(mServiceName, "PostscriptCodePage", psCodePage);
    *value = psCodePage;
    return false;
}

bool ServiceQVNService::GetPrintThreadPoolDefaultStackSize(DWORD* value) {
    return ReadDword(kPrintNonRefreshable, mServiceName, "PrintThreadPoolDefaultStackSize", kDefaultPrintThreadPoolDefaultStackSize, eDefault_Stored, value);
}

bool ServiceQVNService::GetPrintThreadPoolInitialNumberThreads(DWORD* value) {
    return ReadDword(kPrintNonRefreshable, mServiceName, "PrintThreadPoolInitialNumberThreads", kDefaultPrintThreadPoolInitialNumberThreads, eDefault_Stored,
                     value);
}

bool ServiceQVNService::GetPrintThreadPoolMaxNumberThreads(DWORD* value) {
    return ReadDword(kPrintNonRefreshable, mServiceName, "PrintThreadPoolMaxNumberThreads", kDefaultPrintThreadPoolMaxNumberThreads, eDefault_Stored,
                     value);
}

bool ServiceQVNService::GetSupportPrintAccounting(DWORD* value) {
    // Supplies no default and stores none, so the caller has to check the result before using
    // value.
    return ::GetPrintNonRefreshableRegistryREG_DWORD(mServiceName, "SupportPrintAccounting", value);
}

// ---- Refreshable\FilenamePolicy ----

bool ServiceQVNService::GetFilenamePolicyGloballyEnabled(DWORD* value) {
    return ReadDword(kFilenamePolicy, mServiceName, "GloballyEnabled", 0, eDefault_Stored, value);
}

bool ServiceQVNService::SetFilenamePolicyGloballyEnabled(bool enabled) {
    return SetFilenamePolicyRegistryREG_DWORD(mServiceName, "GloballyEnabled", enabled ? 1 : 0);
}

bool ServiceQVNService::GetFilenamePolicyAppliesToAllVolumes(DWORD* value) {
    return ReadDword(kFilenamePolicy, mServiceName, "AppliesToAllVolumes", 0, eDefault_Stored, value);
}

bool ServiceQVNService::SetFilenamePolicyAppliesToAllVolumes(bool applies) {
    return SetFilenamePolicyRegistryREG_DWORD(mServiceName, "AppliesToAllVolumes", applies ? 1 : 0);
}

bool ServiceQVNService::GetFilenamePolicyMaxLength(DWORD* value) {
    DWORD read = 0;
    if (GetFilenamePolicyRegistryREG_DWORD(mServiceName, "MaxLength", &read)) {
        // A number that fails the check is handled like a missing one: it is logged, overwritten
        // with the default and reported as false.
        if (IsValidFilenameMaxLength(read)) {
            *value = read;
            return true;
        }
        // The cast prints the number as signed, so a stored 0xFFFFFFFF appears in the log as -1.
        QVLOG(CindralServices, Warn, "Filename policy max length was invalid value of %d - setting to default value.\n",
              static_cast<LONG>(read));
    }
    *value = kDefaultMaxLength;
    SetFilenamePolicyRegistryREG_DWORD(mServiceName, "MaxLength", kDefaultMaxLength);
    return false;
}

bool ServiceQVNService::SetFilenamePolicyMaxLength(DWORD value) {
    // The value is stored unchecked; GetFilenamePolicyMaxLength checks it at the next read and
    // overwrites an invalid one with the default.
    return SetFilenamePolicyRegistryREG_DWORD(mServiceName, "MaxLength", value);
}

bool ServiceQVNService::GetFilenamePolicyRestrictNonDisplayable(DWORD* value) {
    return ReadDword(kFilenamePolicy, mServiceName, "RestrictNonDisplayable", 0, eDefault_Stored, value);
}

bool ServiceQVNService::SetFilenamePolicyRestrictNonDisplayable(bool restrict) {
    return SetFilenamePolicyRegistryREG_DWORD(mServiceName, "RestrictNonDisplayable", restrict ? 1 : 0);
}

bool ServiceQVNService::GetFilenamePolicyUserMessageFrequency(DWORD* value) {
    // The number is in seconds, as in the setter, so the default is one message interval of 5
    // seconds.
    return ReadDword(kFilenamePolicy, mServiceName, "UserMessageFrequency", 5, eDefault_Stored, value);
}

bool ServiceQVNService::SetFilenamePolicyUserMessageFrequency(DWORD seconds) {
    return SetFilenamePolicyRegistryREG_DWORD(mServiceName, "UserMessageFrequency", seconds);
}

bool ServiceQVNService::GetFilenamePolicyEventLogMessageFrequency(DWORD* value) {
    return ReadDword(kFilenamePolicy, mServiceName, "EventLogMessageFrequency", 600, eDefault_Stored, value);
}

bool ServiceQVNService::SetFilenamePolicyEventLogMessageFrequency(DWORD seconds) {
    return SetFilenamePolicyRegistryREG_DWORD(mServiceName, "EventLogMessageFrequency", seconds);
}

bool ServiceQVNService::GetFilenamePolicyRejectPolicyFailures(DWORD* value) {
    // Returns the flag itself, so a service with no stored value rejects policy failures from the
    // first call on.
    return ReadFlag(kFilenamePolicy, mServiceName, "RejectPolicyFailures", 1, value);
}

bool ServiceQVNService::SetFilenamePolicyRejectPolicyFailures(bool reject) {
    return SetFilenamePolicyRegistryREG_DWORD(mServiceName, "RejectPolicyFailures", reject ? 1 : 0);
}

bool ServiceQVNService::GetFilenamePolicyIllegalCharacters(WString* value) {
    // An empty string that is stored counts as a real setting, meaning no characters are listed,
    // and returns true.
    if (GetFilenamePolicyRegistryREG_SZW(mServiceName, u"IllegalCharacters", value)) {
        return true;
    }
    value->clear();
    // Storing the empty text makes the value visible in the registry and lets the next call return
    // true.
    SetFilenamePolicyRegistryREG_SZ(mServiceName, u"IllegalCharacters", *value);
    return false;
}

bool ServiceQVNService::SetFilenamePolicyIllegalCharacters(const WString& value) {
    return SetFilenamePolicyRegistryREG_SZ(mServiceName, u"IllegalCharacters", value);
}

bool ServiceQVNService::GetFilenamePolicyDisplayFont(WString* value) {
    // Unlike the other policy texts, an empty font name is not accepted: it is replaced by the
    // default in the registry too, and the result is false.
    if (GetFilenamePolicyRegistryREG_SZW(mServiceName, u"DisplayFont", value) && !value->empty()) {
        return true;
    }
    *value = u"Tahoma";
    SetFilenamePolicyRegistryREG_SZ(mServiceName, u"DisplayFont", *value);
    return false;
}

bool ServiceQVNService::SetFilenamePolicyDisplayFont(const WString& value) {
    return SetFilenamePolicyRegistryREG_SZ(mServiceName, u"DisplayFont", value);
}

bool ServiceQVNService::GetFilenamePolicyErrorMessage(WString* value) {
    if (GetFilenamePolicyRegistryREG_SZW(mServiceName, u"ErrorMessage", value)) {
        return true;
    }
    value->clear();
    SetFilenamePolicyRegistryREG_SZ(mServiceName, u"ErrorMessage", *value);
    return false;
}

bool ServiceQVNService::SetFilenamePolicyErrorMessage(const WString& value) {
    return SetFilenamePolicyRegistryREG_SZ(mServiceName, u"ErrorMessage", value);
}

bool ServiceQVNService::GetFilenamePolicyIllegalExtensions(std::vector<WString>* extensions) {
    // Emptied first, so entries the caller had in the vector do not mix with the stored ones.
    extensions->clear();
    if (GetFilenamePolicyRegistryREG_MULTI_SZW(mServiceName, u"IllegalExtensions", extensions)) {
        return true;
    }
    SetFilenamePolicyRegistryREG_MULTI_SZ(mServiceName, u"IllegalExtensions", *extensions);
    return false;
}

bool ServiceQVNService::SetFilenamePolicyIllegalExtensions(const std::vector<WString>& extensions) {
    return SetFilenamePolicyRegistryREG_MULTI_SZ(mServiceName, u"IllegalExtensions", extensions);
}

// Gives the extensions as one comma-separated line. Since it goes through
// GetFilenamePolicyIllegalExtensions, calling it can also store the empty list when none exists.
void ServiceQVNService::GetFilenamePolicyIllegalExtensionsText(WString* text) {
    std::vector<WString> extensions;
    GetFilenamePolicyIllegalExtensions(&extensions);
    text->clear();
    if (extensions.empty()) {
        return;
    }
    ConvertVectorToMultiString(extensions, text);
    // The one-unit string is built by count because a literal holding just a NUL would be taken as
    // empty. Entries exe and tmp, each ended by a NUL, become "exe,tmp," and the last comma is
    // then removed.
    ReplaceAllInWString(WString(1, u'\0'), text, u",");
    if (!text->empty() && text->back() == u',') {
        text->pop_back();
    }
}

// ---- Refreshable\DirectoryServices ----

DWORD ServiceQVNService::GetDSParm1(BYTE* buffer, DWORD capacity) {
    // The bytes pass through uninterpreted, and the DWORD from the registry helper is returned
    // unchanged. capacity must not exceed the real size of buffer.
    return ::GetDirectoryServicesRegistryREG_BINARY(mServiceName, "DSParm1", buffer, capacity);
}

DWORD ServiceQVNService::GetDSParm2(BYTE* buffer, DWORD capacity) {
    return ::GetDirectoryServicesRegistryREG_BINARY(mServiceName, "DSParm2", buffer, capacity);
}

DWORD ServiceQVNService::GetDSParm3(BYTE* buffer, DWORD capacity) {
    return ::GetDirectoryServicesRegistryREG_BINARY(mServiceName, "DSParm3", buffer, capacity);
}

bool ServiceQVNService::SetDSParm1(const BYTE* data, DWORD size) {
    return SetDirectoryServicesRegistryREG_BINARY(mServiceName, "DSParm1", data, size);
}

bool ServiceQVNService::SetDSParm2(const BYTE* data, DWORD size) {
    return SetDirectoryServicesRegistryREG_BINARY(mServiceName, "DSParm2", data, size);
}

bool ServiceQVNService::SetDSParm3(const BYTE* data, DWORD size) {
    return SetDirectoryServicesRegistryREG_BINARY(mServiceName, "DSParm3", data, size);
}

bool ServiceQVNService::GetAlternateSearchOU(std::string* value) {
    return ::GetDirectoryServicesRegistryREG_SZ(mServiceName, "AlternateSearchOU", value);
}

bool ServiceQVNService::SetAlternateSearchOU(const std::string& value) {
    return SetDirectoryServicesRegistryREG_SZ(mServiceName, "AlternateSearchOU", value);
}

bool ServiceQVNService::GetDirectoryServicesPort(std::string* value) {
    // The port is kept as text, so turning it into a number and checking its range is left to the
    // caller.
    return ::GetDirectoryServicesRegistryREG_SZ(mServiceName, "Port", value);
}

bool ServiceQVNService::SetDirectoryServicesPort(const std::string& value) {
    return SetDirectoryServicesRegistryREG_SZ(mServiceName, "Port", value);
}

// ---- QVNTID ----

bool ServiceQVNService::GetLastPruneTime(UINT64* value) {
    *value = 0;
    // value was set to 0 beforehand, so a caller that ignores the result sees 0 when no prune time
    // is stored.
    return GetQVNTIDRegistryREG_QWORD(mServiceName, "LastPruneTime", value);
}

bool ServiceQVNService::SetLastPruneTime(UINT64 value) {
    return SetQVNTIDRegistryREG_QWORD(mServiceName, "LastPruneTime", value);
}

bool ServiceQVNService::GetFastPrune(DWORD* value) {
    // A missing value answers 0 without being stored, as with the other DWORD getters of this
    // section.
    return ReadDword(kQVNTID, mServiceName, "FastPrune", 0, eDefault_Answered, value);
}

bool ServiceQVNService::SetFastPrune(DWORD value) { return SetQVNTIDRegistryREG_DWORD(mServiceName, "FastPrune", value); }

bool ServiceQVNService::GetFreeMemoryAtShutdown(DWORD* value) {
    return ReadDword(kQVNTID, mServiceName, "FreeMemoryAtShutdown", 0, eDefault_Answered, value);
}

bool ServiceQVNService::GetNodeTableCrash(DWORD* value) {
    return ReadDword(kQVNTID, mServiceName, "NodeTableCrash", 0, eDefault_Answered, value);
}

bool ServiceQVNService::GetAskedAboutMigratingSFMShares(DWORD* value) {
    return ReadDword(kQVNTID, mServiceName, "AskedAboutMigratingSFMShares", 0, eDefault_Answered, value);
}

bool ServiceQVNService::SetAskedAboutMigratingSFMShares() {
    // Records that the question was asked, not what was answered. The setter can write nothing but
    // 1, so the mark stays once it is made.
    return SetQVNTIDRegistryREG_DWORD(mServiceName, "AskedAboutMigratingSFMShares", 1);
}

bool ServiceQVNService::GetAskedAboutMigratingSMBShares(DWORD* value) {
    return ReadDword(kQVNTID, mServiceName, "AskedAboutMigratingSMBShares", 0, eDefault_Answered, value);
}

bool ServiceQVNService::SetAskedAboutMigratingSMBShares() {
    return SetQVNTIDRegistryREG_DWORD(mServiceName, "AskedAboutMigratingSMBShares", 1);
}

bool ServiceQVNService::GetAskedAboutReplicatingWindowsPrintQueues(DWORD* value) {
    return ReadDword(kQVNTID, mServiceName, "AskedAboutReplicatingWindowsPrintQueues", 0, eDefault_Answered, value);
}

bool ServiceQVNService::SetAskedAboutReplicatingWindowsPrintQueues() {
    return SetQVNTIDRegistryREG_DWORD(mServiceName, "AskedAboutReplicatingWindowsPrintQueues", 1);
}

bool ServiceQVNService::GetAskedAboutEnablingPrintSupprot(DWORD* value) {
    // "Supprot" is the stored name, and the setter below uses the same spelling. Changing one
    // alone would make the question come up again.
    return ReadDword(kQVNTID, mServiceName, "AskedAboutEnablingPrintSupprot", 0, eDefault_Answered, value);
}

bool ServiceQVNService::SetAskedAboutEnablingPrintSupprot() {
    return SetQVNTIDRegistryREG_DWORD(mServiceName, "AskedAboutEnablingPrintSupprot", 1);
}

// ---- QVNSecurity ----

DWORD ServiceQVNService::GetReconnectServerData(BYTE* buffer, DWORD capacity) {
    return GetQVNSecurityRegistryREG_BINARY(mServiceName, "ReconnectServerData", buffer, capacity);
}

bool ServiceQVNService::SetReconnectServerData(const BYTE* data, DWORD size) {
    return SetQVNSecurityRegistryREG_BINARY(mServiceName, "ReconnectServerData", data, size);
}

DWORD ServiceQVNService::GetPreviousReconnectServerData(BYTE* buffer, DWORD capacity) {
    // Current and previous data live under separate names. Nothing here copies one to the other,
    // so the caller must save the old data before overwriting the current data.
    return GetQVNSecurityRegistryREG_BINARY(mServiceName, "PreviousReconnectServerData", buffer, capacity);
}

bool ServiceQVNService::SetPreviousReconnectServerData(const BYTE* data, DWORD size) {
    return SetQVNSecurityRegistryREG_BINARY(mServiceName, "PreviousReconnectServerData", data, size);
}

bool ServiceQVNService::GetReconnectServerDataCreationTime(UINT64* value) {
    // Passes value straight to the registry helper without presetting it, so the result has to be
    // checked.
    return GetQVNSecurityRegistryREG_QWORD(mServiceName, "ReconnectServerDataCreationTime", value);
}

bool ServiceQVNService::SetReconnectServerDataCreationTime(UINT64 value) {
    return SetQVNSecurityRegistryREG_QWORD(mServiceName, "ReconnectServerDataCreationTime", value);
}

// ---- Performance ----

bool ServiceQVNService::GetPerformanceVersion(WString* value) {
    return GetPerformanceRegistryREG_SZW(mServiceName, u"Version", value);
}

bool ServiceQVNService::SetPerformanceVersion(const WString& value) {
    return SetPerformanceRegistryREG_SZ(mServiceName, u"Version", value);
}

bool ServiceQVNService::GetDisablePerformanceCounters() {
    DWORD value = 0;
    // A missing or unreadable value means the counters are not disabled; it takes a stored nonzero
    // number to turn them off.
    return GetPerformanceRegistryREG_DWORD(mServiceName, "Disable Performance Counters", &value) && value != 0;
}

// ---- ChangeJournal ----

UINT64 ServiceQVNService::GetChangeJournalNextUSN(const WString& drive) {
    // The drive text itself is the value name. 0 stands for both a missing position and a stored
    // zero, since the read's result is not passed on.
    UINT64 usn = 0;
    GetChangeJournalRegistryREG_QWORDW(mServiceName, drive.c_str(), &usn);
    return usn;
}

bool ServiceQVNService::SetChangeJournalNextUSN(const WString& drive, UINT64 usn) {
    return SetChangeJournalRegistryREG_QWORDW(mServiceName, drive.c_str(), usn);
}

UINT64 ServiceQVNService::GetChangeJournalID(const WString& drive) {
    UINT64 id = 0;
    // The suffix keeps the journal's ID apart from its position: drive "C:" uses "C:" for the USN
    // and "C:#" for the ID. The temporary string lives until the call returns, so the pointer
    // holds that long.
    GetChangeJournalRegistryREG_QWORDW(mServiceName, (drive + u"#").c_str(), &id);
    return id;
}

bool ServiceQVNService::SetChangeJournalID(const WString& drive, UINT64 id) {
    // Must build the name as GetChangeJournalID does, or the ID would not be found again. The USN
    // is written separately, so the caller has to keep the pair in step.
    return SetChangeJournalRegistryREG_QWORDW(mServiceName, (drive + u"#").c_str(), id);
}
