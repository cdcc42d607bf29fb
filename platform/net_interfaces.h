// The host's network interfaces and addresses, name resolution and the text
// form of socket addresses, in the server's vocabulary.
//
// Socket addresses are held in Windows' byte layouts with Windows' family
// numbers (IPv4 2, IPv6 23): a 16-byte IPv4 socket address, a 28-byte IPv6
// socket address (family, port, flow information, address, scope) and a
// 128-byte record large enough for either, the rest zero. Ports, addresses
// and flow information are in network byte order, the scope in host order,
// so two records of the same address compare equal byte for byte.
//
// Error contract: calls that return DWORD give ERROR_SUCCESS or a WinSock
// error (WSAE..., from errno); the resolver calls return 0 or the resolver's
// own error with its text. Nothing here logs.
#pragma once

#include "platform/text.h"
#include "platform/win_types.h"

#include <cstring>
#include <string>
#include <vector>

constexpr WORD kSocketFamilyIPv4 = 2;
constexpr WORD kSocketFamilyIPv6 = 23;

struct SocketAddressIPv4 {
    WORD mFamily = kSocketFamilyIPv4;
    WORD mPort = 0;
    BYTE mAddress[4] = {};
    BYTE mZero[8] = {};
};

struct SocketAddressIPv6 {
    WORD mFamily = kSocketFamilyIPv6;
    WORD mPort = 0;
    DWORD mFlowInfo = 0;
    BYTE mAddress[16] = {};
    DWORD mScopeId = 0;
};

struct alignas(8) SocketAddressRecord {
    WORD mFamily = 0;
    BYTE mData[126] = {};
};

static_assert(sizeof(SocketAddressIPv4) == 16);
static_assert(sizeof(SocketAddressIPv6) == 28);
static_assert(sizeof(SocketAddressRecord) == 128);

// Byte-for-byte equality over the whole structure (all 28 or 128 bytes).
inline bool SameSocketAddress(const SocketAddressIPv6& a, const SocketAddressIPv6& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}
inline bool SameSocketAddress(const SocketAddressRecord& a, const SocketAddressRecord& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// A record holding the IPv4 address `hostOrderAddress` (port 0), or the
// given IPv4 or IPv6 socket address; the rest of the record is zero.
SocketAddressRecord MakeSocketAddressRecord(DWORD hostOrderAddress);
SocketAddressRecord MakeSocketAddressRecord(const SocketAddressIPv4& address);
SocketAddressRecord MakeSocketAddressRecord(const SocketAddressIPv6& address);

// IPv4 values in host byte order as dotted text, and dotted text as a value
// in host byte order. The parser takes what inet_addr takes ("10.1",
// "0x0a.1.2.3"); anything else, and "255.255.255.255" itself, gives
// 0xFFFFFFFF (INADDR_NONE), as inet_addr does.
std::string IPv4ToDotted(DWORD hostOrderAddress);
DWORD ParseDottedIPv4(const std::string& text);

// The system's text form of a socket address: "192.0.2.1" or
// "192.0.2.1:548" for IPv4, "2001:db8::1", "fe80::1%3" or "[::1]:548" for
// IPv6 (the scope shown when it is not 0, the brackets only with a port).
// False for another family or a record that is not an address.
bool SocketAddressToText(const SocketAddressRecord& address, WString* text);

// One IPv4 address of an interface, as the interface list shows it. Flags
// use Windows' interface-list values.
constexpr DWORD kInterfaceFlagUp = 0x1;
constexpr DWORD kInterfaceFlagBroadcast = 0x2;
constexpr DWORD kInterfaceFlagLoopback = 0x4;
constexpr DWORD kInterfaceFlagPointToPoint = 0x8;
constexpr DWORD kInterfaceFlagMulticast = 0x10;

struct InterfaceIPv4Entry {
    std::string mInterfaceName;
    DWORD mFlags = 0;
    DWORD mAddress = 0;    // host byte order
    DWORD mNetmask = 0;    // host byte order
    DWORD mBroadcast = 0;  // host byte order; 0 when the interface has none
};

// Every IPv4 address configured on an interface of this host (the network
// namespace of the calling thread), up or not, in the system's order.
DWORD ListInterfaceIPv4Addresses(std::vector<InterfaceIPv4Entry>* entries);
// Every IPv6 address configured on an interface of this host, with its
// scope (the interface index for link-local addresses, else 0).
DWORD ListInterfaceIPv6Addresses(std::vector<SocketAddressIPv6>* addresses);

// The host's name as the system reports it (not cut at a dot).
DWORD GetHostNameA(std::string* name);

// Resolves `name` for stream sockets over TCP: family kSocketFamilyIPv4,
// kSocketFamilyIPv6 or 0 for both. `numericOnly` refuses anything but a
// numeric address (no lookup). Appends one record per result; returns 0 or
// the resolver's error with its text in `errorText`.
int ResolveHostAddresses(const std::string& name, WORD family, bool numericOnly,
                         std::vector<SocketAddressRecord>* results, std::string* errorText);

// One result of a look-up that asked for the canonical name: the address
// (a record of family 0xFFFF for another family) and the canonical name on
// the entries that carry one (empty on the others).
struct ResolvedHostEntry {
    SocketAddressRecord mAddress;
    std::string mCanonicalName;
};
// Resolves `name` for stream sockets over TCP, any family, asking for the
// canonical name (`numericOnly` refuses anything but a numeric address).
// Appends the results in the resolver's order; 0 or the resolver's error
// with its text in `errorText`.
int ResolveHostCanonicalName(const std::string& name, bool numericOnly, std::vector<ResolvedHostEntry>* results,
                             std::string* errorText);
// The host name of an IPv4 or IPv6 address by reverse look-up (a name is
// required: no numeric answer). 0 or the resolver's error with its text.
int LookupHostNameOfAddress(const SocketAddressRecord& address, std::string* name, std::string* errorText);

// The hardware address of the host's first network adapter (the
// non-loopback interface with the lowest index that has one), padded with
// zeros to 8 bytes; `length` gets its real length. ERROR_NOT_FOUND when
// there is none, or the system's error when the list cannot be read.
DWORD GetFirstAdapterHardwareAddress(BYTE address[8], DWORD* length);
