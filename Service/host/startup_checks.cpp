// The start-up checks of the service's folders, event log and registry
// store.
#include "Service/host/startup_checks.h"

#include "Common/event_log.h"
#include "Common/ServiceQVNService.h"
#include "Common/log_entry_points.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/win_errors.h"

#include <cstdio>
#include <string>

namespace {

// Callers pass `problem` without a final full stop, since one is added here. The finished text
// goes out through "%s", so a percent sign in a folder name is printed as it stands.
void ReportCannotStart(const std::string& problem) {
    const std::string text = "Quorvant cannot start: " + problem + ".";
    QVLOG(CindralServices, Error, "%s\n", text.c_str());
    AddMessageToEventLogA(EVENTLOG_ERROR_TYPE, "%s", text.c_str());
    std::fprintf(stderr, "%s\n", text.c_str());
}

}  // namespace

bool CheckServiceFilesAtStart(ServiceQVNService& service) {
    for (std::string folder : {QvntStateDir(), QvntLogDir(), QvntRunDir()}) {
        // Works on the loop's own copy and needs a non-empty path: "/a/run/" becomes "/a/run". The
        // first folder that fails ends the checks.
        folder.pop_back();  // the trailing slash
        std::string problem;
        if (CheckFolderWritable(folder, kMinimumFreeSpaceForStart, &problem) != ERROR_SUCCESS) {
            ReportCannotStart(problem);
            return false;
        }
    }
    // Gives no result here, so the event log's condition cannot make this function return false.
    PrepareEventLogAtStart();
    // Any message for this failure has to come from the method itself.
    if (!service.VerifyRegistryStoreSecurity()) {
        return false;
    }
    std::string problem;
    if (CheckRegistryStoreIntegrity(&problem) != ERROR_SUCCESS) {
        ReportCannotStart(problem +
                          ". Restore it from a backup, or move it aside and install the service again "
                          "('quorvant -install'), which starts from the default settings");
        return false;
    }
    return true;
}
