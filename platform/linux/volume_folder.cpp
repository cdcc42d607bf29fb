// The volume-root check: the folder, its file system's kind, extended
// attributes and 64-bit file handles.
#include "platform/volume_folder.h"

#include "platform/linux/nt_internal.h"
#include "platform/nt_file.h"
#include "platform/win_errors.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// File systems a volume may not live on: remote ones (their changes are
// not seen, their locks are not ours) and the kernel's pseudo ones.
const char* RefusedFileSystem(long type) {
    switch (static_cast<unsigned long>(type)) {
        case NFS_SUPER_MAGIC: return "NFS";
        case SMB_SUPER_MAGIC: return "SMB";
        case 0xFF534D42UL: return "CIFS";
        case 0xFE534D42UL: return "SMB2";
        case 0x65735546UL: return "FUSE";
        case CODA_SUPER_MAGIC: return "Coda";
        case AFS_SUPER_MAGIC: return "AFS";
        case V9FS_MAGIC: return "9P";
        case 0x00C36400UL: return "Ceph";
        case PROC_SUPER_MAGIC: return "proc";
        case SYSFS_MAGIC: return "sysfs";
        case DEVPTS_SUPER_MAGIC: return "devpts";
        case CGROUP2_SUPER_MAGIC: return "cgroup2";
        default: return nullptr;
    }
}

DWORD Refuse(DWORD error, std::string* reason, const std::string& text) {
    if (reason != nullptr) {
        *reason = text;
    }
    return error;
}

struct StFd {
    int mFd;
    ~StFd() {
        if (mFd >= 0) {
            close(mFd);
        }
    }
};

}  // namespace

DWORD CheckVolumeFolder(const WString& configuredPath, std::string* reason) {
    const std::string shown = Utf16ToUtf8(configuredPath);
    std::u16string resolved;
    const NTSTATUS status = ResolveConfiguredPath(configuredPath, &resolved);
    if (status != STATUS_SUCCESS) {
        return Refuse(ERROR_PATH_NOT_FOUND, reason,
                      "The folder '" + shown + "' does not exist (a volume's path must be an existing local folder).");
    }
    const std::string path = Utf16ToUtf8(resolved);
    StFd folder{open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (folder.mFd < 0) {
        const int error = errno;
        if (error == ENOTDIR) {
            return Refuse(ERROR_DIRECTORY, reason, "The path '" + shown + "' is not a folder.");
        }
        return Refuse(error == EACCES ? ERROR_ACCESS_DENIED : ERROR_PATH_NOT_FOUND, reason,
                      "The folder '" + shown + "' cannot be opened (" + std::strerror(error) + ").");
    }
    struct statfs fs {};
    if (fstatfs(folder.mFd, &fs) != 0) {
        return Refuse(ERROR_NOT_SUPPORTED, reason,
                      "The file system of '" + shown + "' cannot be examined (" + std::strerror(errno) + ").");
    }
    if (const char* kind = RefusedFileSystem(static_cast<long>(fs.f_type))) {
        return Refuse(ERROR_NOT_SUPPORTED, reason,
                      "The folder '" + shown + "' is on a " + kind +
                          " file system; a volume must be on a local disk (such as ext4 or XFS).");
    }
    // A name no one uses: "no such attribute" means attributes are kept.
    char probe[1];
    if (fgetxattr(folder.mFd, "user.qvnt.volume-check", probe, sizeof probe) < 0 && errno == ENOTSUP) {
        return Refuse(ERROR_NOT_SUPPORTED, reason,
                      "The file system of '" + shown +
                          "' does not keep extended attributes, where the server keeps streams and Mac metadata; "
                          "put the volume on a file system such as ext4 or XFS (mounted with user_xattr).");
    }
    std::uint64_t index = 0;
    if (ntlayer::FileIndexOf(folder.mFd, &index, nullptr) != STATUS_SUCCESS) {
        return Refuse(ERROR_NOT_SUPPORTED, reason,
                      "The file system of '" + shown +
                          "' cannot give each item a 64-bit file handle; put the volume on a file system such as "
                          "ext4.");
    }
    return ERROR_SUCCESS;
}
