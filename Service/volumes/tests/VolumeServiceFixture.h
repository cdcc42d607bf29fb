// Volumes as the running server has them: a fresh root and registry with a
// service object, volume definitions written into the Volumes key as an
// administrator (or an imported .reg file) would, and every volume taken
// down at the end.
#pragma once

#include "platform/win_errors.h"  // before the registry fixture, which uses it

#include "Common/ServiceQVNService.h"
#include "Common/StCriticalSection.h"
#include "Common/tests/RegistryFixture.h"
#include "Service/catalog/NTNativeSettings.h"
#include "Service/foundation/base/server_settings.h"
#include "Service/volumes/afp_volume.h"
#include "Service/volumes/volume_lifecycle.h"
#include "Service/volumes/volume_list.h"
#include "Service/volumes/volume_online.h"
#include "tests/support/EventReads.h"
#include "tests/support/Wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

inline const std::string kVolumesKey = kServiceKey + "\\Parameters4\\Volumes";

// The file server's side: sessions are opaque here; a disconnect closes
// every session of the volume, optionally after the test lets it.
class RecordingSessions final : public VolumeSessionHooks {
public:
    void DisconnectAllSessions(afp_volume& volume) override {
        mDisconnects.fetch_add(1);
        if (mHold) {
            mHeld.set_value();
            mRelease.get_future().wait();
        }
        if (mOutstay) {
            return;  // as when the time limit passes with sessions still on the volume
        }
        for (const afp_session* session : volume.GetOpenSessions()) {
            volume.Close(session);
        }
    }
    std::atomic<int> mDisconnects{0};
    bool mHold = false;
    bool mOutstay = false;
    std::promise<void> mHeld;
    std::promise<void> mRelease;
};

class VolumeServiceFixture : public RegistryFixture {
protected:
    void SetUp() override {
        RegistryFixture::SetUp();
        ResetServerSettingsToDefaults();
        SetRetryOpeningReparsePoints(true);
        StartLog();
        GetVolumesStopEvent().Reset();
        mService = std::make_unique<ServiceQVNService>();
    }

    void TearDown() override {
        ShutdownAllVolumes();
        mService.reset();
        ResetServerSettingsToDefaults();
        RegistryFixture::TearDown();
    }

    // A folder below the root, made.
    std::string Folder(const std::string& name) {
        const std::string path = *mRoot / name;
        std::filesystem::create_directories(path);
        return path;
    }

    // A stored definition: entries separated by '|', as UTF-16.
    static void PutDefinition(const std::string& name, const std::u16string& entries) {
        std::u16string data = entries;
        for (char16_t& c : data) {
            c = c == u'|' ? u'\0' : c;
        }
        data.push_back(u'\0');
        data.push_back(u'\0');
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, kVolumesKey.c_str(), &key), ERROR_SUCCESS);
        const std::u16string wideName(name.begin(), name.end());
        ASSERT_EQ(RegSetValueExW(key, wideName.c_str(), 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(data.data()),
                                 static_cast<DWORD>(data.size() * sizeof(char16_t))),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }

    // A volume made from a definition record, on line or finished trying.
    afp_volume* Create(const WString& name, const std::string& path) {
        VolumeRegistryData record(name, Utf8ToUtf16(path), u"", kVolumeProperty_GuestAccess, 0xFFFFFFFF, false,
                                  false, true, u"", false, false, false, false, 100, false, u"", false);
        afp_volume* volume = record.CreateVolume();
        EXPECT_TRUE(volume != nullptr && WaitForMemoryState([volume] { return volume->IsInitFinished(); }));
        return volume;
    }

    std::unique_ptr<ServiceQVNService> mService;
};
