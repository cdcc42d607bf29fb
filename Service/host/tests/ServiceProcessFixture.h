// Running the real quorvant executable in a temporary root: installing it,
// starting it with a notification socket as systemd would, reading its
// status file, its debug log and its events.
#pragma once

#include "tests/support/EventReads.h"
#include "tests/support/FreePort.h"
#include "tests/support/LogText.h"
#include "tests/support/RunProgram.h"
#include "tests/support/Wait.h"

#include "platform/win_errors.h"  // before the registry fixture, which uses it

#include "Common/tests/RegistryFixture.h"
#include "platform/event_store.h"
#include "platform/service_dispatcher.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

inline const std::string kServiceBinary = QVNT_SERVICE_BINARY;

// A datagram socket in the root that the service is told to notify. As
// systemd does, it reads every notification as it comes (on a thread of
// its own), so that the sender never waits for room; the test takes them
// in their order.
class NotifySocket {
public:
    explicit NotifySocket(const std::string& path) : mPath(path) {
        mFd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        if (bind(mFd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && pipe2(mStop, O_CLOEXEC) == 0) {
            setenv("NOTIFY_SOCKET", path.c_str(), 1);
            mReader = std::thread([this] { Read(); });
        }
    }
    ~NotifySocket() {
        unsetenv("NOTIFY_SOCKET");
        if (mReader.joinable()) {
            close(mStop[1]);
            mReader.join();
            close(mStop[0]);
        }
        close(mFd);
        unlink(mPath.c_str());
    }
    // Messages up to and including the first that contains `what` (all
    // that came, when it did not come before the deadline).
    std::vector<std::string> ReceiveUntil(const std::string& what) {
        std::vector<std::string> messages;
        std::unique_lock<std::mutex> lock(mMutex);
        const auto deadline = std::chrono::steady_clock::now() + kTestDeadline;
        while (true) {
            if (mMessages.empty() &&
                !mArrived.wait_until(lock, deadline, [this] { return !mMessages.empty(); })) {
                return messages;
            }
            messages.push_back(mMessages.front());
            mMessages.pop_front();
            if (messages.back().find(what) != std::string::npos) {
                return messages;
            }
        }
    }

private:
    void Read() {
        while (true) {
            pollfd fds[2] = {{mFd, POLLIN, 0}, {mStop[0], POLLIN, 0}};
            if (poll(fds, 2, -1) < 0 && errno != EINTR) {
                return;
            }
            if (fds[1].revents != 0) {
                return;
            }
            char buffer[4096];
            const ssize_t n = recv(mFd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) {
                std::lock_guard<std::mutex> lock(mMutex);
                mMessages.emplace_back(buffer, static_cast<std::size_t>(n));
                mArrived.notify_all();
            }
        }
    }

    std::string mPath;
    int mFd = -1;
    int mStop[2] = {-1, -1};  // closing the write end ends the reader
    std::thread mReader;
    std::mutex mMutex;
    std::condition_variable mArrived;
    std::deque<std::string> mMessages;  // guarded by mMutex
};

class ServiceProcessFixture : public ::testing::Test {
protected:
    void SetUp() override {
        unsetenv("NOTIFY_SOCKET");
        mRoot = std::make_unique<TempRoot>();
    }
    void TearDown() override {
        if (mProgram.mPid > 0) {
            kill(mProgram.mPid, SIGKILL);
            std::string ignored;
            FinishProgram(mProgram, &ignored);
        }
        mRoot.reset();
    }

    int Run(const std::vector<std::string>& arguments, std::string* output) {
        std::vector<std::string> argv = {kServiceBinary};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        output->clear();
        return RunProgram(argv, output);
    }

    // Installs "Quorvant" with its Main category at DEBUG, so that the log
    // shows every step of the server body.
    void InstallWithStepLog() {
        std::string output;
        ASSERT_EQ(Run({"-install"}, &output), 0) << output;
        PutText(kServiceKey + "\\Parameters4\\DebugLogging", "Main", REG_SZ, "DEBUG");
        // Services of tests running side by side would meet on 548, and
        // the one that moves on says so in an event.
        PutDword(kServiceKey + "\\Parameters4\\Refreshable", "AFPTCPPort", FreeTCPPort());
        // Likewise the HTTP discovery port (8081); and no master server,
        // whose name would not resolve here and add a warning event.
        const std::string http = kServiceKey + "\\Parameters4\\Refreshable\\HTTPDiscovery";
        PutDword(http, "HTTPDiscoveryServerPort", FreeTCPPort());
        PutText(http, "HTTPDiscoveryMasterHostName", REG_SZ, "");
        // And the LPR port (515 as root), whose holder would make the other
        // write its "another program" event.
        PutDword(kServiceKey + "\\Parameters4\\PrintRefreshable", "IPPrintLPRPort", FreeTCPPort());
    }

    void Start() { mProgram = StartProgram({kServiceBinary}); }

    int WaitForExit(std::string* output = nullptr) {
        std::string text;
        const int status = FinishProgram(mProgram, &text);
        if (output != nullptr) {
            *output = text;
        }
        return status;
    }

    std::string ServiceLogPath() const { return *mRoot / "var/log/quorvant/Logs/Quorvant/Quorvant LOG.TXT"; }
    std::string StartupLogPath() const { return *mRoot / "var/log/quorvant/Quorvant LOG_Startup.TXT"; }
    std::string ServiceLogText() const { return ReadFileText(ServiceLogPath()); }

    // Waits until the service log holds `piece`.
    bool WaitForLog(const std::string& piece) const { return WaitForText(ServiceLogPath(), piece); }

    static std::vector<std::string> EventTexts() { return ReadEventTexts(); }

    // The service's state as its status file and its process tell it
    // together (stopped when it never ran); the pid is the running
    // process's, else 0.
    static ServiceStatusRecord Status(const std::string& service = "Quorvant") {
        ServiceStatusRecord record;
        record.mStatus.dwCurrentState = SERVICE_STOPPED;
        ReadServiceStatus(service, &record.mStatus, &record.mPid);
        return record;
    }

    // Waits until the service reports `state` (woken by its status file
    // and by the end of the program the test started).
    bool WaitForState(DWORD state, const std::string& service = "Quorvant") const {
        WaitSources sources{{*mRoot / "run/quorvant"}, {}};
        if (mProgram.mPid > 0) {
            sources.mProcesses.push_back(mProgram.mPid);
        }
        return WaitUntil([&] { return Status(service).mStatus.dwCurrentState == state; }, sources);
    }

    std::unique_ptr<TempRoot> mRoot;
    RunningProgram mProgram;
};

// Where each of `pieces` first appears in `text`, searching from the
// previous one on: npos for a piece that does not follow in that order.
inline std::vector<std::size_t> FindInOrder(const std::string& text, const std::vector<std::string>& pieces) {
    std::vector<std::size_t> positions;
    std::size_t from = 0;
    for (const std::string& piece : pieces) {
        const std::size_t at = from == std::string::npos ? std::string::npos : text.find(piece, from);
        positions.push_back(at);
        from = at == std::string::npos ? std::string::npos : at + piece.size();
    }
    return positions;
}
