// The defaults of the print server's parts: not in this process.
#include "Service/print/print_components.h"

#include "Common/log_entry_points.h"
#include "Service/foundation/services/neighbour_services.h"
#include "Service/print/vessik_job.h"

namespace {

// The log line begins with the call, not with `what`: the arguments ("print queues", "AddJob")
// give "AddJob: print queues are not in this server".
void NotPresent(const char* what, const char* call) {
    QVLOG(PrintUtil, Debug, "%s: %s are not in this server\n", call, what);
}

// At the start of print support the log says what this server does not do.
void NotPresentAtStart(const char* what) { QVLOG(PrintUtil, Warn, "%s: not present in this process yet, not started.\n", what); }

}  // namespace

// Built on the first call and kept until the process ends, so the reference stays valid for
// callers that hold on to it.
PrintQueueList& PrintQueueList::Default() {
    static PrintQueueList sDefault;
    return sDefault;
}

// Succeeds with nothing loaded: a missing queue list does not count as a failed start.
bool PrintQueueList::LoadQueuesFromRegistry() {
    NotPresentAtStart("The print queues");
    return true;
}

void PrintQueueList::StopAllQueues() { NotPresent("print queues", "StopAllQueues"); }

void PrintQueueList::StartOrStopAllPapSockets() { NotPresent("print queues", "StartOrStopAllPapSockets"); }

void PrintQueueList::ResetAutoDeleteTimersOnAllQueues(DWORD) {
    NotPresent("print queues", "ResetAutoDeleteTimersOnAllQueues");
}

// Leaves `found` untouched, so a caller must look at the result before reading it.
bool PrintQueueList::FindQueueByUTF8Name(const std::string&, PrintQueueLookup*) {
    NotPresent("print queues", "FindQueueByUTF8Name");
    return false;
}

bool PrintQueueList::CheckCodesInPostScript(const std::string&, const SpoolReader&) {
    NotPresent("print queues", "CheckCodesInPostScript");
    return false;
}

// The reference to the job is not touched, so the caller's pointer still owns the job after the
// false result.
bool PrintQueueList::AddJob(const std::string&, std::unique_ptr<vessik_job>&) {
    NotPresent("print queues", "AddJob");
    return false;
}

PrintSessions& PrintSessions::Default() {
    static PrintSessions sDefault;
    return sDefault;
}

bool PrintSessions::InitializePrintSessions() {
    NotPresentAtStart("The LPR and PAP listeners");
    return true;
}

void PrintSessions::ShutdownPrintSessions() { NotPresent("print listeners", "ShutdownPrintSessions"); }

void PrintSessions::StartPrintServices() { NotPresent("print listeners", "StartPrintServices"); }

void PrintSessions::RestartPrintServices() { NotPresent("print listeners", "RestartPrintServices"); }

// The text is optional. When it is given it is emptied, so that a string used for an earlier call
// does not keep its old status.
DWORD PrintSessions::GetPrintServerStatus(WString* text) {
    if (text != nullptr) {
        text->clear();
    }
    return kPrintServerState_NotRunning;
}
