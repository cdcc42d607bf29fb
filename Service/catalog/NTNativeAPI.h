// The server's file-system layer: every file and folder operation of the
// catalog goes through NTNativeAPI, over the NT native calls of the
// platform layer (platform/nt_file.h).
//
// Conventions every member follows:
// - The last two arguments are the caller's source file and line; they
//   appear only in log lines (failures, slow calls, bad handles).
// - Failure is reported the Win32 way: false, 0, an empty string or
//   INVALID_HANDLE_VALUE, with the thread's last error set. The raw NT
//   status of the last operation on the thread stays available through
//   GetLastNTStatus for diagnostics.
// - Paths with no parent handle are full paths: absolute paths, optionally
//   in the long form "\\?\..." ; a drive letter argument is not used
//   here (full paths carry none). Paths relative to a parent may use
//   '\' or '/'. Names are case-insensitive and case-preserving.
// - The five NT calls go through the timed callers DoNt...; a call slower
//   than the setting NTNativeTiming (microseconds) writes one WARN line on
//   the NTNative category.
//
// The rest of the server calls the forwarding functions NT... declared at
// the end (NTOpenFileRelative forwards to NTNativeAPI::OpenFileRelative).
#pragma once

#include "platform/nt_file.h"
#include "platform/nt_id_names_listing.h"
#include "platform/text.h"

#include <vector>

class NTNativeAPI {
public:
    // The NT entry points, bound when the process starts. A missing one
    // (tests clear one) makes every call that needs it fail, never crash.
    struct EntryPoints {
        decltype(&::NtCreateFile) mNtCreateFile;
        decltype(&::NtQueryInformationFile) mNtQueryInformationFile;
        decltype(&::NtSetInformationFile) mNtSetInformationFile;
        decltype(&::NtQueryDirectoryFile) mNtQueryDirectoryFile;
        decltype(&::NtQueryVolumeInformationFile) mNtQueryVolumeInformationFile;
        void (*mNtQuerySystemTime)(UINT64* time);
        void (*mNtQueryInformationThread)(LONG* priority);
    };
    static EntryPoints sEntryPoints;

    // Checks that every entry point is bound. False stops the service's
    // start-up.
    static bool InitNativeAPI();

    // Stores `status` as the thread's last NT status and its Win32 form as
    // the thread's last error.
    static void SetWin32Error(NTSTATUS status);
    // The thread's last NT status; the last error is left as it is.
    static NTSTATUS GetLastNTStatus();

    // ---- Timed NT calls (status returned unchanged) ----
    // DoNtCreateFile expects *handle == INVALID_HANDLE_VALUE on entry and
    // leaves it so on failure.
    static NTSTATUS DoNtCreateFile(HANDLE* handle, ACCESS_MASK access, OBJECT_ATTRIBUTES* attributes,
                                   IO_STATUS_BLOCK* io, LONGLONG* allocationSize, ULONG fileAttributes, ULONG share,
                                   ULONG disposition, ULONG options, void* eaBuffer, ULONG eaLength,
                                   const char* file, int line);
    static NTSTATUS DoNtQueryInformationFile(HANDLE handle, IO_STATUS_BLOCK* io, void* info, ULONG length,
                                             FILE_INFORMATION_CLASS infoClass, const char* file, int line);
    static NTSTATUS DoNtSetInformationFile(HANDLE handle, IO_STATUS_BLOCK* io, void* info, ULONG length,
                                           FILE_INFORMATION_CLASS infoClass, const char* file, int line);
    static NTSTATUS DoNtQueryDirectoryFile(HANDLE handle, IO_STATUS_BLOCK* io, void* info, ULONG length,
                                           FILE_INFORMATION_CLASS infoClass, bool returnSingleEntry,
                                           UNICODE_STRING* fileName, bool restartScan, const char* file, int line);
    static NTSTATUS DoNtQueryVolumeInformationFile(HANDLE handle, IO_STATUS_BLOCK* io, void* info, ULONG length,
                                                   FS_INFORMATION_CLASS infoClass, const char* file, int line);

    // ---- Opening, creating, deleting, renaming ----

    // Opens an existing item. Last error: ERROR_FILE_NOT_FOUND,
    // ERROR_PATH_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION,
    // ERROR_DELETE_PENDING, ERROR_INVALID_FUNCTION (a symbolic link or mount
    // point, when RetryOpeningReparsePoints is off), ERROR_INVALID_NAME.
    static HANDLE OpenFileRelative(HANDLE parent, const WString& path, ACCESS_MASK access, DWORD share, bool backup,
                                   bool useOverlappedIO, bool optimizeForSequentialAccess, bool writeThru,
                                   bool openReparsePoint, const char* file, int line);
    // Creates or opens with a Win32 creation disposition (CREATE_NEW ..
    // TRUNCATE_EXISTING). ERROR_ALREADY_EXISTS when CREATE_NEW meets an
    // existing name (also one differing only in case), ERROR_FILE_NOT_FOUND
    // when TRUNCATE_EXISTING or OPEN_EXISTING finds nothing,
    // ERROR_INVALID_PARAMETER for any other disposition value.
    static HANDLE CreateFileRelative(HANDLE parent, const WString& path, ACCESS_MASK access, DWORD share,
                                     DWORD creationDisposition, bool backup, bool directory, bool useOverlappedIO,
                                     bool createHiddenFile, bool optimizeForSequentialAccess, bool writeThru,
                                     const char* file, int line);
    // Opens by 64-bit file index beneath the volume of `volume`.
    // ERROR_FILE_NOT_FOUND for an index that names nothing (also a stale
    // one, or an item outside the volume); ERROR_ACCESS_DENIED only for a
    // real access denial.
    static HANDLE OpenFileByID(HANDLE volume, UINT64 index, ACCESS_MASK access, DWORD share, bool backup,
                               bool useOverlappedIO, bool optimizeForSequentialAccess, bool writeThru,
                               const char* file, int line);
    // Opens `name` in the folder with file index `folderIndex` of the volume
    // of `root` as OpenFileRelative opens it beneath a handle on that folder
    // opened by its index, when the folder the file layer keeps open by its
    // index and the proofs kept about it answer for the caller (see
    // OpenInKeptFolder): *answered true, and the handle or
    // INVALID_HANDLE_VALUE with the last error set. Otherwise *answered
    // false and nothing is opened: the caller opens the folder by its index.
    static HANDLE OpenFileInKeptFolder(HANDLE root, UINT64 folderIndex, const WString& name, ACCESS_MASK access,
                                       DWORD share, bool* answered, const char* file, int line);
    // Deletes by path; a busy (read-only) item is tried six times, 10 ms
    // apart, and then fails with ERROR_ACCESS_DENIED. The name is gone when
    // the call returns, even while other handles are open on the item (the
    // server's own brief look-ups, a listing under way): they keep the
    // removed item until they close, so a folder whose entries were all
    // deleted can be deleted next.
    static bool DeleteFileRelative(HANDLE parent, const WString& path, const char* file, int line);
    // Marks an open item for deletion (the handle needs DELETE access); its
    // name goes when this handle closes, whatever other handles are open.
    static bool DeleteFile(HANDLE handle, const char* file, int line);
    // Renames into `newParent` (null: the same folder) without replacing.
    // ERROR_ALREADY_EXISTS when the name is taken, ERROR_FILENAME_EXCED_RANGE
    // for a name longer than kMaxRenameNameLength (nothing is called).
    static bool RenameFileRelative(HANDLE handle, HANDLE newParent, const WString& newName, const char* file,
                                   int line);
    static constexpr std::size_t kMaxRenameNameLength = 521;
    // Closes *handle and sets it to INVALID_HANDLE_VALUE; closing none only
    // logs a warning.
    static void DoCloseHandle(HANDLE* handle, const char* file, int line);

    // ---- Attributes and times (FILETIME values as UINT64) ----
    static bool GetAttributesAndFileTimes(HANDLE handle, DWORD* attributes, UINT64* creation, UINT64* lastAccess,
                                          UINT64* lastWrite, UINT64* change, const char* file, int line);
    static bool GetFileTimes(HANDLE handle, UINT64* creation, UINT64* lastAccess, UINT64* lastWrite, UINT64* change,
                             const char* file, int line);
    // FILE_ATTRIBUTE_NORMAL is reported as 0.
    static bool GetFileAttributes(HANDLE handle, DWORD* attributes, const char* file, int line);
    static bool GetFileReadOnly(HANDLE handle, bool* readOnly, const char* file, int line);
    // False also on failure.
    static bool IsDirectory(HANDLE handle, const char* file, int line);
    // 0 on failure.
    static UINT64 GetFileID(HANDLE handle, const char* file, int line);
    static bool GetFileAccess(HANDLE handle, ACCESS_MASK* access, const char* file, int line);
    // Null pointers keep the stored time.
    static bool SetFileTimes(HANDLE handle, const UINT64* creation, const UINT64* lastAccess, const UINT64* lastWrite,
                             const UINT64* change, const char* file, int line);
    static bool SetFileReadOnly(HANDLE handle, bool readOnly, const char* file, int line);
    static bool SetFileAttributes(HANDLE handle, DWORD attributes, const char* file, int line);

    // ---- Sizes ----
    static bool GetFileSize(HANDLE handle, UINT64* size, const char* file, int line);
    // Moves the file pointer to `size` and back; sets the end of file there
    // when `force` or the setting SetEOFOnResize says so.
    static bool SetFileSize(HANDLE handle, UINT64 size, bool force, const char* file, int line);

    // ---- Paths ----
    // The item's full path; empty on failure.
    static WString GetFullPathByHandle(HANDLE handle, char16_t driveLetter, const char* file, int line);
    // As GetFullPathByHandle for a handle just opened: the path its open
    // found the item under serves, without asking again (the item's present
    // path when the open kept none).
    static WString GetNewHandlePath(HANDLE handle, char16_t driveLetter, const char* file, int line);
    static bool GetFilePathFromHandle(HANDLE handle, WString* path, const char* file, int line);
    // True when the item is the folder `folderPath` or lies below it. Paths
    // compare exactly (on this system two names differing in case are two
    // folders). `fullPath`, when given, must be empty and receives the
    // item's path.
    static bool IsHandleWithinPath(HANDLE handle, const WString& folderPath, char16_t driveLetter, WString* fullPath,
                                   const char* file, int line);
    // As IsHandleWithinPath for a handle just opened by file index: the
    // path the open found the item under serves, without asking again
    // (the item's present path when the open kept none).
    static bool IsNewHandleWithinPath(HANDLE handle, const WString& folderPath, char16_t driveLetter,
                                      WString* fullPath, const char* file, int line);
    // The file index of the folder holding `fullPath` (the part up to its
    // last separator); all bits set on failure.
    static UINT64 GetParentID(const WString& fullPath, const char* file, int line);

    // ---- Folders ----
    // One entry of a listing; return false to stop.
    using EnumerateCallback = bool (*)(void* context, const FILE_BOTH_DIR_INFORMATION* entry);
    // Counts the entries of a folder. False on a failed query.
    static bool CountOffspring(HANDLE folder, DWORD* count, const char* file, int line);
    // Calls `callback` for every entry. False with ERROR_SUCCESS when the
    // callback stopped; true at the end, with the last error telling a
    // complete listing (ERROR_NO_MORE_FILES) from a failed query.
    static bool EnumerateDirectory(HANDLE folder, EnumerateCallback callback, void* context, const char* file,
                                   int line);
    static bool EnumerateCatSearchDirectory(HANDLE folder, EnumerateCallback callback, void* context,
                                            const char* file, int line);
    // Each entry's name, 64-bit file index (FileId, 0 when the file layer
    // could not read it) and folder and reparse-point bits only, for walks
    // that need no other look at it: the file layer reads nothing else of
    // the item.
    using EnumerateWithIDsCallback = bool (*)(void* context, const FILE_ID_NAMES_INFORMATION* entry);
    static bool EnumerateDirectoryWithIDs(HANDLE folder, EnumerateWithIDsCallback callback, void* context,
                                          const char* file, int line);
    // The same records with FileId 0: each entry's name and kind, for a
    // listing that looks at its items itself later (a client's listing).
    static bool EnumerateDirectoryNames(HANDLE folder, EnumerateWithIDsCallback callback, void* context,
                                        const char* file, int line);

    // ---- Volumes ----
    static bool GetVolumeFreeSpace(HANDLE volume, UINT64* totalUnits, UINT64* availableUnits, DWORD* sectorsPerUnit,
                                   DWORD* bytesPerSector, const char* file, int line);
    static bool IsVolumeOnCDROM(HANDLE volume, const char* file, int line);
    // Makes `root` the root of a volume (see RegisterVolumeRoot); refuses
    // file systems without 64-bit file indexes, with an error event text in
    // `reason`. Last error ERROR_NOT_SUPPORTED then.
    static bool RegisterVolumeRoot(HANDLE root, std::string* reason, const char* file, int line);
    // Lets go of folders of the volume kept open by the file layer that
    // others deleted or moved out of it (see ReleaseRemovedFolders).
    static bool ReleaseRemovedFolders(HANDLE root, const char* file, int line);

    // ---- Streams ----
    // The FileStreamInformation records of an item in `holder`, which
    // grows until they fit.
    static NTSTATUS GetFileStreamInformationBuffer(HANDLE handle, std::vector<BYTE>* holder);
    static bool GetResourceForkSizeFromHandle(HANDLE handle, UINT64* size);
    static bool GetDataAndResourceForkSizes(HANDLE handle, UINT64* dataSize, UINT64* resourceSize, bool* hasData,
                                            bool* hasResource, bool* hasAfpInfo);

    // Sleeps between delete attempts (tests replace it).
    static void (*sSleep)(DWORD milliseconds);

private:
    template <typename Record>
    static bool Enumerate(HANDLE folder, FILE_INFORMATION_CLASS infoClass,
                          bool (*callback)(void* context, const Record* entry), void* context, const char* what,
                          const char* file, int line);
};

// ---- Forwarding functions used by the rest of the server ----
HANDLE NTOpenFileRelative(HANDLE parent, const WString& path, ACCESS_MASK access, DWORD share, bool backup,
                          bool useOverlappedIO, bool optimizeForSequentialAccess, bool writeThru,
                          bool openReparsePoint, const char* file, int line);
HANDLE NTCreateFileRelative(HANDLE parent, const WString& path, ACCESS_MASK access, DWORD share,
                            DWORD creationDisposition, bool backup, bool directory, bool useOverlappedIO,
                            bool createHiddenFile, bool optimizeForSequentialAccess, bool writeThru, const char* file,
                            int line);
HANDLE NTOpenFileByID(HANDLE volume, UINT64 index, ACCESS_MASK access, DWORD share, bool backup, bool useOverlappedIO,
                      bool optimizeForSequentialAccess, bool writeThru, const char* file, int line);
HANDLE NTOpenFileInKeptFolder(HANDLE root, UINT64 folderIndex, const WString& name, ACCESS_MASK access, DWORD share,
                              bool* answered, const char* file, int line);
bool NTDeleteFileRelative(HANDLE parent, const WString& path, const char* file, int line);
bool NTDeleteFile(HANDLE handle, const char* file, int line);
bool NTRenameFileRelative(HANDLE handle, HANDLE newParent, const WString& newName, const char* file, int line);
void NTCloseHandle(HANDLE* handle, const char* file, int line);
bool NTGetAttributesAndFileTimes(HANDLE handle, DWORD* attributes, UINT64* creation, UINT64* lastAccess,
                                 UINT64* lastWrite, UINT64* change, const char* file, int line);
bool NTGetFileAttributes(HANDLE handle, DWORD* attributes, const char* file, int line);
bool NTGetFileReadOnly(HANDLE handle, bool* readOnly, const char* file, int line);
bool NTIsDirectory(HANDLE handle, const char* file, int line);
UINT64 NTGetFileID(HANDLE handle, const char* file, int line);
bool NTGetFileAccess(HANDLE handle, ACCESS_MASK* access, const char* file, int line);
WString NTGetFullPathByHandle(HANDLE handle, char16_t driveLetter, const char* file, int line);
bool NTIsHandleWithinPath(HANDLE handle, const WString& folderPath, char16_t driveLetter, WString* fullPath,
                          const char* file, int line);
bool NTIsNewHandleWithinPath(HANDLE handle, const WString& folderPath, char16_t driveLetter, WString* fullPath,
                             const char* file, int line);
// Whether `path` is the folder `folderPath` or lies below it, as the two
// above decide it for a handle's path.
bool NTIsPathWithin(const WString& path, const WString& folderPath);
bool NTSetFileTimes(HANDLE handle, const UINT64* creation, const UINT64* lastAccess, const UINT64* lastWrite,
                    const UINT64* change, const char* file, int line);
bool NTSetFileReadOnly(HANDLE handle, bool readOnly, const char* file, int line);
bool NTSetFileAttributes(HANDLE handle, DWORD attributes, const char* file, int line);
bool NTGetFileSize(HANDLE handle, UINT64* size, const char* file, int line);
bool NTSetFileSize(HANDLE handle, UINT64 size, bool force, const char* file, int line);
bool NTCountOffspring(HANDLE folder, DWORD* count, const char* file, int line);
bool NTEnumerateDirectory(HANDLE folder, NTNativeAPI::EnumerateCallback callback, void* context, const char* file,
                          int line);
bool NTEnumerateDirectoryWithIDs(HANDLE folder, NTNativeAPI::EnumerateWithIDsCallback callback, void* context,
                                 const char* file, int line);
bool NTEnumerateDirectoryNames(HANDLE folder, NTNativeAPI::EnumerateWithIDsCallback callback, void* context,
                               const char* file, int line);
bool NTEnumerateCatSearchDirectory(HANDLE folder, NTNativeAPI::EnumerateCallback callback, void* context,
                                   const char* file, int line);
bool NTGetVolumeFreeSpace(HANDLE volume, UINT64* totalUnits, UINT64* availableUnits, DWORD* sectorsPerUnit,
                          DWORD* bytesPerSector, const char* file, int line);
bool NTIsVolumeOnCDROM(HANDLE volume, const char* file, int line);
UINT64 NTGetParentID(const WString& fullPath, const char* file, int line);
// The file index of the folder that holds an open item, as the file layer
// found it (no path walked); 0 with the last error set when the item has
// moved since it was opened, so callers find the folder their slower way.
UINT64 NTGetContainingFolderID(HANDLE handle);
// Whether the folder that holds an open item also holds `prefix` followed
// by the item's name (names matched ignoring case). False with the last
// error set when it cannot be told from the handle (the item moved, a
// stream or root handle); *holds is then untouched.
bool NTFolderHoldsPrefixedName(HANDLE handle, const WString& prefix, bool* holds);
// NTGetContainingFolderID, and for a file NTFolderHoldsPrefixedName too,
// for one look at the item's entry. *answered tells whether *holds was set.
UINT64 NTGetContainingFolderIDAndPrefixedName(HANDLE handle, const WString& prefix, bool* holds, bool* answered);
bool NTGetResourceForkSize(HANDLE handle, UINT64* size);
bool NTGetDataAndResourceForkSizes(HANDLE handle, UINT64* dataSize, UINT64* resourceSize, bool* hasData,
                                   bool* hasResource, bool* hasAfpInfo);
