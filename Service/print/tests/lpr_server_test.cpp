// The LPR server over a real socket: CUPS' lpd backend printing to the
// listener, the test's own RFC 1179 client for the protocol's edges, and
// queues that require validation codes read from real code files.
#include "Service/print/tests/LprFixture.h"

#include "Service/print/print_settings.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TempRoot.h"

#include <filesystem>
#include <fstream>

namespace {

// Prints to the fixture's LPR listener and checks the replies, the queued jobs, the spool files,
// the log and the events. CUPS' lpd backend covers ordinary jobs, while RawLprClient sends the
// exchange step by step, so a test can stop, break or stretch it at a chosen point. An accepted
// job takes a queue name, a control file, one or more data files and a closing zero byte. The
// server works on its own, so tests wait for the jobs, the closed connection or the end of all
// sessions before they count. The validation tests add queues whose jobs must carry codes.
const std::string kLpdBackend = "/usr/lib/cups/backend/lpd";
const std::string kDocument = "%!PS-Adobe-3.0\n%%Pages: 1\n/Helvetica findfont 12 scalefont setfont\nshowpage\n";

std::string WriteFile(const std::string& path, const std::string& bytes) {
    // The stream is a temporary, so the file is flushed and closed before the path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

class LprServerTest : public LprFixture {
protected:
    // The files in the queue's spool folder.
    static std::vector<std::string> SpoolFiles(const std::string& queue) {
        std::string folder;
        const WString name = Utf8ToUtf16(queue);
        EXPECT_TRUE(GetPrintTempFolder(&folder, kSpoolFolderCapacity, &name));
        std::vector<std::string> files;
        std::error_code error;
        // With an error code the iterator does not throw on a missing folder; the list is then
        // empty, just as for a folder without files.
        for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
            files.push_back(entry.path().string());
        }
        return files;
    }

    // Runs the lpd backend as cupsd would, for job 1 of `user`.
    int RunBackend(const std::string& queueInURI, const std::string& title, const std::string& file,
                   std::string* output) {
        // The queue must come already escaped for a URI, such as "Office%20Laser". With
        // reserve=none the backend does not claim a privileged local port.
        const std::string uri = "lpd://127.0.0.1:" + std::to_string(mPort) + "/" + queueInURI + "?reserve=none";
        // A CUPS backend takes job, user, title, copies, options and file in this order and finds
        // its target in DEVICE_URI.
        return RunProgram({kLpdBackend, "1", "anna", title, "1", "", file}, output,
                          ProgramOptions().Environment("DEVICE_URI=" + uri).Errors(eErrorOutput_IntoOutput));
    }
};

TEST_F(LprServerTest, LpdBackendPrintsIntoTheQueueItNamed) {
    ASSERT_TRUE(HaveProgram(kLpdBackend));
    mQueues.Add("Office Laser");
    const std::string file = WriteFile(TempPath("report.ps"), kDocument);
    std::string output;
    ASSERT_EQ(RunBackend("Office%20Laser", "Report", file, &output), 0) << output;
    // The backend's exit does not show that the server has queued the job, so the queue itself is
    // waited for.
    ASSERT_TRUE(WaitForJobs("Office Laser", 1));
    auto jobs = mQueues.TakeJobs("Office Laser");
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(SpoolBytes(*jobs[0]), kDocument);
    EXPECT_EQ(Text(&vessik_job::GetUser, *jobs[0]), "anna");
    // The PostScript has no title of its own: the control file's, as a file name.
    EXPECT_EQ(Text(&vessik_job::GetTitle, *jobs[0]), "Report.PS");
    EXPECT_NE(jobs[0]->GetControlFile().find("Panna\n"), std::string::npos);
}

TEST_F(LprServerTest, LpdBackendIsRefusedByUnknownAndDirectPrintQueues) {
    ASSERT_TRUE(HaveProgram(kLpdBackend));
    mQueues.Add("Direct", true);
    const std::string file = WriteFile(TempPath("report.ps"), kDocument);
    for (const std::string queue : {"Nowhere", "Direct"}) {
        SCOPED_TRACE(queue);
        std::string output;
        EXPECT_NE(RunBackend(queue, "Report", file, &output), 0) << output;
        // The backend reports the server's answer to "receive a printer job".
        EXPECT_NE(output.find("lpd_command returning 1"), std::string::npos) << output;
        EXPECT_EQ(mQueues.JobCount(queue), 0u);
    }
    // One line for each queue also shows that the backend did not ask again after the refusal.
    EXPECT_EQ(LinesWith("Client requested queue 'Nowhere', but it does not exist.").size(), 1u);
    EXPECT_EQ(LinesWith("Client requested queue 'Direct', but that is a direct print queue.").size(), 1u);
}

// The protocol's edges, each on its own connection; none leaves a job or
// a spool file behind.
TEST_F(LprServerTest, MalformedExchangesCloseTheConnectionAndLeaveNothing) {
    mQueues.Add("Raw");
    struct Case {
        const char* mName;
        std::string mAfterReceiveJob;  // sent after the 0x02 line was accepted
        const char* mLogLine;
    };
    // Where a digit follows the command byte, the literal is split, since the compiler would
    // otherwise read the digits as part of the hex escape.
    const Case cases[] = {
        {"control command without a blank", "\x02" "12cfA001client\n", "bad receivecontrolfile command (no space)"},
        {"negative control count", "\x02-5 cfA001client\n", "bad control file length '-5'"},
        {"huge control count", "\x02" "99999999999 cfA001client\n", "bad control file length '99999999999'"},
        {"control count with a letter", "\x02" "12a cfA001client\n", "bad control file length '12a'"},
        {"negative data count", "\x03-5 dfA001client\n", "bad data file length '-5'"},
        {"unknown subcommand", "\x07 x\n", "unrecognized LPR command (7)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mName);
        // Limits the count below to lines of this case, as the log goes on growing through all of
        // them.
        const std::size_t offset = LogSize();
        RawLprClient client(mPort);
        ASSERT_TRUE(client.Connected());
        ASSERT_EQ(client.ReceiveJob("Raw"), 0);
        ASSERT_TRUE(client.Send(c.mAfterReceiveJob));
        // The log is read only once the connection is closed, so the server must log the reason
        // before it closes.
        EXPECT_TRUE(client.WaitClosed());
        EXPECT_EQ(LinesWith(c.mLogLine, offset).size(), 1u);
    }
    {
        SCOPED_TRACE("a first byte of 0x04 is closed without a reply");
        const std::size_t offset = LogSize();
        RawLprClient client(mPort);
        ASSERT_TRUE(client.Send("\x04Raw\n"));
        // No value means the server closed without sending a byte, unlike a refusal, which would
        // be read as a number.
        EXPECT_EQ(client.Read(), std::nullopt);
        EXPECT_EQ(LinesWith("received bad command (4)", offset).size(), 1u);
    }
    {
        SCOPED_TRACE("a data file cut short");
        RawLprClient client(mPort);
        ASSERT_EQ(client.ReceiveJob("Raw"), 0);
        ASSERT_EQ(client.ControlFile("Hclient\nPanna\n"), 0);
        // Announces 100 bytes and then sends 15. Closing the sending side makes the server see the
        // end early, with a spool file already begun.
        ASSERT_TRUE(client.Send("\x03" "100 dfA001client\n"));
        ASSERT_EQ(client.Read(), 0);
        ASSERT_TRUE(client.Send("only part of it"));
        client.CloseSending();
        EXPECT_TRUE(client.WaitClosed());
    }
    // A session may still be removing its spool file after the client has seen the close, so the
    // checks for leftovers wait for its end.
    EXPECT_TRUE(WaitForNoSessions());
    EXPECT_EQ(mQueues.JobCount("Raw"), 0u);
    EXPECT_TRUE(SpoolFiles("Raw").empty());
}

TEST_F(LprServerTest, JobsOfTheWholeExchange) {
    mQueues.Add("Office Laser");
    {
        SCOPED_TRACE("0x00 before any data is ignored; the name is found in another case and spelling");
        RawLprClient client(mPort);
        ASSERT_EQ(client.ReceiveJob("office%20LASER"), 0);
        ASSERT_TRUE(client.Send(std::string(1, '\0')));
        ASSERT_EQ(client.ControlFile("Hclient\nPanna\nNLetter\n"), 0);
        ASSERT_EQ(client.DataFile(kDocument), 0);
        // After the data this zero byte completes the job: the server answers it with 0 and
        // closes. The same byte before the control file only gave a log line.
        ASSERT_TRUE(client.Send(std::string(1, '\0')));
        EXPECT_EQ(client.Read(), 0);
        EXPECT_TRUE(client.WaitClosed());
        EXPECT_GE(LinesWith("got extra SUCCESS flag").size(), 1u);
    }
    {
        SCOPED_TRACE("two data files make one job");
        RawLprClient client(mPort);
        ASSERT_EQ(client.ReceiveJob("Office Laser"), 0);
        ASSERT_EQ(client.ControlFile("Hclient\nPbob\nNTwo parts\n"), 0);
        ASSERT_EQ(client.DataFile("%!PS-Adobe-3.0\nfirst part\n", "dfA002client"), 0);
        // No zero byte is sent between the two files, so the second is appended to the same job,
        // and the single zero byte below ends both.
        ASSERT_EQ(client.DataFile("second part\n", "dfB002client"), 0);
        ASSERT_TRUE(client.Send(std::string(1, '\0')));
        EXPECT_EQ(client.Read(), 0);
        EXPECT_TRUE(client.WaitClosed());
    }
    {
        SCOPED_TRACE("a data file of unknown length ends when the client closes");
        RawLprClient client(mPort);
        ASSERT_EQ(client.ReceiveJob("Office Laser"), 0);
        ASSERT_EQ(client.ControlFile("Hclient\nPcarol\nNOpen ended\n"), 0);
        // A count this large stands for an unknown length. Here the early close completes the job,
        // while after a count of 100 it threw the job away.
        ASSERT_TRUE(client.Send("\x03" "125899906843000 dfA003client\n"));
        ASSERT_EQ(client.Read(), 0);
        ASSERT_TRUE(client.Send(kDocument + "tail\n"));
        client.CloseSending();
        EXPECT_TRUE(client.WaitClosed());
    }
    ASSERT_TRUE(WaitForJobs("Office Laser", 3));
    auto jobs = mQueues.TakeJobs("Office Laser");
    ASSERT_EQ(jobs.size(), 3u);
    // Each client waited for its close before the next one connected, so the jobs come in the
    // order they were sent.
    EXPECT_EQ(SpoolBytes(*jobs[0]), kDocument);
    EXPECT_EQ(Text(&vessik_job::GetUser, *jobs[0]), "anna");
    // Spooled in the queue's own folder, not one named as the client spelt it.
    EXPECT_NE(jobs[0]->GetSpoolFile()->Path().find("/" + GetPrintQueueSpoolFolderName(u"Office Laser") + "/"),
              std::string::npos);
    EXPECT_EQ(SpoolBytes(*jobs[1]), "%!PS-Adobe-3.0\nfirst part\nsecond part\n");
    EXPECT_EQ(Text(&vessik_job::GetUser, *jobs[1]), "bob");
    EXPECT_EQ(SpoolBytes(*jobs[2]), kDocument + "tail\n");
    EXPECT_EQ(Text(&vessik_job::GetUser, *jobs[2]), "carol");
    // Four data files came in, but two of them share a job, so there are three spool files.
    EXPECT_EQ(SpoolFiles("Office Laser").size(), 3u);
}

TEST_F(LprServerTest, AQueueDeletedDuringTheTransferGetsNoJob) {
    mQueues.Add("Temp");
    RawLprClient client(mPort);
    ASSERT_EQ(client.ReceiveJob("Temp"), 0);
    ASSERT_EQ(client.ControlFile("Hclient\nPanna\nNGone\n"), 0);
    ASSERT_EQ(client.DataFile(kDocument), 0);
    // The data has been acknowledged but the job is not complete, so exactly one spool file
    // exists. Its path is kept now to check after the queue is gone.
    const std::vector<std::string> spooled = SpoolFiles("Temp");
    ASSERT_EQ(spooled.size(), 1u);
    mQueues.Remove("Temp");
    ASSERT_TRUE(client.Send(std::string(1, '\0')));
    EXPECT_TRUE(client.WaitClosed());
    ASSERT_TRUE(WaitForNoSessions());
    bool evented = false;
    // Other events may have been recorded as well, so the text is looked for in all of them.
    for (const std::string& text : EventTexts()) {
        evented |= text.find("was received for queue 'Temp', which does not exist.  The job will be deleted.") !=
                   std::string::npos;
    }
    EXPECT_TRUE(evented);
    EXPECT_FALSE(PathExists(spooled[0]));
}

TEST_F(LprServerTest, ASilentClientIsDropped) {
    mQueues.Add("Raw");
    // Set before the client connects, so that its session runs with the short limit.
    gPrintSettings.mServerPrintJobTimeout = 300;
    RawLprClient client(mPort);
    ASSERT_EQ(client.ReceiveJob("Raw"), 0);
    ASSERT_EQ(client.ControlFile("Hclient\nPanna\n"), 0);
    // The client stays silent where a data file is due, and the server has to end the connection
    // by itself.
    EXPECT_TRUE(client.WaitClosed());
    EXPECT_EQ(LinesWith("sent nothing within 300 ms; closing the connection").size(), 1u);
    EXPECT_TRUE(WaitForNoSessions());
}

// ---- validation codes ----

class LprValidationTest : public LprServerTest {
protected:
    void SetUp() override {
        LprServerTest::SetUp();
        // One file has CR LF line ends and the other plain LF, and codes from both have to be
        // found.
        mDepartments = WriteFile(TempPath("departments.txt"), "1234\tSales\r\n5678\tMarketing\r\n");
        mProjects = WriteFile(TempPath("projects.txt"), "P-1\tApollo\nP-2\tGemini\n");
    }
    // Each line holds a name, a number, a browse word and the path of a code file, separated by
    // tabs. The number is the one in the job's comment: %TNWValidateCode1 is looked up in the
    // departments. The second path is a parameter so that a test can name a missing file.
    WString Config(const std::string& second) const {
        return Utf8ToUtf16("Department\t1\tbrowse\t" + mDepartments + "\nProject\t2\tnobrowse\t" + second + "\n");
    }
    static std::string Job(const std::string& codes) { return "%!PS-Adobe-3.0\n" + codes + "showpage\n"; }

    // Sends one job; the byte the data file was answered with, nullopt when
    // the server closed instead.
    std::optional<unsigned char> Print(const std::string& queue, const std::string& data,
                                       unsigned char firstReply = 0) {
        RawLprClient client(mPort);
        // The first reply may also be 0xFE, which asks for codes; the exchange goes on in the same
        // way after it.
        EXPECT_EQ(client.ReceiveJob(queue), firstReply);
        EXPECT_EQ(client.ControlFile("Hclient\nPanna\nNCoded\n"), 0);
        if (!client.Send("\x03" + std::to_string(data.size()) + " dfA001client\n") || client.Read() != 0) {
            return std::nullopt;
        }
        client.Send(data);
        const auto reply = client.Read();
        // Only an accepted data file is followed by the closing zero byte and its answer. After a
        // refusal nothing more is sent.
        if (reply == 0) {
            client.Send(std::string(1, '\0'));
            client.Read();
        }
        // Callers look at queues and events next, so the connection has to be over first.
        client.WaitClosed();
        return reply;
    }

    std::string mDepartments;
    std::string mProjects;
};

TEST_F(LprValidationTest, EveryValidatorMustAcceptItsCode) {
    SpoolingQueues::Queue& queue = mQueues.Add("Coded");
    ASSERT_TRUE(queue.mValidators.build_validators(u"Coded", Config(mProjects)));
    EXPECT_EQ(Print("Coded", Job("%TNWValidateCode1: 1234\n%TNWValidateCode2: P-2\n")), 0);
    ASSERT_TRUE(WaitForJobs("Coded", 1));

    // Taken after the accepted job, so that the three refusals below must account for exactly
    // three new events.
    const std::size_t events = EventTexts().size();
    EXPECT_EQ(Print("Coded", Job("%TNWValidateCode1: 1234\n")), 0xFF);
    // The first code is valid and P-9 is not in the project file, so one wrong code is enough for
    // a refusal.
    EXPECT_EQ(Print("Coded", Job("%TNWValidateCode1: 1234\n%TNWValidateCode2: P-9\n")), 0xFF);
    EXPECT_EQ(Print("Coded", Job("")), 0xFF);
    ASSERT_TRUE(WaitForNoSessions());
    const auto texts = EventTexts();
    ASSERT_EQ(texts.size(), events + 3);
    EXPECT_EQ(texts.back(),
              "A print job has been rejected because the queue requires codes which were not present or not valid.");
    EXPECT_EQ(mQueues.JobCount("Coded"), 1u);
    // Only the accepted job still has its file; those of the three refused jobs are gone.
    EXPECT_EQ(SpoolFiles("Coded").size(), 1u);
}

TEST_F(LprValidationTest, ABrokenCodeFileRefusesEveryJob) {
    SpoolingQueues::Queue& queue = mQueues.Add("Broken");
    EXPECT_FALSE(queue.mValidators.build_validators(u"Broken", Config(TempPath("missing.txt"))));
    // The department file is readable, yet one missing file leaves no validator at all.
    // RequiresCodes stays true, so the queue does not fall back to accepting jobs without a check.
    EXPECT_EQ(queue.mValidators.GetValidatorCount(), 0u);
    EXPECT_TRUE(queue.mValidators.RequiresCodes());
    const auto texts = EventTexts();
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(),
              "Queue 'Broken' has misconfigured validation codes. Make sure your validation code files are "
              "accessible and properly formatted.");
    // Both codes would pass with intact files, so the refusal comes from the configuration and not
    // from the job.
    EXPECT_EQ(Print("Broken", Job("%TNWValidateCode1: 1234\n%TNWValidateCode2: P-2\n")), 0xFF);
    ASSERT_TRUE(WaitForNoSessions());
    EXPECT_EQ(mQueues.JobCount("Broken"), 0u);
    EXPECT_TRUE(SpoolFiles("Broken").empty());
}

TEST_F(LprValidationTest, TheFirstReplyAsksForCodesUnlessThePebbletAccounts) {
    SpoolingQueues::Queue& queue = mQueues.Add("Coded");
    ASSERT_TRUE(queue.mValidators.build_validators(u"Coded", Config(mProjects)));
    mQueues.Add("Plain");
    const std::string coded = Job("%TNWValidateCode1: 5678\n%TNWValidateCode2: P-1\n");
    // With this off, a queue that needs codes answers the receive command with 0xFE, while one
    // without validators still answers 0.
    gPrintSettings.mPebbletSupportsPrintAccounting = false;
    EXPECT_EQ(Print("Coded", coded, 0xFE), 0);
    EXPECT_EQ(Print("Plain", Job(""), 0x00), 0);
    gPrintSettings.mPebbletSupportsPrintAccounting = true;
    // The same job now gets a plain 0 first. It still carries valid codes, so this says nothing
    // about a job without them.
    EXPECT_EQ(Print("Coded", coded, 0x00), 0);
    // Two, because the job for "Plain" went to its own queue.
    EXPECT_TRUE(WaitForJobs("Coded", 2));
}

}  // namespace
