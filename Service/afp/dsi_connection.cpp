// The connection's life, references and command queue.
#include "Service/afp/dsi_connection.h"

#include "Common/StCriticalSection.h"
#include "Common/TimingWheel.h"
#include "Common/log_entry_points.h"
#include "Service/afp/afp_connection_limits.h"
#include "Service/afp/afp_session.h"
#include "Service/afp/afp_session_internal.h"
#include "Service/foundation/base/server_settings.h"
#include "Service/runtime/ThreadPool.h"
#include "Service/runtime/session_routines.h"
#include "platform/completion_queue.h"
#include "platform/parked_identity.h"

#include <algorithm>

dsi_connection::dsi_connection(afp_session& session, SOCKET s) : mSession(session), mSocket(s) {
    InitializeCriticalSectionAndSpinCount(&mReentrantWSASendProtection, 1000);
    InitializeCriticalSectionAndSpinCount(&m_next_request_ID_lock, 1000);
    if (gTimingWheel != nullptr) {
        mTickleTimer = gTimingWheel->CreateTimer(&dsi_connection::sTickleTimerCallback, this);
        mThrottleTimer = gTimingWheel->CreateTimer(&dsi_connection::sThrottleTimerCallback, this);
    }
    ASSERT_LOG(mTickleTimer != 0);
    m_last_heard_from_client = NowFileTime();
}

dsi_connection::~dsi_connection() {
    Release();
    DeleteCriticalSection(&mReentrantWSASendProtection);
    DeleteCriticalSection(&m_next_request_ID_lock);
}

void dsi_connection::Release() {
    // Closed before, unless the session never got as far as its shutdown.
    close_descriptor();
    for (CTimer** timer : {&mTickleTimer, &mThrottleTimer}) {
        if (*timer != nullptr) {
            (*timer)->Delete();
            *timer = nullptr;
        }
    }
    FreeDSIRequest(mCarryOver);
    mCarryOver = nullptr;
    // Requests still queued when a session ends without its worker (none in
    // a clean shutdown: the queue holds read references).
    while (mQueueHead != nullptr) {
        DSIRequest* next = mQueueHead->mNext;
        FreeDSIRequest(mQueueHead);
        mQueueHead = next;
    }
    mQueueTail = nullptr;
    mQueueLength = 0;
}

bool dsi_connection::BindToPool() {
    CThreadPool* pool = AFPThreadPool();
    if (pool == nullptr || !pool->BindIoCompletionCallback(mSocket, &dsi_connection::socket_completion_routine)) {
        QVLOG(AfpSession, Error, "****   afp_session::bind_socket_to_iocompletion_pool() error (%ld)  ****\n",
              static_cast<long>(GetLastError()));
        return false;
    }
    DWORD shard = 0;
    CThreadPool::GetSocketShard(mSocket, &shard);
    mShard = shard;
    return true;
}

void dsi_connection::StartReceiving() {
    ++mSocketReadRefCount;
    initiate_read_phase1();
}

SOCKET dsi_connection::current_socket() {
    ST_CRITICAL_SECTION(lock, &mReentrantWSASendProtection);
    return mSocket;
}

void dsi_connection::close_socket() {
    close_descriptor();
    // A chain paused by the throttle ends when it is resumed.
    bool resume = false;
    {
        std::lock_guard<std::mutex> lock(mQueueLock);
        if (mReadPaused && !mResumeQueued) {
            mResumeQueued = true;
            resume = true;
        }
    }
    if (resume) {
        ResumeReadOnShard();
    }
}

void dsi_connection::close_descriptor() {
    SOCKET s = INVALID_SOCKET;
    PostedSend held;
    {
        ST_CRITICAL_SECTION(lock, &mReentrantWSASendProtection);
        s = mSocket;
        if (s != INVALID_SOCKET && mHeldFirst != nullptr) {
            // Replies held for a burst (a DSICloseSession's among them)
            // leave before the close, as any earlier send would have.
            held = post_send_locked(nullptr);
        }
        mSocket = INVALID_SOCKET;
    }
    finish_posted_send(held, nullptr);
    if (s != INVALID_SOCKET) {
        QVLOG(AfpSession, Debug, "(0x%08lx) afp_session::cleanup_session_phase1() closing socket\n",
              static_cast<unsigned long>(mSession.GetSessionID()));
        ShutdownSocket(s, SD_SEND);
        ::CloseSocket(s);
        if (mCountedAgainstAddress) {
            ConnectionClosed(mSession.GetClientAddress());
        }
        QVLOG(AfpSession, Debug, "(0x%08lx) afp_session::cleanup_session_phase1() socket closed\n",
              static_cast<unsigned long>(mSession.GetSessionID()));
    }
}

void dsi_connection::WaitForQueueLockHolders() { std::lock_guard<std::mutex> barrier(mQueueLock); }

// ---------------------------------------------------------------------------
// References

void dsi_connection::LogRefCountBelowZero(const char* counter, LONG value) {
    QVLOG(AfpSession, Error, "(0x%08lx) afp_session::Decrement%s() *** m%s < 0 (%ld) ***\n",
          static_cast<unsigned long>(mSession.GetSessionID()), counter, counter, static_cast<long>(value));
    mSession.LogDetailedSessionData();
}

void dsi_connection::DecrementSocketReadRefCount() {
    const LONG value = --mSocketReadRefCount;
    if (value < 0) {
        LogRefCountBelowZero("SocketReadRefCount", value);
    }
}

void dsi_connection::DecrementSocketWriteRefCount() {
    const LONG value = --mSocketWriteRefCount;
    if (value < 0) {
        LogRefCountBelowZero("SocketWriteRefCount", value);
    }
}

// ---------------------------------------------------------------------------
// Tickles

void dsi_connection::sTickleTimerCallback(void* context) {
    static_cast<dsi_connection*>(context)->mSession.TickleTimerFire();
}

void dsi_connection::PrimeTickleTimer(bool force) { PrimeTickleTimer(force, NowFileTime()); }

void dsi_connection::PrimeTickleTimer(bool force, UINT64 now) {
    if (mTickleTimer == nullptr || mSession.IsShuttingDown()) {
        return;
    }
    const UINT64 tickleTime = GetTickleTime();
    // Within a tenth of the period, and at most a wheel tick (one second),
    // the timer primed already fires when this one would.
    const UINT64 window = std::min<UINT64>(tickleTime / 10, k100nsPerSecond);
    if (!force && now - mTicklePrimedAt.load(std::memory_order_relaxed) < window) {
        return;
    }
    mTicklePrimedAt.store(now, std::memory_order_relaxed);
    mTickleTimer->PrimeFromNow(tickleTime / 10000);
}

void dsi_connection::CancelTickleTimer() {
    if (mTickleTimer != nullptr) {
        mTickleTimer->Cancel();
    }
}

void dsi_connection::SendTickle() {
    if (mSession.IsShuttingDown()) {
        return;
    }
    DSIRequest* request = AllocateDSIRequest();
    DSIHeader header;
    header.mFlags = kDSIFlag_Request;
    header.mCommand = kDSITickle;
    WriteDSIHeader(header, request->mData);
    if (!send_request(request, 0)) {
        QVLOG(AfpSession, Debug, "(0x%08lx) ****   error sending DSITickle request, error = (%d)  ****\n",
              static_cast<unsigned long>(mSession.GetSessionID()), static_cast<int>(GetLastError()));
        FreeDSIRequest(request);
        mSession.post_shutdown_session(eDisconnect_ClientShutdown, false);
    }
}

// ---------------------------------------------------------------------------
// The command queue

void dsi_connection::enqueue_command(DSIRequest* request) {
    bool startWorker = false;
    {
        std::lock_guard<std::mutex> lock(mQueueLock);
        request->mNext = nullptr;
        if (mQueueTail != nullptr) {
            mQueueTail->mNext = request;
        } else {
            mQueueHead = request;
        }
        mQueueTail = request;
        ++mQueueLength;
        if (!mCommandWorkerActive) {
            mCommandWorkerActive = true;
            startWorker = true;
        }
    }
    if (!startWorker) {
        return;
    }
    start_command_worker(request->mForkIO);
}

void dsi_connection::RegisterSessionRoutines() {
    session_routines::Register(&dsi_connection::socket_completion_routine);
    session_routines::Register(&dsi_connection::sProcessCommands);
}

void dsi_connection::start_command_worker(bool forkIO) {
    // A read or write that must wait for the disk waits best on a helper of
    // the shard that received it: it runs on the shard's processor and its
    // reply wakes no other. Anything else goes to the blocking workers.
    CThreadPool* pool = AFPThreadPool();
    auto* self = reinterpret_cast<OVERLAPPED*>(this);
    const bool queued =
        pool != nullptr && (forkIO ? pool->QueueShardHelperWorkItem(&dsi_connection::sProcessCommands, self)
                                   : pool->QueueWorkItem(&dsi_connection::sProcessCommands, self));
    if (!queued) {
        // Without a worker the commands run here; better late than lost.
        // This thread may be no pool worker: it leaves no user's credentials
        // parked for what it runs next.
        sProcessCommands(0, 0, self);
        SettleImpersonation();
    }
}

bool dsi_connection::OnShardHelper() {
    const CPooledThread* thread = GetCurrentPooledThread();
    return thread != nullptr && thread->HelperOf() != CPooledThread::kNoShard;
}

void dsi_connection::hand_commands_to_worker(DSIRequest* request) {
    {
        // Back at the head of the queue, with its queued reference; the
        // command worker stays active and moves to a blocking worker.
        std::lock_guard<std::mutex> lock(mQueueLock);
        request->mNext = mQueueHead;
        mQueueHead = request;
        if (mQueueTail == nullptr) {
            mQueueTail = request;
        }
        ++mQueueLength;
    }
    start_command_worker(false);
}

void dsi_connection::resume_command_queue() {
    bool start = false;
    {
        std::lock_guard<std::mutex> lock(mQueueLock);
        if (mQueueHead != nullptr) {
            start = true;
        } else {
            mCommandWorkerActive = false;
        }
    }
    if (start) {
        start_command_worker(false);
    }
}

DSIRequest* dsi_connection::pop_command(bool* resume) {
    DSIRequest* head = mQueueHead;
    if (head == nullptr) {
        mCommandWorkerActive = false;
        return head;
    }
    mQueueHead = head->mNext;
    if (mQueueHead == nullptr) {
        mQueueTail = nullptr;
    }
    --mQueueLength;
    if (mReadPaused && !mResumeQueued && mQueueLength < GetMaxIORequestsPerSession() &&
        mSocketWriteRefCount.load() <= static_cast<LONG>(GetMaxIORequestsPerSession())) {
        mResumeQueued = true;
        *resume = true;
    }
    return head;
}

void dsi_connection::sProcessCommands(DWORD, DWORD, OVERLAPPED* context) {
    auto* connection = reinterpret_cast<dsi_connection*>(context);
    DSIRequest* request = nullptr;
    bool resume = false;
    {
        std::lock_guard<std::mutex> lock(connection->mQueueLock);
        request = connection->pop_command(&resume);
    }
    const bool onHelper = OnShardHelper();
    while (request != nullptr) {
        if (resume) {
            resume = false;
            connection->ResumeReadOnShard();
        }
        if (onHelper && !request->mForkIO) {
            // A helper shares the shard's processor: other commands (a
            // search, a listing, a login) run on a blocking worker.
            connection->hand_commands_to_worker(request);
            return;
        }
        // A large write's data may still be in the socket, the receive
        // chain waiting for it (dsi_connection_direct.cpp).
        const bool direct = request->mWriteInSocket > 0;
        connection->mSession.Requests().process_command(request);
        if (direct) {
            connection->finish_direct_write();
        }
        if (afp_session_login_queue::TakeCommandParked()) {
            // A login command went to the login pool or its timer, which
            // goes on with the queue when it is done; this worker only
            // drops the command's reference, the login holding its own.
            connection->DecrementSocketReadRefCount();
            return;
        }
        DSIRequest* next = nullptr;
        {
            std::lock_guard<std::mutex> lock(connection->mQueueLock);
            next = connection->pop_command(&resume);
        }
        if (resume && next == nullptr) {
            resume = false;
            connection->ResumeReadOnShard();
        }
        // The processed request's reference goes last: with no next request
        // the session may be deleted from here on.
        connection->DecrementSocketReadRefCount();
        request = next;
    }
}
