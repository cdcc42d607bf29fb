// Owner, group and access rights of real items through the UNIX and basic
// ways of writing them, the guest descriptor and the service's DACL.
#include "Service/security/tests/SecuredVolumeFixture.h"
#include "Service/foundation/base/server_settings.h"
#include "Service/security/account_mapping.h"
#include "Service/security/afp_security_startup.h"
#include "Service/security/lsa_policy.h"
#include "Service/security/security_settings.h"
#include "Service/security/sid_helpers.h"
#include "Service/security/unix_permissions.h"
#include "platform/accounts.h"
#include "platform/nt_security.h"
#include "tests/support/Privileges.h"

#include <algorithm>

namespace {


// Sets up files with a known owner, group and DACL, sends a change or a query through the
// permission functions, and compares the result with the descriptor read back from the item. The
// setters take owner, group and rights as in-out values, so the tests check those variables after
// the call as well as the DACL. Some tests switch global settings between two calls on the same
// file to compare both behaviours. The startup test at the end works without a volume and checks
// privileges and the service's own DACL.
class UnixPermissionsTest : public SecuredVolumeFixture {
protected:
    void TearDown() override {
        // The guest setting lives outside the fixture, so a test that turned it off or on would
        // otherwise pass its value to the next one.
        SetGuestItemsOpenToEveryone(kDefaultGuestItemsOpenToEveryone);
        SecuredVolumeFixture::TearDown();
    }

    // Returns the pointer it was given, so a call can be chained. The DACL and owner taken from it
    // belong to the caller's descriptor object and last as long as that does.
    static QVSecurityDescriptor* Read(HANDLE handle, QVSecurityDescriptor* sd) {
        EXPECT_EQ(sd->GetSDAndDACLFromHandle(handle, READ_CONTROL), 0u);
        return sd;
    }
};

TEST_F(UnixPermissionsTest, AllRightsWithEveryoneAsGroupMakeOwnerAndEveryoneEntriesOnly) {
    StHandle file = File(u"u.txt", UserSid(1), GetEveryonePSID(), {Allow(UserSid(2), FILE_GENERIC_READ)});
    // Zero for owner and group means keep them. The file's group is Everyone, so the group's 7 is
    // merged into Everyone's 7 and one entry stands for both classes.
    DWORD owner = 0, group = 0, rights = 0x70707;
    ASSERT_TRUE(SetSecurityInfoByHandleUNIX(file.Get(), &owner, &group, &rights, false, false));
    QVSecurityDescriptor sd;
    const Acl* dacl = Read(file.Get(), &sd)->DACL();
    ASSERT_TRUE(dacl);
    int ownerEntries = 0, everyoneEntries = 0;
    for (const Ace& ace : dacl->mAces) {
        if (ace.mSid == UserSid(1)) {
            ++ownerEntries;
            EXPECT_EQ(ace.mMask, 0x1F01FFu);
        } else if (ace.mSid == GetEveryonePSID()) {
            ++everyoneEntries;
            // Comes to 0x1201FF: all file rights without deleting the item, changing its DACL or
            // taking ownership, which stay with the owner.
            EXPECT_EQ(ace.mMask, (0x1F01FFu & ~(DELETE | WRITE_DAC | WRITE_OWNER)) | SYNCHRONIZE);
        }
    }
    EXPECT_EQ(ownerEntries, 1);
    EXPECT_EQ(everyoneEntries, 1);
    EXPECT_EQ(rights & 0x70707, 0x70707u);  // read back from the item
    // Bin's explicit entry is kept: inheritDisp 5 keeps what it does not replace.
    EXPECT_NE(std::find(dacl->mAces.begin(), dacl->mAces.end(), Allow(UserSid(2), FILE_GENERIC_READ)),
              dacl->mAces.end());
}

TEST_F(UnixPermissionsTest, AnOwnerThatIsAGroupIsRefusedButTheRightsStillApply) {
    StHandle file = File(u"g.txt", UserSid(1), GroupSid(1), {Allow(UserSid(1), FILE_ALL_ACCESS)});
    DWORD groupAsOwner = 0;
    ASSERT_TRUE(GetIDFromSID(GroupSid(2), &groupAsOwner));
    // The ID maps back to a group SID, which fails the user check, so the current owner stays. The
    // rights ask for 7 for the owner and nothing for group or Everyone.
    DWORD owner = groupAsOwner, group = 0, rights = 0x00007;
    EXPECT_TRUE(SetSecurityInfoByHandleUNIX(file.Get(), &owner, &group, &rights, false, false));
    QVSecurityDescriptor sd;
    EXPECT_EQ(*Read(file.Get(), &sd)->Owner(), UserSid(1));
    EXPECT_EQ(rights & 0x70707, 0x7u);
}

TEST_F(UnixPermissionsTest, BasicWayWritesNothingForWhatIsThereAndMacStyleKeepsOnlySystem) {
    const Sid system = MakeSid(SECURITY_NT_AUTHORITY, {SECURITY_LOCAL_SYSTEM_RID});
    StHandle file = File(u"b.txt", UserSid(1), GroupSid(1),
                         {Allow(UserSid(1), FILE_GENERIC_READ), Allow(system, FILE_ALL_ACCESS),
                          Allow(UserSid(2), FILE_GENERIC_READ)});
    DWORD owner = 0, group = 0, rights = 0x2;  // what it has: owner read
    EXPECT_TRUE(SetSecurityInfoByHandleBasic(file.Get(), &owner, &group, &rights));
    QVSecurityDescriptor before;
    // A write would have replaced the owner's single entry with an inherit-only and a
    // container-inherit one. The three original entries show that the call returned before
    // writing.
    EXPECT_EQ(Read(file.Get(), &before)->DACL()->mAces.size(), 3u);

    gServerSettings.mUseMacStylePermissions = true;
    gServerSettings.mSupportUNIXPermissions = false;  // the basic way's own setting
    // Owner 6 is read and write, group 2 and Everyone 2 are read. Owner and group now carry the
    // IDs the first call read back, not zero.
    rights = 0x20206;
    ASSERT_TRUE(SetSecurityInfoByHandleBasic(file.Get(), &owner, &group, &rights));
    QVSecurityDescriptor after;
    const Acl* dacl = Read(file.Get(), &after)->DACL();
    ASSERT_TRUE(dacl);
    for (const Ace& ace : dacl->mAces) {
        EXPECT_NE(ace.mSid, UserSid(2));
    }
    // Kept entries are appended after the new ones, so the surviving SYSTEM entry has to be the
    // last.
    EXPECT_EQ(dacl->mAces.back(), Allow(system, FILE_ALL_ACCESS));
    EXPECT_EQ(rights & 0x70707, 0x20206u);
}

TEST_F(UnixPermissionsTest, NullDaclReadsAsEverythingForEveryone) {
    StHandle file = Create(u"n.txt", CREATE_NEW, false, GENERIC_ALL);
    SecurityDescriptor sd;
    sd.mOwner = UserSid(1);
    // A descriptor with no DACL at all, which differs from an empty one: the first grants
    // everything, the second nothing.
    sd.SetDacl(std::nullopt);
    const std::vector<BYTE> bytes = EncodeSecurityDescriptor(sd);
    ASSERT_TRUE(SetKernelObjectSecurity(file.Get(), OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                        bytes.data(), bytes.size()));
    DWORD rights = 0;
    bool allInherited = true;
    EXPECT_TRUE(GetAccessRightsFromDACL(nullptr, nullptr, 0, nullptr, &rights, &allInherited));
    EXPECT_EQ(rights, 0x70707u);
    QVSecurityDescriptor read;
    Read(file.Get(), &read);
    DWORD user = 0;
    // This account neither owns the file nor has an entry, so what it gets can come from the null
    // DACL alone.
    auto token = std::make_shared<AccessToken>();
    token->mUid = 65534;
    token->mGid = 65534;
    EXPECT_TRUE(GetFolderUserAccessRightsFromSIDandTokenBySD(token, &user, read));
    // Read 0x2000000, write 0x4000000 and execute 0x1000000 add up to 0x7000000, and 0x80000000
    // stands for control of the descriptor.
    EXPECT_EQ(user, 0x87000000u);
}

TEST_F(UnixPermissionsTest, GuestItemsAreEveryonesWhileTheSettingIsOn) {
    ASSERT_TRUE(BuildGuestSecurityDescriptor());
    StHandle file = File(u"guest.txt", UserSid(1), GroupSid(1), {Allow(UserSid(1), FILE_ALL_ACCESS)});
    SetGuestItemsOpenToEveryone(false);
    // With the setting off the call must leave the owner alone; the same call below, with it on,
    // replaces owner, group and DACL.
    FixSecurityForGuestObject(file.Get(), nullptr);
    QVSecurityDescriptor kept;
    EXPECT_EQ(*Read(file.Get(), &kept)->Owner(), UserSid(1));

    SetGuestItemsOpenToEveryone(true);
    FixSecurityForGuestObject(file.Get(), nullptr);
    QVSecurityDescriptor sd;
    Read(file.Get(), &sd);
    EXPECT_EQ(*sd.Owner(), GetEveryonePSID());
    EXPECT_EQ(*sd.Group(), GetEveryonePSID());
    EXPECT_EQ(sd.DACL()->mAces, CreateDefaultDACL().mAces);
}

TEST(AFPSecurityStartup, PrivilegesAndTheServiceDacl) {
    QVNT_SKIP_UNLESS_ROOT("to hold the service's capabilities");
    EXPECT_TRUE(EnableSecurityPrivileges());
    EXPECT_TRUE(EnableTokenPrivilege("SeChangeNotifyPrivilege"));
    EXPECT_FALSE(EnableTokenPrivilege("SeNoSuchPrivilege"));
    // Two entries each for the service's user and Administrators, and for
    // the domain's administrators once a domain is known (a test run in the
    // same process may have joined one).
    const Acl acl = CreateQVNSecurityDACL();
    const Sid primary = GetPrimaryDomainSID();
    // An assertion rather than an expectation, because the indexes below need the entries to
    // exist. Three accounts with two entries each make 6.
    ASSERT_EQ(acl.mAces.size(), primary.empty() ? 4u : 6u);
    EXPECT_EQ(acl.mAces[0].mFlags, OBJECT_INHERIT_ACE | INHERIT_ONLY_ACE);
    EXPECT_EQ(acl.mAces[1].mFlags, CONTAINER_INHERIT_ACE);
    EXPECT_EQ(acl.mAces[3].mMask, 0xF003Fu);
    if (!primary.empty()) {
        EXPECT_EQ(acl.mAces[5].mSid, AppendSidSubAuthority(primary, DOMAIN_GROUP_RID_ADMINS));
    }
}

}  // namespace
