// The server and pool statistics texts: zeros for missing sources, changes
// and rates between two reports, the recorder's pools, and the process's
// own I/O as /proc counts it.
#include "Common/debug_status_reports.h"

#include "tests/support/TempRoot.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <optional>
#include <regex>

namespace {

// Checks the texts that ServerStatisticsReport and PoolStatisticsReport build from counters. Two
// fake sources answer from the variables below once InstallSources has installed them; without
// that the reports must show zeros. A report object remembers the figures and time of its previous
// Build, so tests build once for a baseline, change the variables and build again with a later
// time. Times are passed in as numbers, ten million to the second, so no test has to wait. The
// last test uses the process's real I/O instead of the fakes.
constexpr UINT64 kSecond = 10000000;
constexpr UINT64 kStart = 133000000000000000ULL;

// What the fake sources answer.
std::map<DWORD, DWORD> sGlobal;
std::map<DWORD, DWORD> sVolume;
StatusTimingWheelStatistics sWheel;
StatusThreadPoolStatistics sFilePool;
StatusBlockPoolStatistics sBlockPools[eStatusBlockPool_Count];
bool sRecorderOn = false;

// Figures from the variables above. The print pool does not exist: it
// answers false; of the block pools, three exist.
class FakeCounters final : public StatusCounterFigures {
public:
    // A counter the test has not set reads as 0, because the map's index operator creates missing
    // entries with that value.
    DWORD GlobalCounter(DWORD id) override { return sGlobal[id]; }
    DWORD VolumeTotalCounter(DWORD id) override { return sVolume[id]; }
};

class FakeRuntime final : public StatusRuntimeFigures {
public:
    bool TimingWheel(StatusTimingWheelStatistics* out) override {
        *out = sWheel;
        return true;
    }
    // Returning false means the pool does not exist, and the output is left untouched. The report
    // must then print zeros for it.
    bool ThreadPool(StatusThreadPool pool, StatusThreadPoolStatistics* out) override {
        if (pool != eStatusThreadPool_File) {
            return false;
        }
        *out = sFilePool;
        return true;
    }
    bool BlockPool(StatusBlockPool pool, StatusBlockPoolStatistics* out) override {
        if (pool != eStatusBlockPool_DSIRequest && pool != eStatusBlockPool_RecorderAsyncBuffer &&
            pool != eStatusBlockPool_RecorderReadWriteExt) {
            return false;
        }
        *out = sBlockPools[pool];
        return true;
    }
    bool CommandRecorderOn() override { return sRecorderOn; }
};

// The variables behind the fakes are shared by the whole file, so SetUp clears them; otherwise
// figures from one test would show up in the next.
class StatusReports : public ::testing::Test {
protected:
    void SetUp() override {
        sGlobal.clear();
        sVolume.clear();
        sWheel = {};
        sFilePool = {};
        for (auto& pool : sBlockPools) {
            pool = {};
        }
        sRecorderOn = false;
    }
    void TearDown() override {
        mRuntimeInstalled.reset();
        mCountersInstalled.reset();
    }

    void InstallSources() {
        mCountersInstalled.emplace(mCounters);
        mRuntimeInstalled.emplace(mRuntime);
    }

    FakeCounters mCounters;
    FakeRuntime mRuntime;
    // Declared after the two sources so that the installations end before the objects they refer
    // to are destroyed. TearDown ends them explicitly, in the reverse order of installing.
    std::optional<StInstalled<StatusCounterFigures>> mCountersInstalled;
    std::optional<StInstalled<StatusRuntimeFigures>> mRuntimeInstalled;
};

TEST_F(StatusReports, MissingSourcesAreShownAsZeros) {
    PoolStatisticsReport pools;
    // InstallSources is deliberately not called here. This is also the first Build, so there is no
    // earlier report to take a rate from.
    EXPECT_EQ(pools.Build(kStart),
              "Pool Stats\n"
              "\t\t\t\tSecond Timing Wheel -- Primed = 0, Unprimed = 0, Processed = 0 (    0.000/sec)\n"
              "\t\t\t\tDSI Request Pool ----- In = 0, Not in = 0, MisSized created = 0, MisSized outstanding = 0\n"
              "\t\t\t\tIO Buffer Pool ------- In = 0, Not in = 0, MisSized created = 0, MisSized outstanding = 0\n"
              "\t\t\t\tThread Pool ---------- Total = 0, Working = 0, Quiet = 0, Stalled = 0, Total tasks = 0 "
              "(    0.000/sec)\n"
              "\t\t\t\tPrint Thread Pool ---- Total = 0, Working = 0, Quiet = 0, Stalled = 0, Total tasks = 0 "
              "(    0.000/sec)\n");
    ServerStatisticsReport server;
    const std::string text = server.Build(kStart);
    // Searching backwards from position 0 can match only at the very start, so this asserts how
    // the text begins.
    EXPECT_EQ(text.rfind("Quorvant Stats\n\t\t\t\tIO Reads ----- Count = ", 0), 0u);
    EXPECT_NE(text.find("\t\t\t\tAFP Commands - Count = 0 (+0) (    0.000/sec)\n"
                        "\t\t\t\tNode Cache --- Lookups = 0 (+0), Hits = 0 (+0), Hit Rate =     0.000 %\n"
                        "\t\t\t\tNumber Users - Total = 0, Active = 0, Idle = 0, Sleeping = 0, Waiting For "
                        "Reconnect = 0"),
              std::string::npos);
    EXPECT_EQ(text.back(), '0');  // the last line has no line break: the block's bracket follows
}

TEST_F(StatusReports, ChangesAndRatesSinceThePreviousReport) {
    InstallSources();
    // The expected text shows where these end up: 105 is the AFP command count, 101 the total of
    // users, 104 the active ones and 125 those waiting for reconnect. In the volume totals 302
    // holds lookups and 301 hits.
    sGlobal = {{105, 10}, {101, 4}, {104, 2}, {102, 1}, {103, 1}, {125, 3}};
    sVolume = {{302, 100}, {301, 50}};
    sWheel = {7, 2, 100};
    sFilePool = {5, 2, 1, 0, 1000};
    ServerStatisticsReport server;
    PoolStatisticsReport pools;
    // Both results are dropped; the calls only set the baseline for the changes and rates below.
    server.Build(kStart);
    pools.Build(kStart);

    sGlobal[105] = 40;
    sVolume = {{302, 200}, {301, 125}};
    sWheel = {8, 1, 400};
    sFilePool = {6, 3, 1, 1, 1600};
    sBlockPools[eStatusBlockPool_DSIRequest] = {10, 2, 1, 0};
    const std::string text = server.Build(kStart + 10 * kSecond + kSecond / 2);  // 10 whole seconds
    // The half second is dropped: 30 more commands over 10 whole seconds give 3.000, where 10.5
    // would give 2.857.
    EXPECT_NE(text.find("\t\t\t\tAFP Commands - Count = 40 (+30) (    3.000/sec)\n"), std::string::npos) << text;
    // The hit rate covers only the time since the previous report: 75 new hits in 100 new lookups
    // are 75 %, while the totals, 125 of 200, would give 62.5 %.
    EXPECT_NE(text.find("\t\t\t\tNode Cache --- Lookups = 200 (+100), Hits = 125 (+75), Hit Rate =    75.000 %\n"),
              std::string::npos);
    EXPECT_NE(text.find("Number Users - Total = 4, Active = 2, Idle = 1, Sleeping = 1, Waiting For Reconnect = 3"),
              std::string::npos);

    const std::string poolText = pools.Build(kStart + 10 * kSecond);
    // The rate is the growth over the interval: (400 - 100) / 10 = 30 per second. The thread
    // pool's tasks below work the same way, (1600 - 1000) / 10 = 60.
    EXPECT_NE(poolText.find("Second Timing Wheel -- Primed = 8, Unprimed = 1, Processed = 400 (   30.000/sec)\n"),
              std::string::npos);
    EXPECT_NE(poolText.find("DSI Request Pool ----- In = 10, Not in = 2, MisSized created = 1, MisSized "
                            "outstanding = 0\n"),
              std::string::npos);
    EXPECT_NE(poolText.find("Thread Pool ---------- Total = 6, Working = 3, Quiet = 1, Stalled = 1, Total tasks = "
                            "1600 (   60.000/sec)\n"),
              std::string::npos);
    EXPECT_NE(poolText.find("Print Thread Pool ---- Total = 0,"), std::string::npos);
    EXPECT_EQ(poolText.find("AsyncBuffer Pool"), std::string::npos);

    // With the command recorder on, its five pools follow.
    sRecorderOn = true;
    // Only two of the recorder's five pools exist in the fake. The other three must still be
    // listed, with zeros.
    sBlockPools[eStatusBlockPool_RecorderAsyncBuffer] = {4, 0, 0, 0};
    sBlockPools[eStatusBlockPool_RecorderReadWriteExt] = {9, 1, 0, 0};
    const std::string recorded = pools.Build(kStart + 20 * kSecond);
    const std::size_t async = recorded.find("\t\t\t\tAsyncBuffer Pool ---------- In = 4, Not in = 0,");
    const std::size_t command = recorded.find("\t\t\t\tAFP Command Pool ---- In = 0,");
    const std::size_t login = recorded.find("\t\t\t\tLoginExt Pool ---------- In = 0,");
    const std::size_t fork = recorded.find("\t\t\t\tOpenFork Pool ---- In = 0,");
    const std::size_t readWrite = recorded.find("\t\t\t\tReadWriteExt Pool ---- In = 9, Not in = 1,");
    ASSERT_NE(readWrite, std::string::npos) << recorded;
    // A pool that was not found has the position npos, the largest value. As the last position is
    // known to be real, a missing earlier pool breaks the chain.
    EXPECT_TRUE(async < command && command < login && login < fork && fork < readWrite);
}

TEST_F(StatusReports, ReportsInTheSameSecondHaveNoRates) {
    InstallSources();
    sGlobal[105] = 5;
    ServerStatisticsReport server;
    server.Build(kStart);
    sGlobal[105] = 9;
    // Half a second counts as 0 whole seconds, so the rate is printed as zero instead of being
    // divided by nothing. The change, 9 - 5 = 4, is still shown.
    EXPECT_NE(server.Build(kStart + kSecond / 2).find("Count = 9 (+4) (    0.000/sec)"), std::string::npos);
}

TEST_F(StatusReports, TheProcessesOwnIoAndTimes) {
    TempRoot root;
    ServerStatisticsReport server;
    // The baseline keeps whatever the process wrote earlier out of the changes checked below.
    server.Build(kStart);
    const std::string block(1 << 20, 'x');
    std::FILE* file = std::fopen((root / "written").c_str(), "wb");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(std::fwrite(block.data(), 1, block.size(), file), block.size());
    // Closing flushes what stdio still buffers, so the whole megabyte has been handed to the
    // system before the second report reads the counts.
    std::fclose(file);
    const std::string text = server.Build(kStart + 2 * kSecond);
    std::smatch match;
    // Group 2 captures the change in the number of writes, group 4 the change in bytes and group 5
    // the bytes per second.
    ASSERT_TRUE(std::regex_search(text, match,
                                  std::regex("\t\t\t\tIO Writes ---- Count = +(\\d+) \\(\\+ *(\\d+)\\) \\( *[0-9.]+/sec\\), "
                                             "Bytes = +(\\d+) \\(\\+ *(\\d+)\\) \\( *([0-9.]+)/sec\\)\n")))
        << text;
    EXPECT_GE(std::stoull(match[2]), 1u);
    EXPECT_GE(std::stoull(match[4]), block.size());
    // The report is told that two seconds passed, so 1048576 bytes must give at least 524288 per
    // second. These are lower bounds because other writes by the process would add to the figures.
    EXPECT_GE(std::stod(match[5]), block.size() / 2.0);
    EXPECT_TRUE(std::regex_search(text, std::regex("\t\t\t\tKernel Time -- Total = +[0-9.]+ ms \\(\\+ *[0-9.]+ ms\\) "
                                                   "\\( *[0-9.]+ %\\)\n")));
    EXPECT_TRUE(std::regex_search(text, std::regex("\t\t\t\tUser Time ---- Total = +[0-9.]+ ms")));
    EXPECT_NE(text.find("\t\t\t\tIO Other Ops - Count =         0 (+       0)"), std::string::npos);
}

}  // namespace
