// The LPR client over real sockets: to this server's own LPR listener
// (which keeps what it receives), to CUPS' cups-lpd, and to a daemon of
// the test's that stops reading.
#include "Service/print/tests/LprFixture.h"

#include "Service/print/lpr_download.h"
#include "tests/support/Privileges.h"
#include "tests/support/RunProgram.h"

#include <cctype>
#include <csignal>
#include <regex>
#include <thread>

namespace {

// Drives LPRDownloadSpoolFile from a filled spool file to a listening socket and checks its
// result, its message and what arrived. Several tests send to the fixture's listener on mPort and
// take the received jobs from mQueues to compare user, title, control file and data. Others point
// the client at a scripted daemon thread or at cups-lpd behind socat, to see a stall and a
// refusal. Host splitting and control file building are checked first, without a socket. The print
// settings are global, and a test that depends on one sets it before sending.
const std::string kCupsLpd = "/usr/lib/cups/daemon/cups-lpd";

TEST(LprDownloadTextTest, HostFormsAndControlFile) {
    struct HostCase {
        const char* mText;
        const char* mHost;
        const char* mPort;
    };
    // Without a port the LPR port 515 is filled in. Brackets keep the colons of an IPv6 address
    // apart from the one before the port, and they are stripped from the host.
    for (const HostCase& c : {HostCase{"printer", "printer", "515"}, HostCase{"printer:9100", "printer", "9100"},
                              HostCase{"[::1]:5151", "::1", "5151"}, HostCase{"[::1]", "::1", "515"},
                              HostCase{"127.0.0.1:6000", "127.0.0.1", "6000"}}) {
        std::string host, port;
        SplitLprHost(c.mText, &host, &port);
        EXPECT_EQ(host, c.mHost) << c.mText;
        EXPECT_EQ(port, c.mPort) << c.mText;
    }

    // Job 1007 keeps only its last three digits, 007. The blank in the host is dropped from the
    // file names but stays in the H line. The line break in the user is removed, since otherwise
    // "Pmallory" would become a control line of its own. The 200 byte title is cut to 99 bytes for
    // J and 131 for N.
    const LprControlFile files = BuildLprControlFile("mac server.example", 1007, "anna\r\nPmallory",
                                                     std::string(200, 'x') + "\n");
    EXPECT_EQ(files.mControlName, "cfA007macserver.example");
    EXPECT_EQ(files.mDataName, "dfA007macserver.example");
    EXPECT_EQ(files.mText, "Hmac server.example\nPannaPmallory\nJ" + std::string(99, 'x') +
                               "\nldfA007macserver.example\nUdfA007macserver.example\nN" + std::string(131, 'x') + "\n");
    // A cut never splits a UTF-8 character.
    const LprControlFile accented = BuildLprControlFile("h", 1, std::string(30, 'a') + "\xC3\xA9", "t");
    // The user is 32 bytes: 30 letters and a character of two bytes. That character does not fit
    // whole, so both of its bytes go and the 30 letters stay.
    EXPECT_NE(accented.mText.find("\nP" + std::string(30, 'a') + "\n"), std::string::npos);
}

class LprDownloadTest : public LprFixture {
protected:
    void SetUp() override {
        LprFixture::SetUp();
        // Several tests count the client's debug lines with LinesWith, so its log category has to
        // let them through.
        SetDebugThreshold(eDebugCategory_LprDownload, eDebugLevel_Debug);
    }
    // The same open file is first written here and then read by the download, so it needs both
    // kinds of access.
    std::unique_ptr<SpoolFile> Spool(const std::string& data) {
        auto spool = CreateLPRSpoolFile(kFileAccessRead | kFileAccessWrite, nullptr);
        DWORD written = 0;
        EXPECT_EQ(spool->File().WriteAtFilePointer(data.data(), static_cast<DWORD>(data.size()), &written),
                  ERROR_SUCCESS);
        return spool;
    }
    LprDownloadRequest Request(const std::string& host, const std::string& queue) {
        LprDownloadRequest request;
        request.mHost = Utf8ToUtf16(host);
        request.mQueue = Utf8ToUtf16(queue);
        request.mTitle = u"Quarterly Report";
        request.mUser = u"anna";
        return request;
    }
    // The port has to be part of the host text, as the client would otherwise go to 515.
    std::string Local(WORD port) const { return "127.0.0.1:" + std::to_string(port); }
};

TEST_F(LprDownloadTest, SendsTheJobWithUserTitleAndRFCNames) {
    mQueues.Add("Raw");
    struct Case {
        std::string mHost;
        bool mCombined;
    };
    const Case cases[] = {{"127.0.0.1:" + std::to_string(mPort), true},
                          {"127.0.0.1:" + std::to_string(mPort), false},
                          {"[::1]:" + std::to_string(mPort), true}};
    // Jobs stay in the queue until after the loop, so each round waits for a running total: 1, 2,
    // then 3.
    std::size_t expected = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mHost + (c.mCombined ? " combined" : " in pieces"));
        gPrintSettings.mServerCombinesLPRPackets = c.mCombined;
        auto spool = Spool("0123456789");
        WString message;
        int progressCalls = 0;
        LprDownloadRequest request = Request(c.mHost, "Raw");
        // Returns true on each call, because the count is raised before it is compared; false
        // would cancel the transfer.
        request.mProgress = [&](BYTE) { return ++progressCalls > 0; };
        ASSERT_EQ(LPRDownloadSpoolFile(spool->File(), request, &message), kLprResult_Sent) << Utf16ToUtf8(message);
        EXPECT_EQ(Utf16ToUtf8(message), "Downloaded to queue 'Raw' on host '" + c.mHost + "'.");
        // Progress is reported more often when the exchange goes out in pieces, so the higher
        // bound shows that the setting took effect even for ten bytes of data.
        EXPECT_GT(progressCalls, c.mCombined ? 4 : 15);
        ASSERT_TRUE(WaitForJobs("Raw", ++expected));
    }
    auto jobs = mQueues.TakeJobs("Raw");
    for (const auto& job : jobs) {
        EXPECT_EQ(SpoolBytes(*job), "0123456789");
        EXPECT_EQ(Text(&vessik_job::GetUser, *job), "anna");
        EXPECT_EQ(Text(&vessik_job::GetTitle, *job), "Quarterly Report.PS");  // from the N line
        // The job number is the client's choice, so only the shape of the name is checked: three
        // digits, then a host part without blanks.
        EXPECT_TRUE(std::regex_search(job->GetControlFile(), std::regex("\nldfA[0-9]{3}[A-Za-z0-9.-]+\n")))
            << job->GetControlFile();
    }
    EXPECT_EQ(LinesWith("control file name: cfA").size(), 3u);
    EXPECT_EQ(LinesWith("data file name: dfA").size(), 3u);
}

TEST_F(LprDownloadTest, RefusalsAndFailuresGiveTheirResults) {
    WString message;
    auto spool = Spool("%!PS\n");
    // The 1 in the message is the byte the server answered with; the result 3 is the client's own
    // code for this refusal.
    EXPECT_EQ(LPRDownloadSpoolFile(spool->File(), Request(Local(mPort), "Nowhere"), &message), 3);
    EXPECT_EQ(Utf16ToUtf8(message), "The LPR server returned an error code (1).");

    // One byte over the limit of 255.
    EXPECT_EQ(LPRDownloadSpoolFile(spool->File(), Request(std::string(256, 'h'), "Raw"), &message), kLprResult_Failed);
    EXPECT_EQ(Utf16ToUtf8(message), "The LPR host text is longer than 255 bytes.");

    // Nobody listens on the free port, so the connection fails. The port differs from run to run,
    // so only the start of the message is compared.
    EXPECT_EQ(LPRDownloadSpoolFile(spool->File(), Request("127.0.0.1:" + std::to_string(FreeTCPPort()), ""), &message),
              kLprResult_Failed);
    EXPECT_EQ(Utf16ToUtf8(message).rfind("An error occurred connecting to the LPR printer on host '127.0.0.1:", 0), 0u);
}

TEST_F(LprDownloadTest, ACancelDuringTheDataStopsTheTransfer) {
    mQueues.Add("Raw");
    auto spool = Spool(std::string(4 * 65536, 'x'));
    LprDownloadRequest request = Request(Local(mPort), "Raw");
    // Lets the transfer run until half is reported and refuses from then on, so the cancel falls
    // after the job has been started on the server.
    request.mProgress = [](BYTE percent) { return percent < 50; };
    WString message;
    EXPECT_EQ(LPRDownloadSpoolFile(spool->File(), request, &message), kLprResult_Cancelled);
    EXPECT_EQ(Utf16ToUtf8(message), "The job was cancelled by user intervention.");
    // While a session is still running, an empty queue would prove nothing, so its end comes
    // first.
    EXPECT_TRUE(WaitForNoSessions());
    EXPECT_EQ(mQueues.JobCount("Raw"), 0u);
}

// What a network capture shows of a job sent: tshark decodes the exchange
// as LPD without a malformed packet, and the stream carries the control
// and data file commands under their RFC 1179 names.
TEST_F(LprDownloadTest, TsharkSeesTheControlAndDataFileNames) {
    if (!HaveProgram("tshark")) {
        GTEST_SKIP() << "tshark is not installed (scripts/setup installs it)";
    }
    QVNT_SKIP_UNLESS_ROOT("to capture on the loopback interface");
    mQueues.Add("Raw");
    const std::string capture = TempPath("lpr.pcapng");
    // The filter keeps other loopback traffic out of the capture. tshark writes "Capturing on" to
    // its error output, which is why that is merged into the output read below.
    RunningProgram tshark = StartProgram({"tshark", "-i", "lo", "-f", "tcp port " + std::to_string(mPort), "-w", capture},
                                         ProgramOptions().Errors(eErrorOutput_IntoOutput));
    ASSERT_GT(tshark.mPid, 0);
    std::string line;
    bool capturing = false;
    // Ends either at that line or at the end of tshark's output. In the second case tshark could
    // not start capturing, and what it printed becomes the reason for the skip.
    while (!capturing && ReadProgramLine(tshark, &line)) {
        capturing = line.find("Capturing on") != std::string::npos;
    }
    if (!capturing) {
        std::string rest;
        FinishProgram(tshark, &rest);
        GTEST_SKIP() << "tshark cannot capture here: " << line << rest;
    }
    // Every payload byte in the capture, in packet order.
    const std::vector<std::string> payloads = {"tshark", "-r", capture, "-T", "fields", "-e", "tcp.payload"};
    // Reads the capture file from the start on each call, while tshark may still be writing to it;
    // complaints about an unfinished file are discarded. The hex digits are turned back into
    // bytes, so "02350a" gives 0x02, '5' and a line feed.
    auto captured = [&] {
        std::string hex;
        RunProgram(payloads, &hex, ProgramOptions().Errors(eErrorOutput_Discard));
        std::string bytes;
        std::string pair;
        for (char c : hex) {
            if (std::isxdigit(static_cast<unsigned char>(c))) {
                pair.push_back(c);
                if (pair.size() == 2) {
                    bytes.push_back(static_cast<char>(std::stoi(pair, nullptr, 16)));
                    pair.clear();
                }
            } else {
                // A separator or line end drops a half pair, so digits of two packets are never
                // joined into one byte.
                pair.clear();
            }
        }
        return bytes;
    };
    // "Capturing on" comes a moment before the first packet is taken: probe
    // until a probe of ours shows in the capture.
    std::string text;
    // Each try opens a new connection and sends a command the server closes on, so probing leaves
    // no job in the queue.
    ASSERT_TRUE(WaitForFile(capture, [&] {
        RawLprClient probe(mPort);
        probe.Send("\x04probe\n");
        probe.WaitClosed();
        text = captured();
        return text.find("probe") != std::string::npos;
    })) << text;

    auto spool = Spool("%!PS\n(captured) show\n");
    WString message;
    ASSERT_EQ(LPRDownloadSpoolFile(spool->File(), Request(Local(mPort), "Raw"), &message), kLprResult_Sent)
        << Utf16ToUtf8(message);
    ASSERT_TRUE(WaitForJobs("Raw", 1));
    const std::string control = mQueues.TakeJobs("Raw").front()->GetControlFile();
    std::smatch name;
    // The number in the names is not known beforehand, so it is taken from the l line of the
    // control file received. The control file's own name differs only in its first three letters.
    ASSERT_TRUE(std::regex_search(control, name, std::regex("\nl(dfA[0-9]{3}[A-Za-z0-9.-]+)\n"))) << control;
    const std::string dataName = name[1];
    const std::string controlName = "cfA" + dataName.substr(3);

    // The commands as RFC 1179 spells them: 02 count SP cfA..., 03 count SP dfA...
    const std::string controlCommand = "\x02" + std::to_string(control.size()) + " " + controlName + "\n";
    // The document is 21 bytes long, so the line starts with 0x03 and "21 dfA".
    const std::string dataCommand = "\x03" + std::to_string(std::string("%!PS\n(captured) show\n").size()) + " " +
                                    dataName + "\n";
    // The capture file may lag behind the job's arrival. The data follows both commands in the
    // stream, so once it shows, they are in the file too.
    ASSERT_TRUE(WaitForFile(capture, [&] {
        text = captured();
        return text.find("(captured) show") != std::string::npos;
    })) << text;
    // On SIGINT tshark ends the capture and closes its file properly, which the full decode below
    // needs.
    StopProgram(tshark, SIGINT);
    std::string rest;
    FinishProgram(tshark, &rest);
    EXPECT_NE(text.find(controlCommand), std::string::npos) << text;
    EXPECT_NE(text.find(dataCommand), std::string::npos) << text;
    std::string decoded;
    // tshark expects LPD on port 515, so the test's port has to be named as LPD explicitly.
    RunProgram({"tshark", "-r", capture, "-d", "tcp.port==" + std::to_string(mPort) + ",lpd", "-V"}, &decoded,
               ProgramOptions().Errors(eErrorOutput_IntoOutput));
    EXPECT_NE(decoded.find("Line Printer Daemon"), std::string::npos) << decoded;
    EXPECT_EQ(decoded.find("Malformed"), std::string::npos) << decoded;
}

// A daemon that acknowledges the commands but stops reading the data.
TEST_F(LprDownloadTest, ADaemonThatStopsReadingIsDroppedByTheTimeOut) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    socklen_t length = sizeof a;
    // The address was bound with port 0, so the port the system picked is read back for the
    // request.
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length);
    std::atomic<bool> clientDone{false};
    std::thread daemon([&] {
        const int c = accept(listener, nullptr, nullptr);
        // Reads byte by byte to stop right at the line feed; a larger read could swallow the start
        // of the control file that follows.
        auto readLine = [&] {
            std::string line;
            char byte = 0;
            while (recv(c, &byte, 1, 0) == 1 && byte != '\n') {
                line.push_back(byte);
            }
            return line;
        };
        const char ack = 0;
        readLine();  // receive job
        send(c, &ack, 1, MSG_NOSIGNAL);
        const std::string header = readLine();  // receive control file
        send(c, &ack, 1, MSG_NOSIGNAL);
        // The header is the command byte, the count, a blank and the name. With "57 cfA001h" after
        // the command byte, stoul stops at the blank and gives 57, and one more byte is read for
        // the NUL that ends the file.
        std::string control(static_cast<std::size_t>(std::stoul(header.substr(1))) + 1, '\0');
        recv(c, control.data(), control.size(), MSG_WAITALL);
        send(c, &ack, 1, MSG_NOSIGNAL);
        readLine();  // receive data file
        // This lets the client start on the data. The connection then stays open unread, as
        // closing it would end the transfer with a different error than the time-out.
        send(c, &ack, 1, MSG_NOSIGNAL);
        // Reads nothing more until the client has given up.
        WaitForMemoryState([&] { return clientDone.load(); });
        close(c);
    });
    gPrintSettings.mServerPrintJobTimeout = 500;
    // Far more than the socket buffers on both sides usually hold, so the client's sending must
    // come to a halt.
    auto spool = Spool(std::string(64 * 1024 * 1024, 'x'));
    WString message;
    EXPECT_EQ(LPRDownloadSpoolFile(spool->File(), Request(Local(ntohs(a.sin_port)), "Raw"), &message),
              kLprResult_Failed);
    EXPECT_EQ(Utf16ToUtf8(message).rfind("An error occurred sending data to the LPR printer", 0), 0u)
        << Utf16ToUtf8(message);
    // The message alone would fit other failures to send; this line shows that the time-out ended
    // it.
    EXPECT_EQ(LinesWith("the LPR host made no progress within 500 ms").size(), 1u);
    // Must come before the join, because the daemon thread waits for it.
    clientDone = true;
    daemon.join();
    close(listener);
}

// cups-lpd whose CUPS cannot be reached refuses the job.
TEST_F(LprDownloadTest, CupsLpdRefusesAQueueItsCupsDoesNotHave) {
    if (!HaveProgram(kCupsLpd) || !HaveProgram("socat")) {
        GTEST_SKIP() << "cups-lpd or socat is not installed";
    }
    const WORD lpdPort = FreeTCPPort();
    // A CUPS socket that does not exist: a free TCP port could meet
    // another test's cupsd, which may well have a queue "Raw". cups-lpd
    // gets the connection itself (nofork), as from inetd: socat relaying
    // for it at times ends the connection on its exit before passing its
    // refusal on.
    RunningProgram socat = StartProgram(
        {"socat", "TCP-LISTEN:" + std::to_string(lpdPort) + ",bind=127.0.0.1,reuseaddr,fork",
         "EXEC:" + kCupsLpd + ",nofork"},
        ProgramOptions().Environment("CUPS_SERVER=" + TempPath("no-cupsd.sock")).Errors(eErrorOutput_Discard));
    ASSERT_GT(socat.mPid, 0);
    // The probe uses up one connection; with fork, socat goes on listening for the real one.
    ASSERT_TRUE(WaitForMemoryState([&] { return RawLprClient(lpdPort).Connected(); }));
    auto spool = Spool("%!PS\n");
    WString message;
    const LONG result = LPRDownloadSpoolFile(spool->File(), Request(Local(lpdPort), "Raw"), &message);
    // Leaves open which refusal result comes back, as long as the message reports an error code
    // from the server.
    EXPECT_GE(result, 2);
    EXPECT_LE(result, 5);
    EXPECT_NE(Utf16ToUtf8(message).find("The LPR server returned an error code"), std::string::npos)
        << Utf16ToUtf8(message);
    StopProgram(socat);
}

}  // namespace
