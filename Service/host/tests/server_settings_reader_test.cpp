// The AFP settings reader over a real registry store and a real debug log:
// the configuration lines of an empty store, every default, and the rules of
// the values that have rules (ranges, start-only values, side effects).
#include "Service/catalog/tables/id_index_map.h"
#include "Common/tests/SimulatedClusterFile.h"
#include "HostFixture.h"

#include "Service/foundation/services/server_settings_setters.h"
#include "Service/runtime/runtime_settings.h"

#include <optional>
#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace {

// Adds to the fixture the means to cut one settings read out of the debug log. The tests built on
// it compare what the reader writes with what the getters return afterwards, because a value can
// be logged without being applied.
class SettingsReader : public SettingsFixture {
protected:
    // The reader's lines: from its title up to the end of its block, without
    // the line of the Mac name tables, which are built on first use.
    static std::vector<std::string> ReaderLines() {
        // The title line is itself part of the result, so it is the first expected line. When the
        // title never appears the result is empty, and the caller's size check reports that.
        std::vector<std::string> lines;
        bool in = false;
        for (const std::string& line : LogLines()) {
            // Until the title is found every line is passed over, blank ones included. This test
            // has to come before the blank-line test below, or an empty line ahead of the block
            // would end the scan too early.
            if (!in && line.rfind("'Quorvant' registry configuration:", 0) != 0) {
                continue;
            }
            // A blank line closes the block. Only the first block is returned, so a second read in
            // the same log would not show up here.
            if (line.empty()) {
                break;
            }
            in = true;
            // Whether these lines appear depends on whether something earlier already built the
            // tables, so keeping them would make the line count depend on the order of the tests.
            if (line.rfind("UNICODE mapping:", 0) != 0) {
                lines.push_back(line);
            }
        }
        return lines;
    }

    // Builds the expected line from the module path, since the folder differs from one machine to
    // the next. The cut keeps the last slash: a path of /opt/q/server gives '/opt/q/HTML Files'. A
    // path without a slash gives plain 'HTML Files', because npos + 1 is 0.
    std::string DocumentRootLine() const {
        const std::string& program = mService->GetModulePath();
        return "     Configuration: HTTP discovery document root is '" +
               program.substr(0, program.rfind('/') + 1) + "HTML Files'.";
    }
};

// Pins the whole block for a store without values: each message, its exact spelling and its place.
// A reader that gains, drops, rewords or moves a message needs the same change in this list.
TEST_F(SettingsReader, EmptyStoreLogsEveryDefault) {
    mService->RefreshRegistry(true, false, true);
    // Worked out at run time, because this is the one expected line that is not a fixed text.
    const std::string kDocumentRootLine = DocumentRootLine();
    // The order is the order in which the reader logs. Some lines rest on others: the shutdown
    // time of 35 seconds, for example, is the disconnect time of 30 plus 5.
    const std::vector<std::string> expected = {
    "'Quorvant' registry configuration: (SYSTEM\\CurrentControlSet\\Services\\Quorvant\\Parameters4\\Refreshable)",
    "File Server settings:",
    "     Configuration: File Server will use default AFP port 548.",
    "     Configuration: File Server will not hide inaccessible volumes.",
    "     Configuration: File Server will support FPCatSearch command.",
    "     Configuration: File Server will support file ID operations.",
    "     Configuration: File Server will not support desktop database.",
    "     Configuration: File Server will not ignore Macintosh attempts to set permissions.",
    "     Configuration: File Server will support FPCopyFile command.",
    "     Configuration: File Server will not allow resharing of networked drives.",
    "     Configuration: File Server will support international UNICODE mappings.",
    "     Configuration: File Server will support AFP3 protocol.",
    "     Configuration: File Server will support AFP32 protocol.",
    "     Configuration: client disconnect time will be 30 seconds.",
    "     Configuration: client disconnect time at shutdown will be 35 seconds.",
    "     Configuration: tickle time will be 30 seconds.",
    "     Configuration: max outstanding tickles will be 5.",
    "     Configuration: File Server will support AppleTalk (i.e., will register AppleTalk name on network).",
    "     Configuration: File Server will support SLP (i.e., will register server name on TCP/IP using SLP).",
    "     Configuration: File Server will support Bonjour (i.e., will register server name on TCP/IP using Bonjour).",
    "     Configuration: File Server will create network trash folders.",
    "     Configuration: File Server will support remote administration.",
    "     Configuration: File Server will lookup unspecified domain.",
    "     Configuration: File Server will not use old change password mechanism.",
    "     Configuration: File Server will gather performance data.",
    "     Configuration: Log when memory settings not optimized.",
    "     Configuration: Do not send password expiration notices.",
    "     Configuration: Do not send password expiration reminder message.",
    "     Configuration: AFP_VERSION_3_1 string is 'AFP3.1'.",
    "     Configuration: AFP_VERSION_3_2 string is 'AFP3.2'.",
    "     Configuration: Not using mac style permissions.",
    "     Configuration: Server will enumerate inaccessible folders.",
    "     Configuration: Server will enumerate inaccessible files.",
    "     Configuration: Sockets will be created with TCP_NODELAY enabled.",
    "     Configuration: Sockets will be created with the server's default receive buffer of 65536 bytes.",
    "     Configuration: Sockets will be created with the server's default send buffer of 65536 bytes.",
    "     Configuration: socket reads will time out after 300000 ms.",
    "     Configuration: socket line readers will accept lines of up to 65536 bytes.",
    "     Configuration: socket line readers will accept up to 256 header lines.",
    "     Configuration: change notification buffers will be 256 KB.",
    "     Configuration: Server will create OS X MacRoman files using decomposed Unicode.",
    "     Configuration: sleeping clients will be disconnected after 1440 minutes.",
    "     Configuration: Server will not time out idle users.",
    "     Configuration: AFPServerServiceName is ''.",
    "     Configuration: Server will not use home path stored in user's profile as a home directory for enumerations.",
    "     Configuration: Server will not use user name as a home directory for enumerations.",
    "     Configuration: using default thread stack size",
    "     Configuration: Server will use search indexing.",
    "     Configuration: Server will create 2 change journal reader threads for each physical drive",
    "User Configuration: Maximum search index size is set to 20Mb",
    "     Configuration: Server will use aggressive search indexing.",
    "     Configuration: Server will use automatic reindexing.",
    "     Configuration: Server will not respond to tickles.",
    "     Configuration: File Server will not log passwords.",
    "     Configuration: Max node table size will be 20 MB.",
    "     Configuration: ID mappings will be pruned every 10080 minutes.",
    "     Configuration: Server will use CMap hashmaps.",
    "     Configuration: Server will use low fragmentation heap (if available).",
    "     Configuration: Server will use not compact heap on node table resize.",
    "     Configuration: slow AFP commands will be logged at most every 3600 seconds.",
    "     Configuration: File Server will not set EOF on every resize call.",
    "     Configuration: File Server will not support UNIX permissions.",
    "     Configuration: File Server will not support UUIDs and ACLs.",
    "     Configuration: File Server will perform security exchange during exchange file.",
    "     Configuration: DFS sync interval is set by the smallest DFS namespace timeout value.",
    "     Configuration: DFS servers that are up will be checked every 300 seconds.",
    "     Configuration: DFS servers that are down will be checked every 60 seconds.",
    "     Configuration: Server does not host DFS targets or target access is controlled by setting of 'Allow Guest To Connect'.",
    "     Configuration: No default domain name set.",
    "     Configuration: Default volume permission monitor time interval set to '60' sec.",
    "     Configuration: File Server will not use default type and creator.",
    "     Configuration: File Server will not revert to SYSTEM to obtain AFP info.",
    "     Configuration: File Server will allow non-indexed searches.",
    "     Configuration: forks will not be flushed automatically.",
    "     Configuration: File Server will not truncate OS 9 comments.",
    "     Configuration: File Server will ignore the read-only attribute of folders.",
    "     Configuration: File Server will log performance stats.",
    "     Configuration: File Server will support the Reconnect UAM.",
    "     Configuration: reconnect timeout will be 5 minutes.",
    "     Configuration: File Server will not track allocated notification buffers.",
    "     Configuration: File Server will support AFP3 reconnect .",
    "     Configuration: server reconnect key lifetime will be 20160 minutes.",
    "     Configuration: File Server will embed user passwords in reconnect credentials.",
    "     Configuration: File Server will not embed user tickets in reconnect credentials.",
    "     Configuration: at most 5 duplicate sessions will wait.",
    "     Configuration: File Server will disconnect sessions in GetSessionToken.",
    "     Configuration: reconnect credentials will expire after 172800 seconds.",
    "     Configuration: cached access rights will expire will expire after 5 minutes.",
    "     Configuration: ID mappings will be flushed every 60 seconds.",
    "     Configuration: ID mappings will be flushed after 600 unflushed IDs.",
    "     Configuration: File thread pool threads will use the system's default stack size.",
    "     Configuration: File thread pool will start with 50 threads.",
    "     Configuration: File thread pool will grow to at most 500 threads.",
    "     Configuration: Print thread pool threads will use the system's default stack size.",
    "     Configuration: Print thread pool will start with 4 threads.",
    "     Configuration: Print thread pool will grow to at most 16 threads.",
    "     Configuration: File Server will migrate dot underscore files.",
    "     Configuration: File Server will not delete dot underscore files after migration.",
    "     Configuration: offline print jobs will not be deleted.",
    "     Configuration: offline print jobs will be retried every 300 seconds.",
    "     Configuration: errors of a print job will be logged at most every 3600 seconds.",
    "     Configuration: server notifications will be sent every 10 seconds.",
    "     Configuration: users will not be forced to change their passwords.",
    "     Configuration: File Server will retry opening reparse points.",
    "     Configuration: File Server will not reset permissions on moves (globally).",
    "     Configuration: File Server will disconnect ghosted users.",
    "     Configuration: File Server will not support IPv6.",
    "     Configuration: IPv6 protection level is limited to non-NAT traversal IP addresses.",
    "     Configuration: File Server will not remove temporary item folders when volumes are taken offline.",
    "     Configuration: the thread pool will not be adjusted periodically.",
    "     Configuration: File Server will return param err for filename policy failures",
    "     Configuration: Filename policy is not enabled globally.",
    "     Configuration: Filename policy applies to the volumes that enable it.",
    "     Configuration: Filename policy maximum name length is 4294967265.",
    "     Configuration: Filename policy messages to users are sent at most every 5 seconds.",
    "     Configuration: Filename policy event log messages are written at most every 600 seconds.",
    "     Configuration: Filename policy allows characters that cannot be displayed.",
    "     Configuration: Filename policy illegal characters are ''.",
    "     Configuration: Filename policy error message is ''.",
    "     Configuration: Filename policy illegal extensions are ''.",
    "     Configuration: HTTP discovery will list file servers.",
    "     Configuration: HTTP discovery will list print queues.",
    "     Configuration: HTTP discovery master host name is 'qvntmaster'.",
    "     Configuration: HTTP discovery port is 8081.",
    "     Configuration: HTTP discovery zone is ''.",
    "     Configuration: HTTP discovery description is ''.",
    "     Configuration: HTTP discovery will resolve IP addresses.",
    kDocumentRootLine,
    "     Configuration: HTTP discovery additional content types are 'css,text/css, js,application/x-javascript, pdf,application/pdf, doc,application/msword, htm,text/html'.",
    "     Configuration: server will attempt to use its Service Connection Point.",
    "     Configuration: server will automatically throttle sessions that queue more than 25 simultaneous I/O requests.",
    "     Configuration: connections that have not logged in are closed after 60 seconds (0: never).",
    "     Configuration: at most 1024 connections from one client address (0: no limit).",
    "     Configuration: Quorvant will check for ports blocked by Windows Firewall.",
    "     Configuration: Quorvant will not create empty alternate data streams to indicate that files and folders have been checked for corresponding dot underscore files.",
    "     Configuration: Quorvant will create crash dumps.",
    "     Configuration: Filename policy failures will be rejected.",
    "     Configuration: Quorvant will convert Windows shortcut (.lnk) files into Macintosh symbolic links.",
    "     Configuration: Quorvant will open folder handles by full path in ExchangeFiles processing.",
    "     Configuration: Quorvant will allow EA buffers over 4K in size.",
    "     Configuration: Quorvant will not allow files and folders to be accessed by 8.3 names.",
    "     Configuration: Quorvant will not save packet analysis data to disk.",
    "     Configuration: stored credentials are enciphered with the built-in key.",
    };
    // The size check does not stop the test, so the comparison below still runs and shows where
    // the two lists part.
    const std::vector<std::string> lines = ReaderLines();
    EXPECT_EQ(lines.size(), expected.size());
    // Bounded by the shorter list, so a missing or extra line cannot cause a read past the end.
    // One missing line shifts the rest, so the first mismatch reported is the one to look at.
    for (std::size_t i = 0; i < std::min(lines.size(), expected.size()); ++i) {
        EXPECT_EQ(lines[i], expected[i]) << "line " << i;
    }
}

// Checks the values behind the messages. Messages speak in seconds, minutes or megabytes while the
// getters return the units used at run time, so a wrong conversion can hide behind a correct log
// line.
TEST_F(SettingsReader, EmptyStoreKeepsEveryDefaultAndStoresTheWrittenBackOnes) {
    mService->RefreshRegistry(true, false, true);
    // The getters are called while this table is built, so it has to come after the refresh.
    // Widening to 64 bits lets one table hold the flags, the byte sizes and the long times.
    const struct {
        const char* mName;
        UINT64 mValue;
        // Units differ by row. Client times count 100 ns steps: 30 seconds is 300000000, and 1440
        // minutes is 864000000000. The monitor, access rights and flush intervals are in
        // milliseconds, so 5 minutes is 300000. The password threshold is in seconds, and 1209600
        // is 14 days. Sizes are in bytes, with 20 MB as 20971520.
        UINT64 mExpected;
    } values[] = {
        {"AFPTCPPort", GetAFPTCPPort(), 548},
        {"ClientDisconnectTime", GetClientDisconnectTime(), 300000000},
        {"ClientDisconnectAtShutdownTime", GetClientDisconnectAtShutdownTime(), 350000000},
        {"TickleTime", GetTickleTime(), 300000000},
        {"SleepTimeout", GetSleepTimeout(), 864000000000ULL},
        {"IdleTimeout", GetIdleTimeout(true), 0},
        {"PasswordExpirationWarningThreshold", GetPasswordExpirationWarningThreshold(), 1209600},
        {"MaxSearchIndexSize", GetMaxSearchIndexSize(), 20971520},
        {"MaxNodeTableSize", GetMaxNodeTableSize(), 20971520},
        {"NotificationBuffer", GetNotificationBuffer(), 262144},
        {"VolumePermissionMonitorTimeInterval", GetVolumePermissionMonitorTimeInterval(), 60000},
        {"AccessRightsExpirationInterval", GetAccessRightsExpirationInterval(), 300000},
        {"MappingFlushFrequency", GetMappingFlushFrequency(), 60000},
        {"ReconnectServerKeyLifetime", GetReconnectServerKeyLifetime(), 12096000000000ULL},
        {"ThreadStackSize", GetThreadStackSize(), 0},
        {"MaxCommentLength", GetMaxCommentLength(), 199},
        {"SupportUUIDsAndACLs", GetSupportUUIDsAndACLs(), 0},
        {"IPv6Strict", GetIPv6Strict(), 20},
        {"ServerMigratesDotUnderscoreFiles", GetServerMigratesDotUnderscoreFiles(), 1},
    };
    // The name is printed with a failure, as the two numbers alone would not tell which setting is
    // wrong.
    for (const auto& v : values) {
        EXPECT_EQ(v.mValue, v.mExpected) << v.mName;
    }
    EXPECT_EQ(GetAFP3Version(), "AFP3.1");
    EXPECT_TRUE(GetDefaultDomainName().empty());
    EXPECT_EQ(GetStaticCredentialKey(), DefaultStaticCredentialKey());
    // Starts at 0 so that the 1 expected below can only come from the store. The store began
    // empty, so finding the value there shows that the reader wrote its default back.
    DWORD stored = 0;
    EXPECT_TRUE(StoreDword(kRefreshableKey, "ServerMigratesDotUnderscoreFiles", &stored));
    EXPECT_EQ(stored, 1u);
    // The reader asks the volumes, the HTTP server and the command recorder
    // to follow the settings, once each.
    EXPECT_EQ(mNeighbours.mCalls, (std::vector<std::string>{"FilenamePolicies", "HTTPSettings", "NPS off"}));
}

// A host that is a node of a cluster, for the simulated cluster back end.
const std::string kClusterNode = kStandAloneHost + "[cluster]\nname = QCLUSTER\n[node HOST1]\n";

// Runs the reader on one small set of stored values at a time. Clear wipes the traces of the case
// before, and Logged and Called then look only at what happened since.
class SettingsRules : public SettingsReader {
protected:
    // The base goes first, so these hooks are put in on top of the fixture's. TearDown takes the
    // two layers off in the opposite order.
    void SetUp() override {
        SettingsReader::SetUp();
        mRuleHooks.emplace(mHooks);
    }
    void TearDown() override {
        mRuleHooks.reset();  // before the fixture's own hooks go
        SettingsReader::TearDown();
    }

    // A fresh start for the next case: no values, defaults in force.
    void Clear() {
        // The result of the delete is not looked at, so a key that no earlier case created is no
        // obstacle. All four keys are removed because a leftover value in one of them would be
        // read by the next case.
        for (const std::string& key : {kRefreshableKey, kNonRefreshableKey, kPrintRefreshableKey, kSecurityKey}) {
            RegDeleteTreeA(HKEY_LOCAL_MACHINE, key.c_str());
        }
        // Deleting the stored values is not enough: settings from the last read stay in memory,
        // and on a refresh the start-only ones would not be replaced.
        ResetAllServerSettings();
        // Undoes the cases that turn the host into a cluster node. The description has to be
        // written before CreateCluster, which builds the cluster object anew from it.
        WriteSimulatedCluster(kStandAloneHost);
        mService->CreateCluster();
        // The calls are forgotten and the log mark is set as the last steps, so whatever the
        // resets above record or log is not credited to the next case.
        mNeighbours.mCalls.clear();
        mMark = ReadFileText(GetDebugLogPath()).size();
    }

    // The lines written since the last Clear (read from there on: the log
    // grows with every case).
    std::vector<std::string> NewLines() const { return LogLines(mMark); }
    // Matches a part of a line, so a case may quote only the telling words. The start of a line
    // matters where it is quoted: five spaces before 'Configuration:' mark a default or derived
    // value, and 'User' in their place marks one taken from the store.
    bool Logged(const std::string& text) const {
        for (const std::string& line : NewLines()) {
            if (line.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    // Compares the whole recorded text, unlike Logged. 'NPS on' alone would not match 'NPS on
    // nps.out'.
    bool Called(const std::string& call) const {
        return std::find(mNeighbours.mCalls.begin(), mNeighbours.mCalls.end(), call) != mNeighbours.mCalls.end();
    }

    // Declared ahead of mRuleHooks, which is built from it. Members are destroyed in reverse
    // order, so the hooks are still there when their installation ends.
    ServerSettingsHooks mHooks;
    std::optional<StInstalled<ServiceObjectHooks>> mRuleHooks;
    std::size_t mMark = 0;  // the log's size at the last Clear
};

// One table of independent cases, each a set of stored values, a kind of read and the checks that
// follow. Most rules have a case on either side of their limit, and a refused value is expected to
// fall back to the default, not to the nearest valid value.
TEST_F(SettingsRules, RangesStartOnlyValuesAndSideEffects) {
    // Short names for the two keys used below. The key does not by itself decide when a value
    // takes effect: some values under N are applied on a plain refresh too, as the AFP3Version and
    // IPv6 cases show.
    const std::string R = kRefreshableKey;
    const std::string N = kNonRefreshableKey;
    // The functions capture by reference and run later, in the loop at the end of the test, so
    // they rely on R, N and the fixture outliving the table.
    struct Case {
        const char* mName;
        // Runs after Clear and before the read. It may therefore also change settings in memory,
        // the cluster or the host version, and the read will find those changes.
        std::function<void()> mStore;
        bool mStart;  // a start-up read (else a plain refresh)
        std::function<void()> mCheck;
    };
    const Case cases[] = {
        {"AFPTCPPort 548 stored says nothing", [&] { PutDword(R, "AFPTCPPort", 548); }, true,
         [&] {
             // A stored value equal to the default is silent, while a missing value logs the
             // default line. The text searched for occurs in both the default and the non-default
             // message, so neither may appear.
             EXPECT_EQ(GetAFPTCPPort(), 548u);
             EXPECT_FALSE(Logged("AFP port"));
         }},
        {"AFPTCPPort 0 refused", [&] { PutDword(R, "AFPTCPPort", 0); }, true,
         [&] {
             EXPECT_EQ(GetAFPTCPPort(), 548u);
             EXPECT_TRUE(Logged("User Configuration: invalid port in registry key (0, 0x00000000); will use default "
                                "AFP port."));
         }},
        {"AFPTCPPort 70000 refused", [&] { PutDword(R, "AFPTCPPort", 70000); }, false,
         [&] {
             // 70000 is above 65535, the highest TCP port. The message shows the value in decimal
             // and in hexadecimal, and 0x00011170 is the same 70000. The case uses a refresh, so
             // the port is checked there as well as at start.
             EXPECT_EQ(GetAFPTCPPort(), 548u);
             EXPECT_TRUE(Logged("invalid port in registry key (70000, 0x00011170)"));
         }},
        {"AFPTCPPort 10548 taken on a refresh", [&] { PutDword(R, "AFPTCPPort", 10548); }, false,
         [&] {
             EXPECT_EQ(GetAFPTCPPort(), 10548u);
             EXPECT_TRUE(Logged("User Configuration: File Server will use non-default AFP port 10548."));
             EXPECT_FALSE(Called("StopFileServer"));  // reading never moves the listener
         }},
        {"the ID/index maps get the flush period and batch size",
         [&] {
             // The period is stored in seconds and kept in milliseconds, so 5 becomes 5000. The
             // batch size of 50 is a plain count. Both are read back through the getters of the
             // maps to show that the values got that far.
             PutDword(R, "MappingFlushFrequency", 5);
             PutDword(N, "MaxUnflushedIDs", 50);
         },
         true,
         [&] {
             EXPECT_EQ(GetIdIndexMapFlushFrequency(), 5000u);
             EXPECT_EQ(GetIdIndexMapMaxUnflushedIDs(), 50u);
         }},
        {"socket buffers: a size is taken, a negative value leaves the system's",
         [&] {
             // 0xFFFFFFFF is -1 once it is seen as a signed 32-bit number. It is kept as it is,
             // not refused, and the log line speaks of the system's buffer where a missing value
             // speaks of the server's default.
             PutDword(N, "TCP_SO_RCVBUF", 262144);
             PutDword(N, "TCP_SO_SNDBUF", 0xFFFFFFFFu);
         },
         true,
         [&] {
             EXPECT_EQ(GetTCP_SO_RCVBUF(), 262144u);
             EXPECT_EQ(static_cast<LONG>(GetTCP_SO_SNDBUF()), -1);
             EXPECT_TRUE(Logged("User Configuration: Sockets will be created with a receive buffer of 262144 bytes."));
             EXPECT_TRUE(Logged("User Configuration: Sockets will be created with the system's send buffer."));
         }},
        {"shutdown time follows the disconnect time", [&] { PutDword(N, "ClientDisconnectTime", 60); }, true,
         [&] {
             // 60 seconds is 600000000 steps of 100 ns. With no shutdown time stored, it becomes
             // the disconnect time plus 5 seconds, so 65 seconds or 650000000. Its log line has
             // the default's prefix because the value was derived, not stored.
             EXPECT_EQ(GetClientDisconnectTime(), 600000000u);
             EXPECT_EQ(GetClientDisconnectAtShutdownTime(), 650000000u);
             EXPECT_TRUE(Logged("     Configuration: client disconnect time at shutdown will be 65 seconds."));
         }},
        {"shutdown time above 599 becomes 35, then 65",
         [&] {
             // Two rules act in turn here. 700 is above the limit of 599 and falls back to 35;
             // that is less than the disconnect time of 60, and the result is 60 + 5 = 65. Both
             // steps are logged, so the line with 35 does not give the final value.
             PutDword(N, "ClientDisconnectTime", 60);
             PutDword(N, "ClientDisconnectAtShutdownTime", 700);
         },
         true,
         [&] {
             EXPECT_EQ(GetClientDisconnectAtShutdownTime(), 650000000u);
             EXPECT_TRUE(Logged("User Configuration: invalid client disconnect time at shutdown specified (700); "
                                "will use 35 seconds."));
             EXPECT_TRUE(Logged("User Configuration: client disconnect time at shutdown will be 65 seconds."));
         }},
        {"start-only values are logged, not applied, on a refresh",
         [&] {
             // On a refresh the log reports what the store holds, while the running server keeps
             // what it started with. A maintainer must not take the log line as proof that the
             // setting is in force.
             PutDword(N, "SupportAFP3", 0);
             PutDword(N, "ClientDisconnectTime", 100);
         },
         false,
         [&] {
             EXPECT_TRUE(Logged("User Configuration: File Server will not support AFP3 protocol."));
             EXPECT_TRUE(GetSupportAFP3());
             // Still the default 30 seconds, although 100 is stored.
             EXPECT_EQ(GetClientDisconnectTime(), 300000000u);
         }},
        {"start-only values are applied at start", [&] { PutDword(N, "SupportAFP3", 0); }, true,
         [&] { EXPECT_FALSE(GetSupportAFP3()); }},
        {"settings the modules keep are filled in: at start",
         [&] {
             // Values from both keys are taken here because this is a start. The next case but one
             // stores three of them again and reads them as a refresh, where only the value under
             // R gets through.
             PutDword(N, "ServerUsesSTLHashMap", 1);
             PutDword(N, "ServerUsesDefaultTypeCreator", 1);
             PutDword(R, "SetEOFOnResize", 1);
             PutDword(R, "RetryOpeningReparsePoints", 0);
         },
         true,
         [&] {
             EXPECT_TRUE(GetServerUsesSTLHashMap());
             EXPECT_TRUE(GetServerUsesDefaultTypeCreator());
             EXPECT_TRUE(GetSetEOFOnResize());
             EXPECT_FALSE(GetRetryOpeningReparsePoints());
             EXPECT_TRUE(Logged("User Configuration: Server will use STL hashmaps."));
         }},
        {"settings the modules keep are filled in: on a refresh, the refreshable ones",
         [&] {
             PutDword(N, "ServerUsesSTLHashMap", 1);
             PutDword(N, "ServerUsesDefaultTypeCreator", 1);
             PutDword(R, "SetEOFOnResize", 1);
         },
         false,
         [&] {
             // The two values under N keep their defaults on a refresh, while SetEOFOnResize
             // follows the store at once.
             EXPECT_FALSE(GetServerUsesSTLHashMap());
             EXPECT_FALSE(GetServerUsesDefaultTypeCreator());
             EXPECT_TRUE(GetSetEOFOnResize());
         }},
        {"ThreadStackSize ignored on 6.0",
         [&] {
             PutDword(N, "ThreadStackSize", 512);
             // The host version has to be set before the read, because the reader decides by it
             // whether the stored size counts. A size of 0 means the default stack, and the log
             // line is the same as with no value stored.
             SetHostOSVersion({6, 0, 0, true});
         },
         true,
         [&] {
             EXPECT_EQ(GetThreadStackSize(), 0u);
             EXPECT_TRUE(Logged("     Configuration: using default thread stack size"));
         }},
        {"ThreadStackSize on 5.2",
         [&] {
             PutDword(N, "ThreadStackSize", 512);
             SetHostOSVersion({5, 2, 0, true});
         },
         true,
         [&] {
             // The value is stored in kilobytes: 512 * 1024 is 524288 bytes. Compare the case
             // before, where the same 512 has no effect on version 6.0.
             EXPECT_EQ(GetThreadStackSize(), 524288u);
             EXPECT_EQ(GetThreadCreationFlags(), 0x10000u);
             EXPECT_TRUE(Logged("User Configuration: thread stack size is set to 512k"));
         }},
        {"ThreadStackSize 2048 refused", [&] { PutDword(N, "ThreadStackSize", 2048); }, true,
         [&] {
             // 2048 lies above the limit of 1024, so the size stays at 0, the default stack, and
             // is not cut down to 1024.
             EXPECT_EQ(GetThreadStackSize(), 0u);
             EXPECT_TRUE(Logged("Invalid thread stack size has been specified, valid values are 256 to 1024"));
         }},
        {"MaxSearchIndexSize 7 refused", [&] { PutDword(R, "MaxSearchIndexSize", 7); }, true,
         [&] {
             // The range of 8 to 200 has to be tested on the megabytes, before the conversion to
             // bytes. The case with 4104 shows why: 4104 MB is 4096 MB plus 8 MB, and in 32 bits
             // the first part vanishes, leaving a size that looks like a valid 8 MB.
             EXPECT_EQ(GetMaxSearchIndexSize(), 20971520u);
             EXPECT_TRUE(Logged("Invalid maximum search index size (7Mb) has been specified, valid values are 8Mb "
                                "to 200Mb"));
         }},
        {"MaxSearchIndexSize 201 refused", [&] { PutDword(R, "MaxSearchIndexSize", 201); }, true,
         [&] { EXPECT_EQ(GetMaxSearchIndexSize(), 20971520u); }},
        {"MaxSearchIndexSize that wraps into the range refused", [&] { PutDword(R, "MaxSearchIndexSize", 4104); },
         true, [&] { EXPECT_EQ(GetMaxSearchIndexSize(), 20971520u); }},
        {"MaxSearchIndexSize 200", [&] { PutDword(R, "MaxSearchIndexSize", 200); }, false,
         [&] {
             // The upper limit itself is allowed: 200 * 1048576 is 209715200 bytes.
             EXPECT_EQ(GetMaxSearchIndexSize(), 209715200u);
             EXPECT_TRUE(Logged("User Configuration: Maximum search index size is set to 200Mb"));
         }},
        {"password warnings within 366 days",
         [&] {
             // The threshold and the reminder interval count only while the warnings are switched
             // on, so this value has to be stored with them.
             PutDword(R, "SendPasswordExpirationWarnings", 1);
             PutDword(R, "PasswordExpirationWarningThreshold", 366);
             PutDword(R, "PasswordExpirationReminderInterval", 30);
         },
         false,
         [&] {
             // The threshold is stored in days and the reminder in minutes, and both are kept in
             // seconds: 366 * 86400 is 31622400, and 30 * 60 is 1800.
             EXPECT_EQ(GetPasswordExpirationWarningThreshold(), 31622400u);
             EXPECT_EQ(GetPasswordExpirationReminderInterval(), 1800u);
             EXPECT_TRUE(Logged("User Configuration: Send password expiration notices within 366 days (31622400 "
                                "seconds)."));
         }},
        {"reminders ignored without warnings", [&] { PutDword(R, "PasswordExpirationReminderInterval", 30); },
         false,
         [&] {
             // Without the warnings the stored 30 has no effect, and the log says so instead of
             // dropping the value silently.
             EXPECT_EQ(GetPasswordExpirationReminderInterval(), 0u);
             EXPECT_TRUE(Logged("Password expiration reminder feature is disabled. Reminder interval setting (30) "
                                "is ignored."));
         }},
        {"ReconnectUAMExpirationInterval 86400 refused", [&] { PutDword(R, "ReconnectUAMExpirationInterval", 86400); },
         false,
         [&] {
             // The limit is exclusive: 86400 seconds, one day, is refused and gives the default of
             // two days, while 86401 in the next case is accepted.
             EXPECT_EQ(GetReconnectUAMExpirationInterval(), 172800u);
             EXPECT_TRUE(Logged("User Configuration: invalid reconnect credential expiration (86400) - using default."));
         }},
        {"ReconnectUAMExpirationInterval 86401 taken", [&] { PutDword(R, "ReconnectUAMExpirationInterval", 86401); },
         false, [&] { EXPECT_EQ(GetReconnectUAMExpirationInterval(), 86401u); }},
        {"ReconnectServerKeyLifetime 0 refused", [&] { PutDword(R, "ReconnectServerKeyLifetime", 0); }, false,
         [&] {
             EXPECT_EQ(GetReconnectServerKeyLifetime(), 12096000000000ULL);
             EXPECT_TRUE(Logged("User Configuration: invalid server reconnect key lifetime (0) - using default."));
         }},
        {"access rights expiration 0 refused; a later value does not change it",
         [&] {
             // Puts a value other than the default in memory first. If the reader merely left the
             // setting alone on a refused 0, the getter would return 60000, so the expected 300000
             // shows that the default is put back.
             gServerSettings.mAccessRightsExpirationInterval = 60000;
             PutDword(R, "AccessRightsExpirationInterval", 0);
             // A second value in the same read, to show that handling it leaves the interval
             // restored before it untouched.
             PutDword(R, "FreeStaleEnumeration", 1);
         },
         false,
         [&] {
             EXPECT_EQ(GetAccessRightsExpirationInterval(), 300000u);
             EXPECT_TRUE(GetFreeStaleEnumeration());
             EXPECT_TRUE(Logged("User Configuration: When a cached folder enumeration goes dirty, the associated "
                                "list will be freed immediately"));
         }},
        {"MaxNodeTableSize 0 refused", [&] { PutDword(R, "MaxNodeTableSize", 0); }, false,
         [&] {
             EXPECT_EQ(GetMaxNodeTableSizeMB(), 20u);
             EXPECT_TRUE(Logged("User Configuration: invalid max node table size specified (0); will use default "
                                "size of 20 MB."));
         }},
        {"MaxNodeTableSize 21 refused", [&] { PutDword(R, "MaxNodeTableSize", 21); }, false,
         [&] {
             // 20 MB is both the default and the maximum, so 21 is the first size too large. The
             // setting can therefore lower the table size but not raise it.
             EXPECT_EQ(GetMaxNodeTableSizeMB(), 20u);
             EXPECT_TRUE(Logged("exceeds maximum allowable - will use default size of 20 MB."));
         }},
        {"MaxNodeTableSize 5", [&] { PutDword(R, "MaxNodeTableSize", 5); }, false,
         [&] { EXPECT_EQ(GetMaxNodeTableSize(), 5u << 20); }},
        {"SleepTimeout 0: sleeping clients never time out", [&] { PutDword(R, "SleepTimeout", 0); }, false,
         [&] {
             // Here 0 is a valid choice and switches the time-out off, unlike the port, the key
             // lifetime and the node table size, where 0 is refused.
             EXPECT_EQ(GetSleepTimeout(), 0u);
             EXPECT_TRUE(Logged("User Configuration: sleeping clients will not time out and be automatically "
                                "disconnected."));
         }},
        {"idle time-outs read only when idle users time out",
         [&] {
             // This switch has to be on for the two time-outs to be read. Both are stored in
             // minutes.
             PutDword(R, "TimeoutIdleUsers", 1);
             PutDword(R, "IdleTimeoutOpenForks", 30);
             PutDword(R, "IdleTimeoutNoOpenForks", 0);
         },
         false,
         [&] {
             // The argument selects the users with open forks (true) or without (false). The two
             // are independent: one group gets 30 minutes while 0 leaves the other without a
             // time-out.
             EXPECT_EQ(GetIdleTimeout(true), 30 * k100nsPerMinute);
             EXPECT_EQ(GetIdleTimeout(false), 0u);
             EXPECT_TRUE(Logged("User Configuration: server will not timeout idle users with no open forks."));
         }},
        {"no catalog search: no search indexing",
         [&] {
             // Search indexing depends on catalog search, so switching off the latter wins over an
             // explicit 1 for the former.
             PutDword(R, "SupportCatSearch", 0);
             PutDword(N, "UseSearchIndexing", 1);
         },
         true,
         [&] {
             EXPECT_FALSE(GetUseSearchIndexing());
             // The line about the reader threads belongs to indexing, so it must be absent as
             // well.
             EXPECT_FALSE(Logged("change journal reader thread"));
         }},
        {"SupportSCP 0 removes the service connection point", [&] { PutDword(R, "SupportSCP", 0); }, false,
         [&] {
             EXPECT_FALSE(GetSupportSCP());
             // The setting acts at once, even on a refresh, by a call through the hooks. The
             // default run records no such call.
             EXPECT_TRUE(Called("SCP 0"));
             EXPECT_TRUE(Logged("     Configuration: server will not use its Service Connection Point."));
         }},
        {"NPSEnabled without a path", [&] { PutDword(R, "NPSEnabled", 1); }, false,
         [&] {
             // Switching the recorder on without a path is not an error: a default file name is
             // filled in, logged, and passed on in the call.
             EXPECT_EQ(GetNPSOutputPath(), "nps.out");
             EXPECT_TRUE(Called("NPS on nps.out"));
             EXPECT_TRUE(Logged("     Configuration: NPS output path undefined, setting to default 'nps.out'"));
         }},
        {"NPSEnabled with a path",
         [&] {
             PutDword(R, "NPSEnabled", 1);
             PutText(R, "NPSOutputPath", REG_SZ, "/srv/nps/record.out");
         },
         false, [&] {
             EXPECT_EQ(GetNPSOutputPath(), "/srv/nps/record.out");
             EXPECT_TRUE(Called("NPS on /srv/nps/record.out"));
         }},
        {"AFP3Version replaces the 3.1 string", [&] { PutText(N, "AFP3Version", REG_SZ, "AFP3.3"); }, false,
         [&] {
             // The value is stored under N and still applied on a plain refresh, so it is not one
             // of the start-only values.
             EXPECT_EQ(GetAFP3Version(), "AFP3.3");
             EXPECT_TRUE(Logged("User Configuration: AFP version string is 'AFP3.3'."));
         }},
        {"default domain names are cut, joined and shown",
         [&] { PutText(R, "DefaultDomainName", REG_MULTI_SZ, "CORP\\jdoe|OTHER DOM|"); }, false,
         [&] {
             // The bars in the stored text stand for the ends of the strings. CORP\jdoe is cut at
             // the backslash, and the space in OTHER DOM is removed. The length is given because
             // the text contains nulls: 4 + 1 + 8 + 2 = 15 characters, the last two being the end
             // of the second name and of the list.
             EXPECT_EQ(GetDefaultDomainName(), WString(u"CORP\0OTHERDOM\0\0", 15));
             EXPECT_TRUE(Logged("User Configuration: Default domain name(s) set to 'CORP, OTHERDOM'."));
         }},
        {"IPv6 on a cluster of an older platform is off",
         [&] {
             PutDword(N, "IPv6Enabled", 1);
             // The node description comes first, since CreateCluster reads it. Clear has just made
             // the host stand-alone, so each cluster case has to do both steps itself.
             WriteSimulatedCluster(kClusterNode);
             mService->CreateCluster();
             SetHostOSVersion({5, 2, 0, true});
         },
         false,
         [&] {
             // What is in force and what the store asked for are kept apart: the platform rule
             // switches IPv6 off, but the stored wish can still be read.
             EXPECT_FALSE(GetIPv6Enabled());
             EXPECT_TRUE(GetIPv6EnabledFromRegistry());
             EXPECT_TRUE(Logged("*** Quorvant is running as cluster and platform OS is not Longhorn/Vista, IPv6 "
                                "support is disabled."));
         }},
        {"IPv6 on a cluster of a current server",
         [&] {
             PutDword(N, "IPv6Enabled", 1);
             PutDword(N, "IPv6Strict", 30);
             WriteSimulatedCluster(kClusterNode);
             mService->CreateCluster();
         },
         false,
         [&] {
             EXPECT_TRUE(GetIPv6Enabled());
             EXPECT_EQ(GetIPv6Strict(), 30u);
             EXPECT_TRUE(Logged("User Configuration: IPv6 protection level is limited to IP addresses with matching "
                                "site prefix."));
         }},
        {"IdMapDebug 2 on a refresh: logged, reset and cleared", [&] { PutDword(R, "IdMapDebug", 2); }, false,
         [&] {
             EXPECT_TRUE(Called("IdMap reset log"));
             // Starts at 9 so that the 0 below must have come from the store. The reader carries
             // out the request and then writes 0 over it, so the value works as a one-time command
             // and not as a lasting setting.
             DWORD value = 9;
             EXPECT_TRUE(StoreDword(R, "IdMapDebug", &value));
             EXPECT_EQ(value, 0u);
         }},
        {"IdMapDebug 7 is not valid", [&] { PutDword(R, "IdMapDebug", 7); }, false,
         [&] {
             EXPECT_FALSE(Called("IdMap reset log"));
             EXPECT_TRUE(Logged("A registry value for IdMapDebug of 7 is not valid"));
         }},
        {"IdMapDebug waits for a refresh", [&] { PutDword(R, "IdMapDebug", 1); }, true,
         [&] {
             // Looks for any call that begins with IdMap, not for one exact text, so that no
             // variant of the request can slip through at start.
             EXPECT_TRUE(mNeighbours.mCalls.end() ==
                         std::find_if(mNeighbours.mCalls.begin(), mNeighbours.mCalls.end(),
                                      [](const std::string& c) { return c.rfind("IdMap", 0) == 0; }));
         }},
        {"the Kerberos principal is advertised", [&] { mNeighbours.mSPN = "afpserver/host.example.com@EXAMPLE.COM"; },
         false,
         [&] {
             EXPECT_EQ(GetAFPServerServiceName(), "afpserver/host.example.com@EXAMPLE.COM");
             // Clear does not reset this name, so without this line the principal would still be
             // advertised in the cases that follow.
             mNeighbours.mSPN.clear();
         }},
        {"UNIX permissions and ACLs at start",
         [&] {
             // Switching on UNIX permissions also switches on support for UUIDs and ACLs, which is
             // off by default. With SupportACLs at 0 the decision is left to each volume, as the
             // log line says.
             PutDword(N, "SupportUNIXPermissions", 1);
             PutDword(R, "SupportACLs", 0);
         },
         true,
         [&] {
             EXPECT_TRUE(GetSupportUUIDsAndACLs());
             EXPECT_FALSE(GetSupportACLs());
             EXPECT_TRUE(Logged("User Configuration: File Server will use setting for each volume to determine "
                                "support for ACLs."));
         }},
        {"socket limits are taken at start", [&] { PutDword(N, "SocketReadTimeout", 5000); }, true,
         [&] {
             // These limits are read straight from the globals that hold them, not through a
             // getter of the settings.
             EXPECT_EQ(gSocketReadTimeoutMs.load(), 5000u);
             EXPECT_TRUE(Logged("User Configuration: socket reads will time out after 5000 ms."));
         }},
        {"a socket limit of 0 is refused", [&] { PutDword(N, "SocketMaxLineLength", 0); }, true,
         [&] {
             // A limit of 0 is refused and the default of 65536 stays.
             EXPECT_EQ(gSocketMaxLineLength.load(), 65536u);
             EXPECT_TRUE(Logged("User Configuration: invalid SocketMaxLineLength (0); will use 65536."));
         }},
        {"socket limits wait for a start", [&] { PutDword(N, "SocketMaxHeaderLines", 10); }, false,
         [&] {
             // As with the other start-only values, the log shows the stored 10 while the limit in
             // force remains 256.
             EXPECT_EQ(gSocketMaxHeaderLines.load(), 256u);
             EXPECT_TRUE(Logged("User Configuration: socket line readers will accept up to 10 header lines."));
         }},
        {"invalid directory credentials keep UNIX permissions off through a restart",
         [&] {
             PutDword(N, "SupportUNIXPermissions", 1);
             // Sets the state of a running server that has UNIX permissions on, so that the next
             // call has something to switch off.
             gServerSettings.mSupportUNIXPermissions = true;
             DisableUNIXPermissionsForInvalidCredentials();
         },
         true,
         [&] {
             // The store still holds 1 and this is a start-up read, which would normally switch
             // the permissions on. The mark left by the invalid credentials takes precedence and
             // survives the read.
             EXPECT_FALSE(GetSupportUNIXPermissions());
             EXPECT_TRUE(GetUNIXPermissionsDisabledByInvalidCredentials());
         }},
    };
    for (const Case& c : cases) {
        // Names the case in each failure inside this turn of the loop. The checks do not stop the
        // test, so one failing case does not hide the later ones.
        SCOPED_TRACE(c.mName);
        // The order matters: clearing after the store step would delete the values under test, and
        // the checks look only at what this read logged and called.
        Clear();
        c.mStore();
        ReadServerSettings(c.mStart);
        c.mCheck();
    }
}

// Reads the same stored key first as a refresh and then as a start, so the kind of read is the
// only difference between the two results.
TEST_F(SettingsRules, TheInstallersCredentialKeyIsTakenAtStartOnly) {
    CredentialKey key{};
    for (std::size_t i = 0; i < key.size(); ++i) {
        // Gives each byte its own value, A0, A1, A2 and so on. A wrong order or a short copy would
        // then be noticed, and the beginning is easy to look for in the log.
        key[i] = static_cast<std::uint8_t>(0xA0 + i);
    }
    Clear();
    PutValue(kSecurityKey, kStaticCredentialKeyValueName, REG_BINARY, key.data(), 16);
    ReadServerSettings(false);
    EXPECT_EQ(GetStaticCredentialKey(), DefaultStaticCredentialKey());
    ReadServerSettings(true);
    EXPECT_EQ(GetStaticCredentialKey(), key);
    EXPECT_TRUE(Logged("User Configuration: stored credentials are enciphered with the key of the security key."));
    // The key itself never reaches the log.
    const std::string logText = ReadFileText(GetDebugLogPath());
    // Searches the whole log, not just the part since Clear, and in both letter cases, because a
    // hexadecimal dump could use either.
    EXPECT_EQ(logText.find("A0A1A2"), std::string::npos);
    EXPECT_EQ(logText.find("a0a1a2"), std::string::npos);

    // A key of the wrong length leaves the built-in key in force.
    Clear();
    // The Clear above is needed because the valid key from the first half would otherwise still be
    // in force. Ten bytes are neither padded nor used in part.
    PutValue(kSecurityKey, kStaticCredentialKeyValueName, REG_BINARY, key.data(), 10);
    ReadServerSettings(true);
    EXPECT_EQ(GetStaticCredentialKey(), DefaultStaticCredentialKey());
    EXPECT_TRUE(Logged("the stored credential key in the security key has 10 bytes instead of 16"));
}

TEST_F(SettingsRules, WithoutTheRefreshableKeyNothingIsRead) {
    Clear();
    mService.reset();  // no service object: no key to read
    StartLog();
    ReadServerSettings(true);
    // The failed condition is logged and the call returns, so the test can go on and look at the
    // effects.
    EXPECT_TRUE(LogContains("ASSERT_LOG(hRefreshableKey != 0) failed..."));
    // Clear emptied this list, so an empty list now means the reader gave up before it asked its
    // neighbours for anything.
    EXPECT_TRUE(mNeighbours.mCalls.empty());
}

// Needs no fixture, since the list is built from the arguments alone. Only the first comma
// separates, so 'A,b,c' becomes A and 'b,c', which lets a counter path contain commas. An entry
// without a comma is left out, and the order of the others is kept.
TEST(PerformanceCounterList, EntriesAreSplitAtTheirFirstComma) {
    const PerformanceCounterList list =
        BuildPerformanceCounterList(true, {"Disk,\\PhysicalDisk(_Total)\\% Disk Time", "no pair", "A,b,c"});
    EXPECT_EQ(list, (PerformanceCounterList{{"Disk", "\\PhysicalDisk(_Total)\\% Disk Time"}, {"A", "b,c"}}));
    // With the first argument false the built-in list is returned, even though no entries are
    // given.
    const PerformanceCounterList builtIn = BuildPerformanceCounterList(false, {});
    // Stops the test on a wrong size, because the next check reads the first element.
    ASSERT_EQ(builtIn.size(), 3u);
    // The service name is still a placeholder in this list; it is not filled in at this stage.
    EXPECT_EQ(builtIn[0], (std::pair<std::string, std::string>{"QVN CPU Usage",
                                                               "\\Process(<SERVICE_NAME>)\\% Processor Time"}));
}

// Adds nothing to the fixture and only gives the test its own suite name. The hooks and log
// helpers of SettingsRules are not needed, as no single message or call is checked.
class ServerSettingsConcurrency : public SettingsFixture {};

// Three threads read, one changes settings and the test's own thread rereads the store, all at
// once. Exact values are unpredictable meanwhile, so the readers check only conditions that hold
// at each moment.
TEST_F(ServerSettingsConcurrency, RefreshWhileOtherThreadsReadAndChangeSettings) {
    PutText(kRefreshableKey, "DefaultDomainName", REG_MULTI_SZ, "CORP|LAB|");
    PutText(kNonRefreshableKey, "AFP3Version", REG_SZ, "AFP3.1");
    // Atomic because the threads share them without a lock.
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            while (!stop.load()) {
                EXPECT_NE(GetAFPTCPPort(), 0u);
                EXPECT_FALSE(GetAFP3Version().empty());
                // Works on a local object, so both checks on the next line see the same text. It
                // may be empty before the first read has filled it, and otherwise has to end with
                // a null; a half-written list would break that.
                const WString domains = GetDefaultDomainName();
                EXPECT_TRUE(domains.empty() || domains.back() == u'\0');
                // Holds throughout, because the setter thread stays within 1 to 20 and the default
                // is 20.
                EXPECT_LE(GetMaxNodeTableSizeMB(), 20u);
                (void)GetSupportUUIDsAndACLs();
                (void)GetIdleTimeout(true);
                ++reads;
            }
        });
    }
    std::thread setter([] {
        for (int i = 0; i < 40; ++i) {
            EXPECT_TRUE(SetHideInaccessibleVolumes(i % 2 == 0));
            // The remainder runs from 0 to 19, so the sizes go from 1 to 20 and each call is
            // expected to succeed. A size outside that range would make this check fail.
            EXPECT_TRUE(SetMaxNodeTableSize(1 + i % 20));
            EXPECT_TRUE(SetAllowGuest(i % 3 == 0));
        }
    });
    for (int i = 0; i < 4; ++i) {
        // Only the first pass is a start-up read; the other three are refreshes. Both kinds thus
        // run against the other threads.
        ReadServerSettings(i == 0);
    }
    // The setter is awaited before the readers are told to stop, so they keep reading through all
    // of its changes. The flag must be set before the readers are joined, as their loops end on
    // nothing else.
    setter.join();
    stop = true;
    for (std::thread& reader : readers) {
        reader.join();
    }
    // Guards against an empty success: if no reader finished a pass, the checks in the loop would
    // have proved nothing.
    EXPECT_GT(reads.load(), 0);
    // After the repeated reads the list is exactly the stored one, with nothing doubled or lost: 4
    // + 1 + 3 + 2 = 10 characters, counting the nulls.
    EXPECT_EQ(GetDefaultDomainName(), WString(u"CORP\0LAB\0\0", 10));
}

}  // namespace
