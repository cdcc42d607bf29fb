// The performance data helper binding and the counter line of the status
// block. The query and its counter records are used only under the log
// lock; the two settings may be changed from any thread.
#include "Common/PDHManager.h"

#include "Common/StImpersonator.h"
#include "Common/debug_log_state.h"
#include "platform/thread.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>

namespace {

// Builds one performance line for the debug log from a set of counters on this process.
// StartProcessCounters opens a query and turns the configured pairs into records,
// WriteProcessCounters collects and formats their values, and StopProcessCounters closes the query
// and resets the state so that the next start builds anew. The query functions reach the helper
// through one PDHManager, created on first use from either the system's table or a substituted
// one. Query state has no mutex of its own, while the list setting and the manager holder each
// carry one.
constexpr DWORD kMinimumPdhVersion = 0x503;

// One counter of the query. A null mCounter goes with a non-zero mAddStatus, which lets the writer
// show the error without asking the helper.
struct ProcessCounterRecord {
    PDH_HCOUNTER mCounter = nullptr;
    PDH_STATUS mAddStatus = 0;  // why the counter has no handle
    std::string mPath;
    std::string mDisplayName;
};

struct ProcessCounterState {
    // Set by the first start even if no query came of it; only a stop or a reset clears it.
    bool mStarted = false;
    PDH_HQUERY mQuery = nullptr;
    std::vector<ProcessCounterRecord> mRecords;
};

ProcessCounterState& Counters() {
    static ProcessCounterState sState;
    return sState;
}

std::atomic<bool> sServerLogsPerformanceStats{true};

struct ListSetting {
    std::mutex mMutex;
    // Tells a list that was set, even an empty one, from none set yet. An empty list therefore
    // means no counters, not the defaults.
    bool mHasList = false;
    ProcessCounterList mList;  // guarded by mMutex
};

ListSetting& ListSettings() {
    static ListSetting sSetting;
    return sSetting;
}

struct ManagerHolder {
    std::mutex mMutex;
    std::unique_ptr<PDHManager> mManager;  // guarded by mMutex
    // Chooses between mLibrary and the system's table when the manager is next created; it has no
    // effect on a manager that already exists.
    bool mHasLibrary = false;
    PdhFunctionTable mLibrary;
};

ManagerHolder& Holder() {
    static ManagerHolder sHolder;
    return sHolder;
}

ProcessCounterList ConfiguredList() { return Installed<ProcessCounterListProvider>::Get().GetProcessCounterList(); }

std::string ReplaceAll(std::string text, const std::string& what, const std::string& with) {
    // The search resumes behind the inserted text, so a replacement that itself contains `what` is
    // not expanded again. `what` must not be empty, since an empty string is found at every
    // position and the loop would not end.
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
        text.replace(at, what.size(), with);
    }
    return text;
}

bool IsProcessorTimeOfProcess(const std::string& path) {
    static const std::string kHead = "\\Process(";
    static const std::string kTail = ")\\% Processor Time";
    // The length test comes first because the subtraction below would wrap around for a path
    // shorter than the tail. It also keeps head and tail from overlapping. "\Process(Quorvant)\%
    // Processor Time" matches, "\Process(Quorvant)\Handle Count" does not; the comparison is
    // case-sensitive.
    return path.size() >= kHead.size() + kTail.size() && path.compare(0, kHead.size(), kHead) == 0 &&
           path.compare(path.size() - kTail.size(), kTail.size(), kTail) == 0;
}

void WriteText(const std::string& text) { WriteToDebugLogStream(text.c_str(), text.size()); }

}  // namespace

PdhFunctionTable GetSystemPdhFunctionTable() {
    PdhFunctionTable table;
    table.mGetDllVersion = &PdhGetDllVersion;
    table.mAddCounter = &PdhAddCounterA;
    table.mGetFormattedCounterValue = &PdhGetFormattedCounterValue;
    table.mCollectQueryData = &PdhCollectQueryData;
    table.mOpenQuery = &PdhOpenQueryA;
    table.mCloseQuery = &PdhCloseQuery;
    table.mGetRawCounterValue = &PdhGetRawCounterValue;
    return table;
}

PDHManager::PDHManager(const PdhFunctionTable& library) : mLibrary(library) {
    mLibraryLoaded = true;
    DWORD version = 0;
    // The order of the tests matters: the version call is made only if it is bound, and its result
    // is looked at only if the call returned 0. Version 0x503 itself passes, 0x502 does not.
    if (mLibrary.mGetDllVersion == nullptr || mLibrary.mGetDllVersion(&version) != 0 ||
        version < kMinimumPdhVersion) {
        mLibraryLoaded = false;
    }
    if (mLibrary.mAddCounter == nullptr || mLibrary.mGetFormattedCounterValue == nullptr ||
        mLibrary.mCollectQueryData == nullptr || mLibrary.mOpenQuery == nullptr || mLibrary.mCloseQuery == nullptr ||
        mLibrary.mGetRawCounterValue == nullptr) {
        mLibraryLoaded = false;
    }
}

PDH_STATUS PDHManager::DoPdhAddCounter(PDH_HQUERY query, const char* path, std::uintptr_t userData,
                                       PDH_HCOUNTER* counter) {
    // The local pointer hides the method of the same name, so the call below goes to the bound
    // function and does not recurse. The other wrappers are built the same way.
    const auto DoPdhAddCounter = mLibrary.mAddCounter;
    ASSERT_LOG(DoPdhAddCounter != 0);
    return DoPdhAddCounter != nullptr ? DoPdhAddCounter(query, path, userData, counter) : 0;
}

PDH_STATUS PDHManager::DoPdhGetFormattedCounterValue(PDH_HCOUNTER counter, DWORD format, DWORD* type,
                                                     PDH_FMT_COUNTERVALUE* value) {
    const auto DoPdhGetFormattedCounterValue = mLibrary.mGetFormattedCounterValue;
    ASSERT_LOG(DoPdhGetFormattedCounterValue != 0);
    return DoPdhGetFormattedCounterValue != nullptr ? DoPdhGetFormattedCounterValue(counter, format, type, value) : 0;
}

PDH_STATUS PDHManager::DoPdhCollectQueryData(PDH_HQUERY query) {
    const auto DoPdhCollectQueryData = mLibrary.mCollectQueryData;
    ASSERT_LOG(DoPdhCollectQueryData != 0);
    return DoPdhCollectQueryData != nullptr ? DoPdhCollectQueryData(query) : 0;
}

PDH_STATUS PDHManager::DoPdhOpenQuery(const char* dataSource, std::uintptr_t userData, PDH_HQUERY* query) {
    const auto DoPdhOpenQuery = mLibrary.mOpenQuery;
    ASSERT_LOG(DoPdhOpenQuery != 0);
    return DoPdhOpenQuery != nullptr ? DoPdhOpenQuery(dataSource, userData, query) : 0;
}

PDH_STATUS PDHManager::DoPdhCloseQuery(PDH_HQUERY query) {
    const auto DoPdhCloseQuery = mLibrary.mCloseQuery;
    ASSERT_LOG(DoPdhCloseQuery != 0);
    return DoPdhCloseQuery != nullptr ? DoPdhCloseQuery(query) : 0;
}

// The mutex covers creation, not the use of the returned reference. ResetProcessCountersForTesting
// destroys the manager, so a reference must not be kept across that call.
PDHManager& GetPDHManager() {
    ManagerHolder& holder = Holder();
    std::lock_guard<std::mutex> lock(holder.mMutex);
    if (!holder.mManager) {
        holder.mManager =
            std::make_unique<PDHManager>(holder.mHasLibrary ? holder.mLibrary : GetSystemPdhFunctionTable());
    }
    return *holder.mManager;
}

ProcessCounterList GetDefaultProcessCounterList() {
    return {
        {"QVN CPU Usage", "\\Process(<SERVICE_NAME>)\\% Processor Time"},
        {"Handles", "\\Process(<SERVICE_NAME>)\\Handle Count"},
        {"Threads", "\\Process(<SERVICE_NAME>)\\Thread Count"},
    };
}

void SetServerLogsPerformanceStats(bool on) { sServerLogsPerformanceStats.store(on); }

bool GetServerLogsPerformanceStats() { return sServerLogsPerformanceStats.load(); }

// Replaces the whole list under the mutex. A query already built keeps its records.
void SetProcessCounterList(const ProcessCounterList& list) {
    ListSetting& setting = ListSettings();
    std::lock_guard<std::mutex> lock(setting.mMutex);
    setting.mList = list;
    setting.mHasList = true;
}

ProcessCounterList ProcessCounterListProvider::GetProcessCounterList() {
    ListSetting& setting = ListSettings();
    std::lock_guard<std::mutex> lock(setting.mMutex);
    return setting.mHasList ? setting.mList : GetDefaultProcessCounterList();
}

ProcessCounterListProvider& ProcessCounterListProvider::Default() {
    static auto* sDefault = new ProcessCounterListProvider();  // lives until the process ends
    return *sDefault;
}

// The started flag is set before the checks, so a start that finds the setting off or the helper
// unusable is not repeated at each line. Switching the setting on later has no effect on the
// counters until StopProcessCounters has cleared the flag.
void StartProcessCounters() {
    ProcessCounterState& state = Counters();
    if (state.mStarted) {
        return;
    }
    state.mStarted = true;
    if (!GetServerLogsPerformanceStats()) {
        return;
    }
    PDHManager& pdhManager = GetPDHManager();
    if (!pdhManager.LibraryLoaded()) {
        ASSERT_LOG(pdhManager.LibraryLoaded());
        return;
    }
    // A failed open is logged and the steps go on. Counters that cannot be added then carry their
    // own status into the line.
    PDH_STATUS status = pdhManager.DoPdhOpenQuery(nullptr, 0, &state.mQuery);
    ASSERT_LOG(status == 0x00000000L);

    // This process answers to the service's name in counter paths.
    const std::string serviceName = NarrowServiceName();
    PdhSetSelfInstanceName(serviceName);
    for (const auto& [displayName, configuredPath] : ConfiguredList()) {
        ProcessCounterRecord record;
        record.mDisplayName = displayName;
        record.mPath = ReplaceAll(configuredPath, "<SERVICE_NAME>", serviceName);
        status = pdhManager.DoPdhAddCounter(state.mQuery, record.mPath.c_str(), 0, &record.mCounter);
        ASSERT_LOG(status == 0x00000000L);
        // The record is kept despite the failure, so the counter still appears in the line under
        // its display name, with the error.
        if (status != 0) {
            record.mCounter = nullptr;
            record.mAddStatus = status;
        }
        state.mRecords.push_back(record);
    }
    // In PDH a rate such as % Processor Time is computed from two samples. This collection
    // supplies the earlier one for the first line.
    status = pdhManager.DoPdhCollectQueryData(state.mQuery);
    ASSERT_LOG(status == 0x00000000L);
}

void WriteProcessCounters() {
    StartProcessCounters();
    if (!GetServerLogsPerformanceStats()) {
        return;
    }
    DebugLog::DebugOutFromWithinDebugOutLogger logger;
    StImpersonator asService(logger, __FILE__, __LINE__);

    ProcessCounterState& state = Counters();
    PDHManager& pdhManager = GetPDHManager();
    if (pdhManager.LibraryLoaded() && state.mQuery != nullptr) {
        const PDH_STATUS status = pdhManager.DoPdhCollectQueryData(state.mQuery);
        // Having no data is not treated as a failure: neither an assertion line nor a counter line
        // is written. After another error the values are still read, and each counter reports its
        // own status.
        if (status == PDH_NO_DATA) {
            return;
        }
        ASSERT_LOG(status == 0x00000000L);
    }
    if (state.mRecords.empty()) {
        return;
    }
    const DWORD processors = GetProcessorCount();
    std::string line = "\t\t\t[ ";
    for (const ProcessCounterRecord& record : state.mRecords) {
        // Left unset here and read only when status is 0, which requires a successful read: a
        // record without a handle brings its non-zero mAddStatus.
        PDH_FMT_COUNTERVALUE value;
        PDH_STATUS status = record.mAddStatus;
        if (record.mCounter != nullptr) {
            // PDH_FMT_NOCAP100 keeps processor time above 100, as a process busy on several
            // processors reaches it. Capped, the division below would start from 100 at most and
            // show too little.
            status = pdhManager.DoPdhGetFormattedCounterValue(record.mCounter, PDH_FMT_LONG | PDH_FMT_NOCAP100,
                                                              nullptr, &value);
        }
        char piece[512];
        if (status == 0) {
            LONG shown = value.longValue;
            if (IsProcessorTimeOfProcess(record.mPath) && processors > 0) {
                // Turns the sum over the processors into a share of the whole machine, truncated:
                // 250 on 8 processors shows 31, and 7 shows 0.
                shown /= static_cast<LONG>(processors);
            }
            std::snprintf(piece, sizeof piece, "%s: %d, ", record.mDisplayName.c_str(), shown);
        } else {
            std::snprintf(piece, sizeof piece, "%s: ERROR %d, ", record.mDisplayName.c_str(), status);
        }
        line += piece;
    }
    line += "]\n";
    WriteText(line);
}

void StopProcessCounters() {
    ProcessCounterState& state = Counters();
    if (state.mStarted && state.mQuery != nullptr && GetPDHManager().LibraryLoaded()) {
        // The counter handles belong to the query and end with it, so the records go first.
        state.mRecords.clear();
        const PDH_STATUS status = GetPDHManager().DoPdhCloseQuery(state.mQuery);
        ASSERT_LOG(status == 0x00000000L);
    }
    // A log opened again later builds its query afresh.
    state = ProcessCounterState{};
}

// The query is closed through the manager that opened it, before that manager is destroyed. The
// holder's mutex is taken only afterwards, because GetPDHManager locks it too and a std::mutex
// cannot be locked twice by one thread.
void ResetProcessCountersForTesting(const PdhFunctionTable* library) {
    ProcessCounterState& state = Counters();
    if (state.mQuery != nullptr) {
        GetPDHManager().DoPdhCloseQuery(state.mQuery);
    }
    state = ProcessCounterState{};
    {
        ManagerHolder& holder = Holder();
        std::lock_guard<std::mutex> lock(holder.mMutex);
        holder.mManager.reset();
        holder.mHasLibrary = library != nullptr;
        holder.mLibrary = library != nullptr ? *library : PdhFunctionTable{};
    }
    sServerLogsPerformanceStats.store(true);
    ListSetting& setting = ListSettings();
    std::lock_guard<std::mutex> lock(setting.mMutex);
    setting.mHasList = false;
    setting.mList.clear();
}
