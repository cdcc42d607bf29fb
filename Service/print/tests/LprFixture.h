// The print server's LPR side in-process: the real listener and sessions
// on a free port, over stand-in queues that keep the jobs they are given
// (each with real validators and a real spool folder), and a small RFC 1179
// client of the test's own to speak the protocol byte by byte.
#pragma once

#include "Service/print/tests/PrintFixture.h"

#include "Service/print/queue_validation.h"
#include "Service/print/tempfile.h"
#include "Service/print/vessik_job.h"
#include "Service/print/vessik_session.h"
#include "Service/runtime/runtime_settings.h"
#include "tests/support/FreePort.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <cerrno>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// Queues as the queue list offers them to the sessions: found by name
// without regard to case; the jobs they are given are kept.
class SpoolingQueues final : public PrintQueueList {
public:
    // Held by unique_ptr in mQueues, so the reference Add returns stays valid when more queues are
    // added and the vector regrows. It dangles once Remove erases the entry.
    struct Queue {
        WString mName;
        bool mDirectPrint = false;
        QueueValidators mValidators;
        std::vector<std::unique_ptr<vessik_job>> mJobs;
    };

    // Duplicate names are not refused. Both entries are kept, Find returns the earlier one, and
    // Remove erases both. A test may set up the validators through the returned reference, but
    // that access is outside mLock, so do it before sessions use the queue.
    Queue& Add(const std::string& name, bool directPrint = false) {
        std::lock_guard<std::mutex> lock(mLock);
        auto queue = std::make_unique<Queue>();
        queue->mName = Utf8ToUtf16(name);
        queue->mDirectPrint = directPrint;
        mQueues.push_back(std::move(queue));
        return *mQueues.back();
    }
    // Erasing the queue also destroys the jobs still kept in it, so call TakeJobs first when they
    // matter.
    void Remove(const std::string& name) {
        std::lock_guard<std::mutex> lock(mLock);
        std::erase_if(mQueues, [&](const auto& q) { return EqualsIgnoreCaseA(Utf16ToUtf8(q->mName), name); });
    }
    // Zero means either an unknown queue or one without jobs.
    std::size_t JobCount(const std::string& name) {
        std::lock_guard<std::mutex> lock(mLock);
        Queue* queue = Find(name);
        return queue == nullptr ? 0 : queue->mJobs.size();
    }
    // The jobs of all queues, taken out.
    std::vector<std::unique_ptr<vessik_job>> TakeJobs(const std::string& name) {
        std::lock_guard<std::mutex> lock(mLock);
        Queue* queue = Find(name);
        std::vector<std::unique_ptr<vessik_job>> jobs;
        if (queue != nullptr) {
            // The swap empties only the named queue's list under the lock, so ownership passes to
            // the caller and a second call returns just the jobs that arrived in between.
            jobs.swap(queue->mJobs);
        }
        return jobs;
    }

    // Copies the queue's details out under the lock, so the caller holds no pointer into a queue
    // that Remove could destroy. When the name is unknown, found is left as it was.
    bool FindQueueByUTF8Name(const std::string& name, PrintQueueLookup* found) override {
        std::lock_guard<std::mutex> lock(mLock);
        Queue* queue = Find(name);
        if (queue == nullptr) {
            return false;
        }
        found->mName = queue->mName;
        found->mDirectPrint = queue->mDirectPrint;
        found->mRequiresCodes = queue->mValidators.RequiresCodes();
        // Cleared so that a lookup object used before does not carry an earlier queue's path.
        found->mPPDPath.clear();
        return true;
    }
    // An unknown queue gives the same false as a failed check. The validators run with mLock held,
    // so other sessions' calls on the list wait until the check ends.
    bool CheckCodesInPostScript(const std::string& name, const SpoolReader& data) override {
        std::lock_guard<std::mutex> lock(mLock);
        Queue* queue = Find(name);
        return queue != nullptr && queue->mValidators.check_codes_in_postscript(queue->mName, data);
    }
    // The job comes by reference so that a refusal leaves it with the caller; it is moved from,
    // and the caller's pointer null, only when true is returned.
    bool AddJob(const std::string& name, std::unique_ptr<vessik_job>& job) override {
        std::lock_guard<std::mutex> lock(mLock);
        Queue* queue = Find(name);
        if (queue == nullptr) {
            return false;
        }
        queue->mJobs.push_back(std::move(job));
        return true;
    }
    void StartOrStopAllPapSockets() override {}
    void StopAllQueues() override {}

private:
    // The caller must hold mLock. Find does not take it itself because std::mutex is not recursive
    // and the public methods already own it.
    Queue* Find(const std::string& name) {
        for (const auto& queue : mQueues) {
            if (EqualsIgnoreCaseA(Utf16ToUtf8(queue->mName), name)) {
                return queue.get();
            }
        }
        return nullptr;
    }

    std::mutex mLock;
    std::vector<std::unique_ptr<Queue>> mQueues;
};

// The test's own LPR client: one TCP connection, raw bytes.
class RawLprClient {
public:
    // A colon in the host selects IPv6, so "::1" opens an AF_INET6 socket and a dotted address an
    // AF_INET one. Failure to connect is not reported here but through Connected, which lets a
    // probe try and give up quietly.
    explicit RawLprClient(int port, const char* host = "127.0.0.1") {
        const bool v6 = std::string(host).find(':') != std::string::npos;
        mFd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int r = -1;
        if (v6) {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_port = htons(static_cast<uint16_t>(port));
            inet_pton(AF_INET6, host, &a.sin6_addr);
            r = connect(mFd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            inet_pton(AF_INET, host, &a.sin_addr);
            r = connect(mFd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
        mConnected = r == 0;
    }
    ~RawLprClient() {
        if (mFd >= 0) {
            close(mFd);
        }
    }
    bool Connected() const { return mConnected; }
    // send may take only part of the bytes, so the loop continues from where it stopped.
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
    // that would end the test program.
    bool Send(const std::string& bytes) {
        std::size_t at = 0;
        while (at < bytes.size()) {
            const ssize_t n = send(mFd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            at += static_cast<std::size_t>(n);
        }
        return true;
    }
    // The next byte from the server; nullopt when it closed (or the
    // deadline passed).
    std::optional<unsigned char> Read(int timeoutMs = 120000) {
        pollfd p{mFd, POLLIN, 0};
        int ready = 0;
        // A signal restarts the wait with the full timeout, so the deadline counts from the last
        // interruption.
        while ((ready = poll(&p, 1, timeoutMs)) < 0 && errno == EINTR) {
        }
        if (ready != 1) {
            return std::nullopt;
        }
        unsigned char byte = 0;
        ssize_t got = 0;
        while ((got = recv(mFd, &byte, 1, 0)) < 0 && errno == EINTR) {
        }
        // Zero from recv is an orderly close and a negative value an error; both end as nullopt,
        // and the line on stderr tells them apart from a timeout, which prints nothing.
        if (got != 1) {
            std::fprintf(stderr, "the server closed (recv %zd, errno %d)\n", got, errno);
            return std::nullopt;
        }
        return byte;
    }
    // True once the server has closed (everything it sent before is read
    // away).
    bool WaitClosed(int timeoutMs = 120000) {
        // The timeout applies to each wait for data, not to the whole call. A recv error such as a
        // connection reset counts as closed too.
        for (;;) {
            pollfd p{mFd, POLLIN, 0};
            const int ready = poll(&p, 1, timeoutMs);
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            if (ready != 1) {
                return false;
            }
            char buffer[256];
            const ssize_t n = recv(mFd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                return true;
            }
        }
    }
    // Closes only the sending half: the server sees the end of the input while its answers can
    // still be read.
    void CloseSending() { shutdown(mFd, SHUT_WR); }

    // "receive a printer job", control file and data file, each with the
    // byte the server answered.
    std::optional<unsigned char> ReceiveJob(const std::string& queue) {
        return Send("\x02" + queue + "\n") ? Read() : std::nullopt;
    }
    // Sends the length, a space and the name, then needs a zero byte before the contents may
    // follow. A 10-byte text goes out as byte 2, "10 cfA001client" and a newline. Any other first
    // answer gives nullopt, so a returned value is the answer to the contents.
    std::optional<unsigned char> ControlFile(const std::string& text, const std::string& name = "cfA001client") {
        if (!Send("\x02" + std::to_string(text.size()) + " " + name + "\n") || Read() != 0) {
            return std::nullopt;
        }
        // The closing zero byte is built with a count because appending the literal "\0" would add
        // an empty string.
        return Send(text + std::string(1, '\0')) ? Read() : std::nullopt;
    }
    std::optional<unsigned char> DataFile(const std::string& data, const std::string& name = "dfA001client") {
        if (!Send("\x03" + std::to_string(data.size()) + " " + name + "\n") || Read() != 0) {
            return std::nullopt;
        }
        // Unlike the control file, no zero byte follows: the data ends at the announced count.
        return Send(data) ? Read() : std::nullopt;
    }

private:
    int mFd = -1;
    bool mConnected = false;
};

// Runs the real sessions on top of the PrintFixture environment. Base members are constructed
// first, so the two installs below come after the recording ones and are destroyed before them.
class LprFixture : public PrintFixture {
protected:
    void SetUp() override {
        // The base resets the print settings to their defaults, so the port must be set after it,
        // and before the sessions start.
        PrintFixture::SetUp();
        SetDebugThreshold(eDebugCategory_VessikSession, eDebugLevel_Debug);
        SetDebugThreshold(eDebugCategory_VessikQueue, eDebugLevel_Debug);
        gIPv6Enabled = true;
        mPort = FreeTCPPort();
        gPrintSettings.mIPPrintLPRPort = mPort;
        ASSERT_TRUE(vessik_session::InitializePrintSessions());
        vessik_session::StartPrintServices();
        ASSERT_TRUE(WaitForStatus(kPrintStatus_Running));
        ASSERT_TRUE(WaitForListening(mPort));
    }
    void TearDown() override {
        // Done before the base tears down the log's environment. The empty piece is found in every
        // line, so the whole log is printed.
        if (HasFailure()) {
            for (const std::string& line : LinesWith("")) {
                std::fprintf(stderr, "log: %s\n", line.c_str());
            }
        }
        // The sessions end here while mQueues still exists; members are destroyed only after
        // TearDown.
        vessik_session::ShutdownPrintSessions();
        gIPv6Enabled = false;
        PrintFixture::TearDown();
    }

    std::string TempPath(const std::string& name) const { return *mRoot / name; }
    static bool WaitForStatus(signed char state) {
        return WaitForMemoryState([&] { return vessik_session::GetPrintServerStatus(nullptr) == state; });
    }
    // The status turns to running just before the sockets listen. The
    // probe is a whole exchange (a command the server closes on), so its
    // session has ended when this returns.
    static bool WaitForListening(WORD port) {
        // Each try opens a new client, so a refused connection is simply repeated. In the literal,
        // the p ends the hex escape; a word beginning with a digit or a letter from a to f would
        // be absorbed into it.
        return WaitForMemoryState([&] {
            RawLprClient probe(port);
            return probe.Connected() && probe.Send("\x04probe\n") && probe.WaitClosed();
        });
    }
    // Satisfied by more jobs than asked for, so check JobCount separately when the exact number
    // matters.
    bool WaitForJobs(const std::string& queue, std::size_t count) {
        return WaitForMemoryState([&] { return mQueues.JobCount(queue) >= count; });
    }
    static bool WaitForNoSessions() {
        return WaitForMemoryState([] { return vessik_session::GetSessionCount() == 0; });
    }
    // Reads the bytes back from disk by path; the job must still have its spool file, as the
    // pointer is not checked.
    static std::string SpoolBytes(vessik_job& job) {
        return ReadFileText(job.GetSpoolFile()->Path());
    }
    // Calls a getter given as a member pointer and returns its UTF-16 result as UTF-8, so that
    // tests can compare with plain literals.
    static std::string Text(void (vessik_job::*get)(WString*) const, const vessik_job& job) {
        WString text;
        (job.*get)(&text);
        return Utf16ToUtf8(text);
    }

    WORD mPort = 0;
    // Hides the base's recording mQueues of the same name, and must stay declared before
    // mSpoolingInstalled, which is constructed from it.
    SpoolingQueues mQueues;
    StInstalled<PrintQueueList> mSpoolingInstalled{mQueues};
    QVPrintSessions mRealSessions;
    StInstalled<PrintSessions> mRealSessionsInstalled{mRealSessions};
};
