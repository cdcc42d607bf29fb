// Building the host's list of product services and their address lists,
// and the queries and start-up changes made on them.
#include "Common/CindralInfo.h"

#include "Common/CindralRegistryUtility.h"
#include "Common/event_log.h"
#include "Common/host_address_discovery.h"
#include "Common/StRegValue.h"
#include "Common/log_entry_points.h"
#include "platform/clock.h"
#include "platform/service_control.h"
#include "platform/win_errors.h"

#include <algorithm>
#include <atomic>

namespace {

// Forty tries with a 500 ms pause after each failed one make 40 x 500 = 20,000 ms. A host without
// any address therefore holds up the constructor for about 20 seconds, plus the time the lookups
// take.
constexpr int kHostAddressAttempts = 40;
constexpr DWORD kHostAddressPauseMs = 500;
// Marks an IPv4 entry whose text could not be parsed. The marker stays in the service's IPv4 list
// in place of the address, so code that walks that list must expect it. The all-ones address has
// the same bits and counts as unreadable too.
constexpr DWORD kUnreadableIPv4 = 0xFFFFFFFF;
constexpr const char* kDefaultServiceName = "Quorvant";


// Changes ASCII letters only and never the length, so a position found in the upper-case copy is
// also valid in the original text. ReadImagePath relies on this.
std::string Upper(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    }
    return text;
}

std::string N(const WString& text) { return Utf16ToUtf8(text); }

// The first numeric address of `text` in `family` (0: either), or false.
bool ParseNumericAddress(const std::string& text, WORD family, SocketAddressRecord* address) {
    std::vector<SocketAddressRecord> results;
    if (ResolveHostAddresses(text, family, true, &results, nullptr) != 0) {
        return false;
    }
    // Results of other families are skipped, not treated as a failure. With family 0 the caller
    // may get either IPv4 or IPv6 and has to look at mFamily.
    for (const SocketAddressRecord& result : results) {
        if (result.mFamily == kSocketFamilyIPv4 || result.mFamily == kSocketFamilyIPv6) {
            *address = result;
            return true;
        }
    }
    return false;
}

// Copies the leading bytes of the record as they are, without converting anything. The record must
// already be known to hold an IPv6 address, so callers check mFamily first.
SocketAddressIPv6 IPv6Of(const SocketAddressRecord& record) {
    SocketAddressIPv6 address;
    std::memcpy(static_cast<void*>(&address), &record, sizeof address);
    return address;
}

// What a service answers with, for whoever watches the services at Info; an empty answer is an error there.
template <typename Address, typename Format>
void LogServiceAddresses(const char* call, const char* kind, const std::string& serviceName,
                         const std::vector<Address>& addresses, Format format) {
    // Checked before anything else, so that with Info off no address is formatted, and the error
    // about an empty list is not written either.
    if (!IsDebugLevelEnabled(eDebugCategory_CindralServices, eDebugLevel_Info)) {
        return;
    }
    if (addresses.empty()) {
        QVLOG(CindralServices, Error, "****  CindralInfo::%s(), for service '%s', no %s address was found  ****\n",
              call, serviceName.c_str(), kind);
        return;
    }
    LogCindralServicesInfo("CindralInfo::%s(), for service '%s', %s addresses are...\n", call, serviceName.c_str(),
                           kind);
    for (const Address& address : addresses) {
        LogCindralServicesInfo("\t%s\n", format(address).c_str());
    }
}

}  // namespace


// ---- image paths and display names ----

ImagePathFacts ReadImagePath(const std::string& imagePath) {
    ImagePathFacts facts;
    // Searching is done in the upper-case copy and cutting in the original, so matching ignores
    // case while the folder and the service name keep their spelling.
    const std::string upper = Upper(imagePath);
    const std::string name = Upper(kProductExecutableName);
    // The product name may also be a folder name, so each occurrence is tried until one stands as
    // the file name. If the name were P, then in C:\P\bin\P.exe the hit at 3 is followed by a
    // backslash and passed over. The hit at 9 ends at 14, the end of the text, and gives the
    // folder C:\P\bin.
    for (std::size_t at = upper.find(name); at != std::string::npos; at = upper.find(name, at + 1)) {
        // The name must start right after a path separator, so a longer file name that merely ends
        // in the product name does not match. The test for 0 also keeps at - 1 from wrapping
        // around, here and in the substr below.
        if (at == 0 || (upper[at - 1] != '\\' && upper[at - 1] != '/')) {
            continue;
        }
        std::size_t end = at + name.size();
        // The extension is optional, but after it the text must end or go on with a space or a
        // quote. P.exe.bak fails because a dot follows.
        if (upper.compare(end, 4, ".EXE") == 0) {
            end += 4;
        }
        if (end == upper.size() || upper[end] == ' ' || upper[end] == '"' || upper[end] == '\'') {
            facts.mNamesProduct = true;
            facts.mInstallFolder = imagePath.substr(0, at - 1);
            break;
        }
    }
    const std::size_t parameter = upper.find("SERVICENAME=");
    if (parameter != std::string::npos) {
        facts.mHasServiceNameParameter = true;
        // The 12 is the length of "SERVICENAME=" including the equals sign. It must change
        // together with the search text.
        std::string value = imagePath.substr(parameter + 12);
        if (!value.empty() && value[0] == '"') {
            value.erase(0, 1);
        }
        // The value runs to the last quote in the text, or to the end of the text if there is
        // none. The closing quote is cut even without an opening one, which covers a command line
        // quoted as a whole, such as "P.exe ServiceName=X".
        const std::size_t quote = value.rfind('"');
        if (quote != std::string::npos) {
            value.resize(quote);
        }
        facts.mServiceNameParameter = value;
    }
    return facts;
}

// Reads the name from its end: first an optional <virtual server>, then [node]. "Quorvant
// [N1]<V1>" gives V1, leaves "Quorvant [N1]" and then gives N1. The result speaks of the node part
// only: on false, the virtual server name may have been set all the same.
bool ParseServiceDisplayName(const WString& displayName, WString* nodeName, WString* virtualServerName) {
    WString rest = displayName;
    // The length size - open - 2 leaves out both brackets. For "Quorvant [N1]" the size is 13 and
    // the bracket is at 9, so 13 - 9 - 2 = 2 characters are taken.
    if (!rest.empty() && rest.back() == u'>') {
        const std::size_t open = rest.rfind(u'<');
        if (open != WString::npos) {
            *virtualServerName = rest.substr(open + 1, rest.size() - open - 2);
            // Nothing is trimmed after the cut, so the node's bracket must stand directly before
            // the '<'. A space between the two makes the node test below fail.
            rest.resize(open);
        }
    }
    if (!rest.empty() && rest.back() == u']') {
        const std::size_t open = rest.rfind(u'[');
        if (open != WString::npos) {
            *nodeName = rest.substr(open + 1, rest.size() - open - 2);
            return true;
        }
    }
    return false;
}

// ---- construction ----

CindralInfo::CindralInfo(bool clustered, const char* remoteServerName, CindralInfoScope scope) {
    const char* remoteServerNameW = remoteServerName;
    // Only the local machine is supported: callers must pass null, and the enumeration below is
    // given nullptr whatever was passed.
    ASSERT_LOG(remoteServerNameW == 0);
    EnumerateProductServices(nullptr);
    // With this scope the services are known but their address lists stay empty. In return there
    // is no wait for the network and no read or clearing of address keys.
    if (scope == eCindralInfoScope_ServicesOnly) {
        return;
    }
    // Has to come before the loop, because ReadServiceAddressLists copies the host's lists into
    // services that have none of their own. If the host has no address, the services stay listed
    // with empty address lists.
    if (!DiscoverHostAddresses()) {
        return;
    }
    for (CindralServiceRecord& record : mServices) {
        ReadServiceAddressLists(&record, clustered);
    }
    BuildLoopbackAddresses();
}

// Fills mServices from the service database. On failure the list stays empty and
// mServiceManagerStatus tells why, so a caller that finds no services should look at the status
// before concluding that none is installed.
void CindralInfo::EnumerateProductServices(const char* machine) {
    const DWORD open = OpenServiceDatabase(machine);
    if (open != ERROR_SUCCESS) {
        // Denied access and an unreachable machine are conditions a caller may meet in normal use,
        // so they get a status of their own and no assertion. Any other error is asserted.
        if (open == ERROR_ACCESS_DENIED) {
            mServiceManagerStatus = eServiceManagerStatus_AccessDenied;
        } else if (open == ERROR_BAD_NETPATH || open == RPC_S_SERVER_UNAVAILABLE) {
            mServiceManagerStatus = eServiceManagerStatus_Unreachable;
        } else {
            mServiceManagerStatus = eServiceManagerStatus_Failed;
            ASSERT_LOG(0);
        }
        return;
    }
    std::vector<ServiceStatusEntry> entries;
    // Asks only for services that run in a process of their own; services in a shared process do
    // not appear in the list.
    const DWORD listed = EnumerateServices(SERVICE_WIN32_OWN_PROCESS, &entries);
    if (listed != ERROR_SUCCESS) {
        mServiceManagerStatus = eServiceManagerStatus_Failed;
        ASSERT_LOG(0);
        return;
    }
    for (const ServiceStatusEntry& entry : entries) {
        // A cheap, case-sensitive filter on the listed name, which saves reading the configuration
        // of every service on the machine. The image path decides later whether the service really
        // belongs to the product.
        if (entry.mDisplayName.find(u"Quorvant") == WString::npos) {
            continue;
        }
        std::string imagePath;
        WString displayName = entry.mDisplayName;
        ServiceRecord config;
        const DWORD read = ReadServiceRecord(entry.mServiceName, &config);
        const bool schService = read == ERROR_SUCCESS;
        if (schService) {
            imagePath = N(config.mImagePath);
            displayName = config.mDisplayName;
        } else {
            // If the configuration cannot be read, the image path is taken from the registry and
            // the display name from the enumeration, so the service is not lost. It is dropped
            // only if this gives no path either.
            ASSERT_LOG(schService != 0);
            GetServicesRegistryREG_SZViaW(entry.mServiceName, "ImagePath", &imagePath);
        }
        if (imagePath.empty()) {
            continue;
        }
        const ImagePathFacts facts = ReadImagePath(imagePath);
        if (!facts.mNamesProduct) {
            continue;
        }
        // The first service that runs the product's executable sets the folder, even if that
        // service is itself left out further down because its name parameter does not match.
        if (mInstallFolder.empty()) {
            mInstallFolder = facts.mInstallFolder;
        }
        CindralServiceRecord record;
        record.mCurrentState = entry.mCurrentState;
        record.mServiceName = entry.mServiceName;
        record.mImagePathFound = true;
        record.mHasServiceNameParameter = facts.mHasServiceNameParameter;
        // The ServiceName parameter must name the very service it is registered under. A service
        // Q2 started with ServiceName="Q1" fails this test and is not added to mServices.
        record.mServiceNameParameterMatches =
            facts.mHasServiceNameParameter && EqualsIgnoreCaseA(facts.mServiceNameParameter, entry.mServiceName);
        // Three outcomes follow: without a parameter it is a product service but not a Cindral
        // service, with a matching one it is both, and with a different one it is neither.
        record.mIsProductService = !facts.mHasServiceNameParameter || record.mServiceNameParameterMatches;
        record.mIsCindralService = record.mServiceNameParameterMatches;
        record.mIsDefaultCindralService =
            record.mServiceNameParameterMatches && EqualsIgnoreCaseA(entry.mServiceName, kDefaultServiceName);
        // A display name without a node part raises the assertion, since the node name is then
        // still empty, but the service is kept.
        if (!ParseServiceDisplayName(displayName, &record.mNodeName, &record.mVirtualServerName)) {
            const char16_t* serverName = record.mNodeName.c_str();
            ASSERT_LOG(*serverName != 0);
        }
        if (record.mIsProductService) {
            mServices.push_back(record);
        }
    }
}

// Waits until the network has come up far enough to show an address, as services may start before
// the interfaces are ready. Blocks the calling thread meanwhile.
bool CindralInfo::DiscoverHostAddresses() {
    for (int attempt = 1; attempt <= kHostAddressAttempts; ++attempt) {
        GetIPAddressesFromInterfaceList(&mHostIPv4Addresses);
        PopulateIP6AddressesForHostName(&mHostIPv6Addresses);
        // One family is enough. If IPv4 is there first, the IPv6 list may stay empty, and it is
        // not looked up again here.
        if (!mHostIPv4Addresses.empty() || !mHostIPv6Addresses.empty()) {
            return true;
        }
        QVLOG(CindralServices, Error, "Cannot detect any IP addresses, will retry later.\n");
        Installed<Clock>::Get().Pause(kHostAddressPauseMs);
    }
    QVLOG(CindralServices, Error, "****  CindralInfo::CindralInfo(), there are no interfaces up and running  ****\n");
    return false;
}

void CindralInfo::ReadServiceAddressLists(CindralServiceRecord* record, bool clustered) {
    const std::string& service = record->mServiceName;
    std::vector<std::string> entries;

    if (clustered) {
        DWORD cleared = 0;
        // Runs once per service: a missing or zero marker means the key has not been cleared yet.
        // The marker is written after the clearing, so a stop between the two repeats the clearing
        // instead of skipping it. Both come before the read below, which must see the cleared key.
        if (!GetQVNTIDRegistryREG_DWORD(service, "ClearedIPAddressesAfterClusterUpgrade", &cleared) || cleared == 0) {
            QVLOG(CindralServices, Info, "Service '%s' has never had its IPAddress key cleared - clearing now.\n",
                  service.c_str());
            SetNonRefreshableRegistryREG_MULTI_SZ(service, "IPAddress", std::string());
            SetQVNTIDRegistryREG_DWORD(service, "ClearedIPAddressesAfterClusterUpgrade", 1);
        } else {
            QVLOG(CindralServices, Info, "Service '%s' has previously had its IPAddress key cleared - proceeding.\n",
                  service.c_str());
        }
    }

    if (GetNonRefreshableRegistryREG_MULTI_SZ(service, "IPAddress", nullptr, &entries)) {
        for (const std::string& text : entries) {
            const DWORD address = ParseDottedIPv4(text);
            // An unreadable entry stays in the list as a marker and its text is stored in the same
            // order, so that ValidateServiceAddresses can match the two up and report the text as
            // it was typed.
            if (address == kUnreadableIPv4) {
                record->mUnreadableIPv4.push_back(text);
            }
            record->mIPv4Addresses.push_back(address);
        }
        // Markers count as entries. A key that holds nothing but unreadable text is therefore
        // still "configured", and the service does not fall back to the host's addresses.
        record->mIPv4Configured = !record->mIPv4Addresses.empty();
    } else {
        QVLOG(CindralServices, Info,
              "CindralInfo::GetServiceIPAddresses(), for service '%s', no IP addresses found in registry\n",
              service.c_str());
    }
    if (!record->mIPv4Configured) {
        record->mIPv4Addresses = mHostIPv4Addresses;
    }

    entries.clear();
    if (GetNonRefreshableRegistryREG_MULTI_SZ(service, "IPv6Address", nullptr, &entries)) {
        for (const std::string& text : entries) {
            SocketAddressRecord address;
            // ParseNumericAddress can also return an IPv4 record, and IPv6Of would copy its bytes
            // blindly, so the family is tested again here.
            if (!ParseNumericAddress(text, kSocketFamilyIPv6, &address) || address.mFamily != kSocketFamilyIPv6) {
                QVLOG(CindralServices, Warn,
                      "CindralInfo::GetServiceIP6Addresses(), this IPv6 address (%s) is not a valid local address.\n",
                      text.c_str());
                record->mUnreadableOther.push_back(text);
                continue;
            }
            record->mIPv6Addresses.push_back(IPv6Of(address));
        }
        // Unlike IPv4, unreadable entries are not in this list. A key with nothing but unreadable
        // text leaves it empty, and the service takes the host's IPv6 addresses.
        record->mIPv6Configured = !record->mIPv6Addresses.empty();
    } else {
        QVLOG(CindralServices, Info,
              "CindralInfo::GetServiceIP6Addresses(), for service '%s', no IPv6 addresses found in registry\n",
              service.c_str());
    }
    if (!record->mIPv6Configured) {
        record->mIPv6Addresses = mHostIPv6Addresses;
    }

    entries.clear();
    if (GetNonRefreshableRegistryREG_MULTI_SZ(service, "IPAgnosticAddress", nullptr, &entries)) {
        for (const std::string& text : entries) {
            SocketAddressRecord address;
            if (!ParseNumericAddress(text, 0, &address)) {
                QVLOG(CindralServices, Warn,
                      "CindralInfo::GetServiceIPAAddresses(), this IP address (%s) is not a valid local address.\n",
                      text.c_str());
                record->mUnreadableOther.push_back(text);
                continue;
            }
            record->mIPAgnosticAddresses.push_back(address);
        }
        // No fallback to the host's addresses follows for this list. It may stay empty until
        // ValidateServiceAddresses merges the IPv4 and IPv6 lists into it.
        record->mIPAgnosticConfigured = !record->mIPAgnosticAddresses.empty();
    } else {
        QVLOG(CindralServices, Info,
              "CindralInfo::GetServiceIPAAddresses(), for service '%s', no IP addresses found in registry\n",
              service.c_str());
    }
}

// Loopback addresses are kept apart from the services' own lists and are handed out only when a
// caller of GetServiceIPAddresses asks for them.
void CindralInfo::BuildLoopbackAddresses() {
    std::vector<SocketAddressIPv4> ipv4;
    PopulateIP4AddressesFromInterfaceList("localhost", &ipv4);
    for (const SocketAddressIPv4& address : ipv4) {
        mLoopbackAddresses.push_back(MakeSocketAddressRecord(address));
    }
    std::vector<SocketAddressIPv6> ipv6;
    PopulateIP6AddressesFromInterfaceList("localhost", &ipv6);
    for (const SocketAddressIPv6& address : ipv6) {
        mLoopbackAddresses.push_back(MakeSocketAddressRecord(address));
    }
}

// ---- queries ----

DWORD CindralInfo::GetServiceIndex(const std::string& serviceName, bool quiet) const {
    for (std::size_t i = 0; i < mServices.size(); ++i) {
        if (EqualsIgnoreCaseA(mServices[i].mServiceName, serviceName)) {
            return static_cast<DWORD>(i);
        }
    }
    // Callers for which a missing service is an ordinary answer pass quiet, as do those that log
    // their own message.
    if (!quiet) {
        QVLOG(CindralServices, Error,
              "CindralInfo::GetServiceIndex() there is no index for service name = '%s' in mCindralInfo list\n",
              serviceName.c_str());
    }
    return kNoIndex;
}

bool CindralInfo::HasService(const std::string& serviceName, std::string* outName) const {
    // Hands back the caller's own spelling, not the stored one, and does so even when the service
    // is not found.
    if (outName != nullptr) {
        *outName = serviceName;
    }
    return IsServiceNamed(serviceName);
}

bool CindralInfo::IsServiceNamed(const std::string& serviceName) const {
    return GetServiceIndex(serviceName, true) != kNoIndex;
}

// The pointer leads into mServices and is valid only as long as that vector is not changed. Null
// means there is no such service, and nothing is logged.
const CindralServiceRecord* CindralInfo::FindRecord(const std::string& serviceName) const {
    const DWORD index = GetServiceIndex(serviceName, true);
    return index == kNoIndex ? nullptr : &mServices[index];
}

// Differs from FindRecord in that a missing service is logged as an error, since the caller meant
// to change it.
CindralServiceRecord* CindralInfo::MutableRecord(const std::string& serviceName) {
    const DWORD index = GetServiceIndex(serviceName);
    return index == kNoIndex ? nullptr : &mServices[index];
}

// Can be less than the size of mServices, which also holds product services without a ServiceName
// parameter.
DWORD CindralInfo::CountCindralServices() const {
    return static_cast<DWORD>(std::count_if(mServices.begin(), mServices.end(),
                                            [](const CindralServiceRecord& r) { return r.mIsCindralService; }));
}

// Judges by the state stored when the services were enumerated, not by the present one. Any state
// other than stopped or stopping counts as active, so a paused or starting service does too. With
// a null name no service is left out of the search.
bool CindralInfo::IsOtherCindralServiceActive(const std::string* serviceName) const {
    for (const CindralServiceRecord& record : mServices) {
        if (serviceName != nullptr && EqualsIgnoreCaseA(record.mServiceName, *serviceName)) {
            continue;
        }
        if (record.mIsCindralService && record.mCurrentState != SERVICE_STOPPED &&
            record.mCurrentState != SERVICE_STOP_PENDING) {
            return true;
        }
    }
    return false;
}

bool CindralInfo::IsHostIPv4Address(DWORD hostOrderAddress) const {
    return std::find(mHostIPv4Addresses.begin(), mHostIPv4Addresses.end(), hostOrderAddress) !=
           mHostIPv4Addresses.end();
}

bool CindralInfo::IsHostIPv6Address(const SocketAddressIPv6& address) const {
    return std::any_of(mHostIPv6Addresses.begin(), mHostIPv6Addresses.end(),
                       [&](const SocketAddressIPv6& host) { return SameSocketAddress(host, address); });
}

// For an unknown service the caller's vector is left as it was, so it should be empty before the
// call. Otherwise its contents are replaced. The list may contain the unreadable marker.
void CindralInfo::GetServiceIPAddresses(const std::string& serviceName, std::vector<DWORD>* addresses) const {
    const DWORD index = GetServiceIndex(serviceName);
    if (index == kNoIndex) {
        return;
    }
    *addresses = mServices[index].mIPv4Addresses;
    LogServiceAddresses("GetServiceIPAddresses", "IP", serviceName, *addresses,
                        [](DWORD address) { return IPv4ToDotted(address); });
}

void CindralInfo::GetServiceAddresses(const std::string& serviceName,
                                      std::vector<SocketAddressIPv6>* addresses) const {
    const DWORD index = GetServiceIndex(serviceName);
    if (index == kNoIndex) {
        return;
    }
    *addresses = mServices[index].mIPv6Addresses;
    LogServiceAddresses("GetServiceAddresses", "IPv6", serviceName, *addresses,
                        [](const SocketAddressIPv6& address) { return N(MakeAddressStringFromSockAddrIn6W(address)); });
}

void CindralInfo::GetServiceIPAddresses(const std::string& serviceName, std::vector<SocketAddressRecord>* addresses,
                                        bool withLoopback) const {
    const DWORD index = GetServiceIndex(serviceName);
    if (index == kNoIndex) {
        return;
    }
    *addresses = mServices[index].mIPAgnosticAddresses;
    // Added to the caller's copy only, after the service's own addresses and without a check for
    // duplicates.
    if (withLoopback) {
        addresses->insert(addresses->end(), mLoopbackAddresses.begin(), mLoopbackAddresses.end());
    }
    LogServiceAddresses("GetServiceIPAddresses", "IP agnostic", serviceName, *addresses,
                        [](const SocketAddressRecord& address) { return N(MakeAddressStringW(address)); });
}

// Changes the list in memory only; the registry and mIPv4Configured stay as they are. Call it
// before ValidateServiceAddresses, which carries the IPv4 list over into the IP-agnostic one.
void CindralInfo::SetServiceIPAddressesToHost(const std::string& serviceName) {
    const DWORD index = GetServiceIndex(serviceName);
    ASSERT_LOG(index != ((DWORD)-1));
    if (index != kNoIndex) {
        mServices[index].mIPv4Addresses = mHostIPv4Addresses;
    }
}

// Replaces the whole list, including what an earlier ValidateServiceAddresses merged in. A later
// validation adds to the list given here.
void CindralInfo::SetServiceIPAgnosticAddresses(const std::string& serviceName,
                                                const std::vector<SocketAddressRecord>& list) {
    CindralServiceRecord* record = MutableRecord(serviceName);
    if (record != nullptr) {
        record->mIPAgnosticAddresses = list;
    }
}

// Looks only in the IPv4 list, not in the IP-agnostic one, and gives false for an unknown service.
bool CindralInfo::ServiceListensOnIPv4(const std::string& serviceName, DWORD hostOrderAddress) const {
    const CindralServiceRecord* record = FindRecord(serviceName);
    return record != nullptr && std::find(record->mIPv4Addresses.begin(), record->mIPv4Addresses.end(),
                                          hostOrderAddress) != record->mIPv4Addresses.end();
}

bool CindralInfo::ServiceListensOnIPv6(const std::string& serviceName, const SocketAddressIPv6& address) const {
    const CindralServiceRecord* record = FindRecord(serviceName);
    return record != nullptr &&
           std::any_of(record->mIPv6Addresses.begin(), record->mIPv6Addresses.end(),
                       [&](const SocketAddressIPv6& own) { return SameSocketAddress(own, address); });
}

// ---- start-up changes ----

void CindralInfo::UpdateIPAddressFromCluster(const std::string& serviceName,
                                             const std::vector<DWORD>* clusterIPAddresses) {
    const DWORD index = GetServiceIndex(serviceName, true);
    if (index == kNoIndex) {
        QVLOG(CindralServices, Error,
              "****  CindralInfo::UpdateIPAddressFromCluster(), for service '%s', no index in mCindralInfo found  "
              "****\n",
              serviceName.c_str());
        return;
    }
    ASSERT_LOG(clusterIPAddresses != 0);
    if (clusterIPAddresses == nullptr) {
        return;
    }
    std::vector<DWORD>& own = mServices[index].mIPv4Addresses;
    // The comparison depends on order. The same addresses in another order go on to the steps
    // below, which does no harm: the intersection then keeps them all.
    if (own == *clusterIPAddresses) {
        return;
    }
    std::vector<std::string> configured;
    // Only the result matters here, as the entries were already parsed into the service's list.
    // Without a key that list holds the host's addresses, which say nothing about the cluster, so
    // the group's list replaces it outright.
    if (!GetNonRefreshableRegistryREG_MULTI_SZ(serviceName, "IPAddress", nullptr, &configured)) {
        QVLOG(CindralServices, Info,
              "IPAddresses key is empty for service '%s' - using full set of addresses obtained from cluster group\n",
              serviceName.c_str());
        own = *clusterIPAddresses;
        return;
    }
    std::vector<DWORD> kept;
    // Keeps the addresses found in both lists, in the registry's order: A, B against a group of B,
    // C leaves B and warns about A. All unreadable markers have the same value, so they stay or go
    // together and still match their stored texts.
    for (DWORD address : own) {
        if (std::find(clusterIPAddresses->begin(), clusterIPAddresses->end(), address) != clusterIPAddresses->end()) {
            kept.push_back(address);
        } else {
            QVLOG(CindralServices, Warn,
                  "Quorvant service '%s' contains IP Address '%s' in the registry, but this address is not in the "
                  "cluster group.\n",
                  serviceName.c_str(), IPv4ToDotted(address).c_str());
        }
    }
    // Both texts are made before the list is overwritten, so that the messages show what the
    // registry had given.
    const std::string ownText = FormatIPv4AddressList(own);
    const std::string clusterText = FormatIPv4AddressList(*clusterIPAddresses);
    if (!kept.empty()) {
        QVLOG(CindralServices, Info,
              "Combined list of addresses from registry with those of cluster group for service '%s'.  Will listen "
              "on '%s'.  IPAddresses = '%s', cluster group = '%s'.\n",
              serviceName.c_str(), FormatIPv4AddressList(kept).c_str(), ownText.c_str(), clusterText.c_str());
        own = kept;
        return;
    }
    // With no address in common the group's list wins, because keeping the configured one would
    // bind the service to addresses outside its cluster group. The event log tells the
    // administrator that the setting was not followed.
    AddMessageToEventLogW(EVENTLOG_WARNING_TYPE,
                          u"Quorvant service '%ls' will listen on all IP addresses in its cluster group.  The "
                          u"non-refreshable registry setting 'IPAddresses' is invalid and does not contain any "
                          u"addresses that match the addresses of the cluster group.",
                          Utf8ToUtf16(serviceName).c_str());
    QVLOG(CindralServices, Info,
          "IPAddresses key for service '%s' is not empty but does not contain any addresses that are in the cluster "
          "group.  IPAddresses = '%s', cluster group = '%s'.\n",
          serviceName.c_str(), ownText.c_str(), clusterText.c_str());
    own = *clusterIPAddresses;
}

// Merges the service's usable IPv4 and IPv6 addresses into its IP-agnostic list and reports the
// others. Any change from UpdateIPAddressFromCluster or SetServiceIPAddressesToHost must be made
// first, since addresses merged earlier are not taken out again.
bool CindralInfo::ValidateServiceAddresses(const std::string& serviceName, bool clustered, const WString& serverName) {
    CindralServiceRecord* record = MutableRecord(serviceName);
    if (record == nullptr) {
        return false;
    }
    const std::string server = N(serverName);
    std::vector<SocketAddressRecord> list = record->mIPAgnosticAddresses;
    // The two flags differ for duplicates: an address already in the list is accepted but not
    // appended. On a second run with the same lists nothing is appended, yet the result is still
    // true.
    bool appended = false;
    bool accepted = false;
    auto append = [&](const SocketAddressRecord& address) {
        accepted = true;
        if (std::none_of(list.begin(), list.end(),
                         [&](const SocketAddressRecord& existing) { return SameSocketAddress(existing, address); })) {
            list.push_back(address);
            appended = true;
        }
    };
    auto refuse = [&](const std::string& text) {
        QVLOG(CindralServices, Error, "The IP Address '%s' is invalid on the server '%s'.\n", text.c_str(),
              server.c_str());
        AddMessageToEventLogA(EVENTLOG_ERROR_TYPE, "The IP Address '%s' is invalid on the server '%s'.\n",
                              text.c_str(), server.c_str());
    };

    std::size_t unreadable = 0;
    for (DWORD address : record->mIPv4Addresses) {
        // An entry that is no address is refused on a cluster too: nothing
        // could listen on it.
        if (address == kUnreadableIPv4) {
            // Takes the next stored text for each marker: for A, marker, marker with the texts x
            // and y, it reports x and then y. If the texts run out, the marker's own dotted form
            // is reported.
            refuse(unreadable < record->mUnreadableIPv4.size() ? record->mUnreadableIPv4[unreadable++]
                                                               : IPv4ToDotted(address));
        } else if (IsHostIPv4Address(address) || clustered) {
            append(MakeSocketAddressRecord(address));
        } else {
            refuse(IPv4ToDotted(address));
        }
    }
    for (const SocketAddressIPv6& address : record->mIPv6Addresses) {
        // The same rule as for IPv4, without a marker test, since unreadable IPv6 entries never
        // reach this list.
        if (IsHostIPv6Address(address) || clustered) {
            append(MakeSocketAddressRecord(address));
            continue;
        }
        const std::string text = N(MakeAddressStringFromSockAddrIn6W(address));
        QVLOG(CindralServices, Error, "This IP Address '%s' is invalid on the server '%s'.\n", text.c_str(),
              server.c_str());
        AddMessageToEventLogA(EVENTLOG_ERROR_TYPE, "This IP Address '%s' is invalid on the server '%s'.\n",
                              text.c_str(), server.c_str());
    }
    // IPv6 and IP-agnostic entries that are no address were left out when
    // the lists were read; the administrator hears of them here.
    for (const std::string& text : record->mUnreadableOther) {
        refuse(text);
    }
    // Only the IP-agnostic list is updated. Refused addresses stay in the IPv4 and IPv6 lists, so
    // ServiceListensOnIPv4 and ServiceListensOnIPv6 still find them.
    if (appended) {
        record->mIPAgnosticAddresses = list;
    }
    // One accepted IPv4 or IPv6 address is enough for true, however many were refused. Entries
    // that were in the IP-agnostic list from the start do not count by themselves.
    return accepted;
}
