// Catalog search by partial name through the volume's index against find,
// on the same tree in the same run.
//
// The tree: --files files (default 100,000) in folders of 1,000, one name
// in 100 holding the searched text. Each round:
// - search: one AFP session asks FPCatSearchExt by partial UTF-8 name and
//   pages to the end (the index answers); the reference is
//   `find ROOT -iname '*NAME*'` over the same tree, its output read whole;
// - build: the volume's index is rebuilt (the administrator's request)
//   and timed until it is ready; the reference is
//   `find ROOT -printf '%i %f\n'` (every item's file index and name).
// The report gives each time and the ratios index/find as min/median/max
// over the rounds. Targets: search at most 1x find, build at most 3x.
//
//   catsearch_index_bench [--rounds N] [--files N]
//
// Built with the tests and the benchmarks on; run it from a Release build.
#include "Service/afp/tests/CatSearchWire.h"
#include "Service/afp/tests/VolumeSessionFixture.h"
#include "Service/volumes/SearchIndexMgr.h"
#include "bench/bench_log_levels.h"
#include "platform/process_memory.h"
#include "tests/support/RunProgram.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace afptest;
using BenchClock = std::chrono::steady_clock;

constexpr std::uint32_t kUTF8NameBit = 0x2000;
constexpr std::uint32_t kPartialName = 0x80000000;
constexpr std::uint16_t kNodeIDBit = 0x0100;

int gRounds = 5;
int gFiles = 100000;

double Seconds(BenchClock::time_point start) {
    return std::chrono::duration<double>(BenchClock::now() - start).count();
}

struct Spread {
    std::vector<double> mValues;
    void Add(double value) { mValues.push_back(value); }
    std::string Text() {
        std::sort(mValues.begin(), mValues.end());
        char text[96];
        std::snprintf(text, sizeof text, "%.3f / %.3f / %.3f", mValues.front(), mValues[mValues.size() / 2],
                      mValues.back());
        return text;
    }
};

class CatSearchIndexBench : public VolumeSessionFixture {
protected:
    void SetUp() override {
        VolumeSessionFixture::SetUp();
        UseServiceDefaultLogThresholds();
        UseServiceDebugClock();
        UseServerAllocatorSettings();  // as the service sets it at its start
        gServerSettings.mCreateNetworkTrash = false;
    }

    void MakeTree() {
        for (int i = 0; i < gFiles; ++i) {
            const std::string folder = mVolumePath + "/folder-" + std::to_string(i / 1000);
            if (i % 1000 == 0) {
                ::mkdir(folder.c_str(), 0755);
            }
            const std::string name = (i % 100 == 0 ? "quarterly-target-" : "plain-file-") + std::to_string(i) + ".dat";
            const int fd = ::open((folder + "/" + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }

    // The whole search; the number of matches.
    std::size_t SearchToEnd(dsi::Client& client) {
        const SearchReply whole = SearchToTheEnd(
            client,
            [&](const Bytes& at) {
                return CatSearchExt(mVolumeID, 200, at, kNodeIDBit, kNodeIDBit, kUTF8NameBit | kPartialName,
                                    UTF8NameSpec("TARGET"), {0, 0});
            },
            true);
        return whole.mRecords.size();
    }

    static double TimeProgram(const std::vector<std::string>& arguments, std::size_t* lines) {
        std::string output;
        const auto start = BenchClock::now();
        RunProgram(arguments, &output);
        const double seconds = Seconds(start);
        *lines = static_cast<std::size_t>(std::count(output.begin(), output.end(), '\n'));
        return seconds;
    }
};

TEST_F(CatSearchIndexBench, SearchAndBuildAgainstFind) {
    MakeTree();
    const auto firstBuild = BenchClock::now();
    auto client = OpenVolume();
    ASSERT_TRUE(WaitForMemoryState([&] { return mVolume->GetSearchIndexState() == eSearchIndexState_Ready; }));
    std::printf("first build of the index over %d files: %.3f s\n", gFiles, Seconds(firstBuild));

    Spread searchRatio;
    Spread buildRatio;
    Spread searchTimes;
    Spread findTimes;
    Spread buildTimes;
    Spread listTimes;
    for (int round = 0; round < gRounds; ++round) {
        const auto start = BenchClock::now();
        const std::size_t matches = SearchToEnd(*client);
        const double search = Seconds(start);
        std::size_t found = 0;
        const double find = TimeProgram({"find", mVolumePath, "-iname", "*target*"}, &found);
        if (matches != found) {
            std::printf("round %d: the index found %zu, find %zu\n", round, matches, found);
        }
        std::printf("round %d: search %.3f s, find %.3f s\n", round, search, find);
        searchTimes.Add(search);
        findTimes.Add(find);
        searchRatio.Add(search / find);

        const auto rebuild = BenchClock::now();
        BYTE result = 0;
        ASSERT_TRUE(mVolume->RequestSearchIndexRebuild(&result));
        ASSERT_TRUE(WaitForMemoryState([&] { return mVolume->GetSearchIndexState() == eSearchIndexState_Ready; }));
        const double build = Seconds(rebuild);
        std::size_t listed = 0;
        const double list = TimeProgram({"find", mVolumePath, "-printf", "%i %f\n"}, &listed);
        buildTimes.Add(build);
        listTimes.Add(list);
        buildRatio.Add(build / list);
    }
    std::printf("min / median / max of %d rounds, %d files:\n", gRounds, gFiles);
    std::printf("  FPCatSearchExt by partial name to the end: %s s\n", searchTimes.Text().c_str());
    std::printf("  find -iname:                                %s s\n", findTimes.Text().c_str());
    std::printf("  ratio index / find:                         %s (target <= 1)\n", searchRatio.Text().c_str());
    std::printf("  index rebuild:                              %s s\n", buildTimes.Text().c_str());
    std::printf("  find -printf '%%i %%f':                       %s s\n", listTimes.Text().c_str());
    std::printf("  ratio build / find:                         %s (target <= 3)\n", buildRatio.Text().c_str());
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--rounds") {
            gRounds = std::max(1, std::atoi(argv[i + 1]));
        } else if (option == "--files") {
            gFiles = std::max(100, std::atoi(argv[i + 1]));
        } else {
            std::fprintf(stderr, "usage: catsearch_index_bench [--rounds N] [--files N]\n");
            return 2;
        }
    }
    return RUN_ALL_TESTS();
}
