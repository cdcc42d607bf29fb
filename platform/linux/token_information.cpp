// A token's contents by class, from its ids and the process's capabilities.
#include "platform/token_information.h"

#include "platform/access_check.h"
#include "platform/accounts.h"
#include "platform/nt_file.h"
#include "platform/privileges.h"
#include "platform/win_errors.h"

namespace {

// Answers queries about an access token: its user, groups, privileges, default access list and
// source. Identities come from the token's own SID list or from mapping its uid and gid to SIDs,
// and GetTokenUser is the base that the owner, group and default list queries build on. Results go
// out through pointers, with a Windows error code as the return value; a null token gives
// ERROR_INVALID_HANDLE. The service's token is recognised by being the same object as
// GetProcessToken(), so another token with equal ids doesn't count.
bool IsServiceToken(const TokenRef& token) { return token == GetProcessToken(); }

const Sid& Administrators() {
    static const Sid sSid = MakeSid(SECURITY_NT_AUTHORITY, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS});
    return sSid;
}

}  // namespace

DWORD GetTokenUser(const TokenRef& token, Sid* user) {
    if (!token) {
        return ERROR_INVALID_HANDLE;
    }
    // The first SID in the list is the user and takes precedence over the uid, which is mapped
    // only when the list is empty.
    if (!token->mSids.empty()) {
        *user = token->mSids.front();
        return ERROR_SUCCESS;
    }
    return GetSidForUid(token->mUid, user) ? ERROR_SUCCESS : ERROR_NONE_MAPPED;
}

DWORD GetTokenOwner(const TokenRef& token, Sid* owner) { return GetTokenUser(token, owner); }

// The opposite order to GetTokenUser: the gid mapping is tried first and the SID list is the
// fallback.
DWORD GetTokenPrimaryGroup(const TokenRef& token, Sid* group) {
    if (!token) {
        return ERROR_INVALID_HANDLE;
    }
    if (GetSidForGid(token->mGid, group)) {
        return ERROR_SUCCESS;
    }
    // A token made of SIDs names its primary group second.
    if (token->mSids.size() >= 2) {
        *group = token->mSids[1];
        return ERROR_SUCCESS;
    }
    return ERROR_NONE_MAPPED;
}

DWORD GetTokenGroups(const TokenRef& token, std::vector<TokenGroup>* groups) {
    groups->clear();
    if (!token) {
        return ERROR_INVALID_HANDLE;
    }
    const AccessSubject subject = SubjectForToken(*token);
    Sid user;
    GetTokenUser(token, &user);
    for (const Sid& sid : subject.mSids) {
        // The subject's SIDs include the user, who is not a group and is left out.
        if (sid == user) {
            continue;
        }
        DWORD attributes = SE_GROUP_MANDATORY | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED;
        if (sid == Administrators()) {
            attributes |= SE_GROUP_OWNER;  // may be made the owner of what it creates
        }
        groups->push_back({sid, attributes});
    }
    return ERROR_SUCCESS;
}

DWORD GetTokenPrivileges(const TokenRef& token, std::vector<TokenPrivilege>* privileges) {
    privileges->clear();
    if (!token) {
        return ERROR_INVALID_HANDLE;
    }
    // Tokens other than the service's and uid 0 list SeChangeNotifyPrivilege alone.
    const bool ofTheService = IsServiceToken(token) || token->mUid == 0;
    for (const std::string& name : PrivilegeNames()) {
        const bool everyone = name == "SeChangeNotifyPrivilege";
        if (!everyone && !ofTheService) {
            continue;
        }
        // A privilege is listed only if enabling it for the process succeeds, so this query does
        // more than read. SeChangeNotifyPrivilege skips that call.
        if (everyone || EnableProcessPrivilege(name.c_str()) == ERROR_SUCCESS) {
            privileges->push_back({name, SE_PRIVILEGE_ENABLED_BY_DEFAULT | SE_PRIVILEGE_ENABLED});
        }
    }
    return ERROR_SUCCESS;
}

DWORD GetTokenDefaultDacl(const TokenRef& token, Acl* dacl) {
    Sid user;
    const DWORD error = GetTokenUser(token, &user);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    // Full access for the user and for the local system account, nobody else. On an error above,
    // the caller's list is left untouched.
    dacl->mAces = {MakeAce(ACCESS_ALLOWED_ACE_TYPE, 0, FILE_ALL_ACCESS, user),
                   MakeAce(ACCESS_ALLOWED_ACE_TYPE, 0, FILE_ALL_ACCESS,
                           MakeSid(SECURITY_NT_AUTHORITY, {SECURITY_LOCAL_SYSTEM_RID}))};
    return ERROR_SUCCESS;
}

DWORD GetTokenSource(const TokenRef& token, std::string* name) {
    if (!token) {
        return ERROR_INVALID_HANDLE;
    }
    *name = IsServiceToken(token) ? "*SYSTEM*" : "Quorvant";
    return ERROR_SUCCESS;
}
