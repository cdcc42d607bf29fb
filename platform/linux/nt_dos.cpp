// The DOS-information store: attributes, settable creation time and parent
// hint of an item, kept in one extended attribute (see dos_info.h).
//
// Listing a folder needs every entry's attributes, and an extended
// attribute costs a system call per entry; so what was read is cached,
// keyed by the item and validated by its change time (writing the
// attribute, like any change to the item, moves the change time). The
// change time has the kernel's coarse clock, so two changes close together
// may leave it the same: a read that a write overtook is therefore never
// kept (the shard counts its writes), and changes of part of a record read
// the disk, never the cache.
//
// An item's record is kept with its file index once that is read: a node
// made by name asks for it, at a system call a time, just after the record.
// An item keeps its index while it lives, and one made later under its
// reused inode number has a later change time, so the index is given while
// the change time stays where it was. It is kept only when read a clock
// step or more after that change time, through a descriptor open since the
// item was looked at: no other item can have taken the inode number with
// that change time meanwhile.
//
// So is the finding that the item holds no attribute streams, the common
// case: a node made from disk asks just after the record, which it then
// finds in the entry it has just read rather than in a store of its own.
//
// So is the item's attribute list as a listing read it, with its index:
// a listed file, or a node made by its folder and name, costs neither a
// list nor a handle while the item stands. Files share a handful of
// distinct lists, so each distinct list is kept once and the entry points
// at it; past kMaxLists of them, new ones are not kept.
//
// Those questions come one after another from one thread about one item,
// so each thread keeps a copy of the entry it last found or filled: it
// answers while the item's change time is the one asked with and the
// shard has forgotten nothing since (its write count stands), without the
// shard's lock or a search of its map. The copy only ever answers what the
// entry said; whatever it does not know is asked of the shard.
#include "platform/linux/node_key_table.h"
#include "platform/linux/nt_internal.h"
#include "platform/linux/sys_calls.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <unordered_set>

namespace ntlayer {

namespace {

constexpr std::size_t kShards = 64;
// A shard full of entries starts again: at most 6,144 entries in 8,192 slots
// of about 100 bytes, some 50 MB in all.
constexpr std::size_t kMaxPerShard = 6144;
// Distinct attribute lists kept, each at most kLongestList bytes.
constexpr std::size_t kMaxLists = 1024;
constexpr std::size_t kLongestList = 192;

struct CachedInfo {
    std::int64_t mChangeSeconds = -1;
    std::uint32_t mChangeNanoseconds = 0;
    dosinfo::DosInfo mInfo;
    std::uint64_t mIndex = 0;          // the item's file index at this change time (0: not known)
    bool mNoAttributeStreams = false;  // the item held no attribute streams at this change time
    const std::string* mAttributeList = nullptr;  // as listed at this change time (interned; null: not known)
};

bool SameChangeTime(const CachedInfo& cached, const struct statx_timestamp& changed) {
    return cached.mChangeSeconds == changed.tv_sec && cached.mChangeNanoseconds == changed.tv_nsec;
}

struct Shard {
    std::mutex mLock;
    NodeKeyTable<CachedInfo> mEntries;  // guarded by mLock
    // Records of the shard's items written or forgotten: changed under
    // mLock, read without it by a thread's copy of an entry (LastFound).
    std::atomic<std::uint64_t> mWrites{0};
    // Held across the read, change and write of a record of one of the
    // shard's items (UpdateDosInfo); never while mLock is.
    std::mutex mUpdateLock;
};

Shard* Shards() {
    static Shard* sShards = new Shard[kShards];  // lives until the process ends
    return sShards;
}

Shard& ShardOf(const NodeKey& key) { return Shards()[NodeKeyHash()(key) % kShards]; }

// A thread's copy of the entry it last found or filled, with the write
// count of its shard then.
struct LastFound {
    const Shard* mShard = nullptr;
    NodeKey mKey;
    std::uint64_t mWrites = 0;
    CachedInfo mEntry;
};

thread_local LastFound tLastFound;

// Called under the shard's lock.
void NoteFound(const Shard& shard, const NodeKey& key, const CachedInfo& entry) {
    tLastFound = LastFound{&shard, key, shard.mWrites.load(std::memory_order_relaxed), entry};
}

// The thread's copy of `key`'s entry at the change time `changed`, while
// its shard has forgotten nothing since it was taken; else null.
const CachedInfo* LastFoundEntry(const Shard& shard, const NodeKey& key, const struct statx_timestamp& changed) {
    const LastFound& last = tLastFound;
    if (last.mShard != &shard || !(last.mKey == key) || !SameChangeTime(last.mEntry, changed) ||
        shard.mWrites.load(std::memory_order_acquire) != last.mWrites) {
        return nullptr;
    }
    return &last.mEntry;
}

// Keeps what a read found unless a write of the shard came after the read
// began (`writes`: the shard's count then): the record read may be older
// than the write, with the same change time.
void Remember(const NodeKey& key, const struct statx_timestamp& changed, const dosinfo::DosInfo& info,
              std::uint64_t writes) {
    Shard& shard = ShardOf(key);
    std::lock_guard<std::mutex> lock(shard.mLock);
    if (shard.mWrites.load(std::memory_order_relaxed) != writes) {
        return;
    }
    if (shard.mEntries.Size() >= kMaxPerShard) {
        shard.mEntries.Clear();
    }
    CachedInfo& slot = shard.mEntries[key];
    const bool same = SameChangeTime(slot, changed);
    slot = CachedInfo{changed.tv_sec, changed.tv_nsec, info, same ? slot.mIndex : 0, same && slot.mNoAttributeStreams,
                      same ? slot.mAttributeList : nullptr};
    NoteFound(shard, key, slot);
}

// Reads the record from disk; false when it cannot be read now.
bool ReadStoredDosInfo(int dirFd, const char* path, const struct statx& st, dosinfo::DosInfo* info) {
    *info = dosinfo::DosInfo{};
    if (!S_ISREG(st.stx_mode) && !S_ISDIR(st.stx_mode)) {
        return true;  // links and special files carry no user attributes
    }
    char buffer[dosinfo::kRecordSize + 1];
    const ssize_t length = Sys().GetXattr(dirFd, path, dosinfo::kAttributeName, buffer, sizeof buffer);
    if (length > 0) {
        // A record that is not ours counts as none.
        dosinfo::Decode(std::string_view(buffer, static_cast<std::size_t>(length)), info);
    } else if (length < 0 && errno != ENODATA) {
        return false;
    }
    return true;
}

}  // namespace

namespace {

// The remembered record while the item's change time stands (true);
// otherwise false with `writes` set for Remember.
bool RememberedDosInfo(const NodeKey& key, const struct statx& st, dosinfo::DosInfo* info, std::uint64_t* writes) {
    Shard& shard = ShardOf(key);
    if (const CachedInfo* last = LastFoundEntry(shard, key, st.stx_ctime); last != nullptr) {
        *info = last->mInfo;
        return true;
    }
    std::lock_guard<std::mutex> lock(shard.mLock);
    if (const CachedInfo* found = shard.mEntries.Find(key); found != nullptr && SameChangeTime(*found, st.stx_ctime)) {
        *info = found->mInfo;
        NoteFound(shard, key, *found);
        return true;
    }
    *writes = shard.mWrites.load(std::memory_order_relaxed);
    return false;
}

void ReadDosInfoAs(bool service, int dirFd, const char* path, const struct statx& st, dosinfo::DosInfo* info) {
    const NodeKey key = KeyOf(st);
    std::uint64_t writes = 0;
    if (RememberedDosInfo(key, st, info, &writes)) {
        return;
    }
    bool read;
    if (service) {
        StServiceFileIdentity identity;
        read = ReadStoredDosInfo(dirFd, path, st, info);
    } else {
        read = ReadStoredDosInfo(dirFd, path, st, info);
    }
    if (read && (S_ISREG(st.stx_mode) || S_ISDIR(st.stx_mode))) {
        Remember(key, st.stx_ctime, *info, writes);  // unreadable now: "none" is not remembered
    }
}

}  // namespace

void ReadDosInfo(int dirFd, const char* path, const struct statx& st, dosinfo::DosInfo* info) {
    ReadDosInfoAs(false, dirFd, path, st, info);
}

void ReadDosInfoAsService(int dirFd, const char* path, const struct statx& st, dosinfo::DosInfo* info) {
    ReadDosInfoAs(true, dirFd, path, st, info);
}

NTSTATUS UpdateDosInfo(int fd, const struct statx& st, const std::function<bool(dosinfo::DosInfo&)>& change) {
    std::lock_guard<std::mutex> update(ShardOf(KeyOf(st)).mUpdateLock);
    dosinfo::DosInfo info;
    bool read;
    int error;
    {
        StServiceFileIdentity service;
        read = ReadStoredDosInfo(fd, "", st, &info);
        error = errno;
    }
    if (!read) {
        return StatusFromErrno(error);
    }
    if (!change(info)) {
        return STATUS_SUCCESS;
    }
    return WriteDosInfo(fd, st, info);
}

NTSTATUS WriteDosInfo(int fd, const struct statx& st, const dosinfo::DosInfo& info) {
    const NodeKey key = KeyOf(st);
    int result;
    {
        StServiceFileIdentity service;
        if (info.Empty()) {
            result = Sys().RemoveXattr(fd, "", dosinfo::kAttributeName);
            if (result != 0 && errno == ENODATA) {
                result = 0;
            }
        } else {
            const std::string bytes = dosinfo::Encode(info);
            result = Sys().SetXattr(fd, "", dosinfo::kAttributeName, bytes.data(), bytes.size(), 0);
        }
    }
    const int error = errno;
    ForgetDosInfo(key);
    return result == 0 ? STATUS_SUCCESS : StatusFromErrno(error);
}

ULONG AttributesOf(const struct statx& st, const dosinfo::DosInfo& info) {
    ULONG attributes = 0;
    if (info.mHasAttributes) {
        attributes = info.mAttributes & dosinfo::kStoredAttributes;
    } else if (S_ISREG(st.stx_mode)) {
        attributes = FILE_ATTRIBUTE_ARCHIVE;  // what NTFS gives a new file
    }
    if (S_ISDIR(st.stx_mode)) {
        attributes |= FILE_ATTRIBUTE_DIRECTORY;
    } else if (S_ISLNK(st.stx_mode)) {
        attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
    }
    if (st.stx_attributes_mask & st.stx_attributes & 0x04 /*STATX_ATTR_COMPRESSED*/) {
        attributes |= FILE_ATTRIBUTE_COMPRESSED;
    }
    if (st.stx_attributes_mask & st.stx_attributes & 0x0800 /*STATX_ATTR_ENCRYPTED*/) {
        attributes |= FILE_ATTRIBUTE_ENCRYPTED;
    }
    if (st.stx_attributes_mask & st.stx_attributes & 0x00200000 /*STATX_ATTR_MOUNT_ROOT*/) {
        attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
    }
    return attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
}

LONGLONG FileTimeOf(const struct statx_timestamp& ts) {
    constexpr LONGLONG kEpochDifference = 11644473600LL;  // seconds from 1601 to 1970
    return (ts.tv_sec + kEpochDifference) * 10000000LL + ts.tv_nsec / 100;
}

LONGLONG CreationTimeOf(const struct statx& st, const dosinfo::DosInfo& info) {
    if (info.mHasCreationTime) {
        return static_cast<LONGLONG>(info.mCreationTime);
    }
    if (st.stx_mask & 0x0800U /*STATX_BTIME*/) {
        return FileTimeOf(st.stx_btime);
    }
    const LONGLONG modified = FileTimeOf(st.stx_mtime);
    const LONGLONG changed = FileTimeOf(st.stx_ctime);
    return modified < changed ? modified : changed;
}

bool FindKeptFileIndex(const struct statx& st, std::uint64_t* index) {
    const NodeKey key = KeyOf(st);
    Shard& shard = ShardOf(key);
    if (const CachedInfo* last = LastFoundEntry(shard, key, st.stx_ctime); last != nullptr && last->mIndex != 0) {
        *index = last->mIndex;
        return true;
    }
    std::lock_guard<std::mutex> lock(shard.mLock);
    const CachedInfo* found = shard.mEntries.Find(key);
    if (found == nullptr || !SameChangeTime(*found, st.stx_ctime) || found->mIndex == 0) {
        return false;
    }
    *index = found->mIndex;
    NoteFound(shard, key, *found);
    return true;
}

void KeepFileIndex(const struct statx& st, std::uint64_t index) {
    if (index == 0 || !ChangedAStepBeforeNow(st.stx_ctime.tv_sec, st.stx_ctime.tv_nsec)) {
        return;
    }
    const NodeKey key = KeyOf(st);
    Shard& shard = ShardOf(key);
    std::lock_guard<std::mutex> lock(shard.mLock);
    if (CachedInfo* found = shard.mEntries.Find(key); found != nullptr && SameChangeTime(*found, st.stx_ctime)) {
        found->mIndex = index;
        NoteFound(shard, key, *found);
    }
}

namespace {

// The kept copy of `list`, made when new and room is left; null otherwise.
// Copies live until the process ends: entries point at them without a lock.
const std::string* InternedList(std::string_view list) {
    struct Lists {
        std::mutex mLock;
        std::unordered_set<std::string> mLists;  // guarded by mLock; nodes never move
    };
    static auto* sLists = new Lists;  // lives until the process ends
    std::lock_guard<std::mutex> lock(sLists->mLock);
    const auto found = sLists->mLists.find(std::string(list));
    if (found != sLists->mLists.end()) {
        return &*found;
    }
    if (sLists->mLists.size() >= kMaxLists) {
        return nullptr;
    }
    return &*sLists->mLists.emplace(list).first;
}

}  // namespace

bool FindKeptAttributeList(const struct statx& st, char* buffer, std::size_t size, std::size_t* length,
                           std::uint64_t* index) {
    const NodeKey key = KeyOf(st);
    Shard& shard = ShardOf(key);
    const auto copy = [&](const CachedInfo& entry) {
        if (entry.mAttributeList == nullptr || entry.mIndex == 0 || entry.mAttributeList->size() > size) {
            return false;
        }
        std::memcpy(buffer, entry.mAttributeList->data(), entry.mAttributeList->size());
        *length = entry.mAttributeList->size();
        *index = entry.mIndex;
        return true;
    };
    if (const CachedInfo* last = LastFoundEntry(shard, key, st.stx_ctime); last != nullptr && copy(*last)) {
        return true;
    }
    std::lock_guard<std::mutex> lock(shard.mLock);
    const CachedInfo* found = shard.mEntries.Find(key);
    if (found == nullptr || !SameChangeTime(*found, st.stx_ctime) || !copy(*found)) {
        return false;
    }
    NoteFound(shard, key, *found);
    return true;
}

void KeepAttributeList(const struct statx& st, std::string_view list, std::uint64_t index,
                       const struct timespec& lookedAt) {
    if (index == 0 || list.size() > kLongestList ||
        !ChangedAStepBefore(st.stx_ctime.tv_sec, st.stx_ctime.tv_nsec, lookedAt)) {
        return;
    }
    const std::string* kept = InternedList(list);
    if (kept == nullptr) {
        return;
    }
    const NodeKey key = KeyOf(st);
    Shard& shard = ShardOf(key);
    std::lock_guard<std::mutex> lock(shard.mLock);
    if (CachedInfo* found = shard.mEntries.Find(key); found != nullptr && SameChangeTime(*found, st.stx_ctime)) {
        found->mAttributeList = kept;
        found->mIndex = index;
        NoteFound(shard, key, *found);
    }
}

bool FindRememberedParentHint(const NodeKey& key, std::uint64_t* parentIndex) {
    Shard& shard = ShardOf(key);
    std::lock_guard<std::mutex> lock(shard.mLock);
    const CachedInfo* found = shard.mEntries.Find(key);
    if (found == nullptr || !found->mInfo.mHasParentHint || found->mInfo.mParentIndex == 0) {
        return false;
    }
    *parentIndex = found->mInfo.mParentIndex;
    return true;
}

bool FindKeptNoAttributeStreams(const struct statx& st) {
    const NodeKey key = KeyOf(st);
    Shard& shard = ShardOf(key);
    if (const CachedInfo* last = LastFoundEntry(shard, key, st.stx_ctime);
        last != nullptr && last->mNoAttributeStreams) {
        return true;
    }
    std::lock_guard<std::mutex> lock(shard.mLock);
    const CachedInfo* found = shard.mEntries.Find(key);
    return found != nullptr && SameChangeTime(*found, st.stx_ctime) && found->mNoAttributeStreams;
}

bool KeepNoAttributeStreams(const struct statx& st, const struct timespec& lookedAt) {
    if (!ChangedAStepBefore(st.stx_ctime.tv_sec, st.stx_ctime.tv_nsec, lookedAt)) {
        return true;  // nothing may be kept of it anywhere
    }
    const NodeKey key = KeyOf(st);
    Shard& shard = ShardOf(key);
    std::lock_guard<std::mutex> lock(shard.mLock);
    CachedInfo* found = shard.mEntries.Find(key);
    if (found == nullptr || !SameChangeTime(*found, st.stx_ctime)) {
        return false;
    }
    found->mNoAttributeStreams = true;
    NoteFound(shard, key, *found);
    return true;
}

void ForgetDosInfo(const NodeKey& key) {
    Shard& shard = ShardOf(key);
    std::lock_guard<std::mutex> lock(shard.mLock);
    shard.mWrites.fetch_add(1, std::memory_order_release);  // a read under way keeps nothing either, nor a copy
    shard.mEntries.Erase(key);
}

bool ChangedAStepBefore(std::int64_t seconds, std::int64_t nanoseconds, const struct timespec& lookedAt) {
    constexpr std::int64_t kChangeTimeStepNs = 100 * 1000 * 1000;
    const std::int64_t ageNs =
        (static_cast<std::int64_t>(lookedAt.tv_sec) - seconds) * 1000000000 + (lookedAt.tv_nsec - nanoseconds);
    return ageNs >= kChangeTimeStepNs;
}

bool ChangedAStepBeforeNow(std::int64_t seconds, std::int64_t nanoseconds) {
    struct timespec now;
    return clock_gettime(CLOCK_REALTIME, &now) == 0 && ChangedAStepBefore(seconds, nanoseconds, now);
}

}  // namespace ntlayer
