// A session's timers and server messages: the tickle timer that keeps the
// connection honest and ends silent, sleeping-too-long and idle sessions,
// the attention timer that reports volume changes, the logon ping timer and
// the server-message attention, and the process-wide access-rights timer.
//
// Every callback runs on a blocking worker (the timing wheel hands fired
// timers to the file thread pool) and may overlap with a command of the
// same session; it reads interlocked counts and flags, the volume list
// under its lock, and sends through the locked send path.
#include "Service/afp/afp_session.h"

#include "Common/event_log.h"
#include "Common/StCriticalSection.h"
#include "Common/TimingWheel.h"
#include "Common/log_entry_points.h"
#include "Service/afp/afp_session_internal.h"
#include "Service/foundation/base/server_settings.h"
#include "Service/runtime/ThreadPool.h"
#include "Service/volumes/afp_volume.h"

#include <algorithm>

namespace {

// Counted in 100 ns units to match differences of NowFileTime(): 600 s x 10,000,000 =
// 6,000,000,000, which no longer fits in 32 bits.
constexpr UINT64 kIdleMark100ns = 6000000000ULL;  // 10 minutes
// Used while the notification time is 0. The timer then still fires each minute without sending
// anything, so a setting switched on later is noticed.
constexpr DWORD kDefaultAttentionPeriodMs = 60000;
constexpr DWORD kDefaultLogonPingSeconds = 10;

std::atomic<DWORD> sCurrentAccessRightsExpirationInterval{1};

// Travels through the thread pool disguised as an OVERLAPPED pointer, so only sSend_message_async
// may cast it back. That callback deletes it, or post_send_msg does when queueing fails.
struct MessageWorkItem {
    afp_session* mSession;
    CPooledThread* mPoolThread;
};

}  // namespace

void SetCurrentAccessRightsExpirationInterval(DWORD value) { sCurrentAccessRightsExpirationInterval = value; }

// The increment is atomic and returns the new value, so the first call gives 2 and two
// simultaneous callers get different numbers.
DWORD AdvanceAccessRightsExpirationInterval() { return ++sCurrentAccessRightsExpirationInterval; }

// With no volume to ask, the last reported count is handed back, so a comparison with it shows no
// change.
DWORD GetVolumeChangeCount(afp_volume* volume, DWORD lastReported) {
    return volume != nullptr ? volume->GetChangeCount() : lastReported;
}

DWORD afp_session::GetCurrentAccessRightsExpirationInterval() { return sCurrentAccessRightsExpirationInterval.load(); }

// ---------------------------------------------------------------------------
// Priming

// Closes the connection when it has not logged in by LoginTimeout.
void afp_session::PrimeLoginDeadline() {
    const DWORD seconds = GetLoginTimeout();
    // A LoginTimeout of 0 turns the deadline off.
    if (seconds == 0 || gTimingWheel == nullptr) {
        return;
    }
    mTimers.mLoginDeadlineTimer = gTimingWheel->CreateTimer(&afp_session::sLoginDeadlineCallback, this);
    // Widened before multiplying: 5,000,000 seconds is 5,000,000,000 ms, which would overflow a
    // DWORD. The callback does not prime the timer again, so the deadline is checked once.
    mTimers.mLoginDeadlineTimer->PrimeFromNow(static_cast<UINT64>(seconds) * 1000);
}

void afp_session::sLoginDeadlineCallback(void* context) {
    auto* session = static_cast<afp_session*>(context);
    // A connection that only asked for the status, or never said anything,
    // holds a descriptor no longer than this.
    if (session->Login().IsLoggedIn() || session->IsShuttingDown()) {
        return;
    }
    QVLOG(AfpSession, Info, "(0x%08lx) the connection from %s has not logged in within %u seconds: closing it\n",
          static_cast<unsigned long>(session->mSessionID), session->mClientAddressText.c_str(),
          static_cast<unsigned>(GetLoginTimeout()));
    session->post_shutdown_session(eDisconnect_LoginTimeout, true);
}

// The null and shutdown tests share the lock with the priming, so a shutdown cannot take the timer
// away between the test and its use. The period is read afresh on each call, so a changed setting
// counts from the next round.
void afp_session::PrimeAttentionTimer() {
    std::lock_guard<std::mutex> lock(mTimers.mAttentionTimerLock);
    if (mTimers.mAttentionTimer == nullptr || mLife.m_shutting_down.load()) {
        return;
    }
    const DWORD seconds = GetServerNotificationTime();
    mTimers.mAttentionTimer->PrimeFromNow(seconds != 0 ? static_cast<UINT64>(seconds) * 1000
                                                       : kDefaultAttentionPeriodMs);
}

// ---------------------------------------------------------------------------
// The tickle timer

void afp_session::TickleTimerFire() {
    const unsigned long id = mSessionID;
    QVLOG(AfpSession, Debug, "(0x%08lx) afp_session::TickleTimerFire\n", id);
    set_afp_session_for_thread(this, __FILE__, __LINE__);
    const std::string user = Utf16ToUtf8(mLogin->GetLogAndAdminUserName());
    if (GetStatus() != kSessionStatus_Sleeping) {
        // Only whether a command is being handled at this moment.
        const bool idleNow = TryEnterCriticalSection(&m_handling_command_lock);
        // The lock was only a probe and is given back at once, so a command arriving while the
        // tickle is sent does not have to wait for it.
        if (idleNow) {
            LeaveCriticalSection(&m_handling_command_lock);
        }
        SendTickle();
        // While a command is being handled the unanswered count is left alone, so a long-running
        // command does not get its session ended here.
        if (idleNow) {
            const int outstanding = mConnection.CountUnansweredTickle();
            // The limit itself is still allowed: with a maximum of 4, a count of 4 passes and 5
            // ends the session.
            if (outstanding > static_cast<int>(GetMaxOutstandingTickles()) && !mLife.m_shutting_down.load()) {
                AddMessageToEventLogW(EVENTLOG_INFORMATION_TYPE,
                                      u"The user '%ls' at IP address %ls will be disconnected because of inactivity.",
                                      mLogin->GetLogAndAdminUserName().c_str(), mClientAddressTextW.c_str());
                QVLOG(AfpSession, Info,
                      "(0x%08lx) The user '%s' at IP address %s will be disconnected because of inactivity (force "
                      "disconnect)\n",
                      id, user.c_str(), mClientAddressText.c_str());
                post_shutdown_session(eDisconnect_TickleTimeout, false);
                clear_afp_session_for_thread(__FILE__, __LINE__);
                return;
            }
        }
        if (CheckIdleTimeout()) {
            clear_afp_session_for_thread(__FILE__, __LINE__);
            return;
        }
    } else if (!mLife.m_shutting_down.load()) {
        const UINT64 sleepTimeout = GetSleepTimeout();
        // Both sides are in 100 ns units, so a one-hour limit is 36,000,000,000. A limit of 0 lets
        // clients sleep indefinitely.
        if (sleepTimeout != 0 && NowFileTime() - mConnection.GetLastHeardFromClient() > sleepTimeout) {
            AddMessageToEventLogW(EVENTLOG_INFORMATION_TYPE,
                                  u"The user '%ls' at IP address %ls will be disconnected because of inactivity - they "
                                  u"have been sleeping for too long.",
                                  mLogin->GetLogAndAdminUserName().c_str(), mClientAddressTextW.c_str());
            QVLOG(AfpSession, Info,
                  "(0x%08lx) The user '%s' at IP address %s will be disconnected because of inactivity - they have "
                  "been sleeping for too long (force disconnect)\n",
                  id, user.c_str(), mClientAddressText.c_str());
            post_shutdown_session(eDisconnect_SleepInactivity, true);
            clear_afp_session_for_thread(__FILE__, __LINE__);
            return;
        }
    }
    mConnection.PrimeTickleTimer(true);
    clear_afp_session_for_thread(__FILE__, __LINE__);
}

// Applies two separate thresholds: the fixed mark changes only the status, while the configured
// limit ends the session. Returns true only after posting the shutdown, which tells
// TickleTimerFire not to prime another tickle.
bool afp_session::CheckIdleTimeout() {
    const UINT64 now = NowFileTime();
    const UINT64 idleTime = mActivity.IdleTime();
    // A command on another thread may move the idle time past the `now` read above. Unsigned
    // subtraction would then wrap to a huge value and end an active session, so the result is held
    // at 0.
    const UINT64 idleFor = now > idleTime ? now - idleTime : 0;
    if (idleFor > kIdleMark100ns) {
        SetStatus(kSessionStatus_Idle);
    }
    // Comes after the status change, so sessions are marked idle even where idle users are not
    // disconnected.
    if (!GetTimeoutIdleUsers()) {
        return false;
    }
    // Counted once, so the limit chosen, the branch taken and the number logged agree even if
    // forks open or close meanwhile.
    const std::size_t openForks = CountOpenForks();
    const UINT64 limit = GetIdleTimeout(openForks > 0);
    // A session idle for exactly the limit stays; only a longer time ends it. A limit of 0 means
    // none applies.
    if (limit == 0 || idleFor <= limit || mLife.m_shutting_down.load()) {
        return false;
    }
    const unsigned long id = mSessionID;
    const std::string user = Utf16ToUtf8(mLogin->GetLogAndAdminUserName());
    if (openForks > 0) {
        AddMessageToEventLogW(EVENTLOG_INFORMATION_TYPE,
                              u"The user '%ls' at IP address %ls will be disconnected because they have been idle too "
                              u"long.  The user had %d open forks, so data may have been lost.",
                              mLogin->GetLogAndAdminUserName().c_str(), mClientAddressTextW.c_str(), static_cast<int>(openForks));
        QVLOG(AfpSession, Info,
              "(0x%08lx) The user '%s' at IP address %s will be disconnected because they have been idle too long "
              "(force disconnect).  The user had %d open forks, so data may have been lost.\n",
              id, user.c_str(), mClientAddressText.c_str(), static_cast<int>(openForks));
    } else {
        QVLOG(AfpSession, Info,
              "(0x%08lx) The user '%s' at IP address %s will be disconnected because they have been idle too long "
              "(force disconnect).\n",
              id, user.c_str(), mClientAddressText.c_str());
    }
    post_shutdown_session(eDisconnect_IdleUserTimeout, false);
    return true;
}

// ---------------------------------------------------------------------------
// The attention timer

void afp_session::sAttentionTimerCallback(void* session) { static_cast<afp_session*>(session)->AttentionTimerFire(); }

// Refreshes the change counts of the open volumes and sends at most one attention per round. It
// ends by priming the next round even after a failed send; PrimeAttentionTimer itself declines
// once the session is shutting down.
void afp_session::AttentionTimerFire() {
    const unsigned long id = mSessionID;
    QVLOG(AfpSession, Debug, "(0x%08lx) afp_session::AttentionTimerFire\n", id);
    set_afp_session_for_thread(this, __FILE__, __LINE__);
    // For a sleeping client the counts are not refreshed either, so this round does not use up a
    // change that the client was never told about.
    if (GetServerNotificationTime() != 0 && GetStatus() != kSessionStatus_Sleeping && !mLife.m_shutting_down.load()) {
        const bool changed = mOpenVolumes.RefreshChangeCounts(&GetVolumeChangeCount);
        // One attention for every volume that changed.
        if (changed && !SendAttention(kDSIAttention_VolumeChanged)) {
            // Read before any logging, which could overwrite the thread's last error.
            const DWORD error = GetLastError();
            // These codes mean the connection is already gone, an ordinary end that is logged as
            // information. Other errors are logged as warnings, but both lead to the shutdown
            // below.
            if (error == WSAECONNABORTED || error == WSAENOTSOCK || error == ERROR_NETNAME_DELETED) {
                QVLOG(AfpSession, Info, "(0x%08lx) error sending DSIAttention request - connection aborted\n", id);
            } else {
                QVLOG(AfpSession, Warn, "(0x%08lx) error sending DSIAttention request, error = (%d)\n", id,
                      static_cast<int>(error));
            }
            post_shutdown_session(eDisconnect_ClientShutdown, false);
        }
    }
    PrimeAttentionTimer();
    clear_afp_session_for_thread(__FILE__, __LINE__);
}

// ---------------------------------------------------------------------------
// Server messages

void afp_session::SendServerMessageAttention() {
    // Waits for a running command to finish, unlike the probe in TickleTimerFire, so the caller
    // may block here. The shutdown flag is tested after the wait because it may have been set
    // meanwhile.
    ST_CRITICAL_SECTION(lock, &m_handling_command_lock);
    if (mLife.m_shutting_down.load()) {
        return;
    }
    // The attention carries only a code; the text stays in the session, where GetServerMessage
    // reads it.
    if (!SendAttention(kDSIAttention_ServerMessage)) {
        QVLOG(AfpSession, Warn, "(0x%08lx) error sending server message attention, error = (%d)\n",
              static_cast<unsigned long>(mSessionID), static_cast<int>(GetLastError()));
        post_shutdown_session(eDisconnect_ClientShutdown, false);
    }
}

// Stores the text first and then queues the attention, so the worker cannot announce a message
// that is not there yet. Only the latest text is kept: if A and B are posted quickly, both
// attentions may find B. An empty message leaves the stored one as it is.
void afp_session::post_send_msg(const WString& message) {
    if (message.empty()) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mServerMessageLock);
        m_server_message = message;
    }
    auto* item = new MessageWorkItem{this, GetCurrentPooledThread()};
    // This reference keeps the session alive until the worker is done with it. It is taken before
    // the thread's async reference, so a refusal leaves only the item to free.
    if (!mLife.TakeReference(eSessionRef_SendMessage)) {
        delete item;
        return;
    }
    if (item->mPoolThread != nullptr) {
        // Matched by one ReleaseAsyncRef, in the callback or in the failure branch below.
        item->mPoolThread->AddAsyncRef();
    }
    CThreadPool* pool = AFPThreadPool();
    if (pool == nullptr ||
        !pool->QueueWorkItem(&afp_session::sSend_message_async, reinterpret_cast<OVERLAPPED*>(item))) {
        QVLOG(AfpSession, Error, "(0x%08lx) afp_session::post_send_msg(), error from QueueWorkItem = (%ld)\n",
              static_cast<unsigned long>(mSessionID), static_cast<long>(GetLastError()));
        if (item->mPoolThread != nullptr) {
            item->mPoolThread->ReleaseAsyncRef();
        }
        delete item;
        // The callback will not run, so its reference is dropped here, after the last use of the
        // session's members.
        DecrementSendMessageRefCount();
    }
}

void afp_session::sSend_message_async(DWORD, DWORD, OVERLAPPED* context) {
    auto* item = reinterpret_cast<MessageWorkItem*>(context);
    // Copied out because the item is deleted before the session is used.
    afp_session* session = item->mSession;
    if (item->mPoolThread != nullptr) {
        item->mPoolThread->ReleaseAsyncRef();
    }
    delete item;
    QVLOG(AfpSession, Debug, "(0x%08lx) afp_session::sSend_message_async request\n",
          static_cast<unsigned long>(session->mSessionID));
    set_afp_session_for_thread(session, __FILE__, __LINE__);
    session->SendServerMessageAttention();
    clear_afp_session_for_thread(__FILE__, __LINE__);
    session->DecrementSendMessageRefCount();  // last: the session may go now
}

// The last server message posted to the session.
WString afp_session::GetServerMessage() {
    // The returned copy is made while the lock is held, so a concurrent post_send_msg cannot
    // change the text halfway through.
    std::lock_guard<std::mutex> lock(mServerMessageLock);
    return m_server_message;
}

// Primes one ping, creating the timer on first use and reusing it afterwards. Since
// sLogonPingTimerCallback calls this again, the pings repeat until the password warning is no
// longer pending. Passing 0 selects the default: 10 s, or 10,000 ms.
void afp_session::PrimeLogonPingTimer(DWORD seconds) {
    if (!mLogin->IsAFP3() || !mLogin->IsPasswordWarningPending()) {
        return;
    }
    if (mTimers.mLogonPingTimer == nullptr && gTimingWheel != nullptr) {
        mTimers.mLogonPingTimer = gTimingWheel->CreateTimer(&afp_session::sLogonPingTimerCallback, this);
    }
    ASSERT_LOG(mTimers.mLogonPingTimer != 0);
    // The pointer is still null when there is no timing wheel; the ping is then left out.
    if (mTimers.mLogonPingTimer != nullptr) {
        mTimers.mLogonPingTimer->PrimeFromNow(
            static_cast<UINT64>(seconds != 0 ? seconds : kDefaultLogonPingSeconds) * 1000);
    }
}

void afp_session::sLogonPingTimerCallback(void* context) {
    auto* session = static_cast<afp_session*>(context);
    set_afp_session_for_thread(session, __FILE__, __LINE__);
    session->SendServerMessageAttention();
    // Primed only after the send has returned, so a send that waits for a long command delays the
    // next ping rather than overlapping it.
    session->PrimeLogonPingTimer(0);
    clear_afp_session_for_thread(__FILE__, __LINE__);
}

