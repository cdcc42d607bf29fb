// State shared by the parts of the log core (line writer, files, fast
// buffer, clocks, time stamp). Everything here is guarded by the log lock
// unless its comment says otherwise. Not for use outside the log core.
#pragma once

#include "platform/seam.h"
#include "Common/debug_log.h"

#include <atomic>
#include <cstdio>
#include <string>

struct DebugLogState {
    std::FILE* mStream = nullptr;
    std::string mPath;          // the open log's path
    std::string mFolder;        // the log's folder, with a trailing '/'
    std::string mStartupFolder; // GetStartupLogFolder
    bool mClosing = false;
    bool mSpooling = false;

    // Read by fast-buffer writers, which hold only the fast-buffer lock.
    std::atomic<DWORD> mTickBase{0};
    std::atomic<bool> mPreviousMessageHadNewline{true};

    // DebugOut's own timing statistics.
    DWORD mDebugOutCount = 0;
    double mDebugOutTotalMs = 0;
    double mDebugOutMaxMs = 0;

    // The operator's copy request is honoured at most once a second and
    // then not again for a minute.
    DWORD mLastCopyRequestCheck = 0;
    DWORD mCopyRequestsIgnoredUntil = 0;

    WString mServiceName = u"Quorvant";
    bool mSeveralServicesMode = false;
};

DebugLogState& LogState();

// Clock state; read without the log lock.
struct DebugClockState {
    std::atomic<bool> mUseAsmClock{false};
    double mCpuPerformanceFrequency = 0;
    UINT64 mNtTimeBase = 0;
    double mAsmFrequency = 0;
    UINT64 mAsmBase = 0;
    std::atomic<double> mClockCalls{0};
    double mClockCallCost = 0;
};

DebugClockState& ClockState();

// Sets up the clock bases (DebugLog constructor).
void InitializeDebugClocks();
// Starts the thread that measures the time-stamp counter.
void StartClockCalibrationThread();

// Writes text straight to the stream (under the log lock).
void WriteToDebugLogStream(const char* text, std::size_t length);

// Applies the size limit before a line of `lineLength` bytes; true when the
// log wrapped or was spooled.
bool ApplyDebugLogSizeLimit(std::size_t lineLength);

// The service-named dated part of log names.
std::string NarrowServiceName();

// The log's tick count and local time: those of the installed clock
// (platform/clock.h), which a test may freeze to check time stamps exactly.
DWORD DebugLogTickCount();

// The log file's stream opens (Installed<DebugLogFileOpener>,
// platform/seam.h), so that tests can make an open fail and watch the log
// recover. The default is fopen.
class DebugLogFileOpener {
public:
    virtual ~DebugLogFileOpener() = default;
    virtual std::FILE* Open(const char* path, const char* mode);
    static DebugLogFileOpener& Default();
};
std::FILE* OpenDebugLogStream(const std::string& path, const char* mode);

// Stops and joins the calibration thread (closing the log).
void StopClockCalibrationThread();

// The time-stamp counter's frequency from one measurement: the performance
// counter's own frequency when the two differences agree within 0.1 %.
double ComputeAsmFrequency(double performanceTicks, double timeStampTicks, double performanceFrequency);

// Replaces the log stream (closing the old one when `closeOld`). Takes the
// fast-buffer lock for the moment of the change, so that a fast-buffer
// flush never writes to a stream that is being closed. Caller holds the
// log lock. Returns the result of closing the old stream (0 when none).
int ReplaceDebugLogStream(std::FILE* stream, bool closeOld = true);

// The local time used in log texts and dated file names; a test may freeze
// it to check names exactly.
void DebugLogLocalTime(SYSTEMTIME* out);
