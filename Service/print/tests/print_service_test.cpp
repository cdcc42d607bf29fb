// The print settings as the real service loads and logs them at its
// start, from registry fixtures imported with qvntreg as an administrator
// would.
#include "Service/host/tests/ServiceProcessFixture.h"

#include <cstdio>

namespace {

const std::string kRegTool = QVNT_REG_TOOL;
const std::string kParameters = "HKEY_LOCAL_MACHINE\\" + kServiceKey + "\\Parameters4";

class PrintServiceTest : public ServiceProcessFixture {
protected:
    // Imports .reg text the way an administrator would.
    void Import(const std::string& text) {
        const std::string file = *mRoot / "print.reg";
        WriteFileText(file, "Windows Registry Editor Version 5.00\n\n" + text);
        std::string output;
        ASSERT_EQ(RunProgram({kRegTool, "import", file}, &output), 0) << output;
    }

    // Starts the service, waits until it runs, stops it, and answers the
    // log of that run (from its configuration report on).
    std::string RunOnce() {
        Start();
        EXPECT_GT(mProgram.mPid, 0);
        EXPECT_TRUE(WaitForState(SERVICE_RUNNING));
        EXPECT_EQ(kill(mProgram.mPid, SIGTERM), 0);
        EXPECT_EQ(WaitForExit(), 0);
        const std::string log = ServiceLogText();
        const std::size_t from = log.rfind("Quorvant configuration:");
        return from == std::string::npos ? std::string() : log.substr(from);
    }
};

std::string Dword(DWORD value) {
    char text[16];
    std::snprintf(text, sizeof text, "dword:%08x", static_cast<unsigned>(value));
    return text;
}

}  // namespace

TEST_F(PrintServiceTest, TheStartLogsThePrintSettingsFromTheRegistry) {
    InstallWithStepLog();
    Import("[" + kParameters + "\\DebugLogging]\n\"PrintUtil\"=\"INFO\"\n\"PrintLogFormat\"=\"INFO\"\n\n[" +
           kParameters + "\\Refreshable]\n\"SupportSLP\"=dword:00000000\n\n[" + kParameters +
           "\\PrintRefreshable]\n\"ServerPrintJobTimeout\"=dword:00000000\n\"IPPrintLogFormat\"=\"job_user\"\n");
    const struct {
        DWORD mPort;
        const char* mLine;
    } cases[] = {
        {0, "User Configuration: invalid LPR port in registry key (0, 0x00000000); will use default port."},
        {70000, "User Configuration: invalid LPR port in registry key (70000, 0x00011170); will use default port."},
        {9100, "User Configuration: Print Server will use LPR port 9100."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mPort);
        Import("[" + kParameters + "\\PrintRefreshable]\n\"IPPrintLPRPort\"=" + Dword(c.mPort) + "\n");
        const std::string log = RunOnce();
        EXPECT_NE(log.find(c.mLine), std::string::npos) << log;
        EXPECT_NE(FindInOrder(log, {"Print Server settings:",
                                    "User Configuration: Print Server will not support SLP (i.e., will not register "
                                    "server name on TCP/IP using SLP).",
                                    "User Configuration: Print Server will support Bonjour",
                                    "User Configuration: Print Server will timeout print jobs after 0 ms.",
                                    "     Configuration: QVNT use Macintosh code page 10000 for parsing postscript "
                                    "files.",
                                    "     Configuration: Server supports Print Accounting",
                                    "Server will use the default Print Accounting log format."})
                      .back(),
                  std::string::npos)
            << log;
        EXPECT_EQ(log.find("ASSERT_LOG"), std::string::npos) << log;
    }
    // The file server's SLP setting became the print server's, in the
    // registry; the code page was stored with its default.
    DWORD value = 99;
    ASSERT_TRUE(StoreDword(kServiceKey + "\\Parameters4\\PrintRefreshable", "PrintServerSupportSLP", &value));
    EXPECT_EQ(value, 0u);
    ASSERT_TRUE(StoreDword(kServiceKey + "\\Parameters4\\PrintRefreshable", "PostscriptCodePage", &value));
    EXPECT_EQ(value, 10000u);
}
