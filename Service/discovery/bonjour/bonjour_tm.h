// The Time Machine backup service ("_adisk._tcp"), one per Time Machine
// volume that is on line, named "<server name>'s <volume name>" with a TXT
// record that describes the disk ("dk0=") and the server ("sys=").
//
// Services are found by the volume they advertise, so that a volume added
// again reuses its service, also after a collision renamed it, and a
// volume withdrawn releases exactly its own.
#pragma once

#include "Service/discovery/bonjour/bonjour_services.h"
#include "Service/foundation/services/bonjour_tm_services.h"

class CBonjourTMAdvertisedService final : public BonjourService, public CBonjourTMService {
public:
    CBonjourTMAdvertisedService(BonjourServices* owner, const std::string& registrationName,
                                const WString& volumeName)
        : BonjourService(owner), CBonjourTMService(registrationName, volumeName) {}
    void EventTypeRelease(MdnsRef ref, MdnsStatus status) override;
    void EventTypeRegistered(MdnsRef ref, MdnsStatus status) override;
    void EventTypeNameCollision(MdnsRef ref, MdnsStatus status) override;
};

class CBonjourTMRegistrar final : public BonjourServices, public CBonjourTMFileServer {
public:
    CBonjourTMRegistrar();
    void Register(BonjourUpdateState state) override;
    void RegisterService(BonjourService* service) override;
    void Deregister(BonjourUpdateState state) override;
    void LogBonjourRegistration(std::string* text, const std::string& name, const std::string& type,
                                const std::string& txt) override;
    void RegisterVolume(BonjourUpdateState state, const WString& volumeName);
    void DeregisterVolume(BonjourUpdateState state, const WString& volumeName);
    // Builds (and appends, not registers) the service of a volume; null
    // when its TXT record cannot hold the volume's name.
    CBonjourTMAdvertisedService* CreateTMService(const WString& volumeName);
    void SetupMACAddress();
    const std::string& GetMACAddress();

private:
    std::string mMACAddress;
};

// "<high>:<low>": the MD5 digest of the UTF-8 volume name as two unsigned
// 64-bit numbers, bytes 8-15 then 0-7, each read little-endian.
std::string MakeTMVolumeIdentifier(const std::string& volumeNameUTF8);
// The two TXT strings, length-prefixed; false when "dk0=" would not fit.
bool BuildTMTXTRecord(const std::string& volumeNameUTF8, const std::string& macAddress, std::string* record);
