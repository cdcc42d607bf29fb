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

#include "Service/catalog/tables/fork_index_map.h"
#include "Service/catalog/tables/id_index_map.h"
#include "Service/catalog/tables/node_table.h"
#include "Service/catalog/catalog_volume.h"
#include "Service/foundation/services/afp_result_codes.h"
#include "Service/volumes/FilenamePolicy.h"
#include "Service/volumes/VolumeRegistryData.h"
#include "Service/volumes/notification_tracker.h"
#include "Service/volumes/tm_supported_volume.h"
#include "Service/volumes/volume_changes.h"
#include "platform/token.h"
#include "Service/volumes/volume_timers.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// The first ID the counter hands out is one above this.
constexpr LONG kInitialHighestID = 1024;

// Opens `name` relative to `parent` with the primary access and, when that
// fails for a reason other than the item's absence (file or path not
// found, delete pending) and a secondary access is given, once more with
// it. The last error is left for the caller.
HANDLE OpenFileRelativeWithTwoAccessModes(HANDLE parent, const WString& name, ACCESS_MASK primaryAccess,
                                          ACCESS_MASK secondaryAccess);

class catalog_session;
struct VolumeEdit;
class SearchIndexMgr;
class StCNode;
struct AFP_ACL;
struct CatSearchCriteria;
namespace bytes {
class Writer;
}

// The access masks node operations open their nodes with.
constexpr ACCESS_MASK kNodeAccess_Attributes = SYNCHRONIZE | FILE_READ_ATTRIBUTES;        // 0x100080
constexpr ACCESS_MASK kNodeAccess_Delete = SYNCHRONIZE | DELETE;                          // 0x110000
constexpr ACCESS_MASK kNodeAccess_ReadEA = SYNCHRONIZE | FILE_READ_EA;                    // 0x100008
constexpr ACCESS_MASK kNodeAccess_WriteEA = SYNCHRONIZE | FILE_WRITE_EA;                  // 0x100010
constexpr ACCESS_MASK kNodeAccess_SetEA =
    SYNCHRONIZE | FILE_WRITE_EA | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES;  // 0x100190
// FPSetFileDirParms may not name the parent ID, the node ID or the fork
// lengths (bits 1, 8, 9, 10, 11).
constexpr WORD kSetFileDirParamsForbiddenBits = 0x0F02;
// FPGetFileDirParms slower than this is logged.
constexpr UINT64 kGetFileDirParamsSlowMs = 20;
class afp_session;

// Volume states as the administrator's list shows them; the first rule
// that holds decides (GetStatus).
enum eVolumeStatus : DWORD {
    eVolumeStatus_Initializing = 0,
    eVolumeStatus_Online = 1,
    eVolumeStatus_Offline = 2,
    eVolumeStatus_DisabledForConflict = 3,
    eVolumeStatus_Suspended = 4,
    eVolumeStatus_ShuttingDown = 5,
    eVolumeStatus_DFSRootsUp = 6,
    eVolumeStatus_DFSRootDown = 7,
};

// What a shut-down thread does with its volume.
enum eVolumeShutdownAction : LONG {
    eShutdownAction_Remove = 0,
    eShutdownAction_Suspend = 1,
    eShutdownAction_Restart = 2,
};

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
    HANDLE GetReadOnlyFileHandleInFolder(HANDLE folder, const WString& name, ACCESS_MASK primaryAccess,
                                         WString* fullPath, bool tryAlternateNames, ACCESS_MASK secondaryAccess,
                                         const char* file, int line) override;
    UINT64 GetIndexFromID(LONG id) override;
    LONG GetIDFromIndex(UINT64 index, bool create) override;
    bool IsSafeToEnterCriticalSection() const override;
    DWORD GetMaxNodeTableSize() const override;
    void CountCacheHit() override { mCacheHits.fetch_add(1, std::memory_order_relaxed); }
    void CountCacheLookup() override { mCacheLookups.fetch_add(1, std::memory_order_relaxed); }
    void GetCatNodeEntryFromVolume(LONG id, const WString& name, CatNodeEntryRef& holder) override {
        GetCatNodeEntry(id, name, holder);
    }
    bool IsReadOnly() const override { return mReadOnly.load(); }
    LONG GetForkCount(UINT64 fileIndex, int forkType) override {
        return mForkIndexMap->GetForkCount(fileIndex, forkType);
    }
    bool GetCachedForkSize(UINT64 fileIndex, bool resourceFork, UINT64* size) override;
    void SetEntryDirtyByID(LONG id, LONG state) override;

    // ---- forks ----
    fork_index_map* GetForkIndexMap() const { return mForkIndexMap.get(); }
    void IncrementForkCount(UINT64 fileIndex, bool resourceFork) override {
        mForkIndexMap->IncrementForkCount(fileIndex, resourceFork);
    }
    void DecrementForkCount(UINT64 fileIndex, bool resourceFork) override {
        mForkIndexMap->DecrementForkCount(fileIndex, resourceFork);
    }
    // The size a fork has grown to through writes that have not been
    // forced to disk yet; dropped when the last writer closes.
    void SetCachedForkSize(UINT64 fileIndex, bool resourceFork, UINT64 size) override;
    void GrowCachedForkSize(UINT64 fileIndex, bool resourceFork, UINT64 size) override;
    bool IsCachedForkSizeOnDisk(UINT64 fileIndex, bool resourceFork, UINT64 size) override;
    void NoteCachedForkSizeOnDisk(UINT64 fileIndex, bool resourceFork, UINT64 size) override;
    void RemoveCachedForkSizes(UINT64 fileIndex) override;
    void CountBytesRead(UINT64 bytes) override { mBytesRead.fetch_add(bytes, std::memory_order_relaxed); }
    void CountBytesWritten(UINT64 bytes) override { mBytesWritten.fetch_add(bytes, std::memory_order_relaxed); }
    UINT64 GetBytesRead() const { return mBytesRead.load(); }
    UINT64 GetBytesWritten() const { return mBytesWritten.load(); }
    void SetReadOnly(bool readOnly) { mReadOnly.store(readOnly); }

    // ---- handles ----
    // True when the item lies beneath the root; `fullPath`, when given,
    // must be empty and receives the item's path. `justOpened`: the handle
    // was opened a moment ago, so the path an open by ID found the item
    // under serves.
    bool IsHandleWithinVolume(HANDLE handle, WString* fullPath, bool justOpened = false);
    // Replaces an open handle by a fresh one (FILE_READ_ATTRIBUTES) opened
    // by its full path. False (the handle then invalid) on failure.
    bool ReopenHandleByFullPath(HANDLE& handle);
    HANDLE GetRootHandle() const override { return mRootHandle; }

    // ---- creation (results through `result`, left at 0 on success) ----
    void CreateFileOnDisk(const CatalogUser* user, HANDLE parent, const WString& name, bool hardCreate,
                          AFPResult* result) override;
    // The new folder's ID, 0 on failure.
    LONG CreateDirectoryOnDisk(const CatalogUser* user, HANDLE parent, const WString& name,
                               AFPResult* result) override;

    // ---- node operations behind the AFP commands ----
    // Each opens the addressed node (directory ID and name; an empty name
    // addresses the ID itself) with full sharing and an access mask chosen
    // for its command, and returns an AFP result (0 success). Replies are
    // appended to `out`; an operation that fails appends nothing.
    //
    // The get and set operations fall back to opening the node as the
    // service when the user may not open it (the StCNode method then
    // checks the user's rights itself); a failed switch of identity fails
    // the command. Set operations mark the parent's entry dirty.
    // (afp_volume_params.cpp)
    AFPResult GetFileDirParams(const catalog_session* session, LONG id, const WString& name, bytes::Writer& out,
                               WORD fileBitmap, WORD dirBitmap);
    AFPResult GetFileForkOrDirParams(const catalog_session* session, LONG id, const WString& name, bytes::Writer& out,
                                     WORD bitmap);
    AFPResult GetDirParams(const catalog_session* session, LONG id, const WString& name, bytes::Writer& out,
                           WORD bitmap);
    // The fork's node by its own ID, the block with the open fork's length.
    AFPResult GetForkParams(const catalog_session* session, LONG id, HANDLE forkHandle, bytes::Writer& out,
                            WORD bitmap);
    AFPResult SetFileParams(const catalog_session* session, LONG id, const WString& name, const BYTE* request,
                            std::size_t length, WORD bitmap);
    AFPResult SetDirParams(const catalog_session* session, LONG id, const WString& name, const BYTE* request,
                           std::size_t length, WORD bitmap);
    AFPResult SetFileDirParams(const catalog_session* session, LONG id, const WString& name, const BYTE* request,
                               std::size_t length, WORD bitmap);

    // FPDelete: refused (afpFileBusy) for a file with an open fork in any
    // session, (afpAccessDenied) for a locked item or one in a folder
    // whose DeleteInhibit is set. (afp_volume_delete.cpp)
    AFPResult Delete(const catalog_session* session, LONG id, const WString& name);

    // FPCreateID, FPDeleteID, FPResolveID: every file has its ID already;
    // IDs are never removed on request. (afp_volume_ids.cpp)
    AFPResult CreateID(const catalog_session* session, LONG id, const WString& name, bytes::Writer& out);
    AFPResult DeleteID(const catalog_session* session, LONG fileID);
    AFPResult ResolveID(const catalog_session* session, LONG fileID, WORD bitmap, bytes::Writer& out);

    // FPEnumerate(Ext, Ext2): the two bitmaps, the entry count and the
    // entries from `startIndex` (from 1) of the folder's cached listing.
    // afpObjectNotFound past the last entry. `headerForm`: 0 FPEnumerate,
    // 1 FPEnumerateExt, 2 FPEnumerateExt2. (afp_volume_enumerate.cpp)
    AFPResult Enumerate(const catalog_session* session, LONG id, const WString& name, WORD fileBitmap, WORD dirBitmap,
                        WORD requestedCount, DWORD startIndex, DWORD maxReplySize, int headerForm,
                        bytes::Writer& out);

    // FPCatSearch(Ext): the whole reply (position, bitmaps, count,
    // records) from the criteria's catalog position. The name criteria are
    // lowercased and the wanted Finder info masked here. afpEofError once
    // the search has reached the end (with the records of this call),
    // afpCatalogChanged when the item of the position is gone,
    // afpCallNotSupported when searches without an index are switched off.
    // (afp_volume_catsearch.cpp)
    AFPResult CatSearch(const catalog_session* session, CatSearchCriteria& criteria, bytes::Writer& out);

    // Comments, extended attributes, FPAccess. (afp_volume_node_calls.cpp)
    AFPResult GetComment(const catalog_session* session, LONG id, const WString& name, bytes::Writer& out);
    AFPResult AddComment(const catalog_session* session, LONG id, const WString& name, const BYTE* pascalString,
                         std::size_t length);
    AFPResult RemoveComment(const catalog_session* session, LONG id, const WString& name);
    AFPResult EAGet(const catalog_session* session, LONG id, const WString& name, const WString& attribute,
                    bytes::Writer& out, DWORD replySize, WORD bitmap);
    AFPResult EAList(const catalog_session* session, LONG id, const WString& name, bytes::Writer& out,
                     DWORD replySize, WORD bitmap);
    AFPResult EARemove(const catalog_session* session, LONG id, const WString& name, const WString& attribute);
    AFPResult EASet(const catalog_session* session, LONG id, const WString& name, const WString& attribute,
                    const BYTE* data, std::size_t size);
    // FPSyncDir: the folder's entries (names made, removed, renamed in it)
    // reach the disk; afpObjectNotFound for no such folder,
    // afpObjectTypeErr for a file.
    AFPResult SyncFolder(LONG folderID);
    // Whether the session's user is granted `desired` on the item.
    AFPResult IsPathAccessAllowed(const catalog_session* session, LONG id, const WString& name, ACCESS_MASK desired);
    // FPGetACL / FPSetACL: the item's ACL as the client reads and sends it
    // (entry count, flags, entries); see StCNode::GetACL and SetACL.
    AFPResult GetACL(const catalog_session* session, LONG id, const WString& name, bytes::Writer& out);
    AFPResult SetACL(const catalog_session* session, LONG id, const WString& name, const BYTE* acl,
                     std::size_t length, bool replaceAll);

    // FPExchangeFiles: gives each of two items (full paths) the other's
    // security descriptor; on a failure what was changed is put back. A
    // Windows error. (afp_volume_exchange.cpp)
    DWORD ExchangeSecurity(const WString& sourcePath, const WString& destinationPath);

    // The network trash: empties and deletes "Trash Can #N" in the folder
    // `parentID` (a client closed the usage map holding the lock of can N).
    // True when the folder was found. (afp_volume_trash.cpp)
    bool DeleteAbandonedTrashCan(LONG parentID, DWORD canNumber);
    void CheckForAbandonedTrash(LONG trashFolderID, DWORD lockOffset) override {
        DeleteAbandonedTrashCan(trashFolderID, lockOffset);
    }
    // ---- creating, renaming, moving (afp_volume_create_move.cpp) ----
    // Results through `result` (0 success). Paths are AFP paths (NUL
    // separators) relative to the directory ID; names are in their on-disk
    // form. A name the file name policy refuses is reported to the session
    // (the thread's own when none is given) and, in reject mode, ends the
    // operation with afpParmErr or afpMiscErr.
    void CreateFile(const catalog_session* session, LONG id, const WString& path, bool hardCreate,
                    AFPResult* result);
    // Appends the new folder's ID to `out` on success.
    void CreateDir(const catalog_session* session, bytes::Writer& out, LONG id, const WString& path,
                   AFPResult* result);
    // `nameType`: the AFP name type of the new name (1, 2 Mac Roman; 3 UTF-8).
    void Rename(LONG id, const WString& path, const WString& newName, BYTE nameType, AFPResult* result);
    // An empty new name keeps the item's name.
    void Move(const catalog_session* session, LONG sourceID, const WString& sourcePath, LONG destinationID,
              const WString& destinationPath, const WString& newName, BYTE nameType, AFPResult* result);
    AFPResult ProcessFilenamePolicyFailure(const WString& ruleMessage, const WString& operationText,
                                           const catalog_session* session);
    // Whether the item a move or copy would make already exists (a move
    // onto its own name, in any case, does not count).
    bool IsNameTakenAtDestination(LONG sourceID, const WString& sourcePath, LONG destinationID,
                                  const WString& destinationPath, const WString& newName, bool move);
    // The destination folder of a move or copy, opened for reading its
    // attributes; `folderID` its AFP ID (kAFPID_None when not opened).
    HANDLE OpenDestinationParent(LONG id, const WString& path, LONG* folderID);

    // ---- copying and exchanging (afp_volume_copy_exchange.cpp) ----
    // FPCopyFile, called on the source volume.
    void Copy(const catalog_session* session, LONG sourceID, const WString& sourcePath, afp_volume* destination,
              LONG destinationID, const WString& destinationPath, const WString& newName, AFPResult* result);
    // FPExchangeFiles: the two files trade contents; each name keeps its
    // ID, Finder information, attributes and security. A failure part-way
    // puts both files back under their own names.
    void ExchangeFiles(LONG sourceID, LONG destinationID, const WString& sourcePath, const WString& destinationPath,
                       AFPResult* result);

    // The desktop database: the server keeps none, so these always fail.
    bool AddAPPL() const { return false; }
    bool GetAPPL() const { return false; }
    bool RemoveAPPL() const { return false; }
    bool GetIcon() const { return false; }
    bool GetIconInfo() const { return false; }
    bool AddIcon() const { return false; }
    // FPRemoveAPPL without an APPL node: nothing to remove.
    bool RemoveStaleAPPLEntries() const;

    // ---- maintenance ----
    // Deletes the ID/index map's stream at the root (a Windows error).
    DWORD DeleteIDIndexStream();
    // The same for a volume off line: the root is opened by its configured
    // path (volume_admin.cpp).
    DWORD DeleteMappingStream();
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

    // ---- definition (the fields of its registry record) ----
    // Takes the record's settings; called once, before bring-up.
    void ApplyDefinition(const VolumeRegistryData& record);
    // Tells the file layer the volume's new-item mask (once its root is
    // registered).
    void PassNewItemMask();
    // A record of the volume's current settings (its name, path, password,
    // flags); the Time Machine fields are 0.
    std::unique_ptr<VolumeRegistryData> MakeDefinitionRecord() const;
    // The same with the Time Machine settings: the record a stored volume
    // is written back with.
    std::unique_ptr<VolumeRegistryData> MakeRegistryData() const;
    // The administrator's edit (volume_admin_edit_apply.cpp): the caller
    // holds the volume-list lock.
    void ApplyAdminEdit(const VolumeEdit& edit);
    // The status the administrator's views show: GetStatus (DFS volumes
    // report 6 and 7 once DFS nodes exist).
    DWORD GetAdminStatus() const { return GetStatus(); }
    const WString& GetConfiguredPath() const { return mConfiguredPath; }
    // The name's UTF-8 bytes read as Mac Roman: the root's name for clients
    // that ask by that form from directory ID 1.
    const WString& GetAlternateRootName() const { return mAlternateRootName; }
    WORD GetProperties() const { return mProperties; }
    bool IsGuestAccessAllowed() const { return (mProperties & kVolumeProperty_GuestAccess) != 0 && !mHomeDirVolume; }
    bool HasPassword() const { return mPassword[0] != 0; }
    // True without a password; else `given` (up to its first 0, at most 8
    // bytes) must be the password and nothing may follow it.
    bool CheckPassword(const std::string& given) const;
    DWORD GetMaxUses() const { return mMaxUses; }
    bool IsStored() const { return mStored; }
    bool IsHomeDirVolume() const { return mHomeDirVolume; }
    bool UsesSearchIndexing() const { return mUseSearchIndexing; }
    const WString& GetSearchIndexPath() const { return mSearchIndexPath; }
    bool ResetsPermissionsOnMove() const { return mResetPermissionsOnMove; }
    DWORD GetNewItemMask() const { return mNewItemMask; }
    bool EnforcesFilenamePolicy() const { return mEnforceFilenamePolicy; }
    bool UsesSpotlightSearch() const { return mUseSpotlightSearch; }
    bool EnablesACLs() const { return mEnableACLs; }
    const WString& GetDFSPath() const { return mDFSPath; }
    // ---- administration (volume_admin.cpp, volume_admin_dfs.cpp) ----
    // A new DFS path list; the caller holds the volume-list lock (readers
    // of the list copy it under that lock).
    void ApplyDFSPath(const WString& list) { mDFSPath = list; }
    // Ends the administrator's work on a volume held busy with
    // BeginShutdown (no shut-down thread was started).
    void EndAdministrativeWork();
    bool IsTimeMachineVolume() const { return mTimeMachine->IsTimeMachine(); }
    bool UsesTimeMachineQuota() const { return mTimeMachine->UsesQuota(); }
    LONG GetTimeMachineQuotaGB() const { return mTimeMachine->GetQuotaGB(); }
    TMSupportedVolume& GetTimeMachine() const { return *mTimeMachine; }
    // ---- Time Machine (volume_services_hooks.cpp) ----
    // The backup folder (a sparse bundle at the top of the volume) that
    // holds the item at `forkPath`; false without one.
    bool GetBackupFolderFromPath(const WString& forkPath, WString* folder) const;
    // The user backs up into `folder`: measured and recorded for the quota.
    void UpdateTMSupportedVolumeMap(const WString& user, const WString& folder);
    FilenamePolicy& GetFilenamePolicy() { return *mFilenamePolicy; }

    // ---- sessions (afp_volume_sessions.cpp) ----
    // The volume for a client's FPOpenVol: `name` is the requested name as
    // sent (UTF-8 when `utf8Names`, else Mac Roman), `password` its bytes.
    // Null with afpParmErr (no such volume, off line), afpAccessDenied (a
    // wrong password) or afpCantMountMoreSrvre (the session limit).
    static afp_volume* OpenVolumeByName(const afp_session* session, const std::string& name, bool utf8Names,
                                        const std::string& password, AFPResult* result);
    // Registers a session (once) within the session limit; waits up to 10 s
    // for an initialisation in progress.
    afp_volume* OpenForSession(const afp_session* session, AFPResult* result);
    void Close(const afp_session* session);
    std::size_t GetOpenSessionCount() const;
    std::vector<const afp_session*> GetOpenSessions() const;

    // ---- bring-up and shut-down (volume_lifecycle.cpp) ----
    // A new node table, cleared states, and the initialisation thread.
    void StartInitialization();
    // Opens and checks the root, starts change monitoring, goes on line.
    // False (with the last error, a log line and one event) when it cannot.
    bool Initialize();
    // Stops change monitoring and takes the volume off line; each step
    // skips what is already closed.
    void TakeOffline();
    // Starts the shut-down thread for `action`; the caller has marked the
    // volume busy with BeginShutdown under the list lock.
    bool BeginShutdown();
    void StartShutdownThread(eVolumeShutdownAction action);
    // Waits for the initialisation and shut-down threads, each at most
    // `milliseconds`; false when one was still running.
    bool WaitForLifecycleThreads(DWORD milliseconds);
    DWORD GetStatus() const;
    WString GetLastErrorText() const;
    bool IsInitFinished() const { return mInitFinished.load(); }
    bool IsSuspended() const { return mSuspended.load(); }
    bool IsStopping() const { return mStopping.load(); }
    // Asks the volume's threads to stop (service stop): a bring-up in
    // progress ends off line.
    void MarkStopping() { mStopping.store(true); }
    bool IsDisabledForConflict() const { return mDisabledForSFM.load(); }
    void SetDisabledForConflict(bool disabled) { mDisabledForSFM.store(disabled); }
    // Change monitoring while on line (null otherwise).
    VolumeChangeMonitor* GetChangeMonitor() const {
        std::lock_guard<std::mutex> lock(mLifecycleLock);
        return mChangeMonitor.get();
    }
    // Raised by every applied change record; the sessions' attention timer
    // compares it with the count each saw last.
    DWORD GetChangeCount() const { return mChangeCount.load(); }
    void IncrementChangeCount() { mChangeCount.fetch_add(1); }
    // The volume's modification date moves to now (written later).
    void TouchVolumeModTime();
    DWORD GetPendingModTime() const { return mPendingModTime.load(); }

    // ---- the volume list's view, parameters and the on-line switch
    //      (volume_parameters.cpp, volume_online.cpp) ----
    // The name as a Pascal string: 2 Mac Roman, 3 UTF-8 (cut to 255 bytes
    // on a character boundary). False, writing nothing, for another type.
    bool GetName(DWORD nameType, bytes::Writer& out) const;
    // The FPGetVolParms attribute word for a session (null: not AFP 3).
    WORD GetVolumeAttributes(const catalog_session* session) const;
    // Fixed directory IDs.
    static WORD GetSignature() { return 2; }
    // The root folder's creation and last-write times as AFP time; local
    // AFP time unless `utc`. 0 while the volume is off line.
    DWORD GetCreationDate(bool utc) const;
    DWORD GetModificationDate(bool utc) const;
    // The backup date FPSetVolParms gave the volume, kept with the root
    // folder's Mac metadata; "never" (0x80000000) until one is given.
    DWORD GetBackupDate();
    // Free and total bytes of the root's file system; a Time Machine
    // volume with its quota on gives a named user the smaller of the free
    // bytes and what is left of the user's quota, and the smaller of the
    // total and the quota.
    // Always true (a failure is logged and leaves both 0).
    bool GetAvailableSpace(UINT64* freeBytes, UINT64* totalBytes, const WString* userName) const;
    // Bytes per allocation unit of the root's file system, 1024 when it
    // cannot be read.
    DWORD GetAllocationBlockSize() const;
    // Whether the session's user has search, read or write access to the
    // root (HideInaccessibleVolumes).
    bool UserCanAccessRoot(const catalog_session* session) const;
    // Goes on or off line: the budget count, counters 108/109 and every
    // on-line volume's node table re-sized. Nothing when already so.
    void SetOnline(bool online);
    // Reads "<name>_NodeTableSize" (MB) from the Volumes key.
    void LoadCustomNodeTableSize();
    DWORD GetCustomNodeTableSize() const { return mCustomNodeTableSize.load(); }
    // For the pruning thread: the volume's map held against GoOffline.
    std::unique_lock<std::mutex> LockIDIndexMapForPruning() { return std::unique_lock<std::mutex>(mMapLifetimeLock); }
    std::atomic<bool> mPrunedThisRound{false};  // the pruning thread's mark, under the list lock

    // ---- timers and notifications (volume_timers.cpp, notification_tracker.cpp) ----
    // The root's entry (ID 2); false, with a log line, when there is none.
    bool GetRootEntry(CatNodeEntryRef& holder);
    // Writes a pending modification date (TouchVolumeModTime) to the root
    // folder when 5 s have passed since the last write.
    void FlushVolumeModTime();
    // The permission monitor: a check is due at once.
    void StartPermissionMonitor();
    // Marks the root for a full refresh when the monitor interval has
    // passed; the milliseconds until the next check (at most 60000), 0
    // once the volume is stopping or has no node table.
    DWORD CheckRootPermissions();
    // Bytes of one change read: "<name>_NotificationBuffer" (KB) of the
    // Volumes key when set and not 0, else NotificationBuffer.
    DWORD GetNotificationBufferSize() const;
    NotificationTracker& GetNotificationTracker() { return *mNotificationTracker; }

    // ---- the catalog-search index (volume_search_index.cpp) ----
    // Creates and starts the volume's index manager (once the volume is on
    // line); a failure is remembered (state 4) and logged.
    bool StartSearchIndexManager();
    // Shuts the manager down (deleting the index file when `deleteFile`).
    bool StopSearchIndexManager(bool deleteFile = false);
    // Whether the index is built and answering.
    bool IsSearchIndexUsable() const;
    // For the administrator: 0 no index, 1 ready, 2 being built, 3 being
    // rebuilt, 4 failed to start.
    BYTE GetSearchIndexState() const;
    // Starts a rebuild; `result` (when given) receives what it came to
    // (eReindexResult; 3 without a manager).
    bool RequestSearchIndexRebuild(BYTE* result);
    // A catalog search by name answered from the index; false when the
    // volume has none (it walks its folders then).
    bool SearchByIndex(const catalog_session* session, const CatSearchCriteria& criteria, bytes::Writer& out,
                       AFPResult* result);
    std::shared_ptr<SearchIndexMgr> GetSearchIndexMgr() const;

    // ---- services that hang off a volume (volume_services_hooks.cpp) ----
    // The root lies on an optical disc: no trash, no change monitoring.
    bool IsCDROM() const { return mIsCDROM.load(); }
    bool IsSearchIndexFailed() const { return mSearchIndexFailed.load(); }
    // The configured index path, else the default (the global setting).
    WString GetSearchIndexPathOrDefault() const;
    static WString GetDefaultSearchIndexPath();
    // The volume's Spotlight flag or the server-wide one.
    bool IsSpotlightEnabled() const;
    void CheckSpotlightBackend() const;
    // Time Machine start-up at bring-up (marker, Bonjour, quota tables) and
    // DFS (a later subsystem).
    void StartTimeMachineSupport();
    void StartDFS() const;
    // Writes the root's backup date into its AFP info (FPSetVolParms);
    // false, with a log line, when it cannot.
    bool SetBackupDate(DWORD backupDate);

    // ---- network trash, temporary items, icons (network_trash.cpp) ----
    // Opens or makes the hidden trash folder at the root and keeps it open
    // while on line; false (the last error set) when it cannot be had.
    bool OpenNetworkTrashFolder();
    bool HasNetworkTrashFolder() const;
    // Empties and removes the trash folder, closing the kept handle.
    void DeleteNetworkTrashFolder();
    // Removes "Temporary Items" and ".TemporaryItems" with their contents.
    void DeleteTemporaryItems();
    // Copies an icon file to the root (OS 9: "Icon\r", else
    // ".VolumeIcon.icns") and hides it. 0, or a Windows error (2: no
    // source), the old icon's attributes then restored.
    // The source is opened as `reader` when given (the administrator).
    DWORD SetVolumeIcon(const WString& sourcePath, bool os9, const TokenRef& reader = nullptr);
    // Sets the custom-icon bit of the root's Finder flags; false when the
    // write failed ("Failed to set volume custom icon bit. " is appended
    // to `message`).
    bool SetCustomIconFlag(WString* message);
    bool HasCustomIcon() const { return mHasCustomIcon.load(); }

private:
    // Deletes the ID/index map's stream at `root` and closes it; an invalid
    // `root` (a failed open) answers the open's error.
    static DWORD DeleteMappingStreamAt(HANDLE root);
    void CreateItem(const catalog_session* session, LONG id, const WString& path, bool isFile, bool hardCreate,
                    bytes::Writer* out, AFPResult* result);
    // True when the reset form went through and what lies below the item
    // is to be reset too.
    bool RestoreACLAfterMove(HANDLE item, HANDLE newParent, bool isDirectory, bool reset, AFP_ACL* acl);
    void SetLastErrorText(const WString& text);
    void InitThread();
    void ShutdownVolumeThread();
    // Returns once no session has the volume open (a removal's last step).
    void WaitForSessionsToClose();
    void StopChangeMonitoring();
    void StopVolumeTimers();
    // Warns (and writes an event when EventLogNoFC is on) when the
    // service's account lacks full control of the root.
    void CheckServiceFullControl() const;
    // Waits (bounded) for the volume's threads and takes it off line.
    void EndLifecycle();

    class MapView;
    HANDLE OpenRoot(ACCESS_MASK primaryAccess, ACCESS_MASK secondaryAccess);
    // A handle just opened for `name` in the folder `parentID` (kAFPID_None:
    // an open folder's): kept (its full path given) when it lies inside the
    // volume, else closed (false, ERROR_FILE_NOT_FOUND).
    bool KeepIfWithinVolume(HANDLE* handle, LONG parentID, const WString& name, WString* fullPath, const char* file,
                            int line);
    // Opens `name` in the open folder `parent`, with the alternate
    // spellings when asked.
    HANDLE OpenNameInFolder(HANDLE parent, const WString& name, ACCESS_MASK primaryAccess, bool tryAlternateNames,
                            ACCESS_MASK secondaryAccess);
    // One open of one spelling of a name with one access mask.
    using NameOpen = std::function<HANDLE(const WString& spelling, ACCESS_MASK access)>;
    // `name` opened through `open` with the secondary mode and the alternate
    // spellings as OpenNameInFolder tries them.
    HANDLE OpenNameWith(const NameOpen& open, const WString& name, ACCESS_MASK primaryAccess, bool tryAlternateNames,
                        ACCESS_MASK secondaryAccess);
    // As OpenNameInFolder in the folder with file index `folderIndex`,
    // without a handle on it, when the file layer's proofs about the
    // folder answer for the caller (*answered); otherwise nothing is opened.
    HANDLE OpenNameInKeptFolder(UINT64 folderIndex, const WString& name, ACCESS_MASK primaryAccess,
                                bool tryAlternateNames, ACCESS_MASK secondaryAccess, bool* answered);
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
    std::atomic<bool> mReadOnly{false};
    std::unique_ptr<fork_index_map> mForkIndexMap;
    std::mutex mForkSizeLock;
    struct CachedForkSize {
        UINT64 mSize = 0;
        UINT64 mOnDisk = 0;  // how long the file is known to be on disk (0: not known)
    };
    std::map<std::pair<UINT64, bool>, CachedForkSize> mCachedForkSizes;  // guarded by mForkSizeLock
    // mCachedForkSizes.size(), set under mForkSizeLock: a reply that packs
    // a size looks here first, without the lock, and the map is nearly
    // always empty (only forks being written have a size kept).
    std::atomic<std::size_t> mCachedForkSizeCount{0};
    std::atomic<bool> mOnline{false};  // read by other threads (status, opens)
    bool mSharesBudget = false;
    std::unique_ptr<MapView> mMapView;
    std::unique_ptr<id_index_map> mIDIndexMap;
    std::unique_ptr<node_table> mNodeTable;
    std::atomic<UINT64> mCacheHits{0};
    std::atomic<UINT64> mCacheLookups{0};
    std::atomic<UINT64> mBytesRead{0};
    std::atomic<UINT64> mBytesWritten{0};

    // ---- definition ----
    WString mAlternateRootName;
    WORD mProperties = 0;
    MaskedVolumePassword mPassword{};
    DWORD mMaxUses = 0xFFFFFFFF;
    bool mStored = true;
    bool mHomeDirVolume = false;
    bool mUseSearchIndexing = false;
    WString mSearchIndexPath;
    bool mResetPermissionsOnMove = false;
    DWORD mNewItemMask = 0;  // permission bits new items never get
    bool mEnforceFilenamePolicy = false;
    bool mUseSpotlightSearch = false;
    bool mEnableACLs = false;
    WString mDFSPath;
    // Shared with the measurements it queues on the file thread pool.
    std::shared_ptr<TMSupportedVolume> mTimeMachine =
        std::make_shared<TMSupportedVolume>(false, false, kDefaultTimeMachineQuotaGB);
    std::unique_ptr<FilenamePolicy> mFilenamePolicy;

    // ---- bring-up and shut-down ----
    std::atomic<bool> mStopping{false};
    std::atomic<bool> mInitFinished{false};
    std::atomic<bool> mInitSucceeded{false};
    std::atomic<bool> mSuspended{false};
    std::atomic<bool> mDisabledForSFM{false};
    std::atomic<LONG> mShutdownAction{eShutdownAction_Suspend};
    mutable std::mutex mLifecycleLock;
    std::condition_variable mLifecycleChanged;     // with mLifecycleLock
    bool mShutdownIdle = true;                     // guarded by mLifecycleLock
    bool mInitThreadRunning = false;               // guarded by mLifecycleLock
    WString mLastError;                            // guarded by mLifecycleLock
    std::thread mInitThread;                       // guarded by mLifecycleLock
    std::thread mShutdownThread;                   // guarded by mLifecycleLock
    std::unique_ptr<VolumeChangeMonitor> mChangeMonitor;  // guarded by mLifecycleLock
    std::atomic<DWORD> mChangeCount{0};
    std::atomic<DWORD> mPendingModTime{0};

    // ---- timers and notifications ----
    std::unique_ptr<VolumeTimers> mTimers;  // guarded by mLifecycleLock; while on line
    std::atomic<UINT64> mLastModTimeFlushMs{0};
    std::atomic<UINT64> mLastPermissionCheckMs{0};
    std::unique_ptr<NotificationTracker> mNotificationTracker;
    std::atomic<bool> mSearchIndexFailed{false};
    mutable std::mutex mSearchIndexLock;
    std::shared_ptr<SearchIndexMgr> mSearchIndexMgr;  // guarded by mSearchIndexLock
    std::atomic<bool> mIsCDROM{false};
    HANDLE mNetworkTrashHandle = INVALID_HANDLE_VALUE;  // guarded by mLifecycleLock
    std::atomic<bool> mHasCustomIcon{false};

    // ---- list, parameters, pruning ----
    std::mutex mMapLifetimeLock;  // held by a prune; GoOffline takes it to free the map

    // ---- sessions ----
    mutable std::mutex mOpenSessionsLock;
    std::vector<const afp_session*> mOpenSessions;  // guarded by mOpenSessionsLock
};

// The number of on-line volumes that share MaxNodeTableSize.
LONG GetVolumesSharingNodeTableBudget();
void AddToVolumesSharingNodeTableBudget(LONG delta);
