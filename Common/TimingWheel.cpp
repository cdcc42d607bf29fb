// The timing wheel and its timers.
#include "Common/TimingWheel.h"

#include "Common/StCriticalSection.h"
#include "Common/debug_log.h"
#include "Common/log_entry_points.h"
#include "platform/clock.h"
#include "platform/last_error.h"

#include <exception>

CTimingWheel* gTimingWheel = nullptr;

namespace {


}  // namespace

// ---------------------------------------------------------------------------
// CTimer

CTimer::CTimer(CTimingWheel* wheel, TimerCallback callback, void* userData)
    : mWheel(wheel), mCallback(callback), mUserData(userData) {
    InitializeCriticalSectionAndSpinCount(&mLock, 1000);
}

CTimer::~CTimer() { DeleteCriticalSection(&mLock); }

void CTimer::PrimeFromNow(UINT64 ms) {
    if (mWheel != nullptr) {
        mWheel->PrimeTimerFromNow(this, ms);
    }
}

void CTimer::Unprime() {
    if (mWheel != nullptr) {
        mWheel->UnprimeTimer(this);
    }
}

void CTimer::Cancel() {
    if (mWheel != nullptr) {
        mWheel->CancelTimer(this);
    }
}

void CTimer::Delete() {
    if (mWheel != nullptr) {
        mWheel->DeleteTimer(this);
    } else {
        delete this;
    }
}

UINT64 CTimer::GetRemainingTime() {
    if (mWheel == nullptr) {
        return 0;
    }
    const UINT64 now = mWheel->Now();
    UINT64 expireTime;
    {
        ST_CRITICAL_SECTION(lock, &mWheel->mLock);
        expireTime = mExpireTime;
    }
    ASSERT_LOG(now < expireTime);
    return now < expireTime ? expireTime - now : 0;
}

bool CTimer::IsFiring() {
    if (TryEnterCriticalSection(&mLock)) {
        LeaveCriticalSection(&mLock);
        return false;
    }
    return true;
}

void CTimer::SetFreeTimerEvent(std::shared_ptr<Event> event) {
    ASSERT_LOG(mFreeTimerEvent == nullptr);
    mFreeTimerEvent = std::move(event);
}

// Runs the callback (unless the timer is cancelled or dying) and gives back
// the pending count the work item was posted with, so that a cancelled
// timer's count never stays held; the item that brings the count of a dying
// timer to 0 frees it.
void CTimer::Fire() {
    bool freeIt = false;
    {
        struct Guard {
            CTimer* mTimer;
            bool* mFree;
            ~Guard() {
                // Whether the timer dies is read before the count drops: a
                // deletion counts its own work item before it marks the
                // timer, so an item that sees the mark is never the last
                // one unless it is the deletion's own. (Read after, a
                // deletion in between would let this item free the timer
                // under the deletion's pending item.)
                const bool dying = mTimer->mNeedToDie.load();
                const LONG pending = --mTimer->mPendingCallbacks;
                *mFree = dying && pending == 0;
                LeaveCriticalSection(&mTimer->mLock);
            }
        };
        EnterCriticalSection(&mLock);
        Guard guard{this, &freeIt};
        if (!mNeedToDie.load() && !mCancelled.load() && mCallback != nullptr) {
            mCallback(mUserData);
        }
    }
    if (freeIt) {
        mWheel->FreeTimer(this);
    }
}

// ---------------------------------------------------------------------------
// CTimingWheel

CTimingWheel::CTimingWheel(DWORD tickMs, CWorkItemQueue* threadPool)
    : mTickMs(tickMs == 0 ? 1 : tickMs),
      mBuckets(new CTimer*[kNumBuckets]()),
      mThreadPool(threadPool) {
    InitializeCriticalSectionAndSpinCount(&mLock, 1000);
    mNextTick = Now() / mTickMs - 1;
}

CTimingWheel::~CTimingWheel() {
    Stop();
    std::unique_lock<std::mutex> lock(mInFlightMutex);
    const bool drained =
        mInFlightDone.wait_for(lock, std::chrono::seconds(60), [this] { return mWorkItemsInFlight == 0; });
    ASSERT_LOG(drained);
    lock.unlock();
    DeleteCriticalSection(&mLock);
}

bool CTimingWheel::QueueTimerWorkItem(CTimer* timer) {
    {
        std::lock_guard<std::mutex> lock(mInFlightMutex);
        ++mWorkItemsInFlight;
    }
    if (mThreadPool->QueueWorkItem(&CTimingWheel::TimerWorkItem, timer)) {
        return true;
    }
    WorkItemDone();
    return false;
}

void CTimingWheel::WorkItemDone() {
    std::lock_guard<std::mutex> lock(mInFlightMutex);
    if (--mWorkItemsInFlight == 0) {
        mInFlightDone.notify_all();
    }
}

void CTimingWheel::ResynchronizeTicks() {
    ST_CRITICAL_SECTION(lock, &mLock);
    mNextTick = Now() / mTickMs - 1;
}

bool CTimingWheel::Start() {
    {
        ST_CRITICAL_SECTION(lock, &mLock);
        mNextTick = Now() / mTickMs - 1;
    }
    mWaitableTimer = WaitableTimer::Create();
    if (!mWaitableTimer) {
        return false;
    }
    mThread = StartThread([this] { StaticTimingWheelThread(); });
    if (!mThread) {
        mWaitableTimer.reset();
        return false;
    }
    return true;
}

void CTimingWheel::Stop() {
    if (!mThread) {
        return;
    }
    mWaitableTimer->SignalStop();
    mWaitableTimer->Cancel();
    mThread->Join();
    mThread.reset();
    mWaitableTimer.reset();
}

void CTimingWheel::StaticTimingWheelThread() {
    try {
        TimingWheelThread();
    } catch (...) {
        QVLOG(Main, Error, "*** CAUGHT EXCEPTION in StaticTimingWheelThread\n");
        ReleaseAllMonitoredCriticalSections();
        CopyDebugLog(u"EXCEPTION");
        throw;
    }
}

void CTimingWheel::TimingWheelThread() {
    if (!mWaitableTimer->Set(mTickMs, mTickMs)) {
        QVLOG(Main, Error, "CTimingWheel::TimingWheelThread() failed to arm its timer (%u)\n", GetLastError());
        return;
    }
    while (mWaitableTimer->WaitForStopOrTimer() == WAIT_OBJECT_0 + 1) {
        ProcessTick();
    }
}

CTimer* CTimingWheel::CreateTimer(TimerCallback callback, void* userData) {
    auto* timer = new CTimer(this, callback, userData);
    ST_CRITICAL_SECTION(lock, &mLock);
    PushUnprimed(timer);
    return timer;
}

void CTimingWheel::PushUnprimed(CTimer* timer) {
    timer->mExpireTime = 0;
    timer->mPrev = nullptr;
    timer->mNext = mUnprimedTimers;
    if (mUnprimedTimers != nullptr) {
        mUnprimedTimers->mPrev = timer;
    }
    mUnprimedTimers = timer;
    ++mNumUnprimed;
}

void CTimingWheel::RemoveTimer(CTimer* timer) {
    const bool primed = timer->mExpireTime != 0;
    if (timer->mPrev != nullptr) {
        timer->mPrev->mNext = timer->mNext;
    } else if (primed) {
        BucketHead(timer->mExpireTime) = timer->mNext;
    } else {
        mUnprimedTimers = timer->mNext;
    }
    if (timer->mNext != nullptr) {
        timer->mNext->mPrev = timer->mPrev;
    }
    timer->mPrev = nullptr;
    timer->mNext = nullptr;
    if (primed) {
        --mNumPrimed;
    } else {
        --mNumUnprimed;
    }
}

void CTimingWheel::UnprimeTimer(CTimer* timer) {
    ST_CRITICAL_SECTION(lock, &mLock);
    RemoveTimer(timer);
    PushUnprimed(timer);
}

void CTimingWheel::CancelTimer(CTimer* timer) {
    ST_CRITICAL_SECTION(lock, &mLock);
    timer->mCancelled = true;
    UnprimeTimer(timer);
}

void CTimingWheel::PrimeTimer(CTimer* timer, UINT64 expiryMs) {
    if (expiryMs == 0) {
        UnprimeTimer(timer);
        return;
    }
    ST_CRITICAL_SECTION(lock, &mLock);
    if (timer->mNeedToDie.load()) {
        return;
    }
    if (timer->mCancelled.load()) {
        UnprimeTimer(timer);
        return;
    }
    RemoveTimer(timer);
    if (expiryMs / mTickMs < mNextTick) {
        // Behind the tick: it would wait a whole turn of the wheel. Move it
        // to the next tick the wheel processes.
        QVLOG(Main, Debug,
              "CTimingWheel::PrimeTimer - timer was going to go into bucket %d, but mNextTickBucket is %d - "
              "updating.\n",
              static_cast<int>((expiryMs / mTickMs) & (kNumBuckets - 1)),
              static_cast<int>(mNextTick & (kNumBuckets - 1)));
        const UINT64 now = Now();
        expiryMs = now / mTickMs >= mNextTick ? now : now + (mNextTick - now / mTickMs) * mTickMs;
        QVLOG(Main, Debug, "CTimingWheel::PrimeTimer - new bucket is %d.\n",
              static_cast<int>((expiryMs / mTickMs) & (kNumBuckets - 1)));
    }
    timer->mExpireTime = expiryMs;
    CTimer*& head = BucketHead(expiryMs);
    timer->mPrev = nullptr;
    timer->mNext = head;
    if (head != nullptr) {
        head->mPrev = timer;
    }
    head = timer;
    ++mNumPrimed;
}

void CTimingWheel::PrimeTimerFromNow(CTimer* timer, UINT64 ms) { PrimeTimer(timer, Now() + ms); }

void CTimingWheel::FireTimer(CTimer* timer) {
    RemoveTimer(timer);
    PushUnprimed(timer);
    ++timer->mPendingCallbacks;
    ++mNumProcessed;
    if (!QueueTimerWorkItem(timer)) {
        --timer->mPendingCallbacks;
    }
}

void CTimingWheel::ProcessTick() {
    ST_CRITICAL_SECTION(lock, &mLock);
    const UINT64 now = Now();
    const UINT64 currentTick = now / mTickMs;
    // After a clock step forward, visit each bucket at most once; after a
    // step back, nothing is due until the clock has caught up.
    DWORD visited = 0;
    while (mNextTick <= currentTick && visited < kNumBuckets) {
        CTimer* timer = mBuckets[mNextTick & (kNumBuckets - 1)];
        while (timer != nullptr) {
            CTimer* next = timer->mNext;
            ASSERT_LOG(!timer->mNeedToDie);
            if (timer->mExpireTime <= now + mTickMs) {
                FireTimer(timer);
            }
            timer = next;
        }
        ++mNextTick;
        ++visited;
    }
    if (mNextTick <= currentTick) {
        mNextTick = currentTick + 1;
    }
}

void CTimingWheel::TimerWorkItem(DWORD /*error*/, DWORD /*bytes*/, OVERLAPPED* context) {
    auto* timer = reinterpret_cast<CTimer*>(context);
    if (timer != nullptr) {
        // Read before Fire, which may free the timer; the wheel outlives
        // every work item it queued.
        CTimingWheel* wheel = timer->mWheel;
        timer->Fire();
        wheel->WorkItemDone();
    }
}

void CTimingWheel::FreeTimer(CTimer* timer) {
    if (timer->mWheel != this) {
        return;
    }
    std::shared_ptr<Event> freed;
    {
        ST_CRITICAL_SECTION(lock, &mLock);
        freed = std::move(timer->mFreeTimerEvent);
        ASSERT_LOG(timer->mNeedToDie);
        RemoveTimer(timer);
        timer->mWheel = nullptr;
    }
    delete timer;
    // Only now: the waiter may destroy the wheel as soon as it wakes.
    if (freed) {
        freed->Set();
    }
}

void CTimingWheel::DeleteTimer(CTimer* timer) {
    std::shared_ptr<Event> freed;
    bool queued;
    {
        ST_CRITICAL_SECTION(lock, &mLock);
        ASSERT_LOG(!timer->mNeedToDie);
        if (timer->mNeedToDie.load()) {
            return;  // deleted twice: the first deletion frees it
        }
        UnprimeTimer(timer);
        ++timer->mPendingCallbacks;
        timer->mNeedToDie = true;
        if (timer->IsFiring()) {
            freed = std::make_shared<Event>(eEventReset_Manual);
            timer->SetFreeTimerEvent(freed);
        }
        queued = QueueTimerWorkItem(timer);
    }
    if (!queued) {
        // No pool to run the last work item: run it here. It waits for a
        // callback running on another thread, and frees the timer unless
        // this is that callback's own thread.
        timer->Fire();
        return;
    }
    if (freed) {
        const DWORD result = freed->Wait(600000);
        ASSERT_LOG(result == WAIT_OBJECT_0);
    }
}

void CTimingWheel::GetStatistics(DWORD* primed, DWORD* unprimed, UINT64* processed) {
    ST_CRITICAL_SECTION(lock, &mLock);
    *primed = mNumPrimed;
    *unprimed = mNumUnprimed;
    *processed = mNumProcessed;
}
