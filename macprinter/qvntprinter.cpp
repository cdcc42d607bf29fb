// qvntprinter: adds a local CUPS printer for a print queue of a Quorvant
// server from a "qvnt://host:port/Queue" URL.
//
//   qvntprinter URL                 asks nothing; the exit code says what happened
//   qvntprinter --alerts URL        messages and a yes/no confirmation in the terminal
//   qvntprinter --install-handler   opens qvnt: URLs of this desktop user with --alerts
#include "macprinter/builder_alerts.h"
#include "macprinter/http_fetch.h"
#include "macprinter/pebblet_exit.h"
#include "macprinter/printer_builder.h"
#include "macprinter/printer_url.h"
#include "macprinter/url_handler.h"

#include <curl/curl.h>
#include <libxml/parser.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::string OwnExecutable(const char* argv0) {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) {
        return argv0;
    }
    path[n] = '\0';
    return path;
}

std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

void OnSignal(int) { InterruptBuilder(); }

// Interrupts end a request as cancelled, through the same clean-up as
// every other end (the private PPD folder is removed).
void CatchInterrupts() {
    struct sigaction action{};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no restart: a waiting question returns
    for (const int s : {SIGINT, SIGTERM, SIGHUP}) {
        sigaction(s, &action, nullptr);
    }
}

int PrintUsage(const char* program) {
    std::printf("Usage: %s qvnt://host:port/Queue \n", program);
    return TNWPebbletExitOnError(ePebbletExit_Usage);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string self = OwnExecutable(argv[0]);
    if (argc < 2) {
        return PrintUsage(argv[0]);
    }
    const std::string first = argv[1];
    if (first == "--install-handler" && argc == 2) {
        return InstallURLHandler(self);
    }
    BuilderSettings settings;
    std::string urlText = first;
    if (first == "--alerts") {
        if (argc != 3) {
            return PrintUsage(argv[0]);
        }
        settings.mUseGUIAlerts = true;
        urlText = argv[2];
    } else if (argc != 2) {
        return PrintUsage(argv[0]);
    }
    CatchInterrupts();
    curl_global_init(CURL_GLOBAL_DEFAULT);
    xmlInitParser();
    // Beside the program in a build or install folder, else where the
    // package puts its data.
    settings.mGenericPPDPaths = {FolderOf(self) + "/Generic.ppd", FolderOf(self) + "/../share/qvntprinter/Generic.ppd"};
    if (!TakeRequestLock()) {
        const char* busy = "Failed to add the printer to your computer due to a previous request still being processed.";
        if (settings.mUseGUIAlerts) {
            ShowTerminalAlert(busy, "");
        } else {
            BuilderLog("%s", busy);
        }
        return TNWPebbletExitOnError(ePebbletExit_Internal);
    }
    int result = 0;
    {
        PrinterBuilder builder(AddPercentEscapes(urlText), std::move(settings));
        result = builder.Run();
    }
    xmlCleanupParser();
    curl_global_cleanup();
    return result;
}
