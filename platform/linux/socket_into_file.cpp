// A socket's stream taken straight into a file, for a thread that may wait:
// the bytes go from the socket into a pipe and from the pipe into the
// file's page cache (splice), so the caller never copies them and the
// kernel copies them once, as a plain receive would. The bytes of the
// stream the caller already holds (those that came with the command) are
// lent to the pipe ahead of the socket's, so that they reach the file in
// the same steps rather than by a write of their own.
//
// Each thread keeps one pipe, made on first use and grown to a MiB when the
// system allows (a smaller one works, in more steps). A pipe that may hold
// bytes nobody will write (after a file error) is closed and made anew.
//
// What reaches the file counts toward its write-behind (write_behind.h),
// as a write through its handle does.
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
#include "platform/linux/write_behind.h"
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
constexpr std::size_t kUnknownLowWater = ~std::size_t{0};
// The least room the pipe must have for a step from the socket (unless
// less is left): with less, the pipe is emptied into the file first (a
// pipe the system made smaller than this takes its steps as it can).
constexpr std::size_t kLeastSocketStep = 64 * 1024;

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
            // Most direct receives find their bytes there and never
            // wait: the mark is put back only when a wait moved it.
            EndDirectReceive(mSocket, mGeneration, mLowWater != 0);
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
        // Even a refused change counts as moved: the mark is then unknown.
        mLowWater = setsockopt(mFd, SOL_SOCKET, SO_RCVLOWAT, &value, sizeof value) == 0 ? wanted : kUnknownLowWater;
    }

    const SOCKET mSocket;
    int mFd = -1;
    std::uint32_t mGeneration = 0;
    bool mOpen = false;
    // The mark this receive set: 0 while it set none (the socket's own is
    // in force), kUnknownLowWater after a refused change.
    std::size_t mLowWater = 0;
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

// The thread's pipe on its way into a file: what goes in (lent from
// memory or spliced from the socket) goes on to the file at the next
// offset. A file that refuses bytes drops what the pipe holds (the pipe is
// made anew) and keeps its error.
class PipeToFile {
public:
    PipeToFile(int file, off_t at, DWORD* written) : mFile(file), mAt(at), mWritten(written) {}

    std::size_t InPipe() const { return mInPipe; }
    DWORD Error() const { return mError; }

    // Lends `length` bytes of memory to the pipe; they stay there for the
    // socket's bytes to join, unless more than half the pipe would be taken
    // (the rest is the socket's), when the pipe is emptied first.
    bool Lend(const char* bytes, std::size_t length) {
        const std::size_t most = tPipe.Size() / 2;
        while (length > 0) {
            if (mInPipe >= most && !Drain()) {
                return false;
            }
            const ssize_t lent = Sys().VmSplice(tPipe.WriteEnd(), bytes, std::min(length, most - mInPipe),
                                                SPLICE_F_NONBLOCK);
            if (lent < 0 && errno == EINTR) {
                continue;
            }
            if (lent <= 0) {
                // The pipe refuses the loan (it should not): the pipe's
                // bytes, then these, go to the file by a plain write.
                return Drain() && WriteThrough(bytes, length);
            }
            bytes += lent;
            length -= static_cast<std::size_t>(lent);
            mInPipe += static_cast<std::size_t>(lent);
        }
        return true;
    }
    // `count` more bytes came into the pipe (they go on with the next drain).
    void Took(std::size_t count) { mInPipe += count; }
    // Everything the pipe holds goes on to the file (the memory lent to it
    // is the caller's again after this).
    bool Drain() {
        while (mInPipe > 0) {
            const ssize_t put = Sys().Splice(tPipe.ReadEnd(), nullptr, mFile, &mAt, mInPipe, SPLICE_F_MOVE);
            if (put < 0 && errno == EINTR) {
                continue;
            }
            if (put <= 0) {
                return Fail(put < 0 ? errno : EIO);
            }
            mInPipe -= static_cast<std::size_t>(put);
            *mWritten += static_cast<DWORD>(put);
        }
        return true;
    }

private:
    bool WriteThrough(const char* bytes, std::size_t length) {
        while (length > 0) {
            const ssize_t put = Sys().PWrite(mFile, bytes, length, mAt);
            if (put < 0 && errno == EINTR) {
                continue;
            }
            if (put <= 0) {
                return Fail(put < 0 ? errno : EIO);
            }
            bytes += put;
            length -= static_cast<std::size_t>(put);
            mAt += put;
            *mWritten += static_cast<DWORD>(put);
        }
        return true;
    }
    bool Fail(int e) {
        mError = FileError(e);
        mInPipe = 0;
        tPipe.Close();
        return false;
    }

    const int mFile;
    off_t mAt;
    DWORD* const mWritten;
    std::size_t mInPipe = 0;
    DWORD mError = ERROR_SUCCESS;
};

// Counts what a receive put into the file toward the file's write-behind
// (write_behind.h) when the receive returns.
class WriteBehindOnReturn {
public:
    WriteBehindOnReturn(ntlayer::FileObject& file, const DWORD& written) : mFile(file), mWritten(written) {}
    ~WriteBehindOnReturn() { ntlayer::WriteBehind(mFile, mWritten); }
    WriteBehindOnReturn(const WriteBehindOnReturn&) = delete;
    WriteBehindOnReturn& operator=(const WriteBehindOnReturn&) = delete;

private:
    ntlayer::FileObject& mFile;
    const DWORD& mWritten;
};

// After the file refused bytes (or the pipe could not be had): the rest of
// the payload goes off the socket, so that the stream stays in step.
DWORD AfterFileFailure(DirectReceive& socket, std::size_t left, DWORD idleMs, DWORD fileError, bool* streamBroken) {
    const DWORD discarded = Discard(socket, left, idleMs);
    *streamBroken = discarded != ERROR_SUCCESS;
    return *streamBroken ? discarded : fileError;
}

}  // namespace

DWORD ReceiveIntoFile(SOCKET s, HANDLE file, UINT64 offset, const void* head, DWORD headLength, DWORD count,
                      DWORD idleMs, DWORD* written, bool* streamBroken) {
    *written = 0;
    *streamBroken = false;
    DirectReceive socket(s);
    if (!socket.IsOpen()) {
        *streamBroken = true;
        return GetLastError();
    }
    ntlayer::ObjectRef data;
    const std::uint64_t total = static_cast<std::uint64_t>(headLength) + count;
    if (const NTSTATUS status = ntlayer::FileDataForReceiving(file, offset, total, &data); !NT_SUCCESS(status)) {
        return AfterFileFailure(socket, count, idleMs, NtStatusToWinError(status), streamBroken);
    }
    // What reached the file counts toward its write-behind, however the
    // receive ends.
    const WriteBehindOnReturn behind(*data, *written);
    if (!tPipe.Open()) {
        return AfterFileFailure(socket, count, idleMs, ERROR_NOT_ENOUGH_MEMORY, streamBroken);
    }
    PipeToFile out(data->mFd->Get(), static_cast<off_t>(offset), written);
    // The bytes that came with the command go into the pipe ahead of the
    // socket's, so that one splice into the file carries both.
    if (!out.Lend(static_cast<const char*>(head), headLength)) {
        return AfterFileFailure(socket, count, idleMs, out.Error(), streamBroken);
    }
    // The socket's bytes gather in the pipe and go on to the file in as few
    // splices as the pipe allows: when it has no room for a good step, when
    // the socket has nothing for now (the file takes them while the peer
    // sends more) and at the end. Each splice into a file costs a write's
    // fixed work (and a change event for every watcher of the file).
    std::size_t left = count;
    while (left > 0) {
        const std::size_t room = tPipe.Size() - out.InPipe();
        if (out.InPipe() > 0 && room < std::min(left, kLeastSocketStep)) {
            if (!out.Drain()) {
                return AfterFileFailure(socket, left, idleMs, out.Error(), streamBroken);
            }
            continue;
        }
        const ssize_t got = Sys().Splice(socket.Fd(), nullptr, tPipe.WriteEnd(), nullptr, std::min(left, room),
                                         SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && out.InPipe() > 0) {
            // Either the socket has nothing yet or the pipe is full: what
            // it holds goes on, and the next step tells which it was.
            if (!out.Drain()) {
                return AfterFileFailure(socket, left, idleMs, out.Error(), streamBroken);
            }
            continue;
        }
        DWORD error = ERROR_SUCCESS;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && socket.Wait(left, idleMs, &error)) {
            continue;
        }
        if (got <= 0) {
            if (error == ERROR_SUCCESS) {
                error = got == 0 ? ERROR_NETNAME_DELETED : SocketError(errno);
            }
            // What came before the stream broke still reaches the file.
            out.Drain();
            *streamBroken = true;
            return error;
        }
        left -= static_cast<std::size_t>(got);
        out.Took(static_cast<std::size_t>(got));
    }
    return out.Drain() ? ERROR_SUCCESS : out.Error();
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
