// What the security layer sets up once for the process and the security
// steps done for guests: the privileges the service checks it holds, the
// fixed descriptors and DACLs (guest-created items, the service's own
// objects), and the start and clean-up of the descriptor cache.
//
// Invariants: the shared descriptors are built during start-up, before any
// session thread exists, and only read afterwards. FixSecurityForGuestObject
// always returns the thread to the session's impersonation.
#pragma once

#include "Common/StImpersonator.h"
#include "platform/security_descriptor.h"
#include "platform/token.h"

// False at the first privilege the process does not hold.
bool EnableSecurityPrivileges();
bool EnableTokenPrivilege(const char* privilege);

// Owner and group Everyone; allow Everyone GENERIC_ALL (object inherit,
// inherit only), then allow Everyone 0x1F01FF (container inherit).
bool BuildGuestSecurityDescriptor();
const SecurityDescriptor* GetGuestSecurityDescriptor();
// Gives a guest-created item the guest descriptor (when the setting
// GuestItemsOpenToEveryone is on).
void FixSecurityForGuestObject(HANDLE item, const ImpersonationSession* session);
// The same for a thread acting with the guest's token (null: the service).
void FixSecurityForGuestItem(HANDLE item, const TokenRef& guest);

// The two Everyone entries of the guest descriptor.
Acl CreateDefaultDACL();
// Two allow entries (flags 9 and 2, full key access 0xF003F) for each of
// the service's user, BUILTIN\Administrators and, when known, the primary
// domain's administrators.
Acl CreateQVNSecurityDACL();

// Heap records (length sizeof, handle not inheritable) whose descriptor
// holds the default DACL / the service DACL and no owner or group (the
// creator's apply); released with FreeSecurityAttributes (null ignored).
// The service's protected registry key is made with the service DACL (through
// QVObjectSecurity). The performance section keeps the platform's
// owner-only mode instead of the default DACL (see the platform's shared
// memory).
SECURITY_ATTRIBUTES* CreateDefaultSecurityAttributes();
SECURITY_ATTRIBUTES* CreateQVNSecurityAttributes();
void FreeSecurityAttributes(SECURITY_ATTRIBUTES* attributes);

// The descriptor cache's part of the AFP security start-up and clean-up.
void InitializeDescriptorSecurity();
void CleanupDescriptorSecurity();

// At debug level only: the token's user, owner, primary group, groups
// (with their attributes), privileges, default DACL and source.
void LogTokenInfo(const TokenRef& token);
