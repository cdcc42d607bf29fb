// Benchmarks run the server's code at the log thresholds the service has
// on its default settings: every category at the global level, WARN.
// Before the settings are read every category lets everything through,
// and code that builds a message only when its level is on would be
// measured doing work a site never runs.
//
// They read the log's clock as the service does, too (UseServiceDebugClock).
#pragma once

#include "Common/debug_categories.h"
#include "Common/debug_log_state.h"
#include "Common/debug_settings.h"

#include <unistd.h>

inline void UseServiceDefaultLogThresholds() {
    for (DWORD category = 1; category < kDebugCategoryCount; ++category) {
        SetDebugThreshold(category, eDebugLevel_Warn);
    }
}

// The log's clock as the service has it a second after its log opens: the
// processor's time-stamp counter, measured against the system clock by the
// calibration thread. Each call into the file-system layer reads the clock
// twice (to report slow calls); a process starts on the system clock, about
// three times the cost of a read, and a benchmark left on it would time work
// the service does not do. Returns once the clock has switched (or after
// five seconds, on the system clock, as a service whose calibration failed).
inline void UseServiceDebugClock() {
    if (ClockState().mUseAsmClock.load()) {
        return;  // measured already
    }
    InitializeDebugClocks();
    StartClockCalibrationThread();
    for (int waited = 0; !ClockState().mUseAsmClock.load() && waited < 500; ++waited) {
        usleep(10000);
    }
    StopClockCalibrationThread();
}
