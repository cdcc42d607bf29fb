// Straight from the file (transmit_fork_reply): the DSI header goes first
// and promises every planned byte, so the plan (the fork's length, the
// quantum cap, the end of the fork) is decided before it and the range's
// byte-range locks are checked before anything is sent. Should the file
// shrink under the send, the client would be missing bytes it was promised
// and would read the next reply's header as data: the session is ended
// instead (a reconnecting client sees the file's new length). Filling the
// gap with zeros would keep the stream in step but hand the client bytes
// the file never held as if they were its data.
#include "Service/afp/afp_read_replies.h"

#include "Common/byte_reader.h"
#include "Common/log_entry_points.h"
#include "Service/afp/afp_command_prologue.h"
#include "Service/afp/afp_session.h"
#include "Service/afp/afp_session_internal.h"
#include "Service/afp/dsi_protocol.h"
#include "Service/catalog/afp_fork.h"
#include "Service/foundation/services/afp_util.h"
#include "platform/clock.h"
#include "platform/completion_queue.h"
#include "platform/nt_file.h"

#include <algorithm>
#include <cstring>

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

// Reads of at least this many bytes of a data fork, with no newline mask,
// are sent straight from the file. Measured with the transfer benchmark
// (one session, pipelined reads from the page cache): the two ways are
// even at 16 KiB, sending from the file is ahead by a tenth at 32 KiB and
// by nearly half at 64 KiB.
constexpr DWORD kTransmitReadLeast = 32 * 1024;

// How far past a read the check that its bytes are in memory looks, and
// how long its answer is taken for the reads inside what it found.
constexpr UINT64 kResidentLookAhead = 1024 * 1024;
constexpr UINT64 kResidentForMs = 50;

}  // namespace

// ---------------------------------------------------------------------------
// FPRead and FPReadExt, and replies with data

bool afp_read_replies::send_data_reply(DSIRequest* request, const std::vector<BYTE>& data, AFPResult result) {
    const DWORD length = static_cast<DWORD>(data.size());
    if (length <= kDSIMaxRequestPayload) {
        if (length != 0) {
            std::memcpy(request->Payload(), data.data(), length);
        }
        return mSession.send_reply_and_free_request(request, length, result);
    }
    // Larger replies go out from an I/O buffer beside the record.
    BYTE* buffer = GetDSIIOBuffer(length);
    std::memcpy(buffer + kDSIIOBufferHeaderSize, data.data(), length);
    if (request->mIOBuffer != nullptr) {
        FreeDSIIOBuffer(request->mIOBuffer, request->mIOBufferSize);
        request->mIOBuffer = nullptr;
    }
    AttachDSIIOBuffer(request, buffer, length);
    return SendWithHeader(request, length, result);
}

// Sends a reply whose data is in the request's buffer; a send that fails
// ends the session.
bool afp_read_replies::SendWithHeader(DSIRequest* request, DWORD length, AFPResult result) {
    SetReplyHeader(request, length, result);
    if (!mSession.Connection().internal_send(request, length)) {
        FreeDSIRequest(request);
        mSession.post_shutdown_session(eDisconnect_ClientShutdown, false);
        return false;
    }
    return true;
}

bool afp_read_replies::ParseReadRequest(DSIRequest* request, bool extended, DSIReadFields* read) {
    bytes::Reader reader = RequestReader(request);
    read->mRefNum = 0;
    read->mOffset = 0;
    read->mCount = 0;
    read->mNewlineMask = 0;
    read->mNewlineChar = 0;
    bool ok = reader.Seek(2) && reader.U16BE(&read->mRefNum);
    if (ok && extended) {
        UINT64 rawOffset = 0;
        ok = reader.U64BE(&rawOffset) && reader.U64BE(&read->mCount);
        read->mOffset = static_cast<INT64>(rawOffset);
        // The count's upper half must be 0.
        return ok && (read->mCount >> 32) == 0;
    }
    LONG offset32 = 0;
    LONG count32 = 0;
    ok = ok && reader.I32BE(&offset32) && reader.I32BE(&count32) && reader.U8(&read->mNewlineMask) &&
         reader.U8(&read->mNewlineChar);
    read->mOffset = offset32;
    read->mCount = static_cast<UINT64>(count32 < 0 ? 0 : count32);
    return ok && count32 >= 0;
}

bool afp_read_replies::plan_read_on_shard(DSIRequest* request) {
    DSIReadFields& read = request->mRead;
    afp_fork* fork = read.mValid && read.mNewlineMask == 0 ? mSession.find_fork_by_refnum(read.mRefNum) : nullptr;
    fork_read_plan plan;
    if (fork == nullptr || !may_transmit_fork(fork) || fork->PeekRead(read.mOffset, read.mCount, &plan) != afpNoErr ||
        plan.mCount < kTransmitReadLeast || !PlannedRangeInMemory(fork, plan)) {
        return false;
    }
    read.mPlanned = true;
    read.mPlanStart = plan.mStart;
    read.mPlanCount = plan.mCount;
    read.mPlanReachesEnd = plan.mReachesEnd;
    return true;
}

bool afp_read_replies::PlannedRangeInMemory(afp_fork* fork, const fork_read_plan& plan) {
    const HANDLE file = fork->GetHandle();
    const UINT64 end = plan.mStart + plan.mCount;
    const UINT64 now = GetTickCount64();
    if (file == mResidentFile && plan.mStart >= mResidentStart && end <= mResidentEnd &&
        now - mResidentCheckedAt < kResidentForMs) {
        return true;
    }
    mResidentFile = nullptr;
    const UINT64 ahead =
        plan.mReachesEnd ? end : std::max(end, std::min(end + kResidentLookAhead, fork->GetForkLength(false)));
    if (ahead > end && IsFileRangeInMemory(file, plan.mStart, ahead - plan.mStart)) {
        mResidentFile = file;
        mResidentStart = plan.mStart;
        mResidentEnd = ahead;
        mResidentCheckedAt = now;
        return true;
    }
    return IsFileRangeInMemory(file, plan.mStart, plan.mCount) != FALSE;
}

void afp_read_replies::answer_read(DSIRequest* request, bool extended) {
    // Parsed already when the connection asked where the read runs.
    DSIReadFields& read = request->mRead;
    if (!read.mParsed) {
        read.mParsed = true;
        read.mValid = ParseReadRequest(request, extended, &read);
    }
    const bool ok = read.mValid;
    QVLOG(BasicFileIO, Debug, extended ? "\t(0x%08lx) afp_session::do_afp_readext() fork ref is %hd\n"
                                       : "\t(0x%08lx) afp_session::do_afp_read() fork ref is %hd\n",
          static_cast<unsigned long>(mSession.GetSessionID()), static_cast<short>(read.mRefNum));
    afp_command_prologue command(mSession, request);
    afp_fork* fork = command.OpenFork(ok, read.mRefNum);
    if (fork == nullptr) {
        return;
    }
    const BYTE newlineMask = read.mNewlineMask;
    const BYTE newlineChar = read.mNewlineChar;
    fork_read_plan plan;
    AFPResult result = afpNoErr;
    if (read.mPlanned) {
        // Planned on the shard, where a growth the volume kept was left as
        // it was: it becomes real now, as planning the read makes it.
        plan.mStart = read.mPlanStart;
        plan.mCount = read.mPlanCount;
        plan.mReachesEnd = read.mPlanReachesEnd;
        fork->GetForkLength(true);
    } else {
        result = fork->PlanRead(read.mOffset, read.mCount, &plan);
    }
    if (result != afpNoErr || plan.mCount == 0) {
        mSession.send_reply_and_free_request(request, 0, result);
        return;
    }
    // A long plain read of a data fork goes from the file to the socket.
    if (newlineMask == 0 && plan.mCount >= kTransmitReadLeast) {
        AFPResult refused = afpNoErr;
        if (transmit_fork_reply(request, fork, plan, &refused)) {
            return;
        }
        if (refused != afpNoErr) {
            mSession.send_reply_and_free_request(request, 0, refused);
            return;
        }
    }
    // Otherwise the fork reads into the buffer the reply goes out from.
    BYTE* buffer = request->Payload();
    if (plan.mCount > kDSIMaxRequestPayload) {
        if (request->mIOBuffer != nullptr) {
            FreeDSIIOBuffer(request->mIOBuffer, request->mIOBufferSize);
            request->mIOBuffer = nullptr;
        }
        // A whole quantum, so that the buffer comes from the pool.
        const DWORD size = std::max(plan.mCount, GetForkServerQuantum());
        AttachDSIIOBuffer(request, GetDSIIOBuffer(size), size);
        buffer = request->IOData();
    }
    DWORD replyCount = 0;
    result = fork->ReadInto(plan, newlineMask, newlineChar, buffer, &replyCount);
    send_read_reply(request, replyCount, result);
}

// ---------------------------------------------------------------------------
// Straight from the file

bool afp_read_replies::may_transmit_fork(afp_fork* fork) {
    // A resource fork lives in a stream, which is read through a buffer;
    // so is every reply while the session's packets are recorded (the
    // recorder wants the bytes).
    return !fork->IsResourceFork() && !mSession.Recorder().IsRecording();
}

bool afp_read_replies::send_read_reply(DSIRequest* request, DWORD length, AFPResult result) {
    if (request->mIOBuffer == nullptr || length == 0) {
        return mSession.send_reply_and_free_request(request, length, result);
    }
    QVLOG(AfpSession, Debug, "(0x%08lx) reply to request ID (%u): %s\n",
          static_cast<unsigned long>(mSession.GetSessionID()),
          static_cast<unsigned>(bytes::LoadU16BE(request->mData + 2)), GetAFPErrorName(result));
    return SendWithHeader(request, length, result);
}

bool afp_read_replies::transmit_fork_reply(DSIRequest* request, afp_fork* fork, const fork_read_plan& plan,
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
    const DWORD error = mSession.Connection().transmit_file(request, fork->GetHandle(), plan.mStart, plan.mCount);
    if (error == ERROR_SUCCESS) {
        QVLOG(AfpSession, Debug, "(0x%08lx) reply to request ID (%u): %s (%lu bytes from the file)\n",
              static_cast<unsigned long>(mSession.GetSessionID()), static_cast<unsigned>(requestID),
              GetAFPErrorName(result), static_cast<unsigned long>(plan.mCount));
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
          static_cast<unsigned long>(mSession.GetSessionID()), static_cast<unsigned>(requestID),
          static_cast<unsigned long>(plan.mCount), static_cast<unsigned long>(error),
          error == ERROR_HANDLE_EOF ? ", the file shrank: ending the session" : "");
    FreeDSIRequest(request);
    mSession.post_shutdown_session(eDisconnect_HardAbort, true);
    return true;
}
