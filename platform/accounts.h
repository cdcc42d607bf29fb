// Accounts and SIDs: the system's users and groups (through NSS, so local,
// LDAP, SSSD and winbind accounts alike) named by Windows SIDs, and the
// lookups between SIDs and account names.
//
// Mapping (the algorithmic one Samba uses, so the same tree shared over SMB
// shows the same owners): the machine's account domain has a SID
// S-1-5-21-a-b-c made once at random and kept in the registry store; user
// uid is that SID with RID 2 * uid + 1000, group gid with RID 2 * gid +
// 1001. Well-known SIDs keep their meaning: Everyone, the anonymous logon
// (the account configured as anonymous, default "nobody"), SYSTEM, the
// creator SIDs, and the BUILTIN aliases, of which Administrators is the
// configured administrators group (default "root").
//
// Names: a user or group keeps the spelling NSS gives it. A name lookup
// takes "name" or "DOMAIN\name" (DOMAIN being the account domain, BUILTIN
// or NT AUTHORITY), tries the exact spelling, then lower case, then a
// case-insensitive match among the accounts NSS can list. Where a user and
// a group share a name (a user's private group), the user is found unless
// the caller prefers groups.
//
// Errors (Windows codes): ERROR_NONE_MAPPED for a SID or name with no
// account, ERROR_INVALID_SID for a malformed SID, ERROR_REGISTRY_IO_FAILED
// when the machine SID can be neither read nor kept.
#pragma once

#include "platform/sid.h"
#include "platform/text.h"
#include "platform/token.h"
#include "platform/win_types.h"

#include <cstdint>
#include <string>
#include <vector>

enum SID_NAME_USE {
    SidTypeUser = 1,
    SidTypeGroup,
    SidTypeDomain,
    SidTypeAlias,
    SidTypeWellKnownGroup,
    SidTypeDeletedAccount,
    SidTypeInvalid,
    SidTypeUnknown,
    SidTypeComputer,
};

// The account names the well-known SIDs stand for until the service's
// settings say otherwise (the security layer's settings start from these).
inline constexpr const char* kDefaultAdministratorsGroup = "root";
inline constexpr const char* kDefaultAnonymousAccount = "nobody";

// The account names the well-known SIDs stand for. Takes effect for every
// lookup after the call.
void SetAccountMappingNames(const std::string& administratorsGroup, const std::string& anonymousAccount);
// Moves on at each SetAccountMappingNames: what was derived from the SIDs
// of ids under an older count may no longer hold.
std::uint64_t AccountMappingGeneration();

// The machine's account domain: its SID (made and stored on first use) and
// its name (the computer's NetBIOS name, upper case).
DWORD GetAccountDomainSid(Sid* sid);
WString GetAccountDomainName();

// The SIDs of a uid and a gid; false when the id has no SID (beyond the
// mapping's range) or the machine SID is unavailable.
bool GetSidForUid(DWORD uid, Sid* sid);
bool GetSidForGid(DWORD gid, Sid* sid);
// The ids a SID stands for; false for SIDs of no local account.
bool GetUidForSid(const Sid& sid, DWORD* uid);
bool GetGidForSid(const Sid& sid, DWORD* gid);

// The SID's account name, the name of its domain (empty for Everyone and the
// creator SIDs) and what it is.
DWORD LookupAccountSidW(const Sid& sid, WString* name, WString* domain, SID_NAME_USE* use);
DWORD LookupAccountNameW(const WString& name, bool preferGroup, Sid* sid, WString* domain, SID_NAME_USE* use);

// What the account database says of a user beyond its ids: its home
// directory (NSS), and whether the account is disabled (its expiry date
// has passed) or locked (its password is locked) as the shadow database
// says; both stay false when that database cannot be read (not root).
struct UserAccountInfo {
    std::string mName;
    std::string mHomeDirectory;
    bool mDisabled = false;
    bool mLockedOut = false;
};
// ERROR_NO_SUCH_USER when NSS has no account with the uid.
DWORD GetUserAccountInfo(DWORD uid, UserAccountInfo* info);

// A token's user and primary group as SIDs (false when they have none).
bool GetTokenUserSid(const AccessToken& token, Sid* sid);
bool GetTokenPrimaryGroupSid(const AccessToken& token, Sid* sid);
