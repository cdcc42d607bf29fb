// A thread in a fresh network namespace, configured with iproute2.
#include "tests/support/NetNamespace.h"

#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <thread>

extern char** environ;

namespace {

// Runs `ip` with the words of `line`; the child inherits the calling
// thread's network namespace.
bool RunIp(const std::string& line, std::string* why) {
    std::vector<std::string> words = {"ip"};
    std::istringstream in(line);
    for (std::string word; in >> word;) {
        words.push_back(word);
    }
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, "ip", nullptr, nullptr, argv.data(), environ);
    if (spawned != 0) {
        *why = std::string("cannot run ip: ") + std::strerror(spawned);
        return false;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        *why = "ip " + line + " failed";
        return false;
    }
    return true;
}

}  // namespace

bool RunInFreshNetworkNamespace(const std::vector<std::string>& setup, const std::function<void()>& body,
                                std::string* why) {
    bool ran = false;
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
