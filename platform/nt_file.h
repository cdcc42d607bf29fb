// The NT native file API: files, folders and their named streams on the
// volumes the server shares, with NTFS semantics.
//
// What callers can rely on:
// - Every call returns an NTSTATUS (platform/nt_status.h); the output
//   buffers and IO_STATUS_BLOCK are written only as each call says.
// - A relative open (RootDirectory set) resolves its path beneath that
//   folder; a lookup never follows a symbolic link, never leaves through
//   "..", and never crosses into another file system. A full path (no
//   RootDirectory) is walked from "/" by exact names, following no link,
//   until it meets a folder that is a registered volume root (known by what
//   the folder is, not by how the path spells it); the rest is resolved
//   beneath that root as a relative path is. Outside every volume names
//   are exact: no case is folded and no link followed.
// - The name of the stream depot, and names of the form of the server's
//   catalog-search index files (".<name>-XXXXXXXX-Quorvant.idx", eight
//   hexadecimal digits), and a Time Machine volume's quota file
//   (".com.tarnwell.timemachine.quotas", also with ".tmp" appended, the
//   name it is written under) are the server's own inside volumes: in any
//   spelling the case-insensitive lookup would match, they are refused for
//   every operation and never listed (the server reaches these files
//   through platform/file_mapping.h).
// - Names are case-insensitive and case-preserving: an open tries the exact
//   name, then a case-insensitive match; a create whose name matches an
//   existing one case-insensitively fails with
//   STATUS_OBJECT_NAME_COLLISION.
// - The 64-bit file index (FileInternalInformation) is stable across
//   renames and never given to another item after a delete.
//   FILE_OPEN_BY_FILE_ID opens by it, at any depth; an index that names
//   nothing in the volume (no such item, or one outside the volume's root
//   or in its stream depot) gives STATUS_INVALID_PARAMETER, an item with no
//   name left STATUS_FILE_DELETED, and a file that exists but whose folder
//   cannot be found STATUS_OBJECT_PATH_NOT_FOUND. A file's folder is found
//   again from the hint the layer records when the file's index is first
//   asked for, so files keep opening by index when the kernel's caches are
//   cold.
// - Share modes, delete-on-close and delete-pending behave as on NTFS among
//   the handles of this process.
// - A named stream is opened as "name:stream" (or ":stream" relative to a
//   file's own handle). Small streams live in extended attributes, large
//   ones in the volume's stream depot; callers never see the difference.
// - Paths that come out of the layer (FileNameInformation) are absolute
//   POSIX paths with '/' separators. Paths going in may use '\' or '/' and
//   may carry the long-form prefix "\\?\" or "\??\".
//
// Handles are plain values; closing one twice gives STATUS_INVALID_HANDLE,
// never a crash.
#pragma once

#include "platform/nt_status.h"
#include "platform/win_types.h"

#include <cstddef>
#include <string>
#include <string_view>

using ACCESS_MASK = DWORD;

// ---- Access rights -------------------------------------------------------
constexpr ACCESS_MASK FILE_READ_DATA = 0x0001;
constexpr ACCESS_MASK FILE_LIST_DIRECTORY = 0x0001;
constexpr ACCESS_MASK FILE_WRITE_DATA = 0x0002;
constexpr ACCESS_MASK FILE_ADD_FILE = 0x0002;
constexpr ACCESS_MASK FILE_APPEND_DATA = 0x0004;
constexpr ACCESS_MASK FILE_ADD_SUBDIRECTORY = 0x0004;
constexpr ACCESS_MASK FILE_READ_EA = 0x0008;
constexpr ACCESS_MASK FILE_WRITE_EA = 0x0010;
constexpr ACCESS_MASK FILE_EXECUTE = 0x0020;
constexpr ACCESS_MASK FILE_TRAVERSE = 0x0020;
constexpr ACCESS_MASK FILE_DELETE_CHILD = 0x0040;
constexpr ACCESS_MASK FILE_READ_ATTRIBUTES = 0x0080;
constexpr ACCESS_MASK FILE_WRITE_ATTRIBUTES = 0x0100;
constexpr ACCESS_MASK DELETE = 0x00010000;
constexpr ACCESS_MASK READ_CONTROL = 0x00020000;
constexpr ACCESS_MASK WRITE_DAC = 0x00040000;
constexpr ACCESS_MASK WRITE_OWNER = 0x00080000;
constexpr ACCESS_MASK SYNCHRONIZE = 0x00100000;
constexpr ACCESS_MASK STANDARD_RIGHTS_REQUIRED = 0x000F0000;
constexpr ACCESS_MASK MAXIMUM_ALLOWED = 0x02000000;
constexpr ACCESS_MASK GENERIC_ALL = 0x10000000;
constexpr ACCESS_MASK GENERIC_EXECUTE = 0x20000000;
constexpr ACCESS_MASK GENERIC_WRITE = 0x40000000;
constexpr ACCESS_MASK GENERIC_READ = 0x80000000;
constexpr ACCESS_MASK FILE_GENERIC_READ = 0x00120089;
constexpr ACCESS_MASK FILE_GENERIC_WRITE = 0x00120116;
constexpr ACCESS_MASK FILE_GENERIC_EXECUTE = 0x001200A0;
constexpr ACCESS_MASK FILE_ALL_ACCESS = 0x001F01FF;

// ---- Share modes -----------------------------------------------------------
constexpr ULONG FILE_SHARE_READ = 0x1;
constexpr ULONG FILE_SHARE_WRITE = 0x2;
constexpr ULONG FILE_SHARE_DELETE = 0x4;
constexpr ULONG FILE_SHARE_VALID_FLAGS = 0x7;

// ---- Create dispositions (NT) and their results in Information -------------
constexpr ULONG FILE_SUPERSEDE = 0;
constexpr ULONG FILE_OPEN = 1;
constexpr ULONG FILE_CREATE = 2;
constexpr ULONG FILE_OPEN_IF = 3;
constexpr ULONG FILE_OVERWRITE = 4;
constexpr ULONG FILE_OVERWRITE_IF = 5;

constexpr ULONG_PTR FILE_SUPERSEDED = 0;
constexpr ULONG_PTR FILE_OPENED = 1;
constexpr ULONG_PTR FILE_CREATED = 2;
constexpr ULONG_PTR FILE_OVERWRITTEN = 3;

// ---- Win32 creation dispositions (for the server's conversions) ------------
constexpr DWORD CREATE_NEW = 1;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD OPEN_ALWAYS = 4;
constexpr DWORD TRUNCATE_EXISTING = 5;

// ---- Create options ----------------------------------------------------------
constexpr ULONG FILE_DIRECTORY_FILE = 0x00000001;
constexpr ULONG FILE_WRITE_THROUGH = 0x00000002;
constexpr ULONG FILE_SEQUENTIAL_ONLY = 0x00000004;
constexpr ULONG FILE_SYNCHRONOUS_IO_ALERT = 0x00000010;
constexpr ULONG FILE_SYNCHRONOUS_IO_NONALERT = 0x00000020;
constexpr ULONG FILE_NON_DIRECTORY_FILE = 0x00000040;
constexpr ULONG FILE_DELETE_ON_CLOSE = 0x00001000;
constexpr ULONG FILE_OPEN_BY_FILE_ID = 0x00002000;
constexpr ULONG FILE_OPEN_FOR_BACKUP_INTENT = 0x00004000;
constexpr ULONG FILE_OPEN_REPARSE_POINT = 0x00200000;

// ---- File attributes ---------------------------------------------------------
constexpr ULONG FILE_ATTRIBUTE_READONLY = 0x00000001;
constexpr ULONG FILE_ATTRIBUTE_HIDDEN = 0x00000002;
constexpr ULONG FILE_ATTRIBUTE_SYSTEM = 0x00000004;
constexpr ULONG FILE_ATTRIBUTE_DIRECTORY = 0x00000010;
constexpr ULONG FILE_ATTRIBUTE_ARCHIVE = 0x00000020;
constexpr ULONG FILE_ATTRIBUTE_DEVICE = 0x00000040;
constexpr ULONG FILE_ATTRIBUTE_NORMAL = 0x00000080;
constexpr ULONG FILE_ATTRIBUTE_TEMPORARY = 0x00000100;
constexpr ULONG FILE_ATTRIBUTE_SPARSE_FILE = 0x00000200;
constexpr ULONG FILE_ATTRIBUTE_REPARSE_POINT = 0x00000400;
constexpr ULONG FILE_ATTRIBUTE_COMPRESSED = 0x00000800;
constexpr ULONG FILE_ATTRIBUTE_OFFLINE = 0x00001000;
constexpr ULONG FILE_ATTRIBUTE_NOT_CONTENT_INDEXED = 0x00002000;
constexpr ULONG FILE_ATTRIBUTE_ENCRYPTED = 0x00004000;

// Object attribute flags.
constexpr ULONG OBJ_CASE_INSENSITIVE = 0x00000040;

// Device types and characteristics of FileFsDeviceInformation.
constexpr ULONG FILE_DEVICE_CD_ROM = 0x00000002;
constexpr ULONG FILE_DEVICE_DISK = 0x00000007;
constexpr ULONG FILE_READ_ONLY_DEVICE = 0x00000002;
constexpr ULONG FILE_REMOTE_DEVICE = 0x00000010;

// ---- Call records ------------------------------------------------------------
struct UNICODE_STRING {
    USHORT Length = 0;         // bytes, without a terminator
    USHORT MaximumLength = 0;  // bytes
    char16_t* Buffer = nullptr;
};

struct OBJECT_ATTRIBUTES {
    ULONG Length = sizeof(OBJECT_ATTRIBUTES);
    HANDLE RootDirectory = nullptr;
    UNICODE_STRING* ObjectName = nullptr;
    ULONG Attributes = 0;
    void* SecurityDescriptor = nullptr;
    void* SecurityQualityOfService = nullptr;
};

struct IO_STATUS_BLOCK {
    NTSTATUS Status = 0;
    ULONG_PTR Information = 0;
};

// ---- Information classes -------------------------------------------------------
enum FILE_INFORMATION_CLASS : ULONG {
    FileDirectoryInformation = 1,
    FileBothDirectoryInformation = 3,
    FileBasicInformation = 4,
    FileStandardInformation = 5,
    FileInternalInformation = 6,
    FileAccessInformation = 8,
    FileNameInformation = 9,
    FileRenameInformation = 10,
    FileNamesInformation = 12,
    FileDispositionInformation = 13,
    FilePositionInformation = 14,
    FileEndOfFileInformation = 20,
    FileStreamInformation = 22,
    FileIdBothDirectoryInformation = 37,
    FileDispositionInformationEx = 64,
};

enum FS_INFORMATION_CLASS : ULONG {
    FileFsSizeInformation = 3,
    FileFsDeviceInformation = 4,
};

// Times are FILETIME values (100 ns since 1601) as signed 64-bit numbers;
// 0 in a set call means "leave unchanged".
struct FILE_BASIC_INFORMATION {
    LONGLONG CreationTime;
    LONGLONG LastAccessTime;
    LONGLONG LastWriteTime;
    LONGLONG ChangeTime;
    ULONG FileAttributes;
};
static_assert(sizeof(FILE_BASIC_INFORMATION) == 40);

struct FILE_STANDARD_INFORMATION {
    LONGLONG AllocationSize;
    LONGLONG EndOfFile;
    ULONG NumberOfLinks;
    BOOLEAN DeletePending;
    BOOLEAN Directory;
};
static_assert(sizeof(FILE_STANDARD_INFORMATION) == 24);

struct FILE_INTERNAL_INFORMATION {
    LONGLONG IndexNumber;
};

struct FILE_ACCESS_INFORMATION {
    ACCESS_MASK AccessFlags;
};

struct FILE_NAME_INFORMATION {
    ULONG FileNameLength;  // bytes
    char16_t FileName[1];
};

struct FILE_RENAME_INFORMATION {
    BOOLEAN ReplaceIfExists;
    HANDLE RootDirectory;
    ULONG FileNameLength;  // bytes
    char16_t FileName[1];
};

struct FILE_DISPOSITION_INFORMATION {
    BOOLEAN DeleteFile;
};

// FILE_DISPOSITION_DELETE marks the item as FileDispositionInformation
// does (without it the mark is taken away). With
// FILE_DISPOSITION_POSIX_SEMANTICS the item's name goes when this handle
// closes even while other handles are open on it; they go on working on
// the removed item, and the item itself goes with the last of them.
struct FILE_DISPOSITION_INFORMATION_EX {
    ULONG Flags;
};
constexpr ULONG FILE_DISPOSITION_DELETE = 0x00000001;
constexpr ULONG FILE_DISPOSITION_POSIX_SEMANTICS = 0x00000002;

struct FILE_POSITION_INFORMATION {
    LONGLONG CurrentByteOffset;
};

struct FILE_END_OF_FILE_INFORMATION {
    LONGLONG EndOfFile;
};

// One record per stream: ":name:$DATA", the unnamed data stream "::$DATA".
struct FILE_STREAM_INFORMATION {
    ULONG NextEntryOffset;
    ULONG StreamNameLength;  // bytes
    LONGLONG StreamSize;
    LONGLONG StreamAllocationSize;
    char16_t StreamName[1];
};

struct FILE_DIRECTORY_INFORMATION {
    ULONG NextEntryOffset;
    ULONG FileIndex;
    LONGLONG CreationTime;
    LONGLONG LastAccessTime;
    LONGLONG LastWriteTime;
    LONGLONG ChangeTime;
    LONGLONG EndOfFile;
    LONGLONG AllocationSize;
    ULONG FileAttributes;
    ULONG FileNameLength;  // bytes
    char16_t FileName[1];
};

// A listing record that holds the name alone (FileIndex is 0): what a
// count of a folder's items needs.
struct FILE_NAMES_INFORMATION {
    ULONG NextEntryOffset;
    ULONG FileIndex;
    ULONG FileNameLength;  // bytes
    char16_t FileName[1];
};

struct FILE_BOTH_DIR_INFORMATION {
    ULONG NextEntryOffset;
    ULONG FileIndex;
    LONGLONG CreationTime;
    LONGLONG LastAccessTime;
    LONGLONG LastWriteTime;
    LONGLONG ChangeTime;
    LONGLONG EndOfFile;
    LONGLONG AllocationSize;
    ULONG FileAttributes;
    ULONG FileNameLength;  // bytes
    ULONG EaSize;
    CCHAR ShortNameLength;
    char16_t ShortName[12];
    char16_t FileName[1];
};
static_assert(offsetof(FILE_BOTH_DIR_INFORMATION, FileName) == 94);

struct FILE_ID_BOTH_DIR_INFORMATION {
    ULONG NextEntryOffset;
    ULONG FileIndex;
    LONGLONG CreationTime;
    LONGLONG LastAccessTime;
    LONGLONG LastWriteTime;
    LONGLONG ChangeTime;
    LONGLONG EndOfFile;
    LONGLONG AllocationSize;
    ULONG FileAttributes;
    ULONG FileNameLength;  // bytes
    ULONG EaSize;
    CCHAR ShortNameLength;
    char16_t ShortName[12];
    LONGLONG FileId;
    char16_t FileName[1];
};
static_assert(offsetof(FILE_ID_BOTH_DIR_INFORMATION, FileName) == 104);

struct FILE_FS_SIZE_INFORMATION {
    LONGLONG TotalAllocationUnits;
    LONGLONG AvailableAllocationUnits;
    ULONG SectorsPerAllocationUnit;
    ULONG BytesPerSector;
};
static_assert(sizeof(FILE_FS_SIZE_INFORMATION) == 24);

struct FILE_FS_DEVICE_INFORMATION {
    ULONG DeviceType;
    ULONG Characteristics;
};
static_assert(sizeof(FILE_FS_DEVICE_INFORMATION) == 8);

// ---- Calls ---------------------------------------------------------------------

// Opens or creates a file, folder or named stream.
// Results: STATUS_OBJECT_NAME_NOT_FOUND / STATUS_OBJECT_PATH_NOT_FOUND
// (missing item or folder on the way), STATUS_OBJECT_NAME_COLLISION
// (FILE_CREATE on an existing name, also one differing only in case),
// STATUS_OBJECT_NAME_INVALID (bad name, "." or ".." components),
// STATUS_SHARING_VIOLATION, STATUS_DELETE_PENDING, STATUS_ACCESS_DENIED,
// STATUS_CANNOT_DELETE (FILE_DELETE_ON_CLOSE on a read-only file),
// STATUS_FILE_IS_A_DIRECTORY / STATUS_NOT_A_DIRECTORY (type options),
// STATUS_IO_REPARSE_TAG_NOT_HANDLED (the item is a symbolic link or mount
// point and FILE_OPEN_REPARSE_POINT was not given), STATUS_INVALID_PARAMETER
// (bad arguments; with FILE_OPEN_BY_FILE_ID an index that names nothing),
// STATUS_INVALID_HANDLE (bad RootDirectory). *FileHandle is set only on
// success.
NTSTATUS NtCreateFile(HANDLE* FileHandle, ACCESS_MASK DesiredAccess, OBJECT_ATTRIBUTES* ObjectAttributes,
                      IO_STATUS_BLOCK* IoStatusBlock, LONGLONG* AllocationSize, ULONG FileAttributes,
                      ULONG ShareAccess, ULONG CreateDisposition, ULONG CreateOptions, void* EaBuffer,
                      ULONG EaLength);

// Information classes: Basic, Standard, Internal, Access, Name, Position,
// Stream. STATUS_INFO_LENGTH_MISMATCH when the buffer is smaller than the
// fixed record, STATUS_BUFFER_OVERFLOW when a variable record (Name,
// Stream) was cut (Information = bytes written), STATUS_INVALID_INFO_CLASS.
NTSTATUS NtQueryInformationFile(HANDLE FileHandle, IO_STATUS_BLOCK* IoStatusBlock, void* FileInformation,
                                ULONG Length, FILE_INFORMATION_CLASS FileInformationClass);

// Information classes: Basic (times, attributes), Rename, Disposition,
// Position, EndOfFile. Rename: STATUS_OBJECT_NAME_COLLISION when the target
// exists (also differing only in case) and ReplaceIfExists is false,
// STATUS_ACCESS_DENIED without DELETE access. Disposition: needs DELETE
// access; STATUS_CANNOT_DELETE for a read-only item,
// STATUS_DIRECTORY_NOT_EMPTY for a folder with entries.
NTSTATUS NtSetInformationFile(HANDLE FileHandle, IO_STATUS_BLOCK* IoStatusBlock, void* FileInformation,
                              ULONG Length, FILE_INFORMATION_CLASS FileInformationClass);

// Lists a folder opened with FILE_LIST_DIRECTORY: Directory, BothDirectory,
// IdBothDirectory and Names records, 8-byte aligned. Names records come
// from the folder's entries alone (an item's type as the folder gives it),
// leaving out links to nothing but the special files (fifo, socket,
// device) the others leave out. "." and ".." are not
// listed, nor the server's private folders. FileName, when given on the
// first call (or with RestartScan), is a pattern with '*' and '?' matched
// ignoring case. STATUS_NO_MORE_FILES at the end (STATUS_NO_SUCH_FILE when
// a pattern matched nothing at all), STATUS_BUFFER_OVERFLOW when not even
// one record fits. Event and APC arguments must be null.
NTSTATUS NtQueryDirectoryFile(HANDLE FileHandle, HANDLE Event, void* ApcRoutine, void* ApcContext,
                              IO_STATUS_BLOCK* IoStatusBlock, void* FileInformation, ULONG Length,
                              FILE_INFORMATION_CLASS FileInformationClass, BOOLEAN ReturnSingleEntry,
                              UNICODE_STRING* FileName, BOOLEAN RestartScan);

// FileFsSizeInformation and FileFsDeviceInformation of the handle's file
// system.
NTSTATUS NtQueryVolumeInformationFile(HANDLE FileHandle, IO_STATUS_BLOCK* IoStatusBlock, void* FsInformation,
                                      ULONG Length, FS_INFORMATION_CLASS FsInformationClass);

// Reads or writes at ByteOffset, or at the handle's file position when
// ByteOffset is null (the position then advances). A read at or past the
// end gives STATUS_END_OF_FILE. STATUS_ACCESS_DENIED without the access.
NTSTATUS NtReadFile(HANDLE FileHandle, HANDLE Event, void* ApcRoutine, void* ApcContext,
                    IO_STATUS_BLOCK* IoStatusBlock, void* Buffer, ULONG Length, LONGLONG* ByteOffset, ULONG* Key);
NTSTATUS NtWriteFile(HANDLE FileHandle, HANDLE Event, void* ApcRoutine, void* ApcContext,
                     IO_STATUS_BLOCK* IoStatusBlock, const void* Buffer, ULONG Length, LONGLONG* ByteOffset,
                     ULONG* Key);
NTSTATUS NtFlushBuffersFile(HANDLE FileHandle, IO_STATUS_BLOCK* IoStatusBlock);

// Whether every byte of [offset, offset + length) of an open file's data is
// in memory now, so that reading or sending it does not wait for the disk.
// An answer about this moment, not a promise: the memory may be reclaimed
// at once. FALSE for a handle that is not a file's data, and when the
// system cannot tell.
BOOL IsFileRangeInMemory(HANDLE file, ULONGLONG offset, ULONGLONG length);

// Closes a handle. The last close of an item marked for deletion deletes
// it, with its named streams. STATUS_INVALID_HANDLE for a handle that is
// not open.
NTSTATUS NtClose(HANDLE Handle);

// FileBasicInformation and, for anything but a folder, the
// FileStreamInformation records, as NtQueryInformationFile gives them but
// from one look at the item (a refresh wants both). A folder's streams are
// not listed (*Information is 0). STATUS_BUFFER_OVERFLOW as for the
// stream records alone; Basic is filled then too.
NTSTATUS QueryBasicAndStreams(HANDLE FileHandle, FILE_BASIC_INFORMATION* Basic, void* Streams, ULONG Length,
                              ULONG_PTR* Information);

// The bytes of a small named stream (`Stream`: its name without colons) of
// an open file or folder, read in one step through the item's own handle,
// for callers that only look at a stream (an AFP info record): no stream
// handle is made. *Read is the number of bytes copied;
// STATUS_BUFFER_OVERFLOW when the stream is longer than `Length` (its
// first `Length` bytes are copied). STATUS_NOT_FOUND when this quick read
// does not settle it, and the caller opens the stream as usual: the handle
// holds no read right on the item's data, the stream is not stored under
// that exact name as an attribute (another case, the stream depot, no
// stream at all), or a handle of the stream is open (its share modes and a
// pending deletion are weighed by an open). STATUS_INVALID_HANDLE for a
// handle that is not open, STATUS_OBJECT_NAME_INVALID for a bad name.
NTSTATUS QuerySmallStream(HANDLE Item, std::u16string_view Stream, void* Buffer, ULONG Length, ULONG* Read);

// ---- The folder an open item lies in -------------------------------------------
// Questions about the folder that holds an open file or folder, answered
// from where the layer found the item (no path is walked). Both give
// STATUS_OBJECT_PATH_NOT_FOUND when the item is no longer where it was
// found (moved or renamed since), STATUS_INVALID_PARAMETER for a stream
// handle or a volume root, STATUS_INVALID_HANDLE for a handle not open.

// The file index of that folder.
NTSTATUS QueryContainingFolderIndex(HANDLE item, ULONGLONG* index);
// Whether that folder holds an entry named `prefix` followed by the item's
// own name, matched as NtCreateFile matches names (ignoring case). Answered
// from the folder's cached names, kept valid by its change time: one look
// at the folder while nothing in it changes.
NTSTATUS QueryFolderHoldsPrefixedName(HANDLE item, const std::u16string& prefix, BOOLEAN* holds);
// Both at once, for one look at the item's entry: the folder's index, and
// for a file (*answered TRUE) whether the folder holds the prefixed name.
// A folder, or a folder whose names cannot be read, leaves *answered FALSE.
NTSTATUS QueryContainingFolderAndPrefixedName(HANDLE item, const std::u16string& prefix, ULONGLONG* index,
                                              BOOLEAN* holds, BOOLEAN* answered);

// The path under which an open by file index found the item, as it was at
// the open (nothing is read now): for a caller that checks where an open
// it just made landed. STATUS_NOT_FOUND when the open kept none (opened by
// name, a volume root, a folder the kernel could not name); the caller
// asks FileNameInformation then.
NTSTATUS QueryPathAtOpen(HANDLE item, std::u16string* path);

// ---- Answers from the open itself ------------------------------------------------
// For code that opens an item, reads what it needs and closes it at once
// (a catalog node made from disk). While one lives on a thread, a handle
// opened on that thread answers from what its open has just read, instead
// of reading it again:
// - the first look at the item itself through QueryBasicAndStreams takes
//   the statx of the open;
// - the first question about the folder it lies in trusts the entry the
//   open found it under (still checked when another open of the item has
//   recorded another place since), and the folder's statx when the open
//   had one (an open by name beneath a folder handle opened in the scope);
// - an open by name, one component beneath a folder handle opened in the
//   same scope that kept its path (QueryPathAtOpen), keeps that path and
//   its on-disk name as its own.
// Each answer is given once; a handle used after the scope ends, or on
// another thread, reads afresh as any other, and so does one whose item the
// layer has changed since (its parent hint recorded when its index is first
// asked for). Code in a scope that changes the item through another handle
// asks afresh too. Scopes nest: a handle belongs to the innermost.
class StFreshOpens {
public:
    StFreshOpens();
    ~StFreshOpens();
    StFreshOpens(const StFreshOpens&) = delete;
    StFreshOpens& operator=(const StFreshOpens&) = delete;

private:
    unsigned long long mOuter;
};

// ---- Opens that decide access but hold no data ----------------------------------
// For code that opens a file only to ask about it (a catalog node made from
// disk reads its attributes, streams and security, never its data). While
// one lives on a thread, an open of an existing file on that thread that
// asks to read its data and nothing more is decided exactly as any such
// open (the access check over the item's descriptor, then the kernel's own
// check that the caller may read the file), but its handle is granted no
// data access and holds no descriptor that reads: the item's data is
// opened, and checked again, by whatever later reads it. An open found by
// file index is not reached again through its folder when it kept the path
// it was found under. Folders, writes and creations are opened as always.
// Scopes nest.
class StOpensWithoutData {
public:
    StOpensWithoutData();
    ~StOpensWithoutData();
    StOpensWithoutData(const StOpensWithoutData&) = delete;
    StOpensWithoutData& operator=(const StOpensWithoutData&) = delete;

private:
    bool mOuter;
};

// ---- Volumes ---------------------------------------------------------------------

// Makes an open folder the root of a volume: full paths below it resolve
// beneath it, its private folders are hidden, and large streams of items
// below it go to its stream depot. The file system must give every item a
// 64-bit file index; otherwise STATUS_NOT_SUPPORTED. A stream depot that
// is already there must be a folder of the service's account that nobody
// else may write; otherwise STATUS_ACCESS_DENIED. On failure `reason`
// (when given) receives what is wrong and how to fix it, for the
// administrator.
NTSTATUS RegisterVolumeRoot(HANDLE root, std::string* reason = nullptr);
// Forgets a registered root (handles already open keep working).
NTSTATUS UnregisterVolumeRoot(HANDLE root);
// Lets go of the folders the layer keeps open for the volume of `root`
// (to find files' folders quickly) that were deleted or moved out of the
// volume by others since: for a change monitor that saw items removed.
// Deletes and moves through the layer let go at once. STATUS_INVALID_HANDLE
// for a handle not open, STATUS_NOT_FOUND when `root` is no volume root.
NTSTATUS ReleaseRemovedFolders(HANDLE root);

// The folder that a configured path names once the kernel has followed the
// links in it. An administrator may configure a volume through links
// (/srv -> /data/srv); the full paths of the calls above follow none, so
// the volume is opened by this path. Only for the administrator's
// configuration, never for a path a client gave. STATUS_OBJECT_PATH_NOT_FOUND
// when it names nothing; STATUS_OBJECT_PATH_SYNTAX_BAD when not absolute.
NTSTATUS ResolveConfiguredPath(const std::u16string& configured, std::u16string* resolved);

// The name of the stream depot folder at a volume root.
extern const char16_t* const kStreamDepotFolderName;

// ---- Win32-shaped conveniences over the calls above ---------------------------
// Each returns FALSE (or INVALID_HANDLE_VALUE) with the thread's last error
// set from the NT status on failure.
BOOL CloseHandle(HANDLE handle);
BOOL GetFileSizeEx(HANDLE handle, LONGLONG* size);
// Move methods: FILE_BEGIN, FILE_CURRENT, FILE_END.
constexpr DWORD FILE_BEGIN = 0;
constexpr DWORD FILE_CURRENT = 1;
constexpr DWORD FILE_END = 2;
BOOL SetFilePointerEx(HANDLE handle, LONGLONG distance, LONGLONG* newPosition, DWORD moveMethod);
// Sets the end of file at the handle's current position.
BOOL SetEndOfFile(HANDLE handle);
BOOL ReadFile(HANDLE handle, void* buffer, DWORD length, DWORD* bytesRead);
BOOL WriteFile(HANDLE handle, const void* buffer, DWORD length, DWORD* bytesWritten);
BOOL FlushFileBuffers(HANDLE handle);

// Byte-range locks as Windows has them: a locked range is the handle's
// alone; another handle may neither lock any byte of it nor read or write
// it (ERROR_LOCK_VIOLATION), and no range may overlap one already locked,
// even by the same handle. Unlocking names a range exactly as it was
// locked (ERROR_NOT_LOCKED otherwise). Closing the handle releases its
// ranges. A range of length 0 locks nothing but is remembered.
//
// Ranges of a file's data are mirrored as open-file-description locks, so
// that other programs see them and theirs are seen: a range another
// program has locked cannot be locked here. Named streams are locked among
// the server's own handles only.
BOOL LockFile(HANDLE handle, DWORD offsetLow, DWORD offsetHigh, DWORD lengthLow, DWORD lengthHigh);
BOOL UnlockFile(HANDLE handle, DWORD offsetLow, DWORD offsetHigh, DWORD lengthLow, DWORD lengthHigh);

// The Windows error of a status, as Win32 functions report it, stored in
// the thread's last error and returned.
DWORD SetLastErrorFromNtStatus(NTSTATUS status);
