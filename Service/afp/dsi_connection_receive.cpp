// The receive chain of a DSI connection.
//
// The chain runs on the connection's shard and never blocks. A receive
// takes as much as the request record's data area holds: the header and a
// small payload come in one call, and requests a client pipelined come
// with them; bytes that belong to the next packet move on to the next
// record (mCarryOver). The rest of a payload whose length is known is
// received with one call that completes only when it is all there;
// DSIWrite data goes straight into its I/O buffer. Every read is bounded by
// the lengths the header gives, checked before a byte of payload is
// received.
//
// A complete request is answered on the shard or queued, as the session
// places it, and the next read starts at once.
#include "Service/afp/dsi_connection.h"

#include "Common/TimingWheel.h"
#include "Common/log_entry_points.h"
#include "Service/afp/afp_host.h"
#include "Service/afp/afp_session.h"
#include "Service/afp/afp_session_internal.h"
#include "Service/foundation/base/server_settings.h"
#include "Service/runtime/ThreadPool.h"
#include "platform/completion_queue.h"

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
        if (at >= request->mData && at < request->mData + request->mDataSize) {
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

void dsi_connection::initiate_read_phase1() {
    DSIRequest* request = take_next_request();
    if (request != nullptr) {
        continue_receive(request);
    }
}

bool dsi_connection::may_read_on() {
    if (mSession.IsShuttingDownHard() || mSocket == INVALID_SOCKET) {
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
              static_cast<unsigned long>(mSession.GetSessionID()), static_cast<unsigned long>(mQueueLength));
    } else if (mThrottleWaitStart == 0) {
        mThrottleWaitStart = NowFileTime();
        QVLOG(AfpSession, Info,
              "(0x%08lx) dsi_connection::WaitForSocketWriteRefCount: ref count (%ld) is above the maximum (%ld); the "
              "session's reads wait\n",
              static_cast<unsigned long>(mSession.GetSessionID()), static_cast<long>(mSocketWriteRefCount.load()),
              static_cast<long>(maximum));
        if (mThrottleTimer != nullptr) {
            mThrottleTimer->PrimeFromNow(kThrottlePollMs);
        }
    }
    return false;
}

bool dsi_connection::WriteThrottleAllowsRead() {
    // Caller holds mQueueLock.
    if (mSocketWriteRefCount.load() <= static_cast<LONG>(GetMaxIORequestsPerSession())) {
        mThrottleWaitStart = 0;
        return true;
    }
    if (mThrottleWaitStart != 0 && NowFileTime() - mThrottleWaitStart >= kThrottleGiveUp100ns) {
        QVLOG(AfpSession, Warn,
              "dsi_connection::WaitForSocketWriteRefCount: ref count (%ld) exceeded maximum (%ld) even after 10 "
              "seconds\n",
              static_cast<long>(mSocketWriteRefCount.load()), static_cast<long>(GetMaxIORequestsPerSession()));
        mThrottleWaitStart = 0;
        return true;
    }
    return false;
}

void dsi_connection::sThrottleTimerCallback(void* context) {
    auto* connection = static_cast<dsi_connection*>(context);
    bool resume = false;
    {
        std::lock_guard<std::mutex> lock(connection->mQueueLock);
        if (!connection->mReadPaused || connection->mResumeQueued) {
            return;
        }
        if (connection->mSession.IsShuttingDownHard() || connection->WriteThrottleAllowsRead()) {
            connection->mResumeQueued = true;
            resume = true;
        } else if (connection->mThrottleTimer != nullptr) {
            connection->mThrottleTimer->PrimeFromNow(kThrottlePollMs);
        }
    }
    if (resume) {
        connection->ResumeReadOnShard();
    }
}

void dsi_connection::ResumeReadOnShard() {
    // The paused chain's read reference keeps the session alive until the
    // work item has run.
    CThreadPool* pool = AFPThreadPool();
    if (pool == nullptr ||
        !pool->QueueShardWorkItem(mShard, &dsi_connection::sResumeReadWorkItem, reinterpret_cast<OVERLAPPED*>(this))) {
        QVLOG(AfpSession, Error, "(0x%08lx) could not resume reading (%ld)\n",
              static_cast<unsigned long>(mSession.GetSessionID()), static_cast<long>(GetLastError()));
        mSession.post_shutdown_session(eDisconnect_ClientShutdown, true);
        end_receive_chain(nullptr);
    }
}

void dsi_connection::sResumeReadWorkItem(DWORD, DWORD, OVERLAPPED* context) {
    auto* connection = reinterpret_cast<dsi_connection*>(context);
    {
        std::lock_guard<std::mutex> lock(connection->mQueueLock);
        connection->mReadPaused = false;
        connection->mResumeQueued = false;
    }
    connection->initiate_read_phase1();
}

void dsi_connection::end_receive_chain(DSIRequest* request) {
    if (request != nullptr && request->mWriteInSocket > 0) {
        release_direct_write();  // ended before its command had it
    }
    FreeDSIRequest(request);
    FreeDSIRequest(mCarryOver);
    mCarryOver = nullptr;
    DecrementSocketReadRefCount();  // last: the session may go now
}

// ---------------------------------------------------------------------------
// Receiving

void dsi_connection::socket_completion_routine(DWORD error, DWORD bytes, OVERLAPPED* overlapped) {
    DSIRequest* request = DSIRequest::FromOverlapped(overlapped);
    dsi_connection* connection = &request->mSession->Connection();
    if (request->mPoolThread != nullptr) {
        request->mPoolThread->ReleaseAsyncRef();
        request->mPoolThread = nullptr;
    }
    request->mTransferred = bytes;
    if (request->mOperation == eDSIOperation_Send) {
        connection->send_completed(request, error, bytes);
        return;
    }
    connection->receive_completed(request, error, bytes);
}

void dsi_connection::receive_completed(DSIRequest* request, DWORD error, DWORD bytes) {
    const unsigned long id = mSession.GetSessionID();
    mSession.IncrementNumberOfBytesReceived(bytes);
    if (error != ERROR_SUCCESS || bytes == 0) {
        if (error == ERROR_OPERATION_ABORTED) {
            QVLOG(AfpSession, Info, "(0x%08lx) dsi_connection::socket_completion_routine() operation aborted (%lu)\n",
                  id, static_cast<unsigned long>(error));
        } else if (error != ERROR_SUCCESS) {
            QVLOG(AfpSession, Debug, "(0x%08lx) dsi_connection::socket_completion_routine() error (%lu)\n", id,
                  static_cast<unsigned long>(error));
        } else {
            QVLOG(AfpSession, Debug,
                  "(0x%08lx) dsi_connection::socket_completion_routine() detected connection shutdown\n", id);
        }
        mSession.post_shutdown_session(eDisconnect_ClientShutdown, false);
        end_receive_chain(request);
        return;
    }
    if (mSession.IsShuttingDownHard()) {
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

void dsi_connection::read_more_data(DSIRequest* request) {
    // Only reached when a receive claimed fewer bytes than asked for and
    // yet filled every entry: the request is not what the header said.
    QVLOG(AfpSession, Error, "(0x%08lx) dsi_connection::read_more_data() -- bufferCount == 0, ILLEGAL\n",
          static_cast<unsigned long>(mSession.GetSessionID()));
    mSession.post_shutdown_session(eDisconnect_HardAbort, true);
    end_receive_chain(request);
}

dsi_connection::ReceiveResult dsi_connection::post_receive(DSIRequest* request, bool waitAll) {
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
        QVLOG(AfpSession, Debug, "(0x%08lx) dsi_connection::initiate_read_phase1() error in WSARecv (%d)\n",
              static_cast<unsigned long>(mSession.GetSessionID()), static_cast<int>(error));
        mSession.post_shutdown_session(eDisconnect_ClientShutdown, request->mHeaderParsed);
        end_receive_chain(request);
        return eReceive_Ended;
    }
    request->mTransferred = received;
    if (received == 0) {
        receive_completed(request, ERROR_SUCCESS, 0);
        return eReceive_Ended;
    }
    mSession.IncrementNumberOfBytesReceived(received);
    if (mSession.IsShuttingDownHard()) {
        end_receive_chain(request);
        return eReceive_Ended;
    }
    ApplyReceived(request, received);
    return eReceive_Received;
}

void dsi_connection::continue_receive(DSIRequest* request) {
    // One loop for every step, so that receives that finish at once and a
    // burst of pipelined requests cost no stack.
    HeldReplies held(*this);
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
            request->mBuffers[0] = WSABUF{static_cast<ULONG>(request->mDataSize - request->mHave),
                                          reinterpret_cast<char*>(request->mData + request->mHave)};
            held.Release();  // nothing waits for input
            if (post_receive(request, false) != eReceive_Received) {
                return;
            }
            continue;
        }
        const DSIHeader& header = request->mHeader;
        const bool isWrite = header.mCommand == kDSIWrite;
        const bool draining = request->mOperation == eDSIOperation_Drain;
        // A command drained whole keeps only its header.
        const DWORD commandEnd =
            static_cast<DWORD>(kDSIHeaderSize) +
            (isWrite ? header.mErrorCodeOrWriteOffset : (draining ? 0 : header.mTotalDataLength));
        DWORD dataLeft = 0;
        if (isWrite) {
            const DWORD writeLength = header.mTotalDataLength - header.mErrorCodeOrWriteOffset;
            dataLeft = draining ? request->mDrainLeft : writeLength - request->mWriteHave - request->mWriteInSocket;
        } else if (draining) {
            dataLeft = request->mDrainLeft;
        }
        if (request->mHave >= commandEnd && dataLeft == 0) {
            const bool dataInSocket = request->mWriteInSocket > 0;
            // The replies of a burst leave together after its last request
            // (a large write's reply comes later, from its worker).
            const bool more = !dataInSocket && next_request_is_here();
            if (more) {
                held.Begin();
            }
            handle_command(request);
            if (!more) {
                held.Release();
            }
            if (dataInSocket) {
                // The command takes the data; the chain goes on after it
                // (finish_direct_write), holding its read reference.
                return;
            }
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
        held.Release();
        if (post_receive(request, true) != eReceive_Received) {
            return;
        }
    }
}

void dsi_connection::refuse_request(DSIRequest* request, const char* format, DWORD size, DWORD limit) {
    QVLOG(AfpSession, Warn, format, static_cast<unsigned long>(mSession.GetSessionID()),
          static_cast<unsigned long>(size), static_cast<unsigned long>(limit));
    mSession.post_shutdown_session(eDisconnect_HardAbort, true);
    end_receive_chain(request);
}

bool dsi_connection::handle_read_phase1(DSIRequest* request) {
    DSIHeader header;
    ParseDSIHeader(request->mData, request->mHave, &header);
    const DWORD quantum = Installed<AFPHostFacts>::Get().GetServerQuantum();
    const DSIRequestShape shape = CheckDSIRequest(header, quantum);
    // A command above what the record holds is received whole only from a
    // logged-in client; before login no peer makes the server hold more.
    const bool loggedIn = mSession.Login().IsLoggedIn() && !mSession.Login().IsLoggedOut();
    const bool tooBig = shape.mCheck == eDSIRequestCheck_PayloadTooBig ||
                        (shape.mCheck == eDSIRequestCheck_Ok && header.mCommand != kDSIWrite &&
                         header.mTotalDataLength > kDSIMaxRequestPayload && !loggedIn);
    if (tooBig) {
        // Answered with an error once its bytes are swallowed; the
        // connection goes on.
        QVLOG(AfpSession, Warn, "(0x%08lx) client DSI request (%lu) is too big (max is %lu); its data is dropped\n",
              static_cast<unsigned long>(mSession.GetSessionID()), static_cast<unsigned long>(header.mTotalDataLength),
              static_cast<unsigned long>(loggedIn ? shape.mLimit : kDSIMaxRequestPayload));
        request->mHeader = header;
        request->mHeaderParsed = true;
        request->mOperation = eDSIOperation_Drain;
        AttachDSIIOBuffer(request, GetDSIIOBuffer(quantum), quantum);
        request->mDrainLeft = header.mTotalDataLength - (request->mHave - static_cast<DWORD>(kDSIHeaderSize));
        request->mHave = static_cast<DWORD>(kDSIHeaderSize);
        return true;
    }
    switch (shape.mCheck) {
        case eDSIRequestCheck_Ok:
            break;
        case eDSIRequestCheck_PayloadTooBig:
            break;  // drained above
        case eDSIRequestCheck_WriteTooBig:
            refuse_request(request, "(0x%08lx) client DSI Write request (%lu) is too big (max is %lu)\n",
                           shape.mWriteBufferSize, shape.mLimit);
            return false;
        case eDSIRequestCheck_BadWriteOffset:
            refuse_request(request,
                           "(0x%08lx) client DSI Write request's command part (%lu) does not fit (max is %lu)\n",
                           header.mErrorCodeOrWriteOffset, shape.mLimit);
            return false;
    }
    request->mHeader = header;
    request->mHeaderParsed = true;
    if (header.mCommand != kDSIWrite) {
        request->mOperation = eDSIOperation_ReadPayload;
        GrowDSIRequest(request, header.mTotalDataLength);
        const DWORD end = static_cast<DWORD>(kDSIHeaderSize) + header.mTotalDataLength;
        if (request->mHave > end) {
            // The next packet's bytes came along: they start the next record.
            mCarryOver = NewDSIRequest(&mSession);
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
            mCarryOver = NewDSIRequest(&mSession);
            std::memcpy(mCarryOver->mData, request->mData + packetEnd, request->mHave - packetEnd);
            mCarryOver->mHave = request->mHave - packetEnd;
            alreadyData = shape.mWriteLength;
        }
    }
    if (!mSession.Login().IsLoggedIn() || mSession.Login().IsLoggedOut()) {
        request->mOperation = eDSIOperation_Drain;
        AttachDSIIOBuffer(request, GetDSIIOBuffer(quantum), quantum);
        request->mDrainLeft = shape.mWriteLength - alreadyData;
    } else if (take_write_directly(shape.mWriteLength - alreadyData)) {
        // Handed on with its command part; the data that came with it stays
        // in the record after it, the rest in the socket for the command.
        request->mOperation = eDSIOperation_ReadPayload;
        request->mWriteHave = alreadyData;
        request->mWriteInSocket = shape.mWriteLength - alreadyData;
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

void dsi_connection::handle_command(DSIRequest* request) {
    if (request->mOperation == eDSIOperation_Drain && request->mHeader.mCommand != kDSIWrite) {
        // A command too big to take: its bytes are gone, the error goes back.
        request->mOperation = eDSIOperation_Command;
        request->mBufferCount = 0;
        mSession.send_reply_and_free_request(request, 0, afpParmErr);
        return;
    }
    // A drained DSIWrite keeps its mark: its data was not kept, whoever has
    // logged in since.
    if (request->mOperation != eDSIOperation_Drain) {
        request->mOperation = eDSIOperation_Command;
    }
    request->mBufferCount = 0;
    // The command's time starts when the whole request is here (a DSIWrite's
    // data is not looked at: the command part is all the recorder reads).
    const DWORD payloadLength = request->mHave - static_cast<DWORD>(kDSIHeaderSize);
    mSession.Recorder().RecordPacket(request, true, request->Payload(), payloadLength);
    // Every complete request is a sign of life; a header alone is not, or
    // a client sending a byte now and then would be kept for ever.
    m_outstanding_tickles = 0;
    m_last_heard_from_client = NowFileTime();
    const dsi_request_place place = mSession.Requests().where_request_runs(request);
    request->mForkIO = place.mForkIO;
    ++mSocketReadRefCount;  // the request's own reference, queued or not
    if (place.mMayRunOnShard) {
        bool queueIdle = false;
        {
            std::lock_guard<std::mutex> lock(mQueueLock);
            queueIdle = mQueueLength == 0 && !mCommandWorkerActive;
        }
        // Behind what is queued, in order; otherwise the session answers
        // it here if it can without waiting.
        if (queueIdle && mSession.Requests().answer_on_shard(request)) {
            // The receive chain's own reference keeps the session.
            DecrementSocketReadRefCount();
            return;
        }
    }
    enqueue_command(request);
}

DSIRequest* dsi_connection::take_next_request() {
    if (!may_read_on()) {
        return nullptr;
    }
    DSIRequest* request = mCarryOver != nullptr ? mCarryOver : NewDSIRequest(&mSession);
    mCarryOver = nullptr;
    request->mOperation = eDSIOperation_ReadHeader;
    return request;
}
