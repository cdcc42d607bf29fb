// Waitable timers: a timer that fires once after a delay and then,
// optionally, periodically, and a stop signal that one wait watches beside
// it, so that a thread can sleep until its next tick or until it is told to
// end. Built on timerfd and eventfd.
//
// Both are auto-reset: a wait that reports the timer (or the stop signal)
// consumes it. Periods missed while nobody waited are reported as one.
#pragma once

#include "platform/win_types.h"

#include <memory>

class WaitableTimer {
public:
    // Null, with the Windows error in the last-error slot, when the kernel
    // objects cannot be made.
    static std::unique_ptr<WaitableTimer> Create();
    ~WaitableTimer();
    WaitableTimer(const WaitableTimer&) = delete;
    WaitableTimer& operator=(const WaitableTimer&) = delete;

    // Arms the timer: first due `dueMs` from now (0 fires at once), then
    // every `periodMs` (0: once). False with the error on failure.
    bool Set(DWORD dueMs, DWORD periodMs);
    bool Cancel();

    void SignalStop();

    // WAIT_OBJECT_0 when the stop signal is set (it wins when both are),
    // WAIT_OBJECT_0 + 1 when the timer fired, WAIT_TIMEOUT, WAIT_FAILED.
    DWORD WaitForStopOrTimer(DWORD timeoutMs = INFINITE);

private:
    WaitableTimer(int timerFd, int stopFd);
    int mTimerFd;
    int mStopFd;
};
