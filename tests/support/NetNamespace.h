// Running code inside a network namespace of its own: a thread leaves the
// process's namespace for a fresh one (which holds only a loopback
// interface that is down), runs `ip` command lines there to build the
// interfaces a test wants (veth pairs, tun devices, addresses), then runs
// the test's body. Only that thread is moved; the namespace goes away when
// the thread ends.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

// False with `why` set when a namespace cannot be made (not permitted) or
// `ip` is missing or a setup line fails; the body then does not run. Each
// setup line is split at blanks and run as the arguments of `ip`.
bool RunInFreshNetworkNamespace(const std::vector<std::string>& setup, const std::function<void()>& body,
                                std::string* why);

// Runs `ip` with the words of each line, in the calling thread's namespace.
bool RunIpLines(const std::vector<std::string>& lines, std::string* why);

// A network namespace held open by a descriptor: a second namespace for a
// peer, made from inside the first. `ip` is pointed at it by Path()
// ("link set veth1 netns " + Path()), and a thread runs code inside it for
// a while with Run (a socket made there stays there when the thread
// leaves).
class HeldNetworkNamespace {
public:
    HeldNetworkNamespace() = default;
    HeldNetworkNamespace(HeldNetworkNamespace&& other) noexcept;
    HeldNetworkNamespace& operator=(HeldNetworkNamespace&& other) noexcept;
    ~HeldNetworkNamespace();

    // The calling thread's namespace.
    static HeldNetworkNamespace OfThisThread(std::string* why);
    // A fresh namespace (only a loopback, down); the calling thread stays
    // where it was.
    static HeldNetworkNamespace Fresh(std::string* why);

    bool Valid() const { return mFd >= 0; }
    std::string Path() const;
    // Runs `body` on the calling thread inside this namespace, then brings
    // the thread back; false with `why` when it could not enter.
    bool Run(const std::function<void()>& body, std::string* why) const;

private:
    int mFd = -1;
};

// In a test body, after a setup that left `why` set when it could not run:
// QVNT_SKIP_WITHOUT_NAMESPACE(why);
#define QVNT_SKIP_WITHOUT_NAMESPACE(why)                                        \
    if (!(why).empty()) {                                                       \
        GTEST_SKIP() << "network namespaces are not available here: " << (why); \
    }
