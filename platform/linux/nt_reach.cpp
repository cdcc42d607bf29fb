// Reach verdicts: which identities were found able to reach which folders
// of a volume, kept while the volume's proofs are trusted.
//
// Two kinds are kept, for two questions that differ in what they looked
// at: that every folder from a folder up to the root lets the identity
// search it (the walk an open by index makes from the folder that holds
// the item, as the kernel decides), and that a folder opened by its own
// index granted the identity the right to traverse it (the access check
// over its descriptor) on top of that walk. A verdict is stamped with the
// access epoch read before what it records was proven; it answers only
// while that epoch is current, so a folder renamed, moved or removed, or
// a change of owner or permissions (the root's own among them: the change
// monitor reports those too), lets every verdict go.
#include "platform/linux/nt_internal.h"
#include "platform/nt_folder_proofs.h"
#include "platform/token.h"


namespace ntlayer {

namespace {

template <typename T>
void Put(std::string* key, const T& value) {
    key->append(reinterpret_cast<const char*>(&value), sizeof value);
}

// The identity part of a verdict key: the user, the group, the
// supplementary groups and the SIDs the access checks compare with
// descriptors. Empty when the thread's file identity is not its token's
// (no verdict is kept then).
bool PutIdentity(std::string* key, unsigned int fsuid) {
    const TokenRef token = GetThreadToken();
    if (!token || token->mUid != fsuid) {
        return false;
    }
    Put(key, token->mUid);
    Put(key, token->mGid);
    Put(key, static_cast<std::uint32_t>(token->mGroups.size()));
    for (const DWORD group : token->mGroups) {
        Put(key, group);
    }
    for (const Sid& sid : token->mSids) {
        Put(key, static_cast<std::uint32_t>(sid.size()));
        key->append(reinterpret_cast<const char*>(sid.data()), sid.size());
    }
    return true;
}

}  // namespace

std::string ReachVerdictKey(ReachKind kind, std::uint64_t folder, std::uint64_t device, unsigned int fsuid) {
    std::string key;
    key.reserve(64);
    key.push_back(static_cast<char>(kind));
    Put(&key, device);
    Put(&key, folder);
    if (!PutIdentity(&key, fsuid)) {
        key.clear();
    }
    return key;
}

bool KnownReachable(VolumeRoot& volume, const std::string& key, std::uint64_t epoch) {
    std::lock_guard<std::mutex> lock(volume.mReachLock);
    const auto found = volume.mReachable.find(key);
    return found != volume.mReachable.end() && found->second == epoch;
}

void NoteReachable(VolumeRoot& volume, const std::string& key, std::uint64_t epoch) {
    std::lock_guard<std::mutex> lock(volume.mReachLock);
    if (volume.mReachable.size() >= VolumeRoot::kReachVerdicts) {
        volume.mReachable.clear();
    }
    volume.mReachable[key] = epoch;
}

void NoteFolderTraversable(const VolumeRef& volume, std::uint64_t index, std::uint64_t epoch) {
    if (!volume || index == 0 || !volume->mProofsTrusted.load(std::memory_order_acquire) || !GetThreadToken()) {
        return;  // the service reaches everything: nothing to keep
    }
    const unsigned int fsuid = CurrentFsUid();
    if (fsuid == ServiceFileUid()) {
        return;
    }
    const std::string key = ReachVerdictKey(ReachKind::Traversable, index, volume->mKey.mDevice, fsuid);
    if (!key.empty()) {
        NoteReachable(*volume, key, epoch);
    }
}

}  // namespace ntlayer

using namespace ntlayer;

NTSTATUS QueryKeptFolderReach(HANDLE root, std::uint64_t index) {
    const ObjectRef object = LookupHandle(root);
    if (!object) {
        return STATUS_INVALID_HANDLE;
    }
    const VolumeRef& volume = object->mVolume;
    if (!volume || !(volume->mKey == object->mNode->mKey)) {
        return STATUS_NOT_FOUND;
    }
    const unsigned int fsuid = CurrentFsUid();
    if (index == 0 || fsuid == ServiceFileUid() || !volume->mProofsTrusted.load(std::memory_order_acquire)) {
        return STATUS_NOT_FOUND;
    }
    const std::string key = ReachVerdictKey(ReachKind::Traversable, index, volume->mKey.mDevice, fsuid);
    return !key.empty() && KnownReachable(*volume, key, FolderAccessEpoch()) ? STATUS_SUCCESS : STATUS_NOT_FOUND;
}
