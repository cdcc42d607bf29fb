// Volume roots (registration, full-path lookup, the private depot folder)
// and NtQueryVolumeInformationFile.
#include "platform/linux/nt_internal.h"
#include "platform/linux/sys_calls.h"
#include "platform/nt_folder_proofs.h"
#include "platform/nt_names.h"
#include "platform/server_folders.h"
#include "platform/volume_root_options.h"

#include <fcntl.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <shared_mutex>
#include <unordered_map>

// Keeps the process-wide table of folders that act as volume roots and answers questions about
// them. Registration takes a directory handle through checks of its path, file index and depot
// folder, then puts a shared volume record in the table, on the handle's object and on its node.
// The setters that follow accept a handle whose own node is the root, so they need a prior
// registration. SetAsideUntrustedDepot clears the way for a registration that the depot check
// would refuse. The volume query stands apart and works on any open handle through statfs.
const char16_t* const kStreamDepotFolderName = u".qvnt-streams";

namespace ntlayer {

// The UTF-8 twin of kStreamDepotFolderName; the two must spell the same name. IsPrivateName
// compares it with folded names, so it has to stay in folded form.
const char* const kDepotFolderDiskName = ".qvnt-streams";
// A Time Machine volume's quota file and the temporary name it is written
// under (see ReplaceServerFile), both folded.
const char* const kQuotaFileDiskName = ".com.tarnwell.timemachine.quotas";
const char* const kQuotaTemporaryDiskName = ".com.tarnwell.timemachine.quotas.tmp";

namespace {

struct VolumeRegistry {
    std::shared_mutex mLock;
    std::unordered_map<NodeKey, VolumeRef, NodeKeyHash> mRoots;  // guarded by mLock
    // Equals mRoots.size(), stored under the lock after each change but read without it, so
    // look-ups cost one atomic load while no volume exists.
    std::atomic<std::size_t> mCount{0};
};

VolumeRegistry& Registry() {
    static VolumeRegistry* sRegistry = new VolumeRegistry;  // lives until the process ends
    return *sRegistry;
}

// What the depot folder at a volume root must be before the server trusts
// it with other items' metadata: a folder of the service's own account that
// nobody else may write. Empty when it is sound or absent; otherwise why not.
// `unreadable` tells that it could not be examined at all.
std::string DepotProblem(int rootFd, bool* unreadable) {
    *unreadable = false;
    struct statx st;
    // Without following links, a symbolic link under the depot's name is judged as itself and
    // fails the folder test, wherever it points.
    if (Sys().Statx(rootFd, kDepotFolderDiskName, AT_SYMLINK_NOFOLLOW, kStatxMask, &st) != 0) {
        *unreadable = errno != ENOENT;
        return errno == ENOENT ? std::string() : "it cannot be examined (" + std::string(std::strerror(errno)) + ")";
    }
    const unsigned int owner = ServiceFileUid();
    char why[160];
    if (!S_ISDIR(st.stx_mode)) {
        std::snprintf(why, sizeof why, "it is not a folder");
    } else if (st.stx_uid != owner) {
        std::snprintf(why, sizeof why, "it belongs to uid %u, not to the service's account (uid %u)", st.stx_uid, owner);
    } else if ((st.stx_mode & 022) != 0) {
        // The test masks the group and other write bits: 0755 & 022 is 0 and passes, 0775 & 022 is
        // 020 and fails. The text shows the set-id and sticky bits as well, without the file type.
        std::snprintf(why, sizeof why, "it has mode %04o and others may write to it", st.stx_mode & 07777);
    } else {
        return std::string();
    }
    return why;
}

std::string UntrustedDepotText(const std::string& rootPath, const std::string& problem) {
    return "The stream folder '" + rootPath + "/" + kDepotFolderDiskName + "' cannot be trusted: " + problem + ".";
}

}  // namespace

VolumeRef FindVolumeByKey(const NodeKey& folder) {
    VolumeRegistry& registry = Registry();
    // Pairs with the release stores made under the lock. A call that races with the first
    // registration may still read zero and get null.
    if (registry.mCount.load(std::memory_order_acquire) == 0) {
        return nullptr;
    }
    std::shared_lock<std::shared_mutex> lock(registry.mLock);
    const auto found = registry.mRoots.find(folder);
    // The reference is copied while the lock is held, so the caller's volume outlives an
    // unregistration that follows at once.
    return found != registry.mRoots.end() ? found->second : nullptr;
}

bool AnyVolumeRegistered() { return Registry().mCount.load(std::memory_order_acquire) != 0; }

namespace {

// The form of the catalog-search index files: ".<volume>-XXXXXXXX-Quorvant.idx"
// (eight hexadecimal digits), compared folded.
bool IsSearchIndexFileKey(const std::string& folded) {
    static const std::string kSuffix = "-quorvant.idx";
    constexpr std::size_t kDigits = 8;
    // The shortest match is 23 characters: a first character, '-', eight digits and the 13 of the
    // suffix. This bound also keeps the subtractions below from wrapping. The leading '.' is not
    // tested here; IsPrivateName has done so.
    if (folded.size() < 1 + 1 + kDigits + kSuffix.size() ||
        folded.compare(folded.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) {
        return false;
    }
    // In ".data-0a1b2c3d-quorvant.idx", 27 characters long, this is 27 - 13 - 8 = 6, with the '-'
    // at 5 and the digits at 6 to 13.
    const std::size_t digits = folded.size() - kSuffix.size() - kDigits;
    if (folded[digits - 1] != '-') {
        return false;
    }
    for (std::size_t i = digits; i < digits + kDigits; ++i) {
        const char c = folded[i];
        // Capitals need no test because the name comes in folded.
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Tries numbered names until one is free: ".qvnt-streams" becomes ".qvnt-streams.set-aside-1", or
// "-2" when that is taken. On false, errno tells why and *aside holds the last name tried, which
// was not used.
bool RenameAside(int folder, const std::string& name, std::string* aside) {
    constexpr int kMaxTries = 1000;
    for (int n = 1; n <= kMaxTries; ++n) {
        *aside = name + ".set-aside-" + std::to_string(n);
        // The kernel tests for the target and renames in one step, so an item that appears under
        // the new name meanwhile is not overwritten, as it could be with a separate existence
        // check.
        if (Sys().RenameAt2(folder, name.c_str(), folder, aside->c_str(), 1 /*RENAME_NOREPLACE*/) == 0) {
            return true;
        }
        // Another number helps just when the name is taken; other errors would repeat, so they go
        // to the caller with errno intact.
        if (errno != EEXIST) {
            return false;
        }
    }
    errno = EEXIST;
    return false;
}

namespace {

// Whether the file system of `fd` leaves its access checks to the kernel's
// generic rule of owner, group and other bits (and POSIX ACLs): local file
// systems do; network and stacked ones (NFS, FUSE, overlays) ask elsewhere.
bool PermissionBitsDecideAccess(int fd) {
    struct statfs fs {};
    // A failed query gives the same answer as an unlisted file system: the bits are not relied on.
    if (Sys().FStatFs(fd, &fs) != 0) {
        return false;
    }
    switch (static_cast<std::uint64_t>(fs.f_type)) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // XFS
    case 0x01021994:  // tmpfs
        return true;
    default:
        return false;
    }
}

}  // namespace

bool IsPrivateName(const std::string& diskName) {
    // Only '.' folds (NFC, then simple case folding) to '.', so names that
    // start otherwise are never the server's in any spelling.
    if (diskName.empty() || diskName[0] != '.') {
        return false;
    }
    // Folding makes other spellings match too: ".QVNT-Streams" is as private as ".qvnt-streams".
    const std::string folded = ntnames::FoldKey(diskName);
    return folded == kDepotFolderDiskName || folded == kQuotaFileDiskName || folded == kQuotaTemporaryDiskName ||
           IsSearchIndexFileKey(folded);
}

}  // namespace ntlayer

using namespace ntlayer;

// Nothing is published until every check has passed, so a refusal leaves the registry, the object
// and the node as they were. `reason` may be null, and is filled for the file index and depot
// refusals alone.
NTSTATUS RegisterVolumeRoot(HANDLE root, std::string* reason) {
    ObjectRef object = LookupHandle(root);
    if (!object) {
        return STATUS_INVALID_HANDLE;
    }
    if (object->mKind != ObjectKind::Directory) {
        return STATUS_NOT_A_DIRECTORY;
    }
    std::string path;
    if (!FdPath(object->mFd->Get(), &path)) {
        return STATUS_FILE_DELETED;
    }
    std::uint64_t index = 0;
    int handleType = 0;
    // Fetched before the volume is built because a root without usable file indexes is refused.
    // The handle type learnt here is kept in the volume.
    const NTSTATUS status = FileIndexOf(object->mFd->Get(), &index, &handleType);
    if (status != STATUS_SUCCESS) {
        if (reason != nullptr) {
            *reason = status == STATUS_NOT_SUPPORTED
                          ? "The file system of '" + path +
                                "' cannot give each item a 64-bit file index (its file handles are larger or missing); "
                                "put the volume on a file system such as ext4 (or XFS mounted with inode32)."
                          : "The file index of '" + path + "' cannot be read.";
        }
        return status == STATUS_NOT_SUPPORTED ? status : STATUS_NOT_SUPPORTED;
    }
    // Opening "." relative to the handle gets the same folder even if its path has been renamed
    // since FdPath read it. O_PATH gives a descriptor that names the folder without opening it for
    // reading.
    const int fd = Sys().OpenAt(object->mFd->Get(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) {
        return StatusFromErrno(errno);
    }
    auto volume = std::make_shared<VolumeRoot>();
    volume->mRoot = MakeFd(fd);
    int mountFd;
    std::string depotProblem;
    {
        // Lives to the closing brace, so it covers the second open and the depot check but not the
        // registration below.
        StServiceFileIdentity service;
        // A second descriptor, really opened for reading, since an O_PATH one is refused by calls
        // that need an open file.
        mountFd = Sys().OpenAt(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
        bool unreadable = false;
        depotProblem = DepotProblem(fd, &unreadable);
    }
    if (mountFd < 0) {
        return StatusFromErrno(errno);
    }
    volume->mMountFd = MakeFd(mountFd);
    if (!depotProblem.empty()) {
        if (reason != nullptr) {
            *reason = UntrustedDepotText(path, depotProblem) + " Move it out of the volume's folder, then bring the "
                                                                "volume on line again.";
        }
        return STATUS_ACCESS_DENIED;
    }
    volume->mPath = path;
    volume->mKey = object->mNode->mKey;
    volume->mHandleType = handleType;
    volume->mBitsDecideAccess = PermissionBitsDecideAccess(fd);
    {
        VolumeRegistry& registry = Registry();
        std::unique_lock<std::shared_mutex> lock(registry.mLock);
        // Registering the same folder again replaces its entry, so the count does not grow;
        // holders of the earlier volume keep that one.
        registry.mRoots[volume->mKey] = volume;
        registry.mCount.store(registry.mRoots.size(), std::memory_order_release);
    }
    object->mVolume = volume;
    // The registry lock ended with the block above, so the two locks are not held together here.
    std::lock_guard<std::mutex> lock(object->mNode->mLock);
    object->mNode->mVolume = volume;
    return STATUS_SUCCESS;
}

// Turns a configured NT path into the real one, with links resolved. The folder must exist, and
// *resolved is written on success alone.
NTSTATUS ResolveConfiguredPath(const std::u16string& configured, std::u16string* resolved) {
    ntnames::ParsedPath parsed;
    // A path that names a stream cannot be a folder, so it counts as bad syntax.
    if (ntnames::ParseFullPath(configured, &parsed) != STATUS_SUCCESS || parsed.mHasStream) {
        return STATUS_OBJECT_PATH_SYNTAX_BAD;
    }
    std::string path;
    for (const auto& component : parsed.mComponents) {
        std::string disk;
        if (!ntnames::ToDiskName(component, &disk)) {
            return STATUS_OBJECT_NAME_INVALID;
        }
        path += "/" + disk;
    }
    // A path without components is the root itself; realpath would fail on an empty string. With a
    // null buffer it allocates the result, which is freed below.
    char* real = realpath(path.empty() ? "/" : path.c_str(), nullptr);
    if (real == nullptr) {
        return errno == ENOENT || errno == ENOTDIR ? STATUS_OBJECT_PATH_NOT_FOUND : StatusFromErrno(errno);
    }
    ntnames::FromDiskName(real, resolved);
    std::free(real);
    return STATUS_SUCCESS;
}

NTSTATUS UnregisterVolumeRoot(HANDLE root) {
    ObjectRef object = LookupHandle(root);
    if (!object) {
        return STATUS_INVALID_HANDLE;
    }
    VolumeRegistry& registry = Registry();
    std::unique_lock<std::shared_mutex> lock(registry.mLock);
    // Looks up by the node's key, so another handle to the same folder serves as well as the one
    // that registered it.
    const auto removed = registry.mRoots.erase(object->mNode->mKey);
    registry.mCount.store(registry.mRoots.size(), std::memory_order_release);
    return removed != 0 ? STATUS_SUCCESS : STATUS_NOT_FOUND;
}

NTSTATUS SetVolumeNewItemMask(HANDLE root, ULONG mask) {
    ObjectRef object = LookupHandle(root);
    if (!object) {
        return STATUS_INVALID_HANDLE;
    }
    // Permission bits alone are accepted: 0022 passes, 01000 (the sticky bit) does not.
    if (mask > 0777) {
        return STATUS_INVALID_PARAMETER;
    }
    // An object may carry a volume without being its root; comparing the keys turns away items
    // further down.
    if (!object->mVolume || !(object->mVolume->mKey == object->mNode->mKey)) {
        return STATUS_NOT_FOUND;
    }
    object->mVolume->mNewItemMask.store(static_cast<unsigned>(mask), std::memory_order_relaxed);
    return STATUS_SUCCESS;
}

NTSTATUS ReleaseRemovedFolders(HANDLE root) {
    ObjectRef object = LookupHandle(root);
    if (!object) {
        return STATUS_INVALID_HANDLE;
    }
    if (!object->mVolume || !(object->mVolume->mKey == object->mNode->mKey)) {
        return STATUS_NOT_FOUND;
    }
    ForgetFoldersGoneFrom(*object->mVolume);
    return STATUS_SUCCESS;
}

// Makes `name` in `parent` free for the service: an absent item or a folder of the service's
// account is left alone, and anything else is renamed aside. Success covers all three outcomes; a
// non-empty *setAside tells that a rename took place.
NTSTATUS SetAsideUnlessServiceFolder(HANDLE parent, const std::u16string& name, std::u16string* setAside) {
    if (setAside != nullptr) {
        setAside->clear();
    }
    ObjectRef object = LookupHandle(parent);
    if (!object) {
        return STATUS_INVALID_HANDLE;
    }
    if (object->mKind != ObjectKind::Directory) {
        return STATUS_NOT_A_DIRECTORY;
    }
    std::string disk;
    // The name must be one plain component, since a '/' or ".." would reach outside the parent.
    if (!ntnames::ToDiskName(name, &disk) || disk.empty() || disk.find('/') != std::string::npos || disk == "." ||
        disk == "..") {
        return STATUS_OBJECT_NAME_INVALID;
    }
    StServiceFileIdentity service;
    const int folder = object->mFd->Get();
    StFolderChange change(folder, object->mNode->mKey, true);
    std::string existing = disk;
    struct statx st;
    if (Sys().Statx(folder, existing.c_str(), AT_SYMLINK_NOFOLLOW, kStatxMask, &st) != 0) {
        if (errno != ENOENT) {
            return StatusFromErrno(errno);
        }
        // The exact spelling is tried first; this look-up may find the item under another one, and
        // `existing` then holds the name to use on disk.
        if (!change.FindExisting(disk, &existing)) {
            return STATUS_SUCCESS;
        }
        if (Sys().Statx(folder, existing.c_str(), AT_SYMLINK_NOFOLLOW, kStatxMask, &st) != 0) {
            // The item went away between the look-up and this call, which leaves nothing to set
            // aside.
            return errno == ENOENT ? STATUS_SUCCESS : StatusFromErrno(errno);
        }
    }
    // Type and owner decide here; unlike DepotProblem, the mode is not looked at.
    if (S_ISDIR(st.stx_mode) && st.stx_uid == ServiceFileUid()) {
        return STATUS_SUCCESS;
    }
    std::string aside;
    if (!RenameAside(folder, existing, &aside)) {
        return StatusFromErrno(errno);
    }
    // Reported after the rename has succeeded, so a failed one records no change.
    change.Removed(existing);
    change.Added(aside);
    if (setAside != nullptr) {
        ntnames::FromDiskName(aside, setAside);
    }
    return STATUS_SUCCESS;
}

// Meant to run before RegisterVolumeRoot, which refuses the root for the same DepotProblem. On
// success an empty notice means that nothing was moved; a refusal for the depot fills *reason
// instead.
NTSTATUS SetAsideUntrustedDepot(HANDLE root, std::string* notice, std::string* reason) {
    notice->clear();
    reason->clear();
    ObjectRef object = LookupHandle(root);
    if (!object) {
        return STATUS_INVALID_HANDLE;
    }
    if (object->mKind != ObjectKind::Directory) {
        return STATUS_NOT_A_DIRECTORY;
    }
    std::string rootPath;
    if (!FdPath(object->mFd->Get(), &rootPath)) {
        return STATUS_FILE_DELETED;
    }
    StServiceFileIdentity service;
    const int folder = object->mFd->Get();
    bool unreadable = false;
    const std::string problem = DepotProblem(folder, &unreadable);
    if (problem.empty()) {
        return STATUS_SUCCESS;
    }
    std::string aside;
    // A depot that could not be examined is not renamed: the test stops before RenameAside.
    if (unreadable || !RenameAside(folder, kDepotFolderDiskName, &aside)) {
        *reason = UntrustedDepotText(rootPath, problem) +
                  (unreadable ? std::string() : " It could not be renamed aside (" + std::string(std::strerror(errno)) + ").") +
                  " Move it out of the volume's folder, then bring the volume on line again.";
        return STATUS_ACCESS_DENIED;
    }
    // The rename went past StFolderChange, so the names remembered for this folder have to be
    // dropped here.
    ForgetFolderNames(object->mNode->mKey);
    const std::string depot = rootPath + "/" + kDepotFolderDiskName;
    *notice = "The stream folder '" + depot + "' was not the server's own: " + problem +
              ". Someone other than the server may have made it. It was renamed to '" + rootPath + "/" + aside +
              "', with nothing in it deleted or used, and the server makes a new one. If it held this volume's "
              "resource forks and Mac metadata, take the volume off line, check its contents, give it to the "
              "service's account alone (chown -R root:root, chmod -R go-w) and put it back under its name.";
    return STATUS_SUCCESS;
}

NTSTATUS SetVolumeRootReadOnly(HANDLE root, bool readOnly) {
    ObjectRef object = LookupHandle(root);
    if (!object) {
        return STATUS_INVALID_HANDLE;
    }
    if (!object->mVolume || !(object->mVolume->mKey == object->mNode->mKey)) {
        return STATUS_NOT_FOUND;
    }
    object->mVolume->mReadOnly.store(readOnly);
    return STATUS_SUCCESS;
}

NTSTATUS TrustFolderProofs(HANDLE root, bool trusted) {
    ObjectRef object = LookupHandle(root);
    if (!object) {
        return STATUS_INVALID_HANDLE;
    }
    if (!object->mVolume || !(object->mVolume->mKey == object->mNode->mKey)) {
        return STATUS_NOT_FOUND;
    }
    // Proofs made while nobody watched prove nothing now.
    ForgetFolderProofs();
    object->mVolume->mProofsTrusted.store(trusted, std::memory_order_release);
    // Repeated because a proof may be made between the first call and the store, under the old
    // setting.
    ForgetFolderProofs();
    return STATUS_SUCCESS;
}

NTSTATUS ReleaseFolderAccessVerdicts(HANDLE root) {
    ObjectRef object = LookupHandle(root);
    if (!object) {
        return STATUS_INVALID_HANDLE;
    }
    if (!object->mVolume || !(object->mVolume->mKey == object->mNode->mKey)) {
        return STATUS_NOT_FOUND;
    }
    // The call takes no volume: the handle just has to be a registered root for the request to be
    // accepted.
    ForgetFolderAccess();
    return STATUS_SUCCESS;
}

NTSTATUS NtQueryVolumeInformationFile(HANDLE FileHandle, IO_STATUS_BLOCK* IoStatusBlock, void* FsInformation,
                                      ULONG Length, FS_INFORMATION_CLASS FsInformationClass) {
    if (IoStatusBlock == nullptr || FsInformation == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // Set first so that every later failure reports zero bytes written.
    IoStatusBlock->Information = 0;
    ObjectRef object = LookupHandle(FileHandle);
    if (!object) {
        return IoStatusBlock->Status = STATUS_INVALID_HANDLE;
    }
    struct statfs fs;
    // Asked before the class is looked at, so a failing file system hides an unknown class or a
    // short buffer.
    if (Sys().FStatFs(object->mFd->Get(), &fs) != 0) {
        return IoStatusBlock->Status = StatusFromErrno(errno);
    }
    switch (FsInformationClass) {
    case FileFsSizeInformation: {
        if (Length < sizeof(FILE_FS_SIZE_INFORMATION)) {
            return IoStatusBlock->Status = STATUS_INFO_LENGTH_MISMATCH;
        }
        auto* info = static_cast<FILE_FS_SIZE_INFORMATION*>(FsInformation);
        // statfs counts blocks in fragments, so f_frsize is the unit; f_bsize stands in when it is
        // zero.
        const auto unit = static_cast<std::uint64_t>(fs.f_frsize != 0 ? fs.f_frsize : fs.f_bsize);
        info->BytesPerSector = 512;
        // A 4096-byte unit gives 4096 / 512 = 8 sectors. Units under 512 bytes give 1, as zero
        // would make every computed size zero.
        info->SectorsPerAllocationUnit = static_cast<ULONG>(unit >= 512 ? unit / 512 : 1);
        info->TotalAllocationUnits = static_cast<LONGLONG>(fs.f_blocks);
        // f_bavail leaves out the blocks reserved for privileged users, so it can be less than the
        // free count.
        info->AvailableAllocationUnits = static_cast<LONGLONG>(fs.f_bavail);
        IoStatusBlock->Information = sizeof(FILE_FS_SIZE_INFORMATION);
        break;
    }
    case FileFsDeviceInformation: {
        if (Length < sizeof(FILE_FS_DEVICE_INFORMATION)) {
            return IoStatusBlock->Status = STATUS_INFO_LENGTH_MISMATCH;
        }
        auto* info = static_cast<FILE_FS_DEVICE_INFORMATION*>(FsInformation);
        const auto type = static_cast<std::uint64_t>(fs.f_type);
        const bool optical = type == 0x9660 /*ISO 9660*/ || type == 0x15013346 /*UDF*/;
        const bool remote = type == 0x6969 /*NFS*/ || type == 0xFE534D42 /*SMB2*/ || type == 0xFF534D42 /*CIFS*/;
        info->DeviceType = optical ? FILE_DEVICE_CD_ROM : FILE_DEVICE_DISK;
        // The two flags are independent: a read-only NFS mount gets both.
        info->Characteristics = ((fs.f_flags & ST_RDONLY) ? FILE_READ_ONLY_DEVICE : 0) | (remote ? FILE_REMOTE_DEVICE : 0);
        IoStatusBlock->Information = sizeof(FILE_FS_DEVICE_INFORMATION);
        break;
    }
    default:
        return IoStatusBlock->Status = STATUS_INVALID_INFO_CLASS;
    }
    return IoStatusBlock->Status = STATUS_SUCCESS;
}
