// The mDNS responder's interface filters over the service's own addresses.
#include "Common/interface_filters.h"

#include "Common/ServiceQVNService.h"

#include <algorithm>
#include <atomic>

// IPv4InterfaceFilter swaps the bytes unconditionally, which is right just where the host is
// little-endian.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "network order is the reverse of host order here");

namespace {


// `enabled` starts at 0, so IPv6 counts as off without a service object.
bool StoredIPv6Enabled() {
    DWORD enabled = 0;
    if (gServiceQVNService != nullptr) {
        gServiceQVNService->GetIPv6Enabled(&enabled);
    }
    return enabled != 0;
}

}  // namespace

bool IPv6EnabledQuery::IsIPv6Enabled() { return StoredIPv6Enabled(); }

IPv6EnabledQuery& IPv6EnabledQuery::Default() {
    // Never deleted, so the reference stays valid even for calls made while other statics are
    // being destroyed.
    static auto* sDefault = new IPv6EnabledQuery();  // lives until the process ends
    return *sDefault;
}

int IPv4InterfaceFilter(DWORD networkOrderAddress) {
    if (gServiceQVNService == nullptr) {
        return 0;
    }
    const DWORD hostOrder = __builtin_bswap32(networkOrderAddress);
    std::vector<DWORD> addresses;
    gServiceQVNService->GetServiceIPAddresses(&addresses);
    return std::find(addresses.begin(), addresses.end(), hostOrder) != addresses.end() ? 1 : 0;
}

// The flag is asked first, so with IPv6 disabled the service's address query, and the log lines it
// causes, are skipped.
int IPv6InterfaceFilter(const SocketAddressIPv6* address) {
    if (!Installed<IPv6EnabledQuery>::Get().IsIPv6Enabled()) {
        return 0;
    }
    if (gServiceQVNService == nullptr || address == nullptr) {
        return 0;
    }
    std::vector<SocketAddressIPv6> addresses;
    gServiceQVNService->GetServiceIPv6Addresses(&addresses);
    return std::any_of(addresses.begin(), addresses.end(),
                       [&](const SocketAddressIPv6& own) { return SameSocketAddress(own, *address); })
               ? 1
               : 0;
}
