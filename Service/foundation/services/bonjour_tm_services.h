// The Time Machine volume services that the Bonjour registrar advertises,
// as far as the service host needs them: each service's registration name
// and the registrar's ordered list of its services, in which the registrar
// looks for a volume's service before it registers one.
//
// The registrar names a volume's service "<server name>'s <volume name>"
// (UTF-8) and extends the name after a name collision. The look-up matches
// that name exactly, so that a volume named "Backup" never finds the
// service of a volume named "Old Backup", and a service renamed after a
// collision is not found (the registrar then makes a new one).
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

#include "platform/seam.h"
#include "platform/text.h"
#include "platform/win_types.h"

#include <list>
#include <memory>
#include <string>

class CBonjourTMService {
public:
    explicit CBonjourTMService(std::string registrationName) : mRegistrationName(std::move(registrationName)) {}
    virtual ~CBonjourTMService() = default;

    const std::string& GetRegistrationName() const { return mRegistrationName; }
    void SetRegistrationName(std::string name) { mRegistrationName = std::move(name); }

private:
    std::string mRegistrationName;  // UTF-8, as registered
};

class CBonjourTMFileServer {
public:
    // `serverName` (UTF-8) is the server's name the services are named after.
    explicit CBonjourTMFileServer(std::string serverName) : mServerName(std::move(serverName)) {}
    virtual ~CBonjourTMFileServer() = default;

    // "<server name>'s <volume name>" for a volume's UTF-8 name.
    std::string MakeRegistrationName(const std::string& volumeName) const;

    // The service of the volume named `volumeName` (UTF-16, as the volume
    // keeps it): the first in the list whose registration name is exactly
    // the one MakeRegistrationName gives. Null when there is none. The
    // service stays owned by the registrar; the list is not changed.
    CBonjourTMService* FindServiceForVolume(const WString& volumeName) const;

    // Appends a service to the end of the list, which owns it.
    CBonjourTMService* AddService(std::unique_ptr<CBonjourTMService> service);

protected:
    std::string mServerName;
    std::list<std::unique_ptr<CBonjourTMService>> mBonjourServiceList;
};

// The Bonjour update states of one Time Machine volume.
constexpr DWORD eBonjourUpdate_AddTMVolume = 18;
constexpr DWORD eBonjourUpdate_RemoveTMVolume = 19;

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
