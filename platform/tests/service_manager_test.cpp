// The service control manager's own rules: image paths split as the
// supervisor runs them, the programs it runs start with the signals at
// their defaults, systemd's unit and the systemctl calls made for
// each operation (through a recording runner), the database lock across
// handles, and a service whose process died without saying so (or said
// so just before it went).
#include "platform/files.h"
#include "platform/last_error.h"
#include "platform/paths.h"
#include "platform/service_dispatcher.h"
#include "platform/service_manager.h"
#include "platform/socket.h"
#include "platform/win_errors.h"
#include "tests/support/TempRoot.h"
#include "tests/support/Wait.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

namespace {

TEST(ServiceManager, ImagePathsSplitAtBlanksOutsideQuotes) {
    struct Case {
        const char* mImagePath;
        std::vector<std::string> mArguments;
    } cases[] = {
        {"\"/opt/quorvant/quorvant\"", {"/opt/quorvant/quorvant"}},
        {"\"/opt/my server/quorvant\" -ServiceName=\"Files 2\"", {"/opt/my server/quorvant", "-ServiceName=Files 2"}},
        {"/usr/bin/quorvant  -a\t-b", {"/usr/bin/quorvant", "-a", "-b"}},
        {"\"a\\\"b\" \"\"", {"a\"b", ""}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SplitImagePath(c.mImagePath), c.mArguments) << c.mImagePath;
    }
}

TEST(ServiceManager, UnitNamesEscapeWhatSystemdWouldRead) {
    EXPECT_EQ(SystemdUnitName("Quorvant"), "Quorvant.service");
    EXPECT_EQ(SystemdUnitName("Files 2/x"), "Files\\x202\\x2fx.service");
}

// A program the service runs (systemctl) starts as a shell would start it:
// no signal blocked, and SIGPIPE at its default though the service, which
// has sockets, ignores it; a pipeline in it would otherwise run on after
// its reader went.
TEST(ServiceManager, ProgramsRunStartWithTheSignalsAtTheirDefaults) {
    ASSERT_EQ(WSAStartup(MakeWinSockVersion(2, 2)), 0);
    sigset_t blocked, before;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &blocked, &before);
    std::string status;
    const int exitCode = ServiceCommandRunner::Default().Run({"cat", "/proc/self/status"}, &status);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ASSERT_EQ(exitCode, 0);
    const auto mask = [&status](const std::string& field) {
        const std::size_t at = status.find("\n" + field + ":\t");
        return at == std::string::npos ? ~0ULL : std::stoull(status.substr(at + field.size() + 3), nullptr, 16);
    };
    EXPECT_EQ(mask("SigIgn") & (1ULL << (SIGPIPE - 1)), 0u) << status;
    EXPECT_EQ(mask("SigBlk"), 0u) << status;
}

// Records every command and answers "show" with the state it is given.
struct RecordingRunner : ServiceCommandRunner {
    static std::mutex sMutex;
    static std::vector<std::vector<std::string>> sCalls;
    static std::string sActiveState;
    int Run(const std::vector<std::string>& argv, std::string* output) override {
        std::lock_guard<std::mutex> lock(sMutex);
        sCalls.push_back(argv);
        if (argv.size() > 1 && argv[1] == "show" && output != nullptr) {
            *output = sActiveState + "\n";
        }
        return 0;
    }
};
std::mutex RecordingRunner::sMutex;
std::vector<std::vector<std::string>> RecordingRunner::sCalls;
std::string RecordingRunner::sActiveState = "inactive";

class SystemdBackendTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("QVNT_SERVICE_BACKEND", "systemd", 1);
        RecordingRunner::sCalls.clear();
        RecordingRunner::sActiveState = "inactive";
    }
    void TearDown() override {
        unsetenv("QVNT_SERVICE_BACKEND");
    }
    static std::vector<std::string> Call(std::initializer_list<const char*> words) {
        return std::vector<std::string>(words.begin(), words.end());
    }
    TempRoot mRoot;
    RecordingRunner mRunner;
    StInstalled<ServiceCommandRunner> mInstalled{mRunner};
};

TEST_F(SystemdBackendTest, InstallWritesANotifyUnitAndControlsGoThroughSystemctl) {
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr);
    SC_HANDLE service = CreateServiceW(manager, u"Quorvant", u"Quorvant File and Print Server for Macintosh [H]",
                                       SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                                       SERVICE_ERROR_NORMAL, u"\"/opt/q s/quorvant\" -ServiceName=\"Quorvant\"",
                                       nullptr, nullptr, u"TCPIP\0", nullptr, nullptr);
    ASSERT_NE(service, nullptr);
    const std::string unit = ReadFileText(mRoot / "etc/systemd/system/Quorvant.service");
    EXPECT_NE(unit.find("Description=Quorvant File and Print Server for Macintosh [H]\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("Type=notify\n"), std::string::npos);
    EXPECT_NE(unit.find("ExecStart=\"/opt/q s/quorvant\" \"-ServiceName=Quorvant\"\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("ExecReload=/bin/kill -HUP $MAINPID\n"), std::string::npos);
    EXPECT_NE(unit.find("Environment=\"QVNT_ROOT=" + mRoot.Path() + "/\"\n"), std::string::npos) << unit;
    ASSERT_FALSE(RecordingRunner::sCalls.empty());
    EXPECT_EQ(RecordingRunner::sCalls.back(), Call({"systemctl", "daemon-reload"}));

    RecordingRunner::sCalls.clear();
    ASSERT_TRUE(StartServiceA(service, 0, nullptr));
    EXPECT_EQ(RecordingRunner::sCalls.back(), Call({"systemctl", "start", "--no-block", "Quorvant.service"}));

    RecordingRunner::sActiveState = "active";
    SERVICE_STATUS status;
    ASSERT_TRUE(QueryServiceStatus(service, &status));
    EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_FALSE(StartServiceA(service, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);
    // Each control is followed by a status query.
    ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_PARAMCHANGE, &status));
    EXPECT_EQ(RecordingRunner::sCalls.end()[-2], Call({"systemctl", "reload", "--no-block", "Quorvant.service"}));
    ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(RecordingRunner::sCalls.end()[-2], Call({"systemctl", "stop", "--no-block", "Quorvant.service"}));
    EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOP_PENDING));
    RecordingRunner::sActiveState = "deactivating";
    ASSERT_TRUE(QueryServiceStatus(service, &status));
    EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOP_PENDING));

    RecordingRunner::sCalls.clear();
    ASSERT_TRUE(DeleteService(service));
    EXPECT_EQ(RecordingRunner::sCalls.front(), Call({"systemctl", "disable", "Quorvant.service"}));
    EXPECT_EQ(RecordingRunner::sCalls.back(), Call({"systemctl", "daemon-reload"}));
    EXPECT_TRUE(ReadFileText(mRoot / "etc/systemd/system/Quorvant.service").empty());
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
}

TEST(ServiceManagerDatabase, OneHolderOfTheLockAtATime) {
    TempRoot root;
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr);
    SC_LOCK lock = LockServiceDatabase(manager);
    ASSERT_NE(lock, nullptr);
    EXPECT_EQ(LockServiceDatabase(manager), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DATABASE_LOCKED);
    ServiceLockStatusA status;
    ASSERT_TRUE(QueryServiceLockStatusA(manager, &status));
    EXPECT_TRUE(status.mIsLocked);
    EXPECT_EQ(status.mLockOwner, "pid " + std::to_string(getpid()));
    ASSERT_TRUE(UnlockServiceDatabase(lock));
    ASSERT_TRUE(QueryServiceLockStatusA(manager, &status));
    EXPECT_FALSE(status.mIsLocked);
    // Handles are checked: a lock is no manager, a closed handle is gone.
    EXPECT_FALSE(CloseServiceHandle(reinterpret_cast<SC_HANDLE>(lock)));
    EXPECT_TRUE(CloseServiceHandle(manager));
    EXPECT_FALSE(CloseServiceHandle(manager));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(OpenSCManagerA("OTHERHOST", nullptr, SC_MANAGER_ALL_ACCESS), nullptr);
}

TEST(ServiceManagerDatabase, AServiceWhoseProcessDiedReadsAsStoppedWithAnError) {
    TempRoot root;
    unsetenv("QVNT_SERVICE_BACKEND");
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE service = CreateServiceW(manager, u"Quorvant", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                       SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, u"\"/bin/false\"", nullptr, nullptr,
                                       nullptr, nullptr, nullptr);
    ASSERT_NE(service, nullptr);
    // A running report from a process that is gone.
    ServiceStatusRecord record;
    record.mStatus.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    record.mStatus.dwCurrentState = SERVICE_RUNNING;
    record.mPid = 0x7FFFFFF0;
    ASSERT_TRUE(WriteServiceStatusFile("Quorvant", record));
    SERVICE_STATUS status;
    ASSERT_TRUE(QueryServiceStatus(service, &status));
    EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_EQ(status.dwWin32ExitCode, ERROR_PROCESS_ABORTED);
    // A program that ends before it connects is reported as such.
    EXPECT_FALSE(StartServiceA(service, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_PROCESS_ABORTED);
    EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_PAUSE, &status));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_SERVICE_CONTROL);
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
}

// Whether a descriptor of this process other than `except` has `path`
// open.
bool OpenHere(const std::string& path, int except = -1) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (entry.path().filename() != std::to_string(except) &&
            std::filesystem::read_symlink(entry.path(), error) == path) {
            return true;
        }
    }
    return false;
}

// A service says it stopped and ends at once: a reader that read its
// earlier state and then found the process gone must not take that for an
// abort. The status file here is a FIFO, so the test decides what each
// read of it finds: first "stopping" from a process that is gone, then
// the "stopped" it wrote before it went.
TEST(ServiceManagerDatabase, AServiceThatSaidItStoppedJustBeforeItEndedReadsAsStoppedCleanly) {
    TempRoot root;
    const std::string path = ServiceStatusFilePath("Quorvant");
    ASSERT_EQ(CreateFolderTree(QvntRunDir(), 0755), static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
    const auto writeStatus = [](int fd, DWORD state) {
        const std::string text = "type=16\nstate=" + std::to_string(state) +
                                 "\ncontrols=0\nexitcode=0\nspecificexitcode=0\ncheckpoint=0\nwaithint=0\n"
                                 "pid=2147483632\nstarttime=0\n";
        EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(fd);
    };
    bool readAgain = false;
    std::thread writer([&] {
        const int first = open(path.c_str(), O_WRONLY | O_CLOEXEC);  // waits for the reader
        // The reader's descriptor shows once its open has returned: only
        // then can its closing be seen.
        WaitUntil([&] { return OpenHere(path, first); }, WaitSources{}, std::chrono::seconds(10));
        writeStatus(first, SERVICE_STOP_PENDING);
        // Once the first read has closed the FIFO, only a reader that looks
        // again opens it (and waits in open for this writer).
        int again = -1;
        const auto openAgain = [&] {
            return !OpenHere(path) && (again = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0;
        };
        WaitUntil(openAgain, WaitSources{}, std::chrono::seconds(10));
        if (again >= 0) {
            readAgain = true;
            writeStatus(again, SERVICE_STOPPED);
        } else {
            close(open(path.c_str(), O_RDWR | O_CLOEXEC));  // frees a reader that came too late, with nothing
        }
    });
    SERVICE_STATUS status;
    DWORD pid = 0;
    EXPECT_TRUE(ReadServiceStatus("Quorvant", &status, &pid));
    writer.join();
    EXPECT_TRUE(readAgain);
    EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_EQ(status.dwWin32ExitCode, 0u);
}

}  // namespace
