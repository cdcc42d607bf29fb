// The timing line of a volume thread (bring-up, shut-down): when thread
// timing is on for the afp-volume category (TimerEnabled 3 or more, or 1
// and 2 with the category at debug), the thread's total, user and kernel
// times are logged as it ends; with TimerEnabled 2 or 4 only when the run
// took longer than the threshold. Holds nothing of the volume, which a
// shut-down thread may have deleted by the time the line is written.
#pragma once

#include "Common/NTThreadQueries.h"
#include "Common/debug_log.h"
#include "Common/debug_settings.h"
#include "Common/log_entry_points.h"

class StVolumeThreadTiming {
public:
    static constexpr double kThresholdMs = 1.0;

    // `what`: the thread procedure's name, e.g. "afp_volume::InitThread()".
    explicit StVolumeThreadTiming(const char* what)
        : mWhat(what), mActive(IsTimingEnabledFor(eDebugCategory_AfpVolume)) {
        if (mActive) {
            mStart = DebugLog::Microseconds();
            NTQueryInformationThreadTimes(&mUser, &mKernel);
        }
    }
    ~StVolumeThreadTiming() {
        if (!mActive) {
            return;
        }
        const double total = (DebugLog::Microseconds() - mStart) / 1000.0;
        if (IsTimingOnlyOverThreshold() && total <= kThresholdMs) {
            return;
        }
        double user = 0;
        double kernel = 0;
        NTQueryInformationThreadTimes(&user, &kernel);
        QVLOG(AfpVolume, Info, "%s thread shutdown... totalTime = %.3f, (UT=%.3f, KT=%.3f)(threshold = %.3f)\n",
              mWhat, total, user - mUser, kernel - mKernel, kThresholdMs);
    }
    StVolumeThreadTiming(const StVolumeThreadTiming&) = delete;
    StVolumeThreadTiming& operator=(const StVolumeThreadTiming&) = delete;

private:
    const char* mWhat;
    bool mActive;
    double mStart = 0;
    double mUser = 0;
    double mKernel = 0;
};
