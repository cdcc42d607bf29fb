// Connecting the lower modules' seams to the service executable's objects.
#include "Service/host/service_wiring.h"

#include "Common/interface_filters.h"
#include "Common/PDHManager.h"
#include "Common/ServiceQVNService.h"
#include "Common/TimingWheel.h"
#include "Service/afp/dsi_request.h"
#include "Service/afp/afp_host.h"
#include "Service/afp/afp_server_services.h"
#include "Service/afp/afp_volume_sessions.h"
#include "Service/afp/recorder/afp_command_record.h"
#include "Service/afp/recorder/nps_async_file.h"
#include "Service/catalog/afp_fork.h"
#include "Service/discovery/EmbeddedHTTPServer/CEmbeddedHTTPServer.h"
#include "Service/discovery/bonjour/bonjour_services.h"
#include "Service/foundation/services/bonjour_tm_services.h"
#include "Service/discovery/slp_responder.h"
#include "Service/foundation/Performance/PerformanceManager.h"
#include "Service/foundation/base/server_settings.h"
#include "Service/host/host_os.h"
#include "Service/host/service_entry.h"
#include "Service/foundation/services/neighbour_services.h"
#include "Service/host/server_settings_reader.h"
#include "Service/discovery/EmbeddedHTTPServer/http_print_queues.h"
#include "Service/print/print_queue_list.h"
#include "Service/print/print_services.h"
#include "Service/print/vessik_session.h"
#include "Service/runtime/BlockPool.h"
#include "Service/runtime/ThreadPool.h"
#include "Service/runtime/runtime_settings.h"
#include "Service/security/catalog_acl_services.h"
#include "Service/security/security_services.h"
#include "Service/volumes/volume_services.h"
#include "platform/service_manager.h"

#include <cstring>
#include <mutex>

namespace {

// The objects the status sources read. Sources run under the log lock and
// take this lock; the server body takes it (without logging) to change a
// pointer before it deletes the object.
std::mutex sObjectsMutex;
// Null until PublishFileThreadPool hands over a pool, and null again once the server body
// withdraws it. Nothing here owns or deletes the pool; ThreadPool() below borrows it for the
// length of one status report.
CThreadPool* sFilePool = nullptr;                                 // guarded by sObjectsMutex
CThreadPool* sPrintPool = nullptr;                                // guarded by sObjectsMutex
CTimingWheel* sWheel = nullptr;                                   // guarded by sObjectsMutex
// Indexed by the StatusBlockPool value, one slot per kind, each null until PublishBlockPool fills
// it. The pools are held as const because the reports only read their counts.
const BlockPool* sBlockPools[eStatusBlockPool_Count] = {};        // guarded by sObjectsMutex

// Installed as ServiceObjectHooks. The print, AFP and discovery calls look up their implementation
// through Installed<> at the moment of the call, so this object can be built before those services
// are; they have to be installed by the time such a hook fires.
class ServiceHooks : public ServerSettingsHooks {
public:
    // The leading :: picks the free function. Without it the name would find this method first and
    // call itself without end. The same care is needed in the forwarders below that share a name
    // with their target; where the arguments differ, leaving it out would not compile.
    void LogWindowsVersionString() override { ::LogWindowsVersionString(); }
    void LoadPrintServerSettings(bool updateNonRefreshableSettings) override {
        Installed<PrintServices>::Get().LoadPrintServerSettings(updateNonRefreshableSettings);
    }
    void LoadPrintLogFormat() override { Installed<PrintServices>::Get().LoadPrintLogFormat(); }
    void UpdateAppleTalkServerName() override { Installed<AFPServerServices>::Get().UpdateAppleTalkServerName(); }
    void BonjourRegister(DWORD updateState) override { Installed<DiscoveryServices>::Get().BonjourRegister(updateState); }
};

// What the AFP file server asks of the service around it.
class AFPHostFactsOfService final : public AFPHostFacts {
public:
    // The quantum is loaded afresh at each call rather than kept in this object, so a later change
    // to gServerQuantum reaches the next caller.
    DWORD GetServerQuantum() override { return gServerQuantum.load(); }
    std::string GetServerTypeString() override { return ::GetServerTypeString(); }
    void GetServerSignature(BYTE signature[16]) override { ::GetServerSignature(signature); }
    bool IsServiceStopping() override { return ::IsServiceStopping(); }
    // The caller chooses only the wait hint. The state is fixed to SERVICE_STOP_PENDING, so the
    // AFP server can ask for more time while stopping but cannot report another state through this
    // seam.
    void ReportStopPending(DWORD waitHintMs) override { ReportServiceStatus(SERVICE_STOP_PENDING, 0, waitHintMs); }
};

// What the catalog asks of the service around it.
class CatalogServiceStateOfService final : public CatalogServiceState {
public:
    bool IsServiceStopping() override { return ::IsServiceStopping(); }
};

// Call with sObjectsMutex held: the pointer is used after the null test, and the lock is what
// keeps the server body from withdrawing and deleting the pool in between. On false the output is
// left untouched.
bool PoolStatistics(CThreadPool* pool, StatusThreadPoolStatistics* out) {
    if (pool == nullptr) {
        return false;
    }
    pool->GetThreadStatistics(&out->mTotal, &out->mWorking, &out->mQuiet, &out->mStalled, &out->mTotalTasks);
    return true;
}

// The debug log's status reports read the objects the server body
// publishes below.
class PublishedFigures final : public StatusRuntimeFigures {
public:
    bool TimingWheel(StatusTimingWheelStatistics* out) override {
        // The mutex is held across the GetStatistics call, not just while the pointer is read.
        // Copying the pointer and unlocking first would let the server body clear sWheel and
        // delete the wheel while its figures are still being taken.
        std::lock_guard<std::mutex> lock(sObjectsMutex);
        if (sWheel == nullptr) {
            return false;
        }
        sWheel->GetStatistics(&out->mPrimed, &out->mUnprimed, &out->mProcessed);
        return true;
    }
    bool ThreadPool(StatusThreadPool which, StatusThreadPoolStatistics* out) override {
        std::lock_guard<std::mutex> lock(sObjectsMutex);
        // A value other than eStatusThreadPool_File reads the print pool.
        return PoolStatistics(which == eStatusThreadPool_File ? sFilePool : sPrintPool, out);
    }
    bool BlockPool(StatusBlockPool which, StatusBlockPoolStatistics* out) override {
        std::lock_guard<std::mutex> lock(sObjectsMutex);
        // The index is checked before the array is read, so an out-of-range kind is answered like
        // an unpublished pool. The :: is needed because inside this class BlockPool names the
        // method, not the type.
        const ::BlockPool* pool = which >= 0 && which < eStatusBlockPool_Count ? sBlockPools[which] : nullptr;
        if (pool == nullptr) {
            return false;
        }
        // The pool hands these two out as LONG while the report structure holds DWORD, so they
        // pass through locals; the other two counts are written straight into the output.
        LONG created = 0;
        LONG outstanding = 0;
        pool->GetBlockPoolStats(&out->mIn, &out->mNotIn, &created, &outstanding);
        out->mMisSizedCreated = static_cast<DWORD>(created);
        out->mMisSizedOutstanding = static_cast<DWORD>(outstanding);
        return true;
    }
    bool CommandRecorderOn() override { return GetNPSEnabled(); }
};

// The runtime's questions, answered from the counters and the settings.
class ServiceRuntimeHooks final : public RuntimeHooks {
public:
    void PublishFileThreadPoolStatistics(DWORD total, DWORD working, DWORD quiet, DWORD stalled) override;
    DWORD GetSleepingUsers() override;
    void AddBytesPrinted(UINT64 bytes) override;
    void ClearAfpSessionForThread(const char* file, LONG line) override { ClearAFPSessionForThread(file, line); }
    void GetProgramFileVersion(char* buffer, std::size_t size) override;
    bool ReadReceiveToFileMappingSize(DWORD* value) override;
};

void ServiceRuntimeHooks::PublishFileThreadPoolStatistics(DWORD total, DWORD working, DWORD quiet, DWORD stalled) {
    SetGlobalPerformanceCounter32(ePerfCounter_ThreadPoolSize, total);
    SetGlobalPerformanceCounter32(ePerfCounter_ThreadPoolWorking, working);
    SetGlobalPerformanceCounter32(ePerfCounter_ThreadPoolQuiet, quiet);
    SetGlobalPerformanceCounter32(ePerfCounter_ThreadPoolStalled, stalled);
    SetGlobalPerformanceCounter32(ePerfCounter_MaxThreadPoolSize, total);
    SetGlobalPerformanceCounter32(ePerfCounter_MaxThreadPoolWorking, working);
}

void ServiceRuntimeHooks::GetProgramFileVersion(char* buffer, std::size_t size) {
    // A zero size has to leave before the subtraction below: size is unsigned, so size - 1 would
    // wrap to the largest value and the copy would run past the buffer.
    if (size == 0) {
        return;
    }
    const std::string version = ::GetProgramFileVersion();
    const std::size_t length = version.size() < size - 1 ? version.size() : size - 1;
    std::memcpy(buffer, version.data(), length);
    buffer[length] = '\0';
}

// A pool worker that ends with operations still pending warns only while
// no session sleeps (a sleeping session may hold them for long).
DWORD ServiceRuntimeHooks::GetSleepingUsers() { return GetGlobalPerformanceCounter32(ePerfCounter_UsersSleeping); }

void ServiceRuntimeHooks::AddBytesPrinted(UINT64 bytes) {
    IncrementPrintPerformanceCounter32(ePerfCounter_BytesPrintedPerSec, static_cast<DWORD>(bytes));
}

bool ServiceRuntimeHooks::ReadReceiveToFileMappingSize(DWORD* value) {
    // The null test cuts the rest short: without a service object there is no name to look the
    // setting up under, and the answer is false with the output untouched.
    return gServiceQVNService != nullptr &&
           GetPrintNonRefreshableRegistryREG_DWORD(gServiceQVNService->GetServiceName(), "ReceiveToFileMappingSize",
                                                   value);
}

// The settings reader's view of the IPv6 flag and the process counters.
class SettingsIPv6 final : public IPv6EnabledQuery {
public:
    bool IsIPv6Enabled() override { return GetIPv6Enabled(); }
};

class SettingsProcessCounters final : public ProcessCounterListProvider {
public:
    ProcessCounterList GetProcessCounterList() override {
        const PerformanceCounterList& list = GetPerformanceCounters();
        // The two list types differ, so the entries are copied over by range. The caller gets a
        // list of its own and can reorder or shorten it without touching the shared one.
        return ProcessCounterList(list.begin(), list.end());
    }
};

class BackendStateQuery final : public ServiceStateQuery {
public:
    DWORD QueryState(const std::string& serviceName) override { return QueryServiceStateFromBackend(serviceName); }
};

}  // namespace

namespace {

// The fork layer: its counters and quantum, the write throttle.
class CatalogForkServices final : public ForkServices {
public:
    // The quantum is read through the installed AFPHostFacts, so that seam must be in place before
    // the forks are initialised. InstallServiceWiring installs it after this object, which works
    // because nothing is looked up until this call.
    void InitializeForks() override { ::InitializeForks(Installed<AFPHostFacts>::Get().GetServerQuantum()); }
    void CleanupForks() override { ::CleanupForks(); }
    void ReloadWriteThrottleSettings() override { ::ReloadWriteThrottleSettings(); }
};

// Discovery: the SLP responder and the embedded HTTP server.
class ServiceDiscoveryServices final : public DiscoveryServices {
public:
    bool StartSLP() override { return slp_init(); }
    void StopSLP() override { slp_shutdown(); }
    bool StartHTTPServer() override {
        CEmbeddedHTTPServer* server = GetEmbeddedHTTPServer();
        // Having no server object counts as a failed start, whereas the stop and register calls
        // below count it as success: there is then nothing to stop and nobody to tell.
        return server != nullptr && server->Start();
    }
    bool StopHTTPServer() override {
        CEmbeddedHTTPServer* server = GetEmbeddedHTTPServer();
        return server == nullptr || server->Stop();
    }
    bool RegisterPrintConfigWebApp(bool registered) override {
        CEmbeddedHTTPServer* server = GetEmbeddedHTTPServer();
        // The flag selects what the server is handed: the address of mWebApp to register the
        // application, null to withdraw it. As a member, mWebApp keeps that address valid for as
        // long as the wiring lives.
        return server == nullptr || server->RegisterWebApp(registered ? &mWebApp : nullptr);
    }
    void RefreshHTTPSettingsAsync() override {
        // With no server there are no settings to refresh, and the request is dropped without a
        // message.
        if (CEmbeddedHTTPServer* server = GetEmbeddedHTTPServer()) {
            server->RefreshSettingsAsync();
        }
    }
    LONG InitializeBonjour() override { return InitializeBonjourResponder(); }
    void BonjourUpdate(DWORD updateState, vessik_queue* queue, const char* oldQueueName,
                       afp_volume* volume) override {
        BonjourServices::Bonjour_Update(updateState, queue, oldQueueName, volume);
    }

private:
    PrintConfigWebApp mWebApp;
};

// The Time Machine volumes' advertisements go to the Bonjour registrar.
class ServiceBonjourTMServices final : public BonjourTMServices {
public:
    void Bonjour_Register(DWORD updateState, const WString& volumeName) override {
        BonjourServices::Bonjour_UpdateVolume(updateState, volumeName);
    }
    void Bonjour_Deregister(DWORD updateState, const WString& volumeName) override {
        BonjourServices::Bonjour_UpdateVolume(updateState, volumeName);
    }
};

}  // namespace

// Builds the seam implementations in one heap object, registers each under its interface through
// StInstalled, then publishes the block pools. Other modules afterwards reach them through
// Installed<T>::Get(), so this has to run before the first such lookup. A second call would
// install nothing again, because the static is initialised once; it would only publish the same
// pools again.
void InstallServiceWiring() {
    // Everything here is installed for the rest of the run.
    struct Wiring {
        // Members are constructed in the order they are declared, so each implementation has to
        // stand above the StInstalled that refers to it. Placed below, it would be installed
        // before its constructor has run. Keep to this order when adding a seam.
        ServiceHooks mHooks;
        PublishedFigures mFigures;
        SettingsIPv6 mIPv6;
        SettingsProcessCounters mProcessCounters;
        BackendStateQuery mStates;
        ServiceRuntimeHooks mRuntime;
        QVSecurityServices mSecurity;
        StInstalled<ServiceObjectHooks> mHooksInstalled{mHooks};
        StInstalled<StatusRuntimeFigures> mFiguresInstalled{mFigures};
        StInstalled<IPv6EnabledQuery> mIPv6Installed{mIPv6};
        StInstalled<ProcessCounterListProvider> mProcessCountersInstalled{mProcessCounters};
        StInstalled<ServiceStateQuery> mStatesInstalled{mStates};
        StInstalled<RuntimeHooks> mRuntimeInstalled{mRuntime};
        StInstalled<SecurityServices> mSecurityInstalled{mSecurity};
        QVVolumeServices mVolumes;
        StInstalled<VolumeServices> mVolumesInstalled{mVolumes};
        CatalogForkServices mForks;
        StInstalled<ForkServices> mForksInstalled{mForks};
        QVObjectSecurity mObjectSecurity;
        StInstalled<ObjectSecurity> mObjectSecurityInstalled{mObjectSecurity};
        QVCatalogACLServices mCatalogACLs;
        StInstalled<CatalogSecurityServices> mCatalogACLsInstalled{mCatalogACLs};
        CatalogServiceStateOfService mCatalogServiceState;
        StInstalled<CatalogServiceState> mCatalogServiceStateInstalled{mCatalogServiceState};
        // The AFP file server.
        AFPHostFactsOfService mAFPHostFacts;
        AFPServer mAFPServer;
        AFPCurrentSession mAFPCurrentSession;
        StInstalled<AFPHostFacts> mAFPHostFactsInstalled{mAFPHostFacts};
        StInstalled<AFPServerServices> mAFPServerInstalled{mAFPServer};
        StInstalled<CurrentSessionLookup> mAFPCurrentSessionInstalled{mAFPCurrentSession};
        // A volume's shut-down ends the sessions that have it open.
        AFPVolumeSessions mAFPVolumeSessions;
        StInstalled<VolumeSessionHooks> mAFPVolumeSessionsInstalled{mAFPVolumeSessions};
        // The print server.
        QVPrintServices mPrint;
        StInstalled<PrintServices> mPrintInstalled{mPrint};
        QVPrintQueueList mPrintQueues;
        StInstalled<PrintQueueList> mPrintQueuesInstalled{mPrintQueues};
        PrintQueuesHTTPServer mHTTPPrintQueues;
        StInstalled<HTTPPrintServer> mHTTPPrintQueuesInstalled{mHTTPPrintQueues};
        QVPrintSessions mPrintSessions;
        StInstalled<PrintSessions> mPrintSessionsInstalled{mPrintSessions};
        // Discovery.
        ServiceDiscoveryServices mDiscovery;
        StInstalled<DiscoveryServices> mDiscoveryInstalled{mDiscovery};
        ServiceBonjourTMServices mBonjourTM;
        StInstalled<BonjourTMServices> mBonjourTMInstalled{mBonjourTM};
    };
    // Held by a pointer that is not deleted, so no destructor runs at exit and no interface is
    // taken away while a thread may still be calling through it. A plain static object would be
    // destroyed during exit.
    static Wiring* sWiring = new Wiring();  // lives until the process ends
    (void)sWiring;
    // The block pools are published once and nothing in this function's wiring clears them, unlike
    // the thread pools and the wheel, which come and go with the server body. The pools behind
    // these references therefore have to outlive the status reports.
    PublishBlockPool(eStatusBlockPool_DSIRequest, &GetDSIRequestPool());
    PublishBlockPool(eStatusBlockPool_IOBuffer, &GetDSIIOBufferPool());
    PublishBlockPool(eStatusBlockPool_RecorderAsyncBuffer, &nps::AsyncFile::GetBufferPool());
    PublishBlockPool(eStatusBlockPool_RecorderAFPCommand, &GetAFPCommandPool());
    PublishBlockPool(eStatusBlockPool_RecorderLoginExt, &GetLoginExtPool());
    PublishBlockPool(eStatusBlockPool_RecorderOpenFork, &GetOpenForkPool());
    PublishBlockPool(eStatusBlockPool_RecorderReadWriteExt, &GetReadWriteExtPool());
}

// Once this returns, no status report is still using the previous pool, since a report holds the
// same mutex for as long as it reads. Teardown is therefore: publish null, then delete. The other
// way round, a report could read freed memory.
void PublishFileThreadPool(CThreadPool* pool) {
    std::lock_guard<std::mutex> lock(sObjectsMutex);
    sFilePool = pool;
}

// The pools and the wheel share one mutex, so a report on any of them also makes this call wait
// until its figures are taken.
void PublishPrintThreadPool(CThreadPool* pool) {
    std::lock_guard<std::mutex> lock(sObjectsMutex);
    sPrintPool = pool;
}

void PublishTimingWheel(CTimingWheel* wheel) {
    std::lock_guard<std::mutex> lock(sObjectsMutex);
    sWheel = wheel;
}

void PublishBlockPool(StatusBlockPool which, const BlockPool* pool) {
    // Valid kinds run from 0 to eStatusBlockPool_Count - 1, the slots the array has. Another value
    // is dropped without a message, and the status report makes the same test when it reads.
    if (which < 0 || which >= eStatusBlockPool_Count) {
        return;
    }
    std::lock_guard<std::mutex> lock(sObjectsMutex);
    sBlockPools[which] = pool;
}
