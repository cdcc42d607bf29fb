// Windows privileges as the Linux capabilities that give the same power,
// for the service's own process:
//   SeSecurityPrivilege       CAP_SYS_ADMIN (the trusted attribute that keeps descriptors)
//   SeTakeOwnershipPrivilege  CAP_CHOWN
//   SeTcbPrivilege            CAP_SETUID and CAP_SETGID (acting as another user)
//   SeBackupPrivilege         CAP_DAC_READ_SEARCH
//   SeRestorePrivilege        CAP_DAC_OVERRIDE and CAP_FOWNER
//   SeChangeNotifyPrivilege   nothing (every process may watch what it can read)
// "Enabling" one checks that the process holds those capabilities in its
// effective set; nothing is raised that the process was not given.
//
// Errors: ERROR_NO_SUCH_PRIVILEGE for a name outside the table,
// ERROR_NOT_ALL_ASSIGNED when a capability is missing.
#pragma once

#include "platform/win_types.h"

#include <string>
#include <vector>

DWORD EnableProcessPrivilege(const char* name);
// Every privilege name the table above knows, in its order.
std::vector<std::string> PrivilegeNames();
// Whether the process runs with the service's full identity (root).
bool ProcessIsPrivileged();
