// afp_volume: one AFP volume. So far it holds what the catalog needs: the
// root folder (opened when the volume comes on line and kept open; every
// open by file index starts from it), the ID/index map, the node table,
// the counter that hands out AFP IDs, and the operations that turn an AFP
// address (a directory ID and a name, or a bare ID) into an open handle and
// create files and folders for the AFP create commands.
//
// AFP IDs: 1 is the parent of the root, 2 the root, every other ID comes
// from the counter (starting above 1024, raised to the map's highest ID on
// line) and is remembered in the ID/index map. IDs of 2 or less, negative
// ones and -1 are never handed out for an item.
//
// Every handle the volume gives is checked to lie beneath its root: an ID
// or a name that resolves elsewhere (a hard link, a folder moved out of
// the volume) yields the invalid handle.
//
// Threads: the ID counter is atomic and the ID map has its own lock; no
// volume-wide lock is taken here. Log lines begin with "(VOL%08X)".
#pragma once

#include "Common/catalog/id_index_map.h"
#include "Common/catalog/node_table.h"
#include "Service/catalog/catalog_volume.h"
#include "Service/host/services/afp_result_codes.h"

#include <atomic>
#include <memory>

// The first ID the counter hands out is one above this.
constexpr LONG kInitialHighestID = 1024;

// Opens `name` relative to `parent` with the primary access and, when that
// fails for a reason other than the item's absence (file or path not
// found, delete pending) and a secondary access is given, once more with
// it. The last error is left for the caller.
HANDLE OpenFileRelativeWithTwoAccessModes(HANDLE parent, const WString& name, ACCESS_MASK primaryAccess,
                                          ACCESS_MASK secondaryAccess);

class afp_volume final : public catalog_volume {
public:
    afp_volume(const WString& name, const WString& path, USHORT volumeID);
    // Takes the volume off line.
    ~afp_volume() override;
    afp_volume(const afp_volume&) = delete;
    afp_volume& operator=(const afp_volume&) = delete;

    // Opens and registers the root, loads the ID/index map, records the
    // root's index, sizes the node table. A Windows error, 0 on success.
    DWORD GoOnline();
    // Deletes the node table (entries still held are freed by their last
    // holder), then the ID/index map (which flushes), and closes the root.
    void GoOffline();
    bool IsOnline() const { return mOnline; }

    // ---- catalog_volume ----
    DWORD GetLogIdentity() const override { return mLogIdentity; }
    const WString& GetVolumeName() const override { return mName; }
    USHORT GetVolumeID() const override { return mVolumeID; }
    const WString& GetRootPath() const override { return mRootPath; }
    UINT64 GetRootIndex() const override { return mRootIndex.load(); }
    void SetRootIndex(UINT64 index) override;
    // Paths here carry no drive letter; the file layer's path calls ignore it.
    char16_t GetDriveLetter() const override { return u'\0'; }
    HANDLE GetReadOnlyFileHandle(UINT64 index, ACCESS_MASK primaryAccess, ACCESS_MASK secondaryAccess,
                                 const char* file, int line) override;
    HANDLE GetReadOnlyFileHandle(LONG parentID, const WString& name, ACCESS_MASK primaryAccess, WString* fullPath,
                                 bool tryAlternateNames, ACCESS_MASK secondaryAccess, const char* file,
                                 int line) override;
    UINT64 GetIndexFromID(LONG id) override;
    LONG GetIDFromIndex(UINT64 index, bool create) override;
    bool IsSafeToEnterCriticalSection() const override;
    DWORD GetMaxNodeTableSize() const override;
    void CountCacheHit() override { mCacheHits.fetch_add(1, std::memory_order_relaxed); }
    void CountCacheLookup() override { mCacheLookups.fetch_add(1, std::memory_order_relaxed); }

    // ---- handles ----
    // True when the item lies beneath the root; `fullPath`, when given,
    // must be empty and receives the item's path.
    bool IsHandleWithinVolume(HANDLE handle, WString* fullPath);
    // Replaces an open handle by a fresh one (FILE_READ_ATTRIBUTES) opened
    // by its full path. False (the handle then invalid) on failure.
    bool ReopenHandleByFullPath(HANDLE& handle);
    HANDLE GetRootHandle() const override { return mRootHandle; }

    // ---- creation (results through `result`, left at 0 on success) ----
    void CreateFileOnDisk(const CatalogUser* user, HANDLE parent, const WString& name, bool hardCreate,
                          AFPResult* result);
    // The new folder's ID, 0 on failure.
    LONG CreateDirectoryOnDisk(const CatalogUser* user, HANDLE parent, const WString& name, AFPResult* result);

    // ---- maintenance ----
    // Deletes the ID/index map's stream at the root (a Windows error).
    DWORD DeleteIDIndexStream();
    // Marks cached listings of the folder at `relativePath` (the root when
    // empty) out of date; false when the folder was not found.
    bool MarkEnumerationsDirtyForPath(const WString& relativePath);

    // ---- catalog nodes ----
    void GetCatNodeEntry(LONG id, const WString& name, CatNodeEntryRef& holder);
    void GetCatNodeByParentAndName(LONG parentID, const WString& name, CatNodeEntryRef& holder, const char* file,
                                   int line);
    node_table* GetNodeTable() const { return mNodeTable.get(); }
    id_index_map* GetIDIndexMap() const { return mIDIndexMap.get(); }

    // ---- settings and statistics ----
    // The volume's own node-table budget in bytes (0: a share of
    // MaxNodeTableSize).
    void SetCustomNodeTableSize(DWORD bytes);
    LONG GetHighestID() const { return mHighestID.load(); }
    UINT64 GetCacheHits() const { return mCacheHits.load(); }
    UINT64 GetCacheLookups() const { return mCacheLookups.load(); }
    bool IsShuttingDown() const { return mShuttingDown.load(); }

private:
    class MapView;
    HANDLE OpenRoot(ACCESS_MASK primaryAccess, ACCESS_MASK secondaryAccess);
    HANDLE OpenByParentAndName(LONG parentID, const WString& name, ACCESS_MASK primaryAccess,
                               bool tryAlternateNames, ACCESS_MASK secondaryAccess);
    LONG NewID(UINT64 index);

    WString mName;
    WString mSecondName;  // the decomposed spelling of the name
    WString mConfiguredPath;
    WString mRootPath;
    USHORT mVolumeID;
    DWORD mLogIdentity;
    HANDLE mRootHandle = INVALID_HANDLE_VALUE;
    std::atomic<UINT64> mRootIndex{0};
    std::atomic<LONG> mHighestID{kInitialHighestID};
    std::atomic<DWORD> mCustomNodeTableSize{0};
    std::atomic<bool> mShuttingDown{false};
    bool mOnline = false;
    bool mSharesBudget = false;
    std::unique_ptr<MapView> mMapView;
    std::unique_ptr<id_index_map> mIDIndexMap;
    std::unique_ptr<node_table> mNodeTable;
    std::atomic<UINT64> mCacheHits{0};
    std::atomic<UINT64> mCacheLookups{0};
};

// The number of on-line volumes that share MaxNodeTableSize.
LONG GetVolumesSharingNodeTableBudget();
