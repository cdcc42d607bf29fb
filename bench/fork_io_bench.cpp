// Sequential fork I/O against the system calls underneath: a 256 MiB file is
// written and then read in 1 MiB requests through an open data fork (the
// AFP FPWrite/FPRead path below the session) and through pwrite/pread on
// the same file. The figure is the fork's throughput over the raw loop's
// (target: 0.9 or better), as min/median/max over the rounds.
//
// Usage: qvnt_fork_io_bench [rounds] [folder on the file system to measure]
// (default 5 rounds, a fresh folder under $TMPDIR or /tmp, removed at the
// end). Run it from a Release build.
#include "Common/setting_defaults.h"
#include "Service/catalog/NTNativeSettings.h"
#include "Service/catalog/afp_fork.h"
#include "Service/host/base/afp_unicode.h"
#include "Service/host/base/server_settings.h"
#include "Service/volumes/afp_volume.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr std::size_t kChunk = 1 << 20;
constexpr std::size_t kChunks = 256;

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

Figures RawRound(const std::string& path, const std::vector<BYTE>& data) {
    std::vector<BYTE> buffer(kChunk);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        Fail("open");
    }
    auto start = Clock::now();
    for (std::size_t i = 0; i < kChunks; ++i) {
        if (::pwrite(fd, data.data(), kChunk, static_cast<off_t>(i * kChunk)) != static_cast<ssize_t>(kChunk)) {
            Fail("pwrite");
        }
    }
    const double write = Seconds(start);
    start = Clock::now();
    for (std::size_t i = 0; i < kChunks; ++i) {
        if (::pread(fd, buffer.data(), kChunk, static_cast<off_t>(i * kChunk)) != static_cast<ssize_t>(kChunk)) {
            Fail("pread");
        }
    }
    const double read = Seconds(start);
    ::close(fd);
    return {write, read};
}

Figures ForkRound(afp_volume& volume, const std::vector<BYTE>& data) {
    NoSession session;
    AFPResult result = 0;
    auto fork = afp_fork::open_fork(&session, &volume, kAFPID_Root, u"fork.bin", false,
                                    kForkAccess_Read | kForkAccess_Write, &result);
    if (!fork) {
        Fail("open_fork");
    }
    fork->SetForkLength(0);
    std::vector<BYTE> buffer;
    auto start = Clock::now();
    for (std::size_t i = 0; i < kChunks; ++i) {
        UINT64 end = 0;
        if (fork->DoWrite(static_cast<INT64>(i * kChunk), kChunk, data.data(), kChunk, false, &end) != afpNoErr) {
            Fail("DoWrite");
        }
    }
    const double write = Seconds(start);
    start = Clock::now();
    for (std::size_t i = 0; i < kChunks; ++i) {
        const AFPResult r = fork->DoRead(static_cast<INT64>(i * kChunk), kChunk, 0, 0, buffer);
        if ((r != afpNoErr && r != afpEofErr) || buffer.size() != kChunk) {
            Fail("DoRead");
        }
    }
    const double read = Seconds(start);
    fork->Close();
    return {write, read};
}

void Report(const char* what, std::vector<double> ratios) {
    std::sort(ratios.begin(), ratios.end());
    std::printf("%s fork/raw throughput: min %.3f median %.3f max %.3f\n", what, ratios.front(),
                ratios[ratios.size() / 2], ratios.back());
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    namespace fs = std::filesystem;
    const bool own = argc <= 2;
    const fs::path base = own ? fs::path(std::getenv("TMPDIR") != nullptr ? std::getenv("TMPDIR") : "/tmp") /
                                    ("qvnt_fork_bench_" + std::to_string(::getpid()))
                              : fs::path(argv[2]);
    fs::create_directories(base / "vol");
    ResetServerSettingsToDefaults();
    SetRetryOpeningReparsePoints(true);
    InitializeForks(static_cast<DWORD>(kChunk));
    {
        std::FILE* f = std::fopen((base / "vol" / "fork.bin").c_str(), "w");
        if (f == nullptr) {
            Fail("create fork.bin");
        }
        std::fclose(f);
    }
    afp_volume volume(u"Bench", Utf8ToUtf16((base / "vol").string()), 1);
    if (volume.GoOnline() != 0) {
        Fail("GoOnline");
    }
    std::vector<BYTE> data(kChunk);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<BYTE>(i * 131);
    }
    std::vector<double> writes;
    std::vector<double> reads;
    for (int round = 0; round < rounds; ++round) {
        const Figures raw = RawRound((base / "raw.bin").string(), data);
        const Figures fork = ForkRound(volume, data);
        writes.push_back(raw.write / fork.write);
        reads.push_back(raw.read / fork.read);
    }
    Report("sequential 1 MiB writes", writes);
    Report("sequential 1 MiB reads ", reads);
    volume.GoOffline();
    if (own) {
        fs::remove_all(base);
    }
    return 0;
}
