// The log's microsecond clock and its calibration.
//
// Time stamps start on the NT system time. About a second after the
// service log opens, a calibration thread measures the time-stamp counter
// against the performance counter and switches the clock to the counter,
// which is cheaper to read. It never switches back.
#include "Common/nt_thread_queries.h"
#include "Common/debug_log_state.h"
#include "Common/thread_settings.h"
#include "platform/clock.h"
#include "platform/process_capabilities.h"
#include "platform/sync.h"
#include "platform/thread.h"

#include <cmath>
#include <memory>

DebugClockState& ClockState() {
    static DebugClockState sState;
    return sState;
}

namespace {

// The calibration thread, kept so that closing the log can stop and join it.
struct Calibration {
    std::unique_ptr<ThreadHandle> mThread;
    std::unique_ptr<Event> mStop;
};

// Never destroyed: the log that stops the thread may itself be destroyed
// at process exit after this object would have been.
Calibration& CurrentCalibration() {
    static Calibration* sCalibration = new Calibration();
    return *sCalibration;
}

constexpr int kTimingLoopCount = 50000;

// Times kTimingLoopCount calls of `call`; returns the total in milliseconds,
// less the cost (microseconds) of the clock read that ends the measurement.
template <typename Call>
double TimeCalls(Call call, double clockCallCost) {
    const INT64 frequency = QueryPerformanceFrequency();
    const INT64 start = QueryPerformanceCounter();
    for (int i = 0; i < kTimingLoopCount; ++i) {
        call();
    }
    const double totalMs =
        static_cast<double>(QueryPerformanceCounter() - start) * 1000.0 / static_cast<double>(frequency);
    const double corrected = totalMs - clockCallCost / 1000.0;
    return corrected > 0 ? corrected : 0;
}

void LogClockCosts() {
    DebugClockState& clocks = ClockState();
    const auto average = [](double totalMs) { return totalMs * 1000.0 / kTimingLoopCount; };
    // What one read of the performance counter costs is taken off every
    // other figure.
    const double readCost = average(TimeCalls([] { (void)QueryPerformanceCounter(); }, 0));
    const double current = TimeCalls([] { (void)DebugLog::Microseconds(); }, readCost);
    const double nt = TimeCalls([] { (void)DebugLog::NTQueryMicroseconds(); }, readCost);
    const double asmClock = TimeCalls([] { (void)DebugLog::AsmMicroseconds(); }, readCost);
    const double tick = TimeCalls([] { (void)GetTickCount(); }, readCost);
    const double fileTime = TimeCalls([] { (void)GetSystemTimeAsUInt64(); }, readCost);
    if (clocks.mClockCallCost == 0) {
        clocks.mClockCallCost = average(asmClock);
    }
    DoDebugOutFromWithinDebugOut(
        __FILE__, __LINE__,
        "TIMING: CPU performance frequency = %f beats/sec.\nTIMING: ASM performance frequency = %f beats/sec.\n"
        "%d DebugLog::Microseconds()           calls took %6.3f ms, average = %5.3f microseconds\n"
        "%d DebugLog::NTQueryMicroseconds()    calls took %6.3f ms, average = %5.3f microseconds\n"
        "%d DebugLog::AsmMicroseconds()        calls took %6.3f ms, average = %5.3f microseconds\n"
        "%d pure native GetTickCount()         calls took %6.3f ms, average = %.3f microseconds\n"
        "%d GetSystemTimeAsFileTime()          calls took %6.3f ms, average = %.3f microseconds\n",
        clocks.mCpuPerformanceFrequency, clocks.mAsmFrequency, kTimingLoopCount, current, average(current),
        kTimingLoopCount, nt, average(nt), kTimingLoopCount, asmClock, average(asmClock), kTimingLoopCount, tick,
        average(tick), kTimingLoopCount, fileTime, average(fileTime));

    const double priority = TimeCalls([] { LONG p; NTQueryInformationThreadPriority(&p); }, readCost);
    const double times = TimeCalls([] { double u, k; NTQueryInformationThreadTimes(&u, &k); }, readCost);
    DoDebugOutFromWithinDebugOut(
        __FILE__, __LINE__,
        "%d NTQueryInformationThreadPriority()  calls took %6.3f ms, average = %5.3f microseconds\n"
        "%d NTQueryInformationThreadTimes()     calls took %6.3f ms, average = %5.3f microseconds\n",
        kTimingLoopCount, priority, average(priority), kTimingLoopCount, times, average(times));
}

void CalibrationThread(Event* stop) {
    // This thread may start before the service gives up what it does not
    // use, and it needs nothing.
    DropThreadCapabilities();
    DebugClockState& clocks = ClockState();
    const UINT64 tscStart = ReadSerializedTimeStampCounter();
    const INT64 perfStart = QueryPerformanceCounter();
    if (stop->Wait(1000) == WAIT_OBJECT_0) {
        return;  // the log is closing
    }
    const UINT64 tscEnd = ReadSerializedTimeStampCounter();
    const INT64 perfEnd = QueryPerformanceCounter();

    const double asmFrequency = ComputeAsmFrequency(static_cast<double>(perfEnd - perfStart),
                                                    static_cast<double>(tscEnd - tscStart),
                                                    clocks.mCpuPerformanceFrequency);
    if (!(asmFrequency > 0) || !std::isfinite(asmFrequency)) {
        DoDebugOutFromWithinDebugOut(__FILE__, __LINE__,
                                     "AsmMicrosecond frequency computation threw an exception, will use "
                                     "NtQueryMicrosecond timing");
        return;
    }
    EnterCriticalSection(&GetDebugLogLock());
    clocks.mAsmFrequency = asmFrequency;
    clocks.mAsmBase = tscStart;
    clocks.mUseAsmClock.store(true, std::memory_order_release);
    DoDebugOutFromWithinDebugOut(__FILE__, __LINE__,
                                 "AsmMicrosecond frequency computation complete, switching to AsmMicroseconds");
    LeaveCriticalSection(&GetDebugLogLock());

    if (gDebugLogSettings.mCompareMicrosecondsToTickCount.load() != 0 && !stop->IsSet()) {
        LogClockCosts();
    }
}

}  // namespace

double ComputeAsmFrequency(double performanceTicks, double timeStampTicks, double performanceFrequency) {
    if (performanceTicks <= 0 || timeStampTicks <= 0) {
        return 0;
    }
    const double larger = performanceTicks > timeStampTicks ? performanceTicks : timeStampTicks;
    if (std::fabs(performanceTicks - timeStampTicks) / larger < 0.001) {
        return performanceFrequency;  // both count the same clock
    }
    return timeStampTicks * performanceFrequency / performanceTicks;
}

void InitializeDebugClocks() {
    DebugClockState& clocks = ClockState();
    clocks.mCpuPerformanceFrequency = static_cast<double>(QueryPerformanceFrequency());
    (void)QueryPerformanceCounter();
    NTQuerySystemTime(&clocks.mNtTimeBase);
    clocks.mUseAsmClock.store(false);
}

void StartClockCalibrationThread() {
    Calibration& calibration = CurrentCalibration();
    StopClockCalibrationThread();
    calibration.mStop = std::make_unique<Event>(eEventReset_Manual);
    Event* stop = calibration.mStop.get();
    calibration.mThread = StartThread([stop] { CalibrationThread(stop); }, GetThreadStackSize());
    const ThreadHandle* QueryAsmPerformanceFrequencyThreadHandle = calibration.mThread.get();
    ASSERT_LOG(QueryAsmPerformanceFrequencyThreadHandle != 0);
}

void StopClockCalibrationThread() {
    Calibration& calibration = CurrentCalibration();
    if (calibration.mThread) {
        calibration.mStop->Set();
        calibration.mThread->Join();
        calibration.mThread.reset();
    }
    calibration.mStop.reset();
}

double DebugLog::NTQueryMicroseconds() {
    DebugClockState& clocks = ClockState();
    clocks.mClockCalls.store(clocks.mClockCalls.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    UINT64 now = 0;
    NTQuerySystemTime(&now);
    return (static_cast<double>(now) - static_cast<double>(clocks.mNtTimeBase)) / 10.0;
}

double DebugLog::AsmMicroseconds() {
    DebugClockState& clocks = ClockState();
    clocks.mClockCalls.store(clocks.mClockCalls.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    if (clocks.mAsmFrequency <= 0) {
        return 0;
    }
    const UINT64 now = ReadTimeStampCounter();
    return static_cast<double>(now - clocks.mAsmBase) * 1000000.0 / clocks.mAsmFrequency;
}

double DebugLog::Microseconds() {
    if (Installed<Clock>::IsInstalled()) {
        return Installed<Clock>::Get().Microseconds();  // a test's clock
    }
    return ClockState().mUseAsmClock.load(std::memory_order_acquire) ? AsmMicroseconds() : NTQueryMicroseconds();
}

DWORD DebugLogTickCount() {
    if (Installed<Clock>::IsInstalled()) {
        return static_cast<DWORD>(Installed<Clock>::Get().TickCount64());  // a test's clock
    }
    return GetTickCount();
}
