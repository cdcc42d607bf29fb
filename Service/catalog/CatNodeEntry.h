// CatNodeEntry: the in-memory image of one file or folder of an AFP volume,
// known to Mac clients by its 32-bit AFP ID and to the file system by its
// 64-bit file index. It caches what AFP replies need (names, dates,
// attributes, Finder info, fork sizes, owner, group, rights, a folder's
// offspring count, five users' rights) and refreshes that cache from disk.
// It never keeps a handle open: each operation opens the item and closes it.
//
// Life: the node table (Service/catalog/tables/node_table.h) builds entries, hands
// them out with a reference and deletes them once their count is 0. An
// entry whose initialisation failed is never handed out. The count counts
// holders only; Release never deletes, except for an entry the table
// disowned at its destruction (it is then freed by its last Release).
//
// Access: many readers or one modifier. A modifier keeps new readers out
// and waits for those inside to leave; a thread that holds modify access
// may also take read access (and modify access again) on the same entry.
// No thread waits for an entry's access while holding the node table's
// lock (asserted through the volume). Modify access that cannot be had
// (the entry was destroyed) is reported to the caller.
//
// Dirty state only rises (SetDirty), until TakeDirty takes it back to 0.
//
// Shared short locks: one for the folder offspring words, one for the
// dirty states, one for the rights caches; each is held for a few
// instructions and never across file I/O.
//
// Log lines go to the CatNodeEntry category and begin with "(VOL%08X)".
#pragma once

#include "Service/catalog/catalog_services.h"
#include "Service/catalog/catalog_volume.h"
#include "Service/foundation/services/afp_result_codes.h"
#include "platform/sync.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

class AppleDouble;
class StEntriesFromListing;
struct LISTED_FILE_INFORMATION;
class catalog_session;
namespace bytes {
class Writer;
}

// AFP parameter bitmap bits (file / folder meaning where they differ).
constexpr WORD kFPAttributeBit = 0x0001;
constexpr WORD kFPParentDirIDBit = 0x0002;
constexpr WORD kFPCreateDateBit = 0x0004;
constexpr WORD kFPModDateBit = 0x0008;
constexpr WORD kFPBackupDateBit = 0x0010;
constexpr WORD kFPFinderInfoBit = 0x0020;
constexpr WORD kFPLongNameBit = 0x0040;
constexpr WORD kFPShortNameBit = 0x0080;
constexpr WORD kFPNodeIDBit = 0x0100;
constexpr WORD kFPDataForkLenBit = 0x0200;      // folder: offspring count
constexpr WORD kFPRsrcForkLenBit = 0x0400;      // folder: owner ID
constexpr WORD kFPExtDataForkLenBit = 0x0800;   // folder: group ID
constexpr WORD kFPLaunchLimitBit = 0x1000;      // folder: access rights
constexpr WORD kFPUTF8NameBit = 0x2000;         // AFP 2: ProDOS info
constexpr WORD kFPExtRsrcForkLenBit = 0x4000;   // files only
constexpr WORD kFPUnixPrivsBit = 0x8000;
constexpr WORD kFPOffspringCountBit = kFPDataForkLenBit;
constexpr WORD kFPOwnerIDBit = kFPRsrcForkLenBit;
constexpr WORD kFPGroupIDBit = kFPExtDataForkLenBit;
constexpr WORD kFPAccessRightsBit = kFPLaunchLimitBit;
constexpr WORD kFPProDOSInfoBit = kFPUTF8NameBit;

// What a parameter block is packed for: a file (its item), one of its open
// forks, or a folder.
enum eParamsMode : int {
    eParamsMode_File = 0,
    eParamsMode_Fork = 1,
    eParamsMode_Directory = 2,
};

// Kinds of set-parameters requests.
enum eSetParamsKind : int {
    kFileParams = 0,
    kDirParams = 2,
    kFileOrDirParams = 3,
};

// The AFP attribute bit that sets (rather than clears) the named bits.
constexpr WORD kAFPAttribute_SetClear = 0x8000;

// Dirty states, lowest first.
enum eCatNodeDirty : LONG {
    kNotDirty = 0,
    kFolderBumpModificationTimeNotification = 1,
    kFolderBumpModificationTime = 2,
    kFolderOffspringNameChangeNotification = 3,
    kFolderOffspringNameChange = 4,
    kFolderOffspringDeletedFileOrFolderNotification = 5,
    kFolderOffspringDeletedFileOrDirectory = 6,
    kFolderOffspringCreatedFileOrDirectoryNotification = 7,
    kFolderOffspringCreatedFile = 8,
    kFolderOffspringCreatedDirectory = 9,
    kFolderOffspringMovedInFolderOrFile = 10,
    kFolderOffspringCopiedFile = 11,
    kEntryNeedsFullRefresh = 12,
    kEntryNeedsFullRefreshPlusFinderInfo = 13,
    kEntryNeedsRemoval = 14,
};
const char* GetCatNodeEntryDirtyStateAsString(LONG state);

// AFP attribute bits.
constexpr WORD kAFPAttribute_Invisible = 0x0001;
constexpr WORD kAFPAttribute_System = 0x0004;
constexpr WORD kAFPAttribute_DAlreadyOpen = 0x0008;
constexpr WORD kAFPAttribute_RAlreadyOpen = 0x0010;
constexpr WORD kAFPAttribute_WriteInhibit = 0x0020;
constexpr WORD kAFPAttribute_RenameInhibit = 0x0080;
constexpr WORD kAFPAttribute_DeleteInhibit = 0x0100;
constexpr WORD kAFPAttribute_Inhibits = 0x01A0;

// The invisible flag of the (big-endian) Finder flags word at byte 8.
constexpr WORD kFinderFlag_Invisible = 0x4000;
constexpr std::size_t kFinderFlagsOffset = 8;

// Folder offspring word.
constexpr DWORD OFFSPRING_COUNT_MASK = 0x1FFFFFFF;
constexpr DWORD OFFSPRING_COUNT_FAILED_TO_UPDATE = 0x20000000;
constexpr DWORD OFFSPRING_COUNT_UPDATING = 0x40000000;
constexpr DWORD OFFSPRING_COUNT_STALE = 0x80000000;

constexpr DWORD kREFCOUNT_OVERWRITE = 0xDEADBEAD;
constexpr DWORD kBACKUP_TIME_OVERWRITE = 0xDEADBEEF;
constexpr DWORD kBackupTimeNever = 0x80000000;
constexpr std::size_t kMaxShortNameLength = 31;
constexpr std::size_t kRightsCacheSlots = 5;

// A name in AFP 2 form: a length byte and up to 31 Mac Roman bytes.
using MacPString = BYTE[32];

class CatNodeEntry {
public:
    // Opens `name` in the folder `parentID` (the item with ID `parentID`
    // when `name` is empty) and fills the entry in; IsInitialized() tells
    // whether that worked.
    CatNodeEntry(LONG parentID, const WString& name, catalog_volume* volume);
    ~CatNodeEntry();
    CatNodeEntry(const CatNodeEntry&) = delete;
    CatNodeEntry& operator=(const CatNodeEntry&) = delete;

    // Fills the entry in from an open handle (closed in every case). True
    // when the entry is usable.
    bool Initialize(catalog_volume* volume, HANDLE handle, LONG parentID, const WString& name);
    bool IsInitialized() const { return mInitialized; }

    // ---- identity ----
    LONG GetID() const { return mID; }
    LONG GetParentID(const char* file = __builtin_FILE(), int line = __builtin_LINE()) const;
    UINT64 GetFileIndex() const { return mFileIndex; }
    bool IsDirectory() const { return mIsDirectory; }
    catalog_volume* GetVolume() const { return mVolume; }
    const WString& GetLongName() const { return mLongName; }
    const WString& GetShortName() const { return mShortName; }
    const WString& GetFullPathText() const { return mFullPath; }
    // True when `name` is the long name, ignoring case and normalisation.
    bool NodeNameMatches(const WString* name) const;
    bool NodeNameMatches(const WString& name) const { return NodeNameMatches(&name); }

    // ---- reference count and access ----
    LONG AddRef();
    LONG Release();
    LONG GetRefCount() const;
    void EnterReadAccess();
    void LeaveReadAccess();
    // False (no access) only for an entry that was destroyed.
    bool EnterModifyAccess();
    void LeaveModifyAccess();
    // Never waits: false when anyone reads or modifies the entry.
    bool TryToEnterModifyAccess();
    bool HasModifyAccess() const;
    DWORD GetReaderCount() const;

    // ---- dirty state ----
    void SetDirty(LONG state, const char* file, int line);
    bool IsDirty() const;
    LONG TakeDirty();
    LONG GetDirty() const;

    // ---- refresh ----
    void RefreshFromDisk(HANDLE handle, catalog_volume* volume);
    void FullRefresh(bool withFinderInfo);
    void RefreshModificationTime();
    void SyncFinderInfoFromDisk(catalog_volume* volume, HANDLE handle);

    // ---- handles and paths ----
    HANDLE CreateFileHandle(ACCESS_MASK access);
    // The item's current full path; empty when it cannot be opened.
    WString BuildPathToSelf();
    void GetFullPath(WString& out);
    void CopyLongName(WString& out) const { out = mLongName; }
    void GetEnumerationName(WString& out) const;

    // ---- names for replies ----
    // The AFP UTF-8 name: hint 0 (4 bytes), big-endian length, the bytes.
    // Returns the position after it, or null when `end` leaves no room.
    BYTE* GetUTF8Name(BYTE* out, const BYTE* end) const;
    // Mac Roman Pascal strings of at most 31 bytes; each returns the
    // position after the string.
    BYTE* GetLongMacName(BYTE* out) const;
    BYTE* GetShortMacName(BYTE* out) const;

    // ---- folder offspring count and rights cache ----
    DWORD GetOffspringCount(HANDLE handle);
    void SetOffspringCountDirty();
    // True on a hit. `rights` / `grantedAccess` in: -1 for "not asked";
    // out: the cached values (-1 when not known).
    bool GetAccessRights(DWORD userID, DWORD* rights, DWORD* grantedAccess);
    void StoreAccessRights(DWORD rights, DWORD grantedAccess, DWORD userID);
    void ClearAccessRightsCache();
    bool GetAccessRightsByHandle(HANDLE handle, const CatalogUser& user, DWORD* rights);
    // The same from the item's descriptor read elsewhere (a listing's).
    // With `listing`, the scope's answer for the same descriptor is given
    // again.
    bool GetAccessRightsFromDescriptor(const std::vector<BYTE>& descriptor, const CatalogUser& user, DWORD* rights,
                                       StEntriesFromListing* listing = nullptr);
    bool GetAccessRightsForUser(const CatalogUser& user, DWORD* rights, HANDLE handle);

    // ---- the AFP info stream (afp_info) ----
    // Reads the Finder info and, when asked, the backup time and ProDOS
    // info of the item's AFP info record. `attributesFresh`: the entry's
    // attributes were just read from the item (a refresh), so the record's
    // invisible flag follows them without asking the item again.
    bool ReadAFPInfo(catalog_volume* volume, HANDLE item, BYTE finderInfo[32], DWORD* backupTime = nullptr,
                     BYTE* proDOSInfo = nullptr, bool attributesFresh = false);
    bool SetAFPInfo(catalog_volume* volume, HANDLE item, DWORD backupTime, const BYTE finderInfo[32],
                    const BYTE proDOSInfo[6]);
    HANDLE CreateStream(HANDLE item, const WString& streamName, DWORD* error);
    DWORD MigrateFinderInfo(AppleDouble& reader, HANDLE item);
    DWORD MigrateResourceFork(AppleDouble& reader, DWORD entryID, HANDLE item, UINT64* size);
    bool MigrateDotUnderscoreFile(HANDLE item, catalog_volume* volume, bool migrateResourceFork,
                                  bool migrateFinderInfo, bool restoreTimes, const UINT64 times[4]);

    // ---- AFP parameters (CatNodeEntryParams.cpp) ----
    // One FPEnumerate entry body: the header byte (0x80 folder, 0 file),
    // a pad byte for header forms 1 and 2, then the parameters of the
    // folder's or the file's bitmap. `accessRights` is used for the
    // folder's rights word when mUseCallerAccessRights is set.
    void GetParams(const catalog_session* session, bytes::Writer& out, WORD fileBitmap, WORD dirBitmap,
                   DWORD accessRights, int headerForm);
    // The parameter block alone, fields in bitmap order and the names
    // after them, their offsets counted from the block's first byte.
    // `forkSize`, in fork mode, is the open fork's own length. With
    // `launchLimit` a file's bit 0x1000 is the AFP 3 launch limit (0xFFFF);
    // without it that bit packs nothing.
    void PackParams(const catalog_session* session, bytes::Writer& out, WORD bitmap, DWORD accessRights,
                    eParamsMode mode, const UINT64* forkSize, bool launchLimit);
    WORD GetAttributesForReply();
    void GetFinderInfoForReply(BYTE out[32]);
    UINT64 GetForkSize(bool resourceFork);
    UINT64 GetDataForkSize() { return GetForkSize(false); }
    UINT64 GetResourceForkSize() { return GetForkSize(true); }
    // The asking user's rights word (0 when it cannot be had).
    DWORD GetAccessRightsForSession(const catalog_session* session, HANDLE handle);
    // Owner ID, group ID, UNIX mode with type bits, user rights: 16 bytes.
    void GetUnixPrivs(const catalog_session* session, bytes::Writer& out, DWORD userRights, HANDLE item);

    // ---- setting parameters (CatNodeEntrySetParams.cpp) ----
    // Applies a set-parameters request: the bitmap's values are read from
    // `request` in bitmap order. The user's right to each change is checked
    // on `item` before anything is written as the service. An AFP result.
    AFPResult SetParams(catalog_volume* volume, HANDLE item, const BYTE* request, std::size_t requestLength,
                        WORD bitmap, const catalog_session* session, eSetParamsKind kind);
    bool SetModificationDate(DWORD afpDate);
    // On a handle opened for attributes: Invisible and System, and with a
    // lock request the inhibit bits (read-only file, locked folder).
    AFPResult SetFileAttributeParams(HANDLE self, WORD attributes, bool lockRequest);
    AFPResult SetFileTimesParams(HANDLE self, DWORD createDate, DWORD modDate);

    // ---- cached values ----
    DWORD mCreateDate = 0;
    DWORD mModDate = 0;
    DWORD mBackupTime = kBackupTimeNever;
    BYTE mProDOSInfo[6] = {};
    BYTE mFinderInfo[32] = {};
    UINT64 mDataForkSize = 0;
    UINT64 mResourceForkSize = 0;
    DWORD mOwnerID = 0;
    DWORD mGroupID = 0;
    DWORD mAccessRights = 0;
    DWORD mUnixPermissions = 0;
    WORD mAttributes = 0;
    bool mIsSymbolicLink = false;
    bool mUseCallerAccessRights = false;
    DWORD mBusyDotUnderscoreCount = 0;
    // Set when a refresh found the item's AFP info stream missing and no
    // "._" companion to fill it from: the Finder info read that follows
    // neither opens the stream nor looks for the companion again.
    bool mCompanionLookedFor = false;
    // Whether the item's folder holds a "._" companion, answered while the
    // entry is built together with the folder's index (one look at the
    // item's entry for both); used by that build's refresh only.
    bool mCompanionAnswered = false;
    bool mCompanionThere = false;

    // ---- the node table's fields ----
    WString mParentIDAndName;  // the key the table filed the entry under
    CatNodeEntry* mNext = nullptr;
    CatNodeEntry* mPrev = nullptr;
    // Set (under the table's lock) when the entry leaves the table; read
    // by holders without it.
    std::atomic<bool> mMarkedForDeletion{false};
    // Set by the node table when it is destroyed while the entry is still
    // held: the last Release then frees it.
    void Disown();
    // A folder's offspring word as it is (tests and integrity checks).
    DWORD GetOffspringWord() const;

    // The identity printed as "(VOL%08X)", kept so that an entry outliving
    // its volume never reads it.
    DWORD LogVol() const { return mLogVolume; }

private:
    void SetShortHexFooName();
    // Builds a file entry from a read of its folder's entry (see
    // StEntriesFromListing); false, with the entry untouched, when that
    // does not settle it and the item is to be opened instead.
    bool InitializeFromListing(catalog_volume* volume, LONG parentID, const WString& name,
                               StEntriesFromListing& listing);
    // The same for a file named in a folder the file layer keeps open and
    // proven inside the volume, read through that folder (no listing).
    bool InitializeInKeptFolder(catalog_volume* volume, LONG parentID, const WString& name);
    // The same for a file made by its ID, read where it was last found.
    bool InitializeByIDInKeptFolder(catalog_volume* volume, LONG id);
    // What both finish with: the companion check through the kept folder
    // `folderIndex` (or its answer `holdsCompanion`, when the read gave it),
    // the ID, and the entry filled in.
    bool FinishInKeptFolder(catalog_volume* volume, UINT64 folderIndex, LONG parentID, WString fullPath,
                            const WString& longName, const LISTED_FILE_INFORMATION& info,
                            const std::vector<BYTE>& descriptor, const BOOLEAN* holdsCompanion = nullptr);
    // What both fill in from the read: `fullPath` and `longName` the file's,
    // `infoLookedFor` what the companion check left (see CompanionSettled),
    // `listing` (may be null) keeps the last security answers.
    void FillFromListedFile(catalog_volume* volume, LONG parentID, WString fullPath, const WString& longName,
                            const LISTED_FILE_INFORMATION& info, const std::vector<BYTE>& descriptor,
                            bool infoLookedFor, StEntriesFromListing* listing);
    // The AFP info record (its first kAFPInfoSize bytes) read through a
    // stream handle of the item (filled
    // from a "._" companion when the item has none and migration is on).
    bool ReadAFPInfoThroughStream(catalog_volume* volume, HANDLE item, BYTE* record, DWORD* bytesRead);
    // The AFP ID of the item just opened (mFileIndex read) for `parentID`
    // and `name`, given one when it has none yet.
    LONG IDOfOpenedItem(catalog_volume* volume, LONG parentID, const WString& name) const;
    LONG ComputeParentID(LONG parentID, const WString& name, HANDLE handle);
    HANDLE OpenSymbolicLink(catalog_volume* volume, HANDLE folder, LONG parentID, const WString& name);
    HANDLE OpenItem(catalog_volume* volume, HANDLE folder, LONG parentID, const WString& name, ACCESS_MASK access);
    UINT64 ParentIndexFromDisk(HANDLE handle);
    // Before a refresh that may look for a "._" companion: the folder's
    // index, with the companion question answered for that refresh.
    UINT64 ContainingFolderIndexAndCompanion(HANDLE handle);
    void ApplyAttributes(DWORD attributes);
    void SetFinderInvisible(bool invisible);

    bool mInitialized = false;
    bool mIsDirectory = false;
    LONG mDirty = kNotDirty;  // guarded by the dirty-state lock
    UINT64 mFileIndex = 0;
    LONG mID = kAFPID_None;
    LONG mParentID = 0;
    catalog_volume* mVolume;
    DWORD mLogVolume = 0;
    WString mLongName;
    WString mShortName;
    WString mFullPath;

    // Rights cache, guarded by the rights-cache lock.
    struct RightsSlot {
        DWORD mUserID;
        DWORD mRights;
        DWORD mGrantedAccess;
    };
    RightsSlot mRightsCache[kRightsCacheSlots] = {};
    WORD mNextRightsSlot = 0;
    std::atomic<DWORD> mAccessRightsExpirationInterval{0};

    // Folder offspring, guarded by the offspring-count lock.
    DWORD mOffspring = 0;
    Event* mOffspringCompletion = nullptr;
    std::int16_t mOffspringContention = 0;

    // The holders, plus kDisownedBit once the table has let the entry go
    // at its destruction: whoever takes the count to exactly that bit (the
    // last Release, or Disown of an unheld entry) frees the entry, and
    // decides so from the atomic's own result.
    static constexpr LONG kDisownedBit = 0x20000000;
    std::atomic<LONG> mRefCount{0};

    // Reader/writer access.
    mutable std::mutex mAccessMutex;
    std::condition_variable mAccessChanged;
    DWORD mReaders = 0;        // guarded by mAccessMutex
    DWORD mModifier = 0;       // thread holding modify access; guarded by mAccessMutex
    DWORD mModifyDepth = 0;    // guarded by mAccessMutex
    bool mDestroyed = false;   // guarded by mAccessMutex
};

// Within this scope, an entry the thread makes reads the session's rights
// on its item through the handle it opened to make it, where the session
// asks for them next (each entry of a listing's reply): no second open of
// the item by its ID. Scopes nest; a null session asks for nothing.
class StRightsWithNewEntries {
public:
    explicit StRightsWithNewEntries(const catalog_session* session);
    ~StRightsWithNewEntries();
    StRightsWithNewEntries(const StRightsWithNewEntries&) = delete;
    StRightsWithNewEntries& operator=(const StRightsWithNewEntries&) = delete;

    // The session of the innermost scope on this thread, or null.
    static const catalog_session* Current();

private:
    const catalog_session* mPrevious;
};

// Within this scope, a file entry the thread makes in the folder
// `folderID` of `volume` is built from what reading the folder's entry for
// it gives, without opening the file, wherever the file layer settles it
// that way (platform/nt_listed_file.h); every other entry is built by
// opening its item. The folder is opened for the first such entry and
// closed with the scope. Scopes nest; the innermost answers.
class StEntriesFromListing {
public:
    StEntriesFromListing(catalog_volume* volume, LONG folderID, UINT64 folderIndex);
    // The same, on a thread that helps another list the folder: `folder`
    // (the folder opened by this thread, closed with the scope) at
    // `folderPath`.
    StEntriesFromListing(catalog_volume* volume, LONG folderID, UINT64 folderIndex, HANDLE folder,
                         WString folderPath);
    ~StEntriesFromListing();
    StEntriesFromListing(const StEntriesFromListing&) = delete;
    StEntriesFromListing& operator=(const StEntriesFromListing&) = delete;

    // The innermost scope of this thread when it lists `folderID` of
    // `volume`, or null.
    static StEntriesFromListing* Current(const catalog_volume* volume, LONG folderID);
    // The folder's handle and full path; false when the folder cannot be
    // opened (asked once).
    bool Folder(HANDLE* handle, const WString** path);

    // What the security services answer for a file's descriptor: owner,
    // group and rights word, and the rights of user `userID`. The files of
    // one folder mostly share one descriptor, so the answers for the last
    // one asked are given again for the same bytes; false when the
    // services failed (nothing kept).
    bool ItemSecurityOf(const std::vector<BYTE>& descriptor, CatalogItemSecurity* security);
    bool UserRightsOf(const std::vector<BYTE>& descriptor, DWORD accessRights, const CatalogUser& user,
                      DWORD* rights);

    // Whether the folder holds the "._" companion of the file `onDiskName`,
    // as QueryFolderHoldsPrefixedEntry answers; TRUE when that cannot be
    // told.
    BOOLEAN HoldsCompanion(HANDLE folder, const WString& onDiskName);

    // Entries of the folder this thread began to make within the scope:
    // the first says the listing is cold.
    void NoteEntryMade() { ++mEntriesMade; }
    DWORD EntriesMade() const { return mEntriesMade; }

private:
    catalog_volume* mVolume;
    LONG mFolderID;
    UINT64 mFolderIndex;
    HANDLE mFolder = INVALID_HANDLE_VALUE;
    WString mFolderPath;
    bool mOpened = false;
    StEntriesFromListing* mOuter;
    DWORD mEntriesMade = 0;
    // The last answers, with the descriptor (and rights word and user)
    // they were given for.
    std::vector<BYTE> mSecurityDescriptor;
    bool mSecurityKnown = false;
    CatalogItemSecurity mSecurity;
    std::vector<BYTE> mRightsDescriptor;
    bool mRightsKnown = false;
    DWORD mRightsAccessRights = 0;
    const CatalogUser* mRightsUser = nullptr;
    DWORD mRightsUserID = 0;
    DWORD mRights = 0;
};

// Holds one entry with one reference and read access. Releasing it leaves
// read access, then drops the reference.
class CatNodeEntryRef {
public:
    CatNodeEntryRef() = default;
    ~CatNodeEntryRef() { Release(); }
    CatNodeEntryRef(const CatNodeEntryRef&) = delete;
    CatNodeEntryRef& operator=(const CatNodeEntryRef&) = delete;
    // Takes the other holder's entry over (the source becomes empty).
    CatNodeEntryRef(CatNodeEntryRef&& other) noexcept : mEntry(other.mEntry) { other.mEntry = nullptr; }
    CatNodeEntryRef& operator=(CatNodeEntryRef&& other) noexcept;

    // Holds `entry`, on which the caller already holds a reference: takes
    // read access on it (after releasing what was held).
    void Set(CatNodeEntry* entry);
    // Holds `entry` whose reference and read access the caller passes in.
    void Adopt(CatNodeEntry* entry);
    // Gives the entry, its reference and read access up to the caller.
    CatNodeEntry* Detach();
    void Release();

    CatNodeEntry* Get() const { return mEntry; }
    CatNodeEntry* operator->() const { return mEntry; }
    explicit operator bool() const { return mEntry != nullptr; }

private:
    CatNodeEntry* mEntry = nullptr;
};
void ReleaseCatNodeEntryRef(CatNodeEntryRef& holder);

// For an entry on which the caller holds read access: trades it for modify
// access for the scope (with a reference of its own), and back.
class StUpgradeToModifyAccess {
public:
    explicit StUpgradeToModifyAccess(CatNodeEntry* entry);
    ~StUpgradeToModifyAccess();
    StUpgradeToModifyAccess(const StUpgradeToModifyAccess&) = delete;
    StUpgradeToModifyAccess& operator=(const StUpgradeToModifyAccess&) = delete;
    // False when modify access could not be had.
    bool Acquired() const { return mAcquired; }

private:
    CatNodeEntry* mEntry;
    bool mAcquired;
};

// The catalog's integrity report: reads the value NodeTableCrash of the
// service's identity key; when it is set, logs the anomaly and ends the
// process at once (through the crash-dump writer when it is installed).
// Otherwise nothing happens.
void ReportNodeTableCrash(const void* location, const char* file, int line);

// Open an item's ":AFP_AfpInfo" stream for reading / for writing (created
// when absent). With ServerRevertsToSystemForAFPInfo off, reads use
// FILE_GENERIC_READ and full sharing with backup intent whatever is asked;
// with it on, the open is made as the session's user first and, failing
// that, as the service. INVALID_HANDLE_VALUE with the last error.
HANDLE OpenAFPInfoStream(HANDLE item, ACCESS_MASK access, DWORD share);
HANDLE OpenAFPInfoStreamForWrite(HANDLE item, ACCESS_MASK access, DWORD share);

// The three short locks shared by every entry.
std::mutex& OffspringCountLockForEntries();  // the offspring words
std::mutex& RightsCacheLockForEntries();     // the rights caches

// The debug settings NodeTableIntegrity and NodeTableIntegrityLogging.
bool IsNodeTableIntegrityOn();
bool IsNodeTableIntegrityLoggingOn();
