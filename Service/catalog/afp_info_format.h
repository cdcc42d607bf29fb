// The AFP_AfpInfo record: the 60 bytes of Mac metadata kept in the stream
// ":AFP_AfpInfo" of every file and folder (little-endian unless said):
//
//   0   4  signature "AFP" and a zero byte
//   4   4  version 0x00010000
//   8   4  AFP ID
//   12  4  backup time (AFP time; 0x80000000 never)
//   16  32 Finder info, as the client sent it (big-endian fields)
//   48  6  ProDOS info
//   54  6  kept from the previous contents (zero in a new record)
//
// Readers check only the length; the signature and version are not tested.
#pragma once

#include "platform/win_types.h"

#include <cstddef>

constexpr std::size_t kAFPInfoSize = 60;
constexpr std::size_t kAFPInfoFinderInfoOffset = 16;
constexpr std::size_t kAFPInfoProDOSOffset = 48;
constexpr std::size_t kAFPInfoKeptOffset = 54;
constexpr DWORD kAFPInfoSignature = 0x00504641;  // "AFP\0" read little-endian
constexpr DWORD kAFPInfoVersion = 0x00010000;

extern const char16_t* const kAFPInfoStreamName;      // u":AFP_AfpInfo"
extern const char16_t* const kAFPResourceStreamName;  // u":AFP_Resource"
extern const char16_t* const kOldAFPInfoStreamName;   // u":TNWAFP_AfpInfo"

// Fills bytes 0-53 of `record`; bytes 54-59 are left as they are.
void FillAFPInfoRecord(BYTE record[kAFPInfoSize], DWORD id, DWORD backupTime, const BYTE finderInfo[32],
                       const BYTE proDOSInfo[6]);
