// A scratch cupsd on a loopback port with a raw queue whose device is a
// socket the test listens on (the sink), for the outputs that print to
// CUPS. Skipped with a message when cupsd is not installed.
#pragma once

#include "platform/files.h"
#include "tests/support/FreePort.h"
#include "tests/support/RunProgram.h"
#include "tests/support/ScratchCupsd.h"
#include "tests/support/TempRoot.h"
#include "tests/support/Wait.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

inline const std::string kCupsd = "/usr/sbin/cupsd";

// Accepts connections on a loopback port and keeps what each one sent.
// While stalled it accepts but reads nothing.
class SinkListener {
public:
    SinkListener() {
        mFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(mFd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(mFd, 8);
        socklen_t n = sizeof a;
        getsockname(mFd, reinterpret_cast<sockaddr*>(&a), &n);
        mPort = ntohs(a.sin_port);
        mThread = std::thread([this] { Serve(); });
    }
    ~SinkListener() {
        mStop = true;
        shutdown(mFd, SHUT_RDWR);
        close(mFd);
        mThread.join();
    }
    int Port() const { return mPort; }
    std::vector<std::string> Documents() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mDocuments;
    }

private:
    void Serve() {
        while (!mStop) {
            const int c = accept(mFd, nullptr, nullptr);
            if (c < 0) {
                return;
            }
            std::string data;
            char buffer[65536];
            for (;;) {
                const ssize_t got = recv(c, buffer, sizeof buffer, 0);
                if (got <= 0) {
                    break;
                }
                data.append(buffer, static_cast<std::size_t>(got));
            }
            close(c);
            std::lock_guard<std::mutex> lock(mMutex);
            mDocuments.push_back(data);
        }
    }
    int mFd = -1;
    int mPort = 0;
    std::atomic<bool> mStop{false};
    std::thread mThread;
    std::mutex mMutex;
    std::vector<std::string> mDocuments;
};

// A scratch cupsd (the shared one) whose raw queues print to devices of
// the test's: the sink's socket, or another server's LPR queue.
class RawQueueCupsd : public ScratchCupsd {
public:
    // Starts cupsd and adds the raw queue `queue` printing to the sink.
    bool Start(const std::string& folder, const std::string& queue, int sinkPort, std::string* why) {
        return ScratchCupsd::Start(folder, {"socket", "lpd"}, why) &&
               AddQueue(queue, "socket://127.0.0.1:" + std::to_string(sinkPort), why);
    }
    bool AddQueue(const std::string& queue, const std::string& device, std::string* why) {
        std::string output;
        if (RunProgram({"lpadmin", "-h", Server(), "-p", queue, "-v", device, "-E"}, &output) != 0) {
            *why = "lpadmin failed: " + output;
            return false;
        }
        return true;
    }
    int Run(const std::vector<std::string>& arguments, std::string* output) { return RunProgram(arguments, output); }
};
