// Overlapped reads and writes through NT file handles: a bound handle's
// operation that finishes at once returns TRUE and still queues its packet;
// one that fails at once (the end of the file, another handle's lock)
// returns the error and queues none; a named stream's operation goes to the
// blocking work and its packet follows; an operation still waiting there
// when its handle closes ends aborted; an unbound handle completes in place.
#include "platform/completion_queue.h"
#include "platform/last_error.h"
#include "platform/nt_async_io.h"
#include "platform/tests/nt_create_by_path.h"
#include "platform/sync.h"
#include "platform/win_errors.h"
#include "tests/support/TempRoot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr ULONG_PTR kKey = 0x4B;

class NtAsyncIo : public ::testing::Test {
protected:
    void SetUp() override {
        mTemp = std::make_unique<TempRoot>();
        mPath = *mTemp / "data";
        std::ofstream(mPath, std::ios::binary) << "0123456789";
        mQueue = CompletionQueue::Create(1);
        ASSERT_NE(mQueue, nullptr);
    }
    void TearDown() override {
        for (HANDLE h : mOpen) {
            NtClose(h);
        }
    }

    HANDLE Open(ACCESS_MASK access, const std::string& suffix = "") {
        const std::string full = mPath.string() + suffix;
        HANDLE handle = nullptr;
        EXPECT_EQ(CreateByPath(nullptr, std::u16string(full.begin(), full.end()), access | SYNCHRONIZE, FILE_OPEN_IF,
                               FILE_NON_DIRECTORY_FILE, &handle),
                  STATUS_SUCCESS);
        mOpen.push_back(handle);
        return handle;
    }

    // The next packet, or WAIT_TIMEOUT in mError's place when none comes.
    CompletionPacket Next(DWORD timeoutMs = 10000) {
        CompletionPacket packet;
        const DWORD waited = mQueue->GetFromShard(0, &packet, timeoutMs);
        if (waited != ERROR_SUCCESS) {
            packet.mError = waited;
            packet.mKey = 0;
        }
        return packet;
    }

    std::unique_ptr<TempRoot> mTemp;
    std::filesystem::path mPath;
    std::unique_ptr<CompletionQueue> mQueue;
    std::vector<HANDLE> mOpen;
};

TEST_F(NtAsyncIo, ABoundHandleQueuesWhatFinishesAtOnceAndNothingForWhatFailsAtOnce) {
    HANDLE file = Open(FILE_GENERIC_READ | FILE_GENERIC_WRITE);
    ASSERT_TRUE(mQueue->AssociateNtFile(file, kKey));
    EXPECT_FALSE(mQueue->AssociateNtFile(file, kKey));  // bound already

    char buffer[16] = {};
    OVERLAPPED read{};
    SetOverlappedOffset(&read, 4);
    DWORD bytes = 0;
    ASSERT_TRUE(ReadFile(file, buffer, sizeof buffer, &bytes, &read));
    EXPECT_EQ(bytes, 6u);  // up to the end
    CompletionPacket packet = Next();
    EXPECT_EQ(packet.mKey, kKey);
    EXPECT_EQ(packet.mOverlapped, &read);
    EXPECT_EQ(packet.mError, ERROR_SUCCESS);
    EXPECT_EQ(packet.mBytes, 6u);
    EXPECT_EQ(std::string(buffer, 6), "456789");

    OVERLAPPED write{};
    SetOverlappedOffset(&write, 10);
    // Done at once, or (a file system that cannot write without waiting)
    // by the blocking work: the packet comes either way.
    if (!WriteFile(file, "ab", 2, &bytes, &write)) {
        EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    }
    packet = Next();
    EXPECT_EQ(packet.mOverlapped, &write);
    EXPECT_EQ(packet.mBytes, 2u);

    // At the end: the error now, and no packet.
    OVERLAPPED atEnd{};
    SetOverlappedOffset(&atEnd, 12);
    EXPECT_FALSE(ReadFile(file, buffer, 4, &bytes, &atEnd));
    EXPECT_EQ(GetLastError(), ERROR_HANDLE_EOF);
    // Another handle's range.
    HANDLE other = Open(FILE_GENERIC_READ);
    ASSERT_TRUE(LockFile(other, 0, 0, 2, 0));
    OVERLAPPED locked{};
    EXPECT_FALSE(ReadFile(file, buffer, 4, &bytes, &locked));
    EXPECT_EQ(GetLastError(), ERROR_LOCK_VIOLATION);
    // A handle without the access.
    OVERLAPPED denied{};
    EXPECT_FALSE(WriteFile(other, "x", 1, &bytes, &denied));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(Next(0).mError, static_cast<DWORD>(WAIT_TIMEOUT));
}

TEST_F(NtAsyncIo, AStreamGoesToTheBlockingWorkAndItsPacketFollows) {
    std::vector<std::pair<LPOVERLAPPED_COMPLETION_ROUTINE, void*>> held;
    mQueue->SetBlockingRunner([&](LPOVERLAPPED_COMPLETION_ROUTINE routine, void* item) {
        held.emplace_back(routine, item);
        return true;
    });
    HANDLE stream = Open(FILE_GENERIC_READ | FILE_GENERIC_WRITE, ":AFP_Resource");
    ASSERT_TRUE(mQueue->AssociateNtFile(stream, kKey));
    OVERLAPPED write{};
    DWORD bytes = 0;
    EXPECT_FALSE(WriteFile(stream, "rsrc", 4, &bytes, &write));
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    ASSERT_EQ(held.size(), 1u);
    held[0].first(0, 0, static_cast<OVERLAPPED*>(held[0].second));
    CompletionPacket packet = Next();
    EXPECT_EQ(packet.mOverlapped, &write);
    EXPECT_EQ(packet.mError, ERROR_SUCCESS);
    EXPECT_EQ(packet.mBytes, 4u);

    // Still waiting when the handle closes: aborted.
    char buffer[8] = {};
    OVERLAPPED read{};
    EXPECT_FALSE(ReadFile(stream, buffer, sizeof buffer, &bytes, &read));
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    ASSERT_EQ(held.size(), 2u);
    std::erase(mOpen, stream);
    NtClose(stream);
    held[1].first(0, 0, static_cast<OVERLAPPED*>(held[1].second));
    packet = Next();
    EXPECT_EQ(packet.mOverlapped, &read);
    EXPECT_EQ(packet.mError, ERROR_OPERATION_ABORTED);
}

TEST_F(NtAsyncIo, AnUnboundHandleCompletesInPlace) {
    HANDLE file = Open(FILE_GENERIC_READ);
    Event done;
    char buffer[4] = {};
    OVERLAPPED read{};
    read.hEvent = &done;
    DWORD bytes = 0;
    ASSERT_TRUE(ReadFile(file, buffer, sizeof buffer, &bytes, &read));
    EXPECT_EQ(bytes, 4u);
    EXPECT_EQ(read.InternalHigh, 4u);
    EXPECT_TRUE(done.IsSet());
    SetOverlappedOffset(&read, 10);
    EXPECT_FALSE(ReadFile(file, buffer, sizeof buffer, &bytes, &read));
    EXPECT_EQ(GetLastError(), ERROR_HANDLE_EOF);
    EXPECT_EQ(Next(0).mError, static_cast<DWORD>(WAIT_TIMEOUT));
}

}  // namespace
