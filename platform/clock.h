// Clocks the server measures with: tick counts, FILETIME wall-clock time,
// the performance counter and the processor's time-stamp counter, and the
// calendar breakdown of a time in local or universal time.
//
// None of these fail. Tick counts are milliseconds since boot; the 32-bit
// form wraps after 49.7 days exactly as GetTickCount does.
#pragma once

#include "platform/seam.h"
#include "platform/sync.h"
#include "platform/win_types.h"

DWORD GetTickCount();
UINT64 GetTickCount64();

// Wall-clock time as a FILETIME (100 ns since 1601, UTC).
void GetSystemTimeAsFileTime(FILETIME* out);
UINT64 GetSystemTimeAsUInt64();

// The system time in 100 ns units, as the NT native call returns it.
UINT64 QuerySystemTime100ns();

// A monotonic high-resolution counter and its frequency in counts per second.
INT64 QueryPerformanceCounter();
INT64 QueryPerformanceFrequency();

// The processor's time-stamp counter, read after a serialising instruction
// so that earlier instructions have finished. On processors without one it
// counts nanoseconds of a raw monotonic clock.
UINT64 ReadSerializedTimeStampCounter();
// The same without the serialising instruction: cheap (a serialising
// instruction traps to the hypervisor in a virtual machine), for reading
// the clock rather than calibrating it.
UINT64 ReadTimeStampCounter();

// Calendar breakdowns. `GetLocalTime` honours TZ like the C library does.
void GetLocalTime(SYSTEMTIME* out);
void GetSystemTime(SYSTEMTIME* out);
bool FileTimeToLocalSystemTime(UINT64 fileTime, SYSTEMTIME* out);
bool FileTimeToSystemTime(UINT64 fileTime, SYSTEMTIME* out);

// Local wall-clock time of a UTC FILETIME and back, by the time-zone rules
// in force at that instant (TZ as the C library reads it). A local time that
// falls into a daylight-saving gap or repeat resolves as mktime resolves it.
UINT64 FileTimeToLocalFileTime(UINT64 utcFileTime);
UINT64 LocalFileTimeToFileTime(UINT64 localFileTime);

// Seconds between 1601-01-01 and 1970-01-01.
constexpr UINT64 kFileTimeUnixEpochSeconds = 11644473600ULL;
constexpr UINT64 kFileTimeTicksPerSecond = 10000000ULL;

inline UINT64 UnixMicrosecondsToFileTime(INT64 unixMicroseconds) {
    return static_cast<UINT64>(unixMicroseconds * 10 + static_cast<INT64>(kFileTimeUnixEpochSeconds * kFileTimeTicksPerSecond));
}

void Sleep(DWORD milliseconds);

// The clock that the server's timers, time-outs, retry pauses and log time
// stamps follow (Installed<Clock>, platform/seam.h): by default the real
// clocks above; tests install a manual one so that time moves when the test
// says (tests/support/ManualClock.h).
class Clock {
public:
    virtual ~Clock() = default;
    // Milliseconds since boot (GetTickCount64).
    virtual UINT64 TickCount64();
    // The system time as a FILETIME (100 ns since 1601, UTC).
    virtual UINT64 SystemTime100ns();
    // The local calendar time now.
    virtual void LocalTime(SYSTEMTIME* out);
    // Microseconds of a monotonic high-resolution clock.
    virtual double Microseconds();
    // Waits until `event` is set or `ms` of this clock have passed:
    // WAIT_OBJECT_0 or WAIT_TIMEOUT.
    virtual DWORD WaitFor(Event& event, DWORD ms);
    // Code that sets an event a WaitFor may be waiting on calls this too: a
    // manual clock cannot see the event being set by itself.
    virtual void WakeWaiters() {}
    // Pauses for `ms` of this clock.
    virtual void Pause(DWORD ms);

    static Clock& Default();
};
