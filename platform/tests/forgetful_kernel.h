// A kernel that can no longer name regular files found by their handle
// (as after its caches were dropped): /proc/self/fd then reads "/" for
// them. The layer reads a descriptor's entry by its whole path or by its
// number in the fd folder it keeps open; both are answered. Folders keep
// their names, as the kernel reconnects them whenever it opens one.
#pragma once

#include "platform/linux/sys_calls.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdio>

class ForgetfulKernel : public SysCalls {
public:
    ssize_t ReadLinkAt(int dirfd, const char* path, char* buffer, std::size_t size) override {
        int fd = -1;
        const bool named = dirfd == AT_FDCWD ? std::sscanf(path, "/proc/self/fd/%d", &fd) == 1
                                             : std::sscanf(path, "%d", &fd) == 1;
        if (named && mForget.load() && size > 0) {
            struct statx st;
            if (SysCalls::Statx(fd, "", AT_EMPTY_PATH, STATX_TYPE, &st) == 0 && S_ISREG(st.stx_mode)) {
                buffer[0] = '/';
                return 1;
            }
        }
        return SysCalls::ReadLinkAt(dirfd, path, buffer, size);
    }
    std::atomic<bool> mForget{false};
};
