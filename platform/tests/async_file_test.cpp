// Overlapped files (bound to a queue and not) and waitable timers.
#include "platform/async_file.h"
#include "platform/completion_queue.h"
#include "platform/sync.h"
#include "platform/waitable_timer.h"
#include "tests/support/TempRoot.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Checks overlapped file I/O in two modes, and a timer whose wait also listens for a stop signal.
// Once a file is associated with a queue, reads and writes return ERROR_IO_PENDING and the outcome
// arrives as a packet, so a Get follows each operation before its OVERLAPPED is used again.
// Without a queue, the call itself returns the outcome and the event is set.
TEST(AsyncFile, BoundReadsAndWritesCompleteThroughTheQueue) {
    TempRoot root;
    DWORD error = 0;
    auto file = AsyncFile::Open(root / "spool", kFileAccessRead | kFileAccessWrite,
                                eFileDisposition_CreateAlways, &error);
    ASSERT_NE(file, nullptr) << error;
    auto queue = CompletionQueue::Create(1);
    ASSERT_TRUE(queue->AssociateFile(*file, 9));

    OVERLAPPED write;
    // Writing at 10 in an empty file leaves a gap of ten bytes and puts the end at 10 + 6 = 16.
    // The read from 8 below therefore gets 16 - 8 = 8 bytes: two zeros of the gap, then the six
    // written.
    SetOverlappedOffset(&write, 10);
    DWORD transferred = 0;
    ASSERT_EQ(file->Write("abcdef", 6, &write, &transferred), ERROR_IO_PENDING);
    CompletionPacket packet;
    ASSERT_EQ(queue->Get(&packet, 5000), ERROR_SUCCESS);
    EXPECT_EQ(packet.mKey, 9u);
    EXPECT_EQ(packet.mOverlapped, &write);
    EXPECT_EQ(packet.mError, ERROR_SUCCESS);
    EXPECT_EQ(packet.mBytes, 6u);

    char buffer[100] = {};
    OVERLAPPED read;
    SetOverlappedOffset(&read, 8);
    ASSERT_EQ(file->Read(buffer, sizeof buffer, &read, &transferred), ERROR_IO_PENDING);
    ASSERT_EQ(queue->Get(&packet, 5000), ERROR_SUCCESS);
    EXPECT_EQ(packet.mBytes, 8u);  // up to the end of the file
    EXPECT_EQ(std::memcmp(buffer, "\0\0abcdef", 8), 0);

    // Far past the end at 16, the read is still accepted as pending; the end of file shows in the
    // packet's mError, while Get itself succeeds.
    SetOverlappedOffset(&read, 1000);
    ASSERT_EQ(file->Read(buffer, sizeof buffer, &read, &transferred), ERROR_IO_PENDING);
    ASSERT_EQ(queue->Get(&packet, 5000), ERROR_SUCCESS);
    EXPECT_EQ(packet.mError, ERROR_HANDLE_EOF);
    EXPECT_EQ(packet.mBytes, 0u);
    // (Closing a file aborts what has not run yet: IoFault tests.)
}

TEST(AsyncFile, UnboundOperationsFinishAtOnceAndSetTheEvent) {
    TempRoot root;
    DWORD error = 0;
    EXPECT_EQ(AsyncFile::Open(root / "missing", kFileAccessRead, eFileDisposition_OpenExisting, &error), nullptr);
    EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);
    auto file = AsyncFile::Open(root / "job", kFileAccessRead | kFileAccessWrite, eFileDisposition_CreateNew, &error);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(AsyncFile::Open(root / "job", kFileAccessWrite, eFileDisposition_CreateNew, &error), nullptr);
    EXPECT_EQ(error, ERROR_FILE_EXISTS);

    Event done(eEventReset_Manual);
    OVERLAPPED overlapped;
    overlapped.hEvent = &done;
    DWORD transferred = 0;
    ASSERT_EQ(file->Write("spooled", 7, &overlapped, &transferred), ERROR_SUCCESS);
    EXPECT_EQ(transferred, 7u);
    EXPECT_TRUE(done.IsSet());
    ASSERT_EQ(file->SetSize(3), ERROR_SUCCESS);
    UINT64 size = 0;
    ASSERT_EQ(file->GetSize(&size), ERROR_SUCCESS);
    EXPECT_EQ(size, 3u);
}

TEST(WaitableTimer, FiresPeriodicallyAndTheStopSignalWins) {
    auto timer = WaitableTimer::Create();
    ASSERT_NE(timer, nullptr);
    ASSERT_TRUE(timer->Set(0, 5));
    EXPECT_EQ(timer->WaitForStopOrTimer(5000), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(timer->WaitForStopOrTimer(5000), WAIT_OBJECT_0 + 1);
    timer->SignalStop();
    EXPECT_EQ(timer->WaitForStopOrTimer(5000), WAIT_OBJECT_0);
    ASSERT_TRUE(timer->Cancel());
    timer->WaitForStopOrTimer(0);  // consume a tick that came before the cancel
    // A timeout here also shows that the stop signal was used up by an earlier wait, since one
    // still set would return WAIT_OBJECT_0.
    EXPECT_EQ(timer->WaitForStopOrTimer(30), static_cast<DWORD>(WAIT_TIMEOUT));
}

}  // namespace
