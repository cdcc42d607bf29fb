// The Data Stream Interface as bytes: the 16-byte header every DSI packet
// starts with, the DSI commands, the options of DSIOpenSession, the
// attention codes the server sends, and the names of AFP result codes for
// log lines.
//
// Pure format code: nothing here touches a socket. Parsing goes through
// the bounds-checked reader (Common/byte_reader.h), so a short or hostile
// input is an error value, never a read past the bytes given.
//
// Every multi-byte field is big-endian on the wire.
#pragma once

#include "Service/foundation/services/afp_result_codes.h"
#include "platform/win_types.h"

#include <cstddef>
#include <cstdint>

constexpr std::size_t kDSIHeaderSize = 16;
// The largest payload of a request other than DSIWrite: the request record
// holds it in full.
constexpr DWORD kDSIMaxRequestPayload = 0x4400;
// The default and the smallest server request quantum.
constexpr DWORD kDSIDefaultServerQuantum = 65536;
constexpr DWORD kDSIMinimumServerQuantum = 1024;
// A DSIWrite may carry at most this many quanta of data.
constexpr DWORD kDSIMaxWriteQuanta = 10;
// The attention quantum a client has until DSIOpenSession says otherwise.
constexpr DWORD kDSIDefaultAttentionQuantum = 1024;

// Header flags.
constexpr BYTE kDSIFlag_Request = 0;
constexpr BYTE kDSIFlag_Reply = 1;

// DSI commands.
constexpr BYTE kDSICloseSession = 1;
constexpr BYTE kDSICommand = 2;
constexpr BYTE kDSIGetStatus = 3;
constexpr BYTE kDSIOpenSession = 4;
constexpr BYTE kDSITickle = 5;
constexpr BYTE kDSIWrite = 6;
constexpr BYTE kDSIAttention = 8;

// DSIOpenSession option types.
constexpr BYTE kDSIOption_ServerRequestQuantum = 0;
constexpr BYTE kDSIOption_AttentionQuantum = 1;

// The attention codes the server sends (the 16-bit payload of a
// DSIAttention request).
constexpr WORD kDSIAttention_Shutdown = 0x9000;       // shut down now, do not reconnect
constexpr WORD kDSIAttention_VolumeChanged = 0x3001;  // server notification: a volume changed
constexpr WORD kDSIAttention_ServerMessage = 0x2000;  // a server message is waiting
// Attention requests carry this in the header's reserved field.
constexpr DWORD kDSIAttentionReserved = 2;

// A DSI header with its fields in host order.
struct DSIHeader {
    BYTE mFlags = 0;
    BYTE mCommand = 0;
    WORD mRequestID = 0;
    // Replies: the AFP result. DSIWrite requests: the length of the AFP
    // command part in front of the write data. Otherwise 0.
    DWORD mErrorCodeOrWriteOffset = 0;
    DWORD mTotalDataLength = 0;
    DWORD mReserved = 0;
};

// Reads the 16 header bytes; false when fewer are given.
bool ParseDSIHeader(const BYTE* bytes, std::size_t size, DSIHeader* header);
// Writes the 16 header bytes.
void WriteDSIHeader(const DSIHeader& header, BYTE* bytes);

// What a request header asks the server to receive, decided before a
// payload byte is read. The limits are the server's: `quantum` is the
// server request quantum.
enum DSIRequestCheck {
    eDSIRequestCheck_Ok,
    // A request other than DSIWrite whose payload is above the quantum (and
    // above 0x4400 bytes).
    eDSIRequestCheck_PayloadTooBig,
    // A DSIWrite whose buffer (the larger of its data and one quantum)
    // would pass ten quanta.
    eDSIRequestCheck_WriteTooBig,
    // A DSIWrite whose AFP command part is longer than the whole payload
    // or than the request record can hold.
    eDSIRequestCheck_BadWriteOffset,
};
struct DSIRequestShape {
    DSIRequestCheck mCheck = eDSIRequestCheck_Ok;
    // Bytes received into the request record after the header, and (only
    // for DSIWrite) the write data that follows them.
    DWORD mCommandLength = 0;
    DWORD mWriteLength = 0;
    // DSIWrite: the size of the buffer for its data (the larger of the
    // data and one quantum); the limit it was checked against.
    DWORD mWriteBufferSize = 0;
    DWORD mLimit = 0;
};
DSIRequestShape CheckDSIRequest(const DSIHeader& header, DWORD quantum);

// The options of a DSIOpenSession request, walked as the server walks
// them: a server-quantum option from a client stops the walk; an attention
// quantum of length 4 is taken, another length is noted and skipped;
// unknown options are skipped. A list that ends inside an option stops
// the walk there.
struct DSIOpenSessionOptions {
    bool mHasAttentionQuantum = false;
    DWORD mAttentionQuantum = 0;
    // What the walk met, for the log: the length of an attention-quantum
    // option that was not 4 (0 when none), the type of the last unknown
    // option (-1 when none), and whether a server-quantum option came.
    int mBadAttentionQuantumLength = 0;
    int mUnknownOptionType = -1;
    bool mServerQuantumFromClient = false;
    bool mTruncated = false;
};
DSIOpenSessionOptions ParseDSIOpenSessionOptions(const BYTE* payload, std::size_t length);
// The server's DSIOpenSession reply payload: option 0, length 4, the
// quantum. Returns its length (6).
std::size_t WriteDSIOpenSessionReply(DWORD serverQuantum, BYTE* payload);

// "afpNoErr", "afpAccessDenied", ... or "unknown".
const char* GetAFPErrorName(AFPResult result);
// "DSICloseSession", "DSICommand", ... or "unknown".
const char* GetDSICommandName(BYTE command);
