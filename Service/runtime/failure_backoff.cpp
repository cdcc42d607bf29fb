// Exponential back-off per key (see failure_backoff.h).
#include "Service/runtime/failure_backoff.h"

#include <algorithm>

// Turns a per-key attempt count and latest start time into a wait. Admit and Failed reach the key
// through EntryFor, which drops a forgotten entry and lets MakeRoom free a slot before adding a
// new one, while MayTry just reads. Admit books a start that may lie in the future; Failed books
// the present. The delay arithmetic takes no lock, so the public methods hold mLock around it, and
// DelayAfter must be given a count above mFreeAttempts.
UINT64 FailureBackoff::DelayAfter(DWORD attempts) const {
    // The delay before the (free + n)th attempt is first << (n - 1).
    const DWORD extra = attempts - mPolicy.mFreeAttempts;
    UINT64 delay = mPolicy.mFirstDelayMs;
    // With the default policy attempt 4 waits 1000 ms, attempt 5 waits 2000 ms, and attempt 10
    // reaches 64000, which the final min cuts to 60000.
    for (DWORD i = 1; i < extra && delay < mPolicy.mMaxDelayMs; ++i) {
        delay *= 2;
    }
    return std::min<UINT64>(delay, mPolicy.mMaxDelayMs);
}

UINT64 FailureBackoff::NextStart(const Entry& entry) const {
    // Holds at the top value, since wrapping to 0 would hand the key its free attempts again.
    const DWORD next = entry.mAttempts < 0xFFFFFFFFu ? entry.mAttempts + 1 : entry.mAttempts;
    return next > mPolicy.mFreeAttempts ? entry.mLastStartMs + DelayAfter(next) : entry.mLastStartMs;
}

void FailureBackoff::MakeRoom(UINT64 nowMs) {
    if (mEntries.size() < mPolicy.mMaxKeys) {
        return;
    }
    for (auto it = mEntries.begin(); it != mEntries.end();) {
        if (nowMs >= it->second.mLastStartMs + mPolicy.mForgetAfterMs) {
            it = mEntries.erase(it);
        } else {
            ++it;
        }
    }
    // An empty table has no minimum to erase, which happens when mMaxKeys is 0.
    if (mEntries.size() < mPolicy.mMaxKeys || mEntries.empty()) {
        return;
    }
    auto soonest = std::min_element(mEntries.begin(), mEntries.end(), [this](const auto& a, const auto& b) {
        return NextStart(a.second) < NextStart(b.second);
    });
    mEntries.erase(soonest);
}

FailureBackoff::Entry& FailureBackoff::EntryFor(const std::string& key, UINT64 nowMs) {
    auto found = mEntries.find(key);
    // Erased before MakeRoom runs, so the key's own stale slot counts as room.
    if (found != mEntries.end() && nowMs >= found->second.mLastStartMs + mPolicy.mForgetAfterMs) {
        mEntries.erase(found);
        found = mEntries.end();
    }
    if (found == mEntries.end()) {
        MakeRoom(nowMs);
        found = mEntries.emplace(key, Entry{}).first;
    }
    return found->second;
}

FailureBackoff::Admission FailureBackoff::Admit(const std::string& key, UINT64 nowMs) {
    std::lock_guard<std::mutex> lock(mLock);
    Entry& entry = EntryFor(key, nowMs);
    if (entry.mAttempts < 0xFFFFFFFFu) {
        ++entry.mAttempts;
    }
    Admission admission;
    admission.mAttempts = entry.mAttempts;
    UINT64 start = nowMs;
    if (entry.mAttempts > mPolicy.mFreeAttempts) {
        // Builds on the booked start, not on nowMs: five attempts at time 0 under the default
        // policy start at 0, 0, 0, 1000 and 3000.
        start = std::max(nowMs, entry.mLastStartMs + DelayAfter(entry.mAttempts));
    }
    entry.mLastStartMs = std::max(entry.mLastStartMs, start);
    admission.mWaitMs = start - nowMs;
    return admission;
}

bool FailureBackoff::MayTry(const std::string& key, UINT64 nowMs, UINT64* waitMs) const {
    std::lock_guard<std::mutex> lock(mLock);
    const auto found = mEntries.find(key);
    UINT64 wait = 0;
    if (found != mEntries.end() && nowMs < found->second.mLastStartMs + mPolicy.mForgetAfterMs) {
        const UINT64 next = NextStart(found->second);
        wait = next > nowMs ? next - nowMs : 0;
    }
    if (waitMs != nullptr) {
        *waitMs = wait;
    }
    return wait == 0;
}

UINT64 FailureBackoff::Failed(const std::string& key, UINT64 nowMs) {
    std::lock_guard<std::mutex> lock(mLock);
    Entry& entry = EntryFor(key, nowMs);
    if (entry.mAttempts < 0xFFFFFFFFu) {
        ++entry.mAttempts;
    }
    entry.mLastStartMs = std::max(entry.mLastStartMs, nowMs);
    const UINT64 next = NextStart(entry);
    return next > nowMs ? next - nowMs : 0;
}

void FailureBackoff::Succeeded(const std::string& key) {
    std::lock_guard<std::mutex> lock(mLock);
    mEntries.erase(key);
}

void FailureBackoff::Refund(const std::string& key) {
    std::lock_guard<std::mutex> lock(mLock);
    const auto found = mEntries.find(key);
    if (found != mEntries.end() && found->second.mAttempts > 0) {
        // The start time stays, so the next delay shrinks but still runs from the latest start.
        --found->second.mAttempts;
    }
}

std::size_t FailureBackoff::KeyCount() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mEntries.size();
}
