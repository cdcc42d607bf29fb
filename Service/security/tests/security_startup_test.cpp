// What the security layer sets up for the process, seen from outside: the
// debug dump of a real account's token, and the service's protected
// registry key, which a client's thread cannot open while the service and
// the administrators can.
#include "Common/cindral_registry_keys.h"
#include "Service/security/tests/sid_helpers.h"
#include "Common/debug_settings.h"
#include "Common/tests/LogFixture.h"
#include "Service/foundation/base/server_settings.h"
#include "Service/security/account_directory.h"
#include "Service/security/afp_security_startup.h"
#include "Service/security/security_services.h"
#include "Service/security/sid_helpers.h"
#include "platform/accounts.h"
#include "platform/logon.h"
#include "platform/registry.h"
#include "tests/support/Privileges.h"
#include "tests/support/TestUsers.h"

#include <algorithm>

namespace {


// Takes the part of several accounts by impersonating them on the test's thread and looks at what
// comes out: log text and registry result codes. SetUp raises the log category to debug level,
// without which LogTokenInfo writes nothing. LoggedBy cuts out what one piece of work added to the
// log, and Messages strips it to bare text that can be compared. Impersonation and server settings
// outlast the calls that change them, so they are undone before the next test.
class SecurityStartup : public LogFixture {
protected:
    void SetUp() override {
        QVNT_SKIP_UNLESS_ROOT("for test accounts and to act as them");
        LogFixture::SetUp();
        StartLog();
        SetDebugThreshold(eDebugCategory_AfpSecurity, eDebugLevel_Debug);
    }
    void TearDown() override {
        // Comes before the base class's clean-up, so that it runs with the service's own rights
        // even if an ASSERT returned while the thread was impersonating.
        RevertToSelf();
        LogFixture::TearDown();
    }

    // The messages of the log lines in `text`, without the line's heading,
    // its source note and the blanks around them.
    static std::vector<std::string> Messages(const std::string& text) {
        std::vector<std::string> messages;
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find('\n', start);
            // A last line without a newline is still read; start then becomes size + 1 and the
            // loop ends.
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(start, end - start);
            start = end + 1;
            const std::size_t open = line.find("] ");
            // Searched from the end, so a message that itself contains this text is kept whole. A
            // line without heading or note, or with them in the wrong order, is skipped.
            const std::size_t note = line.rfind("(file = ");
            if (open == std::string::npos || note == std::string::npos || note < open) continue;
            // For "[h] user: x (file = a)", open is 2 and note is 12, so 8 characters from index 4
            // are taken: "user: x " with its blank, which the trim below removes.
            line = line.substr(open + 2, note - open - 2);
            const std::size_t first = line.find_first_not_of(' ');
            const std::size_t last = line.find_last_not_of(' ');
            // A message of blanks only is dropped. If first is found, last is too, so the
            // subtraction cannot wrap.
            if (first != std::string::npos) messages.push_back(line.substr(first, last - first + 1));
        }
        return messages;
    }

    // The log's text written by `work`.
    std::string LoggedBy(const std::function<void()>& work) {
        // Relies on the log only growing while the work runs: lines other threads write meanwhile
        // are included, and a log that shrank would make substr throw.
        const std::size_t before = LogText().size();
        work();
        return LogText().substr(before);
    }
};

TEST_F(SecurityStartup, ATokenDumpShowsEveryPartOfARealAccountsToken) {
    TestUser user("qvtok", "unused password");
    ASSERT_TRUE(user.Made()) << user.Error();
    TokenRef token;
    ASSERT_EQ(GetTokenForAccount(user.Name(), &token), 0u);
    const std::string userText = GetSIDDisplayString(UserSid(user.Uid()));
    const std::string groupText = GetSIDDisplayString(GroupSid(user.Gid()));
    // The expected texts come from the same display function family as the dump, so a failed name
    // lookup could look the same on both sides; this makes sure the name is really there.
    EXPECT_NE(userText.find(user.Name()), std::string::npos) << userText;

    // The attributes value 0x00000007 in the list is the sum of mandatory (1), enabled by default
    // (2) and enabled (4).
    const std::vector<std::string> dump = Messages(LoggedBy([&] { LogTokenInfo(token); }));
    // In order; each group followed by its attributes (mandatory, enabled
    // by default, enabled).
    const std::vector<std::string> expected = {
        "user: " + userText,
        "owner is:" + userText,
        "primary group: " + groupText,
        "group: " + groupText,
        "attributes: 0x00000007",
        "group: \\Everyone (S-1-1-0)",
        "attributes: 0x00000007",
        "group: NT AUTHORITY\\Authenticated Users (S-1-5-11)",
        "attributes: 0x00000007",
        "privilege: SeChangeNotifyPrivilege (enabled)",
        "default DACL:",
        "allow 0x001F01FF flags 0x00 " + userText,
        "allow 0x001F01FF flags 0x00 NT AUTHORITY\\SYSTEM (S-1-5-18)",
        "token source: Quorvant",
    };
    // Whole lists are compared, so a missing, additional or misplaced line fails as well.
    EXPECT_EQ(dump, expected);

    // The service's own token: its capabilities as privileges.
    const std::vector<std::string> service = Messages(LoggedBy([] { LogTokenInfo(GetProcessToken()); }));
    EXPECT_NE(std::find(service.begin(), service.end(), "privilege: SeTcbPrivilege (enabled)"), service.end());
    EXPECT_NE(std::find(service.begin(), service.end(), "token source: *SYSTEM*"), service.end());

    // No token: each query reports its failure.
    const std::vector<std::string> none = Messages(LoggedBy([] { LogTokenInfo(nullptr); }));
    // Seven lines, one per query: a query that fails does not stop those after it.
    const std::vector<std::string> failures = {
        "failed to get token user (6)",          "failed to get token owner (6)",
        "failed to get token primary group (6)", "failed to get token groups (6)",
        "failed to get token privileges (6)",    "failed to get token default DACL (6)",
        "failed to get token source (6)"};
    EXPECT_EQ(none, failures);

    // Only at debug level.
    SetDebugThreshold(eDebugCategory_AfpSecurity, eDebugLevel_Info);
    // Compares the raw text, not Messages, so even a line that Messages would skip counts as
    // output.
    EXPECT_EQ(LoggedBy([&] { LogTokenInfo(token); }), "");
}

TEST_F(SecurityStartup, TheServicesKeyOpensForTheServiceAndAdministratorsOnly) {
    QVObjectSecurity objectSecurity;
    // Installed before the key is created, so the key is made and later opened under this object's
    // rules. Declared after objectSecurity, it is gone before the object it points to.
    StInstalled<ObjectSecurity> installed(objectSecurity);
    const std::string service = "Quorvant";
    std::string path;
    ASSERT_TRUE(GetQVNSecurityRegistryKeyPath(service, &path));
    HKEY key = CreateQVNSecurityRegistryKey(service);
    ASSERT_NE(key, nullptr);
    HKEY sub = nullptr;
    // Created without security attributes of its own; the checks below expect it to be closed to
    // clients like the key above it.
    ASSERT_EQ(RegCreateKeyExA(key, "Credentials", 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &sub,
                              nullptr),
              ERROR_SUCCESS);
    RegCloseKey(sub);
    RegCloseKey(key);

    // An open key made with the default DACL, for comparison.
    SECURITY_ATTRIBUTES* open = CreateDefaultSecurityAttributes();
    ASSERT_EQ(open->nLength, sizeof(SECURITY_ATTRIBUTES));
    EXPECT_FALSE(open->bInheritHandle);
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\QuorvantOpen", 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_ALL_ACCESS, open, &key, nullptr),
              ERROR_SUCCESS);
    FreeSecurityAttributes(open);
    // Freeing null must be accepted too.
    FreeSecurityAttributes(nullptr);
    RegCloseKey(key);

    TestUser user("qvkey", "unused password");
    ASSERT_TRUE(user.Made()) << user.Error();
    TokenRef client;
    ASSERT_EQ(GetTokenForAccount(user.Name(), &client), 0u);
    // Built by hand with the client's own uid, so that group membership alone makes the difference
    // between refused and admitted.
    auto administrator = std::make_shared<AccessToken>();
    administrator->mUid = user.Uid();
    administrator->mGid = 0;  // the administrators group
    administrator->mGroups = {0};

    struct Case {
        const char* mWho;
        TokenRef mToken;
        bool mOpens;
    };
    // A null token means no impersonation: the calls run as the service itself.
    const Case cases[] = {{"the service", nullptr, true},
                          {"a client", client, false},
                          {"an administrator", administrator, true}};
    for (const Case& c : cases) {
        if (c.mToken) {
            ASSERT_TRUE(ImpersonateToken(c.mToken)) << c.mWho;
        }
        HKEY opened = GetQVNSecurityRegistryKey(service);
        HKEY below = nullptr;
        // When the key did not open there is no handle to start from, so the sub-key counts as
        // refused without a call. The block after the loop asks about the sub-key by another way.
        const LONG subResult = opened != nullptr ? RegOpenKeyExA(opened, "Credentials", 0, KEY_READ, &below)
                                                 : static_cast<LONG>(ERROR_ACCESS_DENIED);
        HKEY made = nullptr;
        // Goes by the full path and not through the opened handle, so creating below the key is
        // tested apart from opening it. The service's pass creates New; the administrator's pass
        // then opens the existing key.
        const LONG makeResult = RegCreateKeyExA(HKEY_LOCAL_MACHINE, (path + "\\New").c_str(), 0, nullptr,
                                                REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &made, nullptr);
        HKEY other = nullptr;
        // The comparison: all three callers get full access here, so the client's refusals come
        // from the service key's protection and not from the registry as a whole.
        const LONG openResult = RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\QuorvantOpen", 0, KEY_ALL_ACCESS, &other);
        // All calls are made before this line and judged after it, so that a failing check cannot
        // leave the loop still impersonating.
        ASSERT_TRUE(RevertToSelf());
        EXPECT_EQ(opened != nullptr, c.mOpens) << c.mWho;
        EXPECT_EQ(subResult == ERROR_SUCCESS, c.mOpens) << c.mWho;
        EXPECT_EQ(makeResult == ERROR_SUCCESS, c.mOpens) << c.mWho;
        EXPECT_EQ(openResult, ERROR_SUCCESS) << c.mWho;
        for (HKEY handle : {opened, below, made, other}) {
            if (handle != nullptr) RegCloseKey(handle);
        }
    }

    // Reached from the key above it, with one path to a sub-key, the key
    // is refused all the same; the key above stays open to clients.
    const std::size_t last = path.rfind('\\');
    ASSERT_NE(last, std::string::npos);
    // The client gets a handle to the parent first, then asks for the last name and the sub-key in
    // one step: for a path A\B\C it opens A\B and from there C\Credentials.
    ASSERT_TRUE(ImpersonateToken(client));
    HKEY above = nullptr;
    const LONG aboveResult = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.substr(0, last).c_str(), 0, KEY_READ, &above);
    HKEY direct = nullptr;
    // If the parent did not open, the result is set to success on purpose: the check for
    // ERROR_ACCESS_DENIED then fails instead of passing without having asked.
    const LONG directResult =
        above != nullptr ? RegOpenKeyExA(above, (path.substr(last + 1) + "\\Credentials").c_str(), 0, KEY_SET_VALUE,
                                         &direct)
                         : static_cast<LONG>(ERROR_SUCCESS);
    ASSERT_TRUE(RevertToSelf());
    EXPECT_EQ(aboveResult, ERROR_SUCCESS);
    EXPECT_EQ(directResult, ERROR_ACCESS_DENIED);
    if (above != nullptr) RegCloseKey(above);
    if (direct != nullptr) RegCloseKey(direct);
}

}  // namespace

namespace {

// A Linux host in no domain and with no directory configured: its local
// accounts are the directory, so UNIX permissions and ACLs stay on.
TEST_F(SecurityStartup, LocalAccountsAloneKeepUNIXPermissionsOn) {
    // Both settings start switched on, because the test is about InitializeDirectoryServices not
    // switching them off.
    gServerSettings.mSupportUNIXPermissions = true;
    gServerSettings.mSupportAFP32 = true;
    const std::string logged = LoggedBy([] { InitializeDirectoryServices(); });
    EXPECT_TRUE(GetSupportUNIXPermissions());
    EXPECT_TRUE(GetSupportUUIDsAndACLs());
    EXPECT_EQ(logged.find("will be disabled"), std::string::npos) << logged;
    EXPECT_NE(logged.find("UNIX permissions and ACLs use the local accounts"), std::string::npos) << logged;
    ShutdownDirectoryServices();
    // gServerSettings is global, so later tests would see the changed values. The checks above are
    // EXPECTs, which do not return, so this clean-up is reached even when one fails.
    ResetServerSettingsToDefaults();
}

}  // namespace
