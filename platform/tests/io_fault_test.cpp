// Faults injected through the system-call seam on the data path: socket
// receives and sends (overlapped and blocking), the shards' epoll_wait, and
// overlapped file writes; the code above recovers (interrupted calls, short
// transfers) or reports each (a reset connection, a full disk).
#include "platform/async_file.h"
#include "platform/completion_queue.h"
#include "platform/linux/sys_calls.h"
#include "platform/sync.h"
#include "tests/support/TempRoot.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr DWORD kWaitMs = 10000;

// What the next call of one kind does: fail with an errno, or move at most
// `mCap` bytes (0 bytes: the call returns 0).
struct Fault {
    int mErrno = 0;
    std::size_t mCap = 0;
};

enum class Call { eRecvMsg, eSendMsg, eSend, eEpollWait, ePWriteV2 };

// The real calls, except for the faults scripted for the next calls of a
// kind. Safe to call from several threads.
class ScriptedSysCalls : public SysCalls {
public:

    void Script(Call call, std::vector<Fault> faults) {
        std::lock_guard<std::mutex> lock(mMutex);
        auto& queue = mScript[call];
        queue.insert(queue.end(), faults.begin(), faults.end());
    }

    int Calls(Call call) {
        std::lock_guard<std::mutex> lock(mMutex);
        return mCalls[call];
    }

    ssize_t RecvMsg(int fd, msghdr* message, int flags) override {
        Fault fault;
        if (Take(Call::eRecvMsg, &fault)) {
            return Fail(fault);
        }
        return SysCalls::RecvMsg(fd, message, flags);
    }

    ssize_t SendMsg(int fd, const msghdr* message, int flags) override {
        Fault fault;
        if (!Take(Call::eSendMsg, &fault)) {
            return SysCalls::SendMsg(fd, message, flags);
        }
        if (fault.mErrno != 0 || fault.mCap == 0) {
            return Fail(fault);
        }
        // A short send: only the first mCap bytes of the gather list.
        std::vector<iovec> iov;
        std::size_t left = fault.mCap;
        for (std::size_t i = 0; i < message->msg_iovlen && left > 0; ++i) {
            const std::size_t take = std::min(left, message->msg_iov[i].iov_len);
            iov.push_back({message->msg_iov[i].iov_base, take});
            left -= take;
        }
        msghdr shorter = *message;
        shorter.msg_iov = iov.data();
        shorter.msg_iovlen = iov.size();
        return SysCalls::SendMsg(fd, &shorter, flags);
    }

    ssize_t Send(int fd, const void* buffer, std::size_t length, int flags) override {
        Fault fault;
        if (!Take(Call::eSend, &fault)) {
            return SysCalls::Send(fd, buffer, length, flags);
        }
        if (fault.mErrno != 0 || fault.mCap == 0) {
            return Fail(fault);
        }
        return SysCalls::Send(fd, buffer, std::min(length, fault.mCap), flags);
    }

    int EpollWait(int epollFd, epoll_event* events, int maxEvents, int timeoutMs) override {
        Fault fault;
        if (Take(Call::eEpollWait, &fault)) {
            return static_cast<int>(Fail(fault));
        }
        return SysCalls::EpollWait(epollFd, events, maxEvents, timeoutMs);
    }

    // Writes that must not wait are done as the page cache takes them, as on
    // a file system that supports RWF_NOWAIT, wherever the test runs.
    ssize_t PWriteV2(int fd, const iovec* iov, int count, off_t offset, int flags) override {
        flags &= ~RWF_NOWAIT;
        Fault fault;
        if (!Take(Call::ePWriteV2, &fault)) {
            return SysCalls::PWriteV2(fd, iov, count, offset, flags);
        }
        if (fault.mErrno != 0 || fault.mCap == 0) {
            return Fail(fault);
        }
        iovec shorter{iov[0].iov_base, std::min(iov[0].iov_len, fault.mCap)};
        return SysCalls::PWriteV2(fd, &shorter, 1, offset, flags);
    }

private:
    bool Take(Call call, Fault* fault) {
        std::lock_guard<std::mutex> lock(mMutex);
        ++mCalls[call];
        auto& queue = mScript[call];
        if (queue.empty()) {
            return false;
        }
        *fault = queue.front();
        queue.pop_front();
        return true;
    }

    static ssize_t Fail(const Fault& fault) {
        if (fault.mErrno == 0) {
            return 0;
        }
        errno = fault.mErrno;
        return -1;
    }

    std::mutex mMutex;
    std::map<Call, std::deque<Fault>> mScript;
    std::map<Call, int> mCalls;
    StInstalled<SysCalls> mInstalled{*this};  // last: in force while the rest lives
};

struct SocketPair {
    SocketPair() { EXPECT_EQ(CreateSocketPair(mSockets), 0); }
    ~SocketPair() {
        for (SOCKET s : mSockets) {
            CloseSocket(s);
        }
    }
    SOCKET mSockets[2];
};

std::string ReadExactly(SOCKET s, std::size_t length) {
    std::string text;
    char chunk[4096];
    while (text.size() < length) {
        const int r = RecvSocket(s, chunk, static_cast<int>(std::min(sizeof chunk, length - text.size())), 0);
        if (r <= 0) {
            break;
        }
        text.append(chunk, static_cast<std::size_t>(r));
    }
    return text;
}

TEST(IoFault, SocketReceivesRetryInterruptionsAndReportAReset) {
    ScriptedSysCalls sys;
    auto queue = CompletionQueue::Create(1);
    SocketPair pair;
    ASSERT_TRUE(queue->AssociateSocket(pair.mSockets[0], 5));
    char buffer[16];
    WSABUF wsabuf{sizeof buffer, buffer};

    // Interrupted twice, then the data: the receive completes with it.
    OVERLAPPED first;
    ASSERT_EQ(WSARecv(pair.mSockets[0], &wsabuf, 1, nullptr, nullptr, &first), SOCKET_ERROR);
    ASSERT_EQ(WSAGetLastError(), WSA_IO_PENDING);
    sys.Script(Call::eRecvMsg, {{EINTR}, {EINTR}});
    ASSERT_EQ(SendSocket(pair.mSockets[1], "hello", 5, 0), 5);
    CompletionPacket packet;
    ASSERT_EQ(queue->Get(&packet, kWaitMs), ERROR_SUCCESS);
    EXPECT_EQ(packet.mError, ERROR_SUCCESS);
    EXPECT_EQ(std::string(buffer, packet.mBytes), "hello");

    // The connection is reset under a pending receive: reported as such.
    OVERLAPPED second;
    ASSERT_EQ(WSARecv(pair.mSockets[0], &wsabuf, 1, nullptr, nullptr, &second), SOCKET_ERROR);
    sys.Script(Call::eRecvMsg, {{ECONNRESET}});
    ASSERT_EQ(SendSocket(pair.mSockets[1], "x", 1, 0), 1);
    ASSERT_EQ(queue->Get(&packet, kWaitMs), ERROR_SUCCESS);
    EXPECT_EQ(packet.mOverlapped, &second);
    EXPECT_EQ(packet.mError, ERROR_NETNAME_DELETED);

    // From a thread of the socket's shard, once the socket has had its
    // receives of the round (a few, done at once while data is there), the
    // next receive is tried after the round; the reset is reported through
    // its completion as well.
    const std::string more(64, 'm');
    ASSERT_EQ(SendSocket(pair.mSockets[1], more.data(), static_cast<int>(more.size()), 0), 64);
    char byte;
    WSABUF one{1, &byte};
    OVERLAPPED third;
    int atOnce = 0;
    while (WSARecv(pair.mSockets[0], &one, 1, nullptr, nullptr, &third) == 0) {
        ASSERT_EQ(queue->Get(&packet, kWaitMs), ERROR_SUCCESS);  // its packet, from this round
        ASSERT_LT(++atOnce, 64) << "every receive of the round was tried at once";
    }
    ASSERT_EQ(WSAGetLastError(), WSA_IO_PENDING);
    sys.Script(Call::eRecvMsg, {{ECONNRESET}});
    ASSERT_EQ(queue->Get(&packet, kWaitMs), ERROR_SUCCESS);
    EXPECT_EQ(packet.mOverlapped, &third);
    EXPECT_EQ(packet.mError, ERROR_NETNAME_DELETED);

    // From another thread, a receive is tried at once: it fails at once.
    sys.Script(Call::eRecvMsg, {{ECONNRESET}});
    std::thread([&] {
        OVERLAPPED fourth;
        EXPECT_EQ(WSARecv(pair.mSockets[0], &wsabuf, 1, nullptr, nullptr, &fourth), SOCKET_ERROR);
        EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
    }).join();
}

TEST(IoFault, SocketSendsGoOnAfterShortAndInterruptedSendsAndReportAReset) {
    ScriptedSysCalls sys;
    auto queue = CompletionQueue::Create(1);
    SocketPair pair;
    ASSERT_TRUE(queue->AssociateSocket(pair.mSockets[0], 6));
    std::string head = "header--";
    std::string body(5000, 'b');
    WSABUF buffers[2] = {{static_cast<ULONG>(head.size()), head.data()}, {static_cast<ULONG>(body.size()), body.data()}};

    // Interrupted, then three bytes, then 100: every byte goes, in order,
    // and the send completes at once with all of them.
    sys.Script(Call::eSendMsg, {{EINTR}, {0, 3}, {0, 100}});
    OVERLAPPED overlapped;
    DWORD sent = 0;
    ASSERT_EQ(WSASend(pair.mSockets[0], buffers, 2, &sent, 0, &overlapped), 0);
    EXPECT_EQ(sent, head.size() + body.size());
    EXPECT_EQ(ReadExactly(pair.mSockets[1], head.size() + body.size()), head + body);
    CompletionPacket packet;
    ASSERT_EQ(queue->Get(&packet, kWaitMs), ERROR_SUCCESS);
    EXPECT_EQ(packet.mBytes, head.size() + body.size());

    // A reset: the send fails at once and queues nothing.
    sys.Script(Call::eSendMsg, {{ECONNRESET}});
    EXPECT_EQ(WSASend(pair.mSockets[0], buffers, 2, &sent, 0, &overlapped), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
    EXPECT_EQ(queue->Get(&packet, 0), static_cast<DWORD>(WAIT_TIMEOUT));

    // The blocking form: short and interrupted sends, then every byte.
    sys.Script(Call::eSend, {{0, 7}, {EINTR}, {0, 1}});
    std::size_t blockingSent = 0;
    ASSERT_EQ(SendAllSocket(pair.mSockets[0], body.data(), body.size(), &blockingSent), 0);
    EXPECT_EQ(blockingSent, body.size());
    EXPECT_EQ(ReadExactly(pair.mSockets[1], body.size()), body);
    sys.Script(Call::eSend, {{0, 10}, {EPIPE}});
    EXPECT_EQ(SendAllSocket(pair.mSockets[0], body.data(), body.size(), &blockingSent), SOCKET_ERROR);
    EXPECT_EQ(blockingSent, 10u);
    EXPECT_EQ(WSAGetLastError(), WSAECONNRESET);
}

TEST(IoFault, AFailedOrInterruptedEpollWaitLeavesTheQueueServing) {
    ScriptedSysCalls sys;
    auto queue = CompletionQueue::Create(1);
    SocketPair pair;
    ASSERT_TRUE(queue->AssociateSocket(pair.mSockets[0], 5));
    char buffer[8];
    WSABUF wsabuf{sizeof buffer, buffer};
    OVERLAPPED overlapped;
    ASSERT_EQ(WSARecv(pair.mSockets[0], &wsabuf, 1, nullptr, nullptr, &overlapped), SOCKET_ERROR);

    // Interrupted: the wait goes on and the receive completes.
    sys.Script(Call::eEpollWait, {{EINTR}, {EINTR}});
    ASSERT_EQ(SendSocket(pair.mSockets[1], "abc", 3, 0), 3);
    CompletionPacket packet;
    ASSERT_EQ(queue->Get(&packet, kWaitMs), ERROR_SUCCESS);
    EXPECT_EQ(packet.mBytes, 3u);

    // A real failure is reported, and the next wait works.
    ASSERT_EQ(WSARecv(pair.mSockets[0], &wsabuf, 1, nullptr, nullptr, &overlapped), SOCKET_ERROR);
    sys.Script(Call::eEpollWait, {{ENOMEM}});
    EXPECT_EQ(queue->Get(&packet, kWaitMs), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    ASSERT_EQ(SendSocket(pair.mSockets[1], "de", 2, 0), 2);
    ASSERT_EQ(queue->Get(&packet, kWaitMs), ERROR_SUCCESS);
    EXPECT_EQ(std::string(buffer, packet.mBytes), "de");
}

// Holds the blocking work a queue hands over until the test runs it.
struct HeldWork {
    void Install(CompletionQueue& queue) {
        queue.SetBlockingRunner([this](LPOVERLAPPED_COMPLETION_ROUTINE routine, void* item) {
            std::lock_guard<std::mutex> lock(mMutex);
            mItems.emplace_back(routine, item);
            return true;
        });
    }
    std::size_t Count() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mItems.size();
    }
    void RunAll() {
        std::vector<std::pair<LPOVERLAPPED_COMPLETION_ROUTINE, void*>> items;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            items.swap(mItems);
        }
        for (auto& [routine, item] : items) {
            routine(0, 0, static_cast<OVERLAPPED*>(item));
        }
    }
    std::mutex mMutex;
    std::vector<std::pair<LPOVERLAPPED_COMPLETION_ROUTINE, void*>> mItems;
};

TEST(IoFault, OverlappedFileWritesFinishShortWritesAndReportAFullDisk) {
    TempRoot root;
    ScriptedSysCalls sys;
    auto queue = CompletionQueue::Create(1);
    HeldWork held;
    held.Install(*queue);
    DWORD error = 0;
    auto file = AsyncFile::Open(root / "spool", kFileAccessRead | kFileAccessWrite, eFileDisposition_CreateAlways,
                                &error);
    ASSERT_NE(file, nullptr);
    ASSERT_TRUE(queue->AssociateFile(*file, 9));
    const std::string data(100000, 'w');
    CompletionPacket packet;
    DWORD transferred = 0;

    struct Case {
        const char* mName;
        std::vector<Fault> mFaults;  // the first is the try without waiting
        DWORD mError;
        DWORD mBytes;
    } cases[] = {
        // Would block at once: the blocking runner writes it, short and
        // interrupted on the way.
        {"would block, then short and interrupted", {{EAGAIN}, {0, 10}, {EINTR}, {0, 20000}}, ERROR_SUCCESS, 100000},
        // Part written without waiting, the rest would block.
        {"partly without waiting", {{0, 4096}, {EAGAIN}}, ERROR_SUCCESS, 100000},
        {"disk full", {{EAGAIN}, {0, 50}, {ENOSPC}}, ERROR_DISK_FULL, 50},
        // A write that takes nothing is a full disk, not a reason to loop.
        {"nothing taken", {{EAGAIN}, {0, 0}}, ERROR_DISK_FULL, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        ASSERT_EQ(file->SetSize(0), ERROR_SUCCESS);
        sys.Script(Call::ePWriteV2, c.mFaults);
        OVERLAPPED write;
        SetOverlappedOffset(&write, 0);
        ASSERT_EQ(file->Write(data.data(), static_cast<DWORD>(data.size()), &write, &transferred), ERROR_IO_PENDING);
        EXPECT_EQ(held.Count(), 1u);
        held.RunAll();
        ASSERT_EQ(queue->Get(&packet, kWaitMs), ERROR_SUCCESS);
        EXPECT_EQ(packet.mOverlapped, &write);
        EXPECT_EQ(packet.mError, c.mError);
        EXPECT_EQ(packet.mBytes, c.mBytes);
        UINT64 size = 0;
        ASSERT_EQ(file->GetSize(&size), ERROR_SUCCESS);
        EXPECT_EQ(size, c.mBytes);
    }
    std::string back(data.size(), '\0');
    OVERLAPPED read;
    ASSERT_EQ(file->SetSize(0), ERROR_SUCCESS);
    OVERLAPPED write;
    ASSERT_EQ(file->Write(data.data(), static_cast<DWORD>(data.size()), &write, &transferred), ERROR_IO_PENDING);
    held.RunAll();
    ASSERT_EQ(queue->Get(&packet, kWaitMs), ERROR_SUCCESS);
    ASSERT_EQ(file->Read(back.data(), static_cast<DWORD>(back.size()), &read, &transferred), ERROR_IO_PENDING);
    held.RunAll();
    ASSERT_EQ(queue->Get(&packet, kWaitMs), ERROR_SUCCESS);
    EXPECT_EQ(back, data);
}

TEST(IoFault, AFileSystemThatRefusesNoWaitIsRememberedPerFile) {
    TempRoot root;
    ScriptedSysCalls sys;
    auto queue = CompletionQueue::Create(1);
    HeldWork held;
    held.Install(*queue);
    DWORD error = 0;
    auto file = AsyncFile::Open(root / "refusing", kFileAccessRead | kFileAccessWrite, eFileDisposition_CreateAlways,
                                &error);
    ASSERT_NE(file, nullptr);
    ASSERT_TRUE(queue->AssociateFile(*file, 9));
    sys.Script(Call::ePWriteV2, {{EOPNOTSUPP}});
    CompletionPacket packet;
    DWORD transferred = 0;
    for (int i = 0; i < 3; ++i) {
        OVERLAPPED write;
        SetOverlappedOffset(&write, static_cast<UINT64>(i) * 4);
        ASSERT_EQ(file->Write("data", 4, &write, &transferred), ERROR_IO_PENDING);
        held.RunAll();
        ASSERT_EQ(queue->Get(&packet, kWaitMs), ERROR_SUCCESS);
        EXPECT_EQ(packet.mError, ERROR_SUCCESS);
    }
    // One refused try, then one blocking write per operation.
    EXPECT_EQ(sys.Calls(Call::ePWriteV2), 4);

    // Closing the file before its held write runs aborts it.
    OVERLAPPED late;
    ASSERT_EQ(file->Write("late", 4, &late, &transferred), ERROR_IO_PENDING);
    file.reset();
    held.RunAll();
    ASSERT_EQ(queue->Get(&packet, kWaitMs), ERROR_SUCCESS);
    EXPECT_EQ(packet.mOverlapped, &late);
    EXPECT_EQ(packet.mError, ERROR_OPERATION_ABORTED);
}

}  // namespace
