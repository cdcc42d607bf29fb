// The server's thread pool over a sharded completion queue.
//
// Two kinds of threads. Shard threads, one per shard of the pool's
// completion queue (one shard per processor by default), run the
// completions of overlapped socket and file I/O on handles bound to the
// pool, and work items queued to a shard: all of it short and never
// blocking. A socket bound to the pool belongs to one shard for its whole
// life and its completions always run on that shard's thread. Blocking
// workers (CPooledThread with no shard) run work items queued with
// QueueWorkItem, file operations that would block, and anything else that
// may wait; a lifeguard thread samples them once a period, publishes their
// counts, and grows the pool when most are busy or shrinks it when many
// have been quiet, between a minimum and a maximum. The worker counts of
// the tuning (initial, minimum, maximum) and the statistics count blocking
// workers only.
//
// Shard threads and their helpers: where the queue ties each shard to a
// processor (one shard per processor), a shard's thread runs on that
// processor only. Beside each shard live kShardHelpers more blocking
// workers, its helpers, on the same processor: a file operation that would
// block, started on the shard, goes to a helper that waits for work, so
// that it runs where the data it moves already is and its completion comes
// back without waking another processor; while the helpers are busy the
// shard's blocking work goes to the other blocking workers, so slow
// operations never hold up the next. Helpers are fixed, outside the
// tuning's counts, and end with the shard threads.
//
// Sockets bound to the pool are in skip-on-success mode: a WSARecv or
// WSASend that returns 0 queues no packet and the caller handles the
// result there and then (SetFileCompletionNotificationModes(s, 0) turns
// that off for one socket).
//
// Packets: key 0 ends one blocking worker (the pool shrinks), key 1 ends one
// blocking worker of a stopping pool, any other key is the completion
// routine to call with (error, bytes, OVERLAPPED); a packet of an accepted
// connection calls the listener's accept routine instead.
//
// An exception that escapes a work item is caught at the thread, logged,
// the monitored critical sections the thread still holds are left and the
// debug log is copied ("EXCEPTION"); the thread then goes on with the next
// packet.
//
// A thread that ends stays alive until the asynchronous operations it
// started (mAsyncRefCount) have finished. Threads share the pool's queues
// and thread list with the pool object through a reference-counted core,
// so a thread still finishing a long task after Shutdown gave up waiting
// never touches a deleted pool.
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
    // The shard this thread runs, or kNoShard for a blocking worker.
    static constexpr DWORD kNoShard = ~0u;
    DWORD Shard() const { return mShard; }
    // The shard this thread is a helper of; kNoShard for any other thread.
    DWORD HelperOf() const { return mHelperOf; }

private:
    friend class CThreadPool;
    struct PoolCore;

    // A shard thread (`shard`), a shard's helper (helper `helper` of shard
    // `helperOf`) or a blocking worker (neither).
    CPooledThread(std::shared_ptr<PoolCore> core, DWORD shard, DWORD helperOf = kNoShard, DWORD helper = 0);
    bool Initialize(DWORD stackSize);
    void WorkerThread();
    // Takes packets until told to end; says how it was told.
    void ServePackets(bool* toldToDie, bool* poolShuttingDown);
    // Runs one packet's routine, counting it and catching what it throws.
    void RunTask(const CompletionPacket& packet);

    std::shared_ptr<PoolCore> mCore;
    const DWORD mShard;
    const DWORD mHelperOf;
    const DWORD mHelper;
    std::atomic<DWORD> mThreadId{0};
    std::atomic<bool> mBusy{false};
    std::atomic<UINT64> mTaskCount{0};
    std::atomic<UINT64> mTaskStartTime{0};  // 0 before the first task
    std::mutex mAsyncMutex;
    std::condition_variable mAsyncDone;
};

// The calling thread's worker, or null on a thread that is not a pool worker.
CPooledThread* GetCurrentPooledThread();

// Called on the shard that an accepted connection was handed to, with the
// new socket (not yet bound) and the context given to BindListener.
using LPACCEPT_ROUTINE = void (*)(SOCKET accepted, void* context);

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

    // Runs routine(0, 0, context) on a blocking worker. False (logged)
    // before Initialize and when the packet cannot be posted.
    bool QueueWorkItem(LPOVERLAPPED_COMPLETION_ROUTINE routine, void* context) override;
    // Runs routine(0, 0, context) on the thread of `shard`: work that never
    // blocks, such as finishing what a blocking worker did for a socket of
    // that shard. False (logged) before Initialize, for a shard that does
    // not exist, and when the packet cannot be posted.
    bool QueueShardWorkItem(DWORD shard, LPOVERLAPPED_COMPLETION_ROUTINE routine, void* context);
    // Runs routine(0, 0, context) as QueueWorkItem does, on a helper of the
    // calling shard thread's shard when one waits for work: for short work
    // that may wait for the disk, started on a shard, which then runs on
    // the shard's processor and wakes no other. Work that may keep a
    // processor busy for long belongs to QueueWorkItem: a helper shares
    // its processor with the shard's connections.
    bool QueueShardHelperWorkItem(LPOVERLAPPED_COMPLETION_ROUTINE routine, void* context);

    // Binds a socket or file so that its overlapped completions run
    // `routine` on its shard's thread: the calling thread's shard when it
    // is a shard thread of this pool, else the next shard in turn. False
    // (logged) before Initialize and when the handle cannot be bound.
    bool BindIoCompletionCallback(SOCKET s, LPOVERLAPPED_COMPLETION_ROUTINE routine);
    bool BindIoCompletionCallback(AsyncFile& file, LPOVERLAPPED_COMPLETION_ROUTINE routine);
    // A handle of the NT file layer (platform/nt_async_io.h): its
    // overlapped reads and writes complete on its shard's thread.
    bool BindIoCompletionCallback(HANDLE ntFile, LPOVERLAPPED_COMPLETION_ROUTINE routine);
    // Accepts the connections of a listening socket on the shards; each is
    // handed to a shard in turn and `routine` runs there with it (binding
    // it there keeps it on that shard). Closing the listener stops it.
    // False (logged) before Initialize and when it cannot be bound.
    bool BindListener(SOCKET listener, LPACCEPT_ROUTINE routine, void* context);

    // Shards of the pool (0 before Initialize), and the shard of a bound
    // socket (false when it is not bound).
    DWORD GetShardCount() const;
    static bool GetSocketShard(SOCKET s, DWORD* shard);

    // Stops the lifeguard (waiting up to 4 periods), which posts one
    // shutdown packet per blocking worker, then waits up to 15 s for them,
    // closes the completion queue (its shard threads end) and waits up to
    // 15 s for the shard threads. The owner deletes the pool afterwards.
    void Shutdown();

    // Counts of blocking workers at this moment: all of them, those running
    // a task, those idle for more than mQuietSeconds (or never used), those
    // stuck in one task for more than mQuietSeconds, and every task run so
    // far.
    void GetThreadStatistics(DWORD* total, DWORD* working, DWORD* quiet, DWORD* stalled, UINT64* totalTasks);

    // The file pool, set by the server body after construction and cleared
    // after deletion.
    static CThreadPool* sMasterThreadPool;

    // Tests: the clock (before Initialize), and a wait until the pool has
    // exactly `count` workers.
    bool WaitForThreadCountForTesting(DWORD count, DWORD timeoutMs);

protected:
    // Sets the tuning fields below.
    virtual void Configure() = 0;
    // Receives the four counts of every lifeguard pass.
    virtual void PublishStatistics(DWORD* total, DWORD* working, DWORD* quiet, DWORD* stalled) = 0;

    DWORD mShards = 0;  // shards of the completion queue; 0 = one per processor
    // How long a shard's blocking work may wait for its busy helpers.
    DWORD mHelperPatienceMs = kDefaultHelperPatienceMs;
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
    // Creates one blocking worker; caller holds the thread list's lock.
    bool AddWorker();
    // Closes the shards' queue and their helpers and waits up to 15 s for
    // their threads to end; false when they did not.
    bool StopShards();
    bool CheckInitialized(const char* function);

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

// The pool that checks passwords: small and bounded, so that a flood of
// logins queues here and never takes the file pool's workers. Its work is
// short (a failed logon's delay is a timer, not a sleep of its thread).
class LoginThreadPool : public CThreadPool {
public:
    ~LoginThreadPool() override = default;
    static constexpr DWORD kMaxThreads = 8;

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
