// A TCP relay from a loopback port to a loopback target that stops
// reading from a client once that connection has sent more than a given
// number of bytes: a server that stalls in the middle of a request, for as
// long as the test likes. Other connections keep flowing.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <list>
#include <mutex>
#include <thread>

class StallingRelay {
public:
    StallingRelay(int targetPort, std::size_t stallAfter) : mTargetPort(targetPort), mStallAfter(stallAfter) {
        mListener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = Loopback(0);
        bind(mListener, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(mListener, 16);
        socklen_t n = sizeof a;
        getsockname(mListener, reinterpret_cast<sockaddr*>(&a), &n);
        mPort = ntohs(a.sin_port);
        mAcceptor = std::thread([this] { Accept(); });
    }
    ~StallingRelay() {
        mStop = true;
        shutdown(mListener, SHUT_RDWR);
        mAcceptor.join();
        close(mListener);
        std::lock_guard<std::mutex> lock(mMutex);
        for (std::thread& t : mRelays) {
            t.join();
        }
    }
    int Port() const { return mPort; }
    // A connection is being held.
    bool Stalled() const { return mStalled; }
    // Held connections go on, and no later one is held.
    void Release() { mReleased = true; }

private:
    static sockaddr_in Loopback(int port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        return a;
    }
    void Accept() {
        while (!mStop) {
            const int client = accept4(mListener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                return;
            }
            std::lock_guard<std::mutex> lock(mMutex);
            mRelays.emplace_back([this, client] { Relay(client); });
        }
    }
    static bool Copy(int from, int to, std::size_t* count) {
        char buffer[65536];
        const ssize_t got = recv(from, buffer, sizeof buffer, 0);
        if (got <= 0) {
            return false;
        }
        for (ssize_t sent = 0; sent < got;) {
            const ssize_t n = send(to, buffer + sent, static_cast<std::size_t>(got - sent), MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            sent += n;
        }
        *count += static_cast<std::size_t>(got);
        return true;
    }
    void Relay(int client) {
        const int target = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = Loopback(mTargetPort);
        if (connect(target, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            std::size_t up = 0;
            std::size_t down = 0;
            bool open = true;
            while (open && !mStop) {
                const bool hold = up > mStallAfter && !mReleased;
                if (hold) {
                    mStalled = true;
                }
                // A held client is only watched for its end.
                pollfd fds[2] = {{target, POLLIN, 0}, {client, static_cast<short>(hold ? POLLRDHUP : POLLIN), 0}};
                if (poll(fds, 2, 100) < 0) {
                    break;
                }
                if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                    open = Copy(target, client, &down);
                }
                if (open && hold && fds[1].revents != 0) {
                    open = false;
                } else if (open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                    open = Copy(client, target, &up);
                }
            }
        }
        close(target);
        close(client);
    }

    int mTargetPort;
    std::size_t mStallAfter;
    int mListener = -1;
    int mPort = 0;
    std::atomic<bool> mStop{false};
    std::atomic<bool> mStalled{false};
    std::atomic<bool> mReleased{false};
    std::thread mAcceptor;
    std::mutex mMutex;
    std::list<std::thread> mRelays;
};
