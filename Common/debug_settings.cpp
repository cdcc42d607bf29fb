// Process-wide debug-logging settings and thresholds with their defaults.
#include "Common/debug_settings.h"

// Holds the debug settings and category thresholds that the whole process shares, and the rules
// that derive timing from them. Numeric settings and thresholds are atomics read without a lock,
// while the folder string has a mutex. A reset goes through the same macro lists that declare the
// settings.
DebugLogSettings gDebugLogSettings;

namespace {

// Before the settings are read: the global level and assertions at WARN,
// every other category lets everything through.
LONG InitialThreshold(DWORD category) {
    // The initialiser of gDebugThresholds repeats these values by hand, so a change here belongs
    // there too.
    return (category == eDebugCategory_Global || category == eDebugCategory_Assert) ? eDebugLevel_Warn
                                                                                     : eDebugLevel_GlobalSetting;
}

}  // namespace

// Constant-initialised, so that code running during static construction
// already sees the initial thresholds.
std::atomic<LONG> gDebugThresholds[kDebugCategoryCount] = {eDebugLevel_GlobalSetting, eDebugLevel_Warn,
                                                           eDebugLevel_Warn};

// The copy is made while the mutex is held, so a concurrent change can't disturb the caller's
// string.
std::string DebugLogSettings::GetDebugLogFolder() const {
    std::lock_guard<std::mutex> lock(mFolderMutex);
    return mDebugLogFolder;
}

void DebugLogSettings::SetDebugLogFolder(const std::string& folder) {
    std::lock_guard<std::mutex> lock(mFolderMutex);
    mDebugLogFolder = folder;
    // "logs" becomes "logs/", but an empty folder stays empty, since a lone "/" would mean the
    // root instead of the default folder.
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
// For TimerEnabled this expands to s.mTimerEnabled = kDefaultTimerEnabled, so a setting added to
// either list is reset without a change here.
#define QVNT_RESET_DEBUG_SETTING(name, value) s.m##name = kDefault##name;
    QVNT_DEBUG_NON_REFRESHABLE_SETTINGS(QVNT_RESET_DEBUG_SETTING)
    QVNT_DEBUG_REFRESHABLE_SETTINGS(QVNT_RESET_DEBUG_SETTING)
#undef QVNT_RESET_DEBUG_SETTING
    s.mVerboseLogging = false;
    s.SetDebugLogFolder("");
    // Thresholds are stored one at a time, so a thread that logs meanwhile may see old and new
    // ones mixed.
    for (DWORD category = 0; category < kDebugCategoryCount; ++category) {
        gDebugThresholds[category].store(InitialThreshold(category), std::memory_order_relaxed);
    }
}

namespace {
std::atomic<bool> sDebugSettingsRead{false};
}

bool AreDebugSettingsRead() { return sDebugSettingsRead.load(); }

void SetDebugSettingsRead(bool read) { sDebugSettingsRead.store(read); }
