// Clocks on clock_gettime, the time-stamp counter on RDTSC.
#include "platform/clock.h"

#include <ctime>
#include <time.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <x86intrin.h>
#endif

namespace {

// Answers Windows-style time calls from Linux clocks. Wall-clock time starts as CLOCK_REALTIME
// nanoseconds, is cut to 100 ns ticks and moved to the FILETIME epoch, and may then be broken into
// calendar fields. Elapsed time comes from the monotonic clocks, which setting the date does not
// move. The Clock methods forward to the free functions, so both give the same readings.
UINT64 Nanoseconds(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<UINT64>(ts.tv_sec) * 1000000000ULL + static_cast<UINT64>(ts.tv_nsec);
}

void FillSystemTime(const std::tm& tm, unsigned milliseconds, SYSTEMTIME* out) {
    // tm counts years from 1900 and months from 0, so tm_year 125 with tm_mon 0 becomes 2025 and
    // 1.
    out->wYear = static_cast<WORD>(tm.tm_year + 1900);
    out->wMonth = static_cast<WORD>(tm.tm_mon + 1);
    out->wDayOfWeek = static_cast<WORD>(tm.tm_wday);
    out->wDay = static_cast<WORD>(tm.tm_mday);
    out->wHour = static_cast<WORD>(tm.tm_hour);
    out->wMinute = static_cast<WORD>(tm.tm_min);
    out->wSecond = static_cast<WORD>(tm.tm_sec);
    out->wMilliseconds = static_cast<WORD>(milliseconds);
}

bool BreakDown(UINT64 fileTime, bool local, SYSTEMTIME* out) {
    const UINT64 epoch = kFileTimeUnixEpochSeconds * kFileTimeTicksPerSecond;
    // The subtraction below is unsigned and would wrap for a time before 1970, so such times are
    // refused and *out stays untouched.
    if (fileTime < epoch) {
        return false;
    }
    const UINT64 sinceUnix = fileTime - epoch;
    const time_t seconds = static_cast<time_t>(sinceUnix / kFileTimeTicksPerSecond);
    // The remainder is in 100 ns ticks, 10000 to the millisecond: 1234567 ticks give 123 ms, the
    // rest is cut off.
    const unsigned milliseconds = static_cast<unsigned>((sinceUnix % kFileTimeTicksPerSecond) / 10000);
    std::tm tm{};
    if ((local ? localtime_r(&seconds, &tm) : gmtime_r(&seconds, &tm)) == nullptr) {
        return false;
    }
    FillSystemTime(tm, milliseconds, out);
    return true;
}

}  // namespace

// Keeps the low 32 bits, so the count wraps to 0 after about 49.7 days.
DWORD GetTickCount() { return static_cast<DWORD>(GetTickCount64()); }

UINT64 GetTickCount64() { return Nanoseconds(CLOCK_MONOTONIC) / 1000000ULL; }

UINT64 QuerySystemTime100ns() {
    return Nanoseconds(CLOCK_REALTIME) / 100ULL + kFileTimeUnixEpochSeconds * kFileTimeTicksPerSecond;
}

void GetSystemTimeAsFileTime(FILETIME* out) { *out = UInt64ToFileTime(QuerySystemTime100ns()); }

UINT64 GetSystemTimeAsUInt64() { return QuerySystemTime100ns(); }

// The raw clock is free of NTP rate adjustment. One count is one nanosecond, which the fixed
// frequency must match.
INT64 QueryPerformanceCounter() { return static_cast<INT64>(Nanoseconds(CLOCK_MONOTONIC_RAW)); }

INT64 QueryPerformanceFrequency() { return 1000000000LL; }

UINT64 ReadSerializedTimeStampCounter() {
#if defined(__x86_64__) || defined(__i386__)
    unsigned a = 0, b = 0, c = 0, d = 0;
    // CPUID is executed only because it serializes: earlier instructions finish before the counter
    // is read. Its results are discarded.
    __cpuid(0, a, b, c, d);
    (void)a; (void)b; (void)c; (void)d;
    return __rdtsc();
#else
    return Nanoseconds(CLOCK_MONOTONIC_RAW);
#endif
}

UINT64 ReadTimeStampCounter() {
#if defined(__x86_64__) || defined(__i386__)
    return __rdtsc();
#else
    return Nanoseconds(CLOCK_MONOTONIC_RAW);
#endif
}

void GetLocalTime(SYSTEMTIME* out) { BreakDown(QuerySystemTime100ns(), true, out); }

void GetSystemTime(SYSTEMTIME* out) { BreakDown(QuerySystemTime100ns(), false, out); }

bool FileTimeToLocalSystemTime(UINT64 fileTime, SYSTEMTIME* out) { return BreakDown(fileTime, true, out); }

bool FileTimeToSystemTime(UINT64 fileTime, SYSTEMTIME* out) { return BreakDown(fileTime, false, out); }

void Sleep(DWORD milliseconds) {
    // Split because tv_nsec must stay below one second: 1500 ms becomes 1 s and 500000000 ns.
    timespec ts{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
    // When a signal interrupts the sleep, nanosleep stores the time left in ts, so the next pass
    // sleeps only the remainder.
    while (nanosleep(&ts, &ts) != 0) {
    }
}

namespace {

constexpr INT64 kUnixEpochTicks = static_cast<INT64>(kFileTimeUnixEpochSeconds * kFileTimeTicksPerSecond);

// Splits a FILETIME into whole seconds since 1970 (floored) and the
// remaining ticks.
void SplitFileTime(UINT64 fileTime, INT64* seconds, INT64* ticks) {
    // Signed, so that times before 1970 come out negative instead of wrapping.
    const INT64 sinceUnix = static_cast<INT64>(fileTime) - kUnixEpochTicks;
    const INT64 perSecond = static_cast<INT64>(kFileTimeTicksPerSecond);
    *seconds = sinceUnix / perSecond;
    *ticks = sinceUnix % perSecond;
    // Division truncates toward zero: one tick before 1970 gives 0 seconds and -1 ticks, corrected
    // here to second -1 and 9999999 ticks.
    if (*ticks < 0) {
        *ticks += perSecond;
        --*seconds;
    }
}

}  // namespace

UINT64 FileTimeToLocalFileTime(UINT64 utcFileTime) {
    INT64 seconds = 0, ticks = 0;
    SplitFileTime(utcFileTime, &seconds, &ticks);
    const time_t t = static_cast<time_t>(seconds);
    std::tm tm{};
    if (localtime_r(&t, &tm) == nullptr) {
        return utcFileTime;
    }
    // tm_gmtoff is the offset in seconds east of UTC at that very instant, daylight saving
    // included; at UTC+2 this adds 7200 seconds of ticks.
    return static_cast<UINT64>(static_cast<INT64>(utcFileTime) + tm.tm_gmtoff * static_cast<INT64>(kFileTimeTicksPerSecond));
}

UINT64 LocalFileTimeToFileTime(UINT64 localFileTime) {
    INT64 seconds = 0, ticks = 0;
    SplitFileTime(localFileTime, &seconds, &ticks);
    const time_t wall = static_cast<time_t>(seconds);
    std::tm tm{};
    // gmtime_r applies no zone shift, so the fields keep the local wall time for mktime to
    // interpret.
    if (gmtime_r(&wall, &tm) == nullptr) {
        return localFileTime;
    }
    // gmtime_r left 0 here, which would declare standard time; -1 lets mktime work out daylight
    // saving for that date.
    tm.tm_isdst = -1;
    const time_t utc = mktime(&tm);
    // mktime yields whole seconds, so the ticks split off earlier are added back.
    return static_cast<UINT64>((static_cast<INT64>(utc) * static_cast<INT64>(kFileTimeTicksPerSecond)) + ticks +
                               kUnixEpochTicks);
}

UINT64 Clock::TickCount64() { return ::GetTickCount64(); }
UINT64 Clock::SystemTime100ns() { return QuerySystemTime100ns(); }
void Clock::LocalTime(SYSTEMTIME* out) { ::GetLocalTime(out); }
double Clock::Microseconds() {
    return static_cast<double>(QueryPerformanceCounter()) * 1000000.0 / static_cast<double>(QueryPerformanceFrequency());
}
DWORD Clock::WaitFor(Event& event, DWORD ms) { return event.Wait(ms); }
void Clock::Pause(DWORD ms) { ::Sleep(ms); }

Clock& Clock::Default() {
    // Initialization of a local static is thread-safe, so racing first callers get the same
    // object.
    static auto* sReal = new Clock();  // lives until the process ends
    return *sReal;
}
