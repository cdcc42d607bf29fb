// The server and pool statistics of the debug log's time-stamp block.
//
// The log core knows none of the subsystems it reports on. Each source of
// figures registers a plain function here when it exists (the performance
// counters, the timing wheel, the thread pools, the block pools, the
// command recorder); a source that is not registered, or that answers
// false, is shown as zeros. Sources are called under the log lock, so they
// must not log or take a lock that is held while logging.
//
// Texts (each cut to 1535 bytes):
//   "Quorvant Stats\n" + I/O, kernel and user time, AFP commands, node cache
//   and user lines; changes and rates since the previous report, over the
//   whole seconds between the two (rates 0 on the first report).
//   "Pool Stats\n" + timing wheel, DSI request and I/O buffer pools, file
//   and print thread pools, and, while the command recorder is on, its
//   five record pools.
#pragma once

#include "platform/seam.h"
#include "platform/win_types.h"

#include <string>

struct StatusTimingWheelStatistics {
    DWORD mPrimed = 0;
    DWORD mUnprimed = 0;
    UINT64 mProcessed = 0;
};

struct StatusThreadPoolStatistics {
    DWORD mTotal = 0;
    DWORD mWorking = 0;
    DWORD mQuiet = 0;
    DWORD mStalled = 0;
    UINT64 mTotalTasks = 0;
};

struct StatusBlockPoolStatistics {
    DWORD mIn = 0;
    DWORD mNotIn = 0;
    DWORD mMisSizedCreated = 0;
    DWORD mMisSizedOutstanding = 0;
};

enum StatusThreadPool { eStatusThreadPool_File, eStatusThreadPool_Print, eStatusThreadPool_Count };

enum StatusBlockPool {
    eStatusBlockPool_DSIRequest,
    eStatusBlockPool_IOBuffer,
    // The command recorder's pools: 65544-byte buffers, and records of 64
    // (AFP command), 328 (login extension), 592 (open fork) and 80 bytes
    // (read/write extension).
    eStatusBlockPool_RecorderAsyncBuffer,
    eStatusBlockPool_RecorderAFPCommand,
    eStatusBlockPool_RecorderLoginExt,
    eStatusBlockPool_RecorderOpenFork,
    eStatusBlockPool_RecorderReadWriteExt,
    eStatusBlockPool_Count
};

// The figures the reports read, each from the subsystem that owns them;
// the defaults answer "none" (zeros). Installed with StInstalled
// (platform/seam.h): the counters by the performance manager while its
// counters run, the rest by the service's wiring. Any thread, any time.
class StatusCounterFigures {
public:
    virtual ~StatusCounterFigures() = default;
    // A performance counter by its id (global counters 101-126; volume
    // totals 301, 302); 0 when there is none.
    virtual DWORD GlobalCounter(DWORD counterId);
    virtual DWORD VolumeTotalCounter(DWORD counterId);
    static StatusCounterFigures& Default();
};

class StatusRuntimeFigures {
public:
    virtual ~StatusRuntimeFigures() = default;
    // Each false when the object is not there (its line shows zeros).
    virtual bool TimingWheel(StatusTimingWheelStatistics* out);
    virtual bool ThreadPool(StatusThreadPool pool, StatusThreadPoolStatistics* out);
    virtual bool BlockPool(StatusBlockPool pool, StatusBlockPoolStatistics* out);
    // Whether the command recorder is on (its pool lines are shown).
    virtual bool CommandRecorderOn();
    static StatusRuntimeFigures& Default();
};

// The server statistics with the figures of the previous report.
class ServerStatisticsReport {
public:
    // `now` is the wall-clock time (FILETIME units) of this report.
    std::string Build(UINT64 now);

private:
    bool mHasPrevious = false;
    UINT64 mPreviousTime = 0;
    UINT64 mIo[6] = {};  // read, write, other operations; read, write, other bytes
    UINT64 mKernelTime = 0;
    UINT64 mUserTime = 0;
    DWORD mAfpCommands = 0;
    DWORD mNodeLookups = 0;
    DWORD mNodeHits = 0;
};

class PoolStatisticsReport {
public:
    std::string Build(UINT64 now);

private:
    bool mHasPrevious = false;
    UINT64 mPreviousTime = 0;
    UINT64 mWheelProcessed = 0;
    UINT64 mPoolTasks[eStatusThreadPool_Count] = {};
};
