// CatNodeEntry: construction, initialisation, destruction, the reference
// count, reader/writer access, dirty states and the name forms. Refresh
// from disk, the offspring count and the rights cache are in
// CatNodeEntryRefresh.cpp; the AFP info stream in CatNodeEntryAfpInfo.cpp.
#include "Service/catalog/CatNodeEntry.h"

#include "Common/ServiceQVNService.h"
#include "Common/debug_out.h"
#include "Common/log_entry_points.h"
#include "Common/unicode_compare.h"
#include "Service/catalog/NTNativeAPI.h"
#include "Service/catalog/catalog_session.h"
#include "Service/foundation/names/mac_names.h"
#include "Service/foundation/base/afp_unicode.h"
#include "platform/last_error.h"
#include "platform/thread.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

namespace {

// The dirty-state lock shared by every entry.
std::mutex& DirtyStateLock() {
    // A function-local static is built on the first call, under the language's own guard against
    // concurrent first calls, so an entry used during static initialisation still finds a
    // constructed mutex.
    static std::mutex sLock;
    return sLock;
}

// Indexed directly by the eCatNodeDirty value, so the strings must stay in the order of that enum
// without gaps: state 4 reads the fifth string. A state added to the enum needs its string here at
// the same position.
const char* const kDirtyStateNames[] = {
    "kNotDirty",
    "kFolderBumpModificationTimeNotification",
    "kFolderBumpModificationTime",
    "kFolderOffspringNameChangeNotification",
    "kFolderOffspringNameChange",
    "kFolderOffspringDeletedFileOrFolderNotification",
    "kFolderOffspringDeletedFileOrDirectory",
    "kFolderOffspringCreatedFileOrDirectoryNotification",
    "kFolderOffspringCreatedFile",
    "kFolderOffspringCreatedDirectory",
    "kFolderOffspringMovedInFolderOrFile",
    "kFolderOffspringCopiedFile",
    "kEntryNeedsFullRefresh",
    "kEntryNeedsFullRefreshPlusFinderInfo",
    "kEntryNeedsRemoval",
};

std::string Narrow(const WString& text) { return Utf16ToUtf8(text); }

bool IsPathSeparator(char16_t c) { return c == u'/' || c == u'\\'; }

// The "#<hex ID>" tag of mangled names.
WString HexTag(LONG id) {
    // The DWORD cast keeps the value to 32 bits, so the text is at most '#' and eight digits: ID
    // 0x1A2B gives "#1a2b" and ID -1 gives "#ffffffff".
    char tag[24];
    const int length = std::snprintf(tag, sizeof tag, "#%lx", static_cast<unsigned long>(static_cast<DWORD>(id)));
    ASSERT_LOG(length > 0 && length < 20);
    return WString(tag, tag + length);
}

}  // namespace

const char* GetCatNodeEntryDirtyStateAsString(LONG state) {
    // The upper bound is the enum's last state. A state added after kEntryNeedsRemoval has to move
    // this bound too, or it is reported as unknown.
    if (state >= kNotDirty && state <= kEntryNeedsRemoval) {
        return kDirtyStateNames[state];
    }
    return "GetCatNodeEntryDirtyStateAsString() unknown dirty state: fix code";
}

bool IsNodeTableIntegrityOn() { return gDebugLogSettings.mNodeTableIntegrity.load(std::memory_order_relaxed) != 0; }

bool IsNodeTableIntegrityLoggingOn() {
    return gDebugLogSettings.mNodeTableIntegrityLogging.load(std::memory_order_relaxed) != 0;
}

// Returns to the caller unless the service exists, the value can be read and it is not 0. Callers
// therefore still have to leave the entry consistent and return a usable result after calling it.
void ReportNodeTableCrash(const void* location, const char* file, int line) {
    DWORD crash = 0;
    if (gServiceQVNService == nullptr || !gServiceQVNService->GetNodeTableCrash(&crash) || crash == 0) {
        return;
    }
    QVLOG(NodeTable, Error,
          "node_table::NodeTableCrash() location 0x%08lX is anomalous, node table integrity is compromised, forcing a "
          "crash... (file '%s', line %d)",
          static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(location)), file, line);
    // The fatal-signal writer, when installed, turns this into a dump.
    std::abort();
}

// ---------------------------------------------------------------------------
// Rights read with new entries

namespace {
// One pointer per thread, so a scope opened on one thread has no effect on entries made by
// another. It is a bare pointer: the session has to outlive the scope that names it.
thread_local const catalog_session* tRightsWithNewEntries = nullptr;
}

// mPrevious is initialised before the body replaces the thread's pointer, which is what lets the
// destructor restore the outer scope. Scopes must end in the reverse order of their start, on the
// thread that began them.
StRightsWithNewEntries::StRightsWithNewEntries(const catalog_session* session) : mPrevious(tRightsWithNewEntries) {
    tRightsWithNewEntries = session;
}

StRightsWithNewEntries::~StRightsWithNewEntries() { tRightsWithNewEntries = mPrevious; }

const catalog_session* StRightsWithNewEntries::Current() { return tRightsWithNewEntries; }

// ---------------------------------------------------------------------------
// Construction and initialisation

CatNodeEntry::CatNodeEntry(LONG parentID, const WString& name, catalog_volume* volume) : mVolume(volume) {
    mLogVolume = volume != nullptr ? volume->GetLogIdentity() : 0;
    if (volume == nullptr) {
        return;
    }
    // A file of the folder being listed is read through the folder, and an
    // item the read does not settle is opened in the listing's folder.
    StEntriesFromListing* listing = StEntriesFromListing::Current(volume, parentID);
    // Counted before the attempt, so entries that end up being opened, or that fail altogether,
    // count as well.
    if (listing != nullptr) {
        listing->NoteEntryMade();
    }
    if (listing != nullptr && InitializeFromListing(volume, parentID, name, *listing)) {
        mInitialized = true;
        return;
    }
    // A file named in a folder the file layer keeps open is read the same
    // way through that folder; so is one made by its ID, through the
    // folder it was last found in.
    if (listing == nullptr && (name.empty() ? InitializeByIDInKeptFolder(volume, parentID)
                                            : InitializeInKeptFolder(volume, parentID, name))) {
        mInitialized = true;
        return;
    }
    HANDLE folder = INVALID_HANDLE_VALUE;
    const WString* folderPath = nullptr;
    // With an empty name, parentID is the item's own ID, so the listing's folder is no place to
    // look for it and the open goes by ID. The reset also discards whatever a failed Folder call
    // left in the handle.
    if (listing != nullptr && (name.empty() || !listing->Folder(&folder, &folderPath))) {
        folder = INVALID_HANDLE_VALUE;
    }
    // The handle is read at once and closed: what its open read serves the
    // first questions about the item. Nothing reads a file's data through
    // it, so it holds none; the open still decides, as it always has,
    // whether the caller may read the file (one he may not is not shown).
    StFreshOpens fresh;
    HANDLE handle;
    {
        StOpensWithoutData withoutData;
        handle = OpenItem(volume, folder, parentID, name, FILE_GENERIC_READ);
    }
    // The retry depends on the last error left by OpenItem, so no call that can change it belongs
    // between the two. Other errors, such as a missing item, are final.
    if (handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED) {
        handle = OpenSymbolicLink(volume, folder, parentID, name);
    }
    if (handle == INVALID_HANDLE_VALUE) {
        QVLOG(CatNodeEntry, Debug, "CatNodeEntry::CatNodeEntry: couldn't open handle\n");
        return;
    }
    // Initialize takes the handle over and closes it, so it must not be used or closed here
    // afterwards.
    mInitialized = Initialize(volume, handle, parentID, name);
}

// `name` in the folder `parentID`, through the folder's handle when the
// caller holds it open (a listing's).
HANDLE CatNodeEntry::OpenItem(catalog_volume* volume, HANDLE folder, LONG parentID, const WString& name,
                              ACCESS_MASK access) {
    // Both branches pass mFullPath for the open to fill in, which spares Initialize from asking
    // the handle for its path.
    if (folder != INVALID_HANDLE_VALUE) {
        return volume->GetReadOnlyFileHandleInFolder(folder, name, access, &mFullPath, true, 0, __FILE__, __LINE__);
    }
    return volume->GetReadOnlyFileHandle(parentID, name, access, &mFullPath, true, 0, __FILE__, __LINE__);
}

// A symbolic link has no data to read: it is opened for its attributes
// alone, and only when it is one (other special files stay out).
HANDLE CatNodeEntry::OpenSymbolicLink(catalog_volume* volume, HANDLE folder, LONG parentID, const WString& name) {
    HANDLE handle = OpenItem(volume, folder, parentID, name, FILE_READ_ATTRIBUTES | SYNCHRONIZE);
    DWORD attributes = 0;
    // Reached when the attributes cannot be read or the item is not a link. The path that OpenItem
    // filled in is cleared with the rejected handle, and the last error is set again because the
    // calls in between may have changed it. The constructor recognises failure by
    // INVALID_HANDLE_VALUE alone, so that is the value the handle must hold on return.
    if (handle != INVALID_HANDLE_VALUE &&
        (!NTGetFileAttributes(handle, &attributes, __FILE__, __LINE__) ||
         (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)) {
        NTCloseHandle(&handle, __FILE__, __LINE__);
        mFullPath.clear();
        SetLastError(ERROR_ACCESS_DENIED);
    }
    return handle;
}

// Works out the identity first (index, path, ID, names, parent) and reads the cached values only
// once that is settled, as each step uses the one before. It does not set mInitialized: the caller
// does so from the result, and the destructor's checks depend on that flag.
bool CatNodeEntry::Initialize(catalog_volume* volume, HANDLE handle, LONG parentID, const WString& name) {
    if (handle == nullptr) {
        ASSERT_LOG(handle != 0);
        return false;
    }
    if (handle == INVALID_HANDLE_VALUE || volume == nullptr) {
        return false;
    }
    mVolume = volume;
    mLogVolume = volume->GetLogIdentity();
    // From here on a failure clears this flag instead of returning, so that control still reaches
    // the NTCloseHandle at the end.
    bool ok = true;
    mFileIndex = NTGetFileID(handle, __FILE__, __LINE__);
    if (mFullPath.empty()) {
        mFullPath = NTNativeAPI::GetNewHandlePath(handle, volume->GetDriveLetter(), __FILE__, __LINE__);
    }
    if (mFileIndex == 0 || mFullPath.empty()) {
        QVLOG(CatNodeEntry, Warn, "(VOL%08lX) CatNodeEntry::Initialize(), couldn't read the file index or path (%u)\n",
              static_cast<unsigned long>(mLogVolume), GetLastError());
        ok = false;
    }
    // The root is recognised by its file index and not by its path. It takes the fixed ID and the
    // volume's name, where other items get a mapped ID and the last part of their path.
    const bool isRoot = ok && mFileIndex == volume->GetRootIndex();
    if (ok && isRoot) {
        mID = kAFPID_Root;
        volume->SetRootIndex(mFileIndex);
        mLongName = volume->GetVolumeName();
    } else if (ok) {
        mID = IDOfOpenedItem(volume, parentID, name);
        // For "/srv/share/notes.txt" the last separator is at 10, and the text from 11 on,
        // "notes.txt", is the long name.
        const std::size_t last = mFullPath.find_last_of(u"\\/");
        if (last == WString::npos) {
            QVLOG(CatNodeEntry, Warn, "CatNodeEntry::Initialize: full path doesn't have a backslash: '%s'\n",
                  Narrow(mFullPath).c_str());
            mLongName = mFullPath;
        } else {
            mLongName = mFullPath.substr(last + 1);
        }
        // An item the volume cannot give an ID is never handed out.
        if (mID <= kAFPID_Root) {
            QVLOG(CatNodeEntry, Error, "(VOL%08lX) CatNodeEntry::Initialize(), no ID for index 0x%llX ('%s')\n",
                  static_cast<unsigned long>(mLogVolume), static_cast<unsigned long long>(mFileIndex),
                  Narrow(mFullPath).c_str());
            ok = false;
        }
    }
    // A name of up to 31 UTF-16 units needs no short form and leaves mShortName empty, which the
    // name methods below test for. This has to follow the ID, because the short form contains it.
    if (ok && mLongName.size() > kMaxShortNameLength) {
        SetShortHexFooName();
    }
    mCreateDate = 0;
    mModDate = 0;
    if (ok) {
        mParentID = isRoot ? kAFPID_ParentOfRoot : ComputeParentID(parentID, name, handle);
        ok = mParentID != kAFPID_None;
    }
    if (ok) {
        // The defaults are written before RefreshFromDisk; placed after it they would wipe out the
        // values just read.
        mBackupTime = kBackupTimeNever;
        std::memset(mFinderInfo, 0, sizeof mFinderInfo);
        mAttributes = 0;
        mDataForkSize = mResourceForkSize = 0;
        mOwnerID = mGroupID = mAccessRights = mUnixPermissions = 0;
        RefreshFromDisk(handle, volume);
        if (mIsDirectory) {
            {
                std::lock_guard<std::mutex> lock(OffspringCountLockForEntries());
                // The low 29 bits hold the count and the top bit means stale. A plain 0 would
                // carry no flag and so look like a known count of no offspring.
                mOffspring = OFFSPRING_COUNT_STALE;
                mOffspringCompletion = nullptr;
                mOffspringContention = 0;
            }
            // Called after the block above has released the offspring lock. That lock is a plain
            // std::mutex, which a thread cannot take twice, and it is not meant to be held across
            // disk access.
            GetOffspringCount(handle);
        }
        // A volume name such as "Projects/" becomes "Projects". The loops test for empty first,
        // since a name made of separators alone is trimmed down to nothing.
        if (isRoot) {
            while (!mLongName.empty() && IsPathSeparator(mLongName.back())) {
                mLongName.pop_back();
            }
            while (!mShortName.empty() && IsPathSeparator(mShortName.back())) {
                mShortName.pop_back();
            }
        }
        {
            // Cleared after the refresh and the count, so a state raised while the entry was being
            // filled in does not linger and cause another refresh.
            std::lock_guard<std::mutex> lock(DirtyStateLock());
            mDirty = kNotDirty;
        }
        // A store and not an increment: it is right only for an entry nobody holds yet, as it
        // would erase existing references. When initialisation fails the count is left as it was.
        mRefCount.store(1, std::memory_order_release);  // the creator's reference
        SyncFinderInfoFromDisk(volume, handle);
        // The rights value and the call's result are both dropped here: the call is made for what
        // it leaves in the entry, and a failure does not make the entry unusable. It must come
        // before the handle is closed.
        if (const catalog_session* session = StRightsWithNewEntries::Current(); session != nullptr) {
            DWORD rights = 0;
            GetAccessRightsByHandle(handle, session->GetCatalogUser(), &rights);
        }
    }
    mCompanionAnswered = false;  // true of this moment only
    NTCloseHandle(&handle, __FILE__, __LINE__);
    return ok;
}

LONG CatNodeEntry::IDOfOpenedItem(catalog_volume* volume, LONG parentID, const WString& name) const {
    // Opened by its own ID (no name): the map gave that ID's index, and the
    // map pairs IDs and indexes one to one, so the ID is the one asked for
    // while the map still gives it the index just read. Looking the index
    // up the other way would cost a second table's memory for the answer
    // already held.
    if (name.empty() && parentID > kAFPID_Root && volume->GetIndexFromID(parentID) == mFileIndex) {
        return parentID;
    }
    return volume->GetIDFromIndex(mFileIndex, true);
}

// A non-empty name means the caller's parentID is already the answer. With an empty name, parentID
// is the item itself, so the parent is sought first by comparing path text, which costs no disk
// access, and then by file index. kAFPID_None makes Initialize fail.
LONG CatNodeEntry::ComputeParentID(LONG parentID, const WString& name, HANDLE handle) {
    if (!name.empty()) {
        QVLOG(CatNodeEntry, Debug, "Obtained parent ID from caller: %ld\n", static_cast<long>(parentID));
        return parentID;
    }
    const std::size_t last = mFullPath.find_last_of(u"\\/");
    if (last != WString::npos) {
        // Compared as views: a cold node by ID passes here each time.
        const std::u16string_view fullPath(mFullPath);
        // "/srv/share/a" gives "/srv/share". For an item directly under "/" the separator is at 0,
        // and one character is kept so that the parent is "/" and not empty.
        const std::u16string_view parentPath = fullPath.substr(0, last == 0 ? 1 : last);
        std::u16string_view rootPath(mVolume->GetRootPath());
        // Brings the root into the same form as parentPath: "/srv/share/" becomes "/srv/share".
        // The size test leaves a root of "/" alone, matching the special case above.
        while (rootPath.size() > 1 && IsPathSeparator(rootPath.back())) {
            rootPath.remove_suffix(1);
        }
        if (parentPath == rootPath) {
            QVLOG(CatNodeEntry, Debug, "The parent path is the root: ID is 2\n");
            return kAFPID_Root;
        }
    }
    const UINT64 parentIndex = ParentIndexFromDisk(handle);
    if (parentIndex == kFileIndex_None) {
        QVLOG(CatNodeEntry, Error,
              "(VOL%08lX) CatNodeEntry::Initialize(), error creating entry %ld (%s).  Parent NTFS index is 0.\n",
              static_cast<unsigned long>(mLogVolume), static_cast<long>(mID), Narrow(mFullPath).c_str());
        return kAFPID_None;
    }
    // Catches a parent that is the root although its path text did not compare equal. The index
    // decides here, so the item still gets the root's fixed ID.
    if (parentIndex == mVolume->GetRootIndex()) {
        QVLOG(CatNodeEntry, Warn,
              "Parent index matches the root - this is strange because we should have caught this case when looking "
              "at full path - investigate.\n");
        return kAFPID_Root;
    }
    const LONG id = mVolume->GetIDFromIndex(parentIndex, true);
    // The root was handled above, so an ordinary folder must have an ID beyond the root's; a lower
    // value means the volume could give none.
    if (id <= kAFPID_Root) {
        return kAFPID_None;
    }
    QVLOG(CatNodeEntry, Debug, "Obtained parent ID from disk: %ld\n", static_cast<long>(id));
    return id;
}

UINT64 CatNodeEntry::ParentIndexFromDisk(HANDLE handle) {
    // The file layer knows the folder it found the item in (beneath the
    // root: it opened the item there): no walk at all.
    const UINT64 located = ContainingFolderIndexAndCompanion(handle);
    // Here 0 means that the file layer has no answer, and the search goes on. It is a different
    // value from kFileIndex_None, which reports to ComputeParentID that the search failed.
    if (located != 0) {
        return located;
    }
    // The item moved since: the parent folder is opened beneath the root by
    // the part of the path below it: fewer folders to walk than from the
    // top of the file system, and nothing outside the volume is reached.
    const WString& root = mVolume->GetRootPath();
    const std::size_t last = mFullPath.find_last_of(u"\\/");
    // The relative open needs a path that begins with the root's text, a last separator at or
    // after the end of that text, and an open root handle. Otherwise the parent is found from the
    // full path.
    if (last == WString::npos || last < root.size() || mFullPath.compare(0, root.size(), root) != 0 ||
        mVolume->GetRootHandle() == INVALID_HANDLE_VALUE) {
        return NTGetParentID(mFullPath, __FILE__, __LINE__);
    }
    // With root "/srv/share" (10 units) and path "/srv/share/docs/a.txt", the last separator is at
    // 15. The 5 units from 10 are "/docs", and the loop below strips the leading separator to
    // leave "docs".
    WString relative = mFullPath.substr(root.size(), last - root.size());
    while (!relative.empty() && IsPathSeparator(relative.front())) {
        relative.erase(0, 1);
    }
    HANDLE parent = NTOpenFileRelative(mVolume->GetRootHandle(), relative, FILE_READ_ATTRIBUTES,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, false, false, false,
                                       false, false, __FILE__, __LINE__);
    if (parent == INVALID_HANDLE_VALUE) {
        return kFileIndex_None;
    }
    const UINT64 index = NTGetFileID(parent, __FILE__, __LINE__);
    NTCloseHandle(&parent, __FILE__, __LINE__);
    // An index of 0 is turned into kFileIndex_None, because that is the value ComputeParentID
    // tests for.
    return index == 0 ? kFileIndex_None : index;
}

// Cuts the long name so that name, tag and extension together fill 31 units. The ID in the tag
// keeps apart two long names that begin and end alike. mID and mLongName must be set first.
void CatNodeEntry::SetShortHexFooName() {
    const WString tag = HexTag(mID);
    WString extension;
    GetRepresentableExtension(mLongName, extension);
    ASSERT_LOG(tag.size() < 40);
    // With the tag "#1a2b" (5) and an extension of 4 units, 31 - 4 - 5 = 22 units of the name are
    // kept. The arithmetic is unsigned, so it relies on tag and extension together not exceeding
    // 31.
    const std::size_t keep = kMaxShortNameLength - extension.size() - tag.size();
    mShortName = mLongName.substr(0, keep) + tag + extension;
}

CatNodeEntry::~CatNodeEntry() {
    // An entry that never became usable has no state worth checking. For the others the backup
    // time doubles as a liveness mark: finding the overwrite value already there means a second
    // destruction, and EnterModifyAccess tests for the same value.
    if (mInitialized) {
        ASSERT_LOG(mBackupTime != kBACKUP_TIME_OVERWRITE);
        mBackupTime = kBACKUP_TIME_OVERWRITE;
        if (mIsDirectory) {
            std::lock_guard<std::mutex> lock(OffspringCountLockForEntries());
            // No thread may still be counted in on this folder's offspring word, nor a completion
            // event be left, when the entry goes.
            ASSERT_LOG(mOffspringContention == 0);
            ASSERT_LOG(mOffspringCompletion == nullptr);
            delete mOffspringCompletion;
            mOffspringCompletion = nullptr;
        }
    }
    if (IsNodeTableIntegrityOn()) {
        // The disowned bit is masked out because a disowned entry is deleted with exactly that bit
        // set and no holders. The overwrite value stored next lets AddRef and Release notice use
        // of a dead entry.
        ASSERT_LOG((mRefCount.load() & ~kDisownedBit) == 0);
        mRefCount.store(static_cast<LONG>(kREFCOUNT_OVERWRITE));
    }
    std::lock_guard<std::mutex> lock(mAccessMutex);
    mDestroyed = true;
}

LONG CatNodeEntry::GetParentID(const char* /*file*/, int /*line*/) const { return mParentID; }

bool CatNodeEntry::NodeNameMatches(const WString* name) const {
    if (name == nullptr) {
        ASSERT_LOG(name != 0);
        return false;
    }
    return CompareNormalizedUnicode(name->c_str(), mLongName.c_str(), false) == 0;
}

// ---------------------------------------------------------------------------
// Reference count

namespace {

constexpr LONG kRefCountDead = static_cast<LONG>(kREFCOUNT_OVERWRITE);

}  // namespace

// Reports holders without the disowned bit: a raw 0x20000002 gives 2. The overwrite value is
// returned unmasked so that it stays recognisable.
LONG CatNodeEntry::GetRefCount() const {
    const LONG raw = mRefCount.load(std::memory_order_acquire);
    return raw == kRefCountDead ? raw : (raw & ~kDisownedBit);
}

// Judges the entry by the value the atomic operation returned; a separate load could already show
// another thread's change. Raising the count from 0 is allowed, as the table keeps entries that
// nobody holds.
LONG CatNodeEntry::AddRef() {
    const LONG oldRaw = mRefCount.fetch_add(1, std::memory_order_acq_rel);
    const bool dead = oldRaw == kRefCountDead;
    const LONG newValue = dead ? oldRaw + 1 : (oldRaw & ~kDisownedBit) + 1;
    ASSERT_LOG(oldRaw != kRefCountDead);
    ASSERT_LOG(newValue > 0);
    if ((dead || newValue <= 0) && IsNodeTableIntegrityOn()) {
        ASSERT_LOG(0);
        ReportNodeTableCrash(this, __FILE__, __LINE__);
    }
    return newValue;
}

LONG CatNodeEntry::Release() {
    // From here on only local values and the address are used, never a member: once this reference
    // is dropped, another thread may delete the entry.
    const LONG oldRaw = mRefCount.fetch_sub(1, std::memory_order_acq_rel);
    const LONG newRaw = oldRaw - 1;
    // Equality with the bit means disowned and no holder left: 0x20000001 drops to 0x20000000 and
    // the entry is freed. An ordinary entry drops from 1 to 0, does not match, and stays for the
    // table to delete.
    if (newRaw == kDisownedBit) {
        // The last holder of an entry its table let go of.
        delete this;
        return 0;
    }
    const bool dead = oldRaw == kRefCountDead;
    const LONG newValue = dead ? newRaw : (newRaw & ~kDisownedBit);
    ASSERT_LOG(oldRaw != kRefCountDead);
    ASSERT_LOG(newValue >= 0);
    if ((dead || newValue < 0) && IsNodeTableIntegrityOn()) {
        ASSERT_LOG(0);
        ReportNodeTableCrash(this, __FILE__, __LINE__);
    }
    return newValue;
}

void CatNodeEntry::Disown() {
    // fetch_add returns the old value, so the bit is added again to get the new one. An unheld
    // entry goes from 0 to 0x20000000 and is freed here; one held twice becomes 0x20000002 and is
    // freed by its second Release. Because the bit is added and not OR-ed in, this may be called
    // only once per entry.
    const LONG newRaw = mRefCount.fetch_add(kDisownedBit, std::memory_order_acq_rel) + kDisownedBit;
    if (newRaw == kDisownedBit) {
        delete this;
    }
}

// ---------------------------------------------------------------------------
// Reader/writer access

void CatNodeEntry::EnterReadAccess() {
    ASSERT_LOG(mVolume == nullptr || mVolume->IsSafeToEnterCriticalSection());
    const DWORD self = GetCurrentThreadId();
    std::unique_lock<std::mutex> lock(mAccessMutex);
    // The modifying thread is let through, as it would otherwise wait for itself. A plain reader
    // gets no such pass: if it enters again while a modifier waits for readers to leave, each
    // waits for the other, so a thread must not nest read access.
    mAccessChanged.wait(lock, [&] { return mModifier == 0 || mModifier == self; });
    ++mReaders;
}

void CatNodeEntry::LeaveReadAccess() {
    std::lock_guard<std::mutex> lock(mAccessMutex);
    ASSERT_LOG(mReaders > 0);
    // Only the last reader to leave wakes the waiters, since a modifier waits for the count to
    // reach 0. The first test keeps an unmatched call from wrapping the unsigned count.
    if (mReaders > 0 && --mReaders == 0) {
        // This entry is available for write access.
        mAccessChanged.notify_all();
    }
}

// Takes access in two stages: first it claims mModifier, then it waits for the readers to drain.
// The caller must not hold read access of its own on the entry, because its own count would keep
// the second wait from ending; StUpgradeToModifyAccess leaves read access first for this reason.
bool CatNodeEntry::EnterModifyAccess() {
    if (IsNodeTableIntegrityOn()) {
        ASSERT_LOG(mVolume == nullptr || mVolume->IsSafeToEnterCriticalSection());
    }
    const DWORD self = GetCurrentThreadId();
    std::unique_lock<std::mutex> lock(mAccessMutex);
    // Re-entry by the holder only deepens the count, and readers are not waited for again, since
    // the holder may itself be one of them. Each successful entry needs its own LeaveModifyAccess.
    if (mModifier == self && !mDestroyed) {
        ++mModifyDepth;
        return true;
    }
    mAccessChanged.wait(lock, [&] { return mModifier == 0 || mDestroyed; });
    if (!mDestroyed) {
        mModifier = self;
        mModifyDepth = 1;
        // New readers are kept out now; wait for those inside.
        mAccessChanged.wait(lock, [&] { return mReaders == 0 || mDestroyed; });
    }
    if (mDestroyed || mBackupTime == kBACKUP_TIME_OVERWRITE) {
        ASSERT_LOG(mBackupTime != kBACKUP_TIME_OVERWRITE);
        QVLOG(CatNodeEntry, Error,
              "EnterModifyAccess() Wait failed(%d) while waiting for modify access for entry 0x%08lX, (id = %d): read "
              "lock count = %d, m_ModifyAccess = %d, num readers = %d, WaitForSingleObjectResult = %d, (mBackupTime = "
              "%ld (alive check))\n",
              0, static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(this)), static_cast<int>(mID), 0, 0,
              static_cast<int>(mReaders), -1, static_cast<long>(mBackupTime));
        // The claim may already have been made when the failure shows, so it is undone and the
        // waiters are woken; otherwise they would wait for a modifier that never leaves.
        if (mModifier == self) {
            mModifier = 0;
            mModifyDepth = 0;
            mAccessChanged.notify_all();
        }
        // The mutex is released before the report, which may log and end the process.
        lock.unlock();
        if (IsNodeTableIntegrityOn()) {
            ReportNodeTableCrash(this, __FILE__, __LINE__);
        }
        return false;
    }
    return true;
}

void CatNodeEntry::LeaveModifyAccess() {
    const DWORD self = GetCurrentThreadId();
    std::lock_guard<std::mutex> lock(mAccessMutex);
    ASSERT_LOG(mModifier == self);
    // A thread that does not hold modify access changes nothing, so a stray call cannot end
    // another thread's hold.
    if (mModifier != self) {
        return;
    }
    if (--mModifyDepth == 0) {
        mModifier = 0;
        // Readers and would-be modifiers wait on the same condition variable with different
        // predicates. Waking one thread could pick one that cannot go on yet, so all are woken.
        mAccessChanged.notify_all();
    }
}

bool CatNodeEntry::TryToEnterModifyAccess() {
    const DWORD self = GetCurrentThreadId();
    std::lock_guard<std::mutex> lock(mAccessMutex);
    // Any reader makes this fail, even when the calling thread already holds modify access and the
    // reader is itself. EnterModifyAccess, by contrast, re-enters without looking at the readers.
    if (mDestroyed || (mModifier != 0 && mModifier != self) || mReaders > 0) {
        return false;
    }
    if (mModifier == self) {
        ++mModifyDepth;
    } else {
        mModifier = self;
        mModifyDepth = 1;
    }
    return true;
}

bool CatNodeEntry::HasModifyAccess() const {
    std::lock_guard<std::mutex> lock(mAccessMutex);
    return mModifier == GetCurrentThreadId();
}

DWORD CatNodeEntry::GetReaderCount() const {
    std::lock_guard<std::mutex> lock(mAccessMutex);
    return mReaders;
}

// ---------------------------------------------------------------------------
// Dirty state

void CatNodeEntry::SetDirty(LONG state, const char* file, int line) {
    LONG oldDirty;
    LONG newDirty;
    {
        std::lock_guard<std::mutex> lock(DirtyStateLock());
        oldDirty = mDirty;
        // States are ranked by value and the highest wins: at 9, a request for 4 changes nothing
        // and one for 12 raises it to 12. Passing kNotDirty therefore cannot clear the state.
        if (state > mDirty) {
            mDirty = state;
        }
        newDirty = mDirty;
    }
    // Evaluated after the lock is released, so that converting the path and writing the line do
    // not hold up the dirty state of every other entry. The line goes to one log or the other, not
    // to both.
    const bool traced = IsNodeTableIntegrityOn() && IsNodeTableIntegrityLoggingOn();
    if (traced || IsDebugLevelEnabled(eDebugCategory_CatNodeEntry, eDebugLevel_Debug)) {
        const char* format =
            "CatNodeEntry::SetDirty() ID = %d, entry 0x%08lX, oldDirty = %s, newDirty = %s (file '%s', line %d)\n"
            "\tpath = '%s'\n";
        const auto entry = static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(this));
        if (traced) {
            LogFastBufferInfo(format, static_cast<int>(mID), entry, GetCatNodeEntryDirtyStateAsString(oldDirty),
                              GetCatNodeEntryDirtyStateAsString(newDirty), file, line, Narrow(mFullPath).c_str());
        } else {
            LogCatNodeEntryDebug(format, static_cast<int>(mID), entry, GetCatNodeEntryDirtyStateAsString(oldDirty),
                                 GetCatNodeEntryDirtyStateAsString(newDirty), file, line, Narrow(mFullPath).c_str());
        }
    }
}

bool CatNodeEntry::IsDirty() const {
    std::lock_guard<std::mutex> lock(DirtyStateLock());
    return mDirty > 0;
}

LONG CatNodeEntry::GetDirty() const {
    std::lock_guard<std::mutex> lock(DirtyStateLock());
    return mDirty;
}

// Reads and clears under one lock. With GetDirty followed by a separate clear, a state raised
// between the two would be lost; here it is either returned now or left for the next call.
LONG CatNodeEntry::TakeDirty() {
    std::lock_guard<std::mutex> lock(DirtyStateLock());
    const LONG dirty = mDirty;
    mDirty = kNotDirty;
    return dirty;
}

// ---------------------------------------------------------------------------
// Names

void CatNodeEntry::GetEnumerationName(WString& out) const {
    // Lengths are counted in UTF-16 units: 31 pass unchanged, 32 call for the short form. The
    // plain cut at the end serves a long name that has no short form, and it has no tag to keep
    // similar names apart.
    if (mLongName.size() <= kMaxShortNameLength) {
        out = mLongName;
    } else if (!mShortName.empty()) {
        out = mShortName;
    } else {
        out = mLongName.substr(0, kMaxShortNameLength);
    }
}

BYTE* CatNodeEntry::GetUTF8Name(BYTE* out, const BYTE* end) const {
    WString text = mLongName;
    ConvertToDecomposed(text);
    DecodeNTFSIllegalCharsInString(text, kNTFSChars_DiskLiterals);
    std::string utf8;
    ConvertUTF16toUTF8(text.data(), text.size(), utf8);
    // Checked before anything is written, so a null result leaves the buffer untouched. The 6 is
    // the hint (4) plus the length (2): a name of 300 bytes needs 306 and stores its length as
    // 0x01, 0x2C. A size above 0xFFFF would not fit those two bytes.
    if (utf8.size() > 0xFFFF || end - out < static_cast<std::ptrdiff_t>(6 + utf8.size())) {
        return nullptr;
    }
    std::memset(out, 0, 4);  // text-encoding hint
    out[4] = static_cast<BYTE>(utf8.size() >> 8);
    out[5] = static_cast<BYTE>(utf8.size());
    std::memcpy(out + 6, utf8.data(), utf8.size());
    return out + 6 + utf8.size();
}

namespace {

// Writes `source` as a Pascal string of at most 31 bytes; a name with an
// unrepresentable character becomes its mangled form.
BYTE* WriteMacName(BYTE* out, const WString& source, const WString& longName, LONG id) {
    MacRomanPString converted{};
    const bool ok = ConvertUnicodeToPString(converted, source);
    std::size_t length = converted[0];
    // Both conditions matter: the conversion has to succeed for every character, and its result
    // has to fit in 31 bytes. Otherwise the converted text is used only as a prefix for the tag.
    if (ok && length <= kMaxShortNameLength) {
        out[0] = static_cast<BYTE>(length);
        std::memcpy(out + 1, converted.data() + 1, length);
        return out + 1 + length;
    }
    const WString tagWide = HexTag(id);
    WString extension;
    GetRepresentableExtension(longName, extension);
    std::string suffix;
    ConvertUnicodeToMacRoman(tagWide + extension, suffix);
    if (length > kMaxShortNameLength) {
        length = kMaxShortNameLength;
    }
    // The prefix gives way to the suffix: 31 converted bytes with the 9-byte suffix "#1a2b.txt"
    // are cut to 22, making 31 in all. A prefix of 10 stays whole and gives 19.
    if (length + suffix.size() > kMaxShortNameLength) {
        length = suffix.size() < kMaxShortNameLength ? kMaxShortNameLength - suffix.size() : 0;
    }
    std::memcpy(out + 1, converted.data() + 1, length);
    // If the suffix alone is 31 bytes or more the prefix is already 0, and the suffix itself is
    // cut to what fits.
    const std::size_t suffixLength = std::min(suffix.size(), kMaxShortNameLength - length);
    std::memcpy(out + 1 + length, suffix.data(), suffixLength);
    out[0] = static_cast<BYTE>(length + suffixLength);
    return out + 1 + out[0];
}

}  // namespace

BYTE* CatNodeEntry::GetLongMacName(BYTE* out) const {
    WString source;
    if (mLongName.size() < 32) {
        source = mLongName;
    } else if (!mShortName.empty()) {
        source = mShortName;
    } else {
        source = mLongName.substr(0, kMaxShortNameLength);
    }
    return WriteMacName(out, source, mLongName, mID);
}

// Prefers mShortName whenever there is one, where GetLongMacName turns to it only for names of 32
// units or more. From 32 units on both choose the same source.
BYTE* CatNodeEntry::GetShortMacName(BYTE* out) const {
    WString source;
    if (!mShortName.empty()) {
        source = mShortName;
    } else if (mLongName.size() >= 32) {
        source = mLongName.substr(0, kMaxShortNameLength);
    } else {
        source = mLongName;
    }
    return WriteMacName(out, source, mLongName, mID);
}

// ---------------------------------------------------------------------------
// Holders

CatNodeEntryRef& CatNodeEntryRef::operator=(CatNodeEntryRef&& other) noexcept {
    // Without this test, self-assignment would take the same-entry branch below and give up the
    // only holding there is.
    if (this != &other) {
        if (mEntry != other.mEntry) {
            Release();
            mEntry = other.mEntry;
        } else if (other.mEntry != nullptr) {
            // Same entry held twice: keep one holding.
            other.Release();
        }
        other.mEntry = nullptr;
    }
    return *this;
}

// Releasing first is harmless even when entry is the one already held, since the caller's separate
// reference keeps it alive. EnterReadAccess may wait, and mEntry is set only after it, so the
// holder never claims access it does not have yet.
void CatNodeEntryRef::Set(CatNodeEntry* entry) {
    Release();
    if (entry != nullptr) {
        entry->EnterReadAccess();
    }
    mEntry = entry;
}

void CatNodeEntryRef::Adopt(CatNodeEntry* entry) {
    Release();
    mEntry = entry;
}

// Nothing is released here: the caller must later call LeaveReadAccess and then Release on the
// entry, in that order.
CatNodeEntry* CatNodeEntryRef::Detach() {
    CatNodeEntry* entry = mEntry;
    mEntry = nullptr;
    return entry;
}

void CatNodeEntryRef::Release() {
    CatNodeEntry* entry = mEntry;
    // Cleared before the entry is let go, so a second Release, or the destructor after an explicit
    // one, finds nothing to do.
    mEntry = nullptr;
    if (entry != nullptr) {
        // Read access must be left while the reference is still held: after entry->Release the
        // entry may be gone, and its mutex with it.
        entry->LeaveReadAccess();
        entry->Release();
    }
}

void ReleaseCatNodeEntryRef(CatNodeEntryRef& holder) { holder.Release(); }

// The extra reference keeps the entry alive between leaving read access and gaining modify access.
// Another thread may modify the entry in that gap, so what was read before has to be read again.
// The thread must hold read access only once, or the wait for readers to leave never ends.
StUpgradeToModifyAccess::StUpgradeToModifyAccess(CatNodeEntry* entry) : mEntry(entry), mAcquired(false) {
    mEntry->AddRef();
    mEntry->LeaveReadAccess();
    mAcquired = mEntry->EnterModifyAccess();
}

StUpgradeToModifyAccess::~StUpgradeToModifyAccess() {
    if (mAcquired) {
        mEntry->LeaveModifyAccess();
    }
    // Read access is taken back even when modify access was not acquired, because the caller's
    // holder will leave it later. Another modifier may get in first, so values may have changed
    // again. The extra reference goes last, after the caller's own hold is whole.
    mEntry->EnterReadAccess();
    mEntry->Release();
}
