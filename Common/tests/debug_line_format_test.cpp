// The exact shape of a log line: time stamps, labels, continuation lines,
// padding to column 250 and the file/line suffix.
#include "tests/support/ManualClock.h"
#include "Common/debug_log_state.h"
#include "Common/debug_out.h"
#include "platform/thread.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Checks the text FormatDebugOutLine builds for a single message, without opening a log file. Each
// test freezes the clock, formats through the Format helper and compares the result at exact
// columns. The formatter depends on global settings and on state kept between lines, so both are
// reset before and after each test. SetUp also fixes the tick base at 1000, which is why the
// frozen ticks are written as 1000 plus the expected stamp.
class LineFormat : public ::testing::Test {
protected:
    void SetUp() override {
        ResetDebugLogSettingsToDefaults();
        ResetDebugOutLineState();
        LogState().mTickBase = 1000;
    }
    void TearDown() override {
        ThawClock();
        ResetDebugLogSettingsToDefaults();
        ResetDebugOutLineState();
    }

    // The returned length is checked against strlen on each call, so a length that counted the
    // terminator, or a null byte inside the line, would fail whichever test is running.
    std::string Format(const char* message, LONG level = eDebugLevel_Info, DWORD category = eDebugCategory_Main,
                       const char* file = "/src/Service/host/main.cpp", LONG line = 812) {
        char buffer[kDebugLineSize];
        const std::size_t length = FormatDebugOutLine(buffer, sizeof buffer, message, level, category, file, line);
        EXPECT_EQ(length, std::strlen(buffer));
        return std::string(buffer, length);
    }

    // Computed at run time because the id changes between runs. It must be called on the thread
    // that formats the line, or the tags will differ.
    static std::string ThreadTag() {
        char tag[32];
        std::snprintf(tag, sizeof tag, "[0x%08X] ", GetCurrentThreadId());
        return tag;
    }
};

TEST_F(LineFormat, TimeStampModes) {
    // Mode 0 shows ticks minus the base, right-aligned in ten columns: 3250 - 1000 gives 2250.
    // Mode 1 rounds the microseconds to thousandths of a second, so 1500 gives 0.002, while mode 2
    // keeps all six decimals as 0.001_500. Mode 7 is expected to look like mode 2.
    struct Case {
        DWORD mode;
        DWORD tick;
        double microseconds;
        const char* stamp;
    } cases[] = {
        {0, 1000 + 2250, 0, "      2250"},
        {0, 1000 + 1034567, 0, "   1034567"},
        {1, 0, 2250000, "2.250"},
        {1, 0, 1500, "0.002"},
        {1, 0, 12345678901.0, "12345.679"},
        {2, 0, 2250000, "2.250_000"},
        {2, 0, 1500, "0.001_500"},
        {2, 0, 12345678901.0, "12345.678_901"},
        {7, 0, 250000, "0.250_000"},
    };
    for (const Case& c : cases) {
        gDebugLogSettings.mMicroseconds = c.mode;
        FreezeClock(c.tick, c.microseconds);
        const std::string line = Format("x");
        EXPECT_EQ(line.substr(0, line.find(": ")), c.stamp) << "mode " << c.mode;
    }
}

TEST_F(LineFormat, TickBelowBaseResetsTheBase) {
    FreezeClock(500, 0);  // the tick count wrapped past the base
    EXPECT_EQ(Format("x").substr(0, 10), "       500");
    // With tick 500 below base 1000 an unsigned difference would be huge. The base drops to 0
    // instead, so the stamp shows the raw tick.
    EXPECT_EQ(LogState().mTickBase, 0u);
}

TEST_F(LineFormat, WholeLineWithPaddingAndSuffix) {
    FreezeClock(1000 + 1034567, 0);
    const std::string line = Format("Service started.\n");
    const std::string head = "   1034567: INFO  Main  " + ThreadTag() + "Service started.";
    ASSERT_EQ(line.substr(0, head.size()), head);
    const std::string suffix = "    (file = 'main.cpp' line = 812)\n";
    EXPECT_EQ(line.size(), 250 + suffix.size());
    EXPECT_EQ(line.substr(250), suffix);
    // The first non-blank after the message is the suffix's bracket at 250 + 4, which proves the
    // padding in between holds blanks only.
    EXPECT_EQ(line.find_first_not_of(' ', head.size()), 254u);  // the suffix starts with four blanks
}

TEST_F(LineFormat, LabelsOfUnknownLevelsAndCategories) {
    struct Case {
        LONG level;
        DWORD category;
        const char* labels;
    } cases[] = {
        {eDebugLevel_Warn, eDebugCategory_Assert, "WARN  ASSRT "},
        {eDebugLevel_Spew, eDebugCategory_SLP, "SPEW  SLP   "},
        {eDebugLevel_Fatal, eDebugCategory_CTreeDB, "FATAL CTree "},
        {eDebugLevel_Error, eDebugCategory_CTree, "ERROR CTree "},
        {9, eDebugCategory_Main, " ????? Main  "},
        {eDebugLevel_Info, eDebugCategory_Global, "INFO  ???? "},
        {eDebugLevel_Info, 46, "INFO  ???? "},
        {eDebugLevel_Info, 79, "INFO  ???? "},
        {eDebugLevel_Info, 0, "INFO  ???? "},
    };
    FreezeClock(1000, 0);
    for (const Case& c : cases) {
        const std::string line = Format("x", c.level, c.category);
        // Labels start at column 12: ten for the stamp and two for the colon and blank after it.
        EXPECT_EQ(line.substr(12, std::strlen(c.labels)), c.labels);
    }
}

TEST_F(LineFormat, ContinuationLinesStartUnderTheMessage) {
    FreezeClock(1000, 0);
    const std::string prefix = "         0: INFO  Main  " + ThreadTag();
    const std::string indent(prefix.size(), ' ');

    std::string line = Format("a\n\tb\n");
    ASSERT_EQ(line.substr(0, prefix.size() + 2), prefix + "a\n");
    // The four blanks before the b stand for the tab in the message; they come on top of the
    // indent.
    const std::string second = "\n" + indent + "    b";
    EXPECT_EQ(line.substr(prefix.size() + 1, second.size()), second);
    // The last line is padded to 250 counted from its own newline.
    EXPECT_EQ(line.find("    (file = "), prefix.size() + 1 + 250);

    line = Format("a\n\nb\n");
    // The empty middle line gets no indent. The length compared is the prefix, three characters
    // for a and two newlines, the indent, and one for b.
    EXPECT_EQ(line.substr(0, prefix.size() + 3 + indent.size() + 1), prefix + "a\n\n" + indent + "b");

    line = Format("\t\tlead\n");
    EXPECT_EQ(line.substr(prefix.size(), 12), "        lead");
}

TEST_F(LineFormat, MessageWithoutNewlineHasNoSuffixAndNextLineStartsFresh) {
    FreezeClock(1000, 0);
    const std::string piece = Format("partial");
    EXPECT_EQ(piece.find("(file ="), std::string::npos);
    EXPECT_EQ(piece.back(), 'l');
    // Format only builds text, so the test records the unfinished line itself. The next line must
    // then begin with a newline to get off it.
    LogState().mPreviousMessageHadNewline = false;
    EXPECT_EQ(Format("next\n").front(), '\n');
}

TEST_F(LineFormat, ThreadTimeAndPriorityFields) {
    FreezeClock(1000, 0);
    gDebugLogSettings.mThreadPriority = 1;
    gDebugLogSettings.mThreadTime = 1;
    const std::string line = Format("x\n");
    EXPECT_NE(line.find("Main  TP=0 [0x"), std::string::npos) << line;
    const std::size_t times = line.find(" (UT=");
    ASSERT_NE(times, std::string::npos);
    // With thread times on, their field takes column 250, where the file suffix starts in the
    // other tests.
    EXPECT_EQ(times, 250u);
    EXPECT_NE(line.find(" KT=", times), std::string::npos);
}

TEST_F(LineFormat, OverlongMessageIsCutButKeepsItsSuffix) {
    FreezeClock(1000, 0);
    std::string message(5000, 'm');
    message += "\n";
    const std::string line = Format(message.c_str());
    // The line fills the buffer up to its terminator: the message is shortened, not the suffix.
    // The 35 characters compared next are the suffix's four blanks, its 30-character bracket and
    // the newline.
    EXPECT_EQ(line.size(), kDebugLineSize - 1);
    EXPECT_EQ(line.substr(line.size() - 35), "    (file = 'main.cpp' line = 812)\n");
}

TEST_F(LineFormat, BackslashPathsKeepOnlyTheFileName) {
    FreezeClock(1000, 0);
    const std::string line = Format("x\n", eDebugLevel_Info, eDebugCategory_Main, "C:\\src\\host\\main", 7);
    EXPECT_NE(line.find("(file = 'main' line = 7)\n"), std::string::npos);
}

}  // namespace
