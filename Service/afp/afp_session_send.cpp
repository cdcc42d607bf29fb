// Sending: replies, server-initiated requests (tickles, attentions, close)
// and the send completion that frees them and may let a paused receive
// chain go on.
//
// Sends of one session go out in the order they were started and never
// interleave: the one place that posts a send holds
// mReentrantWSASendProtection, which also orders them against the socket's
// close, so no send is posted on a socket after cleanup has closed it.
#include "Service/afp/afp_session.h"

#include "Common/StCriticalSection.h"
#include "Common/byte_reader.h"
#include "Common/log_entry_points.h"
#include "Service/afp/afp_command_names.h"
#include "Service/afp/afp_session_internal.h"
#include "Service/foundation/base/server_settings.h"
#include "Service/runtime/ThreadPool.h"
#include "platform/completion_queue.h"

#include <algorithm>
#include <cstring>

DSIRequest* afp_session::AllocateDSIRequest() {
    // Server-initiated requests do not wait for the write throttle: they
    // are few (a tickle a period, an attention per change) and a client
    // that reads none of them is ended by the tickle time-out; waiting
    // would hold a worker for as long as the client dawdles.
    return NewDSIRequest(this);
}

bool afp_session::internal_send(DSIRequest* request, DWORD payloadLength) {
    if (request->mData[0] == kDSIFlag_Reply) {
        // Every reply passes here, whichever way its data is sent.
        RecordPacket(request, false, request->mIOBuffer != nullptr ? request->IOData() : request->Payload(),
                     payloadLength);
    }
    request->mOperation = eDSIOperation_Send;
    request->mSession = this;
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
    CPooledThread* thread = GetCurrentPooledThread();
    int result = SOCKET_ERROR;
    DWORD error = ERROR_SUCCESS;
    DWORD sent = 0;
    {
        ST_CRITICAL_SECTION(lock, &mReentrantWSASendProtection);
        if (mSocket == INVALID_SOCKET) {
            error = WSAENOTSOCK;
        } else {
            const LONG count = ++mSocketWriteRefCount;
            QVLOG(AfpSession, Spew, "(0x%08lx) afp_session::internal_send() mSocketWriteRefCount = %ld, request ID %u\n",
                  static_cast<unsigned long>(mSessionID), static_cast<long>(count),
                  static_cast<unsigned>(bytes::LoadU16BE(request->mData + 2)));
            if (thread != nullptr) {
                thread->AddAsyncRef();
            }
            request->mPoolThread = thread;
            result = WSASend(mSocket, request->mBuffers, request->mBufferCount, &sent, 0, &request->mOverlapped);
            error = result == 0 ? ERROR_SUCCESS : WSAGetLastError();
        }
    }
    if (result == SOCKET_ERROR && error == WSA_IO_PENDING) {
        return true;  // the completion frees the request
    }
    if (result == 0) {
        // Finished at once: no completion packet comes.
        if (thread != nullptr) {
            thread->ReleaseAsyncRef();
        }
        request->mPoolThread = nullptr;
        send_completed(request, ERROR_SUCCESS, sent);
        return true;
    }
    if (error != WSAENOTSOCK) {
        if (thread != nullptr) {
            thread->ReleaseAsyncRef();
        }
        request->mPoolThread = nullptr;
        DecrementSocketWriteRefCount();
    }
    const BYTE command = request->mData[1];
    QVLOG(AfpSession, Debug, "(0x%08lx) afp_session::internal_send(), request = (0x%08lx) error sending to %s [%s] (%d)  ****\n",
          static_cast<unsigned long>(mSessionID), static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(request)),
          mClientAddressText.c_str(), GetDSICommandName(command), static_cast<int>(error));
    SetLastError(error);
    return false;
}

void afp_session::send_completed(DSIRequest* request, DWORD error, DWORD bytes) {
    IncrementNumberOfBytesTransmitted(bytes);
    if (error == ERROR_HANDLE_EOF) {
        // A reply sent straight from a file that shrank under the send: the
        // client misses bytes its header promised, so the stream cannot go
        // on (see afp_read_replies.cpp).
        QVLOG(AfpSession, Warn,
              "(0x%08lx) afp_session::send_completed(), request ID (%u): the file shrank while it was sent: ending "
              "the session\n",
              static_cast<unsigned long>(mSessionID), static_cast<unsigned>(bytes::LoadU16BE(request->mData + 2)));
        post_shutdown_session(eDisconnect_HardAbort, true);
    }
    FreeDSIRequest(request);
    bool resume = false;
    {
        std::lock_guard<std::mutex> lock(mQueueLock);
        const LONG count = --mSocketWriteRefCount;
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

bool afp_session::send_reply_and_free_request(DSIRequest* request, DWORD payloadLength, AFPResult result) {
    const WORD requestID = bytes::LoadU16BE(request->mData + 2);
    QVLOG(AfpSession, Debug, "(0x%08lx) reply to request ID (%u): %s\n", static_cast<unsigned long>(mSessionID),
          static_cast<unsigned>(requestID), GetAFPErrorName(result));
    request->mData[0] = kDSIFlag_Reply;
    bytes::StoreU32BE(request->mData + 4, static_cast<DWORD>(result));
    bytes::StoreU32BE(request->mData + 8, payloadLength);
    bytes::StoreU32BE(request->mData + 12, payloadLength);
    if (request->mIOBuffer != nullptr) {
        FreeDSIIOBuffer(request->mIOBuffer, request->mIOBufferSize);
        request->mIOBuffer = nullptr;
        request->mIOBufferSize = 0;
    }
    if (!internal_send(request, payloadLength)) {
        QVLOG(AfpSession, Debug,
              "(0x%08lx) afp_session::send_reply_and_free_request(), request = (0x%08lx), request ID (%ld), "
              "internal_send_reply FAILED\n",
              static_cast<unsigned long>(mSessionID),
              static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(request)), static_cast<long>(requestID));
        FreeDSIRequest(request);
        post_shutdown_session(eDisconnect_ClientShutdown, false);
        return false;
    }
    return true;
}

bool afp_session::send_io_completion_reply(DSIRequest* request, DWORD payloadLength, BYTE* ioBuffer,
                                           DWORD ioBufferSize) {
    request->mData[0] = kDSIFlag_Reply;
    bytes::StoreU32BE(request->mData + 4, static_cast<DWORD>(afpNoErr));
    bytes::StoreU32BE(request->mData + 8, payloadLength);
    bytes::StoreU32BE(request->mData + 12, payloadLength);
    if (request->mIOBuffer != ioBuffer) {
        FreeDSIIOBuffer(request->mIOBuffer, request->mIOBufferSize);
        AttachDSIIOBuffer(request, ioBuffer, ioBufferSize);
    }
    if (!internal_send(request, payloadLength)) {
        FreeDSIRequest(request);
        post_shutdown_session(eDisconnect_ClientShutdown, false);
        return false;
    }
    return true;
}

bool afp_session::send_request(DSIRequest* request, DWORD payloadLength, WORD* requestID) {
    ST_CRITICAL_SECTION(lock, &m_next_request_ID_lock);
    ++m_next_request_ID;
    bytes::StoreU16BE(request->mData + 2, m_next_request_ID);
    if (requestID != nullptr) {
        *requestID = m_next_request_ID;
    }
    return internal_send(request, payloadLength);
}

bool afp_session::SendAttention(WORD code, WORD* requestID) {
    DSIRequest* request = AllocateDSIRequest();
    DSIHeader header;
    header.mFlags = kDSIFlag_Request;
    header.mCommand = kDSIAttention;
    header.mTotalDataLength = 2;
    header.mReserved = kDSIAttentionReserved;
    WriteDSIHeader(header, request->mData);
    bytes::StoreU16BE(request->Payload(), code);
    if (!send_request(request, 2, requestID)) {
        FreeDSIRequest(request);
        return false;
    }
    return true;
}

bytes::Reader RequestReader(DSIRequest* request) {
    return bytes::Reader(request->Payload(), request->mHeader.mTotalDataLength);
}

void SendReply(afp_session* session, DSIRequest* request, const std::vector<BYTE>& reply, AFPResult result) {
    session->send_data_reply(request, reply, result);
}
