// Reading and writing items' ACLs for the catalog (see
// catalog_acl_services.h).
#include "Service/security/catalog_acl_services.h"

#include "Service/security/afp_acl.h"

namespace {

// How a client's list is merged: its entries added to the item's, or put in
// place of the item's own (not inherited) entries.
constexpr WORD kInheritDisp_Merge = 2;
constexpr WORD kInheritDisp_ReplaceAll = 3;

}  // namespace

LONG QVCatalogACLServices::GetItemACL(HANDLE item, bool /*isDirectory*/, std::vector<BYTE>* acl) {
    AFP_ACL list;
    const AFPResult result = GetFileOrDirACL(item, &list, nullptr, false, 0, true);
    if (result != afpNoErr) {
        return result;
    }
    // The entries come in network order; the encoder writes host values.
    for (AFP_ACE& ace : list.mEntries) {
        AFPAceNetworkToHost(&ace);
    }
    *acl = EncodeAFPACL(list);
    return afpNoErr;
}

LONG QVCatalogACLServices::SetItemACL(HANDLE item, bool isDirectory, const BYTE* acl, std::size_t length,
                                      bool replaceAll) {
    AFP_ACL list;
    if (!DecodeAFPACL(acl, length, &list)) {
        return afpParmErr;
    }
    // SetFileOrDirACL takes the list in network order.
    for (AFP_ACE& ace : list.mEntries) {
        AFPAceHostToNetwork(&ace);
    }
    return SetFileOrDirACL(item, &list, nullptr, nullptr, nullptr, 0, isDirectory,
                           replaceAll ? kInheritDisp_ReplaceAll : kInheritDisp_Merge, true);
}

LONG QVCatalogACLServices::ResetInheritedACL(HANDLE parent, HANDLE item, bool isDirectory, eACLResetStep* failedStep) {
    *failedStep = eACLResetStep_None;
    // The item's own entries, in network order as SetFileOrDirACL takes
    // them; the inherited ones are about to be replaced by the parent's.
    AFP_ACL own;
    const AFPResult readResult = GetFileOrDirACL(item, &own, nullptr, true, 0, false);
    if (readResult != afpNoErr) {
        *failedStep = eACLResetStep_Read;
        return readResult;
    }
    const DWORD inheritError = ::FixupACL(parent, item, nullptr, isDirectory, false);
    if (inheritError != 0) {
        *failedStep = eACLResetStep_Inherit;
        return static_cast<LONG>(inheritError);
    }
    const LONG writeResult =
        SetFileOrDirACL(item, &own, nullptr, nullptr, nullptr, 0, isDirectory, kInheritDisp_ReplaceAll, false);
    if (writeResult != 0) {
        *failedStep = eACLResetStep_Write;
    }
    return writeResult;
}
