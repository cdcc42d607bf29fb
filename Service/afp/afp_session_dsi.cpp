// The DSI receive chain of a session and the DSI command switch.
//
// The chain runs on the session's shard and never blocks. A receive takes
// as much as the request record's data area holds: the header and a small
// payload come in one call, and requests a client pipelined come with
// them; bytes that belong to the next packet move on to the next record
// (mCarryOver). The rest of a payload whose length is known is received
// with one call that completes only when it is all there; DSIWrite data
// goes straight into its I/O buffer. Every read is bounded by the lengths
// the header gives, checked before a byte of payload is received.
//
// A complete request goes to the command queue (afp_session.h) and the
// next read starts at once; the commands themselves run on a blocking
// worker.
#include "Service/afp/afp_session.h"

#include "Common/StCriticalSection.h"
#include "Common/TimingWheel.h"
#include "Common/log_entry_points.h"
#include "Service/afp/afp_command_names.h"
#include "Service/afp/afp_command_observer.h"
#include "Service/afp/afp_host.h"
#include "Service/afp/afp_session_internal.h"
#include "Service/foundation/Performance/PerformanceManager.h"
#include "Service/foundation/base/server_settings.h"
#include "Service/runtime/ThreadPool.h"
#include "platform/completion_queue.h"
#include "platform/token.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr DWORD kThrottlePollMs = 1000;
constexpr UINT64 kThrottleGiveUp100ns = 10 * k100nsPerSecond;

// How the bytes a receive delivered are spread over the record's buffers.
void ApplyReceived(DSIRequest* request, DWORD bytes) {
    DWORD left = bytes;
    for (DWORD i = 0; i < request->mBufferCount && left > 0; ++i) {
        WSABUF& buffer = request->mBuffers[i];
        const DWORD take = left < buffer.len ? left : buffer.len;
        const BYTE* at = reinterpret_cast<const BYTE*>(buffer.buf);
        if (at >= request->mData && at < request->mData + kDSIRequestDataSize) {
            request->mHave += take;
        } else if (request->mOperation == eDSIOperation_Drain) {
            request->mDrainLeft -= take;
        } else {
            request->mWriteHave += take;
        }
        buffer.buf += take;
        buffer.len -= take;
        left -= take;
    }
    // Entries that are full are dropped and the later one moves down.
    DWORD kept = 0;
    for (DWORD i = 0; i < request->mBufferCount; ++i) {
        if (request->mBuffers[i].len > 0) {
            request->mBuffers[kept++] = request->mBuffers[i];
        }
    }
    request->mBufferCount = kept;
}

}  // namespace

// ---------------------------------------------------------------------------
// Starting, pausing and resuming the chain

void afp_session::initiate_read_phase1() {
    DSIRequest* request = take_next_request();
    if (request != nullptr) {
        continue_receive(request);
    }
}

bool afp_session::may_read_on() {
    if (m_shutting_down_hard.load() || mSocket == INVALID_SOCKET) {
        end_receive_chain(nullptr);
        return false;
    }
    std::lock_guard<std::mutex> lock(mQueueLock);
    const DWORD maximum = GetMaxIORequestsPerSession();
    if (WriteThrottleAllowsRead() && mQueueLength < maximum) {
        return true;
    }
    // Paused: sends that complete, the command worker or the throttle
    // timer resume the chain on this shard.
    mReadPaused = true;
    if (mQueueLength >= maximum) {
        QVLOG(AfpSession, Debug, "(0x%08lx) %lu commands are queued; the session's reads wait for them\n",
              static_cast<unsigned long>(mSessionID), static_cast<unsigned long>(mQueueLength));
    } else if (mThrottleWaitStart == 0) {
        mThrottleWaitStart = NowFileTime();
        QVLOG(AfpSession, Info,
              "(0x%08lx) afp_session::WaitForSocketWriteRefCount: ref count (%ld) is above the maximum (%ld); the "
              "session's reads wait\n",
              static_cast<unsigned long>(mSessionID), static_cast<long>(mSocketWriteRefCount.load()),
              static_cast<long>(maximum));
        if (mThrottleTimer != nullptr) {
            mThrottleTimer->PrimeFromNow(kThrottlePollMs);
        }
    }
    return false;
}

bool afp_session::WriteThrottleAllowsRead() {
    // Caller holds mQueueLock.
    if (mSocketWriteRefCount.load() <= static_cast<LONG>(GetMaxIORequestsPerSession())) {
        mThrottleWaitStart = 0;
        return true;
    }
    if (mThrottleWaitStart != 0 && NowFileTime() - mThrottleWaitStart >= kThrottleGiveUp100ns) {
        QVLOG(AfpSession, Warn,
              "afp_session::WaitForSocketWriteRefCount: ref count (%ld) exceeded maximum (%ld) even after 10 "
              "seconds\n",
              static_cast<long>(mSocketWriteRefCount.load()), static_cast<long>(GetMaxIORequestsPerSession()));
        mThrottleWaitStart = 0;
        return true;
    }
    return false;
}

void afp_session::sThrottleTimerCallback(void* context) {
    auto* session = static_cast<afp_session*>(context);
    bool resume = false;
    {
        std::lock_guard<std::mutex> lock(session->mQueueLock);
        if (!session->mReadPaused || session->mResumeQueued) {
            return;
        }
        if (session->m_shutting_down_hard.load() || session->WriteThrottleAllowsRead()) {
            session->mResumeQueued = true;
            resume = true;
        } else if (session->mThrottleTimer != nullptr) {
            session->mThrottleTimer->PrimeFromNow(kThrottlePollMs);
        }
    }
    if (resume) {
        session->ResumeReadOnShard();
    }
}

void afp_session::ResumeReadOnShard() {
    // The paused chain's read reference keeps the session alive until the
    // work item has run.
    CThreadPool* pool = AFPThreadPool();
    if (pool == nullptr || !pool->QueueShardWorkItem(mShard, &afp_session::sResumeReadWorkItem,
                                                     reinterpret_cast<OVERLAPPED*>(this))) {
        QVLOG(AfpSession, Error, "(0x%08lx) could not resume reading (%ld)\n", static_cast<unsigned long>(mSessionID),
              static_cast<long>(GetLastError()));
        post_shutdown_session(eDisconnect_ClientShutdown, true);
        end_receive_chain(nullptr);
    }
}

void afp_session::sResumeReadWorkItem(DWORD, DWORD, OVERLAPPED* context) {
    auto* session = reinterpret_cast<afp_session*>(context);
    {
        std::lock_guard<std::mutex> lock(session->mQueueLock);
        session->mReadPaused = false;
        session->mResumeQueued = false;
    }
    session->initiate_read_phase1();
}

void afp_session::end_receive_chain(DSIRequest* request) {
    FreeDSIRequest(request);
    FreeDSIRequest(mCarryOver);
    mCarryOver = nullptr;
    DecrementSocketReadRefCount();  // last: the session may go now
}

// ---------------------------------------------------------------------------
// Receiving

void afp_session::socket_completion_routine(DWORD error, DWORD bytes, OVERLAPPED* overlapped) {
    DSIRequest* request = DSIRequest::FromOverlapped(overlapped);
    afp_session* session = request->mSession;
    if (request->mPoolThread != nullptr) {
        request->mPoolThread->ReleaseAsyncRef();
        request->mPoolThread = nullptr;
    }
    request->mTransferred = bytes;
    if (request->mOperation == eDSIOperation_Send) {
        session->send_completed(request, error, bytes);
        return;
    }
    session->receive_completed(request, error, bytes);
}

void afp_session::receive_completed(DSIRequest* request, DWORD error, DWORD bytes) {
    const unsigned long id = mSessionID;
    IncrementNumberOfBytesReceived(bytes);
    if (error != ERROR_SUCCESS || bytes == 0) {
        if (error == ERROR_OPERATION_ABORTED) {
            QVLOG(AfpSession, Info, "(0x%08lx) afp_session::socket_completion_routine() operation aborted (%lu)\n", id,
                  static_cast<unsigned long>(error));
        } else if (error != ERROR_SUCCESS) {
            QVLOG(AfpSession, Debug, "(0x%08lx) afp_session::socket_completion_routine() error (%lu)\n", id,
                  static_cast<unsigned long>(error));
        } else {
            QVLOG(AfpSession, Debug, "(0x%08lx) afp_session::socket_completion_routine() detected connection shutdown\n",
                  id);
        }
        post_shutdown_session(eDisconnect_ClientShutdown, false);
        end_receive_chain(request);
        return;
    }
    if (m_shutting_down_hard.load()) {
        end_receive_chain(request);
        return;
    }
    ApplyReceived(request, bytes);
    if (bytes < request->mRequested && request->mBufferCount == 0) {
        read_more_data(request);
        return;
    }
    // A receive that came short continues where it stopped (the scatter
    // list has moved on); a full one goes on to the next step.
    continue_receive(request);
}

void afp_session::read_more_data(DSIRequest* request) {
    // Only reached when a receive claimed fewer bytes than asked for and
    // yet filled every entry: the request is not what the header said.
    QVLOG(AfpSession, Error, "(0x%08lx) afp_session::read_more_data() -- bufferCount == 0, ILLEGAL\n",
          static_cast<unsigned long>(mSessionID));
    post_shutdown_session(eDisconnect_HardAbort, true);
    end_receive_chain(request);
}

afp_session::ReceiveResult afp_session::post_receive(DSIRequest* request, bool waitAll) {
    request->mRequested = 0;
    for (DWORD i = 0; i < request->mBufferCount; ++i) {
        request->mRequested += request->mBuffers[i].len;
    }
    request->mTransferred = 0;
    CPooledThread* thread = GetCurrentPooledThread();
    if (thread != nullptr) {
        thread->AddAsyncRef();
    }
    request->mPoolThread = thread;
    DWORD flags = waitAll ? kMsgWaitAll : 0;
    DWORD received = 0;
    const int result =
        WSARecv(mSocket, request->mBuffers, request->mBufferCount, &received, &flags, &request->mOverlapped);
    if (result == SOCKET_ERROR && WSAGetLastError() == WSA_IO_PENDING) {
        return eReceive_Pending;  // the completion goes on
    }
    const DWORD error = result == 0 ? ERROR_SUCCESS : WSAGetLastError();
    if (thread != nullptr) {
        thread->ReleaseAsyncRef();
    }
    request->mPoolThread = nullptr;
    if (result != 0) {
        QVLOG(AfpSession, Debug, "(0x%08lx) afp_session::initiate_read_phase1() error in WSARecv (%d)\n",
              static_cast<unsigned long>(mSessionID), static_cast<int>(error));
        post_shutdown_session(eDisconnect_ClientShutdown, request->mHeaderParsed);
        end_receive_chain(request);
        return eReceive_Ended;
    }
    request->mTransferred = received;
    if (received == 0) {
        receive_completed(request, ERROR_SUCCESS, 0);
        return eReceive_Ended;
    }
    IncrementNumberOfBytesReceived(received);
    if (m_shutting_down_hard.load()) {
        end_receive_chain(request);
        return eReceive_Ended;
    }
    ApplyReceived(request, received);
    return eReceive_Received;
}

void afp_session::continue_receive(DSIRequest* request) {
    // One loop for every step, so that receives that finish at once and a
    // burst of pipelined requests cost no stack.
    for (;;) {
        if (!request->mHeaderParsed) {
            if (request->mHave >= kDSIHeaderSize) {
                if (!handle_read_phase1(request)) {
                    return;  // refused
                }
                continue;
            }
            // Greedy: the header and whatever follows it, up to the data
            // area's end.
            request->mBufferCount = 1;
            request->mBuffers[0] = WSABUF{static_cast<ULONG>(kDSIRequestDataSize - request->mHave),
                                          reinterpret_cast<char*>(request->mData + request->mHave)};
            if (post_receive(request, false) != eReceive_Received) {
                return;
            }
            continue;
        }
        const DSIHeader& header = request->mHeader;
        const bool isWrite = header.mCommand == kDSIWrite;
        const DWORD commandEnd = static_cast<DWORD>(kDSIHeaderSize) +
                                 (isWrite ? header.mErrorCodeOrWriteOffset : header.mTotalDataLength);
        DWORD dataLeft = 0;
        const bool draining = request->mOperation == eDSIOperation_Drain;
        if (isWrite) {
            const DWORD writeLength = header.mTotalDataLength - header.mErrorCodeOrWriteOffset;
            dataLeft = draining ? request->mDrainLeft : writeLength - request->mWriteHave;
        }
        if (request->mHave >= commandEnd && dataLeft == 0) {
            handle_command(request);
            // The next header is read while this request waits or runs;
            // bytes of it that came along are used first.
            request = take_next_request();
            if (request == nullptr) {
                return;
            }
            continue;
        }
        // The rest of a packet of known length, in one completion: the
        // command part into the record, write data into its buffer.
        request->mBufferCount = 0;
        if (request->mHave < commandEnd) {
            request->mBuffers[request->mBufferCount++] =
                WSABUF{commandEnd - request->mHave, reinterpret_cast<char*>(request->mData + request->mHave)};
        }
        if (dataLeft > 0) {
            if (draining) {
                const DWORD piece = dataLeft < request->mIOBufferSize ? dataLeft : request->mIOBufferSize;
                request->mBuffers[request->mBufferCount++] = WSABUF{piece, reinterpret_cast<char*>(request->IOData())};
            } else {
                request->mBuffers[request->mBufferCount++] =
                    WSABUF{dataLeft, reinterpret_cast<char*>(request->IOData() + request->mWriteHave)};
            }
        }
        if (post_receive(request, true) != eReceive_Received) {
            return;
        }
    }
}

void afp_session::refuse_request(DSIRequest* request, const char* format, DWORD size, DWORD limit) {
    QVLOG(AfpSession, Warn, format, static_cast<unsigned long>(mSessionID), static_cast<unsigned long>(size),
          static_cast<unsigned long>(limit));
    post_shutdown_session(eDisconnect_HardAbort, true);
    end_receive_chain(request);
}

bool afp_session::handle_read_phase1(DSIRequest* request) {
    // Every header is a sign of life.
    m_outstanding_tickles = 0;
    m_last_heard_from_client = NowFileTime();
    DSIHeader header;
    ParseDSIHeader(request->mData, request->mHave, &header);
    const DWORD quantum = Installed<AFPHostFacts>::Get().GetServerQuantum();
    const DSIRequestShape shape = CheckDSIRequest(header, quantum);
    switch (shape.mCheck) {
    case eDSIRequestCheck_Ok: break;
    case eDSIRequestCheck_PayloadTooBig:
        refuse_request(request, "(0x%08lx) client DSI request (%lu) is too big (max is %lu)\n", header.mTotalDataLength,
                       shape.mLimit);
        return false;
    case eDSIRequestCheck_WriteTooBig:
        refuse_request(request, "(0x%08lx) client DSI Write request (%lu) is too big (max is %lu)\n",
                       shape.mWriteBufferSize, shape.mLimit);
        return false;
    case eDSIRequestCheck_BadWriteOffset:
        refuse_request(request, "(0x%08lx) client DSI Write request's command part (%lu) does not fit (max is %lu)\n",
                       header.mErrorCodeOrWriteOffset, shape.mLimit);
        return false;
    }
    request->mHeader = header;
    request->mHeaderParsed = true;
    if (header.mCommand != kDSIWrite) {
        request->mOperation = eDSIOperation_ReadPayload;
        const DWORD end = static_cast<DWORD>(kDSIHeaderSize) + header.mTotalDataLength;
        if (request->mHave > end) {
            // The next packet's bytes came along: they start the next record.
            mCarryOver = NewDSIRequest(this);
            std::memcpy(mCarryOver->mData, request->mData + end, request->mHave - end);
            mCarryOver->mHave = request->mHave - end;
            request->mHave = end;
        }
        return true;
    }
    // DSIWrite: the command part stays in the record; the data goes to an
    // I/O buffer, or, before login, through one quantum that is reused and
    // dropped (the command is refused; no unauthenticated peer makes the
    // server hold more than one quantum of its data).
    const DWORD commandEnd = static_cast<DWORD>(kDSIHeaderSize) + shape.mCommandLength;
    const DWORD packetEnd = commandEnd + shape.mWriteLength;
    DWORD alreadyData = 0;
    if (request->mHave > commandEnd) {
        alreadyData = request->mHave - commandEnd;
        if (alreadyData > shape.mWriteLength) {
            mCarryOver = NewDSIRequest(this);
            std::memcpy(mCarryOver->mData, request->mData + packetEnd, request->mHave - packetEnd);
            mCarryOver->mHave = request->mHave - packetEnd;
            alreadyData = shape.mWriteLength;
        }
    }
    if (!mLogin->IsLoggedIn() || mLogin->IsLoggedOut()) {
        request->mOperation = eDSIOperation_Drain;
        AttachDSIIOBuffer(request, GetDSIIOBuffer(quantum), quantum);
        request->mDrainLeft = shape.mWriteLength - alreadyData;
    } else {
        request->mOperation = eDSIOperation_ReadPayload;
        AttachDSIIOBuffer(request, GetDSIIOBuffer(shape.mWriteBufferSize), shape.mWriteBufferSize);
        if (alreadyData > 0) {
            std::memcpy(request->IOData(), request->mData + commandEnd, alreadyData);
        }
        request->mWriteHave = alreadyData;
    }
    request->mHave = request->mHave < commandEnd ? request->mHave : commandEnd;
    return true;
}

void afp_session::handle_command(DSIRequest* request) {
    request->mOperation = eDSIOperation_Command;
    request->mBufferCount = 0;
    // The command's time starts when the whole request is here (a DSIWrite's
    // data is not looked at: the command part is all the recorder reads).
    RecordPacket(request, true, request->Payload(), request->mHave - static_cast<DWORD>(kDSIHeaderSize));
    if (!answer_on_shard(request)) {
        enqueue_command(request);
    }
}

bool afp_session::answer_on_shard(DSIRequest* request) {
    const DSIHeader& header = request->mHeader;
    bool read = false;  // a handler's read, run here if it cannot wait for the disk
    if (header.mCommand == kDSIWrite) {
        if (request->mOperation != eDSIOperation_Drain && mLogin->IsLoggedIn() && !mLogin->IsLoggedOut()) {
            return false;  // the fork commands write the data
        }
    } else if (header.mCommand == kDSICommand && header.mTotalDataLength >= 1) {
        const BYTE command = request->Payload()[0];
        if (check_login_state_quietly(command) == afpNoErr && CommandHasHandler(command)) {
            if (command != kAFPRead && command != kAFPReadExt) {
                return false;
            }
            read = true;
        }
    }
    {
        std::lock_guard<std::mutex> lock(mQueueLock);
        if (mQueueLength != 0 || mCommandWorkerActive) {
            return false;  // behind what is queued, in order
        }
    }
    // A timer or a shutdown that holds the command lock is waited for on a
    // worker, never here.
    if (!TryEnterCriticalSection(&m_handling_command_lock)) {
        return false;
    }
    // Decided under the command lock, where the session's forks stay put.
    if (read && !read_may_run_on_shard(request)) {
        LeaveCriticalSection(&m_handling_command_lock);
        return false;
    }
    ++mSocketReadRefCount;  // as a queued request holds one
    request->mOperation = eDSIOperation_Command;
    if (read) {
        process_command(request);  // as a worker runs it: acting as the user
    } else {
        set_afp_session_for_thread(this, __FILE__, __LINE__);
        if (header.mCommand == kDSIWrite) {
            do_write_request(request);
        } else if (handle_client_request(request)) {
            post_shutdown_session(eDisconnect_HardAbort, true);
        }
        clear_afp_session_for_thread(__FILE__, __LINE__);
    }
    LeaveCriticalSection(&m_handling_command_lock);
    // The receive chain's own reference keeps the session.
    DecrementSocketReadRefCount();
    return true;
}

DSIRequest* afp_session::take_next_request() {
    if (!may_read_on()) {
        return nullptr;
    }
    DSIRequest* request = mCarryOver != nullptr ? mCarryOver : NewDSIRequest(this);
    mCarryOver = nullptr;
    request->mOperation = eDSIOperation_ReadHeader;
    return request;
}

// ---------------------------------------------------------------------------
// The command queue

void afp_session::enqueue_command(DSIRequest* request) {
    ++mSocketReadRefCount;  // the queued request's own reference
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
    start_command_worker(IsForkIORequest(request));
}

bool afp_session::IsForkIORequest(DSIRequest* request) {
    const DSIHeader& header = request->mHeader;
    if (header.mCommand != kDSIWrite && header.mCommand != kDSICommand) {
        return false;
    }
    if (header.mTotalDataLength < 1 || request->mHave <= static_cast<DWORD>(kDSIHeaderSize)) {
        return false;
    }
    const BYTE command = request->Payload()[0];
    return command == kAFPRead || command == kAFPReadExt || command == kAFPWrite || command == kAFPWriteExt;
}

void afp_session::start_command_worker(bool forkIO) {
    // A read or write that must wait for the disk waits best on a helper of
    // the shard that received it: it runs on the shard's processor and its
    // reply wakes no other. Anything else goes to the blocking workers.
    CThreadPool* pool = AFPThreadPool();
    auto* self = reinterpret_cast<OVERLAPPED*>(this);
    const bool queued = pool != nullptr && (forkIO ? pool->QueueShardHelperWorkItem(&afp_session::sProcessCommands, self)
                                                   : pool->QueueWorkItem(&afp_session::sProcessCommands, self));
    if (!queued) {
        // Without a worker the commands run here; better late than lost.
        sProcessCommands(0, 0, self);
    }
}

bool afp_session::OnShardHelper() {
    const CPooledThread* thread = GetCurrentPooledThread();
    return thread != nullptr && thread->HelperOf() != CPooledThread::kNoShard;
}

void afp_session::hand_commands_to_worker(DSIRequest* request) {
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

void afp_session::sProcessCommands(DWORD, DWORD, OVERLAPPED* context) {
    auto* session = reinterpret_cast<afp_session*>(context);
    DSIRequest* request = nullptr;
    bool resume = false;
    auto pop = [&]() {
        // Caller holds mQueueLock.
        DSIRequest* head = session->mQueueHead;
        if (head == nullptr) {
            session->mCommandWorkerActive = false;
            return head;
        }
        session->mQueueHead = head->mNext;
        if (session->mQueueHead == nullptr) {
            session->mQueueTail = nullptr;
        }
        --session->mQueueLength;
        if (session->mReadPaused && !session->mResumeQueued &&
            session->mQueueLength < GetMaxIORequestsPerSession() &&
            session->mSocketWriteRefCount.load() <= static_cast<LONG>(GetMaxIORequestsPerSession())) {
            session->mResumeQueued = true;
            resume = true;
        }
        return head;
    };
    {
        std::lock_guard<std::mutex> lock(session->mQueueLock);
        request = pop();
    }
    const bool onHelper = OnShardHelper();
    while (request != nullptr) {
        if (resume) {
            resume = false;
            session->ResumeReadOnShard();
        }
        if (onHelper && !IsForkIORequest(request)) {
            // A helper shares the shard's processor: other commands (a
            // search, a listing, a login) run on a blocking worker.
            session->hand_commands_to_worker(request);
            return;
        }
        session->process_command(request);
        if (TakeCommandParked()) {
            // A login command went to the login pool or its timer, which
            // goes on with the queue when it is done; this worker only
            // drops the command's reference, the login holding its own.
            session->DecrementSocketReadRefCount();
            return;
        }
        DSIRequest* next = nullptr;
        {
            std::lock_guard<std::mutex> lock(session->mQueueLock);
            next = pop();
        }
        if (resume && next == nullptr) {
            resume = false;
            session->ResumeReadOnShard();
        }
        // The processed request's reference goes last: with no next request
        // the session may be deleted from here on.
        session->DecrementSocketReadRefCount();
        request = next;
    }
}

void afp_session::process_command(DSIRequest* request) {
    const unsigned long id = mSessionID;
    set_afp_session_for_thread(this, __FILE__, __LINE__);
    const TokenRef token = mLogin->GetImpersonationToken();
    if (token) {
        if (!ImpersonateToken(token)) {
            QVLOG(AfpSession, Error,
                  "(0x%08lx) afp_session::handle_command() -- (***) Failed to impersonate logged on user (%ld)\n", id,
                  static_cast<long>(GetLastError()));
            post_shutdown_session(eDisconnect_HardAbort, true);
            FreeDSIRequest(request);
            clear_afp_session_for_thread(__FILE__, __LINE__);
            return;
        }
    }
    const bool isWrite = request->mHeader.mCommand == kDSIWrite;
    const bool isCommand = (request->mHeader.mCommand == kDSICommand && request->mHeader.mTotalDataLength >= 1) ||
                           (isWrite && request->mHeader.mErrorCodeOrWriteOffset >= 1);
    const BYTE command = isCommand ? request->Payload()[0] : 0;
    if (isWrite) {
        do_write_request(request);
    } else if (handle_client_request(request)) {
        post_shutdown_session(eDisconnect_HardAbort, true);
    }
    // Back to the service whoever the command left the thread acting as: a
    // login that succeeded leaves it as the new user, who is not the token
    // impersonated above.
    if (GetThreadToken() && !RevertToSelf()) {
        // Returning to the process's own credentials does not fail in
        // practice; if it ever did, a pool thread acting as this user would
        // serve the next session's commands as them. Stop rather than that.
        QVLOG(AfpSession, Error, "(0x%08lx) afp_session::process_command() -- could not revert to the service (%ld)\n",
              id, static_cast<long>(GetLastError()));
        std::abort();
    }
    if (isCommand) {
        Installed<AFPCommandObserver>::Get().CommandDone(id, command);
    }
    clear_afp_session_for_thread(__FILE__, __LINE__);
}

// ---------------------------------------------------------------------------
// The DSI command switch

bool afp_session::handle_client_request(DSIRequest* request) {
    AddToGlobalCounter(ePerfCounter_AfpCommandsRepliedTo, 1);
    AddToGlobalCounter(ePerfCounter_AfpCommandsRepliedToPerSec, 1);
    bool close = false;
    {
        ST_CRITICAL_SECTION(lock, &m_handling_command_lock);
        switch (request->mHeader.mCommand) {
        case kDSICloseSession:
            HandleCloseSession(request);
            close = true;
            break;
        case kDSICommand: do_afp_request(request); break;
        case kDSIGetStatus:
            HandleGetStatus(request);
            close = true;
            break;
        case kDSIOpenSession: HandleOpenSession(request); break;
        case kDSITickle: HandleClientTickle(request); break;
        case kDSIWrite:
            QVLOG(AfpSession, Error, "uncaught DSIWrite!!!\n");
            FreeDSIRequest(request);
            close = true;
            break;
        case kDSIAttention: HandleAttention(request); break;
        default:
            QVLOG(AfpSession, Warn,
                  "****  (0x%08lx) afp_session::handle_client_request(), request = (0x%08lx) unknown AFP DSI command "
                  "(%d) (will close session)  ****\n",
                  static_cast<unsigned long>(mSessionID),
                  static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(request)),
                  static_cast<int>(request->mHeader.mCommand));
            FreeDSIRequest(request);
            close = true;
            break;
        }
    }
    CheckIdleTimeout();
    return close;
}

void afp_session::HandleCloseSession(DSIRequest* request) {
    send_reply_and_free_request(request, 0, afpNoErr);
    mLogin->SetLoggedOut(true);
}

void afp_session::HandleOpenSession(DSIRequest* request) {
    const unsigned long id = mSessionID;
    const DSIOpenSessionOptions options =
        ParseDSIOpenSessionOptions(request->Payload(), request->mHeader.mTotalDataLength);
    if (options.mServerQuantumFromClient) {
        QVLOG(AfpSession, Warn, "\t(0x%08lx) server shouldn't receive serverquantum option, IP Address: %s\n", id,
              mClientAddressText.c_str());
    }
    if (options.mBadAttentionQuantumLength != 0) {
        QVLOG(AfpSession, Warn, "\t(0x%08lx) weird option length for attention quantum (%d), IP Address: %s\n", id,
              options.mBadAttentionQuantumLength, mClientAddressText.c_str());
    }
    if (options.mUnknownOptionType >= 0) {
        QVLOG(AfpSession, Info, "\t(0x%08lx) unknown option in DSIOpenSession (%d), IP Address: %s\n", id,
              options.mUnknownOptionType, mClientAddressText.c_str());
    }
    if (options.mHasAttentionQuantum) {
        m_attention_quantum = options.mAttentionQuantum;
    }
    const DWORD quantum = Installed<AFPHostFacts>::Get().GetServerQuantum();
    const std::size_t length = WriteDSIOpenSessionReply(quantum, request->Payload());
    send_reply_and_free_request(request, static_cast<DWORD>(length), afpNoErr);
}

void afp_session::HandleClientTickle(DSIRequest* request) {
    if (GetRespondsToTickles()) {
        SendTickle();
    } else {
        QVLOG(AfpSession, Debug, "(0x%08lx) DSITickle - not responding\n", static_cast<unsigned long>(mSessionID));
    }
    FreeDSIRequest(request);
}

void afp_session::SendTickle() {
    if (m_shutting_down.load()) {
        return;
    }
    DSIRequest* request = AllocateDSIRequest();
    DSIHeader header;
    header.mFlags = kDSIFlag_Request;
    header.mCommand = kDSITickle;
    WriteDSIHeader(header, request->mData);
    if (!send_request(request, 0)) {
        QVLOG(AfpSession, Debug, "(0x%08lx) ****   error sending DSITickle request, error = (%d)  ****\n",
              static_cast<unsigned long>(mSessionID), static_cast<int>(GetLastError()));
        FreeDSIRequest(request);
        post_shutdown_session(eDisconnect_ClientShutdown, false);
    }
}

void afp_session::HandleAttention(DSIRequest* request) {
    const WORD repliedTo = request->mHeader.mRequestID;
    FreeDSIRequest(request);
    if (!m_shutting_down.load() || repliedTo != m_shutdown_attention_request_id.load()) {
        return;
    }
    // The client has taken the shutdown attention: close the session.
    DSIRequest* close = AllocateDSIRequest();
    DSIHeader header;
    header.mFlags = kDSIFlag_Request;
    header.mCommand = kDSICloseSession;
    WriteDSIHeader(header, close->mData);
    if (!send_request(close, 0)) {
        QVLOG(AfpSession, Info, "\t(0x%08lx) error sending attention (for disconnect) (%d)\n",
              static_cast<unsigned long>(mSessionID), static_cast<int>(GetLastError()));
        FreeDSIRequest(close);
    }
}
