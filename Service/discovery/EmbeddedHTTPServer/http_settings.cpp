// The service's settings and facts as the HTTP server reads them (see
// http_settings.h).
#include "Service/discovery/EmbeddedHTTPServer/http_settings.h"

#include "Common/ServiceQVNService.h"

namespace {

// Reads the HTTP server's settings and service facts through the global service object, testing
// that pointer before each use. Most getters start from a fallback value and hand its address to
// the service, so without a service the fallback is what returns. Nothing is cached here, so
// callers see whatever the service answers at that moment.
constexpr DWORD kDefaultHTTPPort = 8081;

}  // namespace

DWORD GetHTTPServerPortSetting() {
    DWORD port = kDefaultHTTPPort;
    if (gServiceQVNService != nullptr) {
        gServiceQVNService->GetHTTPDiscoveryServerPort(&port);
    }
    return port;
}

// Without a service the option counts as on; the null test must stay first, since it
// short-circuits the call through the pointer. The next two getters follow the same pattern.
bool GetHTTPFileOptionSetting() {
    return gServiceQVNService == nullptr || gServiceQVNService->GetHTTPDiscoveryFileOption();
}

bool GetHTTPPrintOptionSetting() {
    return gServiceQVNService == nullptr || gServiceQVNService->GetHTTPDiscoveryPrintOption();
}

bool GetHTTPResolvesIPAddressesSetting() {
    return gServiceQVNService == nullptr || gServiceQVNService->GetHTTPDiscoveryServerResolvesIPAddresses();
}

WString GetHTTPMasterHostNameSetting() {
    WString name = ServiceQVNService::kDefaultHTTPDiscoveryMasterHostName;
    if (gServiceQVNService != nullptr) {
        gServiceQVNService->GetHTTPDiscoveryMasterHostName(&name);
    }
    return name;
}

WString GetHTTPServerZoneSetting() {
    WString zone;
    if (gServiceQVNService != nullptr) {
        gServiceQVNService->GetHTTPDiscoveryServerZone(&zone);
    }
    return zone;
}

WString GetHTTPServerDescriptionSetting() {
    WString description;
    if (gServiceQVNService != nullptr) {
        gServiceQVNService->GetHTTPDiscoveryServerDescription(&description);
    }
    return description;
}

WString GetHTTPDocumentRootSetting() {
    WString root;
    if (gServiceQVNService != nullptr) {
        gServiceQVNService->GetHTTPDiscoverySettingsDocumentRoot(&root);
    }
    return root;
}

std::vector<WString> GetHTTPExtraContentTypesSetting() {
    std::vector<WString> types;
    if (gServiceQVNService != nullptr) {
        gServiceQVNService->GetHTTPDiscoveryExtraContentTypes(&types);
    }
    return types;
}

DWORD GetHTTPMaxConnectionsSetting() {
    DWORD value = 0;
    // No service, a failed read and a stored 0 all end in the default: 0 gives 64, while 10 stays
    // 10. The order matters, as `value` is meaningful only after the read succeeded.
    if (gServiceQVNService == nullptr ||
        !gServiceQVNService->GetHTTPDiscoverySettingsRegistryREG_DWORD("HTTPDiscoveryMaxConnections", &value) ||
        value == 0) {
        return kDefaultHTTPMaxConnections;
    }
    return value;
}

WString GetHTTPServerDisplayName() {
    WString name;
    if (gServiceQVNService != nullptr) {
        gServiceQVNService->CopyServerName(&name);
    }
    return name;
}

std::vector<SocketAddressRecord> GetServiceAddressesWithLoopback() {
    std::vector<SocketAddressRecord> addresses;
    // Addresses are asked for only once the Cindral info exists; before that the list is empty,
    // which IsOneOfOwn takes as "not ours".
    if (gServiceQVNService != nullptr && gServiceQVNService->GetCindralInfo() != nullptr) {
        gServiceQVNService->GetServiceIPAgnosticAddresses(&addresses, true);
    }
    return addresses;
}

bool IsServiceRunningState() {
    // Unlike the options above, a missing service gives false here: no service means not running.
    return gServiceQVNService != nullptr && gServiceQVNService->GetStartupState() == eStartupState_Running;
}

WString GetClusterNetworkName() {
    // The empty text doubles as the "no cluster" signal that sends GetServerDNSName on to the
    // host's own name.
    if (gServiceQVNService == nullptr || !gServiceQVNService->IsClustered()) {
        return WString();
    }
    return gServiceQVNService->GetVirtualServerName();
}
