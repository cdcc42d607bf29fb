// Running the real quorvant executable in a temporary root: installing it,
// starting it with a notification socket as systemd would, reading its
// status file, its debug log and its events.
#pragma once

#include "tests/support/RunProgram.h"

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

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

inline const std::string kServiceBinary = QVNT_SERVICE_BINARY;

// A datagram socket in the root that the service is told to notify.
class NotifySocket {
public:
    explicit NotifySocket(const std::string& path) : mPath(path) {
        mFd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        if (bind(mFd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            setenv("NOTIFY_SOCKET", path.c_str(), 1);
        }
    }
    ~NotifySocket() {
        unsetenv("NOTIFY_SOCKET");
        close(mFd);
        unlink(mPath.c_str());
    }
    // The next message, or "" when none came within `timeoutMs`.
    std::string Receive(int timeoutMs) {
        pollfd fd = {mFd, POLLIN, 0};
        if (poll(&fd, 1, timeoutMs) <= 0) {
            return {};
        }
        char buffer[4096];
        const ssize_t n = recv(mFd, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
    }
    // Messages up to and including the first that contains `what`.
    std::vector<std::string> ReceiveUntil(const std::string& what, int timeoutMs = 60000) {
        std::vector<std::string> messages;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string message = Receive(500);
            if (message.empty()) {
                continue;
            }
            messages.push_back(message);
            if (message.find(what) != std::string::npos) {
                break;
            }
        }
        return messages;
    }

private:
    std::string mPath;
    int mFd = -1;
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

    std::string ServiceLogText() const {
        return ReadFileText(*mRoot / "var/log/quorvant/Logs/Quorvant/Quorvant LOG.TXT");
    }

    // Waits (bounded) until the service log holds `piece`.
    bool WaitForLog(const std::string& piece, int timeoutMs = 20000) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < deadline) {
            if (ServiceLogText().find(piece) != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    static std::vector<std::string> EventTexts() {
        std::vector<std::string> texts;
        DWORD error = 0;
        std::unique_ptr<EventStore> store = EventStore::Open(EventStore::DefaultPath(), &error);
        std::vector<EventRecord> records;
        if (store && store->ReadForward(1, 10000, &records) == ERROR_SUCCESS) {
            for (const EventRecord& record : records) {
                texts.push_back(Utf16ToUtf8(record.mText));
            }
        }
        return texts;
    }

    static ServiceStatusRecord Status(const std::string& service = "Quorvant") {
        ServiceStatusRecord record;
        ReadServiceStatusFile(service, &record);
        return record;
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
