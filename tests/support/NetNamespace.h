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

// In a test body, after a setup that left `why` set when it could not run:
// QVNT_SKIP_WITHOUT_NAMESPACE(why);
#define QVNT_SKIP_WITHOUT_NAMESPACE(why)                                        \
    if (!(why).empty()) {                                                       \
        GTEST_SKIP() << "network namespaces are not available here: " << (why); \
    }
