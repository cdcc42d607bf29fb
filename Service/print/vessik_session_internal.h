// What the print session sources share: the session list and the PAP
// monitors' shut-down.
#pragma once

#include "platform/win_types.h"

#include <condition_variable>
#include <mutex>
#include <set>

class vessik_session;

struct PrintSessionList {
    std::mutex mLock;
    std::condition_variable mChanged;      // a session left
    std::set<vessik_session*> mSessions;   // guarded by mLock
};
PrintSessionList& LivePrintSessions();

// Shuts every live session's connection down and waits up to `timeoutMs`
// for their threads to end.
void AbortAndWaitForSessions(DWORD timeoutMs);

// Stops every monitor thread and frees the monitors (service stop).
void ShutdownPapMonitors();
// Wakes every monitor thread that waits for the next start.
void WakePapMonitors();
