// POSIX shared-memory objects with exclusive creation and owner, mode and
// size checks; futex wait and wake on words of a shared mapping.
#include "platform/shared_memory.h"

#include "platform/last_error.h"
#include "platform/paths.h"
#include "platform/win_errors.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

constexpr mode_t kObjectMode = 0640;
// Bits that must be clear on an object we use: group write or execute,
// and any access for others.
constexpr mode_t kForbiddenModeBits = 0137;

std::string RootTag() {
    // FNV-1a over the root path: stable across processes of one root.
    std::uint64_t hash = 1469598103934665603ULL;
    for (const unsigned char c : QvntRoot()) {
        hash ^= c;
        hash *= 1099511628211ULL;
    }
    char tag[17];
    std::snprintf(tag, sizeof tag, "%016llx", static_cast<unsigned long long>(hash));
    return tag;
}

DWORD Fail(int error, std::string* problem, const std::string& what) {
    if (problem != nullptr) {
        *problem = what + ": " + std::strerror(error);
    }
    return SetLastErrorFromErrno(error);
}

DWORD Refuse(DWORD error, std::string* problem, const std::string& what) {
    if (problem != nullptr) {
        *problem = what;
    }
    SetLastError(error);
    return error;
}

// Waits briefly for a creator that has made the object but not yet sized
// it; returns the size seen last.
off_t SettledSize(int fd, struct stat* info) {
    for (int attempt = 0; attempt < 200 && info->st_size == 0; ++attempt) {
        const timespec pause{0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
        if (fstat(fd, info) != 0) {
            break;
        }
    }
    return info->st_size;
}

}  // namespace

std::string SharedMemoryObjectName(const std::string& baseName) {
    if (QvntRoot() == "/") {
        return "/" + baseName;
    }
    return "/" + baseName + "." + RootTag();
}

std::string SharedMemoryObjectPath(const std::string& objectName) {
    return "/dev/shm/" + objectName.substr(objectName.rfind('/') + 1);
}

SharedMemorySection::~SharedMemorySection() { Close(); }

DWORD SharedMemorySection::CreateOrOpen(const std::string& objectName, UINT64 size, bool* existed,
                                        std::string* problem) {
    Close();
    *existed = false;
    const std::string shown = SharedMemoryObjectPath(objectName);
    int fd = shm_open(objectName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kObjectMode);
    if (fd >= 0) {
        // A fresh object: set the mode whatever the umask, then give it its
        // size with every page backed.
        int error = 0;
        if (fchmod(fd, kObjectMode) != 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) {
            error = errno;
        } else {
            error = posix_fallocate(fd, 0, static_cast<off_t>(size));
        }
        if (error != 0) {
            close(fd);
            shm_unlink(objectName.c_str());
            if (error == ENOSPC) {
                return Refuse(ERROR_DISK_FULL, problem,
                              "no room for " + std::to_string(size) + " bytes of shared memory in /dev/shm for " +
                                  shown + ": enlarge /dev/shm");
            }
            return Fail(error, problem, "cannot size " + shown);
        }
    } else {
        if (errno != EEXIST) {
            return Fail(errno, problem, "cannot create " + shown);
        }
        fd = shm_open(objectName.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0);
        if (fd < 0) {
            return Fail(errno, problem, "cannot open the existing " + shown);
        }
        struct stat info {};
        if (fstat(fd, &info) != 0) {
            const int error = errno;
            close(fd);
            return Fail(error, problem, "cannot examine " + shown);
        }
        if (info.st_uid != geteuid()) {
            close(fd);
            return Refuse(ERROR_INVALID_OWNER, problem,
                          shown + " belongs to uid " + std::to_string(info.st_uid) + ", not to this service's uid " +
                              std::to_string(geteuid()) + ": remove it (rm " + shown + ") and start again");
        }
        if ((info.st_mode & kForbiddenModeBits) != 0) {
            close(fd);
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
            return Refuse(ERROR_ACCESS_DENIED, problem,
                          shown + " has mode " + mode + ", which lets other accounts change it: remove it (rm " +
                              shown + ") and start again");
        }
        if (static_cast<UINT64>(SettledSize(fd, &info)) != size) {
            close(fd);
            return Refuse(ERROR_BAD_LENGTH, problem,
                          shown + " has " + std::to_string(info.st_size) + " bytes where " + std::to_string(size) +
                              " are expected (left by another version?): stop every program that uses it, remove "
                              "it (rm " +
                              shown + ") and start again");
        }
        *existed = true;
    }
    void* address = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (address == MAP_FAILED) {
        const int mapError = errno;
        close(fd);
        return Fail(mapError, problem, "cannot map " + shown);
    }
    mAddress = address;
    mSize = size;
    mFd = fd;
    return ERROR_SUCCESS;
}

DWORD SharedMemorySection::Clear() {
    if (mAddress == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return ERROR_INVALID_HANDLE;
    }
    // The pages go back and fresh ones, zeroed by the kernel, take their
    // place: writing zeros through a mapping that has not touched them yet
    // faults on every page, twenty times slower for a section of many
    // megabytes. Where holes cannot be punched, the zeros are written.
    const off_t size = static_cast<off_t>(mSize);
    if (fallocate(mFd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, size) != 0) {
        std::memset(mAddress, 0, mSize);
        return ERROR_SUCCESS;
    }
    const int error = posix_fallocate(mFd, 0, size);
    return error == 0 ? ERROR_SUCCESS : SetLastErrorFromErrno(error);
}

void SharedMemorySection::Close() {
    if (mAddress != nullptr) {
        munmap(mAddress, mSize);
        mAddress = nullptr;
        mSize = 0;
    }
    if (mFd >= 0) {
        close(mFd);
        mFd = -1;
    }
}

DWORD DeleteSharedMemoryObject(const std::string& objectName) {
    if (shm_unlink(objectName.c_str()) != 0) {
        return SetLastErrorFromErrno(errno);
    }
    return ERROR_SUCCESS;
}

void WaitOnSharedWord(std::uint32_t* word, std::uint32_t expected) {
    // Not FUTEX_PRIVATE_FLAG: the word is shared with other processes.
    syscall(SYS_futex, word, FUTEX_WAIT, expected, nullptr, nullptr, 0);
}

void WakeSharedWord(std::uint32_t* word, int count) { syscall(SYS_futex, word, FUTEX_WAKE, count, nullptr, nullptr, 0); }
