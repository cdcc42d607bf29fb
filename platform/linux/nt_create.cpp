// NtCreateFile and NtClose: opening, creating and overwriting files,
// folders and named streams by path, and opening items by file index.
//
// An open first finds the item with an O_PATH descriptor (which follows
// nothing and grants nothing), decides the access it may have, and only
// then opens the data with the caller's identity, so that the kernel
// checks the caller's rights on the item itself. Share modes are checked
// before any change (truncation, stream removal) is made.
#include "platform/linux/nt_internal.h"
#include "platform/linux/nt_security_internal.h"
#include "platform/linux/sys_calls.h"
#include "platform/nt_folder_proofs.h"
#include "platform/nt_names.h"
#include "platform/parked_identity.h"
#include "platform/token.h"

#include <dirent.h>
#include <fcntl.h>

#include <cerrno>
#include <cstring>

namespace ntlayer {

namespace {

constexpr ACCESS_MASK kReadData = FILE_READ_DATA | FILE_EXECUTE;
constexpr ACCESS_MASK kWriteData = FILE_WRITE_DATA | FILE_APPEND_DATA;
constexpr ACCESS_MASK kChildChange = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD;

ACCESS_MASK MapGenericAccess(ACCESS_MASK access) {
    ACCESS_MASK mapped = access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
    if (access & GENERIC_READ) mapped |= FILE_GENERIC_READ;
    if (access & GENERIC_WRITE) mapped |= FILE_GENERIC_WRITE;
    if (access & GENERIC_EXECUTE) mapped |= FILE_GENERIC_EXECUTE;
    if (access & GENERIC_ALL) mapped |= FILE_ALL_ACCESS;
    return mapped;
}

// The path of the entry `name` of the folder at `folderPath`, built in one
// allocation: every new handle keeps one.
std::string EntryPath(const std::string& folderPath, const std::string& name) {
    const bool atTop = folderPath == "/";
    std::string path;
    path.reserve(folderPath.size() + 1 + name.size());
    path.append(folderPath);
    if (!atTop) {
        path.push_back('/');
    }
    path.append(name);
    return path;
}

bool CallerMay(int fd, int mode) {
    return Sys().FAccessAt(fd, "", mode, AT_EACCESS | AT_EMPTY_PATH) == 0;
}

bool IsDosReadOnly(int fd, const struct statx& st) {
    dosinfo::DosInfo info;
    ReadDosInfo(fd, "", st, &info);
    return info.mHasAttributes && (info.mAttributes & FILE_ATTRIBUTE_READONLY);
}

// The access a caller gets on an existing item, and how its data is opened.
struct Grant {
    ACCESS_MASK mGranted = 0;
    int mDataFlags = -1;  // -1: attributes only (O_PATH)
};

NTSTATUS DecideAccess(ACCESS_MASK desired, bool maximum, int fd, const struct statx& st, const FdRef& parent,
                      Grant* grant) {
    const bool isDirectory = S_ISDIR(st.stx_mode);
    constexpr ACCESS_MASK kImplicit = FILE_READ_ATTRIBUTES | SYNCHRONIZE | READ_CONTROL | FILE_READ_EA;
    // The access check over the item's descriptor decides; the kernel then
    // checks the data open again with the caller's credentials. Delete by
    // the folder's right to delete children matters only to an open that
    // asks for delete or for all it may have: the folder's descriptor is
    // read for those alone.
    const bool weighsDelete = maximum || (desired & DELETE) != 0;
    const ACCESS_MASK allowed =
        CallerMaximumAccess(fd, st, parent && weighsDelete ? parent->Get() : -1) | kImplicit;
    if (desired & ~allowed) {
        return STATUS_ACCESS_DENIED;
    }
    ACCESS_MASK granted = desired | kImplicit;
    if (maximum) {
        granted |= allowed;
    }
    auto refuse = [&](ACCESS_MASK rights) -> bool {
        if (maximum && (desired & rights) == 0) {
            granted &= ~rights;  // only asked for through MAXIMUM_ALLOWED
            return false;
        }
        return true;
    };
    if (isDirectory) {
        if ((granted & kChildChange) && !CallerMay(fd, W_OK | X_OK)) {
            if (refuse(kChildChange)) {
                return STATUS_ACCESS_DENIED;
            }
        }
        if (granted & FILE_LIST_DIRECTORY) {
            if (!CallerMay(fd, R_OK) && refuse(FILE_LIST_DIRECTORY)) {
                return STATUS_ACCESS_DENIED;
            }
        }
        grant->mDataFlags = (granted & FILE_LIST_DIRECTORY) ? O_RDONLY : -1;
        grant->mGranted = granted;
        return STATUS_SUCCESS;
    }
    if (!S_ISREG(st.stx_mode)) {
        if (granted & (kReadData | kWriteData)) {
            if (refuse(kReadData | kWriteData)) {
                return STATUS_ACCESS_DENIED;
            }
            granted &= ~(kReadData | kWriteData);
        }
        grant->mGranted = granted;
        return STATUS_SUCCESS;
    }
    if ((granted & kWriteData) && IsDosReadOnly(fd, st)) {
        if (refuse(kWriteData)) {
            return STATUS_ACCESS_DENIED;
        }
        granted &= ~kWriteData;
    }
    if (maximum) {
        if ((granted & kReadData) && !CallerMay(fd, R_OK)) granted &= ~(kReadData & ~desired);
        if ((granted & kWriteData) && !CallerMay(fd, W_OK)) granted &= ~(kWriteData & ~desired);
    }
    const bool read = granted & kReadData;
    const bool write = granted & kWriteData;
    grant->mDataFlags = read && write ? O_RDWR : write ? O_WRONLY : read ? O_RDONLY : -1;
    grant->mGranted = granted;
    return STATUS_SUCCESS;
}

struct Request {
    ACCESS_MASK mAccess = 0;
    bool mMaximum = false;
    ULONG mShare = 0;
    ULONG mDisposition = FILE_OPEN;
    ULONG mOptions = 0;
    ULONG mAttributes = 0;
};

// Where a lookup starts.
struct Base {
    FdRef mFolder;
    NodeKey mKey;
    VolumeRef mVolume;
    bool mContained = true;
    ObjectRef mObject;  // the RootDirectory handle, when there is one
};

// A found or created item.
struct Item {
    FdRef mFd;  // O_PATH, or the data descriptor of a new file
    bool mPathOnly = true;
    struct statx mStat;
    FdRef mParent;
    NodeKey mParentKey;
    std::string mName;
    bool mCreated = false;
    bool mParentHintCurrent = false;  // a file's parent hint names mParent
    std::uint64_t mIndex = 0;         // the item's file index when it was opened by it or kept for it
    std::uint64_t mParentIndex = 0;   // mParent's file index when known
    // mFd was found by file index: the handle's descriptor is opened again
    // through mParent and mName (so that the kernel can name it), and that
    // descriptor is checked to be the same item (not for a handle that
    // holds no data and kept the path it was found under).
    bool mReconnect = false;
    std::string mPathAtOpen;  // see FileObject::mPathAtOpen
    // mParent's statx, read by its own open within the same fresh-open
    // scope (see StFreshOpens).
    bool mHasParentStat = false;
    struct statx mParentStat {};
};

// Within StOpensWithoutData: an open that would read a file's data and do
// nothing else keeps its decision but no descriptor that reads. The kernel
// checks the read the data open would have made, with the caller's
// identity, on the descriptor the item was found by (the service reads
// everything, as the access check already said).
NTSTATUS KeepNoData(const Item& item, Grant* grant) {
    if (grant->mDataFlags != O_RDONLY) {
        return STATUS_SUCCESS;
    }
    if (CallerImpersonates() && !CallerMay(item.mFd->Get(), R_OK)) {
        return STATUS_ACCESS_DENIED;
    }
    grant->mDataFlags = -1;
    grant->mGranted &= ~kReadData;
    return STATUS_SUCCESS;
}

NTSTATUS StatItem(Item* item) { return StatFd(item->mFd->Get(), &item->mStat); }

// Whether the entry `name` of folder `dirFd` is the item with `key`.
bool IsEntryOf(int dirFd, const std::string& name, const NodeKey& key) {
    struct statx st;
    StServiceFileIdentity service;
    return Sys().Statx(dirFd, name.c_str(), AT_SYMLINK_NOFOLLOW, 0x0100U /*STATX_INO*/, &st) == 0 && KeyOf(st) == key;
}

NTSTATUS EnsureParentKey(Item* item) {
    if (item->mParentKey.mDevice != 0 || item->mParentKey.mInode != 0) {
        return STATUS_SUCCESS;
    }
    struct statx st;
    const NTSTATUS status = StatFd(item->mParent->Get(), &st);
    if (status == STATUS_SUCCESS) {
        item->mParentKey = KeyOf(st);
    }
    return status;
}

std::uint64_t FolderIndex(const Base& base, const FdRef& folder, const NodeKey& key) {
    if (base.mObject && base.mObject->mNode && base.mObject->mNode->mKey == key) {
        return NodeIndex(*base.mObject->mNode, folder->Get());
    }
    std::uint64_t index = 0;
    FileIndexOf(folder->Get(), &index, nullptr);
    return index;
}

// Creates `name` in the item's parent. STATUS_OBJECT_NAME_COLLISION when an
// entry matches it ignoring case.
NTSTATUS CreateEntry(const Base& base, const Request& request, bool directory, Item* item) {
    NTSTATUS status = EnsureParentKey(item);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    if (NodeRef parentNode = FindOpenNode(item->mParentKey); parentNode && IsDeletePending(*parentNode)) {
        return STATUS_DELETE_PENDING;
    }
    status = CheckFolderRights(item->mParent->Get(), directory ? FILE_ADD_SUBDIRECTORY : FILE_ADD_FILE);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    int fd;
    {
        StFolderChange change(item->mParent->Get(), item->mParentKey, true);
        std::string existing;
        if (change.FindExisting(item->mName, &existing)) {
            return STATUS_OBJECT_NAME_COLLISION;
        }
        const std::uint64_t resolve = base.mContained ? kResolveBeneath : kResolveNoLinks;
        if (directory) {
            if (Sys().MkdirAt(item->mParent->Get(), item->mName.c_str(), 0777) != 0) {
                return StatusFromErrno(errno);
            }
            fd = Sys().OpenAt2(item->mParent->Get(), item->mName.c_str(),
                               O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0, resolve);
        } else {
            fd = Sys().OpenAt2(item->mParent->Get(), item->mName.c_str(),
                               O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0666, resolve);
        }
        if (fd < 0) {
            return StatusFromErrno(errno);
        }
        change.Added(item->mName);
    }
    item->mFd = MakeFd(fd);
    item->mPathOnly = directory;
    item->mCreated = true;
    status = StatItem(item);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    InheritOnCreate(item->mParent->Get(), fd, item->mStat,
                    base.mVolume ? base.mVolume->mNewItemMask.load(std::memory_order_relaxed) : 0);
    status = StatItem(item);  // the inherited descriptor may have changed owner and mode
    if (status != STATUS_SUCCESS) {
        return status;
    }
    dosinfo::DosInfo info;
    const ULONG stored = request.mAttributes & dosinfo::kStoredAttributes & ~FILE_ATTRIBUTE_ARCHIVE;
    if (stored != 0) {
        info.mHasAttributes = true;
        info.mAttributes = (request.mAttributes & dosinfo::kStoredAttributes) | (directory ? 0 : FILE_ATTRIBUTE_ARCHIVE);
    }
    if (!directory && base.mVolume) {
        info.mHasParentHint = true;
        info.mParentIndex = FolderIndex(base, item->mParent, item->mParentKey);
    }
    if (!info.Empty()) {
        WriteDosInfo(fd, item->mStat, info);
    }
    return STATUS_SUCCESS;
}

// Finds the last component in the item's parent; creates it when the
// disposition says so.
NTSTATUS FindOrCreate(const Base& base, const Request& request, bool forStream, Item* item) {
    const bool wantDirectory = (request.mOptions & FILE_DIRECTORY_FILE) && !forStream;
    if (base.mContained && IsPrivateName(item->mName)) {
        return request.mDisposition == FILE_OPEN || request.mDisposition == FILE_OVERWRITE
                   ? STATUS_OBJECT_NAME_NOT_FOUND
                   : STATUS_ACCESS_DENIED;
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (request.mDisposition != FILE_CREATE || forStream) {
            int fd = -1;
            std::string actual;
            const NTSTATUS status = OpenEntry(item->mParent, item->mParentKey, item->mName, O_PATH, base.mContained,
                                              &fd, &actual);
            if (status == STATUS_SUCCESS) {
                item->mFd = MakeFd(fd);
                item->mName = actual;
                return StatItem(item);
            }
            if (status != STATUS_OBJECT_NAME_NOT_FOUND) {
                return status;
            }
            if (request.mDisposition == FILE_OPEN || request.mDisposition == FILE_OVERWRITE) {
                return STATUS_OBJECT_NAME_NOT_FOUND;
            }
        }
        std::u16string wide = ntnames::FromDiskName(item->mName);
        if (ntnames::CheckComponent(wide, true) != STATUS_SUCCESS) {
            return STATUS_OBJECT_NAME_INVALID;
        }
        const NTSTATUS status = CreateEntry(base, request, wantDirectory, item);
        // Lost a race with another creator under OPEN_IF: open theirs.
        if (status == STATUS_OBJECT_NAME_COLLISION && (forStream || request.mDisposition != FILE_CREATE)) {
            continue;
        }
        return status;
    }
    return STATUS_OBJECT_NAME_COLLISION;
}

NTSTATUS ResolveBase(OBJECT_ATTRIBUTES* attributes, const ntnames::ParsedPath& parsed, Base* base,
                     std::vector<std::string>* components) {
    components->clear();
    for (const auto& component : parsed.mComponents) {
        std::string disk;
        if (!ntnames::ToDiskName(component, &disk) || disk.size() > ntnames::kMaxComponentBytes) {
            return STATUS_OBJECT_NAME_INVALID;
        }
        components->push_back(std::move(disk));
    }
    if (attributes->RootDirectory != nullptr) {
        base->mObject = LookupHandle(attributes->RootDirectory);
        if (!base->mObject) {
            return STATUS_INVALID_HANDLE;
        }
        if (base->mObject->mKind == ObjectKind::Stream || base->mObject->mKind == ObjectKind::Link) {
            return STATUS_INVALID_PARAMETER;
        }
        if (base->mObject->mKind == ObjectKind::File && !components->empty()) {
            return STATUS_INVALID_PARAMETER;
        }
        base->mFolder = base->mObject->mFd;
        base->mKey = base->mObject->mNode->mKey;
        base->mVolume = base->mObject->mVolume;
        return STATUS_SUCCESS;
    }
    FullPathStart start;
    const NTSTATUS status = ResolveFullPath(*components, &start);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    base->mFolder = std::move(start.mFolder);
    base->mKey = start.mKey;
    base->mVolume = std::move(start.mVolume);
    base->mContained = start.mContained;
    *components = std::move(start.mRest);
    return STATUS_SUCCESS;
}

// Where the folder a file was found in lies. A folder its parent hint
// named is kept by the volume: proven inside before, it is placed by the
// path it was proven under, and the statx read then is the folder's. The
// file's path at open is made from the folder's path where one is known
// (straight from the kept one: no copy of it on the way).
NTSTATUS PlaceFileFolder(const VolumeRef& volume, const NodeKey& rootKey, Item* item, Placement* placement) {
    CachedFolder kept;
    const std::uint64_t epoch = FolderProofEpoch();
    bool looked = false;
    if (volume && item->mParentIndex != 0 && FindCachedFolder(*volume, item->mParentIndex, &kept) &&
        kept.mKey == item->mParentKey && PlaceKeptFolder(*volume, kept, &item->mParentStat, &looked)) {
        item->mHasParentStat = looked;
        *placement = Placement::Inside;
        if (!kept.mPlace->mPath.empty()) {
            item->mPathAtOpen = EntryPath(kept.mPlace->mPath, item->mName);
        }
        if (looked && kept.mPlace->mEpoch != epoch) {
            // Proven again: stamped anew.
            NoteKeptFolderPlace(*volume, item->mParentIndex, item->mParentKey, kept.mPlace->mPath,
                                kept.mPlace->mBelowRoot, epoch);
        }
        return STATUS_SUCCESS;
    }
    std::string folderPath;
    std::string belowRoot;
    if (volume &&
        PlaceFolderByKernelPath(*volume, item->mParent->Get(), item->mParentKey, placement, &folderPath, &belowRoot)) {
        if (item->mParentIndex != 0) {
            NoteKeptFolderPlace(*volume, item->mParentIndex, item->mParentKey, folderPath, belowRoot, epoch);
        }
        if (*placement == Placement::Inside && !folderPath.empty()) {
            item->mPathAtOpen = EntryPath(folderPath, item->mName);
        }
        return STATUS_SUCCESS;
    }
    return PlaceFolder(rootKey, item->mParent->Get(), item->mParentKey, placement);
}

// Opens an item by its file index, beneath the folder `rootObject` (the
// root of its volume, as a rule). What the index names is placed by walking
// up from its folder to the root, so an item moved out of the volume, or
// one in the stream depot, is refused however it got there:
// STATUS_INVALID_PARAMETER when the index names nothing in the volume (no
// such item, another file system, outside the root, the depot),
// STATUS_FILE_DELETED when the item has no name left, and
// STATUS_OBJECT_PATH_NOT_FOUND when the file exists but its folder cannot
// be found (no parent hint, and the kernel cannot name it).
// `needFolderParent`: the folder above a folder is wanted now (the access
// decision may take the right to delete from it); otherwise a folder's own
// location is left for the layer to find when first asked (most folders
// opened by index only anchor a relative open).
NTSTATUS OpenByIndex(const ObjectRef& rootObject, std::uint64_t index, bool needFolderParent, Item* item,
                     VolumeRef* volume) {
    *volume = rootObject->mVolume;
    if (!*volume && rootObject->mKind != ObjectKind::Directory) {
        return STATUS_INVALID_PARAMETER;
    }
    const NodeKey rootKey = *volume ? (*volume)->mKey : rootObject->mNode->mKey;
    int handleType = *volume ? (*volume)->mHandleType : 0;
    FdRef mountFd = *volume ? (*volume)->mMountFd : nullptr;
    if (!*volume) {
        std::uint64_t ignored;
        const NTSTATUS status = FileIndexOf(rootObject->mFd->Get(), &ignored, &handleType);
        if (status != STATUS_SUCCESS) {
            return status;
        }
        StServiceFileIdentity service;
        const int fd = Sys().OpenAt(rootObject->mFd->Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
        if (fd < 0) {
            return StatusFromErrno(errno);
        }
        mountFd = MakeFd(fd);
    }

    // A folder the volume keeps open by its index is that folder (the index
    // carries its generation); a deleted one is left to the file system's
    // own answer. Where it lies is decided below as for any other.
    CachedFolder kept;
    bool fromCache = false;
    bool placedByKeptPath = false;
    const std::uint64_t epoch = FolderProofEpoch();
    NTSTATUS status;
    if (*volume && FindCachedFolder(**volume, index, &kept)) {
        item->mFd = kept.mFd;
        bool looked = false;
        placedByKeptPath = PlaceKeptFolder(**volume, kept, &item->mStat, &looked);
        status = placedByKeptPath && looked ? STATUS_SUCCESS : StatItem(item);
        if (placedByKeptPath && looked && kept.mPlace->mEpoch != epoch) {
            NoteKeptFolderPlace(**volume, index, kept.mKey, kept.mPlace->mPath, kept.mPlace->mBelowRoot, epoch);
        }
        fromCache = status == STATUS_SUCCESS && item->mStat.stx_nlink != 0;
        if (!fromCache) {
            ForgetCachedFolder(**volume, index);
        }
    }
    if (!fromCache) {
        int opened;
        status = OpenByFileIndex(mountFd, handleType, index, &opened);
        if (status != STATUS_SUCCESS) {
            return status;
        }
        item->mFd = MakeFd(opened);
        status = StatItem(item);
        if (status != STATUS_SUCCESS) {
            return status;
        }
    }
    const int fd = item->mFd->Get();
    item->mIndex = index;
    const NodeKey key = KeyOf(item->mStat);
    if (key.mDevice != rootKey.mDevice) {
        return STATUS_INVALID_PARAMETER;
    }
    if (item->mStat.stx_nlink == 0) {
        return STATUS_FILE_DELETED;
    }

    // The folder that holds the item, and its name there.
    bool fromHint = true;
    if (S_ISDIR(item->mStat.stx_mode)) {
        Placement placement = Placement::Inside;
        std::string kernelPath;
        std::string belowRoot;
        if (placedByKeptPath) {
            kernelPath = kept.mPlace->mPath;  // as the kernel named it when it was proven inside
        } else {
            status = *volume && PlaceFolderByKernelPath(**volume, fd, key, &placement, &kernelPath, &belowRoot)
                         ? STATUS_SUCCESS
                         : PlaceFolder(rootKey, fd, key, &placement, &item->mParent, &item->mParentKey);
            if (status != STATUS_SUCCESS) {
                return status;
            }
        }
        if (placement != Placement::Inside) {
            return STATUS_INVALID_PARAMETER;
        }
        item->mPathAtOpen = kernelPath;
        if (*volume && !fromCache) {
            KeepFolder(**volume, index, CachedFolder{item->mFd, key, MakeFolderPlace(kernelPath, belowRoot, epoch)});
        } else if (*volume && !belowRoot.empty()) {
            NoteKeptFolderPlace(**volume, index, key, kernelPath, belowRoot, epoch);
        }
        if (key == rootKey) {
            item->mParent.reset();
            return STATUS_SUCCESS;  // the root itself
        }
        if (!item->mParent && !needFolderParent) {
            return STATUS_SUCCESS;  // placed inside; Locate finds where when asked
        }
        // The walk opened the folder above on its first step.
        if (!item->mParent && ParentOfFolder(fd, &item->mParent, &item->mParentKey) != STATUS_SUCCESS) {
            return STATUS_OBJECT_PATH_NOT_FOUND;
        }
        // The kernel's path just read names the entry: checked to be the
        // folder itself, else the folder above is searched.
        const std::string leaf = kernelPath.empty() ? std::string() : kernelPath.substr(kernelPath.rfind('/') + 1);
        if (!leaf.empty() && IsEntryOf(item->mParent->Get(), leaf, key)) {
            item->mName = leaf;
        } else if (!NameInFolder(item->mParent->Get(), fd, key, &item->mName)) {
            return STATUS_OBJECT_PATH_NOT_FOUND;
        }
        return STATUS_SUCCESS;
    }
    status = LocateFile(*volume, fd, key, &item->mParent, &item->mName, &fromHint, &item->mStat, &item->mParentKey,
                        &item->mParentIndex);
    // A folder the caller gave for this open (StFolderOfFileForOpen): the
    // file is placed through it as through a note, and none is written.
    bool inGivenFolder = false;
    if (status == STATUS_OBJECT_PATH_NOT_FOUND && *volume) {
        status = LocateFileInGivenFolder(**volume, index, fd, item->mStat, &item->mParent, &item->mName,
                                         &item->mParentKey, &item->mParentIndex);
        inGivenFolder = status == STATUS_SUCCESS;
    }
    if (status != STATUS_SUCCESS) {
        return status;
    }
    if (*volume && IsPrivateName(item->mName)) {
        return STATUS_INVALID_PARAMETER;  // one of the server's own files (a search index)
    }
    Placement placement;
    status = PlaceFileFolder(*volume, rootKey, item, &placement);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    if (placement != Placement::Inside) {
        return STATUS_INVALID_PARAMETER;
    }
    // The handle's descriptor is reached through its folder once its access
    // is decided (FinishItem): one found by handle alone may be nameless
    // after the kernel's caches drop.
    item->mReconnect = true;
    if (!fromHint && !inGivenFolder && *volume && !(*volume)->mReadOnly.load()) {
        RecordParentHint(fd, item->mParent->Get());
    }
    // Either way the hint now names the folder the file was found in; or,
    // for a folder given for the open, no note is wanted, now or later
    // through the handle.
    item->mParentHintCurrent = *volume != nullptr;
    return STATUS_SUCCESS;
}

// An item found by its index is given to a caller only when the caller
// could have reached it by its path: every folder from the one that holds
// it up to the root must let the caller search it. The service itself is
// not asked (it reaches everything). Folders are walked by "..", never by
// name, from the folder the open proved to lie inside the root. While the
// volume's proofs are trusted, a folder the same identity was found able to
// reach is not walked again until a folder's permissions change (the
// root's too) or a folder is renamed, moved or removed (the access epoch).
NTSTATUS CheckReachableByPath(const Item& item, const NodeKey& rootKey, const VolumeRef& volume) {
    if (KeyOf(item.mStat) == rootKey) {
        return STATUS_SUCCESS;
    }
    // A thread that impersonates no one acts as the service once a parked
    // impersonation is settled: no need to ask the kernel who it is.
    if (!GetThreadToken()) {
        SettleImpersonation();
        return STATUS_SUCCESS;
    }
    const unsigned int fsuid = CurrentFsUid();
    if (fsuid == ServiceFileUid()) {
        return STATUS_SUCCESS;
    }
    constexpr int kMaxDepth = 4096;  // deeper than any path can be
    const std::uint64_t epoch = FolderAccessEpoch();
    FdRef folder = item.mParent;
    NodeKey key;
    if (folder && (item.mParentKey.mDevice != 0 || item.mParentKey.mInode != 0)) {
        key = item.mParentKey;
    } else if (folder) {
        struct statx st;
        if (StatFd(folder->Get(), &st) != STATUS_SUCCESS) {
            return STATUS_OBJECT_PATH_NOT_FOUND;
        }
        key = KeyOf(st);
    } else if (const NTSTATUS status = ParentOfFolder(item.mFd->Get(), &folder, &key); status != STATUS_SUCCESS) {
        return status;
    }
    const std::string verdict = volume && volume->mProofsTrusted.load(std::memory_order_acquire)
                                    ? ReachVerdictKey(ReachKind::Walk, key.mInode, key.mDevice, fsuid)
                                    : std::string();
    if (!verdict.empty() && KnownReachable(*volume, verdict, epoch)) {
        return STATUS_SUCCESS;
    }
    for (int depth = 0; depth < kMaxDepth; ++depth) {
        if (!CallerMay(folder->Get(), X_OK)) {
            return STATUS_ACCESS_DENIED;
        }
        if (key == rootKey) {
            if (!verdict.empty()) {
                NoteReachable(*volume, verdict, epoch);
            }
            return STATUS_SUCCESS;
        }
        FdRef above;
        const NTSTATUS status = ParentOfFolder(folder->Get(), &above, &key);
        if (status != STATUS_SUCCESS) {
            return status;
        }
        folder = std::move(above);
    }
    return STATUS_ACCESS_DENIED;
}

// A file just opened by its name in a folder whose index is known: when
// its parent hint already names that folder, the handle needs no look at
// where the file lies when its index is first asked for.
void NoteCurrentParentHint(const VolumeRef& volume, Item* item) {
    if (!volume || item->mCreated || item->mParentIndex == 0 || !S_ISREG(item->mStat.stx_mode)) {
        return;
    }
    dosinfo::DosInfo info;
    ReadDosInfoAsService(item->mFd->Get(), "", item->mStat, &info);
    item->mParentHintCurrent = info.mHasParentHint && info.mParentIndex == item->mParentIndex;
}

// An item opened by name right in a folder handle opened within the same
// fresh-open scope takes what that folder's open read: its statx, and its
// path at open with the item's own on-disk name as the item's path at open
// (the kernel would give the same now).
void KeepFromFreshFolder(const Base& base, std::size_t componentCount, Item* item) {
    const ObjectRef& folder = base.mObject;
    if (componentCount != 1 || !folder || folder->mFreshScope == 0 || folder->mFreshScope != CurrentFreshScope() ||
        item->mParent != base.mFolder) {
        return;
    }
    item->mHasParentStat = true;
    item->mParentStat = folder->mFreshStat;
    const std::string& folderPath = folder->mPathAtOpen;
    if (!folderPath.empty()) {
        item->mPathAtOpen = EntryPath(folderPath, item->mName);
    }
}

// Builds the handle of a found or created file or folder.
NTSTATUS FinishItem(const Request& request, const VolumeRef& volume, Item& item, ULONG_PTR* information,
                    HANDLE* handle) {
    const struct statx& st = item.mStat;
    const bool isDirectory = S_ISDIR(st.stx_mode);
    const bool isLink = S_ISLNK(st.stx_mode);
    if (isLink && !(request.mOptions & FILE_OPEN_REPARSE_POINT)) {
        return STATUS_IO_REPARSE_TAG_NOT_HANDLED;
    }
    if ((request.mOptions & FILE_DIRECTORY_FILE) && !isDirectory) {
        return STATUS_NOT_A_DIRECTORY;
    }
    if ((request.mOptions & FILE_NON_DIRECTORY_FILE) && isDirectory) {
        return STATUS_FILE_IS_A_DIRECTORY;
    }
    const bool overwrite = !item.mCreated && (request.mDisposition == FILE_SUPERSEDE ||
                                              request.mDisposition == FILE_OVERWRITE ||
                                              request.mDisposition == FILE_OVERWRITE_IF);
    if (!item.mCreated && request.mDisposition == FILE_CREATE) {
        return STATUS_OBJECT_NAME_COLLISION;
    }
    if (overwrite && (isDirectory || isLink)) {
        return isDirectory ? STATUS_FILE_IS_A_DIRECTORY : STATUS_ACCESS_DENIED;
    }

    auto object = std::make_shared<FileObject>();
    object->mKind = isDirectory ? ObjectKind::Directory : isLink ? ObjectKind::Link : ObjectKind::File;
    object->mShare = request.mShare;
    object->mOptions = request.mOptions;
    object->mVolume = volume;

    Grant grant;
    if (item.mCreated) {
        grant.mGranted = request.mAccess | FILE_READ_ATTRIBUTES | SYNCHRONIZE | READ_CONTROL | FILE_READ_EA;
        if (request.mMaximum) {
            grant.mGranted |= FILE_ALL_ACCESS;
        }
        if (isDirectory) {
            grant.mDataFlags = (grant.mGranted & FILE_LIST_DIRECTORY) ? O_RDONLY : -1;
        }
    } else {
        ACCESS_MASK desired = request.mAccess;
        if (overwrite) {
            desired |= FILE_WRITE_DATA;
        }
        NTSTATUS status = DecideAccess(desired, request.mMaximum, item.mFd->Get(), st, item.mParent, &grant);
        if (status == STATUS_SUCCESS && !overwrite && S_ISREG(st.stx_mode) && OpensWithoutData()) {
            status = KeepNoData(item, &grant);
        }
        if (status != STATUS_SUCCESS) {
            return status;
        }
    }
    if ((request.mOptions & FILE_DELETE_ON_CLOSE) && !(grant.mGranted & DELETE)) {
        return STATUS_INVALID_PARAMETER;
    }
    // The data descriptor, opened with the caller's identity.
    if (item.mReconnect && grant.mDataFlags < 0 && OpensWithoutData() && !item.mPathAtOpen.empty()) {
        // Nothing to open: the descriptor the index found is the item, and
        // the path kept from its placement names it should the kernel's
        // caches forget its name.
        object->mFd = item.mFd;
        object->mPathOnly = true;
    } else if (item.mReconnect) {
        // Through the folder the item was found in, checked to be the item
        // whose access was just decided (not one put in its place since).
        const int flags = grant.mDataFlags >= 0 ? grant.mDataFlags | O_NONBLOCK | O_NOCTTY : O_PATH;
        const int fd = Sys().OpenAt2(item.mParent->Get(), item.mName.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0,
                                     kResolveBeneath);
        if (fd < 0) {
            // Gone from there, or something else (a link, a mount) in its place.
            return errno == ENOENT || errno == ELOOP || errno == EXDEV || errno == ENOTDIR
                       ? STATUS_OBJECT_PATH_NOT_FOUND
                       : StatusFromErrno(errno);
        }
        FdRef connected = MakeFd(fd);
        struct statx connectedSt;
        if (StatFd(fd, &connectedSt) != STATUS_SUCCESS || !(KeyOf(connectedSt) == KeyOf(st))) {
            return STATUS_OBJECT_PATH_NOT_FOUND;
        }
        item.mStat = connectedSt;
        item.mFd = connected;
        object->mFd = std::move(connected);
        object->mPathOnly = grant.mDataFlags < 0;
    } else if (grant.mDataFlags >= 0 && item.mPathOnly) {
        int fd;
        const NTSTATUS status = ReopenFd(item.mFd->Get(), isDirectory, grant.mDataFlags, &fd);
        if (status != STATUS_SUCCESS) {
            return status;
        }
        object->mFd = MakeFd(fd);
        object->mPathOnly = false;
    } else {
        object->mFd = item.mFd;
        object->mPathOnly = item.mPathOnly;
    }
    object->mGranted = grant.mGranted;
    object->mPathAtOpen = std::move(item.mPathAtOpen);
    if (!item.mCreated && !overwrite) {
        // A new or overwritten item changes after its statx was read.
        KeepFreshOpen(*object, item.mStat, item.mParent, item.mName,
                      item.mHasParentStat ? &item.mParentStat : nullptr);
    }

    NTSTATUS status = AttachOpen(*object, KeyOf(st), isDirectory, std::string(), object->mGranted, request.mShare);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    if (item.mParentHintCurrent) {
        object->mNode->mParentHintChecked.store(true);
    }
    if (item.mIndex != 0) {
        SetNodeIndex(*object->mNode, item.mIndex);
    }
    if (item.mParent) {
        SetNodeLocation(*object->mNode, item.mParent, item.mName, volume, item.mParentIndex);
    } else if (volume) {
        // The node is shared by every open of the item: test under its lock.
        std::lock_guard<std::mutex> lock(object->mNode->mLock);
        if (!object->mNode->mVolume) {
            object->mNode->mVolume = volume;
        }
    }
    if (request.mOptions & FILE_DELETE_ON_CLOSE) {
        if (IsDosReadOnly(item.mFd->Get(), st)) {
            DetachOpen(*object);
            return STATUS_CANNOT_DELETE;
        }
        object->mDeleteOnClose = true;
    }
    *information = item.mCreated ? FILE_CREATED : FILE_OPENED;
    if (overwrite) {
        // Overwriting replaces the data, the named streams and the attributes.
        if (Sys().FTruncate(object->mFd->Get(), 0) != 0) {
            status = StatusFromErrno(errno);
            DetachOpen(*object);
            return status;
        }
        RemoveAllStreams(object->mFd->Get(), volume, NodeIndex(*object->mNode, object->mFd->Get()));
        const ULONG attributes = (request.mAttributes & dosinfo::kStoredAttributes) | FILE_ATTRIBUTE_ARCHIVE;
        UpdateDosInfo(object->mFd->Get(), st, [attributes](dosinfo::DosInfo& info) {
            info.mHasAttributes = true;
            info.mAttributes = attributes;
            return true;
        });
        *information = request.mDisposition == FILE_SUPERSEDE ? FILE_SUPERSEDED : FILE_OVERWRITTEN;
    }
    *handle = InsertHandle(std::move(object));
    return STATUS_SUCCESS;
}

// Builds the handle of a named stream of a found or created item.
NTSTATUS FinishStream(const Request& request, const VolumeRef& volume, Item& item, const std::string& streamName,
                      ULONG_PTR* information, HANDLE* handle) {
    const struct statx& st = item.mStat;
    if (!S_ISREG(st.stx_mode) && !S_ISDIR(st.stx_mode)) {
        return STATUS_INVALID_PARAMETER;
    }
    const bool isDirectory = S_ISDIR(st.stx_mode);
    ACCESS_MASK granted = request.mAccess | FILE_READ_ATTRIBUTES | SYNCHRONIZE | READ_CONTROL | FILE_READ_EA;
    if (request.mMaximum) {
        granted |= FILE_ALL_ACCESS;
    }
    const int fd = item.mFd->Get();
    const ULONG disposition = request.mDisposition;
    if (!item.mCreated) {
        // A stream is read and written with the rights the caller has on
        // its item; making or replacing one is a write.
        if ((granted & kReadData) && !CallerMay(fd, R_OK)) {
            if (!request.mMaximum || (request.mAccess & kReadData)) {
                return STATUS_ACCESS_DENIED;
            }
            granted &= ~kReadData;
        }
        const bool mayWrite = CallerMay(fd, W_OK) && !IsDosReadOnly(fd, st);
        const bool replaces = disposition == FILE_SUPERSEDE || disposition == FILE_OVERWRITE ||
                              disposition == FILE_OVERWRITE_IF || disposition == FILE_CREATE;
        if (!mayWrite) {
            if ((request.mAccess & kWriteData) || replaces) {
                return STATUS_ACCESS_DENIED;
            }
            // Opened to be read, a missing stream reads as empty: nothing
            // is made, so the right to make one is not needed.
            granted &= ~kWriteData;
        }
    }
    auto object = std::make_shared<FileObject>();
    object->mKind = ObjectKind::Stream;
    object->mFd = item.mFd;
    object->mPathOnly = item.mPathOnly;
    object->mGranted = granted;
    object->mShare = request.mShare;
    object->mOptions = request.mOptions;
    object->mVolume = volume;
    object->mStreamKey = ntnames::FoldKey(streamName);
    NTSTATUS status = AttachOpen(*object, KeyOf(st), isDirectory, object->mStreamKey, granted, request.mShare);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    if (item.mParent) {
        SetNodeLocation(*object->mNode, item.mParent, item.mName, volume);
    } else if (volume) {
        // The node is shared by every open of the item: test under its lock.
        std::lock_guard<std::mutex> lock(object->mNode->mLock);
        if (!object->mNode->mVolume) {
            object->mNode->mVolume = volume;
        }
    }
    bool created = false;
    status = OpenStream(*object, streamName, disposition, &created);
    if (status != STATUS_SUCCESS) {
        DetachOpen(*object);
        return status;
    }
    if (request.mOptions & FILE_DELETE_ON_CLOSE) {
        object->mDeleteOnClose = true;
    }
    const bool overwrite = !created && (request.mDisposition == FILE_SUPERSEDE ||
                                        request.mDisposition == FILE_OVERWRITE ||
                                        request.mDisposition == FILE_OVERWRITE_IF);
    *information = created || item.mCreated ? FILE_CREATED
                   : overwrite ? (request.mDisposition == FILE_SUPERSEDE ? FILE_SUPERSEDED : FILE_OVERWRITTEN)
                               : FILE_OPENED;
    *handle = InsertHandle(std::move(object));
    return STATUS_SUCCESS;
}

NTSTATUS CheckArguments(ACCESS_MASK access, ULONG share, ULONG disposition, ULONG options) {
    if ((share & ~FILE_SHARE_VALID_FLAGS) != 0 || disposition > FILE_OVERWRITE_IF) {
        return STATUS_INVALID_PARAMETER;
    }
    if ((options & FILE_DIRECTORY_FILE) && (options & FILE_NON_DIRECTORY_FILE)) {
        return STATUS_INVALID_PARAMETER;
    }
    if ((options & FILE_DIRECTORY_FILE) && disposition != FILE_CREATE && disposition != FILE_OPEN &&
        disposition != FILE_OPEN_IF) {
        return STATUS_INVALID_PARAMETER;
    }
    if ((options & FILE_DELETE_ON_CLOSE) && !(access & (DELETE | GENERIC_ALL | MAXIMUM_ALLOWED))) {
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

}  // namespace

// Whether the folder kept open by its index `index` may stand in for a
// handle on it opened by that index, for the calling identity: its proof
// that it lies inside is current (it answers with no look, or the look
// proved it again: `st` then holds its statx), no handle of the server
// has it pending deletion, and the identity either acts as the service
// (which reaches everything) or was found, at the current access epoch,
// able to traverse it and to search every folder above it (the very
// checks that open would make, kept per folder and identity until a
// folder's permissions change or a folder moves).
bool KeptFolderStandsIn(VolumeRoot& volume, std::uint64_t index, CachedFolder* kept, struct statx* st,
                        bool* looked) {
    const std::uint64_t epoch = FolderProofEpoch();
    if (!volume.mProofsTrusted.load(std::memory_order_acquire) || !FindCachedFolder(volume, index, kept) ||
        !PlaceKeptFolder(volume, *kept, st, looked)) {
        return false;
    }
    if (*looked && kept->mPlace->mEpoch != epoch) {
        // Proven again: stamped anew, as an open by index stamps it.
        NoteKeptFolderPlace(volume, index, kept->mKey, kept->mPlace->mPath, kept->mPlace->mBelowRoot, epoch);
    }
    if (NodeRef node = FindOpenNode(kept->mKey); node && IsDeletePending(*node)) {
        return false;
    }
    if (!GetThreadToken()) {
        return SettleImpersonation();
    }
    const unsigned int fsuid = CurrentFsUid();
    if (fsuid == ServiceFileUid()) {
        return true;
    }
    const std::string verdict = ReachVerdictKey(ReachKind::Traversable, index, volume.mKey.mDevice, fsuid);
    return !verdict.empty() && KnownReachable(volume, verdict, FolderAccessEpoch());
}

}  // namespace ntlayer

using namespace ntlayer;

NTSTATUS NtCreateFile(HANDLE* FileHandle, ACCESS_MASK DesiredAccess, OBJECT_ATTRIBUTES* ObjectAttributes,
                      IO_STATUS_BLOCK* IoStatusBlock, LONGLONG* AllocationSize, ULONG FileAttributes,
                      ULONG ShareAccess, ULONG CreateDisposition, ULONG CreateOptions, void* EaBuffer,
                      ULONG EaLength) {
    (void)AllocationSize;
    if (FileHandle == nullptr || ObjectAttributes == nullptr || IoStatusBlock == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (EaBuffer != nullptr || EaLength != 0) {
        return IoStatusBlock->Status = STATUS_EAS_NOT_SUPPORTED;
    }
    NTSTATUS status = CheckArguments(DesiredAccess, ShareAccess, CreateDisposition, CreateOptions);
    if (status != STATUS_SUCCESS) {
        return IoStatusBlock->Status = status;
    }
    Request request;
    request.mMaximum = (DesiredAccess & MAXIMUM_ALLOWED) != 0;
    request.mAccess = MapGenericAccess(DesiredAccess & ~MAXIMUM_ALLOWED);
    request.mShare = ShareAccess;
    request.mDisposition = CreateDisposition;
    request.mOptions = CreateOptions;
    request.mAttributes = FileAttributes;

    const UNICODE_STRING* name = ObjectAttributes->ObjectName;
    std::u16string_view path;
    if (name != nullptr && name->Length != 0) {
        if ((name->Length & 1) != 0 || name->Buffer == nullptr) {
            return IoStatusBlock->Status = STATUS_INVALID_PARAMETER;
        }
        path = std::u16string_view(name->Buffer, name->Length / 2);
    }

    Item item;
    VolumeRef volume;
    ULONG_PTR information = 0;
    HANDLE handle = nullptr;
    if (CreateOptions & FILE_OPEN_BY_FILE_ID) {
        ObjectRef root = LookupHandle(ObjectAttributes->RootDirectory);
        if (!root) {
            return IoStatusBlock->Status = STATUS_INVALID_HANDLE;
        }
        if (name == nullptr || name->Length != 8 || CreateDisposition != FILE_OPEN) {
            return IoStatusBlock->Status = STATUS_INVALID_PARAMETER;
        }
        std::uint64_t index = 0;
        std::memcpy(&index, name->Buffer, 8);
        const bool needFolderParent = request.mMaximum || (request.mAccess & DELETE) != 0 ||
                                      (request.mOptions & FILE_DELETE_ON_CLOSE) != 0;
        // Read before anything is proven, so that a change racing with the
        // open leaves what it proves stale.
        const std::uint64_t accessEpoch = FolderAccessEpoch();
        status = OpenByIndex(root, index, needFolderParent, &item, &volume);
        if (status == STATUS_SUCCESS) {
            status = CheckReachableByPath(item, volume ? volume->mKey : root->mNode->mKey, volume);
        }
        if (status == STATUS_SUCCESS) {
            status = FinishItem(request, volume, item, &information, &handle);
        }
        if (status == STATUS_SUCCESS && S_ISDIR(item.mStat.stx_mode)) {
            // A folder the caller may traverse: asked again (QueryKeptFolderReach),
            // the answer needs no open.
            const ObjectRef opened = LookupHandle(handle);
            if (opened && (opened->mGranted & FILE_TRAVERSE) != 0) {
                NoteFolderTraversable(volume, index, accessEpoch);
            }
        }
    } else {
        ntnames::ParsedPath parsed;
        status = ObjectAttributes->RootDirectory != nullptr ? ntnames::ParseRelativePath(path, &parsed)
                                                            : ntnames::ParseFullPath(path, &parsed);
        Base base;
        std::vector<std::string> components;
        if (status == STATUS_SUCCESS) {
            status = ResolveBase(ObjectAttributes, parsed, &base, &components);
        }
        volume = base.mVolume;
        const bool forStream = parsed.mHasStream && !parsed.mStream.empty();
        if (status == STATUS_SUCCESS && parsed.mTrailingSeparator) {
            request.mOptions |= FILE_DIRECTORY_FILE;
        }
        if (status == STATUS_SUCCESS && parsed.mHasStream && parsed.mStream.empty()) {
            request.mOptions |= FILE_NON_DIRECTORY_FILE;  // "::$DATA"
        }
        if (status == STATUS_SUCCESS && components.empty()) {
            // The RootDirectory item itself (or "/" outside every volume).
            if (base.mObject) {
                item.mFd = base.mObject->mFd;
                item.mPathOnly = base.mObject->mPathOnly;
                status = StatItem(&item);
                if (forStream) {
                    // A stream is reached only through its item's attribute
                    // calls, which take the item's open descriptor as it is
                    // (and an O_PATH one only through /proc): its own access
                    // is its granted mask, so the item's descriptor serves.
                } else if (status == STATUS_SUCCESS && !item.mPathOnly && base.mObject->mKind == ObjectKind::File) {
                    // Reopen from a path-only view so the new handle gets its own access.
                    int fd;
                    status = ReopenFd(item.mFd->Get(), false, O_PATH, &fd);
                    if (status == STATUS_SUCCESS) {
                        item.mFd = MakeFd(fd);
                        item.mPathOnly = true;
                    }
                } else if (status == STATUS_SUCCESS && !item.mPathOnly) {
                    const int fd = Sys().OpenAt(item.mFd->Get(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
                    status = fd >= 0 ? STATUS_SUCCESS : StatusFromErrno(errno);
                    if (fd >= 0) {
                        item.mFd = MakeFd(fd);
                        item.mPathOnly = true;
                    }
                }
            } else {
                item.mFd = base.mFolder;
                status = StatItem(&item);
            }
            if (status == STATUS_SUCCESS && !forStream && request.mDisposition == FILE_CREATE) {
                status = STATUS_OBJECT_NAME_COLLISION;
            }
        } else if (status == STATUS_SUCCESS) {
            status = WalkFolders(base.mFolder, base.mKey, base.mContained, components,
                                 components.size() - 1, &item.mParent, &item.mParentKey);
            if (status == STATUS_SUCCESS) {
                item.mName = components.back();
                if (components.size() == 1 && base.mObject && base.mObject->mNode &&
                    base.mObject->mNode->mKey == item.mParentKey) {
                    // The RootDirectory handle is the folder: its index is
                    // known when it was read or opened by it.
                    item.mParentIndex = base.mObject->mNode->mIndex.load(std::memory_order_acquire);
                }
                Request itemRequest = request;
                if (forStream) {
                    // A stream of a missing file creates the file when the
                    // stream is to be created.
                    itemRequest.mDisposition =
                        (request.mDisposition == FILE_OPEN || request.mDisposition == FILE_OVERWRITE) ? FILE_OPEN
                                                                                                      : FILE_OPEN_IF;
                    itemRequest.mOptions &= ~FILE_DIRECTORY_FILE;
                }
                status = FindOrCreate(base, itemRequest, forStream, &item);
                if (status == STATUS_SUCCESS && !forStream) {
                    NoteCurrentParentHint(volume, &item);
                    // An item whose index was read at its present change
                    // time needs no look for it (kept with its DOS record,
                    // just read).
                    if (volume && !item.mCreated) {
                        FindKeptFileIndex(item.mStat, &item.mIndex);
                    }
                    KeepFromFreshFolder(base, components.size(), &item);
                }
            }
        }
        if (status == STATUS_SUCCESS) {
            if (forStream) {
                std::string streamName;
                ntnames::ToDiskName(parsed.mStream, &streamName);
                status = FinishStream(request, volume, item, streamName, &information, &handle);
            } else {
                status = FinishItem(request, volume, item, &information, &handle);
            }
        }
        if (status != STATUS_SUCCESS && item.mCreated) {
            // Do not leave behind an item made for a handle that failed.
            Sys().UnlinkAt(item.mParent->Get(), item.mName.c_str(), S_ISDIR(item.mStat.stx_mode) ? AT_REMOVEDIR : 0);
            ForgetFolderNames(item.mParentKey);
        }
    }
    IoStatusBlock->Status = status;
    IoStatusBlock->Information = status == STATUS_SUCCESS ? information : 0;
    if (status == STATUS_SUCCESS) {
        *FileHandle = handle;
    }
    return status;
}

NTSTATUS OpenInKeptFolder(HANDLE root, std::uint64_t folderIndex, std::u16string_view name, ACCESS_MASK access,
                          ULONG share, ULONG options, HANDLE* handle) {
    const ObjectRef rootObject = LookupHandle(root);
    if (!rootObject) {
        return STATUS_INVALID_HANDLE;
    }
    const VolumeRef& volume = rootObject->mVolume;
    // One plain name: a valid component holds no separator and no stream
    // part, so it needs no parse into parts.
    std::string diskName;
    if (!volume || !(volume->mKey == rootObject->mNode->mKey) || handle == nullptr ||
        CheckArguments(access, share, FILE_OPEN, options) != STATUS_SUCCESS ||
        ntnames::CheckComponent(name, false) != STATUS_SUCCESS || !ntnames::ToDiskName(name, &diskName) ||
        diskName.size() > ntnames::kMaxComponentBytes) {
        return STATUS_NOT_FOUND;  // the general open decides (and answers a bad name)
    }
    CachedFolder kept;
    struct statx folderSt;
    bool looked = false;
    if (!KeptFolderStandsIn(*volume, folderIndex, &kept, &folderSt, &looked)) {
        return STATUS_NOT_FOUND;
    }
    // The open by index of a folder kept and placed looks at it even so
    // (a folder removed since has no link left): so does this, and the
    // look serves the first question about the item's folder.
    if (!looked && StatFd(kept.mFd->Get(), &folderSt) != STATUS_SUCCESS) {
        return STATUS_NOT_FOUND;
    }
    if (folderSt.stx_nlink == 0) {
        return STATUS_NOT_FOUND;
    }

    Request request;
    request.mMaximum = (access & MAXIMUM_ALLOWED) != 0;
    request.mAccess = MapGenericAccess(access & ~MAXIMUM_ALLOWED);
    request.mShare = share;
    request.mDisposition = FILE_OPEN;
    request.mOptions = options;
    Base base;
    base.mFolder = kept.mFd;
    base.mKey = kept.mKey;
    base.mVolume = volume;
    Item item;
    item.mParent = kept.mFd;
    item.mParentKey = kept.mKey;
    item.mParentIndex = folderIndex;
    item.mName = std::move(diskName);
    NTSTATUS status = FindOrCreate(base, request, false, &item);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    NoteCurrentParentHint(volume, &item);
    FindKeptFileIndex(item.mStat, &item.mIndex);
    if (CurrentFreshScope() != 0) {
        // As an open beneath a folder handle opened in the same scope.
        item.mHasParentStat = true;
        item.mParentStat = folderSt;
        if (kept.mPlace && !kept.mPlace->mPath.empty()) {
            item.mPathAtOpen = EntryPath(kept.mPlace->mPath, item.mName);
        }
    }
    ULONG_PTR information = 0;
    return FinishItem(request, volume, item, &information, handle);
}

NTSTATUS NtClose(HANDLE Handle) {
    ObjectRef object = RemoveHandle(Handle);
    if (!object) {
        return STATUS_INVALID_HANDLE;
    }
    object->mClosed.store(true);
    ReleaseRangeLocks(*object);
    if (object->mKind == ObjectKind::Stream) {
        CloseStream(*object);
    }
    DetachOpen(*object);
    return STATUS_SUCCESS;
}
