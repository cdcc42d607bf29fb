// Print queues in-process over real spool files and folder outputs: the
// order jobs are processed in, what a failure, a Deleting job, job
// control and the on-line indication do, the accounting records, the
// registry definitions and the PPD check.
#include "Service/print/tests/PrintDocuments.h"
#include "Service/print/tests/PrintFixture.h"

#include "Service/print/job_data.h"
#include "Service/print/print_accounting.h"
#include "Service/print/tempfile.h"
#include "Service/print/vessik_queue.h"
#include "tests/support/RunProgram.h"

#include <cstdlib>
#include <cstring>

namespace {

// Bounds each wait on a queue, in milliseconds. Queues work on their jobs apart from the test's
// own calls, so a test adds jobs, waits for idle, and only then reads the job list, the accounting
// file or the events; reading earlier could see a half-finished state.
constexpr DWORD kWaitMs = 60000;

// Builds a small PostScript job whose header comments carry the title and page count that come
// back in the accounting record: pages = 3 writes "%%Pages: 3" and the record shows 3, although
// the body has a single showpage. The title goes in as it stands, so a line break in it would
// start a new header line.
std::string Document(const std::string& title, int pages) {
    return "%!PS-Adobe-3.0\n%%Title: " + title + "\n%%Pages: " + std::to_string(pages) +
           "\n%%EndComments\nshowpage\n%%EOF\n";
}

// Gives each test an output folder and an accounting file under the directory named by QVNT_ROOT.
// That variable must be set once PrintFixture::SetUp has run, because the result of getenv goes
// straight into a std::string.
class VessikQueueTest : public PrintFixture {
protected:
    void SetUp() override {
        PrintFixture::SetUp();
        SetDebugThreshold(eDebugCategory_VessikQueue, eDebugLevel_Debug);
        mPrinted = std::string(getenv("QVNT_ROOT")) + "/Printed";
        ASSERT_EQ(CreateFolderTree(mPrinted), ERROR_SUCCESS);
        mAccounting = std::string(getenv("QVNT_ROOT")) + "/accounting.log";
        PutText(kPrintKey, "PrintAccountingLogFilePath", REG_SZ, mAccounting);
        PutText(kPrintKey, "PrintAccountingLogFormat", REG_SZ, "job_id/job_user/job_pagecount");
        // Reads the format just written to the registry. A test that changes the format has to
        // call this again, whereas a new log file path takes effect with the registry write alone.
        LoadPrintLogFormat();
        ASSERT_TRUE(vessik_queue::LoadQueuesFromRegistry());
    }
    void TearDown() override {
        // Stops the queues first, while everything PrintFixture set up is still there for a job in
        // progress.
        vessik_queue::StopAllQueues();
        PrintFixture::TearDown();
    }

    // Creates a queue that copies its jobs into the folder `path`, and waits for the reload so
    // that the first job meets a configured output. The path is placed between XML tags without
    // escaping, so it must hold no markup characters. Callers don't release the returned pointer,
    // unlike one from FindQueueByName.
    vessik_queue* FolderQueue(const std::string& name, const std::string& path) {
        QueueDefinition d;
        d.mName = Utf8ToUtf16(name);
        d.mHasOutput = true;
        d.mOutput = u"Send to Specified Directory";
        d.mConfig = Utf8ToUtf16("<path>" + path + "</path>");
        vessik_queue* queue = vessik_queue::CreateAndInitializeQueue(false, d);
        EXPECT_TRUE(queue->WaitForReload(kWaitMs));
        return queue;
    }

    // A job as the LPR server makes it; `broken` jobs lost their spool file
    // and fail in any folder output.
    std::unique_ptr<vessik_job> Job(vessik_queue* queue, const std::string& user, const std::string& title,
                                    int pages = 1, bool broken = false) {
        // The spool file is made under the queue's name and filled before the job exists; the job
        // then takes ownership of it through std::move.
        std::unique_ptr<SpoolFile> file = CreateLPRSpoolFile(kFileAccessWrite, &queue->GetName());
        EXPECT_TRUE(file != nullptr);
        const std::string data = Document(title, pages);
        DWORD written = 0;
        EXPECT_EQ(file->File().WriteAtFilePointer(data.data(), static_cast<DWORD>(data.size()), &written),
                  ERROR_SUCCESS);
        SOCKADDR_STORAGE address{};
        ParseSocketAddress("192.0.2.7", 721, &address);
        // The control file text follows LPR form, with the user on the P line and the job name on
        // the J line: anna and A give "Panna" and "JA".
        auto job = std::make_unique<vessik_job>(std::move(file), "P" + user + "\nJ" + title + "\n", "dfA001", address,
                                                "", false);
        // The job object itself stays usable, so it is queued like any other and fails only when
        // the output needs its file.
        if (broken) {
            job->CloseSpoolFile(true);
        }
        return job;
    }

    // Splits the accounting file at line feeds. "a\nb\n" gives two entries, not a third empty one,
    // and a last line without a line feed is still returned: substr cuts the oversized length and
    // `start` jumps to the end of the text.
    std::vector<std::string> AccountingLines() {
        std::vector<std::string> lines;
        const std::string text = ReadFileText(mAccounting);
        std::size_t start = 0;
        while (start < text.size()) {
            const std::size_t end = text.find('\n', start);
            lines.push_back(text.substr(start, end - start));
            start = end == std::string::npos ? text.size() : end + 1;
        }
        return lines;
    }

    std::string mPrinted;
    std::string mAccounting;
};

}  // namespace

TEST_F(VessikQueueTest, JobsPrintInOrderAndFailuresGoToTheEndOffLine) {
    // Ids are handed out in sequence from here, so the three good jobs become 17, 18 and 19 and
    // the two failing ones 20 and 21.
    vessik_job::SetNextJobIDForTesting(17);
    vessik_queue* queue = FolderQueue("Order", mPrinted);
    queue->AddJob(Job(queue, "anna", "A", 3));
    queue->AddJob(Job(queue, "bob", "B"));
    queue->AddJob(Job(queue, "carl", "C"));
    ASSERT_TRUE(queue->WaitUntilIdle(kWaitMs));
    const std::vector<std::string> lines = AccountingLines();
    ASSERT_EQ(lines.size(), 3u);
    // The fields follow the order of the format, joined by TABs, and the result text comes after
    // them as one more field.
    EXPECT_EQ(lines[0], "17\tanna\t3\tCopied file to '" + mPrinted + "'.");
    EXPECT_EQ(lines[1].substr(0, 7), "18\tbob\t");
    EXPECT_EQ(lines[2].substr(0, 8), "19\tcarl\t");
    EXPECT_TRUE(queue->IsOnline());

    // A failing job goes behind the waiting ones; after a success one
    // failure leaves the queue on line, a second job failing takes it off.
    queue->AddJob(Job(queue, "dora", "D", 1, true));
    ASSERT_TRUE(queue->WaitUntilIdle(kWaitMs));
    // A failed job stays in the list, so an idle queue is not necessarily an empty one.
    EXPECT_EQ(queue->GetJobIDs(), std::vector<DWORD>{20});
    EXPECT_TRUE(queue->IsOnline());
    queue->AddJob(Job(queue, "emil", "E", 1, true));
    ASSERT_TRUE(queue->WaitUntilIdle(kWaitMs));
    EXPECT_EQ(queue->GetJobIDs(), (std::vector<DWORD>{20, 21}));
    EXPECT_FALSE(queue->IsOnline());

    // Moving the first up or the last down changes nothing; to the end and
    // to the front do.
    const struct {
        // mUp gives the direction and mToEnd says whether the job goes all the way or just one
        // place.
        bool mUp, mToEnd;
        DWORD mId;
        // The order expected after the move. The rows build on each other and must stay in
        // sequence: the third leaves {21, 20}, from which the fourth brings 20 back to the front
        // and the fifth moves it down one place.
        std::vector<DWORD> mOrder;
    } moves[] = {
        {true, false, 20, {20, 21}},
        {false, false, 21, {20, 21}},
        {false, true, 20, {21, 20}},
        {true, true, 20, {20, 21}},
        {false, false, 20, {21, 20}},
    };
    for (const auto& m : moves) {
        queue->MoveJob(m.mId, m.mUp, m.mToEnd);
        EXPECT_EQ(queue->GetJobIDs(), m.mOrder) << m.mId << m.mUp << m.mToEnd;
    }
    // Cancelling a job that is not the current one does nothing.
    EXPECT_TRUE(queue->CancelActiveJob(20));
    // The call still returns true; what shows that nothing happened is that both jobs remain.
    EXPECT_EQ(queue->GetJobIDs().size(), 2u);
    // A printed job puts it back on line; a Deleting job is deleted unprinted.
    queue->AddJob(Job(queue, "fred", "F"));
    ASSERT_TRUE(queue->WaitUntilIdle(kWaitMs));
    EXPECT_TRUE(queue->IsOnline());
    // Three records from the first jobs and one from fred's: the failures of 20 and 21 wrote none.
    EXPECT_EQ(AccountingLines().size(), 4u);
    // Job 21 stays suspended from here on, and DeleteJob below must remove it all the same.
    queue->SuspendJob(21);
    auto doomed = Job(queue, "gina", "G");
    // The status is set while the test still owns the job, because `doomed` is null after the move
    // into AddJob.
    doomed->SetStatus(eJobStatus_Deleting);
    queue->AddJob(std::move(doomed));
    ASSERT_TRUE(queue->WaitUntilIdle(kWaitMs));
    // Still four, so a job deleted this way leaves no accounting record either.
    EXPECT_EQ(AccountingLines().size(), 4u);
    EXPECT_FALSE(PathExists(mPrinted + "/G.PS"));
    // Deleting the last waiting jobs empties the list.
    queue->DeleteJob(20);
    queue->DeleteJob(21);
    EXPECT_TRUE(queue->GetJobIDs().empty());
}

TEST_F(VessikQueueTest, AccountingRecordsStayOneRecordAndTheEventDataParses) {
    vessik_job::SetNextJobIDForTesting(40);
    PutText(kPrintKey, "PrintAccountingLogFormat", REG_SZ, "job_id/job_name/job_user");
    LoadPrintLogFormat();
    vessik_queue* queue = FolderQueue("Acct", mPrinted);
    // The title is read from the PostScript in Mac Roman (0x8E is e acute).
    queue->AddJob(Job(queue, "anna", "Q<&>\"\tR\x8Esum\x8E"));
    ASSERT_TRUE(queue->WaitUntilIdle(kWaitMs));
    const std::vector<std::string> lines = AccountingLines();
    ASSERT_EQ(lines.size(), 1u);
    // Cutting at the last TAB drops the result text. The TAB inside the title has become a space,
    // since it would otherwise split the name into two fields, and each 0x8E byte has become the
    // two UTF-8 bytes C3 A9.
    EXPECT_EQ(lines[0].substr(0, lines[0].rfind('\t')), "40\tQ<&>\" R\xC3\xA9sum\xC3\xA9.PS\tanna");
    // The event's data is the XML text, which xmllint accepts.
    std::vector<EventRecord> events = ReadEvents();
    ASSERT_FALSE(events.empty());
    const EventRecord& last = events.back();
    EXPECT_NE(Utf16ToUtf8(last.mText).find("was processed successfully by queue 'Acct'"), std::string::npos);
    // The event data is raw bytes holding UTF-16 text, two bytes to a unit, hence the halved
    // length and the copy into a proper string.
    WString xml(last.mData.size() / 2, u'\0');
    std::memcpy(xml.data(), last.mData.data(), xml.size() * 2);
    const std::string file = std::string(getenv("QVNT_ROOT")) + "/job.xml";
    WriteFileText(file, Utf16ToUtf8(xml));
    std::string output;
    EXPECT_EQ(RunProgram({"xmllint", "--noout", file}, &output), 0) << output << Utf16ToUtf8(xml);
    // The markup characters of the title must arrive as entities, or the document would not parse.
    EXPECT_NE(Utf16ToUtf8(xml).find("<name>Q&lt;&amp;&gt;&quot;"), std::string::npos);

    // An empty path: the warning and the error event, and still the record.
    PutText(kPrintKey, "PrintAccountingLogFilePath", REG_SZ, "");
    // Events are only added to, so this count is the index of the first event the next job causes:
    // the warning at `before`, the job's own event at `before + 1`.
    const std::size_t before = ReadEvents().size();
    queue->AddJob(Job(queue, "bob", "Two"));
    ASSERT_TRUE(queue->WaitUntilIdle(kWaitMs));
    EXPECT_EQ(LinesWith("Print Accounting Log File path is empty").size(), 1u);
    const std::vector<std::string> texts = EventTexts();
    ASSERT_GE(texts.size(), before + 2);
    EXPECT_NE(texts[before].find("'PrintAccountingLogFilePath' registry key has no path"), std::string::npos);
    // Ids started at 40 in this test, so its second job is 41.
    EXPECT_NE(texts[before + 1].find("Job #41 'Two.PS'"), std::string::npos);
    // An accounting file that cannot be opened is logged.
    PutText(kPrintKey, "PrintAccountingLogFilePath", REG_SZ, mPrinted + "/missing/acct.log");
    queue->AddJob(Job(queue, "bob", "Three"));
    ASSERT_TRUE(queue->WaitUntilIdle(kWaitMs));
    EXPECT_EQ(LinesWith("could not open the print accounting log file '" + mPrinted + "/missing/acct.log'").size(), 1u);
}

TEST_F(VessikQueueTest, RegistryDefinitionsParseInAnyOrderAndCase) {
    // Keys are matched without regard to case: "serverppdonly" sets mServerPPDOnly and "OUTPUT"
    // counts as an earlier Output entry. An unknown key is logged and the remaining entries are
    // still read.
    const QueueDefinition d = ParseQueueDefinition(
        u"Q", {u"location=Floor 2", u"Foo=bar", u"OUTPUT=Direct Print", u"serverppdonly=1", u"Config=<host>h</host>",
               u"Output=Send to Specified Directory"});
    EXPECT_EQ(d.mLocation, u"Floor 2");
    EXPECT_EQ(d.mOutput, u"Send to Specified Directory");  // the last one counts
    EXPECT_TRUE(d.mServerPPDOnly);
    EXPECT_TRUE(d.mPublishable);  // the default
    EXPECT_EQ(LinesWith("unrecognized section of queue information: 'Foo=bar'").size(), 1u);
    const QueueDefinition empty = ParseQueueDefinition(u"E", {u"IsPublishable=x"});
    EXPECT_FALSE(empty.mHasOutput);
    EXPECT_FALSE(empty.mPublishable);  // a non-number counts 0
}

TEST_F(VessikQueueTest, QueuesWithoutAMethodAreSuspendedAndTheListIsOrderedByLocationThenName) {
    QueueDefinition none;
    none.mName = u"zeta";
    none.mLocation = u"B";
    vessik_queue* queue = vessik_queue::CreateAndInitializeQueue(false, none);
    EXPECT_TRUE(queue->IsSuspended());
    EXPECT_FALSE(queue->IsOnline());
    EXPECT_EQ(queue->GetStatus(), eQueueStatus_Suspended);
    const std::vector<std::string> events = EventTexts();
    ASSERT_FALSE(events.empty());
    EXPECT_NE(std::find(events.begin(), events.end(),
                        "The queue 'zeta' has no processing method configured; jobs will not be processed."),
              events.end());
    FolderQueue("Alpha", mPrinted);
    QueueDefinition b = none;
    b.mName = u"beta";
    b.mLocation = u"";
    vessik_queue::CreateAndInitializeQueue(false, b);
    QueueDefinition a = none;
    a.mName = u"Alpha2";
    a.mLocation = u"b";
    vessik_queue::CreateAndInitializeQueue(false, a);
    // Both comparisons must ignore case. Alpha and beta have no location and come first; "b" and
    // "B" count as equal, so the names put Alpha2 before zeta. A case-sensitive order would place
    // "B" ahead of "b".
    EXPECT_EQ(vessik_queue::GetQueueNames(), (std::vector<WString>{u"Alpha", u"beta", u"Alpha2", u"zeta"}));
    vessik_queue* found = vessik_queue::FindQueueByName(u"ZETA");
    ASSERT_EQ(found, queue);
    // FindQueueByName hands out a reference that the caller has to give back.
    found->Release();
}

TEST_F(VessikQueueTest, TheProductComesFromThePPDOrItsFileNameAndABadPPDIsReportedOnce) {
    const std::string root = getenv("QVNT_ROOT");
    WriteFileText(root + "/laser500.ppd", "*PPD-Adobe: \"4.3\"\n*ModelName: \"Laser 500\"\n");
    WriteFileText(root + "/notppd.ppd", "hello\n");
    // A product line cut by the first 2048-byte block is read whole from
    // the next.
    WriteFileText(root + "/late.ppd", "*PPD-Adobe: \"4.3\"\n*% " + std::string(2030, 'x') +
                                          "\n*Product: \"(Color Laser 500)\"\n");
    // The product is the *Product value without its parentheses, or else the PPD's file name
    // without extension, even when the file is missing or not a PPD. laser500.ppd has only a
    // *ModelName, which doesn't count. In late.ppd the *Product line starts at offset 2052, so it
    // is found only if reading goes on past the first 2048 bytes.
    const struct {
        std::string mName;
        std::string mPath;
        std::string mProduct;
    } cases[] = {
        {"hp", kHPColorLaserJetPPD, "HP ColorLaserJet 5/5M"},
        {"nameonly", root + "/laser500.ppd", "laser500"},
        {"late", root + "/late.ppd", "Color Laser 500"},
        {"missing", root + "/gone.ppd", "gone"},
        {"bad", root + "/notppd.ppd", "notppd"},
    };
    for (const auto& c : cases) {
        QueueDefinition d;
        d.mName = Utf8ToUtf16(c.mName);
        d.mHasOutput = true;
        d.mOutput = u"Direct Print";
        d.mPPDPath = Utf8ToUtf16(c.mPath);
        vessik_queue* queue = vessik_queue::CreateAndInitializeQueue(false, d);
        EXPECT_EQ(queue->GetProduct(), c.mProduct) << c.mName;
    }
    vessik_queue* bad = vessik_queue::FindQueueByName(u"bad");
    ASSERT_NE(bad, nullptr);
    bad->CheckPPDFile();  // reported once per queue
    bad->Release();
    int warnings = 0;
    for (const std::string& text : EventTexts()) {
        // A position of 0 means the event text begins with the message; the comparison adds 1 for
        // each such event.
        warnings += text.find("The PPD file specified for queue 'bad' does not appear to be a valid PPD file.") == 0;
    }
    EXPECT_EQ(warnings, 1);
    EXPECT_EQ(LinesWith("The PPD file for queue 'missing' could not be found").size(), 1u);
}

TEST_F(VessikQueueTest, ADirectPrintJobIsRecordedAsValidated) {
    vessik_job::SetNextJobIDForTesting(70);
    QueueDefinition d;
    d.mName = u"Laser";
    d.mHasOutput = true;
    d.mOutput = u"Direct Print";
    d.mConfig = u"<host>printer.example</host><queue>raw</queue>";
    vessik_queue* queue = vessik_queue::CreateAndInitializeQueue(false, d);
    EXPECT_TRUE(queue->IsDirectPrint());
    EXPECT_FALSE(queue->IsPublishableOverBonjour());
    SOCKADDR_STORAGE address{};
    ParseSocketAddress("192.0.2.7", 721, &address);
    // This constructor takes a request line instead of a spool file. Queue, user, page count and
    // name are read from it, each value ending at a slash, which is how bob and 3 reach the record
    // below.
    queue->AddJob(std::make_unique<vessik_job>(u"/VALIDATE_DP_AND_LOG?Queue=Laser/?User=bob/?PageCount=3/?Name=Memo/",
                                               address));
    ASSERT_TRUE(queue->WaitUntilIdle(kWaitMs));
    EXPECT_EQ(AccountingLines(), std::vector<std::string>{"70\tbob\t3\tValidated print job."});
}
