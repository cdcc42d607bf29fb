// Accounts of this machine as SIDs, the fixed AFP IDs, allocated IDs of
// large RIDs, FPMapID and FPMapName replies, and the domain controller
// cache.
#include "Service/security/account_mapping.h"

#include "Common/tests/LogFixture.h"
#include "Service/foundation/base/server_settings.h"
#include "Service/security/DomainNameCache.h"
#include "Service/foundation/services/afp_util.h"
#include "Service/security/afp_map_commands.h"
#include "Service/security/lsa_policy.h"
#include "Service/security/sid_helpers.h"
#include "platform/accounts.h"
#include "platform/domain_info.h"
#include "platform/win_errors.h"
#include "tests/support/ManualClock.h"
#include "tests/support/Privileges.h"
#include "tests/support/RunProgram.h"
#include "tests/support/Wait.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

class AccountMappingTest : public LogFixture {
protected:
    void SetUp() override {
        LogFixture::SetUp();
        StartLog();
        ResetServerSettingsToDefaults();
        ForgetLoadedLargeRidIDs();
        CreateIdentityMap();
        ASSERT_EQ(GetAccountDomainSid(&mMachine), 0u);
    }
    void TearDown() override {
        DeleteIdentityMap();
        ClearPrimaryDomain();
        ResetServerSettingsToDefaults();
        LogFixture::TearDown();
    }
    void UseUUIDs() {
        gServerSettings.mSupportAFP32 = true;
        gServerSettings.mSupportUNIXPermissions = true;
        ASSERT_TRUE(GetSupportUUIDsAndACLs());
    }
    Sid mMachine;
};

std::vector<BYTE> MapID(int subfunction, const std::vector<BYTE>& received, AFPResult* result) {
    std::vector<BYTE> reply;
    EXPECT_TRUE(AFP_MapIDToName(subfunction, received.data(), received.size(), &reply, result));
    return reply;
}

std::vector<BYTE> MapName(int subfunction, const std::string& name, AFPResult* result) {
    std::vector<BYTE> reply;
    EXPECT_TRUE(AFPMapNameToID(subfunction, reinterpret_cast<const BYTE*>(name.data()), name.size(), &reply, result));
    return reply;
}

std::vector<BYTE> BE32(DWORD id) {
    return {static_cast<BYTE>(id >> 24), static_cast<BYTE>(id >> 16), static_cast<BYTE>(id >> 8), static_cast<BYTE>(id)};
}

TEST_F(AccountMappingTest, FixedIDsFollowTheSidsStructureBothWays) {
    const Sid primary = MakeSid(SECURITY_NT_AUTHORITY, {21, 100, 200, 300});
    SetPrimaryDomain(primary, false);
    struct Case {
        Sid mSid;
        DWORD mID;
    } cases[] = {
        {MakeSid(SECURITY_WORLD_SID_AUTHORITY, {0}), 0x10100},
        {MakeSid(SECURITY_NT_AUTHORITY, {7}), 0x10000 + 5 * 256 + 7},
        {MakeSid(SECURITY_NT_AUTHORITY, {32, 544}), 1},
        {MakeSid(SECURITY_NT_AUTHORITY, {32, 545}), 0x20000 + 545},
        {AppendSidSubAuthority(mMachine, 1001), 0x30000 + 1001},
        {AppendSidSubAuthority(primary, 1105), 0x100000 + 1105},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(GetUIDForSID(c.mSid), c.mID) << ConvertSidToStringSidA(c.mSid);
        EXPECT_EQ(GetSIDForAFPID(c.mID), c.mSid) << std::hex << c.mID;
    }
    EXPECT_EQ(GetUIDForSID(AppendSidSubAuthority(mMachine, 513)), 0u);
    EXPECT_EQ(GetUIDForSID(Sid()), kAccountUnknownID);
    EXPECT_TRUE(GetSIDForAFPID(0).empty());
    EXPECT_TRUE(IsGuestID(0x30000 + 501));
    EXPECT_EQ(GetAnonymousUID(), 0x30007u);

    // Foreign domains get ranges in the order they are first seen.
    const Sid first = MakeSid(SECURITY_NT_AUTHORITY, {21, 7, 8, 9, 1200});
    const Sid second = MakeSid(SECURITY_NT_AUTHORITY, {21, 9, 9, 9, 1300});
    EXPECT_EQ(GetUIDForSID(first), 0x200000u + 1200);
    EXPECT_EQ(GetUIDForSID(second), 0x210000u + 1300);
    EXPECT_EQ(GetUIDForSID(MakeSid(SECURITY_NT_AUTHORITY, {21, 7, 8, 9, 1201})), 0x200000u + 1201);
    EXPECT_EQ(GetSIDForAFPID(0x210000 + 1300), second);
}

TEST_F(AccountMappingTest, LargeRidsGetStoredIDsThatSurviveARestart) {
    const Sid large = AppendSidSubAuthority(mMachine, 0x12345);
    const Sid other = MakeSid(SECURITY_NT_AUTHORITY, {21, 5, 5, 5, 0x20000});
    const DWORD id = GetUIDForSID(large);
    EXPECT_EQ(id, kLargeRidIDFirst);
    const DWORD otherID = GetUIDForSID(other);
    EXPECT_EQ(otherID, kLargeRidIDFirst + 1);
    EXPECT_NE(LogText().find("has a RID above 0xFFFF"), std::string::npos);
    // What the store kept is what a restarted server reads.
    ForgetLoadedLargeRidIDs();
    EXPECT_EQ(GetSIDForAFPID(otherID), other);
    EXPECT_EQ(GetUIDForSID(large), id);
    EXPECT_EQ(GetSIDForAFPID(id), large);
}

TEST_F(AccountMappingTest, MapIDRepliesWithoutUUIDs) {
    AFPResult result = 0;
    std::vector<BYTE> reply = MapID(1, BE32(0x10000), &result);
    EXPECT_EQ(result, afpNoErr);
    std::vector<BYTE> expected = {17};
    const std::string unknown = kAccountUnknownName;
    expected.insert(expected.end(), unknown.begin(), unknown.end());
    EXPECT_EQ(reply, expected);

    for (const int bad : {0, 7}) {
        MapID(bad, BE32(0x10000), &result);
        EXPECT_EQ(result, afpParmErr);
    }
    MapID(3, {0, 1}, &result);
    EXPECT_EQ(result, afpParmErr);

    // root's user ID, its UTF-8 name with a 2-byte length.
    Sid rootSid;
    ASSERT_TRUE(GetSidForUid(0, &rootSid));
    const DWORD rootID = GetUIDForSID(rootSid);
    reply = MapID(3, BE32(rootID), &result);
    EXPECT_EQ(result, afpNoErr);
    EXPECT_EQ(reply, (std::vector<BYTE>{0, 4, 'r', 'o', 'o', 't'}));
    // An ID of no account.
    reply = MapID(3, BE32(0x30000 + 999), &result);
    EXPECT_EQ(result, afpObjectNotFound);
    EXPECT_TRUE(reply.empty());

    reply = MapName(3, "", &result);
    EXPECT_EQ(result, afpNoErr);
    EXPECT_EQ(reply, BE32(0));
    reply = MapName(3, "ROOT", &result);
    EXPECT_EQ(result, afpNoErr);
    EXPECT_EQ(reply, BE32(rootID));
    MapName(3, "no-such-account-here", &result);
    EXPECT_EQ(result, afpObjectNotFound);
    MapName(9, "root", &result);
    EXPECT_EQ(result, afpParmErr);
}

TEST_F(AccountMappingTest, MapIDAndMapNameWithUUIDs) {
    UseUUIDs();
    Sid rootSid;
    ASSERT_TRUE(GetSidForUid(0, &rootSid));
    AFPResult result = 0;
    // Name to UUID: the local template with the map's ID, in network order.
    std::vector<BYTE> reply = MapName(5, "root", &result);
    ASSERT_EQ(result, afpNoErr);
    ASSERT_EQ(reply.size(), 16u);
    AFPUUID uuid{};
    UUIDNetworkToHost(uuid.data(), reply.data());
    const DWORD id = kIdentityMapLocalIDBase + GetSidLastSubAuthority(rootSid);
    EXPECT_EQ(uuid, MakeLocalUUID(id));
    EXPECT_EQ(GetUIDForSID(rootSid), id);

    // And back: type, ID, then the name.
    reply = MapID(5, std::vector<BYTE>(reply.begin(), reply.end()), &result);
    EXPECT_EQ(result, afpNoErr);
    std::vector<BYTE> expected = BE32(1);
    const std::vector<BYTE> idBytes = BE32(GetIDFromUUID(uuid));
    expected.insert(expected.end(), idBytes.begin(), idBytes.end());
    expected.insert(expected.end(), {0, 4, 'r', 'o', 'o', 't'});
    EXPECT_EQ(reply, expected);

    // Everyone is group 12.
    reply = MapID(4, BE32(12), &result);
    EXPECT_EQ(result, afpNoErr);
    EXPECT_EQ(reply, (std::vector<BYTE>{0, 8, 'e', 'v', 'e', 'r', 'y', 'o', 'n', 'e'}));
    reply = MapName(4, "Everyone", &result);
    EXPECT_EQ(result, afpNoErr);
    EXPECT_EQ(reply, BE32(12));
}

TEST_F(AccountMappingTest, AccountsMadeWithUseraddMapToTheirSidsAndBack) {
    QVNT_SKIP_UNLESS_ROOT("to add accounts");
    const std::string suffix = std::to_string(getpid() % 100000);
    const std::string user = "QvMac" + suffix;
    const std::string group = "qvgrp" + suffix;
    std::string output;
    ASSERT_EQ(RunProgram({"groupadd", group}, &output), 0) << output;
    ASSERT_EQ(RunProgram({"useradd", "--badname", "-M", "-N", "-g", group, user}, &output), 0) << output;
    std::string uidText;
    std::string gidText;
    RunProgram({"id", "-u", user}, &uidText);
    RunProgram({"id", "-g", user}, &gidText);
    const DWORD uid = static_cast<DWORD>(std::stoul(uidText));
    const DWORD gid = static_cast<DWORD>(std::stoul(gidText));

    Sid sid;
    WString domain;
    SID_NAME_USE use = SidTypeUnknown;
    // Found whatever the case it is asked in; named as NSS spells it.
    EXPECT_EQ(LookupAccountNameW(Utf8ToUtf16("qvmac" + suffix), false, &sid, &domain, &use), 0u);
    EXPECT_EQ(sid, AppendSidSubAuthority(mMachine, 2 * uid + 1000));
    EXPECT_EQ(use, SidTypeUser);
    EXPECT_EQ(domain, GetAccountDomainName());
    WString name;
    EXPECT_EQ(LookupAccountSidW(sid, &name, &domain, &use), 0u);
    EXPECT_EQ(Utf16ToUtf8(name), user);

    Sid groupSid;
    EXPECT_EQ(LookupAccountNameW(Utf8ToUtf16(Utf16ToUtf8(GetAccountDomainName()) + "\\" + group), true, &groupSid, &domain, &use),
              0u);
    EXPECT_EQ(groupSid, AppendSidSubAuthority(mMachine, 2 * gid + 1001));
    EXPECT_EQ(use, SidTypeGroup);
    EXPECT_EQ(LookupAccountSidW(groupSid, &name, &domain, &use), 0u);
    EXPECT_EQ(Utf16ToUtf8(name), group);
    EXPECT_EQ(GetSIDAccountType(groupSid), 2);

    // The fixed IDs of the two, and FPMapID of the user ID.
    const DWORD userID = GetUIDForSID(sid);
    EXPECT_EQ(GetSIDForAFPID(userID), sid);
    AFPResult result = 0;
    std::vector<BYTE> reply = MapID(1, BE32(userID), &result);
    EXPECT_EQ(result, afpNoErr);
    std::vector<BYTE> expected = {static_cast<BYTE>(user.size())};
    expected.insert(expected.end(), user.begin(), user.end());
    EXPECT_EQ(reply, expected);

    // Tests that run beside this one add accounts too: the tools may find
    // the account files locked for a moment, and the user's ID, once free,
    // may be handed to another test's account at once. So the deletion is
    // tried until it is done, and the SID must no longer name this user.
    std::string ignored;
    EXPECT_TRUE(WaitForMemoryState([&] {
        return RunProgram({"userdel", user}, &output) == 0 || RunProgram({"id", "-u", user}, &ignored) != 0;
    })) << output;
    EXPECT_TRUE(WaitForMemoryState([&] {
        return RunProgram({"groupdel", group}, &output) == 0 || RunProgram({"getent", "group", group}, &ignored) != 0;
    })) << output;
    const DWORD gone = LookupAccountSidW(sid, &name, &domain, &use);
    EXPECT_TRUE(gone == ERROR_NONE_MAPPED || (gone == 0 && Utf16ToUtf8(name) != user))
        << gone << " " << Utf16ToUtf8(name);
}

TEST_F(AccountMappingTest, WellKnownAccountsKeepTheirMeaning) {
    Sid sid;
    ASSERT_TRUE(GetSidForUid(65534, &sid));  // nobody: the anonymous logon
    EXPECT_EQ(sid, MakeSid(SECURITY_NT_AUTHORITY, {7}));
    ASSERT_TRUE(GetSidForGid(0, &sid));  // root: BUILTIN\Administrators
    EXPECT_EQ(sid, MakeSid(SECURITY_NT_AUTHORITY, {32, 544}));
    EXPECT_EQ(GetSIDDisplayString(sid), "BUILTIN\\Administrators (S-1-5-32-544)");
    EXPECT_EQ(GetSIDDisplayString(Sid()), "NULL SID");
    EXPECT_EQ(GetSIDFromAccountNameA(Utf16ToUtf8(GetAccountDomainName()), true), Sid());
    EXPECT_EQ(GetSIDFromAccountNameA(Utf16ToUtf8(GetAccountDomainName()), false), mMachine);
    // The machine SID is kept: read again, it is the same.
    Sid again;
    ASSERT_EQ(GetAccountDomainSid(&again), 0u);
    EXPECT_EQ(again, mMachine);
    EXPECT_EQ(ConvertSidToStringSidA(mMachine).rfind("S-1-5-21-", 0), 0u);
}

TEST_F(AccountMappingTest, WorkgroupDomainNames) {
    ASSERT_TRUE(InitializeLSA());
    EXPECT_TRUE(GetPrimaryDomainSID().empty());
    std::vector<std::string> names;
    GetLSADomainNames(names);
    EXPECT_EQ(names, (std::vector<std::string>{Utf16ToUtf8(GetAccountDomainName()), "WORKGROUP"}));
}

// Answers what the test sets and counts the questions.
class CountingLocator : public DomainControllerLocator {
public:
    DWORD Locate(const WString& domain, WString* controller) override {
        ++mCalls;
        if (mAnswer == 0) {
            *controller = u"\\\\dc-of-" + domain;
        }
        return mAnswer;
    }
    int mCalls = 0;
    DWORD mAnswer = 0;
};

TEST(DomainNameCache, AnswersExpireAndErrorsAreNotKept) {
    ManualClock clock;
    StInstalled<Clock> clockInstalled(clock);
    UINT64 now = ManualClock::kStartSystemTime;
    clock.SetSystemTime100ns(now);
    // Moves the system time on by `units` of 100 ns.
    auto advance = [&](UINT64 units) {
        now += units;
        clock.SetSystemTime100ns(now);
    };
    CountingLocator locator;
    StInstalled<DomainControllerLocator> locatorInstalled(locator);
    const int& calls = locator.mCalls;
    DWORD& answer = locator.mAnswer;
    CDomainNameCache cache;
    WString controller;
    EXPECT_EQ(cache.getDomainControllerName(u"CORP", &controller), 0u);
    EXPECT_EQ(controller, u"\\\\dc-of-CORP");
    advance(kDomainControllerLifetime - 1);
    EXPECT_EQ(cache.getDomainControllerName(u"CORP", &controller), 0u);
    EXPECT_EQ(calls, 1);
    advance(1);
    EXPECT_EQ(cache.getDomainControllerName(u"CORP", &controller), 0u);
    EXPECT_EQ(calls, 2);
    // Case matters.
    EXPECT_EQ(cache.getDomainControllerName(u"corp", &controller), 0u);
    EXPECT_EQ(calls, 3);
    // No controller: local users, asked again after 5 minutes.
    answer = NERR_DCNotFound;
    EXPECT_EQ(cache.getDomainControllerName(u"LOCAL", &controller), 0u);
    EXPECT_TRUE(controller.empty());
    advance(kNoDomainControllerLifetime - 1);
    cache.getDomainControllerName(u"LOCAL", &controller);
    EXPECT_EQ(calls, 4);
    advance(1);
    cache.getDomainControllerName(u"LOCAL", &controller);
    EXPECT_EQ(calls, 5);
    // Another error: returned every time, never kept.
    answer = ERROR_NETWORK_UNREACHABLE;
    controller = u"unchanged";
    EXPECT_EQ(cache.getDomainControllerName(u"FAR", &controller), ERROR_NETWORK_UNREACHABLE);
    EXPECT_EQ(cache.getDomainControllerName(u"FAR", &controller), ERROR_NETWORK_UNREACHABLE);
    EXPECT_EQ(calls, 7);
    EXPECT_EQ(controller, u"unchanged");
}

}  // namespace
