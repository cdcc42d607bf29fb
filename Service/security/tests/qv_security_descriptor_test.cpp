// QVSecurityDescriptor on real items: folder locks, repair from a parent,
// the merge of new entries, UNIX permission bits and their cache.
#include "Service/catalog/tests/VolumeFixture.h"
#include "Service/security/tests/sid_helpers.h"
#include "Service/security/QVSecurityDescriptor.h"
#include "Service/security/sd_cache.h"
#include "Service/security/sid_helpers.h"
#include "platform/accounts.h"
#include "platform/nt_security.h"
#include "tests/support/ManualClock.h"
#include "tests/support/Privileges.h"

namespace {


// Drives QVSecurityDescriptor and the folder-lock functions against files and folders created on
// the fixture's volume. Item stores a chosen owner, group and DACL on a new item; the code under
// test loads them through a handle and edits or evaluates them; DaclOf then reads the item again
// with a fresh object, to show what was really stored. A load must ask for the rights that later
// writes through the same object need. The permission-bit test also depends on a cache shared by
// descriptor objects and on the installed clock.
class QVSecurityDescriptorTest : public VolumeFixture {
protected:
    void SetUp() override {
        QVNT_SKIP_UNLESS_ROOT("for the trusted attribute");
        VolumeFixture::SetUp();
    }

    // The default owner 4401 and group 4410 are the ones the tests' expected entries and bits are
    // written for. The checks inside are EXPECTs because gtest's ASSERT macros cannot be used in a
    // function that returns a value.
    StHandle Item(const std::u16string& name, bool directory, std::optional<std::vector<Ace>> aces,
                  const Sid& owner = UserSid(4401), const Sid& group = GroupSid(4410)) {
        StHandle handle = Create(name, CREATE_NEW, directory, GENERIC_ALL);
        EXPECT_TRUE(handle.Valid());
        SecurityDescriptor sd;
        sd.mOwner = owner;
        sd.mGroup = group;
        // No value and an empty list are different cases: nullopt stores a NULL DACL, which
        // restricts nobody (bits 0777 below), while an empty vector stores a DACL without entries,
        // which grants nothing (bits 0).
        if (aces) {
            Acl acl;
            acl.mAces = *aces;
            sd.SetDacl(acl);
        } else {
            sd.SetDacl(std::nullopt);
        }
        const std::vector<BYTE> bytes = EncodeSecurityDescriptor(sd);
        EXPECT_TRUE(SetKernelObjectSecurity(
            handle.Get(), OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
            bytes.data(), bytes.size()));
        return handle;
    }

    static std::vector<Ace> DaclOf(HANDLE handle) {
        QVSecurityDescriptor sd;
        EXPECT_EQ(sd.GetSDAndDACLFromHandle(handle, READ_CONTROL), 0u);
        // When DACL() gives nothing the result is an empty vector, the same as for a DACL without
        // entries, so this helper cannot tell the two apart.
        return sd.DACL() ? sd.DACL()->mAces : std::vector<Ace>{};
    }
};

TEST_F(QVSecurityDescriptorTest, FolderLocksPutOnePairInFrontAndComeOffAgain) {
    // The Allow stands before the Deny on purpose of the comparison further down: unlocking must
    // give back exactly this order, not a sorted one.
    const std::vector<Ace> original = {Allow(GetEveryonePSID(), FILE_ALL_ACCESS), Deny(UserSid(4402), FILE_WRITE_DATA)};
    StHandle folder = Item(u"Box", true, original);
    EXPECT_FALSE(IsFolderLockedByHandle(folder.Get()));
    ASSERT_TRUE(LockFolderByHandle(folder.Get(), true));
    std::vector<Ace> locked = DaclOf(folder.Get());
    // Two original entries plus the pair. The pair has to come first because an access check takes
    // entries in order, and Everyone's full Allow would otherwise grant the rights before the Deny
    // is met.
    ASSERT_EQ(locked.size(), 4u);
    EXPECT_EQ(locked[0], Deny(GetEveryonePSID(), 0x46));
    EXPECT_EQ(locked[1], Deny(GetAnonymousPSID(), 0x46));
    EXPECT_TRUE(IsFolderLockedByHandle(folder.Get()));
    // Locking a locked folder succeeds but adds nothing, still four entries, so a single unlock is
    // enough to restore the original.
    ASSERT_TRUE(LockFolderByHandle(folder.Get(), true));
    EXPECT_EQ(DaclOf(folder.Get()).size(), 4u);
    ASSERT_TRUE(LockFolderByHandle(folder.Get(), false));
    EXPECT_EQ(DaclOf(folder.Get()), original);
    EXPECT_FALSE(IsFolderLockedByHandle(folder.Get()));

    // A DACL without entries already grants nothing: the lock reports success and stores no pair.
    StHandle empty = Item(u"Empty", true, std::vector<Ace>{});
    ASSERT_TRUE(LockFolderByHandle(empty.Get(), true));
    EXPECT_TRUE(DaclOf(empty.Get()).empty());
    StHandle open = Item(u"Open", true, std::nullopt);
    EXPECT_TRUE(LockFolderByHandle(open.Get(), true));  // a NULL DACL is left alone
    EXPECT_FALSE(IsFolderLockedByHandle(open.Get()));
}

TEST_F(QVSecurityDescriptorTest, RepairGivesAFileItsParentsInheritableEntries) {
    const Sid creatorOwner = MakeSid(3, {0});
    // Only the first of these four reaches the file. The creator-owner entry is left out although
    // it is marked for objects, the third passes to folders only, and the fourth has no
    // inheritance flag at all.
    StHandle parent = Item(u"Parent", true,
                           std::vector<Ace>{Allow(UserSid(4403), FILE_GENERIC_READ, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE),
                                            Allow(creatorOwner, FILE_ALL_ACCESS, OBJECT_INHERIT_ACE | INHERIT_ONLY_ACE),
                                            Allow(UserSid(4404), FILE_ALL_ACCESS, CONTAINER_INHERIT_ACE),
                                            Allow(UserSid(4405), FILE_ALL_ACCESS)});
    StHandle file = Item(u"Parent\\f.txt", false, std::vector<Ace>{Allow(UserSid(4406), FILE_ALL_ACCESS)});
    QVSecurityDescriptor parentSd;
    ASSERT_EQ(parentSd.GetSDAndDACLFromHandle(parent.Get(), READ_CONTROL), 0u);
    QVSecurityDescriptor fileSd;
    // WRITE_DAC is asked for here because RepairFileSD stores the new DACL through this object.
    ASSERT_EQ(fileSd.GetSDAndDACLFromHandle(file.Get(), READ_CONTROL | WRITE_DAC), 0u);
    ASSERT_EQ(fileSd.RepairFileSD(parentSd, false, false, nullptr), 0u);
    // The file's own entry for 4406 is replaced, not merged. The inherited copy loses the parent's
    // two inheritance flags and carries INHERITED_ACE alone.
    EXPECT_EQ(DaclOf(file.Get()), (std::vector<Ace>{Allow(UserSid(4403), FILE_GENERIC_READ, INHERITED_ACE)}));

    // A protected DACL is left as it is.
    StHandle kept = Item(u"Parent\\kept.txt", false, std::vector<Ace>{Allow(UserSid(4406), FILE_ALL_ACCESS)});
    {
        QVSecurityDescriptor sd;
        ASSERT_EQ(sd.GetSDAndDACLFromHandle(kept.Get(), READ_CONTROL | WRITE_DAC), 0u);
        SecurityDescriptor withProtection = *sd.Descriptor();
        // The cast is needed because the OR of two WORDs is computed as an int.
        withProtection.mControl = static_cast<WORD>(withProtection.mControl | SE_DACL_PROTECTED);
        ASSERT_EQ(sd.SetNewSD(withProtection, false), 0u);
        // The repair runs on the object that has just stored the protected descriptor, so it has
        // to see the new control bit. Leaving the DACL alone counts as success, result 0.
        ASSERT_EQ(sd.RepairFileSD(parentSd, false, false, nullptr), 0u);
    }
    EXPECT_EQ(DaclOf(kept.Get()), (std::vector<Ace>{Allow(UserSid(4406), FILE_ALL_ACCESS)}));
}

TEST_F(QVSecurityDescriptorTest, UnixMergeDropsOwnerGroupAndEveryoneButKeepsOthers) {
    const Sid owner = UserSid(4401);
    // One entry each for the owner, the group, Everyone and an unrelated user; only the last one,
    // 4407, survives the merge.
    StHandle file = Item(u"merge.txt", false,
                         std::vector<Ace>{Allow(owner, FILE_ALL_ACCESS), Allow(GroupSid(4410), FILE_GENERIC_READ),
                                          Allow(GetEveryonePSID(), FILE_GENERIC_READ),
                                          Allow(UserSid(4407), FILE_GENERIC_READ)});
    QVSecurityDescriptor sd;
    ASSERT_EQ(sd.GetSDAndDACLFromHandle(file.Get(), READ_CONTROL | WRITE_DAC | WRITE_OWNER), 0u);
    Acl acl;
    ASSERT_EQ(sd.InitNewACL(&acl), 0u);
    const Ace ownerEntry = Allow(owner, FILE_GENERIC_READ);
    ASSERT_EQ(sd.AddNewACE(&acl, &ownerEntry, eAceClass_UNIXAllow, 5, false, 7), 0u);
    // The call with no entry and eAceClass_End closes the sequence. The list then holds the kept
    // entry for 4407 first and the owner's new entry after it.
    ASSERT_EQ(sd.AddNewACE(&acl, nullptr, eAceClass_End, 5, false, 7), 0u);
    ASSERT_EQ(acl.mAces.size(), 2u);
    EXPECT_EQ(acl.mAces[0], Allow(UserSid(4407), FILE_GENERIC_READ));
    // The owner's new entry gains SYNCHRONIZE and the owner's standing rights.
    EXPECT_EQ(acl.mAces[1].mMask, FILE_GENERIC_READ | SYNCHRONIZE | 0x1F0198);
    // The merge so far changed only the list in memory; this call writes it to the file.
    ASSERT_EQ(sd.CommitSD(nullptr, nullptr, acl), 0u);
    EXPECT_EQ(DaclOf(file.Get()), acl.mAces);
}

TEST_F(QVSecurityDescriptorTest, UnixBitsFromExplicitEntriesOrTheCache) {
    ManualClock clock;
    clock.SetSystemTime100ns(ManualClock::kStartSystemTime);
    // Cached answers age by the installed clock, so the manual one is put in place before the
    // cache is set up and used.
    StInstalled<Clock> installed(clock);
    InitSDList();

    struct Case {
        const char* mWhat;
        std::optional<std::vector<Ace>> mAces;
        DWORD mBits;
    };
    // In 0604 the owner reads and writes (6), the group has no entry (0) and Everyone reads (4).
    // In 0555 the group's own entry gives read and execute; Everyone's full access loses write to
    // the Deny in front of it, leaving 5, and the owner, who has no entry, gets the same 5 through
    // Everyone.
    const Case cases[] = {
        {"NULL DACL", std::nullopt, 0777},
        {"empty DACL", std::vector<Ace>{}, 0},
        {"explicit owner and Everyone", std::vector<Ace>{Allow(UserSid(4401), FILE_GENERIC_READ | FILE_GENERIC_WRITE),
                                                         Allow(GetEveryonePSID(), FILE_GENERIC_READ)},
         0604},
        {"inherited only: computed", std::vector<Ace>{Allow(GroupSid(4410), FILE_GENERIC_READ | FILE_GENERIC_EXECUTE, INHERITED_ACE),
                                                      Deny(GetEveryonePSID(), FILE_WRITE_DATA, INHERITED_ACE),
                                                      Allow(GetEveryonePSID(), FILE_ALL_ACCESS, INHERITED_ACE)},
         0555},
    };
    int index = 0;
    for (const Case& c : cases) {
        StHandle file = Item(u"bits" + Utf8ToUtf16(std::to_string(index++)), false, c.mAces);
        QVSecurityDescriptor sd;
        ASSERT_EQ(sd.GetSDAndDACLFromHandle(file.Get(), READ_CONTROL), 0u) << c.mWhat;
        DWORD bits = 0;
        EXPECT_EQ(sd.GetEffectiveUNIXPermissions(&bits), 0u) << c.mWhat;
        EXPECT_EQ(bits, c.mBits) << c.mWhat << " " << std::oct << bits;
    }

    // Two items with identical descriptors share one entry; after 300
    // seconds it is computed again.
    const std::vector<Ace> inherited = {Allow(GetEveryonePSID(), FILE_GENERIC_READ, INHERITED_ACE)};
    StHandle first = Item(u"same1", false, inherited);
    StHandle second = Item(u"same2", false, inherited);
    auto bitsOf = [](HANDLE handle) {
        QVSecurityDescriptor sd;
        EXPECT_EQ(sd.GetSDAndDACLFromHandle(handle, READ_CONTROL), 0u);
        DWORD bits = 0;
        EXPECT_EQ(sd.GetEffectiveUNIXPermissions(&bits), 0u);
        return bits;
    };
    // The counters also hold the lookups of the cases above, so only differences between snapshots
    // are compared.
    const SDCacheStatistics before = GetSDCacheStatistics();
    // The first item misses and computes the bits; the second has the same owner, group and DACL
    // and hits that entry. One read entry for Everyone gives 4 in each digit.
    EXPECT_EQ(bitsOf(first.Get()), 0444u);
    EXPECT_EQ(bitsOf(second.Get()), 0444u);
    SDCacheStatistics after = GetSDCacheStatistics();
    EXPECT_EQ(after.mMisses - before.mMisses, 1);
    EXPECT_EQ(after.mHits - before.mHits, 1);
    // Advance takes milliseconds, so this is one second past the entry's lifetime.
    clock.Advance(301 * 1000);
    EXPECT_EQ(bitsOf(second.Get()), 0444u);
    EXPECT_EQ(GetSDCacheStatistics().mMisses - after.mMisses, 1);
}

TEST_F(QVSecurityDescriptorTest, AHandleWithoutTheRightsAskedForIsReopened) {
    StHandle file = Item(u"reopen.txt", false, std::vector<Ace>{Allow(GetEveryonePSID(), FILE_ALL_ACCESS)});
    StHandle reader = Open(u"reopen.txt", GENERIC_READ);
    QVSecurityDescriptor sd;
    // A GENERIC_READ handle carries READ_CONTROL but not WRITE_DAC, so the object has to work on a
    // handle of its own. The second load asks for READ_CONTROL alone and keeps the caller's
    // handle.
    ASSERT_EQ(sd.GetSDAndDACLFromHandle(reader.Get(), READ_CONTROL | WRITE_DAC), 0u);
    EXPECT_NE(sd.Handle(), reader.Get());
    QVSecurityDescriptor same;
    ASSERT_EQ(same.GetSDAndDACLFromHandle(reader.Get(), READ_CONTROL), 0u);
    EXPECT_EQ(same.Handle(), reader.Get());
}

}  // namespace
