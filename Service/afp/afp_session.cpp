// The session object's life: construction and start on the accepting
// shard, the session list and session map, the thread's current session,
// the status with its counters, the reference counts and the session dump.
#include "Service/afp/afp_session.h"

#include "Common/StCriticalSection.h"
#include "Common/TimingWheel.h"
#include "Common/log_entry_points.h"
#include "Service/afp/afp_command_names.h"
#include "Service/afp/afp_host.h"
#include "Service/afp/afp_session_internal.h"
#include "Service/afp/recorder/DSIDumper.h"
#include "Service/foundation/Performance/PerformanceManager.h"
#include "Service/foundation/base/server_settings.h"
#include "Service/foundation/services/server_settings_setters.h"
#include "Service/runtime/ThreadPool.h"
#include "platform/clock.h"

#include <openssl/rand.h>

#include <cstring>
#include <map>

namespace {

// Incremented before use, so the first session gets ID 1.
std::atomic<DWORD> sSessionCounter{0};
// Sessions constructed and not yet destroyed: a session leaves the list at
// the start of its destruction (nobody may find it dying) but still deletes
// its timers after that, so the service stop waits for this count too.
std::atomic<std::size_t> sLiveSessions{0};
// A bare pointer that holds no reference on the session: whoever sets it must clear it before the
// thread turns to other work.
thread_local afp_session* tCurrentSession = nullptr;

// A multimap, because several sessions may be filed under one token ID. Removal therefore goes by
// the session pointer, not by the key.
struct SessionMap {
    CRITICAL_SECTION mLock;
    std::multimap<std::string, afp_session*> mSessions;  // guarded by mLock
};

// Built on first use and never freed, so the map and its lock stay usable even while static
// objects are being destroyed at exit. GetSessionList does the same for the list.
SessionMap& Map() {
    static auto* sMap = new SessionMap();
    return *sMap;
}

// The counters the session code counts, by type (101 to 126).
constexpr DWORD kFirstCounter = ePerfCounter_UsersTotal;
constexpr DWORD kLastCounter = ePerfCounter_MaxUsersWaitingForReconnect;
// One slot for each type, 26 in all: type 101 is slot 0 and type 126 is slot 25.
std::atomic<PerformanceCounter32*> sCounters[kLastCounter - kFirstCounter + 1];
// Tells a counter that does not exist from one not looked up yet; both have a null pointer above.
// Without it a missing counter would be searched for on each call.
std::atomic<bool> sCountersLookedUp[kLastCounter - kFirstCounter + 1];
// The manager the pointers above belong to: a new one (tests build one
// per case) makes them look up again.
std::atomic<DWORD> sCountersGeneration{0};

}  // namespace

// Adds a signed amount to a server-wide counter. Types within the range above go through the
// cached pointers, others through the general functions. Both take unsigned amounts, so the sign
// picks the operation: -1 becomes a subtraction of 1.
void AddToGlobalCounter(DWORD type, LONG amount) {
    if (type < kFirstCounter || type > kLastCounter) {
        if (amount >= 0) {
            IncrementGlobalPerformanceCounter32(type, static_cast<DWORD>(amount));
        } else {
            DecrementGlobalPerformanceCounter32(type, static_cast<DWORD>(-amount));
        }
        return;
    }
    // Pointers cached from an earlier manager must not be used with a new one. The slots are
    // emptied before the new generation is stored with release order, so a thread that reads that
    // generation also sees them emptied.
    const DWORD generation = GetPerformanceManagerGeneration();
    if (generation != sCountersGeneration.load(std::memory_order_acquire)) {
        for (std::size_t i = 0; i <= kLastCounter - kFirstCounter; ++i) {
            sCountersLookedUp[i].store(false, std::memory_order_release);
            sCounters[i].store(nullptr, std::memory_order_release);
        }
        sCountersGeneration.store(generation, std::memory_order_release);
    }
    const DWORD slot = type - kFirstCounter;
    PerformanceCounter32* counter = sCounters[slot].load(std::memory_order_acquire);
    if (counter == nullptr && !sCountersLookedUp[slot].load(std::memory_order_acquire)) {
        PerformanceInstance* global = GetPerformanceManager().GetGlobalInstance();
        counter = global != nullptr ? global->GetCounter(type) : nullptr;
        sCounters[slot].store(counter, std::memory_order_release);
        sCountersLookedUp[slot].store(true, std::memory_order_release);
    }
    // The manager has no global instance or no such counter: the amount is dropped without a word.
    if (counter == nullptr) {
        return;
    }
    if (amount >= 0) {
        counter->Add(static_cast<DWORD>(amount));
    } else {
        counter->Subtract(static_cast<DWORD>(-amount));
    }
}

SessionList& GetSessionList() {
    static auto* sList = new SessionList();
    return *sList;
}

CThreadPool* AFPThreadPool() { return CThreadPool::sMasterThreadPool; }

UINT64 NowFileTime() { return Installed<Clock>::Get().SystemTime100ns(); }

// Gives the client's address as text. The port is zeroed in a copy, so two connections from one
// machine give the same text and the caller's address keeps its port. Families other than IPv4 and
// IPv6 give "Unknown".
std::string MakeAddressStringA(const SOCKADDR_STORAGE& address) {
    if (address.ss_family != kAddressFamilyIPv4 && address.ss_family != kAddressFamilyIPv6) {
        return "Unknown";
    }
    SOCKADDR_STORAGE withoutPort = address;
    SetSocketAddressPort(&withoutPort, 0);
    return SocketAddressToStringA(withoutPort);
}

// ---------------------------------------------------------------------------
// Construction and start

afp_session::afp_session(SOCKET s, const SOCKADDR_STORAGE& clientAddress) : mConnection(*this, s) {
    sLiveSessions.fetch_add(1);
    InitializeCriticalSectionAndSpinCount(&m_handling_command_lock, 1000);
    mSessionID = ++sSessionCounter;
    mLogin = std::make_unique<afp_session_login>(mSessionID);
    // The timer is handed this session as a bare pointer, which is why the destructor must delete
    // it. Without a timing wheel the slot stays null and only the assertion below reports it.
    if (gTimingWheel != nullptr) {
        mTimers.mAttentionTimer = gTimingWheel->CreateTimer(&afp_session::sAttentionTimerCallback, this);
    }
    ASSERT_LOG(mTimers.mAttentionTimer != 0);

    const UINT64 now = NowFileTime();
    mActivity.Start(now);
    // Despite its name, this flag says that the login message is waiting: it is set when that text
    // is not empty, and do_afp_getsrvrmsg clears it on handing the text out.
    mLogin->SetPasswordWarningPending(!GetLoginMsgW().empty());

    // From here on other threads can reach the session through the list, so its ID, command lock,
    // login and activity record are made first.
    AddToSessionList();

    ASSERT_LOG((clientAddress.ss_family == 23) || (clientAddress.ss_family == 2));
    const int length = SocketAddressLength(clientAddress);
    if (length > 0) {
        std::memcpy(&mClientAddress, &clientAddress, static_cast<std::size_t>(length));
    }
    mClientAddressText = MakeAddressStringA(mClientAddress);
    mClientAddressTextW = Utf8ToUtf16(mClientAddressText);

    BYTE token[4] = {};
    // Zero stands for "no token", so a draw of four zero bytes is drawn again. The loop ends at
    // the first value other than zero or when RAND_bytes fails; the check below then takes a token
    // still at zero as the failure.
    while (RAND_bytes(token, sizeof token) == 1 && (mSessionToken = bytes::LoadU32BE(token)) == 0) {
    }
    if (mSessionToken == 0) {
        QVLOG(AfpSession, Warn, "(0x%08lx) could not make the session token\n", static_cast<unsigned long>(mSessionID));
    }
    if (RAND_bytes(mReconnect.mRecon1ServerNonce, sizeof mReconnect.mRecon1ServerNonce) != 1) {
        QVLOG(AfpSession, Warn, "(0x%08lx) could not make the reconnect nonce\n", static_cast<unsigned long>(mSessionID));
    }
    mLogin->SetRecon1ServerNonce(mReconnect.mRecon1ServerNonce);
    mLogin->SetClientAddressText(mClientAddressText);
    // The hook holds a bare this, so it must not be called once this session is gone. It lets the
    // login call TakeOverRecon1Token without knowing the session's type.
    mLogin->SetRecon1TakeoverHook(
        [this](const std::vector<BYTE>& credential, Recon1TakenOver* out) { return TakeOverRecon1Token(credential, out); });
}

// Starts a new session on the calling thread (the shard that accepted
// it): socket options, timers, the first receive.
void afp_session::bind_socket_to_iocompletion_pool(afp_session* session) {
    const unsigned long id = session->mSessionID;
    QVLOG(SessionLifeCycle, Debug, "\n\n---------------------------\n(0x%08lx) session started\n", id);
    QVLOG(SessionLifeCycle, Debug, "(0x%08lx) connected to %s\n", id, session->mClientAddressText.c_str());
    // Code called from here on finds the session through the thread's slot. Both ways out of this
    // method clear it, since the shard's thread goes on to serve other sessions.
    set_afp_session_for_thread(session, __FILE__, __LINE__);
    session->SetSocketOptions();
    session->start_session();
    // Without its place in the pool the connection cannot work, so a hard shutdown is posted and
    // neither the timers nor the first receive are started.
    if (!session->mConnection.BindToPool()) {
        session->post_shutdown_session(eDisconnect_HardAbort, true);
        clear_afp_session_for_thread(__FILE__, __LINE__);
        return;
    }
    // A shutdown may have begun during the steps above, and its session must not get fresh timers.
    // Otherwise they are armed before the first receive, so the login deadline already runs when
    // the client's first bytes arrive.
    if (!session->mLife.m_shutting_down.load()) {
        session->mConnection.PrimeTickleTimer(true);
        session->PrimeAttentionTimer();
        session->PrimeLoginDeadline();
    }
    session->mConnection.StartReceiving();
    clear_afp_session_for_thread(__FILE__, __LINE__);
}

void afp_session::SetSocketOptions() {
    const unsigned long id = mSessionID;
    const SOCKET socket = mConnection.current_socket();
    if (GetTCP_NODELAY() && SetSocketNoDelay(socket, true) != 0) {
        QVLOG(AfpSession, Warn, "(0x%08lx)\tfailed to set TCP_NODELAY\n", id);
    }
    // Linux has no cheap read-back of what the system chose before: the
    // values set are logged.
    const LONG receiveSize = static_cast<LONG>(GetTCP_SO_RCVBUF());
    const LONG sendSize = static_cast<LONG>(GetTCP_SO_SNDBUF());
    // A negative size means that this buffer has no value to set. With 65536 for receiving and -1
    // for sending, the call is made and only the receive size is logged; with both negative there
    // is no call. A failure is logged and the session goes on.
    if (receiveSize >= 0 || sendSize >= 0) {
        if (SetSocketBufferSizes(socket, receiveSize, sendSize) != 0) {
            QVLOG(Performance, Warn, "(0x%08lx)\tsetsockopt() of the buffer sizes failed (%ld)\n", id,
                  static_cast<long>(WSAGetLastError()));
        } else {
            if (receiveSize >= 0) {
                QVLOG(Performance, Info, "(0x%08lx)\tgetsockopt() new SO_RCVBUF = %ld bytes\n", id,
                      static_cast<long>(receiveSize));
            }
            if (sendSize >= 0) {
                QVLOG(Performance, Info, "(0x%08lx)\tgetsockopt() new SO_SNDBUF = %ld bytes\n", id,
                      static_cast<long>(sendSize));
            }
        }
    }
}

// Hands the connection's two end points to the recorder. Failures here are only logged: a session
// whose addresses cannot be read still starts, and its dumper is still created.
void afp_session::start_session() {
    const unsigned long id = mSessionID;
    // Zeroed first, so the recorder gets defined contents even when a lookup below fails.
    SOCKADDR_STORAGE local{};
    SOCKADDR_STORAGE peer{};
    const SOCKET socket = mConnection.current_socket();
    if (GetSocketName(socket, &local) != 0) {
        QVLOG(AfpSession, Warn, "(0x%08lx) afp_session::start_session: getsockname failed (%ld)\n", id,
              static_cast<long>(WSAGetLastError()));
    }
    if (GetPeerName(socket, &peer) != 0) {
        QVLOG(AfpSession, Warn, "(0x%08lx) afp_session::start_session: getpeername failed (%ld)\n", id,
              static_cast<long>(WSAGetLastError()));
    }
    if (peer.ss_family != kAddressFamilyIPv4 && peer.ss_family != kAddressFamilyIPv6) {
        QVLOG(AfpSession, Warn, "(0x%08lx) afp_session::start_session: unexpected socket type (%ld)\n", id,
              static_cast<long>(peer.ss_family));
    }
    mRecorder.CreateDSIDumper(mSessionID, peer, local);
}

// ---------------------------------------------------------------------------
// Destruction

afp_session::~afp_session() {
    const unsigned long id = mSessionID;
    QVLOG(SessionLifeCycle, Debug,
          "afp_session::~afp_session() entering...session 0x%08lx, sessionID %hu begin deleting the session\n", id,
          static_cast<unsigned short>(mSessionID));
    // Its helpers use the session's volumes: gone before any is closed.
    mKeptListing.LetGo(true);
    bool handingOver = false;
    {
        SessionList& list = GetSessionList();
        ST_CRITICAL_SECTION(lock, &list.mLock);
        // This first look decides whether the forks and volumes are closed now or kept open for
        // the new session. The lock is given up again afterwards, so an ordinary close does not
        // hold up everyone who needs the list.
        handingOver = mReconnect.mSessionToTransferAssetsTo != nullptr && GetServerSupportsAFP3Reconnect();
    }
    if (!handingOver) {
        QVLOG(SessionLifeCycle, Debug, "(0x%08lx) shutting down -- closing %d forks (%d that are not NULL)\n", id,
              static_cast<int>(mOpenForks.Slots()), static_cast<int>(mOpenForks.Count()));
        // Before the session leaves the list: the service stop deletes the
        // volumes once the list is empty, so no session may still be
        // closing one then. Forks before volumes: a fork holds its volume.
        CloseAllOpenForks();
        CloseAllOpenVolumes();
    }
    {
        // The hand-over happens under the session-list lock: the new session
        // waiting for it gives up under the same lock, so it is still there
        // (and still waiting) while its volumes and forks arrive.
        SessionList& list = GetSessionList();
        ST_CRITICAL_SECTION(lock, &list.mLock);
        // The target is read again because the lock was free in between and the new session may
        // have withdrawn. Still there, it receives the assets; gone after handingOver was found
        // true, the assets are closed here instead.
        afp_session* target = GetServerSupportsAFP3Reconnect() ? mReconnect.mSessionToTransferAssetsTo : nullptr;
        if (target != nullptr) {
            TransferAssets(target);
            // Only after the transfer: the signal lets the new session go on, and it must find its
            // forks and volumes complete.
            target->SignalSessionThatAssetsHaveBeenTransferred();
            ASSERT_LOG(CountOpenForks() == 0);
            ASSERT_LOG(mOpenVolumes.Empty());
        } else if (handingOver) {
            // The new session gave up waiting: what was kept for it closes.
            CloseAllOpenForks();
            CloseAllOpenVolumes();
        }
        mReconnect.mSessionToTransferAssetsTo = nullptr;
        // This takes the list lock a second time on the same thread, which a critical section
        // allows its owner.
        RemoveFromSessionList();
        // The map's lock is taken here while the list's is held. Code that needs both must take
        // them in this order, list before map, or two threads can wait for each other for good.
        if (GetServerSupportsAFP3Reconnect()) {
            RemoveFromSessionMap();
        }
    }
    // A slot still null was never filled and is skipped. A timer newly added to the session has to
    // be added here too, or it could fire with a pointer to a destroyed session.
    for (CTimer** timer :
         {&mTimers.mLogonPingTimer, &mTimers.mPasswordExpirationWarningTimer, &mTimers.mLoginDeadlineTimer,
          &mTimers.mDisconnectTimer, &mTimers.mCleanupPhase2Timer, &mTimers.mAttentionTimer, mLoginQueue.TimerSlot()}) {
        if (*timer != nullptr) {
            (*timer)->Delete();
            *timer = nullptr;
        }
    }
    mConnection.Release();
    mUserCounters.Release();
    QVLOG(SessionLifeCycle, Debug,
          "afp_session::~afp_session() exiting...session 0x%08lx, sessionID %hu finishing deleting the afp_session\n",
          id, static_cast<unsigned short>(mSessionID));
    // Pairs with the initialization in the constructor; no thread may hold or wait for the command
    // lock by now.
    DeleteCriticalSection(&m_handling_command_lock);
    sLiveSessions.fetch_sub(1);
}

// ---------------------------------------------------------------------------
// Session list and map

void afp_session::AddToSessionList() {
    AddToGlobalCounter(ePerfCounter_UsersTotal, 1);
    AddToGlobalCounter(ePerfCounter_MaxUsersTotal, 1);
    DWORD current = 0;
    DWORD maximum = 0;
    // The session is also counted under its present status, when that status has counters.
    // RemoveFromSessionList takes it off under the status it has then, so a change of status in
    // between has to move the count along.
    if (GetStatusCounters(&current, &maximum)) {
        AddToGlobalCounter(current, 1);
        AddToGlobalCounter(maximum, 1);
    }
    SessionList& list = GetSessionList();
    ST_CRITICAL_SECTION(lock, &list.mLock);
    // New sessions join at the tail, so the list runs from the oldest to the newest. These links
    // belong to the list and are changed only under its lock.
    mListPrev = list.mTail;
    mListNext = nullptr;
    if (list.mTail != nullptr) {
        list.mTail->mListNext = this;
    } else {
        list.mHead = this;
    }
    list.mTail = this;
    ++list.mLength;
}

void afp_session::RemoveFromSessionList() {
    AddToGlobalCounter(ePerfCounter_UsersTotal, -1);
    AddToGlobalCounter(ePerfCounter_MaxUsersTotal, -1);
    DWORD current = 0;
    DWORD maximum = 0;
    if (GetStatusCounters(&current, &maximum)) {
        AddToGlobalCounter(current, -1);
        AddToGlobalCounter(maximum, -1);
    }
    SessionList& list = GetSessionList();
    ST_CRITICAL_SECTION(lock, &list.mLock);
    // Each neighbour is joined to the other, and at an end the head or tail moves instead. For the
    // only session on the list both neighbours are null, so head and tail become null and the
    // length goes from 1 to 0.
    if (mListPrev != nullptr) {
        mListPrev->mListNext = mListNext;
    } else if (list.mHead == this) {
        list.mHead = mListNext;
    }
    if (mListNext != nullptr) {
        mListNext->mListPrev = mListPrev;
    } else if (list.mTail == this) {
        list.mTail = mListPrev;
    }
    mListPrev = mListNext = nullptr;
    // Counted down without checking that the session was listed, so this method must run just once
    // for each AddToSessionList.
    --list.mLength;
    // Off the list, the session records no more: its writer goes back to
    // the output file while the file is sure to be open.
    mRecorder.DetachNPSFileWriter();
}

// Sessions on the session list (the service stop waits for none).
std::size_t afp_session::GetSessionListLength() {
    SessionList& list = GetSessionList();
    ST_CRITICAL_SECTION(lock, &list.mLock);
    return list.mLength;
}

// Sessions not yet destroyed, listed or not (one that has left the list
// may still be releasing its timers).
std::size_t afp_session::GetLiveSessionCount() { return sLiveSessions.load(); }

// The token ID must be set before this call, since it becomes the key. Calling twice files two
// entries; RemoveFromSessionMap erases both.
void afp_session::AddToSessionMap() {
    ASSERT_LOG(!mReconnect.mSessionTokenID.empty());
    SessionMap& map = Map();
    ST_CRITICAL_SECTION(lock, &map.mLock);
    map.mSessions.emplace(mReconnect.mSessionTokenID, this);
}

// Walks the whole map comparing pointers instead of looking up the token, so an entry filed under
// an earlier token ID is found as well and logged. A session without a token ID is taken as never
// filed, and the lock is not touched.
void afp_session::RemoveFromSessionMap() {
    if (mReconnect.mSessionTokenID.empty()) {
        return;
    }
    SessionMap& map = Map();
    ST_CRITICAL_SECTION(lock, &map.mLock);
    for (auto it = map.mSessions.begin(); it != map.mSessions.end();) {
        if (it->second != this) {
            ++it;
            continue;
        }
        if (it->first != mReconnect.mSessionTokenID) {
            QVLOG(AfpSession, Warn,
                  "(0x%08lx) afp_session::RemoveFromSessionMap: removing session but the token in the map (%s) "
                  "doesn't match the session ID (%s)\n",
                  static_cast<unsigned long>(mSessionID), it->first.c_str(), mReconnect.mSessionTokenID.c_str());
        }
        // erase returns the entry after the erased one, so the loop steps forward itself only past
        // entries it keeps.
        it = map.mSessions.erase(it);
    }
}

// Runs work with the map itself, which it may search and change. A session being destroyed takes
// itself off the map under this same lock, so a pointer found here must not be used after work
// returns unless something else keeps the session alive.
void WithSessionMapLocked(const std::function<void(std::multimap<std::string, afp_session*>&)>& work) {
    SessionMap& map = Map();
    ST_CRITICAL_SECTION(lock, &map.mLock);
    work(map.mSessions);
}

// visit must not add or remove entries. The lock lets its own thread in again, so a removal from
// within would go through and could erase the very entry this loop stands on.
void ForEachSessionInMap(const std::function<void(afp_session*)>& visit) {
    SessionMap& map = Map();
    ST_CRITICAL_SECTION(lock, &map.mLock);
    for (auto& entry : map.mSessions) {
        visit(entry.second);
    }
}

// ---------------------------------------------------------------------------
// The thread's current session

afp_session* afp_session::get_afp_session_for_thread() { return tCurrentSession; }

void afp_session::set_afp_session_for_thread(afp_session* session, const char* file, LONG line) {
    QVLOG(AfpSession, Spew, "set_afp_session_for_thread: 0x%p -> 0x%p (%s, %ld)\n", static_cast<void*>(tCurrentSession),
          static_cast<void*>(session), file, static_cast<long>(line));
    // The former session is overwritten, not remembered: calls do not nest, and a caller that
    // needs the old value back must keep it itself.
    tCurrentSession = session;
}

void afp_session::clear_afp_session_for_thread(const char* file, LONG line) {
    set_afp_session_for_thread(nullptr, file, line);
}

afp_session* afp_session::GetCurrentSessionSafely(Logger&, const char*, LONG) {
    // The slot holds a session or nothing; no cast can fail here.
    return tCurrentSession;
}

void afp_session::ImpersonationFailed(DWORD error) {
    QVLOG(AfpSession, Error,
          "(0x%08lx) afp_session::handle_command() -- (***) Failed to impersonate logged on user (%ld)\n",
          static_cast<unsigned long>(mSessionID), static_cast<long>(error));
    // A request that cannot act as its user must not run under another identity, so the whole
    // session is brought down instead of one command being refused.
    post_shutdown_session(eDisconnect_HardAbort, true);
}

// ---------------------------------------------------------------------------
// Status and counters

// Waiting sessions of the whole server (counter 125).
DWORD afp_session::GetNumSessionsWaitingForReconnect() {
    return GetGlobalPerformanceCounter32(ePerfCounter_UsersWaitingForReconnect);
}

// Publishes the instance a login made (null: nothing); called under
// m_handling_command_lock.
void afp_session::AdoptPerformanceInstance(std::unique_ptr<PerformanceInstance> instance) {
    mUserCounters.Adopt(std::move(instance));
}

void afp_session::IncrementForkCount() {
    PerformanceInstance* instance = GetPerformanceInstance();
    // Without a user's instance neither counter moves, so the user's figure and the server's stay
    // in step; DecrementForkCount makes the same test. If only the user's counter is missing, the
    // server's is still changed.
    if (instance == nullptr) {
        QVLOG(AfpSession, Warn, "( 0x%08lx) afp_session::IncrementForkCount - mPerformanceInstance is NULL!\n",
              static_cast<unsigned long>(mSessionID));
        return;
    }
    if (PerformanceCounter32* counter = instance->GetCounter(ePerfCounter_OpenForks)) {
        counter->Add(1);
    }
    AddToGlobalCounter(ePerfCounter_MaxFilesOpen, 1);
}

void afp_session::DecrementForkCount() {
    PerformanceInstance* instance = GetPerformanceInstance();
    if (instance == nullptr) {
        QVLOG(AfpSession, Warn, "( 0x%08lx) afp_session::DecrementForkCount - mPerformanceInstance is NULL!\n",
              static_cast<unsigned long>(mSessionID));
        return;
    }
    if (PerformanceCounter32* counter = instance->GetCounter(ePerfCounter_OpenForks)) {
        counter->Subtract(1);
    }
    AddToGlobalCounter(ePerfCounter_MaxFilesOpen, -1);
}

// Counts a lock the way IncrementForkCount counts a fork, for the user and for the server; every
// call needs its DecrementLockCount.
void afp_session::IncrementLockCount() {
    PerformanceInstance* instance = GetPerformanceInstance();
    if (instance == nullptr) {
        QVLOG(AfpSession, Warn, "( 0x%08lx) afp_session::IncrementLockCount - mPerformanceInstance is NULL!\n",
              static_cast<unsigned long>(mSessionID));
        return;
    }
    if (PerformanceCounter32* counter = instance->GetCounter(ePerfCounter_FileLocks)) {
        counter->Add(1);
    }
    AddToGlobalCounter(ePerfCounter_MaxFileLocks, 1);
}

void afp_session::DecrementLockCount() {
    PerformanceInstance* instance = GetPerformanceInstance();
    if (instance == nullptr) {
        QVLOG(AfpSession, Warn, "( 0x%08lx) afp_session::DecrementLockCount - mPerformanceInstance is NULL!\n",
              static_cast<unsigned long>(mSessionID));
        return;
    }
    if (PerformanceCounter32* counter = instance->GetCounter(ePerfCounter_FileLocks)) {
        counter->Subtract(1);
    }
    AddToGlobalCounter(ePerfCounter_MaxFileLocks, -1);
}

void afp_session::IncrementNumberOfBytesReceived(DWORD bytes) {
    PerformanceInstance* instance = GetPerformanceInstance();
    if (instance == nullptr) {
        return;  // no user yet: nothing to count under
    }
    if (PerformanceCounter32* counter = instance->GetCounter(ePerfCounter_BytesReceivedPerSec)) {
        counter->Add(bytes);
    }
}

// Counted under the user alone, with no server-wide counter touched here. Bytes sent before login
// have no instance and are left out without a warning, being nothing unusual.
void afp_session::IncrementNumberOfBytesTransmitted(DWORD bytes) {
    PerformanceInstance* instance = GetPerformanceInstance();
    if (instance == nullptr) {
        return;
    }
    if (PerformanceCounter32* counter = instance->GetCounter(ePerfCounter_BytesTransmittedPerSec)) {
        counter->Add(bytes);
    }
}

// ---------------------------------------------------------------------------
// Reference counts

namespace {

// The counter's name goes into the text twice: "FileIORefCount" gives both DecrementFileIORefCount
// and mFileIORefCount. The count is reported, not put right.
void LogRefCountBelowZero(afp_session& session, const char* counter, LONG value) {
    QVLOG(AfpSession, Error, "(0x%08lx) afp_session::Decrement%s() *** m%s < 0 (%ld) ***\n",
          static_cast<unsigned long>(session.GetSessionID()), counter, counter, static_cast<long>(value));
    session.LogDetailedSessionData();
}

}  // namespace

void afp_session::DecrementFileIORefCount() {
    // Zero is the normal end, and -1 means one drop more than there were references. Once the
    // count is down another thread may find all counts at zero, so on the normal path nothing of
    // the session is touched after this line. The three methods below work alike.
    const LONG value = mLife.DropReference(eSessionRef_FileIO);
    if (value < 0) {
        LogRefCountBelowZero(*this, "FileIORefCount", value);
    }
}

void afp_session::DecrementSendMessageRefCount() {
    const LONG value = mLife.DropReference(eSessionRef_SendMessage);
    if (value < 0) {
        LogRefCountBelowZero(*this, "SendMessageRefCount", value);
    }
}

void afp_session::DecrementShutdownRefCount() {
    const LONG value = mLife.DropReference(eSessionRef_Shutdown);
    if (value < 0) {
        LogRefCountBelowZero(*this, "ShutdownRefCount", value);
    }
}

void afp_session::DecrementForceCloseRefCount() {
    const LONG value = mLife.DropReference(eSessionRef_ForceClose);
    if (value < 0) {
        LogRefCountBelowZero(*this, "ForceCloseRefCount", value);
    }
}

bool afp_session::AreAllRefCountsZero() const {
    // Tests for zero or less on the connection's counts, so one drop too many does not keep the
    // session from ever counting as idle. The counts are read one by one, so the answer is firm
    // only once no new references can be taken.
    return mConnection.GetReadRefCount() <= 0 && mConnection.GetWriteRefCount() <= 0 && mLife.CountsZero();
}

// ---------------------------------------------------------------------------
// Addresses and the dump

bool afp_session::IsSameClientAddress(const SOCKADDR_STORAGE& address) const {
    // Only the address counts, not the port, so a client that comes back from another port still
    // matches. One client seen first over IPv4 and then over IPv6 does not match, as the families
    // differ.
    if (address.ss_family != mClientAddress.ss_family) {
        return false;
    }
    if (address.ss_family == kAddressFamilyIPv4) {
        return std::memcmp(AsIPv4(&address)->sin_addr, AsIPv4(&mClientAddress)->sin_addr, 4) == 0;
    }
    if (address.ss_family == kAddressFamilyIPv6) {
        return std::memcmp(AsIPv6(&address)->sin6_addr, AsIPv6(&mClientAddress)->sin6_addr, 16) == 0;
    }
    QVLOG(AfpSession, Info, "\t(0x%08lx) Illegal session address type '%d'\n", static_cast<unsigned long>(mSessionID),
          static_cast<int>(address.ss_family));
    return false;
}

void afp_session::LogDetailedSessionData() {
    // Asked first, so that the user's name is not converted and the counts are not gathered when
    // nothing would be logged.
    if (!IsDebugLevelEnabled(eDebugCategory_AfpSession, eDebugLevel_Warn)) {
        return;
    }
    const unsigned long id = mSessionID;
    const std::string user = Utf16ToUtf8(mLogin->GetLogAndAdminUserName());
    LogAfpSessionWarn("(0x%08lx) afp_session::LogDetailedSessionData() - session for user '%s' ReadRefCount = %ld, "
                      "WriteRefCount = %ld, FileIO = %ld, SendMessage = %ld, ForceClose = %ld, ShutdownRefCount = %ld.\n",
                      id, user.c_str(), static_cast<long>(mConnection.GetReadRefCount()),
                      static_cast<long>(mConnection.GetWriteRefCount()),
                      static_cast<long>(mLife.Count(eSessionRef_FileIO)),
                      static_cast<long>(mLife.Count(eSessionRef_SendMessage)),
                      static_cast<long>(mLife.Count(eSessionRef_ForceClose)),
                      static_cast<long>(mLife.Count(eSessionRef_Shutdown)));
    const SOCKET socket = mConnection.current_socket();
    LogAfpSessionWarn("(0x%08lx) mSocket = %ld, mClientAddressText = %s, mStatus = %lu, m_attention_quantum = %lu\n", id,
                      static_cast<long>(socket == INVALID_SOCKET ? -1 : static_cast<long>(socket)),
                      mClientAddressText.c_str(), static_cast<unsigned long>(mActivity.GetStatus()),
                      static_cast<unsigned long>(m_attention_quantum.load()));
    LogAfpSessionWarn("(0x%08lx) m_shutting_down = %d, m_shutting_down_hard = %d, "
                      "m_shutting_down_initiated_gracefully = %d, m_shutdown_attention_request_id = %u\n",
                      id, mLife.m_shutting_down.load() ? 1 : 0, mLife.m_shutting_down_hard.load() ? 1 : 0,
                      mLife.m_shutting_down_initiated_gracefully.load() ? 1 : 0,
                      static_cast<unsigned>(mLife.m_shutdown_attention_request_id.load()));
    LogAfpSessionWarn("(0x%08lx) m_logged_in = %d, m_logged_out = %d, m_is_guest = %d, m_is_afp3 = %d, "
                      "m_last_afp_command = %s, previous = %s, m_outstanding_tickles = %d\n",
                      id, mLogin->IsLoggedIn() ? 1 : 0, mLogin->IsLoggedOut() ? 1 : 0, mLogin->IsGuest() ? 1 : 0,
                      mLogin->IsAFP3() ? 1 : 0,
                      GetAFPCommandName(mActivity.LastCommand()), GetAFPCommandName(mActivity.PreviousCommand()),
                      mConnection.GetOutstandingTickles());
    // Pointers, because a critical section must not be copied. The four locks are only looked at,
    // not taken, so the dump gets through this part even when another thread is stuck holding one;
    // the owners shown may be out of date by the time they are logged.
    const std::pair<const char*, CRITICAL_SECTION*> locks[] = {
        {"m_handling_command_lock", &m_handling_command_lock},
        {"mOpenForkListLock", mOpenForks.Lock()},
        {"mOpenVolumeListLock", mOpenVolumes.Lock()},
        {"mStatusUpdateLock", mActivity.StatusLock()},
    };
    for (const auto& [name, section] : locks) {
        LogAfpSessionWarn("%s owned by thread 0x%x, lock count is %d\n", name,
                          static_cast<unsigned>(section->OwningThread()), static_cast<int>(section->RecursionCount()));
    }
}
