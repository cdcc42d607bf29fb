// Plain files by their UTF-8 path for the catalog readers' tests: share
// modes are not enforced and a file marked for deletion is removed when
// closed.
#include "Service/catalog/tests/plain_catalog_files.h"

#include "Service/catalog/tests/deletable_catalog_file.h"
#include "platform/last_error.h"
#include "platform/win_errors.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

namespace {

// Lets the catalog's readers run on ordinary files through std::FILE and std::filesystem.
// PlainFileSystem turns the UTF-16 path into UTF-8, opens the file for reading and hands out a
// PlainFile that owns it until destruction. Failed opens, reads and size queries set the last
// error before they return null or false.
class PlainFile final : public DeletableCatalogFile {
public:
    PlainFile(std::FILE* file, std::string path, bool deleteAllowed)
        : DeletableCatalogFile(deleteAllowed), mFile(file), mPath(std::move(path)) {}

    ~PlainFile() override {
        // Closed before it is removed, since some platforms refuse to delete an open file. A
        // destructor cannot report, so a failed removal is dropped.
        std::fclose(mFile);
        if (DeleteOnClose()) {
            std::error_code ignored;
            std::filesystem::remove(mPath, ignored);
        }
    }

    bool ReadAt(UINT64 offset, void* buffer, DWORD size, DWORD* bytesRead) override {
        *bytesRead = 0;
        if (offset > static_cast<UINT64>(INT64_MAX)) {
            SetLastError(ERROR_NEGATIVE_SEEK);
            return false;
        }
        if (std::fseek(mFile, static_cast<long>(offset), SEEK_SET) != 0) {
            SetLastErrorFromErrno(errno);
            return false;
        }
        const std::size_t got = std::fread(buffer, 1, size, mFile);
        // Fewer bytes at the end of the file are a success, so a read at the end gives true and 0
        // bytes; only the stream's error flag makes a failure.
        if (got < size && std::ferror(mFile)) {
            // Saved before another call can change errno; EIO stands in when it is 0, so a failure
            // never reports success.
            const int error = errno;
            std::clearerr(mFile);
            SetLastErrorFromErrno(error != 0 ? error : EIO);
            return false;
        }
        std::clearerr(mFile);
        *bytesRead = static_cast<DWORD>(got);
        return true;
    }

    bool GetSize(UINT64* size) override {
        std::error_code error;
        const auto bytes = std::filesystem::file_size(mPath, error);
        if (error) {
            SetLastErrorFromErrno(error.value());
            return false;
        }
        *size = bytes;
        return true;
    }

private:
    std::FILE* mFile;
    std::string mPath;
};

class PlainFileSystem final : public CatalogFileSystem {
public:
    std::unique_ptr<CatalogFile> OpenFile(const WString& path, DWORD access, DWORD /*shareMode*/) override {
        const std::string narrow = Utf16ToUtf8(path);
        std::error_code error;
        // On Linux fopen can open a folder for reading, so folders are turned away first.
        if (std::filesystem::is_directory(narrow, error)) {
            SetLastError(ERROR_ACCESS_DENIED);
            return nullptr;
        }
        std::FILE* file = std::fopen(narrow.c_str(), "rb");
        if (file == nullptr) {
            SetLastErrorFromErrno(errno);
            return nullptr;
        }
        return std::make_unique<PlainFile>(file, narrow, (access & kFileAccess_Delete) != 0);
    }

    bool Exists(const WString& path) override {
        std::error_code error;
        return std::filesystem::exists(Utf16ToUtf8(path), error);
    }
};

}  // namespace

std::unique_ptr<CatalogFileSystem> MakePlainCatalogFileSystem() { return std::make_unique<PlainFileSystem>(); }
