// The file layer's own directory listing for walks that need only each
// item's name, file index and whether it is a folder: NtQueryDirectoryFile
// with FileIdNamesInformation (or FileNamesInformation, without the index). The layer reads nothing else of the item
// (no times, sizes or DOS attributes), so a listing costs little more than
// reading the folder. Numbered well clear of the system's classes.
#pragma once

#include "platform/nt_file.h"

constexpr FILE_INFORMATION_CLASS FileIdNamesInformation = static_cast<FILE_INFORMATION_CLASS>(0x4001);
// The same records without the file index (FileId 0), for a count of a
// folder's items: the layer reads the folder, and an item's own entry only
// where the folder does not tell its kind.
constexpr FILE_INFORMATION_CLASS FileNamesInformation = static_cast<FILE_INFORMATION_CLASS>(0x4002);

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
