// The running service keeps only the capabilities it names: every thread
// of the started process, as /proc shows it, has no capability outside
// that list in its bounding, permitted or effective set, nothing
// inheritable or ambient, no_new_privs set, and in its effective set only
// what the thread's identity needs (the capabilities raised around single
// calls are not there).
#include "Service/host/tests/ServiceProcessFixture.h"

#include "platform/process_capabilities.h"
#include "tests/support/Privileges.h"

#include <linux/capability.h>

#include <dirent.h>

#include <fstream>
#include <map>
#include <sstream>

namespace {

// The capability numbers of the names the service keeps.
std::uint64_t KeptMask() {
    static const std::map<std::string, int> kNumbers = {
        {"cap_chown", CAP_CHOWN},
        {"cap_dac_override", CAP_DAC_OVERRIDE},
        {"cap_dac_read_search", CAP_DAC_READ_SEARCH},
        {"cap_fowner", CAP_FOWNER},
        {"cap_setgid", CAP_SETGID},
        {"cap_setuid", CAP_SETUID},
        {"cap_net_bind_service", CAP_NET_BIND_SERVICE},
        {"cap_sys_admin", CAP_SYS_ADMIN},
        {"cap_sys_nice", CAP_SYS_NICE},
    };
    std::uint64_t mask = 0;
    for (const std::string& name : KeptCapabilityNames()) {
        const auto found = kNumbers.find(name);
        EXPECT_NE(found, kNumbers.end()) << name << " is not a capability this test knows";
        if (found != kNumbers.end()) {
            mask |= std::uint64_t{1} << found->second;
        }
    }
    return mask;
}

struct ThreadCapabilities {
    std::map<std::string, std::uint64_t> mSets;  // "CapEff" -> mask
    std::string mNoNewPrivs;
    std::string mName;
};

// The "Cap*" and "NoNewPrivs" lines of every thread of `pid`, by thread.
std::map<std::string, ThreadCapabilities> ReadThreads(int pid) {
    std::map<std::string, ThreadCapabilities> threads;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* folder = opendir(tasks.c_str());
    if (folder == nullptr) {
        return threads;
    }
    while (const dirent* entry = readdir(folder)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        std::ifstream status(tasks + "/" + entry->d_name + "/status");
        ThreadCapabilities thread;
        std::string line;
        while (std::getline(status, line)) {
            std::istringstream fields(line);
            std::string key;
            std::string value;
            fields >> key >> value;
            if (key.rfind("Cap", 0) == 0) {
                thread.mSets[key.substr(0, key.size() - 1)] = std::stoull(value, nullptr, 16);
            } else if (key == "Name:") {
                thread.mName = value;
            } else if (key == "Name:") {
                thread.mName = value;
            } else if (key == "NoNewPrivs:") {
                thread.mNoNewPrivs = value;
            }
        }
        if (!thread.mSets.empty()) {
            threads[entry->d_name] = thread;
        }
    }
    closedir(folder);
    return threads;
}

class CapabilitiesTest : public ServiceProcessFixture {};

TEST_F(CapabilitiesTest, TheRunningServiceKeepsOnlyTheCapabilitiesItNames) {
    QVNT_SKIP_UNLESS_ROOT("to start the service with a root's capabilities");
    InstallWithStepLog();
    Start();
    ASSERT_TRUE(WaitForState(SERVICE_RUNNING)) << ReadFileText(StartupLogPath());

    const std::uint64_t kept = KeptMask();
    const std::uint64_t raisedOnlyAroundCalls =
        (std::uint64_t{1} << CAP_NET_BIND_SERVICE) | (std::uint64_t{1} << CAP_SYS_NICE);
    const std::map<std::string, ThreadCapabilities> threads = ReadThreads(mProgram.mPid);
    ASSERT_GT(threads.size(), 1u);
    for (const auto& [tid, thread] : threads) {
        SCOPED_TRACE("thread " + tid + " (" + thread.mName + ")");
        for (const char* set : {"CapBnd", "CapPrm", "CapEff"}) {
            ASSERT_EQ(thread.mSets.count(set), 1u) << set;
            EXPECT_EQ(thread.mSets.at(set) & ~kept, 0u) << set << std::hex << " " << thread.mSets.at(set);
        }
        // The service's threads keep the list; a thread that needs none
        // (the log's clock calibration, started before the list is kept)
        // gave all of them up.
        if (tid == std::to_string(mProgram.mPid)) {
            EXPECT_EQ(thread.mSets.at("CapBnd"), kept);
            EXPECT_EQ(thread.mSets.at("CapPrm"), kept);
        }
        EXPECT_EQ(thread.mSets.at("CapEff") & raisedOnlyAroundCalls, 0u);
        EXPECT_EQ(thread.mSets.at("CapInh"), 0u);
        if (thread.mSets.count("CapAmb") != 0) {
            EXPECT_EQ(thread.mSets.at("CapAmb"), 0u);
        }
        EXPECT_EQ(thread.mNoNewPrivs, "1");
    }
    kill(mProgram.mPid, SIGTERM);
    EXPECT_EQ(WaitForExit(), 0);
}

}  // namespace
