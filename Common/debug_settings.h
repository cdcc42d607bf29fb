// The debug-logging settings as process-wide variables.
//
// The service object reads them from the DebugNonRefreshable,
// DebugRefreshable and DebugLogging keys; the log core, the log files and
// the hang monitor read them here directly. Until the settings are read
// they hold their defaults. Fields are atomics because a settings refresh
// may change them while other threads log.
#pragma once

#include "Common/debug_categories.h"
#include "platform/text.h"

#include <atomic>
#include <mutex>
#include <string>

// X(name, default) for every numeric debug setting: the variable
// m<name> starts from kDefault<name>, which the service object also
// answers for a missing value.
#define QVNT_DEBUG_NON_REFRESHABLE_SETTINGS(X)                  \
    X(RenameLogAtStartup, 0)                                    \
    X(UseCriticalSectionMonitor, 0)                             \
    X(CompareMicrosecondsToTickCount, 1)

#define QVNT_DEBUG_REFRESHABLE_SETTINGS(X)                      \
    X(DebugLogLimitMB, 200)                                     \
    X(CriticalSectionMonitorLogFrequencyInMilliseconds, 60000)  \
    X(CopyDebugLog, 0)                                          \
    X(RenameCopyDebugLog, 0)                                    \
    X(SpoolingLog, 0)                                           \
    X(TimerEnabled, 0)                                          \
    X(Microseconds, 0)                                          \
    X(ThreadPriority, 0)                                        \
    X(ThreadTime, 0)                                            \
    X(EventLogNoFC, 1)                                          \
    X(DebugLogTimestamp, 1800)             /* seconds */        \
    X(NTNativeTiming, 5000000)             /* microseconds */   \
    X(NTNativeTimingOutputPath, 0)                              \
    X(NodeTableIntegrity, 0)                                    \
    X(NodeTableIntegrityLogging, 0)

#define QVNT_DECLARE_DEBUG_DEFAULT(name, value) inline constexpr DWORD kDefault##name = value;
QVNT_DEBUG_NON_REFRESHABLE_SETTINGS(QVNT_DECLARE_DEBUG_DEFAULT)
QVNT_DEBUG_REFRESHABLE_SETTINGS(QVNT_DECLARE_DEBUG_DEFAULT)
#undef QVNT_DECLARE_DEBUG_DEFAULT

struct DebugLogSettings {
#define QVNT_DECLARE_DEBUG_SETTING(name, value) std::atomic<DWORD> m##name{kDefault##name};
    // DebugNonRefreshable
    QVNT_DEBUG_NON_REFRESHABLE_SETTINGS(QVNT_DECLARE_DEBUG_SETTING)
    // DebugRefreshable
    QVNT_DEBUG_REFRESHABLE_SETTINGS(QVNT_DECLARE_DEBUG_SETTING)
#undef QVNT_DECLARE_DEBUG_SETTING

    // Set when any DebugLogging value read begins with S or D.
    std::atomic<bool> mVerboseLogging{false};

    // The log folder (DebugNonRefreshable `DebugLogFolder`), with a trailing
    // separator when set; empty for the default folder.
    std::string GetDebugLogFolder() const;
    void SetDebugLogFolder(const std::string& folder);

    UINT64 DebugLogLimitBytes() const { return static_cast<UINT64>(mDebugLogLimitMB.load()) * 1048576ULL; }

private:
    mutable std::mutex mFolderMutex;
    std::string mDebugLogFolder;  // guarded by mFolderMutex
};

extern DebugLogSettings gDebugLogSettings;

// The per-category thresholds: a message is written when its level is at or
// above its category's threshold. Slot 1 is the global level.
extern std::atomic<LONG> gDebugThresholds[kDebugCategoryCount];

inline LONG DebugThreshold(DWORD category) {
    return category < kDebugCategoryCount ? gDebugThresholds[category].load(std::memory_order_relaxed)
                                          : eDebugLevel_GlobalSetting;
}

inline void SetDebugThreshold(DWORD category, LONG threshold) {
    if (category < kDebugCategoryCount) {
        gDebugThresholds[category].store(threshold, std::memory_order_relaxed);
    }
}

inline bool IsDebugLevelEnabled(DWORD category, LONG level) { return DebugThreshold(category) <= level; }

// The timing rule shared by every timed operation: timing is on when
// TimerEnabled is 3 or more, or it is 1 or 2 and `category` is at DEBUG or
// lower. With 2, or with 4 and more, only slow operations are reported.
bool IsTimingEnabledFor(DWORD category);
bool IsTimingOnlyOverThreshold();

// The service object marks its debug settings as read once it has read the
// three debug keys at start-up; the hang monitor checks it before starting.
bool AreDebugSettingsRead();
void SetDebugSettingsRead(bool read);

// Restores every setting and threshold to its default (tests, and the
// start of a fresh read).
void ResetDebugLogSettingsToDefaults();
