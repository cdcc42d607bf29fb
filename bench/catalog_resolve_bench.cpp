// Resolving catalog nodes against the system calls underneath: a tree of
// 100,000 files (10 x 10 folders of 1,000 files each) is resolved by AFP ID
// and by AFP path through a volume's node table, warm (every node cached)
// and cold (after the node table is dropped), against loops of
// open_by_handle_at (for IDs) and openat (for paths) over the same items.
// Targets: warm within 1.5x of the raw loop, cold within 3x. The volume's
// changes are watched, as the server watches every volume's.
//
// Two more loops measure the least a sound cold lookup can do, so that the
// cold ratios can be read against what the kernel makes them cost. By ID:
// open the handle, look at the item, ask the kernel for its path, open that
// path again beneath the root (the proof that it lies inside) and check it
// is the same item. By folder and name: open the folder again by its path
// beneath the root and check it is the folder (a folder can have been
// moved out since it was last seen), then open and look at the item in it
// and read its file index (which its ID maps). Neither reads the item's
// AFP info or the folder's ID, which a catalog node also needs.
// Two more keep each folder's proof and make the system calls a cold
// catalog node made while it still opened a descriptor that reads. A last
// pair makes the fewer calls a cold node made while it still opened its
// item at all (by ID, less the listing of the item's extended
// attributes); a cold node of a file now reads it through its kept folder
// instead (two calls by path, three by ID), so the catalog can come out
// below them. The cold rounds and that pair also give their
// processor time in user space and in the kernel: the kernel's is the same
// on both sides, so the catalog's own work shows apart from the system
// calls. A compact catalog over the same calls (each node one small
// record, every table one flat array) shows what a catalog with its memory
// laid out for cold lookups would cost.
//
// Usage: qvnt_catalog_resolve_bench [rounds] [folder on the file system to
// measure] (default 5 rounds, a fresh folder under $TMPDIR or /tmp, removed
// at the end). Run it from a Release build. QVNT_BENCH_NO_MIGRATION=1 turns
// ServerMigratesDotUnderscoreFiles off, to see what looking for each
// file's "._" companion costs. QVNT_BENCH_PHASES=1 writes each phase's
// name to stderr as it starts, so that a system-call trace (strace -f) can
// be cut into phases and the calls per new node counted.
// QVNT_BENCH_CATALOG_ONLY=1 leaves the raw loops out, for a profile of the
// catalog's lookups alone.
#include "Service/catalog/NTNativeSettings.h"
#include "Service/foundation/base/afp_unicode.h"
#include "Service/foundation/base/server_settings.h"
#include "Service/volumes/afp_volume.h"
#include "Service/volumes/volume_changes.h"
#include "bench/bench_log_levels.h"
#include "bench/bench_support.h"
#include "platform/process_memory.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

constexpr int kTop = 10;
constexpr int kMiddle = 10;
// Files per folder; QVNT_BENCH_FILES_PER_FOLDER makes a smaller tree for
// profiling.
int FilesPerFolder() {
    const char* value = std::getenv("QVNT_BENCH_FILES_PER_FOLDER");
    return value != nullptr && std::atoi(value) > 0 ? std::atoi(value) : 1000;
}
const int kFiles = FilesPerFolder();

using Clock = std::chrono::steady_clock;

void Phase(const char* name) {
    static const bool enabled = std::getenv("QVNT_BENCH_PHASES") != nullptr;
    if (enabled) {
        std::fprintf(stderr, "phase: %s\n", name);
    }
}

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The calling thread's processor time in user space and in the kernel, to
// tell the catalog's own work from the system calls it makes.
struct CPUTime {
    double mUser = 0;
    double mSystem = 0;
};

CPUTime ThreadCPUNow() {
    struct rusage usage {};
    getrusage(RUSAGE_THREAD, &usage);
    const auto seconds = [](const struct timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
    return CPUTime{seconds(usage.ru_utime), seconds(usage.ru_stime)};
}

// Runs `loop`, adding its processor time to `spent`; gives what it gives.
template <class Loop>
double Timed(CPUTime* spent, Loop loop) {
    const CPUTime before = ThreadCPUNow();
    const double seconds = loop();
    const CPUTime after = ThreadCPUNow();
    spent->mUser = after.mUser - before.mUser;
    spent->mSystem = after.mSystem - before.mSystem;
    return seconds;
}

struct Item {
    std::string relative;  // "t3/m7/file 0042.txt"
    WString afpPath;       // the same with NUL separators
    LONG id = 0;
    std::vector<char> handleBytes;  // struct file_handle for open_by_handle_at
};

void Fail(const char* what) {
    std::perror(what);
    std::exit(1);
}

std::vector<Item> MakeTree(const std::string& root) {
    std::vector<Item> items;
    items.reserve(kTop * kMiddle * kFiles);
    for (int t = 0; t < kTop; ++t) {
        for (int m = 0; m < kMiddle; ++m) {
            const std::string folder = "t" + std::to_string(t) + "/m" + std::to_string(m);
            std::filesystem::create_directories(root + "/" + folder);
            for (int f = 0; f < kFiles; ++f) {
                char name[32];
                std::snprintf(name, sizeof name, "file %04d.txt", f);
                Item item;
                item.relative = folder + "/" + name;
                const int fd = open((root + "/" + item.relative).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
                if (fd < 0) {
                    Fail("open");
                }
                close(fd);
                item.afpPath = Utf8ToUtf16(item.relative);
                for (char16_t& c : item.afpPath) {
                    if (c == u'/') {
                        c = u'\0';
                    }
                }
                items.push_back(std::move(item));
            }
        }
    }
    return items;
}

// ---- the raw loops ----

double RawOpenByHandle(int mountFd, std::vector<Item>& items) {
    const auto start = Clock::now();
    for (Item& item : items) {
        const int fd = open_by_handle_at(mountFd, reinterpret_cast<struct file_handle*>(item.handleBytes.data()),
                                         O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            Fail("open_by_handle_at");
        }
        close(fd);
    }
    return Seconds(start);
}

double RawOpenAt(int rootFd, const std::vector<Item>& items) {
    const auto start = Clock::now();
    for (const Item& item : items) {
        const int fd = openat(rootFd, item.relative.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            Fail("openat");
        }
        close(fd);
    }
    return Seconds(start);
}

// ---- the least a sound cold lookup does ----

int OpenBeneath(int dirFd, const char* path, std::uint64_t flags) {
    struct open_how how{};
    how.flags = flags | O_PATH | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
    return static_cast<int>(syscall(SYS_openat2, dirFd, path, &how, sizeof how));
}

bool SameItem(const struct statx& a, const struct statx& b) {
    return a.stx_ino == b.stx_ino && a.stx_dev_major == b.stx_dev_major && a.stx_dev_minor == b.stx_dev_minor;
}

double SoundByHandle(int mountFd, const std::string& rootPath, std::vector<Item>& items) {
    const auto start = Clock::now();
    for (Item& item : items) {
        const int fd = open_by_handle_at(mountFd, reinterpret_cast<struct file_handle*>(item.handleBytes.data()),
                                         O_PATH | O_CLOEXEC);
        struct statx found;
        if (fd < 0 || statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &found) != 0) {
            Fail("open_by_handle_at");
        }
        char proc[64], path[PATH_MAX];
        std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
        const ssize_t length = readlink(proc, path, sizeof path - 1);
        if (length <= static_cast<ssize_t>(rootPath.size())) {
            Fail("readlink");
        }
        path[length] = '\0';
        const int againFd = OpenBeneath(mountFd, path + rootPath.size() + 1, 0);
        struct statx again;
        if (againFd < 0 || statx(againFd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &again) != 0 ||
            !SameItem(found, again)) {
            Fail("openat2");
        }
        close(againFd);
        close(fd);
    }
    return Seconds(start);
}

double SoundByFolderAndName(int rootFd, const std::vector<Item>& items) {
    const auto start = Clock::now();
    std::vector<char> handle(sizeof(struct file_handle) + MAX_HANDLE_SZ);
    for (const Item& item : items) {
        const std::size_t slash = item.relative.rfind('/');
        const std::string folder = item.relative.substr(0, slash);
        struct statx folderSt, st;
        const int folderFd = OpenBeneath(rootFd, folder.c_str(), O_DIRECTORY);
        if (folderFd < 0 || statx(folderFd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &folderSt) != 0) {
            Fail("openat2 folder");
        }
        const int fd = OpenBeneath(folderFd, item.relative.c_str() + slash + 1, 0);
        auto* fileHandle = reinterpret_cast<struct file_handle*>(handle.data());
        fileHandle->handle_bytes = MAX_HANDLE_SZ;
        int mountID = 0;
        if (fd < 0 || statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &st) != 0 ||
            name_to_handle_at(fd, "", fileHandle, &mountID, AT_EMPTY_PATH) != 0) {
            Fail("openat2 item");
        }
        close(fd);
        close(folderFd);
    }
    return Seconds(start);
}

// ---- the same, each folder proven once ----
// What a lookup costs once the proof that a folder lies inside is kept per
// folder (as a change monitor lets it be): by ID, the item opened by its
// handle, looked at and named by the kernel, its folder's proof looked up;
// by folder and name, the item opened beneath its kept folder, looked at
// and its file index read. A folder met for the first time is proven as
// above.

double CachedProofsByHandle(int mountFd, const std::string& rootPath, std::vector<Item>& items) {
    std::unordered_map<std::string, bool> proven;
    const auto start = Clock::now();
    for (Item& item : items) {
        const int fd = open_by_handle_at(mountFd, reinterpret_cast<struct file_handle*>(item.handleBytes.data()),
                                         O_PATH | O_CLOEXEC);
        struct statx found;
        if (fd < 0 || statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &found) != 0) {
            Fail("open_by_handle_at");
        }
        char proc[64], path[PATH_MAX];
        std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
        const ssize_t length = readlink(proc, path, sizeof path - 1);
        if (length <= static_cast<ssize_t>(rootPath.size())) {
            Fail("readlink");
        }
        const std::string below(path + rootPath.size() + 1, static_cast<std::size_t>(length) - rootPath.size() - 1);
        const std::string folder = below.substr(0, below.rfind('/'));
        if (proven.find(folder) == proven.end()) {
            const int folderFd = OpenBeneath(mountFd, folder.c_str(), O_DIRECTORY);
            struct statx folderSt;
            if (folderFd < 0 || statx(folderFd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &folderSt) != 0) {
                Fail("openat2 folder");
            }
            close(folderFd);
            proven.emplace(folder, true);
        }
        close(fd);
    }
    return Seconds(start);
}

// The folders a loop keeps open beneath the root, each opened (and, with
// `lookOnOpen`, looked at) the first time an item of it comes; closed at
// the end of the loop, outside its timing.
class KeptFolders {
public:
    KeptFolders(int rootFd, bool lookOnOpen) : mRootFd(rootFd), mLookOnOpen(lookOnOpen) {}
    ~KeptFolders() {
        for (const auto& [folder, fd] : mFolders) {
            close(fd);
        }
    }
    KeptFolders(const KeptFolders&) = delete;
    KeptFolders& operator=(const KeptFolders&) = delete;

    int Get(const std::string& folder) {
        auto kept = mFolders.find(folder);
        if (kept == mFolders.end()) {
            const int folderFd = OpenBeneath(mRootFd, folder.c_str(), O_DIRECTORY);
            struct statx folderSt;
            if (folderFd < 0 ||
                (mLookOnOpen && statx(folderFd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &folderSt) != 0)) {
                Fail("openat2 folder");
            }
            kept = mFolders.emplace(folder, folderFd).first;
        }
        return kept->second;
    }

private:
    const int mRootFd;
    const bool mLookOnOpen;
    std::unordered_map<std::string, int> mFolders;
};

double CachedProofsByFolderAndName(int rootFd, const std::vector<Item>& items) {
    KeptFolders folders(rootFd, true);
    std::vector<char> handle(sizeof(struct file_handle) + MAX_HANDLE_SZ);
    const auto start = Clock::now();
    for (const Item& item : items) {
        const std::size_t slash = item.relative.rfind('/');
        const std::string folder = item.relative.substr(0, slash);
        const int keptFd = folders.Get(folder);
        struct statx st;
        const int fd = OpenBeneath(keptFd, item.relative.c_str() + slash + 1, 0);
        auto* fileHandle = reinterpret_cast<struct file_handle*>(handle.data());
        fileHandle->handle_bytes = MAX_HANDLE_SZ;
        int mountID = 0;
        if (fd < 0 || statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &st) != 0 ||
            name_to_handle_at(fd, "", fileHandle, &mountID, AT_EMPTY_PATH) != 0) {
            Fail("openat2 item");
        }
        close(fd);
    }
    return Seconds(start);
}

// ---- a cold node's system calls before it held no data descriptor ----
// Each folder proven once as above, and then what a cold node read
// besides, while its handle held a descriptor that reads: by ID, the item opened again by its name beneath its kept
// folder with a descriptor that reads (checked to be the item), and its
// folder looked at (the names kept for the "._" companion question are as
// current as that look; its attribute names come from the listing kept
// since the first pass, with no call); by folder and
// name, the folder looked at, the item opened beneath it without access,
// looked at, reopened to read, and its file index read. Kept as the
// reference of what the fewer calls below saved.

// An item found by its handle as a cold node finds it: opened by the
// handle, looked at, and placed by the path the kernel gives it in its
// kept folder.
struct FoundItem {
    int mFd = -1;
    int mFolderFd = -1;
    struct statx mStat {};
    char mPath[PATH_MAX];
    const char* mName = nullptr;  // within mPath
};

void FindByHandle(int mountFd, const std::string& rootPath, Item& item, KeptFolders& folders, FoundItem* found) {
    found->mFd = open_by_handle_at(mountFd, reinterpret_cast<struct file_handle*>(item.handleBytes.data()),
                                   O_PATH | O_CLOEXEC);
    if (found->mFd < 0 || statx(found->mFd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &found->mStat) != 0) {
        Fail("open_by_handle_at");
    }
    char proc[64];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", found->mFd);
    const ssize_t length = readlink(proc, found->mPath, sizeof found->mPath - 1);
    if (length <= static_cast<ssize_t>(rootPath.size())) {
        Fail("readlink");
    }
    found->mPath[length] = '\0';
    char* const below = found->mPath + rootPath.size() + 1;
    char* const slash = std::strrchr(below, '/');
    *slash = '\0';
    found->mName = slash + 1;
    found->mFolderFd = folders.Get(below);
}

double NodeCallsByHandle(int mountFd, const std::string& rootPath, std::vector<Item>& items) {
    KeptFolders folders(mountFd, true);
    const auto start = Clock::now();
    for (Item& item : items) {
        FoundItem found;
        FindByHandle(mountFd, rootPath, item, folders, &found);
        const int fd = found.mFd;
        const int keptFd = found.mFolderFd;
        struct open_how how{};
        how.flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
        const int dataFd = static_cast<int>(syscall(SYS_openat2, keptFd, found.mName, &how, sizeof how));
        struct statx again, folderSt;
        if (dataFd < 0 || statx(dataFd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &again) != 0 ||
            !SameItem(found.mStat, again) || statx(keptFd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &folderSt) != 0) {
            Fail("openat2 item");
        }
        close(fd);
        close(dataFd);
    }
    return Seconds(start);
}

// An item found by its folder and name as a cold node finds it: its kept
// folder looked at, the item opened beneath it without access and looked
// at. The item's descriptor (O_PATH).
int LookInKeptFolder(KeptFolders& folders, const Item& item) {
    const std::size_t slash = item.relative.rfind('/');
    const int keptFd = folders.Get(item.relative.substr(0, slash));
    struct statx folderSt, st;
    if (statx(keptFd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &folderSt) != 0) {
        Fail("statx folder");
    }
    const int fd = OpenBeneath(keptFd, item.relative.c_str() + slash + 1, 0);
    if (fd < 0 || statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &st) != 0) {
        Fail("openat2 item");
    }
    return fd;
}

double NodeCallsByFolderAndName(int rootFd, const std::vector<Item>& items) {
    KeptFolders folders(rootFd, false);
    std::vector<char> handle(sizeof(struct file_handle) + MAX_HANDLE_SZ);
    const auto start = Clock::now();
    for (const Item& item : items) {
        const int fd = LookInKeptFolder(folders, item);
        char proc[64];
        std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
        const int dataFd = open(proc, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        close(fd);
        auto* fileHandle = reinterpret_cast<struct file_handle*>(handle.data());
        fileHandle->handle_bytes = MAX_HANDLE_SZ;
        int mountID = 0;
        if (dataFd < 0 || name_to_handle_at(dataFd, "", fileHandle, &mountID, AT_EMPTY_PATH) != 0) {
            Fail("reopen item");
        }
        close(dataFd);
    }
    return Seconds(start);
}

// ---- the calls a cold node made while it opened its item ----
// The node's handle holds the descriptor it was found by: by ID, no
// second open of the item by its name (the kept proof already places it;
// a descriptor to read is opened when a fork is), the folder looked at as
// above; by folder and name, the item opened right in its kept folder and
// its file index read from the descriptor that looked at it (no reopen to
// read). The caller's right to read is checked by the kernel at the open
// (faccessat as the caller) and again when a fork opens the data. The
// catalog's cold times over these are what its own work (node table,
// names, handles, the extended attributes it lists) adds.

double FewerCallsByHandle(int mountFd, const std::string& rootPath, std::vector<Item>& items) {
    KeptFolders folders(mountFd, true);
    const auto start = Clock::now();
    for (Item& item : items) {
        FoundItem found;
        FindByHandle(mountFd, rootPath, item, folders, &found);
        const int fd = found.mFd;
        const int keptFd = found.mFolderFd;
        struct statx folderSt;
        if (statx(keptFd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &folderSt) != 0) {
            Fail("statx folder");
        }
        close(fd);
    }
    return Seconds(start);
}

double FewerCallsByFolderAndName(int rootFd, const std::vector<Item>& items) {
    KeptFolders folders(rootFd, false);
    std::vector<char> handle(sizeof(struct file_handle) + MAX_HANDLE_SZ);
    const auto start = Clock::now();
    for (const Item& item : items) {
        const int fd = LookInKeptFolder(folders, item);
        auto* fileHandle = reinterpret_cast<struct file_handle*>(handle.data());
        fileHandle->handle_bytes = MAX_HANDLE_SZ;
        int mountID = 0;
        if (name_to_handle_at(fd, "", fileHandle, &mountID, AT_EMPTY_PATH) != 0) {
            Fail("name_to_handle_at item");
        }
        close(fd);
    }
    return Seconds(start);
}

// ---- a compact catalog over the fewer calls ----
// What a catalog whose cold node is one small record costs over the calls
// a cold node makes (five by ID, four by folder and name): by ID, the
// item's file index from the ID map (by name, its ID from its index), its
// attributes from a record kept by its key, its folder's ID by the
// folder's key, its name as UTF-16 in precomposed form, the "._" companion
// looked for in the folder's names, and the node filed by ID and by folder
// ID and name after both are found free. Every table is one flat array (open addressing), so
// that each look costs one miss at most. It is the catalog a redesign of
// the node's memory would give, set beside the real one: not a bound.

// Open addressing from 64-bit keys (never 0) to 32-bit values.
class FlatIndex {
public:
    explicit FlatIndex(std::size_t capacity) {
        std::size_t size = 16;
        while (size < capacity * 2) {
            size *= 2;
        }
        mSlots.assign(size, Slot{});
    }
    void Clear() { std::fill(mSlots.begin(), mSlots.end(), Slot{}); }
    const std::uint32_t* Find(std::uint64_t key) const {
        for (std::size_t at = Home(key);; at = (at + 1) & (mSlots.size() - 1)) {
            if (mSlots[at].mKey == key) {
                return &mSlots[at].mValue;
            }
            if (mSlots[at].mKey == 0) {
                return nullptr;
            }
        }
    }
    void Set(std::uint64_t key, std::uint32_t value) {
        std::size_t at = Home(key);
        while (mSlots[at].mKey != 0 && mSlots[at].mKey != key) {
            at = (at + 1) & (mSlots.size() - 1);
        }
        mSlots[at] = Slot{key, value};
    }

private:
    struct Slot {
        std::uint64_t mKey = 0;
        std::uint32_t mValue = 0;
    };
    std::size_t Home(std::uint64_t key) const {
        return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ULL) >> 32) & (mSlots.size() - 1);
    }
    std::vector<Slot> mSlots;
};

std::uint64_t NameKey(std::uint64_t folder, std::u16string_view name) {
    std::uint64_t hash = 1469598103934665603ULL ^ folder;
    for (char16_t c : name) {
        hash = (hash ^ c) * 1099511628211ULL;
    }
    return hash | 1;
}

struct CompactNode {
    LONG mID = 0;
    LONG mParentID = 0;
    std::uint32_t mAttributes = 0;
    std::int64_t mModified = 0;
    std::uint64_t mSize = 0;
    WString mName;
};

class CompactCatalog {
public:
    // What the real catalog keeps across a cold round: the ID map, the
    // items' kept records, the folders' IDs and the folders' names.
    CompactCatalog(int rootFd, const std::vector<Item>& items)
        : mIDToIndex(items.size()), mIndexToID(items.size()), mRecords(items.size()), mFolderIDs(256),
          mFolderNames(items.size()), mByID(items.size()), mByName(items.size()) {
        LONG nextFolderID = 1 << 24;
        for (std::size_t i = 0; i < items.size(); ++i) {
            struct statx st;
            if (statx(rootFd, items[i].relative.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &st) != 0) {
                Fail("statx item");
            }
            mIDToIndex.Set(static_cast<std::uint64_t>(items[i].id), static_cast<std::uint32_t>(i));
            mIndexToID.Set(st.stx_ino, static_cast<std::uint32_t>(items[i].id));
            mRecords.Set(st.stx_ino, 0x20);  // the archive bit, as a DOS record holds it
            const std::string folder = items[i].relative.substr(0, items[i].relative.rfind('/'));
            struct statx folderSt;
            if (statx(rootFd, folder.c_str(), 0, STATX_BASIC_STATS, &folderSt) != 0) {
                Fail("statx folder");
            }
            if (mFolderIDs.Find(folderSt.stx_ino) == nullptr) {
                mFolderIDs.Set(folderSt.stx_ino, static_cast<std::uint32_t>(nextFolderID++));
            }
            const std::string name = items[i].relative.substr(items[i].relative.rfind('/') + 1);
            mFolderNames.Set(NameKey(folderSt.stx_ino, Utf8ToUtf16(name)), 1);
        }
        mNodes.reserve(items.size());
    }

    void Drop() {
        mNodes.clear();
        mByID.Clear();
        mByName.Clear();
    }

    // An item found by its ID: the ID map gave its index.
    void FileByID(const Item& item, const FoundItem& found, const struct statx& folderSt) {
        if (mIDToIndex.Find(static_cast<std::uint64_t>(item.id)) == nullptr) {
            Fail("compact catalog: no index");
        }
        FileNode(item.id, found.mStat, found.mName, folderSt);
    }

    // An item found by its folder and name: its index (kept with its
    // record) gives its ID.
    void FileByName(const struct statx& st, const char* diskName, const struct statx& folderSt) {
        const std::uint32_t* id = mIndexToID.Find(st.stx_ino);
        if (id == nullptr) {
            Fail("compact catalog: no ID");
        }
        FileNode(static_cast<LONG>(*id), st, diskName, folderSt);
    }

    std::size_t Filed() const { return mNodes.size(); }

private:
    void FileNode(LONG id, const struct statx& st, const char* diskName, const struct statx& folderSt) {
        const std::uint32_t* attributes = mRecords.Find(st.stx_ino);
        const std::uint32_t* folderID = mFolderIDs.Find(folderSt.stx_ino);
        if (attributes == nullptr || folderID == nullptr) {
            Fail("compact catalog: not kept");
        }
        WString scratch;
        WString name = PrecomposedForm(Utf8ToUtf16(diskName), scratch);
        WString companion = u"._" + name;
        mCompanions += mFolderNames.Find(NameKey(folderSt.stx_ino, companion)) != nullptr;
        const std::uint64_t nameKey = NameKey(*folderID, name);
        if (mByID.Find(static_cast<std::uint64_t>(id)) != nullptr || mByName.Find(nameKey) != nullptr) {
            return;  // filed already
        }
        const auto slot = static_cast<std::uint32_t>(mNodes.size());
        mNodes.push_back(CompactNode{id, static_cast<LONG>(*folderID), *attributes, st.stx_mtime.tv_sec, st.stx_size,
                                     std::move(name)});
        mByID.Set(static_cast<std::uint64_t>(id), slot);
        mByName.Set(nameKey, slot);
    }

    FlatIndex mIDToIndex, mIndexToID, mRecords, mFolderIDs, mFolderNames, mByID, mByName;
    std::vector<CompactNode> mNodes;
    std::size_t mCompanions = 0;
};

double CompactCatalogByHandle(int mountFd, const std::string& rootPath, std::vector<Item>& items,
                              CompactCatalog& catalog) {
    catalog.Drop();
    KeptFolders folders(mountFd, true);
    const auto start = Clock::now();
    for (Item& item : items) {
        FoundItem found;
        FindByHandle(mountFd, rootPath, item, folders, &found);
        struct statx folderSt;
        if (statx(found.mFolderFd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &folderSt) != 0) {
            Fail("statx folder");
        }
        catalog.FileByID(item, found, folderSt);
        close(found.mFd);
    }
    const double seconds = Seconds(start);
    if (catalog.Filed() != items.size()) {
        Fail("compact catalog: not every item filed");
    }
    return seconds;
}

// By folder and name, over the four calls a cold node made through an open: the kept
// folder looked at, the item opened beneath it and looked at (its index
// is kept with its record: no call reads it), and closed.
double CompactCatalogByFolderAndName(int rootFd, const std::vector<Item>& items, CompactCatalog& catalog) {
    catalog.Drop();
    KeptFolders folders(rootFd, false);
    const auto start = Clock::now();
    for (const Item& item : items) {
        const std::size_t slash = item.relative.rfind('/');
        const int keptFd = folders.Get(item.relative.substr(0, slash));
        const char* name = item.relative.c_str() + slash + 1;
        struct statx folderSt, st;
        if (statx(keptFd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &folderSt) != 0) {
            Fail("statx folder");
        }
        const int fd = OpenBeneath(keptFd, name, 0);
        if (fd < 0 || statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &st) != 0) {
            Fail("openat2 item");
        }
        catalog.FileByName(st, name, folderSt);
        close(fd);
    }
    const double seconds = Seconds(start);
    if (catalog.Filed() != items.size()) {
        Fail("compact catalog: not every item filed");
    }
    return seconds;
}

// ---- the catalog ----
// Never inlined, so that a profile tells the two apart.

[[gnu::noinline]] double ResolveIDs(afp_volume& volume, const std::vector<Item>& items) {
    const auto start = Clock::now();
    for (const Item& item : items) {
        CatNodeEntryRef holder;
        volume.GetCatNodeEntry(item.id, WString(), holder);
        if (!holder) {
            std::fprintf(stderr, "ID %ld did not resolve\n", static_cast<long>(item.id));
            std::exit(1);
        }
    }
    return Seconds(start);
}

[[gnu::noinline]] double ResolvePaths(afp_volume& volume, const std::vector<Item>& items) {
    const auto start = Clock::now();
    for (const Item& item : items) {
        CatNodeEntryRef holder;
        volume.GetCatNodeEntry(kAFPID_Root, item.afpPath, holder);
        if (!holder) {
            std::fprintf(stderr, "%s did not resolve\n", item.relative.c_str());
            std::exit(1);
        }
    }
    return Seconds(start);
}

struct Series {
    std::vector<double> values;
    void Add(double value) { values.push_back(value); }
    // "name  min/median/max", and the target when there is one.
    void Print(const char* name, double target = 0) const {
        std::printf("  %-32s %s", name, Triple(values).c_str());
        if (target > 0) {
            std::printf("  (target <= %.1f)", target);
        }
        std::printf("\n");
    }
};

}  // namespace

int main(int argc, char** argv) {
    UseServiceDefaultLogThresholds();
    UseServiceDebugClock();
    UseServerAllocatorSettings();  // as the service sets it at its start
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    std::string base;
    bool removeAtEnd = false;
    if (argc > 2) {
        base = argv[2];
    } else {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/qvnt-resolve-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            Fail("mkdtemp");
        }
        base = pattern;
        removeAtEnd = true;
    }
    const std::string root = base + "/vol";
    std::filesystem::create_directories(root);
    std::printf("building %d files in %s ...\n", kTop * kMiddle * kFiles, root.c_str());
    std::vector<Item> items = MakeTree(root);

    const int rootFd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0) {
        Fail("open root");
    }
    for (Item& item : items) {
        item.handleBytes.resize(sizeof(struct file_handle) + MAX_HANDLE_SZ);
        auto* handle = reinterpret_cast<struct file_handle*>(item.handleBytes.data());
        handle->handle_bytes = MAX_HANDLE_SZ;
        int mountID = 0;
        if (name_to_handle_at(rootFd, item.relative.c_str(), handle, &mountID, 0) != 0) {
            Fail("name_to_handle_at");
        }
    }

    SetRetryOpeningReparsePoints(true);
    if (std::getenv("QVNT_BENCH_NO_MIGRATION") != nullptr) {
        gServerSettings.mServerMigratesDotUnderscoreFiles.store(false);
        std::printf("ServerMigratesDotUnderscoreFiles off\n");
    }
    auto volume = std::make_unique<afp_volume>(u"Bench", Utf8ToUtf16(root), 1);
    volume->SetCustomNodeTableSize(200u << 20);  // room for every node
    if (volume->GoOnline() != 0) {
        std::fprintf(stderr, "the volume did not come on line\n");
        return 1;
    }
    // As the server runs every volume: its changes watched.
    auto monitor = std::make_unique<VolumeChangeMonitor>(*volume, 64 * 1024);
    if (monitor->Start(Utf8ToUtf16(root)) != 0) {
        std::printf("the volume's changes are not watched\n");
        monitor.reset();
    }
    // Every item gets its ID (and the table its nodes) once.
    for (Item& item : items) {
        CatNodeEntryRef holder;
        volume->GetCatNodeEntry(kAFPID_Root, item.afpPath, holder);
        if (!holder) {
            std::fprintf(stderr, "%s did not resolve\n", item.relative.c_str());
            return 1;
        }
        item.id = holder->GetID();
    }

    // The first pass wrote each file's parent hint: the monitor hears of
    // every write; the rounds start once it has caught up.
    for (int waited = 0; monitor != nullptr && monitor->GetPendingNotifications() != 0 && waited < 600; ++waited) {
        usleep(100000);
    }
    Series warmIDs, warmPaths, coldIDs, coldPaths;
    Series soundIDs, soundPaths, coldToSoundIDs, coldToSoundPaths;
    Series rawHandleTimes, rawOpenAtTimes, warmIDTimes, warmPathTimes, coldIDTimes, coldPathTimes;
    Series soundIDTimes, soundPathTimes, keptIDs, keptPaths;
    Series nodeCallIDs, nodeCallPaths, coldToNodeCallIDs, coldToNodeCallPaths, fewerCallIDs, fewerCallPaths;
    Series coldToFewerCallIDs, coldToFewerCallPaths;
    Series coldIDUser, coldIDSystem, coldPathUser, coldPathSystem;
    Series fewerIDUser, fewerIDSystem, fewerPathUser, fewerPathSystem;
    Series compactIDs, coldToCompactIDs, compactIDUser, compactPaths, coldToCompactPaths;
    CompactCatalog compact(rootFd, items);
    // For a profile of the catalog alone: no raw loops (their ratios then
    // read as the catalog's seconds).
    const bool catalogOnly = std::getenv("QVNT_BENCH_CATALOG_ONLY") != nullptr;
    for (int round = 0; round < rounds; ++round) {
        double rawHandles = 0, rawPaths = 0, soundID = 0, soundPath = 0, keptID = 0, keptPath = 0;
        double nodeCallsID = 0, nodeCallsPath = 0, fewerCallsID = 0, fewerCallsPath = 0;
        double warmID = 0, warmPath = 0, coldID = 0, coldPath = 0;
        double compactID = 0, compactPath = 0;
        CPUTime coldIDCPU, coldPathCPU, fewerIDCPU, fewerPathCPU, compactIDCPU;
        const auto rawSide = [&] {
            if (catalogOnly) {
                rawHandles = rawPaths = soundID = soundPath = keptID = keptPath = 1;
                nodeCallsID = nodeCallsPath = fewerCallsID = fewerCallsPath = compactID = compactPath = 1;
                return;
            }
            Phase("open_by_handle_at loop");
            rawHandles = RawOpenByHandle(rootFd, items);
            Phase("openat loop");
            rawPaths = RawOpenAt(rootFd, items);
            Phase("least sound lookup by ID");
            soundID = SoundByHandle(rootFd, root, items);
            Phase("least sound lookup by folder and name");
            soundPath = SoundByFolderAndName(rootFd, items);
            Phase("folders proven once, by ID");
            keptID = CachedProofsByHandle(rootFd, root, items);
            Phase("folders proven once, by folder and name");
            keptPath = CachedProofsByFolderAndName(rootFd, items);
            Phase("a node's calls, by ID");
            nodeCallsID = NodeCallsByHandle(rootFd, root, items);
            Phase("a node's calls, by folder and name");
            nodeCallsPath = NodeCallsByFolderAndName(rootFd, items);
            Phase("fewer calls, by ID");
            fewerCallsID = Timed(&fewerIDCPU, [&] { return FewerCallsByHandle(rootFd, root, items); });
            Phase("fewer calls, by folder and name");
            fewerCallsPath = Timed(&fewerPathCPU, [&] { return FewerCallsByFolderAndName(rootFd, items); });
            Phase("compact catalog, by ID");
            compactID = Timed(&compactIDCPU, [&] { return CompactCatalogByHandle(rootFd, root, items, compact); });
            Phase("compact catalog, by folder and name");
            compactPath = CompactCatalogByFolderAndName(rootFd, items, compact);
        };
        const auto catalogSide = [&] {
            Phase("IDs, warm");
            warmID = ResolveIDs(*volume, items);
            Phase("paths, warm");
            warmPath = ResolvePaths(*volume, items);
            volume->GetNodeTable()->clearNodeTable();
            Phase("IDs, cold");
            coldID = Timed(&coldIDCPU, [&] { return ResolveIDs(*volume, items); });
            volume->GetNodeTable()->clearNodeTable();
            Phase("paths, cold");
            coldPath = Timed(&coldPathCPU, [&] { return ResolvePaths(*volume, items); });
        };
        // Alternate which side goes first, so that neither always finds the
        // kernel's caches as the other left them.
        if (round % 2 == 0) {
            rawSide();
            catalogSide();
        } else {
            catalogSide();
            rawSide();
        }
        Phase("end of round");
        rawHandleTimes.Add(rawHandles);
        rawOpenAtTimes.Add(rawPaths);
        warmIDTimes.Add(warmID);
        warmPathTimes.Add(warmPath);
        coldIDTimes.Add(coldID);
        coldPathTimes.Add(coldPath);
        soundIDTimes.Add(soundID);
        soundPathTimes.Add(soundPath);
        keptIDs.Add(keptID / rawHandles);
        keptPaths.Add(keptPath / rawPaths);
        nodeCallIDs.Add(nodeCallsID / rawHandles);
        nodeCallPaths.Add(nodeCallsPath / rawPaths);
        fewerCallIDs.Add(fewerCallsID / rawHandles);
        fewerCallPaths.Add(fewerCallsPath / rawPaths);
        soundIDs.Add(soundID / rawHandles);
        soundPaths.Add(soundPath / rawPaths);
        coldToSoundIDs.Add(coldID / soundID);
        coldToSoundPaths.Add(coldPath / soundPath);
        warmIDs.Add(warmID / rawHandles);
        warmPaths.Add(warmPath / rawPaths);
        coldIDs.Add(coldID / rawHandles);
        coldPaths.Add(coldPath / rawPaths);
        coldToNodeCallIDs.Add(coldID / nodeCallsID);
        coldToNodeCallPaths.Add(coldPath / nodeCallsPath);
        coldToFewerCallIDs.Add(coldID / fewerCallsID);
        coldToFewerCallPaths.Add(coldPath / fewerCallsPath);
        coldIDUser.Add(coldIDCPU.mUser);
        coldIDSystem.Add(coldIDCPU.mSystem);
        coldPathUser.Add(coldPathCPU.mUser);
        coldPathSystem.Add(coldPathCPU.mSystem);
        fewerIDUser.Add(fewerIDCPU.mUser);
        fewerIDSystem.Add(fewerIDCPU.mSystem);
        fewerPathUser.Add(fewerPathCPU.mUser);
        fewerPathSystem.Add(fewerPathCPU.mSystem);
        compactIDs.Add(compactID / rawHandles);
        coldToCompactIDs.Add(coldID / compactID);
        compactIDUser.Add(compactIDCPU.mUser);
        compactPaths.Add(compactPath / rawPaths);
        coldToCompactPaths.Add(coldPath / compactPath);
        std::printf("round %d: open_by_handle_at %.3f s, openat %.3f s | least sound: by ID %.3f s, by path %.3f s | "
                    "IDs warm %.3f s cold %.3f s | paths warm %.3f s cold %.3f s\n",
                    round + 1, rawHandles, rawPaths, soundID, soundPath, warmID, coldID, warmPath, coldPath);
    }
    std::printf("seconds for %zu items, min/median/max of %d rounds (raw and catalog sides alternate which goes first):\n", items.size(), rounds);
    rawHandleTimes.Print("open_by_handle_at loop");
    rawOpenAtTimes.Print("openat loop");
    soundIDTimes.Print("least sound, by ID");
    soundPathTimes.Print("least sound, by path");
    warmIDTimes.Print("IDs, warm");
    coldIDTimes.Print("IDs, cold");
    warmPathTimes.Print("paths, warm");
    coldPathTimes.Print("paths, cold");
    std::printf("ratios to the raw loop, min/median/max:\n");
    warmIDs.Print("IDs, warm / handles", 1.5);
    coldIDs.Print("IDs, cold / handles", 3);
    warmPaths.Print("paths, warm / openat", 1.5);
    coldPaths.Print("paths, cold / openat", 3);
    std::printf("the least sound cold lookup, against the raw loop and against the catalog:\n");
    soundIDs.Print("least sound ID / handles");
    soundPaths.Print("least sound path / openat");
    coldToSoundIDs.Print("IDs, cold / least sound");
    coldToSoundPaths.Print("paths, cold / least sound");
    std::printf("the same with each folder proven once (what kept proofs allow), against the raw loop:\n");
    keptIDs.Print("kept proofs ID / handles", 3);
    keptPaths.Print("kept proofs path / openat", 3);
    std::printf("a cold node's system calls while it held a descriptor that reads (kept proofs), against the raw "
                "loop and against the catalog:\n");
    nodeCallIDs.Print("node calls ID / handles", 3);
    nodeCallPaths.Print("node calls path / openat", 3);
    coldToNodeCallIDs.Print("IDs, cold / node calls");
    coldToNodeCallPaths.Print("paths, cold / node calls");
    std::printf("the fewer calls a cold node made through an open, against the raw loop and against the catalog:\n");
    fewerCallIDs.Print("fewer calls ID / handles", 3);
    fewerCallPaths.Print("fewer calls path / openat", 3);
    coldToFewerCallIDs.Print("IDs, cold / fewer calls");
    coldToFewerCallPaths.Print("paths, cold / fewer calls");
    std::printf("a compact catalog (one small record a node, flat tables) over the same calls:\n");
    compactIDs.Print("compact catalog ID / handles", 3);
    compactPaths.Print("compact catalog path / openat", 3);
    coldToCompactIDs.Print("IDs, cold / compact catalog");
    coldToCompactPaths.Print("paths, cold / compact catalog");
    std::printf("processor seconds, in user space and in the kernel (the system calls of the two sides are the "
                "same; the catalog's own work is the difference in user space):\n");
    coldIDUser.Print("IDs, cold: user");
    coldIDSystem.Print("IDs, cold: kernel");
    fewerIDUser.Print("fewer calls by ID: user");
    fewerIDSystem.Print("fewer calls by ID: kernel");
    compactIDUser.Print("compact catalog by ID: user");
    coldPathUser.Print("paths, cold: user");
    coldPathSystem.Print("paths, cold: kernel");
    fewerPathUser.Print("fewer calls by path: user");
    fewerPathSystem.Print("fewer calls by path: kernel");

    if (monitor != nullptr) {
        monitor->Stop();
        monitor.reset();
    }
    volume.reset();
    close(rootFd);
    if (removeAtEnd) {
        std::filesystem::remove_all(base);
    }
    return 0;
}
