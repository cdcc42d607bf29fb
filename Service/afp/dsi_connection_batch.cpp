// Replies held while the receive chain answers a burst of pipelined
// requests, and the one send that takes them all.
//
// A reply sent on its own costs a system call and, on the client's side,
// a wake-up and a read; a client with eight requests in flight then pays
// eight of each for what one send could carry. So while the chain has
// another complete request in hand, the small replies its thread sends
// wait in the connection (counted as sends, so the write throttle and the
// session's life see them) and leave together when the burst is answered.
//
// Order: held replies are always the oldest sends of the connection. Any
// send that is not held (from another thread, a reply with its data in an
// I/O buffer, a tickle or an attention, a reply straight from a file)
// takes them in front of it under the send lock; closing the socket sends
// them first as well.
#include "Service/afp/dsi_connection.h"

#include "Common/StCriticalSection.h"
#include "Common/byte_reader.h"
#include "Common/log_entry_points.h"
#include "Service/afp/afp_session.h"
#include "Service/runtime/ThreadPool.h"
#include "platform/completion_queue.h"

#include <iterator>

namespace {

// What one burst may hold: a send of up to this many records stays
// small, and the client gets its first replies before it has sent a great
// many more requests. A held reply is one buffer; the request that takes
// them with it may have two.
constexpr DWORD kMostHeldReplies = 16;
constexpr DWORD kMostHeldBytes = 32 * 1024;
constexpr DWORD kMostBuffers = kMostHeldReplies + 2;

// The connection whose replies this thread holds (null: none).
thread_local dsi_connection* tHoldingFor = nullptr;

}  // namespace

// ---------------------------------------------------------------------------
// The holding span

void dsi_connection::HeldReplies::Begin() {
    if (mHolding) {
        return;
    }
    mHolding = true;
    mConnection.AddReadReference();
    mOuter = tHoldingFor;
    tHoldingFor = &mConnection;
}

void dsi_connection::HeldReplies::Release() {
    if (!mHolding) {
        return;
    }
    mHolding = false;
    tHoldingFor = mOuter;
    mConnection.send_held_replies();
    // Last: the connection may go once the span's reference has.
    mConnection.DecrementSocketReadRefCount();
}

bool dsi_connection::next_request_is_here() const {
    const DSIRequest* next = mCarryOver;
    return next != nullptr && next->mHave >= kDSIHeaderSize &&
           next->mHave - kDSIHeaderSize >= bytes::LoadU32BE(next->mData + 8);
}

bool dsi_connection::hold_reply_locked(DSIRequest* request, DWORD payloadLength) {
    if (tHoldingFor != this || request->mData[0] != kDSIFlag_Reply || request->mIOBuffer != nullptr ||
        mHeldCount >= kMostHeldReplies || mHeldBytes + kDSIHeaderSize + payloadLength > kMostHeldBytes) {
        return false;
    }
    request->mSentWith = nullptr;
    if (mHeldLast != nullptr) {
        mHeldLast->mSentWith = request;
    } else {
        mHeldFirst = request;
    }
    mHeldLast = request;
    ++mHeldCount;
    mHeldBytes += static_cast<DWORD>(kDSIHeaderSize) + payloadLength;
    return true;
}

// ---------------------------------------------------------------------------
// Sending

dsi_connection::PostedSend dsi_connection::post_send_locked(DSIRequest* request) {
    PostedSend posted;
    DSIRequest* held = mHeldFirst;
    mHeldFirst = nullptr;
    mHeldLast = nullptr;
    mHeldCount = 0;
    mHeldBytes = 0;
    // The carrier's completion stands for the whole send: the new request
    // when there is one (the held ones ride on it), else the oldest held.
    if (request != nullptr) {
        request->mSentWith = held;
        posted.mCarrier = request;
    } else {
        posted.mCarrier = held;
    }
    if (posted.mCarrier == nullptr) {
        posted.mResult = 0;
        return posted;
    }
    WSABUF buffers[kMostBuffers];
    DWORD count = 0;
    const auto gather = [&](const DSIRequest* record) {
        for (DWORD i = 0; i < record->mBufferCount && count < std::size(buffers); ++i) {
            buffers[count++] = record->mBuffers[i];
        }
    };
    for (const DSIRequest* record = held; record != nullptr; record = record->mSentWith) {
        gather(record);
    }
    if (request != nullptr) {
        gather(request);
    }
    CPooledThread* thread = GetCurrentPooledThread();
    if (thread != nullptr) {
        thread->AddAsyncRef();
    }
    posted.mCarrier->mPoolThread = thread;
    posted.mResult = WSASend(mSocket, buffers, count, &posted.mSent, 0, &posted.mCarrier->mOverlapped);
    posted.mError = posted.mResult == 0 ? ERROR_SUCCESS : WSAGetLastError();
    return posted;
}

bool dsi_connection::finish_posted_send(const PostedSend& posted, DSIRequest* request) {
    DSIRequest* carrier = posted.mCarrier;
    if (carrier == nullptr || (posted.mResult == SOCKET_ERROR && posted.mError == WSA_IO_PENDING)) {
        return true;  // nothing to send, or the completion frees the records
    }
    if (carrier->mPoolThread != nullptr) {
        carrier->mPoolThread->ReleaseAsyncRef();
        carrier->mPoolThread = nullptr;
    }
    if (posted.mResult == 0) {
        // Finished at once: no completion packet comes.
        send_completed(carrier, ERROR_SUCCESS, posted.mSent);
        return true;
    }
    // Failed before anything went: every record gives back its count; the
    // held ones are freed here, the caller's own request by the caller.
    for (DSIRequest* record = carrier; record != nullptr;) {
        DSIRequest* next = record->mSentWith;
        record->mSentWith = nullptr;
        DecrementSocketWriteRefCount();
        if (record != request) {
            FreeDSIRequest(record);
        }
        record = next;
    }
    SetLastError(posted.mError);
    return false;
}

void dsi_connection::send_held_replies() {
    PostedSend posted;
    {
        ST_CRITICAL_SECTION(lock, &mReentrantWSASendProtection);
        if (mHeldFirst == nullptr) {
            return;
        }
        // Held records are sent before the socket closes: it is open here.
        posted = post_send_locked(nullptr);
    }
    if (!finish_posted_send(posted, nullptr)) {
        QVLOG(AfpSession, Debug, "(0x%08lx) dsi_connection::send_held_replies() error sending (%d)\n",
              static_cast<unsigned long>(mSession.GetSessionID()), static_cast<int>(posted.mError));
        mSession.post_shutdown_session(eDisconnect_ClientShutdown, false);
    }
}
