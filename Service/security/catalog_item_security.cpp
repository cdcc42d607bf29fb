// The security layer's answer to the catalog's question about an item's
// owner, group and rights: read from the item's descriptor, so that the
// UNIX privileges and access rights clients see are the item's own (see
// catalog_acl_services.h).
#include "Service/security/catalog_acl_services.h"

#include "Service/foundation/services/item_security.h"
#include "Service/security/account_mapping.h"
#include "Service/security/afp_security_startup.h"
#include "Service/security/unix_permissions.h"
#include "platform/access_check.h"
#include "platform/last_error.h"
#include "platform/win_errors.h"

// Answers the catalog's questions about who owns an item and what a user may do with it, and
// writes owner, group and rights back. The reading methods come in two forms: one goes through the
// item's handle, the other decodes descriptor bytes the caller already holds, and both leave the
// access check to the security layer's helpers. User tokens are borrowed from the catalog for the
// length of a call and are not kept. The DWORD methods return 0 for success, so a failure that
// left no last error is turned into ERROR_ACCESS_DENIED.
DWORD QVCatalogACLServices::GetItemSecurity(HANDLE item, bool /*isDirectory*/, const CatalogUser* user,
                                            CatalogItemSecurity* security) {
    *security = CatalogItemSecurity{};
    bool allInherited = false;
    // Without a token there is nobody to check access for, so mUserRights keeps the value
    // CatalogItemSecurity{} gave it.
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
    // The owner/group/everyone bits belong in mAccessRights; masking them out leaves only bits
    // that speak of this user.
    security->mUserRights = userRights & ~kAFPRights_AllOwnerGroupEveryone;
    return 0;
}

DWORD QVCatalogACLServices::GetUserAccessRights(HANDLE item, bool isDirectory, const CatalogUser& user,
                                                DWORD startRights, DWORD* rights) {
    // The token decides before the handle is used, so the service's own requests are answered
    // without reading the descriptor here.
    if (user.mToken == nullptr) {
        return CatalogSecurityServices::GetUserAccessRights(item, isDirectory, user, startRights, rights);
    }
    // This shared_ptr constructor takes an empty owner, so the reference points at the token
    // without counting or deleting it. It must not be kept past the call.
    const TokenRef token(TokenRef(), static_cast<const AccessToken*>(user.mToken));
    // The check works on a copy, so a failure leaves the caller with exactly startRights and not a
    // half-changed word.
    DWORD word = startRights;
    if (!GetFolderUserAccessRightsFromSIDandTokenByHandle(item, token, &word)) {
        *rights = startRights;
        const DWORD error = GetLastError();
        return error != 0 ? error : ERROR_ACCESS_DENIED;
    }
    *rights = word;
    return 0;
}

namespace {

// A descriptor read elsewhere, as the security layer reads one through a
// handle. ERROR_INVALID_SECURITY_DESCR when its bytes do not decode.
DWORD LoadDescriptor(const std::vector<BYTE>& bytes, QVSecurityDescriptor* sd) {
    SecurityDescriptor decoded;
    const DWORD error = DecodeSecurityDescriptor(bytes, &decoded);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    // Reached only after a complete decode; on an error the caller's sd is left as it was.
    sd->SetDescriptor(decoded);
    return ERROR_SUCCESS;
}

// Keeps a failure from being returned as 0, which callers read as success: a last error of 5 comes
// back as 5, a last error of 0 as the fallback.
DWORD LastErrorOr(DWORD fallback) {
    const DWORD error = GetLastError();
    return error != 0 ? error : fallback;
}

}  // namespace

// Decodes the bytes once and uses the same descriptor for the item's word and for the user's
// check. When the second step fails, the owner, group and rights are already filled in, so callers
// must go by the returned error.
DWORD QVCatalogACLServices::GetItemSecurityFromDescriptor(const std::vector<BYTE>& descriptor, bool /*isDirectory*/,
                                                          const CatalogUser* user, CatalogItemSecurity* security) {
    *security = CatalogItemSecurity{};
    QVSecurityDescriptor sd;
    if (const DWORD error = LoadDescriptor(descriptor, &sd); error != ERROR_SUCCESS) {
        return error;
    }
    bool allInherited = false;
    // There is no open item here; the descriptor passed last is the source, and the handle
    // argument is only a placeholder.
    if (!GetFolderSecurityInfoFromSD(INVALID_HANDLE_VALUE, &security->mOwnerID, &security->mGroupID,
                                     &security->mAccessRights, &allInherited, sd)) {
        return LastErrorOr(ERROR_ACCESS_DENIED);
    }
    if (user == nullptr || user->mToken == nullptr) {
        return 0;
    }
    const TokenRef token(TokenRef(), static_cast<const AccessToken*>(user->mToken));
    // The check adds to the word it is given, so it starts from the item's rights; the mask below
    // then takes the owner/group/everyone part out again.
    DWORD userRights = security->mAccessRights;
    if (!GetFolderUserAccessRightsFromSIDandTokenBySD(token, &userRights, sd)) {
        return LastErrorOr(ERROR_ACCESS_DENIED);
    }
    security->mUserRights = userRights & ~kAFPRights_AllOwnerGroupEveryone;
    return 0;
}

DWORD QVCatalogACLServices::GetUserAccessRightsFromDescriptor(const std::vector<BYTE>& descriptor, bool isDirectory,
                                                              const CatalogUser& user, DWORD startRights,
                                                              DWORD* rights) {
    // Tested before decoding, so a user without a token gets an answer even when the bytes are no
    // valid descriptor.
    if (user.mToken == nullptr) {
        return CatalogSecurityServices::GetUserAccessRights(INVALID_HANDLE_VALUE, isDirectory, user, startRights,
                                                            rights);
    }
    *rights = startRights;
    QVSecurityDescriptor sd;
    if (const DWORD error = LoadDescriptor(descriptor, &sd); error != ERROR_SUCCESS) {
        return error;
    }
    const TokenRef token(TokenRef(), static_cast<const AccessToken*>(user.mToken));
    DWORD word = startRights;
    if (!GetFolderUserAccessRightsFromSIDandTokenBySD(token, &word, sd)) {
        return LastErrorOr(ERROR_ACCESS_DENIED);
    }
    *rights = word;
    return 0;
}

// The helper takes owner, group and rights by pointer, so it gets copies. The mode is computed
// from the rights word as the helper leaves it, not from the one requested, and 07777 keeps the
// permission, set-ID and sticky bits without a file type.
DWORD QVCatalogACLServices::SetItemSecurity(HANDLE item, bool isDirectory, DWORD ownerID, DWORD groupID,
                                            DWORD rights, bool afterSetACL, DWORD* unixMode) {
    DWORD owner = ownerID;
    DWORD group = groupID;
    DWORD written = rights;
    // Clears any error left by earlier work, so that a failure below is not reported under an
    // unrelated code.
    SetLastError(0);
    if (!SetSecurityInfoByHandle(item, &owner, &group, &written, isDirectory, afterSetACL)) {
        const DWORD error = GetLastError();
        return error != 0 ? error : ERROR_ACCESS_DENIED;
    }
    *unixMode = ConvertAFPAccessRightsToUNIXMode(written, isDirectory, false) & 07777;
    return 0;
}

// Decides in order: the service may do anything, a holder of the take-ownership privilege too, and
// anyone else may at most change the group. For that the user must match the item's owner and also
// the new group: an owner in groups A and B can move an item from A to B, but not to C.
bool QVCatalogACLServices::MayChangeOwnership(HANDLE item, const CatalogUser& user, bool ownerChanges,
                                              DWORD /*ownerID*/, bool groupChanges, DWORD groupID) {
    if (user.mToken == nullptr) {
        return true;  // the service itself
    }
    const AccessSubject subject = SubjectForToken(*static_cast<const AccessToken*>(user.mToken));
    if ((subject.mPrivileges & kPrivilegeTakeOwnership) != 0) {
        return true;  // an administrator gives items to anyone
    }
    if (ownerChanges) {
        return false;
    }
    const Sid group = GetSIDForAFPID(groupID);
    QVSecurityDescriptor sd;
    // The cheap tests come first, so the descriptor is read only for a group change to a known
    // group. Owner() is looked at only after a successful read, and a descriptor without an owner
    // refuses the change.
    if (!groupChanges || group.empty() || sd.GetSDAndDACLFromHandle(item, READ_CONTROL) != ERROR_SUCCESS ||
        sd.Owner() == nullptr) {
        return false;
    }
    return subject.Has(*sd.Owner()) && subject.Has(group);
}

bool QVCatalogACLServices::FixupACL(HANDLE item, bool /*isDirectory*/, const CatalogUser* user) {
    if (user != nullptr && user->mIsGuest) {
        FixSecurityForGuestItem(item, TokenRef(TokenRef(), static_cast<const AccessToken*>(user->mToken)));
    }
    return true;
}

// The leading :: is essential here and in LockFolderByHandle below: without it the name would find
// the member itself and recurse without end.
bool QVCatalogACLServices::IsFolderLockedByHandle(HANDLE folder) { return ::IsFolderLockedByHandle(folder); }

bool QVCatalogACLServices::LockFolderByHandle(HANDLE folder, bool lock) { return ::LockFolderByHandle(folder, lock); }
