// Recursive critical sections that record their owner, and events.
#include "platform/sync.h"

#include "platform/thread.h"

#include <chrono>

namespace {

// Tries at a held section before sleeping on it: a few microseconds.
constexpr int kEnterSpins = 64;

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

}  // namespace

void CRITICAL_SECTION::Enter() {
    const DWORD self = GetCurrentThreadId();
    if (mOwner.load(std::memory_order_relaxed) == self) {
        ++mRecursion;
        return;
    }
    // Sections are mostly held for well under a microsecond; a thread put
    // to sleep on one, and woken, pays far more than that. A short spin
    // first, as a section's spin count asks.
    bool owned = false;
    for (int spin = 0; spin < kEnterSpins && !owned; ++spin) {
        owned = mMutex.try_lock();
        if (!owned) {
            CpuRelax();
        }
    }
    if (!owned) {
        mMutex.lock();
    }
    mOwner.store(self, std::memory_order_relaxed);
    mRecursion = 1;
}

bool CRITICAL_SECTION::TryEnter() {
    const DWORD self = GetCurrentThreadId();
    if (mOwner.load(std::memory_order_relaxed) == self) {
        ++mRecursion;
        return true;
    }
    if (!mMutex.try_lock()) {
        return false;
    }
    mOwner.store(self, std::memory_order_relaxed);
    mRecursion = 1;
    return true;
}

void CRITICAL_SECTION::Leave() {
    // Leaving a section the thread does not own is a programming error on
    // Windows too (it corrupts the section there); here it is ignored.
    if (mOwner.load(std::memory_order_relaxed) != GetCurrentThreadId()) {
        return;
    }
    if (--mRecursion == 0) {
        mOwner.store(0, std::memory_order_relaxed);
        mMutex.unlock();
    }
}

BOOL InitializeCriticalSectionAndSpinCount(CRITICAL_SECTION* section, DWORD spinCount) {
    section->mSpinCount = spinCount;
    return TRUE;
}

void InitializeCriticalSection(CRITICAL_SECTION* section) { section->mSpinCount = 0; }

void DeleteCriticalSection(CRITICAL_SECTION*) {}

void EnterCriticalSection(CRITICAL_SECTION* section) { section->Enter(); }

BOOL TryEnterCriticalSection(CRITICAL_SECTION* section) { return section->TryEnter() ? TRUE : FALSE; }

void LeaveCriticalSection(CRITICAL_SECTION* section) { section->Leave(); }

Event::Event(EventResetMode mode, bool initiallySet) : mMode(mode), mSignalled(initiallySet) {}

void Event::Set() {
    // Notify while holding the mutex: a waiter released by this Set may
    // destroy the event as soon as it returns, so Set must be done with the
    // condition variable before the waiter can take the mutex.
    std::lock_guard<std::mutex> lock(mMutex);
    mSignalled = true;
    if (mMode == eEventReset_Manual) {
        mCondition.notify_all();
    } else {
        mCondition.notify_one();
    }
}

void Event::Reset() {
    std::lock_guard<std::mutex> lock(mMutex);
    mSignalled = false;
}

bool Event::IsSet() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mSignalled;
}

DWORD Event::Wait(DWORD timeoutMs) {
    std::unique_lock<std::mutex> lock(mMutex);
    const auto isSignalled = [this] { return mSignalled; };
    if (timeoutMs == INFINITE) {
        mCondition.wait(lock, isSignalled);
    } else if (!mCondition.wait_for(lock, std::chrono::milliseconds(timeoutMs), isSignalled)) {
        return WAIT_TIMEOUT;
    }
    if (mMode == eEventReset_Auto) {
        mSignalled = false;
    }
    return WAIT_OBJECT_0;
}
