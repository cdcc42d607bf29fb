// Small AFP commands through real sessions of a real user, against a raw
// server of the same framing in the same run and process.
//
// The raw server speaks DSI's framing and nothing more: one epoll set per
// processor, each complete request answered with a reply of the size the
// AFP server's reply has (measured first). For the by-name row it also does
// what the command needs of the file system before answering: fstatat of
// the item and getxattr of its AFP information. Each round runs both sides
// back to back, alternating which goes first, for --seconds each; the
// report gives the ratio AFP/raw as min/median/max over the rounds.
//
//   --row root     FPGetFileDirParms of the volume's root, one session, one
//                  request at a time: p50 latency / the echo's. Target <= 1.3.
//   --row root64   the same over 64 sessions (--sessions), one request each
//                  at a time: rate / the echo's rate. Target >= 0.5.
//   --row byname   FPGetFileDirParms of a file by name, warm, one session, 8
//                  requests in flight (--window): time per request / the raw
//                  server's doing fstatat + getxattr. Target <= 1.5.
//   --row lock     FPByteRangeLockExt lock then unlock of a fork, one session:
//                  p50 of the pair / two echo round trips. Target <= 1.5.
//   --row all      each in turn (the default).
//
//   afp_small_commands_bench [--row R] [--rounds N] [--seconds S]
//                            [--sessions N] [--window N]
//                            [--each-round 1] [--stall-ms MS]
//
// --each-round prints every round's rates and its longest operation on each
// side. --stall-ms MS watches for a stall: when no reply has come for MS
// milliseconds, the process's threads are dumped (kernel stacks and wait
// channels from /proc, then gdb's backtraces) to stderr, at most three times.
//
// The sessions log in as an account the benchmark makes (so the commands run
// as that user, as a Mac's do): it needs root. Built with the tests and the
// benchmarks on (the server comes up as the AFP tests bring it up, with one
// shard per processor as the service has); run it from a Release build.
#include "Service/afp/tests/VolumeSessionFixture.h"
#include "bench/bench_log_levels.h"
#include "bench/bench_support.h"
#include "platform/logon.h"
#include "platform/process_memory.h"
#include "tests/support/TempRoot.h"
#include "tests/support/TestUsers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace afptest;
using BenchClock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::size_t kHeader = 16;
constexpr char kItem[] = "bench-item";
constexpr char kAfpInfoAttribute[] = "user.DosStream.AFP_AfpInfo:$DATA";

std::string gRow = "all";
int gRounds = 5;
double gSeconds = 1.0;
int gSessions = 64;
int gWindow = 8;
bool gEachRound = false;
int gStallMs = 0;

std::uint32_t BE32(const std::uint8_t* at) {
    return static_cast<std::uint32_t>(at[0]) << 24 | static_cast<std::uint32_t>(at[1]) << 16 |
           static_cast<std::uint32_t>(at[2]) << 8 | at[3];
}

void StoreBE(std::uint8_t* at, std::uint32_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i, value >>= 8) {
        at[i] = static_cast<std::uint8_t>(value);
    }
}

// ---------------------------------------------------------------------------
// The raw server: DSI framing, a reply of a set size to each request, and
// (when asked) fstatat + getxattr of an item before each reply.

class RawServer {
public:
    struct Work {
        int mFolder = -1;   // fstatat's folder, -1 for none
        std::string mName;  // the item in it
        std::string mPath;  // the item's path, for getxattr
    };

    RawServer(int threads, std::size_t replyPayload, Work work) : mReplyPayload(replyPayload), mWork(std::move(work)) {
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
    ~RawServer() {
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
        for (Connection* c : mConnections) {
            close(c->mFd);
            delete c;
        }
    }

    // A connection of a client, already accepted by the server.
    int Connect() {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(mPort);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            std::perror("connect");
            std::exit(1);
        }
        SetNoDelay(fd);
        return fd;
    }

private:
    struct Connection {
        int mFd = -1;
        std::vector<std::uint8_t> mIn;
        std::vector<std::uint8_t> mOut;
    };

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
            auto* connection = new Connection{fd, {}, {}};
            mConnections.push_back(connection);
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.ptr = connection;
            epoll_ctl(mEpolls[next++ % mEpolls.size()], EPOLL_CTL_ADD, fd, &event);
        }
    }

    void DoWork() const {
        if (mWork.mFolder < 0) {
            return;
        }
        struct stat status;
        char info[64];
        if (fstatat(mWork.mFolder, mWork.mName.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            std::perror("fstatat");
        }
        getxattr(mWork.mPath.c_str(), kAfpInfoAttribute, info, sizeof info);
    }

    void Serve(int epollFd) {
        epoll_event events[64];
        std::uint8_t buffer[16384];
        while (!mStop.load()) {
            const int n = epoll_wait(epollFd, events, 64, 50);
            for (int k = 0; k < n; ++k) {
                auto* c = static_cast<Connection*>(events[k].data.ptr);
                const ssize_t r = recv(c->mFd, buffer, sizeof buffer, 0);
                if (r <= 0) {
                    epoll_ctl(epollFd, EPOLL_CTL_DEL, c->mFd, nullptr);
                    continue;
                }
                c->mIn.insert(c->mIn.end(), buffer, buffer + r);
                std::size_t at = 0;
                c->mOut.clear();
                while (c->mIn.size() - at >= kHeader) {
                    const std::size_t whole = kHeader + BE32(&c->mIn[at + 8]);
                    if (c->mIn.size() - at < whole) {
                        break;
                    }
                    DoWork();
                    const std::size_t reply = c->mOut.size();
                    c->mOut.resize(reply + kHeader + mReplyPayload, 0);
                    std::memcpy(&c->mOut[reply], &c->mIn[at], kHeader);
                    c->mOut[reply] = 1;  // a reply
                    StoreBE(&c->mOut[reply + 4], 0, 4);
                    StoreBE(&c->mOut[reply + 8], static_cast<std::uint32_t>(mReplyPayload), 4);
                    at += whole;
                }
                c->mIn.erase(c->mIn.begin(), c->mIn.begin() + static_cast<long>(at));
                // Small replies: the socket takes them whole.
                if (!c->mOut.empty()) {
                    send(c->mFd, c->mOut.data(), c->mOut.size(), MSG_NOSIGNAL);
                }
            }
        }
    }

    std::size_t mReplyPayload;
    Work mWork;
    int mListener = -1;
    std::uint16_t mPort = 0;
    std::vector<int> mEpolls;
    std::thread mAcceptor;
    std::vector<std::thread> mThreads;
    std::vector<Connection*> mConnections;  // the acceptor's until the end
    std::atomic<bool> mStop{false};
};

// ---------------------------------------------------------------------------
// The client: on each connection `window` operations in flight; an
// operation is a fixed sequence of commands, each sent when the one before
// it is answered. Replies are matched by request ID.

struct Operation {
    std::vector<Bytes> mSteps;  // AFP command blocks
};

struct DriveResult {
    double mRate = 0;       // operations a second
    double mP50Us = 0;      // of one operation
    double mLongestUs = 0;  // the longest operation
    bool mFailed = false;
};

// What the server's threads wait in when no reply comes (--stall-ms): the
// server runs in this process, so its threads are this process's.
std::atomic<int> gStallDumps{0};

// The first line of a small /proc file, or "?".
std::string FirstLine(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::string line;
    return std::getline(in, line) ? line : std::string("?");
}

void DumpThreads(const char* why) {
    if (gStallDumps++ >= 3) {
        return;
    }
    std::fprintf(stderr, "==== stall: %s; threads of %d ====\n", why, getpid());
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::fprintf(stderr, "%s %s wchan=%s\n", task.path().c_str(), FirstLine(task.path() / "comm").c_str(),
                     FirstLine(task.path() / "wchan").c_str());
        std::ifstream stack(task.path() / "stack");
        std::fprintf(stderr, "%s", std::string(std::istreambuf_iterator<char>(stack), {}).c_str());
    }
    // gdb's view of every thread, run directly (no shell), its output on
    // our standard error.
    const std::string pid = std::to_string(getpid());
    const char* argv[] = {"gdb", "-batch", "-p", pid.c_str(), "-ex", "thread apply all bt", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
    pid_t child = -1;
    if (posix_spawnp(&child, "gdb", &actions, nullptr, const_cast<char* const*>(argv), environ) == 0) {
        int status = 0;
        waitpid(child, &status, 0);
    } else {
        std::fprintf(stderr, "(gdb could not be started)\n");
    }
    posix_spawn_file_actions_destroy(&actions);
}

struct ClientConnection {
    int mFd = -1;
    std::uint16_t mNextID = 0x8000;  // clear of the setup client's numbers
    std::vector<std::int16_t> mSlotOfID = std::vector<std::int16_t>(65536, -1);
    std::vector<int> mStep;
    std::vector<BenchClock::time_point> mStart;
    std::vector<std::uint8_t> mIn;
};

class Client {
public:
    Client(const Operation& operation, int window) : mOperation(operation), mWindow(window) {}

    // Runs on `fds` (shared among a few threads) for gSeconds.
    DriveResult Drive(const std::vector<int>& fds) {
        const int threads = std::min<int>(static_cast<int>(fds.size()), 4);
        std::vector<std::vector<int>> shares(static_cast<std::size_t>(threads));
        for (std::size_t i = 0; i < fds.size(); ++i) {
            shares[i % shares.size()].push_back(fds[i]);
        }
        std::atomic<bool> stop{false};
        std::atomic<bool> failed{false};
        std::vector<std::vector<std::uint32_t>> latencies(shares.size());
        std::vector<std::uint64_t> counts(shares.size(), 0);
        const auto start = BenchClock::now();
        std::vector<std::thread> workers;
        for (std::size_t i = 0; i < shares.size(); ++i) {
            workers.emplace_back([&, i] {
                if (!Run(shares[i], stop, &latencies[i], &counts[i])) {
                    failed = true;
                }
            });
        }
        mLastReply = BenchClock::now().time_since_epoch().count();
        const auto end =
            start + std::chrono::duration_cast<BenchClock::duration>(std::chrono::duration<double>(gSeconds));
        while (BenchClock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(gStallMs > 0 ? 10 : 50));
            const auto quiet = BenchClock::now() - BenchClock::time_point(BenchClock::duration(mLastReply.load()));
            if (gStallMs > 0 && quiet > std::chrono::milliseconds(gStallMs)) {
                char why[64];
                std::snprintf(
                    why, sizeof why, "no reply for %lld ms",
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(quiet).count()));
                DumpThreads(why);
                mLastReply = BenchClock::now().time_since_epoch().count();
            }
        }
        stop = true;
        for (std::thread& t : workers) {
            t.join();
        }
        const double elapsed = std::chrono::duration<double>(BenchClock::now() - start).count();
        DriveResult result;
        std::vector<double> all;
        std::uint64_t total = 0;
        for (std::size_t i = 0; i < shares.size(); ++i) {
            total += counts[i];
            all.insert(all.end(), latencies[i].begin(), latencies[i].end());
        }
        result.mRate = static_cast<double>(total) / elapsed;
        result.mP50Us = all.empty() ? 0 : Median(all);
        result.mLongestUs = all.empty() ? 0 : *std::max_element(all.begin(), all.end());
        result.mFailed = failed.load() || total == 0;
        return result;
    }

private:
    void Send(ClientConnection& c, int slot) {
        const Bytes& afp = mOperation.mSteps[static_cast<std::size_t>(c.mStep[static_cast<std::size_t>(slot)])];
        std::uint8_t packet[kHeader + 256] = {};
        const std::uint16_t id = c.mNextID++;
        c.mSlotOfID[id] = static_cast<std::int16_t>(slot);
        packet[1] = 2;  // DSICommand
        StoreBE(packet + 2, id, 2);
        StoreBE(packet + 8, static_cast<std::uint32_t>(afp.size()), 4);
        std::memcpy(packet + kHeader, afp.data(), afp.size());
        send(c.mFd, packet, kHeader + afp.size(), MSG_NOSIGNAL);
    }

    bool Run(const std::vector<int>& fds, const std::atomic<bool>& stop, std::vector<std::uint32_t>* latencies,
             std::uint64_t* count) {
        const int epollFd = epoll_create1(EPOLL_CLOEXEC);
        std::vector<ClientConnection> connections(fds.size());
        std::size_t outstanding = 0;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            ClientConnection& c = connections[i];
            c.mFd = fds[i];
            SetNonBlocking(c.mFd);
            c.mStep.assign(static_cast<std::size_t>(mWindow), 0);
            c.mStart.assign(static_cast<std::size_t>(mWindow), BenchClock::now());
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.u64 = i;
            epoll_ctl(epollFd, EPOLL_CTL_ADD, c.mFd, &event);
            for (int slot = 0; slot < mWindow; ++slot) {
                Send(c, slot);
                ++outstanding;
            }
        }
        bool ok = true;
        const auto giveUp = BenchClock::now() + std::chrono::duration_cast<BenchClock::duration>(
                                                    std::chrono::duration<double>(gSeconds + 10));
        epoll_event events[64];
        std::uint8_t buffer[16384];
        while (outstanding > 0 && ok) {
            if (BenchClock::now() > giveUp) {
                std::fprintf(stderr, "client: %zu replies never came\n", outstanding);
                ok = false;
                break;
            }
            const int n = epoll_wait(epollFd, events, 64, 100);
            for (int k = 0; k < n && ok; ++k) {
                ClientConnection& c = connections[events[k].data.u64];
                const ssize_t r = recv(c.mFd, buffer, sizeof buffer, 0);
                if (r < 0 && errno == EAGAIN) {
                    continue;
                }
                if (r <= 0) {
                    std::fprintf(stderr, "client: the connection closed\n");
                    ok = false;
                    break;
                }
                c.mIn.insert(c.mIn.end(), buffer, buffer + r);
                std::size_t at = 0;
                while (c.mIn.size() - at >= kHeader) {
                    const std::size_t whole = kHeader + BE32(&c.mIn[at + 8]);
                    if (c.mIn.size() - at < whole) {
                        break;
                    }
                    const bool fromServer = c.mIn[at] == 0;  // a tickle or an attention: no reply of ours
                    const std::uint16_t id = static_cast<std::uint16_t>(c.mIn[at + 2] << 8 | c.mIn[at + 3]);
                    const std::int32_t error = static_cast<std::int32_t>(BE32(&c.mIn[at + 4]));
                    at += whole;
                    if (fromServer) {
                        continue;
                    }
                    const int slot = c.mSlotOfID[id];
                    if (error != 0 || slot < 0) {
                        std::fprintf(stderr, "client: reply %u with error %d\n", id, error);
                        ok = false;
                        break;
                    }
                    c.mSlotOfID[id] = -1;
                    int& step = c.mStep[static_cast<std::size_t>(slot)];
                    if (++step < static_cast<int>(mOperation.mSteps.size())) {
                        Send(c, slot);
                        continue;
                    }
                    const auto now = BenchClock::now();
                    mLastReply = now.time_since_epoch().count();
                    latencies->push_back(
                        static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                       now - c.mStart[static_cast<std::size_t>(slot)])
                                                       .count()));
                    ++*count;
                    step = 0;
                    if (stop.load()) {
                        --outstanding;
                    } else {
                        c.mStart[static_cast<std::size_t>(slot)] = now;
                        Send(c, slot);
                    }
                }
                c.mIn.erase(c.mIn.begin(), c.mIn.begin() + static_cast<long>(at));
            }
        }
        for (const int fd : fds) {
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        }
        close(epollFd);
        return ok;
    }

    const Operation& mOperation;
    int mWindow;
    std::atomic<BenchClock::rep> mLastReply{0};
};

// ---------------------------------------------------------------------------

class SmallCommandsBench : public VolumeSessionFixture {
protected:
    void SetUp() override {
        VolumeSessionFixture::SetUp();
        UseServerAllocatorSettings();  // as the service sets it at its start
        if (std::getenv("QVNT_BENCH_VERBOSE") == nullptr) {
            UseServiceDefaultLogThresholds();
            UseServiceDebugClock();
        }
        WriteTestPAMService(mPAM.Path(), "qvnt-small-commands-bench");
        SetLogonPAMService("qvnt-small-commands-bench", mPAM.Path());
        fs::permissions(mRoot->Path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    }
    void TearDown() override {
        SetLogonPAMService("quorvant", "");
        VolumeSessionFixture::TearDown();
    }

    // `count` sessions of the user with the volume open.
    bool LogIn(const TestUser& user, int count) {
        BringVolumeOnline();
        for (int i = 0; i < count; ++i) {
            std::unique_ptr<dsi::Client> client = Connect();
            if (!client->OpenSession().has_value()) {
                ADD_FAILURE() << "DSIOpenSession " << i;
                return false;
            }
            if (const std::int32_t result = dsi::LogInWithPassword(*client, "AFP3.2", user.Name(), kPassword);
                result != kNoErr) {
                ADD_FAILURE() << "login " << i << ": " << result;
                return false;
            }
            Bytes open{kOpenVol, 0, 0x00, 0x20, 4, 'D', 'a', 't', 'a'};
            const Packet reply = Ask(*client, open);
            if (reply.mErrorCode != kNoErr || reply.mPayload.size() < 4) {
                ADD_FAILURE() << "open volume " << i;
                return false;
            }
            mVolumeID = U16(reply.mPayload, 2);
            mClients.push_back(std::move(client));
        }
        return true;
    }

    // FPGetFileDirParms of `name` in the root ("" for the root itself), the
    // bitmaps a Finder asks with.
    Bytes GetFileDirParms(const std::string& name) const {
        Bytes request{kGetFileDirParms, 0};
        PutU16(request, mVolumeID);
        PutU32(request, kRootID);
        PutU16(request, 0x076F);  // attributes, parent, dates, Finder info, name, ID, fork lengths
        PutU16(request, 0x1F6F);  // attributes, parent, dates, Finder info, name, ID, offspring, owner, group, access
        Append(request, UTF8Path(name));
        return request;
    }

    // Runs `rounds` of AFP beside the raw server; the ratios of each.
    struct Ratios {
        std::vector<double> mP50;   // AFP / raw
        std::vector<double> mTime;  // AFP time per operation / raw's
        std::vector<double> mRate;  // AFP rate / raw's
        std::vector<double> mAfpP50;
        std::vector<double> mRawP50;
        std::vector<double> mAfpRate;
        std::vector<double> mRawRate;
        double mAfpLongestUs = 0;  // the longest operation of any round
        double mRawLongestUs = 0;
    };
    Ratios Compare(const Operation& afp, const Operation& raw, int sessions, int window, std::size_t replyPayload,
                   RawServer::Work work) {
        std::vector<int> afpFds;
        for (int i = 0; i < sessions; ++i) {
            afpFds.push_back(mClients[static_cast<std::size_t>(i)]->Fd());
        }
        RawServer server(static_cast<int>(std::max<DWORD>(1, GetProcessorCount())), replyPayload, std::move(work));
        std::vector<int> rawFds;
        for (int i = 0; i < sessions; ++i) {
            rawFds.push_back(server.Connect());
        }
        Ratios ratios;
        for (int round = 0; round < gRounds; ++round) {
            DriveResult afpResult;
            DriveResult rawResult;
            const auto runAfp = [&] { afpResult = Client(afp, window).Drive(afpFds); };
            const auto runRaw = [&] { rawResult = Client(raw, window).Drive(rawFds); };
            if (round % 2 == 0) {
                runRaw();
                runAfp();
            } else {
                runAfp();
                runRaw();
            }
            if (afpResult.mFailed || rawResult.mFailed) {
                ADD_FAILURE() << "round " << round << (afpResult.mFailed ? ": AFP failed" : ": raw failed");
                break;
            }
            if (gEachRound) {
                std::printf("    round %d: AFP %.0f/s longest %.0f us, raw %.0f/s longest %.0f us\n", round,
                            afpResult.mRate, afpResult.mLongestUs, rawResult.mRate, rawResult.mLongestUs);
                std::fflush(stdout);
            }
            ratios.mP50.push_back(afpResult.mP50Us / std::max(1.0, rawResult.mP50Us));
            ratios.mTime.push_back(rawResult.mRate / afpResult.mRate);
            ratios.mRate.push_back(afpResult.mRate / rawResult.mRate);
            ratios.mAfpP50.push_back(afpResult.mP50Us);
            ratios.mRawP50.push_back(rawResult.mP50Us);
            ratios.mAfpRate.push_back(afpResult.mRate);
            ratios.mRawRate.push_back(rawResult.mRate);
            ratios.mAfpLongestUs = std::max(ratios.mAfpLongestUs, afpResult.mLongestUs);
            ratios.mRawLongestUs = std::max(ratios.mRawLongestUs, rawResult.mLongestUs);
        }
        for (const int fd : rawFds) {
            close(fd);
        }
        return ratios;
    }

    // The size of the reply's payload to one command.
    std::size_t ReplySize(const Bytes& request) {
        const Packet reply = Ask(*mClients.front(), request);
        EXPECT_EQ(reply.mErrorCode, kNoErr);
        return reply.mPayload.size();
    }

    // A stall of the server shows as a longest operation far above the raw
    // side's (a round that lost most of its time shows in the ratios too).
    static void Print(const char* what, const Ratios& r, const std::vector<double>& ratios, const char* target) {
        if (!ratios.empty()) {
            std::printf("  %-44s %s  (target %s)\n", what, Triple(ratios).c_str(), target);
            std::printf("  %-44s AFP %.1f ms, raw %.1f ms\n", "longest operation in any round", r.mAfpLongestUs / 1000,
                        r.mRawLongestUs / 1000);
        }
    }

    static constexpr char kPassword[] = "bench-pw";  // cleartext passwords are 8 bytes at most
    TempRoot mPAM;
    std::vector<std::unique_ptr<dsi::Client>> mClients;
};

bool Runs(const char* row) { return gRow == "all" || gRow == row; }

// A raw operation of `steps` requests of the same size as the AFP ones.
Operation RawLike(const Operation& afp) {
    Operation raw;
    for (const Bytes& step : afp.mSteps) {
        raw.mSteps.push_back(Bytes(step.size(), 0));
    }
    return raw;
}

TEST_F(SmallCommandsBench, Rows) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root (a test account, PAM reading the shadow file)";
    }
    TestUser user("qvsc", kPassword);
    ASSERT_TRUE(user.Made()) << user.Error();
    MakeFile(kItem, 4096);
    fs::permissions(mVolumePath, fs::perms::all);
    ASSERT_EQ(chown((mVolumePath + "/" + kItem).c_str(), user.Uid(), user.Gid()), 0);
    const int sessions = Runs("root64") ? std::max(1, gSessions) : 1;
    ASSERT_TRUE(LogIn(user, sessions));
    std::printf("small AFP commands as user %s: %d rounds of %.1f s, %u processors, load average at start:",
                user.Name().c_str(), gRounds, gSeconds, GetProcessorCount());
    double load[3] = {};
    if (getloadavg(load, 3) == 3) {
        std::printf(" %.2f %.2f %.2f", load[0], load[1], load[2]);
    }
    std::printf("\n(ratios min/median/max over the rounds)\n");
    std::fflush(stdout);

    const Operation root{{GetFileDirParms("")}};
    const std::size_t rootReply = ReplySize(root.mSteps.front());
    if (Runs("root")) {
        const Ratios r = Compare(root, RawLike(root), 1, 1, rootReply, {});
        std::printf("root, 1 session, 1 in flight (AFP p50 %.0f us, echo p50 %.0f us):\n", Median(r.mAfpP50),
                    Median(r.mRawP50));
        Print("FPGetFileDirParms(root) p50 / echo p50", r, r.mP50, "<= 1.3");
        std::fflush(stdout);
    }
    if (Runs("root64")) {
        const Ratios r = Compare(root, RawLike(root), sessions, 1, rootReply, {});
        std::printf("root, %d sessions, 1 in flight each (AFP %.0f/s, echo %.0f/s):\n", sessions, Median(r.mAfpRate),
                    Median(r.mRawRate));
        Print("FPGetFileDirParms(root) rate / echo rate", r, r.mRate, ">= 0.5");
        std::fflush(stdout);
    }
    if (Runs("byname")) {
        // The item as a Mac leaves it: with its Finder information kept.
        Bytes setInfo{kSetFileParms, 0};
        PutU16(setInfo, mVolumeID);
        PutU32(setInfo, kRootID);
        PutU16(setInfo, 0x0020);  // Finder info
        Append(setInfo, UTF8Path(kItem));
        Pad(setInfo);
        const Bytes finderInfo = {'T', 'E', 'X', 'T', 't', 't', 'x', 't'};
        Append(setInfo, finderInfo);
        setInfo.resize(setInfo.size() + 24, 0);
        ASSERT_EQ(Ask(*mClients.front(), setInfo).mErrorCode, kNoErr);
        const Operation byName{{GetFileDirParms(kItem)}};
        const std::size_t reply = ReplySize(byName.mSteps.front());
        RawServer::Work work;
        work.mFolder = open(mVolumePath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        work.mName = kItem;
        work.mPath = mVolumePath + "/" + kItem;
        const Ratios r = Compare(byName, RawLike(byName), 1, gWindow, reply, work);
        close(work.mFolder);
        std::printf("by name, warm, 1 session, %d in flight (AFP %.0f/s, fstatat + getxattr server %.0f/s):\n", gWindow,
                    Median(r.mAfpRate), Median(r.mRawRate));
        Print("FPGetFileDirParms(name) time / raw time", r, r.mTime, "<= 1.5");
        std::fflush(stdout);
    }
    if (Runs("lock")) {
        Bytes open{kOpenFork, 0};
        PutU16(open, mVolumeID);
        PutU32(open, kRootID);
        PutU16(open, 0);
        PutU16(open, 3);  // read and write
        Append(open, UTF8Path(kItem));
        const Packet opened = Ask(*mClients.front(), open);
        ASSERT_EQ(opened.mErrorCode, kNoErr);
        const std::uint16_t fork = U16(opened.mPayload, 2);
        const auto lockRequest = [fork](bool unlock) {
            Bytes request{kByteRangeLockExt, static_cast<std::uint8_t>(unlock ? 1 : 0)};
            PutU16(request, fork);
            PutU64(request, 100);
            PutU64(request, 10);
            return request;
        };
        const Operation pair{{lockRequest(false), lockRequest(true)}};
        const Ratios r = Compare(pair, RawLike(pair), 1, 1, 8, {});
        std::printf("lock + unlock, 1 session (AFP pair p50 %.0f us, two echoes p50 %.0f us):\n", Median(r.mAfpP50),
                    Median(r.mRawP50));
        Print("FPByteRangeLockExt pair p50 / two echoes p50", r, r.mP50, "<= 1.5");
        std::fflush(stdout);
    }
    mClients.clear();
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        const std::string value = argv[i + 1];
        if (option == "--row" &&
            (value == "all" || value == "root" || value == "root64" || value == "byname" || value == "lock")) {
            gRow = value;
        } else if (option == "--rounds") {
            gRounds = std::max(1, std::atoi(value.c_str()));
        } else if (option == "--seconds") {
            gSeconds = std::max(0.1, std::atof(value.c_str()));
        } else if (option == "--sessions") {
            gSessions = std::clamp(std::atoi(value.c_str()), 1, 1000);
        } else if (option == "--each-round") {
            gEachRound = value != "0";
        } else if (option == "--stall-ms") {
            gStallMs = std::max(0, std::atoi(value.c_str()));
        } else if (option == "--window") {
            gWindow = std::clamp(std::atoi(value.c_str()), 1, 25);
        } else {
            std::fprintf(stderr,
                         "usage: afp_small_commands_bench [--row all|root|root64|byname|lock] [--rounds N] "
                         "[--seconds S] [--sessions N] [--window N] [--each-round 1] [--stall-ms MS]\n");
            return 2;
        }
    }
    AFPTestPool::sShards = 0;  // one per processor
    return RUN_ALL_TESTS();
}
