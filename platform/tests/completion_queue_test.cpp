// Completion queues and their reactor over real sockets (socket pairs and
// TCP on loopback): packet shape, overlapped receives and sends with
// scatter/gather, receives that wait for full buffers, ordering, aborts, and
// many threads sharing one queue.
#include "platform/completion_queue.h"

#include "platform/last_error.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Drives completion queues with posted packets and with live sockets whose two ends are in the
// same process. Typically a test associates one end with a key, starts WSARecv or WSASend with an
// OVERLAPPED, acts on the other end and takes the result with Get, matching it by the OVERLAPPED
// pointer. An OVERLAPPED is reused only after its earlier operation has ended. The pair types own
// their sockets and close them when they go out of scope, and the queue is created before them so
// that it outlives them. This limit turns a packet that never comes into a failure instead of a
// hang.
constexpr DWORD kWaitMs = 10000;

// The tests give the ends fixed roles: [0] is associated with the queue and runs the overlapped
// operations, and [1] is the peer, driven by plain sends and receives or closed.
struct SocketPair {
    SocketPair() { EXPECT_EQ(CreateSocketPair(mSockets), 0); }
    ~SocketPair() {
        for (SOCKET s : mSockets) {
            if (s != INVALID_SOCKET) {
                CloseSocket(s);
            }
        }
    }
    void Close(int which) {
        CloseSocket(mSockets[which]);
        // The mark keeps the destructor from closing the same socket again; by then its number
        // could belong to a socket opened since.
        mSockets[which] = INVALID_SOCKET;
    }
    SOCKET mSockets[2];
};

// A connected TCP pair on loopback: [0] accepted (server side), [1] client.
struct TcpPair {
    TcpPair() {
        SOCKADDR_STORAGE address;
        EXPECT_TRUE(ParseSocketAddress("127.0.0.1", 0, &address));
        const SOCKET listener = OpenSocket(kAddressFamilyIPv4, kSocketTypeStream, kIpProtocolTcp);
        EXPECT_EQ(BindSocket(listener, address), 0);
        EXPECT_EQ(ListenOnSocket(listener, 4), 0);
        // Port 0 in the bind let the system pick a free port. Reading the name back puts the
        // chosen port into `address`, which the connect below needs.
        EXPECT_EQ(GetSocketName(listener, &address), 0);
        mSockets[1] = OpenSocket(kAddressFamilyIPv4, kSocketTypeStream, kIpProtocolTcp);
        // Connecting before accepting works on one thread because the listener's backlog holds the
        // connection until AcceptSocket takes it. It does need the ListenOnSocket call first, or
        // the connection would be refused.
        EXPECT_EQ(ConnectSocket(mSockets[1], address), 0);
        mSockets[0] = AcceptSocket(listener, nullptr);
        EXPECT_NE(mSockets[0], INVALID_SOCKET);
        CloseSocket(listener);
    }
    ~TcpPair() {
        for (SOCKET s : mSockets) {
            if (s != INVALID_SOCKET) {
                CloseSocket(s);
            }
        }
    }
    SOCKET mSockets[2] = {INVALID_SOCKET, INVALID_SOCKET};
};

// Uses EXPECT because the ASSERT macros return without a value and so do not compile in a function
// that returns one. After a failure the null queue still reaches the caller.
std::unique_ptr<CompletionQueue> MakeQueue() {
    auto queue = CompletionQueue::Create(1);
    EXPECT_NE(queue, nullptr);
    return queue;
}

// One send call has to take the whole text; a short count is a failure and is not retried. A
// failed ASSERT leaves only this helper, so the calling test runs on.
void SendAll(SOCKET s, const std::string& text) {
    ASSERT_EQ(SendSocket(s, text.data(), static_cast<int>(text.size()), 0), static_cast<int>(text.size()));
}

TEST(CompletionQueue, PostedPacketsComeBackAsPosted) {
    auto queue = MakeQueue();
    OVERLAPPED overlapped;
    // The arguments are bytes, key and OVERLAPPED: 7 comes back as mBytes and 42 as mKey. No I/O
    // stands behind a posted packet, so the pointer is just handed through, and may be null as in
    // the next two posts.
    ASSERT_TRUE(queue->Post(7, 42, &overlapped));
    ASSERT_TRUE(queue->Post(0, kCompletionKeyDie, nullptr));
    ASSERT_TRUE(queue->Post(0, kCompletionKeyShutdown, nullptr));

    CompletionPacket packet;
    ASSERT_EQ(queue->Get(&packet, kWaitMs), ERROR_SUCCESS);
    EXPECT_EQ(packet.mError, ERROR_SUCCESS);
    EXPECT_EQ(packet.mBytes, 7u);
    EXPECT_EQ(packet.mKey, 42u);
    EXPECT_EQ(packet.mOverlapped, &overlapped);
    ASSERT_EQ(queue->Get(&packet, kWaitMs), ERROR_SUCCESS);
    EXPECT_EQ(packet.mKey, kCompletionKeyDie);
    EXPECT_EQ(packet.mOverlapped, nullptr);
    ASSERT_EQ(queue->Get(&packet, kWaitMs), ERROR_SUCCESS);
    EXPECT_EQ(packet.mKey, kCompletionKeyShutdown);
    EXPECT_EQ(queue->Get(&packet, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(queue->Get(&packet, 20), static_cast<DWORD>(WAIT_TIMEOUT));
}

TEST(CompletionQueue, ClosingWakesEveryWaiterAndRefusesPosts) {
    auto queue = MakeQueue();
    std::atomic<int> abandoned{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i) {
        waiters.emplace_back([&] {
            CompletionPacket packet;
            if (queue->Get(&packet) == ERROR_ABANDONED_WAIT_0) {
                ++abandoned;
            }
        });
    }
    // Nothing makes sure that the waiters have reached Get by now. One that is already blocked and
    // one that calls Get after the close must both see ERROR_ABANDONED_WAIT_0, so the count is 4
    // either way.
    queue->Close();
    for (std::thread& t : waiters) {
        t.join();
    }
    EXPECT_EQ(abandoned, 4);
    EXPECT_FALSE(queue->Post(0, 5, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(CompletionQueue, PacketsQueuedTogetherReachEveryIdleThread) {
    // One thread polls, one sleeps; cancelling two receives queues two
    // packets at once: the sleeper takes one, the poller must be woken for
    // the other.
    auto queue = MakeQueue();
    SocketPair pair;
    ASSERT_TRUE(queue->AssociateSocket(pair.mSockets[0], 5));
    char buffer[4];
    // Both receives can name this one buffer because nothing is ever sent on the pair: they end by
    // cancellation, without data.
    WSABUF wsabuf{sizeof buffer, buffer};
    OVERLAPPED first;
    OVERLAPPED second;
    ASSERT_EQ(WSARecv(pair.mSockets[0], &wsabuf, 1, nullptr, nullptr, &first), SOCKET_ERROR);
    ASSERT_EQ(WSARecv(pair.mSockets[0], &wsabuf, 1, nullptr, nullptr, &second), SOCKET_ERROR);

    // A stranded packet would wait for the poller's time-out.
    constexpr DWORD kPollerTimeoutMs = 60000;
    std::atomic<int> taken{0};
    std::vector<std::thread> takers;
    for (int i = 0; i < 2; ++i) {
        takers.emplace_back([&] {
            CompletionPacket packet;
            if (queue->Get(&packet, kPollerTimeoutMs) == ERROR_SUCCESS && packet.mError == ERROR_OPERATION_ABORTED) {
                ++taken;
            }
        });
    }
    // The cancel must wait until both threads are counted as idle. A thread that came to Get later
    // would find its packet already queued, and the wake-up would go untested.
    while (queue->IdleThreads() < 2) {
        std::this_thread::yield();
    }
    const auto start = std::chrono::steady_clock::now();
    // A null OVERLAPPED cancels every pending operation of the socket, which is what queues the
    // two packets together.
    ASSERT_TRUE(CancelIoEx(pair.mSockets[0], nullptr));
    for (std::thread& t : takers) {
        t.join();
    }
    EXPECT_EQ(taken, 2);
    // The count alone is not enough, as a stranded packet might still be picked up when the
    // time-out runs out. Half of 60000 ms leaves a slow machine 30 seconds and still tells a
    // wake-up from a time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kPollerTimeoutMs / 2));
}

TEST(CompletionQueue, ScatterReceiveCompletesWhenThePeerSends) {
    auto queue = MakeQueue();
    SocketPair pair;
    ASSERT_TRUE(queue->AssociateSocket(pair.mSockets[0], 5));

    char head[3];
    char tail[10];
    WSABUF buffers[2] = {{sizeof head, head}, {sizeof tail, tail}};
    OVERLAPPED overlapped;
    DWORD received = 0;
    ASSERT_EQ(WSARecv(pair.mSockets[0], buffers, 2, &received, nullptr, &overlapped), SOCKET_ERROR);
    ASSERT_EQ(WSAGetLastError(), WSA_IO_PENDING);

    SendAll(pair.mSockets[1], "hello world!");
    CompletionPacket packet;
    ASSERT_EQ(queue->Get(&packet, kWaitMs), ERROR_SUCCESS);
    EXPECT_EQ(packet.mError, ERROR_SUCCESS);
    EXPECT_EQ(packet.mKey, 5u);
    EXPECT_EQ(packet.mOverlapped, &overlapped);
    ASSERT_EQ(packet.mBytes, 12u);
    EXPECT_EQ(overlapped.InternalHigh, 12u);
    // The buffers fill in order: of the 12 bytes, 3 go to head ("hel") and the other 9 to tail
    // ("lo world!"). The tenth byte of tail is never written, so only 9 are compared.
    EXPECT_EQ(std::string(head, 3) + std::string(tail, 9), "hello world!");
}

TEST(CompletionQueue, AnOperationThatCanFinishAtOnceStillQueuesItsPacket) {
    auto queue = MakeQueue();
    SocketPair pair;
    ASSERT_TRUE(queue->AssociateSocket(pair.mSockets[0], 5));
    SendAll(pair.mSockets[1], "ready");

    char buffer[16];
    WSABUF wsabuf{sizeof buffer, buffer};
    OVERLAPPED overlapped;
    DWORD received = 0;
    // The call returns 0 with the count, yet the same result also comes as a packet. A caller that
    // handled both would process the data twice, and one that skipped the Get would take this
    // packet for that of its next operation.
    ASSERT_EQ(WSARecv(pair.mSockets[0], &wsabuf, 1, &received, nullptr, &overlapped), 0);
    EXPECT_EQ(received, 5u);
    CompletionPacket packet;
    ASSERT_EQ(queue->Get(&packet, kWaitMs), ERROR_SUCCESS);
    EXPECT_EQ(packet.mBytes, 5u);
    EXPECT_EQ(packet.mOverlapped, &overlapped);

    // A zero-byte receive reports readiness without taking data.
    WSABUF empty{0, nullptr};
    ASSERT_EQ(WSARecv(pair.mSockets[0], &empty, 1, &received, nullptr, &overlapped), SOCKET_ERROR);
    ASSERT_EQ(WSAGetLastError(), WSA_IO_PENDING);
    SendAll(pair.mSockets[1], "x");
    ASSERT_EQ(queue->Get(&packet, kWaitMs), ERROR_SUCCESS);
    EXPECT_EQ(packet.mBytes, 0u);
    // Getting 1 byte here proves that the zero-byte receive left the "x" in the socket.
    ASSERT_EQ(RecvSocket(pair.mSockets[0], buffer, sizeof buffer, 0), 1);
}

TEST(CompletionQueue, AWaitAllReceiveFillsItsBufferAcrossSegmentsAndLeavesWhatFollowsForTheNextReceive) {
    auto queue = MakeQueue();
    TcpPair pair;
    const SOCKET server = pair.mSockets[0];
    const SOCKET client = pair.mSockets[1];
    ASSERT_TRUE(queue->AssociateSocket(server, 5));
    CompletionPacket packet;
    OVERLAPPED overlapped;
    // Starts a receive and takes its packet (queued whether it finished at
    // once or later): the bytes it got.
    auto receive = [&](std::string* into, DWORD flags) -> std::size_t {
        WSABUF wsabuf{static_cast<ULONG>(into->size()), into->data()};
        DWORD received = 0;
        // Success and WSA_IO_PENDING lead to the same Get, as both queue a packet. Any other error
        // is reported here, and the Get then fails at its time limit.
        if (WSARecv(server, &wsabuf, 1, &received, &flags, &overlapped) != 0) {
            EXPECT_EQ(WSAGetLastError(), WSA_IO_PENDING);
        }
        EXPECT_EQ(queue->Get(&packet, kWaitMs), ERROR_SUCCESS);
        EXPECT_EQ(packet.mError, ERROR_SUCCESS);
        return packet.mBytes;
    };

    // Pieces that leave the buffer short complete nothing.
    const std::string body(300000, 'b');
    std::string landed(body.size(), '\0');
    WSABUF whole{static_cast<ULONG>(landed.size()), landed.data()};
    DWORD flags = kMsgWaitAll;
    DWORD received = 0;
    ASSERT_EQ(WSARecv(server, &whole, 1, &received, &flags, &overlapped), SOCKET_ERROR);
    ASSERT_EQ(WSAGetLastError(), WSA_IO_PENDING);
    SendAll(client, body.substr(0, 1000));
    EXPECT_EQ(queue->Get(&packet, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    SendAll(client, body.substr(1000, 150000));
    EXPECT_EQ(queue->Get(&packet, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    // So far 1000 + 150000 = 151000 of the 300000 bytes have been sent, and both polls found no
    // packet. These last 149000 fill the buffer, and a single packet reports the whole.
    SendAll(client, body.substr(151000));
    ASSERT_EQ(queue->Get(&packet, kWaitMs), ERROR_SUCCESS);
    ASSERT_EQ(packet.mBytes, body.size());
    EXPECT_TRUE(landed == body);

    // A request and the start of the next in one send: the full receive
    // takes the request, and what follows reaches the next receive without
    // the peer sending more.
    const std::string request(20000, 'r');
    SendAll(client, request + "next");
    std::string buffer(request.size(), '\0');
    ASSERT_EQ(receive(&buffer, kMsgWaitAll), request.size());
    EXPECT_TRUE(buffer == request);
    buffer.assign(16, '\0');
    // The argument is evaluated before substr copies anything, so `receive` has already filled the
    // buffer and its result, 4 of 16 bytes, sets the length compared.
    EXPECT_EQ(buffer.substr(0, receive(&buffer, 0)), "next");
    SendAll(client, "more");
    EXPECT_EQ(buffer.substr(0, receive(&buffer, 0)), "more");

    // A peer that closes ends a waiting receive with what came.
    SendAll(client, "tail");
    ASSERT_EQ(ShutdownSocket(client, SD_SEND), 0);
    // The buffer has room for 300000 bytes but the stream ends after 4. The end completes the
    // receive with success and the short count, so a caller has to check mBytes even when it asked
    // for a full buffer.
    EXPECT_EQ(landed.substr(0, receive(&landed, kMsgWaitAll)), "tail");
}

TEST(CompletionQueue, AFullReceiveLargerThanTheSocketHoldsCompletesAndItsWaitLeavesNoMarkBehind) {
    auto queue = MakeQueue();
    TcpPair pair;
    const SOCKET server = pair.mSockets[0];
    const SOCKET client = pair.mSockets[1];
    // The receive waits for far more than the socket may hold at once: it
    // is told of the data as the socket fills, and completes.
    ASSERT_EQ(SetSocketBufferSizes(server, 16384, 0), 0);
    ASSERT_TRUE(queue->AssociateSocket(server, 5));
    CompletionPacket packet;
    // This is 1048576 bytes, 64 times the 16384 asked for as the receive buffer. A receive that
    // waited for all of it to lie in the socket at once would never finish.
    const std::string body(1 << 20, 'w');
    std::string landed(body.size(), '\0');
    WSABUF whole{static_cast<ULONG>(landed.size()), landed.data()};
    OVERLAPPED full;
    DWORD flags = kMsgWaitAll;
    ASSERT_EQ(WSARecv(server, &whole, 1, nullptr, &flags, &full), SOCKET_ERROR);
    ASSERT_EQ(WSAGetLastError(), WSA_IO_PENDING);
    // A send this large can block until the receiving side takes data, so it runs beside the Get
    // below instead of before it.
    std::thread sender([&] { SendAll(client, body); });
    ASSERT_EQ(queue->Get(&packet, kWaitMs), ERROR_SUCCESS);
    sender.join();
    EXPECT_EQ(packet.mOverlapped, &full);
    EXPECT_EQ(packet.mBytes, body.size());
    EXPECT_TRUE(landed == body);

    // On a socket of the usual size, a full receive cancelled with a plain
    // one behind it: the plain one gets the few bytes that come.
    TcpPair usual;
    ASSERT_TRUE(queue->AssociateSocket(usual.mSockets[0], 6));
    // WSARecv takes the flags by pointer and may write to them, so they are set again before the
    // second use.
    flags = kMsgWaitAll;
    ASSERT_EQ(WSARecv(usual.mSockets[0], &whole, 1, nullptr, &flags, &full), SOCKET_ERROR);
    char small[8];
    WSABUF piece{sizeof small, small};
    OVERLAPPED plain;
    ASSERT_EQ(WSARecv(usual.mSockets[0], &piece, 1, nullptr, nullptr, &plain), SOCKET_ERROR);
    // Naming `full` ends only the receive at the front; the plain one behind it stays pending and
    // is next in line for data.
    ASSERT_TRUE(CancelIoEx(usual.mSockets[0], &full));
    ASSERT_EQ(queue->Get(&packet, kWaitMs), ERROR_SUCCESS);
    EXPECT_EQ(packet.mError, ERROR_OPERATION_ABORTED);
    // Four bytes are far below what the cancelled receive wanted. If its threshold were still in
    // force on the socket, they would not wake the plain receive and the Get below would time out.
    SendAll(usual.mSockets[1], "four");
    ASSERT_EQ(queue->Get(&packet, kWaitMs), ERROR_SUCCESS);
    EXPECT_EQ(packet.mOverlapped, &plain);
    EXPECT_EQ(std::string(small, packet.mBytes), "four");
}

TEST(CompletionQueue, GatherSendCompletesOnlyWhenEveryByteIsSent) {
    auto queue = MakeQueue();
    SocketPair pair;
    // The send below has 1048576 + 3 + 3145728 = 4194307 bytes to move through a send buffer of
    // about 16 KB. It cannot finish at once, which the WSA_IO_PENDING check relies on.
    ASSERT_EQ(SetSocketBufferSizes(pair.mSockets[0], 0, 16384), 0);
    ASSERT_TRUE(queue->AssociateSocket(pair.mSockets[0], 6));

    // The tiny part between two large ones makes the send pass from one buffer to the next twice.
    // An error in resuming after a partial send would show as lost, repeated or misplaced letters.
    std::vector<std::string> parts = {std::string(1 << 20, 'a'), std::string(3, 'b'), std::string(3 << 20, 'c')};
    std::vector<WSABUF> buffers;
    std::size_t total = 0;
    for (std::string& part : parts) {
        buffers.push_back({static_cast<ULONG>(part.size()), part.data()});
        total += part.size();
    }
    OVERLAPPED overlapped;
    DWORD sent = 0;
    ASSERT_EQ(WSASend(pair.mSockets[0], buffers.data(), static_cast<DWORD>(buffers.size()), &sent, 0, &overlapped),
              SOCKET_ERROR);
    ASSERT_EQ(WSAGetLastError(), WSA_IO_PENDING);

    std::string received;
    std::thread reader([&] {
        char chunk[65536];
        while (received.size() < total) {
            const int r = RecvSocket(pair.mSockets[1], chunk, sizeof chunk, 0);
            // Leaving the loop on an error or an early end turns a broken send into a size
            // mismatch below instead of an endless loop.
            if (r <= 0) {
                break;
            }
            received.append(chunk, static_cast<std::size_t>(r));
        }
    });
    CompletionPacket packet;
    ASSERT_EQ(queue->Get(&packet, kWaitMs), ERROR_SUCCESS);
    // The packet says that the bytes were sent, not that the reader has them all. `received`
    // belongs to the reader thread until this join, so it is compared only afterwards.
    reader.join();
    EXPECT_EQ(packet.mError, ERROR_SUCCESS);
    EXPECT_EQ(packet.mBytes, total);
    ASSERT_EQ(received.size(), total);
    EXPECT_EQ(received, parts[0] + parts[1] + parts[2]);
}

TEST(CompletionQueue, ReceivesCompleteInTheOrderTheyWereStarted) {
    auto queue = MakeQueue();
    SocketPair pair;
    ASSERT_TRUE(queue->AssociateSocket(pair.mSockets[0], 5));
    char buffers[3][4];
    OVERLAPPED overlapped[3];
    for (int i = 0; i < 3; ++i) {
        // This WSABUF is gone at the end of each pass while its receive is still pending. Only the
        // memory it points to and the OVERLAPPED have to stay in place.
        WSABUF wsabuf{4, buffers[i]};
        ASSERT_EQ(WSARecv(pair.mSockets[0], &wsabuf, 1, nullptr, nullptr, &overlapped[i]), SOCKET_ERROR);
    }
    // One send serves all three receives: 12 bytes split into 0000, 1111 and 2222. Packet i must
    // carry the i-th OVERLAPPED and buffer i must hold digit i, so both the packet order and the
    // data order are checked.
    SendAll(pair.mSockets[1], "000011112222");
    for (int i = 0; i < 3; ++i) {
        CompletionPacket packet;
        ASSERT_EQ(queue->Get(&packet, kWaitMs), ERROR_SUCCESS);
        EXPECT_EQ(packet.mOverlapped, &overlapped[i]);
        EXPECT_EQ(std::string(buffers[i], 4), std::string(4, static_cast<char>('0' + i)));
    }
}

// A socket whose receives keep finding data at once does not keep its
// shard from the others: a receive waiting on another socket of the shard
// completes after a few of the busy one's, not after all its data.
TEST(CompletionQueue, ASocketThatAlwaysHasDataLeavesItsShardToTheOthers) {
    auto queue = MakeQueue();
    SocketPair busy;
    SocketPair quiet;
    ASSERT_TRUE(queue->AssociateSocket(busy.mSockets[0], 1));
    ASSERT_TRUE(queue->AssociateSocket(quiet.mSockets[0], 2));
    char quietBuffer[4];
    WSABUF quietBuf{sizeof quietBuffer, quietBuffer};
    OVERLAPPED quietOverlapped;
    ASSERT_EQ(WSARecv(quiet.mSockets[0], &quietBuf, 1, nullptr, nullptr, &quietOverlapped), SOCKET_ERROR);
    ASSERT_EQ(WSAGetLastError(), WSA_IO_PENDING);
    // Thousands of the small receives below.
    SendAll(busy.mSockets[1], std::string(64 * 1024, 'b'));
    SendAll(quiet.mSockets[1], "q");

    char busyBuffer[16];
    OVERLAPPED busyOverlapped;
    const auto receiveBusy = [&] {
        WSABUF wsabuf{sizeof busyBuffer, busyBuffer};
        // A receive that finishes at once and one left pending both count as started, since either
        // way the loop below gets a packet. That packet is taken before the next call, so one
        // buffer and one OVERLAPPED are enough.
        if (WSARecv(busy.mSockets[0], &wsabuf, 1, nullptr, nullptr, &busyOverlapped) == SOCKET_ERROR) {
            ASSERT_EQ(WSAGetLastError(), WSA_IO_PENDING);
        }
    };
    receiveBusy();
    // The packets are taken (and the busy socket's next receive started)
    // on the shard's own thread, as a server's reactor does.
    int busyReceives = 0;
    for (;;) {
        CompletionPacket packet;
        ASSERT_EQ(queue->Get(&packet, kWaitMs), ERROR_SUCCESS);
        if (packet.mOverlapped == &quietOverlapped) {
            break;
        }
        ASSERT_EQ(packet.mOverlapped, &busyOverlapped);
        // At most 63 busy packets may come first, which is 63 * 16 = 1008 of the 65536 bytes sent.
        // Emptying the busy socket would take 4096 receives, so the limit is reached long before
        // its data runs out.
        ASSERT_LT(++busyReceives, 64) << "the quiet socket's receive waits behind the busy socket's data";
        receiveBusy();
    }
    EXPECT_EQ(quietBuffer[0], 'q');
}

TEST(CompletionQueue, PeerCloseCancelAndCloseEndPendingOperations) {
    auto queue = MakeQueue();
    char buffer[8];
    WSABUF wsabuf{sizeof buffer, buffer};
    CompletionPacket packet;

    {  // the peer closes: the receive completes with 0 bytes
        SocketPair pair;
        ASSERT_TRUE(queue->AssociateSocket(pair.mSockets[0], 5));
        OVERLAPPED overlapped;
        ASSERT_EQ(WSARecv(pair.mSockets[0], &wsabuf, 1, nullptr, nullptr, &overlapped), SOCKET_ERROR);
        pair.Close(1);
        ASSERT_EQ(queue->Get(&packet, kWaitMs), ERROR_SUCCESS);
        EXPECT_EQ(packet.mError, ERROR_SUCCESS);
        EXPECT_EQ(packet.mBytes, 0u);
    }
    {  // CancelIoEx of one operation
        SocketPair pair;
        ASSERT_TRUE(queue->AssociateSocket(pair.mSockets[0], 5));
        OVERLAPPED first;
        OVERLAPPED second;
        ASSERT_EQ(WSARecv(pair.mSockets[0], &wsabuf, 1, nullptr, nullptr, &first), SOCKET_ERROR);
        ASSERT_EQ(WSARecv(pair.mSockets[0], &wsabuf, 1, nullptr, nullptr, &second), SOCKET_ERROR);
        // Cancelling the later of the two shows that the operation is chosen by its OVERLAPPED and
        // not by its place in line.
        ASSERT_TRUE(CancelIoEx(pair.mSockets[0], &second));
        ASSERT_EQ(queue->Get(&packet, kWaitMs), ERROR_SUCCESS);
        EXPECT_EQ(packet.mOverlapped, &second);
        EXPECT_EQ(packet.mError, ERROR_OPERATION_ABORTED);
        EXPECT_EQ(second.Internal, ERROR_OPERATION_ABORTED);
        // The operation has already ended, so nothing is pending under this OVERLAPPED: the cancel
        // fails and queues no second packet.
        EXPECT_FALSE(CancelIoEx(pair.mSockets[0], &second));
        EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);
        // Closing the socket aborts what is left.
        pair.Close(0);
        ASSERT_EQ(queue->Get(&packet, kWaitMs), ERROR_SUCCESS);
        EXPECT_EQ(packet.mOverlapped, &first);
        EXPECT_EQ(packet.mError, ERROR_OPERATION_ABORTED);
    }
    {  // a reset connection
        TcpPair pair;
        ASSERT_TRUE(queue->AssociateSocket(pair.mSockets[0], 5));
        OVERLAPPED overlapped;
        ASSERT_EQ(WSARecv(pair.mSockets[0], &wsabuf, 1, nullptr, nullptr, &overlapped), SOCKET_ERROR);
        // With linger on and a time of zero, closing sends a reset instead of an orderly end. The
        // receive then fails with ERROR_NETNAME_DELETED, where the orderly close in the first
        // block gave success with 0 bytes.
        ASSERT_EQ(SetSocketLinger(pair.mSockets[1], true, 0), 0);
        CloseSocket(pair.mSockets[1]);
        pair.mSockets[1] = INVALID_SOCKET;
        ASSERT_EQ(queue->Get(&packet, kWaitMs), ERROR_SUCCESS);
        EXPECT_EQ(packet.mError, ERROR_NETNAME_DELETED);
    }
    // The blocks started 1 + 2 + 1 = 4 operations and took 4 packets. An empty queue shows that no
    // operation was reported twice, neither by the failed cancel nor by the closing of the
    // sockets.
    EXPECT_EQ(queue->Get(&packet, 0), static_cast<DWORD>(WAIT_TIMEOUT));
}

TEST(CompletionQueue, OperationsOnUnboundOrClosedSocketsFailAtOnce) {
    auto queue = MakeQueue();
    SocketPair pair;
    char buffer[4];
    WSABUF wsabuf{sizeof buffer, buffer};
    OVERLAPPED overlapped;
    EXPECT_EQ(WSARecv(pair.mSockets[0], &wsabuf, 1, nullptr, nullptr, &overlapped), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
    ASSERT_TRUE(queue->AssociateSocket(pair.mSockets[0], 5));
    // A socket can be associated only once; even the same queue and key are refused.
    EXPECT_FALSE(queue->AssociateSocket(pair.mSockets[0], 5));
    pair.Close(1);
    // Sending to a closed peer fails at once and queues nothing.
    ASSERT_EQ(WSASend(pair.mSockets[0], &wsabuf, 1, nullptr, 0, &overlapped), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
    CompletionPacket packet;
    // An operation that the call itself reports as failed gets no packet, unlike one that succeeds
    // at once. The caller has to clean up right there, as a Get for it would wait in vain.
    EXPECT_EQ(queue->Get(&packet, 0), static_cast<DWORD>(WAIT_TIMEOUT));
}

// An echo service on one queue with four threads taking packets, driven by
// blocking clients over TCP.
struct EchoConnection {
    OVERLAPPED mOverlapped;  // first: the packet's pointer is the connection
    SOCKET mSocket = INVALID_SOCKET;
    bool mSending = false;
    char mBuffer[256];
    DWORD mLength = 0;
};

void StartReceive(EchoConnection* c) {
    // This has to be set before WSARecv. Once the receive is started, another worker may take its
    // packet and read the flag before this function returns.
    c->mSending = false;
    WSABUF wsabuf{sizeof c->mBuffer, c->mBuffer};
    if (WSARecv(c->mSocket, &wsabuf, 1, nullptr, nullptr, &c->mOverlapped) == SOCKET_ERROR) {
        ASSERT_EQ(WSAGetLastError(), WSA_IO_PENDING);
    }
}

TEST(CompletionQueue, ManyThreadsShareOneQueue) {
    constexpr int kConnections = 6;
    constexpr int kRounds = 200;
    auto queue = MakeQueue();
    std::vector<std::unique_ptr<TcpPair>> pairs;
    // Sized once and never grown: pending operations hold pointers into these elements, and a
    // reallocation would leave them pointing at freed memory.
    std::vector<EchoConnection> connections(kConnections);
    for (int i = 0; i < kConnections; ++i) {
        pairs.push_back(std::make_unique<TcpPair>());
        connections[static_cast<std::size_t>(i)].mSocket = pairs.back()->mSockets[0];
        ASSERT_TRUE(queue->AssociateSocket(pairs.back()->mSockets[0], 77));
        StartReceive(&connections[static_cast<std::size_t>(i)]);
    }
    std::atomic<int> ended{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w) {
        workers.emplace_back([&] {
            CompletionPacket packet;
            // Get has no time limit here, so a worker sleeps until a packet comes; the Close at
            // the end makes Get fail and ends the loop.
            while (queue->Get(&packet) == ERROR_SUCCESS) {
                auto* c = reinterpret_cast<EchoConnection*>(packet.mOverlapped);
                // Zero bytes mean the end of the stream only for a receive, hence the mSending
                // test. No new operation is started, so each connection is counted in `ended`
                // once.
                if (packet.mError != ERROR_SUCCESS || (!c->mSending && packet.mBytes == 0)) {
                    ++ended;
                    continue;
                }
                if (c->mSending) {
                    // The next receive starts only when the echo has been sent, because both use
                    // the same mBuffer and an earlier one could overwrite bytes still on their way
                    // out.
                    StartReceive(c);
                } else {
                    c->mSending = true;
                    WSABUF wsabuf{packet.mBytes, c->mBuffer};
                    if (WSASend(c->mSocket, &wsabuf, 1, nullptr, 0, &c->mOverlapped) == SOCKET_ERROR) {
                        ASSERT_EQ(WSAGetLastError(), WSA_IO_PENDING);
                    }
                }
            }
        });
    }
    std::vector<std::thread> clients;
    std::atomic<int> echoed{0};
    for (int i = 0; i < kConnections; ++i) {
        clients.emplace_back([&, i] {
            const SOCKET s = pairs[static_cast<std::size_t>(i)]->mSockets[1];
            for (int round = 0; round < kRounds; ++round) {
                const std::string message = "connection " + std::to_string(i) + " round " + std::to_string(round);
                SendAll(s, message);
                std::string reply;
                char chunk[256];
                // TCP keeps no message boundaries, so the echo may arrive in pieces. The client
                // sends its next message only after the whole reply, so no bytes of a later round
                // can be mixed in.
                while (reply.size() < message.size()) {
                    const int r = RecvSocket(s, chunk, sizeof chunk, 0);
                    ASSERT_GT(r, 0);
                    reply.append(chunk, static_cast<std::size_t>(r));
                }
                ASSERT_EQ(reply, message);
                ++echoed;
            }
            // Closing just the sending side gives the server's pending receive its 0 bytes, which
            // a worker counts in `ended`.
            ShutdownSocket(s, SD_SEND);
        });
    }
    for (std::thread& t : clients) {
        t.join();
    }
    // Every connection's receive ends with the client's shutdown.
    while (ended.load() < kConnections) {
        std::this_thread::yield();
    }
    queue->Close();
    for (std::thread& t : workers) {
        t.join();
    }
    EXPECT_EQ(echoed, kConnections * kRounds);
}

}  // namespace
