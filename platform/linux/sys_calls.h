// The one seam through which the NT file layer reaches the kernel.
//
// Every system call the layer makes goes through the current SysCalls
// object. Tests derive from it and override single calls to inject
// failures (the Nth pwrite fails with ENOSPC, a setxattr with E2BIG) and
// watch the layer recover. Each call returns what the kernel returns and
// leaves errno as the kernel set it; nothing here interprets errors.
//
// Extended-attribute calls take (dirfd, path): a name means that entry of
// the folder `dirfd`, never following a symbolic link (through the *xattrat
// calls where the kernel has them, else the folder's /proc/self/fd path);
// an empty path means the item `dirfd` itself: the f*xattr calls, and for
// an O_PATH descriptor (which those refuse) its /proc/self/fd link. That
// link leads to the item itself; callers never use it on a descriptor of
// a symbolic link.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

struct file_handle;
struct statfs;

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
    virtual ssize_t PRead(int fd, void* buffer, std::size_t count, off_t offset);
    virtual ssize_t PWrite(int fd, const void* buffer, std::size_t count, off_t offset);
    virtual int FSync(int fd);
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
};

// The calls in force.
SysCalls& Sys();

// Replaces the calls in force (tests); returns the previous object. Pass
// nullptr to go back to the real calls.
SysCalls* SetSysCallsForTesting(SysCalls* calls);
