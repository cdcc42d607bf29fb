// The per-key back-off of failed secret checks (see secret_guess_backoff.h).
#include "Service/security/secret_guess_backoff.h"

#include "platform/clock.h"

#include <algorithm>

namespace {

UINT64 Now() { return Installed<Clock>::Get().TickCount64(); }

UINT64 ClosingFor(DWORD failures) {
    if (failures <= SecretGuessBackoff::kFreeFailures) {
        return 0;
    }
    const DWORD doublings = std::min<DWORD>(failures - SecretGuessBackoff::kFreeFailures - 1, 20);
    return std::min(SecretGuessBackoff::kFirstClosingMs << doublings, SecretGuessBackoff::kLongestClosingMs);
}

}  // namespace

bool SecretGuessBackoff::MayTry(const std::string& key, UINT64* waitMs) {
    const UINT64 now = Now();
    std::lock_guard<std::mutex> lock(mLock);
    const auto found = mRecords.find(key);
    const UINT64 wait = found != mRecords.end() && found->second.mOpenAt > now ? found->second.mOpenAt - now : 0;
    if (waitMs != nullptr) {
        *waitMs = wait;
    }
    return wait == 0;
}

UINT64 SecretGuessBackoff::Failed(const std::string& key) {
    const UINT64 now = Now();
    std::lock_guard<std::mutex> lock(mLock);
    auto found = mRecords.find(key);
    if (found == mRecords.end()) {
        MakeRoom(now);
        found = mRecords.emplace(key, Record{}).first;
    }
    Record& record = found->second;
    if (record.mFailures < 0xFFFF) {
        ++record.mFailures;
    }
    record.mLastSeen = now;
    const UINT64 closing = ClosingFor(record.mFailures);
    record.mOpenAt = now + closing;
    return closing;
}

std::size_t SecretGuessBackoff::KeyCount() {
    std::lock_guard<std::mutex> lock(mLock);
    return mRecords.size();
}

void SecretGuessBackoff::Succeeded(const std::string& key) {
    std::lock_guard<std::mutex> lock(mLock);
    mRecords.erase(key);
}

void SecretGuessBackoff::MakeRoom(UINT64 now) {
    if (mRecords.size() < kMaxKeys) {
        return;
    }
    // Keys not closed now and quiet for the longest closing are spent.
    for (auto it = mRecords.begin(); it != mRecords.end();) {
        const bool spent = it->second.mOpenAt <= now && now - it->second.mLastSeen >= kLongestClosingMs;
        it = spent ? mRecords.erase(it) : std::next(it);
    }
    if (mRecords.size() < kMaxKeys) {
        return;
    }
    // The oldest key that is open goes; a closed one only when every key
    // is closed, so that a flood of new keys does not open a closed one.
    auto oldest = mRecords.end();
    for (int pass = 0; pass < 2 && oldest == mRecords.end(); ++pass) {
        for (auto it = mRecords.begin(); it != mRecords.end(); ++it) {
            const bool candidate = pass == 1 || it->second.mOpenAt <= now;
            if (candidate && (oldest == mRecords.end() || it->second.mLastSeen < oldest->second.mLastSeen)) {
                oldest = it;
            }
        }
    }
    mRecords.erase(oldest);
}
