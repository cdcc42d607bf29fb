// Reading and reporting the debug-logging settings.
#include "Common/CindralDebugOutQVNService.h"

#include "Common/CindralRegistryUtility.h"
#include "Common/debug_settings.h"
#include "Common/log_entry_points.h"

#include <cctype>
#include <limits>

// The order in which DebugOutQVNService::RefreshRegistry reads the categories and later reports
// them. The row of category eDebugCategory_Global has to come before the rows that defer to it,
// because its threshold is handed on to those read after it. A name for which FindDebugCategoryRow
// gives no row is skipped in both passes.
const char* const kDebugLoggingReadOrder[] = {
    "!GlobalDebugLogging", "Admin", "AfpCommands", "AfpFork", "AfpSecurity", "AfpSecurityACL", "AfpSession",
    "AfpSessionAT", "AfpUtil", "AfpVolume", "AppleDouble", "BasicFileIO", "Bonjour", "CatNodeEntry",
    "NodeNameMatching", "CheckForSFM", "CloseHandle", "Cluster", "CriticalSectionMonitor", "CTree", "CTreeDB",
    "CtWrappers", "DesktopDB", "DHXuam", "DirectoryChanges", "DirectoryServices", "DFSSupport", "Driver",
    "Enumerations", "FastBuffer", "ForkFlushQueueLocks", "ForkIndexMap", "Guest", "HTTPServer", "HTTPSession",
    "IdIndexMap", "InstDrv", "Kerberos", "LogonInfo", "LprDownload", "Main", "MacFile", "NodeTable", "NTLSA",
    "NTNative", "PapDownload", "Performance", "PPDParser", "PrintAccounting", "PrintUtil", "PrintLogFormat",
    "PString", "VessikJob", "VessikOutput", "VessikQueue", "VessikSession", "VessikValidator", "Search", "Service",
    "SessionLifeCycle", "Settings", "SlowForkFlushQueueLocks", "SLP", "SockUtil", "SpotlightParse", "SpotlightPool",
    "SpotlightSearch", "SpotlightSession", "StCNode", "UseReadOnlyFileTemporarily", "CindralServices", "TempFile",
    "TMSV", "WindowsSearch", "WinSpool", "VolumeListing",
};
const std::size_t kDebugLoggingReadOrderCount = sizeof kDebugLoggingReadOrder / sizeof kDebugLoggingReadOrder[0];

namespace {

// As the upper bound this switches the upper check off, since no DWORD is greater.
constexpr DWORD kAnyValue = std::numeric_limits<DWORD>::max();
// Width to which the level and key part of a category line is padded, so that the descriptions
// start in one column.
constexpr std::size_t kLevelLineKeyWidth = 59;

using DwordReader = bool (*)(const std::string&, const char*, DWORD*);
using DwordWriter = bool (*)(const std::string&, const char*, DWORD);

// One DWORD of a debug key: a missing value, or one outside [low, high],
// takes the default, which is written back.
DWORD ReadDebugValue(DwordReader read, DwordWriter write, const std::string& service, const char* name,
                     DWORD defaultValue, DWORD low = 0, DWORD high = kAnyValue) {
    DWORD value = 0;
    // The read must come first: only after it succeeds is value worth comparing. Both bounds are
    // inclusive, and a value outside them is replaced by the default, not moved to the nearest
    // bound.
    if (!read(service, name, &value) || value < low || value > high) {
        value = defaultValue;
        // The result of the write is not looked at, so the default applies to this run even when
        // it could not be stored.
        write(service, name, defaultValue);
    }
    return value;
}

// Passes no bounds, so the full DWORD range is accepted and the default is used only when the read
// fails.
DWORD ReadNonRefreshable(const std::string& service, const char* name, DWORD defaultValue) {
    return ReadDebugValue(&GetDebugNonRefreshableRegistryREG_DWORD, &SetDebugNonRefreshableRegistryREG_DWORD,
                          service, name, defaultValue);
}

// Same path as ReadNonRefreshable but on the refreshable key, and with optional bounds for the
// settings that have a limited range.
DWORD ReadRefreshable(const std::string& service, const char* name, DWORD defaultValue, DWORD low = 0,
                      DWORD high = kAnyValue) {
    return ReadDebugValue(&GetDebugRefreshableRegistryREG_DWORD, &SetDebugRefreshableRegistryREG_DWORD, service,
                          name, defaultValue, low, high);
}

// The text goes in as an argument of "%s", so a percent sign in it, for example in a category's
// description, is printed and not taken as a format.
void Line(const char* text) { QuorvantService::LogConfigurationLine("%s", text); }

// The caller decides what counts as set by the user, mostly by comparing with zero or the default.
// The cast to LONG turns values from 0x80000000 up into negative numbers.
void Value(const char* name, bool userSet, DWORD value) {
    QuorvantService::LogConfigurationValue(name, userSet, static_cast<LONG>(value));
}

}  // namespace

// Only the first letter counts, in either case, so "w", "Warn" and "WARN" give the same level.
// *fromGlobal is set on every call, but *verbose is only ever raised, so a caller can pass one
// flag through many rows and learn whether at least one of them asked for Spew or Debug. The
// global row cannot defer to itself and takes Warn wherever another row would take `global`.
LONG DebugThresholdFromText(const std::string& text, bool isGlobalRow, LONG global, bool* fromGlobal, bool* verbose) {
    *fromGlobal = false;
    // Must precede the switch, which looks at text[0]. Unlike "G", empty text leaves *fromGlobal
    // false.
    if (text.empty()) {
        return isGlobalRow ? eDebugLevel_Warn : global;
    }
    // The cast is needed because toupper is undefined for negative values, which a plain char
    // above 0x7F can have.
    switch (std::toupper(static_cast<unsigned char>(text[0]))) {
    case 'S': *verbose = true; return eDebugLevel_Spew;
    case 'D': *verbose = true; return eDebugLevel_Debug;
    case 'I': return eDebugLevel_Info;
    case 'W': return eDebugLevel_Warn;
    case 'E': return eDebugLevel_Error;
    case 'F': return eDebugLevel_Fatal;
    // The one case that reports the level as inherited; the flag chooses the prefix of the row's
    // line in the report.
    case 'G':
        *fromGlobal = true;
        return isGlobalRow ? eDebugLevel_Warn : global;
    // An unknown letter is logged through the assertion and then treated like empty text, so a
    // mistyped level does not stop the refresh.
    default:
        ASSERT_LOG(0);
        return isGlobalRow ? eDebugLevel_Warn : global;
    }
}

// The two flags work independently: updateNonRefreshable loads the registry into
// gDebugLogSettings, and log reports what is held there. With log alone the report shows the
// values of an earlier load, not later edits to the registry. The unnamed second parameter is the
// refresh flag, which has no effect on these settings.
void DebugNonRefreshableQVNService::RefreshRegistry(bool log, bool, bool updateNonRefreshable) {
    DebugLogSettings& s = gDebugLogSettings;
    if (log) {
        std::string path;
        GetDebugNonRefreshableRegistryKeyPath(mServiceName, &path);
        LogConfigurationLine("'DebugNonRefreshable' registry configuration: ('%s')\n", path.c_str());
    }
    if (updateNonRefreshable) {
        WString folder;
        if (!GetDebugNonRefreshableRegistryREG_SZW(mServiceName, u"DebugLogFolder", &folder)) {
            // Drops anything a failed read may have left, so that the empty folder is both what is
            // written back and what is put in force below.
            folder.clear();
            SetDebugNonRefreshableRegistryREG_SZW(mServiceName, u"DebugLogFolder", folder);
        }
        s.SetDebugLogFolder(Utf16ToUtf8(folder));
        s.mRenameLogAtStartup = ReadNonRefreshable(mServiceName, "RenameLogAtStartup", kDefaultRenameLogAtStartup);
        s.mUseCriticalSectionMonitor = ReadNonRefreshable(mServiceName, "UseCriticalSectionMonitor", kDefaultUseCriticalSectionMonitor);
        s.mCompareMicrosecondsToTickCount = ReadNonRefreshable(mServiceName, "CompareMicrosecondsToTickCount", kDefaultCompareMicrosecondsToTickCount);
    }
    if (!log) {
        return;
    }
    // Taken from the settings and not from the registry, so it is right whether or not the block
    // above ran. An empty folder stands for the default log folder.
    const std::string folder = s.GetDebugLogFolder();
    LogConfigurationString("DebugLogFolder", !folder.empty(), folder);
    if (folder.empty()) {
        Line("\t\tFile Server will write the Quorvant Log to the default log folder.\n");
    } else {
        LogConfigurationLine("\t\tFile Server will write the Quorvant Log to the '%s' folder\n", folder.c_str());
    }
    // One copy serves both the value line and its explanation, so the two agree even if the
    // setting changes in between. The reports below follow the same pattern.
    DWORD v = s.mRenameLogAtStartup;
    Value("RenameLogAtStartup", v != 0, v);
    Line(v == 1 ? "\t\tLog will be renamed (saved off) at every service startup\n"
                : "\t\tLog will not be renamed at startup\n");
    v = s.mUseCriticalSectionMonitor;
    Value("UseCriticalSectionMonitor", v != 0, v);
    Line(v == 1 ? "\t\tCritical section monitor is ON\n" : "\t\tCritical section monitor is OFF\n");
    v = s.mCompareMicrosecondsToTickCount;
    // Marked as set by the user when it differs from its default, whereas the two settings above
    // are marked when they are not zero.
    Value("CompareMicrosecondsToTickCount", v != kDefaultCompareMicrosecondsToTickCount, v);
    Line(v == 1 ? "\t\tLog Timing gathering functions performance at startup is ON\n"
                : "\t\tLog Timing gathering functions performance at startup is OFF\n");
    Line("\n");
}

// Either refresh or updateNonRefreshable reloads every setting of this group; log then reports the
// values in force. The load has to come before the report, so that a call asking for both shows
// the new values, including defaults that replaced missing or out-of-range ones.
void DebugRefreshableQVNService::RefreshRegistry(bool log, bool refresh, bool updateNonRefreshable) {
    DebugLogSettings& s = gDebugLogSettings;
    if (log) {
        std::string path;
        GetDebugRefreshableRegistryKeyPath(mServiceName, &path);
        LogConfigurationLine("'DebugRefreshable' registry configuration: ('%s')\n", path.c_str());
    }
    if (refresh || updateNonRefreshable) {
        const std::string& n = mServiceName;
        // The lower bound of 1 rules out a limit of 0 megabytes: a stored 0 is replaced by the
        // default, in the registry as well.
        s.mDebugLogLimitMB = ReadRefreshable(n, "DebugLogLimit", kDefaultDebugLogLimitMB, 1);
        // Accepts 400 to 120000 inclusive. A stored 399 or 120001 becomes the default, not 400 or
        // 120000.
        s.mCriticalSectionMonitorLogFrequencyInMilliseconds =
            ReadRefreshable(n, "CriticalSectionMonitorLogFrequencyInMilliseconds", kDefaultCriticalSectionMonitorLogFrequencyInMilliseconds, 400, 120000);
        s.mCopyDebugLog = ReadRefreshable(n, "CopyDebugLog", kDefaultCopyDebugLog);
        s.mRenameCopyDebugLog = ReadRefreshable(n, "RenameCopyDebugLog", kDefaultRenameCopyDebugLog);
        s.mSpoolingLog = ReadRefreshable(n, "SpoolingLog", kDefaultSpoolingLog);
        s.mTimerEnabled = ReadRefreshable(n, "TimerEnabled", kDefaultTimerEnabled);
        s.mMicroseconds = ReadRefreshable(n, "Microseconds", kDefaultMicroseconds);
        s.mThreadPriority = ReadRefreshable(n, "ThreadPriority", kDefaultThreadPriority);
        s.mThreadTime = ReadRefreshable(n, "ThreadTime", kDefaultThreadTime);
        s.mEventLogNoFC = ReadRefreshable(n, "EventLogNoFC", kDefaultEventLogNoFC);
        s.mDebugLogTimestamp = ReadRefreshable(n, "DebugLogTimestamp", kDefaultDebugLogTimestamp);
        s.mNTNativeTiming = ReadRefreshable(n, "NTNativeTiming", kDefaultNTNativeTiming);
        s.mNTNativeTimingOutputPath = ReadRefreshable(n, "NTNativeTimingOutputPath", kDefaultNTNativeTimingOutputPath);
        // CMap's comparison of text keys reads this setting on each call, so a change takes effect
        // at the next comparison without rebuilding a map.
        s.mNodeTableIntegrity = ReadRefreshable(n, "NodeTableIntegrity", kDefaultNodeTableIntegrity);
        s.mNodeTableIntegrityLogging = ReadRefreshable(n, "NodeTableIntegrityLogging", kDefaultNodeTableIntegrityLogging);
    }
    if (!log) {
        return;
    }
    DWORD v = s.mDebugLogLimitMB;
    // Compared with the default and not with zero, because the load never leaves a 0 here unless
    // the default itself is 0.
    Value("DebugLogLimit", v != kDefaultDebugLogLimitMB, v);
    LogConfigurationLine(v == kDefaultDebugLogLimitMB ? "\t\tSize of Quorvant Log is set to its default value of %d megabytes\n"
                                  : "\t\tSize of Quorvant Log is set to a custom value of %d megabytes\n",
                         static_cast<LONG>(v));
    v = s.mCriticalSectionMonitorLogFrequencyInMilliseconds;
    Value("CriticalSectionMonitorLogFrequencyInMilliseconds", v != kDefaultCriticalSectionMonitorLogFrequencyInMilliseconds, v);
    LogConfigurationLine("\t\tIf 'UseCriticalSectionMonitor' key is ON, it will log every %d milliseconds\n",
                         static_cast<LONG>(v));
    // Kept in a variable of its own because v is reused, and the explanation of RenameCopyDebugLog
    // below still depends on it.
    const DWORD copy = s.mCopyDebugLog;
    Value("CopyDebugLog", copy != 0, copy);
    Line(copy != 0 ? "\t\tThe copying of Quorvant logs when needed is set to ON\n"
                   : "\t\tThe copying of Quorvant logs when needed is set to OFF\n");
    v = s.mRenameCopyDebugLog;
    Value("RenameCopyDebugLog", v != 0, v);
    Line(v != 0 ? "\t\tRenameCopyDebugLog is ON\n" : "\t\tRenameCopyDebugLog is OFF\n");
    // Renaming matters only when copies are made, so with copying off the report says that the key
    // has no effect instead of describing a behaviour.
    if (copy != 0) {
        Line(v != 0 ? "\t\tWhen a copy of the Quorvant log is made, the existing log will be renamed instead of copied "
                      "(existing log will be cleared)\n"
                    : "\t\tWhen a copy of the Quorvant log is made, the existing log will be completely copied "
                      "(existing log will stay intact)\n");
    } else {
        Line("\t\tThis key will not go into effect unless 'CopyDebugLog' key is ON\n");
    }
    v = s.mSpoolingLog;
    Value("SpoolingLog", v != 0, v);
    Line(v != 0 ? "\t\tThe spooling of Quorvant logs when the log wraps is set to ON\n"
                : "\t\tThe spooling of Quorvant logs when the log wraps is set to OFF\n");
    v = s.mTimerEnabled;
    Value("TimerEnabled", v != 0, v);
    // Any non-zero value is printed as a number, since the modes differ; the lines that follow are
    // printed in either case and explain 0 to 4.
    if (v != 0) {
        LogConfigurationLine("\t\tThe gathering of Quorvant timing statistics is %d\n", static_cast<LONG>(v));
    } else {
        Line("\t\tThe gathering of Quorvant timing statistics is OFF\n");
    }
    Line("\t\t\tWhen set to 0, no timing statistics are gathered (Set to 0 for production performance)\n");
    Line("\t\t\tWhen set to 1, timing statistics get logged if a corresponding debug logging key is on.\n");
    Line("\t\t\tWhen set to 2, timing statistics get logged if a corresponding debug logging key is on and timing "
         "exceeds expected limits.\n");
    Line("\t\t\tWhen set to 3, ALL timing statistics get logged.\n");
    Line("\t\t\tWhen set to 4, ALL timing statistics get logged when timing exceeds expected limits.\n");
    v = s.mMicroseconds;
    Value("Microseconds", v != 0, v);
    LogConfigurationLine(v != 0 ? "\t\tTimestamps in the log use a microsecond timer, value is %d.\n"
                                : "\t\tTimestamps in the log use a millisecond timer, value is %d.\n",
                         static_cast<LONG>(v));
    Line("\t\t\tWhen set to 0, millisecond timer is used with a resolution of 15 ms.\n");
    Line("\t\t\tWhen set to 1, microsecond timer is used with a resolution of 1 ms.\n");
    Line("\t\t\tWhen set to 2, microsecond timer is used with a resolution of 1 microsecond.\n");
    v = s.mThreadPriority;
    Value("ThreadPriority", v != 0, v);
    LogConfigurationLine(v != 0 ? "\t\tLogging will display thread priority, value is %d.\n"
                                : "\t\tLogging will not display thread priority, value is %d.\n",
                         static_cast<LONG>(v));
    v = s.mThreadTime;
    Value("ThreadTime", v != 0, v);
    LogConfigurationLine(v != 0 ? "\t\tLogging will display cumulative user and kernel thread time, value is %d.\n"
                                : "\t\tLogging will not display cumulative user and kernel thread time, value is %d.\n",
                         static_cast<LONG>(v));
    v = s.mEventLogNoFC;
    Value("EventLogNoFC", v != 0, v);
    Line(v != 0 ? "\t\tWill put information about service not having full control in the event log.\n"
                : "\t\tWill not put information about service not having full control in the event log.\n");
    v = s.mDebugLogTimestamp;
    Value("DebugLogTimestamp", v != 0, v);
    // The value is both switch and interval: 0 means none, and 30 is reported as a timestamp every
    // 30 seconds.
    if (v != 0) {
        LogConfigurationLine("\t\tLogging will have a timestamp every %d seconds.\n", static_cast<LONG>(v));
    } else {
        Line("\t\tLogging will have no timestamps.\n");
    }
    v = s.mNTNativeTiming;
    // Neither the default nor 0 is marked as set by the user here; only a custom threshold is.
    Value("NTNativeTiming", v != kDefaultNTNativeTiming && v != 0, v);
    // Three cases: the default threshold, 0 for no checking, and a custom threshold. The setting
    // is in microseconds, and dividing by 1000000.0 keeps the fraction: a custom 2500000 is shown
    // as 2.500000 seconds.
    if (v == kDefaultNTNativeTiming) {
        LogConfigurationLine(
            "\t\tNTNative calls will be logged when their duration exceeds the default value of = %d microseconds, "
            "(%f seconds)\n",
            static_cast<LONG>(v), v / 1000000.0);
    } else if (v == 0) {
        LogConfigurationLine("\t\tThe checking for long NTNative API calls is OFF, value = %d\n", static_cast<LONG>(v));
    } else {
        LogConfigurationLine(
            "\t\tNTNative calls will be logged when their duration exceeds the custom value of %d microseconds, "
            "(%f seconds)\n",
            static_cast<LONG>(v), v / 1000000.0);
    }
    v = s.mNTNativeTimingOutputPath;
    // The sense is reversed against the other switches: 0 lets paths into the log and is therefore
    // the value marked as set by the user, while non-zero keeps them out.
    Value("NTNativeTimingOutputPath", v == 0, v);
    Line(v != 0 ? "\t\tWhen NTNative timing is active, folder/file paths will NOT be output to the log\n"
                : "\t\tWhen NTNative timing is active, folder/file paths will be output to the log\n");
    v = s.mNodeTableIntegrity;
    Value("NodeTableIntegrity", v != 0, v);
    Line(v != 0 ? "\t\tWhen NodeTableIntegrity is ON, node table WILL be checked for internal consistency (small "
                  "perfomance hit)\n"
                : "\t\tWhen NodeTableIntegrity is OFF, node table WILL NOT be checked for internal consistency\n");
    // Has an effect in CMap's key comparison only together with NodeTableIntegrity: that setting
    // decides whether keys are checked at all, this one whether a doubtful key is also written to
    // the log.
    v = s.mNodeTableIntegrityLogging;
    Value("NodeTableIntegrityLogging", v != 0, v);
    Line(v != 0 ? "\t\tIf NodeTableIntegrity is ON, AND NodeTableIntegrityLogging is ON, node table consistency "
                  "anomalies will be logged (performance hit)\n"
                : "\t\tWhen NodeTableIntegrityLogging is OFF, node table consistency anomalies WILL NOT be logged\n");
    Line("\n");
}

// Works in two passes over kDebugLoggingReadOrder. The first turns each category's registry text
// into a threshold and notes whether it was inherited; the second, for log, prints the stored
// results without reading the levels again. Log alone therefore reports the thresholds in force,
// even if the registry has been edited since.
void DebugOutQVNService::RefreshRegistry(bool log, bool refresh, bool updateNonRefreshable) {
    if (refresh || updateNonRefreshable) {
        // Gathered over all rows and published once after the loop. Starting from false lets
        // verbose logging go off again when no row asks for Spew or Debug any more.
        bool verbose = false;
        // Used for rows that defer to the global level before the global row has been read.
        LONG global = eDebugLevel_Warn;
        for (std::size_t i = 0; i < kDebugLoggingReadOrderCount; ++i) {
            const DebugCategoryRegistryRow* row = FindDebugCategoryRow(kDebugLoggingReadOrder[i]);
            if (row == nullptr) {
                continue;
            }
            const bool isGlobalRow = row->mCategory == eDebugCategory_Global;
            std::string text;
            if (!GetDebugLoggingRegistryREG_SZ(mServiceName, row->mValueName, &text)) {
                // A missing global row becomes Warn, and another missing row becomes the name of
                // the global setting, so it follows the global level. The text is written back and
                // then parsed like one that was read, so these names must begin with a letter that
                // DebugThresholdFromText knows.
                text = isGlobalRow ? GetDebugLevelName(eDebugLevel_Warn) : GetDebugLevelName(eDebugLevel_GlobalSetting);
                SetDebugLoggingRegistryREG_SZ(mServiceName, row->mValueName, text);
            }
            bool fromGlobal = false;
            // For example, with the global row at "Error", a later row "G" gets Error with
            // fromGlobal true, and a row "Debug" gets Debug with fromGlobal false and raises
            // verbose.
            const LONG threshold = DebugThresholdFromText(text, isGlobalRow, global, &fromGlobal, &verbose);
            if (isGlobalRow) {
                // Has to happen before the next row is parsed, as that row may inherit it.
                global = threshold;
            }
            // An inheriting row gets the resolved level itself, not a link to the global one, so a
            // new global level in the registry reaches it only when this loop runs again.
            SetDebugThreshold(row->mCategory, threshold);
            gDebugCategorySetFromGlobal[row->mCategory] = fromGlobal;
        }
        gDebugLogSettings.mVerboseLogging = verbose;
    }
    if (!log) {
        return;
    }
    std::string path;
    GetDebugLoggingRegistryKeyPath(mServiceName, &path);
    LogConfigurationLine("'DebugLogging' registry configuration: ('%s')\n", path.c_str());
    for (std::size_t i = 0; i < kDebugLoggingReadOrderCount; ++i) {
        const DebugCategoryRegistryRow* row = FindDebugCategoryRow(kDebugLoggingReadOrder[i]);
        if (row == nullptr) {
            continue;
        }
        // Both prefixes are 12 characters long, so the level names line up whether a level was
        // inherited or chosen by the user.
        std::string line = gDebugCategorySetFromGlobal[row->mCategory] ? "     Level: " : "User Level: ";
        line += GetDebugLevelName(DebugThreshold(row->mCategory));
        line += "Key: '";
        line += row->mValueName;
        line += "'";
        // Also guards the subtraction, which is unsigned and would wrap for a longer line. A line
        // of 45 characters gets 14 spaces; one of 59 or more is left whole and its description
        // simply starts further right.
        if (line.size() < kLevelLineKeyWidth) {
            line.append(kLevelLineKeyWidth - line.size(), ' ');
        }
        line += " Description: '";
        line += row->mDescription;
        line += "'\n";
        Line(line.c_str());
        // Sets the global row apart from the categories that follow it.
        if (row->mCategory == eDebugCategory_Global) {
            Line("\n");
        }
    }
    Line("\n");
}
