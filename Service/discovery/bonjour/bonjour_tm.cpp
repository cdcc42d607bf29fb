// The Time Machine registrar and its services.
#include "Service/discovery/bonjour/bonjour_tm.h"

#include "Common/debug_out.h"
#include "Common/event_log.h"
#include "Common/log_entry_points.h"
#include "Service/discovery/bonjour/bonjour_facts.h"
#include "Service/runtime/sockutil.h"
#include "Service/security/dhx_login.h"
#include "Service/volumes/VolumeRegistryData.h"
#include "Service/volumes/afp_volume.h"
#include "platform/text.h"

#include <cstring>

namespace {

// Advertises online Time Machine volumes over Bonjour and withdraws them again. Register builds
// services from the stored volume definitions, while RegisterVolume and DeregisterVolume deal with
// one volume, found by its name. CreateTMService makes the registration name, the TXT record and
// the port and puts the service in the list; RegisterService then passes it to the responder,
// whose events come back through the EventType methods. The last deregister state has to be stored
// before a registration is released, because EventTypeRelease reads it to decide whether to report
// the withdrawal.
constexpr const char* kTMServiceType = "_adisk._tcp";
// A TXT string is preceded by one length byte, so 255 is the largest size it can state.
constexpr std::size_t kMaxTXTEntry = 255;
// Six two-digit groups and five separators: 6 * 2 + 5 = 17.
constexpr std::size_t kMACAddressLength = 17;

}  // namespace

std::string MakeTMVolumeIdentifier(const std::string& volumeNameUTF8) {
    BYTE digest[16] = {};
    ComputeMD5(digest, volumeNameUTF8.data(), volumeNameUTF8.size());
    auto littleEndian = [&digest](int start) {
        unsigned long long value = 0;
        for (int i = 7; i >= 0; --i) {
            // Going from byte 7 down to byte 0 leaves the last of the eight in the highest place:
            // 01 02 00 00 00 00 00 00 gives 0x0201 = 513.
            value = (value << 8) | digest[start + i];
        }
        return value;
    };
    return std::to_string(littleEndian(8)) + ":" + std::to_string(littleEndian(0));
}

bool BuildTMTXTRecord(const std::string& volumeNameUTF8, const std::string& macAddress, std::string* record) {
    const std::string disk = "dk0=adVN=" + volumeNameUTF8 + ",adVF=0xa1,adVU=" + MakeTMVolumeIdentifier(volumeNameUTF8);
    const std::string system = "sys=waMA=" + macAddress + ",adVF=0x100";
    // Both sizes are checked before the record is touched, so a refusal leaves the caller's string
    // as it was. Around the name the disk string has 25 fixed characters and an identifier of at
    // most 20 + 1 + 20, so a name of up to 189 UTF-8 bytes fits whatever its digest.
    if (disk.size() > kMaxTXTEntry || system.size() > kMaxTXTEntry) {
        return false;
    }
    record->clear();
    record->push_back(static_cast<char>(disk.size()));
    *record += disk;
    // With a 17-character address this string is 9 + 17 + 11 = 37 bytes long.
    record->push_back(static_cast<char>(system.size()));
    *record += system;
    return true;
}

// ---- services ----

void CBonjourTMAdvertisedService::EventTypeRegistered(MdnsRef, MdnsStatus status) {
    ASSERT_LOG(status == kMdnsNoErr);
    const std::string server = bonjour_facts::ServerNameUTF8();
    QVLOG(Bonjour, Info, "Server '%s' registered Time Machine volume service as '%s' on the Bonjour network\n",
          server.c_str(), BonjourService::mRegistrationName.c_str());
    AddMessageToEventLogA(EVENTLOG_INFORMATION_TYPE,
                          "Server %s registered Time Machine volume service as '%s' on the Bonjour network.",
                          server.c_str(), BonjourService::mRegistrationName.c_str());
}

void CBonjourTMAdvertisedService::EventTypeNameCollision(MdnsRef ref, MdnsStatus status) {
    const std::string server = bonjour_facts::ServerNameUTF8();
    // Logged before the base call, which replaces the name; afterwards the collided name would be
    // gone.
    QVLOG(Bonjour, Info,
          "Server %s failed to register Time Machine volume service '%s', another server has registered with that "
          "name. Will try again with a modified name.\n",
          server.c_str(), BonjourService::mRegistrationName.c_str());
    BonjourService::EventTypeNameCollision(ref, status);
    // The base works on its own copy of the name, so the CBonjourTMService half is given the new
    // one here to keep the two equal.
    CBonjourTMService::SetRegistrationName(BonjourService::mRegistrationName);
}

void CBonjourTMAdvertisedService::EventTypeRelease(MdnsRef ref, MdnsStatus status) {
    BonjourService::EventTypeRelease(ref, status);
    const BonjourUpdateState last = mBonjourServices->GetLastDeregisterState();
    // Under a state between these two ranges, or after the second, this method reports nothing.
    if (last <= eBonjourUpdate_BonjourPrintDisable ||
        (last >= eBonjourUpdate_ShutdownPrintServer && last <= eBonjourUpdate_RenameServer)) {
        const std::string server = bonjour_facts::ServerNameUTF8();
        QVLOG(Bonjour, Info,
              "Server %s deregistered Time Machine volume service '%s' on the Bonjour network, bonjourUpdateState = "
              "'%s'.\n",
              server.c_str(), BonjourService::mRegistrationName.c_str(), BonjourServices::GetBonjourUpdateStateString(last));
        AddMessageToEventLogA(EVENTLOG_INFORMATION_TYPE,
                              "Server %s deregistered Time Machine volume service '%s' on the Bonjour network.",
                              server.c_str(), BonjourService::mRegistrationName.c_str());
    }
}

// ---- the registrar ----

CBonjourTMRegistrar::CBonjourTMRegistrar() : CBonjourTMFileServer(std::string()) {}

// Takes the volumes anew from the stored definitions and, unlike RegisterVolume, does not look for
// a service a volume already has, so it expects the list to be empty.
void CBonjourTMRegistrar::Register(BonjourUpdateState state) {
    QVLOG(Bonjour, Debug, "\tBonjourTMFileServer::Register(), bonjourUpdateState = '%s'\n",
          GetBonjourUpdateStateString(state));
    mLastRegisterState = state;
    VolumeDefinitionList definitions;
    LoadVolumeDefinitionList(definitions);
    std::vector<WString> names;
    definitions.CollectOnlineTimeMachineVolumeNames(names);
    for (const WString& name : names) {
        // Null means the name did not fit the TXT record; that volume is skipped and the rest
        // still go out.
        if (CBonjourTMAdvertisedService* service = CreateTMService(name)) {
            RegisterService(service);
        }
    }
}

void CBonjourTMRegistrar::RegisterService(BonjourService* service) {
    CreateRegistration(service->mRegistrationName, kTMServiceType, service->mTXTRecord, service,
                       &service->mRegistrationRef);
}

CBonjourTMAdvertisedService* CBonjourTMRegistrar::CreateTMService(const WString& volumeName) {
    mServerName = bonjour_facts::ServerNameUTF8();
    const std::string volume = Utf16ToUtf8(volumeName);
    // Held by the unique_ptr until AddService takes it, so the early return below destroys the
    // service before it reaches the list.
    auto service = std::make_unique<CBonjourTMAdvertisedService>(this, MakeRegistrationName(volume), volumeName);
    service->mServiceName = service->GetRegistrationName();
    if (!BuildTMTXTRecord(volume, GetMACAddress(), &service->mTXTRecord)) {
        QVLOG(Bonjour, Warn,
              "The Time Machine volume '%s' is not advertised with Bonjour: its name does not fit the TXT record.\n",
              volume.c_str());
        AddMessageToEventLogA(EVENTLOG_WARNING_TYPE,
                              "The Time Machine volume '%s' is not advertised with Bonjour: its name is too long.",
                              volume.c_str());
        return nullptr;
    }
    // Both bases have a function of this name, so the call must say which one is meant.
    service->BonjourService::SetRegistrationName();
    mInPort = bonjour_facts::AFPPort();
    // The record already carries its own length bytes, hence the preformatted flag.
    mRegistrationFlags = kMdnsFlag_PreformattedTXT;
    // The downcast holds because this method adds no other type; the casts in the methods below
    // lean on the same rule.
    return static_cast<CBonjourTMAdvertisedService*>(AddService(std::move(service)));
}

// A volume without a service gets a new one, a service left over from DeregisterVolume is
// registered again with the name and TXT record it has, and one that still holds a handle is left
// alone.
void CBonjourTMRegistrar::RegisterVolume(BonjourUpdateState state, const WString& volumeName) {
    mLastRegisterState = state;
    auto* service = static_cast<CBonjourTMAdvertisedService*>(FindServiceForVolume(volumeName));
    if (service == nullptr) {
        service = CreateTMService(volumeName);
    } else if (service->mRegistrationRef != nullptr) {
        return;  // already advertised
    }
    if (service != nullptr) {
        // CreateTMService has set the port for a new service, but a reused one did not pass
        // through it, and the port may have changed since.
        mInPort = bonjour_facts::AFPPort();
        RegisterService(service);
    }
}

// Releases the handle but leaves the service in the list, where RegisterVolume can find it again.
void CBonjourTMRegistrar::DeregisterVolume(BonjourUpdateState state, const WString& volumeName) {
    if (CBonjourTMFileServer::mBonjourServiceList.empty()) {
        return;
    }
    mLastDeregisterState = state;
    auto* service = static_cast<CBonjourTMAdvertisedService*>(FindServiceForVolume(volumeName));
    if (service != nullptr) {
        ReleaseRegistration(&service->mRegistrationRef);
    }
}

void CBonjourTMRegistrar::Deregister(BonjourUpdateState state) {
    // BonjourServices has a list of the same name, so the qualifier matters: this registrar's
    // services are in the CBonjourTMFileServer one. With nothing listed, the last state stays
    // unchanged.
    if (CBonjourTMFileServer::mBonjourServiceList.empty()) {
        return;
    }
    mLastDeregisterState = state;
    for (const std::unique_ptr<CBonjourTMService>& service : CBonjourTMFileServer::mBonjourServiceList) {
        ReleaseRegistration(&static_cast<CBonjourTMAdvertisedService*>(service.get())->mRegistrationRef);
    }
    // Destroying comes last, since each handle being released is a field of its service.
    CBonjourTMFileServer::mBonjourServiceList.clear();
}

void CBonjourTMRegistrar::SetupMACAddress() {
    QVLOG(Bonjour, Debug,
          "BonjourTMFileServer::SetupMACAddress() - Getting MAC address on the first available IP addresses.\n");
    mMACAddress.clear();
    for (const SocketAddressRecord& address : bonjour_facts::ServiceAddresses()) {
        SOCKADDR_STORAGE storage {};
        // Copies sizeof storage bytes out of the record, so SocketAddressRecord must not become
        // smaller than SOCKADDR_STORAGE.
        std::memcpy(static_cast<void*>(&storage), &address, sizeof storage);
        std::string text;
        if (!GetMACAddr(storage, text)) {
            continue;
        }
        if (text.size() != kMACAddressLength) {
            QVLOG(Bonjour, Debug, "BonjourTMFileServer::SetupMACAddress() - Detecting invalid MAC address string length.\n");
            continue;
        }
        mMACAddress = text;
        break;
    }
    if (mMACAddress.empty()) {
        QVLOG(Bonjour, Debug,
              "BonjourTMFileServer::SetupMACAddress() - Cannot retrieve MAC address from available IP addresses.\n");
    } else {
        QVLOG(Bonjour, Debug, "BonjourTMFileServer::SetupMACAddress() - MAC address to use for all TM supported volume: %s.\n",
              mMACAddress.c_str());
    }
}

const std::string& CBonjourTMRegistrar::GetMACAddress() {
    QVLOG(Bonjour, Debug, "\tBonjourTMFileServer::GetMACAddress() - MAC address: %s.\n", mMACAddress.c_str());
    // An empty result is not kept as an answer: the search runs again on the next call, while a
    // found address stays until SetupMACAddress runs again. The log line above shows the value
    // from before the search.
    if (mMACAddress.empty()) {
        SetupMACAddress();
    }
    return mMACAddress;
}

void CBonjourTMRegistrar::LogBonjourRegistration(std::string* text, const std::string& name, const std::string& type,
                                                 const std::string& txt) {
    *text += "\tCBonjourTMFileServer::LogBonjourRegistration()\n";
    BonjourServices::LogBonjourRegistration(text, name, type, txt);
    *text += "\t\t\t'" + txt + "'\n";
}
