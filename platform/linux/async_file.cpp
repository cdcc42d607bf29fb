// Overlapped files. A bound file's operation is tried at once with
// RWF_NOWAIT (it never waits for the disk); what would block, or the rest of
// it, goes to the queue's blocking runner, and the completion is queued on
// the file's shard either way. A file whose file system refuses RWF_NOWAIT
// (EOPNOTSUPP) is remembered as such and goes straight to the runner.
#include "platform/async_file.h"

#include "platform/last_error.h"
#include "platform/linux/io_internal.h"
#include "platform/linux/sys_calls.h"
#include "platform/sync.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace {

DWORD FileError(int e) { return e == EEXIST ? ERROR_FILE_EXISTS : WinErrorFromErrno(e); }

bool IsSocketSideError(int e) { return e == EPIPE || e == ECONNRESET || e == ENOTCONN || e == ENOTSOCK; }

}  // namespace

AsyncFile::Core::~Core() { Sys().Close(mFd); }

std::shared_ptr<CompletionQueue::Core> AsyncFile::Core::Queue(Shard** shard, ULONG_PTR* key) {
    std::lock_guard<std::mutex> lock(mMutex);
    *shard = mShard;
    *key = mKey;
    return mQueue;
}

bool AsyncFile::Core::Bind(std::shared_ptr<CompletionQueue::Core> queue, ULONG_PTR key) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mQueue) {
        return false;
    }
    mShard = &queue->PlaceNew();
    mQueue = std::move(queue);
    mKey = key;
    return true;
}

namespace {

// One operation of a bound file, from its start to its packet.
struct FileOperation {
    std::shared_ptr<AsyncFile::Core> mFile;
    std::shared_ptr<CompletionQueue::Core> mQueue;  // keeps the shard alive
    Shard* mShard = nullptr;
    ULONG_PTR mKey = 0;
    OVERLAPPED* mOverlapped = nullptr;
    char* mBuffer = nullptr;
    DWORD mLength = 0;
    UINT64 mOffset = 0;
    bool mWrite = false;
    DWORD mDone = 0;  // bytes moved so far
};

// Moves the rest of the operation, waiting for the disk when `noWait` is
// false. The outcome's error is EAGAIN when a non-waiting try would block.
TransferOutcome Transfer(FileOperation& op, bool noWait) {
    const int fd = op.mFile->mFd;
    const TransferKind kind = op.mWrite ? eTransferKind_Write : eTransferKind_Read;
    const off_t start = static_cast<off_t>(op.mOffset + op.mDone);
    char* const buffer = op.mBuffer + op.mDone;
    const bool write = op.mWrite;
    return TransferFully(kind, op.mLength - op.mDone, [&](std::size_t done, std::size_t left) {
        iovec iov{buffer + done, left};
        const off_t at = start + static_cast<off_t>(done);
        const int flags = noWait ? RWF_NOWAIT : 0;
        return write ? Sys().PWriteV2(fd, &iov, 1, at, flags) : Sys().PReadV2(fd, &iov, 1, at, flags);
    });
}

// Fills in the OVERLAPPED; the packet for the file's shard.
CompletionPacket Completion(FileOperation& op, DWORD error) {
    if (error == ERROR_SUCCESS && !op.mWrite && op.mDone == 0 && op.mLength > 0) {
        error = ERROR_HANDLE_EOF;
    }
    op.mOverlapped->Internal = error;
    op.mOverlapped->InternalHigh = op.mDone;
    CompletionPacket packet;
    packet.mError = error;
    packet.mBytes = op.mDone;
    packet.mKey = op.mKey;
    packet.mOverlapped = op.mOverlapped;
    return packet;
}

void Finish(FileOperation& op, DWORD error) { op.mShard->Push(Completion(op, error)); }

// The blocking part, on a thread that may wait. Posting the completion is
// its last act (PushLast).
void RunBlocking(DWORD, DWORD, OVERLAPPED* item) {
    std::unique_ptr<FileOperation> op(reinterpret_cast<FileOperation*>(item));
    DWORD error = ERROR_OPERATION_ABORTED;
    if (!op->mFile->mClosed.load()) {
        const TransferOutcome outcome = Transfer(*op, false);
        op->mDone += static_cast<DWORD>(outcome.mDone);
        error = outcome.mError != 0 ? FileError(outcome.mError) : ERROR_SUCCESS;
    }
    op->mShard->PushLast(Completion(*op, error), item);
}

// Tries a bound file's operation without waiting; hands what would block
// to the blocking runner. The packet always follows.
DWORD StartBound(std::unique_ptr<FileOperation> op) {
    AsyncFile::Core& file = *op->mFile;
    if (!file.mNoWaitRefused.load(std::memory_order_relaxed)) {
        const TransferOutcome outcome = Transfer(*op, true);
        op->mDone += static_cast<DWORD>(outcome.mDone);
        if (outcome.mError == EOPNOTSUPP) {
            file.mNoWaitRefused.store(true, std::memory_order_relaxed);
        } else if (outcome.mError != EAGAIN && outcome.mError != EWOULDBLOCK) {
            Finish(*op, outcome.mError != 0 ? FileError(outcome.mError) : ERROR_SUCCESS);
            SetLastError(ERROR_IO_PENDING);
            return ERROR_IO_PENDING;
        }
    }
    CompletionQueue::Core& queue = *op->mQueue;
    FileOperation* handed = op.release();
    if (!queue.RunBlocking(&RunBlocking, handed)) {
        std::unique_ptr<FileOperation> refused(handed);
        SetLastError(ERROR_INVALID_HANDLE);
        return ERROR_INVALID_HANDLE;
    }
    SetLastError(ERROR_IO_PENDING);
    return ERROR_IO_PENDING;
}

}  // namespace

std::unique_ptr<AsyncFile> AsyncFile::Open(const std::string& path, DWORD access, FileDisposition disposition,
                                           DWORD* error) {
    int flags = O_CLOEXEC;
    if ((access & kFileAccessRead) && (access & kFileAccessWrite)) {
        flags |= O_RDWR;
    } else if (access & kFileAccessWrite) {
        flags |= O_WRONLY;
    } else {
        flags |= O_RDONLY;
    }
    switch (disposition) {
    case eFileDisposition_OpenExisting: break;
    case eFileDisposition_OpenAlways: flags |= O_CREAT; break;
    case eFileDisposition_CreateAlways: flags |= O_CREAT | O_TRUNC; break;
    case eFileDisposition_CreateNew: flags |= O_CREAT | O_EXCL | O_NOFOLLOW; break;
    }
    const int fd = open(path.c_str(), flags, 0600);
    if (fd < 0) {
        *error = FileError(errno);
        SetLastError(*error);
        return nullptr;
    }
    *error = ERROR_SUCCESS;
    return std::unique_ptr<AsyncFile>(new AsyncFile(std::make_shared<Core>(fd)));
}

AsyncFile::AsyncFile(std::shared_ptr<Core> core) : mCore(std::move(core)) {}

// Operations still queued hold the core (and so the descriptor) and find
// it closed when they run.
AsyncFile::~AsyncFile() { mCore->mClosed.store(true); }

namespace {

// Bound: tried at once and completed through the file's shard. Not bound:
// run now on the calling thread, completed in place.
DWORD StartFileOperation(const std::shared_ptr<AsyncFile::Core>& file, void* buffer, DWORD length,
                         OVERLAPPED* overlapped, DWORD* transferred, bool write) {
    auto op = std::make_unique<FileOperation>();
    op->mFile = file;
    op->mOverlapped = overlapped;
    op->mBuffer = static_cast<char*>(buffer);
    op->mLength = length;
    op->mOffset = OverlappedOffset(*overlapped);
    op->mWrite = write;
    op->mQueue = file->Queue(&op->mShard, &op->mKey);
    if (op->mQueue) {
        return StartBound(std::move(op));
    }
    DWORD error = ERROR_SUCCESS;
    if (file->mClosed.load()) {
        error = ERROR_OPERATION_ABORTED;
    } else {
        const TransferOutcome outcome = Transfer(*op, false);
        op->mDone = static_cast<DWORD>(outcome.mDone);
        if (outcome.mError != 0) {
            error = FileError(outcome.mError);
        } else if (!write && op->mDone == 0 && length > 0) {
            error = ERROR_HANDLE_EOF;
        }
    }
    overlapped->Internal = error;
    overlapped->InternalHigh = op->mDone;
    *transferred = op->mDone;
    if (overlapped->hEvent != nullptr) {
        overlapped->hEvent->Set();
    }
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
    }
    return error;
}

}  // namespace

DWORD AsyncFile::Read(void* buffer, DWORD length, OVERLAPPED* overlapped, DWORD* transferred) {
    return StartFileOperation(mCore, buffer, length, overlapped, transferred, false);
}

DWORD AsyncFile::Write(const void* buffer, DWORD length, OVERLAPPED* overlapped, DWORD* transferred) {
    return StartFileOperation(mCore, const_cast<void*>(buffer), length, overlapped, transferred, true);
}

DWORD AsyncFile::ReadAtFilePointer(void* buffer, DWORD length, DWORD* transferred) {
    *transferred = 0;
    ssize_t r;
    do {
        r = Sys().Read(mCore->mFd, buffer, length);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        return SetLastErrorFromErrno(errno);
    }
    *transferred = static_cast<DWORD>(r);
    return ERROR_SUCCESS;
}

DWORD AsyncFile::ReadAtOffset(UINT64 offset, void* buffer, DWORD length, DWORD* transferred) {
    const TransferOutcome outcome = ReadFull(mCore->mFd, buffer, length, static_cast<off_t>(offset));
    *transferred = static_cast<DWORD>(outcome.mDone);
    if (outcome.mError != 0) {
        return SetLastErrorFromErrno(outcome.mError);
    }
    return ERROR_SUCCESS;
}

DWORD AsyncFile::WriteAtFilePointer(const void* buffer, DWORD length, DWORD* transferred) {
    const TransferOutcome outcome = WriteFull(mCore->mFd, buffer, length, -1);
    *transferred = static_cast<DWORD>(outcome.mDone);
    if (outcome.mError != 0) {
        return SetLastErrorFromErrno(outcome.mError);
    }
    return ERROR_SUCCESS;
}

DWORD AsyncFile::SetFilePointer(UINT64 offset) {
    if (lseek(mCore->mFd, static_cast<off_t>(offset), SEEK_SET) < 0) {
        return SetLastErrorFromErrno(errno);
    }
    return ERROR_SUCCESS;
}

DWORD AsyncFile::GetSize(UINT64* size) {
    struct stat st {};
    if (fstat(mCore->mFd, &st) != 0) {
        return SetLastErrorFromErrno(errno);
    }
    *size = static_cast<UINT64>(st.st_size);
    return ERROR_SUCCESS;
}

DWORD AsyncFile::SetSize(UINT64 size) {
    if (ftruncate(mCore->mFd, static_cast<off_t>(size)) != 0) {
        return SetLastErrorFromErrno(errno);
    }
    return ERROR_SUCCESS;
}

DWORD AsyncFile::TransmitToSocket(SOCKET s, UINT64* sent) {
    *sent = 0;
    off_t offset = lseek(mCore->mFd, 0, SEEK_CUR);
    if (offset < 0) {
        return SetLastErrorFromErrno(errno);
    }
    // Until sendfile reports the end of the file (a step of 0 bytes), or
    // fails; a socket without room is waited for.
    DWORD result = ERROR_SUCCESS;
    for (;;) {
        const TransferOutcome outcome =
            TransferFully(eTransferKind_Read, SIZE_MAX, [&](std::size_t, std::size_t) {
                return Sys().SendFile(static_cast<int>(s), mCore->mFd, &offset, 1 << 20);
            });
        *sent += outcome.mDone;
        if ((outcome.mError == EAGAIN || outcome.mError == EWOULDBLOCK) &&
            WaitDescriptorReady(static_cast<int>(s), POLLOUT)) {
            continue;
        }
        if (outcome.mError != 0) {
            result = IsSocketSideError(outcome.mError) ? WinSocketErrorFromErrno(outcome.mError)
                                                       : WinErrorFromErrno(outcome.mError);
        }
        break;
    }
    lseek(mCore->mFd, offset, SEEK_SET);
    if (result != ERROR_SUCCESS) {
        SetLastError(result);
    }
    return result;
}

// ---- named streams ----

namespace {

std::string StreamAttribute(const std::string& name) { return "user.DosStream." + name + ":$DATA"; }

}  // namespace

DWORD AsyncFile::CreateStream(const std::string& name, const std::string& bytes) {
    // The stored value carries one NUL after the stream, as every small
    // stream of the server does.
    std::string value = bytes;
    value.push_back('\0');
    if (fsetxattr(mCore->mFd, StreamAttribute(name).c_str(), value.data(), value.size(), XATTR_CREATE) != 0) {
        const DWORD error = FileError(errno);
        SetLastError(error);
        return error;
    }
    return ERROR_SUCCESS;
}

DWORD AsyncFile::ReadStream(const std::string& name, std::string* bytes) {
    const std::string attribute = StreamAttribute(name);
    for (int attempt = 0; attempt < 4; ++attempt) {
        const ssize_t size = fgetxattr(mCore->mFd, attribute.c_str(), nullptr, 0);
        if (size < 0) {
            return SetLastErrorFromErrno(errno == ENODATA ? ENOENT : errno);
        }
        std::string value(static_cast<std::size_t>(size), '\0');
        const ssize_t got = fgetxattr(mCore->mFd, attribute.c_str(), value.data(), value.size());
        if (got < 0 && errno == ERANGE) {
            continue;  // it grew between the two calls
        }
        if (got < 0) {
            return SetLastErrorFromErrno(errno == ENODATA ? ENOENT : errno);
        }
        value.resize(static_cast<std::size_t>(got));
        if (!value.empty() && value.back() == '\0') {
            value.pop_back();
        }
        *bytes = std::move(value);
        return ERROR_SUCCESS;
    }
    return SetLastErrorFromErrno(EIO);
}

// ---- folders that receive delivered files ----

std::unique_ptr<OpenFolder> OpenFolder::Open(const std::string& path, DWORD* error) {
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        *error = errno == ENOTDIR ? ERROR_DIRECTORY : FileError(errno);
        SetLastError(*error);
        return nullptr;
    }
    *error = ERROR_SUCCESS;
    return std::unique_ptr<OpenFolder>(new OpenFolder(fd));
}

OpenFolder::~OpenFolder() { close(mFd); }

std::unique_ptr<AsyncFile> OpenFolder::CreateNewFile(const std::string& name, DWORD* error) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos) {
        *error = ERROR_INVALID_NAME;
        SetLastError(*error);
        return nullptr;
    }
    struct stat folder {};
    if (fstat(mFd, &folder) != 0) {
        *error = FileError(errno);
        SetLastError(*error);
        return nullptr;
    }
    const int fd = openat(mFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        *error = FileError(errno);
        SetLastError(*error);
        return nullptr;
    }
    // A default ACL has already given the file its permissions; without
    // one the file takes the folder's bits, as every new item does.
    if (fgetxattr(mFd, "system.posix_acl_default", nullptr, 0) < 0) {
        (void)fchmod(fd, folder.st_mode & 0666);
    }
    *error = ERROR_SUCCESS;
    return std::unique_ptr<AsyncFile>(new AsyncFile(std::make_shared<AsyncFile::Core>(fd)));
}

DWORD OpenFolder::DeleteFile(const std::string& name) {
    if (unlinkat(mFd, name.c_str(), 0) != 0) {
        return SetLastErrorFromErrno(errno);
    }
    return ERROR_SUCCESS;
}
