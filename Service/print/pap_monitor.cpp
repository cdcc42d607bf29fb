// The PAP monitors: one thread per 64 AppleTalk listening sockets of the
// queues, selecting for connections and handing each to a PAP session.
#include "Service/print/pap_monitor.h"

#include "Common/event_log.h"
#include "Common/critical_section_monitor.h"
#include "Common/debug_log.h"
#include "Common/log_entry_points.h"
#include "Common/thread_settings.h"
#include "Service/catalog/catalog_services.h"
#include "Service/print/vessik_session.h"
#include "Service/print/vessik_session_internal.h"
#include "platform/thread.h"

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

namespace {

// Limits both the select and the idle wait, so a stop request or a changed socket list is normally
// noticed within about a second.
constexpr DWORD kMonitorPollMs = 1000;
// Far longer than one poll, because a round also includes accepting connections and creating their
// sessions.
constexpr DWORD kRemoveWaitMs = 60000;
constexpr DWORD kMonitorJoinMs = 10000;

// The two locks are taken one after the other, never nested. UnregisterPapSocket waits for a round
// to end while holding mMonitorListLock, and that round may need mMapLock in AcceptConnection;
// holding mMapLock during the wait would stall both sides.
struct PapState {
    std::mutex mMapLock;
    std::map<SOCKET, std::string> mSocketQueues;  // guarded by mMapLock: socket to queue name
    std::mutex mMonitorListLock;
    // A monitor's position is the reference number RegisterPapSocket returns, so monitors are only
    // appended. Erasing one in the middle would make later numbers point at the wrong monitor.
    std::vector<std::unique_ptr<PapMonitor>> mMonitors;  // guarded by mMonitorListLock
};

// A function-local static is built on first use, and the language makes that safe when several
// threads arrive together.
PapState& State() {
    static PapState sState;
    return sState;
}

bool Stopping() { return Installed<CatalogServiceState>::Get().IsServiceStopping() || PapMonitor::ShuttingDown(); }

}  // namespace

std::atomic<bool> PapMonitor::sShuttingDown{false};

PapMonitor::PapMonitor() = default;

PapMonitor::~PapMonitor() {
    // Empty when Start was never called or could not create the thread.
    if (mThread) {
        mThread->Join(kMonitorJoinMs);
    }
}

bool PapMonitor::Start() {
    mThread = StartThread([this] { ThreadProc(); }, GetThreadStackSize());
    return mThread != nullptr;
}

std::size_t PapMonitor::GetSocketCount() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mSockets.size();
}

// Adding a socket twice keeps one entry. The thread is not woken; it sees the socket when it next
// copies the list.
void PapMonitor::AddSocket(SOCKET s) {
    std::lock_guard<std::mutex> lock(mLock);
    if (std::find(mSockets.begin(), mSockets.end(), s) == mSockets.end()) {
        mSockets.push_back(s);
    }
}

void PapMonitor::RemovePapSocket(SOCKET s) {
    {
        std::lock_guard<std::mutex> lock(mLock);
        mSockets.erase(std::remove(mSockets.begin(), mSockets.end(), s), mSockets.end());
    }
    // The thread selects over a copy of the list: the round that may still
    // hold the socket ends before the caller may close it.
    if (mRoundDone.Wait(kRemoveWaitMs) != WAIT_OBJECT_0) {
        QVLOG(VessikSession, Warn, "vessik_session::RemovePapSocket - WaitForSingleObject returned %ld.\n",
              static_cast<long>(WAIT_TIMEOUT));
    }
}

// Brings the monitor's count to 0, so RegisterPapSocket can give it new sockets. The queue names
// in the shared map stay.
void PapMonitor::ClearSockets() {
    std::lock_guard<std::mutex> lock(mLock);
    mSockets.clear();
}

void PapMonitor::Wake() { mStart.Set(); }

// Only ends a wait on mStart. The thread exits because Stopping() turns true, so the shutdown flag
// must be set before this call; a thread inside select notices when its poll time runs out.
void PapMonitor::Stop() {
    mStart.Set();
}

void PapMonitor::ThreadProc() {
    try {
        while (!Stopping()) {
            // Returns when the print server is not started, on a stop, or after a select error. In
            // the first and last cases the thread pauses below and tries again.
            RunRounds();
            if (Stopping()) {
                break;
            }
            mStart.Wait(kMonitorPollMs);
        }
    } catch (...) {
        ReleaseAllMonitoredCriticalSections();
        QVLOG(VessikSession, Error, "vessik_session::pap_thread() caught an exception... Server may crash...\n");
        CopyDebugLog(u"EXCEPTION");
    }
    // An exception can leave a round with this event still reset. Setting it on the way out spares
    // RemovePapSocket from waiting its full 60 seconds for a thread that has ended.
    mRoundDone.Set();
}

void PapMonitor::RunRounds() {
    while (vessik_session::IsPrintServerStarted() && !Stopping()) {
        // Working on a copy keeps mLock free during the select and the accepts, so adding or
        // counting sockets does not have to wait for a round.
        std::vector<SOCKET> copy;
        {
            std::lock_guard<std::mutex> lock(mLock);
            copy = mSockets;
        }
        mRoundDone.Reset();
        // Winsock's select rejects a call with no sockets, which would land in the error path
        // below. The event is set before the idle wait so that a removal is not held up by it.
        if (copy.empty()) {
            mRoundDone.Set();
            mStart.Wait(kMonitorPollMs);
            continue;
        }
        SocketSet set;
        for (SOCKET s : copy) {
            set.Add(s);
        }
        // On return the set holds the sockets with a connection waiting, so after a plain timeout
        // the loop below has nothing to do.
        if (SelectReadable(&set, kMonitorPollMs) == SOCKET_ERROR) {
            const DWORD error = WSAGetLastError();
            QVLOG(VessikSession, Error, "vessik_session::pap_thread - error from select (%ld)\n",
                  static_cast<long>(error));
            AddMessageToEventLogW(EVENTLOG_WARNING_TYPE,
                                  u"An error (%lu) occurred monitoring AppleTalk support for print queues - some "
                                  u"queues will no longer be available to Macintosh users via AppleTalk.",
                                  static_cast<unsigned long>(error));
            // The error does not say which socket caused it, so the whole list is dropped; keeping
            // it would repeat the same failure and event log entry every round.
            ClearSockets();
            mRoundDone.Set();
            return;
        }
        // The select may have lasted a full poll, so the state is checked again before new
        // sessions are started.
        if (!Stopping() && vessik_session::IsPrintServerStarted()) {
            for (std::size_t i = 0; i < set.Count(); ++i) {
                vessik_session::AcceptConnection(set.At(i));
            }
        }
        mRoundDone.Set();
    }
}

// ---- the monitor list ----

LONG vessik_session::RegisterPapSocket(SOCKET s, const std::string& queueUTF8Name) {
    // Fills the first monitor with room and starts another only when all are full. With monitors
    // holding 64 and 10 sockets the result is 1; with both at 64 a third is added and the result
    // is 2. The caller keeps this index for UnregisterPapSocket.
    PapState& state = State();
    LONG index = -1;
    {
        std::lock_guard<std::mutex> lock(state.mMonitorListLock);
        for (std::size_t i = 0; i < state.mMonitors.size(); ++i) {
            if (state.mMonitors[i]->GetSocketCount() < kPapSocketsPerMonitor) {
                state.mMonitors[i]->AddSocket(s);
                index = static_cast<LONG>(i);
                break;
            }
        }
        if (index < 0) {
            auto monitor = std::make_unique<PapMonitor>();
            // Added before the thread starts, so its first round already has a socket to watch.
            monitor->AddSocket(s);
            if (!monitor->Start()) {
                QVLOG(VessikSession, Error, "could not start a PAP monitor thread (%ld)\n",
                      static_cast<long>(GetLastError()));
            }
            state.mMonitors.push_back(std::move(monitor));
            index = static_cast<LONG>(state.mMonitors.size() - 1);
        }
    }
    std::lock_guard<std::mutex> lock(state.mMapLock);
    // Assignment replaces an existing entry, which matters because the system can reuse a closed
    // socket's number for another queue.
    state.mSocketQueues[s] = queueUTF8Name;
    return index;
}

void vessik_session::UnregisterPapSocket(SOCKET s, LONG refNum) {
    PapState& state = State();
    {
        // Held across the wait for the round, which keeps the monitor from being destroyed
        // meanwhile. Registration, wake-ups and shutdown are blocked for that time.
        std::lock_guard<std::mutex> lock(state.mMonitorListLock);
        if (refNum >= 0 && static_cast<std::size_t>(refNum) < state.mMonitors.size()) {
            state.mMonitors[static_cast<std::size_t>(refNum)]->RemovePapSocket(s);
        } else {
            // -1 is accepted silently as "not registered"; any other number outside the list is
            // logged. Neither touches the queue map.
            if (refNum != -1) {
                QVLOG(VessikSession, Warn, "PapMonitor::RemoveSocket - list has %ld sockets, but refNum is %ld.\n",
                      static_cast<long>(state.mMonitors.size()), static_cast<long>(refNum));
            }
            return;
        }
    }
    // The name is erased only after the wait, so a round still handling this socket can look up
    // its queue.
    std::lock_guard<std::mutex> lock(state.mMapLock);
    state.mSocketQueues.erase(s);
}

void vessik_session::AcceptConnection(SOCKET listening) {
    PapState& state = State();
    // Stays locked through accept and session creation, because the iterator's queue name is used
    // to the end. Registering or unregistering a socket has to wait until then.
    std::lock_guard<std::mutex> lock(state.mMapLock);
    const auto it = state.mSocketQueues.find(listening);
    // Nothing is accepted here, so the connection stays pending and select reports the socket
    // again while it remains listed.
    if (it == state.mSocketQueues.end()) {
        QVLOG(VessikSession, Warn, "Socket %ld is in socket list but not sPapSocketsQueueMap.\n",
              static_cast<long>(listening));
        return;
    }
    PrintQueueLookup queue;
    const bool found = Installed<PrintQueueList>::Get().FindQueueByUTF8Name(it->second, &queue);
    SOCKADDR_STORAGE peer{};
    const SOCKET accepted = AcceptSocket(listening, &peer);
    if (accepted == INVALID_SOCKET) {
        const DWORD error = WSAGetLastError();
        QVLOG(VessikSession, Warn, "vessik_session::AcceptConnection - accept failed on PAP socket (%s), error = %ld\n",
              it->second.c_str(), static_cast<long>(error));
        AddMessageToEventLogW(EVENTLOG_WARNING_TYPE,
                              u"An error (%lu) occurred accepting a connection on AppleTalk for queue '%ls'.",
                              static_cast<unsigned long>(error), Utf8ToUtf16(it->second).c_str());
        return;
    }
    try {
        CreatePAPSession(accepted, peer, it->second, found ? queue.mPPDPath : std::string(),
                         found && queue.mRequiresCodes);
    } catch (...) {
        QVLOG(VessikSession, Error, "vessik_session::AcceptConnection - caught exception creating session object\n");
        // No session took over the connection, so it is closed here. Catching the exception also
        // keeps the monitor thread running for its other queues.
        CloseSocket(accepted);
    }
}

// Includes monitors whose sockets have all gone, since only shutdown removes them.
std::size_t GetPapMonitorCount() {
    PapState& state = State();
    std::lock_guard<std::mutex> lock(state.mMonitorListLock);
    return state.mMonitors.size();
}

// Cuts short the idle wait of monitors without sockets or with the print server stopped; one
// already in select carries on until it returns.
void WakePapMonitors() {
    PapState& state = State();
    std::lock_guard<std::mutex> lock(state.mMonitorListLock);
    for (const auto& monitor : state.mMonitors) {
        monitor->Wake();
    }
}

void ShutdownPapMonitors() {
    PapState& state = State();
    // Must precede the Stop calls: a thread woken while the flag is still false would go back to
    // waiting.
    PapMonitor::sShuttingDown = true;
    std::vector<std::unique_ptr<PapMonitor>> monitors;
    {
        std::lock_guard<std::mutex> lock(state.mMonitorListLock);
        // Takes the list out under the lock so that the joins run without it. Each join can last
        // up to 10 seconds and would otherwise block the other list functions.
        monitors.swap(state.mMonitors);
    }
    // All threads are told to stop before the first join, so they wind down together and not one
    // after another.
    for (const auto& monitor : monitors) {
        monitor->Stop();
    }
    monitors.clear();  // each joins its thread
    {
        std::lock_guard<std::mutex> lock(state.mMapLock);
        state.mSocketQueues.clear();
    }
    // Cleared after the joins so that monitors registered later can run. Clearing it sooner could
    // let a thread miss the stop.
    PapMonitor::sShuttingDown = false;
}
