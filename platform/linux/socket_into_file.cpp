// A socket's stream taken straight into a file, for a thread that may wait:
// the bytes go from the socket into a pipe and from the pipe into the
// file's page cache (splice), so the caller never copies them and the
// kernel copies them once, as a plain receive would.
//
// Each thread keeps one pipe, made on first use and grown to a MiB when the
// system allows (a smaller one works, in more steps). A pipe that may hold
// bytes nobody will write (after a file error) is closed and made anew.
//
// The socket is read through a duplicate of its descriptor, so a close by
// another thread (a session shut down) cannot hand the number to another
// connection under the read: the wait checks in slices whether the socket
// is still bound, and gives up when it is not, when it ends or fails, or
// when nothing comes for the idle time the caller gave.
#include "platform/linux/io_internal.h"

#include "platform/last_error.h"
#include "platform/linux/nt_internal.h"
#include "platform/linux/nt_objects.h"
#include "platform/linux/sys_calls.h"
#include "platform/nt_status.h"
#include "platform/win_errors.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

constexpr int kPipeSize = 1 << 20;
// How long one wait lasts before the socket is looked at again.
constexpr int kWaitSliceMs = 200;
// As the overlapped receives do: a large remainder wakes the reader when a
// good part of it is there, not at every segment.
constexpr std::size_t kLeastLowWater = 128 * 1024;
constexpr std::size_t kMostLowWater = 256 * 1024;

class ThreadPipe {
public:
    ~ThreadPipe() { Close(); }

    bool Open() {
        if (mRead >= 0) {
            return true;
        }
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            return false;
        }
        mRead = fds[0];
        mWrite = fds[1];
        const int size = fcntl(mWrite, F_SETPIPE_SZ, kPipeSize);
        mSize = static_cast<std::size_t>(size > 0 ? size : fcntl(mWrite, F_GETPIPE_SZ));
        if (mSize == 0 || mSize > static_cast<std::size_t>(kPipeSize)) {
            mSize = 65536;
        }
        return true;
    }
    void Close() {
        if (mRead >= 0) {
            close(mRead);
            close(mWrite);
        }
        mRead = mWrite = -1;
    }
    int ReadEnd() const { return mRead; }
    int WriteEnd() const { return mWrite; }
    std::size_t Size() const { return mSize; }

private:
    int mRead = -1;
    int mWrite = -1;
    std::size_t mSize = 0;
};

thread_local ThreadPipe tPipe;

// The duplicate of a bound socket's descriptor for as long as it lives.
class DirectReceive {
public:
    explicit DirectReceive(SOCKET s) : mSocket(s) { mOpen = BeginDirectReceive(s, &mFd, &mGeneration); }
    ~DirectReceive() {
        if (mOpen) {
            EndDirectReceive(mSocket, mGeneration);
            close(mFd);
        }
    }
    DirectReceive(const DirectReceive&) = delete;
    DirectReceive& operator=(const DirectReceive&) = delete;

    bool IsOpen() const { return mOpen; }
    int Fd() const { return mFd; }

    // Waits until the socket has something for a read that still needs
    // `left` bytes (or has ended); false with the error when it was closed
    // meanwhile or stayed silent for `idleMs`.
    bool Wait(std::size_t left, DWORD idleMs, DWORD* error) {
        FollowLowWater(left);
        DWORD waited = 0;
        for (;;) {
            pollfd entry{mFd, POLLIN, 0};
            const int r = Sys().Poll(&entry, 1, kWaitSliceMs);
            if (r > 0) {
                return true;
            }
            if (r < 0 && errno != EINTR) {
                *error = WinSocketErrorFromErrno(errno);
                return false;
            }
            if (!SocketStillBound(mSocket, mGeneration)) {
                *error = WSAENOTSOCK;
                return false;
            }
            waited += r == 0 ? kWaitSliceMs : 0;
            if (waited >= idleMs) {
                *error = ERROR_SEM_TIMEOUT;
                return false;
            }
        }
    }

private:
    void FollowLowWater(std::size_t left) {
        const std::size_t wanted = left < kLeastLowWater ? 1 : std::min(left, kMostLowWater);
        if (wanted == mLowWater) {
            return;
        }
        const int value = static_cast<int>(wanted);
        if (setsockopt(mFd, SOL_SOCKET, SO_RCVLOWAT, &value, sizeof value) == 0) {
            mLowWater = wanted;
        }
    }

    const SOCKET mSocket;
    int mFd = -1;
    std::uint32_t mGeneration = 0;
    bool mOpen = false;
    std::size_t mLowWater = 0;  // unknown
};

DWORD SocketError(int e) {
    return e == ECONNRESET || e == EPIPE ? ERROR_NETNAME_DELETED : WinSocketErrorFromErrno(e);
}

DWORD FileError(int e) { return NtStatusToWinError(ntlayer::StatusFromErrno(e)); }

// After a receive that brought nothing (`received` 0 or -1 with errno
// set): the peer gone, an error, or a wait for more of the `left` bytes
// bounded by idleMs. ERROR_SUCCESS means receive again.
DWORD AfterEmptyReceive(ssize_t received, DirectReceive& socket, std::size_t left, DWORD idleMs) {
    if (received == 0) {
        return ERROR_NETNAME_DELETED;
    }
    if (errno == EINTR) {
        return ERROR_SUCCESS;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return SocketError(errno);
    }
    DWORD error = ERROR_SUCCESS;
    return socket.Wait(left, idleMs, &error) ? ERROR_SUCCESS : error;
}

// Takes `count` bytes off the socket and drops them (a TCP receive with
// MSG_TRUNC drops them without copying; other sockets, which refuse it,
// through a scratch buffer).
DWORD Discard(DirectReceive& socket, std::size_t count, DWORD idleMs) {
    bool truncates = true;
    char scratch[4096];
    while (count > 0) {
        const ssize_t r = truncates ? Sys().Recv(socket.Fd(), nullptr, count, MSG_TRUNC | MSG_DONTWAIT)
                                    : Sys().Recv(socket.Fd(), scratch, std::min(count, sizeof scratch), MSG_DONTWAIT);
        if (r < 0 && truncates && (errno == EFAULT || errno == EINVAL || errno == EOPNOTSUPP)) {
            truncates = false;
            continue;
        }
        if (r > 0) {
            count -= std::min(count, static_cast<std::size_t>(r));
            continue;
        }
        const DWORD error = AfterEmptyReceive(r, socket, count, idleMs);
        if (error != ERROR_SUCCESS) {
            return error;
        }
    }
    return ERROR_SUCCESS;
}

}  // namespace

DWORD ReceiveIntoFile(SOCKET s, HANDLE file, UINT64 offset, DWORD count, DWORD idleMs, DWORD* written,
                      bool* streamBroken) {
    *written = 0;
    *streamBroken = false;
    DirectReceive socket(s);
    if (!socket.IsOpen()) {
        *streamBroken = true;
        return GetLastError();
    }
    ntlayer::FdRef data;
    if (const NTSTATUS status = ntlayer::FileDataForReceiving(file, offset, count, &data); !NT_SUCCESS(status)) {
        const DWORD discarded = Discard(socket, count, idleMs);
        *streamBroken = discarded != ERROR_SUCCESS;
        return *streamBroken ? discarded : NtStatusToWinError(status);
    }
    if (!tPipe.Open()) {
        const DWORD discarded = Discard(socket, count, idleMs);
        *streamBroken = discarded != ERROR_SUCCESS;
        return *streamBroken ? discarded : ERROR_NOT_ENOUGH_MEMORY;
    }
    std::size_t left = count;
    off_t at = static_cast<off_t>(offset);
    while (left > 0) {
        const ssize_t got = Sys().Splice(socket.Fd(), nullptr, tPipe.WriteEnd(), nullptr, std::min(left, tPipe.Size()),
                                         SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            DWORD error = ERROR_SUCCESS;
            if (!socket.Wait(left, idleMs, &error)) {
                *streamBroken = true;
                return error;
            }
            continue;
        }
        if (got <= 0) {
            *streamBroken = true;
            return got == 0 ? ERROR_NETNAME_DELETED : SocketError(errno);
        }
        left -= static_cast<std::size_t>(got);
        // Everything the pipe holds goes on to the file before more is taken.
        std::size_t inPipe = static_cast<std::size_t>(got);
        while (inPipe > 0) {
            const ssize_t put = Sys().Splice(tPipe.ReadEnd(), nullptr, data->Get(), &at, inPipe, SPLICE_F_MOVE);
            if (put < 0 && errno == EINTR) {
                continue;
            }
            if (put <= 0) {
                // The file takes no more: what the pipe holds is dropped with
                // it, the rest of the payload off the socket.
                const DWORD error = FileError(put < 0 ? errno : EIO);
                tPipe.Close();
                const DWORD discarded = Discard(socket, left, idleMs);
                *streamBroken = discarded != ERROR_SUCCESS;
                return *streamBroken ? discarded : error;
            }
            inPipe -= static_cast<std::size_t>(put);
            *written += static_cast<DWORD>(put);
        }
    }
    return ERROR_SUCCESS;
}

DWORD ReceiveSocketData(SOCKET s, void* buffer, DWORD count, DWORD idleMs) {
    DirectReceive socket(s);
    if (!socket.IsOpen()) {
        return GetLastError();
    }
    auto* into = static_cast<char*>(buffer);
    std::size_t left = count;
    while (left > 0) {
        const ssize_t r = Sys().Recv(socket.Fd(), into, left, MSG_DONTWAIT);
        if (r > 0) {
            into += r;
            left -= static_cast<std::size_t>(r);
            continue;
        }
        const DWORD error = AfterEmptyReceive(r, socket, left, idleMs);
        if (error != ERROR_SUCCESS) {
            return error;
        }
    }
    return ERROR_SUCCESS;
}

DWORD DiscardSocketData(SOCKET s, DWORD count, DWORD idleMs) {
    DirectReceive socket(s);
    if (!socket.IsOpen()) {
        return GetLastError();
    }
    return Discard(socket, count, idleMs);
}
