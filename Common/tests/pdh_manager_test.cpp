// The process counter line of the time-stamp block: the setting, a helper
// that is missing calls or too old, the service name in counter paths,
// processor time per processor, values that cannot be read, and a sample
// without data.
#include "tests/support/ManualClock.h"
#include "Common/PDHManager.h"
#include "Common/debug_timestamp.h"
#include "Common/log_entry_points.h"
#include "LogFixture.h"
#include "platform/files.h"
#include "platform/thread.h"

#include <map>
#include <vector>

namespace {

// A stand-in helper: records what it is asked and answers what a test set.
struct FakeHelper {
    DWORD mVersion = PDH_VERSION;
    int mOpens = 0;
    // Also serves as the handle table: a counter handle is the one-based position of its path
    // here, so clearing or reordering the list would make handles point to the wrong path.
    std::vector<std::string> mPaths;
    PDH_STATUS mCollectStatus = 0;
    std::map<std::string, LONG> mValues;  // by path; a missing path answers PDH_INVALID_DATA
} sFake;

PDH_STATUS FakeVersion(DWORD* version) {
    *version = sFake.mVersion;
    return 0;
}
PDH_STATUS FakeOpen(const char*, std::uintptr_t, PDH_HQUERY* query) {
    ++sFake.mOpens;
    *query = reinterpret_cast<PDH_HQUERY>(0x1000);
    return 0;
}
PDH_STATUS FakeAdd(PDH_HQUERY, const char* path, std::uintptr_t, PDH_HCOUNTER* counter) {
    // The path goes in first, so the size read next is 1 for the first counter and no handle is
    // null.
    sFake.mPaths.push_back(path);
    *counter = reinterpret_cast<PDH_HCOUNTER>(sFake.mPaths.size());
    return 0;
}
PDH_STATUS FakeCollect(PDH_HQUERY) { return sFake.mCollectStatus; }
PDH_STATUS FakeFormatted(PDH_HCOUNTER counter, DWORD format, DWORD*, PDH_FMT_COUNTERVALUE* value) {
    // Reads must ask for uncapped values: a process busy on several processors passes 100 before
    // the figure is divided, and a capped 100 would come out too low.
    EXPECT_NE(format & PDH_FMT_NOCAP100, 0u);
    const std::string& path = sFake.mPaths[reinterpret_cast<std::uintptr_t>(counter) - 1];
    const auto found = sFake.mValues.find(path);
    if (found == sFake.mValues.end()) {
        value->CStatus = static_cast<DWORD>(PDH_CSTATUS_INVALID_DATA);
        return PDH_INVALID_DATA;
    }
    value->longValue = found->second;
    return 0;
}
PDH_STATUS FakeClose(PDH_HQUERY) { return 0; }
PDH_STATUS FakeRaw(PDH_HCOUNTER, DWORD*, PDH_RAW_COUNTER*) { return 0; }

PdhFunctionTable FakeTable() {
    PdhFunctionTable table;
    table.mGetDllVersion = &FakeVersion;
    table.mAddCounter = &FakeAdd;
    table.mGetFormattedCounterValue = &FakeFormatted;
    table.mCollectQueryData = &FakeCollect;
    table.mOpenQuery = &FakeOpen;
    table.mCloseQuery = &FakeClose;
    table.mGetRawCounterValue = &FakeRaw;
    return table;
}

// Starts each test with fresh fake answers and a reset manager. Both outlive a single test, so a
// test installs its table, counter list or service name first and starts the log afterwards,
// because the first log line already takes a sample.
class ProcessCounters : public LogFixture {
protected:
    void SetUp() override {
        LogFixture::SetUp();
        sFake = FakeHelper{};
        ResetProcessCountersForTesting();
    }

    void TearDown() override {
        LogFixture::TearDown();
        ResetProcessCountersForTesting();
        // The counter paths are built from the service name, so a name changed by one test has to
        // be put back for the next.
        SetDebugLogServiceNaming(u"Quorvant", false);
    }

    // A log whose first line samples and whose next line writes a block.
    std::string LogWithOneBlock() {
        gDebugLogSettings.mDebugLogTimestamp = 1;
        FreezeClock(100000, 0);
        StartLog();
        FreezeClock(102000, 0);
        LogMainInfo("block\n");
        const std::string text = ReadFileText(GetDebugLogPath());
        // Guards the tests that look for text that must be absent: without a block they would pass
        // for the wrong reason.
        EXPECT_NE(text.find("TIME: "), std::string::npos);
        return text;
    }
};

TEST_F(ProcessCounters, ServiceNameInPathsAndProcessorTimePerProcessor) {
    PdhFunctionTable table = FakeTable();
    ResetProcessCountersForTesting(&table);
    SetDebugLogServiceNaming(u"Svc9", true);
    // Processor time counts 100 for each busy processor, so with 4 processors the fake answers
    // 400, and 400 / 4 gives the 100 expected in the line.
    const LONG processors = static_cast<LONG>(GetProcessorCount());
    sFake.mValues = {{"\\Process(Svc9)\\% Processor Time", 100 * processors}, {"\\Process(Svc9)\\Handle Count", 41}};
    const std::string text = LogWithOneBlock();
    // Thread Count is asked for but has no value in the map, so the line shows the returned
    // PDH_INVALID_DATA, 0xC0000BC6, which is -1073738810 as a signed number.
    EXPECT_EQ(sFake.mPaths, (std::vector<std::string>{"\\Process(Svc9)\\% Processor Time",
                                                       "\\Process(Svc9)\\Handle Count",
                                                       "\\Process(Svc9)\\Thread Count"}));
    EXPECT_EQ(sFake.mOpens, 1);
    // A process using every processor shows 100; a value that cannot be
    // read shows its status.
    EXPECT_NE(text.find("\t\t\t[ QVN CPU Usage: 100, Handles: 41, Threads: ERROR -1073738810, ]\n"),
              std::string::npos)
        << text;
}

TEST_F(ProcessCounters, NoLineWithoutTheSettingAHelperOrData) {
    struct Case {
        const char* what;
        bool setting;
        DWORD version;
        bool missingCall;
        PDH_STATUS collect;
        // Expected number of opened queries: a helper that is refused is not asked for one, while
        // a sample without data is found only after opening.
        int opens;
    } cases[] = {
        {"setting off", false, PDH_VERSION, false, 0, 0},
        {"old helper", true, 0x502, false, 0, 0},
        {"helper without a call", true, PDH_VERSION, true, 0, 0},
        {"no data", true, PDH_VERSION, false, PDH_NO_DATA, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sFake = FakeHelper{};
        sFake.mVersion = c.version;
        sFake.mCollectStatus = c.collect;
        // A thread count is ready under the default service name, so a missing line is due to the
        // case and not to a missing value.
        sFake.mValues = {{"\\Process(Quorvant)\\Thread Count", 7}};
        PdhFunctionTable table = FakeTable();
        if (c.missingCall) {
            table.mCollectQueryData = nullptr;
        }
        ResetProcessCountersForTesting(&table);
        SetServerLogsPerformanceStats(c.setting);
        const std::string text = LogWithOneBlock();
        EXPECT_EQ(text.find("Threads:"), std::string::npos);
        EXPECT_EQ(sFake.mOpens, c.opens);
        // The setting plays no part here: in the first case the helper counts as loaded although
        // no query was opened.
        EXPECT_EQ(GetPDHManager().LibraryLoaded(), c.version >= PDH_VERSION && !c.missingCall);
        const std::string path = GetDebugLogPath();
        mLog.reset();
        DeletePath(path);
    }
}

TEST_F(ProcessCounters, AnUnboundCallIsAnAssertionNotACall) {
    PdhFunctionTable table = FakeTable();
    table.mAddCounter = nullptr;
    ResetProcessCountersForTesting(&table);
    StartLog();
    PDH_HCOUNTER counter = nullptr;
    // The result is 0, the same as success, so a caller cannot tell from the status that nothing
    // was added; the sign to look for is the assertion in the log.
    EXPECT_EQ(GetPDHManager().DoPdhAddCounter(nullptr, "\\Process(x)\\Thread Count", 0, &counter), 0);
    EXPECT_TRUE(sFake.mPaths.empty());
    EXPECT_NE(ReadFileText(GetDebugLogPath()).find("ASSERT_LOG(DoPdhAddCounter != 0) failed..."), std::string::npos);
}

// With the real helper: a configured counter it does not know is listed
// with its status at every stamp; the others are read.
TEST_F(ProcessCounters, ConfiguredCountersOfTheRealHelper) {
    SetProcessCounterList({{"Bogus", "\\Process(<SERVICE_NAME>)\\No Such Counter"},
                           {"Threads", "\\Process(<SERVICE_NAME>)\\Thread Count"},
                           {"Pid", "\\Process(<SERVICE_NAME>)\\ID Process"}});
    const std::string text = LogWithOneBlock();
    // -1073738823 is 0xC0000BB9, PDH_CSTATUS_NO_COUNTER. The unknown counter does not stop the
    // ones after it from being read.
    EXPECT_NE(text.find("\t\t\t[ Bogus: ERROR -1073738823, Threads: "), std::string::npos) << text;
    // ID Process must equal this process's own id, which shows that the placeholder in the path
    // led to the right process.
    EXPECT_NE(text.find(", Pid: " + std::to_string(GetCurrentProcessId()) + ", ]\n"), std::string::npos);
}

// An assertion written from inside a block does not start another block,
// neither then nor at close.
TEST_F(ProcessCounters, AFailingSampleIsReportedInsideItsBlock) {
    PdhFunctionTable table = FakeTable();
    ResetProcessCountersForTesting(&table);
    sFake.mCollectStatus = PDH_INVALID_HANDLE;
    const std::string text = LogWithOneBlock();
    const std::size_t block = text.find("TIME:");
    const std::size_t assertion = text.find("ASSERT_LOG(status == 0x00000000L) failed...");
    ASSERT_NE(assertion, std::string::npos);
    EXPECT_LT(block, assertion);
    // Pool Stats must still follow the assertion, so a failed sample does not cut the block short.
    EXPECT_LT(assertion, text.find("Pool Stats"));
    EXPECT_EQ(text.find("TIME:", block + 1), std::string::npos);
    const std::string path = GetDebugLogPath();
    mLog.reset();
    const std::string closed = ReadFileText(path);
    // Closing writes one more block. The last heading differs from the first, and the next one
    // after the first is that last one, so there are exactly two.
    const std::size_t last = closed.rfind("TIME:");
    EXPECT_NE(last, block);
    EXPECT_EQ(closed.find("TIME:", block + 1), last);
}

}  // namespace
