// Default answers of the service host to the performance counters.
#include "Service/foundation/Performance/performance_host.h"

#include "Common/ServiceQVNService.h"

std::string PerformanceHostHooks::GetServiceName() {
    if (gServiceQVNService != nullptr && !gServiceQVNService->GetServiceName().empty()) {
        return gServiceQVNService->GetServiceName();
    }
    // Also reached when the service object exists but its name is still empty, so this default
    // never returns an empty name.
    return "Quorvant";
}

bool PerformanceHostHooks::AreOtherProductServicesRunning() {
    return gServiceQVNService != nullptr && gServiceQVNService->AreOtherCindralServicesRunning();
}

// The list is checked before it is counted; a count of exactly 1 gives false.
bool PerformanceHostHooks::HostHasSeveralProductServices() {
    return gServiceQVNService != nullptr && gServiceQVNService->GetCindralInfo() != nullptr &&
           gServiceQVNService->CountCindralServices() > 1;
}

// Never deleted, so calls made while static objects are being destroyed still find it.
PerformanceHostHooks& PerformanceHostHooks::Default() {
    static auto* sDefault = new PerformanceHostHooks();  // lives until the process ends
    return *sDefault;
}
