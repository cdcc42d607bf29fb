// The record that holds an item's DOS attributes, settable creation time
// and parent hint in one extended attribute ("user.qvnt.DosInfo"), and its
// byte format. Pure code: no I/O.
//
// Format (32 bytes, little-endian): "QDI" and version 1; a flags word
// (bit 0 attributes present, bit 1 creation time present, bit 2 parent
// hint present); the attributes; 4 reserved bytes; the creation time as a
// FILETIME; the file index of the folder the item was last placed in by
// the server. The parent hint lets the layer find a file again by its
// index when the kernel can no longer name it (see nt_file.h).
//
// Decoding never trusts the bytes: a record of the wrong size, magic or
// version is refused, and only the attribute bits a caller may set are
// taken.
#pragma once

#include "platform/win_types.h"

#include <string>
#include <string_view>

namespace dosinfo {

constexpr const char* kAttributeName = "user.qvnt.DosInfo";
constexpr std::size_t kRecordSize = 32;

// The attribute bits that are stored; the rest describe the item's kind
// and come from the file system.
constexpr ULONG kStoredAttributes = 0x00000001 /*READONLY*/ | 0x00000002 /*HIDDEN*/ | 0x00000004 /*SYSTEM*/ |
                                    0x00000020 /*ARCHIVE*/ | 0x00000100 /*TEMPORARY*/ | 0x00001000 /*OFFLINE*/ |
                                    0x00002000 /*NOT_CONTENT_INDEXED*/;

struct DosInfo {
    bool mHasAttributes = false;
    ULONG mAttributes = 0;  // only kStoredAttributes bits
    bool mHasCreationTime = false;
    UINT64 mCreationTime = 0;
    bool mHasParentHint = false;
    UINT64 mParentIndex = 0;

    bool Empty() const { return !mHasAttributes && !mHasCreationTime && !mHasParentHint; }
};

std::string Encode(const DosInfo& info);
// False for bytes that are not a record of this format.
bool Decode(std::string_view bytes, DosInfo* info);

}  // namespace dosinfo
