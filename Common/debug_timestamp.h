// The periodic time stamp of the debug log: every DebugLogTimestamp seconds
// the next log write is preceded by a "TIME:" line with the machine's CPU
// usage and a block of status reports, so that a long log can be read
// against the state of the server.
#pragma once

#include "platform/win_types.h"

#include <string>

// Used by the main loop: true when the next line should carry a stamp.
// Stores the wait until the next check (interval * 1000 + 16 ms) unless the
// log is closing.
bool IsDebugLogTimestampDue(DWORD* waitMs);

// Called by DebugOut under the log lock, before a line is written.
void WriteDebugLogTimestampIfDue(DWORD tickNow);

// The server and pool statistics lines are built from the figure sources
// of debug_status_reports.h. A subsystem may instead supply a whole text
// for either line (null: the built-in report; a source returning "" leaves
// its line out).
struct DebugStatusProviders {
    std::string (*mServerStatistics)() = nullptr;
    std::string (*mPoolStatistics)() = nullptr;
};
void SetDebugStatusProviders(const DebugStatusProviders& providers);

// Forgets the stamp state (tests, and a log reopened from scratch).
void ResetDebugLogTimestampState();
