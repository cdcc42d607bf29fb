// The debug log's files in a temporary root: names, the size limit (wrap
// and spool), dated copies, read-only logs and recovery from failed opens.
#include "tests/support/ManualClock.h"
#include "Common/log_entry_points.h"
#include "LogFixture.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/win_errors.h"

#include <optional>
#include <signal.h>
#include <unistd.h>

#include <cstring>

namespace {

// Runs the debug log against real files in a temporary directory and checks it by reading those
// files back. LogFixture provides the directory and starts the log; settings that shape the
// opening are made before StartLog. Copies and renamed logs carry the local time in their names,
// so tests that look for them freeze it to this constant, whose third field is the day of the week
// and stays 0. The size-limit tests write numbered filler lines until the file system shows that
// the limit was crossed, then use the numbers to tell which line landed where.
const SYSTEMTIME kSeventhOfMarch2027{2027, 3, 0, 7, 14, 5, 9, 0};

// The text of filler line i, as it appears in the log (before its padding).
std::string FillerLine(int i) {
    char text[64];
    std::snprintf(text, sizeof text, "filler line %06d ", i);
    return text;
}

// Logs numbered filler lines until `crossed` says the limit was crossed;
// returns the number of the line that crossed it.
template <typename Crossed>
int LogUntilLimit(Crossed crossed) {
    // The bound ends the loop if the limit is never acted on; callers assert on the -1 that
    // results.
    for (int i = 0; i < 100000; ++i) {
        LogMainInfo("%s\n", FillerLine(i).c_str());
        // Tested after each single line, so the number returned is that of the line whose writing
        // set off the wrap or spool.
        if (crossed()) {
            return i;
        }
    }
    return -1;
}

// Reads just the first 64 bytes because it runs after each filler line. The text sought must
// therefore be no longer than that. A file that cannot be opened counts as empty and matches no
// marker.
bool FileStartsWith(const std::string& path, const std::string& text) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    char head[64] = {};
    const std::size_t got = file != nullptr ? std::fread(head, 1, sizeof head, file) : 0;
    if (file != nullptr) {
        std::fclose(file);
    }
    return std::string(head, got).compare(0, text.size(), text) == 0;
}

class DebugLogFiles : public LogFixture {};

TEST_F(DebugLogFiles, ConstructorOpensTheStartupLog) {
    StartLog();
    const std::string path = LogDir() + "Quorvant LOG_Startup.TXT";
    EXPECT_EQ(GetDebugLogPath(), path);
    const std::string text = ReadFileText(path);
    EXPECT_NE(text.find("LOG STARTED "), std::string::npos);
    EXPECT_NE(text.find("Server Memory (MBs): (current memory load "), std::string::npos);
    EXPECT_NE(text.find("WORKINGSET:    min="), std::string::npos);
    DWORD mode = 0;
    ASSERT_EQ(GetFileMode(path, &mode), ERROR_SUCCESS);
    // Read and write for the owner, nothing for group or others.
    EXPECT_EQ(mode, 0600u);
}

TEST_F(DebugLogFiles, ServiceLogNames) {
    // The service name is compared without regard to case: qUORVANT gets no bracketed prefix, yet
    // its folder keeps the spelling it was given. Print2 differs, so its file name carries the
    // service.
    struct Case {
        const char16_t* service;
        const char* relative;
    } cases[] = {
        {u"Quorvant", "Logs/Quorvant/Quorvant LOG.TXT"},
        {u"qUORVANT", "Logs/qUORVANT/Quorvant LOG.TXT"},
        {u"Print2", "Logs/Print2/(Print2) Quorvant LOG.TXT"},
    };
    StartLog();
    for (const Case& c : cases) {
        // Closes the log of the previous round, or the startup log in the first, before the next
        // one opens.
        CloseDebugLog();
        OpenServiceDebugLog(c.service);
        const std::string path = LogDir() + c.relative;
        EXPECT_EQ(GetDebugLogPath(), path);
        LogMainInfo("hello from %s\n", c.relative);
        EXPECT_NE(ReadFileText(path).find(std::string("hello from ") + c.relative), std::string::npos);
    }
    CloseDebugLog();
    // The last case's log was the one open when the loop ended, so the closing line belongs in
    // that file.
    EXPECT_NE(ReadFileText(LogDir() + cases[2].relative).find("LOG CLOSED "), std::string::npos);
}

TEST_F(DebugLogFiles, ConfiguredFolderHoldsTheLogDirectly) {
    const std::string folder = *mRoot / "custom/logs";
    gDebugLogSettings.SetDebugLogFolder(folder);
    StartLog();
    CloseDebugLog();
    OpenServiceDebugLog(u"Print2");
    // With a configured folder the file sits directly in it, without the Logs and service
    // subfolders.
    EXPECT_EQ(GetDebugLogPath(), folder + "/(Print2) Quorvant LOG.TXT");
    EXPECT_EQ(GetStartupLogFolder(), folder + "/");
}

TEST_F(DebugLogFiles, RenameAtStartupKeepsTheOldLogUnderADatedName) {
    gDebugLogSettings.mRenameLogAtStartup = 1;
    FreezeLocalTime(kSeventhOfMarch2027);
    // The old log has to exist before the service log is opened, since opening is what renames it.
    WriteFileText(LogDir() + "Logs/Quorvant/Quorvant LOG.TXT", "old run\n");
    StartLog();
    CloseDebugLog();
    OpenServiceDebugLog(u"Quorvant");
    // This dated name stops at the minute, 14_05, while copies and spooled logs go down to the
    // second, 14-05-09.
    EXPECT_EQ(ReadFileText(LogDir() + "Logs/Quorvant/(Quorvant) Quorvant 3_7_2027 at 14_05 LOG.TXT"), "old run\n");
    EXPECT_EQ(ReadFileText(GetDebugLogPath()).find("old run"), std::string::npos);
}

TEST_F(DebugLogFiles, WrapAtTheLimitRestartsAtTheTop) {
    class CountingReporter final : public DebugLogSettingsReporter {
    public:
        void ReportSettings() override { ++mReports; }
        int mReports = 0;
    } reporter;
    // The optional lets the test uninstall the reporter early. It is declared after the reporter,
    // so it is also destroyed first when an assertion leaves the test.
    std::optional<StInstalled<DebugLogSettingsReporter>> installed(std::in_place, reporter);
    gDebugLogSettings.mDebugLogLimitMB = 1;
    StartLog();
    const std::string path = GetDebugLogPath();
    const int crossing =
        LogUntilLimit([&] { return FileStartsWith(path, "\t\t**** LOG FILE WRAPPED ****"); });
    ASSERT_GE(crossing, 0);
    installed.reset();

    const std::string text = ReadFileText(path);
    const std::string marker = "\t\t**** LOG FILE WRAPPED ****\r\n\r\n";
    ASSERT_EQ(text.compare(0, marker.size(), marker), 0);
    // The crossing line comes right after the marker, then the memory report.
    EXPECT_NE(text.find(FillerLine(crossing)), std::string::npos);
    // A small offset shows that the line was written at the new top and is not a leftover further
    // down.
    EXPECT_LT(text.find(FillerLine(crossing)), 400u);
    EXPECT_LT(text.find("Server Memory (MBs)"), text.find(FillerLine(crossing + 1)));
    EXPECT_LE(text.size(), 1048576u);
    // Wrapping does not shorten the file: older lines stay below the new top. The size therefore
    // remains within 400 bytes of the limit, a little more than one padded line.
    EXPECT_GT(text.size(), 1048576u - 400);
    // The reporter was installed before StartLog, so this is the total for the startup and the
    // wrap together.
    EXPECT_EQ(reporter.mReports, 1);
}

TEST_F(DebugLogFiles, SpoolRenamesTheFullLogAndStartsAFreshOne) {
    gDebugLogSettings.mDebugLogLimitMB = 1;
    gDebugLogSettings.mSpoolingLog = 1;
    FreezeLocalTime(kSeventhOfMarch2027);
    StartLog();
    const std::string path = GetDebugLogPath();
    const int crossing =
        LogUntilLimit([&] { return PathExists(LogDir() + "Quorvant 3_7_2027 at 14-05-09 SPOOL.TXT"); });
    // Must be above zero, not merely found, because line crossing - 1 is looked up next.
    ASSERT_GT(crossing, 0);

    const std::string spooled = ReadFileText(LogDir() + "Quorvant 3_7_2027 at 14-05-09 SPOOL.TXT");
    EXPECT_NE(spooled.find(FillerLine(crossing - 1)), std::string::npos);
    EXPECT_EQ(spooled.find(FillerLine(crossing)), std::string::npos);
    // The spooled log ends with the copy's own "entering" lines, written
    // just before it was renamed.
    EXPECT_NE(spooled.find("CopyDebugLog() 'SPOOL' entering"), std::string::npos);
    // The copy's own lines are written to the full log before the rename and may push it past the
    // limit; 4096 bytes are allowed for them.
    EXPECT_LE(spooled.size(), 1048576u + 4096);

    const std::string fresh = ReadFileText(path);
    // The line that crossed the limit goes to the fresh log, after the restart line, and is absent
    // from the spooled one.
    EXPECT_LT(fresh.find("LOG RESTARTED after being spooled 3/7/2027 14:05:09.000"), fresh.find(FillerLine(crossing)));
    EXPECT_EQ(fresh.find(FillerLine(crossing - 1)), std::string::npos);
}

TEST_F(DebugLogFiles, SeveralServicesModeNamesCopiesWithTheService) {
    gDebugLogSettings.mCopyDebugLog = 1;
    FreezeLocalTime(kSeventhOfMarch2027);
    SetDebugLogServiceNaming(u"Print2", true);
    StartLog();
    CopyDebugLog(u"EXCEPTION");
    EXPECT_TRUE(PathExists(LogDir() + "(Print2) Quorvant 3_7_2027 at 14-05-09 EXCEPTION.TXT"));
}

TEST_F(DebugLogFiles, CopyKeepsTheLogAndRenameRestartsIt) {
    FreezeLocalTime(kSeventhOfMarch2027);
    StartLog();
    const std::string path = GetDebugLogPath();
    LogMainInfo("before the copy\n");

    CopyDebugLog(u"EXCEPTION");  // the setting is off: nothing happens
    EXPECT_FALSE(PathExists(LogDir() + "Quorvant 3_7_2027 at 14-05-09 EXCEPTION.TXT"));

    gDebugLogSettings.mCopyDebugLog = 1;
    CopyDebugLog(u"EXCEPTION");
    const std::string copy = ReadFileText(LogDir() + "Quorvant 3_7_2027 at 14-05-09 EXCEPTION.TXT");
    EXPECT_NE(copy.find("before the copy"), std::string::npos);
    // A plain copy leaves the original in place with its contents, and logging goes on in it.
    EXPECT_NE(ReadFileText(path).find("before the copy"), std::string::npos);
    LogMainInfo("after the copy\n");
    EXPECT_NE(ReadFileText(path).find("after the copy"), std::string::npos);

    gDebugLogSettings.mRenameCopyDebugLog = 1;
    // The frozen time would give this file the same name as the earlier copy, so a different label
    // keeps the two apart.
    CopyDebugLog(u"Hang");
    const std::string renamed = ReadFileText(LogDir() + "Quorvant 3_7_2027 at 14-05-09 Hang.TXT");
    EXPECT_NE(renamed.find("after the copy"), std::string::npos);
    const std::string restarted = ReadFileText(path);
    EXPECT_EQ(restarted.find("after the copy"), std::string::npos);
    // The renamed log's first line is the restart line.
    EXPECT_LT(restarted.find("LOG RESTARTED after being renamed 3/7/2027 14:05:09.000"), 100u);
    EXPECT_NE(restarted.find("CopyDebugLog() log was renamed rather than copied"), std::string::npos);
}

TEST_F(DebugLogFiles, ReadOnlyLogIsWrittenAndStaysReadOnly) {
    const std::string path = LogDir() + "Quorvant LOG_Startup.TXT";
    WriteFileText(path, "earlier\n");
    ASSERT_EQ(SetFileReadOnly(path, true), ERROR_SUCCESS);
    StartLog();
    LogMainInfo("written anyway\n");
    EXPECT_NE(ReadFileText(path).find("written anyway"), std::string::npos);
    // Checked while the log is still open, so the attribute must already be in place then, not
    // just after closing.
    EXPECT_TRUE(IsFileReadOnly(path));
}

TEST_F(DebugLogFiles, ExistingLogLargerThanTheLimitIsCut) {
    gDebugLogSettings.mDebugLogLimitMB = 1;
    const std::string path = LogDir() + "Quorvant LOG_Startup.TXT";
    WriteFileText(path, std::string(3 * 1048576, 'z'));
    StartLog();
    UINT64 size = 0;
    ASSERT_EQ(GetFileSizeByPath(path, &size), ERROR_SUCCESS);
    // Three megabytes are cut to exactly one. The opening lines overwrite the top, so they do not
    // add to the size.
    EXPECT_EQ(size, 1048576u);
    // Offset 2 because the marker line begins with two tabs.
    EXPECT_EQ(ReadFileText(path).find("**** LOG FILE WRAPPED ****"), 2u);
}

// Refuses only append mode on the startup log's name and sets errno as a failing fopen would.
// Other modes and paths reach the real fopen, which leaves the log a way to open again.
class FailCreatingLogs final : public DebugLogFileOpener {
public:
    std::FILE* Open(const char* path, const char* mode) override {
        if (std::strcmp(mode, "a") == 0 && std::strstr(path, "Quorvant LOG_Startup.TXT") != nullptr) {
            errno = EACCES;
            return nullptr;
        }
        return std::fopen(path, mode);
    }
};

TEST_F(DebugLogFiles, FailedReopenAfterRenameFallsBackToTheOriginalLog) {
    StartLog();
    const std::string path = GetDebugLogPath();
    LogMainInfo("kept line\n");
    gDebugLogSettings.mCopyDebugLog = 1;
    gDebugLogSettings.mRenameCopyDebugLog = 1;
    {
        FailCreatingLogs failing;
        // Installed after StartLog so that the first opening succeeds and the failure meets the
        // reopening during the copy. The end of the block lifts it before the next line is logged.
        StInstalled<DebugLogFileOpener> installed(failing);
        CopyDebugLog(u"EXCEPTION");
    }

    ASSERT_TRUE(IsDebugLogOpen());
    EXPECT_EQ(GetDebugLogPath(), path);
    LogMainInfo("still logging\n");
    const std::string text = ReadFileText(path);
    // Finding this line under the original path shows that the old contents are back there, not
    // left behind under the dated name.
    EXPECT_NE(text.find("kept line"), std::string::npos);
    EXPECT_NE(text.find("failed to recreate the log file"), std::string::npos);
    EXPECT_NE(text.find("still logging"), std::string::npos);
}

TEST_F(DebugLogFiles, OperatorSignalMakesAUserSpooledCopy) {
    gDebugLogSettings.mCopyDebugLog = 1;
    FreezeLocalTime(kSeventhOfMarch2027);
    StartLog();
    // Requests are looked for only at intervals. Moving the last check two seconds back makes the
    // next logged line look at once.
    LogState().mLastCopyRequestCheck = GetTickCount() - 2000;
    ASSERT_EQ(kill(getpid(), SIGUSR1), 0);
    LogMainInfo("any line takes the request\n");
    EXPECT_TRUE(PathExists(LogDir() + "Quorvant 3_7_2027 at 14-05-09 USER_SPOOLED_LOG.TXT"));
}

TEST_F(DebugLogFiles, WithoutAnOpenLogLinesAreDropped) {
    StartLog();
    CloseDebugLog();
    EXPECT_FALSE(IsDebugLogOpen());
    LogMainInfo("nowhere\n");  // must not crash or create anything
    EXPECT_EQ(ReadFileText(LogDir() + "Quorvant LOG_Startup.TXT").find("nowhere"), std::string::npos);
}

}  // namespace
