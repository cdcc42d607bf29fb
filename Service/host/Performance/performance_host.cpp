// Default answers of the service host to the performance counters.
#include "Service/host/Performance/performance_host.h"

#include "Common/ServiceQVNService.h"

#include <atomic>

namespace {

// Answers the performance counters' questions about the running service through a replaceable
// hooks object. The atomic pointer is null until a caller installs an object of its own, and the
// getter then falls back to the static default, whose answers come from the global service object
// and allow for its absence.
PerformanceHostHooks sDefaultHooks;
std::atomic<PerformanceHostHooks*> sHooks{nullptr};

}  // namespace

std::string PerformanceHostHooks::GetServiceName() {
    if (gServiceQVNService != nullptr && !gServiceQVNService->GetServiceName().empty()) {
        return gServiceQVNService->GetServiceName();
    }
    return "Quorvant";
}

bool PerformanceHostHooks::AreOtherProductServicesRunning() {
    return gServiceQVNService != nullptr && gServiceQVNService->AreOtherCindralServicesRunning();
}

bool PerformanceHostHooks::HostHasSeveralProductServices() {
    return gServiceQVNService != nullptr && gServiceQVNService->GetCindralInfo() != nullptr &&
           gServiceQVNService->CountCindralServices() > 1;
}

// Takes no ownership: the object must outlive its use, and null brings the defaults back.
void SetPerformanceHostHooks(PerformanceHostHooks* hooks) { sHooks.store(hooks); }

PerformanceHostHooks& GetPerformanceHostHooks() {
    PerformanceHostHooks* hooks = sHooks.load();
    return hooks != nullptr ? *hooks : sDefaultHooks;
}
