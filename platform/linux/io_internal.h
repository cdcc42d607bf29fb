// What the completion queue, the socket calls and the async files share
// inside the Linux platform layer. Not for use outside platform/linux.
//
// Lock order: a socket's state lock, then a queue's lock. Nothing is taken
// while a queue's lock is held.
#pragma once

#include "platform/async_file.h"
#include "platform/completion_queue.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

struct FileOperation;

// One queued entry: a finished operation's packet, or a file operation that
// the thread taking it runs first.
struct QueuedPacket {
    CompletionPacket mPacket;
    FileOperation* mFileOperation = nullptr;
};

struct CompletionQueue::Core {
    Core(int epollFd, int doorbellFd, int closeFd) : mEpollFd(epollFd), mDoorbellFd(doorbellFd), mCloseFd(closeFd) {}
    ~Core();

    // Queues packets and rings for idle threads. False when the queue is
    // closed (file operations among the packets are then freed).
    bool Push(const QueuedPacket* packets, std::size_t count);
    bool Push(const QueuedPacket& packet) { return Push(&packet, 1); }
    DWORD Get(CompletionPacket* packet, DWORD timeoutMs);
    void Close();
    DWORD IdleThreads();

    const int mEpollFd;
    // A semaphore eventfd (level-triggered): one token per queued packet
    // that an idle thread should come for.
    const int mDoorbellFd;
    // Readable for good once the queue is closed.
    const int mCloseFd;

private:
    // Caller holds mMutex; returns how many tokens to write.
    std::uint64_t TokensFor(std::size_t packets);
    void Ring(std::uint64_t tokens);

    std::mutex mMutex;
    std::deque<QueuedPacket> mPackets;  // guarded by mMutex
    int mIdle = 0;                      // guarded: threads in epoll_wait
    int mTokens = 0;                    // guarded: doorbell tokens written, not yet taken
    bool mClosed = false;               // guarded
};

struct AsyncFile::Core {
    explicit Core(int fd) : mFd(fd) {}
    ~Core();

    std::shared_ptr<CompletionQueue::Core> Queue(ULONG_PTR* key);
    bool Bind(std::shared_ptr<CompletionQueue::Core> queue, ULONG_PTR key);

    const int mFd;
    std::atomic<bool> mClosed{false};

private:
    std::mutex mMutex;
    std::shared_ptr<CompletionQueue::Core> mQueue;  // guarded by mMutex
    ULONG_PTR mKey = 0;                              // guarded by mMutex
};

struct FileOperation {
    std::shared_ptr<AsyncFile::Core> mFile;
    OVERLAPPED* mOverlapped = nullptr;
    void* mBuffer = nullptr;
    DWORD mLength = 0;
    UINT64 mOffset = 0;
    bool mWrite = false;
    ULONG_PTR mKey = 0;
};

// Runs a file operation on the calling thread and fills in its packet
// (and the OVERLAPPED's result fields).
void RunFileOperation(const FileOperation& operation, CompletionPacket* packet);

// Closes a socket that is bound to a completion queue, aborting its pending
// operations; false when the socket is not bound (the caller closes it).
bool CloseBoundSocket(int fd);

// Waits until a non-blocking descriptor is ready for `events` (poll flags);
// false on a poll failure (errno set).
bool WaitDescriptorReady(int fd, short events);
