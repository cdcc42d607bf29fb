// AFP rights, flags and access words against their Windows and UNIX forms,
// and the wire form of an AFP ACL.
#include "Service/security/afp_acl_format.h"

#include <gtest/gtest.h>

namespace {

TEST(AFPAclFormat, RightsMapBothWaysAndDropWhatHasNoCounterpart) {
    struct Case {
        DWORD mAFP;
        ACCESS_MASK mWindows;
        // Expected from mWindows and not from mAFP, so a right lost on the way out is 0 here too.
        DWORD mBack;
    };
    const Case cases[] = {
        {0x2 | 0x8 | 0x80, 0xA1, 0x2 | 0x8 | 0x80},
        {0x1, 0, 0},  // AFP bit 0x1 has no Windows right
        {0x10 | 0x800 | 0x1000 | 0x2000, DELETE | READ_CONTROL | WRITE_DAC | WRITE_OWNER, 0x10 | 0x800 | 0x1000 | 0x2000},
        {0x200000 | 0x1000000, GENERIC_ALL | GENERIC_READ, 0x200000 | 0x1000000},
        {0x4000 | 0x80000 | 0x2000000, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ConvertAFPRightsToWinAccessMask(c.mAFP), c.mWindows) << std::hex << c.mAFP;
        EXPECT_EQ(ConvertWinAccessMaskToAFPRights(c.mWindows), c.mBack) << std::hex << c.mAFP;
    }
    // ACCESS_SYSTEM_SECURITY and MAXIMUM_ALLOWED never cross.
    EXPECT_EQ(ConvertWinAccessMaskToAFPRights(ACCESS_SYSTEM_SECURITY | MAXIMUM_ALLOWED | 0x200), 0u);
    EXPECT_EQ(ConvertAFPFlagsToWinAceFlags(0x20 | 0x40), OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
    // The Windows bits 0x10, 0x08 and 0x04 come out as 0x190, so these flags have to be
    // translated, not copied.
    EXPECT_EQ(ConvertWinAceFlagsToAFPFlags(INHERITED_ACE | INHERIT_ONLY_ACE | NO_PROPAGATE_INHERIT_ACE),
              0x10u | 0x100u | 0x80u);
}

TEST(AFPAclFormat, AccessWordsAndUNIXModes) {
    // The access word has one byte per class, the owner's lowest, then group, then others. 0x30307
    // reads 7, 3, 3 and gives 0755: a 3 becomes 5 because read and write trade places between the
    // two forms. The booleans pick the type bits, 0x4000 or 0xA000, and with neither set they are
    // 0x8000.
    EXPECT_EQ(ConvertAFPAccessRightsToUNIXMode(0x30307, true, false), 0x41ED);
    EXPECT_EQ(ConvertAFPAccessRightsToUNIXMode(0x30307, false, true), 0xA1ED);
    EXPECT_EQ(ConvertAFPAccessRightsToUNIXMode(0x40000, false, false), 0x8002);
    EXPECT_EQ(ConvertUNIXModeToAFPAccessRights(0755), 0x30307u);
    EXPECT_EQ(ConvertUNIXModeToAFPAccessRights(0x41ED), 0x30307u);
    // Steps of 7 mix the three triplets, as in 0025 for the fourth mode. The mask drops the 0x8000
    // type bits.
    for (DWORD mode = 0; mode < 0777; mode += 7) {
        EXPECT_EQ(ConvertAFPAccessRightsToUNIXMode(ConvertUNIXModeToAFPAccessRights(mode), false, false) & 0777, mode);
    }
}

TEST(AFPAclFormat, WireListsRoundTripAndShortOnesAreRefused) {
    AFP_ACL acl;
    AFP_ACE ace;
    ace.mUUID[0] = 0xAB;
    ace.mFlags = kAFPAcePermit | kAFPAceInherited;
    ace.mRights = 0x1002;
    acl.mEntries = {ace, ace};
    const std::vector<BYTE> wire = EncodeAFPACL(acl);
    // 8 header bytes, then 24 per entry: 16 of UUID, 4 of flags, 4 of rights. Numbers are
    // big-endian, so the low byte of the count is at 3 and that of the first entry's flags at 27.
    ASSERT_EQ(wire.size(), 8u + 48u);
    EXPECT_EQ(wire[3], 2);
    EXPECT_EQ(wire[8 + 16 + 3], 0x11);
    AFP_ACL back;
    ASSERT_TRUE(DecodeAFPACL(wire.data(), wire.size(), &back));
    ASSERT_EQ(back.mEntries.size(), 2u);
    EXPECT_EQ(back.mEntries[1].mRights, 0x1002u);
    EXPECT_FALSE(DecodeAFPACL(wire.data(), wire.size() - 1, &back));
    std::vector<BYTE> huge = wire;
    huge[0] = 0xFF;  // a count far beyond the bytes
    EXPECT_FALSE(DecodeAFPACL(huge.data(), huge.size(), &back));

    // Network and host order of one entry.
    AFP_ACE network = ace;
    // On a little-endian host 0x11 becomes 0x11000000, hence the inequality.
    AFPAceHostToNetwork(&network);
    EXPECT_NE(network.mFlags, ace.mFlags);
    AFPAceNetworkToHost(&network);
    EXPECT_EQ(network.mFlags, ace.mFlags);
    EXPECT_EQ(network.mUUID, ace.mUUID);
}

}  // namespace
