// A catalog volume with AFP 3.2 and UNIX permissions on and the identity
// map made, for tests of owners, groups and access entries on real items
// (the trusted attribute that keeps them wants root).
#pragma once

#include "Service/catalog/tests/VolumeFixture.h"
#include "Service/foundation/base/server_settings.h"
#include "Service/security/account_mapping.h"
#include "Service/security/tests/sid_helpers.h"
#include "platform/nt_security.h"
#include "tests/support/Privileges.h"

#include <string>
#include <utility>
#include <vector>

class SecuredVolumeFixture : public VolumeFixture {
protected:
    void SetUp() override {
        QVNT_SKIP_UNLESS_ROOT("for the trusted attribute");
        VolumeFixture::SetUp();
        ResetServerSettingsToDefaults();
        gServerSettings.mSupportAFP32 = true;
        gServerSettings.mSupportUNIXPermissions = true;
        CreateIdentityMap();
    }
    void TearDown() override {
        DeleteIdentityMap();
        ResetServerSettingsToDefaults();
        VolumeFixture::TearDown();
    }

    // A new file with the owner, group and entries given.
    StHandle File(const std::u16string& name, const Sid& owner, const Sid& group, std::vector<Ace> aces) {
        StHandle handle = Create(name, CREATE_NEW, false, GENERIC_ALL);
        EXPECT_TRUE(SetOwnerGroupDacl(handle.Get(), Descriptor(owner, group, std::move(aces))));
        return handle;
    }
};
