// The server's life: a second start, the stop with connections still
// open, a settings refresh that moves it to another port, a port another
// program holds, the frame page made from its template, and the Bonjour
// updates it posts along the way.
#include "HTTPServerFixture.h"

#include "tests/support/EventReads.h"

#include <algorithm>

namespace {

class ServerLifecycleTest : public HTTPServerFixture {};

// Listening sockets on both loopback addresses of a port, as another
// program would hold it.
struct PortHolder {
    explicit PortHolder(int port) {
        const int v4 = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(v4, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(v4, 1) == 0) {
            mFds.push_back(v4);
        }
        const int v6 = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(v6, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        sockaddr_in6 b{};
        b.sin6_family = AF_INET6;
        b.sin6_port = htons(static_cast<std::uint16_t>(port));
        b.sin6_addr = in6addr_loopback;
        if (bind(v6, reinterpret_cast<sockaddr*>(&b), sizeof b) == 0 && listen(v6, 1) == 0) {
            mFds.push_back(v6);
        }
    }
    ~PortHolder() {
        for (int fd : mFds) {
            close(fd);
        }
    }
    std::vector<int> mFds;
};

TEST_F(ServerLifecycleTest, AStartStopAndRestartServeAndPostTheirBonjourUpdates) {
    StartServer();
    CEmbeddedHTTPServer* server = GetEmbeddedHTTPServer();
    EXPECT_TRUE(server->Start()) << "a second start answers true";
    EXPECT_EQ(server->GetServerPort(), static_cast<DWORD>(mPort));
    // The server's own thread binds its addresses after the start.
    EXPECT_TRUE(WaitUntil([&] { return !server->GetListenAddresses().empty(); }, WaitSources{}));
    EXPECT_EQ(Get("/").mStatusLine, "HTTP/1.1 200 OK");

    // Connections still open at the stop are ended, and the stop waits
    // for them.
    const int silent = ConnectTo("127.0.0.1", mPort);
    ASSERT_GE(silent, 0);
    ASSERT_TRUE(WaitUntil([&] { return server->GetSessionCount() == 1; }, WaitSources{}));
    EXPECT_TRUE(server->Stop());
    EXPECT_EQ(server->GetSessionCount(), 0u);
    EXPECT_FALSE(server->IsStarted());
    EXPECT_TRUE(server->GetListenAddresses().empty());
    EXPECT_FALSE(CanConnect("127.0.0.1", mPort));
    char byte;
    EXPECT_LE(recv(silent, &byte, 1, 0), 0) << "the server closed the silent connection";
    close(silent);

    ASSERT_TRUE(server->Start());
    ASSERT_TRUE(WaitForListener(mPort));
    EXPECT_EQ(Get("/").mStatusLine, "HTTP/1.1 200 OK");
    server->Stop();
    EXPECT_EQ(mDiscovery.States(), (std::vector<DWORD>{eBonjourUpdate_StartHTTPServer, eBonjourUpdate_StopHTTPServer,
                                                       eBonjourUpdate_StartHTTPServer, eBonjourUpdate_StopHTTPServer}));
}

TEST_F(ServerLifecycleTest, ARefreshWithANewPortMovesTheServer) {
    StartServer();
    CEmbeddedHTTPServer* server = GetEmbeddedHTTPServer();
    const int newPort = FreeTCPPort();
    PutDword(kHTTPKey, "HTTPDiscoveryServerPort", static_cast<DWORD>(newPort));
    // Outside the running state only the document root is read again.
    server->RefreshSettings();
    EXPECT_EQ(server->GetServerPort(), static_cast<DWORD>(mPort));
    EXPECT_EQ(mPrintServer.mRestarts.load(), 0);

    mService->SetStartupState(eStartupState_Running);
    server->RefreshSettingsAsync();  // no thread pool here: at once
    EXPECT_EQ(server->GetServerPort(), static_cast<DWORD>(newPort));
    ASSERT_TRUE(WaitForListener(newPort));
    EXPECT_FALSE(CanConnect("127.0.0.1", mPort));
    mPort = newPort;
    EXPECT_EQ(Get("/").mStatusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(mPrintServer.mRestarts.load(), 1);
    // Both discovery options on: the Bonjour HTTP service is enabled;
    // both off, disabled.
    PutDword(kHTTPKey, "HTTPDiscoveryFileOption", 0);
    PutDword(kHTTPKey, "HTTPDiscoveryPrintOption", 0);
    server->RefreshSettings();
    // The new server thread posts its start while the refresh goes on.
    std::vector<DWORD> states = mDiscovery.States();
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back(), eBonjourUpdate_BonjourHTTPDisable);
    std::sort(states.begin(), states.end());
    EXPECT_EQ(states, (std::vector<DWORD>{eBonjourUpdate_StartHTTPServer, eBonjourUpdate_StartHTTPServer,
                                          eBonjourUpdate_StopHTTPServer, eBonjourUpdate_BonjourHTTPEnable,
                                          eBonjourUpdate_BonjourHTTPDisable}));
}

TEST_F(ServerLifecycleTest, APortAnotherProgramHoldsGivesTheEventAndTheServerWaitsForItsStop) {
    PortHolder holder(mPort);
    ASSERT_FALSE(holder.mFds.empty());
    CEmbeddedHTTPServer* server = GetEmbeddedHTTPServer();
    ASSERT_TRUE(server->Start());
    const std::string event = "Quorvant has detected another program using the configured HTTP port (" +
                              std::to_string(mPort) +
                              ").  Quorvant cannot provide HTTP discovery services unless it is reconfigured or the "
                              "other process is stopped.";
    EXPECT_TRUE(WaitUntil(
        [&] {
            const std::vector<std::string> texts = ReadEventTexts();
            return std::find(texts.begin(), texts.end(), event) != texts.end();
        },
        WaitSources{{*mRoot / "var/lib/quorvant"}, {}}));
    EXPECT_TRUE(server->IsStarted());
    EXPECT_TRUE(server->Stop());
    EXPECT_TRUE(mDiscovery.States().empty()) << "nothing is advertised that does not listen";
}

TEST_F(ServerLifecycleTest, TheFramePageIsMadeFromItsTemplateOnceAndKeptAfterwards) {
    const std::string page = mDocumentRoot + "/frame_contents.html";
    ASSERT_FALSE(std::filesystem::exists(page));
    StartServer();
    EXPECT_EQ(ReadWholeFile(page), ReadWholeFile(mDocumentRoot + "/frame_contents.html.template"));
    EXPECT_TRUE(LogContains("successfully copied"));
    GetEmbeddedHTTPServer()->Stop();
    WriteFile(page, "the administrator's words");
    ASSERT_TRUE(GetEmbeddedHTTPServer()->Start());
    // The server's thread listens after Start returns.
    ASSERT_TRUE(WaitForListener(mPort));
    EXPECT_EQ(ReadWholeFile(page), "the administrator's words");
    EXPECT_TRUE(LogContains("frame_contents.html' already exists - good to go."));
    EXPECT_EQ(Get("/frame_contents.html").mBody, "the administrator's words");
}

TEST_F(ServerLifecycleTest, AMissingDocumentRootLeavesEveryFileMissing) {
    std::filesystem::remove_all(mDocumentRoot);
    StartServer();
    EXPECT_TRUE(LogContains("CEmbeddedHTTPServer::Start - Failed to open document root directory (" + mDocumentRoot));
    EXPECT_EQ(Get("/").mStatusLine, "HTTP/1.1 404 Resource Not Found");
    EXPECT_EQ(Get("/ServerList.xml").mStatusLine, "HTTP/1.1 200 OK");
}

}  // namespace
