// Completion queues with an epoll reactor run by their own waiters.
//
// A thread in Get takes a queued packet when there is one; otherwise it
// waits in epoll_wait on the queue's epoll set, as every idle thread does
// (the kernel wakes one waiter per event). A thread woken by a socket
// performs the I/O that became possible and runs the first completion
// itself, so a completion usually runs on the thread that saw its socket
// become ready, without a hand-over; further completions are queued. Posted
// packets are queued and announced on a doorbell (a semaphore eventfd in the
// same epoll set): one token per packet that an idle thread should come
// for, never more tokens than idle threads.
//
// Sockets are registered edge-triggered for reading when they are bound,
// and for writing only while a send waits: every operation is tried at once
// when nothing is queued ahead of it, and a socket's state lock orders those
// tries (and the registration changes) against the reactor's, so no
// readiness edge is lost.
#include "platform/linux/io_internal.h"

#include "platform/last_error.h"
#include "platform/sync.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace {

// ---------------------------------------------------------------------------
// Pending socket operations

struct SocketOperation {
    SocketOperation(OVERLAPPED* overlapped, const WSABUF* buffers, DWORD count) : mOverlapped(overlapped) {
        mIov = count <= kInline ? mInline : (mHeap = std::make_unique<iovec[]>(count)).get();
        mIovCount = static_cast<int>(count);
        for (DWORD i = 0; i < count; ++i) {
            mIov[i].iov_base = buffers[i].buf;
            mIov[i].iov_len = buffers[i].len;
            mTotal += buffers[i].len;
        }
    }

    // Moves past `bytes` sent.
    void Advance(std::size_t bytes) {
        mDone += bytes;
        while (bytes > 0 && mIovCount > 0) {
            if (bytes >= mIov->iov_len) {
                bytes -= mIov->iov_len;
                ++mIov;
                --mIovCount;
            } else {
                mIov->iov_base = static_cast<char*>(mIov->iov_base) + bytes;
                mIov->iov_len -= bytes;
                bytes = 0;
            }
        }
    }

    bool Finished() const { return mDone >= mTotal; }

    static constexpr DWORD kInline = 8;
    SocketOperation* mNext = nullptr;
    OVERLAPPED* mOverlapped;
    iovec* mIov;
    int mIovCount;
    std::size_t mTotal = 0;
    std::size_t mDone = 0;
    iovec mInline[kInline];
    std::unique_ptr<iovec[]> mHeap;
};

// A FIFO of pending operations, linked through the operations.
struct OperationList {
    bool Empty() const { return mHead == nullptr; }
    SocketOperation* Front() const { return mHead; }

    void PushBack(SocketOperation* op) {
        op->mNext = nullptr;
        if (mTail != nullptr) {
            mTail->mNext = op;
        } else {
            mHead = op;
        }
        mTail = op;
    }

    SocketOperation* PopFront() {
        SocketOperation* op = mHead;
        if (op != nullptr) {
            mHead = op->mNext;
            if (mHead == nullptr) {
                mTail = nullptr;
            }
        }
        return op;
    }

    // Unlinks the operations for `overlapped` (all when null) into `out`.
    void RemoveMatching(OVERLAPPED* overlapped, std::vector<SocketOperation*>* out) {
        SocketOperation* kept = nullptr;
        SocketOperation* keptTail = nullptr;
        for (SocketOperation* op = mHead; op != nullptr;) {
            SocketOperation* next = op->mNext;
            if (overlapped == nullptr || op->mOverlapped == overlapped) {
                out->push_back(op);
            } else {
                op->mNext = nullptr;
                if (keptTail != nullptr) {
                    keptTail->mNext = op;
                } else {
                    kept = op;
                }
                keptTail = op;
            }
            op = next;
        }
        mHead = kept;
        mTail = keptTail;
    }

    SocketOperation* mHead = nullptr;
    SocketOperation* mTail = nullptr;
};

// ---------------------------------------------------------------------------
// Bound sockets

struct SocketState {
    SocketState(int fd, std::uint32_t generation, std::shared_ptr<CompletionQueue::Core> queue, ULONG_PTR key)
        : mFd(fd), mGeneration(generation), mQueue(std::move(queue)), mKey(key) {}

    ~SocketState() {
        for (OperationList* list : {&mReceives, &mSends}) {
            while (SocketOperation* op = list->PopFront()) {
                delete op;
            }
        }
    }

    std::mutex mMutex;
    const int mFd;
    const std::uint32_t mGeneration;
    const std::shared_ptr<CompletionQueue::Core> mQueue;
    const ULONG_PTR mKey;
    OperationList mReceives;  // guarded by mMutex
    OperationList mSends;     // guarded by mMutex
    bool mClosed = false;     // guarded by mMutex; the descriptor is closed
    bool mSkipOnSuccess = false;  // guarded by mMutex
    // Whether the epoll registration asks for writability: from the first
    // send that has to wait until a write event finds none waiting, so that
    // the ACKs of finished sends do not keep waking threads.
    bool mWantWritable = false;  // guarded by mMutex
};

// Bound sockets by descriptor number: chunks of slots allocated on first
// use, each slot guarded by one of a set of stripe locks.
class SocketTable {
public:
    std::shared_ptr<SocketState> Find(int fd) {
        Chunk* chunk = ChunkFor(fd, false);
        if (chunk == nullptr) {
            return nullptr;
        }
        std::lock_guard<std::mutex> lock(mStripes[Stripe(fd)]);
        return chunk->mSlots[Slot(fd)];
    }

    bool Insert(int fd, const std::shared_ptr<SocketState>& state) {
        Chunk* chunk = ChunkFor(fd, true);
        if (chunk == nullptr) {
            return false;
        }
        std::lock_guard<std::mutex> lock(mStripes[Stripe(fd)]);
        if (chunk->mSlots[Slot(fd)]) {
            return false;
        }
        chunk->mSlots[Slot(fd)] = state;
        return true;
    }

    std::shared_ptr<SocketState> Remove(int fd) {
        Chunk* chunk = ChunkFor(fd, false);
        if (chunk == nullptr) {
            return nullptr;
        }
        std::lock_guard<std::mutex> lock(mStripes[Stripe(fd)]);
        return std::move(chunk->mSlots[Slot(fd)]);
    }

private:
    static constexpr int kChunkBits = 12;
    static constexpr int kChunkSize = 1 << kChunkBits;
    static constexpr int kChunks = 1024;
    static constexpr int kStripes = 64;

    struct Chunk {
        std::shared_ptr<SocketState> mSlots[kChunkSize];
    };

    static int Stripe(int fd) { return fd & (kStripes - 1); }
    static int Slot(int fd) { return fd & (kChunkSize - 1); }

    Chunk* ChunkFor(int fd, bool create) {
        if (fd < 0 || fd >= kChunks * kChunkSize) {
            return nullptr;
        }
        std::atomic<Chunk*>& entry = mChunks[static_cast<std::size_t>(fd >> kChunkBits)];
        Chunk* chunk = entry.load(std::memory_order_acquire);
        if (chunk == nullptr && create) {
            std::lock_guard<std::mutex> lock(mCreateMutex);
            chunk = entry.load(std::memory_order_acquire);
            if (chunk == nullptr) {
                chunk = new Chunk;
                entry.store(chunk, std::memory_order_release);
            }
        }
        return chunk;
    }

    std::array<std::atomic<Chunk*>, kChunks> mChunks{};
    std::mutex mStripes[kStripes];
    std::mutex mCreateMutex;
};

// Lives for the whole process: sockets may be closed by threads that run
// while static objects are being destroyed.
SocketTable& Sockets() {
    static SocketTable* table = new SocketTable;
    return *table;
}

std::atomic<std::uint32_t> sNextGeneration{1};

constexpr std::uint32_t kReadEvents = EPOLLIN | EPOLLRDHUP | EPOLLET;

std::uint64_t EventData(int fd, std::uint32_t generation) {
    return (static_cast<std::uint64_t>(generation) << 32) | static_cast<std::uint32_t>(fd);
}

// Changes whether the socket's registration asks for writability. Caller
// holds the state's lock. Adding it reports a socket that is writable now
// at once.
void WantWritable(SocketState& state, bool want) {
    if (state.mWantWritable == want) {
        return;
    }
    epoll_event event{};
    event.events = kReadEvents | (want ? static_cast<std::uint32_t>(EPOLLOUT) : 0u);
    event.data.u64 = EventData(state.mFd, state.mGeneration);
    if (epoll_ctl(state.mQueue->mEpollFd, EPOLL_CTL_MOD, state.mFd, &event) == 0) {
        state.mWantWritable = want;
    }
}

// The error a completion reports for a failed socket operation, as the
// completion port reports it on Windows.
DWORD SocketCompletionError(int e) {
    switch (e) {
    case ECONNRESET:
    case EPIPE:
        return ERROR_NETNAME_DELETED;
    case ECONNABORTED: return ERROR_CONNECTION_ABORTED;
    case ETIMEDOUT: return ERROR_SEM_TIMEOUT;
    default: return WinErrorFromErrno(e);
    }
}

QueuedPacket Complete(const SocketState& state, SocketOperation* op, DWORD error, std::size_t bytes) {
    QueuedPacket queued;
    queued.mPacket.mError = error;
    queued.mPacket.mBytes = static_cast<DWORD>(bytes);
    queued.mPacket.mKey = state.mKey;
    queued.mPacket.mOverlapped = op->mOverlapped;
    op->mOverlapped->Internal = error;
    op->mOverlapped->InternalHigh = bytes;
    delete op;
    return queued;
}

// One non-blocking receive; a receive into no bytes only tests whether
// there is data (or an end) to report.
ssize_t TryReceive(int fd, iovec* iov, int count, std::size_t total) {
    for (;;) {
        ssize_t r;
        if (total == 0) {
            char probe;
            r = recv(fd, &probe, 1, MSG_DONTWAIT | MSG_PEEK);
            if (r > 0) {
                r = 0;
            }
        } else {
            msghdr message{};
            message.msg_iov = iov;
            message.msg_iovlen = static_cast<std::size_t>(count);
            r = recvmsg(fd, &message, MSG_DONTWAIT);
        }
        if (r < 0 && errno == EINTR) {
            continue;
        }
        return r;
    }
}

ssize_t TrySend(int fd, iovec* iov, int count) {
    for (;;) {
        msghdr message{};
        message.msg_iov = iov;
        message.msg_iovlen = static_cast<std::size_t>(count);
        const ssize_t r = sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        return r;
    }
}

bool WouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

// Finishes the pending receives the socket can satisfy now. Caller holds
// the state's lock.
void DrainReceives(SocketState& state, std::vector<QueuedPacket>* out) {
    while (SocketOperation* op = state.mReceives.Front()) {
        const ssize_t r = TryReceive(state.mFd, op->mIov, op->mIovCount, op->mTotal);
        if (r < 0 && WouldBlock(errno)) {
            return;
        }
        state.mReceives.PopFront();
        if (r < 0) {
            out->push_back(Complete(state, op, SocketCompletionError(errno), 0));
        } else {
            out->push_back(Complete(state, op, ERROR_SUCCESS, static_cast<std::size_t>(r)));
        }
    }
}

void DrainSends(SocketState& state, std::vector<QueuedPacket>* out) {
    while (SocketOperation* op = state.mSends.Front()) {
        if (!op->Finished()) {
            const ssize_t r = TrySend(state.mFd, op->mIov, op->mIovCount);
            if (r < 0) {
                if (WouldBlock(errno)) {
                    return;
                }
                state.mSends.PopFront();
                out->push_back(Complete(state, op, SocketCompletionError(errno), op->mDone));
                continue;
            }
            op->Advance(static_cast<std::size_t>(r));
            if (!op->Finished()) {
                continue;
            }
        }
        state.mSends.PopFront();
        out->push_back(Complete(state, op, ERROR_SUCCESS, op->mTotal));
    }
}

void ProcessReadiness(std::uint64_t data, std::uint32_t events, std::vector<QueuedPacket>* out) {
    const int fd = static_cast<int>(static_cast<std::uint32_t>(data));
    const std::uint32_t generation = static_cast<std::uint32_t>(data >> 32);
    const std::shared_ptr<SocketState> state = Sockets().Find(fd);
    if (!state || state->mGeneration != generation) {
        return;  // closed since the event was reported
    }
    std::lock_guard<std::mutex> lock(state->mMutex);
    if (state->mClosed) {
        return;
    }
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP)) {
        DrainReceives(*state, out);
    }
    if (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) {
        if (!state->mSends.Empty()) {
            DrainSends(*state, out);
        } else if (events & EPOLLOUT) {
            // Writability nobody waits for (the ACKs of finished sends):
            // stop asking. A stream of sends keeps it until then.
            WantWritable(*state, false);
        }
    }
}

int RemainingMs(std::chrono::steady_clock::time_point deadline) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
        return 0;
    }
    // Round up, so that a wait never ends just before its deadline.
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

void FreeFileOperations(std::deque<QueuedPacket>& packets) {
    for (QueuedPacket& queued : packets) {
        delete queued.mFileOperation;
    }
    packets.clear();
}

// Copies WSABUFs into an iovec array for an immediate attempt.
struct IovecArray {
    IovecArray(const WSABUF* buffers, DWORD count) {
        mIov = count <= 16 ? mInline : (mHeap = std::make_unique<iovec[]>(count)).get();
        for (DWORD i = 0; i < count; ++i) {
            mIov[i].iov_base = buffers[i].buf;
            mIov[i].iov_len = buffers[i].len;
            mTotal += buffers[i].len;
        }
        mCount = static_cast<int>(count);
    }
    iovec mInline[16];
    std::unique_ptr<iovec[]> mHeap;
    iovec* mIov;
    int mCount = 0;
    std::size_t mTotal = 0;
};

}  // namespace

// ---------------------------------------------------------------------------
// The queue

constexpr std::uint64_t kDoorbellData = 1;
constexpr std::uint64_t kCloseData = 2;

CompletionQueue::Core::~Core() {
    FreeFileOperations(mPackets);
    close(mEpollFd);
    close(mDoorbellFd);
    close(mCloseFd);
}

std::uint64_t CompletionQueue::Core::TokensFor(std::size_t packets) {
    const int unannounced = mIdle - mTokens;
    if (unannounced <= 0) {
        return 0;
    }
    const int tokens = packets < static_cast<std::size_t>(unannounced) ? static_cast<int>(packets) : unannounced;
    mTokens += tokens;
    return static_cast<std::uint64_t>(tokens);
}

void CompletionQueue::Core::Ring(std::uint64_t tokens) {
    if (tokens > 0) {
        [[maybe_unused]] const ssize_t written = write(mDoorbellFd, &tokens, sizeof tokens);
    }
}

bool CompletionQueue::Core::Push(const QueuedPacket* packets, std::size_t count) {
    std::uint64_t tokens;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mClosed) {
            for (std::size_t i = 0; i < count; ++i) {
                delete packets[i].mFileOperation;
            }
            return false;
        }
        mPackets.insert(mPackets.end(), packets, packets + count);
        tokens = TokensFor(count);
    }
    Ring(tokens);
    return true;
}

DWORD CompletionQueue::Core::Get(CompletionPacket* packet, DWORD timeoutMs) {
    const bool forever = timeoutMs == INFINITE;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(forever ? 0 : timeoutMs);
    thread_local std::vector<QueuedPacket> tReady;

    auto deliver = [&](const QueuedPacket& queued) {
        if (queued.mFileOperation != nullptr) {
            RunFileOperation(*queued.mFileOperation, packet);
            delete queued.mFileOperation;
        } else {
            *packet = queued.mPacket;
        }
        return ERROR_SUCCESS;
    };

    std::unique_lock<std::mutex> lock(mMutex);
    for (;;) {
        if (mClosed) {
            return ERROR_ABANDONED_WAIT_0;
        }
        if (!mPackets.empty()) {
            const QueuedPacket queued = mPackets.front();
            mPackets.pop_front();
            lock.unlock();
            return deliver(queued);
        }
        const int remaining = forever ? -1 : RemainingMs(deadline);
        if (!forever && remaining == 0) {
            return WAIT_TIMEOUT;
        }
        ++mIdle;
        lock.unlock();

        epoll_event event{};
        const int count = epoll_wait(mEpollFd, &event, 1, remaining);
        const int waitError = errno;
        bool tookToken = false;
        tReady.clear();
        if (count == 1) {
            if (event.data.u64 == kDoorbellData) {
                std::uint64_t token;
                tookToken = read(mDoorbellFd, &token, sizeof token) == sizeof token;
            } else if (event.data.u64 != kCloseData) {
                ProcessReadiness(event.data.u64, event.events, &tReady);
            }
        }

        lock.lock();
        --mIdle;
        if (tookToken) {
            --mTokens;
        }
        if (mClosed) {
            lock.unlock();
            tReady.clear();
            return ERROR_ABANDONED_WAIT_0;
        }
        if (!tReady.empty()) {
            // Run the first completion here; queue the rest for others.
            const QueuedPacket first = tReady.front();
            mPackets.insert(mPackets.end(), tReady.begin() + 1, tReady.end());
            const std::uint64_t tokens = TokensFor(tReady.size() - 1);
            lock.unlock();
            tReady.clear();
            Ring(tokens);
            return deliver(first);
        }
        if (count < 0 && waitError != EINTR) {
            lock.unlock();
            SetLastErrorFromErrno(waitError);
            return WinErrorFromErrno(waitError);
        }
    }
}

DWORD CompletionQueue::Core::IdleThreads() {
    std::lock_guard<std::mutex> lock(mMutex);
    return static_cast<DWORD>(mIdle);
}

void CompletionQueue::Core::Close() {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mClosed) {
            return;
        }
        mClosed = true;
        FreeFileOperations(mPackets);
    }
    // Never read: it stays readable, so every waiter, now and later, wakes.
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(mCloseFd, &one, sizeof one);
}

std::unique_ptr<CompletionQueue> CompletionQueue::Create(DWORD /*concurrency*/) {
    const int epollFd = epoll_create1(EPOLL_CLOEXEC);
    const int doorbellFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE);
    const int closeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    auto fail = [&] {
        SetLastErrorFromErrno(errno);
        for (int fd : {epollFd, doorbellFd, closeFd}) {
            if (fd >= 0) {
                close(fd);
            }
        }
        return nullptr;
    };
    if (epollFd < 0 || doorbellFd < 0 || closeFd < 0) {
        return fail();
    }
    // Level-triggered, so that tokens (or the close) left after one waiter
    // has been woken wake the next. Sockets never have data 1 or 2.
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kDoorbellData;
    if (epoll_ctl(epollFd, EPOLL_CTL_ADD, doorbellFd, &event) != 0) {
        return fail();
    }
    event.data.u64 = kCloseData;
    if (epoll_ctl(epollFd, EPOLL_CTL_ADD, closeFd, &event) != 0) {
        return fail();
    }
    return std::unique_ptr<CompletionQueue>(new CompletionQueue(std::make_shared<Core>(epollFd, doorbellFd, closeFd)));
}

CompletionQueue::CompletionQueue(std::shared_ptr<Core> core) : mCore(std::move(core)) {}

CompletionQueue::~CompletionQueue() { mCore->Close(); }

bool CompletionQueue::Post(DWORD bytes, ULONG_PTR key, OVERLAPPED* overlapped) {
    QueuedPacket queued;
    queued.mPacket.mBytes = bytes;
    queued.mPacket.mKey = key;
    queued.mPacket.mOverlapped = overlapped;
    if (!mCore->Push(queued)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    return true;
}

DWORD CompletionQueue::Get(CompletionPacket* packet, DWORD timeoutMs) { return mCore->Get(packet, timeoutMs); }

void CompletionQueue::Close() { mCore->Close(); }

DWORD CompletionQueue::IdleThreads() { return mCore->IdleThreads(); }

bool CompletionQueue::AssociateSocket(SOCKET s, ULONG_PTR key) {
    const int fd = static_cast<int>(s);
    if (s == INVALID_SOCKET || s > static_cast<SOCKET>(INT32_MAX)) {
        SetLastError(WSAENOTSOCK);
        return false;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        SetLastError(WinSocketErrorFromErrno(errno));
        return false;
    }
    // Never 0, so that a socket's event data is never the doorbell's or the
    // close signal's.
    const std::uint32_t generation = sNextGeneration.fetch_add(1) | 1u;
    auto state = std::make_shared<SocketState>(fd, generation, mCore, key);
    if (!Sockets().Insert(fd, state)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    epoll_event event{};
    event.events = kReadEvents;
    event.data.u64 = EventData(fd, generation);
    if (epoll_ctl(mCore->mEpollFd, EPOLL_CTL_ADD, fd, &event) != 0) {
        const int e = errno;
        Sockets().Remove(fd);
        SetLastError(WinSocketErrorFromErrno(e));
        return false;
    }
    return true;
}

bool CompletionQueue::AssociateFile(AsyncFile& file, ULONG_PTR key) {
    if (!file.GetCore().Bind(mCore, key)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Overlapped socket operations

int WSARecv(SOCKET s, const WSABUF* buffers, DWORD bufferCount, DWORD* bytesReceived, DWORD* flags,
            OVERLAPPED* overlapped) {
    if (flags != nullptr) {
        *flags = 0;
    }
    const std::shared_ptr<SocketState> state =
        s == INVALID_SOCKET ? nullptr : Sockets().Find(static_cast<int>(s));
    if (!state || overlapped == nullptr || (bufferCount > 0 && buffers == nullptr)) {
        SetLastError(state ? WSAEINVAL : WSAENOTSOCK);
        return SOCKET_ERROR;
    }
    std::lock_guard<std::mutex> lock(state->mMutex);
    if (state->mClosed) {
        SetLastError(WSAENOTSOCK);
        return SOCKET_ERROR;
    }
    if (state->mReceives.Empty()) {
        IovecArray iov(buffers, bufferCount);
        const ssize_t r = TryReceive(state->mFd, iov.mIov, iov.mCount, iov.mTotal);
        if (r >= 0) {
            overlapped->Internal = ERROR_SUCCESS;
            overlapped->InternalHigh = static_cast<ULONG_PTR>(r);
            if (!state->mSkipOnSuccess) {
                QueuedPacket queued;
                queued.mPacket = {ERROR_SUCCESS, static_cast<DWORD>(r), state->mKey, overlapped};
                state->mQueue->Push(queued);
            }
            if (bytesReceived != nullptr) {
                *bytesReceived = static_cast<DWORD>(r);
            }
            return 0;
        }
        if (!WouldBlock(errno)) {
            SetLastError(WinSocketErrorFromErrno(errno));
            return SOCKET_ERROR;
        }
    }
    state->mReceives.PushBack(new SocketOperation(overlapped, buffers, bufferCount));
    SetLastError(WSA_IO_PENDING);
    return SOCKET_ERROR;
}

int WSASend(SOCKET s, const WSABUF* buffers, DWORD bufferCount, DWORD* bytesSent, DWORD /*flags*/,
            OVERLAPPED* overlapped) {
    const std::shared_ptr<SocketState> state =
        s == INVALID_SOCKET ? nullptr : Sockets().Find(static_cast<int>(s));
    if (!state || overlapped == nullptr || (bufferCount > 0 && buffers == nullptr)) {
        SetLastError(state ? WSAEINVAL : WSAENOTSOCK);
        return SOCKET_ERROR;
    }
    std::lock_guard<std::mutex> lock(state->mMutex);
    if (state->mClosed) {
        SetLastError(WSAENOTSOCK);
        return SOCKET_ERROR;
    }
    auto op = std::make_unique<SocketOperation>(overlapped, buffers, bufferCount);
    if (state->mSends.Empty()) {
        while (!op->Finished()) {
            const ssize_t r = TrySend(state->mFd, op->mIov, op->mIovCount);
            if (r < 0) {
                if (WouldBlock(errno)) {
                    break;
                }
                SetLastError(WinSocketErrorFromErrno(errno));
                return SOCKET_ERROR;
            }
            op->Advance(static_cast<std::size_t>(r));
        }
        if (op->Finished()) {
            const std::size_t total = op->mTotal;
            const QueuedPacket done = Complete(*state, op.release(), ERROR_SUCCESS, total);
            if (!state->mSkipOnSuccess) {
                state->mQueue->Push(done);
            }
            if (bytesSent != nullptr) {
                *bytesSent = static_cast<DWORD>(total);
            }
            return 0;
        }
    }
    state->mSends.PushBack(op.release());
    WantWritable(*state, true);
    SetLastError(WSA_IO_PENDING);
    return SOCKET_ERROR;
}

bool SetFileCompletionNotificationModes(SOCKET s, BYTE flags) {
    const std::shared_ptr<SocketState> state =
        s == INVALID_SOCKET ? nullptr : Sockets().Find(static_cast<int>(s));
    if (!state) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    std::lock_guard<std::mutex> lock(state->mMutex);
    state->mSkipOnSuccess = (flags & FILE_SKIP_COMPLETION_PORT_ON_SUCCESS) != 0;
    return true;
}

bool CancelIoEx(SOCKET s, OVERLAPPED* overlapped) {
    const std::shared_ptr<SocketState> state =
        s == INVALID_SOCKET ? nullptr : Sockets().Find(static_cast<int>(s));
    if (!state) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    std::vector<QueuedPacket> aborted;
    {
        std::lock_guard<std::mutex> lock(state->mMutex);
        std::vector<SocketOperation*> ops;
        state->mReceives.RemoveMatching(overlapped, &ops);
        state->mSends.RemoveMatching(overlapped, &ops);
        for (SocketOperation* op : ops) {
            aborted.push_back(Complete(*state, op, ERROR_OPERATION_ABORTED, op->mDone));
        }
    }
    if (aborted.empty()) {
        SetLastError(ERROR_NOT_FOUND);
        return false;
    }
    state->mQueue->Push(aborted.data(), aborted.size());
    return true;
}

bool CloseBoundSocket(int fd) {
    const std::shared_ptr<SocketState> state = Sockets().Remove(fd);
    if (!state) {
        return false;
    }
    std::vector<QueuedPacket> aborted;
    {
        std::lock_guard<std::mutex> lock(state->mMutex);
        std::vector<SocketOperation*> ops;
        state->mReceives.RemoveMatching(nullptr, &ops);
        state->mSends.RemoveMatching(nullptr, &ops);
        for (SocketOperation* op : ops) {
            aborted.push_back(Complete(*state, op, ERROR_OPERATION_ABORTED, op->mDone));
        }
        epoll_ctl(state->mQueue->mEpollFd, EPOLL_CTL_DEL, fd, nullptr);
        close(fd);
        state->mClosed = true;
    }
    if (!aborted.empty()) {
        state->mQueue->Push(aborted.data(), aborted.size());
    }
    return true;
}

bool WaitDescriptorReady(int fd, short events) {
    pollfd entry{fd, events, 0};
    for (;;) {
        const int r = poll(&entry, 1, -1);
        if (r >= 0) {
            return true;
        }
        if (errno != EINTR) {
            return false;
        }
    }
}
