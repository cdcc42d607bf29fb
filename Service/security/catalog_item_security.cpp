// The security layer's answer to the catalog's question about an item's
// owner, group and rights: read from the item's descriptor, so that the
// UNIX privileges and access rights clients see are the item's own (see
// catalog_acl_services.h).
#include "Service/security/catalog_acl_services.h"

#include "Service/security/unix_permissions.h"
#include "platform/last_error.h"
#include "platform/win_errors.h"

DWORD QVCatalogACLServices::GetItemSecurity(HANDLE item, bool /*isDirectory*/, const CatalogUser* user,
                                            CatalogItemSecurity* security) {
    *security = CatalogItemSecurity{};
    bool allInherited = false;
    if (user == nullptr || user->mToken == nullptr) {
        if (!GetFolderSecurityInfoByHandle(item, &security->mOwnerID, &security->mGroupID,
                                           &security->mAccessRights, &allInherited)) {
            const DWORD error = GetLastError();
            return error != 0 ? error : ERROR_ACCESS_DENIED;
        }
        return 0;
    }
    // The catalog's user holds its token for as long as this call runs.
    const TokenRef token(TokenRef(), static_cast<const AccessToken*>(user->mToken));
    DWORD userRights = 0;
    if (!GetCompleteFolderUserAccessRights(item, token, &userRights, &security->mOwnerID, &security->mGroupID,
                                           &security->mAccessRights, &allInherited)) {
        const DWORD error = GetLastError();
        return error != 0 ? error : ERROR_ACCESS_DENIED;
    }
    security->mUserRights = userRights & ~kAFPRights_AllOwnerGroupEveryone;
    return 0;
}

DWORD QVCatalogACLServices::GetUserAccessRights(HANDLE item, bool isDirectory, const CatalogUser& user,
                                                DWORD startRights, DWORD* rights) {
    if (user.mToken == nullptr) {
        return CatalogSecurityServices::GetUserAccessRights(item, isDirectory, user, startRights, rights);
    }
    const TokenRef token(TokenRef(), static_cast<const AccessToken*>(user.mToken));
    DWORD word = startRights;
    if (!GetFolderUserAccessRightsFromSIDandTokenByHandle(item, token, &word)) {
        *rights = startRights;
        const DWORD error = GetLastError();
        return error != 0 ? error : ERROR_ACCESS_DENIED;
    }
    *rights = word;
    return 0;
}
