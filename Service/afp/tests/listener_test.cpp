// The AFP listener: IPv4 and IPv6 sockets, the file server's start and stop
// with the state the administrator sees, the port rules of the start-up
// probe on low and high ports (inside a network namespace of the test's
// own, where the low ports are free), and the service stop that forces
// closed a session whose client does not leave.
#include "Service/afp/tests/AFPServerFixture.h"
#include "tests/support/EventReads.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/Privileges.h"

#include <gtest/gtest.h>

namespace {

using dsi::Packet;

// Drives a real server through the fixture and checks it from two sides: clients connecting over
// TCP, and the server's own state, log and event texts. Settings go into the global
// gServerSettings and the fixture's mFacts before the server starts, since each case tests what
// the start or stop makes of them. Cases that need the usual start call StartServer; two
// initialize the AFP server directly, because they examine a server that is not listening, and
// then set mStarted themselves. Stops finish partly on other threads, so some results are polled
// up to a deadline.
class ListenerTest : public AFPServerFixture {};

// A plain TCP listener on an address and port of the test's own.
int ListenOnPort(const char* address, std::uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    inet_pton(AF_INET, address, &in.sin_addr);
    // A failed socket() also ends here, as bind refuses descriptor -1. On success the caller owns
    // the descriptor and must close it to free the port.
    if (bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0 || listen(fd, 8) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST_F(ListenerTest, ListensOnIPv4AndIPv6) {
    StartServer();
    bool v4 = false;
    bool v6 = false;
    for (const SOCKADDR_STORAGE& address : afp_file_server::GetListeningAddresses()) {
        v4 = v4 || address.ss_family == kAddressFamilyIPv4;
        v6 = v6 || address.ss_family == kAddressFamilyIPv6;
        // Both families must share one port, because a client is given mPort whichever address it
        // uses.
        EXPECT_EQ(GetSocketAddressPort(address), mPort);
    }
    EXPECT_TRUE(v4);
    EXPECT_TRUE(v6);
    for (const char* address : {"127.0.0.1", "::1"}) {
        std::unique_ptr<dsi::Client> client = Connect(address);
        std::optional<Packet> reply = client->OpenSession();
        ASSERT_TRUE(reply.has_value()) << address;
        // Only the arrival of a reply is checked, not its result code.
        EXPECT_TRUE(client->Command(dsi::AFPCommand(15, {0})).has_value()) << address;
    }
}

TEST_F(ListenerTest, TheFileServerStopsAndStartsAgainWithItsState) {
    // With this off, initialization succeeds but leaves the file server stopped, which is the
    // state the first checks expect.
    mFacts.mStartAtStartup = false;
    gServerSettings.mClientDisconnectTime = k100nsPerSecond;
    ASSERT_TRUE(afp_session::InitializeAFPServer());
    mStarted = true;
    // Read by hand because StartServer is not used here; the connection attempts below need the
    // port.
    mPort = static_cast<std::uint16_t>(GetAFPTCPPort());
    WString text;
    EXPECT_EQ(afp_session::GetFileServerState(&text), kFileServer_NotRunning);
    EXPECT_EQ(Utf16ToUtf8(text), "File Server services are not running.");
    dsi::Client refused;
    EXPECT_FALSE(refused.Connect("127.0.0.1", mPort));

    afp_session::StartFileServer(false);
    EXPECT_EQ(afp_session::GetFileServerState(&text), kFileServer_Running);
    EXPECT_EQ(Utf16ToUtf8(text), "File Server services running normally.");
    std::unique_ptr<dsi::Client> client = OpenSession();

    // A forced stop ends the sessions and stops the listening.
    afp_session::StopFileServer(true);
    // Either sign will do: the connection closes within the deadline, or the server has sent the
    // client a request of its own.
    EXPECT_TRUE(client->WaitForClose(kTestDeadline) || client->ServerRequests().size() > 0);
    // The state is polled before the next connection attempt, so that attempt cannot meet a
    // listener still being taken down.
    EXPECT_TRUE(WaitForMemoryState([] { return afp_session::GetFileServerState(nullptr) == kFileServer_NotRunning; }));
    EXPECT_FALSE(refused.Connect("127.0.0.1", mPort));
    EXPECT_TRUE(LogHas("Stopping the server, disconnecting all sessions, (forced disconnect)"));
}

TEST_F(ListenerTest, ATakenLowPortMovesOnAndATakenHighPortStays) {
    QVNT_SKIP_UNLESS_ROOT("to listen on low ports in a network namespace");
    std::string why;
    bool ran = false;
    RunInFreshNetworkNamespace({"link set lo up"},
                               [&] {
                                   ran = true;
                                   // 548 is taken: the server takes 549 and says so.
                                   const int taken = ListenOnPort("127.0.0.1", 548);
                                   // A failed ASSERT leaves only this lambda; the checks after the
                                   // namespace call still run.
                                   ASSERT_GE(taken, 0);
                                   gServerSettings.mAFPTCPPort = 548;
                                   StartServer();
                                   EXPECT_EQ(GetAFPTCPPort(), 549u);
                                   EXPECT_EQ(mPort, 549);
                                   std::unique_ptr<dsi::Client> client = OpenSession();
                                   EXPECT_TRUE(client->Command(dsi::AFPCommand(15, {0})).has_value());
                                   // The client leaves first, so the stop need not wait out its
                                   // session.
                                   client.reset();
                                   StopServer();
                                   bool warned = false;
                                   for (const std::string& text : ReadEventTexts()) {
                                       warned = warned || text.find("has chosen 549 instead") != std::string::npos;
                                   }
                                   EXPECT_TRUE(warned);
                                   close(taken);

                                   // 20548 is taken: above the search limit the port stays
                                   // and nothing of the server listens.
                                   const int high = ListenOnPort("0.0.0.0", 20548);
                                   // The wildcard address occupies the port for all of IPv4, and
                                   // IPv6 is switched off below; otherwise the server could still
                                   // listen on the other family and the address list would not be
                                   // empty.
                                   ASSERT_GE(high, 0);
                                   gServerSettings.mAFPTCPPort = 20548;
                                   gIPv6Enabled = false;
                                   mFacts.mStopping = false;
                                   // Initialization reports success even though the port is taken;
                                   // the failure shows only in the file server's state.
                                   ASSERT_TRUE(afp_session::InitializeAFPServer());
                                   mStarted = true;
                                   EXPECT_EQ(GetAFPTCPPort(), 20548u);
                                   WString text;
                                   EXPECT_EQ(afp_session::GetFileServerState(&text), kFileServer_Error);
                                   EXPECT_NE(Utf16ToUtf8(text).find("An error occurred while setting up the network"),
                                             std::string::npos);
                                   EXPECT_TRUE(afp_file_server::GetListeningAddresses().empty());
                                   StopServer();
                                   close(high);
                                   // One failed start, said once: the server does not retry
                                   // on its own.
                                   int errors = 0;
                                   // Counted after the stop, so a retry at any time while the
                                   // server was up would raise the number above one.
                                   for (const std::string& event : ReadEventTexts()) {
                                       errors += event.find("while setting up the network socket") !=
                                                         std::string::npos
                                                     ? 1
                                                     : 0;
                                   }
                                   EXPECT_EQ(errors, 1);
                               },
                               &why);
    // Comes before the check of ran, so a machine that cannot make a namespace skips the test
    // instead of failing it.
    QVNT_SKIP_WITHOUT_NAMESPACE(why);
    EXPECT_TRUE(ran);
}

TEST_F(ListenerTest, AtServiceStopAClientThatDoesNotLeaveIsClosedByForce) {
    // The two limits are far apart on purpose: 600 seconds for an ordinary disconnect, 1 second at
    // shutdown. The 60-second bound below lies between them, so a stop that used the ordinary
    // limit would fail the test.
    gServerSettings.mClientDisconnectTime = 600 * k100nsPerSecond;
    gServerSettings.mClientDisconnectAtShutdownTime = k100nsPerSecond;
    StartServer();
    std::unique_ptr<dsi::Client> client = OpenSession();
    const auto start = std::chrono::steady_clock::now();
    StopServer();
    // Checked without polling: the session must be gone from the list by the time StopServer
    // returns.
    EXPECT_EQ(afp_session::GetSessionListLength(), 0u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    EXPECT_TRUE(client->WaitForClose(kTestDeadline));
    EXPECT_TRUE(LogHas("afp_session::shutdown() timed out waiting to shutdown clients"));
}

}  // namespace
