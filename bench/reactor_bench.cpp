// Throughput of the completion-queue reactor against plain blocking
// sockets, measured in the same run over TCP on loopback:
//   - round trips of small requests (one connection, and eight at once),
//   - bulk transfer into the server (receives) and out of it (sends).
// The reactor side is what the AFP server uses: sockets bound to a thread
// pool, overlapped receives and sends, completions run on pool workers.
// The baseline side serves each connection with its own blocking thread.
//
// Prints one line per case with both figures and their ratio (reactor /
// baseline; targets: bulk >= 0.9, round trips >= 0.8), for two ways of
// serving: every completion through the queue, and operations that finish
// at once handled on the spot (skip-on-success). The variants run back to
// back in each round; figures and ratios are medians over the rounds.
//
//   reactor_bench [--samples N] [--round-trips N] [--bulk-mb N] [--workers N]
#include "Service/runtime/ThreadPool.h"
#include "platform/completion_queue.h"
#include "platform/socket.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMessageSize = 64;
constexpr int kBulkChunk = 65536;

int gSamples = 5;
int gRoundTrips = 20000;
long long gBulkBytes = 512LL << 20;
DWORD gWorkers = 4;
// Runs one variant of one case only (for profiling): rt1, rt8, in, out,
// each with -base, -queued or -skip.
std::string gOnly;

class BenchPool : public CThreadPool {
public:
    explicit BenchPool(DWORD workers) : mWorkers(workers) {}

protected:
    void Configure() override {
        mInitialThreads = mWorkers;
        mMinThreadsAllowed = mWorkers;
        mMaxThreadsAllowed = mWorkers;
        mGrowStep = 0;
        mGrowStepHigh = 0;
        mGrowBusyPercent = 100;
        mGrowBusyPercentHigh = 100;
        mShrinkDelayPeriods = 1000000;
        mShrinkQuietPercent = 100;
    }
    void PublishStatistics(DWORD*, DWORD*, DWORD*, DWORD*) override {}

private:
    DWORD mWorkers;
};

SOCKADDR_STORAGE Loopback() {
    SOCKADDR_STORAGE address;
    ParseSocketAddress("127.0.0.1", 0, &address);
    return address;
}

// `count` connected TCP pairs: first = server side, second = client side.
std::vector<std::pair<SOCKET, SOCKET>> Connect(int count) {
    const SOCKET listener = OpenSocket(kAddressFamilyIPv4, kSocketTypeStream, kIpProtocolTcp);
    BindSocket(listener, Loopback());
    ListenOnSocket(listener, 64);
    SOCKADDR_STORAGE address;
    GetSocketName(listener, &address);
    std::vector<std::pair<SOCKET, SOCKET>> pairs;
    for (int i = 0; i < count; ++i) {
        const SOCKET client = OpenSocket(kAddressFamilyIPv4, kSocketTypeStream, kIpProtocolTcp);
        ConnectSocket(client, address);
        const SOCKET server = AcceptSocket(listener, nullptr);
        SetSocketNoDelay(client, true);
        SetSocketNoDelay(server, true);
        pairs.emplace_back(server, client);
    }
    CloseSocket(listener);
    return pairs;
}

void CloseAll(const std::vector<std::pair<SOCKET, SOCKET>>& pairs) {
    for (const auto& [server, client] : pairs) {
        CloseSocket(server);
        CloseSocket(client);
    }
}

bool RecvExactly(SOCKET s, char* buffer, int length) {
    int done = 0;
    while (done < length) {
        const int r = RecvSocket(s, buffer + done, length - done, 0);
        if (r <= 0) {
            return false;
        }
        done += r;
    }
    return true;
}

// The client side of the round-trip cases: `trips` requests, each answered
// before the next is sent.
void PingPong(SOCKET client, int trips) {
    char message[kMessageSize];
    std::memset(message, 'q', sizeof message);
    for (int i = 0; i < trips; ++i) {
        SendSocket(client, message, sizeof message, 0);
        if (!RecvExactly(client, message, sizeof message)) {
            std::fprintf(stderr, "round trip %d failed\n", i);
            std::exit(1);
        }
    }
}

// ---------------------------------------------------------------------------
// Servers

// An echo connection served by the pool, as an overlapped server keeps one:
// a receive always pending, re-armed as soon as a request is in and its
// reply is on its way. In skip-on-success mode, operations that finish at
// once are handled on the spot.
struct EchoConnection;

struct EchoOperation {
    OVERLAPPED mOverlapped;  // first
    EchoConnection* mConnection;
    bool mIsSend;
};

struct EchoConnection {
    SOCKET mSocket = INVALID_SOCKET;
    bool mSkip = false;
    EchoOperation mReceive{{}, this, false};
    EchoOperation mSend{{}, this, true};
    char mIn[kMessageSize];
    char mOut[kMessageSize];

    void Reply(DWORD bytes) {
        std::memcpy(mOut, mIn, bytes);
        WSABUF wsabuf{bytes, mOut};
        WSASend(mSocket, &wsabuf, 1, nullptr, 0, &mSend.mOverlapped);
    }

    void Receive() {
        for (;;) {
            WSABUF wsabuf{sizeof mIn, mIn};
            DWORD bytes = 0;
            if (WSARecv(mSocket, &wsabuf, 1, &bytes, nullptr, &mReceive.mOverlapped) != 0 || !mSkip ||
                bytes == 0) {
                return;  // pending (or queued), or the end
            }
            Reply(bytes);
        }
    }

    static void Completed(DWORD error, DWORD bytes, OVERLAPPED* overlapped) {
        auto* op = reinterpret_cast<EchoOperation*>(overlapped);
        if (op->mIsSend || error != ERROR_SUCCESS || bytes == 0) {
            return;
        }
        op->mConnection->Reply(bytes);
        op->mConnection->Receive();
    }
};

// A bulk receiver served by the pool: receive into 64 KB until the peer
// closes, then signal.
struct BulkReceiver {
    OVERLAPPED mOverlapped;  // first
    SOCKET mSocket = INVALID_SOCKET;
    bool mSkip = false;
    std::vector<char> mBuffer = std::vector<char>(kBulkChunk);
    long long mReceived = 0;
    Event mDone{eEventReset_Manual};

    void Receive() {
        for (;;) {
            WSABUF wsabuf{static_cast<ULONG>(mBuffer.size()), mBuffer.data()};
            DWORD bytes = 0;
            if (WSARecv(mSocket, &wsabuf, 1, &bytes, nullptr, &mOverlapped) == SOCKET_ERROR) {
                if (WSAGetLastError() != WSA_IO_PENDING) {
                    mDone.Set();
                }
                return;
            }
            if (!mSkip) {
                return;  // the packet follows
            }
            if (bytes == 0) {
                mDone.Set();
                return;
            }
            mReceived += bytes;
        }
    }

    static void Completed(DWORD error, DWORD bytes, OVERLAPPED* overlapped) {
        auto* self = reinterpret_cast<BulkReceiver*>(overlapped);
        if (error != ERROR_SUCCESS || bytes == 0) {
            self->mDone.Set();
            return;
        }
        self->mReceived += bytes;
        self->Receive();
    }
};

// A bulk sender served by the pool: send 64 KB pieces until the total.
struct BulkSender {
    OVERLAPPED mOverlapped;  // first
    SOCKET mSocket = INVALID_SOCKET;
    bool mSkip = false;
    std::vector<char> mBuffer = std::vector<char>(kBulkChunk, 'b');
    long long mToSend = 0;

    void Send() {
        while (mToSend > 0) {
            const long long piece = std::min<long long>(mToSend, kBulkChunk);
            WSABUF wsabuf{static_cast<ULONG>(piece), mBuffer.data()};
            DWORD sent = 0;
            if (WSASend(mSocket, &wsabuf, 1, &sent, 0, &mOverlapped) != 0 || !mSkip) {
                return;  // the packet follows
            }
            mToSend -= sent;
        }
        ShutdownSocket(mSocket, SD_SEND);
    }

    static void Completed(DWORD error, DWORD bytes, OVERLAPPED* overlapped) {
        auto* self = reinterpret_cast<BulkSender*>(overlapped);
        if (error != ERROR_SUCCESS) {
            return;
        }
        self->mToSend -= bytes;
        self->Send();
    }
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// ---------------------------------------------------------------------------
// Cases: each returns a rate (round trips or bytes per second).

double RoundTripsBlocking(int connections) {
    auto pairs = Connect(connections);
    std::vector<std::thread> servers;
    for (const auto& pair : pairs) {
        const SOCKET server = pair.first;
        servers.emplace_back([server] {
            char message[kMessageSize];
            while (RecvExactly(server, message, sizeof message)) {
                SendSocket(server, message, sizeof message, 0);
            }
        });
    }
    const auto start = Clock::now();
    std::vector<std::thread> clients;
    for (const auto& pair : pairs) {
        const SOCKET client = pair.second;
        clients.emplace_back([client] { PingPong(client, gRoundTrips); });
    }
    for (std::thread& t : clients) {
        t.join();
    }
    const double elapsed = Seconds(Clock::now() - start);
    for (const auto& pair : pairs) {
        ShutdownSocket(pair.second, SD_SEND);
    }
    for (std::thread& t : servers) {
        t.join();
    }
    CloseAll(pairs);
    return connections * gRoundTrips / elapsed;
}

double RoundTripsReactor(int connections, DWORD workers, bool skip) {
    BenchPool pool(workers);
    pool.Initialize();
    auto pairs = Connect(connections);
    std::vector<EchoConnection> echo(static_cast<std::size_t>(connections));
    for (EchoConnection& c : echo) {
        c.mReceive.mConnection = &c;
        c.mSend.mConnection = &c;
    }
    for (std::size_t i = 0; i < echo.size(); ++i) {
        echo[i].mSocket = pairs[i].first;
        echo[i].mSkip = skip;
        pool.BindIoCompletionCallback(echo[i].mSocket, &EchoConnection::Completed);
        if (skip) {
            SetFileCompletionNotificationModes(echo[i].mSocket, FILE_SKIP_COMPLETION_PORT_ON_SUCCESS);
        }
        echo[i].Receive();
    }
    const auto start = Clock::now();
    std::vector<std::thread> clients;
    for (const auto& pair : pairs) {
        const SOCKET client = pair.second;
        clients.emplace_back([client] { PingPong(client, gRoundTrips); });
    }
    for (std::thread& t : clients) {
        t.join();
    }
    const double elapsed = Seconds(Clock::now() - start);
    CloseAll(pairs);
    pool.Shutdown();
    return connections * gRoundTrips / elapsed;
}

// Bulk into the server: a blocking client sends, the server receives.
void SendBulk(SOCKET client) {
    std::vector<char> chunk(kBulkChunk, 'c');
    long long left = gBulkBytes;
    while (left > 0) {
        const int piece = static_cast<int>(std::min<long long>(left, kBulkChunk));
        const int sent = SendSocket(client, chunk.data(), piece, 0);
        if (sent <= 0) {
            std::fprintf(stderr, "bulk send failed\n");
            std::exit(1);
        }
        left -= sent;
    }
    ShutdownSocket(client, SD_SEND);
}

long long ReceiveAll(SOCKET s) {
    std::vector<char> chunk(kBulkChunk);
    long long total = 0;
    int r;
    while ((r = RecvSocket(s, chunk.data(), kBulkChunk, 0)) > 0) {
        total += r;
    }
    return total;
}

double BulkInBlocking() {
    auto pairs = Connect(1);
    long long received = 0;
    const auto start = Clock::now();
    std::thread server([&] { received = ReceiveAll(pairs[0].first); });
    SendBulk(pairs[0].second);
    server.join();
    const double elapsed = Seconds(Clock::now() - start);
    CloseAll(pairs);
    return received / elapsed;
}

double BulkInReactor(DWORD workers, bool skip) {
    BenchPool pool(workers);
    pool.Initialize();
    auto pairs = Connect(1);
    BulkReceiver receiver;
    receiver.mSocket = pairs[0].first;
    receiver.mSkip = skip;
    pool.BindIoCompletionCallback(receiver.mSocket, &BulkReceiver::Completed);
    if (skip) {
        SetFileCompletionNotificationModes(receiver.mSocket, FILE_SKIP_COMPLETION_PORT_ON_SUCCESS);
    }
    const auto start = Clock::now();
    receiver.Receive();
    SendBulk(pairs[0].second);
    receiver.mDone.Wait();
    const double elapsed = Seconds(Clock::now() - start);
    CloseAll(pairs);
    pool.Shutdown();
    return receiver.mReceived / elapsed;
}

// Bulk out of the server: the server sends, a blocking client receives.
double BulkOutBlocking() {
    auto pairs = Connect(1);
    const auto start = Clock::now();
    std::thread server([&] { SendBulk(pairs[0].first); });
    const long long received = ReceiveAll(pairs[0].second);
    server.join();
    const double elapsed = Seconds(Clock::now() - start);
    CloseAll(pairs);
    return received / elapsed;
}

double BulkOutReactor(DWORD workers, bool skip) {
    BenchPool pool(workers);
    pool.Initialize();
    auto pairs = Connect(1);
    BulkSender sender;
    sender.mSocket = pairs[0].first;
    sender.mToSend = gBulkBytes;
    sender.mSkip = skip;
    pool.BindIoCompletionCallback(sender.mSocket, &BulkSender::Completed);
    if (skip) {
        SetFileCompletionNotificationModes(sender.mSocket, FILE_SKIP_COMPLETION_PORT_ON_SUCCESS);
    }
    const auto start = Clock::now();
    sender.Send();
    const long long received = ReceiveAll(pairs[0].second);
    const double elapsed = Seconds(Clock::now() - start);
    CloseAll(pairs);
    pool.Shutdown();
    return received / elapsed;
}

// Runs the three variants back to back `gSamples` times (after a warm-up),
// so that a change in the machine's load hits all three alike, and reports
// the median of each and the median of the per-round ratios.
struct Measured {
    double mBaseline;
    double mQueued;
    double mSkip;
    double mQueuedRatio;
    double mSkipRatio;
};

double MedianOf(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

Measured Measure(const std::function<double()>& baseline, const std::function<double(bool)>& reactor) {
    baseline();
    reactor(false);
    reactor(true);
    std::vector<double> base;
    std::vector<double> queued;
    std::vector<double> skip;
    std::vector<double> queuedRatio;
    std::vector<double> skipRatio;
    for (int i = 0; i < gSamples; ++i) {
        base.push_back(baseline());
        queued.push_back(reactor(false));
        skip.push_back(reactor(true));
        queuedRatio.push_back(queued.back() / base.back());
        skipRatio.push_back(skip.back() / base.back());
    }
    return {MedianOf(base), MedianOf(queued), MedianOf(skip), MedianOf(queuedRatio), MedianOf(skipRatio)};
}

void Report(const char* name, const char* unit, double scale, const Measured& m, double target) {
    auto verdict = [&](double ratio) { return ratio >= target ? "ok" : "BELOW"; };
    std::printf("%-27s baseline %8.1f %-4s | queued %8.1f  ratio %4.2f %-5s | skip-on-success %8.1f  ratio %4.2f %s\n",
                name, m.mBaseline / scale, unit, m.mQueued / scale, m.mQueuedRatio, verdict(m.mQueuedRatio),
                m.mSkip / scale, m.mSkipRatio, verdict(m.mSkipRatio));
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        const long long value = std::atoll(argv[i + 1]);
        if (option == "--samples") {
            gSamples = static_cast<int>(value);
        } else if (option == "--round-trips") {
            gRoundTrips = static_cast<int>(value);
        } else if (option == "--bulk-mb") {
            gBulkBytes = value << 20;
        } else if (option == "--workers") {
            gWorkers = static_cast<DWORD>(value);
        } else if (option == "--only") {
            gOnly = argv[i + 1];
        }
    }
    std::printf("reactor benchmark: %d samples (median), %d round trips of %d bytes, %lld MB bulk, %u pool workers, "
                "%u processors\n",
                gSamples, gRoundTrips, kMessageSize, gBulkBytes >> 20, gWorkers, GetProcessorCount());
    if (!gOnly.empty()) {
        const std::map<std::string, std::function<double()>> cases = {
            {"rt1-base", [] { return RoundTripsBlocking(1); }},
            {"rt1-queued", [] { return RoundTripsReactor(1, gWorkers, false); }},
            {"rt1-skip", [] { return RoundTripsReactor(1, gWorkers, true); }},
            {"rt8-base", [] { return RoundTripsBlocking(8); }},
            {"rt8-queued", [] { return RoundTripsReactor(8, gWorkers, false); }},
            {"rt8-skip", [] { return RoundTripsReactor(8, gWorkers, true); }},
            {"in-base", &BulkInBlocking},
            {"in-queued", [] { return BulkInReactor(gWorkers, false); }},
            {"in-skip", [] { return BulkInReactor(gWorkers, true); }},
            {"out-base", &BulkOutBlocking},
            {"out-queued", [] { return BulkOutReactor(gWorkers, false); }},
            {"out-skip", [] { return BulkOutReactor(gWorkers, true); }},
        };
        const auto found = cases.find(gOnly);
        if (found == cases.end()) {
            std::fprintf(stderr, "unknown case %s\n", gOnly.c_str());
            return 2;
        }
        for (int i = 0; i < gSamples; ++i) {
            std::printf("%s %.1f\n", gOnly.c_str(), found->second());
        }
        return 0;
    }
    std::printf("targets: round trips >= 0.8, bulk >= 0.9 of the blocking baseline\n");
    for (int connections : {1, 8}) {
        const Measured m = Measure([&] { return RoundTripsBlocking(connections); },
                                   [&](bool skip) { return RoundTripsReactor(connections, gWorkers, skip); });
        Report(connections == 1 ? "round trips, 1 connection" : "round trips, 8 connections", "k/s", 1e3, m, 0.8);
    }
    Report("bulk into the server", "MB/s", 1 << 20,
           Measure(&BulkInBlocking, [](bool skip) { return BulkInReactor(gWorkers, skip); }), 0.9);
    Report("bulk out of the server", "MB/s", 1 << 20,
           Measure(&BulkOutBlocking, [](bool skip) { return BulkOutReactor(gWorkers, skip); }), 0.9);
    return 0;
}
