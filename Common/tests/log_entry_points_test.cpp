// The log entry points: last-error preservation, the 1535-byte cut, no
// argument evaluation below the threshold, fast-buffer ordering.
#include "Common/debug_fast_buffer.h"
#include "Common/log_entry_points.h"
#include "LogFixture.h"
#include "platform/last_error.h"
#include "platform/win_errors.h"

namespace {

class EntryPoints : public LogFixture {};

TEST_F(EntryPoints, NothingHappensBeforeTheLogExists) {
    SetLastError(1234);
    LogMainError("too early\n");
    EXPECT_EQ(GetLastError(), 1234u);
    EXPECT_FALSE(IsDebugLogOpen());
}

// A settings report that changes the last error, as a registry read of a
// missing value does.
class ErrorChangingReport final : public DebugLogSettingsReporter {
public:
    void ReportSettings() override {
        ++mReports;
        SetLastError(ERROR_FILE_NOT_FOUND);
    }
    int mReports = 0;
};

TEST_F(EntryPoints, LastErrorIsTheSameAfterEveryStatement) {
    StartLog();
    // Every line wraps the log, and the report written after a wrap changes
    // the last error, as the service's report of its settings does when it
    // reads a registry value that is missing: each statement below takes a
    // path that changes the last error, which the entry point must restore.
    gDebugLogSettings.mDebugLogLimitMB = 0;
    SetDebugThreshold(eDebugCategory_SLP, eDebugLevel_Debug);
    ErrorChangingReport report;
    StInstalled<DebugLogSettingsReporter> installed(report);
    for (DWORD error : {0u, 5u, 10054u, 0xC0000001u}) {
        const int reportsBefore = report.mReports;
        SetLastError(error);
        LogMainInfo("error %u\n", error);
        EXPECT_EQ(GetLastError(), error);
        QVLOG(SLP, Debug, "logged %u\n", error);
        EXPECT_EQ(GetLastError(), error);
        ASSERT_LOG(error == 12345);
        EXPECT_EQ(GetLastError(), error);
        LogFastBufferWarn("fast %u\n", error);
        EXPECT_EQ(GetLastError(), error);
        EXPECT_EQ(report.mReports - reportsBefore, 3) << "each line should have wrapped the log";
    }
}

TEST_F(EntryPoints, MessagesAreCutAt1535Bytes) {
    StartLog();
    const std::string longText(4000, 'q');
    LogMainInfo("%s\n", longText.c_str());  // the newline is cut off with the rest
    LogMainInfo("next line\n");
    const std::string text = LogText();
    const std::size_t start = text.find('q');
    ASSERT_NE(start, std::string::npos);
    EXPECT_EQ(text.find_first_not_of('q', start) - start, kDebugMessageSize - 1);
}

TEST_F(EntryPoints, ArgumentsAreNotEvaluatedBelowTheThreshold) {
    StartLog();
    int evaluations = 0;
    auto argument = [&evaluations] { return ++evaluations; };
    SetDebugThreshold(eDebugCategory_SLP, eDebugLevel_Warn);
    QVLOG(SLP, Debug, "value %d\n", argument());
    QVLOG(SLP, Info, "value %d\n", argument());
    EXPECT_EQ(evaluations, 0);
    QVLOG(SLP, Warn, "value %d\n", argument());
    QVLOG(SLP, Error, "value %d\n", argument());
    EXPECT_EQ(evaluations, 2);
    // Without the test, an entry point writes whatever the threshold.
    LogSLPDebug("unconditional\n");
    EXPECT_NE(LogText().find("DEBUG SLP   "), std::string::npos);
}

TEST_F(EntryPoints, EachEntryPointWritesItsOwnLevelAndCategory) {
    StartLog();
    LogAfpSessionSpew("a\n");
    LogEnumerationsFatal("b\n");
    LogServiceError("c\n");
    LogTempFileWarn("d\n");
    LogMainAtLevel(9, "e\n");
    const std::string text = LogText();
    EXPECT_NE(text.find("SPEW  Sessi "), std::string::npos);
    EXPECT_NE(text.find("FATAL Enume "), std::string::npos);
    EXPECT_NE(text.find("ERROR Servc "), std::string::npos);
    EXPECT_NE(text.find("WARN  TmpFi "), std::string::npos);
    EXPECT_NE(text.find(" ????? Main  "), std::string::npos);
}

TEST_F(EntryPoints, AssertionsIgnoreThresholds) {
    StartLog();
    SetDebugThreshold(eDebugCategory_Assert, eDebugLevel_Fatal);
    ASSERT_LOG(1 + 1 == 3);
    EXPECT_NE(LogText().find("WARN  ASSRT "), std::string::npos);
    EXPECT_NE(LogText().find("ASSERT_LOG(1 + 1 == 3) failed..."), std::string::npos);
}

TEST_F(EntryPoints, FastBufferLinesReachTheFileBeforeTheNextLine) {
    StartLog();
    for (int i = 0; i < 10; ++i) {
        LogFastBufferInfo("fast %d\n", i);
    }
    EXPECT_EQ(FastBufferPendingCount(), 10u);
    EXPECT_EQ(LogText().find("fast 0"), std::string::npos);
    LogMainInfo("plain line\n");
    const std::string text = LogText();
    EXPECT_LT(text.find("fast 9"), text.find("plain line"));
    EXPECT_EQ(FastBufferPendingCount(), 0u);
}

TEST_F(EntryPoints, TheFiftyFirstFastBufferLineFlushesTheOthers) {
    StartLog();
    for (int i = 0; i < 50; ++i) {
        LogFastBufferDebug("slot %02d\n", i);
    }
    EXPECT_EQ(LogText().find("slot 00"), std::string::npos);
    LogFastBufferDebug("slot 50\n");
    const std::string text = LogText();
    EXPECT_NE(text.find("slot 49"), std::string::npos);
    EXPECT_EQ(text.find("slot 50"), std::string::npos);
    EXPECT_EQ(FastBufferPendingCount(), 1u);
}

TEST_F(EntryPoints, TimingStatisticsAreAppendedWhenEnabled) {
    StartLog();
    gDebugLogSettings.mTimerEnabled = 3;
    LogMainInfo("timed\n");
    const std::string text = LogText();
    const std::size_t line = text.find("timed");
    ASSERT_NE(line, std::string::npos);
    EXPECT_NE(text.find(" (DebugOut took ", line), std::string::npos);
}

}  // namespace
