// Overlapped reads and writes through NT file handles (see
// platform/nt_async_io.h). A bound handle's operation is tried at once with
// RWF_NOWAIT; what would block, or the rest of it, goes to the queue's
// blocking work, and its packet is queued on the handle's shard. A file
// system that refuses RWF_NOWAIT for reads or for writes (EOPNOTSUPP) is
// remembered per handle and direction, and those operations go straight to
// the blocking work.
#include "platform/nt_async_io.h"

#include "platform/last_error.h"
#include "platform/linux/io_internal.h"
#include "platform/linux/nt_internal.h"
#include "platform/linux/sys_calls.h"
#include "platform/sync.h"

#include <sys/uio.h>

#include <cerrno>

namespace ntlayer {

struct IoBinding {
    std::shared_ptr<CompletionQueue::Core> mQueue;
    Shard* mShard = nullptr;
    ULONG_PTR mKey = 0;
    // Learnt from the first EOPNOTSUPP, for reads [0] and writes [1].
    std::atomic<bool> mNoWaitRefused[2] = {false, false};
};

namespace {

// One operation from its start to its completion.
struct NtFileOperation {
    ObjectRef mObject;
    std::shared_ptr<IoBinding> mBinding;  // null: the handle is not bound
    OVERLAPPED* mOverlapped = nullptr;
    char* mBuffer = nullptr;
    DWORD mLength = 0;
    std::uint64_t mOffset = 0;
    bool mWrite = false;
    DWORD mDone = 0;  // bytes moved so far
};

// The outcome of one try: an NT status, or would-block.
struct Attempt {
    NTSTATUS mStatus = STATUS_SUCCESS;
    bool mWouldBlock = false;
    bool mNoWaitRefused = false;
};

// Moves the rest of the operation; without waiting for the disk when
// `noWait`. Streams never move without waiting.
Attempt Transfer(NtFileOperation& op, bool noWait) {
    Attempt attempt;
    FileObject& object = *op.mObject;
    if (object.mKind == ObjectKind::Stream) {
        if (noWait) {
            attempt.mWouldBlock = true;
            return attempt;
        }
        char* const buffer = op.mBuffer + op.mDone;
        const std::uint64_t at = op.mOffset + op.mDone;
        const std::size_t left = op.mLength - op.mDone;
        if (op.mWrite) {
            attempt.mStatus = StreamWrite(object, at, buffer, left);
            if (attempt.mStatus == STATUS_SUCCESS) {
                op.mDone = op.mLength;
            }
        } else {
            std::size_t done = 0;
            attempt.mStatus = StreamRead(object, at, buffer, left, &done);
            op.mDone += static_cast<DWORD>(done);
        }
        return attempt;
    }
    const int fd = object.mFd->Get();
    const off_t start = static_cast<off_t>(op.mOffset + op.mDone);
    char* const buffer = op.mBuffer + op.mDone;
    const bool write = op.mWrite;
    const int flags = noWait ? RWF_NOWAIT : 0;
    const TransferOutcome outcome =
        TransferFully(write ? eTransferKind_Write : eTransferKind_Read, op.mLength - op.mDone,
                      [&](std::size_t done, std::size_t left) {
                          iovec iov{buffer + done, left};
                          const off_t at = start + static_cast<off_t>(done);
                          return write ? Sys().PWriteV2(fd, &iov, 1, at, flags) : Sys().PReadV2(fd, &iov, 1, at, flags);
                      });
    op.mDone += static_cast<DWORD>(outcome.mDone);
    if (noWait && (outcome.mError == EAGAIN || outcome.mError == EWOULDBLOCK)) {
        attempt.mWouldBlock = true;
    } else if (noWait && outcome.mError == EOPNOTSUPP) {
        attempt.mWouldBlock = true;
        attempt.mNoWaitRefused = true;
    } else if (outcome.mError != 0) {
        attempt.mStatus = StatusFromErrno(outcome.mError);
    }
    return attempt;
}

// The Windows error an operation ends with.
DWORD ResultOf(const NtFileOperation& op, NTSTATUS status) {
    if (!NT_SUCCESS(status)) {
        return NtStatusToWinError(status);
    }
    if (!op.mWrite && op.mDone == 0 && op.mLength > 0) {
        return ERROR_HANDLE_EOF;
    }
    return ERROR_SUCCESS;
}

// Fills in the OVERLAPPED; the packet for the handle's shard.
CompletionPacket Completion(const NtFileOperation& op, DWORD error) {
    op.mOverlapped->Internal = error;
    op.mOverlapped->InternalHigh = op.mDone;
    CompletionPacket packet;
    packet.mError = error;
    packet.mBytes = op.mDone;
    packet.mKey = op.mBinding->mKey;
    packet.mOverlapped = op.mOverlapped;
    return packet;
}

void QueueCompletion(const NtFileOperation& op, DWORD error) { op.mBinding->mShard->Push(Completion(op, error)); }

// The blocking part, on a thread that may wait. Posting the completion is
// its last act (PushLast).
void RunBlocking(DWORD, DWORD, OVERLAPPED* item) {
    std::unique_ptr<NtFileOperation> op(reinterpret_cast<NtFileOperation*>(item));
    DWORD error = ERROR_OPERATION_ABORTED;
    if (!op->mObject->mClosed.load()) {
        error = ResultOf(*op, Transfer(*op, false).mStatus);
    }
    op->mBinding->mShard->PushLast(Completion(*op, error), item);
}

BOOL Failed(DWORD error) {
    SetLastError(error);
    return FALSE;
}

// Checks the handle and the request, and fills in the operation.
DWORD Prepare(HANDLE handle, void* buffer, DWORD length, OVERLAPPED* overlapped, bool write, NtFileOperation* op) {
    if (overlapped == nullptr || (buffer == nullptr && length != 0)) {
        return ERROR_INVALID_PARAMETER;
    }
    ObjectRef object = LookupHandle(handle);
    if (!object) {
        return ERROR_INVALID_HANDLE;
    }
    if (object->mKind == ObjectKind::Directory || object->mKind == ObjectKind::Link) {
        return NtStatusToWinError(STATUS_INVALID_DEVICE_REQUEST);
    }
    const ACCESS_MASK needed = write ? (FILE_WRITE_DATA | FILE_APPEND_DATA) : (FILE_READ_DATA | FILE_EXECUTE);
    if (!(object->mGranted & needed) || (object->mKind == ObjectKind::File && object->mPathOnly)) {
        return ERROR_ACCESS_DENIED;
    }
    std::uint64_t offset = OverlappedOffset(*overlapped);
    // A handle that may only append writes at the end whatever it asks.
    if (write && !(object->mGranted & FILE_WRITE_DATA)) {
        NTSTATUS status = STATUS_SUCCESS;
        if (object->mKind == ObjectKind::Stream) {
            status = StreamSize(*object, &offset);
        } else {
            struct statx st;
            status = StatFd(object->mFd->Get(), &st);
            offset = st.stx_size;
        }
        if (status != STATUS_SUCCESS) {
            return NtStatusToWinError(status);
        }
    }
    if (offset > static_cast<std::uint64_t>(INT64_MAX) - length) {
        return ERROR_INVALID_PARAMETER;
    }
    if (const NTSTATUS locked = CheckRangeLocks(*object, offset, length); locked != STATUS_SUCCESS) {
        return NtStatusToWinError(locked);
    }
    {
        std::lock_guard<std::mutex> lock(object->mBindLock);
        op->mBinding = object->mBinding;
    }
    op->mObject = std::move(object);
    op->mOverlapped = overlapped;
    op->mBuffer = static_cast<char*>(buffer);
    op->mLength = length;
    op->mOffset = offset;
    op->mWrite = write;
    return ERROR_SUCCESS;
}

BOOL StartOperation(HANDLE handle, void* buffer, DWORD length, DWORD* transferred, OVERLAPPED* overlapped,
                    bool write) {
    if (transferred != nullptr) {
        *transferred = 0;
    }
    auto op = std::make_unique<NtFileOperation>();
    if (const DWORD error = Prepare(handle, buffer, length, overlapped, write, op.get()); error != ERROR_SUCCESS) {
        return Failed(error);
    }
    if (!op->mBinding) {
        // Not bound: now, on this thread.
        const Attempt attempt = Transfer(*op, false);
        const DWORD error = ResultOf(*op, attempt.mStatus);
        overlapped->Internal = error;
        overlapped->InternalHigh = op->mDone;
        if (transferred != nullptr) {
            *transferred = op->mDone;
        }
        if (overlapped->hEvent != nullptr) {
            overlapped->hEvent->Set();
        }
        return error == ERROR_SUCCESS ? TRUE : Failed(error);
    }
    IoBinding& binding = *op->mBinding;
    const int direction = write ? 1 : 0;
    if (!binding.mNoWaitRefused[direction].load(std::memory_order_relaxed)) {
        const Attempt attempt = Transfer(*op, true);
        if (attempt.mNoWaitRefused) {
            binding.mNoWaitRefused[direction].store(true, std::memory_order_relaxed);
        }
        if (!attempt.mWouldBlock) {
            const DWORD error = ResultOf(*op, attempt.mStatus);
            if (error != ERROR_SUCCESS) {
                return Failed(error);  // failed at once: no packet
            }
            if (transferred != nullptr) {
                *transferred = op->mDone;
            }
            QueueCompletion(*op, ERROR_SUCCESS);
            return TRUE;
        }
    }
    CompletionQueue::Core& queue = *binding.mQueue;
    NtFileOperation* handed = op.release();
    if (!queue.RunBlocking(&RunBlocking, handed)) {
        delete handed;
        return Failed(ERROR_INVALID_HANDLE);
    }
    return Failed(ERROR_IO_PENDING);
}

}  // namespace

}  // namespace ntlayer

using namespace ntlayer;

BOOL ReadFile(HANDLE handle, void* buffer, DWORD length, DWORD* bytesRead, OVERLAPPED* overlapped) {
    return StartOperation(handle, buffer, length, bytesRead, overlapped, false);
}

BOOL WriteFile(HANDLE handle, const void* buffer, DWORD length, DWORD* bytesWritten, OVERLAPPED* overlapped) {
    return StartOperation(handle, const_cast<void*>(buffer), length, bytesWritten, overlapped, true);
}

bool CompletionQueue::AssociateNtFile(HANDLE file, ULONG_PTR key) {
    ObjectRef object = LookupHandle(file);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    if (object->mKind == ObjectKind::Directory || object->mKind == ObjectKind::Link) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    std::lock_guard<std::mutex> lock(object->mBindLock);
    if (object->mBinding) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    auto binding = std::make_shared<IoBinding>();
    binding->mShard = &mCore->PlaceNew();
    binding->mQueue = mCore;
    binding->mKey = key;
    object->mBinding = std::move(binding);
    return true;
}
