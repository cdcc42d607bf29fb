// A session's command recorder: pending commands, their records, and the
// session's start, end and time-base records.
#include "Service/afp/recorder/DSIDumper.h"

#include "Common/StCriticalSection.h"
#include "Common/byte_reader.h"
#include "Common/debug_out.h"
#include "Service/afp/recorder/nps_async_file.h"

#include <cstring>

namespace {

// Pairs each request with its reply and writes one record per completed pair, so records come out
// in the order of the replies. RecordCommand puts a request at the head of the pending list; the
// reply with the same request ID unlinks it, fills it in, writes it and deletes it. The last
// request ID and the time base carry over from one written record to the next, which is why the
// lock is held through the whole write. Start must come before recording, and Stop resets this
// state for another Start.
constexpr BYTE kDSICommand = 2;
constexpr BYTE kDSIWrite = 6;

// The bytes of a network-order value in reverse order: how the session
// record keeps addresses and ports.
template <typename Value>
void PutReversed(BYTE* out, Value networkOrder) {
    // Works on the bytes in memory, so host order does not matter: port 548 lies as 02 24 and is
    // stored as 24 02.
    BYTE bytes[sizeof(Value)];
    std::memcpy(bytes, &networkOrder, sizeof(Value));
    for (std::size_t i = 0; i < sizeof(Value); ++i) {
        out[i] = bytes[sizeof(Value) - 1 - i];
    }
}

}  // namespace

DSIDumper::DSIDumper(DWORD sessionID, DWORD peerAddress, WORD peerPort, DWORD localAddress, WORD localPort)
    : mSessionID(sessionID),
      mPeerAddress(peerAddress),
      mPeerPort(peerPort),
      mLocalAddress(localAddress),
      mLocalPort(localPort) {
    InitializeCriticalSection(&mLock);
}

DSIDumper::~DSIDumper() {
    // Stop takes the lock, so the lock must outlive it; a writer still attached must also be valid
    // here.
    Stop();
    DeleteCriticalSection(&mLock);
}

void DSIDumper::AddressAndPort(const SOCKADDR_STORAGE& address, DWORD* ipv4, WORD* port) {
    *ipv4 = 0;
    *port = 0;
    if (address.ss_family == kAddressFamilyIPv4) {
        std::memcpy(ipv4, AsIPv4(&address)->sin_addr, 4);
        *port = AsIPv4(&address)->sin_port;
    } else if (address.ss_family == kAddressFamilyIPv6) {
        *port = AsIPv6(&address)->sin6_port;
    }
}

bool DSIDumper::Start(nps::AsyncFileWriter* writer) {
    ST_CRITICAL_SECTION(lock, &mLock);
    if (!mNotStarted.load() || writer == nullptr) {
        return false;
    }
    mWriter = writer;
    // Written before the flag clears and under the lock, so no command record can precede it.
    WriteSessionStart();
    mNotStarted.store(false, std::memory_order_release);
    return true;
}

void DSIDumper::Stop() {
    ST_CRITICAL_SECTION(lock, &mLock);
    if (mNotStarted.load()) {
        return;
    }
    DeletePending();
    WriteSessionEnd();
    mWriter = nullptr;
    mNotStarted.store(true, std::memory_order_release);
    // A later Start then writes a new time base and encodes request IDs from 0 again.
    mLastRequestID = 0;
    mTimeBase = 0;
}

void DSIDumper::DeletePending() {
    while (mPending != nullptr) {
        CAFPCommand* next = mPending->mNext;
        delete mPending;
        mPending = next;
    }
}

void DSIDumper::RecordCommand(const DSIMessage& message, bool isRequest, DWORD seconds, DWORD microseconds,
                              DWORD* byteCount) {
    *byteCount = 0;
    if (mNotStarted.load(std::memory_order_acquire)) {
        return;
    }
    if (message.Command() != kDSICommand && message.Command() != kDSIWrite) {
        return;
    }
    // The cast comes before the multiplication, because 1700000000 * 1000000 does not fit in 32
    // bits.
    const UINT64 now = static_cast<UINT64>(seconds) * 1000000ULL + microseconds;
    ST_CRITICAL_SECTION(lock, &mLock);
    // Stop may have run between the first check and taking the lock, and mWriter is null after it.
    if (mNotStarted.load()) {
        return;
    }
    if (isRequest) {
        if (message.mPayloadLength < 1) {
            return;  // no AFP command to record
        }
        CAFPCommand* record = CreateAFPCommandRecord(message.mPayload[0]);
        record->mStartTime = now;
        record->mCommand = message.mPayload[0];
        record->mSessionID = mSessionID;
        record->mRequestID = message.RequestID();
        // If a request ID repeats while pending, the reply takes the newest request.
        record->mNext = mPending;
        mPending = record;
        *byteCount = record->GetIOByteCount(message, true);
        record->ParseRequest(message);
        return;
    }
    // Holding the address of the link lets the head be unlinked like any other element.
    CAFPCommand** link = &mPending;
    while (*link != nullptr && (*link)->mRequestID != message.RequestID()) {
        link = &(*link)->mNext;
    }
    CAFPCommand* record = *link;
    // No request was recorded for this reply, for instance because it came before Start.
    if (record == nullptr) {
        return;
    }
    *link = record->mNext;
    record->mNext = nullptr;
    *byteCount = record->GetIOByteCount(message, false);
    record->mEndTime = now;
    record->ParseReply(message);
    // Must be finished before BeginRecord below, being a record of its own. The first command then
    // encodes a delta of 0.
    if (mTimeBase == 0) {
        WriteTimeBase(record->mStartTime);
        mTimeBase = record->mStartTime;
    }
    mWriter->BeginRecord();
    record->Encode(*mWriter, &mLastRequestID, &mTimeBase);
    record->WriteExtra(*mWriter);
    if (mWriter->EndRecord()) {
        mWriter->CountCommandRecord();
    }
    record->EmitSQL();
    delete record;
}

void DSIDumper::WriteSessionStart() {
    // 1 + 4 + 4 + 2 + 4 + 2 bytes.
    BYTE record[17];
    record[0] = kNPSRecord_SessionStart;
    bytes::StoreU32BE(record + 1, mSessionID);
    PutReversed(record + 5, mPeerAddress);
    PutReversed(record + 9, mPeerPort);
    PutReversed(record + 11, mLocalAddress);
    PutReversed(record + 15, mLocalPort);
    mWriter->BeginRecord();
    mWriter->Write(record, sizeof record);
    mWriter->EndRecord();
}

void DSIDumper::WriteSessionEnd() {
    BYTE record[5];
    record[0] = kNPSRecord_SessionEnd;
    bytes::StoreU32BE(record + 1, mSessionID);
    mWriter->BeginRecord();
    mWriter->Write(record, sizeof record);
    mWriter->EndRecord();
}

void DSIDumper::WriteTimeBase(UINT64 startTime) {
    BYTE record[13];
    record[0] = kNPSRecord_TimeBase;
    bytes::StoreU64BE(record + 1, startTime);
    bytes::StoreU32BE(record + 9, mSessionID);
    mWriter->BeginRecord();
    mWriter->Write(record, sizeof record);
    mWriter->EndRecord();
}
