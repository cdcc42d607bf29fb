// Validation codes: configuration lines, code files, checks and the texts
// given to clients.
#include "Service/print/tests/PrintFixture.h"

#include "Service/print/vessik_validator.h"

namespace {

using VessikValidatorTest = PrintFixture;

}  // namespace

// A line is split at TABs into name, number, browse setting, an optional validate setting and the
// code file. With three TABs the validate setting is absent and validation is on. An empty code
// file is refused if codes are needed, and accepted with "nobrowse" and "novalidate".
TEST_F(VessikValidatorTest, ConfigurationLines) {
    const std::string codes = *mRoot / "codes.txt";
    WriteFileText(codes, "1234\tSales\r\n");
    const WString path = Utf8ToUtf16(codes);
    const struct {
        WString mLine;
        bool mValid;
        // Text that is not a number, such as "x12", gives 0 and does not make the line invalid.
        LONG mNumber;
        // Only a lower-case "browse" closed by a TAB counts, so "Browse" and a line ending right
        // after "browse" both give false.
        bool mBrowse;
        bool mValidate;
        WString mCodeFile;
        // What clients receive: the code file path is left out, and the validate setting is
        // spelled out even if the line omitted it. Null skips the check.
        const char* mClientConfig;
    } cases[] = {
        {u"Accounts\t6\tbrowse\t" + path, true, 6, true, true, path, "Accounts\t6\tbrowse\tvalidate\t"},
        {u"Accounts\t6\tnobrowse\tnovalidate\t" + path, true, 6, false, false, path,
         "Accounts\t6\tnobrowse\tnovalidate\t"},
        {u"Accounts\t6\tbrowse\tvalidate\t", false, 6, true, true, u"", nullptr},
        {u"Accounts\t6\tnobrowse\tnovalidate\t", true, 6, false, false, u"", "Accounts\t6\tnobrowse\tnovalidate\t"},
        {u"Accounts\t6\tbrowse", false, 6, false, true, u"", nullptr},
        {u"\t6\tbrowse\t" + path, false, 6, true, true, path, nullptr},
        // Four TABs: the fourth field is the validate setting, the rest the file.
        {u"Dept\tx12\tBrowse\t" + path + u"\tex\ttra", true, 0, false, false, u"ex\ttra", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Utf16ToUtf8(c.mLine));
        vessik_validator validator;
        EXPECT_EQ(validator.set_config(c.mLine), c.mValid);
        EXPECT_EQ(validator.GetNumber(), c.mNumber);
        EXPECT_EQ(validator.GetBrowse(), c.mBrowse);
        EXPECT_EQ(validator.GetValidate(), c.mValidate);
        EXPECT_EQ(validator.GetCodeFilePath(), c.mCodeFile);
        if (c.mClientConfig != nullptr) {
            // Starting with "x" shows that the text is appended, not assigned.
            WString config = u"x";
            EXPECT_TRUE(validator.get_client_config(&config));
            EXPECT_EQ(config, u"x" + Utf8ToUtf16(c.mClientConfig));
        }
        // The message is expected for refused lines only; it quotes the line, which tells the rows
        // apart in the log.
        EXPECT_EQ(LogContains("vessik_validator::set_config() Invalid config '" + Utf16ToUtf8(c.mLine) + "'"),
                  !c.mValid);
    }
}

TEST_F(VessikValidatorTest, CodeFilesAndChecks) {
    const struct {
        const char* mText;
        // Loading stops at the first line without a TAB and reports false, but codes read before
        // it are kept.
        bool mLoads;
        // Sorted by code, split at the first TAB only. A repeated code keeps its first name, so
        // "a" stays "First". Extra line-end characters after a line are skipped, while a line
        // break at the very start counts as a bad line.
        const char* mList;
    } cases[] = {
        {"1234\tSales\r\n5678\tMarketing\r\n", true, "1234\tSales\n5678\tMarketing\n"},
        {"b\tTwo\tparts\na\tFirst\r\r\na\tRepeated", true, "a\tFirst\nb\tTwo\tparts\n"},
        {"", false, ""},
        {"\r\n1234\tSales\r\n", false, ""},
        {"1234\tSales\nno tab here\n5678\tLater\n", false, "1234\tSales\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mText);
        const std::string file = *mRoot / "codes.txt";
        WriteFileText(file, c.mText);
        vessik_validator validator;
        ASSERT_TRUE(validator.set_config(u"Accounts\t6\tbrowse\t" + Utf8ToUtf16(file)));
        // Limits the search below to messages logged for this row.
        const std::size_t offset = LogSize();
        EXPECT_EQ(validator.load_codes(), c.mLoads);
        std::string list;
        EXPECT_TRUE(validator.list_codes(&list));
        EXPECT_EQ(list, c.mList);
        EXPECT_EQ(LinesWith("Improperly formatted code file", offset).size(), c.mLoads ? 0u : 1u);
    }

    const std::string file = *mRoot / "codes.txt";
    WriteFileText(file, "1234\tSales\r\n5678\tMarketing\r\n");
    vessik_validator validating;
    ASSERT_TRUE(validating.set_config(u"Accounts\t6\tnobrowse\t" + Utf8ToUtf16(file)));
    ASSERT_TRUE(validating.load_codes());
    EXPECT_TRUE(validating.validate_code("1234"));
    // The whole code must match; beginning with the known 1234 is not enough.
    EXPECT_FALSE(validating.validate_code("12345"));
    EXPECT_FALSE(validating.validate_code(""));
    EXPECT_TRUE(LogContains("vessik_validator::validate_code '12345' - NOT found"));

    // Neither browse nor validate: no file is read, every code passes.
    vessik_validator open;
    ASSERT_TRUE(open.set_config(u"Accounts\t6\tnobrowse\tnovalidate\t" + Utf8ToUtf16(*mRoot / "missing")));
    EXPECT_TRUE(open.load_codes());
    EXPECT_TRUE(open.validate_code("anything"));

    vessik_validator missing;
    ASSERT_TRUE(missing.set_config(u"Accounts\t6\tbrowse\t" + Utf8ToUtf16(*mRoot / "missing")));
    // set_config accepts a path to a file that doesn't exist; the failure comes here, with 2 being
    // the file-not-found error.
    EXPECT_FALSE(missing.load_codes());
    EXPECT_TRUE(LogContains("failed to open code file (2)"));
}
