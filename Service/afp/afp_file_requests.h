// The requests of the AFP file and directory commands (parameters, create,
// delete, rename, move, comments, file IDs, exchange, copy), read from the
// request's bytes into one record.
//
// A request is outside input: every field is read within the request's
// length, and a name that runs past it, or holds what a name may not, is
// refused. Reading happens in two steps because the commands check their
// fields in different orders (which decides the error of a doubly wrong
// request): the fixed fields first (volume, directory and file IDs,
// bitmaps, flag), then the names and what follows them. Offsets count from
// the command byte; a field that follows a name starts at an even offset.
#pragma once

#include "platform/text.h"
#include "platform/win_types.h"

#include <cstddef>

struct AFPFileRequest {
    BYTE mCommand = 0;
    BYTE mFlag = 0;                 // FPCreateFile: bit 7 asks for a hard create
    WORD mVolumeID = 0;             // FPCopyFile: the source volume
    WORD mDestinationVolumeID = 0;  // FPCopyFile only
    DWORD mDirectoryID = 0;         // the (source) directory ID
    DWORD mDestinationDirectoryID = 0;
    DWORD mFileID = 0;              // FPDeleteID, FPResolveID
    WORD mBitmap = 0;               // the file bitmap of FPGetFileDirParms
    WORD mDirectoryBitmap = 0;      // FPGetFileDirParms only
    BYTE mPathType = 0;
    WString mPath;                  // NUL-separated components
    WString mDestinationPath;
    BYTE mNewNameType = 0;
    WString mNewName;               // one name; empty keeps the old one
    // What follows the path: the parameters of the set commands, the
    // comment (its length byte first) of FPAddComment. Points into the
    // request; valid while it is.
    const BYTE* mData = nullptr;
    std::size_t mDataLength = 0;
};

// Whether the parameter bitmaps of a listing or a look-up ask something a
// reply can carry: at least one bit between them, and no folder bit that
// names no folder parameter (0x4000).
bool AreFileDirBitmapsAnswerable(WORD fileBitmap, WORD dirBitmap);

// Whether a command code is one of those read here.
bool IsAFPFileRequestCommand(BYTE command);

// The fixed fields of `request` (the command byte first, `length` bytes).
// False when the request is too short for them or the command is not one
// of these.
bool ReadAFPFileRequestFields(const BYTE* request, std::size_t length, AFPFileRequest* out);
// The names and what follows them (after ReadAFPFileRequestFields). False
// when a name field is malformed or runs past the request, or the data
// the command needs after its name is missing.
bool ReadAFPFileRequestNames(const BYTE* request, std::size_t length, AFPFileRequest* out);
