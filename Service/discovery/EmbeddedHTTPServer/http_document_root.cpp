// The document root of the HTTP server (see http_document_root.h).
#include "Service/discovery/EmbeddedHTTPServer/http_document_root.h"

#include "Service/catalog/NTNativeAPI.h"
#include "platform/last_error.h"
#include "platform/nt_file.h"
#include "platform/win_errors.h"

#include <vector>

namespace {

// Used for the root folder and for every item opened for reading beneath it.
constexpr ACCESS_MASK kReadAccess = FILE_GENERIC_READ;
// Bytes moved per read and write in CopyNewFile.
constexpr DWORD kCopyChunk = 65536;

}  // namespace

std::shared_ptr<HTTPDocumentRoot> HTTPDocumentRoot::Open(const WString& folder, DWORD* error) {
    WString resolved;
    const NTSTATUS status = ResolveConfiguredPath(folder, &resolved);
    if (!NT_SUCCESS(status)) {
        *error = SetLastErrorFromNtStatus(status);
        return nullptr;
    }
    // All sharing is allowed on the folder, so holding it for the whole run does not stop others
    // from changing, renaming or deleting in it.
    HANDLE handle = NTOpenFileRelative(nullptr, u"\\\\?\\" + resolved, kReadAccess,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, true, false, false,
                                       false, false, __FILE__, __LINE__);
    if (handle == INVALID_HANDLE_VALUE) {
        *error = GetLastError();
        return nullptr;
    }
    // The path may name a plain file. No object owns the handle yet, so it has to be closed here
    // before returning.
    if (!NTIsDirectory(handle, __FILE__, __LINE__)) {
        NTCloseHandle(&handle, __FILE__, __LINE__);
        *error = ERROR_DIRECTORY;
        return nullptr;
    }
    // The constructor is private, which rules out make_shared. The new object owns the handle, and
    // it keeps the path as configured, not the resolved one.
    return std::shared_ptr<HTTPDocumentRoot>(new HTTPDocumentRoot(handle, folder));
}

// Runs when the last holder lets go, be it the server or a session that outlived a stop.
HTTPDocumentRoot::~HTTPDocumentRoot() { NTCloseHandle(&mHandle, __FILE__, __LINE__); }

// Shares reading only: while an item is open others cannot write or delete it, and an item someone
// already has open for writing fails to open.
HANDLE HTTPDocumentRoot::OpenItem(const WString& relative) const {
    return NTOpenFileRelative(mHandle, relative, kReadAccess, FILE_SHARE_READ, true, false, true, false, false,
                              __FILE__, __LINE__);
}

void HTTPDocumentRoot::CloseItem(HANDLE* item) {
    // Lets callers pass the result of a failed open, as Exists does, without a test of their own.
    if (*item != INVALID_HANDLE_VALUE) {
        NTCloseHandle(item, __FILE__, __LINE__);
    }
}

// Any failure to open gives false, so a folder that is there but cannot be read is treated as no
// folder.
bool HTTPDocumentRoot::IsFolder(const WString& relative) const {
    HANDLE item = OpenItem(relative);
    if (item == INVALID_HANDLE_VALUE) {
        return false;
    }
    const bool folder = NTIsDirectory(item, __FILE__, __LINE__);
    CloseItem(&item);
    return folder;
}

bool HTTPDocumentRoot::Exists(const WString& relative) const {
    HANDLE item = OpenItem(relative);
    const bool exists = item != INVALID_HANDLE_VALUE;
    CloseItem(&item);
    return exists;
}

// The return value folds related codes together, while *error keeps the Windows code as it came. A
// missing parent folder returns ERROR_FILE_NOT_FOUND with ERROR_PATH_NOT_FOUND in *error.
DWORD HTTPDocumentRoot::CopyNewFile(const WString& from, const WString& to, DWORD* error) const {
    HANDLE source = OpenItem(from);
    if (source == INVALID_HANDLE_VALUE) {
        *error = GetLastError();
        return *error == ERROR_PATH_NOT_FOUND ? ERROR_FILE_NOT_FOUND : *error;
    }
    // CREATE_NEW makes the existence test and the creation one step, so a file that appears at the
    // last moment is not overwritten. Share mode 0 keeps others out until the copy is finished.
    HANDLE target = NTCreateFileRelative(mHandle, to, FILE_GENERIC_WRITE, 0, CREATE_NEW, true, false, false, false,
                                         false, false, __FILE__, __LINE__);
    if (target == INVALID_HANDLE_VALUE) {
        *error = GetLastError();
        CloseItem(&source);
        return *error == ERROR_ALREADY_EXISTS ? ERROR_FILE_EXISTS : *error;
    }
    *error = ERROR_SUCCESS;
    std::vector<char> buffer(kCopyChunk);
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(source, buffer.data(), kCopyChunk, &got)) {
            *error = GetLastError();
            break;
        }
        // A successful read of 0 bytes is the end of the file. A file of 150000 bytes is copied as
        // 65536, 65536 and 18928 bytes, and the fourth read ends the loop.
        if (got == 0) {
            break;
        }
        DWORD written = 0;
        if (!WriteFile(target, buffer.data(), got, &written) || written != got) {
            *error = GetLastError();
            break;
        }
    }
    // Every way out of the loop comes through here. *error is already filled in, so closing the
    // handles cannot disturb the code being returned.
    CloseItem(&target);
    CloseItem(&source);
    return *error;
}
