// The print settings over a real registry store: the load with its
// configuration lines, the values inherited from the file server, the
// setters and the texts read on each call; print support's start and stop
// with its support thread.
#include "Service/print/tests/PrintFixture.h"

#include "Service/print/print_util.h"

#include <filesystem>

namespace {

using PrintSettingsTest = PrintFixture;

}  // namespace

// IPPrintLPRPort: a value outside 1-65535 gives 515 with the invalid-port
// line; a changed port restarts the print services.
TEST_F(PrintSettingsTest, LPRPortIsCheckedAndAChangeRestartsThePrintServices) {
    const struct {
        bool mPresent;
        DWORD mStored;
        WORD mPort;
        const char* mLine;
        int mRestarts;
    } cases[] = {
        {false, 0, 515, "     Configuration: Print Server will use default LPR port 515.", 0},
        {true, 0, 515, "User Configuration: invalid LPR port in registry key (0, 0x00000000); will use default port.",
         0},
        {true, 70000, 515,
         "User Configuration: invalid LPR port in registry key (70000, 0x00011170); will use default port.", 0},
        {true, 9100, 9100, "User Configuration: Print Server will use LPR port 9100.", 1},
        {true, 9100, 9100, "User Configuration: Print Server will use LPR port 9100.", 1},  // unchanged: no restart
        {true, 515, 515, "User Configuration: Print Server will use LPR port 515.", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mStored);
        if (c.mPresent) {
            PutDword(kPrintKey, "IPPrintLPRPort", c.mStored);
        }
        const std::size_t offset = LogSize();
        LoadPrintServerSettings(false);
        EXPECT_EQ(GetIPPrintLPRPort(), c.mPort);
        EXPECT_EQ(LinesWith(c.mLine, offset).size(), 1u);
        EXPECT_EQ(mCalls.Count("RestartPrintServices"), c.mRestarts);
    }
}

// Every setting of the load is logged with where its value came from.
TEST_F(PrintSettingsTest, LoadLogsEverySettingWithItsPrefix) {
    PutDword(kPrintKey, "LogPrintJobProcessing", 0);
    PutDword(kPrintKey, "SupportAppleTalkPrinting", 0);
    PutDword(kPrintKey, "ServerPrintJobTimeout", 0);
    PutDword(kPrintKey, "PostscriptCodePage", 10001);
    LoadPrintServerSettings(true);
    const std::vector<std::string> expected = {
        "Print Server settings:",
        "     Configuration: Print Server will use default LPR port 515.",
        "User Configuration: Print Server will not log successful print job processing.",
        "     Configuration: Print Server will support HTTP Discovery (i.e., will register with Master server).",
        "User Configuration: Print Server will NOT support AppleTalk printing.",
        "User Configuration: Print Server will support SLP (i.e., will register server name on TCP/IP using SLP).",
        "User Configuration: Print Server will support Bonjour (i.e., will register server name on TCP/IP using "
        "Bonjour).",
        "     Configuration: Mapped drives for network path Print Queues will persist between print jobs.",
        "     Configuration: File Server will combine LPR packets.",
        "User Configuration: Print Server will timeout print jobs after 0 ms.",
        "     Configuration: The Pebblet will create Print Accounting enabled printers.  Print Accounting enabled "
        "printing on OS 9 will fail.",
        "     Configuration: QVNT use Macintosh code page 10001 for parsing postscript files.",
    };
    std::vector<std::string> lines;
    for (const std::string& line : LogLines()) {
        for (const std::string& want : expected) {
            if (line == want) {
                lines.push_back(line);
            }
        }
    }
    EXPECT_EQ(lines, expected);
    EXPECT_FALSE(GetLogPrintJobProcessing());
    EXPECT_FALSE(GetSupportAppleTalkPrinting());
    EXPECT_EQ(GetServerPrintJobTimeout(), 0u);  // 0 turns the stalled-transfer timer off
    EXPECT_EQ(GetPrintPostscriptCodePage(), 10001u);
    // Loading starts and stops no listener.
    EXPECT_EQ(mCalls.Count("StartOrStopAllPapSockets"), 0);
}

// A missing PrintServerSupportSLP / PrintServerSupportRendezvous takes the
// file server's setting and is written into PrintRefreshable.
TEST_F(PrintSettingsTest, MissingSLPAndBonjourSettingsAreInheritedAndWrittenBack) {
    gServerSettings.mSupportSLP = false;
    gServerSettings.mSupportRendezvous = true;
    LoadPrintServerSettings(false);
    DWORD stored = 99;
    ASSERT_TRUE(StoreDword(kPrintKey, "PrintServerSupportSLP", &stored));
    EXPECT_EQ(stored, 0u);
    ASSERT_TRUE(StoreDword(kPrintKey, "PrintServerSupportRendezvous", &stored));
    EXPECT_EQ(stored, 1u);
    EXPECT_FALSE(GetPrintServerSupportSLP());
    EXPECT_TRUE(GetPrintServerSupportRendezvous());
    EXPECT_TRUE(LogContains("User Configuration: Print Server will not support SLP (i.e., will not register server "
                            "name on TCP/IP using SLP)."));
    EXPECT_FALSE(LogContains("ASSERT_LOG(bRegistryKey)"));

    // Once present, the registry's value stands, whatever the file server's.
    gServerSettings.mSupportSLP = true;
    LoadPrintServerSettings(false);
    EXPECT_FALSE(GetPrintServerSupportSLP());
}

TEST_F(PrintSettingsTest, SettersWriteOnlyChangesAndTellWhoMustKnow) {
    LoadPrintServerSettings(false);
    // The same value: nothing written, nothing posted.
    PutDword(kPrintKey, "PrintServerSupportRendezvous", 7);  // marks the stored value
    SetPrintServerSupportRendezvous(true);
    DWORD stored = 0;
    ASSERT_TRUE(StoreDword(kPrintKey, "PrintServerSupportRendezvous", &stored));
    EXPECT_EQ(stored, 7u);
    EXPECT_TRUE(mCalls.Calls().empty());

    SetPrintServerSupportRendezvous(false);
    ASSERT_TRUE(StoreDword(kPrintKey, "PrintServerSupportRendezvous", &stored));
    EXPECT_EQ(stored, 0u);
    SetSupportAppleTalkPrinting(0);
    SetSupportAppleTalkPrinting(0);
    ASSERT_TRUE(StoreDword(kPrintKey, "SupportAppleTalkPrinting", &stored));
    EXPECT_EQ(stored, 0u);
    SetLogPrintJobProcessing(false);
    ASSERT_TRUE(StoreDword(kPrintKey, "LogPrintJobProcessing", &stored));
    EXPECT_EQ(stored, 0u);
    EXPECT_EQ(mCalls.Calls(), (std::vector<std::string>{"BonjourRegister 3", "StartOrStopAllPapSockets"}));
}

TEST_F(PrintSettingsTest, TextSettingsAreReadOnEachCall) {
    std::string text;
    EXPECT_FALSE(GetSLPScope_Print(&text));
    PutText(kPrintKey, "SLPScope_Print", REG_SZ, std::string(300, 's'));  // too long: counts as missing
    EXPECT_FALSE(GetSLPScope_Print(&text));
    PutText(kPrintKey, "SLPScope_Print", REG_SZ, "");
    EXPECT_FALSE(GetSLPScope_Print(&text));
    SetSLPScope_Print("printers");
    ASSERT_TRUE(GetSLPScope_Print(&text));
    EXPECT_EQ(text, "printers");
    SetSLPHost_Print("slp.example");
    ASSERT_TRUE(GetSLPHost_Print(&text));
    EXPECT_EQ(text, "slp.example");
    SetSLPHost_Print("");
    EXPECT_FALSE(StoreText(kPrintKey, "SLPHost_Print", &text));

    WString path;
    EXPECT_FALSE(GetTemporaryFilesPath(&path));
    SetTemporaryFilesPath(u"/srv/spool/\u00e9t\u00e9");
    ASSERT_TRUE(GetTemporaryFilesPath(&path));
    EXPECT_EQ(path, u"/srv/spool/\u00e9t\u00e9");
    SetTemporaryFilesPath(u"");
    EXPECT_FALSE(GetTemporaryFilesPath(&path));
    std::vector<BYTE> bytes;
    EXPECT_FALSE(StoreValue(kPrintKey, "TemporaryFilesPath", &bytes));

    EXPECT_FALSE(GetPrintAccountingLogFilePath(&path));
    PutText(kPrintKey, "PrintAccountingLogFilePath", REG_SZ, "/var/log/print.log");
    ASSERT_TRUE(GetPrintAccountingLogFilePath(&path));
    EXPECT_EQ(path, u"/var/log/print.log");
}

// Print support starts the listeners and the queues, and its thread starts
// the print services unless StartPrintServerAtStartup is off; the stop
// takes everything down in order.
TEST_F(PrintSettingsTest, PrintSupportStartsAndStopsInOrder) {
    for (const bool startAtStartup : {true, false}) {
        SCOPED_TRACE(startAtStartup);
        PutDword(kServiceKey + "\\Parameters4\\NonRefreshable", "StartPrintServerAtStartup", startAtStartup ? 1 : 0);
        CallRecord calls;
        RecordingQueues queues(calls);
        RecordingSessions sessions(calls);
        StInstalled<PrintQueueList> queuesInstalled(queues);
        StInstalled<PrintSessions> sessionsInstalled(sessions);
        ASSERT_TRUE(InitializePrintSupport());
        EXPECT_TRUE(InitializePrintSupport());  // a second start does nothing
        if (startAtStartup) {
            ASSERT_TRUE(WaitForMemoryState([&] { return calls.Count("StartPrintServices") == 1; }));
        }
        EXPECT_EQ(EnablePrintSupport(), 0u);
        ShutdownPrintSupport();
        std::vector<std::string> expected = {"InitializePrintSessions", "LoadQueuesFromRegistry"};
        if (startAtStartup) {
            expected.push_back("StartPrintServices");
        }
        // The sessions end before the queues they hand jobs to.
        expected.push_back("ShutdownPrintSessions");
        expected.push_back("StopAllQueues");
        EXPECT_EQ(calls.Calls(), expected);
    }
    EXPECT_EQ(EnablePrintSupport(), 0u);
    EXPECT_TRUE(LogContains("EnablePrintSupport called but gEnablePrintSupportEvent is NULL."));
    EXPECT_EQ(DisablePrintSupport(), 0u);
}

// An exception in the support thread is logged with the log saved beside
// it; the thread ends and the stop still works.
TEST_F(PrintSettingsTest, AnExceptionEndsTheSupportThreadCleanly) {
    gDebugLogSettings.mCopyDebugLog = 1;
    mSessions.mThrowOnStart = true;
    ASSERT_TRUE(InitializePrintSupport());
    ASSERT_TRUE(WaitForMemoryState([] { return LogContains("PrintSupportThread() thread caught an exception"); }));
    ShutdownPrintSupport();
    bool saved = false;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(mRoot->Path())) {
        saved = saved || entry.path().filename().string().find("EXCEPTION") != std::string::npos;
    }
    EXPECT_TRUE(saved);
    EXPECT_EQ(mCalls.Count("ShutdownPrintSessions"), 1);
}
