// The files of packaging/ as an installation uses them: the systemd unit is
// the one `quorvant -install` writes for a service in /usr/local/lib/quorvant,
// systemd reads it without a complaint, and the default settings import
// into a freshly installed service, which then starts with no error in its
// log, says each state change on a piped standard error and stops.
#include "ServiceProcessFixture.h"

#include "Service/host/service_install.h"
#include "platform/service_manager.h"

#include <fstream>
#include <sstream>

namespace {

const std::string kPackaging = std::string(QVNT_SOURCE_DIR) + "/packaging/";
const std::string kInstalledProgram = "/usr/local/lib/quorvant/quorvant";

// The unit file without the comment lines that open it.
std::string PackagedUnit() {
    std::string text = ReadFileText(kPackaging + "systemd/Quorvant.service");
    while (!text.empty() && text[0] == '#') {
        const std::size_t end = text.find('\n');
        text.erase(0, end == std::string::npos ? text.size() : end + 1);
    }
    return text;
}

// The lines of `text` that hold `piece`.
std::vector<std::string> LinesWith(const std::string& text, const std::string& piece) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.find(piece) != std::string::npos) {
            lines.push_back(line);
        }
    }
    return lines;
}

std::string Joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += line + "\n";
    }
    return text;
}

class PackagingTest : public ServiceProcessFixture {};

TEST_F(PackagingTest, ThePackagedUnitIsTheOneInstallWritesOnTheSystemRoot) {
    const std::string testRoot = mRoot->Path();
    setenv("QVNT_ROOT", "/", 1);
    const std::string written = BuildSystemdUnitText("Quorvant File and Print Server for Macintosh",
                                                     kServiceDescription, {kInstalledProgram});
    setenv("QVNT_ROOT", testRoot.c_str(), 1);
    EXPECT_EQ(PackagedUnit(), written);
    // What the service manager must do for it.
    for (const char* line : {"Type=notify\n", "Restart=on-failure\n", "PrivateTmp=true\n", "ProtectSystem=true\n",
                             "ReadWritePaths=\"-/var/lib/quorvant/\" \"-/var/log/quorvant/\" "
                             "\"-/var/spool/quorvant/\" \"-/run/quorvant/\"\n",
                             "ProtectHome=read-only\n", "NoNewPrivileges=yes\n",
                             "CapabilityBoundingSet=CAP_SETUID CAP_SETGID CAP_DAC_READ_SEARCH CAP_DAC_OVERRIDE "
                             "CAP_CHOWN CAP_FOWNER CAP_SYS_ADMIN CAP_NET_BIND_SERVICE CAP_SYS_NICE\n"}) {
        EXPECT_NE(written.find(line), std::string::npos) << line;
    }
}

TEST_F(PackagingTest, SystemdReadsThePackagedUnitWithoutAComplaint) {
    if (!HaveProgram("systemd-analyze")) {
        GTEST_SKIP() << "systemd-analyze (systemd) is needed";
    }
    // systemd checks that the program exists: the build's stands in for
    // the installed one.
    std::string unit = PackagedUnit();
    const std::string program = "\"" + kInstalledProgram + "\"";
    ASSERT_NE(unit.find(program), std::string::npos);
    unit.replace(unit.find(program), program.size(), "\"" + kServiceBinary + "\"");
    const std::string path = *mRoot / "Quorvant.service";
    std::ofstream(path) << unit;
    std::string output;
    EXPECT_EQ(RunProgram({"systemd-analyze", "verify", path}, &output,
                         ProgramOptions().Errors(eErrorOutput_IntoOutput)),
              0)
        << output;
    EXPECT_EQ(output, "");
}

TEST_F(PackagingTest, AServiceWithThePackagedSettingsStartsWithoutAnErrorAndSaysEachState) {
    std::string output;
    ASSERT_EQ(Run({"-install"}, &output), 0) << output;
    ASSERT_EQ(RunProgram({std::string(QVNT_BUILD_DIR) + "/platform/qvntreg", "import",
                          kPackaging + "quorvant-settings.reg"},
                         &output, ProgramOptions().Errors(eErrorOutput_IntoOutput)),
              0)
        << output;
    DWORD port = 0;
    ASSERT_TRUE(StoreDword(kServiceKey + "\\Parameters4\\Refreshable", "AFPTCPPort", &port));
    EXPECT_EQ(port, 548u);
    // Tests side by side, and a server of the host, would meet on 548,
    // 8081 and 515.
    PutDword(kServiceKey + "\\Parameters4\\Refreshable", "AFPTCPPort", FreeTCPPort());
    PutDword(kServiceKey + "\\Parameters4\\Refreshable\\HTTPDiscovery", "HTTPDiscoveryServerPort", FreeTCPPort());
    PutDword(kServiceKey + "\\Parameters4\\PrintRefreshable", "IPPrintLPRPort", FreeTCPPort());

    // Standard error is a pipe, as under tee, CI or a service manager.
    mProgram = StartProgram({kServiceBinary},
                            ProgramOptions().InputFile("/dev/null").Errors(eErrorOutput_IntoOutput));
    ASSERT_GT(mProgram.mPid, 0);
    std::string printed;
    std::string line;
    while (printed.find("' is running") == std::string::npos && ReadProgramLine(mProgram, &line)) {
        printed += line + "\n";
    }
    ASSERT_TRUE(WaitForState(SERVICE_RUNNING)) << printed;
    ASSERT_EQ(kill(mProgram.mPid, SIGTERM), 0);
    std::string rest;
    EXPECT_EQ(WaitForExit(&rest), 0);
    printed += rest;
    const std::vector<std::string> states = LinesWith(printed, "Quorvant service 'Quorvant' ");
    ASSERT_EQ(states.size(), 4u) << printed;
    EXPECT_EQ(states[0], "Quorvant service 'Quorvant' is starting.");
    EXPECT_EQ(states[1].rfind("Quorvant service 'Quorvant' is running: AFP file server on port ", 0), 0u)
        << states[1];
    EXPECT_EQ(states[1].find("Ctrl-C"), std::string::npos) << "no terminal to press it on";
    EXPECT_EQ(states[2], "Quorvant service 'Quorvant' is stopping.");
    EXPECT_EQ(states[3], "Quorvant service 'Quorvant' has stopped.");

    // Nothing was wrong, and the logs say nothing is.
    for (const std::string& log : {ServiceLogText(), ReadFileText(StartupLogPath())}) {
        EXPECT_EQ(Joined(LinesWith(log, "ERROR")), "");
        EXPECT_EQ(Joined(LinesWith(log, "ASSERT")), "");
    }
}

}  // namespace
