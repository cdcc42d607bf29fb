// The periodic "TIME:" block of the debug log: when it is written, what it
// holds (CPU usage with a busy thread, memory, the process counter line
// against /proc, server and pool statistics) and the last block at close.
#include "tests/support/ManualClock.h"
#include "Common/PDHManager.h"
#include "Common/debug_status_reports.h"
#include "Common/debug_timestamp.h"
#include "Common/log_entry_points.h"
#include "LogFixture.h"
#include "platform/files.h"
#include "platform/thread.h"
#include "tests/support/ProcSelf.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <regex>
#include <thread>

namespace {

const SYSTEMTIME kSeventhOfMarch2027{2027, 3, 0, 7, 14, 5, 9, 0};

int Count(const std::string& text, const std::string& piece) {
    int count = 0;
    for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
        ++count;
    }
    return count;
}

double ProcessCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Keeps one processor busy for `milliseconds` of wall-clock time.
void BusyFor(int milliseconds) {
    std::thread([milliseconds] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        volatile unsigned long spin = 0;
        while (std::chrono::steady_clock::now() < end) {
            spin = spin + 1;
        }
    }).join();
}

class TimeStamp : public LogFixture {
protected:
    void SetUp() override {
        LogFixture::SetUp();
        ResetProcessCountersForTesting();
        FreezeLocalTime(kSeventhOfMarch2027);
    }

    void TearDown() override {
        LogFixture::TearDown();
        ResetProcessCountersForTesting();
    }

    // Starts the log at tick 100000: its first lines take the first sample.
    void StartLogAtTick(DWORD interval) {
        gDebugLogSettings.mDebugLogTimestamp = interval;
        FreezeClock(100000, 0);
        StartLog();
    }

    void LogAtTick(DWORD tick, const char* text) {
        FreezeClock(tick, 0);
        LogMainInfo("%s\n", text);
    }
};

TEST_F(TimeStamp, BlockShowsTheMachineAndTheProcess) {
    // The process's own share of the machine, measured here over a stretch
    // just wider and one just narrower than the log's own (its samples are
    // taken inside StartLog and LogAtTick): the block's figure must lie
    // between them, however busy the machine.
    const double cpuOuter = ProcessCpuSeconds();
    const auto wallOuter = std::chrono::steady_clock::now();
    StartLogAtTick(1);
    const double cpuInner = ProcessCpuSeconds();
    const auto wallInner = std::chrono::steady_clock::now();
    EXPECT_EQ(Count(LogText(), "TIME:"), 0);  // the first due stamp only samples
    BusyFor(400);
    const double cpuInnerEnd = ProcessCpuSeconds();
    const auto wallInnerEnd = std::chrono::steady_clock::now();
    LogAtTick(102000, "after the busy thread");
    const double cpuOuterEnd = ProcessCpuSeconds();
    const auto wallOuterEnd = std::chrono::steady_clock::now();
    const int threads = ProcThreads();
    const int descriptors = ProcDescriptors();
    const std::string text = LogText();
    const int processors = static_cast<int>(GetProcessorCount());

    std::smatch match;
    ASSERT_TRUE(std::regex_search(text, match,
                                  std::regex("TIME: 3/7/2027 14:05:09\\.000\t\\[ CPU usage: average (\\d+) % "
                                             "current (\\d+) % \\]\n")))
        << text;
    const int current = std::stoi(match[2]);
    EXPECT_EQ(std::stoi(match[1]), current);  // one interval so far

    EXPECT_NE(text.find("\t\t\t[ Server Memory (MBs): (current memory load "), std::string::npos);
    ASSERT_TRUE(std::regex_search(
        text, match, std::regex("\t\t\t\\[ QVN CPU Usage: (\\d+), Handles: (\\d+), Threads: (\\d+), \\]\n")))
        << text;
    const int processShare = std::stoi(match[1]);
    const auto share = [&](double cpu, auto from, auto to) {
        return cpu / std::chrono::duration<double>(to - from).count() * 100.0 / processors;
    };
    const double outer = share(cpuOuterEnd - cpuOuter, wallOuter, wallOuterEnd);
    const double inner = share(cpuInnerEnd - cpuInner, wallInner, wallInnerEnd);
    EXPECT_GT(std::min(inner, outer), 0.5);
    const double slack = std::max(3.0, std::max(inner, outer) * 0.2);
    EXPECT_GE(processShare, std::min(inner, outer) - slack) << "inner " << inner << ", outer " << outer;
    EXPECT_LE(processShare, std::max(inner, outer) + slack) << "inner " << inner << ", outer " << outer;
    // The machine's usage includes this process's.
    EXPECT_GE(current, processShare - 3);
    EXPECT_LE(current, 100);
    EXPECT_EQ(std::stoi(match[2]), descriptors);
    EXPECT_EQ(std::stoi(match[3]), threads);

    EXPECT_NE(text.find("\t\t\t[ Quorvant Stats\n\t\t\t\tIO Reads ----- Count = "), std::string::npos);
    EXPECT_NE(text.find("\t\t\t\tNumber Users - Total = 0, Active = 0, Idle = 0, Sleeping = 0, Waiting For "
                        "Reconnect = 0 ]\n"),
              std::string::npos);
    EXPECT_NE(text.find("\t\t\t[ Pool Stats\n\t\t\t\tSecond Timing Wheel -- Primed = 0, Unprimed = 0, Processed = 0 "
                        "(    0.000/sec)\n"),
              std::string::npos);
    // The block comes before the line that produced it.
    EXPECT_LT(text.find("TIME: "), text.find("after the busy thread"));
}

// Without an interval no block is written, not even at close; with one, a
// block started before is completed at close, without the server figures.
TEST_F(TimeStamp, IntervalZeroAndTheLastBlockAtClose) {
    struct Case {
        DWORD interval;
        int blocks;
    } cases[] = {{0, 0}, {1, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.interval);
        StartLogAtTick(c.interval);
        LogAtTick(100500, "not yet due");
        LogAtTick(900000, "due only with an interval");
        const std::string path = GetDebugLogPath();
        const int before = Count(ReadFileText(path), "TIME:");
        mLog.reset();
        const std::string text = ReadFileText(path);
        EXPECT_EQ(Count(text, "TIME:"), before + c.blocks);
        if (c.blocks > 0) {
            const std::size_t last = text.rfind("TIME:");
            EXPECT_EQ(text.find("Quorvant Stats", last), std::string::npos);
            EXPECT_NE(text.find("Pool Stats", last), std::string::npos);
            EXPECT_NE(text.find("LOG CLOSED", last), std::string::npos);
        }
        DeletePath(path);
    }
}

TEST_F(TimeStamp, MainLoopWaitsForTheInterval) {
    struct Case {
        DWORD interval;
        DWORD wait;
    } cases[] = {{1800, 1800016}, {0, 16}, {5, 5016}};
    StartLogAtTick(1);
    for (const Case& c : cases) {
        gDebugLogSettings.mDebugLogTimestamp = c.interval;
        DWORD wait = 0;
        FreezeClock(100000, 0);
        EXPECT_FALSE(IsDebugLogTimestampDue(&wait));
        EXPECT_EQ(wait, c.wait);
    }
    gDebugLogSettings.mDebugLogTimestamp = 1;
    FreezeClock(101001, 0);
    EXPECT_TRUE(IsDebugLogTimestampDue(nullptr));
    FreezeClock(50, 0);  // the tick count wrapped
    EXPECT_TRUE(IsDebugLogTimestampDue(nullptr));

    EnterCriticalSection(&GetDebugLogLock());
    LogState().mClosing = true;
    LeaveCriticalSection(&GetDebugLogLock());
    DWORD untouched = 77;
    EXPECT_TRUE(IsDebugLogTimestampDue(&untouched));
    EXPECT_EQ(untouched, 77u);
    EnterCriticalSection(&GetDebugLogLock());
    LogState().mClosing = false;
    LeaveCriticalSection(&GetDebugLogLock());
}

TEST_F(TimeStamp, ASubsystemMaySupplyAWholeText) {
    class TestTexts final : public DebugStatusTexts {
    public:
        bool ServerStatistics(std::string* text) override {
            text->clear();  // left out
            return true;
        }
        bool PoolStatistics(std::string* text) override {
            *text = "Pools of a test";
            return true;
        }
    } texts;
    {
        StInstalled<DebugStatusTexts> installed(texts);
        StartLogAtTick(1);
        LogAtTick(102000, "block");
    }
    const std::string text = LogText();
    EXPECT_NE(text.find("\t\t\t[ Pools of a test ]\n"), std::string::npos);
    EXPECT_EQ(text.find("Quorvant Stats"), std::string::npos);
}

// ---- the log's clock ----

TEST(AsmClock, FrequencyFromOneMeasurement) {
    struct Case {
        double performanceTicks;
        double timeStampTicks;
        double frequency;
    } cases[] = {
        {1e9, 1e9, 1e9},            // the same clock
        {1e9, 1e9 + 9.9e5, 1e9},    // within 0.1 %: the same clock
        {1e9, 3e9, 3e9},            // a faster counter
        {1e6, 2.4e9, 2.4e12},
        {0, 1e9, 0},                // nothing measured
    };
    for (const Case& c : cases) {
        EXPECT_DOUBLE_EQ(ComputeAsmFrequency(c.performanceTicks, c.timeStampTicks, 1e9), c.frequency)
            << c.performanceTicks << " " << c.timeStampTicks;
    }
}

// About a second after the service log opens, the clock moves to the
// time-stamp counter and the cost of each clock is logged.
TEST_F(TimeStamp, TheServiceLogCalibratesTheClock) {
    ThawClock();
    StartLog();
    OpenServiceDebugLog(u"Quorvant");
    const std::string path = GetDebugLogPath();
    ASSERT_TRUE(WaitForText(path, "NTQueryInformationThreadTimes()     calls took"));
    const std::string text = ReadFileText(path);
    EXPECT_NE(text.find("AsmMicrosecond frequency computation complete, switching to AsmMicroseconds"),
              std::string::npos);
    EXPECT_NE(text.find("TIMING: CPU performance frequency = "), std::string::npos);
    EXPECT_NE(text.find("50000 DebugLog::AsmMicroseconds()        calls took "), std::string::npos);
    EXPECT_NE(text.find("50000 NTQueryInformationThreadPriority()  calls took "), std::string::npos);
    // The clock now counts from the calibration's start and moves forward.
    const double first = DebugLog::Microseconds();
    const double asmNow = DebugLog::AsmMicroseconds();
    EXPECT_GE(asmNow, first);
    EXPECT_GT(first, 900000.0);  // at least the calibration's second
    EXPECT_LT(asmNow - first, 1e6);
}

}  // namespace
