// Blocking socket calls over the Linux socket API, with addresses converted
// between the server's layouts (Windows family numbers) and the kernel's.
#include "platform/socket.h"

#include "platform/descriptor_limit.h"
#include "platform/process_capabilities.h"

#include "platform/linux/io_internal.h"
#include "platform/linux/sys_calls.h"
#include "platform/win_errors.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

namespace {

// Records the WinSock form of errno value e as the last error and returns SOCKET_ERROR, so int
// functions can fail in one return statement. Functions that return a SOCKET call it only for the
// recorded error and then return INVALID_SOCKET themselves.
int Fail(int e) {
    SetLastError(WinSocketErrorFromErrno(e));
    return SOCKET_ERROR;
}

// The upper bound makes the narrowing in Fd lossless: a handle above INT32_MAX would otherwise
// turn into a different, perhaps open, descriptor number.
bool ValidSocket(SOCKET s) { return s != INVALID_SOCKET && s <= static_cast<SOCKET>(INT32_MAX); }

// Expects a handle that ValidSocket has accepted, because the cast itself checks nothing.
int Fd(SOCKET s) { return static_cast<int>(s); }

// The server's address layout to the kernel's; false for another family.
bool ToKernel(const SOCKADDR_STORAGE& in, sockaddr_storage* out, socklen_t* length) {
    // Clears the padding and the fields not set below, so the kernel never sees stack contents.
    // The length stays unset when the family is refused, so callers must test the result before
    // using it.
    std::memset(out, 0, sizeof *out);
    if (in.ss_family == kAddressFamilyIPv4) {
        const SOCKADDR_IN* v4 = AsIPv4(&in);
        auto* k = reinterpret_cast<sockaddr_in*>(out);
        k->sin_family = AF_INET;
        // Both layouts hold the port in network byte order, so it is copied without a swap. Only
        // GetSocketAddressPort and SetSocketAddressPort convert it.
        k->sin_port = v4->sin_port;
        std::memcpy(&k->sin_addr, v4->sin_addr, 4);
        *length = sizeof(sockaddr_in);
        return true;
    }
    if (in.ss_family == kAddressFamilyIPv6) {
        const SOCKADDR_IN6* v6 = AsIPv6(&in);
        auto* k = reinterpret_cast<sockaddr_in6*>(out);
        k->sin6_family = AF_INET6;
        k->sin6_port = v6->sin6_port;
        k->sin6_flowinfo = v6->sin6_flowinfo;
        std::memcpy(&k->sin6_addr, v6->sin6_addr, 16);
        k->sin6_scope_id = v6->sin6_scope_id;
        *length = sizeof(sockaddr_in6);
        return true;
    }
    return false;
}

// A family other than IPv4 and IPv6 leaves the output value-initialised and raises no error.
// ParseSocketAddress and ResolvePassiveAddresses look at the resulting family to notice that case.
void FromKernel(const sockaddr* in, SOCKADDR_STORAGE* out) {
    *out = SOCKADDR_STORAGE{};
    if (in->sa_family == AF_INET) {
        const auto* k = reinterpret_cast<const sockaddr_in*>(in);
        SOCKADDR_IN* v4 = AsIPv4(out);
        v4->sin_family = kAddressFamilyIPv4;
        v4->sin_port = k->sin_port;
        std::memcpy(v4->sin_addr, &k->sin_addr, 4);
    } else if (in->sa_family == AF_INET6) {
        const auto* k = reinterpret_cast<const sockaddr_in6*>(in);
        SOCKADDR_IN6* v6 = AsIPv6(out);
        v6->sin6_family = kAddressFamilyIPv6;
        v6->sin6_port = k->sin6_port;
        v6->sin6_flowinfo = k->sin6_flowinfo;
        std::memcpy(v6->sin6_addr, &k->sin6_addr, 16);
        v6->sin6_scope_id = k->sin6_scope_id;
    }
}

// One of the socket's own addresses, by getsockname or getpeername.
using AddressQuery = int (*)(int, sockaddr*, socklen_t*);

// Shared body of GetSocketName and GetPeerName, which differ only in the system call passed in.
// The caller's address is written only after the query has succeeded.
int QueryAddress(SOCKET s, AddressQuery query, SOCKADDR_STORAGE* address) {
    sockaddr_storage kernel{};
    socklen_t length = sizeof kernel;
    if (!ValidSocket(s)) {
        return Fail(EBADF);
    }
    if (query(Fd(s), reinterpret_cast<sockaddr*>(&kernel), &length) != 0) {
        return Fail(errno);
    }
    FromKernel(reinterpret_cast<const sockaddr*>(&kernel), address);
    return 0;
}

// For options whose value is a plain int; structured ones such as SO_LINGER call setsockopt
// themselves.
int SetIntOption(SOCKET s, int level, int name, int value) {
    if (!ValidSocket(s)) {
        return Fail(EBADF);
    }
    if (setsockopt(Fd(s), level, name, &value, sizeof value) != 0) {
        return Fail(errno);
    }
    return 0;
}

// One blocking transfer: retried when interrupted, and waited for when the
// socket is non-blocking and not ready (`ready` is POLLIN or POLLOUT).
// The bytes moved, or SOCKET_ERROR with the WinSock error set.
template <typename Transfer>
int TransferBlocking(int fd, short ready, Transfer transfer) {
    // The callable may run many times for one transfer, so it must set up again whatever the
    // kernel overwrites, and it must leave errno set when it returns a negative value.
    for (;;) {
        const ssize_t r = transfer();
        if (r >= 0) {
            // Zero is passed through as a result, not an error: for a stream receive it means the
            // peer has finished sending. The cast fits because the callers take their length as an
            // int.
            return static_cast<int>(r);
        }
        if (errno == EINTR) {
            continue;
        }
        // A successful wait only says that a retry is worthwhile. Another thread may have taken
        // the data meanwhile, and then the loop simply waits again.
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && WaitDescriptorReady(fd, ready)) {
            continue;
        }
        return Fail(errno);
    }
}

// poll over `entries` for at most `timeoutMs` in all (INFINITE: for good),
// resumed after an interruption: poll's result, errno set when negative.
int PollWithin(pollfd* entries, std::size_t count, DWORD timeoutMs) {
    // The start is taken once, outside the loop, so that repeated signals cannot stretch the total
    // wait. The steady clock keeps changes of the system time out of the sum.
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        int waitMs = -1;
        if (timeoutMs != INFINITE) {
            const auto elapsed =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
            // With a limit of 500 ms and an interruption after 120 ms, the next poll gets 380 ms.
            // Once the limit has passed the value is 0, which still makes one last check without
            // waiting; a negative value would make poll wait for good.
            waitMs = static_cast<int>(timeoutMs > elapsed.count() ? timeoutMs - elapsed.count() : 0);
        }
        const int r = Sys().Poll(entries, count, waitMs);
        if (r >= 0 || errno != EINTR) {
            return r;
        }
    }
}

}  // namespace

// The length of the server's own layout, not of the kernel's structure, which ToKernel reports
// separately. Zero marks a family that is neither IPv4 nor IPv6.
int SocketAddressLength(const SOCKADDR_STORAGE& address) {
    switch (address.ss_family) {
    case kAddressFamilyIPv4: return static_cast<int>(sizeof(SOCKADDR_IN));
    case kAddressFamilyIPv6: return static_cast<int>(sizeof(SOCKADDR_IN6));
    default: return 0;
    }
}

// Returns the port in host byte order. Zero can mean either that no port is set or that the family
// is unknown.
WORD GetSocketAddressPort(const SOCKADDR_STORAGE& address) {
    switch (address.ss_family) {
    case kAddressFamilyIPv4: return ntohs(AsIPv4(&address)->sin_port);
    case kAddressFamilyIPv6: return ntohs(AsIPv6(&address)->sin6_port);
    default: return 0;
    }
}

// Takes the port in host byte order. The family must be set beforehand, since an address of
// another family is left unchanged without notice.
void SetSocketAddressPort(SOCKADDR_STORAGE* address, WORD port) {
    if (address->ss_family == kAddressFamilyIPv4) {
        AsIPv4(address)->sin_port = htons(port);
    } else if (address->ss_family == kAddressFamilyIPv6) {
        AsIPv6(address)->sin6_port = htons(port);
    }
}

bool ParseSocketAddress(std::string_view text, WORD port, SOCKADDR_STORAGE* address) {
    // getaddrinfo needs a terminated string, which a string_view does not promise.
    const std::string copy(text);
    addrinfo hints{};
    // Only numeric addresses are accepted, so a host name fails at once and never causes a name
    // lookup.
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_family = AF_UNSPEC;
    addrinfo* results = nullptr;
    if (copy.empty() || getaddrinfo(copy.c_str(), nullptr, &hints, &results) != 0 || results == nullptr) {
        return false;
    }
    // Only the first result is used. It must be copied out before freeaddrinfo releases the list,
    // and the port is set afterwards because FromKernel overwrites the whole address.
    FromKernel(results->ai_addr, address);
    freeaddrinfo(results);
    SetSocketAddressPort(address, port);
    return address->ss_family == kAddressFamilyIPv4 || address->ss_family == kAddressFamilyIPv6;
}

// A port of zero is left out of the text. The IPv6 form gains brackets only when a port follows,
// since the address has colons of its own.
std::string SocketAddressToStringA(const SOCKADDR_STORAGE& address) {
    char text[INET6_ADDRSTRLEN] = {};
    const WORD port = GetSocketAddressPort(address);
    if (address.ss_family == kAddressFamilyIPv4) {
        inet_ntop(AF_INET, AsIPv4(&address)->sin_addr, text, sizeof text);
        std::string result(text);
        if (port != 0) {
            result.append(1, ':').append(std::to_string(port));
        }
        return result;
    }
    if (address.ss_family == kAddressFamilyIPv6) {
        const SOCKADDR_IN6* v6 = AsIPv6(&address);
        inet_ntop(AF_INET6, v6->sin6_addr, text, sizeof text);
        std::string result(text);
        if (v6->sin6_scope_id != 0) {
            result.append(1, '%').append(std::to_string(v6->sin6_scope_id));
        }
        if (port != 0) {
            // The scope is appended before this step so that it lands inside the brackets: with
            // scope 3 and port 80 the text ends in %3]:80 and the opening bracket goes in front.
            result.insert(0, 1, '[').append("]:").append(std::to_string(port));
        }
        return result;
    }
    return "Unknown";
}

WString SocketAddressToString(const SOCKADDR_STORAGE& address) {
    return Utf8ToUtf16(SocketAddressToStringA(address));
}

// Gives the wildcard addresses to listen on for a port number or service name. The results are
// appended, so entries already in the vector stay. A failure returns getaddrinfo's own code, not
// SOCKET_ERROR, and does not set the last error.
int ResolvePassiveAddresses(const std::string& service, std::vector<SOCKADDR_STORAGE>* addresses,
                            std::string* errorText) {
    addrinfo hints{};
    // AI_PASSIVE together with the null host below asks for wildcard addresses instead of loopback
    // ones. AI_NUMERICHOST restricts the host only, so a service name is still looked up.
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* results = nullptr;
    const int rc = getaddrinfo(nullptr, service.c_str(), &hints, &results);
    if (rc != 0) {
        if (errorText != nullptr) {
            *errorText = rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc);
        }
        return rc;
    }
    for (addrinfo* r = results; r != nullptr; r = r->ai_next) {
        SOCKADDR_STORAGE address;
        FromKernel(r->ai_addr, &address);
        if (address.ss_family == kAddressFamilyUnspecified) {
            // A family the server does not know; report it as such.
            address.ss_family = static_cast<WORD>(0xFFFF);
        }
        addresses->push_back(address);
    }
    freeaddrinfo(results);
    return 0;
}

// Family and type arrive as the server's constants and are translated one by one; an unknown value
// is refused before any descriptor is made. The protocol goes to the kernel as given.
SOCKET OpenSocket(WORD family, int type, int protocol) {
    int kernelFamily;
    switch (family) {
    case kAddressFamilyIPv4: kernelFamily = AF_INET; break;
    case kAddressFamilyIPv6: kernelFamily = AF_INET6; break;
    default:
        SetLastError(WSAEAFNOSUPPORT);
        return INVALID_SOCKET;
    }
    int kernelType;
    switch (type) {
    case kSocketTypeStream: kernelType = SOCK_STREAM; break;
    case kSocketTypeDatagram: kernelType = SOCK_DGRAM; break;
    default:
        SetLastError(WSAESOCKTNOSUPPORT);
        return INVALID_SOCKET;
    }
    // Setting close-on-exec in the call itself leaves no moment in which another thread could
    // start a program that inherits the descriptor.
    const int fd = socket(kernelFamily, kernelType | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
        Fail(errno);
        return INVALID_SOCKET;
    }
    const int one = 1;
    if (kernelFamily == AF_INET6) {
        // Keeps an IPv6 socket from taking IPv4 traffic too, so that separate IPv4 and IPv6
        // sockets can be bound to the wildcard address on the same port.
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    }
    if (kernelType == SOCK_STREAM) {
        // Lets a restarted server bind over connections of its previous run
        // that linger in TIME_WAIT. Linux never lets two sockets listen on
        // one port, whatever this option says.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    return static_cast<SOCKET>(fd);
}

// The descriptors go through a local array, so the caller's pair is unchanged on failure. On
// success the caller owns both ends and must close each.
int CreateSocketPair(SOCKET pair[2]) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        return Fail(errno);
    }
    pair[0] = static_cast<SOCKET>(fds[0]);
    pair[1] = static_cast<SOCKET>(fds[1]);
    return 0;
}

// Counts the descriptor numbers between s and the soft limit, whether or not they are in use;
// DescriptorsLeft subtracts the open ones instead.
DWORD DescriptorsLeftAbove(SOCKET s) {
    rlimit limit{};
    if (!ValidSocket(s) || getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return kNoDescriptorLimit;
    }
    // Numbers start at 0, so descriptor 1000 accounts for 1001 of them. With a limit of 1024 that
    // leaves 23, namely 1001 to 1023.
    const rlim_t above = static_cast<rlim_t>(Fd(s)) + 1;
    if (limit.rlim_cur <= above) {
        return 0;
    }
    const rlim_t left = limit.rlim_cur - above;
    // Clamped so that a very large limit does not wrap around in the cast to DWORD.
    return left > kNoDescriptorLimit ? kNoDescriptorLimit : static_cast<DWORD>(left);
}

namespace {

// The process's open descriptors: the size the kernel gives its descriptor
// folder (since Linux 6.2), else that folder's entries counted.
rlim_t OpenDescriptorCount() {
    struct stat st {};
    // A size of zero means the kernel does not report the count here, so the entries are read
    // instead.
    if (stat("/proc/self/fd", &st) == 0 && st.st_size > 0) {
        return static_cast<rlim_t>(st.st_size);
    }
    const int folder = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        return 0;
    }
    rlim_t count = 0;
    // The records are read in place through a dirent64 pointer, so the buffer needs that type's
    // alignment.
    alignas(struct dirent64) char buffer[8192];
    for (;;) {
        const long length = Sys().GetDents64(folder, buffer, sizeof buffer);
        if (length <= 0) {
            break;
        }
        for (long offset = 0; offset < length;) {
            const auto* record = reinterpret_cast<const struct dirent64*>(buffer + offset);
            // Records vary in length, so the step to the next one comes from the record itself,
            // not from the size of the structure.
            offset += record->d_reclen;
            // Leaves out the . and .. entries; descriptor entries have names made of digits.
            count += record->d_name[0] != '.' ? 1 : 0;
        }
    }
    close(folder);
    // With descriptors 0, 1 and 2 open, the folder itself becomes a fourth entry while it is read,
    // and the result is 3.
    return count > 0 ? count - 1 : 0;  // the folder's own descriptor
}

}  // namespace

DWORD DescriptorsLeft() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return kNoDescriptorLimit;
    }
    const rlim_t used = OpenDescriptorCount();
    // This also covers a limit that was lowered below the number already open; the unsigned
    // subtraction further down would wrap around then.
    if (limit.rlim_cur <= used) {
        return 0;
    }
    const rlim_t left = limit.rlim_cur - used;
    return left > kNoDescriptorLimit ? kNoDescriptorLimit : static_cast<DWORD>(left);
}

int CloseSocket(SOCKET s) {
    if (!ValidSocket(s)) {
        return Fail(EBADF);
    }
    // CloseBoundSocket gets the first chance at the descriptor. When it returns true, close must
    // not run as well, because the number may already belong to a new file.
    if (CloseBoundSocket(Fd(s))) {
        return 0;
    }
    // Linux releases the descriptor even when close is interrupted. EINTR therefore counts as
    // success, and a retry could close a descriptor another thread has just been given.
    if (close(Fd(s)) != 0 && errno != EINTR) {
        return Fail(errno);
    }
    return 0;
}

int BindSocket(SOCKET s, const SOCKADDR_STORAGE& address) {
    sockaddr_storage kernel;
    socklen_t length = 0;
    if (!ValidSocket(s)) {
        return Fail(EBADF);
    }
    if (!ToKernel(address, &kernel, &length)) {
        return Fail(EAFNOSUPPORT);
    }
    // A privileged port (the AFP, LPR or SLP port, a low HTTP port) is
    // bound with the one capability it takes, raised for the call alone.
    const unsigned port = kernel.ss_family == AF_INET6
                              ? ntohs(reinterpret_cast<const sockaddr_in6*>(&kernel)->sin6_port)
                              : (kernel.ss_family == AF_INET ? ntohs(reinterpret_cast<const sockaddr_in*>(&kernel)->sin_port)
                                                             : 0u);
    // Stays empty for port 0, where the kernel picks the port, and for ports from 1024 up. Port
    // 548 fills it and port 8080 does not. It is declared outside the condition so that it is
    // still alive when bind runs.
    std::optional<StRaisedCapability> raised;
    if (port != 0 && port < 1024) {
        raised.emplace(eRaisedCapability_NetBindService);
    }
    if (bind(Fd(s), reinterpret_cast<const sockaddr*>(&kernel), length) != 0) {
        return Fail(errno);
    }
    return 0;
}

int ListenOnSocket(SOCKET s, int backlog) {
    if (!ValidSocket(s)) {
        return Fail(EBADF);
    }
    if (listen(Fd(s), backlog) != 0) {
        return Fail(errno);
    }
    return 0;
}

// Returns a new descriptor that the caller owns. The peer may be null when its address is not
// wanted.
SOCKET AcceptSocket(SOCKET s, SOCKADDR_STORAGE* peer) {
    if (!ValidSocket(s)) {
        Fail(EBADF);
        return INVALID_SOCKET;
    }
    for (;;) {
        sockaddr_storage kernel{};
        // The kernel overwrites the length with the size it used, so it is set afresh for each
        // attempt.
        socklen_t length = sizeof kernel;
        // An accepted socket does not inherit close-on-exec from the listener, so it is asked for
        // again here.
        const int fd = Sys().Accept4(Fd(s), reinterpret_cast<sockaddr*>(&kernel), &length, SOCK_CLOEXEC);
        if (fd >= 0) {
            if (peer != nullptr) {
                FromKernel(reinterpret_cast<const sockaddr*>(&kernel), peer);
            }
            return static_cast<SOCKET>(fd);
        }
        if (errno == EINTR) {
            continue;
        }
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && WaitDescriptorReady(Fd(s), POLLIN)) {
            continue;
        }
        Fail(errno);
        return INVALID_SOCKET;
    }
}

int ConnectSocket(SOCKET s, const SOCKADDR_STORAGE& address) {
    sockaddr_storage kernel;
    socklen_t length = 0;
    if (!ValidSocket(s)) {
        return Fail(EBADF);
    }
    if (!ToKernel(address, &kernel, &length)) {
        return Fail(EAFNOSUPPORT);
    }
    if (connect(Fd(s), reinterpret_cast<const sockaddr*>(&kernel), length) == 0) {
        return 0;
    }
    // In both cases the kernel carries on with the connection in the background. Calling connect
    // again would report a connection in progress, so the code waits for the outcome instead.
    if (errno != EINPROGRESS && errno != EINTR) {
        return Fail(errno);
    }
    // A non-blocking (bound) socket: wait for the outcome.
    if (!WaitDescriptorReady(Fd(s), POLLOUT)) {
        return Fail(errno);
    }
    int error = 0;
    socklen_t errorLength = sizeof error;
    // A socket becomes writable when the attempt fails as well as when it succeeds. SO_ERROR tells
    // the two apart: 0 means connected, while a refused connection yields ECONNREFUSED.
    getsockopt(Fd(s), SOL_SOCKET, SO_ERROR, &error, &errorLength);
    return error == 0 ? 0 : Fail(error);
}

int GetSocketName(SOCKET s, SOCKADDR_STORAGE* address) {
    return QueryAddress(s, getsockname, address);
}

int GetPeerName(SOCKET s, SOCKADDR_STORAGE* address) {
    return QueryAddress(s, getpeername, address);
}

// May return fewer bytes than asked for, and 0 once the peer has finished sending.
int RecvSocket(SOCKET s, void* buffer, int length, int flags) {
    if (!ValidSocket(s)) {
        return Fail(EBADF);
    }
    // A negative length would become an enormous size in the conversion to size_t below.
    if (length < 0) {
        return Fail(EINVAL);
    }
    // Only the peek flag is translated; other flag bits are dropped.
    const int kernelFlags = (flags & kMsgPeek) ? MSG_PEEK : 0;
    return TransferBlocking(Fd(s), POLLIN, [&] {
        return Sys().Recv(Fd(s), buffer, static_cast<std::size_t>(length), kernelFlags);
    });
}

// May send only part of the buffer, as the returned count tells; SendAllSocket carries on until
// everything is sent. MSG_NOSIGNAL turns a broken connection into an error return where the
// default would be SIGPIPE.
int SendSocket(SOCKET s, const void* buffer, int length, int /*flags*/) {
    if (!ValidSocket(s)) {
        return Fail(EBADF);
    }
    if (length < 0) {
        return Fail(EINVAL);
    }
    return TransferBlocking(Fd(s), POLLOUT, [&] {
        return Sys().Send(Fd(s), buffer, static_cast<std::size_t>(length), MSG_NOSIGNAL);
    });
}

// Sends the whole buffer, waiting whenever a non-blocking socket is full. The count in sent is
// also valid after a failure, so the caller knows how much had gone out by then.
int SendAllSocket(SOCKET s, const void* buffer, std::size_t length, std::size_t* sent) {
    *sent = 0;
    if (!ValidSocket(s)) {
        return Fail(EBADF);
    }
    const char* bytes = static_cast<const char*>(buffer);
    for (;;) {
        const TransferOutcome outcome =
            TransferFully(eTransferKind_Write, length - *sent, [&](std::size_t done, std::size_t left) {
                // done counts from the start of the current TransferFully call, while *sent holds
                // the earlier rounds. If 4000 of 10000 bytes went out before the socket filled up,
                // the next round asks for 6000 and starts at offset 4000.
                return Sys().Send(Fd(s), bytes + *sent + done, left, MSG_NOSIGNAL);
            });
        *sent += outcome.mDone;
        if (outcome.mError == 0) {
            return 0;
        }
        if ((outcome.mError == EAGAIN || outcome.mError == EWOULDBLOCK) && WaitDescriptorReady(Fd(s), POLLOUT)) {
            continue;
        }
        return Fail(outcome.mError);
    }
}

int ShutdownSocket(SOCKET s, int how) {
    if (!ValidSocket(s)) {
        return Fail(EBADF);
    }
    // A value other than SD_RECEIVE and SD_SEND shuts down both directions.
    const int kernelHow = how == SD_RECEIVE ? SHUT_RD : how == SD_SEND ? SHUT_WR : SHUT_RDWR;
    if (shutdown(Fd(s), kernelHow) != 0) {
        return Fail(errno);
    }
    return 0;
}

int SetSocketExclusiveAddressUse(SOCKET s, bool /*exclusive*/) {
    // Listening ports are always exclusive on Linux; only check the socket.
    if (!ValidSocket(s) || fcntl(Fd(s), F_GETFD) < 0) {
        return Fail(EBADF);
    }
    return 0;
}

int SetSocketIPv6ProtectionLevel(SOCKET s, DWORD level) {
    // F_GETFD changes nothing; it only tells whether the descriptor is open.
    if (!ValidSocket(s) || fcntl(Fd(s), F_GETFD) < 0) {
        return Fail(EBADF);
    }
    // The level is checked but not applied: success means the value was acceptable, and the socket
    // stays as it was.
    if (level != 10 && level != 20 && level != 30) {
        return Fail(EINVAL);
    }
    return 0;
}

// The outputs are written only on success.
int GetSocketLinger(SOCKET s, bool* on, WORD* seconds) {
    linger value{};
    socklen_t length = sizeof value;
    if (!ValidSocket(s)) {
        return Fail(EBADF);
    }
    if (getsockopt(Fd(s), SOL_SOCKET, SO_LINGER, &value, &length) != 0) {
        return Fail(errno);
    }
    *on = value.l_onoff != 0;
    *seconds = static_cast<WORD>(value.l_linger);
    return 0;
}

int SetSocketLinger(SOCKET s, bool on, WORD seconds) {
    linger value{};
    value.l_onoff = on ? 1 : 0;
    value.l_linger = seconds;
    if (!ValidSocket(s)) {
        return Fail(EBADF);
    }
    if (setsockopt(Fd(s), SOL_SOCKET, SO_LINGER, &value, sizeof value) != 0) {
        return Fail(errno);
    }
    return 0;
}

int SetSocketNoDelay(SOCKET s, bool noDelay) { return SetIntOption(s, IPPROTO_TCP, TCP_NODELAY, noDelay ? 1 : 0); }

// A size of zero or less leaves that buffer alone. The receive size is set first and stays in
// force if setting the send size then fails.
int SetSocketBufferSizes(SOCKET s, int receiveBytes, int sendBytes) {
    if (receiveBytes > 0 && SetIntOption(s, SOL_SOCKET, SO_RCVBUF, receiveBytes) != 0) {
        return SOCKET_ERROR;
    }
    if (sendBytes > 0 && SetIntOption(s, SOL_SOCKET, SO_SNDBUF, sendBytes) != 0) {
        return SOCKET_ERROR;
    }
    return 0;
}

bool SocketSet::Contains(SOCKET s) const {
    for (std::size_t i = 0; i < mCount; ++i) {
        if (mSockets[i] == s) {
            return true;
        }
    }
    return false;
}

// Adding a socket that is already present succeeds even when the set is full; false means only
// that there was no room. Add keeps the entries free of duplicates and within kCapacity, which
// SelectReadable relies on for its fixed array.
bool SocketSet::Add(SOCKET s) {
    if (Contains(s)) {
        return true;
    }
    if (mCount >= kCapacity) {
        return false;
    }
    mSockets[mCount++] = s;
    return true;
}

void SocketSet::Remove(SOCKET s) {
    for (std::size_t i = 0; i < mCount; ++i) {
        if (mSockets[i] == s) {
            // Closes the gap and keeps the order: removing 7 from 5, 7, 9 leaves 5, 9. Used slots
            // must stay contiguous because the loops run over the first mCount entries.
            for (std::size_t j = i + 1; j < mCount; ++j) {
                mSockets[j - 1] = mSockets[j];
            }
            --mCount;
            return;
        }
    }
}

// On success the set is replaced by the sockets that are ready, so a caller that loops must fill
// it again before each call. A timeout returns 0 with an empty set, and a failure leaves the set
// unchanged.
int SelectReadable(SocketSet* set, DWORD timeoutMs) {
    pollfd entries[SocketSet::kCapacity];
    const std::size_t count = set->Count();
    for (std::size_t i = 0; i < count; ++i) {
        entries[i] = pollfd{Fd(set->At(i)), POLLIN, 0};
    }
    const int r = PollWithin(entries, count, timeoutMs);
    if (r < 0) {
        return Fail(errno);
    }
    for (std::size_t i = 0; i < count; ++i) {
        // poll reports a closed descriptor in its entry and not as a failure of the call, so one
        // bad socket has to be turned into an error for the whole set here.
        if (entries[i].revents & POLLNVAL) {
            return Fail(EBADF);
        }
    }
    SocketSet ready;
    for (std::size_t i = 0; i < count; ++i) {
        // Hang-ups and errors count as readable, because the next receive returns at once and
        // delivers the end of the stream or the error.
        if (entries[i].revents & (POLLIN | POLLHUP | POLLERR)) {
            ready.Add(set->At(i));
        }
    }
    *set = ready;
    return static_cast<int>(ready.Count());
}

// Returns 1 when readable, 0 after the timeout and SOCKET_ERROR on failure.
int WaitSocketReadable(SOCKET s, DWORD timeoutMs) {
    SocketSet set;
    set.Add(s);
    return SelectReadable(&set, timeoutMs);
}

int ReceiveFromSocket(SOCKET s, void* buffer, int length, SOCKADDR_STORAGE* from) {
    if (!ValidSocket(s)) {
        return Fail(EBADF);
    }
    if (length < 0) {
        return Fail(EINVAL);
    }
    sockaddr_storage sender{};
    iovec part{buffer, static_cast<std::size_t>(length)};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    const int received = TransferBlocking(Fd(s), POLLIN, [&] {
        // recvmsg overwrites the name length, so both fields are set inside the callable and every
        // retry starts with the full size.
        message.msg_name = &sender;
        message.msg_namelen = sizeof sender;
        return Sys().RecvMsg(Fd(s), &message, 0);
    });
    if (received != SOCKET_ERROR) {
        FromKernel(reinterpret_cast<const sockaddr*>(&sender), from);
    }
    return received;
}

int SendToSocket(SOCKET s, const void* buffer, int length, const SOCKADDR_STORAGE& to) {
    if (!ValidSocket(s)) {
        return Fail(EBADF);
    }
    if (length < 0) {
        return Fail(EINVAL);
    }
    sockaddr_storage target;
    socklen_t targetLength = 0;
    if (!ToKernel(to, &target, &targetLength)) {
        return Fail(EAFNOSUPPORT);
    }
    // iovec has no const form; sendmsg only reads from the buffer.
    iovec part{const_cast<void*>(buffer), static_cast<std::size_t>(length)};
    msghdr message{};
    message.msg_name = &target;
    message.msg_namelen = targetLength;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    return TransferBlocking(Fd(s), POLLOUT, [&] { return Sys().SendMsg(Fd(s), &message, MSG_NOSIGNAL); });
}

// Both addresses are four bytes in network order, as the kernel structure stores them, so they are
// copied unchanged.
int JoinIPv4MulticastGroup(SOCKET s, const BYTE group[4], const BYTE interfaceAddress[4]) {
    if (!ValidSocket(s)) {
        return Fail(EBADF);
    }
    ip_mreq request{};
    std::memcpy(&request.imr_multiaddr, group, 4);
    std::memcpy(&request.imr_interface, interfaceAddress, 4);
    if (setsockopt(Fd(s), IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) != 0) {
        // The kernel keeps one membership per interface: a second address
        // of an interface finds the group joined already.
        if (errno == EADDRINUSE) {
            return 0;
        }
        return Fail(errno);
    }
    return 0;
}

// If eventfd fails, the object still exists with a negative descriptor: Signal then does nothing
// and IsSignalled returns false. The non-blocking flag keeps Signal from ever waiting on a full
// counter.
SocketWakeup::SocketWakeup() : mFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (mFd < 0) {
        Fail(errno);
    }
}

SocketWakeup::~SocketWakeup() {
    if (mFd >= 0) {
        close(mFd);
    }
}

// One call wakes every present and later waiter, since the descriptor stays readable for the life
// of the object. A new wake-up needs a new object.
void SocketWakeup::Signal() {
    if (mFd >= 0) {
        // The count is never read back, so the descriptor stays readable.
        const std::uint64_t one = 1;
        (void)Sys().Write(mFd, &one, sizeof one);
    }
}

bool SocketWakeup::IsSignalled() const {
    if (mFd < 0) {
        return false;
    }
    // A timeout of zero makes this a check that returns at once and leaves the signal in place.
    pollfd entry{mFd, POLLIN, 0};
    return Sys().Poll(&entry, 1, 0) > 0 && (entry.revents & POLLIN) != 0;
}

int WaitSocketReadableOrWoken(SOCKET s, const SocketWakeup& wakeup, DWORD timeoutMs) {
    if (!ValidSocket(s) || !wakeup.Valid()) {
        return Fail(EBADF);
    }
    pollfd entries[2] = {{wakeup.mFd, POLLIN, 0}, {Fd(s), POLLIN, 0}};
    const int r = PollWithin(entries, 2, timeoutMs);
    if (r < 0) {
        return Fail(errno);
    }
    if ((entries[0].revents | entries[1].revents) & POLLNVAL) {
        return Fail(EBADF);
    }
    // The wake-up is tested first, so it wins when data is waiting as well; a busy socket cannot
    // hold back a request to stop waiting.
    if (entries[0].revents & POLLIN) {
        return kSocketWait_Woken;
    }
    if (entries[1].revents & (POLLIN | POLLHUP | POLLERR)) {
        return kSocketWait_Readable;
    }
    return kSocketWait_TimedOut;
}

// Reads the kernel's neighbour table as it stands and sends no query, so a host that has no entry
// yet is not found. Unlike the socket calls, it returns the error code itself. mac is written only
// on success.
DWORD LookupIPv4NeighbourMac(const BYTE address[4], BYTE mac[6]) {
    char wanted[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, address, wanted, sizeof wanted);
    std::ifstream table("/proc/net/arp");
    std::string line;
    std::getline(table, line);  // the column titles
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string ip, hwType, flags, hwAddress;
        // Addresses are compared as text, which works because inet_ntop and the table both write
        // plain dotted decimal.
        if (!(fields >> ip >> hwType >> flags >> hwAddress) || ip != wanted) {
            continue;
        }
        // %x stores an unsigned int, so the parts are read at that width and narrowed to bytes
        // only after all six have been parsed.
        unsigned int bytes[6];
        const unsigned long flagValue = std::strtoul(flags.c_str(), nullptr, 16);
        if ((flagValue & 0x2) == 0 || std::sscanf(hwAddress.c_str(), "%x:%x:%x:%x:%x:%x", &bytes[0], &bytes[1],
                                                  &bytes[2], &bytes[3], &bytes[4], &bytes[5]) != 6) {
            continue;
        }
        for (int i = 0; i < 6; ++i) {
            mac[i] = static_cast<BYTE>(bytes[i]);
        }
        return ERROR_SUCCESS;
    }
    SetLastError(ERROR_BAD_NET_NAME);
    return ERROR_BAD_NET_NAME;
}

// The low byte holds the major version and the high byte the minor one: 0x0202 is 2.2 and
// accepted, while 0x0302 is 2.3 and refused. Failure returns the error code itself, not
// SOCKET_ERROR.
int WSAStartup(WORD version) {
    const BYTE major = static_cast<BYTE>(version & 0xFF);
    const BYTE minor = static_cast<BYTE>(version >> 8);
    if (major > 2 || (major == 2 && minor > 2)) {
        SetLastError(WSAVERNOTSUPPORTED);
        return static_cast<int>(WSAVERNOTSUPPORTED);
    }
    // Our own sends say MSG_NOSIGNAL, but sendfile and splice into a socket
    // have no such flag: to a connection the peer has reset they raise
    // SIGPIPE, whose default ends the process. A client that hangs up
    // during a read must cost only its own session. (Programs the server
    // starts get the default back.)
    signal(SIGPIPE, SIG_IGN);
    return 0;
}

// WSAStartup allocates nothing, so there is nothing to release. SIGPIPE stays ignored after this
// call.
int WSACleanup() { return 0; }
