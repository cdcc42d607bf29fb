// The defaults of the neighbouring subsystems' services: what a server
// without each subsystem does.
#include "Service/foundation/services/neighbour_services.h"

#include "Common/log_entry_points.h"

namespace {

// Logs one DEBUG line and changes nothing else. The defaults that have no result end here, so
// calling them again, or calling a stop without a start, has no further effect. `what` fills the
// %s and is not itself a format, so a percent sign in it would be printed as it is.
void NotPresent(const char* what) {
    QVLOG(AfpUtil, Debug, "%s is not present in this process\n", what);
}

// What the server body starts: said where an administrator reads it.
void NotPresentAtStart(const char* what) {
    // Same contract as NotPresent, one level higher. The caller still returns its success value
    // afterwards, so the WARN line is the only sign that the start did nothing.
    QVLOG(AfpUtil, Warn, "%s: not present in this process yet, not started.\n", what);
}

// Each default lives until the process ends, so nothing that runs at exit finds it destroyed.
template <typename Services>
Services& LeakedDefault() {
    // Each `Services` type gets its own static, made on the first call; C++ runs that
    // initialisation once even when several threads arrive together. The pointer is never deleted,
    // so no destructor runs for the object.
    static auto* sDefault = new Services();
    return *sDefault;
}

}  // namespace

// True although no privilege was enabled: false would end the whole start, and a missing subsystem
// must not do that. The other start defaults that return bool follow the same rule.
bool SecurityServices::EnableSecurityPrivileges() {
    NotPresentAtStart("The security layer (privileges)");
    return true;
}

void SecurityServices::CreateDomainNameCache() { NotPresent("The domain controller cache"); }

void SecurityServices::DeleteDomainNameCache() { NotPresent("The domain controller cache"); }

void SecurityServices::BuildAFPGuestToken() { NotPresentAtStart("The guest logon library"); }

bool SecurityServices::InitializeLSA() {
    NotPresent("The LSA layer");
    return true;
}

bool SecurityServices::InitializeAFPSecurity() {
    NotPresentAtStart("AFP security (identity map, ACLs)");
    return true;
}

void SecurityServices::CleanupAFPSecurity() { NotPresent("AFP security"); }

void SecurityServices::FreePrimaryDomainSID() { NotPresent("The LSA layer"); }

void SecurityServices::FreeAFPSecurity() { NotPresent("AFP security"); }

// Goes through the virtual GetAccountDomain, so an implementation that overrides only that one
// gets its domain listed here as well. Names are appended: entries already in the list stay, and
// with the default below the list is left as it was.
void SecurityServices::GetDomainNames(std::vector<std::string>* names) {
    std::vector<BYTE> sid;
    WString domain;
    // A success with an empty name is skipped too, so the list never gains an empty entry from
    // here. The SID is fetched only because the call delivers both.
    if (GetAccountDomain(&sid, &domain) && !domain.empty()) {
        names->push_back(Utf16ToUtf8(domain));
    }
}

// Neither output is written, so a caller must test the result before it uses them.
bool SecurityServices::GetAccountDomain(std::vector<BYTE>*, WString*) {
    NotPresent("The account domain");
    return false;
}

// The same text for every SID: it fills a place in a log line but cannot tell two SIDs apart.
std::string SecurityServices::GetSIDDisplayString(const std::vector<BYTE>&) { return "(no identity layer)"; }

void SecurityServices::DumpOrResetIdentityMap(bool, bool) { NotPresent("The identity map"); }

// The three in/out values stay as the caller passed them. Unchanged values could pass for a
// successful read-back, so only the false result tells that nothing was written. The basic variant
// below behaves alike.
bool SecurityServices::SetSecurityInfoByHandleUNIX(SecurityItemHandle, DWORD*, DWORD*, DWORD*, bool, bool) {
    NotPresent("The security layer (UNIX permissions)");
    return false;
}

bool SecurityServices::SetSecurityInfoByHandleBasic(SecurityItemHandle, DWORD*, DWORD*, DWORD*) {
    NotPresent("The security layer");
    return false;
}

// True lets the start go on with no volume on line.
bool VolumeServices::InitializeVolumes() {
    NotPresentAtStart("Volumes");
    return true;
}

void VolumeServices::ShutdownVolumes() { NotPresent("Volumes"); }

void VolumeServices::RefreshFilenamePoliciesAsync() { NotPresent("The volume list (file name policies)"); }

void VolumeServices::ApplyMaxNodeTableSizeToVolumes() { NotPresent("The volume list (node tables)"); }

bool AFPServerServices::InitializeAFPServer() {
    NotPresentAtStart("The AFP file server");
    return true;
}

void AFPServerServices::ShutdownAFPServer() { NotPresent("The AFP file server"); }

void AFPServerServices::InitializeNPS(const std::string&) { NotPresentAtStart("The command recorder"); }

void AFPServerServices::ShutdownNPS() { NotPresent("The command recorder"); }

// `text` may be null when only the code is wanted, which is how the settings setters call it. A
// given string is cleared, so that one reused by the caller does not keep an older status.
DWORD AFPServerServices::GetFileServerState(WString* text) {
    if (text != nullptr) {
        text->clear();
    }
    // With this answer a changed AFP port is only stored, with no stop and start of the file
    // server, and a changed AppleTalk setting starts or stops no responder.
    return kFileServerState_NotRunning;
}

// The state and text are dropped, so GetFileServerState goes on answering "not running" after this
// call.
void AFPServerServices::SetFileServerState(DWORD, const WString&) { NotPresent("The AFP file server"); }

void AFPServerServices::StartFileServer(bool) { NotPresent("The AFP file server"); }

void AFPServerServices::StopFileServer(bool) { NotPresent("The AFP file server"); }

void AFPServerServices::StartAppleTalkResponder() { NotPresent("The AppleTalk status responder"); }

void AFPServerServices::ShutdownAppleTalkResponder() { NotPresent("The AppleTalk status responder"); }

void AFPServerServices::UpdateAppleTalkServerName() { NotPresent("The AppleTalk status responder"); }

void AFPServerServices::RefreshNPSAsync() { NotPresent("The command recorder"); }

bool PrintServices::InitializePrintSupport() {
    NotPresentAtStart("The print server");
    return true;
}

void PrintServices::ShutdownPrintSupport() { NotPresent("The print server"); }

void PrintServices::ResetAutoDeleteTimersOnAllQueues(DWORD) { NotPresent("The print queues"); }

void PrintServices::LoadPrintServerSettings(bool) { NotPresent("The print server"); }

void PrintServices::LoadPrintLogFormat() { NotPresent("The print accounting log"); }

// Same contract as GetFileServerState: null is accepted and a given string comes back empty.
DWORD PrintServices::GetPrintServerState(WString* text) {
    if (text != nullptr) {
        text->clear();
    }
    return kPrintServerState_NotRunning;
}

void DiscoveryServices::CreateDFSSupport() { NotPresent("DFS support"); }

void DiscoveryServices::DestroyDFSSupport() { NotPresent("DFS support"); }

// Success is 0 here, not true as in the neighbouring starts; a 1 would read as a failure.
LONG DiscoveryServices::InitializeBonjour() {
    NotPresentAtStart("Bonjour");
    return 0;
}

bool DiscoveryServices::StartSLP() {
    NotPresentAtStart("The SLP responder");
    return true;
}

void DiscoveryServices::StopSLP() { NotPresent("The SLP responder"); }

bool DiscoveryServices::StartHTTPServer() {
    NotPresentAtStart("The embedded HTTP server");
    return true;
}

// Having nothing to stop counts as a clean stop.
bool DiscoveryServices::StopHTTPServer() {
    NotPresent("The embedded HTTP server");
    return true;
}

bool DiscoveryServices::RegisterPrintConfigWebApp(bool) {
    NotPresent("The print configuration web application");
    return true;
}

void DiscoveryServices::RefreshHTTPSettingsAsync() { NotPresent("The embedded HTTP server"); }

void DiscoveryServices::BonjourRegister(DWORD) { NotPresent("Bonjour"); }

bool AdminServices::Initialize() {
    NotPresentAtStart("The administration server");
    return true;
}

void AdminServices::Shutdown() { NotPresent("The administration server"); }

bool AdminServices::RebuildPipeSecurity() {
    NotPresent("The administration server");
    return true;
}

std::string KerberosServices::GetSPN() { return {}; }

void KerberosServices::RegisterKerberosSPN() { NotPresent("The Kerberos principal library"); }

// False for installing and for removing alike, as neither was done. This differs from the starts,
// which report success.
bool KerberosServices::InstallOrRemoveSCP(DWORD) {
    NotPresent("The directory service connection point");
    return false;
}

void ForkServices::InitializeForks() { NotPresentAtStart("The fork layer"); }

void ForkServices::CleanupForks() { NotPresent("The fork layer"); }

void ForkServices::ReloadWriteThrottleSettings() { NotPresent("The fork layer (write throttle)"); }

DWORD SpotlightServices::InitializeSpotlightSearchBackend() {
    NotPresentAtStart("The Spotlight search back end");
    return 0;
}

void SpotlightServices::CheckSpotlightSearchBackend() { NotPresent("The Spotlight search back end"); }

void SpotlightServices::ShutdownSpotlightSearchBackend() { NotPresent("The Spotlight search back end"); }

void SpotlightServices::FreeMemoryAtShutdown() { NotPresent("The Spotlight pools"); }

// Answers "not blocked" for every port and protocol, and logs nothing.
bool HostCheckServices::IsPortBlocked(DWORD, DWORD) { return false; }

void HostCheckServices::StartServicesForMacintoshCheck() {
    NotPresent("The Services for Macintosh check (no such service on this host)");
}

// Each Default() hands out the one object of its own type, made when first asked for. That object
// is of the base class itself, so calls through it run the bodies above. The same reference comes
// back each time and stays valid until the process ends.
SecurityServices& SecurityServices::Default() { return LeakedDefault<SecurityServices>(); }

VolumeServices& VolumeServices::Default() { return LeakedDefault<VolumeServices>(); }

AFPServerServices& AFPServerServices::Default() { return LeakedDefault<AFPServerServices>(); }

PrintServices& PrintServices::Default() { return LeakedDefault<PrintServices>(); }

DiscoveryServices& DiscoveryServices::Default() { return LeakedDefault<DiscoveryServices>(); }

AdminServices& AdminServices::Default() { return LeakedDefault<AdminServices>(); }

KerberosServices& KerberosServices::Default() { return LeakedDefault<KerberosServices>(); }

ForkServices& ForkServices::Default() { return LeakedDefault<ForkServices>(); }

SpotlightServices& SpotlightServices::Default() { return LeakedDefault<SpotlightServices>(); }

HostCheckServices& HostCheckServices::Default() { return LeakedDefault<HostCheckServices>(); }
