// scripts/run's last step, scripts/serve, on a build of this tree: a fresh
// demo root gets its default configuration, the service starts in the
// foreground and Ctrl-C (SIGINT) stops it cleanly; on a terminal it says
// the port its AFP server listens on, where nmap finds the demo server.
#include "ServiceProcessFixture.h"

namespace {

class ServeScriptTest : public ServiceProcessFixture {
protected:
    void SetUp() override {
        ServiceProcessFixture::SetUp();
        setenv("QVNT_DEMO_ROOT", mRoot->Path().c_str(), 1);
    }
    void TearDown() override {
        unsetenv("QVNT_DEMO_ROOT");
        ServiceProcessFixture::TearDown();
    }
};

TEST_F(ServeScriptTest, AFreshDemoRootRunsUntilCtrlC) {
    mProgram = StartProgram({"/bin/bash", std::string(QVNT_SOURCE_DIR) + "/scripts/serve", QVNT_BUILD_DIR});
    ASSERT_GT(mProgram.mPid, 0);
    std::string line;
    std::string printed;
    while (printed.find("serve: Ctrl-C stops the service") == std::string::npos && ReadProgramLine(mProgram, &line)) {
        printed += line + "\n";
    }
    const std::string port = getuid() == 0 ? "548" : "";
    EXPECT_NE(printed.find("serve: AFP port " + port), std::string::npos) << printed;
    // The script hands its process to the service: the pid is the service's.
    ASSERT_TRUE(WaitForState(SERVICE_RUNNING));
    EXPECT_EQ(Status().mPid, static_cast<DWORD>(mProgram.mPid));

    ASSERT_EQ(kill(mProgram.mPid, SIGINT), 0);
    EXPECT_EQ(WaitForExit(), 0);
    EXPECT_EQ(Status().mStatus.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    const std::vector<std::string> events = EventTexts();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), "Quorvant Service stopped.");

    std::string text;
    ASSERT_TRUE(StoreText(kServiceKey + "\\Parameters4\\Volumes", "Shared", &text));
    EXPECT_EQ(text, "Path=" + mRoot->Path() + "/Shared|Properties=32768||");  // guests admitted
    DWORD options = 0;
    ASSERT_TRUE(StoreDword(kServiceKey + "\\Parameters4\\Refreshable", "ServerOptions", &options));
    EXPECT_EQ(options & 1, 1u);  // guests may connect
    // The volumes are loaded (the demo volume's folder exists, so nothing
    // is reported about it); printing is not there yet, and the log says so.
    EXPECT_EQ(ServiceLogText().find("Volumes: not present"), std::string::npos);
    EXPECT_EQ(ServiceLogText().find("Volume 'Shared' could not be initialized"), std::string::npos);
    EXPECT_NE(ServiceLogText().find("The print server: not present in this process yet, not started."),
              std::string::npos);
}

TEST_F(ServeScriptTest, TheTerminalSaysTheAFPPortWhereNmapFindsTheServer) {
    if (!HaveProgram("script") || !HaveProgram("nmap")) {
        GTEST_SKIP() << "script (util-linux) and nmap are needed (scripts/setup installs them)";
    }
    // script gives the service a terminal, as scripts/run has one.
    mProgram = StartProgram({"script", "-qec", "/bin/bash " + std::string(QVNT_SOURCE_DIR) + "/scripts/serve " +
                                                   std::string(QVNT_BUILD_DIR),
                             "/dev/null"});
    ASSERT_GT(mProgram.mPid, 0);
    const std::string running = "is running: AFP file server on port ";
    std::string line;
    std::string printed;
    while (printed.find(running) == std::string::npos && ReadProgramLine(mProgram, &line)) {
        printed += line + "\n";
    }
    const std::size_t at = printed.find(running);
    ASSERT_NE(at, std::string::npos) << printed;
    const std::string port = std::to_string(std::atoi(printed.c_str() + at + running.size()));
    std::string scan;
    EXPECT_EQ(RunProgram({"nmap", "-n", "-Pn", "-p", port, "--script", "+afp-serverinfo", "127.0.0.1"}, &scan), 0);
    EXPECT_NE(scan.find(port + "/tcp open"), std::string::npos) << scan;
    EXPECT_NE(scan.find("Server Name: "), std::string::npos) << scan;
    EXPECT_NE(scan.find("AFP Versions: AFP3.2, AFP3.1, AFP2.2"), std::string::npos) << scan;

    const DWORD pid = Status().mPid;
    ASSERT_NE(pid, 0u);
    ASSERT_EQ(kill(static_cast<pid_t>(pid), SIGINT), 0);
    EXPECT_EQ(WaitForExit(), 0);
    EXPECT_EQ(Status().mStatus.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
}

}  // namespace
