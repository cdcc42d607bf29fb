// AFP ACLs read from and written to real items through the identity map:
// the UNIX-permission entries left out, deny entries written first, lists
// with unknown accounts or kinds refused whole.
#include "Service/security/tests/SecuredVolumeFixture.h"
#include "Service/foundation/base/server_settings.h"
#include "Service/security/account_mapping.h"
#include "Service/security/afp_acl.h"
#include "Service/security/sid_helpers.h"
#include "platform/accounts.h"
#include "platform/nt_security.h"
#include "tests/support/Privileges.h"

namespace {


class AFPAclTest : public SecuredVolumeFixture {
protected:
    // A file owned by daemon (uid 1, gid 1) with entries for its owner, its
    // group, Everyone and bin (uid 2).
    StHandle File(const std::u16string& name) {
        return SecuredVolumeFixture::File(name, UserSid(1), GroupSid(1),
                                          {Allow(UserSid(1), FILE_ALL_ACCESS), Allow(GroupSid(1), FILE_GENERIC_READ),
                                           Allow(GetEveryonePSID(), FILE_GENERIC_READ),
                                           Allow(UserSid(2), FILE_GENERIC_READ)});
    }

    static AFP_ACE Entry(const Sid& sid, DWORD flags, DWORD rights) {
        AFP_ACE ace;
        EXPECT_TRUE(GetUUIDFromSID(sid, &ace.mUUID));
        ace.mFlags = flags;
        ace.mRights = rights;
        AFPAceHostToNetwork(&ace);
        return ace;
    }

    static std::vector<Ace> DaclOf(HANDLE handle) {
        QVSecurityDescriptor sd;
        EXPECT_EQ(sd.GetSDAndDACLFromHandle(handle, READ_CONTROL), 0u);
        return sd.DACL() ? sd.DACL()->mAces : std::vector<Ace>{};
    }
};

TEST_F(AFPAclTest, ReadingLeavesOutTheEntriesThatStandForUNIXPermissions) {
    StHandle file = File(u"read.txt");
    AFP_ACL all;
    ASSERT_EQ(GetFileOrDirACL(file.Get(), &all, nullptr, false, 0, true), 0);
    EXPECT_EQ(all.mEntries.size(), 4u);
    AFP_ACL acl;
    ASSERT_EQ(GetFileOrDirACL(file.Get(), &acl, nullptr, false, 7, true), 0);
    ASSERT_EQ(acl.mEntries.size(), 1u);
    AFP_ACE entry = acl.mEntries[0];
    AFPAceNetworkToHost(&entry);
    AFPUUID bin{};
    ASSERT_TRUE(GetUUIDFromSID(UserSid(2), &bin));
    EXPECT_EQ(entry.mUUID, bin);
    EXPECT_EQ(entry.mFlags, kAFPAcePermit);
    EXPECT_EQ(ConvertAFPRightsToWinAccessMask(entry.mRights), FILE_GENERIC_READ);
}

TEST_F(AFPAclTest, AWrittenListPutsDenyFirstAndReplacesVisibleEntries) {
    StHandle file = File(u"write.txt");
    AFP_ACL acl;
    acl.mEntries = {Entry(UserSid(2), kAFPAcePermit, 0x2), Entry(UserSid(3), kAFPAceDeny, 0x4)};
    ASSERT_EQ(SetFileOrDirACL(file.Get(), &acl, nullptr, nullptr, nullptr, 0, false, 0, true), 0);
    // Deny first, then the new permit; bin's old entry is replaced, and with
    // flags word 0 the owner, group and Everyone entries stay behind them.
    const std::vector<Ace> dacl = DaclOf(file.Get());
    ASSERT_EQ(dacl.size(), 5u);
    EXPECT_EQ(dacl[0], MakeAce(ACCESS_DENIED_ACE_TYPE, 0, FILE_WRITE_DATA, UserSid(3)));
    EXPECT_EQ(dacl[1], Allow(UserSid(2), FILE_READ_DATA | SYNCHRONIZE));
    EXPECT_EQ(dacl[2].mSid, UserSid(1));
    EXPECT_EQ(dacl[3].mSid, GroupSid(1));
    EXPECT_EQ(dacl[4].mSid, GetEveryonePSID());

    // Flags word 7 drops those three as well.
    AFP_ACL again;
    again.mEntries = {Entry(UserSid(2), kAFPAcePermit, 0x2)};
    ASSERT_EQ(SetFileOrDirACL(file.Get(), &again, nullptr, nullptr, nullptr, 7, false, 0, true), 0);
    EXPECT_EQ(DaclOf(file.Get()), (std::vector<Ace>{Allow(UserSid(2), FILE_READ_DATA | SYNCHRONIZE)}));
}

TEST_F(AFPAclTest, BadListsWriteNothing) {
    StHandle file = File(u"bad.txt");
    const std::vector<Ace> before = DaclOf(file.Get());

    AFP_ACL unknown;
    AFP_ACE stranger = Entry(UserSid(2), kAFPAcePermit, 0x2);
    stranger.mUUID.fill(0x5A);
    unknown.mEntries = {stranger};
    EXPECT_EQ(SetFileOrDirACL(file.Get(), &unknown, nullptr, nullptr, nullptr, 0, false, 0, true), afpAccessDenied);

    AFP_ACL badKind;
    badKind.mEntries = {Entry(UserSid(2), 0x8, 0x2)};
    EXPECT_EQ(SetFileOrDirACL(file.Get(), &badKind, nullptr, nullptr, nullptr, 0, false, 0, true), afpParmErr);
    EXPECT_EQ(DaclOf(file.Get()), before);

    // From a Mac, only-inherit reads as inherited, which disposition 3
    // ignores: the list adds nothing and the inherited entries stay.
    AFP_ACL onlyInherit;
    onlyInherit.mEntries = {Entry(UserSid(3), kAFPAcePermit | kAFPAceOnlyInherit, 0x2)};
    ASSERT_EQ(SetFileOrDirACL(file.Get(), &onlyInherit, nullptr, nullptr, nullptr, 0, false, 3, true), 0);
    for (const Ace& ace : DaclOf(file.Get())) {
        EXPECT_NE(ace.mSid, UserSid(3));
    }
}

TEST_F(AFPAclTest, FixupGivesAMovedItemItsNewFoldersEntries) {
    StHandle folder = Create(u"Dest", CREATE_NEW, true, GENERIC_ALL);
    {
        SecurityDescriptor sd;
        sd.mOwner = UserSid(0);
        sd.mGroup = GroupSid(0);
        Acl acl;
        acl.mAces = {Allow(UserSid(2), FILE_GENERIC_READ, OBJECT_INHERIT_ACE)};
        sd.SetDacl(acl);
        const std::vector<BYTE> bytes = EncodeSecurityDescriptor(sd);
        ASSERT_TRUE(SetKernelObjectSecurity(folder.Get(), OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                                                               DACL_SECURITY_INFORMATION,
                                            bytes.data(), bytes.size()));
    }
    StHandle file = File(u"Dest\\moved.txt");
    ASSERT_EQ(FixupACL(folder.Get(), file.Get(), nullptr, false, true), 0u);
    const std::vector<Ace> dacl = DaclOf(file.Get());
    ASSERT_EQ(dacl.size(), 2u);
    EXPECT_EQ(dacl[0], Allow(UserSid(1), FILE_ALL_ACCESS));  // the owner first, with addOwner
    EXPECT_EQ(dacl[1], Allow(UserSid(2), FILE_GENERIC_READ, INHERITED_ACE));
}

}  // namespace
