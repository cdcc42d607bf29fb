// Listing a folder as a Finder does, against the system calls underneath,
// in the same run and process.
//
// A folder of 2,000 files, each with Mac metadata (its Finder info set
// through AFP, so that every file carries the AFP-info attribute), is
// listed whole by one session with FPEnumerateExt2 and the bitmaps a
// Finder asks for, one request at a time, until the server says the
// listing ended. Before each listing the folder's cached listings are
// marked stale, so that every listing reads the folder again, as after a
// change. Two cases: warm (the volume's node table still holds the
// folder's items) and cold (the node table dropped first, as after the
// server forgot them). The cold listing runs twice a round, in turns: with
// the listing helpers the policy grants, and with none (the request's
// thread making every entry), to compare the two side by side.
//
// The raw mechanism: getdents64 over the folder, and for each entry a
// statx and the read of its AFP-info attribute: the least any server
// does to answer such a listing. Each round runs both sides back to back,
// alternating which goes first; the report gives the ratio AFP/raw as
// min/median/max over the rounds. Target: 1.5 or below. Beside them, in
// the raw side's turn, a prototype of a listing that opens no item (see
// NoOpenListing): the floor of a cold listing built that way.
//
// The server is measured as it serves its users: the security layer the
// service installs (the item's descriptor read for its owner and rights)
// and a session logged in with a password as a local account, whose
// requests run as that account, listing a folder of its own. --service
// lists instead through a session that acts as the service with the
// default security services (no account, nothing read per item for its
// security): the lightest case, for comparison. Needs root to make the
// account; without it the run falls back to --service and says so.
//
// --helpers N lets a cold listing take up to N of the process's listing
// helpers (ListingHelp; 0: the request's thread makes every entry), in
// place of what the server's policy grants, to compare the two on one
// machine.
//
//   afp_enumerate_bench [--rounds N] [--files N] [--folder DIR] [--cold-only] [--service] [--helpers N]
//
// --folder (or QVNT_BENCH_FOLDER) puts the volume in a new folder inside
// DIR, removed at the end (default: the tests' temporary folder). Built
// with the tests and the benchmarks on; run it from a Release build.
#include "Service/afp/tests/VolumeSessionFixture.h"
#include "Service/catalog/directory_enumeration.h"
#include "Service/catalog/listing_helpers.h"
#include "Service/security/account_mapping.h"
#include "Service/security/catalog_acl_services.h"
#include "bench/bench_log_levels.h"
#include "bench/bench_support.h"
#include "platform/logon.h"
#include "platform/process_memory.h"
#include "tests/support/TempRoot.h"
#include "tests/support/TestUsers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace afptest;
using BenchClock = std::chrono::steady_clock;

int gRounds = 7;
int gFiles = 2000;
// --cold-only: only the cold listing, round after round, and no ratios: a
// quiet loop for strace -c or perf to watch.
bool gColdOnly = false;
// --service: the session acts as the service, with the default security
// services.
bool gAsService = false;
std::string gFolder;
// --helpers N: the helpers a cold listing may take; -1: as the server's
// default policy says.
int gHelpers = -1;

// What the server's policy (or --helpers) grants a listing, or no helper
// at all while `mAlone`.
struct BenchHelpers : ListingHelperPolicy {
    int Helpers() override {
        return mAlone ? 0 : gHelpers >= 0 ? gHelpers : ListingHelperPolicy::Default().Helpers();
    }
    bool mAlone = false;
};
BenchHelpers gBenchHelpers;

constexpr const char* kAFPInfoAttribute = "user.DosStream.AFP_AfpInfo:$DATA";
constexpr const char* kResourceAttribute = "user.DosStream.AFP_Resource:$DATA";

// A Finder's bitmaps. Files: attributes, parent ID, creation and
// modification dates, Finder info, node ID, data and resource fork
// lengths (64-bit), UTF-8 name, UNIX privileges. Folders: attributes,
// parent ID, dates, Finder info, node ID, offspring count, owner, group,
// access rights, UTF-8 name, UNIX privileges.
constexpr std::uint16_t kFinderFileBitmap = 0x0001 | 0x0002 | 0x0004 | 0x0008 | 0x0020 | 0x0100 | 0x0800 | 0x4000 |
                                            0x2000 | 0x8000;
constexpr std::uint16_t kFinderDirBitmap = 0x0001 | 0x0002 | 0x0004 | 0x0008 | 0x0020 | 0x0100 | 0x0200 | 0x0400 |
                                           0x0800 | 0x1000 | 0x2000 | 0x8000;
constexpr std::uint16_t kRequestCount = 200;

double Seconds(BenchClock::time_point start) {
    return std::chrono::duration<double>(BenchClock::now() - start).count();
}

// Calls `visit(folderFd, name)` for every entry of `folder` but "." and
// "..", read with getdents64 as a listing reads them.
template <typename Visit>
void ForEachEntry(const std::string& folder, Visit visit) {
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        std::perror("open");
        std::exit(1);
    }
    alignas(8) char buffer[32768];
    for (;;) {
        const long length = syscall(SYS_getdents64, fd, buffer, sizeof buffer);
        if (length <= 0) {
            break;
        }
        for (long offset = 0; offset < length;) {
            const auto* record = reinterpret_cast<const struct dirent64*>(buffer + offset);
            offset += record->d_reclen;
            const char* name = record->d_name;
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) {
                continue;
            }
            visit(fd, name);
        }
    }
    close(fd);
}

// getdents64, statx and the AFP-info attribute of every entry; the number
// of entries with the attribute.
std::size_t RawListing(const std::string& folder) {
    char value[256];
    std::string path = folder + "/";
    const std::size_t base = path.size();
    std::size_t withInfo = 0;
    ForEachEntry(folder, [&](int fd, const char* name) {
        struct statx st;
        if (statx(fd, name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) {
            return;
        }
        path.resize(base);
        path += name;
        if (lgetxattr(path.c_str(), kAFPInfoAttribute, value, sizeof value) > 0) {
            ++withInfo;
        }
    });
    return withInfo;
}

// getxattrat (Linux 6.13): an attribute of a folder's entry, read through
// the folder's descriptor with no link followed; through /proc where the
// kernel is older.
struct XattrArgs {
    std::uint64_t mValue;
    std::uint32_t mSize;
    std::uint32_t mFlags;
};
constexpr long kGetXattrAt = 464;

long EntryXattr(int dirFd, const std::string& procFolder, const char* name, const char* attribute, void* value,
                std::size_t size) {
    static bool sMissing = false;
    if (!sMissing) {
        XattrArgs args{reinterpret_cast<std::uintptr_t>(value), static_cast<std::uint32_t>(size), 0};
        const long got = syscall(kGetXattrAt, dirFd, name, AT_SYMLINK_NOFOLLOW, attribute, &args, sizeof args);
        if (got >= 0 || errno != ENOSYS) {
            return got;
        }
        sMissing = true;
    }
    return lgetxattr((procFolder + name).c_str(), attribute, value, size);
}

// The prototype of a listing that never opens its items: what the Finder's
// bitmaps need beyond the raw loop, read from the folder's descriptor
// alone. Per entry a statx, the file index (name_to_handle_at: the node
// ID), the AFP info and the resource fork's length (its attribute's size);
// DOS attributes and rights are left to caches and the in-process access
// check. The number of entries with AFP info.
std::size_t NoOpenListing(const std::string& folder) {
    char value[256];
    std::size_t withInfo = 0;
    std::string procFolder;
    ForEachEntry(folder, [&](int fd, const char* name) {
        if (procFolder.empty()) {
            procFolder = "/proc/self/fd/" + std::to_string(fd) + "/";
        }
        struct statx st;
        if (statx(fd, name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &st) != 0 ||
            !(S_ISREG(st.stx_mode) || S_ISDIR(st.stx_mode) || S_ISLNK(st.stx_mode))) {
            return;
        }
        alignas(8) unsigned char handleSpace[sizeof(struct file_handle) + 128];
        auto* handle = reinterpret_cast<struct file_handle*>(handleSpace);
        handle->handle_bytes = 128;
        int mountID = 0;
        if (name_to_handle_at(fd, name, handle, &mountID, 0) != 0) {
            return;
        }
        if (EntryXattr(fd, procFolder, name, kAFPInfoAttribute, value, sizeof value) > 0) {
            ++withInfo;
        }
        EntryXattr(fd, procFolder, name, kResourceAttribute, nullptr, 0);
    });
    return withInfo;
}

class EnumerateBench : public VolumeSessionFixture {
protected:
    void SetUp() override {
        VolumeSessionFixture::SetUp();
        if (!gFolder.empty()) {
            mVolumePath = gFolder + "/qvnt-bench-" + std::to_string(getpid());
            std::filesystem::create_directories(mVolumePath);
            mOwnFolder = mVolumePath;
        }
        UseServiceDefaultLogThresholds();
        UseServiceDebugClock();
        UseServerAllocatorSettings();  // as the service sets it at its start
        if (!gAsService && geteuid() != 0) {
            std::printf("not root: no account can be made; the session acts as the service (--service)\n");
            gAsService = true;
        }
        if (!gAsService) {
            WriteTestPAMService(mPAM.Path(), "qvnt-enumerate-bench");
            SetLogonPAMService("qvnt-enumerate-bench", mPAM.Path());
            // The account must reach the volume's folder (a --folder given
            // must be reachable already: only the bench's own folders change).
            for (const std::string& folder : {mVolumePath, mOwnFolder.empty() ? mRoot->Path() : mOwnFolder}) {
                std::filesystem::permissions(folder,
                                             std::filesystem::perms::group_exec | std::filesystem::perms::others_exec,
                                             std::filesystem::perm_options::add);
            }
        }
    }
    void TearDown() override {
        mInstalled.reset();
        VolumeSessionFixture::TearDown();
        if (!gAsService) {
            SetLogonPAMService("quorvant", "");
        }
        if (!mOwnFolder.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(mOwnFolder, ignored);
        }
    }

    // Gives a file the Finder info a Mac leaves on a text file.
    void SetFinderInfo(dsi::Client& client, const std::string& path) {
        Bytes request{kSetFileParms, 0};
        PutU16(request, mVolumeID);
        PutU32(request, kRootID);
        PutU16(request, 0x0020);
        Append(request, LongNamePath(path));
        Pad(request);
        const Bytes finderInfo{'T', 'E', 'X', 'T', 't', 't', 'x', 't', 0x01, 0x00};
        Append(request, finderInfo);
        request.resize(request.size() + 32 - finderInfo.size(), 0);
        ASSERT_EQ(Ask(client, request).mErrorCode, kNoErr) << path;
    }

    // The folder listed whole with FPEnumerateExt2; the number of items.
    std::size_t AFPListing(dsi::Client& client, const std::string& folder) {
        std::size_t listed = 0;
        for (std::uint32_t index = 1;;) {
            const Packet reply = Ask(client, EnumerateRequest(2, mVolumeID, kRootID, kFinderFileBitmap,
                                                              kFinderDirBitmap, kRequestCount, index, 0x4000,
                                                              LongNamePath(folder)));
            if (reply.mErrorCode != kNoErr || reply.mPayload.size() < 6) {
                break;
            }
            const std::size_t count = U16(reply.mPayload, 4);
            listed += count;
            index += static_cast<std::uint32_t>(count);
        }
        return listed;
    }

    // A session as the server serves it: logged in with the account's
    // password, the security layer of the service installed; with
    // --service, a session acting as the service.
    std::unique_ptr<dsi::Client> OpenAsServed() {
        if (gAsService) {
            return OpenVolume();
        }
        CreateIdentityMap();
        mInstalled.emplace(mACLs);
        BringVolumeOnline();
        auto client = Connect();
        EXPECT_TRUE(client->OpenSession().has_value());
        EXPECT_EQ(dsi::LogInWithPassword(*client, "AFP3.1", mUser->Name(), kPassword), kNoErr) << mUser->Name();
        const Packet open = Ask(*client, Bytes{kOpenVol, 0, 0x00, 0x20, 4, 'D', 'a', 't', 'a'});
        EXPECT_EQ(open.mErrorCode, kNoErr);
        mVolumeID = open.mPayload.size() >= 4 ? U16(open.mPayload, 2) : 0;
        return client;
    }

    static constexpr const char* kPassword = "enum-pw1";  // cleartext passwords travel in 8 bytes
    std::string mOwnFolder;
    TempRoot mPAM;
    std::unique_ptr<TestUser> mUser;
    QVCatalogACLServices mACLs;
    std::optional<StInstalled<CatalogSecurityServices>> mInstalled;
};

TEST_F(EnumerateBench, FinderListing) {
    const std::string folder = "listing";
    const std::string disk = mVolumePath + "/" + folder;
    std::filesystem::create_directories(disk);
    for (int i = 0; i < gFiles; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "Document %04d.txt", i);
        const int fd = open((disk + "/" + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << name;
        ASSERT_EQ(write(fd, "text", 4), 4);
        close(fd);
    }
    if (!gAsService) {
        // The account's own folder, as a user's home or project folder.
        mUser = std::make_unique<TestUser>("qvenb", kPassword);
        ASSERT_TRUE(mUser->Made()) << mUser->Error();
        for (const auto& item : std::filesystem::recursive_directory_iterator(disk)) {
            ASSERT_EQ(::lchown(item.path().c_str(), mUser->Uid(), mUser->Gid()), 0) << item.path();
        }
        ASSERT_EQ(::chown(disk.c_str(), mUser->Uid(), mUser->Gid()), 0);
    }
    auto client = OpenAsServed();
    for (int i = 0; i < gFiles; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "Document %04d.txt", i);
        SetFinderInfo(*client, folder + "/" + name);
    }
    ASSERT_EQ(RawListing(disk), static_cast<std::size_t>(gFiles)) << "every file has its AFP info";
    CatNodeEntryRef holder;
    mVolume->GetCatNodeEntry(static_cast<LONG>(kRootID), Utf8ToUtf16(folder), holder);
    ASSERT_TRUE(holder);
    const UINT64 folderIndex = holder->GetFileIndex();
    holder = CatNodeEntryRef();
    const auto stale = [&] { SetDirectoryEnumerationsDirty(folderIndex, mVolume->GetVolumeID()); };
    stale();
    ASSERT_EQ(AFPListing(*client, folder), static_cast<std::size_t>(gFiles));

    if (gColdOnly) {
        for (int round = 0; round < gRounds; ++round) {
            mVolume->GetNodeTable()->clearNodeTable();
            stale();
            const auto start = BenchClock::now();
            EXPECT_EQ(AFPListing(*client, folder), static_cast<std::size_t>(gFiles));
            std::printf("    round %d: AFP cold %.2f ms\n", round + 1, Seconds(start) * 1e3);
        }
        return;
    }

    std::vector<double> rawTimes, warmTimes, coldTimes, aloneTimes, noOpenTimes, warmRatios, coldRatios, aloneRatios,
        helpedRatios, noOpenRatios;
    for (int round = 0; round < gRounds; ++round) {
        double raw = 0, warm = 0, cold = 0, alone = 0, noOpen = 0;
        const auto rawSide = [&] {
            auto start = BenchClock::now();
            const std::size_t withInfo = RawListing(disk);
            raw = Seconds(start);
            EXPECT_EQ(withInfo, static_cast<std::size_t>(gFiles));
            start = BenchClock::now();
            EXPECT_EQ(NoOpenListing(disk), static_cast<std::size_t>(gFiles));
            noOpen = Seconds(start);
        };
        const auto afpSide = [&] {
            stale();
            auto start = BenchClock::now();
            EXPECT_EQ(AFPListing(*client, folder), static_cast<std::size_t>(gFiles));
            warm = Seconds(start);
            // Cold as the policy says, and cold with no helper, in turns.
            for (int turn = 0; turn < 2; ++turn) {
                gBenchHelpers.mAlone = (turn + round) % 2 == 1;
                mVolume->GetNodeTable()->clearNodeTable();
                stale();
                start = BenchClock::now();
                EXPECT_EQ(AFPListing(*client, folder), static_cast<std::size_t>(gFiles));
                (gBenchHelpers.mAlone ? alone : cold) = Seconds(start);
            }
            gBenchHelpers.mAlone = false;
        };
        // Alternate which side goes first, so that neither always finds
        // the caches as the other left them.
        if (round % 2 == 0) {
            rawSide();
            afpSide();
        } else {
            afpSide();
            rawSide();
        }
        rawTimes.push_back(raw * 1e3);
        warmTimes.push_back(warm * 1e3);
        coldTimes.push_back(cold * 1e3);
        aloneTimes.push_back(alone * 1e3);
        noOpenTimes.push_back(noOpen * 1e3);
        warmRatios.push_back(warm / raw);
        coldRatios.push_back(cold / raw);
        aloneRatios.push_back(alone / raw);
        helpedRatios.push_back(cold / alone);
        noOpenRatios.push_back(noOpen / raw);
        std::printf("    round %d: raw %.2f ms, AFP warm %.2f ms, cold %.2f ms, cold with no helper %.2f ms, no-open "
                    "prototype %.2f ms\n",
                    round + 1, raw * 1e3, warm * 1e3, cold * 1e3, alone * 1e3, noOpen * 1e3);
    }
    std::printf("FPEnumerateExt2 of %d files, Finder bitmaps (files 0x%04X, folders 0x%04X), %u a request, "
                "volume in %s, %s, %s; min/median/max of %d rounds:\n",
                gFiles, kFinderFileBitmap, kFinderDirBitmap, kRequestCount, mVolumePath.c_str(),
                gAsService ? "session acting as the service, default security services"
                           : "logged-in account listing its own folder, the service's security layer",
                gHelpers < 0 ? "listing helpers as the server's policy grants"
                             : ("up to " + std::to_string(gHelpers) + " listing helpers").c_str(),
                gRounds);
    std::printf("  %-40s %s\n", "raw (getdents64+statx+getxattr), ms", Triple(rawTimes).c_str());
    std::printf("  %-40s %s\n", "AFP warm, ms", Triple(warmTimes).c_str());
    std::printf("  %-40s %s\n", "AFP cold, ms", Triple(coldTimes).c_str());
    std::printf("  %-40s %s\n", "AFP cold with no helper, ms", Triple(aloneTimes).c_str());
    std::printf("  %-40s %s\n", "no-open listing prototype, ms", Triple(noOpenTimes).c_str());
    std::printf("  %-40s %s  (target <= 1.5)\n", "AFP warm / raw", Triple(warmRatios).c_str());
    std::printf("  %-40s %s  (target <= 1.5)\n", "AFP cold / raw", Triple(coldRatios).c_str());
    std::printf("  %-40s %s\n", "AFP cold with no helper / raw", Triple(aloneRatios).c_str());
    std::printf("  %-40s %s\n", "AFP cold / cold with no helper", Triple(helpedRatios).c_str());
    std::printf("  %-40s %s  (the floor of a cold listing that\n%45s opens no item: statx, file index, AFP info,\n%45s"
                " resource fork length per entry)\n",
                "no-open prototype / raw", Triple(noOpenRatios).c_str(), "", "");
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--cold-only" || option == "--service") {
            (option == "--cold-only" ? gColdOnly : gAsService) = true;
            --i;
        } else if (i + 1 >= argc) {
            std::fprintf(stderr, "usage: afp_enumerate_bench [--rounds N] [--files N] [--folder DIR] [--cold-only] [--service] [--helpers N]\n");
            return 2;
        } else if (option == "--rounds") {
            gRounds = std::max(1, std::atoi(argv[i + 1]));
        } else if (option == "--files") {
            gFiles = std::max(1, std::atoi(argv[i + 1]));
        } else if (option == "--folder") {
            gFolder = argv[i + 1];
        } else if (option == "--helpers") {
            gHelpers = std::max(0, std::atoi(argv[i + 1]));
        } else {
            std::fprintf(stderr, "usage: afp_enumerate_bench [--rounds N] [--files N] [--folder DIR] [--cold-only] [--service] [--helpers N]\n");
            return 2;
        }
    }
    if (const char* folder = std::getenv("QVNT_BENCH_FOLDER"); gFolder.empty() && folder != nullptr) {
        gFolder = folder;
    }
    AFPTestPool::sShards = 0;  // one per processor
    StInstalled<ListingHelperPolicy> helpers(gBenchHelpers);
    return RUN_ALL_TESTS();
}
