// The cross-process optex over a shared block and a futex event.
#include "Service/foundation/Performance/performance_optex.h"

#include "Common/log_entry_points.h"
#include "platform/thread.h"

#include <atomic>

namespace {

// Gives atomic access to a field where it lies in the mapped block, which other processes change
// at the same time.
template <typename T>
std::atomic_ref<T> Atomic(T& value) {
    return std::atomic_ref<T>(value);
}

}  // namespace

Optex::~Optex() { Close(); }

bool Optex::Initialize(const WString& name, DWORD spinCount) { return Initialize(Utf16ToUtf8(name), spinCount); }

bool Optex::Initialize(const std::string& name, DWORD spinCount) {
    Close();
    mSingleProcessor = GetProcessorCount() == 1;
    mObjectName = SharedMemoryObjectName("KPV_Optex_MMF_" + name);
    bool existed = false;
    std::string problem;
    const DWORD error = mSection.CreateOrOpen(mObjectName, sizeof(SharedBlock), &existed, &problem);
    if (error != ERROR_SUCCESS) {
        QVLOG(Performance, Error, "The performance counter lock cannot be set up (error %u): %s\n", error,
              problem.c_str());
        // The Close above left mBlock null, so the lock must not be entered after this result.
        return false;
    }
    mBlock = static_cast<SharedBlock*>(mSection.Address());
    if (!mSingleProcessor) {
        Atomic(mBlock->mSpinCount).store(spinCount);
    }
    return true;
}

bool Optex::TryEnter() {
    const std::uint32_t thread = GetCurrentThreadId();
    const std::uint32_t spins = Atomic(mBlock->mSpinCount).load();
    // A spin count of 0 still makes one attempt. The 64-bit counter lets the loop end even when
    // spins is 0xFFFFFFFF.
    for (std::uint64_t attempt = 0; attempt <= spins; ++attempt) {
        std::int32_t expected = 0;
        if (Atomic(mBlock->mLockCount).compare_exchange_strong(expected, 1)) {
            Atomic(mBlock->mOwner).store(thread);
            mBlock->mRecursion = 1;
            return true;
        }
        // Only the owner can find its own id here, so a nested entry raises both counts without
        // waiting.
        if (Atomic(mBlock->mOwner).load() == thread) {
            Atomic(mBlock->mLockCount).fetch_add(1);
            ++mBlock->mRecursion;
            return true;
        }
    }
    return false;
}

void Optex::Enter() {
    if (TryEnter()) {
        return;
    }
    // mLockCount counts waiters as well as the holder's entries. A result of 1 means that the
    // holder left after TryEnter gave up, so the lock is already ours and no event will come.
    if (Atomic(mBlock->mLockCount).fetch_add(1) + 1 != 1) {
        WaitForEvent();  // another thread holds it: wait for its Leave
    }
    Atomic(mBlock->mOwner).store(GetCurrentThreadId());
    mBlock->mRecursion = 1;
}

void Optex::Leave() {
    if (--mBlock->mRecursion > 0) {
        Atomic(mBlock->mLockCount).fetch_sub(1);
        return;
    }
    // The owner is cleared before the count drops; afterwards a new owner may have stored its id,
    // which this would erase.
    Atomic(mBlock->mOwner).store(0);
    // With one holder and two waiters the count goes from 3 to 2, and one waiter is released.
    if (Atomic(mBlock->mLockCount).fetch_sub(1) - 1 > 0) {
        SetEvent();
    }
}

void Optex::SetEvent() {
    Atomic(mBlock->mEvent).store(1);
    WakeSharedWord(&mBlock->mEvent, 1);
}

void Optex::WaitForEvent() {
    for (;;) {
        std::uint32_t signalled = 1;
        if (Atomic(mBlock->mEvent).compare_exchange_strong(signalled, 0)) {
            return;  // the event resets as it releases this waiter
        }
        // A wake-up is no grant: the loop must still win the exchange from 1 to 0.
        WaitOnSharedWord(&mBlock->mEvent, 0);
    }
}

void Optex::Close() {
    mSection.Close();
    mBlock = nullptr;
}

// Close keeps the name, so this also works after it; before Initialize it does nothing.
void Optex::DeleteSharedObjects() {
    if (!mObjectName.empty()) {
        DeleteSharedMemoryObject(mObjectName);
    }
}
