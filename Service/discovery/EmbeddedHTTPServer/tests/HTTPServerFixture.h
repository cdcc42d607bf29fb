// The embedded HTTP server in the test's process: a fresh root and
// registry, a service object that knows the service and its addresses, a
// document root of the test's own (a copy of the default one), the file
// server and print server standing as the test says, and the process's
// server started on a free port. Clients speak to it over loopback: curl,
// or the raw client below for what curl will not send.
#pragma once

#include "tests/support/FreePort.h"
#include "tests/support/RunProgram.h"
#include "tests/support/Wait.h"

#include "platform/win_errors.h"  // before the registry fixture, which uses it

#include "Common/CindralInfo.h"
#include "Common/ServiceQVNService.h"
#include "Common/debug_settings.h"
#include "Common/tests/RegistryFixture.h"
#include "Service/discovery/EmbeddedHTTPServer/CEmbeddedHTTPServer.h"
#include "Service/discovery/EmbeddedHTTPServer/http_discovery_handlers.h"
#include "Service/discovery/EmbeddedHTTPServer/http_print_server.h"
#include "Service/discovery/EmbeddedHTTPServer/http_settings.h"
#include "Service/discovery/EmbeddedHTTPServer/http_tables.h"
#include "Service/foundation/base/server_settings.h"
#include "Service/foundation/services/neighbour_services.h"
#include "Service/runtime/runtime_settings.h"
#include "platform/service_manager.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

inline const std::string kHTTPKey = kServiceKey + "\\Parameters4\\Refreshable\\HTTPDiscovery";

// The file server, running or not as the test says.
class TestFileServer : public AFPServerServices {
public:
    DWORD GetFileServerState(WString* text) override {
        if (text != nullptr) {
            text->clear();
        }
        return mRunning.load() ? kFileServerState_Running : kFileServerState_NotRunning;
    }
    std::atomic<bool> mRunning{true};
};

// The print server as the test says: started or not, its LPR port, one
// print-configuration command ("/PRINTER_LIST") and the queues whose
// printer descriptions it has (name and bytes).
class TestPrintServer : public HTTPPrintServer {
public:
    bool IsPrintServerStarted() override { return mStarted.load(); }
    WORD GetLPRPort() override { return mLPRPort; }
    bool HandlePrintConfigCommand(SOCKET s, const SOCKADDR_STORAGE&, const std::vector<std::string>& lines) override {
        if (lines.empty() || lines.front().rfind("GET /PRINTER_LIST ", 0) != 0) {
            return false;
        }
        const std::string answer = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 6\r\n\r\n<xml/>";
        return ::send(static_cast<int>(s), answer.data(), answer.size(), MSG_NOSIGNAL) > 0;
    }
    bool SendPPDFileByUTF8Name(SOCKET s, const std::string& name) override {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mAskedFor.push_back(name);
        }
        if (name != mQueueName) {
            return false;
        }
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                                   std::to_string(mPPD.size()) + "\r\nConnection: close\r\n\r\n" + mPPD;
        return ::send(static_cast<int>(s), answer.data(), answer.size(), MSG_NOSIGNAL) > 0;
    }
    void RestartPrintServices() override { ++mRestarts; }

    std::atomic<bool> mStarted{false};
    WORD mLPRPort = 515;
    std::string mQueueName;
    std::string mPPD;
    std::atomic<int> mRestarts{0};
    std::mutex mMutex;
    std::vector<std::string> mAskedFor;  // guarded by mMutex
};

// The Bonjour updates the server posts.
class RecordingDiscovery : public DiscoveryServices {
public:
    void BonjourRegister(DWORD state) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mStates.push_back(state);
    }
    std::vector<DWORD> States() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mStates;
    }

private:
    std::mutex mMutex;
    std::vector<DWORD> mStates;  // guarded by mMutex
};

// What came back on one connection: everything until the server closed
// (nothing at all when it closed without a response).
struct RawReply {
    bool mConnected = false;
    std::string mBytes;
};

// A connected socket to address:port (IPv4 or IPv6 text); -1 when the
// connection is refused.
inline int ConnectTo(const std::string& address, int port) {
    const bool v6 = address.find(':') != std::string::npos;
    const int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    int result = -1;
    if (v6) {
        sockaddr_in6 to{};
        to.sin6_family = AF_INET6;
        to.sin6_port = htons(static_cast<std::uint16_t>(port));
        inet_pton(AF_INET6, address.c_str(), &to.sin6_addr);
        result = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    } else {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(port));
        inet_pton(AF_INET, address.c_str(), &to.sin_addr);
        result = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    if (result != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Connects to address:port, sends `request` and reads until the server
// closes.
inline RawReply RawExchange(const std::string& address, int port, const std::string& request) {
    RawReply reply;
    const int fd = ConnectTo(address, port);
    if (fd < 0) {
        return reply;
    }
    reply.mConnected = true;
    std::size_t sent = 0;
    while (sent < request.size()) {
        const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            break;
        }
        sent += static_cast<std::size_t>(n);
    }
    shutdown(fd, SHUT_WR);  // nothing more: a server that waits for more sees the end
    const auto deadline = std::chrono::steady_clock::now() + kTestDeadline;
    char buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0) {
            continue;
        }
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            break;
        }
        reply.mBytes.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    return reply;
}

// The head and body of a response.
struct HTTPReply {
    std::string mStatusLine;
    std::vector<std::string> mHeaders;  // "Name: value", in their order
    std::string mBody;
};

inline HTTPReply SplitReply(const std::string& bytes) {
    HTTPReply reply;
    const std::size_t end = bytes.find("\r\n\r\n");
    const std::string head = bytes.substr(0, end);
    reply.mBody = end == std::string::npos ? std::string() : bytes.substr(end + 4);
    std::size_t start = 0;
    bool first = true;
    while (start <= head.size()) {
        std::size_t line = head.find("\r\n", start);
        line = line == std::string::npos ? head.size() : line;
        const std::string text = head.substr(start, line - start);
        if (first) {
            reply.mStatusLine = text;
            first = false;
        } else if (!text.empty()) {
            reply.mHeaders.push_back(text);
        }
        start = line + 2;
    }
    return reply;
}

inline std::string HeaderValue(const HTTPReply& reply, const std::string& name) {
    for (const std::string& header : reply.mHeaders) {
        if (header.rfind(name + ": ", 0) == 0) {
            return header.substr(name.size() + 2);
        }
    }
    return std::string();
}

inline std::vector<std::string> HeaderNames(const HTTPReply& reply) {
    std::vector<std::string> names;
    for (const std::string& header : reply.mHeaders) {
        names.push_back(header.substr(0, header.find(':')));
    }
    return names;
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class HTTPServerFixture : public RegistryFixture {
protected:
    void SetUp() override {
        RegistryFixture::SetUp();
        StartLog();
        SetDebugThreshold(eDebugCategory_HTTPServer, eDebugLevel_Debug);
        SetDebugThreshold(eDebugCategory_HTTPSession, eDebugLevel_Debug);
        ResetServerSettingsToDefaults();
        ResetRuntimeSettingsToDefaults();
        ResetContentTypesToBuiltIn();
        // The service as an install leaves it, so that the host list knows
        // its addresses: the loopback ones.
        SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(manager, nullptr);
        SC_HANDLE service = CreateServiceW(manager, u"Quorvant", u"Quorvant", SERVICE_ALL_ACCESS,
                                           SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                           u"/usr/sbin/quorvant", nullptr, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(service, nullptr);
        CloseServiceHandle(service);
        CloseServiceHandle(manager);
        mService = std::make_unique<ServiceQVNService>();
        mService->CreateCluster();
        mService->CreateCindralInfo();
        mService->SetServiceIPAgnosticAddresses({});

        mDocumentRoot = *mRoot / "www";
        std::filesystem::create_directories(mDocumentRoot);
        for (const char* name : {"index.html", "frame_contents.html.template", "404.html"}) {
            std::filesystem::copy_file(std::string(QVNT_DEFAULT_DOCUMENT_ROOT) + "/" + name,
                                       mDocumentRoot + "/" + name);
        }
        mPort = FreeTCPPort();
        PutDword(kHTTPKey, "HTTPDiscoveryServerPort", static_cast<DWORD>(mPort));
        PutText(kHTTPKey, "HTTPDiscoveryDocumentRoot", REG_SZ, mDocumentRoot);
        PutDword(kHTTPKey, "HTTPDiscoveryServerResolvesIPAddresses", 0);
        PutText(kHTTPKey, "HTTPDiscoveryMasterHostName", REG_SZ, "");
    }

    void TearDown() override {
        if (CEmbeddedHTTPServer* server = GetEmbeddedHTTPServer()) {
            server->Stop();
        }
        if (HasFailure()) {
            const std::string log = LogText();
            constexpr std::size_t kTail = 32 * 1024;
            const std::size_t from = log.size() > kTail ? log.size() - kTail : 0;
            std::fprintf(stderr, "---- the end of the server's log ----\n%s\n---- (end) ----\n", log.c_str() + from);
        }
        mService.reset();
        RegistryFixture::TearDown();
    }

    // Starts the process's server and waits until it answers on `port`.
    void StartServer() {
        CEmbeddedHTTPServer* server = GetEmbeddedHTTPServer();
        ASSERT_NE(server, nullptr);
        ASSERT_TRUE(server->Start());
        ASSERT_TRUE(WaitForListener(mPort)) << "the server listens on port " << mPort;
    }

    static bool WaitForListener(int port, const std::string& address = "127.0.0.1") {
        return WaitUntil([&] { return CanConnect(address, port); }, WaitSources{});
    }

    static bool CanConnect(const std::string& address, int port) {
        const int fd = ConnectTo(address, port);
        if (fd >= 0) {
            close(fd);
        }
        return fd >= 0;
    }

    // A GET of `target` (sent as written) with a Host header.
    HTTPReply Get(const std::string& target, const std::string& host = "server.example.com:8081") {
        return SplitReply(RawExchange("127.0.0.1", mPort, "GET " + target + " HTTP/1.1\r\nHost: " + host +
                                                              "\r\nUser-Agent: test\r\n\r\n")
                              .mBytes);
    }

    // curl's view of a URL path (sent as written): the status line, the
    // headers and the body as curl -i prints them.
    HTTPReply Curl(const std::string& path, std::vector<std::string> extra = {}) {
        std::vector<std::string> arguments = {"curl", "-sS", "-i", "--path-as-is", "--max-time", "60"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        arguments.push_back("http://127.0.0.1:" + std::to_string(mPort) + path);
        std::string output;
        RunProgram(arguments, &output, ProgramOptions().Errors(eErrorOutput_IntoOutput));
        return SplitReply(output);
    }

    static bool HaveCurl() { return HaveProgram("curl"); }

    std::unique_ptr<ServiceQVNService> mService;
    std::string mDocumentRoot;
    int mPort = 0;
    TestFileServer mFileServer;
    StInstalled<AFPServerServices> mFileServerInstalled{mFileServer};
    TestPrintServer mPrintServer;
    StInstalled<HTTPPrintServer> mPrintServerInstalled{mPrintServer};
    RecordingDiscovery mDiscovery;
    StInstalled<DiscoveryServices> mDiscoveryInstalled{mDiscovery};
};
