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

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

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
    Wire& S(const std::string& text) { return W(Utf8ToUtf16(text)); }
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

inline std::string Hex(const std::string& bytes) {
    std::string hex;
    char digits[3];
    for (const char c : bytes) {
        std::snprintf(digits, sizeof digits, "%02x", static_cast<unsigned>(static_cast<unsigned char>(c)));
        hex += digits;
    }
    return hex;
}

inline std::string FromHex(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// One record of the job list: the identifier, then title, user, computer,
// address, received, size, page count and status.
struct JobRecord {
    DWORD mId = 0;
    std::vector<std::string> mTexts;
};

// The records of a job list reply; false when the reply is not records
// closed by the end marker.
inline bool ReadJobList(const std::string& reply, std::vector<JobRecord>* records) {
    records->clear();
    std::size_t at = 0;
    auto u16 = [&](unsigned* v) {
        if (at + 2 > reply.size()) {
            return false;
        }
        *v = (static_cast<unsigned char>(reply[at]) << 8) | static_cast<unsigned char>(reply[at + 1]);
        at += 2;
        return true;
    };
    auto u32 = [&](DWORD* v) {
        unsigned high = 0;
        unsigned low = 0;
        if (!u16(&high) || !u16(&low)) {
            return false;
        }
        *v = (static_cast<DWORD>(high) << 16) | low;
        return true;
    };
    for (;;) {
        DWORD marker = 0;
        if (!u32(&marker)) {
            return false;
        }
        if (marker == 0x0FFFFFFF) {
            return at == reply.size();
        }
        JobRecord record;
        if (marker != 0 || !u32(&record.mId)) {
            return false;
        }
        for (int i = 0; i < 8; ++i) {
            unsigned count = 0;
            if (!u16(&count)) {
                return false;
            }
            WString text;
            for (unsigned n = 0; n < count; ++n) {
                unsigned unit = 0;
                if (!u16(&unit)) {
                    return false;
                }
                text.push_back(static_cast<char16_t>(unit));
            }
            record.mTexts.push_back(Utf16ToUtf8(text));
        }
        records->push_back(std::move(record));
    }
}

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

