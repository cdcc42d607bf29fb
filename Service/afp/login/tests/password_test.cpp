// Password expiration: the decision from a password's age (table), and
// logins of accounts whose shadow entries the test ages with chage.
#include "Service/afp/login/afp_session_login.h"

#include "Common/ServiceQVNService.h"
#include "Service/afp/login/tests/PAMLoginFixture.h"
#include "Service/foundation/base/server_settings.h"
#include "Service/foundation/services/server_settings_setters.h"
#include "platform/logon.h"
#include "platform/password_change.h"
#include "tests/support/DSIClient.h"
#include "tests/support/Privileges.h"
#include "tests/support/TempRoot.h"
#include "tests/support/TestUsers.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <ctime>

namespace {

// Ages, maximums and remaining times are counted in seconds, so whole days are written as
// multiples of this.
constexpr DWORD kDay = 86400;

TEST(PasswordExpirationTest, DecisionsFollowTheAgeTheMaximumAndTheSettings) {
    struct Case {
        const char* mWhat;
        DWORD mAge;
        DWORD mMax;
        bool mExpired;
        bool mSend;
        DWORD mForced;
        bool mForce;
        bool mWarn;
        DWORD mLeft;
    };
    // With a maximum of 42 days, warnings start at an age of 42 - 14 = 28 days, so the row aged 30
    // days warns and the row aged 20 does not.
    const DWORD threshold = 14 * kDay;
    // Two rows have a maximum shorter than the period taken from it. With unsigned DWORDs, 5 - 10
    // days would wrap to a huge number that an age of one day does not exceed, yet that row
    // expects a forced change. The row with 10 - 14 days guards the threshold in the same way.
    const Case cases[] = {
        {"warned with 12 days left", 30 * kDay, 42 * kDay, false, true, 0, false, true, 12 * kDay},
        {"forced: 33 > 42 - 10, and then no warning", 33 * kDay, 42 * kDay, false, true, 10 * kDay, true, false, 0},
        {"not yet within the threshold", 20 * kDay, 42 * kDay, false, true, 0, false, false, 0},
        {"threshold past the maximum always applies", kDay, 10 * kDay, false, true, 0, false, true, 9 * kDay},
        {"period past the maximum always applies", kDay, 5 * kDay, false, true, 10 * kDay, true, false, 0},
        {"warnings off", 30 * kDay, 42 * kDay, false, false, 0, false, false, 0},
        {"already expired at logon: no warning", 30 * kDay, 42 * kDay, true, true, 0, false, false, 0},
        {"maximum forever never warns", 30 * kDay, kPasswordAgeForever, false, true, 10 * kDay, false, false, 0},
        {"past the maximum", 43 * kDay, 42 * kDay, false, true, 10 * kDay, false, false, 0},
    };
    for (const Case& c : cases) {
        const PasswordExpirationDecision d =
            DecidePasswordExpiration(c.mAge, c.mMax, c.mExpired, c.mSend, threshold, c.mForced);
        EXPECT_EQ(d.mForceChange, c.mForce) << c.mWhat;
        EXPECT_EQ(d.mWarn, c.mWarn) << c.mWhat;
        // The time left is reported along with a warning and is otherwise zero: at 20 of 42 days,
        // 22 days remain but 0 is expected.
        EXPECT_EQ(d.mSecondsUntilExpiration, c.mLeft) << c.mWhat;
    }
    // Part days are dropped, so a day and a half reads as 1 day, in the singular, and anything
    // under a full day reads as today.
    const std::pair<DWORD, const char16_t*> texts[] = {
        {12 * kDay, u"Your password will expire in 12 days."},
        {kDay + kDay / 2, u"Your password will expire in 1 day."},
        {kDay / 2, u"Your password expires today."},  // 41.5 days into 42
    };
    for (const auto& [left, text] : texts) {
        EXPECT_EQ(FormatPasswordExpirationMessage(left), WString(text)) << left;
    }
}

class PasswordLoginTest : public PAMLoginFixture {
protected:
    PasswordLoginTest() : PAMLoginFixture("QuorvantPasswordTest", "qvnt-password-test") {}

    // Makes the password `days` old with a maximum age of `max` days.
    static void Age(TestUser& user, unsigned days, unsigned max) {
        // chage takes a date, so the time is cut to whole UTC days first. For 1700000000 that is
        // day 19675; 30 days earlier is day 19645, or 1697328000, midnight on 2023-10-15. gmtime
        // has to match this: local time west of UTC would print the day before.
        const std::time_t when = static_cast<std::time_t>((std::time(nullptr) / kDay - days) * kDay);
        char date[32];
        std::strftime(date, sizeof(date), "%Y-%m-%d", std::gmtime(&when));
        ASSERT_TRUE(user.Run({"chage", "-M", std::to_string(max), "-d", date}));
    }
    static AFPResult Login(afp_session_login& session, const TestUser& user, const std::string& password) {
        const std::vector<BYTE> request = dsi::LoginRequest("AFP3.1", "Cleartxt Passwrd", user.Name(),
                                                            dsi::CleartextPassword(password));
        const AFPResult result = session.do_afp_login(request.data(), request.size(), false).mResult;
        // Ends any impersonation left by the login, so that the account and chage steps that
        // follow run under the test's own identity. The result is taken first.
        RevertToSelf();
        return result;
    }
};

TEST_F(PasswordLoginTest, AnAgeingPasswordWarnsOrForcesAChangeAtLogin) {
    QVNT_SKIP_UNLESS_ROOT("to add accounts and age their passwords");
    gServerSettings.mSendPasswordExpirationWarnings = true;
    {
        TestUser user("qvpwe", "pw-ages1");
        ASSERT_TRUE(user.Made()) << user.Error();
        // Leaves at most 42 - 30 = 12 days. No threshold is set here, so the warning depends on
        // the one already in force.
        Age(user, 30, 42);
        afp_session_login session(11);
        ASSERT_EQ(Login(session, user, "pw-ages1"), afpNoErr);
        EXPECT_FALSE(session.HasExpiredPassword());
        EXPECT_TRUE(session.WarnsOfPasswordExpiration());
        EXPECT_TRUE(session.IsPasswordWarningPending());
        // Twelve days less the part of today that has passed.
        const DWORD left = session.GetSecondsUntilExpiration();
        EXPECT_GT(left, 11 * kDay);
        EXPECT_LE(left, 12 * kDay);
        // The text is built from the same reading because it varies with the hour: at noon UTC
        // 11.5 days are left, which reads as 11 days.
        EXPECT_EQ(session.GetPasswordExpirationMessage(), FormatPasswordExpirationMessage(left));
    }
    {
        TestUser user("qvpwf", "pw-ages2");
        ASSERT_TRUE(user.Made()) << user.Error();
        Age(user, 33, 42);
        // Must be set before the login it decides: 33 days exceeds 42 - 10 = 32. It stays set for
        // the next block too.
        gServerSettings.mForcedPasswordChangePeriod = 10 * kDay;
        afp_session_login session(12);
        ASSERT_EQ(Login(session, user, "pw-ages2"), afpNoErr);
        // A forced change does not fail the login. It succeeds, and the session then reports the
        // password as expired in place of a warning.
        EXPECT_TRUE(session.HasExpiredPassword());
        EXPECT_FALSE(session.WarnsOfPasswordExpiration());
    }
    {
        // The usual maximum of 99999 days is no maximum.
        TestUser user("qvpwn", "pw-ages3");
        ASSERT_TRUE(user.Made()) << user.Error();
        // In seconds this maximum is 8,639,913,600, more than a 32-bit DWORD holds. The ten-day
        // forced period from the block above still applies, so this also shows that it has no
        // effect without a real maximum.
        Age(user, 33, 99999);
        afp_session_login session(13);
        ASSERT_EQ(Login(session, user, "pw-ages3"), afpNoErr);
        EXPECT_FALSE(session.HasExpiredPassword());
        EXPECT_FALSE(session.WarnsOfPasswordExpiration());
    }
}

}  // namespace
