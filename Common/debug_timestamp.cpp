// The periodic "TIME:" block of the debug log.
#include "Common/debug_timestamp.h"

#include "Common/PDHManager.h"
#include "Common/debug_status_reports.h"
#include "Common/debug_log_state.h"
#include "platform/clock.h"
#include "platform/system_info.h"

#include <cstdio>
#include <cstring>

namespace {

// Writes a block of CPU, memory, process and pool figures into the debug log once the configured
// interval has passed. The first due call only takes a CPU sample; later ones write, comparing
// with that sample and with the latest one. This state is reached through Stamp() and guarded by
// the log lock, which the caller of WriteDebugLogTimestampIfDue must hold. IsDebugLogTimestampDue
// takes the lock itself and gives only a hint, since the writer tests again.
struct TimestampState {
    DWORD mLastStampTick = 0;  // 0 until the first stamp
    bool mCpuSampleAvailable = false;
    ProcessorTimes mFirst;
    ProcessorTimes mPrevious;
    ServerStatisticsReport mServerStatistics;
    PoolStatisticsReport mPoolStatistics;
    // Set while a block is written: a line logged from inside it (an
    // assertion of the counter line) must not start another block.
    bool mWriting = false;
};

TimestampState& Stamp() {
    static TimestampState sState;
    return sState;
}

// Percent of `part` in `total`, rounded half up in integer arithmetic.
int Percent(UINT64 part, UINT64 total) { return static_cast<int>((part * 1000 / total + 5) / 10); }

void WriteText(const char* text) { WriteToDebugLogStream(text, std::strlen(text)); }

void WriteBracketed(const std::string& text) {
    if (text.empty()) {
        return;
    }
    const std::string line = "\t\t\t[ " + text + " ]\n";
    WriteToDebugLogStream(line.c_str(), line.size());
}

void WriteCpuUsage() {
    TimestampState& stamp = Stamp();
    ProcessorTimes now;
    if (!stamp.mCpuSampleAvailable || !GetProcessorTimes(&now)) {
        return;
    }
    int averageKernel = 0, averageUser = 0, currentKernel = 0, currentUser = 0;
    const UINT64 total = (now.mIdle + now.mKernel + now.mUser) -
                         (stamp.mFirst.mIdle + stamp.mFirst.mKernel + stamp.mFirst.mUser);
    // The sums are unsigned: if the new one is below the first, say 900 against 1000, the
    // difference wraps to a huge value above 900 and is caught here. Zero must be caught too, as
    // Percent divides by it.
    if (total == 0 || total > (now.mIdle + now.mKernel + now.mUser)) {
        WriteText("\t[ ERROR: totalTime is ZERO ]\n");
    } else {
        averageKernel = Percent(now.mKernel - stamp.mFirst.mKernel, total);
        averageUser = Percent(now.mUser - stamp.mFirst.mUser, total);
    }
    const UINT64 current = (now.mIdle + now.mKernel + now.mUser) -
                           (stamp.mPrevious.mIdle + stamp.mPrevious.mKernel + stamp.mPrevious.mUser);
    if (current == 0 || current > (now.mIdle + now.mKernel + now.mUser)) {
        WriteText("\t[ ERROR: totalCurTime is ZERO ]\n");
    } else {
        currentKernel = Percent(now.mKernel - stamp.mPrevious.mKernel, current);
        currentUser = Percent(now.mUser - stamp.mPrevious.mUser, current);
    }
    stamp.mPrevious = now;
    char line[128];
    std::snprintf(line, sizeof line, "\t[ CPU usage: average %d %% current %d %% ]\n", averageKernel + averageUser,
                  currentKernel + currentUser);
    WriteText(line);
}

bool IsDue(DWORD tickNow) {
    const TimestampState& stamp = Stamp();
    // While closing, the interval is not asked, even if it is 0: a block is due as long as a first
    // sample was taken.
    if (LogState().mClosing) {
        return stamp.mLastStampTick != 0;
    }
    const DWORD interval = gDebugLogSettings.mDebugLogTimestamp.load();
    if (interval == 0) {
        return false;
    }
    // A tick below the last one means the counter started over, and counts as due. The comparison
    // is strict: with an interval of 10, 10000 ms are not enough and 10001 are.
    return tickNow < stamp.mLastStampTick || tickNow - stamp.mLastStampTick > interval * 1000;
}

}  // namespace

bool IsDebugLogTimestampDue(DWORD* waitMs) {
    EnterCriticalSection(&GetDebugLogLock());
    const bool closing = LogState().mClosing;
    const DWORD interval = gDebugLogSettings.mDebugLogTimestamp.load();
    const DWORD last = Stamp().mLastStampTick;
    LeaveCriticalSection(&GetDebugLogLock());
    if (closing) {
        return true;
    }
    // The extra 16 ms carry the wait past the strict comparison below: an interval of 10 gives
    // 10016, which is above 10000.
    if (waitMs != nullptr) {
        *waitMs = interval == 0 ? 16 : interval * 1000 + 16;
    }
    const DWORD now = DebugLogTickCount();
    return interval != 0 && (now < last || now - last > interval * 1000);
}

void WriteDebugLogTimestampIfDue(DWORD tickNow) {
    TimestampState& stamp = Stamp();
    if (stamp.mWriting || !IsDue(tickNow)) {
        return;
    }
    if (stamp.mLastStampTick == 0) {
        // The first due stamp only takes the first sample.
        stamp.mLastStampTick = tickNow != 0 ? tickNow : 1;
        // If this sample fails, the CPU line is left out until the state is reset, since no later
        // stamp retries it. Otherwise the copy in mPrevious makes average and current agree in the
        // first block written.
        stamp.mCpuSampleAvailable = GetProcessorTimes(&stamp.mFirst);
        stamp.mPrevious = stamp.mFirst;
        return;
    }
    stamp.mWriting = true;
    // Tick 0 is stored as 1, because 0 stands for no stamp yet.
    stamp.mLastStampTick = tickNow != 0 ? tickNow : 1;
    SYSTEMTIME t;
    DebugLogLocalTime(&t);
    char line[96];
    std::snprintf(line, sizeof line, "TIME: %u/%u/%u %02u:%02u:%02u.%03u", t.wMonth, t.wDay, t.wYear, t.wHour,
                  t.wMinute, t.wSecond, t.wMilliseconds);
    WriteText(line);
    WriteCpuUsage();
    WriteBracketed(BuildMemoryReport());
    WriteProcessCounters();
    const UINT64 now = GetSystemTimeAsUInt64();
    DebugStatusTexts& texts = Installed<DebugStatusTexts>::Get();
    std::string text;
    if (!LogState().mClosing) {
        WriteBracketed(texts.ServerStatistics(&text) ? text : stamp.mServerStatistics.Build(now));
    }
    // The variable text is not cleared after the server line, so a PoolStatistics that answers
    // true must assign it, even to leave the line out.
    WriteBracketed(texts.PoolStatistics(&text) ? text : stamp.mPoolStatistics.Build(now));
    stamp.mWriting = false;
}

bool DebugStatusTexts::ServerStatistics(std::string*) { return false; }
bool DebugStatusTexts::PoolStatistics(std::string*) { return false; }

DebugStatusTexts& DebugStatusTexts::Default() {
    static auto* sDefault = new DebugStatusTexts();  // lives until the process ends
    return *sDefault;
}

void ResetDebugLogTimestampState() {
    EnterCriticalSection(&GetDebugLogLock());
    Stamp() = TimestampState{};
    LeaveCriticalSection(&GetDebugLogLock());
}
