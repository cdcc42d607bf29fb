// Thread priority, thread times and system time for the debug log.
#include "Common/nt_thread_queries.h"

#include "Common/debug_out.h"
#include "platform/clock.h"
#include "platform/thread.h"

// Fetches time and thread figures from the platform layer for the debug log, writing through
// caller pointers that must not be null.
void NTQuerySystemTime(UINT64* time) { *time = QuerySystemTime100ns(); }

void NTQueryInformationThreadPriority(LONG* priority) {
    *priority = 0;
    *priority = GetCurrentThreadPriority();
}

void NTQueryInformationThreadTimes(double* userMs, double* kernelMs) {
    // Both count 100 ns units, 10,000 to the millisecond: 25,000 becomes 2.5.
    UINT64 user = 0, kernel = 0;
    const bool result = GetCurrentThreadTimes(&user, &kernel);
    ASSERT_LOG(result);
    *userMs = static_cast<double>(user) / 10000.0;
    *kernelMs = static_cast<double>(kernel) / 10000.0;
}
