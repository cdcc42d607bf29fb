// TransmitFile: a head buffer and a file's bytes sent on an overlapped
// socket without passing through the caller; a send that waits for room
// finishes on its shard, keeps the file open after its handle is closed;
// a locked range or a bad request sends nothing; a file shorter than asked
// fails the send once what it had has gone. Whether a file's range is in
// memory (which decides whether a send may run where nothing may wait for
// the disk) follows the page cache. ReceiveIntoFile, the other way: a
// socket's next bytes into a file at an offset, a refused range dropped
// with the stream in step, a silent, ended or closed socket reported as a
// broken stream.
#include "platform/completion_queue.h"
#include "platform/last_error.h"
#include "platform/linux/sys_calls.h"
#include "platform/nt_file.h"
#include "platform/tests/nt_create_by_path.h"
#include "platform/win_errors.h"
#include "tests/support/PageCache.h"
#include "tests/support/TempRoot.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

namespace {

constexpr DWORD kWaitMs = 30000;
class TransmitFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        mTemp = std::make_unique<TempRoot>();
        mPath = *mTemp / "data";
        mData.resize(300000);
        for (std::size_t i = 0; i < mData.size(); ++i) {
            mData[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
        }
        std::ofstream(mPath, std::ios::binary) << mData;
        mQueue = CompletionQueue::Create(1);
        ASSERT_EQ(CreateSocketPair(mSockets), 0);
        ASSERT_TRUE(mQueue->AssociateSocket(mSockets[0], 9));
    }
    void TearDown() override {
        for (SOCKET s : mSockets) {
            CloseSocket(s);
        }
    }
    HANDLE Open(ACCESS_MASK access) {
        HANDLE handle = nullptr;
        EXPECT_EQ(CreateByPath(nullptr, std::u16string(mPath.begin(), mPath.end()), access | SYNCHRONIZE, FILE_OPEN,
                               FILE_NON_DIRECTORY_FILE, &handle),
                  STATUS_SUCCESS);
        return handle;
    }
    std::string Receive(std::size_t length) {
        std::string text;
        char chunk[65536];
        while (text.size() < length) {
            const int r = RecvSocket(mSockets[1], chunk, static_cast<int>(std::min(sizeof chunk, length - text.size())), 0);
            if (r <= 0) {
                break;
            }
            text.append(chunk, static_cast<std::size_t>(r));
        }
        return text;
    }
    bool NothingArrived() {
        char byte;
        return recv(static_cast<int>(mSockets[1]), &byte, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
    }

    std::unique_ptr<TempRoot> mTemp;
    std::string mPath;
    std::string mData;
    std::unique_ptr<CompletionQueue> mQueue;
    SOCKET mSockets[2] = {INVALID_SOCKET, INVALID_SOCKET};
};

TEST_F(TransmitFileTest, HeadAndFileGoInOrderAndAWaitingSendFinishesAfterItsHandleIsClosed) {
    HANDLE file = Open(FILE_READ_DATA);
    char head[] = "HEAD";
    TRANSMIT_FILE_BUFFERS buffers{head, 4, nullptr, 0};
    OVERLAPPED overlapped;
    SetOverlappedOffset(&overlapped, 1000);
    const DWORD count = 250000;  // more than the socket holds: the send waits
    const BOOL done = TransmitFile(mSockets[0], file, count, 0, &overlapped, &buffers, 0);
    ASSERT_TRUE(done || GetLastError() == WSA_IO_PENDING);
    NtClose(file);  // the send keeps the file open

    std::string received;
    std::thread reader([&] { received = Receive(4 + count); });
    CompletionPacket packet;
    ASSERT_EQ(mQueue->Get(&packet, kWaitMs), ERROR_SUCCESS);
    reader.join();
    EXPECT_EQ(packet.mOverlapped, &overlapped);
    EXPECT_EQ(packet.mError, ERROR_SUCCESS);
    EXPECT_EQ(packet.mBytes, 4 + count);
    EXPECT_TRUE(received == "HEAD" + mData.substr(1000, count));
}

TEST_F(TransmitFileTest, RefusedRequestsSendNothing) {
    HANDLE reader = Open(FILE_READ_DATA);
    HANDLE owner = Open(FILE_READ_DATA | FILE_WRITE_DATA);
    HANDLE attributesOnly = Open(FILE_READ_ATTRIBUTES);
    ASSERT_TRUE(LockFile(owner, 5000, 0, 10, 0));
    char head[] = "HEAD";
    TRANSMIT_FILE_BUFFERS withTail{head, 4, head, 4};
    TRANSMIT_FILE_BUFFERS buffers{head, 4, nullptr, 0};
    struct Case {
        const char* mWhat;
        HANDLE mFile;
        UINT64 mOffset;
        const TRANSMIT_FILE_BUFFERS* mBuffers;
        DWORD mError;
    };
    const Case cases[] = {
        {"a range another handle locked", reader, 4000, &buffers, ERROR_LOCK_VIOLATION},
        {"a handle that may not read the data", attributesOnly, 0, &buffers, ERROR_ACCESS_DENIED},
        {"a tail", reader, 0, &withTail, ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        OVERLAPPED overlapped;
        SetOverlappedOffset(&overlapped, c.mOffset);
        EXPECT_FALSE(TransmitFile(mSockets[0], c.mFile, 2000, 0, &overlapped, c.mBuffers, 0)) << c.mWhat;
        EXPECT_EQ(GetLastError(), c.mError) << c.mWhat;
        EXPECT_TRUE(NothingArrived()) << c.mWhat;
    }
    CompletionPacket packet;
    EXPECT_EQ(mQueue->Get(&packet, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    // The owner of the range sends it.
    OVERLAPPED overlapped;
    SetOverlappedOffset(&overlapped, 4000);
    ASSERT_TRUE(TransmitFile(mSockets[0], owner, 2000, 0, &overlapped, &buffers, 0));
    EXPECT_TRUE(Receive(2004) == "HEAD" + mData.substr(4000, 2000));
    for (HANDLE h : {reader, owner, attributesOnly}) {
        NtClose(h);
    }
}

TEST_F(TransmitFileTest, AFileShorterThanAskedFailsTheSendAfterWhatItHad) {
    HANDLE file = Open(FILE_READ_DATA);
    char head[] = "HEAD";
    TRANSMIT_FILE_BUFFERS buffers{head, 4, nullptr, 0};
    OVERLAPPED overlapped;
    SetOverlappedOffset(&overlapped, mData.size() - 1000);
    EXPECT_FALSE(TransmitFile(mSockets[0], file, 5000, 0, &overlapped, &buffers, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_HANDLE_EOF));
    EXPECT_TRUE(Receive(1004) == "HEAD" + mData.substr(mData.size() - 1000));
    EXPECT_TRUE(NothingArrived());
    NtClose(file);
}

TEST_F(TransmitFileTest, WhetherARangeIsInMemoryFollowsThePageCache) {
    HANDLE file = Open(FILE_READ_DATA);
    if (!PageCacheIsVisible(mPath)) {
        NtClose(file);
        GTEST_SKIP() << "this kernel cannot tell what is in the page cache";
    }
    // Just written: in memory, every part of it.
    EXPECT_TRUE(IsFileRangeInMemory(file, 0, mData.size()));
    EXPECT_TRUE(IsFileRangeInMemory(file, 4095, 2));
    EXPECT_FALSE(IsFileRangeInMemory(file, 0, 0));
    // Written back and dropped: not in memory until read again.
    if (PageCacheCanBeDropped(mPath)) {
        DropFromPageCache(mPath);
        EXPECT_FALSE(IsFileRangeInMemory(file, 0, mData.size()));
        DropFromPageCache(mPath, 8192);
        EXPECT_TRUE(IsFileRangeInMemory(file, 8192, 4096));
        EXPECT_FALSE(IsFileRangeInMemory(file, 8192, 4097));
    }
    NtClose(file);
    EXPECT_FALSE(IsFileRangeInMemory(file, 0, 1));  // no longer open
    HANDLE folder = nullptr;
    const std::u16string folderPath(mTemp->Path().begin(), mTemp->Path().end());
    ASSERT_EQ(CreateByPath(nullptr, folderPath, FILE_READ_DATA | SYNCHRONIZE, FILE_OPEN, FILE_DIRECTORY_FILE, &folder),
              STATUS_SUCCESS);
    EXPECT_FALSE(IsFileRangeInMemory(folder, 0, 1));
    NtClose(folder);
}

}  // namespace

// ReceiveIntoFile, the other way: a socket's next bytes into a file.
class ReceiveIntoFileTest : public TransmitFileTest {
protected:
    void Send(const std::string& text) {
        ASSERT_EQ(SendSocket(mSockets[1], text.data(), static_cast<int>(text.size()), 0), static_cast<int>(text.size()));
    }
    // The next bytes through an overlapped receive on the bound socket: the
    // socket's own state follows what was read behind its back.
    std::string Next(std::size_t length) {
        std::string text(length, '\0');
        WSABUF buffer{static_cast<ULONG>(length), text.data()};
        DWORD flags = kMsgWaitAll;
        DWORD received = 0;
        OVERLAPPED overlapped;
        if (WSARecv(mSockets[0], &buffer, 1, &received, &flags, &overlapped) != 0) {
            EXPECT_EQ(WSAGetLastError(), WSA_IO_PENDING);
        }
        CompletionPacket packet;
        EXPECT_EQ(mQueue->Get(&packet, kWaitMs), ERROR_SUCCESS);
        text.resize(packet.mBytes);
        return text;
    }
    std::string OnDisk() {
        std::ifstream in(mPath, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
};

TEST_F(ReceiveIntoFileTest, BytesLandAtTheOffsetAndARefusedRangeIsDroppedWithTheStreamInStep) {
    HANDLE file = Open(FILE_READ_DATA | FILE_WRITE_DATA);
    // Bytes already received (an odd count) go first, then the socket's:
    // more than the socket holds, so the call waits.
    const std::string head = mData.substr(3, 17001);
    const std::string payload = mData.substr(7, 250000);
    std::thread sender([&] { Send(payload + "NEXT"); });
    DWORD written = 0;
    bool broken = true;
    EXPECT_EQ(ReceiveIntoFile(mSockets[0], file, 5001, head.data(), static_cast<DWORD>(head.size()),
                              static_cast<DWORD>(payload.size()), kWaitMs, &written, &broken),
              static_cast<DWORD>(ERROR_SUCCESS));
    sender.join();
    EXPECT_FALSE(broken);
    EXPECT_EQ(written, head.size() + payload.size());
    std::string expected = mData;
    expected.replace(5001, head.size() + payload.size(), head + payload);
    EXPECT_TRUE(OnDisk() == expected);
    EXPECT_EQ(Next(4), "NEXT");

    // Another handle's lock on a byte only the head would write: nothing
    // written, the socket's bytes dropped.
    HANDLE other = Open(FILE_READ_DATA | FILE_WRITE_DATA);
    ASSERT_TRUE(LockFile(other, 100, 0, 10, 0));
    std::thread again([&] { Send(std::string(200000, 'z') + "MORE"); });
    EXPECT_EQ(ReceiveIntoFile(mSockets[0], file, 95, head.data(), 10, 200000, kWaitMs, &written, &broken),
              static_cast<DWORD>(ERROR_LOCK_VIOLATION));
    again.join();
    EXPECT_FALSE(broken);
    EXPECT_EQ(written, 0u);
    EXPECT_TRUE(OnDisk() == expected);
    EXPECT_EQ(Next(4), "MORE");
    NtClose(other);
    NtClose(file);
}

// A pipe that takes no loan of memory (the second one refused): the head
// still lands before the socket's bytes, through a plain write.
class RefusedLoans : public SysCalls {
public:
    ssize_t VmSplice(int pipeFd, const void* buffer, std::size_t length, unsigned int flags) override {
        if (++mLoans > 1) {
            errno = ENOMEM;
            return -1;
        }
        return SysCalls::VmSplice(pipeFd, buffer, length, flags);
    }

private:
    int mLoans = 0;
};

TEST_F(ReceiveIntoFileTest, AHeadThePipeWillNotBorrowStillLandsFirst) {
    HANDLE file = Open(FILE_READ_DATA | FILE_WRITE_DATA);
    // More than half a pipe, so that it is lent in two parts.
    std::string head(700001, '\0');
    for (std::size_t i = 0; i < head.size(); ++i) {
        head[i] = static_cast<char>((i * 7 + i / 509) & 0xFF);
    }
    const std::string payload(100000, 'p');
    RefusedLoans refusing;
    std::optional<StInstalled<SysCalls>> installed;
    installed.emplace(refusing);
    std::thread sender([&] { Send(payload); });
    DWORD written = 0;
    bool broken = true;
    EXPECT_EQ(ReceiveIntoFile(mSockets[0], file, 3, head.data(), static_cast<DWORD>(head.size()),
                              static_cast<DWORD>(payload.size()), kWaitMs, &written, &broken),
              static_cast<DWORD>(ERROR_SUCCESS));
    sender.join();
    installed.reset();
    EXPECT_FALSE(broken);
    EXPECT_EQ(written, head.size() + payload.size());
    EXPECT_TRUE(OnDisk().substr(0, 3 + head.size() + payload.size()) == mData.substr(0, 3) + head + payload);
    NtClose(file);
}

// Splices into the file, failing (no room on the disk) from the one given
// on.
class FileSplices : public SysCalls {
public:
    explicit FileSplices(int failFrom) : mFailFrom(failFrom) {}
    ssize_t Splice(int inFd, off_t* inOffset, int outFd, off_t* outOffset, std::size_t length,
                   unsigned int flags) override {
        if (outOffset != nullptr && ++mIntoFile >= mFailFrom) {
            errno = ENOSPC;
            return -1;
        }
        return SysCalls::Splice(inFd, inOffset, outFd, outOffset, length, flags);
    }

private:
    const int mFailFrom;
    int mIntoFile = 0;
};

TEST_F(ReceiveIntoFileTest, PayloadsLargerThanThePipeGatherInItAndAFileThatFailsLeavesTheStreamInStep) {
    HANDLE file = Open(FILE_READ_DATA | FILE_WRITE_DATA);
    std::string payload(3 * 1024 * 1024 + 4097, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i) {
        payload[i] = static_cast<char>((i * 13 + i / 4093) & 0xFF);
    }
    const std::string head(1001, 'h');
    struct Case {
        const char* mWhat;
        int mFailFrom;  // the first splice into the file that fails
        bool mPaced;    // the peer sends in pieces with pauses
    };
    const Case cases[] = {
        {"all at once", 1000000, false},
        {"in pieces, the socket often empty", 1000000, true},
        {"the file fails after its first splice", 2, false},
    };
    for (const Case& c : cases) {
        FileSplices splices(c.mFailFrom);
        std::optional<StInstalled<SysCalls>> installed;
        installed.emplace(splices);
        std::thread sender([&] {
            const std::string all = payload + "NEXT";
            const std::size_t piece = c.mPaced ? 100000 : all.size();
            for (std::size_t at = 0; at < all.size(); at += piece) {
                Send(all.substr(at, piece));
                if (c.mPaced) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
            }
        });
        DWORD written = 0;
        bool broken = true;
        const DWORD error = ReceiveIntoFile(mSockets[0], file, 10, head.data(), static_cast<DWORD>(head.size()),
                                            static_cast<DWORD>(payload.size()), kWaitMs, &written, &broken);
        sender.join();
        installed.reset();
        EXPECT_FALSE(broken) << c.mWhat;
        // Whatever the file took or refused, the next bytes are the next
        // request's.
        EXPECT_EQ(Next(4), "NEXT") << c.mWhat;
        if (c.mFailFrom > 1000) {
            EXPECT_EQ(error, static_cast<DWORD>(ERROR_SUCCESS)) << c.mWhat;
            EXPECT_EQ(written, head.size() + payload.size()) << c.mWhat;
            EXPECT_TRUE(OnDisk() == mData.substr(0, 10) + head + payload) << c.mWhat;
        } else {
            EXPECT_EQ(error, static_cast<DWORD>(ERROR_DISK_FULL)) << c.mWhat;
            EXPECT_LT(written, head.size() + payload.size()) << c.mWhat;
            EXPECT_TRUE(OnDisk().substr(10, written) == (head + payload).substr(0, written)) << c.mWhat;
        }
    }
    NtClose(file);
}

TEST_F(ReceiveIntoFileTest, ASilentPeerAndACloseMeanwhileBreakTheStream) {
    HANDLE file = Open(FILE_READ_DATA | FILE_WRITE_DATA);
    DWORD written = 0;
    bool broken = false;
    EXPECT_EQ(ReceiveIntoFile(mSockets[0], file, 0, nullptr, 0, 1000, 300, &written, &broken),
              static_cast<DWORD>(ERROR_SEM_TIMEOUT));
    EXPECT_TRUE(broken);

    // The socket is taken from under the wait: the call ends, however long
    // the peer may still be silent. The pause only makes the close likely
    // to come during the wait; one that comes before it ends the call as
    // broken just the same, so the test holds either way.
    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        CloseSocket(mSockets[0]);
    });
    broken = false;
    EXPECT_NE(ReceiveIntoFile(mSockets[0], file, 0, nullptr, 0, 1000, 600000, &written, &broken),
              static_cast<DWORD>(ERROR_SUCCESS));
    closer.join();
    mSockets[0] = INVALID_SOCKET;
    EXPECT_TRUE(broken);
    NtClose(file);
}

TEST_F(ReceiveIntoFileTest, APeerThatEndsBeforeTheCountBreaksTheStreamWithWhatCameWritten) {
    HANDLE file = Open(FILE_READ_DATA | FILE_WRITE_DATA);
    Send(std::string(100, 'e'));
    ASSERT_EQ(ShutdownSocket(mSockets[1], SD_SEND), 0);
    const std::string head(30, 'h');
    DWORD written = 0;
    bool broken = false;
    EXPECT_NE(ReceiveIntoFile(mSockets[0], file, 0, head.data(), 30, 1000, kWaitMs, &written, &broken),
              static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_TRUE(broken);
    EXPECT_EQ(written, 130u);
    EXPECT_EQ(OnDisk().substr(0, 130), head + std::string(100, 'e'));
    NtClose(file);
}
