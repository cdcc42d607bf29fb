// Windows' access-check rules over a security descriptor: who may do what
// to an item, decided from the descriptor and the SIDs of the asking
// token. Pure: no I/O, no accounts; the NT file layer and the security
// layer both decide through it.
//
// Rules: generic rights (asked for or granted by an ACE) are mapped through
// the generic mapping first; a NULL DACL grants everything and an empty one
// nothing; inherit-only ACEs take no part; ACEs are taken in order, so a
// deny met before the allow of the same right wins (a canonical DACL puts
// every explicit deny first); the owner is implicitly granted READ_CONTROL
// and WRITE_DAC unless the DACL names OWNER RIGHTS, whose ACEs then apply
// to the owner instead; WRITE_OWNER also comes from the take-ownership
// privilege; ACCESS_SYSTEM_SECURITY only from the security privilege.
// MAXIMUM_ALLOWED asks for everything the descriptor grants.
//
// Errors: STATUS_ACCESS_DENIED when a right asked for is not granted, or
// when MAXIMUM_ALLOWED alone finds nothing granted.
#pragma once

#include "platform/nt_status.h"
#include "platform/security_descriptor.h"
#include "platform/token.h"

#include <vector>

struct GENERIC_MAPPING {
    ACCESS_MASK GenericRead;
    ACCESS_MASK GenericWrite;
    ACCESS_MASK GenericExecute;
    ACCESS_MASK GenericAll;
};

// Files' and folders' mapping (FILE_GENERIC_READ ... FILE_ALL_ACCESS).
extern const GENERIC_MAPPING kFileGenericMapping;

// Replaces the generic bits of `mask` by what the mapping says.
void MapGenericMask(ACCESS_MASK* mask, const GENERIC_MAPPING& mapping);

// Privileges that take part in the check.
constexpr DWORD kPrivilegeTakeOwnership = 0x1;
constexpr DWORD kPrivilegeSecurity = 0x2;

// Who asks: the token's SIDs (user first) and privileges.
struct AccessSubject {
    std::vector<Sid> mSids;
    DWORD mPrivileges = 0;
    bool Has(const Sid& sid) const;
};

// The SIDs a token stands for: its user, its groups, Everyone, and
// Authenticated Users unless it is the anonymous logon. Uses the token's
// own SIDs when it carries them, otherwise the mapping of its ids.
AccessSubject SubjectForToken(const AccessToken& token);

NTSTATUS SeAccessCheck(const SecurityDescriptor& sd, const AccessSubject& subject, ACCESS_MASK desired,
                       const GENERIC_MAPPING& mapping, ACCESS_MASK* granted);

// The rights a SID alone would have: the union of the allow ACEs naming it
// less what deny ACEs naming it took away first (the rule of the effective
// rights of one trustee). A NULL DACL gives every file right.
ACCESS_MASK EffectiveRightsForSid(const SecurityDescriptor& sd, const Sid& sid, const GENERIC_MAPPING& mapping);
