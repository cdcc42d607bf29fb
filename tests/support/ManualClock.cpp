/*
 * A clock for tests that stands still: a reading follows the real clock until it is set, and then
 * moves only through Advance, which Pause and Tick also use. WaitFor ignores its time limit and
 * blocks until a tick, a wake or the event ends it. Tick and WaitFor work in step by counting
 * entered waits under the one mutex. The free functions at the end install and remove a single
 * shared instance.
 */
#include "tests/support/ManualClock.h"

#include <memory>

UINT64 ManualClock::TickCount64() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mTick ? *mTick : Clock::TickCount64();
}

UINT64 ManualClock::SystemTime100ns() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mSystemTime ? *mSystemTime : Clock::SystemTime100ns();
}

void ManualClock::LocalTime(SYSTEMTIME* out) {
    std::unique_lock<std::mutex> lock(mMutex);
    if (mLocalTime) {
        *out = *mLocalTime;
        return;
    }
    lock.unlock();
    Clock::LocalTime(out);
}

double ManualClock::Microseconds() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mMicroseconds ? *mMicroseconds : Clock::Microseconds();
}

DWORD ManualClock::WaitFor(Event& event, DWORD) {
    std::unique_lock<std::mutex> lock(mMutex);
    ++mWaitsEntered;
    // Comparing with this snapshot means a wake ends only waits already entered, and one wake ends
    // them all.
    const UINT64 wakes = mWakes;
    mChanged.notify_all();
    mChanged.wait(lock, [&] { return mTicks > 0 || mWakes != wakes || event.IsSet(); });
    // The event or a wake goes before a tick, which then stays in mTicks and ends a later wait at
    // once.
    if (event.IsSet() || mWakes != wakes) {
        return event.IsSet() ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
    }
    --mTicks;
    return WAIT_TIMEOUT;
}

void ManualClock::WakeWaiters() {
    std::lock_guard<std::mutex> lock(mMutex);
    ++mWakes;
    mChanged.notify_all();
}

void ManualClock::Pause(DWORD ms) {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mPauses.push_back(ms);
    }
    // The lock is released first because Advance takes the same non-recursive mutex.
    Advance(ms);
}

void ManualClock::SetTickCount(UINT64 milliseconds) {
    std::lock_guard<std::mutex> lock(mMutex);
    mTick = milliseconds;
}

void ManualClock::SetMicroseconds(double microseconds) {
    std::lock_guard<std::mutex> lock(mMutex);
    mMicroseconds = microseconds;
}

void ManualClock::SetSystemTime100ns(UINT64 time) {
    std::lock_guard<std::mutex> lock(mMutex);
    mSystemTime = time;
}

void ManualClock::SetLocalTime(const SYSTEMTIME& time) {
    std::lock_guard<std::mutex> lock(mMutex);
    mLocalTime = time;
}

void ManualClock::Advance(UINT64 milliseconds) {
    std::lock_guard<std::mutex> lock(mMutex);
    // Unset readings are skipped, and a set local time stays put. Advancing 2 ms adds 2, 2000 and
    // 20000 to the three readings.
    if (mTick) {
        *mTick += milliseconds;
    }
    if (mMicroseconds) {
        *mMicroseconds += static_cast<double>(milliseconds) * 1000.0;
    }
    if (mSystemTime) {
        *mSystemTime += milliseconds * 10000ULL;
    }
}

void ManualClock::Tick(DWORD seconds) {
    // Time moves only once the waiter waits: a waiter that reads the clock
    // before its first wait (a start time) must read it before the tick.
    {
        std::unique_lock<std::mutex> lock(mMutex);
        mChanged.wait(lock, [&] { return mWaitsEntered > 0; });
    }
    Advance(static_cast<UINT64>(seconds) * 1000);
    std::unique_lock<std::mutex> lock(mMutex);
    // With 3 waits entered the target is 4, so Tick returns once the waiter has used the tick,
    // done its work and waited again.
    const UINT64 target = mWaitsEntered + 1;
    ++mTicks;
    mChanged.notify_all();
    mChanged.wait(lock, [&] { return mWaitsEntered >= target; });
}

std::vector<DWORD> ManualClock::Pauses() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mPauses;
}

namespace {

struct FrozenClock {
    ManualClock mClock;
    // Declared after mClock so that it is destroyed first, while the clock still exists.
    StInstalled<Clock> mInstalled{mClock};
};

std::unique_ptr<FrozenClock>& Frozen() {
    static std::unique_ptr<FrozenClock> sFrozen;
    return sFrozen;
}

ManualClock& TheFrozenClock() {
    if (!Frozen()) {
        Frozen() = std::make_unique<FrozenClock>();
    }
    return Frozen()->mClock;
}

}  // namespace

void FreezeClock(DWORD tickCount, double microseconds) {
    TheFrozenClock().SetTickCount(tickCount);
    TheFrozenClock().SetMicroseconds(microseconds);
}

void FreezeLocalTime(const SYSTEMTIME& time) { TheFrozenClock().SetLocalTime(time); }

void ThawClock() { Frozen().reset(); }
