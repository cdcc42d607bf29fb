// The Time Machine volume services that the Bonjour registrar advertises,
// as far as the service host needs them: each service's registration name
// and the registrar's ordered list of its services, in which the registrar
// looks for a volume's service before it registers one.
//
// The registrar names a volume's service "<server name>'s <volume name>"
// (UTF-8) and extends the name after a name collision. A service made for
// a volume also keeps that volume's name, and the look-up finds it by that
// name, also after a collision renamed it; a service that keeps no volume
// name is found when its registration name is exactly the one the volume's
// would be. Either way a volume named "Backup" never finds the service of
// a volume named "Old Backup".
//
// The Bonjour subsystem builds its registrar on these classes: it creates
// the services, registers and releases them; nothing here talks to the
// responder.
//
// BonjourTMServices is what the volumes ask of the registrar: advertise a
// Time Machine volume (update state 18) or withdraw it (19). The volume is
// named as it keeps its name (UTF-16). The default stands for a process
// without the registrar and only logs that it is not present.
#pragma once

#include "Service/foundation/services/neighbour_services.h"
#include "platform/seam.h"
#include "platform/text.h"
#include "platform/win_types.h"

#include <list>
#include <memory>
#include <string>

class CBonjourTMService {
public:
    explicit CBonjourTMService(std::string registrationName, WString volumeName = {})
        : mRegistrationName(std::move(registrationName)), mVolumeName(std::move(volumeName)) {}
    virtual ~CBonjourTMService() = default;

    const std::string& GetRegistrationName() const { return mRegistrationName; }
    void SetRegistrationName(std::string name) { mRegistrationName = std::move(name); }
    const WString& GetVolumeName() const { return mVolumeName; }

private:
    std::string mRegistrationName;  // UTF-8, as registered
    WString mVolumeName;            // the volume advertised; empty when not known
};

class CBonjourTMFileServer {
public:
    // `serverName` (UTF-8) is the server's name the services are named after.
    explicit CBonjourTMFileServer(std::string serverName) : mServerName(std::move(serverName)) {}
    virtual ~CBonjourTMFileServer() = default;

    // "<server name>'s <volume name>" for a volume's UTF-8 name.
    std::string MakeRegistrationName(const std::string& volumeName) const;

    // The service of the volume named `volumeName` (UTF-16, as the volume
    // keeps it): the first in the list that keeps that volume name, or
    // keeps none and whose registration name is exactly the one
    // MakeRegistrationName gives. Null when there is none. The
    // service stays owned by the registrar; the list is not changed.
    CBonjourTMService* FindServiceForVolume(const WString& volumeName) const;

    // Appends a service to the end of the list, which owns it.
    CBonjourTMService* AddService(std::unique_ptr<CBonjourTMService> service);

protected:
    std::string mServerName;
    std::list<std::unique_ptr<CBonjourTMService>> mBonjourServiceList;
};

class BonjourTMServices {
public:
    virtual ~BonjourTMServices() = default;
    // What stands for the registrar while none is installed.
    static BonjourTMServices& Default();
    // Advertises the volume's Time Machine service (state 18).
    virtual void Bonjour_Register(DWORD updateState, const WString& volumeName);
    // Withdraws it (state 19).
    virtual void Bonjour_Deregister(DWORD updateState, const WString& volumeName);
};
