// The thread pool: shard threads, blocking workers, lifeguard and the three
// pools of the server.
#include "Service/runtime/ThreadPool.h"

#include "Common/StCriticalSection.h"
#include "Common/debug_log.h"
#include "Common/log_entry_points.h"
#include "Common/thread_settings.h"
#include "Service/runtime/runtime_settings.h"
#include "Service/runtime/session_routines.h"
#include "platform/clock.h"
#include "platform/last_error.h"
#include "platform/parked_identity.h"
#include "platform/token.h"

#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <exception>

using INT = std::int32_t;

CThreadPool* CThreadPool::sMasterThreadPool = nullptr;

namespace {

constexpr UINT64 k100nsPerSecond = 10000000ULL;

// Set by WorkerThread for as long as its object exists; null on a thread that belongs to no pool.
thread_local CPooledThread* tCurrentPooledThread = nullptr;

// A lock-free table: slots go from null to a routine and are never cleared, so readers need no
// lock against removal.
std::array<std::atomic<LPOVERLAPPED_COMPLETION_ROUTINE>, session_routines::kMaxRoutines> sSessionRoutines{};

bool RunsSessionsAsTheirUsers(const CompletionPacket& packet) {
    // For an accepted connection mKey holds an accept routine, not a completion routine, so it
    // must not be looked up in the table; such a packet counts as the service's own work.
    return packet.mAccepted == INVALID_SOCKET &&
           session_routines::IsRegistered(reinterpret_cast<LPOVERLAPPED_COMPLETION_ROUTINE>(packet.mKey));
}

// A task that is not a client's request runs as the service: a thread that
// kept the last client's credentials (parked) gives them back first. If the
// kernel refused, the task would run as that client: stop rather than that.
void SettleBeforeTask(const CompletionPacket& packet) {
    // Most of the decision is this test: without parked credentials there is nothing to give back,
    // and a registered session routine may start with them still in place.
    if (!IsImpersonationParked() || RunsSessionsAsTheirUsers(packet)) {
        return;
    }
    if (!SettleImpersonation()) {
        QVLOG(AfpSession, Error, "CPooledThread::RunTask() *** could not return to the service's identity (%u)\n",
              static_cast<unsigned>(GetLastError()));
        std::abort();
    }
}


}  // namespace

// What the pool object and its workers share; it lives until the last of
// them is gone.
struct CPooledThread::PoolCore {
    PoolCore() { InitializeCriticalSectionAndSpinCount(&mLock, 1000); }
    ~PoolCore() { DeleteCriticalSection(&mLock); }

    void ReportDeadThread(CPooledThread* thread, bool toldToDie);

    // Every worker thread, counted from its start to its very last step,
    // after it has reported itself dead and logged its end: Shutdown waits
    // for none left, so that nothing a worker does (its logging reads the
    // installed clock) outlives the pool.
    void ThreadStarted() {
        // Kept apart from mThreads because a worker leaves that list well before its last step,
        // and shard threads and helpers are not in it at all.
        std::lock_guard<std::mutex> lock(mRunningMutex);
        ++mThreadsRunning;
    }
    void ThreadEnded() {
        std::lock_guard<std::mutex> lock(mRunningMutex);
        --mThreadsRunning;
        mRunningChanged.notify_all();
    }
    bool WaitThreadsEnded(DWORD timeoutMs) {
        std::unique_lock<std::mutex> lock(mRunningMutex);
        // The predicate is checked before sleeping and after each wake-up, so a count that is
        // already 0 returns at once; false means the time ran out with threads still running.
        return mRunningChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                        [this] { return mThreadsRunning == 0; });
    }

    std::unique_ptr<CompletionQueue> mQueue;          // the shards: sockets, files, shard work
    std::unique_ptr<CompletionQueue> mBlockingQueue;  // one shard: the blocking workers' packets
    CRITICAL_SECTION mLock;
    // Holds the blocking workers only. Shard threads and helpers are counted in mShardThreadsAlive
    // instead, so thread statistics, growing and shrinking do not see them.
    std::vector<CPooledThread*> mThreads;  // guarded by mLock
    Event mAllThreadsDeadEvent{eEventReset_Manual};
    // Tasks of workers that have left the list, so that the total reported by GetThreadStatistics
    // does not fall when the pool shrinks.
    UINT64 mDeadThreadsTaskCount = 0;  // guarded by mLock
    // Workers that were sent a die or shutdown packet and have not yet reported dead. Raised
    // before the packet is posted, lowered in ReportDeadThread.
    std::atomic<LONG> mNumThreadsShuttingDown{0};
    // Counts shard threads and their helpers together; the one that brings it to 0 sets
    // mShardThreadsDeadEvent.
    std::atomic<LONG> mShardThreadsAlive{0};
    Event mShardThreadsDeadEvent{eEventReset_Manual};
    // Signalled whenever a worker has left the list (tests wait on it).
    std::mutex mCountMutex;
    std::condition_variable mCountChanged;
    // A leaf lock: taken under mLock when a worker is added.
    std::mutex mRunningMutex;
    std::condition_variable mRunningChanged;
    LONG mThreadsRunning = 0;  // guarded by mRunningMutex
};

CPooledThread* GetCurrentPooledThread() { return tCurrentPooledThread; }

// ---------------------------------------------------------------------------
// CPooledThread

CPooledThread::CPooledThread(std::shared_ptr<PoolCore> core, DWORD shard, DWORD helperOf, DWORD helper)
    : mCore(std::move(core)), mShard(shard), mHelperOf(helperOf), mHelper(helper) {}

// The count is lowered under the mutex that WorkerThread holds while it tests it, so the wake-up
// cannot fall between test and wait. The worker deletes this object, mutex included, once it sees
// 0.
void CPooledThread::ReleaseAsyncRef() {
    std::lock_guard<std::mutex> lock(mAsyncMutex);
    if (--mAsyncRefCount <= 0) {
        mAsyncDone.notify_all();
    }
}

bool CPooledThread::Initialize(DWORD stackSize) {
    // Counted before the start, or a thread that ends quickly could take the count below zero and
    // Shutdown could miss one that is just starting.
    mCore->ThreadStarted();
    // From a successful start on, the object belongs to its thread, which deletes it in
    // WorkerThread. After false no thread ran and the caller has to delete it.
    std::unique_ptr<ThreadHandle> thread = StartThread([this] { WorkerThread(); }, stackSize);
    if (!thread) {
        mCore->ThreadEnded();
        return false;
    }
    // The thread runs on its own; its handle is not kept.
    return true;
}

void CPooledThread::WorkerThread() {
    mThreadId = GetCurrentThreadId();
    tCurrentPooledThread = this;
    PoolCore& core = *mCore;
    const bool onShard = mShard != kNoShard;
    const bool helper = mHelperOf != kNoShard;
    // Helpers keep these two values, as they only stop when their queue is closed; ServePackets
    // sets both anew for the other threads.
    bool toldToDie = true;
    bool poolShuttingDown = true;
    // A new thread has its creator's credentials, which may be a client's.
    SettleImpersonation();
    if (onShard || helper) {
        // Where the shard's processor is fixed, stay on it.
        core.mQueue->RunOnShardProcessor(onShard ? mShard : mHelperOf);
    }
    if (helper) {
        // What the shard hands over, until its queue is closed.
        CompletionPacket packet;
        while (core.mQueue->GetHelperWork(mHelperOf, mHelper, &packet) == ERROR_SUCCESS) {
            RunTask(packet);
        }
    } else {
        ServePackets(&toldToDie, &poolShuttingDown);
    }

    Installed<RuntimeHooks>::Get().ClearAfpSessionForThread(__FILE__, __LINE__);
    if (onShard || helper) {
        // The atomic decrement gives 0 to exactly one thread, so the event is set once the last
        // shard thread or helper has stopped taking work. It may still have pending async
        // operations to wait for below.
        if (--core.mShardThreadsAlive == 0) {
            core.mShardThreadsDeadEvent.Set();
        }
    } else {
        // Must come before the wait and the deletion below: it reads this object's task count and
        // takes its pointer off the list, so nobody finds it there afterwards.
        core.ReportDeadThread(this, toldToDie);
    }
    // A shorter step while the pool stops. It bounds a single wait only; the loop below goes on
    // until no async reference is left, however long that takes.
    const DWORD sleepTime = poolShuttingDown ? 1000 : 15000;
    QVLOG(AfpSession, Spew,
          "CPooledThread::WorkerThread() start to delete worker thread 0x%08X, mAsyncRefCount is %d, "
          "bPoolShuttingDown %s, sleepTime %u ms.\n",
          mThreadId.load(), static_cast<int>(mAsyncRefCount.load()), poolShuttingDown ? "true" : "false", sleepTime);
    LONG loopCount = 0;
    std::unique_lock<std::mutex> lock(mAsyncMutex);
    while (mAsyncRefCount.load() > 0) {
        ++loopCount;
        // Warns about every five minutes when waits run their full time: 300000 / 1000 is each
        // 300th pass, 300000 / 15000 each 20th. With sleeping users present a long wait is
        // expected and stays at debug level.
        if (loopCount % static_cast<LONG>(300000 / sleepTime) == 0 && Installed<RuntimeHooks>::Get().GetSleepingUsers() == 0) {
            QVLOG(AfpSession, Warn,
                  "CPooledThread::WorkerThread() Async operation didn't complete yet and there are no sleeping "
                  "sessions...delaying death loopCount = (%d), refCount = (%d)\n",
                  static_cast<int>(loopCount), static_cast<int>(mAsyncRefCount.load()));
        } else {
            QVLOG(AfpSession, Debug,
                  "CPooledThread::WorkerThread() Async operation pending...delaying death refCount = (%d)\n",
                  static_cast<int>(mAsyncRefCount.load()));
        }
        // Wakes early when ReleaseAsyncRef reaches 0; the loop condition is tested again either
        // way, so a spurious wake-up does no harm.
        mAsyncDone.wait_for(lock, std::chrono::milliseconds(sleepTime));
    }
    // The mutex is a member, so it has to be unlocked before the object that holds it is deleted.
    lock.unlock();
    // Copied now because the log line after the deletion still needs it.
    const DWORD threadId = mThreadId.load();
    QVLOG(AfpSession, Spew, "CPooledThread::~CPooledThread()0x%08X is destructing\n", threadId);
    // Cleared before the deletion, so GetCurrentPooledThread() does not return a dangling pointer
    // to code that runs from here on.
    tCurrentPooledThread = nullptr;
    const std::shared_ptr<PoolCore> keep = mCore;  // outlives this object
    delete this;
    QVLOG(AfpSession, Spew, "CPooledThread::WorkerThread() deleted worker thread 0x%08X...\n", threadId);
    // Has to stay the last step, after the final log line: it is what lets WaitThreadsEnded return
    // in Shutdown. From the deletion on only locals may be used.
    keep->ThreadEnded();
}

void CPooledThread::ServePackets(bool* toldToDie, bool* poolShuttingDown) {
    const bool onShard = mShard != kNoShard;
    // A shard thread reads its own shard of the shared queue. The blocking workers all read shard
    // 0 of the one-shard blocking queue, so any free one takes the next packet.
    CompletionQueue& queue = onShard ? *mCore->mQueue : *mCore->mBlockingQueue;
    *toldToDie = false;
    *poolShuttingDown = false;
    for (;;) {
        CompletionPacket packet;
        const DWORD result = queue.GetFromShard(onShard ? mShard : 0, &packet, INFINITE);
        if (result != ERROR_SUCCESS) {
            // Closing the queue is the one stop signal for shard threads; blocking workers
            // normally get a die or shutdown packet before that.
            if (result == ERROR_ABANDONED_WAIT_0) {
                QVLOG(AfpSession, Debug,
                      "CPooledThread::WorkerThread() Thread pool thread told to shutdown (completion port was "
                      "closed)\n");
                *toldToDie = true;
                *poolShuttingDown = true;
                return;
            }
            QVLOG(AfpSession, Error, "CPooledThread::WorkerThread() *** GetQueuedCompletionStatusFailed (%d)\n",
                  static_cast<int>(result));
            if (onShard) {
                continue;  // the shard's sockets have no other thread
            }
            // Leaves with both flags false: ReportDeadThread then logs an unplanned death and does
            // not lower mNumThreadsShuttingDown, which was never raised for this thread.
            return;
        }
        // Only blocking workers are sent these control keys. They share mKey with routine
        // pointers, so they must be filtered out before RunTask, which would call the key as a
        // function.
        if (!onShard && packet.mKey == kCompletionKeyDie) {
            QVLOG(AfpSession, Debug, "CPooledThread::WorkerThread() Thread pool thread told to die\n");
            *toldToDie = true;
            return;
        }
        // Ends the worker like the die key but also marks the pool as stopping, which shortens its
        // wait steps for async operations from 15 seconds to 1.
        if (!onShard && packet.mKey == kCompletionKeyShutdown) {
            QVLOG(AfpSession, Debug, "CPooledThread::WorkerThread() Thread pool thread told to shutdown\n");
            *toldToDie = true;
            *poolShuttingDown = true;
            return;
        }
        RunTask(packet);
    }
}

void session_routines::Register(LPOVERLAPPED_COMPLETION_ROUTINE routine) {
    for (auto& slot : sSessionRoutines) {
        // Declared anew for each slot because a failed compare_exchange_strong writes the slot's
        // current value into it; reusing it would let the next exchange replace a routine.
        LPOVERLAPPED_COMPLETION_ROUTINE empty = nullptr;
        if (slot.load() == routine || slot.compare_exchange_strong(empty, routine)) {
            return;
        }
    }
    // A routine that did not fit is treated as service work: SettleBeforeTask gives back parked
    // credentials before each of its packets.
    QVLOG(AfpSession, Error, "session_routines::Register() *** no room for another routine\n");
}

bool session_routines::IsRegistered(LPOVERLAPPED_COMPLETION_ROUTINE routine) {
    for (const auto& known : sSessionRoutines) {
        if (known.load(std::memory_order_acquire) == routine) {
            return true;
        }
    }
    return false;
}

// Runs one packet on the calling thread. The packet's key is the routine itself, cast to an
// integer when it was posted or bound, and mAccepted tells which of the two routine types to cast
// it back to.
void CPooledThread::RunTask(const CompletionPacket& packet) {
    SettleBeforeTask(packet);
    mBusy = true;
    // Not touched again when the task ends, so GetThreadStatistics measures an idle worker's quiet
    // time from the start of its last task.
    mTaskStartTime = Installed<Clock>::Get().SystemTime100ns();
    try {
        if (packet.mAccepted != INVALID_SOCKET) {
            // Here mOverlapped carries the context given to BindListener, the same pointer for
            // each connection of that listener.
            reinterpret_cast<LPACCEPT_ROUTINE>(packet.mKey)(packet.mAccepted, packet.mOverlapped);
        } else {
            // For queued work items mOverlapped is the caller's context and no real OVERLAPPED;
            // only the routine knows its type.
            reinterpret_cast<LPOVERLAPPED_COMPLETION_ROUTINE>(packet.mKey)(packet.mError, packet.mBytes,
                                                                           packet.mOverlapped);
        }
    } catch (...) {
        QVLOG(AfpSession, Error, "CPooledThread::WorkerThread() *** UNHANDLED EXCEPTION *** processing work task\n");
        // Rethrown inside its own try to find out whether it is a std::exception with a text. The
        // inner catch-all swallows other types, so nothing escapes and the thread lives on to
        // serve further packets.
        try {
            throw;
        } catch (const std::exception& e) {
            QVLOG(AfpSession, Error, "CPooledThread::WorkerThread() exception: %s\n", e.what());
        } catch (...) {
        }
        ReleaseAllMonitoredCriticalSections();
        CopyDebugLog(u"EXCEPTION");
    }
    // Reached after an exception too, so a failed task counts as done and the worker does not stay
    // marked busy.
    ++mTaskCount;
    mBusy = false;
    // Done after each task, failed or not, so the next packet on this thread does not start with
    // the session of the previous one.
    Installed<RuntimeHooks>::Get().ClearAfpSessionForThread(__FILE__, __LINE__);
}

void CPooledThread::PoolCore::ReportDeadThread(CPooledThread* thread, bool toldToDie) {
    bool found = false;
    {
        ST_CRITICAL_SECTION(lock, &mLock);
        // Added under the same lock that removes the worker, so GetThreadStatistics counts its
        // tasks exactly once, either from the list or from here.
        mDeadThreadsTaskCount += thread->mTaskCount.load();
        for (auto it = mThreads.begin(); it != mThreads.end(); ++it) {
            if (*it == thread) {
                QVLOG(AfpSession, Spew,
                      "CThreadPool::ReportDeadThread() removing thread 0x%08X from list of pool threads\n",
                      thread->mThreadId.load());
                // Invalidates the iterator, so the loop must be left right after it.
                mThreads.erase(it);
                found = true;
                break;
            }
        }
        // Shutdown waits on this event for the blocking workers. It only says that they left the
        // list; they may still be waiting for async operations, which WaitThreadsEnded covers.
        if (mThreads.empty()) {
            mAllThreadsDeadEvent.Set();
        }
    }
    // Only a worker that was sent a packet raised the counter, so only such a one lowers it;
    // otherwise Shrink would misjudge how many workers are staying.
    if (toldToDie && found) {
        --mNumThreadsShuttingDown;
    } else if (toldToDie) {
        QVLOG(AfpSession, Error, "CThreadPool::ReportDeadThread() dead thread to be removed was not found in list\n");
    } else if (found) {
        QVLOG(AfpSession, Warn,
              "CThreadPool::ReportDeadThread called when not told to die... mNumThreadsShuttingDown = %d\n",
              static_cast<int>(mNumThreadsShuttingDown.load()));
    } else {
        QVLOG(AfpSession, Error,
              "CThreadPool::ReportDeadThread called when not told to die... <thread to be removed was not found "
              "in list> mNumThreadsShuttingDown = %d\n",
              static_cast<int>(mNumThreadsShuttingDown.load()));
    }
    // Taken after mLock is released: WaitForThreadCountForTesting locks mCountMutex first and
    // mLock inside it, so nesting them the other way round here could deadlock. Holding it while
    // notifying keeps a removal from slipping between that method's test and its sleep.
    std::lock_guard<std::mutex> lock(mCountMutex);
    mCountChanged.notify_all();
}

// ---------------------------------------------------------------------------
// CThreadPool

CThreadPool::CThreadPool() : mCore(std::make_shared<CPooledThread::PoolCore>()) {}

CThreadPool::~CThreadPool() {
    QVLOG(AfpSession, Debug, "CThreadPool::~CThreadPool() thread pool destructing...mShutdown is %s\n",
          mShutdown ? "true" : "false");
    // The lifeguard uses this object: it must be gone first.
    ASSERT_LOG(mLifeguardThread == nullptr);
    // A fallback for an owner that did not call Shutdown. Only the lifeguard is joined; workers
    // hold their own reference to mCore and do not need this object.
    if (mLifeguardThread) {
        mLifeguardDone.Set();
        Installed<Clock>::Get().WakeWaiters();
        mLifeguardThread->Join();
    }
}


bool CThreadPool::WaitForThreadCountForTesting(DWORD count, DWORD timeoutMs) {
    auto countIs = [&] {
        ST_CRITICAL_SECTION(lock, &mCore->mLock);
        return mCore->mThreads.size() == count;
    };
    std::unique_lock<std::mutex> lock(mCore->mCountMutex);
    return mCore->mCountChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), countIs);
}

bool CThreadPool::Initialize() {
    // The derived pool fills in sizes and limits first; everything below, the lifeguard included,
    // reads them.
    Configure();
    mCore->mBlockingQueue = CompletionQueue::Create(1);
    // Left null when the blocking queue could not be made, so the one test below covers both
    // failures.
    mCore->mQueue = mCore->mBlockingQueue ? CompletionQueue::Create(mShards) : nullptr;
    if (!mCore->mQueue) {
        QVLOG(AfpSession, Error, "CThreadPool::Initialize() *** Failed to create ioCompletionPort (%d)\n",
              static_cast<int>(GetLastError()));
        mCore->mBlockingQueue.reset();
        return false;
    }
    // File operations that would block go to the blocking workers (when
    // the helper of the shard that starts them is busy).
    std::weak_ptr<CPooledThread::PoolCore> weakCore = mCore;
    // The runner is stored in a queue that mCore owns. A strong reference would form a cycle, core
    // to queue to runner to core, and the core would never be freed, hence the weak one. False
    // tells the queue that the work was not taken.
    mCore->mQueue->SetBlockingRunner([weakCore](LPOVERLAPPED_COMPLETION_ROUTINE routine, void* item) {
        const std::shared_ptr<CPooledThread::PoolCore> core = weakCore.lock();
        return core && core->mBlockingQueue->Post(0, reinterpret_cast<ULONG_PTR>(routine),
                                                  static_cast<OVERLAPPED*>(item));
    });
    mCore->mQueue->SetHelperPatience(mHelperPatienceMs);
    // Asked of the queue because mShards may be 0, which stands for one shard per processor.
    const DWORD shards = mCore->mQueue->ShardCount();
    for (DWORD shard = 0; shard < shards; ++shard) {
        // Raised before the start, so a thread that ends at once cannot lower a count it was not
        // yet part of. A failed start takes it back.
        ++mCore->mShardThreadsAlive;
        auto* thread = new CPooledThread(mCore, shard);
        if (!thread->Initialize(mStackSize)) {
            // A shard without its thread would strand its sockets.
            QVLOG(AfpSession, Error, "CThreadPool::Initialize() *** Failed to initialize CPooledThread (%d)\n",
                  static_cast<int>(GetLastError()));
            delete thread;
            --mCore->mShardThreadsAlive;
            // mInitialized is still false, so a later Shutdown would skip all cleanup; a failing
            // Initialize has to stop what it started itself.
            StopShards();
            mCore->mBlockingQueue->Close();
            return false;
        }
        // A shard without its helpers still works: its blocking work goes
        // to the blocking workers.
        for (DWORD index = 0; index < kShardHelpers; ++index) {
            ++mCore->mShardThreadsAlive;
            auto* helper = new CPooledThread(mCore, CPooledThread::kNoShard, shard, index);
            if (!helper->Initialize(mStackSize)) {
                QVLOG(AfpSession, Error, "CThreadPool::Initialize() *** Failed to initialize CPooledThread (%d)\n",
                      static_cast<int>(GetLastError()));
                delete helper;
                --mCore->mShardThreadsAlive;
            }
        }
    }
    // Started before the first blocking worker, so a failure here leaves only the shard threads to
    // stop. Until workers are listed the lifeguard sees a total of 0 and does nothing.
    mLifeguardThread = StartThread([this] { StaticLifeguardThread(); }, mStackSize);
    if (!mLifeguardThread) {
        QVLOG(AfpSession, Error, "CThreadPool::Initialize() *** Failed to create Lifeguard Thread (%d)\n",
              static_cast<int>(GetLastError()));
        StopShards();
        mCore->mBlockingQueue->Close();
        return false;
    }
    {
        ST_CRITICAL_SECTION(lock, &mCore->mLock);
        for (DWORD i = 0; i < mInitialThreads; ++i) {
            // Fewer workers than asked for are accepted; Initialize still succeeds.
            if (!AddWorker()) {
                break;
            }
        }
    }
    // Set last: queueing work and binding sockets or files is refused until everything they use is
    // running.
    mInitialized = true;
    return true;
}

bool CThreadPool::StopShards() {
    // Makes the waits of shard threads and helpers return an error, which ends their loops.
    mCore->mQueue->Close();
    // Covers the case in which no thread is there to set the event: if the very first shard thread
    // fails to start, Initialize itself takes the count from 1 back to 0 and waiting would cost
    // the full 15 seconds.
    if (mCore->mShardThreadsAlive.load() == 0) {
        return true;
    }
    return mCore->mShardThreadsDeadEvent.Wait(15000) == WAIT_OBJECT_0;
}

// The caller must hold mCore->mLock, since the list is changed here. On success the new thread
// owns its object.
bool CThreadPool::AddWorker() {
    auto* thread = new CPooledThread(mCore, CPooledThread::kNoShard);
    // Listed before it starts, so that a worker told to die at once finds
    // itself in the list.
    mCore->mThreads.push_back(thread);
    if (!thread->Initialize(mStackSize)) {
        QVLOG(AfpSession, Error, "CThreadPool::Initialize() *** Failed to initialize CPooledThread (%d)\n",
              static_cast<int>(GetLastError()));
        // The lock has been held since push_back, so the last entry is still this one.
        mCore->mThreads.pop_back();
        delete thread;
        return false;
    }
    return true;
}

bool CThreadPool::CheckInitialized(const char* function) {
    if (!mInitialized.load()) {
        QVLOG(AfpSession, Error, "CThreadPool::%s() *** Illegal call when not initialized\n", function);
        return false;
    }
    return true;
}

// The routine travels as the packet's key and the context as its OVERLAPPED pointer; RunTask turns
// them back into a call on one of the blocking workers. After false the routine will not be
// called, so the context is still the caller's to free.
bool CThreadPool::QueueWorkItem(LPOVERLAPPED_COMPLETION_ROUTINE routine, void* context) {
    if (!CheckInitialized("QueueWorkItem")) {
        return false;
    }
    if (!mCore->mBlockingQueue->Post(0, reinterpret_cast<ULONG_PTR>(routine), static_cast<OVERLAPPED*>(context))) {
        QVLOG(AfpSession, Error,
              "CThreadPool::QueueWorkItem() *** Unexpected failure of PostQueuedCompletionStatus (%d)\n",
              static_cast<int>(GetLastError()));
        return false;
    }
    return true;
}

bool CThreadPool::QueueShardHelperWorkItem(LPOVERLAPPED_COMPLETION_ROUTINE routine, void* context) {
    // Prefers the helper of the calling thread's shard and falls back to the blocking workers when
    // that is refused. An uninitialized pool also falls through, so QueueWorkItem logs the illegal
    // call.
    if (mInitialized.load() && mCore->mQueue->HandToCallerShardHelper(routine, context)) {
        return true;
    }
    return QueueWorkItem(routine, context);
}

bool CThreadPool::QueueShardWorkItem(DWORD shard, LPOVERLAPPED_COMPLETION_ROUTINE routine, void* context) {
    if (!CheckInitialized("QueueShardWorkItem")) {
        return false;
    }
    if (!mCore->mQueue->PostToShard(shard, 0, reinterpret_cast<ULONG_PTR>(routine),
                                    static_cast<OVERLAPPED*>(context))) {
        QVLOG(AfpSession, Error,
              "CThreadPool::QueueShardWorkItem() *** Unexpected failure of PostQueuedCompletionStatus (%d)\n",
              static_cast<int>(GetLastError()));
        return false;
    }
    return true;
}

bool CThreadPool::BindIoCompletionCallback(SOCKET s, LPOVERLAPPED_COMPLETION_ROUTINE routine) {
    if (!CheckInitialized("BindIoCompletionCallback")) {
        return false;
    }
    // The routine becomes the key of each completion on this socket. With the skip mode set, an
    // operation that succeeds at once queues no packet, so whoever starts it must handle that
    // result itself and not wait for the routine.
    if (!mCore->mQueue->AssociateSocket(s, reinterpret_cast<ULONG_PTR>(routine)) ||
        !SetFileCompletionNotificationModes(s, FILE_SKIP_COMPLETION_PORT_ON_SUCCESS)) {
        QVLOG(AfpSession, Error,
              "CThreadPool::BindIoCompletionCallback() *** Unexpected failure of CreateIoCompletionPort (%d)\n",
              static_cast<int>(GetLastError()));
        return false;
    }
    return true;
}

bool CThreadPool::BindIoCompletionCallback(AsyncFile& file, LPOVERLAPPED_COMPLETION_ROUTINE routine) {
    if (!CheckInitialized("BindIoCompletionCallback")) {
        return false;
    }
    if (!mCore->mQueue->AssociateFile(file, reinterpret_cast<ULONG_PTR>(routine))) {
        QVLOG(AfpSession, Error,
              "CThreadPool::BindIoCompletionCallback() *** Unexpected failure of CreateIoCompletionPort (%d)\n",
              static_cast<int>(GetLastError()));
        return false;
    }
    return true;
}

bool CThreadPool::BindIoCompletionCallback(HANDLE ntFile, LPOVERLAPPED_COMPLETION_ROUTINE routine) {
    if (!CheckInitialized("BindIoCompletionCallback")) {
        return false;
    }
    if (!mCore->mQueue->AssociateNtFile(ntFile, reinterpret_cast<ULONG_PTR>(routine))) {
        QVLOG(AfpSession, Error,
              "CThreadPool::BindIoCompletionCallback() *** Unexpected failure of CreateIoCompletionPort (%d)\n",
              static_cast<int>(GetLastError()));
        return false;
    }
    return true;
}

bool CThreadPool::BindListener(SOCKET listener, LPACCEPT_ROUTINE routine, void* context) {
    if (!CheckInitialized("BindListener")) {
        return false;
    }
    // Here the key is an accept routine, with another signature than the completion routines;
    // RunTask tells them apart by the accepted socket in the packet.
    if (!mCore->mQueue->AssociateListener(listener, reinterpret_cast<ULONG_PTR>(routine),
                                          static_cast<OVERLAPPED*>(context))) {
        QVLOG(AfpSession, Error,
              "CThreadPool::BindListener() *** Unexpected failure of CreateIoCompletionPort (%d)\n",
              static_cast<int>(GetLastError()));
        return false;
    }
    return true;
}

DWORD CThreadPool::GetShardCount() const { return mCore->mQueue ? mCore->mQueue->ShardCount() : 0; }

bool CThreadPool::GetSocketShard(SOCKET s, DWORD* shard) { return CompletionQueue::GetSocketShard(s, shard); }

// Takes one consistent look at the blocking workers under mLock. Busy ones are working, and also
// stalled if their task began before the cutoff; idle ones are quiet if their last task began
// before it. Stalled is therefore a part of working, and workers idle for a shorter time appear in
// the total only.
void CThreadPool::GetThreadStatistics(DWORD* total, DWORD* working, DWORD* quiet, DWORD* stalled,
                                      UINT64* totalTasks) {
    const UINT64 now = Installed<Clock>::Get().SystemTime100ns();
    const UINT64 quietSpan = static_cast<UINT64>(mQuietSeconds) * k100nsPerSecond;
    // Guards the unsigned subtraction: with a clock at 30 seconds and a span of 60 the cutoff is 0
    // and no worker counts as old, where a wrapped value would make all of them old.
    const UINT64 cutoff = now > quietSpan ? now - quietSpan : 0;
    *total = *working = *quiet = *stalled = 0;
    UINT64 tasks = 0;
    {
        ST_CRITICAL_SECTION(lock, &mCore->mLock);
        *total = static_cast<DWORD>(mCore->mThreads.size());
        tasks = mCore->mDeadThreadsTaskCount;
        for (const CPooledThread* thread : mCore->mThreads) {
            const bool busy = thread->mBusy.load();
            const bool old = thread->mTaskStartTime.load() < cutoff;
            if (busy) {
                ++*working;
                if (old) {
                    ++*stalled;
                }
            } else if (old) {
                ++*quiet;
            }
            tasks += thread->mTaskCount.load();
        }
    }
    // The lifeguard passes null, as it does not need the task total.
    if (totalTasks != nullptr) {
        *totalTasks = tasks;
    }
}

void CThreadPool::StaticLifeguardThread() {
    try {
        LifeguardThread();
    } catch (...) {
        QVLOG(AfpSession, Error, "*** CAUGHT EXCEPTION in StaticLifeguardThread\n");
        ReleaseAllMonitoredCriticalSections();
        CopyDebugLog(u"EXCEPTION");
        // Passed on after logging, unlike in RunTask: the loop has been left, so there is nothing
        // to carry on with.
        throw;
    }
}

void CThreadPool::Grow(LONG count) {
    ST_CRITICAL_SECTION(lock, &mCore->mLock);
    const DWORD total = static_cast<DWORD>(mCore->mThreads.size());
    // Also keeps the unsigned subtraction below from wrapping when the list is already at or above
    // the limit.
    if (total >= mMaxThreadsAllowed || count <= 0) {
        return;
    }
    const DWORD room = mMaxThreadsAllowed - total;
    // With a limit of 200 and 190 workers listed, a request for 25 adds 10. Workers told to die
    // but not yet gone still take up room.
    const DWORD n = static_cast<DWORD>(count) < room ? static_cast<DWORD>(count) : room;
    for (DWORD i = 0; i < n; ++i) {
        if (!AddWorker()) {
            break;
        }
    }
}

// Asks workers to leave but does not wait for them. Each die packet is taken by whichever worker
// reads it, so no particular thread is chosen.
void CThreadPool::Shrink(LONG count, DWORD total) {
    const LONG numAliveThreads = static_cast<LONG>(total) - mCore->mNumThreadsShuttingDown.load();
    if (numAliveThreads < static_cast<LONG>(mMinThreadsAllowed)) {
        ASSERT_LOG(numAliveThreads >= (INT)mMinThreadsAllowed);
        return;
    }
    // Cuts the request so that the minimum stays. With a minimum of 25, a total of 40 and 5
    // already leaving, 35 remain; a request for 20 would leave 15, so it becomes 10. A negative
    // count simply makes the loop below do nothing.
    if (numAliveThreads - count < static_cast<LONG>(mMinThreadsAllowed)) {
        count = numAliveThreads - static_cast<LONG>(mMinThreadsAllowed);
    }
    for (LONG i = 0; i < count; ++i) {
        // Raised before the post, because a worker may take the packet and lower the count in
        // ReportDeadThread before Post returns.
        ++mCore->mNumThreadsShuttingDown;
        if (!mCore->mBlockingQueue->Post(0, kCompletionKeyDie, nullptr)) {
            --mCore->mNumThreadsShuttingDown;
            QVLOG(AfpSession, Error,
                  "CThreadPool::QueueWorkItem() *** Unexpected failure of PostQueuedCompletionStatus (%d)\n",
                  static_cast<int>(GetLastError()));
            return;
        }
    }
}

void CThreadPool::LifeguardThread() {
    Clock& clock = Installed<Clock>::Get();
    // With a period of 1 second and 10 delay periods this is 10 seconds, in the clock's 100 ns
    // units.
    const UINT64 shrinkDelay = static_cast<UINT64>(mLifeguardPeriodSeconds) * mShrinkDelayPeriods * k100nsPerSecond;
    UINT64 nextShrinkAllowed = clock.SystemTime100ns() + shrinkDelay;
    UINT64 lastFrequencyChange = clock.SystemTime100ns();
    bool nextFrequencyIsGrow = true;

    // Each timeout is one pass; the done event ends the loop. The wait goes through the installed
    // clock, which is why the code that sets the event also calls WakeWaiters.
    while (clock.WaitFor(mLifeguardDone, mLifeguardPeriodSeconds * 1000) == WAIT_TIMEOUT) {
        DWORD total = 0;
        DWORD working = 0;
        DWORD quiet = 0;
        DWORD stalled = 0;
        GetThreadStatistics(&total, &working, &quiet, &stalled, nullptr);
        PublishStatistics(&total, &working, &quiet, &stalled);
        // Avoids dividing by zero in the percentages below.
        if (total == 0) {
            continue;
        }
        const UINT64 now = clock.SystemTime100ns();
        // Whole percent, rounded down, and compared with a strict greater-than: 61 of 101 workers
        // busy gives 60, which does not exceed a limit of 60.
        const DWORD workingPercent = working * 100 / total;
        const DWORD quietPercent = quiet * 100 / total;
        const DWORD frequency = GetServerThreadPoolAdjustmentFrequency();
        bool changed = true;
        // At most one adjustment per pass, and load comes first: a busy pool grows even if many
        // other workers are quiet.
        if (workingPercent > mGrowBusyPercent) {
            Grow(static_cast<LONG>(workingPercent > mGrowBusyPercentHigh ? mGrowStepHigh : mGrowStep));
        } else if (now >= nextShrinkAllowed && quietPercent > mShrinkQuietPercent) {
            const LONG keep = static_cast<LONG>(std::trunc(total * mShrinkQuietPercent / 100.0));
            // Workers already told to leave may still count as quiet, so they are subtracted and
            // not asked for twice. With 100 workers, 40 quiet and a 25 percent limit, 25 are kept;
            // if 5 are already leaving, 10 more are told to go.
            Shrink(static_cast<LONG>(quiet) - keep - mCore->mNumThreadsShuttingDown.load(), total);
        } else if (mUseAdjustmentFrequency && frequency > 0 &&
                   now >= lastFrequencyChange + static_cast<UINT64>(frequency) * k100nsPerSecond) {
            // This branch alternates between adding and removing 10 workers each time the
            // configured number of seconds has passed. A frequency of 0 turns it off, and it is
            // read again on each pass.
            lastFrequencyChange = now;
            if (nextFrequencyIsGrow) {
                Grow(10);
                QVLOG(AfpSession, Info,
                      "Adjusting thread pool size based on adjustment frequency  - adding %d threads.\n", 10);
            } else {
                Shrink(10, total);
                QVLOG(AfpSession, Info,
                      "Adjusting thread pool size based on adjustment frequency - killing off %d threads.\n", 10);
            }
            nextFrequencyIsGrow = !nextFrequencyIsGrow;
        } else {
            changed = false;
        }
        if (changed) {
            // Growing restarts the delay as well, so quiet workers are not dismissed right after a
            // burst of work.
            nextShrinkAllowed = now + shrinkDelay;
        }
    }

    // Stopping: one shutdown packet per worker.
    DWORD workers;
    {
        ST_CRITICAL_SECTION(lock, &mCore->mLock);
        // Includes workers that already have a die packet waiting. Each worker reads one last
        // packet, so this number is enough; surplus ones stay unread in the queue.
        workers = static_cast<DWORD>(mCore->mThreads.size());
    }
    for (DWORD i = 0; i < workers; ++i) {
        ++mCore->mNumThreadsShuttingDown;
        mCore->mBlockingQueue->Post(0, kCompletionKeyShutdown, nullptr);
    }
}

// Stops in a fixed order: the lifeguard, which tells the blocking workers to leave as it ends;
// those workers; the shard threads; then the blocking queue. A pool that never finished
// Initialize, or a second call, only sets mShutdown.
void CThreadPool::Shutdown() {
    if (mInitialized.load()) {
        mLifeguardDone.Set();
        Installed<Clock>::Get().WakeWaiters();
        if (mLifeguardThread) {
            // Waits four lifeguard periods, 4 seconds at a period of 1, before the wait without a
            // limit.
            if (mLifeguardThread->Join(mLifeguardPeriodSeconds * 4000) != WAIT_OBJECT_0) {
                // It uses this object, so it must end before the owner
                // deletes the pool.
                mLifeguardThread->Join();
            }
            // Leaves the pointer null, as the destructor expects.
            mLifeguardThread.reset();
        }
        if (mCore->mAllThreadsDeadEvent.Wait(15000) != WAIT_OBJECT_0) {
            QVLOG(AfpSession, Error,
                  "CThreadPool::Shutdown(): mAllThreadsDeadEvent did not signal, even after 15 seconds.  Server may "
                  "crash.\n");
        }
        if (!StopShards()) {
            QVLOG(AfpSession, Error,
                  "CThreadPool::Shutdown(): shard threads did not end, even after 15 seconds.  Server may crash.\n");
        }
        // Closed only after the shards have been stopped, since their queue hands blocking file
        // operations to this one.
        mCore->mBlockingQueue->Close();
        // The two events above are set while threads still have async waits, log lines and their
        // own deletion ahead of them; this waits for the very last step of each.
        if (!mCore->WaitThreadsEnded(15000)) {
            QVLOG(AfpSession, Error,
                  "CThreadPool::Shutdown(): worker threads did not finish, even after 15 seconds.\n");
        }
        mInitialized = false;
    }
    mShutdown = true;
}

// ---------------------------------------------------------------------------
// The three pools

void FileThreadPool::Configure() {
    mShards = 0;  // one per processor
    mStackSize = gThreadPoolDefaultStackSize.load() * 1024;
    mInitialThreads = gThreadPoolInitialNumberThreads.load();
    mMaxThreadsAllowed = gThreadPoolMaxNumberThreads.load();
    mConcurrency = 0;
    // A floor for Shrink only; Initialize starts mInitialThreads workers even if that is fewer.
    mMinThreadsAllowed = 25;
    mQuietSeconds = 60;
    mLifeguardPeriodSeconds = 1;
    // With 200 workers, 130 busy is 65 percent and adds 25, while 190 busy is 95 percent and adds
    // 100, both within the configured maximum.
    mGrowStep = 25;
    mGrowStepHigh = 100;
    mGrowBusyPercent = 60;
    mGrowBusyPercentHigh = 90;
    mShrinkDelayPeriods = 10;
    mShrinkQuietPercent = 25;
    // The other pools configured below leave this off, so only this one follows the adjustment
    // frequency setting.
    mUseAdjustmentFrequency = true;
}

void FileThreadPool::PublishStatistics(DWORD* total, DWORD* working, DWORD* quiet, DWORD* stalled) {
    Installed<RuntimeHooks>::Get().PublishFileThreadPoolStatistics(*total, *working, *quiet, *stalled);
}

void PrintThreadPool::Configure() {
    mShards = 1;  // the print server's sockets are few
    mStackSize = gPrintThreadPoolDefaultStackSize.load() * 1024;
    mInitialThreads = gPrintThreadPoolInitialNumberThreads.load();
    mMaxThreadsAllowed = gPrintThreadPoolMaxNumberThreads.load();
    mConcurrency = 0;
    mMinThreadsAllowed = 4;
    mQuietSeconds = 60;
    mLifeguardPeriodSeconds = 1;
    // With 20 workers, 11 busy is 55 percent and adds 2; 16 busy is 80 percent and adds 4.
    mGrowStep = 2;
    mGrowStepHigh = 4;
    mGrowBusyPercent = 50;
    mGrowBusyPercentHigh = 75;
    mShrinkDelayPeriods = 10;
    mShrinkQuietPercent = 25;
    mUseAdjustmentFrequency = false;
}

void LoginThreadPool::Configure() {
    mShards = 1;  // no sockets of its own
    mStackSize = 0;
    // Size limits are fixed here and not read from settings; the pool starts at its minimum, so
    // Shrink has nothing to remove until it has grown.
    mInitialThreads = 2;
    mMaxThreadsAllowed = kMaxThreads;
    mConcurrency = 0;
    mMinThreadsAllowed = 2;
    mQuietSeconds = 60;
    mLifeguardPeriodSeconds = 1;
    mGrowStep = 2;
    mGrowStepHigh = 4;
    mGrowBusyPercent = 50;
    mGrowBusyPercentHigh = 75;
    mShrinkDelayPeriods = 10;
    mShrinkQuietPercent = 25;
    mUseAdjustmentFrequency = false;
}

void AppletalkRegistrationThreadPool::Configure() {
    mShards = 1;
    mStackSize = 0;
    mInitialThreads = 2;
    // With both first workers busy the pool is at 100 percent and grows by 4 per pass while the
    // load stays that high: 2, 6, 10, 14, then 16, where Grow cuts the last step to 2.
    mMaxThreadsAllowed = 16;
    mConcurrency = 0;
    mMinThreadsAllowed = 2;
    mQuietSeconds = 60;
    mLifeguardPeriodSeconds = 1;
    mGrowStep = 2;
    mGrowStepHigh = 4;
    mGrowBusyPercent = 50;
    mGrowBusyPercentHigh = 75;
    mShrinkDelayPeriods = 10;
    mShrinkQuietPercent = 25;
    mUseAdjustmentFrequency = false;
}
