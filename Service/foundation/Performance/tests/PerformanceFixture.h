// A fresh root with the debug log open, for tests of the counter section,
// its registration and the counters. Every shared-memory object of the
// root is removed at the end, also after a failed test.
#pragma once

#include "tests/support/RunProgram.h"

#include "platform/win_errors.h"  // before the registry fixture, which uses it

#include "Common/log_entry_points.h"
#include "Common/tests/RegistryFixture.h"
#include "platform/files.h"
#include "Service/foundation/Performance/PerformanceManager.h"
#include "Service/foundation/Performance/performance.h"
#include "Service/foundation/Performance/performance_host.h"
#include "platform/shared_memory.h"

#include <memory>
#include <string>

class PerformanceFixture : public RegistryFixture {
protected:
    void SetUp() override {
        RegistryFixture::SetUp();
        StartLog();
        mSectionName = SharedMemoryObjectName("Quorvantv6.0.0.1");
        mOptexName = SharedMemoryObjectName("KPV_Optex_MMF_Quorvant");
    }

    void TearDown() override {
        ResetPerformanceManagerForTesting();
        for (auto& section : mSections) {
            section->SetClearOnClose(true);
        }
        mSections.clear();
        DeleteSharedMemoryObject(mSectionName);
        DeleteSharedMemoryObject(mOptexName);
        PerformanceSharedData::SetOSMajorVersionForTesting(0);
        RegistryFixture::TearDown();
    }

    // A section object of the server's table; the last one made is the
    // process's (what the counters and the manager use).
    PerformanceSharedData& MakeSection() {
        mSections.push_back(
            std::make_unique<PerformanceSharedData>(kPerformanceProductName, kQuorvantPerformanceDefinitions));
        return *mSections.back();
    }

    std::string SectionPath() const { return SharedMemoryObjectPath(mSectionName); }

    std::string mSectionName;
    std::string mOptexName;
    std::vector<std::unique_ptr<PerformanceSharedData>> mSections;
};

// Host answers a test chooses.
class TestHostHooks : public PerformanceHostHooks {
public:
    std::string GetServiceName() override { return mServiceName; }
    bool AreOtherProductServicesRunning() override { return mOthersRunning; }
    bool HostHasSeveralProductServices() override { return mSeveral; }

    std::string mServiceName = "Quorvant";
    bool mOthersRunning = false;
    bool mSeveral = false;
};


