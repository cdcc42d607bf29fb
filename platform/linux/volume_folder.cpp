// The volume folder check on Linux: statfs for network file systems, a
// probe of a user extended attribute, and name_to_handle_at for the size
// of the file handle.
#include "platform/volume_folder.h"

#include "platform/linux/sys_calls.h"
#include "platform/win_errors.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/statfs.h>

namespace {

constexpr unsigned kMaxFileHandleBytes = 8;

// File systems that live on another machine.
bool IsNetworkFileSystem(unsigned long type) {
    switch (type) {
    case 0x6969:      // NFS
    case 0x517B:      // SMB
    case 0xFE534D42:  // SMB2
    case 0xFF534D42:  // CIFS
    case 0x5346414F:  // AFS
    case 0x00C36400:  // Ceph
    case 0x01021997:  // 9P
        return true;
    default:
        return false;
    }
}

class StFd {
public:
    explicit StFd(int fd) : mFd(fd) {}
    ~StFd() {
        if (mFd >= 0) {
            Sys().Close(mFd);
        }
    }
    StFd(const StFd&) = delete;
    StFd& operator=(const StFd&) = delete;
    int Get() const { return mFd; }

private:
    int mFd;
};

}  // namespace

DWORD CheckVolumeFolder(WStringView path, std::string* problem) {
    const std::string folder = Utf16ToUtf8(path);
    StFd fd(Sys().OpenAt(AT_FDCWD, folder.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_DIRECTORY, 0));
    if (fd.Get() < 0) {
        const int error = errno;
        if (error == ENOENT) {
            *problem = "The folder '" + folder + "' does not exist; make it or choose another.";
            return ERROR_PATH_NOT_FOUND;
        }
        if (error == ENOTDIR || error == ELOOP) {
            *problem = "'" + folder + "' is not a folder; choose a folder (not a file or a symbolic link).";
            return ERROR_DIRECTORY;
        }
        *problem = "The folder '" + folder + "' cannot be opened: " + std::strerror(error) + ".";
        return error == EACCES ? ERROR_ACCESS_DENIED : ERROR_BAD_PATHNAME;
    }
    struct statfs fs {};
    if (Sys().FStatFs(fd.Get(), &fs) != 0) {
        *problem = "The file system of '" + folder + "' cannot be examined: " + std::strerror(errno) + ".";
        return ERROR_BAD_PATHNAME;
    }
    if (IsNetworkFileSystem(static_cast<unsigned long>(fs.f_type))) {
        *problem = "The folder '" + folder +
                   "' lies on a network file system; a volume must be on a local disk of this server.";
        return ERROR_NOT_SUPPORTED;
    }
    char probe = 0;
    if (Sys().GetXattr(fd.Get(), "", "user.qvnt.probe", &probe, sizeof probe) < 0 &&
        (errno == ENOTSUP || errno == EOPNOTSUPP)) {
        *problem = "The file system of '" + folder +
                   "' does not keep extended attributes; put the volume on a file system that does (such as ext4 "
                   "or XFS) or mount it with user extended attributes.";
        return ERROR_NOT_SUPPORTED;
    }
    alignas(struct file_handle) unsigned char space[sizeof(struct file_handle) + 128] = {};
    auto* handle = reinterpret_cast<struct file_handle*>(space);
    handle->handle_bytes = 128;
    int mountId = 0;
    if (Sys().NameToHandleAt(fd.Get(), "", handle, &mountId, AT_EMPTY_PATH) != 0 ||
        handle->handle_bytes != kMaxFileHandleBytes) {
        *problem = "The file system of '" + folder +
                   "' cannot give each item a 64-bit file index (its file handles are larger or missing); put the "
                   "volume on a file system such as ext4.";
        return ERROR_NOT_SUPPORTED;
    }
    return ERROR_SUCCESS;
}
