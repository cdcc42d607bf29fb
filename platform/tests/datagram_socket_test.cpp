// Datagram sockets: a datagram and its sender, a datagram longer than the
// buffer cut without leaking into the next receive, multicast joins
// (a second address of a joined interface counts as joined, an address
// the host lacks fails), and the wake-up that ends a wait on a socket.
#include "platform/socket.h"
#include "platform/win_errors.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

SOCKADDR_STORAGE Loopback(WORD port) {
    SOCKADDR_STORAGE address;
    EXPECT_TRUE(ParseSocketAddress("127.0.0.1", port, &address));
    return address;
}

// A UDP socket bound to a free loopback port; its address in `bound`.
SOCKET BoundUdp(SOCKADDR_STORAGE* bound) {
    const SOCKET s = OpenSocket(kAddressFamilyIPv4, kSocketTypeDatagram, kIpProtocolUdp);
    EXPECT_NE(s, INVALID_SOCKET);
    EXPECT_EQ(BindSocket(s, Loopback(0)), 0);
    EXPECT_EQ(GetSocketName(s, bound), 0);
    return s;
}

TEST(DatagramSocket, ReceivesEachDatagramWithItsSenderAndCutsOneLongerThanTheBuffer) {
    SOCKADDR_STORAGE serverAddress;
    SOCKADDR_STORAGE clientAddress;
    const SOCKET server = BoundUdp(&serverAddress);
    const SOCKET client = BoundUdp(&clientAddress);

    const std::string longer(100, 'x');
    ASSERT_EQ(SendToSocket(client, longer.data(), static_cast<int>(longer.size()), serverAddress), 100);
    ASSERT_EQ(SendToSocket(client, "next", 4, serverAddress), 4);

    char buffer[64] = {};
    SOCKADDR_STORAGE from;
    EXPECT_EQ(ReceiveFromSocket(server, buffer, 10, &from), 10);
    EXPECT_EQ(std::string(buffer, 10), std::string(10, 'x'));
    EXPECT_EQ(SocketAddressToStringA(from), SocketAddressToStringA(clientAddress));
    // The rest of the long one is gone: the next receive is the next datagram.
    EXPECT_EQ(ReceiveFromSocket(server, buffer, sizeof buffer, &from), 4);
    EXPECT_EQ(std::string(buffer, 4), "next");

    // The reply goes back to where the request came from.
    ASSERT_EQ(SendToSocket(server, "back", 4, from), 4);
    EXPECT_EQ(ReceiveFromSocket(client, buffer, sizeof buffer, &from), 4);
    EXPECT_EQ(GetSocketAddressPort(from), GetSocketAddressPort(serverAddress));

    SOCKADDR_STORAGE unknown;
    unknown.ss_family = kAddressFamilyAppleTalk;
    EXPECT_EQ(SendToSocket(server, "x", 1, unknown), SOCKET_ERROR);
    EXPECT_EQ(CloseSocket(server), 0);
    EXPECT_EQ(CloseSocket(client), 0);
    EXPECT_EQ(ReceiveFromSocket(INVALID_SOCKET, buffer, 1, &from), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), static_cast<DWORD>(WSAEBADF));
}

TEST(DatagramSocket, JoinsAGroupOncePerInterfaceAndRefusesAnAddressTheHostLacks) {
    SOCKADDR_STORAGE bound;
    const SOCKET s = BoundUdp(&bound);
    const BYTE group[4] = {239, 255, 255, 253};
    const BYTE loopback[4] = {127, 0, 0, 1};
    const BYTE otherLoopback[4] = {127, 0, 0, 2};  // the same interface
    const BYTE absent[4] = {192, 0, 2, 77};
    EXPECT_EQ(JoinIPv4MulticastGroup(s, group, loopback), 0);
    EXPECT_EQ(JoinIPv4MulticastGroup(s, group, otherLoopback), 0);
    EXPECT_EQ(JoinIPv4MulticastGroup(s, group, absent), SOCKET_ERROR);
    const BYTE notAGroup[4] = {10, 0, 0, 1};
    EXPECT_EQ(JoinIPv4MulticastGroup(s, notAGroup, loopback), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), static_cast<DWORD>(WSAEINVAL));
    EXPECT_EQ(CloseSocket(s), 0);
}

TEST(SocketWakeup, EndsAWaitOnASocketThatHasNothingToReceive) {
    SOCKADDR_STORAGE bound;
    const SOCKET s = BoundUdp(&bound);
    SocketWakeup wakeup;
    ASSERT_TRUE(wakeup.Valid());
    EXPECT_FALSE(wakeup.IsSignalled());
    EXPECT_EQ(WaitSocketReadableOrWoken(s, wakeup, 0), kSocketWait_TimedOut);

    ASSERT_EQ(SendToSocket(s, "x", 1, bound), 1);
    EXPECT_EQ(WaitSocketReadableOrWoken(s, wakeup, INFINITE), kSocketWait_Readable);
    char byte = 0;
    SOCKADDR_STORAGE from;
    ASSERT_EQ(ReceiveFromSocket(s, &byte, 1, &from), 1);

    // Signalled from another thread while this one waits for good.
    std::thread signaller([&] { wakeup.Signal(); });
    EXPECT_EQ(WaitSocketReadableOrWoken(s, wakeup, INFINITE), kSocketWait_Woken);
    signaller.join();
    // It stays signalled, and wins over a socket that is readable too.
    ASSERT_EQ(SendToSocket(s, "y", 1, bound), 1);
    EXPECT_TRUE(wakeup.IsSignalled());
    EXPECT_EQ(WaitSocketReadableOrWoken(s, wakeup, 0), kSocketWait_Woken);
    EXPECT_EQ(CloseSocket(s), 0);
}

}  // namespace
