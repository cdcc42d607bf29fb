// The service executable's life: started as systemd starts it (with a
// notification socket), it reports every start-up step and then ready,
// runs its steps in their order, takes a parameter change without
// rereading its settings, stops in order on SIGTERM, also one sent at any
// moment of its start; a step that fails ends it with an error.
#include "ServiceProcessFixture.h"

#include "Service/foundation/Performance/performance.h"
#include "platform/shared_memory.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <random>

namespace {

bool Contains(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

// The start-up steps as the service log shows them, in their order.
const std::vector<std::string> kStartSteps = {
    "creating stop entering...",
    "creating stop event...",
    "Quorvant configuration:",
    "enabling security privileges...",
    "checking OS version...",
    "starting up WINSOCK 2",
    "setting up performance manager...",
    "setting up thread pool...",
    "setting up timing wheel...",
    "setting up domain name cache...",
    "building guest token...",
    "init MACFILE...",
    "initialize server signature...",
    "init native API...",
    "init LSA...",
    "init AFP security...",
    "load settings...",
    "set process priority...",
    "get server domain SID...",
    "Initializing Bonjour Services...",
    "initialize AFP services...",
    "init volumes...",
    "init forks...",
    "init sessions...",
    "initialize printing services...",
    "init administration...",
};

const std::vector<std::string> kStopSteps = {
    "shutting down admin",
    "shutting down AFP services...",
    "shutting down sessions",
    "cleaning up forks",
    "cleaning up volumes",
    "cleaning up security",
    "shutting down printing sessions",
    "Stopped Embedded HTTP Server",
    "stopping timing wheel...",
    "stopping thread pool...",
    "stopping domain name cache...",
    "checking free memory at shutdown...",
    "service is shutdown",
};

class ServiceLifecycleTest : public ServiceProcessFixture {};

TEST_F(ServiceLifecycleTest, NotifiesEachStepRunsInOrderAndStopsOnSigterm) {
    InstallWithStepLog();
    NotifySocket notify(*mRoot / "notify.sock");
    Start();
    ASSERT_GT(mProgram.mPid, 0);

    const std::vector<std::string> start = notify.ReceiveUntil("READY=1");
    ASSERT_FALSE(start.empty());
    ASSERT_TRUE(Contains(start.back(), "READY=1")) << start.back();
    // Every report before ready is a start-pending one: a status text and
    // the extension of the start time-out by the 30 s wait hint (3 s for
    // the very first one).
    std::string statuses;
    for (std::size_t i = 0; i + 1 < start.size(); ++i) {
        EXPECT_TRUE(Contains(start[i], "STATUS=")) << start[i];
        EXPECT_TRUE(Contains(start[i], i == 0 ? "EXTEND_TIMEOUT_USEC=3000000" : "EXTEND_TIMEOUT_USEC=30000000"))
            << start[i];
        statuses += start[i] + "\n";
    }
    EXPECT_GE(start.size(), 15u);
    const std::vector<std::size_t> order = FindInOrder(
        statuses, {"STATUS=checking OS version...", "STATUS=starting up WINSOCK 2", "STATUS=building guest token...",
                   "STATUS=init native API...", "STATUS=initialize AFP services...", "STATUS=init administration..."});
    for (std::size_t i = 0; i < order.size(); ++i) {
        EXPECT_NE(order[i], std::string::npos) << "status " << i << " missing or out of order:\n" << statuses;
    }
    EXPECT_EQ(Status().mStatus.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_EQ(Status().mPid, static_cast<DWORD>(mProgram.mPid));

    // A parameter change reloads the write-throttle settings only: no
    // second settings read.
    ASSERT_EQ(kill(mProgram.mPid, SIGHUP), 0);
    ASSERT_TRUE(WaitForLog("param change event - reload settings"));
    std::string log = ServiceLogText();
    EXPECT_EQ(log.find("Quorvant configuration:"), log.rfind("Quorvant configuration:"));
    EXPECT_FALSE(Contains(log, "REGISTRY REFRESHED"));

    ASSERT_EQ(kill(mProgram.mPid, SIGTERM), 0);
    const std::vector<std::string> stop = notify.ReceiveUntil("STATUS=Stopped");
    ASSERT_FALSE(stop.empty());
    std::string stopping;
    for (const std::string& message : stop) {
        stopping += message + "\n";
    }
    EXPECT_NE(FindInOrder(stopping, {"STOPPING=1\nSTATUS=stop requested", "STATUS=shutting down admin",
                                     "STATUS=shutting down printing sessions", "STATUS=Stopped"})
                  .back(),
              std::string::npos)
        << stopping;
    EXPECT_EQ(stop.back(), "STATUS=Stopped");
    EXPECT_EQ(WaitForExit(), 0);
    EXPECT_EQ(Status().mStatus.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_EQ(Status().mStatus.dwWin32ExitCode, 0u);

    log = ServiceLogText();
    const std::vector<std::size_t> started = FindInOrder(log, kStartSteps);
    for (std::size_t i = 0; i < started.size(); ++i) {
        EXPECT_NE(started[i], std::string::npos) << "start step missing or out of order: " << kStartSteps[i];
    }
    const std::size_t stopFrom = log.find("shutting down admin");
    ASSERT_NE(stopFrom, std::string::npos);
    EXPECT_GT(stopFrom, started.back());
    const std::vector<std::size_t> stopped = FindInOrder(log.substr(stopFrom), kStopSteps);
    for (std::size_t i = 0; i < stopped.size(); ++i) {
        EXPECT_NE(stopped[i], std::string::npos) << "stop step missing or out of order: " << kStopSteps[i];
    }
    // What this server does not do yet is said, not hidden.
    EXPECT_FALSE(Contains(log, "The print server: not present"));
    EXPECT_FALSE(Contains(log, "The print queues: not present"));
    EXPECT_FALSE(Contains(log, "The LPR and PAP listeners: not present"));
    EXPECT_FALSE(Contains(log, "Volumes: not present"));
    // The security layer's steps run: the guest token comes from the guest
    // logon library beside the executable.
    EXPECT_FALSE(Contains(log, "The guest logon library: not present"));
    EXPECT_FALSE(Contains(log, "Guest access will not be available"));

    const std::vector<std::string> events = EventTexts();
    // Started before stopped, stopped last (the services' own events, such
    // as Bonjour withdrawals, come between).
    ASSERT_GE(events.size(), 2u);
    EXPECT_NE(std::find(events.begin(), events.end() - 1, "Quorvant Service started."), events.end() - 1);
    EXPECT_EQ(events.back(), "Quorvant Service stopped.");
}

TEST_F(ServiceLifecycleTest, AStopDuringStartUpStopsTheServiceOnceItCanStop) {
    InstallWithStepLog();
    NotifySocket notify(*mRoot / "notify.sock");
    Start();
    // The first report says the dispatcher runs the service.
    ASSERT_FALSE(notify.ReceiveUntil("STATUS=").empty());
    ASSERT_EQ(kill(mProgram.mPid, SIGTERM), 0);
    EXPECT_EQ(WaitForExit(), 0);
    EXPECT_EQ(Status().mStatus.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    const std::vector<std::string> events = EventTexts();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), "Quorvant Service stopped.");
}

TEST_F(ServiceLifecycleTest, AFailingStartUpStepEndsWithAnError) {
    InstallWithStepLog();
    // Another account's (or a wrong-sized) counter section is refused, and
    // without its counters the service must not start.
    const std::string object = SharedMemoryObjectPath(GetPerformanceSharedData().GetSectionObjectName());
    const int fd = open(object.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0666);
    ASSERT_GE(fd, 0) << object;
    fchmod(fd, 0666);
    ASSERT_EQ(write(fd, "x", 1), 1);
    close(fd);

    NotifySocket notify(*mRoot / "notify.sock");
    Start();
    const std::vector<std::string> messages = notify.ReceiveUntil("STATUS=Stopped");
    const int status = WaitForExit();
    unlink(object.c_str());
    // The lock object the refused start made stays for other services of
    // a host; this root's is removed with the root.
    unlink(SharedMemoryObjectPath(SharedMemoryObjectName("KPV_Optex_MMF_Quorvant")).c_str());
    EXPECT_NE(status, 0);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), "STATUS=Stopped (error 21)");
    EXPECT_EQ(Status().mStatus.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_EQ(Status().mStatus.dwWin32ExitCode, 21u);
    const std::vector<std::string> events = EventTexts();
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(Contains(events.back(), "Quorvant could not initialize its performance manager")) << events.back();
    EXPECT_FALSE(Contains(ServiceLogText(), "setting up thread pool..."));
}

TEST_F(ServiceLifecycleTest, AServiceThatIsNotInstalledDoesNotRun) {
    // Without its record the service has no addresses to listen on.
    std::string output;
    EXPECT_EQ(Run({}, &output), 1);
    const std::vector<std::string> events = EventTexts();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(),
              "The Quorvant service 'Quorvant' could not start because the service was supplied an invalid IP "
              "address.  See the 'Quorvant LOG_Startup.TXT' file for more details.\n");
    EXPECT_EQ(Status().mPid, 0u);  // never reached the dispatcher
}

// A stop sent at any moment of the start ends the run in order: the
// start-up finishes, the stop sequence runs, the status says stopped and
// the last event is the stopped one. A start counts from the start-up
// log's opening (the process has taken its signals by then; before, the
// loader and the runtime are still setting the process up) to the running
// report. The moments spread over a start as long as one measured first,
// one in each slice, at a random place in it. (A suite of its own: a
// handful of starts under ThreadSanitizer take minutes on a loaded machine, and
// the lifecycle tests above exercise the dispatcher's threads there.)
class StopDuringStartTest : public ServiceProcessFixture {};

TEST_F(StopDuringStartTest, AStopAtAnyMomentOfTheStartEndsInOrder) {
    InstallWithStepLog();
    const std::string startupLog = StartupLogPath();
    auto logOpenings = [&] {
        const std::string text = ReadFileText(startupLog);
        std::size_t count = 0;
        for (std::size_t at = text.find("LOG STARTED"); at != std::string::npos; at = text.find("LOG STARTED", at + 1)) {
            ++count;
        }
        return count;
    };
    // Starts the service; returns once its start-up log is open.
    auto startAndWaitForTheLog = [&] {
        const std::size_t openings = logOpenings();
        Start();
        return mProgram.mPid > 0 && WaitForFile(startupLog, [&] { return logOpenings() > openings; });
    };
    ASSERT_TRUE(startAndWaitForTheLog());
    const auto opened = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitForState(SERVICE_RUNNING));
    const auto startTime = std::chrono::steady_clock::now() - opened;
    StopProgram(mProgram);
    ASSERT_EQ(WaitForExit(), 0);

    constexpr int kRuns = 8;
    std::mt19937 random(std::random_device{}());
    std::uniform_real_distribution<double> within(0.0, 1.0);
    for (int run = 0; run < kRuns; ++run) {
        const auto moment = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            startTime * ((run + within(random)) / kRuns));
        ASSERT_TRUE(startAndWaitForTheLog());
        const auto logOpened = std::chrono::steady_clock::now();
        const DWORD pid = static_cast<DWORD>(mProgram.mPid);
        // The moment of the stop: not a wait for anything.
        std::this_thread::sleep_until(logOpened + moment);
        StopProgram(mProgram);
        const std::string when = std::to_string(std::chrono::duration<double>(moment).count()) + " s into the start";
        EXPECT_EQ(WaitForExit(), 0) << when;
        ServiceStatusRecord file;
        ASSERT_TRUE(ReadServiceStatusFile("Quorvant", &file)) << when;
        EXPECT_EQ(file.mPid, pid) << when;
        EXPECT_EQ(file.mStatus.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED)) << when;
        EXPECT_EQ(file.mStatus.dwWin32ExitCode, 0u) << when;
        const std::vector<std::string> events = EventTexts();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back(), "Quorvant Service stopped.") << when;
    }
    const std::vector<std::string> events = EventTexts();
    EXPECT_EQ(std::count(events.begin(), events.end(), "Quorvant Service started."), kRuns + 1);
    EXPECT_EQ(std::count(events.begin(), events.end(), "Quorvant Service stopped."), kRuns + 1);
}

}  // namespace
