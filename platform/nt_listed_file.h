// A file named by a folder listing, read through the folder's handle
// without opening the file: for code that builds what it knows of many
// files of one folder at once (a client's folder listing), where an open,
// its checks and its close per file cost more than the reads themselves.
//
// Everything is looked up by the one name beneath the folder: no symbolic
// link is followed, no ".." or '/' is accepted, and the name is taken as
// it is spelt on disk (no case-insensitive match). What the call cannot
// settle this way it leaves to an open, which weighs share modes, pending
// deletions, other spellings and the caller's rights as usual.
#pragma once

#include "platform/nt_file.h"

#include <string>
#include <string_view>
#include <vector>

// Bytes of the read stream copied into the record.
constexpr ULONG kListedStreamBytes = 64;

struct LISTED_FILE_INFORMATION {
    FILE_BASIC_INFORMATION Basic;     // as FileBasicInformation gives it
    LONGLONG EndOfFile;               // the data's length
    ULONGLONG FileIndex;              // as FileInternalInformation gives it
    // The stream asked to be read: whether the file has it, and its first
    // bytes (ReadLength of them, at most kListedStreamBytes).
    BOOLEAN HasReadStream;
    ULONG ReadLength;
    BYTE ReadBytes[kListedStreamBytes];
    // The stream asked to be sized: whether the file has it, and its length.
    BOOLEAN HasSizedStream;
    LONGLONG SizedStreamLength;
};

// Reads the regular file `Name` of the open folder `Folder`: its basic
// information, data length, file index, the first bytes of the named
// stream `ReadStream` and the length of the named stream `SizedStream`
// (stream names without colons, matched ignoring case as opens match
// them). `OnDiskName`, when given, receives the file's name as a listing
// of the folder gives it.
//
// `Descriptor`, when given, receives the file's security descriptor (its
// owner, group and DACL, as NtQuerySecurityObject gives them).
//
// An impersonated caller reads only a file he could open for reading
// (FILE_GENERIC_READ): the access check over its descriptor, then the
// kernel's check of a read with his file identity, as an open makes them
// (the latter made here in the kernel's place where the file's permission
// bits alone decide and let him read).
//
// STATUS_NOT_FOUND when this read does not settle the file and the caller
// opens it as usual: no such exact name, not a regular file (a folder, a
// link, a mount), a handle of the file is open in this process, the file
// has a POSIX ACL or a stored descriptor that does not decode (when the
// descriptor is asked for or the caller is impersonated), an impersonated
// caller may not read it, a stream is kept outside the file's attributes
// or cannot be read with the caller's rights. STATUS_OBJECT_NAME_INVALID for a name that is not one component,
// STATUS_INVALID_HANDLE for a handle that is not an open folder of a
// volume.
//
// The reads are not one atomic look: a file replaced under the same name
// while it is read may give values of both. The server's change monitor
// reports such a replacement, as it reports any other change.
NTSTATUS QueryListedFile(HANDLE Folder, std::u16string_view Name, std::u16string_view ReadStream,
                         std::u16string_view SizedStream, LISTED_FILE_INFORMATION* Information,
                         std::u16string* OnDiskName = nullptr, std::vector<BYTE>* Descriptor = nullptr);

// Whether the open folder `Folder` holds an entry named `Prefix` followed
// by `Name`, matched as opens match names (ignoring case), from the
// folder's cached names kept valid by its change time. The folder is
// looked at once per handle: later questions through the same handle
// answer from its names as they were at the first, so a caller opens the
// folder for one short run of questions (one reply of a listing).
// STATUS_INVALID_HANDLE as above.
NTSTATUS QueryFolderHoldsPrefixedEntry(HANDLE Folder, std::u16string_view Name, std::u16string_view Prefix,
                                       BOOLEAN* Holds);

// QueryListedFile for the file `Name` of the folder whose file index is
// `FolderIndex`, where the volume of root handle `Root` keeps that folder
// open and may let it stand in for a handle opened on it by that index:
// its proof that it lies inside the volume is current and the caller may
// search it and every folder above it (as OpenInKeptFolder finds it). A
// node of a file made by its folder and name is read so with no handle of
// its own. `Path`, when given, receives the file's full path as its
// open's handle would give it. STATUS_NOT_FOUND, besides the cases above,
// when the folder is not kept or may not stand in; the caller then opens
// the file as usual.
NTSTATUS QueryFileInKeptFolder(HANDLE Root, ULONGLONG FolderIndex, std::u16string_view Name,
                               std::u16string_view ReadStream, std::u16string_view SizedStream,
                               LISTED_FILE_INFORMATION* Information, std::u16string* OnDiskName = nullptr,
                               std::u16string* Path = nullptr, std::vector<BYTE>* Descriptor = nullptr);

// QueryFileInKeptFolder for the file whose file index is `FileIndex`,
// found where it was last seen: the folder its DOS record last named, under
// the name that folder's entries give its inode. `FolderIndex` receives the
// folder's index. A node of a file made by its ID is read so with no
// handle of its own. STATUS_NOT_FOUND when the file is not found there as
// that very file (its index read there differs), or the file system's
// indexes do not give the inode number; the caller then opens the file by
// its index as usual.
//
// `HoldsCompanion`, when given, receives what QueryKeptFolderHoldsPrefixedEntry
// would answer for `CompanionPrefix` followed by the file's name, from the
// look at the folder this read made already.
NTSTATUS QueryFileByIndexInKeptFolder(HANDLE Root, ULONGLONG FileIndex, std::u16string_view ReadStream,
                                      std::u16string_view SizedStream, LISTED_FILE_INFORMATION* Information,
                                      ULONGLONG* FolderIndex, std::u16string* OnDiskName = nullptr,
                                      std::u16string* Path = nullptr, std::vector<BYTE>* Descriptor = nullptr,
                                      std::u16string_view CompanionPrefix = {}, BOOLEAN* HoldsCompanion = nullptr);

// QueryFolderHoldsPrefixedEntry for the folder of QueryFileInKeptFolder,
// looked at anew for each question. STATUS_NOT_FOUND when the folder is
// not kept or may not stand in.
NTSTATUS QueryKeptFolderHoldsPrefixedEntry(HANDLE Root, ULONGLONG FolderIndex, std::u16string_view Name,
                                           std::u16string_view Prefix, BOOLEAN* Holds);
