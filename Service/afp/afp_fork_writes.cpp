/*
 * Answers a client's write to an open fork. The command is parsed into an offset and a count, the
 * fork is looked up, and the growth is checked before the data is touched. Data still in the
 * socket then goes straight into a data fork, or is first gathered into an I/O buffer; data
 * already in memory is written from there. A successful write keeps the growth and answers with
 * the fork position where the write ended.
 */
#include "Service/afp/afp_fork_writes.h"

#include "Common/byte_reader.h"
#include "Service/afp/afp_backup_growth.h"
#include "Service/afp/afp_command_prologue.h"
#include "Service/afp/afp_session.h"
#include "Service/catalog/afp_fork.h"

#include <cstring>

namespace {

// With this bit set the offset counts from the fork's end, so it is normally zero or negative.
constexpr BYTE kWrite_FromEndFlag = 0x80;

// The byte after the last a write would put in the fork; 0 for a write
// whose end cannot be told (the write itself refuses it).
UINT64 WriteEnd(afp_fork* fork, INT64 offset, UINT64 count, bool fromEnd) {
    // For a fork of 1000 bytes, offset -100 from the end and count 50 give start 900 and end 950.
    // Offset -1200 gives start -200, so the answer is 0.
    const INT64 base = fromEnd ? static_cast<INT64>(fork->GetForkLength(false)) : 0;
    INT64 start = 0;
    INT64 end = 0;
    if (__builtin_add_overflow(base, offset, &start) || start < 0 ||
        __builtin_add_overflow(start, static_cast<INT64>(count), &end)) {
        return 0;
    }
    return static_cast<UINT64>(end);
}

}  // namespace

// ---------------------------------------------------------------------------
// FPWrite and FPWriteExt

void afp_fork_writes::answer_write(DSIRequest* request, bool extended) {
    // In a DSIWrite this header field is the offset of the data, which is also the length of the
    // AFP command in front of it.
    const DWORD commandLength = request->mHeader.mErrorCodeOrWriteOffset;
    afp_command_prologue command(mSession, request, commandLength);
    bytes::Reader& reader = command.In();
    const BYTE flag = command.Flag();
    INT64 offset = 0;
    UINT64 count = 0;
    bool ok = command.ReadForkRefNum();
    if (ok && extended) {
        UINT64 rawOffset = 0;
        // The extended count is 64 bits on the wire, but one that needs more than 32 bits fails
        // the parse.
        ok = reader.U64BE(&rawOffset) && reader.U64BE(&count) && (count >> 32) == 0;
        offset = static_cast<INT64>(rawOffset);
    } else if (ok) {
        LONG offset32 = 0;
        LONG count32 = 0;
        ok = reader.I32BE(&offset32) && reader.I32BE(&count32) && count32 >= 0;
        // Widened with its sign, so -100 stays -100 and can count back from the fork's end.
        offset = offset32;
        count = static_cast<UINT64>(count32 < 0 ? 0 : count32);
    }
    afp_fork* fork = command.OpenFork(ok);
    if (fork == nullptr) {
        return;
    }
    // What follows the command is data: a total of 4116 with a 20-byte command leaves 4096.
    const DWORD dataLength = request->mHeader.mTotalDataLength - commandLength;
    // A backup that would pass its user's quota is refused before any of
    // its data is taken.
    StBackupGrowth growth(mSession.GetLogAndAdminUserName(), fork,
                          WriteEnd(fork, offset, count, (flag & kWrite_FromEndFlag) != 0));
    if (growth.Result() != afpNoErr) {
        mSession.send_reply_and_free_request(request, 0, growth.Result());
        return;
    }
    if (request->mWriteInSocket > 0) {
        if (!fork->IsResourceFork() && may_take_writes_from_socket()) {
            if (write_fork_from_socket(request, fork, offset, count, (flag & kWrite_FromEndFlag) != 0, extended)) {
                // Kept only once the data is in the fork; the refusals return without reaching
                // Keep.
                growth.Keep();
            }
            return;
        }
        // A stream is written through memory.
        if (!take_write_data_into_buffer(request)) {
            // The request is already freed here, so it can't even be used to send an error.
            return;
        }
    }
    // Fetched only now, because gathering the data from the socket replaces the request's I/O
    // buffer.
    const BYTE* data = request->IOData();
    // No buffer is fine for a write without data; only missing bytes are an error.
    if (data == nullptr && dataLength != 0) {
        mSession.send_reply_and_free_request(request, 0, afpParmErr);
        return;
    }
    const bool fromEnd = (flag & kWrite_FromEndFlag) != 0;
    if (!extended) {
        const INT64 base = fromEnd ? static_cast<INT64>(fork->GetForkLength(false)) : 0;
        // The end may be 0x7FFFFFFF at most: appending 15 bytes to a fork of 0x7FFFFFF0 passes,
        // appending 16 gives 0x80000000 and is refused.
        if (base + offset + static_cast<INT64>(count) > 0x7FFFFFFF) {
            mSession.send_reply_and_free_request(request, 0, afpMiscErr);
            return;
        }
    }
    UINT64 end = 0;
    const AFPResult result = fork->DoWrite(offset, count, data, dataLength, fromEnd, &end);
    if (result != afpNoErr) {
        mSession.send_reply_and_free_request(request, 0, result);
        return;
    }
    growth.Keep();
    send_write_reply(request, end, extended);
}

// Joins the bytes already received and those still in the socket: with 1000 here and 7000 to come,
// the buffer holds 8000 and the socket's part starts at data byte 1000. The old buffer is freed
// only after its head has been copied.
bool afp_fork_writes::take_write_data_into_buffer(DSIRequest* request) {
    const DWORD length = request->mWriteHave + request->mWriteInSocket;
    BYTE* buffer = GetDSIIOBuffer(length);
    std::memcpy(buffer + kDSIIOBufferHeaderSize, request->WriteHead(), request->mWriteHave);
    BYTE* rest = buffer + kDSIIOBufferHeaderSize + request->mWriteHave;
    const bool received = mSession.Connection().receive_direct_write_into(rest);
    if (request->mIOBuffer != nullptr) {
        FreeDSIIOBuffer(request->mIOBuffer, request->mIOBufferSize);
    }
    // Attached before the outcome is tested, so that after a failed receive the new buffer belongs
    // to the request being freed.
    AttachDSIIOBuffer(request, buffer, length);
    request->mWriteHave = length;
    request->mWriteInSocket = 0;
    if (!received) {
        FreeDSIRequest(request);
        return false;
    }
    return true;
}

bool afp_fork_writes::write_fork_from_socket(DSIRequest* request, afp_fork* fork, INT64 offset, UINT64 count,
                                             bool fromEnd, bool extended) {
    // Saved first, because the next line clears the field and DoWriteReceived still needs the
    // count.
    const DWORD rest = request->mWriteInSocket;
    request->mWriteInSocket = 0;
    UINT64 end = 0;
    bool taken = false;
    // A write refused before its data was taken leaves the data in the
    // socket: the connection drops it after the command.
    const AFPResult result = fork->DoWriteReceived(
        offset, count, request->WriteHead(), request->mWriteHave, rest, fromEnd,
        [this](HANDLE file, UINT64 at, const BYTE* head, DWORD headLength, DWORD* written) {
            // The fork picks the file and position; this callback only lends it the session's
            // connection.
            return mSession.Connection().receive_direct_write(file, at, head, headLength, written);
        },
        &end, &taken);
    if (result != afpNoErr) {
        mSession.send_reply_and_free_request(request, 0, result);
        return false;
    }
    send_write_reply(request, end, extended);
    return true;
}

void afp_fork_writes::send_write_reply(DSIRequest* request, UINT64 end, bool extended) {
    // The reply is written over the command in the payload, so everything needed from the command
    // must have been read by now.
    BYTE* reply = request->Payload();
    if (extended) {
        bytes::StoreU64BE(reply, end);
    } else {
        bytes::StoreU32BE(reply, static_cast<DWORD>(end));
    }
    mSession.send_reply_and_free_request(request, extended ? 8 : 4, afpNoErr);
}

bool afp_fork_writes::may_take_writes_from_socket() { return !mSession.Recorder().IsRecording(); }
