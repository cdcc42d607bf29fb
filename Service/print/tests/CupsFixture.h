// A scratch cupsd on a loopback port with one raw queue whose device is
// a socket the test listens on (the sink), for the outputs that print to
// CUPS. Skipped with a message when cupsd is not installed.
#pragma once

#include "platform/files.h"
#include "tests/support/FreePort.h"
#include "tests/support/RunProgram.h"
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

class ScratchCupsd {
public:
    // Starts cupsd in `folder` and adds the raw queue `queue` printing to
    // the sink. False (with the reason) when it cannot.
    bool Start(const std::string& folder, const std::string& queue, int sinkPort, std::string* why) {
        mFolder = folder;
        mPort = FreeTCPPort();
        for (const char* sub : {"", "/spool", "/cache", "/state", "/tmp", "/ppd"}) {
            CreateFolderTree(folder + sub, 0755);
        }
        // Backends run as root only when their file allows root alone; the
        // socket backend runs so here, so that it reaches the sink on
        // hosts that keep other users off loopback.
        std::string output;
        CreateFolderTree(folder + "/bin/backend", 0755);
        for (const char* sub : {"filter", "daemon", "cgi-bin", "notifier", "monitor", "driver"}) {
            RunProgram({"ln", "-s", std::string("/usr/lib/cups/") + sub, folder + "/bin/" + sub}, &output);
        }
        if (RunProgram({"install", "-m", "0700", "/usr/lib/cups/backend/socket", folder + "/bin/backend/socket"},
                       &output) != 0) {
            *why = "cannot copy the socket backend: " + output;
            return false;
        }
        WriteFileText(folder + "/cupsd.conf",
                      "Listen 127.0.0.1:" + std::to_string(mPort) +
                          "\nLogLevel debug\nWebInterface No\nBrowsing No\nDefaultAuthType None\n"
                          "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                          "<Policy default>\n  JobPrivateAccess all\n  JobPrivateValues none\n  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n");
        WriteFileText(folder + "/cups-files.conf",
                      "ServerRoot " + folder + "\nRequestRoot " + folder + "/spool\nCacheDir " + folder +
                          "/cache\nStateDir " + folder + "/state\nTempDir " + folder + "/tmp\nErrorLog " + folder +
                          "/error_log\nAccessLog " + folder + "/access_log\nPageLog " + folder +
                          "/page_log\nServerBin " + folder + "/bin\nDataDir /usr/share/cups\nUser lp\nGroup lp\n"
                          "SystemGroup root\nFileDevice No\n");
        mProgram = StartProgram({kCupsd, "-f", "-c", folder + "/cupsd.conf", "-s", folder + "/cups-files.conf"});
        if (mProgram.mPid <= 0) {
            *why = "cupsd did not start";
            return false;
        }
        const bool up = WaitForMemoryState([&] {
            return RunProgram({"lpstat", "-h", Server(), "-r"}, &output) == 0 &&
                   output.find("is running") != std::string::npos;
        });
        if (!up) {
            *why = "cupsd does not answer: " + output + ReadFileText(folder + "/error_log");
            return false;
        }
        if (RunProgram({"lpadmin", "-h", Server(), "-p", queue, "-v",
                        "socket://127.0.0.1:" + std::to_string(sinkPort), "-E"},
                       &output) != 0) {
            *why = "lpadmin failed: " + output;
            return false;
        }
        return true;
    }
    ~ScratchCupsd() {
        if (mProgram.mPid > 0) {
            kill(mProgram.mPid, SIGTERM);
            std::string ignored;
            FinishProgram(mProgram, &ignored);
        }
    }
    std::string Server() const { return "127.0.0.1:" + std::to_string(mPort); }
    int Run(const std::vector<std::string>& arguments, std::string* output) { return RunProgram(arguments, output); }
    std::string ErrorLog() const { return ReadFileText(mFolder + "/error_log"); }

private:
    std::string mFolder;
    int mPort = 0;
    RunningProgram mProgram;
};
