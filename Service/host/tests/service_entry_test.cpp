// The service side of service control over the real dispatcher: status
// reports (check points, accepted controls, nothing after stopped), the
// stop control signalled once, and the process tuning values.
#include "ServiceObjectFixture.h"

#include "platform/service_dispatcher.h"
#include "platform/thread.h"

#include <functional>

namespace {

// Runs a small service main under the dispatcher and compares what the status file said after each
// report with a fixed table. The service main only drives the reports and stores snapshots in
// globals; the test body judges them after the dispatcher call has returned. A second test writes
// one tuning value at a time to the registry, loads the process settings and checks the resulting
// global and, where one is expected, the log line.
class ServiceEntryTest : public ServiceObjectFixture {};

// What the status file says after each report made inside the service.
std::vector<SERVICE_STATUS> sReported;
bool sStopSignalledTwice = false;

// Reads the status back from the file rather than from memory, so the table is held against what
// other processes would see.
void Record() {
    ServiceStatusRecord record;
    ReadServiceStatusFile("Quorvant", &record);
    sReported.push_back(record.mStatus);
}

// Makes seven records, one after each report or control, in the order of the expected table.
void TestServiceMain(DWORD, char**) {
    gServiceStatusHandle = RegisterServiceCtrlHandlerA("Quorvant", &ServiceControlHandler);
    ReportServiceStatus(SERVICE_START_PENDING, 0, 3000);
    Record();
    ReportServiceStatus(SERVICE_START_PENDING, 0, 30000);
    Record();
    CreateServiceStopEvent();
    ReportServiceStatus(SERVICE_RUNNING, 0, 0);
    Record();
    ServiceControlHandler(SERVICE_CONTROL_STOP);
    Record();
    // A second stop re-reports stop pending but signals nothing more.
    gServiceStopEvent.Reset();
    ServiceControlHandler(SERVICE_CONTROL_SHUTDOWN);
    Record();
    // The event was reset just before the shutdown control, so it is set here only if that control
    // signalled it again.
    sStopSignalledTwice = gServiceStopEvent.IsSet();
    ReportServiceStatus(SERVICE_STOPPED, 0, 0);
    Record();
    // The call still returns true; that the report was dropped shows only in the seventh record,
    // which must equal the sixth.
    EXPECT_TRUE(ReportServiceStatus(SERVICE_RUNNING, 0, 0));  // nothing after stopped
    Record();
}

TEST_F(ServiceEntryTest, ReportsCountCheckPointsAndAStopIsSignalledOnce) {
    sReported.clear();
    const SERVICE_TABLE_ENTRYA table[] = {{"Quorvant", &TestServiceMain}, {nullptr, nullptr}};
    ASSERT_TRUE(StartServiceCtrlDispatcherA(table));
    // Fatal on a mismatch, because the loop below indexes the seven expected rows by the position
    // in sReported.
    ASSERT_EQ(sReported.size(), 7u);
    const DWORD running = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PARAMCHANGE |
                          SERVICE_ACCEPT_NETBINDCHANGE;
    // The check point count runs on across the running report: 1 and 2 while starting, 0 for
    // running, then 3 and 4 while stopping. The accepted controls are 0 until running and stay at
    // the full mask afterwards, even once stopped.
    struct Expected {
        DWORD mState;
        DWORD mCheckPoint;
        DWORD mWaitHint;
        DWORD mControls;
    } expected[] = {
        {SERVICE_START_PENDING, 1, 3000, 0},  {SERVICE_START_PENDING, 2, 30000, 0},
        {SERVICE_RUNNING, 0, 0, running},      {SERVICE_STOP_PENDING, 3, 30000, running},
        {SERVICE_STOP_PENDING, 4, 30000, running}, {SERVICE_STOPPED, 0, 0, running},
        {SERVICE_STOPPED, 0, 0, running},
    };
    for (std::size_t i = 0; i < sReported.size(); ++i) {
        EXPECT_EQ(sReported[i].dwCurrentState, expected[i].mState) << i;
        EXPECT_EQ(sReported[i].dwCheckPoint, expected[i].mCheckPoint) << i;
        EXPECT_EQ(sReported[i].dwWaitHint, expected[i].mWaitHint) << i;
        EXPECT_EQ(sReported[i].dwControlsAccepted, expected[i].mControls) << i;
    }
    EXPECT_FALSE(sStopSignalledTwice);
    // Resetting the event does not take back the request flag.
    EXPECT_TRUE(gServiceStopRequested.load());
}

TEST_F(ServiceEntryTest, TheProcessTuningValuesFollowTheirRules) {
    const std::string N = kParameters4 + "\\NonRefreshable";
    struct Case {
        const char* mName;
        DWORD mValue;
        const char* mLine;  // a line that must be logged, or null
        std::function<void()> mCheck;
    } cases[] = {
        {"ServerQuantum", 512, "  Server quantum size is reset to 1024 (0x00000400).",
         [] { EXPECT_EQ(gServerQuantum.load(), 1024u); }},
        {"ServerQuantum", 1024, "User configuration: server quantum is 1024 (0x00000400).",
         [] { EXPECT_EQ(gServerQuantum.load(), 1024u); }},
        {"ServerQuantum", 70000, "User configuration: server quantum is 70000 (0x00011170).",
         [] { EXPECT_EQ(gServerQuantum.load(), 70000u); }},
        {"Priority", 1, nullptr, [] { EXPECT_EQ(gProcessPriorityClass.load(), static_cast<DWORD>(HIGH_PRIORITY_CLASS)); }},
        {"Priority", 0, "User configuration: forced normal priority class.",
         [] { EXPECT_EQ(gProcessPriorityClass.load(), static_cast<DWORD>(NORMAL_PRIORITY_CLASS)); }},
        {"DisableBoost", 1, "User configuration: disabled priority boosting.", [] { EXPECT_TRUE(gDisableBoost.load()); }},
    };
    PutText(kParameters4 + "\\DebugLogging", "Settings", REG_SZ, "INFO");
    ServiceQVNService& service = NewServiceWithHost();
    service.ReadDebugSettings();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mName) + " " + std::to_string(c.mValue));
        // Globals and key are both cleared, so a value from the case before, such as Priority 1,
        // cannot carry over into the next one.
        ResetServiceEntryForTesting();
        RegDeleteTreeA(HKEY_LOCAL_MACHINE, N.c_str());
        PutDword(N, c.mName, c.mValue);
        EXPECT_TRUE(LoadProcessSettings());
        c.mCheck();
        if (c.mLine != nullptr) {
            EXPECT_TRUE(LogContains(c.mLine));
        }
    }
    // Counted over all cases: only 512 is raised to 1024, while 1024 itself is accepted as a user
    // value.
    EXPECT_EQ(CountLogLines("Server quantum size is reset"), 1);
}

}  // namespace
