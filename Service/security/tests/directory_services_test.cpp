// The directory against a Samba Active Directory domain controller started
// by the test: every lookup kind agrees with ldapsearch, the pool grows,
// shrinks and keeps its bound, a restarted server is reconnected to,
// filter injection finds nothing, and bind failures are failures.
#include "Service/security/DirectoryServices.h"

#include "Common/CindralRegistryUtility.h"
#include "Common/ServiceQVNService.h"
#include "Service/foundation/services/credential_cipher.h"

#include "Common/tests/LogFixture.h"
#include "Service/security/IdentityMap.h"
#include "Service/security/account_directory.h"
#include "Service/security/lsa_policy.h"
#include "Service/security/security_settings.h"
#include "Service/security/tests/SambaDomainController.h"
#include "platform/domain_info.h"
#include "platform/registry.h"
#include "platform/sid.h"
#include "tests/support/NetNamespace.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

namespace {

// Writes one string value under the domain policy key, creating the key when it is not there yet.
// An ASSERT that fails here returns from this helper only; the failure is recorded, but the
// calling test runs on.
void SetPolicyText(const char* name, const std::u16string& value, DWORD type = REG_SZ) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kDomainPolicyKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              0);
    std::u16string data = value;
    data.push_back(u'\0');
    if (type == REG_MULTI_SZ) {
        data.push_back(u'\0');
    }
    const std::u16string wideName = Utf8ToUtf16(name);
    ASSERT_EQ(RegSetValueExW(key, wideName.c_str(), 0, type, reinterpret_cast<const BYTE*>(data.data()),
                             static_cast<DWORD>(data.size() * 2)),
              0);
    RegCloseKey(key);
}

// A configuration that binds to the test controller with its test account. Tests change the port,
// the password or the cleared fields on top of it, so what differs from this default is what the
// test is about.
DirectoryServicesConfig TestConfig(WORD port = 389, const std::string& password = kTestAdminPassword) {
    DirectoryServicesConfig config;
    config.mDomain = kTestRealm;
    config.mServerAddress = "127.0.0.1";
    config.mPort = port;
    config.mBindAccount = kTestBindAccount;
    config.mPassword = password;
    return config;
}

// Lookups by ID take the number as four raw bytes in memory order, not as digits: on a
// little-endian machine 0x76341289 becomes 89 12 34 76. The explicit length keeps zero bytes
// inside the key.
std::string Key32(DWORD id) { return std::string(reinterpret_cast<const char*>(&id), 4); }

// Fixture for the tests that talk to a real controller. SetUp only finds out whether one can be
// run; each test passes its whole body to WithController, which starts the controller, or skips
// the test.
class DirectoryServicesTest : public LogFixture {
protected:
    void SetUp() override {
        LogFixture::SetUp();
        StartLog();
        SetDebugThreshold(eDebugCategory_DirectoryServices, eDebugLevel_Debug);
        mWhy = SambaDomainController::WhyUnavailable();
    }

    // Runs `body` with the controller answering, in a namespace of its own.
    void WithController(const std::function<void(SambaDomainController&)>& body) {
        // GTEST_SKIP returns from this function only. The test still ends there, because its whole
        // body is the call to WithController; statements added after that call would run even when
        // the test is skipped.
        if (!mWhy.empty()) {
            GTEST_SKIP() << mWhy;
        }
        std::string why;
        const bool ran = RunInFreshNetworkNamespace(
            {"link set lo up"},
            [&] {
                // The controller lives inside the callback, so it is started, used and destroyed
                // within the same namespace.
                SambaDomainController dc(mRoot->Path());
                std::string failed;
                if (!dc.Prepare(&failed) || !dc.Start(&failed)) {
                    // ADD_FAILURE records the failure without returning, so the explicit return is
                    // what keeps the body from running against a controller that never started.
                    ADD_FAILURE() << failed;
                    return;
                }
                body(dc);
            },
            &why);
        // This stands before the check of ran, so that a machine that gives no namespace skips the
        // test instead of failing it.
        QVNT_SKIP_WITHOUT_NAMESPACE(why);
        ASSERT_TRUE(ran);
    }

    // Empty when a controller can be run; otherwise the reason, shown as the skip message.
    std::string mWhy;
};

TEST_F(DirectoryServicesTest, EveryLookupKindAgreesWithLdapsearch) {
    WithController([](SambaDomainController& dc) {
        // The expected values come from a separate search of the same controller, not from
        // constants, since GUIDs and SIDs differ for each domain that is set up. The at(0) throws
        // if the account is missing, rather than read past an empty result.
        const std::string guid = dc.Search("(sAMAccountName=macuser)", "objectGUID").at(0);
        const std::string sid = dc.Search("(sAMAccountName=macuser)", "objectSid").at(0);
        const std::string groupGuid = dc.Search("(sAMAccountName=macgroup)", "objectGUID").at(0);
        // The GUID must be 16 raw bytes, as it is compared byte for byte and copied with a fixed
        // length of 16 further down.
        ASSERT_EQ(guid.size(), 16u);
        Sid parsed(sid.begin(), sid.end());
        const std::string sidText = ConvertSidToStringSidA(parsed);
        // With a start position of 0, rfind can match only at the beginning, so this is a prefix
        // test: the SID has to be that of a domain account.
        ASSERT_EQ(sidText.rfind("S-1-5-21-", 0), 0u);

        // The same checks run on the LDAP port and on the global catalog port, because the lookups
        // must give the same answers from both.
        for (const WORD port : {WORD{389}, WORD{3268}}) {
            DirectoryServices directory;
            DirectoryServicesConfig config = TestConfig(port);
            ASSERT_EQ(directory.Initialize(config), kDS_Success);
            DirectoryServicesConnection* connection = directory.GetConnection();
            ASSERT_NE(connection, nullptr);
            // Declared after the directory, so it is destroyed before it, while the pool that lent
            // the connection still exists.
            StDSConnection held(connection);
            std::string value;
            WORD type = 0;
            // The name is given with its domain here and without one for macgroup below; both
            // forms must find the account. The type tells the two apart: 1 for this user, 2 for
            // the group.
            EXPECT_EQ(connection->Lookup(kDSLookup_UUIDByName, "QVTEST\\macuser", &value, &type), kDS_Success);
            EXPECT_EQ(value, guid);
            EXPECT_EQ(type, 1);
            EXPECT_EQ(connection->Lookup(kDSLookup_UUIDBySID, sidText, &value, &type), kDS_Success);
            EXPECT_EQ(value, guid);
            EXPECT_EQ(connection->Lookup(kDSLookup_SIDByUUID, guid, &value, &type), kDS_Success);
            EXPECT_EQ(value, sid);
            EXPECT_EQ(connection->Lookup(kDSLookup_NameByUUID, guid, &value, &type), kDS_Success);
            // Names come back with their terminating null counted in the string, so the value is 8
            // characters long and would not equal a plain "macuser".
            EXPECT_EQ(value, std::string("macuser") + '\0');
            EXPECT_EQ(connection->Lookup(kDSLookup_AccountByDisplayName, "Mac User", &value, &type), kDS_Success);
            EXPECT_EQ(value, std::string("macuser") + '\0');

            // By AFP ID: the GUID's first word, with bit 31 tried both ways.
            AFPUUID uuid{};
            std::memcpy(uuid.data(), guid.data(), 16);
            // GetIDFromUUID clears bit 31, so the ID alone does not tell what the GUID held. A
            // GUID starting 89 12 34 F6 has the first word 0xF6341289 but the ID 0x76341289; only
            // the second try, with the bit set again, matches such an account.
            const DWORD id = GetIDFromUUID(uuid);
            DWORD result = connection->Lookup(kDSLookup_SIDByID, Key32(id), &value, &type);
            if (result != kDS_Success) {
                result = connection->Lookup(kDSLookup_SIDByID, Key32(id | 0x80000000u), &value, &type);
            }
            EXPECT_EQ(result, kDS_Success);
            EXPECT_EQ(value, sid);
            result = connection->Lookup(kDSLookup_NameByID, Key32(id), &value, &type);
            if (result != kDS_Success) {
                result = connection->Lookup(kDSLookup_NameByID, Key32(id | 0x80000000u), &value, &type);
            }
            EXPECT_EQ(result, kDS_Success);
            EXPECT_EQ(value, std::string("macuser") + '\0');

            EXPECT_EQ(connection->Lookup(kDSLookup_UUIDByName, "macgroup", &value, &type), kDS_Success);
            EXPECT_EQ(value, groupGuid);
            EXPECT_EQ(type, 2);
            // An unknown account has its own result, separate from a failed operation, so a caller
            // can tell "no such user" from "no answer".
            EXPECT_EQ(connection->Lookup(kDSLookup_UUIDByName, "nosuchaccount", &value, &type), kDS_UserNotFound);
        }
    });
}

TEST_F(DirectoryServicesTest, WithoutAnAccountTheServiceBindsAsItsKerberosIdentity) {
    WithController([](SambaDomainController& dc) {
        std::string why;
        // The ticket must be there before Initialize: with account and password cleared, it is the
        // only identity the bind can use.
        ASSERT_TRUE(dc.GetAdministratorTicket(&why)) << why;
        DirectoryServices directory;
        DirectoryServicesConfig config = TestConfig();
        config.mBindAccount.clear();
        config.mPassword.clear();
        ASSERT_EQ(directory.Initialize(config), kDS_Success);
        EXPECT_NE(LogText().find("DirectoryServices bind information missing. Binding as default user"),
                  std::string::npos);
        StDSConnection connection(directory.GetConnection());
        ASSERT_NE(connection.Get(), nullptr);
        // Shows that the connection was bound by negotiation, not by a simple bind that happened
        // to be let in.
        EXPECT_EQ(connection->GetBindMethod(), kDSBind_Negotiate);
        std::string value;
        WORD type = 0;
        EXPECT_EQ(connection->Lookup(kDSLookup_AccountByDisplayName, "Mac User", &value, &type), kDS_Success);
        EXPECT_EQ(value, std::string("macuser") + '\0');
    });
}

// The stored account: enciphered values under the service's key, read and
// used at start-up; the password appears nowhere in the log.
TEST_F(DirectoryServicesTest, TheStoredAccountIsDecipheredAndItsPasswordNeverLogged) {
    WithController([](SambaDomainController& dc) {
        ServiceQVNService service;
        const std::string name = service.GetServiceName();
        // Enciphers a text and stores it as REG_BINARY. The result is bytes, not text, so its
        // length is the returned size; the block belongs to the unique_ptr and is freed when the
        // lambda ends.
        const auto store = [&](const char* value, const std::string& text) {
            std::unique_ptr<std::uint8_t[]> block;
            const std::size_t size = EncryptStringWithStaticKey(text, &block);
            ASSERT_TRUE(SetDirectoryServicesRegistryREG_BINARY(name, value, block.get(), static_cast<DWORD>(size)));
        };
        // The value names do not say what they hold. As the checks below show, DSParm3 is read
        // back as the domain, DSParm2 as the account and DSParm1 as the password. The port is
        // stored as plain text.
        store("DSParm3", "QVTEST");
        store("DSParm2", kTestBindAccount);
        store("DSParm1", kTestAdminPassword);
        ASSERT_TRUE(SetDirectoryServicesRegistryREG_SZ(name, "Port", "389"));
        SetPolicyText("PrimaryDomain", u"QVTEST");
        SetPolicyText("PrimaryDomainDnsName", u"qvtest.lan");
        SetPolicyText("PrimaryDomainSid", Utf8ToUtf16(dc.DomainSid()));
        // Entries have the form domain=address. Naming the controller here means that no DNS
        // server has to be set for this test.
        SetPolicyText("DomainControllers", u"QVTEST=127.0.0.1", REG_MULTI_SZ);
        ASSERT_TRUE(InitializeLSA());
        // Lowered before the settings are read and the service starts, so that the search for the
        // password below also covers the debug lines written on the way.
        SetDebugThreshold(eDebugCategory_AfpSecurity, eDebugLevel_Debug);

        std::string domain, account, password, ous, port;
        GetDirectoryServicesAccountSettings(&domain, &account, &password, &ous, &port);
        EXPECT_EQ(domain, "QVTEST");
        EXPECT_EQ(account, kTestBindAccount);
        EXPECT_EQ(password, kTestAdminPassword);
        EXPECT_EQ(port, "389");

        ASSERT_TRUE(InitializeDirectoryServices());
        std::string value;
        WORD type = 0;
        EXPECT_EQ(DirectoryServicesSearch(kDSLookup_AccountByDisplayName, "Mac User", &value, &type, 0), kDS_Success);
        EXPECT_EQ(value, std::string("macuser") + '\0');
        const std::string log = LogText();
        EXPECT_NE(log.find("Directory Services initialization successful."), std::string::npos);
        EXPECT_EQ(log.find(kTestAdminPassword), std::string::npos);
        // After shutdown a search must report a failed operation, not an unknown user, even for an
        // account that was found a moment before.
        ShutdownDirectoryServices();
        EXPECT_EQ(DirectoryServicesSearch(kDSLookup_AccountByDisplayName, "Mac User", &value, &type, 0),
                  kDS_OperationFailed);
    });
}

TEST_F(DirectoryServicesTest, FilterInjectionFindsNothing) {
    WithController([](SambaDomainController& dc) {
        // Unescaped, each of these would match macuser (alone) or every account.
        ASSERT_EQ(dc.Search("(sAMAccountName=macu*)", "sAMAccountName").size(), 1u);
        DirectoryServices directory;
        DirectoryServicesConfig config = TestConfig();
        ASSERT_EQ(directory.Initialize(config), kDS_Success);
        StDSConnection connection(directory.GetConnection());
        ASSERT_NE(connection.Get(), nullptr);
        std::string value;
        WORD type = 0;
        // Put unescaped into (sAMAccountName=KEY), the second key would give
        // (sAMAccountName=*)(sAMAccountName=macuser). Escaped, a star is sent as a literal
        // character that no account name holds. The result has to be "not found": an error would
        // mean that the key had broken the filter.
        for (const char* key : {"macu*", "*)(sAMAccountName=macuser", "macuser)(|(sAMAccountName=*"}) {
            EXPECT_EQ(connection->Lookup(kDSLookup_UUIDByName, key, &value, &type), kDS_UserNotFound) << key;
        }
        // The display name and SID lookups build filters from caller text too, so each gets a
        // wildcard of its own; "Mac*" would otherwise match "Mac User".
        EXPECT_EQ(connection->Lookup(kDSLookup_AccountByDisplayName, "Mac*", &value, &type), kDS_UserNotFound);
        EXPECT_EQ(connection->Lookup(kDSLookup_UUIDBySID, "*", &value, &type), kDS_UserNotFound);
    });
}

TEST_F(DirectoryServicesTest, BindFailuresAreFailures) {
    WithController([](SambaDomainController&) {
        DirectoryServices wrong;
        DirectoryServicesConfig config = TestConfig(389, "not-the-password");
        // A refused password has its own result, and the object must stay uninitialized after it.
        EXPECT_EQ(wrong.Initialize(config), kDS_InvalidCredentials);
        EXPECT_FALSE(wrong.IsInitialized());
        EXPECT_EQ(wrong.GetConfig().mBindCheck, 0u);

        // Nothing listens there: the test of an account reports failure.
        WString message;
        EXPECT_FALSE(TestDirectoryServicesAccount(kTestBindAccount, kTestAdminPassword, "127.0.0.2", "", "3269",
                                                  &message));
        EXPECT_EQ(message, u"Failed to initialize test connection with directory services. ");
        // The reverse case: the server answers, but the password is wrong.
        EXPECT_FALSE(TestDirectoryServicesAccount(kTestBindAccount, "wrong", "127.0.0.1", "", "389", &message));
    });
}

TEST_F(DirectoryServicesTest, TheAccountTestFindsDomainUsers) {
    WithController([](SambaDomainController& dc) {
        SetPolicyText("PrimaryDomain", u"QVTEST");
        SetPolicyText("PrimaryDomainDnsName", u"qvtest.lan");
        SetPolicyText("PrimaryDomainSid", Utf8ToUtf16(dc.DomainSid()));
        // The controller is listed under the DNS name while the test below passes "QVTEST", so it
        // is found only if the NetBIOS name is converted first.
        SetPolicyText("DomainControllers", u"qvtest.lan=127.0.0.1", REG_MULTI_SZ);
        ASSERT_TRUE(InitializeLSA());
        WString message;
        EXPECT_TRUE(TestDirectoryServicesAccount(kTestBindAccount, kTestAdminPassword, "QVTEST", "", "389",
                                                 &message));
        EXPECT_EQ(message, u"Directory Services test successful.") << LogText();
        // The NetBIOS name becomes the DNS name through the primary domain.
        std::string converted;
        EXPECT_EQ(DirectoryServices::ConvertDomainName("qvtest", &converted), 0u);
        EXPECT_EQ(converted, kTestRealm);
    });
}

TEST_F(DirectoryServicesTest, ThePoolGrowsShrinksAndKeepsItsBound) {
    WithController([](SambaDomainController&) {
        DirectoryServices directory;
        DirectoryServicesConfig config = TestConfig();
        ASSERT_EQ(directory.Initialize(config), kDS_Success);
        DirectoryServicesConnectionPool* pool = directory.GetPool();
        ASSERT_EQ(pool->GetAvailableCount(), 1u);  // the test bind's connection
        std::vector<DirectoryServicesConnection*> lent;
        // The first request takes the idle connection left by Initialize and the other four each
        // make a new one, which gives 5 in all.
        for (int i = 0; i < 5; ++i) {
            lent.push_back(directory.GetConnection());
            ASSERT_NE(lent.back(), nullptr);
        }
        EXPECT_EQ(pool->GetTotalCount(), 5u);
        EXPECT_EQ(pool->GetInUseCount(), 5u);
        // Idle connections after each return. Three returns give 1, 2 and 3. The fourth would give
        // 4, but the pool shrinks to 2 idle with 1 still lent, so two connections are gone. The
        // last return gives 3 idle, which is also the total.
        const std::size_t expectedIdle[] = {1, 2, 3, 2, 3};
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(pool->ReturnConnection(lent[static_cast<std::size_t>(i)]), kDS_Success);
            EXPECT_EQ(pool->GetAvailableCount(), expectedIdle[i]) << "after return " << i + 1;
        }
        EXPECT_EQ(pool->GetTotalCount(), 3u);
        // A second return of an idle connection changes nothing.
        DirectoryServicesConnection* again = directory.GetConnection();
        ASSERT_EQ(pool->ReturnConnection(again), kDS_Success);
        // The second return must be refused: if the pointer entered the idle list twice, two
        // callers could be lent the same connection.
        EXPECT_EQ(pool->ReturnConnection(again), kDS_OperationFailed);
        EXPECT_EQ(pool->GetAvailableCount(), 3u);
        EXPECT_EQ(pool->GetTotalCount(), 3u);

        // At the bound a request waits for a return rather than connect.
        SetDirectoryServicesMaxConnections(3);
        // The bound now equals the 3 connections that exist, so these requests use up all of them
        // and a fourth cannot be met by connecting.
        std::vector<DirectoryServicesConnection*> all;
        for (int i = 0; i < 3; ++i) {
            all.push_back(directory.GetConnection());
        }
        DirectoryServicesConnection* waited = nullptr;
        std::thread waiter([&] { waited = directory.GetConnection(); });
        ASSERT_TRUE(WaitUntil([&] { return pool->GetInUseCount() == 3; }, WaitSources{}));
        // Only this connection is given back while the other two stay lent. Whether the waiter
        // asks before or after the return, it can get no other, which is why the pointer itself
        // can be compared below.
        pool->ReturnConnection(all.back());
        waiter.join();
        EXPECT_EQ(waited, all.back());
        EXPECT_EQ(pool->GetTotalCount(), 3u);
        // The last slot now stands for the waiter's loan, so the loop returns each connection
        // once.
        all.back() = waited;
        for (DirectoryServicesConnection* connection : all) {
            pool->ReturnConnection(connection);
        }
        // The bound is set by a free function, not on this pool, so it is put back for whatever
        // runs next in the process.
        SetDirectoryServicesMaxConnections(kDefaultDirectoryServicesMaxConnections);
    });
}

TEST_F(DirectoryServicesTest, ARestartedServerIsReconnectedTo) {
    WithController([](SambaDomainController& dc) {
        DirectoryServices directory;
        DirectoryServicesConfig config = TestConfig();
        ASSERT_EQ(directory.Initialize(config), kDS_Success);
        std::string value;
        WORD type = 0;
        {
            // The inner scope ends the loan before the server stops, so the pool holds a
            // connection from before the restart that the next request can be lent.
            StDSConnection connection(directory.GetConnection());
            ASSERT_EQ(connection->Lookup(kDSLookup_UUIDByName, "macuser", &value, &type), kDS_Success);
        }
        dc.Stop();
        std::string why;
        ASSERT_TRUE(dc.Start(&why)) << why;
        StDSConnection connection(directory.GetConnection());
        // The caller does nothing about the restart: the lookup itself has to succeed. The log
        // line checked below shows that this came from reconnecting, not from a connection made
        // afresh.
        EXPECT_EQ(connection->Lookup(kDSLookup_UUIDByName, "macuser", &value, &type), kDS_Success);
        EXPECT_EQ(value.size(), 16u);
        EXPECT_NE(LogText().find("LDAP: reconnecting to LDAP server 127.0.0.1, 389"), std::string::npos);
    });
}

TEST_F(DirectoryServicesTest, ControllersAreFoundThroughDNS) {
    WithController([](SambaDomainController& dc) {
        // Sends DNS queries to the controller itself. No DomainControllers value is set in this
        // test, so the names can come only from its SRV records.
        SetPolicyText("DNSServer", u"127.0.0.1");
        std::vector<std::string> targets;
        ASSERT_EQ(QuerySrvTargets("_gc._tcp.qvtest.lan", &targets), 0u);
        ASSERT_FALSE(targets.empty());
        EXPECT_TRUE(EqualsIgnoreCaseA(targets[0], "dc1.qvtest.lan")) << targets[0];
        // A domain without records is an error, not a success with an empty list.
        EXPECT_EQ(QuerySrvTargets("_gc._tcp.nowhere.qvtest.lan", &targets), NERR_DCNotFound);

        WString controller;
        EXPECT_EQ(NetGetDCName(u"qvtest.lan", &controller), 0u);
        // The controller name carries two leading backslashes here, while
        // GetDefaultDomainAndLDAPServerAddress below gives the bare host name. Both are compared
        // without regard to case, as DNS names are.
        EXPECT_TRUE(EqualsIgnoreCase(controller, u"\\\\dc1.qvtest.lan"));
        // Without a primary domain there is no default domain.
        std::string domain;
        std::string server;
        // Has to run before the primary domain is written below; after that the same call
        // succeeds.
        EXPECT_EQ(GetDefaultDomainAndLDAPServerAddress(&domain, &server), kDS_DomainNotSpecified);
        SetPolicyText("PrimaryDomain", u"QVTEST");
        SetPolicyText("PrimaryDomainDnsName", u"qvtest.lan");
        SetPolicyText("PrimaryDomainSid", Utf8ToUtf16(dc.DomainSid()));
        EXPECT_EQ(GetDefaultDomainAndLDAPServerAddress(&domain, &server), kDS_Success);
        EXPECT_EQ(domain, kTestRealm);
        EXPECT_TRUE(EqualsIgnoreCaseA(server, "dc1.qvtest.lan")) << server;
        // A NetBIOS name is looked up by its DNS name.
        EXPECT_EQ(NetGetDCName(u"QVTEST", &controller), 0u);
        EXPECT_TRUE(EqualsIgnoreCase(controller, u"\\\\dc1.qvtest.lan"));
    });
}

}  // namespace
