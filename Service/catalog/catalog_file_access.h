// The file access that the catalog's readers of outside files need (the
// AppleDouble "._" companion, Windows shortcuts): open an existing file for
// reading, read at an offset, mark it for deletion, write to a destination
// stream, test whether a path exists.
//
// It is kept this small so that the readers run unchanged over the NT file
// layer and, in tests and fuzzing, over plain files and an in-memory fake.
// The process-wide instance is the NT file layer's: files in a volume are
// reached beneath its root with no symbolic link followed, as every other
// open of the catalog.
//
// Errors are Windows error codes left in the thread's last-error slot
// (platform/last_error.h); a failing call returns false or nullptr.
#pragma once

#include "platform/seam.h"
#include "platform/text.h"
#include "platform/win_types.h"

#include <memory>

// Access masks and share modes, with Windows' values.
constexpr DWORD kFileAccess_GenericRead = 0x120089;  // FILE_GENERIC_READ
constexpr DWORD kFileAccess_Delete = 0x10000;        // DELETE
constexpr DWORD kFileShare_Read = 0x1;               // FILE_SHARE_READ

// One open file. Destroying it closes it; a file marked for deletion
// disappears then.
class CatalogFile {
public:
    virtual ~CatalogFile() = default;
    // Reads up to `size` bytes at `offset`. *bytesRead is less than `size`
    // only at the end of the file. False on a read error.
    virtual bool ReadAt(UINT64 offset, void* buffer, DWORD size, DWORD* bytesRead) = 0;
    // False when the size cannot be read.
    virtual bool GetSize(UINT64* size) = 0;
    // Sets the delete disposition. ERROR_ACCESS_DENIED when the file was not
    // opened with DELETE access.
    virtual bool MarkForDelete() = 0;
};

// A destination stream.
class CatalogFileSink {
public:
    virtual ~CatalogFileSink() = default;
    // Writes `size` bytes at the current position; *bytesWritten may be
    // short only on failure. False on a write error.
    virtual bool Write(const void* data, DWORD size, DWORD* bytesWritten) = 0;
};

class CatalogFileSystem {
public:
    virtual ~CatalogFileSystem() = default;
    // Opens an existing file with the access and share mode asked.
    // nullptr on failure: ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND,
    // ERROR_DELETE_PENDING, ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION,
    // ERROR_LOCK_VIOLATION, or another open error.
    virtual std::unique_ptr<CatalogFile> OpenFile(const WString& path, DWORD access, DWORD shareMode) = 0;
    // Whether a file or folder exists at `path`.
    virtual bool Exists(const WString& path) = 0;

    // The process-wide file access of the catalog's readers
    // (Installed<CatalogFileSystem>, platform/seam.h): the NT file layer's
    // unless another is installed.
    static CatalogFileSystem& Default();
};


// Through the NT file layer (NTOpenFileRelative with no parent): full
// paths, the layer's path rules, share modes and delete disposition.
std::unique_ptr<CatalogFileSystem> MakeNTCatalogFileSystem();
CatalogFileSystem& NTCatalogFileSystemInstance();

// A destination stream over a handle of the NT file layer (borrowed, not
// closed): writes at the handle's file position.
class NTHandleFileSink final : public CatalogFileSink {
public:
    explicit NTHandleFileSink(HANDLE handle) : mHandle(handle) {}
    bool Write(const void* data, DWORD size, DWORD* bytesWritten) override;

private:
    HANDLE mHandle;
};
