// The folder the HTTP server serves its files from, held open while the
// server runs. Every file is opened beneath this handle through the NT
// file layer: no name, link or mount can lead a lookup out of the folder.
// Sessions hold the root they started with (shared), so a stop or a
// settings change never closes a handle a session still reads under.
#pragma once

#include "platform/text.h"
#include "platform/win_types.h"

#include <memory>

class HTTPDocumentRoot {
public:
    // Opens the configured folder (links in the configured path are
    // followed, as the administrator wrote it). Null with the Windows error
    // in *error when it cannot be opened.
    static std::shared_ptr<HTTPDocumentRoot> Open(const WString& folder, DWORD* error);
    ~HTTPDocumentRoot();
    HTTPDocumentRoot(const HTTPDocumentRoot&) = delete;
    HTTPDocumentRoot& operator=(const HTTPDocumentRoot&) = delete;

    // An item beneath the root opened for reading ('\'-separated relative
    // name); INVALID_HANDLE_VALUE, with the last error set, when it cannot
    // be opened. The caller closes it with CloseItem.
    HANDLE OpenItem(const WString& relative) const;
    static void CloseItem(HANDLE* item);
    // Whether the relative name is a folder beneath the root / names
    // anything there.
    bool IsFolder(const WString& relative) const;
    bool Exists(const WString& relative) const;
    // Copies the file `from` to the new file `to` beside it, never
    // replacing one: ERROR_SUCCESS, ERROR_FILE_EXISTS, ERROR_FILE_NOT_FOUND
    // (no `from`), or another error (also in *error).
    DWORD CopyNewFile(const WString& from, const WString& to, DWORD* error) const;

    const WString& GetPath() const { return mPath; }

private:
    HTTPDocumentRoot(HANDLE handle, const WString& path) : mHandle(handle), mPath(path) {}

    HANDLE mHandle;
    WString mPath;
};
