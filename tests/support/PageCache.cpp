/*
 * Asks the kernel about a file's cached pages through the raw cachestat call, and empties them
 * with posix_fadvise. The two yes/no checks report failure as false, so a test can call them
 * first; the other two functions record failures as test failures.
 */
#include "tests/support/PageCache.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// cachestat's number; the C library may not name it yet.
constexpr long kCacheStat = 451;

}  // namespace

bool PageCacheIsVisible(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // One byte is enough, as only the call's success matters here.
    struct {
        std::uint64_t off, len;
    } range{0, 1};
    std::uint64_t stat[5] = {};
    const bool visible = syscall(kCacheStat, fd, &range, stat, 0U) == 0;
    close(fd);
    return visible;
}

bool PageCacheCanBeDropped(const std::string& path) {
    struct statfs fs{};
    return PageCacheIsVisible(path) && statfs(path.c_str(), &fs) == 0 && fs.f_type != TMPFS_MAGIC;
}

std::uint64_t DirtyPages(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    struct {
        std::uint64_t off, len;
    } range{0, 0};  // the whole file
    std::uint64_t stat[5] = {};  // cached, dirty, writeback, evicted, recently evicted
    EXPECT_EQ(syscall(kCacheStat, fd, &range, stat, 0U), 0) << path;
    close(fd);
    return stat[1];
}

void DropFromPageCache(const std::string& path, std::optional<std::uint64_t> warmPage) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    // Written back first, because POSIX_FADV_DONTNEED leaves dirty pages in the cache.
    EXPECT_EQ(fdatasync(fd), 0);
    EXPECT_EQ(posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
    if (warmPage) {
        EXPECT_EQ(posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM), 0);  // this descriptor reads no more than asked
        char page[4096];
        // `warmPage` is a byte offset, not a page number, and a full 4096 bytes must lie beyond it
        // in the file.
        EXPECT_EQ(pread(fd, page, sizeof page, static_cast<off_t>(*warmPage)), static_cast<ssize_t>(sizeof page));
    }
    close(fd);
}
