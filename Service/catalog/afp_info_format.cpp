// The AFP_AfpInfo record's layout (see afp_info_format.h).
#include "Service/catalog/afp_info_format.h"

#include <cstring>

// Builds the fixed part of the Mac metadata record in a buffer the caller owns, writing numbers
// byte by byte so the stored layout does not depend on the host.
const char16_t* const kAFPInfoStreamName = u":AFP_AfpInfo";
const char16_t* const kAFPResourceStreamName = u":AFP_Resource";
const char16_t* const kOldAFPInfoStreamName = u":TNWAFP_AfpInfo";

namespace {

// Lowest byte first: 0x00010000 is stored as 00 00 01 00.
void PutLittleEndian32(BYTE* out, DWORD value) {
    out[0] = static_cast<BYTE>(value);
    out[1] = static_cast<BYTE>(value >> 8);
    out[2] = static_cast<BYTE>(value >> 16);
    out[3] = static_cast<BYTE>(value >> 24);
}

}  // namespace

void FillAFPInfoRecord(BYTE record[kAFPInfoSize], DWORD id, DWORD backupTime, const BYTE finderInfo[32],
                       const BYTE proDOSInfo[6]) {
    PutLittleEndian32(record, kAFPInfoSignature);
    PutLittleEndian32(record + 4, kAFPInfoVersion);
    PutLittleEndian32(record + 8, id);
    PutLittleEndian32(record + 12, backupTime);
    // Copied raw, so both blocks keep the caller's byte order.
    std::memcpy(record + kAFPInfoFinderInfoOffset, finderInfo, 32);
    std::memcpy(record + kAFPInfoProDOSOffset, proDOSInfo, 6);
}
