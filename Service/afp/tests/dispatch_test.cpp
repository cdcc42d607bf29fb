// AFP command dispatch: the login gate as a table of session states and
// commands, the gate and the unimplemented commands over a real session,
// the write-class commands sent as DSICommand, and the once-per-process
// report of an unimplemented command.
#include "Service/afp/afp_command_names.h"
#include "Service/afp/tests/AFPServerFixture.h"
#include "Service/afp/tests/AFPWire.h"
#include "platform/socket.h"

#include <gtest/gtest.h>

namespace {

using namespace afptest;

// Checks which AFP commands a session may run in each login state, and how commands without an
// implementation are answered and logged. The first test calls the gate directly on a session it
// builds itself, with no server running. The others start the server, open DSI sessions as a
// client would and compare the error codes of the replies. Where a test needs a logged-in session
// it marks the open ones as such instead of going through a login, so the marking comes after the
// sessions are opened. Several results show only in the log, which is searched at the end of the
// test.
class DispatchTest : public AFPServerFixture {};

enum GateState { eGate_NotLoggedIn, eGate_LoggedIn, eGate_LoggedOut, eGate_ExpiredPassword };

TEST_F(DispatchTest, LoginGateTable) {
    // A session object on one end of a socket pair: the gate reads only
    // the session's login state.
    SOCKET pair[2];
    ASSERT_EQ(CreateSocketPair(pair), 0);
    SOCKADDR_STORAGE address{};
    ParseSocketAddress("192.0.2.1", 548, &address);
    auto* session = new afp_session(pair[0], address);

    // One command with the result expected in each of four states. The loops below run the states
    // in the order of the columns.
    struct Row {
        BYTE mCommand;
        AFPResult mNotLoggedIn;
        AFPResult mLoggedIn;
        AFPResult mLoggedOut;
        AFPResult mExpired;
    };
    // An expired password lets only logout and the password change through, and the password
    // change also needs a login: its row reads refused, allowed, refused, allowed. Codes 0 and 255
    // are gated like any command that needs a login.
    const Row rows[] = {
        {kAFPGetSrvrInfo, afpNoErr, afpNoErr, afpNoErr, afpPwdNeedsChangeErr},
        {kAFPLogin, afpNoErr, afpNoErr, afpNoErr, afpPwdNeedsChangeErr},
        {kAFPLoginCont, afpNoErr, afpNoErr, afpNoErr, afpPwdNeedsChangeErr},
        {kAFPLogout, afpNoErr, afpNoErr, afpNoErr, afpNoErr},
        {kAFPGetAuthMethods, afpNoErr, afpNoErr, afpNoErr, afpPwdNeedsChangeErr},
        {kAFPLoginExt, afpNoErr, afpNoErr, afpNoErr, afpPwdNeedsChangeErr},
        {kAFPChangePassword, afpUserNotAuth, afpNoErr, afpUserNotAuth, afpNoErr},
        {kAFPGetSrvrParms, afpUserNotAuth, afpNoErr, afpUserNotAuth, afpPwdNeedsChangeErr},
        {kAFPOpenVol, afpUserNotAuth, afpNoErr, afpUserNotAuth, afpPwdNeedsChangeErr},
        {kAFPGetVolParms, afpUserNotAuth, afpNoErr, afpUserNotAuth, afpPwdNeedsChangeErr},
        {kAFPZzzz, afpUserNotAuth, afpNoErr, afpUserNotAuth, afpPwdNeedsChangeErr},
        {0, afpUserNotAuth, afpNoErr, afpUserNotAuth, afpPwdNeedsChangeErr},
        {255, afpUserNotAuth, afpNoErr, afpUserNotAuth, afpPwdNeedsChangeErr},
    };
    for (const Row& row : rows) {
        session->Login().SetLoggedOut(false);
        session->Login().SetHasExpiredPassword(false);
        EXPECT_EQ(session->check_login_state(row.mCommand), row.mNotLoggedIn) << "not logged in, " << int(row.mCommand);
    }
    // The login mark stays for the rest of the test. The next two states are flags laid over a
    // logged-in session, so the order of these blocks matters.
    session->MarkLoggedIn();
    for (const Row& row : rows) {
        EXPECT_EQ(session->check_login_state(row.mCommand), row.mLoggedIn) << "logged in, " << int(row.mCommand);
    }
    // The logged-out flag outweighs the login mark: the commands that need a login are refused
    // again.
    session->Login().SetLoggedOut(true);
    for (const Row& row : rows) {
        EXPECT_EQ(session->check_login_state(row.mCommand), row.mLoggedOut) << "logged out, " << int(row.mCommand);
    }
    // Cleared first, so that the expired password is all that differs from the logged-in state.
    session->Login().SetLoggedOut(false);
    session->Login().SetHasExpiredPassword(true);
    for (const Row& row : rows) {
        EXPECT_EQ(session->check_login_state(row.mCommand), row.mExpired) << "expired, " << int(row.mCommand);
    }
    // The session closes its own end: closing it here again could close a
    // descriptor another thread has opened since under the same number.
    delete session;
    CloseSocket(pair[1]);
    // Both states give the same error code, so only the wording of the log tells them apart. The
    // two spaces stand around an empty user name.
    EXPECT_TRUE(LogHas("User  (192.0.2.1) has not logged in, but made request for AFPGetSrvrParms (16)"));
    EXPECT_TRUE(LogHas("User  (192.0.2.1) has logged out, but made request for AFPOpenVol (24)"));
}

TEST_F(DispatchTest, BeforeLoginTheGateAnswersAndLoginCommandsReachTheirHandlers) {
    StartServer();
    std::unique_ptr<dsi::Client> client = OpenSession();
    constexpr std::int32_t kBadVersNum = -5003;
    // All cases run in this order on one session; logout comes last, so no other case meets a
    // session that has logged out.
    const std::pair<std::uint8_t, std::int32_t> cases[] = {
        {16, kUserNotAuth},        // FPGetSrvrParms: gated
        {24, kUserNotAuth},        // FPOpenVol
        {0, kUserNotAuth},         // no such command: gated first
        {18, kBadVersNum},         // FPLogin: the login reads an empty version
        {63, kParmErr},            // FPLoginExt: cut short before its method
        {19, kUserNotAuth},        // FPLoginCont without a first step
        {20, 0},                   // FPLogout passes the gate and is answered
    };
    for (const auto& [command, expected] : cases) {
        std::optional<Packet> reply = client->Command(dsi::AFPCommand(command, {0, 0, 0, 0}));
        ASSERT_TRUE(reply.has_value()) << int(command);
        EXPECT_EQ(reply->mErrorCode, expected) << int(command);
        EXPECT_EQ(reply->mTotalLength, 0u);
    }
}

TEST_F(DispatchTest, UnimplementedCommandsAreRefusedAndReportedOnceAtWarn) {
    StartServer();
    std::unique_ptr<dsi::Client> first = OpenSession();
    // A second session tells a report made once per process from one made once per session.
    std::unique_ptr<dsi::Client> second = OpenSession();
    MarkAllSessionsLoggedIn();
    const std::pair<std::uint8_t, std::int32_t> cases[] = {
        {0, kCallNotSupported},   {3, kCallNotSupported},  {25, kCallNotSupported},
        {193, kCallNotSupported}, {255, kCallNotSupported}, {76, kParmErr},
        {33, kParmErr},           {61, kParmErr},          {192, kParmErr},
    };
    // Each command goes out twice in a row, once per session, so the second sending meets a
    // command already reported.
    for (const auto& [command, expected] : cases) {
        for (dsi::Client* client : {first.get(), second.get()}) {
            std::optional<Packet> reply = client->Command(dsi::AFPCommand(command, {0, 0}));
            ASSERT_TRUE(reply.has_value()) << int(command);
            EXPECT_EQ(reply->mErrorCode, expected) << int(command);
        }
    }
    const std::string log = LogText();
    auto count = [&log](const std::string& piece) {
        std::size_t n = 0;
        for (std::size_t at = log.find(piece); at != std::string::npos; at = log.find(piece, at + 1)) {
            ++n;
        }
        return n;
    };
    // The trailing "IP" keeps the repeat line out of this count: the text up to "implemented" is
    // in both lines and would give 2.
    EXPECT_EQ(count("AFPOpenDir command (25) is not implemented.  IP"), 1u);
    EXPECT_EQ(count("AFPOpenDir command (25) is not implemented - already logged this once at WARN."), 1u);
    EXPECT_EQ(count("unknown command (193) is not implemented.  IP"), 1u);
    // These lines are written at every request, so two sessions give 2.
    EXPECT_EQ(count("****   unhandled AFPWrite!  ****"), 2u);
    EXPECT_EQ(count("****   unhandled AFPAddIcon!  ****"), 2u);
}

TEST_F(DispatchTest, CommandsAreTrackedAndGetVolParmsLeavesTheIdleTimeAlone) {
    StartServer();
    std::unique_ptr<dsi::Client> client = OpenSession();
    MarkAllSessionsLoggedIn();
    UINT64 idle = 0;
    // Walks the sessions under the list's lock. With one client open, the value left in idle is
    // that session's.
    auto readIdle = [&idle] {
        SessionList& list = GetSessionList();
        EnterCriticalSection(&list.mLock);
        ForEachSession(list, [&idle](afp_session* session) { idle = session->Activity().IdleTime(); });
        LeaveCriticalSection(&list.mLock);
        return idle;
    };
    ASSERT_TRUE(client->Command(dsi::AFPCommand(16)).has_value());
    const UINT64 afterCounted = readIdle();
    // The idle value acts as the time of the last counted command, not as a duration: it stays
    // equal after command 17 however long the exchange took, and grows after the next 16.
    ASSERT_TRUE(client->Command(dsi::AFPCommand(17, {0, 1, 0, 0})).has_value());
    EXPECT_EQ(readIdle(), afterCounted);
    ASSERT_TRUE(client->Command(dsi::AFPCommand(16)).has_value());
    EXPECT_GT(readIdle(), afterCounted);
}

}  // namespace
