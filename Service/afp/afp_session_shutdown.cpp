// Ending a session: the posted shutdown request, the graceful shutdown
// attention with its disconnect timer, cleanup phase 1 (socket closed,
// outstanding work waited for) and phase 2 (kept for a reconnect, or
// deleted), and the reconnect hooks.
//
// A shutdown always runs on a blocking worker, never on the thread that
// asked for it. Once the shutdown is hard no further shutdown is queued,
// so the counts cleanup phase 1 waits for can only fall; the thread that
// finds them all at zero decides the deletion (DecideDeletion) and deletes
// the session (afp_session_life.h).
#include "Service/afp/afp_session.h"

#include "Common/StCriticalSection.h"
#include "Common/TimingWheel.h"
#include "Common/log_entry_points.h"
#include "Common/unicode_compare.h"
#include "Service/afp/afp_command_names.h"
#include "Service/afp/afp_host.h"
#include "Service/afp/afp_session_internal.h"
#include "Service/foundation/Performance/PerformanceManager.h"
#include "Service/foundation/base/server_settings.h"
#include "Service/runtime/ThreadPool.h"
#include "platform/clock.h"

// One shutdown request on its way between threads. It is heap-allocated and has one owner at a
// time: the queued work item, then internal_session_shutdown, and after that possibly
// mDisconnectItem while the client is given time to leave. Phase 1 makes a fresh one for
// mPhase2Item, with no pool thread.
struct afp_shutdown_work_item {
    afp_session* mSession;
    CPooledThread* mPoolThread;
    DWORD mReason;
    bool mForce;
};

namespace {

// Both the first delay of the phase 2 timer and the gap between its later tries.
constexpr DWORD kPhase2RetryMs = 1000;
// How often the session looks again at the work it waits for.
constexpr DWORD kShutdownPollMs = 100;

const char* YesNo(bool value) { return value ? "true" : "false"; }

}  // namespace

// The only way to end a session; 0 (the request is queued or ignored).
DWORD afp_session::post_shutdown_session(DWORD reason, bool force) {
    const unsigned long id = mSessionID;
    const std::string user = Utf16ToUtf8(mLogin->GetLogAndAdminUserName());
    // Made before it is known whether the request is accepted, so each path that does not queue it
    // has to delete it.
    auto* item = new ShutdownWorkItem{this, GetCurrentPooledThread(), reason, force};
    bool redundant = false;
    // The test runs inside TakeReference, and its false answer means that no shutdown count was
    // taken. That is why the refused path below deletes the item without calling
    // DecrementShutdownRefCount.
    const bool taken = mLife.TakeReference(eSessionRef_Shutdown, [&] {
        if (mLife.m_shutting_down_hard.load()) {
            return false;
        }
        // A soft shutdown already under way absorbs a second one that would be graceful too, but
        // lets a harder one through. During a server shutdown's attention, for example, another
        // graceful request is dropped, while eDisconnect_HardAbort is queued and takes the session
        // from soft to hard.
        redundant = mLife.m_shutting_down.load() && perform_graceful_shutdown(reason, force);
        return !redundant;
    });
    if (!taken) {
        if (redundant) {
            QVLOG(AfpSession, Debug,
                  "(0x%08lx) afp_session::post_shutdown_session IGNORING redundant request (client '%s', IP = %s, "
                  "reason = %s, force disconnect = %s)\n",
                  id, user.c_str(), mClientAddressText.c_str(), GetDisconnectReasonName(reason), YesNo(force));
        }
        delete item;
        return 0;
    }
    QVLOG(AfpSession, Info,
          "(0x%08lx) afp_session::post_shutdown_session request (client '%s', IP = %s, reason = %s, force disconnect "
          "= %s)\n",
          id, user.c_str(), mClientAddressText.c_str(), GetDisconnectReasonName(reason), YesNo(force));
    // Taken before queueing, because the work item may run, and release this reference, before
    // QueueWorkItem has even returned here.
    if (item->mPoolThread != nullptr) {
        item->mPoolThread->AddAsyncRef();
    }
    CThreadPool* pool = AFPThreadPool();
    if (pool == nullptr ||
        !pool->QueueWorkItem(&afp_session::sShutdown_session_async, reinterpret_cast<OVERLAPPED*>(item))) {
        QVLOG(AfpSession, Error, "(0x%08lx) afp_session::post_shutdown_session QueueWorkItem failed request (error = %ld)\n",
              id, static_cast<long>(GetLastError()));
        // A failed queueing undoes all that was taken: the thread reference, the item and the
        // shutdown count. The count goes last, since without it the session may be deleted by
        // another thread.
        if (item->mPoolThread != nullptr) {
            item->mPoolThread->ReleaseAsyncRef();
        }
        delete item;
        DecrementShutdownRefCount();
    }
    return 0;
}

// Performs nothing; it only decides. True means the client gets an attention and time to leave,
// false means the session goes hard at once. It is asked when the request is posted and again on
// the worker, and the answers can differ if the session's status changed in between.
bool afp_session::perform_graceful_shutdown(DWORD reason, bool force) {
    const bool reconnect = GetServerSupportsAFP3Reconnect();
    // The client of a waiting session has gone away, so there is nobody to send an attention to.
    if (reconnect && GetStatus() == kSessionStatus_WaitingForReconnect) {
        return false;
    }
    // Three groups: reasons that are never graceful, reasons that are graceful only while
    // reconnects are off, and reasons that go on to the sleep and cluster tests below. A tickle
    // timeout, for example, returns false with reconnects on and reaches those tests with them
    // off.
    switch (reason) {
    case eDisconnect_HardAbort:
    case eDisconnect_ClientShutdown:
    case eDisconnect_DisconnectionProcessTimeout:
    case eDisconnect_ExceededIOBufferLimit:
    case eDisconnect_LoginTimeout: return false;
    case eDisconnect_TickleTimeout:
    case eDisconnect_DisconnectOldSession:
    case eDisconnect_GetSessionToken:
    case eDisconnect_ReconnectExpiration:
        if (reconnect) {
            return false;
        }
        break;
    case eDisconnect_SleepInactivity:
    case eDisconnect_IdleUserTimeout:
    case eDisconnect_ServerShutdown:
    case eDisconnect_AdministrativeDisconnect:
    case eDisconnect_AdministrativeServerStop: break;
    // An unknown reason counts as graceful and skips the sleep and cluster tests.
    default:
        QVLOG(AfpSession, Error,
              "(0x%08lx) afp_session::perform_graceful_shutdown - invalid reason (client '%s', IP = %s, reason = %ld, "
              "force disconnect = %s)\n",
              static_cast<unsigned long>(mSessionID), Utf16ToUtf8(mLogin->GetLogAndAdminUserName()).c_str(),
              mClientAddressText.c_str(), static_cast<long>(reason), YesNo(force));
        return true;
    }
    if (GetStatus() == kSessionStatus_Sleeping) {
        QVLOG(AfpSession, Info,
              "(0x%08lx) afp_session::perform_graceful_shutdown - performing ungraceful shutdown because client is "
              "sleeping (client '%s', IP = %s)\n",
              static_cast<unsigned long>(mSessionID), Utf16ToUtf8(mLogin->GetLogAndAdminUserName()).c_str(),
              mClientAddressText.c_str());
        return false;
    }
    // On a clustered host an AFP3 client is cut off without an attention unless the shutdown is
    // forced. An unforced eDisconnect_ServerShutdown gives false here, the same reason with force
    // gives true.
    if (!force && mLogin->IsAFP3() && Installed<AFPHostFacts>::Get().IsClustered()) {
        return false;
    }
    return true;
}

// Runs on the pool's worker and gives back the reference on the posting thread that
// post_shutdown_session took. From here internal_session_shutdown owns the item.
void afp_session::sShutdown_session_async(DWORD, DWORD, OVERLAPPED* context) {
    auto* item = reinterpret_cast<ShutdownWorkItem*>(context);
    if (item->mPoolThread != nullptr) {
        item->mPoolThread->ReleaseAsyncRef();
        item->mPoolThread = nullptr;
    }
    QVLOG(AfpSession, Debug, "(0x%08lx) afp_session::sShutdown_session_async request\n",
          static_cast<unsigned long>(item->mSession->mSessionID));
    item->mSession->internal_session_shutdown(item);
}

// Moves the session one step on: from running to soft (attention sent, disconnect timer primed),
// or from running or soft to hard. Only the thread that makes it hard goes on to phase 1; the
// others just give their shutdown count back. That count keeps the session alive while this runs.
void afp_session::internal_session_shutdown(ShutdownWorkItem* item) {
    const unsigned long id = mSessionID;
    // Copied out because the item is deleted, or handed to the disconnect timer, before phase 1
    // needs these values.
    const DWORD reason = item->mReason;
    const bool force = item->mForce;
    set_afp_session_for_thread(this, __FILE__, __LINE__);
    const bool graceful = perform_graceful_shutdown(reason, force);
    const std::string user = Utf16ToUtf8(mLogin->GetLogAndAdminUserName());
    // Nothing is left to do once the session is hard, or when it is soft and this request is
    // graceful as well. Soft with a request that is not graceful gives false, so the step to hard
    // is still made.
    auto repeated = [&] {
        return mLife.m_shutting_down_hard.load() || (mLife.m_shutting_down.load() && graceful);
    };
    bool phase1Due = false;
    bool itemTaken = false;
    // A first look without the lock. It is repeated under the command lock, because another
    // shutdown may have got in while this one waited for it.
    if (repeated()) {
        QVLOG(AfpSession, Debug,
              "(0x%08lx)\tafp_session::internal_session_shutdown: REPEATED request to shutdown (client '%s', IP = %s, "
              "reason = %s, forced = %s) - last command processed was %s\n",
              id, user.c_str(), mClientAddressText.c_str(), GetDisconnectReasonName(reason), YesNo(force),
              GetAFPCommandName(mActivity.LastCommand()));
    } else {
        // Timers are moved into these under the locks, so that each has one deleter, and Delete()
        // is called after the locks are released.
        CTimer* disconnectTimerToDelete = nullptr;
        CTimer* attentionTimerToDelete = nullptr;
        {
            ST_CRITICAL_SECTION(lock, &m_handling_command_lock);
            if (repeated()) {
                QVLOG(AfpSession, Debug,
                      "(0x%08lx)\tafp_session::internal_session_shutdown: REPEATED request to shutdown (client '%s', "
                      "IP = %s, reason = %s, forced = %s) - last command processed was %s\n",
                      id, user.c_str(), mClientAddressText.c_str(), GetDisconnectReasonName(reason), YesNo(force),
                      GetAFPCommandName(mActivity.LastCommand()));
            } else {
                QVLOG(AfpSession, Info,
                      "(0x%08lx)\tafp_session::internal_session_shutdown: initiating shutdown of session (client '%s', "
                      "IP = %s, reason = %s, forced = %s) - last command processed was %s\n",
                      id, user.c_str(), mClientAddressText.c_str(), GetDisconnectReasonName(reason), YesNo(force),
                      GetAFPCommandName(mActivity.LastCommand()));
                if (mTimers.mLogonPingTimer != nullptr) {
                    mTimers.mLogonPingTimer->Delete();
                    mTimers.mLogonPingTimer = nullptr;
                }
                mLife.mShutdownReason = reason;
                if (graceful) {
                    WORD attentionID = 0;
                    // Set first: the client's answer to the attention is
                    // handled under the command lock, which this holds.
                    mLife.m_shutting_down = true;
                    if (SendAttention(kDSIAttention_Shutdown, &attentionID)) {
                        mLife.m_shutdown_attention_request_id = attentionID;
                        if (gTimingWheel != nullptr) {
                            // Stored before the timer is primed: the callback takes the item from
                            // here and does nothing if it finds none. itemTaken keeps the item
                            // from being deleted at the end of this method.
                            mLife.mDisconnectItem = item;
                            itemTaken = true;
                            mTimers.mDisconnectTimer =
                                gTimingWheel->CreateTimer(&afp_session::sDisconnectTimerCallback, this);
                            // PrimeFromNow takes milliseconds and the setting is in units of 100
                            // ns, so 600,000,000 becomes 60,000 ms, one minute.
                            mTimers.mDisconnectTimer->PrimeFromNow(GetClientDisconnectTime() / 10000);
                        }
                    } else {
                        QVLOG(AfpSession, Warn,
                              "(0x%08lx)\tafp_session::internal_session_shutdown: error sending attention (for "
                              "disconnect) (%d)\n",
                              id, static_cast<int>(GetLastError()));
                        // The client cannot be told, so waiting for it to leave is pointless: the
                        // session goes hard and phase 1 follows on this thread.
                        mLife.GoHard();
                        phase1Due = true;
                    }
                } else {
                    mLife.GoHard();
                    // Left by an earlier graceful shutdown that this one overtakes, or null when
                    // there was none.
                    disconnectTimerToDelete = mTimers.mDisconnectTimer;
                    mTimers.mDisconnectTimer = nullptr;
                    phase1Due = true;
                }
                mConnection.CancelTickleTimer();
            }
            // Two shutdowns of one session may run at once: one takes the
            // timer to delete it.
            if (mLife.m_shutting_down.load()) {
                // Nested inside the command lock. Code that needs both must take them in this
                // order, or two threads could deadlock.
                std::lock_guard<std::mutex> attentionLock(mTimers.mAttentionTimerLock);
                attentionTimerToDelete = mTimers.mAttentionTimer;
                mTimers.mAttentionTimer = nullptr;
            }
        }
        if (disconnectTimerToDelete != nullptr) {
            disconnectTimerToDelete->Delete();
            // The exchange settles the race with sDisconnectTimerCallback: whichever side comes
            // first gets the item and the other gets null, so it is deleted once. When the timer's
            // own callback brought about this shutdown, the slot is already empty and the delete
            // does nothing.
            delete mLife.mDisconnectItem.exchange(nullptr);
        }
        if (attentionTimerToDelete != nullptr) {
            attentionTimerToDelete->Delete();
        }
    }
    if (!itemTaken) {
        delete item;
    }
    if (phase1Due) {
        // This thread alone runs phase 1: it took the session from
        // "shutting down" to "hard", which happens once.
        DecrementShutdownRefCount();
        // This thread's own shutdown count had to go back first: phase 1 waits for the counts to
        // reach zero and would otherwise be waiting for itself.
        cleanup_session_phase1(reason, force);
        // The session may have been deleted by now, so from here on no member may be touched.
        clear_afp_session_for_thread(__FILE__, __LINE__);
        return;
    }
    clear_afp_session_for_thread(__FILE__, __LINE__);
    DecrementShutdownRefCount();  // last: the session may go now
}

// The client did not leave within its time. The callback posts a forced shutdown with a reason
// that is never graceful, so it is not dropped as redundant and takes the session from soft to
// hard. The stored item's reason serves only the log line. An empty slot means a hard shutdown has
// already claimed the item.
void afp_session::sDisconnectTimerCallback(void* context) {
    auto* session = static_cast<afp_session*>(context);
    ShutdownWorkItem* item = session->mLife.mDisconnectItem.exchange(nullptr);
    if (item == nullptr) {
        return;
    }
    set_afp_session_for_thread(session, __FILE__, __LINE__);
    QVLOG(AfpSession, Info,
          "(0x%08lx) afp_session::sDisconnectTimerCallback() disconnect timer fired (reason = %s, force disconnect = "
          "%s)\n---------------------------\n\n",
          static_cast<unsigned long>(session->mSessionID), GetDisconnectReasonName(item->mReason), YesNo(item->mForce));
    session->post_shutdown_session(eDisconnect_DisconnectionProcessTimeout, true);
    delete item;
    clear_afp_session_for_thread(__FILE__, __LINE__);
}

// Waits for copies and searches, closes the socket and then waits for the remaining counts. A
// session already waiting for a reconnect skips straight to the counts. It ends by running phase 2
// here or by leaving it to a timer, and in both cases the session may be gone when it returns.
void afp_session::cleanup_session_phase1(DWORD reason, bool force) {
    const unsigned long id = mSessionID;
    QVLOG(SessionLifeCycle, Debug,
          "(0x%08lx) afp_session::cleanup_session_phase1() shutting down session - reason = %d\n"
          "---------------------------\n\n",
          id, static_cast<int>(reason));
    if (GetStatus() != kSessionStatus_WaitingForReconnect) {
        // No time limit: the worker stays here until the last copy is done. At 100 ms a pass, the
        // warning on every 1000th pass comes about every 100 seconds.
        for (int pass = 0; mLife.m_outstanding_copy_files.load() > 0; ++pass) {
            if (pass == 0) {
                mLife.mWaitingForCopiesAndSearchesAtShutdownTime = NowFileTime();
                QVLOG(AfpSession, Info,
                      "(0x%08lx) afp_session::cleanup_session_phase1() shutting down -- waiting on outstanding copy "
                      "(%ld)\n",
                      id, static_cast<long>(mLife.m_outstanding_copy_files.load()));
            } else if (pass % 1000 == 0) {
                QVLOG(AfpSession, Warn, "(0x%08lx) afp_session::cleanup_session_phase1() STILL waiting on CopyFiles (%ld)...\n",
                      id, static_cast<long>(mLife.m_outstanding_copy_files.load()));
            }
            Installed<Clock>::Get().Pause(kShutdownPollMs);
        }
        // Looked at only after the copies have finished, with the same polling and the same rhythm
        // of warnings.
        for (int pass = 0; mLife.m_outstanding_cat_searches.load() > 0; ++pass) {
            if (pass == 0) {
                QVLOG(AfpSession, Info,
                      "(0x%08lx) afp_session::cleanup_session_phase1() shutting down -- waiting on outstanding cat "
                      "search (%ld)\n",
                      id, static_cast<long>(mLife.m_outstanding_cat_searches.load()));
            } else if (pass % 1000 == 0) {
                QVLOG(AfpSession, Warn,
                      "(0x%08lx) afp_session::cleanup_session_phase1() STILL waiting on CatSearches (%ld)...\n", id,
                      static_cast<long>(mLife.m_outstanding_cat_searches.load()));
            }
            Installed<Clock>::Get().Pause(kShutdownPollMs);
        }
        // A parked login is answered (to nobody) once the socket is closed.
        mConnection.close_socket();
        mLoginQueue.hurry_parked_login();
    }
    // Two tries at most: one at once and one after 100 ms. If counts are still held then, a timer
    // takes over, so that a slow operation does not keep this worker busy.
    for (int look = 0; !DecideDeletion(); ++look) {
        if (look == 0) {
            QVLOG(AfpSession, Debug,
                  "(0x%08lx) afp_session::cleanup_session_phase1() shutting down -- waiting on pending async "
                  "operations (ReadRefCount = %ld, WriteRefCount = %ld, FileIO = %ld, SendMessage = %ld, ForceClose = "
                  "%ld, ShutdownRefCount = %ld)\n",
                  id, static_cast<long>(mConnection.GetReadRefCount()), static_cast<long>(mConnection.GetWriteRefCount()),
                  static_cast<long>(mLife.Count(eSessionRef_FileIO)),
                  static_cast<long>(mLife.Count(eSessionRef_SendMessage)),
                  static_cast<long>(mLife.Count(eSessionRef_ForceClose)),
                  static_cast<long>(mLife.Count(eSessionRef_Shutdown)));
            Installed<Clock>::Get().Pause(kShutdownPollMs);
            continue;
        }
        QVLOG(AfpSession, Info,
              "(0x%08lx) afp_session::cleanup_session_phase1() STILL waiting on refcounts; setting up Phase 2 timer\n",
              id);
        // Carries reason and force over to the timer callback. The thread is null because no
        // reference on one is held.
        auto* item = new ShutdownWorkItem{this, nullptr, reason, force};
        mLife.mPhase2Item = item;
        if (gTimingWheel != nullptr) {
            mTimers.mCleanupPhase2Timer = gTimingWheel->CreateTimer(&afp_session::sCleanupPhase2TimerCallback, this);
            // Must be the last use of the session on this thread, since the callback may delete it
            // from now on.
            mTimers.mCleanupPhase2Timer->PrimeFromNow(kPhase2RetryMs);
        }
        return;
    }
    cleanup_session_phase2(reason, force);
}

// True means the calling thread now has the session to itself and must go on to phase 2. False
// means some count is still held, and the caller has to try again later.
bool afp_session::DecideDeletion() {
    if (!mLife.DecideDeletion([this] { return AreAllRefCountsZero(); })) {
        return false;
    }
    // Whoever dropped a count under the queue lock has left it once this
    // returns.
    mConnection.WaitForQueueLockHolders();
    return true;
}

// Tries the deletion again every second for as long as counts are held, and on success carries on
// with phase 2 in the timer's thread.
void afp_session::sCleanupPhase2TimerCallback(void* context) {
    auto* session = static_cast<afp_session*>(context);
    const unsigned long id = session->mSessionID;
    QVLOG(AfpSession, Debug, "(0x%08lx) afp_session::sCleanupPhase2TimerCallback() timer fired\n", id);
    if (!session->DecideDeletion()) {
        QVLOG(AfpSession, Warn,
              "(0x%08lx) afp_session::sCleanupPhase2TimerCallback() STILL waiting on refcounts; repriming Phase 2 "
              "timer (ReadRefCount = %ld, WriteRefCount = %ld, FileIO = %ld, SendMessage = %ld, ForceClose = %ld, "
              "ShutdownRefCount = %ld)\n",
              id, static_cast<long>(session->mConnection.GetReadRefCount()),
              static_cast<long>(session->mConnection.GetWriteRefCount()),
              static_cast<long>(session->mLife.Count(eSessionRef_FileIO)),
              static_cast<long>(session->mLife.Count(eSessionRef_SendMessage)),
              static_cast<long>(session->mLife.Count(eSessionRef_ForceClose)),
              static_cast<long>(session->mLife.Count(eSessionRef_Shutdown)));
        session->mTimers.mCleanupPhase2Timer->PrimeFromNow(kPhase2RetryMs);
        return;
    }
    // Deleted from inside its own callback: freed once the callback returns.
    session->mTimers.mCleanupPhase2Timer->Delete();
    session->mTimers.mCleanupPhase2Timer = nullptr;
    ShutdownWorkItem* item = session->mLife.mPhase2Item;
    session->mLife.mPhase2Item = nullptr;
    // Without a stored item the session ends as an unforced hard abort.
    const DWORD reason = item != nullptr ? item->mReason : eDisconnect_HardAbort;
    const bool force = item != nullptr && item->mForce;
    delete item;
    set_afp_session_for_thread(session, __FILE__, __LINE__);
    session->cleanup_session_phase2(reason, force);
    clear_afp_session_for_thread(__FILE__, __LINE__);
}

// Decides what becomes of a session with no work left: kept for a reconnect, or deleted. Both
// callers come here only after DecideDeletion returned true, and neither may use the session
// afterwards, because it may be gone.
void afp_session::cleanup_session_phase2(DWORD reason, bool force) {
    (void)force;
    const unsigned long id = mSessionID;
    QVLOG(SessionLifeCycle, Debug,
          "(0x%08lx) afp_session::cleanup_session_phase2() shutting down session - reason = %d\n"
          "---------------------------\n\n",
          id, static_cast<int>(reason));
    bool deleteSession = true;
    bool counted = true;
    // The reasons under which the client dropped away or did not answer, so it may come back.
    // Others, such as eDisconnect_DisconnectOldSession or eDisconnect_ReconnectExpiration, lead to
    // deletion.
    const bool keepsState = reason == eDisconnect_HardAbort || reason == eDisconnect_ClientShutdown ||
                            reason == eDisconnect_TickleTimeout || reason == eDisconnect_DisconnectionProcessTimeout;
    // The token is needed because a later connection names the session by it; a client that took
    // none could not find its way back. A user who logged out is not expected back either.
    if (GetServerSupportsAFP3Reconnect() && keepsState && mLogin->IsLoggedIn() && !mLogin->IsLoggedOut() &&
        !Installed<AFPHostFacts>::Get().IsServiceStopping() && !mReconnect.mSessionTokenID.empty()) {
        if (mLife.m_shutting_down_initiated_gracefully.load()) {
            counted = false;
        } else {
            // Without open forks or volumes there is nothing to hand over, so such a session is
            // deleted, and so is a guest's.
            const bool hasOpenItems = CountOpenForks() > 0 || !mOpenVolumes.Empty();
            if (!mLogin->IsGuest() && hasOpenItems) {
                SessionList& list = GetSessionList();
                ST_CRITICAL_SECTION(lock, &list.mLock);
                // If a new session is already named to receive the assets, this one does not wait
                // and is deleted below. Test and marking share one hold of the list lock, so no
                // hand-over under that lock can come between them.
                if (mReconnect.mSessionToTransferAssetsTo == nullptr) {
                    MarkAsWaitingForReconnect();
                    deleteSession = false;
                    // Open to a hand-over's shutdown from the moment the
                    // session can be found waiting (under this lock).
                    mLife.ReopenForWork();
                }
            }
        }
    }
    // Stands before the early return below, so a session kept for a reconnect counts as a
    // disconnect too.
    if (counted && !mLife.m_shutting_down_initiated_gracefully.load() && mLogin->IsLoggedIn()) {
        AddToGlobalCounter(ePerfCounter_UserDisconnects, 1);
    }
    if (!deleteSession) {
        // Kept: the session may be shut down again later.
        mLife.ReopenForWork();
        return;
    }
    // Both callers reach this with no counts held. No member may be used after it, here or in the
    // callers.
    delete this;
}

// Marks the session as waiting and notes since when. If that makes too many, it ends the
// longest-waiting one found for the same user at the same address. The session just marked is
// never the one chosen.
void afp_session::MarkAsWaitingForReconnect() {
    const unsigned long id = mSessionID;
    QVLOG(AfpSession, Info, "(0x%08lx) afp_session::MarkAsWaitingForReconnect. IP %s\n", id, mClientAddressText.c_str());
    if (GetStatus() == kSessionStatus_WaitingForReconnect) {
        QVLOG(AfpSession, Info,
              "(0x%08lx) afp_session::MarkAsWaitingForReconnect called, but the session is already marked for "
              "reconnect. IP %s\n",
              id, mClientAddressText.c_str());
    } else {
        SetStatus(kSessionStatus_WaitingForReconnect);
        mReconnect.mWaitingForReconnectStartTime = NowFileTime();
        const DWORD maximum = GetMaxDuplicateSessionsWaiting();
        // A maximum of 0 turns the limit off. The total only decides whether the list is walked:
        // with a maximum of 2 and three sessions waiting, 2 < 3 starts the walk, which then counts
        // this user's sessions alone.
        if (maximum > 0 && maximum < GetNumSessionsWaitingForReconnect()) {
            // Caller holds the session-list lock (recursive).
            SessionList& list = GetSessionList();
            ST_CRITICAL_SECTION(lock, &list.mLock);
            DWORD count = 0;
            afp_session* earliest = nullptr;
            ForEachSession(list, [&](afp_session* other) {
                // The callback cannot stop the walk, so once enough matches are counted it ignores
                // the remaining sessions. This also keeps the shutdown below from being posted
                // twice.
                if (earliest != nullptr && count >= maximum) {
                    return;
                }
                // Only waiting sessions with the same client address, user name and domain count.
                // One user's reconnects therefore never push out another's.
                if (other == this || other->GetStatus() != kSessionStatus_WaitingForReconnect ||
                    !other->IsSameClientAddress(mClientAddress) ||
                    CompareNormalizedUnicode(other->mLogin->GetAuthUserName().c_str(), mLogin->GetAuthUserName().c_str(), false) != 0 ||
                    CompareNormalizedUnicode(other->mLogin->GetAuthDomainName().c_str(), mLogin->GetAuthDomainName().c_str(), false) != 0) {
                    return;
                }
                ++count;
                if (earliest == nullptr || other->mReconnect.mWaitingForReconnectStartTime <
                                               earliest->mReconnect.mWaitingForReconnectStartTime) {
                    earliest = other;
                }
                // With a maximum of 2 and two others waiting since times 10 and 5, the second
                // match brings the count to 2 and the one from time 5 is ended. The other one and
                // this session remain, which is the maximum.
                if (count >= maximum) {
                    QVLOG(AfpSession, Warn,
                          "(0x%08lx) afp_session::MarkAsWaitingForReconnect - maximum number of waiting sessions (%d) "
                          "exceeded - disconnecting session (0x%08lx). IP %s\n",
                          id, static_cast<int>(maximum), static_cast<unsigned long>(earliest->mSessionID),
                          mClientAddressText.c_str());
                    // Only queues the work, so it can be called in the middle of the walk. The
                    // other session is waiting for a reconnect, so its shutdown is not graceful
                    // and no attention is tried.
                    earliest->post_shutdown_session(eDisconnect_ReconnectExpiration, true);
                }
            });
        }
    }
    // Done for a session that was already marked as well. While the hard flag stood,
    // post_shutdown_session would drop the request that is to end this session later.
    mLife.ClearShutdown();
}

// Only stores the pointer. Phase 2 reads it to choose between waiting and deletion: once it is
// set, the session is no longer kept for a reconnect. Null withdraws the hand-over.
void afp_session::SetSessionToTransferAssetsTo(afp_session* session) {
    QVLOG(AfpSession, Info, "(0x%08lx) afp_session::SetSessionToTransferAssetsTo (0x%08lx)\n",
          static_cast<unsigned long>(mSessionID), static_cast<unsigned long>(session != nullptr ? session->mSessionID : 0));
    mReconnect.mSessionToTransferAssetsTo = session;
}

// Wakes the new session that waits on the event for the assets. With no event there is nobody to
// wake, so the call only logs a warning.
void afp_session::SignalSessionThatAssetsHaveBeenTransferred() {
    if (!mReconnect.mAssetsTransferredEvent) {
        QVLOG(AfpSession, Warn,
              "SignalSessionThatAssetsHaveBeenTransferred called for session (0x%08lx), but mAssetsTransferredEvent "
              "is invalid. IP %s\n",
              static_cast<unsigned long>(mSessionID), mClientAddressText.c_str());
        return;
    }
    mReconnect.mAssetsTransferredEvent->Set();
}
