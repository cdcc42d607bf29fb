// The quota file of a Time Machine volume (".com.tarnwell.timemachine.quotas"
// at the volume's root): which user backs up into which backup folder, so
// that the assignment survives a restart. Sizes are not kept; each folder
// is measured again after loading.
//
// Format, little-endian, strings UTF-16LE without a terminator:
//   u16 version 0x1452
//   u32 folderCount, then per folder: u16 nameBytes, the folder path
//   u32 userCount,   then per pair:   u16 userBytes, the user name,
//                                     u16 folderBytes, the folder path
// Every count and length must be at least 1; a string is at most 259
// bytes. The writer leaves out (and does not count) an entry whose string
// would need 260 bytes or more; the reader ignores bytes after the last
// pair. Pure code: no I/O.
#pragma once

#include "platform/text.h"
#include "platform/win_types.h"

#include <map>
#include <utility>
#include <vector>

constexpr WORD kQuotaFileVersion = 0x1452;
constexpr int kQuotaFileMaxStringBytes = 259;

// Backup folder path -> bytes used; user name -> backup folder path.
using TMFolderSizes = std::map<WString, UINT64>;
using TMUserFolders = std::multimap<WString, WString>;

// The file's bytes for the two tables, entries in key order. Entries left
// out for their length are logged (TMSV, warning) with `logIdentity`.
std::vector<BYTE> EncodeQuotaFile(const TMFolderSizes& folders, const TMUserFolders& users, DWORD logIdentity);

enum eQuotaFileRead {
    eQuotaFileRead_Done,          // both tables read
    eQuotaFileRead_OtherVersion,  // not this format's version: nothing read
    eQuotaFileRead_Invalid,       // a count or length out of range: nothing read
    eQuotaFileRead_Short,         // the bytes end inside the tables: nothing read
};

// Reads the folders and the (user, folder) pairs. On anything but
// eQuotaFileRead_Done both lists are left empty; the reason is logged.
eQuotaFileRead DecodeQuotaFile(const std::vector<BYTE>& bytes, std::vector<WString>* folders,
                               std::vector<std::pair<WString, WString>>* pairs, DWORD logIdentity);
