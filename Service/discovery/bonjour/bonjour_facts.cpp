// The Bonjour registrars' view of the server, read through the service
// object, the settings and the neighbouring servers' state.
#include "Service/discovery/bonjour/bonjour_facts.h"

#include "Common/ServiceQVNService.h"
#include "Common/StRegValue.h"
#include "Common/startup_state.h"
#include "Service/discovery/EmbeddedHTTPServer/CEmbeddedHTTPServer.h"
#include "Service/foundation/base/server_settings.h"
#include "Service/foundation/services/neighbour_services.h"
#include "Service/print/print_settings.h"
#include "platform/text.h"

#include <arpa/inet.h>

namespace bonjour_facts {

// Without a service object the name is empty. Otherwise the service's UTF-16 name is converted,
// since the registrars work in UTF-8.
std::string ServerNameUTF8() {
    if (gServiceQVNService == nullptr) {
        return {};
    }
    WString name;
    gServiceQVNService->CopyServerName(&name);
    return Utf16ToUtf8(name);
}

bool FileServerSupportsBonjour() { return GetSupportRendezvous(); }

// Only the running state counts, so a file server that is still starting or already stopping is
// reported as not running.
bool FileServerRunning() {
    return Installed<AFPServerServices>::Get().GetFileServerState(nullptr) == kFileServerState_Running;
}

bool PrintServerSupportsBonjour() { return GetPrintServerSupportRendezvous(); }

bool PrintServerRunning() {
    return Installed<PrintServices>::Get().GetPrintServerState(nullptr) == kPrintServerState_Running;
}

// A missing service object reads as an option that is switched off.
bool HTTPDiscoveryFileOption() {
    return gServiceQVNService != nullptr && gServiceQVNService->GetHTTPDiscoveryFileOption();
}

bool HTTPDiscoveryPrintOption() {
    return gServiceQVNService != nullptr && gServiceQVNService->GetHTTPDiscoveryPrintOption();
}

bool ServiceRunning() {
    return gServiceQVNService != nullptr && gServiceQVNService->GetStartupState() == eStartupState_Running;
}

WORD AFPPort() { return static_cast<WORD>(GetAFPTCPPort()); }

WORD LPRPort() { return GetIPPrintLPRPort(); }

// Zero covers three cases: no service object, a port that cannot be read, and one above 65535.
// Without the range test the cast would wrap, turning 70000 into 4464.
WORD ConfiguredHTTPPort() {
    DWORD port = 0;
    if (gServiceQVNService == nullptr || !gServiceQVNService->GetHTTPDiscoveryServerPort(&port) || port > 0xFFFF) {
        return 0;
    }
    return static_cast<WORD>(port);
}

// This is the port of the started server, which may differ from the configured one if the setting
// has changed since the start.
WORD RunningHTTPPort() {
    CEmbeddedHTTPServer* server = GetEmbeddedHTTPServer();
    if (server == nullptr || !server->IsStarted()) {
        return 0;
    }
    return static_cast<WORD>(server->GetServerPort());
}

// An empty list can mean that there is no service object as well as that there is no address.
std::vector<SocketAddressRecord> ServiceAddresses() {
    std::vector<SocketAddressRecord> addresses;
    if (gServiceQVNService != nullptr) {
        gServiceQVNService->GetServiceIPAgnosticAddresses(&addresses, false);
    }
    return addresses;
}

std::string FirstIPv4Text() {
    std::vector<DWORD> addresses;
    if (gServiceQVNService != nullptr) {
        gServiceQVNService->GetServiceIPAddresses(&addresses);
    }
    if (addresses.empty()) {
        return {};
    }
    in_addr address {};
    address.s_addr = htonl(addresses.front());
    // The buffer holds the longest dotted address and its terminator, and the zero fill leaves an
    // empty string should inet_ntop fail.
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

// When there is no service object the result is false and `strings` is left as the caller passed
// it.
bool ReadQueueDefinition(const std::string& queueNameUTF8, std::vector<std::u16string>* strings) {
    if (gServiceQVNService == nullptr) {
        return false;
    }
    const WString name = Utf8ToUtf16(queueNameUTF8);
    return gServiceQVNService->GetPrintQueuesRegistryREG_MULTI_SZW(name.c_str(), nullptr, strings);
}

bool WriteQueueDefinition(const std::string& queueNameUTF8, const std::vector<std::u16string>& strings) {
    // An empty list is refused, so a caller that has lost or removed all strings cannot replace
    // the stored definition with nothing.
    if (gServiceQVNService == nullptr || strings.empty()) {
        return false;
    }
    WString multi;
    ConvertVectorToMultiString(strings, &multi);
    const WString name = Utf8ToUtf16(queueNameUTF8);
    return gServiceQVNService->SetPrintQueuesRegistryREG_MULTI_SZW(name.c_str(), multi);
}

}  // namespace bonjour_facts
