// Clients that try to wear the server down: endless header lines, a line
// of a megabyte, and hundreds of connections that say nothing. Each is
// closed without a response; the server's threads and memory stay
// bounded, and a well-behaved client is answered again at the latest once
// the silent connections' read time-out has passed (shortened here).
#include "HTTPServerFixture.h"

#include "tests/support/ProcSelf.h"

#include <fstream>

namespace {

class AbuseTest : public HTTPServerFixture {};

long ResidentKilobytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}


TEST_F(AbuseTest, OversizedRequestsAreClosedWithoutAResponse) {
    StartServer();
    std::string manyLines = "GET / HTTP/1.1\r\n";
    for (int i = 0; i < 10000; ++i) {
        manyLines += "X-Filler-" + std::to_string(i) + ": x\r\n";
    }
    manyLines += "\r\n";
    EXPECT_EQ(RawExchange("127.0.0.1", mPort, manyLines).mBytes, "");
    EXPECT_TRUE(LogContains("ReadHTTPHeaderLines() more than"));

    const std::string longLine = "GET /" + std::string(1024 * 1024, 'a') + " HTTP/1.1\r\n\r\n";
    EXPECT_EQ(RawExchange("127.0.0.1", mPort, longLine).mBytes, "");
    EXPECT_TRUE(LogContains("read_http_line() line longer than"));

    EXPECT_EQ(Get("/").mStatusLine, "HTTP/1.1 200 OK");
}

TEST_F(AbuseTest, SilentConnectionsCannotExhaustTheServer) {
    gSocketReadTimeoutMs = 5000;
    StartServer();
    CEmbeddedHTTPServer* server = GetEmbeddedHTTPServer();
    const int threadsBefore = ProcThreads();
    const long memoryBefore = ResidentKilobytes();
    std::vector<int> silent;
    for (int i = 0; i < 500; ++i) {
        const int fd = ConnectTo("127.0.0.1", mPort);
        if (fd >= 0) {
            silent.push_back(fd);
        }
    }
    EXPECT_GE(silent.size(), 64u);
    // The server serves at most its bound and closes the others at once
    // (the count of those served is in the line).
    ASSERT_TRUE(WaitUntil([] { return LogContains("CEmbeddedHTTPServer::Run - 64 connections are being served, "
                                                  "closing the connection from 127.0.0.1"); },
                          WaitSources{}));
    EXPECT_LE(server->GetSessionCount(), kDefaultHTTPMaxConnections);
    EXPECT_LE(ProcThreads(), threadsBefore + static_cast<int>(kDefaultHTTPMaxConnections) + 4);

    // A client that speaks is answered once the silent ones have timed out.
    const HTTPReply reply = SplitReply(RawExchange("127.0.0.1", mPort, "GET / HTTP/1.1\r\nHost: a\r\n\r\n").mBytes);
    if (reply.mStatusLine.empty()) {
        ASSERT_TRUE(WaitUntil([&] { return server->GetSessionCount() == 0; }, WaitSources{}));
        EXPECT_EQ(Get("/").mStatusLine, "HTTP/1.1 200 OK");
    } else {
        EXPECT_EQ(reply.mStatusLine, "HTTP/1.1 200 OK");
    }
    if (HaveCurl()) {
        EXPECT_EQ(Curl("/").mStatusLine, "HTTP/1.1 200 OK");
    }
    EXPECT_TRUE(LogContains("read_http_line() no data within 5000 ms, disconnecting"));
    for (int fd : silent) {
        close(fd);
    }
    ASSERT_TRUE(WaitUntil([&] { return server->GetSessionCount() == 0; }, WaitSources{}));
    // Stacks of the ended threads and the sessions are given back: what is
    // left is far below what 500 served connections would hold.
    EXPECT_LT(ResidentKilobytes() - memoryBefore, 64 * 1024) << "KB more than before";
    EXPECT_TRUE(WaitUntil([&] { return ProcThreads() <= threadsBefore + 2; }, WaitSources{}));
}

}  // namespace
