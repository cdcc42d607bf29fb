// Threads on pthreads; ids from gettid, times from getrusage(RUSAGE_THREAD).
#include "platform/thread.h"

#include "platform/last_error.h"
#include "platform/process_capabilities.h"
#include "platform/win_errors.h"

#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace {

// The calling thread's id, read once. A child made by fork() starts with
// its parent's copy of the forking thread's value; the fork handler makes
// it read its own.
thread_local DWORD tThreadId = 0;

// Runs in the child of a fork(), where only the forking thread lives on, so zeroing that one
// thread's copy is enough. Zero means "not read yet" to GetCurrentThreadId, which then asks the
// kernel again.
void ForgetThreadIdInForkChild() { tThreadId = 0; }

const bool sForkHandlerInstalled = pthread_atfork(nullptr, nullptr, &ForgetThreadIdInForkChild) == 0;

}  // namespace

DWORD GetCurrentThreadId() {
    (void)sForkHandlerInstalled;
    // Only the first call on a thread, or the first after a fork in the child, costs a system
    // call. No thread has id 0, so 0 can stand for "not read".
    if (tThreadId == 0) {
        tThreadId = static_cast<DWORD>(syscall(SYS_gettid));
    }
    return tThreadId;
}

DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }

// Higher means more urgent, the reverse of nice: a thread at nice -5 gives 5, one at nice 10 gives
// -10. Real-time threads are reported from their scheduler priority instead, so SCHED_FIFO at 1
// gives 17.
LONG GetCurrentThreadPriority() {
    int policy = 0;
    sched_param param{};
    if (pthread_getschedparam(pthread_self(), &policy, &param) == 0 && (policy == SCHED_FIFO || policy == SCHED_RR)) {
        return 16 + param.sched_priority;
    }
    // getpriority may rightly return -1, so only errno tells a failure from nice -1, and it has to
    // be cleared first. A failure is reported as 0, the same as nice 0.
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(GetCurrentThreadId()));
    return errno == 0 ? -nice : 0;
}

bool SetCurrentThreadPriority(LONG priority) {
    // Clamps to -19..20 before negating, which lands exactly on the nice range 19..-20. A priority
    // of 100 becomes 20 and then nice -20.
    const int nice = -static_cast<int>(priority < -19 ? -19 : (priority > 20 ? 20 : priority));
    // A raised priority takes a capability the service raises for the call.
    std::optional<StRaisedCapability> raised;
    // Stays empty for nice 0 and above. Once filled, the object lives until the function returns
    // and so spans the setpriority call.
    if (nice < 0) {
        raised.emplace(eRaisedCapability_SysNice);
    }
    // On Linux PRIO_PROCESS with a thread id changes that thread alone, not the whole process.
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(GetCurrentThreadId()), nice) != 0) {
        SetLastErrorFromErrno(errno);
        return false;
    }
    return true;
}

bool GetCurrentThreadTimes(UINT64* userTime100ns, UINT64* kernelTime100ns) {
    rusage usage{};
    if (getrusage(RUSAGE_THREAD, &usage) != 0) {
        SetLastErrorFromErrno(errno);
        return false;
    }
    // Seconds and microseconds to 100 ns units: 1 s and 500000 us give 10000000 + 5000000 =
    // 15000000.
    auto to100ns = [](const timeval& tv) {
        return static_cast<UINT64>(tv.tv_sec) * 10000000ULL + static_cast<UINT64>(tv.tv_usec) * 10ULL;
    };
    *userTime100ns = to100ns(usage.ru_utime);
    *kernelTime100ns = to100ns(usage.ru_stime);
    return true;
}

DWORD GetProcessorCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Counts the processors the calling thread may run on, which can be fewer than the machine
    // has. When the mask can't be read, the online count is used, and the answer is never below 1.
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        return static_cast<DWORD>(CPU_COUNT(&set));
    }
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<DWORD>(online) : 1;
}

namespace {

// What a thread and its handle share; the thread holds its own reference so
// that a handle dropped early never frees what the thread still uses.
struct ThreadState {
    std::mutex mMutex;
    std::condition_variable mCondition;
    std::function<void()> mBody;
    bool mEnded = false;      // guarded by mMutex
    DWORD mThreadId = 0;      // guarded by mMutex
};

// pthread_create passes a single pointer, so Start hands over a heap-allocated shared_ptr. The
// holder owns it from here and releases the thread's reference when the function returns.
void* RunThread(void* raw) {
    std::unique_ptr<std::shared_ptr<ThreadState>> holder(static_cast<std::shared_ptr<ThreadState>*>(raw));
    ThreadState& state = **holder;
    {
        std::lock_guard<std::mutex> lock(state.mMutex);
        // Published under the mutex, since ThreadId() may already be waiting on another thread for
        // it to become non-zero.
        state.mThreadId = GetCurrentThreadId();
    }
    state.mCondition.notify_all();
    // Moved into a local so that what the body captured is destroyed as this function returns, not
    // when the last handle goes. No lock is needed: Start stored it before the thread existed.
    std::function<void()> body = std::move(state.mBody);
    body();
    {
        std::lock_guard<std::mutex> lock(state.mMutex);
        // Set once the body has returned but before its captures are destroyed. HasEnded() can
        // therefore be true slightly early, while Join() also waits for the remainder.
        state.mEnded = true;
    }
    state.mCondition.notify_all();
    return nullptr;
}

class PosixThread final : public ThreadHandle {
public:
    ~PosixThread() override {
        // Dropping the handle doesn't stop the thread. Detaching lets the system reclaim it when
        // it ends by itself; a joined thread must not be detached.
        if (mCreated && !mJoined) {
            pthread_detach(mThread);
        }
    }

    bool Start(std::function<void()> body, std::size_t stackSize) {
        mState->mBody = std::move(body);
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        if (stackSize != 0) {
            // pthread_attr_setstacksize rejects sizes under PTHREAD_STACK_MIN, so smaller requests
            // are lifted to it. A size of 0 keeps the default.
            const std::size_t minimum = static_cast<std::size_t>(PTHREAD_STACK_MIN);
            pthread_attr_setstacksize(&attr, stackSize < minimum ? minimum : stackSize);
        }
        auto* reference = new std::shared_ptr<ThreadState>(mState);
        const int rc = pthread_create(&mThread, &attr, &RunThread, reference);
        pthread_attr_destroy(&attr);
        // pthread_create returns its error code and doesn't set errno. No thread took over the
        // reference in this case, so it is deleted here.
        if (rc != 0) {
            delete reference;
            SetLastErrorFromErrno(rc);
            return false;
        }
        mCreated = true;
        return true;
    }

    DWORD Join(DWORD timeoutMs) override {
        // A pthread may be joined only once, so later calls answer from the flag. mJoined has no
        // lock: calls to Join on one handle must not overlap.
        if (mJoined) {
            return WAIT_OBJECT_0;
        }
        {
            std::unique_lock<std::mutex> lock(mState->mMutex);
            const auto ended = [this] { return mState->mEnded; };
            // pthread_join has no time limit, so the waiting is done on the condition. INFINITE
            // needs its own branch, as wait_for would take it as a finite number of milliseconds.
            // After WAIT_TIMEOUT the thread is still joinable and Join may be called again.
            if (timeoutMs == INFINITE) {
                mState->mCondition.wait(lock, ended);
            } else if (!mState->mCondition.wait_for(lock, std::chrono::milliseconds(timeoutMs), ended)) {
                return WAIT_TIMEOUT;
            }
        }
        pthread_join(mThread, nullptr);
        mJoined = true;
        return WAIT_OBJECT_0;
    }

    // Blocks until the new thread has stored its id at the start of RunThread, so callers never
    // see 0.
    DWORD ThreadId() const override {
        std::unique_lock<std::mutex> lock(mState->mMutex);
        mState->mCondition.wait(lock, [this] { return mState->mThreadId != 0; });
        return mState->mThreadId;
    }

    bool HasEnded() const override {
        std::lock_guard<std::mutex> lock(mState->mMutex);
        return mState->mEnded;
    }

private:
    std::shared_ptr<ThreadState> mState = std::make_shared<ThreadState>();
    pthread_t mThread{};
    bool mCreated = false;
    bool mJoined = false;
};

}  // namespace

std::unique_ptr<ThreadHandle> StartThread(std::function<void()> body, std::size_t stackSize) {
    auto thread = std::make_unique<PosixThread>();
    if (!thread->Start(std::move(body), stackSize)) {
        return nullptr;
    }
    return thread;
}

bool SetProcessPriorityClass(DWORD priorityClass) {
    int nice = 0;
    switch (priorityClass) {
    case IDLE_PRIORITY_CLASS: nice = 19; break;
    case BELOW_NORMAL_PRIORITY_CLASS: nice = 10; break;
    case NORMAL_PRIORITY_CLASS: nice = 0; break;
    case ABOVE_NORMAL_PRIORITY_CLASS: nice = -5; break;
    case HIGH_PRIORITY_CLASS: nice = -10; break;
    case REALTIME_PRIORITY_CLASS: nice = -20; break;
    default: SetLastError(ERROR_INVALID_PARAMETER); return false;
    }
    std::optional<StRaisedCapability> raised;
    // The object is held to the end of the function and so covers the whole loop over the threads.
    if (nice < 0) {
        raised.emplace(eRaisedCapability_SysNice);
    }
    // A nice value belongs to one thread here: set it on each of them.
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) {
        SetLastErrorFromErrno(errno);
        return false;
    }
    bool ok = true;
    int firstError = 0;
    while (const dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        const id_t tid = static_cast<id_t>(std::strtoul(entry->d_name, nullptr, 10));
        // A thread that ended after it was listed gives ESRCH and is no failure. Other errors
        // don't stop the loop: the remaining threads are still set, and the first error is the one
        // reported.
        if (setpriority(PRIO_PROCESS, tid, nice) != 0 && errno != ESRCH) {
            ok = false;
            firstError = firstError == 0 ? errno : firstError;
        }
    }
    closedir(tasks);
    if (!ok) {
        SetLastErrorFromErrno(firstError);
    }
    return ok;
}
