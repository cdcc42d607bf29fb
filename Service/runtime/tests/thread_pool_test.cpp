// The thread pool: work items and overlapped socket completions run on its
// workers; the lifeguard grows and shrinks it within its limits (driven by
// a manual clock); shutdown with work in flight; exceptions are contained.
#include "Common/tests/LogFixture.h"
#include "PoolTestSupport.h"
#include "Service/runtime/runtime_settings.h"
#include "Service/runtime/session_routines.h"
#include "platform/files.h"
#include "platform/parked_identity.h"
#include "platform/token.h"
#include "tests/support/Privileges.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// The tests start real pools and check their worker counts, their log text and what the tasks
// recorded. A task reaches its state through the OVERLAPPED pointer: a helper struct is handed
// over as the context, and its static routine casts it back, records what it sees and sets an
// event as its last step. The test thread waits on that event before it reads the plain fields, so
// the event is what orders the two threads. Settings and tunings are in place before Initialize,
// and helpers on the stack must outlive the tasks that use them.
class ThreadPoolTest : public LogFixture {
protected:
    void SetUp() override {
        LogFixture::SetUp();
        StartLog();
    }
};

// Counts work items sharing one context. Set mExpected before the first item is queued: it is a
// plain int that workers read while others are still being queued.
struct CountingItems {
    std::atomic<int> mRan{0};
    std::atomic<int> mOnWorker{0};
    Event mAllDone{eEventReset_Manual};
    int mExpected = 0;

    static void Item(DWORD error, DWORD bytes, OVERLAPPED* context) {
        auto* self = reinterpret_cast<CountingItems*>(context);
        // Counted before mRan, so by the time the event fires the worker count of all the items is
        // complete.
        if (error == 0 && bytes == 0 && GetCurrentPooledThread() != nullptr) {
            ++self->mOnWorker;
        }
        // The atomic increment gives each item a different value, so with 200 expected just the
        // item that gets 200 sets the event.
        if (++self->mRan == self->mExpected) {
            self->mAllDone.Set();
        }
    }
};

// One overlapped receive whose completion records where and how it ran.
struct Receive {
    // Completed casts the OVERLAPPED pointer straight back to Receive, which is valid only while
    // this member sits at offset zero. The object and its buffer must stay alive until mDone is
    // set.
    OVERLAPPED mOverlapped;  // first: the completion's pointer is the request
    char mBuffer[64] = {};
    DWORD mError = 0;
    DWORD mBytes = 0;
    bool mOnWorker = false;
    Event mDone{eEventReset_Manual};

    static void Completed(DWORD error, DWORD bytes, OVERLAPPED* overlapped) {
        auto* self = reinterpret_cast<Receive*>(overlapped);
        self->mError = error;
        self->mBytes = bytes;
        self->mOnWorker = GetCurrentPooledThread() != nullptr;
        // Set last, because the waiting test reads the other fields, and may destroy the object,
        // as soon as it wakes.
        self->mDone.Set();
    }

    // Begins one receive and returns without waiting. An immediate success and WSA_IO_PENDING are
    // both accepted, and either way the caller waits on mDone for the result. A failed assertion
    // here leaves only Start, so the caller goes on to its own wait.
    void Start(SOCKET s) {
        WSABUF wsabuf{sizeof mBuffer, mBuffer};
        if (WSARecv(s, &wsabuf, 1, nullptr, nullptr, &mOverlapped) == SOCKET_ERROR) {
            ASSERT_EQ(WSAGetLastError(), WSA_IO_PENDING);
        }
    }
};

TEST_F(ThreadPoolTest, WorkItemsAndSocketCompletionsRunOnWorkers) {
    TestPool pool;
    // The null context is harmless because a pool that is not initialized refuses the item, so
    // Item never dereferences it.
    EXPECT_FALSE(pool.QueueWorkItem(&CountingItems::Item, nullptr));
    EXPECT_NE(LogText().find("CThreadPool::QueueWorkItem() *** Illegal call when not initialized"), std::string::npos);
    ASSERT_TRUE(pool.Initialize());

    CountingItems items;
    items.mExpected = 200;
    for (int i = 0; i < items.mExpected; ++i) {
        ASSERT_TRUE(pool.QueueWorkItem(&CountingItems::Item, &items));
    }
    ASSERT_EQ(items.mAllDone.Wait(20000), WAIT_OBJECT_0);
    EXPECT_EQ(items.mOnWorker, 200);

    // A socket pair, and a TCP connection on loopback.
    SOCKET pair[2];
    ASSERT_EQ(CreateSocketPair(pair), 0);
    ASSERT_TRUE(pool.BindIoCompletionCallback(pair[0], &Receive::Completed));
    Receive fromPair;
    fromPair.Start(pair[0]);
    ASSERT_EQ(SendSocket(pair[1], "local", 5, 0), 5);
    ASSERT_EQ(fromPair.mDone.Wait(20000), WAIT_OBJECT_0);
    EXPECT_EQ(fromPair.mError, ERROR_SUCCESS);
    EXPECT_EQ(std::string(fromPair.mBuffer, fromPair.mBytes), "local");
    EXPECT_TRUE(fromPair.mOnWorker);

    SOCKADDR_STORAGE address;
    // Port 0 lets the system pick a free port. GetSocketName then overwrites address with the real
    // one, which the client needs to connect.
    ASSERT_TRUE(ParseSocketAddress("127.0.0.1", 0, &address));
    const SOCKET listener = OpenSocket(kAddressFamilyIPv4, kSocketTypeStream, kIpProtocolTcp);
    ASSERT_EQ(BindSocket(listener, address), 0);
    ASSERT_EQ(ListenOnSocket(listener, 1), 0);
    ASSERT_EQ(GetSocketName(listener, &address), 0);
    const SOCKET client = OpenSocket(kAddressFamilyIPv4, kSocketTypeStream, kIpProtocolTcp);
    // One thread can connect first and accept afterwards because the listen backlog holds the
    // finished connection.
    ASSERT_EQ(ConnectSocket(client, address), 0);
    const SOCKET server = AcceptSocket(listener, nullptr);
    ASSERT_TRUE(pool.BindIoCompletionCallback(server, &Receive::Completed));
    Receive fromTcp;
    fromTcp.Start(server);
    ASSERT_EQ(SendSocket(client, "over tcp", 8, 0), 8);
    ASSERT_EQ(fromTcp.mDone.Wait(20000), WAIT_OBJECT_0);
    EXPECT_EQ(std::string(fromTcp.mBuffer, fromTcp.mBytes), "over tcp");
    EXPECT_TRUE(fromTcp.mOnWorker);

    // Closing a socket with a receive pending completes it, aborted, on a
    // worker.
    Receive aborted;
    // The server socket is already bound to the pool, so a second receive needs no new binding.
    // Nothing is sent this time, which keeps the receive pending until the close.
    aborted.Start(server);
    CloseSocket(server);
    ASSERT_EQ(aborted.mDone.Wait(20000), WAIT_OBJECT_0);
    EXPECT_EQ(aborted.mError, ERROR_OPERATION_ABORTED);

    for (SOCKET s : {pair[0], pair[1], listener, client}) {
        CloseSocket(s);
    }
    pool.Shutdown();
    EXPECT_FALSE(pool.QueueWorkItem(&CountingItems::Item, &items));
}

// Time moves only through Tick, so each lifeguard decision can be checked exactly. The gate holds
// items inside workers to fix the busy share before a tick.
TEST_F(ThreadPoolTest, LifeguardGrowsUnderLoadAndShrinksWhenQuietWithinItsLimits) {
    auto clock = std::make_shared<ManualClock>();
    clock->SetSystemTime100ns(ManualClock::kStartSystemTime);
    StInstalled<Clock> installed(*clock);
    TestPool pool;  // 4 workers, at least 2, at most 10
    ASSERT_TRUE(pool.Initialize());
    EXPECT_EQ(CountsOf(pool).mTotal, 4u);

    Gate gate;
    QueueGateItems(pool, gate, 4);
    // The tick must not come before all four items occupy a worker, or the load would be below 100
    // % and the growth could differ.
    ASSERT_TRUE(gate.WaitStarted(4));
    clock->Tick(1);  // 100 % busy: grow by the high step
    // The published total still shows the 4 workers from before this tick's growth, while the live
    // count is already 8.
    EXPECT_EQ(pool.mPublishedTotal, 4u);
    EXPECT_EQ(CountsOf(pool).mTotal, 8u);

    QueueGateItems(pool, gate, 4);
    ASSERT_TRUE(gate.WaitStarted(8));
    // 8 of 8 workers are busy. Growing by 4 would give 12, so the maximum of 10 leaves room for
    // just 2 more.
    clock->Tick(1);  // 100 %: grow by 4, cut to the maximum
    EXPECT_EQ(CountsOf(pool).mTotal, 10u);
    clock->Tick(1);  // 80 %: at the maximum, nothing is added
    EXPECT_EQ(CountsOf(pool).mTotal, 10u);
    EXPECT_EQ(CountsOf(pool).mWorking, 8u);

    gate.Open();
    ASSERT_TRUE(gate.WaitFinished(8));
    // An item reports to the gate while its worker is still running it, so the finished count
    // alone does not show that the workers have gone idle.
    ASSERT_TRUE(WaitUntilNoneWorking(pool));
    clock->Tick(3);  // every worker quiet, but within 10 s of the last grow
    EXPECT_EQ(CountsOf(pool).mQuiet, 10u);
    EXPECT_EQ(CountsOf(pool).mTotal, 10u);

    clock->Tick(10);  // shrink: quiet 10 - 25 % of 10 kept = 8 die
    // Workers end on their own threads, so the count is waited for instead of read right after the
    // tick. 25 % of 10 is 2.5, taken as 2, which leaves 2 of 10 workers.
    ASSERT_TRUE(pool.WaitForThreadCountForTesting(2, 20000));
    clock->Tick(30);  // never below the minimum
    EXPECT_EQ(CountsOf(pool).mTotal, 2u);
    EXPECT_EQ(CountsOf(pool).mTasks, 8u);

    pool.Shutdown();
    EXPECT_EQ(CountsOf(pool).mTotal, 0u);
}

// With a frequency of 5 s the first case goes from 4 workers to 14 at 5 s and back to 4 at 10 s.
// The second case has the same setting but does not opt in, so it stays at 4 throughout.
TEST_F(ThreadPoolTest, AdjustmentFrequencyAlternatesGrowAndShrinkOnlyWhereConfigured) {
    gServerThreadPoolAdjustmentFrequency = 5;
    struct Case {
        bool mUseAdjustmentFrequency;
        DWORD mAfterFirst;
        DWORD mAfterSecond;
    } cases[] = {{true, 14, 4}, {false, 4, 4}};
    for (const Case& c : cases) {
        auto clock = std::make_shared<ManualClock>();
        clock->SetSystemTime100ns(ManualClock::kStartSystemTime);
        StInstalled<Clock> installed(*clock);
        PoolTuning tuning;
        // Leaves room for 4 + 10 = 14 workers, above the default maximum of 10.
        tuning.mMax = 20;
        tuning.mShrinkQuietPercent = 100;  // a steady pool: quiet workers are not shrunk
        tuning.mUseAdjustmentFrequency = c.mUseAdjustmentFrequency;
        TestPool pool(tuning);
        ASSERT_TRUE(pool.Initialize());
        clock->Tick(4);  // not yet 5 s
        EXPECT_EQ(CountsOf(pool).mTotal, 4u);
        clock->Tick(1);
        EXPECT_EQ(CountsOf(pool).mTotal, c.mAfterFirst);
        clock->Tick(5);
        EXPECT_TRUE(pool.WaitForThreadCountForTesting(c.mAfterSecond, 20000));
        pool.Shutdown();
    }
    // The setting is global and would otherwise carry over into later tests.
    gServerThreadPoolAdjustmentFrequency = 0;
    EXPECT_NE(LogText().find("Adjusting thread pool size based on adjustment frequency  - adding 10 threads."),
              std::string::npos);
    EXPECT_NE(LogText().find("Adjusting thread pool size based on adjustment frequency - killing off 10 threads."),
              std::string::npos);
}

// Two workers are held at the gate and four more items wait in the queue when shutdown begins. The
// task count of 6 shows that the queued items are run, not dropped.
TEST_F(ThreadPoolTest, ShutdownCompletesWithWorkInFlight) {
    PoolTuning tuning;
    tuning.mInitial = 2;
    TestPool pool(tuning);
    ASSERT_TRUE(pool.Initialize());
    Gate gate;
    QueueGateItems(pool, gate, 6);
    ASSERT_TRUE(gate.WaitStarted(2));
    // Shutdown needs its own thread: the workers cannot finish until the gate opens, and this
    // thread has to open it. Either call may get ahead of the other, and the result must be the
    // same.
    std::thread stopper([&] { pool.Shutdown(); });
    gate.Open();
    stopper.join();
    EXPECT_TRUE(gate.WaitFinished(6));
    EXPECT_EQ(CountsOf(pool).mTotal, 0u);
    EXPECT_EQ(CountsOf(pool).mTasks, 6u);
    EXPECT_EQ(LogText().find("mAllThreadsDeadEvent did not signal"), std::string::npos);
}

TEST_F(ThreadPoolTest, AnExceptionInAWorkItemIsLoggedAndTheWorkerGoesOn) {
    gDebugLogSettings.mCopyDebugLog = 1;
    PoolTuning tuning;
    // With a single worker, the second item has to run after the throwing one, so its completion
    // shows that the pool still serves its queue.
    tuning.mInitial = 1;
    TestPool pool(tuning);
    ASSERT_TRUE(pool.Initialize());
    ASSERT_TRUE(pool.QueueWorkItem([](DWORD, DWORD, OVERLAPPED*) { throw std::runtime_error("disk on fire"); },
                                   nullptr));
    CountingItems after;
    after.mExpected = 1;
    ASSERT_TRUE(pool.QueueWorkItem(&CountingItems::Item, &after));
    ASSERT_EQ(after.mAllDone.Wait(20000), WAIT_OBJECT_0);
    EXPECT_EQ(CountsOf(pool).mTotal, 1u);
    pool.Shutdown();

    const std::string text = LogText();
    EXPECT_NE(text.find("CPooledThread::WorkerThread() *** UNHANDLED EXCEPTION *** processing work task"),
              std::string::npos);
    EXPECT_NE(text.find("disk on fire"), std::string::npos);
    EXPECT_NE(text.find("CopyDebugLog() 'EXCEPTION' entering"), std::string::npos);
    bool copied = false;
    for (const std::string& name : ListFolder(LogDir())) {
        copied = copied || name.find("EXCEPTION") != std::string::npos;
    }
    EXPECT_TRUE(copied);
}

// Sets its event when the thread that set it up ends.
struct ThreadExitSignal {
    Event* mEvent = nullptr;
    // Runs at thread exit for the thread's own instance. Threads that never set mEvent signal
    // nothing.
    ~ThreadExitSignal() {
        if (mEvent != nullptr) {
            mEvent->Set();
        }
    }
};
thread_local ThreadExitSignal tExitSignal;

// The async reference count goes from 2 to 1 to 0, and the thread may exit only at 0. Both
// releases come from the test thread, after Shutdown has returned.
TEST_F(ThreadPoolTest, AWorkerToldToEndOutlivesTheOperationsItStarted) {
    struct Issuer {
        CPooledThread* mThread = nullptr;
        Event mStarted{eEventReset_Manual};
        Event mExited{eEventReset_Manual};
    } issuer;
    PoolTuning tuning;
    tuning.mInitial = 1;
    TestPool pool(tuning);
    ASSERT_TRUE(pool.Initialize());
    // The item starts two asynchronous operations from its worker.
    ASSERT_TRUE(pool.QueueWorkItem(
        [](DWORD, DWORD, OVERLAPPED* context) {
            auto* self = reinterpret_cast<Issuer*>(context);
            // Touching the thread-local here creates this worker's instance, whose destructor
            // later reports the thread's exit.
            tExitSignal.mEvent = &self->mExited;
            self->mThread = GetCurrentPooledThread();
            self->mThread->AddAsyncRef();
            self->mThread->AddAsyncRef();
            self->mStarted.Set();
        },
        reinterpret_cast<OVERLAPPED*>(&issuer)));
    ASSERT_EQ(issuer.mStarted.Wait(20000), WAIT_OBJECT_0);

    // The worker leaves the pool at once, so shutdown does not wait for it,
    // but its thread lives on until both operations have ended.
    pool.Shutdown();
    EXPECT_EQ(CountsOf(pool).mTotal, 0u);
    issuer.mThread->ReleaseAsyncRef();
    // One reference is still held, so the wait is expected to time out. That reference also keeps
    // mThread valid for the release below.
    EXPECT_EQ(issuer.mExited.Wait(300), static_cast<DWORD>(WAIT_TIMEOUT));
    issuer.mThread->ReleaseAsyncRef();
    EXPECT_EQ(issuer.mExited.Wait(20000), WAIT_OBJECT_0);
    EXPECT_EQ(LogText().find("mAllThreadsDeadEvent did not signal"), std::string::npos);
}

// The initial thread setting of 3 shows up in the file pool, while the print pool starts with 4
// workers and the AppleTalk pool with 2.
TEST_F(ThreadPoolTest, TheServerPoolsTakeTheirSizesFromTheSettings) {
    gThreadPoolInitialNumberThreads = 3;
    FileThreadPool file;
    ASSERT_TRUE(file.Initialize());
    PrintThreadPool print;
    ASSERT_TRUE(print.Initialize());
    AppletalkRegistrationThreadPool appletalk;
    ASSERT_TRUE(appletalk.Initialize());
    EXPECT_EQ(CountsOf(file).mTotal, 3u);
    EXPECT_EQ(CountsOf(print).mTotal, 4u);
    EXPECT_EQ(CountsOf(appletalk).mTotal, 2u);
    // The casts give the list a single element type, which the loop needs because the three pools
    // are of different classes.
    for (CThreadPool* pool : {static_cast<CThreadPool*>(&file), static_cast<CThreadPool*>(&print),
                              static_cast<CThreadPool*>(&appletalk)}) {
        pool->Shutdown();
    }
    gThreadPoolInitialNumberThreads = 50;
}

// A worker that parked a client's credentials keeps them for the routines
// that serve clients (they put the identity right themselves) and gives
// them back before any other task runs.
struct IdentitySeen {
    unsigned mFsuid = 0;
    unsigned mFsgid = 0;
    std::vector<gid_t> mGroups;
    bool mParked = false;
    bool mHasToken = false;
    std::thread::id mThread;

    static IdentitySeen OfThisThread() {
        IdentitySeen seen;
        // -1 is not a valid id, so the call changes nothing and returns the current filesystem
        // uid. The gid is read the same way.
        seen.mFsuid = static_cast<unsigned>(syscall(SYS_setfsuid, -1));
        seen.mFsgid = static_cast<unsigned>(syscall(SYS_setfsgid, -1));
        gid_t groups[64];
        const int count = getgroups(64, groups);
        // getgroups returns -1 on failure, for instance with more than 64 groups. Clamping to 0
        // then gives an empty list instead of a reversed range.
        seen.mGroups.assign(groups, groups + std::max(count, 0));
        seen.mParked = IsImpersonationParked();
        seen.mHasToken = static_cast<bool>(GetThreadToken());
        seen.mThread = std::this_thread::get_id();
        return seen;
    }
};

struct IdentityTasks {
    TokenRef mUser;
    IdentitySeen mSeen;
    // Auto reset lets one object serve several Run calls: each wait consumes its signal, so the
    // next Run cannot return on an old one.
    Event mDone{eEventReset_Auto};

    // A client's request: acts as the user and parks when done.
    static void ServeClient(DWORD, DWORD, OVERLAPPED* context) {
        auto* self = reinterpret_cast<IdentityTasks*>(context);
        // Recorded before impersonating, so it shows what the previous task left on the worker,
        // not what this one does.
        self->mSeen = IdentitySeen::OfThisThread();
        if (ImpersonateToken(self->mUser)) {
            ParkImpersonation();
        }
        self->mDone.Set();
    }
    // Anything else.
    static void Other(DWORD, DWORD, OVERLAPPED* context) {
        auto* self = reinterpret_cast<IdentityTasks*>(context);
        self->mSeen = IdentitySeen::OfThisThread();
        self->mDone.Set();
    }
    // Queues one task and returns what it saw. Calls must not overlap, because mSeen and mDone are
    // shared between them.
    IdentitySeen Run(CThreadPool& pool, LPOVERLAPPED_COMPLETION_ROUTINE routine) {
        EXPECT_TRUE(pool.QueueWorkItem(routine, this));
        EXPECT_EQ(mDone.Wait(20000), WAIT_OBJECT_0);
        return mSeen;
    }
};

TEST_F(ThreadPoolTest, AParkedClientIdentityReachesOnlyTheRoutinesThatServeClients) {
    QVNT_SKIP_UNLESS_ROOT("to switch identities");
    PoolTuning tuning;
    // One shard with exactly one worker puts the tasks on the same thread, so what one leaves
    // behind is what the next finds. The thread id checks below confirm it.
    tuning.mShards = 1;
    tuning.mInitial = 1;
    tuning.mMin = 1;
    tuning.mMax = 1;
    TestPool pool(tuning);
    // Registration is what marks ServeClient as a routine that may start with a parked identity.
    // Other is not registered, so the worker restores the service identity before running it.
    session_routines::Register(&IdentityTasks::ServeClient);
    ASSERT_TRUE(pool.Initialize());
    const IdentitySeen service = IdentitySeen::OfThisThread();
    auto user = std::make_shared<AccessToken>();
    user->mUid = 1000;
    user->mGid = 1000;
    user->mGroups = {1000, 1001};
    IdentityTasks tasks;
    tasks.mUser = user;

    const IdentitySeen first = tasks.Run(pool, &IdentityTasks::ServeClient);
    EXPECT_EQ(first.mFsuid, service.mFsuid);
    // The next client request finds the user's credentials, parked.
    const IdentitySeen second = tasks.Run(pool, &IdentityTasks::ServeClient);
    EXPECT_EQ(second.mThread, first.mThread);
    EXPECT_EQ(second.mFsuid, 1000u);
    EXPECT_EQ(second.mGroups, (std::vector<gid_t>{1000, 1001}));
    EXPECT_TRUE(second.mParked);
    // Parking keeps the user's credentials on the thread but no thread token, so the uid is 1000
    // while the thread does not count as impersonating.
    EXPECT_FALSE(second.mHasToken);
    // Any other task runs as the service.
    const IdentitySeen other = tasks.Run(pool, &IdentityTasks::Other);
    EXPECT_EQ(other.mThread, first.mThread);
    EXPECT_EQ(other.mFsuid, service.mFsuid);
    EXPECT_EQ(other.mFsgid, service.mFsgid);
    EXPECT_EQ(other.mGroups, service.mGroups);
    EXPECT_FALSE(other.mParked);
    pool.Shutdown();
}

}  // namespace
