// The default host facts of the SLP responder: the service object's.
#include "Service/discovery/slp_host.h"

#include "Common/ServiceQVNService.h"

// Answers from the global service object, asked afresh on each call, so nothing here goes stale;
// while that pointer is null the getters return empty results.
SLPHostFacts& SLPHostFacts::Default() {
    // Initialised once even if several threads arrive together; without a destructor run, late
    // callers at exit still find it.
    static SLPHostFacts* sDefault = new SLPHostFacts();  // lives until the process ends
    return *sDefault;
}

std::string SLPHostFacts::GetServerName() {
    std::string name;
    if (gServiceQVNService != nullptr) {
        gServiceQVNService->CopyAnsiServerName(&name);
    }
    return name;
}

std::vector<DWORD> SLPHostFacts::GetServiceIPAddresses() {
    std::vector<DWORD> addresses;
    if (gServiceQVNService != nullptr) {
        gServiceQVNService->GetServiceIPAddresses(&addresses);
    }
    return addresses;
}

std::vector<DWORD> SLPHostFacts::GetHostIPAddresses() {
    std::vector<DWORD> addresses;
    if (gServiceQVNService != nullptr) {
        gServiceQVNService->GetHostIPAddresses(&addresses);
    }
    return addresses;
}
