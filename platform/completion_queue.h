// Completion queues: the server's I/O completion ports.
//
// A completion queue holds packets (error, bytes, key, OVERLAPPED). Any
// thread may post one; worker threads take them with Get. Sockets and files
// bound to a queue deliver the completion of every overlapped operation
// started on them as a packet whose key is the one given when binding.
//
// Sockets: WSARecv and WSASend start overlapped receives and sends (with
// scatter/gather buffers). An operation that can finish at once does, and
// its packet is queued all the same, as WinSock does; one that must wait is
// finished by the queue's epoll reactor when the socket becomes ready. A
// send completes only when all its bytes are sent. Operations on one socket
// complete in the order they were started (receives among themselves, sends
// among themselves). CancelIoEx, and closing the socket, complete pending
// operations with ERROR_OPERATION_ABORTED. A peer that closes completes a
// pending receive with 0 bytes; a reset gives ERROR_NETNAME_DELETED.
//
// Files: see platform/async_file.h; a bound file's reads and writes run on
// the thread that takes their packet from the queue.
//
// The reactor has no thread of its own: threads waiting in Get while no
// packet is queued wait for socket readiness themselves and turn it into
// completions, so a completion usually runs on the thread that saw its
// socket become ready.
//
// Closing a queue wakes every waiter, which then gets
// ERROR_ABANDONED_WAIT_0; packets still queued are dropped. The queue object
// must outlive every thread inside Get.
#pragma once

#include "platform/overlapped.h"
#include "platform/socket.h"
#include "platform/win_types.h"

#include <memory>

class AsyncFile;

// Keys with a meaning to the thread pool: a die packet ends one worker, a
// shutdown packet ends one worker of a pool that is stopping. Any other key
// is the bound handle's completion routine.
constexpr ULONG_PTR kCompletionKeyDie = 0;
constexpr ULONG_PTR kCompletionKeyShutdown = 1;

struct CompletionPacket {
    DWORD mError = ERROR_SUCCESS;  // the operation's Windows error
    DWORD mBytes = 0;
    ULONG_PTR mKey = 0;
    OVERLAPPED* mOverlapped = nullptr;
};

class CompletionQueue {
public:
    // `concurrency` is accepted for the record (0 = number of processors).
    // Null, with the error in the last-error slot, when the kernel objects
    // cannot be made.
    static std::unique_ptr<CompletionQueue> Create(DWORD concurrency);
    ~CompletionQueue();
    CompletionQueue(const CompletionQueue&) = delete;
    CompletionQueue& operator=(const CompletionQueue&) = delete;

    // Queues a packet with mError ERROR_SUCCESS. False (ERROR_INVALID_HANDLE)
    // once the queue is closed.
    bool Post(DWORD bytes, ULONG_PTR key, OVERLAPPED* overlapped);

    // Takes one packet, waiting at most `timeoutMs`. ERROR_SUCCESS with the
    // packet filled in (its mError tells whether the operation failed),
    // WAIT_TIMEOUT, or ERROR_ABANDONED_WAIT_0 once the queue is closed.
    DWORD Get(CompletionPacket* packet, DWORD timeoutMs = INFINITE);

    // Wakes every waiter; later Gets return ERROR_ABANDONED_WAIT_0 and
    // Posts fail. Operations still pending on bound handles never complete.
    void Close();

    // Binds a socket (made non-blocking underneath). False with the error
    // when the socket is not valid or is bound already.
    bool AssociateSocket(SOCKET s, ULONG_PTR key);
    bool AssociateFile(AsyncFile& file, ULONG_PTR key);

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
// immediate failure queues none. `flags` (may be null) is read
// and set to 0. The WSABUF array is copied; the buffers must stay valid
// until the packet is delivered.
int WSARecv(SOCKET s, const WSABUF* buffers, DWORD bufferCount, DWORD* bytesReceived, DWORD* flags,
            OVERLAPPED* overlapped);
// Starts an overlapped send of all bytes of the buffers; the same contract.
int WSASend(SOCKET s, const WSABUF* buffers, DWORD bufferCount, DWORD* bytesSent, DWORD flags,
            OVERLAPPED* overlapped);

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
