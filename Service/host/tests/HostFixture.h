// Fixtures of the settings tests: a fresh root with the debug log open and
// an empty registry store, a service object named Quorvant whose refresh
// runs the AFP settings reader, and recording stand-ins for every
// neighbouring subsystem the settings code calls.
#pragma once

#include <optional>

#include "Common/ServiceQVNService.h"
#include "Common/qvn_hash_map.h"
#include "Common/tests/RegistryFixture.h"
#include "Common/thread_settings.h"
#include "Service/catalog/NTNativeSettings.h"
#include "Service/catalog/type_creator_map.h"
#include "Service/foundation/base/host_facts.h"
#include "Service/foundation/base/server_settings.h"
#include "Service/foundation/services/credential_cipher.h"
#include "Service/foundation/services/neighbour_services.h"
#include "Service/host/server_settings_reader.h"

#include <mutex>
#include <string>
#include <vector>

inline const std::string kParametersKey = kServiceKey + "\\Parameters4";
inline const std::string kRefreshableKey = kParametersKey + "\\Refreshable";
inline const std::string kNonRefreshableKey = kParametersKey + "\\NonRefreshable";
inline const std::string kPrintRefreshableKey = kParametersKey + "\\PrintRefreshable";
inline const std::string kSecurityKey = kServiceKey + "\\QVNSecurity";

// Every neighbouring subsystem at once, recording each call in order.
class RecordingNeighbours : public SecurityServices,
                            public VolumeServices,
                            public AFPServerServices,
                            public PrintServices,
                            public DiscoveryServices,
                            public AdminServices,
                            public KerberosServices {
public:
    // Installed as every one of them for as long as this lives.
    RecordingNeighbours()
        : mSecurity(*this),
          mVolumes(*this),
          mAFPServer(*this),
          mPrint(*this),
          mDiscovery(*this),
          mAdmin(*this),
          mKerberos(*this) {}

    void DumpOrResetIdentityMap(bool reset, bool log) override {
        Record(std::string("IdMap") + (reset ? " reset" : "") + (log ? " log" : ""));
    }
    bool SetSecurityInfoByHandleUNIX(SecurityItemHandle, DWORD* owner, DWORD* group, DWORD* rights, bool isDirectory,
                                     bool lastCmdWasSETACL) override {
        Record("UNIX " + std::to_string(*owner) + " " + std::to_string(*group) + " " + Hex(*rights) +
               (isDirectory ? " dir" : " file") + (lastCmdWasSETACL ? " setacl" : ""));
        ReadBack(owner, group, rights);
        return mSecurityResult;
    }
    bool SetSecurityInfoByHandleBasic(SecurityItemHandle, DWORD* owner, DWORD* group, DWORD* rights) override {
        Record("Basic " + std::to_string(*owner) + " " + std::to_string(*group) + " " + Hex(*rights));
        ReadBack(owner, group, rights);
        return mSecurityResult;
    }
    void RefreshFilenamePoliciesAsync() override { Record("FilenamePolicies"); }
    void ApplyMaxNodeTableSizeToVolumes() override { Record("NodeTables " + std::to_string(GetMaxNodeTableSizeMB())); }
    DWORD GetFileServerState(WString* text) override {
        if (text != nullptr) {
            *text = mStateText;
        }
        return mFileServerState;
    }
    void SetFileServerState(DWORD state, const WString& text) override {
        mFileServerState = state;
        mStateText = text;
        Record("State " + std::to_string(state));
    }
    void StartFileServer(bool refresh) override {
        Record(std::string("StartFileServer") + (refresh ? " refresh" : "") + " port " + std::to_string(GetAFPTCPPort()));
    }
    void StopFileServer(bool forced) override { Record(std::string("StopFileServer") + (forced ? " forced" : "")); }
    void StartAppleTalkResponder() override { Record("AppleTalk start"); }
    void ShutdownAppleTalkResponder() override { Record("AppleTalk shutdown"); }
    // With the path the recorder would open (it must be read by then).
    void RefreshNPSAsync() override { Record(GetNPSEnabled() ? "NPS on " + GetNPSOutputPath() : "NPS off"); }
    void ResetAutoDeleteTimersOnAllQueues(DWORD which) override { Record("PrintTimers " + std::to_string(which)); }
    void RefreshHTTPSettingsAsync() override { Record("HTTPSettings"); }
    void BonjourRegister(DWORD state) override { Record("Bonjour " + std::to_string(state)); }
    bool RebuildPipeSecurity() override {
        Record(std::string("PipeSecurity remote ") + (GetSupportRemoteAdmin() ? "on" : "off"));
        return true;
    }
    std::string GetSPN() override { return mSPN; }
    void RegisterKerberosSPN() override { Record("RegisterSPN"); }
    bool InstallOrRemoveSCP(DWORD mode) override {
        Record("SCP " + std::to_string(mode));
        return true;
    }

    std::vector<std::string> mCalls;
    DWORD mFileServerState = kFileServerState_NotRunning;
    WString mStateText;
    std::string mSPN;
    bool mSecurityResult = true;
    DWORD mReadBackOwner = 0;  // what the security layer "reads back"; 0 leaves the values

private:
    void Record(const std::string& call) {
        std::lock_guard<std::mutex> lock(mMutex);  // setters and refreshes may run at once
        mCalls.push_back(call);
    }
    std::mutex mMutex;
    StInstalled<SecurityServices> mSecurity;
    StInstalled<VolumeServices> mVolumes;
    StInstalled<AFPServerServices> mAFPServer;
    StInstalled<PrintServices> mPrint;
    StInstalled<DiscoveryServices> mDiscovery;
    StInstalled<AdminServices> mAdmin;
    StInstalled<KerberosServices> mKerberos;
    static std::string Hex(DWORD value) { return FormatA("0x%08X", value); }
    void ReadBack(DWORD* owner, DWORD* group, DWORD* rights) const {
        if (mReadBackOwner != 0) {
            *owner = mReadBackOwner;
            *group = mReadBackOwner + 1;
            *rights = 0x00070007;
        }
    }
};

// Every setting back to its default, also those the modules keep.
inline void ResetAllServerSettings() {
    ResetServerSettingsToDefaults();
    SetHashMapUsesSTL(false);
    SetTypeCreatorMapUsesDefaults(false);
    SetSetEOFOnResize(false);
    SetRetryOpeningReparsePoints(true);
    ResetHostOSVersion();
    SetThreadStartParameters(0, 0);
    SetStaticCredentialKey(DefaultStaticCredentialKey());
}

// A root, a log at INFO for AfpUtil, a service object whose refresh reads
// the AFP settings, and the recording neighbours.
class SettingsFixture : public RegistryFixture {
protected:
    void SetUp() override {
        RegistryFixture::SetUp();
        ResetAllServerSettings();
        mSettingsHooksInstalled.emplace(mSettingsHooks);
        mService = std::make_unique<ServiceQVNService>();
        ASSERT_TRUE(mService->SetServiceName(kService, false));
        // The reader logs at INFO; an administrator raises AfpUtil so.
        PutText(kParametersKey + "\\DebugLogging", "AfpUtil", REG_SZ, "INFO");
        SetDebugThreshold(eDebugCategory_AfpUtil, eDebugLevel_Info);
    }

    void TearDown() override {
        mService.reset();
        mSettingsHooksInstalled.reset();
        ResetAllServerSettings();
        RegistryFixture::TearDown();
    }

    RecordingNeighbours mNeighbours;  // installed for the fixture's life
    ServerSettingsHooks mSettingsHooks;
    std::optional<StInstalled<ServiceObjectHooks>> mSettingsHooksInstalled;
    std::unique_ptr<ServiceQVNService> mService;
};
