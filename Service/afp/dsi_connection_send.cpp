// Sending: replies, server-initiated requests (tickles, attentions, close),
// file data sent straight from a fork, and the send completion that frees
// them and may let a paused receive chain go on.
//
// Sends of one connection go out in the order they were started and never
// interleave: the one place that posts a send holds
// mReentrantWSASendProtection, which also orders them against the socket's
// close, so no send is posted on a socket after cleanup has closed it.
#include "Service/afp/dsi_connection.h"

#include "Common/StCriticalSection.h"
#include "Common/byte_reader.h"
#include "Common/log_entry_points.h"
#include "Service/afp/afp_command_names.h"
#include "Service/afp/afp_session.h"
#include "Service/foundation/base/server_settings.h"
#include "Service/runtime/ThreadPool.h"
#include "platform/completion_queue.h"

DSIRequest* dsi_connection::AllocateDSIRequest() {
    // Server-initiated requests do not wait for the write throttle: they
    // are few (a tickle a period, an attention per change) and a client
    // that reads none of them is ended by the tickle time-out; waiting
    // would hold a worker for as long as the client dawdles.
    return NewDSIRequest(&mSession);
}

bool dsi_connection::internal_send(DSIRequest* request, DWORD payloadLength) {
    if (request->mData[0] == kDSIFlag_Reply) {
        // Every reply passes here, whichever way its data is sent.
        const BYTE* payload = request->mIOBuffer != nullptr ? request->IOData() : request->Payload();
        mSession.Recorder().RecordPacket(request, false, payload, payloadLength);
    }
    request->mOperation = eDSIOperation_Send;
    request->mSession = &mSession;
    request->mSelf = request;
    request->mOverlapped = OVERLAPPED();
    if (request->mIOBuffer != nullptr) {
        request->mBufferCount = 2;
        request->mBuffers[0] = WSABUF{static_cast<ULONG>(kDSIHeaderSize), reinterpret_cast<char*>(request->mData)};
        request->mBuffers[1] = WSABUF{payloadLength, reinterpret_cast<char*>(request->IOData())};
    } else {
        request->mBufferCount = 1;
        request->mBuffers[0] =
            WSABUF{static_cast<ULONG>(kDSIHeaderSize + payloadLength), reinterpret_cast<char*>(request->mData)};
    }
    PostedSend posted;
    {
        ST_CRITICAL_SECTION(lock, &mReentrantWSASendProtection);
        if (mSocket == INVALID_SOCKET) {
            posted.mError = WSAENOTSOCK;
        } else {
            const LONG count = ++mSocketWriteRefCount;
            QVLOG(AfpSession, Spew,
                  "(0x%08lx) dsi_connection::internal_send() mSocketWriteRefCount = %ld, request ID %u\n",
                  static_cast<unsigned long>(mSession.GetSessionID()), static_cast<long>(count),
                  static_cast<unsigned>(bytes::LoadU16BE(request->mData + 2)));
            if (hold_reply_locked(request, payloadLength)) {
                return true;  // it leaves with the burst's last reply
            }
            posted = post_send_locked(request);
        }
    }
    if (posted.mCarrier != nullptr && finish_posted_send(posted, request)) {
        return true;
    }
    const DWORD error = posted.mError;
    const BYTE command = request->mData[1];
    QVLOG(AfpSession, Debug,
          "(0x%08lx) dsi_connection::internal_send(), request = (0x%08lx) error sending to %s [%s] (%d)  ****\n",
          static_cast<unsigned long>(mSession.GetSessionID()),
          static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(request)),
          mSession.GetClientAddressText().c_str(), GetDSICommandName(command), static_cast<int>(error));
    SetLastError(error);
    return false;
}

void dsi_connection::send_completed(DSIRequest* request, DWORD error, DWORD bytes) {
    mSession.IncrementNumberOfBytesTransmitted(bytes);
    if (error == ERROR_HANDLE_EOF) {
        // A reply sent straight from a file that shrank under the send: the
        // client misses bytes its header promised, so the stream cannot go
        // on (see afp_read_replies.cpp).
        QVLOG(AfpSession, Warn,
              "(0x%08lx) dsi_connection::send_completed(), request ID (%u): the file shrank while it was sent: ending "
              "the session\n",
              static_cast<unsigned long>(mSession.GetSessionID()),
              static_cast<unsigned>(bytes::LoadU16BE(request->mData + 2)));
        mSession.post_shutdown_session(eDisconnect_HardAbort, true);
    }
    // The replies that went out with it (held for a burst) are done too.
    LONG sends = 0;
    for (DSIRequest* record = request; record != nullptr; ++sends) {
        DSIRequest* next = record->mSentWith;
        FreeDSIRequest(record);
        record = next;
    }
    bool resume = false;
    {
        std::lock_guard<std::mutex> lock(mQueueLock);
        const LONG count = mSocketWriteRefCount -= sends;
        if (count < 0) {
            LogRefCountBelowZero("SocketWriteRefCount", count);
        }
        if (mReadPaused && !mResumeQueued && count <= static_cast<LONG>(GetMaxIORequestsPerSession()) &&
            mQueueLength < GetMaxIORequestsPerSession()) {
            mResumeQueued = true;
            resume = true;
        }
    }
    // Only a paused chain is resumed, and its read reference keeps the
    // session alive until the work item has run.
    if (resume) {
        ResumeReadOnShard();
    }
}

bool dsi_connection::send_request(DSIRequest* request, DWORD payloadLength, WORD* requestID) {
    ST_CRITICAL_SECTION(lock, &m_next_request_ID_lock);
    ++m_next_request_ID;
    bytes::StoreU16BE(request->mData + 2, m_next_request_ID);
    if (requestID != nullptr) {
        *requestID = m_next_request_ID;
    }
    return internal_send(request, payloadLength);
}

DWORD dsi_connection::transmit_file(DSIRequest* request, HANDLE file, UINT64 offset, DWORD count) {
    request->mOperation = eDSIOperation_Send;
    request->mSession = &mSession;
    request->mSelf = request;
    request->mOverlapped = OVERLAPPED();
    SetOverlappedOffset(&request->mOverlapped, offset);
    TRANSMIT_FILE_BUFFERS head{request->mData, static_cast<DWORD>(kDSIHeaderSize), nullptr, 0};

    request->mSentWith = nullptr;
    CPooledThread* thread = GetCurrentPooledThread();
    BOOL done = FALSE;
    bool counted = false;
    DWORD error = ERROR_SUCCESS;
    PostedSend held;
    {
        ST_CRITICAL_SECTION(lock, &mReentrantWSASendProtection);
        if (mSocket != INVALID_SOCKET && mHeldFirst != nullptr) {
            // Replies held for a burst go first.
            held = post_send_locked(nullptr);
        }
        if (mSocket == INVALID_SOCKET) {
            error = WSAENOTSOCK;
        } else if (held.mCarrier != nullptr && held.mResult == SOCKET_ERROR && held.mError != WSA_IO_PENDING) {
            error = held.mError;  // the socket failed them: it fails this send too
        } else {
            ++mSocketWriteRefCount;
            counted = true;
            if (thread != nullptr) {
                thread->AddAsyncRef();
            }
            request->mPoolThread = thread;
            done = TransmitFile(mSocket, file, count, 0, &request->mOverlapped, &head, 0);
            error = done ? ERROR_SUCCESS : GetLastError();
        }
    }
    finish_posted_send(held, nullptr);
    if (done) {
        // Finished at once: no completion packet comes.
        if (thread != nullptr) {
            thread->ReleaseAsyncRef();
        }
        request->mPoolThread = nullptr;
        send_completed(request, ERROR_SUCCESS, static_cast<DWORD>(kDSIHeaderSize) + count);
        return ERROR_SUCCESS;
    }
    if (error == WSA_IO_PENDING) {
        return ERROR_SUCCESS;  // the completion frees the request
    }
    if (counted) {
        if (thread != nullptr) {
            thread->ReleaseAsyncRef();
        }
        request->mPoolThread = nullptr;
        DecrementSocketWriteRefCount();
    }
    return error;
}
