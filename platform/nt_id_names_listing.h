// The file layer's own directory listing for walks that need only each
// item's name, file index and whether it is a folder: NtQueryDirectoryFile
// with FileIdNamesInformation. The layer reads nothing else of the item
// (no times, sizes or DOS attributes), so a listing costs little more than
// reading the folder. Numbered well clear of the system's classes.
#pragma once

#include "platform/nt_file.h"

constexpr FILE_INFORMATION_CLASS FileIdNamesInformation = static_cast<FILE_INFORMATION_CLASS>(0x4001);

// The same records without the file index (FileId is always 0), for a
// listing that needs only each item's name and kind: an item's handle
// costs as much as looking at it, so this listing reads only the folder
// (and looks at a folder entry, to see a mount).
constexpr FILE_INFORMATION_CLASS FileKindNamesInformation = static_cast<FILE_INFORMATION_CLASS>(0x4002);

// One item. FileAttributes holds only FILE_ATTRIBUTE_DIRECTORY and
// FILE_ATTRIBUTE_REPARSE_POINT (a link, or a folder that another file
// system is mounted on), else FILE_ATTRIBUTE_NORMAL. FileId is 0 when the
// item's file index could not be read.
struct FILE_ID_NAMES_INFORMATION {
    ULONG NextEntryOffset;
    ULONG FileAttributes;
    LONGLONG FileId;
    ULONG FileNameLength;  // bytes
    char16_t FileName[1];
};
