// When a session last reported a name that broke the file name policy, to
// the user and to the event log (FILETIMEs; 0: none yet), so that neither
// is told more often than its setting allows.
#pragma once

#include "platform/win_types.h"

#include <atomic>

struct afp_filename_policy_reports {
    std::atomic<UINT64> mLastTimeSentFilenamePolicyMessage{0};
    std::atomic<UINT64> mLastTimeLoggedFilenamePolicyMessage{0};
};
