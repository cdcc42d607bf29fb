// Sessions over time, with short settings: tickles and the tickle time-out,
// the idle time-out, the graceful shutdown at a server stop (the attention,
// the client's answer, the close) and its disconnect timer, and a client
// that stops reading its replies while another session goes on; and the
// session timers at their default periods on a manual clock.
#include "Service/afp/tests/AFPServerFixture.h"
#include "tests/support/ManualClock.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using dsi::Packet;

class SessionLifeTest : public AFPServerFixture {
protected:
    void SetUp() override {
        AFPServerFixture::SetUp();
        gServerSettings.mTickleTime = k100nsPerSecond;
        gServerSettings.mMaxOutstandingTickles = 2;
    }
};

TEST_F(SessionLifeTest, ASilentClientIsTickledAndEndsAfterTheMaximumUnansweredTickles) {
    StartServer();
    std::unique_ptr<dsi::Client> client = OpenSession();
    EXPECT_TRUE(client->WaitForClose(kTestDeadline));
    // Two allowed, the third over the limit: at least three tickles, then
    // the close (a tickle sent while the session's thread was busy, as on a
    // loaded machine, is not counted as unanswered).
    std::size_t tickles = 0;
    for (const Packet& p : client->ServerRequests()) {
        tickles += p.mCommand == dsi::kTickle ? 1 : 0;
    }
    EXPECT_GE(tickles, 3u);
    EXPECT_TRUE(WaitForText(GetDebugLogPath(), "will be disconnected because of inactivity (force disconnect)"));
    EXPECT_TRUE(WaitForText(GetDebugLogPath(), "reason = DSITickle timeout"));
}

TEST_F(SessionLifeTest, AnyPacketFromTheClientResetsTheCountAndTicklesAreAnsweredWhenAsked) {
    gServerSettings.mRespondsToTickles = true;
    StartServer();
    std::unique_ptr<dsi::Client> client = OpenSession();
    // Answering each server tickle with one of ours keeps the session for
    // longer than three unanswered tickles would; each of ours is answered.
    int serverTickles = 0;
    int answers = 0;
    while (serverTickles < 5) {
        std::optional<Packet> p = client->ReadPacket();
        ASSERT_TRUE(p.has_value());
        if (p->mCommand != dsi::kTickle) {
            continue;
        }
        if (answers < serverTickles) {
            ++answers;  // this tickle answers ours
            continue;
        }
        ++serverTickles;
        ASSERT_TRUE(client->SendTickle());
    }
    EXPECT_FALSE(client->WaitForClose(std::chrono::milliseconds(100)));
}

TEST_F(SessionLifeTest, AnIdleSessionEndsAfterItsIdleLimit) {
    gServerSettings.mMaxOutstandingTickles = 1000;
    gServerSettings.mTimeoutIdleUsers = true;
    gServerSettings.mIdleTimeoutNoOpenForks = 2 * k100nsPerSecond;
    gServerSettings.mClientDisconnectTime = k100nsPerSecond;  // the client ignores the attention
    StartServer();
    std::unique_ptr<dsi::Client> client = OpenSession();
    MarkAllSessionsLoggedIn();
    ASSERT_TRUE(client->Command(dsi::AFPCommand(16)).has_value());
    EXPECT_TRUE(client->WaitForClose(kTestDeadline));
    EXPECT_TRUE(WaitForText(GetDebugLogPath(), "because they have been idle too long (force disconnect)."));
}

TEST_F(SessionLifeTest, AServerStopAsksEachClientToLeaveAndClosesTheSessionsThatAnswer) {
    StartServer();
    std::unique_ptr<dsi::Client> client = OpenSession();
    std::thread stop([this] { StopServer(); });
    // The shutdown attention, our answer, then the server's close request.
    std::optional<Packet> attention;
    while (!attention) {
        std::optional<Packet> p = client->ReadPacket();
        ASSERT_TRUE(p.has_value());
        if (p->mCommand == dsi::kAttention) {
            attention = p;
        }
    }
    EXPECT_EQ(attention->mFlags, 0);
    EXPECT_EQ(attention->mReserved, 2u);
    EXPECT_EQ(attention->mPayload, (std::vector<std::uint8_t>{0x90, 0x00}));
    ASSERT_TRUE(client->ReplyToAttention(attention->mRequestID));
    std::optional<Packet> close;
    while (!close) {
        std::optional<Packet> p = client->ReadPacket();
        ASSERT_TRUE(p.has_value());
        if (p->mCommand == dsi::kCloseSession) {
            close = p;
        }
    }
    EXPECT_EQ(close->mFlags, 0);
    client->Close();
    stop.join();
    EXPECT_EQ(afp_session::GetSessionListLength(), 0u);
    EXPECT_EQ(afp_session::GetFileServerState(nullptr), kFileServer_NotRunning);
}

TEST_F(SessionLifeTest, ClientsThatIgnoreTheShutdownAreDisconnectedAndTheStopEnds) {
    gServerSettings.mMaxOutstandingTickles = 1000;
    gServerSettings.mClientDisconnectTime = k100nsPerSecond;
    gServerSettings.mClientDisconnectAtShutdownTime = 30 * k100nsPerSecond;
    StartServer();
    std::unique_ptr<dsi::Client> ignoring = OpenSession();
    std::unique_ptr<dsi::Client> silent = OpenSession();
    silent->SetReceiveBuffer(1024);
    // The disconnect timer ends both sessions; the stop waits for them.
    StopServer();
    EXPECT_EQ(afp_session::GetSessionListLength(), 0u);
    EXPECT_TRUE(ignoring->WaitForClose(kTestDeadline));
    EXPECT_TRUE(LogHas("disconnect timer fired (reason = Server shutdown"));
}

TEST_F(SessionLifeTest, AClientThatStopsReadingDelaysNoOtherSession) {
    gServerSettings.mMaxOutstandingTickles = 1000;
    gServerSettings.mMaxIORequestsPerSession = 4;
    StartServer();
    // The stalled client asks and asks and never reads: its replies fill
    // its socket, its sends pile up, the server stops reading from it.
    std::unique_ptr<dsi::Client> stalled = Connect();
    stalled->SetReceiveBuffer(2048);
    ASSERT_TRUE(stalled->OpenSession().has_value());
    std::vector<std::uint8_t> burst;
    for (int i = 0; i < 3000; ++i) {
        const std::vector<std::uint8_t> packet =
            dsi::EncodePacket(0, dsi::kCommand, static_cast<std::uint16_t>(i + 10), 0, dsi::AFPCommand(15, {0}));
        burst.insert(burst.end(), packet.begin(), packet.end());
    }
    std::thread sender([&stalled, &burst] { stalled->SendBytes(burst); });
    const bool paused = WaitForText(GetDebugLogPath(), "the session's reads wait");
    if (!paused) {
        stalled->Close();
        sender.join();
        FAIL() << "the stalled session's reads never paused";
    }

    // Meanwhile another session gets its replies and its tickles at once.
    std::unique_ptr<dsi::Client> other = OpenSession();
    auto slowest = std::chrono::steady_clock::duration::zero();
    for (int i = 0; i < 100; ++i) {
        const auto start = std::chrono::steady_clock::now();
        std::optional<Packet> reply = other->Command(dsi::AFPCommand(15, {0}));
        ASSERT_TRUE(reply.has_value());
        slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
    }
    // The other session is served in a round trip, not in the stalled
    // session's time-outs (seconds).
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count(), 1000);
    other->ServerRequests().clear();
    std::optional<Packet> tickle;
    while (!tickle) {
        std::optional<Packet> p = other->ReadPacket(std::chrono::seconds(5));
        ASSERT_TRUE(p.has_value()) << "no tickle within five tickle periods";
        if (p->mCommand == dsi::kTickle) {
            tickle = p;
        }
    }
    stalled->Close();
    sender.join();
    other->Close();
    EXPECT_TRUE(WaitForMemoryState([] { return afp_session::GetSessionListLength() == 0; }));
}

// A client that pipelines bursts deeper than the session's write throttle
// pauses the session's reads again and again (the burst's held replies
// count as sends): the replies that leave resume them, so every burst of
// many is answered, each within a generous deadline, however the bursts
// fall on the throttle.
TEST_F(SessionLifeTest, BurstsDeeperThanTheWriteThrottleAreAllAnswered) {
    gServerSettings.mMaxOutstandingTickles = 1000;
    gServerSettings.mMaxIORequestsPerSession = 4;
    StartServer();
    std::unique_ptr<dsi::Client> client = OpenSession();
    for (int burst = 0; burst < 300; ++burst) {
        std::vector<std::uint8_t> bytes;
        std::vector<std::uint16_t> ids;
        const int depth = 5 + burst % 20;
        for (int i = 0; i < depth; ++i) {
            ids.push_back(client->NextRequestID());
            const std::vector<std::uint8_t> packet =
                dsi::EncodePacket(0, dsi::kCommand, ids.back(), 0, dsi::AFPCommand(15, {0}));
            bytes.insert(bytes.end(), packet.begin(), packet.end());
        }
        ASSERT_TRUE(client->SendBytes(bytes));
        for (int i = 0; i < depth; ++i) {
            std::optional<Packet> reply = client->ReadPacket(std::chrono::seconds(10));
            while (reply.has_value() && reply->mFlags == 0) {
                reply = client->ReadPacket(std::chrono::seconds(10));  // a tickle
            }
            ASSERT_TRUE(reply.has_value()) << "burst " << burst << " of " << depth << ": reply " << i << " never came";
            ASSERT_EQ(reply->mRequestID, ids[static_cast<std::size_t>(i)]) << "burst " << burst;
        }
    }
    EXPECT_TRUE(LogHas("the session's reads wait"));
    client->Close();
}

// The session timers follow the installed clock, as the timing wheel does:
// with a manual clock the default periods pass when the test moves time on.
class SessionClockTest : public AFPServerFixture {
protected:
    void SetUp() override {
        mClock.SetSystemTime100ns(ManualClock::kStartSystemTime);
        AFPServerFixture::SetUp();
        // The session never logs in: minutes pass here, and the deadline
        // for a login would end it before its tickles do.
        gServerSettings.mLoginTimeout = 0;
    }

    // Moves time on by `ms` until the next server request arrives: the
    // session re-primes its timer on a pool thread after the previous one,
    // so the first move may come before that and pass unnoticed.
    std::optional<Packet> AdvanceUntilRequest(dsi::Client& client, UINT64 ms) {
        for (int move = 0; move < 10; ++move) {
            mClock.Advance(ms);
            std::optional<Packet> p = client.ReadPacket(std::chrono::seconds(2));
            if (p.has_value() || !client.Connected()) {
                return p;
            }
        }
        return std::nullopt;
    }

    ManualClock mClock;
    StInstalled<Clock> mClockInstalled{mClock};
};

TEST_F(SessionClockTest, TheDefaultTicklePeriodAndLimitPassOnTheInstalledClock) {
    StartServer();
    std::unique_ptr<dsi::Client> client = OpenSession();
    // The clock stands still: no tickle, however long the test takes.
    mClock.Advance(29000);
    EXPECT_FALSE(client->ReadPacket(std::chrono::milliseconds(300)).has_value());
    mClock.Advance(1000);
    std::optional<Packet> first = client->ReadPacket(kTestDeadline);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->mCommand, dsi::kTickle);
    // Five unanswered tickles are allowed; the sixth ends the session.
    for (int tickle = 2; tickle <= 6; ++tickle) {
        std::optional<Packet> p = AdvanceUntilRequest(*client, 30000);
        ASSERT_TRUE(p.has_value()) << "tickle " << tickle;
        EXPECT_EQ(p->mCommand, dsi::kTickle) << "tickle " << tickle;
    }
    EXPECT_TRUE(WaitForText(GetDebugLogPath(), "will be disconnected because of inactivity (force disconnect)"));
    // A client that does not answer the shutdown attention is closed once
    // the disconnect time has passed on the same clock.
    bool closed = client->WaitForClose(std::chrono::seconds(1));
    for (int move = 0; move < 10 && !closed; ++move) {
        mClock.Advance(30000);
        closed = client->WaitForClose(std::chrono::seconds(1));
    }
    EXPECT_TRUE(closed);
    EXPECT_TRUE(WaitForText(GetDebugLogPath(), "reason = DSITickle timeout"));
}

}  // namespace
