// Exponential back-off of guesses: logins, volume passwords, anything a
// client may try again and again with a secret it does not know.
//
// Attempts are counted per key (what the caller makes of a user name and a
// client's address, for instance). The first `mFreeAttempts` of a key start
// at once; every later one starts no earlier than its predecessor's start
// plus a delay that doubles with each attempt, from `mFirstDelayMs` up to
// `mMaxDelayMs`. So a key's attempts are spaced out however many arrive
// together, and a caller that holds an attempt back until its start (a
// timer, never a sleeping thread) limits the guesses of that key to one a
// delay. A success forgets the key; so does a quiet spell of
// `mForgetAfterMs` after the last attempt's start.
//
// A caller that cannot hold an attempt back (a request that must be
// answered now) refuses it instead: it asks MayTry before checking the
// secret and counts only the failures with Failed; the spacing is the same.
//
// The table is bounded: past `mMaxKeys` keys the ones forgotten by time go
// first, then the one whose next attempt may start soonest, so that a flood
// of new keys does not free a key that is being held back. Keys come from the
// caller, so a caller that keys by something a client chooses (a user
// name) should key by the client's address too and keep a second back-off
// by the address alone: then no client slows anyone but itself, and one
// that spreads its guesses over many names is slowed all the same.
//
// Times are milliseconds of any clock that does not go back (the caller's,
// so tests can drive it). Thread-safe.
#pragma once

#include "platform/win_types.h"

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

class FailureBackoff {
public:
    struct Policy {
        DWORD mFreeAttempts = 3;
        DWORD mFirstDelayMs = 1000;
        DWORD mMaxDelayMs = 60000;
        DWORD mForgetAfterMs = 15 * 60 * 1000;
        std::size_t mMaxKeys = 65536;
    };

    // What Admit decided for one attempt.
    struct Admission {
        UINT64 mWaitMs = 0;   // hold the attempt back this long before it runs
        DWORD mAttempts = 0;  // attempts of the key so far, this one included
    };

    explicit FailureBackoff(const Policy& policy) : mPolicy(policy) {}
    FailureBackoff(const FailureBackoff&) = delete;
    FailureBackoff& operator=(const FailureBackoff&) = delete;

    // Counts an attempt of `key` at `nowMs` and says how long it must wait.
    Admission Admit(const std::string& key, UINT64 nowMs);
    // The attempt succeeded: the key starts afresh.
    void Succeeded(const std::string& key);
    // The attempt succeeded but the key is shared by others (an address):
    // it counts one attempt fewer.
    void Refund(const std::string& key);
    // Keys remembered at this moment.
    std::size_t KeyCount() const;

    // For callers that refuse rather than hold back: whether `key` may try
    // at `nowMs` (counting nothing), and otherwise how long it must wait.
    bool MayTry(const std::string& key, UINT64 nowMs, UINT64* waitMs = nullptr) const;
    // Counts a failed attempt of `key` made at `nowMs`; returns how long
    // the key must then wait before its next attempt (0: not at all).
    UINT64 Failed(const std::string& key, UINT64 nowMs);

private:
    struct Entry {
        DWORD mAttempts = 0;
        UINT64 mLastStartMs = 0;  // when the latest attempt may start
    };
    UINT64 DelayAfter(DWORD attempts) const;
    // When the attempt after `entry`'s latest may start.
    UINT64 NextStart(const Entry& entry) const;
    // `key`'s entry, made (room first) or started afresh when forgotten
    // by time; caller holds mLock.
    Entry& EntryFor(const std::string& key, UINT64 nowMs);
    // Makes room for one more key; caller holds mLock.
    void MakeRoom(UINT64 nowMs);

    const Policy mPolicy;
    mutable std::mutex mLock;
    std::unordered_map<std::string, Entry> mEntries;  // guarded by mLock
};
