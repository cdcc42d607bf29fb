// The defaults of the neighbouring subsystems' services, and the slots that
// hold the installed implementations.
#include "Service/host/neighbour_services.h"

#include "Common/log_entry_points.h"

#include <atomic>

namespace {

void NotPresent(const char* what) {
    QVLOG(AfpUtil, Debug, "%s is not present in this process\n", what);
}

// One installed implementation, or the default when none is.
template <class Services>
class Slot {
public:
    // Stores the pointer without taking ownership: the slot does not delete it, so the installer
    // must keep the object alive while callers may still hold a reference from Get.
    void Set(Services* services) { mInstalled.store(services); }
    Services& Get() {
        // Loaded once into a local, so the pointer tested is the pointer returned even if Set
        // stores null in between.
        Services* installed = mInstalled.load();
        if (installed != nullptr) {
            return *installed;
        }
        // The language makes this initialization happen once even when threads race here. The
        // object is not deleted, so it stays usable while static objects are destroyed at exit.
        static auto* sDefault = new Services();
        return *sDefault;
    }

private:
    std::atomic<Services*> mInstalled{nullptr};
};

Slot<SecurityServices> sSecurity;
Slot<VolumeServices> sVolumes;
Slot<AFPServerServices> sAFPServer;
Slot<PrintServices> sPrint;
Slot<DiscoveryServices> sDiscovery;
Slot<AdminServices> sAdmin;
Slot<KerberosServices> sKerberos;

}  // namespace

void SecurityServices::DumpOrResetIdentityMap(bool, bool) { NotPresent("The identity map"); }

bool SecurityServices::SetSecurityInfoByHandleUNIX(SecurityItemHandle, DWORD*, DWORD*, DWORD*, bool, bool) {
    NotPresent("The security layer (UNIX permissions)");
    // The caller's three values stay as they were passed in; nothing is read back.
    return false;
}

bool SecurityServices::SetSecurityInfoByHandleBasic(SecurityItemHandle, DWORD*, DWORD*, DWORD*) {
    NotPresent("The security layer");
    return false;
}

void VolumeServices::RefreshFilenamePoliciesAsync() { NotPresent("The volume list (file name policies)"); }

void VolumeServices::ApplyMaxNodeTableSizeToVolumes() { NotPresent("The volume list (node tables)"); }

DWORD AFPServerServices::GetFileServerState(WString* text) {
    // A caller that wants just the state code may pass null.
    if (text != nullptr) {
        text->clear();
    }
    return kFileServerState_NotRunning;
}

void AFPServerServices::SetFileServerState(DWORD, const WString&) { NotPresent("The AFP file server"); }

void AFPServerServices::StartFileServer(bool) { NotPresent("The AFP file server"); }

void AFPServerServices::StopFileServer(bool) { NotPresent("The AFP file server"); }

void AFPServerServices::StartAppleTalkResponder() { NotPresent("The AppleTalk status responder"); }

void AFPServerServices::ShutdownAppleTalkResponder() { NotPresent("The AppleTalk status responder"); }

void AFPServerServices::RefreshNPSAsync() { NotPresent("The command recorder"); }

void PrintServices::ResetAutoDeleteTimersOnAllQueues(DWORD) { NotPresent("The print queues"); }

void DiscoveryServices::RefreshHTTPSettingsAsync() { NotPresent("The embedded HTTP server"); }

void DiscoveryServices::BonjourRegister(DWORD) { NotPresent("Bonjour"); }

bool AdminServices::RebuildPipeSecurity() {
    NotPresent("The administration server");
    return true;
}

std::string KerberosServices::GetSPN() { return {}; }

void KerberosServices::RegisterKerberosSPN() { NotPresent("The Kerberos principal library"); }

bool KerberosServices::InstallOrRemoveSCP(DWORD) {
    NotPresent("The directory service connection point");
    return false;
}

void SetSecurityServices(SecurityServices* services) { sSecurity.Set(services); }
SecurityServices& GetSecurityServices() { return sSecurity.Get(); }
void SetVolumeServices(VolumeServices* services) { sVolumes.Set(services); }
VolumeServices& GetVolumeServices() { return sVolumes.Get(); }
void SetAFPServerServices(AFPServerServices* services) { sAFPServer.Set(services); }
AFPServerServices& GetAFPServerServices() { return sAFPServer.Get(); }
void SetPrintServices(PrintServices* services) { sPrint.Set(services); }
PrintServices& GetPrintServices() { return sPrint.Get(); }
void SetDiscoveryServices(DiscoveryServices* services) { sDiscovery.Set(services); }
DiscoveryServices& GetDiscoveryServices() { return sDiscovery.Get(); }
void SetAdminServices(AdminServices* services) { sAdmin.Set(services); }
AdminServices& GetAdminServices() { return sAdmin.Get(); }
void SetKerberosServices(KerberosServices* services) { sKerberos.Set(services); }
KerberosServices& GetKerberosServices() { return sKerberos.Get(); }
