// The replies of FPRead and FPReadExt, which carry file data: read into the
// buffer the reply goes out from (the record's payload for a short reply,
// an attached I/O buffer for a long one), or sent straight from the file.
//
// Straight from the file (transmit_fork_reply): the DSI header goes first
// and promises every planned byte, so the plan (the fork's length, the
// quantum cap, the end of the fork) is decided before it and the range's
// byte-range locks are checked before anything is sent. Should the file
// shrink under the send, the client would be missing bytes it was promised
// and would read the next reply's header as data: the session is ended
// instead (a reconnecting client sees the file's new length). Filling the
// gap with zeros would keep the stream in step but hand the client bytes
// the file never held as if they were its data.
#include "Service/afp/afp_session.h"

#include "Common/StCriticalSection.h"
#include "Common/byte_reader.h"
#include "Common/log_entry_points.h"
#include "Service/afp/afp_session_internal.h"
#include "Service/afp/dsi_protocol.h"
#include "Service/afp/recorder/DSIDumper.h"
#include "Service/catalog/afp_fork.h"
#include "Service/foundation/services/afp_util.h"
#include "Service/runtime/ThreadPool.h"
#include "platform/completion_queue.h"

namespace {

void SetReplyHeader(DSIRequest* request, DWORD length, AFPResult result) {
    request->mData[0] = kDSIFlag_Reply;
    bytes::StoreU32BE(request->mData + 4, static_cast<DWORD>(result));
    bytes::StoreU32BE(request->mData + 8, length);
    bytes::StoreU32BE(request->mData + 12, length);
}

// Whether TransmitFile's failure left the stream untouched: the file
// refused the range before anything was sent. Socket errors and a file
// that ended under the send are not.
constexpr DWORD kFirstWinSockError = 10000;
bool NothingSent(DWORD error) { return error != ERROR_HANDLE_EOF && error < kFirstWinSockError; }

}  // namespace

bool afp_session::may_transmit_fork(afp_fork* fork) const {
    // A resource fork lives in a stream, which is read through a buffer;
    // so is every reply while the session's packets are recorded (the
    // recorder wants the bytes).
    return !fork->IsResourceFork() && !mRecorder.IsRecording();
}

bool afp_session::may_take_writes_from_socket() const { return !mRecorder.IsRecording(); }

bool afp_session::send_read_reply(DSIRequest* request, DWORD length, AFPResult result) {
    if (request->mIOBuffer == nullptr || length == 0) {
        return send_reply_and_free_request(request, length, result);
    }
    QVLOG(AfpSession, Debug, "(0x%08lx) reply to request ID (%u): %s\n", static_cast<unsigned long>(mSessionID),
          static_cast<unsigned>(bytes::LoadU16BE(request->mData + 2)), GetAFPErrorName(result));
    SetReplyHeader(request, length, result);
    if (!internal_send(request, length)) {
        FreeDSIRequest(request);
        post_shutdown_session(eDisconnect_ClientShutdown, false);
        return false;
    }
    return true;
}

bool afp_session::transmit_fork_reply(DSIRequest* request, afp_fork* fork, const fork_read_plan& plan,
                                      AFPResult* refused) {
    *refused = afpNoErr;
    if (!may_transmit_fork(fork)) {
        return false;
    }
    const AFPResult result = plan.mReachesEnd ? afpEofErr : afpNoErr;
    const WORD requestID = bytes::LoadU16BE(request->mData + 2);
    SetReplyHeader(request, plan.mCount, result);
    if (request->mIOBuffer != nullptr) {
        FreeDSIIOBuffer(request->mIOBuffer, request->mIOBufferSize);
        request->mIOBuffer = nullptr;
        request->mIOBufferSize = 0;
    }
    const DSIOperation received = request->mOperation;
    const DWORD error = mConnection.transmit_file(request, fork->GetHandle(), plan.mStart, plan.mCount);
    if (error == ERROR_SUCCESS) {
        QVLOG(AfpSession, Debug, "(0x%08lx) reply to request ID (%u): %s (%lu bytes from the file)\n",
              static_cast<unsigned long>(mSessionID), static_cast<unsigned>(requestID), GetAFPErrorName(result),
              static_cast<unsigned long>(plan.mCount));
        fork->CountPlannedSend(plan);
        return true;
    }
    if (error != WSAENOTSOCK && NothingSent(error)) {
        request->mOperation = received;
        if (error == ERROR_LOCK_VIOLATION) {
            *refused = afpMiscErr;
            MapWin32ErrorToAFPError(error, refused);
        }
        return false;
    }
    QVLOG(AfpSession, Warn,
          "(0x%08lx) afp_session::transmit_fork_reply(), request ID (%u): sending %lu bytes of the file FAILED (%lu)%s\n",
          static_cast<unsigned long>(mSessionID), static_cast<unsigned>(requestID),
          static_cast<unsigned long>(plan.mCount), static_cast<unsigned long>(error),
          error == ERROR_HANDLE_EOF ? ", the file shrank: ending the session" : "");
    FreeDSIRequest(request);
    post_shutdown_session(eDisconnect_HardAbort, true);
    return true;
}
