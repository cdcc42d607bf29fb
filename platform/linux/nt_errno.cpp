// errno to NTSTATUS: the one place where a Linux failure of the NT file
// layer becomes the status NTFS would have given.
#include "platform/linux/nt_objects.h"

#include <cerrno>

namespace ntlayer {

// Translates by value alone, without reading errno, so a caller must copy errno before another
// call can change it, as UpdateDosInfo does before its service identity ends. Several errors share
// one status, so the result cannot be mapped back.
NTSTATUS StatusFromErrno(int error) {
    switch (error) {
    case 0: return STATUS_SUCCESS;
    // Linux gives ENOENT for a missing last name and a missing folder before it alike; both get
    // the name status here.
    case ENOENT: return STATUS_OBJECT_NAME_NOT_FOUND;
    case ENOTDIR: return STATUS_OBJECT_PATH_NOT_FOUND;
    case EEXIST: return STATUS_OBJECT_NAME_COLLISION;
    case EPERM:
    case EACCES: return STATUS_ACCESS_DENIED;
    case ENOTEMPTY: return STATUS_DIRECTORY_NOT_EMPTY;
    case EISDIR: return STATUS_FILE_IS_A_DIRECTORY;
    case ENOSPC:
    case EDQUOT: return STATUS_DISK_FULL;
    case ENAMETOOLONG: return STATUS_OBJECT_NAME_INVALID;
    case EXDEV: return STATUS_NOT_SAME_DEVICE;
    case EBADF: return STATUS_INVALID_HANDLE;
    case EINVAL: return STATUS_INVALID_PARAMETER;
    case ENOMEM: return STATUS_NO_MEMORY;
    case EMFILE:
    case ENFILE: return STATUS_TOO_MANY_OPENED_FILES;
    case EROFS: return STATUS_MEDIA_WRITE_PROTECTED;
    case EIO: return STATUS_IO_DEVICE_ERROR;
    case EFBIG: return STATUS_FILE_TOO_LARGE;
    case ELOOP: return STATUS_IO_REPARSE_TAG_NOT_HANDLED;
    case EBUSY:
    case ETXTBSY: return STATUS_SHARING_VIOLATION;
    // ENOTSUP has the same value on Linux, so a case of its own would not compile.
    case EOPNOTSUPP: return STATUS_NOT_SUPPORTED;
    case ENODATA: return STATUS_OBJECT_NAME_NOT_FOUND;
    case E2BIG: return STATUS_EA_TOO_LARGE;
    // A warning status, not an error one: NT_SUCCESS and NT_ERROR are both false for it.
    case ERANGE: return STATUS_BUFFER_OVERFLOW;
    case ESTALE: return STATUS_INVALID_PARAMETER;
    case EMLINK: return STATUS_TOO_MANY_LINKS;
    case EINTR: return STATUS_CANCELLED;
    case EAGAIN: return STATUS_RETRY;
    case ENOSYS: return STATUS_NOT_IMPLEMENTED;
    case ENXIO:
    case ENODEV: return STATUS_NO_SUCH_DEVICE;
    default: return STATUS_UNSUCCESSFUL;
    }
}

}  // namespace ntlayer
