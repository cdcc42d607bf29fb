// Overlapped fork reads and writes as the AFP server starts them: the fork
// opened and the I/O started on a shard thread of a real file thread pool.
// The outcome (result, bytes, end position) equals the synchronous form's
// for every case of a table, bound to the pool or not; what would block
// runs on a blocking worker and completes on the session's shard; closing
// waits for a read held in the blocking worker.
#include "NodeOpsFixture.h"

#include "Service/catalog/afp_fork.h"
#include "Service/runtime/tests/PoolTestSupport.h"
#include "platform/linux/sys_calls.h"
#include "platform/sync.h"
#include "tests/support/Wait.h"

#include <sys/uio.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace {

// Starts fork reads and writes on a shard thread, collects each outcome in a Call and compares it
// with the synchronous result or with known bytes. RunOnShard carries the work to the shard and
// waits for it to return, which for overlapped I/O means only that it was started; Call::Wait then
// waits for the completion. WouldBlockIO stands in for the system calls to push the I/O onto a
// blocking worker and can hold a read there. Forks find their pool through sMasterThreadPool, so
// it must be set before they are opened.
constexpr DWORD kWaitMs = 30000;

// Runs `work` on the thread of `shard` and waits for it.
void RunOnShard(CThreadPool& pool, DWORD shard, std::function<void()> work) {
    // The item lives in this stack frame and the pool gets only its address, so the wait below
    // must outlast the work. It also lets callers capture their locals by reference. Calling this
    // from the target shard's own thread would make that thread wait for itself.
    struct Item {
        std::function<void()> mWork;
        Event mDone;
        static void Run(DWORD, DWORD, OVERLAPPED* context) {
            auto* self = reinterpret_cast<Item*>(context);
            self->mWork();
            self->mDone.Set();
        }
    } item;
    item.mWork = std::move(work);
    ASSERT_TRUE(pool.QueueShardWorkItem(shard, &Item::Run, reinterpret_cast<OVERLAPPED*>(&item)));
    ASSERT_EQ(item.mDone.Wait(kWaitMs), WAIT_OBJECT_0);
}

// One overlapped call's outcome, as the AFP request hears it.
class Call : public fork_io_request {
public:
    // Everything is copied out before free_io_buffer, since Data() belongs to the block, and the
    // event is set last so that a woken test finds all fields filled. A write leaves mData empty,
    // whatever its count of transferred bytes.
    void ForkIOCompleted(fork_io_block* block) override {
        mResult = block->mResult;
        mData.assign(reinterpret_cast<const char*>(block->Data()), block->mOperation == kForkIO_Read ? block->mTransferred : 0);
        mEndPosition = block->mEndPosition;
        mDataAligned = reinterpret_cast<std::uintptr_t>(block->Data()) % kForkIOBlockAlignment == 0;
        CPooledThread* thread = GetCurrentPooledThread();
        mShard = thread != nullptr ? thread->Shard() : CPooledThread::kNoShard;
        ++mCompletions;
        afp_fork::free_io_buffer(block);
        mDone.Set();
    }
    bool Wait() { return mDone.Wait(kWaitMs) == WAIT_OBJECT_0; }

    // Starts at a value other than afpNoErr, so that a call that never completed cannot pass for a
    // success.
    AFPResult mResult = 1;
    std::string mData;
    UINT64 mEndPosition = 0;
    bool mDataAligned = false;  // where the kernel copied a read's data to
    DWORD mShard = 99;
    // Atomic because a test reads it while the I/O is still pending, without waiting for mDone
    // first.
    std::atomic<int> mCompletions{0};
    Event mDone;
};

class ForkOverlappedTest : public NodeOpsFixture {
protected:
    void SetUp() override {
        NodeOpsFixture::SetUp();
        InitializeForks(kDefaultServerQuantum);
        // 21 bytes: two lines of 8 characters with a carriage return each, then "end". The offsets
        // in the tests count on this.
        MakeFile("data", "line one\rline two\rend");
        PoolTuning tuning;
        tuning.mShards = 2;
        mPool = std::make_unique<TestPool>(tuning);
        ASSERT_TRUE(mPool->Initialize());
        CThreadPool::sMasterThreadPool = mPool.get();
    }
    void TearDown() override {
        StopPool();
        NodeOpsFixture::TearDown();
    }
    // A test that replaces the system calls stops the pool before its
    // replacement goes: the pool's threads call through it.
    void StopPool() {
        // Runs once even when a test has already called it before TearDown. The pointer is cleared
        // first, so that a fork opened from here on does not bind to a pool that is shutting down.
        if (mPool && !mStopped) {
            CThreadPool::sMasterThreadPool = nullptr;
            mPool->Shutdown();
            mStopped = true;
        }
    }
    bool mStopped = false;

    // Opens on shard 1, as a session served there does.
    std::unique_ptr<afp_fork> Open(const std::string& path, WORD mode) {
        // The result code is dropped: callers see a failed open as a null fork.
        std::unique_ptr<afp_fork> fork;
        RunOnShard(*mPool, 1, [&] {
            AFPResult result = 1;
            fork = afp_fork::open_fork(&mSession, mVolume.get(), kAFPID_Root, AFPPath(path), false, mode, &result);
        });
        return fork;
    }

    std::string ReadDiskFile(const std::string& path) {
        std::ifstream in(DiskPath(path), std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

    TestSession mSession{true};
    std::unique_ptr<TestPool> mPool;
};

TEST_F(ForkOverlappedTest, TheOverlappedFormGivesWhatTheSynchronousFormGives) {
    struct ReadCase {
        INT64 offset;
        UINT64 count;
        BYTE mask;
        BYTE newline;
    };
    // Covers reads up to a carriage return (mask 0xFF, newline 0x0D), a negative offset, zero
    // counts and a count of 2^32, which does not fit in 32 bits.
    const ReadCase reads[] = {
        {0, 4, 0, 0},          {18, 100, 0, 0},       {21, 10, 0, 0},     {30, 0, 0, 0},
        {-1, 10, 0, 0},        {0, 100, 0xFF, 0x0D},  {9, 100, 0xFF, 0x0D}, {18, 100, 0xFF, 0x0D},
        {0, 0x100000000ULL, 0, 0}, {5, 0, 0, 0},
    };
    struct WriteCase {
        INT64 offset;
        std::string data;
        std::size_t declared;
        bool fromEnd;
    };
    // The order matters, as each write meets the file the earlier ones left. "+tail" goes at the
    // end, 21, and ends at 26; "TA" at 4 before the end then covers 22 and 23 and ends at 24. The
    // write at 40 lies beyond the end, the one at 1000 declares 10 bytes but brings 5, and -100
    // from the end points before the start of the file.
    const WriteCase writes[] = {
        {0, "+tail", 5, true}, {-4, "TA", 2, true},   {2, "XY", 2, false}, {40, "far", 3, false},
        {1000, "short", 10, false}, {-100, "x", 1, true}, {-1, "x", 1, false}, {0, "", 0, true},
    };
    for (const bool bound : {true, false}) {
        // With a null pointer the forks open unbound, while RunOnShard still uses mPool directly,
        // so both rounds start their I/O on shard 1.
        CThreadPool::sMasterThreadPool = bound ? mPool.get() : nullptr;
        const std::string syncName = bound ? "sync-bound" : "sync";
        const std::string overlappedName = bound ? "overlapped-bound" : "overlapped";
        MakeFile(syncName, "line one\rline two\rend");
        MakeFile(overlappedName, "line one\rline two\rend");
        auto sync = Open(syncName, kForkAccess_Read | kForkAccess_Write);
        auto overlapped = Open(overlappedName, kForkAccess_Read | kForkAccess_Write);
        ASSERT_TRUE(sync && overlapped);
        EXPECT_EQ(overlapped->IsBoundToThreadPool(), bound);
        for (const WriteCase& w : writes) {
            UINT64 syncEnd = 0;
            const AFPResult syncResult = sync->DoWrite(w.offset, w.declared, reinterpret_cast<const BYTE*>(w.data.data()),
                                                       w.data.size(), w.fromEnd, &syncEnd);
            Call call;
            RunOnShard(*mPool, 1, [&] {
                overlapped->DoWrite(w.offset, w.declared, reinterpret_cast<const BYTE*>(w.data.data()), w.data.size(),
                                    w.fromEnd, &call);
            });
            ASSERT_TRUE(call.Wait());
            EXPECT_EQ(call.mResult, syncResult) << w.offset << " " << w.data;
            // The end position is compared only after a success.
            if (syncResult == afpNoErr) {
                EXPECT_EQ(call.mEndPosition, syncEnd) << w.offset << " " << w.data;
            }
            EXPECT_EQ(call.mCompletions, 1);
        }
        for (const ReadCase& r : reads) {
            std::vector<BYTE> out;
            const AFPResult syncResult = sync->DoRead(r.offset, r.count, r.mask, r.newline, out);
            Call call;
            RunOnShard(*mPool, 1, [&] { overlapped->DoRead(r.offset, r.count, r.mask, r.newline, &call); });
            ASSERT_TRUE(call.Wait());
            EXPECT_EQ(call.mResult, syncResult) << r.offset << "+" << r.count;
            EXPECT_EQ(call.mData, std::string(out.begin(), out.end())) << r.offset << "+" << r.count;
            EXPECT_TRUE(call.mDataAligned) << r.offset << "+" << r.count;
            if (bound) {
                EXPECT_EQ(call.mShard, 1u);  // the session's shard
            }
        }
        sync->Close();
        overlapped->Close();
        EXPECT_EQ(ReadDiskFile(overlappedName), ReadDiskFile(syncName));
    }
}

// Reads and writes that must not wait would block; records where the
// blocking ones ran. A blocking read waits at the gate while it is shut.
class WouldBlockIO : public SysCalls {
public:
    ssize_t PReadV2(int fd, const iovec* iov, int count, off_t offset, int flags) override {
        // EAGAIN is how the kernel says that a no-wait request would block, so the fork has to
        // repeat the call without the flag, and only that second call gets through.
        if (flags & RWF_NOWAIT) {
            errno = EAGAIN;
            return -1;
        }
        Record(&mBlockingReadOnWorker);
        // mAtGate tells the test that the read has reached the worker. The wait has a limit, so a
        // test that never opens the gate does not hang the worker for good.
        if (mGateShut) {
            mAtGate.Set();
            mGate.Wait(kWaitMs);
        }
        return SysCalls::PReadV2(fd, iov, count, offset, flags);
    }
    ssize_t PWriteV2(int fd, const iovec* iov, int count, off_t offset, int flags) override {
        if (flags & RWF_NOWAIT) {
            errno = EAGAIN;
            return -1;
        }
        Record(&mBlockingWriteOnWorker);
        return SysCalls::PWriteV2(fd, iov, count, offset, flags);
    }

    std::atomic<bool> mBlockingReadOnWorker{false};
    std::atomic<bool> mBlockingWriteOnWorker{false};
    std::atomic<bool> mGateShut{false};
    Event mAtGate;
    Event mGate;

private:
    // A blocking worker is a pool thread without a shard; a thread from outside the pool does not
    // count as one.
    static void Record(std::atomic<bool>* onWorker) {
        CPooledThread* thread = GetCurrentPooledThread();
        *onWorker = thread != nullptr && thread->Shard() == CPooledThread::kNoShard;
    }
    // Declared last, so it is built after the flags and events and destroyed before them: no call
    // arrives through this object while they do not exist.
    StInstalled<SysCalls> mInstalled{*this};
};

TEST_F(ForkOverlappedTest, WhatWouldBlockRunsOnABlockingWorkerAndCompletesOnTheSessionsShard) {
    WouldBlockIO sys;
    auto fork = Open("data", kForkAccess_Read | kForkAccess_Write);
    ASSERT_TRUE(fork);
    Call write;
    RunOnShard(*mPool, 1, [&] { fork->DoWrite(0, 3, reinterpret_cast<const BYTE*>("+ok"), 3, true, &write); });
    ASSERT_TRUE(write.Wait());
    EXPECT_EQ(write.mResult, afpNoErr);
    // 3 bytes appended to 21. The read below asks for 100 from offset 18 and gets the 6 that are
    // left, together with the end-of-file result.
    EXPECT_EQ(write.mEndPosition, 24u);
    EXPECT_TRUE(sys.mBlockingWriteOnWorker);
    EXPECT_EQ(write.mShard, 1u);

    Call read;
    RunOnShard(*mPool, 1, [&] { fork->DoRead(18, 100, 0, 0, &read); });
    ASSERT_TRUE(read.Wait());
    EXPECT_EQ(read.mResult, afpEofErr);
    EXPECT_EQ(read.mData, "end+ok");
    EXPECT_TRUE(sys.mBlockingReadOnWorker);
    EXPECT_EQ(read.mShard, 1u);
    // sys is a local and is gone before TearDown runs, so the fork and the pool must both end
    // here.
    fork.reset();
    StopPool();
}

TEST_F(ForkOverlappedTest, ConcurrentCloseWaitsForAReadHeldInTheBlockingWorker) {
    WouldBlockIO sys;
    sys.mGateShut = true;
    auto fork = Open("data", kForkAccess_Read);
    ASSERT_TRUE(fork);
    Call read;
    RunOnShard(*mPool, 1, [&] { fork->DoRead(0, 8, 0, 0, &read); });
    // From here the read is known to be under way, so Close cannot slip in ahead of it.
    ASSERT_EQ(sys.mAtGate.Wait(kWaitMs), WAIT_OBJECT_0);
    // Close needs a thread of its own: it blocks until the read completes, and this thread has to
    // open the gate.
    std::thread closer([&] { fork->Close(); });
    const auto deadline = std::chrono::steady_clock::now() + kTestDeadline;
    while (!fork->IsClosing() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    ASSERT_TRUE(fork->IsClosing());
    EXPECT_FALSE(fork->IsClosed());
    EXPECT_EQ(read.mCompletions, 0);
    sys.mGate.Set();
    closer.join();
    EXPECT_TRUE(fork->IsClosed());
    // Checked without read.Wait(), so Close must not return before the completion has been
    // delivered.
    EXPECT_EQ(read.mCompletions, 1);
    EXPECT_EQ(read.mResult, afpNoErr);
    EXPECT_EQ(read.mData, "line one");
    fork.reset();
    StopPool();
}

}  // namespace
