// Process-wide debug-logging settings and thresholds with their defaults.
#include "Common/debug_settings.h"

DebugLogSettings gDebugLogSettings;

namespace {

// Before the settings are read: the global level and assertions at WARN,
// every other category lets everything through.
LONG InitialThreshold(DWORD category) {
    return (category == eDebugCategory_Global || category == eDebugCategory_Assert) ? eDebugLevel_Warn
                                                                                     : eDebugLevel_GlobalSetting;
}

}  // namespace

// Constant-initialised, so that code running during static construction
// already sees the initial thresholds.
std::atomic<LONG> gDebugThresholds[kDebugCategoryCount] = {eDebugLevel_GlobalSetting, eDebugLevel_Warn,
                                                           eDebugLevel_Warn};

std::string DebugLogSettings::GetDebugLogFolder() const {
    std::lock_guard<std::mutex> lock(mFolderMutex);
    return mDebugLogFolder;
}

void DebugLogSettings::SetDebugLogFolder(const std::string& folder) {
    std::lock_guard<std::mutex> lock(mFolderMutex);
    mDebugLogFolder = folder;
    if (!mDebugLogFolder.empty() && mDebugLogFolder.back() != '/') {
        mDebugLogFolder += '/';
    }
}

bool IsTimingEnabledFor(DWORD category) {
    const DWORD timer = gDebugLogSettings.mTimerEnabled.load(std::memory_order_relaxed);
    return timer >= 3 || ((timer == 1 || timer == 2) && IsDebugLevelEnabled(category, eDebugLevel_Debug));
}

bool IsTimingOnlyOverThreshold() {
    const DWORD timer = gDebugLogSettings.mTimerEnabled.load(std::memory_order_relaxed);
    return timer == 2 || timer >= 4;
}

void ResetDebugLogSettingsToDefaults() {
    DebugLogSettings& s = gDebugLogSettings;
    s.mRenameLogAtStartup = 0;
    s.mUseCriticalSectionMonitor = 0;
    s.mCompareMicrosecondsToTickCount = 1;
    s.mDebugLogLimitMB = 200;
    s.mCriticalSectionMonitorLogFrequencyInMilliseconds = 60000;
    s.mCopyDebugLog = 0;
    s.mRenameCopyDebugLog = 0;
    s.mSpoolingLog = 0;
    s.mTimerEnabled = 0;
    s.mMicroseconds = 0;
    s.mThreadPriority = 0;
    s.mThreadTime = 0;
    s.mEventLogNoFC = 1;
    s.mDebugLogTimestamp = 1800;
    s.mNTNativeTiming = 5000000;
    s.mNTNativeTimingOutputPath = 0;
    s.mNodeTableIntegrity = 0;
    s.mNodeTableIntegrityLogging = 0;
    s.mVerboseLogging = false;
    s.SetDebugLogFolder("");
    for (DWORD category = 0; category < kDebugCategoryCount; ++category) {
        gDebugThresholds[category].store(InitialThreshold(category), std::memory_order_relaxed);
    }
}

namespace {
std::atomic<bool> sDebugSettingsRead{false};
}

bool AreDebugSettingsRead() { return sDebugSettingsRead.load(); }

void SetDebugSettingsRead(bool read) { sDebugSettingsRead.store(read); }
