// The print queue commands carried out by the running service (the
// service executable with an administrator at its console,
// Service/host/tests/bonjour_state_driver.cpp) on jobs that came in over
// LPR, while a relay in front of a scratch cupsd holds the document being
// printed: the job list and the queue status, job control, suspend,
// cancel and resume, the queue list, and the export of the print log the
// service wrote.
#include "Service/print/tests/AdminPipeWire.h"
#include "Service/print/tests/CupsFixture.h"
#include "Service/print/tests/PrintQueueServiceFixture.h"
#include "Service/print/tests/StallingRelay.h"

#include <algorithm>
#include <memory>

namespace {

constexpr std::size_t kStallAfterBytes = 1 << 20;

struct Reply {
    bool mKept = false;  // the command left the connection usable
    std::string mBytes;
};

class PrintQueueAdminServiceTest : public PrintQueueServiceFixture {
protected:
    void SetUp() override {
        if (!PathExists(kCupsd) || !PathExists(kLpdBackend)) {
            GTEST_SKIP() << "cupsd and the lpd backend are needed (scripts/setup installs them)";
        }
        PrintQueueServiceFixture::SetUp();
        std::string why;
        ASSERT_TRUE(mCups.Start(*mRoot / "cups", "Raw", mSink.Port(), &why)) << why;
        const std::string server = mCups.Server();
        mRelay = std::make_unique<StallingRelay>(std::stoi(server.substr(server.rfind(':') + 1)), kStallAfterBytes);
        mAccounting = *mRoot / "accounting.log";
        // The LPR listener names its addresses at DEBUG.
        Import("[" + kParametersPath + "\\DebugLogging]\n\"VessikSession\"=\"DEBUG\"\n\n[" + kParametersPath +
               "\\PrintRefreshable]\n\"PrintAccountingLogFilePath\"=\"" + Escaped(mAccounting) +
               "\"\n\"PrintAccountingLogFormat\"=\"job_id/job_user/job_name\"\n");
        DWORD port = 0;
        ASSERT_TRUE(StoreDword(kServiceKey + "\\Parameters4\\PrintRefreshable", "IPPrintLPRPort", &port));
        mLprPort = static_cast<WORD>(port);
    }
    void TearDown() override {
        if (mRelay) {
            mRelay->Release();
        }
        PrintQueueServiceFixture::TearDown();
        mRelay.reset();
    }

    void StartWithConsole() {
        mProgram =
            StartProgram({kServiceBinary}, ProgramOptions()
                                               .InputPipe()
                                               .Errors(eErrorOutput_Discard)
                                               .Environment("CUPS_SERVER=127.0.0.1:" + std::to_string(mRelay->Port())));
        ASSERT_GT(mProgram.mPid, 0);
        ASSERT_TRUE(WaitForState(SERVICE_RUNNING)) << ServiceLogText();
    }

    // One print queue command through the administrator's console.
    Reply Command(DWORD code, const std::string& request = "") {
        const std::string prefix = "queue " + std::to_string(code) + " ";
        EXPECT_TRUE(WriteProgramInput(mProgram, prefix + Hex(request) + "\n"));
        std::string line;
        while (ReadProgramLine(mProgram, &line)) {
            const std::size_t at = line.find("driver: done " + prefix);
            if (at != std::string::npos) {
                const std::string rest = line.substr(at + 13 + prefix.size());
                Reply reply;
                reply.mKept = rest.rfind("kept", 0) == 0;
                const std::size_t blank = rest.find(' ');
                reply.mBytes = blank == std::string::npos ? std::string() : FromHex(rest.substr(blank + 1));
                return reply;
            }
        }
        ADD_FAILURE() << "the console ended before answering command " << code;
        return {};
    }

    std::vector<JobRecord> Jobs(const std::string& queue) {
        const Reply reply = Command(80, Wire().S(queue));
        std::vector<JobRecord> records;
        EXPECT_TRUE(reply.mKept);
        EXPECT_TRUE(ReadJobList(reply.mBytes, &records)) << Hex(reply.mBytes);
        return records;
    }
    static std::vector<std::string> Users(const std::vector<JobRecord>& records) {
        std::vector<std::string> users;
        for (const JobRecord& r : records) {
            users.push_back(r.mTexts[1]);
        }
        return users;
    }
    DWORD IdOf(const std::vector<JobRecord>& records, const std::string& user) {
        for (const JobRecord& r : records) {
            if (r.mTexts[1] == user) {
                return r.mId;
            }
        }
        ADD_FAILURE() << "no job of " << user;
        return 0;
    }

    void Send(const std::string& user, const std::string& title, const std::string& data) {
        const std::string file = *mRoot / (user + ".ps");
        WriteFileText(file, data);
        std::string output;
        ASSERT_EQ(SendWithLpdBackend(mHost, mLprPort, "Laser", user, title, file, &output), 0) << output;
    }

    SinkListener mSink;
    RawQueueCupsd mCups;
    std::unique_ptr<StallingRelay> mRelay;
    std::string mAccounting;
    std::string mHost;
    WORD mLprPort = 0;
};

}  // namespace

TEST_F(PrintQueueAdminServiceTest, JobCommandsActOnLprJobsWhileTheSpoolerHoldsTheCurrentOne) {
    DefineQueues(QueueValue("Laser", {"Output=Send to Windows Print Queue", "Config=<printer>Raw</printer>",
                                      "Description=Second floor", "Location=Hall"}));
    StartWithConsole();
    ASSERT_TRUE(WaitForLPRHost(&mHost)) << ServiceLogText();

    // anna's document is held part way; bob's, carl's and dora's wait.
    Send("anna", "Held", "%!PS\n" + std::string(8 << 20, 'x'));
    ASSERT_TRUE(WaitForMemoryState([&] { return mRelay->Stalled(); })) << mCups.ErrorLog();
    const std::string second = "%!PS\n(bob) show\n";
    Send("bob", "Second", second);
    Send("carl", "Third", "%!PS\n(carl) show\n");
    Send("dora", "Fourth", "%!PS\n(dora) show\n");
    std::vector<JobRecord> jobs;
    ASSERT_TRUE(WaitForMemoryState([&] {
        jobs = Jobs("Laser");
        return jobs.size() == 3;
    })) << ServiceLogText();
    // The job being printed is in the status, not in the list.
    EXPECT_EQ(Users(jobs), (std::vector<std::string>{"bob", "carl", "dora"}));
    EXPECT_EQ(jobs[0].mTexts[0], "Second.PS");
    EXPECT_EQ(jobs[0].mTexts[7], "Pending");
    // Status: not suspended, then anna's title, identifier and progress.
    const std::string status = Command(77, Wire().S("Laser")).mBytes;
    ASSERT_GE(status.size(), 3u);
    EXPECT_EQ(status[0], 0);
    const std::size_t titleBytes =
        2 * ((static_cast<unsigned char>(status[1]) << 8) | static_cast<unsigned char>(status[2]));
    ASSERT_EQ(status.size(), 3 + titleBytes + 4 + 1) << Hex(status);
    EXPECT_EQ(status.substr(1, 2 + titleBytes), std::string(Wire().S("Held.PS")));
    DWORD held = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        held = (held << 8) | static_cast<unsigned char>(status[3 + titleBytes + i]);
    }
    EXPECT_EQ(std::count_if(jobs.begin(), jobs.end(), [&](const JobRecord& r) { return r.mId == held; }), 0);

    // Job control on the waiting jobs: no reply for any of them.
    const DWORD carl = IdOf(jobs, "carl");
    const DWORD dora = IdOf(jobs, "dora");
    EXPECT_EQ(Command(85, Wire().S("Laser").U32(dora).U8(1).U8(1)).mBytes, "") << "dora's to the front";
    EXPECT_EQ(Users(Jobs("Laser")), (std::vector<std::string>{"dora", "bob", "carl"}));
    EXPECT_EQ(Command(82, Wire().S("Laser").U32(dora)).mBytes, "");
    EXPECT_EQ(Command(83, Wire().S("Laser").U32(carl)).mBytes, "");
    jobs = Jobs("Laser");
    ASSERT_EQ(Users(jobs), (std::vector<std::string>{"bob", "carl"}));
    EXPECT_EQ(jobs[1].mTexts[7], "Suspended");

    // Suspended, the queue keeps bob's job once anna's is cancelled.
    EXPECT_EQ(Command(74, Wire().S("Laser")).mBytes, "");
    EXPECT_EQ(Command(81, Wire().S("Laser").U32(held)).mBytes, "");
    ASSERT_TRUE(
        WaitForMemoryState([&] { return Command(77, Wire().S("Laser")).mBytes == std::string(Wire().U8(1).U16(0)); }));
    EXPECT_EQ(Users(Jobs("Laser")), (std::vector<std::string>{"bob", "carl"}));
    EXPECT_EQ(Command(70).mBytes,
              std::string(Wire().U32(0).S("Laser").U8(4).U32(2).S("Second floor").S("Hall").U32(0xFFFFFFFF)));

    // Resumed: bob's job prints, carl's stays suspended until resumed.
    EXPECT_EQ(Command(75, Wire().S("Laser")).mBytes, "");
    ASSERT_TRUE(WaitForMemoryState([&] { return mSink.Documents().size() == 1; })) << mCups.ErrorLog();
    EXPECT_EQ(mSink.Documents(), std::vector<std::string>{second});
    EXPECT_EQ(Users(Jobs("Laser")), std::vector<std::string>{"carl"});
    EXPECT_EQ(Command(84, Wire().S("Laser").U32(carl)).mBytes, "");
    ASSERT_TRUE(WaitForMemoryState([&] { return mSink.Documents().size() == 2; })) << mCups.ErrorLog();
    EXPECT_TRUE(Jobs("Laser").empty());
    EXPECT_EQ(mSink.Documents().size(), 2u) << "anna's cancelled and dora's deleted document never print";

    // The export of the print log the service wrote equals its accounting
    // log, and a clearing export leaves nothing for the next one.
    ASSERT_TRUE(WaitForFile(mAccounting, [&] {
        const std::string text = ReadFileText(mAccounting);
        return text.find("\tbob\t") != std::string::npos && text.find("\tcarl\t") != std::string::npos;
    })) << ServiceLogText();
    const std::string exported = *mRoot / "exported.log";
    ASSERT_EQ(Command(86, Wire().S(exported).U8(1)).mBytes, std::string(Wire().U32(0)));
    EXPECT_EQ(ReadFileText(exported), ReadFileText(mAccounting));
    const std::string again = *mRoot / "again.log";
    ASSERT_EQ(Command(86, Wire().S(again).U8(0)).mBytes, std::string(Wire().U32(0)));
    EXPECT_EQ(ReadFileText(again), "");
    CloseProgramInput(mProgram);
    StopService();
}
