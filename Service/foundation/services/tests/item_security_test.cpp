// The security dispatch by the server's permission model, and the look-up
// of a volume's Time Machine service by its registration name.
#include "Service/host/tests/HostFixture.h"

#include "Service/foundation/services/bonjour_tm_services.h"
#include "Service/foundation/services/item_security.h"
#include "Service/foundation/services/server_settings_setters.h"

#include <gtest/gtest.h>

namespace {

class ItemSecurity : public SettingsFixture {};

TEST_F(ItemSecurity, TheModelInForceChoosesTheWriter) {
    int item = 0;
    DWORD owner = 1001;
    DWORD group = 513;
    DWORD rights = 0x00070707;

    // UNIX permissions: all six arguments go to the UNIX writer, and what it
    // reads back reaches the caller.
    gServerSettings.mSupportUNIXPermissions = true;
    mNeighbours.mReadBackOwner = 2000;
    EXPECT_TRUE(SetSecurityInfoByHandle(&item, &owner, &group, &rights, true, true));
    EXPECT_EQ(owner, 2000u);
    EXPECT_EQ(group, 2001u);
    EXPECT_EQ(rights, 0x00070007u);

    // Once invalid directory credentials switched them off, the basic
    // writer is used; folder flag and last command do not reach it.
    DisableUNIXPermissionsForInvalidCredentials();
    mNeighbours.mReadBackOwner = 0;
    mNeighbours.mSecurityResult = false;
    owner = 1001;
    group = 513;
    rights = 0x00070707;
    EXPECT_FALSE(SetSecurityInfoByHandle(&item, &owner, &group, &rights, true, true));
    EXPECT_FALSE(SetSecurityInfoByHandle(&item, &owner, &group, &rights, false, false));
    EXPECT_EQ(mNeighbours.mCalls, (std::vector<std::string>{"UNIX 1001 513 0x00070707 dir setacl", "State 1",
                                                            "Basic 1001 513 0x00070707",
                                                            "Basic 1001 513 0x00070707"}));
}

TEST(ItemSecurityWithoutTheSecurityLayer, NothingIsWritten) {
    DWORD owner = 5;
    DWORD group = 6;
    DWORD rights = 7;
    EXPECT_FALSE(SetSecurityInfoByHandle(nullptr, &owner, &group, &rights, false, false));
    EXPECT_EQ(owner, 5u);
}

class TimeMachineServices : public ::testing::Test {
protected:
    CBonjourTMFileServer mRegistrar{"Studio"};

    CBonjourTMService* Add(const std::string& volumeName) {
        return mRegistrar.AddService(std::make_unique<CBonjourTMService>(mRegistrar.MakeRegistrationName(volumeName)));
    }
};

TEST_F(TimeMachineServices, AnEmptyListFindsNothing) { EXPECT_EQ(mRegistrar.FindServiceForVolume(u"Backup"), nullptr); }

TEST_F(TimeMachineServices, TheNameMustMatchWhollyNotByItsEnd) {
    CBonjourTMService* old = Add("Old Backup");
    CBonjourTMService* backup = Add("Backup");
    CBonjourTMService* cafe = Add("Caf\xC3\xA9");
    EXPECT_EQ(old->GetRegistrationName(), "Studio's Old Backup");
    EXPECT_EQ(mRegistrar.FindServiceForVolume(u"Backup"), backup);
    EXPECT_EQ(mRegistrar.FindServiceForVolume(u"Old Backup"), old);
    EXPECT_EQ(mRegistrar.FindServiceForVolume(u"Caf\u00e9"), cafe);
    EXPECT_EQ(mRegistrar.FindServiceForVolume(u"backup"), nullptr);  // case counts
    EXPECT_EQ(mRegistrar.FindServiceForVolume(u"Archive"), nullptr);

    // Renamed after a name collision: no longer this volume's name.
    backup->SetRegistrationName("Studio's Backup (2)");
    EXPECT_EQ(mRegistrar.FindServiceForVolume(u"Backup"), nullptr);
}

TEST_F(TimeMachineServices, ANameThatIsNotUTF8ComparesAsFarAsItConverts) {
    CBonjourTMService* broken = mRegistrar.AddService(std::make_unique<CBonjourTMService>("Studio's Back\x80up"));
    EXPECT_EQ(mRegistrar.FindServiceForVolume(u"Back"), broken);
    EXPECT_EQ(mRegistrar.FindServiceForVolume(u"Backup"), nullptr);
}

}  // namespace
