// Owner and group IDs, the AFP access-rights word and UNIX modes of items,
// read from their descriptors, and the two ways of writing a client's
// change of them: as AFP entries with UNIX-permission semantics merged into
// the DACL, or as plain owner, group and DACL entries.
//
// Invariants: writes are serialised process-wide (the UNIX permission
// lock); after every write attempt the caller's owner, group and rights
// hold what the item now has. A request for what the item already has is
// a success. An owner that is not a user account is never set.
//
// Errors: the Get* functions answer false (or, GetSpecificAccessRights, a
// Windows error); a failed evaluation is an error, never "no rights".
#pragma once

#include "Service/security/QVSecurityDescriptor.h"
#include "platform/token.h"

constexpr DWORD kAFPUnknownAccountID = 0x10000;

bool GetAccessRightsFromDACL(const Acl* dacl, const Sid* ownerSid, DWORD groupID, const Sid* groupSid,
                             DWORD* rights, bool* allInherited);
bool GetFolderSecurityInfoFromSD(HANDLE handle, DWORD* ownerID, DWORD* groupID, DWORD* rights, bool* allInherited,
                                 const QVSecurityDescriptor& sd);
bool GetFolderSecurityInfoByHandle(HANDLE handle, DWORD* ownerID, DWORD* groupID, DWORD* rights, bool* allInherited);
bool GetFolderUserAccessRightsFromSIDandTokenBySD(const TokenRef& token, DWORD* rights, const QVSecurityDescriptor& sd);
bool GetFolderUserAccessRightsFromSIDandTokenByHandle(HANDLE handle, const TokenRef& token, DWORD* rights);
bool GetCompleteFolderUserAccessRights(HANDLE handle, const TokenRef& token, DWORD* userRights, DWORD* ownerID,
                                       DWORD* groupID, DWORD* classRights, bool* allInherited);
DWORD GetSpecificAccessRights(HANDLE handle, const TokenRef& token, const Sid& sid, ACCESS_MASK* mask);

bool SetSecurityInfoByHandleUNIX(HANDLE handle, DWORD* ownerID, DWORD* groupID, DWORD* rights, bool isDirectory,
                                 bool lastCmdWasSETACL);
bool SetSecurityInfoByHandleBasic(HANDLE handle, DWORD* ownerID, DWORD* groupID, DWORD* rights);
