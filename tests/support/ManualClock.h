// A clock that moves only when the test moves it, installed as the one
// clock of platform/clock.h. Each quantity (tick count, microseconds, system
// time, local time) follows the real clock until the test sets it.
//
// WaitFor ends when its event is set (with WakeWaiters), or when the test
// lets one wait pass with Tick; Pause returns at once, moving time on and
// remembering how long it was asked to pause.
#pragma once

#include "platform/clock.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

class ManualClock final : public Clock {
public:
    static constexpr UINT64 kStartSystemTime = 133000000000000000ULL;  // a system time in 2022

    UINT64 TickCount64() override;
    UINT64 SystemTime100ns() override;
    void LocalTime(SYSTEMTIME* out) override;
    double Microseconds() override;
    DWORD WaitFor(Event& event, DWORD ms) override;
    void WakeWaiters() override;
    void Pause(DWORD ms) override;

    void SetTickCount(UINT64 milliseconds);
    void SetMicroseconds(double microseconds);
    void SetSystemTime100ns(UINT64 time);
    void SetLocalTime(const SYSTEMTIME& time);
    // Moves the tick count, the microseconds and the system time on (each
    // that has been set).
    void Advance(UINT64 milliseconds);
    // Moves time on by `seconds` and lets one WaitFor end as if its time
    // had passed; returns once the waiter is waiting again (its pass over).
    // A waiter must be waiting, or come to wait.
    void Tick(DWORD seconds);
    // What Pause was asked for, in order.
    std::vector<DWORD> Pauses() const;

private:
    mutable std::mutex mMutex;
    std::condition_variable mChanged;
    std::optional<UINT64> mTick;
    std::optional<double> mMicroseconds;
    std::optional<UINT64> mSystemTime;
    std::optional<SYSTEMTIME> mLocalTime;
    std::vector<DWORD> mPauses;
    UINT64 mWaitsEntered = 0;
    int mTicks = 0;
    UINT64 mWakes = 0;
};

// The process's manual clock for tests of the log, which freeze its clocks
// at given values: installed by the first Freeze call until ThawClock.
void FreezeClock(DWORD tickCount, double microseconds);
void FreezeLocalTime(const SYSTEMTIME& time);
void ThawClock();
