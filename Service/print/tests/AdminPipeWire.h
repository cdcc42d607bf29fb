// The print queue commands of the administration pipe as its client
// speaks them: requests and replies in the pipe's encoding (big-endian
// numbers, counted UTF-16 strings), one command over a fresh socketpair
// whose server end runs the command as the administration server would.
#pragma once

#include "Service/print/queue_admin_commands.h"
#include "platform/text.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

// The server's end of a socketpair as an administration pipe.
class SocketAdminPipe final : public AdminPipe {
public:
    explicit SocketAdminPipe(int fd) : mFd(fd) {}
    bool ReadSome(void* buffer, DWORD count, DWORD* read) override {
        const ssize_t got = recv(mFd, buffer, count, 0);
        *read = got > 0 ? static_cast<DWORD>(got) : 0;
        return got >= 0;
    }
    bool WriteAll(const void* data, DWORD count) override {
        const char* p = static_cast<const char*>(data);
        while (count > 0) {
            const ssize_t sent = send(mFd, p, count, MSG_NOSIGNAL);
            if (sent <= 0) {
                return false;
            }
            p += sent;
            count -= static_cast<DWORD>(sent);
        }
        return true;
    }

private:
    int mFd;
};

// Request and reply bytes in the pipe's encoding.
class Wire {
public:
    Wire& U8(unsigned v) {
        mBytes.push_back(static_cast<char>(v));
        return *this;
    }
    Wire& U16(unsigned v) { return U8((v >> 8) & 0xFF).U8(v & 0xFF); }
    Wire& U32(DWORD v) { return U16(v >> 16).U16(v & 0xFFFF); }
    Wire& S(const std::string& text) {
        const WString w = Utf8ToUtf16(text);
        U16(static_cast<unsigned>(w.size()));
        for (char16_t c : w) {
            U16(c);
        }
        return *this;
    }
    Wire& W(const WString& w) {
        U16(static_cast<unsigned>(w.size()));
        for (char16_t c : w) {
            U16(c);
        }
        return *this;
    }
    operator std::string() const { return mBytes; }

private:
    std::string mBytes;
};

struct Exchange {
    bool mKept = false;  // the command left the connection usable
    std::string mReply;
};

// One command over a fresh socketpair: the client sends the request and
// half-closes; the server side runs the command on its own thread.
inline Exchange Command(DWORD command, const std::string& request, const TokenRef& administrator = GetProcessToken()) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    Exchange result;
    std::thread server([&] {
        SocketAdminPipe pipe(fds[1]);
        result.mKept = DoPrintQueueCommand(pipe, command, administrator);
        shutdown(fds[1], SHUT_WR);
    });
    if (!request.empty()) {
        EXPECT_EQ(send(fds[0], request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    }
    shutdown(fds[0], SHUT_WR);
    char buffer[4096];
    for (;;) {
        const ssize_t got = recv(fds[0], buffer, sizeof buffer, 0);
        if (got <= 0) {
            break;
        }
        result.mReply.append(buffer, static_cast<std::size_t>(got));
    }
    server.join();
    close(fds[0]);
    close(fds[1]);
    return result;
}

