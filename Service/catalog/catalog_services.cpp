// The defaults of the catalog's neighbour services (see catalog_services.h).
#include "Service/catalog/catalog_services.h"

#include "Service/catalog/directory_enumeration.h"
#include "Service/foundation/services/afp_result_codes.h"

#include "platform/win_errors.h"

namespace {

// Supplies the answers the catalog gets while no other security, enumeration or service-state
// implementation is installed. Most security defaults ignore the item and return fixed results,
// and the descriptor variants forward to the handle variants. The enumeration default passes its
// call on to the directory listing code. The rights generation is a separate atomic counter that
// callers compare with their own stamps.
std::atomic<DWORD> gCurrentAccessRightsExpirationInterval{1};

// The file type bits of a UNIX mode, in octal; they lie above the nine permission bits and can be
// combined with them by OR.
constexpr DWORD kUnixDirectory = 0040000;
constexpr DWORD kUnixRegular = 0100000;
constexpr DWORD kUnixSymbolicLink = 0120000;

}  // namespace

CatalogSecurityServices& CatalogSecurityServices::Default() {
    static CatalogSecurityServices sDefault;
    return sDefault;
}

DWORD CatalogSecurityServices::GetItemSecurity(HANDLE /*item*/, bool /*isDirectory*/, const CatalogUser* user,
                                               CatalogItemSecurity* security) {
    *security = CatalogItemSecurity{};
    // Owner and group stay 0 from the reset above. The user's bits are filled in only when a user
    // is given, so without one mUserRights stays 0.
    security->mAccessRights = kAFPRights_AllOwnerGroupEveryone;
    if (user != nullptr) {
        security->mUserRights = kAFPRights_UserAll;
    }
    return 0;
}

DWORD CatalogSecurityServices::GetUserAccessRights(HANDLE /*item*/, bool /*isDirectory*/, const CatalogUser& /*user*/,
                                                   DWORD startRights, DWORD* rights) {
    *rights = startRights | kAFPRights_UserAll;
    return 0;
}

DWORD CatalogSecurityServices::GetItemSecurityFromDescriptor(const std::vector<BYTE>& /*descriptor*/, bool isDirectory,
                                                             const CatalogUser* user, CatalogItemSecurity* security) {
    // A virtual call: an implementation that overrides only GetItemSecurity is asked here too, and
    // must then cope with INVALID_HANDLE_VALUE.
    return GetItemSecurity(INVALID_HANDLE_VALUE, isDirectory, user, security);
}

DWORD CatalogSecurityServices::GetUserAccessRightsFromDescriptor(const std::vector<BYTE>& /*descriptor*/,
                                                                 bool isDirectory, const CatalogUser& user,
                                                                 DWORD startRights, DWORD* rights) {
    // Also dispatched virtually, with no handle to read from.
    return GetUserAccessRights(INVALID_HANDLE_VALUE, isDirectory, user, startRights, rights);
}

LONG CatalogSecurityServices::GetItemACL(HANDLE /*item*/, bool /*isDirectory*/, std::vector<BYTE>* /*acl*/) {
    // An AFP result, not a Windows error as the rights calls above return; `acl` is left
    // untouched.
    return afpCallNotSupported;
}

LONG CatalogSecurityServices::SetItemACL(HANDLE /*item*/, bool /*isDirectory*/, const BYTE* /*acl*/,
                                         std::size_t /*length*/, bool /*replaceAll*/) {
    return afpCallNotSupported;
}

LONG CatalogSecurityServices::ResetInheritedACL(HANDLE /*parent*/, HANDLE /*item*/, bool /*isDirectory*/,
                                                eACLResetStep* failedStep) {
    *failedStep = eACLResetStep_None;
    return 0;
}

bool CatalogSecurityServices::IsFolderLockedByHandle(HANDLE /*folder*/) { return false; }

// Reports success but records nothing, so IsFolderLockedByHandle goes on answering false after a
// lock.
bool CatalogSecurityServices::LockFolderByHandle(HANDLE /*folder*/, bool /*lock*/) { return true; }

bool CatalogSecurityServices::FixupACL(HANDLE /*item*/, bool /*isDirectory*/, const CatalogUser* /*user*/) {
    return true;
}

DWORD CatalogSecurityServices::SetItemSecurity(HANDLE /*item*/, bool /*isDirectory*/, DWORD /*ownerID*/,
                                               DWORD /*groupID*/, DWORD /*rights*/, bool /*afterSetACL*/,
                                               DWORD* /*unixMode*/) {
    // Returns before touching `unixMode`, so a caller may use that value only after a result of 0.
    return ERROR_NOT_SUPPORTED;
}

bool CatalogSecurityServices::MayChangeOwnership(HANDLE /*item*/, const CatalogUser& /*user*/, bool /*ownerChanges*/,
                                                 DWORD /*ownerID*/, bool /*groupChanges*/, DWORD /*groupID*/) {
    return false;
}

DWORD CatalogSecurityServices::ConvertAFPAccessRightsToUNIXMode(DWORD rights, bool isDirectory, bool isSymbolicLink) {
    // AFP's search/read/write bits are 1/2/4; UNIX's execute/write/read
    // are 1/2/4.
    auto triple = [](DWORD bits) -> DWORD {
        // Bit 0 keeps its place while the other two swap: AFP write (4) becomes 2 and AFP read (2)
        // becomes 4.
        return ((bits & 1) != 0 ? 1u : 0u) | ((bits & 4) != 0 ? 2u : 0u) | ((bits & 2) != 0 ? 4u : 0u);
    };
    // AFP keeps the owner in the lowest byte, UNIX in the highest triple, so the order is
    // reversed. Rights 0x00030307 give owner 7, group 3 -> 5 and everyone 3 -> 5, which is 0755.
    // The asking user's bits from 24 up are masked away.
    const DWORD mode = (triple(rights & 7) << 6) | (triple((rights >> 8) & 7) << 3) | triple((rights >> 16) & 7);
    // Tested first, so a symbolic link keeps its own type even when `isDirectory` is set.
    if (isSymbolicLink) {
        return kUnixSymbolicLink | mode;
    }
    return (isDirectory ? kUnixDirectory : kUnixRegular) | mode;
}

CatalogServiceState& CatalogServiceState::Default() {
    static CatalogServiceState sDefault;
    return sDefault;
}

bool CatalogServiceState::IsServiceStopping() { return false; }

CatalogEnumerationServices& CatalogEnumerationServices::Default() {
    static CatalogEnumerationServices sDefault;
    return sDefault;
}

// The leading "::" in the body picks the free function; without it the name would find this
// member, which would call itself without end.
void CatalogEnumerationServices::SetDirectoryEnumerationsDirty(UINT64 folderIndex, USHORT volumeID) {
    ::SetDirectoryEnumerationsDirty(folderIndex, volumeID);
}

DWORD GetCurrentAccessRightsExpirationInterval() {
    return gCurrentAccessRightsExpirationInterval.load(std::memory_order_acquire);
}

// An atomic increment, so bumps from several threads are not lost. Stamps are to be compared for
// equality, not order, because the counter wraps from 0xFFFFFFFF to 0.
void BumpAccessRightsExpirationInterval() { gCurrentAccessRightsExpirationInterval.fetch_add(1); }
