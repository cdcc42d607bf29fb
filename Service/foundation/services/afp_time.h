// AFP dates: signed 32-bit seconds relative to 1 January 2000 00:00:00 UTC,
// converted to and from FILETIMEs (100 ns since 1601, UTC). Conversions
// truncate toward zero. Local AFP dates count the same way from local
// wall-clock time.
#pragma once

#include "platform/win_types.h"

#include <cstdint>

using AFPTime = std::int32_t;

// FILETIME values of the three bases.
constexpr INT64 kAFPBaseFileTime = 125911584000000000LL;          // 2000-01-01
constexpr INT64 kUNIXBaseFileTime = 116444736000000000LL;         // 1970-01-01
constexpr INT64 kMacAbsoluteBaseFileTime = 126227808000000000LL;  // 2001-01-01

// The UNIX epoch as an AFP date (-946684800).
AFPTime GetUNIXBaseTime();

AFPTime FileTimeToAFPTime(const FILETIME& fileTime);
// Writes the FILETIME of an AFP date; returns its low 32 bits.
DWORD AFPTimeToFileTime(AFPTime afpTime, FILETIME* fileTime);
AFPTime AFPTimeToLocalAFPTime(AFPTime afpTime);
AFPTime LocalAFPTimeToAFPTime(AFPTime localAfpTime);
AFPTime GetCurrentAFPTime(bool utc);
// Current local wall-clock time as seconds since 1970.
INT64 GetLocalUNIXTime();
// Mac absolute time (seconds since 2001-01-01 UTC) as local calendar time.
void AbsoluteTimeToLocalSystemTime(double absoluteSeconds, SYSTEMTIME* out);

// Time of day for the command recorder: follows the high-resolution clock
// from its first use, not later changes of the system time.
struct AFPTimeOfDay {
    std::uint32_t mSeconds;       // since 1970-01-01 UTC
    std::uint32_t mMicroseconds;  // 0..999999
};
void GetTimeOfDay(AFPTimeOfDay* out);
