// The host's print services, answered by print support.
#include "Service/print/print_services.h"

#include "Service/print/PrintLogFormat.h"
#include "Service/print/print_components.h"
#include "Service/print/print_util.h"

// Passes the host's print calls on to print support's global functions and to the installed queue
// list and sessions; the leading :: picks the global function, as the plain name would make the
// method call itself.
bool QVPrintServices::InitializePrintSupport() { return ::InitializePrintSupport(); }

void QVPrintServices::ShutdownPrintSupport() { ::ShutdownPrintSupport(); }

void QVPrintServices::ResetAutoDeleteTimersOnAllQueues(DWORD which) {
    Installed<PrintQueueList>::Get().ResetAutoDeleteTimersOnAllQueues(which);
}

void QVPrintServices::LoadPrintServerSettings(bool updateNonRefreshableSettings) {
    ::LoadPrintServerSettings(updateNonRefreshableSettings);
}

void QVPrintServices::LoadPrintLogFormat() { ::LoadPrintLogFormat(); }

DWORD QVPrintServices::GetPrintServerState(WString* text) { return Installed<PrintSessions>::Get().GetPrintServerStatus(text); }
