// The server's thread pool over a completion queue.
//
// Worker threads (CPooledThread) wait on the pool's queue and run what
// arrives: completions of overlapped socket and file I/O on handles bound to
// the pool, and work items queued by any thread. A lifeguard thread samples
// the workers once a period, publishes their counts, and grows the pool
// when most workers are busy or shrinks it when many have been quiet,
// between a minimum and a maximum.
//
// Packets: key 0 ends one worker (the pool shrinks), key 1 ends one worker
// of a stopping pool, any other key is the completion routine to call with
// (error, bytes, OVERLAPPED).
//
// An exception that escapes a work item is caught at the worker, logged,
// the monitored critical sections the worker still holds are left and the
// debug log is copied ("EXCEPTION"); the worker then goes on with the next
// packet.
//
// A worker that ends stays alive until the asynchronous operations it
// started (mAsyncRefCount) have finished. Workers share the pool's queue and
// thread list with the pool object through a reference-counted core, so a
// worker still finishing a long task after Shutdown gave up waiting never
// touches a deleted pool.
//
// Every message goes to the debug log under the category AfpSession.
#pragma once

#include "Common/work_item_queue.h"
#include "platform/async_file.h"
#include "platform/completion_queue.h"
#include "platform/sync.h"
#include "platform/thread.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

class CThreadPool;

// The time source of a pool: the start times of tasks (system time in
// 100 ns units) and the lifeguard's wait for its next period. Tests replace
// it to drive the lifeguard pass by pass.
class CPoolClock {
public:
    virtual ~CPoolClock() = default;
    virtual UINT64 Now100ns() = 0;
    // Waits one period or until `done` is set (or Interrupt is called):
    // WAIT_TIMEOUT when the period passed, WAIT_OBJECT_0 when told to stop.
    virtual DWORD WaitForPeriod(Event& done, DWORD periodMs) = 0;
    virtual void Interrupt() {}
};

class CPooledThread {
public:
    // Asynchronous operations started from this thread and not yet
    // finished. Code that starts one from a pool thread counts it up before
    // starting and down when it ends (ReleaseAsyncRef wakes a worker that
    // waits to end).
    std::atomic<LONG> mAsyncRefCount{0};
    void AddAsyncRef() { ++mAsyncRefCount; }
    void ReleaseAsyncRef();

    DWORD ThreadId() const { return mThreadId.load(); }

private:
    friend class CThreadPool;
    struct PoolCore;

    explicit CPooledThread(std::shared_ptr<PoolCore> core);
    bool Initialize(DWORD stackSize);
    void WorkerThread();

    std::shared_ptr<PoolCore> mCore;
    std::atomic<DWORD> mThreadId{0};
    std::atomic<bool> mBusy{false};
    std::atomic<UINT64> mTaskCount{0};
    std::atomic<UINT64> mTaskStartTime{0};  // 0 before the first task
    std::mutex mAsyncMutex;
    std::condition_variable mAsyncDone;
};

// The calling thread's worker, or null on a thread that is not a pool worker.
CPooledThread* GetCurrentPooledThread();

class CThreadPool : public CWorkItemQueue {
public:
    CThreadPool();
    ~CThreadPool() override;
    CThreadPool(const CThreadPool&) = delete;
    CThreadPool& operator=(const CThreadPool&) = delete;

    // Configures and starts the pool: queue, lifeguard, initial workers.
    // False, with the failure logged, when the queue or the lifeguard cannot
    // be made; a worker that cannot be made is logged and the pool starts
    // with fewer.
    bool Initialize();

    // False (logged) before Initialize and when the packet cannot be posted.
    bool QueueWorkItem(LPOVERLAPPED_COMPLETION_ROUTINE routine, void* context) override;

    // Binds a socket or file so that its overlapped completions run
    // `routine` on the pool. False (logged) before Initialize and when the
    // handle cannot be bound.
    bool BindIoCompletionCallback(SOCKET s, LPOVERLAPPED_COMPLETION_ROUTINE routine);
    bool BindIoCompletionCallback(AsyncFile& file, LPOVERLAPPED_COMPLETION_ROUTINE routine);

    // Stops the lifeguard (waiting up to 4 periods), which posts one
    // shutdown packet per worker, then waits up to 15 s for the workers and
    // closes the queue. The owner deletes the pool afterwards.
    void Shutdown();

    // Counts at this moment: workers, those running a task, those idle for
    // more than mQuietSeconds (or never used), those stuck in one task for
    // more than mQuietSeconds, and every task run so far.
    void GetThreadStatistics(DWORD* total, DWORD* working, DWORD* quiet, DWORD* stalled, UINT64* totalTasks);

    // The file pool, set by the server body after construction and cleared
    // after deletion.
    static CThreadPool* sMasterThreadPool;

    // Tests: the clock (before Initialize), and a wait until the pool has
    // exactly `count` workers.
    void SetClockForTesting(std::shared_ptr<CPoolClock> clock);
    bool WaitForThreadCountForTesting(DWORD count, DWORD timeoutMs);

protected:
    // Sets the tuning fields below.
    virtual void Configure() = 0;
    // Receives the four counts of every lifeguard pass.
    virtual void PublishStatistics(DWORD* total, DWORD* working, DWORD* quiet, DWORD* stalled) = 0;

    DWORD mInitialThreads = 0;
    DWORD mConcurrency = 0;
    DWORD mStackSize = 0;  // bytes; 0 = system default
    DWORD mMaxThreadsAllowed = 0;
    DWORD mMinThreadsAllowed = 0;
    DWORD mQuietSeconds = 60;
    DWORD mLifeguardPeriodSeconds = 1;
    DWORD mGrowStep = 0;
    DWORD mGrowStepHigh = 0;
    DWORD mGrowBusyPercent = 0;
    DWORD mGrowBusyPercentHigh = 0;
    DWORD mShrinkDelayPeriods = 0;
    DWORD mShrinkQuietPercent = 0;
    bool mUseAdjustmentFrequency = false;

private:
    void LifeguardThread();
    void StaticLifeguardThread();
    // Adds up to `count` workers without passing the maximum; caller holds
    // nothing.
    void Grow(LONG count);
    // Posts die packets for up to `count` workers without going below the
    // minimum, given `total` workers sampled.
    void Shrink(LONG count, DWORD total);
    // Creates one worker; caller holds the thread list's lock.
    bool AddWorker();

    std::atomic<bool> mInitialized{false};
    bool mShutdown = false;
    std::shared_ptr<CPooledThread::PoolCore> mCore;
    Event mLifeguardDone{eEventReset_Auto};
    std::unique_ptr<ThreadHandle> mLifeguardThread;
};

// The file server's pool: sizes from the ThreadPool settings, counts
// published to the performance counters.
class FileThreadPool : public CThreadPool {
public:
    ~FileThreadPool() override = default;

protected:
    void Configure() override;
    void PublishStatistics(DWORD* total, DWORD* working, DWORD* quiet, DWORD* stalled) override;
};

// The print server's pool: sizes from the PrintThreadPool settings.
class PrintThreadPool : public CThreadPool {
public:
    ~PrintThreadPool() override = default;

protected:
    void Configure() override;
    void PublishStatistics(DWORD*, DWORD*, DWORD*, DWORD*) override {}
};

// The pool that registers AppleTalk names: small and fixed.
class AppletalkRegistrationThreadPool : public CThreadPool {
public:
    ~AppletalkRegistrationThreadPool() override = default;

protected:
    void Configure() override;
    void PublishStatistics(DWORD*, DWORD*, DWORD*, DWORD*) override {}
};
