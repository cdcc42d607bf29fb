// errno to Windows error: the one translation of Linux failures into the
// codes the server's tables know.
#include "platform/win_errors.h"

#include <cerrno>

// Translates errno values into Windows codes through two switch tables, one general and one for
// socket calls. The socket table keeps the WSA form for the errors it lists and hands the rest to
// the general one, so a new code added there serves both. The caller's choice of function matters:
// EAGAIN is ERROR_RETRY in one and WSAEWOULDBLOCK in the other. Several errno values share a
// result, so the translation cannot be turned back. Both functions depend on their argument alone
// and leave errno itself untouched.
DWORD WinErrorFromErrno(int e) {
    switch (e) {
    case 0: return ERROR_SUCCESS;
    case EPERM: return ERROR_ACCESS_DENIED;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ESRCH: return ERROR_NOT_FOUND;
    case EINTR: return ERROR_OPERATION_ABORTED;
    case EIO: return ERROR_IO_DEVICE;
    case ENXIO: return ERROR_BAD_DEVICE;
    case E2BIG: return ERROR_INVALID_PARAMETER;
    case EBADF: return ERROR_INVALID_HANDLE;
    // On Linux EWOULDBLOCK is the same number as EAGAIN, so a separate case for it would not
    // compile.
    case EAGAIN: return ERROR_RETRY;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EACCES: return ERROR_ACCESS_DENIED;
    case EFAULT: return ERROR_NOACCESS;
    case EBUSY: return ERROR_BUSY;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    case ENODEV: return ERROR_BAD_DEVICE;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EISDIR: return ERROR_DIRECTORY;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EMFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case ETXTBSY: return ERROR_SHARING_VIOLATION;
    case EFBIG: return ERROR_FILE_TOO_LARGE;
    case ENOSPC: return ERROR_DISK_FULL;
    case ESPIPE: return ERROR_SEEK_ON_DEVICE;
    case EROFS: return ERROR_WRITE_PROTECT;
    case EMLINK: return ERROR_TOO_MANY_POSTS;
    case EPIPE: return ERROR_BROKEN_PIPE;
    case ERANGE: return ERROR_ARITHMETIC_OVERFLOW;
    case EDEADLK: return ERROR_LOCK_VIOLATION;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ENOLCK: return ERROR_LOCK_VIOLATION;
    case ENOSYS: return ERROR_CALL_NOT_IMPLEMENTED;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case ELOOP: return ERROR_CANT_RESOLVE_FILENAME;
    case ENODATA: return ERROR_NOT_FOUND;
    // Kept apart from ETIMEDOUT below, which becomes ERROR_SEM_TIMEOUT.
    case ETIME: return ERROR_TIMEOUT;
    case EOVERFLOW: return ERROR_ARITHMETIC_OVERFLOW;
    case EILSEQ: return ERROR_INVALID_NAME;
    // Socket errors can reach this table too. Some keep their WSA code, while others, such as
    // ENETDOWN and ECONNRESET, get a general Windows code.
    case ENOTSOCK: return WSAENOTSOCK;
    case EDESTADDRREQ: return WSAEDESTADDRREQ;
    case EMSGSIZE: return WSAEMSGSIZE;
    case EPROTOTYPE: return WSAEPROTOTYPE;
    case ENOPROTOOPT: return WSAENOPROTOOPT;
    case EPROTONOSUPPORT: return WSAEPROTONOSUPPORT;
    case ESOCKTNOSUPPORT: return WSAESOCKTNOSUPPORT;
    // ENOTSUP has the same value on Linux, so unsupported file operations arrive here as well.
    case EOPNOTSUPP: return ERROR_NOT_SUPPORTED;
    case EPFNOSUPPORT: return WSAEPFNOSUPPORT;
    case EAFNOSUPPORT: return WSAEAFNOSUPPORT;
    case EADDRINUSE: return WSAEADDRINUSE;
    case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
    case ENETDOWN: return ERROR_NETWORK_UNREACHABLE;
    case ENETUNREACH: return ERROR_NETWORK_UNREACHABLE;
    case ENETRESET: return ERROR_NETNAME_DELETED;
    case ECONNABORTED: return ERROR_CONNECTION_ABORTED;
    case ECONNRESET: return ERROR_NETNAME_DELETED;
    case ENOBUFS: return ERROR_NO_SYSTEM_RESOURCES;
    case EISCONN: return ERROR_CONNECTION_ACTIVE;
    case ENOTCONN: return ERROR_NOT_CONNECTED;
    case ESHUTDOWN: return ERROR_GRACEFUL_DISCONNECT;
    case ETIMEDOUT: return ERROR_SEM_TIMEOUT;
    case ECONNREFUSED: return ERROR_CONNECTION_REFUSED;
    case EHOSTDOWN: return ERROR_HOST_UNREACHABLE;
    case EHOSTUNREACH: return ERROR_HOST_UNREACHABLE;
    case EALREADY: return WSAEALREADY;
    // The operation has started and not failed, hence the pending code.
    case EINPROGRESS: return ERROR_IO_PENDING;
    // A stale handle refers to a file that is no longer there, so it reads like ENOENT.
    case ESTALE: return ERROR_FILE_NOT_FOUND;
    case EDQUOT: return ERROR_DISK_QUOTA_EXCEEDED;
    case ECANCELED: return ERROR_OPERATION_ABORTED;
    case EOWNERDEAD: return ERROR_NOT_OWNER;
    // An unlisted value, negative ones included, still becomes a failure and is never taken for
    // success.
    default: return ERROR_GEN_FAILURE;
    }
}

// For callers that expect Winsock codes: ECONNRESET gives WSAECONNRESET here, where the general
// table gives ERROR_NETNAME_DELETED.
DWORD WinSocketErrorFromErrno(int e) {
    switch (e) {
    case 0: return ERROR_SUCCESS;
    case EINTR: return WSAEINTR;
    case EBADF: return WSAEBADF;
    case EACCES: return WSAEACCES;
    case EFAULT: return WSAEFAULT;
    case EINVAL: return WSAEINVAL;
    case EMFILE: return WSAEMFILE;
    // The usual answer of a non-blocking socket that has nothing ready.
    case EAGAIN: return WSAEWOULDBLOCK;
    case EINPROGRESS: return WSAEINPROGRESS;
    case EALREADY: return WSAEALREADY;
    case ENOTSOCK: return WSAENOTSOCK;
    case EDESTADDRREQ: return WSAEDESTADDRREQ;
    case EMSGSIZE: return WSAEMSGSIZE;
    case EPROTOTYPE: return WSAEPROTOTYPE;
    case ENOPROTOOPT: return WSAENOPROTOOPT;
    case EPROTONOSUPPORT: return WSAEPROTONOSUPPORT;
    case ESOCKTNOSUPPORT: return WSAESOCKTNOSUPPORT;
    case EOPNOTSUPP: return WSAEOPNOTSUPP;
    case EPFNOSUPPORT: return WSAEPFNOSUPPORT;
    case EAFNOSUPPORT: return WSAEAFNOSUPPORT;
    case EADDRINUSE: return WSAEADDRINUSE;
    case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
    case ENETDOWN: return WSAENETDOWN;
    case ENETUNREACH: return WSAENETUNREACH;
    case ENETRESET: return WSAENETRESET;
    case ECONNABORTED: return WSAECONNABORTED;
    case ECONNRESET: return WSAECONNRESET;
    // Writing to a connection the peer has closed is reported like a reset. Without this case the
    // fallback would return ERROR_BROKEN_PIPE.
    case EPIPE: return WSAECONNRESET;
    case ENOBUFS: return WSAENOBUFS;
    case EISCONN: return WSAEISCONN;
    case ENOTCONN: return WSAENOTCONN;
    case ESHUTDOWN: return WSAESHUTDOWN;
    case ETIMEDOUT: return WSAETIMEDOUT;
    case ECONNREFUSED: return WSAECONNREFUSED;
    case ELOOP: return WSAELOOP;
    case ENAMETOOLONG: return WSAENAMETOOLONG;
    case EHOSTDOWN: return WSAEHOSTDOWN;
    case EHOSTUNREACH: return WSAEHOSTUNREACH;
    // Errors that are not specific to sockets take the general code: ENOMEM becomes
    // ERROR_NOT_ENOUGH_MEMORY. ENFILE also comes this way and gives ERROR_TOO_MANY_OPEN_FILES,
    // although EMFILE above has its WSA code.
    default: return WinErrorFromErrno(e);
    }
}
