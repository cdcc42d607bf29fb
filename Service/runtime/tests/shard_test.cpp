// The pool's shards over real TCP connections on loopback: connections
// accepted by the shards keep every completion on one shard thread; work
// posted across shards runs on the named shard; a file write that would
// block runs on a blocking worker and completes back on its shard, beside
// the shard on its processor while one of the shard's helpers is free and
// on another worker while they are busy, and a helper that comes back
// for more takes the next such write; a stalled client and a slow blocking
// operation hold up no other connection of their shard; the pool shuts down
// with connections in every state.
#include "Common/tests/LogFixture.h"
#include "PoolTestSupport.h"
#include "platform/files.h"
#include "platform/linux/sys_calls.h"
#include "tests/support/TempRoot.h"
#include "tests/support/Wait.h"

#include <sched.h>
#include <sys/uio.h>

#include <atomic>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr DWORD kWaitMs = 20000;

class PoolShardsTest : public LogFixture {
protected:
    void SetUp() override {
        LogFixture::SetUp();
        StartLog();
    }
    std::string LogText() { return ReadFileText(GetDebugLogPath()); }
};

// A manual-reset gate that work waits at until the test opens it.
struct Latch {
    Event mOpen{eEventReset_Manual};
    Event mReached{eEventReset_Manual};
    void Pass() {
        mReached.Set();
        mOpen.Wait(kWaitMs);
    }
};

struct TestServer;
struct Connection;

struct Operation {
    OVERLAPPED mOverlapped{};  // first: completions point here
    Connection* mConnection;
    bool mIsSend;
};

// The blocking part of a 'b' request, then its reply back on the shard.
struct BlockingRequest {
    Connection* mConnection;
    DWORD mShard;
};

// One server connection. Requests are single bytes:
//   'e' echo it back;
//   'b' answer 'B' once a blocking work item has passed the blocking gate;
//   'w' wait at the shard gate inside the completion, then echo;
//   's' send 16 MiB (to a client that does not read).
struct Connection {
    Operation mReceive{{}, this, false};
    Operation mSend{{}, this, true};
    TestServer* mServer = nullptr;
    SOCKET mSocket = INVALID_SOCKET;
    char mIn[64];
    std::string mOut;
    std::mutex mMutex;
    std::set<DWORD> mShards;      // guarded by mMutex: shards completions ran on
    std::set<DWORD> mThreadIds;   // guarded by mMutex
    std::atomic<int> mSendsDone{0};
    BlockingRequest mBlocking{};

    void Record() {
        CPooledThread* thread = GetCurrentPooledThread();
        std::lock_guard<std::mutex> lock(mMutex);
        mShards.insert(thread != nullptr ? thread->Shard() : 0xDEAD);
        mThreadIds.insert(GetCurrentThreadId());
    }

    void Receive() {
        for (;;) {
            WSABUF wsabuf{sizeof mIn, mIn};
            DWORD bytes = 0;
            if (WSARecv(mSocket, &wsabuf, 1, &bytes, nullptr, &mReceive.mOverlapped) != 0) {
                return;  // pending, or failed: nothing more to do
            }
            if (!Handle(bytes)) {
                return;
            }
        }
    }

    // True when the next receive should start now.
    bool Handle(DWORD bytes);

    // Sends mOut; true when it went at once.
    bool Send() {
        WSABUF wsabuf{static_cast<ULONG>(mOut.size()), mOut.data()};
        DWORD sent = 0;
        if (WSASend(mSocket, &wsabuf, 1, &sent, 0, &mSend.mOverlapped) == 0) {
            ++mSendsDone;
            return true;
        }
        return false;
    }

    static void Completed(DWORD error, DWORD bytes, OVERLAPPED* overlapped);
};

struct TestServer {
    explicit TestServer(CThreadPool& pool) : mPool(pool) {
        SOCKADDR_STORAGE address;
        EXPECT_TRUE(ParseSocketAddress("127.0.0.1", 0, &address));
        mListener = OpenSocket(kAddressFamilyIPv4, kSocketTypeStream, kIpProtocolTcp);
        EXPECT_EQ(BindSocket(mListener, address), 0);
        EXPECT_EQ(ListenOnSocket(mListener, 64), 0);
        EXPECT_EQ(GetSocketName(mListener, &mAddress), 0);
        EXPECT_TRUE(mPool.BindListener(mListener, &Accepted, this));
    }

    ~TestServer() {
        CloseListener();
        for (Connection* c : mConnections) {
            CloseSocket(c->mSocket);
            delete c;
        }
    }

    void CloseListener() {
        if (mListener != INVALID_SOCKET) {
            CloseSocket(mListener);
            mListener = INVALID_SOCKET;
        }
    }

    static void Accepted(SOCKET s, void* context) {
        auto* self = static_cast<TestServer*>(context);
        auto* c = new Connection;
        c->mServer = self;
        c->mSocket = s;
        c->Record();
        ASSERT_TRUE(self->mPool.BindIoCompletionCallback(s, &Connection::Completed));
        {
            std::lock_guard<std::mutex> lock(self->mMutex);
            self->mConnections.push_back(c);
            self->mAccepted.notify_all();
        }
        c->Receive();
    }

    // A blocking client connected to the server; waits until the server
    // has accepted it (the connection it got, in order).
    SOCKET Connect() {
        const SOCKET client = OpenSocket(kAddressFamilyIPv4, kSocketTypeStream, kIpProtocolTcp);
        EXPECT_EQ(ConnectSocket(client, mAddress), 0);
        SetSocketNoDelay(client, true);
        std::unique_lock<std::mutex> lock(mMutex);
        const std::size_t wanted = ++mConnected;
        EXPECT_TRUE(mAccepted.wait_for(lock, std::chrono::milliseconds(kWaitMs),
                                       [&] { return mConnections.size() >= wanted; }));
        return client;
    }

    Connection* At(std::size_t index) {
        std::lock_guard<std::mutex> lock(mMutex);
        return mConnections[index];
    }

    CThreadPool& mPool;
    SOCKET mListener = INVALID_SOCKET;
    SOCKADDR_STORAGE mAddress;
    Latch mBlockingGate;  // 'b' requests wait here on a blocking worker
    Latch mShardGate;     // 'w' requests wait here on their shard
    std::mutex mMutex;
    std::condition_variable mAccepted;
    std::vector<Connection*> mConnections;  // guarded by mMutex
    std::size_t mConnected = 0;             // guarded by mMutex
};

void ReplyOnShard(DWORD, DWORD, OVERLAPPED* context) {
    auto* request = reinterpret_cast<BlockingRequest*>(context);
    Connection& c = *request->mConnection;
    c.Record();
    c.mOut = "B";
    if (c.Send()) {
        c.Receive();
    }
}

void BlockingWork(DWORD, DWORD, OVERLAPPED* context) {
    auto* request = reinterpret_cast<BlockingRequest*>(context);
    request->mConnection->mServer->mBlockingGate.Pass();
    // Dropped when the pool stops first: the request lives in its connection.
    request->mConnection->mServer->mPool.QueueShardWorkItem(request->mShard, &ReplyOnShard,
                                                            reinterpret_cast<OVERLAPPED*>(request));
}

bool Connection::Handle(DWORD bytes) {
    if (bytes == 0) {
        return false;  // the client has gone; the test closes the socket
    }
    switch (mIn[0]) {
    case 'b':
        mBlocking = {this, GetCurrentPooledThread()->Shard()};
        mServer->mPool.QueueWorkItem(&BlockingWork, &mBlocking);
        return false;
    case 'w': mServer->mShardGate.Pass(); [[fallthrough]];
    case 'e': mOut.assign(mIn, bytes); return Send();
    case 's': mOut.assign(16 << 20, 's'); return Send();
    default: return false;
    }
}

void Connection::Completed(DWORD error, DWORD bytes, OVERLAPPED* overlapped) {
    auto* op = reinterpret_cast<Operation*>(overlapped);
    Connection* c = op->mConnection;
    const bool isSend = op->mIsSend;
    c->Record();
    if (error != ERROR_SUCCESS) {
        return;
    }
    if (isSend) {
        ++c->mSendsDone;
        c->Receive();
    } else if (c->Handle(bytes)) {
        c->Receive();
    }
}

std::string Ask(SOCKET client, char request) {
    EXPECT_EQ(SendSocket(client, &request, 1, 0), 1);
    char reply = 0;
    if (RecvSocket(client, &reply, 1, 0) != 1) {
        return "";
    }
    return std::string(1, reply);
}

TEST_F(PoolShardsTest, ACompletionRunsOnTheShardItsSocketWasAcceptedOn) {
    PoolTuning tuning;
    tuning.mShards = 4;
    TestPool pool(tuning);
    ASSERT_TRUE(pool.Initialize());
    ASSERT_EQ(pool.GetShardCount(), 4u);
    constexpr int kConnections = 12;
    constexpr int kRounds = 50;
    std::vector<SOCKET> clients;
    {
        TestServer server(pool);
        for (int i = 0; i < kConnections; ++i) {
            clients.push_back(server.Connect());
        }
        std::vector<std::thread> threads;
        for (SOCKET client : clients) {
            threads.emplace_back([client] {
                for (int round = 0; round < kRounds; ++round) {
                    ASSERT_EQ(Ask(client, 'e'), "e");
                }
            });
        }
        for (std::thread& t : threads) {
            t.join();
        }
        std::set<DWORD> shardsUsed;
        for (int i = 0; i < kConnections; ++i) {
            Connection& c = *server.At(static_cast<std::size_t>(i));
            DWORD shard = 0;
            ASSERT_TRUE(CThreadPool::GetSocketShard(c.mSocket, &shard));
            std::lock_guard<std::mutex> lock(c.mMutex);
            // Its accept routine and every completion: one shard, one thread.
            EXPECT_EQ(c.mShards, std::set<DWORD>{shard});
            EXPECT_EQ(c.mThreadIds.size(), 1u);
            shardsUsed.insert(shard);
        }
        EXPECT_EQ(shardsUsed.size(), 4u);  // connections are dealt in turn
        for (SOCKET client : clients) {
            CloseSocket(client);
        }
        pool.Shutdown();
    }
}

struct Hop {
    CThreadPool* mPool;
    std::vector<DWORD> mRoute;  // shards still to visit
    std::vector<DWORD> mVisited;
    Event mDone{eEventReset_Manual};

    static void Run(DWORD, DWORD, OVERLAPPED* context) {
        auto* self = reinterpret_cast<Hop*>(context);
        self->mVisited.push_back(GetCurrentPooledThread()->Shard());
        if (self->mRoute.empty()) {
            self->mDone.Set();
            return;
        }
        const DWORD next = self->mRoute.front();
        self->mRoute.erase(self->mRoute.begin());
        if (!self->mPool->QueueShardWorkItem(next, &Run, context)) {
            self->mDone.Set();
        }
    }
};

TEST_F(PoolShardsTest, WorkPostedToAnotherShardRunsOnThatShardsThread) {
    PoolTuning tuning;
    tuning.mShards = 3;
    TestPool pool(tuning);
    ASSERT_TRUE(pool.Initialize());
    // From a thread outside the pool, then from shard to shard (each idle
    // shard asleep in its wait until the post rings it).
    Hop hop;
    hop.mPool = &pool;
    hop.mRoute = {2, 1, 2, 0};
    ASSERT_TRUE(pool.QueueShardWorkItem(0, &Hop::Run, reinterpret_cast<OVERLAPPED*>(&hop)));
    ASSERT_EQ(hop.mDone.Wait(kWaitMs), WAIT_OBJECT_0);
    EXPECT_EQ(hop.mVisited, (std::vector<DWORD>{0, 2, 1, 2, 0}));
    EXPECT_FALSE(pool.QueueShardWorkItem(3, &Hop::Run, nullptr));
    pool.Shutdown();
}

// Writes that must not wait would block; records where the blocking write
// ran.
class WouldBlockWrites : public SysCalls {
public:

    ssize_t PWriteV2(int fd, const iovec* iov, int count, off_t offset, int flags) override {
        if (flags & RWF_NOWAIT) {
            ++mNoWaitTries;
            errno = EAGAIN;
            return -1;
        }
        CPooledThread* thread = GetCurrentPooledThread();
        mBlockingWriteOnWorker = thread != nullptr && thread->Shard() == CPooledThread::kNoShard;
        return SysCalls::PWriteV2(fd, iov, count, offset, flags);
    }

    std::atomic<int> mNoWaitTries{0};
    std::atomic<bool> mBlockingWriteOnWorker{false};

private:
    StInstalled<SysCalls> mInstalled{*this};  // in force while this lives
};

struct FileJob {
    OVERLAPPED mOverlapped{};  // first
    CThreadPool* mPool = nullptr;
    AsyncFile* mFile = nullptr;
    DWORD mStartShard = 0;
    DWORD mCompletionShard = 99;
    DWORD mError = 0;
    DWORD mBytes = 0;
    Event mDone{eEventReset_Manual};

    // On the shard: bind the file there and start the write.
    static void Start(DWORD, DWORD, OVERLAPPED* context) {
        auto* self = reinterpret_cast<FileJob*>(context);
        self->mStartShard = GetCurrentPooledThread()->Shard();
        EXPECT_TRUE(self->mPool->BindIoCompletionCallback(*self->mFile, &Completed));
        DWORD transferred = 0;
        EXPECT_EQ(self->mFile->Write("written on a worker", 19, &self->mOverlapped, &transferred), ERROR_IO_PENDING);
    }

    static void Completed(DWORD error, DWORD bytes, OVERLAPPED* overlapped) {
        auto* self = reinterpret_cast<FileJob*>(overlapped);
        self->mCompletionShard = GetCurrentPooledThread()->Shard();
        self->mError = error;
        self->mBytes = bytes;
        self->mDone.Set();
    }
};

// A new empty file to write, opened for overlapped I/O.
std::unique_ptr<AsyncFile> NewSpool(const std::string& path) {
    DWORD error = 0;
    return AsyncFile::Open(path, kFileAccessRead | kFileAccessWrite, eFileDisposition_CreateAlways, &error);
}

TEST_F(PoolShardsTest, AFileWriteThatWouldBlockRunsOnABlockingWorkerAndCompletesOnItsShard) {
    TempRoot root;
    WouldBlockWrites sys;
    PoolTuning tuning;
    tuning.mShards = 2;
    TestPool pool(tuning);
    ASSERT_TRUE(pool.Initialize());
    auto file = NewSpool(root / "spool");
    ASSERT_NE(file, nullptr);
    FileJob job;
    job.mPool = &pool;
    job.mFile = file.get();
    ASSERT_TRUE(pool.QueueShardWorkItem(1, &FileJob::Start, reinterpret_cast<OVERLAPPED*>(&job)));
    ASSERT_EQ(job.mDone.Wait(kWaitMs), WAIT_OBJECT_0);
    EXPECT_EQ(job.mStartShard, 1u);
    EXPECT_EQ(sys.mNoWaitTries, 1);
    EXPECT_TRUE(sys.mBlockingWriteOnWorker);
    EXPECT_EQ(job.mCompletionShard, 1u);
    EXPECT_EQ(job.mError, ERROR_SUCCESS);
    EXPECT_EQ(job.mBytes, 19u);
    UINT64 size = 0;
    ASSERT_EQ(file->GetSize(&size), ERROR_SUCCESS);
    EXPECT_EQ(size, 19u);
    pool.Shutdown();
}

// Writes that must not wait would block; a blocking write of data that
// starts with 'h' waits at the gate. Records, per data written, the thread
// and processor the blocking write ran on.
class HeldWrites : public SysCalls {
public:
    ssize_t PWriteV2(int fd, const iovec* iov, int count, off_t offset, int flags) override {
        if (flags & RWF_NOWAIT) {
            errno = EAGAIN;
            return -1;
        }
        const std::string data(static_cast<const char*>(iov[0].iov_base), iov[0].iov_len);
        CPooledThread* thread = GetCurrentPooledThread();
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mWriters[data] = {thread != nullptr && thread->Shard() == CPooledThread::kNoShard,
                              thread != nullptr ? thread->HelperOf() : CPooledThread::kNoShard, GetCurrentThreadId(),
                              sched_getcpu()};
        }
        if (data[0] == 'h') {
            mGate.Pass();
        }
        return SysCalls::PWriteV2(fd, iov, count, offset, flags);
    }

    struct Writer {
        bool mBlockingWorker = false;
        DWORD mHelperOf = CPooledThread::kNoShard;
        DWORD mThreadId = 0;
        int mCpu = -1;
    };
    Writer WriterOf(const std::string& data) {
        std::lock_guard<std::mutex> lock(mMutex);
        return mWriters[data];
    }

    Gate mGate;

private:
    std::mutex mMutex;
    std::map<std::string, Writer> mWriters;  // guarded by mMutex
    StInstalled<SysCalls> mInstalled{*this};  // in force while this lives
};

// Starts a write of `mData` on shard 0 and notes where it completed.
struct ShardWrite {
    OVERLAPPED mOverlapped{};  // first
    CThreadPool* mPool = nullptr;
    std::unique_ptr<AsyncFile> mFile;
    std::string mData;
    int mShardCpu = -1;
    bool mShardPinned = false;
    int mCompletionCpu = -1;
    DWORD mCompletionShard = 99;
    DWORD mError = 99;
    Event mDone{eEventReset_Manual};

    static void Start(DWORD, DWORD, OVERLAPPED* context) {
        auto* self = reinterpret_cast<ShardWrite*>(context);
        self->mShardCpu = sched_getcpu();
        cpu_set_t allowed;
        self->mShardPinned = sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) == 1;
        EXPECT_TRUE(self->mPool->BindIoCompletionCallback(*self->mFile, &Completed));
        DWORD transferred = 0;
        EXPECT_EQ(self->mFile->Write(self->mData.data(), static_cast<DWORD>(self->mData.size()), &self->mOverlapped,
                                     &transferred),
                  ERROR_IO_PENDING);
    }

    static void Completed(DWORD error, DWORD, OVERLAPPED* overlapped) {
        auto* self = reinterpret_cast<ShardWrite*>(overlapped);
        self->mCompletionCpu = sched_getcpu();
        self->mCompletionShard = GetCurrentPooledThread()->Shard();
        self->mError = error;
        self->mDone.Set();
    }
};

// A write for each of a shard's helpers, whose data starts "held " (so it
// waits at the gate), then one whose data starts with `last`; empty if a
// spool file cannot be made.
std::vector<std::unique_ptr<ShardWrite>> HeldWritesThenOne(CThreadPool& pool, const TempRoot& root,
                                                           const std::string& last) {
    std::vector<std::unique_ptr<ShardWrite>> writes;
    for (DWORD i = 0; i <= kShardHelpers; ++i) {
        auto write = std::make_unique<ShardWrite>();
        write->mFile = NewSpool(root / ("spool" + std::to_string(i)));
        if (write->mFile == nullptr) {
            return {};
        }
        write->mPool = &pool;
        write->mData = (i < kShardHelpers ? "held " : last + " ") + std::to_string(i);
        writes.push_back(std::move(write));
    }
    return writes;
}

TEST_F(PoolShardsTest, AShardsBlockingWritesRunBesideItOnItsProcessorAndBusyHelpersHoldUpNoOtherWrite) {
    TempRoot root;
    HeldWrites sys;
    PoolTuning tuning;
    tuning.mShards = 0;  // one per processor, each tied to its own
    tuning.mInitial = 2;
    TestPool pool(tuning);
    ASSERT_TRUE(pool.Initialize());
    // Writes held on each of shard 0's helpers, then one more.
    std::vector<std::unique_ptr<ShardWrite>> writes = HeldWritesThenOne(pool, root, "passes");
    ASSERT_EQ(writes.size(), kShardHelpers + 1);
    ShardWrite& passing = *writes.back();

    // The held writes occupy the helpers; the last, started on shard 0
    // meanwhile, waits for them no longer than the patience, then goes to
    // another blocking worker and completes.
    for (DWORD i = 0; i < kShardHelpers; ++i) {
        ASSERT_TRUE(pool.QueueShardWorkItem(0, &ShardWrite::Start, reinterpret_cast<OVERLAPPED*>(writes[i].get())));
        ASSERT_TRUE(sys.mGate.WaitStarted(static_cast<int>(i) + 1));
    }
    ASSERT_TRUE(pool.QueueShardWorkItem(0, &ShardWrite::Start, reinterpret_cast<OVERLAPPED*>(&passing)));
    ASSERT_EQ(passing.mDone.Wait(kWaitMs), WAIT_OBJECT_0);
    sys.mGate.Open();
    std::set<DWORD> writers;
    for (DWORD i = 0; i <= kShardHelpers; ++i) {
        ShardWrite& write = *writes[i];
        ASSERT_EQ(write.mDone.Wait(kWaitMs), WAIT_OBJECT_0);
        EXPECT_EQ(write.mError, ERROR_SUCCESS);
        EXPECT_EQ(write.mCompletionShard, 0u);
        const HeldWrites::Writer writer = sys.WriterOf(write.mData);
        EXPECT_TRUE(writer.mBlockingWorker);
        writers.insert(writer.mThreadId);
        if (i == kShardHelpers) {
            continue;
        }
        if (!write.mShardPinned) {
            ADD_FAILURE() << "the shard's thread was not kept on one processor";
            continue;
        }
        EXPECT_EQ(write.mCompletionCpu, write.mShardCpu);
        // The shard's thread and its helpers share the shard's processor. A
        // helper that had not yet come to wait when its write was handed
        // out (a loaded machine, right after start) leaves that write to a
        // worker of the blocking pool, which may run anywhere.
        if (writer.mHelperOf == 0) {
            EXPECT_EQ(writer.mCpu, write.mShardCpu);
        }
    }
    EXPECT_EQ(writers.size(), kShardHelpers + 1);
    pool.Shutdown();
}

TEST_F(PoolShardsTest, AWriteStartedWhileTheHelpersAreBusyWaitsForOneOnlyAsLongAsThePatience) {
    struct Case {
        DWORD mPatienceMs;
        bool mWaitsForHelper;  // else a blocking worker takes it while the helpers are held
    };
    for (const Case& c : {Case{kWaitMs, true}, Case{20, false}}) {
        SCOPED_TRACE("patience " + std::to_string(c.mPatienceMs) + " ms");
        TempRoot root;
        HeldWrites sys;
        PoolTuning tuning;
        tuning.mShards = 1;  // no other shard's processor to spare
        tuning.mInitial = 2;
        tuning.mHelperPatienceMs = c.mPatienceMs;
        TestPool pool(tuning);
        ASSERT_TRUE(pool.Initialize());
        std::vector<std::unique_ptr<ShardWrite>> writes = HeldWritesThenOne(pool, root, "waits");
        ASSERT_EQ(writes.size(), kShardHelpers + 1);
        ShardWrite& waiting = *writes.back();
        // Until a helper has come to wait, writes go to blocking workers.
        int probes = 0;
        ASSERT_TRUE(WaitForMemoryState([&] {
            ShardWrite probe;
            probe.mFile = NewSpool(root / "probe");
            probe.mPool = &pool;
            probe.mData = "probe " + std::to_string(probes++);
            return pool.QueueShardWorkItem(0, &ShardWrite::Start, reinterpret_cast<OVERLAPPED*>(&probe)) &&
                   probe.mDone.Wait(kWaitMs) == WAIT_OBJECT_0 && sys.WriterOf(probe.mData).mHelperOf == 0;
        }));

        std::set<DWORD> holders;
        bool heldOnHelpers = true;
        for (DWORD i = 0; i < kShardHelpers; ++i) {
            ASSERT_TRUE(
                pool.QueueShardWorkItem(0, &ShardWrite::Start, reinterpret_cast<OVERLAPPED*>(writes[i].get())));
            ASSERT_TRUE(sys.mGate.WaitStarted(static_cast<int>(i) + 1));
            const HeldWrites::Writer writer = sys.WriterOf(writes[i]->mData);
            heldOnHelpers = heldOnHelpers && writer.mHelperOf == 0;
            holders.insert(writer.mThreadId);
        }
        ASSERT_TRUE(pool.QueueShardWorkItem(0, &ShardWrite::Start, reinterpret_cast<OVERLAPPED*>(&waiting)));
        if (c.mWaitsForHelper) {
            if (heldOnHelpers) {
                // Both helpers are held: the write waits for one, not for a worker.
                EXPECT_EQ(waiting.mDone.Wait(100), static_cast<DWORD>(WAIT_TIMEOUT));
            }
            sys.mGate.Open();
        }
        ASSERT_EQ(waiting.mDone.Wait(kWaitMs), WAIT_OBJECT_0);
        sys.mGate.Open();
        EXPECT_EQ(waiting.mError, ERROR_SUCCESS);
        const HeldWrites::Writer writer = sys.WriterOf(waiting.mData);
        if (c.mWaitsForHelper) {
            EXPECT_EQ(writer.mHelperOf, 0u);
            if (heldOnHelpers) {
                EXPECT_EQ(holders.count(writer.mThreadId), 1u) << "the write went to a thread that held none";
            }
        } else {
            EXPECT_EQ(writer.mHelperOf, CPooledThread::kNoShard);
        }
        for (DWORD i = 0; i < kShardHelpers; ++i) {
            ASSERT_EQ(writes[i]->mDone.Wait(kWaitMs), WAIT_OBJECT_0);
        }
        pool.Shutdown();
    }
}

// Blocking writes one after another, each started on shard 0 by the
// completion of the one before, as a client with one write in flight.
struct ChainedWrites {
    OVERLAPPED mOverlapped{};  // first
    CThreadPool* mPool = nullptr;
    AsyncFile* mFile = nullptr;
    bool mBind = false;  // binds the file to shard 0 first
    std::string mName;
    int mCount = 0;
    int mStarted = 0;
    std::string mData;
    DWORD mError = ERROR_SUCCESS;
    Event mDone{eEventReset_Manual};

    std::string Data(int index) const { return mName + " " + std::to_string(index); }

    static void Start(DWORD, DWORD, OVERLAPPED* context) {
        auto* self = reinterpret_cast<ChainedWrites*>(context);
        if (self->mBind) {
            EXPECT_TRUE(self->mPool->BindIoCompletionCallback(*self->mFile, &Completed));
        }
        self->Next();
    }

    static void Completed(DWORD error, DWORD, OVERLAPPED* overlapped) {
        auto* self = reinterpret_cast<ChainedWrites*>(overlapped);
        if (error != ERROR_SUCCESS) {
            self->mError = error;
        }
        if (error != ERROR_SUCCESS || self->mStarted == self->mCount) {
            self->mDone.Set();
            return;
        }
        self->Next();
    }

    void Next() {
        mData = Data(mStarted++);  // lives until the write completes
        DWORD transferred = 0;
        const DWORD started =
            mFile->Write(mData.data(), static_cast<DWORD>(mData.size()), &mOverlapped, &transferred);
        if (started != ERROR_IO_PENDING) {
            mError = started;
            mDone.Set();
        }
    }
};

TEST_F(PoolShardsTest, AHelperComingBackForMoreTakesTheBlockingWriteItsCompletionStarts) {
    // The helper is seen waiting before its write's completion wakes the
    // shard, so the next write goes to it again rather than to a second
    // helper (which would put one to sleep and wake the other each time).
    TempRoot root;
    HeldWrites sys;
    PoolTuning tuning;
    tuning.mShards = 0;
    tuning.mInitial = 2;
    TestPool pool(tuning);
    ASSERT_TRUE(pool.Initialize());
    auto file = NewSpool(root / "chain");
    ASSERT_NE(file, nullptr);
    bool bound = false;
    const auto run = [&](ChainedWrites& chain) {
        chain.mPool = &pool;
        chain.mFile = file.get();
        chain.mBind = !std::exchange(bound, true);
        return pool.QueueShardWorkItem(0, &ChainedWrites::Start, reinterpret_cast<OVERLAPPED*>(&chain)) &&
               chain.mDone.Wait(kWaitMs) == WAIT_OBJECT_0 && chain.mError == ERROR_SUCCESS;
    };
    // Until a helper of shard 0 has come to wait, the shard's blocking
    // writes go to the blocking workers: single writes until one does not.
    int probes = 0;
    ASSERT_TRUE(WaitForMemoryState([&] {
        ChainedWrites probe;
        probe.mName = "probe " + std::to_string(probes++);
        probe.mCount = 1;
        return run(probe) && sys.WriterOf(probe.Data(0)).mHelperOf == 0;
    }));
    ChainedWrites chain;
    chain.mName = "chain";
    chain.mCount = 40;
    ASSERT_TRUE(run(chain));
    // The other helper may come to wait only now, and it is tried first:
    // the chain may move to it once. Otherwise it stays with one helper.
    DWORD helper = 0;  // the thread of the helper that took the last write
    int moves = 0;
    for (int i = 0; i < chain.mCount; ++i) {
        const HeldWrites::Writer writer = sys.WriterOf(chain.Data(i));
        EXPECT_EQ(writer.mHelperOf, 0u) << "write " << i << " went to a blocking worker";
        if (helper != 0 && writer.mThreadId != helper) {
            ++moves;
        }
        helper = writer.mThreadId;
    }
    EXPECT_LE(moves, 1) << "the chain went from helper to helper";
    pool.Shutdown();
}

TEST_F(PoolShardsTest, AStalledClientAndASlowBlockingOperationHoldUpNoOtherConnectionOfTheirShard) {
    PoolTuning tuning;
    tuning.mShards = 1;  // every connection on the same shard
    tuning.mInitial = 2;
    TestPool pool(tuning);
    ASSERT_TRUE(pool.Initialize());
    TestServer server(pool);
    const SOCKET stalled = server.Connect();
    const SOCKET blocked = server.Connect();
    const SOCKET fast = server.Connect();
    // The stalled client asks for 16 MiB and reads none of it; the blocked
    // one waits for a blocking operation held at its gate.
    const char s = 's';
    ASSERT_EQ(SendSocket(stalled, &s, 1, 0), 1);
    const char b = 'b';
    ASSERT_EQ(SendSocket(blocked, &b, 1, 0), 1);
    ASSERT_EQ(server.mBlockingGate.mReached.Wait(kWaitMs), WAIT_OBJECT_0);

    // Meanwhile the other connection of the shard is answered every time.
    int replies = 0;
    for (int i = 0; i < 200; ++i) {
        if (Ask(fast, 'e') == "e") {
            ++replies;
        }
    }
    EXPECT_EQ(replies, 200);
    EXPECT_EQ(WaitSocketReadable(blocked, 0), 0);  // still held
    EXPECT_EQ(server.At(0)->mSendsDone, 0);        // still stalled

    server.mBlockingGate.mOpen.Set();
    char reply = 0;
    ASSERT_EQ(RecvSocket(blocked, &reply, 1, 0), 1);
    EXPECT_EQ(reply, 'B');
    std::string streamed;
    std::vector<char> chunk(1 << 16);
    while (streamed.size() < (16u << 20)) {
        const int r = RecvSocket(stalled, chunk.data(), static_cast<int>(chunk.size()), 0);
        ASSERT_GT(r, 0);
        streamed.append(chunk.data(), static_cast<std::size_t>(r));
    }
    EXPECT_EQ(Ask(fast, 'e'), "e");
    for (SOCKET client : {stalled, blocked, fast}) {
        CloseSocket(client);
    }
    server.CloseListener();
    pool.Shutdown();
}

TEST_F(PoolShardsTest, ShutdownEndsEveryThreadWithConnectionsInEveryState) {
    PoolTuning tuning;
    tuning.mShards = 2;
    tuning.mInitial = 2;
    TestPool pool(tuning);
    ASSERT_TRUE(pool.Initialize());
    auto server = std::make_unique<TestServer>(pool);
    const SOCKET idle = server->Connect();      // a receive pending
    const SOCKET stalled = server->Connect();   // a send pending
    const SOCKET blocked = server->Connect();   // blocking work running
    const SOCKET busy = server->Connect();      // a completion running on its shard
    const SOCKET gone = server->Connect();      // the client has closed
    const SOCKET unserved = server->Connect();  // accepted, never used
    ASSERT_EQ(Ask(idle, 'e'), "e");
    const char s = 's';
    ASSERT_EQ(SendSocket(stalled, &s, 1, 0), 1);
    const char b = 'b';
    ASSERT_EQ(SendSocket(blocked, &b, 1, 0), 1);
    ASSERT_EQ(server->mBlockingGate.mReached.Wait(kWaitMs), WAIT_OBJECT_0);
    const char w = 'w';
    ASSERT_EQ(SendSocket(busy, &w, 1, 0), 1);
    ASSERT_EQ(server->mShardGate.mReached.Wait(kWaitMs), WAIT_OBJECT_0);
    CloseSocket(gone);

    // Both gates open while the pool is stopping.
    std::thread stopper([&] { pool.Shutdown(); });
    server->mBlockingGate.mOpen.Set();
    server->mShardGate.mOpen.Set();
    stopper.join();
    EXPECT_EQ(CountsOf(pool).mTotal, 0u);
    EXPECT_EQ(LogText().find("did not"), std::string::npos);

    // The sockets outlive the pool: closing them aborts what is pending
    // into a closed queue, and they are no longer bound.
    Connection* first = server->At(0);
    OVERLAPPED late;
    char buffer[4];
    WSABUF wsabuf{sizeof buffer, buffer};
    CloseSocket(first->mSocket);
    EXPECT_EQ(WSARecv(first->mSocket, &wsabuf, 1, nullptr, nullptr, &late), SOCKET_ERROR);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
    first->mSocket = INVALID_SOCKET;
    server.reset();
    for (SOCKET client : {idle, stalled, blocked, busy, unserved}) {
        CloseSocket(client);
    }
}

}  // namespace
