// The timing line of an AFP command's own worker thread (FPCopyFile,
// FPCatSearch): when thread timing is on for the AfpSession category
// (TimerEnabled 3 or more, or 1 and 2 with the category at debug), the
// thread's total, user and kernel times are logged when its work is done;
// with TimerEnabled 2 or 4 only when the run took longer than the
// threshold. Nothing is logged for work that ended in an exception.
#pragma once

#include "Common/debug_log.h"
#include "Common/log_entry_points.h"
#include "Common/thread_timing.h"

class StAFPThreadTiming {
public:
    static constexpr double kThresholdMs = ThreadRunTiming::kThresholdMs;

    // `what`: the thread procedure's name, e.g. "afp_session::afp_copyfile_thread()".
    explicit StAFPThreadTiming(const char* what)
        : mWhat(what), mTiming(eDebugCategory_AfpSession, &DebugLog::AsmMicroseconds) {}
    StAFPThreadTiming(const StAFPThreadTiming&) = delete;
    StAFPThreadTiming& operator=(const StAFPThreadTiming&) = delete;

    // The work is done: its line, when one is due.
    void Finish() const {
        ThreadTimingLine line;
        if (mTiming.LineDue(&line)) {
            QVLOG(FastBuffer, Debug, "%s thread shutdown... totalTime = %.3f, (UT=%.3f, KT=%.3f)(threshold = %.3f)\n",
                  mWhat, line.mTotalMs, line.mUserMs, line.mKernelMs, kThresholdMs);
        }
    }

private:
    const char* mWhat;
    ThreadRunTiming mTiming;
};
