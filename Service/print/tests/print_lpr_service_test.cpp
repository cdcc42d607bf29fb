// LPR printing through the real service: CUPS' lpd backend, alone and
// behind a desktop's cupsd, prints to the service's LPR port into a folder
// queue (with the accounting record),
// and a queue passes its jobs on over LPR to cups-lpd in front of a
// scratch cupsd, whose raw printer's device is the test's sink.
#include "Service/print/tests/CupsFixture.h"
#include "Service/print/tests/PrintQueueServiceFixture.h"

#include "tests/support/FreePort.h"

#include <cstdlib>

namespace {

const std::string kCupsLpd = "/usr/lib/cups/daemon/cups-lpd";

// Gives the registry file form with eight hex digits, so 515 becomes dword:00000203; with the
// final null that takes 15 of the 16 bytes.
std::string Dword(DWORD value) {
    char text[16];
    std::snprintf(text, sizeof text, "dword:%08x", static_cast<unsigned>(value));
    return text;
}

// SetUp only prepares folders and settings. A test defines its queues, starts the service and
// waits with WaitForLPR before it sends a job, because the backend needs the host that the wait
// puts in mHost.
class PrintLprServiceTest : public PrintQueueServiceFixture {
protected:
    void SetUp() override {
        if (!PathExists(kLpdBackend)) {
            GTEST_SKIP() << "the lpd backend is not installed (package cups)";
        }
        PrintQueueServiceFixture::SetUp();
        mPrinted = *mRoot / "Printed";
        // A folder queue fails its jobs when the folder is missing, so it has to be there before
        // the first one prints.
        ASSERT_EQ(CreateFolderTree(mPrinted, 0750), ERROR_SUCCESS);
        mAccounting = *mRoot / "accounting.log";
        mPort = FreeTCPPort();
        Import("[" + kParametersPath + "\\DebugLogging]\n\"VessikSession\"=\"DEBUG\"\n\"LprDownload\"=\"DEBUG\"\n\n[" +
               kParametersPath + "\\PrintRefreshable]\n\"IPPrintLPRPort\"=" + Dword(mPort) +
               "\n\"PrintAccountingLogFilePath\"=\"" + Escaped(mAccounting) + "\"\n");
    }

    // Runs the lpd backend as cupsd would, for job 1 of anna.
    int RunBackend(const std::string& queueInURI, const std::string& title, const std::string& file,
                   std::string* output, WORD port = 0) {
        // A port of 0 stands for the service's own port. queueInURI is passed on as given, so
        // blanks must already be written as %20.
        return SendWithLpdBackend(mHost, port == 0 ? mPort : port, queueInURI, "anna", title, file, output);
    }
    bool WaitForLPR() { return WaitForLPRHost(&mHost); }

    std::string mPrinted;
    std::string mAccounting;
    std::string mHost;
    WORD mPort = 0;
};

// The text carries no title comment, so the names of the printed files come from the job title the
// sender gives.
const std::string kDocument =
    "%!PS-Adobe-3.0\n%%Pages: 1\n%%EndComments\n/Helvetica findfont 12 scalefont setfont\n"
    "72 720 moveto (Quarterly) show\nshowpage\n%%EOF\n";

}  // namespace

TEST_F(PrintLprServiceTest, TheLpdBackendPrintsIntoAFolderQueue) {
    DefineQueues(
        QueueValue("Office Laser", {"Output=Send to Specified Directory", "Config=<path>" + mPrinted + "</path>"}) +
        QueueValue("Direct", {"Output=Direct Print"}));
    StartService();
    ASSERT_TRUE(WaitForLPR()) << ServiceLogText();
    const std::string file = *mRoot / "report.ps";
    WriteFileText(file, kDocument);
    std::string output;
    ASSERT_EQ(RunBackend("Office%20Laser", "Report", file, &output), 0) << output;
    ASSERT_TRUE(WaitForFiles(mPrinted, 1)) << ServiceLogText();
    EXPECT_EQ(FilesIn(mPrinted), std::vector<std::string>{"Report.PS"});
    // The file appears before its bytes are all written.
    EXPECT_TRUE(WaitForFile(mPrinted + "/Report.PS", [&] {
        return ReadFileText(mPrinted + "/Report.PS") == kDocument;
    })) << ReadFileText(mPrinted + "/Report.PS");
    // The accounting line is awaited on its own, as the printed file can be complete before the
    // line is written.
    ASSERT_TRUE(WaitForFile(mAccounting, [&] { return ReadFileText(mAccounting).find("anna") != std::string::npos; }))
        << ServiceLogText();
    EXPECT_NE(ReadFileText(mAccounting).find("Report.PS"), std::string::npos) << ReadFileText(mAccounting);

    // Unknown and Direct Print queues refuse the job; nothing is printed.
    for (const std::string queue : {"Nowhere", "Direct"}) {
        SCOPED_TRACE(queue);
        EXPECT_NE(RunBackend(queue, "Report", file, &output), 0) << output;
        // A nonzero exit alone could have other causes; this line shows that the service itself
        // answered a command with 1.
        EXPECT_NE(output.find("lpd_command returning 1"), std::string::npos) << output;
    }
    EXPECT_EQ(FilesIn(mPrinted).size(), 1u);
    EXPECT_TRUE(FilesIn(QueueSpoolFolder("Office Laser")).empty());
    StopService();
}

// The desktop path: `lp` to a CUPS queue whose device is the service's LPR
// queue, as a Linux desktop adds a Quorvant queue.
TEST_F(PrintLprServiceTest, LpOnADesktopPrintsThroughCupsIntoAFolderQueue) {
    if (!PathExists(kCupsd)) {
        GTEST_SKIP() << "cupsd is not installed (package cups-daemon)";
    }
    DefineQueues(
        QueueValue("Office Laser", {"Output=Send to Specified Directory", "Config=<path>" + mPrinted + "</path>"}));
    StartService();
    ASSERT_TRUE(WaitForLPR()) << ServiceLogText();
    RawQueueCupsd desktop;
    std::string why;
    // The qualified name picks the base class Start, which takes a list of backends; the Start of
    // RawQueueCupsd, used in PrintLprOutTest, sets up a raw printer on the sink instead.
    ASSERT_TRUE(desktop.ScratchCupsd::Start(*mRoot / "desktop", {"lpd"}, &why)) << why;
    // reserve=none lets the lpd backend connect from an ordinary source port; one below 1024 would
    // need privileges.
    ASSERT_TRUE(desktop.AddQueue("ToQuorvant",
                                 "lpd://" + mHost + ":" + std::to_string(mPort) + "/Office%20Laser?reserve=none", &why))
        << why;
    const std::string file = *mRoot / "report.ps";
    WriteFileText(file, kDocument);
    std::string output;
    ASSERT_EQ(
        desktop.Run({"lp", "-h", desktop.Server(), "-d", "ToQuorvant", "-U", "anna", "-t", "Budget", file}, &output), 0)
        << output;
    // lp returns once cupsd has queued the job, so the file can still be on its way here.
    ASSERT_TRUE(WaitForFiles(mPrinted, 1)) << ServiceLogText() << desktop.ErrorLog();
    EXPECT_EQ(FilesIn(mPrinted), std::vector<std::string>{"Budget.PS"});
    EXPECT_TRUE(WaitForFile(mPrinted + "/Budget.PS", [&] {
        return ReadFileText(mPrinted + "/Budget.PS") == kDocument;
    })) << ReadFileText(mPrinted + "/Budget.PS");
    ASSERT_TRUE(WaitForFile(mAccounting, [&] { return ReadFileText(mAccounting).find("anna") != std::string::npos; }))
        << ServiceLogText();
    StopService();
}

// A queue of the service passes its jobs on to cups-lpd, which hands them
// to the scratch cupsd's raw printer.
class PrintLprOutTest : public PrintLprServiceTest {
protected:
    void SetUp() override {
        if (!PathExists(kCupsd) || !PathExists(kCupsLpd) || !HaveProgram("socat")) {
            GTEST_SKIP() << "cupsd, cups-lpd or socat is not installed";
        }
        PrintLprServiceTest::SetUp();
        std::string why;
        ASSERT_TRUE(mCups.Start(*mRoot / "cups", "Raw", mSink.Port(), &why)) << why;
        mLpdPort = FreeTCPPort();
        mSocat = StartProgram(
            {"socat", "TCP6-LISTEN:" + std::to_string(mLpdPort) + ",ipv6only=0,reuseaddr,fork", "EXEC:" + kCupsLpd},
            ProgramOptions().Environment("CUPS_SERVER=" + mCups.Server()).Errors(eErrorOutput_Discard));
        ASSERT_GT(mSocat.mPid, 0);
    }
    void TearDown() override {
        // gtest calls TearDown even when SetUp skipped or failed, so socat may not have been
        // started.
        if (mSocat.mPid > 0) {
            StopProgram(mSocat);
        }
        PrintLprServiceTest::TearDown();
    }
    // Lists completed jobs only, so a user's name shows up here after cupsd has finished the job.
    std::string Lpstat() {
        std::string output;
        mCups.Run({"lpstat", "-h", mCups.Server(), "-W", "completed", "-l", "-o", "Raw"}, &output);
        return output;
    }
    std::string OutQueue(const std::string& name, const std::string& host, const std::string& queue) {
        return QueueValue(
            name, {"Output=Send to LPR Print Queue", "Config=<host>" + host + "</host><queue>" + queue + "</queue>"});
    }

    // Members are destroyed in reverse order, so the sink outlasts the cupsd that prints to it.
    SinkListener mSink;
    RawQueueCupsd mCups;
    WORD mLpdPort = 0;
    RunningProgram mSocat;
};

TEST_F(PrintLprOutTest, JobsReachTheRemoteQueueByteForByteUnderTheirUserAndTitle) {
    const std::string v4 = "127.0.0.1:" + std::to_string(mLpdPort);
    const std::string v6 = "[::1]:" + std::to_string(mLpdPort);
    DefineQueues(OutQueue("Out", v4, "Raw") + OutQueue("Out6", v6, "Raw") + OutQueue("Refused", v4, "NoSuchQueue"));
    StartService();
    ASSERT_TRUE(WaitForLPR()) << ServiceLogText();
    const std::string file = *mRoot / "report.ps";
    WriteFileText(file, kDocument);
    std::string output;
    ASSERT_EQ(RunBackend("Out", "Quarterly", file, &output), 0) << output;
    ASSERT_TRUE(WaitForMemoryState([&] { return mSink.Documents().size() >= 1; }))
        << ServiceLogText() << mCups.ErrorLog();
    EXPECT_EQ(mSink.Documents()[0], kDocument);
    // The sink can have the whole document before cupsd marks the job as completed, so the listing
    // is polled.
    ASSERT_TRUE(WaitForMemoryState([&] { return Lpstat().find("anna") != std::string::npos; })) << Lpstat();

    ASSERT_EQ(RunBackend("Out6", "Over IPv6", file, &output), 0) << output;
    // The first document was awaited before this job was sent, so the second one in the sink is
    // that of Out6.
    ASSERT_TRUE(WaitForMemoryState([&] { return mSink.Documents().size() >= 2; })) << ServiceLogText();
    EXPECT_EQ(mSink.Documents()[1], kDocument);

    // A refusing remote queue takes the job off line with its message.
    ASSERT_EQ(RunBackend("Refused", "Refused", file, &output), 0) << output;
    // The backend still exits with 0, because the service accepts the job for its own queue; the
    // refusal comes only when the service passes it on.
    ASSERT_TRUE(WaitForMemoryState([&] {
        return ServiceLogText().find("The LPR server returned an error code") != std::string::npos;
    })) << ServiceLogText();
    StopService();
}
