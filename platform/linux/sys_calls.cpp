// The real system calls behind the platform layer's I/O seam, and the
// full-length transfer loop's file forms.
#include "platform/linux/sys_calls.h"

#include "platform/linux/proc_fd_folder.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#ifndef SYS_setxattrat
// These fallbacks let the file build against kernel headers that lack the *xattrat numbers.
// Whether the running kernel has the calls is learnt separately, from the ENOSYS that NoXattrAt
// looks for.
#define SYS_setxattrat 463
#endif
#ifndef SYS_getxattrat
#define SYS_getxattrat 464
#endif
#ifndef SYS_listxattrat
#define SYS_listxattrat 465
#endif
#ifndef SYS_removexattrat
#define SYS_removexattrat 466
#endif

namespace {

// The argument block that getxattrat and setxattrat take by pointer, in the kernel's layout: 8 + 4
// + 4 bytes, 16 with no padding. The size passed beside it tells the kernel which form of the
// block it was given, so fields must not be reordered or widened.
struct XattrArgs {
    // The buffer's address, held in 64 bits whatever the pointer size.
    std::uint64_t value;
    std::uint32_t size;
    // Create or replace flags for a set; a get must pass zero or the kernel refuses it.
    std::uint32_t flags;
};

// Whether the *xattrat calls exist; learnt from the first ENOSYS.
std::atomic<bool> sHaveXattrAt{true};

// "/proc/self/fd/<fd>[/<path>]" for kernels without the *xattrat calls.
void ProcPath(char* buffer, std::size_t size, int dirfd, const char* path) {
    // An empty path means the descriptor's own item. Descriptor 7 gives "/proc/self/fd/7", whose
    // last part is a link that must be followed, so callers pair it with getxattr and its like.
    // With "a/b" it gives "/proc/self/fd/7/a/b": the link is then in the middle and followed
    // anyway, so the l-forms can leave a link at "b" unfollowed.
    if (path[0] == '\0') {
        std::snprintf(buffer, size, "/proc/self/fd/%d", dirfd);
    } else {
        std::snprintf(buffer, size, "/proc/self/fd/%d/%s", dirfd, path);
    }
}

// The last descriptor whose own attribute call said EBADF on this thread:
// an O_PATH descriptor, whose attributes only its /proc path reaches. An
// item's attributes are read several in a row through one descriptor, so
// the next read goes to the path at once. A reused number that is not
// O_PATH reads through the path as well, at the same answer.
thread_local int tPathOnlyFd = -1;

// Calls `own` on the descriptor unless it is known to be O_PATH; true when
// its answer stands (`result` set), false to go through the /proc path.
template <typename Call>
bool ThroughDescriptor(int fd, Call own, long* result) {
    // The memo starts at -1, which no open descriptor matches, so the first use of a descriptor
    // tries the direct call.
    if (fd == tPathOnlyFd) {
        return false;
    }
    *result = own();
    // Only EBADF sends the caller on to another route. Other failures, such as ENODATA for an
    // absent attribute or ERANGE for a small buffer, are real answers, and errno is left as the
    // call set it.
    if (*result >= 0 || errno != EBADF) {
        return true;
    }
    // One slot per thread: a second O_PATH descriptor replaces the first, and going back to the
    // first costs one more refused call.
    tPathOnlyFd = fd;
    return false;
}

// Must run straight after the system call, while errno is still that call's. True means the caller
// has no answer yet and has to take the /proc path.
bool NoXattrAt(long result) {
    if (result < 0 && errno == ENOSYS) {
        // The flag only ever goes from true to false and guards no other data, so relaxed order is
        // enough: a thread that still sees true makes one more call, gets ENOSYS and falls back by
        // itself.
        sHaveXattrAt.store(false, std::memory_order_relaxed);
        return true;
    }
    return false;
}

// An O_PATH descriptor's attributes through its entry in the kept /proc
// fd folder: the *xattrat call follows that one link to the item, as a
// call on its whole /proc path does, with one step of lookup rather than
// four. False when there is no such call or folder.
template <typename Call>
bool ThroughFdFolder(int fd, Call at, long* result) {
    if (!sHaveXattrAt.load(std::memory_order_relaxed)) {
        return false;
    }
    // The folder descriptor stands in for "/proc/self/fd", leaving just the entry's name to look
    // up.
    const int folder = ProcFdFolder();
    if (folder < 0) {
        return false;
    }
    *result = at(folder, ProcFdEntry(fd).c_str());
    // Any error but ENOSYS counts as the answer. On false, `result` may hold the failed call's -1,
    // so callers use it only after true.
    return !NoXattrAt(*result);
}

}  // namespace

// The block is zeroed first and its size passed along, as openat2 requires. Unlike openat it
// rejects what it doesn't understand, including a nonzero mode when the flags create nothing, so
// callers must pass zero there.
int SysCalls::OpenAt2(int dirfd, const char* path, std::uint64_t flags, std::uint64_t mode, std::uint64_t resolve) {
    struct open_how how = {};
    how.flags = flags;
    how.mode = mode;
    how.resolve = resolve;
    return static_cast<int>(syscall(SYS_openat2, dirfd, path, &how, sizeof how));
}

int SysCalls::OpenAt(int dirfd, const char* path, int flags, mode_t mode) { return openat(dirfd, path, flags, mode); }
// Linux releases the descriptor even when close reports EINTR. Repeating the call could close a
// number another thread has just been given.
int SysCalls::Close(int fd) { return close(fd); }
int SysCalls::Statx(int dirfd, const char* path, int flags, unsigned int mask, struct statx* out) {
    return statx(dirfd, path, flags, mask, out);
}
// Returns the bytes filled, 0 at the end of the folder. The records vary in length, so a reader
// steps by each one's own record length.
long SysCalls::GetDents64(int fd, void* buffer, std::size_t length) { return syscall(SYS_getdents64, fd, buffer, length); }
off_t SysCalls::LSeek(int fd, off_t offset, int whence) { return lseek(fd, offset, whence); }
// The caller sets the handle's byte capacity beforehand; when it is too small the call fails with
// EOVERFLOW and stores the size needed.
int SysCalls::NameToHandleAt(int dirfd, const char* path, struct file_handle* handle, int* mountId, int flags) {
    return name_to_handle_at(dirfd, path, handle, mountId, flags);
}
int SysCalls::OpenByHandleAt(int mountFd, struct file_handle* handle, int flags) {
    return open_by_handle_at(mountFd, handle, flags);
}
// The target comes back without a terminating null, and a result equal to `size` may mean it was
// cut short.
ssize_t SysCalls::ReadLinkAt(int dirfd, const char* path, char* buffer, std::size_t size) {
    return readlinkat(dirfd, path, buffer, size);
}
int SysCalls::MkdirAt(int dirfd, const char* path, mode_t mode) { return mkdirat(dirfd, path, mode); }
int SysCalls::UnlinkAt(int dirfd, const char* path, int flags) { return unlinkat(dirfd, path, flags); }
int SysCalls::RenameAt2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, unsigned int flags) {
    return static_cast<int>(syscall(SYS_renameat2, olddirfd, oldpath, newdirfd, newpath, flags));
}
int SysCalls::FTruncate(int fd, off_t length) { return ftruncate(fd, length); }
// Mode 0 reserves the blocks and also raises the file's size when the range passes its end.
int SysCalls::FAllocate(int fd, off_t offset, off_t length) { return fallocate(fd, 0, offset, length); }
// Failure is MAP_FAILED, not null.
void* SysCalls::MMap(void* address, std::size_t length, int protection, int flags, int fd, off_t offset) {
    return mmap(address, length, protection, flags, fd, offset);
}
int SysCalls::MUnmap(void* address, std::size_t length) { return munmap(address, length); }
int SysCalls::Flock(int fd, int operation) { return flock(fd, operation); }
ssize_t SysCalls::PRead(int fd, void* buffer, std::size_t count, off_t offset) { return pread(fd, buffer, count, offset); }
ssize_t SysCalls::PWrite(int fd, const void* buffer, std::size_t count, off_t offset) {
    return pwrite(fd, buffer, count, offset);
}
int SysCalls::FSync(int fd) { return fsync(fd); }
// Works on the range's data pages only: it writes no metadata and does not flush the disk's cache,
// so it is no substitute for FSync. A length of 0 reaches to the end of the file.
int SysCalls::SyncFileRange(int fd, off_t offset, off_t length, unsigned int flags) {
    return sync_file_range(fd, offset, length, flags);
}
int SysCalls::SyncFs(int fd) { return syncfs(fd); }
int SysCalls::FcntlLock(int fd, int command, struct flock* lock) { return fcntl(fd, command, lock); }
int SysCalls::UTimensAt(int dirfd, const char* path, const struct timespec times[2], int flags) {
    return utimensat(dirfd, path, times, flags);
}
int SysCalls::FStatFs(int fd, struct statfs* out) { return fstatfs(fd, out); }
// Called by number because the older faccessat system call takes no flags.
int SysCalls::FAccessAt(int dirfd, const char* path, int mode, int flags) {
    return static_cast<int>(syscall(SYS_faccessat2, dirfd, path, mode, flags));
}

// Tries the cheapest route first. For an empty path that is the descriptor itself, then its entry
// in the fd folder, then the full /proc path; for a named item, getxattrat relative to `dirfd`,
// then the /proc path. A `size` of 0 asks for the value's length without copying it.
ssize_t SysCalls::GetXattr(int dirfd, const char* path, const char* name, void* value, std::size_t size) {
    // The /proc path only where the calls by descriptor cannot serve: a
    // listing reads an attribute of every file it shows.
    char proc[64 + 256];
    // Formats the path only when a fallback needs it, so the usual routes pay nothing for it. The
    // pointer is to this call's own buffer.
    const auto procPath = [&] {
        ProcPath(proc, sizeof proc, dirfd, path);
        return proc;
    };
    if (path[0] == '\0') {
        long result = 0;
        if (ThroughDescriptor(dirfd, [&] { return fgetxattr(dirfd, name, value, size); }, &result)) {
            return result;
        }
        // The flags argument is 0 so that the fd entry's link is followed to the item; with
        // AT_SYMLINK_NOFOLLOW the call would address the link in /proc instead.
        const auto at = [&](int folder, const char* entry) {
            XattrArgs args{reinterpret_cast<std::uintptr_t>(value), static_cast<std::uint32_t>(size), 0};
            return syscall(SYS_getxattrat, folder, entry, 0, name, &args, sizeof args);
        };
        return ThroughFdFolder(dirfd, at, &result) ? result : getxattr(procPath(), name, value, size);
    }
    if (sHaveXattrAt.load(std::memory_order_relaxed)) {
        XattrArgs args{reinterpret_cast<std::uintptr_t>(value), static_cast<std::uint32_t>(size), 0};
        // Here the path names the item itself, so a link at its end is not followed, the same
        // choice lgetxattr makes below.
        const long result = syscall(SYS_getxattrat, dirfd, path, AT_SYMLINK_NOFOLLOW, name, &args, sizeof args);
        if (!NoXattrAt(result)) {
            return result;
        }
    }
    return lgetxattr(procPath(), name, value, size);
}

// `flags` carries XATTR_CREATE or XATTR_REPLACE unchanged on every route, so whether an existing
// attribute is accepted does not depend on the route taken.
int SysCalls::SetXattr(int dirfd, const char* path, const char* name, const void* value, std::size_t size,
                       int flags) {
    // Writes take the reads' route: an item found by its index is held by
    // an O_PATH descriptor, and its first look records where it was found.
    char proc[64 + 256];
    const auto procPath = [&] {
        ProcPath(proc, sizeof proc, dirfd, path);
        return proc;
    };
    // Filled once, since both setxattrat calls below send the same value, size and flags.
    XattrArgs args{reinterpret_cast<std::uintptr_t>(value), static_cast<std::uint32_t>(size),
                   static_cast<std::uint32_t>(flags)};
    if (path[0] == '\0') {
        long result = 0;
        if (ThroughDescriptor(dirfd, [&] { return fsetxattr(dirfd, name, value, size, flags); }, &result)) {
            return static_cast<int>(result);
        }
        const auto at = [&](int folder, const char* entry) {
            return syscall(SYS_setxattrat, folder, entry, 0, name, &args, sizeof args);
        };
        return ThroughFdFolder(dirfd, at, &result) ? static_cast<int>(result)
                                                   : setxattr(procPath(), name, value, size, flags);
    }
    if (sHaveXattrAt.load(std::memory_order_relaxed)) {
        const long result = syscall(SYS_setxattrat, dirfd, path, AT_SYMLINK_NOFOLLOW, name, &args, sizeof args);
        if (!NoXattrAt(result)) {
            return static_cast<int>(result);
        }
    }
    return lsetxattr(procPath(), name, value, size, flags);
}

// Same order of routes as SetXattr, but removexattrat needs only a name, so no argument block is
// built.
int SysCalls::RemoveXattr(int dirfd, const char* path, const char* name) {
    char proc[64 + 256];
    const auto procPath = [&] {
        ProcPath(proc, sizeof proc, dirfd, path);
        return proc;
    };
    if (path[0] == '\0') {
        long result = 0;
        if (ThroughDescriptor(dirfd, [&] { return fremovexattr(dirfd, name); }, &result)) {
            return static_cast<int>(result);
        }
        const auto at = [&](int folder, const char* entry) {
            return syscall(SYS_removexattrat, folder, entry, 0, name);
        };
        return ThroughFdFolder(dirfd, at, &result) ? static_cast<int>(result) : removexattr(procPath(), name);
    }
    if (sHaveXattrAt.load(std::memory_order_relaxed)) {
        const long result = syscall(SYS_removexattrat, dirfd, path, AT_SYMLINK_NOFOLLOW, name);
        if (!NoXattrAt(result)) {
            return static_cast<int>(result);
        }
    }
    return lremovexattr(procPath(), name);
}

// The list comes back as names each ended by a null, and the result is their total length in
// bytes. A `size` of 0 asks for that length; a buffer too small fails with ERANGE.
ssize_t SysCalls::ListXattr(int dirfd, const char* path, char* list, std::size_t size) {
    char proc[64 + 256];
    const auto procPath = [&] {
        ProcPath(proc, sizeof proc, dirfd, path);
        return proc;
    };
    if (path[0] == '\0') {
        long result = 0;
        if (ThroughDescriptor(dirfd, [&] { return flistxattr(dirfd, list, size); }, &result)) {
            return result;
        }
        const auto at = [&](int folder, const char* entry) {
            return syscall(SYS_listxattrat, folder, entry, 0, list, size);
        };
        return ThroughFdFolder(dirfd, at, &result) ? result : listxattr(procPath(), list, size);
    }
    if (sHaveXattrAt.load(std::memory_order_relaxed)) {
        const long result = syscall(SYS_listxattrat, dirfd, path, AT_SYMLINK_NOFOLLOW, list, size);
        if (!NoXattrAt(result)) {
            return result;
        }
    }
    return llistxattr(procPath(), list, size);
}

// Changes the calling thread alone. The result is the previous id whether or not the change was
// made, so a refusal cannot be told from the return value.
unsigned int SysCalls::SetFsUid(unsigned int uid) { return static_cast<unsigned int>(syscall(SYS_setfsuid, uid)); }
unsigned int SysCalls::SetFsGid(unsigned int gid) { return static_cast<unsigned int>(syscall(SYS_setfsgid, gid)); }

ssize_t SysCalls::Read(int fd, void* buffer, std::size_t count) { return read(fd, buffer, count); }
ssize_t SysCalls::Write(int fd, const void* buffer, std::size_t count) { return write(fd, buffer, count); }
// An offset of -1 reads at the file's own position and moves it; flags such as RWF_NOWAIT can make
// the call return less than asked or fail with EAGAIN.
ssize_t SysCalls::PReadV2(int fd, const struct iovec* iov, int count, off_t offset, int flags) {
    return preadv2(fd, iov, count, offset, flags);
}
ssize_t SysCalls::PWriteV2(int fd, const struct iovec* iov, int count, off_t offset, int flags) {
    return pwritev2(fd, iov, count, offset, flags);
}
// With an offset given, reading starts there, the kernel advances it and the file's own position
// stays put; with null the file's position is used and moved.
ssize_t SysCalls::SendFile(int outFd, int inFd, off_t* offset, std::size_t count) {
    return sendfile(outFd, inFd, offset, count);
}
// One side must be a pipe, and a pipe's offset must be null. The kernel advances a given offset by
// what it moved, which is how PipeToFile::Drain keeps its place in the file.
ssize_t SysCalls::Splice(int inFd, off_t* inOffset, int outFd, off_t* outOffset, std::size_t length,
                         unsigned int flags) {
    return splice(inFd, inOffset, outFd, outOffset, length, flags);
}
// The cast is only for iovec's non-const field: the pages are read, not written. The pipe refers
// to the caller's memory rather than a copy, so the bytes must stay unchanged until they have been
// read out of the pipe.
ssize_t SysCalls::VmSplice(int pipeFd, const void* buffer, std::size_t length, unsigned int flags) {
    iovec part{const_cast<void*>(buffer), length};
    return vmsplice(pipeFd, &part, 1, flags);
}
// Counts the pages of the range now in the page cache; a length of 0 means to the end of the file.
// `pages` is written only on success, so a caller on a kernel without the call gets -1 and its old
// value.
int SysCalls::CachedPages(int fd, std::uint64_t offset, std::uint64_t length, std::uint64_t* pages) {
    // The C library may not wrap cachestat (Linux 6.5) yet: its structures
    // and number are the kernel's ABI.
    struct Range {
        std::uint64_t off;
        std::uint64_t len;
    } range{offset, length};
    // The kernel fills all five counters, so the whole structure must be there although only the
    // first is used.
    struct Stat {
        std::uint64_t nr_cache;
        std::uint64_t nr_dirty;
        std::uint64_t nr_writeback;
        std::uint64_t nr_evicted;
        std::uint64_t nr_recently_evicted;
    } stat{};
    constexpr long kCacheStat = 451;
    const long r = syscall(kCacheStat, fd, &range, &stat, 0U);
    if (r == 0) {
        *pages = stat.nr_cache;
    }
    return static_cast<int>(r);
}
ssize_t SysCalls::Recv(int fd, void* buffer, std::size_t length, int flags) { return recv(fd, buffer, length, flags); }
ssize_t SysCalls::Send(int fd, const void* buffer, std::size_t length, int flags) {
    return send(fd, buffer, length, flags);
}
ssize_t SysCalls::RecvMsg(int fd, struct msghdr* message, int flags) { return recvmsg(fd, message, flags); }
ssize_t SysCalls::SendMsg(int fd, const struct msghdr* message, int flags) { return sendmsg(fd, message, flags); }
// `length` goes in as the address buffer's size and comes back as the address's real length.
int SysCalls::Accept4(int fd, struct sockaddr* address, unsigned int* length, int flags) {
    return accept4(fd, address, length, flags);
}
int SysCalls::Poll(struct pollfd* fds, unsigned long count, int timeoutMs) { return poll(fds, count, timeoutMs); }
int SysCalls::EpollWait(int epollFd, struct epoll_event* events, int maxEvents, int timeoutMs) {
    return epoll_wait(epollFd, events, maxEvents, timeoutMs);
}
int SysCalls::EpollCtl(int epollFd, int op, int fd, struct epoll_event* event) {
    return epoll_ctl(epollFd, op, fd, event);
}

// The first call creates the object, and the language makes that safe between threads. As it is
// never destroyed, code running during process exit can still make calls through it.
SysCalls& SysCalls::Default() {
    static auto* sRealCalls = new SysCalls();  // lives until the process ends
    return *sRealCalls;
}

// A negative offset means the descriptor's own position, as for pipes and other streams that
// cannot seek. Otherwise each step places itself: with offset 4096 and 60 of 100 bytes done, the
// next asks for 40 at 4156.
TransferOutcome ReadFull(int fd, void* buffer, std::size_t length, off_t offset) {
    char* bytes = static_cast<char*>(buffer);
    return TransferFully(eTransferKind_Read, length, [&](std::size_t done, std::size_t left) {
        return offset < 0 ? Sys().Read(fd, bytes + done, left)
                          : Sys().PRead(fd, bytes + done, left, offset + static_cast<off_t>(done));
    });
}

TransferOutcome WriteFull(int fd, const void* buffer, std::size_t length, off_t offset) {
    const char* bytes = static_cast<const char*>(buffer);
    return TransferFully(eTransferKind_Write, length, [&](std::size_t done, std::size_t left) {
        // The plain write needs no offset added, because the descriptor's position has already
        // moved past the `done` bytes; the positioned one leaves that position alone and must add
        // them.
        return offset < 0 ? Sys().Write(fd, bytes + done, left)
                          : Sys().PWrite(fd, bytes + done, left, offset + static_cast<off_t>(done));
    });
}
