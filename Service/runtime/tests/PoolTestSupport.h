// Test doubles for the thread pool: a pool with small, chosen tuning, a
// clock that the test drives one lifeguard pass at a time, and a gate that
// holds work items until released.
#pragma once

#include "tests/support/ManualClock.h"
#include "Service/runtime/ThreadPool.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

// Gives pool tests a thread pool with known limits and work items that stay busy as long as the
// test wants. TestPool hands its PoolTuning to the base pool in Configure, and QueueGateItems
// fills the pool with items that block in Gate::Pass. A test can then wait for the starts, read
// the counts, open the gate and wait for the workers to go idle.
struct PoolTuning {
    DWORD mShards = 2;
    DWORD mInitial = 4;
    DWORD mMin = 2;
    DWORD mMax = 10;
    DWORD mQuietSeconds = 2;
    DWORD mShrinkQuietPercent = 25;
    bool mUseAdjustmentFrequency = false;
    DWORD mHelperPatienceMs = kDefaultHelperPatienceMs;
};

class TestPool : public CThreadPool {
public:
    explicit TestPool(PoolTuning tuning = {}) : mTuning(tuning) {}
    ~TestPool() override = default;

    DWORD mPublishedTotal = 0;

protected:
    // Reads mTuning, which is set only after the base constructor has finished, so this must not
    // be needed before then.
    void Configure() override {
        mShards = mTuning.mShards;
        mInitialThreads = mTuning.mInitial;
        mMinThreadsAllowed = mTuning.mMin;
        mMaxThreadsAllowed = mTuning.mMax;
        mQuietSeconds = mTuning.mQuietSeconds;
        mLifeguardPeriodSeconds = 1;
        mGrowStep = 2;
        mGrowStepHigh = 4;
        mGrowBusyPercent = 50;
        mGrowBusyPercentHigh = 75;
        mShrinkDelayPeriods = 10;
        mShrinkQuietPercent = mTuning.mShrinkQuietPercent;
        mUseAdjustmentFrequency = mTuning.mUseAdjustmentFrequency;
        mHelperPatienceMs = mTuning.mHelperPatienceMs;
    }
    void PublishStatistics(DWORD* total, DWORD*, DWORD*, DWORD*) override { mPublishedTotal = *total; }

private:
    PoolTuning mTuning;
};

// Work items that wait at the gate until it opens, counting how many have
// started and finished.
class Gate {
public:
    void Open() {
        std::lock_guard<std::mutex> lock(mMutex);
        mOpen = true;
        mChanged.notify_all();
    }

    // Counts the start before blocking and the finish after it: with the gate closed and three
    // items running, WaitStarted(3) succeeds while WaitFinished(1) times out. The gate never
    // closes again, so later items pass straight through.
    void Pass() {
        std::unique_lock<std::mutex> lock(mMutex);
        ++mStarted;
        mChanged.notify_all();
        mChanged.wait(lock, [&] { return mOpen; });
        ++mFinished;
        mChanged.notify_all();
    }

    bool WaitStarted(int count) { return WaitFor([&] { return mStarted >= count; }); }
    bool WaitFinished(int count) { return WaitFor([&] { return mFinished >= count; }); }

    // The context is a Gate that travels as an OVERLAPPED pointer and is cast back here; the gate
    // must outlive every item queued with it.
    static void Item(DWORD, DWORD, OVERLAPPED* context) { reinterpret_cast<Gate*>(context)->Pass(); }

private:
    template <typename Predicate>
    bool WaitFor(Predicate predicate) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, std::chrono::seconds(20), predicate);
    }

    std::mutex mMutex;
    std::condition_variable mChanged;
    bool mOpen = false;
    int mStarted = 0;
    int mFinished = 0;
};

inline void QueueGateItems(CThreadPool& pool, Gate& gate, int count) {
    for (int i = 0; i < count; ++i) {
        // A failed ASSERT leaves only this helper; the calling test goes on with fewer items
        // queued.
        ASSERT_TRUE(pool.QueueWorkItem(&Gate::Item, &gate));
    }
}

struct PoolCounts {
    DWORD mTotal = 0;
    DWORD mWorking = 0;
    DWORD mQuiet = 0;
    DWORD mStalled = 0;
    UINT64 mTasks = 0;
};

inline PoolCounts CountsOf(CThreadPool& pool) {
    PoolCounts c;
    pool.GetThreadStatistics(&c.mTotal, &c.mWorking, &c.mQuiet, &c.mStalled, &c.mTasks);
    return c;
}

// A worker marks itself idle just after its task returns: wait for that.
inline bool WaitUntilNoneWorking(CThreadPool& pool) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Looks at the working count alone, so wait for the gate's finished count first.
    while (CountsOf(pool).mWorking != 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}
