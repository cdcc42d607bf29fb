// Sockets in the server's vocabulary: SOCKET handles, socket addresses with
// Windows' address-family numbers (IPv4 2, IPv6 23) and Windows' byte
// layouts (16-byte IPv4, 28-byte IPv6, 128-byte storage), and the blocking
// calls the line-oriented servers make.
//
// Error contract: calls that return int give 0 (or a count) on success and
// SOCKET_ERROR on failure; calls that return a SOCKET give INVALID_SOCKET on
// failure. Every failure leaves its WinSock error (WSAE...) in the
// last-error slot, which WSAGetLastError reads.
//
// Behaviour the server relies on, made explicit here:
// - An IPv6 socket carries IPv6 only (IPV6_V6ONLY), as on Windows, so that
//   the IPv4 and IPv6 wildcard addresses can be listened on side by side.
// - A listening port is never shared: a second bind to a port another
//   socket listens on fails with WSAEADDRINUSE. Connections of an earlier
//   run lingering in TIME_WAIT do not block a restarted server's bind.
// - The blocking calls also work on a socket bound to a completion queue
//   (which makes it non-blocking underneath): they wait as a blocking
//   socket would.
#pragma once

#include "platform/last_error.h"
#include "platform/text.h"
#include "platform/win_types.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

using SOCKET = std::uintptr_t;
constexpr SOCKET INVALID_SOCKET = ~static_cast<SOCKET>(0);
constexpr int SOCKET_ERROR = -1;

inline DWORD WSAGetLastError() { return GetLastError(); }

// WinSock's start-up and clean-up. A version up to 2.2 is accepted (0), a
// later one is WSAVERNOTSUPPORTED. From the start-up on, a send of any kind
// (file data included) to a connection its peer has closed fails with an
// error and never ends the process.
constexpr WORD MakeWinSockVersion(BYTE major, BYTE minor) { return static_cast<WORD>(major | (minor << 8)); }
int WSAStartup(WORD version);
int WSACleanup();

// Address families, with Windows' numbers.
constexpr WORD kAddressFamilyUnspecified = 0;
constexpr WORD kAddressFamilyIPv4 = 2;
constexpr WORD kAddressFamilyAppleTalk = 16;
constexpr WORD kAddressFamilyIPv6 = 23;

constexpr int kSocketTypeStream = 1;
constexpr int kSocketTypeDatagram = 2;
constexpr int kIpProtocolTcp = 6;
constexpr int kIpProtocolUdp = 17;

// Receive and send flags.
constexpr int kMsgPeek = 0x2;
// Marks a send as part of a larger message. Stream sockets ignore it, as
// WinSock's TCP does.
constexpr int kMsgPartial = 0x8000;

// ShutdownSocket directions.
constexpr int SD_RECEIVE = 0;
constexpr int SD_SEND = 1;
constexpr int SD_BOTH = 2;

// Ports and addresses in these structures are in network byte order.
struct alignas(8) SOCKADDR_STORAGE {
    WORD ss_family = kAddressFamilyUnspecified;
    BYTE mData[126] = {};
};

struct SOCKADDR_IN {
    WORD sin_family;
    WORD sin_port;
    BYTE sin_addr[4];
    BYTE sin_zero[8];
};

struct SOCKADDR_IN6 {
    WORD sin6_family;
    WORD sin6_port;
    DWORD sin6_flowinfo;
    BYTE sin6_addr[16];
    DWORD sin6_scope_id;
};

// An AppleTalk (DDP) address: network number, node and socket.
struct SOCKADDR_AT {
    WORD sat_family;
    WORD sat_net;
    BYTE sat_node;
    BYTE sat_socket;
};

static_assert(sizeof(SOCKADDR_STORAGE) == 128);
static_assert(sizeof(SOCKADDR_IN) == 16);
static_assert(sizeof(SOCKADDR_IN6) == 28);

inline SOCKADDR_IN* AsIPv4(SOCKADDR_STORAGE* address) { return reinterpret_cast<SOCKADDR_IN*>(address); }
inline const SOCKADDR_IN* AsIPv4(const SOCKADDR_STORAGE* address) {
    return reinterpret_cast<const SOCKADDR_IN*>(address);
}
inline SOCKADDR_IN6* AsIPv6(SOCKADDR_STORAGE* address) { return reinterpret_cast<SOCKADDR_IN6*>(address); }
inline const SOCKADDR_IN6* AsIPv6(const SOCKADDR_STORAGE* address) {
    return reinterpret_cast<const SOCKADDR_IN6*>(address);
}

// 16 for IPv4, 28 for IPv6, 0 for anything else.
int SocketAddressLength(const SOCKADDR_STORAGE& address);
// The port of an IPv4 or IPv6 address in host order (0 for other families);
// SetSocketAddressPort stores one.
WORD GetSocketAddressPort(const SOCKADDR_STORAGE& address);
void SetSocketAddressPort(SOCKADDR_STORAGE* address, WORD port);

// Numeric address text ("192.0.2.1", "::1", "fe80::1%2") and a port in host
// order; false for anything that is not a numeric IPv4 or IPv6 address.
bool ParseSocketAddress(std::string_view text, WORD port, SOCKADDR_STORAGE* address);

// The system's text form of an address: "192.0.2.1:548", "[::1]:548",
// and without the port when it is 0 ("192.0.2.1", "fe80::1%2").
// "Unknown" for another family.
WString SocketAddressToString(const SOCKADDR_STORAGE& address);
std::string SocketAddressToStringA(const SOCKADDR_STORAGE& address);

// The passive (wildcard) addresses for a service, as getaddrinfo gives them
// with the flags passive and numeric host, any family, stream, TCP. Returns
// 0 or the resolver's error, with its text in `errorText`.
int ResolvePassiveAddresses(const std::string& service, std::vector<SOCKADDR_STORAGE>* addresses,
                            std::string* errorText);

SOCKET OpenSocket(WORD family, int type, int protocol);
// A connected pair of local stream sockets (in-process transports, tests).
int CreateSocketPair(SOCKET pair[2]);
// Closes the socket; overlapped operations still pending on it complete
// with ERROR_OPERATION_ABORTED.
int CloseSocket(SOCKET s);
int BindSocket(SOCKET s, const SOCKADDR_STORAGE& address);
int ListenOnSocket(SOCKET s, int backlog);
// Waits for a connection; `peer` (optional) receives its address.
SOCKET AcceptSocket(SOCKET s, SOCKADDR_STORAGE* peer);
int ConnectSocket(SOCKET s, const SOCKADDR_STORAGE& address);
int GetSocketName(SOCKET s, SOCKADDR_STORAGE* address);
int GetPeerName(SOCKET s, SOCKADDR_STORAGE* address);

// One receive: the byte count (0 when the peer has closed) or SOCKET_ERROR.
// Flags: kMsgPeek.
int RecvSocket(SOCKET s, void* buffer, int length, int flags);
// One send: the byte count sent or SOCKET_ERROR. Flags: kMsgPartial. A
// peer that has gone gives WSAECONNRESET, never a signal.
int SendSocket(SOCKET s, const void* buffer, int length, int flags);
// Sends every byte, waiting for room as a blocking socket would: 0, or
// SOCKET_ERROR with *sent telling what went before the failure.
int SendAllSocket(SOCKET s, const void* buffer, std::size_t length, std::size_t* sent);
int ShutdownSocket(SOCKET s, int how);

// Socket options the servers set.
int SetSocketExclusiveAddressUse(SOCKET s, bool exclusive);
// The IPv6 protection level (10 unrestricted, 20 edge-restricted, 30
// restricted). Linux has no such per-socket filter: a valid level is
// accepted and has no effect; another value fails with WSAEINVAL.
int SetSocketIPv6ProtectionLevel(SOCKET s, DWORD level);
int GetSocketLinger(SOCKET s, bool* on, WORD* seconds);
int SetSocketLinger(SOCKET s, bool on, WORD seconds);
int SetSocketNoDelay(SOCKET s, bool noDelay);
int SetSocketBufferSizes(SOCKET s, int receiveBytes, int sendBytes);

// A set of at most 64 sockets for SelectReadable, kept by the caller
// between calls.
class SocketSet {
public:
    static constexpr std::size_t kCapacity = 64;

    bool Contains(SOCKET s) const;
    // False when the set is full (the socket is not added).
    bool Add(SOCKET s);
    void Remove(SOCKET s);
    void Clear() { mCount = 0; }
    std::size_t Count() const { return mCount; }
    SOCKET At(std::size_t index) const { return mSockets[index]; }

private:
    SOCKET mSockets[kCapacity] = {};
    std::size_t mCount = 0;
};

// Waits until a socket of the set is readable (or has a connection to
// accept), at most `timeoutMs` (INFINITE waits for good). Leaves only the
// ready sockets in the set and returns their count; 0 on time-out.
int SelectReadable(SocketSet* set, DWORD timeoutMs);
// The same for one socket: 1 readable, 0 time-out, SOCKET_ERROR.
int WaitSocketReadable(SOCKET s, DWORD timeoutMs);

// ---- Datagram sockets ----

// One datagram, waited for as a blocking socket would: its length, with the
// sender's address in `from`. A datagram longer than `length` is cut to it
// (its rest is lost, never handed to the next receive).
int ReceiveFromSocket(SOCKET s, void* buffer, int length, SOCKADDR_STORAGE* from);
// One datagram to `to`: the bytes sent or SOCKET_ERROR.
int SendToSocket(SOCKET s, const void* buffer, int length, const SOCKADDR_STORAGE& to);
// Joins the IPv4 multicast group `group` on the interface that holds the
// local address `interfaceAddress` (both four bytes in network order). An
// interface that is in the group already (the socket joined it through
// another address of that interface) counts as joined: 0.
int JoinIPv4MulticastGroup(SOCKET s, const BYTE group[4], const BYTE interfaceAddress[4]);

// A signal that wakes a thread waiting on a socket (closing a socket does
// not wake a thread waiting on it). Once signalled it stays so.
class SocketWakeup {
public:
    // Valid() is false, with the last error set, when the system has no
    // descriptor to spare.
    SocketWakeup();
    ~SocketWakeup();
    SocketWakeup(const SocketWakeup&) = delete;
    SocketWakeup& operator=(const SocketWakeup&) = delete;

    bool Valid() const { return mFd >= 0; }
    // From any thread.
    void Signal();
    bool IsSignalled() const;

private:
    friend int WaitSocketReadableOrWoken(SOCKET s, const SocketWakeup& wakeup, DWORD timeoutMs);
    int mFd;
};

// What WaitSocketReadableOrWoken saw.
constexpr int kSocketWait_TimedOut = 0;
constexpr int kSocketWait_Readable = 1;
constexpr int kSocketWait_Woken = 2;  // also when the socket is readable too
// Waits until `s` has something to receive or `wakeup` is signalled, at
// most `timeoutMs` (INFINITE waits for good): one of the kSocketWait_
// values, or SOCKET_ERROR.
int WaitSocketReadableOrWoken(SOCKET s, const SocketWakeup& wakeup, DWORD timeoutMs);

// The hardware address of an IPv4 neighbour from the system's neighbour
// (ARP) table. ERROR_SUCCESS, or ERROR_BAD_NET_NAME when the address has no
// complete entry.
DWORD LookupIPv4NeighbourMac(const BYTE address[4], BYTE mac[6]);
