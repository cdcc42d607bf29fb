// TMSupportedVolume: keeping a user's writes within the user's quota.
//
// The usage the space answers give is the sum of the user's backup folders
// as last measured. A write that lengthens a file of a backup folder is
// counted on top of it at once (the next measurement replaces the sum with
// what the disk holds, so nothing is counted twice), and a write that would
// take the user past the quota is refused as a full disk would refuse it.
// Before refusing, the user's folders are measured again: what the backup
// deleted since the last measurement is room again. Rewriting bytes a file
// already has never needs room, so a user over the quota can still finish
// and tidy a backup.
#include "Service/volumes/tm_supported_volume.h"

#include "Common/log_entry_points.h"

#include <vector>

bool TMSupportedVolume::ReserveGrowth(const WString& user, const WString& folder, UINT64 growth) {
    if (growth == 0 || !IsQuotaVolume()) {
        return true;
    }
    if (!OwnsFolder(user, folder)) {
        // The user's first write into this folder: it becomes the user's,
        // measured as it stands, before its growth is weighed.
        UpdateTMSupportedVolumeMap(user, folder);
    } else {
        MeasureUnmeasuredFolders(&user);
    }
    if (ChargeGrowth(user, growth)) {
        return true;
    }
    RemeasureUser(user);
    if (ChargeGrowth(user, growth)) {
        return true;
    }
    QVLOG(TMSV, Debug, "(TMSVOL%08lX) - A write of %llu more bytes into %s would take user %s past the quota of %ld GB; "
                      "refused.\n",
          static_cast<unsigned long>(mLogIdentity), static_cast<unsigned long long>(growth),
          Utf16ToUtf8(folder).c_str(), Utf16ToUtf8(user).c_str(), static_cast<long>(GetQuotaGB()));
    return false;
}

void TMSupportedVolume::ReleaseGrowth(const WString& user, UINT64 growth) {
    if (growth == 0) {
        return;
    }
    std::lock_guard<std::mutex> cache(mCacheLock);
    const auto found = mCache.find(user);
    if (found != mCache.end()) {
        found->second -= std::min(found->second, growth);
    }
}

bool TMSupportedVolume::ChargeGrowth(const WString& user, UINT64 growth) {
    const UINT64 quota = QuotaBytes();
    std::lock_guard<std::mutex> cache(mCacheLock);
    UINT64& used = mCache[user];
    if (growth > quota || used > quota - growth) {
        return false;
    }
    used += growth;
    return true;
}

bool TMSupportedVolume::OwnsFolder(const WString& user, const WString& folder) const {
    std::lock_guard<std::mutex> tables(mTablesLock);
    auto [first, last] = mUserFolders.equal_range(user);
    for (auto entry = first; entry != last; ++entry) {
        if (entry->second == folder) {
            return true;
        }
    }
    return false;
}

void TMSupportedVolume::RemeasureUser(const WString& user) {
    std::vector<WString> folders;
    UINT64 generation = 0;
    {
        std::lock_guard<std::mutex> tables(mTablesLock);
        generation = mGeneration.load();
        auto [first, last] = mUserFolders.equal_range(user);
        for (auto entry = first; entry != last; ++entry) {
            folders.push_back(entry->second);
        }
    }
    std::vector<std::pair<WString, UINT64>> sizes;
    for (const WString& folder : folders) {
        UINT64 sum = 0;
        if (MeasureFolder(folder, &sum)) {
            sizes.emplace_back(folder, sum);
        }
    }
    std::lock_guard<std::mutex> tables(mTablesLock);
    if (mGeneration.load() != generation) {
        return;  // the tables were emptied meanwhile
    }
    for (const auto& [folder, sum] : sizes) {
        const auto found = mFolderSizes.find(folder);
        if (found != mFolderSizes.end()) {
            found->second = sum;
            mUnmeasured.erase(folder);
        }
    }
    mAnyUnmeasured.store(!mUnmeasured.empty());
    UpdateCacheTable(user, GetTotalSizeUsed(user));
}
