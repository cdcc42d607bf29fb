// What the NT layer writes to the debug log: slow calls with the caller's
// position (and the item's path when asked), and nothing when timing is
// off.
#include "Common/debug_log.h"
#include "Common/debug_settings.h"
#include "Common/tests/LogFixture.h"
#include "Service/catalog/NTNativeAPI.h"
#include "platform/last_error.h"

#include <filesystem>

namespace {

// Makes file calls through the NT layer in a scratch folder and searches the debug log text for
// what they left there. Each test gets a directory handle opened by the fixture, which the timing
// test uses as the parent for its relative names. The timing switches live in the global
// gDebugLogSettings, so the order in which a test changes them decides which calls get reported.
class NTNativeLog : public LogFixture {
protected:
    void SetUp() override {
        LogFixture::SetUp();
        StartLog();
        SetDebugThreshold(eDebugCategory_NTNative, eDebugLevel_Debug);
        mVolume = *mRoot / "vol";
        std::filesystem::create_directories(mVolume);
        // With no parent handle the full path is passed, and the directory must already exist
        // because this opens rather than creates.
        mFolder = NTOpenFileRelative(nullptr, Utf8ToUtf16(mVolume), FILE_LIST_DIRECTORY, 7, false, false, false, false,
                                     false, __FILE__, __LINE__);
        ASSERT_NE(mFolder, INVALID_HANDLE_VALUE);
    }
    void TearDown() override {
        // GoogleTest runs TearDown even after a fatal failure in SetUp, so mFolder may still be
        // INVALID_HANDLE_VALUE here.
        NTCloseHandle(&mFolder, __FILE__, __LINE__);
        LogFixture::TearDown();
    }

    std::string mVolume;
    HANDLE mFolder = INVALID_HANDLE_VALUE;
};

TEST_F(NTNativeLog, SlowCallsAreReportedWithTheCallersPosition) {
    gDebugLogSettings.mNTNativeTiming = 0;
    HANDLE file = NTCreateFileRelative(mFolder, u"quiet", GENERIC_WRITE, 7, CREATE_NEW, false, false, false, false,
                                       false, false, __FILE__, __LINE__);
    NTCloseHandle(&file, __FILE__, __LINE__);
    EXPECT_EQ(LogText().find(" took "), std::string::npos);

    gDebugLogSettings.mNTNativeTiming = 1;  // every call is slow now
    // Keeping the number in a variable makes the line passed in and the line searched for
    // identical, though the call spans two lines.
    const int line = __LINE__ + 1;
    file = NTCreateFileRelative(mFolder, u"timed", GENERIC_WRITE, 7, CREATE_NEW, false, false, false, false, false,
                                false, __FILE__, line);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    std::string text = LogText();
    EXPECT_NE(text.find("DoNtCreateFile took "), std::string::npos) << text;
    // Only the tail of __FILE__ is matched, since its directory part depends on the build.
    EXPECT_NE(text.find("nt_log_test.cpp', line = " + std::to_string(line) + ")"), std::string::npos);

    // A failed create reports its invalid handle.
    HANDLE missing = NTOpenFileRelative(mFolder, u"absent", GENERIC_READ, 7, false, false, false, false, false,
                                        __FILE__, __LINE__);
    EXPECT_EQ(missing, INVALID_HANDLE_VALUE);
    text = LogText();
    EXPECT_NE(text.find("is invalid, result = 0xC0000034"), std::string::npos) << text;

    // With NTNativeTimingOutputPath the item's path is looked up and shown.
    gDebugLogSettings.mNTNativeTimingOutputPath = 1;
    EXPECT_NE(NTGetFileID(file, __FILE__, __LINE__), 0u);
    text = LogText();
    EXPECT_NE(text.find("DoNtQueryInformationFile took "), std::string::npos);
    // The match stops before the lookup time, which varies from run to run.
    EXPECT_NE(text.find("path = '" + mVolume + "/timed' (get path time = "), std::string::npos) << text;
    gDebugLogSettings.mNTNativeTiming = 5000000;
    gDebugLogSettings.mNTNativeTimingOutputPath = 0;
    NTCloseHandle(&file, __FILE__, __LINE__);
}

TEST_F(NTNativeLog, ClosingNothingIsAWarningWithThePosition) {
    SetDebugThreshold(eDebugCategory_CloseHandle, eDebugLevel_Warn);
    HANDLE none = INVALID_HANDLE_VALUE;
    const int line = __LINE__ + 1;
    // The invented file name shows that the logged position comes from the arguments.
    NTCloseHandle(&none, "caller.cpp", line);
    EXPECT_NE(LogText().find("passed in a NULL or INVALID_HANDLE_VALUE, non-fatal, fix the code... handle = 0xFFFFFFFF, "
                             "(file = 'caller.cpp',  line = " +
                             std::to_string(line) + ")"),
              std::string::npos);
}

}  // namespace
