// The timing wheel with an injected clock and the real thread pool: when
// timers fire, long timers keep their turns, re-prime/unprime/cancel, and
// deletion against a running callback.
#include "tests/support/ManualClock.h"
#include "Common/TimingWheel.h"
#include "Common/tests/LogFixture.h"
#include "PoolTestSupport.h"

#include <atomic>
#include <thread>

namespace {

constexpr UINT64 kBase = 13300000000000ULL;  // a whole second, in ms since 1601

struct Firing {
    std::atomic<int> mCount{0};
    Event mFired{eEventReset_Auto};
    Gate* mGate = nullptr;          // when set, the callback waits at it
    CTimer* mDeleteSelf = nullptr;  // when set, the callback deletes its timer
    std::atomic<bool> mDeleteReturned{false};

    static void Callback(void* data) {
        auto* self = static_cast<Firing*>(data);
        ++self->mCount;
        if (self->mGate != nullptr) {
            self->mGate->Pass();
        }
        if (self->mDeleteSelf != nullptr) {
            self->mDeleteSelf->Delete();
            self->mDeleteReturned = true;
        }
        self->mFired.Set();
    }
};

class TimingWheelTest : public LogFixture {
protected:
    void SetUp() override {
        LogFixture::SetUp();
        StartLog();
        PoolTuning tuning;
        tuning.mInitial = 2;
        mPool = std::make_unique<TestPool>(tuning);
        ASSERT_TRUE(mPool->Initialize());
        mClock.SetSystemTime100ns(mNow * 10000);
        mWheel = std::make_unique<CTimingWheel>(1000, mPool.get());
    }

    void TearDown() override {
        mWheel.reset();
        mPool->Shutdown();
        mPool.reset();
        LogFixture::TearDown();
    }

    void TickAt(UINT64 now) {
        SetNow(now);
        mWheel->ProcessTick();
    }

    UINT64 Processed() {
        DWORD primed = 0;
        DWORD unprimed = 0;
        UINT64 processed = 0;
        mWheel->GetStatistics(&primed, &unprimed, &processed);
        return processed;
    }

    std::pair<DWORD, DWORD> Lists() {
        DWORD primed = 0;
        DWORD unprimed = 0;
        UINT64 processed = 0;
        mWheel->GetStatistics(&primed, &unprimed, &processed);
        return {primed, unprimed};
    }

    // Waits until the pool has run everything queued before this call: once
    // both workers hold one of two gate items, every earlier packet has been
    // taken and finished.
    void DrainPool() {
        Gate gate;
        QueueGateItems(*mPool, gate, 2);
        ASSERT_TRUE(gate.WaitStarted(2));
        gate.Open();
        ASSERT_TRUE(gate.WaitFinished(2));
    }

    // The wheel's time, in milliseconds since 1601.
    void SetNow(UINT64 now) {
        mNow = now;
        mClock.SetSystemTime100ns(now * 10000);
    }

    std::atomic<UINT64> mNow{kBase + 300};
    ManualClock mClock;
    StInstalled<Clock> mClockInstalled{mClock};
    std::unique_ptr<TestPool> mPool;
    std::unique_ptr<CTimingWheel> mWheel;
};

TEST_F(TimingWheelTest, ATimerFiresAtTheWholeSecondThatHoldsItsExpiry) {
    mWheel->ResynchronizeTicks();
    Firing firing;
    CTimer* timer = mWheel->CreateTimer(&Firing::Callback, &firing);
    mWheel->PrimeTimerFromNow(timer, 2500);  // expires at kBase + 2800
    EXPECT_EQ(timer->GetRemainingTime(), 2500u);
    TickAt(kBase + 1300);
    EXPECT_EQ(Processed(), 0u);
    TickAt(kBase + 2300);  // the first tick in the second kBase + 2000
    EXPECT_EQ(Processed(), 1u);
    ASSERT_EQ(firing.mFired.Wait(20000), WAIT_OBJECT_0);
    TickAt(kBase + 3300);
    EXPECT_EQ(firing.mCount, 1);

    // Primed for now: the next tick.
    mWheel->PrimeTimerFromNow(timer, 0);
    TickAt(kBase + 4300);
    ASSERT_EQ(firing.mFired.Wait(20000), WAIT_OBJECT_0);
    timer->Delete();
}

TEST_F(TimingWheelTest, ATimerMoreThanHalfAWheelAheadDoesNotFireEarly) {
    struct Case {
        UINT64 mDelayMs;
        std::vector<UINT64> mStepsSeconds;  // ticks before the last second
    } cases[] = {
        {2ULL * 3600 * 1000, {3600, 3599}},
        {5ULL * 3600 * 1000, {4000, 4000, 4000, 4000, 1999}},
    };
    for (const Case& c : cases) {
        SetNow(kBase + 300);
        mWheel->ResynchronizeTicks();
        Firing firing;
        CTimer* timer = mWheel->CreateTimer(&Firing::Callback, &firing);
        mWheel->PrimeTimerFromNow(timer, c.mDelayMs);
        const UINT64 before = Processed();
        UINT64 now = kBase + 300;
        for (UINT64 step : c.mStepsSeconds) {
            now += step * 1000;
            TickAt(now);
            EXPECT_EQ(Processed(), before) << c.mDelayMs << " ms fired at " << (now - kBase - 300) << " ms";
        }
        TickAt(now + 1000);
        EXPECT_EQ(Processed(), before + 1);
        ASSERT_EQ(firing.mFired.Wait(20000), WAIT_OBJECT_0);
        timer->Delete();
    }
}

TEST_F(TimingWheelTest, RePrimeUnprimeAndCancel) {
    Firing firing;
    CTimer* timer = mWheel->CreateTimer(&Firing::Callback, &firing);
    EXPECT_EQ(Lists(), std::make_pair(0u, 1u));

    // Priming again moves the timer.
    mWheel->PrimeTimerFromNow(timer, 5000);
    mWheel->PrimeTimerFromNow(timer, 1000);
    EXPECT_EQ(Lists(), std::make_pair(1u, 0u));
    TickAt(kBase + 1300);
    ASSERT_EQ(firing.mFired.Wait(20000), WAIT_OBJECT_0);
    TickAt(kBase + 6300);
    DrainPool();
    EXPECT_EQ(firing.mCount, 1);

    // Unprimed (also by priming with 0), it does not fire.
    timer->PrimeFromNow(1000);
    timer->Unprime();
    mWheel->PrimeTimerFromNow(timer, 1000);
    mWheel->PrimeTimer(timer, 0);
    EXPECT_EQ(Lists(), std::make_pair(0u, 1u));
    TickAt(kBase + 9300);
    EXPECT_EQ(Processed(), 1u);

    // Cancelled, it stays unprimed whatever is asked.
    timer->Cancel();
    timer->PrimeFromNow(1000);
    EXPECT_EQ(Lists(), std::make_pair(0u, 1u));
    TickAt(kBase + 12300);
    EXPECT_EQ(Processed(), 1u);
    timer->Delete();
    DrainPool();
    EXPECT_EQ(Lists(), std::make_pair(0u, 0u));
}

TEST_F(TimingWheelTest, ATimerCancelledWithItsCallbackPendingIsStillFreed) {
    Gate busy;
    QueueGateItems(*mPool, busy, 2);  // both workers held
    ASSERT_TRUE(busy.WaitStarted(2));
    Firing firing;
    CTimer* timer = mWheel->CreateTimer(&Firing::Callback, &firing);
    mWheel->PrimeTimerFromNow(timer, 1000);
    TickAt(kBase + 1300);
    EXPECT_EQ(Processed(), 1u);  // its work item waits in the pool
    timer->Cancel();
    busy.Open();
    ASSERT_TRUE(busy.WaitFinished(2));
    DrainPool();
    EXPECT_EQ(firing.mCount, 0);
    timer->Delete();  // nothing runs: it must not wait
    DrainPool();
    EXPECT_EQ(Lists(), std::make_pair(0u, 0u));
}

TEST_F(TimingWheelTest, DeletingATimerWhoseCallbackRunsWaitsForIt) {
    Gate gate;
    Firing firing;
    firing.mGate = &gate;
    CTimer* timer = mWheel->CreateTimer(&Firing::Callback, &firing);
    mWheel->PrimeTimerFromNow(timer, 1000);
    TickAt(kBase + 1300);
    ASSERT_TRUE(gate.WaitStarted(1));  // the callback runs on a worker

    Event deleted(eEventReset_Manual);
    std::thread deleter([&] {
        timer->Delete();
        deleted.Set();
    });
    EXPECT_EQ(deleted.Wait(200), static_cast<DWORD>(WAIT_TIMEOUT));
    gate.Open();
    EXPECT_EQ(deleted.Wait(20000), WAIT_OBJECT_0);
    deleter.join();
    EXPECT_EQ(firing.mCount, 1);
    EXPECT_EQ(Lists(), std::make_pair(0u, 0u));  // freed before Delete returned
}

TEST_F(TimingWheelTest, DeletingATimerFromItsOwnCallbackReturnsAtOnce) {
    Firing firing;
    CTimer* timer = mWheel->CreateTimer(&Firing::Callback, &firing);
    firing.mDeleteSelf = timer;
    mWheel->PrimeTimerFromNow(timer, 1000);
    TickAt(kBase + 1300);
    ASSERT_EQ(firing.mFired.Wait(20000), WAIT_OBJECT_0);
    EXPECT_TRUE(firing.mDeleteReturned);
    DrainPool();
    EXPECT_EQ(Lists(), std::make_pair(0u, 0u));
    TickAt(kBase + 2300);
    EXPECT_EQ(firing.mCount, 1);
}

TEST_F(TimingWheelTest, TheTickThreadFiresTimersOnTheRealClock) {
    StInstalled<Clock> real(Clock::Default());  // over the fixture's manual clock
    CTimingWheel wheel(20, mPool.get());
    ASSERT_TRUE(wheel.Start());
    Firing firing;
    CTimer* timer = wheel.CreateTimer(&Firing::Callback, &firing);
    wheel.PrimeTimerFromNow(timer, 30);
    EXPECT_EQ(firing.mFired.Wait(20000), WAIT_OBJECT_0);
    wheel.Stop();
    wheel.Stop();
    timer->Delete();
    DrainPool();
}

}  // namespace
