// Queues printing to CUPS in the real service, against a scratch cupsd
// whose raw queue's device is the test's sink: a job left in the spool
// folder before the start reaches the sink byte for byte under the Mac
// user and title; a queue that refuses jobs keeps them off line until it
// accepts again.
#include "Service/print/tests/CupsFixture.h"
#include "Service/print/tests/PrintQueueServiceFixture.h"

#include <cstdlib>

namespace {

std::string Document(const std::string& title, const std::string& body) {
    return "%!PS-Adobe-3.0\n%%Title: " + title + "\n%%EndComments\n" + body + "\nshowpage\n%%EOF\n";
}

std::string ControlFile(const std::string& user, const std::string& title) {
    return "Hclient.example\nP" + user + "\nJ" + title + "\nldfA001client\nN" + title + "\n";
}

class PrintQueueCupsTest : public PrintQueueServiceFixture {
protected:
    void SetUp() override {
        if (!PathExists(kCupsd)) {
            GTEST_SKIP() << "cupsd is not installed (package cups-daemon)";
        }
        PrintQueueServiceFixture::SetUp();
        std::string why;
        ASSERT_TRUE(mCups.Start(*mRoot / "cups", "Raw", mSink.Port(), &why)) << why;
        setenv("CUPS_SERVER", mCups.Server().c_str(), 1);
        DefineQueues(QueueValue("Laser", {"Output=Send to Windows Print Queue", "Config=<printer>Raw</printer>"}));
    }
    void TearDown() override {
        unsetenv("CUPS_SERVER");
        PrintQueueServiceFixture::TearDown();
    }
    std::string Lpstat() {
        std::string output;
        mCups.Run({"lpstat", "-h", mCups.Server(), "-W", "completed", "-l", "-o", "Raw"}, &output);
        return output;
    }
    bool EventHolds(const std::string& piece) {
        return WaitForMemoryState([&] {
            for (const std::string& text : EventTexts()) {
                if (text.find(piece) != std::string::npos) {
                    return true;
                }
            }
            return false;
        });
    }

    SinkListener mSink;
    RawQueueCupsd mCups;
};

}  // namespace

TEST_F(PrintQueueCupsTest, AReloadedJobReachesThePrinterUnderItsUserAndTitle) {
    std::string body(200000, 'x');  // several chunks
    for (std::size_t i = 0; i < body.size(); i += 97) {
        body[i] = '\n';
    }
    const std::string document = Document("Quarterly Report", body);
    const std::string spooled =
        PlantSpooledJob("Laser", "LPR0000000100000001000000AA.PS", document, ControlFile("anna", "Quarterly Report"));
    StartService();
    ASSERT_TRUE(WaitForMemoryState([&] { return !mSink.Documents().empty(); })) << ServiceLogText() << mCups.ErrorLog();
    ASSERT_TRUE(WaitForMemoryState([&] { return Lpstat().find("anna") != std::string::npos; })) << Lpstat();
    EXPECT_EQ(mSink.Documents().front(), document);
    std::string listing;
    mCups.Run({"lpstat", "-h", mCups.Server(), "-W", "completed", "-o", "Raw", "-l"}, &listing);
    EXPECT_NE(listing.find("anna"), std::string::npos) << listing;
    // The job's name (the document's title with ".PS") and owner as CUPS
    // keeps them, asked of the job itself. A Get-Jobs that wants only names
    // and owners is answered from cupsd's in-memory record of each job, and
    // about a second after a job completes cupsd drops the job's attributes
    // from memory; the record then holds the owner but no name until cupsd
    // reads the job back from its spool. Get-Job-Attributes always reads it.
    const std::string request = *mRoot / "job.test";
    WriteFileText(request,
                  "{\n OPERATION Get-Jobs\n GROUP operation-attributes-tag\n ATTR charset attributes-charset utf-8\n"
                  " ATTR naturalLanguage attributes-natural-language en\n ATTR uri printer-uri $uri\n"
                  " ATTR keyword which-jobs completed\n ATTR keyword requested-attributes job-id\n"
                  " STATUS successful-ok\n EXPECT job-id OF-TYPE integer\n EXPECT job-id DEFINE-VALUE id\n}\n"
                  "{\n OPERATION Get-Job-Attributes\n GROUP operation-attributes-tag\n"
                  " ATTR charset attributes-charset utf-8\n ATTR naturalLanguage attributes-natural-language en\n"
                  " ATTR uri printer-uri $uri\n ATTR integer job-id $id\n"
                  " ATTR keyword requested-attributes job-name,job-originating-user-name\n STATUS successful-ok\n"
                  " EXPECT job-name OF-TYPE name WITH-VALUE \"Quarterly Report.PS\"\n"
                  " EXPECT job-originating-user-name OF-TYPE name WITH-VALUE \"anna\"\n}\n");
    std::string attributes;
    EXPECT_EQ(mCups.Run({"ipptool", "-tv", "ipp://" + mCups.Server() + "/printers/Raw", request}, &attributes), 0)
        << listing << attributes;
    ASSERT_TRUE(WaitForFile(spooled, [&] { return !PathExists(spooled); })) << ServiceLogText();
    StopService();
}

TEST_F(PrintQueueCupsTest, ARejectingPrinterKeepsJobsOfflineUntilItAcceptsAgain) {
    std::string output;
    ASSERT_EQ(mCups.Run({"cupsreject", "-h", mCups.Server(), "Raw"}, &output), 0) << output;
    PutDword(kServiceKey + "\\Parameters4\\PrintRefreshable", "ServerAutoRetryJobsFrequency", 1);
    PlantSpooledJob("Laser", "LPR0000000100000001000000A1.PS", Document("First", "1"), ControlFile("anna", "First"));
    PlantSpooledJob("Laser", "LPR0000000100000001000000A2.PS", Document("Second", "2"), ControlFile("bob", "Second"));
    StartService();
    // Each job fails with CUPS' own reason, and the second failure takes
    // the queue off line.
    ASSERT_TRUE(EventHolds("An error occurred creating the spool document: ")) << ServiceLogText();
    ASSERT_TRUE(WaitForLog("queue 'Laser' is off line")) << ServiceLogText();
    EXPECT_TRUE(mSink.Documents().empty());
    ASSERT_EQ(mCups.Run({"cupsaccept", "-h", mCups.Server(), "Raw"}, &output), 0) << output;
    // The retries print both.
    ASSERT_TRUE(WaitForMemoryState([&] { return mSink.Documents().size() == 2; })) << ServiceLogText();
    ASSERT_TRUE(WaitForLog("queue 'Laser' is on line")) << ServiceLogText();
    StopService();
}
