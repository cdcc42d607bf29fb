// Names of AFP commands for log lines, and the small text and byte-order
// helpers the session code logs with (login method names are the login's).
//
// Codes of AFP commands are bytes; the tables have 256 entries. A code
// without a name is "unknown".
#pragma once

#include "platform/win_types.h"

#include <cstddef>
#include <memory>
#include <string>

// AFP command codes the session code names.
constexpr BYTE kAFPByteRangeLock = 1;
constexpr BYTE kAFPCloseVol = 2;
constexpr BYTE kAFPCloseDir = 3;
constexpr BYTE kAFPCloseFork = 4;
constexpr BYTE kAFPCopyFile = 5;
constexpr BYTE kAFPCreateDir = 6;
constexpr BYTE kAFPCreateFile = 7;
constexpr BYTE kAFPDelete = 8;
constexpr BYTE kAFPEnumerate = 9;
constexpr BYTE kAFPFlush = 10;
constexpr BYTE kAFPFlushFork = 11;
constexpr BYTE kAFPGetDirParms = 12;
constexpr BYTE kAFPGetFileParms = 13;
constexpr BYTE kAFPGetForkParms = 14;
constexpr BYTE kAFPGetSrvrInfo = 15;
constexpr BYTE kAFPGetSrvrParms = 16;
constexpr BYTE kAFPGetVolParms = 17;
constexpr BYTE kAFPLogin = 18;
constexpr BYTE kAFPLoginCont = 19;
constexpr BYTE kAFPLogout = 20;
constexpr BYTE kAFPMapID = 21;
constexpr BYTE kAFPMapName = 22;
constexpr BYTE kAFPMoveAndRename = 23;
constexpr BYTE kAFPOpenVol = 24;
constexpr BYTE kAFPOpenDir = 25;
constexpr BYTE kAFPOpenFork = 26;
constexpr BYTE kAFPRead = 27;
constexpr BYTE kAFPRename = 28;
constexpr BYTE kAFPSetDirParms = 29;
constexpr BYTE kAFPSetFileParms = 30;
constexpr BYTE kAFPSetForkParms = 31;
constexpr BYTE kAFPSetVolParms = 32;
constexpr BYTE kAFPWrite = 33;
constexpr BYTE kAFPGetFileDirParms = 34;
constexpr BYTE kAFPSetFileDirParms = 35;
constexpr BYTE kAFPChangePassword = 36;
constexpr BYTE kAFPGetUserInfo = 37;
constexpr BYTE kAFPGetSrvrMsg = 38;
constexpr BYTE kAFPCreateID = 39;
constexpr BYTE kAFPDeleteID = 40;
constexpr BYTE kAFPResolveID = 41;
constexpr BYTE kAFPExchangeFiles = 42;
constexpr BYTE kAFPCatSearch = 43;
constexpr BYTE kAFPOpenDT = 48;
constexpr BYTE kAFPCloseDT = 49;
constexpr BYTE kAFPGetIcon = 51;
constexpr BYTE kAFPGetIconInfo = 52;
constexpr BYTE kAFPAddAPPL = 53;
constexpr BYTE kAFPRemoveAPPL = 54;
constexpr BYTE kAFPGetAPPL = 55;
constexpr BYTE kAFPAddComment = 56;
constexpr BYTE kAFPRemoveComment = 57;
constexpr BYTE kAFPGetComment = 58;
constexpr BYTE kAFPByteRangeLockExt = 59;
constexpr BYTE kAFPReadExt = 60;
constexpr BYTE kAFPWriteExt = 61;
constexpr BYTE kAFPGetAuthMethods = 62;
constexpr BYTE kAFPLoginExt = 63;
constexpr BYTE kAFPGetSessionToken = 64;
constexpr BYTE kAFPDisconnectOldSession = 65;
constexpr BYTE kAFPEnumerateExt = 66;
constexpr BYTE kAFPCatSearchExt = 67;
constexpr BYTE kAFPEnumerateExt2 = 68;
constexpr BYTE kAFPGetExtAttr = 69;
constexpr BYTE kAFPSetExtAttr = 70;
constexpr BYTE kAFPRemoveExtAttr = 71;
constexpr BYTE kAFPListExtAttr = 72;
constexpr BYTE kAFPGetACL = 73;
constexpr BYTE kAFPSetACL = 74;
constexpr BYTE kAFPAccess = 75;
constexpr BYTE kAFPSpotlightRPC = 76;
constexpr BYTE kAFPSyncDir = 78;
constexpr BYTE kAFPSyncFork = 79;
constexpr BYTE kAFPZzzz = 122;
constexpr BYTE kAFPAddIcon = 192;

// The name the log prints for an AFP command: "AFPGetSrvrInfo", or
// "unknown". A code of 256 or more is reported as a failed assertion and
// named "unknown".
const char* GetAFPCommandName(DWORD command);

// A Pascal string (length byte, then the bytes) as a NUL-terminated text for
// logs: CR, LF and TAB as "\r", "\n", "\t", other bytes below 32 as a
// backslash and their decimal value, everything else as it is. Null when
// no memory could be had.
std::unique_ptr<char[]> MakePrintablePString(const BYTE* pascalString);

// A type or creator code as four characters, lowest byte first, in `text`
// (five bytes, NUL-terminated); returns `text`.
char* FourCCToText(DWORD code, char text[5]);

// In the payload of an AFPSpotlight request (`payload`, `length` bytes),
// turns the 16-bit field at offset 2 and the 32-bit fields at 4, 8 and 12
// from big-endian into host order. False (nothing changed) when the
// payload is shorter than 16 bytes.
bool SpotlightRequestToHostOrder(BYTE* payload, std::size_t length);
