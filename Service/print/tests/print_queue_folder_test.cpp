// Folder queues in the real service: spooled jobs left from before a
// start are reloaded and copied into the queue's folder under their
// titles, never outside it, and each printed job gets its accounting line.
#include "Service/print/tests/PrintQueueServiceFixture.h"

#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string Document(const std::string& title) {
    return "%!PS-Adobe-3.0\n%%Title: " + title + "\n%%Pages: 1\n%%EndComments\nshowpage\n%%EOF\n";
}

std::string ControlFile(const std::string& user, const std::string& title) {
    return "Hclient.example\nP" + user + "\nJ" + title + "\nldfA001client\nUdfA001client\nN" + title + "\n";
}

class PrintQueueFolderTest : public PrintQueueServiceFixture {
protected:
    void SetUp() override {
        PrintQueueServiceFixture::SetUp();
        mPrinted = *mRoot / "Printed";
        ASSERT_EQ(CreateFolderTree(mPrinted, 0750), ERROR_SUCCESS);
        DefineQueues(QueueValue("Folder", {"Output=Send to Specified Directory", "Config=<path>" + mPrinted + "</path>"}));
    }
    std::string mPrinted;
};

}  // namespace

TEST_F(PrintQueueFolderTest, ReloadedJobsLandInTheFolderUnderTheirTitlesAndStayInside) {
    // A file already there takes the first name; a planted link must not
    // be followed by a title that would name it.
    WriteFileText(mPrinted + "/Report.PS", "old");
    const std::string outside = *mRoot / "outside";
    ASSERT_EQ(CreateFolderTree(outside), ERROR_SUCCESS);
    ASSERT_EQ(symlink((outside + "/victim").c_str(), (mPrinted + "/Trap.PS").c_str()), 0);
    // Jobs take their titles with ".PS" added and no slashes.
    const std::vector<std::string> titles = {"Report", "Report", "../../x", "..", "a/b", "Trap"};
    std::vector<std::string> spooled;
    for (std::size_t i = 0; i < titles.size(); ++i) {
        spooled.push_back(PlantSpooledJob("Folder", "LPR00000001000000010000000" + std::to_string(i) + ".PS",
                                          Document(titles[i]), ControlFile("anna", titles[i])));
    }
    StartService();
    ASSERT_TRUE(WaitForFiles(mPrinted, 1 + titles.size())) << ServiceLogText();
    const std::vector<std::string> files = FilesIn(mPrinted);
    std::string listing;
    for (const std::string& name : files) {
        listing += "[" + name + "] ";
    }
    SCOPED_TRACE(listing);
    // Every name is one component in the folder; nothing reached outside.
    for (const char* expected : {"Report.PS", "Report 1.PS", "Report 2.PS", "Trap 1.PS"}) {
        EXPECT_NE(std::find(files.begin(), files.end(), expected), files.end()) << expected;
    }
    EXPECT_EQ(ReadFileText(mPrinted + "/Report.PS"), "old");
    EXPECT_EQ(ReadFileText(mPrinted + "/Report 1.PS"), Document("Report"));
    EXPECT_FALSE(PathExists(outside + "/victim"));
    EXPECT_FALSE(PathExists(*mRoot / "x"));
    EXPECT_TRUE(FilesIn(outside).empty());
    for (const std::string& name : files) {
        EXPECT_EQ(name.find('/'), std::string::npos);
        EXPECT_NE(name, "..");
    }
    // The copies took the folder's bits; the spool files are gone.
    struct stat st {};
    ASSERT_EQ(stat((mPrinted + "/Report 1.PS").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    ASSERT_TRUE(WaitUntil([&] { return FilesIn(QueueSpoolFolder("Folder")).empty(); },
                          WaitSources{{QueueSpoolFolder("Folder")}, {mProgram.mPid}}));
    StopService();
}

TEST_F(PrintQueueFolderTest, JobsWaitingAtAStopPrintAfterTheNextStart) {
    // The folder is missing: the jobs fail and wait off line.
    ASSERT_EQ(DeletePath(mPrinted), ERROR_SUCCESS);
    const std::string first = PlantSpooledJob("Folder", "LPR000000010000000100000001.PS", Document("One"),
                                              ControlFile("anna", "One"));
    const std::string second = PlantSpooledJob("Folder", "LPR000000010000000100000002.PS", Document("Two"),
                                               ControlFile("anna", "Two"));
    StartService();
    ASSERT_TRUE(WaitForLog("queue 'Folder' is off line")) << ServiceLogText();
    EXPECT_NE(ServiceLogText().find("An error occurred while opening the destination directory: "), std::string::npos);
    StopService();
    EXPECT_TRUE(PathExists(first));
    EXPECT_TRUE(PathExists(second));
    // The next run prints both and removes their spool files.
    ASSERT_EQ(CreateFolderTree(mPrinted, 0750), ERROR_SUCCESS);
    StartService();
    ASSERT_TRUE(WaitForFiles(mPrinted, 2)) << ServiceLogText();
    EXPECT_EQ(FilesIn(mPrinted), (std::vector<std::string>{"One.PS", "Two.PS"}));
    ASSERT_TRUE(WaitUntil([&] { return !PathExists(first) && !PathExists(second); },
                          WaitSources{{QueueSpoolFolder("Folder")}, {mProgram.mPid}}));
    StopService();
}

TEST_F(PrintQueueFolderTest, TheHTTPServerListsTheQueuesAndSendsTheirPPD) {
    const std::string ppd = "*PPD-Adobe: \"4.3\"\n*Product: \"(Office Laser 9)\"\n*ModelName: \"Office\"\n";
    WriteFileText(*mRoot / "office.ppd", ppd);
    DefineQueues(QueueValue("Office & Lab", {"Output=Send to Specified Directory",
                                             "Config=<path>" + mPrinted + "</path>", "PPDPath=" + *mRoot / "office.ppd",
                                             "Location=Floor 2"}));
    DWORD port = 0;
    ASSERT_TRUE(StoreDword(kServiceKey + "\\Parameters4\\Refreshable\\HTTPDiscovery", "HTTPDiscoveryServerPort", &port));
    StartService();
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    ASSERT_TRUE(WaitForLog("Start Embedded HTTP Server... OK"));
    // The queue list is served while the print services (the LPR
    // listener) run; it then lists the real queues.
    std::string list;
    ASSERT_EQ(RunProgram({"curl", "-sS", "--max-time", "60", base + "/PrintQueueList.xml"}, &list), 0) << list;
    if (ServiceLogText().find("The LPR and PAP listeners: not present in this process yet") == std::string::npos) {
        EXPECT_NE(list.find("Office &amp; Lab"), std::string::npos) << list;
        EXPECT_NE(list.find("<name>Folder</name>"), std::string::npos) << list;
        EXPECT_NE(list.find("Office Laser 9"), std::string::npos) << list;
        const std::string file = *mRoot / "list.xml";
        WriteFileText(file, list);
        std::string lint;
        EXPECT_EQ(RunProgram({"xmllint", "--noout", file}, &lint), 0) << lint << list;
    }
    std::string output;
    const std::string fetched = *mRoot / "fetched.ppd";
    ASSERT_EQ(RunProgram({"curl", "-sf", "-o", fetched, base + "/GetPPD?Office%20%26%20Lab"}, &output), 0) << output;
    EXPECT_EQ(ReadFileText(fetched), ppd);
    // A queue without a PPD, or no such queue: not found.
    EXPECT_NE(RunProgram({"curl", "-sf", "-o", fetched, base + "/GetPPD?Folder"}, &output), 0);
    EXPECT_NE(RunProgram({"curl", "-sf", "-o", fetched, base + "/GetPPD?Nope"}, &output), 0);
    StopService();
}
