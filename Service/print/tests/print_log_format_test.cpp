// The print log format: the parser's reports (log and event store), the
// modes and the load of the configured formats.
#include "Service/print/tests/PrintFixture.h"

namespace {

using PrintLogFormatTest = PrintFixture;

// Takes only the first count entries, so whatever lies in the array beyond the parser's count
// plays no part in a comparison.
std::vector<DWORD> Codes(WORD count, const DWORD* codes) { return std::vector<DWORD>(codes, codes + count); }

}  // namespace

TEST_F(PrintLogFormatTest, ParserAcceptsKnownNamesOnceAndReportsTheRest) {
    const std::string unknown = "Updating Print Log format from registry, entry %d, with unrecognized format type "
                                "'%s' will be ignored";
    const std::string duplicate = "Updating Print Log format from registry, entry %d, '%s' is a duplicate and will be "
                                  "ignored";
    // Both placeholders must be present in the template; a missing one makes find return npos and
    // replace throw.
    auto text = [](const std::string& format, int entry, const std::string& name) {
        std::string out = format;
        out.replace(out.find("%d"), 2, std::to_string(entry));
        out.replace(out.find("%s"), 2, name);
        return out;
    };
    // Codes follow the configured order, not their numeric one: in the long case job_queue stands
    // before job_printer and gives 15 before 14. Entries are numbered from 1 and an empty piece
    // takes no number, so in job_queue//bogus the unknown name is entry 2. Names are
    // case-sensitive, and without accounting job_code1 is dropped with no report, even when
    // repeated.
    const struct {
        const char* mFormat;
        bool mAccounting;
        bool mAccepted;
        std::vector<DWORD> mCodes;
        std::vector<std::string> mReports;
    } cases[] = {
        {"job_user/job_name/job_user", true, true, {5, 2}, {text(duplicate, 3, "job_user")}},
        {"job_code1/job_user", false, true, {5}, {}},
        {"job_code1/job_user/job_code1", false, true, {5}, {}},  // dropped again, still silently
        {"job_code1/job_user", true, true, {16, 5}, {}},
        {"JOB_USER", true, false, {}, {text(unknown, 1, "JOB_USER")}},
        {"job_queue//bogus", true, true, {15}, {text(unknown, 2, "bogus")}},
        {"job_printer/job_queue/", true, true, {14, 15}, {}},
        {"", true, false, {}, {}},
        {"job_id/job_name/job_ip/job_host/job_user/job_datetime/job_date/job_time/job_size/job_pagecount/"
         "job_pagesize/job_imagesize/job_numcopies/job_queue/job_printer/job_code1/job_code2/job_code3/job_code4/"
         "job_code5",
         true, true, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15, 14, 16, 17, 18, 19, 20}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mFormat);
        const std::size_t eventsBefore = EventTexts().size();
        const std::size_t offset = LogSize();
        // Marker values: a rejected format must leave them alone, so a parser that cleared its
        // outputs first would fail here.
        WORD count = 99;
        DWORD codes[kMaxPrintLogFields] = {7};
        EXPECT_EQ(ParsePrintLogFormat(c.mFormat, c.mAccounting, &count, codes), c.mAccepted);
        if (c.mAccepted) {
            EXPECT_EQ(Codes(count, codes), c.mCodes);
        } else {
            EXPECT_EQ(count, 99);  // left as it was
            EXPECT_EQ(codes[0], 7u);
        }
        const std::vector<std::string> events = EventTexts();
        const std::vector<std::string> newEvents(events.begin() + static_cast<std::ptrdiff_t>(eventsBefore),
                                                 events.end());
        // Comparing the whole list makes the silent cases fail on any new event, and also fixes
        // the order of the reports.
        EXPECT_EQ(newEvents, c.mReports);
        for (const std::string& report : c.mReports) {
            EXPECT_EQ(LinesWith(report, offset).size(), 1u);
        }
    }
    EXPECT_TRUE(LogContains("ASSERT_LOG(*printFormat != 0)"));  // the final slash
}

// Without SupportPrintAccounting the server does Print Accounting; a
// configured format replaces the default only when it yields a field.
TEST_F(PrintLogFormatTest, LoadReadsTheFormatOfTheMode) {
    WORD count = 0;
    DWORD codes[kMaxPrintLogFields] = {};
    bool found = true;
    // found starts as true, so the call has to clear it; the answer true is then a default with no
    // stored value behind it.
    EXPECT_TRUE(IsPrintAccountingSupported(&found));
    EXPECT_FALSE(found);
    LoadPrintLogFormat();
    EXPECT_TRUE(LogContains("     Configuration: Server supports Print Accounting"));
    EXPECT_TRUE(LogContains("Server will use the default Print Accounting log format."));
    GetPrintLogFormat(&count, codes);
    // The default leaves out codes 1 and 6, job_id and job_datetime; date and time come as the
    // separate fields 7 and 8.
    EXPECT_EQ(Codes(count, codes),
              (std::vector<DWORD>{2, 5, 4, 3, 7, 8, 9, 10, 11, 12, 13, 15, 14, 16, 17, 18, 19, 20}));

    PutText(kPrintKey, "PrintAccountingLogFormat", REG_SZ, "job_user/job_code2");
    LoadPrintLogFormat();
    EXPECT_TRUE(LogContains("Server will use Print Accounting log format found in the registry."));
    GetPrintLogFormat(&count, codes);
    EXPECT_EQ(Codes(count, codes), (std::vector<DWORD>{5, 17}));
    // A later load whose value yields nothing keeps the format in force.
    PutText(kPrintKey, "PrintAccountingLogFormat", REG_SZ, "nothing");
    // The codes of the load before stay, and the default list does not return.
    LoadPrintLogFormat();
    GetPrintLogFormat(&count, codes);
    EXPECT_EQ(Codes(count, codes), (std::vector<DWORD>{5, 17}));
}

TEST_F(PrintLogFormatTest, IPPrintingModeIsKeptOnceFound) {
    PutDword(kPrintNonRefreshableKey, "SupportPrintAccounting", 0);
    // Neither piece counts as a field, one being unknown and the other in the wrong case, so the
    // default stays in use.
    PutText(kPrintKey, "IPPrintLogFormat", REG_SZ, "bogus/JOB_NAME");
    const std::size_t offset = LogSize();
    LoadPrintLogFormat();
    EXPECT_EQ(LinesWith("User Configuration: Server supports IP Printing.", offset).size(), 1u);
    EXPECT_EQ(LinesWith("Server will use the default IP Printing log format.", offset).size(), 1u);
    WORD count = 0;
    DWORD codes[kMaxPrintLogFields] = {};
    GetIPPrintLogFormat(&count, codes);
    // Unlike the accounting default, this one has the combined field 6 in place of 7 and 8, and no
    // job codes.
    EXPECT_EQ(Codes(count, codes), (std::vector<DWORD>{2, 5, 4, 3, 6, 9, 10, 11, 13, 15, 14}));
    // The mode is kept for the life of the process once found.
    PutDword(kPrintNonRefreshableKey, "SupportPrintAccounting", 1);
    EXPECT_FALSE(IsPrintAccountingSupported());
    PutText(kPrintKey, "IPPrintLogFormat", REG_SZ, "job_date/job_name");
    LoadPrintLogFormat();
    GetIPPrintLogFormat(&count, codes);
    // job_date is a known name, but in this mode it is dropped, as job_code1 was in the parser's
    // cases, which leaves job_name alone.
    EXPECT_EQ(Codes(count, codes), (std::vector<DWORD>{2}));
    EXPECT_STREQ(GetPrintLogFieldName(14), "job_printer");
    // The parser's long case ends at code 20, and 21 has no name.
    EXPECT_EQ(GetPrintLogFieldName(21), nullptr);
}
