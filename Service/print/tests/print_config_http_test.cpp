// The print-configuration commands of the real service over HTTP, asked
// with curl: the printer list, PPD forks, validation code questions and
// Direct Print announcements, each reply byte for byte where the reply is
// fixed, and what an announcement leaves in the accounting log and the
// event log (its data checked with xmllint).
#include "Service/print/tests/PrintQueueServiceFixture.h"

#include "Service/print/tests/PrintDocuments.h"

#include "Common/event_log.h"
#include "tests/support/EventReads.h"

namespace {

const std::string kPage200 =
    "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 119\r\nContent-Type: text/html\r\n\r\n"
    "<HTML>\r\n<HEAD><TITLE>200 OK</TITLE></HEAD>\r\n"
    "<BODY><H1>OK</H1>This request was accepted by the server.</BODY>\r\n</HTML>\r\n";
const std::string kPage400 =
    "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 142\r\nContent-Type: text/html\r\n\r\n"
    "<HTML>\r\n<HEAD><TITLE>400 Bad Request</TITLE></HEAD>\r\n"
    "<BODY><H1>Bad Request</H1>This request is not supported by this server.</BODY>\r\n</HTML>\r\n";
const std::string kPage404 =
    "HTTP/1.1 404 Resource Not Found\r\nConnection: close\r\nContent-Length: 166\r\nContent-Type: text/html\r\n\r\n"
    "<HTML>\r\n<HEAD><TITLE>404 Resource Not Found</TITLE></HEAD>\r\n"
    "<BODY><H1>Resource Not Found</H1>The requested resource is not available on this server.</BODY>\r\n"
    "</HTML>\r\n";

std::string TextReply(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

class PrintConfigHTTPTest : public PrintQueueServiceFixture {
protected:
    void SetUp() override {
        PrintQueueServiceFixture::SetUp();
        if (!HaveProgram("curl") || !HaveProgram("xmllint")) {
            GTEST_SKIP() << "curl and xmllint are needed (scripts/setup installs them)";
        }
        mPrinted = *mRoot / "Printed";
        ASSERT_EQ(CreateFolderTree(mPrinted), ERROR_SUCCESS);
        mAccounting = *mRoot / "accounting.log";
        Import("[" + kParametersPath + "\\PrintRefreshable]\n\"PrintAccountingLogFilePath\"=\"" + Escaped(mAccounting) +
               "\"\n\"PrintAccountingLogFormat\"=\"job_user/job_pagecount/job_name/job_queue\"\n\n[" + kParametersPath +
               "\\DebugLogging]\n\"VessikSession\"=\"DEBUG\"\n");
        DWORD port = 0;
        ASSERT_TRUE(
            StoreDword(kServiceKey + "\\Parameters4\\Refreshable\\HTTPDiscovery", "HTTPDiscoveryServerPort", &port));
        mBase = "http://127.0.0.1:" + std::to_string(port);
    }

    // The whole response, headers included, without the Server line
    // (its version is the build's).
    std::string Get(const std::string& path, const std::string& method = "GET") {
        std::string output;
        RunProgram({"curl", "-sS", "-i", "-X", method, "--globoff", "--path-as-is", "--max-time", "60", mBase + path},
                   &output, ProgramOptions().Errors(eErrorOutput_IntoOutput));
        const std::size_t server = output.find("\r\nServer: ");
        if (server != std::string::npos) {
            output.erase(server, output.find("\r\n", server + 2) - server);
        }
        return output;
    }

    std::string WriteCodes(const std::string& name, const std::string& codes) {
        const std::string path = *mRoot / name;
        WriteFileText(path, codes);
        return path;
    }

    std::string mPrinted;
    std::string mAccounting;
    std::string mBase;
};

}  // namespace

TEST_F(PrintConfigHTTPTest, TheCommandsAnswerAsTheirTableSays) {
    const std::string ppd = "*PPD-Adobe: \"4.3\"\n*Product: \"(LaserJet 4)\"\n*ModelName: \"Office\"\n";
    const std::string ppdPath = *mRoot / "office.ppd";
    WriteFileText(ppdPath, ppd);
    {
        DWORD error = 0;
        auto file = AsyncFile::Open(ppdPath, kFileAccessRead | kFileAccessWrite, eFileDisposition_OpenExisting, &error);
        ASSERT_TRUE(file != nullptr) << error;
        ASSERT_EQ(file->CreateStream("AFP_Resource", std::string("RSRC\0fork", 9)), ERROR_SUCCESS);
    }
    const std::string browse = WriteCodes("dept.txt", "1234\tFinance\n5678\tSales\n");
    const std::string hidden = WriteCodes("proj.txt", "77\tApollo\n");
    const std::string folder = "Config=<path>" + mPrinted + "</path>";
    DefineQueues(QueueValue("Office Laser", {"Output=Send to Specified Directory", folder, "PPDPath=" + ppdPath}) +
                 QueueValue("Office", {"Output=Send to Specified Directory", folder,
                                       "Validator=Dept\t1\tbrowse\tvalidate\t" + browse +
                                           "\nProj\t2\tnobrowse\tvalidate\t" + hidden + "\n"}) +
                 QueueValue("Plain", {"Output=Send to Specified Directory", folder}) +
                 QueueValue("Color", {"Output=Send to Specified Directory", folder, "PPDPath=" + kHPColorLaserJetPPD}) +
                 QueueValue("DP", {"Output=Direct Print", "Config=<host>10.0.0.9</host><queue>raw</queue>"}) +
                 QueueValue("DPCodes", {"Output=Direct Print", "Config=<host>10.0.0.9</host>",
                                        "Validator=Dept\t1\tbrowse\tvalidate\t" + browse + "\n"}));
    StartService();
    ASSERT_TRUE(WaitForLog("Start Embedded HTTP Server... OK")) << ServiceLogText();

    const std::string forks = "<PPDDataFork Length=" + std::to_string(ppd.size()) + ">" + ppd +
                              "</PPDDataFork><PPDRsrcFork Length=9>" + std::string("RSRC\0fork", 9) + "</PPDRsrcFork>";
    const std::string emptyForks = "<PPDDataFork Length=0></PPDDataFork><PPDRsrcFork Length=0></PPDRsrcFork>";
    // An installed printer description without a resource fork.
    const std::string hp = ReadFileText(kHPColorLaserJetPPD);
    ASSERT_FALSE(hp.empty()) << "hp-ppd is needed (scripts/setup installs it)";
    const std::string hpForks = "<PPDDataFork Length=" + std::to_string(hp.size()) + ">" + hp +
                                "</PPDDataFork><PPDRsrcFork Length=0></PPDRsrcFork>";
    const struct {
        const char* mPath;
        std::string mReply;
    } cases[] = {
        {"/PRINTER_LIST/", TextReply("")},  // placeholder: checked below
        {"/PRINTER_CONFIG(Office%20Laser)",
         "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
             std::to_string(forks.size()) + "\r\n\r\n" + forks},
        {"/PRINTER_CONFIG(Plain)/",
         "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
             std::to_string(emptyForks.size()) + "\r\n\r\n" + emptyForks},
        {"/PRINTER_CONFIG(Color)",
         "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
             std::to_string(hpForks.size()) + "\r\n\r\n" + hpForks},
        {"/PRINTER_CONFIG/Office", kPage404},
        {"/PRINTER_INFO(Office%20Laser)",
         "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/xml\r\nContent-Length: 57\r\n\r\n"
         "<serverppdonly>0</serverppdonly>\r\n<ppd>LaserJet 4</ppd>\r\n"},
        {"/VALIDATE_CODE/Office/1/1234/", kPage200},
        {"/VALIDATE_CODE/Office/1/9999/", kPage400},
        {"/VALIDATE_CODE/Office/0/1234/", kPage400},
        {"/VALIDATE_CODE/Nope/1/1234/", kPage404},
        {"/VALIDATE_CONFIG/Office/",
         TextReply("1\tDept\t1\tbrowse\tvalidate\t\r\n2\tProj\t2\tnobrowse\tvalidate\t\r\n")},
        {"/VALIDATE_CONFIG/Plain/", TextReply("")},
        {"/VALIDATE_BROWSE_CODES/Office/1/", TextReply("1234\tFinance\n5678\tSales\n")},
        {"/VALIDATE_BROWSE_CODES/Office/2/", kPage404},
        {"/VALIDATE_BROWSE_CODES/Office/", kPage404},
        {"/VALIDATE_REQUIRED/Office/", TextReply("SPOOLED_QUEUE")},
        {"/VALIDATE_REQUIRED/DPCodes/", TextReply("DIRECT_QUEUE")},
        {"/VALIDATE_REQUIRED/Plain/", kPage400},
        {"/VALIDATE_REQUIRED/Office", kPage404},
        {"/VALIDATE_DP?Queue=Office?Code1=1234?Code2=77/", kPage200},
        {"/VALIDATE_DP?Queue=Office?Code1=1234/", kPage400},
        {"/VALIDATE_DP?Queue=Nope/", kPage404},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mPath);
        const std::string reply = Get(c.mPath);
        if (std::string(c.mPath) == "/PRINTER_LIST/") {
            EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/xml\r\n", 0), 0u)
                << reply;
            // The service's LPR port is not 515 here: every printer names it.
            EXPECT_NE(reply.find("\r\n<printer><name>Office Laser</name><ppd>LaserJet 4</ppd>"
                                 "<serverppdonly>0</serverppdonly><port>"),
                      std::string::npos)
                << reply;
            EXPECT_EQ(reply.find("<name>DP</name>"), std::string::npos) << reply;
            continue;
        }
        EXPECT_EQ(reply, c.mReply);
    }
    // An unterminated last parameter runs into the protocol version.
    EXPECT_TRUE(WaitForLog("invalid queue name (Office HTTP)")) << ServiceLogText();
    // Paths beyond the table are the HTTP server's own.
    const std::string other = Get("/PRINTER_LISTS");
    EXPECT_EQ(other.rfind("HTTP/1.1 404", 0), 0u) << other;
    EXPECT_EQ(other.find("The requested resource is not available on this server."), std::string::npos) << other;
    const std::string posted = Get("/PRINTER_LIST/", "POST");
    EXPECT_EQ(posted.find("<xml>"), std::string::npos) << "only GET is a command: " << posted;
    StopService();
}

TEST_F(PrintConfigHTTPTest, DirectPrintAnnouncementsAreRecordedOnlyOnDirectPrintQueues) {
    DefineQueues(
        QueueValue("DP", {"Output=Direct Print", "Config=<host>10.0.0.9</host>"}) +
        QueueValue("Spooling", {"Output=Send to Specified Directory", "Config=<path>" + mPrinted + "</path>"}) +
        QueueValue("DPCodes",
                   {"Output=Direct Print", "Config=<host>10.0.0.9</host>",
                    "Validator=Dept\t1\tnobrowse\tvalidate\t" + WriteCodes("dept.txt", "1234\tFinance\n") + "\n"}));
    StartService();
    ASSERT_TRUE(WaitForLog("Start Embedded HTTP Server... OK")) << ServiceLogText();

    EXPECT_EQ(Get("/VALIDATE_DP_AND_LOG?Queue=DP?User=bob?PageCount=3?Name=a<b&c/"), kPage200);
    ASSERT_TRUE(WaitUntil([&] { return ReadFileText(mAccounting).find("bob\t3\t") != std::string::npos; },
                          WaitSources{{mRoot->Path()}, {mProgram.mPid}}))
        << ServiceLogText();
    const std::string accounting = ReadFileText(mAccounting);
    EXPECT_EQ(accounting.rfind("bob\t3\ta<b&c\tDP\t", 0), 0u) << accounting;

    // The accounting event's data is well-formed XML holding the name.
    std::string xml;
    ASSERT_TRUE(WaitForMemoryState([&] {
        for (const EventRecord& record : ReadEvents()) {
            if (record.mCategory == eEventCategory_Server && !record.mData.empty()) {
                xml.clear();
                for (std::size_t i = 0; i + 1 < record.mData.size(); i += 2) {
                    xml += Utf16ToUtf8(WString(1, static_cast<char16_t>(record.mData[i] | (record.mData[i + 1] << 8))));
                }
                return true;
            }
        }
        return false;
    }));
    EXPECT_NE(xml.find("<name>a&lt;b&amp;c</name>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<user>bob</user>"), std::string::npos) << xml;
    WriteFileText(*mRoot / "event.xml", xml);
    std::string lint;
    EXPECT_EQ(RunProgram({"xmllint", "--noout", *mRoot / "event.xml"}, &lint,
                         ProgramOptions().Errors(eErrorOutput_IntoOutput)),
              0)
        << lint << xml;

    // A spooling queue refuses the announcement and queues nothing; a
    // missing code is refused too.
    EXPECT_EQ(Get("/VALIDATE_DP_AND_LOG?Queue=Spooling?User=eve?PageCount=1/"), kPage400);
    EXPECT_EQ(Get("/VALIDATE_DP_AND_LOG?Queue=DPCodes?User=eve?PageCount=1/"), kPage400);
    EXPECT_EQ(Get("/VALIDATE_DP_AND_LOG?Queue=DPCodes?User=fay?PageCount=2?Code1=1234/"), kPage200);
    ASSERT_TRUE(WaitUntil([&] { return ReadFileText(mAccounting).find("fay\t2\t") != std::string::npos; },
                          WaitSources{{mRoot->Path()}, {mProgram.mPid}}));
    StopService();
    EXPECT_EQ(ReadFileText(mAccounting).find("eve"), std::string::npos) << ReadFileText(mAccounting);
    EXPECT_TRUE(FilesIn(mPrinted).empty());
    EXPECT_TRUE(FilesIn(QueueSpoolFolder("Spooling")).empty());
}
