// What a catalog node entry and the node table ask of the volume they
// belong to. The volume object (Service/volumes/afp_volume.h) implements
// it; the catalog sees its volume only through this view, so that the
// entries, the table and the volume can each be built and tested in their
// own library.
//
// Handles are the NT file layer's: INVALID_HANDLE_VALUE means none, with
// the Windows error in the thread's last-error slot.
#pragma once

#include "Service/catalog/catalog_services.h"
#include "Service/foundation/services/afp_result_codes.h"
#include "platform/nt_file.h"
#include "platform/text.h"

class CatNodeEntryRef;

// The AFP IDs with a fixed meaning: the parent of a volume's root, and the
// root folder itself.
constexpr LONG kAFPID_ParentOfRoot = 1;
constexpr LONG kAFPID_Root = 2;
// "No ID": never handed out, never looked up.
constexpr LONG kAFPID_None = -1;
// "No file index".
constexpr UINT64 kFileIndex_None = ~0ULL;

class catalog_volume {
public:
    virtual ~catalog_volume() = default;

    // ---- identity, for messages ----
    // The value printed as "(VOL%08X)".
    virtual DWORD GetLogIdentity() const = 0;
    virtual const WString& GetVolumeName() const = 0;
    // The 16-bit AFP volume ID.
    virtual USHORT GetVolumeID() const = 0;

    // ---- the root ----
    // The root folder's full path as the file layer reports paths.
    virtual const WString& GetRootPath() const = 0;
    virtual UINT64 GetRootIndex() const = 0;
    // Records the root's file index under ID 2 (repairing the ID map).
    virtual void SetRootIndex(UINT64 index) = 0;
    // The root folder, open while the volume is on line.
    virtual HANDLE GetRootHandle() const = 0;
    // The drive letter the file layer's path calls take (unused here).
    virtual char16_t GetDriveLetter() const = 0;

    // ---- handles ----
    // Opens the item with this file index beneath the root, with the
    // secondary access when the primary is refused for a reason other
    // than the item's absence.
    virtual HANDLE GetReadOnlyFileHandle(UINT64 index, ACCESS_MASK primaryAccess, ACCESS_MASK secondaryAccess,
                                         const char* file, int line) = 0;
    // Opens `name` in the folder with `parentID` (the item with that ID
    // when `name` is empty). `fullPath`, when given, receives the item's
    // full path. `tryAlternateNames`: also try the decomposed spelling and
    // the ohm sign for omega. Items outside the root are refused.
    virtual HANDLE GetReadOnlyFileHandle(LONG parentID, const WString& name, ACCESS_MASK primaryAccess,
                                         WString* fullPath, bool tryAlternateNames, ACCESS_MASK secondaryAccess,
                                         const char* file, int line) = 0;

    // The same for `name` in `folder`, a folder of this volume the caller
    // holds open (one open for a run of its items).
    virtual HANDLE GetReadOnlyFileHandleInFolder(HANDLE folder, const WString& name, ACCESS_MASK primaryAccess,
                                                 WString* fullPath, bool tryAlternateNames,
                                                 ACCESS_MASK secondaryAccess, const char* file, int line) = 0;

    // ---- IDs ----
    // kFileIndex_None when the ID is unknown.
    virtual UINT64 GetIndexFromID(LONG id) = 0;
    // The ID of a file index; with `create`, a new one for an index not
    // seen before. kAFPID_None when there is none (or none could be made).
    virtual LONG GetIDFromIndex(UINT64 index, bool create) = 0;

    // ---- the node table ----
    // False on a thread that holds the node table's lock: such a thread
    // must not wait for a catalog node's access.
    virtual bool IsSafeToEnterCriticalSection() const = 0;
    // The node table's budget in bytes.
    virtual DWORD GetMaxNodeTableSize() const = 0;
    // The counters "Cache Hit Rate" (a component found in the cache) and
    // "Cache Hit Rate Base" (every component resolved).
    virtual void CountCacheHit() = 0;
    virtual void CountCacheLookup() = 0;

    // ---- what node operations ask of the volume ----
    // Resolves a directory ID and a name (the ID itself when the name is
    // empty) to a catalog node held in `holder` (empty when none).
    virtual void GetCatNodeEntryFromVolume(LONG id, const WString& name, CatNodeEntryRef& holder) = 0;
    // Clients may not change anything on the volume.
    virtual bool IsReadOnly() const = 0;
    // Open forks of a file across all sessions (fork type: 0 both, 1 data,
    // 2 resource).
    virtual LONG GetForkCount(UINT64 fileIndex, int forkType) = 0;
    // The size of a fork as written through open forks, not yet forced to
    // disk; false when the volume keeps none for it.
    virtual bool GetCachedForkSize(UINT64 fileIndex, bool resourceFork, UINT64* size) = 0;
    // Marks the catalog node with this ID dirty (when it is cached).
    virtual void SetEntryDirtyByID(LONG id, LONG state) = 0;
    // Counts a fork opened or closed on a file.
    virtual void IncrementForkCount(UINT64 fileIndex, bool resourceFork) = 0;
    virtual void DecrementForkCount(UINT64 fileIndex, bool resourceFork) = 0;
    // The size cache of forks being written (see GetCachedForkSize): a
    // length set through a fork, and a length only ever raised by the
    // writes that pass the end (two writes may finish in either order).
    virtual void SetCachedForkSize(UINT64 fileIndex, bool resourceFork, UINT64 size) = 0;
    virtual void GrowCachedForkSize(UINT64 fileIndex, bool resourceFork, UINT64 size) = 0;
    // Whether the file is known to be `size` long or longer on disk: a read
    // that found it so (or made a kept growth real) noted it, and neither a
    // set length nor a write past the end has changed the size since. A
    // read then need not ask the file system again.
    virtual bool IsCachedForkSizeOnDisk(UINT64 fileIndex, bool resourceFork, UINT64 size) = 0;
    virtual void NoteCachedForkSizeOnDisk(UINT64 fileIndex, bool resourceFork, UINT64 size) = 0;
    virtual void RemoveCachedForkSizes(UINT64 fileIndex) = 0;
    // Bytes read and written through forks (performance counters).
    virtual void CountBytesRead(UINT64 bytes) = 0;
    virtual void CountBytesWritten(UINT64 bytes) = 0;

    // ---- creating items ----
    // Creates a file (replacing one with `hardCreate`) or a folder in the
    // open folder `parent`, for `user` (its new item inherits the folder's
    // entries). Results through `result`, left at 0 on success;
    // CreateDirectoryOnDisk gives the new folder's ID, 0 on failure.
    virtual void CreateFileOnDisk(const CatalogUser* user, HANDLE parent, const WString& name, bool hardCreate,
                                  AFPResult* result) = 0;
    virtual LONG CreateDirectoryOnDisk(const CatalogUser* user, HANDLE parent, const WString& name,
                                       AFPResult* result) = 0;

    // ---- the network trash ----
    // A client closed its trash can usage map holding locks: the trash
    // folder of the client whose lock started at `lockOffset` may have
    // been left behind. `trashFolderID` is the network trash folder.
    virtual void CheckForAbandonedTrash(LONG /*trashFolderID*/, DWORD /*lockOffset*/) {}

    // ---- listings ----
    // Whether a file of a folder listing is shown to a client of this site
    // (DFS link files point clients to their nearest target). A volume
    // without DFS links keeps every item.
    virtual bool KeepThisLink(const WString& /*folderPath*/, const WString& /*name*/, DWORD /*clientSiteIndex*/) {
        return true;
    }
};
