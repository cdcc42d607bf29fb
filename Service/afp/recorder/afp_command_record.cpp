// The command records: parsing of requests and replies, the compact
// encoding, the class data and the record pools.
#include "Service/afp/recorder/afp_command_record.h"

#include "Common/log_entry_points.h"
#include "Service/afp/recorder/nps_async_file.h"
#include "Service/runtime/BlockPool.h"

#include <algorithm>
#include <cstring>

namespace {

// Turns request and reply payloads into record fields and those fields into bytes, and reads the
// class-specific part back. The factory picks a class by command code; the caller then sets the
// common fields, calls ParseRequest and later ParseReply, and writes with Encode followed by
// WriteExtra. Encode handles the part common to all commands, while the overrides add only what
// their command needs. ReadExtra mirrors WriteExtra field by field, so the two must change
// together. Parsing goes through a bounded reader, and a short request leaves fields at their
// defaults instead of failing.
constexpr BYTE kFPOpenFork = 26;
constexpr BYTE kFPReadExt = 60;
constexpr BYTE kFPWriteExt = 61;
constexpr BYTE kFPLoginExt = 63;

// One pool per record class, made on first use and kept for the process.
template <typename Record>
BlockPool& PoolOf() {
    // The language runs this initializer once even when threads race here. The pool is never
    // deleted, so records freed late in process shutdown still have a pool to return to.
    static BlockPool* sPool = [] {
        auto* pool = new BlockPool();
        pool->InitBlockPool(static_cast<LONG>(sizeof(Record)), true);
        return pool;
    }();
    return *sPool;
}

// A record's fixed part, built on the stack and written with one call.
class RecordBytes {
public:
    // The appenders do not check for space: a caller must keep its total within mBytes.
    void U8(BYTE value) { mBytes[mLength++] = value; }
    void U16(WORD value) {
        bytes::StoreU16BE(mBytes + mLength, value);
        mLength += 2;
    }
    void U32(DWORD value) {
        bytes::StoreU32BE(mBytes + mLength, value);
        mLength += 4;
    }
    void U64(UINT64 value) {
        bytes::StoreU64BE(mBytes + mLength, value);
        mLength += 8;
    }
    void WriteTo(nps::AsyncFileWriter& writer) const { writer.Write(mBytes, mLength); }

private:
    BYTE mBytes[32] = {};  // the longest fixed part is 28 bytes
    DWORD mLength = 0;
};

// A name field: length (2) and bytes.
void WriteName(nps::AsyncFileWriter& writer, const BYTE* name, WORD length) {
    // An empty name still writes its length, because the reader expects the field.
    BYTE prefix[2];
    bytes::StoreU16BE(prefix, length);
    writer.Write(prefix, 2);
    if (length > 0) {
        writer.Write(name, length);
    }
}

bool ReadName(bytes::Reader& stream, BYTE* name, std::size_t capacity, WORD* length) {
    const BYTE* bytes = nullptr;
    std::size_t size = 0;
    // A name longer than the buffer fails the read rather than being cut, and leaves name and
    // length untouched.
    if (!stream.U16BEString(&bytes, &size) || size > capacity) {
        return false;
    }
    if (size > 0) {
        std::memcpy(name, bytes, size);
    }
    *length = static_cast<WORD>(size);
    return true;
}

// Takes at most `capacity` bytes of a name the request says is `claimed`
// long, as far as the request's bytes go.
WORD TakeName(bytes::Reader& reader, std::size_t claimed, BYTE* name, std::size_t capacity) {
    // A claimed length of 300 with 40 bytes left and room for 256 gives 40. The capacities in use
    // are at most 512, so the result fits a WORD.
    const std::size_t length = std::min({claimed, reader.Remaining(), capacity});
    if (length == 0 || !reader.Copy(name, length)) {
        return 0;
    }
    return static_cast<WORD>(length);
}

}  // namespace

// ---------------------------------------------------------------------------
// Pools

void* CAFPCommand::operator new(std::size_t size) { return PoolOf<CAFPCommand>().AllocateFromBlockPool(size); }
// The virtual destructor makes a delete through CAFPCommand* use the operator delete of the
// object's real class, so a block returns to the pool it came from. A derived class with added
// fields needs its own pair of operators, since the inherited ones would use the pool sized for
// the base.
void CAFPCommand::operator delete(void* block, std::size_t size) { PoolOf<CAFPCommand>().FreeToBlockPool(block, size); }
void* CAFPLoginExt::operator new(std::size_t size) { return PoolOf<CAFPLoginExt>().AllocateFromBlockPool(size); }
void CAFPLoginExt::operator delete(void* block, std::size_t size) {
    PoolOf<CAFPLoginExt>().FreeToBlockPool(block, size);
}
void* CAFPOpenFork::operator new(std::size_t size) { return PoolOf<CAFPOpenFork>().AllocateFromBlockPool(size); }
void CAFPOpenFork::operator delete(void* block, std::size_t size) {
    PoolOf<CAFPOpenFork>().FreeToBlockPool(block, size);
}
void* CAFPReadWriteExt::operator new(std::size_t size) {
    return PoolOf<CAFPReadWriteExt>().AllocateFromBlockPool(size);
}
void CAFPReadWriteExt::operator delete(void* block, std::size_t size) {
    PoolOf<CAFPReadWriteExt>().FreeToBlockPool(block, size);
}

const BlockPool& GetAFPCommandPool() { return PoolOf<CAFPCommand>(); }
const BlockPool& GetLoginExtPool() { return PoolOf<CAFPLoginExt>(); }
const BlockPool& GetOpenForkPool() { return PoolOf<CAFPOpenFork>(); }
const BlockPool& GetReadWriteExtPool() { return PoolOf<CAFPReadWriteExt>(); }

// The constructors do not store the code: the caller must set mCommand, which is also all that
// tells a read from a write in the class they share.
CAFPCommand* CreateAFPCommandRecord(BYTE command) {
    switch (command) {
    case kFPLoginExt: return new CAFPLoginExt();
    case kFPOpenFork: return new CAFPOpenFork();
    case kFPReadExt:
    case kFPWriteExt: return new CAFPReadWriteExt();
    // Any other code still gets a record, with the common part and no class data.
    default: return new CAFPCommand();
    }
}

// ---------------------------------------------------------------------------
// Every command

DWORD CAFPCommand::GetIOByteCount(const DSIMessage&, bool) const { return 0; }

// This is the length stated in the DSI header, which may exceed the payload bytes at hand.
void CAFPCommand::ParseRequest(const DSIMessage& request) { mRequestLength = request.TotalDataLength(); }

void CAFPCommand::ParseReply(const DSIMessage& reply) {
    mReplyLength = reply.TotalDataLength();
    mResult = reply.ErrorCodeOrWriteOffset();
}

void CAFPCommand::WriteExtra(nps::AsyncFileWriter&) const {}

bool CAFPCommand::ReadExtra(bytes::Reader&) { return true; }

// The previous ID and the time base must belong to the same session and be passed on in writing
// order, since a reader rebuilds IDs and times from the preceding records. With a starting ID of
// 0, a first request with ID 1 counts as consecutive.
void CAFPCommand::Encode(nps::AsyncFileWriter& writer, WORD* lastRequestID, UINT64* timeBase) const {
    // A request ID that wraps to 0 does not follow 0xFFFF: it is written.
    const bool consecutive = static_cast<DWORD>(mRequestID) == static_cast<DWORD>(*lastRequestID) + 1;
    DWORD delta = 0;
    // With a base of 1000, a start at 1250 gives delta 250 and moves the base to 1250. A command
    // written next that began at 1100, its reply having come later, gets delta 0 and leaves the
    // base, which so never moves back.
    if (mStartTime >= *timeBase) {
        delta = static_cast<DWORD>(mStartTime - *timeBase);
        *timeBase = mStartTime;
    }
    // An end before the start, as when the clock is set back, gives 0 instead of a huge unsigned
    // difference.
    const DWORD duration = mEndTime >= mStartTime ? static_cast<DWORD>(mEndTime - mStartTime) : 0;

    BYTE flags = consecutive ? kNPSFlag_Consecutive : kNPSFlag_NotConsecutive;
    if (mResult != 0) {
        flags |= kNPSFlag_Failed;
    }
    flags |= kNPSFlag_Always;
    const bool longSessionID = mSessionID > 0xFFFF;
    // The two values of a pair share one width: a delta of 70000 makes a duration of 5 take 4
    // bytes too.
    const bool longTimes = delta > 0xFFFF || duration > 0xFFFF;
    const bool longLengths = mRequestLength > 0xFFFF || mReplyLength > 0xFFFF;
    if (longSessionID) {
        flags |= kNPSFlag_LongSessionID;
    }
    if (longTimes) {
        flags |= kNPSFlag_LongTimes;
    }
    if (longLengths) {
        flags |= kNPSFlag_LongLengths;
    }

    // Session 0x10001, consecutive ID, delta 0, duration 5, lengths 20 and 0 and result 0 give
    // flags 0x8C and 1 + 1 + 4 + 4 + 4 = 14 bytes. With a non-consecutive ID and a failure the
    // flags are 0xBC, and the ID and result add 6 bytes.
    RecordBytes out;
    out.U8(flags);
    out.U8(mCommand);
    if (longSessionID) {
        out.U32(mSessionID);
    } else {
        out.U16(static_cast<WORD>(mSessionID));
    }
    if (longTimes) {
        out.U32(delta);
        out.U32(duration);
    } else {
        out.U16(static_cast<WORD>(delta));
        out.U16(static_cast<WORD>(duration));
    }
    if (longLengths) {
        out.U32(mRequestLength);
        out.U32(mReplyLength);
    } else {
        out.U16(static_cast<WORD>(mRequestLength));
        out.U16(static_cast<WORD>(mReplyLength));
    }
    // Both optional fields are announced by the flags byte, so their conditions must match the
    // ones that set the flags.
    if (!consecutive) {
        out.U16(mRequestID);
    }
    if (mResult != 0) {
        out.U32(mResult);
    }
    out.WriteTo(writer);
    *lastRequestID = mRequestID;
}

// ---------------------------------------------------------------------------
// FPLoginExt: the user name

void CAFPLoginExt::ParseRequest(const DSIMessage& request) {
    CAFPCommand::ParseRequest(request);
    // Code, pad, flags (2), the AFP version and the method as Pascal
    // strings, then the user name, taken as a UTF-8 name (type 3): its type
    // byte, a 16-bit length and the bytes.
    bytes::Reader reader = request.Payload();
    const BYTE* text = nullptr;
    std::size_t length = 0;
    WORD nameLength = 0;
    // Both Pascal strings are read only to get past them, hence the shared variables. The chain
    // stops at the first field that is cut short, leaving the name empty.
    if (reader.Skip(4) && reader.PascalString(&text, &length) && reader.PascalString(&text, &length) &&
        reader.Skip(1) && reader.U16BE(&nameLength)) {
        mUserNameLength = TakeName(reader, nameLength, mUserName, kNPSMaxUserNameLength);
    }
}

void CAFPLoginExt::WriteExtra(nps::AsyncFileWriter& writer) const { WriteName(writer, mUserName, mUserNameLength); }

bool CAFPLoginExt::ReadExtra(bytes::Reader& stream) {
    return ReadName(stream, mUserName, kNPSMaxUserNameLength, &mUserNameLength);
}

// ---------------------------------------------------------------------------
// FPOpenFork: where, which name, and the fork it opened

void CAFPOpenFork::ParseRequest(const DSIMessage& request) {
    CAFPCommand::ParseRequest(request);
    bytes::Reader reader = request.Payload();
    BYTE pathType = 0;
    // Seek positions count from the start of the payload: volume ID at 2, directory ID at 4, path
    // type at 12. Bytes 8 to 11 are passed over unrecorded.
    if (!reader.Seek(2) || !reader.U16BE(&mVolumeID) || !reader.U32BE(&mDirectoryID) || !reader.Seek(12) ||
        !reader.U8(&pathType)) {
        return;
    }
    // These path types have a one-byte length straight after the type; type 3 has four more bytes
    // first, then a two-byte length at 17. Another type leaves the name empty.
    if (pathType == 1 || pathType == 2) {
        BYTE length = 0;
        if (reader.U8(&length)) {
            mNameLength = TakeName(reader, length, mName, kNPSMaxForkNameLength);
        }
    } else if (pathType == 3) {
        WORD length = 0;
        if (reader.Seek(17) && reader.U16BE(&length)) {
            mNameLength = TakeName(reader, length, mName, kNPSMaxForkNameLength);
        }
    }
}

void CAFPOpenFork::ParseReply(const DSIMessage& reply) {
    CAFPCommand::ParseReply(reply);
    // Relies on the base ParseReply above having set mResult.
    mOpenSucceeded = mResult == 0;
    if (mOpenSucceeded) {
        bytes::Reader reader = reply.Payload();
        // The reference number follows two bytes that are not recorded; a reply too short for it
        // records 0.
        if (!reader.Seek(2) || !reader.U16BE(&mRefNum)) {
            mRefNum = 0;
        }
    }
}

void CAFPOpenFork::WriteExtra(nps::AsyncFileWriter& writer) const {
    RecordBytes where;
    where.U16(mVolumeID);
    where.U32(mDirectoryID);
    where.WriteTo(writer);
    WriteName(writer, mName, mNameLength);
    // No extra marker is needed: the reader tells from the result in the common part whether this
    // field follows.
    if (mOpenSucceeded) {
        RecordBytes refNum;
        refNum.U16(mRefNum);
        refNum.WriteTo(writer);
    }
}

bool CAFPOpenFork::ReadExtra(bytes::Reader& stream) {
    if (!stream.U16BE(&mVolumeID) || !stream.U32BE(&mDirectoryID) ||
        !ReadName(stream, mName, kNPSMaxForkNameLength, &mNameLength)) {
        return false;
    }
    // The caller must have set mResult before ReadExtra, or the reference number is misjudged as
    // present or absent.
    mOpenSucceeded = mResult == 0;
    return !mOpenSucceeded || stream.U16BE(&mRefNum);
}

// ---------------------------------------------------------------------------
// FPReadExt and FPWriteExt: the fork and the count

UINT64 CAFPReadWriteExt::GetReadCount() const { return mCommand == kFPReadExt ? mReqCount : 0; }

UINT64 CAFPReadWriteExt::GetWriteCount() const { return mCommand == kFPWriteExt ? mReqCount : 0; }

// A read counts on its reply and a write on its request, so each command adds its bytes once.
// mCommand must already be set.
DWORD CAFPReadWriteExt::GetIOByteCount(const DSIMessage& message, bool isRequest) const {
    if (mCommand == kFPReadExt && !isRequest) {
        return message.TotalDataLength();
    }
    if (mCommand == kFPWriteExt && isRequest) {
        // Asked before the request is parsed: read from the request itself.
        bytes::Reader reader = message.Payload();
        UINT64 count = 0;
        return reader.Seek(12) && reader.U64BE(&count) ? static_cast<DWORD>(count) : 0;
    }
    return 0;
}

void CAFPReadWriteExt::ParseRequest(const DSIMessage& request) {
    CAFPCommand::ParseRequest(request);
    bytes::Reader reader = request.Payload();
    // The count lies at 12, so a payload under 20 bytes records a count of 0. This is the count
    // asked for; what a read returned shows in mReplyLength.
    if (!reader.Seek(2) || !reader.U16BE(&mRefNum) || !reader.Seek(12) || !reader.U64BE(&mReqCount)) {
        mReqCount = 0;
    }
}

void CAFPReadWriteExt::WriteExtra(nps::AsyncFileWriter& writer) const {
    RecordBytes out;
    out.U16(mRefNum);
    out.U64(mReqCount);
    out.WriteTo(writer);
}

bool CAFPReadWriteExt::ReadExtra(bytes::Reader& stream) {
    // Remembers where the count begins, just past the two-byte reference number, so that it can be
    // read a second time.
    const std::size_t countAt = stream.Offset() + 2;
    if (!stream.U16BE(&mRefNum) || !stream.U64BE(&mReqCount)) {
        return false;
    }
    // A little-endian 0x200 is stored as 00 02 and six zero bytes. Read as big-endian that is
    // 0x0002000000000000, far above the limit, and the second reading gives 0x200.
    if (mReqCount > kNPSMaxPlausibleReqCount) {
        // Files of an older writer kept the count in little-endian order.
        QVLOG(AfpSession, Debug, "...fixing bogus mReqCount (%llu)\n", static_cast<unsigned long long>(mReqCount));
        // A separate reader over the same 8 bytes leaves the caller's stream just after the count,
        // ready for the next record.
        bytes::Reader again = stream.Window(countAt, 8);
        if (!again.U64LE(&mReqCount) || mReqCount > kNPSMaxPlausibleReqCount) {
            QVLOG(AfpSession, Debug, "......still bogus, forcing to 0x10000\n");
            mReqCount = kNPSMaxPlausibleReqCount;
        }
    }
    return true;
}
