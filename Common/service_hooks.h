// What the service object asks of subsystems that are not part of Common/.
//
// The service-object family is shared with the administration and
// installer libraries, which cannot link the service's own subsystems
// (AFP server settings, print server, AppleTalk status, Bonjour). So the
// service object reaches them through this table of hooks, which the
// service executable installs at start-up. (The host's services, addresses
// and cluster view are built from Common/'s own code and are members of
// the service object.) Each default stands for a subsystem that is not
// present in the process: it logs that at DEBUG (category CindralServices).
#pragma once

#include "platform/seam.h"
#include "platform/text.h"
#include "platform/win_types.h"

#include <string>

// The Bonjour update that announces a changed file-server name.
constexpr DWORD kBonjourUpdate_FileServerChanged = 20;

class ServiceObjectHooks {
public:
    virtual ~ServiceObjectHooks() = default;

    // Lines and settings of other subsystems in a full settings refresh.
    virtual void LogWindowsVersionString();
    virtual void ReadServerSettings(bool updateNonRefreshableSettings);
    virtual void LoadPrintServerSettings(bool updateNonRefreshableSettings);
    virtual void LoadPrintLogFormat();

    // Announcing a changed server name.
    virtual void UpdateAppleTalkServerName();
    virtual void BonjourRegister(DWORD updateState);

    // Installed<ServiceObjectHooks> (platform/seam.h): the service's wiring
    // installs its hooks for the run; these stand for absent subsystems.
    static ServiceObjectHooks& Default();
};


