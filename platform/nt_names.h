// Name rules of the NT file layer, free of I/O: how names and paths given by
// the server become on-disk names, how names compare, how stream names are
// written and stored.
//
// - On-disk names are UTF-8 bytes. Names going out are UTF-16, always valid
//   Unicode; a disk byte that cannot be a character of such a name travels
//   as U+F100 + the byte (see kDiskByteEscapeBase), so that every on-disk
//   name a Linux program can make survives the round trip exactly, ':' and
//   '\' included (they never reach the path or stream syntax).
// - Names compare by their fold key: the NFC form with simple Unicode case
//   folding of each code point (as NTFS compares with its upcase table:
//   one character for one character, so "ß" and "ss" stay different).
// - A path is split on '\' and '/'; "." and ".." are refused, as are empty
//   components. The last component may name a stream: "file:stream",
//   "file:stream:$DATA", "file::$DATA" (the unnamed stream) or ":stream"
//   relative to a file handle.
// - Streams are stored as extended attributes named
//   "user.DosStream.<name>:$DATA"; the value is the stream followed by one
//   NUL byte.
#pragma once

#include "platform/nt_status.h"

#include <string>
#include <string_view>
#include <vector>

namespace ntnames {

// Longest component, in UTF-16 units (as on NTFS) and in on-disk bytes.
constexpr std::size_t kMaxComponentUnits = 255;
constexpr std::size_t kMaxComponentBytes = 255;
// Longest stream name in on-disk bytes: an xattr name holds at most 255
// bytes, and the stream's takes the prefix and the ":$DATA" suffix.
constexpr std::size_t kMaxStreamNameBytes = 255 - 15 - 6;

// U+F100 + b is the disk byte b itself, for b = ':', '\\' and 0x80-0xFF:
// the bytes of what is not UTF-8, the two characters this layer's syntax
// reserves, and (byte by byte) the UTF-8 of any code point of the block
// that a disk name holds. Given to ToDiskName, the block's other code
// points are written as the characters they are; the Mac names use them
// to carry the disk's characters that their private-use forms stand in for.
constexpr char16_t kDiskByteEscapeBase = 0xF100;

// UTF-16 -> on-disk bytes. False for an unpaired surrogate.
bool ToDiskName(std::u16string_view name, std::string* out);
// On-disk bytes -> UTF-16 (never fails; see the escape rule above).
void FromDiskName(std::string_view bytes, std::u16string* out);
std::u16string FromDiskName(std::string_view bytes);

// The fold key of an on-disk name (UTF-8). ASCII names take a fast path.
std::string FoldKey(std::string_view diskName);
// The fold of UTF-16 text, for pattern matching.
std::u16string FoldUtf16(std::u16string_view text);

// STATUS_SUCCESS or STATUS_OBJECT_NAME_INVALID (empty, too long, "." or
// "..", or a NUL, separator or colon). New names take every character a
// Linux name may hold, as names made on disk by others do: `forCreate`
// adds nothing today and is kept for the callers that say what they do.
NTSTATUS CheckComponent(std::u16string_view name, bool forCreate);
NTSTATUS CheckStreamName(std::u16string_view name);

// A path split into components, with an optional stream on the last one.
struct ParsedPath {
    std::vector<std::u16string> mComponents;  // may be empty (":stream" or "")
    bool mHasStream = false;                  // a stream part was given
    std::u16string mStream;                   // empty with mHasStream: "::$DATA"
    bool mTrailingSeparator = false;          // "dir\" names a folder
};

// Splits a relative path. STATUS_OBJECT_NAME_INVALID for bad components or
// stream syntax, STATUS_OBJECT_PATH_SYNTAX_BAD for a leading separator.
NTSTATUS ParseRelativePath(std::u16string_view path, ParsedPath* out);
// Splits a full path: an optional "\\?\" or "\??\" prefix, then an absolute
// POSIX path. STATUS_OBJECT_PATH_SYNTAX_BAD when it is not absolute.
NTSTATUS ParseFullPath(std::u16string_view path, ParsedPath* out);

// Case-insensitive match with '*' (any run) and '?' (one unit), both sides
// already folded.
bool MatchFoldedPattern(std::u16string_view pattern, std::u16string_view name);

// The extended-attribute name of a stream (on-disk bytes of its name), and
// the reverse: false when the attribute is not a stream's.
std::string StreamAttributeName(std::string_view streamDiskName);
bool StreamNameFromAttribute(std::string_view attributeName, std::string_view* streamDiskName);

// The file name a stream takes in the stream depot: '%' and a leading '.'
// are escaped as %25 and %2E. A name that is then longer than a file name
// may be becomes "%H" and the SHA-256 of the stream's name in hex (a form
// no escaped name takes); its file keeps the stream's name in the extended
// attribute kDepotStreamNameAttribute. Empty only for an empty name.
std::string DepotFileName(std::string_view streamDiskName);
constexpr const char* kHashedDepotPrefix = "%H";
constexpr const char* kDepotStreamNameAttribute = "user.qvnt.StreamName";
bool IsHashedDepotFileName(std::string_view fileName);
// The reverse for escaped names; false for a hashed name (whose stream name
// is in its attribute) and for a name that no stream produces.
bool StreamNameFromDepotFile(std::string_view fileName, std::string* streamDiskName);

}  // namespace ntnames
