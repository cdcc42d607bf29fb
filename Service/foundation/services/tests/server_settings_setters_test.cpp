// The setters of the AFP settings and the settings read on every use, over
// a real registry store: their side effects seen through the recording
// neighbours, the values they leave in the store, and a registry write that
// fails.
#include "Service/host/tests/HostFixture.h"

#include "Service/foundation/services/server_settings_setters.h"
#include "platform/registry.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>

namespace {

class SettingSetters : public SettingsFixture {
protected:
    bool StoredDword(const std::string& key, const char* name, DWORD expected) {
        DWORD value = 0;
        return StoreDword(key, name, &value) && value == expected;
    }
    bool Stored(const std::string& key, const char* name) {
        std::vector<BYTE> data;
        return StoreValue(key, name, &data);
    }

    // From now on every value written to the store fails, as a full or
    // broken disk would make it: a trigger in the store itself refuses the
    // write (keys can still be opened and read).
    static void RefuseValueWrites() {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(RegistryStorePath().c_str(), &db), SQLITE_OK);
        sqlite3_busy_timeout(db, 5000);
        char* error = nullptr;
        const int result = sqlite3_exec(db,
                                        "CREATE TRIGGER refuse_insert BEFORE INSERT ON reg_values BEGIN SELECT "
                                        "RAISE(ABORT, 'disk full'); END;"
                                        "CREATE TRIGGER refuse_update BEFORE UPDATE ON reg_values BEGIN SELECT "
                                        "RAISE(ABORT, 'disk full'); END;",
                                        nullptr, nullptr, &error);
        EXPECT_EQ(result, SQLITE_OK) << (error != nullptr ? error : "");
        sqlite3_free(error);
        sqlite3_close(db);
    }
};

TEST_F(SettingSetters, PortChangeMovesARunningListenerWithoutDisconnecting) {
    // The port in force: nothing happens.
    mNeighbours.mFileServerState = kFileServerState_Running;
    EXPECT_TRUE(SetAFPTCPPort(548, true));
    EXPECT_TRUE(mNeighbours.mCalls.empty());
    EXPECT_FALSE(Stored(kRefreshableKey, "AFPTCPPort"));

    // Another port while file services run: stop accepting (sessions stay),
    // then accept again after a full reread, on the new port.
    EXPECT_TRUE(SetAFPTCPPort(10548, true));
    EXPECT_EQ(GetAFPTCPPort(), 10548u);
    EXPECT_TRUE(StoredDword(kRefreshableKey, "AFPTCPPort", 10548));
    EXPECT_EQ(mNeighbours.mCalls, (std::vector<std::string>{"StopFileServer", "StartFileServer refresh port 10548"}));

    // Not running: the port changes, nothing is restarted; without `write`
    // the store keeps its value.
    mNeighbours.mCalls.clear();
    mNeighbours.mFileServerState = kFileServerState_NotRunning;
    EXPECT_TRUE(SetAFPTCPPort(20548, false));
    EXPECT_EQ(GetAFPTCPPort(), 20548u);
    EXPECT_TRUE(StoredDword(kRefreshableKey, "AFPTCPPort", 10548));
    EXPECT_TRUE(mNeighbours.mCalls.empty());

    // A port no listener can use is refused.
    EXPECT_FALSE(SetAFPTCPPort(0, true));
    EXPECT_FALSE(SetAFPTCPPort(65536, true));
    EXPECT_EQ(GetAFPTCPPort(), 20548u);
}

TEST_F(SettingSetters, SideEffectsOfTheOtherSetters) {
    mNeighbours.mFileServerState = kFileServerState_Running;
    EXPECT_TRUE(SetSupportAppleTalk(false));
    EXPECT_TRUE(SetSupportAppleTalk(false));  // unchanged: nothing more
    EXPECT_TRUE(SetSupportAppleTalk(true));
    EXPECT_TRUE(SetSupportRendezvous(false));
    EXPECT_TRUE(SetSupportRendezvous(true));
    EXPECT_TRUE(SetSupportRemoteAdmin(false));
    EXPECT_TRUE(SetMaxNodeTableSize(5));
    EXPECT_TRUE(SetServerAutoDeleteOfflineJobsTime(600));
    EXPECT_TRUE(SetServerAutoRetryJobsFrequency(300));  // the default: unchanged
    EXPECT_TRUE(SetServerAutoRetryJobsFrequency(60));
    EXPECT_EQ(mNeighbours.mCalls,
              (std::vector<std::string>{"AppleTalk shutdown", "AppleTalk start", "Bonjour 12", "Bonjour 11",
                                        "PipeSecurity remote off", "NodeTables 5", "PrintTimers 0",
                                        "PrintTimers 1"}));
    EXPECT_TRUE(StoredDword(kRefreshableKey, "SupportAppleTalk", 1));
    EXPECT_TRUE(StoredDword(kRefreshableKey, "SupportRendezvous", 1));
    EXPECT_TRUE(StoredDword(kRefreshableKey, "SupportRemoteAdmin", 0));
    EXPECT_TRUE(StoredDword(kRefreshableKey, "MaxNodeTableSize", 5));
    EXPECT_TRUE(StoredDword(kPrintRefreshableKey, "ServerAutoDeleteOfflineJobsTime", 600));
    EXPECT_TRUE(StoredDword(kPrintRefreshableKey, "ServerAutoRetryJobsFrequency", 60));
    EXPECT_EQ(GetMaxNodeTableSize(), 5u << 20);
    EXPECT_EQ(GetServerAutoRetryJobsFrequency(), 60u);

    // The responder follows the setting only while file services run.
    mNeighbours.mCalls.clear();
    mNeighbours.mFileServerState = kFileServerState_NotRunning;
    EXPECT_TRUE(SetSupportAppleTalk(false));
    EXPECT_TRUE(mNeighbours.mCalls.empty());
    EXPECT_FALSE(GetSupportAppleTalk());
}

TEST_F(SettingSetters, RefusedValuesChangeNothing) {
    EXPECT_FALSE(SetMaxNodeTableSize(0));
    EXPECT_TRUE(LogContains("User Configuration: invalid max node table size specified (0); no change."));
    EXPECT_FALSE(SetMaxNodeTableSize(21));
    EXPECT_EQ(GetMaxNodeTableSizeMB(), 20u);
    EXPECT_FALSE(Stored(kRefreshableKey, "MaxNodeTableSize"));

    EXPECT_FALSE(SetPasswordExpirationWarningThreshold(366));
    EXPECT_FALSE(SetPasswordExpirationWarningThreshold(0));
    EXPECT_TRUE(SetPasswordExpirationWarningThreshold(14));  // the seconds in force: nothing written
    EXPECT_FALSE(Stored(kRefreshableKey, "PasswordExpirationWarningThreshold"));
    EXPECT_TRUE(SetPasswordExpirationWarningThreshold(30));
    EXPECT_EQ(GetPasswordExpirationWarningThreshold(), 30u * 86400);
    EXPECT_TRUE(StoredDword(kRefreshableKey, "PasswordExpirationWarningThreshold", 30));

    EXPECT_FALSE(SetMaxSearchIndexSize(7u << 20));
    EXPECT_TRUE(SetMaxSearchIndexSize(100u << 20));
    EXPECT_EQ(GetMaxSearchIndexSize(), 100u << 20);
    EXPECT_TRUE(StoredDword(kRefreshableKey, "MaxSearchIndexSize", 100));
    EXPECT_TRUE(mNeighbours.mCalls.empty());

    // Start-only settings are stored for the next start.
    EXPECT_TRUE(SetSupportUNIXPermissions(true));
    EXPECT_TRUE(StoredDword(kNonRefreshableKey, "SupportUNIXPermissions", 1));
    EXPECT_FALSE(GetSupportUNIXPermissions());
}

TEST_F(SettingSetters, AFailedRegistryWriteIsReportedAndChangesNothing) {
    mNeighbours.mFileServerState = kFileServerState_Running;
    SetAllowGuest(true);  // creates the key, so that only the value write fails below
    RefuseValueWrites();

    EXPECT_FALSE(SetHideInaccessibleVolumes(true));
    EXPECT_FALSE(GetHideInaccessibleVolumes());
    EXPECT_TRUE(LogContains("failed to set 'HideInaccessibleVolumes' parameter ("));

    EXPECT_FALSE(SetAFPTCPPort(10548, true));
    EXPECT_EQ(GetAFPTCPPort(), 548u);
    EXPECT_FALSE(SetSupportRendezvous(false));
    EXPECT_TRUE(GetSupportRendezvous());
    EXPECT_FALSE(SetMaxNodeTableSize(5));
    EXPECT_EQ(GetMaxNodeTableSizeMB(), 20u);
    EXPECT_FALSE(SetServerAutoDeleteOfflineJobsTime(600));
    EXPECT_EQ(GetServerAutoDeleteOfflineJobsTime(), 0u);
    EXPECT_FALSE(SetAllowClearTextLogin(false));
    EXPECT_TRUE(LogContains("failed to set allowcleartext value ("));
    EXPECT_FALSE(SetAllowSavePassword(true));
    EXPECT_TRUE(LogContains("failed to set server options value ("));
    // No listener was moved, no announcement or volume change was made.
    EXPECT_TRUE(mNeighbours.mCalls.empty());
}

TEST_F(SettingSetters, ServerOptionsBits) {
    EXPECT_TRUE(GetAllowGuest());
    EXPECT_FALSE(GetAllowSavePassword());
    EXPECT_TRUE(SetAllowSavePassword(true));
    EXPECT_TRUE(StoredDword(kRefreshableKey, "ServerOptions", 4));
    // The missing value counted as 0: guests are now off.
    EXPECT_FALSE(GetAllowGuest());
    EXPECT_TRUE(SetAllowGuest(true));
    EXPECT_TRUE(StoredDword(kRefreshableKey, "ServerOptions", 5));
    EXPECT_TRUE(SetAllowSavePassword(false));
    EXPECT_TRUE(StoredDword(kRefreshableKey, "ServerOptions", 1));
    EXPECT_TRUE(GetAllowGuest());
    EXPECT_FALSE(GetAllowSavePassword());
}

TEST_F(SettingSetters, DirectlyReadSettings) {
    // Defaults of a missing key.
    EXPECT_TRUE(GetAllowClearTextLogin());
    EXPECT_TRUE(GetAllowEncryptedLogin());
    EXPECT_TRUE(GetAllowKerberosLogin());
    EXPECT_EQ(GetMaxSessions(), 0xFFFFFFFFu);
    EXPECT_EQ(GetLogonType(), 3u);
    EXPECT_EQ(GetLogonProvider(), 0u);
    EXPECT_TRUE(GetEnableSE_CHANGE_NOTIFY_NAME());
    EXPECT_TRUE(GetSupportWin2K());
    EXPECT_TRUE(GetLoginMsgW().empty());
    std::string text = "unchanged";
    EXPECT_FALSE(GetSLPScope(&text));
    EXPECT_FALSE(GetPrintServiceTag(&text));
    EXPECT_EQ(text, "unchanged");

    // A flag is written only when it differs from the stored one.
    EXPECT_TRUE(SetAllowClearTextLogin(true));
    EXPECT_FALSE(Stored(kRefreshableKey, "AllowClearTextLogin"));
    EXPECT_TRUE(SetAllowClearTextLogin(false));
    EXPECT_FALSE(GetAllowClearTextLogin());

    // Kerberos: turning it on registers the principal; never on NT 4.
    EXPECT_TRUE(SetAllowKerberosLogin(false));
    EXPECT_TRUE(SetAllowKerberosLogin(true));
    EXPECT_EQ(mNeighbours.mCalls, (std::vector<std::string>{"RegisterSPN"}));
    SetHostOSVersion({4, 0, 6, true});
    EXPECT_FALSE(GetAllowKerberosLogin());
    EXPECT_FALSE(IsKerberosLoginAllowed());
    EXPECT_TRUE(LogContains("No Kerberos login support on Windows NT 4"));

    PutDword(kRefreshableKey, "LogonType", 2);
    EXPECT_EQ(GetLogonType(), 2u);
    EXPECT_TRUE(LogContains("using logon type = 0x00000002"));
    EXPECT_TRUE(SetMaxSessions(25));
    EXPECT_EQ(GetMaxSessions(), 25u);

    // SLP texts: an empty one deletes the value.
    EXPECT_TRUE(SetSLPScope("Engineering"));
    EXPECT_TRUE(GetSLPScope(&text));
    EXPECT_EQ(text, "Engineering");
    EXPECT_TRUE(SetSLPScope(""));
    EXPECT_FALSE(Stored(kRefreshableKey, "SLPScope"));

    // The login message round trip, and one stored without its NUL, which
    // loses its last character.
    EXPECT_TRUE(SetLoginMsgW(u"Welcome, caf\u00e9 users"));
    EXPECT_EQ(GetLoginMsgW(), u"Welcome, caf\u00e9 users");
    const char16_t unterminated[] = {u'H', u'e', u'l', u'l', u'o'};
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, kRefreshableKey.c_str(), &key), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, u"LoginMsgW", 0, REG_SZ, reinterpret_cast<const BYTE*>(unterminated),
                             sizeof unterminated),
              ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_EQ(GetLoginMsgW(), u"Hell");
    EXPECT_TRUE(LogContains("LoginMsg registry key is not null-terminated - terminating it now."));
}

TEST_F(SettingSetters, InvalidDirectoryCredentialsSwitchUNIXPermissionsOff) {
    gServerSettings.mSupportUNIXPermissions = true;
    EXPECT_TRUE(GetSupportUUIDsAndACLs());
    DisableUNIXPermissionsForInvalidCredentials();
    EXPECT_FALSE(GetSupportUNIXPermissions());
    EXPECT_FALSE(GetSupportUUIDsAndACLs());
    EXPECT_TRUE(GetUNIXPermissionsDisabledByInvalidCredentials());
    EXPECT_EQ(mNeighbours.mCalls, (std::vector<std::string>{"State 1"}));
    EXPECT_EQ(mNeighbours.mStateText,
              u"Invalid directory services credentials disabled UNIX permissions and ACL support. Enter valid "
              u"credentials and restart the service.");

    // Without UNIX permissions there is nothing to tell.
    ResetServerSettingsToDefaults();
    mNeighbours.mCalls.clear();
    DisableUNIXPermissionsForInvalidCredentials();
    EXPECT_TRUE(mNeighbours.mCalls.empty());
    EXPECT_FALSE(GetUNIXPermissionsDisabledByInvalidCredentials());
}

TEST_F(SettingSetters, PasswordsNeverReachTheLog) {
    EXPECT_EQ(DescribePasswordForLog(8), "(not logged)");
    gServerSettings.mLogPasswords = true;
    EXPECT_EQ(DescribePasswordForLog(8), "(password given, 8 characters)");
}

}  // namespace
