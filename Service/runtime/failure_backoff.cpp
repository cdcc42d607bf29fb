// Exponential back-off per key (see failure_backoff.h).
#include "Service/runtime/failure_backoff.h"

#include <algorithm>

UINT64 FailureBackoff::DelayAfter(DWORD attempts) const {
    // The delay before the (free + n)th attempt is first << (n - 1).
    const DWORD extra = attempts - mPolicy.mFreeAttempts;
    UINT64 delay = mPolicy.mFirstDelayMs;
    for (DWORD i = 1; i < extra && delay < mPolicy.mMaxDelayMs; ++i) {
        delay *= 2;
    }
    return std::min<UINT64>(delay, mPolicy.mMaxDelayMs);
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
    if (mEntries.size() < mPolicy.mMaxKeys || mEntries.empty()) {
        return;
    }
    auto oldest = std::min_element(mEntries.begin(), mEntries.end(), [](const auto& a, const auto& b) {
        return a.second.mLastStartMs < b.second.mLastStartMs;
    });
    mEntries.erase(oldest);
}

FailureBackoff::Admission FailureBackoff::Admit(const std::string& key, UINT64 nowMs) {
    std::lock_guard<std::mutex> lock(mLock);
    auto found = mEntries.find(key);
    if (found != mEntries.end() && nowMs >= found->second.mLastStartMs + mPolicy.mForgetAfterMs) {
        mEntries.erase(found);
        found = mEntries.end();
    }
    if (found == mEntries.end()) {
        MakeRoom(nowMs);
        found = mEntries.emplace(key, Entry{}).first;
    }
    Entry& entry = found->second;
    if (entry.mAttempts < 0xFFFFFFFFu) {
        ++entry.mAttempts;
    }
    Admission admission;
    admission.mAttempts = entry.mAttempts;
    UINT64 start = nowMs;
    if (entry.mAttempts > mPolicy.mFreeAttempts) {
        start = std::max(nowMs, entry.mLastStartMs + DelayAfter(entry.mAttempts));
    }
    entry.mLastStartMs = std::max(entry.mLastStartMs, start);
    admission.mWaitMs = start - nowMs;
    return admission;
}

void FailureBackoff::Succeeded(const std::string& key) {
    std::lock_guard<std::mutex> lock(mLock);
    mEntries.erase(key);
}

void FailureBackoff::Refund(const std::string& key) {
    std::lock_guard<std::mutex> lock(mLock);
    const auto found = mEntries.find(key);
    if (found != mEntries.end() && found->second.mAttempts > 0) {
        --found->second.mAttempts;
    }
}

std::size_t FailureBackoff::KeyCount() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mEntries.size();
}
