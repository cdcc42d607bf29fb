// One PAP monitor: a thread that selects over up to 64 AppleTalk listening
// sockets of the print queues and accepts their connections
// (vessik_session::AcceptConnection). The socket list is changed under the
// monitor's lock; the thread selects over a copy and marks the end of each
// round, so that a removal can wait until the socket is no longer watched.
#pragma once

#include "platform/socket.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "platform/win_types.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

class PapMonitor {
public:
    PapMonitor();
    // Waits (bounded) for the thread, which Stop has asked to end.
    ~PapMonitor();
    PapMonitor(const PapMonitor&) = delete;
    PapMonitor& operator=(const PapMonitor&) = delete;

    bool Start();
    std::size_t GetSocketCount() const;
    // Appended unless already present.
    void AddSocket(SOCKET s);
    // Removes it and waits (at most 60 s) for the round that may hold it.
    void RemovePapSocket(SOCKET s);
    void ClearSockets();
    // Releases a thread that waits for the next start of the services.
    void Wake();
    void Stop();

    static bool ShuttingDown() { return sShuttingDown.load(); }
    static std::atomic<bool> sShuttingDown;

private:
    void ThreadProc();
    void RunRounds();

    mutable std::mutex mLock;
    std::vector<SOCKET> mSockets;                  // guarded by mLock
    Event mRoundDone{eEventReset_Manual, true};
    Event mStart{eEventReset_Auto, false};
    std::unique_ptr<ThreadHandle> mThread;
};

// The monitors made so far.
std::size_t GetPapMonitorCount();
