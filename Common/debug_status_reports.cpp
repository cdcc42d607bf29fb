// The server and pool statistics texts of the time-stamp block, built from
// the installed figures (StatusCounterFigures, StatusRuntimeFigures) and this process's own /proc figures.
#include "Common/debug_status_reports.h"

#include "Common/debug_out.h"
#include "platform/system_info.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace {

// Counter ids of the performance counters the server statistics show.
constexpr DWORD kCounterUsersTotal = 101;
constexpr DWORD kCounterUsersIdle = 102;
constexpr DWORD kCounterUsersSleeping = 103;
constexpr DWORD kCounterUsersActive = 104;
constexpr DWORD kCounterAfpCommands = 105;
constexpr DWORD kCounterUsersWaitingForReconnect = 125;
constexpr DWORD kCounterNodeCacheHits = 301;
constexpr DWORD kCounterNodeCacheLookups = 302;

DWORD GlobalCounter(DWORD id) { return Installed<StatusCounterFigures>::Get().GlobalCounter(id); }

DWORD VolumeTotalCounter(DWORD id) { return Installed<StatusCounterFigures>::Get().VolumeTotalCounter(id); }

// Appends printf output, keeping the text within the log's message size.
void Append(std::string* text, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Cuts each piece to 1535 characters, but the whole text can grow beyond that until Cut trims it
// at the end of Build.
void Append(std::string* text, const char* format, ...) {
    char piece[kDebugMessageSize];
    std::va_list args;
    va_start(args, format);
    std::vsnprintf(piece, sizeof piece, format, args);
    va_end(args);
    *text += piece;
}

std::string Cut(std::string text) {
    // Leaves one byte for the NUL in a message buffer of kDebugMessageSize.
    if (text.size() > kDebugMessageSize - 1) {
        text.resize(kDebugMessageSize - 1);
    }
    return text;
}

// An interval of 0 means no usable time span, and the rate is then shown as 0. Otherwise 300 more
// in 60 seconds gives 5.000.
double PerSecond(UINT64 change, UINT64 seconds) {
    return seconds != 0 ? static_cast<double>(change) / static_cast<double>(seconds) : 0.0;
}

// Times are in units of 100 ns, so a difference of 25000000 gives 2 whole seconds. The result is 0
// for the first report, for a clock that went back and for less than a second, and PerSecond turns
// that into a rate of 0.
UINT64 WholeSecondsSince(bool hasPrevious, UINT64 previous, UINT64 now) {
    return hasPrevious && now > previous ? (now - previous) / 10000000ULL : 0;
}

void AppendBlockPoolLine(std::string* text, const char* label, StatusBlockPool pool) {
    StatusBlockPoolStatistics stats;
    if (!Installed<StatusRuntimeFigures>::Get().BlockPool(pool, &stats)) {
        // Clears whatever the failed call may have left, so the line is still printed, with zeros.
        stats = StatusBlockPoolStatistics{};
    }
    Append(text, "\t\t\t\t%s In = %u, Not in = %u, MisSized created = %u, MisSized outstanding = %u\n", label,
           stats.mIn, stats.mNotIn, stats.mMisSizedCreated, stats.mMisSizedOutstanding);
}

}  // namespace

// The base class stands in when no other source is installed: counters read as 0, so the reports
// can be built regardless.
DWORD StatusCounterFigures::GlobalCounter(DWORD) { return 0; }
DWORD StatusCounterFigures::VolumeTotalCounter(DWORD) { return 0; }

StatusCounterFigures& StatusCounterFigures::Default() {
    // Never deleted, so a report written while static objects are being destroyed can still use
    // it.
    static auto* sNone = new StatusCounterFigures();  // lives until the process ends
    return *sNone;
}

// False tells PoolStatisticsReport to print zeros for that figure, and a recorder that is off
// drops its lines from the report.
bool StatusRuntimeFigures::TimingWheel(StatusTimingWheelStatistics*) { return false; }
bool StatusRuntimeFigures::ThreadPool(StatusThreadPool, StatusThreadPoolStatistics*) { return false; }
bool StatusRuntimeFigures::BlockPool(StatusBlockPool, StatusBlockPoolStatistics*) { return false; }
bool StatusRuntimeFigures::CommandRecorderOn() { return false; }

StatusRuntimeFigures& StatusRuntimeFigures::Default() {
    static auto* sNone = new StatusRuntimeFigures();  // lives until the process ends
    return *sNone;
}

// Shows totals together with their change since the previous call, whose values are kept in the
// object. Each call replaces those values, so a second caller on the same object would shorten the
// interval the first one sees. The first call has no interval, and its rates are 0. The text ends
// without a newline.
std::string ServerStatisticsReport::Build(UINT64 now) {
    const UINT64 seconds = WholeSecondsSince(mHasPrevious, mPreviousTime, now);
    std::string text = "Quorvant Stats\n";

    // I/O: when the counters cannot be read the previous values stand.
    UINT64 io[6];
    ProcessIoCounters counters;
    if (GetProcessIoCounters(0, &counters)) {
        // Three operation counts come first and the three byte totals follow in the same order,
        // which is why the loop finds the bytes of a kind at kind + 3.
        const UINT64 read[6] = {counters.mReadOperationCount, counters.mWriteOperationCount,
                                counters.mOtherOperationCount, counters.mReadTransferCount,
                                counters.mWriteTransferCount, counters.mOtherTransferCount};
        std::copy(read, read + 6, io);
    } else {
        // Using the old values makes every change 0; zeros here would make the unsigned
        // subtractions below wrap to huge numbers.
        std::copy(mIo, mIo + 6, io);
    }
    const char* const ioLabels[3] = {"IO Reads -----", "IO Writes ----", "IO Other Ops -"};
    for (int kind = 0; kind < 3; ++kind) {
        const UINT64 count = io[kind];
        const UINT64 bytes = io[kind + 3];
        const UINT64 countChange = count - mIo[kind];
        const UINT64 bytesChange = bytes - mIo[kind + 3];
        Append(&text,
               "\t\t\t\t%s Count = %9llu (+%8llu) (%9.3f/sec), Bytes = %9llu (+%8llu) (%9.3f/sec)\n",
               ioLabels[kind], static_cast<unsigned long long>(count), static_cast<unsigned long long>(countChange),
               PerSecond(countChange, seconds), static_cast<unsigned long long>(bytes),
               static_cast<unsigned long long>(bytesChange), PerSecond(bytesChange, seconds));
    }
    // Saved only now, because the loop above still subtracts the old values.
    std::copy(io, io + 6, mIo);

    ProcessFigures figures;
    // The same fallback as for I/O: old times give a change of 0 ms.
    if (!GetProcessFigures(0, &figures)) {
        figures.mKernelTime = mKernelTime;
        figures.mUserTime = mUserTime;
    }
    const auto timeLine = [&](const char* label, UINT64 total, UINT64 previous) {
        // Process times are in 100 ns units, 10000 to the millisecond, so 25000000 prints as
        // 2500.000 ms.
        const double totalMs = static_cast<double>(total) / 10000.0;
        const double changeMs = static_cast<double>(total - previous) / 10000.0;
        // Share of the interval spent on the processor: 3000 ms within 60 seconds is 3000 * 100 /
        // 60000, or 5 percent.
        const double percent = seconds != 0 ? changeMs * 100.0 / (static_cast<double>(seconds) * 1000.0) : 0.0;
        Append(&text, "\t\t\t\t%s Total = %9.3f ms (+%9.3f ms) (%9.3f %%)\n", label, totalMs, changeMs, percent);
    };
    timeLine("Kernel Time --", figures.mKernelTime, mKernelTime);
    timeLine("User Time ----", figures.mUserTime, mUserTime);
    mKernelTime = figures.mKernelTime;
    mUserTime = figures.mUserTime;

    const DWORD commands = GlobalCounter(kCounterAfpCommands);
    // Unsigned subtraction gives the right change even when the 32-bit counter wraps: from
    // 4294967290 to 4 it is 10.
    const DWORD commandsChange = commands - mAfpCommands;
    Append(&text, "\t\t\t\tAFP Commands - Count = %u (+%u) (%9.3f/sec)\n", commands, commandsChange,
           PerSecond(commandsChange, seconds));
    mAfpCommands = commands;

    const DWORD lookups = VolumeTotalCounter(kCounterNodeCacheLookups);
    const DWORD hits = VolumeTotalCounter(kCounterNodeCacheHits);
    const DWORD lookupsChange = lookups - mNodeLookups;
    const DWORD hitsChange = hits - mNodeHits;
    // The rate covers this interval only, so 150 hits in 200 new lookups give 75 percent whatever
    // came before. Without new lookups it is 0, which avoids a division by zero.
    const double hitRate = lookupsChange != 0 ? static_cast<double>(hitsChange) * 100.0 / lookupsChange : 0.0;
    Append(&text, "\t\t\t\tNode Cache --- Lookups = %u (+%u), Hits = %u (+%u), Hit Rate = %9.3f %%\n", lookups,
           lookupsChange, hits, hitsChange, hitRate);
    mNodeLookups = lookups;
    mNodeHits = hits;

    // User counts are present values, so no previous ones are kept for them.
    Append(&text,
           "\t\t\t\tNumber Users - Total = %u, Active = %u, Idle = %u, Sleeping = %u, Waiting For Reconnect = %u",
           GlobalCounter(kCounterUsersTotal), GlobalCounter(kCounterUsersActive), GlobalCounter(kCounterUsersIdle),
           GlobalCounter(kCounterUsersSleeping), GlobalCounter(kCounterUsersWaitingForReconnect));

    mHasPrevious = true;
    // Moved on even after an interval too short for rates, in step with the totals saved above.
    mPreviousTime = now;
    return Cut(std::move(text));
}

// Works like ServerStatisticsReport::Build but keeps its own previous time and totals, so the two
// reports can be built at different moments without disturbing each other's rates.
std::string PoolStatisticsReport::Build(UINT64 now) {
    StatusRuntimeFigures& figures = Installed<StatusRuntimeFigures>::Get();
    const UINT64 seconds = WholeSecondsSince(mHasPrevious, mPreviousTime, now);
    std::string text = "Pool Stats\n";

    StatusTimingWheelStatistics wheel;
    if (!figures.TimingWheel(&wheel)) {
        wheel = StatusTimingWheelStatistics{};
    }
    Append(&text, "\t\t\t\tSecond Timing Wheel -- Primed = %u, Unprimed = %u, Processed = %llu (%9.3f/sec)\n",
           wheel.mPrimed, wheel.mUnprimed, static_cast<unsigned long long>(wheel.mProcessed),
           PerSecond(wheel.mProcessed - mWheelProcessed, seconds));
    // Replaced after the line is printed, since the rate needs the old total.
    mWheelProcessed = wheel.mProcessed;

    AppendBlockPoolLine(&text, "DSI Request Pool -----", eStatusBlockPool_DSIRequest);
    AppendBlockPoolLine(&text, "IO Buffer Pool -------", eStatusBlockPool_IOBuffer);

    // The labels are indexed by the enum value, so they must follow its order; a new pool without
    // a label would pass a null pointer to %s.
    const char* const poolLabels[eStatusThreadPool_Count] = {"Thread Pool ----------", "Print Thread Pool ----"};
    for (int pool = 0; pool < eStatusThreadPool_Count; ++pool) {
        StatusThreadPoolStatistics stats;
        if (!figures.ThreadPool(static_cast<StatusThreadPool>(pool), &stats)) {
            stats = StatusThreadPoolStatistics{};
        }
        Append(&text,
               "\t\t\t\t%s Total = %u, Working = %u, Quiet = %u, Stalled = %u, Total tasks = %llu (%9.3f/sec)\n",
               poolLabels[pool], stats.mTotal, stats.mWorking, stats.mQuiet, stats.mStalled,
               static_cast<unsigned long long>(stats.mTotalTasks), PerSecond(stats.mTotalTasks - mPoolTasks[pool], seconds));
        mPoolTasks[pool] = stats.mTotalTasks;
    }

    // The recorder's pools come last, so they are the first to go if Cut has to shorten the text.
    if (figures.CommandRecorderOn()) {
        AppendBlockPoolLine(&text, "AsyncBuffer Pool ----------", eStatusBlockPool_RecorderAsyncBuffer);
        AppendBlockPoolLine(&text, "AFP Command Pool ----", eStatusBlockPool_RecorderAFPCommand);
        AppendBlockPoolLine(&text, "LoginExt Pool ----------", eStatusBlockPool_RecorderLoginExt);
        AppendBlockPoolLine(&text, "OpenFork Pool ----", eStatusBlockPool_RecorderOpenFork);
        AppendBlockPoolLine(&text, "ReadWriteExt Pool ----", eStatusBlockPool_RecorderReadWriteExt);
    }

    mHasPrevious = true;
    mPreviousTime = now;
    return Cut(std::move(text));
}
