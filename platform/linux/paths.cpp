// The QVNT_ROOT prefix and the server's folders beneath it.
#include "platform/paths.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>

// Exactly one slash ends up between the parts: "/a/" and "//b" give "/a/b". An empty folder
// returns the name untouched, with its leading slashes.
std::string JoinPath(const std::string& folder, const std::string& name) {
    if (folder.empty()) {
        return name;
    }
    std::string result = folder;
    if (result.back() != '/') {
        result += '/';
    }
    std::size_t start = 0;
    while (start < name.size() && name[start] == '/') {
        ++start;
    }
    result.append(name, start, std::string::npos);
    return result;
}

std::string QvntRoot() {
    const char* root = std::getenv("QVNT_ROOT");
    // An empty variable counts as unset, so the string holds at least one character and back()
    // below is valid.
    std::string result = (root != nullptr && root[0] != '\0') ? root : "/";
    if (result.back() != '/') {
        result += '/';
    }
    return result;
}

std::string QvntStateDir() { return QvntRoot() + "var/lib/quorvant/"; }

std::string QvntLogDir() { return QvntRoot() + "var/log/quorvant/"; }

std::string QvntRunDir() { return QvntRoot() + "run/quorvant/"; }

std::string QvntSpoolDir() { return QvntRoot() + "var/spool/quorvant/"; }

std::string GetExecutablePath() {
    char buffer[PATH_MAX];
    // readlink writes no terminating zero, so the string is built from the returned length. A
    // failed read gives an empty string.
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) {
        return {};
    }
    return std::string(buffer, static_cast<std::size_t>(n));
}
