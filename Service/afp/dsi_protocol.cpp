// DSI headers, request limits, DSIOpenSession options and result-code names.
#include "Service/afp/dsi_protocol.h"

#include "Common/byte_reader.h"

// Converts DSI headers and DSIOpenSession options between wire bytes and host-order values,
// decides from a header alone how much a request may deliver, and names result and command codes
// for log text. CheckDSIRequest works on the header that ParseDSIHeader filled, and its shape
// gives the sizes to receive. No state is kept between calls; the one shared object is a constant
// table of names. The parsers check lengths themselves, while the writers rely on the caller for
// room: 16 bytes for a header, 6 for the open-session reply.
bool ParseDSIHeader(const BYTE* bytes, std::size_t size, DSIHeader* header) {
    bytes::Reader reader(bytes, size);
    DSIHeader parsed;
    // The results of the single reads are ignored because reader.Ok() below covers them all.
    reader.U8(&parsed.mFlags);
    reader.U8(&parsed.mCommand);
    reader.U16BE(&parsed.mRequestID);
    reader.U32BE(&parsed.mErrorCodeOrWriteOffset);
    reader.U32BE(&parsed.mTotalDataLength);
    reader.U32BE(&parsed.mReserved);
    // Tested before the copy, so a short input leaves the caller's header as it was.
    if (!reader.Ok()) {
        return false;
    }
    *header = parsed;
    return true;
}

// The offsets mirror the read order in ParseDSIHeader, so a change to one needs the same change in
// the other.
void WriteDSIHeader(const DSIHeader& header, BYTE* bytes) {
    bytes[0] = header.mFlags;
    bytes[1] = header.mCommand;
    bytes::StoreU16BE(bytes + 2, header.mRequestID);
    bytes::StoreU32BE(bytes + 4, header.mErrorCodeOrWriteOffset);
    bytes::StoreU32BE(bytes + 8, header.mTotalDataLength);
    bytes::StoreU32BE(bytes + 12, header.mReserved);
}

// Only a DSIWrite splits its payload into command and data; for other commands the whole payload
// is the command. Look at mCheck before using the lengths: a payload that is too big still has its
// full size in mCommandLength.
DSIRequestShape CheckDSIRequest(const DSIHeader& header, DWORD quantum) {
    DSIRequestShape shape;
    // With a quantum of 1024 the limit stays at 0x4400 (17408); with 65536 it is 65536.
    if (header.mCommand != kDSIWrite) {
        // The quantum the server announced is what a client may send.
        shape.mLimit = quantum > kDSIMaxRequestPayload ? quantum : kDSIMaxRequestPayload;
        shape.mCommandLength = header.mTotalDataLength;
        if (header.mTotalDataLength > shape.mLimit) {
            shape.mCheck = eDSIRequestCheck_PayloadTooBig;
        }
        return shape;
    }
    const DWORD commandLength = header.mErrorCodeOrWriteOffset;
    // The first test keeps the subtraction below from wrapping. The second holds the command part
    // to 0x4400 bytes even when the quantum is larger, unlike the limit for other commands.
    if (commandLength > header.mTotalDataLength || commandLength > kDSIMaxRequestPayload) {
        shape.mCheck = eDSIRequestCheck_BadWriteOffset;
        shape.mLimit = kDSIMaxRequestPayload;
        return shape;
    }
    shape.mCommandLength = commandLength;
    shape.mWriteLength = header.mTotalDataLength - commandLength;
    // With a quantum of 65536, 500 bytes of data get a 65536-byte buffer and 70000 bytes get one
    // of 70000.
    shape.mWriteBufferSize = shape.mWriteLength > quantum ? shape.mWriteLength : quantum;
    // Ten quanta of a quantum near 4 GB do not fit 32 bits: compare wide.
    const UINT64 limit = static_cast<UINT64>(kDSIMaxWriteQuanta) * quantum;
    // Only the reported limit is capped; the test below uses the wide value. A quantum of 65536
    // gives 655360.
    shape.mLimit = limit > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<DWORD>(limit);
    if (shape.mWriteBufferSize > limit) {
        shape.mCheck = eDSIRequestCheck_WriteTooBig;
    }
    return shape;
}

// Walks type, length, data triples. When an option repeats, the last one met is the one recorded.
DSIOpenSessionOptions ParseDSIOpenSessionOptions(const BYTE* payload, std::size_t length) {
    DSIOpenSessionOptions options;
    bytes::Reader reader(payload, length);
    while (!reader.AtEnd()) {
        BYTE type = 0;
        BYTE optionLength = 0;
        if (!reader.U8(&type) || !reader.U8(&optionLength)) {
            options.mTruncated = true;
            break;
        }
        // Stops before the option's data is looked at, so later options are not read and
        // mTruncated stays false.
        if (type == kDSIOption_ServerRequestQuantum) {
            options.mServerQuantumFromClient = true;
            break;
        }
        const BYTE* data = nullptr;
        // Moves past the data whatever the type, which is how unknown options and odd lengths are
        // skipped.
        if (!reader.Bytes(optionLength, &data)) {
            options.mTruncated = true;
            break;
        }
        if (type == kDSIOption_AttentionQuantum) {
            if (optionLength == 4) {
                options.mHasAttentionQuantum = true;
                options.mAttentionQuantum = bytes::LoadU32BE(data);
            } else {
                options.mBadAttentionQuantumLength = optionLength;
            }
        } else {
            options.mUnknownOptionType = type;
        }
    }
    return options;
}

// For a quantum of 65536 the bytes are 00 04 00 01 00 00.
std::size_t WriteDSIOpenSessionReply(DWORD serverQuantum, BYTE* payload) {
    payload[0] = kDSIOption_ServerRequestQuantum;
    payload[1] = 4;
    bytes::StoreU32BE(payload + 2, serverQuantum);
    return 6;
}

namespace {

struct ResultName {
    AFPResult mResult;
    const char* mName;
};

// Searched by value, so the gap between -5046 and -5060 needs no filler entries.
constexpr ResultName kResultNames[] = {
    {0, "afpNoErr"},
    {-5000, "afpAccessDenied"},
    {-5001, "afpAuthContinue"},
    {-5002, "afpBadUAM"},
    {-5003, "afpBadVersNum"},
    {-5004, "afpBitmapErr"},
    {-5005, "afpCantMove"},
    {-5006, "afpDenyConflict"},
    {-5007, "afpDirNotEmpty"},
    {-5008, "afpDiskFull"},
    {-5009, "afpEofError"},
    {-5010, "afpFileBusy"},
    {-5011, "afpFlatVol"},
    {-5012, "afpItemNotFound"},
    {-5013, "afpLockErr"},
    {-5014, "afpMiscErr"},
    {-5015, "afpNoMoreLocks"},
    {-5016, "afpNoServer"},
    {-5017, "afpObjectExists"},
    {-5018, "afpObjectNotFound"},
    {-5019, "afpParmErr"},
    {-5020, "afpRangeNotLocked"},
    {-5021, "afpRangeOverlap"},
    {-5022, "afpSessClosed"},
    {-5023, "afpUserNotAuth"},
    {-5024, "afpCallNotSupported"},
    {-5025, "afpObjectTypeErr"},
    {-5026, "afpTooManyFilesOpen"},
    {-5027, "afpServerGoingDown"},
    {-5028, "afpCantRename"},
    {-5029, "afpDirNotFound"},
    {-5030, "afpIconTypeError"},
    {-5031, "afpVolLocked"},
    {-5032, "afpObjectLocked"},
    {-5033, "afpContainsSharedErr"},
    {-5034, "afpIDNotFound"},
    {-5035, "afpIDExists"},
    {-5036, "afpDiffVolErr"},
    {-5037, "afpCatalogChanged"},
    {-5038, "afpSameObjectErr"},
    {-5039, "afpBadIDErr"},
    {-5040, "afpPwdSameErr"},
    {-5041, "afpPwdTooShortErr"},
    {-5042, "afpPwdExpiredErr"},
    {-5043, "afpInsideSharedErr"},
    {-5044, "afpInsideTrashErr"},
    {-5045, "afpPwdNeedsChangeErr"},
    {-5046, "afpPwdPolicyErr"},
    {-5060, "afpBadDirIDType"},
    {-5061, "afpCantMountMoreSrvre"},
    {-5062, "afpAlreadyMounted"},
    {-5063, "afpSameNodeErr"},
};

}  // namespace

// Returns a string literal, never null, so the caller can log it directly and must not free it.
const char* GetAFPErrorName(AFPResult result) {
    for (const ResultName& entry : kResultNames) {
        if (entry.mResult == result) {
            return entry.mName;
        }
    }
    return "unknown";
}

// Command 7 has no constant and comes out as "unknown".
const char* GetDSICommandName(BYTE command) {
    switch (command) {
    case kDSICloseSession: return "DSICloseSession";
    case kDSICommand: return "DSICommand";
    case kDSIGetStatus: return "DSIGetStatus";
    case kDSIOpenSession: return "DSIOpenSession";
    case kDSITickle: return "DSITickle";
    case kDSIWrite: return "DSIWrite";
    case kDSIAttention: return "DSIAttention";
    default: return "unknown";
    }
}
