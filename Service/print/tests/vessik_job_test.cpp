// Print jobs over real spool files: what a job reads from Ghostscript's
// documents, hand-made headers and LPR control files; its texts; its
// offline timers on the server's timing wheel driven by a manual clock;
// and the spool folders and files.
#include "Service/print/tests/PrintDocuments.h"
#include "Service/print/tests/PrintFixture.h"

#include "Common/TimingWheel.h"
#include "Service/print/tempfile.h"
#include "Service/print/vessik_job.h"
#include "tests/support/CollectingWorkQueue.h"
#include "tests/support/ManualClock.h"

#include <cstdlib>
#include <cstring>
#include <set>
#include <sys/stat.h>

namespace {

// The queue side of a job, recording what the job asks of it.
class RecordingOwner final : public vessik_job_owner {
public:
    // A plain counter that goes up and down, so a job that reports going off line twice, or
    // leaving twice, shows up as a wrong total.
    void IncrementNumberOfJobsOffline() override { ++mOffline; }
    void DecrementNumberOfJobsOffline() override { --mOffline; }
    void StartProcessing() override { ++mStarts; }
    // Answers with the success before the latest one. A job that finds this time later than its
    // own offline time knows that two jobs have printed since.
    UINT64 GetPreviousSuccessTime() override { return mPreviousSuccess; }
    // A job of the queue printed at `time`.
    void Printed(UINT64 time) {
        // The old latest time must be moved before it is overwritten. After Printed(5) the
        // previous time is 0, and after Printed(9) it is 5.
        mPreviousSuccess = mLastSuccess;
        mLastSuccess = time;
    }
    int mOffline = 0;
    int mStarts = 0;
    UINT64 mLastSuccess = 0;
    UINT64 mPreviousSuccess = 0;
};


SOCKADDR_STORAGE ClientAddress() {
    SOCKADDR_STORAGE address;
    EXPECT_TRUE(ParseSocketAddress("192.0.2.7", 721, &address));
    return address;
}

class VessikJobTest : public PrintFixture {
protected:
    // A job spooled from `data` as an LPR session would make it.
    std::unique_ptr<vessik_job> Spool(const std::string& data, const std::string& controlFile = "",
                                      const std::string& defaultTitle = "dfA001client", const std::string& ppd = "") {
        std::unique_ptr<SpoolFile> file = CreateLPRSpoolFile(kFileAccessWrite, nullptr);
        // The ASSERT macros of GoogleTest need a function returning void, so a failure is recorded
        // here and null is returned. Callers that must not go on check the job themselves.
        EXPECT_TRUE(file != nullptr);
        if (!file) {
            return nullptr;
        }
        DWORD written = 0;
        EXPECT_EQ(file->File().WriteAtFilePointer(data.data(), static_cast<DWORD>(data.size()), &written),
                  ERROR_SUCCESS);
        // The data is written before the job takes ownership of the file, because tests ask for
        // titles and page counts straight after construction.
        return std::make_unique<vessik_job>(std::move(file), controlFile, defaultTitle, ClientAddress(), ppd, false);
    }
    // The job hands out its texts through a pointer. These wrappers return them by value so that
    // they fit inside an expectation.
    static WString Title(const vessik_job& job) {
        WString text;
        job.GetTitle(&text);
        return text;
    }
    static WString User(const vessik_job& job) {
        WString text;
        job.GetUser(&text);
        return text;
    }
};

const std::string kPS = "%!PS-Adobe-3.0\r\n";

}  // namespace

TEST_F(VessikJobTest, TitlesUsersAndCodes) {
    // Octal escapes have three digits: \050 and \051 are parentheses, so "Report\0501\051" gives
    // "Report(1)". A colon turns into a hyphen. Titles from the document or from the control
    // file's N line get ".PS" appended, but the data file name used as a last resort does not.
    const struct {
        const char* mName;
        std::string mData;
        // Lines of an LPR control file, whose first letter tells their kind: H for the host, P for
        // the user, N for the name. A P line wins over the document's %%For comment.
        std::string mControl;
        // Decides how bytes above 127 are read. Under Mac Roman \216 is an accented e; under Mac
        // Japanese \223\372 is the bytes 93 FA, one character. The UTF-8 and UTF-16 rows show that
        // an encoding comment or a byte order mark overrides this setting.
        DWORD mCodePage;
        const char16_t* mTitle;
        const char16_t* mUser;
    } cases[] = {
        {"octal escapes", kPS + "%%Title: (Report\\0501\\051)\r\n", "", 10000, u"Report(1).PS", u"UNKNOWN"},
        {"backslash and colon", kPS + "%%Title: (a\\\\b:c\\(d\\))\r\n", "", 10000, u"a\\b-c(d).PS", u"UNKNOWN"},
        {"Mac Roman", kPS + "%%Title: Caf\x8E \\216t\\216\r\n", "", 10000, u"Caf\u00e9 \u00e9t\u00e9.PS",
         u"UNKNOWN"},
        {"Mac Japanese", kPS + "%%Title: (\\223\\372\\226\\173)\r\n", "", 10001, u"\u65e5\u672c.PS", u"UNKNOWN"},
        {"UTF-8 job", kPS + "%APL_DSC_Encoding: UTF8\r\n%%Title: (\\303\\251t\\303\\251)\r\n", "", 10001,
         u"\u00e9t\u00e9.PS", u"UNKNOWN"},
        {"big-endian UTF-16", kPS + "%%Title: <FEFF00480069>\r\n", "", 10000, u"Hi.PS", u"UNKNOWN"},
        {"little-endian UTF-16", kPS + "%%Title: <fffe48006900>\r\n", "", 10000, u"Hi.PS", u"UNKNOWN"},
        {"too few digits", kPS + "%%Title: (End\\05)\r\n", "", 10000, u"End05.PS", u"UNKNOWN"},
        {"user from %%For", kPS + "%%Title: Memo\r\n%%For: (J\\. Appleseed: Sales)\r\n", "", 10000, u"Memo.PS",
         u"J. Appleseed- Sales"},
        {"control file", kPS + "%%For: ps-user\r\n", "Hclient.example\nPbob\nNQuarterly \xC3\xA9t\xC3\xA9\n", 10000,
         u"Quarterly \u00e9t\u00e9.PS", u"bob"},
        {"data file name", kPS + "%%Title: ()\r\n", "Hclient.example\n", 10000, u"dfA001client", u"UNKNOWN"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mName);
        // The code page is a global setting and not an argument of the job, so it has to be in
        // place before the job is made and its title read.
        gPrintSettings.mPostscriptCodePage = c.mCodePage;
        const std::unique_ptr<vessik_job> job = Spool(c.mData, c.mControl);
        ASSERT_TRUE(job);
        EXPECT_EQ(Title(*job), c.mTitle);
        EXPECT_EQ(User(*job), c.mUser);
    }
    // Logged by the "too few digits" row: after the backslash of "End\05" two digits are left. The
    // title drops the backslash and keeps the digits.
    EXPECT_TRUE(LogContains("We expect three digits following the backslash, but there aren't that many left in the "
                            "string - only 2 remaining."));

    // Code comments match in either case, may have a tab after the colon, and lose their
    // parentheses. Colons in the value become hyphens. Numbers may have gaps: code 5 is found
    // although 2 and 4 are missing, unlike in Direct Print requests.
    const std::unique_ptr<vessik_job> coded =
        Spool(kPS + "%TNWValidateCode1: 1234\r\n%tnwvalidatecode3:\t(dept:7)\r\n%TNWValidateCode5: x:y\r\n");
    ASSERT_TRUE(coded);
    EXPECT_EQ(coded->GetCode(1), u"1234");
    EXPECT_EQ(coded->GetCode(2), u"");
    EXPECT_EQ(coded->GetCode(3), u"dept-7");
    EXPECT_EQ(coded->GetCode(5), u"x-y");
    EXPECT_EQ(coded->GetCode(6), u"");
}

TEST_F(VessikJobTest, GhostscriptJobsAndOtherLanguages) {
    SKIP_WITHOUT_GHOSTSCRIPT();
    std::string document = MakeDocument(mRoot->Path(), "a4", 12);
    ASSERT_FALSE(document.empty());
    // The count given in the trailer, beyond the first 4096 bytes.
    document.replace(document.find("%%Pages: 12"), 11, "%%Pages: (atend)");
    // Goes before the last %%EOF, so the count stands in the trailer that "(atend)" in the header
    // refers to.
    document.insert(document.rfind("%%EOF"), "%%Pages: 12\n");
    WString text;
    {
        const std::unique_ptr<vessik_job> job = Spool(document);
        EXPECT_EQ(job->GetPageCount(), 12);
        job->GetImageSize(&text);
        // A4 measured in points, 1/72 inch: 210 by 297 mm is about 595 by 842.
        EXPECT_EQ(text, u"595x842");
        job->GetCopies(&text);
        EXPECT_EQ(text, u"1");
        job->GetSizeString(&text);
        // The size is the number of bytes spooled, counted after the edits above.
        EXPECT_EQ(text, Utf8ToUtf16(std::to_string(document.size())));
    }
    {
        // PostScript behind a PJL header is read as PostScript.
        const std::unique_ptr<vessik_job> job =
            Spool(WrapInPJL(kPS + "%%Title: Wrapped\r\n%%Pages: 2\r\n", "POSTSCRIPT"));
        EXPECT_EQ(Title(*job), u"Wrapped.PS");
        EXPECT_EQ(job->GetPageCount(), 2);
    }
    {
        // Remembers where the log ends now, so that the count below covers this job's lines and
        // not those of earlier jobs.
        const std::size_t offset = LogSize();
        // The literal is split after \x1B because E is a hex digit and would otherwise be taken
        // into the escape. The title comment in the PCL data must be ignored, which leaves the
        // default title.
        const std::unique_ptr<vessik_job> job = Spool(WrapInPJL("\x1B" "E\x1B&l0O%%Title: no\r\n", "PCL"));
        EXPECT_EQ(Title(*job), u"dfA001client");
        EXPECT_EQ(job->GetPageCount(), 0);
        EXPECT_EQ(LinesWith("Receiving an HP PCL print job (non-postscript), detailed information in Print Log on "
                            "this job will not be available",
                            offset)
                      .size(),
                  1u);
    }
    {
        const std::size_t offset = LogSize();
        const std::string pdf = MakeDocument(mRoot->Path(), "letter", 2, "pdfwrite");
        // Makes sure the converter really produced a PDF; otherwise the expectations below would
        // be testing another kind of document.
        ASSERT_EQ(pdf.substr(0, 5), "%PDF-");
        const std::unique_ptr<vessik_job> job = Spool(pdf, "", "report.pdf");
        // For a document that is not PostScript the default title is used unchanged, without
        // ".PS".
        EXPECT_EQ(Title(*job), u"report.pdf");
        EXPECT_EQ(User(*job), u"UNKNOWN");
        EXPECT_EQ(job->GetPageCount(), 0);
        job->GetImageSize(&text);
        EXPECT_EQ(text, u"Unknown");
        EXPECT_EQ(LinesWith("Receiving non-postscript print job", offset).size(), 1u);
        EXPECT_EQ(LinesWith("FIX ME: OBTAIN TITLE FROM PDF FILE", offset).size(), 1u);
        EXPECT_EQ(LinesWith("FIX ME: OBTAIN PAGE COUNT FROM PDF FILE", offset).size(), 1u);
    }
}

TEST_F(VessikJobTest, PagesPageSizeAndTexts) {
    const std::string ppd = kPrintTestData + "two_versions.ppd";
    const std::unique_ptr<vessik_job> job =
        Spool(kPS + "%%BeginFeature: *PageSize LetterSmall\r\n%%EndFeature\r\n(%%[Page: 3]%%)\r\n(%%[Page: 7]%%)\r\n"
                    "(%%[Page: 5]%%)\r\n%RBINumCopies: 2\r\n",
              "Hmac-17.example\nPalice\n", "dfA001mac", ppd);
    WString text;
    // The page count is the highest number in the page messages, 7. It is neither the last one, 5,
    // nor the number of messages, 3.
    EXPECT_EQ(job->GetPageCount(), 7);
    job->GetPageCountString(&text);
    EXPECT_EQ(text, u"7");
    job->GetPageSize(&text);
    EXPECT_EQ(text, u"US Letter Small");  // translated through the queue's PPD
    job->GetImageSize(&text);
    // The data names a page size but holds no dimensions; 612x792 is US Letter in points.
    EXPECT_EQ(text, u"612x792");
    job->GetCopies(&text);
    EXPECT_EQ(text, u"2");
    job->GetComputerName(&text);
    // The computer name comes from the H line of the control file, without its leading letter.
    EXPECT_EQ(text, u"mac-17.example");
    job->GetAddressString(&text);
    EXPECT_EQ(text, u"192.0.2.7:721");
    job->GetPrinterText(&text);
    EXPECT_EQ(text, u"");
    EXPECT_TRUE(job->NeedsProcessing());
    EXPECT_STREQ(Utf16ToUtf8(job->GetStatusString()).c_str(), "Pending");

    // An AppleTalk job: its address, computer and default texts.
    SOCKADDR_STORAGE storage{};
    auto* at = reinterpret_cast<SOCKADDR_AT*>(&storage);
    at->sat_family = kAddressFamilyAppleTalk;
    // The network number in network byte order: FF 01 is 255 * 256 + 1 = 65281. Copying bytes
    // keeps that order on a host of either endianness; reading them unswapped on a little-endian
    // one would give 511.
    const BYTE net[2] = {0xFF, 0x01};
    std::memcpy(&at->sat_net, net, 2);
    at->sat_node = 12;
    at->sat_socket = 130;
    // There is no spool file here, so the size is 0 and the page size unknown. The last argument,
    // true here and false in Spool, goes with the AppleTalk texts for user and computer.
    vessik_job appleTalk(nullptr, "", kAppleTalkSpoolFileTitle, storage, "", true);
    appleTalk.GetAddressString(&text);
    EXPECT_EQ(text, u"65281.12.130");
    appleTalk.GetComputerName(&text);
    EXPECT_EQ(text, u"Spooled via Appletalk");
    EXPECT_EQ(User(appleTalk), u"via Appletalk");
    EXPECT_EQ(Title(appleTalk), u"AppleTalk Spool File");
    appleTalk.GetPageSize(&text);
    EXPECT_EQ(text, u"Unknown");
    appleTalk.GetSizeString(&text);
    EXPECT_EQ(text, u"0");
}

TEST_F(VessikJobTest, DirectPrintRequests) {
    const SOCKADDR_STORAGE address = ClientAddress();
    // A job made from a request instead of a spool file. A value ends at the next '?' or '/', so
    // "Name=Memo?Host" gives "Memo". ImageSize stands at the very end with neither after it, and
    // so counts as absent.
    const vessik_job job(u"/VALIDATE_DP_AND_LOG?Queue=Laser/?User=bob/?PageCount=3/?Name=Memo?Host=mac1/"
                         u"?Code1=a/?Code2=b/?Code3=c/?Code4=d/?Code5=e/?Code6=f/?Size=1234/?Copies=2/?Printer=HP/"
                         u"?ImageSize=612x792",
                         address);
    WString text;
    EXPECT_TRUE(job.IsRecordOnly());
    EXPECT_EQ(User(job), u"bob");
    EXPECT_EQ(job.GetPageCount(), 3);
    // The name in a request is taken as it is, without the ".PS" added to titles of spooled
    // PostScript.
    EXPECT_EQ(Title(job), u"Memo");
    EXPECT_EQ(job.GetQueueText(), u"Laser");
    job.GetComputerName(&text);
    EXPECT_EQ(text, u"mac1");
    EXPECT_EQ(job.GetCode(5), u"e");
    job.GetSizeString(&text);
    EXPECT_EQ(text, u"1234");
    job.GetPrinterText(&text);
    EXPECT_EQ(text, u"HP");
    job.GetImageSize(&text);
    EXPECT_EQ(text, u"Unknown");  // the value is not followed by '?' or '/'

    // A request with almost nothing in it: a missing host reads "Unknown" and a missing page count
    // is 0.
    const vessik_job bare(u"/VALIDATE_DP?Code2=x/", address);
    EXPECT_EQ(bare.GetCode(2), u"");  // codes are taken in order while present
    bare.GetComputerName(&text);
    EXPECT_EQ(text, u"Unknown");
    EXPECT_EQ(bare.GetPageCount(), 0);
}

TEST_F(VessikJobTest, JobIDsWrapToOne) {
    // The value set is the next one handed out. NextJobID takes FFFFFFFE, the job built below
    // takes FFFFFFFF, and the counter then goes on at 1, so 0 is skipped.
    vessik_job::SetNextJobIDForTesting(0xFFFFFFFE);
    EXPECT_EQ(vessik_job::NextJobID(), 0xFFFFFFFEu);
    const vessik_job last(u"", ClientAddress());
    EXPECT_EQ(last.GetJobID(), 0xFFFFFFFFu);
    WString text;
    // The number is printed as unsigned; as a signed 32-bit value it would read -1.
    last.GetJobNumberString(&text);
    EXPECT_EQ(text, u"4294967295");
    EXPECT_EQ(vessik_job::NextJobID(), 1u);
    EXPECT_EQ(vessik_job::NextJobID(), 2u);
}

// The offline timers on a timing wheel driven by a manual clock.
class VessikJobTimersTest : public VessikJobTest {
protected:
    static constexpr UINT64 kStartMs = 13300000000000ULL;  // a whole second, in ms since 1601

    void SetUp() override {
        VessikJobTest::SetUp();
        // The system time counts units of 100 ns, and one millisecond holds 10000 of them.
        mClock.SetSystemTime100ns(kStartMs * 10000);
        // The wheel was built together with the fixture, before the clock was moved to the start
        // time. Its ticks must be matched to the new time before timers are set.
        mWheel.ResynchronizeTicks();
        gTimingWheel = &mWheel;
    }
    void TearDown() override {
        // Jobs reach the wheel through this global. It is cleared before the remaining work runs,
        // so nothing run from the queue finds the wheel there.
        gTimingWheel = nullptr;
        mQueue.RunAll();  // frees deleted timers before the wheel goes
        VessikJobTest::TearDown();
    }
    // Moves the clock on and runs whatever came due.
    std::size_t Pass(UINT64 seconds) {
        // The clock takes milliseconds. The wheel only puts due timers on the work queue; they run
        // in RunAll, whose result is the number of callbacks run, so 0 means nothing was due.
        mClock.Advance(seconds * 1000);
        mWheel.ProcessTick();
        return mQueue.RunAll();
    }
    UINT64 Now() { return mClock.SystemTime100ns(); }

    // The order of these members matters. The installed clock refers to mClock, and the wheel
    // holds a pointer to mQueue; members are destroyed in reverse, so both users go before what
    // they use.
    ManualClock mClock;
    StInstalled<Clock> mClockInstalled{mClock};
    CollectingWorkQueue mQueue;
    CTimingWheel mWheel{1000, &mQueue};
    RecordingOwner mOwner;
};

TEST_F(VessikJobTimersTest, AnOfflineJobIsRetriedAfterTheRetryFrequency) {
    gServerSettings.mServerAutoRetryJobsFrequency = 300;
    std::unique_ptr<vessik_job> job = Spool(kPS);
    job->SetQueue(&mOwner);
    job->SetJobOffline();
    EXPECT_EQ(job->GetStatus(), eJobStatus_Offline);
    EXPECT_EQ(mOwner.mOffline, 1);
    // While off line the job asks for no work. It becomes eligible again when the retry timer sets
    // it back to pending.
    EXPECT_FALSE(job->NeedsProcessing());
    // At 299 seconds the 300-second retry is not yet due; two more seconds bring the total to 301
    // and the timer runs once.
    EXPECT_EQ(Pass(299), 0u);
    EXPECT_EQ(Pass(2), 1u);
    EXPECT_EQ(job->GetStatus(), eJobStatus_Pending);
    EXPECT_EQ(mOwner.mOffline, 0);
    // The retry does not print by itself. It makes the job pending, takes it out of the offline
    // count and asks the owner to start processing.
    EXPECT_EQ(mOwner.mStarts, 1);

    // Off line again: the first offline time stays; a frequency of 0 means never.
    const UINT64 firstOffline = job->GetOfflineSince();
    gServerSettings.mServerAutoRetryJobsFrequency = 0;
    job->SetJobOffline();
    EXPECT_EQ(job->GetOfflineSince(), firstOffline);
    EXPECT_EQ(Pass(4000), 0u);
    EXPECT_EQ(job->GetStatus(), eJobStatus_Offline);
    // The job keeps a pointer to its owner and uses it while being destroyed, so the owner must
    // outlive it.
    job.reset();
    EXPECT_EQ(mOwner.mOffline, 0);  // the deleted job left the count
}

// An offline job is deleted automatically only once its queue has printed
// two jobs since it went off line.
TEST_F(VessikJobTimersTest, AutoDeleteWaitsForTwoSuccessesOfTheQueue) {
    // Retrying is switched off, so the single callback counted in each 600-second pass below is
    // the delete timer.
    gServerSettings.mServerAutoRetryJobsFrequency = 0;
    gServerSettings.mServerAutoDeleteOfflineJobsTime = 600;
    mOwner.Printed(Now() - 10);  // before the job went off line
    std::unique_ptr<vessik_job> job = Spool(kPS + "%%Title: Budget\r\n", "Pcarol\nHmac-3\n");
    job->SetQueue(&mOwner);
    job->SetJobOffline();
    // The timer runs, declines and sets itself again. At 600 seconds the previous success is 0. At
    // 1200 it is the one from before the job went off line. At 1800 it is the one recorded at 600,
    // later than the offline time, so the job is deleted.
    EXPECT_EQ(Pass(600), 1u);
    EXPECT_EQ(job->GetStatus(), eJobStatus_Offline);  // no success since
    mOwner.Printed(Now());
    EXPECT_EQ(Pass(600), 1u);
    EXPECT_EQ(job->GetStatus(), eJobStatus_Offline);  // one success since
    EXPECT_TRUE(LogContains("not auto-deleting job because no other jobs have been successfully printed"));
    mOwner.Printed(Now());
    EXPECT_EQ(Pass(600), 1u);
    EXPECT_EQ(job->GetStatus(), eJobStatus_Deleting);
    // The status marks the job for removal, and the owner is asked to start processing so that the
    // queue can carry it out. The job has already left the offline count by then.
    EXPECT_TRUE(job->NeedsProcessing());
    EXPECT_EQ(mOwner.mStarts, 1);
    EXPECT_EQ(mOwner.mOffline, 0);
    const std::vector<std::string> events = EventTexts();
    ASSERT_FALSE(events.empty());
    const std::string deleting = "Server is automatically deleting offline job #" + std::to_string(job->GetJobID()) +
                                 " 'Budget.PS', (received from user 'carol', computer 'mac-3', address '192.0.2.7:721' "
                                 "at ";
    // Searching backwards from position 0 can match just at the start, so this is a prefix test.
    // The time that follows "at" is left out of the comparison.
    EXPECT_EQ(events.back().rfind(deleting, 0), 0u) << events.back();
    // Deleting is final.
    job->SetStatus(eJobStatus_Pending);
    EXPECT_EQ(job->GetStatus(), eJobStatus_Deleting);

    // With the setting 0 no job is ever deleted automatically.
    gServerSettings.mServerAutoDeleteOfflineJobsTime = 0;
    std::unique_ptr<vessik_job> kept = Spool(kPS);
    kept->SetQueue(&mOwner);
    kept->SetJobOffline();
    mOwner.Printed(Now());
    mOwner.Printed(Now() + 1);
    // Zero callbacks means that no delete timer ran at all, not that one ran and declined.
    EXPECT_EQ(Pass(100000), 0u);
    EXPECT_EQ(kept->GetStatus(), eJobStatus_Offline);
}

TEST_F(VessikJobTimersTest, OneErrorEventPerFrequency) {
    gServerSettings.mServerLogsJobErrorFrequency = 3600;
    std::unique_ptr<vessik_job> job = Spool(kPS + "%%Title: Plan\r\n", "Pdan\nHmac-9\n");
    // Counts events that begin with the error text. The matching log message has other wording, so
    // the two are checked apart.
    const auto errorEvents = [] {
        int n = 0;
        for (const std::string& text : EventTexts()) {
            n += text.find("An error occurred while processing job #") == 0 ? 1 : 0;
        }
        return n;
    };
    job->ReportError(u"The printer did not answer.");
    // Reported again at the same clock time, this error falls within the 3600 seconds and adds no
    // second event.
    job->ReportError(u"The printer did not answer.");
    EXPECT_EQ(errorEvents(), 1);
    EXPECT_TRUE(LogContains("An error occurred while auto-retrying processing of job #"));
    // Exactly 3600 seconds is already enough for a new event. The wheel is not driven here, so the
    // limit is a comparison of times and not a timer.
    mClock.Advance(3600 * 1000);
    job->ReportError(u"The printer did not answer.");
    EXPECT_EQ(errorEvents(), 2);
    gServerSettings.mServerLogsJobErrorFrequency = 0;  // every error
    job->ReportError(u"again");
    EXPECT_EQ(errorEvents(), 3);
}

// Queue names of any spelling give one folder inside the spool root;
// spool files are the service's own and never shared.
TEST_F(VessikJobTest, SpoolFoldersStayInsideTheSpoolRoot) {
    std::string root;
    // A null queue name asks for the spool root itself.
    ASSERT_TRUE(GetPrintTempFolder(&root, kSpoolFolderCapacity, nullptr));
    EXPECT_EQ(root, *mRoot / "var/spool/quorvant/");
    struct stat st {};
    ASSERT_EQ(stat(root.c_str(), &st), 0);
    // The mask strips the file type bits from the mode. What remains must give access to the owner
    // and to nobody else.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    char* resolvedRoot = realpath(root.c_str(), nullptr);
    ASSERT_NE(resolvedRoot, nullptr);
    // With the slash at the end, a sibling folder whose name merely starts like the root's cannot
    // pass the prefix test below.
    const std::string realRoot = std::string(resolvedRoot) + "/";
    std::free(resolvedRoot);

    std::set<std::string> folders;
    // The length 3 is passed because the name contains a null character; without it the string
    // would end after "x".
    for (const WString& name : {WString(u"../x"), WString(u"a/b"), WString(u".."), WString(u"."),
                                WString(u"a\\b"), WString(u"x\0y", 3), WString(u"Laser")}) {
        SCOPED_TRACE(Utf16ToUtf8(name));
        std::string folder;
        ASSERT_TRUE(GetPrintTempFolder(&folder, kSpoolFolderCapacity, &name));
        // Resolves dots and links to the place on disk and works only for an existing path, so it
        // also shows that the folder was created. The buffer comes from malloc and must be freed.
        char* resolved = realpath(folder.c_str(), nullptr);
        ASSERT_NE(resolved, nullptr);
        const std::string real = resolved;
        std::free(resolved);
        EXPECT_EQ(real.rfind(realRoot, 0), 0u) << real;
        EXPECT_NE(real + "/", realRoot);  // a folder of its own
        EXPECT_EQ(real.find('/', realRoot.size()), std::string::npos);  // one component
        folders.insert(real);
        EXPECT_EQ(folder, root + GetPrintQueueSpoolFolderName(name) + "/");
    }
    // Seven names, seven folders: no two spellings may end up sharing one, or their jobs would
    // mix.
    EXPECT_EQ(folders.size(), 7u);

    // Two spool files of one thread within one tick both succeed, 0600.
    const WString queue = u"Laser";
    std::unique_ptr<SpoolFile> first = CreateLPRSpoolFile(kFileAccessWrite, &queue);
    std::unique_ptr<SpoolFile> second = CreateLPRSpoolFile(kFileAccessWrite, &queue);
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->Path(), second->Path());
    ASSERT_EQ(stat(first->Path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(first->Path().substr(first->Path().size() - 3), ".PS");
    const std::string path = first->Path();
    // The flag asks for the file to be removed as well as closed. The second file of the same
    // queue must not be touched by that.
    CloseTempFile(first, true);
    EXPECT_FALSE(PathExists(path));
    EXPECT_TRUE(PathExists(second->Path()));
    CloseTempFile(second, false);

    // A configured root that is a file is refused; the built-in root serves.
    WriteFileText(*mRoot / "not-a-folder", "x");
    // The root is a global setting and is looked up again on the next request, so the fallback and
    // the later change take effect without a restart.
    SetTemporaryFilesPath(Utf8ToUtf16(*mRoot / "not-a-folder"));
    std::string folder;
    ASSERT_TRUE(GetPrintTempFolder(&folder, kSpoolFolderCapacity, nullptr));
    EXPECT_EQ(folder, root);
    EXPECT_TRUE(LogContains("is not a directory."));
    SetTemporaryFilesPath(Utf8ToUtf16(*mRoot / "configured/spool"));
    // The configured path is given without a slash at the end, but the result has one. An ordinary
    // queue name is used unchanged as its folder name.
    ASSERT_TRUE(GetPrintTempFolder(&folder, kSpoolFolderCapacity, &queue));
    EXPECT_EQ(folder, *mRoot / "configured/spool/Laser/");
}
