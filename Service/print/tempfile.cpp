// Spool folders and spool files.
#include "Service/print/tempfile.h"

#include "Common/log_entry_points.h"
#include "Service/foundation/names/mac_names.h"
#include "Service/print/print_settings.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/last_error.h"
#include "platform/paths.h"
#include "platform/thread.h"
#include "platform/win_errors.h"

#include <atomic>
#include <cstdio>

namespace {

// Owner-only access, used for the spool root and the queue folders alike when EnsureFolder has to
// make them.
constexpr DWORD kSpoolFolderMode = 0700;
// Names tried before a spool file is given up (each with a new count).
constexpr int kSpoolFileNameTries = 64;

// Shared by all threads, and atomic so that two of them never draw the same count at once. It
// starts again from 0 with the process, so it is the exclusive creation in CreateLPRSpoolFile that
// keeps files left from an earlier run from being reused.
std::atomic<DWORD> sSpoolFileCounter{0};

// A folder that is there, or made now.
bool EnsureFolder(const std::string& path, DWORD* error) {
    const PathKind kind = GetPathKind(path);
    if (kind == ePathKind_Folder) {
        return true;
    }
    // Something other than a folder already has this name; it is left alone and reported.
    if (kind != ePathKind_Missing) {
        *error = ERROR_DIRECTORY;
        return false;
    }
    *error = CreateFolderTree(path, kSpoolFolderMode);
    // Looks at the path again after creating it, so success means that a folder is really there
    // now.
    return *error == ERROR_SUCCESS && GetPathKind(path) == ePathKind_Folder;
}

// An empty path would become "/", the root of the file system; ConfiguredRoot turns away an empty
// setting before it gets here.
std::string WithFinalSlash(std::string path) {
    if (path.empty() || path.back() != '/') {
        path += '/';
    }
    return path;
}

// The configured spool root, when it is usable.
bool ConfiguredRoot(std::size_t capacity, std::string* root) {
    WString configured;
    if (!GetTemporaryFilesPath(&configured)) {
        return false;
    }
    const std::string path = Utf16ToUtf8(configured);
    if (path.empty()) {
        QVLOG(TempFile, Warn, "\tUser configuration: temporary folder path is empty\n");
        return false;
    }
    // The 1 is for the final slash, and ">=" leaves one more place free. With a capacity of 488
    // the longest path accepted is 486 bytes, 487 with its slash. Lengths are UTF-8 bytes, not
    // UTF-16 units.
    if (path.size() + 1 >= capacity) {
        QVLOG(TempFile, Warn, "\tUser configuration: temporary folder path %s is too long\n", path.c_str());
        return false;
    }
    // EnsureFolder would refuse this case too; testing it first gives the log its own message.
    const PathKind kind = GetPathKind(path);
    if (kind != ePathKind_Folder && kind != ePathKind_Missing) {
        QVLOG(TempFile, Warn, "\tUser configuration: temporary files path '%s' is not a directory.\n", path.c_str());
        return false;
    }
    DWORD error = 0;
    if (!EnsureFolder(path, &error)) {
        QVLOG(TempFile, Warn, "\tUser configuration: failed to create temporary folder '%s', error code = %d\n",
              path.c_str(), static_cast<int>(error));
        return false;
    }
    *root = WithFinalSlash(path);
    return true;
}

// The built-in root, private to the service.
bool BuiltInRoot(std::size_t capacity, std::string* root) {
    const std::string path = QvntSpoolDir();
    DWORD error = 0;
    if (path.size() >= capacity) {
        error = ERROR_BUFFER_OVERFLOW;
    } else if (EnsureFolder(path, &error)) {
        *root = WithFinalSlash(path);
        return true;
    }
    QVLOG(TempFile, Warn, "\t User configuration: failed to retrieve temporary path, error code = %d\n",
          static_cast<int>(error));
    return false;
}

}  // namespace

std::string GetPrintQueueSpoolFolderName(const WString& queueName) {
    WString name = queueName;
    for (char16_t& c : name) {
        // An embedded NUL would end the path early wherever it is used as a C string, so it is
        // replaced before the conversion. In UTF-8 the replacement takes three bytes, so the
        // folder name can be longer than the queue name.
        if (c == u'\0') {
            c = 0xF000;
        }
    }
    EncodeNTFSIllegalCharsInString(name, kNTFSChars_TrailingSpaceOrPeriod);
    return Utf16ToUtf8(name);
}

bool GetPrintTempFolder(std::string* path, std::size_t capacity, const WString* queueName) {
    std::string root;
    // The built-in root is tried only when the configured one cannot be used, so a bad setting
    // costs a warning and not the job.
    if (!ConfiguredRoot(capacity, &root) && !BuiltInRoot(capacity, &root)) {
        return false;
    }
    *path = root;
    // `path` already holds the root here. The failures below therefore log and still return true,
    // which leaves the job in the common folder.
    if (queueName == nullptr || queueName->empty()) {
        return true;
    }
    const std::string name = GetPrintQueueSpoolFolderName(*queueName);
    // Measures the encoded name plus its final slash. With a root of 400 bytes and a capacity of
    // 488, a name of 86 bytes fits (487) and one of 87 falls back to the root.
    if (root.size() + name.size() + 1 >= capacity) {
        QVLOG(TempFile, Warn,
              "\tUser configuration: temporary folder path for print queue %s is too long, using common temporary "
              "folder path\n",
              Utf16ToUtf8(*queueName).c_str());
        return true;
    }
    const std::string folder = root + name;
    DWORD error = 0;
    if (!EnsureFolder(folder, &error)) {
        QVLOG(TempFile, Warn,
              "\tUser configuration: failed to create temporary folder %s or it exists but is not a directory\n",
              folder.c_str());
        return true;
    }
    *path = folder + "/";
    return true;
}

std::unique_ptr<SpoolFile> CreateLPRSpoolFile(DWORD access, const WString* queueName) {
    std::string folder;
    if (!GetPrintTempFolder(&folder, kSpoolFolderCapacity, queueName)) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return nullptr;
    }
    // Starting with ERROR_FILE_EXISTS lets the first attempt run. After that only a name already
    // taken leads to another try; any other error, such as denied access, ends the loop at once
    // and is the one reported.
    DWORD error = ERROR_FILE_EXISTS;
    for (int attempt = 0; attempt < kSpoolFileNameTries && error == ERROR_FILE_EXISTS; ++attempt) {
        // The name is always 30 characters, 31 with its NUL. Thread 0x1A2B, tick 0x5000 and count
        // 3 give "LPR00001A2B0000500000000003.PS".
        char name[64];
        std::snprintf(name, sizeof name, "LPR%08X%08X%08X.PS", static_cast<unsigned>(GetCurrentThreadId()),
                      static_cast<unsigned>(GetTickCount()), static_cast<unsigned>(sSpoolFileCounter.fetch_add(1)));
        const std::string path = folder + name;
        std::unique_ptr<AsyncFile> file =
            AsyncFile::Open(path, access | kFileAccessRead | kFileAccessWrite, eFileDisposition_CreateNew, &error);
        if (file) {
            return std::make_unique<SpoolFile>(std::move(file), path);
        }
    }
    SetLastError(error);
    return nullptr;
}

void CloseTempFile(std::unique_ptr<SpoolFile>& file, bool deleteFile) {
    if (!file) {
        return;
    }
    // Deletes before the reset, because the path is kept in the object that the reset destroys. A
    // failed deletion is only logged: the file stays on disk, but it is still closed and `file`
    // still becomes null. A second call with the same pointer does nothing.
    if (deleteFile) {
        const DWORD error = DeletePath(file->Path());
        if (error != ERROR_SUCCESS) {
            QVLOG(TempFile, Warn, "failed to delete temp file (%ld)\n", static_cast<long>(error));
        }
    }
    file.reset();
}
