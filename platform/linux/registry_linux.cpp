// The parts of the registry that ask the system: who owns the store, and
// which machine names mean this one.
#include "platform/registry.h"

#include "platform/win_errors.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <strings.h>

namespace {

// Checks one path: owned by us, writable by no one else.
bool CheckOwnerAndMode(const std::string& path, const char* what, std::string* problem) {
    struct stat st {};
    // stat follows symbolic links, so the owner and mode checked are those of the target.
    if (stat(path.c_str(), &st) != 0) {
        *problem = std::string("the registry store's ") + what + " '" + path + "' cannot be examined: " +
                   std::strerror(errno);
        return false;
    }
    const uid_t self = geteuid();
    if (st.st_uid != self) {
        *problem = std::string("the registry store's ") + what + " '" + path + "' is owned by uid " +
                   std::to_string(st.st_uid) + ", not by the service account (uid " + std::to_string(self) +
                   "); change its owner with chown";
        return false;
    }
    // Mode 0664 has the group write bit (0020) and is refused; 0644 passes.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        *problem = std::string("the registry store's ") + what + " '" + path + "' (mode " + mode +
                   ") can be written by other accounts; remove their write permission with chmod go-w";
        return false;
    }
    return true;
}

}  // namespace

LONG CheckRegistryStoreSecurity(std::string* problem) {
    std::string ignored;
    // A caller that passes null still gets the verdict; the explanation then goes to a local
    // string.
    std::string& why = problem != nullptr ? *problem : ignored;
    const std::string path = RegistryStorePath();
    struct stat st {};
    // Errors other than ENOENT fall through to CheckOwnerAndMode, which meets them again and puts
    // them into words.
    if (stat(path.c_str(), &st) != 0 && errno == ENOENT) {
        return ERROR_SUCCESS;  // it will be made with the right owner and mode
    }
    // The folder counts as much as the file: whoever can write to it can put another file in the
    // store's place.
    const std::string folder = path.substr(0, path.rfind('/'));
    if (!CheckOwnerAndMode(path, "file", &why) || !CheckOwnerAndMode(folder, "folder", &why)) {
        return ERROR_ACCESS_DENIED;
    }
    return ERROR_SUCCESS;
}

LONG RegConnectRegistryA(const char* machineName, HKEY key, PHKEY result) {
    if (result == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    *result = nullptr;
    if (key != HKEY_LOCAL_MACHINE) {
        return ERROR_INVALID_HANDLE;
    }
    std::string machine = machineName != nullptr ? machineName : "";
    // "\\HOST" becomes "HOST"; a name of backslashes alone becomes empty and means this machine.
    while (!machine.empty() && machine[0] == '\\') {
        machine.erase(0, 1);
    }
    char host[HOST_NAME_MAX + 1] = {};
    // The last byte is left out of the size, so a name that is cut short still ends in a zero.
    gethostname(host, sizeof host - 1);
    // "alpha.lan" gives "alpha"; a name without a dot is kept whole, so both spellings match
    // below.
    const std::string shortHost = std::string(host).substr(0, std::string(host).find('.'));
    if (machine.empty() || machine == "." || strcasecmp(machine.c_str(), host) == 0 ||
        strcasecmp(machine.c_str(), shortHost.c_str()) == 0 || strcasecmp(machine.c_str(), "localhost") == 0) {
        *result = HKEY_LOCAL_MACHINE;
        return ERROR_SUCCESS;
    }
    // No other machine's registry can be reached through this call.
    return ERROR_BAD_NETPATH;
}
