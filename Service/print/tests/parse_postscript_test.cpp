// The DSC readers over Ghostscript's PostScript and hand-made headers.
#include "Service/print/tests/PrintDocuments.h"
#include "Service/print/tests/PrintFixture.h"

#include "Service/print/ParsePostScript.h"
#include "Service/print/vessik_job_readers.h"

namespace {

using ParsePostScriptTest = PrintFixture;

// The feature scan's image size, application and order over `data`.
PostScriptFeatures Scan(const std::string& data) {
    PostScriptFeatures features;
    MemorySpoolReader reader(data);
    ScanPostScriptFeatures(reader, &features);
    return features;
}

std::vector<WORD> Order(const PostScriptFeatures& features) {
    std::vector<WORD> order;
    for (std::size_t i = 0; i < kFeatureOrderPositions && features.mFeatureOrder[i] != 0; ++i) {
        order.push_back(features.mFeatureOrder[i]);
    }
    return order;
}

const std::string kHeader = "%!PS-Adobe-3.0\n";

}  // namespace

TEST_F(ParsePostScriptTest, GhostscriptDocumentsGiveTheirPageAndImageSizes) {
    SKIP_WITHOUT_GHOSTSCRIPT();
    const struct {
        const char* mPaper;
        int mPages;
        const char16_t* mImageSize;
    } cases[] = {{"letter", 1, u"612x792"}, {"a4", 12, u"595x842"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mPaper);
        const std::string document = MakeDocument(mRoot->Path(), c.mPaper, c.mPages);
        ASSERT_FALSE(document.empty());
        const PostScriptFeatures features = Scan(document);
        EXPECT_EQ(features.mImageSize, c.mImageSize);
        EXPECT_EQ(features.mApplication, kPSApplication_Other);  // "GPL Ghostscript", not in parentheses
        EXPECT_EQ(features.mCopies, u"1");
        MemorySpoolReader reader(document);
        LONG pages = 0;
        ASSERT_TRUE(GetPageCountFromFile(reader, &pages));
        EXPECT_EQ(pages, c.mPages);
    }
}

TEST_F(ParsePostScriptTest, HandMadeHeaders) {
    const struct {
        const char* mName;
        std::string mData;
        const char16_t* mImageSize;
        LONG mApplication;
        std::vector<WORD> mOrder;
        const char16_t* mCopies;
    } cases[] = {
        {"box", kHeader + "%%BoundingBox: 0 0 612 792\n", u"612x792", 1, {16, 8, 4, 2, 1}, u"1"},
        // The box is given; only the page count is deferred.
        {"box, pages at end", kHeader + "%%BoundingBox: 0 0 612 792\n%%Pages: (atend)\n%%EndComments\n",
         u"612x792", 1, {16, 8, 4, 2, 1}, u"1"},
        {"box at end", kHeader + "%%BoundingBox: (atend)\n%%EndComments\nshowpage\n%%Trailer\n"
                                 "%%BoundingBox: 18 36 594 756\n",
         u"576x720", 1, {16, 8, 4, 2, 1}, u"1"},
        {"negative box", kHeader + "%%BoundingBox: -10 -20 602 772\n", u"612x792", 1, {16, 8, 4, 2, 1}, u"1"},
        {"box too large", kHeader + "%%BoundingBox: 0 0 99999999999 792\n%%DocumentMedia: (Default) 595 842 0 () ()\n",
         u"595x842", 1, {16, 8, 4, 2, 1}, u"1"},
        {"media", kHeader + "%%Creator: (Illustrator 9)\n%%DocumentMedia: (Default) 595 842 0 () ()\n",
         u"595x842", 6, {16, 8, 4, 2, 1}, u"1"},
        {"word, feature code",
         kHeader + "%%Creator: (Microsoft Word - Report.doc)\n%%BeginFeature: *PageSize A4\n"
                   "<</PageSize [595 842] /ImagingBBox null>> setpagedevice\n%%EndFeature\n%RBINumCopies: 3\n",
         u"595x842", 8, {4, 2, 1}, u"3"},
        {"word without parentheses", kHeader + "%%Creator: Microsoft Word\n%%BeginFeature: *PageSize A4\n",
         u"595x842", 1, {16, 8, 4, 2, 1}, u"1"},
        {"excel, custom", kHeader + "%%Creator: (Excel)\n%%BeginFeature: *PageSize Custom\n 500 700 0 0 0 "
                                    "CustomPageSize\n%%EndFeature\n",
         u"500x700", 3, {4, 2, 1}, u"1"},
        {"powerpoint, name only", kHeader + "%%Creator: (PowerPoint)\n%%BeginFeature: *PageSize LetterSmall\n",
         u"612x792", 10, {4, 2, 1}, u"1"},
        {"copies from a non-PPD feature", kHeader + "%%BeginNonPPDFeature: NumCopies 4\n", u"", 1,
         {16, 8, 4, 2, 1}, u"4"},
        // The trailer's box, 64 KB windows later.
        {"box in a later window", kHeader + "%%BoundingBox: (atend)\n" + std::string(70000, ' ') +
                                      "\n%%BoundingBox: 0 0 842 1191\n",
         u"842x1191", 1, {16, 8, 4, 2, 1}, u"1"},
        {"not PostScript", "%PDF-1.4\n%%BoundingBox: 0 0 612 792\n", u"", 1, {}, u"1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mName);
        const PostScriptFeatures features = Scan(c.mData);
        EXPECT_EQ(features.mImageSize, c.mImageSize);
        EXPECT_EQ(features.mApplication, c.mApplication);
        EXPECT_EQ(Order(features), c.mOrder);
        EXPECT_EQ(features.mCopies, c.mCopies);
    }
}

TEST_F(ParsePostScriptTest, CreatorCodesAndPageSizeNames) {
    const struct {
        const char* mCreator;
        LONG mCode;
    } creators[] = {
        {"(Acrobat PDFMaker)", 2}, {"(Excel)", 3},          {"(FirstClass)", 4}, {"(form)", 5},
        {"(Illustrator)", 6},      {"(InDesign CS)", 7},    {"(Microsoft Word)", 8}, {"(PhotoShop)", 9},
        {"(PowerPoint)", 10},      {"(microsoft word)", 1}, {"(Unclosed", 1},    {"Acrobat", 1},
    };
    for (const auto& c : creators) {
        SCOPED_TRACE(c.mCreator);
        const std::string data = "%%Creator:\t " + std::string(c.mCreator) + "\n";
        LONG code = 0;
        EXPECT_TRUE(ParseApplication(&code, data.data(), data.size()));
        EXPECT_EQ(code, c.mCode);
    }
    LONG code = 0;
    EXPECT_FALSE(ParseApplication(&code, "%%Title: x\n", 11));
    EXPECT_EQ(code, 1);

    const struct {
        const char* mName;
        const char* mImageSize;
    } names[] = {
        {"LetterSmall", "612x792"}, {"A4.Transverse", "595x842"}, {"AnsiB", "792x1224"},
        {"Tabloid", "792x1224"},    {"Env10", "297x684"},         {"Ledger", "612x792?"},
    };
    for (const auto& c : names) {
        SCOPED_TRACE(c.mName);
        const std::string data = "%%BeginFeature: *PageSize " + std::string(c.mName) + "\n";
        std::string out;
        EXPECT_FALSE(ParsePageSizeFromName(&out, kImageSizeBufferSize, data.data(), data.size()));
        EXPECT_EQ(out, c.mImageSize);
    }
    // Numbers are read within the buffer: a size text that does not fit
    // gives nothing.
    const std::string padded = "%%DocumentMedia: (Default) " + std::string(60, '0') + "595 842\n";
    std::string out;
    EXPECT_FALSE(ParseDocumentMedia(&out, kImageSizeBufferSize, padded.data(), padded.size()));
    EXPECT_TRUE(ParseNumCopies(&out, kImageSizeBufferSize, "%RBINumCopies: 3\n", 17));
    EXPECT_EQ(out, "3");
    EXPECT_FALSE(ParseNumCopies(&out, kImageSizeBufferSize, "%RBINumCopies: \n", 16));
}
