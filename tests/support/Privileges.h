// Tests that need root run where they have it (CI runs as root) and skip
// elsewhere, saying what they needed it for.
#pragma once

#include <gtest/gtest.h>

bool RunningAsRoot();

// In a test body: QVNT_SKIP_UNLESS_ROOT("to switch identities");
#define QVNT_SKIP_UNLESS_ROOT(what)              \
    if (!RunningAsRoot()) {                      \
        GTEST_SKIP() << "needs root " << (what); \
    }
