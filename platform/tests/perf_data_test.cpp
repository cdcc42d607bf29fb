// The performance data helper over /proc: this process's counts against
// /proc, rates that need two samples, the cap at 100, and the statuses of
// paths it cannot serve.
#include "platform/perf_data.h"

#include "platform/system_info.h"
#include "platform/thread.h"
#include "tests/support/ProcSelf.h"

#include <sched.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <thread>

namespace {

class PerfData : public ::testing::Test {
protected:
    void SetUp() override {
        PdhSetSelfInstanceName("QuorvantTest");
        ASSERT_EQ(PdhOpenQueryA(nullptr, 0, &mQuery), 0);
    }
    void TearDown() override { EXPECT_EQ(PdhCloseQuery(mQuery), 0); }

    PDH_HCOUNTER Add(const char* path) {
        PDH_HCOUNTER counter = nullptr;
        EXPECT_EQ(PdhAddCounterA(mQuery, path, 0, &counter), 0) << path;
        return counter;
    }

    LONG Value(PDH_HCOUNTER counter, DWORD format = PDH_FMT_LONG) {
        PDH_FMT_COUNTERVALUE value;
        EXPECT_EQ(PdhGetFormattedCounterValue(counter, format, nullptr, &value), 0);
        return value.longValue;
    }

    PDH_HQUERY mQuery = nullptr;
};

TEST_F(PerfData, CountsOfThisProcessMatchProc) {
    PDH_HCOUNTER threads = Add("\\Process(QuorvantTest)\\Thread Count");
    PDH_HCOUNTER handles = Add("\\Process(QuorvantTest)\\Handle Count");
    PDH_HCOUNTER pid = Add("\\Process(QuorvantTest)\\ID Process");
    PDH_HCOUNTER workingSet = Add("\\Process(QuorvantTest)\\Working Set");
    ASSERT_EQ(PdhCollectQueryData(mQuery), 0);
    EXPECT_EQ(Value(threads), ProcThreads());
    EXPECT_EQ(Value(handles), ProcDescriptors());
    EXPECT_EQ(Value(pid), static_cast<LONG>(GetCurrentProcessId()));
    EXPECT_GT(Value(workingSet), 0);
}

TEST_F(PerfData, RatesNeedTwoSamplesAndPercentagesAreCapped) {
    PDH_HCOUNTER processor = Add("\\Process(QuorvantTest)\\% Processor Time");
    PDH_HCOUNTER machine = Add("\\Processor(_Total)\\% Processor Time");
    PDH_HCOUNTER reads = Add("\\Process(QuorvantTest)\\IO Read Bytes/sec");
    ASSERT_EQ(PdhCollectQueryData(mQuery), 0);
    PDH_FMT_COUNTERVALUE value;
    EXPECT_EQ(PdhGetFormattedCounterValue(processor, PDH_FMT_LONG, nullptr, &value), PDH_INVALID_DATA);
    EXPECT_EQ(value.CStatus, static_cast<DWORD>(PDH_CSTATUS_INVALID_DATA));

    // Two threads busy between the samples, each until it has had 150 ms of
    // processor time however loaded the machine is; the share the counter
    // shows is then at least that time over the wall time between samples.
    const auto start = std::chrono::steady_clock::now();
    auto spin = [] {
        timespec used{};
        while (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used) == 0 && used.tv_sec == 0 && used.tv_nsec < 150000000) {
        }
    };
    std::thread a(spin), b(spin);
    a.join();
    b.join();
    ASSERT_EQ(PdhCollectQueryData(mQuery), 0);
    const double wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double leastShare = 100.0 * 0.3 / wallSeconds;
    const LONG capped = Value(processor);
    const LONG uncapped = Value(processor, PDH_FMT_LONG | PDH_FMT_NOCAP100);
    EXPECT_GE(uncapped, static_cast<LONG>(leastShare * 0.8)) << "over " << wallSeconds << " s";
    EXPECT_LE(capped, 100);
    EXPECT_EQ(capped, std::min<LONG>(uncapped, 100));
    const LONG machineShare = Value(machine);
    EXPECT_GE(machineShare, 0);
    EXPECT_LE(machineShare, 100);
    EXPECT_GE(Value(reads), 0);
}

TEST_F(PerfData, PathsItCannotServe) {
    struct Case {
        const char* path;
        PDH_STATUS status;
    } cases[] = {
        {"Process(x)\\Thread Count", PDH_CSTATUS_BAD_COUNTERNAME},
        {"\\Process\\Thread Count", PDH_CSTATUS_BAD_COUNTERNAME},
        {"\\Disk(_Total)\\Reads", PDH_CSTATUS_NO_OBJECT},
        {"\\Process(QuorvantTest)\\Pool Paged Bytes", PDH_CSTATUS_NO_COUNTER},
        {"\\Processor(0)\\% Processor Time", PDH_CSTATUS_BAD_COUNTERNAME},
    };
    for (const Case& c : cases) {
        PDH_HCOUNTER counter = nullptr;
        EXPECT_EQ(PdhAddCounterA(mQuery, c.path, 0, &counter), c.status) << c.path;
    }
    EXPECT_EQ(PdhCollectQueryData(mQuery), PDH_NO_DATA);  // nothing was added

    // A process that does not exist is added; its values say so.
    PDH_HCOUNTER missing = Add("\\Process(no-such-program-q)\\Thread Count");
    ASSERT_EQ(PdhCollectQueryData(mQuery), 0);
    PDH_FMT_COUNTERVALUE value;
    EXPECT_EQ(PdhGetFormattedCounterValue(missing, PDH_FMT_LONG, nullptr, &value), PDH_INVALID_DATA);
    EXPECT_EQ(value.CStatus, static_cast<DWORD>(PDH_CSTATUS_NO_INSTANCE));
    EXPECT_EQ(PdhGetFormattedCounterValue(nullptr, PDH_FMT_LONG, nullptr, &value), PDH_INVALID_HANDLE);
    DWORD version = 0;
    EXPECT_EQ(PdhGetDllVersion(&version), 0);
    EXPECT_EQ(version, 0x503u);
}

// A service confined to some processors of a larger host reckons the
// machine's times over those processors only, as it does its own share.
TEST(ProcessorTimes, CoverOnlyTheProcessorsThisThreadMayUse) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    if (CPU_COUNT(&allowed) < 2) {
        GTEST_SKIP() << "only one processor to run on";
    }
    std::thread confined([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &allowed)) {
                CPU_SET(cpu, &one);
                break;
            }
        }
        ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
        EXPECT_EQ(GetProcessorCount(), 1u);
        ProcessorTimes before, after;
        ASSERT_TRUE(GetProcessorTimes(&before));
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ASSERT_TRUE(GetProcessorTimes(&after));
        const double wall100ns =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() * 1e7;
        const double accounted = static_cast<double>((after.mIdle + after.mKernel + after.mUser) -
                                                     (before.mIdle + before.mKernel + before.mUser));
        // One processor's worth of time passed, within the kernel's tick
        // accounting; never that of every processor of the machine.
        EXPECT_GT(accounted, 0.5 * wall100ns);
        EXPECT_LT(accounted, 1.5 * wall100ns);
    });
    confined.join();
}

}  // namespace
