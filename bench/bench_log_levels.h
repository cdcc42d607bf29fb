// Benchmarks run the server's code at the log thresholds the service has
// on its default settings: every category at the global level, WARN.
// Before the settings are read every category lets everything through,
// and code that builds a message only when its level is on would be
// measured doing work a site never runs.
#pragma once

#include "Common/debug_categories.h"
#include "Common/debug_settings.h"

inline void UseServiceDefaultLogThresholds() {
    for (DWORD category = 1; category < kDebugCategoryCount; ++category) {
        SetDebugThreshold(category, eDebugLevel_Warn);
    }
}
