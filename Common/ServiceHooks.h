// What the service object asks of subsystems that are not part of Common/.
//
// The service-object family is shared with the administration and
// installer libraries, which cannot link the service's own subsystems
// (host services and cluster view, AFP server settings, print server,
// AppleTalk status, Bonjour, security). So the service object reaches them
// through this table of hooks, which the service executable installs at
// start-up. Each default stands for a subsystem that is not present in the
// process: it logs that at DEBUG (category CindralServices) and succeeds
// with the answer of a stand-alone host where the caller needs one.
#pragma once

#include "platform/text.h"
#include "platform/win_types.h"

#include <string>

// The Bonjour update that announces a changed file-server name.
constexpr DWORD kBonjourUpdate_FileServerChanged = 20;

class ServiceObjectHooks {
public:
    virtual ~ServiceObjectHooks() = default;

    // Host and cluster view.
    virtual bool IsClustered();                 // default: false
    virtual WString GetComputerName();          // default: this host's name
    virtual WString GetClusterNodeName();       // default: this host's name
    virtual WString GetVirtualServerName();     // default: empty
    // The cluster object takes the service's name (cluster nodes only).
    virtual void SetClusterServiceName(const std::string& serviceName);
    // Whether another product service of this host (several-services mode)
    // is neither stopped nor stopping; `freshView` asks for a new look at
    // the host rather than the view taken at start-up. Default: false.
    virtual bool IsOtherCindralServiceActive(const std::string& serviceName, bool freshView);

    // Lines and settings of other subsystems in a full settings refresh.
    virtual void LogWindowsVersionString();
    virtual void ReadServerSettings(bool updateNonRefreshableSettings);
    virtual void LoadPrintServerSettings(bool updateNonRefreshableSettings);
    virtual void LoadPrintLogFormat();

    // Announcing a changed server name.
    virtual void UpdateAppleTalkServerName();
    virtual void BonjourRegister(DWORD updateState);

    // Whether the service's own account has full control of a folder.
    // Default: true (nothing is reported without the security subsystem).
    virtual bool ServiceHasFullControlOnFolder(const WString& path);
};

// Installs the service's hooks; null restores the defaults. The object
// must outlive every use (the service installs one static object).
void SetServiceObjectHooks(ServiceObjectHooks* hooks);
ServiceObjectHooks& GetServiceObjectHooks();
