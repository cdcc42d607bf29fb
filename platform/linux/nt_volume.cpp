// Volume roots (registration, full-path lookup, the private depot folder)
// and NtQueryVolumeInformationFile.
#include "platform/linux/nt_internal.h"
#include "platform/linux/sys_calls.h"
#include "platform/nt_names.h"

#include <fcntl.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <shared_mutex>

const char16_t* const kStreamDepotFolderName = u".qvnt-streams";

namespace ntlayer {

const char* const kDepotFolderDiskName = ".qvnt-streams";

namespace {

struct VolumeRegistry {
    std::shared_mutex mLock;
    std::vector<VolumeRef> mRoots;  // guarded by mLock
};

VolumeRegistry& Registry() {
    static VolumeRegistry* sRegistry = new VolumeRegistry;  // lives until the process ends
    return *sRegistry;
}

}  // namespace

VolumeRef FindVolumeForPath(const std::string& absolutePath, std::string* remainder) {
    VolumeRegistry& registry = Registry();
    std::shared_lock<std::shared_mutex> lock(registry.mLock);
    VolumeRef best;
    std::size_t bestLength = 0;
    for (const auto& root : registry.mRoots) {
        for (const std::string* prefix : {&root->mPath, &root->mAlias}) {
            const bool matches =
                !prefix->empty() &&
                (absolutePath == *prefix ||
                 (absolutePath.size() > prefix->size() && absolutePath.compare(0, prefix->size(), *prefix) == 0 &&
                  (*prefix == "/" || absolutePath[prefix->size()] == '/')));
            if (matches && (!best || prefix->size() > bestLength)) {
                best = root;
                bestLength = prefix->size();
            }
        }
    }
    if (best) {
        if (absolutePath.size() <= bestLength) {
            remainder->clear();
        } else {
            *remainder = absolutePath.substr(bestLength == 1 ? 1 : bestLength + 1);
        }
    }
    return best;
}

bool IsDepotName(const VolumeRef& volume, const NodeKey& folder, const std::string& diskName) {
    if (!volume || !(folder == volume->mKey) || diskName.size() != std::char_traits<char>::length(kDepotFolderDiskName)) {
        return false;
    }
    return ntnames::FoldKey(diskName) == kDepotFolderDiskName;
}

}  // namespace ntlayer

using namespace ntlayer;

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
    const NTSTATUS status = FileIndexOf(object->mFd->Get(), &index, &handleType);
    if (status != STATUS_SUCCESS) {
        if (reason != nullptr) {
            *reason = status == STATUS_NOT_SUPPORTED
                          ? "The file system of '" + path +
                                "' cannot give each item a 64-bit file index (its file handles are larger or missing); "
                                "put the volume on a file system such as ext4."
                          : "The file index of '" + path + "' cannot be read.";
        }
        return status == STATUS_NOT_SUPPORTED ? status : STATUS_NOT_SUPPORTED;
    }
    const int fd = Sys().OpenAt(object->mFd->Get(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) {
        return StatusFromErrno(errno);
    }
    auto volume = std::make_shared<VolumeRoot>();
    volume->mRoot = MakeFd(fd);
    int mountFd;
    {
        StServiceFileIdentity service;
        mountFd = Sys().OpenAt(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    }
    if (mountFd < 0) {
        return StatusFromErrno(errno);
    }
    volume->mMountFd = MakeFd(mountFd);
    volume->mPath = path;
    // A root opened through a path with links in it is found by that path
    // too, so that full paths built from it resolve beneath the root.
    if (!object->mOpenedPath.empty() && object->mOpenedPath != path) {
        volume->mAlias = object->mOpenedPath;
    }
    volume->mKey = object->mNode->mKey;
    volume->mHandleType = handleType;
    {
        VolumeRegistry& registry = Registry();
        std::unique_lock<std::shared_mutex> lock(registry.mLock);
        std::erase_if(registry.mRoots, [&](const VolumeRef& v) { return v->mKey == volume->mKey; });
        registry.mRoots.push_back(volume);
    }
    object->mVolume = volume;
    std::lock_guard<std::mutex> lock(object->mNode->mLock);
    object->mNode->mVolume = volume;
    return STATUS_SUCCESS;
}

NTSTATUS UnregisterVolumeRoot(HANDLE root) {
    ObjectRef object = LookupHandle(root);
    if (!object) {
        return STATUS_INVALID_HANDLE;
    }
    VolumeRegistry& registry = Registry();
    std::unique_lock<std::shared_mutex> lock(registry.mLock);
    const auto removed =
        std::erase_if(registry.mRoots, [&](const VolumeRef& v) { return v->mKey == object->mNode->mKey; });
    return removed != 0 ? STATUS_SUCCESS : STATUS_NOT_FOUND;
}

NTSTATUS NtQueryVolumeInformationFile(HANDLE FileHandle, IO_STATUS_BLOCK* IoStatusBlock, void* FsInformation,
                                      ULONG Length, FS_INFORMATION_CLASS FsInformationClass) {
    if (IoStatusBlock == nullptr || FsInformation == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    IoStatusBlock->Information = 0;
    ObjectRef object = LookupHandle(FileHandle);
    if (!object) {
        return IoStatusBlock->Status = STATUS_INVALID_HANDLE;
    }
    struct statfs fs;
    if (Sys().FStatFs(object->mFd->Get(), &fs) != 0) {
        return IoStatusBlock->Status = StatusFromErrno(errno);
    }
    switch (FsInformationClass) {
    case FileFsSizeInformation: {
        if (Length < sizeof(FILE_FS_SIZE_INFORMATION)) {
            return IoStatusBlock->Status = STATUS_INFO_LENGTH_MISMATCH;
        }
        auto* info = static_cast<FILE_FS_SIZE_INFORMATION*>(FsInformation);
        const auto unit = static_cast<std::uint64_t>(fs.f_frsize != 0 ? fs.f_frsize : fs.f_bsize);
        info->BytesPerSector = 512;
        info->SectorsPerAllocationUnit = static_cast<ULONG>(unit >= 512 ? unit / 512 : 1);
        info->TotalAllocationUnits = static_cast<LONGLONG>(fs.f_blocks);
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
        info->Characteristics = ((fs.f_flags & ST_RDONLY) ? FILE_READ_ONLY_DEVICE : 0) | (remote ? FILE_REMOTE_DEVICE : 0);
        IoStatusBlock->Information = sizeof(FILE_FS_DEVICE_INFORMATION);
        break;
    }
    default:
        return IoStatusBlock->Status = STATUS_INVALID_INFO_CLASS;
    }
    return IoStatusBlock->Status = STATUS_SUCCESS;
}
