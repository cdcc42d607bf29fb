// Installing and removing the real executable in a temporary root, and
// starting and stopping it through the built-in supervisor as the
// administration tools do.
#include "ServiceProcessFixture.h"

#include "platform/last_error.h"
#include "platform/paths.h"
#include "platform/service_manager.h"
#include "platform/system_info.h"

namespace {

// Drives the installed executable from outside: its command line installs and removes the service,
// and the service control calls start, stop and query it. Results are checked in the service
// record, the registry store, the status file, the event texts and the printed output. The service
// runs as a separate process, so a test waits for a state after each start or stop before it
// relies on it. An installation has to come first, since the service cannot be opened without its
// record.
const std::string kEventSourceKey = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Quorvant";

// Holds the computer name, so the expected text is built at run time and differs from host to
// host.
std::string DisplayName() {
    return "Quorvant File and Print Server for Macintosh [" + GetLocalComputerName() + "]";
}

// Waits until the supervisor reports `state`: woken by the status file and
// by the end of the service's process (which the supervisor started).
bool WaitForSupervisorState(SC_HANDLE service, DWORD state, SERVICE_STATUS* status) {
    // The process is added as a wake-up source only if the status file names one that is running
    // now; otherwise the run folder alone wakes the wait. A process started after this point is
    // noticed through its status file.
    ServiceStatusRecord file;
    WaitSources sources{{QvntRunDir()}, {}};
    if (ReadServiceStatusFile("Quorvant", &file) && file.mProcessRunning) {
        sources.mProcesses.push_back(static_cast<int>(file.mPid));
    }
    // A failed query counts as not there yet. On success `status` holds the query that matched, so
    // callers can read the exit code from it without asking again.
    return WaitUntil([&] { return QueryServiceStatus(service, status) && status->dwCurrentState == state; }, sources);
}

class ServiceInstallTest : public ServiceProcessFixture {
protected:
    // What the service said, for a failure's message.
    std::string EventsAndLog() const {
        // Gathers the events and the log into one text, since a wrong exit code alone does not
        // tell which step failed.
        std::string text = "events:\n";
        for (const std::string& event : EventTexts()) {
            text += "  " + event + "\n";
        }
        return text + "log:\n" + ServiceLogText();
    }
    void SetUp() override {
        ServiceProcessFixture::SetUp();
        // Set for this process, whose own service control calls are to go to the supervisor;
        // TearDown unsets it so that later tests do not inherit it.
        setenv("QVNT_SERVICE_BACKEND", "supervisor", 1);
    }
    void TearDown() override {
        unsetenv("QVNT_SERVICE_BACKEND");
        // A service the test left running is stopped by its pid.
        const ServiceStatusRecord status = Status();
        // A pid of 0 means there is no process to stop. It must not reach kill(), where 0
        // addresses the caller's whole process group.
        if (status.mPid != 0) {
            kill(static_cast<pid_t>(status.mPid), SIGKILL);
        }
        ServiceProcessFixture::TearDown();
    }
};

// The four runs build on each other: install, install again, remove, remove again. The second of
// each pair must fail with exit status 1.
TEST_F(ServiceInstallTest, InstallWritesTheRecordAndTheEventSourceAndRemoveTakesThemAway) {
    std::string output;
    ASSERT_EQ(Run({"-install"}, &output), 0);
    EXPECT_TRUE(output.find("The service '" + DisplayName() + "' was successfully installed.\n") != std::string::npos)
        << output;

    ServiceRecord record;
    ASSERT_EQ(ReadServiceRecord("Quorvant", &record), ERROR_SUCCESS);
    // The path is stored in quotes here, while the event source below holds it bare with a
    // trailing bar.
    EXPECT_EQ(Utf16ToUtf8(record.mImagePath), "\"" + kServiceBinary + "\"");
    EXPECT_EQ(Utf16ToUtf8(record.mDisplayName), DisplayName());
    EXPECT_EQ(Utf16ToUtf8(record.mDescription), "Enables File and/or Print Services for Macintosh users.");
    EXPECT_EQ(record.mStartType, SERVICE_DEMAND_START);
    EXPECT_EQ(record.mServiceType, SERVICE_WIN32_OWN_PROCESS);
    EXPECT_EQ(Utf16ToUtf8(record.mObjectName), "LocalSystem");
    std::string text;
    DWORD value = 0;
    ASSERT_TRUE(StoreText(kEventSourceKey, "EventMessageFile", &text));
    EXPECT_EQ(text, kServiceBinary + "|");
    ASSERT_TRUE(StoreDword(kEventSourceKey, "TypesSupported", &value));
    EXPECT_EQ(value, 7u);
    ASSERT_TRUE(StoreDword(kEventSourceKey, "CategoryCount", &value));
    EXPECT_EQ(value, 2u);

    // A second install finds the service there.
    EXPECT_EQ(Run({"-install"}, &output), 1);
    EXPECT_TRUE(output.find("CreateService failed - 1073\n") != std::string::npos) << output;

    ASSERT_EQ(Run({"-remove"}, &output), 0) << output;
    EXPECT_TRUE(output.find(DisplayName() + " removed.\n") != std::string::npos) << output;
    // Both the service record and the event source key must be gone, although the parameters under
    // the service key stay.
    EXPECT_EQ(ReadServiceRecord("Quorvant", &record), ERROR_SERVICE_DOES_NOT_EXIST);
    EXPECT_FALSE(StoreKeyExists(kEventSourceKey));
    // The settings stay for a later installation.
    EXPECT_TRUE(StoreKeyExists(kServiceKey + "\\Parameters4\\Type_Creators"));

    EXPECT_EQ(Run({"-remove"}, &output), 1);
    EXPECT_TRUE(output.find("OpenService() failed, the service 'Quorvant' does not exist\n") != std::string::npos)
        << output;
}

TEST_F(ServiceInstallTest, TheSupervisorStartsAndStopsTheServiceAndRemoveStopsItFirst) {
    std::string output;
    ASSERT_EQ(Run({"-install"}, &output), 0);
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr);
    SC_HANDLE service = OpenServiceA(manager, "Quorvant", SERVICE_ALL_ACCESS);
    ASSERT_NE(service, nullptr);

    SERVICE_STATUS status;
    ASSERT_TRUE(QueryServiceStatus(service, &status));
    EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    ASSERT_TRUE(StartServiceA(service, 0, nullptr)) << GetLastError();
    // Sent at once, without waiting for the running state, so a service that is still starting
    // must already refuse a second start.
    EXPECT_FALSE(StartServiceA(service, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);
    ASSERT_TRUE(WaitForSupervisorState(service, SERVICE_RUNNING, &status));
    EXPECT_EQ(status.dwControlsAccepted, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PARAMCHANGE |
                                             SERVICE_ACCEPT_NETBINDCHANGE);
    // The host's list of product services sees it running too.
    EXPECT_EQ(QueryServiceStateFromBackend("Quorvant"), static_cast<DWORD>(SERVICE_RUNNING));

    ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    // The service may have finished stopping before the control call returns, so either state is
    // right.
    EXPECT_TRUE(status.dwCurrentState == SERVICE_STOP_PENDING || status.dwCurrentState == SERVICE_STOPPED);
    ASSERT_TRUE(WaitForSupervisorState(service, SERVICE_STOPPED, &status));
    EXPECT_EQ(status.dwWin32ExitCode, 0u) << EventsAndLog();
    // A stop sent to a stopped service fails with its own error and is not taken as a success.
    EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);

    // Removing a running service stops it first.
    ASSERT_TRUE(StartServiceA(service, 0, nullptr));
    ASSERT_TRUE(WaitForSupervisorState(service, SERVICE_RUNNING, &status));
    // Noted while the service runs, to check after the removal that this very process has ended.
    const DWORD pid = Status().mPid;
    // Under the Windows service rules a deleted service lingers until its last handle is closed,
    // so the test gives up its handles before the removal.
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    ASSERT_EQ(Run({"-remove"}, &output), 0) << output;
    EXPECT_EQ(output.find("Stopping " + DisplayName() + "."), 2u) << output;
    // The leading line break and the joined text require the stopped line to be followed directly
    // by the removed line.
    EXPECT_TRUE(output.find("\n" + DisplayName() + " stopped.\n" + DisplayName() + " removed.\n") !=
                std::string::npos)
        << output;
    EXPECT_FALSE(IsServiceProcessRunning(pid, 0));
    const std::vector<std::string> events = EventTexts();
    ASSERT_FALSE(events.empty());
    // The service writes this event itself, so finding it last shows an orderly stop and not a
    // kill.
    EXPECT_EQ(events.back(), "Quorvant Service stopped.");
}

// A service killed outright cannot say that it stopped: its status file
// still says running. Every reader checks the process it names: the
// service reads as stopped (aborted), and it starts again.
TEST_F(ServiceInstallTest, AKilledServiceReadsAsStoppedAndStartsAgain) {
    std::string output;
    ASSERT_EQ(Run({"-install"}, &output), 0);
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE service = OpenServiceA(manager, "Quorvant", SERVICE_ALL_ACCESS);
    ASSERT_NE(service, nullptr);
    SERVICE_STATUS status;
    ASSERT_TRUE(StartServiceA(service, 0, nullptr)) << GetLastError();
    ASSERT_TRUE(WaitForSupervisorState(service, SERVICE_RUNNING, &status));
    const DWORD pid = Status().mPid;
    // Fatal, because the kill below with a pid of 0 would hit the test's own process group.
    ASSERT_NE(pid, 0u);

    ASSERT_EQ(kill(static_cast<pid_t>(pid), SIGKILL), 0);
    // kill() returns before the process is gone, and a reader asking too early could still find it
    // alive.
    ASSERT_TRUE(WaitForProcessEnd(static_cast<int>(pid)));
    ServiceStatusRecord file;
    // The raw file keeps the old state and only marks the process as not running; Status() below
    // turns that into stopped, aborted and pid 0.
    ASSERT_TRUE(ReadServiceStatusFile("Quorvant", &file));
    EXPECT_EQ(file.mStatus.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));  // as it last said
    EXPECT_FALSE(file.mProcessRunning);
    const ServiceStatusRecord believed = Status();
    EXPECT_EQ(believed.mStatus.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_EQ(believed.mStatus.dwWin32ExitCode, ERROR_PROCESS_ABORTED);
    EXPECT_EQ(believed.mPid, 0u);
    // The control interface and the backend query must come to the same answer as Status(), though
    // the file still says running.
    ASSERT_TRUE(QueryServiceStatus(service, &status));
    EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_EQ(status.dwWin32ExitCode, ERROR_PROCESS_ABORTED);
    EXPECT_EQ(QueryServiceStateFromBackend("Quorvant"), static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);

    ASSERT_TRUE(StartServiceA(service, 0, nullptr)) << GetLastError();
    ASSERT_TRUE(WaitForSupervisorState(service, SERVICE_RUNNING, &status));
    ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    ASSERT_TRUE(WaitForSupervisorState(service, SERVICE_STOPPED, &status));
    // The aborted code belongs to the killed run and must not survive a later clean stop.
    EXPECT_EQ(status.dwWin32ExitCode, 0u);
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
}

}  // namespace
