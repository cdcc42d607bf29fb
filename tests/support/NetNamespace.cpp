// A thread in a fresh network namespace, configured with iproute2.
#include "tests/support/NetNamespace.h"
#include "tests/support/RunProgram.h"

#include <sched.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <thread>

namespace {

// Runs `ip` with the words of `line`; the child inherits the calling
// thread's network namespace.
bool RunIp(const std::string& line, std::string* why) {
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
    if (FinishProgram(ip, &output) != 0) {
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
