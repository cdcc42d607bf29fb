// The thread pool's sharded completion queue against a reference server
// written here: one epoll set per thread, connections dealt to the threads
// in turn, non-blocking reads and writes done in place. Both serve the same
// small request protocol over TCP on loopback, with the same number of
// server threads, to the same clients:
//   - round trips: a 64-byte request (16-byte header + 48 bytes), echoed;
//   - 1 MiB writes: a header and 1 MiB written to the connection's region of
//     a file, answered with a header;
//   - 1 MiB reads: a header answered with a header and 1 MiB read from it.
// at 1, 8, 64 and 256 connections. Each round runs the reference and the
// pool back to back; the report gives, per case, the ratio pool/reference of
// throughput, of server CPU per request (the process's CPU time less the
// clients' threads) and of the 99th percentile latency: min/median/max over
// the rounds.
//
// Both servers are placed alike: by default (--pin yes) the server threads
// run on the first N processors the benchmark may use, one thread on each
// (the pool makes one shard per processor of that set and ties each to its
// own, as the service does; the reference pins its threads the same way),
// and the client threads each on one of the next processors, so that
// neither server shares a processor with the clients. --pin no leaves every
// thread to the scheduler and gives the pool N untied shards.
//
//   reactor_bench [--rounds N] [--seconds S] [--threads N] [--clients N] [--pin yes|no]
//                 [--only rt|write|read] [--connections N] [--side pool|reference]
// The file lies in $TMPDIR (default /tmp). Its file system decides where
// the pool's file writes run: XFS writes into the page cache without
// waiting when asked, so the shard does it in place; ext4 refuses such
// writes and each one waits on a helper thread of the shard's processor.
#include "bench/bench_support.h"
#include "Service/runtime/ThreadPool.h"
#include "platform/async_file.h"
#include "platform/completion_queue.h"
#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kHeaderSize = 16;
constexpr std::uint32_t kEchoPayload = 48;  // 64-byte requests and replies
constexpr std::uint32_t kBulk = 1 << 20;
constexpr std::uint32_t kInBuffer = 64 * 1024;

enum Command : std::uint32_t { eCommand_Echo = 1, eCommand_Write = 2, eCommand_Read = 3 };

struct Header {
    std::uint32_t mCommand;
    std::uint32_t mLength;  // payload bytes that follow
    std::uint64_t mId;
};
static_assert(sizeof(Header) == kHeaderSize);

int gRounds = 5;
double gSeconds = 1.0;
int gThreads = 4;
int gClients = 4;
bool gPin = true;
std::vector<int> gServerCpus;  // with gPin: a processor per server thread
std::vector<int> gClientCpus;  // with gPin: a processor per client thread (empty: not enough)
std::string gOnly;
int gOnlyConnections = 0;
std::string gSide;  // "pool" or "reference" alone (profiling); both by default
std::string gFilePath;

// Which server thread serves each connection, by the client's port: both
// servers record it as they take a connection on, and the clients are
// dealt by it (below).
class Placement {
public:
    void Record(int fd, std::size_t thread) {
        std::lock_guard<std::mutex> lock(mMutex);
        mThreadByPort[Port(fd, &getpeername)] = thread;
    }
    std::size_t ThreadOf(int clientFd) {
        std::lock_guard<std::mutex> lock(mMutex);
        return mThreadByPort[Port(clientFd, &getsockname)];
    }

private:
    static std::uint16_t Port(int fd, int (*name)(int, sockaddr*, socklen_t*)) {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        name(fd, reinterpret_cast<sockaddr*>(&address), &length);
        return ntohs(address.sin_port);
    }

    std::mutex mMutex;
    std::map<std::uint16_t, std::size_t> mThreadByPort;
};
Placement gPlacement;

double CpuSeconds(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

double ProcessCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
           usage.ru_stime.tv_usec / 1e6;
}

std::vector<int> AllowedCpus() {
    std::vector<int> cpus;
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof set, &set);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) {
            cpus.push_back(cpu);
        }
    }
    return cpus;
}

void SetCpus(const std::vector<int>& cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus) {
        CPU_SET(cpu, &set);
    }
    sched_setaffinity(0, sizeof set, &set);
}

// The calling thread's placement: the i-th processor of `cpus`, when any.
void PinTo(const std::vector<int>& cpus, std::size_t i) {
    if (!cpus.empty()) {
        SetCpus({cpus[i % cpus.size()]});
    }
}

// A listening socket on 127.0.0.1 with a free port.
int Listen(std::uint16_t* port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(fd, 1024);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    *port = ntohs(address.sin_port);
    return fd;
}

// ---------------------------------------------------------------------------
// Clients: gClients threads, each driving its share of the connections with
// its own epoll set; each connection sends a request, waits for the whole
// reply, and sends the next.

struct Workload {
    Command mCommand;
    std::uint32_t mRequestPayload;
    std::uint32_t mReplyPayload;
};

Workload WorkloadFor(const std::string& name) {
    if (name == "write") {
        return {eCommand_Write, kBulk, 0};
    }
    if (name == "read") {
        return {eCommand_Read, 0, kBulk};
    }
    return {eCommand_Echo, kEchoPayload, kEchoPayload};
}

struct ClientConnection {
    int mFd = -1;
    std::vector<char> mRequest;
    std::vector<char> mReply;
    std::size_t mSent = 0;
    std::size_t mReceived = 0;
    bool mWantOut = false;
    Clock::time_point mStart;
};

struct ClientResult {
    std::uint64_t mRequests = 0;
    std::vector<std::uint32_t> mLatencyUs;
    double mCpu = 0;
};

// Runs until `stop`, then lets outstanding requests finish.
void ClientThread(int index, std::vector<int> fds, Workload workload, std::atomic<bool>* measuring,
                  std::atomic<bool>* stop, ClientResult* result, std::atomic<int>* ready) {
    PinTo(gClientCpus, static_cast<std::size_t>(index));
    const int epollFd = epoll_create1(EPOLL_CLOEXEC);
    std::vector<ClientConnection> connections(fds.size());
    for (std::size_t i = 0; i < fds.size(); ++i) {
        ClientConnection& c = connections[i];
        c.mFd = fds[i];
        SetNonBlocking(c.mFd);
        c.mRequest.resize(kHeaderSize + workload.mRequestPayload, 'r');
        const Header header{workload.mCommand, workload.mRequestPayload, i};
        std::memcpy(c.mRequest.data(), &header, sizeof header);
        c.mReply.resize(kHeaderSize + workload.mReplyPayload);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = i;
        epoll_ctl(epollFd, EPOLL_CTL_ADD, c.mFd, &event);
    }
    ++*ready;
    while (!measuring->load()) {
        std::this_thread::yield();
    }
    const double cpuStart = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    std::size_t outstanding = 0;
    auto sendSome = [&](std::size_t i) {
        ClientConnection& c = connections[i];
        while (c.mSent < c.mRequest.size()) {
            const ssize_t r = send(c.mFd, c.mRequest.data() + c.mSent, c.mRequest.size() - c.mSent, MSG_NOSIGNAL);
            if (r < 0) {
                if (errno == EAGAIN) {
                    break;
                }
                std::fprintf(stderr, "client send: %s\n", std::strerror(errno));
                std::exit(1);
            }
            c.mSent += static_cast<std::size_t>(r);
        }
        const bool wantOut = c.mSent < c.mRequest.size();
        if (wantOut != c.mWantOut) {
            epoll_event event{};
            event.events = EPOLLIN | (wantOut ? EPOLLOUT : 0u);
            event.data.u64 = i;
            epoll_ctl(epollFd, EPOLL_CTL_MOD, c.mFd, &event);
            c.mWantOut = wantOut;
        }
    };
    auto start = [&](std::size_t i) {
        ClientConnection& c = connections[i];
        c.mSent = 0;
        c.mReceived = 0;
        c.mStart = Clock::now();
        ++outstanding;
        sendSome(i);
    };
    for (std::size_t i = 0; i < connections.size(); ++i) {
        start(i);
    }
    epoll_event events[64];
    const auto giveUp = [&] { return Clock::now(); };
    Clock::time_point stoppedAt{};
    while (outstanding > 0) {
        if (stop->load() && stoppedAt == Clock::time_point{}) {
            stoppedAt = giveUp();
        }
        if (stoppedAt != Clock::time_point{} && Clock::now() - stoppedAt > std::chrono::seconds(10)) {
            std::fprintf(stderr, "client: %zu replies never came\n", outstanding);
            std::exit(1);
        }
        const int n = epoll_wait(epollFd, events, 64, 100);
        for (int k = 0; k < n; ++k) {
            const std::size_t i = events[k].data.u64;
            ClientConnection& c = connections[i];
            if (events[k].events & EPOLLOUT) {
                sendSome(i);
            }
            if (!(events[k].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) {
                continue;
            }
            for (;;) {
                const ssize_t r = recv(c.mFd, c.mReply.data() + c.mReceived, c.mReply.size() - c.mReceived, 0);
                if (r < 0 && errno == EAGAIN) {
                    break;
                }
                if (r <= 0) {
                    std::fprintf(stderr, "client receive: %s\n", r == 0 ? "closed" : std::strerror(errno));
                    std::exit(1);
                }
                c.mReceived += static_cast<std::size_t>(r);
                if (c.mReceived == c.mReply.size()) {
                    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - c.mStart);
                    result->mLatencyUs.push_back(static_cast<std::uint32_t>(us.count()));
                    ++result->mRequests;
                    --outstanding;
                    if (!stop->load()) {
                        start(i);
                    }
                    break;
                }
            }
        }
    }
    result->mCpu = CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - cpuStart;
    close(epollFd);
}

struct RunResult {
    double mRate = 0;        // requests per second
    double mCpuPerRequestUs = 0;
    double mP99Us = 0;
};

// Connects `count` clients to the port, waits until the server has set up
// every connection (`served` counts them: what a server does to take a
// connection on is not part of serving requests), runs the workload for
// gSeconds and closes them.
RunResult Drive(std::uint16_t port, int count, const Workload& workload, const std::atomic<int>& served) {
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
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
        fds.push_back(fd);
    }
    const auto setUpBy = Clock::now() + std::chrono::seconds(60);
    while (served.load() < count) {
        if (Clock::now() > setUpBy) {
            std::fprintf(stderr, "the server set up %d of %d connections\n", served.load(), count);
            std::exit(1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Client thread k drives the connections that server thread k serves
    // (modulo the client count), for both servers alike: on one machine a
    // server thread that answers one client thread is woken in step with
    // it and serves more per wake-up than one answering several, and the
    // figures should not depend on how each server happened to place them.
    const int clients = std::min(gClients, count);
    std::vector<std::vector<int>> shares(static_cast<std::size_t>(clients));
    for (int fd : fds) {
        shares[gPlacement.ThreadOf(fd) % static_cast<std::size_t>(clients)].push_back(fd);
    }
    std::atomic<bool> measuring{false};
    std::atomic<bool> stop{false};
    std::atomic<int> ready{0};
    std::vector<ClientResult> results(static_cast<std::size_t>(clients));
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back(ClientThread, i, shares[static_cast<std::size_t>(i)], workload, &measuring, &stop,
                             &results[static_cast<std::size_t>(i)], &ready);
    }
    while (ready.load() < clients) {
        std::this_thread::yield();
    }
    const double cpuStart = ProcessCpuSeconds();
    const auto start = Clock::now();
    measuring = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(gSeconds));
    stop = true;
    for (std::thread& t : threads) {
        t.join();
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = ProcessCpuSeconds() - cpuStart;
    for (int fd : fds) {
        close(fd);
    }
    RunResult run;
    std::uint64_t requests = 0;
    double clientCpu = 0;
    std::vector<std::uint32_t> latencies;
    for (const ClientResult& r : results) {
        requests += r.mRequests;
        clientCpu += r.mCpu;
        latencies.insert(latencies.end(), r.mLatencyUs.begin(), r.mLatencyUs.end());
    }
    std::sort(latencies.begin(), latencies.end());
    run.mRate = requests / elapsed;
    run.mCpuPerRequestUs = requests == 0 ? 0 : (cpu - clientCpu) / requests * 1e6;
    run.mP99Us = latencies.empty() ? 0 : latencies[latencies.size() * 99 / 100];
    return run;
}

// ---------------------------------------------------------------------------
// The reference: one epoll set per thread, connections dealt in turn.

struct ReferenceConnection {
    int mFd = -1;
    int mFile = -1;
    off_t mFileOffset = 0;
    std::vector<char> mIn = std::vector<char>(kInBuffer);
    std::size_t mHave = 0;
    std::vector<char> mBulk = std::vector<char>(kBulk);
    std::size_t mBulkHave = 0;
    bool mInBulk = false;
    Header mPending{};
    // A reply still being sent.
    std::vector<iovec> mOut;
    std::size_t mOutLeft = 0;
    char mReplyHeader[kHeaderSize];
    bool mWantOut = false;
};

class ReferenceServer {
public:
    explicit ReferenceServer(int threads) {
        mListener = Listen(&mPort);
        for (int i = 0; i < threads; ++i) {
            mEpolls.push_back(epoll_create1(EPOLL_CLOEXEC));
        }
        mAcceptor = std::thread([this] { Accept(); });
        for (int i = 0; i < threads; ++i) {
            mThreads.emplace_back([this, i] {
                PinTo(gServerCpus, static_cast<std::size_t>(i));
                Serve(mEpolls[static_cast<std::size_t>(i)]);
            });
        }
    }

    ~ReferenceServer() {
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
        for (ReferenceConnection* c : mConnections) {
            close(c->mFd);
            close(c->mFile);
            delete c;
        }
    }

    std::uint16_t Port() const { return mPort; }
    const std::atomic<int>& Served() const { return mServed; }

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
            auto* c = new ReferenceConnection;
            c->mFd = fd;
            c->mFile = open(gFilePath.c_str(), O_RDWR | O_CLOEXEC);
            c->mFileOffset = static_cast<off_t>(mConnections.size() % 256) * kBulk;
            mConnections.push_back(c);
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.ptr = c;
            const std::size_t thread = next++ % mEpolls.size();
            gPlacement.Record(fd, thread);
            epoll_ctl(mEpolls[thread], EPOLL_CTL_ADD, fd, &event);
            ++mServed;
        }
    }

    void SetWantOut(int epollFd, ReferenceConnection& c, bool want) {
        if (c.mWantOut == want) {
            return;
        }
        epoll_event event{};
        event.events = EPOLLIN | (want ? EPOLLOUT : 0u);
        event.data.ptr = &c;
        epoll_ctl(epollFd, EPOLL_CTL_MOD, c.mFd, &event);
        c.mWantOut = want;
    }

    // Sends what it can of the reply; true when it is all gone.
    bool Flush(int epollFd, ReferenceConnection& c) {
        while (c.mOutLeft > 0) {
            msghdr message{};
            message.msg_iov = c.mOut.data();
            message.msg_iovlen = c.mOut.size();
            const ssize_t r = sendmsg(c.mFd, &message, MSG_NOSIGNAL);
            if (r < 0) {
                if (errno == EAGAIN) {
                    SetWantOut(epollFd, c, true);
                    return false;
                }
                c.mOutLeft = 0;
                return true;
            }
            c.mOutLeft -= static_cast<std::size_t>(r);
            std::size_t moved = static_cast<std::size_t>(r);
            while (moved > 0) {
                iovec& first = c.mOut.front();
                if (moved >= first.iov_len) {
                    moved -= first.iov_len;
                    c.mOut.erase(c.mOut.begin());
                } else {
                    first.iov_base = static_cast<char*>(first.iov_base) + moved;
                    first.iov_len -= moved;
                    moved = 0;
                }
            }
        }
        SetWantOut(epollFd, c, false);
        return true;
    }

    void Reply(int epollFd, ReferenceConnection& c, const Header& request, char* payload, std::uint32_t length) {
        const Header reply{request.mCommand, length, request.mId};
        std::memcpy(c.mReplyHeader, &reply, sizeof reply);
        c.mOut.clear();
        c.mOut.push_back({c.mReplyHeader, kHeaderSize});
        if (length > 0) {
            c.mOut.push_back({payload, length});
        }
        c.mOutLeft = kHeaderSize + length;
        Flush(epollFd, c);
    }

    // Handles the complete requests in the input; false when the peer left.
    bool Handle(int epollFd, ReferenceConnection& c) {
        for (;;) {
            if (c.mOutLeft > 0) {
                return true;  // the previous reply first
            }
            if (c.mInBulk) {
                if (c.mBulkHave < c.mPending.mLength) {
                    return true;
                }
                c.mInBulk = false;
                pwrite(c.mFile, c.mBulk.data(), c.mPending.mLength, c.mFileOffset);
                Reply(epollFd, c, c.mPending, nullptr, 0);
                continue;
            }
            if (c.mHave < kHeaderSize) {
                return true;
            }
            Header header;
            std::memcpy(&header, c.mIn.data(), sizeof header);
            if (header.mCommand == eCommand_Write) {
                // Straight into the bulk buffer: what came with the header,
                // then the rest as it arrives.
                const std::size_t with = std::min<std::size_t>(c.mHave - kHeaderSize, header.mLength);
                std::memcpy(c.mBulk.data(), c.mIn.data() + kHeaderSize, with);
                c.mBulkHave = with;
                c.mPending = header;
                c.mInBulk = true;
                Consume(c, kHeaderSize + with);
                continue;
            }
            if (c.mHave < kHeaderSize + header.mLength) {
                return true;
            }
            if (header.mCommand == eCommand_Read) {
                const ssize_t got = pread(c.mFile, c.mBulk.data(), kBulk, c.mFileOffset);
                Reply(epollFd, c, header, c.mBulk.data(), got < 0 ? 0 : static_cast<std::uint32_t>(got));
            } else {
                std::memcpy(c.mBulk.data(), c.mIn.data() + kHeaderSize, header.mLength);
                Reply(epollFd, c, header, c.mBulk.data(), header.mLength);
            }
            Consume(c, kHeaderSize + header.mLength);
        }
    }

    static void Consume(ReferenceConnection& c, std::size_t bytes) {
        std::memmove(c.mIn.data(), c.mIn.data() + bytes, c.mHave - bytes);
        c.mHave -= bytes;
    }

    void Serve(int epollFd) {
        epoll_event events[64];
        while (!mStop.load()) {
            const int n = epoll_wait(epollFd, events, 64, 50);
            for (int k = 0; k < n; ++k) {
                auto& c = *static_cast<ReferenceConnection*>(events[k].data.ptr);
                if ((events[k].events & EPOLLOUT) && !Flush(epollFd, c)) {
                    continue;
                }
                if (!(events[k].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) {
                    Handle(epollFd, c);
                    continue;
                }
                ssize_t r;
                if (c.mInBulk) {
                    r = recv(c.mFd, c.mBulk.data() + c.mBulkHave, c.mPending.mLength - c.mBulkHave, 0);
                    if (r > 0) {
                        c.mBulkHave += static_cast<std::size_t>(r);
                    }
                } else {
                    r = recv(c.mFd, c.mIn.data() + c.mHave, c.mIn.size() - c.mHave, 0);
                    if (r > 0) {
                        c.mHave += static_cast<std::size_t>(r);
                    }
                }
                if (r == 0 || (r < 0 && errno != EAGAIN)) {
                    epoll_ctl(epollFd, EPOLL_CTL_DEL, c.mFd, nullptr);
                    continue;
                }
                Handle(epollFd, c);
            }
        }
    }

    int mListener = -1;
    std::uint16_t mPort = 0;
    std::vector<int> mEpolls;
    std::thread mAcceptor;
    std::vector<std::thread> mThreads;
    std::vector<ReferenceConnection*> mConnections;  // the acceptor's
    std::atomic<int> mServed{0};                      // connections set up
    std::atomic<bool> mStop{false};
};

// ---------------------------------------------------------------------------
// The pool: the same protocol over the thread pool's shards, as the AFP
// server will serve its sessions: connections accepted by the shards, one
// overlapped receive at a time into a per-connection buffer (greedy: a
// header and a small payload in one call; a large payload straight into its
// buffer with one receive), replies by gather send, the file through a
// bound AsyncFile.

struct PoolConnection;

enum OperationKind { eOperation_Receive, eOperation_Send, eOperation_File };

struct PoolOperation {
    OVERLAPPED mOverlapped;  // first: the completion's pointer is the operation
    PoolConnection* mConnection;
    OperationKind mKind;
};

struct PoolServer;

struct PoolConnection {
    PoolServer* mServer = nullptr;
    SOCKET mSocket = INVALID_SOCKET;
    std::unique_ptr<AsyncFile> mFile;
    UINT64 mFileOffset = 0;
    PoolOperation mReceive{{}, this, eOperation_Receive};
    PoolOperation mSend{{}, this, eOperation_Send};
    PoolOperation mFileOp{{}, this, eOperation_File};
    std::vector<char> mIn = std::vector<char>(kInBuffer);
    std::size_t mHave = 0;
    std::vector<char> mBulk = std::vector<char>(kBulk);
    bool mInBulk = false;
    std::size_t mBulkHave = 0;
    Header mPending{};
    char mReplyHeader[kHeaderSize];

    static void Completed(DWORD error, DWORD bytes, OVERLAPPED* overlapped);

    // Starts the next receive; handles what finishes at once.
    void Receive() {
        for (;;) {
            WSABUF buffer;
            DWORD flags = 0;
            if (mInBulk) {
                buffer = {static_cast<ULONG>(mPending.mLength - mBulkHave), mBulk.data() + mBulkHave};
                flags = kMsgWaitAll;
            } else {
                buffer = {static_cast<ULONG>(mIn.size() - mHave), mIn.data() + mHave};
            }
            DWORD bytes = 0;
            if (WSARecv(mSocket, &buffer, 1, &bytes, &flags, &mReceive.mOverlapped) != 0) {
                if (WSAGetLastError() != WSA_IO_PENDING) {
                    Close();
                }
                return;
            }
            if (!Received(bytes)) {
                return;
            }
        }
    }

    // Takes received bytes; true when the next receive should start now.
    bool Received(DWORD bytes) {
        if (bytes == 0) {
            Close();
            return false;
        }
        if (mInBulk) {
            mBulkHave += bytes;
        } else {
            mHave += bytes;
        }
        return Handle();
    }

    // Handles the request in the buffer, if complete; true when more input
    // is needed now.
    bool Handle() {
        if (mInBulk) {
            if (mBulkHave < mPending.mLength) {
                return true;
            }
            mInBulk = false;
            return WriteFile();
        }
        if (mHave < kHeaderSize) {
            return true;
        }
        Header header;
        std::memcpy(&header, mIn.data(), sizeof header);
        if (header.mCommand == eCommand_Write) {
            const std::size_t with = std::min<std::size_t>(mHave - kHeaderSize, header.mLength);
            std::memcpy(mBulk.data(), mIn.data() + kHeaderSize, with);
            mBulkHave = with;
            mPending = header;
            mInBulk = true;
            Consume(kHeaderSize + with);
            return Handle();
        }
        if (mHave < kHeaderSize + header.mLength) {
            return true;
        }
        mPending = header;
        if (header.mCommand == eCommand_Read) {
            Consume(kHeaderSize);
            return ReadFile();
        }
        std::memcpy(mBulk.data(), mIn.data() + kHeaderSize, header.mLength);
        Consume(kHeaderSize + header.mLength);
        return Reply(mBulk.data(), header.mLength);
    }

    void Consume(std::size_t bytes) {
        std::memmove(mIn.data(), mIn.data() + bytes, mHave - bytes);
        mHave -= bytes;
    }

    bool WriteFile() {
        SetOverlappedOffset(&mFileOp.mOverlapped, mFileOffset);
        DWORD done = 0;
        const DWORD error = mFile->Write(mBulk.data(), mPending.mLength, &mFileOp.mOverlapped, &done);
        if (error != ERROR_IO_PENDING) {
            Close();
        }
        return false;  // the file's completion goes on
    }

    bool ReadFile() {
        SetOverlappedOffset(&mFileOp.mOverlapped, mFileOffset);
        DWORD done = 0;
        const DWORD error = mFile->Read(mBulk.data(), kBulk, &mFileOp.mOverlapped, &done);
        if (error != ERROR_IO_PENDING) {
            Close();
        }
        return false;
    }

    void FileDone(DWORD error, DWORD bytes) {
        if (error != ERROR_SUCCESS) {
            Close();
            return;
        }
        if (mPending.mCommand == eCommand_Read ? Reply(mBulk.data(), bytes) : Reply(nullptr, 0)) {
            Receive();
        }
    }

    // Sends the reply; true when it went at once (the next receive may
    // start), false when its completion goes on.
    bool Reply(char* payload, std::uint32_t length) {
        const Header reply{mPending.mCommand, length, mPending.mId};
        std::memcpy(mReplyHeader, &reply, sizeof reply);
        WSABUF buffers[2] = {{kHeaderSize, mReplyHeader}, {length, payload}};
        DWORD sent = 0;
        if (WSASend(mSocket, buffers, length > 0 ? 2 : 1, &sent, 0, &mSend.mOverlapped) != 0) {
            if (WSAGetLastError() != WSA_IO_PENDING) {
                Close();
            }
            return false;
        }
        return true;
    }

    void Close();
};

struct PoolServer {
    // Pinned, the pool is made from a thread confined to the server
    // processors, so that it makes one shard for each and ties it there;
    // its other blocking workers stay on those processors, as the
    // reference's file calls do.
    explicit PoolServer(int shards) : mPool(gServerCpus.empty() ? static_cast<DWORD>(shards) : 0, 8, 8) {
        const std::vector<int> allowed = AllowedCpus();
        if (!gServerCpus.empty()) {
            SetCpus(gServerCpus);
        }
        mPool.Initialize();
        SetCpus(allowed);
        std::uint16_t port = 0;
        mListener = static_cast<SOCKET>(Listen(&port));
        mPort = port;
        mPool.BindListener(mListener, &Accepted, this);
    }

    ~PoolServer() {
        CloseSocket(mListener);
        // Every client has closed: wait for the connections to go.
        while (mLive.load() > 0) {
            std::this_thread::yield();
        }
        mPool.Shutdown();
    }

    static void Accepted(SOCKET s, void* context) {
        auto* self = static_cast<PoolServer*>(context);
        auto* c = new PoolConnection;
        c->mServer = self;
        c->mSocket = s;
        c->mFileOffset = static_cast<UINT64>(self->mAccepted.fetch_add(1) % 256) * kBulk;
        DWORD error = 0;
        c->mFile = AsyncFile::Open(gFilePath, kFileAccessRead | kFileAccessWrite, eFileDisposition_OpenExisting,
                                   &error);
        SetSocketNoDelay(s, true);
        ++self->mLive;
        if (!c->mFile || !self->mPool.BindIoCompletionCallback(s, &PoolConnection::Completed) ||
            !self->mPool.BindIoCompletionCallback(*c->mFile, &PoolConnection::Completed)) {
            std::fprintf(stderr, "binding failed\n");
            std::exit(1);
        }
        DWORD shard = 0;
        CThreadPool::GetSocketShard(s, &shard);
        gPlacement.Record(static_cast<int>(s), shard);
        c->Receive();
        ++self->mServed;
    }

    BenchPool mPool;
    SOCKET mListener = INVALID_SOCKET;
    std::uint16_t mPort = 0;
    std::atomic<int> mAccepted{0};
    std::atomic<int> mLive{0};
    std::atomic<int> mServed{0};  // connections set up
};

void PoolConnection::Completed(DWORD error, DWORD bytes, OVERLAPPED* overlapped) {
    auto* op = reinterpret_cast<PoolOperation*>(overlapped);
    PoolConnection& c = *op->mConnection;
    switch (op->mKind) {
    case eOperation_Receive:
        if (error != ERROR_SUCCESS) {
            c.Close();
        } else if (c.Received(bytes)) {
            c.Receive();
        }
        break;
    case eOperation_Send:
        if (error == ERROR_SUCCESS) {
            c.Receive();
        }
        break;
    case eOperation_File: c.FileDone(error, bytes); break;
    }
}

void PoolConnection::Close() {
    PoolServer* server = mServer;
    CloseSocket(mSocket);
    delete this;
    --server->mLive;
}

// ---------------------------------------------------------------------------
// Cases

struct Ratios {
    std::vector<double> mRate;
    std::vector<double> mCpu;
    std::vector<double> mP99;
};

void PrepareFile() {
    const char* folder = std::getenv("TMPDIR");
    gFilePath = std::string(folder != nullptr ? folder : "/tmp") + "/reactor_bench." + std::to_string(getpid());
    const int fd = open(gFilePath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::vector<char> block(kBulk, 'f');
    for (int i = 0; i < 256; ++i) {
        if (write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
            std::fprintf(stderr, "cannot prepare %s\n", gFilePath.c_str());
            std::exit(1);
        }
    }
    close(fd);
}

void RunCase(const std::string& name, int connections) {
    const Workload workload = WorkloadFor(name);
    Ratios ratios;
    std::vector<double> referenceRates;
    std::vector<double> poolRates;
    double referenceCpu = 0;
    double poolCpu = 0;
    double referenceP99 = 0;
    double poolP99 = 0;
    for (int round = 0; round < gRounds; ++round) {
        // Alternate which goes first, so that what one leaves behind (page
        // cache, memory, CPU clocks) weighs on both alike.
        RunResult reference{1, 1, 1};
        RunResult pool{1, 1, 1};
        auto runReference = [&] {
            if (gSide != "pool") {
                ReferenceServer server(gThreads);
                reference = Drive(server.Port(), connections, workload, server.Served());
            }
        };
        auto runPool = [&] {
            if (gSide != "reference") {
                PoolServer server(gThreads);
                pool = Drive(server.mPort, connections, workload, server.mServed);
            }
        };
        if (round % 2 == 0) {
            runReference();
            runPool();
        } else {
            runPool();
            runReference();
        }
        ratios.mRate.push_back(pool.mRate / reference.mRate);
        ratios.mCpu.push_back(pool.mCpuPerRequestUs / reference.mCpuPerRequestUs);
        ratios.mP99.push_back(reference.mP99Us > 0 ? pool.mP99Us / reference.mP99Us : 1.0);
        referenceRates.push_back(reference.mRate);
        poolRates.push_back(pool.mRate);
        referenceCpu += reference.mCpuPerRequestUs / gRounds;
        poolCpu += pool.mCpuPerRequestUs / gRounds;
        referenceP99 += reference.mP99Us / gRounds;
        poolP99 += pool.mP99Us / gRounds;
    }
    std::sort(referenceRates.begin(), referenceRates.end());
    std::sort(poolRates.begin(), poolRates.end());
    std::printf("%-6s %4d conn | rate ratio %s (ref %9.0f/s, pool %9.0f/s) | cpu/req ratio %s (ref %6.1f us, pool "
                "%6.1f us) | p99 ratio %s (ref %7.0f us, pool %7.0f us)\n",
                name.c_str(), connections, Triple(ratios.mRate).c_str(), referenceRates[referenceRates.size() / 2],
                poolRates[poolRates.size() / 2], Triple(ratios.mCpu).c_str(), referenceCpu, poolCpu,
                Triple(ratios.mP99).c_str(), referenceP99, poolP99);
    std::fflush(stdout);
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
        } else if (option == "--only") {
            gOnly = value;
        } else if (option == "--side") {
            gSide = value;
        } else if (option == "--connections") {
            gOnlyConnections = std::atoi(value.c_str());
        } else if (option == "--pin") {
            gPin = value != "no";
        }
    }
    if (gPin) {
        const std::vector<int> cpus = AllowedCpus();
        if (cpus.size() >= static_cast<std::size_t>(gThreads)) {
            gServerCpus.assign(cpus.begin(), cpus.begin() + gThreads);
        }
        if (cpus.size() >= static_cast<std::size_t>(gThreads + gClients)) {
            gClientCpus.assign(cpus.begin() + gThreads, cpus.begin() + gThreads + gClients);
        }
    }
    PrepareFile();
    std::printf("reactor benchmark: %d rounds of %.1f s, %d server threads (shards), %d client threads, %u "
                "processors, %s; ratios pool/reference as min/median/max\n",
                gRounds, gSeconds, gThreads, gClients, GetProcessorCount(),
                gServerCpus.empty() ? "threads not pinned"
                                    : (gClientCpus.empty() ? "servers pinned" : "servers and clients pinned"));
    std::printf("targets: round trips >= 0.9 at every count, 1 MiB writes >= 0.9 at 1 connection, cpu/request <= "
                "1.2, p99 at 256 connections <= 1.5\n");
    for (const char* name : {"rt", "write", "read"}) {
        if (!gOnly.empty() && gOnly != name) {
            continue;
        }
        for (int connections : {1, 8, 64, 256}) {
            if (gOnlyConnections != 0 && gOnlyConnections != connections) {
                continue;
            }
            RunCase(name, connections);
        }
    }
    unlink(gFilePath.c_str());
    return 0;
}
