// Print sessions: the session object and its list, the print server's
// status, the session threads and the queue-name decoding.
#include "Service/print/vessik_session.h"

#include "Common/critical_section_monitor.h"
#include "Common/debug_log.h"
#include "Common/debug_out.h"
#include "Common/log_entry_points.h"
#include "Common/thread_settings.h"
#include "Service/foundation/Performance/PerformanceManager.h"
#include "Service/foundation/Performance/performance_definitions.h"
#include "Service/foundation/services/neighbour_services.h"
#include "Service/print/print_settings.h"
#include "Service/print/vessik_session_internal.h"
#include "platform/thread.h"

#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <set>

namespace {

constexpr std::size_t kStatusTextChars = 1024;
constexpr std::size_t kMaxQueueNameBytes = 255;

// Text and state change under one lock, so a reader gets a pair that belongs together.
struct StatusState {
    std::mutex mLock;
    WString mText = u"Print Server services not running.";
    signed char mState = kPrintStatus_NotRunning;
};

StatusState& Status() {
    static StatusState sStatus;
    return sStatus;
}

// Gives 0 to 15, or -1 for anything that isn't a hex digit: 'b' is 11, 'g' is -1.
int HexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

}  // namespace

// The list holds plain pointers and owns nothing. The constructor adds a session and the
// destructor removes it, both under mLock, so a pointer found in the list stays valid while the
// lock is held.
PrintSessionList& LivePrintSessions() {
    static PrintSessionList sList;
    return sList;
}

// ---- the session object ----

vessik_session::vessik_session(SOCKET s, const SOCKADDR_STORAGE* peer) : mSocket(s) {
    // Without a peer the address stays zeroed and the text empty; CreatePAPSession fills in the
    // address afterwards.
    if (peer != nullptr) {
        mPeerAddress = *peer;
        mPeerText = SocketAddressLength(*peer) != 0 ? SocketAddressToStringA(*peer) : "Unknown";
    }
    {
        PrintSessionList& list = LivePrintSessions();
        std::lock_guard<std::mutex> lock(list.mLock);
        list.mSessions.insert(this);
    }
    IncrementPrintPerformanceCounter32(ePerfCounter_JobsSpooling);
}

vessik_session::~vessik_session() {
    // Counted out before leaving the list: a stop that waits for the list to
    // empty may go on to tear down the counters at once.
    DecrementPrintPerformanceCounter32(ePerfCounter_JobsSpooling);
    {
        PrintSessionList& list = LivePrintSessions();
        std::lock_guard<std::mutex> lock(list.mLock);
        list.mSessions.erase(this);
        // Wakes AbortAndWaitForSessions, which checks again whether the list is empty.
        list.mChanged.notify_all();
    }
    // Closed only once out of the list, where a shut-down may still reach it.
    CloseSocket(mSocket);
}

// The socket is shut down but not closed. Closing it here would free the handle for reuse while
// the session's thread may still be using it.
void vessik_session::Abort() { ShutdownSocket(mSocket, SD_BOTH); }

std::size_t vessik_session::GetSessionCount() {
    PrintSessionList& list = LivePrintSessions();
    std::lock_guard<std::mutex> lock(list.mLock);
    return list.mSessions.size();
}

// The waiting is bounded: on a timeout a warning is logged and the function returns with sessions
// still running, so a caller can't take its return as proof that all have ended.
void AbortAndWaitForSessions(DWORD timeoutMs) {
    PrintSessionList& list = LivePrintSessions();
    std::unique_lock<std::mutex> lock(list.mLock);
    if (!list.mSessions.empty()) {
        QVLOG(VessikSession, Info, "closing %lu active print sessions\n",
              static_cast<unsigned long>(list.mSessions.size()));
    }
    // The lock is held throughout, so no session can finish its destructor and leave a dangling
    // pointer in this loop.
    for (vessik_session* session : list.mSessions) {
        session->Abort();
    }
    // The wait gives up the lock while it sleeps, which is what lets the ending sessions remove
    // themselves. With no sessions it returns at once.
    if (!list.mChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return list.mSessions.empty(); })) {
        QVLOG(VessikSession, Warn, "%lu print sessions did not end within %lu ms\n",
              static_cast<unsigned long>(list.mSessions.size()), static_cast<unsigned long>(timeoutMs));
    }
}

// ---- status ----

signed char vessik_session::GetPrintServerStatus(WString* text) {
    StatusState& status = Status();
    std::lock_guard<std::mutex> lock(status.mLock);
    if (text != nullptr) {
        *text = status.mText;
    }
    return status.mState;
}

void vessik_session::SetPrintServerStatus(signed char state, const char16_t* format, ...) {
    std::va_list args;
    va_start(args, format);
    // Formatted before the lock is taken, so readers of the status never wait for the formatting.
    WString text = FormatWV(format, args, kStatusTextChars - 1);
    va_end(args);
    StatusState& status = Status();
    std::lock_guard<std::mutex> lock(status.mLock);
    status.mText = std::move(text);
    status.mState = state;
}

WORD vessik_session::GetLPRPort() { return GetIPPrintLPRPort(); }

// Reduces three states to two: failed (-1) and not running (0) give the same result, and only the
// text tells them apart.
DWORD QVPrintSessions::GetPrintServerStatus(WString* text) {
    return vessik_session::GetPrintServerStatus(text) == kPrintStatus_Running ? kPrintServerState_Running
                                                                               : kPrintServerState_NotRunning;
}

// ---- session threads ----

// Runs one session's work on its own thread, then frees the session. An
// exception ends only this connection.
struct SessionThreads {
    static void Run(vessik_session* session, bool lpr) {
        const char* name = lpr ? "lpr_thread" : "PAP_thread";
        try {
            if (lpr) {
                session->run_lpr_thread();
            } else {
                session->run_pap_thread();
            }
        } catch (...) {
            ReleaseAllMonitoredCriticalSections();
            QVLOG(VessikSession, Error, "vessik_session::%s() caught an exception... Server may crash...\n", name);
            CopyDebugLog(u"EXCEPTION");
        }
        // Placed after the try block so that it runs after a normal end and after an exception
        // alike. It also closes the socket and takes the session off the list.
        delete session;
    }

    // Takes over the session in either case: the new thread frees it, or it is deleted here when
    // no thread starts. The thread may end before this returns, so callers should use the result
    // only as a null test and not dereference it.
    static vessik_session* Start(vessik_session* session, bool lpr) {
        auto thread = StartThread([session, lpr] { Run(session, lpr); }, GetThreadStackSize());
        if (!thread) {
            QVLOG(VessikSession, Error, "could not start a print session thread (%ld)\n",
                  static_cast<long>(GetLastError()));
            delete session;
            return nullptr;
        }
        return session;
    }
};

vessik_session* vessik_session::CreateLPRSession(SOCKET s, const SOCKADDR_STORAGE& peer) {
    {
        // The inner block releases the lock before the session is constructed; the constructor
        // takes the same non-recursive mutex and would otherwise deadlock.
        PrintSessionList& list = LivePrintSessions();
        std::lock_guard<std::mutex> lock(list.mLock);
        // PAP sessions are in the same list and so use up part of this limit.
        if (list.mSessions.size() >= GetMaxLPRSessions()) {
            QVLOG(VessikSession, Warn, "%lu print sessions are running; closing the connection from %s\n",
                  static_cast<unsigned long>(list.mSessions.size()), SocketAddressToStringA(peer).c_str());
            // No session owns the socket yet, so no destructor would close it.
            CloseSocket(s);
            return nullptr;
        }
    }
    return SessionThreads::Start(new vessik_session(s, &peer), true);
}

vessik_session* vessik_session::CreatePAPSession(SOCKET s, const SOCKADDR_STORAGE& peer, const std::string& queueName,
                                                 const std::string& ppdPath, bool requiresCodes) {
    // All fields are set before Start, because the new thread may read them immediately.
    auto* session = new vessik_session(s, nullptr);
    session->mPeerAddress = peer;
    session->mQueueName = queueName;
    session->mPPDPath = ppdPath;
    session->mRequiresCodes = requiresCodes ? 1 : 0;
    session->mCodesChecked = 0;
    return SessionThreads::Start(session, false);
}

// The AppleTalk print server is not part of this build: a connection that
// reaches a PAP session is logged and closed.
void vessik_session::run_pap_thread() {
    QVLOG(VessikSession, Info, "PAP connection for queue '%s' closed: AppleTalk printing is not served\n",
          mQueueName.c_str());
}

// ---- names ----

void vessik_session::UnescapeName(std::string& name) {
    // The cut comes before the decoding, so the limit counts the escaped text. It may split an
    // escape, whose remains are then kept literally.
    if (name.size() > kMaxQueueNameBytes) {
        name.resize(kMaxQueueNameBytes);
    }
    std::string decoded;
    decoded.reserve(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
        // In "ab%4" the '%' is at index 2 and 2 + 2 reaches the size 4, so it is copied as it is
        // and the '4' after it too.
        if (name[i] != '%' || i + 2 >= name.size()) {
            decoded.push_back(name[i]);
            continue;
        }
        int high = HexValue(name[i + 1]);
        int low = HexValue(name[i + 2]);
        if (high < 0 || low < 0) {
            AssertLogFailed("valid escape", __FILE__, __LINE__);
        }
        // An invalid digit is replaced and the decoding goes on: "%4G" becomes 0x4F, 'O', and
        // "%G1" becomes 0x31, '1'.
        high = high < 0 ? 3 : high;
        low = low < 0 ? 15 : low;
        decoded.push_back(static_cast<char>((high << 4) | low));
        // Together with the loop's own step this passes the whole escape. Decoded bytes aren't
        // looked at again, so "%2541" becomes "%41" and not "A".
        i += 2;
    }
    name = std::move(decoded);
}
