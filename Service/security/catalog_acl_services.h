// The security layer's side of the catalog's ACL requests: an item's
// access control list read as the AFP list a client sees, and an AFP list
// a client sends merged into the item's list (through afp_acl.h), and an
// item's owner, group and rights, and one user's rights, read from its
// descriptor, written by the server's permission model, and the folder
// lock entry (catalog_item_security.cpp).
//
// Installed by the service's wiring for its run (and by tests for their
// scope) as the CatalogSecurityServices.
#pragma once

#include "Service/catalog/catalog_services.h"

class QVCatalogACLServices : public CatalogSecurityServices {
public:
    LONG GetItemACL(HANDLE item, bool isDirectory, std::vector<BYTE>* acl) override;
    LONG SetItemACL(HANDLE item, bool isDirectory, const BYTE* acl, std::size_t length, bool replaceAll) override;
    LONG ResetInheritedACL(HANDLE parent, HANDLE item, bool isDirectory, eACLResetStep* failedStep) override;
    // Owner and group IDs and the owner/group/everyone word of the item's
    // descriptor; with a user's token, that user's bits too. A Windows
    // error when the descriptor cannot be read.
    DWORD GetItemSecurity(HANDLE item, bool isDirectory, const CatalogUser* user,
                          CatalogItemSecurity* security) override;
    // The user's rights on the item by an access check of the user's token
    // against the item's descriptor, added to `startRights`: search, read
    // and write (0x01000000, 0x02000000, 0x04000000) and 0x80000000 when
    // the user may change its security. A user without a token (the
    // service) keeps the file layer's answer. A Windows error when the
    // descriptor cannot be read or checked.
    DWORD GetUserAccessRights(HANDLE item, bool isDirectory, const CatalogUser& user, DWORD startRights,
                              DWORD* rights) override;
    // Both read the item's descriptor through its handle.
    bool ReadsItemSecurity() const override { return true; }
    // The same answers from a descriptor read elsewhere.
    DWORD GetItemSecurityFromDescriptor(const std::vector<BYTE>& descriptor, bool isDirectory,
                                        const CatalogUser* user, CatalogItemSecurity* security) override;
    DWORD GetUserAccessRightsFromDescriptor(const std::vector<BYTE>& descriptor, bool isDirectory,
                                            const CatalogUser& user, DWORD startRights, DWORD* rights) override;
    // Writes owner, group and rights by the server's permission model
    // (item_security.h) and gives the mode the item now has.
    DWORD SetItemSecurity(HANDLE item, bool isDirectory, DWORD ownerID, DWORD groupID, DWORD rights,
                          bool afterSetACL, DWORD* unixMode) override;
    bool MayChangeOwnership(HANDLE item, const CatalogUser& user, bool ownerChanges, DWORD ownerID,
                            bool groupChanges, DWORD groupID) override;
    // The file layer gave a new item its folder's inheritable entries (or
    // its permission bits) and the creator as owner when it made it; a
    // guest's item gets the guest descriptor instead, so other guests may
    // use it (GuestItemsOpenToEveryone).
    bool FixupACL(HANDLE item, bool isDirectory, const CatalogUser* user) override;
    bool IsFolderLockedByHandle(HANDLE folder) override;
    bool LockFolderByHandle(HANDLE folder, bool lock) override;
};
