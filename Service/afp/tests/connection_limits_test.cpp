// Connections that would hold the server's descriptors: thousands of silent
// ones, a client that sends a byte now and then and never logs in, more
// connections from one address than it may have, and connections past the
// descriptors the server keeps for itself. Each is shed or refused, and a
// login still succeeds.
#include "Service/afp/afp_connection_limits.h"
#include "Service/afp/tests/AFPServerFixture.h"
#include "Service/foundation/services/server_settings_setters.h"
#include "Service/security/guest_token.h"
#include "Service/security/security_settings.h"
#include "tests/support/Privileges.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

using dsi::Packet;

constexpr std::uint32_t kNoErr = 0;

class ConnectionLimitsTest : public AFPServerFixture {
protected:
    void SetUp() override {
        AFPServerFixture::SetUp();
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &mSavedLimit), 0);
    }

    void TearDown() override {
        for (int fd : mSilent) {
            close(fd);
        }
        AFPServerFixture::TearDown();
        setrlimit(RLIMIT_NOFILE, &mSavedLimit);
        ForgetAFPGuestToken();
    }

    void SetDescriptorLimit(rlim_t soft) {
        rlimit limit = mSavedLimit;
        limit.rlim_cur = soft;
        if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < soft) {
            limit.rlim_max = soft;  // root may raise it
        }
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    }

    // A connection from `from` that says nothing; false when no socket or
    // no connection could be had.
    bool OpenSilent(const char* from) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            return false;
        }
        sockaddr_in source{};
        source.sin_family = AF_INET;
        inet_pton(AF_INET, from, &source.sin_addr);
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(mPort);
        inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
        if (bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0 ||
            (connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0 && errno != EINPROGRESS)) {
            close(fd);
            return false;
        }
        mSilent.push_back(fd);
        return true;
    }

    // How many of the silent connections the server has closed.
    std::size_t ClosedByServer() {
        std::size_t closed = 0;
        for (int fd : mSilent) {
            pollfd entry{fd, POLLIN, 0};
            char byte = 0;
            if (poll(&entry, 1, 0) == 1 && (entry.revents & (POLLHUP | POLLERR) ||
                                            (entry.revents & POLLIN && recv(fd, &byte, 1, MSG_PEEK) <= 0))) {
                ++closed;
            }
        }
        return closed;
    }

    // A guest login over a new connection from 127.0.0.1.
    std::unique_ptr<dsi::Client> GuestLogin() {
        std::unique_ptr<dsi::Client> client = OpenSession();
        std::optional<Packet> reply = client->Command(dsi::LoginRequest("AFP3.2", "No User Authent", "", {}));
        EXPECT_TRUE(reply.has_value());
        EXPECT_EQ(reply.has_value() ? reply->mErrorCode : -1, static_cast<std::int32_t>(kNoErr));
        return client;
    }

    void AllowGuests() {
        std::string folder = QVNT_GUEST_LIBRARY_PATH;
        folder.resize(folder.rfind('/'));
        SetGuestAccountName("nobody");
        BuildAFPGuestToken(folder);
        SetAllowGuest(true);
    }

    static SOCKADDR_STORAGE IPv4(const char* text) {
        SOCKADDR_STORAGE address{};
        EXPECT_TRUE(ParseSocketAddress(text, 0, &address));
        return address;
    }

    rlimit mSavedLimit{};
    std::vector<int> mSilent;
};

TEST_F(ConnectionLimitsTest, FiveThousandSilentConnectionsAreShedAndAGuestStillLogsIn) {
    QVNT_SKIP_UNLESS_ROOT("to raise the descriptor limit and act as the guest account");
    SetDescriptorLimit(16384);
    gServerSettings.mMaxConnectionsPerAddress = 100;
    gServerSettings.mLoginTimeout = 3;
    AllowGuests();
    StartServer();
    const SOCKADDR_STORAGE flooder = IPv4("127.0.0.3");
    for (int i = 0; i < 5000; ++i) {
        ASSERT_TRUE(OpenSilent("127.0.0.3")) << i << ": " << std::strerror(errno);
    }
    // The address holds at most its share while the rest are refused.
    EXPECT_TRUE(WaitForMemoryState([&] { return ClosedByServer() >= 4900; })) << ClosedByServer();
    EXPECT_LE(CountConnectionsFrom(flooder), 100u);
    EXPECT_TRUE(LogHas("the address has 100 connections open already"));

    // Another address logs in meanwhile, and stays past the login time.
    std::unique_ptr<dsi::Client> guest = GuestLogin();
    // The admitted ones are closed once they have not logged in in time.
    EXPECT_TRUE(WaitForMemoryState([&] { return ClosedByServer() == mSilent.size(); })) << ClosedByServer();
    EXPECT_TRUE(WaitForMemoryState([&] { return CountConnectionsFrom(flooder) == 0; }));
    EXPECT_TRUE(LogHas("has not logged in within 3 seconds: closing it"));
    std::optional<Packet> parms = guest->Command(dsi::AFPCommand(16));  // FPGetSrvrParms
    ASSERT_TRUE(parms.has_value());
    EXPECT_EQ(parms->mErrorCode, static_cast<std::int32_t>(kNoErr));
}

TEST_F(ConnectionLimitsTest, AClientSendingAByteNowAndThenWithoutLoggingInIsClosed) {
    gServerSettings.mLoginTimeout = 2;
    StartServer();
    std::unique_ptr<dsi::Client> client = Connect();
    // A DSIOpenSession, a byte at a time and over again, and never a login.
    const std::vector<std::uint8_t> packet = dsi::EncodePacket(0, dsi::kOpenSession, 1, 0, {});
    bool closed = false;
    for (int round = 0; round < 600 && !closed; ++round) {
        client->SendBytes({packet[static_cast<std::size_t>(round) % packet.size()]});
        closed = client->WaitForClose(std::chrono::milliseconds(200));
    }
    EXPECT_TRUE(closed);
    EXPECT_TRUE(WaitForMemoryState([] { return afp_session::GetSessionListLength() == 0; }));
}

TEST_F(ConnectionLimitsTest, ConnectionsPastTheDescriptorReserveAreRefusedAndTheServerGoesOn) {
    QVNT_SKIP_UNLESS_ROOT("to act as the guest account");
    gServerSettings.mMaxConnectionsPerAddress = 0;
    AllowGuests();
    StartServer();
    // Room for a few connections above what the process has open now, and
    // the server's reserve.
    const int lowest = dup(0);
    ASSERT_GE(lowest, 0);
    close(lowest);
    SetDescriptorLimit(static_cast<rlim_t>(lowest) + kDescriptorReserve + 16);
    for (int i = 0; i < 40; ++i) {
        ASSERT_TRUE(OpenSilent("127.0.0.4")) << i << ": " << std::strerror(errno);
    }
    EXPECT_TRUE(WaitForMemoryState([&] { return ClosedByServer() >= 30; })) << ClosedByServer();
    EXPECT_TRUE(LogHas("the server keeps its last"));
    // With the descriptors given back, the server takes logins again.
    for (int fd : mSilent) {
        close(fd);
    }
    mSilent.clear();
    setrlimit(RLIMIT_NOFILE, &mSavedLimit);
    std::unique_ptr<dsi::Client> guest = GuestLogin();
}

}  // namespace
