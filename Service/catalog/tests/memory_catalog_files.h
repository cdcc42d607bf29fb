// An in-memory CatalogFileSystem for tests and fuzzing: items by path, each
// with its bytes and the failures it should produce.
#pragma once

#include "Service/catalog/catalog_file_access.h"

#include <map>
#include <string>
#include <vector>

class MemoryCatalogFileSystem final : public CatalogFileSystem {
public:
    struct Item {
        std::string mBytes;
        DWORD mOpenError = 0;        // every open fails with this
        bool mDenyDelete = false;    // opens asking DELETE fail with ERROR_ACCESS_DENIED
        DWORD mReadError = 0;        // every read fails with this
    };

    Item& Add(const WString& path, std::string bytes) {
        Item& item = mItems[path];
        item.mBytes = std::move(bytes);
        return item;
    }
    bool Has(const WString& path) const { return mItems.count(path) != 0; }

    std::unique_ptr<CatalogFile> OpenFile(const WString& path, DWORD access, DWORD shareMode) override;
    bool Exists(const WString& path) override { return Has(path); }

    // Every open asked: path, access, share mode.
    struct Open {
        WString mPath;
        DWORD mAccess;
        DWORD mShareMode;
    };
    std::vector<Open> mOpens;

private:
    friend class MemoryCatalogFile;
    std::map<WString, Item> mItems;
};

// A destination stream that collects what is written, and can fail.
class MemoryCatalogSink final : public CatalogFileSink {
public:
    bool Write(const void* data, DWORD size, DWORD* bytesWritten) override;

    std::string mData;
    DWORD mFailAtWrite = 0;      // the Nth write (from 1) fails; 0 never
    DWORD mShortAtWrite = 0;     // the Nth write writes one byte less
    DWORD mWrites = 0;
};
