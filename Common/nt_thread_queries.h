// The three thread and time queries of the NT native layer that the debug
// log uses (the rest of that layer lives with the catalog code). Failures
// are reported through ASSERT_LOG and give zeros.
#pragma once

#include "platform/win_types.h"

// The system time in 100 ns units since 1601.
void NTQuerySystemTime(UINT64* time);

// The calling thread's current scheduling priority.
void NTQueryInformationThreadPriority(LONG* priority);

// The calling thread's accumulated user and kernel times in milliseconds.
void NTQueryInformationThreadTimes(double* userMs, double* kernelMs);
