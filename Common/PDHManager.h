// The performance data helper binding and the per-process counter line of
// the debug log's status block.
//
// `PDHManager` binds the helper's calls once per process; when a call is
// missing or the helper is older than version 0x503 it reports
// `LibraryLoaded` false and the counter line is simply not written. The
// helper of this system reads /proc (platform/perf_data.h).
//
// The counters are a list of (display name, counter path) pairs; every
// "<SERVICE_NAME>" in a path stands for this process's instance name, the
// service name. The log builds the query when it starts (StartProcessCounters,
// first call only, and only while ServerLogsPerformanceStats is on) and
// writes one line per time stamp:
//     "\t\t\t[ QVN CPU Usage: 3, Handles: 41, Threads: 12, ]\n"
// A counter whose value cannot be read shows "ERROR <status>". Everything
// here runs under the log lock; failures are assertion lines in the log and
// never stop it.
#pragma once

#include "platform/perf_data.h"
#include "platform/seam.h"

#include <string>
#include <utility>
#include <vector>

// The helper's calls as one table, so that a test can stand in for a
// helper that lacks calls or is too old.
struct PdhFunctionTable {
    PDH_STATUS (*mGetDllVersion)(DWORD* version) = nullptr;
    PDH_STATUS (*mAddCounter)(PDH_HQUERY, const char*, std::uintptr_t, PDH_HCOUNTER*) = nullptr;
    PDH_STATUS (*mGetFormattedCounterValue)(PDH_HCOUNTER, DWORD, DWORD*, PDH_FMT_COUNTERVALUE*) = nullptr;
    PDH_STATUS (*mCollectQueryData)(PDH_HQUERY) = nullptr;
    PDH_STATUS (*mOpenQuery)(const char*, std::uintptr_t, PDH_HQUERY*) = nullptr;
    PDH_STATUS (*mCloseQuery)(PDH_HQUERY) = nullptr;
    PDH_STATUS (*mGetRawCounterValue)(PDH_HCOUNTER, DWORD*, PDH_RAW_COUNTER*) = nullptr;
};

// The system's helper.
PdhFunctionTable GetSystemPdhFunctionTable();

class PDHManager {
public:
    explicit PDHManager(const PdhFunctionTable& library);
    PDHManager(const PDHManager&) = delete;
    PDHManager& operator=(const PDHManager&) = delete;

    // Every call is bound and the helper is recent enough.
    bool LibraryLoaded() const { return mLibraryLoaded; }

    // Each calls the bound function and returns its status; an unbound one
    // logs an assertion line and returns 0 without calling anything.
    PDH_STATUS DoPdhAddCounter(PDH_HQUERY query, const char* path, std::uintptr_t userData, PDH_HCOUNTER* counter);
    PDH_STATUS DoPdhGetFormattedCounterValue(PDH_HCOUNTER counter, DWORD format, DWORD* type,
                                             PDH_FMT_COUNTERVALUE* value);
    PDH_STATUS DoPdhCollectQueryData(PDH_HQUERY query);
    PDH_STATUS DoPdhOpenQuery(const char* dataSource, std::uintptr_t userData, PDH_HQUERY* query);
    PDH_STATUS DoPdhCloseQuery(PDH_HQUERY query);

private:
    PdhFunctionTable mLibrary;
    bool mLibraryLoaded = true;
};

// The process's manager, bound on first use.
PDHManager& GetPDHManager();

// ---- the counter line ----

using ProcessCounterList = std::vector<std::pair<std::string, std::string>>;

// ("QVN CPU Usage", "\Process(<SERVICE_NAME>)\% Processor Time"),
// ("Handles", "\Process(<SERVICE_NAME>)\Handle Count"),
// ("Threads", "\Process(<SERVICE_NAME>)\Thread Count").
ProcessCounterList GetDefaultProcessCounterList();

// The setting ServerLogsPerformanceStats (default on), kept by the server
// settings reader. Off: no query is built and no line is written.
void SetServerLogsPerformanceStats(bool on);
bool GetServerLogsPerformanceStats();

// The configured pairs (the settings' PerformanceCounters list; the
// default list until one is given). The list is taken when the query is
// built, so a change takes effect at the next start of the log.
void SetProcessCounterList(const ProcessCounterList& list);
// Where the list comes from at that moment: the service's wiring installs
// the settings reader's (Installed<ProcessCounterListProvider>,
// platform/seam.h); the default gives the list set above.
class ProcessCounterListProvider {
public:
    virtual ~ProcessCounterListProvider() = default;
    virtual ProcessCounterList GetProcessCounterList();
    static ProcessCounterListProvider& Default();
};

// Called by the DebugLog constructor and before every counter line.
void StartProcessCounters();
// Writes the counter line straight to the log stream (log lock held).
void WriteProcessCounters();
// Called by the DebugLog destructor: drops the counters, closes the query.
void StopProcessCounters();

// Forgets the query, the settings and the bound helper; `library` (null:
// the system's) is bound at the next use. For tests.
void ResetProcessCountersForTesting(const PdhFunctionTable* library = nullptr);
