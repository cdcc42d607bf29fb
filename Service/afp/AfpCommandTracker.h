// The slow-command tracker: process-wide statistics of how long AFP
// commands take, by command code, with a summary in the debug log at most
// once per SlowAFPCommandLogFrequency seconds.
//
// Each entry counts commands in four exclusive buckets (over 1 s up to
// 5 s, over 5 s up to 15 s, over 15 s up to 30 s, over 30 s) and in a
// total, and remembers the longest with the thread, the log clock and the
// tick count at that moment. Counting takes no lock: the counts are plain
// additions by the threads that finish commands, so under contention one
// may be lost, which statistics can bear. Summaries are serialised by the
// tracker's lock and written while the debug log's lock is held, so that
// their lines stay together.
#pragma once

#include "platform/sync.h"
#include "platform/win_types.h"

class AfpCommandTracker {
public:
    static constexpr DWORD sNumAfpCommands = 256;

    struct Entry {
        DWORD mOver5Seconds = 0;
        DWORD mOver1Second = 0;
        DWORD mOver15Seconds = 0;
        DWORD mOver30Seconds = 0;
        DWORD mTotal = 0;
        DWORD mLongestMs = 0;
        DWORD mThreadAtLongest = 0;
        double mLogClockAtLongest = -1.0;  // milliseconds of the log clock
        DWORD mTickCountAtLongest = 0;
    };

    AfpCommandTracker();
    AfpCommandTracker(const AfpCommandTracker&) = delete;
    AfpCommandTracker& operator=(const AfpCommandTracker&) = delete;

    // Counts one command that started at `startTime` (FILETIME, 100 ns) and
    // ends now; `sessionID` names the session in the log. Callers skip it
    // when SlowAFPCommandLogFrequency is 0.
    void CommandCompleted(WORD command, UINT64 startTime, DWORD sessionID);
    // The same with the end time given (tests).
    void CommandCompletedAt(WORD command, UINT64 startTime, UINT64 now, DWORD sessionID);

    // Copies for tests and the administrator.
    Entry GetEntry(DWORD command) const;
    DWORD GetTotalCount() const { return mTotalCount; }
    DWORD GetOver10SecondsCount() const { return mOver10SecondsCount; }
    DWORD GetLongestMs() const { return mLongestMs; }

    // Back to the state of a new process (tests).
    void ResetForTesting();

private:
    void WriteSummary(UINT64 now);

    Entry mCurrent[sNumAfpCommands];
    Entry mSnapshot[sNumAfpCommands];
    DWORD mOver10SecondsCount = 0;
    DWORD mTotalCount = 0;
    DWORD mLongestMs = 0;
    UINT64 mLastTimeLogged = 0;  // FILETIME of the last summary; 0 before the first
    CRITICAL_SECTION mTrackerLock;
};

// The process's one tracker.
AfpCommandTracker& GetAfpCommandTracker();
