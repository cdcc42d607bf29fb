// The numbers of the AFP protocol the tests speak (result codes and command
// codes), and the big-endian byte and path field helpers their request
// builders and reply readers share.
#pragma once

#include "tests/support/DSIClient.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace afptest {

using Bytes = std::vector<std::uint8_t>;
using dsi::Packet;

// Result codes.
constexpr std::int32_t kNoErr = 0;
// Signed like the wire's error field, so a test can compare them directly with a packet's
// mErrorCode.
constexpr std::int32_t kAccessDenied = -5000;
constexpr std::int32_t kAuthContinue = -5001;
constexpr std::int32_t kBadUAM = -5002;
constexpr std::int32_t kBitmapErr = -5004;
constexpr std::int32_t kDenyConflict = -5006;
constexpr std::int32_t kDirNotEmpty = -5007;
// Also how a catalog search ends: SearchToTheEnd resumes only on kNoErr, and keeps the records of
// the reply that carries any other result.
constexpr std::int32_t kEofErr = -5009;
constexpr std::int32_t kItemNotFound = -5012;
constexpr std::int32_t kLockErr = -5013;
constexpr std::int32_t kMiscErr = -5014;
constexpr std::int32_t kObjectExists = -5017;
constexpr std::int32_t kObjectNotFound = -5018;
constexpr std::int32_t kParmErr = -5019;
constexpr std::int32_t kSessClosed = -5022;
constexpr std::int32_t kUserNotAuth = -5023;
constexpr std::int32_t kCallNotSupported = -5024;
constexpr std::int32_t kObjectTypeErr = -5025;
constexpr std::int32_t kServerGoingDown = -5027;
constexpr std::int32_t kVolLocked = -5031;
constexpr std::int32_t kIDExists = -5035;
constexpr std::int32_t kPwdSame = -5040;
constexpr std::int32_t kPwdNeedsChange = -5045;
constexpr std::int32_t kPwdPolicy = -5046;

// Command codes.
constexpr std::uint8_t kByteRangeLock = 1;
// A command code is the first byte of a request, and the builders follow it with a zero byte
// before the first field.
constexpr std::uint8_t kCloseVol = 2;
constexpr std::uint8_t kCloseFork = 4;
constexpr std::uint8_t kCopyFile = 5;
constexpr std::uint8_t kCreateDir = 6;
constexpr std::uint8_t kCreateFile = 7;
constexpr std::uint8_t kDelete = 8;
constexpr std::uint8_t kEnumerate = 9;
constexpr std::uint8_t kFlush = 10;
constexpr std::uint8_t kFlushFork = 11;
constexpr std::uint8_t kGetFileParms = 13;
constexpr std::uint8_t kGetForkParms = 14;
constexpr std::uint8_t kGetSrvrInfo = 15;
constexpr std::uint8_t kGetSrvrParms = 16;
constexpr std::uint8_t kGetVolParms = 17;
constexpr std::uint8_t kLogin = 18;
constexpr std::uint8_t kLoginCont = 19;
constexpr std::uint8_t kLogout = 20;
constexpr std::uint8_t kMapID = 21;
constexpr std::uint8_t kMapName = 22;
constexpr std::uint8_t kMoveAndRename = 23;
constexpr std::uint8_t kOpenVol = 24;
constexpr std::uint8_t kOpenFork = 26;
constexpr std::uint8_t kRead = 27;
constexpr std::uint8_t kRename = 28;
constexpr std::uint8_t kSetDirParms = 29;
constexpr std::uint8_t kSetFileParms = 30;
constexpr std::uint8_t kSetForkParms = 31;
constexpr std::uint8_t kSetVolParms = 32;
constexpr std::uint8_t kWrite = 33;
constexpr std::uint8_t kGetFileDirParms = 34;
constexpr std::uint8_t kSetFileDirParms = 35;
constexpr std::uint8_t kGetUserInfo = 37;
constexpr std::uint8_t kGetSrvrMsg = 38;
constexpr std::uint8_t kCreateID = 39;
constexpr std::uint8_t kResolveID = 41;
constexpr std::uint8_t kExchangeFiles = 42;
constexpr std::uint8_t kCatSearch = 43;
constexpr std::uint8_t kOpenDT = 48;
constexpr std::uint8_t kCloseDT = 49;
constexpr std::uint8_t kGetIcon = 51;
constexpr std::uint8_t kGetIconInfo = 52;
constexpr std::uint8_t kAddAPPL = 53;
constexpr std::uint8_t kRemoveAPPL = 54;
constexpr std::uint8_t kGetAPPL = 55;
constexpr std::uint8_t kAddComment = 56;
constexpr std::uint8_t kGetComment = 58;
constexpr std::uint8_t kByteRangeLockExt = 59;
constexpr std::uint8_t kReadExt = 60;
constexpr std::uint8_t kWriteExt = 61;
constexpr std::uint8_t kLoginExt = 63;
constexpr std::uint8_t kGetSessionToken = 64;
constexpr std::uint8_t kDisconnectOldSession = 65;
constexpr std::uint8_t kCatSearchExt = 67;
// EnumerateRequest picks this for form 2, where the start index and the reply limit are four bytes
// each instead of two.
constexpr std::uint8_t kEnumerateExt2 = 68;
constexpr std::uint8_t kGetExtAttr = 69;
constexpr std::uint8_t kSetExtAttr = 70;
constexpr std::uint8_t kRemoveExtAttr = 71;
constexpr std::uint8_t kListExtAttrs = 72;
constexpr std::uint8_t kGetACL = 73;
constexpr std::uint8_t kSetACL = 74;
constexpr std::uint8_t kAccess = 75;
constexpr std::uint8_t kSpotlightRPC = 76;
constexpr std::uint8_t kSyncDir = 78;
constexpr std::uint8_t kSyncFork = 79;
constexpr std::uint8_t kZzzz = 122;
constexpr std::uint8_t kAddIcon = 192;

// The directory ID of a volume's root.
constexpr std::uint32_t kRootID = 2;

// The readers use at(), so a reply cut short throws std::out_of_range instead of yielding stray
// bytes. Bytes 12 34 (hex) read as 0x1234.
inline std::uint16_t U16(const Bytes& b, std::size_t at) {
    return static_cast<std::uint16_t>(b.at(at) << 8 | b.at(at + 1));
}
inline std::uint32_t U32(const Bytes& b, std::size_t at) {
    // Widened before the shift: a uint16_t promotes to signed int, which a high half of 0x8000 or
    // more would overflow.
    return static_cast<std::uint32_t>(U16(b, at)) << 16 | U16(b, at + 2);
}
inline std::uint64_t U64(const Bytes& b, std::size_t at) {
    // The cast comes first because shifting a 32-bit value by 32 is undefined.
    return static_cast<std::uint64_t>(U32(b, at)) << 32 | U32(b, at + 4);
}
// Takes 32 bits so callers can pass sizes and counts uncast, but only the low 16 go out: 0x12345
// is written as 23 45. Callers keep values within 0xFFFF.
inline void PutU16(Bytes& b, std::uint32_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}
inline void PutU32(Bytes& b, std::uint32_t v) {
    // High half first, which keeps the whole number big-endian.
    PutU16(b, v >> 16);
    PutU16(b, v & 0xFFFF);
}
inline void PutU64(Bytes& b, std::uint64_t v) {
    PutU32(b, static_cast<std::uint32_t>(v >> 32));
    PutU32(b, static_cast<std::uint32_t>(v));
}
// To the next even offset, as fields that follow a name must start.
inline void Pad(Bytes& b) {
    // Evenness is counted from the start of b, so b must be the whole request from its command
    // byte, not a fragment appended later.
    if (b.size() % 2 != 0) {
        b.push_back(0);
    }
}
// The two must be different vectors, since inserting a vector's own range into itself is
// undefined.
inline void Append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

// A UTF-8 path field (type 3); '/' separates components (NUL on the wire).
inline Bytes UTF8Path(const std::string& path) {
    // Braces make this one byte of value 3; parentheses would make three zero bytes.
    Bytes out{3};
    // The same hint that UTF8NameSpec sends, placed between the type and the length.
    PutU32(out, 0x08000103);
    std::string wire = path;
    for (char& c : wire) {
        // One byte replaces one byte, so the length is unchanged: "a/b" goes out with length 3 as
        // 61 00 62.
        c = c == '/' ? '\0' : c;
    }
    // Counts bytes, not characters, separators included. An empty path gives length 0 and no name
    // bytes.
    PutU16(out, static_cast<std::uint32_t>(wire.size()));
    out.insert(out.end(), wire.begin(), wire.end());
    return out;
}

// A Mac Roman path (type 2) of '/'-separated components.
inline Bytes LongNamePath(const std::string& path) {
    // The text is copied as it stands, without conversion, so anything beyond ASCII must already
    // be in Mac Roman.
    Bytes out{2};
    std::string components = path;
    for (char& c : components) {
        c = c == '/' ? '\0' : c;
    }
    // This form has a one-byte length and no hint, so a path must fit in 255 bytes. "Data/x"
    // becomes 02 06, then "Data", 00 and "x".
    out.push_back(static_cast<std::uint8_t>(components.size()));
    out.insert(out.end(), components.begin(), components.end());
    return out;
}

}  // namespace afptest
