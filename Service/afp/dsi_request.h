// The DSI request record: one per packet in flight, received into or sent
// from, taken from a block pool of records of exactly this size; and the
// I/O buffers that carry DSIWrite data (and, later, fork read data) beside
// a record.
//
// A record holds the 16-byte header and a payload of up to 0x4400 bytes in
// its own room; a logged-in client's command above that (up to the server
// quantum) gets a buffer of its size for as long as the record lives.
// Command handlers parse the request in place and build their reply over
// it. Write data is received straight into
// an I/O buffer (a 64-byte header, the data after it) with a two-entry
// scatter list, so it is never copied; a reply with data in an I/O buffer
// goes out with a two-entry gather list.
//
// Ownership: a record belongs to exactly one party at a time: the session's
// receive chain, the command queue, a command handler, or a pending send.
// FreeDSIRequest gives it back (with its I/O buffer); a handler that
// replies hands it to the send, which frees it when the send has completed.
#pragma once

#include "Service/afp/dsi_protocol.h"
#include "platform/overlapped.h"
#include "platform/win_types.h"

#include <cstddef>

class afp_session;
class CPooledThread;

// What a record is doing.
enum DSIOperation : DWORD {
    eDSIOperation_None = 0,
    eDSIOperation_Send = 1,
    eDSIOperation_ReadHeader = 2,
    eDSIOperation_ReadPayload = 3,
    eDSIOperation_Command = 4,
    // Draining the write data of a DSIWrite that is answered without it.
    eDSIOperation_Drain = 5,
};

// An FPRead or FPReadExt as the session read it when it decided where the
// read runs, carried to the read's handler so that the request is parsed
// once: its fields (mValid false: too short, or a count out of range) and,
// for a read answered on the shard, the plan made there (mPlanned).
struct DSIReadFields {
    bool mParsed = false;
    bool mValid = false;
    WORD mRefNum = 0;
    INT64 mOffset = 0;
    UINT64 mCount = 0;
    BYTE mNewlineMask = 0;
    BYTE mNewlineChar = 0;
    bool mPlanned = false;
    UINT64 mPlanStart = 0;
    DWORD mPlanCount = 0;
    bool mPlanReachesEnd = false;
};

constexpr std::size_t kDSIRequestDataSize = kDSIHeaderSize + kDSIMaxRequestPayload;
constexpr std::size_t kDSIIOBufferHeaderSize = 64;

struct DSIRequest {
    // The header at 0, the payload from 16: mInline, or a larger buffer of
    // mDataSize bytes for a command that does not fit it.
    BYTE* mData;
    DWORD mDataSize;
    BYTE mInline[kDSIRequestDataSize];
    OVERLAPPED mOverlapped;
    DSIOperation mOperation;
    DWORD mBufferCount;      // scatter/gather entries in use: 1 or 2
    WSABUF mBuffers[2];
    DWORD mRequested;        // bytes the pending receive must deliver in total
    DWORD mTransferred;      // bytes delivered by the last completion
    afp_session* mSession;
    DSIRequest* mSelf;
    CPooledThread* mPoolThread;  // the thread that started the pending operation
    BYTE* mIOBuffer;             // optional I/O buffer (its header first)
    DWORD mIOBufferSize;         // its data size
    // Receive bookkeeping: bytes of this packet already in mData (a
    // receive may take more than one packet: the surplus moves on to the
    // next record), the parsed header, the bytes of write data already in
    // the I/O buffer, and what a drain has still to swallow.
    DWORD mHave;
    DSIHeader mHeader;
    bool mHeaderParsed;
    DWORD mWriteHave;
    DWORD mDrainLeft;
    // A large DSIWrite handed on before its data came: the bytes of it that
    // are still in the socket, for the command to take straight into the
    // file (the mWriteHave bytes that came with the command part stay in
    // mData after it).
    DWORD mWriteInSocket;
    // The connection's command queue, and where a queued request runs:
    // on a helper of the shard (fork I/O) or on a blocking worker.
    DSIRequest* mNext;
    // Replies that go out in this record's send, ahead of it (held while
    // a burst of pipelined requests was answered), oldest first.
    DSIRequest* mSentWith;
    bool mForkIO;
    // A short command the shard may run as the session's user, set where
    // the session decides where a request runs.
    bool mShortAsUser;
    // An FPRead's fields once the session has parsed them.
    DSIReadFields mRead;

    BYTE* Payload() { return mData + kDSIHeaderSize; }
    BYTE* IOData() { return mIOBuffer != nullptr ? mIOBuffer + kDSIIOBufferHeaderSize : nullptr; }
    // The write data that came with a DSIWrite's command part, when the
    // rest is still in the socket.
    const BYTE* WriteHead() { return mData + kDSIHeaderSize + mHeader.mErrorCodeOrWriteOffset; }
    static DSIRequest* FromOverlapped(OVERLAPPED* overlapped) {
        return reinterpret_cast<DSIRequest*>(reinterpret_cast<char*>(overlapped) - offsetof(DSIRequest, mOverlapped));
    }
};

// A fresh record for `session`: operation None, no I/O buffer, self set.
// Never null (memory exhaustion throws, as the block pool does).
DSIRequest* NewDSIRequest(afp_session* session);
// Returns the record and its I/O buffer. Null is ignored.
void FreeDSIRequest(DSIRequest* request);
// Gives a record room for a payload of `payloadLength` bytes, keeping the
// bytes it holds.
void GrowDSIRequest(DSIRequest* request, DWORD payloadLength);

// An I/O buffer of `size` data bytes after its 64-byte header: from the
// buffer pool for one server quantum, else from the heap.
BYTE* GetDSIIOBuffer(DWORD size);
void FreeDSIIOBuffer(BYTE* buffer, DWORD size);
// Attaches a buffer to a record (freed with it).
void AttachDSIIOBuffer(DSIRequest* request, BYTE* buffer, DWORD size);

// The record pools (for the debug log's status report).
class BlockPool;
const BlockPool& GetDSIRequestPool();
const BlockPool& GetDSIIOBufferPool();
// Sets the standard I/O buffer size (one server quantum) once, at the
// start of the file server; until then every buffer comes from the heap.
void InitializeDSIIOBufferPool(DWORD quantum);
