// Bulk transfers through real AFP sessions against raw loopback TCP of the
// same bytes, in the same run and process; and the small-file case.
//
// Bulk: each session opens a file of the volume and moves its share of the
// total (default 1 GiB) in requests of one server quantum (64 KiB unless
// --quantum says otherwise), eight requests in flight: FPWriteExt through
// DSIWrite, FPFlushFork at the end (so the data has reached the file),
// then FPReadExt of the same bytes. The raw side sends and receives the
// same bytes over plain TCP in the same size of writes, one server thread
// per connection. Writes have a second reference: the same bytes written
// with pwrite to files of the volume's file system, one thread and one
// file a session, fsync at the end (what the disk takes from one copy; not
// a bound: the file system overlaps its work with the network's); and the
// same written behind as the server writes (the file's pages handed to the
// disk after each 4 MiB, without waiting): what the volume takes at most
// from a writer that overlaps the two, the bound of the flushed writes
// wherever the network is faster than the volume. A third
// reference for writes is the splice prototype: the same pipelined
// FPWriteExt packets served by a thread per connection that splices each
// payload from the socket through a pipe into its file and syncs at the
// end: what the kernel charges a write path with nothing of its own; and
// its twin that receives each payload into memory and writes it with
// pwrite. Reads have two prototypes of the same kind, reading the same
// files: a thread per connection that sends each reply's header and then
// its data straight from the file (sendfile), as the server's planned
// reads do; and the same with header and data laid out whole in one file,
// one sendfile a reply: the most that sending both in one call could
// save. All prototypes' sockets get the sessions' socket options
// (buffer sizes and TCP_NODELAY), so that they pay for the same receive
// window and send their answers alike (with 64 KiB buffers on loopback,
// the receiver's reads open the window and so run the sender's transmit
// too, on the receiver's CPU). At 1 and 8 sessions each round runs every
// side back to back, which side goes first alternating; the report gives
// the ratios AFP/raw TCP (and AFP/pwrite and prototype/raw TCP) of
// throughput and the server's CPU time per GiB moved (every
// thread of the process but the clients'; the prototypes' and raw TCP's
// serving threads), as min/median/max over the rounds. For writes, raw
// TCP runs a second time with the sessions' socket options on its
// receiving side: what the receive window costs a receiver that keeps no
// byte, in CPU and in rate (the sessions' window bounds every server that
// keeps it); and the server's CPU per GiB written over
// the receive prototype's, round by round, is what the server spends
// beyond the bare receive and write. Targets: reads 0.9 of raw TCP or
// better at 0.4 s of CPU per GiB or less; flushed writes 0.6 or better at
// 0.5 s per GiB or less.
//
// Small files: one session creates files, opens each, writes 4 KiB and
// closes it (four round trips a file), then lists the folder with
// FPEnumerateExt2; the report gives files and listed items per second.
//
//   afp_transfer_bench [--rounds N] [--mib M] [--files N] [--request BYTES]
//                      [--window N] [--folder DIR] [--only write|read]
//                      [--socket-buffers BYTES|system] [--quantum BYTES]
//
// --quantum sets the server quantum (default 64 KiB, the setting's
// default; 1048576 is the tuning the README gives for bulk copies).
// --request sets the size of each read and write (default one quantum;
// at most that). --window sets how many requests each session
// keeps in flight (default 8, at most 25: the server stops reading a
// session's requests while MaxIORequestsPerSession, 25, wait). --folder
// (or QVNT_BENCH_FOLDER) puts the volume in a new folder inside DIR,
// removed at the end. --only runs one direction of the bulk cases (to
// profile it; reads still need the AFP writes before them).
// --socket-buffers sets the sessions' TCP_SO_RCVBUF and TCP_SO_SNDBUF: by
// default the server's own (64 KiB each, which on Linux also turns off the
// kernel's tuning of the receive window); "system" leaves both to the
// kernel, as the raw side's sockets are. The volume's
// file system must give 64-bit file handles (tmpfs does not): an ext4 image on /dev/shm, loop-mounted,
// measures the server without the disk. By default the volume lies in the
// temporary folder of the tests.
//
// Built with the tests and the benchmarks on (the server comes up as the
// AFP tests bring it up, with one shard per CPU as the service has); run it
// from a Release build.
#include "Service/afp/tests/VolumeSessionFixture.h"
#include "Service/catalog/afp_fork.h"
#include "Service/foundation/base/server_settings.h"
#include "bench/bench_log_levels.h"
#include "platform/process_memory.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace afptest;
using BenchClock = std::chrono::steady_clock;

constexpr std::size_t kDefaultQuantum = 65536;
constexpr std::size_t kMostQuantum = 16u << 20;
constexpr std::uint8_t kCloseFork = 4;
constexpr std::uint8_t kCreateFile = 7;
constexpr std::uint8_t kFlushFork = 11;
constexpr std::uint8_t kOpenFork = 26;
constexpr std::uint8_t kReadExt = 60;
constexpr std::uint8_t kSetForkParms = 31;
constexpr std::uint8_t kWriteExt = 61;
constexpr std::uint8_t kDSICommand = 2;
constexpr std::uint8_t kDSIWrite = 6;

int gRounds = 5;
std::size_t gMiB = 1024;
int gFiles = 10000;
std::size_t gQuantum = kDefaultQuantum;
std::size_t gRequest = 0;  // 0: one quantum
int gWindow = 8;
DWORD gSocketBuffers = 0;  // 0: the server's settings; else TCP_SO_RCVBUF and TCP_SO_SNDBUF
std::string gFolder;
std::string gOnly;  // "write", "read" or empty for both

bool Runs(const char* direction) { return gOnly.empty() || gOnly == direction; }

double Seconds(BenchClock::time_point start) {
    return std::chrono::duration<double>(BenchClock::now() - start).count();
}

double CPUSeconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The bench's own threads are named, so that a profile tells them from
// the server's (which keep the program's name).
void NameThread(const char* name) { pthread_setname_np(pthread_self(), name); }

// A loopback client of `listener` (on `port`), with TCP_NODELAY as a Mac's
// connection has, added to *clients; the accepted server end is returned.
int ConnectOne(int listener, int port, std::vector<int>* clients) {
    const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
    const int one = 1;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    clients->push_back(client);
    return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

// Runs `drive(client)` on a thread per client and waits for them, then for
// the servers, and closes the clients: the seconds until the clients were
// done.
template <class Drive>
double DriveClients(const std::vector<int>& clients, std::vector<std::thread>& servers, Drive drive) {
    const auto start = BenchClock::now();
    std::vector<std::thread> movers;
    for (const int client : clients) {
        movers.emplace_back([client, &drive] { drive(client); });
    }
    for (std::thread& mover : movers) {
        mover.join();
    }
    const double seconds = Seconds(start);
    for (std::thread& server : servers) {
        server.join();
    }
    for (const int client : clients) {
        close(client);
    }
    return seconds;
}

// CPU time of the calling thread from now until the object goes, added to
// a total (the clients' share, taken from the process's).
class ThreadCPU {
public:
    explicit ThreadCPU(std::atomic<double>& total) : mTotal(total), mStart(CPUSeconds(RUSAGE_THREAD)) {}
    ~ThreadCPU() {
        const double used = CPUSeconds(RUSAGE_THREAD) - mStart;
        double seen = mTotal.load();
        while (!mTotal.compare_exchange_weak(seen, seen + used)) {
        }
    }
    ThreadCPU(const ThreadCPU&) = delete;
    ThreadCPU& operator=(const ThreadCPU&) = delete;

private:
    std::atomic<double>& mTotal;
    const double mStart;
};

bool WriteAll(int fd, const iovec* parts, int count) {
    std::vector<iovec> left(parts, parts + count);
    std::size_t first = 0;
    while (first < left.size()) {
        const ssize_t n = writev(fd, left.data() + first, static_cast<int>(left.size() - first));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        std::size_t done = static_cast<std::size_t>(n);
        while (first < left.size() && done >= left[first].iov_len) {
            done -= left[first++].iov_len;
        }
        if (first < left.size()) {
            left[first].iov_base = static_cast<char*>(left[first].iov_base) + done;
            left[first].iov_len -= done;
        }
    }
    return true;
}

// `flags` go to recv: MSG_WAITALL asks for as few receives as the socket
// allows (all of these descriptors are sockets).
bool ReadAll(int fd, std::uint8_t* into, std::size_t length, int flags = 0) {
    while (length > 0) {
        const ssize_t n = recv(fd, into, length, flags);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        into += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

void PutBE(std::uint8_t* at, std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i, value >>= 8) {
        at[i] = static_cast<std::uint8_t>(value);
    }
}

// FPReadExt and FPWriteExt on one session's socket, several in flight.
class Pipeline {
public:
    Pipeline(int fd, std::uint16_t fork) : mFd(fd), mFork(fork), mReply(gQuantum + 64) {}

    // Sends the request for the quantum at `offset` (with `data` for a write).
    bool Send(bool write, std::uint64_t offset, const std::uint8_t* data) {
        std::uint8_t packet[16 + 20] = {};
        packet[1] = write ? kDSIWrite : kDSICommand;
        PutBE(packet + 2, mNextID++, 2);
        PutBE(packet + 4, write ? 20 : 0, 4);  // where the data starts
        PutBE(packet + 8, 20 + (write ? gRequest : 0), 4);
        std::uint8_t* afp = packet + 16;
        afp[0] = write ? kWriteExt : kReadExt;
        PutBE(afp + 2, mFork, 2);
        PutBE(afp + 4, offset, 8);
        PutBE(afp + 12, gRequest, 8);
        iovec parts[2] = {{packet, sizeof packet}, {const_cast<std::uint8_t*>(data), write ? gRequest : 0}};
        return WriteAll(mFd, parts, write ? 2 : 1);
    }
    // Reads one reply whole; false on a short read or an AFP error. As a
    // client that keeps requests in flight reads, the reply's data and
    // the next reply's header come in one read when both are there
    // (`more`: another reply is awaited), so that the client spends one
    // call a reply, as the raw client does. The server's own requests (a
    // tickle while the session sat idle) are read and passed over.
    bool Receive(bool more) {
        for (;;) {
            if (!ReadAll(mFd, mHeader + mHeaderHave, sizeof mHeader - mHeaderHave)) {
                return false;
            }
            mHeaderHave = 0;
            const std::uint8_t* header = mHeader;
            const bool reply = header[0] == 1;
            const std::uint32_t error =
                static_cast<std::uint32_t>(header[4]) << 24 | header[5] << 16 | header[6] << 8 | header[7];
            const std::size_t length =
                static_cast<std::size_t>(header[8]) << 24 | header[9] << 16 | header[10] << 8 | header[11];
            if (length > mReply.size()) {
                return false;
            }
            std::size_t got = 0;
            while (got < length) {
                iovec parts[2] = {{mReply.data() + got, length - got}, {mHeader, sizeof mHeader}};
                const ssize_t n = readv(mFd, parts, reply && more ? 2 : 1);
                if (n < 0 && errno == EINTR) {
                    continue;
                }
                if (n <= 0) {
                    return false;
                }
                got += static_cast<std::size_t>(n);
            }
            mHeaderHave = got - length;
            if (!reply) {
                continue;
            }
            // The read that reaches the end of the fork says so (afpEofErr).
            if (error != 0 && error != static_cast<std::uint32_t>(kEofErr)) {
                std::fprintf(stderr, "a reply with error %d\n", static_cast<int>(error));
                return false;
            }
            return true;
        }
    }
    // Moves `bytes` from `start`, gWindow requests in flight.
    bool Run(bool write, std::uint64_t start, std::uint64_t bytes, const std::uint8_t* data) {
        const std::uint64_t requests = bytes / gRequest;
        std::uint64_t sent = 0;
        for (; sent < std::min<std::uint64_t>(static_cast<std::uint64_t>(gWindow), requests); ++sent) {
            if (!Send(write, start + sent * gRequest, data)) {
                return false;
            }
        }
        for (std::uint64_t done = 0; done < requests; ++done) {
            if (!Receive(done + 1 < requests)) {
                return false;
            }
            if (sent < requests && !Send(write, start + sent++ * gRequest, data)) {
                return false;
            }
        }
        return true;
    }

private:
    int mFd;
    std::uint16_t mFork;
    std::uint16_t mNextID = 0x4000;  // clear of the setup client's own numbers
    std::vector<std::uint8_t> mReply;
    std::uint8_t mHeader[16] = {};  // the next reply's header, as far as it came
    std::size_t mHeaderHave = 0;
};

// A reference's serving socket gets the options the sessions' sockets get:
// their buffers (the server's TCP_SO_RCVBUF and TCP_SO_SNDBUF, 64 KiB by
// default, or the system's), so that both sides pay for the same receive
// window, and TCP_NODELAY, so that each answer leaves as the server's does.
void SessionSocketOptions(int fd) {
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const DWORD buffers = gSocketBuffers != 0 ? gSocketBuffers : static_cast<DWORD>(kDefaultQuantum);
    if (static_cast<LONG>(buffers) < 0) {
        return;
    }
    const int size = static_cast<int>(buffers);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

// A listening socket on a free loopback port, which goes to *port.
int ListenOnLoopback(int backlog, std::uint16_t* port) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(listener, reinterpret_cast<sockaddr*>(&address), length);
    listen(listener, backlog);
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    *port = ntohs(address.sin_port);
    return listener;
}

// Plain TCP of the same bytes: one server thread per connection, which
// drains what the client sends (write) or sends what it asks for (read).
class RawPeer {
public:
    // `sessionOptions`: the serving sockets get the sessions' options.
    RawPeer(int connections, bool sessionOptions) : mSessionOptions(sessionOptions) {
        mListener = ListenOnLoopback(connections, &mPort);
    }
    ~RawPeer() { close(mListener); }

    // Seconds for `connections` clients to move `bytes` in all; the CPU
    // time of the serving threads is added to *serverCPU.
    double Transfer(bool write, int connections, std::uint64_t bytes, double* serverCPU) {
        std::atomic<double> cpu{0};
        const std::uint64_t share = bytes / static_cast<std::uint64_t>(connections);
        std::vector<int> clients;
        std::vector<std::thread> servers;
        for (int i = 0; i < connections; ++i) {
            const int server = ConnectOne(mListener, mPort, &clients);
            if (mSessionOptions) {
                SessionSocketOptions(server);
            }
            servers.emplace_back([server, write, share, &cpu] {
                NameThread("raw-server");
                const ThreadCPU counted(cpu);
                Serve(server, !write, share);
            });
        }
        const double seconds = DriveClients(clients, servers, [write, share](int client) {
            NameThread("raw-client");
            Serve(client, write, share);
        });
        *serverCPU = cpu.load();
        return seconds;
    }

private:
    // Sends (`send`) or receives `bytes` in quanta; the receiver answers
    // each quantum with 8 bytes, as an AFP write is answered.
    static void Serve(int fd, bool send, std::uint64_t bytes) {
        std::vector<std::uint8_t> buffer(gRequest, 0x5A);
        std::uint8_t ack[8] = {};
        const std::uint64_t quanta = bytes / gRequest;
        if (send) {
            std::thread acks([fd, quanta] {
                std::uint8_t got[8];
                for (std::uint64_t i = 0; i < quanta && ReadAll(fd, got, sizeof got); ++i) {
                }
            });
            for (std::uint64_t i = 0; i < quanta; ++i) {
                iovec part = {buffer.data(), gRequest};
                WriteAll(fd, &part, 1);
            }
            acks.join();
        } else {
            for (std::uint64_t i = 0; i < quanta && ReadAll(fd, buffer.data(), gRequest); ++i) {
                iovec part = {ack, sizeof ack};
                WriteAll(fd, &part, 1);
            }
        }
    }

    const bool mSessionOptions;
    int mListener = -1;
    std::uint16_t mPort = 0;
};

// The write path the server's large writes follow, stripped to its bones: a
// thread per connection reads each FPWriteExt's DSI header and command
// (the pipelined client's own packets), splices the data from the socket
// through a pipe of a MiB into the file at its offset, answers with the
// reply's header and end offset, and syncs the file before the last
// answer. No sessions, shards, queues, checks or accounting: what is left
// is what the kernel charges for the bytes. Measured beside the server, it
// tells how much of the server's CPU per GiB is its own.
//
// The same peer with plain receives (`receives` true) takes each payload
// with one recv(MSG_WAITALL) into a page-aligned buffer and writes it with
// one pwrite: a copy more than the splice, but two calls a request.
class SplicePeer {
public:
    SplicePeer(std::string folder, bool receives) : mFolder(std::move(folder)), mReceives(receives) {
        mListener = ListenOnLoopback(64, &mPort);
    }
    ~SplicePeer() { close(mListener); }

    // Seconds for `connections` pipelined clients to write `bytes` in all;
    // the serving threads' CPU time goes to *serverCPU.
    double Transfer(int connections, std::uint64_t bytes, double* serverCPU) {
        std::atomic<double> cpu{0};
        std::atomic<bool> failed{false};
        const std::uint64_t share = bytes / static_cast<std::uint64_t>(connections);
        std::vector<int> clients;
        std::vector<std::thread> servers;
        for (int i = 0; i < connections; ++i) {
            const int server = ConnectOne(mListener, mPort, &clients);
            SessionSocketOptions(server);
            const std::string path = mFolder + "/splice" + std::to_string(i);
            servers.emplace_back([this, server, share, path, &cpu, &failed] {
                NameThread(mReceives ? "recv-server" : "splice-server");
                const ThreadCPU counted(cpu);
                if (!(mReceives ? ServeByReceive(server, path, share) : Serve(server, path, share))) {
                    failed = true;
                }
                close(server);
            });
        }
        const std::vector<std::uint8_t> data(gRequest, 0xA5);
        const double seconds = DriveClients(clients, servers, [this, share, &data, &failed](int client) {
            NameThread(mReceives ? "recv-client" : "splice-client");
            Pipeline pipeline(client, 1);
            if (!pipeline.Run(true, 0, share, data.data())) {
                failed = true;
            }
        });
        for (int i = 0; i < connections; ++i) {
            std::remove((mFolder + "/splice" + std::to_string(i)).c_str());
        }
        if (failed) {
            ADD_FAILURE() << "the splice prototype failed";
        }
        *serverCPU = cpu.load();
        return seconds;
    }

private:
    static bool Serve(int fd, const std::string& path, std::uint64_t bytes) {
        const int file = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        int pipe[2];
        if (file < 0 || pipe2(pipe, O_CLOEXEC) != 0) {
            return false;
        }
        fcntl(pipe[1], F_SETPIPE_SZ, 1 << 20);
        bool ok = true;
        const std::uint64_t requests = bytes / gRequest;
        for (std::uint64_t i = 0; ok && i < requests; ++i) {
            std::uint8_t request[16 + 20];
            ok = ReadAll(fd, request, sizeof request);
            std::uint64_t offset = 0;
            for (int b = 0; b < 8; ++b) {
                offset = offset << 8 | request[16 + 4 + b];
            }
            loff_t at = static_cast<loff_t>(offset);
            for (std::size_t left = gRequest; ok && left > 0;) {
                const ssize_t in = splice(fd, nullptr, pipe[1], nullptr, left, SPLICE_F_MOVE);
                ok = in > 0;
                for (ssize_t moved = in; ok && moved > 0;) {
                    const ssize_t out = splice(pipe[0], nullptr, file, &at, static_cast<std::size_t>(moved), SPLICE_F_MOVE);
                    ok = out > 0;
                    moved -= out;
                }
                left -= ok ? static_cast<std::size_t>(in) : 0;
            }
            if (ok && i + 1 == requests) {
                ok = fsync(file) == 0;
            }
            std::uint8_t reply[16 + 8] = {1, kDSIWrite, request[2], request[3]};
            PutBE(reply + 8, 8, 4);
            PutBE(reply + 16, offset + gRequest, 8);
            iovec part = {reply, sizeof reply};
            ok = ok && WriteAll(fd, &part, 1);
        }
        close(pipe[0]);
        close(pipe[1]);
        close(file);
        return ok;
    }

    static bool ServeByReceive(int fd, const std::string& path, std::uint64_t bytes) {
        void* buffer = nullptr;
        if (posix_memalign(&buffer, 4096, gRequest) != 0) {
            return false;
        }
        const int file = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (file < 0) {
            std::free(buffer);
            return false;
        }
        bool ok = true;
        const std::uint64_t requests = bytes / gRequest;
        for (std::uint64_t i = 0; ok && i < requests; ++i) {
            std::uint8_t request[16 + 20];
            ok = ReadAll(fd, request, sizeof request) && ReadAll(fd, static_cast<std::uint8_t*>(buffer), gRequest, MSG_WAITALL);
            std::uint64_t offset = 0;
            for (int b = 0; b < 8; ++b) {
                offset = offset << 8 | request[16 + 4 + b];
            }
            ok = ok && pwrite(file, buffer, gRequest, static_cast<off_t>(offset)) == static_cast<ssize_t>(gRequest);
            if (ok && i + 1 == requests) {
                ok = fsync(file) == 0;
            }
            std::uint8_t reply[16 + 8] = {1, kDSIWrite, request[2], request[3]};
            PutBE(reply + 8, 8, 4);
            PutBE(reply + 16, offset + gRequest, 8);
            iovec part = {reply, sizeof reply};
            ok = ok && WriteAll(fd, &part, 1);
        }
        std::free(buffer);
        close(file);
        return ok;
    }

    std::string mFolder;
    const bool mReceives;
    int mListener = -1;
    std::uint16_t mPort = 0;
};

// The read path the server's planned reads follow, stripped to its bones:
// a thread per connection reads the pipelined FPReadExt packets (as many
// as have come), and answers each with its reply header (MSG_MORE) and the
// range sent straight from the session's file (sendfile), on a blocking
// socket with the sessions' socket options. No sessions, shards, queues,
// checks or accounting: measured beside the server, it tells how much of
// the server's CPU per GiB read is its own.
//
// Framed, it tells what sending the header and the data in one call could
// save at most: the replies are laid out whole (header, then data) in one
// file of the volume, and each goes out in one sendfile call. Any real way
// of joining the two (a pipe the header is written into, then the file
// spliced in and the pipe spliced out) costs more calls than this.
class SendFilePeer {
public:
    explicit SendFilePeer(std::string folder) : mFramedPath(std::move(folder) + "/framed-replies") {
        mListener = ListenOnLoopback(64, &mPort);
        // Whole replies, read over and over: their request IDs do not
        // match the client's, which does not look at them.
        const int framed = open(mFramedPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        std::vector<std::uint8_t> reply(kHeader + gRequest, 0xA5);
        std::fill(reply.begin(), reply.begin() + kHeader, 0);
        reply[0] = 1;
        reply[1] = kDSICommand;
        PutBE(reply.data() + 8, gRequest, 4);
        PutBE(reply.data() + 12, gRequest, 4);
        for (std::size_t i = 0; i < FramedReplies(); ++i) {
            if (pwrite(framed, reply.data(), reply.size(), static_cast<off_t>(i * reply.size())) !=
                static_cast<ssize_t>(reply.size())) {
                ADD_FAILURE() << "cannot write " << mFramedPath;
                break;
            }
        }
        close(framed);
    }
    ~SendFilePeer() {
        close(mListener);
        std::remove(mFramedPath.c_str());
    }

    // Seconds for one pipelined client a file of `paths` to read `bytes`
    // in all (`framed`: whole replies from the framed file); the serving
    // threads' CPU time goes to *serverCPU.
    double Transfer(const std::vector<std::string>& paths, bool framed, std::uint64_t bytes, double* serverCPU) {
        std::atomic<double> cpu{0};
        std::atomic<bool> failed{false};
        const std::uint64_t share = bytes / paths.size();
        std::vector<int> clients;
        std::vector<std::thread> servers;
        for (const std::string& path : paths) {
            const int server = ConnectOne(mListener, mPort, &clients);
            SessionSocketOptions(server);
            const std::string served = framed ? mFramedPath : path;
            servers.emplace_back([server, share, served, framed, &cpu, &failed] {
                NameThread("sendfile-server");
                const ThreadCPU counted(cpu);
                if (!Serve(server, served, framed, share)) {
                    failed = true;
                }
                close(server);
            });
        }
        const double seconds = DriveClients(clients, servers, [share, &failed](int client) {
            NameThread("sendfile-client");
            Pipeline pipeline(client, 1);
            if (!pipeline.Run(false, 0, share, nullptr)) {
                failed = true;
            }
        });
        if (failed) {
            ADD_FAILURE() << "the sendfile prototype failed";
        }
        *serverCPU = cpu.load();
        return seconds;
    }

private:
    static constexpr std::size_t kPacket = 16 + 20;
    static constexpr std::size_t kHeader = 16;
    // As many whole replies as fit 64 MiB (at least one).
    static std::size_t FramedReplies() { return std::max<std::size_t>(1, (64u << 20) / (kHeader + gRequest)); }

    static bool SendFromFile(int fd, int file, off_t at, std::size_t count) {
        while (count > 0) {
            const ssize_t sent = sendfile(fd, file, &at, count);
            if (sent <= 0) {
                return false;
            }
            count -= static_cast<std::size_t>(sent);
        }
        return true;
    }

    // Answers one FPReadExt packet.
    static bool Answer(int fd, int file, bool framed, const std::uint8_t* request, std::uint64_t index) {
        if (framed) {
            const std::size_t whole = kHeader + gRequest;
            return SendFromFile(fd, file, static_cast<off_t>(index % FramedReplies() * whole), whole);
        }
        off_t at = 0;
        for (int b = 0; b < 8; ++b) {
            at = at << 8 | request[16 + 4 + b];
        }
        std::uint8_t reply[kHeader] = {1, kDSICommand, request[2], request[3]};
        PutBE(reply + 8, gRequest, 4);
        PutBE(reply + 12, gRequest, 4);
        return send(fd, reply, sizeof reply, MSG_MORE | MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof reply) &&
               SendFromFile(fd, file, at, gRequest);
    }

    static bool Serve(int fd, const std::string& path, bool framed, std::uint64_t bytes) {
        const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (file < 0) {
            return false;
        }
        std::uint8_t packets[kPacket * 25];
        std::size_t have = 0;
        bool ok = true;
        const std::uint64_t requests = bytes / gRequest;
        for (std::uint64_t done = 0; ok && done < requests;) {
            const ssize_t n = read(fd, packets + have, sizeof packets - have);
            ok = n > 0;
            have += ok ? static_cast<std::size_t>(n) : 0;
            std::size_t used = 0;
            for (; ok && done < requests && have - used >= kPacket; used += kPacket, ++done) {
                ok = Answer(fd, file, framed, packets + used, done);
            }
            std::memmove(packets, packets + used, have - used);
            have -= used;
        }
        close(file);
        return ok;
    }

    const std::string mFramedPath;
    int mListener = -1;
    std::uint16_t mPort = 0;
};

// The disk's bound for writes: the same bytes written with pwrite, in the
// same size of writes, to one file a session in `folder`, fsync at the end;
// `behind`, the file's pages handed to the disk after each 4 MiB as the
// server does.
double DiskWrite(const std::string& folder, int sessions, std::uint64_t bytes, bool behind) {
    const std::uint64_t share = bytes / static_cast<std::uint64_t>(sessions);
    std::vector<int> files;
    for (int i = 0; i < sessions; ++i) {
        const std::string path = folder + "/disk" + std::to_string(i);
        files.push_back(open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    }
    std::atomic<bool> failed{false};
    const auto start = BenchClock::now();
    std::vector<std::thread> writers;
    for (const int fd : files) {
        writers.emplace_back([fd, share, behind, &failed] {
            NameThread("disk-writer");
            const std::vector<std::uint8_t> data(gRequest, 0xA5);
            constexpr std::uint64_t kBehind = 4 << 20;
            for (std::uint64_t at = 0; at + gRequest <= share; at += gRequest) {
                if (pwrite(fd, data.data(), gRequest, static_cast<off_t>(at)) != static_cast<ssize_t>(gRequest)) {
                    failed = true;
                    return;
                }
                if (behind && (at + gRequest) / kBehind != at / kBehind) {
                    sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
                }
            }
            if (fsync(fd) != 0) {
                failed = true;
            }
        });
    }
    for (std::thread& writer : writers) {
        writer.join();
    }
    const double seconds = Seconds(start);
    for (int i = 0; i < sessions; ++i) {
        close(files[static_cast<std::size_t>(i)]);
        std::remove((folder + "/disk" + std::to_string(i)).c_str());
    }
    if (failed) {
        ADD_FAILURE() << "the disk reference failed";
    }
    return seconds;
}

struct Ratios {
    std::vector<double> mRead;
    std::vector<double> mWrite;
    std::vector<double> mWriteToDisk;
    std::vector<double> mWriteToDiskBehind;
    std::vector<double> mSpliceWrite;  // the splice prototype's writes / raw TCP
    // Server CPU seconds per GiB moved: AFP's and the raw peer's.
    std::vector<double> mReadCPU;
    std::vector<double> mWriteCPU;
    std::vector<double> mRawReadCPU;
    std::vector<double> mRawWriteCPU;
    std::vector<double> mRawSessionWriteCPU;  // raw TCP with the sessions' socket options
    std::vector<double> mRawSessionWrite;     // its rate over raw TCP's
    std::vector<double> mSpliceWriteCPU;
    std::vector<double> mReceiveWrite;  // the receive prototype's writes / raw TCP
    std::vector<double> mReceiveWriteCPU;
    // The server's CPU per GiB written over the receive prototype's in the
    // same round: what the server spends beyond the bare receive and write.
    std::vector<double> mWriteCPUOverReceive;
    std::vector<double> mSendFileRead;  // the sendfile prototype's reads / raw TCP
    std::vector<double> mSendFileReadCPU;
    std::vector<double> mFramedRead;  // the same, header and data in one call
    std::vector<double> mFramedReadCPU;
};

void Report(const char* what, std::vector<double> values, const char* target) {
    std::sort(values.begin(), values.end());
    std::printf("  %-34s %.2f / %.2f / %.2f  %s\n", what, values.front(), values[values.size() / 2], values.back(),
                target);
}

class TransferBench : public VolumeSessionFixture {
protected:
    void SetUp() override {
        // The quantum before the server starts (its buffer pool is sized
        // by it), and the fork layer's cap on a read.
        mFacts.mQuantum = static_cast<DWORD>(gQuantum);
        VolumeSessionFixture::SetUp();
        InitializeForks(static_cast<DWORD>(gQuantum));
        if (!gFolder.empty()) {
            // The volume in a folder of its own inside the one asked for.
            mVolumePath = gFolder + "/qvnt-bench-" + std::to_string(getpid());
            std::filesystem::create_directories(mVolumePath);
            mOwnFolder = mVolumePath;
        }
        // (The fixture turns the session categories up to DEBUG.)
        UseServiceDefaultLogThresholds();
        UseServiceDebugClock();
        UseServerAllocatorSettings();  // as the service sets it at its start
    }

    void TearDown() override {
        VolumeSessionFixture::TearDown();
        InitializeForks(static_cast<DWORD>(kDefaultQuantum));
        if (!mOwnFolder.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(mOwnFolder, ignored);
        }
    }

    std::string mOwnFolder;

    Bytes FileRequest(std::uint8_t command, const std::string& name, std::uint16_t access = 0) {
        Bytes request{command, 0};
        PutU16(request, mVolumeID);
        PutU32(request, 2);
        if (command == kOpenFork) {
            PutU16(request, 0);
            PutU16(request, access);
        }
        Append(request, LongNamePath(name));
        return request;
    }
    std::uint16_t OpenFork(dsi::Client& client, const std::string& name) {
        const Packet reply = Ask(client, FileRequest(kOpenFork, name, 3));
        return reply.mErrorCode == kNoErr && reply.mPayload.size() >= 4 ? U16(reply.mPayload, 2) : 0;
    }

    // Seconds for `sessions` sessions to write (then flush) or read `bytes`
    // in all; the server's CPU time (the process's but the clients') is
    // put in *serverCPU.
    double AFPTransfer(bool write, std::vector<std::unique_ptr<dsi::Client>>& clients,
                       const std::vector<std::uint16_t>& forks, std::uint64_t bytes, double* serverCPU) {
        const std::uint64_t share = bytes / clients.size();
        const std::vector<std::uint8_t> data(gRequest, 0xA5);
        std::atomic<bool> failed{false};
        std::atomic<double> clientCPU{0};
        const double processStart = CPUSeconds(RUSAGE_SELF);
        const auto start = BenchClock::now();
        std::vector<std::thread> movers;
        for (std::size_t i = 0; i < clients.size(); ++i) {
            movers.emplace_back([&, i] {
                NameThread("afp-client");
                const ThreadCPU counted(clientCPU);
                Pipeline pipeline(clients[i]->Fd(), forks[i]);
                if (!pipeline.Run(write, 0, share, data.data())) {
                    std::fprintf(stderr, "session %zu: the transfer stopped\n", i);
                    failed = true;
                }
                if (write) {
                    Bytes flush{kFlushFork, 0};
                    PutU16(flush, forks[i]);
                    if (!clients[i]->Command(flush).has_value()) {
                        std::fprintf(stderr, "session %zu: no reply to the flush\n", i);
                        failed = true;
                    }
                }
            });
        }
        for (std::thread& mover : movers) {
            mover.join();
        }
        const double seconds = Seconds(start);
        *serverCPU = CPUSeconds(RUSAGE_SELF) - processStart - clientCPU.load();
        if (failed) {
            ADD_FAILURE() << (write ? "a write" : "a read") << " failed";
        }
        return seconds;
    }

    void Bulk(int sessions) {
        const std::uint64_t bytes = static_cast<std::uint64_t>(gMiB) << 20;
        std::vector<std::unique_ptr<dsi::Client>> clients;
        std::vector<std::uint16_t> forks;
        if (gSocketBuffers != 0) {
            gServerSettings.mTCP_SO_RCVBUF = gSocketBuffers;
            gServerSettings.mTCP_SO_SNDBUF = gSocketBuffers;
        }
        for (int i = 0; i < sessions; ++i) {
            const std::string name = "bulk" + std::to_string(i);
            MakeFile(name, 0);
            clients.push_back(OpenVolume());
            forks.push_back(OpenFork(*clients.back(), name));
            ASSERT_NE(forks.back(), 0) << name;
        }
        RawPeer raw(sessions, false);
        RawPeer rawWithSessionOptions(sessions, true);
        SplicePeer splice(mVolumePath, false);
        SplicePeer receive(mVolumePath, true);
        SendFilePeer sendFile(mVolumePath);
        std::vector<std::string> paths;
        for (int i = 0; i < sessions; ++i) {
            paths.push_back(mVolumePath + "/bulk" + std::to_string(i));
        }
        Ratios ratios;
        for (int round = 0; round < gRounds; ++round) {
            // Alternate which side goes first, so neither always finds the
            // page cache warm.
            const bool rawFirst = round % 2 == 0;
            double rawWrite = 0, rawRead = 0, diskWrite = 0, diskBehindWrite = 0, afpWrite = 0, afpRead = 0,
                   spliceWrite = 0;
            double rawWriteCPU = 0, rawReadCPU = 0, afpWriteCPU = 0, afpReadCPU = 0, spliceWriteCPU = 0;
            double receiveWrite = 0, receiveWriteCPU = 0, rawSessionWrite = 0, rawSessionWriteCPU = 0;
            double sendFileRead = 0, sendFileReadCPU = 0, framedRead = 0, framedReadCPU = 0;
            const auto references = [&] {
                rawWrite = Runs("write") ? raw.Transfer(true, sessions, bytes, &rawWriteCPU) : 0;
                if (Runs("write")) {
                    rawSessionWrite = rawWithSessionOptions.Transfer(true, sessions, bytes, &rawSessionWriteCPU);
                }
                rawRead = Runs("read") ? raw.Transfer(false, sessions, bytes, &rawReadCPU) : 0;
                diskWrite = Runs("write") ? DiskWrite(mVolumePath, sessions, bytes, false) : 0;
                diskBehindWrite = Runs("write") ? DiskWrite(mVolumePath, sessions, bytes, true) : 0;
                spliceWrite = Runs("write") ? splice.Transfer(sessions, bytes, &spliceWriteCPU) : 0;
                receiveWrite = Runs("write") ? receive.Transfer(sessions, bytes, &receiveWriteCPU) : 0;
            };
            if (rawFirst) {
                references();
            }
            // Each round writes its files anew, as a copy does (and as the
            // references do): a rewrite in place costs the file system
            // more than filling a new file.
            for (std::size_t i = 0; i < clients.size(); ++i) {
                Bytes empty{kSetForkParms, 0};
                PutU16(empty, forks[i]);
                PutU16(empty, 0x0200);  // the data fork's length
                PutU32(empty, 0);
                ASSERT_EQ(Ask(*clients[i], empty).mErrorCode, kNoErr);
            }
            // Reads need the bytes the writes leave.
            afpWrite = AFPTransfer(true, clients, forks, bytes, &afpWriteCPU);
            // The read prototype reads the same files, before or after AFP.
            const auto prototypeRead = [&] {
                sendFileRead = Runs("read") ? sendFile.Transfer(paths, false, bytes, &sendFileReadCPU) : 1;
                framedRead = Runs("read") ? sendFile.Transfer(paths, true, bytes, &framedReadCPU) : 1;
            };
            if (rawFirst) {
                prototypeRead();
            }
            afpRead = Runs("read") ? AFPTransfer(false, clients, forks, bytes, &afpReadCPU) : 1;
            if (!rawFirst) {
                prototypeRead();
                references();
            }
            const double gib = static_cast<double>(gMiB) / 1024.0;
            ratios.mWrite.push_back(rawWrite / afpWrite);
            ratios.mWriteToDisk.push_back(diskWrite / afpWrite);
            ratios.mWriteToDiskBehind.push_back(diskBehindWrite / afpWrite);
            ratios.mSpliceWrite.push_back(rawWrite / spliceWrite);
            ratios.mSpliceWriteCPU.push_back(spliceWriteCPU / gib);
            ratios.mReceiveWrite.push_back(rawWrite / receiveWrite);
            ratios.mReceiveWriteCPU.push_back(receiveWriteCPU / gib);
            ratios.mWriteCPUOverReceive.push_back(receiveWriteCPU > 0 ? afpWriteCPU / receiveWriteCPU : 0);
            ratios.mRead.push_back(rawRead / afpRead);
            ratios.mWriteCPU.push_back(afpWriteCPU / gib);
            ratios.mReadCPU.push_back(afpReadCPU / gib);
            ratios.mRawWriteCPU.push_back(rawWriteCPU / gib);
            ratios.mRawSessionWriteCPU.push_back(rawSessionWriteCPU / gib);
            ratios.mRawSessionWrite.push_back(rawWrite / rawSessionWrite);
            ratios.mRawReadCPU.push_back(rawReadCPU / gib);
            ratios.mSendFileRead.push_back(rawRead / sendFileRead);
            ratios.mSendFileReadCPU.push_back(sendFileReadCPU / gib);
            ratios.mFramedRead.push_back(rawRead / framedRead);
            ratios.mFramedReadCPU.push_back(framedReadCPU / gib);
            std::printf("    round %d:", round);
            if (Runs("write")) {
                std::printf(" write AFP %.0f MiB/s (%.2f s CPU/GiB) raw %.0f MiB/s disk %.0f (behind %.0f) MiB/s "
                            "splice %.0f MiB/s (%.2f s CPU/GiB) recv %.0f MiB/s (%.2f s CPU/GiB);",
                            gMiB / afpWrite, ratios.mWriteCPU.back(), gMiB / rawWrite, gMiB / diskWrite,
                            gMiB / diskBehindWrite, gMiB / spliceWrite, ratios.mSpliceWriteCPU.back(), gMiB / receiveWrite,
                            ratios.mReceiveWriteCPU.back());
            }
            if (Runs("read")) {
                std::printf(" read AFP %.0f MiB/s (%.2f s CPU/GiB) raw %.0f MiB/s sendfile %.0f MiB/s (%.2f s CPU/GiB) "
                            "one call %.0f MiB/s (%.2f s CPU/GiB)",
                            gMiB / afpRead, ratios.mReadCPU.back(), gMiB / rawRead, gMiB / sendFileRead,
                            ratios.mSendFileReadCPU.back(), gMiB / framedRead, ratios.mFramedReadCPU.back());
            }
            std::printf("\n");
        }
        const LONG buffers = static_cast<LONG>(GetTCP_SO_RCVBUF());
        const std::string buffered =
            buffers < 0 ? "left to the system" : std::to_string(buffers) + " bytes";
        cpu_set_t cpus;
        CPU_ZERO(&cpus);
        const int processors = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 0;
        double load[3] = {};
        getloadavg(load, 3);
        std::printf("%d session(s), %zu MiB in %zu-byte requests (quantum %zu), %d in flight, socket buffers %s, "
                    "%d processors, load %.1f, volume in %s (min / median / max of %d rounds):\n",
                    sessions, gMiB, gRequest, gQuantum, gWindow, buffered.c_str(), processors, load[0],
                    mVolumePath.c_str(), gRounds);
        if (Runs("read")) {
            Report("reads / raw TCP", ratios.mRead, "(target >= 0.9)");
            Report("reads: server CPU s/GiB", ratios.mReadCPU, "(target <= 0.4)");
            Report("  raw TCP sender CPU s/GiB", ratios.mRawReadCPU, "");
            Report("sendfile prototype / raw TCP", ratios.mSendFileRead, "");
            Report("  sendfile prototype CPU s/GiB", ratios.mSendFileReadCPU, "");
            Report("one-call prototype / raw TCP", ratios.mFramedRead, "");
            Report("  one-call prototype CPU s/GiB", ratios.mFramedReadCPU, "");
        }
        if (Runs("write")) {
            Report("writes (flushed) / raw TCP", ratios.mWrite, "(target >= 0.6)");
            Report("writes (flushed) / pwrite+fsync", ratios.mWriteToDisk, "");
            Report("  / the same written behind", ratios.mWriteToDiskBehind, "");
            Report("writes: server CPU s/GiB", ratios.mWriteCPU, "(target <= 0.5)");
            Report("  raw TCP receiver CPU s/GiB", ratios.mRawWriteCPU, "");
            Report("  the same, sessions' options", ratios.mRawSessionWriteCPU, "");
            Report("raw TCP, sessions' options / raw TCP", ratios.mRawSessionWrite, "");
            Report("splice prototype / raw TCP", ratios.mSpliceWrite, "");
            Report("  splice prototype CPU s/GiB", ratios.mSpliceWriteCPU, "");
            Report("receive prototype / raw TCP", ratios.mReceiveWrite, "");
            Report("  receive prototype CPU s/GiB", ratios.mReceiveWriteCPU, "");
            Report("writes: server CPU / receive's", ratios.mWriteCPUOverReceive, "");
        }
    }
};

TEST_F(TransferBench, OneSession) { Bulk(1); }

TEST_F(TransferBench, EightSessions) { Bulk(8); }

TEST_F(TransferBench, SmallFiles) {
    std::filesystem::create_directories(mVolumePath + "/small");
    auto client = OpenVolume();
    const std::string data(4096, 'q');
    const auto start = BenchClock::now();
    for (int i = 0; i < gFiles; ++i) {
        const std::string name = "small/f" + std::to_string(i);
        ASSERT_EQ(Ask(*client, FileRequest(kCreateFile, name)).mErrorCode, kNoErr) << name;
        const std::uint16_t fork = OpenFork(*client, name);
        ASSERT_NE(fork, 0) << name;
        Bytes write{kWriteExt, 0};
        PutU16(write, fork);
        PutU32(write, 0);
        PutU32(write, 0);
        PutU32(write, 0);
        PutU32(write, static_cast<std::uint32_t>(data.size()));
        ASSERT_EQ(client->Write(write, Bytes(data.begin(), data.end()))->mErrorCode, kNoErr);
        Bytes closeFork{kCloseFork, 0};
        PutU16(closeFork, fork);
        ASSERT_EQ(Ask(*client, closeFork).mErrorCode, kNoErr);
    }
    const double made = Seconds(start);

    const auto listing = BenchClock::now();
    std::size_t listed = 0;
    for (std::uint32_t index = 1;;) {
        const Packet reply =
            Ask(*client, EnumerateRequest(2, mVolumeID, 2, 0x2000, 0x2000, 1000, index, 65536, LongNamePath("small")));
        if (reply.mErrorCode != kNoErr || reply.mPayload.size() < 6) {
            break;
        }
        const std::size_t count = U16(reply.mPayload, 4);
        listed += count;
        index += static_cast<std::uint32_t>(count);
    }
    const double enumerated = Seconds(listing);
    EXPECT_EQ(listed, static_cast<std::size_t>(gFiles));
    std::printf("small files: %d made (create, open, write 4 KiB, close) at %.0f files/s; listed %zu at %.0f items/s\n",
                gFiles, gFiles / made, listed, listed / enumerated);
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--rounds") {
            gRounds = std::max(1, std::atoi(argv[i + 1]));
        } else if (option == "--mib") {
            gMiB = std::max<std::size_t>(1, std::strtoul(argv[i + 1], nullptr, 10));
        } else if (option == "--files") {
            gFiles = std::max(1, std::atoi(argv[i + 1]));
        } else if (option == "--request") {
            gRequest = std::max<std::size_t>(std::strtoul(argv[i + 1], nullptr, 10), 512);
        } else if (option == "--quantum") {
            gQuantum = std::clamp<std::size_t>(std::strtoul(argv[i + 1], nullptr, 10), 4096, kMostQuantum);
        } else if (option == "--window") {
            gWindow = std::clamp(std::atoi(argv[i + 1]), 1, 25);
        } else if (option == "--socket-buffers") {
            const std::string value = argv[i + 1];
            // A negative setting leaves the socket's buffers to the system.
            gSocketBuffers = value == "system" ? 0xFFFFFFFFu
                                               : std::clamp<DWORD>(std::strtoul(value.c_str(), nullptr, 10), 4096, 1u << 26);
        } else if (option == "--folder") {
            gFolder = argv[i + 1];
        } else if (option == "--only" && (std::string(argv[i + 1]) == "write" || std::string(argv[i + 1]) == "read")) {
            gOnly = argv[i + 1];
        } else {
            std::fprintf(stderr,
                         "usage: afp_transfer_bench [--rounds N] [--mib M] [--files N] [--request BYTES] "
                         "[--window N] [--folder DIR] [--only write|read] [--socket-buffers BYTES|system] "
                         "[--quantum BYTES]\n");
            return 2;
        }
    }
    gRequest = gRequest == 0 ? gQuantum : std::min(gRequest, gQuantum);
    if (const char* folder = std::getenv("QVNT_BENCH_FOLDER"); gFolder.empty() && folder != nullptr) {
        gFolder = folder;
    }
    AFPTestPool::sShards = 0;  // one per processor
    return RUN_ALL_TESTS();
}
