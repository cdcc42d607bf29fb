// NTNativeAPI: opening, creating, deleting, renaming and closing.
#include "Common/log_entry_points.h"
#include "Service/catalog/NTNativeAPI.h"
#include "Service/catalog/NTNativeInternal.h"
#include "Service/catalog/NTNativeSettings.h"
#include "platform/clock.h"
#include "platform/last_error.h"
#include "platform/nt_folder_proofs.h"
#include "platform/win_errors.h"

#include <cstring>

// Opens, creates, deletes, renames and closes files through the NT calls, with each result kept as
// a Win32 last error. A path open builds a counted name in RelativeObject, collects its option
// flags in OpenOptions and goes through CreateWithRetry; SetWin32Error then translates the status.
// Opens by ID and in a kept folder build their own request but follow the same order. Deletes and
// renames set information on an open handle instead. The NT... functions at the end only forward
// to the class. This pointer is the wait between delete tries, called through a variable so that
// it can be replaced.
void (*NTNativeAPI::sSleep)(DWORD milliseconds) = &::Sleep;

namespace {

// The server's deletes take the name away when the deleting handle closes:
// a brief handle another thread of the server holds on the item must not
// keep it in its folder, or the folder's own delete that follows would
// find it not empty.
constexpr ULONG kDeleteWithPosixSemantics = FILE_DISPOSITION_DELETE | FILE_DISPOSITION_POSIX_SEMANTICS;

// Borrows the characters of `text` instead of copying them, so `text` must outlive `name` and stay
// unchanged. Lengths are in bytes without a terminator: a name of 5 characters gives 10.
void SetName(UNICODE_STRING* name, const std::u16string& text) {
    name->Buffer = const_cast<char16_t*>(text.data());
    name->Length = static_cast<USHORT>(text.size() * 2);
    name->MaximumLength = name->Length;
}

// Turns the callers' switches into NtCreateFile option bits. Callers add what depends on the kind
// of open, such as FILE_OPEN_REPARSE_POINT or FILE_DIRECTORY_FILE, themselves.
ULONG OpenOptions(ACCESS_MASK access, bool backup, bool useOverlappedIO, bool sequential, bool writeThru) {
    ULONG options = 0;
    // NT wants SYNCHRONIZE access together with the synchronous option, so the option is set only
    // when the caller asked for that right. The test sees the bit itself: GENERIC_READ alone does
    // not contain it, and such a handle is opened without synchronous I/O.
    if ((access & SYNCHRONIZE) && !useOverlappedIO) options |= FILE_SYNCHRONOUS_IO_NONALERT;
    if (backup) options |= FILE_OPEN_FOR_BACKUP_INTENT;
    if (sequential) options |= FILE_SEQUENTIAL_ONLY;
    if (writeThru) options |= FILE_WRITE_THROUGH;
    return options;
}

// A path below a parent handle (or a full path without one) in the form
// NtCreateFile takes: the counted name and its object attributes, which
// point into this object (so it is neither copied nor moved).
class RelativeObject {
public:
    RelativeObject(HANDLE parent, const WString& path) : mName(ToNTPathForm(path, parent != nullptr)) {
        SetName(&mCounted, mName);
        mAttributes.RootDirectory = parent;
        mAttributes.ObjectName = &mCounted;
        // Lets "Readme.TXT" find "readme.txt", as Win32 opens do.
        mAttributes.Attributes = OBJ_CASE_INSENSITIVE;
    }
    RelativeObject(const RelativeObject&) = delete;
    RelativeObject& operator=(const RelativeObject&) = delete;

    // Counted names are limited to 32767 characters, as on Windows; a
    // longer one sets the error of an invalid name and answers false.
    bool Fits() const {
        // The counted length is a 16-bit number of bytes: 32767 characters make 65534, which fits,
        // while 32768 would make 65536 and wrap to 0, naming something else entirely.
        if (mName.size() <= 32767) {
            return true;
        }
        NTNativeAPI::SetWin32Error(STATUS_OBJECT_NAME_INVALID);
        return false;
    }
    const std::u16string& Name() const { return mName; }
    // The pointer is good only while this object lives, so the object has to stay in scope across
    // the NT call.
    OBJECT_ATTRIBUTES* Attributes() { return &mAttributes; }

private:
    // Holds the characters that mCounted points at; changing it after construction could leave
    // that pointer dangling.
    std::u16string mName;
    UNICODE_STRING mCounted;
    OBJECT_ATTRIBUTES mAttributes;
};

// NtCreateFile with the reparse retry of RetryOpeningReparsePoints.
NTSTATUS CreateWithRetry(HANDLE* handle, ACCESS_MASK access, OBJECT_ATTRIBUTES* attributes, IO_STATUS_BLOCK* io,
                         ULONG fileAttributes, ULONG share, ULONG disposition, ULONG options, const char* file,
                         int line) {
    // `file` and `line` are the caller's position and are only handed through.
    NTSTATUS status = NTNativeAPI::DoNtCreateFile(handle, access, attributes, io, nullptr, fileAttributes, share,
                                                  disposition, options, nullptr, 0, file, line);
    // A second try makes sense only if the first one followed the reparse point. When the caller
    // already asked for the point itself, the same request would just fail again.
    if (status == STATUS_IO_REPARSE_TAG_NOT_HANDLED && !(options & FILE_OPEN_REPARSE_POINT) &&
        GetRetryOpeningReparsePoints()) {
        *handle = INVALID_HANDLE_VALUE;
        // This open yields the reparse point itself, not its target, so a caller may get a handle
        // to the link. Its status replaces the first one, and there is no third try.
        status = NTNativeAPI::DoNtCreateFile(handle, access, attributes, io, nullptr, fileAttributes, share,
                                             disposition, options | FILE_OPEN_REPARSE_POINT, nullptr, 0, file, line);
    }
    return status;
}

// Only logs, at Debug level. The callers set the last error after it, so nothing done here can
// disturb the code they report.
void LogOpenFailure(NTSTATUS status, HANDLE parent, const std::u16string& path) {
    const std::string name = Utf16ToUtf8(path);
    switch (status) {
    case STATUS_INVALID_HANDLE:
        // The parent handle is the suspect here, so it is printed in place of the path.
        QVLOG(NTNative, Debug,
              "!!!!  NTNativeAPI::OpenFileRelative() - NtCreateFile() failed result = STATUS_INVALID_HANDLE "
              "(hParentDirectoryOrFile 0x%08X, is invalid?)\n",
              HandleForLog(parent));
        break;
    case STATUS_INVALID_PARAMETER:
        QVLOG(NTNative, Debug,
              "!!!!  NTNativeAPI::OpenFileRelative() - NtCreateFile() failed result = STATUS_INVALID_PARAMETER, "
              "'%s'\n",
              name.c_str());
        break;
    case STATUS_ACCESS_DENIED:
        QVLOG(NTNative, Debug,
              "!!!!  NTNativeAPI::OpenFileRelative() - NtCreateFile() failed result = STATUS_ACCESS_DENIED, '%s'\n",
              name.c_str());
        break;
    case STATUS_OBJECT_NAME_NOT_FOUND:
        QVLOG(NTNative, Debug,
              "!!!!  NTNativeAPI::OpenFileRelative() - NtCreateFile() failed result = STATUS_OBJECT_NAME_NOT_FOUND, "
              "'%s'\n",
              name.c_str());
        break;
    case STATUS_OBJECT_PATH_NOT_FOUND:
        QVLOG(NTNative, Debug,
              "!!!!  NTNativeAPI::OpenFileRelative() - NtCreateFile() failed result = STATUS_OBJECT_PATH_NOT_FOUND, "
              "'%s'\n",
              name.c_str());
        break;
    case STATUS_SHARING_VIOLATION:
        QVLOG(NTNative, Debug,
              "!!!!  NTNativeAPI::OpenFileRelative() - NtCreateFile() failed result = STATUS_SHARING_VIOLATION, "
              "'%s'\n",
              name.c_str());
        break;
    default:
        QVLOG(NTNative, Debug,
              "****  NTNativeAPI::OpenFileRelative() - NtCreateFile() failed unexpected result = 0x%08X  ****\n",
              static_cast<DWORD>(status));
        break;
    }
}

// An open that asks for no access at all reads the attributes instead.
ACCESS_MASK AccessOrReadAttributes(ACCESS_MASK access) {
    // The condition groups as (access == 0 && IsWindows2003OrLater()), so on an older system a
    // zero access is passed on unchanged, and a nonzero one is unchanged everywhere.
    return access == 0 && IsWindows2003OrLater() ? FILE_READ_ATTRIBUTES : access;
}

// Only a slow call is said, with where in the server it was made.
void LogSlowPathCall(const StNTOperationTimer& timer, const char* call, const WString& path, const char* file,
                     int line) {
    // The timer is read again for the message, so the printed time can be slightly above the one
    // tested here. An inactive timer reads 0.
    if (timer.ShouldReport(timer.ElapsedMs())) {
        LogFastBufferDebug("\tNTNativeAPI::%s() totalTime = %.3f, '%s' (file = '%s', line = %d), (threshold = %.3f)\n",
                           call, timer.ElapsedMs(), Utf16ToUtf8(path).c_str(), file, line,
                           StNTOperationTimer::kThresholdMs);
    }
}

}  // namespace

// Opens an existing item and never creates one. The caller owns the returned handle and has to
// close it; on failure the reason is in the last error.
HANDLE NTNativeAPI::OpenFileRelative(HANDLE parent, const WString& path, ACCESS_MASK access, DWORD share, bool backup,
                                     bool useOverlappedIO, bool optimizeForSequentialAccess, bool writeThru,
                                     bool openReparsePoint, const char* file, int line) {
    // Started before the name is built, so the reported time covers the conversion and a possible
    // second open.
    StNTOperationTimer timer;
    access = AccessOrReadAttributes(access);
    // Starts as the failure value, so an open that leaves it untouched returns
    // INVALID_HANDLE_VALUE.
    HANDLE handle = INVALID_HANDLE_VALUE;
    RelativeObject object(parent, path);
    if (!object.Fits()) {
        return INVALID_HANDLE_VALUE;
    }
    IO_STATUS_BLOCK io;
    ULONG options = OpenOptions(access, backup, useOverlappedIO, optimizeForSequentialAccess, writeThru);
    if (openReparsePoint) {
        // Opens the link itself. Setting the bit up front also switches off the second try in
        // CreateWithRetry.
        options |= FILE_OPEN_REPARSE_POINT;
    }
    const NTSTATUS status =
        CreateWithRetry(&handle, access, object.Attributes(), &io, 0, share, FILE_OPEN, options, file, line);
    if (!NT_SUCCESS(status)) {
        LogOpenFailure(status, parent, object.Name());
    }
    // Called on success as well as on failure, after the failure log.
    SetWin32Error(status);
    LogSlowPathCall(timer, "OpenFileRelative", path, file, line);
    return handle;
}

// Takes the Win32 creation dispositions and otherwise runs like OpenFileRelative, with the extra
// choices of a directory and a hidden file.
HANDLE NTNativeAPI::CreateFileRelative(HANDLE parent, const WString& path, ACCESS_MASK access, DWORD share,
                                       DWORD creationDisposition, bool backup, bool directory, bool useOverlappedIO,
                                       bool createHiddenFile, bool optimizeForSequentialAccess, bool writeThru,
                                       const char* file, int line) {
    StNTOperationTimer timer;
    ULONG disposition;
    // The two sets of constants overlap but differ in meaning, so the value cannot be passed
    // through: CREATE_ALWAYS is 2, and 2 in NT terms is FILE_CREATE, which fails on an existing
    // file.
    switch (creationDisposition) {
    case CREATE_NEW: disposition = FILE_CREATE; break;
    case OPEN_EXISTING: disposition = FILE_OPEN; break;
    case OPEN_ALWAYS: disposition = FILE_OPEN_IF; break;
    // Replaces an existing file and creates one that is absent.
    case CREATE_ALWAYS: disposition = FILE_SUPERSEDE; break;
    // Truncating never creates: a missing file stays missing.
    case TRUNCATE_EXISTING: disposition = FILE_OVERWRITE; break;
    default:
        // An unknown value is refused before anything is opened, because `disposition` would
        // otherwise be used unset.
        QVLOG(NTNative, Info, "NTNativeAPI::CreateFileRelative() - invalid creation disposition %u, '%s'\n",
              creationDisposition, Utf16ToUtf8(path).c_str());
        SetWin32Error(STATUS_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    access = AccessOrReadAttributes(access);
    HANDLE handle = INVALID_HANDLE_VALUE;
    RelativeObject object(parent, path);
    if (!object.Fits()) {
        return INVALID_HANDLE_VALUE;
    }
    IO_STATUS_BLOCK io;
    ULONG options = OpenOptions(access, backup, useOverlappedIO, optimizeForSequentialAccess, writeThru);
    if (directory) {
        // Makes the item a directory, and an existing plain file an error. Windows accepts this
        // option only with the create, open and open-if dispositions, so it does not combine with
        // CREATE_ALWAYS or TRUNCATE_EXISTING.
        options |= FILE_DIRECTORY_FILE;
    }
    // The hidden attribute counts when the call makes or replaces a file; merely opening an
    // existing one leaves its attributes alone.
    const NTSTATUS status = CreateWithRetry(&handle, access, object.Attributes(), &io,
                                            createHiddenFile ? FILE_ATTRIBUTE_HIDDEN : 0, share, disposition, options,
                                            file, line);
    if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
        QVLOG(NTNative, Info,
              "NTNativeAPI::CreateFileRelative() - NtCreateFile() failed result = STATUS_OBJECT_NAME_NOT_FOUND, "
              "'%s'\n",
              Utf16ToUtf8(path).c_str());
    } else if (!NT_SUCCESS(status)) {
        QVLOG(NTNative, Info, "NTNativeAPI::CreateFileRelative() - NtCreateFile() failed result = 0x%08X, '%s'\n",
              static_cast<DWORD>(status), Utf16ToUtf8(path).c_str());
    }
    SetWin32Error(status);
    LogSlowPathCall(timer, "CreateFileRelative", path, file, line);
    return handle;
}

// Opens a file by its 64-bit ID instead of a path. `volume` is the handle that tells NT on which
// volume to look the ID up.
HANDLE NTNativeAPI::OpenFileByID(HANDLE volume, UINT64 index, ACCESS_MASK access, DWORD share, bool backup,
                                 bool useOverlappedIO, bool optimizeForSequentialAccess, bool writeThru,
                                 const char* file, int line) {
    StNTOperationTimer timer;
    // Same default as AccessOrReadAttributes, written out here because this case also logs a
    // warning.
    if (access == 0 && IsWindows2003OrLater()) {
        QVLOG(NTNative, Warn, "\tNTNativeAPI::OpenFileByID() invalid access mode - using default!\n");
        access = FILE_READ_ATTRIBUTES;
    }
    HANDLE handle = INVALID_HANDLE_VALUE;
    // NT takes the ID as a "name" of 8 raw bytes, exactly 4 UTF-16 units. On a little-endian
    // machine 0x0005000000001234 becomes the units 0x1234, 0, 0, 0x0005. The zeros do not end it,
    // as the length is counted.
    char16_t indexName[4];
    std::memcpy(indexName, &index, sizeof index);
    UNICODE_STRING counted;
    counted.Buffer = indexName;
    counted.Length = counted.MaximumLength = sizeof index;
    OBJECT_ATTRIBUTES attributes;
    attributes.RootDirectory = volume;
    attributes.ObjectName = &counted;
    // No case folding: the name is binary, not text.
    attributes.Attributes = 0;
    IO_STATUS_BLOCK io;
    // Without FILE_OPEN_BY_FILE_ID the 8 bytes would be read as an ordinary file name.
    const ULONG options =
        FILE_OPEN_BY_FILE_ID | OpenOptions(access, backup, useOverlappedIO, optimizeForSequentialAccess, writeThru);
    const NTSTATUS status = CreateWithRetry(&handle, access, &attributes, &io, 0, share, FILE_OPEN, options, file, line);
    // This status is treated as an ID that no longer leads to a file, and callers see it as "file
    // not found".
    if (status == STATUS_INVALID_PARAMETER) {
        QVLOG(NTNative, Info,
              "NTNativeAPI::OpenFileByID() - NtCreateFile() failed result = STATUS_INVALID_PARAMETER ( file not found "
              ")\n");
        SetWin32Error(status);
        // Has to follow SetWin32Error, which would otherwise overwrite it with the translation of
        // the status.
        SetLastError(ERROR_FILE_NOT_FOUND);
    } else if (!NT_SUCCESS(status)) {
        SetWin32Error(status);
        // Tests the translated error, not the status, since several statuses turn into
        // ERROR_ACCESS_DENIED; in the Windows mapping STATUS_DELETE_PENDING is one. Those are
        // changed to "file not found" below, and only a real STATUS_ACCESS_DENIED remains an
        // access error.
        if (GetLastError() == ERROR_ACCESS_DENIED) {
            if (status != STATUS_ACCESS_DENIED) {
                QVLOG(NTNative, Info,
                      "NTNativeAPI::OpenFileByID() error %d accessing file by ID, would have been fatal before...\n",
                      static_cast<int>(ERROR_ACCESS_DENIED));
                SetLastError(ERROR_FILE_NOT_FOUND);
            } else {
                QVLOG(NTNative, Info, "NTNativeAPI::OpenFileByID() ACCESS DENIED ERROR opening file by ID\n");
            }
        }
    } else {
        SetWin32Error(status);
    }
    // Prints the ID and the handle, as there is no path to give to LogSlowPathCall.
    if (timer.ShouldReport(timer.ElapsedMs())) {
        LogFastBufferDebug("\tNTNativeAPI::OpenFileByID() totalTime = %.3f, index = 0x%llX, handle 0x%08X, "
                           "(threshold = %.3f)\n",
                           timer.ElapsedMs(), static_cast<unsigned long long>(index), HandleForLog(handle),
                           StNTOperationTimer::kThresholdMs);
    }
    return handle;
}

// Tries to open `name` in the folder with index `folderIndex` below `root`, and has three
// outcomes. `*answered` false means the question was not settled here; true with a handle is a
// success; true with INVALID_HANDLE_VALUE is a real failure with its last error set.
HANDLE NTNativeAPI::OpenFileInKeptFolder(HANDLE root, UINT64 folderIndex, const WString& name, ACCESS_MASK access,
                                         DWORD share, bool* answered, const char* file, int line) {
    StNTOperationTimer timer;
    access = AccessOrReadAttributes(access);
    const std::u16string& relative = name;  // a name in a folder: its NT form is itself
    // No backup intent, overlapped I/O or other hints: only SYNCHRONIZE in `access` can add an
    // option.
    const ULONG options = OpenOptions(access, false, false, false, false);
    HANDLE handle = INVALID_HANDLE_VALUE;
    NTSTATUS status = ::OpenInKeptFolder(root, folderIndex, relative, access, share, options, &handle);
    // The retry of CreateWithRetry, repeated for this call. It need not check for
    // FILE_OPEN_REPARSE_POINT, because `options` cannot contain it yet.
    if (status == STATUS_IO_REPARSE_TAG_NOT_HANDLED && GetRetryOpeningReparsePoints()) {
        handle = INVALID_HANDLE_VALUE;
        status = ::OpenInKeptFolder(root, folderIndex, relative, access, share, options | FILE_OPEN_REPARSE_POINT,
                                    &handle);
    }
    *answered = status != STATUS_NOT_FOUND;
    // STATUS_NOT_FOUND is not the same as STATUS_OBJECT_NAME_NOT_FOUND, which is an answer: the
    // name does not exist. This return comes before SetWin32Error, so the last error says nothing
    // about the open.
    if (!*answered) {
        return INVALID_HANDLE_VALUE;
    }
    if (!NT_SUCCESS(status)) {
        // Whatever the failed call left in `handle`, the caller gets the failure value.
        handle = INVALID_HANDLE_VALUE;
        LogOpenFailure(status, root, relative);
    }
    SetWin32Error(status);
    LogSlowPathCall(timer, "OpenFileInKeptFolder", name, file, line);
    return handle;
}

// Deletes in three steps: open with DELETE access, set the delete disposition, close. The handle
// is private to this function and is closed whether or not the disposition could be set.
bool NTNativeAPI::DeleteFileRelative(HANDLE parent, const WString& path, const char* file, int line) {
    HANDLE handle = INVALID_HANDLE_VALUE;
    RelativeObject object(parent, path);
    if (!object.Fits()) {
        return false;
    }
    IO_STATUS_BLOCK io;
    // Sharing everything keeps this open from clashing with handles others hold, provided they
    // share deletion too. DELETE is needed to set the disposition, and SYNCHRONIZE goes with the
    // synchronous option.
    NTSTATUS status = CreateWithRetry(&handle, DELETE | SYNCHRONIZE, object.Attributes(), &io, 0,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
                                      FILE_SYNCHRONOUS_IO_NONALERT, file, line);
    if (!NT_SUCCESS(status)) {
        QVLOG(NTNative, Info, "NTNativeAPI::DeleteFileRelative() - NtCreateFile() failed result = 0x%08X, '%s'\n",
              static_cast<DWORD>(status), Utf16ToUtf8(path).c_str());
        SetWin32Error(status);
        return false;
    }
    FILE_DISPOSITION_INFORMATION_EX disposition{kDeleteWithPosixSemantics};
    // Six tries have at most five waits of 10 ms between them, so a file that stays undeletable
    // holds the caller for about 50 ms.
    constexpr int kTries = 6;
    int tries = 0;
    for (;;) {
        ++tries;
        status = DoNtSetInformationFile(handle, &io, &disposition, sizeof disposition, FileDispositionInformationEx,
                                        file, line);
        // Only STATUS_CANNOT_DELETE is worth waiting for; success and other errors end the loop at
        // once. The last try leaves before the sleep.
        if (status != STATUS_CANNOT_DELETE || tries == kTries) {
            break;
        }
        sSleep(10);
    }
    if (status == STATUS_CANNOT_DELETE) {
        QVLOG(NTNative, Warn,
              "NTNativeAPI::DeleteFileRelative() failed to delete delete file handle 0x%08X, tried %d times "
              "(maximum tries)\n",
              HandleForLog(handle), tries);
    } else if (NT_SUCCESS(status) && tries > 1) {
        QVLOG(NTNative, Warn,
              "NTNativeAPI::DeleteFileRelative() file handle 0x%08X deleted successfully, but it took %d tries\n",
              HandleForLog(handle), tries);
    } else if (!NT_SUCCESS(status)) {
        QVLOG(NTNative, Info,
              "NTNativeAPI::DeleteFileRelative() - NtSetInformationFile() failed result = 0x%08X, '%s'\n",
              static_cast<DWORD>(status), Utf16ToUtf8(path).c_str());
    }
    NtClose(handle);  // the item goes with its last handle
    // Uses the status of the disposition call, and comes after NtClose so that closing cannot
    // change the reported error.
    SetWin32Error(status);
    return NT_SUCCESS(status);
}

// Marks the item of an already open handle, which must have DELETE access. The handle stays open
// and belongs to the caller; the name goes when it is closed. Unlike DeleteFileRelative this makes
// a single try.
bool NTNativeAPI::DeleteFile(HANDLE handle, const char* file, int line) {
    IO_STATUS_BLOCK io;
    FILE_DISPOSITION_INFORMATION_EX disposition{kDeleteWithPosixSemantics};
    const NTSTATUS status =
        DoNtSetInformationFile(handle, &io, &disposition, sizeof disposition, FileDispositionInformationEx, file, line);
    if (!NT_SUCCESS(status)) {
        QVLOG(NTNative, Info, "NTNativeAPI::DeleteFile() - NtSetInformationFile() failed result = 0x%08X\n",
              static_cast<DWORD>(status));
    }
    SetWin32Error(status);
    return NT_SUCCESS(status);
}

// Renames or moves the item behind `handle`, which needs DELETE access. The name is stored as
// given, without ToNTPathForm: relative to `newParent`, or, with a null parent, a bare name in the
// same folder or a full NT path.
bool NTNativeAPI::RenameFileRelative(HANDLE handle, HANDLE newParent, const WString& newName, const char* file,
                                     int line) {
    // The record is built in a fixed buffer; a name that does not fit is
    // refused here instead of being cut or overflowing it.
    constexpr std::size_t kRecordSize =
        offsetof(FILE_RENAME_INFORMATION, FileName) + (kMaxRenameNameLength + 1) * sizeof(char16_t);
    // Must come before the copy below, which trusts the length. A name of exactly
    // kMaxRenameNameLength characters is accepted.
    if (newName.size() > kMaxRenameNameLength) {
        QVLOG(NTNative, Info, "NTNativeAPI::RenameFileRelative() - new name of %u characters is too long\n",
              static_cast<DWORD>(newName.size()));
        SetWin32Error(STATUS_NAME_TOO_LONG);
        return false;
    }
    // A plain byte array may start at any address, but the record holds a handle and needs its
    // alignment.
    alignas(FILE_RENAME_INFORMATION) unsigned char buffer[kRecordSize];
    auto* info = reinterpret_cast<FILE_RENAME_INFORMATION*>(buffer);
    // An existing item under the new name makes the rename fail instead of being replaced.
    info->ReplaceIfExists = 0;
    info->RootDirectory = newParent;
    // In bytes and without a terminator. "new.txt" gives 14; with FileName at offset 20, as on
    // 64-bit Windows, the call below is told 34 bytes, not the size of the whole buffer.
    info->FileNameLength = static_cast<ULONG>(newName.size() * sizeof(char16_t));
    std::memcpy(info->FileName, newName.data(), info->FileNameLength);
    IO_STATUS_BLOCK io;
    const NTSTATUS status = DoNtSetInformationFile(
        handle, &io, info, static_cast<ULONG>(offsetof(FILE_RENAME_INFORMATION, FileName) + info->FileNameLength),
        FileRenameInformation, file, line);
    if (!NT_SUCCESS(status)) {
        QVLOG(NTNative, Info, "NTNativeAPI::RenameFileRelative() - NtSetInformationFile() failed result = 0x%08X, '%s'\n",
              static_cast<DWORD>(status), Utf16ToUtf8(newName).c_str());
    }
    SetWin32Error(status);
    return NT_SUCCESS(status);
}

// Takes the address of the caller's variable and leaves INVALID_HANDLE_VALUE there on every path,
// even if closing failed. A second close through the same variable then ends in the warning
// instead of closing a handle value that Windows may have given out again. The result is only
// logged, not returned.
void NTNativeAPI::DoCloseHandle(HANDLE* handle, const char* file, int line) {
    if (*handle == nullptr || *handle == INVALID_HANDLE_VALUE) {
        QVLOG(CloseHandle, Warn,
              "NTNativeAPI::DoCloseHandle(): passed in a NULL or INVALID_HANDLE_VALUE, non-fatal, fix the code... "
              "handle = 0x%08X, (file = '%s',  line = %d)\n",
              HandleForLog(*handle), file, line);
    } else if (!::CloseHandle(*handle)) {
        QVLOG(CloseHandle, Error, "NTNativeAPI::DoCloseHandle(): CloseHandle(0x%08X) failed, error = %u (file = '%s', line = %d)\n",
              HandleForLog(*handle), GetLastError(), file, line);
    } else {
        QVLOG(CloseHandle, Spew, "NTNativeAPI::DoCloseHandle(): closed handle 0x%08X (file = '%s', line = %d)\n",
              HandleForLog(*handle), file, line);
    }
    *handle = INVALID_HANDLE_VALUE;
}

// The free functions from here on pass their arguments along in the same order and add no checks,
// so results, last error and handle ownership are those of the class methods.
HANDLE NTOpenFileRelative(HANDLE parent, const WString& path, ACCESS_MASK access, DWORD share, bool backup,
                          bool useOverlappedIO, bool optimizeForSequentialAccess, bool writeThru,
                          bool openReparsePoint, const char* file, int line) {
    return NTNativeAPI::OpenFileRelative(parent, path, access, share, backup, useOverlappedIO,
                                         optimizeForSequentialAccess, writeThru, openReparsePoint, file, line);
}

// `creationDisposition` takes the Win32 constants (CREATE_NEW and so on), not the NT ones.
HANDLE NTCreateFileRelative(HANDLE parent, const WString& path, ACCESS_MASK access, DWORD share,
                            DWORD creationDisposition, bool backup, bool directory, bool useOverlappedIO,
                            bool createHiddenFile, bool optimizeForSequentialAccess, bool writeThru, const char* file,
                            int line) {
    return NTNativeAPI::CreateFileRelative(parent, path, access, share, creationDisposition, backup, directory,
                                           useOverlappedIO, createHiddenFile, optimizeForSequentialAccess, writeThru,
                                           file, line);
}

HANDLE NTOpenFileByID(HANDLE volume, UINT64 index, ACCESS_MASK access, DWORD share, bool backup, bool useOverlappedIO,
                      bool optimizeForSequentialAccess, bool writeThru, const char* file, int line) {
    return NTNativeAPI::OpenFileByID(volume, index, access, share, backup, useOverlappedIO, optimizeForSequentialAccess,
                                     writeThru, file, line);
}

// `answered` must point to a real bool, as it is always written. Check it before the handle and
// the last error.
HANDLE NTOpenFileInKeptFolder(HANDLE root, UINT64 folderIndex, const WString& name, ACCESS_MASK access, DWORD share,
                              bool* answered, const char* file, int line) {
    return NTNativeAPI::OpenFileInKeptFolder(root, folderIndex, name, access, share, answered, file, line);
}

bool NTDeleteFileRelative(HANDLE parent, const WString& path, const char* file, int line) {
    return NTNativeAPI::DeleteFileRelative(parent, path, file, line);
}

// The caller still has to close `handle`, and the name stays until then.
bool NTDeleteFile(HANDLE handle, const char* file, int line) { return NTNativeAPI::DeleteFile(handle, file, line); }

// `handle` remains open and usable by the caller after the rename.
bool NTRenameFileRelative(HANDLE handle, HANDLE newParent, const WString& newName, const char* file, int line) {
    return NTNativeAPI::RenameFileRelative(handle, newParent, newName, file, line);
}

void NTCloseHandle(HANDLE* handle, const char* file, int line) { NTNativeAPI::DoCloseHandle(handle, file, line); }
