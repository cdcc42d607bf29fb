// Overlapped sockets on the completion queue's shards: binding, WSARecv and
// WSASend, readiness turned into completions, cancelling and closing, and
// listeners shared by every shard.
//
// Every bound socket has a state in a table indexed by descriptor. States
// are made on first use of a descriptor number and never freed (a later
// socket with the same number reuses it under a new generation), so a
// look-up needs no lock and a readiness event that outlived its socket
// finds a different generation and is ignored. A state's lock orders the
// shard's I/O against the calls of other threads; it is taken before the
// shard's lock, never after.
//
// Arming: a socket is registered edge-triggered with no interest when it
// is bound. A receive that has to wait asks for readability, a send that
// has to wait for writability; an event that finds nothing waiting drops
// that interest again. In a stream of requests and replies the interest
// stays set and costs nothing.
//
// Drained: a receive notes whether it left the socket empty, so that the
// next receive waits for the next edge instead of trying a read that would
// find nothing. TCP sockets say so with every read (TCP_INQ: the bytes
// left behind); elsewhere a read shorter than asked is taken to mean it.
#include "platform/linux/io_internal.h"

#include "platform/last_error.h"
#include "platform/linux/nt_internal.h"
#include "platform/linux/socket_operation.h"
#include "platform/linux/sys_calls.h"
#include "platform/nt_file.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace {

// Connections accepted per listener event before the shard moves on.
constexpr int kAcceptBatch = 32;

// ---------------------------------------------------------------------------
// Socket states

constexpr std::uint32_t kUnarmed = EPOLLET;
constexpr std::uint32_t kReadInterest = EPOLLIN | EPOLLRDHUP;
constexpr std::uint32_t kWriteInterest = EPOLLOUT;
constexpr std::uint64_t kNoRound = ~0ULL;

struct SocketState {
    explicit SocketState(int fd) : mFd(fd) {}

    std::uint64_t EventData() const { return SocketEventData(mFd, mGeneration); }

    const int mFd;
    std::mutex mMutex;
    // Everything below is guarded by mMutex.
    std::uint32_t mGeneration = 0;
    bool mBound = false;
    bool mListener = false;
    std::shared_ptr<CompletionQueue::Core> mQueue;
    Shard* mShard = nullptr;  // a socket's shard; null for a listener
    ULONG_PTR mKey = 0;
    OVERLAPPED* mAcceptContext = nullptr;
    OperationList mReceives;
    OperationList mSends;
    bool mSkipOnSuccess = false;
    bool mReportsQueue = false;  // TCP_INQ is on: reads say what they left
    std::uint32_t mArmed = kUnarmed;  // the events epoll is asked for
    // The last receive took all the socket had: new data will bring an
    // edge, so the next receive waits for it rather than trying.
    bool mDrained = false;
    bool mDeferred = false;  // on its shard's list for the end of the round
    std::size_t mLowWater = 1;  // the socket's SO_RCVLOWAT
    std::uint64_t mReceiveRound = kNoRound;  // the shard round of the last receive completion
    int mRoundReceives = 0;                  // the receives completed in that round
};

// Fairness among a shard's sockets: a socket may complete this many
// receives in one round of its shard (one epoll_wait and what follows it)
// before its next receive waits for the round's other sockets. With one
// receive a round, every request of a pipelining client cost a round of
// its own (an epoll_wait, and the receive's trip through the packet list):
// a request is a receive of its header and often one of its data. A few
// receives lengthen another socket's wait by little and spare those rounds.
constexpr int kReceivesPerRound = 4;

// Counts a receive completed in `round`.
void NoteReceiveCompleted(SocketState& state, std::uint64_t round) {
    state.mRoundReceives = state.mReceiveRound == round ? state.mRoundReceives + 1 : 1;
    state.mReceiveRound = round;
}

// Whether the socket has had its receives of `round`.
bool HadRoundsReceives(const SocketState& state, std::uint64_t round) {
    return state.mReceiveRound == round && state.mRoundReceives >= kReceivesPerRound;
}

// States by descriptor number, in chunks made on first use; nothing is
// ever freed, so readers need no lock.
class SocketTable {
public:
    SocketState* Find(int fd) {
        if (fd < 0 || fd >= kChunks * kChunkSize) {
            return nullptr;
        }
        Chunk* chunk = mChunks[Index(fd)].load(std::memory_order_acquire);
        return chunk == nullptr ? nullptr : chunk->mSlots[Slot(fd)].load(std::memory_order_acquire);
    }

    SocketState* FindOrMake(int fd) {
        if (fd < 0 || fd >= kChunks * kChunkSize) {
            return nullptr;
        }
        std::atomic<Chunk*>& entry = mChunks[Index(fd)];
        Chunk* chunk = entry.load(std::memory_order_acquire);
        if (chunk == nullptr) {
            auto made = std::make_unique<Chunk>();
            if (entry.compare_exchange_strong(chunk, made.get(), std::memory_order_acq_rel)) {
                chunk = made.release();
            }
        }
        std::atomic<SocketState*>& slot = chunk->mSlots[Slot(fd)];
        SocketState* state = slot.load(std::memory_order_acquire);
        if (state == nullptr) {
            auto made = std::make_unique<SocketState>(fd);
            if (slot.compare_exchange_strong(state, made.get(), std::memory_order_acq_rel)) {
                state = made.release();
            }
        }
        return state;
    }

private:
    static constexpr int kChunkBits = 10;
    static constexpr int kChunkSize = 1 << kChunkBits;
    static constexpr int kChunks = 4096;

    struct Chunk {
        std::array<std::atomic<SocketState*>, kChunkSize> mSlots{};
    };

    static std::size_t Index(int fd) { return static_cast<std::size_t>(fd >> kChunkBits); }
    static std::size_t Slot(int fd) { return static_cast<std::size_t>(fd & (kChunkSize - 1)); }

    std::array<std::atomic<Chunk*>, kChunks> mChunks{};
};

// Lives for the whole process: sockets may be closed by threads that run
// while static objects are being destroyed.
SocketTable& Sockets() {
    static SocketTable* table = new SocketTable;
    return *table;
}

std::atomic<std::uint32_t> sNextGeneration{1};

std::uint32_t NewGeneration() {
    std::uint32_t generation;
    do {
        generation = sNextGeneration.fetch_add(1, std::memory_order_relaxed);
    } while (generation == 0);
    return generation;
}

bool ValidSocket(SOCKET s) { return s != INVALID_SOCKET && s <= static_cast<SOCKET>(INT32_MAX); }

// The bound (non-listener) state of a socket, locked; null, with the error
// set, when the socket is not bound.
std::unique_lock<std::mutex> LockBound(SOCKET s, SocketState** state, DWORD error) {
    *state = ValidSocket(s) ? Sockets().Find(static_cast<int>(s)) : nullptr;
    if (*state == nullptr) {
        SetLastError(error);
        return {};
    }
    std::unique_lock<std::mutex> lock((*state)->mMutex);
    if (!(*state)->mBound || (*state)->mListener) {
        SetLastError(error);
        *state = nullptr;
        return {};
    }
    return lock;
}

// Asks epoll for readability and writability as wanted. Caller holds the
// state's lock. Adding an interest reports a socket that is ready now at
// once.
void Arm(SocketState& state, bool read, bool write) {
    const std::uint32_t wanted = kUnarmed | (read ? kReadInterest : 0u) | (write ? kWriteInterest : 0u);
    if (state.mArmed == wanted) {
        return;
    }
    epoll_event event{};
    event.events = wanted;
    event.data.u64 = state.EventData();
    if (Sys().EpollCtl(state.mShard->mEpollFd, EPOLL_CTL_MOD, state.mFd, &event) == 0) {
        state.mArmed = wanted;
    }
}

// A large receive that must be filled (MSG_WAITALL) is woken when the
// socket holds a good part of what it still needs, not at every segment
// that comes: its shard would otherwise wake and read a piece many times
// for one payload. A quarter MiB at a time still lets the copying overlap
// the sending. Payloads of the usual quantum are not worth the two calls
// (and waiting for the whole of one costs more than it saves). The kernel
// still reports an end, an error and a full receive window at once.
constexpr std::size_t kLeastLowWater = 128 * 1024;
constexpr std::size_t kMostLowWater = 256 * 1024;

// Sets the socket's low-water mark for its first waiting receive. Caller
// holds the state's lock.
void FollowLowWater(SocketState& state) {
    std::size_t wanted = 1;
    if (const SocketOperation* op = state.mReceives.Front(); op != nullptr && op->mWaitAll) {
        const std::size_t left = op->mTotal - op->mDone;
        wanted = left < kLeastLowWater ? 1 : std::min(left, kMostLowWater);
    }
    if (wanted == state.mLowWater) {
        return;
    }
    const int value = static_cast<int>(wanted);
    if (setsockopt(state.mFd, SOL_SOCKET, SO_RCVLOWAT, &value, sizeof value) == 0) {
        state.mLowWater = wanted;
    }
}

bool ReadArmed(const SocketState& state) { return (state.mArmed & EPOLLIN) != 0; }
bool WriteArmed(const SocketState& state) { return (state.mArmed & EPOLLOUT) != 0; }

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

CompletionPacket Complete(const SocketState& state, SocketOperation* op, DWORD error, std::size_t bytes) {
    CompletionPacket packet;
    packet.mError = error;
    packet.mBytes = static_cast<DWORD>(bytes);
    packet.mKey = state.mKey;
    packet.mOverlapped = op->mOverlapped;
    op->mOverlapped->Internal = error;
    op->mOverlapped->InternalHigh = bytes;
    delete op;
    return packet;
}

// The error an operation finished with, ERROR_SUCCESS when it did not fail.
DWORD OperationError(const SocketOperation& op) {
    if (op.mFileEnded) {
        return ERROR_HANDLE_EOF;
    }
    return op.mErrno != 0 ? SocketCompletionError(op.mErrno) : ERROR_SUCCESS;
}

CompletionPacket CompleteReceiveOrSend(const SocketState& state, SocketOperation* op) {
    return Complete(state, op, OperationError(*op), op->mDone);
}

bool WouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

// One non-blocking call, retried while interrupted.
template <typename Call>
ssize_t Retrying(Call call) {
    ssize_t r;
    do {
        r = call();
    } while (r < 0 && errno == EINTR);
    return r;
}

// One read into the receive's buffers. *left is what the socket holds
// after it when the socket says (TCP_INQ), else -1.
ssize_t ReadOnce(SocketState& state, SocketOperation* op, int* left) {
    msghdr message{};
    message.msg_iov = op->mIov;
    message.msg_iovlen = static_cast<std::size_t>(op->mIovCount);
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (state.mReportsQueue) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
    }
    *left = -1;
    const ssize_t r = Retrying([&] { return Sys().RecvMsg(state.mFd, &message, MSG_DONTWAIT); });
    if (r > 0 && state.mReportsQueue) {
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level == IPPROTO_TCP && c->cmsg_type == TCP_CM_INQ && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
                std::memcpy(left, CMSG_DATA(c), sizeof(int));
            }
        }
    }
    return r;
}

// Moves what the socket has into a receive. True when the receive is
// finished (op->mErrno tells whether it failed); false when it must wait.
// Notes whether the socket was drained. Caller holds the state's lock.
bool ReceiveStep(SocketState& state, SocketOperation* op) {
    if (op->mTotal == 0) {
        // A receive into no bytes only reports that there is data (or an end).
        char probe;
        const ssize_t r = Retrying([&] { return Sys().Recv(state.mFd, &probe, 1, MSG_DONTWAIT | MSG_PEEK); });
        if (r < 0 && WouldBlock(errno)) {
            state.mDrained = true;
            return false;
        }
        op->mErrno = r < 0 ? errno : 0;
        return true;
    }
    for (;;) {
        const std::size_t asked = op->mTotal - op->mDone;
        int left = -1;
        const ssize_t r = ReadOnce(state, op, &left);
        if (r < 0) {
            if (!WouldBlock(errno)) {
                op->mErrno = errno;
                return true;
            }
            state.mDrained = true;
            return op->mDone > 0 && !op->mWaitAll;
        }
        if (r == 0) {
            return true;  // the peer has closed: what came is all there is
        }
        op->Advance(static_cast<std::size_t>(r));
        // Known, or taken from a read shorter than asked.
        state.mDrained = left >= 0 ? left == 0 : static_cast<std::size_t>(r) < asked;
        if (op->Full() || !op->mWaitAll) {
            return true;
        }
        if (left == 0) {
            return false;  // the rest comes with the next edge
        }
    }
}

// The most one sendfile call is asked to move.
constexpr std::size_t kSendFileChunk = 0x7FFFF000;

// Sends what the socket takes of a transmit's file part. True when the
// step made progress or finished the operation (failed: op->mErrno or
// op->mFileEnded); false when the socket is full.
bool SendFileStep(SocketState& state, SocketOperation* op) {
    const std::size_t asked = op->mFileLeft < kSendFileChunk ? op->mFileLeft : kSendFileChunk;
    const ssize_t r = Retrying([&] { return Sys().SendFile(state.mFd, op->mFile->Get(), &op->mFileOffset, asked); });
    if (r < 0) {
        if (WouldBlock(errno)) {
            return false;
        }
        op->mErrno = errno;
        return true;
    }
    if (r == 0) {
        op->mFileEnded = true;  // the file is shorter than it was when the send began
        return true;
    }
    op->mDone += static_cast<std::size_t>(r);
    op->mFileLeft -= static_cast<std::size_t>(r);
    return true;
}

// Sends what the socket takes. True when the send is finished (every byte
// sent, or failed); false when it must wait for room.
bool SendStep(SocketState& state, SocketOperation* op) {
    while (!op->Full()) {
        if (op->mIovCount == 0) {
            if (!SendFileStep(state, op)) {
                return false;
            }
            if (op->mErrno != 0 || op->mFileEnded) {
                return true;
            }
            continue;
        }
        msghdr message{};
        message.msg_iov = op->mIov;
        message.msg_iovlen = static_cast<std::size_t>(op->mIovCount);
        // Buffers followed by file data are held back to leave with it.
        const int more = op->mFileLeft > 0 ? MSG_MORE : 0;
        const ssize_t r =
            Retrying([&] { return Sys().SendMsg(state.mFd, &message, MSG_DONTWAIT | MSG_NOSIGNAL | more); });
        if (r < 0) {
            if (WouldBlock(errno)) {
                return false;
            }
            op->mErrno = errno;
            return true;
        }
        op->Advance(static_cast<std::size_t>(r));
    }
    return true;
}

// Finishes the pending receives the socket can satisfy now. Caller holds
// the state's lock.
void DrainReceives(SocketState& state, std::vector<CompletionPacket>* out) {
    while (SocketOperation* op = state.mReceives.Front()) {
        if (!ReceiveStep(state, op)) {
            break;
        }
        state.mReceives.PopFront();
        NoteReceiveCompleted(state, state.mShard->Round());
        out->push_back(CompleteReceiveOrSend(state, op));
        if (state.mDrained) {
            break;
        }
    }
    FollowLowWater(state);
}

void DrainSends(SocketState& state, std::vector<CompletionPacket>* out) {
    while (SocketOperation* op = state.mSends.Front()) {
        if (!SendStep(state, op)) {
            return;
        }
        state.mSends.PopFront();
        out->push_back(CompleteReceiveOrSend(state, op));
    }
}

// Accepts what the listener has and hands each connection to a shard in
// turn. Caller holds the listener's lock.
void AcceptConnections(Shard& shard, SocketState& listener, std::vector<CompletionPacket>* out) {
    CompletionQueue::Core& queue = *listener.mQueue;
    for (int i = 0; i < kAcceptBatch; ++i) {
        const int fd = Sys().Accept4(listener.mFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            return;  // drained (or out of descriptors: the next event tries again)
        }
        CompletionPacket packet;
        packet.mKey = listener.mKey;
        packet.mOverlapped = listener.mAcceptContext;
        packet.mAccepted = static_cast<SOCKET>(fd);
        Shard& target = *queue.mShards[queue.mNextShard.fetch_add(1, std::memory_order_relaxed) %
                                       queue.mShards.size()];
        if (&target == &shard) {
            out->push_back(packet);
        } else {
            target.Push(packet);
        }
    }
}

// Copies WSABUFs into an operation; kMsgWaitAll asks for full buffers.
std::unique_ptr<SocketOperation> MakeOperation(OVERLAPPED* overlapped, const WSABUF* buffers, DWORD count,
                                               bool waitAll) {
    return std::make_unique<SocketOperation>(overlapped, buffers, count, waitAll);
}

// Aborts every pending operation matching `overlapped` (all when null).
// Caller holds the state's lock.
void AbortMatching(SocketState& state, OVERLAPPED* overlapped, std::vector<CompletionPacket>* out) {
    std::vector<SocketOperation*> ops;
    state.mReceives.RemoveMatching(overlapped, &ops);
    state.mSends.RemoveMatching(overlapped, &ops);
    for (SocketOperation* op : ops) {
        out->push_back(Complete(state, op, ERROR_OPERATION_ABORTED, op->mDone));
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// The shard's side

void ProcessSocketEvent(Shard& shard, std::uint64_t data, std::uint32_t events, std::vector<CompletionPacket>* out) {
    const int fd = static_cast<int>(static_cast<std::uint32_t>(data));
    const std::uint32_t generation = static_cast<std::uint32_t>(data >> 32);
    SocketState* state = Sockets().Find(fd);
    if (state == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(state->mMutex);
    if (!state->mBound || state->mGeneration != generation) {
        return;  // closed since the event was reported
    }
    if (state->mListener) {
        AcceptConnections(shard, *state, out);
        return;
    }
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP)) {
        state->mDrained = false;
        if (!state->mReceives.Empty()) {
            DrainReceives(*state, out);
        } else if (events & (EPOLLIN | EPOLLRDHUP)) {
            Arm(*state, false, WriteArmed(*state));  // data nobody waits for: stop asking
        }
    }
    if (events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) {
        if (!state->mSends.Empty()) {
            DrainSends(*state, out);
        } else if (events & EPOLLOUT) {
            Arm(*state, ReadArmed(*state), false);  // room nobody waits for
        }
    }
}

void RetryDeferredReceives(Shard& /*shard*/, const std::vector<std::uint64_t>& deferred,
                           std::vector<CompletionPacket>* out) {
    for (const std::uint64_t data : deferred) {
        SocketState* state = Sockets().Find(static_cast<int>(static_cast<std::uint32_t>(data)));
        if (state == nullptr) {
            continue;
        }
        std::lock_guard<std::mutex> lock(state->mMutex);
        if (!state->mBound || state->EventData() != data || !state->mDeferred) {
            continue;
        }
        state->mDeferred = false;
        DrainReceives(*state, out);
    }
}

void DropAcceptedSocket(const CompletionPacket& packet) {
    if (packet.mAccepted != INVALID_SOCKET) {
        Sys().Close(static_cast<int>(packet.mAccepted));
    }
}

// ---------------------------------------------------------------------------
// Binding

namespace {

bool MakeNonBlocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// The state of a socket about to be bound, locked and its descriptor made
// non-blocking; null, with the error set, when it cannot be bound.
std::unique_lock<std::mutex> LockUnbound(SOCKET s, SocketState** state) {
    *state = ValidSocket(s) ? Sockets().FindOrMake(static_cast<int>(s)) : nullptr;
    if (*state == nullptr) {
        SetLastError(WSAENOTSOCK);
        return {};
    }
    std::unique_lock<std::mutex> lock((*state)->mMutex);
    if ((*state)->mBound) {
        SetLastError(ERROR_INVALID_PARAMETER);
        *state = nullptr;
        return {};
    }
    if (!MakeNonBlocking((*state)->mFd)) {
        SetLastError(WinSocketErrorFromErrno(errno));
        *state = nullptr;
        return {};
    }
    return lock;
}

void ResetState(SocketState& state) {
    state.mBound = false;
    state.mListener = false;
    state.mQueue.reset();
    state.mShard = nullptr;
    state.mKey = 0;
    state.mAcceptContext = nullptr;
    state.mSkipOnSuccess = false;
    state.mReportsQueue = false;
    state.mArmed = kUnarmed;
    state.mDrained = false;
    state.mDeferred = false;
    state.mLowWater = 1;
    state.mReceiveRound = kNoRound;
    state.mRoundReceives = 0;
}

}  // namespace

bool CompletionQueue::AssociateSocket(SOCKET s, ULONG_PTR key) {
    SocketState* state;
    const auto lock = LockUnbound(s, &state);
    if (state == nullptr) {
        return false;
    }
    Shard& shard = mCore->PlaceNew();
    ResetState(*state);
    const int one = 1;
    state->mReportsQueue = setsockopt(state->mFd, IPPROTO_TCP, TCP_INQ, &one, sizeof one) == 0;
    state->mGeneration = NewGeneration();
    epoll_event event{};
    event.events = kUnarmed;
    event.data.u64 = state->EventData();
    if (Sys().EpollCtl(shard.mEpollFd, EPOLL_CTL_ADD, state->mFd, &event) != 0) {
        SetLastError(WinSocketErrorFromErrno(errno));
        return false;
    }
    state->mBound = true;
    state->mQueue = mCore;
    state->mShard = &shard;
    state->mKey = key;
    return true;
}

bool CompletionQueue::AssociateListener(SOCKET listener, ULONG_PTR key, OVERLAPPED* context) {
    SocketState* state;
    const auto lock = LockUnbound(listener, &state);
    if (state == nullptr) {
        return false;
    }
    ResetState(*state);
    state->mGeneration = NewGeneration();
    epoll_event event{};
    event.events = EPOLLIN | EPOLLEXCLUSIVE;
    event.data.u64 = state->EventData();
    for (std::size_t i = 0; i < mCore->mShards.size(); ++i) {
        if (Sys().EpollCtl(mCore->mShards[i]->mEpollFd, EPOLL_CTL_ADD, state->mFd, &event) != 0) {
            const int e = errno;
            for (std::size_t j = 0; j < i; ++j) {
                Sys().EpollCtl(mCore->mShards[j]->mEpollFd, EPOLL_CTL_DEL, state->mFd, nullptr);
            }
            SetLastError(WinSocketErrorFromErrno(e));
            return false;
        }
    }
    state->mBound = true;
    state->mListener = true;
    state->mQueue = mCore;
    state->mKey = key;
    state->mAcceptContext = context;
    return true;
}

bool CompletionQueue::GetSocketShard(SOCKET s, DWORD* shard) {
    SocketState* state;
    const auto lock = LockBound(s, &state, ERROR_INVALID_HANDLE);
    if (state == nullptr) {
        return false;
    }
    *shard = state->mShard->mIndex;
    return true;
}

bool SetFileCompletionNotificationModes(SOCKET s, BYTE flags) {
    SocketState* state;
    const auto lock = LockBound(s, &state, ERROR_INVALID_HANDLE);
    if (state == nullptr) {
        return false;
    }
    state->mSkipOnSuccess = (flags & FILE_SKIP_COMPLETION_PORT_ON_SUCCESS) != 0;
    return true;
}

// ---------------------------------------------------------------------------
// Overlapped socket operations

int WSARecv(SOCKET s, const WSABUF* buffers, DWORD bufferCount, DWORD* bytesReceived, DWORD* flags,
            OVERLAPPED* overlapped) {
    const bool waitAll = flags != nullptr && (*flags & kMsgWaitAll) != 0;
    if (flags != nullptr) {
        *flags = 0;
    }
    SocketState* state;
    const auto lock = LockBound(s, &state, WSAENOTSOCK);
    if (state == nullptr) {
        return SOCKET_ERROR;
    }
    if (overlapped == nullptr || (bufferCount > 0 && buffers == nullptr)) {
        SetLastError(WSAEINVAL);
        return SOCKET_ERROR;
    }
    std::unique_ptr<SocketOperation> op = MakeOperation(overlapped, buffers, bufferCount, waitAll);
    if (state->mReceives.Empty() && !state->mDrained) {
        Shard& shard = *state->mShard;
        // From the socket's own shard, a socket that has had its receives
        // of this round waits for the round's other sockets.
        const bool waitsForOthers = state->mQueue->CallerShard() == &shard && HadRoundsReceives(*state, shard.Round());
        if (!waitsForOthers) {
            if (ReceiveStep(*state, op.get())) {
                if (op->mErrno != 0) {
                    SetLastError(WinSocketErrorFromErrno(op->mErrno));
                    return SOCKET_ERROR;
                }
                NoteReceiveCompleted(*state, shard.Round());
                const std::size_t done = op->mDone;
                const CompletionPacket packet = CompleteReceiveOrSend(*state, op.release());
                if (!state->mSkipOnSuccess) {
                    shard.Push(packet);
                }
                if (bytesReceived != nullptr) {
                    *bytesReceived = static_cast<DWORD>(done);
                }
                return 0;
            }
        } else if (!state->mDeferred) {
            state->mDeferred = true;
            shard.DeferReceive(state->EventData());
        }
    }
    state->mReceives.PushBack(op.release());
    FollowLowWater(*state);
    Arm(*state, true, WriteArmed(*state));
    SetLastError(WSA_IO_PENDING);
    return SOCKET_ERROR;
}

namespace {

// Starts a send on a locked, bound socket: at once when nothing waits
// before it and the socket takes it all, else queued for the shard. 0 when
// it finished at once, else SOCKET_ERROR with WSA_IO_PENDING or the error.
int StartSend(SocketState& state, std::unique_ptr<SocketOperation> op, DWORD* bytesSent) {
    if (state.mSends.Empty() && SendStep(state, op.get())) {
        if (op->mFileEnded) {
            SetLastError(ERROR_HANDLE_EOF);
            return SOCKET_ERROR;
        }
        if (op->mErrno != 0) {
            SetLastError(WinSocketErrorFromErrno(op->mErrno));
            return SOCKET_ERROR;
        }
        const std::size_t total = op->mTotal;
        const CompletionPacket packet = CompleteReceiveOrSend(state, op.release());
        if (!state.mSkipOnSuccess) {
            state.mShard->Push(packet);
        }
        if (bytesSent != nullptr) {
            *bytesSent = static_cast<DWORD>(total);
        }
        return 0;
    }
    state.mSends.PushBack(op.release());
    Arm(state, ReadArmed(state), true);
    SetLastError(WSA_IO_PENDING);
    return SOCKET_ERROR;
}

}  // namespace

int WSASend(SOCKET s, const WSABUF* buffers, DWORD bufferCount, DWORD* bytesSent, DWORD /*flags*/,
            OVERLAPPED* overlapped) {
    SocketState* state;
    const auto lock = LockBound(s, &state, WSAENOTSOCK);
    if (state == nullptr) {
        return SOCKET_ERROR;
    }
    if (overlapped == nullptr || (bufferCount > 0 && buffers == nullptr)) {
        SetLastError(WSAEINVAL);
        return SOCKET_ERROR;
    }
    return StartSend(*state, MakeOperation(overlapped, buffers, bufferCount, false), bytesSent);
}

BOOL TransmitFile(SOCKET s, HANDLE file, DWORD bytesToWrite, DWORD bytesPerSend, OVERLAPPED* overlapped,
                  const TRANSMIT_FILE_BUFFERS* buffers, DWORD flags) {
    if (overlapped == nullptr || bytesPerSend != 0 || flags != 0 ||
        (buffers != nullptr && (buffers->TailLength != 0 || (buffers->HeadLength != 0 && buffers->Head == nullptr)))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The file first: a refused range sends nothing.
    const std::uint64_t offset = OverlappedOffset(*overlapped);
    ntlayer::FdRef data;
    const NTSTATUS status = ntlayer::FileDataForSending(file, offset, bytesToWrite, &data);
    if (!NT_SUCCESS(status)) {
        SetLastErrorFromNtStatus(status);
        return FALSE;
    }
    SocketState* state;
    const auto lock = LockBound(s, &state, WSAENOTSOCK);
    if (state == nullptr) {
        return FALSE;
    }
    WSABUF head{};
    DWORD headCount = 0;
    if (buffers != nullptr && buffers->HeadLength != 0) {
        head = WSABUF{buffers->HeadLength, static_cast<char*>(buffers->Head)};
        headCount = 1;
    }
    std::unique_ptr<SocketOperation> op = MakeOperation(overlapped, &head, headCount, false);
    op->AddFile(std::move(data), offset, bytesToWrite);
    return StartSend(*state, std::move(op), nullptr) == 0 ? TRUE : FALSE;
}

bool CancelIoEx(SOCKET s, OVERLAPPED* overlapped) {
    SocketState* state;
    auto lock = LockBound(s, &state, ERROR_INVALID_HANDLE);
    if (state == nullptr) {
        return false;
    }
    std::vector<CompletionPacket> aborted;
    AbortMatching(*state, overlapped, &aborted);
    FollowLowWater(*state);
    if (aborted.empty()) {
        SetLastError(ERROR_NOT_FOUND);
        return false;
    }
    state->mShard->Push(aborted.data(), aborted.size());
    return true;
}

bool CloseBoundSocket(int fd) {
    SocketState* state = Sockets().Find(fd);
    if (state == nullptr) {
        return false;
    }
    std::vector<CompletionPacket> aborted;
    std::shared_ptr<CompletionQueue::Core> queue;
    Shard* shard;
    {
        std::lock_guard<std::mutex> lock(state->mMutex);
        if (!state->mBound) {
            return false;
        }
        queue = state->mQueue;  // keeps the shard alive until the packets are queued
        shard = state->mShard;
        if (state->mListener) {
            for (const auto& each : queue->mShards) {
                Sys().EpollCtl(each->mEpollFd, EPOLL_CTL_DEL, fd, nullptr);
            }
        } else {
            AbortMatching(*state, nullptr, &aborted);
            Sys().EpollCtl(shard->mEpollFd, EPOLL_CTL_DEL, fd, nullptr);
        }
        Sys().Close(fd);
        ResetState(*state);
    }
    if (!aborted.empty()) {
        shard->Push(aborted.data(), aborted.size());
    }
    return true;
}

bool BeginDirectReceive(SOCKET s, int* fd, std::uint32_t* generation) {
    SocketState* state;
    const auto lock = LockBound(s, &state, WSAENOTSOCK);
    if (state == nullptr) {
        return false;
    }
    if (!state->mReceives.Empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    *fd = fcntl(state->mFd, F_DUPFD_CLOEXEC, 0);
    if (*fd < 0) {
        SetLastError(WinSocketErrorFromErrno(errno));
        return false;
    }
    *generation = state->mGeneration;
    return true;
}

bool SocketStillBound(SOCKET s, std::uint32_t generation) {
    SocketState* state;
    const auto lock = LockBound(s, &state, WSAENOTSOCK);
    return state != nullptr && state->mGeneration == generation;
}

void EndDirectReceive(SOCKET s, std::uint32_t generation, bool lowWaterMoved) {
    SocketState* state;
    const auto lock = LockBound(s, &state, WSAENOTSOCK);
    if (state == nullptr || state->mGeneration != generation) {
        return;
    }
    state->mDrained = false;
    if (lowWaterMoved) {
        const int value = static_cast<int>(state->mLowWater);
        setsockopt(state->mFd, SOL_SOCKET, SO_RCVLOWAT, &value, sizeof value);
    }
}

bool WaitDescriptorReady(int fd, short events) {
    pollfd entry{fd, events, 0};
    for (;;) {
        const int r = Sys().Poll(&entry, 1, -1);
        if (r >= 0) {
            return true;
        }
        if (errno != EINTR) {
            return false;
        }
    }
}
