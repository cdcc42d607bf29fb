// Every fuzz target runs under a temporary root of its own: server code it
// reaches (settings, the performance counters, spool folders) keeps its
// state under the root, and must never touch the machine's own server.
// The root is made before any other initialisation of the program and
// removed, with the shared memory tagged with it, when the program exits.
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
