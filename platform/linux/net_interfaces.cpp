// Interface addresses from getifaddrs, names from getaddrinfo, text forms
// from inet_ntop: the native structures become Windows-shaped records here
// and nowhere else.
#include "platform/net_interfaces.h"

#include "platform/win_errors.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace {

// Lists the machine's interface addresses, resolves names to addresses and back, and renders
// addresses as text. Native addresses pass through FromNative, and look-up results are then packed
// by MakeSocketAddressRecord into one record type for both families; code that unpacks a record
// tests mFamily first. Ports and address bytes inside records stay in network order, while a bare
// DWORD address is in host order. Interface functions return Windows error codes, but resolver
// functions return the getaddrinfo or getnameinfo code. List results are appended to the caller's
// vector.
SocketAddressIPv6 FromNative(const sockaddr_in6& native) {
    // No family is assigned here, so the one that readers of the packed record test has to come
    // from the initial state of SocketAddressIPv6.
    SocketAddressIPv6 address;
    address.mPort = native.sin6_port;
    address.mFlowInfo = native.sin6_flowinfo;
    std::memcpy(address.mAddress, &native.sin6_addr, 16);
    address.mScopeId = native.sin6_scope_id;
    return address;
}

SocketAddressIPv4 FromNative(const sockaddr_in& native) {
    SocketAddressIPv4 address;
    address.mPort = native.sin_port;
    std::memcpy(address.mAddress, &native.sin_addr, 4);
    return address;
}

DWORD HostOrder(const sockaddr* address) {
    if (address == nullptr || address->sa_family != AF_INET) {
        return 0;
    }
    return ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr);
}

}  // namespace

SocketAddressRecord MakeSocketAddressRecord(DWORD hostOrderAddress) {
    SocketAddressIPv4 address;
    // Records hold the bytes in network order: 0x7F000001 has to be stored as 127, 0, 0, 1
    // whatever the processor's byte order.
    const DWORD network = htonl(hostOrderAddress);
    std::memcpy(address.mAddress, &network, 4);
    return MakeSocketAddressRecord(address);
}

SocketAddressRecord MakeSocketAddressRecord(const SocketAddressIPv4& address) {
    SocketAddressRecord record;
    // Copies just the IPv4 part, and the rest of the record keeps its initial value. This relies
    // on both layouts having the family in the same place, since SocketAddressToText reads it from
    // the record before it knows which structure to copy out.
    std::memcpy(static_cast<void*>(&record), &address, sizeof address);
    return record;
}

SocketAddressRecord MakeSocketAddressRecord(const SocketAddressIPv6& address) {
    SocketAddressRecord record;
    std::memcpy(static_cast<void*>(&record), &address, sizeof address);
    return record;
}

std::string IPv4ToDotted(DWORD hostOrderAddress) {
    in_addr native{};
    native.s_addr = htonl(hostOrderAddress);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &native, text, sizeof text);
    return text;
}

DWORD ParseDottedIPv4(const std::string& text) { return ntohl(inet_addr(text.c_str())); }

// Returns false for a family other than IPv4 and IPv6, and leaves *out untouched in that case.
bool SocketAddressToText(const SocketAddressRecord& record, WString* out) {
    char text[INET6_ADDRSTRLEN + 32] = {};
    if (record.mFamily == kSocketFamilyIPv4) {
        SocketAddressIPv4 address;
        std::memcpy(static_cast<void*>(&address), &record, sizeof address);
        if (inet_ntop(AF_INET, address.mAddress, text, sizeof text) == nullptr) {
            return false;
        }
        std::string result = text;
        if (address.mPort != 0) {
            result += ":" + std::to_string(ntohs(address.mPort));
        }
        *out = Utf8ToUtf16(result);
        return true;
    }
    if (record.mFamily == kSocketFamilyIPv6) {
        SocketAddressIPv6 address;
        std::memcpy(static_cast<void*>(&address), &record, sizeof address);
        if (inet_ntop(AF_INET6, address.mAddress, text, sizeof text) == nullptr) {
            return false;
        }
        std::string result = text;
        // The scope has to be added before the brackets, as it belongs to the address: fe80::1
        // with scope 2 and port 443 gives "[fe80::1%2]:443".
        if (address.mScopeId != 0) {
            result += "%" + std::to_string(address.mScopeId);
        }
        // The brackets keep the port's colon apart from those of the address, so they appear only
        // together with a port.
        if (address.mPort != 0) {
            result = "[" + result + "]:" + std::to_string(ntohs(address.mPort));
        }
        *out = Utf8ToUtf16(result);
        return true;
    }
    return false;
}

// Adds one entry per IPv4 address, so an interface with two addresses appears twice. Entries
// already in the vector stay, and a failed getifaddrs adds none.
DWORD ListInterfaceIPv4Addresses(std::vector<InterfaceIPv4Entry>* entries) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return WinSocketErrorFromErrno(errno);
    }
    for (const ifaddrs* item = list; item != nullptr; item = item->ifa_next) {
        // getifaddrs may report an interface with a null address, so that test must come before
        // the family is read.
        if (item->ifa_addr == nullptr || item->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        InterfaceIPv4Entry entry;
        entry.mInterfaceName = item->ifa_name != nullptr ? item->ifa_name : "";
        const unsigned int flags = item->ifa_flags;
        // The flags are translated one by one because callers get the kInterfaceFlag values, not
        // the native IFF bits; other native bits are dropped.
        entry.mFlags = ((flags & IFF_UP) != 0 ? kInterfaceFlagUp : 0) |
                       ((flags & IFF_BROADCAST) != 0 ? kInterfaceFlagBroadcast : 0) |
                       ((flags & IFF_LOOPBACK) != 0 ? kInterfaceFlagLoopback : 0) |
                       ((flags & IFF_POINTOPOINT) != 0 ? kInterfaceFlagPointToPoint : 0) |
                       ((flags & IFF_MULTICAST) != 0 ? kInterfaceFlagMulticast : 0);
        entry.mAddress = HostOrder(item->ifa_addr);
        entry.mNetmask = HostOrder(item->ifa_netmask);
        // ifa_broadaddr and ifa_dstaddr share one field: only a broadcast
        // interface has a broadcast address there.
        entry.mBroadcast = (flags & IFF_BROADCAST) != 0 ? HostOrder(item->ifa_broadaddr) : 0;
        entries->push_back(entry);
    }
    freeifaddrs(list);
    return ERROR_SUCCESS;
}

DWORD ListInterfaceIPv6Addresses(std::vector<SocketAddressIPv6>* addresses) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return WinSocketErrorFromErrno(errno);
    }
    for (const ifaddrs* item = list; item != nullptr; item = item->ifa_next) {
        if (item->ifa_addr == nullptr || item->ifa_addr->sa_family != AF_INET6) {
            continue;
        }
        // The family test above is what makes this cast valid. The scope id is kept, which tells
        // apart equal link-local addresses on different interfaces.
        addresses->push_back(FromNative(*reinterpret_cast<const sockaddr_in6*>(item->ifa_addr)));
    }
    freeifaddrs(list);
    return ERROR_SUCCESS;
}

DWORD GetHostNameA(std::string* name) {
    char buffer[HOST_NAME_MAX + 1] = {};
    // One byte less than the buffer is offered, so the last zero stays in place and ends the text.
    if (gethostname(buffer, sizeof buffer - 1) != 0) {
        return WinSocketErrorFromErrno(errno);
    }
    *name = buffer;
    return ERROR_SUCCESS;
}

// Appends to results and returns 0, or returns the getaddrinfo code with results untouched.
// errorText may be null. With numericOnly the name must already be a numeric address, and no name
// look-up is made.
int ResolveHostAddresses(const std::string& name, WORD family, bool numericOnly,
                         std::vector<SocketAddressRecord>* results, std::string* errorText) {
    addrinfo hints{};
    // A family other than the two known ones asks for both IPv4 and IPv6.
    hints.ai_family = family == kSocketFamilyIPv4 ? AF_INET : family == kSocketFamilyIPv6 ? AF_INET6 : AF_UNSPEC;
    // Fixing one socket type and protocol matters: without them getaddrinfo repeats each address
    // for every type it supports.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = numericOnly ? AI_NUMERICHOST : 0;
    addrinfo* list = nullptr;
    const int error = getaddrinfo(name.c_str(), nullptr, &hints, &list);
    if (error != 0) {
        // EAI_SYSTEM only says that the reason is in errno, so errno has to be read before another
        // call can change it.
        if (errorText != nullptr) {
            *errorText = error == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(error);
        }
        return error;
    }
    for (const addrinfo* item = list; item != nullptr; item = item->ai_next) {
        // The length is checked along with the family, so that the cast never reads past a shorter
        // address.
        if (item->ai_family == AF_INET && item->ai_addrlen >= sizeof(sockaddr_in)) {
            results->push_back(
                MakeSocketAddressRecord(FromNative(*reinterpret_cast<const sockaddr_in*>(item->ai_addr))));
        } else if (item->ai_family == AF_INET6 && item->ai_addrlen >= sizeof(sockaddr_in6)) {
            results->push_back(
                MakeSocketAddressRecord(FromNative(*reinterpret_cast<const sockaddr_in6*>(item->ai_addr))));
        } else {
            // Another family: a record that names it, so callers can skip it.
            SocketAddressRecord other;
            other.mFamily = static_cast<WORD>(0xFFFF);
            results->push_back(other);
        }
    }
    freeaddrinfo(list);
    return 0;
}

int ResolveHostCanonicalName(const std::string& name, bool numericOnly, std::vector<ResolvedHostEntry>* results,
                             std::string* errorText) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    // The canonical name is requested only when real look-ups are allowed; a numeric query returns
    // addresses alone.
    hints.ai_flags = numericOnly ? AI_NUMERICHOST : AI_CANONNAME;
    addrinfo* list = nullptr;
    const int error = getaddrinfo(name.c_str(), nullptr, &hints, &list);
    if (error != 0) {
        if (errorText != nullptr) {
            *errorText = error == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(error);
        }
        return error;
    }
    for (const addrinfo* item = list; item != nullptr; item = item->ai_next) {
        ResolvedHostEntry entry;
        if (item->ai_family == AF_INET && item->ai_addrlen >= sizeof(sockaddr_in)) {
            entry.mAddress = MakeSocketAddressRecord(FromNative(*reinterpret_cast<const sockaddr_in*>(item->ai_addr)));
        } else if (item->ai_family == AF_INET6 && item->ai_addrlen >= sizeof(sockaddr_in6)) {
            entry.mAddress =
                MakeSocketAddressRecord(FromNative(*reinterpret_cast<const sockaddr_in6*>(item->ai_addr)));
        } else {
            entry.mAddress.mFamily = static_cast<WORD>(0xFFFF);
        }
        // getaddrinfo sets the canonical name on the first item of its list only, so later entries
        // keep their initial mCanonicalName.
        if (item->ai_canonname != nullptr) {
            entry.mCanonicalName = item->ai_canonname;
        }
        results->push_back(std::move(entry));
    }
    freeaddrinfo(list);
    return 0;
}

int LookupHostNameOfAddress(const SocketAddressRecord& address, std::string* name, std::string* errorText) {
    // Large enough and suitably aligned for either family; zeroing it clears the fields that the
    // branches below don't set.
    sockaddr_storage native{};
    socklen_t length = 0;
    if (address.mFamily == kSocketFamilyIPv4) {
        SocketAddressIPv4 ipv4;
        std::memcpy(static_cast<void*>(&ipv4), &address, sizeof ipv4);
        auto* in = reinterpret_cast<sockaddr_in*>(&native);
        in->sin_family = AF_INET;
        in->sin_port = ipv4.mPort;
        std::memcpy(&in->sin_addr, ipv4.mAddress, 4);
        length = sizeof(sockaddr_in);
    } else if (address.mFamily == kSocketFamilyIPv6) {
        SocketAddressIPv6 ipv6;
        std::memcpy(static_cast<void*>(&ipv6), &address, sizeof ipv6);
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&native);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = ipv6.mPort;
        in6->sin6_flowinfo = ipv6.mFlowInfo;
        std::memcpy(&in6->sin6_addr, ipv6.mAddress, 16);
        in6->sin6_scope_id = ipv6.mScopeId;
        length = sizeof(sockaddr_in6);
    } else {
        if (errorText != nullptr) {
            *errorText = gai_strerror(EAI_FAMILY);
        }
        return EAI_FAMILY;
    }
    char host[NI_MAXHOST];
    // NI_NAMEREQD makes an address without a name an error instead of returning its numeric text
    // as if it were a name.
    const int error =
        getnameinfo(reinterpret_cast<const sockaddr*>(&native), length, host, sizeof host, nullptr, 0, NI_NAMEREQD);
    if (error != 0) {
        if (errorText != nullptr) {
            *errorText = error == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(error);
        }
        return error;
    }
    *name = host;
    return 0;
}

// Chooses the lowest interface index among non-loopback links with a non-zero hardware address, so
// the order of the list doesn't matter. With indexes 3, 2 and 4, link 3 is taken, 2 replaces it
// and 4 is skipped.
DWORD GetFirstAdapterHardwareAddress(BYTE address[8], DWORD* length) {
    std::memset(address, 0, 8);
    *length = 0;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        return WinSocketErrorFromErrno(errno);
    }
    int bestIndex = INT_MAX;
    for (const ifaddrs* item = list; item != nullptr; item = item->ifa_next) {
        if (item->ifa_addr == nullptr || item->ifa_addr->sa_family != AF_PACKET ||
            (item->ifa_flags & IFF_LOOPBACK) != 0) {
            continue;
        }
        const auto* link = reinterpret_cast<const sockaddr_ll*>(item->ifa_addr);
        if (link->sll_halen == 0 || link->sll_ifindex >= bestIndex) {
            continue;
        }
        bool allZero = true;
        // sll_halen can exceed the 8 bytes that sll_addr holds, so both this scan and the copy
        // below stop at 8.
        for (int i = 0; i < link->sll_halen && i < 8; ++i) {
            allZero = allZero && link->sll_addr[i] == 0;
        }
        if (allZero) {
            continue;
        }
        bestIndex = link->sll_ifindex;
        // Clears what an earlier candidate left: a 6-byte address after an 8-byte one would
        // otherwise keep two stale bytes.
        std::memset(address, 0, 8);
        const DWORD size = link->sll_halen < 8 ? link->sll_halen : 8;
        std::memcpy(address, link->sll_addr, size);
        *length = size;
    }
    freeifaddrs(list);
    // An accepted link has at least one address byte, so a length of 0 means that none was found.
    return *length != 0 ? ERROR_SUCCESS : ERROR_NOT_FOUND;
}
