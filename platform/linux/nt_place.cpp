// Where an item lies, decided by what the folders are rather than by how a
// path to them is spelt: walks up a folder's ".." chain to a volume root,
// finds a file's folder again from its parent hint, and names folders
// that lie deeper than the kernel can name in one path.
//
// Every walk here is descriptor-relative and runs with the service's own
// file identity: it is the layer's bookkeeping, and the caller's rights on
// the item were (or will be) checked when it is opened.
#include "platform/linux/nt_internal.h"
#include "platform/linux/own_hint_writes.h"
#include "platform/linux/sys_calls.h"

#include <dirent.h>
#include <fcntl.h>

#include <cerrno>
#include <climits>
#include <string_view>
#include <vector>

namespace ntlayer {

namespace {

// Deeper than any tree a file system holds in practice; a walk that goes on
// longer has met a loop and gives up.
constexpr int kMaxWalkDepth = 1 << 16;

NTSTATUS KeyOfFd(int fd, NodeKey* key) {
    struct statx st;
    const NTSTATUS status = StatFd(fd, &st);
    if (status == STATUS_SUCCESS) {
        *key = KeyOf(st);
    }
    return status;
}

// Whether `child` is the stream depot of the registered volume whose root
// is `parentFd`.
bool IsDepotOfRegisteredRoot(int parentFd, const NodeKey& parentKey, const NodeKey& child) {
    if (!FindVolumeByKey(parentKey)) {
        return false;
    }
    StServiceFileIdentity service;
    struct statx st;
    return Sys().Statx(parentFd, kDepotFolderDiskName, AT_SYMLINK_NOFOLLOW, 0x0100U /*STATX_INO*/, &st) == 0 &&
           KeyOf(st) == child;
}

// The kernel's name of a descriptor as /proc gives it, when it has one that
// fits and the item is not deleted.
bool KernelPath(int fd, std::string* path) {
    char buffer[PATH_MAX];
    const ssize_t length = ReadFdLink(fd, buffer, sizeof buffer);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer || buffer[0] != '/') {
        return false;
    }
    path->assign(buffer, static_cast<std::size_t>(length));
    constexpr std::string_view kDeleted = " (deleted)";
    return !path->ends_with(kDeleted);
}

}  // namespace

bool PlaceFolderByKernelPath(const VolumeRoot& volume, int folderFd, const NodeKey& folderKey, Placement* placement,
                             std::string* folderPathOut, std::string* belowRootOut) {
    if (folderKey == volume.mKey) {
        *placement = Placement::Inside;
        return true;
    }
    // The kernel builds both names from the folders themselves (one entry
    // per name in a folder), within the mount the volume's items are
    // opened through: a folder's name starts with the root's name and "/"
    // only when the root is one of the folders above it. The root's name is
    // read now, so a renamed or replaced root settles nothing.
    std::string rootPath;
    std::string folderPath;
    if (!KernelPath(volume.mRoot->Get(), &rootPath) || !KernelPath(folderFd, &folderPath)) {
        return false;
    }
    const std::string prefix = rootPath == "/" ? rootPath : rootPath + "/";
    if (folderPath.size() <= prefix.size() || folderPath.compare(0, prefix.size(), prefix) != 0) {
        return false;
    }
    const std::size_t slash = folderPath.find('/', prefix.size());
    const std::string first =
        folderPath.substr(prefix.size(), (slash == std::string::npos ? folderPath.size() : slash) - prefix.size());
    if (first.empty() || IsPrivateName(first)) {
        return false;
    }
    *placement = Placement::Inside;
    if (belowRootOut != nullptr) {
        *belowRootOut = folderPath.substr(prefix.size());
    }
    if (folderPathOut != nullptr) {
        *folderPathOut = std::move(folderPath);
    }
    return true;
}

namespace {

std::atomic<std::uint64_t> gFolderProofEpoch{1};
std::atomic<std::uint64_t> gFolderAccessEpoch{1};

}  // namespace

std::uint64_t FolderProofEpoch() { return gFolderProofEpoch.load(std::memory_order_acquire); }
std::uint64_t FolderAccessEpoch() { return gFolderAccessEpoch.load(std::memory_order_acquire); }

void ForgetFolderProofs() {
    gFolderProofEpoch.fetch_add(1, std::memory_order_acq_rel);
    ForgetFolderAccess();
}

void ForgetFolderAccess() { gFolderAccessEpoch.fetch_add(1, std::memory_order_acq_rel); }

bool PlaceKeptFolder(const VolumeRoot& volume, const CachedFolder& folder, struct statx* st, bool* looked) {
    *looked = false;
    if (!folder.mPlace) {
        return false;
    }
    if (volume.mProofsTrusted.load(std::memory_order_acquire) && folder.mPlace->mEpoch == FolderProofEpoch()) {
        return true;
    }
    *looked = true;
    StServiceFileIdentity service;
    const int fd = Sys().OpenAt2(volume.mRoot->Get(), folder.mPlace->mBelowRoot.c_str(),
                                 O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0, kResolveBeneath);
    if (fd < 0) {
        return false;
    }
    Fd owner(fd);
    return StatFd(fd, st) == STATUS_SUCCESS && KeyOf(*st) == folder.mKey;
}

NTSTATUS ParentOfFolder(int folderFd, FdRef* parent, NodeKey* parentKey) {
    StServiceFileIdentity service;
    const int fd = Sys().OpenAt(folderFd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) {
        return StatusFromErrno(errno);
    }
    *parent = MakeFd(fd);
    return KeyOfFd(fd, parentKey);
}

bool FindNameOfItem(int dirFd, const NodeKey& key, std::string* name) {
    StServiceFileIdentity service;
    const int listFd = Sys().OpenAt(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (listFd < 0) {
        return false;
    }
    Fd owner(listFd);
    std::vector<char> buffer(32768);
    for (;;) {
        const long length = Sys().GetDents64(listFd, buffer.data(), buffer.size());
        if (length <= 0) {
            return false;
        }
        for (long offset = 0; offset < length;) {
            const auto* record = reinterpret_cast<const struct dirent64*>(buffer.data() + offset);
            offset += record->d_reclen;
            if (record->d_ino != key.mInode) {
                continue;
            }
            // The inode alone may be another file system's (a mount point
            // in the folder): the entry must be the item itself.
            struct statx st;
            if (Sys().Statx(dirFd, record->d_name, AT_SYMLINK_NOFOLLOW, 0x0100U /*STATX_INO*/, &st) == 0 &&
                KeyOf(st) == key) {
                *name = record->d_name;
                return true;
            }
        }
    }
}

bool NameInFolder(int dirFd, int itemFd, const NodeKey& key, std::string* name, const struct statx* itemSt,
                  const std::string* itemPath) {
    // The kernel's path of the item, when it has one, names the entry
    // without a scan; the entry is checked to be the item either way.
    std::string path;
    if (itemPath != nullptr ? !(path = *itemPath).empty() : FdPath(itemFd, &path, itemSt)) {
        const std::string leaf = path.substr(path.rfind('/') + 1);
        struct statx st;
        StServiceFileIdentity service;
        if (!leaf.empty() && Sys().Statx(dirFd, leaf.c_str(), AT_SYMLINK_NOFOLLOW, 0x0100U /*STATX_INO*/, &st) == 0 &&
            KeyOf(st) == key) {
            *name = leaf;
            return true;
        }
    }
    return FindNameOfItem(dirFd, key, name);
}

NTSTATUS PlaceFolder(const NodeKey& rootKey, int folderFd, const NodeKey& folderKey, Placement* placement,
                     FdRef* firstParent, NodeKey* firstParentKey) {
    *placement = Placement::Outside;
    NodeKey key = folderKey;
    NodeKey below;  // the folder the walk came up from
    bool haveBelow = false;
    FdRef current;
    int currentFd = folderFd;
    for (int depth = 0; depth < kMaxWalkDepth; ++depth) {
        if (haveBelow && IsDepotOfRegisteredRoot(currentFd, key, below)) {
            *placement = Placement::Private;
            return STATUS_SUCCESS;
        }
        if (key == rootKey) {
            *placement = Placement::Inside;
            return STATUS_SUCCESS;
        }
        FdRef parent;
        NodeKey parentKey;
        const NTSTATUS status = ParentOfFolder(currentFd, &parent, &parentKey);
        if (status != STATUS_SUCCESS) {
            return status;
        }
        // The top of the file system is its own parent; a change of device
        // means the walk left the volume's file system through a mount.
        if (parentKey == key || parentKey.mDevice != key.mDevice) {
            return STATUS_SUCCESS;
        }
        if (!haveBelow && firstParent != nullptr) {
            *firstParent = parent;
            if (firstParentKey != nullptr) {
                *firstParentKey = parentKey;
            }
        }
        below = key;
        haveBelow = true;
        key = parentKey;
        current = std::move(parent);
        currentFd = current->Get();
    }
    return STATUS_SUCCESS;
}

NTSTATUS OpenByFileIndex(const FdRef& mountFd, int handleType, std::uint64_t index, int* fd) {
    if (index == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    FileHandleBuffer buffer;
    buffer.SetIndex(index, handleType);
    StServiceFileIdentity service;  // the kernel wants the service's rights for this
    *fd = Sys().OpenByHandleAt(mountFd->Get(), buffer.Get(), O_PATH | O_CLOEXEC);
    if (*fd >= 0) {
        return STATUS_SUCCESS;
    }
    // A handle the file system does not know names nothing; anything else
    // (no descriptors left, an I/O error) says nothing about the item.
    return errno == ESTALE || errno == ENOENT ? STATUS_INVALID_PARAMETER : StatusFromErrno(errno);
}

bool FindCachedFolder(VolumeRoot& volume, std::uint64_t index, CachedFolder* folder) {
    std::lock_guard<std::mutex> lock(volume.mFolderLock);
    const auto found = volume.mFolders.find(index);
    if (found == volume.mFolders.end()) {
        return false;
    }
    *folder = found->second;
    return true;
}

void KeepFolder(VolumeRoot& volume, std::uint64_t index, const CachedFolder& folder) {
    std::lock_guard<std::mutex> lock(volume.mFolderLock);
    if (volume.mFolders.emplace(index, folder).second) {
        volume.mFolderOrder.push_back(index);
        if (volume.mFolderOrder.size() > VolumeRoot::kCachedFolders) {
            volume.mFolders.erase(volume.mFolderOrder.front());
            volume.mFolderOrder.pop_front();
        }
    }
}

NTSTATUS OpenFolderByIndex(VolumeRoot& volume, std::uint64_t index, CachedFolder* folder) {
    if (FindCachedFolder(volume, index, folder)) {
        return STATUS_SUCCESS;
    }
    int fd;
    NTSTATUS status = OpenByFileIndex(volume.mMountFd, volume.mHandleType, index, &fd);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    FdRef owner = MakeFd(fd);
    struct statx st;
    status = StatFd(fd, &st);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    if (!S_ISDIR(st.stx_mode)) {
        return STATUS_NOT_A_DIRECTORY;
    }
    folder->mFd = std::move(owner);
    folder->mKey = KeyOf(st);
    KeepFolder(volume, index, *folder);
    return STATUS_SUCCESS;
}

std::shared_ptr<const FolderPlace> MakeFolderPlace(const std::string& path, const std::string& belowRoot,
                                                   std::uint64_t epoch) {
    return belowRoot.empty() ? nullptr : std::make_shared<const FolderPlace>(FolderPlace{path, belowRoot, epoch});
}

void NoteKeptFolderPlace(VolumeRoot& volume, std::uint64_t index, const NodeKey& key, const std::string& path,
                         const std::string& belowRoot, std::uint64_t epoch) {
    auto place = MakeFolderPlace(path, belowRoot, epoch);
    std::lock_guard<std::mutex> lock(volume.mFolderLock);
    const auto found = volume.mFolders.find(index);
    if (found != volume.mFolders.end() && found->second.mKey == key) {
        found->second.mPlace = std::move(place);
    }
}

void ForgetCachedFolder(VolumeRoot& volume, std::uint64_t index) {
    // A folder deleted or moved: what was proven of the folders beneath it
    // goes too.
    ForgetFolderProofs();
    std::lock_guard<std::mutex> lock(volume.mFolderLock);
    if (volume.mFolders.erase(index) != 0) {
        volume.mFolderOrder.remove(index);
    }
}

void ForgetFoldersGoneFrom(VolumeRoot& volume) {
    ForgetFolderProofs();
    std::vector<std::pair<std::uint64_t, CachedFolder>> kept;
    {
        std::lock_guard<std::mutex> lock(volume.mFolderLock);
        kept.assign(volume.mFolders.begin(), volume.mFolders.end());
    }
    // Looked at without the lock: a kernel path per folder. A deleted
    // folder has no path ("(deleted)"), a moved-out one lies elsewhere.
    std::vector<std::pair<std::uint64_t, FdRef>> gone;
    for (const auto& [index, folder] : kept) {
        Placement placement = Placement::Outside;
        if (!PlaceFolderByKernelPath(volume, folder.mFd->Get(), folder.mKey, &placement, nullptr, nullptr) ||
            placement != Placement::Inside) {
            gone.emplace_back(index, folder.mFd);
        }
    }
    std::lock_guard<std::mutex> lock(volume.mFolderLock);
    for (const auto& [index, fd] : gone) {
        const auto found = volume.mFolders.find(index);
        if (found != volume.mFolders.end() && found->second.mFd == fd) {
            volume.mFolders.erase(found);
            volume.mFolderOrder.remove(index);
        }
    }
}

namespace {

// Whether the kernel's path of a file (`path`, empty when it gave none)
// names it right in `folder` as the folder's current proof has it: its
// name there then. While the volume's proofs are trusted and current, no
// folder was renamed, moved or removed since the folder was proven to lie
// at that path, so the folder at that path is this one; the kernel's path
// is that of the file's own entry.
bool InKeptFolder(const VolumeRoot& volume, const CachedFolder& folder, const std::string& path, std::string* name) {
    if (path.empty() || !folder.mPlace || !volume.mProofsTrusted.load(std::memory_order_acquire) ||
        folder.mPlace->mEpoch != FolderProofEpoch()) {
        return false;
    }
    const std::string& folderPath = folder.mPlace->mPath;
    if (path.size() <= folderPath.size() + 1 || path.compare(0, folderPath.size(), folderPath) != 0 ||
        path[folderPath.size()] != '/' || path.find('/', folderPath.size() + 1) != std::string::npos) {
        return false;
    }
    *name = path.substr(folderPath.size() + 1);
    return true;
}

}  // namespace

NTSTATUS LocateFile(const VolumeRef& volume, int fileFd, const NodeKey& key, FdRef* parent, std::string* name,
                    bool* fromHint, const struct statx* fileSt, NodeKey* parentKey, std::uint64_t* parentIndex) {
    *fromHint = false;
    if (parentIndex != nullptr) {
        *parentIndex = 0;
    }
    if (volume) {
        struct statx st {};
        dosinfo::DosInfo info;
        if (fileSt != nullptr || StatFd(fileFd, &st) == STATUS_SUCCESS) {
            ReadDosInfoAsService(fileFd, "", fileSt != nullptr ? *fileSt : st, &info);
        }
        CachedFolder candidate;
        if (info.mHasParentHint && OpenFolderByIndex(*volume, info.mParentIndex, &candidate) == STATUS_SUCCESS) {
            const struct statx* known = fileSt != nullptr ? fileSt : &st;
            std::string path;
            if (!FdPath(fileFd, &path, known)) {
                path.clear();
            }
            // The entry found there is checked to be the file itself, unless
            // the kernel's path names it in the folder as the folder's
            // current proof has it.
            if (InKeptFolder(*volume, candidate, path, name) ||
                NameInFolder(candidate.mFd->Get(), fileFd, key, name, known, &path)) {
                *parent = std::move(candidate.mFd);
                *fromHint = true;
                if (parentKey != nullptr) {
                    *parentKey = candidate.mKey;
                }
                if (parentIndex != nullptr) {
                    *parentIndex = info.mParentIndex;
                }
                return STATUS_SUCCESS;
            }
            // Moved away, or the folder is gone: the kernel's path decides.
            ForgetCachedFolder(*volume, info.mParentIndex);
        }
    }
    // The kernel's own path, when it can still give one. The folder it names
    // is opened without following links and must hold the file itself.
    std::string path;
    if (!FdPath(fileFd, &path) || path == "/") {
        return STATUS_OBJECT_PATH_NOT_FOUND;
    }
    const std::size_t slash = path.rfind('/');
    const std::string folderPath = slash == 0 ? std::string("/") : path.substr(0, slash);
    const std::string leaf = path.substr(slash + 1);
    StServiceFileIdentity service;
    const int fd = Sys().OpenAt2(AT_FDCWD, folderPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0, kResolveNoLinks);
    if (fd < 0) {
        return STATUS_OBJECT_PATH_NOT_FOUND;
    }
    FdRef folder = MakeFd(fd);
    struct statx st;
    if (Sys().Statx(fd, leaf.c_str(), AT_SYMLINK_NOFOLLOW, 0x0100U /*STATX_INO*/, &st) != 0 || !(KeyOf(st) == key)) {
        return STATUS_OBJECT_PATH_NOT_FOUND;
    }
    if (parentKey != nullptr) {
        struct statx folderSt;
        if (StatFd(fd, &folderSt) != STATUS_SUCCESS) {
            return STATUS_OBJECT_PATH_NOT_FOUND;
        }
        *parentKey = KeyOf(folderSt);
    }
    *parent = std::move(folder);
    *name = leaf;
    return STATUS_SUCCESS;
}

bool RecordParentHint(int fileFd, int parentFd, std::uint64_t parentIndex, const struct statx* fileSt) {
    struct statx st;
    if (fileSt != nullptr) {
        st = *fileSt;
    } else if (StatFd(fileFd, &st) != STATUS_SUCCESS) {
        return false;
    }
    if (!S_ISREG(st.stx_mode) || (parentIndex == 0 && FileIndexOf(parentFd, &parentIndex, nullptr) != STATUS_SUCCESS)) {
        return false;
    }
    dosinfo::DosInfo info;
    ReadDosInfo(fileFd, "", st, &info);
    if (info.mHasParentHint && info.mParentIndex == parentIndex) {
        return false;
    }
    // Best effort: a read-only file system keeps none. A hint that was
    // written is the layer's own bookkeeping, which the change watches
    // need not report (own_hint_writes.h).
    bool writing = false;
    const NTSTATUS status = UpdateDosInfo(fileFd, st, [parentIndex, &writing](dosinfo::DosInfo& stored) {
        if (stored.mHasParentHint && stored.mParentIndex == parentIndex) {
            return false;
        }
        stored.mHasParentHint = true;
        stored.mParentIndex = parentIndex;
        writing = true;
        return true;
    });
    if (!writing || status != STATUS_SUCCESS) {
        return false;
    }
    struct statx after;
    if (StatFd(fileFd, &after) == STATUS_SUCCESS) {
        ownhints::NoteHintWrite(after);
    }
    return true;
}

bool RecordParentHintOfListedFile(const VolumeRoot& volume, int folderFd, std::uint64_t folderIndex, const char* name,
                                  const dosinfo::DosInfo& known) {
    if ((known.mHasParentHint && known.mParentIndex == folderIndex) || folderIndex == 0 || volume.mReadOnly.load()) {
        return false;
    }
    StServiceFileIdentity service;
    const int fd = Sys().OpenAt2(folderFd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC, 0, kResolveBeneath);
    if (fd < 0) {
        return false;  // gone since it was read
    }
    const FdRef file = MakeFd(fd);
    return RecordParentHint(fd, folderFd, folderIndex);
}

NTSTATUS FolderPathByWalk(const VolumeRef& volume, int folderFd, std::string* path) {
    if (!volume) {
        return STATUS_OBJECT_PATH_NOT_FOUND;
    }
    NodeKey key;
    NTSTATUS status = KeyOfFd(folderFd, &key);
    if (status != STATUS_SUCCESS) {
        return status;
    }
    std::vector<std::string> names;
    FdRef current;
    int currentFd = folderFd;
    for (int depth = 0; depth < kMaxWalkDepth; ++depth) {
        if (key == volume->mKey) {
            *path = volume->mPath;
            for (auto it = names.rbegin(); it != names.rend(); ++it) {
                if (*path != "/") {
                    path->push_back('/');
                }
                *path += *it;
            }
            return STATUS_SUCCESS;
        }
        FdRef parent;
        NodeKey parentKey;
        status = ParentOfFolder(currentFd, &parent, &parentKey);
        if (status != STATUS_SUCCESS) {
            return status;
        }
        std::string name;
        if (parentKey == key || !FindNameOfItem(parent->Get(), key, &name)) {
            return STATUS_OBJECT_PATH_NOT_FOUND;
        }
        names.push_back(std::move(name));
        key = parentKey;
        current = std::move(parent);
        currentFd = current->Get();
    }
    return STATUS_OBJECT_PATH_NOT_FOUND;
}

}  // namespace ntlayer
