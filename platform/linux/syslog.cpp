// RFC 3164 datagrams to <root>/dev/log.
#include "platform/syslog.h"

#include "platform/paths.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

// Sends one log line to the syslog socket below the root: it builds a Unix socket address from the
// path, then puts priority, local time, tag and process id before the text. Each call opens and
// closes its own socket, and a failure drops the message without telling the caller.
std::string SyslogSocketPath() { return QvntRoot() + "dev/log"; }

void SendToSyslog(SyslogSeverity severity, const std::string& ident, const std::string& text) {
    const std::string path = SyslogSocketPath();
    sockaddr_un address{};
    if (path.size() >= sizeof address.sun_path) {
        return;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

    // Non-blocking, so a full receiver queue loses the message instead of stalling the caller.
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return;
    }
    const time_t now = time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &tm);

    // A syslog tag ends at the first blank, so "Quorvant (Files2)" is sent as
    // "Quorvant(Files2)".
    std::string tag;
    for (char c : ident) {
        if (c != ' ' && c != '\t') {
            tag += c;
        }
    }
    constexpr int kFacilityDaemon = 3;
    // The priority is facility times 8 plus severity: severity 3 gives 3 * 8 + 3, sent as <27>.
    std::string message = "<" + std::to_string(kFacilityDaemon * 8 + severity) + ">" + stamp + " " + tag + "[" +
                          std::to_string(getpid()) + "]: " + text;
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
        message.pop_back();
    }
    sendto(fd, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
           sizeof address);
    close(fd);
}
