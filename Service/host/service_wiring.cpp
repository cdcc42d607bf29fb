// Connecting the lower modules' seams to the service executable's objects.
#include "Service/host/service_wiring.h"

#include "Common/InterfaceFilters.h"
#include "Common/PDHManager.h"
#include "Common/ServiceQVNService.h"
#include "Common/TimingWheel.h"
#include "Service/afp/DSIRequest.h"
#include "Service/afp/afp_host.h"
#include "Service/afp/afp_server_services.h"
#include "Service/host/Performance/PerformanceManager.h"
#include "Service/host/base/server_settings.h"
#include "Service/host/host_os.h"
#include "Service/host/service_entry.h"
#include "Service/host/services/neighbour_services.h"
#include "Service/host/server_settings_reader.h"
#include "Service/runtime/BlockPool.h"
#include "Service/runtime/ThreadPool.h"
#include "Service/runtime/runtime_settings.h"
#include "platform/service_manager.h"

#include <cstring>
#include <mutex>

namespace {

// The objects the status sources read. Sources run under the log lock and
// take this lock; the server body takes it (without logging) to change a
// pointer before it deletes the object.
std::mutex sObjectsMutex;
CThreadPool* sFilePool = nullptr;                                 // guarded by sObjectsMutex
CThreadPool* sPrintPool = nullptr;                                // guarded by sObjectsMutex
CTimingWheel* sWheel = nullptr;                                   // guarded by sObjectsMutex
const BlockPool* sBlockPools[eStatusBlockPool_Count] = {};        // guarded by sObjectsMutex

class ServiceHooks : public ServerSettingsHooks {
public:
    void LogWindowsVersionString() override { ::LogWindowsVersionString(); }
    void LoadPrintServerSettings(bool updateNonRefreshableSettings) override {
        Installed<PrintServices>::Get().LoadPrintServerSettings(updateNonRefreshableSettings);
    }
    void LoadPrintLogFormat() override { Installed<PrintServices>::Get().LoadPrintLogFormat(); }
    void UpdateAppleTalkServerName() override { Installed<AFPServerServices>::Get().UpdateAppleTalkServerName(); }
    void BonjourRegister(DWORD updateState) override { Installed<DiscoveryServices>::Get().BonjourRegister(updateState); }
};

// What the AFP file server asks of the service around it.
class AFPHostFactsOfService : public AFPHostFacts {
public:
    DWORD GetServerQuantum() override { return gServerQuantum.load(); }
    std::string GetServerTypeString() override { return ::GetServerTypeString(); }
    void GetServerSignature(BYTE signature[16]) override { ::GetServerSignature(signature); }
    bool IsServiceStopping() override { return ::IsServiceStopping(); }
    void ReportStopPending(DWORD waitHintMs) override { ReportServiceStatus(SERVICE_STOP_PENDING, 0, waitHintMs); }
};

bool PoolStatistics(CThreadPool* pool, StatusThreadPoolStatistics* out) {
    if (pool == nullptr) {
        return false;
    }
    pool->GetThreadStatistics(&out->mTotal, &out->mWorking, &out->mQuiet, &out->mStalled, &out->mTotalTasks);
    return true;
}

bool FilePoolSource(StatusThreadPoolStatistics* out) {
    std::lock_guard<std::mutex> lock(sObjectsMutex);
    return PoolStatistics(sFilePool, out);
}

bool PrintPoolSource(StatusThreadPoolStatistics* out) {
    std::lock_guard<std::mutex> lock(sObjectsMutex);
    return PoolStatistics(sPrintPool, out);
}

bool WheelSource(StatusTimingWheelStatistics* out) {
    std::lock_guard<std::mutex> lock(sObjectsMutex);
    if (sWheel == nullptr) {
        return false;
    }
    sWheel->GetStatistics(&out->mPrimed, &out->mUnprimed, &out->mProcessed);
    return true;
}

template <StatusBlockPool kWhich>
bool BlockPoolSource(StatusBlockPoolStatistics* out) {
    std::lock_guard<std::mutex> lock(sObjectsMutex);
    const BlockPool* pool = sBlockPools[kWhich];
    if (pool == nullptr) {
        return false;
    }
    LONG created = 0;
    LONG outstanding = 0;
    pool->GetBlockPoolStats(&out->mIn, &out->mNotIn, &created, &outstanding);
    out->mMisSizedCreated = static_cast<DWORD>(created);
    out->mMisSizedOutstanding = static_cast<DWORD>(outstanding);
    return true;
}

StatusBlockPoolSource BlockPoolSourceFor(StatusBlockPool which) {
    switch (which) {
    case eStatusBlockPool_DSIRequest: return &BlockPoolSource<eStatusBlockPool_DSIRequest>;
    case eStatusBlockPool_IOBuffer: return &BlockPoolSource<eStatusBlockPool_IOBuffer>;
    case eStatusBlockPool_RecorderAsyncBuffer: return &BlockPoolSource<eStatusBlockPool_RecorderAsyncBuffer>;
    case eStatusBlockPool_RecorderAFPCommand: return &BlockPoolSource<eStatusBlockPool_RecorderAFPCommand>;
    case eStatusBlockPool_RecorderLoginExt: return &BlockPoolSource<eStatusBlockPool_RecorderLoginExt>;
    case eStatusBlockPool_RecorderOpenFork: return &BlockPoolSource<eStatusBlockPool_RecorderOpenFork>;
    case eStatusBlockPool_RecorderReadWriteExt: return &BlockPoolSource<eStatusBlockPool_RecorderReadWriteExt>;
    default: return nullptr;
    }
}

void PublishFilePoolCounters(DWORD total, DWORD working, DWORD quiet, DWORD stalled) {
    SetGlobalPerformanceCounter32(ePerfCounter_ThreadPoolSize, total);
    SetGlobalPerformanceCounter32(ePerfCounter_ThreadPoolWorking, working);
    SetGlobalPerformanceCounter32(ePerfCounter_ThreadPoolQuiet, quiet);
    SetGlobalPerformanceCounter32(ePerfCounter_ThreadPoolStalled, stalled);
    SetGlobalPerformanceCounter32(ePerfCounter_MaxThreadPoolSize, total);
    SetGlobalPerformanceCounter32(ePerfCounter_MaxThreadPoolWorking, working);
}

void ProgramFileVersion(char* buffer, std::size_t size) {
    if (size == 0) {
        return;
    }
    const std::string version = GetProgramFileVersion();
    const std::size_t length = version.size() < size - 1 ? version.size() : size - 1;
    std::memcpy(buffer, version.data(), length);
    buffer[length] = '\0';
}

// A pool worker that ends with operations still pending warns only while
// no session sleeps (a sleeping session may hold them for long).
DWORD SleepingUsers() { return GetGlobalPerformanceCounter32(ePerfCounter_UsersSleeping); }

void AddBytesPrinted(UINT64 bytes) {
    IncrementPrintPerformanceCounter32(ePerfCounter_BytesPrintedPerSec, static_cast<DWORD>(bytes));
}

bool ReceiveToFileMappingSize(DWORD* value) {
    return gServiceQVNService != nullptr &&
           GetPrintNonRefreshableRegistryREG_DWORD(gServiceQVNService->GetServiceName(), "ReceiveToFileMappingSize",
                                                   value);
}

bool IPv6Enabled() { return GetIPv6Enabled(); }

ProcessCounterList ConfiguredProcessCounters() {
    const PerformanceCounterList& list = GetPerformanceCounters();
    return ProcessCounterList(list.begin(), list.end());
}

}  // namespace

void InstallServiceWiring() {
    static ServiceHooks* sHooks = new ServiceHooks();
    SetServiceObjectHooks(sHooks);
    SetServiceStateQuery(&QueryServiceStateFromBackend);
    SetIPv6EnabledQuery(&IPv6Enabled);
    SetProcessCounterListProvider(&ConfiguredProcessCounters);
    gRuntimeHooks.mPublishFileThreadPoolStatistics = &PublishFilePoolCounters;
    gRuntimeHooks.mGetSleepingUsers = &SleepingUsers;
    gRuntimeHooks.mAddBytesPrinted = &AddBytesPrinted;
    gRuntimeHooks.mGetProgramFileVersion = &ProgramFileVersion;
    gRuntimeHooks.mReadReceiveToFileMappingSize = &ReceiveToFileMappingSize;
    // The AFP file server, for the whole run.
    static auto* sAFPHostFacts = new AFPHostFactsOfService();
    static auto* sAFPHostFactsInstalled = new StInstalled<AFPHostFacts>(*sAFPHostFacts);
    static auto* sAFPServer = new AFPServer();
    static auto* sAFPServerInstalled = new StInstalled<AFPServerServices>(*sAFPServer);
    (void)sAFPHostFactsInstalled;
    (void)sAFPServerInstalled;
    PublishBlockPool(eStatusBlockPool_DSIRequest, &GetDSIRequestPool());
    PublishBlockPool(eStatusBlockPool_IOBuffer, &GetDSIIOBufferPool());
    SetStatusTimingWheelSource(&WheelSource);
    SetStatusThreadPoolSource(eStatusThreadPool_File, &FilePoolSource);
    SetStatusThreadPoolSource(eStatusThreadPool_Print, &PrintPoolSource);
    for (int which = 0; which < eStatusBlockPool_Count; ++which) {
        SetStatusBlockPoolSource(static_cast<StatusBlockPool>(which),
                                 BlockPoolSourceFor(static_cast<StatusBlockPool>(which)));
    }
}

void PublishFileThreadPool(CThreadPool* pool) {
    std::lock_guard<std::mutex> lock(sObjectsMutex);
    sFilePool = pool;
}

void PublishPrintThreadPool(CThreadPool* pool) {
    std::lock_guard<std::mutex> lock(sObjectsMutex);
    sPrintPool = pool;
}

void PublishTimingWheel(CTimingWheel* wheel) {
    std::lock_guard<std::mutex> lock(sObjectsMutex);
    sWheel = wheel;
}

void PublishBlockPool(StatusBlockPool which, const BlockPool* pool) {
    if (which < 0 || which >= eStatusBlockPool_Count) {
        return;
    }
    std::lock_guard<std::mutex> lock(sObjectsMutex);
    sBlockPools[which] = pool;
}
