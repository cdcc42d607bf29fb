// The process entry of the quorvant executable: the service, its installer
// and its remover (see startup.h for the command line).
#include "Common/ServiceQVNService.h"
#include "Service/host/host_os.h"
#include "Service/host/service_entry.h"
#include "Service/host/service_wiring.h"
#include "platform/files.h"
#include "platform/process_memory.h"
#include "platform/service_dispatcher.h"

namespace {

// The control signals before anything else, even the static objects of
// the libraries: a stop that comes while the process starts is kept for
// the service, never the end of it. (Before this runs, the process is
// its starter's: one that must not lose such a stop starts it with the
// signals blocked, and they wait.)
__attribute__((constructor(101))) void TakeControlSignalsFirst() { TakeServiceControlSignals(); }

}  // namespace

int main(int argc, char** argv) {
    // Before the threads: every arena starts with the server's settings.
    UseServerAllocatorSettings();
    // Before anything makes a file: the permissions of what the service
    // makes are its own, never those of the shell that started it.
    UseServiceCreationMask();
    // The seams first, so that the service object's first settings read
    // already reaches the server's own subsystems.
    InstallServiceWiring();
    // The one service object: made before anything else runs (it opens the
    // start-up log) and destroyed when the process ends.
    static ServiceQVNService sService;
    LoadOSVersion();
    return Main(sService, argc, argv);
}
