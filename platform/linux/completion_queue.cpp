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
// will take the packet, and only once until the runner has seen it. A shard
// served by one thread (the thread pool's) therefore rings nothing for the
// packets its own thread queues. The doorbell is edge-triggered: every ring
// wakes the runner once, and the eventfd's count is never read back (it
// cannot fill up in the life of a process).
//
// A shard's helpers each wait on a futex word for the blocking work the
// shard hands out; a shard whose helpers are busy finds that out from the
// words alone. It then queues the work for the first helper to come back,
// if one is getting through its pieces quickly, and its runner sends work
// that has waited too long to the blocking runner; else the work goes to
// the blocking runner at once.
#include "platform/linux/io_internal.h"

#include "platform/last_error.h"
#include "platform/linux/sys_calls.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace {

constexpr int kMaxEvents = 64;

std::atomic<std::uint64_t> sNextQueueId{1};

// The shard the calling thread serves, and the id of its queue (compared
// before the shard is used, so a stale entry of a destroyed queue is never
// followed).
thread_local Shard* tShard = nullptr;
thread_local std::uint64_t tShardQueueId = 0;

// On a helper: the shard it helps (with its queue's id, as above), the
// work it runs now, and the packets that work posted last (PushLast),
// which go when the helper comes back for more.
thread_local Shard* tHelperShard = nullptr;
thread_local std::uint64_t tHelperQueueId = 0;
thread_local const void* tHelperItem = nullptr;
thread_local std::vector<CompletionPacket> tHeldPackets;

int RemainingMs(std::chrono::steady_clock::time_point deadline) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
        return 0;
    }
    // Round up, so that a wait never ends just before its deadline.
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

// The helper hand-over's states. Only the helper moves the word out of
// kHelper_Idle (to wait), from kHelper_Waiting to kHelper_Sleeping (before
// it sleeps on the word) and out of kHelper_Handed (to run the work); only
// a shard moves it out of kHelper_Waiting or kHelper_Sleeping by claiming
// it (or Close, to kHelper_Closed), and it wakes the helper only when it
// claimed it sleeping.
enum HelperState : std::uint32_t {
    kHelper_Idle,      // no helper waits: none has come yet, or it is running work
    kHelper_Waiting,   // the helper waits for work, awake
    kHelper_Claimed,   // a shard is handing work over
    kHelper_Handed,    // work waits for the helper
    kHelper_Closed,
    kHelper_Sleeping,  // the helper waits for work on the futex word
};

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));

std::uint32_t* FutexWord(std::atomic<std::uint32_t>& word) { return reinterpret_cast<std::uint32_t*>(&word); }

void FutexWait(std::atomic<std::uint32_t>& word, std::uint32_t expected) {
    syscall(SYS_futex, FutexWord(word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void FutexWake(std::atomic<std::uint32_t>& word, int count) {
    syscall(SYS_futex, FutexWord(word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

// The processors the calling thread may run on, in order; empty when the
// system does not say.
std::vector<int> AllowedProcessors() {
    std::vector<int> processors;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &set)) {
                processors.push_back(cpu);
            }
        }
    }
    return processors;
}

std::int64_t SteadyNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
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

bool CompletionQueue::Core::SomeShardWaitsForEvents() const {
    for (const std::unique_ptr<Shard>& shard : mShards) {
        if (shard->WaitsForEvents()) {
            return true;
        }
    }
    return false;
}

bool CompletionQueue::Core::RunBlocking(LPOVERLAPPED_COMPLETION_ROUTINE routine, void* item) {
    if (Shard* own = CallerShard(); own != nullptr && own->HandToHelper(routine, item)) {
        return true;
    }
    return RunOnBlockingRunner(routine, item);
}

bool CompletionQueue::Core::RunOnBlockingRunner(LPOVERLAPPED_COMPLETION_ROUTINE routine, void* item) {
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

void CompletionQueue::Core::RunBlockingLateRatherThanLost(LPOVERLAPPED_COMPLETION_ROUTINE routine, void* item) {
    if (!RunOnBlockingRunner(routine, item)) {
        routine(ERROR_SUCCESS, 0, static_cast<OVERLAPPED*>(item));
    }
}

// ---------------------------------------------------------------------------
// Shards

Shard::Shard(CompletionQueue::Core& queue, DWORD index, int processor, int epollFd, int doorbellFd)
    : mQueue(queue), mIndex(index), mProcessor(processor), mEpollFd(epollFd), mDoorbellFd(doorbellFd) {}

Shard::~Shard() {
    DropPackets(mPackets);
    close(mEpollFd);
    close(mDoorbellFd);
}

void Shard::Enter() {
    tShard = this;
    tShardQueueId = mQueue.mId;
}

bool Shard::HandToHelper(LPOVERLAPPED_COMPLETION_ROUTINE routine, void* item) {
    for (HelperSlot& helper : mHelpers) {
        std::uint32_t state = helper.mState.load(std::memory_order_relaxed);
        if ((state == kHelper_Waiting || state == kHelper_Sleeping) &&
            helper.mState.compare_exchange_strong(state, kHelper_Claimed, std::memory_order_acquire)) {
            helper.mRoutine = routine;
            helper.mItem = item;
            helper.mState.store(kHelper_Handed, std::memory_order_release);
            if (state == kHelper_Sleeping) {
                FutexWake(helper.mState, 1);
            }
            return true;
        }
    }
    if (!QueueBehindHelpers(routine, item)) {
        return false;
    }
    // A helper that began to wait after the look above either sees the
    // queued work itself or is seen waiting here (both sides count and look
    // in one total order).
    HandQueuedWorkToWaitingHelper();
    return true;
}

bool Shard::HelperRunsShortWork(std::int64_t now, std::int64_t patience) const {
    for (const HelperSlot& helper : mHelpers) {
        if (now - helper.mStartedNs.load(std::memory_order_relaxed) < patience) {
            return true;
        }
    }
    return false;
}

bool Shard::QueueBehindHelpers(LPOVERLAPPED_COMPLETION_ROUTINE routine, void* item) {
    // Helpers that have each run their piece for longer than the patience
    // are taken to wait for the disk: waiting for them would only add to
    // the wait.
    const std::int64_t patience = mQueue.mHelperPatienceNs.load(std::memory_order_relaxed);
    if (patience <= 0 || mQueue.SomeShardWaitsForEvents()) {
        return false;
    }
    const std::int64_t now = SteadyNs();
    if (!HelperRunsShortWork(now, patience)) {
        return false;
    }
    std::lock_guard<std::mutex> lock(mBacklogMutex);
    const std::uint32_t count = mBacklogCount.load(std::memory_order_relaxed);
    if (count >= kShardHelperBacklog || mHelpersClosed.load(std::memory_order_acquire)) {
        return false;
    }
    mBacklog[(mBacklogFirst + count) % kShardHelperBacklog] = HelperWork{routine, item, now};
    mBacklogCount.store(count + 1, std::memory_order_seq_cst);
    return true;
}

bool Shard::TakeQueuedWork(HelperWork* work, std::int64_t queuedBefore) {
    std::lock_guard<std::mutex> lock(mBacklogMutex);
    const std::uint32_t count = mBacklogCount.load(std::memory_order_relaxed);
    if (count == 0 || mBacklog[mBacklogFirst].mQueuedNs >= queuedBefore) {
        return false;
    }
    *work = mBacklog[mBacklogFirst];
    mBacklogFirst = (mBacklogFirst + 1) % kShardHelperBacklog;
    mBacklogCount.store(count - 1, std::memory_order_relaxed);
    return true;
}

void Shard::StopWaitingForHelpers() {
    const std::int64_t patience = mQueue.mHelperPatienceNs.load(std::memory_order_relaxed);
    HelperWork work;
    while (TakeQueuedWork(&work, SteadyNs() - patience + 1)) {
        mQueue.RunBlockingLateRatherThanLost(work.mRoutine, work.mItem);
    }
}

void Shard::HandQueuedWorkToWaitingHelper() {
    for (HelperSlot& helper : mHelpers) {
        std::uint32_t state = helper.mState.load(std::memory_order_seq_cst);
        if ((state != kHelper_Waiting && state != kHelper_Sleeping) ||
            !helper.mState.compare_exchange_strong(state, kHelper_Claimed, std::memory_order_acquire)) {
            continue;
        }
        HelperWork work;
        if (!TakeQueuedWork(&work)) {
            // Another helper took it first: this one goes on waiting as it was.
            helper.mState.store(state, std::memory_order_release);
            return;
        }
        helper.mRoutine = work.mRoutine;
        helper.mItem = work.mItem;
        helper.mState.store(kHelper_Handed, std::memory_order_release);
        if (state == kHelper_Sleeping) {
            FutexWake(helper.mState, 1);
        }
        return;
    }
}

bool Shard::PushLast(const CompletionPacket& packet, const void* item) {
    if (tHelperShard == this && tHelperQueueId == mQueue.mId && tHelperItem == item) {
        tHeldPackets.push_back(packet);
        return true;
    }
    return Push(packet);
}

DWORD Shard::TakeHelperWork(DWORD index, CompletionPacket* packet) {
    HelperSlot& helper = mHelpers[index];
    tHelperShard = this;
    tHelperQueueId = mQueue.mId;
    tHelperItem = nullptr;
    std::uint32_t idle = kHelper_Idle;
    const bool waits = !mHelpersClosed.load(std::memory_order_acquire) &&
                       helper.mState.compare_exchange_strong(idle, kHelper_Waiting, std::memory_order_seq_cst);
    // Seen waiting first: the shard these packets wake hands this helper
    // its next piece of work at once.
    if (!tHeldPackets.empty()) {
        Push(tHeldPackets.data(), tHeldPackets.size());
        tHeldPackets.clear();
    }
    if (!waits) {
        return ERROR_ABANDONED_WAIT_0;
    }
    for (;;) {
        std::uint32_t state = helper.mState.load(std::memory_order_seq_cst);
        switch (state) {
        case kHelper_Handed:
            *packet = CompletionPacket{};
            packet->mKey = reinterpret_cast<ULONG_PTR>(helper.mRoutine);
            packet->mOverlapped = static_cast<OVERLAPPED*>(helper.mItem);
            tHelperItem = helper.mItem;
            helper.mStartedNs.store(SteadyNs(), std::memory_order_relaxed);
            helper.mState.store(kHelper_Idle, std::memory_order_release);
            return ERROR_SUCCESS;
        case kHelper_Closed: return ERROR_ABANDONED_WAIT_0;
        case kHelper_Claimed:
            // The shard is writing the work (it will not wake us): let it
            // finish, it may share our processor.
            std::this_thread::yield();
            break;
        case kHelper_Waiting:
            if (mBacklogCount.load(std::memory_order_seq_cst) != 0) {
                // Work queued while we were busy: take it ourselves, unless
                // the shard is handing us some this moment.
                if (helper.mState.compare_exchange_strong(state, kHelper_Idle, std::memory_order_acq_rel)) {
                    HelperWork work;
                    if (TakeQueuedWork(&work)) {
                        *packet = CompletionPacket{};
                        packet->mKey = reinterpret_cast<ULONG_PTR>(work.mRoutine);
                        packet->mOverlapped = static_cast<OVERLAPPED*>(work.mItem);
                        tHelperItem = work.mItem;
                        helper.mStartedNs.store(SteadyNs(), std::memory_order_relaxed);
                        return ERROR_SUCCESS;
                    }
                    // Another helper took it: wait again (unless closed meanwhile).
                    std::uint32_t rested = kHelper_Idle;
                    helper.mState.compare_exchange_strong(rested, kHelper_Waiting, std::memory_order_seq_cst);
                }
                break;
            }
            // Said before sleeping, so that whoever claims us wakes us.
            if (helper.mState.compare_exchange_strong(state, kHelper_Sleeping, std::memory_order_acq_rel)) {
                FutexWait(helper.mState, kHelper_Sleeping);
            }
            break;
        default: FutexWait(helper.mState, state); break;
        }
    }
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
    // A shard's own threads wait forever: they read no clock.
    const auto deadline = forever ? std::chrono::steady_clock::time_point{}
                                  : std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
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

        // Run the reactor for one round. While work waits for a busy helper,
        // come back in time to send it elsewhere if none takes it.
        int wait = mDeferred.empty() ? remaining : 0;
        const bool helpersAwaited = mBacklogCount.load(std::memory_order_relaxed) != 0;
        if (helpersAwaited) {
            const int patienceMs = static_cast<int>(
                (mQueue.mHelperPatienceNs.load(std::memory_order_relaxed) + 999999) / 1000000);
            wait = wait < 0 || wait > patienceMs ? patienceMs : wait;
        }
        tDeferred.swap(mDeferred);
        mDeferred.clear();
        mRunning = true;
        mSleeping = wait != 0;
        mWaitsForEvents.store(mSleeping, std::memory_order_relaxed);
        lock.unlock();

        const int count = Sys().EpollWait(mEpollFd, events, kMaxEvents, wait);
        const int waitError = errno;
        mWaitsForEvents.store(false, std::memory_order_relaxed);
        mRound.fetch_add(1, std::memory_order_relaxed);
        tReady.clear();
        bool doorbell = false;
        for (int i = 0; i < count; ++i) {
            if (events[i].data.u64 == kDoorbellData) {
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
        if (helpersAwaited || mBacklogCount.load(std::memory_order_relaxed) != 0) {
            StopWaitingForHelpers();
        }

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
    // A helper that waits ends now; one that runs work, or is being handed
    // some, ends when it comes back for more.
    mHelpersClosed.store(true, std::memory_order_release);
    for (HelperSlot& helper : mHelpers) {
        for (;;) {
            std::uint32_t state = helper.mState.load(std::memory_order_acquire);
            if (state != kHelper_Idle && state != kHelper_Waiting && state != kHelper_Sleeping) {
                break;
            }
            if (helper.mState.compare_exchange_strong(state, kHelper_Closed, std::memory_order_acq_rel)) {
                break;
            }
        }
        FutexWake(helper.mState, 1);
    }
    // Work still queued for the helpers goes to the blocking runner.
    HelperWork work;
    while (TakeQueuedWork(&work)) {
        mQueue.RunBlockingLateRatherThanLost(work.mRoutine, work.mItem);
    }
}

// ---------------------------------------------------------------------------
// The queue

std::unique_ptr<CompletionQueue> CompletionQueue::Create(DWORD shards) {
    // One shard per processor: each tied to its own.
    const std::vector<int> processors = shards == 0 ? AllowedProcessors() : std::vector<int>{};
    const DWORD count = shards != 0 ? shards : (processors.empty() ? 1 : static_cast<DWORD>(processors.size()));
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
        // Edge-triggered: each ring wakes one wait, and nothing reads it.
        epoll_event event{};
        event.events = EPOLLIN | EPOLLET;
        event.data.u64 = kDoorbellData;
        if (epoll_ctl(epollFd, EPOLL_CTL_ADD, doorbellFd, &event) != 0) {
            SetLastErrorFromErrno(errno);
            close(epollFd);
            close(doorbellFd);
            return nullptr;
        }
        const int processor = processors.empty() ? -1 : processors[i];
        core->mShards.push_back(std::make_unique<Shard>(*core, i, processor, epollFd, doorbellFd));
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

void CompletionQueue::SetHelperPatience(DWORD ms) {
    mCore->mHelperPatienceNs.store(std::int64_t{ms} * 1000000, std::memory_order_relaxed);
}

bool CompletionQueue::GetCallerShard(DWORD* shard) const {
    Shard* own = mCore->CallerShard();
    if (own == nullptr) {
        return false;
    }
    *shard = own->mIndex;
    return true;
}

DWORD CompletionQueue::GetHelperWork(DWORD shard, DWORD helper, CompletionPacket* packet) {
    if (shard >= mCore->mShards.size() || helper >= kShardHelpers) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return ERROR_INVALID_PARAMETER;
    }
    return mCore->mShards[shard]->TakeHelperWork(helper, packet);
}

bool CompletionQueue::HandToCallerShardHelper(LPOVERLAPPED_COMPLETION_ROUTINE routine, void* item) {
    Shard* own = mCore->CallerShard();
    return own != nullptr && own->HandToHelper(routine, item);
}

bool CompletionQueue::RunOnShardProcessor(DWORD shard) {
    if (shard >= mCore->mShards.size() || mCore->mShards[shard]->mProcessor < 0) {
        return false;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(mCore->mShards[shard]->mProcessor, &set);
    return sched_setaffinity(0, sizeof set, &set) == 0;
}

bool CompletionQueue::AssociateFile(AsyncFile& file, ULONG_PTR key) {
    if (!file.GetCore().Bind(mCore, key)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    return true;
}
