// CatNodeEntry: file entries made for a folder listing from a read of the
// folder's entry for each file, without opening the file. A cold listing
// of a large folder makes one entry per file; the open, its checks and its
// close cost more than what the entry reads. The entry comes out as the
// one opening its file would make (Initialize, RefreshFromDisk and
// SyncFinderInfoFromDisk for a file; the item's security, where the
// security services read it, from the descriptor the read gives); whatever
// the read cannot settle (a companion to migrate, anything the file layer
// leaves to an open) is made by opening the item.
#include "Service/catalog/CatNodeEntry.h"

#include "Common/log_entry_points.h"
#include "Service/catalog/NTNativeAPI.h"
#include "Service/catalog/afp_info_format.h"
#include "Service/catalog/catalog_session.h"
#include "Service/catalog/type_creator_map.h"
#include "Service/foundation/base/server_settings.h"
#include "Service/foundation/services/afp_time.h"
#include "platform/last_error.h"
#include "platform/nt_listed_file.h"

#include <algorithm>
#include <cstring>

namespace {

thread_local StEntriesFromListing* tListing = nullptr;

// The prefix of a file's "._" companion.
constexpr const char16_t* kCompanionPrefix = u"._";

DWORD AFPDateOf(LONGLONG fileTime) {
    FILETIME time;
    time.dwLowDateTime = static_cast<DWORD>(static_cast<UINT64>(fileTime));
    time.dwHighDateTime = static_cast<DWORD>(static_cast<UINT64>(fileTime) >> 32);
    return static_cast<DWORD>(FileTimeToAFPTime(time));
}

DWORD LittleEndian32(const BYTE* bytes) {
    return static_cast<DWORD>(bytes[0]) | (static_cast<DWORD>(bytes[1]) << 8) | (static_cast<DWORD>(bytes[2]) << 16) |
           (static_cast<DWORD>(bytes[3]) << 24);
}

// Whether the refresh of a file with these streams would look for a "._"
// companion, and if so, that it would find none and write nothing: the
// entry can then be made without opening the file. `holdsCompanion` asks
// the file's folder. `infoLookedFor` receives what the refresh leaves in
// mCompanionLookedFor.
template <typename HoldsCompanion>
bool CompanionSettled(const HoldsCompanion& holdsCompanion, bool hasAfpInfo, bool hasResource, bool* infoLookedFor) {
    *infoLookedFor = false;
    if ((hasAfpInfo && hasResource) || !GetServerMigratesDotUnderscoreFiles()) {
        return true;
    }
    // Without a companion the refresh makes the missing streams empty.
    if (GetServerCreatesEmptyStreams()) {
        return false;
    }
    if (holdsCompanion()) {
        return false;
    }
    *infoLookedFor = !hasAfpInfo;
    return true;
}

// Whether a read of a folder's entry gave a file an entry can be made of.
bool IsListedFileOf(const catalog_volume* volume, const LISTED_FILE_INFORMATION& info) {
    return (info.Basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && info.FileIndex != 0 &&
           info.FileIndex != const_cast<catalog_volume*>(volume)->GetRootIndex();
}

}  // namespace

StEntriesFromListing::StEntriesFromListing(catalog_volume* volume, LONG folderID, UINT64 folderIndex)
    : mVolume(volume), mFolderID(folderID), mFolderIndex(folderIndex), mOuter(tListing) {
    tListing = this;
}

StEntriesFromListing::StEntriesFromListing(catalog_volume* volume, LONG folderID, UINT64 folderIndex, HANDLE folder,
                                           WString folderPath)
    : mVolume(volume), mFolderID(folderID), mFolderIndex(folderIndex), mFolder(folder),
      mFolderPath(std::move(folderPath)), mOpened(true), mOuter(tListing) {
    tListing = this;
}

StEntriesFromListing::~StEntriesFromListing() {
    tListing = mOuter;
    if (mFolder != INVALID_HANDLE_VALUE) {
        NTCloseHandle(&mFolder, __FILE__, __LINE__);
    }
}

StEntriesFromListing* StEntriesFromListing::Current(const catalog_volume* volume, LONG folderID) {
    StEntriesFromListing* listing = tListing;
    return listing != nullptr && listing->mVolume == volume && listing->mFolderID == folderID ? listing : nullptr;
}

bool StEntriesFromListing::Folder(HANDLE* handle, const WString** path) {
    if (!mOpened) {
        mOpened = true;
        // Opened as a file's entry opens its folder, and proven inside the
        // volume the same way.
        mFolder = mVolume->GetReadOnlyFileHandle(mFolderID, WString(), FILE_TRAVERSE | SYNCHRONIZE, &mFolderPath,
                                                 false, FILE_READ_ATTRIBUTES | SYNCHRONIZE, __FILE__, __LINE__);
        if (mFolder != INVALID_HANDLE_VALUE && mFolderPath.empty()) {
            NTCloseHandle(&mFolder, __FILE__, __LINE__);
        }
        if (mFolder == INVALID_HANDLE_VALUE) {
            QVLOG(CatNodeEntry, Debug, "StEntriesFromListing::Folder() folder 0x%llX cannot be opened (%lu)\n",
                  static_cast<unsigned long long>(mFolderIndex), static_cast<unsigned long>(GetLastError()));
        }
    }
    *handle = mFolder;
    *path = &mFolderPath;
    return mFolder != INVALID_HANDLE_VALUE;
}

BOOLEAN StEntriesFromListing::HoldsCompanion(HANDLE folder, const WString& onDiskName) {
    BOOLEAN holds = TRUE;
    if (QueryFolderHoldsPrefixedEntry(folder, onDiskName, kCompanionPrefix, &holds) != STATUS_SUCCESS) {
        return TRUE;
    }
    return holds;
}

bool StEntriesFromListing::ItemSecurityOf(const std::vector<BYTE>& descriptor, CatalogItemSecurity* security) {
    if (!mSecurityKnown || descriptor != mSecurityDescriptor) {
        mSecurityKnown = false;
        if (Installed<CatalogSecurityServices>::Get().GetItemSecurityFromDescriptor(descriptor, false, nullptr,
                                                                                    &mSecurity) != 0) {
            return false;
        }
        mSecurityDescriptor = descriptor;
        mSecurityKnown = true;
    }
    *security = mSecurity;
    return true;
}

bool StEntriesFromListing::UserRightsOf(const std::vector<BYTE>& descriptor, DWORD accessRights,
                                        const CatalogUser& user, DWORD* rights) {
    if (!mRightsKnown || accessRights != mRightsAccessRights || &user != mRightsUser ||
        user.mAFPUserID != mRightsUserID || descriptor != mRightsDescriptor) {
        mRightsKnown = false;
        if (Installed<CatalogSecurityServices>::Get().GetUserAccessRightsFromDescriptor(descriptor, false, user,
                                                                                        accessRights, &mRights) != 0) {
            return false;
        }
        mRightsDescriptor = descriptor;
        mRightsAccessRights = accessRights;
        mRightsUser = &user;
        mRightsUserID = user.mAFPUserID;
        mRightsKnown = true;
    }
    *rights = mRights;
    return true;
}

bool CatNodeEntry::InitializeFromListing(catalog_volume* volume, LONG parentID, const WString& name,
                                         StEntriesFromListing& listing) {
    HANDLE folder = INVALID_HANDLE_VALUE;
    const WString* folderPath = nullptr;
    if (name.empty() || !listing.Folder(&folder, &folderPath)) {
        return false;
    }
    // Security services that read the item's descriptor answer from the one
    // the listing reads.
    const bool readsSecurity = Installed<CatalogSecurityServices>::Get().ReadsItemSecurity();
    std::vector<BYTE> descriptor;
    LISTED_FILE_INFORMATION info;
    WString longName;
    if (QueryListedFile(folder, name, kAFPInfoStreamName + 1, kAFPResourceStreamName + 1, &info, &longName,
                        readsSecurity ? &descriptor : nullptr) != STATUS_SUCCESS ||
        !IsListedFileOf(volume, info)) {
        return false;
    }
    bool infoLookedFor = false;
    const auto holdsCompanion = [&] { return listing.HoldsCompanion(folder, longName) != FALSE; };
    if (!CompanionSettled(holdsCompanion, info.HasReadStream != FALSE, info.HasSizedStream != FALSE,
                          &infoLookedFor)) {
        return false;
    }
    WString fullPath = *folderPath;
    if (fullPath.empty() || fullPath.back() != u'/') {
        fullPath.push_back(u'/');
    }
    fullPath += longName;
    const LONG id = volume->GetIDFromIndex(info.FileIndex, true);
    if (id <= kAFPID_Root) {
        return false;  // the open would fail the same way, and say so
    }
    mID = id;
    FillFromListedFile(volume, parentID, std::move(fullPath), longName, info, descriptor, infoLookedFor, &listing);
    return true;
}

bool CatNodeEntry::InitializeInKeptFolder(catalog_volume* volume, LONG parentID, const WString& name) {
    if (name.empty() || parentID <= kAFPID_Root) {
        return false;
    }
    const HANDLE root = volume->GetRootHandle();
    const UINT64 folderIndex = volume->GetIndexFromID(parentID);
    if (root == INVALID_HANDLE_VALUE || folderIndex == kFileIndex_None) {
        return false;
    }
    const bool readsSecurity = Installed<CatalogSecurityServices>::Get().ReadsItemSecurity();
    std::vector<BYTE> descriptor;
    LISTED_FILE_INFORMATION info;
    WString longName;
    WString fullPath;
    if (QueryFileInKeptFolder(root, folderIndex, name, kAFPInfoStreamName + 1, kAFPResourceStreamName + 1, &info,
                              &longName, &fullPath, readsSecurity ? &descriptor : nullptr) != STATUS_SUCCESS ||
        !IsListedFileOf(volume, info) || !NTIsPathWithin(fullPath, volume->GetRootPath())) {
        return false;
    }
    return FinishInKeptFolder(volume, folderIndex, parentID, std::move(fullPath), longName, info, descriptor);
}

bool CatNodeEntry::InitializeByIDInKeptFolder(catalog_volume* volume, LONG id) {
    if (id <= kAFPID_Root) {
        return false;
    }
    const HANDLE root = volume->GetRootHandle();
    const UINT64 index = volume->GetIndexFromID(id);
    if (root == INVALID_HANDLE_VALUE || index == kFileIndex_None) {
        return false;
    }
    const bool readsSecurity = Installed<CatalogSecurityServices>::Get().ReadsItemSecurity();
    std::vector<BYTE> descriptor;
    LISTED_FILE_INFORMATION info;
    ULONGLONG folderIndex = 0;
    WString longName;
    WString fullPath;
    BOOLEAN holdsCompanion = TRUE;
    if (QueryFileByIndexInKeptFolder(root, index, kAFPInfoStreamName + 1, kAFPResourceStreamName + 1, &info,
                                     &folderIndex, &longName, &fullPath, readsSecurity ? &descriptor : nullptr,
                                     kCompanionPrefix, &holdsCompanion) != STATUS_SUCCESS ||
        !IsListedFileOf(volume, info) || !NTIsPathWithin(fullPath, volume->GetRootPath())) {
        return false;
    }
    const LONG parentID =
        folderIndex == volume->GetRootIndex() ? kAFPID_Root : volume->GetIDFromIndex(folderIndex, true);
    if (parentID < kAFPID_Root) {
        return false;  // the open finds the folder its own way, and says why it cannot
    }
    return FinishInKeptFolder(volume, folderIndex, parentID, std::move(fullPath), longName, info, descriptor,
                              &holdsCompanion);
}

bool CatNodeEntry::FinishInKeptFolder(catalog_volume* volume, UINT64 folderIndex, LONG parentID, WString fullPath,
                                      const WString& longName, const LISTED_FILE_INFORMATION& info,
                                      const std::vector<BYTE>& descriptor, const BOOLEAN* holdsCompanion) {
    const HANDLE root = volume->GetRootHandle();
    bool infoLookedFor = false;
    const auto folderHoldsCompanion = [&] {
        if (holdsCompanion != nullptr) {
            return *holdsCompanion != FALSE;
        }
        BOOLEAN holds = TRUE;
        return QueryKeptFolderHoldsPrefixedEntry(root, folderIndex, longName, kCompanionPrefix, &holds) !=
                   STATUS_SUCCESS ||
               holds != FALSE;
    };
    if (!CompanionSettled(folderHoldsCompanion, info.HasReadStream != FALSE, info.HasSizedStream != FALSE,
                          &infoLookedFor)) {
        return false;
    }
    const LONG id = volume->GetIDFromIndex(info.FileIndex, true);
    if (id <= kAFPID_Root) {
        return false;  // the open would fail the same way, and say so
    }
    mID = id;
    FillFromListedFile(volume, parentID, std::move(fullPath), longName, info, descriptor, infoLookedFor, nullptr);
    return true;
}

void CatNodeEntry::FillFromListedFile(catalog_volume* volume, LONG parentID, WString fullPath,
                                      const WString& longName, const LISTED_FILE_INFORMATION& info,
                                      const std::vector<BYTE>& descriptor, bool infoLookedFor,
                                      StEntriesFromListing* listing) {
    CatalogSecurityServices& security = Installed<CatalogSecurityServices>::Get();

    // Initialize
    mVolume = volume;
    mLogVolume = volume->GetLogIdentity();
    mFileIndex = info.FileIndex;
    mFullPath = std::move(fullPath);
    mLongName = longName;
    if (mLongName.size() > kMaxShortNameLength) {
        SetShortHexFooName();
    }
    mParentID = parentID;
    mBackupTime = kBackupTimeNever;
    std::memset(mFinderInfo, 0, sizeof mFinderInfo);
    mAttributes = 0;
    mOwnerID = mGroupID = mAccessRights = mUnixPermissions = 0;

    // RefreshFromDisk of a file
    mCompanionLookedFor = infoLookedFor;
    mIsDirectory = false;
    ApplyAttributes(info.Basic.FileAttributes);
    mCreateDate = AFPDateOf(info.Basic.CreationTime);
    mModDate = AFPDateOf(info.Basic.LastWriteTime);
    mDataForkSize = static_cast<UINT64>(info.EndOfFile);
    mResourceForkSize = info.HasSizedStream ? static_cast<UINT64>(info.SizedStreamLength) : 0;
    ClearAccessRightsCache();
    if (GetSupportUNIXPermissions()) {
        CatalogItemSecurity itemSecurity;
        const bool known = listing != nullptr
                               ? listing->ItemSecurityOf(descriptor, &itemSecurity)
                               : security.GetItemSecurityFromDescriptor(descriptor, false, nullptr, &itemSecurity) == 0;
        if (known) {
            mOwnerID = itemSecurity.mOwnerID;
            mGroupID = itemSecurity.mGroupID;
            mAccessRights = itemSecurity.mAccessRights;
            mUnixPermissions = security.ConvertAFPAccessRightsToUNIXMode(mAccessRights, false, mIsSymbolicLink);
        }
    }
    mRefCount.store(1, std::memory_order_release);  // the creator's reference

    // SyncFinderInfoFromDisk: the AFP info record, else the type and
    // creator the file's extension maps to.
    const bool recordRead = !mCompanionLookedFor && info.HasReadStream && info.ReadLength >= kAFPInfoSize;
    mCompanionLookedFor = false;
    if (recordRead) {
        std::memcpy(mFinderInfo, info.ReadBytes + kAFPInfoFinderInfoOffset, 32);
        mBackupTime = LittleEndian32(info.ReadBytes + 12);
        std::memcpy(mProDOSInfo, info.ReadBytes + kAFPInfoProDOSOffset, 6);
        SetFinderInvisible((mAttributes & kAFPAttribute_Invisible) != 0);
    } else {
        DWORD type = 0, creator = 0;
        if (LookupTypeCreatorForFile(mLongName, &type, &creator) || type != 0 || creator != 0) {
            for (int i = 0; i < 4; ++i) {
                mFinderInfo[i] = static_cast<BYTE>(type >> (24 - 8 * i));
                mFinderInfo[4 + i] = static_cast<BYTE>(creator >> (24 - 8 * i));
            }
        }
    }
    if (const catalog_session* session = StRightsWithNewEntries::Current(); session != nullptr) {
        DWORD rights = 0;
        GetAccessRightsFromDescriptor(descriptor, session->GetCatalogUser(), &rights, listing);
    }
    mCompanionAnswered = false;
}
