// Linked into every test, fuzz and benchmark program (not into the helper
// programs tests start, which run under the root their test gives them):
// the whole process runs under a temporary root of its own. Server code
// keeps its state under the root (settings, the performance counters,
// spool folders), and a test must never read or write the machine's own
// server's, whatever QVNT_ROOT says. A test's own TempRoot replaces it for
// the test and puts it back after. The root is made before any other
// initialisation of the program and removed, with the shared memory
// tagged with it, when the program exits.
#include "tests/support/TempRoot.h"

#include <cstdlib>

namespace {

TempRoot* sRoot = nullptr;

void RemoveRoot() {
    delete sRoot;
    sRoot = nullptr;
}

// Registered before every static object is made, so that it runs after
// every one of them is destroyed.
__attribute__((constructor(101))) void MakeRoot() {
    sRoot = new TempRoot;
    std::atexit(RemoveRoot);
}

}  // namespace
