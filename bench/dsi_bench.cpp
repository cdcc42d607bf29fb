// DSI round trips against the AFP file server, beside a bare TCP echo
// server on per-thread epoll sets, in the same run and process.
//
// Each connection opens a DSI session and then sends FPGetSrvrParms as a
// DSICommand, waits for the whole reply and sends the next. The server's
// path is the real one: the receive on the connection's shard, the command
// queue, the dispatcher on a blocking worker (before a login the gate
// answers FPGetSrvrParms), the reply sent from there. The echo server
// receives the same 17-byte request and writes it back.
//
// At 1, 16 and 256 connections each round runs the echo server and the AFP
// server back to back (alternating which goes first) with the same server
// thread count; the report gives the ratios AFP/echo of throughput and of
// the 50th and 99th percentile latencies, as min/median/max over the
// rounds. Targets: p50 at one connection within 1.3x of the echo,
// throughput at 16 and 256 connections at least 0.8 of the echo.
//
// With --handler yes the sessions are marked logged in, so that
// FPGetSrvrParms passes the gate and goes to its handler (one that is not
// part of the server yet answers afpCallNotSupported) on a blocking worker:
// the hop every command with a handler makes. Without it the login gate
// answers on the connection's shard.
//
//   dsi_bench [--rounds N] [--seconds S] [--threads N] [--clients N]
//             [--handler yes|no] [--side afp|echo]
#include "bench/bench_support.h"
#include "Common/TimingWheel.h"
#include "Service/afp/afp_session.h"
#include "Service/afp/afp_session_internal.h"
#include "Service/foundation/Performance/PerformanceManager.h"
#include "Service/foundation/base/server_settings.h"
#include "Service/runtime/ThreadPool.h"
#include "Service/runtime/runtime_settings.h"
#include "platform/thread.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kHeader = 16;
constexpr std::size_t kRequest = kHeader + 1;  // DSICommand with FPGetSrvrParms

int gRounds = 5;
double gSeconds = 1.0;
int gThreads = 2;
int gClients = 2;
std::string gSide;  // "afp" or "echo" alone (profiling); both by default
bool gLoggedIn = false;

// ---------------------------------------------------------------------------
// The echo server: one epoll set per thread, connections dealt in turn.

class EchoServer {
public:
    explicit EchoServer(int threads) {
        mListener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(mListener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(mListener, 1024);
        socklen_t length = sizeof address;
        getsockname(mListener, reinterpret_cast<sockaddr*>(&address), &length);
        mPort = ntohs(address.sin_port);
        for (int i = 0; i < threads; ++i) {
            mEpolls.push_back(epoll_create1(EPOLL_CLOEXEC));
        }
        mAcceptor = std::thread([this] { Accept(); });
        for (int i = 0; i < threads; ++i) {
            mThreads.emplace_back([this, i] { Serve(mEpolls[static_cast<std::size_t>(i)]); });
        }
    }
    ~EchoServer() {
        mStop = true;
        shutdown(mListener, SHUT_RDWR);
        mAcceptor.join();
        for (std::thread& t : mThreads) {
            t.join();
        }
        for (int fd : mEpolls) {
            close(fd);
        }
        close(mListener);
        for (int fd : mConnections) {
            close(fd);
        }
    }
    std::uint16_t Port() const { return mPort; }

private:
    void Accept() {
        std::size_t next = 0;
        for (;;) {
            const int fd = accept4(mListener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (mStop.load()) {
                    return;
                }
                continue;
            }
            SetNoDelay(fd);
            SetNonBlocking(fd);
            mConnections.push_back(fd);
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.fd = fd;
            epoll_ctl(mEpolls[next++ % mEpolls.size()], EPOLL_CTL_ADD, fd, &event);
        }
    }
    void Serve(int epollFd) {
        epoll_event events[64];
        char buffer[4096];
        while (!mStop.load()) {
            const int n = epoll_wait(epollFd, events, 64, 50);
            for (int k = 0; k < n; ++k) {
                const int fd = events[k].data.fd;
                const ssize_t r = recv(fd, buffer, sizeof buffer, 0);
                if (r <= 0) {
                    epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
                    continue;
                }
                // Small requests, one at a time per connection: the echo
                // goes out whole.
                send(fd, buffer, static_cast<std::size_t>(r), MSG_NOSIGNAL);
            }
        }
    }

    int mListener = -1;
    std::uint16_t mPort = 0;
    std::vector<int> mEpolls;
    std::thread mAcceptor;
    std::vector<std::thread> mThreads;
    std::vector<int> mConnections;  // the acceptor's
    std::atomic<bool> mStop{false};
};

// ---------------------------------------------------------------------------
// The AFP server in this process.

class AFPServer {
public:
    explicit AFPServer(int threads) : mPool(static_cast<DWORD>(threads), 16, 64) {
        // The counter section is made once, before anything is measured.
        GetPerformanceManager();
        mPool.Initialize();
        CThreadPool::sMasterThreadPool = &mPool;
        mWheel = std::make_unique<CTimingWheel>(1000, &mPool);
        mWheel->Start();
        gTimingWheel = mWheel.get();
        afp_session::InitializeAFPServer();
        mPort = static_cast<std::uint16_t>(GetAFPTCPPort());
    }
    ~AFPServer() {
        afp_session::shutdown();
        mWheel->Stop();
        gTimingWheel = nullptr;
        mWheel.reset();
        mPool.Shutdown();
        CThreadPool::sMasterThreadPool = nullptr;
    }
    std::uint16_t Port() const { return mPort; }

private:
    BenchPool mPool;
    std::unique_ptr<CTimingWheel> mWheel;
    std::uint16_t mPort = 0;
};

// ---------------------------------------------------------------------------
// Clients

std::vector<std::uint8_t> Packet(std::uint8_t command, std::uint16_t id, const std::vector<std::uint8_t>& payload) {
    std::vector<std::uint8_t> p(kHeader + payload.size(), 0);
    p[1] = command;
    p[2] = static_cast<std::uint8_t>(id >> 8);
    p[3] = static_cast<std::uint8_t>(id);
    const std::uint32_t length = static_cast<std::uint32_t>(payload.size());
    p[8] = static_cast<std::uint8_t>(length >> 24);
    p[9] = static_cast<std::uint8_t>(length >> 16);
    p[10] = static_cast<std::uint8_t>(length >> 8);
    p[11] = static_cast<std::uint8_t>(length);
    std::copy(payload.begin(), payload.end(), p.begin() + kHeader);
    return p;
}

bool ReadAll(int fd, std::uint8_t* into, std::size_t length) {
    std::size_t have = 0;
    while (have < length) {
        const ssize_t n = recv(fd, into + have, length - have, 0);
        if (n <= 0) {
            return false;
        }
        have += static_cast<std::size_t>(n);
    }
    return true;
}

// A connection; with `afp` it opens a DSI session first.
int Connect(std::uint16_t port, bool afp) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::fprintf(stderr, "connect: %s\n", std::strerror(errno));
        std::exit(1);
    }
    SetNoDelay(fd);
    if (afp) {
        const std::vector<std::uint8_t> open = Packet(4, 0, {});
        send(fd, open.data(), open.size(), MSG_NOSIGNAL);
        std::uint8_t reply[kHeader + 6];
        if (!ReadAll(fd, reply, sizeof reply)) {
            std::fprintf(stderr, "DSIOpenSession failed\n");
            std::exit(1);
        }
    }
    return fd;
}

struct ClientConnection {
    int mFd = -1;
    std::size_t mReplySize = 0;  // learnt from the header
    std::uint8_t mReply[64];
    std::size_t mReceived = 0;
    Clock::time_point mStart;
    std::uint16_t mId = 1;
};

struct ClientResult {
    std::uint64_t mRequests = 0;
    std::vector<std::uint32_t> mLatencyUs;
};

void ClientThread(std::vector<int> fds, std::atomic<bool>* measuring, std::atomic<bool>* stop, ClientResult* result,
                  std::atomic<int>* ready) {
    const int epollFd = epoll_create1(EPOLL_CLOEXEC);
    std::vector<ClientConnection> connections(fds.size());
    for (std::size_t i = 0; i < fds.size(); ++i) {
        connections[i].mFd = fds[i];
        SetNonBlocking(fds[i]);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = i;
        epoll_ctl(epollFd, EPOLL_CTL_ADD, fds[i], &event);
    }
    ++*ready;
    while (!measuring->load()) {
        std::this_thread::yield();
    }
    std::size_t outstanding = 0;
    auto start = [&](std::size_t i) {
        ClientConnection& c = connections[i];
        c.mReceived = 0;
        c.mReplySize = 0;
        c.mStart = Clock::now();
        const std::vector<std::uint8_t> request = Packet(2, c.mId++, {16});
        send(c.mFd, request.data(), request.size(), MSG_NOSIGNAL);
        ++outstanding;
    };
    for (std::size_t i = 0; i < connections.size(); ++i) {
        start(i);
    }
    epoll_event events[64];
    Clock::time_point stoppedAt{};
    while (outstanding > 0) {
        if (stop->load() && stoppedAt == Clock::time_point{}) {
            stoppedAt = Clock::now();
        }
        if (stoppedAt != Clock::time_point{} && Clock::now() - stoppedAt > std::chrono::seconds(10)) {
            std::fprintf(stderr, "client: %zu replies never came\n", outstanding);
            std::exit(1);
        }
        const int n = epoll_wait(epollFd, events, 64, 100);
        for (int k = 0; k < n; ++k) {
            ClientConnection& c = connections[events[k].data.u64];
            for (;;) {
                const std::size_t want = c.mReplySize == 0 ? kHeader : c.mReplySize;
                const ssize_t r = recv(c.mFd, c.mReply + c.mReceived, want - c.mReceived, 0);
                if (r < 0 && errno == EAGAIN) {
                    break;
                }
                if (r <= 0) {
                    std::fprintf(stderr, "client receive: %s\n", r == 0 ? "closed" : std::strerror(errno));
                    std::exit(1);
                }
                c.mReceived += static_cast<std::size_t>(r);
                if (c.mReplySize == 0 && c.mReceived == kHeader) {
                    const std::uint32_t length = (static_cast<std::uint32_t>(c.mReply[8]) << 24) |
                                                 (static_cast<std::uint32_t>(c.mReply[9]) << 16) |
                                                 (static_cast<std::uint32_t>(c.mReply[10]) << 8) | c.mReply[11];
                    c.mReplySize = kHeader + length;
                }
                if (c.mReplySize != 0 && c.mReceived == c.mReplySize) {
                    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - c.mStart);
                    result->mLatencyUs.push_back(static_cast<std::uint32_t>(us.count()));
                    ++result->mRequests;
                    --outstanding;
                    if (!stop->load()) {
                        start(events[k].data.u64);
                    }
                    break;
                }
            }
        }
    }
    close(epollFd);
}

struct RunResult {
    double mRate = 0;
    double mP50Us = 0;
    double mP99Us = 0;
};

// Marks every session logged in: FPGetSrvrParms then passes the login
// gate and goes to its handler on a blocking worker.
void LogInAllSessions() {
    SessionList& list = GetSessionList();
    EnterCriticalSection(&list.mLock);
    ForEachSession(list, [](afp_session* session) {
        if (!session->Login().IsLoggedIn()) {
            session->MarkLoggedIn();
        }
    });
    LeaveCriticalSection(&list.mLock);
}

RunResult Drive(std::uint16_t port, int count, bool afp) {
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
        fds.push_back(Connect(port, afp));
    }
    if (afp && gLoggedIn) {
        LogInAllSessions();
    }
    const int clients = std::min(gClients, count);
    std::vector<std::vector<int>> shares(static_cast<std::size_t>(clients));
    for (int i = 0; i < count; ++i) {
        shares[static_cast<std::size_t>(i % clients)].push_back(fds[static_cast<std::size_t>(i)]);
    }
    std::atomic<bool> measuring{false};
    std::atomic<bool> stop{false};
    std::atomic<int> ready{0};
    std::vector<ClientResult> results(static_cast<std::size_t>(clients));
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back(ClientThread, shares[static_cast<std::size_t>(i)], &measuring, &stop,
                             &results[static_cast<std::size_t>(i)], &ready);
    }
    while (ready.load() < clients) {
        std::this_thread::yield();
    }
    const auto start = Clock::now();
    measuring = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(gSeconds));
    stop = true;
    for (std::thread& t : threads) {
        t.join();
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    for (int fd : fds) {
        close(fd);
    }
    std::uint64_t requests = 0;
    std::vector<std::uint32_t> latencies;
    for (const ClientResult& r : results) {
        requests += r.mRequests;
        latencies.insert(latencies.end(), r.mLatencyUs.begin(), r.mLatencyUs.end());
    }
    std::sort(latencies.begin(), latencies.end());
    RunResult run;
    run.mRate = requests / elapsed;
    if (!latencies.empty()) {
        run.mP50Us = latencies[latencies.size() / 2];
        run.mP99Us = latencies[latencies.size() * 99 / 100];
    }
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    gThreads = static_cast<int>(std::max<DWORD>(1, GetProcessorCount() / 2));
    gClients = gThreads;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        const std::string value = argv[i + 1];
        if (option == "--rounds") {
            gRounds = std::atoi(value.c_str());
        } else if (option == "--seconds") {
            gSeconds = std::atof(value.c_str());
        } else if (option == "--threads") {
            gThreads = std::atoi(value.c_str());
        } else if (option == "--clients") {
            gClients = std::atoi(value.c_str());
        } else if (option == "--side") {
            gSide = value;
        } else if (option == "--handler") {
            gLoggedIn = value == "yes";
        }
    }
    // The AFP server on a free port, its sessions not tickled during a run.
    ResetServerSettingsToDefaults();
    {
        const int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
        close(probe);
        gServerSettings.mAFPTCPPort = ntohs(address.sin_port);
    }
    gServerSettings.mSlowAFPCommandLogFrequency = 0;
    std::printf("DSI round trips (FPGetSrvrParms): %d rounds of %.1f s, %d server threads (shards / epoll sets), %d "
                "client threads, %u processors; ratios AFP/echo as min/median/max\n",
                gRounds, gSeconds, gThreads, gClients, GetProcessorCount());
    std::printf("targets: p50 at 1 connection <= 1.3, throughput at 16 and 256 connections >= 0.8\n");
    std::printf("FPGetSrvrParms answered by %s\n",
                gLoggedIn ? "its handler on a blocking worker (sessions marked logged in)"
                          : "the login gate on the connection's shard (no login)");
    AFPServer afp(gThreads);
    for (int connections : {1, 16, 256}) {
        std::vector<double> rate;
        std::vector<double> p50;
        std::vector<double> p99;
        std::vector<double> echoRate;
        std::vector<double> afpRate;
        std::vector<double> echoP50;
        std::vector<double> afpP50;
        for (int round = 0; round < gRounds; ++round) {
            RunResult echo{1, 1, 1};
            RunResult served{1, 1, 1};
            auto runEcho = [&] {
                if (gSide != "afp") {
                    EchoServer server(gThreads);
                    echo = Drive(server.Port(), connections, false);
                }
            };
            auto runAfp = [&] {
                if (gSide != "echo") {
                    served = Drive(afp.Port(), connections, true);
                }
            };
            if (round % 2 == 0) {
                runEcho();
                runAfp();
            } else {
                runAfp();
                runEcho();
            }
            rate.push_back(served.mRate / echo.mRate);
            p50.push_back(echo.mP50Us > 0 ? served.mP50Us / echo.mP50Us : 1.0);
            p99.push_back(echo.mP99Us > 0 ? served.mP99Us / echo.mP99Us : 1.0);
            echoRate.push_back(echo.mRate);
            afpRate.push_back(served.mRate);
            echoP50.push_back(echo.mP50Us);
            afpP50.push_back(served.mP50Us);
        }
        std::printf("%4d conn | throughput ratio %s (echo %8.0f/s, AFP %8.0f/s) | p50 ratio %s (echo %5.0f us, AFP "
                    "%5.0f us) | p99 ratio %s\n",
                    connections, Triple(rate).c_str(), Median(echoRate), Median(afpRate), Triple(p50).c_str(),
                    Median(echoP50), Median(afpP50), Triple(p99).c_str());
        std::fflush(stdout);
    }
    return 0;
}
