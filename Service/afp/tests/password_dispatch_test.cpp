// FPChangePassword over a real DSI connection, after real logins of
// accounts the test makes and PAM checks: the restricted session of an
// expired password, the change, then a usable session; the refusals; the
// DHCAST128 change; and the code page of cleartext passwords.
#include "Common/ServiceQVNService.h"
#include "Service/afp/tests/AFPServerFixture.h"
#include "Service/afp/tests/AFPWire.h"
#include "Service/foundation/services/server_settings_setters.h"
#include "Service/security/guest_token.h"
#include "Service/security/security_settings.h"
#include "platform/logon.h"
#include "platform/token.h"
#include "tests/support/DHXTestClient.h"
#include "tests/support/Privileges.h"
#include "tests/support/TempRoot.h"
#include "tests/support/TestUsers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>

namespace {

using namespace afptest;

// Drives password changes through a live server and judges them by what a client can do
// afterwards. Cleartext builds the body of a cleartext change, the old password's field followed
// by the new one's. The fixture points logins at a PAM service of its own before the server
// starts; LoggedIn opens a session and checks the login's result, Send returns a command's error
// code, and ExpectUsable shows that the session is past its restrictions. A change is then
// confirmed by logging in anew with the new and the old password, because the session that made it
// proves little about the stored one.
Bytes Cleartext(const std::string& oldPassword, const std::string& newPassword) {
    Bytes data = dsi::CleartextPassword(oldPassword);
    const Bytes second = dsi::CleartextPassword(newPassword);
    data.insert(data.end(), second.begin(), second.end());
    return data;
}

class PasswordDispatchTest : public AFPServerFixture {
protected:
    void SetUp() override {
        AFPServerFixture::SetUp();
        mService = std::make_unique<ServiceQVNService>();
        ASSERT_TRUE(mService->SetServiceName("QuorvantDSIPasswordTest", false));
        WriteTestPAMService(mPAM.Path(), "qvnt-dsi-password-test");
        SetLogonPAMService("qvnt-dsi-password-test", mPAM.Path());
        StartServer();
    }
    void TearDown() override {
        StopServer();
        // Sessions end after the server has stopped, so the count must reach zero before the state
        // they may use is taken down.
        WaitForMemoryState([] { return afp_session::GetLiveSessionCount() == 0; });
        AFPServerFixture::TearDown();
        SetLogonPAMService("quorvant", "");
        mService.reset();
        ResetServerSettingsToDefaults();
    }

    // Returns the reply's error code. Without a reply it records a failure and returns 1, which is
    // no AFP result, so the caller's comparison fails as well. The request must not be empty, as
    // its first byte is read for the messages. A caller that passes no payload pointer thereby
    // asserts that the reply carries no data.
    std::int32_t Send(dsi::Client& client, const Bytes& request, Bytes* payload = nullptr) {
        std::optional<Packet> reply = client.Command(request);
        if (!reply.has_value()) {
            ADD_FAILURE() << "no reply to command " << int(request[0]);
            return 1;
        }
        if (payload != nullptr) {
            *payload = reply->mPayload;
        } else {
            EXPECT_TRUE(reply->mPayload.empty()) << int(request[0]);
        }
        return reply->mErrorCode;
    }
    // The client is returned even when the login is refused, since a mismatch is only recorded.
    // Callers that just want the login checked drop the result, which destroys the client at once.
    std::unique_ptr<dsi::Client> LoggedIn(const std::string& user, const std::string& password,
                                          std::int32_t expected = kNoErr) {
        std::unique_ptr<dsi::Client> client = OpenSession();
        EXPECT_EQ(dsi::LogInWithPassword(*client, "AFP3.1", user, password), expected) << user;
        return client;
    }
    // Past the login gate: the server's parameters come back.
    void ExpectUsable(dsi::Client& client, const std::string& what) {
        Bytes parameters;
        EXPECT_EQ(Send(client, dsi::AFPCommand(kGetSrvrParms), &parameters), kNoErr) << what;
        EXPECT_FALSE(parameters.empty()) << what;
    }

    TempRoot mPAM;
    std::unique_ptr<ServiceQVNService> mService;
};

TEST_F(PasswordDispatchTest, AnExpiredPasswordIsChangedAndTheSessionGoesOnWithTheNewOne) {
    QVNT_SKIP_UNLESS_ROOT("to add accounts and change their passwords");
    TestUser user("qvcpx", "Old-pw12");
    ASSERT_TRUE(user.Made()) << user.Error();
    // Day 0 as the date of the last change makes the account's password expired, to be changed at
    // the next login.
    ASSERT_TRUE(user.Run({"chage", "-d", "0"}));
    gServerSettings.mLogPasswords = false;

    // The login itself succeeds although the password has expired; the restriction shows in the
    // commands that follow.
    std::unique_ptr<dsi::Client> client = LoggedIn(user.Name(), "Old-pw12");
    // Restricted: every command but the logout and the change.
    EXPECT_EQ(Send(*client, dsi::AFPCommand(kGetSrvrParms)), kPwdNeedsChange);
    // A refused change leaves it restricted.
    EXPECT_EQ(Send(*client, dsi::ChangePasswordRequest("Cleartxt Passwrd", user.Name(), Cleartext("Old-pw13", "New-pw34"))),
              kUserNotAuth);
    EXPECT_EQ(Send(*client, dsi::AFPCommand(kGetSrvrParms)), kPwdNeedsChange);

    EXPECT_EQ(Send(*client, dsi::ChangePasswordRequest("Cleartxt Passwrd", user.Name(), Cleartext("Old-pw12", "New-pw34"))),
              kNoErr);
    ExpectUsable(*client, "after the change");
    // The session now acts as the user, with the token the new password
    // gave it.
    unsigned uid = 0xFFFFFFFF;
    SessionList& list = GetSessionList();
    EnterCriticalSection(&list.mLock);
    // The callback keeps the uid of the last session that has a token. One client is connected at
    // this point, so that is its session. The start value 0xFFFFFFFF stays if no token is found,
    // and the comparison then fails. The list's lock is held for the whole walk because server
    // threads share the list.
    ForEachSession(list, [&uid](afp_session* session) {
        if (const TokenRef token = session->GetLogin().GetImpersonationToken()) {
            uid = token->mUid;
        }
    });
    LeaveCriticalSection(&list.mLock);
    EXPECT_EQ(uid, user.Uid());

    // The new password logs in to a usable session, the old one no longer.
    std::unique_ptr<dsi::Client> again = LoggedIn(user.Name(), "New-pw34");
    ExpectUsable(*again, "a new login");
    LoggedIn(user.Name(), "Old-pw12", kUserNotAuth);
    // Both passwords have passed through the server by now, in changes and logins, so the log has
    // had its chances to show them. With mLogPasswords off, a placeholder stands where the new
    // password would be.
    EXPECT_FALSE(LogHas("New-pw34"));
    EXPECT_FALSE(LogHas("Old-pw12"));
    EXPECT_TRUE(LogHas("to '(not logged)'"));
}

TEST_F(PasswordDispatchTest, RefusedChangesAnswerTheirAFPErrorAndChangeNothing) {
    QVNT_SKIP_UNLESS_ROOT("to add accounts and change their passwords");
    TestUser user("qvcpr", "Old-pw12");
    ASSERT_TRUE(user.Made()) << user.Error();
    std::unique_ptr<dsi::Client> client = LoggedIn(user.Name(), "Old-pw12");
    const std::string name = user.Name();
    struct Case {
        const char* mWhat;
        Bytes mRequest;
        std::int32_t mResult;
    };
    // The requests run in order on one session, so each also shows that the refusal before it did
    // not end the session. An unknown method gets the same answer as a wrong old password, while a
    // malformed body, such as 12 bytes in place of two password fields, is a parameter error.
    const Case cases[] = {
        {"same password", dsi::ChangePasswordRequest("Cleartxt Passwrd", name, Cleartext("Old-pw12", "Old-pw12")),
         kPwdSame},
        {"wrong old password", dsi::ChangePasswordRequest("Cleartxt Passwrd", name, Cleartext("Old-pw99", "New-pw34")),
         kUserNotAuth},
        {"too short for the policy", dsi::ChangePasswordRequest("Cleartxt Passwrd", name, Cleartext("Old-pw12", "ab")),
         kPwdPolicy},
        {"unknown method", dsi::ChangePasswordRequest("2-Way Randnum exchange", name, Cleartext("Old-pw12", "New-pw34")),
         kUserNotAuth},
        {"passwords cut short", dsi::ChangePasswordRequest("Cleartxt Passwrd", name, Bytes(12, 'x')), kParmErr},
        {"no method", Bytes{36, 0}, kParmErr},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Send(*client, c.mRequest), c.mResult) << c.mWhat;
    }
    // A session with a valid password stays usable throughout.
    ExpectUsable(*client, "after the refusals");
    LoggedIn(user.Name(), "Old-pw12");

    // A guest has no password to change.
    std::string folder = QVNT_GUEST_LIBRARY_PATH;
    // Cuts the library's path at its last slash, leaving the folder that BuildAFPGuestToken takes.
    folder.resize(folder.rfind('/'));
    SetGuestAccountName("nobody");
    BuildAFPGuestToken(folder);
    ASSERT_TRUE(GetAFPGuestToken());
    SetAllowGuest(true);
    std::unique_ptr<dsi::Client> guest = OpenSession();
    ASSERT_EQ(Send(*guest, dsi::LoginRequest("AFP3.1", "No User Authent", "", {})), kNoErr);
    EXPECT_EQ(Send(*guest, dsi::ChangePasswordRequest("Cleartxt Passwrd", "nobody", Cleartext("a", "b"))),
              kAccessDenied);
    // Guest access and its token outlive the session, so they are withdrawn here and do not carry
    // over into tests that run later in the process.
    SetAllowGuest(false);
    ForgetAFPGuestToken();
}

TEST_F(PasswordDispatchTest, DHCAST128ChangesTakeTwoStepsAndCleartextUsesTheLoginsCodePage) {
    QVNT_SKIP_UNLESS_ROOT("to add accounts and change their passwords");
    TestUser user("qvcpd", "Old-pw12");
    ASSERT_TRUE(user.Made()) << user.Error();
    std::unique_ptr<dsi::Client> client = LoggedIn(user.Name(), "Old-pw12");

    // The round with 0 sends the nonce back unchanged and must be refused; the round with 1
    // answers it properly. The refusal has to come first, because both rounds give Old-pw12 as the
    // old password and the successful one replaces it.
    for (const unsigned add : {0u, 1u}) {
        DHXTestClient dhx;
        Bytes first{0, 0};  // ID 0: the first step
        first.insert(first.end(), dhx.Ma(), dhx.Ma() + 16);
        Bytes payload;
        ASSERT_EQ(Send(*client, dsi::ChangePasswordRequest("DHCAST128", user.Name(), first), &payload), kAuthContinue);
        // 2 bytes of ID, 16 of the server's public value and 32 of the encrypted part that holds
        // the nonce, hence the offsets 2 and 18 below.
        ASSERT_EQ(payload.size(), 50u);
        EXPECT_EQ(payload[0], 1);
        EXPECT_EQ(payload[1], 0);
        dhx.Agree(payload.data() + 2);
        std::uint8_t nonce[16];
        ASSERT_TRUE(dhx.ReadNonce(payload.data() + 18, nonce));
        Bytes plain(nonce, nonce + 16);
        // Adds to the nonce as one 16-byte number with the highest byte first. If it ends in 00
        // FF, adding 1 makes the last byte 256, stored as 00 with carry 1, and the byte before it
        // becomes 01. With 0 to add the loop does not run.
        for (int i = 15, carry = static_cast<int>(add); i >= 0 && carry != 0; --i) {
            const int sum = plain[static_cast<std::size_t>(i)] + carry;
            plain[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(sum);
            carry = sum >> 8;
        }
        // The block is the nonce followed by two password fields of 64 bytes. The zero fill pads
        // and ends both passwords, whose 8 bytes are copied without a null. The new password comes
        // first here, the reverse of the cleartext order.
        plain.resize(16 + 128, 0);
        std::memcpy(plain.data() + 16, "Dhx-new1", 8);
        std::memcpy(plain.data() + 16 + 64, "Old-pw12", 8);
        // The second step repeats the ID from the server's reply, which ties it to the exchange
        // begun in the first.
        Bytes second{payload[0], payload[1]};
        const Bytes block = dhx.Cipher(true, DHXTestClient::kClientToServerIV, plain);
        second.insert(second.end(), block.begin(), block.end());
        // A block without the server's nonce plus one is no change.
        EXPECT_EQ(Send(*client, dsi::ChangePasswordRequest("DHCAST128", user.Name(), second)),
                  add == 1 ? kNoErr : kUserNotAuth)
            << add;
    }
    LoggedIn(user.Name(), "Old-pw12", kUserNotAuth);
    std::unique_ptr<dsi::Client> again = LoggedIn(user.Name(), "Dhx-new1");

    // Byte 0x8E is "é" in the login's code page: the changed password is
    // the one a login with the same bytes, or PAM with its UTF-8, accepts.
    const std::string macRoman = "Caf\x8E-pw1";
    EXPECT_EQ(Send(*again, dsi::ChangePasswordRequest("Cleartxt Passwrd", user.Name(), Cleartext("Dhx-new1", macRoman))),
              kNoErr);
    LoggedIn(user.Name(), macRoman);
    TokenRef token;
    // Asks for the logon directly, without the AFP server, so a conversion error made alike in the
    // change and the login would still show.
    EXPECT_EQ(LogonUserW(Utf8ToUtf16(user.Name()), WString(), u"Caf\u00e9-pw1", LOGON32_LOGON_NETWORK,
                         LOGON32_PROVIDER_DEFAULT, &token),
              ERROR_SUCCESS);
}

}  // namespace

TEST_F(PasswordDispatchTest, AnAgeingPasswordIsAnnouncedInTheServerMessage) {
    QVNT_SKIP_UNLESS_ROOT("to add accounts and age their passwords");
    gServerSettings.mSendPasswordExpirationWarnings = true;
    TestUser user("qvpwm", "Age-pw12");
    ASSERT_TRUE(user.Made()) << user.Error();
    // Changed 30 days ago, good for 42: twelve days (less today's part) left.
    constexpr std::time_t kDay = 86400;
    // Rounds down to midnight UTC before going back 30 days, so the date printed is exact. The
    // password then runs out at midnight 12 days after today's: at 06:00 UTC 11.75 days remain,
    // announced as 11.
    const std::time_t changed = (std::time(nullptr) / kDay - 30) * kDay;
    char date[32];
    std::strftime(date, sizeof(date), "%Y-%m-%d", std::gmtime(&changed));
    ASSERT_TRUE(user.Run({"chage", "-M", "42", "-d", date}));

    std::unique_ptr<dsi::Client> client = LoggedIn(user.Name(), "Age-pw12");
    ExpectUsable(*client, "a password that only ages");
    // FPGetSrvrMsg, a server message in UTF-8: the warning follows what
    // else the server has to say.
    constexpr std::uint8_t kGetSrvrMsg = 38;
    Bytes reply;
    ASSERT_EQ(Send(*client, Bytes{kGetSrvrMsg, 0, 0, 1, 0, 2}, &reply), kNoErr);
    // Six bytes precede the text in the reply, and the string below starts after them, so a
    // shorter reply has to stop the test here.
    ASSERT_GE(reply.size(), 6u);
    const std::string text(reply.begin() + 6, reply.end());
    EXPECT_NE(text.find("Your password will expire in 11 days."), std::string::npos) << text;
}
