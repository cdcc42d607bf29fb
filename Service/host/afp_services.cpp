// Starting and stopping the AFP file services in their order.
#include "Service/host/afp_services.h"

#include "Common/log_entry_points.h"
#include "Service/host/base/server_settings.h"
#include "Service/host/services/neighbour_services.h"
#include "Service/host/services/server_settings_setters.h"
#include "Service/host/service_entry.h"
#include "platform/service_manager.h"

bool StartAFPServices() {
    QVLOG(Main, Debug, "init volumes...\n");
    ReportServiceStatus(SERVICE_START_PENDING, 0, 30000);
    GetVolumeServices().InitializeVolumes();

    QVLOG(Main, Debug, "init forks...\n");
    ReportServiceStatus(SERVICE_START_PENDING, 0, 30000);
    GetForkServices().InitializeForks();

    if (GetAllowKerberosLogin()) {
        GetKerberosServices().RegisterKerberosSPN();
    }

    QVLOG(Main, Debug, "init sessions...\n");
    ReportServiceStatus(SERVICE_START_PENDING, 0, 30000);
    if (!GetAFPServerServices().InitializeAFPServer()) {
        QVLOG(Main, Warn, "couldn't init AFP\n");
        return false;
    }
    if (GetNPSEnabled()) {
        QVLOG(Main, Debug, "init NPS...\n");
        GetAFPServerServices().InitializeNPS(GetNPSOutputPath());
    }
    if (GetSupportSCP()) {
        GetKerberosServices().InstallOrRemoveSCP(1);
    }
    return true;
}

void StopAFPServices() {
    QVLOG(Main, Debug, "shutting down sessions\n");
    ReportServiceStatus(SERVICE_STOP_PENDING, 0, 30000);
    GetAFPServerServices().ShutdownAFPServer();

    QVLOG(Main, Debug, "cleaning up forks\n");
    ReportServiceStatus(SERVICE_STOP_PENDING, 0, 30000);
    GetForkServices().CleanupForks();

    QVLOG(Main, Debug, "cleaning up volumes\n");
    ReportServiceStatus(SERVICE_STOP_PENDING, 0, 30000);
    GetVolumeServices().ShutdownVolumes();

    QVLOG(Main, Debug, "cleaning up security\n");
    GetSecurityServices().CleanupAFPSecurity();

    if (GetNPSEnabled()) {
        QVLOG(Main, Debug, "shutting down NPS...\n");
        GetAFPServerServices().ShutdownNPS();
    }
}
