// What may watch the AFP commands a session's worker runs: each command
// once it has passed the login gate, just before its handler (the thread
// then acts as the session's user, when the session has one), and once the
// worker is done with it (the thread is the service's own again).
//
// The server watches nothing; tests install an observer of their own (the
// one way of platform/seam.h) to see who the thread is at those points.
// Observers run on the worker inside the command and must not block.
#pragma once

#include "platform/seam.h"
#include "platform/win_types.h"

class AFPCommandObserver {
public:
    virtual ~AFPCommandObserver() = default;
    static AFPCommandObserver& Default();

    virtual void CommandRunning(DWORD sessionID, BYTE command);
    virtual void CommandDone(DWORD sessionID, BYTE command);
};
