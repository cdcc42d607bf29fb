/*
 * Turns exit codes into log lines on standard error and in the system log. TNWPebbletExitOnError
 * picks the text through ExitText, logs it with BuilderLog and hands the same code back, so a
 * caller can log and return in one statement; the process is not ended here. BuilderLog formats
 * first and replaces control characters afterwards, so both outputs get the same line.
 */
#include "macprinter/pebblet_exit.h"

#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <string>

namespace {

const char* kBadURLText = "The printer has not been added because the provided URL was not valid.";
const char* kParseText = "The printer has not been added due to an error parsing the information from the server.";

const char* ExitText(int code) {
    switch (code) {
    case ePebbletExit_BadURL:
    case ePebbletExit_EmptyPath:
    case ePebbletExit_NoHost:
    case ePebbletExit_BadPort:
    case ePebbletExit_BadLPRPort:
        return kBadURLText;
    case ePebbletExit_ManyVersions:
    case ePebbletExit_NoVersion:
        return kParseText;
    case ePebbletExit_NewerVersion:
        return "Unable to add queue because the server requires a newer version of the Pebblet.";
    case ePebbletExit_NoQueue:
        return "The printer has not been added because the specified queue can not be found on the specified server.";
    case ePebbletExit_Cancelled:
        return "The printer has not been added due to user cancellation.";
    case ePebbletExit_BadDeviceURI:
        return "The printer has not been added because the device URI built was not valid. This may be caused by "
               "attempting to add a direct printer following a server upgrade without modifying the direct printer "
               "settings on the server.";
    case ePebbletExit_NoGenericPPD:
        return "The printer has not been added because the system's generic PPD could not be located.";
    // ePebbletExit_Internal has no case of its own and ends here, as does a number outside the
    // enum.
    default:
        return "The printer has not been added due to an internal error.";
    }
}

}  // namespace

void BuilderLog(const char* format, ...) {
    char line[2048];
    va_list arguments;
    va_start(arguments, format);
    // Longer text is cut to 2047 characters and still terminated, which the loop below relies on.
    std::vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    // Text from the network or the URL reaches a terminal here: no control
    // character may pass to it.
    for (char* c = line; *c != '\0'; ++c) {
        // Without the cast, bytes of UTF-8 text would be negative where char is signed and would
        // turn into "?".
        if ((static_cast<unsigned char>(*c) < 0x20 && *c != '\t') || *c == 0x7f) {
            *c = '?';
        }
    }
    std::fprintf(stderr, "qvntprinter: %s\n", line);
    // The line goes in as an argument, not as the format, because a logged URL may hold "%" signs.
    syslog(LOG_NOTICE, "%s", line);
}

int TNWPebbletExitOnError(int code) {
    // Handled before ExitText, which would give the internal error text for this code.
    if (code == ePebbletExit_Usage) {
        BuilderLog("This program requires an argument when invoked via the command line.");
        BuilderLog("%s", kBadURLText);
        return code;
    }
    BuilderLog("%s", ExitText(code));
    return code;
}
