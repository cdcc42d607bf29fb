// What a failed login tells the administrator: a bad password for a user
// of the default domains, where an account of that name exists on this
// host, is named in the log and the event log.
#include "Common/ServiceQVNService.h"
#include "Service/afp/tests/AFPServerFixture.h"
#include "Service/afp/tests/AFPWire.h"
#include "Service/foundation/base/server_settings.h"
#include "platform/logon.h"
#include "tests/support/EventReads.h"
#include "tests/support/Privileges.h"
#include "tests/support/TempRoot.h"
#include "tests/support/TestUsers.h"

#include <gtest/gtest.h>

namespace {

using namespace afptest;

// Runs an AFP server whose password checks go to a PAM service file written for the test, sends it
// failed cleartext logins and reads the event texts back. SetUp selects the PAM service before the
// server starts, so the first login already meets it. TearDown goes the other way: the server
// stops and the live sessions drain to zero before the service object is freed and the settings
// are reset.
class LoginEventsTest : public AFPServerFixture {
protected:
    void SetUp() override {
        AFPServerFixture::SetUp();
        mService = std::make_unique<ServiceQVNService>();
        ASSERT_TRUE(mService->SetServiceName("QuorvantLoginEventsTest", false));
        WriteTestPAMService(mPAM.Path(), "qvnt-login-events-test");
        SetLogonPAMService("qvnt-login-events-test", mPAM.Path());
        StartServer();
    }
    void TearDown() override {
        StopServer();
        WaitForMemoryState([] { return afp_session::GetLiveSessionCount() == 0; });
        AFPServerFixture::TearDown();
        SetLogonPAMService("quorvant", "");
        mService.reset();
        ResetServerSettingsToDefaults();
    }

    TempRoot mPAM;
    std::unique_ptr<ServiceQVNService> mService;
};

TEST_F(LoginEventsTest, ABadPasswordForTheDefaultDomainsNamesTheLocalAccountOfThatName) {
    QVNT_SKIP_UNLESS_ROOT("to add an account");
    TestUser user("qvbad", "right-pw");
    ASSERT_TRUE(user.Made()) << user.Error();
    // The setting is a list of null-terminated names closed by one more null: ELSEWHERE1, null,
    // ELSEWHERE2, null, null. The inner null needs push_back, because appending a literal stops at
    // its first null. The event shows the names joined with a comma and a space.
    WString domains = u"ELSEWHERE1";
    domains.push_back(u'\0');
    domains += u"ELSEWHERE2";
    domains.append(2, u'\0');
    SetDefaultDomainName(domains);
    std::unique_ptr<dsi::Client> client = OpenSession();
    std::optional<Packet> reply = client->Command(
        dsi::LoginRequest("AFP3.1", "Cleartxt Passwrd", user.Name(), dsi::CleartextPassword("wrong")));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->mErrorCode, kUserNotAuth);
    const std::string expected = "User '" + user.Name() +
                                 "' attempted to authenticate against domain(s) \"ELSEWHERE1, ELSEWHERE2\" but entered "
                                 "an invalid password.  However, there is a user with the same name on the local "
                                 "machine.";
    bool found = false;
    // Events from elsewhere may be in the list too, so one text that contains the sentence is
    // enough, whatever stands around it.
    for (const std::string& text : ReadEventTexts()) {
        found = found || text.find(expected) != std::string::npos;
    }
    EXPECT_TRUE(found) << expected;
    // An unknown name is only a failed login.
    reply = client->Command(dsi::LoginRequest("AFP3.1", "Cleartxt Passwrd", "qvnobody-here", dsi::CleartextPassword("x")));
    ASSERT_TRUE(reply.has_value());
    // The client gets the same error as for the existing account, so the reply does not reveal
    // which names exist.
    EXPECT_EQ(reply->mErrorCode, kUserNotAuth);
}

}  // namespace
