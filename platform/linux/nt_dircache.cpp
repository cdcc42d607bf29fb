// The folder name cache: per folder, the fold keys of its entries with
// their on-disk names, so that a case-insensitive lookup or a create's
// collision check costs one hash lookup instead of a scan of the folder.
//
// A folder's names are read once, when first needed, and kept valid by its
// change time: a change made by anyone else moves the change time and the
// names are read again at the next use; the layer's own changes (made
// under StFolderChange, which serialises them per folder) update the names
// and take the new change time. A cached name is always checked against
// the disk before it is trusted to say "exists".
//
// A change time moves in the file system's clock steps (a few
// milliseconds): a change in the same step as the reading of the names
// would leave the time where it was. Names read that recently are read
// once more when the folder has been still for longer than a step, and
// lookups meanwhile say so, so that a caller for whom a missed name
// matters can look for it on disk.
//
// A question about names that begin with a prefix no case can change (the
// AppleDouble "._": "." and "_" have no other case, and no other name
// folds to them) needs only the names that begin with it. When the
// folder's full names are not cached, those alone are read and kept, valid
// by the change time as the full names are: a folder of thousands of
// items usually holds none, and keeps nothing. A listing asks for them all
// at once (PrefixedFoldKeys); when the full names are cached, those with
// the prefix are then kept apart beside them until the names change.
//
// An item known by its index alone (a node made by its ID) is named by its
// inode number: every name of the folder with its inode, read in one
// listing and kept sorted, valid by the change time as the names are and
// dropped with the prefixed names at any change of the layer's own. The
// name found is only a pointer; the caller checks what it names.
//
// Memory is bounded: past kMaxNames cached names in all, the least recently
// used folders that nobody is using drop theirs.
#include "platform/linux/nt_internal.h"
#include "platform/linux/sys_calls.h"
#include "platform/nt_names.h"

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

namespace ntlayer {

namespace {

constexpr std::size_t kMaxNames = 500000;
constexpr std::size_t kMaxFolders = 4096;
constexpr std::size_t kListBufferSize = 65536;

struct ChangeTime {
    std::int64_t mSeconds = -1;
    std::uint32_t mNanoseconds = 0;
    bool operator==(const ChangeTime& other) const {
        return mSeconds == other.mSeconds && mNanoseconds == other.mNanoseconds;
    }
};

// Whether a folder whose change time is `validAt` may still change within
// the same step.
bool IsRecent(const ChangeTime& validAt) { return !ChangedAStepBeforeNow(validAt.mSeconds, validAt.mNanoseconds); }

// Whether names read from `lookedAt` on, of a folder whose change time was
// then `validAt`, may miss a change that leaves that time where it was.
bool WasRecent(const ChangeTime& validAt, const struct timespec& lookedAt) {
    return !ChangedAStepBefore(validAt.mSeconds, validAt.mNanoseconds, lookedAt);
}

bool ReadChangeTime(int dirFd, ChangeTime* out) {
    struct statx st;
    if (Sys().Statx(dirFd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, 0x0080U /*STATX_CTIME*/, &st) != 0) {
        return false;
    }
    out->mSeconds = st.stx_ctime.tv_sec;
    out->mNanoseconds = st.stx_ctime.tv_nsec;
    return true;
}

}  // namespace

struct StFolderChange::Entry {
    std::mutex mLock;
    // Guarded by mLock (and by the cache lock when nobody holds the entry).
    bool mLoaded = false;
    ChangeTime mValidAt;
    bool mRecent = false;  // mValidAt was too recent, when taken, to vouch for every name
    std::unordered_map<std::string, std::string> mNames;  // fold key -> on-disk name
    // The names beginning with mPrefix alone, while the full names are not
    // loaded; the same validity as those.
    std::string mPrefix;
    bool mPrefixLoaded = false;
    ChangeTime mPrefixValidAt;
    bool mPrefixRecent = false;
    std::unordered_map<std::string, std::string> mPrefixed;  // fold key -> on-disk name
    // Every name by its inode number, sorted by inode (the names laid end
    // to end in mInodeNames): one listing, valid by the change time as the
    // names are, finds the name of an item known by its index alone.
    struct InodeName {
        std::uint64_t mInode;
        std::uint32_t mOffset;
        std::uint32_t mLength;
    };
    bool mInodesLoaded = false;
    ChangeTime mInodesValidAt;
    bool mInodesRecent = false;
    std::vector<InodeName> mInodes;
    std::string mInodeNames;
    std::atomic<std::uint64_t> mLastUse{0};
};

namespace {

using EntryRef = std::shared_ptr<StFolderChange::Entry>;

struct FolderCache {
    std::mutex mLock;
    std::unordered_map<NodeKey, EntryRef, NodeKeyHash> mFolders;  // guarded by mLock
    std::atomic<std::size_t> mTotalNames{0};
    std::atomic<std::uint64_t> mClock{0};
};

FolderCache& Cache() {
    static FolderCache* sCache = new FolderCache;  // lives until the process ends
    return *sCache;
}

void DropInodes(StFolderChange::Entry& entry) {
    Cache().mTotalNames.fetch_sub(entry.mInodes.size(), std::memory_order_relaxed);
    entry.mInodes = {};
    entry.mInodeNames = {};
    entry.mInodesLoaded = false;
}

// Every change to the names drops the names by inode with these.
void DropPrefixed(StFolderChange::Entry& entry) {
    Cache().mTotalNames.fetch_sub(entry.mPrefixed.size(), std::memory_order_relaxed);
    entry.mPrefixed.clear();
    entry.mPrefixLoaded = false;
    DropInodes(entry);
}

void DropNames(StFolderChange::Entry& entry) {
    Cache().mTotalNames.fetch_sub(entry.mNames.size(), std::memory_order_relaxed);
    entry.mNames.clear();
    entry.mLoaded = false;
    DropPrefixed(entry);
}

// Whether every name whose fold key begins with `prefix` begins with it
// itself: only "." and "_" are trusted so (no case, and no other character
// or sequence normalises or folds to them).
bool PrefixHasNoCase(const std::string& prefix) {
    return !prefix.empty() && prefix.find_first_not_of("._") == std::string::npos;
}

// Frees memory held by folders nobody uses, oldest first. Caller holds the
// cache lock; an entry held only by the map cannot be locked by anyone.
void TrimLocked(FolderCache& cache) {
    const bool tooManyFolders = cache.mFolders.size() > kMaxFolders;
    const bool tooManyNames = cache.mTotalNames.load(std::memory_order_relaxed) > kMaxNames;
    if (!tooManyFolders && !tooManyNames) {
        return;
    }
    std::vector<std::pair<std::uint64_t, NodeKey>> idle;
    for (const auto& [key, entry] : cache.mFolders) {
        if (entry.use_count() == 1) {
            idle.emplace_back(entry->mLastUse.load(std::memory_order_relaxed), key);
        }
    }
    std::sort(idle.begin(), idle.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [lastUse, key] : idle) {
        if (cache.mFolders.size() <= kMaxFolders / 2 &&
            cache.mTotalNames.load(std::memory_order_relaxed) <= kMaxNames / 2) {
            break;
        }
        auto it = cache.mFolders.find(key);
        DropNames(*it->second);
        cache.mFolders.erase(it);
    }
}

EntryRef GetEntry(const NodeKey& key) {
    FolderCache& cache = Cache();
    std::lock_guard<std::mutex> lock(cache.mLock);
    EntryRef& slot = cache.mFolders[key];
    if (!slot) {
        slot = std::make_shared<StFolderChange::Entry>();
    }
    slot->mLastUse.store(cache.mClock.fetch_add(1, std::memory_order_relaxed), std::memory_order_relaxed);
    EntryRef entry = slot;
    TrimLocked(cache);
    return entry;
}

// Lists the folder, giving each name but "." and ".." to `take` with its
// inode number; the
// folder's change time from before the listing and the time the listing
// began, or false.
template <typename Take>
bool ListNames(int dirFd, ChangeTime* before, struct timespec* lookedAt, Take take) {
    if (clock_gettime(CLOCK_REALTIME, lookedAt) != 0 || !ReadChangeTime(dirFd, before)) {
        return false;
    }
    int listFd;
    {
        // Names are matched as the file system would match them, whoever
        // asks; listing rights do not come into it.
        StServiceFileIdentity service;
        listFd = Sys().OpenAt(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    }
    if (listFd < 0) {
        return false;
    }
    Fd owner(listFd);
    // Not zero-filled: only what the kernel writes is read.
    std::unique_ptr<char[]> buffer(new char[kListBufferSize]);
    for (;;) {
        const long length = Sys().GetDents64(listFd, buffer.get(), kListBufferSize);
        if (length < 0) {
            return false;
        }
        if (length == 0) {
            return true;
        }
        for (long offset = 0; offset < length;) {
            const auto* record = reinterpret_cast<const struct dirent64*>(buffer.get() + offset);
            offset += record->d_reclen;
            const char* name = record->d_name;
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) {
                continue;
            }
            take(name, static_cast<std::uint64_t>(record->d_ino));
        }
    }
}

// Reads the folder's names. Caller holds the entry's lock.
void Load(int dirFd, StFolderChange::Entry& entry) {
    DropNames(entry);
    ChangeTime before;
    struct timespec lookedAt;
    if (!ListNames(dirFd, &before, &lookedAt,
                   [&](const char* name, std::uint64_t) { entry.mNames.emplace(ntnames::FoldKey(name), name); })) {
        DropNames(entry);
        return;
    }
    entry.mValidAt = before;
    // Judged from when the listing began: a change made while it ran, or
    // just after, in the step of `before`, must not be hidden behind it.
    entry.mRecent = WasRecent(before, lookedAt);
    entry.mLoaded = true;
    Cache().mTotalNames.fetch_add(entry.mNames.size(), std::memory_order_relaxed);
}

// Reads the folder's names that begin with `prefix`. Caller holds the
// entry's lock.
void LoadPrefixed(int dirFd, StFolderChange::Entry& entry, const std::string& prefix) {
    DropPrefixed(entry);
    ChangeTime before;
    struct timespec lookedAt;
    const bool listed = ListNames(dirFd, &before, &lookedAt, [&](const char* name, std::uint64_t) {
        if (std::strncmp(name, prefix.c_str(), prefix.size()) == 0) {
            entry.mPrefixed.emplace(ntnames::FoldKey(name), name);
        }
    });
    if (!listed) {
        DropPrefixed(entry);
        return;
    }
    entry.mPrefix = prefix;
    entry.mPrefixValidAt = before;
    entry.mPrefixRecent = WasRecent(before, lookedAt);
    entry.mPrefixLoaded = true;
    Cache().mTotalNames.fetch_add(entry.mPrefixed.size(), std::memory_order_relaxed);
}

// Reads every name of the folder with its inode number. Caller holds the
// entry's lock.
void LoadInodes(int dirFd, StFolderChange::Entry& entry) {
    DropInodes(entry);
    ChangeTime before;
    struct timespec lookedAt;
    const bool listed = ListNames(dirFd, &before, &lookedAt, [&](const char* name, std::uint64_t inode) {
        const std::size_t length = std::strlen(name);
        if (entry.mInodeNames.size() + length > UINT32_MAX) {
            return;  // no folder holds so much; such names are simply not known
        }
        entry.mInodes.push_back({inode, static_cast<std::uint32_t>(entry.mInodeNames.size()),
                                 static_cast<std::uint32_t>(length)});
        entry.mInodeNames.append(name, length);
    });
    if (!listed) {
        DropInodes(entry);
        return;
    }
    std::sort(entry.mInodes.begin(), entry.mInodes.end(),
              [](const auto& a, const auto& b) { return a.mInode < b.mInode; });
    entry.mInodes.shrink_to_fit();
    entry.mInodeNames.shrink_to_fit();
    entry.mInodesValidAt = before;
    entry.mInodesRecent = WasRecent(before, lookedAt);
    entry.mInodesLoaded = true;
    Cache().mTotalNames.fetch_add(entry.mInodes.size(), std::memory_order_relaxed);
}

// Keeps the loaded names that begin with `prefix` apart as well, valid as
// they are: a listing asks once for them and not again per file, and a
// folder of many thousands is not gone through again for each listing.
// Caller holds the entry's lock. Every change to the names drops them.
void TakePrefixedFromNames(StFolderChange::Entry& entry, const std::string& prefix) {
    DropPrefixed(entry);
    // A fold key begins with the prefix exactly when its name does.
    for (const auto& [key, name] : entry.mNames) {
        if (key.compare(0, prefix.size(), prefix) == 0) {
            entry.mPrefixed.emplace(key, name);
        }
    }
    entry.mPrefix = prefix;
    entry.mPrefixValidAt = entry.mValidAt;
    entry.mPrefixRecent = entry.mRecent;
    entry.mPrefixLoaded = true;
    Cache().mTotalNames.fetch_add(entry.mPrefixed.size(), std::memory_order_relaxed);
}

// Makes the entry's names current: drops them when the folder changed.
// `known` is the folder's change time when the caller has just read it.
void Refresh(int dirFd, StFolderChange::Entry& entry, bool needNames, const ChangeTime* known = nullptr) {
    if (entry.mLoaded && entry.mRecent && !IsRecent(entry.mValidAt)) {
        // Read while the folder was changing: once it is still, read again
        // to catch a change in the step the time did not show.
        DropNames(entry);
    }
    if (entry.mPrefixLoaded && entry.mPrefixRecent && !IsRecent(entry.mPrefixValidAt)) {
        DropPrefixed(entry);
    }
    if (entry.mInodesLoaded && entry.mInodesRecent && !IsRecent(entry.mInodesValidAt)) {
        DropInodes(entry);
    }
    if (entry.mLoaded || entry.mPrefixLoaded || entry.mInodesLoaded) {
        ChangeTime now;
        if (known != nullptr) {
            now = *known;
        }
        const bool read = known != nullptr || ReadChangeTime(dirFd, &now);
        if (entry.mLoaded && (!read || !(now == entry.mValidAt))) {
            DropNames(entry);
        }
        if (entry.mPrefixLoaded && (!read || !(now == entry.mPrefixValidAt))) {
            DropPrefixed(entry);
        }
        if (entry.mInodesLoaded && (!read || !(now == entry.mInodesValidAt))) {
            DropInodes(entry);
        }
    }
    if (needNames && !entry.mLoaded) {
        Load(dirFd, entry);
        std::lock_guard<std::mutex> lock(Cache().mLock);
        TrimLocked(Cache());
    }
}

// Refresh, trusting the folder's change time from a statx its caller
// already made (none: it is read here).
void RefreshWithFolderStat(int dirFd, StFolderChange::Entry& entry, bool needNames, const struct statx* dirSt) {
    ChangeTime known;
    if (dirSt != nullptr) {
        known.mSeconds = dirSt->stx_ctime.tv_sec;
        known.mNanoseconds = dirSt->stx_ctime.tv_nsec;
    }
    Refresh(dirFd, entry, needNames, dirSt != nullptr ? &known : nullptr);
}

bool EntryExists(int dirFd, const std::string& name) {
    struct statx st;
    return Sys().Statx(dirFd, name.c_str(), AT_SYMLINK_NOFOLLOW, 0, &st) == 0;
}

}  // namespace

bool FindCaseInsensitive(int dirFd, const NodeKey& dirKey, const std::string& name, std::string* actual,
                         const struct statx* dirSt, bool* recent) {
    EntryRef entry = GetEntry(dirKey);
    std::lock_guard<std::mutex> lock(entry->mLock);
    RefreshWithFolderStat(dirFd, *entry, true, dirSt);
    if (recent != nullptr) {
        *recent = entry->mRecent;
    }
    auto it = entry->mNames.find(ntnames::FoldKey(name));
    if (it == entry->mNames.end()) {
        return false;
    }
    *actual = it->second;
    return true;
}

bool FindPrefixedCaseInsensitive(int dirFd, const NodeKey& dirKey, const std::string& prefix, const std::string& name,
                                 std::string* actual, const struct statx* dirSt, bool* recent) {
    if (!PrefixHasNoCase(prefix)) {
        return FindCaseInsensitive(dirFd, dirKey, prefix + name, actual, dirSt, recent);
    }
    EntryRef entry = GetEntry(dirKey);
    std::lock_guard<std::mutex> lock(entry->mLock);
    RefreshWithFolderStat(dirFd, *entry, false, dirSt);
    const std::string key = ntnames::FoldKey(prefix + name);
    if (entry->mLoaded) {
        if (recent != nullptr) {
            *recent = entry->mRecent;
        }
        const auto it = entry->mNames.find(key);
        if (it == entry->mNames.end()) {
            return false;
        }
        *actual = it->second;
        return true;
    }
    if (!entry->mPrefixLoaded || entry->mPrefix != prefix) {
        LoadPrefixed(dirFd, *entry, prefix);
        std::lock_guard<std::mutex> cacheLock(Cache().mLock);
        TrimLocked(Cache());
    }
    if (recent != nullptr) {
        // Unread names are as uncertain as names read in a changing step.
        *recent = !entry->mPrefixLoaded || entry->mPrefixRecent;
    }
    const auto it = entry->mPrefixed.find(key);
    if (it == entry->mPrefixed.end()) {
        return false;
    }
    *actual = it->second;
    return true;
}

bool FolderHoldsPrefixed(int dirFd, const struct statx& dirSt, const std::string& prefix, const std::string& name) {
    std::string actual;
    bool recent = false;
    if (FindPrefixedCaseInsensitive(dirFd, KeyOf(dirSt), prefix, name, &actual, &dirSt, &recent)) {
        return true;
    }
    if (!recent) {
        return false;
    }
    // The names may have missed an entry made in the same clock step: the
    // exact name is looked for on disk.
    StServiceFileIdentity service;
    return EntryExists(dirFd, prefix + name);
}

bool PrefixedFoldKeys(int dirFd, const NodeKey& dirKey, const std::string& prefix, const struct statx& dirSt,
                      std::vector<std::string>* keys) {
    if (!PrefixHasNoCase(prefix)) {
        return false;
    }
    EntryRef entry = GetEntry(dirKey);
    std::lock_guard<std::mutex> lock(entry->mLock);
    RefreshWithFolderStat(dirFd, *entry, false, &dirSt);
    if (!entry->mPrefixLoaded || entry->mPrefix != prefix) {
        if (entry->mLoaded) {
            TakePrefixedFromNames(*entry, prefix);
        } else {
            LoadPrefixed(dirFd, *entry, prefix);
            std::lock_guard<std::mutex> cacheLock(Cache().mLock);
            TrimLocked(Cache());
        }
    }
    if (!entry->mPrefixLoaded || entry->mPrefixRecent) {
        return false;
    }
    keys->clear();
    for (const auto& named : entry->mPrefixed) {
        keys->push_back(named.first);
    }
    return true;
}

bool FindNameOfInode(int dirFd, const struct statx& dirSt, std::uint64_t inode, std::string* name) {
    EntryRef entry = GetEntry(KeyOf(dirSt));
    std::lock_guard<std::mutex> lock(entry->mLock);
    RefreshWithFolderStat(dirFd, *entry, false, &dirSt);
    if (!entry->mInodesLoaded) {
        LoadInodes(dirFd, *entry);
        std::lock_guard<std::mutex> cacheLock(Cache().mLock);
        TrimLocked(Cache());
    }
    const auto& inodes = entry->mInodes;
    const auto found = std::lower_bound(inodes.begin(), inodes.end(), inode,
                                        [](const auto& named, std::uint64_t wanted) { return named.mInode < wanted; });
    if (found == inodes.end() || found->mInode != inode) {
        return false;
    }
    name->assign(entry->mInodeNames, found->mOffset, found->mLength);
    return true;
}

void ForgetFolderNames(const NodeKey& dirKey) {
    EntryRef entry;
    {
        FolderCache& cache = Cache();
        std::lock_guard<std::mutex> lock(cache.mLock);
        auto it = cache.mFolders.find(dirKey);
        if (it == cache.mFolders.end()) {
            return;
        }
        entry = it->second;
    }
    std::lock_guard<std::mutex> lock(entry->mLock);
    DropNames(*entry);
}

StFolderChange::StFolderChange(int dirFd, const NodeKey& dirKey, bool needNames)
    : mEntry(GetEntry(dirKey)), mDirFd(dirFd) {
    mEntry->mLock.lock();
    Refresh(dirFd, *mEntry, needNames);
}

StFolderChange::~StFolderChange() {
    if (mEntry->mLoaded && mChanged) {
        ChangeTime now;
        if (ReadChangeTime(mDirFd, &now)) {
            // The names follow the layer's own change exactly; whether they
            // were read in a step still counts from that reading.
            mEntry->mValidAt = now;
        } else {
            DropNames(*mEntry);
        }
    }
    mEntry->mLock.unlock();
}

bool StFolderChange::FindExisting(const std::string& name, std::string* existing) {
    for (int attempt = 0; attempt < 2 && mEntry->mLoaded; ++attempt) {
        auto it = mEntry->mNames.find(ntnames::FoldKey(name));
        if (it == mEntry->mNames.end()) {
            return false;
        }
        if (EntryExists(mDirFd, it->second)) {
            *existing = it->second;
            return true;
        }
        // Removed behind our back without the change time telling us yet.
        Load(mDirFd, *mEntry);
    }
    return false;
}

void StFolderChange::Added(const std::string& name) {
    mChanged = true;
    DropPrefixed(*mEntry);  // read again when next asked
    if (mEntry->mLoaded && mEntry->mNames.emplace(ntnames::FoldKey(name), name).second) {
        Cache().mTotalNames.fetch_add(1, std::memory_order_relaxed);
    }
}

void StFolderChange::Removed(const std::string& name) {
    mChanged = true;
    DropPrefixed(*mEntry);
    if (!mEntry->mLoaded) {
        return;
    }
    auto it = mEntry->mNames.find(ntnames::FoldKey(name));
    if (it != mEntry->mNames.end() && it->second == name) {
        mEntry->mNames.erase(it);
        Cache().mTotalNames.fetch_sub(1, std::memory_order_relaxed);
    }
}

}  // namespace ntlayer
