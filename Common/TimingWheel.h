// The hashed timing wheel: 8192 buckets of timers indexed by expiry tick,
// one thread that wakes once per tick, and timers owned by the objects that
// create them. A timer that comes due is not run on the wheel's thread: its
// callback is queued as a work item on the wheel's thread pool and runs
// there under the timer's own lock.
//
// Times are wall-clock milliseconds since 1 January 1601. A timer fires at
// the first tick whose whole tick reaches its expiry (up to one tick early,
// about one tick late, plus the wait in the pool). A timer more than one
// turn of the wheel ahead stays in its bucket for the turns that remain; a
// timer primed in the past fires at the next tick.
//
// Timer states: unprimed (on the unprimed list, expiry 0), primed (in a
// bucket), cancelled (never primed again), dying (deleted; freed by the
// work item that brings its pending count to 0). Every live timer is in
// exactly one list.
//
// Lock order: the wheel's lock may be held while a timer's lock is tried
// (never waited for); a timer's lock is held while its callback runs, and
// the callback may take the wheel's lock (prime, unprime, delete itself).
#pragma once

#include "platform/clock.h"
#include "Common/work_item_queue.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "platform/waitable_timer.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

class CTimingWheel;

using TimerCallback = void (*)(void* userData);

class CTimer {
public:
    // The per-timer forms; each does nothing when the timer has no wheel.
    void PrimeFromNow(UINT64 ms);
    void Unprime();
    void Cancel();
    // Deletes the timer (see CTimingWheel::DeleteTimer).
    void Delete();
    // Milliseconds until the expiry; 0 (with an assertion line) when the
    // expiry is not after now, 0 without a wheel.
    UINT64 GetRemainingTime();

    // True while another thread holds the timer's lock (runs its callback).
    bool IsFiring();

private:
    friend class CTimingWheel;

    CTimer(CTimingWheel* wheel, TimerCallback callback, void* userData);
    virtual ~CTimer();
    CTimer(const CTimer&) = delete;
    CTimer& operator=(const CTimer&) = delete;

    void Fire();
    void SetFreeTimerEvent(std::shared_ptr<Event> event);

    CTimingWheel* mWheel;                   // null once freed from the wheel
    UINT64 mExpireTime = 0;                 // guarded by the wheel's lock; 0 = not primed
    CTimer* mPrev = nullptr;                // guarded by the wheel's lock
    CTimer* mNext = nullptr;                // guarded by the wheel's lock
    std::shared_ptr<Event> mFreeTimerEvent; // guarded by the wheel's lock
    CRITICAL_SECTION mLock;                 // held while the callback runs
    std::atomic<LONG> mPendingCallbacks{0}; // work items posted and not finished
    std::atomic<bool> mNeedToDie{false};
    std::atomic<bool> mCancelled{false};
    const TimerCallback mCallback;
    void* const mUserData;
};

class CTimingWheel {
public:
    static constexpr DWORD kNumBuckets = 8192;

    CTimingWheel(DWORD tickMs, CWorkItemQueue* threadPool);
    virtual ~CTimingWheel();
    CTimingWheel(const CTimingWheel&) = delete;
    CTimingWheel& operator=(const CTimingWheel&) = delete;

    // Starts the tick thread. False (with what it made closed again) when
    // the timer or the thread cannot be made.
    bool Start();
    // Stops and joins the tick thread; a second call does nothing. Timers
    // are not freed.
    void Stop();
    // The destructor stops the wheel and waits until the work items it
    // queued have run (their timers refer to it); timers still alive are
    // not freed.

    // A new, unprimed timer owned by the caller until CTimer::Delete.
    CTimer* CreateTimer(TimerCallback callback, void* userData);

    // Primes (or moves) a timer to fire at `expiryMs`; 0 unprimes it. A
    // cancelled timer is unprimed instead; a dying one is left alone.
    void PrimeTimer(CTimer* timer, UINT64 expiryMs);
    void PrimeTimerFromNow(CTimer* timer, UINT64 ms);
    void UnprimeTimer(CTimer* timer);
    // Unprimes the timer for good.
    void CancelTimer(CTimer* timer);
    // Frees the timer once no callback of it is pending or running. Called
    // while its callback runs on another thread, waits until the callback
    // has returned and the timer is freed; called from inside its own
    // callback, returns at once and the timer is freed after the callback.
    // The callback is never called after DeleteTimer has returned.
    void DeleteTimer(CTimer* timer);

    void GetStatistics(DWORD* primed, DWORD* unprimed, UINT64* processed);

    // One tick: fires every timer due up to now. The tick thread calls it;
    // tests call it directly with their own clock.
    void ProcessTick();

    // The wheel's clock: milliseconds since 1601 of the installed clock
    // (platform/clock.h).
    UINT64 Now() const { return Installed<Clock>::Get().SystemTime100ns() / 10000ULL; }
    // Restarts the tick count from the clock (after the clock jumped).
    void ResynchronizeTicks();

private:
    friend class CTimer;

    static void TimerWorkItem(DWORD error, DWORD bytes, OVERLAPPED* context);
    void TimingWheelThread();
    void StaticTimingWheelThread();

    // Callers hold mLock.
    void RemoveTimer(CTimer* timer);
    void PushUnprimed(CTimer* timer);
    CTimer*& BucketHead(UINT64 expiryMs) { return mBuckets[(expiryMs / mTickMs) & (kNumBuckets - 1)]; }
    void FireTimer(CTimer* timer);
    void FreeTimer(CTimer* timer);
    // Queues a timer's work item, counting it until it has run.
    bool QueueTimerWorkItem(CTimer* timer);
    void WorkItemDone();

    CRITICAL_SECTION mLock;
    const DWORD mTickMs;
    std::unique_ptr<CTimer*[]> mBuckets;  // guarded by mLock
    // The next tick (milliseconds / tick length) to process; its bucket is
    // mNextTick & (kNumBuckets - 1). Guarded by mLock.
    UINT64 mNextTick = 0;
    CTimer* mUnprimedTimers = nullptr;  // guarded by mLock
    CWorkItemQueue* const mThreadPool;
    std::unique_ptr<WaitableTimer> mWaitableTimer;
    std::unique_ptr<ThreadHandle> mThread;
    DWORD mNumPrimed = 0;      // guarded by mLock
    DWORD mNumUnprimed = 0;    // guarded by mLock
    UINT64 mNumProcessed = 0;  // guarded by mLock
    std::mutex mInFlightMutex;
    std::condition_variable mInFlightDone;
    LONG mWorkItemsInFlight = 0;  // guarded by mInFlightMutex
};

// The server's one wheel (tick 1000 ms, the file thread pool), made by the
// server body; null while there is none.
extern CTimingWheel* gTimingWheel;

// A timer of gTimingWheel behind an owner's own timer interface (a virtual
// destructor and PrimeFromNow), so that tests can put timers they fire by
// hand in its place. Destroying it deletes the timer, which waits for a
// callback that is running.
template <typename Interface>
class WheelTimer final : public Interface {
public:
    explicit WheelTimer(CTimer* timer) : mTimer(timer) {}
    ~WheelTimer() override { mTimer->Delete(); }
    WheelTimer(const WheelTimer&) = delete;
    WheelTimer& operator=(const WheelTimer&) = delete;
    void PrimeFromNow(UINT64 ms) override { mTimer->PrimeFromNow(ms); }

private:
    CTimer* mTimer;
};

// A new, unprimed WheelTimer; null while the server has no wheel or the
// wheel makes no timer.
template <typename Interface>
std::unique_ptr<Interface> MakeWheelTimer(TimerCallback callback, void* userData) {
    CTimingWheel* wheel = gTimingWheel;
    if (wheel == nullptr) {
        return nullptr;
    }
    CTimer* timer = wheel->CreateTimer(callback, userData);
    if (timer == nullptr) {
        return nullptr;
    }
    return std::make_unique<WheelTimer<Interface>>(timer);
}
