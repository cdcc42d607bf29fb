// /proc readers for CPU times, memory status and address-space usage.
#include "platform/system_info.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// The user address space of an x86-64 process (47 bits).
constexpr UINT64 kUserAddressSpace = 1ULL << 47;

bool ReadMemInfoField(const std::string& text, const char* name, UINT64* kilobytes) {
    const std::string key = std::string(name) + ":";
    const std::size_t pos = text.find("\n" + key);
    const std::size_t start = text.compare(0, key.size(), key) == 0 ? 0 : pos;
    if (start == std::string::npos) {
        return false;
    }
    const std::size_t valueAt = text.find(':', start) + 1;
    *kilobytes = std::strtoull(text.c_str() + valueAt, nullptr, 10);
    return true;
}

std::string ReadWholeFile(const char* path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

bool GetProcessorTimes(ProcessorTimes* out) {
    std::FILE* stat = std::fopen("/proc/stat", "r");
    if (stat == nullptr) {
        return false;
    }
    unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0;
    const int fields = std::fscanf(stat, "cpu %llu %llu %llu %llu %llu %llu %llu", &user, &nice, &system, &idle,
                                   &iowait, &irq, &softirq);
    std::fclose(stat);
    if (fields < 4) {
        return false;
    }
    const long ticksPerSecond = sysconf(_SC_CLK_TCK);
    const UINT64 scale = ticksPerSecond > 0 ? 10000000ULL / static_cast<UINT64>(ticksPerSecond) : 100000ULL;
    out->mIdle = (idle + iowait) * scale;
    out->mKernel = (system + irq + softirq) * scale;
    out->mUser = (user + nice) * scale;
    return true;
}

bool GetMemoryStatus(MemoryStatus* out) {
    const std::string meminfo = ReadWholeFile("/proc/meminfo");
    UINT64 total = 0, available = 0, commitLimit = 0, committed = 0;
    if (!ReadMemInfoField(meminfo, "MemTotal", &total) || !ReadMemInfoField(meminfo, "MemAvailable", &available)) {
        return false;
    }
    ReadMemInfoField(meminfo, "CommitLimit", &commitLimit);
    ReadMemInfoField(meminfo, "Committed_AS", &committed);
    out->mTotalPhys = total * 1024;
    out->mAvailPhys = available * 1024;
    out->mMemoryLoad = total != 0 ? static_cast<DWORD>((total - available) * 100 / total) : 0;
    out->mTotalPageFile = commitLimit * 1024;
    out->mAvailPageFile = commitLimit > committed ? (commitLimit - committed) * 1024 : 0;

    UINT64 vmSizeKb = 0;
    ReadMemInfoField(ReadWholeFile("/proc/self/status"), "VmSize", &vmSizeKb);
    out->mTotalVirtual = kUserAddressSpace;
    out->mAvailVirtual = kUserAddressSpace - vmSizeKb * 1024;
    return true;
}

bool GetAddressSpaceUsage(AddressSpaceUsage* out) {
    std::ifstream maps("/proc/self/maps");
    if (!maps) {
        return false;
    }
    *out = AddressSpaceUsage{};
    UINT64 used = 0;
    std::string line;
    while (std::getline(maps, line)) {
        unsigned long long from = 0, to = 0;
        char perms[8] = {};
        unsigned long long offset = 0, inode = 0;
        char device[32] = {};
        int pathAt = 0;
        if (std::sscanf(line.c_str(), "%llx-%llx %7s %llx %31s %llu %n", &from, &to, perms, &offset, device, &inode,
                        &pathAt) < 6) {
            continue;
        }
        if (from >= kUserAddressSpace) {
            continue;  // [vsyscall] and other kernel-provided pages
        }
        const UINT64 size = to - from;
        used += size;
        const bool fileBacked = inode != 0;
        const bool image = fileBacked && perms[2] == 'x';
        const bool reserved = std::strncmp(perms, "---", 3) == 0;
        UINT64& slot = reserved ? (image ? out->mReservedImage : fileBacked ? out->mReservedMapped : out->mReservedPrivate)
                                : (image ? out->mCommittedImage
                                         : fileBacked ? out->mCommittedMapped : out->mCommittedPrivate);
        slot += size;
    }
    out->mFree = used < kUserAddressSpace ? kUserAddressSpace - used : 0;
    return true;
}

std::string GetLocalComputerName() {
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0) {
        return {};
    }
    const std::string name = host;
    return name.substr(0, name.find('.'));
}
