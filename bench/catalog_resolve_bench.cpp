// Resolving catalog nodes against the system calls underneath: a tree of
// 100,000 files (10 x 10 folders of 1,000 files each) is resolved by AFP ID
// and by AFP path through a volume's node table, warm (every node cached)
// and cold (after the node table is dropped), against loops of
// open_by_handle_at (for IDs) and openat (for paths) over the same items.
// Targets: warm within 1.5x of the raw loop, cold within 3x.
//
// Usage: qvnt_catalog_resolve_bench [rounds] [folder on the file system to
// measure] (default 5 rounds, a fresh folder under $TMPDIR or /tmp, removed
// at the end). Run it from a Release build. QVNT_BENCH_NO_MIGRATION=1 turns
// ServerMigratesDotUnderscoreFiles off, to see what looking for each
// file's "._" companion costs. QVNT_BENCH_PHASES=1 writes each phase's
// name to stderr as it starts, so that a system-call trace (strace -f) can
// be cut into phases and the calls per new node counted.
#include "Service/catalog/NTNativeSettings.h"
#include "Service/host/base/afp_unicode.h"
#include "Service/host/base/server_settings.h"
#include "Service/volumes/afp_volume.h"
#include "bench/bench_log_levels.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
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

// ---- the catalog ----

double ResolveIDs(afp_volume& volume, const std::vector<Item>& items) {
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

double ResolvePaths(afp_volume& volume, const std::vector<Item>& items) {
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
    void Print(const char* name) const {
        std::vector<double> sorted = values;
        std::sort(sorted.begin(), sorted.end());
        std::printf("  %-28s min %6.2f  median %6.2f  max %6.2f\n", name, sorted.front(), sorted[sorted.size() / 2],
                    sorted.back());
    }
};

}  // namespace

int main(int argc, char** argv) {
    UseServiceDefaultLogThresholds();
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

    Series warmIDs, warmPaths, coldIDs, coldPaths;
    Series rawHandleTimes, rawOpenAtTimes, warmIDTimes, warmPathTimes, coldIDTimes, coldPathTimes;
    for (int round = 0; round < rounds; ++round) {
        Phase("open_by_handle_at loop");
        const double rawHandles = RawOpenByHandle(rootFd, items);
        Phase("openat loop");
        const double rawPaths = RawOpenAt(rootFd, items);
        Phase("IDs, warm");
        const double warmID = ResolveIDs(*volume, items);
        Phase("paths, warm");
        const double warmPath = ResolvePaths(*volume, items);
        volume->GetNodeTable()->clearNodeTable();
        Phase("IDs, cold");
        const double coldID = ResolveIDs(*volume, items);
        volume->GetNodeTable()->clearNodeTable();
        Phase("paths, cold");
        const double coldPath = ResolvePaths(*volume, items);
        Phase("end of round");
        rawHandleTimes.Add(rawHandles);
        rawOpenAtTimes.Add(rawPaths);
        warmIDTimes.Add(warmID);
        warmPathTimes.Add(warmPath);
        coldIDTimes.Add(coldID);
        coldPathTimes.Add(coldPath);
        warmIDs.Add(warmID / rawHandles);
        warmPaths.Add(warmPath / rawPaths);
        coldIDs.Add(coldID / rawHandles);
        coldPaths.Add(coldPath / rawPaths);
        std::printf("round %d: open_by_handle_at %.3f s, openat %.3f s | IDs warm %.3f s cold %.3f s | paths warm "
                    "%.3f s cold %.3f s\n",
                    round + 1, rawHandles, rawPaths, warmID, coldID, warmPath, coldPath);
    }
    std::printf("seconds for %zu items (%d rounds):\n", items.size(), rounds);
    rawHandleTimes.Print("open_by_handle_at loop");
    rawOpenAtTimes.Print("openat loop");
    warmIDTimes.Print("IDs, warm");
    coldIDTimes.Print("IDs, cold");
    warmPathTimes.Print("paths, warm");
    coldPathTimes.Print("paths, cold");
    std::printf("ratios to the raw loop (targets: warm <= 1.5, cold <= 3):\n");
    warmIDs.Print("IDs, warm / handles");
    coldIDs.Print("IDs, cold / handles");
    warmPaths.Print("paths, warm / openat");
    coldPaths.Print("paths, cold / openat");

    volume.reset();
    close(rootFd);
    if (removeAtEnd) {
        std::filesystem::remove_all(base);
    }
    return 0;
}
