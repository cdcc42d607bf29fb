// The performance data helper over /proc: counter paths are parsed once
// when added; each collection reads the figures of every counter and keeps
// the two latest samples, from which counts, rates and percentages are
// formatted.
#include "platform/perf_data.h"

#include "platform/clock.h"
#include "platform/system_info.h"
#include "platform/thread.h"

#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace {

// Windows counter types, as the helper reports them.
constexpr DWORD kTypeRawCount = 0x00010000;
constexpr DWORD kTypeLargeRawCount = 0x00010100;
constexpr DWORD kTypeRate = 0x10410400;
constexpr DWORD kTypeTimer100ns = 0x20510500;

enum CounterKind {
    eCounterKind_ProcessorTime,
    eCounterKind_UserTime,
    eCounterKind_PrivilegedTime,
    eCounterKind_HandleCount,
    eCounterKind_ThreadCount,
    eCounterKind_WorkingSet,
    eCounterKind_WorkingSetPeak,
    eCounterKind_VirtualBytes,
    eCounterKind_PageFaultsRate,
    eCounterKind_ProcessId,
    eCounterKind_IoReadOperationsRate,
    eCounterKind_IoWriteOperationsRate,
    eCounterKind_IoReadBytesRate,
    eCounterKind_IoWriteBytesRate,
    eCounterKind_MachineProcessorTime,
    eCounterKind_AvailableBytes,
    eCounterKind_AvailableMBytes,
    eCounterKind_CommittedBytes,
};

// How a kind is formatted: a count of the latest sample, a rate per second
// of the first figure over the sample times, or a percentage of the first
// figure over the second.
enum Shape { eShape_Count, eShape_Rate, eShape_Percent };

// One supported counter: the object and counter names matched against a parsed path, what
// ReadSample reads for it, how the figure is formatted, and the type value handed back to callers.
struct CounterDefinition {
    const char* mObject;
    const char* mCounter;
    CounterKind mKind;
    Shape mShape;
    DWORD mType;
};

// Both names are compared exactly, including case. A new Process kind also needs its own case in
// ReadSample, or it reports a valid 0; a new kind of another object would fall into the memory
// branch there and report committed bytes.
const CounterDefinition kCounterDefinitions[] = {
    {"Process", "% Processor Time", eCounterKind_ProcessorTime, eShape_Percent, kTypeTimer100ns},
    {"Process", "% User Time", eCounterKind_UserTime, eShape_Percent, kTypeTimer100ns},
    {"Process", "% Privileged Time", eCounterKind_PrivilegedTime, eShape_Percent, kTypeTimer100ns},
    {"Process", "Handle Count", eCounterKind_HandleCount, eShape_Count, kTypeRawCount},
    {"Process", "Thread Count", eCounterKind_ThreadCount, eShape_Count, kTypeRawCount},
    {"Process", "Working Set", eCounterKind_WorkingSet, eShape_Count, kTypeLargeRawCount},
    {"Process", "Working Set Peak", eCounterKind_WorkingSetPeak, eShape_Count, kTypeLargeRawCount},
    {"Process", "Virtual Bytes", eCounterKind_VirtualBytes, eShape_Count, kTypeLargeRawCount},
    {"Process", "Page Faults/sec", eCounterKind_PageFaultsRate, eShape_Rate, kTypeRate},
    {"Process", "ID Process", eCounterKind_ProcessId, eShape_Count, kTypeRawCount},
    {"Process", "IO Read Operations/sec", eCounterKind_IoReadOperationsRate, eShape_Rate, kTypeRate},
    {"Process", "IO Write Operations/sec", eCounterKind_IoWriteOperationsRate, eShape_Rate, kTypeRate},
    {"Process", "IO Read Bytes/sec", eCounterKind_IoReadBytesRate, eShape_Rate, kTypeRate},
    {"Process", "IO Write Bytes/sec", eCounterKind_IoWriteBytesRate, eShape_Rate, kTypeRate},
    {"Processor", "% Processor Time", eCounterKind_MachineProcessorTime, eShape_Percent, kTypeTimer100ns},
    {"Memory", "Available Bytes", eCounterKind_AvailableBytes, eShape_Count, kTypeLargeRawCount},
    {"Memory", "Available MBytes", eCounterKind_AvailableMBytes, eShape_Count, kTypeRawCount},
    {"Memory", "Committed Bytes", eCounterKind_CommittedBytes, eShape_Count, kTypeLargeRawCount},
};

// The default status marks a sample that was never collected, which keeps the first collection
// from yielding a rate or percentage. mSecond is filled only for percentage kinds, as the figure
// they are divided by.
struct Sample {
    PDH_STATUS mStatus = PDH_CSTATUS_INVALID_DATA;
    INT64 mFirst = 0;
    INT64 mSecond = 0;
    UINT64 mTime = 0;  // FILETIME of the collection
};

// A function-local static is built on first use, so the lock also works when another file's static
// initialisation calls in here.
std::mutex& SelfNameMutex() {
    static std::mutex sMutex;
    return sMutex;
}

// This hands out a reference, so the caller must hold the mutex for as long as it uses the string,
// not just for the call.
std::string& SelfName() {
    static std::string sName;  // guarded by SelfNameMutex
    return sName;
}

// The kernel keeps at most 15 characters of this name, so a longer program name matches only in
// its cut form, unless the full one is given to PdhSetSelfInstanceName.
std::string OwnProgramName() {
    std::ifstream in("/proc/self/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// Either name is accepted: the one set by PdhSetSelfInstanceName or the one the kernel reports.
// The inner block drops the lock before /proc is read.
bool IsSelfInstance(const std::string& instance) {
    {
        std::lock_guard<std::mutex> lock(SelfNameMutex());
        if (!SelfName().empty() && instance == SelfName()) {
            return true;
        }
    }
    return instance == OwnProgramName();
}

// The figures of one process, read at most once per collection.
struct ProcessSample {
    // Each flag is set only after a successful read, so the counters of one process share one set
    // of figures, while a failed read is tried again by the next counter that needs it.
    bool mFiguresRead = false;
    bool mIoRead = false;
    ProcessFigures mFigures;
    ProcessIoCounters mIo;
};

}  // namespace

// The handle given to callers is a plain pointer to this. The process is settled once, when the
// counter is added; later collections use the stored pid and do not look the name up again.
struct PdhCounter {
    const CounterDefinition* mDefinition = nullptr;
    bool mProcess = false;
    bool mInstanceFound = false;
    DWORD mPid = 0;  // 0: this process
    // Collection moves the current sample here before taking a new one. Rates and percentages need
    // both to be valid.
    Sample mPrevious;
    Sample mCurrent;
};

// Counters are held by pointer so that their addresses, which callers keep as handles, stay the
// same when the vector grows.
struct PdhQuery {
    std::vector<std::unique_ptr<PdhCounter>> mCounters;
};

namespace {

// Splits "\Object(Instance)\Counter" or "\Object\Counter".
bool ParseCounterPath(const std::string& path, std::string* object, std::string* instance, bool* hasInstance,
                      std::string* counter) {
    // The shortest usable path has four characters: two backslashes, a one-letter object and a
    // one-letter counter.
    if (path.size() < 4 || path[0] != '\\') {
        return false;
    }
    // The last backslash starts the counter name, so an instance may contain backslashes but a
    // counter name may not. A position of 0 means there was only one backslash and hence no
    // object.
    const std::size_t counterStart = path.rfind('\\');
    if (counterStart == 0 || counterStart + 1 >= path.size()) {
        return false;
    }
    std::string head = path.substr(1, counterStart - 1);
    *counter = path.substr(counterStart + 1);
    const std::size_t open = head.find('(');
    *hasInstance = open != std::string::npos;
    if (*hasInstance) {
        // For "Process(abc)" the bracket is at 7 and the size is 12, so the instance is the 12 - 7
        // - 2 = 3 characters from 8, "abc". The search took the first bracket, so an instance may
        // hold brackets itself.
        if (head.back() != ')' || open == 0) {
            return false;
        }
        *instance = head.substr(open + 1, head.size() - open - 2);
        head.resize(open);
    }
    *object = head;
    // Two backslashes in a row at the start leave the object empty.
    return !object->empty();
}

// A failed read is recorded in the sample's status rather than stopping the collection, so one
// vanished process does not spoil the other counters. The process argument is the cache shared by
// counters with the same pid.
Sample ReadSample(const PdhCounter& counter, UINT64 now, ProcessSample* process) {
    Sample sample;
    sample.mTime = now;
    if (counter.mProcess) {
        if (!counter.mInstanceFound) {
            sample.mStatus = PDH_CSTATUS_NO_INSTANCE;
            return sample;
        }
        const CounterKind kind = counter.mDefinition->mKind;
        const bool needsIo = kind == eCounterKind_IoReadOperationsRate || kind == eCounterKind_IoWriteOperationsRate ||
                             kind == eCounterKind_IoReadBytesRate || kind == eCounterKind_IoWriteBytesRate;
        if (needsIo) {
            // The I/O figures are read apart from the others, and only when an I/O counter asks
            // for them.
            if (!process->mIoRead && !GetProcessIoCounters(counter.mPid, &process->mIo)) {
                sample.mStatus = PDH_CSTATUS_NO_INSTANCE;
                return sample;
            }
            process->mIoRead = true;
        } else {
            if (!process->mFiguresRead && !GetProcessFigures(counter.mPid, &process->mFigures)) {
                sample.mStatus = PDH_CSTATUS_NO_INSTANCE;
                return sample;
            }
            process->mFiguresRead = true;
        }
        const ProcessFigures& f = process->mFigures;
        const ProcessIoCounters& io = process->mIo;
        const INT64 time = static_cast<INT64>(now);
        switch (kind) {
        // The percentage divides processor time by elapsed clock time, so both must be in the same
        // 100 ns unit. Kernel and user time are summed over all threads and can grow faster than
        // the clock.
        case eCounterKind_ProcessorTime: sample.mFirst = static_cast<INT64>(f.mKernelTime + f.mUserTime); sample.mSecond = time; break;
        case eCounterKind_UserTime: sample.mFirst = static_cast<INT64>(f.mUserTime); sample.mSecond = time; break;
        case eCounterKind_PrivilegedTime: sample.mFirst = static_cast<INT64>(f.mKernelTime); sample.mSecond = time; break;
        case eCounterKind_HandleCount: sample.mFirst = f.mHandleCount; break;
        case eCounterKind_ThreadCount: sample.mFirst = f.mThreadCount; break;
        case eCounterKind_WorkingSet: sample.mFirst = static_cast<INT64>(f.mWorkingSet); break;
        case eCounterKind_WorkingSetPeak: sample.mFirst = static_cast<INT64>(f.mWorkingSetPeak); break;
        case eCounterKind_VirtualBytes: sample.mFirst = static_cast<INT64>(f.mVirtualBytes); break;
        case eCounterKind_PageFaultsRate: sample.mFirst = static_cast<INT64>(f.mPageFaults); break;
        // A stored pid of 0 stands for this process, so the real id is put in here.
        case eCounterKind_ProcessId: sample.mFirst = counter.mPid != 0 ? counter.mPid : static_cast<INT64>(GetCurrentProcessId()); break;
        case eCounterKind_IoReadOperationsRate: sample.mFirst = static_cast<INT64>(io.mReadOperationCount); break;
        case eCounterKind_IoWriteOperationsRate: sample.mFirst = static_cast<INT64>(io.mWriteOperationCount); break;
        case eCounterKind_IoReadBytesRate: sample.mFirst = static_cast<INT64>(io.mReadTransferCount); break;
        case eCounterKind_IoWriteBytesRate: sample.mFirst = static_cast<INT64>(io.mWriteTransferCount); break;
        default: break;
        }
        sample.mStatus = PDH_CSTATUS_VALID_DATA;
        return sample;
    }
    switch (counter.mDefinition->mKind) {
    case eCounterKind_MachineProcessorTime: {
        ProcessorTimes times;
        if (!GetProcessorTimes(&times)) {
            sample.mStatus = PDH_CSTATUS_NO_INSTANCE;
            return sample;
        }
        sample.mFirst = static_cast<INT64>(times.mKernel + times.mUser);
        // Idle time is added separately, so mKernel must not include it, unlike the kernel time of
        // Windows GetSystemTimes. If idle grows by 700, kernel by 100 and user by 200, the result
        // is 300 of 1000, or 30 percent.
        sample.mSecond = static_cast<INT64>(times.mIdle + times.mKernel + times.mUser);
        break;
    }
    default: {
        MemoryStatus memory;
        if (!GetMemoryStatus(&memory)) {
            sample.mStatus = PDH_CSTATUS_NO_INSTANCE;
            return sample;
        }
        const CounterKind kind = counter.mDefinition->mKind;
        // Megabytes are rounded down: 1572864 available bytes count as 1. The last branch,
        // committed bytes, is the part of the page file total that is no longer available.
        sample.mFirst = kind == eCounterKind_AvailableBytes    ? static_cast<INT64>(memory.mAvailPhys)
                        : kind == eCounterKind_AvailableMBytes ? static_cast<INT64>(memory.mAvailPhys / 1048576)
                                                               : static_cast<INT64>(memory.mTotalPageFile -
                                                                                    memory.mAvailPageFile);
        break;
    }
    }
    sample.mStatus = PDH_CSTATUS_VALID_DATA;
    return sample;
}

}  // namespace

PDH_STATUS PdhGetDllVersion(DWORD* version) {
    if (version == nullptr) {
        return PDH_INVALID_ARGUMENT;
    }
    *version = PDH_VERSION;
    return PDH_CSTATUS_VALID_DATA;
}

// The query is allocated here and belongs to the caller until PdhCloseQuery deletes it. A null or
// empty data source both mean live data.
PDH_STATUS PdhOpenQueryA(const char* dataSource, std::uintptr_t /*userData*/, PDH_HQUERY* query) {
    if (query == nullptr || (dataSource != nullptr && dataSource[0] != '\0')) {
        return PDH_INVALID_ARGUMENT;  // only live data, no log files
    }
    *query = new PdhQuery;
    return PDH_CSTATUS_VALID_DATA;
}

// The counter handle is written only on success and belongs to the query, so callers never free it
// themselves.
PDH_STATUS PdhAddCounterA(PDH_HQUERY query, const char* path, std::uintptr_t /*userData*/, PDH_HCOUNTER* counter) {
    if (query == nullptr) {
        return PDH_INVALID_HANDLE;
    }
    if (path == nullptr || counter == nullptr) {
        return PDH_INVALID_ARGUMENT;
    }
    std::string object, instance, name;
    bool hasInstance = false;
    if (!ParseCounterPath(path, &object, &instance, &hasInstance, &name)) {
        return PDH_CSTATUS_BAD_COUNTERNAME;
    }
    const CounterDefinition* definition = nullptr;
    // Tells an unknown object from a known object without that counter, which get different status
    // codes.
    bool objectKnown = false;
    for (const CounterDefinition& candidate : kCounterDefinitions) {
        if (object == candidate.mObject) {
            objectKnown = true;
            if (name == candidate.mCounter) {
                definition = &candidate;
            }
        }
    }
    if (!objectKnown) {
        return PDH_CSTATUS_NO_OBJECT;
    }
    if (definition == nullptr) {
        return PDH_CSTATUS_NO_COUNTER;
    }
    auto added = std::make_unique<PdhCounter>();
    added->mDefinition = definition;
    added->mProcess = object == "Process";
    if (added->mProcess) {
        if (!hasInstance) {
            return PDH_CSTATUS_BAD_COUNTERNAME;
        }
        // Testing for this process first leaves its pid at 0, so no search by name can pick
        // another process with the same name.
        if (IsSelfInstance(instance)) {
            added->mInstanceFound = true;
        } else {
            added->mPid = FindProcessByName(instance);
            // A process that is not running still gets its counter and a success status; each
            // collection then reports no instance. If it starts later, the counter must be added
            // again to find it.
            added->mInstanceFound = added->mPid != 0;
        }
    } else if (object == "Processor" && instance != "_Total") {
        return PDH_CSTATUS_BAD_COUNTERNAME;  // only the machine as a whole
    }
    *counter = added.get();
    query->mCounters.push_back(std::move(added));
    return PDH_CSTATUS_VALID_DATA;
}

// Success means only that a collection took place; each counter carries its own status. Nothing
// here locks the query, so callers must not collect, add or format on it at the same time from
// several threads.
PDH_STATUS PdhCollectQueryData(PDH_HQUERY query) {
    if (query == nullptr) {
        return PDH_INVALID_HANDLE;
    }
    if (query->mCounters.empty()) {
        return PDH_NO_DATA;
    }
    // One time serves all counters, so their rates cover the same interval.
    const UINT64 now = GetSystemTimeAsUInt64();
    // The cache lives for one call only, so figures are fresh at each collection.
    std::map<DWORD, ProcessSample> processes;
    for (const std::unique_ptr<PdhCounter>& counter : query->mCounters) {
        // A failed sample moves along too, so after a failure two good collections in a row are
        // needed before a rate or percentage is available again.
        counter->mPrevious = counter->mCurrent;
        // Machine counters also have pid 0 and so get this process's cache entry, but ReadSample
        // does not touch it for them.
        counter->mCurrent = ReadSample(*counter, now, &processes[counter->mPid]);
    }
    return PDH_CSTATUS_VALID_DATA;
}

// The format only decides whether percentages are capped; the double, large and long members are
// all written whatever it asks for.
PDH_STATUS PdhGetFormattedCounterValue(PDH_HCOUNTER counter, DWORD format, DWORD* type, PDH_FMT_COUNTERVALUE* value) {
    if (counter == nullptr) {
        return PDH_INVALID_HANDLE;
    }
    if (value == nullptr) {
        return PDH_INVALID_ARGUMENT;
    }
    *value = PDH_FMT_COUNTERVALUE{};
    if (type != nullptr) {
        *type = counter->mDefinition->mType;
    }
    const Sample& now = counter->mCurrent;
    const Sample& before = counter->mPrevious;
    double result = 0;
    PDH_STATUS status = now.mStatus;
    if (status == PDH_CSTATUS_VALID_DATA) {
        switch (counter->mDefinition->mShape) {
        case eShape_Count:
            result = static_cast<double>(now.mFirst);
            break;
        case eShape_Rate:
            // Fails after the first collection, and when the clock stood still or was set back:
            // the unsigned difference would otherwise be zero or wrap to a huge number.
            if (before.mStatus != PDH_CSTATUS_VALID_DATA || now.mTime <= before.mTime) {
                status = PDH_CSTATUS_INVALID_DATA;
            } else {
                // Times are in 100 ns units, 1e7 to the second: 500 more faults over 20000000
                // units, two seconds, give 250 per second.
                result = static_cast<double>(now.mFirst - before.mFirst) * 1e7 /
                         static_cast<double>(now.mTime - before.mTime);
            }
            break;
        case eShape_Percent:
            if (before.mStatus != PDH_CSTATUS_VALID_DATA || now.mSecond <= before.mSecond) {
                status = PDH_CSTATUS_INVALID_DATA;
            } else {
                result = static_cast<double>(now.mFirst - before.mFirst) * 100.0 /
                         static_cast<double>(now.mSecond - before.mSecond);
                // A process busy on several processors can pass 100: 15000000 units of work in
                // 10000000 of time is 150, reported as 100 unless the caller asks for no cap.
                if ((format & PDH_FMT_NOCAP100) == 0 && result > 100.0) {
                    result = 100.0;
                }
            }
            break;
        }
    }
    // The exact reason goes into CStatus, while the return value is the general PDH_INVALID_DATA.
    value->CStatus = static_cast<DWORD>(status);
    if (status != PDH_CSTATUS_VALID_DATA) {
        return PDH_INVALID_DATA;
    }
    // A total that fell between the two samples gives a negative difference, which is reported as
    // 0.
    if (result < 0) {
        result = 0;
    }
    value->doubleValue = result;
    value->largeValue = static_cast<INT64>(result);
    // The limit comes before the cast because converting a double that is out of range is
    // undefined. A working set of 3000000000 bytes gives 2147483647 here and its full value in
    // largeValue.
    value->longValue = result > 2147483647.0 ? 2147483647 : static_cast<LONG>(result);
    return PDH_CSTATUS_VALID_DATA;
}

// Unlike the formatted call, this succeeds even when the sample is bad or was never taken, so
// callers must look at CStatus before using the figures.
PDH_STATUS PdhGetRawCounterValue(PDH_HCOUNTER counter, DWORD* type, PDH_RAW_COUNTER* value) {
    if (counter == nullptr) {
        return PDH_INVALID_HANDLE;
    }
    if (value == nullptr) {
        return PDH_INVALID_ARGUMENT;
    }
    if (type != nullptr) {
        *type = counter->mDefinition->mType;
    }
    const Sample& now = counter->mCurrent;
    value->CStatus = static_cast<DWORD>(now.mStatus);
    value->TimeStamp = UInt64ToFileTime(now.mTime);
    value->FirstValue = now.mFirst;
    value->SecondValue = now.mSecond;
    value->MultiCount = 1;
    return PDH_CSTATUS_VALID_DATA;
}

PDH_STATUS PdhCloseQuery(PDH_HQUERY query) {
    if (query == nullptr) {
        return PDH_INVALID_HANDLE;
    }
    // This frees the counters as well, so every counter handle from this query is dead afterwards.
    delete query;
    return PDH_CSTATUS_VALID_DATA;
}

// The name is looked at only while a counter is added, so it must be set before PdhAddCounterA;
// existing counters do not change. An empty name leaves just the kernel's name to match.
void PdhSetSelfInstanceName(const std::string& name) {
    std::lock_guard<std::mutex> lock(SelfNameMutex());
    SelfName() = name;
}
