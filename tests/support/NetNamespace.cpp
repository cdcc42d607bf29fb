// A thread in a fresh network namespace, configured with iproute2.
#include "tests/support/NetNamespace.h"
#include "tests/support/RunProgram.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <thread>

namespace {

// Runs `ip` with the words of `line`; the child inherits the calling
// thread's network namespace.
bool RunIp(const std::string& line, std::string* why) {
    // The program's own name goes first because it becomes argv[0]. The line is split at
    // whitespace only, so "link set lo up" gives {"ip", "link", "set", "lo", "up"}; quotes have no
    // special meaning.
    std::vector<std::string> words = {"ip"};
    std::istringstream in(line);
    for (std::string word; in >> word;) {
        words.push_back(word);
    }
    RunningProgram ip = StartProgram(words);
    if (ip.mPid <= 0) {
        *why = std::string("cannot run ip: ") + std::strerror(ip.mStartError);
        return false;
    }
    std::string output;
    // The output is read to its end so that `ip` cannot block on a full pipe, then thrown away. A
    // death by signal also counts as failure, as it gives 128 + signal.
    if (FinishProgram(ip, &output) != 0) {
        *why = "ip " + line + " failed";
        return false;
    }
    return true;
}

bool Enter(int fd, std::string* why) {
    if (setns(fd, CLONE_NEWNET) != 0) {
        *why = std::string("cannot enter a network namespace: ") + std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace

// Stops at the first line that fails; what earlier lines set up stays in place.
bool RunIpLines(const std::vector<std::string>& lines, std::string* why) {
    for (const std::string& line : lines) {
        if (!RunIp(line, why)) {
            return false;
        }
    }
    return true;
}

// The source is left at -1, so only one object closes the descriptor.
HeldNetworkNamespace::HeldNetworkNamespace(HeldNetworkNamespace&& other) noexcept : mFd(other.mFd) { other.mFd = -1; }

HeldNetworkNamespace& HeldNetworkNamespace::operator=(HeldNetworkNamespace&& other) noexcept {
    // Without this check a self-move would close the descriptor the object goes on using.
    if (this != &other) {
        if (mFd >= 0) {
            close(mFd);
        }
        mFd = other.mFd;
        other.mFd = -1;
    }
    return *this;
}

HeldNetworkNamespace::~HeldNetworkNamespace() {
    if (mFd >= 0) {
        close(mFd);
    }
}

HeldNetworkNamespace HeldNetworkNamespace::OfThisThread(std::string* why) {
    HeldNetworkNamespace held;
    // thread-self, not self: /proc/self describes the main thread, which may be in another
    // namespace. The open descriptor keeps the namespace alive even when no thread is left in it.
    held.mFd = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (held.mFd < 0) {
        *why = std::string("cannot open this thread's network namespace: ") + std::strerror(errno);
    }
    return held;
}

HeldNetworkNamespace HeldNetworkNamespace::Fresh(std::string* why) {
    // The way back is opened before unshare, because afterwards this path leads to the new
    // namespace.
    HeldNetworkNamespace here = OfThisThread(why);
    if (!here.Valid()) {
        return {};
    }
    if (unshare(CLONE_NEWNET) != 0) {
        *why = std::string("cannot make a network namespace: ") + std::strerror(errno);
        return {};
    }
    HeldNetworkNamespace fresh = OfThisThread(why);
    if (!Enter(here.mFd, why)) {
        return {};  // the thread is lost in the fresh namespace; the test fails on `why`
    }
    return fresh;
}

std::string HeldNetworkNamespace::Path() const {
    // The real process id is needed because `ip` resolves the path, and "self" would mean `ip`
    // there. The path works only while this object holds its descriptor.
    return "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(mFd);
}

bool HeldNetworkNamespace::Run(const std::function<void()>& body, std::string* why) const {
    HeldNetworkNamespace here = OfThisThread(why);
    if (!here.Valid() || !Enter(mFd, why)) {
        return false;
    }
    body();
    // The body has already run here, so false can also mean that the way back failed.
    return Enter(here.mFd, why);
}

bool RunInFreshNetworkNamespace(const std::vector<std::string>& setup, const std::function<void()>& body,
                                std::string* why) {
    bool ran = false;
    // unshare moves only the calling thread, so a separate one leaves the caller where it was. The
    // join below keeps the captured references valid.
    std::thread worker([&] {
        if (unshare(CLONE_NEWNET) != 0) {
            *why = std::string("cannot make a network namespace: ") + std::strerror(errno);
            return;
        }
        for (const std::string& line : setup) {
            if (!RunIp(line, why)) {
                return;
            }
        }
        body();
        ran = true;
    });
    worker.join();
    return ran;
}
