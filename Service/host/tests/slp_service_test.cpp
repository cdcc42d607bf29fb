// The service executable as an SLP service agent: installed and started in
// a network namespace whose veth0 holds two addresses, it answers the
// test's SLP client in a second namespace (the other end of the veth pair)
// with an afp URL per address carrying its AFP port and server name, and
// its stop ends the responder before the administration server.
#include "Service/host/tests/ServiceProcessFixture.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/SLPClient.h"

#include <gtest/gtest.h>

namespace {

class SLPServiceTest : public ServiceProcessFixture {};

TEST_F(SLPServiceTest, TheRunningServiceListsItsAFPURLsToAClientInAnotherNamespace) {
    std::string why;
    bool entered = false;
    RunInFreshNetworkNamespace(
        {"link set lo up", "link add veth0 type veth peer name veth1", "addr add 10.57.0.1/24 dev veth0",
         "addr add 10.57.0.2/24 dev veth0", "link set veth0 up"},
        [&] {
            entered = true;
            HeldNetworkNamespace peer = HeldNetworkNamespace::Fresh(&why);
            ASSERT_TRUE(peer.Valid()) << why;
            ASSERT_TRUE(RunIpLines({"link set veth1 netns " + peer.Path()}, &why)) << why;
            slp::Client client;
            bool opened = false;
            ASSERT_TRUE(peer.Run(
                [&] {
                    opened = RunIpLines({"link set lo up", "addr add 10.57.0.9/24 dev veth1", "link set veth1 up"},
                                        &why) &&
                             client.Open("10.57.0.9", &why);
                },
                &why))
                << why;
            ASSERT_TRUE(opened) << why;

            InstallWithStepLog();
            const int port = FreeTCPPort();
            PutDword(kServiceKey + "\\Parameters4\\Refreshable", "AFPTCPPort", static_cast<DWORD>(port));
            PutText(kServiceKey + "\\Parameters4\\DebugLogging", "SLP", REG_SZ, "DEBUG");
            // Threads time themselves: the responder's says when it ended.
            PutDword(kServiceKey + "\\Parameters4\\DebugRefreshable", "TimerEnabled", 3);
            HKEY key = nullptr;
            ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, (kServiceKey + "\\Parameters4\\Refreshable").c_str(), &key),
                      ERROR_SUCCESS);
            const std::u16string name = u"Mac Server";
            ASSERT_EQ(RegSetValueExW(key, u"ServerNameW", 0, REG_SZ, reinterpret_cast<const BYTE*>(name.c_str()),
                                     static_cast<DWORD>((name.size() + 1) * 2)),
                      ERROR_SUCCESS);
            RegCloseKey(key);
            NotifySocket notify(*mRoot / "notify.sock");
            Start();
            ASSERT_GT(mProgram.mPid, 0);
            const std::vector<std::string> start = notify.ReceiveUntil("READY=1");
            ASSERT_FALSE(start.empty());
            ASSERT_NE(start.back().find("READY=1"), std::string::npos) << start.back();

            // The file server may still be coming up: ask until it answers.
            slp::ServiceRequest request;
            request.mServiceType = "afp";
            std::optional<slp::ServiceReply> reply;
            const auto deadline = std::chrono::steady_clock::now() + kTestDeadline;
            while (!reply && std::chrono::steady_clock::now() < deadline) {
                ++request.mXID;
                reply = client.Ask(request, "10.57.0.1", std::chrono::seconds(1));
            }
            ASSERT_TRUE(reply.has_value()) << ServiceLogText();
            std::vector<std::string> urls;
            for (const slp::URLEntry& entry : reply->mURLs) {
                EXPECT_EQ(entry.mLifetime, 3600);
                urls.push_back(entry.mURL);
            }
            const std::string tail = ":" + std::to_string(port) + "/?NAME=Mac%20Server";
            EXPECT_EQ(urls, (std::vector<std::string>{"afp://10.57.0.1" + tail, "afp://10.57.0.2" + tail}));

            ASSERT_EQ(kill(mProgram.mPid, SIGTERM), 0);
            EXPECT_EQ(WaitForExit(), 0);
            const std::string log = ServiceLogText();
            EXPECT_NE(log.find("set multicast for 10.57.0.2"), std::string::npos);
            // The responder ends first, and not by force.
            const std::size_t slpEnded = log.find("slp_main() thread shutdown... totalTime = ");
            const std::size_t admin = log.find("shutting down admin");
            EXPECT_NE(slpEnded, std::string::npos);
            EXPECT_LT(slpEnded, admin);
            EXPECT_EQ(log.find("did not end within"), std::string::npos);
            EXPECT_NE(log.find("sending UDP packet to (10.57.0.9, length = "), std::string::npos);
        },
        &why);
    if (!entered) {
        GTEST_SKIP() << "network namespaces are not available here: " << why;
    }
}

}  // namespace
