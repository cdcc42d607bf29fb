// The one seam through which the platform layer's I/O reaches the kernel:
// the NT file layer, sockets, the completion queues' epoll sets and
// doorbells, and overlapped files.
//
// Every system call on those paths goes through the current SysCalls
// object. Tests derive from it and override single calls to inject
// failures (the Nth pwrite fails with ENOSPC, a send is short, a receive
// finds the connection reset, epoll_wait is interrupted) and watch the code
// above recover. Each call returns what the kernel returns and leaves errno
// as the kernel set it; nothing here interprets errors.
//
// ReadFull and WriteFull are the one full-length transfer loop: every
// caller that must move a whole buffer uses them rather than a loop of its
// own.
//
// Extended-attribute calls take (dirfd, path): a name means that entry of
// the folder `dirfd`, never following a symbolic link (through the *xattrat
// calls where the kernel has them, else the folder's /proc/self/fd path);
// an empty path means the item `dirfd` itself: the f*xattr calls, and for
// an O_PATH descriptor (which those refuse) its /proc/self/fd link (its
// entry in the kept fd folder, proc_fd_folder.h, where the *xattrat calls
// exist). That link leads to the item itself; callers never use it on a
// descriptor of a symbolic link.
#pragma once

#include "platform/seam.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

struct file_handle;
struct statfs;
struct iovec;
struct msghdr;
struct epoll_event;
struct pollfd;
struct sockaddr;

class SysCalls {
public:
    virtual ~SysCalls() = default;

    virtual int OpenAt2(int dirfd, const char* path, std::uint64_t flags, std::uint64_t mode, std::uint64_t resolve);
    // Plain openat, for reopening through /proc/self/fd and "." of a folder.
    virtual int OpenAt(int dirfd, const char* path, int flags, mode_t mode);
    virtual int Close(int fd);
    virtual int Statx(int dirfd, const char* path, int flags, unsigned int mask, struct statx* out);
    virtual long GetDents64(int fd, void* buffer, std::size_t length);
    virtual off_t LSeek(int fd, off_t offset, int whence);
    virtual int NameToHandleAt(int dirfd, const char* path, struct file_handle* handle, int* mountId, int flags);
    virtual int OpenByHandleAt(int mountFd, struct file_handle* handle, int flags);
    virtual ssize_t ReadLinkAt(int dirfd, const char* path, char* buffer, std::size_t size);
    virtual int MkdirAt(int dirfd, const char* path, mode_t mode);
    virtual int UnlinkAt(int dirfd, const char* path, int flags);
    virtual int RenameAt2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, unsigned int flags);
    virtual int FTruncate(int fd, off_t length);
    // Allocates [offset, offset + length) of a file on disk (fallocate, mode
    // 0: the file grows when the range passes its end).
    virtual int FAllocate(int fd, off_t offset, off_t length);
    // Shared memory mappings of files (mmap, munmap), and whole-file locks
    // (flock) for the server's own files.
    virtual void* MMap(void* address, std::size_t length, int protection, int flags, int fd, off_t offset);
    virtual int MUnmap(void* address, std::size_t length);
    virtual int Flock(int fd, int operation);
    virtual ssize_t PRead(int fd, void* buffer, std::size_t count, off_t offset);
    virtual ssize_t PWrite(int fd, const void* buffer, std::size_t count, off_t offset);
    virtual int FSync(int fd);
    // Starts or waits for the write-back of a range of a file
    // (sync_file_range; `flags` are SYNC_FILE_RANGE_*).
    virtual int SyncFileRange(int fd, off_t offset, off_t length, unsigned int flags);
    virtual int SyncFs(int fd);
    // Open-file-description record locks (F_OFD_SETLK, F_OFD_GETLK).
    virtual int FcntlLock(int fd, int command, struct flock* lock);
    virtual int UTimensAt(int dirfd, const char* path, const struct timespec times[2], int flags);
    virtual int FStatFs(int fd, struct statfs* out);
    virtual int FAccessAt(int dirfd, const char* path, int mode, int flags);

    virtual ssize_t GetXattr(int dirfd, const char* path, const char* name, void* value, std::size_t size);
    virtual int SetXattr(int dirfd, const char* path, const char* name, const void* value, std::size_t size,
                         int flags);
    virtual int RemoveXattr(int dirfd, const char* path, const char* name);
    virtual ssize_t ListXattr(int dirfd, const char* path, char* list, std::size_t size);

    // The thread's file-system user and group (setfsuid/setfsgid).
    virtual unsigned int SetFsUid(unsigned int uid);
    virtual unsigned int SetFsGid(unsigned int gid);

    // Plain descriptors: eventfds, files at their file pointer.
    virtual ssize_t Read(int fd, void* buffer, std::size_t count);
    virtual ssize_t Write(int fd, const void* buffer, std::size_t count);
    // Overlapped files: `flags` are RWF_* (RWF_NOWAIT for an inline try).
    virtual ssize_t PReadV2(int fd, const struct iovec* iov, int count, off_t offset, int flags);
    virtual ssize_t PWriteV2(int fd, const struct iovec* iov, int count, off_t offset, int flags);
    virtual ssize_t SendFile(int outFd, int inFd, off_t* offset, std::size_t count);
    // Moves bytes between a pipe and another descriptor without copying
    // them through the caller (splice; `flags` are SPLICE_F_*).
    virtual ssize_t Splice(int inFd, off_t* inOffset, int outFd, off_t* outOffset, std::size_t length,
                           unsigned int flags);
    // Lends a buffer's pages to a pipe (vmsplice): they stay the caller's
    // and must not change until the pipe has passed them on.
    virtual ssize_t VmSplice(int pipeFd, const void* buffer, std::size_t length, unsigned int flags);
    // How many pages of [offset, offset + length) of the file are in the
    // page cache (cachestat); -1 with errno when the kernel cannot tell.
    virtual int CachedPages(int fd, std::uint64_t offset, std::uint64_t length, std::uint64_t* pages);

    // Sockets.
    virtual ssize_t Recv(int fd, void* buffer, std::size_t length, int flags);
    virtual ssize_t Send(int fd, const void* buffer, std::size_t length, int flags);
    virtual ssize_t RecvMsg(int fd, struct msghdr* message, int flags);
    virtual ssize_t SendMsg(int fd, const struct msghdr* message, int flags);
    virtual int Accept4(int fd, struct sockaddr* address, unsigned int* length, int flags);
    virtual int Poll(struct pollfd* fds, unsigned long count, int timeoutMs);

    // Completion queues.
    virtual int EpollWait(int epollFd, struct epoll_event* events, int maxEvents, int timeoutMs);
    virtual int EpollCtl(int epollFd, int op, int fd, struct epoll_event* event);

    // The real calls.
    static SysCalls& Default();
};

// The calls in force: the real ones, or what a test installed with
// StInstalled<SysCalls> (platform/seam.h). A replacement is called from
// every thread that does I/O and must be safe to call from several at once.
inline SysCalls& Sys() { return Installed<SysCalls>::Get(); }

// ---------------------------------------------------------------------------
// The full-length transfer loop

// What a full-length transfer did: the bytes moved, and 0 or the errno of
// the call that stopped it (bytes moved before it still count).
struct TransferOutcome {
    std::size_t mDone = 0;
    int mError = 0;
};

// One step of a transfer: the kernel's result for moving up to `length`
// bytes at `buffer`, which lies `done` bytes into the whole.
enum TransferKind {
    eTransferKind_Read,   // a step returning 0 is the end: the outcome is short, without error
    eTransferKind_Write,  // a step returning 0 moved nothing and never will: ENOSPC
};

// Calls `step(done, length)` until `total` bytes have moved. EINTR is
// retried; any other failure stops the loop with its errno, and so does
// EAGAIN (a non-blocking descriptor that is not ready: the caller decides
// whether to wait and go on from mDone). The step returns what the kernel
// returned and leaves errno set.
template <typename Step>
TransferOutcome TransferFully(TransferKind kind, std::size_t total, Step step) {
    TransferOutcome outcome;
    while (outcome.mDone < total) {
        const ssize_t n = step(outcome.mDone, total - outcome.mDone);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            outcome.mError = errno;
            break;
        }
        if (n == 0) {
            if (kind == eTransferKind_Write) {
                outcome.mError = ENOSPC;
            }
            break;
        }
        outcome.mDone += static_cast<std::size_t>(n);
    }
    return outcome;
}

// The file forms: at `offset`, or at the file pointer when it is negative.
TransferOutcome ReadFull(int fd, void* buffer, std::size_t length, off_t offset);
TransferOutcome WriteFull(int fd, const void* buffer, std::size_t length, off_t offset);
