// Password changes through PAM and password ages from the shadow database,
// with accounts made by the test and a PAM service of the test's own whose
// password policy is pam_unix's.
#include "platform/password_change.h"

#include "platform/logon.h"
#include "platform/win_errors.h"
#include "tests/support/Privileges.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TempRoot.h"
#include "tests/support/TestUsers.h"

#include <gtest/gtest.h>

#include <ctime>

namespace {

// Points logons at a PAM service written under each test's own temporary root. That setting lives
// outside the fixture object, so the teardown puts back the name "quorvant" with an empty root for
// whatever runs next.
class PasswordChangeTest : public ::testing::Test {
protected:
    void SetUp() override {
        WriteTestPAMService(mRoot.Path(), "qvnt-pw-test");
        SetLogonPAMService("qvnt-pw-test", mRoot.Path());
    }
    void TearDown() override { SetLogonPAMService("quorvant", ""); }

    // Hands back the error code alone. The token is a local and goes when the call returns, so a
    // caller learns whether the password is accepted and keeps no session.
    static DWORD Logon(const TestUser& user, const WString& password) {
        TokenRef token;
        return LogonUserW(Utf8ToUtf16(user.Name()), WString(), password, LOGON32_LOGON_NETWORK,
                          LOGON32_PROVIDER_DEFAULT, &token);
    }

    TempRoot mRoot;
};

TEST_F(PasswordChangeTest, TheNewPasswordLogsOnAndTheOldNoLonger) {
    QVNT_SKIP_UNLESS_ROOT("to add accounts");
    // Each pass makes a fresh account, because the pass before has already changed its password.
    for (const bool expired : {false, true}) {
        TestUser user("qvpwc", "old-pw12");
        ASSERT_TRUE(user.Made()) << user.Error();
        // A last-change day of 0 makes the password due for change at the next logon. The logon
        // proves that state first: the old password is right, yet the answer is
        // ERROR_PASSWORD_MUST_CHANGE.
        if (expired) {
            ASSERT_TRUE(user.Run({"chage", "-d", "0"}));
            ASSERT_EQ(Logon(user, u"old-pw12"), ERROR_PASSWORD_MUST_CHANGE);
        }
        // The é takes one UTF-16 unit but two UTF-8 bytes, so the change and the later logon must
        // agree on its encoding.
        EXPECT_EQ(ChangeUserPasswordW(Utf8ToUtf16(user.Name()), u".", u"old-pw12", u"Fresh\u00e9Pw9"), ERROR_SUCCESS)
            << expired;
        EXPECT_EQ(Logon(user, u"Fresh\u00e9Pw9"), ERROR_SUCCESS) << expired;
        EXPECT_EQ(Logon(user, u"old-pw12"), ERROR_LOGON_FAILURE) << expired;
    }
}

TEST_F(PasswordChangeTest, RefusalsCarryTheWindowsErrorOfTheirCause) {
    QVNT_SKIP_UNLESS_ROOT("to add accounts");
    TestUser user("qvpwr", "old-pw12");
    ASSERT_TRUE(user.Made()) << user.Error();
    const WString name = Utf8ToUtf16(user.Name());
    struct Case {
        const char* mWhat;
        WString mUser;
        WString mOld;
        WString mNew;
        DWORD mError;
    };
    const Case cases[] = {
        {"wrong old password", name, u"old-pw13", u"Fresh-Pw9", ERROR_INVALID_PASSWORD},
        {"unknown account", u"qvnt-no-such-user", u"old-pw12", u"Fresh-Pw9", NERR_UserNotFound},
        {"empty name", u"", u"old-pw12", u"Fresh-Pw9", NERR_UserNotFound},
        {"too short for the policy", name, u"old-pw12", u"ab", NERR_PasswordTooShort},
        {"empty new password", name, u"old-pw12", u"", NERR_PasswordTooShort},
        {"longer than PAM takes", name, u"old-pw12", WString(kMaxPAMPasswordBytes + 1, u'x'), NERR_PasswordTooShort},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ChangeUserPasswordW(c.mUser, u".", c.mOld, c.mNew), c.mError) << c.mWhat;
    }
    // Nothing changed.
    EXPECT_EQ(Logon(user, u"old-pw12"), ERROR_SUCCESS);
}

TEST_F(PasswordChangeTest, AgesComeFromTheShadowDatabase) {
    QVNT_SKIP_UNLESS_ROOT("to add accounts");
    TestUser user("qvpwa", "old-pw12");
    ASSERT_TRUE(user.Made()) << user.Error();
    const WString name = Utf8ToUtf16(user.Name());
    const UINT64 now = static_cast<UINT64>(std::time(nullptr));
    const UINT64 today = now / 86400;
    char changed[32];
    // Midnight UTC 33 days ago, which is still inside the 42-day limit set below.
    const std::time_t when = static_cast<std::time_t>((today - 33) * 86400);
    // gmtime and not localtime: west of Greenwich, local time would print the day before.
    std::strftime(changed, sizeof(changed), "%Y-%m-%d", std::gmtime(&when));
    ASSERT_TRUE(user.Run({"chage", "-M", "42", "-d", changed}));
    PasswordAgeInfo info;
    ASSERT_EQ(GetUserPasswordAge(name, now, &info), ERROR_SUCCESS);
    EXPECT_FALSE(info.mNeverExpires);
    EXPECT_EQ(info.mMaxAge, 42u * 86400);
    // The age runs from midnight of the change day. At 10:00 UTC it is 33 * 86400 + 36000 =
    // 2887200 seconds.
    EXPECT_EQ(info.mAge, now - (today - 33) * 86400);

    // A limit of 99999 days reads as kPasswordAgeForever, while -1 removes the limit and shows in
    // mNeverExpires.
    ASSERT_TRUE(user.Run({"chage", "-M", "99999"}));
    ASSERT_EQ(GetUserPasswordAge(name, now, &info), ERROR_SUCCESS);
    EXPECT_EQ(info.mMaxAge, kPasswordAgeForever);
    ASSERT_TRUE(user.Run({"chage", "-M", "-1"}));
    ASSERT_EQ(GetUserPasswordAge(name, now, &info), ERROR_SUCCESS);
    EXPECT_TRUE(info.mNeverExpires);

    EXPECT_EQ(GetUserPasswordAge(u"qvnt-no-such-user", now, &info), static_cast<DWORD>(ERROR_NO_SUCH_USER));
}

}  // namespace
