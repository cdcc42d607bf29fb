// The DSI transport over a real socket: DSIOpenSession's reply, the limits
// of requests and of DSIWrite, pipelined requests, headers and payloads
// split across segments, the commands that close a session, and the IDs of
// the requests the server sends.
#include "Service/afp/dsi_request.h"
#include "Service/afp/tests/AFPServerFixture.h"
#include "Service/afp/tests/AFPWire.h"
#include "Service/runtime/BlockPool.h"

#include <gtest/gtest.h>

namespace {

using namespace afptest;

constexpr std::uint8_t kFPGetSrvrInfo = 15;
constexpr std::uint8_t kFPGetSrvrParms = 16;

class DSITransportTest : public AFPServerFixture {};

// The I/O buffer pool is sized once per process, by the first server's
// quantum; ctest runs each test in a process of its own. The count of
// other-size buffers only grows, so a test compares with where it started.
bool PoolSizedFor(DWORD quantum) {
    return GetDSIIOBufferPool().BlockSize() == static_cast<LONG>(quantum + kDSIIOBufferHeaderSize);
}

LONG MisSizedBuffersMade() {
    DWORD in = 0;
    DWORD notIn = 0;
    LONG misSized = 0;
    LONG misSizedOut = 0;
    GetDSIIOBufferPool().GetBlockPoolStats(&in, &notIn, &misSized, &misSizedOut);
    return misSized;
}

std::vector<std::uint8_t> HeaderBytes(const Packet& p) {
    return dsi::EncodePacket(p.mFlags, p.mCommand, p.mRequestID, static_cast<std::uint32_t>(p.mErrorCode), {},
                             p.mTotalLength);
}

TEST_F(DSITransportTest, OpenSessionAnswersWithTheServerQuantumWhateverTheOptions) {
    mFacts.mQuantum = 0x00123456;
    StartServer();
    // No options; a good attention quantum; one of the wrong length; a
    // server quantum from the client; an unknown option; a list cut short.
    const std::vector<std::vector<std::uint8_t>> optionLists = {
        {},
        {1, 4, 0, 0, 0x10, 0},
        {1, 2, 0x10, 0},
        {0, 4, 0, 1, 0, 0},
        {9, 1, 7},
        {1, 4, 0},
    };
    for (const auto& options : optionLists) {
        std::unique_ptr<dsi::Client> client = Connect();
        std::optional<Packet> reply = client->OpenSessionWithOptions(options);
        ASSERT_TRUE(reply.has_value());
        // flags 1, command 4, the request's ID, result 0, length 6 at 8-11
        // and again at 12-15; option 0, length 4, the quantum.
        const std::vector<std::uint8_t> expectedHeader = {1, 4, 0, 1, 0, 0, 0, 0, 0, 0, 0, 6};
        std::vector<std::uint8_t> header = HeaderBytes(*reply);
        header.resize(12);
        EXPECT_EQ(header, expectedHeader);
        EXPECT_EQ(reply->mReserved, 6u);
        EXPECT_EQ(reply->mPayload, (std::vector<std::uint8_t>{0, 4, 0x00, 0x12, 0x34, 0x56}));
        // The session goes on.
        std::optional<Packet> info = client->Command(dsi::AFPCommand(kFPGetSrvrInfo, {0}));
        ASSERT_TRUE(info.has_value());
        EXPECT_EQ(info->mErrorCode, 0);
    }
}

// Before login a command is taken up to what a request record holds; after
// login up to the quantum the server announced. Anything larger is read
// and dropped, answered with an error, and the session goes on.
TEST_F(DSITransportTest, CommandsAreTakenUpToTheQuantumAndLargerOnesAnswered) {
    StartServer();
    std::unique_ptr<dsi::Client> client = OpenSession();
    std::vector<std::uint8_t> afp = dsi::AFPCommand(kFPGetSrvrParms);
    afp.resize(0x4400, 0xAB);
    std::optional<Packet> reply = client->Command(afp);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->mErrorCode, kUserNotAuth);  // received whole, then gated

    afp.resize(0x4401, 0xAB);
    reply = client->Command(afp);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->mErrorCode, kParmErr);
    EXPECT_TRUE(WaitForText(GetDebugLogPath(), "client DSI request (17409) is too big (max is 17408)"));

    MarkAllSessionsLoggedIn();
    afp.resize(mFacts.mQuantum, 0xAB);
    reply = client->Command(afp);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->mErrorCode, kNoErr);  // the command's own fields are all it reads
    afp.resize(mFacts.mQuantum + 1, 0xAB);
    reply = client->Command(afp);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->mErrorCode, kParmErr);
    reply = client->Command(dsi::AFPCommand(kFPGetSrvrParms));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->mErrorCode, kNoErr);
}

TEST_F(DSITransportTest, WriteLimitsAreTenQuantaAndNothingIsKeptBeforeLogin) {
    mFacts.mQuantum = 1024;
    StartServer();
    if (!PoolSizedFor(1024)) {
        GTEST_SKIP() << "an earlier server in this process sized the buffer pool";
    }
    const LONG misSizedBefore = MisSizedBuffersMade();

    // Before login: ten quanta of data are drained through one quantum and
    // the write is refused; the session stays.
    std::unique_ptr<dsi::Client> client = OpenSession();
    const std::vector<std::uint8_t> write = {33, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    std::optional<Packet> reply = client->Write(write, std::vector<std::uint8_t>(10 * 1024, 'w'));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->mErrorCode, kUserNotAuth);
    EXPECT_EQ(MisSizedBuffersMade() - misSizedBefore, 0)
        << "a buffer other than one quantum was made for an unauthenticated write";
    ASSERT_TRUE(client->Command(dsi::AFPCommand(kFPGetSrvrInfo, {0})).has_value());

    // One byte more than ten quanta ends the session without a reply.
    ASSERT_TRUE(client->SendPacket(0, dsi::kWrite, 90, static_cast<std::uint32_t>(write.size()),
                                   [&] {
                                       std::vector<std::uint8_t> payload = write;
                                       payload.resize(write.size() + 10 * 1024 + 1, 'w');
                                       return payload;
                                   }()));
    EXPECT_TRUE(client->WaitForClose(kTestDeadline));
    EXPECT_TRUE(WaitForText(GetDebugLogPath(), "client DSI Write request (10241) is too big (max is 10240)"));

    // A command part longer than the packet is refused the same way.
    std::unique_ptr<dsi::Client> other = OpenSession();
    ASSERT_TRUE(other->SendPacket(0, dsi::kWrite, 91, 200, std::vector<std::uint8_t>(100, 0)));
    EXPECT_TRUE(other->WaitForClose(kTestDeadline));
}

TEST_F(DSITransportTest, AfterLoginWriteDataGoesToABufferOfAtLeastOneQuantum) {
    mFacts.mQuantum = 1024;
    StartServer();
    std::unique_ptr<dsi::Client> client = OpenSession();
    MarkAllSessionsLoggedIn();
    if (!PoolSizedFor(1024)) {
        GTEST_SKIP() << "an earlier server in this process sized the buffer pool";
    }
    const LONG misSizedBefore = MisSizedBuffersMade();
    const std::vector<std::uint8_t> write = {33, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
    // A small write takes a pool buffer of one quantum ...
    std::optional<Packet> reply = client->Write(write, std::vector<std::uint8_t>(100, 's'));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->mErrorCode, kParmErr);  // fork 1 is not open
    EXPECT_EQ(MisSizedBuffersMade() - misSizedBefore, 0);
    // ... a write of three quanta one of its own size, and the session goes
    // on with the next request in step.
    reply = client->Write(write, std::vector<std::uint8_t>(3 * 1024, 'b'));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(MisSizedBuffersMade() - misSizedBefore, 1);
    EXPECT_TRUE(client->Command(dsi::AFPCommand(kFPGetSrvrInfo, {0})).has_value());
}

TEST_F(DSITransportTest, PipelinedRequestsAreAnsweredInOrder) {
    StartServer();
    std::unique_ptr<dsi::Client> client = OpenSession();
    // Many requests in one send: small ones, a large one, one without a
    // payload, all before the first reply is read.
    std::vector<std::uint8_t> burst;
    const int count = 200;
    for (int i = 0; i < count; ++i) {
        std::vector<std::uint8_t> afp;
        if (i % 50 == 7) {
            afp = dsi::AFPCommand(kFPGetSrvrParms);
            afp.resize(0x3000, 1);
        } else if (i % 3 == 0) {
            afp = dsi::AFPCommand(kFPGetSrvrInfo, {0});
        } else {
            afp = dsi::AFPCommand(kFPGetSrvrParms);
        }
        const std::vector<std::uint8_t> packet =
            i % 40 == 39 ? dsi::EncodePacket(0, dsi::kTickle, static_cast<std::uint16_t>(1000 + i), 0, {})
                         : dsi::EncodePacket(0, dsi::kCommand, static_cast<std::uint16_t>(1000 + i), 0, afp);
        burst.insert(burst.end(), packet.begin(), packet.end());
    }
    ASSERT_TRUE(client->SendBytes(burst));
    std::uint16_t expected = 1000;
    for (int i = 0; i < count; ++i, ++expected) {
        if (i % 40 == 39) {
            continue;  // tickles get no reply (RespondsToTickles is off)
        }
        std::optional<Packet> reply = client->ReadPacket();
        ASSERT_TRUE(reply.has_value()) << "reply " << i;
        EXPECT_EQ(reply->mRequestID, expected);
        EXPECT_EQ(reply->mErrorCode, i % 3 == 0 && i % 50 != 7 ? 0 : kUserNotAuth) << i;
    }
}

TEST_F(DSITransportTest, AHeaderAndPayloadSplitAcrossSegmentsAreJoined) {
    StartServer();
    std::unique_ptr<dsi::Client> client = OpenSession();
    const std::vector<std::uint8_t> packet =
        dsi::EncodePacket(0, dsi::kCommand, 4242, 0, dsi::AFPCommand(kFPGetSrvrInfo, std::vector<std::uint8_t>(40, 0)));
    // Cut inside the header and inside the payload; each piece is sent on
    // its own and the server waits for the rest.
    const std::vector<std::size_t> cuts = {5, 16, 17, packet.size()};
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
        ASSERT_TRUE(client->SendBytes(std::vector<std::uint8_t>(packet.begin() + from, packet.begin() + cut)));
        from = cut;
        if (cut != packet.size()) {
            // Nothing may come back before the packet is whole.
            EXPECT_FALSE(client->ReadPacket(std::chrono::milliseconds(50)).has_value());
        }
    }
    std::optional<Packet> reply = client->ReadReply(4242);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->mErrorCode, 0);
    EXPECT_GT(reply->mPayload.size(), 100u);
}

TEST_F(DSITransportTest, CloseSessionAndGetStatusCloseAfterTheReplyAndUnknownCommandsWithout) {
    StartServer();
    {
        std::unique_ptr<dsi::Client> client = OpenSession();
        std::optional<Packet> reply = client->CloseSession();
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->mErrorCode, 0);
        EXPECT_EQ(reply->mTotalLength, 0u);
        EXPECT_TRUE(client->WaitForClose(kTestDeadline));
    }
    {
        std::unique_ptr<dsi::Client> client = Connect();
        ASSERT_TRUE(client->GetStatus().has_value());
        EXPECT_TRUE(client->WaitForClose(kTestDeadline));
    }
    {
        std::unique_ptr<dsi::Client> client = OpenSession();
        ASSERT_TRUE(client->SendPacket(0, 7, 55, 0, {}));
        EXPECT_TRUE(client->WaitForClose(kTestDeadline));
        EXPECT_TRUE(client->ServerRequests().empty());
    }
    EXPECT_TRUE(WaitForMemoryState([] { return afp_session::GetSessionListLength() == 0; }));
}

TEST_F(DSITransportTest, ServerRequestIDsRunFromZero) {
    gServerSettings.mTickleTime = k100nsPerSecond;  // a tickle a second
    gServerSettings.mMaxOutstandingTickles = 100;
    StartServer();
    std::unique_ptr<dsi::Client> client = OpenSession();
    for (std::uint16_t expected = 0; expected < 3; ++expected) {
        std::optional<Packet> tickle = client->ReadPacket();
        ASSERT_TRUE(tickle.has_value());
        EXPECT_EQ(tickle->mFlags, 0);
        EXPECT_EQ(tickle->mCommand, dsi::kTickle);
        EXPECT_EQ(tickle->mRequestID, expected);
        EXPECT_EQ(tickle->mTotalLength, 0u);
    }
}

}  // namespace
