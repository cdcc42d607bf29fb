/*
 * Runs a private cupsd on a free loopback port, with its configuration, spool, state and logs in a
 * folder of the test's. Start lays out the folder, gathers the helper programs, writes both
 * configuration files, launches the daemon and polls it until it answers. The folder and port
 * recorded at the beginning of Start are what the query methods work from, so they are of use only
 * afterwards. The destructor stops the process, also when Start gave up waiting for it.
 */
#include "tests/support/ScratchCupsd.h"

#include "platform/files.h"
#include "tests/support/FreePort.h"
#include "tests/support/TempRoot.h"
#include "tests/support/Wait.h"

#include <sys/stat.h>
#include <unistd.h>

namespace {

const char* kCupsd = "/usr/sbin/cupsd";

}  // namespace

bool ScratchCupsd::Installed() { return access(kCupsd, X_OK) == 0; }

bool ScratchCupsd::Start(const std::string& folder, const std::vector<std::string>& backends, std::string* why) {
    mFolder = folder;
    mPort = FreeTCPPort();
    // cupsd's filters run as lp and read the spool: the folder must let them in.
    chmod(folder.c_str(), 0755);
    for (const char* sub : {"", "/spool", "/cache", "/state", "/tmp", "/ppd", "/bin", "/bin/backend"}) {
        CreateFolderTree(folder + sub, 0755);
    }
    // Mode 0710 with group lp lets the filters pass through to files they know by name but not
    // list the spool.
    chmod((folder + "/spool").c_str(), 0710);
    std::string output;
    RunProgram({"chown", "root:lp", folder + "/spool"}, &output);
    // Any user may create files here, and the sticky bit keeps users from removing each other's.
    chmod((folder + "/tmp").c_str(), 01777);
    // The backend folder is not linked like these: it is a real one, so that it holds only the
    // backends the test names.
    for (const char* sub : {"filter", "daemon", "cgi-bin", "notifier", "monitor", "driver"}) {
        RunProgram({"ln", "-s", std::string("/usr/lib/cups/") + sub, folder + "/bin/" + sub}, &output);
    }
    for (const std::string& backend : backends) {
        if (RunProgram({"install", "-m", "0700", "/usr/lib/cups/backend/" + backend, folder + "/bin/backend/" + backend},
                       &output) != 0) {
            *why = "cannot copy the " + backend + " backend: " + output;
            return false;
        }
    }
    // No authentication is asked for, so client programs can administer this cupsd without a
    // password prompt.
    WriteFileText(folder + "/cupsd.conf",
                  "Listen 127.0.0.1:" + std::to_string(mPort) +
                      "\nLogLevel debug\nWebInterface No\nBrowsing No\nDefaultAuthType None\n"
                      "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                      "<Policy default>\n  JobPrivateAccess all\n  JobPrivateValues none\n  <Limit All>\n"
                      "    Order deny,allow\n  </Limit>\n</Policy>\n");
    // ServerBin points at the folder's own bin, which is what makes cupsd use the copied backends;
    // DataDir stays the system's.
    WriteFileText(folder + "/cups-files.conf",
                  "ServerRoot " + folder + "\nRequestRoot " + folder + "/spool\nCacheDir " + folder +
                      "/cache\nStateDir " + folder + "/state\nTempDir " + folder + "/tmp\nErrorLog " + folder +
                      "/error_log\nAccessLog " + folder + "/access_log\nPageLog " + folder +
                      "/page_log\nServerBin " + folder + "/bin\nDataDir /usr/share/cups\nUser lp\nGroup lp\n"
                      "SystemGroup root\nFileDevice No\n");
    // With -f cupsd stays in the foreground, so mPid remains the daemon's own.
    mProgram = StartProgram({kCupsd, "-f", "-c", folder + "/cupsd.conf", "-s", folder + "/cups-files.conf"});
    if (mProgram.mPid <= 0) {
        *why = "cupsd did not start";
        return false;
    }
    // A started process may not be listening yet, so lpstat is asked repeatedly. The text is
    // checked as well as the status: "is not running" does not contain "is running".
    const bool up = WaitForMemoryState([&] {
        return RunProgram({"lpstat", "-h", Server(), "-r"}, &output) == 0 &&
               output.find("is running") != std::string::npos;
    });
    if (!up) {
        *why = "cupsd does not answer: " + output + ErrorLog();
        return false;
    }
    return true;
}

ScratchCupsd::~ScratchCupsd() {
    if (mProgram.mPid > 0) {
        StopProgram(mProgram);
        std::string ignored;
        FinishProgram(mProgram, &ignored);
    }
}

std::string ScratchCupsd::Server() const { return "127.0.0.1:" + std::to_string(mPort); }

std::string ScratchCupsd::PrinterPPD(const std::string& printer) const {
    // A printer without a readable PPD gives an empty string, and no read is attempted.
    return access((mFolder + "/ppd/" + printer + ".ppd").c_str(), R_OK) == 0
               ? ReadFileText(mFolder + "/ppd/" + printer + ".ppd")
               : std::string();
}

std::string ScratchCupsd::ErrorLog() const {
    return access((mFolder + "/error_log").c_str(), R_OK) == 0 ? ReadFileText(mFolder + "/error_log") : std::string();
}
