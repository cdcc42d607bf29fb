// What a token holds, class by class, as the server's log and its checks
// read it: the user, the owner and primary group new items get, the
// groups with their attributes, the privileges, the default DACL of items
// that inherit nothing, and the token's source.
//
// On Linux a token is ids: the user and groups are the SIDs of those ids
// (or the token's own SIDs), together with Everyone and, for any logon but
// the anonymous one, Authenticated Users, every group mandatory and
// enabled. The privileges are the capabilities the service process holds
// (platform/privileges.h) for the service's own token and for root's;
// any other token has only SeChangeNotifyPrivilege, which every process
// has. The owner is the user; the default DACL gives the user and SYSTEM
// every file right. The source is "*SYSTEM*" for the service's own token
// and "Quorvant" for the tokens of its logons.
//
// Errors: ERROR_INVALID_HANDLE for a null token, ERROR_NONE_MAPPED when
// the user or primary group has no SID.
#pragma once

#include "platform/security_descriptor.h"
#include "platform/sid.h"
#include "platform/token.h"
#include "platform/win_types.h"

#include <string>
#include <vector>

constexpr DWORD SE_GROUP_MANDATORY = 0x00000001;
constexpr DWORD SE_GROUP_ENABLED_BY_DEFAULT = 0x00000002;
constexpr DWORD SE_GROUP_ENABLED = 0x00000004;
constexpr DWORD SE_GROUP_OWNER = 0x00000008;
constexpr DWORD SE_PRIVILEGE_ENABLED_BY_DEFAULT = 0x00000001;
constexpr DWORD SE_PRIVILEGE_ENABLED = 0x00000002;

// The length of a token source's name.
constexpr std::size_t kTokenSourceNameLength = 8;

struct TokenGroup {
    Sid mSid;
    DWORD mAttributes = 0;
};

struct TokenPrivilege {
    std::string mName;
    DWORD mAttributes = 0;
};

DWORD GetTokenUser(const TokenRef& token, Sid* user);
DWORD GetTokenOwner(const TokenRef& token, Sid* owner);
DWORD GetTokenPrimaryGroup(const TokenRef& token, Sid* group);
DWORD GetTokenGroups(const TokenRef& token, std::vector<TokenGroup>* groups);
DWORD GetTokenPrivileges(const TokenRef& token, std::vector<TokenPrivilege>* privileges);
DWORD GetTokenDefaultDacl(const TokenRef& token, Acl* dacl);
// Exactly kTokenSourceNameLength characters.
DWORD GetTokenSource(const TokenRef& token, std::string* name);
