// The command recorder's records of AFP commands: one object per command
// whose request was seen and whose reply is awaited, of a class chosen by
// the command code, and the compact form each is written in once its reply
// has come.
//
// Record format (integers big-endian). The first byte of a record tells its
// kind: bit 7 clear, a session or time record; bit 7 set, a command record.
//   session start  0x00, session ID (4), peer IPv4 address (4), peer port
//                  (2), local IPv4 address (4), local port (2); addresses
//                  and ports with their network-order bytes reversed
//   session end    0x20, session ID (4)
//   time base      0x40, start time of the command that follows (8,
//                  microseconds since 1970), session ID (4)
//   command        flags, AFP command code (1), session ID (2, or 4 with
//                  0x04), time delta and duration (2 + 2, or 4 + 4 with
//                  0x02), request and reply data lengths (2 + 2, or 4 + 4
//                  with 0x01), the request ID (2) unless it follows the
//                  previous one (0x80 rather than 0xA0), the result (4) with
//                  0x10, then the class data.
// Flags: 0x80 a request ID one past the previous recorded one, else 0xA0;
// OR 0x10 a non-zero result; OR 0x08 always; OR 0x04 a session ID above
// 0xFFFF; OR 0x02 a delta or duration above 0xFFFF; OR 0x01 a request or
// reply length above 0xFFFF. Times are microseconds; the delta is taken
// from the session's time base, which then moves to the command's start.
// Class data: FPLoginExt the user name (length (2) and bytes); FPOpenFork
// the volume ID (2), directory ID (4), name (length (2) and bytes) and, when
// the open succeeded, the fork's reference number (2); FPReadExt and
// FPWriteExt the reference number (2) and the request count (8).
//
// Requests are client bytes: every field is read within the bytes at hand,
// and what is missing reads as empty or zero.
//
// Each class's objects come from a block pool of that class's size and go
// back to it when deleted.
#pragma once

#include "Common/byte_reader.h"
#include "platform/win_types.h"

#include <cstddef>
#include <cstdint>

class BlockPool;

namespace nps {
class AsyncFileWriter;
}

// One DSI packet as the recorder sees it: the 16 header bytes as on the
// wire, and the payload bytes at hand (a DSIWrite's AFP command part; a
// reply's data wherever it lies).
struct DSIMessage {
    const BYTE* mHeader = nullptr;
    const BYTE* mPayload = nullptr;
    DWORD mPayloadLength = 0;

    BYTE Flags() const { return mHeader[0]; }
    BYTE Command() const { return mHeader[1]; }
    WORD RequestID() const { return bytes::LoadU16BE(mHeader + 2); }
    DWORD ErrorCodeOrWriteOffset() const { return bytes::LoadU32BE(mHeader + 4); }
    DWORD TotalDataLength() const { return bytes::LoadU32BE(mHeader + 8); }
    bytes::Reader Payload() const { return bytes::Reader(mPayload, mPayloadLength); }
};

// Record kinds and command-record flags.
constexpr BYTE kNPSRecord_SessionStart = 0x00;
constexpr BYTE kNPSRecord_SessionEnd = 0x20;
constexpr BYTE kNPSRecord_TimeBase = 0x40;
constexpr BYTE kNPSFlag_Consecutive = 0x80;
constexpr BYTE kNPSFlag_NotConsecutive = 0xA0;
constexpr BYTE kNPSFlag_Failed = 0x10;
constexpr BYTE kNPSFlag_Always = 0x08;
constexpr BYTE kNPSFlag_LongSessionID = 0x04;
constexpr BYTE kNPSFlag_LongTimes = 0x02;
constexpr BYTE kNPSFlag_LongLengths = 0x01;

constexpr std::size_t kNPSMaxUserNameLength = 256;
constexpr std::size_t kNPSMaxForkNameLength = 512;
// A request count read back above this is taken for one written in the
// other byte order (see CAFPReadWriteExt::ReadExtra).
constexpr UINT64 kNPSMaxPlausibleReqCount = 0x10000;

class CAFPCommand {
public:
    CAFPCommand() = default;
    virtual ~CAFPCommand() = default;
    CAFPCommand(const CAFPCommand&) = delete;
    CAFPCommand& operator=(const CAFPCommand&) = delete;

    static void* operator new(std::size_t size);
    static void operator delete(void* block, std::size_t size);

    // The bytes the command reads (FPReadExt) or writes (FPWriteExt).
    virtual UINT64 GetReadCount() const { return 0; }
    virtual UINT64 GetWriteCount() const { return 0; }
    // The data bytes a packet of this command moves: a read's reply data,
    // a write's request count; 0 for the others.
    virtual DWORD GetIOByteCount(const DSIMessage& message, bool isRequest) const;
    // Takes what is recorded of the request and of the reply.
    virtual void ParseRequest(const DSIMessage& request);
    virtual void ParseReply(const DSIMessage& reply);
    // Writes and reads back the class data.
    virtual void WriteExtra(nps::AsyncFileWriter& writer) const;
    // False when the bytes run out.
    virtual bool ReadExtra(bytes::Reader& stream);
    // A database sink's hook: this server has none.
    virtual void EmitSQL() const {}

    // Writes the command record up to its class data. `lastRequestID` (the
    // session's previous recorded request ID) and `timeBase` (its time
    // base) move on to this command's.
    void Encode(nps::AsyncFileWriter& writer, WORD* lastRequestID, UINT64* timeBase) const;

    UINT64 mStartTime = 0;  // microseconds since 1970
    UINT64 mEndTime = 0;
    BYTE mCommand = 0;
    DWORD mSessionID = 0;
    WORD mRequestID = 0;
    DWORD mResult = 0;         // the reply's DSI error field
    DWORD mRequestLength = 0;  // the request's DSI data length
    DWORD mReplyLength = 0;
    CAFPCommand* mNext = nullptr;  // the recorder's pending list
};

class CAFPLoginExt : public CAFPCommand {
public:
    static void* operator new(std::size_t size);
    static void operator delete(void* block, std::size_t size);

    void ParseRequest(const DSIMessage& request) override;
    void WriteExtra(nps::AsyncFileWriter& writer) const override;
    bool ReadExtra(bytes::Reader& stream) override;

    WORD mUserNameLength = 0;
    BYTE mUserName[kNPSMaxUserNameLength] = {};
};

class CAFPOpenFork : public CAFPCommand {
public:
    static void* operator new(std::size_t size);
    static void operator delete(void* block, std::size_t size);

    void ParseRequest(const DSIMessage& request) override;
    void ParseReply(const DSIMessage& reply) override;
    void WriteExtra(nps::AsyncFileWriter& writer) const override;
    bool ReadExtra(bytes::Reader& stream) override;

    WORD mVolumeID = 0;
    DWORD mDirectoryID = 0;
    WORD mNameLength = 0;
    BYTE mName[kNPSMaxForkNameLength] = {};
    WORD mRefNum = 0;
    bool mOpenSucceeded = false;
};

class CAFPReadWriteExt : public CAFPCommand {
public:
    static void* operator new(std::size_t size);
    static void operator delete(void* block, std::size_t size);

    UINT64 GetReadCount() const override;
    UINT64 GetWriteCount() const override;
    DWORD GetIOByteCount(const DSIMessage& message, bool isRequest) const override;
    void ParseRequest(const DSIMessage& request) override;
    void WriteExtra(nps::AsyncFileWriter& writer) const override;
    bool ReadExtra(bytes::Reader& stream) override;

    WORD mRefNum = 0;
    UINT64 mReqCount = 0;
};

// A record of the class for the AFP command code: FPLoginExt (63),
// FPOpenFork (26), FPReadExt and FPWriteExt (60, 61), else the plain one.
// Never null (the pools' exhaustion throws).
CAFPCommand* CreateAFPCommandRecord(BYTE command);

// The record classes' pools, for the debug log's pool report.
const BlockPool& GetAFPCommandPool();
const BlockPool& GetLoginExtPool();
const BlockPool& GetOpenForkPool();
const BlockPool& GetReadWriteExtPool();
