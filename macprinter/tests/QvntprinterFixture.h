// What a qvntprinter test runs against: a scratch cupsd as the local print
// system, a folder served by python3 -m http.server as the server's HTTP
// discovery service, and a scratch HOME, runtime folder and TMPDIR.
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

#include <string>
#include <vector>

inline bool CanConnect(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// A folder served over HTTP: "PrintQueueList.xml" answers the list and a
// file "GetPPD" every printer description request (the query is ignored).
class FolderHTTPServer {
public:
    bool Start(const std::string& folder) {
        mPort = FreeTCPPort();
        mProgram = StartProgram({"python3", "-m", "http.server", std::to_string(mPort), "--bind", "127.0.0.1",
                                 "--directory", folder},
                                ProgramOptions().Errors(eErrorOutput_Discard));
        return mProgram.mPid > 0 && WaitForMemoryState([&] { return CanConnect(mPort); });
    }
    ~FolderHTTPServer() {
        if (mProgram.mPid > 0) {
            StopProgram(mProgram);
            std::string ignored;
            FinishProgram(mProgram, &ignored);
        }
    }
    int Port() const { return mPort; }

private:
    int mPort = 0;
    RunningProgram mProgram;
};

struct BuilderRun {
    int mStatus = -1;
    std::string mOutput;  // standard output and error together
};

class QvntprinterTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!ScratchCupsd::Installed()) {
            GTEST_SKIP() << "cupsd is not installed (package cups-daemon)";
        }
        for (const char* sub : {"cups", "www", "home", "run", "tmp"}) {
            CreateFolderTree(mRoot / sub, 0700);
        }
        std::string why;
        ASSERT_TRUE(mCupsd.Start(mRoot / "cups", Backends(), &why)) << why;
        ASSERT_TRUE(mHTTP.Start(mRoot / "www"));
    }

    virtual std::vector<std::string> Backends() const { return {"lpd"}; }

    std::string ServerURL(const std::string& path) const {
        return "qvnt://127.0.0.1:" + std::to_string(mHTTP.Port()) + "/" + path;
    }

    void ServeList(const std::string& xml) { WriteFileText(mRoot / "www/PrintQueueList.xml", xml); }
    void ServePPD(const std::string& text) { WriteFileText(mRoot / "www/GetPPD", text); }
    void ServeNoPPD() { unlink((mRoot / "www/GetPPD").c_str()); }

    BuilderRun Run(const std::vector<std::string>& arguments, const std::string& input = "") {
        std::vector<std::string> command = {QVNTPRINTER_PATH};
        command.insert(command.end(), arguments.begin(), arguments.end());
        ProgramOptions options = ProgramOptions()
                                     .Environment("CUPS_SERVER=" + mCupsd.Server())
                                     .Environment("HOME=" + (mRoot / "home"))
                                     .Environment("XDG_RUNTIME_DIR=" + (mRoot / "run"))
                                     .Environment("XDG_DATA_HOME=" + (mRoot / "home/.local/share"))
                                     .Environment("XDG_CONFIG_HOME=" + (mRoot / "home/.config"))
                                     .Environment("TMPDIR=" + (mRoot / "tmp"))
                                     .Errors(eErrorOutput_IntoOutput)
                                     .Input(input);
        BuilderRun run;
        run.mStatus = RunProgram(command, &run.mOutput, options);
        // Whatever the end, nothing of the request stays behind.
        EXPECT_TRUE(ListFolder(mRoot / "tmp").empty()) << run.mOutput;
        return run;
    }

    // lpstat's line for the printer's device, empty when there is none.
    std::string DeviceOf(const std::string& printer) {
        std::string output;
        RunProgram({"lpstat", "-h", mCupsd.Server(), "-v", printer}, &output,
                   ProgramOptions().Errors(eErrorOutput_Discard));
        return output;
    }

    int Lpadmin(const std::vector<std::string>& arguments) {
        std::vector<std::string> command = {"lpadmin", "-h", mCupsd.Server()};
        command.insert(command.end(), arguments.begin(), arguments.end());
        std::string output;
        return RunProgram(command, &output, ProgramOptions().Errors(eErrorOutput_IntoOutput));
    }

    TempRoot mRoot;
    ScratchCupsd mCupsd;
    FolderHTTPServer mHTTP;
};

// A queue list as the server writes it, with `entries` inside one queue
// element named `name`.
inline std::string QueueList(const std::string& name, const std::string& entries,
                             const std::string& head = "<minimumClientVersion>2.0.0</minimumClientVersion>") {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<queue_list>\r\n   <queueListVersion>1.0</queueListVersion>\r\n   " +
           head + "\r\n   <queue>\r\n      <name>" + name + "</name>\r\n" + entries + "   </queue>\r\n</queue_list>\r\n";
}
