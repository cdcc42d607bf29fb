// The AFP server's settings as process-wide variables.
//
// Settings that one module alone reads are kept by that module, which the
// reader fills through its setter: ServerUsesSTLHashMap (Common/
// qvn_hash_map.h), ServerUsesDefaultTypeCreator (the type/creator map),
// SetEOFOnResize and RetryOpeningReparsePoints (the NT native layer),
// GatherPerformanceData (the statistics report) and ServerLogsPerformanceStats
// (the process counters of the debug log).
//
// Every variable starts with its built-in default when the program loads
// (written in the table below, or in Common/setting_defaults.h where the
// service object or another part also needs it); the settings reader
// (Service/host/server_settings_reader.h) overwrites them from the registry
// at start-up and on every registry refresh, and the setters of the
// administration server change single ones at run time.
// Every other subsystem reads them through the getters below, which never
// touch the registry unless they say so.
//
// Units are those of the getters: intervals marked "100 ns" are 64-bit
// counts of 100-nanosecond units (the unit of file times and the timing
// wheel), sizes are bytes, other times are in the unit named.
//
// There is no lock: a refresh may change a value between two reads on
// another thread, which is why each one is an atomic. Texts are kept
// behind a mutex and handed out as copies.
#pragma once

#include "Common/setting_defaults.h"
#include "Service/runtime/runtime_settings.h"
#include "platform/text.h"
#include "platform/win_types.h"

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

constexpr UINT64 k100nsPerSecond = 10000000ULL;
constexpr UINT64 k100nsPerMinute = 60 * k100nsPerSecond;
constexpr DWORD kDefaultAFPTCPPort = 548;
// Also what an out-of-range value read is replaced by.
constexpr DWORD kDefaultClientDisconnectAtShutdownSeconds = 35;
constexpr DWORD kMaxNodeTableSizeMB = 20;

// X(type, name, default) for every setting whose getter answers the
// variable as it is: Get<name>() returns it.
#define QVNT_PLAIN_SERVER_SETTINGS(X)                                            \
    X(DWORD, AFPTCPPort, kDefaultAFPTCPPort)                                     \
    X(bool, HideInaccessibleVolumes, false)                                      \
    X(bool, SupportCatSearch, true)                                              \
    X(bool, SupportFileIDs, true)                                                \
    X(bool, SupportDesktopDatabase, false)                                       \
    X(bool, IgnoreMacSetPermissions, false)                                      \
    X(bool, SupportCopyFile, true)                                               \
    X(bool, SupportNetworkReshares, false)                                       \
    X(bool, SupportInternationalMappings, true)                                  \
    X(bool, SupportAFP3, true)                                                   \
    X(bool, SupportAFP32, true)                                                  \
    X(UINT64, ClientDisconnectTime, 30 * k100nsPerSecond)                        \
    X(UINT64, ClientDisconnectAtShutdownTime, kDefaultClientDisconnectAtShutdownSeconds * k100nsPerSecond)              \
    X(UINT64, TickleTime, 30 * k100nsPerSecond)                                  \
    X(DWORD, MaxOutstandingTickles, 5)                                           \
    X(bool, SupportAppleTalk, true)                                              \
    X(bool, SupportSLP, true)                                                    \
    X(bool, SupportRendezvous, true)                                             \
    X(bool, CreateNetworkTrash, true)                                            \
    X(bool, SupportRemoteAdmin, true)                                            \
    X(bool, LookupUnspecifiedDomain, true)                                       \
    X(bool, OldChangePasswordBehavior, false)                                    \
    X(bool, LogMemorySettingsNotOptimized, true)                                 \
    X(bool, SendPasswordExpirationWarnings, false)                               \
    X(DWORD, PasswordExpirationWarningThreshold, 14 * 86400)   /* seconds */     \
    X(DWORD, PasswordExpirationReminderInterval, 0)            /* seconds */     \
    X(bool, UseMacStylePermissions, false)                                       \
    X(bool, ShowInaccessibleFolders, true)                                       \
    X(bool, ShowInaccessibleFiles, true)                                         \
    X(bool, TCP_NODELAY, true)                                                   \
    X(DWORD, TCP_SO_RCVBUF, 65536)                                               \
    X(DWORD, TCP_SO_SNDBUF, 65536)                                               \
    X(DWORD, NotificationBuffer, 256 * 1024)                                     \
    X(bool, CreatePrecomposedMacRoman, false)                                    \
    X(UINT64, SleepTimeout, 1440 * k100nsPerMinute)                              \
    X(bool, TimeoutIdleUsers, false)                                             \
    X(bool, UseSearchIndexing, true)                                             \
    X(DWORD, MaxSearchIndexSize, 20u << 20)                                      \
    X(bool, UseLazyIndexing, false)                                              \
    X(bool, UseAutoReindexing, true)                                             \
    X(bool, RespondsToTickles, false)                                            \
    X(bool, LogPasswords, false)                                                 \
    X(DWORD, MaxNodeTableSize, kMaxNodeTableSizeMB << 20)                        \
    X(DWORD, PruningInterval, 10080)                           /* minutes */     \
    X(bool, ServerUsesLowFragmentationHeap, true)                                \
    X(bool, ServerCompactHeapOnNodeTableResize, false)                           \
    X(DWORD, SlowAFPCommandLogFrequency, 3600)                 /* seconds */     \
    X(bool, SupportACLs, kDefaultSupportACLs != 0)                                                   \
    X(bool, IgnoreExchangeFileSecuritySwap, false)                               \
    X(DWORD, DFSSyncInterval, kDefaultDFSSyncInterval)     \
    X(DWORD, DFSUpServerRecheckInterval, kDefaultDFSUpServerRecheckInterval)     \
    X(DWORD, DFSDownServerRecheckInterval, kDefaultDFSDownServerRecheckInterval)     \
    X(bool, ServerHostsDFSTargets, kDefaultServerHostsDFSTargets == 1)                                        \
    X(DWORD, VolumePermissionMonitorTimeInterval, kDefaultVolumePermissionMonitorSeconds * 1000) /* ms */          \
    X(bool, ServerRevertsToSystemForAFPInfo, false)                              \
    X(bool, AllowNonIndexedSearches, true)                                       \
    X(DWORD, WriteFlushThreshold, kDefaultWriteFlushThreshold)                                             \
    X(bool, ServerTruncatesOS9Comments, false)                                   \
    X(bool, ServerIgnoresReadOnlyFolders, kDefaultServerIgnoresReadOnlyFolders != 0)                                  \
    X(bool, ServerSupportsReconnectUAM, true)                                    \
    X(DWORD, ReconnectTimeout, 5)                              /* minutes */     \
    X(bool, ServerTracksAllocatedNotificationBuffers, false)                     \
    X(bool, ServerSupportsAFP3Reconnect, true)                                   \
    X(UINT64, ReconnectServerKeyLifetime, 20160 * k100nsPerMinute)               \
    X(bool, ServerEmbedsPasswordInReconnectCredential, true)                     \
    X(bool, ServerEmbedsTicketInReconnectCredential, false)                      \
    X(DWORD, MaxDuplicateSessionsWaiting, 5)                                     \
    X(bool, ServerDisconnectsSessionsInGetSessionToken, true)                    \
    X(DWORD, ReconnectUAMExpirationInterval, 172800)           /* seconds */     \
    X(DWORD, AccessRightsExpirationInterval, 5 * 60000)        /* ms */          \
    X(DWORD, MappingFlushFrequency, kDefaultMappingFlushFrequency) /* ms */          \
    X(DWORD, MaxUnflushedIDs, kDefaultMaxUnflushedIDs)                                               \
    X(bool, ServerMigratesDotUnderscoreFiles, true)                              \
    X(bool, ServerDeletesMigratedDotUnderscoreFiles, false)                      \
    X(DWORD, ServerAutoDeleteOfflineJobsTime, 0)               /* seconds */     \
    X(DWORD, ServerAutoRetryJobsFrequency, 300)                /* seconds */     \
    X(DWORD, ServerLogsJobErrorFrequency, 3600)                /* seconds */     \
    X(DWORD, ServerNotificationTime, 10)                       /* seconds */     \
    X(DWORD, ForcedPasswordChangePeriod, 0)                    /* seconds */     \
    X(bool, ServerResetsPermissionsOnMove, false)                                \
    X(bool, ServerDisconnectsGhostedUsers, true)                                 \
    X(bool, ServerRemovesTemporaryItems, false)                                  \
    X(bool, ReturnMiscErrForFilenamePolicy, false)                               \
    X(bool, SupportSCP, true)                                                    \
    X(DWORD, MaxIORequestsPerSession, 25)                                        \
    /* A connection that has not logged in by then is closed (0: never).   */ \
    X(DWORD, LoginTimeout, 60)                                 /* seconds */     \
    /* Open connections one client address may hold (0: no limit); many    */ \
    /* Macs behind one NAT address share it.                               */ \
    X(DWORD, MaxConnectionsPerAddress, 1024)                                     \
    X(bool, ServerCreatesEmptyStreams, false)                                    \
    X(bool, FreeStaleEnumeration, false)                                         \
    X(bool, ServerConvertsShorcutsToLinks, kDefaultServerConvertsShorcutsToLinks != 0)                                 \
    X(bool, ServerAllowsLargeEABuffers, true)                                    \
    X(bool, ServerAllows8Dot3Names, false)                                       \
    X(bool, ServerChecksBadProfilePathForDFSTargets, true)                       \
    X(bool, NPSEnabled, false)                                                   \
    /* Kept here for the firewall check, which reads it at start-up.        */ \
    X(bool, ServerDoesFirewallChecking, kDefaultServerDoesFirewallChecking != 0)

// X(type, name, default) for the variables whose getters apply a rule.
#define QVNT_RULED_SERVER_SETTINGS(X)                                            \
    X(UINT64, IdleTimeoutOpenForks, 0)                                           \
    X(UINT64, IdleTimeoutNoOpenForks, 0)                                         \
    X(bool, SupportUNIXPermissions, kDefaultSupportUNIXPermissions != 0)                                       \
    X(bool, UNIXPermissionsDisabledByInvalidCredentials, false)                  \
    X(bool, ServerOpensExchangeFileHandlesByFullPath, true)

struct ServerSettings {
#define QVNT_DECLARE_SETTING(type, name, value) std::atomic<type> m##name{value};
    QVNT_PLAIN_SERVER_SETTINGS(QVNT_DECLARE_SETTING)
    QVNT_RULED_SERVER_SETTINGS(QVNT_DECLARE_SETTING)
#undef QVNT_DECLARE_SETTING
};

extern ServerSettings gServerSettings;

#define QVNT_DECLARE_GETTER(type, name, value) \
    inline type Get##name() { return gServerSettings.m##name.load(std::memory_order_relaxed); }
QVNT_PLAIN_SERVER_SETTINGS(QVNT_DECLARE_GETTER)
#undef QVNT_DECLARE_GETTER

// Restores every variable and text to its built-in default (tests, and a
// reader that starts over).
void ResetServerSettingsToDefaults();

// ---- getters with a rule of their own ----

// The highest port the start-up probe for a free AFP port tries.
inline DWORD GetAFPTCPPortSearchLimit() { return 1024; }
inline bool GetReadAFPInfoBeforeWrite() { return true; }
inline bool GetSupportAFP22() { return true; }
inline bool GetSupportUTF8ServerName() { return true; }
inline bool GetPerformanceCountersEnabled() { return true; }

inline DWORD GetMaxNodeTableSizeMB() { return GetMaxNodeTableSize() >> 20; }
// IdleTimeoutOpenForks when `openForks`, else IdleTimeoutNoOpenForks
// (100 ns; 0 = no time-out).
UINT64 GetIdleTimeout(bool openForks);
// 127 when OS 9 comments are truncated, else 199.
DWORD GetMaxCommentLength();
// Volumes report extended attributes exactly when AFP 3.2 is on.
bool GetSupportsExtendedAttributes();
// The effective UNIX-permissions flag: read at start-up, cleared when the
// directory-services credentials turn out invalid.
bool GetSupportUNIXPermissions();
bool GetUNIXPermissionsDisabledByInvalidCredentials();
// AFP 3.2 and the effective UNIX-permissions flag.
bool GetSupportUUIDsAndACLs();
// The registry's IPv6 value as it is now (false when missing or without a
// service object). The effective flag (cleared on a cluster of an older
// platform), IPv6Strict and the thread-pool sizes are the runtime's
// variables (Service/runtime/runtime_settings.h), which the reader assigns.
bool GetIPv6EnabledFromRegistry();
// Off on platforms before major version 6, else the setting.
bool GetServerOpensExchangeFileHandlesByFullPath();
// Read from the Refreshable key on every call (false when missing).
bool GetUseProfileHomeDirectory();
bool GetUseUserNameAsHomeDirectory();
// UseSecureSearch of the Refreshable key, read through the service object
// on every call (a catalog search takes it once per call): on when missing
// or without a service object.
bool GetUseSecureSearch();
// The hang monitor's log frequency (a debug setting); whether the monitor
// is on is GetUseCriticalSectionMonitor of Common/critical_section_monitor.h.
DWORD GetCriticalSectionMonitorLogFrequencyInMilliseconds();

// ---- texts ----

constexpr const char* kDefaultAFP3Version = "AFP3.1";
constexpr const char* kAFP32Version = "AFP3.2";
constexpr const char* kDefaultNPSOutputPath = "nps.out";

// The AFP 3.1 version string of the server status ("AFP3.1" unless the
// setting AFP3Version replaces it).
std::string GetAFP3Version();
void SetAFP3Version(const std::string& version);
std::string GetNPSOutputPath();
void SetNPSOutputPath(const std::string& path);
// The default domain names as a multi-string (empty when none).
WString GetDefaultDomainName();
void SetDefaultDomainName(const WString& multi);
// The Kerberos service principal name the AFP server advertises (empty
// until one is known; at most 255 bytes are kept).
std::string GetAFPServerServiceName();
void SetAFPServerServiceName(const std::string& name);

// ---- the scheduled suspension ----

// A suspension of the file server the administrator scheduled ahead of
// time. While one is pending that does not allow logins, new logins are
// refused (afpServerGoingDown); its announcement joins the server message
// clients are given. None is pending until one is scheduled, and a reset
// of the settings cancels it. Safe to use from any thread.
class ScheduledSuspend {
public:
    void Schedule(bool allowLogins, const WString& announcement);
    void Cancel();
    bool IsPending() const;
    bool AllowsLogins() const;
    // Pending and not allowing logins.
    bool RefusesLogins() const;
    // Appends the announcement of a pending suspension to `text`.
    void AppendAnnouncement(WString* text) const;

private:
    mutable std::mutex mMutex;
    bool mPending = false;
    bool mAllowLogins = true;
    WString mAnnouncement;
};
ScheduledSuspend& GetScheduledSuspend();

// ---- the debug log's process counters ----

// {display name, counter path} pairs, built on the first call from the
// NonRefreshable multi-string PerformanceCounters (entries "name,path";
// one without a comma is skipped with an INFO line), else the three
// built-in pairs; "<SERVICE_NAME>" in a path stands for the process.
using PerformanceCounterList = std::vector<std::pair<std::string, std::string>>;
const PerformanceCounterList& GetPerformanceCounters();
// Builds the list from a registry value as GetPerformanceCounters does.
PerformanceCounterList BuildPerformanceCounterList(bool valuePresent, const std::vector<std::string>& entries);

// ---- passwords in the log ----

// What a log line may say about a password: never the password itself.
// With LogPasswords on, that one was given and its length; otherwise a
// fixed "(not logged)".
std::string DescribePasswordForLog(std::size_t length);
