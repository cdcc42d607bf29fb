// NTNativeAPI: attributes, times, sizes, file indexes, paths and volume
// information of open items.
#include "Common/event_log.h"
#include "Common/log_entry_points.h"
#include "Service/catalog/NTNativeAPI.h"
#include "Service/catalog/NTNativeInternal.h"
#include "Service/catalog/NTNativeSettings.h"
#include "platform/last_error.h"
#include "platform/server_folders.h"
#include "platform/win_errors.h"

#include <cstring>
#include <memory>
#include <utility>

namespace {

// Attribute bits that describe an item's kind and cannot be set.
constexpr DWORD kUnsettableAttributes = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_SPARSE_FILE |
                                        FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_COMPRESSED |
                                        FILE_ATTRIBUTE_ENCRYPTED;
// Pins the mask to its documented bits: 0x10 + 0x40 + 0x200 + 0x400 + 0x800 + 0x4000 = 0x4E50. A
// header that defines one of them differently stops the build.
static_assert(kUnsettableAttributes == 0x4E50);

// The outcome of the NT call `call` made for `what`: false for a missing
// entry point (nothing set) and for a failure (the Windows error set and a
// line logged, with the caller's place when `withPlace`).
bool Succeeded(NTSTATUS status, const char* what, const char* call, const char* file, int line,
               bool withPlace = true) {
    // Returns before SetWin32Error, so the last error keeps the value it had after the timed call.
    if (status == kMissingEntryPoint) {
        return false;
    }
    // Done on success as well, so an error from an earlier call does not linger and a caller can
    // tell a plain "no" from a failure.
    NTNativeAPI::SetWin32Error(status);
    if (NT_SUCCESS(status)) {
        return true;
    }
    if (withPlace) {
        QVLOG(NTNative, Info, "NTNativeAPI::%s() - %s() failed result = 0x%08X (file = '%s', line = %d)\n", what, call,
              static_cast<DWORD>(status), file, line);
    } else {
        QVLOG(NTNative, Info, "NTNativeAPI::%s() - %s() failed result = 0x%08X\n", what, call,
              static_cast<DWORD>(status));
    }
    return false;
}

// The shared read step of the attribute and time functions. `what` names the public function in
// the log line, so a failure can be traced to the operation that asked.
bool QueryBasic(HANDLE handle, FILE_BASIC_INFORMATION* info, const char* what, const char* file, int line) {
    IO_STATUS_BLOCK io;
    const NTSTATUS status =
        NTNativeAPI::DoNtQueryInformationFile(handle, &io, info, sizeof *info, FileBasicInformation, file, line);
    return Succeeded(status, what, "NtQueryInformationFile", file, line);
}

// Writes the whole record, in which a zero time or zero attributes means "keep the stored value".
// Callers therefore start from a zeroed record and fill in only what should change.
bool SetBasic(HANDLE handle, FILE_BASIC_INFORMATION* info, const char* what, const char* file, int line) {
    IO_STATUS_BLOCK io;
    const NTSTATUS status =
        NTNativeAPI::DoNtSetInformationFile(handle, &io, info, sizeof *info, FileBasicInformation, file, line);
    return Succeeded(status, what, "NtSetInformationFile", file, line);
}

// The item's path as FileNameInformation gives it, growing the buffer once
// when the first one is too small.
bool QueryPath(HANDLE handle, std::size_t firstSize, WString* path, const char* what, const char* file, int line) {
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[firstSize]);
    IO_STATUS_BLOCK io;
    NTSTATUS status = NTNativeAPI::DoNtQueryInformationFile(handle, &io, buffer.get(), static_cast<ULONG>(firstSize),
                                                            FileNameInformation, file, line);
    // On overflow the call still reports the full length of the name, from which the exact size
    // follows. A path of 600 characters gives 1200 bytes + 4 for the length field + 2 spare =
    // 1206.
    if (status == STATUS_BUFFER_OVERFLOW) {
        const ULONG needed = reinterpret_cast<FILE_NAME_INFORMATION*>(buffer.get())->FileNameLength +
                             static_cast<ULONG>(offsetof(FILE_NAME_INFORMATION, FileName)) + sizeof(char16_t);
        QVLOG(NTNative, Info, "NTNativeAPI::%s() initial buffer size was too small - trying again with size of %u\n",
              what, needed);
        buffer.reset(new unsigned char[needed]);
        // There is no third attempt. If the item has meanwhile been renamed to a longer path, the
        // second overflow counts as a failure.
        status = NTNativeAPI::DoNtQueryInformationFile(handle, &io, buffer.get(), needed, FileNameInformation, file,
                                                       line);
    }
    if (!Succeeded(status, what, "NtQueryInformationFile", file, line)) {
        return false;
    }
    const auto* info = reinterpret_cast<const FILE_NAME_INFORMATION*>(buffer.get());
    // FileNameLength is in bytes and the name is not terminated, so the character count is passed
    // explicitly. On failure the caller's string is not touched.
    path->assign(info->FileName, info->FileNameLength / sizeof(char16_t));
    return true;
}

bool IsSeparator(char16_t c) { return c == u'/' || c == u'\\'; }

// Whether `path` is the folder `folderPath` or lies below it. Exact
// comparison, separators alike: on this system names that differ in case
// are different folders.
bool PathIsWithin(const WString& path, const WString& folderPath) {
    // A trailing separator is not compared, so "/srv/vol/" and "/srv/vol" name the same folder.
    // For "/" this leaves n = 0, and every path that starts with a separator lies within it.
    std::size_t n = folderPath.size();
    if (n > 0 && IsSeparator(folderPath[n - 1])) {
        --n;
    }
    // A path shorter than the folder cannot lie below it, and this check also keeps path[i] in
    // range in the loop.
    if (path.size() < n) {
        return false;
    }
    for (std::size_t i = 0; i < n; ++i) {
        const char16_t a = path[i], b = folderPath[i];
        if (a != b && !(IsSeparator(a) && IsSeparator(b))) {
            return false;
        }
    }
    // After an equal beginning the path must end or go on with a separator: "/srv/vol" accepts
    // "/srv/vol/x" but not "/srv/volume". The last term serves a folder written as two separators,
    // where n is 1 and "/x" has no separator at that position.
    return path.size() == n || IsSeparator(path[n]) || (n == 1 && IsSeparator(folderPath[0]));
}

}  // namespace

// One query supplies all five values, so they belong to the same moment. Any output pointer may be
// null, and none is written on failure. Attributes come back raw: FILE_ATTRIBUTE_NORMAL stays 0x80
// here, whereas GetFileAttributes turns it into 0.
bool NTNativeAPI::GetAttributesAndFileTimes(HANDLE handle, DWORD* attributes, UINT64* creation, UINT64* lastAccess,
                                            UINT64* lastWrite, UINT64* change, const char* file, int line) {
    FILE_BASIC_INFORMATION info{};
    if (!QueryBasic(handle, &info, "GetAttributesAndFileTimes", file, line)) {
        return false;
    }
    if (attributes != nullptr) *attributes = info.FileAttributes;
    if (creation != nullptr) *creation = static_cast<UINT64>(info.CreationTime);
    if (lastAccess != nullptr) *lastAccess = static_cast<UINT64>(info.LastAccessTime);
    if (lastWrite != nullptr) *lastWrite = static_cast<UINT64>(info.LastWriteTime);
    if (change != nullptr) *change = static_cast<UINT64>(info.ChangeTime);
    return true;
}

// Failures are logged under the name GetAttributesAndFileTimes, since that function does the
// query.
bool NTNativeAPI::GetFileTimes(HANDLE handle, UINT64* creation, UINT64* lastAccess, UINT64* lastWrite, UINT64* change,
                               const char* file, int line) {
    return GetAttributesAndFileTimes(handle, nullptr, creation, lastAccess, lastWrite, change, file, line);
}

// Only a value of exactly FILE_ATTRIBUTE_NORMAL becomes 0; any other combination passes through
// unchanged. SetFileAttributes turns 0 back into FILE_ATTRIBUTE_NORMAL, so a value read here can
// be written back.
bool NTNativeAPI::GetFileAttributes(HANDLE handle, DWORD* attributes, const char* file, int line) {
    FILE_BASIC_INFORMATION info{};
    if (!QueryBasic(handle, &info, "GetFileAttributes", file, line)) {
        return false;
    }
    *attributes = info.FileAttributes == FILE_ATTRIBUTE_NORMAL ? 0 : info.FileAttributes;
    return true;
}

bool NTNativeAPI::GetFileReadOnly(HANDLE handle, bool* readOnly, const char* file, int line) {
    FILE_BASIC_INFORMATION info{};
    if (!QueryBasic(handle, &info, "GetFileReadOnly", file, line)) {
        return false;
    }
    *readOnly = (info.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
    return true;
}

// False stands for both a file and a failed query. After a successful query the last error holds
// the form of its success status, which lets a caller tell the two apart.
bool NTNativeAPI::IsDirectory(HANDLE handle, const char* file, int line) {
    FILE_STANDARD_INFORMATION info{};
    IO_STATUS_BLOCK io;
    const NTSTATUS status =
        DoNtQueryInformationFile(handle, &io, &info, sizeof info, FileStandardInformation, file, line);
    return Succeeded(status, "IsDirectory", "NtQueryInformationFile", file, line, false) && info.Directory != 0;
}

// Returns the index the file system keeps for the item, the number OpenFileByID takes. The result
// starts at 0 and is replaced only after a successful query, so 0 is the failure value.
UINT64 NTNativeAPI::GetFileID(HANDLE handle, const char* file, int line) {
    StNTOperationTimer timer;
    FILE_INTERNAL_INFORMATION info{};
    IO_STATUS_BLOCK io;
    const NTSTATUS status =
        DoNtQueryInformationFile(handle, &io, &info, sizeof info, FileInternalInformation, file, line);
    UINT64 index = 0;
    if (Succeeded(status, "GetFileID", "NtQueryInformationFile", file, line, false)) {
        index = static_cast<UINT64>(info.IndexNumber);
    }
    if (timer.ShouldReport(timer.ElapsedMs())) {
        LogFastBufferDebug("\tNTNativeAPI::GetFileID() totalTime = %.3f, for handle 0x%08X, index = 0x%llX (0 is "
                           "error), (threshold = %.3f)\n",
                           timer.ElapsedMs(), HandleForLog(handle), static_cast<unsigned long long>(index),
                           StNTOperationTimer::kThresholdMs);
    }
    return index;
}

// Reports the access granted to this handle when it was opened, not what the item's permissions
// would allow now. *access is written only on success.
bool NTNativeAPI::GetFileAccess(HANDLE handle, ACCESS_MASK* access, const char* file, int line) {
    StNTOperationTimer timer;
    FILE_ACCESS_INFORMATION info{};
    IO_STATUS_BLOCK io;
    const NTSTATUS status = DoNtQueryInformationFile(handle, &io, &info, sizeof info, FileAccessInformation, file, line);
    const bool ok = Succeeded(status, "GetFileAccess", "NtQueryInformationFile", file, line, false);
    if (ok) {
        *access = info.AccessFlags;
    }
    if (timer.ShouldReport(timer.ElapsedMs())) {
        LogFastBufferDebug("\tNTNativeAPI::GetFileAccess() totalTime = %.3f, for handle 0x%08X, (threshold = %.3f)\n",
                           timer.ElapsedMs(), HandleForLog(handle), StNTOperationTimer::kThresholdMs);
    }
    return ok;
}

// Writes the given times in one call. Because zero means "keep", a pointer to a zero time has the
// same effect as a null pointer, and a time cannot be set to zero this way.
bool NTNativeAPI::SetFileTimes(HANDLE handle, const UINT64* creation, const UINT64* lastAccess, const UINT64* lastWrite,
                               const UINT64* change, const char* file, int line) {
    StNTOperationTimer timer;
    FILE_BASIC_INFORMATION info{};
    if (!QueryBasic(handle, &info, "SetFileTimes", file, line)) {
        return false;
    }
    // Zero leaves a time as it is, so only the given ones are written.
    FILE_BASIC_INFORMATION update{};
    if (creation != nullptr) update.CreationTime = static_cast<LONGLONG>(*creation);
    if (lastAccess != nullptr) update.LastAccessTime = static_cast<LONGLONG>(*lastAccess);
    if (lastWrite != nullptr) update.LastWriteTime = static_cast<LONGLONG>(*lastWrite);
    if (change != nullptr) update.ChangeTime = static_cast<LONGLONG>(*change);
    // Zero keeps the stored attributes, so setting times never alters the read-only or hidden bit.
    update.FileAttributes = 0;
    const bool ok = SetBasic(handle, &update, "SetFileTimes", file, line);
    QVLOG(NTNative, Debug, "NTNativeAPI::SetFileTimes() took %.3f ms\n", timer.ElapsedMs());
    return ok;
}

// The attributes are written as a whole, so the new value is built from the present ones; writing
// the read-only bit alone would drop hidden, system and archive.
bool NTNativeAPI::SetFileReadOnly(HANDLE handle, bool readOnly, const char* file, int line) {
    FILE_BASIC_INFORMATION info{};
    if (!QueryBasic(handle, &info, "SetFileReadOnly", file, line)) {
        return false;
    }
    DWORD attributes = info.FileAttributes;
    // Nothing is written when the item is already in the wanted state.
    if (((attributes & FILE_ATTRIBUTE_READONLY) != 0) == readOnly) {
        return true;
    }
    // FILE_ATTRIBUTE_NORMAL is valid only on its own, so it must go when another bit is added:
    // 0x80 becomes 0x01, and an archive file's 0x20 becomes 0x21.
    if (readOnly) {
        attributes = attributes == FILE_ATTRIBUTE_NORMAL ? FILE_ATTRIBUTE_READONLY
                                                         : ((attributes & ~FILE_ATTRIBUTE_NORMAL) | FILE_ATTRIBUTE_READONLY);
    } else {
        attributes &= ~FILE_ATTRIBUTE_READONLY;
    }
    attributes &= ~kUnsettableAttributes;
    // A zero here would mean "keep the attributes" and leave the read-only bit in place. A
    // read-only folder shows it: 0x11 loses the read-only bit and becomes 0x10, the mask removes
    // the directory bit, and the resulting 0 has to be sent as FILE_ATTRIBUTE_NORMAL.
    if (attributes == 0) {
        attributes = FILE_ATTRIBUTE_NORMAL;
    }
    FILE_BASIC_INFORMATION update{};
    update.FileAttributes = attributes;
    return SetBasic(handle, &update, "SetFileReadOnly", file, line);
}

// Replaces all settable attributes; bits missing from `attributes` are cleared. Kind bits are
// dropped without an error, so a value read from a folder can be passed in as it is.
bool NTNativeAPI::SetFileAttributes(HANDLE handle, DWORD attributes, const char* file, int line) {
    FILE_BASIC_INFORMATION info{};
    if (!QueryBasic(handle, &info, "SetFileAttributes", file, line)) {
        return false;
    }
    FILE_BASIC_INFORMATION update{};
    update.FileAttributes = attributes & ~kUnsettableAttributes;
    // Without this, a request to clear everything, such as 0 or only the directory bit, would be
    // taken as "change nothing".
    if (update.FileAttributes == 0) {
        update.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    }
    return SetBasic(handle, &update, "SetFileAttributes", file, line);
}

// *size is written only on success, so a caller must not read it after false.
bool NTNativeAPI::GetFileSize(HANDLE handle, UINT64* size, const char* file, int line) {
    LONGLONG value = 0;
    if (!::GetFileSizeEx(handle, &value)) {
        QVLOG(NTNative, Info, "NTNativeAPI::GetFileSize() failed, error = %u (file = '%s', line = %d)\n", GetLastError(),
              file, line);
        return false;
    }
    *size = static_cast<UINT64>(value);
    return true;
}

// SetEndOfFile cuts or extends the file at the handle's file pointer, which is why the pointer is
// moved to `size` and put back afterwards. Whoever uses the same handle shares that pointer, so no
// other read or write that relies on it may run during the call.
bool NTNativeAPI::SetFileSize(HANDLE handle, UINT64 size, bool force, const char* file, int line) {
    LONGLONG previous = 0;
    // The first call moves by 0 from the current position just to learn it; the second moves to
    // the new size. If the first fails, the pointer has not been moved.
    if (!::SetFilePointerEx(handle, 0, &previous, FILE_CURRENT) ||
        !::SetFilePointerEx(handle, static_cast<LONGLONG>(size), nullptr, FILE_BEGIN)) {
        QVLOG(NTNative, Info, "NTNativeAPI::SetFileSize() failed to move the file pointer, error = %u (file = '%s', line = %d)\n",
              GetLastError(), file, line);
        return false;
    }
    // With neither `force` nor the setting, the file keeps its size: the pointer goes to `size`
    // and back, and the call reports success.
    if ((force || GetSetEOFOnResize()) && !::SetEndOfFile(handle)) {
        // Kept because moving the pointer back may change the last error, and the caller needs the
        // reason the end of file could not be set.
        const DWORD error = GetLastError();
        QVLOG(NTNative, Info, "NTNativeAPI::SetFileSize() failed to set the end of file, error = %u (file = '%s', line = %d)\n",
              error, file, line);
        ::SetFilePointerEx(handle, previous, nullptr, FILE_BEGIN);
        SetLastError(error);
        return false;
    }
    // False here means the pointer could not be put back, although the size may already have
    // changed. After a shrink the old position may lie past the end: a pointer at 1000 returns to
    // 1000 even when the file is now 400 bytes long.
    return ::SetFilePointerEx(handle, previous, nullptr, FILE_BEGIN) != FALSE;
}

// The first buffer of 1024 bytes holds (1024 - 4) / 2 = 510 characters, so only longer paths cost
// a second query.
WString NTNativeAPI::GetFullPathByHandle(HANDLE handle, char16_t driveLetter, const char* file, int line) {
    (void)driveLetter;  // full paths carry no drive letter here
    WString path;
    if (!QueryPath(handle, 1024, &path, "GetFullPathByHandle", file, line)) {
        return WString();
    }
    return path;
}

// The kept path dates from the open and does not follow a later rename, so this suits only a
// handle that was opened a moment ago. An empty kept path is treated like none.
WString NTNativeAPI::GetNewHandlePath(HANDLE handle, char16_t driveLetter, const char* file, int line) {
    std::u16string path;
    if (QueryPathAtOpen(handle, &path) != STATUS_SUCCESS || path.empty()) {
        return GetFullPathByHandle(handle, driveLetter, file, line);
    }
    return path;
}

// Starts with a smaller buffer than GetFullPathByHandle: (266 - 4) / 2 = 131 characters before a
// second query is needed. It reports failure by its result and leaves *path alone.
bool NTNativeAPI::GetFilePathFromHandle(HANDLE handle, WString* path, const char* file, int line) {
    return QueryPath(handle, 266, path, "GetFilePathFromHandle", file, line);
}

// False means either that the item lies elsewhere or that its path could not be read. A caller who
// passes `fullPath` can tell them apart: it is filled for an item outside the folder too, and
// stays empty when the path is unknown.
bool NTNativeAPI::IsHandleWithinPath(HANDLE handle, const WString& folderPath, char16_t driveLetter, WString* fullPath,
                                     const char* file, int line) {
    ASSERT_LOG(fullPath == nullptr || fullPath->empty());
    const WString path = GetFullPathByHandle(handle, driveLetter, file, line);
    if (path.empty()) {
        QVLOG(NTNative, Info, "Failed to get file path in IsHandleWithinPath.\n");
        return false;
    }
    const bool within = PathIsWithin(path, folderPath);
    if (fullPath != nullptr) {
        *fullPath = std::move(path);
    }
    return within;
}

bool NTNativeAPI::IsNewHandleWithinPath(HANDLE handle, const WString& folderPath, char16_t driveLetter,
                                        WString* fullPath, const char* file, int line) {
    ASSERT_LOG(fullPath == nullptr || fullPath->empty());
    std::u16string path;
    if (QueryPathAtOpen(handle, &path) != STATUS_SUCCESS || path.empty()) {
        // `fullPath` has not been written yet, so it still meets the callee's demand for an empty
        // string.
        return IsHandleWithinPath(handle, folderPath, driveLetter, fullPath, file, line);
    }
    // Decided before the path is handed over, since the move below leaves `path` without its
    // contents.
    const bool within = PathIsWithin(path, folderPath);
    if (fullPath != nullptr) {
        *fullPath = std::move(path);
    }
    return within;
}

// Opens the folder part of the path, asks for its index and closes it again. A path that ends in a
// separator names its own folder: "/vol/a/" gives the index of "a", not of "vol".
UINT64 NTNativeAPI::GetParentID(const WString& fullPath, const char* file, int line) {
    StNTOperationTimer timer;
    // GetFileID reports failure as 0, but this function's callers expect all bits set, so a 0 is
    // translated at the end.
    constexpr UINT64 kFailed = ~0ULL;
    const std::size_t last = fullPath.find_last_of(u"\\/");
    if (last == WString::npos) {
        QVLOG(NTNative, Error, "NTNativeAPI::GetParentID() Invalid path passed (%s).\n", Utf16ToUtf8(fullPath).c_str());
        return kFailed;
    }
    // The separator is kept, so "/vol/a/b.txt" gives "/vol/a/" and an item directly below the
    // root, "/x", gives "/" and not an empty path.
    const WString parentPath = fullPath.substr(0, last + 1);
    const double copyMs = timer.ElapsedMs();
    // Reading attributes is all the access an index query needs. Of the five flags only
    // useOverlappedIO is set, and reparse points are not opened as such.
    HANDLE parent = OpenFileRelative(nullptr, parentPath, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     false, true, false, false, false, file, line);
    if (parent == INVALID_HANDLE_VALUE) {
        return kFailed;
    }
    const UINT64 index = GetFileID(parent, file, line);
    // Closing the handle may change the last error, so the one from GetFileID is carried across
    // the close for the caller.
    const DWORD error = GetLastError();
    DoCloseHandle(&parent, file, line);
    SetLastError(error);
    if (index == 0) {
        QVLOG(NTNative, Error, "NTNativeAPI::GetParentID() GetFileID() returned 0 for '%s'.\n",
              Utf16ToUtf8(fullPath).c_str());
    }
    if (timer.ShouldReport(timer.ElapsedMs(), copyMs > StNTOperationTimer::kThresholdMs)) {
        LogFastBufferDebug("\tNTNativeAPI::GetParentID() totalTime = %.3f, copy = %.3f, '%s', (threshold = %.3f)\n",
                           timer.ElapsedMs(), copyMs, Utf16ToUtf8(fullPath).c_str(), StNTOperationTimer::kThresholdMs);
    }
    return index == 0 ? kFailed : index;
}

// Sizes come in allocation units, not bytes: bytes = units * sectorsPerUnit * bytesPerSector, so
// 1000 units of 8 sectors of 512 bytes are 4,096,000 bytes. All four pointers are required, and
// none is written on failure.
bool NTNativeAPI::GetVolumeFreeSpace(HANDLE volume, UINT64* totalUnits, UINT64* availableUnits, DWORD* sectorsPerUnit,
                                     DWORD* bytesPerSector, const char* file, int line) {
    FILE_FS_SIZE_INFORMATION info{};
    IO_STATUS_BLOCK io;
    const NTSTATUS status =
        DoNtQueryVolumeInformationFile(volume, &io, &info, sizeof info, FileFsSizeInformation, file, line);
    if (!Succeeded(status, "GetVolumeFreeSpace", "NtQueryVolumeInformationFile", file, line, false)) {
        return false;
    }
    *totalUnits = static_cast<UINT64>(info.TotalAllocationUnits);
    *availableUnits = static_cast<UINT64>(info.AvailableAllocationUnits);
    *sectorsPerUnit = info.SectorsPerAllocationUnit;
    *bytesPerSector = info.BytesPerSector;
    return true;
}

// False covers both another kind of device and a failed query. The status is handled here and not
// by Succeeded, so this function writes no failure line of its own; the reason is left in the last
// error.
bool NTNativeAPI::IsVolumeOnCDROM(HANDLE volume, const char* file, int line) {
    FILE_FS_DEVICE_INFORMATION info{};
    IO_STATUS_BLOCK io;
    const NTSTATUS status =
        DoNtQueryVolumeInformationFile(volume, &io, &info, sizeof info, FileFsDeviceInformation, file, line);
    if (status == kMissingEntryPoint) {
        return false;
    }
    SetWin32Error(status);
    return NT_SUCCESS(status) && info.DeviceType == FILE_DEVICE_CD_ROM;
}

// Works in two steps, setting a foreign stream folder aside and then registering the root. The
// second runs only if the first succeeded, and `why` carries the explanation of whichever failed.
bool NTNativeAPI::RegisterVolumeRoot(HANDLE root, std::string* reason, const char* file, int line) {
    std::string why, notice;
    // A stream folder someone else planted goes aside first (the layer
    // trusts only the service's own), and the administrator hears of it.
    NTSTATUS status = ::SetAsideUntrustedDepot(root, &notice, &why);
    // Checked apart from the status, so a notice reaches the log and the event log even when the
    // step itself failed.
    if (!notice.empty()) {
        QVLOG(NTNative, Warn, "NTNativeAPI::RegisterVolumeRoot(): %s (file = '%s', line = %d)\n", notice.c_str(), file,
              line);
        // The text goes in as an argument and not as the format, because a percent sign in it
        // would otherwise be read as a conversion.
        AddMessageToEventLogA(EVENTLOG_WARNING_TYPE, "%s", notice.c_str());
    }
    if (NT_SUCCESS(status)) {
        // The leading :: selects the platform function; the plain name would mean this member.
        status = ::RegisterVolumeRoot(root, &why);
    }
    // Reports the step that ran last: the registration, or the setting aside when that already
    // failed.
    SetWin32Error(status);
    if (!NT_SUCCESS(status)) {
        QVLOG(NTNative, Error, "NTNativeAPI::RegisterVolumeRoot() failed result = 0x%08X: %s (file = '%s', line = %d)\n",
              static_cast<DWORD>(status), why.c_str(), file, line);
        // The administrator must act (a file system or a folder to fix).
        if (!why.empty()) {
            AddMessageToEventLogA(EVENTLOG_ERROR_TYPE, "%s", why.c_str());
        }
        // `reason` may be null. It is written only on failure and receives an empty text when the
        // platform layer gave none.
        if (reason != nullptr) {
            *reason = why;
        }
        return false;
    }
    return true;
}

// Passes the request to the platform function of the same name and turns its status into the last
// error, on success as well.
bool NTNativeAPI::ReleaseRemovedFolders(HANDLE root, const char* file, int line) {
    const NTSTATUS status = ::ReleaseRemovedFolders(root);
    SetWin32Error(status);
    if (!NT_SUCCESS(status)) {
        QVLOG(NTNative, Warn,
              "NTNativeAPI::ReleaseRemovedFolders() failed result = 0x%08X (file = '%s', line = %d)\n",
              static_cast<DWORD>(status), file, line);
        return false;
    }
    return true;
}

bool NTGetAttributesAndFileTimes(HANDLE handle, DWORD* attributes, UINT64* creation, UINT64* lastAccess,
                                 UINT64* lastWrite, UINT64* change, const char* file, int line) {
    return NTNativeAPI::GetAttributesAndFileTimes(handle, attributes, creation, lastAccess, lastWrite, change, file,
                                                  line);
}
bool NTGetFileAttributes(HANDLE handle, DWORD* attributes, const char* file, int line) {
    return NTNativeAPI::GetFileAttributes(handle, attributes, file, line);
}
bool NTGetFileReadOnly(HANDLE handle, bool* readOnly, const char* file, int line) {
    return NTNativeAPI::GetFileReadOnly(handle, readOnly, file, line);
}
bool NTIsDirectory(HANDLE handle, const char* file, int line) { return NTNativeAPI::IsDirectory(handle, file, line); }
UINT64 NTGetFileID(HANDLE handle, const char* file, int line) { return NTNativeAPI::GetFileID(handle, file, line); }
// Asks the file layer directly, without a timed NT call, and therefore takes no file and line for
// a log.
UINT64 NTGetContainingFolderID(HANDLE handle) {
    ULONGLONG index = 0;
    const NTSTATUS status = QueryContainingFolderIndex(handle, &index);
    // Compared with STATUS_SUCCESS itself, so informational and warning statuses, which NT_SUCCESS
    // would let pass, count as failure here.
    if (status != STATUS_SUCCESS) {
        SetLastErrorFromNtStatus(status);
        return 0;
    }
    return index;
}
// Gives two results that can succeed separately. The folder index can be valid while the name
// question stays open: then the index is returned, *answered is false and *holds is untouched.
// *answered is always written, so callers check it before reading *holds.
UINT64 NTGetContainingFolderIDAndPrefixedName(HANDLE handle, const WString& prefix, bool* holds, bool* answered) {
    ULONGLONG index = 0;
    BOOLEAN holdsAnswer = FALSE;
    BOOLEAN answeredAnswer = FALSE;
    const NTSTATUS status = QueryContainingFolderAndPrefixedName(handle, prefix, &index, &holdsAnswer, &answeredAnswer);
    *answered = status == STATUS_SUCCESS && answeredAnswer != FALSE;
    if (*answered) {
        *holds = holdsAnswer != FALSE;
    }
    if (status != STATUS_SUCCESS) {
        SetLastErrorFromNtStatus(status);
        return 0;
    }
    return index;
}
// The result says whether the question could be answered, and *holds carries the answer. False
// must not be read as "no such name".
bool NTFolderHoldsPrefixedName(HANDLE handle, const WString& prefix, bool* holds) {
    BOOLEAN answer = FALSE;
    const NTSTATUS status = QueryFolderHoldsPrefixedName(handle, prefix, &answer);
    if (status != STATUS_SUCCESS) {
        SetLastErrorFromNtStatus(status);
        return false;
    }
    *holds = answer != FALSE;
    return true;
}
bool NTGetFileAccess(HANDLE handle, ACCESS_MASK* access, const char* file, int line) {
    return NTNativeAPI::GetFileAccess(handle, access, file, line);
}
WString NTGetFullPathByHandle(HANDLE handle, char16_t driveLetter, const char* file, int line) {
    return NTNativeAPI::GetFullPathByHandle(handle, driveLetter, file, line);
}
bool NTIsHandleWithinPath(HANDLE handle, const WString& folderPath, char16_t driveLetter, WString* fullPath,
                          const char* file, int line) {
    return NTNativeAPI::IsHandleWithinPath(handle, folderPath, driveLetter, fullPath, file, line);
}
bool NTIsNewHandleWithinPath(HANDLE handle, const WString& folderPath, char16_t driveLetter, WString* fullPath,
                             const char* file, int line) {
    return NTNativeAPI::IsNewHandleWithinPath(handle, folderPath, driveLetter, fullPath, file, line);
}
// Lets callers who already have a path apply the same rule as the handle checks, without another
// query.
bool NTIsPathWithin(const WString& path, const WString& folderPath) { return PathIsWithin(path, folderPath); }
bool NTSetFileTimes(HANDLE handle, const UINT64* creation, const UINT64* lastAccess, const UINT64* lastWrite,
                    const UINT64* change, const char* file, int line) {
    return NTNativeAPI::SetFileTimes(handle, creation, lastAccess, lastWrite, change, file, line);
}
bool NTSetFileReadOnly(HANDLE handle, bool readOnly, const char* file, int line) {
    return NTNativeAPI::SetFileReadOnly(handle, readOnly, file, line);
}
bool NTSetFileAttributes(HANDLE handle, DWORD attributes, const char* file, int line) {
    return NTNativeAPI::SetFileAttributes(handle, attributes, file, line);
}
bool NTGetFileSize(HANDLE handle, UINT64* size, const char* file, int line) {
    return NTNativeAPI::GetFileSize(handle, size, file, line);
}
bool NTSetFileSize(HANDLE handle, UINT64 size, bool force, const char* file, int line) {
    return NTNativeAPI::SetFileSize(handle, size, force, file, line);
}
bool NTGetVolumeFreeSpace(HANDLE volume, UINT64* totalUnits, UINT64* availableUnits, DWORD* sectorsPerUnit,
                          DWORD* bytesPerSector, const char* file, int line) {
    return NTNativeAPI::GetVolumeFreeSpace(volume, totalUnits, availableUnits, sectorsPerUnit, bytesPerSector, file,
                                           line);
}
bool NTIsVolumeOnCDROM(HANDLE volume, const char* file, int line) {
    return NTNativeAPI::IsVolumeOnCDROM(volume, file, line);
}
UINT64 NTGetParentID(const WString& fullPath, const char* file, int line) {
    return NTNativeAPI::GetParentID(fullPath, file, line);
}
