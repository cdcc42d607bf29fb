// Crash dumps: a process that crashes with the writer installed leaves one
// dump in the log folder, named after its program and the local time of
// the crash; without the writer it leaves none.
#include "platform/crash_dump.h"
#include "platform/win_errors.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TempRoot.h"

#include <gtest/gtest.h>

#include <regex>
#include <signal.h>

namespace {

// Runs the crashing child; the signal that ended it (0 when it exited).
int RunCrashChild(const char* mode) {
    // Its sanitizer must let the fault reach the process's own handler.
    std::string output;
    const int status = RunProgram({QVNT_CRASH_CHILD, mode}, &output,
                                  ProgramOptions()
                                      .Environment("ASAN_OPTIONS=handle_segv=0:allow_user_segv_handler=1")
                                      .Environment("UBSAN_OPTIONS=halt_on_error=0"));
    return status > 128 ? status - 128 : (status < 0 ? -1 : 0);
}

std::vector<std::string> Dumps() {
    std::vector<std::string> dumps;
    for (const std::string& name : ListFolder(QvntLogDir())) {
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".dmp") == 0) {
            dumps.push_back(name);
        }
    }
    return dumps;
}

TEST(CrashDump, ACrashLeavesADumpNamedByProgramAndTime) {
    TempRoot root;
    EXPECT_EQ(RunCrashChild("dump"), SIGSEGV);
    const std::vector<std::string> dumps = Dumps();
    ASSERT_EQ(dumps.size(), 1u);
    EXPECT_TRUE(std::regex_match(dumps[0], std::regex("crash_child[0-9]{14}\\.dmp"))) << dumps[0];
    DWORD mode = 0;
    ASSERT_EQ(GetFileMode(QvntLogDir() + dumps[0], &mode), ERROR_SUCCESS);
    EXPECT_EQ(mode & 0777, 0600u);
    const std::string text = ReadFileText(QvntLogDir() + dumps[0]);
    EXPECT_NE(text.find("signal: 11 (SIGSEGV)\n"), std::string::npos) << text;
    EXPECT_NE(text.find("address: 0x0000000000000000\n"), std::string::npos) << text;
    EXPECT_NE(text.find("registers:\n"), std::string::npos);
    EXPECT_NE(text.find("backtrace:\n"), std::string::npos);
}

TEST(CrashDump, WithoutTheWriterNoDumpIsLeft) {
    TempRoot root;
    EXPECT_EQ(RunCrashChild("plain"), SIGSEGV);
    EXPECT_TRUE(Dumps().empty());
}

TEST(CrashDump, TheNameCarriesTheLocalDateAndTime) {
    SYSTEMTIME t;
    t.wYear = 2027;
    t.wMonth = 3;
    t.wDay = 7;
    t.wHour = 14;
    t.wMinute = 5;
    t.wSecond = 9;
    EXPECT_EQ(CrashDumpFileName("quorvant", t), "quorvant20270307140509.dmp");
}

}  // namespace
