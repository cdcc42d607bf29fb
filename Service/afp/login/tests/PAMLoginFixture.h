// Logins checked by PAM with a service configuration of the test's own (in
// a fresh root every account can reach), under a service object of its own
// name; the thread acts as the service again after each test.
#pragma once

#include "Common/ServiceQVNService.h"
#include "Service/foundation/base/server_settings.h"
#include "Service/foundation/services/server_settings_setters.h"
#include "platform/logon.h"
#include "tests/support/TempRoot.h"
#include "tests/support/TestUsers.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <string>

class PAMLoginFixture : public ::testing::Test {
protected:
    PAMLoginFixture(std::string serviceName, std::string pamService)
        : mServiceName(std::move(serviceName)), mPAMService(std::move(pamService)) {}

    void SetUp() override {
        ResetServerSettingsToDefaults();
        // The settings read on every use live under the service's key.
        mService = std::make_unique<ServiceQVNService>();
        ASSERT_TRUE(mService->SetServiceName(mServiceName, false));
        WriteTestPAMService(mRoot.Path(), mPAMService);
        SetLogonPAMService(mPAMService, mRoot.Path());
        chmod(mRoot.Path().c_str(), 0777);
    }
    void TearDown() override {
        RevertToSelf();
        SetLogonPAMService("quorvant", "");
        mService.reset();
        ResetServerSettingsToDefaults();
    }

    TempRoot mRoot;
    std::unique_ptr<ServiceQVNService> mService;

private:
    std::string mServiceName;
    std::string mPAMService;
};
