// The defaults of the print server's parts: not in this process.
#include "Service/print/print_components.h"

#include "Common/log_entry_points.h"

namespace {

void NotPresent(const char* what, const char* call) {
    QVLOG(PrintUtil, Debug, "%s: %s are not in this server\n", call, what);
}

}  // namespace

PrintQueueList& PrintQueueList::Default() {
    static PrintQueueList sDefault;
    return sDefault;
}

bool PrintQueueList::LoadQueuesFromRegistry() {
    NotPresent("print queues", "LoadQueuesFromRegistry");
    return true;
}

void PrintQueueList::StopAllQueues() { NotPresent("print queues", "StopAllQueues"); }

void PrintQueueList::StartOrStopAllPapSockets() { NotPresent("print queues", "StartOrStopAllPapSockets"); }

void PrintQueueList::ResetAutoDeleteTimersOnAllQueues(DWORD) {
    NotPresent("print queues", "ResetAutoDeleteTimersOnAllQueues");
}

PrintSessions& PrintSessions::Default() {
    static PrintSessions sDefault;
    return sDefault;
}

bool PrintSessions::InitializePrintSessions() {
    NotPresent("print listeners", "InitializePrintSessions");
    return true;
}

void PrintSessions::ShutdownPrintSessions() { NotPresent("print listeners", "ShutdownPrintSessions"); }

void PrintSessions::StartPrintServices() { NotPresent("print listeners", "StartPrintServices"); }

void PrintSessions::RestartPrintServices() { NotPresent("print listeners", "RestartPrintServices"); }
