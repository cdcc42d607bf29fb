// Bonjour advertising: one advertised name (BonjourService), the
// registrars that own a family of them (BonjourServices), the update
// states through which the rest of the server reports events, and the two
// entry points that turn an event into withdrawals and registrations.
//
// Every entry point, every responder event and the collision path run
// under the responder's lock (platform/mdns_responder.h), so that the
// registrars and their lists, which hold no lock of their own, change on
// one thread at a time, and a collision arriving during a withdrawal never
// finds a destroyed service.
#pragma once

#include "Service/foundation/services/neighbour_services.h"
#include "platform/mdns_responder.h"
#include "platform/win_types.h"

#include <list>
#include <memory>
#include <string>


class BonjourServices;

// One advertised name of one type.
class BonjourService {
public:
    explicit BonjourService(BonjourServices* owner) : mBonjourServices(owner) {}
    virtual ~BonjourService() = default;
    BonjourService(const BonjourService&) = delete;
    BonjourService& operator=(const BonjourService&) = delete;

    virtual void SetRegistrationName();
    virtual void EventTypeInvalid(MdnsRef ref, MdnsStatus status);
    virtual void EventTypeRelease(MdnsRef ref, MdnsStatus status);
    virtual void EventTypeRegistered(MdnsRef ref, MdnsStatus status) = 0;
    // Releases the collided registration, renames the service to
    // "<name>(<count>)" and registers it again.
    virtual void EventTypeNameCollision(MdnsRef ref, MdnsStatus status);

    BonjourServices* mBonjourServices;  // not owned
    MdnsRef mRegistrationRef = nullptr;
    // The responder confirmed the registration: only then is its
    // withdrawal told (a registration still waiting for a responder never
    // reached the network).
    bool mAnnounced = false;
    WORD mCollisionCount = 0;
    std::string mServiceName;       // UTF-8
    std::string mRegistrationName;  // UTF-8, as registered
    std::string mTXTRecord;
};

// A registrar: the owner of one family of services.
class BonjourServices {
public:
    BonjourServices() = default;
    virtual ~BonjourServices() = default;
    BonjourServices(const BonjourServices&) = delete;
    BonjourServices& operator=(const BonjourServices&) = delete;

    virtual void Register(BonjourUpdateState state) = 0;
    virtual void RegisterService(BonjourService* service) = 0;
    // Base: destroys every service without touching the responder.
    virtual void Deregister(BonjourUpdateState state);
    virtual void LogBonjourRegistration(std::string* text, const std::string& name, const std::string& type,
                                        const std::string& txt);

    // ---- the entry points ----
    // `volumeName` names the Time Machine volume of states 18 and 19.
    static void Bonjour_Register(BonjourUpdateState state, vessik_queue* queue, const char* oldQueueName,
                                 const WString* volumeName);
    static void Bonjour_Deregister(BonjourUpdateState state, const WString* volumeName);
    // Routes a state to the entry point the state table names for it.
    static void Bonjour_Update(DWORD state, vessik_queue* queue, const char* oldQueueName, afp_volume* volume);
    static void Bonjour_UpdateVolume(DWORD state, const WString& volumeName);
    static void BonjourRegistrationCallBack(void* inContext, MdnsRef inRef, MdnsStatus inStatusCode,
                                            MdnsEvent inEvent);
    static const char* GetBonjourUpdateStateString(DWORD state);
    static const char* GetRegistrationEventTypeString(DWORD type);

    // ---- helpers of the registrars ----
    MdnsStatus CreateRegistration(const std::string& name, const std::string& type, const std::string& txt,
                                  BonjourService* service, MdnsRef* ref);
    MdnsStatus CreateNoSuchServiceRegistration(const std::string& name, const std::string& type, MdnsRef* ref);
    static void ReleaseRegistration(MdnsRef* ref, bool report = true);
    static void ConvertLongToString(LONG value, std::string* text);
    WORD GetPort() const { return mInPort; }
    BonjourUpdateState GetLastDeregisterState() const { return mLastDeregisterState; }

protected:
    // Releases every service's registration, then destroys them all.
    void ReleaseAndDestroyAll(BonjourUpdateState state);

    std::list<std::unique_ptr<BonjourService>> mBonjourServiceList;
    DWORD mRegistrationFlags = 0;
    WORD mInPort = 0;
    std::string mDomain;
    std::string mHost;
    std::string mInterfaceName;
    BonjourUpdateState mLastRegisterState = eBonjourUpdate_Destructor;
    BonjourUpdateState mLastDeregisterState = eBonjourUpdate_Destructor;
};

// Starts the responder client (once) and points it at the service's
// addresses: kMdnsNoErr also while no responder runs yet.
LONG InitializeBonjourResponder();
