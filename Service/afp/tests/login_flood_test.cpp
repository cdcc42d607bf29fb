// A flood of wrong-password logins over loopback while an established
// session works: 600 connections each send a cleartext FPLogin with a bad
// password for one account, with PAM's failure delay on (pam_unix without
// "nodelay"). Meanwhile the established session's FPGetVolParms requests
// are all answered, and a guest login on a new connection succeeds. A
// single bad login is answered afpUserNotAuth (after PAM's delay, which a
// timer keeps), and the repeated guesses are held back by the back-off.
#include "Service/afp/tests/VolumeSessionFixture.h"

#include "Service/security/guest_token.h"
#include "Service/security/security_settings.h"
#include "Service/foundation/services/server_settings_setters.h"
#include "platform/logon.h"
#include "tests/support/Privileges.h"
#include "tests/support/TempRoot.h"
#include "tests/support/TestUsers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

namespace {

using namespace afptest;

constexpr int kFloodConnections = 600;
constexpr int kFloodThreads = 6;

// A DSICommand carrying `afp`, sent without waiting for its reply.
Bytes DSICommandPacket(std::uint16_t requestID, const Bytes& afp) {
    Bytes packet{0, dsi::kCommand};
    PutU16(packet, requestID);
    PutU32(packet, 0);
    PutU32(packet, static_cast<std::uint32_t>(afp.size()));
    PutU32(packet, 0);
    Append(packet, afp);
    return packet;
}

class LoginFloodTest : public VolumeSessionFixture {
protected:
    void SetUp() override {
        VolumeSessionFixture::SetUp();
        // PAM's own failure delay stays on: the server must keep it
        // without a thread.
        std::ofstream(mPAM.Path() + "/qvnt-login-flood-test") << "auth required pam_unix.so\n"
                                                                 "account required pam_unix.so\n";
        SetLogonPAMService("qvnt-login-flood-test", mPAM.Path());
    }
    void TearDown() override {
        SetLogonPAMService("quorvant", "");
        VolumeSessionFixture::TearDown();
    }

    TempRoot mPAM;
};

TEST_F(LoginFloodTest, AFloodOfBadLoginsStallsNeitherAnEstablishedSessionNorAGuestLogin) {
    QVNT_SKIP_UNLESS_ROOT("to add an account and act as the guest");
    TestUser user("qvflood", "right-pw");
    ASSERT_TRUE(user.Made()) << user.Error();
    std::string folder = QVNT_GUEST_LIBRARY_PATH;
    folder.resize(folder.rfind('/'));
    SetGuestAccountName("nobody");
    BuildAFPGuestToken(folder);
    ASSERT_TRUE(GetAFPGuestToken());
    SetAllowGuest(true);

    // The established session, with the volume open.
    // Its deadline is generous for one request, yet shorter than a queue
    // of guesses would make it wait if they held the file pool's workers.
    BringVolumeOnline();
    auto working = std::make_unique<dsi::Client>(std::chrono::seconds(20));
    ASSERT_TRUE(working->Connect("127.0.0.1", mPort));
    ASSERT_TRUE(working->OpenSession().has_value());
    MarkAllSessionsLoggedIn();
    const Packet opened = Ask(*working, Bytes{kOpenVol, 0, 0x00, 0x20, 4, 'D', 'a', 't', 'a'});
    ASSERT_EQ(opened.mErrorCode, kNoErr);
    mVolumeID = U16(opened.mPayload, 2);
    ASSERT_NE(mVolumeID, 0);
    Bytes volParms{kGetVolParms, 0};
    PutU16(volParms, mVolumeID);
    PutU16(volParms, 0x0001);  // attributes

    // One bad login is refused (PAM's delay kept by a timer).
    const Bytes badLogin = dsi::LoginRequest("AFP3.2", "Cleartxt Passwrd", user.Name(), dsi::CleartextPassword("wrong"));
    {
        std::unique_ptr<dsi::Client> one = OpenSession();
        std::optional<Packet> reply = one->Command(badLogin);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->mErrorCode, -5023);  // afpUserNotAuth
    }

    // The flood: every connection opens a session and sends its guess.
    std::vector<std::unique_ptr<dsi::Client>> flood(kFloodConnections);
    std::atomic<int> sent{0};
    std::atomic<bool> floodFailed{false};
    std::vector<std::thread> senders;
    for (int t = 0; t < kFloodThreads; ++t) {
        senders.emplace_back([&, t] {
            for (int i = t; i < kFloodConnections; i += kFloodThreads) {
                auto client = std::make_unique<dsi::Client>();
                if (!client->Connect("127.0.0.1", mPort) || !client->OpenSession().has_value() ||
                    !client->SendBytes(DSICommandPacket(100, badLogin))) {
                    floodFailed = true;
                    return;
                }
                flood[static_cast<std::size_t>(i)] = std::move(client);
                ++sent;
            }
        });
    }

    // The established session goes on working while the guesses come in,
    // and for a while after every one of them is in.
    int answered = 0;
    int afterFlood = 0;
    while (afterFlood < 50) {
        std::optional<Packet> reply = working->Command(volParms);
        ASSERT_TRUE(reply.has_value()) << "FPGetVolParms " << answered << " went unanswered during the flood";
        ASSERT_EQ(reply->mErrorCode, kNoErr);
        ++answered;
        if (sent.load() == kFloodConnections || floodFailed.load()) {
            ++afterFlood;
        }
    }
    for (std::thread& sender : senders) {
        sender.join();
    }
    ASSERT_FALSE(floodFailed.load()) << "only " << sent.load() << " flood connections were made";

    // A guest logs in meanwhile.
    std::unique_ptr<dsi::Client> guest = OpenSession();
    std::optional<Packet> guestReply = guest->Command(dsi::LoginRequest("AFP3.2", "No User Authent", "", {}));
    ASSERT_TRUE(guestReply.has_value());
    EXPECT_EQ(guestReply->mErrorCode, kNoErr);
    std::optional<Packet> still = working->Command(volParms);
    ASSERT_TRUE(still.has_value());
    EXPECT_EQ(still->mErrorCode, kNoErr);

    // The repeated guesses were held back, and said so.
    EXPECT_TRUE(WaitForMemoryState([] { return LogHas("held back"); }));
    // The guessers hang up with their logins outstanding: their sessions
    // end without waiting for the held guesses' turns.
    flood.clear();
    guest.reset();
    working.reset();
    EXPECT_TRUE(WaitForMemoryState([] { return afp_session::GetLiveSessionCount() == 0; }))
        << afp_session::GetLiveSessionCount() << " sessions are left";
}

}  // namespace
