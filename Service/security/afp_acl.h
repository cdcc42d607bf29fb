// AFP access control lists on items: an item's DACL read as an AFP ACL, an
// AFP ACL merged into the item's DACL and written, and the repair that
// gives a new or moved item its folder's inheritable entries.
//
// Lists are growable: a class of entries or a new DACL has no fixed size.
// The AFP list given to BuildNewACL and SetFileOrDirACL is in network order
// and is converted to host order in place.
//
// Errors: GetFileOrDirACL, BuildNewACL and SetFileOrDirACL answer AFP
// result codes (0 success; afpParmErr for an entry of an unknown kind;
// afpAccessDenied when an entry's UUID names no account, nothing written)
// or, from the commit, the Windows error; FixupACL a Windows error.
#pragma once

#include "Common/StImpersonator.h"
#include "Service/foundation/services/afp_result_codes.h"
#include "Service/security/QVSecurityDescriptor.h"
#include "Service/security/afp_acl_format.h"

AFPResult GetFileOrDirACL(HANDLE fileHandle, AFP_ACL* acl, QVSecurityDescriptor* sd, bool skipInherited,
                          BYTE skipUNIXPermissionAces, bool forMac);
// 0 or an AFP result code; on success `newDacl` holds the merged DACL.
LONG BuildNewACL(AFP_ACL* acl, QVSecurityDescriptor& sd, Acl* newDacl, bool isDirectory, WORD inheritDisp,
                 bool fromMac, bool newOwner, bool newGroup, DWORD flags);
LONG SetFileOrDirACL(HANDLE fileHandle, AFP_ACL* acl, QVSecurityDescriptor* sd, const Sid* newOwner,
                     const Sid* newGroup, DWORD flags, bool isDirectory, WORD inheritDisp, bool fromMac);
DWORD FixupACL(HANDLE parentHandle, HANDLE itemHandle, const ImpersonationSession* session, bool isDirectory,
               bool addOwner);

void DumpACL(const Acl* dacl, bool force);
void DumpAFPACL(const AFP_ACL* acl, bool force);
