// CatNodeEntry: refresh from disk, handles and paths, the folder offspring
// count and the per-user access-rights cache.
//
// The offspring count is counted by one thread at a time per folder; the
// others wait on the folder's completion event, which lives only while
// callers are inside. The rights cache keeps five users' rights per entry
// for one access-rights generation.
#include "Service/catalog/CatNodeEntry.h"

#include "Common/debug_out.h"
#include "Common/log_entry_points.h"
#include "Service/catalog/NTNativeAPI.h"
#include "Service/catalog/nt_streams.h"
#include "Service/catalog/type_creator_map.h"
#include "Service/foundation/base/server_settings.h"
#include "Service/foundation/services/afp_time.h"
#include "platform/last_error.h"
#include "platform/win_errors.h"

#include <cstdint>
#include <cstring>

namespace {

// Keeps a cached catalog entry in step with its item on disk and answers questions about folder
// counts and user rights. FullRefresh opens the item and RefreshFromDisk reloads attributes,
// dates, fork sizes and security, marking a folder's count stale and emptying the rights cache on
// the way. Counts and rights are then worked out again when next asked for. GetAccessRightsForUser
// tries the cache, then opens the item and stores what it learns. Two process-wide locks guard the
// count state and the rights slots; neither is held while the disk is read. CreateFileHandle opens
// the item for these methods, and whoever calls it closes the handle.
std::string Narrow(const WString& text) { return Utf16ToUtf8(text); }

// Splits the 64-bit time into its two halves: 0x01D0000000000005 becomes high 0x01D00000 and low
// 5.
FILETIME ToFileTime(UINT64 value) {
    FILETIME time;
    time.dwLowDateTime = static_cast<DWORD>(value);
    time.dwHighDateTime = static_cast<DWORD>(value >> 32);
    return time;
}

// Marks a half of a rights slot that nobody has looked up. Zero cannot serve, as it is a real
// answer: no rights.
constexpr DWORD kNotKnown = static_cast<DWORD>(-1);
// Five minutes for one wait; GetOffspringCount logs the timeout and goes on waiting.
constexpr DWORD kOffspringWaitMs = 300000;

// Finder info keeps type and creator in the Mac's byte order whatever the host's: 0x54455854 is
// stored as 54 45 58 54, which reads "TEXT".
void PutBigEndian32(BYTE* out, DWORD value) {
    out[0] = static_cast<BYTE>(value >> 24);
    out[1] = static_cast<BYTE>(value >> 16);
    out[2] = static_cast<BYTE>(value >> 8);
    out[3] = static_cast<BYTE>(value);
}

}  // namespace

// One lock for the count word, the caller count and the completion event of all entries. Since
// every folder shares it, it must be let go before any slow work.
std::mutex& OffspringCountLockForEntries() {
    static std::mutex sLock;
    return sLock;
}

// Guards the rights slots and the next-slot index. It is not recursive, so a method holding it
// must not call ClearAccessRightsCache or StoreAccessRights.
std::mutex& RightsCacheLockForEntries() {
    static std::mutex sLock;
    return sLock;
}

// ---------------------------------------------------------------------------
// Refresh

void CatNodeEntry::SetFinderInvisible(bool invisible) {
    // The flags are a 16-bit big-endian word, so the byte at the offset is the high one and the
    // mask is shifted down to match: 0x4000 would become 0x40. The other flags in that byte are
    // kept.
    BYTE& high = mFinderInfo[kFinderFlagsOffset];
    const BYTE bit = static_cast<BYTE>(kFinderFlag_Invisible >> 8);
    high = invisible ? static_cast<BYTE>(high | bit) : static_cast<BYTE>(high & ~bit);
}

// Rebuilds just the system, invisible and inhibit bits and leaves the other attributes alone. It
// reads mIsDirectory, so the kind must be set before the call.
void CatNodeEntry::ApplyAttributes(DWORD attributes) {
    const WORD before = mAttributes;
    WORD now = static_cast<WORD>(mAttributes & ~(kAFPAttribute_System | kAFPAttribute_Invisible |
                                                 kAFPAttribute_Inhibits));
    if ((attributes & FILE_ATTRIBUTE_SYSTEM) != 0) {
        now |= kAFPAttribute_System;
    }
    // Windows commonly marks a drive's root as hidden; passing that on would make the whole volume
    // invisible to the Mac.
    if ((attributes & FILE_ATTRIBUTE_HIDDEN) != 0 && mID != kAFPID_Root) {
        now |= kAFPAttribute_Invisible;
    }
    // On a folder the read-only bit does not stop changes in Windows, so a server setting can have
    // it ignored there. For files it always counts.
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0 && !(mIsDirectory && GetServerIgnoresReadOnlyFolders())) {
        now |= kAFPAttribute_Inhibits;
    }
    mAttributes = now;
    // A symbolic link on disk is one to the Mac (a file of type "slnk"
    // whose data is the link's text).
    if (!mIsDirectory && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        // Set but never cleared here. Folders that are reparse points stay ordinary folders.
        mIsSymbolicLink = true;
    }
    // The Finder flag follows only when one of the attributes moved, so an unchanged refresh
    // leaves the cached Finder info alone.
    if (now != before) {
        SetFinderInvisible((now & kAFPAttribute_Invisible) != 0);
    }
}

// The handle stays the caller's and must allow reading both attributes and security. Each group of
// values that cannot be read is logged and the rest of the refresh still runs.
void CatNodeEntry::RefreshFromDisk(HANDLE handle, catalog_volume* volume) {
    mCompanionLookedFor = false;
    DWORD attributes = 0;
    UINT64 times[4] = {};
    // Attributes, times and fork sizes from one look at the item; each is
    // asked for on its own only when that fails.
    FILE_BASIC_INFORMATION basic{};
    ForkSizes forks;
    const bool together = NTGetBasicInformationAndForkSizes(handle, &basic, &forks);
    if (together) {
        attributes = basic.FileAttributes;
        times[0] = static_cast<UINT64>(basic.CreationTime);
        times[1] = static_cast<UINT64>(basic.LastAccessTime);
        times[2] = static_cast<UINT64>(basic.LastWriteTime);
        times[3] = static_cast<UINT64>(basic.ChangeTime);
    }
    const bool timesKnown =
        together ||
        NTGetAttributesAndFileTimes(handle, &attributes, &times[0], &times[1], &times[2], &times[3], __FILE__, __LINE__);
    if (timesKnown) {
        // Comes before ApplyAttributes, which treats files and folders differently, and settles
        // which branch runs below. If the attributes could not be read, the earlier kind and dates
        // stay.
        mIsDirectory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        ApplyAttributes(attributes);
        // Slot 0 is creation and slot 2 the last write. Last access and change time are not
        // cached; they are read for the migration call below.
        mCreateDate = static_cast<DWORD>(FileTimeToAFPTime(ToFileTime(times[0])));
        mModDate = static_cast<DWORD>(FileTimeToAFPTime(ToFileTime(times[2])));
    } else {
        QVLOG(CatNodeEntry, Warn, "****  (VOL%08lX) failed to get attributes and file timesfor '%s', error = %ld  ****\n",
              static_cast<unsigned long>(mLogVolume), Narrow(mFullPath).c_str(), static_cast<long>(GetLastError()));
    }
    CatalogSecurityServices& security = Installed<CatalogSecurityServices>::Get();
    if (mIsDirectory) {
        // The folder may have gained or lost items since the last look, so its count is redone at
        // the next request, not here.
        SetOffspringCountDirty();
        if (security.IsFolderLockedByHandle(handle)) {
            // Must follow ApplyAttributes, which rebuilds this bit from the read-only attribute
            // and would wipe out a lock found in the security descriptor.
            mAttributes |= kAFPAttribute_Inhibits;
        } else if (!GetServerIgnoresReadOnlyFolders() && timesKnown && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
            // A folder locked only by the read-only attribute is given the lock entry as well, so
            // later refreshes find it in the branch above. ApplyAttributes has already set the
            // inhibit bit for it.
            if (!security.LockFolderByHandle(handle, true)) {
                QVLOG(CatNodeEntry, Warn,
                      "(VOL%08lX) RefreshFromDisk: Unable to add lock ACE for locked folder backward compatibility for "
                      "%s.\n",
                      static_cast<unsigned long>(mLogVolume), Narrow(mFullPath).c_str());
            }
        }
    } else {
        bool hasData = forks.mHasData, hasResource = forks.mHasResource, hasAfpInfo = forks.mHasAfpInfo;
        mDataForkSize = forks.mData;
        mResourceForkSize = forks.mResource;
        if (!together && !NTGetDataAndResourceForkSizes(handle, &mDataForkSize, &mResourceForkSize, &hasData,
                                                        &hasResource, &hasAfpInfo)) {
            QVLOG(CatNodeEntry, Warn, "(VOL%08lX) failed to get fork sizes for '%s', error = %ld\n",
                  static_cast<unsigned long>(mLogVolume), Narrow(mFullPath).c_str(),
                  static_cast<long>(GetLastError()));
        } else if (hasResource && hasAfpInfo) {
            if (mBusyDotUnderscoreCount != 0) {
                QVLOG(CatNodeEntry, Info,
                      "(VOL%08lX) CatNodeEntry::RefreshFromDisk - both streams exist for '%s' after the dot underscore "
                      "file was in use %ld times\n",
                      static_cast<unsigned long>(mLogVolume), Narrow(mFullPath).c_str(),
                      static_cast<long>(mBusyDotUnderscoreCount));
            }
            // Both streams are there, so nothing is left to fetch from the dot underscore file and
            // the tally of busy attempts starts over.
            mBusyDotUnderscoreCount = 0;
        } else if (GetServerMigratesDotUnderscoreFiles()) {
            // Tells the migration which parts are missing: a file with a resource fork but no AFP
            // info asks for the info alone.
            MigrateDotUnderscoreFile(handle, volume, !hasResource, !hasAfpInfo, timesKnown, times);
        }
    }
    // Must come before the security read. It zeroes mUnixPermissions, which makes the test below
    // compute the mode afresh even when the rights are unchanged; done afterwards, it would throw
    // the new mode away.
    ClearAccessRightsCache();
    // Folders always need owner, group and rights for their parameters; files need them only when
    // Unix permissions are on, and are otherwise spared the read.
    if (mIsDirectory || GetSupportUNIXPermissions()) {
        CatalogItemSecurity info;
        const DWORD error = security.GetItemSecurity(handle, mIsDirectory, nullptr, &info);
        if (error == 0) {
            mOwnerID = info.mOwnerID;
            mGroupID = info.mGroupID;
            if (info.mAccessRights != mAccessRights || mUnixPermissions == 0) {
                mAccessRights = info.mAccessRights;
                mUnixPermissions =
                    security.ConvertAFPAccessRightsToUNIXMode(mAccessRights, mIsDirectory, mIsSymbolicLink);
            }
            if (mIsDirectory) {
                // When set, GetParams takes the rights its caller passes instead of looking them
                // up for the user.
                mUseCallerAccessRights = info.mUseCallerAccessRights;
            }
        } else {
            QVLOG(CatNodeEntry, Warn, "(VOL%08lX) failed to get security info for '%s', error = %ld\n",
                  static_cast<unsigned long>(mLogVolume), Narrow(mFullPath).c_str(), static_cast<long>(error));
        }
    }
}

void CatNodeEntry::FullRefresh(bool withFinderInfo) {
    // READ_CONTROL is for the owner and rights, FILE_READ_ATTRIBUTES for the attributes and times.
    HANDLE handle = CreateFileHandle(READ_CONTROL | FILE_READ_ATTRIBUTES);
    if (handle == INVALID_HANDLE_VALUE) {
        QVLOG(CatNodeEntry, Info, "(VOL%08lX) couldn't open file handle to perform full refresh on file (%d)\n",
              static_cast<unsigned long>(mLogVolume), static_cast<int>(GetLastError()));
        // An item that cannot be opened is marked for removal and its cached values are left as
        // they were.
        SetDirty(kEntryNeedsRemoval, __FILE__, __LINE__);
        return;
    }
    RefreshFromDisk(handle, mVolume);
    if (withFinderInfo) {
        // Runs second because it relies on mIsDirectory, which the refresh has just brought up to
        // date.
        SyncFinderInfoFromDisk(mVolume, handle);
    }
    NTCloseHandle(&handle, __FILE__, __LINE__);
}

// A light refresh for the modification date alone, asking for less access than FullRefresh. If the
// open or the read fails, the old date stays and the entry is not marked for removal.
void CatNodeEntry::RefreshModificationTime() {
    HANDLE handle = CreateFileHandle(FILE_READ_ATTRIBUTES);
    if (handle == INVALID_HANDLE_VALUE) {
        QVLOG(CatNodeEntry, Info, "(VOL%08lX) couldn't open file handle to obtain modification time on file (%d)\n",
              static_cast<unsigned long>(mLogVolume), static_cast<int>(GetLastError()));
        return;
    }
    UINT64 creation = 0, access = 0, write = 0, change = 0;
    if (NTNativeAPI::GetFileTimes(handle, &creation, &access, &write, &change, __FILE__, __LINE__)) {
        mModDate = static_cast<DWORD>(FileTimeToAFPTime(ToFileTime(write)));
    } else {
        QVLOG(CatNodeEntry, Warn, "(VOL%08lX) failed to get modification time for file (%d)\n",
              static_cast<unsigned long>(mLogVolume), static_cast<int>(GetLastError()));
    }
    NTCloseHandle(&handle, __FILE__, __LINE__);
}

void CatNodeEntry::SyncFinderInfoFromDisk(catalog_volume* volume, HANDLE handle) {
    // Info stored with the item settles the matter. A folder without any stops here too, since
    // type and creator belong to files.
    if (ReadAFPInfo(volume, handle, mFinderInfo, &mBackupTime, mProDOSInfo, true) || mIsDirectory) {
        return;
    }
    DWORD type = 0, creator = 0;
    // Falls back to guessing from the file's name. A nonzero type or creator is used even if the
    // lookup returns false; if both are zero and it failed, the cached bytes stay.
    if (LookupTypeCreatorForFile(mLongName, &type, &creator) || type != 0 || creator != 0) {
        PutBigEndian32(mFinderInfo, type);
        PutBigEndian32(mFinderInfo + 4, creator);
    }
}

// ---------------------------------------------------------------------------
// Handles and paths

HANDLE CatNodeEntry::CreateFileHandle(ACCESS_MASK access) {
    // Opens by file index first, which still finds the item after a rename. mVolume must be set.
    // The result may be INVALID_HANDLE_VALUE, and callers then read GetLastError for the reason.
    HANDLE handle = mVolume->GetReadOnlyFileHandle(mFileIndex, access, 0, __FILE__, __LINE__);
    if (handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED) {
        QVLOG(CatNodeEntry, Debug,
              "(VOL%08lX) CatNodeEntry::CreateFileHandle - couldn't open file handle - probably a permissions problem "
              "- trying again with parent ID and name (%d)\n",
              static_cast<unsigned long>(mLogVolume), static_cast<int>(GetLastError()));
        // The root has no parent to be named in, so it is opened by its own ID with an empty name.
        const WString name = mID == kAFPID_Root ? WString() : mLongName;
        handle = mVolume->GetReadOnlyFileHandle(mID == kAFPID_Root ? kAFPID_Root : mParentID, name, access, nullptr,
                                                false, 0, __FILE__, __LINE__);
        if (handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED) {
            QVLOG(CatNodeEntry, Debug,
                  "(VOL%08lX) CatNodeEntry::CreateFileHandle - couldn't open file handle even with parentID/name (%d)\n",
                  static_cast<unsigned long>(mLogVolume), static_cast<int>(GetLastError()));
        }
    }
    return handle;
}

// Asks the open item for its path instead of trusting mFullPath, so a rename shows at once.
// mFullPath is not updated, and a failed open gives an empty string.
WString CatNodeEntry::BuildPathToSelf() {
    HANDLE handle = CreateFileHandle(FILE_READ_ATTRIBUTES);
    if (handle == INVALID_HANDLE_VALUE) {
        QVLOG(CatNodeEntry, Warn, "BuildPathToSelf: could not create file handle for entry %d ('%s'): error = %d\n",
              static_cast<int>(mID), Narrow(mLongName).c_str(), static_cast<int>(GetLastError()));
        return WString();
    }
    WString path = NTGetFullPathByHandle(handle, mVolume->GetDriveLetter(), __FILE__, __LINE__);
    NTCloseHandle(&handle, __FILE__, __LINE__);
    return path;
}

void CatNodeEntry::GetFullPath(WString& out) { out = BuildPathToSelf(); }

// ---------------------------------------------------------------------------
// Folder offspring count

DWORD CatNodeEntry::GetOffspringWord() const {
    // Returns the raw word, flags included, and never starts a count; mask it with
    // OFFSPRING_COUNT_MASK to get the number.
    std::lock_guard<std::mutex> lock(OffspringCountLockForEntries());
    return mOffspring;
}

void CatNodeEntry::SetOffspringCountDirty() {
    ASSERT_LOG(mIsDirectory);
    {
        std::lock_guard<std::mutex> lock(OffspringCountLockForEntries());
        // Only the flag is added, so the old number stays available. If a count is running, the
        // flag survives it and forces another.
        mOffspring |= OFFSPRING_COUNT_STALE;
    }
    // Called after the lock is released, so other folders' counts are not held up by the
    // enumeration service.
    Installed<CatalogEnumerationServices>::Get().SetDirectoryEnumerationsDirty(
        mFileIndex, mVolume != nullptr ? mVolume->GetVolumeID() : 0);
}

// Returns the cached count when it is fresh; otherwise one caller counts on disk while the rest
// wait. If counting fails, the last known number is returned. A handle passed in is used for
// counting and left open.
DWORD CatNodeEntry::GetOffspringCount(HANDLE handle) {
    std::unique_lock<std::mutex> lock(OffspringCountLockForEntries());
    // Counts this thread as inside before anything can block, which keeps the completion event
    // alive until it leaves.
    ++mOffspringContention;
    // Becomes the updater, or waits for the one counting now.
    bool updater = false;
    DWORD rounds = 0;
    for (;;) {
        const DWORD word = mOffspring;
        if ((word & OFFSPRING_COUNT_UPDATING) == 0 && (word & OFFSPRING_COUNT_STALE) == 0) {
            break;
        }
        if ((word & OFFSPRING_COUNT_UPDATING) == 0) {
            // The lock is still held and stays so until the updating flag is set below, so two
            // threads cannot both take the job.
            updater = true;
            break;
        }
        // The pointer is copied under the lock. The event cannot be deleted during the wait,
        // because this thread is included in mOffspringContention.
        Event* completion = mOffspringCompletion;
        lock.unlock();
        const DWORD waited = completion != nullptr ? completion->Wait(kOffspringWaitMs) : WAIT_OBJECT_0;
        if (waited == WAIT_TIMEOUT) {
            ASSERT_LOG(waited != WAIT_TIMEOUT);
            QVLOG(CatNodeEntry, Error,
                  "CatNodeEntry::GetOffspringCount() ID %d, entry 0x%08lX, timed out waiting for update of offspring "
                  "count... (bad doggies...)\n\tpath = '%s'\n",
                  static_cast<int>(mID), static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(this)),
                  Narrow(mFullPath).c_str());
        }
        lock.lock();
        const DWORD now = mOffspring;
        // The stale flag is deliberately not tested: a count finished during the wait is good
        // enough, and in a busy folder insisting on a clean one could go on without end.
        if ((now & OFFSPRING_COUNT_UPDATING) == 0 && (now & OFFSPRING_COUNT_FAILED_TO_UPDATE) == 0) {
            break;  // the update finished
        }
        if ((now & OFFSPRING_COUNT_UPDATING) == 0) {
            // If several waiters wake after a failure, the first to get the lock takes over; the
            // others find the updating flag set again and go back to waiting.
            updater = true;  // it failed: count again ourselves
            break;
        }
        if (++rounds % 10 == 0) {
            QVLOG(CatNodeEntry, Warn, "CatNodeEntry::GetOffspringCount() ID %d still waiting (%lu rounds)\n",
                  static_cast<int>(mID), static_cast<unsigned long>(rounds));
        }
    }
    if (updater) {
        // Clears the stale flag as counting begins, so if it is set afterwards the folder changed
        // during the count. The old number and the failed flag are kept meanwhile.
        mOffspring = (mOffspring & (OFFSPRING_COUNT_MASK | OFFSPRING_COUNT_FAILED_TO_UPDATE)) | OFFSPRING_COUNT_UPDATING;
        if (mOffspringCompletion != nullptr) {
            // The event may be left over from an earlier round with threads still inside; without
            // the reset, new waiters would pass straight through.
            mOffspringCompletion->Reset();
        } else {
            // Manual reset, so a single Set releases every waiter and not just one.
            mOffspringCompletion = new Event(eEventReset_Manual, false);
        }
        // Reading a big folder can be slow, and this lock is shared by all folders; the updating
        // flag keeps others off this one.
        lock.unlock();
        ASSERT_LOG(mFileIndex != 0);
        HANDLE folder = handle;
        bool opened = false;
        if (folder == INVALID_HANDLE_VALUE) {
            folder = CreateFileHandle(FILE_GENERIC_READ);
            opened = folder != INVALID_HANDLE_VALUE;
        }
        DWORD count = 0;
        const bool counted = folder != INVALID_HANDLE_VALUE && NTCountOffspring(folder, &count, __FILE__, __LINE__);
        // Taken before the handle is closed, as closing may change the last error.
        const DWORD error = counted ? 0 : GetLastError();
        if (opened) {
            NTCloseHandle(&folder, __FILE__, __LINE__);
        }
        lock.lock();
        // The stale bit may have been set again while we counted.
        const DWORD staleAgain = mOffspring & OFFSPRING_COUNT_STALE;
        if (counted) {
            // Say the count gives 15 and an item is added meanwhile: the word becomes 15 plus the
            // stale flag, this call returns 15 and the next one counts again.
            mOffspring = (count & OFFSPRING_COUNT_MASK) | staleAgain;
        } else {
            // Keeps the old number and drops the updating flag. Stale makes later callers try
            // again; the failed flag tells those waiting now not to accept this result.
            mOffspring = (mOffspring & OFFSPRING_COUNT_MASK) | OFFSPRING_COUNT_STALE | OFFSPRING_COUNT_FAILED_TO_UPDATE;
            QVLOG(CatNodeEntry, Info,
                  "CatNodeEntry::GetOffspringCount() finished UPDATING... failed to open file handle (error = %d) (did "
                  "not have enough permissions... will be updated later...)(path '%s')\n",
                  static_cast<int>(error), Narrow(mFullPath).c_str());
        }
        // Comes after the new word is in place and still under the lock, so a woken thread sees
        // the finished state.
        mOffspringCompletion->Set();
    }
    const DWORD result = mOffspring & OFFSPRING_COUNT_MASK;
    if (--mOffspringContention == 0 && mOffspringCompletion != nullptr) {
        // Nobody waits any more: the event goes.
        delete mOffspringCompletion;
        mOffspringCompletion = nullptr;
    }
    return result;
}

// ---------------------------------------------------------------------------
// Access-rights cache

bool CatNodeEntry::GetAccessRights(DWORD userID, DWORD* rights, DWORD* grantedAccess) {
    // The two outputs are also inputs: kNotKnown on entry means that half is not wanted.
    // GetAccessRightsForUser passes 0 for the rights and kNotKnown for the access, so it asks for
    // rights alone.
    const bool wantsRights = *rights != kNotKnown;
    const bool wantsAccess = *grantedAccess != kNotKnown;
    if (mAccessRightsExpirationInterval.load(std::memory_order_acquire) != GetCurrentAccessRightsExpirationInterval()) {
        // The cached rights belong to an earlier generation and are dropped. This happens before
        // the lock is taken below, because the clearing takes that same lock.
        ClearAccessRightsCache();
        return false;
    }
    // A cleared slot has user ID 0, so a search for 0 would match an empty slot and report its
    // zero rights as real.
    ASSERT_LOG(userID != 0);
    std::lock_guard<std::mutex> lock(RightsCacheLockForEntries());
    for (const RightsSlot& slot : mRightsCache) {
        if (slot.mUserID == userID) {
            *rights = slot.mRights;
            *grantedAccess = slot.mGrantedAccess;
            // Finding the user is not enough: a slot may know only one half. The outputs have been
            // overwritten even when this returns false.
            return (wantsRights && slot.mRights != kNotKnown) || (wantsAccess && slot.mGrantedAccess != kNotKnown);
        }
    }
    return false;
}

// Merges into the user's slot: a half passed as kNotKnown leaves the stored one alone, so rights
// and granted access can arrive in separate calls.
void CatNodeEntry::StoreAccessRights(DWORD rights, DWORD grantedAccess, DWORD userID) {
    std::lock_guard<std::mutex> lock(RightsCacheLockForEntries());
    RightsSlot* slot = nullptr;
    for (RightsSlot& candidate : mRightsCache) {
        if (candidate.mUserID == userID) {
            slot = &candidate;
            break;
        }
    }
    if (slot == nullptr) {
        slot = &mRightsCache[mNextRightsSlot];
        // Slots are reused in turn. With five, users one to five fill 0 to 4, the index wraps from
        // 4 to 0 and a sixth user replaces the first. Updating a user already present does not
        // move it.
        mNextRightsSlot = static_cast<WORD>((mNextRightsSlot + 1) % kRightsCacheSlots);
        slot->mUserID = userID;
        // Both halves are reset, or the previous user's rights would be read as the new user's.
        slot->mRights = kNotKnown;
        slot->mGrantedAccess = kNotKnown;
    }
    if (rights != kNotKnown) {
        slot->mRights = rights;
    }
    if (grantedAccess != kNotKnown) {
        slot->mGrantedAccess = grantedAccess;
    }
}

void CatNodeEntry::ClearAccessRightsCache() {
    {
        std::lock_guard<std::mutex> lock(RightsCacheLockForEntries());
        // All zeros means all slots free, since no user has ID 0.
        std::memset(mRightsCache, 0, sizeof mRightsCache);
        mNextRightsSlot = 0;
        // Zero makes GetUnixPrivs read the mode from disk again, as it derives from the same
        // security data.
        mUnixPermissions = 0;
    }
    // Stored last, with release order to pair with the acquire in GetAccessRights: a thread that
    // sees the new generation also sees the emptied slots.
    mAccessRightsExpirationInterval.store(GetCurrentAccessRightsExpirationInterval(), std::memory_order_release);
}

// Asks the security services about one user and caches the answer. On failure nothing is stored,
// so the next request asks again. The handle stays with the caller.
bool CatNodeEntry::GetAccessRightsByHandle(HANDLE handle, const CatalogUser& user, DWORD* rights) {
    const DWORD error =
        Installed<CatalogSecurityServices>::Get().GetUserAccessRights(handle, mIsDirectory, user, mAccessRights, rights);
    if (error != 0) {
        if (IsNodeTableIntegrityOn()) {
            ASSERT_LOG(error == 0);
        }
        QVLOG(CatNodeEntry, Warn, "(VOL%08lX)CatNodeEntry::GetAccessRights() failed to get rights for valid handle "
              "0x%08lX, path '%s'\n",
              static_cast<unsigned long>(mLogVolume), static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(handle)),
              Narrow(mFullPath).c_str());
        return false;
    }
    // kNotKnown keeps whatever granted access the slot already holds for this user.
    StoreAccessRights(*rights, kNotKnown, user.mAFPUserID);
    return true;
}

bool CatNodeEntry::GetAccessRightsFromDescriptor(const std::vector<BYTE>& descriptor, const CatalogUser& user,
                                                 DWORD* rights, StEntriesFromListing* listing) {
    // For files the listing is tried first, with the descriptor, cached rights and user as its
    // input. Folders, and files it has no answer for, go to the security services; either result
    // is cached for GetAccessRights.
    if (listing != nullptr && !mIsDirectory && listing->UserRightsOf(descriptor, mAccessRights, user, rights)) {
        StoreAccessRights(*rights, kNotKnown, user.mAFPUserID);
        return true;
    }
    const DWORD error = Installed<CatalogSecurityServices>::Get().GetUserAccessRightsFromDescriptor(
        descriptor, mIsDirectory, user, mAccessRights, rights);
    if (error != 0) {
        QVLOG(CatNodeEntry, Warn, "(VOL%08lX)CatNodeEntry::GetAccessRights() failed to get rights from the "
              "descriptor read for path '%s' (%lu)\n",
              static_cast<unsigned long>(mLogVolume), Narrow(mFullPath).c_str(), static_cast<unsigned long>(error));
        return false;
    }
    StoreAccessRights(*rights, kNotKnown, user.mAFPUserID);
    return true;
}

bool CatNodeEntry::GetAccessRightsForUser(const CatalogUser& user, DWORD* rights, HANDLE handle) {
    *rights = 0;
    DWORD cachedRights = 0;
    // Locals take the cache's answer because GetAccessRights may write its outputs and still
    // return false; the caller's value then stays 0.
    DWORD cachedAccess = kNotKnown;
    if (GetAccessRights(user.mAFPUserID, &cachedRights, &cachedAccess)) {
        *rights = cachedRights;
        return true;
    }
    HANDLE item = handle;
    bool opened = false;
    if (item == INVALID_HANDLE_VALUE) {
        item = CreateFileHandle(READ_CONTROL);
        if (item == INVALID_HANDLE_VALUE) {
            const DWORD error = GetLastError();
            // The error only decides how loudly to log: a vanished item or a refused open is
            // expected, anything else earns a warning. Each case returns false with the rights at
            // 0.
            if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_DELETE_PENDING) {
                QVLOG(CatNodeEntry, Info, "(VOL%08lX) GetAccessRights: item %d is gone (%lu)\n",
                      static_cast<unsigned long>(mLogVolume), static_cast<int>(mID), static_cast<unsigned long>(error));
            } else if (error == ERROR_ACCESS_DENIED) {
                QVLOG(CatNodeEntry, Debug, "(VOL%08lX) GetAccessRights: access denied opening item %d\n",
                      static_cast<unsigned long>(mLogVolume), static_cast<int>(mID));
            } else {
                QVLOG(CatNodeEntry, Warn, "(VOL%08lX) GetAccessRights: couldn't open item %d (%lu)\n",
                      static_cast<unsigned long>(mLogVolume), static_cast<int>(mID), static_cast<unsigned long>(error));
            }
            return false;
        }
        opened = true;
    }
    // Success also fills the cache, so the same user's next request is answered above without
    // opening the item, until the cache is cleared or the slot reused.
    const bool ok = GetAccessRightsByHandle(item, user, rights);
    if (opened) {
        NTCloseHandle(&item, __FILE__, __LINE__);
    }
    return ok;
}
