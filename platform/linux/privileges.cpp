// Privileges checked against the process's effective capabilities.
#include "platform/privileges.h"

#include "platform/win_errors.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <initializer_list>

namespace {

// True only if all the listed capabilities are in the effective set. An empty list passes once
// capget succeeds.
bool HasCapabilities(std::initializer_list<int> capabilities) {
    __user_cap_header_struct header{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    // Zero asks about the calling thread.
    header.pid = 0;
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0) {
        return false;
    }
    for (int capability : capabilities) {
        // The set is spread over 32-bit words: capability 38 is bit 6 of word 1.
        const int word = capability / 32;
        const unsigned bit = 1u << (capability % 32);
        if (word >= _LINUX_CAPABILITY_U32S_3 || !(data[word].effective & bit)) {
            return false;
        }
    }
    return true;
}

struct Entry {
    const char* mName;
    // The list does not own its array, which lives as long as the static table.
    std::initializer_list<int> mCapabilities;
};

const Entry kTable[] = {
    {"SeSecurityPrivilege", {CAP_SYS_ADMIN}},
    {"SeTakeOwnershipPrivilege", {CAP_CHOWN}},
    {"SeTcbPrivilege", {CAP_SETUID, CAP_SETGID}},
    {"SeBackupPrivilege", {CAP_DAC_READ_SEARCH}},
    {"SeRestorePrivilege", {CAP_DAC_OVERRIDE, CAP_FOWNER}},
    {"SeChangeNotifyPrivilege", {}},
};

}  // namespace

// Nothing is switched on here: the answer says whether the capabilities are already effective.
// Names must match exactly.
DWORD EnableProcessPrivilege(const char* name) {
    for (const Entry& entry : kTable) {
        if (std::strcmp(entry.mName, name) == 0) {
            return HasCapabilities(entry.mCapabilities) ? ERROR_SUCCESS : ERROR_NOT_ALL_ASSIGNED;
        }
    }
    return ERROR_NO_SUCH_PRIVILEGE;
}

std::vector<std::string> PrivilegeNames() {
    std::vector<std::string> names;
    for (const Entry& entry : kTable) {
        names.emplace_back(entry.mName);
    }
    return names;
}

// This looks at the effective user alone, so it can differ from what the capability checks say.
bool ProcessIsPrivileged() { return geteuid() == 0; }
