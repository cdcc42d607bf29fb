// The attribute lists of listed files, kept by the file's change time. A
// cold listing needs each file's list (its streams, whether it has a
// stored descriptor or a POSIX ACL); on most file systems that list costs
// more than the read of a stream, as it walks every attribute the file
// has. What a listing found is kept and given again while the file's
// change time stays where it was: adding, removing or writing an
// attribute, by anyone, moves it.
//
// The change time has the file system's clock step: a change in the same
// step could leave it where it was. A list is therefore kept only for a
// file whose change time lies a step or more before the listing first
// looked at it; any change after that look lands in a later step.
#include "platform/linux/nt_internal.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

namespace ntlayer {

namespace {

constexpr std::size_t kShards = 64;
constexpr std::size_t kMaxPerShard = 2048;  // a shard full of lists starts again
constexpr std::size_t kLongestKept = 192;   // longer lists are read each time
// Longer than any clock step of the file systems the server runs on.
constexpr std::int64_t kChangeTimeStepNs = 100 * 1000 * 1000;

struct KeptList {
    std::int64_t mChangeSeconds;
    std::uint32_t mChangeNanoseconds;
    std::string mList;
};

struct Shard {
    std::mutex mLock;
    std::unordered_map<NodeKey, KeptList, NodeKeyHash> mLists;  // guarded by mLock
};

Shard& ShardOf(const NodeKey& key) {
    static Shard* sShards = new Shard[kShards];  // lives until the process ends
    return sShards[NodeKeyHash()(key) % kShards];
}

}  // namespace

bool CallerSeesTrustedAttributes() {
    // The service keeps this capability effective on every thread from its
    // start, or never has it: one look per thread settles it.
    thread_local const bool sees = [] {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
        return syscall(SYS_capget, &header, data) == 0 &&
               (data[CAP_SYS_ADMIN / 32].effective & (1u << (CAP_SYS_ADMIN % 32))) != 0;
    }();
    return sees;
}

bool FindKeptAttributeList(const struct statx& st, char* buffer, std::size_t size, std::size_t* length) {
    const NodeKey key = KeyOf(st);
    Shard& shard = ShardOf(key);
    std::lock_guard<std::mutex> lock(shard.mLock);
    const auto found = shard.mLists.find(key);
    if (found == shard.mLists.end() || found->second.mChangeSeconds != st.stx_ctime.tv_sec ||
        found->second.mChangeNanoseconds != st.stx_ctime.tv_nsec || found->second.mList.size() > size) {
        return false;
    }
    std::memcpy(buffer, found->second.mList.data(), found->second.mList.size());
    *length = found->second.mList.size();
    return true;
}

void KeepAttributeList(const struct statx& st, std::string_view list, const struct timespec& lookedAt) {
    const std::int64_t ageNs = (static_cast<std::int64_t>(lookedAt.tv_sec) - st.stx_ctime.tv_sec) * 1000000000 +
                               (static_cast<std::int64_t>(lookedAt.tv_nsec) - st.stx_ctime.tv_nsec);
    if (ageNs < kChangeTimeStepNs || list.size() > kLongestKept) {
        return;
    }
    const NodeKey key = KeyOf(st);
    Shard& shard = ShardOf(key);
    std::lock_guard<std::mutex> lock(shard.mLock);
    if (shard.mLists.size() >= kMaxPerShard) {
        shard.mLists.clear();
    }
    shard.mLists[key] = KeptList{st.stx_ctime.tv_sec, st.stx_ctime.tv_nsec, std::string(list)};
}

}  // namespace ntlayer
