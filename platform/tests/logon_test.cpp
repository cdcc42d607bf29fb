// Logons through PAM with accounts made by the test and a PAM service of
// the test's own.
#include "platform/logon.h"

#include "platform/accounts.h"
#include "platform/last_error.h"
#include "platform/password_change.h"
#include "platform/process_capabilities.h"
#include "platform/win_errors.h"
#include "tests/support/Privileges.h"
#include "tests/support/RunProgram.h"
#include "tests/support/TempRoot.h"
#include "tests/support/TestUsers.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

namespace {

class LogonTest : public ::testing::Test {
protected:
    void SetUp() override {
        WriteTestPAMService(mRoot.Path(), "qvnt-test");
        SetLogonPAMService("qvnt-test", mRoot.Path());
    }
    void TearDown() override { SetLogonPAMService("quorvant", ""); }

    TempRoot mRoot;
};

TEST_F(LogonTest, TheRightPasswordGivesTheAccountsToken) {
    QVNT_SKIP_UNLESS_ROOT("to add accounts");
    TestUser user("qvlog", "s3cret pass");
    ASSERT_TRUE(user.Made()) << user.Error();
    std::string output;
    ASSERT_EQ(RunProgram({"groupadd", user.Name() + "x"}, &output), 0) << output;
    ASSERT_EQ(RunProgram({"usermod", "-aG", user.Name() + "x", user.Name()}, &output), 0) << output;
    std::string extraGid;
    RunProgram({"getent", "group", user.Name() + "x"}, &extraGid);

    TokenRef token;
    // The domain may be empty, "." or the machine's own name, in any case.
    WString machine = GetAccountDomainName();
    std::transform(machine.begin(), machine.end(), machine.begin(),
                   [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; });
    for (const WString& domain : {WString(), WString(u"."), machine}) {
        ASSERT_EQ(LogonUserW(Utf8ToUtf16(user.Name()), domain, u"s3cret pass", LOGON32_LOGON_NETWORK,
                             LOGON32_PROVIDER_DEFAULT, &token),
                  ERROR_SUCCESS)
            << Utf16ToUtf8(domain);
        ASSERT_TRUE(token);
        EXPECT_EQ(token->mUid, user.Uid());
        EXPECT_EQ(token->mGid, user.Gid());
        EXPECT_NE(std::find(token->mGroups.begin(), token->mGroups.end(), user.Gid()), token->mGroups.end());
        EXPECT_EQ(token->mGroups.size(), 2u);  // its own group and the extra one
    }
    RunProgram({"groupdel", user.Name() + "x"}, &output);
}

TEST_F(LogonTest, RefusalsCarryTheWindowsErrorOfTheirCause) {
    QVNT_SKIP_UNLESS_ROOT("to add accounts");
    struct Case {
        const char* mWhat;
        std::vector<std::string> mChange;  // a tool run on the account first
        const char16_t* mPassword;
        DWORD mError;
    };
    const Case cases[] = {
        {"wrong password", {}, u"not it", ERROR_LOGON_FAILURE},
        {"empty password", {}, u"", ERROR_LOGON_FAILURE},
        {"password must change", {"chage", "-d", "0"}, u"right one", ERROR_PASSWORD_MUST_CHANGE},
        {"account expired", {"chage", "-E", "1"}, u"right one", ERROR_ACCOUNT_EXPIRED},
        {"account locked", {"usermod", "-L"}, u"right one", ERROR_LOGON_FAILURE},
    };
    for (const Case& c : cases) {
        TestUser user("qvref", "right one");
        ASSERT_TRUE(user.Made()) << user.Error();
        if (!c.mChange.empty()) {
            std::vector<std::string> command = c.mChange;
            command.push_back(user.Name());
            std::string output;
            ASSERT_EQ(RunProgram(command, &output), 0) << output;
        }
        TokenRef token;
        EXPECT_EQ(LogonUserW(Utf8ToUtf16(user.Name()), u"", c.mPassword, LOGON32_LOGON_NETWORK,
                             LOGON32_PROVIDER_DEFAULT, &token),
                  c.mError)
            << c.mWhat;
        EXPECT_EQ(GetLastError(), c.mError) << c.mWhat;
        EXPECT_FALSE(token) << c.mWhat;
    }
    TokenRef token;
    EXPECT_EQ(LogonUserW(u"qvnobodyatall", u"", u"x", LOGON32_LOGON_NETWORK, LOGON32_PROVIDER_DEFAULT, &token),
              ERROR_LOGON_FAILURE);
    EXPECT_EQ(LogonUserW(u"", u"", u"x", LOGON32_LOGON_NETWORK, LOGON32_PROVIDER_DEFAULT, &token),
              ERROR_INVALID_PARAMETER);
}

// The service's own conditions: a process that gave up every capability
// it does not keep (and set no_new_privs) still logs users on and changes
// their passwords through PAM; PAM's failure delay (pam_unix keeps one
// unless told "nodelay") is handed back to the caller instead of slept.
TEST_F(LogonTest, UnderTheServicesCapabilitiesPAMLogsOnAndChangesPasswordsAndHandsBackItsDelay) {
    QVNT_SKIP_UNLESS_ROOT("to add accounts and give up capabilities");
    TestUser user("qvcap", "old-pass");
    ASSERT_TRUE(user.Made()) << user.Error();
    std::ofstream(mRoot.Path() + "/qvnt-delay-test") << "auth required pam_unix.so\n"
                                                        "account required pam_unix.so\n"
                                                        "password required pam_unix.so\n";
    SetLogonPAMService("qvnt-delay-test", mRoot.Path());
    const WString name = Utf8ToUtf16(user.Name());
    // In a child: the capabilities of this process stay as they are.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int step = 10;
        TokenRef token;
        if (!RestrictProcessCapabilities()) _exit(step);
        ++step;
        if (LogonUserW(name, u"", u"wrong", LOGON32_LOGON_NETWORK, LOGON32_PROVIDER_DEFAULT, &token) !=
            ERROR_LOGON_FAILURE)
            _exit(step);
        ++step;
        if (GetLastLogonFailureDelay() == 0) _exit(step);
        ++step;
        if (LogonUserW(name, u"", u"old-pass", LOGON32_LOGON_NETWORK, LOGON32_PROVIDER_DEFAULT, &token) !=
                ERROR_SUCCESS ||
            GetLastLogonFailureDelay() != 0)
            _exit(step);
        ++step;
        if (ChangeUserPasswordW(name, u"", u"old-pass", u"new-pass-2") != ERROR_SUCCESS) _exit(step);
        ++step;
        if (LogonUserW(name, u"", u"new-pass-2", LOGON32_LOGON_NETWORK, LOGON32_PROVIDER_DEFAULT, &token) !=
            ERROR_SUCCESS)
            _exit(step);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // 10: giving up capabilities; 11-12: the refusal and its delay; 13: the
    // logon; 14: the password change; 15: the logon with the new password.
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
