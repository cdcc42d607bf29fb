// The PPD reader and its query answers over the installed HP and CUPS
// printer descriptions and the tree's own, each checked by cupstestppd.
#include "Service/print/tests/PrintDocuments.h"
#include "Service/print/tests/PrintFixture.h"

#include "Service/print/PPD_Parser.h"

namespace {

using PPDParserTest = PrintFixture;

// cupstestppd's verdict on a fixture (skipped without it).
void ExpectValidPPD(const std::string& path) {
    if (!HaveProgram("cupstestppd")) {
        return;
    }
    std::string output;
    EXPECT_EQ(RunProgram({"cupstestppd", "-q", path}, &output), 0) << path << ": " << output;
}

std::string Answer(const PPD_Parser& ppd, const std::string& request, bool lineFeed = true) {
    std::string reply;
    return ppd.AnswerQuery(request, 0, request.size(), lineFeed, &reply) ? reply : std::string("(none)");
}

}  // namespace

TEST_F(PPDParserTest, InstalledDescriptionsAnswerTheMacsQueries) {
    if (!PathExists(kHPColorLaserJetPPD) || !PathExists(kGenericPDFPPD)) {
        GTEST_SKIP() << "hp-ppd and cups-filters are not installed (scripts/setup)";
    }
    PPD_Parser hp;
    ASSERT_TRUE(hp.parse_ppd(kHPColorLaserJetPPD, kPPDParse_Keywords | kPPDParse_Fonts | kPPDParse_PageSizes));
    EXPECT_EQ(hp.GetFonts().size(), 35u);
    EXPECT_EQ(hp.GetPageSizes().size(), 6u);
    const struct {
        const char* mQuery;
        const char* mReply;
    } queries[] = {
        {"*Product", "\"(HP ColorLaserJet 5/5M)\""},
        {"*product", "\"(HP ColorLaserJet 5/5M)\""},
        {"*PSVersion", "\"(2015.104) 4\""},
        {"*FreeVM", "\"4000000\""},
        {"ADORAMSize", "\"4000000\""},
        {"*LanguageLevel", "\"2\""},
        {"ADOIsBinaryOK?", "True"},  // "TBCP PJL"
        {"*ColorDevice", "True"},
        {"*?Resolution", "300dpi"},
        {"%%?BeginFontQuery: Times-Roman Foo", "/Times-Roman:Yes\n/Foo:No\n*"},
        {"*Orientation", "(none)"},
    };
    for (const auto& q : queries) {
        SCOPED_TRACE(q.mQuery);
        EXPECT_EQ(Answer(hp, q.mQuery), q.mReply);
    }
    std::string fontList = Answer(hp, "%%?BeginFontListQuery", false);
    EXPECT_EQ(fontList.substr(0, 19), "/AvantGarde-Book\r/A");
    EXPECT_EQ(std::count(fontList.begin(), fontList.end(), '\r'), 35);
    EXPECT_EQ(fontList.back(), '*');

    PPD_Parser pdf;
    ASSERT_TRUE(pdf.parse_ppd(kGenericPDFPPD, kPPDParse_Keywords | kPPDParse_PageSizes));
    EXPECT_EQ(Answer(pdf, "*FreeVM"), "(none)");  // the PPD has none
    EXPECT_EQ(Answer(pdf, "ADOIsBinaryOK?"), "False");
    std::string translation;
    EXPECT_TRUE(pdf.GetPageSizeTranslation("Letter.Fullbleed", &translation));
    EXPECT_EQ(translation, "Letter (Borderless)");
    EXPECT_TRUE(LogContains("PPD_Parser::parse_ppd (" + kGenericPDFPPD + ")"));
}

TEST_F(PPDParserTest, HandMadeDescriptions) {
    const std::string twoVersions = kPrintTestData + "two_versions.ppd";
    const std::string midLine = kPrintTestData + "midline.ppd";
    ExpectValidPPD(twoVersions);
    ExpectValidPPD(midLine);

    PPD_Parser ppd;
    ASSERT_TRUE(ppd.parse_ppd(twoVersions, kPPDParse_Keywords | kPPDParse_Fonts | kPPDParse_PageSizes));
    EXPECT_EQ(Answer(ppd, "*PSVersion"), "\"(3010.107) 0\"");  // the last of two
    EXPECT_EQ(Answer(ppd, "ADOIsBinaryOK?"), "False");          // no *Protocols
    EXPECT_EQ(Answer(ppd, "%%?BeginFontQuery Times-Roman\r%%+ Foo\r%%+Courier\rtrailing", false),
              "/Times-Roman:Yes\r/Foo:No\r/Courier:Yes\r*");
    EXPECT_EQ(Answer(ppd, "%%?BeginFontQuery: Foo\n%%Other"), "/Foo:No\n*");
    std::string translation = "stale";
    EXPECT_TRUE(ppd.GetPageSizeTranslation("LetterSmall", &translation));
    EXPECT_EQ(translation, "US Letter Small");
    EXPECT_TRUE(ppd.GetPageSizeTranslation("A4", &translation));
    EXPECT_EQ(translation, "A4");
    EXPECT_FALSE(ppd.GetPageSizeTranslation("Tabloid", &translation));
    EXPECT_EQ(translation, "");
    EXPECT_EQ(ppd.GetPageSizes().size(), 3u);  // the *OrderDependency and *CloseUI mentions are not entries

    // A keyword in the middle of a line is used, and logged.
    PPD_Parser mid;
    ASSERT_TRUE(mid.parse_ppd(midLine, kPPDParse_Keywords));
    EXPECT_EQ(Answer(mid, "*FreeVM"), "\"2000000\"");
    EXPECT_TRUE(LogContains("...improperly formated PPD file, keyword *FreeVM"));
    EXPECT_EQ(Answer(mid, "ADOIsBinaryOK?"), "True");  // "BCP TBCP"

    PPD_Parser none;
    EXPECT_FALSE(none.parse_ppd("", kPPDParse_Keywords));
    EXPECT_FALSE(none.parse_ppd(*mRoot / "missing.ppd", kPPDParse_Keywords));
    EXPECT_TRUE(LogContains("PPD_Parser::parse_ppd (no path specified)"));
    EXPECT_TRUE(LogContains("failed to open PPD file (2)"));
    EXPECT_EQ(Answer(none, "*Product"), "(none)");
}

TEST_F(PPDParserTest, MalformedEntriesEndTheirLists) {
    PPD_Parser ppd;
    ppd.parse_text("*Font A: Standard\n*Font B: Standard\nx *Font C: Standard\n*Font D: Standard\n"
                   "*PageSize Letter: \"\"\n*PageSize: \"\"\n*PageSize A4: \"\"\n"
                   "*Product",
                   kPPDParse_Keywords | kPPDParse_Fonts | kPPDParse_PageSizes);
    EXPECT_EQ(ppd.GetFonts(), (std::set<std::string>{"A", "B"}));
    EXPECT_EQ(ppd.GetPageSizes().size(), 1u);
    EXPECT_EQ(ppd.GetProduct(), "");  // no ':' after the keyword
    EXPECT_TRUE(LogContains("...improperly formated PPD file parsing fonts"));
    EXPECT_TRUE(LogContains("...improperly formated PPD file parsing page sizes"));
}
