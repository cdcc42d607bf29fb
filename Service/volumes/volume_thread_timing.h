// The timing line of a volume thread (bring-up, shut-down): when thread
// timing is on for the afp-volume category (TimerEnabled 3 or more, or 1
// and 2 with the category at debug), the thread's total, user and kernel
// times are logged as it ends; with TimerEnabled 2 or 4 only when the run
// took longer than the threshold. Holds nothing of the volume, which a
// shut-down thread may have deleted by the time the line is written.
#pragma once

#include "Common/debug_log.h"
#include "Common/log_entry_points.h"
#include "Common/thread_timing.h"

class StVolumeThreadTiming {
public:
    static constexpr double kThresholdMs = ThreadRunTiming::kThresholdMs;

    // `what`: the thread procedure's name, e.g. "afp_volume::InitThread()".
    explicit StVolumeThreadTiming(const char* what)
        : mWhat(what), mTiming(eDebugCategory_AfpVolume, &DebugLog::Microseconds) {}
    ~StVolumeThreadTiming() {
        ThreadTimingLine line;
        if (mTiming.LineDue(&line)) {
            QVLOG(AfpVolume, Info, "%s thread shutdown... totalTime = %.3f, (UT=%.3f, KT=%.3f)(threshold = %.3f)\n",
                  mWhat, line.mTotalMs, line.mUserMs, line.mKernelMs, kThresholdMs);
        }
    }
    StVolumeThreadTiming(const StVolumeThreadTiming&) = delete;
    StVolumeThreadTiming& operator=(const StVolumeThreadTiming&) = delete;

private:
    const char* mWhat;
    ThreadRunTiming mTiming;
};
