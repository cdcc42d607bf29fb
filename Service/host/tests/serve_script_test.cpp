// scripts/run's last step, scripts/serve, on a build of this tree: a fresh
// demo root gets its default configuration, the service starts in the
// foreground (saying each state change, on a pipe too) with no error in its
// log, and Ctrl-C (SIGINT) stops it cleanly; on a terminal it says
// the port its AFP server listens on, where nmap finds the demo server; a
// guest lists and opens the demo volume, and a folder made in it by a
// shell reaches the volume as a change; a guest copies a file into the demo
// volume, reads it back and deletes it; a service started under umask
// 000 still makes its own files private.
#include "ServiceProcessFixture.h"

#include "Service/afp/tests/AFPWire.h"

#include "tests/support/DSIClient.h"
#include "tests/support/FreePort.h"
#include "tests/support/Privileges.h"

#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <fstream>

namespace {

class ServeScriptTest : public ServiceProcessFixture {
protected:
    void SetUp() override {
        ServiceProcessFixture::SetUp();
        setenv("QVNT_DEMO_ROOT", mRoot->Path().c_str(), 1);
        // Tests side by side, and a demo server, would meet on 8081.
        mHTTPPort = FreeTCPPort();
        setenv("QVNT_DEMO_HTTP_PORT", std::to_string(mHTTPPort).c_str(), 1);
        // As root the demo would listen for LPR on 515, where a test beside
        // this one may be listening already.
        setenv("QVNT_DEMO_LPR_PORT", std::to_string(FreeTCPPort()).c_str(), 1);
    }
    void TearDown() override {
        unsetenv("QVNT_DEMO_LPR_PORT");
        unsetenv("QVNT_DEMO_HTTP_PORT");
        unsetenv("QVNT_DEMO_ROOT");
        ServiceProcessFixture::TearDown();
    }

    // Starts scripts/serve with a terminal (script gives it one, as
    // scripts/run has) on a demo root whose AFP port is a free one (other
    // tests may hold 548), and returns the port the service says its AFP
    // server listens on (0 when it said something else).
    int StartServeOnATerminal() {
        setenv("QVNT_DEMO_PORT", std::to_string(FreeTCPPort()).c_str(), 1);
        mProgram = StartProgram({"script", "-qec", "/bin/bash " + std::string(QVNT_SOURCE_DIR) + "/scripts/serve " +
                                                       std::string(QVNT_BUILD_DIR),
                                 "/dev/null"});
        unsetenv("QVNT_DEMO_PORT");
        EXPECT_GT(mProgram.mPid, 0);
        // The running report ends "Ctrl-C stops it." whatever it says of
        // the AFP server.
        std::string line;
        std::string printed;
        while (printed.find("Ctrl-C stops it") == std::string::npos && ReadProgramLine(mProgram, &line)) {
            printed += line + "\n";
        }
        const std::string running = "is running: AFP file server on port ";
        const std::size_t at = printed.find(running);
        EXPECT_NE(at, std::string::npos) << printed;
        return at == std::string::npos ? 0 : std::atoi(printed.c_str() + at + running.size());
    }

    void StopService() {
        const DWORD pid = Status().mPid;
        ASSERT_NE(pid, 0u);
        ASSERT_EQ(kill(static_cast<pid_t>(pid), SIGINT), 0);
        EXPECT_EQ(WaitForExit(), 0);
        EXPECT_EQ(Status().mStatus.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    }

    int mHTTPPort = 0;
};

std::uint16_t U16(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::uint16_t>(b.at(at) << 8 | b.at(at + 1));
}
std::uint32_t U32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::uint32_t>(U16(b, at)) << 16 | U16(b, at + 2);
}

TEST_F(ServeScriptTest, AFreshDemoRootRunsUntilCtrlC) {
    // Its output piped, as `scripts/run 2>&1 | tee run.log` has it.
    mProgram = StartProgram({"/bin/bash", std::string(QVNT_SOURCE_DIR) + "/scripts/serve", QVNT_BUILD_DIR},
                            ProgramOptions().Errors(eErrorOutput_IntoOutput));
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
    std::string rest;
    EXPECT_EQ(WaitForExit(&rest), 0);
    printed += rest;
    EXPECT_EQ(Status().mStatus.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    // The four states, though no terminal is there.
    EXPECT_NE(FindInOrder(printed, {"Quorvant service 'Quorvant' is starting.\n",
                                    "Quorvant service 'Quorvant' is running: AFP file server on port ",
                                    "Quorvant service 'Quorvant' is stopping.\n",
                                    "Quorvant service 'Quorvant' has stopped.\n"})
                  .back(),
              std::string::npos)
        << printed;
    // A start with nothing wrong logs no error.
    const std::string log = ServiceLogText();
    EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
    EXPECT_EQ(log.find("ASSERT"), std::string::npos) << log;
    const std::vector<std::string> events = EventTexts();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), "Quorvant Service stopped.");

    std::string text;
    ASSERT_TRUE(StoreText(kServiceKey + "\\Parameters4\\Volumes", "Shared", &text));
    // Guests admitted, no limit on the sessions.
    EXPECT_EQ(text, "MaxUses=-1|Properties=32768|Path=" + mRoot->Path() + "/Shared||");
    DWORD options = 0;
    ASSERT_TRUE(StoreDword(kServiceKey + "\\Parameters4\\Refreshable", "ServerOptions", &options));
    EXPECT_EQ(options & 1, 1u);  // guests may connect
    // The volumes are loaded (the demo volume's folder exists, so nothing
    // is reported about it); print support runs with the demo's queue.
    EXPECT_EQ(ServiceLogText().find("Volumes: not present"), std::string::npos);
    EXPECT_EQ(ServiceLogText().find("Volume 'Shared' could not be initialized"), std::string::npos);
    EXPECT_EQ(ServiceLogText().find("The print server: not present"), std::string::npos);
    EXPECT_EQ(ServiceLogText().find("The print queues: not present"), std::string::npos);
    ASSERT_TRUE(StoreText(kServiceKey + "\\Parameters4\\PrintQueues", "Demo", &text));
    EXPECT_EQ(text.rfind("Output=Send to Specified Directory|Config=<path>" + mRoot->Path() + "/Printed</path>", 0), 0u)
        << text;
}

TEST_F(ServeScriptTest, TheTerminalSaysTheAFPPortWhereNmapFindsTheServer) {
    if (!HaveProgram("script") || !HaveProgram("nmap")) {
        GTEST_SKIP() << "script (util-linux) and nmap are needed (scripts/setup installs them)";
    }
    const int afpPort = StartServeOnATerminal();
    ASSERT_GT(afpPort, 0);
    const std::string port = std::to_string(afpPort);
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

namespace {

TEST_F(ServeScriptTest, AGuestOpensTheDemoVolumeAndSeesAShellsChange) {
    QVNT_SKIP_UNLESS_ROOT("for the service to act as the guest account");
    if (!HaveProgram("script")) {
        GTEST_SKIP() << "script (util-linux) is needed (scripts/setup installs it)";
    }
    // The folder the shell will work in is there before the service is,
    // so its making is no change the volume could hear late.
    const std::string root = mRoot->Path() + "/Shared";
    std::filesystem::create_directories(root + "/Inbox");
    const int port = StartServeOnATerminal();
    ASSERT_GT(port, 0);
    dsi::Client client;
    ASSERT_TRUE(client.Connect("127.0.0.1", static_cast<std::uint16_t>(port)));
    ASSERT_TRUE(client.OpenSession().has_value());
    std::optional<dsi::Packet> reply = client.Command(dsi::LoginRequest("AFP3.2", "No User Authent", "", {}));
    ASSERT_TRUE(reply.has_value());
    ASSERT_EQ(reply->mErrorCode, 0) << "guest login";

    // The demo volume is listed (it comes on line on a thread of its own).
    const std::vector<std::uint8_t> shared = {0x00, 6, 'S', 'h', 'a', 'r', 'e', 'd'};
    auto listed = [&] {
        std::optional<dsi::Packet> parms = client.Command(dsi::AFPCommand(16, {0}));
        return parms.has_value() && parms->mErrorCode == 0 && parms->mPayload.size() == 5 + shared.size() &&
               parms->mPayload[4] == 1 && std::equal(shared.begin(), shared.end(), parms->mPayload.begin() + 5);
    };
    ASSERT_TRUE(WaitUntil(listed, WaitSources{})) << "FPGetSrvrParms lists Shared";

    // FPOpenVol by its UTF-8 name: the ID and the modification date.
    std::vector<std::uint8_t> open = {24, 0, 0x00, 0x28, 6, 'S', 'h', 'a', 'r', 'e', 'd'};
    reply = client.Command(open);
    ASSERT_TRUE(reply.has_value());
    ASSERT_EQ(reply->mErrorCode, 0) << "FPOpenVol Shared";
    ASSERT_EQ(reply->mPayload.size(), 8u);
    const std::uint16_t volumeID = U16(reply->mPayload, 6);
    EXPECT_NE(volumeID, 0);
    auto modDate = [&] {
        std::optional<dsi::Packet> parms = client.Command(
            {17, 0, static_cast<std::uint8_t>(volumeID >> 8), static_cast<std::uint8_t>(volumeID), 0x00, 0x08});
        EXPECT_TRUE(parms.has_value() && parms->mErrorCode == 0 && parms->mPayload.size() == 6);
        return parms.has_value() && parms->mPayload.size() == 6 ? static_cast<std::int32_t>(U32(parms->mPayload, 2))
                                                                : 0;
    };

    // The root's own date is set back to 2010; a folder a shell then makes
    // inside Inbox leaves the root's date alone, so the volume's date moves
    // only because the change reached the volume.
    const struct timeval old[2] = {{1262304000, 0}, {1262304000, 0}};  // 2010-01-01 UTC
    ASSERT_EQ(utimes(root.c_str(), old), 0);
    const std::int32_t oldDate = 1262304000 - 946684800;  // as an AFP date (UTC for AFP 3)
    ASSERT_EQ(modDate(), oldDate) << "nothing is pending before the shell's change";
    std::string output;
    ASSERT_EQ(RunProgram({"mkdir", root + "/Inbox/From the shell"}, &output), 0) << output;
    std::int32_t seen = 0;
    EXPECT_TRUE(WaitUntil([&] { return (seen = modDate()) > oldDate; }, WaitSources{}))
        << "the change reached the volume";
    // Within seconds the volume writes the date it noted to the root; the
    // root's date is then that one, never one the file system gave it.
    struct stat after {};
    ASSERT_EQ(stat(root.c_str(), &after), 0);
    if (after.st_mtime != 1262304000) {
        EXPECT_GE(after.st_mtime - 946684800, seen) << "the root's date moved only by the volume's own note";
    }

    client.Close();
    StopService();
}

}  // namespace

namespace {

// The README's demo as a new user tries it: connected as Guest, a file is
// copied into Shared, read back and deleted.
TEST_F(ServeScriptTest, AGuestCopiesAFileIntoTheDemoVolumeAndDeletesIt) {
    using namespace afptest;
    QVNT_SKIP_UNLESS_ROOT("for the service to act as the guest account");
    if (!HaveProgram("script")) {
        GTEST_SKIP() << "script (util-linux) is needed (scripts/setup installs it)";
    }
    // The guest account passes through the demo root's folder, as it
    // passes through a home folder a user's checkout lies in.
    std::filesystem::permissions(mRoot->Path(), std::filesystem::perms::owner_all |
                                                    std::filesystem::perms::group_exec |
                                                    std::filesystem::perms::others_exec);
    const int port = StartServeOnATerminal();
    ASSERT_GT(port, 0);
    dsi::Client client;
    ASSERT_TRUE(client.Connect("127.0.0.1", static_cast<std::uint16_t>(port)));
    ASSERT_TRUE(client.OpenSession().has_value());
    std::optional<Packet> reply = client.Command(dsi::LoginRequest("AFP3.2", "No User Authent", "", {}));
    ASSERT_TRUE(reply.has_value() && reply->mErrorCode == 0) << "guest login";
    auto code = [&](const Bytes& request) {
        std::optional<Packet> answer = client.Command(request);
        return answer.has_value() ? answer->mErrorCode : 1;
    };
    std::uint16_t volume = 0;
    ASSERT_TRUE(WaitUntil(
        [&] {
            reply = client.Command({kOpenVol, 0, 0x00, 0x20, 6, 'S', 'h', 'a', 'r', 'e', 'd'});
            if (reply.has_value() && reply->mErrorCode == 0 && reply->mPayload.size() == 4) {
                volume = afptest::U16(reply->mPayload, 2);
            }
            return volume != 0;
        },
        WaitSources{}))
        << "FPOpenVol Shared";
    auto named = [&](std::uint8_t command, std::uint8_t flag) {
        Bytes r{command, flag};
        PutU16(r, volume);
        PutU32(r, kRootID);
        Append(r, UTF8Path("From a guest.txt"));
        return r;
    };
    ASSERT_EQ(code(named(kCreateFile, 0)), kNoErr);
    Bytes open{kOpenFork, 0};
    PutU16(open, volume);
    PutU32(open, kRootID);
    PutU16(open, 0);
    PutU16(open, 0x0003);  // read and write
    Append(open, UTF8Path("From a guest.txt"));
    reply = client.Command(open);
    ASSERT_TRUE(reply.has_value() && reply->mErrorCode == 0 && reply->mPayload.size() >= 4) << "FPOpenFork";
    const std::uint16_t fork = afptest::U16(reply->mPayload, 2);
    const std::string text = "copied in by a guest";
    Bytes write{kWriteExt, 0};
    PutU16(write, fork);
    PutU64(write, 0);
    PutU64(write, text.size());
    reply = client.Write(write, Bytes(text.begin(), text.end()));
    ASSERT_TRUE(reply.has_value() && reply->mErrorCode == 0) << "FPWriteExt";
    Bytes read{kReadExt, 0};
    PutU16(read, fork);
    PutU64(read, 0);
    PutU64(read, 4096);
    reply = client.Command(read);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(std::string(reply->mPayload.begin(), reply->mPayload.end()), text);
    Bytes close{kCloseFork, 0};
    PutU16(close, fork);
    EXPECT_EQ(code(close), kNoErr);
    std::ifstream copied(mRoot->Path() + "/Shared/From a guest.txt");
    std::string onDisk;
    std::getline(copied, onDisk);
    EXPECT_EQ(onDisk, text);
    EXPECT_EQ(code(named(kDelete, 0)), kNoErr);
    EXPECT_FALSE(std::filesystem::exists(mRoot->Path() + "/Shared/From a guest.txt"));
    client.Close();
    StopService();
}

}  // namespace

namespace {

TEST_F(ServeScriptTest, NmapAsAGuestListsTheDemoVolumeAndItsFiles) {
    QVNT_SKIP_UNLESS_ROOT("for the service to act as the guest account");
    if (!HaveProgram("script") || !HaveProgram("nmap")) {
        GTEST_SKIP() << "script (util-linux) and nmap are needed (scripts/setup installs them)";
    }
    const std::string root = mRoot->Path() + "/Shared";
    std::filesystem::create_directories(root + "/Reports");
    std::ofstream(root + "/Welcome.txt") << "hello from the demo volume";
    // The guest account reads what the shell made.
    std::filesystem::permissions(mRoot->Path(), std::filesystem::perms::owner_all |
                                                    std::filesystem::perms::group_exec |
                                                    std::filesystem::perms::others_exec);
    const int port = StartServeOnATerminal();
    ASSERT_GT(port, 0);
    // The volume comes on line on a thread of its own: wait until a guest
    // sees it listed.
    dsi::Client client;
    ASSERT_TRUE(client.Connect("127.0.0.1", static_cast<std::uint16_t>(port)));
    ASSERT_TRUE(client.OpenSession().has_value());
    std::optional<dsi::Packet> reply = client.Command(dsi::LoginRequest("AFP3.2", "No User Authent", "", {}));
    ASSERT_TRUE(reply.has_value() && reply->mErrorCode == 0) << "guest login";
    ASSERT_TRUE(WaitUntil(
        [&] {
            std::optional<dsi::Packet> parms = client.Command(dsi::AFPCommand(16, {0}));
            return parms.has_value() && parms->mErrorCode == 0 && parms->mPayload.size() > 4 && parms->mPayload[4] == 1;
        },
        WaitSources{}))
        << "FPGetSrvrParms lists Shared";
    client.Close();

    std::string scan;
    EXPECT_EQ(RunProgram({"nmap", "-n", "-Pn", "-p", std::to_string(port), "--script", "+afp-ls,+afp-showmount",
                          "127.0.0.1"},
                         &scan),
              0);
    // afp-showmount: the volume and who may use it.
    EXPECT_NE(scan.find("afp-showmount"), std::string::npos) << scan;
    EXPECT_NE(scan.find("Shared"), std::string::npos) << scan;
    // afp-ls: the volume's files as a guest sees them.
    EXPECT_NE(scan.find("afp-ls"), std::string::npos) << scan;
    EXPECT_NE(scan.find("Welcome.txt"), std::string::npos) << scan;
    EXPECT_NE(scan.find("Reports"), std::string::npos) << scan;
    EXPECT_EQ(scan.find("ERROR"), std::string::npos) << scan;
    StopService();
}

}  // namespace

namespace {

// The start page of the demo server as a browser shows it: headless
// Chromium loads the URL scripts/serve prints, the page's title is in the
// document it built and the screenshot is a picture.
TEST_F(ServeScriptTest, ChromiumRendersTheStartPageAtTheURLServePrints) {
    if (!HaveProgram("chromium")) {
        GTEST_SKIP() << "chromium is needed (scripts/setup installs it)";
    }
    setenv("QVNT_DEMO_PORT", std::to_string(FreeTCPPort()).c_str(), 1);
    mProgram = StartProgram({"/bin/bash", std::string(QVNT_SOURCE_DIR) + "/scripts/serve", QVNT_BUILD_DIR});
    unsetenv("QVNT_DEMO_PORT");
    ASSERT_GT(mProgram.mPid, 0);
    std::string line;
    std::string printed;
    while (printed.find("serve: Ctrl-C stops the service") == std::string::npos && ReadProgramLine(mProgram, &line)) {
        printed += line + "\n";
    }
    const std::string url = "http://localhost:" + std::to_string(mHTTPPort) + "/";
    ASSERT_NE(printed.find("serve: HTTP discovery " + url + " (as configured)"), std::string::npos) << printed;
    ASSERT_TRUE(WaitForState(SERVICE_RUNNING));

    const std::vector<std::string> chromium = {"chromium", "--headless", "--no-sandbox", "--disable-gpu",
                                               "--user-data-dir=" + (*mRoot / "chromium")};
    std::vector<std::string> dump = chromium;
    dump.insert(dump.end(), {"--dump-dom", url});
    std::string dom;
    EXPECT_TRUE(WaitUntil(
        [&] {
            RunProgram(dump, &dom, ProgramOptions().Errors(eErrorOutput_Discard));
            return dom.find("<title>Quorvant File and Print Server</title>") != std::string::npos;
        },
        WaitSources{}))
        << dom;
    EXPECT_NE(dom.find("ServerList.xml"), std::string::npos) << dom;

    const std::string picture = *mRoot / "start-page.png";
    std::vector<std::string> shot = chromium;
    shot.insert(shot.end(), {"--screenshot=" + picture, "--window-size=1024,768", url});
    std::string output;
    EXPECT_EQ(RunProgram(shot, &output, ProgramOptions().Errors(eErrorOutput_Discard)), 0) << output;
    std::ifstream png(picture, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(png)), std::istreambuf_iterator<char>());
    EXPECT_GT(bytes.size(), 1000u);
    EXPECT_EQ(bytes.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));

    StopService();
}

}  // namespace

namespace {

// Started from a shell whose umask gives everyone everything, the service
// keeps its own files (registry store, event log, logs, the stream depot,
// status and sockets) from other users: none is writable by group or
// others, and the ones that hold data none may read.
TEST_F(ServeScriptTest, AServiceStartedUnderUmask000KeepsItsOwnFilesPrivate) {
    using namespace afptest;
    QVNT_SKIP_UNLESS_ROOT("for the service to act as the guest account");
    if (!HaveProgram("script")) {
        GTEST_SKIP() << "script (util-linux) is needed (scripts/setup installs it)";
    }
    std::filesystem::permissions(mRoot->Path(), std::filesystem::perms::owner_all |
                                                    std::filesystem::perms::group_exec |
                                                    std::filesystem::perms::others_exec);
    const mode_t previous = umask(0);
    const int port = StartServeOnATerminal();
    umask(previous);
    ASSERT_GT(port, 0);
    dsi::Client client;
    ASSERT_TRUE(client.Connect("127.0.0.1", static_cast<std::uint16_t>(port)));
    ASSERT_TRUE(client.OpenSession().has_value());
    std::optional<Packet> reply = client.Command(dsi::LoginRequest("AFP3.2", "No User Authent", "", {}));
    ASSERT_TRUE(reply.has_value() && reply->mErrorCode == 0) << "guest login";
    std::uint16_t volume = 0;
    ASSERT_TRUE(WaitUntil(
        [&] {
            reply = client.Command({kOpenVol, 0, 0x00, 0x20, 6, 'S', 'h', 'a', 'r', 'e', 'd'});
            if (reply.has_value() && reply->mErrorCode == 0 && reply->mPayload.size() == 4) {
                volume = afptest::U16(reply->mPayload, 2);
            }
            return volume != 0;
        },
        WaitSources{}))
        << "FPOpenVol Shared";
    // A file with a resource fork larger than an attribute holds, so that
    // the volume's stream depot is made.
    Bytes create{kCreateFile, 0};
    PutU16(create, volume);
    PutU32(create, kRootID);
    Append(create, UTF8Path("forked"));
    reply = client.Command(create);
    ASSERT_TRUE(reply.has_value() && reply->mErrorCode == 0) << "FPCreateFile";
    Bytes open{kOpenFork, 0x80};
    PutU16(open, volume);
    PutU32(open, kRootID);
    PutU16(open, 0);
    PutU16(open, 0x0003);
    Append(open, UTF8Path("forked"));
    reply = client.Command(open);
    ASSERT_TRUE(reply.has_value() && reply->mErrorCode == 0 && reply->mPayload.size() >= 4) << "FPOpenFork";
    const std::uint16_t fork = afptest::U16(reply->mPayload, 2);
    const Bytes data(64 * 1024, 0x5A);
    Bytes write{kWriteExt, 0};
    PutU16(write, fork);
    PutU64(write, 0);
    PutU64(write, data.size());
    reply = client.Write(write, data);
    ASSERT_TRUE(reply.has_value() && reply->mErrorCode == 0) << "FPWriteExt";
    Bytes close{kCloseFork, 0};
    PutU16(close, fork);
    reply = client.Command(close);
    client.Close();
    StopService();

    const std::string root = mRoot->Path();
    ASSERT_TRUE(std::filesystem::exists(root + "/Shared/.qvnt-streams")) << "the depot was made";
    // The files there hold data none but the service may read.
    const std::vector<std::string> privateTrees = {root + "/var/lib/quorvant", root + "/var/log/quorvant",
                                                   root + "/Shared/.qvnt-streams"};
    std::size_t checked = 0;
    for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::end(it); ++it) {
        const std::string path = it->path().string();
        // The volume's items are the users'; Printed is the script's.
        if (path == root + "/Shared/forked" || path == root + "/Printed") {
            it.disable_recursion_pending();
            continue;
        }
        if (path == root + "/Shared") {
            continue;  // the demo's folder, open to guests by design
        }
        struct stat st {};
        ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
        if (S_ISLNK(st.st_mode)) {
            continue;
        }
        ++checked;
        EXPECT_EQ(st.st_mode & 0022, 0u) << path << " is writable by others: " << std::oct << (st.st_mode & 07777);
        for (const std::string& tree : privateTrees) {
            if (S_ISREG(st.st_mode) && path.rfind(tree, 0) == 0) {
                EXPECT_EQ(st.st_mode & 0077, 0u) << path << " is readable by others: " << std::oct
                                                 << (st.st_mode & 07777);
            }
        }
    }
    EXPECT_GT(checked, 5u);
}

}  // namespace
