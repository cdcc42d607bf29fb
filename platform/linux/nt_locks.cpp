// Byte-range locks of NT file handles (see LockFile in platform/nt_file.h).
//
// The ranges live with the open item (NodeState::mRangeLocks, under the
// node's lock), so every handle on the item sees every other's. A range of
// a file's data is mirrored as an open-file-description lock on the
// handle's own descriptor: exclusive (F_WRLCK) when the handle was opened
// for writing, shared (F_RDLCK) otherwise, since the kernel takes no
// exclusive lock through a read-only descriptor; either one keeps other
// programs from locking the range for writing, and a lock they hold is
// found with F_OFD_GETLK before ours is taken. OFD ranges are signed:
// what lies past 2^63 - 1 is locked here only.
#include "platform/last_error.h"
#include "platform/linux/nt_internal.h"
#include "platform/linux/sys_calls.h"
#include "platform/win_errors.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <limits>

namespace ntlayer {

namespace {

constexpr std::uint64_t kMaxOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());

bool Overlaps(std::uint64_t a, std::uint64_t aLength, std::uint64_t b, std::uint64_t bLength) {
    if (aLength == 0 || bLength == 0) {
        return false;
    }
    // Ends computed without passing 2^64.
    const std::uint64_t aLast = a + (aLength - 1) < a ? std::numeric_limits<std::uint64_t>::max() : a + (aLength - 1);
    const std::uint64_t bLast = b + (bLength - 1) < b ? std::numeric_limits<std::uint64_t>::max() : b + (bLength - 1);
    return a <= bLast && b <= aLast;
}

// The descriptor the range of this object is mirrored on, or -1.
int MirrorFd(const FileObject& object) {
    if (object.mKind != ObjectKind::File || object.mPathOnly || !object.mFd) {
        return -1;
    }
    return object.mFd->Get();
}

// The part of a range an OFD lock can name; false when none of it can.
bool MirrorRange(std::uint64_t offset, std::uint64_t length, struct flock* lock) {
    if (length == 0 || offset > kMaxOffset) {
        return false;
    }
    const std::uint64_t room = kMaxOffset - offset + 1;
    lock->l_whence = SEEK_SET;
    lock->l_start = static_cast<off_t>(offset);
    // l_len 0 would mean "to the end and beyond": a range reaching the top
    // is named to the largest offset instead.
    lock->l_len = static_cast<off_t>(length >= room ? room - 1 : length);
    lock->l_pid = 0;
    return lock->l_len > 0;
}

// Locks the mirror; STATUS_FILE_LOCK_CONFLICT when another description
// (another program's, or one of ours) holds any of the range.
NTSTATUS MirrorLock(const FileObject& object, std::uint64_t offset, std::uint64_t length) {
    const int fd = MirrorFd(object);
    struct flock lock {};
    if (fd < 0 || !MirrorRange(offset, length, &lock)) {
        return STATUS_SUCCESS;
    }
    SysCalls& sys = Installed<SysCalls>::Get();
    struct flock probe = lock;
    probe.l_type = F_WRLCK;
    if (sys.FcntlLock(fd, F_OFD_GETLK, &probe) != 0) {
        return StatusFromErrno(errno);
    }
    if (probe.l_type != F_UNLCK) {
        return STATUS_FILE_LOCK_CONFLICT;
    }
    lock.l_type = (object.mGranted & (FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0 ? F_WRLCK : F_RDLCK;
    if (sys.FcntlLock(fd, F_OFD_SETLK, &lock) != 0) {
        const int error = errno;
        if (error == EAGAIN || error == EACCES) {
            return STATUS_FILE_LOCK_CONFLICT;
        }
        if (error == EBADF && lock.l_type == F_WRLCK) {
            lock.l_type = F_RDLCK;  // a descriptor opened for appending only
            if (sys.FcntlLock(fd, F_OFD_SETLK, &lock) == 0) {
                return STATUS_SUCCESS;
            }
        }
        return StatusFromErrno(errno);
    }
    return STATUS_SUCCESS;
}

void MirrorUnlock(const FileObject& object, std::uint64_t offset, std::uint64_t length) {
    const int fd = MirrorFd(object);
    struct flock lock {};
    if (fd < 0 || !MirrorRange(offset, length, &lock)) {
        return;
    }
    lock.l_type = F_UNLCK;
    Installed<SysCalls>::Get().FcntlLock(fd, F_OFD_SETLK, &lock);
}

std::uint64_t Join(DWORD low, DWORD high) { return (static_cast<std::uint64_t>(high) << 32) | low; }

}  // namespace

NTSTATUS CheckRangeLocks(const FileObject& object, std::uint64_t offset, std::uint64_t length) {
    NodeState* node = object.mNode.get();
    if (node == nullptr || node->mRangeLockCount.load(std::memory_order_acquire) == 0) {
        return STATUS_SUCCESS;
    }
    std::lock_guard<std::mutex> lock(node->mLock);
    for (const RangeLock& held : node->mRangeLocks) {
        if (held.mOwner != &object && held.mStreamKey == object.mStreamKey &&
            Overlaps(offset, length, held.mOffset, held.mLength)) {
            return STATUS_FILE_LOCK_CONFLICT;
        }
    }
    return STATUS_SUCCESS;
}

void ReleaseRangeLocks(FileObject& object) {
    NodeState* node = object.mNode.get();
    if (node == nullptr || node->mRangeLockCount.load(std::memory_order_acquire) == 0) {
        return;
    }
    std::lock_guard<std::mutex> lock(node->mLock);
    auto& held = node->mRangeLocks;
    for (auto it = held.begin(); it != held.end();) {
        if (it->mOwner == &object) {
            MirrorUnlock(object, it->mOffset, it->mLength);
            it = held.erase(it);
        } else {
            ++it;
        }
    }
    node->mRangeLockCount.store(static_cast<int>(held.size()), std::memory_order_release);
}

}  // namespace ntlayer

using namespace ntlayer;

namespace {

// The object behind a handle that may be locked: a file or a stream.
NTSTATUS LockableObject(HANDLE handle, ObjectRef* object) {
    *object = LookupHandle(handle);
    if (!*object) {
        return STATUS_INVALID_HANDLE;
    }
    if ((*object)->mKind == ObjectKind::Directory || (*object)->mKind == ObjectKind::Link || !(*object)->mNode) {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    return STATUS_SUCCESS;
}

}  // namespace

BOOL LockFile(HANDLE handle, DWORD offsetLow, DWORD offsetHigh, DWORD lengthLow, DWORD lengthHigh) {
    ObjectRef object;
    if (const NTSTATUS status = LockableObject(handle, &object); status != STATUS_SUCCESS) {
        SetLastErrorFromNtStatus(status);
        return FALSE;
    }
    const std::uint64_t offset = Join(offsetLow, offsetHigh);
    const std::uint64_t length = Join(lengthLow, lengthHigh);
    NodeState& node = *object->mNode;
    std::lock_guard<std::mutex> lock(node.mLock);
    for (const RangeLock& held : node.mRangeLocks) {
        if (held.mStreamKey == object->mStreamKey && Overlaps(offset, length, held.mOffset, held.mLength)) {
            SetLastErrorFromNtStatus(STATUS_FILE_LOCK_CONFLICT);
            return FALSE;
        }
    }
    if (const NTSTATUS status = MirrorLock(*object, offset, length); status != STATUS_SUCCESS) {
        SetLastErrorFromNtStatus(status);
        return FALSE;
    }
    node.mRangeLocks.push_back({object.get(), object->mStreamKey, offset, length});
    node.mRangeLockCount.store(static_cast<int>(node.mRangeLocks.size()), std::memory_order_release);
    return TRUE;
}

BOOL UnlockFile(HANDLE handle, DWORD offsetLow, DWORD offsetHigh, DWORD lengthLow, DWORD lengthHigh) {
    ObjectRef object;
    if (const NTSTATUS status = LockableObject(handle, &object); status != STATUS_SUCCESS) {
        SetLastErrorFromNtStatus(status);
        return FALSE;
    }
    const std::uint64_t offset = Join(offsetLow, offsetHigh);
    const std::uint64_t length = Join(lengthLow, lengthHigh);
    NodeState& node = *object->mNode;
    std::lock_guard<std::mutex> lock(node.mLock);
    auto& held = node.mRangeLocks;
    for (auto it = held.begin(); it != held.end(); ++it) {
        if (it->mOwner == object.get() && it->mStreamKey == object->mStreamKey && it->mOffset == offset &&
            it->mLength == length) {
            MirrorUnlock(*object, offset, length);
            held.erase(it);
            node.mRangeLockCount.store(static_cast<int>(held.size()), std::memory_order_release);
            return TRUE;
        }
    }
    SetLastErrorFromNtStatus(STATUS_NOT_LOCKED);
    return FALSE;
}
