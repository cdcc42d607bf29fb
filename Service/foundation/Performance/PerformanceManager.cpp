// The performance manager, its top instances and the counting entry points.
#include "Service/foundation/Performance/PerformanceManager.h"

#include "Common/ServiceQVNService.h"
#include "Common/debug_status_reports.h"
#include "Common/log_entry_points.h"
#include "Service/foundation/Performance/performance.h"
#include "Service/foundation/Performance/performance_host.h"

#include <atomic>
#include <mutex>

namespace {

// The server's counters are always on here (on other platforms a server
// setting can switch them off).
constexpr bool kPerformanceCountersEnabled = true;

// Keeps the manager with the mutex that guards building and resetting it. Callers use the returned
// reference after the lock is released, so nobody may still be counting when the manager is reset.
struct ManagerHolder {
    std::mutex mMutex;
    std::unique_ptr<PerformanceManager> mManager;  // guarded by mMutex
};

// Built after the section object, so that it is destroyed first at exit:
// the manager's instances free their slots in a section still mapped.
ManagerHolder& Holder() {
    (void)GetPerformanceSharedData();
    static ManagerHolder sHolder;
    return sHolder;
}

// The enabled manager, for the log's time stamp, which reads counters
// under the log lock and so must never build or wait for the manager.
std::atomic<PerformanceManager*> sStatusManager{nullptr};

// The debug log's status reports read the counters of the manager in
// force (none while no manager with counters exists).
class ManagerFigures final : public StatusCounterFigures {
public:
    DWORD GlobalCounter(DWORD id) override {
        PerformanceManager* manager = sStatusManager.load();
        return ValueOf(manager != nullptr ? manager->GetGlobalInstance() : nullptr, id);
    }
    DWORD VolumeTotalCounter(DWORD id) override {
        PerformanceManager* manager = sStatusManager.load();
        return ValueOf(manager != nullptr ? manager->GetVolumeTotalInstance() : nullptr, id);
    }

private:
    // Answers 0 for a missing manager, instance or counter and logs nothing, unlike `CounterOf`: a
    // log line from here would be written while the log lock is held.
    static DWORD ValueOf(PerformanceInstance* instance, DWORD id) {
        PerformanceCounter32* counter = instance != nullptr ? instance->GetCounter(id) : nullptr;
        return counter != nullptr ? counter->GetValue() : 0;
    }
};

// The statics make repeated calls harmless. The figures look up `sStatusManager` on every read, so
// a later manager needs no new installation.
void InstallManagerFigures() {
    static auto* sFigures = new ManagerFigures();                              // lives until the process ends
    static auto* sInstalled = new StInstalled<StatusCounterFigures>(*sFigures);  // for the rest of the run
    (void)sInstalled;
}

// True when the registered version is missing or differs from this section's, or when the counters
// are disabled. The answers come from the service object if there is one, otherwise straight from
// the registry under the service's name.
bool NeedsRegistration() {
    WString version;
    bool present = false;
    bool disabled = false;
    if (gServiceQVNService != nullptr) {
        present = gServiceQVNService->GetPerformanceVersion(&version);
        disabled = gServiceQVNService->GetDisablePerformanceCounters();
    } else {
        const std::string service = Installed<PerformanceHostHooks>::Get().GetServiceName();
        present = GetPerformanceRegistryREG_SZW(service, u"Version", &version);
        DWORD value = 0;
        // A value that is absent counts as not disabled.
        disabled = GetPerformanceRegistryREG_DWORD(service, "Disable Performance Counters", &value) && value != 0;
    }
    return !present || version != Utf8ToUtf16(kPerformanceSectionVersion) || disabled;
}

// The instance of `type`'s entry point, or null (nothing to do).
PerformanceCounter32* CounterOf(PerformanceInstance* instance, DWORD type, const char* entryPoint) {
    // A null instance is the normal state of a manager whose section did not open, so it passes
    // silently; an id the object does not have is logged.
    if (!kPerformanceCountersEnabled || instance == nullptr) {
        return nullptr;
    }
    PerformanceCounter32* counter = instance->GetCounter(type);
    if (counter == nullptr) {
        QVLOG(Performance, Warn, "%s called with invalid type %d.\n", entryPoint, static_cast<LONG>(type));
    }
    return counter;
}

}  // namespace

PerformanceManager::PerformanceManager() {
    PerformanceHostHooks& host = Installed<PerformanceHostHooks>::Get();
    PerformanceSharedData& section = GetPerformanceSharedData();
    // Comes before the first `Open`, so that a stale or missing registration is renewed ahead of
    // it.
    if (NeedsRegistration()) {
        section.RegisterPerformanceLibrary();
    }
    // Other running services of the product may have live counts in the same section, so existing
    // contents are cleared only when there are none.
    const bool clearExisting = !host.AreOtherProductServicesRunning();
    bool open = section.Open(clearExisting);
    // One more attempt after registering again, even if registration was already done above. A
    // second failure is final for this manager.
    if (!open) {
        section.RegisterPerformanceLibrary();
        open = section.Open(clearExisting);
    }
    if (!open) {
        QVLOG(Performance, Error, "The performance counters are not available.\n");
        // Leaves every instance null and the manager not enabled: the entry points below then do
        // nothing or return 0, and `CreateInstance` returns null.
        return;
    }
    // Must be set before the instances are made, since their names include it. A service named X
    // gets "_Total (X)", which keeps its instances apart from those of the other services.
    if (host.HostHasSeveralProductServices()) {
        mSuffix = u" (" + Utf8ToUtf16(host.GetServiceName()) + u")";
    }
    mGlobal = std::make_unique<PerformanceInstance>(ePerfObject_Server);
    // The totals have no parent themselves; user, volume and queue instances created later roll up
    // into them.
    mUserTotal = std::make_unique<PerformanceInstance>(ePerfObject_Users, u"_Total" + mSuffix, nullptr);
    mVolumeTotal = std::make_unique<PerformanceInstance>(ePerfObject_Volumes, u"_Total" + mSuffix, nullptr);
    mPrint = std::make_unique<PerformanceInstance>(ePerfObject_Printing);
    mPrintQueueTotal = std::make_unique<PerformanceInstance>(ePerfObject_PrintQueues, u"_Total" + mSuffix, nullptr);
    mEnabled = true;
}

PerformanceManager::~PerformanceManager() {
    PerformanceManager* self = this;
    // Withdraws the pointer from the status reports before any instance goes away, and only if it
    // is this manager's. The local copy is needed because a failed exchange overwrites it with the
    // value found.
    sStatusManager.compare_exchange_strong(self, nullptr);
    // Instances handed out by the `Create` methods must be gone by now, because their counters
    // point at those of the totals.
    mPrintQueueTotal.reset();
    mPrint.reset();
    mVolumeTotal.reset();
    mUserTotal.reset();
    mGlobal.reset();
}

std::unique_ptr<PerformanceInstance> PerformanceManager::CreateInstance(DWORD objectId, const WString& name,
                                                                        PerformanceInstance* total) {
    // Callers have to expect null here, while an instance that merely found no free slot is still
    // returned and counts privately.
    if (!mEnabled) {
        return nullptr;
    }
    return std::make_unique<PerformanceInstance>(objectId, name + mSuffix, total);
}

std::unique_ptr<PerformanceInstance> PerformanceManager::CreateUserInstance(const WString& userName) {
    return CreateInstance(ePerfObject_Users, userName, mUserTotal.get());
}

std::unique_ptr<PerformanceInstance> PerformanceManager::CreateVolumeInstance(const WString& volumeName) {
    return CreateInstance(ePerfObject_Volumes, volumeName, mVolumeTotal.get());
}

std::unique_ptr<PerformanceInstance> PerformanceManager::CreatePrintQueueInstance(const WString& queueName) {
    return CreateInstance(ePerfObject_PrintQueues, queueName, mPrintQueueTotal.get());
}

namespace {
std::atomic<DWORD> sManagerGeneration{0};
}  // namespace

// The number changes with every build and every reset: 0 at the start, 1 after the first build, 2
// after a reset, 3 after the next build. Code that remembers it can tell that a manager it knew
// has been replaced.
DWORD GetPerformanceManagerGeneration() { return sManagerGeneration.load(std::memory_order_acquire); }

PerformanceManager& GetPerformanceManager() {
    ManagerHolder& holder = Holder();
    std::lock_guard<std::mutex> lock(holder.mMutex);
    if (!holder.mManager) {
        // Built under the lock, so other callers wait for the finished object. A manager that
        // could not open the section is kept too, so the failure is not repeated on every count.
        holder.mManager = std::make_unique<PerformanceManager>();
        sManagerGeneration.fetch_add(1, std::memory_order_acq_rel);
        if (holder.mManager->IsEnabled()) {
            // Published only when enabled, and before the figures are installed, so that their
            // first read already finds it.
            sStatusManager.store(holder.mManager.get());
            InstallManagerFigures();
        }
    }
    return *holder.mManager;
}

void ResetPerformanceManagerForTesting() {
    ManagerHolder& holder = Holder();
    std::lock_guard<std::mutex> lock(holder.mMutex);
    // Raised before the manager is destroyed. The next `GetPerformanceManager` call builds a new
    // one and raises it again.
    sManagerGeneration.fetch_add(1, std::memory_order_acq_rel);
    holder.mManager.reset();
}

void SetGlobalPerformanceCounter32(DWORD type, DWORD value) {
    if (PerformanceCounter32* counter =
            CounterOf(GetPerformanceManager().GetGlobalInstance(), type, "SetGlobalPerformanceCounter32")) {
        // A virtual call: a maximum counter takes the value as its current one and publishes it
        // only if it is a new peak.
        counter->Set(value);
    }
}

DWORD GetGlobalPerformanceCounter32(DWORD type) {
    PerformanceCounter32* counter =
        CounterOf(GetPerformanceManager().GetGlobalInstance(), type, "GetGlobalPerformanceCounter32");
    // For a maximum counter this is the peak, not the current value. 0 can also mean that the id
    // is unknown or the counters are unavailable.
    return counter != nullptr ? counter->GetValue() : 0;
}

void IncrementGlobalPerformanceCounter32(DWORD type, DWORD amount) {
    if (PerformanceCounter32* counter =
            CounterOf(GetPerformanceManager().GetGlobalInstance(), type, "IncrementGlobalPerformanceCounter32")) {
        counter->Add(amount);
    }
}

void DecrementGlobalPerformanceCounter32(DWORD type, DWORD amount) {
    if (PerformanceCounter32* counter =
            CounterOf(GetPerformanceManager().GetGlobalInstance(), type, "DecrementGlobalPerformanceCounter32")) {
        // Stops at 0; taking 5 from 3 leaves 0 and logs a warning.
        counter->Subtract(amount);
    }
}

DWORD GetTotalUserPerformanceCounter32(DWORD type) {
    // Reads the sum kept up to date by the user instances' own changes; nothing is added up here.
    PerformanceCounter32* counter =
        CounterOf(GetPerformanceManager().GetUserTotalInstance(), type, "GetTotalUserPerformanceCounter32");
    return counter != nullptr ? counter->GetValue() : 0;
}

DWORD GetTotalVolumePerformanceCounter32(DWORD type) {
    PerformanceCounter32* counter =
        CounterOf(GetPerformanceManager().GetVolumeTotalInstance(), type, "GetTotalVolumePerformanceCounter32");
    return counter != nullptr ? counter->GetValue() : 0;
}

void IncrementPrintPerformanceCounter32(DWORD type, DWORD amount) {
    // Printing has no instances, so its counters have no parent and a change ends here.
    if (PerformanceCounter32* counter =
            CounterOf(GetPerformanceManager().GetPrintInstance(), type, "IncrementPrintPerformanceCounter32")) {
        counter->Add(amount);
    }
}

void DecrementPrintPerformanceCounter32(DWORD type, DWORD amount) {
    if (PerformanceCounter32* counter =
            CounterOf(GetPerformanceManager().GetPrintInstance(), type, "DecrementPrintPerformanceCounter32")) {
        counter->Subtract(amount);
    }
}
