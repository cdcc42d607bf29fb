// The ledger of this process's parent-hint writes (see own_hint_writes.h).
#include "platform/linux/own_hint_writes.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <unordered_map>

namespace ownhints {

namespace {

// Far more than the candidates of one search the change watches have not
// read yet; a write forgotten early only costs a refresh.
constexpr std::size_t kMaxRemembered = 16384;

struct Key {
    std::uint64_t mDevice;
    std::uint64_t mInode;
    bool operator==(const Key& other) const { return mDevice == other.mDevice && mInode == other.mInode; }
};

struct KeyHash {
    std::size_t operator()(const Key& key) const {
        return std::hash<std::uint64_t>()(key.mInode * 0x9E3779B97F4A7C15ULL ^ key.mDevice);
    }
};

struct ChangeTime {
    std::int64_t mSeconds;
    std::uint32_t mNanoseconds;
};

struct Ledger {
    std::mutex mLock;
    std::unordered_map<Key, ChangeTime, KeyHash> mWrites;  // guarded by mLock
    std::deque<Key> mOrder;                                // oldest first; guarded by mLock
    std::atomic<bool> mAny{false};
};

Ledger& TheLedger() {
    static Ledger* sLedger = new Ledger;  // lives until the process ends
    return *sLedger;
}

Key KeyOf(const struct statx& st) {
    return Key{(static_cast<std::uint64_t>(st.stx_dev_major) << 32) | st.stx_dev_minor, st.stx_ino};
}

}  // namespace

void NoteHintWrite(const struct statx& after) {
    Ledger& ledger = TheLedger();
    const Key key = KeyOf(after);
    std::lock_guard<std::mutex> lock(ledger.mLock);
    const auto [entry, added] = ledger.mWrites.insert_or_assign(
        key, ChangeTime{after.stx_ctime.tv_sec, after.stx_ctime.tv_nsec});
    if (added) {
        ledger.mOrder.push_back(key);
    }
    while (ledger.mOrder.size() > kMaxRemembered) {
        ledger.mWrites.erase(ledger.mOrder.front());
        ledger.mOrder.pop_front();
    }
    ledger.mAny.store(true, std::memory_order_relaxed);
}

bool IsUnchangedSinceHintWrite(const std::string& path) {
    struct statx st {};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_INO | STATX_CTIME, &st) != 0 ||
        !S_ISREG(st.stx_mode)) {
        return false;
    }
    Ledger& ledger = TheLedger();
    std::lock_guard<std::mutex> lock(ledger.mLock);
    const auto found = ledger.mWrites.find(KeyOf(st));
    return found != ledger.mWrites.end() && found->second.mSeconds == st.stx_ctime.tv_sec &&
           found->second.mNanoseconds == st.stx_ctime.tv_nsec;
}

bool AnyHintWrites() { return TheLedger().mAny.load(std::memory_order_relaxed); }

}  // namespace ownhints
