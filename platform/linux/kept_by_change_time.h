// What was read of an item, kept by the item's change time: given again
// while the change time stays where it was. Adding, removing or writing an
// attribute, by anyone, moves it.
//
// The change time has the file system's clock step: a change in the same
// step as the read could leave it where it was. A value is therefore kept
// only for an item whose change time lies a step or more before the read
// began; any change after that lands in a later step, so its time differs.
#pragma once

#include "platform/linux/nt_internal.h"

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace ntlayer {

template <class Value>
class KeptByChangeTime {
public:
    // A shard full of values starts again.
    explicit KeptByChangeTime(std::size_t maxPerShard) : mMaxPerShard(maxPerShard) {}
    KeptByChangeTime(const KeptByChangeTime&) = delete;
    KeptByChangeTime& operator=(const KeptByChangeTime&) = delete;

    // use(value) for the value kept for `st`'s item at its change time,
    // under the shard's lock; false when none is, else what use says.
    template <class Use>
    bool Find(const struct statx& st, Use use) {
        const NodeKey key = KeyOf(st);
        Shard& shard = ShardOf(key);
        std::lock_guard<std::mutex> lock(shard.mLock);
        const auto found = shard.mEntries.find(key);
        if (found == shard.mEntries.end() || found->second.mChangeSeconds != st.stx_ctime.tv_sec ||
            found->second.mChangeNanoseconds != st.stx_ctime.tv_nsec) {
            return false;
        }
        return use(found->second.mValue);
    }

    // Keeps `value`, read of `st`'s item from `lookedAt` on, unless the item
    // changed less than a clock step before.
    void Keep(const struct statx& st, Value value, const struct timespec& lookedAt) {
        if (!ChangedAStepBefore(st.stx_ctime.tv_sec, st.stx_ctime.tv_nsec, lookedAt)) {
            return;
        }
        const NodeKey key = KeyOf(st);
        Shard& shard = ShardOf(key);
        std::lock_guard<std::mutex> lock(shard.mLock);
        if (shard.mEntries.size() >= mMaxPerShard) {
            shard.mEntries.clear();
        }
        shard.mEntries[key] = Kept{st.stx_ctime.tv_sec, st.stx_ctime.tv_nsec, std::move(value)};
    }

private:
    static constexpr std::size_t kShards = 64;

    struct Kept {
        std::int64_t mChangeSeconds;
        std::uint32_t mChangeNanoseconds;
        Value mValue;
    };
    struct Shard {
        std::mutex mLock;
        std::unordered_map<NodeKey, Kept, NodeKeyHash> mEntries;  // guarded by mLock
    };

    Shard& ShardOf(const NodeKey& key) { return mShards[NodeKeyHash()(key) % kShards]; }

    const std::size_t mMaxPerShard;
    Shard mShards[kShards];
};

}  // namespace ntlayer
