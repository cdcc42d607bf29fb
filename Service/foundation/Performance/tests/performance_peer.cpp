// A second process on the counter section, for the tests: it opens the
// section of its QVNT_ROOT without clearing it, says "ready", works, says
// what it did, and leaves the section to the test.
//
//   performance_peer bump <counter> <count>
//       adds 1 to a global counter <count> times; prints "done".
//   performance_peer churn <object> <iterations>
//       reserves an instance named after itself, checks that the slot holds
//       its name, frees it, <iterations> times; prints "mismatches <n>".
//   performance_peer hold <object> <count> <name>
//       reserves <count> instances named <name>-<i> and exits holding them;
//       prints their numbers.
#include "Service/foundation/Performance/PerformanceCounter32.h"
#include "Service/foundation/Performance/performance.h"
#include "platform/thread.h"

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s bump|churn|hold ...\n", argv[0]);
        return 2;
    }
    const std::string command = argv[1];
    PerformanceSharedData section(kPerformanceProductName, kQuorvantPerformanceDefinitions);
    if (!section.Open(false)) {
        std::printf("cannot open\n");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    if (command == "bump") {
        PerformanceCounter32 counter(static_cast<DWORD>(std::atoi(argv[2])), 0, nullptr);
        const long count = std::atol(argv[3]);
        for (long i = 0; i < count; ++i) {
            counter.Add(1);
        }
        std::printf("done\n");
    } else if (command == "churn") {
        const DWORD object = static_cast<DWORD>(std::atoi(argv[2]));
        const long iterations = std::atol(argv[3]);
        const WString name = Utf8ToUtf16("peer-" + std::to_string(GetCurrentProcessId()));
        long mismatches = 0;
        for (long i = 0; i < iterations; ++i) {
            const LONG instance = section.AddInstance(object, name.c_str(), -1, 0, 0);
            if (instance < 0 || section.GetInstanceName(object, instance) != name) {
                ++mismatches;
            }
            if (instance >= 0) {
                section.RemoveInstance(object, instance);
            }
        }
        std::printf("mismatches %ld\n", mismatches);
    } else if (command == "hold" && argc >= 5) {
        const DWORD object = static_cast<DWORD>(std::atoi(argv[2]));
        const long count = std::atol(argv[3]);
        for (long i = 0; i < count; ++i) {
            const WString name = Utf8ToUtf16(std::string(argv[4]) + "-" + std::to_string(i));
            std::printf("%d\n", section.AddInstance(object, name.c_str(), -1, 0, 0));
        }
    } else {
        return 2;
    }
    std::fflush(stdout);
    return 0;
}
