// What the completion queue's shards, the overlapped sockets and the async
// files share inside the Linux platform layer. Not for use outside
// platform/linux.
//
// A queue is a set of shards. A shard is an epoll set, a doorbell (an
// eventfd in that set) and a packet list; the thread inside Get that waits
// in epoll_wait is its runner (at most one at a time), other threads in Get
// on the shard are followers waiting for packets. Sockets and files belong
// to one shard for life.
//
// Lock order: a socket's state lock, then a shard's lock. Nothing is taken
// while a shard's lock is held.
#pragma once

#include "platform/async_file.h"
#include "platform/completion_queue.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class Shard;

// Runs blocking work for a queue (the thread pool's blocking workers):
// routine(0, 0, item) later on another thread. False when it cannot be
// queued.
using BlockingRunner = std::function<bool(LPOVERLAPPED_COMPLETION_ROUTINE routine, void* item)>;

struct CompletionQueue::Core {
    explicit Core(std::uint64_t id) : mId(id) {}
    ~Core();

    // The shard a handle bound by the calling thread belongs to: the
    // caller's own shard when it serves one of this queue, else the next in
    // turn.
    Shard& PlaceNew();
    // The shard the calling thread serves (inside Get, or running what Get
    // returned), when it is one of this queue's; else null.
    Shard* CallerShard() const;
    // Whether the runner of some shard sleeps in epoll_wait, which says its
    // processor has time to spare.
    bool SomeShardWaitsForEvents() const;
    // Hands work that may block to a helper of the caller's shard (see
    // Shard::HandToHelper), else to the blocking runner; runs it here when
    // the queue has none. False when the runner refuses it.
    bool RunBlocking(LPOVERLAPPED_COMPLETION_ROUTINE routine, void* item);
    // The same without the helpers.
    bool RunOnBlockingRunner(LPOVERLAPPED_COMPLETION_ROUTINE routine, void* item);
    // As RunOnBlockingRunner, running the work here if the runner refuses it:
    // for work already promised to run.
    void RunBlockingLateRatherThanLost(LPOVERLAPPED_COMPLETION_ROUTINE routine, void* item);

    const std::uint64_t mId;
    std::vector<std::unique_ptr<Shard>> mShards;  // fixed after Create
    std::atomic<std::uint32_t> mNextShard{0};
    std::mutex mRunnerMutex;
    BlockingRunner mBlockingRunner;  // guarded by mRunnerMutex
    std::atomic<std::int64_t> mHelperPatienceNs{std::int64_t{kDefaultHelperPatienceMs} * 1000000};
};

class Shard {
public:
    // `processor` is the processor the shard is tied to, -1 for none.
    Shard(CompletionQueue::Core& queue, DWORD index, int processor, int epollFd, int doorbellFd);
    ~Shard();
    Shard(const Shard&) = delete;
    Shard& operator=(const Shard&) = delete;

    // Queues packets. Wakes a follower for each while there are followers,
    // and rings the doorbell only when packets are left over and the runner
    // sleeps in epoll_wait. False once the shard is closed (sockets of
    // accepted-connection packets are then closed).
    bool Push(const CompletionPacket* packets, std::size_t count);
    bool Push(const CompletionPacket& packet) { return Push(&packet, 1); }
    DWORD Get(CompletionPacket* packet, DWORD timeoutMs);
    void Close();
    // Threads in Get with nothing to take.
    DWORD IdleThreads();

    // Fairness: a socket that has had its receives of the current round
    // (overlapped_socket.cpp) and may have more data is tried again after
    // the round's other sockets, once the next epoll_wait has returned.
    void DeferReceive(std::uint64_t socketData);
    std::uint64_t Round() const { return mRound.load(std::memory_order_relaxed); }
    // The shard's runner sleeps in epoll_wait (read without the lock).
    bool WaitsForEvents() const { return mWaitsForEvents.load(std::memory_order_relaxed); }
    // Marks the calling thread as serving this shard (see Core::CallerShard).
    void Enter();

    // The shard's helpers (CompletionQueue::GetHelperWork): HandToHelper
    // gives the work to one that waits for some, else returns false.
    bool HandToHelper(LPOVERLAPPED_COMPLETION_ROUTINE routine, void* item);
    DWORD TakeHelperWork(DWORD helper, CompletionPacket* packet);
    // Queues the packet that the work `item` posts as its last act. From a
    // helper of this shard running that very work, the packet goes when
    // the helper comes back for more: the shard it wakes then finds the
    // helper waiting and hands it the next piece without putting it to
    // sleep and waking it again. From any other thread, as Push.
    bool PushLast(const CompletionPacket& packet, const void* item);

    CompletionQueue::Core& mQueue;
    const DWORD mIndex;
    const int mProcessor;
    const int mEpollFd;
    const int mDoorbellFd;

private:
    void RingDoorbell();
    // Wakes up to `count` followers not yet woken; returns how many. Caller
    // holds mMutex.
    std::size_t WakeFollowers(std::size_t count);

    std::atomic<std::uint64_t> mRound{0};
    std::atomic<bool> mWaitsForEvents{false};  // mSleeping, for readers without the lock

    // A helper's hand-over: its state (kHelper_*), a futex word; the work
    // is written by the shard between claiming a waiting helper and handing
    // the work over, and read by the helper after it sees it handed.
    struct HelperSlot {
        std::atomic<std::uint32_t> mState{0};
        LPOVERLAPPED_COMPLETION_ROUTINE mRoutine = nullptr;
        void* mItem = nullptr;
        // When the helper took the work it runs (steady clock, ns).
        std::atomic<std::int64_t> mStartedNs{0};
    };
    HelperSlot mHelpers[kShardHelpers];
    std::atomic<bool> mHelpersClosed{false};

    // Work that waits for a busy helper (HandToHelper): a short ring, taken
    // in order by the first helper that comes back, or by the shard's
    // runner for the blocking runner once it has waited the patience.
    struct HelperWork {
        LPOVERLAPPED_COMPLETION_ROUTINE mRoutine = nullptr;
        void* mItem = nullptr;
        std::int64_t mQueuedNs = 0;
    };
    bool HelperRunsShortWork(std::int64_t now, std::int64_t patience) const;
    bool QueueBehindHelpers(LPOVERLAPPED_COMPLETION_ROUTINE routine, void* item);
    // The oldest queued piece; with `queuedBefore`, only one queued before then.
    bool TakeQueuedWork(HelperWork* work, std::int64_t queuedBefore = INT64_MAX);
    void HandQueuedWorkToWaitingHelper();
    // Sends work that has waited the patience to the blocking runner.
    void StopWaitingForHelpers();
    std::mutex mBacklogMutex;
    HelperWork mBacklog[kShardHelperBacklog];     // guarded by mBacklogMutex
    std::size_t mBacklogFirst = 0;                // guarded
    std::atomic<std::uint32_t> mBacklogCount{0};  // written under mBacklogMutex

    std::mutex mMutex;
    std::condition_variable mWake;        // followers wait here
    std::deque<CompletionPacket> mPackets;  // guarded by mMutex
    std::vector<std::uint64_t> mDeferred;   // guarded: sockets to try after the round
    int mFollowers = 0;                     // guarded: threads waiting on mWake
    int mWakeups = 0;                       // guarded: notifications not yet taken by a follower
    bool mRunning = false;                  // guarded: a runner is between epoll_wait and its results
    bool mSleeping = false;                 // guarded: the runner waits in epoll_wait
    bool mRung = false;                     // guarded: the doorbell rang and the runner has not seen it
    bool mClosed = false;                   // guarded
};

// Epoll event data: a socket's descriptor and generation; 0 is the doorbell.
constexpr std::uint64_t kDoorbellData = 0;
inline std::uint64_t SocketEventData(int fd, std::uint32_t generation) {
    return (static_cast<std::uint64_t>(generation) << 32) | static_cast<std::uint32_t>(fd);
}

// The runner's handling of one socket event and of the sockets deferred to
// the end of the round (overlapped_socket.cpp): finished operations become
// packets in `out`, which the runner queues on its shard.
void ProcessSocketEvent(Shard& shard, std::uint64_t data, std::uint32_t events, std::vector<CompletionPacket>* out);
void RetryDeferredReceives(Shard& shard, const std::vector<std::uint64_t>& deferred,
                           std::vector<CompletionPacket>* out);
// Closes the socket of an accepted-connection packet that can no longer be
// delivered.
void DropAcceptedSocket(const CompletionPacket& packet);

struct AsyncFile::Core {
    explicit Core(int fd) : mFd(fd) {}
    ~Core();

    // The queue, shard and key the file is bound to (null when unbound).
    std::shared_ptr<CompletionQueue::Core> Queue(Shard** shard, ULONG_PTR* key);
    bool Bind(std::shared_ptr<CompletionQueue::Core> queue, ULONG_PTR key);

    const int mFd;
    std::atomic<bool> mClosed{false};
    // Learnt from the first EOPNOTSUPP: the file system never does
    // RWF_NOWAIT here, so every operation goes straight to the blocking pool.
    std::atomic<bool> mNoWaitRefused{false};

private:
    std::mutex mMutex;
    std::shared_ptr<CompletionQueue::Core> mQueue;  // guarded by mMutex
    Shard* mShard = nullptr;                         // guarded by mMutex
    ULONG_PTR mKey = 0;                              // guarded by mMutex
};

// Closes a socket that is bound to a completion queue (or serves as one of
// its listeners), aborting its pending operations; false when the socket is
// not bound (the caller closes it).
bool CloseBoundSocket(int fd);

// A receive that a thread which may wait makes itself, outside the
// socket's list of operations (socket_into_file.cpp): the socket must be
// bound with no receive pending. BeginDirectReceive gives a duplicate of
// the descriptor (closed by the caller; a close of the socket meanwhile
// leaves it working but changes the generation, which SocketStillBound
// then tells) and the generation; false (the error set) when the socket
// cannot be read that way. EndDirectReceive tells the socket's state that
// its stream was read behind its back: the next receive tries a read
// rather than waiting for an edge, and, when the direct receive moved the
// low-water mark (`lowWaterMoved`), the mark is the socket's own again.
bool BeginDirectReceive(SOCKET s, int* fd, std::uint32_t* generation);
bool SocketStillBound(SOCKET s, std::uint32_t generation);
void EndDirectReceive(SOCKET s, std::uint32_t generation, bool lowWaterMoved);

// Waits until a non-blocking descriptor is ready for `events` (poll flags);
// false on a poll failure (errno set).
bool WaitDescriptorReady(int fd, short events);
