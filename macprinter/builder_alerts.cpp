#include "macprinter/builder_alerts.h"

#include <cstdio>
#include <cstring>

namespace {

// Names and texts from the URL or the server reach a terminal: controls
// that could drive it are shown as "?".
std::string Printable(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) {
            c = '?';
        }
    }
    return out;
}

void PrintAlert(const std::string& message, const std::string& informative) {
    std::printf("%s\n", Printable(message).c_str());
    if (!informative.empty()) {
        std::printf("%s\n", Printable(informative).c_str());
    }
}

}  // namespace

void ShowTerminalAlert(const std::string& message, const std::string& informative) {
    PrintAlert(message, informative);
    std::printf("Press Enter to close.\n");
    std::fflush(stdout);
    char line[64];
    if (std::fgets(line, sizeof line, stdin) == nullptr) {
        clearerr(stdin);
    }
}

bool AskTerminalQuestion(const std::string& message, const std::string& informative) {
    PrintAlert(message, informative);
    std::printf("[y/N] ");
    std::fflush(stdout);
    char line[64];
    if (std::fgets(line, sizeof line, stdin) == nullptr) {
        std::printf("\n");
        return false;  // end of input or an interrupt: no
    }
    return line[0] == 'y' || line[0] == 'Y';
}
