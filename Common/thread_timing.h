// A thread's run measured for its timing line: when thread timing is on for
// a debug category (TimerEnabled 3 or more, or 1 and 2 with the category at
// debug), the run's total, user and kernel times; with TimerEnabled 2 or 4
// a line is due only when the run took longer than the threshold. Whoever
// owns the thread writes the line, in its own category.
#pragma once

#include "Common/nt_thread_queries.h"
#include "Common/debug_settings.h"

struct ThreadTimingLine {
    double mTotalMs = 0;
    double mUserMs = 0;
    double mKernelMs = 0;
};

class ThreadRunTiming {
public:
    static constexpr double kThresholdMs = 1.0;
    using MicrosecondClock = double (*)();

    ThreadRunTiming(DWORD category, MicrosecondClock clock) : mClock(clock), mActive(IsTimingEnabledFor(category)) {
        if (mActive) {
            mStart = mClock();
            NTQueryInformationThreadTimes(&mUser, &mKernel);
        }
    }
    ThreadRunTiming(const ThreadRunTiming&) = delete;
    ThreadRunTiming& operator=(const ThreadRunTiming&) = delete;

    // The run is over: its figures, when a line is due.
    bool LineDue(ThreadTimingLine* line) const {
        if (!mActive) {
            return false;
        }
        const double total = (mClock() - mStart) / 1000.0;
        if (IsTimingOnlyOverThreshold() && total <= kThresholdMs) {
            return false;
        }
        double user = 0;
        double kernel = 0;
        NTQueryInformationThreadTimes(&user, &kernel);
        line->mTotalMs = total;
        line->mUserMs = user - mUser;
        line->mKernelMs = kernel - mKernel;
        return true;
    }

private:
    MicrosecondClock mClock;
    bool mActive;
    double mStart = 0;
    double mUser = 0;
    double mKernel = 0;
};
