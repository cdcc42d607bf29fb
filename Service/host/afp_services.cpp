// Starting and stopping the AFP file services in their order.
#include "Service/host/afp_services.h"

#include "Common/log_entry_points.h"
#include "Service/foundation/base/server_settings.h"
#include "Service/foundation/services/neighbour_services.h"
#include "Service/foundation/services/server_settings_setters.h"
#include "Service/host/service_entry.h"
#include "platform/service_manager.h"

// Brings the AFP file services up and down through the installed neighbour interfaces. The start
// prepares volumes and forks before the server, which therefore finds both ready; the stop ends
// the server first and then releases forks before volumes, the reverse order. A pending status is
// reported again ahead of each of these steps.
bool StartAFPServices() {
    QVLOG(Main, Debug, "init volumes...\n");
    ReportServiceStatus(SERVICE_START_PENDING, 0, 30000);
    Installed<VolumeServices>::Get().InitializeVolumes();

    QVLOG(Main, Debug, "init forks...\n");
    ReportServiceStatus(SERVICE_START_PENDING, 0, 30000);
    Installed<ForkServices>::Get().InitializeForks();

    // Covers a login already allowed at start; when it is turned on later, its setter registers
    // the principal.
    if (GetAllowKerberosLogin()) {
        Installed<KerberosServices>::Get().RegisterKerberosSPN();
    }

    QVLOG(Main, Debug, "init sessions...\n");
    ReportServiceStatus(SERVICE_START_PENDING, 0, 30000);
    if (!Installed<AFPServerServices>::Get().InitializeAFPServer()) {
        QVLOG(Main, Warn, "couldn't init AFP\n");
        // Leaves before the NPS and SCP steps and undoes nothing, so the caller still has volumes
        // and forks to clean up.
        return false;
    }
    if (GetNPSEnabled()) {
        QVLOG(Main, Debug, "init NPS...\n");
        Installed<AFPServerServices>::Get().InitializeNPS(GetNPSOutputPath());
    }
    if (GetSupportSCP()) {
        Installed<KerberosServices>::Get().InstallOrRemoveSCP(1);
    }
    return true;
}

void StopAFPServices() {
    QVLOG(Main, Debug, "shutting down sessions\n");
    ReportServiceStatus(SERVICE_STOP_PENDING, 0, 30000);
    Installed<AFPServerServices>::Get().ShutdownAFPServer();

    QVLOG(Main, Debug, "cleaning up forks\n");
    ReportServiceStatus(SERVICE_STOP_PENDING, 0, 30000);
    Installed<ForkServices>::Get().CleanupForks();

    QVLOG(Main, Debug, "cleaning up volumes\n");
    ReportServiceStatus(SERVICE_STOP_PENDING, 0, 30000);
    Installed<VolumeServices>::Get().ShutdownVolumes();

    QVLOG(Main, Debug, "cleaning up security\n");
    Installed<SecurityServices>::Get().CleanupAFPSecurity();

    if (GetNPSEnabled()) {
        QVLOG(Main, Debug, "shutting down NPS...\n");
        Installed<AFPServerServices>::Get().ShutdownNPS();
    }
}
