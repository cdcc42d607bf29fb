// The mDNS/DNS-SD responder: registrations of services, of records that
// say a name offers no service of a type, and of host address records,
// each with its own handle, and the one event thread on which the
// responder reports their results.
//
// Start once with MdnsInitialize. While no responder runs on the machine
// the registrations are kept and made as soon as one appears; a responder
// that restarts gets every registration again.
//
// Results of service registrations come through the service callback on
// the responder's event thread (registered, name collision; never from
// inside another call of this interface); a release
// reports kMdnsEvent_Release on the releasing thread before it returns.
// Host records report through their own callback: kMdnsNoErr once the name
// is established, kMdnsNameConflict when another host owns it.
//
// Every call may be made from any thread. MdnsLock serialises the caller
// with the event thread: a caller that holds it sees no callback run until
// it lets go (callbacks run with it held, and may call in again).
#pragma once

#include "platform/net_interfaces.h"
#include "platform/win_types.h"

#include <string>
#include <vector>

using MdnsStatus = LONG;
constexpr MdnsStatus kMdnsNoErr = 0;
constexpr MdnsStatus kMdnsUnknown = -65537;
constexpr MdnsStatus kMdnsBadParam = -65540;
constexpr MdnsStatus kMdnsNotInitialized = -65541;
constexpr MdnsStatus kMdnsNameConflict = -65548;

enum MdnsEvent : DWORD {
    kMdnsEvent_Invalid = 0,
    kMdnsEvent_Release = 1,
    kMdnsEvent_Registered = 10,
    kMdnsEvent_NameCollision = 11,
};

// Bit 0 of a service registration's flags: the TXT data is a run of
// length-prefixed strings; without it the data is one string.
constexpr DWORD kMdnsFlag_PreformattedTXT = 1;

struct MdnsRegistration;
using MdnsRef = MdnsRegistration*;

using MdnsServiceCallback = void (*)(void* context, MdnsRef ref, MdnsStatus status, MdnsEvent event);
using MdnsHostCallback = void (*)(void* context, MdnsRef ref, MdnsStatus status);

// Starts the responder client and its event thread: kMdnsNoErr, also when
// no responder runs yet.
MdnsStatus MdnsInitialize();
// Stops the event thread (process end); registrations still held are
// dropped without callbacks.
void MdnsShutdown();

// The addresses whose interfaces the responder answers on; empty (the
// default) means every interface. Applies to registrations made later.
void MdnsSetInterfaceAddresses(const std::vector<SocketAddressRecord>& addresses);

// A service of `type` ("_afpovertcp._tcp.", "_http._tcp.,_printer" for a
// subtype) under `name`. Empty domain, host and interface mean the
// responder's defaults ("local.", this host, the interface filter).
MdnsStatus MdnsRegisterService(DWORD flags, const std::string& name, const std::string& type,
                               const std::string& domain, WORD port, const std::string& txt,
                               const std::string& host, MdnsServiceCallback callback, void* context, MdnsRef* out);
// A record stating that `name` offers no service of `type`: its SRV
// record with port 0 and no PTR record.
MdnsStatus MdnsRegisterNoSuchService(const std::string& name, const std::string& type, const std::string& domain,
                                     MdnsRef* out);
// The address record of `host` ("QuorvantServerList") for one IPv4
// address (host order), with its reverse-lookup pointer when the address
// does not already have one of this machine's.
MdnsStatus MdnsRegisterHost(const std::string& host, const std::string& domain, DWORD ipv4HostOrder,
                            MdnsHostCallback callback, void* context, MdnsRef* out);
// Withdraws a registration; unless `report` is false, a service's callback
// hears kMdnsEvent_Release before this returns. The handle is gone
// afterwards.
MdnsStatus MdnsRelease(MdnsRef ref, bool report = true);

// The lock the event thread holds while it reports (see above).
void MdnsLock();
void MdnsUnlock();

class StMdnsLock {
public:
    StMdnsLock() { MdnsLock(); }
    ~StMdnsLock() { MdnsUnlock(); }
    StMdnsLock(const StMdnsLock&) = delete;
    StMdnsLock& operator=(const StMdnsLock&) = delete;
};
