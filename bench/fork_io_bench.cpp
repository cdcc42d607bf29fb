// Sequential fork I/O against the system calls underneath: a 256 MiB file is
// written and then read in 1 MiB requests through an open data fork as the
// AFP server drives it (FPWrite/FPRead below the session: the fork opened
// and every request run on a shard thread of the file thread pool, a write
// with DoWrite, a read planned with PlanRead and read into the reply's
// buffer with ReadInto) and through pwrite/pread on a file beside it, the
// two taking turns at going first. The figure is the fork's throughput over
// the raw loop's (target: 0.9 or better), as min/median/max over the rounds
// (a round takes a tenth of a second, so there are many). On a shared
// machine a round's total swings with whatever else runs; the second figure
// is steadier: the median time of one request over all rounds, raw over
// fork. Both loops run on the same shard thread, so that both see the same
// processor; one round before the counted ones fills the page cache.
//
// Usage: qvnt_fork_io_bench [rounds] [folder on the file system to measure]
// (default 15 rounds, a fresh folder under $TMPDIR or /tmp, removed at the
// end). Run it from a Release build.
#include "Common/setting_defaults.h"
#include "Service/catalog/NTNativeSettings.h"
#include "Service/catalog/afp_fork.h"
#include "Service/foundation/base/afp_unicode.h"
#include "Service/foundation/base/server_settings.h"
#include "Service/runtime/ThreadPool.h"
#include "Service/volumes/afp_volume.h"
#include "bench/bench_log_levels.h"
#include "platform/process_memory.h"
#include "platform/sync.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kChunk = 1 << 20;
constexpr std::size_t kChunks = 256;

// Both loops' buffers start on a page: the kernel copies into an aligned
// buffer faster, and neither loop should lose for want of it.
template <class T>
struct PageAligned {
    using value_type = T;
    PageAligned() = default;
    template <class U>
    PageAligned(const PageAligned<U>&) {}
    T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t{4096})); }
    void deallocate(T* p, std::size_t) { ::operator delete(p, std::align_val_t{4096}); }
    bool operator==(const PageAligned&) const { return true; }
};
using Bytes = std::vector<BYTE, PageAligned<BYTE>>;

using Clock = std::chrono::steady_clock;
double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

struct NoSession : catalog_session {
    bool IsAFP3() const override { return true; }
    CatalogUser GetCatalogUser() const override { return CatalogUser{1, nullptr}; }
    TokenRef GetAccessToken() const override { return nullptr; }
    DWORD GetSessionIdentifier() const override { return 1; }
    bool GetUserHomeDirectoryInVolume(const catalog_volume*, WString*) const override { return false; }
};

void Fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::exit(1);
}

struct Figures {
    double write;
    double read;
};

// The time of each request, over all rounds.
struct RequestTimes {
    std::vector<double> mWrites;
    std::vector<double> mReads;
};
RequestTimes gRaw;
RequestTimes gFork;

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

Figures RawRound(const std::string& path, const Bytes& data) {
    Bytes buffer(kChunk);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        Fail("open");
    }
    auto start = Clock::now();
    for (std::size_t i = 0; i < kChunks; ++i) {
        const auto request = Clock::now();
        if (::pwrite(fd, data.data(), kChunk, static_cast<off_t>(i * kChunk)) != static_cast<ssize_t>(kChunk)) {
            Fail("pwrite");
        }
        gRaw.mWrites.push_back(Seconds(request));
    }
    const double write = Seconds(start);
    start = Clock::now();
    for (std::size_t i = 0; i < kChunks; ++i) {
        const auto request = Clock::now();
        if (::pread(fd, buffer.data(), kChunk, static_cast<off_t>(i * kChunk)) != static_cast<ssize_t>(kChunk)) {
            Fail("pread");
        }
        gRaw.mReads.push_back(Seconds(request));
    }
    const double read = Seconds(start);
    ::close(fd);
    return {write, read};
}

// The raw loop as a work item of the fork's shard.
struct RawOnShard {
    std::string mPath;
    const Bytes* mData;
    Figures mFigures{};
    Event mDone;
    static void Run(DWORD, DWORD, OVERLAPPED* context) {
        auto* self = reinterpret_cast<RawOnShard*>(context);
        self->mFigures = RawRound(self->mPath, *self->mData);
        self->mDone.Set();
    }
};

constexpr DWORD kBenchShard = 1;

class BenchPool : public CThreadPool {
protected:
    void Configure() override {
        mShards = 0;  // as the service: one per processor, each tied to its own
        mInitialThreads = 4;
        mMinThreadsAllowed = 4;
        mMaxThreadsAllowed = 16;
        mGrowStep = 2;
        mGrowStepHigh = 4;
        mGrowBusyPercent = 60;
        mGrowBusyPercentHigh = 90;
        mShrinkDelayPeriods = 1000000;
        mShrinkQuietPercent = 100;
    }
    void PublishStatistics(DWORD*, DWORD*, DWORD*, DWORD*) override {}
};

// One pass of sequential requests on the shard, as a client with one
// request in flight.
class Pass {
public:
    Pass(afp_fork& fork, const Bytes& data, bool write) : mFork(fork), mData(data), mWrite(write) {}

    static void Run(DWORD, DWORD, OVERLAPPED* context) {
        auto* self = reinterpret_cast<Pass*>(context);
        self->RunRequests();
        self->mDone.Set();
    }

    Event mDone;

private:
    void RunRequests() {
        Bytes buffer(mWrite ? 0 : kChunk);
        for (std::size_t i = 0; i < kChunks; ++i) {
            const auto start = Clock::now();
            const INT64 offset = static_cast<INT64>(i * kChunk);
            if (mWrite) {
                UINT64 end = 0;
                if (mFork.DoWrite(offset, kChunk, mData.data(), kChunk, false, &end) != afpNoErr ||
                    end != static_cast<UINT64>(offset) + kChunk) {
                    Fail("DoWrite");
                }
            } else {
                fork_read_plan plan;
                DWORD got = 0;
                const AFPResult planned = mFork.PlanRead(offset, kChunk, &plan);
                const AFPResult read = planned == afpNoErr && plan.mCount == kChunk
                                           ? mFork.ReadInto(plan, 0, 0, buffer.data(), &got)
                                           : planned;
                if ((read != afpNoErr && read != afpEofErr) || got != kChunk) {
                    Fail("ReadInto");
                }
            }
            (mWrite ? gFork.mWrites : gFork.mReads).push_back(Seconds(start));
        }
    }

    afp_fork& mFork;
    const Bytes& mData;
    const bool mWrite;
};

struct OpenOnShard {
    afp_volume* mVolume;
    std::unique_ptr<afp_fork> mFork;
    Event mDone;
    static void Run(DWORD, DWORD, OVERLAPPED* context) {
        auto* self = reinterpret_cast<OpenOnShard*>(context);
        NoSession session;
        AFPResult result = 0;
        self->mFork = afp_fork::open_fork(&session, self->mVolume, kAFPID_Root, u"fork.bin", false,
                                          kForkAccess_Read | kForkAccess_Write, &result);
        self->mDone.Set();
    }
};

double RunPass(CThreadPool& pool, afp_fork& fork, const Bytes& data, bool write) {
    Pass pass(fork, data, write);
    const auto start = Clock::now();
    if (!pool.QueueShardWorkItem(kBenchShard, &Pass::Run, reinterpret_cast<OVERLAPPED*>(&pass)) ||
        pass.mDone.Wait(600000) != WAIT_OBJECT_0) {
        Fail("pass");
    }
    return Seconds(start);
}

Figures ForkRound(CThreadPool& pool, afp_volume& volume, const Bytes& data) {
    OpenOnShard open;
    open.mVolume = &volume;
    if (!pool.QueueShardWorkItem(kBenchShard, &OpenOnShard::Run, reinterpret_cast<OVERLAPPED*>(&open)) ||
        open.mDone.Wait(60000) != WAIT_OBJECT_0 || !open.mFork) {
        Fail("open_fork");
    }
    afp_fork& fork = *open.mFork;
    fork.SetForkLength(0);
    const double write = RunPass(pool, fork, data, true);
    const double read = RunPass(pool, fork, data, false);
    fork.Close();
    return {write, read};
}

Figures RawRoundOnShard(CThreadPool& pool, const std::string& path, const Bytes& data) {
    RawOnShard raw;
    raw.mPath = path;
    raw.mData = &data;
    if (!pool.QueueShardWorkItem(kBenchShard, &RawOnShard::Run, reinterpret_cast<OVERLAPPED*>(&raw)) ||
        raw.mDone.Wait(600000) != WAIT_OBJECT_0) {
        Fail("raw round");
    }
    return raw.mFigures;
}

void Report(const char* what, std::vector<double> ratios, const std::vector<double>& raw,
            const std::vector<double>& fork) {
    std::sort(ratios.begin(), ratios.end());
    std::printf(
        "%s fork/raw throughput: min %.3f median %.3f max %.3f; one request (median): raw %.1f us, fork "
        "%.1f us, raw/fork %.3f\n",
        what, ratios.front(), ratios[ratios.size() / 2], ratios.back(), Median(raw) * 1e6, Median(fork) * 1e6,
        Median(raw) / Median(fork));
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    namespace fs = std::filesystem;
    const bool own = argc <= 2;
    const fs::path base = own ? fs::path(std::getenv("TMPDIR") != nullptr ? std::getenv("TMPDIR") : "/tmp") /
                                    ("qvnt_fork_bench_" + std::to_string(::getpid()))
                              : fs::path(argv[2]);
    fs::create_directories(base / "vol");
    ResetServerSettingsToDefaults();
    UseServiceDefaultLogThresholds();
    UseServiceDebugClock();
    UseServerAllocatorSettings();  // as the service sets it at its start
    SetRetryOpeningReparsePoints(true);
    InitializeForks(static_cast<DWORD>(kChunk));
    {
        std::FILE* f = std::fopen((base / "vol" / "fork.bin").c_str(), "w");
        if (f == nullptr) {
            Fail("create fork.bin");
        }
        std::fclose(f);
    }
    BenchPool pool;
    if (!pool.Initialize()) {
        Fail("thread pool");
    }
    CThreadPool::sMasterThreadPool = &pool;
    afp_volume volume(u"Bench", Utf8ToUtf16((base / "vol").string()), 1);
    if (volume.GoOnline() != 0) {
        Fail("GoOnline");
    }
    Bytes data(kChunk);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<BYTE>(i * 131);
    }
    std::vector<double> writes;
    std::vector<double> reads;
    for (int round = -1; round < rounds; ++round) {
        // The side that runs second finds the page cache and the disk as
        // the first left them: the two take turns at going first.
        Figures raw{};
        Figures fork{};
        if (round % 2 == 0) {
            fork = ForkRound(pool, volume, data);
            raw = RawRoundOnShard(pool, (base / "raw.bin").string(), data);
        } else {
            raw = RawRoundOnShard(pool, (base / "raw.bin").string(), data);
            fork = ForkRound(pool, volume, data);
        }
        if (round < 0) {
            gRaw = RequestTimes();
            gFork = RequestTimes();
            continue;
        }
        std::printf("round %d (%s first): writes raw %.3f s fork %.3f s, reads raw %.3f s fork %.3f s\n", round + 1,
                    round % 2 == 0 ? "fork" : "raw", raw.write, fork.write, raw.read, fork.read);
        writes.push_back(raw.write / fork.write);
        reads.push_back(raw.read / fork.read);
    }
    Report("sequential 1 MiB writes", writes, gRaw.mWrites, gFork.mWrites);
    Report("sequential 1 MiB reads ", reads, gRaw.mReads, gFork.mReads);
    volume.GoOffline();
    CThreadPool::sMasterThreadPool = nullptr;
    pool.Shutdown();
    if (own) {
        fs::remove_all(base);
    }
    return 0;
}
