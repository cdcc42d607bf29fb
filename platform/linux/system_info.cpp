// /proc readers for CPU times, memory status and address-space usage.
#include "platform/system_info.h"

#include "platform/last_error.h"
#include "platform/paths.h"

#include <dirent.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace {

// The user address space of an x86-64 process (47 bits).
constexpr UINT64 kUserAddressSpace = 1ULL << 47;

// Finds "name:" only at the start of a line, so a key that is the tail of a longer one does not
// match. The number is returned as it stands, without looking at a unit, which lets the callers
// use this for any /proc text of "name: value" lines. When the key is absent, the output keeps
// what the caller put there.
bool ReadMemInfoField(const std::string& text, const char* name, UINT64* kilobytes) {
    const std::string key = std::string(name) + ":";
    const std::size_t pos = text.find("\n" + key);
    // The first line has no newline before it, so it is compared separately; "rchar" in the io
    // file is found this way.
    const std::size_t start = text.compare(0, key.size(), key) == 0 ? 0 : pos;
    if (start == std::string::npos) {
        return false;
    }
    const std::size_t valueAt = text.find(':', start) + 1;
    *kilobytes = std::strtoull(text.c_str() + valueAt, nullptr, 10);
    return true;
}

// A file that cannot be opened gives empty text, which callers notice when their fields are not
// found in it.
std::string ReadWholeFile(const char* path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

bool GetProcessorTimes(ProcessorTimes* out) {
    // The processors this process may run on: its share of the machine is
    // reckoned over those (see GetProcessorCount), so the machine's usage
    // must be too, or a service confined to some processors of a larger
    // host would seem to use more than the machine does.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    // The call fails when the kernel's processor mask does not fit in cpu_set_t; the machine-wide
    // line is then used instead.
    const bool confined = sched_getaffinity(0, sizeof allowed, &allowed) == 0;
    std::ifstream stat("/proc/stat");
    UINT64 idleTicks = 0, kernelTicks = 0, userTicks = 0;
    bool found = false;
    // The processor lines stand together at the top of /proc/stat, so the first line of another
    // kind ends the loop.
    for (std::string line; std::getline(stat, line) && line.compare(0, 3, "cpu") == 0;) {
        // The total line when the set is unknown, else each allowed processor's line.
        const bool total = line.size() > 3 && line[3] == ' ';
        // Exactly one sort of line is counted: with a known set the total is skipped, without one
        // the per-processor lines are. Adding both would count the same ticks twice.
        if (confined == total) {
            continue;
        }
        if (confined) {
            // "cpu3 ..." gives 3. The range check must come before CPU_ISSET, which may only be
            // asked about numbers below CPU_SETSIZE.
            const int cpu = std::atoi(line.c_str() + 3);
            if (cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &allowed)) {
                continue;
            }
        }
        unsigned long long user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0;
        const std::size_t fieldsAt = line.find(' ');
        // The first four fields are required; the later ones stay 0 if the line ends early.
        if (fieldsAt == std::string::npos || std::sscanf(line.c_str() + fieldsAt, "%llu %llu %llu %llu %llu %llu %llu",
                                                         &user, &nice, &system, &idle, &iowait, &irq, &softirq) < 4) {
            continue;
        }
        // Waiting for I/O counts as idle, and the kernel sum leaves idle time out, so the three
        // results do not overlap.
        idleTicks += idle + iowait;
        kernelTicks += system + irq + softirq;
        userTicks += user + nice;
        found = true;
    }
    if (!found) {
        return false;
    }
    const long ticksPerSecond = sysconf(_SC_CLK_TCK);
    // Converts ticks to units of 100 ns: at 100 ticks per second, one tick is 10000000 / 100 =
    // 100000 units.
    const UINT64 scale = ticksPerSecond > 0 ? 10000000ULL / static_cast<UINT64>(ticksPerSecond) : 100000ULL;
    out->mIdle = idleTicks * scale;
    out->mKernel = kernelTicks * scale;
    out->mUser = userTicks * scale;
    return true;
}

bool GetMemoryStatus(MemoryStatus* out) {
    const std::string meminfo = ReadWholeFile("/proc/meminfo");
    UINT64 total = 0, available = 0, commitLimit = 0, committed = 0;
    // These two fields are required; the commit figures below are optional and count as 0 when
    // absent.
    if (!ReadMemInfoField(meminfo, "MemTotal", &total) || !ReadMemInfoField(meminfo, "MemAvailable", &available)) {
        return false;
    }
    ReadMemInfoField(meminfo, "CommitLimit", &commitLimit);
    ReadMemInfoField(meminfo, "Committed_AS", &committed);
    out->mTotalPhys = total * 1024;
    out->mAvailPhys = available * 1024;
    // Percentage in use: with 16000 kB in total and 4000 kB available, 12000 * 100 / 16000 = 75.
    out->mMemoryLoad = total != 0 ? static_cast<DWORD>((total - available) * 100 / total) : 0;
    out->mTotalPageFile = commitLimit * 1024;
    // With overcommit the committed amount can exceed the limit; the comparison keeps the unsigned
    // subtraction from wrapping round.
    out->mAvailPageFile = commitLimit > committed ? (commitLimit - committed) * 1024 : 0;

    UINT64 vmSizeKb = 0;
    // If the size cannot be read it stays 0, and the whole address space is reported as available.
    ReadMemInfoField(ReadWholeFile("/proc/self/status"), "VmSize", &vmSizeKb);
    out->mTotalVirtual = kUserAddressSpace;
    out->mAvailVirtual = kUserAddressSpace - vmSizeKb * 1024;
    return true;
}

// Adds up the mappings of this process by kind, one line of maps each. A file mapping that is
// executable counts as an image, another file mapping as mapped, and the rest as private; free
// space is what remains of the user address space.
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
        // The %n at the end is not included in sscanf's result, so 6 means that every field up to
        // the inode was read.
        if (std::sscanf(line.c_str(), "%llx-%llx %7s %llx %31s %llu %n", &from, &to, perms, &offset, device, &inode,
                        &pathAt) < 6) {
            continue;
        }
        if (from >= kUserAddressSpace) {
            continue;  // [vsyscall] and other kernel-provided pages
        }
        const UINT64 size = to - from;
        used += size;
        // Anonymous memory, the heap and the stacks have inode 0.
        const bool fileBacked = inode != 0;
        const bool image = fileBacked && perms[2] == 'x';
        // A range without read, write or execute permission is address space held but not usable,
        // which is counted as reserved.
        const bool reserved = std::strncmp(perms, "---", 3) == 0;
        // The reference picks one counter, so each mapping is added to one total only.
        UINT64& slot = reserved ? (image        ? out->mReservedImage
                                   : fileBacked ? out->mReservedMapped
                                                : out->mReservedPrivate)
                                : (image        ? out->mCommittedImage
                                   : fileBacked ? out->mCommittedMapped
                                                : out->mCommittedPrivate);
        slot += size;
    }
    out->mFree = used < kUserAddressSpace ? kUserAddressSpace - used : 0;
    return true;
}

namespace {

// Process id 0 stands for the calling process throughout these functions. The result ends in a
// slash, so callers append the bare file name.
std::string ProcFolder(DWORD pid) {
    return pid == 0 ? std::string("/proc/self/") : "/proc/" + std::to_string(pid) + "/";
}

// At 100 ticks per second, 250 ticks become 250 * 100000 = 25000000 units, or 2.5 seconds.
UINT64 TicksTo100ns(unsigned long long ticks) {
    const long ticksPerSecond = sysconf(_SC_CLK_TCK);
    return ticks * (ticksPerSecond > 0 ? 10000000ULL / static_cast<UINT64>(ticksPerSecond) : 100000ULL);
}

// Entries of a /proc descriptor folder; for this process the descriptor of
// the listing itself is left out.
bool CountDescriptors(DWORD pid, DWORD* count) {
    DIR* folder = opendir((ProcFolder(pid) + "fd").c_str());
    if (folder == nullptr) {
        return false;
    }
    DWORD entries = 0;
    while (const dirent* entry = readdir(folder)) {
        // Descriptors are listed by number, so the dot test drops just "." and "..".
        entries += entry->d_name[0] != '.' ? 1 : 0;
    }
    closedir(folder);
    *count = pid == 0 && entries > 0 ? entries - 1 : entries;
    return true;
}

}  // namespace

// All four counters must be present, else the output is left untouched. The transfer counts are
// bytes passed through read and write calls, including those served from the page cache.
bool GetProcessIoCounters(DWORD pid, ProcessIoCounters* out) {
    const std::string text = ReadWholeFile((ProcFolder(pid) + "io").c_str());
    UINT64 rchar = 0, wchar = 0, syscr = 0, syscw = 0;
    if (!ReadMemInfoField(text, "rchar", &rchar) || !ReadMemInfoField(text, "wchar", &wchar) ||
        !ReadMemInfoField(text, "syscr", &syscr) || !ReadMemInfoField(text, "syscw", &syscw)) {
        return false;
    }
    *out = ProcessIoCounters{};
    out->mReadOperationCount = syscr;
    out->mWriteOperationCount = syscw;
    out->mReadTransferCount = rchar;
    out->mWriteTransferCount = wchar;
    return true;
}

// Gathers the figures from stat, status and the fd folder, and writes the output only once all
// required parts succeeded. A process that has gone, or whose descriptors may not be listed, makes
// the call fail.
bool GetProcessFigures(DWORD pid, ProcessFigures* out) {
    const std::string stat = ReadWholeFile((ProcFolder(pid) + "stat").c_str());
    // The program name in parentheses may hold blanks and parentheses: the
    // fields start after the last ')'.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) {
        return false;
    }
    char state = 0;
    int ppid = 0, pgrp = 0, session = 0, tty = 0, tpgid = 0;
    unsigned flags = 0;
    unsigned long long minflt = 0, cminflt = 0, majflt = 0, cmajflt = 0, utime = 0, stime = 0;
    long long cutime = 0, cstime = 0, priority = 0, nice = 0, threads = 0, itreal = 0;
    unsigned long long start = 0, vsize = 0;
    long long rss = 0;
    // The 22 conversions run from the state letter to the resident size. They are positional, so
    // the ones not used later must still be read to reach those that are.
    if (std::sscanf(stat.c_str() + close + 1,
                    " %c %d %d %d %d %d %u %llu %llu %llu %llu %llu %llu %lld %lld %lld %lld %lld %lld %llu %llu %lld",
                    &state, &ppid, &pgrp, &session, &tty, &tpgid, &flags, &minflt, &cminflt, &majflt, &cmajflt, &utime,
                    &stime, &cutime, &cstime, &priority, &nice, &threads, &itreal, &start, &vsize, &rss) != 22) {
        return false;
    }
    ProcessFigures figures;
    figures.mThreadCount = static_cast<DWORD>(threads);
    figures.mPageFaults = minflt + majflt;
    figures.mVirtualBytes = vsize;
    const long pageSize = sysconf(_SC_PAGESIZE);
    // The resident size is in pages: 1000 pages of 4096 bytes give 4096000.
    figures.mWorkingSet = static_cast<UINT64>(rss > 0 ? rss : 0) * static_cast<UINT64>(pageSize > 0 ? pageSize : 4096);
    UINT64 peakKb = 0;
    // The peak is optional; without it the field keeps its initial value.
    if (ReadMemInfoField(ReadWholeFile((ProcFolder(pid) + "status").c_str()), "VmHWM", &peakKb)) {
        figures.mWorkingSetPeak = peakKb * 1024;
    }
    rusage usage{};
    // getrusage can report on the caller but not on an arbitrary process, so other ids use the
    // tick counts from stat.
    if (pid == 0 && getrusage(RUSAGE_SELF, &usage) == 0) {
        // Finer than the clock ticks of /proc.
        auto to100ns = [](const timeval& tv) {
            return static_cast<UINT64>(tv.tv_sec) * 10000000ULL + static_cast<UINT64>(tv.tv_usec) * 10ULL;
        };
        figures.mUserTime = to100ns(usage.ru_utime);
        figures.mKernelTime = to100ns(usage.ru_stime);
    } else {
        figures.mUserTime = TicksTo100ns(utime);
        figures.mKernelTime = TicksTo100ns(stime);
    }
    if (!CountDescriptors(pid, &figures.mHandleCount)) {
        return false;
    }
    *out = figures;
    return true;
}

// Returns the lowest matching process id, or 0 when nothing matches or /proc cannot be opened.
DWORD FindProcessByName(const std::string& name) {
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        return 0;
    }
    // The kernel keeps at most 15 characters of a command name, so a longer name must be cut
    // likewise to match: "averylongservicename" is looked up as "averylongservic". Names that
    // share their first 15 characters cannot be told apart.
    const std::string wanted = name.substr(0, 15);
    DWORD found = 0;
    while (const dirent* entry = readdir(proc)) {
        if (!std::isdigit(static_cast<unsigned char>(entry->d_name[0]))) {
            continue;
        }
        const DWORD pid = static_cast<DWORD>(std::strtoul(entry->d_name, nullptr, 10));
        // A process may end between the listing and this read; its name is then empty.
        std::string comm = ReadWholeFile(("/proc/" + std::string(entry->d_name) + "/comm").c_str());
        while (!comm.empty() && comm.back() == '\n') {
            comm.pop_back();
        }
        // The order of the listing does not matter, because the smallest id is kept.
        if (comm == wanted && (found == 0 || pid < found)) {
            found = pid;
        }
    }
    closedir(proc);
    return found;
}

// Gives the host name up to its first dot, so "web1.example" becomes "web1"; a name without a dot
// is returned whole, and a failure gives an empty string.
std::string GetLocalComputerName() {
    char host[256] = {};
    // One byte is held back so that the zeroed buffer stays terminated even if the name fills it.
    if (gethostname(host, sizeof host - 1) != 0) {
        return {};
    }
    const std::string name = host;
    return name.substr(0, name.find('.'));
}

namespace {

// The value of `key` in os-release text (quotes removed); "" when absent.
std::string OsReleaseValue(const std::string& text, const std::string& key) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        // Comparing from the line start and including "=" keeps NAME from matching PRETTY_NAME,
        // and VERSION from matching VERSION_ID.
        if (line.compare(0, key.size() + 1, key + "=") != 0) {
            continue;
        }
        std::string value = line.substr(key.size() + 1);
        // The length check keeps a lone quote character from being taken as both the opening and
        // the closing one.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        }
        std::string unescaped;
        for (std::size_t i = 0; i < value.size(); ++i) {
            // A backslash is dropped and the character after it kept literally; a backslash at the
            // very end has nothing to escape and stays.
            if (value[i] == '\\' && i + 1 < value.size()) {
                ++i;
            }
            unescaped += value[i];
        }
        return unescaped;
    }
    return {};
}

}  // namespace

// Only a failing uname makes this fail, with the last error set. A missing or unreadable
// os-release just leaves the distribution empty.
bool GetOperatingSystemFacts(OperatingSystemFacts* facts) {
    utsname names{};
    if (uname(&names) != 0) {
        SetLastErrorFromErrno(errno);
        return false;
    }
    facts->mSystemName = names.sysname;
    facts->mRelease = names.release;
    facts->mVersion = names.version;
    facts->mMachine = names.machine;
    unsigned long parts[3] = {0, 0, 0};
    const char* cursor = names.release;
    for (int i = 0; i < 3 && *cursor != '\0'; ++i) {
        char* end = nullptr;
        parts[i] = std::strtoul(cursor, &end, 10);
        // The number is stored before this test, so the last part counts even when a suffix
        // follows: "6.8.0-45-generic" gives 6, 8, 0, and "6.8-rc1" gives 6, 8, 0 because the third
        // part is never reached.
        if (end == cursor || *end != '.') {
            break;
        }
        cursor = end + 1;
    }
    facts->mKernelMajor = static_cast<DWORD>(parts[0]);
    facts->mKernelMinor = static_cast<DWORD>(parts[1]);
    facts->mKernelPatch = static_cast<DWORD>(parts[2]);
    facts->mDistribution.clear();
    // The first file that opens decides, even if it holds no name; the second is tried only when
    // the first cannot be opened.
    for (const char* file : {"etc/os-release", "usr/lib/os-release"}) {
        std::ifstream in(QvntRoot() + file);
        if (!in) {
            continue;
        }
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::string name = OsReleaseValue(text, "PRETTY_NAME");
        // Without a display name one is put together: NAME "Linux" and VERSION "12" give "Linux
        // 12", while a version without a name is ignored.
        if (name.empty()) {
            name = OsReleaseValue(text, "NAME");
            const std::string version = OsReleaseValue(text, "VERSION");
            if (!name.empty() && !version.empty()) {
                name += " " + version;
            }
        }
        facts->mDistribution = name;
        break;
    }
    return true;
}
