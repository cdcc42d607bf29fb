// The print services over real sockets: the listener's start, failed
// start, restart on a new port and stop; the bound on sessions and their
// end at service stop; and the PAP monitors over stand-in listening
// sockets (TCP in place of AppleTalk).
#include "Service/print/tests/LprFixture.h"

#include "Service/print/pap_monitor.h"
#include "Service/print/print_util.h"

namespace {

// A TCP socket listening on loopback, as a stand-in for a queue's
// AppleTalk listening socket; closed at the end.
class StandInSocket {
public:
    StandInSocket() {
        mSocket = OpenSocket(kAddressFamilyIPv4, kSocketTypeStream, kIpProtocolTcp);
        SOCKADDR_STORAGE address{};
        ParseSocketAddress("127.0.0.1", 0, &address);
        BindSocket(mSocket, address);
        ListenOnSocket(mSocket, 5);
        SOCKADDR_STORAGE bound{};
        GetSocketName(mSocket, &bound);
        mPort = GetSocketAddressPort(bound);
    }
    ~StandInSocket() { CloseSocket(mSocket); }
    SOCKET mSocket;
    WORD mPort = 0;
};

// The IPv4 wildcard address of a port, held by "another program".
class PortHolder {
public:
    explicit PortHolder(WORD port) {
        mFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;  // past the probe's connection in TIME_WAIT
        setsockopt(mFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        mBound = bind(mFd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(mFd, 1) == 0;
    }
    ~PortHolder() { close(mFd); }
    bool mBound = false;

private:
    int mFd = -1;
};

class PrintListenerTest : public LprFixture {
protected:
    static std::string StatusText() {
        WString text;
        vessik_session::GetPrintServerStatus(&text);
        return Utf16ToUtf8(text);
    }
    // A connection that says "receive a printer job" and then waits.
    bool Answers(WORD port) {
        RawLprClient client(port);
        return client.Connected() && client.ReceiveJob("Raw") == 0;
    }
};

TEST_F(PrintListenerTest, AHeldPortFailsTheStartAndALaterStartListens) {
    mQueues.Add("Raw");
    EXPECT_EQ(StatusText(), "Print Server services running normally.");
    vessik_session::StopPrintServices();
    ASSERT_TRUE(WaitForStatus(kPrintStatus_NotRunning));
    EXPECT_EQ(StatusText(), "Print Server services not running.");
    gIPv6Enabled = false;  // the listener takes the IPv4 wildcard address only
    {
        PortHolder holder(mPort);
        ASSERT_TRUE(holder.mBound);
        vessik_session::StartPrintServices();
        ASSERT_TRUE(WaitForStatus(kPrintStatus_Failed));
        EXPECT_EQ(StatusText(), "Another process is using the IP printing (LPR) port (" + std::to_string(mPort) +
                                    "); see the 'Log' window for details.  Correct the problem and restart printing "
                                    "services.");
        const std::string event = "Quorvant has detected another program using the IP printing (LPR) port (" +
                                  std::to_string(mPort) +
                                  ").  Quorvant will not be able to receive print jobs from Macintosh clients.";
        EXPECT_TRUE(WaitForMemoryState([&] {
            const auto events = EventTexts();
            return !events.empty() && events.back() == event;
        }));
        // A restart acts only while running.
        vessik_session::RestartPrintServices();
    }
    vessik_session::StartPrintServices();
    ASSERT_TRUE(WaitForStatus(kPrintStatus_Running));
    ASSERT_TRUE(WaitForListening(mPort));
    EXPECT_TRUE(Answers(mPort));
}

TEST_F(PrintListenerTest, ANewLPRPortRestartsTheListenerOnIt) {
    mQueues.Add("Raw");
    ASSERT_TRUE(Answers(mPort));
    const WORD newPort = FreeTCPPort();
    WritePrintSettingDWORD("IPPrintLPRPort", newPort);
    LoadPrintServerSettings(false);
    EXPECT_EQ(GetIPPrintLPRPort(), newPort);
    EXPECT_TRUE(WaitForMemoryState([&] { return Answers(newPort); }));
    EXPECT_FALSE(RawLprClient(mPort).Connected());
    EXPECT_EQ(vessik_session::GetPrintServerStatus(nullptr), kPrintStatus_Running);
}

TEST_F(PrintListenerTest, SessionsAreBoundedAndEndAtServiceStop) {
    mQueues.Add("Raw");
    ASSERT_TRUE(WaitForNoSessions());  // the fixture's probes have ended
    gPrintSettings.mMaxLPRSessions = 2;
    RawLprClient first(mPort), second(mPort);
    ASSERT_EQ(first.ReceiveJob("Raw"), 0);
    ASSERT_EQ(second.ReceiveJob("Raw"), 0);
    EXPECT_EQ(vessik_session::GetSessionCount(), 2u);
    RawLprClient third(mPort);
    ASSERT_TRUE(third.Connected());
    EXPECT_TRUE(third.WaitClosed());
    EXPECT_EQ(LinesWith("2 print sessions are running; closing the connection from 127.0.0.1").size(), 1u);

    // At stop the running sessions are shut down and waited for.
    vessik_session::ShutdownPrintSessions();
    EXPECT_EQ(vessik_session::GetSessionCount(), 0u);
    EXPECT_TRUE(first.WaitClosed());
    EXPECT_TRUE(second.WaitClosed());
    ASSERT_TRUE(vessik_session::InitializePrintSessions());  // for the fixture's own stop
}

TEST_F(PrintListenerTest, PapMonitorsTakeSixtyFourSocketsEach) {
    std::vector<std::unique_ptr<StandInSocket>> sockets;
    std::vector<LONG> refNums;
    for (int i = 0; i < 65; ++i) {
        sockets.push_back(std::make_unique<StandInSocket>());
        refNums.push_back(vessik_session::RegisterPapSocket(sockets.back()->mSocket, "Pap Queue"));
    }
    EXPECT_EQ(refNums[0], 0);
    EXPECT_EQ(refNums[63], 0);
    EXPECT_EQ(refNums[64], 1);
    EXPECT_EQ(GetPapMonitorCount(), 2u);

    // The second monitor watches its socket: a connection reaches a PAP session.
    RawLprClient client(sockets[64]->mPort);
    ASSERT_TRUE(client.Connected());
    EXPECT_TRUE(client.WaitClosed());
    EXPECT_EQ(LinesWith("PAP connection for queue 'Pap Queue' closed").size(), 1u);

    const std::size_t offset = LogSize();
    vessik_session::UnregisterPapSocket(sockets[64]->mSocket, -1);
    vessik_session::UnregisterPapSocket(sockets[64]->mSocket, 7);
    EXPECT_EQ(LinesWith("PapMonitor::RemoveSocket", offset),
              std::vector<std::string>{"PapMonitor::RemoveSocket - list has 2 sockets, but refNum is 7."});
    for (std::size_t i = 0; i < sockets.size(); ++i) {
        vessik_session::UnregisterPapSocket(sockets[i]->mSocket, refNums[i]);
    }
    // Once withdrawn, a socket is no longer watched.
    RawLprClient ignored(sockets[0]->mPort);
    ASSERT_TRUE(ignored.Connected());
    EXPECT_EQ(ignored.Read(1500), std::nullopt);
    EXPECT_EQ(LinesWith("PAP connection for queue 'Pap Queue' closed").size(), 1u);
}

TEST(UnescapeNameTest, PercentEscapes) {
    struct Case {
        std::string mIn;
        std::string mOut;
    };
    for (const Case& c : {Case{"My%20Queue", "My Queue"}, Case{"%G1", "1"}, Case{"a%4", "a%4"}, Case{"%", "%"},
                          Case{"%e2%82%ac", "\xE2\x82\xAC"}, Case{"%4G", "O"}, Case{std::string(300, 'q'), std::string(255, 'q')}}) {
        std::string name = c.mIn;
        vessik_session::UnescapeName(name);
        EXPECT_EQ(name, c.mOut) << c.mIn;
    }
}

}  // namespace
