// The cost of an idle server while another program writes elsewhere on the
// volume's file system.
//
// The server: one volume with its catalog-search index on and the change
// journal readers started, so both the volume's change monitor and the
// file system's journal watch the disk; one AFP session opened and left
// idle. The writer: this program run again as a separate process, making,
// writing (4 KiB writes), closing and deleting files and folders in a
// folder beside the volume (on the same file system) as fast as it can,
// in four folders that stay (--fresh-folders 1: in a new folder each pass
// of 50 files, removed after it).
//
// Each round measures the server process's CPU (utime + stime from
// /proc/PID/stat) over the same time twice: first with nothing written
// (quiet), then while the writer runs. The report gives, as min/median/max
// over the rounds, the server's CPU as a fraction of one core while the
// writer runs, the same against the writer's own CPU, and the quiet
// figure. Target: at most 0.01 core while the writer runs.
//
//   change_monitor_idle_bench [--rounds N] [--seconds S] [--fresh-folders 1]
//
// Built with the tests and the benchmarks on; run it from a Release build.
#include "Service/afp/tests/VolumeSessionFixture.h"
#include "Service/volumes/SearchIndexMgr.h"
#include "Service/volumes/search_index_readers.h"
#include "bench/bench_log_levels.h"
#include "platform/process_memory.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace afptest;
using BenchClock = std::chrono::steady_clock;

int gRounds = 5;
double gSeconds = 2.0;
bool gFreshFolders = false;

struct Spread {
    std::vector<double> mValues;
    void Add(double value) { mValues.push_back(value); }
    std::string Text(const char* format = "%.4f") {
        std::sort(mValues.begin(), mValues.end());
        char one[32];
        std::string text;
        for (const double value : {mValues.front(), mValues[mValues.size() / 2], mValues.back()}) {
            std::snprintf(one, sizeof one, format, value);
            text += text.empty() ? one : std::string(" / ") + one;
        }
        return text;
    }
};

// utime + stime of a process, in seconds.
double ProcessCpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    // Fields from the state (3rd) on: utime is the 14th, stime the 15th.
    for (int number = 3; number <= 15 && fields >> field; ++number) {
        if (number == 14) {
            utime = std::stoull(field);
        } else if (number == 15) {
            stime = std::stoull(field);
        }
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The writer's loop (in its own process): until the time is up.
int RunWriter(const std::string& folder, double seconds) {
    const auto end = BenchClock::now() + std::chrono::duration<double>(seconds);
    char block[4096];
    std::fill(std::begin(block), std::end(block), 'w');
    unsigned long files = 0;
    for (unsigned pass = 0; BenchClock::now() < end; ++pass) {
        // Four folders that stay, and with --fresh-folders a new one each
        // pass (the kernel cannot be told to ignore a folder before its
        // first event).
        const std::string sub = folder + "/pass-" + std::to_string(gFreshFolders ? pass : pass % 4);
        ::mkdir(sub.c_str(), 0755);
        for (int i = 0; i < 50; ++i) {
            const std::string path = sub + "/out-" + std::to_string(i) + ".o";
            const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
            if (fd < 0) {
                continue;
            }
            for (int k = 0; k < 8; ++k) {
                [[maybe_unused]] const ssize_t written = ::write(fd, block, sizeof block);
            }
            ::close(fd);
            ++files;
        }
        for (int i = 0; i < 50; ++i) {
            ::unlink((sub + "/out-" + std::to_string(i) + ".o").c_str());
        }
        if (gFreshFolders) {
            ::rmdir(sub.c_str());
        }
    }
    std::printf("%lu\n", files);
    return 0;
}

class ChangeMonitorIdleBench : public VolumeSessionFixture {
protected:
    void SetUp() override {
        VolumeSessionFixture::SetUp();
        UseServiceDefaultLogThresholds();
        UseServiceDebugClock();
        UseServerAllocatorSettings();  // as the service sets it at its start
        gServerSettings.mCreateNetworkTrash = false;
        mElsewhere = *mRoot / "Elsewhere";
        std::filesystem::create_directories(mElsewhere);
    }

    // Runs the writer; its CPU seconds and the files it wrote.
    std::pair<double, unsigned long> Write() {
        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
            return {0, 0};
        }
        std::string seconds = std::to_string(gSeconds);
        std::string self = "change_monitor_idle_bench";
        std::string flag = "--writer";
        std::string fresh = gFreshFolders ? "1" : "0";
        char* const arguments[] = {self.data(), flag.data(), mElsewhere.data(), seconds.data(), fresh.data(), nullptr};
        // Spawned, not forked: copying the server's address space would be
        // counted as the server's CPU.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
        pid_t child = -1;
        const int spawned = posix_spawn(&child, "/proc/self/exe", &actions, nullptr, arguments, environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
            ::close(pipeFds[0]);
            ::close(pipeFds[1]);
            return {0, 0};
        }
        ::close(pipeFds[1]);
        std::string output;
        char buffer[64];
        for (ssize_t got; (got = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) {
            output.append(buffer, static_cast<std::size_t>(got));
        }
        ::close(pipeFds[0]);
        int status = 0;
        rusage usage{};
        ::wait4(child, &status, 0, &usage);
        const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
        return {cpu, std::strtoul(output.c_str(), nullptr, 10)};
    }

    std::string mElsewhere;
};

TEST_F(ChangeMonitorIdleBench, ServerCpuWhileOthersWrite) {
    struct stat volume {};
    struct stat elsewhere {};
    ASSERT_EQ(::stat(mVolumePath.c_str(), &volume), 0);
    ASSERT_EQ(::stat(mElsewhere.c_str(), &elsewhere), 0);
    ASSERT_EQ(volume.st_dev, elsewhere.st_dev) << "the writer must write on the volume's file system";
    auto client = OpenVolume();
    ASSERT_TRUE(WaitForMemoryState([&] { return mVolume->GetSearchIndexState() == eSearchIndexState_Ready; }));
    StartChangeJournalReaders();

    const pid_t server = ::getpid();
    Spread quiet;
    Spread writing;
    Spread perWriterCpu;
    Spread writerRate;
    for (int round = 0; round < gRounds; ++round) {
        double before = ProcessCpuSeconds(server);
        auto start = BenchClock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(gSeconds));
        quiet.Add((ProcessCpuSeconds(server) - before) /
                  std::chrono::duration<double>(BenchClock::now() - start).count());

        before = ProcessCpuSeconds(server);
        start = BenchClock::now();
        const auto [writerCpu, files] = Write();
        const double wall = std::chrono::duration<double>(BenchClock::now() - start).count();
        const double serverCpu = ProcessCpuSeconds(server) - before;
        writing.Add(serverCpu / wall);
        perWriterCpu.Add(writerCpu > 0 ? serverCpu / writerCpu : 0);
        writerRate.Add(static_cast<double>(files) / wall);
    }
    std::printf("min / median / max of %d rounds of %.1f s, %s:\n", gRounds, gSeconds,
                gFreshFolders ? "a new folder every 50 files" : "four folders that stay");
    std::printf("  writer, files of 32 KiB a second:       %s\n", writerRate.Text("%.0f").c_str());
    std::printf("  server CPU while the writer runs, cores: %s (target <= 0.01)\n", writing.Text().c_str());
    std::printf("  server CPU / writer CPU:                 %s\n", perWriterCpu.Text().c_str());
    std::printf("  server CPU, quiet, cores:                %s\n", quiet.Text().c_str());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--writer") {
        gFreshFolders = std::string(argv[4]) == "1";
        return RunWriter(argv[2], std::atof(argv[3]));
    }
    testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--rounds") {
            gRounds = std::max(1, std::atoi(argv[i + 1]));
        } else if (option == "--seconds") {
            gSeconds = std::max(0.2, std::atof(argv[i + 1]));
        } else if (option == "--fresh-folders") {
            gFreshFolders = std::atoi(argv[i + 1]) != 0;
        } else {
            std::fprintf(stderr, "usage: change_monitor_idle_bench [--rounds N] [--seconds S] [--fresh-folders 1]\n");
            return 2;
        }
    }
    return RUN_ALL_TESTS();
}
