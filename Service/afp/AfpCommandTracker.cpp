// Counting AFP command times and writing their periodic summary.
#include "Service/afp/AfpCommandTracker.h"

#include "Common/StCriticalSection.h"
#include "Common/debug_fast_buffer.h"
#include "Common/debug_log.h"
#include "Common/debug_out.h"
#include "Common/log_entry_points.h"
#include "Service/afp/afp_command_names.h"
#include "Service/foundation/base/server_settings.h"
#include "platform/clock.h"
#include "platform/thread.h"

namespace {

// Keeps running totals of AFP command times per command code and writes them to the debug log from
// time to time. A finished command passes through CommandCompletedAt, which updates its entry and
// the overall counts and logs the command by itself if it was slow. The same call then decides
// whether a summary is due, so summaries are driven by completed commands and an idle server
// writes none. WriteSummary prints the totals since the start, then the differences from the
// snapshot kept by an earlier summary. It relies on its caller holding the tracker's lock.
constexpr UINT64 k100nsPerMs = 10000;
// Separate from the bucket limits below. The log texts print the matching 10 seconds as a literal
// argument, so both have to change together.
constexpr DWORD kSlowCommandMs = 10000;

}  // namespace

AfpCommandTracker& GetAfpCommandTracker() {
    // Allocated once and never deleted, so threads that still finish commands while the process
    // exits find it intact.
    static AfpCommandTracker* sTracker = new AfpCommandTracker();
    return *sTracker;
}

AfpCommandTracker::AfpCommandTracker() { ResetForTesting(); }

// Takes no lock, so no other thread may be counting commands meanwhile.
void AfpCommandTracker::ResetForTesting() {
    for (DWORD i = 0; i < sNumAfpCommands; ++i) {
        mCurrent[i] = Entry();
        mSnapshot[i] = Entry();
    }
    mOver10SecondsCount = 0;
    mTotalCount = 0;
    mLongestMs = 0;
    mLastTimeLogged = 0;
}

AfpCommandTracker::Entry AfpCommandTracker::GetEntry(DWORD command) const {
    return command < sNumAfpCommands ? mCurrent[command] : Entry();
}

void AfpCommandTracker::CommandCompleted(WORD command, UINT64 startTime, DWORD sessionID) {
    CommandCompletedAt(command, startTime, Installed<Clock>::Get().SystemTime100ns(), sessionID);
}

void AfpCommandTracker::CommandCompletedAt(WORD theCommand, UINT64 startTime, UINT64 now, DWORD sessionID) {
    // The code indexes a fixed array and a WORD can exceed it: 300, say, is dropped here before
    // anything is counted.
    if (theCommand >= AfpCommandTracker::sNumAfpCommands) {
        ASSERT_LOG(theCommand < AfpCommandTracker::sNumAfpCommands);
        return;
    }
    // Widened to 64 bits before multiplying, as about 430 seconds in 100 ns units already overflow
    // 32 bits.
    const UINT64 interval = static_cast<UINT64>(GetSlowAFPCommandLogFrequency()) * k100nsPerSecond;
    // If the system clock was set back during the command, the time counts as 0 instead of
    // wrapping round to a huge unsigned value.
    const UINT64 elapsed100ns = now > startTime ? now - startTime : 0;
    const DWORD elapsedMs = static_cast<DWORD>(elapsed100ns / k100nsPerMs);

    // Sessions complete commands on many threads at once: the counts and
    // the summary are kept under one lock.
    ST_CRITICAL_SECTION(lock, &mTrackerLock);
    Entry& entry = mCurrent[theCommand];
    ++mTotalCount;
    ++entry.mTotal;
    if (elapsedMs > mLongestMs) {
        mLongestMs = elapsedMs;
    }
    // A tie keeps the earlier record. A command code whose runs all took 0 ms keeps the initial
    // values, with -1 as its log clock.
    if (elapsedMs > entry.mLongestMs) {
        entry.mLongestMs = elapsedMs;
        entry.mThreadAtLongest = GetCurrentThreadId();
        entry.mLogClockAtLongest = DebugLog::AsmMicroseconds() / 1000.0;
        entry.mTickCountAtLongest = static_cast<DWORD>(Installed<Clock>::Get().TickCount64());
    }
    // Tested from the longest limit down so that a command lands in one bucket at most. The limits
    // are exclusive: 15000 ms counts as over 5 seconds, and 1000 ms goes into the total alone.
    if (elapsedMs > 30000) {
        ++entry.mOver30Seconds;
    } else if (elapsedMs > 15000) {
        ++entry.mOver15Seconds;
    } else if (elapsedMs > 5000) {
        ++entry.mOver5Seconds;
    } else if (elapsedMs > 1000) {
        ++entry.mOver1Second;
    }
    if (elapsedMs > kSlowCommandMs) {
        ++mOver10SecondsCount;
        QVLOG(AfpSession, Debug,
              "(0x%08lx) %s command took %ld ms to complete - %d of %d AFP commands have taken %d+ seconds - "
              "longest was %d ms\n",
              static_cast<unsigned long>(sessionID), GetAFPCommandName(theCommand), static_cast<long>(elapsedMs),
              static_cast<int>(mOver10SecondsCount), static_cast<int>(mTotalCount), 10, static_cast<int>(mLongestMs));
    }
    // With an interval of 60 seconds and a summary at second 1000, a command ending at 1030 is
    // counted but writes nothing, and one ending at 1060 writes the next summary. Before the first
    // summary the last time is 0, so a present-day clock makes the first command write one at
    // once.
    if (now < mLastTimeLogged + interval) {
        return;
    }
    if (now < mLastTimeLogged) {
        ASSERT_LOG(now >= mLastTimeLogged);
        return;
    }
    if (now - mLastTimeLogged >= interval) {
        WriteSummary(now);
    }
}

void AfpCommandTracker::WriteSummary(UINT64 now) {
    // Taken while the tracker's lock is already held. Code holding the debug log's lock must not
    // complete a command, or the two threads could deadlock.
    EnterScopedCriticalSection logLock(&GetDebugLogLock());
    if (IsDebugLevelEnabled(eDebugCategory_FastBuffer, eDebugLevel_Info)) {
        LogFastBufferInfo("%d of %d AFP commands have taken %d+ seconds - longest was %d ms\n",
                          static_cast<int>(mOver10SecondsCount), static_cast<int>(mTotalCount), 10,
                          static_cast<int>(mLongestMs));
        for (DWORD code = 0; code < sNumAfpCommands; ++code) {
            const Entry& e = mCurrent[code];
            if (e.mTotal == 0) {
                continue;
            }
            LogFastBufferInfo("\t%d total, %d over 1 sec, %d over 5 sec, %d over 15 sec, %d over 30 sec, longest was "
                              "%d ms [%s] (Thread 0x%08lX) at microsecond = %.3f, tickCount = %lu\n",
                              static_cast<int>(e.mTotal), static_cast<int>(e.mOver1Second),
                              static_cast<int>(e.mOver5Seconds), static_cast<int>(e.mOver15Seconds),
                              static_cast<int>(e.mOver30Seconds), static_cast<int>(e.mLongestMs),
                              GetAFPCommandName(code), static_cast<unsigned long>(e.mThreadAtLongest),
                              e.mLogClockAtLongest, static_cast<unsigned long>(e.mTickCountAtLongest));
        }
    }
    if (mLastTimeLogged != 0) {
        QVLOG(AfpSession, Info, "Since last logging (%lu seconds ago): \n",
              static_cast<unsigned long>((now - mLastTimeLogged) / k100nsPerSecond));
        for (DWORD code = 0; code < sNumAfpCommands; ++code) {
            const Entry& e = mCurrent[code];
            const Entry& s = mSnapshot[code];
            // Skips codes without new completions. With 12 commands now and 9 in the snapshot, the
            // line below reports 3.
            if (e.mTotal <= s.mTotal) {
                continue;
            }
            if (IsDebugLevelEnabled(eDebugCategory_FastBuffer, eDebugLevel_Info)) {
                LogFastBufferInfo("\t%d total, %d over 1 sec, %d over 5 sec, %d over 15 sec, %d over 30 sec [%s]\n",
                                  static_cast<int>(e.mTotal - s.mTotal),
                                  static_cast<int>(e.mOver1Second - s.mOver1Second),
                                  static_cast<int>(e.mOver5Seconds - s.mOver5Seconds),
                                  static_cast<int>(e.mOver15Seconds - s.mOver15Seconds),
                                  static_cast<int>(e.mOver30Seconds - s.mOver30Seconds), GetAFPCommandName(code));
            }
        }
        // Copied whether or not the lines above were enabled, so raising the log level later does
        // not report a long backlog as one interval.
        for (DWORD code = 0; code < sNumAfpCommands; ++code) {
            mSnapshot[code] = mCurrent[code];
        }
    }
    FlushDebugOutFastBuffer(true);
    // Set last, because the code above still needs the previous time for the seconds elapsed and
    // to recognise the first summary.
    mLastTimeLogged = now;
}
