// The settings the core runtime reads, as process-wide variables holding
// their defaults until the server's settings reader assigns them, and the
// hooks through which the runtime reaches subsystems built on top of it
// (performance counters, the AFP session slot, the program version, the
// registry). Every hook has a harmless default.
#pragma once

#include "platform/seam.h"
#include "platform/win_types.h"

#include <atomic>
#include <cstddef>

// The defaults are those of Common/setting_defaults.h where the service
// object reads the same setting, else runtime_settings.cpp's own.

// Thread pools. Stack sizes are in KB (0: the system default).
extern std::atomic<DWORD> gThreadPoolDefaultStackSize;
extern std::atomic<DWORD> gThreadPoolInitialNumberThreads;
extern std::atomic<DWORD> gThreadPoolMaxNumberThreads;
extern std::atomic<DWORD> gPrintThreadPoolDefaultStackSize;
extern std::atomic<DWORD> gPrintThreadPoolInitialNumberThreads;
extern std::atomic<DWORD> gPrintThreadPoolMaxNumberThreads;
// Seconds between the file pool's alternating grow and shrink by 10
// workers; 0 = never.
extern std::atomic<DWORD> gServerThreadPoolAdjustmentFrequency;

// Listening sockets. IPv6Strict is 10, 20 or 30.
extern std::atomic<bool> gIPv6Enabled;
extern std::atomic<DWORD> gIPv6Strict;

// Blocking socket reads: the longest wait for data (milliseconds), and the
// limits of the line readers (HTTP, LPR): longest line in bytes, most header
// lines of one request.
extern std::atomic<DWORD> gSocketReadTimeoutMs;
extern std::atomic<DWORD> gSocketMaxLineLength;
extern std::atomic<DWORD> gSocketMaxHeaderLines;

inline bool GetIPv6Enabled() { return gIPv6Enabled.load(); }
inline DWORD GetIPv6Strict() { return gIPv6Strict.load(); }
inline DWORD GetServerThreadPoolAdjustmentFrequency() { return gServerThreadPoolAdjustmentFrequency.load(); }

// What the runtime asks of the service above it: the service's wiring
// installs its answers (Installed<RuntimeHooks>, platform/seam.h) before
// the threads that ask run. The defaults stand for a process without the
// counters, the AFP server and the print settings.
class RuntimeHooks {
public:
    virtual ~RuntimeHooks() = default;
    // The file pool's thread counts, published once a lifeguard period.
    virtual void PublishFileThreadPoolStatistics(DWORD total, DWORD working, DWORD quiet, DWORD stalled);
    // The number of sleeping AFP sessions (counter "Users (Sleeping)").
    virtual DWORD GetSleepingUsers();
    // Adds received print-job bytes to the counter "Bytes Printed/sec".
    virtual void AddBytesPrinted(UINT64 bytes);
    // Clears the calling thread's current AFP session.
    virtual void ClearAfpSessionForThread(const char* file, LONG line);
    // The program's file version text, always NUL-terminated within `size`;
    // empty when it cannot be read.
    virtual void GetProgramFileVersion(char* buffer, std::size_t size);
    // Reads the DWORD ReceiveToFileMappingSize from the print
    // non-refreshable key; false when the key or value is missing.
    virtual bool ReadReceiveToFileMappingSize(DWORD* value);

    static RuntimeHooks& Default();
};
// Puts every setting above back to its default (tests, a fresh settings read).
void ResetRuntimeSettingsToDefaults();
