// The service executable advertising itself with Bonjour, as a Mac on the
// same network sees it: the service runs in a network namespace with its
// own avahi-daemon (on a D-Bus system bus of its own, so whether the host
// has a system bus does not matter); a peer namespace at the other end of
// a veth pair runs a second avahi-daemon that the test asks with
// avahi-browse, avahi-resolve and avahi-publish.
#pragma once

#include "Service/host/tests/ServiceProcessFixture.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/ScratchAvahi.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <functional>

inline const std::string kServerAddress = "10.56.0.1";
inline const std::string kPeerAddress = "10.56.0.9";
inline const std::string kParameters = kServiceKey + "\\Parameters4";

// Whether one of the browse lines ("=;iface;IPv4;name;type;domain;host;
// address;port;txt") holds every piece.
inline bool HasLine(const std::vector<std::string>& lines, const std::vector<std::string>& pieces) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return std::all_of(pieces.begin(), pieces.end(),
                           [&](const std::string& piece) { return line.find(piece) != std::string::npos; });
    });
}

inline std::string Joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) {
        text += line + "\n";
    }
    return text;
}

class BonjourPeerFixture : public ServiceProcessFixture {
protected:
    void TearDown() override {
        if (HasFailure()) {
            const std::string log = ServiceLogText();
            constexpr std::size_t kTail = 48 * 1024;
            std::fprintf(stderr, "---- the end of the service log ----\n%s\n---- (end) ----\n",
                         log.c_str() + (log.size() > kTail ? log.size() - kTail : 0));
        }
        ServiceProcessFixture::TearDown();
        unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }

    // Runs `body` with the server's namespace entered and both responders
    // up; skips when the Avahi tools or network namespaces are missing.
    void WithPeer(const std::function<void(ScratchAvahi& peer, ScratchAvahi& responder)>& body) {
        std::string why;
        if (!ScratchAvahi::Installed(&why)) {
            GTEST_SKIP() << "the Avahi tools are not installed here: " << why;
        }
        bool entered = false;
        RunInFreshNetworkNamespace(
            {"link set lo up", "link add veth0 type veth peer name veth1",
             "addr add " + kServerAddress + "/24 dev veth0", "link set veth0 up"},
            [&] {
                entered = true;
                HeldNetworkNamespace peerSpace = HeldNetworkNamespace::Fresh(&why);
                ASSERT_TRUE(peerSpace.Valid()) << why;
                ASSERT_TRUE(RunIpLines({"link set veth1 netns " + peerSpace.Path()}, &why)) << why;
                ScratchAvahi peer;
                bool peerUp = false;
                ASSERT_TRUE(peerSpace.Run(
                    [&] {
                        peerUp = RunIpLines({"link set lo up", "addr add " + kPeerAddress + "/24 dev veth1",
                                             "link set veth1 up"},
                                            &why) &&
                                 peer.Start(*mRoot / "peer-avahi", "veth1", "qvnt-peer", &why);
                    },
                    &why))
                    << why;
                ASSERT_TRUE(peerUp) << why;
                ScratchAvahi responder;
                ASSERT_TRUE(responder.Start(*mRoot / "server-avahi", "veth0", "qvnt-server", &why)) << why;
                body(peer, responder);
            },
            &why);
        if (!entered) {
            GTEST_SKIP() << "network namespaces are not available here: " << why;
        }
    }

    // The service's settings: its name, ports, a publishable queue, a Direct
    // Print queue, a Time Machine volume and the Bonjour log at DEBUG.
    void Configure() {
        InstallWithStepLog();
        mAFPPort = FreeTCPPort();
        mHTTPPort = FreeTCPPort();
        mLPRPort = FreeTCPPort();
        PutDword(kParameters + "\\Refreshable", "AFPTCPPort", static_cast<DWORD>(mAFPPort));
        PutDword(kParameters + "\\Refreshable\\HTTPDiscovery", "HTTPDiscoveryServerPort",
                 static_cast<DWORD>(mHTTPPort));
        PutDword(kParameters + "\\PrintRefreshable", "IPPrintLPRPort", static_cast<DWORD>(mLPRPort));
        PutText(kParameters + "\\DebugLogging", "Bonjour", REG_SZ, "DEBUG");
        PutText(kParameters + "\\Refreshable", "ServerNameW", REG_SZ, "Files");
        mPrinted = *mRoot / "Printed";
        const std::string backups = *mRoot / "Backups";
        mkdir(mPrinted.c_str(), 0755);
        mkdir(backups.c_str(), 0755);
        PutText(kParameters + "\\PrintQueues", "Sales", REG_MULTI_SZ,
                "IsPublishable=1|Output=Send to Specified Directory|Config=<path>" + mPrinted + "</path>|");
        PutText(kParameters + "\\PrintQueues", "Legal", REG_MULTI_SZ, "IsPublishable=1|Output=Direct Print|");
        PutText(kParameters + "\\Volumes", "Backups", REG_MULTI_SZ, "Path=" + backups + "|TimeMachineVolume=1|");
    }

    void StartService(const ScratchAvahi& responder, const ProgramOptions& options = {}) {
        setenv("DBUS_SYSTEM_BUS_ADDRESS", responder.BusAddress().c_str(), 1);
        mProgram = StartProgram({kServiceBinary}, options);
        ASSERT_GT(mProgram.mPid, 0);
        ASSERT_TRUE(WaitForState(SERVICE_RUNNING)) << ServiceLogText();
    }

    void StopService() {
        ASSERT_EQ(kill(mProgram.mPid, SIGTERM), 0);
        EXPECT_EQ(WaitForExit(), 0);
    }

    // Browses from the peer until `holds` is true of what it sees. Nothing
    // on this side announces a change on the network: the wait looks
    // again after a short back-off.
    std::vector<std::string> BrowseUntil(const ScratchAvahi& peer,
                                         const std::function<bool(const std::vector<std::string>&)>& holds,
                                         const std::string& type = "") {
        std::vector<std::string> lines;
        WaitUntil(
            [&] {
                lines = peer.Browse(type);
                return holds(lines);
            },
            WaitSources{});
        return lines;
    }

    int mAFPPort = 0;
    int mHTTPPort = 0;
    int mLPRPort = 0;
    std::string mPrinted;
};
