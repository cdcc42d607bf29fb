// The default hooks: the subsystems they stand for are not in this process.
#include "Common/service_hooks.h"

#include "Common/log_entry_points.h"


namespace {

void NotPresent(const char* what) {
    QVLOG(CindralServices, Debug, "ServiceObjectHooks: %s is not present in this process\n", what);
}

}  // namespace

void ServiceObjectHooks::LogWindowsVersionString() { NotPresent("the host facts"); }

void ServiceObjectHooks::ReadServerSettings(bool) { NotPresent("the AFP server settings reader"); }

void ServiceObjectHooks::LoadPrintServerSettings(bool) { NotPresent("the print server"); }

void ServiceObjectHooks::LoadPrintLogFormat() { NotPresent("the print accounting log"); }

void ServiceObjectHooks::UpdateAppleTalkServerName() { NotPresent("the AppleTalk status responder"); }

void ServiceObjectHooks::BonjourRegister(DWORD) { NotPresent("Bonjour"); }

ServiceObjectHooks& ServiceObjectHooks::Default() {
    static auto* sDefaults = new ServiceObjectHooks();  // lives until the process ends
    return *sDefaults;
}
