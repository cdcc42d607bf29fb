// The service object over a real store and a real debug log: the settings'
// defaults, ranges and write-back rules checked in the store afterwards,
// the configuration report of a refresh, the debug-logging and Spotlight
// levels, and the service's identity (event source, pipe, server name,
// logon account).
#include "Common/event_log.h"
#include "Common/service_hooks.h"
#include "Common/ServiceQVNService.h"
#include "Common/log_entry_points.h"
#include "RegistryFixture.h"
#include "SimulatedClusterFile.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/system_info.h"

#include <optional>
#include <functional>
#include <thread>

namespace {

// The key paths below are built from one another at start-up. Within one source file such objects
// are initialised in the order of their definitions, so a path has to stay below the one it
// extends: kFilenamePolicy needs kRefreshable, which needs kParameters.
const std::string kParameters = kServiceKey + "\\Parameters4";
const std::string kRefreshable = kParameters + "\\Refreshable";
const std::string kNonRefreshable = kParameters + "\\NonRefreshable";
const std::string kDebugRefreshable = kParameters + "\\DebugRefreshable";
const std::string kDebugNonRefreshable = kParameters + "\\DebugNonRefreshable";
const std::string kDebugLogging = kParameters + "\\DebugLogging";
const std::string kSpotlight = kParameters + "\\Spotlight\\Refreshable";
const std::string kFilenamePolicy = kRefreshable + "\\FilenamePolicy";
const std::string kHTTPDiscovery = kRefreshable + "\\HTTPDiscovery";

// Records what the service object asks of the other subsystems.
class RecordingHooks : public ServiceObjectHooks {
public:
    // Each override turns its call into a short text, arguments included, so a test can compare
    // names, arguments and order in one vector comparison. BonjourRegister(20), for example, is
    // kept as "Bonjour 20".
    void UpdateAppleTalkServerName() override { mCalls.push_back("AppleTalk"); }
    void BonjourRegister(DWORD state) override { mCalls.push_back("Bonjour " + std::to_string(state)); }
    // The flag shows up in the text, so a test that expects "Settings update" fails if the service
    // passes false.
    void ReadServerSettings(bool update) override { mCalls.push_back(update ? "Settings update" : "Settings"); }
    void LoadPrintLogFormat() override { mCalls.push_back("PrintLogFormat"); }

    // Calls in the order they arrived. Nothing clears the list during a test, so the sizes checked
    // late in a test are running totals.
    std::vector<std::string> mCalls;
};

// Fixture that gives each test a fresh service named kService, not clustered, on a simulated
// stand-alone host, with the hooks recorded. The store and the log come from the base fixture.
// Tests that need a cluster or a failing host rewrite the simulated file and call CreateCluster
// again.
class ServiceSettings : public RegistryFixture {
protected:
    // The order matters: the base fixture comes first, the hooks are in place before the service
    // object exists, and the simulated cluster is written before CreateCluster looks at it. A
    // failed ASSERT here makes the test framework skip the test body, so no test runs on a service
    // that has not got its name.
    void SetUp() override {
        RegistryFixture::SetUp();
        // The optional delays the installation until the base fixture is ready and lets TearDown
        // end it at a chosen point; a plain member would be tied to the construction and
        // destruction of the fixture object.
        mHooksInstalled.emplace(mHooks);
        WriteSimulatedCluster(kStandAloneHost);
        mService = std::make_unique<ServiceQVNService>();
        mService->CreateCluster();
        ASSERT_TRUE(mService->SetServiceName(kService, false));
    }

    // Undoes SetUp in reverse. The service goes first, while the hooks it may call are still
    // installed, and the base fixture goes last.
    void TearDown() override {
        mService.reset();
        ForgetSimulatedCluster();
        mHooksInstalled.reset();
        RegistryFixture::TearDown();
    }

    // The lines from `first` (a line starting with it) up to, not
    // including, the first line after it that starts with `end`.
    static std::vector<std::string> Block(const std::string& first, const std::string& end) {
        // Works on the whole log so far, so when a test has refreshed several times the block
        // returned is the one of the earliest report with that title.
        const std::vector<std::string> lines = LogLines();
        std::vector<std::string> block;
        bool in = false;
        for (const std::string& line : lines) {
            // rfind with position 0 can match at the start of the line and nowhere else, which
            // makes it a prefix test. The line that opens the block is not compared with `end`,
            // and lines starting with `end` before the block opens are passed over.
            if (!in && line.rfind(first, 0) == 0) {
                in = true;
            } else if (in && line.rfind(end, 0) == 0) {
                break;
            }
            if (in) {
                block.push_back(line);
            }
        }
        // Empty when no line starts with `first`. When no line starts with `end`, the block runs
        // to the end of the log; the empty-store test uses this by passing "ZZZ".
        return block;
    }

    // The hooks object is declared before its installer and the service. Members are destroyed in
    // reverse order, so it outlives both even if TearDown did not get to reset them.
    RecordingHooks mHooks;
    std::optional<StInstalled<ServiceObjectHooks>> mHooksInstalled;
    std::unique_ptr<ServiceQVNService> mService;
};

// What a refresh of an empty store logs for the two debug keys, from the first title up to and
// including the empty line before the 'DebugLogging' title. Neighbouring literals without a comma
// between them form one line, so a comma added or lost changes the number of lines. Three entries
// carry "User Key" although nothing was stored (EventLogNoFC, DebugLogTimestamp,
// NTNativeTimingOutputPath), so that prefix alone does not prove that the store held a value.
const std::vector<std::string> kEmptyStoreDebugReport = {
    "'DebugNonRefreshable' registry configuration: "
    "('SYSTEM\\CurrentControlSet\\Services\\Quorvant\\Parameters4\\DebugNonRefreshable')",
    "     Key: 'DebugLogFolder', Value: ''",
    "        File Server will write the Quorvant Log to the default log folder.",
    "     Key: 'RenameLogAtStartup', Value: 0",
    "        Log will not be renamed at startup",
    "     Key: 'UseCriticalSectionMonitor', Value: 0",
    "        Critical section monitor is OFF",
    "     Key: 'CompareMicrosecondsToTickCount', Value: 1",
    "        Log Timing gathering functions performance at startup is ON",
    "",
    "'DebugRefreshable' registry configuration: "
    "('SYSTEM\\CurrentControlSet\\Services\\Quorvant\\Parameters4\\DebugRefreshable')",
    "     Key: 'DebugLogLimit', Value: 200",
    "        Size of Quorvant Log is set to its default value of 200 megabytes",
    "     Key: 'CriticalSectionMonitorLogFrequencyInMilliseconds', Value: 60000",
    "        If 'UseCriticalSectionMonitor' key is ON, it will log every 60000 milliseconds",
    "     Key: 'CopyDebugLog', Value: 0",
    "        The copying of Quorvant logs when needed is set to OFF",
    "     Key: 'RenameCopyDebugLog', Value: 0",
    "        RenameCopyDebugLog is OFF",
    "        This key will not go into effect unless 'CopyDebugLog' key is ON",
    "     Key: 'SpoolingLog', Value: 0",
    "        The spooling of Quorvant logs when the log wraps is set to OFF",
    "     Key: 'TimerEnabled', Value: 0",
    "        The gathering of Quorvant timing statistics is OFF",
    "            When set to 0, no timing statistics are gathered (Set to 0 for production performance)",
    "            When set to 1, timing statistics get logged if a corresponding debug logging key is on.",
    "            When set to 2, timing statistics get logged if a corresponding debug logging key is on and timing "
    "exceeds expected limits.",
    "            When set to 3, ALL timing statistics get logged.",
    "            When set to 4, ALL timing statistics get logged when timing exceeds expected limits.",
    "     Key: 'Microseconds', Value: 0",
    "        Timestamps in the log use a millisecond timer, value is 0.",
    "            When set to 0, millisecond timer is used with a resolution of 15 ms.",
    "            When set to 1, microsecond timer is used with a resolution of 1 ms.",
    "            When set to 2, microsecond timer is used with a resolution of 1 microsecond.",
    "     Key: 'ThreadPriority', Value: 0",
    "        Logging will not display thread priority, value is 0.",
    "     Key: 'ThreadTime', Value: 0",
    "        Logging will not display cumulative user and kernel thread time, value is 0.",
    "User Key: 'EventLogNoFC', Value: 1",
    "        Will put information about service not having full control in the event log.",
    "User Key: 'DebugLogTimestamp', Value: 1800",
    "        Logging will have a timestamp every 1800 seconds.",
    "     Key: 'NTNativeTiming', Value: 5000000",
    "        NTNative calls will be logged when their duration exceeds the default value of = 5000000 microseconds, "
    "(5.000000 seconds)",
    "User Key: 'NTNativeTimingOutputPath', Value: 0",
    "        When NTNative timing is active, folder/file paths will be output to the log",
    "     Key: 'NodeTableIntegrity', Value: 0",
    "        When NodeTableIntegrity is OFF, node table WILL NOT be checked for internal consistency",
    "     Key: 'NodeTableIntegrityLogging', Value: 0",
    "        When NodeTableIntegrityLogging is OFF, node table consistency anomalies WILL NOT be logged",
    "",
};

// The rest of the same report, down to the last line of the log. The non-refreshable section
// consists of its title and an empty line. As the block is read without an end marker, anything
// logged after the refresh would make the comparison fail.
const std::vector<std::string> kEmptyStoreSpotlightReport = {
    "'Spotlight Refreshable' registry configuration: "
    "('SYSTEM\\CurrentControlSet\\Services\\Quorvant\\Parameters4\\Spotlight\\Refreshable')",
    "     Key: 'SpotlightIntegrity', Value: 0",
    "        When SpotlightIntegrity is OFF, Spotlight protocol WILL NOT be checked for internal consistency",
    "     Key: 'SpotlightSessionIntegrity', Value: 0",
    "        When SpotlightSessionIntegrity is OFF, Spotlight client sessions WILL NOT be checked for internal "
    "consistency",
    "     Key: 'SpotlightPoolIntegrity', Value: 0",
    "        When SpotlightPoolIntegrity is OFF, Spotlight pooled objects WILL NOT be checked for internal consistency",
    "     Key: 'SpotlightEnabled', Value: 0",
    "        Global support for Spotlight searching is OFF. (will affect all newly mounted volumes)",
    "     Key: 'NumSpotlightSearchResults', Value: 1000",
    "        Upper limit on the number of results returned for any Spotlight search is 1000. [Maximum value is "
    "50000, (set to 0 for unlimited)]",
    "     Key: 'SpotlightKeypressDelay', Value: 150",
    "        Spotlight Keypress Delay is 150ms.  (this is the default, a value of 0 would be no delay)",
    "            The delay allows the client to smoothly build up a query. (but not tax the server by returning "
    "results on each new keypress)",
    "     Key: 'SpotlightEnabledAllVolumes', Value: 0",
    "        Spotlight searching is disabled for all volumes (will affect all newly mounted volumes)",
    "     Key: 'SpotlightUsesWindowsKindClassification', Value: 1",
    "        Spotlight searching will use the Windows 'kind' classification for file types.",
    "     Key: 'SpotlightIgnoresUnknownTerms', Value: 1",
    "        Spotlight searching will ignore any unknown search terms.",
    "",
    "'Spotlight NonRefreshable' registry configuration: "
    "('SYSTEM\\CurrentControlSet\\Services\\Quorvant\\Parameters4\\Spotlight\\NonRefreshable')",
    "",
    "",  // the refresh's closing line
};

// Starts from a store without settings and checks three results of one refresh: the text of the
// report, the calls made to the other subsystems, and the defaults written to the store.
TEST_F(ServiceSettings, RefreshOnAnEmptyStoreReportsAndStoresEveryDefault) {
    // The report is written whatever the category's threshold.
    SetDebugThreshold(eDebugCategory_CindralServices, eDebugLevel_Error);
    // The third argument makes this call read the settings, which is also what stores the missing
    // ones. With the second and third both false, as in the Spotlight test, a refresh reports
    // without reading.
    mService->RefreshRegistry(true, false, true);

    EXPECT_TRUE(LogContains("Quorvant configuration: "));
    EXPECT_TRUE(LogContains("Quorvant Server Version: 5.0.0"));
    EXPECT_TRUE(LogContains("Quorvant service 'Quorvant' is running on server 'HOST1'"));
    // The end marker is the title of the next section and is not part of the block, so the
    // expected list stops with the empty line before it.
    EXPECT_EQ(Block("'DebugNonRefreshable' registry", "'DebugLogging' registry"), kEmptyStoreDebugReport);
    EXPECT_EQ(Block("'Spotlight Refreshable' registry", "ZZZ"), kEmptyStoreSpotlightReport);

    const std::vector<std::string> levels = Block("'DebugLogging' registry", "'Spotlight Refreshable'");
    // The 79 lines are the title at index 0, the global level at 1, an empty line at 2, the
    // categories at 3 to 77 and an empty line at 78. This has to be an ASSERT, since the fixed
    // indexes below would otherwise reach past a shorter vector. Adding a debug category changes
    // the 75 here as well as the 77 and 78 below.
    ASSERT_EQ(levels.size(), 1u + 1u + 1u + 75u + 1u);  // title, global, empty line, categories, empty line
    EXPECT_EQ(levels[1],
              "User Level: WARN  Key: '!GlobalDebugLogging'                Description: 'Default level of Debug Logging'");
    EXPECT_EQ(levels[2], "");
    EXPECT_EQ(levels[3],
              "     Level: WARN  Key: 'Admin'                              Description: 'Administrator Connection'");
    // Index 77 is the last category: 3 lines before the list plus 75 categories, less one.
    EXPECT_EQ(levels[77],
              "     Level: WARN  Key: 'VolumeListing'                      Description: 'Volume Listing'");
    for (std::size_t i = 3; i < 78; ++i) {
        EXPECT_EQ(levels[i].rfind("     Level: WARN  Key: '", 0), 0u) << levels[i];
        // The descriptions line up in one column. The prefix up to the opening quote takes 24
        // characters; 'Admin' then fills columns 24 to 28, its closing quote is at 29, and blanks
        // pad the line so that the blank before "Description" falls on 59. A category name longer
        // than 34 characters would not fit.
        EXPECT_EQ(levels[i].find(" Description: '"), 59u) << levels[i];
    }
    // Vector equality checks the order and the absence of further calls: a refresh reads the
    // server settings with the update flag, then loads the print log format, and announces no
    // server name.
    EXPECT_EQ(mHooks.mCalls, (std::vector<std::string>{"Settings update", "PrintLogFormat"}));

    // Every default is now in the store.
    std::string text;
    ASSERT_TRUE(StoreText(kDebugLogging, "!GlobalDebugLogging", &text));
    // StoreText shows the terminating null of a stored string as '|'. The level is stored with its
    // padding blanks, which do no harm when it is read back because the first letter decides.
    EXPECT_EQ(text, "WARN  |");
    ASSERT_TRUE(StoreText(kDebugLogging, "SpotlightSession", &text));
    // A category without a level of its own is stored as following the global one rather than with
    // a copy of the current level. The leading G is what the reader goes by.
    EXPECT_EQ(text, "GLOBAL_SETTING|");
    ASSERT_TRUE(StoreText(kDebugNonRefreshable, "DebugLogFolder", &text));
    EXPECT_EQ(text, "|");
    const struct {
        // The references bind to the key strings at the top of the file, which outlive the table.
        const std::string& mKey;
        const char* mName;
        DWORD mValue;
    } stored[] = {
        {kDebugNonRefreshable, "CompareMicrosecondsToTickCount", 1},
        {kDebugRefreshable, "DebugLogLimit", 200},
        {kDebugRefreshable, "CriticalSectionMonitorLogFrequencyInMilliseconds", 60000},
        {kDebugRefreshable, "NTNativeTiming", 5000000},
        {kDebugRefreshable, "NodeTableIntegrityLogging", 0},
        {kSpotlight, "NumSpotlightSearchResults", 1000},
        {kSpotlight, "SpotlightIgnoresUnknownTerms", 1},
    };
    for (const auto& s : stored) {
        // A value that none of the rows expects, so a lookup that leaves the variable alone cannot
        // pass for a match.
        DWORD value = 0xDEAD;
        EXPECT_TRUE(StoreDword(s.mKey, s.mName, &value)) << s.mName;
        EXPECT_EQ(value, s.mValue) << s.mName;
    }
    // The refresh has to leave both marks behind: the one for the debug settings, kept outside the
    // service object, and the service's own.
    EXPECT_TRUE(AreDebugSettingsRead());
    EXPECT_TRUE(mService->AreSettingsLoaded());
}

// Debug values out of range fall back to the default instead of the nearest limit, unlike the
// Spotlight values tested further down. The monitor frequency accepts 400 to 120000, both ends
// included: 399 and 120001 become 60000, while 400 and 120000 stay. A limit of 0 megabytes becomes
// 200.
TEST_F(ServiceSettings, DebugValuesOutOfRangeTakeTheirDefaultAndItIsWrittenBack) {
    const struct {
        const char* mName;
        DWORD mStored;
        DWORD mExpected;
        // The variable the running service uses, checked beside the store so that the two cannot
        // drift apart unnoticed.
        std::atomic<DWORD>* mVariable;
    } cases[] = {
        {"DebugLogLimit", 0, 200, &gDebugLogSettings.mDebugLogLimitMB},
        {"CriticalSectionMonitorLogFrequencyInMilliseconds", 399, 60000,
         &gDebugLogSettings.mCriticalSectionMonitorLogFrequencyInMilliseconds},
        {"CriticalSectionMonitorLogFrequencyInMilliseconds", 120001, 60000,
         &gDebugLogSettings.mCriticalSectionMonitorLogFrequencyInMilliseconds},
        {"CriticalSectionMonitorLogFrequencyInMilliseconds", 400, 400,
         &gDebugLogSettings.mCriticalSectionMonitorLogFrequencyInMilliseconds},
        {"CriticalSectionMonitorLogFrequencyInMilliseconds", 120000, 120000,
         &gDebugLogSettings.mCriticalSectionMonitorLogFrequencyInMilliseconds},
        {"DebugLogLimit", 1024, 1024, &gDebugLogSettings.mDebugLogLimitMB},
        {"TimerEnabled", 3, 3, &gDebugLogSettings.mTimerEnabled},
    };
    // The cases share one store and one log, and values from earlier rows stay in force. The log
    // checks after the loop need the row that sets DebugLogLimit to 1024.
    for (const auto& c : cases) {
        PutDword(kDebugRefreshable, c.mName, c.mStored);
        mService->RefreshRegistry(true, true, false);
        EXPECT_EQ(c.mVariable->load(), c.mExpected) << c.mName << " " << c.mStored;
        DWORD stored = 0;
        ASSERT_TRUE(StoreDword(kDebugRefreshable, c.mName, &stored));
        // For a value in range this shows that the refresh left it alone; for one out of range,
        // that the default replaced it in the store and not just in memory.
        EXPECT_EQ(stored, c.mExpected) << c.mName << " " << c.mStored;
    }
    EXPECT_TRUE(LogContains("User Key: 'DebugLogLimit', Value: 1024"));
    EXPECT_TRUE(LogContains("        Size of Quorvant Log is set to a custom value of 1024 megabytes"));
    EXPECT_TRUE(LogContains("REGISTRY REFRESHED "));

    // A plain refresh does not read the non-refreshable key.
    PutDword(kDebugNonRefreshable, "RenameLogAtStartup", 1);
    mService->RefreshRegistry(false, true, false);
    // The store already says 1 here, but the variable keeps the 0 it took earlier.
    EXPECT_EQ(gDebugLogSettings.mRenameLogAtStartup.load(), 0u);
    // With the second and third arguments both true the refresh also reads the non-refreshable
    // key, and the log line says so.
    mService->RefreshRegistry(true, true, true);
    EXPECT_EQ(gDebugLogSettings.mRenameLogAtStartup.load(), 1u);
    EXPECT_TRUE(LogContains("REGISTRY REFRESHED (restarting server from UI, will update NonRefreshable settings) "));
}

// The first letter picks the level in either case: "Error", "W", "info" and "i" are all
// understood. For a category, G, an empty text or an unknown letter means the global level; for
// the global entry itself, G gives Warn.
TEST_F(ServiceSettings, DebugLoggingLevelsFollowTheirFirstLetter) {
    struct Case {
        const char* mGlobal;
        const char* mMain;
        const char* mAfpSession;
        LONG mGlobalThreshold;
        LONG mMainThreshold;
        LONG mAfpSessionThreshold;
        // True in the rows where a category ends up at Debug or Spew, false where the most
        // detailed level is Info, even if that is the global level.
        bool mVerbose;
    } cases[] = {
        {"Error", "g", "W", eDebugLevel_Error, eDebugLevel_Error, eDebugLevel_Warn, false},
        {"G", "info", "spew", eDebugLevel_Warn, eDebugLevel_Info, eDebugLevel_Spew, true},
        {"F", "Debug", "", eDebugLevel_Fatal, eDebugLevel_Debug, eDebugLevel_Fatal, true},
        {"i", "x-ray", "Warn", eDebugLevel_Info, eDebugLevel_Info, eDebugLevel_Warn, false},
    };
    // Each row writes all three texts again, so no level is left over from the row before.
    for (const Case& c : cases) {
        PutText(kDebugLogging, "!GlobalDebugLogging", REG_SZ, c.mGlobal);
        PutText(kDebugLogging, "Main", REG_SZ, c.mMain);
        PutText(kDebugLogging, "AfpSession", REG_SZ, c.mAfpSession);
        mService->ReadDebugSettings();
        EXPECT_EQ(DebugThreshold(eDebugCategory_Global), c.mGlobalThreshold) << c.mGlobal;
        EXPECT_EQ(DebugThreshold(eDebugCategory_Main), c.mMainThreshold) << c.mMain;
        // In the third row the text is empty and the category takes the global Fatal. In the
        // first, "W" stands on its own and gives Warn although the global level is Error.
        EXPECT_EQ(DebugThreshold(eDebugCategory_AfpSession), c.mAfpSessionThreshold) << c.mAfpSession;
        EXPECT_EQ(DebugThreshold(eDebugCategory_SLP), c.mGlobalThreshold);  // missing: the global level
        EXPECT_EQ(gDebugLogSettings.mVerboseLogging.load(), c.mVerbose) << c.mAfpSession;
    }
    // The count covers all four rows, so it also shows that an empty text and the letter G take
    // the global level without an assertion in the log.
    EXPECT_EQ(CountLogLines("ASSERT_LOG(0) failed..."), 1);  // the unknown letter x

    // A category set from the global level follows it only at the next read.
    PutText(kDebugLogging, "!GlobalDebugLogging", REG_SZ, "Error");
    PutText(kDebugLogging, "Main", REG_SZ, "G");
    mService->ReadDebugSettings();
    // Main is stored as "G" and takes on the global Error when it is read.
    EXPECT_EQ(DebugThreshold(eDebugCategory_Main), eDebugLevel_Error);
    PutText(kDebugLogging, "!GlobalDebugLogging", REG_SZ, "Debug");
    // The threshold holds a resolved level, not a link to the global one, so changing the store
    // has no effect until the settings are read again.
    EXPECT_EQ(DebugThreshold(eDebugCategory_Main), eDebugLevel_Error);
    mService->RefreshRegistry(true, true, false);
    EXPECT_EQ(DebugThreshold(eDebugCategory_Main), eDebugLevel_Debug);
    EXPECT_TRUE(LogContains("User Level: DEBUG Key: '!GlobalDebugLogging'"));
    // Main has no "User" mark because its level came from the global setting. AfpSession, checked
    // below, still has the "Warn" stored by the last row of the table and is marked.
    EXPECT_TRUE(LogContains("     Level: DEBUG Key: 'Main'"));
    EXPECT_TRUE(LogContains("User Level: WARN  Key: 'AfpSession'"));
}

// Spotlight values above their limit are cut down to it, in memory and in the store: 60000 results
// become 50000 and a delay of 800 becomes 500. SpotlightEnabled is not limited; 2 is kept as it is
// and reported as OFF.
TEST_F(ServiceSettings, SpotlightValuesAreClampedAndReported) {
    PutDword(kSpotlight, "NumSpotlightSearchResults", 60000);
    PutDword(kSpotlight, "SpotlightKeypressDelay", 800);
    PutDword(kSpotlight, "SpotlightEnabled", 2);
    PutDword(kSpotlight, "SpotlightIntegrity", 1);
    mService->RefreshRegistry(true, true, false);

    EXPECT_EQ(gNumSpotlightSearchResults.load(), 50000u);
    EXPECT_EQ(gSpotlightKeypressDelay.load(), 500u);
    DWORD stored = 0;
    ASSERT_TRUE(StoreDword(kSpotlight, "NumSpotlightSearchResults", &stored));
    EXPECT_EQ(stored, 50000u);
    ASSERT_TRUE(StoreDword(kSpotlight, "SpotlightKeypressDelay", &stored));
    EXPECT_EQ(stored, 500u);
    const std::vector<std::string> report = Block("'Spotlight Refreshable' registry", "'Spotlight NonRefreshable'");
    // The opening part of the Spotlight section. The "Key" line for the search results shows the
    // 60000 that was read and the sentence below it the 50000 in force; for the keypress delay
    // both lines show 500.
    const std::vector<std::string> expected = {
        "'Spotlight Refreshable' registry configuration: "
        "('SYSTEM\\CurrentControlSet\\Services\\Quorvant\\Parameters4\\Spotlight\\Refreshable')",
        "User Key: 'SpotlightIntegrity', Value: 1",
        "        When SpotlightIntegrity is ON, Spotlight protocol WILL be checked for internal consistency (small "
        "perfomance hit)",
        "     Key: 'SpotlightSessionIntegrity', Value: 0",
        "        When SpotlightSessionIntegrity is OFF, Spotlight client sessions WILL NOT be checked for internal "
        "consistency",
        "     Key: 'SpotlightPoolIntegrity', Value: 0",
        "        When SpotlightPoolIntegrity is OFF, Spotlight pooled objects WILL NOT be checked for internal "
        "consistency",
        "User Key: 'SpotlightEnabled', Value: 2",
        "        Global support for Spotlight searching is OFF. (will affect all newly mounted volumes)",
        "User Key: 'NumSpotlightSearchResults', Value: 60000",
        "        Upper limit on the number of results returned for any Spotlight search is 50000. [Maximum value is "
        "50000, (set to 0 for unlimited)]",
        "User Key: 'SpotlightKeypressDelay', Value: 500",
        "        Spotlight Keypress Delay is 500ms.  (a value of 0 would be no delay)",
        "            The delay allows the client to smoothly build up a query. (but not tax the server by returning "
        "results on each new keypress)",
    };
    // Guards the iterator arithmetic below, which would run past the end of a shorter report.
    ASSERT_GE(report.size(), expected.size());
    // Compares just the leading lines; the keys after SpotlightKeypressDelay were not changed
    // here, and the empty-store test covers their text.
    EXPECT_EQ(std::vector<std::string>(report.begin(), report.begin() + static_cast<long>(expected.size())),
              expected);

    // A report without a read shows the values in force, whatever the store says.
    PutDword(kSpotlight, "SpotlightEnabled", 1);
    mService->RefreshRegistry(true, false, false);
    // Still 2 although the store now says 1, because neither of the arguments that ask for a read
    // was true.
    EXPECT_EQ(gSpotlightEnabled.load(), 2u);
    // One line comes from the first refresh and one from this report. A report that went to the
    // store would have shown 1 and left the count at 1.
    EXPECT_EQ(CountLogLines("User Key: 'SpotlightEnabled', Value: 2"), 2);
}

// The getters of the service's named values: default, range and whether the
// default is written back, each checked in the store afterwards.
TEST_F(ServiceSettings, NamedValuesFollowTheirDefaultsRangesAndWriteBackRules) {
    using Getter = std::function<bool(ServiceQVNService&, DWORD*)>;
    // Serves as a marker in two columns, so it cannot be used as a real stored value in this
    // table.
    constexpr DWORD kMissing = 0xFFFFFFFF;  // as a preset: nothing stored; as a result: nothing stored after
    struct Case {
        // Some rows pass a temporary string made with operator+. Brace initialisation of an
        // aggregate extends the life of a temporary bound to a reference member to that of the
        // table, so the reference stays valid through the loop. Giving Case a constructor would
        // end that and leave the reference dangling.
        const std::string& mKey;
        const char* mName;
        DWORD mPreset;
        // Takes member pointers and lambdas alike; for a member pointer std::function calls the
        // function on the service passed as first argument.
        Getter mGet;
        // The default of MaxLength, 4294967265, is 2^32 - 31, that is, minus 31 held in a DWORD. A
        // missing value and the invalid 30 both lead to it, while 0 and 31 are accepted as they
        // are.
        DWORD mExpected;
        // What the getter returns, which is not simply whether a value was stored: IPv6Strict
        // answers true for a 15 it replaces by 20, while MaxLength answers false for an invalid 30
        // and VolumePermissionMonitorTimeInterval for a stored 0.
        bool mPresent;
        // The write-back rule differs from value to value. ChangeJournalReaderThreads turns 9 into
        // 5 for the caller and leaves 9 in the store; IPv6Strict writes its 20 over a stored 15. A
        // missing ThreadPoolMaxNumberThreads is stored as 500, whereas a missing UseSecureSearch
        // stays missing.
        DWORD mStoredAfter;
    } cases[] = {
        {kNonRefreshable, "ChangeJournalReaderThreads", 0, &ServiceQVNService::GetChangeJournalReaderThreads, 2, true, 0},
        {kNonRefreshable, "ChangeJournalReaderThreads", 9, &ServiceQVNService::GetChangeJournalReaderThreads, 5, true, 9},
        {kNonRefreshable, "ChangeJournalReaderThreads", kMissing, &ServiceQVNService::GetChangeJournalReaderThreads, 2,
         false, kMissing},
        {kRefreshable, "AutoReindexingThreshold", 10, &ServiceQVNService::GetAutoReindexingThreshold, 20, true, 10},
        {kRefreshable, "AutoReindexingThreshold", 100, &ServiceQVNService::GetAutoReindexingThreshold, 95, true, 100},
        {kRefreshable, "AutoReindexingThreshold", kMissing, &ServiceQVNService::GetAutoReindexingThreshold, 80, false,
         kMissing},
        {kFilenamePolicy, "MaxLength", 0, &ServiceQVNService::GetFilenamePolicyMaxLength, 0, true, 0},
        {kFilenamePolicy, "MaxLength", 31, &ServiceQVNService::GetFilenamePolicyMaxLength, 31, true, 31},
        {kFilenamePolicy, "MaxLength", 30, &ServiceQVNService::GetFilenamePolicyMaxLength, 4294967265u, false,
         4294967265u},
        {kFilenamePolicy, "MaxLength", kMissing, &ServiceQVNService::GetFilenamePolicyMaxLength, 4294967265u, false,
         4294967265u},
        {kNonRefreshable, "IPv6Strict", 15, &ServiceQVNService::GetIPv6Strict, 20, true, 20},
        {kNonRefreshable, "IPv6Strict", 30, &ServiceQVNService::GetIPv6Strict, 30, true, 30},
        {kNonRefreshable, "IPv6Strict", kMissing, &ServiceQVNService::GetIPv6Strict, 20, false, 20},
        {kRefreshable, "VolumePermissionMonitorTimeInterval", 0,
         [](ServiceQVNService& s, DWORD* v) { return s.GetVolumePermissionMonitorTimeInterval(v); }, 60, false,
         60},
        {kRefreshable, "VolumePermissionMonitorTimeInterval", 90,
         [](ServiceQVNService& s, DWORD* v) { return s.GetVolumePermissionMonitorTimeInterval(v); }, 90, true,
         90},
        {kRefreshable, "WriteFlushThreshold", kMissing, &ServiceQVNService::GetWriteFlushThreshold, 0, false, 0},
        {kRefreshable, "UseSecureSearch", kMissing, &ServiceQVNService::GetUseSecureSearch, 1, false, kMissing},
        {kRefreshable, "DFSUpServerRecheckInterval", kMissing, &ServiceQVNService::GetDFSUpServerRecheckInterval, 300,
         false, kMissing},
        {kRefreshable, "ServerIgnoresReadOnlyFolders", kMissing, &ServiceQVNService::GetServerIgnoresReadOnlyFolders, 1,
         false, 1},
        {kNonRefreshable, "ThreadPoolMaxNumberThreads", kMissing, &ServiceQVNService::GetThreadPoolMaxNumberThreads,
         500, false, 500},
        {kNonRefreshable, "ThreadPoolInitialNumberThreads", 8,
         &ServiceQVNService::GetThreadPoolInitialNumberThreads, 8, true, 8},
        {kNonRefreshable, "SupportUNIXPermissions", kMissing, &ServiceQVNService::GetSupportUNIXPermissions, 0, false,
         kMissing},
        {kParameters + "\\PrintNonRefreshable", "PrintThreadPoolInitialNumberThreads", kMissing,
         &ServiceQVNService::GetPrintThreadPoolInitialNumberThreads, 4, false, 4},
        {kParameters + "\\PrintNonRefreshable", "PrintThreadPoolMaxNumberThreads", kMissing,
         &ServiceQVNService::GetPrintThreadPoolMaxNumberThreads, 16, false, 16},
        {kFilenamePolicy, "EventLogMessageFrequency", kMissing,
         &ServiceQVNService::GetFilenamePolicyEventLogMessageFrequency, 600, false, 600},
        {kHTTPDiscovery, "HTTPDiscoveryServerPort", kMissing, &ServiceQVNService::GetHTTPDiscoveryServerPort, 8081,
         false, 8081},
        {kParameters + "\\QVNTID", "FreeMemoryAtShutdown", kMissing, &ServiceQVNService::GetFreeMemoryAtShutdown, 0,
         false, kMissing},
        {kParameters + "\\PrintRefreshable", "PostscriptCodePage", kMissing, &ServiceQVNService::GetPostscriptCodePage,
         10000, false, 10000},
    };
    for (const Case& c : cases) {
        // Each case starts from a store without the value.
        HKEY key = nullptr;
        // Needed because several getters store their default: the MaxLength row with preset 30
        // leaves 4294967265 behind, and the missing-value row after it would otherwise find that.
        // A key that cannot be opened, such as one not created yet, has nothing to delete, and
        // deleting an absent value is just as harmless, so neither is treated as a failure.
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, c.mKey.c_str(), 0, KEY_ALL_ACCESS, &key) == ERROR_SUCCESS) {
            RegDeleteValueA(key, c.mName);
            RegCloseKey(key);
        }
        if (c.mPreset != kMissing) {
            PutDword(c.mKey, c.mName, c.mPreset);
        }
        DWORD value = 0xDEAD;
        EXPECT_EQ(c.mGet(*mService, &value), c.mPresent) << c.mName << " preset " << c.mPreset;
        EXPECT_EQ(value, c.mExpected) << c.mName << " preset " << c.mPreset;
        // Preset to the marker and the lookup's result ignored, so that one comparison covers both
        // outcomes. This needs StoreDword to leave the variable alone when there is no value.
        DWORD stored = kMissing;
        StoreDword(c.mKey, c.mName, &stored);
        EXPECT_EQ(stored, c.mStoredAfter) << c.mName << " preset " << c.mPreset;
    }
    // Just the row with preset 30 logs this. The row without a value gets the same default
    // silently.
    EXPECT_EQ(CountLogLines("Filename policy max length was invalid value of 30 - setting to default value."), 1);

    // The flag getters answer the flag and store their default.
    EXPECT_TRUE(mService->GetCreateCrashDumps());
    EXPECT_TRUE(mService->GetStartFileServerAtStartup());
    // A stored false has to win over the default, so the getter below must answer what was set
    // here.
    ASSERT_TRUE(mService->SetStartPrintServerAtStartup(false));
    EXPECT_FALSE(mService->GetStartPrintServerAtStartup());
    DWORD stored = 0;
    // The value was not put there by the test; the call of GetCreateCrashDumps above stored its
    // default of 1.
    EXPECT_TRUE(StoreDword(kNonRefreshable, "CreateCrashDumps", &stored));
    EXPECT_EQ(stored, 1u);
    PutDword(kFilenamePolicy, "RejectPolicyFailures", 7);
    DWORD raw = 0;
    // The optional pointer receives the number as stored. It stays 7 and is not reduced to 1,
    // while the return value is the plain flag.
    EXPECT_TRUE(mService->GetFilenamePolicyRejectPolicyFailures(&raw));
    EXPECT_EQ(raw, 7u);
}

// Covers the values that are more than one number: lists, texts and folders, and the values that
// move between keys. The sections share one store, and several of them check that a first read
// stored what a second read then finds.
TEST_F(ServiceSettings, ListsTextsAndFoldersFollowTheirRules) {
    // The Mac code page of the system when PostscriptCodePage is missing.
    PutText("SYSTEM\\CurrentControlSet\\Control\\Nls\\CodePage", "MACCP", REG_SZ, "10001");
    DWORD codePage = 0;
    // False means that nothing was stored and the system's code page was used. That call also
    // stores it, which is why the same getter answers true two lines below. Without MACCP the
    // default is 10000, as in the table of the test above.
    EXPECT_FALSE(mService->GetPostscriptCodePage(&codePage));
    EXPECT_EQ(codePage, 10001u);
    EXPECT_TRUE(mService->GetPostscriptCodePage(&codePage));

    // Domain names: DOMAIN\user keeps the domain, blanks go, the list is rewritten.
    std::vector<WString> domains;
    // Either output may be null: the multi-string form and the vector are filled independently.
    EXPECT_FALSE(mService->GetDefaultDomainName(nullptr, &domains));
    EXPECT_FALSE(StoreKeyExists(kRefreshable + "\\DefaultDomainName"));
    PutText(kRefreshable, "DefaultDomainName", REG_MULTI_SZ, "CORP\\alice|my domain|");
    WString multi;
    ASSERT_TRUE(mService->GetDefaultDomainName(&multi, nullptr));
    // The length is given because the text contains nulls: "CORP" and its null make 5 characters,
    // "mydomain" and its null 9, together 14. The extra null that ends a stored list is not part
    // of the result.
    EXPECT_EQ(multi, WString(u"CORP\0mydomain\0", 14));
    ASSERT_TRUE(mService->GetDefaultDomainName(nullptr, &domains));
    EXPECT_EQ(domains, (std::vector<WString>{u"CORP", u"mydomain"}));
    std::string text;
    ASSERT_TRUE(StoreText(kRefreshable, "DefaultDomainName", &text));
    // The getter has replaced the stored entries by the cleaned names. Each '|' is a null, the
    // last one closing the list.
    EXPECT_EQ(text, "CORP|mydomain||");
    // An entry that nothing is left of is dropped, so that the names after
    // it survive the rewrite.
    PutText(kRefreshable, "DefaultDomainName", REG_MULTI_SZ, "CORP| |\\bob|SALES|");
    // The blank entry and "\bob", which has no domain before the backslash, both come out empty.
    // In a multi-string an empty entry marks the end of the list, so writing one back would cut
    // off SALES.
    ASSERT_TRUE(mService->GetDefaultDomainName(nullptr, &domains));
    EXPECT_EQ(domains, (std::vector<WString>{u"CORP", u"SALES"}));
    // Read a second time because this call sees the rewritten list, where a name lost in the
    // rewrite would show.
    ASSERT_TRUE(mService->GetDefaultDomainName(nullptr, &domains));
    EXPECT_EQ(domains, (std::vector<WString>{u"CORP", u"SALES"}));
    ASSERT_TRUE(StoreText(kRefreshable, "DefaultDomainName", &text));
    EXPECT_EQ(text, "CORP|SALES||");

    // Illegal extensions: a missing list is an empty one, stored.
    std::vector<WString> extensions{u"stale"};
    // The vector starts with an old entry to show that the getter empties it even when it answers
    // false.
    EXPECT_FALSE(mService->GetFilenamePolicyIllegalExtensions(&extensions));
    EXPECT_TRUE(extensions.empty());
    WString extensionText = u"stale";
    mService->GetFilenamePolicyIllegalExtensionsText(&extensionText);
    EXPECT_TRUE(extensionText.empty());
    std::vector<BYTE> data;
    ASSERT_TRUE(StoreValue(kFilenamePolicy, "IllegalExtensions", &data));
    // Two bytes are a single UTF-16 null: the value exists and holds an empty text.
    EXPECT_EQ(data.size(), 2u);
    ASSERT_TRUE(mService->SetFilenamePolicyIllegalExtensions({u"exe", u"bat"}));
    mService->GetFilenamePolicyIllegalExtensionsText(&extensionText);
    // The text form joins the entries with commas and without blanks.
    EXPECT_EQ(extensionText, u"exe,bat");

    // The global folders default under the state folder and are stored.
    WString folder;
    // The first call finds nothing, hands out the default and stores it. The same call further
    // down answers true because of that.
    EXPECT_FALSE(mService->GetGlobalSearchIndexPath(&folder));
    EXPECT_EQ(folder, Utf8ToUtf16(QvntStateDir() + "Quorvant Indexes/"));
    ASSERT_TRUE(StoreText(kRefreshable, "GlobalSearchIndexPath", &text));
    EXPECT_EQ(text, QvntStateDir() + "Quorvant Indexes/|");
    EXPECT_TRUE(mService->GetGlobalSearchIndexPath(&folder));
    // Answers true at its first call in this test, where the getter for the index path first
    // answered false.
    EXPECT_TRUE(mService->GetGlobalDFSVolumesPath(&folder));
    EXPECT_EQ(folder, Utf8ToUtf16(QvntStateDir() + "Quorvant DFS Volumes/"));

    // HTTP discovery texts.
    WString value = u"stale";
    EXPECT_FALSE(mService->GetHTTPDiscoveryServerDescription(&value));
    EXPECT_TRUE(value.empty());
    ASSERT_TRUE(StoreText(kHTTPDiscovery, "HTTPDiscoveryServerDescription", &text));
    EXPECT_EQ(text, "|");
    // Reading the description stored that value alone; the zone, which has not been asked for, is
    // still missing.
    EXPECT_FALSE(StoreText(kHTTPDiscovery, "HTTPDiscoveryServerZone", &text));
    EXPECT_FALSE(mService->GetHTTPDiscoveryMasterHostName(&value));
    EXPECT_EQ(value, u"qvntmaster");
    PutText(kHTTPDiscovery, "HTTPDiscoveryDocumentRoot", REG_SZ, "");
    // A stored but empty document root counts as not set, so the caller gets the default folder.
    // The store keeps the empty text, as the check below shows.
    mService->GetHTTPDiscoverySettingsDocumentRoot(&value);
    const std::string program = GetExecutablePath();
    // The default lies beside the running program. The part up to and including the last slash is
    // kept, so "/opt/app/tests" would give "/opt/app/HTML Files".
    EXPECT_EQ(value, Utf8ToUtf16(program.substr(0, program.rfind('/') + 1) + "HTML Files"));
    ASSERT_TRUE(StoreText(kHTTPDiscovery, "HTTPDiscoveryDocumentRoot", &text));
    EXPECT_EQ(text, "|");
    std::vector<WString> types;
    mService->GetHTTPDiscoveryExtraContentTypes(&types);
    EXPECT_EQ(types, (std::vector<WString>{u"css,text/css", u"js,application/x-javascript", u"pdf,application/pdf",
                                           u"doc,application/msword", u"htm,text/html"}));
    // Unlike the empty document root, the missing list of content types is written to the store,
    // as a multi-string of the five defaults.
    ASSERT_TRUE(StoreText(kHTTPDiscovery, "HTTPDiscoveryExtraContentTypes", &text));
    EXPECT_EQ(text, "css,text/css|js,application/x-javascript|pdf,application/pdf|doc,application/msword|"
                    "htm,text/html||");

    // Values that moved keys between versions move once.
    PutDword(kNonRefreshable, "SleepTimeout", 30);
    PutDword(kNonRefreshable, "PruningInterval", 5);
    PutDword(kRefreshable, "PruningInterval", 7);
    // SleepTimeout exists under the old key alone, so it is moved and the old value removed.
    // PruningInterval exists under both: the 7 under the new key wins over the old 5, and the old
    // value is left where it was.
    mService->MoveNonRefreshableValuesToRefreshable();
    DWORD moved = 0;
    EXPECT_TRUE(StoreDword(kRefreshable, "SleepTimeout", &moved));
    EXPECT_EQ(moved, 30u);
    EXPECT_FALSE(StoreDword(kNonRefreshable, "SleepTimeout", &moved));
    EXPECT_TRUE(StoreDword(kRefreshable, "PruningInterval", &moved));
    EXPECT_EQ(moved, 7u);
    EXPECT_TRUE(StoreDword(kNonRefreshable, "PruningInterval", &moved));

    // The change journal's per-drive values.
    ASSERT_TRUE(mService->SetChangeJournalNextUSN(u"/srv/volume", 1234));
    ASSERT_TRUE(mService->SetChangeJournalID(u"/srv/volume", 99));
    // The journal's position and its ID are kept apart, and both belong to the path they were set
    // for. A path without an entry reads as 0.
    EXPECT_EQ(mService->GetChangeJournalNextUSN(u"/srv/volume"), 1234u);
    EXPECT_EQ(mService->GetChangeJournalID(u"/srv/volume"), 99u);
    EXPECT_EQ(mService->GetChangeJournalID(u"/srv/other"), 0u);
}

TEST_F(ServiceSettings, OnAClusterTheGlobalFoldersAreNotCustomised) {
    // A one-node cluster. The service's resource is owned by HOST1, the node the test runs as, and
    // depends on the network name resource whose Name, VSERVER, is the virtual server name
    // expected at the end.
    WriteSimulatedCluster(kStandAloneHost + R"([cluster]
name = QCLUSTER
[node HOST1]
[group Files]
[resource Quorvant Service]
type = Generic Service
group = Files
state = online pending
owner = HOST1
depends on = Quorvant Name
checkpoint = SYSTEM\CurrentControlSet\Services\Quorvant\QVNTID
sz ServiceName = Quorvant
[resource Quorvant Name]
type = Network Name
group = Files
sz Name = VSERVER
)");
    // SetUp has already called this for the stand-alone host, so it has to be repeated for the
    // service to take up the cluster written above.
    mService->CreateCluster();
    ASSERT_TRUE(mService->IsClustered());
    ASSERT_TRUE(mService->SetServiceName(kService, true));
    // A marker to show that the getters leave the caller's text alone when they refuse.
    WString folder = u"unchanged";
    EXPECT_FALSE(mService->GetGlobalSearchIndexPath(&folder));
    EXPECT_FALSE(mService->GetGlobalDFSVolumesPath(&folder));
    // The setter must have no effect either; the check that the refreshable key does not exist
    // covers it as well as the two getters.
    mService->SetGlobalSearchIndexPath(u"/elsewhere");
    EXPECT_EQ(folder, u"unchanged");
    EXPECT_FALSE(StoreKeyExists(kRefreshable));
    EXPECT_TRUE(LogContains("ServiceQVNService::GetGlobalSearchIndexPath called on a cluster."));

    // The virtual server's name comes from the cluster view.
    HKEY key = CreateQVNTIDRegistryKey(kService);
    ASSERT_NE(key, nullptr);
    // Just the existence of the key matters for what follows, so the handle is closed at once.
    RegCloseKey(key);
    mService->SetUpCluster();
    // Reports without reading the settings. The first lines name the node and the virtual server
    // in place of the plain server name of a stand-alone host.
    mService->RefreshRegistry(true, false, false);
    EXPECT_TRUE(LogContains("Clustered Quorvant service 'Quorvant' is running on node 'HOST1' as virtual server "
                            "'VSERVER'"));
}

TEST_F(ServiceSettings, IdentityFollowsTheServiceNameAndMode) {
    EXPECT_EQ(mService->GetEventSourceName(), "Quorvant");
    ASSERT_TRUE(mService->SetServiceName("Files2", false));
    // Without Cindral Services the event source stays the same whatever the service is called.
    EXPECT_EQ(mService->GetEventSourceName(), "Quorvant");
    mService->SetCindralServicesEnabled(true);
    // The same name is set once more so that the event source is formed again now that the flag is
    // on.
    ASSERT_TRUE(mService->SetServiceName("Files2", false));
    EXPECT_EQ(mService->GetEventSourceName(), "Quorvant (Files2)");
    // The free function must agree with the service object, since it answers without going through
    // it.
    EXPECT_EQ(GetEventSourceName(), "Quorvant (Files2)");

    // Null stands for the local machine, which a pipe path writes as a dot; a server name takes
    // the place of the dot in the next case.
    mService->BuildPipeName(nullptr);
    EXPECT_EQ(mService->GetPipeName(), u"\\\\.\\pipe\\Files2");
    mService->BuildPipeName(u"SRV1");
    EXPECT_EQ(mService->GetPipeName(), u"\\\\SRV1\\pipe\\Files2");

    // A name that cannot name a key is refused and changes nothing.
    EXPECT_FALSE(mService->SetServiceName("Files2\\..\\Quorvant", false));
    // Longer than the 255 characters a registry key name may have. The name before it is refused
    // because its backslashes would lead to another key.
    EXPECT_FALSE(mService->SetServiceName(std::string(300, 'n'), false));
    EXPECT_EQ(mService->GetServiceName(), "Files2");
    EXPECT_TRUE(LogContains("QuorvantService::SetServiceName() refused the service name"));

    PutDword("Software\\Tarnwell, Inc.\\Quorvant\\5.0", "CindralServicesEnabled", 1);
    // Called on the class: the flag is read from the product's own key and does not depend on a
    // service object or its name.
    EXPECT_TRUE(QuorvantService::ReadCindralServicesEnabled());
}

TEST_F(ServiceSettings, ServerNameComesFromTheStoreTheCallerOrTheHost) {
    // Null asks for the stored name. As none is stored, the name is made from the computer name
    // with " IP" added, and nothing is announced.
    mService->UpdateServerName(nullptr);
    WString name;
    mService->CopyServerName(&name);
    EXPECT_EQ(name, u"HOST1 IP");
    EXPECT_TRUE(mHooks.mCalls.empty());

    const WString renamed = u"Mac Files \u00e9";
    // A name given by the caller is stored and then announced, to AppleTalk first and to Bonjour
    // with state 20 after it.
    mService->UpdateServerName(&renamed);
    mService->CopyServerName(&name);
    EXPECT_EQ(name, renamed);
    std::string stored;
    ASSERT_TRUE(StoreText(kRefreshable, "ServerNameW", &stored));
    // The name comes back from the store as UTF-8, in which the accented letter takes the two
    // bytes C3 A9.
    EXPECT_EQ(stored, "Mac Files \xc3\xa9|");
    EXPECT_EQ(mHooks.mCalls, (std::vector<std::string>{"AppleTalk", "Bonjour 20"}));
    mService->CopyAnsiServerName(&stored);
    EXPECT_EQ(stored, "Mac Files \xc3\xa9");

    mService->UpdateServerName(nullptr);  // the stored name, nothing announced
    mService->CopyServerName(&name);
    EXPECT_EQ(name, renamed);
    EXPECT_EQ(mHooks.mCalls.size(), 2u);

    const WString empty;
    // An empty name is not the same as null: it drops the custom name and announces the change,
    // which adds two calls to the two already recorded.
    mService->UpdateServerName(&empty);  // back to the default, announced
    mService->CopyServerName(&name);
    EXPECT_EQ(name, u"HOST1 IP");
    EXPECT_EQ(mHooks.mCalls.size(), 4u);

    WriteSimulatedCluster("[host]\nfail GetComputerNameW = 1\n");  // no computer name to be had
    // Needed for the service to take up the host description just written, in which the computer
    // name cannot be had. The fallback is then "Quorvant" with the same " IP" ending.
    mService->CreateCluster();
    mService->UpdateServerName(&empty);
    mService->CopyServerName(&name);
    EXPECT_EQ(name, u"Quorvant IP");
    EXPECT_TRUE(LogContains("ASSERT_LOG(*theServerName != 0) failed..."));
}

// Checks how the account in the service record is translated. A missing, empty or exactly spelled
// "LocalSystem" becomes SYSTEM. The comparison minds case and takes the whole text, so
// "localsystem" and ".\LocalSystem" are returned unchanged.
TEST_F(ServiceSettings, LogonAccountOfTheServiceRecord) {
    WString account;
    EXPECT_FALSE(mService->GetServiceLogonAccount(&account));  // no service record
    struct Case {
        // Null means that the record has no ObjectName value at all, as opposed to an empty one.
        const char* mObjectName;
        const char16_t* mExpected;
    } cases[] = {
        {nullptr, u"SYSTEM"},
        {"", u"SYSTEM"},
        {"LocalSystem", u"SYSTEM"},
        {"localsystem", u"localsystem"},
        {".\\LocalSystem", u".\\LocalSystem"},
        {"quorvant", u"quorvant"},
    };
    for (const Case& c : cases) {
        // Writing this value creates the service's key, without which the open below would fail in
        // the first round.
        PutDword(kServiceKey, "Start", 2);
        HKEY key = nullptr;
        ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kServiceKey.c_str(), 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
        // Removes the account left by the previous row. In the first row there is none, so the
        // result is not checked.
        RegDeleteValueA(key, "ObjectName");
        RegCloseKey(key);
        if (c.mObjectName != nullptr) {
            PutText(kServiceKey, "ObjectName", REG_SZ, c.mObjectName);
        }
        ASSERT_TRUE(mService->GetServiceLogonAccount(&account));
        EXPECT_EQ(account, c.mExpected);
    }
    // The local record exists by now and was just read, so the refusal comes from the other
    // machine's name.
    EXPECT_FALSE(mService->GetServiceLogonAccount(&account, "\\\\elsewhere.example"));
}

TEST_F(ServiceSettings, AStoreOthersCanWriteIsRefused) {
    // The store's file has to exist before its mode can be changed, and a first write creates it.
    ASSERT_TRUE(mService->SetStartFileServerAtStartup(true));  // makes the store
    EXPECT_TRUE(mService->VerifyRegistryStoreSecurity());
    // Octal 0662 gives the group read and write and everyone else write. The check must refuse it,
    // and the log line must show the mode in the same octal form along with the remedy.
    ASSERT_EQ(SetFileMode(RegistryStorePath(), 0662), ERROR_SUCCESS);
    EXPECT_FALSE(mService->VerifyRegistryStoreSecurity());
    EXPECT_TRUE(LogContains("Quorvant cannot start: the registry store's file '" + RegistryStorePath() +
                            "' (mode 0662) can be written by other accounts; remove their write permission with "
                            "chmod go-w."));
}

TEST_F(ServiceSettings, EveryWrappedLogStartsWithTheConfiguration) {
    PutDword(kDebugRefreshable, "DebugLogLimit", 1);
    mService->RefreshRegistry(false, false, true);
    // One megabyte is 1048576 bytes. The test stops here if the small limit is not in force, since
    // the amount written below is chosen for it.
    ASSERT_EQ(gDebugLogSettings.DebugLogLimitBytes(), 1048576u);
    // 6000 lines with 200 characters of filler each come to 1200000 characters, more than the
    // limit even before numbers and line ends are counted.
    const std::string filler(200, 'f');
    for (int i = 0; i < 6000; ++i) {
        LogMainInfo("%s %d\n", filler.c_str(), i);
    }
    const std::vector<std::string> lines = LogLines();
    bool afterWrap = false;
    for (const std::string& line : lines) {
        afterWrap = afterWrap || line.find("Quorvant configuration: ") != std::string::npos;
    }
    EXPECT_TRUE(afterWrap);
    EXPECT_TRUE(LogContains("User Key: 'DebugLogLimit', Value: 1"));
}

// Runs refreshes against threads that read settings, store defaults and log at the same time.
// Apart from the name check it compares no values: it passes by finishing without a crash or a
// deadlock. It has no fixture, so it sets up its own root and resets the shared log state itself.
TEST(ServiceSettingsConcurrency, RefreshWhileOtherThreadsReadWriteAndLog) {
    TempRoot root;
    ResetDebugLogSettingsToDefaults();
    ResetDebugOutLineState();
    {
        // The inner scope destroys the service before the shared debug settings are reset below.
        ServiceQVNService service;
        ASSERT_TRUE(service.SetServiceName("Quorvant", false));
        std::atomic<bool> stop{false};
        std::vector<std::thread> workers;
        for (int t = 0; t < 3; ++t) {
            // The service and the stop flag are shared by reference, which is sound because the
            // threads are joined before either goes out of scope. The number t is copied, as the
            // loop changes it while the threads run.
            workers.emplace_back([&service, &stop, t] {
                // Ends after 200 rounds even if the flag is not seen, so the joins below cannot
                // wait for ever.
                for (int i = 0; !stop.load() && i < 200; ++i) {
                    DWORD value = 0;
                    // A getter that stores its default when the value is missing, so the workers
                    // write to the store as well as read it.
                    service.GetThreadPoolMaxNumberThreads(&value);
                    service.GetRefreshableRegistryREG_DWORD("NoSuchValue", &value);
                    ::GetRefreshableRegistryREG_DWORD("Other" + std::to_string(t), "Missing", &value);
                    LogMainWarn("worker %d line %d\n", t, i);
                }
            });
        }
        for (int i = 0; i < 10; ++i) {
            // The third argument is true on even rounds, so the refreshes alternate between
            // including the non-refreshable settings and leaving them out.
            service.RefreshRegistry(true, true, i % 2 == 0);
        }
        stop = true;
        for (std::thread& worker : workers) {
            // Must come before the end of the scope: destroying a thread that has not been joined
            // ends the program, and a worker still running would use a destroyed service.
            worker.join();
        }
    }
    ResetDebugLogSettingsToDefaults();
    // These settings belong to the whole process, so they are put back for whichever test runs
    // next.
    SetDebugSettingsRead(false);
}

}  // namespace
