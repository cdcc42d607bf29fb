// The in-memory file access of tests and fuzz targets.
#include "Service/catalog/tests/memory_catalog_files.h"

#include "Service/catalog/tests/deletable_catalog_file.h"
#include "platform/last_error.h"
#include "platform/win_errors.h"

#include <algorithm>
#include <cstring>

// Serves opens, reads and deletions from the file system's map of items. OpenFile hands out an
// object that keeps just the path and a reference to the file system, so each read or size query
// looks the item up again and sees changes made after the open. The file system must therefore
// outlive its files, and an item must stay in the map while in use, since at() throws for a
// missing path. The sink below is separate and counts its writes to decide which one misbehaves.
class MemoryCatalogFile final : public DeletableCatalogFile {
public:
    MemoryCatalogFile(MemoryCatalogFileSystem& files, WString path, bool deleteAllowed)
        : DeletableCatalogFile(deleteAllowed), mFiles(files), mPath(std::move(path)) {}

    // The base part is still alive here, so the mark can be read; erasing a path already gone does
    // nothing.
    ~MemoryCatalogFile() override {
        if (DeleteOnClose()) {
            mFiles.mItems.erase(mPath);
        }
    }

    bool ReadAt(UINT64 offset, void* buffer, DWORD size, DWORD* bytesRead) override {
        *bytesRead = 0;
        const MemoryCatalogFileSystem::Item& item = mFiles.mItems.at(mPath);
        if (item.mReadError != 0) {
            SetLastError(item.mReadError);
            return false;
        }
        if (offset < item.mBytes.size() && size > 0) {
            // Reading 4 bytes at offset 8 of a 10-byte item gives 2; at or past the end the read
            // succeeds with 0.
            const std::size_t count = std::min<UINT64>(size, item.mBytes.size() - offset);
            std::memcpy(buffer, item.mBytes.data() + offset, count);
            *bytesRead = static_cast<DWORD>(count);
        }
        return true;
    }

    bool GetSize(UINT64* size) override {
        *size = mFiles.mItems.at(mPath).mBytes.size();
        return true;
    }

private:
    MemoryCatalogFileSystem& mFiles;
    WString mPath;
};

std::unique_ptr<CatalogFile> MemoryCatalogFileSystem::OpenFile(const WString& path, DWORD access, DWORD shareMode) {
    // Recorded before any check, so refused opens are listed too.
    mOpens.push_back({path, access, shareMode});
    const auto found = mItems.find(path);
    if (found == mItems.end()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    if (found->second.mOpenError != 0) {
        SetLastError(found->second.mOpenError);
        return nullptr;
    }
    const bool wantsDelete = (access & kFileAccess_Delete) != 0;
    if (wantsDelete && found->second.mDenyDelete) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    // The right asked for at open decides whether MarkForDelete will succeed later.
    return std::make_unique<MemoryCatalogFile>(*this, path, wantsDelete);
}

bool MemoryCatalogSink::Write(const void* data, DWORD size, DWORD* bytesWritten) {
    ++mWrites;
    *bytesWritten = 0;
    // The count is already raised, so the first write is 1; a failed write counts too, and the
    // next one can succeed.
    if (mWrites == mFailAtWrite) {
        SetLastError(ERROR_DISK_FULL);
        return false;
    }
    // A short write still returns true: of 5 bytes, 4 are kept and reported, so only bytesWritten
    // reveals it.
    const DWORD count = (mWrites == mShortAtWrite && size > 0) ? size - 1 : size;
    mData.append(static_cast<const char*>(data), count);
    *bytesWritten = count;
    return true;
}
