// A port nothing listens on, for a server a test starts: tests that run
// side by side must not meet on a fixed port.
//
// The port is named first and listened on later, by the server. A port the
// kernel hands out for bind(0) lies in its ephemeral range, where the next
// outgoing connection of any other test may take it as its own end in the
// meantime, and the server's listen then fails. So the port is drawn at
// random from below that range, where nothing is handed out unasked, and
// kept only if both wildcard addresses can be bound on it.
//
// Two tests running side by side may still draw one port between one's
// check and its server's listen. So each drawn port is also claimed with a
// lock on a file named after it, held until the test process ends: a port
// another test holds is passed over, however long its server takes to start.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>

namespace free_port_detail {

inline bool CanBind(int family, std::uint16_t port, int type = SOCK_STREAM) {
    const int fd = socket(family, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return family == AF_INET6;  // a host without IPv6 has nothing to meet
    }
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    int result = -1;
    if (family == AF_INET) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        result = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    } else {
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(port);
        result = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    close(fd);
    return result == 0;
}

constexpr int kTaken = -1;
constexpr int kNowhereToClaim = -2;

// Claims the port for this process's lifetime: the descriptor of the claim,
// kTaken if another test holds it, or kNowhereToClaim (the bind checks alone
// then decide). The descriptor of a kept port stays open on purpose: closing
// it would free the claim while the server still has to listen.
inline int Claim(std::uint16_t port) {
    const char* tmp = std::getenv("TMPDIR");
    const std::string folder = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/qvnt-test-ports";
    if (mkdir(folder.c_str(), 01777) == 0) {
        chmod(folder.c_str(), 01777);  // past the umask: tests that run as other users claim here too
    }
    const std::string path = folder + "/" + std::to_string(port);
    const int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        return kNowhereToClaim;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return kTaken;
    }
    return fd;
}

}  // namespace free_port_detail

// A free port: TCP, and UDP too when `udpToo` (nothing listens on it after).
inline std::uint16_t DrawFreePort(bool udpToo) {
    constexpr std::uint16_t kFirst = 20000;  // below the kernel's ephemeral range
    constexpr std::uint16_t kLast = 32000;
    static std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> pick(kFirst, kLast);
    for (;;) {
        const auto port = static_cast<std::uint16_t>(pick(random));
        const int claim = free_port_detail::Claim(port);
        if (claim == free_port_detail::kTaken) {
            continue;
        }
        if (free_port_detail::CanBind(AF_INET, port) && free_port_detail::CanBind(AF_INET6, port) &&
            (!udpToo || free_port_detail::CanBind(AF_INET, port, SOCK_DGRAM))) {
            return port;
        }
        if (claim >= 0) {
            close(claim);
        }
    }
}

inline std::uint16_t FreeTCPPort() { return DrawFreePort(false); }

// For a server that listens on both, as a KDC does.
inline std::uint16_t FreeTCPAndUDPPort() { return DrawFreePort(true); }
