// The 3.x migration, the default extension and type/creator tables and
// the start-up corrections.
#include "Service/host/three_oh_migration.h"

#include "Common/byte_reader.h"
#include "Common/cindral_registry_keys.h"
#include "Common/ServiceQVNService.h"
#include "Common/StCriticalSection.h"
#include "Common/StRegValue.h"
#include "Common/log_entry_points.h"
#include "Service/catalog/type_creator_format.h"
#include "platform/paths.h"

#include <atomic>
#include <cstring>
#include <sstream>

namespace {

// Numbers for the entries that FixTypeCreatorEntries sets aside. The count begins at 10000 in each
// process, and being atomic it gives no number twice within one.
std::atomic<LONG> sNextTypeCreatorId{10000};

// Opens the key just to see whether that works. Any failure counts as absent, so a key that exists
// but may not be read also gives false.
bool KeyExists(const std::string& path) {
    HKEY key = nullptr;
    StCriticalSection lock(&GetRegistryLock(), __FILE__, __LINE__);
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return false;
    }
    RegCloseKey(key);
    return true;
}

// Returns an open handle that the caller must close, or null for any failure, without logging. The
// registry lock is released on return, which is why callers take it again around RegCloseKey.
HKEY OpenQuietly(const std::string& path) {
    HKEY key = nullptr;
    StCriticalSection lock(&GetRegistryLock(), __FILE__, __LINE__);
    return RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS ? key : nullptr;
}

// Whether the service's Parameters4 key holds a configuration. A named
// install records its -IPAddress= list there (NonRefreshable "IPAddress")
// before the service ever starts; that value alone is no configuration, so
// that the first start still migrates or writes the default tables.
bool HasConfiguration(const std::string& parametersPath) {
    // Traced by case: a missing key gives false; a key with just NonRefreshable\IPAddress gives
    // false; adding a Refreshable sub-key makes subKeys 2 and gives true. A registry call that
    // fails after the key was opened also gives true, so in doubt the existing settings are left
    // alone and no migration runs over them.
    HKEY key = OpenQuietly(parametersPath);
    if (key == nullptr) {
        return false;
    }
    StCriticalSection lock(&GetRegistryLock(), __FILE__, __LINE__);
    DWORD subKeys = 0;
    DWORD values = 0;
    // Only a key with no values and exactly one sub-key goes on to the closer checks. An existing
    // key with neither values nor sub-keys therefore counts as configured.
    bool configured = RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, &values, nullptr,
                                       nullptr, nullptr, nullptr) != ERROR_SUCCESS ||
                      values != 0 || subKeys != 1;
    HKEY nonRefreshable = nullptr;
    if (!configured) {
        char name[256] = {};
        DWORD size = sizeof name;
        // The order of the operands matters: NonRefreshable is opened only after the name has
        // matched, so the handle stays null on the other paths and the cleanup below has to test
        // it.
        configured = RegEnumKeyExA(key, 0, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS ||
                     !EqualsIgnoreCaseA(name, "NonRefreshable") ||
                     RegOpenKeyExA(key, name, 0, KEY_READ, &nonRefreshable) != ERROR_SUCCESS;
    }
    if (!configured) {
        // Reuses subKeys and values, which from here on describe NonRefreshable and no longer the
        // parameters key. An empty NonRefreshable passes as no configuration; one value needs the
        // name check that follows.
        configured = RegQueryInfoKeyA(nonRefreshable, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, &values,
                                      nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS ||
                     subKeys != 0 || values > 1;
        if (!configured && values == 1) {
            char name[256] = {};
            DWORD size = sizeof name;
            configured = RegEnumValueA(nonRefreshable, 0, name, &size, nullptr, nullptr, nullptr, nullptr) !=
                             ERROR_SUCCESS ||
                         !EqualsIgnoreCaseA(name, "IPAddress");
        }
    }
    if (nonRefreshable != nullptr) {
        RegCloseKey(nonRefreshable);
    }
    RegCloseKey(key);
    return configured;
}

// A null sub-key gives the 3.x parameters key itself, which is how the migration asks whether
// there was a 3.x installation at all; "Volumes" gives that path with \Volumes added.
std::string LegacyPath(const char* subKey) {
    std::string path;
    GetThreeOhParametersRegistryKeyPath(&path);
    return subKey != nullptr ? path + "\\" + subKey : path;
}

// Taking a reference to an array of exactly four bytes makes the compiler refuse a code of any
// other length.
DWORD Code(const unsigned char (&raw)[4]) { return bytes::LoadU32LE(raw); }

// Copies the legacy sub-key over the service's (created by `create`);
// false when the copy failed (logged).
bool CopyLegacyTable(const char* name, HKEY destination) {
    // Either handle may be null, the source because the legacy key cannot be opened and the
    // destination because the caller could not create it. The one that did open is then closed
    // here. With both present they are handed to CopyAndRestoreRegistryKey, and this function does
    // not use them again.
    HKEY source = OpenQuietly(LegacyPath(name));
    if (source == nullptr || destination == nullptr) {
        if (source != nullptr) {
            StCriticalSection lock(&GetRegistryLock(), __FILE__, __LINE__);
            RegCloseKey(source);
        }
        if (destination != nullptr) {
            StCriticalSection lock(&GetRegistryLock(), __FILE__, __LINE__);
            RegCloseKey(destination);
        }
    } else if (CopyAndRestoreRegistryKey(source, destination)) {
        return true;
    }
    QVLOG(CindralServices, Error,
          "InstallerRegistryQVNService::DealWithThreeOhRegistryAtInstallationAndStartup(), failed to save and restore "
          "3.0 '%s' keys to Cindral location in registry\n",
          name);
    return false;
}

// Copies the 3.x volumes one value at a time instead of as a whole key, because each may carry a
// "ServiceName=" entry that says which service it belongs to, and that entry must not reach the
// new table. Only the service named Quorvant, in any case, takes part.
void ImportLegacyVolumes(ServiceQVNService& service) {
    if (!EqualsIgnoreCaseA(service.GetServiceName(), "Quorvant")) {
        return;
    }
    HKEY legacy = OpenQuietly(LegacyPath("Volumes"));
    if (legacy == nullptr) {
        return;
    }
    // The handle is not used for writing: the key is created so that it exists even if no volume
    // qualifies, and is closed again at once. If it cannot be created, the import is given up
    // before any volume is read.
    HKEY volumesKey = CreateVolumesRegistryKey(service.GetServiceName());
    if (volumesKey == nullptr) {
        ASSERT_LOG(volumesKey != 0);
        StCriticalSection lock(&GetRegistryLock(), __FILE__, __LINE__);
        RegCloseKey(legacy);
        return;
    }
    {
        // The braces end the lock's scope here, so it is not held through the enumeration and the
        // writes below.
        StCriticalSection lock(&GetRegistryLock(), __FILE__, __LINE__);
        RegCloseKey(volumesKey);
    }
    std::vector<std::unique_ptr<RegistryKeyValueW>> values;
    EnumerateRegistryKeyValuesW(legacy, &values);
    for (const std::unique_ptr<RegistryKeyValueW>& value : values) {
        WString owner;
        bool tagged = false;
        bool equal = false;
        FindMultiStringEntry(u"ServiceName=", nullptr, value->mValue, &owner, &tagged, &equal);
        // A volume without a tag belongs to this service by default; a tagged one is taken only if
        // the names match, ignoring case. A volume tagged "ServiceName=Files" is thus passed over
        // when Quorvant imports.
        if (tagged && !EqualsIgnoreCase(owner, service.GetServiceNameW())) {
            continue;
        }
        WString untagged;
        std::size_t start = 0;
        const WString& multi = value->mValue;
        // Walks the NUL-separated entries and stops at an empty one, which ends a multi-string, or
        // at the end of the text. From "A=1", "ServiceName=Quorvant", "B=2" it keeps "A=1" and
        // "B=2", each followed by one NUL; no further list terminator is added here.
        while (start < multi.size() && multi[start] != u'\0') {
            std::size_t end = multi.find(u'\0', start);
            // The last entry may lack its NUL. Its end is then the end of the text, and the step
            // to end + 1 finishes the loop.
            end = end == WString::npos ? multi.size() : end;
            const WStringView entry(multi.data() + start, end - start);
            // 12 is the length of "ServiceName=", so the comparison covers the tag's name and
            // equals sign whatever service follows.
            if (!(entry.size() >= 12 && EqualsIgnoreCase(entry.substr(0, 12), u"ServiceName="))) {
                untagged.append(entry);
                untagged.push_back(u'\0');
            }
            start = end + 1;
        }
        service.SetVolumeRegistryREG_MULTI_SZW(value->mName.c_str(), untagged);
    }
}

// ---- the single values ----

enum Destination {
    // Each constant selects one setter family in StoreDword, and some of them one in StoreString.
    // A new constant needs a case there, or its values are not stored.
    eDestination_NonRefreshable,
    eDestination_Refreshable,
    eDestination_PrintNonRefreshable,
    eDestination_PrintRefreshable,
    eDestination_DebugRefreshable,
    eDestination_DebugNonRefreshable,
};

// One DWORD setting to carry over. It keeps its name; only the key it lives in changes.
struct CopiedDword {
    Destination mDestination;
    const char* mName;
};

// The list decides what is migrated: a 3.x DWORD without a row stays behind, and a row whose value
// is absent from the 3.x key writes nothing. The order of rows has no effect, as each is read and
// stored by itself.
const CopiedDword kCopiedDwords[] = {
    {eDestination_NonRefreshable, "SupportFileIDs"},
    {eDestination_NonRefreshable, "SupportDesktopDatabase"},
    {eDestination_NonRefreshable, "SupportNetworkReshares"},
    {eDestination_NonRefreshable, "SupportInternationalMappings"},
    {eDestination_NonRefreshable, "SupportAFP3"},
    {eDestination_NonRefreshable, "ClientDisconnectTime"},
    {eDestination_NonRefreshable, "ClientDisconnectAtShutdownTime"},
    {eDestination_NonRefreshable, "TickleTime"},
    {eDestination_NonRefreshable, "MaxOutstandingTickles"},
    {eDestination_NonRefreshable, "LookupUnspecifiedDomain"},
    {eDestination_NonRefreshable, "OldChangePasswordBehavior"},
    {eDestination_NonRefreshable, "GatherPerformanceData"},
    {eDestination_NonRefreshable, "LogMemorySettingsNotOptimized"},
    {eDestination_NonRefreshable, "UseMacStylePermissions"},
    {eDestination_NonRefreshable, "ShowInaccessibleFolders"},
    {eDestination_NonRefreshable, "ShowInaccessibleFiles"},
    {eDestination_NonRefreshable, "TCP_NODELAY"},
    {eDestination_NonRefreshable, "TCP_SO_RCVBUF"},
    {eDestination_NonRefreshable, "TCP_SO_SNDBUF"},
    {eDestination_NonRefreshable, "NotificationBuffer"},
    {eDestination_NonRefreshable, "CreatePrecomposedMacRoman"},
    {eDestination_NonRefreshable, "RespondsToTickles"},
    {eDestination_Refreshable, "HideInaccessibleVolumes"},
    {eDestination_Refreshable, "ServerOptions"},
    {eDestination_Refreshable, "AllowClearTextLogin"},
    {eDestination_Refreshable, "AllowEncryptedLogin"},
    {eDestination_Refreshable, "SupportAppleTalk"},
    {eDestination_Refreshable, "SupportCatSearch"},
    {eDestination_Refreshable, "SupportCopyFile"},
    {eDestination_Refreshable, "IgnoreMacSetPermissions"},
    {eDestination_Refreshable, "SupportRemoteAdmin"},
    {eDestination_Refreshable, "SendPasswordExpirationWarnings"},
    {eDestination_Refreshable, "PasswordExpirationWarningThreshold"},
    {eDestination_Refreshable, "AFPTCPPort"},
    {eDestination_Refreshable, "MaxSessions"},
    {eDestination_Refreshable, "SupportSLP"},
    {eDestination_Refreshable, "SupportRendezvous"},
    {eDestination_Refreshable, "AllowKerberosLogin"},
    {eDestination_Refreshable, "LogPasswords"},
    {eDestination_Refreshable, "UseProfileHomeDirectory"},
    {eDestination_Refreshable, "UseUserNameAsHomeDirectory"},
    {eDestination_Refreshable, "SleepTimeout"},
    {eDestination_PrintNonRefreshable, "DelayJobProcessing"},
    {eDestination_PrintRefreshable, "IPPrintConfigPort"},
    {eDestination_PrintRefreshable, "IPPrintLPRPort"},
    {eDestination_PrintRefreshable, "SupportAppleTalkPrinting"},
    {eDestination_PrintRefreshable, "LogPrintJobProcessing"},
    {eDestination_PrintRefreshable, "PrintServerSupportSLP"},
    {eDestination_PrintRefreshable, "PrintServerSupportRendezvous"},
    {eDestination_PrintRefreshable, "PersistentMappedNetworkFolderPrintQueues"},
    {eDestination_DebugRefreshable, "DebugLogLimit"},
    {eDestination_DebugRefreshable, "CriticalSectionMonitorLogFrequencyInMilliseconds"},
    {eDestination_DebugNonRefreshable, "RenameLogAtStartup"},
};

struct CopiedString {
    Destination mDestination;
    const char* mName;
};

// Rows may use only the three destinations that StoreString handles: NonRefreshable, Refreshable
// and PrintRefreshable.
const CopiedString kCopiedStrings[] = {
    {eDestination_NonRefreshable, "AFP3Version"},
    {eDestination_NonRefreshable, "AFPServerServiceName"},
    {eDestination_Refreshable, "ServerName"},
    {eDestination_Refreshable, "LoginMsg"},
    {eDestination_Refreshable, "SLPScope"},
    {eDestination_Refreshable, "SLPHost"},
    {eDestination_PrintRefreshable, "SLPScope_Print"},
    {eDestination_PrintRefreshable, "PrintAccountingLogFormat"},
    {eDestination_PrintRefreshable, "IPPrintLogFormat"},
};

// There is no default case, so a compiler that checks switches over enums can point out a constant
// that was forgotten.
void StoreDword(const std::string& service, Destination destination, const char* name, DWORD value) {
    switch (destination) {
    case eDestination_NonRefreshable: SetNonRefreshableRegistryREG_DWORD(service, name, value); break;
    case eDestination_Refreshable: SetRefreshableRegistryREG_DWORD(service, name, value); break;
    case eDestination_PrintNonRefreshable: SetPrintNonRefreshableRegistryREG_DWORD(service, name, value); break;
    case eDestination_PrintRefreshable: SetPrintRefreshableRegistryREG_DWORD(service, name, value); break;
    case eDestination_DebugRefreshable: SetDebugRefreshableRegistryREG_DWORD(service, name, value); break;
    case eDestination_DebugNonRefreshable: SetDebugNonRefreshableRegistryREG_DWORD(service, name, value); break;
    }
}

void StoreString(const std::string& service, Destination destination, const char* name, const std::string& value) {
    switch (destination) {
    case eDestination_NonRefreshable: SetNonRefreshableRegistryREG_SZ(service, name, value); break;
    case eDestination_Refreshable: SetRefreshableRegistryREG_SZ(service, name, value); break;
    case eDestination_PrintRefreshable: SetPrintRefreshableRegistryREG_SZ(service, name, value); break;
    // Reached when a string row names a destination without a string setter here: the assertion
    // reports it and the value is not written.
    default: ASSERT_LOG(0); break;
    }
}

// Reads each setting from the 3.x key and writes it only if the read succeeds, so a value that was
// never set there does not replace anything with a zero or an empty string.
void CopySingleValues(ServiceQVNService& service) {
    const std::string& name = service.GetServiceName();
    for (const CopiedDword& value : kCopiedDwords) {
        DWORD data = 0;
        if (GetThreeOhParametersRegistryREG_DWORD(value.mName, &data)) {
            StoreDword(name, value.mDestination, value.mName, data);
        }
    }
    for (const CopiedString& value : kCopiedStrings) {
        std::string data;
        if (GetThreeOhParametersRegistryREG_SZ(value.mName, &data)) {
            StoreString(name, value.mDestination, value.mName, data);
        }
    }
    // These two are read and written as UTF-16 and so cannot go through the narrow table above.
    // Both belong to the refreshable print settings.
    for (const char16_t* wide : {u"TemporaryFilesPath", u"PrintAccountingLogFilePath"}) {
        WString data;
        if (GetThreeOhParametersRegistryREG_SZW(wide, &data)) {
            SetPrintRefreshableRegistryREG_SZW(name, wide, data);
        }
    }
    std::string addresses;
    // The name changes on the way: the 3.x "IPAddresses" list becomes "IPAddress".
    if (GetThreeOhParametersRegistryREG_MULTI_SZ("IPAddresses", &addresses, nullptr)) {
        SetNonRefreshableRegistryREG_MULTI_SZ(name, "IPAddress", addresses);
    }
    // The 3.x log was named by its file; now the folder is the setting.
    // A location without a folder part gives no folder.
    WString location;
    if (GetThreeOhParametersRegistryREG_SZW(u"DebugLogLocation", &location)) {
        // Accepts either kind of slash. "C:\Logs\qv.txt" is stored as "C:\Logs", without the
        // separator, while a bare "qv.txt" leaves DebugLogFolder unset.
        const std::size_t separator = location.find_last_of(u"\\/");
        if (separator != WString::npos) {
            SetDebugNonRefreshableRegistryREG_SZW(name, u"DebugLogFolder", location.substr(0, separator));
        }
    }
}

// "ServerName" -> "ServerNameW" (and the login message) where only the
// narrow value exists.
void WidenNarrowValue(ServiceQVNService& service, const char* narrowName, const char16_t* wideName) {
    std::string narrow;
    WString wide;
    // Gives up when the narrow value is missing or empty, or when a wide one can be read. An
    // existing wide value is thus never overwritten, and running this at each start has no effect
    // after the first conversion.
    if (!service.GetRefreshableRegistryREG_SZ(narrowName, &narrow) || narrow.empty() ||
        service.GetRefreshableRegistryREG_SZW(wideName, &wide)) {
        return;
    }
    WString converted = Utf8ToUtf16(narrow);
    if (converted.empty()) {
        QVLOG(CindralServices, Warn, "Failed to convert key %d to %d with value %d\n", 0, 0, 0);
        return;
    }
    // The limit counts UTF-16 units, not characters; a character outside the basic plane takes two
    // of them.
    if (converted.size() > 512) {
        converted.resize(512);
    }
    service.SetRefreshableRegistryREG_SZW(wideName, converted);
}

}  // namespace

// Returns the folder with its trailing slash, so a file name can be appended directly:
// "/opt/quorvant/quorvant" gives "/opt/quorvant/". An unknown path, or one without a slash, raises
// the assertion and gives an empty string.
std::string GetExecutableFolder() {
    const std::string path = GetExecutablePath();
    const std::size_t numCharsInPathName = path.size();
    if (numCharsInPathName == 0) {
        ASSERT_LOG(numCharsInPathName > 0);
        return {};
    }
    const std::size_t last_slash = path.rfind('/');
    if (last_slash == std::string::npos) {
        ASSERT_LOG(last_slash != 0);
        return {};
    }
    return path.substr(0, last_slash + 1);
}

// Writes the table only when its key does not exist yet. A table that is present is left as it is,
// even if entries were removed from it, so deleted defaults do not come back at the next start.
void CreateDefaultTypeCreatorTable(ServiceQVNService& service) {
    std::string path;
    if (!GetTypeCreatorRegistryKeyPath(service.GetServiceName(), &path) || KeyExists(path)) {
        return;
    }
    for (std::size_t i = 0; i < kDefaultTypeCreatorRecordCount; ++i) {
        const DefaultTypeCreatorRecord& record = kDefaultTypeCreatorRecords[i];
        const std::string data = BuildTypeCreatorValue(Code(record.mType), Code(record.mCreator), record.mComment);
        // A multi-string ends with two NULs, one for the last entry and one for the list. The data
        // must bring the first as its own last character; the second is the terminator that
        // std::string keeps behind its contents, at data.size().
        const char* findNull = data.c_str() + data.size();  // the terminator is the final NUL
        // clang-format off
        ASSERT_LOG(( *findNull == 0 ) && ( *( findNull - 1 ) == 0 ));
        // clang-format on
        service.SetTypeCreatorRegistryREG_MULTI_SZ(FormatTypeCreatorEntryNumber(record.mId).c_str(), data);
    }
}

// Follows the same rule as the type/creator table and is built from the same records. Each
// extension's value is made from the record's mId, the number under which the other table files
// that record, so the two have to keep the same numbering.
void CreateDefaultExtensionTable(ServiceQVNService& service) {
    std::string path;
    if (!GetExtensionsRegistryKeyPath(service.GetServiceName(), &path) || KeyExists(path)) {
        return;
    }
    for (std::size_t i = 0; i < kDefaultTypeCreatorRecordCount; ++i) {
        const DefaultTypeCreatorRecord& record = kDefaultTypeCreatorRecords[i];
        std::istringstream extensions(record.mExtensions);
        std::string extension;
        const std::string data = BuildExtensionValue(record.mId);
        // mExtensions is a list separated by white space: "doc dot" yields two values with the
        // same data, and a blank list yields none. An extension listed by two records is written
        // twice, the later record last.
        while (extensions >> extension) {
            service.SetExtensionsRegistryREG_MULTI_SZ(extension.c_str(), data);
        }
    }
}

// Decides once, from the state before anything is written, whether the service still needs its
// first settings. They come from the 3.x key where the service may take them, otherwise from the
// default tables. The small corrections at the end run in every case, including for a service
// configured long ago.
void DealWithThreeOhRegistryAtInstallationAndStartup(ServiceQVNService& service, bool atInstall) {
    std::string parameters;
    const bool migrated =
        GetParametersRegistryKeyPath(service.GetServiceName(), &parameters) && HasConfiguration(parameters);
    if (!migrated) {
        if (KeyExists(LegacyPath(nullptr))) {
            // At installation any service may take over the 3.x settings; at a later start only
            // the default one may. A service that may not still gets the default tables below.
            const bool migrate = atInstall || service.IsDefaultCindralService();
            GetExecutableFolder();  // the copies need no temporary files here
            // The conditions are tested left to right, so the service's own key is created only
            // once there is a legacy table to copy into it. That matters because
            // CreateDefaultTypeCreatorTable does nothing if the key already exists.
            if (!migrate || !KeyExists(LegacyPath("Type_Creators")) ||
                !CopyLegacyTable("Type_Creators", service.CreateTypeCreatorRegistryKey())) {
                CreateDefaultTypeCreatorTable(service);
            }
            // Handled apart from the type/creator table: one can be copied from 3.x while the
            // other gets the defaults, depending on which legacy sub-keys exist.
            if (!migrate || !KeyExists(LegacyPath("Extensions")) ||
                !CopyLegacyTable("Extensions", service.CreateExtensionsRegistryKey())) {
                CreateDefaultExtensionTable(service);
            }
            // This test is separate from migrate, so volumes and print queues can be taken over
            // even when the single values are not. ImportLegacyVolumes then narrows it further by
            // the service's name.
            if (!service.IsNonDefaultCindralService()) {
                ImportLegacyVolumes(service);
                if (KeyExists(LegacyPath("PrintQueues"))) {
                    // The result is not used, as there is no default print queue table to fall
                    // back on; a failure is only logged.
                    CopyLegacyTable("PrintQueues", service.CreatePrintQueuesRegistryKey());
                }
            }
            if (migrate) {
                CopySingleValues(service);
            }
        } else {
            CreateDefaultTypeCreatorTable(service);
            CreateDefaultExtensionTable(service);
        }
    }
    // Has to follow CopySingleValues, which may just have written the narrow ServerName and
    // LoginMsg from the 3.x key; run earlier, these calls would miss them until the next start.
    WidenNarrowValue(service, "ServerName", u"ServerNameW");
    WidenNarrowValue(service, "LoginMsg", u"LoginMsgW");
    DWORD port = 0;
    // Seeds the discovery port from the print configuration port, but only while the discovery
    // port has no value of its own. It also comes after the migration because IPPrintConfigPort is
    // one of the values copied there.
    if (!service.GetHTTPDiscoverySettingsRegistryREG_DWORD("HTTPDiscoveryServerPort", &port) &&
        service.GetPrintRefreshableRegistryREG_DWORD("IPPrintConfigPort", &port)) {
        service.SetHTTPDiscoverySettingsRegistryREG_DWORD("HTTPDiscoveryServerPort", port);
    }
}

// Replaces three outdated type codes in the stored table, looking them up by entry number. An
// entry is touched only if it still has the old code, so entries that were edited or removed are
// skipped, and a second run finds nothing to do.
void FixTypeCreatorEntries(ServiceQVNService& service) {
    static const struct {
        const char* mId;
        const char* mOldType;
        const char* mNewType;
    } kCorrections[] = {{"34", "WDBN", "W8BN"}, {"153", "XLS ", "XLS8"}, {"98", "SLD3", "SLD8"}};
    for (const auto& correction : kCorrections) {
        std::string data;
        if (!service.GetTypeCreatorRegistryREG_MULTI_SZ(correction.mId, &data, nullptr)) {
            continue;
        }
        const std::string oldEntry = std::string("TYPE=") + correction.mOldType;
        // The search text includes the "TYPE=" prefix, so the same four letters elsewhere in the
        // entry, for instance in a comment, do not match. The blank in "XLS " counts too: an entry
        // already corrected to "TYPE=XLS8" is not found again.
        const std::size_t at = data.find(oldEntry);
        if (at == std::string::npos) {
            continue;
        }
        std::string corrected = data;
        // Skips the five characters of "TYPE=" and overwrites the four of the code, so "TYPE=WDBN"
        // becomes "TYPE=W8BN" and the rest of the entry keeps its place. New codes must therefore
        // be exactly four characters long.
        corrected.replace(at + 5, 4, correction.mNewType);
        service.SetTypeCreatorRegistryREG_MULTI_SZ(correction.mId, corrected);
        // The uncorrected entry is kept under a new number. Numbers are drawn only for entries
        // really changed: if 34 is already right and 153 is not, the old 153 is the one that gets
        // 10000 on the first run.
        const std::string keptId = std::to_string(sNextTypeCreatorId++);
        service.SetTypeCreatorRegistryREG_MULTI_SZ(keptId.c_str(), data);
    }
}
