// The HTTP discovery registrar, its services and the host record.
#include "Service/discovery/bonjour/bonjour_http.h"

#include "Common/debug_out.h"
#include "Common/event_log.h"
#include "Common/log_entry_points.h"
#include "Service/discovery/bonjour/bonjour_facts.h"

#include <arpa/inet.h>

#include <cstring>

const char* const kBonjourServerListName = "QuorvantServerList";

namespace {

constexpr const char* kHTTPServiceType = "_http._tcp.,_printer";
constexpr WORD kDefaultHTTPDiscoveryPort = 8081;

}  // namespace

// ---- HTTP services ----

void CBonjourHTTPPrinterService::SetState(HTTPServiceState state) {
    std::lock_guard<std::mutex> lock(mLock);
    mState = state;
}

HTTPServiceState CBonjourHTTPPrinterService::GetState() {
    std::lock_guard<std::mutex> lock(mLock);
    return mState;
}

void CBonjourHTTPPrinterService::RequestRelease() {
    bool now = false;
    {
        std::lock_guard<std::mutex> lock(mLock);
        switch (mState) {
        case eHTTPServiceState_Requested: mState = eHTTPServiceState_ReleaseRequested; break;
        case eHTTPServiceState_Registered: now = true; break;
        case eHTTPServiceState_ReleaseRequested: ASSERT_LOG(mState != eHTTPServiceState_ReleaseRequested); break;
        case eHTTPServiceState_Idle: break;
        }
    }
    if (now) {
        ReleaseNow();
    }
}

void CBonjourHTTPPrinterService::ReleaseNow() {
    BonjourServices::ReleaseRegistration(&mRegistrationRef);
    SetState(eHTTPServiceState_Idle);
}

void CBonjourHTTPPrinterService::EventTypeRegistered(MdnsRef ref, MdnsStatus status) {
    ASSERT_LOG(status == kMdnsNoErr);
    bool releaseNow = false;
    {
        std::lock_guard<std::mutex> lock(mLock);
        if (mState == eHTTPServiceState_ReleaseRequested) {
            releaseNow = true;
        } else if (mState == eHTTPServiceState_Requested) {
            mState = eHTTPServiceState_Registered;
        } else if (mState == eHTTPServiceState_Registered) {
            return;  // made again in a restarted responder
        } else {
            ASSERT_LOG(mState == eHTTPServiceState_Requested);
            return;
        }
    }
    if (releaseNow) {
        ReleaseNow();
        return;
    }
    (void)ref;
    const std::string server = bonjour_facts::ServerNameUTF8();
    QVLOG(Bonjour, Info, "Server '%s' registered an HTTP service as '%s' on the Bonjour network\n", server.c_str(),
          mRegistrationName.c_str());
    AddMessageToEventLogA(EVENTLOG_INFORMATION_TYPE, "Server %s registered HTTP service '%s' on the Bonjour network.",
                          server.c_str(), mRegistrationName.c_str());
}

void CBonjourHTTPPrinterService::EventTypeNameCollision(MdnsRef, MdnsStatus) {
    const std::string server = bonjour_facts::ServerNameUTF8();
    QVLOG(Bonjour, Info, "Server %s failed to register HTTP service '%s', another server has registered with that name.\n",
          server.c_str(), mRegistrationName.c_str());
    // Not renamed: the name stays withdrawn until the next registration.
    BonjourServices::ReleaseRegistration(&mRegistrationRef, false);
    SetState(eHTTPServiceState_Idle);
}

void CBonjourHTTPPrinterService::EventTypeRelease(MdnsRef ref, MdnsStatus status) {
    BonjourService::EventTypeRelease(ref, status);
    const BonjourUpdateState last = mBonjourServices->GetLastDeregisterState();
    const bool announced = last <= eBonjourUpdate_BonjourPrintDisable ||
                           (last >= eBonjourUpdate_ShutdownPrintServer && last <= eBonjourUpdate_BonjourHTTPDisable) ||
                           last == eBonjourUpdate_RenameServer;
    if (announced && GetState() == eHTTPServiceState_Registered) {
        const std::string server = bonjour_facts::ServerNameUTF8();
        QVLOG(Bonjour, Info,
              "Server %s deregistered HTTP service '%s' on the Bonjour network, bonjourUpdateState = '%s'.\n",
              server.c_str(), mRegistrationName.c_str(), BonjourServices::GetBonjourUpdateStateString(last));
        AddMessageToEventLogA(EVENTLOG_INFORMATION_TYPE,
                              "Server %s deregistered HTTP service '%s' on the Bonjour network.", server.c_str(),
                              mRegistrationName.c_str());
    }
}

// ---- the host record ----

void CBonjourHostRecord::EventTypeRegistered(MdnsRef ref, MdnsStatus) {
    if (mHostRef != ref) {
        ASSERT_LOG(mHostRef == ref);
        return;
    }
    if (mConfirmed) {
        return;  // established again (the responder came back): its service is there
    }
    mConfirmed = true;
    const std::string server = bonjour_facts::ServerNameUTF8();
    QVLOG(Bonjour, Info, "Server '%s' registered '%s' as its host name on the Bonjour network\n", server.c_str(),
          mServiceName.c_str());
    mHTTPService = static_cast<CBonjourHTTPPrinterServer*>(mBonjourServices)->OnHostRecordRegistered(this);
}

void CBonjourHostRecord::EventTypeNameCollision(MdnsRef, MdnsStatus) {
    const std::string server = bonjour_facts::ServerNameUTF8();
    QVLOG(Bonjour, Info,
          "Server '%s' failed to register '%s' as its host name, another server has registered with that name.\n",
          server.c_str(), mServiceName.c_str());
    AddMessageToEventLogA(EVENTLOG_INFORMATION_TYPE,
                          "Server '%s' failed to register '%s' as its host name, another server has registered with "
                          "that name.\n",
                          server.c_str(), mServiceName.c_str());
    if (mHTTPService != nullptr) {
        mHTTPService->RequestRelease();
    }
    BonjourServices::ReleaseRegistration(&mHostRef);
}

void CBonjourHostRecord::EventTypeRelease(MdnsRef, MdnsStatus) { ASSERT_LOG(!"a host record is released by its registrar"); }

// ---- the registrar ----

bool CBonjourHTTPPrinterServer::ShouldRegisterHTTPService(bool printRunning, bool printSupports, bool fileRunning,
                                                          bool fileSupports) {
    if (!printRunning && !fileRunning) {
        return false;
    }
    const bool fileOption = bonjour_facts::HTTPDiscoveryFileOption();
    const bool printOption = bonjour_facts::HTTPDiscoveryPrintOption();
    if (!((printSupports && printRunning) || (fileSupports && fileRunning))) {
        return false;
    }
    return (fileOption && fileRunning) || (printOption && printRunning);
}

WORD CBonjourHTTPPrinterServer::GetHTTPServerPort() {
    if (!bonjour_facts::ServiceRunning()) {
        QVLOG(Bonjour, Debug,
              "BonjourHTTPPrinterServer::GetHTTPServerPort() - The HTTP port was requested prior to the service "
              "running\n");
        return kDefaultHTTPDiscoveryPort;
    }
    const WORD running = bonjour_facts::RunningHTTPPort();
    return running != 0 ? running : bonjour_facts::ConfiguredHTTPPort();
}

void CBonjourHTTPPrinterServer::Register(BonjourUpdateState state) {
    if (!bonjour_facts::ServiceRunning()) {
        QVLOG(Bonjour, Debug,
              "BonjourHTTPPrinterServer::Register() - Request to register HTTP service prior to the service running\n");
        return;
    }
    if (mBonjourServiceList.empty()) {
        mLastRegisterState = state;
        QVLOG(Bonjour, Debug, "\tBonjourHTTPPrinterServer::Register(), bonjourUpdateState = '%s'\n",
              GetBonjourUpdateStateString(state));
        CreateHTTPService({}, GetHTTPServerPort(), nullptr);
    }
    if (mHostRecord == nullptr) {
        mHostRecord.reset(CreateHostRecord(kBonjourServerListName));
    }
}

void CBonjourHTTPPrinterServer::RegisterService(BonjourService* service) {
    CreateRegistration(service->mRegistrationName, kHTTPServiceType, service->mTXTRecord, service,
                       &service->mRegistrationRef);
}

CBonjourHTTPPrinterService* CBonjourHTTPPrinterServer::CreateHTTPService(const std::string& name, WORD port,
                                                                         const char* host) {
    auto service = std::make_unique<CBonjourHTTPPrinterService>(this);
    service->mServiceName = name.empty() ? bonjour_facts::ServerNameUTF8() : name;
    mHost.clear();
    if (host != nullptr) {
        mHost = host;
    }
    service->SetRegistrationName();
    mInPort = port;
    CBonjourHTTPPrinterService* added = service.get();
    mBonjourServiceList.push_back(std::move(service));
    added->SetState(eHTTPServiceState_Requested);
    RegisterService(added);
    mHost.clear();
    return added;
}

CBonjourHostRecord* CBonjourHTTPPrinterServer::CreateHostRecord(const std::string& name) {
    bool refused = false;
    for (const SocketAddressRecord& address : bonjour_facts::ServiceAddresses()) {
        if (address.mFamily == kSocketFamilyIPv6) {
            QVLOG(Bonjour, Info,
                  "\tBonjourHTTPPrinterServer::CreateHostRecord() - Un-supported IPv6 type address was detected. "
                  "Skipped.\n");
            continue;
        }
        if (address.mFamily != kSocketFamilyIPv4) {
            QVLOG(Bonjour, Debug,
                  "\tBonjourHTTPPrinterServer::CreateHostRecord() - Detected an IP address of invalid family type "
                  "(0x%x)\n",
                  static_cast<unsigned>(address.mFamily));
            continue;
        }
        const auto* ipv4 = reinterpret_cast<const SocketAddressIPv4*>(&address);
        DWORD networkOrder = 0;
        std::memcpy(&networkOrder, ipv4->mAddress, 4);
        auto record = std::make_unique<CBonjourHostRecord>(this);
        record->mServiceName = name;
        record->SetRegistrationName();
        const MdnsStatus status =
            MdnsRegisterHost(name, mDomain, ntohl(networkOrder), HostRegistrationCallback, record.get(), &record->mHostRef);
        if (status == kMdnsNoErr) {
            return record.release();
        }
        refused = true;
        QVLOG(Bonjour, Error, "\tBonjourHTTPPrinterServer::CreateHostRecord() - Failed to create HOST record for %s (DNSStatus = %d)\n",
              name.c_str(), static_cast<int>(status));
    }
    if (!refused) {
        QVLOG(Bonjour, Error,
              "\tBonjourHTTPPrinterServer::CreateHostRecord() - Failed to create HOST record for %s, make sure there "
              "is one valid IPv4 address for this server",
              name.c_str());
        AddMessageToEventLogA(EVENTLOG_INFORMATION_TYPE,
                              "Quorvant Bonjour HTTP Printer Service failed to create HOST record for %s, make sure "
                              "there is one valid IPv4 address for this server",
                              name.c_str());
    }
    return nullptr;
}

CBonjourHTTPPrinterService* CBonjourHTTPPrinterServer::OnHostRecordRegistered(CBonjourHostRecord* record) {
    if (record != mHostRecord.get() || record->mHTTPService != nullptr) {
        return record->mHTTPService;
    }
    return CreateHTTPService(kBonjourServerListName, GetHTTPServerPort(), kBonjourServerListName);
}

void CBonjourHTTPPrinterServer::HostRegistrationCallback(void* context, MdnsRef ref, MdnsStatus status) {
    StMdnsLock lock;
    if (context == nullptr) {
        ASSERT_LOG(context != nullptr);
        return;
    }
    auto* record = static_cast<CBonjourHostRecord*>(context);
    if (status == kMdnsNoErr) {
        record->EventTypeRegistered(ref, 0);
    } else if (status == kMdnsNameConflict) {
        if (record->mHostRef == ref) {
            record->EventTypeNameCollision(ref, kMdnsNameConflict);
        }
    } else {
        QVLOG(Bonjour, Warn, "\tBonjourHTTPPrinterServer::HostRegistrationCallback(), Un-expected callback status = '%d'\n",
              static_cast<int>(status));
    }
}

void CBonjourHTTPPrinterServer::Deregister(BonjourUpdateState state) {
    if (!mBonjourServiceList.empty()) {
        mLastDeregisterState = state;
        for (const std::unique_ptr<BonjourService>& service : mBonjourServiceList) {
            ReleaseRegistration(&service->mRegistrationRef);
        }
        BonjourServices::Deregister(state);
    }
    if (mHostRecord != nullptr) {
        ReleaseRegistration(&mHostRecord->mHostRef, false);
        mHostRecord.reset();
    }
}

void CBonjourHTTPPrinterServer::LogBonjourRegistration(std::string* text, const std::string& name,
                                                       const std::string& type, const std::string& txt) {
    *text += "\tCBonjourHTTPPrinterServer::LogBonjourRegistration()\n";
    BonjourServices::LogBonjourRegistration(text, name, type, txt);
    *text += "\t\t\t'" + txt + "'\n";
}
