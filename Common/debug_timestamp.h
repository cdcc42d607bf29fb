// The periodic time stamp of the debug log: every DebugLogTimestamp seconds
// the next log write is preceded by a "TIME:" line with the machine's CPU
// usage and a block of status reports, so that a long log can be read
// against the state of the server.
#pragma once

#include "platform/seam.h"
#include "platform/win_types.h"

#include <string>

// Used by the main loop: true when the next line should carry a stamp.
// Stores the wait until the next check (interval * 1000 + 16 ms) unless the
// log is closing.
bool IsDebugLogTimestampDue(DWORD* waitMs);

// Called by DebugOut under the log lock, before a line is written.
void WriteDebugLogTimestampIfDue(DWORD tickNow);

// The server and pool statistics lines are built from the figures of
// debug_status_reports.h. A subsystem may instead supply a whole text for
// either line (Installed<DebugStatusTexts>, platform/seam.h): false keeps
// the built-in report, an empty text leaves the line out.
class DebugStatusTexts {
public:
    virtual ~DebugStatusTexts() = default;
    virtual bool ServerStatistics(std::string* text);
    virtual bool PoolStatistics(std::string* text);
    static DebugStatusTexts& Default();
};

// Forgets the stamp state (tests, and a log reopened from scratch).
void ResetDebugLogTimestampState();
