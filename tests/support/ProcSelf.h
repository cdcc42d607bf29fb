// This process as the kernel counts it in /proc, for checking counters
// the code reports against.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

// The "Threads:" line of /proc/self/status; -1 when it cannot be read.
inline int ProcThreads() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("Threads:", 0) == 0) {
            return std::stoi(line.substr(8));
        }
    }
    return -1;
}

// The open descriptors, less the one the listing itself holds.
inline int ProcDescriptors() {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++count;
    }
    return count - 1;  // the listing's own descriptor
}
