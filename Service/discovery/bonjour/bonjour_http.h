// The HTTP discovery service ("_http._tcp.,_printer") under the server
// name, and the shared host name "QuorvantServerList": an address record
// for one of the server's IPv4 addresses under which a second HTTP service
// of that name is advertised. Only one server on the network holds the
// host name; one that finds it taken withdraws its claim.
#pragma once

#include "Service/discovery/bonjour/bonjour_services.h"

#include <mutex>

// Registration states of an HTTP service.
enum HTTPServiceState : DWORD {
    eHTTPServiceState_Idle = 0,
    eHTTPServiceState_Requested = 1,
    eHTTPServiceState_Registered = 2,
    eHTTPServiceState_ReleaseRequested = 3,
};

class CBonjourHTTPPrinterService final : public BonjourService {
public:
    using BonjourService::BonjourService;
    void EventTypeRelease(MdnsRef ref, MdnsStatus status) override;
    void EventTypeRegistered(MdnsRef ref, MdnsStatus status) override;
    void EventTypeNameCollision(MdnsRef ref, MdnsStatus status) override;

    void RequestRelease();
    void ReleaseNow();
    void SetState(HTTPServiceState state);
    HTTPServiceState GetState();

private:
    std::mutex mLock;
    HTTPServiceState mState = eHTTPServiceState_Idle;  // guarded by mLock
};

class CBonjourHTTPPrinterServer;

class CBonjourHostRecord final : public BonjourService {
public:
    using BonjourService::BonjourService;
    void EventTypeRelease(MdnsRef ref, MdnsStatus status) override;
    void EventTypeRegistered(MdnsRef ref, MdnsStatus status) override;
    void EventTypeNameCollision(MdnsRef ref, MdnsStatus status) override;
    MdnsRef GetHostRecordRef() const { return mHostRef; }

    MdnsRef mHostRef = nullptr;
    bool mConfirmed = false;
    CBonjourHTTPPrinterService* mHTTPService = nullptr;  // lives in the registrar's list
};

class CBonjourHTTPPrinterServer final : public BonjourServices {
public:
    void Register(BonjourUpdateState state) override;
    void RegisterService(BonjourService* service) override;
    void Deregister(BonjourUpdateState state) override;
    void LogBonjourRegistration(std::string* text, const std::string& name, const std::string& type,
                                const std::string& txt) override;

    WORD GetHTTPServerPort();
    CBonjourHTTPPrinterService* CreateHTTPService(const std::string& name, WORD port, const char* host);
    CBonjourHostRecord* CreateHostRecord(const std::string& name);
    CBonjourHTTPPrinterService* OnHostRecordRegistered(CBonjourHostRecord* record);
    static bool ShouldRegisterHTTPService(bool printRunning, bool printSupports, bool fileRunning, bool fileSupports);
    static void HostRegistrationCallback(void* context, MdnsRef ref, MdnsStatus status);
    CBonjourHostRecord* GetHostRecord() const { return mHostRecord.get(); }

private:
    std::unique_ptr<CBonjourHostRecord> mHostRecord;
};

// "QuorvantServerList": the shared host name and its service's name.
extern const char* const kBonjourServerListName;
