// The service object proper: the most derived class of the service-object
// chain. One global instance lives in the service executable (built by
// static construction, which opens the start-up log); every subsystem reads
// the service's identity and settings through it.
//
// Settings are never cached here: every getter reads the registry when it
// is called (the settings reader and the debug and Spotlight levels keep
// the values other subsystems read without asking). A getter writes the
// value into the caller's variable; where a rule says "stored", a missing
// value is answered with its default and the default is written back.
// Unless said otherwise a getter returns true when the value was present
// in the registry; the "flag" getters return the flag itself. Write
// failures are logged by the registry utility and the default is answered
// all the same. Log lines go to category CindralServices.
#pragma once

#include "Common/debug_log.h"
#include "Common/CindralRegistryUtility.h"
#include "Common/spotlight_qvn_service.h"
#include "Common/StRegValue.h"
#include "Common/startup_state.h"
#include "platform/net_interfaces.h"

#include <optional>
#include <memory>
#include <vector>

class DebugLog;
struct CindralServiceRecord;
class ServiceCluster;
class ServiceQVNService;

// The process's service object (null while none exists).
extern ServiceQVNService* gServiceQVNService;

class ServiceQVNService : public SpotlightNonRefreshableQVNService {
public:
    // Creates the process's DebugLog (which opens the start-up log) and
    // registers the report that follows a log wrap.
    ServiceQVNService();
    ~ServiceQVNService() override;

    // Creates the cluster object (a ServiceCluster, which opens the local
    // cluster) and takes mClustered from it.
    void CreateCluster() override;

    // ---- host services, addresses and the cluster view (service_host_addresses.cpp) ----
    // Each list accessor and flag reader needs the CindralInfo: without one
    // it writes the assertion line "mCindralInfo != 0", leaves its output
    // unchanged and answers false. A flag of a service that has no record
    // (its image path does not run the product) reads false.
    ServiceCluster* GetServiceClusterObject() const;
    // Finds the product services on this host and the host's addresses
    // (retrying for up to 20 s while no interface has one).
    void CreateCindralInfo();
    // Whether the host has an IPv4 address (the service cannot start without).
    bool HasHostIPv4Addresses() const;
    void GetServiceIPAddresses(std::vector<DWORD>* addresses) const;
    void GetServiceIPv6Addresses(std::vector<SocketAddressIPv6>* addresses) const;
    // The addresses handed to the listeners; `withLoopback` appends the
    // loopback addresses (the HTTP server asks for them).
    void GetServiceIPAgnosticAddresses(std::vector<SocketAddressRecord>* addresses, bool withLoopback) const;
    void SetServiceIPAgnosticAddresses(const std::vector<SocketAddressRecord>& addresses);
    void GetHostIPAddresses(std::vector<DWORD>* addresses) const;
    // The service's IPv4 list becomes the host's (the special service
    // "Quorvant" alone on its host listens everywhere).
    void SetServiceIPAddressesToHost();
    bool IsProductService() const;
    bool IsCindralService() const;
    bool IsDefaultCindralService() const;
    bool IsNonDefaultCindralService() const;
    bool ImagePathFound() const;
    bool HasServiceNameParameter() const;
    bool ServiceNameParameterMatches() const;
    DWORD CountCindralServices() const;
    // The service's addresses checked against the host (an ERROR line and an
    // event for each refused one). True when one IPv4 or IPv6 address passed.
    bool ValidateServiceAddresses();
    // Stand-alone: true. On a cluster: the registry checkpoints of the
    // service's keys, the cluster view (ClusterInfo) with its snapshot in
    // the log, the virtual server name and the cluster group's addresses.
    // False when the service's resource is missing or a checkpoint or the
    // security key could not be made.
    bool SetUpCluster();
    void UpdateIPAddressesFromCluster();
    // On a cluster, whether the service was started outside the cluster
    // (its resource is on another node or not coming online); false
    // without a cluster view.
    bool IsClusterServiceBeingStartedThroughServicesControlPanel();
    // Frees the cluster view, the host list and the cluster object (at
    // shutdown, when FreeMemoryAtShutdown is set).
    void FreeHostObjects();

    // The full refresh: with log, under the log lock, a header, the
    // version banner and the host line, then every level's report, the AFP
    // server settings and the print settings; without log only the debug
    // levels and the print log format. Then the debug settings count as
    // read and the hang monitor is started (when it is switched on).
    void RefreshRegistry(bool log, bool refresh, bool updateNonRefreshable) override;
    // The early read of the three debug levels, before the service log opens.
    void ReadDebugSettings();
    bool AreSettingsLoaded() const { return mSettingsLoaded; }

    DWORD GetStartupState() const { return meStartupState.load(); }
    void SetStartupState(DWORD state) { meStartupState = state; }
    const char* GetStartupStateString() const { return ::GetStartupStateString(GetStartupState()); }

    // The registry store holds everything the service does: a store that
    // another account owns or can write is refused before the service
    // starts. False after an ERROR line, an error event and a message on
    // standard error that says what is wrong and how to fix it.
    bool VerifyRegistryStoreSecurity();

    // False unless the several-services mode is on; otherwise whether
    // another of the host's product services is neither stopped nor stopping.
    bool AreOtherCindralServicesRunning();

    const std::string& GetModulePath() const { return mModulePath; }
    const std::string& GetVersionBanner() const { return mVersionBanner; }
    const std::string& GetIPAddressesParam() const { return mIPAddressesParam; }
    void SetIPAddressesParam(const std::string& multi) { mIPAddressesParam = multi; }
    const std::string& GetPrintRefreshableKeyPath() const { return mPrintRefreshableKeyPath; }

    // ---- volume definitions and their legacy mirror (legacy_volumes.cpp) ----
    // A volume value is a multi-string (in memory: each entry followed by a
    // NUL) of "key=value" entries such as "Path=/srv/Shared". Volumes are
    // written and removed through these, so that the 3.0 Parameters\Volumes
    // key that other makers' applications read stays a mirror of them
    // (tagged "ServiceName=<service>" in the several-services mode). Each
    // returns the result of its last registry write.
    bool SetVolumeDefinition(const WString& volumeName, const WString& data, bool forceLegacy);
    bool RemoveVolumeDefinition(const WString& volumeName);
    // Rebuilds the mirror at start-up (atStart) or, for a non-default
    // service in the several-services mode, removes its entries (at exit
    // when ThreeOhVolumesPersistAtShutdown is 0). Runs only from Continue
    // to Quitting.
    void SyncLegacyVolumes(bool atStart);
    // Warns (log and event) when a legacy value of that name belongs to
    // another service or to none (several-services mode only).
    void CheckForDuplicateVolumeInThreeOhRegistry(const WString& volumeName, const WString& newData);

    // ---- key-bound accessors: the registry utility with this service's name ----
    HKEY GetParametersRegistryKey() { return ::GetParametersRegistryKey(mServiceName); }
    HKEY GetVolumesRegistryKey() { return ::GetVolumesRegistryKey(mServiceName); }
    HKEY GetExtensionsRegistryKey() { return ::GetExtensionsRegistryKey(mServiceName); }
    HKEY GetTypeCreatorRegistryKey() { return ::GetTypeCreatorRegistryKey(mServiceName); }
    HKEY CreateExtensionsRegistryKey() { return ::CreateExtensionsRegistryKey(mServiceName); }
    HKEY CreateTypeCreatorRegistryKey() { return ::CreateTypeCreatorRegistryKey(mServiceName); }
    HKEY CreatePrintQueuesRegistryKey() { return ::CreatePrintQueuesRegistryKey(mServiceName); }
    HKEY CreateRefreshableRegistryKey() { return ::CreateRefreshableRegistryKey(mServiceName); }
    HKEY CreatePrintNonRefreshableRegistryKey() { return ::CreatePrintNonRefreshableRegistryKey(mServiceName); }
    bool GetParametersRegistryKeyPath(std::string* path) { return ::GetParametersRegistryKeyPath(mServiceName, path); }
    bool GetNonRefreshableRegistryKeyPath(std::string* path) {
        return ::GetNonRefreshableRegistryKeyPath(mServiceName, path);
    }
    bool GetDebugRefreshableRegistryKeyPath(std::string* path) {
        return ::GetDebugRefreshableRegistryKeyPath(mServiceName, path);
    }
    bool GetDebugNonRefreshableRegistryKeyPath(std::string* path) {
        return ::GetDebugNonRefreshableRegistryKeyPath(mServiceName, path);
    }
    bool GetSpotlightRefreshableRegistryKeyPath(std::string* path) {
        return ::GetSpotlightRefreshableRegistryKeyPath(mServiceName, path);
    }
    bool GetSpotlightNonRefreshableRegistryKeyPath(std::string* path) {
        return ::GetSpotlightNonRefreshableRegistryKeyPath(mServiceName, path);
    }
    bool GetDebugLoggingRegistryKeyPath(std::string* path) {
        return ::GetDebugLoggingRegistryKeyPath(mServiceName, path);
    }
    bool GetPrintQueuesRegistryKeyPath(std::string* path) { return ::GetPrintQueuesRegistryKeyPath(mServiceName, path); }
    bool GetRefreshableRegistryREG_DWORD(const char* name, DWORD* value, HKEY root = nullptr) {
        return ::GetRefreshableRegistryREG_DWORD(mServiceName, name, value, root);
    }
    bool GetNonRefreshableRegistryREG_DWORD(const char* name, DWORD* value) {
        return ::GetNonRefreshableRegistryREG_DWORD(mServiceName, name, value);
    }
    bool GetPrintRefreshableRegistryREG_DWORD(const char* name, DWORD* value) {
        return ::GetPrintRefreshableRegistryREG_DWORD(mServiceName, name, value);
    }
    bool GetDebugRefreshableRegistryREG_DWORD(const char* name, DWORD* value) {
        return ::GetDebugRefreshableRegistryREG_DWORD(mServiceName, name, value);
    }
    bool GetDebugNonRefreshableRegistryREG_DWORD(const char* name, DWORD* value) {
        return ::GetDebugNonRefreshableRegistryREG_DWORD(mServiceName, name, value);
    }
    bool GetSpotlightRefreshableRegistryREG_DWORD(const char* name, DWORD* value) {
        return ::GetSpotlightRefreshableRegistryREG_DWORD(mServiceName, name, value);
    }
    bool GetHTTPDiscoverySettingsRegistryREG_DWORD(const char* name, DWORD* value) {
        return ::GetHTTPDiscoverySettingsRegistryREG_DWORD(mServiceName, name, value);
    }
    bool GetDFSTargetsRegistryREG_DWORD(const char* name, DWORD* value) {
        return ::GetDFSTargetsRegistryREG_DWORD(mServiceName, name, value);
    }
    bool SetRefreshableRegistryREG_DWORD(const char* name, DWORD value) {
        return ::SetRefreshableRegistryREG_DWORD(mServiceName, name, value);
    }
    bool SetNonRefreshableRegistryREG_DWORD(const char* name, DWORD value) {
        return ::SetNonRefreshableRegistryREG_DWORD(mServiceName, name, value);
    }
    bool SetPrintRefreshableRegistryREG_DWORD(const char* name, DWORD value) {
        return ::SetPrintRefreshableRegistryREG_DWORD(mServiceName, name, value);
    }
    bool SetPrintNonRefreshableRegistryREG_DWORD(const char* name, DWORD value) {
        return ::SetPrintNonRefreshableRegistryREG_DWORD(mServiceName, name, value);
    }
    bool SetDebugRefreshableRegistryREG_DWORD(const char* name, DWORD value) {
        return ::SetDebugRefreshableRegistryREG_DWORD(mServiceName, name, value);
    }
    bool SetDebugNonRefreshableRegistryREG_DWORD(const char* name, DWORD value) {
        return ::SetDebugNonRefreshableRegistryREG_DWORD(mServiceName, name, value);
    }
    bool SetSpotlightRefreshableRegistryREG_DWORD(const char* name, DWORD value) {
        return ::SetSpotlightRefreshableRegistryREG_DWORD(mServiceName, name, value);
    }
    bool SetHTTPDiscoverySettingsRegistryREG_DWORD(const char* name, DWORD value) {
        return ::SetHTTPDiscoverySettingsRegistryREG_DWORD(mServiceName, name, value);
    }
    bool SetDFSTargetsRegistryREG_DWORD(const char* name, DWORD value) {
        return ::SetDFSTargetsRegistryREG_DWORD(mServiceName, name, value);
    }
    bool SetServiceEventLogRegistryREG_DWORD(const char* name, DWORD value) {
        return ::SetServiceEventLogRegistryREG_DWORD(mEventSourceName, name, value);
    }
    bool GetRefreshableRegistryREG_SZ(const char* name, std::string* value) {
        return ::GetRefreshableRegistryREG_SZ(mServiceName, name, value);
    }
    bool GetRefreshableRegistryREG_SZW(const char16_t* name, WString* value) {
        return ::GetRefreshableRegistryREG_SZW(mServiceName, name, value);
    }
    bool GetDebugRefreshableRegistryREG_SZ(const char* name, std::string* value) {
        return ::GetDebugRefreshableRegistryREG_SZ(mServiceName, name, value);
    }
    bool GetDebugNonRefreshableRegistryREG_SZW(const char16_t* name, WString* value) {
        return ::GetDebugNonRefreshableRegistryREG_SZW(mServiceName, name, value);
    }
    bool GetDebugLoggingRegistryREG_SZ(const char* name, std::string* value) {
        return ::GetDebugLoggingRegistryREG_SZ(mServiceName, name, value);
    }
    bool GetDirectoryServicesRegistryREG_SZ(const char* name, std::string* value) {
        return ::GetDirectoryServicesRegistryREG_SZ(mServiceName, name, value);
    }
    bool GetServicesRegistryREG_SZ(const char* name, std::string* value) {
        return ::GetServicesRegistryREG_SZ(mServiceName, name, value);
    }
    bool SetRefreshableRegistryREG_SZ(const char* name, const std::string& value) {
        return ::SetRefreshableRegistryREG_SZ(mServiceName, name, value);
    }
    bool SetRefreshableRegistryREG_SZW(const char16_t* name, const WString& value) {
        return ::SetRefreshableRegistryREG_SZW(mServiceName, name, value);
    }
    bool SetNonRefreshableRegistryREG_SZ(const char* name, const std::string& value) {
        return ::SetNonRefreshableRegistryREG_SZ(mServiceName, name, value);
    }
    bool SetDebugRefreshableRegistryREG_SZ(const char* name, const std::string& value) {
        return ::SetDebugRefreshableRegistryREG_SZ(mServiceName, name, value);
    }
    bool SetDebugNonRefreshableRegistryREG_SZW(const char16_t* name, const WString& value) {
        return ::SetDebugNonRefreshableRegistryREG_SZW(mServiceName, name, value);
    }
    bool SetPrintRefreshableRegistryREG_SZ(const char* name, const std::string& value) {
        return ::SetPrintRefreshableRegistryREG_SZ(mServiceName, name, value);
    }
    bool SetPrintRefreshableRegistryREG_SZW(const char16_t* name, const WString& value) {
        return ::SetPrintRefreshableRegistryREG_SZW(mServiceName, name, value);
    }
    bool SetDebugLoggingRegistryREG_SZ(const char* name, const std::string& value) {
        return ::SetDebugLoggingRegistryREG_SZ(mServiceName, name, value);
    }
    bool GetNonRefreshableRegistryREG_MULTI_SZ(const char* name, std::string* value, std::vector<std::string>* list) {
        return ::GetNonRefreshableRegistryREG_MULTI_SZ(mServiceName, name, value, list);
    }
    bool GetTypeCreatorRegistryREG_MULTI_SZ(const char* name, std::string* value, std::vector<std::string>* list) {
        return ::GetTypeCreatorRegistryREG_MULTI_SZ(mServiceName, name, value, list);
    }
    bool GetPrintQueuesRegistryREG_MULTI_SZW(const char16_t* name, WString* value, std::vector<WString>* list) {
        return ::GetPrintQueuesRegistryREG_MULTI_SZW(mServiceName, name, value, list);
    }
    bool SetNonRefreshableRegistryREG_MULTI_SZ(const char* name, const std::string& multi) {
        return ::SetNonRefreshableRegistryREG_MULTI_SZ(mServiceName, name, multi);
    }
    bool SetExtensionsRegistryREG_MULTI_SZ(const char* name, const std::string& multi) {
        return ::SetExtensionsRegistryREG_MULTI_SZ(mServiceName, name, multi);
    }
    bool SetTypeCreatorRegistryREG_MULTI_SZ(const char* name, const std::string& multi) {
        return ::SetTypeCreatorRegistryREG_MULTI_SZ(mServiceName, name, multi);
    }
    bool SetVolumeRegistryREG_MULTI_SZW(const char16_t* name, const WString& multi) {
        return ::SetVolumeRegistryREG_MULTI_SZW(mServiceName, name, multi);
    }
    bool SetPrintQueuesRegistryREG_MULTI_SZW(const char16_t* name, const WString& multi) {
        return ::SetPrintQueuesRegistryREG_MULTI_SZW(mServiceName, name, multi);
    }
    DWORD GetDirectoryServicesRegistryREG_BINARY(const char* name, BYTE* buffer, DWORD capacity) {
        return ::GetDirectoryServicesRegistryREG_BINARY(mServiceName, name, buffer, capacity);
    }

    // The named settings. A getter whose comment names no default answers
    // the one of Common/setting_defaults.h, where the settings that others
    // also keep have theirs.

    // ---- Refreshable ----
    bool GetUseSecureSearch(DWORD* value);            // flag, default 1
    bool GetSupportACLs(DWORD* value);                // flag
    bool GetDFSSyncInterval(DWORD* value);            // seconds
    bool GetDFSUpServerRecheckInterval(DWORD* value); // seconds
    bool GetDFSDownServerRecheckInterval(DWORD* value);  // seconds
    bool GetServerHostsDFSTargets(DWORD* value);      // only exactly 1 means on
    bool GetIdMapDebug(DWORD* value);                 // default 0
    void ResetIdMapDebug();                           // writes 0
    bool GetEventLogOnWrap(DWORD* value);             // flag, default 1
    bool GetEventLogOnSparse(DWORD* value);           // flag, default 0
    bool GetAutoReindexingThreshold(DWORD* value);    // percent, default 80, kept within 20..95
    bool GetWriteFlushThreshold(DWORD* value);        // bytes, stored
    // Seconds; missing or 0: the default, stored.
    bool GetVolumePermissionMonitorTimeInterval(DWORD* value);
    bool GetServerIgnoresReadOnlyFolders(DWORD* value);  // flag, stored
    bool GetServerDoesFirewallChecking(DWORD* value = nullptr);     // returns the flag; stored
    bool GetServerConvertsShorcutsToLinks(DWORD* value = nullptr);  // returns the flag; stored
    // The folders of the search indexes and of the DFS volumes. On a
    // cluster: false, the output unchanged (DEBUG line). Missing: the
    // default (under the state folder) is stored and answered, false.
    bool GetGlobalSearchIndexPath(WString* path);
    void SetGlobalSearchIndexPath(const WString& path);
    bool GetGlobalDFSVolumesPath(WString* path);
    void SetGlobalDFSVolumesPath(const WString& path);
    bool GetDefaultGlobalDFSVolumesPath(WString* path);
    // Each entry cut at its first backslash, blanks removed, the result
    // written back; `multi` gets the joined multi-string, `list` its entries.
    // Missing: nothing written, outputs unchanged, false.
    bool GetDefaultDomainName(WString* multi, std::vector<WString>* list);
    // Moves PruningInterval, SleepTimeout, UseProfileHomeDirectory and
    // UseUserNameAsHomeDirectory from NonRefreshable to Refreshable where
    // only NonRefreshable has them.
    void MoveNonRefreshableValuesToRefreshable();

    // ---- NonRefreshable ----
    bool GetSupportUNIXPermissions(DWORD* value);         // flag
    bool GetChangeJournalReaderThreads(DWORD* value);     // default 2, kept within 2..5
    bool GetIPv6Strict(DWORD* value);                     // 10, 20 or 30; otherwise the default, stored
    bool GetIPv6Enabled(DWORD* value);                    // flag, stored
    bool GetThreadPoolDefaultStackSize(DWORD* value);     // KB, stored
    bool GetThreadPoolInitialNumberThreads(DWORD* value); // stored
    bool GetThreadPoolMaxNumberThreads(DWORD* value);     // stored
    bool GetCreateCrashDumps(DWORD* value = nullptr);     // returns the flag; default 1, stored
    bool GetStartFileServerAtStartup(DWORD* value = nullptr);   // returns the flag; default 1, stored
    bool SetStartFileServerAtStartup(bool start);
    bool GetStartPrintServerAtStartup(DWORD* value = nullptr);  // returns the flag; default 1, stored
    bool SetStartPrintServerAtStartup(bool start);

    // ---- PrintRefreshable / PrintNonRefreshable ----
    // Missing: the system's Mac code page ("MACCP" of the code-page key),
    // else 10000; stored.
    bool GetPostscriptCodePage(DWORD* value);
    bool GetPrintThreadPoolDefaultStackSize(DWORD* value);      // KB, stored
    bool GetPrintThreadPoolInitialNumberThreads(DWORD* value);  // stored
    bool GetPrintThreadPoolMaxNumberThreads(DWORD* value);      // stored
    bool GetSupportPrintAccounting(DWORD* value);               // no default

    // ---- Refreshable\FilenamePolicy (all stored) ----
    bool GetFilenamePolicyGloballyEnabled(DWORD* value);        // flag, default 0
    bool SetFilenamePolicyGloballyEnabled(bool enabled);
    bool GetFilenamePolicyAppliesToAllVolumes(DWORD* value);    // flag, default 0
    bool SetFilenamePolicyAppliesToAllVolumes(bool applies);
    // 0 or at least 31; 1 to 30 is logged at WARN and replaced by the
    // default 0xFFFFFFE1.
    bool GetFilenamePolicyMaxLength(DWORD* value);
    bool SetFilenamePolicyMaxLength(DWORD value);
    bool GetFilenamePolicyRestrictNonDisplayable(DWORD* value); // flag, default 0
    bool SetFilenamePolicyRestrictNonDisplayable(bool restrict);
    bool GetFilenamePolicyUserMessageFrequency(DWORD* value);   // seconds, default 5
    bool SetFilenamePolicyUserMessageFrequency(DWORD seconds);
    bool GetFilenamePolicyEventLogMessageFrequency(DWORD* value);  // seconds, default 600
    bool SetFilenamePolicyEventLogMessageFrequency(DWORD seconds);
    bool GetFilenamePolicyRejectPolicyFailures(DWORD* value = nullptr);  // returns the flag; default 1
    bool SetFilenamePolicyRejectPolicyFailures(bool reject);
    bool GetFilenamePolicyIllegalCharacters(WString* value);    // default empty
    bool SetFilenamePolicyIllegalCharacters(const WString& value);
    bool GetFilenamePolicyErrorMessage(WString* value);         // default empty
    // The font whose characters count as displayable (default "Tahoma";
    // the system's font matching may stand in a similar font).
    bool GetFilenamePolicyDisplayFont(WString* value);
    bool SetFilenamePolicyDisplayFont(const WString& value);
    bool SetFilenamePolicyErrorMessage(const WString& value);
    bool GetFilenamePolicyIllegalExtensions(std::vector<WString>* extensions);  // default empty list
    bool SetFilenamePolicyIllegalExtensions(const std::vector<WString>& extensions);
    // The list joined with commas ("exe,bat"); empty for an empty list.
    void GetFilenamePolicyIllegalExtensionsText(WString* text);

    // ---- Refreshable\DirectoryServices (no defaults) ----
    // The binary values: bytes read into the buffer (256 bytes suffice), 0 when missing.
    DWORD GetDSParm1(BYTE* buffer, DWORD capacity);
    DWORD GetDSParm2(BYTE* buffer, DWORD capacity);
    DWORD GetDSParm3(BYTE* buffer, DWORD capacity);
    bool SetDSParm1(const BYTE* data, DWORD size);
    bool SetDSParm2(const BYTE* data, DWORD size);
    bool SetDSParm3(const BYTE* data, DWORD size);
    bool GetAlternateSearchOU(std::string* value);
    bool SetAlternateSearchOU(const std::string& value);
    bool GetDirectoryServicesPort(std::string* value);  // the value "Port"
    bool SetDirectoryServicesPort(const std::string& value);

    // ---- QVNTID (defaults never stored) ----
    bool GetLastPruneTime(UINT64* value);  // file time, default 0
    bool SetLastPruneTime(UINT64 value);
    bool GetFastPrune(DWORD* value);
    bool SetFastPrune(DWORD value);
    bool GetFreeMemoryAtShutdown(DWORD* value);
    bool GetNodeTableCrash(DWORD* value);
    bool GetAskedAboutMigratingSFMShares(DWORD* value);
    bool SetAskedAboutMigratingSFMShares();  // writes 1
    bool GetAskedAboutMigratingSMBShares(DWORD* value);
    bool SetAskedAboutMigratingSMBShares();
    bool GetAskedAboutReplicatingWindowsPrintQueues(DWORD* value);
    bool SetAskedAboutReplicatingWindowsPrintQueues();
    bool GetAskedAboutEnablingPrintSupprot(DWORD* value);
    bool SetAskedAboutEnablingPrintSupprot();

    // ---- QVNSecurity: the reconnect credential keys ----
    DWORD GetReconnectServerData(BYTE* buffer, DWORD capacity);  // bytes read, 0 when missing
    bool SetReconnectServerData(const BYTE* data, DWORD size);
    DWORD GetPreviousReconnectServerData(BYTE* buffer, DWORD capacity);
    bool SetPreviousReconnectServerData(const BYTE* data, DWORD size);
    bool GetReconnectServerDataCreationTime(UINT64* value);
    bool SetReconnectServerDataCreationTime(UINT64 value);

    // ---- Performance ----
    bool GetPerformanceVersion(WString* value);  // the value "Version"
    bool SetPerformanceVersion(const WString& value);
    bool GetDisablePerformanceCounters();        // true only when present and non-zero

    // ---- ChangeJournal: per drive (value named by the drive's path) ----
    UINT64 GetChangeJournalNextUSN(const WString& drive);  // 0 when missing
    bool SetChangeJournalNextUSN(const WString& drive, UINT64 usn);
    UINT64 GetChangeJournalID(const WString& drive);       // the value "<drive>#"; 0 when missing
    bool SetChangeJournalID(const WString& drive, UINT64 id);

    // ---- Refreshable\HTTPDiscovery ----
    bool GetHTTPDiscoveryPrintOption(DWORD* value = nullptr);  // returns the flag; default 1, stored
    bool SetHTTPDiscoveryPrintOption(bool on);
    bool GetHTTPDiscoveryFileOption(DWORD* value = nullptr);   // returns the flag; default 1, stored
    bool SetHTTPDiscoveryFileOption(bool on);
    bool GetHTTPDiscoveryServerPort(DWORD* value);             // default 8081, stored
    bool SetHTTPDiscoveryServerPort(DWORD port);
    bool GetHTTPDiscoveryServerResolvesIPAddresses(DWORD* value = nullptr);  // returns the flag; default 1, stored
    bool GetHTTPDiscoveryMasterHostName(WString* value);       // default kDefaultHTTPDiscoveryMasterHostName, stored
    bool SetHTTPDiscoveryMasterHostName(const WString& value);
    bool GetHTTPDiscoveryServerZone(WString* value);           // default empty, stored
    bool SetHTTPDiscoveryServerZone(const WString& value);
    bool GetHTTPDiscoveryServerDescription(WString* value);    // default empty, stored
    bool SetHTTPDiscoveryServerDescription(const WString& value);
    // The stored folder when not empty; otherwise the program's folder
    // followed by "HTML Files" (and an empty value is written, so that the
    // default follows the program).
    void GetHTTPDiscoverySettingsDocumentRoot(WString* root);
    // Missing: the five built-in entries, stored.
    void GetHTTPDiscoveryExtraContentTypes(std::vector<WString>* types);

    static constexpr const char16_t* kDefaultHTTPDiscoveryMasterHostName = u"qvntmaster";

private:
    const CindralServiceRecord* OwnRecord() const;
    // The data with this service's "ServiceName=" entry when it is a
    // Cindral service, else as it is.
    WString TagVolumeDefinition(const WString& data) const;

    // The settings report that follows a log wrap (logs, rereads nothing).
    class WrapReport final : public DebugLogSettingsReporter {
    public:
        explicit WrapReport(ServiceQVNService& service) : mService(service) {}
        void ReportSettings() override;

    private:
        ServiceQVNService& mService;
    };

    std::string mModulePath;
    std::string mVersionBanner;
    std::string mIPAddressesParam;
    std::atomic<DWORD> meStartupState{eStartupState_Uninitialized};
    std::atomic<bool> mSettingsLoaded{false};
    static DebugLog* sDebugLog;
    WrapReport mWrapReport{*this};
    std::optional<StInstalled<DebugLogSettingsReporter>> mWrapReportInstalled;
};

// FileVersion followed by PrivateBuild of this program.
std::string GetProgramFileVersion();
