// The LPR listener thread and the start, stop and restart of the print
// services.
#include "Common/event_log.h"
#include "Common/ServiceQVNService.h"
#include "Common/critical_section_monitor.h"
#include "Common/debug_log.h"
#include "Common/log_entry_points.h"
#include "Common/thread_settings.h"
#include "Service/catalog/catalog_services.h"
#include "Service/foundation/services/neighbour_services.h"
#include "Service/print/pap_monitor.h"
#include "Service/print/print_settings.h"
#include "Service/print/vessik_session.h"
#include "Service/print/vessik_session_internal.h"
#include "Service/runtime/runtime_settings.h"
#include "Service/runtime/sockutil.h"
#include "platform/sync.h"
#include "platform/thread.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace {

// Bounds how long the listener takes to notice a stop or a changed flag while it waits. It is also
// the pause after an exception.
constexpr DWORD kAcceptPollMs = 1000;
constexpr DWORD kFirewallRetryMs = 5000;
constexpr DWORD kListenerJoinMs = 30000;
constexpr DWORD kSessionsEndMs = 30000;
constexpr int kServiceAddressBacklog = 0x7FFFFFFE;
constexpr int kWildcardBacklog = 5;
constexpr DWORD kFirewallProtocolTcp = 0;

// Bonjour updates of the print server.
constexpr DWORD kBonjourPrintRegister = 0;
constexpr DWORD kBonjourPrintDeregister = 1;
constexpr DWORD kBonjourPrintDeregisterAll = 8;

// State shared by the listener thread and the callers that start and stop it. mStarted holds the
// wanted state, while the events carry the wake-up and the end of the thread.
struct Listener {
    std::mutex mLifecycle;                 // initialise and shut down
    std::atomic<bool> mStarted{false};
    // Auto-reset: a successful Wait consumes the request. Code that only looks with IsSet has to
    // reset it itself, as AcceptLoop does.
    Event mLPRStart{eEventReset_Auto, false};
    // Manual-reset: once set it stays set, so each later call of Stopping sees it, until
    // InitializePrintSessions resets it.
    Event mStop{eEventReset_Manual, false};
    std::unique_ptr<ThreadHandle> mThread;  // guarded by mLifecycle
};

Listener& State() {
    static Listener sListener;
    return sListener;
}

// True for a stop of the whole service as well as for a stop of the print sessions alone. It does
// not block, so the loops can ask it on each pass.
bool Stopping() { return Installed<CatalogServiceState>::Get().IsServiceStopping() || State().mStop.IsSet(); }

// Why a round of listening ended.
struct RoundOutcome {
    // mBlocked and mPortInUse are set together with mFailed and tell its cause; mFailed alone
    // means that the wait for connections failed. mRestart asks for another round at once.
    bool mBlocked = false;
    bool mFailed = false;
    bool mPortInUse = false;
    bool mRestart = false;
    DWORD mError = 0;
};

// The IPv6 setting is read for each address, so a change takes effect when the next round opens
// its sockets.
bool IsServedFamily(const SOCKADDR_STORAGE& address) {
    return address.ss_family == kAddressFamilyIPv4 || (address.ss_family == kAddressFamilyIPv6 && GetIPv6Enabled());
}

// Returns a listening socket that the caller must close, or INVALID_SOCKET with nothing left open.
// Failing to set one of the two options is logged but does not give up the socket.
SOCKET ListenOn(const SOCKADDR_STORAGE& address, WORD port, bool serviceAddress) {
    const SOCKET s = OpenSocket(address.ss_family, kSocketTypeStream, kIpProtocolTcp);
    if (s == INVALID_SOCKET) {
        QVLOG(VessikSession, Warn, "vessik_session::main_thread() - Failed to create socket (%ld)\n",
              static_cast<long>(WSAGetLastError()));
        return INVALID_SOCKET;
    }
    // The two ways to bind report differently: BindServiceSocket returns the error code itself,
    // while BindSocket only signals failure and the code has to be fetched.
    const DWORD bindError = serviceAddress ? BindServiceSocket(s, address, port)
                                           : (BindSocket(s, address) == 0 ? 0 : WSAGetLastError());
    if (bindError != 0) {
        QVLOG(VessikSession, Warn, "vessik_session::main_thread() - Failed to bind socket to address (%ld)\n",
              static_cast<long>(bindError));
        CloseSocket(s);
        // Puts the bind error back after the log and close calls, which may have changed it.
        // ListenRound reads the last error when no socket could be opened.
        SetLastError(bindError);
        return INVALID_SOCKET;
    }
    if (SetSocketExclusiveAddressUse(s, true) != 0) {
        QVLOG(VessikSession, Warn,
              "vessik_session::main_thread() - Failed to change SO_EXCLUSIVEADDRUSE for socket, error = %ld\n",
              static_cast<long>(WSAGetLastError()));
    }
    if (address.ss_family == kAddressFamilyIPv6 && SetSocketIPv6ProtectionLevel(s, GetIPv6Strict()) != 0) {
        QVLOG(VessikSession, Warn,
              "vessik_session::main_thread() - Failed to change IPV6_PROTECTION_LEVEL to %d for socket, error = %ld\n",
              static_cast<int>(GetIPv6Strict()), static_cast<long>(WSAGetLastError()));
    }
    if (ListenOnSocket(s, serviceAddress ? kServiceAddressBacklog : kWildcardBacklog) != 0) {
        QVLOG(VessikSession, Warn, "vessik_session::main_thread() - Failed to listen on socket (%ld)\n",
              static_cast<long>(WSAGetLastError()));
        CloseSocket(s);
        return INVALID_SOCKET;
    }
    // A copy made only for the log text; the socket is already bound.
    SOCKADDR_STORAGE bound = address;
    SetSocketAddressPort(&bound, port);
    QVLOG(VessikSession, Info, "vessik_session::main_thread() - Listen on %s\n", SocketAddressToStringA(bound).c_str());
    return s;
}

// Used when the service names no addresses of its own. An address that cannot be opened is
// skipped, and on an early return `sockets` stays empty, which ListenRound treats as the failure.
void ListenOnWildcardAddresses(WORD port, std::vector<SOCKET>& sockets) {
    // Binding to port 0 would let the system pick a free port, where no client would look for the
    // server.
    if (port == 0) {
        QVLOG(VessikSession, Warn, "vessik_session::main_thread() - Illegal service port %d\n", 0);
        return;
    }
    std::vector<SOCKADDR_STORAGE> addresses;
    std::string errorText;
    if (ResolvePassiveAddresses(std::to_string(port), &addresses, &errorText) != 0) {
        QVLOG(VessikSession, Warn, "vessik_session::main_thread() - Couldn't get address(es) for this machine (%s)\n",
              errorText.c_str());
        return;
    }
    for (const SOCKADDR_STORAGE& address : addresses) {
        if (sockets.size() == kMaxLPRListeningSockets) {
            break;
        }
        if (IsServedFamily(address)) {
            const SOCKET s = ListenOn(address, port, false);
            if (s != INVALID_SOCKET) {
                sockets.push_back(s);
            }
        }
    }
}

void ListenOnServiceAddresses(WORD port, const std::vector<SocketAddressRecord>& records, std::vector<SOCKET>& sockets) {
    for (const SocketAddressRecord& record : records) {
        if (sockets.size() == kMaxLPRListeningSockets) {
            break;
        }
        SOCKADDR_STORAGE address{};
        static_assert(sizeof(SocketAddressRecord) == sizeof(SOCKADDR_STORAGE));
        // The record is copied byte by byte; the assertion above stops the build if the two sizes
        // ever differ.
        std::memcpy(static_cast<void*>(&address), &record, sizeof address);
        if (!IsServedFamily(address)) {
            continue;
        }
        // Only the address of the record is used; its port is replaced by the LPR port.
        SetSocketAddressPort(&address, port);
        const SOCKET s = ListenOn(address, port, true);
        if (s != INVALID_SOCKET) {
            sockets.push_back(s);
        }
    }
}

void CloseListeningSockets(std::vector<SOCKET>& sockets) {
    for (SOCKET s : sockets) {
        CloseSocket(s);
    }
    // Emptied so that a later call cannot close the same handles again.
    sockets.clear();
}

// Handles a single connection. A failed accept or session is logged and ends only that connection,
// so the loop goes on with the next one.
void AcceptOne(SOCKET listening) {
    SOCKADDR_STORAGE peer{};
    const SOCKET accepted = AcceptSocket(listening, &peer);
    if (accepted == INVALID_SOCKET) {
        QVLOG(VessikSession, Warn, "accept failed on socket (%ld)\n", static_cast<long>(WSAGetLastError()));
        return;
    }
    const std::string host = SocketAddressLength(peer) != 0 ? SocketAddressToStringA(peer) : "Unknown";
    QVLOG(VessikSession, Info, "Accepted connection from %s\n", host.c_str());
    try {
        // After a normal return the session has charge of the socket; only when an exception comes
        // out is it closed here.
        vessik_session::CreateLPRSession(accepted, peer);
    } catch (...) {
        QVLOG(VessikSession, Error, "caught exception creating session object\n");
        QVLOG(VessikSession, Error, "failed to handle connection from %s, port %u\n", host.c_str(),
              static_cast<unsigned>(GetSocketAddressPort(peer)));
        CloseSocket(accepted);
    }
}

// Accepts until the services stop, a restart is asked for or the wait
// fails.
void AcceptLoop(std::vector<SOCKET>& sockets, RoundOutcome& outcome) {
    Listener& listener = State();
    SocketSet ready;
    while (!Stopping() && listener.mStarted.load()) {
        // A start request that arrives while already listening means a restart. It is looked at
        // before each accept, so waiting connections do not hold it up.
        if (listener.mLPRStart.IsSet()) {
            listener.mLPRStart.Reset();
            outcome.mRestart = true;
            return;
        }
        // The set keeps the sockets that were readable but not yet served. If A and C of three
        // sockets are ready, this pass accepts from A, the next skips the wait and accepts from C,
        // and only then is the set filled again. The stop and restart checks run between the two
        // accepts.
        if (ready.Count() == 0) {
            for (SOCKET s : sockets) {
                ready.Add(s);
            }
            const int n = SelectReadable(&ready, kAcceptPollMs);
            if (n == SOCKET_ERROR) {
                // Fetched before logging, which could change the last error.
                outcome.mError = WSAGetLastError();
                QVLOG(VessikSession, Error, "wait for connection failed (%lu)\n", static_cast<unsigned long>(outcome.mError));
                outcome.mFailed = true;
                return;
            }
            if (n == 0) {
                // A timeout leaves no socket to serve. Emptying the set makes the next pass fill
                // it again instead of accepting from an idle socket.
                ready.Clear();
                continue;
            }
        }
        const SOCKET chosen = ready.At(0);
        ready.Remove(chosen);
        AcceptOne(chosen);
    }
}

// One round of listening while the services are started.
RoundOutcome ListenRound(bool reportUnblocked) {
    Listener& listener = State();
    RoundOutcome outcome;
    std::vector<SOCKET> sockets;
    // The body runs at most once, since each path through it ends in a break; the loop form gives
    // all of them the same way to the clean-up below. If the services are not started, the outcome
    // stays empty, which ReportOutcome shows as "not running".
    while (listener.mStarted.load() && !Stopping()) {
        // Read in each round, which is how a restart moves to a changed port.
        const WORD port = GetIPPrintLPRPort();
        if (Installed<HostCheckServices>::Get().IsPortBlocked(port, kFirewallProtocolTcp)) {
            outcome.mBlocked = outcome.mFailed = true;
            break;
        }
        // Set by ListenerRounds only after it has written the event about the block, so this
        // message answers an earlier one.
        if (reportUnblocked) {
            AddMessageToEventLogW(EVENTLOG_INFORMATION_TYPE,
                                  u"Quorvant has started Print Server services because they are no longer being "
                                  u"blocked by Windows Firewall.");
            reportUnblocked = false;
        }
        // This round serves every start asked for so far.
        listener.mLPRStart.Reset();
        QVLOG(VessikSession, Info, "Quorvant is starting the Print Server.\n");
        // Set before the sockets are opened; if that fails, ReportOutcome replaces it with the
        // failure.
        vessik_session::SetPrintServerStatus(kPrintStatus_Running, u"Print Server services running normally.");
        std::vector<SocketAddressRecord> addresses;
        if (gServiceQVNService != nullptr) {
            gServiceQVNService->GetServiceIPAgnosticAddresses(&addresses, false);
        }
        if (addresses.empty()) {
            ListenOnWildcardAddresses(port, sockets);
        } else {
            ListenOnServiceAddresses(port, addresses, sockets);
        }
        // One open socket is enough to go on. Only when none could be opened does the round fail,
        // and mPortInUse then selects the message about the port.
        if (sockets.empty()) {
            outcome.mError = WSAGetLastError();
            QVLOG(VessikSession, Error, "Couldn't create any LPR Printing socket (%ld)\n",
                  static_cast<long>(outcome.mError));
            outcome.mFailed = outcome.mPortInUse = true;
            break;
        }
        QVLOG(VessikSession, Info, "Print Server started.  waiting for connections...\n");
        // Announced only once the sockets listen, and withdrawn before they are closed, so that
        // clients are not led to a port nobody serves.
        Installed<DiscoveryServices>::Get().BonjourRegister(kBonjourPrintRegister);
        AcceptLoop(sockets, outcome);
        Installed<DiscoveryServices>::Get().BonjourRegister(kBonjourPrintDeregister);
        // RestartPrintServices clears mStarted and sets it again, so AcceptLoop may leave on the
        // cleared flag without noting a restart. The start event still pending here shows that one
        // was asked for.
        if (!Stopping() && !outcome.mFailed && (outcome.mRestart || listener.mLPRStart.IsSet())) {
            listener.mLPRStart.Reset();
            outcome.mRestart = true;
        }
        break;
    }
    CloseListeningSockets(sockets);
    return outcome;
}

// The order of the tests matters, as both named causes also carry mFailed. A block is only logged
// here; its event comes from ListenerRounds, which writes it once and not at each retry.
void ReportOutcome(const RoundOutcome& outcome) {
    const WORD port = GetIPPrintLPRPort();
    if (!outcome.mFailed) {
        vessik_session::SetPrintServerStatus(kPrintStatus_NotRunning, u"Print Server services not running.");
    } else if (outcome.mPortInUse) {
        vessik_session::SetPrintServerStatus(
            kPrintStatus_Failed,
            u"Another process is using the IP printing (LPR) port (%hu); see the 'Log' window for details.  Correct "
            u"the problem and restart printing services.",
            port);
        AddMessageToEventLogW(EVENTLOG_ERROR_TYPE,
                              u"Quorvant has detected another program using the IP printing (LPR) port (%hu).  "
                              u"Quorvant will not be able to receive print jobs from Macintosh clients.",
                              port);
    } else if (outcome.mBlocked) {
        QVLOG(VessikSession, Warn,
              "Quorvant could not start Print Server services because they are being blocked by Windows Firewall - "
              "we will retry.\n");
        vessik_session::SetPrintServerStatus(kPrintStatus_Failed,
                                             u"Print Server services are being blocked by Windows Firewall.");
    } else {
        vessik_session::SetPrintServerStatus(
            kPrintStatus_Failed,
            u"An unexpected error occurred starting IP printing services; see the 'Log' window for details.  Correct "
            u"the problem and restart printing services.");
        AddMessageToEventLogW(EVENTLOG_ERROR_TYPE,
                              u"Quorvant encountered an unexpected error (%ld) while starting IP printing services.  "
                              u"Quorvant will not be able to receive print jobs from Macintosh clients.",
                              static_cast<long>(outcome.mError));
    }
}

// Runs round after round and decides how to wait in between. For example, a blocked first round
// writes the event; the retry about 5 seconds later finds the port still blocked and writes none,
// because blockedBefore is set; when a later round finds it free, ListenRound reports the end of
// the block.
void ListenerRounds() {
    Listener& listener = State();
    bool blockedBefore = false;
    bool reportedBlocked = false;
    while (!Stopping()) {
        // On a new thread this first returns at once, since mStarted is still false, and the
        // thread then waits below for a start.
        const RoundOutcome outcome = ListenRound(reportedBlocked);
        if (outcome.mRestart && !outcome.mFailed) {
            continue;  // listen again at once, on the port now set
        }
        if (!outcome.mBlocked) {
            reportedBlocked = false;
        }
        ReportOutcome(outcome);
        if (outcome.mBlocked && !blockedBefore) {
            AddMessageToEventLogW(EVENTLOG_ERROR_TYPE,
                                  u"Quorvant could not start Print Server services because they are being blocked by "
                                  u"Windows Firewall.");
            reportedBlocked = true;
        }
        blockedBefore = outcome.mBlocked;
        if (Stopping()) {
            break;
        }
        // A block is retried by time; anything else waits for the next start.
        if (outcome.mBlocked) {
            // A start request ends this wait early; otherwise the firewall is asked again when the
            // time is up.
            listener.mLPRStart.Wait(kFirewallRetryMs);
            continue;
        }
        // Waits in slices, because a shutdown sets mStop and not this event. Each slice gives
        // Stopping a chance to end the wait.
        while (!Stopping() && listener.mLPRStart.Wait(kAcceptPollMs) != WAIT_OBJECT_0) {
        }
    }
}

// Body of the listener thread. An exception ends only the current run of ListenerRounds; the loop
// then begins a new one until a stop is asked for.
void main_thread() {
    QVLOG(VessikSession, Debug, "vessik_session::main_thread() starting\n");
    vessik_session::SetPrintServerStatus(kPrintStatus_NotRunning, u"Print Server services not running.");
    while (!Stopping()) {
        try {
            ListenerRounds();
        } catch (...) {
            ReleaseAllMonitoredCriticalSections();
            QVLOG(VessikSession, Error, "vessik_session::main_thread() caught an exception... Server may crash...\n");
            CopyDebugLog(u"EXCEPTION");
            // Keeps a repeated exception from spinning the loop, while a stop still ends the pause
            // at once.
            State().mStop.Wait(kAcceptPollMs);
        }
    }
    WString status;
    // A failure stays visible after the thread has ended; only another status is replaced by the
    // normal shutdown text.
    if (vessik_session::GetPrintServerStatus(&status) != kPrintStatus_Failed) {
        vessik_session::SetPrintServerStatus(kPrintStatus_NotRunning,
                                             u"Shutting down normally... Print Server services are not running.");
    }
    Installed<DiscoveryServices>::Get().BonjourRegister(kBonjourPrintDeregisterAll);
    vessik_session::GetPrintServerStatus(&status);
    QVLOG(VessikSession, Info, "...exiting main thread for Print Server, status = '%s'\n", Utf16ToUtf8(status).c_str());
}

}  // namespace

// A second call while the thread exists changes nothing and succeeds. The new thread opens no
// socket until StartPrintServices is called.
bool vessik_session::InitializePrintSessions() {
    Listener& listener = State();
    std::lock_guard<std::mutex> lock(listener.mLifecycle);
    if (listener.mThread) {
        return true;
    }
    // Done before the thread starts: mStop is still set after an earlier shutdown and would end
    // the new thread at once.
    listener.mStarted = false;
    listener.mStop.Reset();
    listener.mLPRStart.Reset();
    listener.mThread = StartThread(main_thread, GetThreadStackSize());
    if (!listener.mThread) {
        QVLOG(VessikSession, Error, "could not start the LPR listener thread (%ld)\n", static_cast<long>(GetLastError()));
        return false;
    }
    return true;
}

// The listener is stopped first, so that it does not normally add sessions while the remaining
// ones are being ended. The lock is held throughout, so an InitializePrintSessions called
// meanwhile waits. Each of the two timed waits has a limit of 30 seconds.
void vessik_session::ShutdownPrintSessions() {
    Listener& listener = State();
    std::lock_guard<std::mutex> lock(listener.mLifecycle);
    listener.mStarted = false;
    listener.mStop.Set();
    if (listener.mThread) {
        // A timeout is only logged; the handle is given up and the shutdown continues.
        if (listener.mThread->Join(kListenerJoinMs) != WAIT_OBJECT_0) {
            QVLOG(VessikSession, Warn, "the LPR listener did not end within %lu ms\n",
                  static_cast<unsigned long>(kListenerJoinMs));
        }
        listener.mThread.reset();
    }
    ShutdownPapMonitors();
    AbortAndWaitForSessions(kSessionsEndMs);
}

void vessik_session::StartPrintServices() {
    Listener& listener = State();
    // Must come before the event is set. A listener woken while the flag was still false would use
    // up the event, find the services not started and go back to waiting. If it is already
    // listening, the event makes it start a new round.
    listener.mStarted = true;
    WakePapMonitors();
    listener.mLPRStart.Set();
    Installed<PrintQueueList>::Get().StartOrStopAllPapSockets();
}

// Sends no signal to the listener: AcceptLoop sees the cleared flag on its next pass, after at
// most about a second of waiting.
void vessik_session::StopPrintServices() {
    State().mStarted = false;
    Installed<PrintQueueList>::Get().StartOrStopAllPapSockets();
}

void vessik_session::RestartPrintServices() {
    // A server that failed or was not started is left alone, so a new port does not bring it up by
    // itself.
    if (GetPrintServerStatus(nullptr) != kPrintStatus_Running) {
        return;
    }
    // Does not wait for the listener between the two calls. Whether it notices the cleared flag or
    // the start event, ListenRound turns either into a restart.
    StopPrintServices();
    StartPrintServices();
}

// Tells what was asked for, not whether a socket is open: it is also true while the firewall
// blocks the port.
bool vessik_session::IsPrintServerStarted() { return State().mStarted.load(); }
