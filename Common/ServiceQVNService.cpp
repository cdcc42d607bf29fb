// The service object proper: construction, the full settings refresh and
// the early debug-settings read.
#include "Common/ServiceQVNService.h"

#include "Common/CindralInfo.h"
#include "Common/ClusterInfo.h"
#include "Common/event_log.h"
#include "Common/service_hooks.h"
#include "Common/StCriticalSection.h"
#include "Common/critical_section_monitor.h"
#include "Common/debug_log.h"
#include "Common/log_entry_points.h"
#include "platform/clock.h"
#include "platform/paths.h"

#include <cstdio>

// Sets up and tears down the one service object, and loads its settings from the registry by
// passing each refresh on to its base classes and to the installed hooks. The constructor
// publishes the object and its debug log through two globals, and the destructor withdraws them.
// Settings arrive by ReadDebugSettings, which touches the debug groups only, or by
// RefreshRegistry, which can also log the whole configuration. Both finish by marking the settings
// as loaded and starting the critical section monitor.
ServiceQVNService* gServiceQVNService = nullptr;
DebugLog* ServiceQVNService::sDebugLog = nullptr;

namespace {

constexpr const char* kProgramFileVersion = "5.0.0";
constexpr const char* kProgramPrivateBuild = "";

}  // namespace

std::string GetProgramFileVersion() { return std::string(kProgramFileVersion) + kProgramPrivateBuild; }

ServiceQVNService::ServiceQVNService() {
    mModulePath = GetExecutablePath();
    const std::size_t numCharsInPathName = mModulePath.size();
    ASSERT_LOG(numCharsInPathName > 0);
    mVersionBanner = "Quorvant Server Version: " + GetProgramFileVersion();
    sDebugLog = new DebugLog();
    gServiceQVNService = this;
    // Installed last, when the banner and the log that a settings report relies on are in place.
    mWrapReportInstalled.emplace(mWrapReport);
}

ServiceQVNService::~ServiceQVNService() {
    // Taken out first, so that no report can call RefreshRegistry on an object that is being
    // destroyed.
    mWrapReportInstalled.reset();
    // Clears the global only if it still names this object; a later instance may have replaced it.
    if (gServiceQVNService == this) {
        gServiceQVNService = nullptr;
    }
    if (gThreeOhVolumesPersistAtShutdown.load() == 0) {
        // Runs before the debug log is deleted below.
        SyncLegacyVolumes(false);
    }
    ASSERT_LOG(sDebugLog != 0);
    delete sDebugLog;
    sDebugLog = nullptr;
}

void ServiceQVNService::CreateCluster() {
    auto cluster = std::make_unique<ServiceCluster>();
    // Asked before the move, which leaves the local pointer empty.
    mClustered = cluster->IsClusterActive();
    mServiceCluster = std::move(cluster);
    mVirtualServerNameW.clear();  // the cluster view names it (SetUpCluster)
}

// Logs the current configuration without counting as a refresh: with both later arguments false,
// the debug settings are not marked as read.
void ServiceQVNService::WrapReport::ReportSettings() { mService.RefreshRegistry(true, false, false); }

// With log set, every settings group and hook below runs under the log lock. Without it, only the
// three debug groups and the print log format are loaded, so the Spotlight, server and print
// server settings keep their values.
void ServiceQVNService::RefreshRegistry(bool log, bool refresh, bool bUpdateNonRefreshableSettings) {
    ServiceObjectHooks& hooks = Installed<ServiceObjectHooks>::Get();
    if (log) {
        // One block in the log: no other thread's line gets in between.
        EnterScopedCriticalSection logLock(&GetDebugLogLock());
        SYSTEMTIME t;
        GetLocalTime(&t);
        // The non-refreshable header needs both flags. With refresh false the plain configuration
        // header is chosen, even if bUpdateNonRefreshableSettings is true.
        const char* header = refresh && bUpdateNonRefreshableSettings
                                 ? "\n\nREGISTRY REFRESHED (restarting server from UI, will update NonRefreshable "
                                   "settings) %u/%u/%u %u:%02u:%02u\n"
                             : refresh ? "\n\nREGISTRY REFRESHED %u/%u/%u %u:%02u:%02u\n"
                                       : "\n\nQuorvant configuration: %u/%u/%u %u:%02u:%02u\n";
        LogConfigurationLine(header, t.wMonth, t.wDay, t.wYear, t.wHour, t.wMinute, t.wSecond);
        LogConfigurationLine("%s\n", mVersionBanner.c_str());
        // mServiceCluster is used only in the clustered case; CreateCluster sets the flag and the
        // pointer together, so it has to run before a clustered report.
        if (mClustered) {
            LogConfigurationLine("Clustered Quorvant service '%s' is running on node '%s' as virtual server '%s'\n",
                                 mServiceName.c_str(), Utf16ToUtf8(mServiceCluster->GetPhysicalNodeName()).c_str(),
                                 Utf16ToUtf8(mVirtualServerNameW).c_str());
        } else {
            LogConfigurationLine("Quorvant service '%s' is running on server '%s'", mServiceName.c_str(),
                                 Utf16ToUtf8(GetClusterComputerName()).c_str());
        }
        hooks.LogWindowsVersionString();
        DebugNonRefreshableQVNService::RefreshRegistry(log, refresh, bUpdateNonRefreshableSettings);
        DebugRefreshableQVNService::RefreshRegistry(log, refresh, bUpdateNonRefreshableSettings);
        DebugOutQVNService::RefreshRegistry(log, refresh, bUpdateNonRefreshableSettings);
        SpotlightRefreshableQVNService::RefreshRegistry(log, refresh, bUpdateNonRefreshableSettings);
        SpotlightNonRefreshableQVNService::RefreshRegistry(log, refresh, bUpdateNonRefreshableSettings);
        hooks.ReadServerSettings(bUpdateNonRefreshableSettings);
        hooks.LoadPrintServerSettings(bUpdateNonRefreshableSettings);
        hooks.LoadPrintLogFormat();
    } else {
        // An unlogged update of non-refreshable settings is not expected by this route;
        // ReadDebugSettings does it by calling the base classes directly.
        if (bUpdateNonRefreshableSettings) {
            ASSERT_LOG(bUpdateNonRefreshableSettings == false);
        }
        DebugNonRefreshableQVNService::RefreshRegistry(false, refresh, bUpdateNonRefreshableSettings);
        DebugRefreshableQVNService::RefreshRegistry(false, refresh, bUpdateNonRefreshableSettings);
        DebugOutQVNService::RefreshRegistry(false, refresh, bUpdateNonRefreshableSettings);
        hooks.LoadPrintLogFormat();
    }
    if (log) {
        LogConfigurationLine("\n");
    }
    if (refresh || bUpdateNonRefreshableSettings) {
        SetDebugSettingsRead(true);
    }
    mSettingsLoaded = true;
    critical_section_monitor::Instance().StartCriticalSectionMonitor();
}

// Calls no hooks and writes no configuration block, so it does not depend on other subsystems
// being ready.
void ServiceQVNService::ReadDebugSettings() {
    DebugNonRefreshableQVNService::RefreshRegistry(false, false, true);
    DebugRefreshableQVNService::RefreshRegistry(false, false, true);
    DebugOutQVNService::RefreshRegistry(false, false, true);
    SetDebugSettingsRead(true);
    mSettingsLoaded = true;
    critical_section_monitor::Instance().StartCriticalSectionMonitor();
}

// Uses the stored view unless it is absent or the service is quitting; in those two cases it
// builds a temporary one. This service's own name is passed along, so that it can be told from the
// others.
bool ServiceQVNService::AreOtherCindralServicesRunning() {
    if (!mCindralServicesEnabled) {
        return false;
    }
    // Once quitting, the others may have changed since start-up: look afresh
    // (at their states only: the addresses do not matter here).
    if (mCindralInfo && GetStartupState() != eStartupState_Quitting) {
        return mCindralInfo->IsOtherCindralServiceActive(&mServiceName);
    }
    const CindralInfo fresh(mClustered, nullptr, eCindralInfoScope_ServicesOnly);
    return fresh.IsOtherCindralServiceActive(&mServiceName);
}

// Reports a failed check in the service log, the event log and on stderr, so that the reason can
// be found however the program was started. The caller has to act on false.
bool ServiceQVNService::VerifyRegistryStoreSecurity() {
    std::string problem;
    if (CheckRegistryStoreSecurity(&problem) == ERROR_SUCCESS) {
        return true;
    }
    const std::string text = "Quorvant cannot start: " + problem + ".";
    QVLOG(CindralServices, Error, "%s\n", text.c_str());
    // The text goes in as an argument, not as the format, so a percent sign in the problem
    // description is printed as it stands.
    AddMessageToEventLogA(EVENTLOG_ERROR_TYPE, "%s", text.c_str());
    std::fprintf(stderr, "%s\n", text.c_str());
    return false;
}
