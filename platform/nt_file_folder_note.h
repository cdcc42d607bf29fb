// A file's note of the folder that holds it, written on request for a
// file known only by its index.
//
// An open by file index places a file beneath its volume's root through
// the folder that holds it: the kernel's name of the file, or, once the
// kernel has dropped that name from its caches, the note of its folder
// that the file layer keeps in the file's DOS information. A file made by
// another program and never opened by the server carries no note, so such
// an open fails with STATUS_OBJECT_PATH_NOT_FOUND. A caller that kept the
// folder's index beside the file's (as a listing gave both) has the note
// written here, and opens by the index again.
//
// The folder is opened by its index (the kernel reconnects folders by
// ".."), placed beneath the root as any folder opened by index, and must
// hold the file itself (the entry with the file's inode and device):
// neither index is trusted to name what it did. The note is the file
// layer's bookkeeping, written with the service's own file identity; the
// caller's rights on the file are checked when it opens it.
//
// Where no note may be written (a read-only volume, a full disk), the
// caller opens the file by its index within StFolderOfFileForOpen instead:
// the open looks for the file in that folder, with the same checks, and
// writes nothing.
#pragma once

#include "platform/nt_file.h"
#include "platform/nt_status.h"
#include "platform/win_types.h"

#include <cstdint>

// Makes the file with index `fileIndex` in the volume of `root` carry the
// note that the folder with index `folderIndex` holds it. STATUS_SUCCESS
// when the note names that folder (written now, or already); otherwise
// nothing is written: STATUS_INVALID_HANDLE for a handle not open,
// STATUS_INVALID_PARAMETER when `root` is no registered volume root, or
// an index names nothing (or not a regular file, or not a folder),
// STATUS_OBJECT_PATH_NOT_FOUND when the folder is not beneath the root,
// STATUS_NOT_FOUND when the folder does not hold the file (moved since),
// STATUS_MEDIA_WRITE_PROTECTED on a read-only volume, STATUS_UNSUCCESSFUL
// when the note could not be written (a full disk, say).
NTSTATUS NoteFolderOfFile(HANDLE root, std::uint64_t fileIndex, std::uint64_t folderIndex);

// While it lives, an open by index of the file with index `fileIndex` made
// by the calling thread that cannot place the file otherwise (no note of
// its folder, and the kernel cannot name it) looks for it in the folder
// with index `folderIndex`: the folder must lie beneath the root and hold
// the file's own entry (inode and device), and the open checks the
// caller's rights and the rest as any open by index. Nothing is written:
// the file is not noted in that folder. Scopes nest (the innermost holds).
class StFolderOfFileForOpen {
public:
    StFolderOfFileForOpen(std::uint64_t fileIndex, std::uint64_t folderIndex);
    ~StFolderOfFileForOpen();
    StFolderOfFileForOpen(const StFolderOfFileForOpen&) = delete;
    StFolderOfFileForOpen& operator=(const StFolderOfFileForOpen&) = delete;

private:
    std::uint64_t mOuterFile;
    std::uint64_t mOuterFolder;
};
