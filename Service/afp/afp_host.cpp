// The default AFP host facts: no service around the server, or only the
// service object.
#include "Service/afp/afp_host.h"

#include "Common/ServiceQVNService.h"
#include "Service/afp/dsi_protocol.h"

// Built on the first call, which C++ makes safe between threads, and never deleted, so the
// reference stays valid until the process ends, even for code that runs during static destruction.
AFPHostFacts& AFPHostFacts::Default() {
    static AFPHostFacts* sDefault = new AFPHostFacts();
    return *sDefault;
}

DWORD AFPHostFacts::GetServerQuantum() { return kDSIDefaultServerQuantum; }

std::string AFPHostFacts::GetServerTypeString() { return "Quorvant"; }

// The caller must supply room for 16 bytes: as a parameter the array is only a pointer, and its
// size is not checked.
void AFPHostFacts::GetServerSignature(BYTE signature[16]) {
    for (int i = 0; i < 16; ++i) {
        signature[i] = 0;
    }
}

bool AFPHostFacts::IsServiceStopping() { return false; }

// The wait hint is dropped, so a caller may report at any time; an override has to pass it on.
void AFPHostFacts::ReportStopPending(DWORD) {}

WString AFPHostFacts::GetServerName() {
    WString name;
    // Tested at every call and not remembered, so a service object set later is used from then on.
    if (gServiceQVNService != nullptr) {
        gServiceQVNService->CopyServerName(&name);
    }
    return name;
}

std::vector<DWORD> AFPHostFacts::GetServiceIPAddresses() {
    std::vector<DWORD> addresses;
    if (gServiceQVNService != nullptr) {
        gServiceQVNService->GetServiceIPAddresses(&addresses);
    }
    return addresses;
}

std::vector<SocketAddressIPv6> AFPHostFacts::GetServiceIPv6Addresses() {
    std::vector<SocketAddressIPv6> addresses;
    if (gServiceQVNService != nullptr) {
        gServiceQVNService->GetServiceIPv6Addresses(&addresses);
    }
    return addresses;
}

std::vector<SocketAddressRecord> AFPHostFacts::GetServiceIPAgnosticAddresses() {
    std::vector<SocketAddressRecord> addresses;
    if (gServiceQVNService != nullptr) {
        // With the loopback addresses: clients and tools on this host reach
        // the server too (the service's own addresses leave them out).
        gServiceQVNService->GetServiceIPAgnosticAddresses(&addresses, true);
    }
    return addresses;
}

bool AFPHostFacts::GetStartFileServerAtStartup() {
    // Without a service object the test stops at the null check and answers true, unlike
    // IsClustered, which answers false then.
    return gServiceQVNService == nullptr || gServiceQVNService->GetStartFileServerAtStartup();
}

bool AFPHostFacts::IsClustered() { return gServiceQVNService != nullptr && gServiceQVNService->IsClustered(); }

void AFPHostFacts::RefreshRegistry() {
    if (gServiceQVNService != nullptr) {
        gServiceQVNService->RefreshRegistry(true, true, false);
    }
}
