// The registry key layout of a service, and opening and creating its keys.
//
// Every setting of a service lives below the key
// SYSTEM\CurrentControlSet\Services\<service name> (relative to
// HKEY_LOCAL_MACHINE): the Parameters4 key with
// its Refreshable, NonRefreshable, Debug..., Spotlight\..., Print... and
// list sub-keys, and the QVNTID, QVNSecurity and Performance keys beside
// it. A few keys lie outside that tree: the event-log source, the legacy
// 3.0 Parameters key (always of the service named Quorvant), the system's
// code-page key and the setup key.
//
// Reads never create a key: an open that fails answers null after one INFO
// line (category CindralServices). Writes create the key with every missing
// parent: a create that fails answers null after an ERROR line and an
// assertion line. Nothing here throws.
//
// Service names become key names, so a name that is empty, holds a
// backslash, slash or control character, or is too long for the event
// source's key name (IsValidServiceName) is refused: the path builders
// answer false and the opens and creates null, after an ERROR line. Paths
// are built into strings of any length.
//
// The registry lock serialises the registry calls of this process. It is
// taken only around the platform calls: nothing is logged while it is held,
// so that a thread holding the log lock (a settings report) may read the
// registry.
#pragma once

#include "platform/registry.h"
#include "platform/sync.h"
#include "platform/win_errors.h"

#include <string>

// The longest service name: the event source "Quorvant (<name>)" must fit
// the registry's 255-character key names.
constexpr std::size_t kMaxServiceNameLength = 244;

CRITICAL_SECTION& GetRegistryLock();

// True when `name` can name a service; otherwise false with `problem` set.
bool IsValidServiceName(const std::string& name, std::string* problem);

// Fixed paths.
extern const char* const kServicesRegistryPrefix;      // "SYSTEM\CurrentControlSet\Services\"
extern const char* const kEventLogApplicationKeyPath;  // "...\Services\EventLog\Application\"
extern const char* const kThreeOhParametersKeyPath;    // "...\Services\Quorvant\Parameters"
extern const char* const kNLSCodePageKeyPath;          // "SYSTEM\CurrentControlSet\Control\Nls\CodePage"
extern const char* const kSoftwareLocationKeyPath;     // "Software\Tarnwell, Inc.\Quorvant\5.0\"

// Path builders: the full path (relative to HKEY_LOCAL_MACHINE) of a key
// of `service`; false for a refused service name.
bool GetServicesRegistryKeyPath(const std::string& service, std::string* path);
bool GetParametersRegistryKeyPath(const std::string& service, std::string* path);
bool GetRefreshableRegistryKeyPath(const std::string& service, std::string* path);
bool GetNonRefreshableRegistryKeyPath(const std::string& service, std::string* path);
bool GetDebugRefreshableRegistryKeyPath(const std::string& service, std::string* path);
bool GetDebugNonRefreshableRegistryKeyPath(const std::string& service, std::string* path);
bool GetDebugLoggingRegistryKeyPath(const std::string& service, std::string* path);
bool GetSpotlightRefreshableRegistryKeyPath(const std::string& service, std::string* path);
bool GetSpotlightNonRefreshableRegistryKeyPath(const std::string& service, std::string* path);
bool GetPrintRefreshableRegistryKeyPath(const std::string& service, std::string* path);
bool GetPrintNonRefreshableRegistryKeyPath(const std::string& service, std::string* path);
bool GetVolumesRegistryKeyPath(const std::string& service, std::string* path);
bool GetPrintQueuesRegistryKeyPath(const std::string& service, std::string* path);
bool GetExtensionsRegistryKeyPath(const std::string& service, std::string* path);
bool GetTypeCreatorRegistryKeyPath(const std::string& service, std::string* path);
bool GetChangeJournalRegistryKeyPath(const std::string& service, std::string* path);
bool GetFilenamePolicyRegistryKeyPath(const std::string& service, std::string* path);
bool GetDirectoryServicesRegistryKeyPath(const std::string& service, std::string* path);
bool GetDFSTargetsRegistryKeyPath(const std::string& service, std::string* path);
bool GetHTTPDiscoverySettingsRegistryKeyPath(const std::string& service, std::string* path);
bool GetQVNTIDRegistryKeyPath(const std::string& service, std::string* path);
bool GetQVNSecurityRegistryKeyPath(const std::string& service, std::string* path);
bool GetPerformanceRegistryKeyPath(const std::string& service, std::string* path);
// The event-log source key (`eventSource` appended to the Application key).
bool GetServiceEventLogRegistryKeyPath(const std::string& eventSource, std::string* path);
void GetThreeOhParametersRegistryKeyPath(std::string* path);

// Opens for query. Null when the key cannot be opened (one INFO line). A
// `root` stands in for HKEY_LOCAL_MACHINE (null: the local machine) and is
// never closed here. The caller owns the handle it gets.
HKEY GetServicesRegistryKey(const std::string& service);
HKEY GetParametersRegistryKey(const std::string& service);
HKEY GetRefreshableRegistryKey(const std::string& service, HKEY root = nullptr);
HKEY GetNonRefreshableRegistryKey(const std::string& service);
HKEY GetDebugRefreshableRegistryKey(const std::string& service);
HKEY GetDebugNonRefreshableRegistryKey(const std::string& service);
HKEY GetDebugLoggingRegistryKey(const std::string& service);
HKEY GetSpotlightRefreshableRegistryKey(const std::string& service);
HKEY GetPrintRefreshableRegistryKey(const std::string& service, HKEY root = nullptr);
HKEY GetPrintNonRefreshableRegistryKey(const std::string& service, HKEY root = nullptr);
HKEY GetVolumesRegistryKey(const std::string& service);
HKEY GetExtensionsRegistryKey(const std::string& service);
HKEY GetTypeCreatorRegistryKey(const std::string& service);
HKEY GetChangeJournalRegistryKey(const std::string& service);
HKEY GetFilenamePolicyRegistryKey(const std::string& service);
HKEY GetDirectoryServicesRegistryKey(const std::string& service);
HKEY GetDFSTargetsRegistryKey(const std::string& service);
HKEY GetHTTPDiscoverySettingsRegistryKey(const std::string& service);
HKEY GetQVNTIDRegistryKey(const std::string& service);
HKEY GetQVNSecurityRegistryKey(const std::string& service);
HKEY GetPerformanceRegistryKey(const std::string& service);
HKEY GetServiceEventLogRegistryKey(const std::string& eventSource, HKEY root = nullptr);
HKEY GetEventLogRegistryKey();
HKEY GetThreeOhParametersRegistryKey();
HKEY GetThreeOhVolumesRegistryKey();
HKEY GetThreeOhPrintQueuesRegistryKey();
HKEY GetThreeOhExtensionsRegistryKey();
HKEY GetThreeOhTypeCreatorRegistryKey();
HKEY GetNLSCodePageKey(HKEY root = nullptr);
HKEY GetSoftwareLocationRegistryKey(HKEY root = nullptr);

// Creates `path` with every missing parent (or opens it) under `root` (null:
// HKEY_LOCAL_MACHINE) with full access; `*key` is the handle or null.
// Answers the platform status (ERROR_SUCCESS when `*key` is set).
LONG CreateRegistryKey(const std::string& path, HKEY* key, HKEY root = nullptr);

// Create-or-open of each writable key; null after an ERROR line.
HKEY CreateRefreshableRegistryKey(const std::string& service);
HKEY CreateNonRefreshableRegistryKey(const std::string& service);
HKEY CreateDebugRefreshableRegistryKey(const std::string& service);
HKEY CreateDebugNonRefreshableRegistryKey(const std::string& service);
HKEY CreateDebugLoggingRegistryKey(const std::string& service);
HKEY CreateSpotlightRefreshableRegistryKey(const std::string& service);
HKEY CreatePrintRefreshableRegistryKey(const std::string& service);
HKEY CreatePrintNonRefreshableRegistryKey(const std::string& service);
HKEY CreateVolumesRegistryKey(const std::string& service);
HKEY CreatePrintQueuesRegistryKey(const std::string& service);
HKEY CreateExtensionsRegistryKey(const std::string& service);
HKEY CreateTypeCreatorRegistryKey(const std::string& service);
HKEY CreateChangeJournalRegistryKey(const std::string& service);
HKEY CreateFilenamePolicyRegistryKey(const std::string& service);
HKEY CreateDirectoryServicesRegistryKey(const std::string& service);
HKEY CreateDFSTargetsRegistryKey(const std::string& service);
HKEY CreateHTTPDiscoverySettingsRegistryKey(const std::string& service);
HKEY CreateQVNTIDRegistryKey(const std::string& service);
HKEY CreatePerformanceRegistryKey(const std::string& service);
HKEY CreateServiceEventLogRegistryKey(const std::string& eventSource);
HKEY CreateThreeOhVolumesRegistryKey();
HKEY CreateSoftwareLocationRegistryKey(HKEY root = nullptr);
// The security key. Its values (the reconnect keys) are protected by the
// store itself, which only the service account can read or write. A key
// that cannot be created is also reported in the event log.
HKEY CreateQVNSecurityRegistryKey(const std::string& service);

// Deletes the event-log source key; true on success.
bool DeleteServiceEventLogRegistryKey(const std::string& eventSource);
