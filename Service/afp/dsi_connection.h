// The DSI connection of one AFP session: its socket and shard, the receive
// chain that turns bytes into complete requests, the command queue and the
// worker that drains it, the sends (replies, server-initiated requests,
// file data sent straight from a fork) and the tickles.
//
// Threads. The connection lives on one shard of the file thread pool: its
// socket completions (receives and sends) and the accept that made it run
// on that shard's thread and never block. A complete request is handed to
// the session, which answers the one question of where it runs: on the
// shard at once (a DSI command, a refusal, a read whose range is in memory:
// only when nothing of the session is queued before it), or from the
// command queue, which one worker at a time drains in order: a helper of
// the shard for fork I/O, a blocking worker for everything else. So the
// commands of one session run one after another and in the order they
// came, while sessions run side by side.
//
// Back-pressure. The receive chain reads the next request as soon as one is
// complete (clients may pipeline) but pauses, holding its read reference,
// while the connection has more sends outstanding than
// MaxIORequestsPerSession (the write throttle) or more commands queued than
// it may run. Sends that complete, the command worker and a re-arming
// throttle timer resume it on the shard, so a client that stops reading its
// replies holds up only its own session, never a thread.
//
// Bursts. A client that pipelines sends several requests at once, and the
// chain answers those that run on the shard one after another without
// waiting for input. Their small replies are held while the chain has
// another complete request in hand and go out together in one send when
// it has none (dsi_connection_batch.cpp): one system call and one wake-up
// of the client for the burst instead of one a reply. Nothing is held
// while the connection waits for input, and any other send (from another
// thread, a large reply, a request of the server's) takes the held
// replies in front of it, so the stream's order is that of the sends.
//
// Lifetime. The connection is a member of its session and lives as long as
// it. Its read references (the receive chain, each queued request) and
// write references (each pending send) are two of the counts that keep the
// session; sends are refused once the socket is closed
// (mReentrantWSASendProtection orders them with the close).
#pragma once

#include "Service/afp/dsi_request.h"
#include "platform/socket.h"
#include "platform/sync.h"
#include "platform/win_types.h"

#include <atomic>
#include <mutex>

class afp_session;
class CTimer;

// Where a complete request runs (the session's answer): on the shard that
// received it when nothing of the session is queued before it and the
// session can answer it there without waiting; otherwise from the queue,
// on a helper of the shard (fork I/O) or on a blocking worker.
struct dsi_request_place {
    bool mMayRunOnShard = false;
    bool mForkIO = false;
};

class dsi_connection {
public:
    dsi_connection(afp_session& session, SOCKET s);
    ~dsi_connection();
    dsi_connection(const dsi_connection&) = delete;
    dsi_connection& operator=(const dsi_connection&) = delete;

    // ---- life (dsi_connection.cpp) ----
    // Tells the thread pool which of its routines run the sessions'
    // requests as their users (they settle or impersonate themselves).
    static void RegisterSessionRoutines();
    // Binds the socket's completions to the file thread pool and takes the
    // socket's shard; false (logged) when it could not.
    bool BindToPool();
    // Starts the receive chain, which holds one read reference until it ends.
    void StartReceiving();
    // The session's end: the timers go, and the requests the chain or the
    // queue still hold are freed (none in a clean shutdown).
    void Release();
    // The socket as a shut-down may be replacing it with INVALID_SOCKET on
    // another thread.
    SOCKET current_socket();
    // Closes the socket (under the send lock, so that no send follows) and
    // lets a paused chain end.
    void close_socket();
    // The worker that parked a command (a login on the login pool) left
    // the queue active: it goes on with what came meanwhile, or ends.
    void resume_command_queue();
    // Returns once whoever dropped a reference under the queue lock has
    // left it.
    void WaitForQueueLockHolders();
    // The connection was admitted against its client's address
    // (afp_connection_limits.h): its close is counted there.
    void CountAgainstAddress() { mCountedAgainstAddress = true; }
    DWORD GetShard() const { return mShard; }

    // ---- references ----
    LONG GetReadRefCount() const { return mSocketReadRefCount.load(); }
    LONG GetWriteRefCount() const { return mSocketWriteRefCount.load(); }
    void DecrementSocketReadRefCount();
    // A read reference for work that outlives its command (a login on the
    // login pool), dropped with DecrementSocketReadRefCount.
    void AddReadReference() { ++mSocketReadRefCount; }
    void DecrementSocketWriteRefCount();

    // ---- receiving (dsi_connection_receive.cpp) ----
    void initiate_read_phase1();
    static void socket_completion_routine(DWORD error, DWORD bytes, OVERLAPPED* overlapped);

    // ---- sending (dsi_connection_send.cpp) ----
    // A record for a server-initiated request (never null).
    DSIRequest* AllocateDSIRequest();
    // Posts the send of a request whose header and payload are set; false
    // (the request still the caller's) when it could not be.
    bool internal_send(DSIRequest* request, DWORD payloadLength);
    // Sends a server-initiated request with the next request ID (given
    // back in `requestID` when not null).
    bool send_request(DSIRequest* request, DWORD payloadLength, WORD* requestID = nullptr);
    // Sends the request's header and `count` bytes of `file` from `offset`
    // (TransmitFile). ERROR_SUCCESS when the send is posted or done (the
    // completion frees the request); otherwise the error, with nothing
    // posted and the request still the caller's.
    DWORD transmit_file(DSIRequest* request, HANDLE file, UINT64 offset, DWORD count);

    // ---- large writes taken from the socket (dsi_connection_direct.cpp) ----
    // A DSIWrite whose data is large is handed on once its command part is
    // here; its data stays in the socket for the command to take straight
    // into the file, and the receive chain waits until it has: the stream's
    // next bytes are the next request's only after the data.
    // The bytes of the current large write still in the socket (0: none);
    // the command worker's.
    DWORD direct_write_left() const { return mDirectWriteLeft; }
    // Takes them into `file` (a data fork's handle) at `offset`, after the
    // `headLength` bytes at `head` that came with the command: the
    // platform's ReceiveIntoFile, whose results these are. Whatever it
    // returns, the data is no longer in the socket; a broken stream ends
    // the session.
    DWORD receive_direct_write(HANDLE file, UINT64 offset, const BYTE* head, DWORD headLength, DWORD* written);
    // Receives them into `buffer` instead (a command that needs the data
    // in memory); false, the session ending, when the stream broke.
    bool receive_direct_write_into(BYTE* buffer);
    // After the command: drops what it left in the socket and lets the
    // receive chain go on.
    void finish_direct_write();

    // ---- tickles ----
    void SendTickle();
    // Primes the tickle timer for TickleTime unless the session is
    // shutting down. Without `force` a timer primed less than a wheel tick
    // ago is left as it is (commands re-arm it at a high rate; the wheel
    // cannot tell the difference). `now`: the system time the caller
    // already read (100 ns units).
    void PrimeTickleTimer(bool force);
    void PrimeTickleTimer(bool force, UINT64 now);
    void CancelTickleTimer();
    // Counts a tickle the client has not answered with a request; the
    // count so far.
    int CountUnansweredTickle() { return ++m_outstanding_tickles; }
    int GetOutstandingTickles() const { return m_outstanding_tickles.load(); }
    UINT64 GetLastHeardFromClient() const { return m_last_heard_from_client.load(); }

private:
    // ---- receive chain ----
    // Takes the bytes a receive delivered; runs on the shard.
    void receive_completed(DSIRequest* request, DWORD error, DWORD bytes);
    // Moves a request on as far as the bytes it holds allow: posts the
    // next receive or hands a complete request on.
    void continue_receive(DSIRequest* request);
    // Parses and checks the header; false when the request was refused
    // (the chain has ended).
    bool handle_read_phase1(DSIRequest* request);
    void read_more_data(DSIRequest* request);
    // Posts the receive the request's scatter list describes.
    enum ReceiveResult { eReceive_Pending, eReceive_Ended, eReceive_Received };
    ReceiveResult post_receive(DSIRequest* request, bool waitAll);
    // A complete request: answered on the shard or queued, as the session
    // places it.
    void handle_command(DSIRequest* request);
    // The record for the next packet (with the bytes of it already
    // received), or null when the chain pauses or ends.
    DSIRequest* take_next_request();
    // Whether the chain may read on now; pauses it (or ends it, when the
    // session is going) otherwise.
    bool may_read_on();
    // Refuses a request that cannot be received (oversize, malformed).
    void refuse_request(DSIRequest* request, const char* format, DWORD size, DWORD limit);
    // Ends the receive chain (its read reference is taken back).
    void end_receive_chain(DSIRequest* request);
    // Whether a logged-in session's DSIWrite with `inSocket` bytes of data
    // still to come is handed on before them (and takes a place among the
    // server's few such writes when it is).
    bool take_write_directly(DWORD inSocket);
    // Drops the session's hold on the socket for a broken stream.
    void direct_write_broke(DWORD error);
    // Gives back the large write's place (its data is no longer awaited).
    void release_direct_write();
    static void sResumeReadWorkItem(DWORD, DWORD, OVERLAPPED* connection);
    void ResumeReadOnShard();
    static void sThrottleTimerCallback(void* connection);
    // The write throttle: true when the receive chain may go on now
    // (the caller holds mQueueLock).
    bool WriteThrottleAllowsRead();

    // ---- the command queue ----
    // Appends a request that holds its own read reference.
    void enqueue_command(DSIRequest* request);
    // Starts the command worker: on a helper of the calling shard for fork
    // I/O (`forkIO`) when one is free, else on a blocking worker.
    void start_command_worker(bool forkIO);
    static bool OnShardHelper();
    // Puts `request` back at the head of the queue and moves the command
    // worker to a blocking worker.
    void hand_commands_to_worker(DSIRequest* request);
    static void sProcessCommands(DWORD, DWORD, OVERLAPPED* connection);
    // Takes the queue's head (the caller holds mQueueLock); null ends the
    // worker. `resume` is set when the paused chain may go on.
    DSIRequest* pop_command(bool* resume);

    // ---- replies held for a burst (dsi_connection_batch.cpp) ----
    // The receive chain's span in which the small replies its thread sends
    // are held: Begin when another complete request is already here,
    // Release (or the end of the scope) when none is, or before the chain
    // waits for input. While holding, the span keeps a read reference, so
    // the connection outlives the span whoever ends the chain meanwhile.
    class HeldReplies {
    public:
        explicit HeldReplies(dsi_connection& connection) : mConnection(connection) {}
        ~HeldReplies() { Release(); }
        HeldReplies(const HeldReplies&) = delete;
        HeldReplies& operator=(const HeldReplies&) = delete;
        void Begin();
        void Release();

    private:
        dsi_connection& mConnection;
        bool mHolding = false;
        dsi_connection* mOuter = nullptr;  // the thread's holding before this span
    };
    // Whether the bytes after the request in hand make a whole request.
    bool next_request_is_here() const;
    // Holds a small reply sent from the holding thread (the caller holds
    // the send lock and has counted the send); false when it must go now.
    bool hold_reply_locked(DSIRequest* request, DWORD payloadLength);
    // A send posted under the send lock, finished after it.
    struct PostedSend {
        DSIRequest* mCarrier = nullptr;  // the record whose completion ends the send
        int mResult = SOCKET_ERROR;
        DWORD mError = ERROR_SUCCESS;
        DWORD mSent = 0;
    };
    // Posts the held replies, then `request` (may be null), as one send;
    // the caller holds the send lock, the socket is open and every record
    // in it is counted as a send.
    PostedSend post_send_locked(DSIRequest* request);
    // After the send lock: a send that finished at once is completed; one
    // that failed gives back its counts and frees the held records in it
    // (the caller's own `request`, when it had one, stays the caller's).
    // True when the send is posted or done.
    bool finish_posted_send(const PostedSend& posted, DSIRequest* request);
    // Sends what is held, now (a failed send ends the session).
    void send_held_replies();

    // ---- sends ----
    void send_completed(DSIRequest* request, DWORD error, DWORD bytes);
    static void sTickleTimerCallback(void* connection);
    void LogRefCountBelowZero(const char* counter, LONG value);
    // Closes the socket once (under the send lock) and counts it closed.
    void close_descriptor();

    afp_session& mSession;
    // Read by the receive path on the shard while the shut-down replaces
    // it with INVALID_SOCKET (under mReentrantWSASendProtection, which
    // orders it with sends).
    std::atomic<SOCKET> mSocket{INVALID_SOCKET};
    // The shard the socket belongs to (its completions run there).
    DWORD mShard = 0;
    bool mCountedAgainstAddress = false;
    CRITICAL_SECTION mReentrantWSASendProtection;
    WORD m_next_request_ID = 0xFFFF;  // guarded by m_next_request_ID_lock
    CRITICAL_SECTION m_next_request_ID_lock;
    std::atomic<LONG> mSocketReadRefCount{0};
    std::atomic<LONG> mSocketWriteRefCount{0};
    std::atomic<int> m_outstanding_tickles{0};
    std::atomic<UINT64> m_last_heard_from_client{0};
    CTimer* mTickleTimer = nullptr;
    // When the tickle timer was last primed (FILETIME).
    std::atomic<UINT64> mTicklePrimedAt{0};
    // The command queue and the paused receive chain.
    std::mutex mQueueLock;
    DSIRequest* mQueueHead = nullptr;   // guarded by mQueueLock
    DSIRequest* mQueueTail = nullptr;   // guarded by mQueueLock
    DWORD mQueueLength = 0;             // guarded by mQueueLock
    bool mCommandWorkerActive = false;  // guarded by mQueueLock
    bool mReadPaused = false;           // guarded by mQueueLock
    bool mResumeQueued = false;         // guarded by mQueueLock
    // Bytes of the next packet that a receive took with the previous one.
    DSIRequest* mCarryOver = nullptr;  // the shard's
    // The current large write's data still in the socket: set by the chain
    // before it queues the write, then the command worker's (the queue's
    // lock orders the two).
    DWORD mDirectWriteLeft = 0;
    // The write throttle's wait: when it began (0: not waiting).
    UINT64 mThrottleWaitStart = 0;  // guarded by mQueueLock
    CTimer* mThrottleTimer = nullptr;
    // Replies held for a burst, oldest first, chained by mSentWith
    // (guarded by mReentrantWSASendProtection).
    DSIRequest* mHeldFirst = nullptr;
    DSIRequest* mHeldLast = nullptr;
    DWORD mHeldCount = 0;
    DWORD mHeldBytes = 0;
};
