// A process that crashes: with "dump" it first installs the service's
// crash-dump writer, as the server body does when CreateCrashDumps is on.
#include "Service/runtime/CrashDump.h"

#include <cstdio>
#include <cstring>

// A real fault (the undefined-behaviour checker would stop it first).
__attribute__((no_sanitize("undefined"), noinline)) void Fault(volatile int* where) { *where = 1; }

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "dump") == 0 && !InstallCrashDumpFilter()) {
        std::fprintf(stderr, "crash_child: the dump writer could not be installed\n");
        return 2;
    }
    Fault(nullptr);
    return 0;
}
