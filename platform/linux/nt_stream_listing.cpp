// The attribute streams of an item as last listed, kept by the item's
// change time. A node made from disk lists its item's streams (for the
// resource fork's size); listing them costs a system call per item, and
// most items hold none, so what a listing found is kept and given again
// while the item's change time stays where it was. Adding, removing or
// writing an attribute, by anyone, moves the change time.
//
// The change time has the file system's clock step (a few milliseconds):
// a change in the same step as the listing could leave it where it was.
// A listing of an item changed that recently is therefore not kept; any
// change after a kept listing lands in a later step, so its time differs.
#include "platform/linux/nt_internal.h"

#include <ctime>
#include <mutex>
#include <unordered_map>

namespace ntlayer {

namespace {

constexpr std::size_t kShards = 64;
constexpr std::size_t kMaxPerShard = 4096;  // a shard full of listings starts again
// Longer than any clock step of the file systems the server runs on.
constexpr std::int64_t kChangeTimeStepNs = 100 * 1000 * 1000;

struct KeptListing {
    std::int64_t mChangeSeconds;
    std::uint32_t mChangeNanoseconds;
    std::vector<StreamEntry> mStreams;
};

struct Shard {
    std::mutex mLock;
    std::unordered_map<NodeKey, KeptListing, NodeKeyHash> mListings;  // guarded by mLock
};

Shard& ShardOf(const NodeKey& key) {
    static Shard* sShards = new Shard[kShards];  // lives until the process ends
    return sShards[NodeKeyHash()(key) % kShards];
}

// Whether a change in the same clock step as `changed` may still come.
bool ChangedWithinAStep(const struct statx_timestamp& changed) {
    struct timespec now;
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) {
        return true;
    }
    const std::int64_t ageNs = (static_cast<std::int64_t>(now.tv_sec) - changed.tv_sec) * 1000000000 +
                               (static_cast<std::int64_t>(now.tv_nsec) - changed.tv_nsec);
    return ageNs < kChangeTimeStepNs;
}

}  // namespace

bool FindKeptAttributeStreams(const struct statx& st, std::vector<StreamEntry>* streams) {
    Shard& shard = ShardOf(KeyOf(st));
    std::lock_guard<std::mutex> lock(shard.mLock);
    const auto found = shard.mListings.find(KeyOf(st));
    if (found == shard.mListings.end() || found->second.mChangeSeconds != st.stx_ctime.tv_sec ||
        found->second.mChangeNanoseconds != st.stx_ctime.tv_nsec) {
        return false;
    }
    *streams = found->second.mStreams;
    return true;
}

void KeepAttributeStreams(const struct statx& st, const std::vector<StreamEntry>& streams) {
    if (ChangedWithinAStep(st.stx_ctime)) {
        return;
    }
    Shard& shard = ShardOf(KeyOf(st));
    std::lock_guard<std::mutex> lock(shard.mLock);
    if (shard.mListings.size() >= kMaxPerShard) {
        shard.mListings.clear();
    }
    shard.mListings[KeyOf(st)] = KeptListing{st.stx_ctime.tv_sec, st.stx_ctime.tv_nsec, streams};
}

}  // namespace ntlayer
