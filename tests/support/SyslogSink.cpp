// The test's syslog socket.
#include "tests/support/SyslogSink.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

SyslogSink::SyslogSink() {
    const char* root = std::getenv("QVNT_ROOT");
    mPath = std::string(root != nullptr ? root : "") + "/dev/log";
    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(mPath).parent_path(), ignored);
    sockaddr_un address {};
    // The path must leave room for its closing nul: with Linux's 108-byte sun_path, 107 characters
    // fit and 108 do not. A longer one leaves mFd at -1.
    if (mPath.size() >= sizeof address.sun_path) {
        return;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, mPath.c_str(), mPath.size() + 1);
    mFd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (mFd >= 0 && bind(mFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(mFd);
        mFd = -1;
    }
}

SyslogSink::~SyslogSink() {
    if (mFd >= 0) {
        // Closing a Unix socket leaves its name in the file system, and a later bind there would
        // fail.
        close(mFd);
        unlink(mPath.c_str());
    }
}

std::vector<std::string> SyslogSink::Take() {
    std::vector<std::string> messages;
    char buffer[8192];
    ssize_t n = 0;
    // Each recv takes one whole datagram, cut at 8192 bytes, and MSG_DONTWAIT ends the loop once
    // the queue is empty.
    while (mFd >= 0 && (n = recv(mFd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
        messages.emplace_back(buffer, static_cast<std::size_t>(n));
    }
    return messages;
}
