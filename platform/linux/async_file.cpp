// Overlapped files: pread/pwrite run at once, or queued to the bound
// completion queue and run by the thread that takes the packet.
#include "platform/async_file.h"

#include "platform/last_error.h"
#include "platform/linux/io_internal.h"
#include "platform/sync.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

DWORD FileError(int e) { return e == EEXIST ? ERROR_FILE_EXISTS : WinErrorFromErrno(e); }

// Reads until `length` bytes or the end; returns the error and the count.
DWORD ReadFully(int fd, void* buffer, DWORD length, UINT64 offset, DWORD* done) {
    *done = 0;
    while (*done < length) {
        const ssize_t r = pread(fd, static_cast<char*>(buffer) + *done, length - *done,
                                static_cast<off_t>(offset + *done));
        if (r < 0) {
            if (errno == EINTR) {
                continue;
            }
            return FileError(errno);
        }
        if (r == 0) {
            break;
        }
        *done += static_cast<DWORD>(r);
    }
    return (*done == 0 && length > 0) ? ERROR_HANDLE_EOF : ERROR_SUCCESS;
}

DWORD WriteFully(int fd, const void* buffer, DWORD length, UINT64 offset, DWORD* done) {
    *done = 0;
    while (*done < length) {
        const ssize_t r = pwrite(fd, static_cast<const char*>(buffer) + *done, length - *done,
                                 static_cast<off_t>(offset + *done));
        if (r < 0) {
            if (errno == EINTR) {
                continue;
            }
            return FileError(errno);
        }
        *done += static_cast<DWORD>(r);
    }
    return ERROR_SUCCESS;
}

bool IsSocketSideError(int e) { return e == EPIPE || e == ECONNRESET || e == ENOTCONN || e == ENOTSOCK; }

}  // namespace

AsyncFile::Core::~Core() { close(mFd); }

std::shared_ptr<CompletionQueue::Core> AsyncFile::Core::Queue(ULONG_PTR* key) {
    std::lock_guard<std::mutex> lock(mMutex);
    *key = mKey;
    return mQueue;
}

bool AsyncFile::Core::Bind(std::shared_ptr<CompletionQueue::Core> queue, ULONG_PTR key) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mQueue) {
        return false;
    }
    mQueue = std::move(queue);
    mKey = key;
    return true;
}

void RunFileOperation(const FileOperation& operation, CompletionPacket* packet) {
    DWORD done = 0;
    DWORD error;
    if (operation.mFile->mClosed.load()) {
        error = ERROR_OPERATION_ABORTED;
    } else if (operation.mWrite) {
        error = WriteFully(operation.mFile->mFd, operation.mBuffer, operation.mLength, operation.mOffset, &done);
    } else {
        error = ReadFully(operation.mFile->mFd, operation.mBuffer, operation.mLength, operation.mOffset, &done);
    }
    operation.mOverlapped->Internal = error;
    operation.mOverlapped->InternalHigh = done;
    packet->mError = error;
    packet->mBytes = done;
    packet->mKey = operation.mKey;
    packet->mOverlapped = operation.mOverlapped;
}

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
    case eFileDisposition_CreateNew: flags |= O_CREAT | O_EXCL; break;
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

// Queues the operation on the file's completion queue when the file is
// bound to one; otherwise runs it now and completes it in place.
DWORD StartFileOperation(const std::shared_ptr<AsyncFile::Core>& file, void* buffer, DWORD length,
                         OVERLAPPED* overlapped, DWORD* transferred, bool write) {
    auto operation = std::make_unique<FileOperation>();
    operation->mFile = file;
    operation->mOverlapped = overlapped;
    operation->mBuffer = buffer;
    operation->mLength = length;
    operation->mOffset = OverlappedOffset(*overlapped);
    operation->mWrite = write;
    std::shared_ptr<CompletionQueue::Core> queue = file->Queue(&operation->mKey);
    if (queue) {
        QueuedPacket queued;
        queued.mFileOperation = operation.release();
        if (!queue->Push(queued)) {
            SetLastError(ERROR_INVALID_HANDLE);
            return ERROR_INVALID_HANDLE;
        }
        SetLastError(ERROR_IO_PENDING);
        return ERROR_IO_PENDING;
    }
    CompletionPacket packet;
    RunFileOperation(*operation, &packet);
    *transferred = packet.mBytes;
    if (overlapped->hEvent != nullptr) {
        overlapped->hEvent->Set();
    }
    if (packet.mError != ERROR_SUCCESS) {
        SetLastError(packet.mError);
    }
    return packet.mError;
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
    for (;;) {
        const ssize_t r = read(mCore->mFd, buffer, length);
        if (r >= 0) {
            *transferred = static_cast<DWORD>(r);
            return ERROR_SUCCESS;
        }
        if (errno != EINTR) {
            return SetLastErrorFromErrno(errno);
        }
    }
}

DWORD AsyncFile::WriteAtFilePointer(const void* buffer, DWORD length, DWORD* transferred) {
    *transferred = 0;
    while (*transferred < length) {
        const ssize_t r = write(mCore->mFd, static_cast<const char*>(buffer) + *transferred, length - *transferred);
        if (r < 0) {
            if (errno == EINTR) {
                continue;
            }
            return SetLastErrorFromErrno(errno);
        }
        *transferred += static_cast<DWORD>(r);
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
    DWORD result = ERROR_SUCCESS;
    for (;;) {
        const ssize_t r = sendfile(static_cast<int>(s), mCore->mFd, &offset, 1 << 20);
        if (r > 0) {
            *sent += static_cast<UINT64>(r);
            continue;
        }
        if (r == 0) {
            break;  // the end of the file
        }
        if (errno == EINTR) {
            continue;
        }
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && WaitDescriptorReady(static_cast<int>(s), POLLOUT)) {
            continue;
        }
        result = IsSocketSideError(errno) ? WinSocketErrorFromErrno(errno) : WinErrorFromErrno(errno);
        break;
    }
    lseek(mCore->mFd, offset, SEEK_SET);
    if (result != ERROR_SUCCESS) {
        SetLastError(result);
    }
    return result;
}
