// Whether a folder can be the root of a volume: checked when an
// administrator defines a volume (so that the administrator hears at once
// what bring-up would otherwise find later) and again at every bring-up.
//
// A volume root must be an existing folder (a configured path may reach it
// through links, as bring-up follows them) on a local
// file system (not a network or pseudo file system) that keeps extended
// attributes (streams and Mac metadata live there) and gives every item a
// 64-bit file handle (the file index AFP IDs are mapped to). A folder that
// misses one of these would fail later in ways the administrator could not
// trace back, so it is refused up front with a sentence that names the
// path and says what to do.
#pragma once

#include "platform/text.h"
#include "platform/win_types.h"

#include <string>

// ERROR_SUCCESS, or a Windows error with `problem` set:
//   ERROR_PATH_NOT_FOUND  the folder does not exist;
//   ERROR_DIRECTORY       it is not a folder;
//   ERROR_NOT_SUPPORTED   it lies on a network or pseudo file system, on a
//                         file system without extended attributes, or on
//                         one whose file handles do not fit 64 bits;
//   another error         the folder could not be examined.
DWORD CheckVolumeFolder(WStringView configuredPath, std::string* problem);

// What CheckVolumeFolderKind found wrong with a folder, for the
// administrator's volume check, which answers each kind with its own text.
enum eVolumeFolderKind {
    eVolumeFolder_Good,
    eVolumeFolder_Missing,       // the folder does not exist or cannot be reached
    eVolumeFolder_NotFolder,     // a file, a link
    eVolumeFolder_Network,       // NFS, SMB/CIFS, 9P, FUSE and other remote file systems
    eVolumeFolder_Optical,       // ISO 9660, UDF (CheckVolumeFolder lets bring-up serve one)
    eVolumeFolder_Pseudo,        // proc, sysfs and the like
    eVolumeFolder_Unsupported,   // no user extended attributes or no 64-bit file handles
    eVolumeFolder_AccessDenied,  // the service may not open it
    eVolumeFolder_Unreadable,    // it cannot be examined otherwise
};
// The same examination as CheckVolumeFolder, which it shares; with
// `allowNetwork` a network file system is examined further instead of
// being refused. `problem` says what is wrong (empty when good).
eVolumeFolderKind CheckVolumeFolderKind(WStringView configuredPath, bool allowNetwork, std::string* problem);

