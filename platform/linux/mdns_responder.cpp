// The mDNS responder over the Avahi daemon's client library: one entry
// group per registration, the threaded poll as the event thread.
//
// Each registration keeps what it was asked for, so that it can be made
// again when the daemon comes (the client waits for a missing daemon), is
// restarted (the client is made anew and every group with it) or asks for
// its records again (the host name of the daemon changed).
#include "platform/mdns_responder.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/address.h>
#include <avahi-common/alternative.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>
#include <avahi-common/defs.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/time.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>

// Publishes services, host addresses and placeholder records through Avahi. A register call fills
// an MdnsRegistration and hands it to Add, which stores it in sRegistrations and calls Publish;
// without a running daemon it waits there until ClientCallback publishes the set. Group states
// come back through GroupCallback, which queues an event that a timeout then delivers to the
// caller. Registrations and the client are guarded by the poll lock, which API calls take and
// event callbacks already hold. MdnsInitialize has to come first, or Add refuses.
enum MdnsKind { eMdnsKind_Service, eMdnsKind_NoSuchService, eMdnsKind_Host };

// The object is also the caller's MdnsRef: Add gives out its address, and MdnsRelease or
// MdnsShutdown deletes it. While it lives it stays in sRegistrations, where callbacks look it up.
struct MdnsRegistration {
    MdnsKind mKind = eMdnsKind_Service;
    DWORD mFlags = 0;
    std::string mName;
    std::string mType;                   // without subtypes and final dot
    std::vector<std::string> mSubtypes;  // "_printer._sub._http._tcp"
    std::string mDomain;
    WORD mPort = 0;
    // One entry for each TXT string, without its length byte.
    std::vector<std::string> mTXT;
    std::string mHost;
    DWORD mIPv4 = 0;
    std::vector<int> mInterfaces;  // empty: every interface
    MdnsServiceCallback mServiceCallback = nullptr;
    MdnsHostCallback mHostCallback = nullptr;
    void* mContext = nullptr;
    // Null until the first Publish with a running daemon, and again after the client is lost.
    AvahiEntryGroup* mGroup = nullptr;
    // Set while an event waits to be delivered; the timeout's userdata is this object.
    AvahiTimeout* mPendingTimeout = nullptr;
    MdnsEvent mPendingEvent = kMdnsEvent_Invalid;
};

namespace {

// Null before MdnsInitialize and after MdnsShutdown, which is how the other functions tell whether
// the responder runs.
AvahiThreadedPoll* sPoll = nullptr;
AvahiClient* sClient = nullptr;
// While no client can be made (no D-Bus system bus yet), a new try every
// few seconds; registrations wait meanwhile, as they wait for a daemon.
AvahiTimeout* sRetryTimeout = nullptr;
constexpr unsigned kClientRetrySeconds = 5;
std::set<MdnsRegistration*> sRegistrations;  // guarded by the poll lock
std::vector<int> sInterfaces;                // guarded by the poll lock
std::mutex sStartMutex;

// Depth of the calling thread inside a responder callback (the poll lock
// is then held by the event thread) and inside MdnsLock.
thread_local int tInCallback = 0;
// Only the outermost MdnsLock takes Avahi's lock, since a thread that took it twice would block on
// itself.
thread_local int tLockDepth = 0;

// While one of these lives, MdnsLock and MdnsUnlock do nothing, so a caller's callback can
// register or release without waiting for the lock its own thread holds. It is a count because
// callbacks nest: a lost connection makes ClientCallback create a new client, and that calls
// ClientCallback again.
class StInCallback {
public:
    StInCallback() { ++tInCallback; }
    ~StInCallback() { --tInCallback; }
};

std::string WithoutFinalDot(std::string text) {
    while (!text.empty() && text.back() == '.') {
        text.pop_back();
    }
    return text;
}

// An empty domain and a lone dot both give "local".
std::string DomainOrLocal(const std::string& domain) {
    const std::string bare = WithoutFinalDot(domain);
    return bare.empty() ? std::string("local") : bare;
}

// "_http._tcp.,_printer" -> "_http._tcp" with the subtype
// "_printer._sub._http._tcp".
void SplitType(const std::string& type, MdnsRegistration* registration) {
    // Without a comma this is npos: substr then takes the whole text as the type and the loop
    // below is skipped.
    const std::size_t comma = type.find(',');
    registration->mType = WithoutFinalDot(type.substr(0, comma));
    std::size_t start = comma;
    while (start != std::string::npos) {
        const std::size_t next = type.find(',', start + 1);
        const std::string subtype = type.substr(start + 1, next == std::string::npos ? next : next - start - 1);
        // Empty pieces, as between the commas of "_http._tcp,,_printer", are passed over.
        if (!subtype.empty()) {
            registration->mSubtypes.push_back(WithoutFinalDot(subtype) + "._sub." + registration->mType);
        }
        start = next;
    }
}

// Pre-formatted TXT data is read length byte by length byte, never past
// its end.
void SplitTXT(DWORD flags, const std::string& txt, std::vector<std::string>* strings) {
    if ((flags & kMdnsFlag_PreformattedTXT) == 0) {
        // Plain text becomes a single string, cut at 255 bytes because a TXT string's length is
        // held in one byte.
        if (!txt.empty()) {
            strings->push_back(txt.substr(0, 255));
        }
        return;
    }
    std::size_t at = 0;
    while (at < txt.size()) {
        // Through unsigned char, as a length of 128 or more would turn negative where char is
        // signed and then become a huge size.
        const std::size_t length = static_cast<unsigned char>(txt[at]);
        // A string that claims more than is left ends the reading, and those before it are kept.
        // For the six bytes 3 "a=1" 5 "b", the second string would end at 4 + 1 + 5 = 10, so only
        // "a=1" is taken.
        if (at + 1 + length > txt.size()) {
            break;
        }
        strings->push_back(txt.substr(at + 1, length));
        at += 1 + length;
    }
}

// "box." with no domain gives "box.local". An empty host stays empty, which AddRecords passes to
// Avahi as null, meaning the machine's own name.
std::string FullHostName(const std::string& host, const std::string& domain) {
    if (host.empty()) {
        return {};
    }
    return WithoutFinalDot(host) + "." + DomainOrLocal(domain);
}

// With no interfaces chosen there is still one entry, "unspecified", so AddRecords goes through
// its loop once and Avahi uses every interface.
std::vector<AvahiIfIndex> InterfacesOf(const MdnsRegistration& registration) {
    if (registration.mInterfaces.empty()) {
        return {AVAHI_IF_UNSPEC};
    }
    return {registration.mInterfaces.begin(), registration.mInterfaces.end()};
}

// The callback may release the registration, so nothing of it may be touched after this returns.
// Placeholder registrations have no callback, and a host's callback gets the status without the
// event.
void Deliver(MdnsRegistration* registration, MdnsEvent event) {
    const MdnsStatus status = event == kMdnsEvent_NameCollision ? kMdnsNameConflict : kMdnsNoErr;
    if (registration->mKind == eMdnsKind_Service && registration->mServiceCallback != nullptr) {
        registration->mServiceCallback(registration->mContext, registration, status, event);
    } else if (registration->mKind == eMdnsKind_Host && registration->mHostCallback != nullptr) {
        registration->mHostCallback(registration->mContext, registration, status);
    }
}

void EventTimeout(AvahiTimeout* timeout, void* userdata) {
    StInCallback inCallback;
    auto* registration = static_cast<MdnsRegistration*>(userdata);
    // The pointer is looked up by value before anything is read through it, because a released
    // registration is already deleted.
    if (sRegistrations.count(registration) == 0) {
        return;
    }
    // Freed and forgotten before the callback runs: MdnsRelease called from there would otherwise
    // free the timeout a second time, and a new event could not be scheduled.
    avahi_threaded_poll_get(sPoll)->timeout_free(timeout);
    registration->mPendingTimeout = nullptr;
    Deliver(registration, registration->mPendingEvent);
}

// Results reach the caller from a timeout of the event thread, never
// inside the library's own callbacks or calls: the caller may release or
// register again from its callback. A later result replaces one not yet
// delivered.
void ScheduleEvent(MdnsRegistration* registration, MdnsEvent event) {
    registration->mPendingEvent = event;
    // The waiting timeout reads mPendingEvent when it fires, so overwriting that is enough:
    // Registered followed at once by NameCollision delivers just the collision.
    if (registration->mPendingTimeout != nullptr) {
        return;
    }
    timeval now {};
    // Due at once, so it fires on a coming turn of the event loop, after the present call has
    // unwound.
    gettimeofday(&now, nullptr);
    const AvahiPoll* api = avahi_threaded_poll_get(sPoll);
    registration->mPendingTimeout = api->timeout_new(api, &now, EventTimeout, registration);
}

void GroupCallback(AvahiEntryGroup* group, AvahiEntryGroupState state, void* userdata) {
    StInCallback inCallback;
    auto* registration = static_cast<MdnsRegistration*>(userdata);
    // The second test drops news of a group that is not the one stored in the registration.
    if (sRegistrations.count(registration) == 0 || registration->mGroup != group) {
        return;
    }
    switch (state) {
    case AVAHI_ENTRY_GROUP_ESTABLISHED:
        if (registration->mKind != eMdnsKind_NoSuchService) {
            // Records made again after a daemon restart are established again, so a caller may be
            // told Registered more than once.
            ScheduleEvent(registration, kMdnsEvent_Registered);
        }
        break;
    case AVAHI_ENTRY_GROUP_COLLISION:
        if (registration->mKind != eMdnsKind_NoSuchService) {
            // No other name is tried here; the choice is left to the caller, who is told of the
            // conflict.
            ScheduleEvent(registration, kMdnsEvent_NameCollision);
        }
        break;
    default: break;
    }
}

// The SRV record of a name that offers no service: priority, weight and
// port 0, and this host as target, in DNS wire form.
bool BuildPlaceholderSRV(const std::string& target, std::string* rdata) {
    // Six zero bytes are the three 16-bit fields. For "box.local" the name follows as 3 "box" 5
    // "local" 0, which makes 17 bytes in all.
    rdata->assign(6, '\0');
    std::size_t start = 0;
    while (start < target.size()) {
        std::size_t dot = target.find('.', start);
        if (dot == std::string::npos) {
            dot = target.size();
        }
        const std::size_t length = dot - start;
        // A zero length byte would end the name early, and DNS gives a label at most 63 bytes
        // because the top two bits of the length byte have another use.
        if (length == 0 || length > 63) {
            return false;
        }
        rdata->push_back(static_cast<char>(length));
        rdata->append(target, start, length);
        start = dot + 1;
    }
    rdata->push_back('\0');
    return true;
}

// Puts the records for each chosen interface into one group and commits once, so they are
// announced together. An error returns before the commit and leaves the group partly filled;
// Publish then resets it.
int AddRecords(MdnsRegistration* registration) {
    AvahiEntryGroup* group = registration->mGroup;
    const std::string domain = DomainOrLocal(registration->mDomain);
    int result = AVAHI_OK;
    for (const AvahiIfIndex interface : InterfacesOf(*registration)) {
        switch (registration->mKind) {
        case eMdnsKind_Service: {
            AvahiStringList* txt = nullptr;
            // Avahi's list grows at the front, so adding from the last string to the first keeps
            // the order of mTXT.
            for (auto it = registration->mTXT.rbegin(); it != registration->mTXT.rend(); ++it) {
                txt = avahi_string_list_add_arbitrary(txt, reinterpret_cast<const uint8_t*>(it->data()), it->size());
            }
            const std::string host = FullHostName(registration->mHost, registration->mDomain);
            result = avahi_entry_group_add_service_strlst(
                group, interface, AVAHI_PROTO_UNSPEC, static_cast<AvahiPublishFlags>(0), registration->mName.c_str(),
                registration->mType.c_str(), domain.c_str(), host.empty() ? nullptr : host.c_str(),
                registration->mPort, txt);
            avahi_string_list_free(txt);
            // Subtypes refer to the service just added, so they are tried only when it was
            // accepted, and the first failure ends the loop.
            for (std::size_t i = 0; result == AVAHI_OK && i < registration->mSubtypes.size(); ++i) {
                result = avahi_entry_group_add_service_subtype(
                    group, interface, AVAHI_PROTO_UNSPEC, static_cast<AvahiPublishFlags>(0),
                    registration->mName.c_str(), registration->mType.c_str(), domain.c_str(),
                    registration->mSubtypes[i].c_str());
            }
            break;
        }
        case eMdnsKind_NoSuchService: {
            char name[AVAHI_DOMAIN_NAME_MAX];
            const char* target = avahi_client_get_host_name_fqdn(sClient);
            std::string rdata;
            if (target == nullptr ||
                avahi_service_name_join(name, sizeof name, registration->mName.c_str(), registration->mType.c_str(),
                                        domain.c_str()) < 0 ||
                !BuildPlaceholderSRV(target, &rdata)) {
                return AVAHI_ERR_INVALID_SERVICE_NAME;
            }
            // A unique record, as the name's own service record would be.
            result = avahi_entry_group_add_record(group, interface, AVAHI_PROTO_UNSPEC, AVAHI_PUBLISH_UNIQUE, name,
                                                  AVAHI_DNS_CLASS_IN,
                                                  AVAHI_DNS_TYPE_SRV, AVAHI_DEFAULT_TTL_HOST_NAME, rdata.data(),
                                                  rdata.size());
            break;
        }
        case eMdnsKind_Host: {
            AvahiAddress address {};
            address.proto = AVAHI_PROTO_INET;
            address.data.ipv4.address = htonl(registration->mIPv4);
            const std::string host = FullHostName(registration->mHost, registration->mDomain);
            result = avahi_entry_group_add_address(group, interface, AVAHI_PROTO_INET,
                                                   static_cast<AvahiPublishFlags>(0), host.c_str(), &address);
            if (result == AVAHI_ERR_COLLISION) {
                // The address's reverse pointer is the machine's own host
                // name's: the name's address record alone.
                result = avahi_entry_group_add_address(group, interface, AVAHI_PROTO_INET, AVAHI_PUBLISH_NO_REVERSE,
                                                       host.c_str(), &address);
            }
            break;
        }
        }
        if (result != AVAHI_OK) {
            return result;
        }
    }
    // Success here means the daemon has begun to claim the names; whether it got them arrives
    // later in GroupCallback.
    return avahi_entry_group_commit(group);
}

// Makes the registration's records in the running daemon (nothing while
// there is none: the client's running state comes back here).
int Publish(MdnsRegistration* registration) {
    // Waiting for a daemon is not a failure: Add keeps the registration, and the caller hears
    // nothing until it can be published.
    if (sClient == nullptr || avahi_client_get_state(sClient) != AVAHI_CLIENT_S_RUNNING) {
        return AVAHI_OK;
    }
    if (registration->mGroup == nullptr) {
        registration->mGroup = avahi_entry_group_new(sClient, GroupCallback, registration);
        if (registration->mGroup == nullptr) {
            return avahi_client_errno(sClient);
        }
    } else if (!avahi_entry_group_is_empty(registration->mGroup)) {
        // The records are already in the group; adding them again would clash with themselves.
        return AVAHI_OK;
    }
    const int result = AddRecords(registration);
    // A clash with a record this daemon already publishes shows up directly as an error. It is
    // turned into the same event that a clash on the network gives, and AVAHI_OK makes Add keep
    // the registration, so the caller learns of both in one way.
    if (result == AVAHI_ERR_COLLISION) {
        avahi_entry_group_reset(registration->mGroup);
        if (registration->mKind != eMdnsKind_NoSuchService) {
            ScheduleEvent(registration, kMdnsEvent_NameCollision);
        }
        return AVAHI_OK;
    }
    if (result != AVAHI_OK) {
        // Emptied, because a partly filled group would make a later Publish stop at the test
        // above.
        avahi_entry_group_reset(registration->mGroup);
    }
    return result;
}

void ClientCallback(AvahiClient* client, AvahiClientState state, void* userdata);

void RetryConnect(AvahiTimeout*, void*);

void ConnectClient() {
    int error = 0;
    // With AVAHI_CLIENT_NO_FAIL a missing daemon still gives a client, which waits for it. Null is
    // left for deeper trouble, such as no system bus, and that is what the timer below is for.
    sClient = avahi_client_new(avahi_threaded_poll_get(sPoll), AVAHI_CLIENT_NO_FAIL, ClientCallback, nullptr, &error);
    if (sClient != nullptr) {
        return;
    }
    const AvahiPoll* api = avahi_threaded_poll_get(sPoll);
    timeval when;
    avahi_elapse_time(&when, kClientRetrySeconds * 1000, 0);
    // One timeout serves every retry: it is made at the first failure and set again at later ones,
    // as it does not repeat by itself.
    if (sRetryTimeout == nullptr) {
        sRetryTimeout = api->timeout_new(api, &when, RetryConnect, nullptr);
    } else {
        api->timeout_update(sRetryTimeout, &when);
    }
}

void RetryConnect(AvahiTimeout*, void*) {
    if (sClient == nullptr) {
        ConnectClient();
    }
}

void ClientCallback(AvahiClient* client, AvahiClientState state, void*) {
    StInCallback inCallback;
    // Avahi calls this from inside avahi_client_new, before ConnectClient has the result; Publish
    // needs sClient already then.
    sClient = client;
    switch (state) {
    case AVAHI_CLIENT_S_RUNNING:
        for (MdnsRegistration* registration : sRegistrations) {
            Publish(registration);
        }
        break;
    case AVAHI_CLIENT_S_COLLISION:
    case AVAHI_CLIENT_S_REGISTERING:
        // The daemon's own host name changes: the records follow it.
        for (MdnsRegistration* registration : sRegistrations) {
            if (registration->mGroup != nullptr) {
                // Reset rather than freed: the group stays but is empty, so Publish fills it again
                // at the next running state.
                avahi_entry_group_reset(registration->mGroup);
            }
        }
        break;
    case AVAHI_CLIENT_FAILURE:
        if (avahi_client_errno(client) == AVAHI_ERR_DISCONNECTED) {
            // The daemon went away: its groups went with the client. A new
            // client waits for the daemon and registers everything again.
            for (MdnsRegistration* registration : sRegistrations) {
                // Cleared before ConnectClient, whose callback may publish at once: Publish would
                // take a stale pointer for a live group instead of making a new one.
                registration->mGroup = nullptr;
            }
            avahi_client_free(client);
            sClient = nullptr;
            ConnectClient();
        }
        break;
    case AVAHI_CLIENT_CONNECTING: break;
    }
}

MdnsStatus ToStatus(int avahiError) {
    switch (avahiError) {
    case AVAHI_OK: return kMdnsNoErr;
    case AVAHI_ERR_COLLISION: return kMdnsNameConflict;
    case AVAHI_ERR_INVALID_HOST_NAME:
    case AVAHI_ERR_INVALID_DOMAIN_NAME:
    case AVAHI_ERR_INVALID_SERVICE_NAME:
    case AVAHI_ERR_INVALID_SERVICE_TYPE:
    case AVAHI_ERR_INVALID_SERVICE_SUBTYPE:
    case AVAHI_ERR_INVALID_PORT:
    case AVAHI_ERR_INVALID_RECORD:
    case AVAHI_ERR_INVALID_ADDRESS: return kMdnsBadParam;
    default: return kMdnsUnknown;
    }
}

// Takes over the registration: on failure it is deleted here and *out is left as it was.
MdnsStatus Add(MdnsRegistration* registration, MdnsRef* out) {
    // Held to the end, so the event thread cannot deliver a result before the caller's reference
    // is set.
    StMdnsLock lock;
    if (sPoll == nullptr) {
        delete registration;
        return kMdnsNotInitialized;
    }
    // A copy: a later MdnsSetInterfaceAddresses changes where new registrations go, not this one.
    registration->mInterfaces = sInterfaces;
    // Entered before Publish, since GroupCallback ignores a registration it does not find in the
    // set.
    sRegistrations.insert(registration);
    const int result = Publish(registration);
    if (result != AVAHI_OK) {
        if (registration->mGroup != nullptr) {
            // The group goes first, as its callback data points at the registration deleted below.
            avahi_entry_group_free(registration->mGroup);
        }
        sRegistrations.erase(registration);
        delete registration;
        return ToStatus(result);
    }
    *out = registration;
    return kMdnsNoErr;
}

}  // namespace

// Calls are not counted: a second one changes nothing, and a single MdnsShutdown ends the
// responder for everyone. The mutex keeps starting and stopping from overlapping.
MdnsStatus MdnsInitialize() {
    std::lock_guard<std::mutex> lock(sStartMutex);
    if (sPoll != nullptr) {
        return kMdnsNoErr;
    }
    sPoll = avahi_threaded_poll_new();
    if (sPoll == nullptr) {
        return kMdnsUnknown;
    }
    // Without a client yet (no system bus) the poll still runs: it tries
    // again, and registrations are kept until a daemon takes them.
    ConnectClient();
    if (avahi_threaded_poll_start(sPoll) < 0) {
        // The client and the retry timeout were made on this poll, so both have to go before it is
        // freed.
        if (sClient != nullptr) {
            avahi_client_free(sClient);
            sClient = nullptr;
        }
        if (sRetryTimeout != nullptr) {
            avahi_threaded_poll_get(sPoll)->timeout_free(sRetryTimeout);
            sRetryTimeout = nullptr;
        }
        avahi_threaded_poll_free(sPoll);
        sPoll = nullptr;
        return kMdnsUnknown;
    }
    return kMdnsNoErr;
}

void MdnsShutdown() {
    std::lock_guard<std::mutex> lock(sStartMutex);
    if (sPoll == nullptr) {
        return;
    }
    // Waits for the event thread to end, after which no callback runs and the rest needs no poll
    // lock. It must therefore not be reached from a callback, where the thread would wait for
    // itself.
    avahi_threaded_poll_stop(sPoll);
    if (sRetryTimeout != nullptr) {
        avahi_threaded_poll_get(sPoll)->timeout_free(sRetryTimeout);
        sRetryTimeout = nullptr;
    }
    // Registrations still held end without a callback, and their references are invalid from here
    // on. Their groups are freed along with the client.
    for (MdnsRegistration* registration : sRegistrations) {
        delete registration;
    }
    sRegistrations.clear();
    if (sClient != nullptr) {
        avahi_client_free(sClient);
        sClient = nullptr;
    }
    avahi_threaded_poll_free(sPoll);
    sPoll = nullptr;
}

// Finds which interfaces carry the given addresses. The system is asked before the poll lock is
// taken, so the event thread is not held up. An empty result, whether nothing was given or nothing
// matched, means every interface.
void MdnsSetInterfaceAddresses(const std::vector<SocketAddressRecord>& addresses) {
    std::vector<int> indexes;
    ifaddrs* list = nullptr;
    if (!addresses.empty() && getifaddrs(&list) == 0) {
        for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
            if (entry->ifa_addr == nullptr) {
                continue;
            }
            for (const SocketAddressRecord& record : addresses) {
                bool same = false;
                if (entry->ifa_addr->sa_family == AF_INET && record.mFamily == kSocketFamilyIPv4) {
                    const auto* ours = reinterpret_cast<const SocketAddressIPv4*>(&record);
                    const auto* theirs = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
                    same = std::memcmp(ours->mAddress, &theirs->sin_addr, 4) == 0;
                } else if (entry->ifa_addr->sa_family == AF_INET6 && record.mFamily == kSocketFamilyIPv6) {
                    const auto* ours = reinterpret_cast<const SocketAddressIPv6*>(&record);
                    const auto* theirs = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
                    same = std::memcmp(ours->mAddress, &theirs->sin6_addr, 16) == 0;
                }
                const int index = same ? static_cast<int>(if_nametoindex(entry->ifa_name)) : 0;
                // Index 0 means the interface has gone since it was listed. An interface with two
                // of the addresses is entered once, or AddRecords would add its records twice.
                if (index > 0 && std::find(indexes.begin(), indexes.end(), index) == indexes.end()) {
                    indexes.push_back(index);
                }
            }
        }
        freeifaddrs(list);
    }
    StMdnsLock lock;
    sInterfaces = indexes;
}

// Success means the request was accepted. Whether the name was obtained comes later through the
// callback, and a null callback hears nothing.
MdnsStatus MdnsRegisterService(DWORD flags, const std::string& name, const std::string& type,
                               const std::string& domain, WORD port, const std::string& txt,
                               const std::string& host, MdnsServiceCallback callback, void* context, MdnsRef* out) {
    if (out == nullptr || name.empty() || type.empty()) {
        return kMdnsBadParam;
    }
    auto* registration = new MdnsRegistration;
    registration->mKind = eMdnsKind_Service;
    registration->mFlags = flags;
    registration->mName = name;
    SplitType(type, registration);
    registration->mDomain = domain;
    registration->mPort = port;
    SplitTXT(flags, txt, &registration->mTXT);
    registration->mHost = host;
    registration->mServiceCallback = callback;
    registration->mContext = context;
    return Add(registration, out);
}

// There is no callback, so a conflict over this name goes unreported; the caller sees just the
// errors Add returns.
MdnsStatus MdnsRegisterNoSuchService(const std::string& name, const std::string& type, const std::string& domain,
                                     MdnsRef* out) {
    if (out == nullptr || name.empty() || type.empty()) {
        return kMdnsBadParam;
    }
    auto* registration = new MdnsRegistration;
    registration->mKind = eMdnsKind_NoSuchService;
    registration->mName = name;
    SplitType(type, registration);
    registration->mDomain = domain;
    return Add(registration, out);
}

MdnsStatus MdnsRegisterHost(const std::string& host, const std::string& domain, DWORD ipv4HostOrder,
                            MdnsHostCallback callback, void* context, MdnsRef* out) {
    if (out == nullptr || host.empty()) {
        return kMdnsBadParam;
    }
    auto* registration = new MdnsRegistration;
    registration->mKind = eMdnsKind_Host;
    registration->mHost = host;
    registration->mDomain = domain;
    registration->mIPv4 = ipv4HostOrder;
    registration->mHostCallback = callback;
    registration->mContext = context;
    return Add(registration, out);
}

MdnsStatus MdnsRelease(MdnsRef ref, bool report) {
    StMdnsLock lock;
    // Erasing is also the check: a reference that is unknown or was released before is turned down
    // without being read.
    if (ref == nullptr || sRegistrations.erase(ref) == 0) {
        return kMdnsBadParam;
    }
    if (ref->mGroup != nullptr) {
        avahi_entry_group_free(ref->mGroup);
    }
    if (ref->mPendingTimeout != nullptr) {
        // An event not yet delivered is dropped, so its timeout cannot fire on deleted memory.
        avahi_threaded_poll_get(sPoll)->timeout_free(ref->mPendingTimeout);
    }
    if (report && ref->mKind == eMdnsKind_Service && ref->mServiceCallback != nullptr) {
        // Called directly and before the delete, so the reference can still be compared inside the
        // callback; releasing it again there gives kMdnsBadParam, as it has left the set.
        ref->mServiceCallback(ref->mContext, ref, kMdnsNoErr, kMdnsEvent_Release);
    }
    delete ref;
    return kMdnsNoErr;
}

void MdnsLock() {
    // The event thread already holds the lock in a callback, and without a poll there is nothing
    // to lock. Callers check sPoll themselves after this.
    if (tInCallback > 0 || sPoll == nullptr) {
        return;
    }
    if (tLockDepth++ == 0) {
        avahi_threaded_poll_lock(sPoll);
    }
}

void MdnsUnlock() {
    // Depth 0 means the matching MdnsLock took nothing, for instance because there was no poll
    // then.
    if (tInCallback > 0 || tLockDepth == 0) {
        return;
    }
    if (--tLockDepth == 0 && sPoll != nullptr) {
        avahi_threaded_poll_unlock(sPoll);
    }
}
