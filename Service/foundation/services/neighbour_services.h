// What the service host's settings code asks of the server's other
// subsystems: the identity map and item security, the volumes, the AFP
// file server and its AppleTalk responder, the print queues, the HTTP and
// Bonjour services, the administration pipe and the Kerberos principal and
// directory service connection point.
//
// The server body starts and stops them through the same tables, in its
// fixed order.
//
// Each subsystem's implementation is installed the one way of platform/
// seam.h (StInstalled<VolumeServices> and the like, by the service's wiring
// and by tests) and found with Installed<VolumeServices>::Get(). The default
// stands for a subsystem that is not in this process: it logs that
// (category AfpUtil: at WARN when the server body starts the subsystem, so
// that the log says what this server does not do
// yet, otherwise at DEBUG) and answers what a server without that
// subsystem would: file services not running, nothing to refresh, an item
// whose security could not be written, a start that succeeded.
#pragma once

#include "platform/seam.h"
#include "platform/text.h"
#include "platform/win_types.h"

#include <string>
#include <vector>

// An open file or folder of the file layer, as the security layer takes it.
using SecurityItemHandle = void*;

class SecurityServices {
public:
    virtual ~SecurityServices() = default;
    // What stands for the subsystem while none is installed.
    static SecurityServices& Default();
    // ---- start and stop ----
    // Enables the service's privileges; false stops the start.
    virtual bool EnableSecurityPrivileges();
    // The domain controller name cache, made at start and dropped at stop.
    virtual void CreateDomainNameCache();
    virtual void DeleteDomainNameCache();
    // Obtains the guest token (reports its own failure).
    virtual void BuildAFPGuestToken();
    // False stops the start.
    virtual bool InitializeLSA();
    virtual bool InitializeAFPSecurity();
    // At the stop of the AFP services, and (with FreeMemoryAtShutdown)
    // the freeing of what the two initialisations kept.
    virtual void CleanupAFPSecurity();
    virtual void FreePrimaryDomainSID();
    virtual void FreeAFPSecurity();
    // The machine's account domain: its SID (binary) and name. Default:
    // false (no identity layer).
    virtual bool GetAccountDomain(std::vector<BYTE>* sid, WString* name);
    // Appends the names of the domains whose users may log in (UTF-8): the
    // account domain, the primary domain and every trusted domain. Default:
    // the account domain alone.
    virtual void GetDomainNames(std::vector<std::string>* names);
    // A SID's printable form for log lines.
    virtual std::string GetSIDDisplayString(const std::vector<BYTE>& sid);

    // ---- settings ----
    // Logs the identity map (log) and empties it (reset).
    virtual void DumpOrResetIdentityMap(bool reset, bool log);
    // Writes owner, group and AFP access rights to an item: as an AFP ACL
    // with UNIX-permission semantics, or as a plain owner, group and DACL.
    // Both read the three values back into their arguments; true when the
    // new security was written. Default: false, nothing written.
    virtual bool SetSecurityInfoByHandleUNIX(SecurityItemHandle item, DWORD* ownerID, DWORD* groupID,
                                             DWORD* accessRights, bool isDirectory, bool lastCmdWasSETACL);
    virtual bool SetSecurityInfoByHandleBasic(SecurityItemHandle item, DWORD* ownerID, DWORD* groupID,
                                              DWORD* accessRights);
};

class VolumeServices {
public:
    virtual ~VolumeServices() = default;
    // What stands for the subsystem while none is installed.
    static VolumeServices& Default();
    // Loads the volume list from the registry and brings the volumes on
    // line (true), and takes them off line again.
    virtual bool InitializeVolumes();
    virtual void ShutdownVolumes();
    // Queues a reload of every volume's file name policy.
    virtual void RefreshFilenamePoliciesAsync();
    // Has every online volume apply the current MaxNodeTableSize.
    virtual void ApplyMaxNodeTableSizeToVolumes();
};

// The file server's state codes.
constexpr DWORD kFileServerState_NotRunning = 0;
constexpr DWORD kFileServerState_Running = 1;

class AFPServerServices {
public:
    virtual ~AFPServerServices() = default;
    // What stands for the subsystem while none is installed.
    static AFPServerServices& Default();
    // ---- start and stop ----
    // Starts the AFP listener and what sessions need; false stops the start.
    virtual bool InitializeAFPServer();
    // Disconnects every session and stops the listener.
    virtual void ShutdownAFPServer();
    // The command recorder's output file.
    virtual void InitializeNPS(const std::string& path);
    virtual void ShutdownNPS();

    // The state code and the status text shown to the administrator.
    // Default: not running, empty text.
    virtual DWORD GetFileServerState(WString* text);
    virtual void SetFileServerState(DWORD state, const WString& text);
    // Start accepting AFP connections (first rereading every setting with
    // `refresh`) / stop accepting them (disconnecting every session with
    // `forcedDisconnect`).
    virtual void StartFileServer(bool refresh);
    virtual void StopFileServer(bool forcedDisconnect);
    // The AppleTalk status responder.
    virtual void StartAppleTalkResponder();
    virtual void ShutdownAppleTalkResponder();
    // Registers the responder's name again after the server name changed
    // (nothing while the responder does not run).
    virtual void UpdateAppleTalkServerName();
    // Queues a start or stop of the command recorder after NPSEnabled.
    virtual void RefreshNPSAsync();
};

// The print server's state codes.
constexpr DWORD kPrintServerState_NotRunning = 0;
constexpr DWORD kPrintServerState_Running = 1;

// Which offline-job timers the print queues reset.
constexpr DWORD kPrintQueueTimers_AutoDelete = 0;
constexpr DWORD kPrintQueueTimers_AutoRetry = 1;

class PrintServices {
public:
    virtual ~PrintServices() = default;
    // What stands for the subsystem while none is installed.
    static PrintServices& Default();
    // Print sessions, queues and the print support thread; false is only
    // logged by the server body.
    virtual bool InitializePrintSupport();
    virtual void ShutdownPrintSupport();
    virtual void ResetAutoDeleteTimersOnAllQueues(DWORD which);
    // Read and log the print server's settings / the print accounting log
    // format (parts of a full settings refresh).
    virtual void LoadPrintServerSettings(bool updateNonRefreshableSettings);
    virtual void LoadPrintLogFormat();
    // The state code (kPrintServerState_Running while the print services
    // run) and the status text shown to the administrator. Default: not
    // running, empty text.
    virtual DWORD GetPrintServerState(WString* text);
};

// Bonjour updates posted for the file service and the HTTP server.
constexpr DWORD eBonjourUpdate_BonjourFileEnable = 11;
constexpr DWORD eBonjourUpdate_BonjourFileDisable = 12;
constexpr DWORD eBonjourUpdate_StartHTTPServer = 14;
constexpr DWORD eBonjourUpdate_StopHTTPServer = 15;
constexpr DWORD eBonjourUpdate_BonjourHTTPEnable = 16;
constexpr DWORD eBonjourUpdate_BonjourHTTPDisable = 17;

class DiscoveryServices {
public:
    virtual ~DiscoveryServices() = default;
    // What stands for the subsystem while none is installed.
    static DiscoveryServices& Default();
    // ---- start and stop ----
    virtual void CreateDFSSupport();
    virtual void DestroyDFSSupport();
    // The mDNS library's one-time initialisation: 0 on success.
    virtual LONG InitializeBonjour();
    // The SLP responder; false is only logged.
    virtual bool StartSLP();
    virtual void StopSLP();
    // The embedded HTTP server: true when it runs / stopped cleanly.
    virtual bool StartHTTPServer();
    virtual bool StopHTTPServer();
    // Registers (or unregisters) the print configuration web application.
    virtual bool RegisterPrintConfigWebApp(bool registered);

    // Queues a refresh of the embedded HTTP server's settings.
    virtual void RefreshHTTPSettingsAsync();
    // The central Bonjour update, with no queue.
    virtual void BonjourRegister(DWORD updateState);
};

class AdminServices {
public:
    virtual ~AdminServices() = default;
    // What stands for the subsystem while none is installed.
    static AdminServices& Default();
    // The administration pipe server; false stops the start.
    virtual bool Initialize();
    virtual void Shutdown();
    // Rebuilds the administration pipe's security after SupportRemoteAdmin
    // changed. Default: true (no pipe to rebuild).
    virtual bool RebuildPipeSecurity();
};

class KerberosServices {
public:
    virtual ~KerberosServices() = default;
    // What stands for the subsystem while none is installed.
    static KerberosServices& Default();
    // The principal name the Kerberos library registers (empty when none).
    virtual std::string GetSPN();
    virtual void RegisterKerberosSPN();
    // 1 installs the directory service connection point, 0 removes it.
    // Default: false (no directory).
    virtual bool InstallOrRemoveSCP(DWORD mode);
};

// The fork layer of the catalog (open forks, their buffers and the write
// throttle).
class ForkServices {
public:
    virtual ~ForkServices() = default;
    // What stands for the subsystem while none is installed.
    static ForkServices& Default();
    virtual void InitializeForks();
    virtual void CleanupForks();
    // Rereads Threshold and WriteSleep (the service's parameter-change
    // control).
    virtual void ReloadWriteThrottleSettings();
};

// The Spotlight search server's back end.
class SpotlightServices {
public:
    virtual ~SpotlightServices() = default;
    // What stands for the subsystem while none is installed.
    static SpotlightServices& Default();
    // Returns the back end's type code (not looked at).
    virtual DWORD InitializeSpotlightSearchBackend();
    // Logs (and event-logs) whether the back end can answer searches.
    virtual void CheckSpotlightSearchBackend();
    virtual void ShutdownSpotlightSearchBackend();
    // Frees the Spotlight pools when FreeMemoryAtShutdown is on.
    virtual void FreeMemoryAtShutdown();
};

// The host checks that have their own subsystem parts: the firewall
// configuration and the Services for Macintosh conflict check.
class HostCheckServices {
public:
    virtual ~HostCheckServices() = default;
    // What stands for the subsystem while none is installed.
    static HostCheckServices& Default();
    // Whether the firewall blocks the port (protocol 1 UDP, 0 TCP).
    // Default: false, as on a host without a per-program firewall.
    virtual bool IsPortBlocked(DWORD port, DWORD protocol);
    // Starts the Services for Macintosh conflict check thread.
    virtual void StartServicesForMacintoshCheck();
};
