// Whole-file operations by path, for the server's own files (logs, stores,
// dumps): not for volume items, which go through the NT file layer.
//
// Each returns ERROR_SUCCESS or the Windows error of the failure (also left
// in the last-error slot).
#pragma once

#include "platform/win_types.h"

#include <string>
#include <vector>

// Creates one folder. ERROR_ALREADY_EXISTS when it exists.
DWORD CreateFolder(const std::string& path, DWORD mode = 0755);
// Creates a folder and any missing parents; an existing folder is success.
DWORD CreateFolderTree(const std::string& path, DWORD mode = 0755);

bool PathExists(const std::string& path);

// What lies at a path (not following a final symbolic link), for the
// checks of the server's own stores.
enum PathKind {
    ePathKind_Missing,
    ePathKind_File,       // a regular file with data
    ePathKind_EmptyFile,  // a regular file of zero length
    ePathKind_Folder,
    ePathKind_Other,      // a link, device, socket, ...
    ePathKind_Unknown,    // it cannot be examined
};
PathKind GetPathKind(const std::string& path);

// An existing file at a path the server writes its own files to, examined
// before the server picks another name beside it: what lies there (not
// following a final symbolic link), whether its owner is the service's own
// user and how many names it has, and, for a regular file only (nothing
// else is opened), up to 16 of its first bytes. The file is opened without
// following a link and checked to be the one examined.
struct ServerFileProbe {
    bool mIsLink = false;
    bool mIsRegularFile = false;
    bool mOwnedByService = false;
    DWORD mLinkCount = 0;
    BYTE mHead[16] = {};
    DWORD mHeadLength = 0;
};
// ERROR_SUCCESS, ERROR_FILE_NOT_FOUND when nothing is there, or the error
// of the look-up or the read.
DWORD ProbeServerFile(const std::string& path, ServerFileProbe* probe);
DWORD DeletePath(const std::string& path);
// Renames, replacing an existing target.
DWORD RenamePath(const std::string& from, const std::string& to);
DWORD SetFileSizeByPath(const std::string& path, UINT64 size);
DWORD GetFileSizeByPath(const std::string& path, UINT64* size);

// The read-only attribute of a server file is the absence of every write
// permission bit. Setting it clears them; clearing it gives the owner write.
bool IsFileReadOnly(const std::string& path);
DWORD SetFileReadOnly(const std::string& path, bool readOnly);

// Whether the server can go on writing its files in `folder`, which is made
// when missing: ERROR_SUCCESS, or ERROR_WRITE_PROTECT (a read-only file
// system), ERROR_DISK_FULL (less than `minimumFree` bytes left for it),
// ERROR_ACCESS_DENIED (it may not write there), ERROR_DIRECTORY (not a
// folder) or the error of making it. `problem` then says what is wrong,
// with the path, and what would fix it.
DWORD CheckFolderWritable(const std::string& folder, UINT64 minimumFree, std::string* problem);

// Makes the process's own creation rule the service's, whatever the
// program that started it had: a file or folder the server makes for
// itself without naming its permissions is private to the service, and
// an item in a volume takes its permissions from its folder alone (see
// the file layer), never from the starter's settings. Called first thing
// at start.
void UseServiceCreationMask();

// Changes a file's permission bits (e.g. 0600 for files that hold secrets).
DWORD SetFileMode(const std::string& path, DWORD mode);
DWORD GetFileMode(const std::string& path, DWORD* mode);

// Whether the service's own identity has full control of `path`: it may
// read, write and traverse it (checked with its user and groups, as the
// kernel checks them) and change its permissions (it owns it, or it is
// root). ERROR_SUCCESS with `*fullControl` set, also false when the
// access check denies; otherwise the error of the look-up
// (ERROR_ACCESS_DENIED when a folder on the way may not be searched), and
// ERROR_BAD_IMPERSONATION_LEVEL on a thread that impersonates a client,
// whose answer would be the client's.
DWORD GetServiceFullControlOfPath(const std::string& path, bool* fullControl);

// Whether `folder`, once every link in it is resolved, is a folder whose
// parent is the folder at `parent` itself (the same file on the same
// device, however either path is spelt). Its name in `parent` goes to
// `name` when given. False when either cannot be examined.
bool IsImmediateChildFolder(const std::string& folder, const std::string& parent, std::string* name = nullptr);

// The names of the regular files directly in `folder` (links and other
// kinds left out), in the order the folder gives them.
DWORD ListFolderFiles(const std::string& folder, std::vector<std::string>* names);
