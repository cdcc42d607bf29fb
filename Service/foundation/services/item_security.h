// Applying an owner, a group and AFP access rights to an open file or
// folder by the server's permission model: with UNIX permissions on, as an
// AFP ACL with UNIX-permission semantics; otherwise as a plain owner, group
// and DACL. Callers need not know which model the server runs.
#pragma once

#include "Service/foundation/services/neighbour_services.h"

// Owner and group IDs and the rights word (owner bits 0-2, group 8-10,
// everyone 16-18: search, read, write) are in/out: on return they hold
// what the security layer read back from the item. `isDirectory` and
// `lastCmdWasSETACL` matter only to the UNIX model. True when the new
// security was written; false when the item's security could not be read,
// an ID has no account, or the write failed.
bool SetSecurityInfoByHandle(SecurityItemHandle item, DWORD* ownerID, DWORD* groupID, DWORD* accessRights,
                             bool isDirectory, bool lastCmdWasSETACL);
