// A TCP port nothing listens on, for a server a test starts: tests that run
// side by side must not meet on a fixed port.
//
// The port is named first and listened on later, by the server. A port the
// kernel hands out for bind(0) lies in its ephemeral range, where the next
// outgoing connection of any other test may take it as its own end in the
// meantime, and the server's listen then fails. So the port is drawn at
// random from below that range, where nothing is handed out unasked, and
// kept only if both wildcard addresses can be bound on it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <random>

namespace free_port_detail {

inline bool CanBind(int family, std::uint16_t port) {
    const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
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

}  // namespace free_port_detail

// A free TCP port (nothing listens on it after).
inline std::uint16_t FreeTCPPort() {
    constexpr std::uint16_t kFirst = 20000;  // below the kernel's ephemeral range
    constexpr std::uint16_t kLast = 32000;
    static std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> pick(kFirst, kLast);
    for (;;) {
        const auto port = static_cast<std::uint16_t>(pick(random));
        if (free_port_detail::CanBind(AF_INET, port) && free_port_detail::CanBind(AF_INET6, port)) {
            return port;
        }
    }
}
