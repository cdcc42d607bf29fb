// SecretGuessBackoff: slows down the guessing of a secret (a volume password,
// say) by whoever keeps getting it wrong, without holding a thread and
// without letting one client lock anybody else out.
//
// Attempts are counted per key, a key being whatever names the guesser
// and the target (the client's address and the volume, for instance). The
// first few failures of a key cost nothing; each further failure closes the
// key for twice as long as the one before, up to a ceiling. While a key is
// closed its attempts are refused unchecked (and not counted); a success
// forgets the key. Keys of other guessers are never touched, so the owner
// of a secret coming from elsewhere is never kept out by someone else.
//
// Memory is bounded: at most kMaxKeys keys are kept; when full, keys long quiet go
// first, then the oldest open key, and a closed key only when all are closed. Time is the installed
// clock's tick count (Installed<Clock>), so tests move it by hand.
// Thread-safe.
#pragma once

#include "platform/win_types.h"

#include <cstddef>
#include <map>
#include <mutex>
#include <string>

class SecretGuessBackoff {
public:
    static constexpr std::size_t kMaxKeys = 4096;
    // Failures a key makes before it is closed at all.
    static constexpr DWORD kFreeFailures = 3;
    // How long the first closing lasts, and the most any closing lasts.
    static constexpr UINT64 kFirstClosingMs = 5000;
    static constexpr UINT64 kLongestClosingMs = 15 * 60 * 1000;

    // Whether an attempt of `key` may be checked now; when not, *waitMs
    // (optional) tells how long the key stays closed.
    bool MayTry(const std::string& key, UINT64* waitMs = nullptr);
    // A failed check: the key's count grows and, past the free failures,
    // the key is closed. Returns how long it is closed (0: not closed).
    UINT64 Failed(const std::string& key);
    // A successful check: the key is forgotten.
    void Succeeded(const std::string& key);
    // Keys kept now.
    std::size_t KeyCount();

private:
    struct Record {
        DWORD mFailures = 0;
        UINT64 mOpenAt = 0;    // tick count from which attempts are checked again
        UINT64 mLastSeen = 0;  // for dropping the oldest when full
    };
    void MakeRoom(UINT64 now);

    std::mutex mLock;
    std::map<std::string, Record> mRecords;  // guarded by mLock
};
