// What the service host's settings code asks of the server's other
// subsystems: the identity map and item security, the volumes, the AFP
// file server and its AppleTalk responder, the print queues, the HTTP and
// Bonjour services, the administration pipe and the Kerberos principal and
// directory service connection point.
//
// Each subsystem installs its implementation when it starts (null restores
// the default). A default stands for a subsystem that is not in this
// process: it logs that at DEBUG (category AfpUtil) and answers what a
// server without that subsystem would: file services not running, nothing
// to refresh, an item whose security could not be written.
#pragma once

#include "platform/text.h"
#include "platform/win_types.h"

#include <string>

// An open file or folder of the file layer, as the security layer takes it.
using SecurityItemHandle = void*;

class SecurityServices {
public:
    virtual ~SecurityServices() = default;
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
    // Queues a start or stop of the command recorder after NPSEnabled.
    virtual void RefreshNPSAsync();
};

// Which offline-job timers the print queues reset.
constexpr DWORD kPrintQueueTimers_AutoDelete = 0;
constexpr DWORD kPrintQueueTimers_AutoRetry = 1;

class PrintServices {
public:
    virtual ~PrintServices() = default;
    virtual void ResetAutoDeleteTimersOnAllQueues(DWORD which);
};

// Bonjour updates posted for the file service.
constexpr DWORD eBonjourUpdate_BonjourFileEnable = 11;
constexpr DWORD eBonjourUpdate_BonjourFileDisable = 12;

class DiscoveryServices {
public:
    virtual ~DiscoveryServices() = default;
    // Queues a refresh of the embedded HTTP server's settings.
    virtual void RefreshHTTPSettingsAsync();
    // The central Bonjour update, with no queue.
    virtual void BonjourRegister(DWORD updateState);
};

class AdminServices {
public:
    virtual ~AdminServices() = default;
    // Rebuilds the administration pipe's security after SupportRemoteAdmin
    // changed. Default: true (no pipe to rebuild).
    virtual bool RebuildPipeSecurity();
};

class KerberosServices {
public:
    virtual ~KerberosServices() = default;
    // The principal name the Kerberos library registers (empty when none).
    virtual std::string GetSPN();
    virtual void RegisterKerberosSPN();
    // 1 installs the directory service connection point, 0 removes it.
    // Default: false (no directory).
    virtual bool InstallOrRemoveSCP(DWORD mode);
};

void SetSecurityServices(SecurityServices* services);
SecurityServices& GetSecurityServices();
void SetVolumeServices(VolumeServices* services);
VolumeServices& GetVolumeServices();
void SetAFPServerServices(AFPServerServices* services);
AFPServerServices& GetAFPServerServices();
void SetPrintServices(PrintServices* services);
PrintServices& GetPrintServices();
void SetDiscoveryServices(DiscoveryServices* services);
DiscoveryServices& GetDiscoveryServices();
void SetAdminServices(AdminServices* services);
AdminServices& GetAdminServices();
void SetKerberosServices(KerberosServices* services);
KerberosServices& GetKerberosServices();
