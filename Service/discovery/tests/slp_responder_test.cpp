// The SLP responder on its real socket, port 427, in a network namespace of
// its own whose veth0 holds the server's addresses; the test's SLP client
// sits in a second namespace on the other end of the veth pair. The
// settings are the real registry-backed ones; the file and print servers'
// states and the host's addresses are the test's.
//
// "No reply" is shown without waiting for a time: the request is followed
// by a probe that is answered, and the first reply that comes back must be
// the probe's (the responder handles datagrams in order).
#include "Service/discovery/slp_host.h"
#include "Service/discovery/slp_responder.h"
#include "Service/foundation/services/server_settings_setters.h"
#include "Service/print/print_settings.h"
#include "Service/host/tests/HostFixture.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/RunProgram.h"
#include "tests/support/SLPClient.h"
#include "platform/socket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <mutex>

namespace {

const std::string kServerA = "10.57.0.1";
const std::string kServerB = "10.57.0.2";
const std::string kPeer = "10.57.0.9";
constexpr DWORD kServerAValue = 0x0A390001;
constexpr DWORD kServerBValue = 0x0A390002;
constexpr std::chrono::milliseconds kReplyDeadline = std::chrono::seconds(20);

class TestSLPHost : public SLPHostFacts {
public:
    std::string GetServerName() override {
        std::lock_guard<std::mutex> lock(mMutex);
        return mServerName;
    }
    std::vector<DWORD> GetServiceIPAddresses() override {
        std::lock_guard<std::mutex> lock(mMutex);
        return mService;
    }
    std::vector<DWORD> GetHostIPAddresses() override {
        std::lock_guard<std::mutex> lock(mMutex);
        std::vector<DWORD> host = mService;
        host.push_back(0x7F000001);
        return host;
    }
    void Set(std::string name, std::vector<DWORD> service) {
        std::lock_guard<std::mutex> lock(mMutex);
        mServerName = std::move(name);
        mService = std::move(service);
    }

private:
    std::mutex mMutex;
    std::string mServerName = "Mac Server";
    std::vector<DWORD> mService = {kServerAValue, kServerBValue};
};

class TestFileServer : public AFPServerServices {
public:
    DWORD GetFileServerState(WString*) override { return mState.load(); }
    std::atomic<DWORD> mState{kFileServerState_Running};
};

class TestPrintServer : public PrintServices {
public:
    DWORD GetPrintServerState(WString*) override { return mState.load(); }
    std::atomic<DWORD> mState{kPrintServerState_NotRunning};
};

// The lines of the SLP category written after `offset` at INFO or above.
int CountSLPLinesAboveDebug(const std::string& text) {
    int count = 0;
    for (const char* level : {"INFO  SLP", "WARN  SLP", "ERROR SLP"}) {
        for (std::size_t at = text.find(level); at != std::string::npos; at = text.find(level, at + 1)) {
            ++count;
        }
    }
    return count;
}

class SLPResponderTest : public SettingsFixture {
protected:
    void SetUp() override {
        SettingsFixture::SetUp();
        ResetPrintSettingsToDefaults();
        SetDebugThreshold(eDebugCategory_SLP, eDebugLevel_Debug);
        mHostInstalled.emplace(mHost);
        mFileServerInstalled.emplace(mFileServer);
        mPrintServerInstalled.emplace(mPrintServer);
    }

    void TearDown() override {
        slp_shutdown();
        if (HasFailure()) {
            // The responder's side of a failure: the end of its log.
            const std::string log = LogText();
            constexpr std::size_t kTail = 32 * 1024;
            std::fprintf(stderr, "---- the end of the log ----\n%s\n---- (end) ----\n",
                         log.c_str() + (log.size() > kTail ? log.size() - kTail : 0));
        }
        mPrintServerInstalled.reset();
        mFileServerInstalled.reset();
        mHostInstalled.reset();
        ResetPrintSettingsToDefaults();
        SettingsFixture::TearDown();
    }

    // The server's namespace (veth0 with `serverAddresses`) and the peer's
    // (veth1 with 10.57.0.9, where mPeer is opened); `body` runs in the
    // server's. mSkip says why when namespaces cannot be made here.
    void InNamespaces(const std::vector<std::string>& serverAddresses, const std::function<void()>& body) {
        std::vector<std::string> setup = {"link set lo up", "link add veth0 type veth peer name veth1"};
        for (const std::string& address : serverAddresses) {
            setup.push_back("addr add " + address + "/24 dev veth0");
        }
        setup.push_back("link set veth0 up");
        std::string why;
        bool entered = false;
        RunInFreshNetworkNamespace(
            setup,
            [&] {
                entered = true;
                HeldNetworkNamespace peer = HeldNetworkNamespace::Fresh(&why);
                ASSERT_TRUE(peer.Valid()) << why;
                ASSERT_TRUE(RunIpLines({"link set veth1 netns " + peer.Path()}, &why)) << why;
                bool opened = false;
                ASSERT_TRUE(peer.Run(
                    [&] {
                        opened = RunIpLines({"link set lo up", "addr add " + kPeer + "/24 dev veth1",
                                             "link set veth1 up"},
                                            &why) &&
                                 mPeer.Open(kPeer, &why);
                    },
                    &why))
                    << why;
                ASSERT_TRUE(opened) << why;
                body();
                slp_shutdown();
            },
            &why);
        if (!entered) {
            mSkip = why;
        }
    }

    void StartResponder() {
        ASSERT_TRUE(slp_init());
        // The first datagrams may leave before the link is up: ask until an
        // answer comes.
        slp::ServiceRequest request = Request("afp");
        std::optional<slp::ServiceReply> reply;
        const auto deadline = std::chrono::steady_clock::now() + kTestDeadline;
        while (!reply && std::chrono::steady_clock::now() < deadline) {
            request.mXID = ++mXID;
            reply = mPeer.Ask(request, mTarget, std::chrono::seconds(1));
        }
        ASSERT_TRUE(reply.has_value()) << "the responder never answered";
    }

    slp::ServiceRequest Request(const std::string& type, const std::string& scopes = "DEFAULT",
                                const std::string& previous = "") {
        slp::ServiceRequest request;
        request.mServiceType = type;
        request.mScopes = scopes;
        request.mPreviousResponders = previous;
        return request;
    }

    // The reply to `request`, checked against it (XID, language, no error).
    std::optional<slp::ServiceReply> Ask(slp::ServiceRequest request) {
        request.mXID = ++mXID;
        std::optional<slp::ServiceReply> reply = mPeer.Ask(request, mTarget, kReplyDeadline);
        if (reply) {
            EXPECT_EQ(reply->mXID, request.mXID);
            EXPECT_EQ(reply->mLanguage, request.mLanguage);
            EXPECT_EQ(reply->mError, 0);
        }
        return reply;
    }

    // The URLs of the reply to `request` (none when no reply came).
    std::vector<std::string> URLs(const slp::ServiceRequest& request) {
        std::vector<std::string> urls;
        if (std::optional<slp::ServiceReply> reply = Ask(request)) {
            for (const slp::URLEntry& entry : reply->mURLs) {
                EXPECT_EQ(entry.mLifetime, 3600);
                EXPECT_EQ(entry.mAuthBlocks, 0);
                urls.push_back(entry.mURL);
            }
        }
        return urls;
    }

    // True when `datagram` got no reply: the probe's reply comes first.
    bool NoReplyTo(const std::vector<std::uint8_t>& datagram, const std::string& probeType = "afp") {
        EXPECT_TRUE(mPeer.Send(datagram, mTarget));
        slp::ServiceRequest probe = Request(probeType);
        probe.mXID = ++mXID;
        std::optional<slp::ServiceReply> reply = mPeer.Ask(probe, mTarget, kReplyDeadline);
        return reply && reply->mXID == probe.mXID;
    }
    bool NoReply(slp::ServiceRequest request, const std::string& probeType = "afp") {
        request.mXID = ++mXID;
        return NoReplyTo(slp::Encode(request), probeType);
    }

    TestSLPHost mHost;
    TestFileServer mFileServer;
    TestPrintServer mPrintServer;
    std::optional<StInstalled<SLPHostFacts>> mHostInstalled;
    std::optional<StInstalled<AFPServerServices>> mFileServerInstalled;
    std::optional<StInstalled<PrintServices>> mPrintServerInstalled;
    slp::Client mPeer;
    std::uint16_t mXID = 100;
    std::string mTarget = kServerA;  // where requests go
    std::string mSkip;
};

const std::vector<std::string> kBothURLs = {"afp://10.57.0.1/?NAME=Mac%20Server", "afp://10.57.0.2/?NAME=Mac%20Server"};

TEST_F(SLPResponderTest, AnswersAFPRequestsAsTheSettingsSayFromAnotherNamespace) {
    InNamespaces({kServerA, kServerB}, [&] {
        StartResponder();
        // Two addresses: one reply with both URLs, lifetime 3600, the
        // request's XID and language tag, no flags.
        slp::ServiceRequest german = Request("afp");
        german.mLanguage = "de";
        std::optional<slp::ServiceReply> reply = Ask(german);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->mFlags, 0);
        EXPECT_EQ(reply->mNextExtension, 0u);
        ASSERT_EQ(reply->mURLs.size(), 2u);
        EXPECT_EQ(reply->mURLs[0].mURL, kBothURLs[0]);
        EXPECT_EQ(reply->mURLs[1].mURL, kBothURLs[1]);
        EXPECT_EQ(reply->mURLs[0].mLifetime, 3600);

        // Another AFP port is in the URLs; a host override gives one URL.
        gServerSettings.mAFPTCPPort = 549;
        EXPECT_EQ(URLs(Request("afp")), (std::vector<std::string>{"afp://10.57.0.1:549/?NAME=Mac%20Server",
                                                                    "afp://10.57.0.2:549/?NAME=Mac%20Server"}));
        ASSERT_TRUE(SetSLPHost("files.example.com"));
        EXPECT_EQ(URLs(Request("afp")), (std::vector<std::string>{"afp://files.example.com:549/?NAME=Mac%20Server"}));
        ASSERT_TRUE(SetSLPHost(""));
        gServerSettings.mAFPTCPPort = 548;

        // The type must be exactly "afp"; the scope a whole item of the
        // list; this server must not be a previous responder.
        EXPECT_TRUE(NoReply(Request("service:afp")));
        EXPECT_TRUE(NoReply(Request("AFP")));
        EXPECT_TRUE(NoReply(Request("afp", "NOTDEFAULT")));
        EXPECT_TRUE(NoReply(Request("afp", "default")));
        EXPECT_TRUE(NoReply(Request("afp", "DEFAULT", kServerB)));
        EXPECT_TRUE(NoReply(Request("afp", "DEFAULT", "10.57.0.7,10.57.0.1")));
        EXPECT_TRUE(NoReply(Request("afp", "DEFAULT", "10.57.0.7, 10.57.0.1")));
        EXPECT_EQ(URLs(Request("afp", "DEFAULT", "10.57.0.7, 10.57.0.8")), kBothURLs);
        EXPECT_EQ(URLs(Request("afp", "Sales, DEFAULT")), kBothURLs);

        // A configured scope replaces DEFAULT. From here on the print type,
        // with its server running, is the probe.
        mPrintServer.mState = kPrintServerState_Running;
        ASSERT_TRUE(SetSLPScope("Sales"));
        EXPECT_TRUE(NoReply(Request("afp"), "tnwpp"));
        EXPECT_EQ(URLs(Request("afp", "Sales")), kBothURLs);
        ASSERT_TRUE(SetSLPScope(""));

        // The file server stopped, then SLP turned off: no reply.
        mFileServer.mState = kFileServerState_NotRunning;
        EXPECT_TRUE(NoReply(Request("afp"), "tnwpp"));
        mFileServer.mState = kFileServerState_Running;
        ASSERT_TRUE(SetSupportSLP(false));
        SetPrintServerSupportSLP(true);
        EXPECT_TRUE(NoReply(Request("afp"), "tnwpp"));
        EXPECT_TRUE(LogContains("dropping slp inquiry because user configuration has SLP turned off"));
        ASSERT_TRUE(SetSupportSLP(true));
        EXPECT_EQ(URLs(Request("afp")), kBothURLs);
    });
    QVNT_SKIP_WITHOUT_NAMESPACE(mSkip);
}

TEST_F(SLPResponderTest, AnswersThePrintTypeOnlyWhileThePrintServerRuns) {
    InNamespaces({kServerA, kServerB}, [&] {
        StartResponder();
        EXPECT_TRUE(NoReply(Request("tnwpp")));
        mPrintServer.mState = kPrintServerState_Running;
        EXPECT_EQ(URLs(Request("tnwpp")), (std::vector<std::string>{"tnwpp://10.57.0.1/?NAME=Mac%20Server",
                                                                     "tnwpp://10.57.0.2/?NAME=Mac%20Server"}));
        // The HTTP discovery port, unless it is 8081 or 0.
        ASSERT_TRUE(mService->SetHTTPDiscoveryServerPort(8082));
        EXPECT_EQ(URLs(Request("tnwpp")), (std::vector<std::string>{"tnwpp://10.57.0.1:8082/?NAME=Mac%20Server",
                                                                     "tnwpp://10.57.0.2:8082/?NAME=Mac%20Server"}));
        ASSERT_TRUE(mService->SetHTTPDiscoveryServerPort(0));
        EXPECT_EQ(URLs(Request("tnwpp")).at(0), "tnwpp://10.57.0.1/?NAME=Mac%20Server");
        ASSERT_TRUE(mService->SetHTTPDiscoveryServerPort(8081));

        // The print server's own host, scope and switch.
        SetSLPHost_Print("print.example.com");
        ASSERT_TRUE(SetSLPHost("files.example.com"));
        EXPECT_EQ(URLs(Request("tnwpp")), (std::vector<std::string>{"tnwpp://print.example.com/?NAME=Mac%20Server"}));
        SetSLPScope_Print("Printing");
        EXPECT_TRUE(NoReply(Request("tnwpp")));
        EXPECT_EQ(URLs(Request("tnwpp", "Printing")).size(), 1u);
        EXPECT_EQ(URLs(Request("afp")), (std::vector<std::string>{"afp://files.example.com/?NAME=Mac%20Server"}));
        SetPrintServerSupportSLP(false);
        EXPECT_TRUE(NoReply(Request("tnwpp", "Printing")));
        SetPrintServerSupportSLP(true);
        mPrintServer.mState = kPrintServerState_NotRunning;
        EXPECT_TRUE(NoReply(Request("tnwpp", "Printing")));

        // PrintServiceTag replaces "tnwpp" as type and scheme, from the
        // next start on.
        mPrintServer.mState = kPrintServerState_Running;
        PutText(kRefreshableKey, "PrintServiceTag", REG_SZ, "qvntprint");
        EXPECT_EQ(URLs(Request("tnwpp", "Printing")).size(), 1u);
        slp_shutdown();
        StartResponder();
        EXPECT_TRUE(LogContains("User configuration: Print Server SLP Service Tag overriden to: qvntprint"));
        EXPECT_EQ(URLs(Request("qvntprint", "Printing")),
                  (std::vector<std::string>{"qvntprint://print.example.com/?NAME=Mac%20Server"}));
        EXPECT_TRUE(NoReply(Request("tnwpp", "Printing")));
    });
    QVNT_SKIP_WITHOUT_NAMESPACE(mSkip);
}

TEST_F(SLPResponderTest, AnswersTheMulticastGroupAndIgnoresItsOwnAddressesAndOtherMessagesQuietly) {
    InNamespaces({kServerA, kServerB}, [&] {
        StartResponder();
        // Multicast from the peer: answered by unicast from a server address.
        slp::ServiceRequest request = Request("afp");
        request.mMulticast = true;
        request.mXID = ++mXID;
        ASSERT_TRUE(mPeer.Send(slp::Encode(request), slp::kMulticastGroup));
        std::string from;
        std::optional<std::vector<std::uint8_t>> datagram = mPeer.Receive(kReplyDeadline, &from);
        ASSERT_TRUE(datagram.has_value());
        std::optional<slp::ServiceReply> reply = slp::DecodeServiceReply(*datagram);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->mXID, request.mXID);
        EXPECT_EQ(reply->mURLs.size(), 2u);
        EXPECT_TRUE(from == kServerA || from == kServerB) << from;

        const std::size_t before = LogText().size();
        // From the server's own addresses, unicast and multicast: ignored.
        slp::Client own;
        std::string why;
        ASSERT_TRUE(own.Open(kServerB, &why)) << why;
        request.mXID = ++mXID;
        ASSERT_TRUE(own.Send(slp::Encode(request), kServerA));
        ASSERT_TRUE(own.Send(slp::Encode(request), slp::kMulticastGroup));
        // A version 1 request and a Service Type Request: ignored.
        const std::vector<std::uint8_t> version1 = {1, 1, 0, 26, 0x20, 0, 'e', 'n', 0, 3, 0, 9,
                                                    0, 0, 0, 3, 'a', 'f', 'p', 0, 7, 'D', 'E', 'F', 'A', 'U'};
        EXPECT_TRUE(NoReplyTo(version1));
        const std::vector<std::uint8_t> typeRequest = {2, 9, 0, 0, 27, 0, 0, 0, 0, 0, 0, 9, 0, 2, 'e', 'n',
                                                       0, 0, 0xFF, 0xFF, 0, 7, 'D', 'E', 'F', 'A', 'U', 'L', 'T'};
        EXPECT_TRUE(NoReplyTo(typeRequest));
        EXPECT_FALSE(own.Receive(std::chrono::milliseconds(0)).has_value());
        const std::string since = LogText().substr(before);
        EXPECT_EQ(CountSLPLinesAboveDebug(since), 0) << since;
        // Each was seen, and decoded at DEBUG.
        EXPECT_NE(since.find("received UDP packet from (10.57.0.2), length = "), std::string::npos) << since;
        EXPECT_NE(since.find("SLP packet doesn't match version (got 1)"), std::string::npos);
        EXPECT_NE(since.find("SLP Service Type Request:"), std::string::npos);
    });
    QVNT_SKIP_WITHOUT_NAMESPACE(mSkip);
}

TEST_F(SLPResponderTest, ATooLongReplyOverflowsAndLyingDatagramsAreDroppedWithTheirLines) {
    // Twelve addresses and a long name: not every URL fits one datagram.
    std::vector<std::string> addresses;
    std::vector<DWORD> values;
    for (int i = 21; i <= 32; ++i) {
        addresses.push_back("10.57.0." + std::to_string(i));
        values.push_back(0x0A390000 + static_cast<DWORD>(i));
    }
    mHost.Set("Mac Server " + std::string(200, 'n'), values);
    mTarget = addresses[0];
    InNamespaces(addresses, [&] {
        StartResponder();
        std::optional<slp::ServiceReply> reply = Ask(Request("afp"));
        ASSERT_TRUE(reply.has_value());
        EXPECT_TRUE(reply->Overflow());
        EXPECT_GE(reply->mURLs.size(), 5u);
        EXPECT_LT(reply->mURLs.size(), 12u);
        EXPECT_LE(reply->mLength, 1500u);
        EXPECT_EQ(reply->mURLs[0].mURL, "afp://10.57.0.21/?NAME=Mac%20Server%20" + std::string(200, 'n'));

        // A URL longer than an entry holds: left out, said, and with no
        // other URL no reply (the print type, whose URL fits, probes).
        mPrintServer.mState = kPrintServerState_Running;
        SetSLPHost_Print("print.example.com");
        ASSERT_TRUE(SetSLPHost(std::string(250, 'h')));
        mHost.Set(std::string(800, 'm'), values);
        EXPECT_TRUE(NoReply(Request("afp"), "tnwpp"));
        EXPECT_TRUE(LogContains("SLP URL of 1063 bytes is longer than an URL entry holds (1018), left out"));
        ASSERT_TRUE(SetSLPHost(""));
        mHost.Set("Mac Server", values);

        // Datagrams whose lengths lie: each dropped with its line.
        const std::vector<std::uint8_t> good = slp::Encode(Request("afp"));
        auto withLength = [&](std::size_t length) {
            std::vector<std::uint8_t> d = good;
            d[2] = static_cast<std::uint8_t>(length >> 16);
            d[3] = static_cast<std::uint8_t>(length >> 8);
            d[4] = static_cast<std::uint8_t>(length);
            return d;
        };
        auto withByte = [&](std::size_t at, std::uint8_t value) {
            std::vector<std::uint8_t> d = good;
            d[at] = value;
            return d;
        };
        // Offsets in `good`: language length 12-13, previous responders'
        // length 16-17, service type's 18-19 ("afp"), scope's 23-24.
        std::vector<std::uint8_t> oversized = withLength(1600);
        oversized.resize(1600, 'x');
        struct Case {
            const char* what;
            std::vector<std::uint8_t> datagram;
            const char* line;
        };
        const std::vector<Case> cases = {
            {"shorter than a header", std::vector<std::uint8_t>(good.begin(), good.begin() + 10), "(bad length)"},
            {"length below a header", withLength(13), "(bad length)"},
            {"length past the data", withLength(good.size() + 1), "(bad length)"},
            {"longer than a datagram", oversized, "(bad length)"},
            {"language past the end", withByte(13, 200), "(bad language length)"},
            {"previous responders past the end", withByte(17, 200), "(bad previous responder list)"},
            {"service type past the end", withByte(19, 200), "(bad service list)"},
            {"scope past the end", withByte(24, 200), "(bad scope list)"},
        };
        for (const Case& c : cases) {
            const int before = CountLogLines(c.line);
            EXPECT_TRUE(NoReplyTo(c.datagram)) << c.what;
            EXPECT_EQ(CountLogLines(c.line), before + 1) << c.what;
        }
    });
    QVNT_SKIP_WITHOUT_NAMESPACE(mSkip);
}

TEST_F(SLPResponderTest, StopsPromptlyWhileWaitingAndAFailedStartLeavesItStopped) {
    InNamespaces({kServerA, kServerB}, [&] {
        StartResponder();
        // The thread waits for a datagram: the stop wakes it and closes the
        // socket, so that port 427 can be bound again at once.
        slp_shutdown();
        EXPECT_FALSE(LogContains("did not end within"));
        const SOCKET taken = OpenSocket(kAddressFamilyIPv4, kSocketTypeDatagram, kIpProtocolUdp);
        SOCKADDR_STORAGE any;
        ASSERT_TRUE(ParseSocketAddress("0.0.0.0", 427, &any));
        ASSERT_EQ(BindSocket(taken, any), 0);

        // Port 427 taken, then an address the host lacks: no start.
        EXPECT_FALSE(slp_init());
        EXPECT_TRUE(LogContains("failed to bind SLP socket (10048)"));
        ASSERT_EQ(CloseSocket(taken), 0);
        mHost.Set("Mac Server", {kServerAValue, 0x0A39004D});
        EXPECT_FALSE(slp_init());
        EXPECT_TRUE(LogContains("failed to set multicast for 10.57.0.77 on SLP socket"));
        mHost.Set("Mac Server", {kServerAValue, kServerBValue});
        StartResponder();
        EXPECT_TRUE(slp_init());  // running already
        slp_shutdown();
        slp_shutdown();
    });
    QVNT_SKIP_WITHOUT_NAMESPACE(mSkip);
}

TEST_F(SLPResponderTest, TsharkDecodesEveryRequestAndReplyWithoutAMalformedPacket) {
    if (!HaveProgram("tshark")) {
        GTEST_SKIP() << "tshark is not installed (scripts/setup installs it)";
    }
    InNamespaces({kServerA, kServerB}, [&] {
        const std::string capture = *mRoot / "slp.pcapng";
        RunningProgram tshark = StartProgram({"tshark", "-i", "veth0", "-f", "udp port 427", "-w", capture},
                                             ProgramOptions().Errors(eErrorOutput_IntoOutput));
        ASSERT_GT(tshark.mPid, 0);
        std::string line;
        bool capturing = false;
        while (!capturing && ReadProgramLine(tshark, &line)) {
            capturing = line.find("Capturing on") != std::string::npos;
        }
        ASSERT_TRUE(capturing) << line;
        const std::vector<std::string> decode = {"tshark", "-r", capture, "-Y", "srvloc", "-V"};
        auto decoded = [&] {
            std::string text;
            RunProgram(decode, &text, ProgramOptions().Errors(eErrorOutput_Discard));
            return text;
        };
        auto count = [](const std::string& text, const std::string& piece) {
            std::size_t n = 0;
            for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
                ++n;
            }
            return n;
        };
        // "Capturing on" comes a moment before the first packet is taken:
        // ask until a reply shows in the capture.
        ASSERT_TRUE(slp_init());
        const bool primed = WaitForFile(capture, [&] {
            Ask(Request("afp"));
            return count(decoded(), "Function: Service Reply (2)") > 0;
        });
        ASSERT_TRUE(primed) << decoded();
        // The capture may have begun between the first request and its
        // reply: what follows is counted from here.
        const std::string primedText = decoded();
        const std::size_t primedReplies = count(primedText, "Function: Service Reply (2)");
        const std::size_t primedRequests = count(primedText, "Function: Service Request (1)");

        // Unicast and multicast, the print type, and a reply that overflows.
        mPrintServer.mState = kPrintServerState_Running;
        ASSERT_TRUE(Ask(Request("afp")).has_value());
        ASSERT_TRUE(Ask(Request("tnwpp")).has_value());
        slp::ServiceRequest multicast = Request("afp");
        multicast.mMulticast = true;
        multicast.mXID = ++mXID;
        ASSERT_TRUE(mPeer.Send(slp::Encode(multicast), slp::kMulticastGroup));
        ASSERT_TRUE(mPeer.Receive(kReplyDeadline).has_value());
        mHost.Set(std::string(740, 'x'), {kServerAValue, kServerBValue});
        std::optional<slp::ServiceReply> overflow = Ask(Request("afp"));
        ASSERT_TRUE(overflow.has_value());
        EXPECT_TRUE(overflow->Overflow());
        const std::size_t replies = primedReplies + 4;

        std::string text;
        const bool complete = WaitForFile(capture, [&] {
            text = decoded();
            return count(text, "Function: Service Reply (2)") >= replies;
        });
        StopProgram(tshark, SIGINT);
        std::string rest;
        FinishProgram(tshark, &rest);
        ASSERT_TRUE(complete) << text;
        text = decoded();
        EXPECT_EQ(count(text, "Malformed"), 0u) << text;
        EXPECT_EQ(count(text, "Expert Info (Error"), 0u) << text;
        EXPECT_EQ(count(text, "Function: Service Reply (2)"), replies) << text;
        EXPECT_GE(count(text, "Function: Service Request (1)"), primedRequests + 4) << text;
        EXPECT_NE(text.find("afp://10.57.0.2/?NAME=Mac%20Server"), std::string::npos) << text;
        EXPECT_NE(text.find("tnwpp://10.57.0.1/?NAME=Mac%20Server"), std::string::npos) << text;
        EXPECT_NE(text.find("239.255.255.253"), std::string::npos) << text;
    });
    QVNT_SKIP_WITHOUT_NAMESPACE(mSkip);
}

}  // namespace
