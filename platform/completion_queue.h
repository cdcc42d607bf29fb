// Completion queues: the server's I/O completion ports, one shard per
// processor.
//
// A completion queue holds packets (error, bytes, key, OVERLAPPED). Any
// thread may post one; threads take them with Get. Sockets and files bound
// to a queue deliver the completion of every overlapped operation started on
// them as a packet whose key is the one given when binding.
//
// Shards: a queue is made of shards, each with its own epoll set, packet
// list and doorbell. A socket or file belongs to one shard for its whole
// life: the shard of the thread that binds it when that thread serves one
// of the queue's shards (a connection accepted by a shard and bound by its
// accept routine stays there), else the next shard in turn. Its completions
// are always delivered on its shard. A thread serves one shard at a time:
// GetFromShard names it; Get serves the shard the thread last served, shard
// 0 at first. A shard is meant to be served by one thread; several may
// share it, one waiting for I/O readiness while the others wait for packets.
//
// Processors: a queue made with one shard per processor ties each shard to
// one of the processors the creating thread may run on. The thread that
// serves a shard, and a blocking worker that lives beside it, bind
// themselves there (RunOnShardProcessor), so that a connection's wake-ups,
// its data and the work done for it stay on one processor's caches.
//
// The waiting thread does the I/O: a wait takes up to 64 readiness events
// at once, finishes the operations they allow and hands their packets out
// one per Get, before waiting again. A post from another thread rings the
// shard's doorbell only when no thread of the shard would otherwise see it.
//
// Sockets: WSARecv and WSASend start overlapped receives and sends (with
// scatter/gather buffers). An operation that can finish at once does, and
// its packet is queued all the same, as WinSock does (unless the socket is
// in skip-on-success mode); one that must wait is finished by its shard when
// the socket becomes ready. A socket asks epoll for readiness only while an
// operation waits (a readiness event for data nobody waits for disarms it
// until a receive waits again). A send completes only when all its bytes are
// sent. Operations on one socket complete in the order they were started
// (receives among themselves, sends among themselves). CancelIoEx, and
// closing the socket, complete pending operations with
// ERROR_OPERATION_ABORTED. A peer that closes completes a pending receive
// with 0 bytes; a reset gives ERROR_NETNAME_DELETED.
//
// Fairness: a shard serves one receive per socket per wake-up. A receive
// started from a socket's own shard right after a receive of the same
// wake-up that may have left data behind is not tried at once: it is tried
// after the other sockets ready in that wake-up. A receive that took
// everything the socket had (it came back shorter than asked) is not tried
// at once either: the next data wakes the shard.
//
// Files: see platform/async_file.h. Their reads and writes are tried at
// once without blocking; what would block goes to the queue's blocking
// runner (SetBlockingRunner), and the completion comes back to the file's
// shard.
//
// Closing a queue wakes every waiter, which then gets
// ERROR_ABANDONED_WAIT_0; packets still queued are dropped. The queue object
// must outlive every thread inside Get.
#pragma once

#include "platform/overlapped.h"
#include "platform/socket.h"
#include "platform/win_types.h"

#include <functional>
#include <memory>

class AsyncFile;

// Keys with a meaning to the thread pool: a die packet ends one worker, a
// shutdown packet ends one worker of a pool that is stopping. Any other key
// is the bound handle's completion routine.
constexpr ULONG_PTR kCompletionKeyDie = 0;
constexpr ULONG_PTR kCompletionKeyShutdown = 1;

// Helpers per shard (see CompletionQueue::GetHelperWork).
constexpr DWORD kShardHelpers = 2;
// Pieces of the work they take that may wait for a busy helper of their
// shard, and how long one waits before the blocking runner takes it (see
// CompletionQueue::SetHelperPatience).
constexpr DWORD kShardHelperBacklog = 4;
constexpr DWORD kDefaultHelperPatienceMs = 2;

struct CompletionPacket {
    DWORD mError = ERROR_SUCCESS;  // the operation's Windows error
    DWORD mBytes = 0;
    ULONG_PTR mKey = 0;
    OVERLAPPED* mOverlapped = nullptr;
    // A connection accepted on a listener (AssociateListener), not yet
    // bound; INVALID_SOCKET in every other packet.
    SOCKET mAccepted = INVALID_SOCKET;
};

class CompletionQueue {
public:
    // A queue of `shards` shards (0 = one per processor the calling thread
    // may run on, each tied to its processor). Null, with the error in the
    // last-error slot, when the kernel objects cannot be made.
    static std::unique_ptr<CompletionQueue> Create(DWORD shards);
    ~CompletionQueue();
    CompletionQueue(const CompletionQueue&) = delete;
    CompletionQueue& operator=(const CompletionQueue&) = delete;

    DWORD ShardCount() const;

    // Queues a packet with mError ERROR_SUCCESS on the calling thread's
    // shard (shard 0 from a thread that serves none), or on `shard`. False
    // (ERROR_INVALID_HANDLE) once the queue is closed, ERROR_INVALID_PARAMETER
    // for a shard that does not exist.
    bool Post(DWORD bytes, ULONG_PTR key, OVERLAPPED* overlapped);
    bool PostToShard(DWORD shard, DWORD bytes, ULONG_PTR key, OVERLAPPED* overlapped);

    // Takes one packet, waiting at most `timeoutMs`. ERROR_SUCCESS with the
    // packet filled in (its mError tells whether the operation failed),
    // WAIT_TIMEOUT, ERROR_ABANDONED_WAIT_0 once the queue is closed, or the
    // error of a failed epoll_wait (the queue stays usable).
    DWORD Get(CompletionPacket* packet, DWORD timeoutMs = INFINITE);
    DWORD GetFromShard(DWORD shard, CompletionPacket* packet, DWORD timeoutMs = INFINITE);

    // Wakes every waiter; later Gets return ERROR_ABANDONED_WAIT_0 and
    // Posts fail. Operations still pending on bound handles never complete.
    void Close();

    // Binds a socket (made non-blocking underneath) to a shard (see above).
    // False with the error when the socket is not valid or is bound already.
    bool AssociateSocket(SOCKET s, ULONG_PTR key);
    bool AssociateFile(AsyncFile& file, ULONG_PTR key);
    // Binds a handle of the NT file layer (a file or a named stream opened
    // for data; platform/nt_async_io.h). False with the error for a handle
    // that is not open (ERROR_INVALID_HANDLE), a folder
    // (ERROR_INVALID_PARAMETER) or one bound already.
    bool AssociateNtFile(HANDLE file, ULONG_PTR key);

    // Accepts connections of a listening socket on every shard: a shard
    // woken for a connection (only one is, EPOLLEXCLUSIVE) accepts it and
    // hands it to a shard in turn as a packet (mKey `key`, mOverlapped
    // `context`, mAccepted the new socket, not yet bound). Closing the
    // listener with CloseSocket stops it. False with the error when the
    // socket is not valid or is bound already.
    bool AssociateListener(SOCKET listener, ULONG_PTR key, OVERLAPPED* context);

    // Where work that may block goes: file operations that would block run
    // as routine(0, 0, item) through `runner` (the thread pool's blocking
    // workers). Without one they run on the thread that starts them. Set it
    // before binding files.
    void SetBlockingRunner(std::function<bool(LPOVERLAPPED_COMPLETION_ROUTINE, void*)> runner);
    // How long work may wait for a busy helper (see GetHelperWork): 0 sends
    // it to the blocking runner at once. kDefaultHelperPatienceMs unless set.
    void SetHelperPatience(DWORD ms);

    // A shard's helpers: a thread that waits here as helper `helper` (below
    // kShardHelpers) of `shard` takes the work that may block which a
    // thread serving the shard starts (file operations that would block),
    // one piece at a time, while it waits. One thread per helper, kept on
    // the shard's processor, so that the work runs where its data is and
    // its completion wakes no other processor. What the shard starts while
    // its helpers are all busy waits for the first that comes back when no
    // processor has time to spare (no shard's runner sleeps in epoll_wait),
    // a helper is seen to get through its pieces quickly (it took the one
    // it runs less than the patience ago) and fewer than
    // kShardHelperBacklog wait; a piece that has waited the patience goes
    // to the blocking runner after all. Anything else goes to the blocking
    // runner at once. On a busy machine, waking a worker of the blocking
    // pool costs more processor switches than a helper's next piece.
    // ERROR_SUCCESS with the work in the packet (run it as routine mKey:
    // routine(0, 0, mOverlapped)), ERROR_ABANDONED_WAIT_0 once the queue is
    // closed, ERROR_INVALID_PARAMETER for a shard or helper that does not
    // exist.
    DWORD GetHelperWork(DWORD shard, DWORD helper, CompletionPacket* packet);
    // Hands routine(0, 0, item) to a helper of the calling thread's shard
    // that waits for work, or queues it for one, as a file operation that
    // would block is handed. False, handing nothing, when the caller serves
    // no shard of this queue or its helpers are all busy and may not be
    // waited for.
    bool HandToCallerShardHelper(LPOVERLAPPED_COMPLETION_ROUTINE routine, void* item);

    // The shard a bound socket belongs to; false (ERROR_INVALID_HANDLE) for
    // a socket that is not bound.
    static bool GetSocketShard(SOCKET s, DWORD* shard);
    // The shard of this queue the calling thread serves; false when none.
    bool GetCallerShard(DWORD* shard) const;

    // Keeps the calling thread on the processor `shard` is tied to. False,
    // changing nothing, when the queue's shards are not tied to processors
    // (it was made with a count), for a shard that does not exist, and when
    // the system refuses.
    bool RunOnShardProcessor(DWORD shard);

    // Threads inside Get with nothing to take (sleeping or polling).
    DWORD IdleThreads();

    struct Core;

private:
    explicit CompletionQueue(std::shared_ptr<Core> core);
    std::shared_ptr<Core> mCore;
};

// Starts an overlapped receive into `bufferCount` buffers on a bound socket.
// Returns 0 when it finished at once (with *bytesReceived set) and
// SOCKET_ERROR otherwise: WSA_IO_PENDING when it will finish later, another
// WinSock error when it failed at once. Either of the first two queues a
// packet (an immediate finish not, in the skip-on-success mode); an
// immediate failure queues none. `flags` (may be null) is read and set to
// 0: with kMsgWaitAll the receive completes only when every buffer is full
// (or the peer closes, or fails), so a large payload lands in its buffer in
// one completion. The WSABUF array is copied; the buffers must stay valid
// until the packet is delivered.
constexpr DWORD kMsgWaitAll = 0x8;
int WSARecv(SOCKET s, const WSABUF* buffers, DWORD bufferCount, DWORD* bytesReceived, DWORD* flags,
            OVERLAPPED* overlapped);
// Starts an overlapped send of all bytes of the buffers; the same contract.
int WSASend(SOCKET s, const WSABUF* buffers, DWORD bufferCount, DWORD* bytesSent, DWORD flags,
            OVERLAPPED* overlapped);

// TransmitFile: an overlapped send of the head buffer followed by
// `bytesToWrite` bytes of the file `file` (an NT file handle opened for
// reading its data), from the offset the OVERLAPPED carries, passed from
// the file to the socket without being copied through the caller. It is a
// send like WSASend (same completion, same order among the socket's sends,
// a send that must wait re-arms the socket for writing on its shard and
// never blocks the calling thread on the peer). `bytesPerSend` and `flags`
// must be 0; a tail buffer is not supported (ERROR_INVALID_PARAMETER).
// Before anything is sent the file's range is checked: a range another
// handle has locked fails at once with ERROR_LOCK_VIOLATION, a handle that
// is not a readable file with its error (a stream of a file cannot be
// sent this way), and nothing goes out. A file that ends before
// `bytesToWrite` bytes fails the send with ERROR_HANDLE_EOF once what it
// had has gone: the peer then misses bytes it was promised, and the caller
// must close the connection. The send keeps the file open until it
// completes, even when the handle is closed meanwhile. TRUE when all was
// sent at once; FALSE with WSA_IO_PENDING, or with the error.
struct TRANSMIT_FILE_BUFFERS {
    void* Head;
    DWORD HeadLength;
    void* Tail;
    DWORD TailLength;
};
BOOL TransmitFile(SOCKET s, HANDLE file, DWORD bytesToWrite, DWORD bytesPerSend, OVERLAPPED* overlapped,
                  const TRANSMIT_FILE_BUFFERS* buffers, DWORD flags);

// ReceiveIntoFile: for a thread that may wait (never a shard's thread).
// Takes the next `count` bytes of a bound socket's stream, which must have
// no receive pending (the stream is the caller's until this returns), and
// writes them to `file` (an NT file handle opened for writing its data at
// any offset; not a stream of a file) from `offset` + `headLength`,
// passing them from the socket to the file without copying them through
// the caller; the `headLength` bytes at `head` (those of the stream that
// came before, already received) go in front of them, from `offset`, in
// the same writes. *written tells the bytes that reached the file (from
// `offset` on). Returns
// ERROR_SUCCESS when all are there. A file that refuses them (a range
// another handle has locked, a handle that cannot write there: before a
// byte is written) or stops taking them (a full disk, an I/O error)
// returns its error with *streamBroken false, once the rest of the bytes
// have been taken off the socket and dropped: the stream is in step for
// the next message. A socket that
// fails, ends, is closed meanwhile or brings nothing for `idleMs`
// returns its error with *streamBroken true: the stream is lost.
DWORD ReceiveIntoFile(SOCKET s, HANDLE file, UINT64 offset, const void* head, DWORD headLength, DWORD count,
                      DWORD idleMs, DWORD* written, bool* streamBroken);
// Takes the next `count` bytes of a bound socket's stream (no receive
// pending) into `buffer`, or drops them; a thread that may wait, as above.
// ERROR_SUCCESS, or the socket's error (the stream is lost).
DWORD ReceiveSocketData(SOCKET s, void* buffer, DWORD count, DWORD idleMs);
DWORD DiscardSocketData(SOCKET s, DWORD count, DWORD idleMs);

// Completion modes of a bound socket. With
// FILE_SKIP_COMPLETION_PORT_ON_SUCCESS, an operation that finishes at once
// (WSARecv/WSASend return 0) queues no packet: the caller handles its
// result there and then, saving a hand-off to another thread. Operations
// that finish later, and failures, are unchanged. False (ERROR_INVALID_HANDLE)
// for a socket that is not bound.
constexpr BYTE FILE_SKIP_COMPLETION_PORT_ON_SUCCESS = 0x1;
bool SetFileCompletionNotificationModes(SOCKET s, BYTE flags);

// Completes the pending operation `overlapped` (every pending operation
// when null) of the socket with ERROR_OPERATION_ABORTED. False with
// ERROR_NOT_FOUND when nothing was pending.
bool CancelIoEx(SOCKET s, OVERLAPPED* overlapped);
