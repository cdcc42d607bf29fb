// Completion queues as shards: each shard an epoll set, a doorbell and a
// packet list, served by the threads that call Get on it.
//
// A thread in Get takes a queued packet when there is one. Otherwise, when
// no other thread of the shard is waiting for readiness, it becomes the
// runner: it waits in epoll_wait for up to 64 events, performs the I/O
// they allow (overlapped_socket.cpp), tries the sockets deferred for
// fairness, queues the packets that result and takes the first. Other
// threads wait for packets on a condition variable (followers). A post
// wakes a follower when there is one; it rings the doorbell (an eventfd in
// the epoll set) only when the runner sleeps in epoll_wait and no follower
// will take the packet, and only once until the runner has read it. A shard
// served by one thread (the thread pool's) therefore rings nothing for the
// packets its own thread queues.
#include "platform/linux/io_internal.h"

#include "platform/last_error.h"
#include "platform/linux/sys_calls.h"
#include "platform/thread.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace {

constexpr int kMaxEvents = 64;

std::atomic<std::uint64_t> sNextQueueId{1};

// The shard the calling thread serves, and the id of its queue (compared
// before the shard is used, so a stale entry of a destroyed queue is never
// followed).
thread_local Shard* tShard = nullptr;
thread_local std::uint64_t tShardQueueId = 0;

int RemainingMs(std::chrono::steady_clock::time_point deadline) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
        return 0;
    }
    // Round up, so that a wait never ends just before its deadline.
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

void DropPackets(std::deque<CompletionPacket>& packets) {
    for (const CompletionPacket& packet : packets) {
        DropAcceptedSocket(packet);
    }
    packets.clear();
}

}  // namespace

// ---------------------------------------------------------------------------
// The queue's core

CompletionQueue::Core::~Core() = default;

Shard& CompletionQueue::Core::PlaceNew() {
    if (Shard* own = CallerShard()) {
        return *own;
    }
    const std::uint32_t next = mNextShard.fetch_add(1, std::memory_order_relaxed);
    return *mShards[next % mShards.size()];
}

Shard* CompletionQueue::Core::CallerShard() const { return tShardQueueId == mId ? tShard : nullptr; }

bool CompletionQueue::Core::RunBlocking(LPOVERLAPPED_COMPLETION_ROUTINE routine, void* item) {
    BlockingRunner runner;
    {
        std::lock_guard<std::mutex> lock(mRunnerMutex);
        runner = mBlockingRunner;
    }
    if (!runner) {
        routine(ERROR_SUCCESS, 0, static_cast<OVERLAPPED*>(item));
        return true;
    }
    return runner(routine, item);
}

// ---------------------------------------------------------------------------
// Shards

Shard::Shard(CompletionQueue::Core& queue, DWORD index, int epollFd, int doorbellFd)
    : mQueue(queue), mIndex(index), mEpollFd(epollFd), mDoorbellFd(doorbellFd) {}

Shard::~Shard() {
    DropPackets(mPackets);
    close(mEpollFd);
    close(mDoorbellFd);
}

void Shard::Enter() {
    tShard = this;
    tShardQueueId = mQueue.mId;
}

void Shard::RingDoorbell() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = Sys().Write(mDoorbellFd, &one, sizeof one);
}

std::size_t Shard::WakeFollowers(std::size_t count) {
    const std::size_t available = static_cast<std::size_t>(mFollowers - mWakeups);
    const std::size_t woken = count < available ? count : available;
    for (std::size_t i = 0; i < woken; ++i) {
        ++mWakeups;
        mWake.notify_one();
    }
    return woken;
}

bool Shard::Push(const CompletionPacket* packets, std::size_t count) {
    bool ring = false;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mClosed) {
            for (std::size_t i = 0; i < count; ++i) {
                DropAcceptedSocket(packets[i]);
            }
            return false;
        }
        mPackets.insert(mPackets.end(), packets, packets + count);
        if (count > WakeFollowers(count) && mSleeping && !mRung) {
            mRung = true;
            ring = true;
        }
    }
    if (ring) {
        RingDoorbell();
    }
    return true;
}

void Shard::DeferReceive(std::uint64_t socketData) {
    bool ring = false;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mDeferred.push_back(socketData);
        if (mSleeping && !mRung) {
            mRung = true;
            ring = true;
        }
    }
    if (ring) {
        RingDoorbell();
    }
}

DWORD Shard::Get(CompletionPacket* packet, DWORD timeoutMs) {
    Enter();
    const bool forever = timeoutMs == INFINITE;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(forever ? 0 : timeoutMs);
    thread_local std::vector<CompletionPacket> tReady;
    thread_local std::vector<std::uint64_t> tDeferred;
    epoll_event events[kMaxEvents];
    bool polled = false;

    std::unique_lock<std::mutex> lock(mMutex);
    for (;;) {
        if (mClosed) {
            return ERROR_ABANDONED_WAIT_0;
        }
        if (!mPackets.empty()) {
            *packet = mPackets.front();
            mPackets.pop_front();
            if (!mPackets.empty()) {
                WakeFollowers(1);
            }
            return ERROR_SUCCESS;
        }
        const int remaining = forever ? -1 : RemainingMs(deadline);
        if (mRunning) {
            // Another thread waits for readiness: wait for packets.
            if (remaining == 0) {
                return WAIT_TIMEOUT;
            }
            ++mFollowers;
            if (forever) {
                mWake.wait(lock);
            } else {
                mWake.wait_for(lock, std::chrono::milliseconds(remaining));
            }
            --mFollowers;
            if (mWakeups > 0) {
                --mWakeups;
            }
            continue;
        }
        if (remaining == 0 && polled && mDeferred.empty()) {
            return WAIT_TIMEOUT;
        }

        // Run the reactor for one round.
        const int wait = mDeferred.empty() ? remaining : 0;
        tDeferred.swap(mDeferred);
        mDeferred.clear();
        mRunning = true;
        mSleeping = wait != 0;
        lock.unlock();

        const int count = Sys().EpollWait(mEpollFd, events, kMaxEvents, wait);
        const int waitError = errno;
        mRound.fetch_add(1, std::memory_order_relaxed);
        tReady.clear();
        bool doorbell = false;
        for (int i = 0; i < count; ++i) {
            if (events[i].data.u64 == kDoorbellData) {
                std::uint64_t tokens;
                [[maybe_unused]] const ssize_t read = Sys().Read(mDoorbellFd, &tokens, sizeof tokens);
                doorbell = true;
            } else {
                ProcessSocketEvent(*this, events[i].data.u64, events[i].events, &tReady);
            }
        }
        if (!tDeferred.empty()) {
            RetryDeferredReceives(*this, tDeferred, &tReady);
            tDeferred.clear();
        }
        polled = true;

        lock.lock();
        mRunning = false;
        mSleeping = false;
        if (doorbell) {
            mRung = false;
        }
        if (mClosed) {
            lock.unlock();
            for (const CompletionPacket& ready : tReady) {
                DropAcceptedSocket(ready);
            }
            tReady.clear();
            return ERROR_ABANDONED_WAIT_0;
        }
        mPackets.insert(mPackets.end(), tReady.begin(), tReady.end());
        tReady.clear();
        // A follower takes a packet or runs the next round.
        WakeFollowers(mPackets.size() > 1 ? mPackets.size() - 1 : 1);
        if (count < 0 && waitError != EINTR && mPackets.empty()) {
            lock.unlock();
            SetLastErrorFromErrno(waitError);
            return WinErrorFromErrno(waitError);
        }
    }
}

DWORD Shard::IdleThreads() {
    std::lock_guard<std::mutex> lock(mMutex);
    return static_cast<DWORD>(mFollowers + (mSleeping ? 1 : 0));
}

void Shard::Close() {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mClosed) {
            return;
        }
        mClosed = true;
        DropPackets(mPackets);
        mWake.notify_all();
    }
    RingDoorbell();
}

// ---------------------------------------------------------------------------
// The queue

std::unique_ptr<CompletionQueue> CompletionQueue::Create(DWORD shards) {
    const DWORD count = shards != 0 ? shards : (GetProcessorCount() != 0 ? GetProcessorCount() : 1);
    auto core = std::make_shared<Core>(sNextQueueId.fetch_add(1));
    for (DWORD i = 0; i < count; ++i) {
        const int epollFd = epoll_create1(EPOLL_CLOEXEC);
        const int doorbellFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (epollFd < 0 || doorbellFd < 0) {
            SetLastErrorFromErrno(errno);
            for (int fd : {epollFd, doorbellFd}) {
                if (fd >= 0) {
                    close(fd);
                }
            }
            return nullptr;
        }
        // Level-triggered: a token left after one wake-up wakes the next wait.
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = kDoorbellData;
        if (epoll_ctl(epollFd, EPOLL_CTL_ADD, doorbellFd, &event) != 0) {
            SetLastErrorFromErrno(errno);
            close(epollFd);
            close(doorbellFd);
            return nullptr;
        }
        core->mShards.push_back(std::make_unique<Shard>(*core, i, epollFd, doorbellFd));
    }
    return std::unique_ptr<CompletionQueue>(new CompletionQueue(std::move(core)));
}

CompletionQueue::CompletionQueue(std::shared_ptr<Core> core) : mCore(std::move(core)) {}

CompletionQueue::~CompletionQueue() { Close(); }

DWORD CompletionQueue::ShardCount() const { return static_cast<DWORD>(mCore->mShards.size()); }

bool CompletionQueue::Post(DWORD bytes, ULONG_PTR key, OVERLAPPED* overlapped) {
    Shard* shard = mCore->CallerShard();
    return PostToShard(shard != nullptr ? shard->mIndex : 0, bytes, key, overlapped);
}

bool CompletionQueue::PostToShard(DWORD shard, DWORD bytes, ULONG_PTR key, OVERLAPPED* overlapped) {
    if (shard >= mCore->mShards.size()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    CompletionPacket packet;
    packet.mBytes = bytes;
    packet.mKey = key;
    packet.mOverlapped = overlapped;
    if (!mCore->mShards[shard]->Push(packet)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    return true;
}

DWORD CompletionQueue::Get(CompletionPacket* packet, DWORD timeoutMs) {
    Shard* shard = mCore->CallerShard();
    return (shard != nullptr ? *shard : *mCore->mShards[0]).Get(packet, timeoutMs);
}

DWORD CompletionQueue::GetFromShard(DWORD shard, CompletionPacket* packet, DWORD timeoutMs) {
    if (shard >= mCore->mShards.size()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return ERROR_INVALID_PARAMETER;
    }
    return mCore->mShards[shard]->Get(packet, timeoutMs);
}

void CompletionQueue::Close() {
    for (const auto& shard : mCore->mShards) {
        shard->Close();
    }
}

DWORD CompletionQueue::IdleThreads() {
    DWORD idle = 0;
    for (const auto& shard : mCore->mShards) {
        idle += shard->IdleThreads();
    }
    return idle;
}

void CompletionQueue::SetBlockingRunner(std::function<bool(LPOVERLAPPED_COMPLETION_ROUTINE, void*)> runner) {
    std::lock_guard<std::mutex> lock(mCore->mRunnerMutex);
    mCore->mBlockingRunner = std::move(runner);
}

bool CompletionQueue::GetCallerShard(DWORD* shard) const {
    Shard* own = mCore->CallerShard();
    if (own == nullptr) {
        return false;
    }
    *shard = own->mIndex;
    return true;
}

bool CompletionQueue::AssociateFile(AsyncFile& file, ULONG_PTR key) {
    if (!file.GetCore().Bind(mCore, key)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    return true;
}
