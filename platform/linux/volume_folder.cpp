// The volume folder check on Linux: statfs for network and pseudo file
// systems, a probe of a user extended attribute, and name_to_handle_at for
// the size of the file handle.
#include "platform/volume_folder.h"

#include "platform/linux/sys_calls.h"
#include "platform/nt_file.h"
#include "platform/win_errors.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>

namespace {

// Decides whether a configured folder can hold a volume, and explains a refusal in words meant for
// the administrator. CheckVolumeFolderKind resolves the path, opens the folder once and runs each
// later test on that descriptor: file system type, extended attributes, file handle size. The
// first failed test settles the kind and the text. CheckVolumeFolder wraps it for callers that
// want a Windows error code, and lets optical discs through.
constexpr unsigned kMaxFileHandleBytes = 8;

// File systems that live on another machine: their changes are not seen,
// their locks are not ours.
const char* NetworkFileSystem(unsigned long type) {
    // Only the type number is looked at, so a FUSE mount counts as network even when its data is
    // local.
    switch (type) {
    case NFS_SUPER_MAGIC: return "NFS";
    case SMB_SUPER_MAGIC: return "SMB";
    case 0xFE534D42UL: return "SMB2";
    case 0xFF534D42UL: return "CIFS";
    case AFS_SUPER_MAGIC: return "AFS";
    case 0x00C36400UL: return "Ceph";
    case V9FS_MAGIC: return "9P";
    case CODA_SUPER_MAGIC: return "Coda";
    case 0x65735546UL: return "FUSE";
    default: return nullptr;
    }
}

// The kernel's own file systems, which hold no user files.
const char* OpticalFileSystem(unsigned long type) {
    // Kept apart from the pseudo file systems because the outcome differs: CheckVolumeFolder
    // accepts a disc, while CheckVolumeFolderKind reports it as eVolumeFolder_Optical.
    switch (type) {
    case ISOFS_SUPER_MAGIC: return "ISO 9660";
    case UDF_SUPER_MAGIC: return "UDF";
    default: return nullptr;
    }
}

// A type not listed here gives null and is left to the later probes to judge.
const char* PseudoFileSystem(unsigned long type) {
    switch (type) {
    case PROC_SUPER_MAGIC: return "proc";
    case SYSFS_MAGIC: return "sysfs";
    case DEVPTS_SUPER_MAGIC: return "devpts";
    case CGROUP2_SUPER_MAGIC: return "cgroup2";
    default: return nullptr;
    }
}

// Sole owner of a descriptor, closing it on every return path of the check. Copying is deleted
// because two owners would close the same number twice. A negative value stands for a failed open
// and is not closed.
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

// Stores the text and hands the code back, so that a refusal is a single return statement.
DWORD Refuse(DWORD error, std::string* problem, std::string text) {
    *problem = std::move(text);
    return error;
}

eVolumeFolderKind RefuseKind(eVolumeFolderKind kind, std::string* problem, std::string text) {
    *problem = std::move(text);
    return kind;
}

// The error CheckVolumeFolder answers for each kind.
DWORD ErrorOfKind(eVolumeFolderKind kind) {
    // There is no default label, which lets the compiler warn when a new kind is not handled; the
    // return after the switch catches values outside the enum. Optical has an error here, though
    // CheckVolumeFolder returns success before asking for it.
    switch (kind) {
    case eVolumeFolder_Good: return ERROR_SUCCESS;
    case eVolumeFolder_Missing: return ERROR_PATH_NOT_FOUND;
    case eVolumeFolder_NotFolder: return ERROR_DIRECTORY;
    case eVolumeFolder_Network:
    case eVolumeFolder_Optical:
    case eVolumeFolder_Pseudo:
    case eVolumeFolder_Unsupported: return ERROR_NOT_SUPPORTED;
    case eVolumeFolder_AccessDenied: return ERROR_ACCESS_DENIED;
    case eVolumeFolder_Unreadable: return ERROR_BAD_PATHNAME;
    }
    return ERROR_BAD_PATHNAME;
}

}  // namespace

// Network folders are refused here. The problem text is written only on refusal: on success, a
// disc included, the caller's string is left as it was.
DWORD CheckVolumeFolder(WStringView configuredPath, std::string* problem) {
    std::string text;
    const eVolumeFolderKind kind = CheckVolumeFolderKind(configuredPath, false, &text);
    if (kind == eVolumeFolder_Good || kind == eVolumeFolder_Optical) {
        return ERROR_SUCCESS;  // bring-up serves a disc read-only
    }
    return Refuse(ErrorOfKind(kind), problem, std::move(text));
}

// The order of the tests matters, as the first failure decides the answer. The problem text is
// cleared at the start and stays empty for eVolumeFolder_Good.
eVolumeFolderKind CheckVolumeFolderKind(WStringView configuredPath, bool allowNetwork, std::string* problem) {
    problem->clear();
    // Messages show the path as configured, which the administrator will recognise, not the
    // resolved one.
    const std::string shown = Utf16ToUtf8(configuredPath);
    std::u16string resolved;
    if (ResolveConfiguredPath(std::u16string(configuredPath), &resolved) != STATUS_SUCCESS) {
        return RefuseKind(eVolumeFolder_Missing, problem,
                      "The folder '" + shown + "' does not exist; a volume's path must be an existing local folder.");
    }
    // The links of the configured path are followed, as bring-up follows
    // them; what they lead to is opened without following any further.
    const std::string folder = Utf16ToUtf8(resolved);
    // The descriptor pins the folder, so a rename after this point can't make the later tests look
    // at different places.
    StFd fd(Sys().OpenAt(AT_FDCWD, folder.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_DIRECTORY, 0));
    if (fd.Get() < 0) {
        // Saved at once, because building the message strings may change errno.
        const int error = errno;
        if (error == ENOENT) {
            return RefuseKind(eVolumeFolder_Missing, problem,
                          "The folder '" + shown + "' does not exist; make it or choose another.");
        }
        // Both codes are needed: a final symbolic link can fail with either one under these flags,
        // and a plain file gives ENOTDIR.
        if (error == ENOTDIR || error == ELOOP) {
            return RefuseKind(eVolumeFolder_NotFolder, problem,
                          "The path '" + shown + "' is not a folder. Choose a folder (not a file or a symbolic link).");
        }
        return RefuseKind(error == EACCES ? eVolumeFolder_AccessDenied : eVolumeFolder_Unreadable, problem,
                      "The folder '" + shown + "' cannot be opened: " + std::strerror(error) + ".");
    }
    struct statfs fs {};
    if (Sys().FStatFs(fd.Get(), &fs) != 0) {
        return RefuseKind(eVolumeFolder_Unreadable, problem,
                      "The file system of '" + shown + "' cannot be examined: " + std::strerror(errno) + ".");
    }
    const auto type = static_cast<unsigned long>(fs.f_type);
    const char* network = NetworkFileSystem(type);
    // allowNetwork lifts only this refusal. A network folder must still pass the attribute and
    // file handle tests below.
    if (network != nullptr && !allowNetwork) {
        const char* kind = network;
        return RefuseKind(eVolumeFolder_Network, problem,
                      "The folder '" + shown + "' lies on a network file system (" + kind +
                          "); a volume must be on a local disk of this server.");
    }
    if (const char* kind = PseudoFileSystem(type)) {
        return RefuseKind(eVolumeFolder_Pseudo, problem,
                      "The folder '" + shown + "' is on a " + kind +
                          " file system; a volume must be on a local disk (such as ext4 or XFS).");
    }
    // A name no one uses: "no such attribute" means attributes are kept.
    char probe = 0;
    // Only "not supported" refuses the folder. A missing attribute, or a value too long for the
    // one-byte buffer, also makes the call fail but shows that attributes are kept.
    if (Sys().GetXattr(fd.Get(), "", "user.qvnt.probe", &probe, sizeof probe) < 0 &&
        (errno == ENOTSUP || errno == EOPNOTSUPP)) {
        return RefuseKind(eVolumeFolder_Unsupported, problem,
                      "The file system of '" + shown +
                          "' does not keep extended attributes, where the server keeps streams and Mac metadata; put "
                          "the volume on a file system that does (such as ext4 or XFS) or mount it with user "
                          "extended attributes.");
    }
    // The handle's bytes follow the struct directly, so the buffer has room for the header plus
    // 128 bytes, aligned for the cast.
    alignas(struct file_handle) unsigned char space[sizeof(struct file_handle) + 128] = {};
    auto* handle = reinterpret_cast<struct file_handle*>(space);
    // Tells the kernel how much room there is; on success the call replaces it with the size
    // actually used.
    handle->handle_bytes = 128;
    int mountId = 0;
    // The size must match exactly: with 8 bytes the folder passes, while a 12-byte handle is
    // refused although the call succeeded. AT_EMPTY_PATH makes the call act on the open folder
    // itself.
    if (Sys().NameToHandleAt(fd.Get(), "", handle, &mountId, AT_EMPTY_PATH) != 0 ||
        handle->handle_bytes != kMaxFileHandleBytes) {
        return RefuseKind(eVolumeFolder_Unsupported, problem,
                      "The file system of '" + shown +
                          "' cannot give each item a 64-bit file handle (the 64-bit file index AFP IDs are mapped "
                          "to); put the volume on a file system such as ext4 (or XFS mounted with inode32).");
    }
    // Last: a disc that passes every other check can be served (read-only,
    // without change monitoring), but the administrator may not define one.
    if (const char* kind = OpticalFileSystem(type)) {
        return RefuseKind(eVolumeFolder_Optical, problem,
                          "The folder '" + shown + "' lies on an optical disc (" + kind +
                              "); a volume must be on a writable local disk of this server.");
    }
    return eVolumeFolder_Good;
}
