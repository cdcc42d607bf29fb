// The choice between the two ways the security layer writes an item's
// owner, group and rights.
#include "Service/foundation/services/item_security.h"

#include "Service/foundation/base/server_settings.h"

bool SetSecurityInfoByHandle(SecurityItemHandle item, DWORD* ownerID, DWORD* groupID, DWORD* accessRights,
                             bool isDirectory, bool lastCmdWasSETACL) {
    SecurityServices& security = Installed<SecurityServices>::Get();
    if (GetSupportUNIXPermissions()) {
        return security.SetSecurityInfoByHandleUNIX(item, ownerID, groupID, accessRights, isDirectory,
                                                    lastCmdWasSETACL);
    }
    return security.SetSecurityInfoByHandleBasic(item, ownerID, groupID, accessRights);
}
