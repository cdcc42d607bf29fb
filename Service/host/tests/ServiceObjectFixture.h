// In-process fixtures of the service host: a fresh root and registry, a
// service object made on demand, service records written as an install
// would, and standard output captured around a command line.
#pragma once

#include "tests/support/ManualClock.h"
#include "platform/win_errors.h"  // before the registry fixture, which uses it

#include "Common/CindralInfo.h"
#include "Common/service_hooks.h"
#include "Common/ServiceQVNService.h"
#include "Common/tests/RegistryFixture.h"
#include "Service/host/service_entry.h"
#include "platform/event_store.h"
#include "platform/service_manager.h"
#include "tests/support/EventReads.h"
#include "platform/system_info.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>


class ServiceObjectFixture : public RegistryFixture {
protected:
    // The host address discovery's pauses between attempts pass at once.
    ManualClock mClock;
    StInstalled<Clock> mClockInstalled{mClock};

    void SetUp() override {
        RegistryFixture::SetUp();
        ResetServiceEntryForTesting();
    }
    void TearDown() override {
        mService.reset();
        RegistryFixture::TearDown();
    }

    // A new service object (the previous one goes first: one per process).
    ServiceQVNService& NewService(bool severalServices = false) {
        mService.reset();
        mService = std::make_unique<ServiceQVNService>();
        mService->SetCindralServicesEnabled(severalServices);
        return *mService;
    }

    // What the start-up makes before the command line is read.
    ServiceQVNService& NewServiceWithHost(bool severalServices = false) {
        ServiceQVNService& service = NewService(severalServices);
        service.CreateCluster();
        service.CreateCindralInfo();
        return service;
    }

    // A service record whose image runs a "quorvant" program, as an
    // install of another copy would leave it.
    static void InstallRecord(const std::string& name, const std::string& imagePath) {
        SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(manager, nullptr);
        const WString display = u"Quorvant File and Print Server for Macintosh [" +
                                Utf8ToUtf16(GetLocalComputerName()) + u"]";
        SC_HANDLE service = CreateServiceW(manager, Utf8ToUtf16(name).c_str(), display.c_str(), SERVICE_ALL_ACCESS,
                                           SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                           Utf8ToUtf16(imagePath).c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(service, nullptr);
        CloseServiceHandle(service);
        CloseServiceHandle(manager);
    }

    static std::vector<std::string> EventTexts() { return ReadEventTexts(); }

    static bool HasEvent(const std::string& text) {
        for (const std::string& event : EventTexts()) {
            if (event == text) {
                return true;
            }
        }
        return false;
    }

    // The number of values of a key (0 when it is missing).
    static DWORD ValueCount(const std::string& path) {
        HKEY key = nullptr;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
            return 0;
        }
        DWORD values = 0;
        RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr,
                         nullptr, nullptr);
        RegCloseKey(key);
        return values;
    }

    std::unique_ptr<ServiceQVNService> mService;
};

inline const std::string kParameters4 = kServiceKey + "\\Parameters4";
inline const std::string kLegacyParameters = kServiceKey + "\\Parameters";
