// The catalog readers' file access over the NT file layer: a "._"
// companion or a shortcut is opened like every other item of a volume,
// beneath its root with no symbolic link followed and under the layer's
// share modes, so a link planted in its place is never read through.
#include "Service/catalog/NTNativeAPI.h"
#include "Service/catalog/catalog_file_access.h"

#include "platform/last_error.h"
#include "platform/win_errors.h"

#include <cstdint>

namespace {

// Implements the catalog's file interfaces on NT handles. The file system object turns a path into
// a handle, and the file object that takes the handle owns it and closes it on destruction. The
// sink at the end only borrows its handle.
class NTCatalogFile final : public CatalogFile {
public:
    explicit NTCatalogFile(HANDLE handle) : mHandle(handle) {}
    ~NTCatalogFile() override { NTCloseHandle(&mHandle, __FILE__, __LINE__); }
    NTCatalogFile(const NTCatalogFile&) = delete;
    NTCatalogFile& operator=(const NTCatalogFile&) = delete;

    // Keeps reading until the buffer is full or the file ends, as one NtReadFile may return fewer
    // bytes than asked. With a 10-byte file and a size of 16, the first pass gets 10 bytes, the
    // second meets the end, and the result is true with *bytesRead 10.
    bool ReadAt(UINT64 offset, void* buffer, DWORD size, DWORD* bytesRead) override {
        *bytesRead = 0;
        auto* out = static_cast<BYTE*>(buffer);
        while (*bytesRead < size) {
            const UINT64 position = offset + *bytesRead;
            // The first test catches a sum that wrapped past 64 bits, the second a position that
            // would turn negative as the signed offset NtReadFile takes.
            if (position < offset || position > static_cast<UINT64>(INT64_MAX)) {
                SetLastError(ERROR_NEGATIVE_SEEK);
                return false;
            }
            LONGLONG at = static_cast<LONGLONG>(position);
            IO_STATUS_BLOCK io;
            const NTSTATUS status =
                NtReadFile(mHandle, nullptr, nullptr, nullptr, &io, out + *bytesRead, size - *bytesRead, &at, nullptr);
            // Tested before the failure branch because STATUS_END_OF_FILE is itself an error
            // status. A successful read of 0 bytes must also stop the loop, which would otherwise
            // repeat at the same position.
            if (status == STATUS_END_OF_FILE || (NT_SUCCESS(status) && io.Information == 0)) {
                break;  // the file ends here
            }
            if (!NT_SUCCESS(status)) {
                NTNativeAPI::SetWin32Error(status);
                return false;
            }
            *bytesRead += static_cast<DWORD>(io.Information);
        }
        return true;
    }

    bool GetSize(UINT64* size) override { return NTGetFileSize(mHandle, size, __FILE__, __LINE__); }

    bool MarkForDelete() override { return NTDeleteFile(mHandle, __FILE__, __LINE__); }

private:
    HANDLE mHandle;
};

class NTCatalogFileSystem final : public CatalogFileSystem {
public:
    std::unique_ptr<CatalogFile> OpenFile(const WString& path, DWORD access, DWORD shareMode) override {
        HANDLE handle = NTOpenFileRelative(nullptr, path, access, shareMode, false, false, false, false, false,
                                           __FILE__, __LINE__);
        if (handle == INVALID_HANDLE_VALUE) {
            return nullptr;
        }
        // From here the returned object closes the handle.
        return std::make_unique<NTCatalogFile>(handle);
    }

    bool Exists(const WString& path) override {
        // Asks for attributes only and shares read, write and delete, so the probe conflicts as
        // little as possible with other opens of the item.
        HANDLE handle = NTOpenFileRelative(nullptr, path, FILE_READ_ATTRIBUTES,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, false, false, false,
                                           false, false, __FILE__, __LINE__);
        if (handle == INVALID_HANDLE_VALUE) {
            return false;
        }
        NTCloseHandle(&handle, __FILE__, __LINE__);
        return true;
    }
};

}  // namespace

std::unique_ptr<CatalogFileSystem> MakeNTCatalogFileSystem() { return std::make_unique<NTCatalogFileSystem>(); }

CatalogFileSystem& NTCatalogFileSystemInstance() {
    // Initialising a local static is thread-safe, and as the object is never deleted, code running
    // during static destruction can still use it.
    static NTCatalogFileSystem* sInstance = new NTCatalogFileSystem;  // lives until the process ends
    return *sInstance;
}

bool NTHandleFileSink::Write(const void* data, DWORD size, DWORD* bytesWritten) {
    *bytesWritten = 0;
    return ::WriteFile(mHandle, data, size, bytesWritten) != FALSE;
}
